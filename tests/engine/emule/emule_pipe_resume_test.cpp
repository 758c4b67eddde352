// test-labels: slow integration
// test-timeout: 300
// Kill and resume: a child process (this program again, running the Child test) downloads a file
// of three parts through an eMule pipe from the client-protocol stand-in; the test kills it with
// SIGKILL mid-download, twice, and each new child goes on from the temporary file, "<name>.qd.cfg"
// and "<name>.qd.crs". The last ends byte-equal, every part verified, and each resumed child
// fetched less than the whole file (the stand-in's "served" lines count what it sent).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/emule/emule_pipe.h"
#include "tests/engine/emule/emule_data_env.h"
#include "tests/support/scripted_peer.h"

namespace {

using kxm_test::on_engine;
using kxm_test::ScriptedPeer;
using kxm_test::wait_until;

constexpr char kChildEnv[] = "KXM_EMULE_RESUME_CHILD";  // "folder|port|file hash hex"
constexpr char kShareName[] = "shared.bin";
const u64 kSize = 2ull * EMULE_PART_SIZE + 1;

u64 served_bytes(const std::vector<std::string>& lines, size_t from_line) {
    u64 total = 0;
    for (size_t i = from_line; i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        std::string word;
        u64 start = 0, end = 0;
        if (in >> word >> start >> end && word == "served") total += end - start;
    }
    return total;
}

class EmulePipeResume : public kxm_test::EmuleDataTest {};

// The child: one download of the task, from wherever its files stand, to its end.
TEST_F(EmulePipeResume, Child) {
    const char* spec = getenv(kChildEnv);
    if (spec == nullptr) GTEST_SKIP() << "run by KilledTwiceThenResumed";
    std::istringstream in(spec);
    std::string dir, port, hash;
    std::getline(in, dir, '|');
    std::getline(in, port, '|');
    std::getline(in, hash, '|');
    ED2K_LINK link = kxm_test::make_link("got.bin", kSize, kxm_test::from_hex(hash));
    ASSERT_EQ(on_engine([&] { return emule_create_data_manager(&dm_, &link, (dir + "/").c_str(), &task_); }), SUCCESS);
    kxm_test::TestSource source;
    source.resource.client_id = inet_addr("127.0.0.1");
    source.resource.port = static_cast<u16>(atoi(port.c_str()));
    PIPE_INTERFACE iface = {};
    EMULE_PIPE* pipe = nullptr;
    ASSERT_EQ(on_engine([&] {
                  pi_init_pipe_interface(&iface, PIPE_INTERFACE_EMULE, -1, nullptr, emule_get_pipe_function_table());
                  int ret = emule_pipe_create(&pipe, &iface, source.head(), dm_);
                  return ret != SUCCESS ? ret : emule_pipe_open(pipe);
              }),
              SUCCESS);
    ASSERT_TRUE(wait_until([&] { return on_engine([&] { return dp_get_state(&pipe->data_pipe); }) == PIPE_STATE_DOWNLOADING; }));
    const u32 units = compute_unit_num(kSize);
    // The dispatcher's part: the units not yet in, one run after the other.
    auto verified = [&] {
        return on_engine([&] {
                   return emule_is_part_verified(dm_, 0) && emule_is_part_verified(dm_, 1) && emule_is_part_verified(dm_, 2)
                              ? 1
                              : 0;
               }) == 1;
    };
    ASSERT_TRUE(wait_until([&] {
        on_engine([&] {
            if (pipe->data_pipe.download_range.num != 0 || dp_get_uncomplete_ranges_list_size(&pipe->data_pipe) != 0)
                return 0;
            RANGE_LIST wanted;
            range_list_init(&wanted);
            const RANGE whole = {0, units};
            range_list_add_range(&wanted, &whole, nullptr, nullptr);
            range_list_delete_range_list(&wanted, emule_get_recved_range_list(dm_));
            if (wanted.head != nullptr) emule_pipe_change_ranges(pipe, &wanted.head->range, 0);
            range_list_clear(&wanted);
            return 0;
        });
        return verified();
    }, 120000));
    on_engine([&] { return emule_pipe_close(pipe); });
}

TEST_F(EmulePipeResume, KilledTwiceThenResumed) {
    if (getenv(kChildEnv) != nullptr) GTEST_SKIP();
    const std::vector<u8> data = kxm_test::random_bytes(kSize, 33);
    const std::string share = folder() + kShareName;
    ASSERT_TRUE(kxm_test::write_file(share, data));
    const kxm_test::Ed2kHashes& h = kxm_test::ed2k_hashes_of(share);
    kxm_test::TempDir logs, task_dir;
    ScriptedPeer peer("tests/support/ed2k_peer.py",
                      "{\"file\": \"" + share + "\", \"hash\": \"" + kxm_test::to_hex(h.file_hash) + "\", \"parts\": \"" +
                          kxm_test::to_hex(h.part_hashes) + "\", \"block_ms\": 1}",
                      logs.file("peer.log"), {}, 400);
    ASSERT_NE(peer.port(), 0);
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string env = std::string(kChildEnv) + "=" + task_dir.path() + "|" + std::to_string(peer.port()) + "|" +
                            kxm_test::to_hex(h.file_hash);
    auto child = [&] {
        return kxm_test::spawn({self, "--gtest_filter=EmulePipeResume.Child"}, {env}, kxm_test::kNoStandard);
    };
    std::vector<u64> fetched;
    size_t mark = 0;
    for (int kill_round = 0; kill_round < 2; ++kill_round) {
        const pid_t pid = child();
        ASSERT_GT(pid, 0);
        // Killed once it has fetched a third of the file more.
        const bool midway = wait_until([&] { return served_bytes(peer.lines(0), mark) >= kSize / 3; }, 120000);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ASSERT_TRUE(midway) << "child " << kill_round << " fetched too little";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::vector<std::string> lines = peer.lines(0);
        fetched.push_back(served_bytes(lines, mark));
        mark = lines.size();
    }
    const pid_t last = child();
    ASSERT_GT(last, 0);
    int status = -1;
    waitpid(last, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the last child finished";
    fetched.push_back(served_bytes(peer.lines(0), mark));
    for (size_t i = 1; i < fetched.size(); ++i) EXPECT_LT(fetched[i], kSize) << "resume " << i << " fetched less";
    std::vector<u8> got = kxm_test::read_file_bytes(task_dir.path() + "/got.bin");
    if (got.empty()) got = kxm_test::read_file_bytes(task_dir.path() + "/got.bin.qd");
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

}  // namespace
