// test-labels: integration concurrency
// test-timeout: 120
// The engine API's progress snapshot and source adder against nginx on 127.0.0.1: a task's slot
// appears with its start and shows the download, the origin's share is reported, and a source handed to a running task by the
// cloud side gets a pipe of its own that fetches data.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/task/engine_api.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/task_snapshot.h"
#include "platform/errors.h"
#include "platform/settings.h"
#include "platform/thread.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"

namespace {

using kxm_test::NginxServer;
using kxm_test::TempDir;

// Suite-wide there is one nginx; the engine is started and stopped around each test. A test
// publishes a file, creates a task for its /slow/ URL, starts it, and must stop it before deleting
// it.
class EngineApiNginx : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without the program nginx_ stays null, and SetUp then skips each test.
        if (NginxServer::program().empty()) return;
        std::vector<NginxServer::Site> sites(1);
        // At 200 KiB per second one request for the 4 MiB file (4194304 / 204800) takes about 20
        // seconds, so the tests can watch a task that is still running.
        sites[0].directives = "location /slow/ { limit_rate 200k; }\n location /mirror/ { limit_rate 200k; }";
        nginx_ = new NginxServer(sites);
    }
    static void TearDownTestSuite() {
        delete nginx_;
        nginx_ = nullptr;
    }
    void SetUp() override {
        if (nginx_ == nullptr || !nginx_->ok()) GTEST_SKIP() << "nginx is not installed";
        ASSERT_EQ(setting_cfg_dir(cfg_.path().c_str()), SUCCESS);
        // The log path has to be set before kx_init; a running engine refuses it with -1.
        ASSERT_EQ(kx_set_log_conf_path(cfg_.file("log.conf").c_str()), SUCCESS);
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        // The server outlives a test, so requests logged for an earlier one are dropped here.
        nginx_->clear_log();
    }
    void TearDown() override {
        // Googletest runs this after a skipped SetUp too. The engine was never started then, and
        // the -1 from kx_uninit is ignored.
        kx_uninit();
        setting_cfg_dir(nullptr);
    }
    // The same 4 MiB under both folders of the site.
    void publish(const std::string& name) {
        // The results are ignored because an earlier test may have created the folders already.
        mkdir(nginx_->file("slow").c_str(), 0755);
        mkdir(nginx_->file("mirror").c_str(), 0755);
        std::vector<u8> bytes = kxm_test::random_bytes(kSize, 33);
        // A failed ASSERT here leaves only this helper; the calling test carries on.
        ASSERT_TRUE(kxm_test::write_file(nginx_->file("slow/" + name), bytes));
        ASSERT_TRUE(kxm_test::write_file(nginx_->file("mirror/" + name), bytes));
    }
    // ASSERT needs a void function, so a failed create is only recorded and the test goes on with
    // whatever id holds, initially 0.
    u32 create(const std::string& name) {
        const std::string url = nginx_->url(0, "/slow/" + name);
        const std::string path = downloads_.path() + "/";
        u32 id = 0;
        EXPECT_EQ(kx_create_new_task_by_url(url.c_str(), static_cast<u32>(url.size()), nullptr, 0, nullptr, 0,
                                            path.c_str(), static_cast<u32>(path.size()), name.c_str(),
                                            static_cast<u32>(name.size()), &id),
                  SUCCESS);
        return id;
    }
    static void stop_and_delete(u32 id) {
        EXPECT_EQ(kx_stop_task(id), SUCCESS);
        EXPECT_EQ(kx_delete_task(id), SUCCESS);
    }

    static constexpr u64 kSize = 4ull << 20;
    static NginxServer* nginx_;
    // Googletest builds a new fixture for each test, so both directories are fresh, and they are
    // destroyed only after TearDown has stopped the engine.
    TempDir cfg_;
    TempDir downloads_;
};

NginxServer* EngineApiNginx::nginx_ = nullptr;

TEST_F(EngineApiNginx, TaskInfoShowsTheDownload) {
    publish("info.bin");
    const u32 id = create("info.bin");
    TASK_INFO info{};
    EXPECT_EQ(kx_get_task_info(id, &info), 4107) << "no slot until the first rewrite";
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    ASSERT_EQ(kx_get_task_info(id, &info), SUCCESS);
    EXPECT_EQ(info.task_id, id);
    EXPECT_EQ(info.state, static_cast<u32>(TASK_STATE_RUNNING));
    // The one-second tick rewrites it while data arrives.
    for (int i = 0; i < 100 && (info.downloaded_bytes == 0 || info.file_size == 0); i++) {
        // 100 rounds of 100 ms give the size and the first bytes up to 10 seconds to show.
        yb_sleep(100);
        ASSERT_EQ(kx_get_task_info(id, &info), SUCCESS);
    }
    EXPECT_EQ(info.file_size, kSize);
    EXPECT_GT(info.downloaded_bytes, 0u);
    EXPECT_LE(info.downloaded_bytes, kSize);
    // The sum is checked because a pipe may still be connecting or already working when the
    // snapshot is taken.
    EXPECT_GE(info.working_server_pipes + info.connecting_server_pipes, 1u);
    EXPECT_EQ(info.failure_code, 0u);
    EXPECT_NE(info.start_time, 0u);
    TASK_INFO_EX ex{};
    ASSERT_EQ(kx_get_task_info_ex(id, &ex), SUCCESS);
    EXPECT_EQ(ex.state, 1u);
    EXPECT_EQ(ex.file_size, kSize);
    EXPECT_GE(ex.server_resources, 1u);
    // The origin's share: the bytes it delivered and, while its pipe runs, its speed.
    KX_ORIGIN_RESOURCE_INFO origin{};
    KX_TASK_DOWNLOADING_INFO detail{};
    for (int i = 0; i < 100 && (origin.received_bytes == 0 || origin.speed == 0); i++) {
        ASSERT_EQ(kx_get_origin_resource_info(id, &origin), SUCCESS);
        // Bytes and speed must both be nonzero in the same reading, so the loop sleeps only when
        // another one is needed.
        if (origin.received_bytes == 0 || origin.speed == 0) yb_sleep(100);
    }
    EXPECT_GT(origin.received_bytes, 0u);
    EXPECT_LE(origin.received_bytes, kSize);
    EXPECT_GT(origin.speed, 0u);
    // Read after origin: the download goes on between the two calls, so origin_bytes may be larger
    // here but not smaller.
    ASSERT_EQ(kx_get_task_downloading_info(id, &detail), SUCCESS);
    EXPECT_GE(detail.origin_bytes, origin.received_bytes) << "the count only grows";
    EXPECT_GE(detail.downloaded_bytes, detail.origin_bytes) << "the origin is the only source";
    EXPECT_LE(detail.downloaded_bytes, kSize);
    EXPECT_GE(detail.server_resource_counts[1], 1u) << "the origin is in use";
    EXPECT_EQ(detail.peer_resource_counts[0] + detail.peer_resource_counts[1], 0u);
    EXPECT_EQ(detail.assist_peers, 0u);
    ASSERT_EQ(kx_stop_task(id), SUCCESS);
    // The task still exists here, yet its origin share is already refused; the codes below are
    // those after the delete.
    EXPECT_EQ(kx_get_origin_resource_info(id, &origin), 4110) << "a stopped task";
    EXPECT_EQ(kx_delete_task(id), SUCCESS);
    EXPECT_EQ(kx_get_task_info_ex(id, &ex), 4113);
    EXPECT_EQ(kx_get_task_info(id, &info), 4107);
}

TEST_F(EngineApiNginx, AddedServerSourceDownloads) {
    publish("two.bin");
    const u32 id = create("two.bin");
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    const std::string mirror = nginx_->url(0, "/mirror/two.bin");
    KX_TASK_RESOURCE resource{};
    resource.kind = KX_TASK_RESOURCE_SERVER;
    resource.file_index = 0xFFFFFFFFu;
    resource.server.level = 1;
    // The struct only points into mirror, so that string must stay unchanged until both add calls
    // have returned.
    resource.server.url = mirror.c_str();
    resource.server.url_len = static_cast<u32>(mirror.size());
    EXPECT_EQ(kx_add_task_resource(id, &resource), SUCCESS);
    EXPECT_EQ(kx_add_task_resource(id, &resource), SUCCESS) << "a duplicate is no error";
    bool fetched = false;
    for (int i = 0; i < 100 && !fetched; i++) {
        yb_sleep(100);
        // The target tells the mirror's requests from those for /slow/, and body_bytes above zero
        // rules out a request that brought no data.
        for (const auto& r : nginx_->requests())
            if (r.target == "/mirror/two.bin" && r.body_bytes > 0) fetched = true;
    }
    // nginx logs a request when it ends; the stop ends the mirror's pipe at the latest.
    stop_and_delete(id);
    // Up to 5 more seconds for the log entry to appear after the stop; skipped if the first wait
    // already found one.
    for (int i = 0; i < 50 && !fetched; i++) {
        yb_sleep(100);
        for (const auto& r : nginx_->requests())
            if (r.target == "/mirror/two.bin" && r.body_bytes > 0) fetched = true;
    }
    EXPECT_TRUE(fetched) << "the added source's pipe received data";
}

}  // namespace
