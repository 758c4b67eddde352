// The disk detector on real mounts: the test runs again inside a private user and mount namespace
// (unshare -Urm), mounts tmpfs file systems as disks, plugs and unplugs them, and hands the detector
// a mount table written from the kernel's with only the test's mounts. The sizes and the write test
// are the kernel's own. Skipped where such namespaces are refused.
// test-labels: integration

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/manager/core/disk_env.h"

namespace disk_test {
namespace {

constexpr char kMarker[] = "KXM_DISK_TEST_IN_NAMESPACE";

class RealMounts : public DiskTest {
protected:
    void SetUp() override {
        DiskTest::SetUp();
        dd_set_statfs_size_for_test(nullptr);
    }
    void TearDown() override {
        DiskTest::TearDown();
        for (auto point = mounted_.rbegin(); point != mounted_.rend(); ++point) {
            run_command("umount -l '" + *point + "' 2>/dev/null");
        }
    }

    std::string mount_tmpfs(const std::string& name, const std::string& size) {
        const std::string point = home_.root() + "/mnt/" + name;
        std::filesystem::create_directories(point);
        int status = -1;
        const std::string said = run_command("mount -t tmpfs -o size=" + size + " tmpfs '" + point + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << said;
        mounted_.push_back(point);
        return point;
    }
    void run_ok(const std::string& command) {
        int status = -1;
        const std::string said = run_command(command + " 2>&1", &status);
        EXPECT_EQ(status, 0) << command << ": " << said;
    }
    // The kernel's table with only the lines of the test's mounts, as the detector's table.
    void table_from_kernel() {
        const std::string mine = escaped(home_.root() + "/mnt/");
        std::vector<std::string> lines;
        std::istringstream kernel(read_file_text("/proc/self/mounts"));
        for (std::string line; std::getline(kernel, line);) {
            const size_t start = line.find(' ');
            if (start != std::string::npos && line.compare(start + 1, mine.size(), mine) == 0) lines.push_back(line);
        }
        write_table(lines);
    }
    // Task stores this process holds open, on any disk (a disk detached already shows no path).
    static int open_stores() {
        int count = 0;
        const std::string tail = "/QuillonDB/quillon.db";
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::string target = link_target(entry.path().string());
            const std::string deleted = " (deleted)";
            if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
                target.resize(target.size() - deleted.size());
            }
            if (target.size() >= tail.size() && target.compare(target.size() - tail.size(), tail.size(), tail) == 0) {
                ++count;
            }
        }
        return count;
    }

    std::vector<std::string> mounted_;
};

TEST_F(RealMounts, TmpfsDisksArePluggedAndUnplugged) {
    if (getenv(kMarker) == nullptr) return run_test_in_namespace({"-Urm"}, kMarker, 60000);

    // A link left by an earlier run, to a folder that must survive the start.
    const std::string canary = home_.root() + "/canary";
    std::filesystem::create_directories(canary);
    ASSERT_TRUE(write_file(canary + "/file", "alive"));
    std::filesystem::create_directories(volumes());
    std::filesystem::create_directory_symlink(canary, link('C'));

    const std::string first = mount_tmpfs("first", "5g");
    mount_tmpfs("stick", "2g");
    const std::string read_only = mount_tmpfs("read-only", "5g");
    run_ok("mount -o remount,ro '" + read_only + "'");
    const std::string linked_db = mount_tmpfs("linked-db", "5g");
    std::filesystem::create_directories(home_.root() + "/elsewhere");
    std::filesystem::create_directory_symlink(home_.root() + "/elsewhere", linked_db + "/QuillonDB");
    table_from_kernel();
    start();

    EXPECT_EQ(read_file_text(canary + "/file"), "alive");
    EXPECT_EQ(links(), (std::map<char, std::string>{{'C', first}})) << "2 GiB, read-only and linked QuillonDB skipped";
    EXPECT_TRUE(std::regex_match(partition_id(first), kPartitionIdFormat)) << partition_id(first);
    EXPECT_TRUE(store_open(first));
    EXPECT_EQ(open_stores(), 1);
    EXPECT_FALSE(exists(home_.root() + "/elsewhere/uuid"));

    const std::string second = mount_tmpfs("second", "5g");
    table_from_kernel();
    EXPECT_EQ(pass(), SUCCESS);
    EXPECT_EQ(links(), (std::map<char, std::string>{{'C', first}, {'D', second}}));
    EXPECT_EQ(open_stores(), 2);

    // Pulled out: the kernel detaches it while the store still holds its file.
    run_ok("umount -l '" + first + "'");
    table_from_kernel();
    EXPECT_EQ(pass(), SUCCESS);
    EXPECT_EQ(links(), (std::map<char, std::string>{{'D', second}}));
    EXPECT_EQ(open_stores(), 1) << "the unplugged disk's store is closed";

    const std::string spaced = mount_tmpfs("my disk", "5g");
    table_from_kernel();
    EXPECT_EQ(pass(), SUCCESS);
    EXPECT_EQ(links(), (std::map<char, std::string>{{'C', spaced}, {'D', second}}));
    EXPECT_TRUE(store_open(spaced));
    EXPECT_EQ(open_stores(), 2);
}

}  // namespace
}  // namespace disk_test
