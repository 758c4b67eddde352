// The disk detector in the kxm program: `make run`'s layout links run/disk as C: with its partition
// id and task store, the detector's tick shows in the verbose trace only, and a mount filter naming
// no path pattern ends the process.
// test-labels: integration

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/peer_id.h"
#include "tests/manager/core/disk_env.h"
#include "tests/manager/core/store_env.h"
#include "tests/support/kxm_process.h"
#include "tests/support/manager_driver.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

// Both strings are matched as plain substrings of what kxm prints. Two tests wait for the start
// line, while the mount filter test requires that it is absent.
const char kStartLine[] = "=================kxm_init success======================";
const char kTick[] = "running disk detector...";

class DiskProgramTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(bin()); }

    std::string bin() const { return dir_.file("bin"); }
    std::string runtime(const std::string& name = "") const { return dir_.file("runtime/" + name); }
    // The returned pointer is borrowed from process_ and is dead after the next call. The new
    // KxmProcess is built before the assignment destroys the old one, so a test that starts twice
    // has to end the first process itself.
    KxmProcess* start(const std::string& program, const std::vector<std::string>& args, const std::string& working_dir) {
        process_ = std::make_unique<KxmProcess>(program, args, working_dir, runtime(), dir_.path());
        return process_.get();
    }

    // Members are destroyed in reverse order, so the process object goes before the folder it runs
    // in.
    TempDir dir_;
    std::unique_ptr<KxmProcess> process_;
};

TEST_F(DiskProgramTest, MakeRunLinksItsDiskFolderAsC) {
    u8 mac[PEER_MAC_LEN];
    int mac_len = PEER_MAC_LEN;
    if (get_physical_address(mac, &mac_len) != SUCCESS) GTEST_SKIP() << "no MAC address here, so no partition id";
    const std::string work = dir_.file("work");
    std::filesystem::create_directories(work);
    // The script keeps settings it finds: the command port stays off the fixed 9000.
    ensure_loopback_command_port(work + "/run/cfg");
    ensure_loopback_engine_settings(work + "/run/cfg");
    KxmProcess* kxm = start("/bin/bash", {"bash", source_path("scripts/run-kxm"), kxm_program()}, work);
    ASSERT_TRUE(kxm->wait_for_output(kStartLine)) << kxm->output() << kxm->errors();

    const std::string disk = work + "/run/disk";
    const std::string db = disk + "/QuillonDB/quillon.db";
    const std::string tables = "bt_sub_info\ndling_order_list\nrunning_task\ntask_info\ntask_info_ext\n";
    // Ordering by name lets the output be compared with one fixed string, and the timeout lets the
    // query wait up to two seconds for a locked database.
    const std::string query = ".timeout 2000\nselect name from sqlite_master where type='table' and name not like 'sqlite%' order by name;";
    std::string found;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The start line is no promise that the store is complete, so the query is repeated every 100
    // ms for up to 10 s. The last answer stays in found for the check below.
    while ((found = store_test::sqlite3_cli(db, query)) != tables && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(found, tables) << "the task store with its five tables";
    EXPECT_EQ(disk_test::link_target(runtime("volumes/C:")), disk) << kxm->output();
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(runtime("volumes"))) {
        entries.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(entries, std::vector<std::string>{"C:"}) << "nothing of the machine is linked";
    const std::string id = read_file_text(disk + "/QuillonDB/uuid");
    EXPECT_TRUE(std::regex_match(id, disk_test::kPartitionIdFormat)) << id;
    EXPECT_NE(read_file_text(work + "/run/cfg/quillon_mounts.cfg").find("disk_folders\n{\n\t" + disk + "\n}\n"),
              std::string::npos);
    kxm->kill_with(SIGKILL);
}

TEST_F(DiskProgramTest, DetectorTickShowsInTheVerboseTraceOnly) {
    KxmProcess* kxm = start(kxm_program(), {kxm_program(), "-v"}, bin());
    EXPECT_TRUE(kxm->wait_for_output(kTick)) << kxm->output();
    kxm->kill_with(SIGKILL);

    // The same folders serve again, this time without -v. The log read below lies in the runtime
    // folder both runs share, so a tick left there by the verbose run would fail the check too.
    kxm = start(kxm_program(), {kxm_program()}, bin());
    ASSERT_TRUE(kxm->wait_for_output(kStartLine)) << kxm->errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a few loop passes
    EXPECT_EQ(kxm->output().find(kTick), std::string::npos);
    EXPECT_EQ(read_file_text(runtime("running.log")).find(kTick), std::string::npos);
    kxm->kill_with(SIGKILL);
}

TEST_F(DiskProgramTest, MountFilterWithoutPathPatternEndsTheProcess) {
    std::filesystem::create_directories(dir_.file("cfg"));
    // The filter has neither a path pattern nor a disk_folders section. It goes into cfg beside
    // bin, the working folder, and has to be there before the start.
    ASSERT_TRUE(write_file(dir_.file("cfg/quillon_mounts.cfg"), "invalid_mounts\n{\n\trootfs /\n}\n"));
    KxmProcess* kxm = start(kxm_program(), {kxm_program()}, bin());
    // An exit status keeps only its low eight bits, so 255 is how -1 reaches the parent.
    EXPECT_EQ(kxm->wait_exit(), 255);
    EXPECT_NE(kxm->output().find("no avaliable mount path is configured, exit."), std::string::npos) << kxm->output();
    EXPECT_EQ(kxm->output().find(kStartLine), std::string::npos);
}

}  // namespace
}  // namespace kxm_test
