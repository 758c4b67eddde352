// test-labels: integration slow
// test-timeout: 240
// Downloads through the engine API from a second thread: the real engine start-up, P2SP tasks by
// URL from nginx on 127.0.0.1, the final file checked against its source, the temporary file and
// resume record gone, and delete returning once the task's file is closed; a download continued
// under a limit from a server that ignores ranges; an FTP download from vsftpd on few sessions.
#include <chrono>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/task/engine_api.h"
#include "engine/task/engine_api_service.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/p2sp_task.h"
#include "engine/task/task_manager.h"
#include "platform/file.h"
#include "platform/settings.h"
#include "tests/support/engine_env.h"
#include "tests/support/ftp_peers.h"
#include "tests/support/misbehaving_http.h"
#include "tests/support/nginx_server.h"

namespace {

using kxm_test::NginxServer;
using kxm_test::TempDir;

// Set in the child process of the kill test: the URL, folder and name to download until killed.
const char kChildUrl[] = "KXM_P2SP_CHILD_URL";
const char kChildPath[] = "KXM_P2SP_CHILD_PATH";
const char kChildName[] = "KXM_P2SP_CHILD_NAME";
bool is_child() { return getenv(kChildUrl) != nullptr; }

// The task's state and failure code, read on the engine thread.
struct Seen {
    u32 state = 0xFFFFFFFFu;
    u32 failure = 0;
    u64 downloaded = 0;
};

Seen task_state(u32 id) {
    Seen seen;
    kxm_test::on_engine([&] {
        TASK* task = nullptr;
        if (tm_get_task_by_id(id, &task) == SUCCESS) {
            seen.state = task->state;
            seen.failure = task->failure_code;
            seen.downloaded = task->downloaded_bytes;
        }
        return 0;
    });
    return seen;
}

class P2spDownload : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (is_child() || NginxServer::program().empty()) return;
        std::vector<NginxServer::Site> sites(1);
        sites[0].directives =
            "location / { }\n location /slow/ { limit_rate 256k; }\n location /whole/ { max_ranges 0; }";
        nginx_ = new NginxServer(sites);
    }
    static void TearDownTestSuite() {
        delete nginx_;
        nginx_ = nullptr;
    }
    void SetUp() override {
        if (!is_child() && (nginx_ == nullptr || !nginx_->ok())) GTEST_SKIP() << "nginx is not installed";
        ASSERT_EQ(setting_cfg_dir(cfg_.path().c_str()), SUCCESS);
        // No hub runs here: its queries fail at once and the data manager computes the ids itself.
        ASSERT_TRUE(kxm_test::write_file(cfg_.file("download.cfg"), "res_query_setting.cmd_retry_times=0\n"));
        ASSERT_EQ(kx_set_log_conf_path(cfg_.file("log.conf").c_str()), SUCCESS);
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        if (nginx_ != nullptr) nginx_->clear_log();
    }
    void TearDown() override {
        kx_uninit();
        setting_cfg_dir(nullptr);
    }

    std::string save_path() const { return downloads_.path() + "/"; }
    std::string url(const std::string& name) const { return nginx_->url(0, "/" + name); }
    std::vector<u8> publish(const std::string& name, u64 size, u32 seed) {
        if (name.find('/') != std::string::npos) mkdir(nginx_->file(name.substr(0, name.find('/'))).c_str(), 0755);
        std::vector<u8> bytes = kxm_test::random_bytes(size, seed);
        EXPECT_TRUE(kxm_test::write_file(nginx_->file(name), bytes));
        return bytes;
    }
    int create(const std::string& name, u32* id, bool resume = false) {
        return create_from(url(name), save_path(), name, id, resume);
    }
    static int create_from(const std::string& u, const std::string& path, const std::string& name, u32* id,
                           bool resume = false) {
        auto call = resume ? kx_create_continue_task_by_url : kx_create_new_task_by_url;
        return call(u.c_str(), static_cast<u32>(u.size()), nullptr, 0, nullptr, 0, path.c_str(),
                    static_cast<u32>(path.size()), name.c_str(), static_cast<u32>(name.size()), id);
    }
    // Polls until the task leaves RUNNING (at most timeout_s seconds).
    Seen wait_end(u32 id, int timeout_s) {
        Seen seen;
        for (int i = 0; i < timeout_s * 20; i++) {
            seen = task_state(id);
            if (seen.state != TASK_STATE_RUNNING) return seen;
            yb_sleep(50);
        }
        return seen;
    }
    bool exists(const std::string& name) const { return yb_file_exist((save_path() + name).c_str()) == 1; }
    void expect_finished(const std::string& name, const std::vector<u8>& bytes) {
        EXPECT_TRUE(kxm_test::read_file_bytes(save_path() + name) == bytes) << name << " differs from its source";
        EXPECT_FALSE(exists(name + ".qd"));
        EXPECT_FALSE(exists(name + ".qd.cfg"));
    }
    void stop_and_delete(u32 id) {
        EXPECT_EQ(kx_stop_task(id), SUCCESS);
        EXPECT_EQ(kx_delete_task(id), SUCCESS);
        u32 live = 1;
        kxm_test::on_engine([&] {
            live = pt_live_task_count();
            return 0;
        });
        EXPECT_EQ(live, 0u) << "the task record is freed before delete returns";
    }

    static NginxServer* nginx_;
    TempDir cfg_;
    TempDir downloads_;
};

NginxServer* P2spDownload::nginx_ = nullptr;

TEST_F(P2spDownload, SmallFileCompletes) {
    const std::vector<u8> bytes = publish("small.bin", 10 * 1024, 1);
    u32 id = 0;
    ASSERT_EQ(create("small.bin", &id), SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    const Seen seen = wait_end(id, 30);
    EXPECT_EQ(seen.state, static_cast<u32>(TASK_STATE_SUCCESS)) << "failure " << seen.failure;
    expect_finished("small.bin", bytes);
    stop_and_delete(id);
    EXPECT_TRUE(exists("small.bin")) << "deleting a finished task keeps its file";
}

TEST_F(P2spDownload, CookieTextGoesToTheOrigin) {
    const std::vector<u8> bytes = publish("cookie.bin", 40 * 1024, 5);
    const std::string u = url("cookie.bin");
    const std::string path = save_path();
    const char cookie[] = "Cookie: session=42\r\n";
    u32 id = 0;
    ASSERT_EQ(kx_create_new_task_by_url(u.c_str(), static_cast<u32>(u.size()), nullptr, 0, cookie, sizeof cookie - 1,
                                        path.c_str(), static_cast<u32>(path.size()), "cookie.bin", 10, &id),
              SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    EXPECT_EQ(wait_end(id, 30).state, static_cast<u32>(TASK_STATE_SUCCESS));
    expect_finished("cookie.bin", bytes);
    bool seen = false;
    for (const auto& r : nginx_->requests()) {
        if (r.target != "/cookie.bin") continue;
        seen = true;
        EXPECT_EQ(r.cookie, "session=42");
    }
    EXPECT_TRUE(seen);
    stop_and_delete(id);
}

TEST_F(P2spDownload, HundredMebibytesArriveWhole) {
    const u64 size = 100ull * 1048576;
    publish("big.bin", size, 2);
    const std::string source_digest = kxm_test::file_sha256(nginx_->file("big.bin"));
    u32 id = 0;
    ASSERT_EQ(create("big.bin", &id), SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    const Seen seen = wait_end(id, 180);
    ASSERT_EQ(seen.state, static_cast<u32>(TASK_STATE_SUCCESS)) << "failure " << seen.failure;
    EXPECT_EQ(kxm_test::file_sha256(save_path() + "big.bin"), source_digest);
    EXPECT_FALSE(exists("big.bin.qd"));
    EXPECT_FALSE(exists("big.bin.qd.cfg"));
    stop_and_delete(id);
}

// An FTP download keeps its sessions: each pipe logs in once and streams its ranges on one data
// connection as long as they follow on, so the server counts a few sessions and transfers and
// about the file's bytes (an aborted transfer adds what was in flight). Each session is slowed,
// so that every pipe joins and ranges are split among them.
TEST_F(P2spDownload, FtpDownloadRunsOnFewSessions) {
    TempDir root;
    const u64 size = 48ull << 20;
    const std::vector<u8> bytes = kxm_test::random_bytes(size, 9);
    ASSERT_TRUE(kxm_test::write_file(root.file("ftp.bin"), bytes));
    kxm_test::VsftpdServer ftp(root.path(), 240, 4u << 20);
    ASSERT_TRUE(ftp.ok()) << ftp.failure();
    u32 id = 0;
    const std::string u = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/ftp.bin";
    ASSERT_EQ(create_from(u, save_path(), "ftp.bin", &id), SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    const Seen seen = wait_end(id, 180);
    ASSERT_EQ(seen.state, static_cast<u32>(TASK_STATE_SUCCESS)) << "failure " << seen.failure;
    expect_finished("ftp.bin", bytes);
    const std::vector<std::string> commands = ftp.commands();
    const size_t sessions = kxm_test::commands_with(commands, "USER").size();
    const size_t transfers = kxm_test::commands_with(commands, "RETR").size();
    u64 served = 0;
    for (const auto& d : ftp.downloads()) served += d.bytes;
    printf("ftp download: %zu sessions, %zu transfers, %.3fx the file served\n", sessions, transfers,
           static_cast<double>(served) / static_cast<double>(size));
    EXPECT_LE(sessions, 8u) << "five pipes, each on one session";
    EXPECT_LE(transfers, 20u) << "a transfer per split, not per unit or assignment";
    EXPECT_GE(served, size);
    EXPECT_LE(served, size + size / 10);
    stop_and_delete(id);
}

// The child of the kill test: downloads until it is killed.
TEST_F(P2spDownload, ChildDownloadsUntilKilled) {
    if (!is_child()) GTEST_SKIP() << "runs as the kill test's child";
    u32 id = 0;
    ASSERT_EQ(create_from(getenv(kChildUrl), getenv(kChildPath), getenv(kChildName), &id), SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    yb_sleep(150000);
}

TEST_F(P2spDownload, KilledDownloadContinuesByUrl) {
    const std::string name = "resume.bin";
    const u64 size = 8ull * 1048576;
    const std::vector<u8> bytes = publish("slow/" + name, size, 3);
    const std::string child_url = std::string(kChildUrl) + "=" + nginx_->url(0, "/slow/" + name);
    const std::string child_path = std::string(kChildPath) + "=" + save_path();
    const std::string child_name = std::string(kChildName) + "=" + name;
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const pid_t child = kxm_test::spawn({self, "--gtest_filter=P2spDownload.ChildDownloadsUntilKilled"},
                                        {child_url, child_path, child_name});
    ASSERT_GT(child, 0);
    // Killed once 40 % of the data reached the temporary file and a resume record was saved after
    // it (pipes that overlap fetch some bytes twice, so the continue must miss well under the size).
    const std::string record = save_path() + name + ".qd.cfg";
    auto units_on_disk = [&] {
        const std::vector<u8> disk = kxm_test::read_file_bytes(save_path() + name + ".qd");
        u32 equal = 0;
        for (size_t at = 0; at + DATA_UNIT_SIZE <= disk.size() && at + DATA_UNIT_SIZE <= bytes.size(); at += DATA_UNIT_SIZE)
            equal += memcmp(disk.data() + at, bytes.data() + at, DATA_UNIT_SIZE) == 0 ? 1 : 0;
        return equal;
    };
    // By the clock, not by polls: reading the file back takes long on a loaded machine.
    bool saved = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!saved && std::chrono::steady_clock::now() < deadline) {
        yb_sleep(50);
        saved = units_on_disk() >= size / DATA_UNIT_SIZE * 2 / 5 && yb_file_exist(record.c_str()) == 1;
    }
    yb_sleep(1200);  // a save after the last writes
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(saved) << "the child never saved a resume record";
    ASSERT_FALSE(exists(name)) << "the child finished before it was killed";
    // nginx logs the killed child's requests only when it notices their connections are gone: a
    // request of our own marks where the continue's connections begin.
    ASSERT_TRUE(kxm_test::write_file(nginx_->file("marker"), "m"));
    kxm_test::run_command("python3 -c \"import urllib.request; urllib.request.urlopen('" + nginx_->url(0, "/marker") +
                          "').read()\"");
    u64 marker = 0;
    for (int i = 0; i < 100 && marker == 0; i++) {
        for (const auto& r : nginx_->requests())
            if (r.target == "/marker") marker = r.connection;
        if (marker == 0) yb_sleep(20);
    }
    ASSERT_NE(marker, 0u);

    u32 id = 0;
    const std::string u = nginx_->url(0, "/slow/" + name);
    const std::string path = save_path();
    ASSERT_EQ(create_from(u, path, name, &id, true), SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    const Seen seen = wait_end(id, 60);
    ASSERT_EQ(seen.state, static_cast<u32>(TASK_STATE_SUCCESS)) << "failure " << seen.failure;
    expect_finished(name, bytes);
    u64 served = 0;
    for (const auto& r : nginx_->requests())
        if (r.connection > marker && r.target == "/slow/" + name) served += r.body_bytes;
    EXPECT_LT(served, size) << "the continue fetched everything again";
    stop_and_delete(id);
}

// A server that ignores ranges, and a download limit: paused (the engine task stopped and deleted)
// and continued from its file, the task must read through what it has before the next unit it
// wants. The dispatcher must leave that reading pipe alone (taking its ranges away sent it back
// to byte 0 with every request, which under the limit never got past what was had) and the new
// pipe must know from its start that the server ignores ranges.
TEST_F(P2spDownload, PausedAndContinuedUnderALimitFromAServerIgnoringRanges) {
    const std::string name = "limited.bin";
    const u64 size = 6ull * 1048576;
    const std::vector<u8> bytes = publish("whole/" + name, size, 9);
    const std::string u = url("whole/" + name);
    ASSERT_EQ(kx_set_limit_speed(1000, -1), SUCCESS);  // KB/s: a round reads well under what is had
    u32 id = 0;
    ASSERT_EQ(create_from(u, save_path(), name, &id), SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    for (int i = 0; i < 1200 && task_state(id).downloaded < 3 * 1048576; i++) yb_sleep(50);
    ASSERT_GE(task_state(id).downloaded, 3ull * 1048576);
    stop_and_delete(id);

    ASSERT_EQ(create_from(u, save_path(), name, &id, true), SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    const Seen seen = wait_end(id, 120);
    ASSERT_EQ(seen.state, static_cast<u32>(TASK_STATE_SUCCESS)) << "stuck at " << seen.downloaded;
    expect_finished(name, bytes);
    // Both runs together: a few pipes at the start, one request to continue.
    size_t asked = 0;
    for (const auto& r : nginx_->requests()) asked += r.target == "/whole/" + name ? 1 : 0;
    EXPECT_LE(asked, 8u) << "the file was asked for again and again";
    stop_and_delete(id);
}

// A server that answers Content-Length 0 in the middle of a download: the data received stays, no
// empty file takes the download's place.
TEST_F(P2spDownload, LengthZeroMidwayEmptiesNothing) {
    const u64 size = 3ull * 1048576;
    const std::vector<u8> bytes = kxm_test::random_bytes(size, 4);
    TempDir source;
    ASSERT_TRUE(kxm_test::write_file(source.file("zero.bin"), bytes));
    // The first answer stops after 1 MiB, so the pipe asks again and meets the empty answer.
    const std::string cut = "{\"body_file\": \"" + source.file("zero.bin") + "\", \"ranges\": true, \"body_bytes\": 1048576}";
    const std::string zero = "{\"status\": 200, \"body\": \"\", \"length\": 0}";
    kxm_test::MisbehavingHttpServer server("{\"/zero.bin\": [" + cut + ", " + zero + "]}");
    ASSERT_TRUE(server.ok());
    u32 id = 0;
    ASSERT_EQ(create_from(server.url("/zero.bin"), save_path(), "zero.bin", &id), SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    for (int i = 0; i < 200 && server.requests().size() < 2; i++) yb_sleep(50);
    ASSERT_GE(server.requests().size(), 2u);
    yb_sleep(2500);  // two one-second refreshes after the empty answer
    const Seen seen = task_state(id);
    EXPECT_EQ(seen.state, static_cast<u32>(TASK_STATE_RUNNING)) << "failure " << seen.failure;
    EXPECT_GE(seen.downloaded, 1048576u);
    EXPECT_FALSE(exists("zero.bin")) << "an empty file took the download's place";
    const std::vector<u8> partial = kxm_test::read_file_bytes(save_path() + "zero.bin.qd");
    ASSERT_EQ(partial.size(), size);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 1048576, partial.begin()));
    stop_and_delete(id);
    EXPECT_TRUE(exists("zero.bin.qd")) << "the unfinished download stays for a continue";
}

}  // namespace
