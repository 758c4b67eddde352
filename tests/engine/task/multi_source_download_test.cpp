// test-labels: integration slow
// test-timeout: 240
// One P2SP task fed at once by three sources through the engine API: the origin (nginx on
// 127.0.0.1), an HTTP mirror (nginx on 127.0.0.2) and an FTP mirror (vsftpd on 127.0.0.1), the
// mirrors added with kx_add_task_resource. Every source is slowed per connection, so each gets
// its share before the file is whole. Then the same download in child processes killed with
// SIGKILL, each continued by URL by the next child. A child dies once its resume record holds a
// set share more of the file: a timer would let a fast run finish the file before the tenth kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "engine/data/resume_record.h"
#include "engine/task/engine_api.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/task_snapshot.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/settings.h"
#include "platform/thread.h"
#include "tests/support/ftp_peers.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"
#include "tests/support/url_task_env.h"

namespace {

using kxm_test::NginxServer;
using kxm_test::TempDir;
using kxm_test::VsftpdServer;
using kxm_test::wait_task_end;

// Set in a child of the kill loop: where the download goes, and whether it continues one.
const char kChildPath[] = "KXM_MULTI_CHILD_PATH";
const char kChildName[] = "KXM_MULTI_CHILD_NAME";
const char kChildContinue[] = "KXM_MULTI_CHILD_CONTINUE";
const char kChildSources[] = "KXM_MULTI_CHILD_SOURCES";  // origin, HTTP mirror, FTP mirror, split by spaces
bool is_child() { return getenv(kChildPath) != nullptr; }

// Per connection: three sources at this rate fetch 100 MiB in some 15 s with the engine's pipes.
constexpr u32 kRate = 1u << 20;

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Bytes each source served, from its log.
struct Served {
    u64 origin = 0;
    u64 http_mirror = 0;
    u64 ftp_mirror = 0;
    u64 total() const { return origin + http_mirror + ftp_mirror; }
};

class MultiSourceDownload : public kxm_test::UrlTaskTest {
protected:
    static void SetUpTestSuite() {
        if (is_child() || NginxServer::program().empty()) return;
        const std::string rate = "location / { limit_rate " + std::to_string(kRate) + "; }";
        std::vector<NginxServer::Site> origin(1), mirror(1);
        origin[0].directives = rate;
        mirror[0].address = "127.0.0.2";
        mirror[0].directives = rate;
        origin_ = new NginxServer(origin, "", 300);
        mirror_ = new NginxServer(mirror, "", 300);
        ftp_root_ = new TempDir();
        ftp_ = new VsftpdServer(ftp_root_->path(), 300, kRate);
    }
    static void TearDownTestSuite() {
        delete ftp_;
        delete ftp_root_;
        delete mirror_;
        delete origin_;
        ftp_ = nullptr;
        ftp_root_ = nullptr;
        mirror_ = nullptr;
        origin_ = nullptr;
    }
    void SetUp() override {
        if (!is_child()) {
            if (origin_ == nullptr || !origin_->ok() || !mirror_->ok()) GTEST_SKIP() << "nginx is not installed";
            if (!ftp_->ok()) GTEST_SKIP() << ftp_->failure();
        }
        // No hub runs: the data manager computes the ids itself, and once the query has ended the
        // three sources share the file in the normal round.
        UrlTaskTest::SetUp();
    }

    // The same bytes at every source; its SHA-256.
    std::string publish(const std::string& name, u64 size, u32 seed) {
        const std::vector<u8> bytes = kxm_test::random_bytes(size, seed);
        EXPECT_TRUE(kxm_test::write_file(origin_->file(name), bytes));
        EXPECT_TRUE(kxm_test::write_file(mirror_->file(name), bytes));
        EXPECT_TRUE(kxm_test::write_file(ftp_root_->file(name), bytes));
        kxm_test::make_world_readable(ftp_root_->path());
        clear_logs();
        return kxm_test::file_sha256(origin_->file(name));
    }
    static std::vector<std::string> sources(const std::string& name) {
        return {origin_->url(0, "/" + name), mirror_->url(0, "/" + name),
                "ftp://127.0.0.1:" + std::to_string(ftp_->port()) + "/" + name};
    }
    static void clear_logs() {
        origin_->clear_log();
        mirror_->clear_log();
        ftp_->clear_log();
    }
    static Served served(const std::string& name) {
        Served s;
        for (const auto& r : origin_->requests())
            if (r.target == "/" + name) s.origin += r.body_bytes;
        for (const auto& r : mirror_->requests())
            if (r.target == "/" + name) s.http_mirror += r.body_bytes;
        for (const auto& d : ftp_->downloads())
            if (d.path == "/" + name) s.ftp_mirror += d.bytes;
        return s;
    }

    // Creates the task from the origin (new or continued), starts it and adds both mirrors.
    static u32 start_download(const std::vector<std::string>& urls, const std::string& path, const std::string& name,
                              bool resume) {
        const u32 id = kxm_test::start_url_task(urls[0], path, name, resume);
        for (size_t i = 1; i < urls.size(); i++) kxm_test::add_server_source(id, urls[i]);
        return id;
    }
    bool exists(const std::string& name) const { return yb_file_exist((save_path() + name).c_str()) == 1; }

    static NginxServer* origin_;
    static NginxServer* mirror_;
    static TempDir* ftp_root_;
    static VsftpdServer* ftp_;
};

NginxServer* MultiSourceDownload::origin_ = nullptr;
NginxServer* MultiSourceDownload::mirror_ = nullptr;
TempDir* MultiSourceDownload::ftp_root_ = nullptr;
VsftpdServer* MultiSourceDownload::ftp_ = nullptr;

TEST_F(MultiSourceDownload, ThreeSourcesShareOneFile) {
    const std::string name = "shared.bin";
    const u64 size = 100ull << 20;
    const std::string digest = publish(name, size, 41);
    const u32 id = start_download(sources(name), save_path(), name, false);
    const TASK_INFO info = wait_task_end(id, 120);
    ASSERT_EQ(info.state, static_cast<u32>(TASK_STATE_SUCCESS)) << "failure " << info.failure_code;
    EXPECT_EQ(info.file_size, size);
    EXPECT_EQ(kxm_test::file_sha256(save_path() + name), digest);
    EXPECT_FALSE(exists(name + ".qd"));
    EXPECT_FALSE(exists(name + ".qd.cfg"));
    EXPECT_EQ(kx_stop_task(id), SUCCESS);
    EXPECT_EQ(kx_delete_task(id), SUCCESS);
    // A server logs a transfer when it ends; the delete has closed every pipe.
    Served s;
    for (int i = 0; i < 50 && (s.origin == 0 || s.http_mirror == 0 || s.ftp_mirror == 0); i++) {
        yb_sleep(100);
        s = served(name);
    }
    printf("served %llu + %llu + %llu bytes\n", static_cast<unsigned long long>(s.origin),
           static_cast<unsigned long long>(s.http_mirror), static_cast<unsigned long long>(s.ftp_mirror));
    EXPECT_GT(s.origin, 0u);
    EXPECT_GT(s.http_mirror, 0u);
    EXPECT_GT(s.ftp_mirror, 0u);
    // Each unit is fetched once but for the last range, which two pipes may race for.
    EXPECT_LE(s.total(), size + size / 20) << "the sources fetched the same ranges";
}

// A child of the kill loop: the download until it is killed.
TEST_F(MultiSourceDownload, ChildDownloadsUntilKilled) {
    if (!is_child()) GTEST_SKIP() << "runs as the kill loop's child";
    start_download(words(getenv(kChildSources)), getenv(kChildPath), getenv(kChildName),
                   getenv(kChildContinue) != nullptr);
    yb_sleep(150000);
}

TEST_F(MultiSourceDownload, TenKillsEachContinue) {
    const std::string name = "killed.bin";
    const u64 size = 64ull << 20;
    const std::string digest = publish(name, size, 42);
    const std::vector<std::string> urls = sources(name);
    const std::string all = urls[0] + " " + urls[1] + " " + urls[2];
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string record = save_path() + name + ".qd.cfg";
    // Round r is killed once the record holds between r + 1/2 and r + 1 twentieths of the file: the
    // tenth kill comes at half the file, far from its end even with a second's unsaved data beyond
    // the record, and the last continue still has half of it to fetch.
    const u64 step = size / 20;
    const u32 seed = static_cast<u32>(time(nullptr));
    std::mt19937 random(seed);
    std::uniform_int_distribution<u64> within(step / 2, step);
    SCOPED_TRACE("kill points seeded with " + std::to_string(seed));
    // What a continue may fetch: the units its resume record does not claim, and the last range a
    // second time (at most two units' worth of MiB beside what is in flight when it is killed).
    const u64 kMargin = 4ull << 20;
    u64 recorded = 0;
    for (int round = 0; round < 10; round++) {
        std::vector<std::string> env = {std::string(kChildPath) + "=" + save_path(),
                                        std::string(kChildName) + "=" + name,
                                        std::string(kChildSources) + "=" + all};
        if (round > 0) env.push_back(std::string(kChildContinue) + "=1");
        const pid_t child = kxm_test::spawn({self, "--gtest_filter=MultiSourceDownload.ChildDownloadsUntilKilled"}, env);
        ASSERT_GT(child, 0);
        // The child continues from the record (never below what it held) and must add to it.
        const u64 target = static_cast<u64>(round) * step + within(random);
        const u64 before = recorded;
        u64 now = resume_record_get_downsize(record.c_str());
        u64 lowest = now;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while ((now < target || now <= before) && std::chrono::steady_clock::now() < deadline) {
            yb_sleep(20);
            now = resume_record_get_downsize(record.c_str());
            lowest = std::min(lowest, now);
        }
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        EXPECT_GE(lowest, before) << "round " << round << ": the continue did not start from its record";
        ASSERT_GE(now, target) << "round " << round << ": the record did not reach the kill point";
        ASSERT_GT(now, before) << "round " << round << ": the continue added nothing to its record";
        recorded = resume_record_get_downsize(record.c_str());
        ASSERT_GE(recorded, now) << "round " << round;
        ASSERT_FALSE(exists(name)) << "round " << round << ": the file was finished before the kill";
        ASSERT_TRUE(exists(name + ".qd")) << "round " << round;
        // The servers notice the closed connections and log the killed transfers.
        yb_sleep(300);
        const Served s = served(name);
        printf("round %d: record %llu, served %llu + %llu + %llu bytes, %llu were missing\n", round,
               static_cast<unsigned long long>(recorded), static_cast<unsigned long long>(s.origin),
               static_cast<unsigned long long>(s.http_mirror), static_cast<unsigned long long>(s.ftp_mirror),
               static_cast<unsigned long long>(size - before));
        EXPECT_LE(s.total(), size - before + kMargin) << "round " << round << " fetched what the record held";
        clear_logs();
    }
    const u32 id = start_download(urls, save_path(), name, true);
    const TASK_INFO info = wait_task_end(id, 120);
    ASSERT_EQ(info.state, static_cast<u32>(TASK_STATE_SUCCESS)) << "failure " << info.failure_code;
    EXPECT_EQ(kxm_test::file_sha256(save_path() + name), digest);
    EXPECT_EQ(kx_stop_task(id), SUCCESS);
    EXPECT_EQ(kx_delete_task(id), SUCCESS);
    yb_sleep(300);
    const Served last = served(name);
    printf("last continue: served %llu + %llu + %llu bytes, %llu were missing\n",
           static_cast<unsigned long long>(last.origin), static_cast<unsigned long long>(last.http_mirror),
           static_cast<unsigned long long>(last.ftp_mirror), static_cast<unsigned long long>(size - recorded));
    EXPECT_LE(last.total(), size - recorded + kMargin) << "the last continue fetched what the record held";
}

}  // namespace
