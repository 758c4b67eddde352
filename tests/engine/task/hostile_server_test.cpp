// test-labels: integration slow
// test-timeout: 300
// P2SP tasks made through the real engine start-up against the misbehaving HTTP server, one
// scenario a row: answers that put their bytes elsewhere than asked, shorter answers, a mirror that
// serves another file. For every row the task ends as the row says, a finished file is the served
// one, and the requests each path saw stay within the row's bound.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/task/engine_api.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/task_snapshot.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/settings.h"
#include "platform/thread.h"
#include "tests/support/misbehaving_http.h"
#include "tests/support/test_support.h"

namespace {

using kxm_test::MisbehavingHttpServer;
using kxm_test::TempDir;

constexpr u64 kMiB = 1048576;

// "@FILE@" and "@OTHER@" in a rule stand for the served file and a file of another size.
std::string with_files(std::string rule, const std::string& file, const std::string& other) {
    for (const auto& [mark, path] : {std::pair<std::string, std::string>{"@FILE@", file}, {"@OTHER@", other}}) {
        for (size_t at = rule.find(mark); at != std::string::npos; at = rule.find(mark))
            rule.replace(at, mark.size(), "\"" + path + "\"");
    }
    return rule;
}

struct Row {
    const char* name;
    u64 size;
    std::string origin;  // the rules of /file.bin after its first answer (cut after 1 MiB), the last repeating
    std::string mirror;  // the rule of /mirror.bin, added with kx_add_task_resource; empty: none
    u32 state;           // the task's end
    size_t max_origin_requests;
    size_t max_mirror_requests;
    const char* why;
};

class HostileServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(setting_cfg_dir(cfg_.path().c_str()), SUCCESS);
        // No hub runs here: its queries fail at once.
        ASSERT_TRUE(kxm_test::write_file(cfg_.file("download.cfg"), "res_query_setting.cmd_retry_times=0\n"));
        ASSERT_EQ(kx_set_log_conf_path(cfg_.file("log.conf").c_str()), SUCCESS);
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
    }
    void TearDown() override {
        kx_uninit();
        setting_cfg_dir(nullptr);
    }

    u32 start(const std::string& url, const std::string& name) {
        const std::string path = downloads_.path() + "/";
        u32 id = 0;
        EXPECT_EQ(kx_create_new_task_by_url(url.c_str(), static_cast<u32>(url.size()), nullptr, 0, nullptr, 0,
                                            path.c_str(), static_cast<u32>(path.size()), name.c_str(),
                                            static_cast<u32>(name.size()), &id),
                  SUCCESS);
        EXPECT_EQ(kx_start_task(id), SUCCESS);
        return id;
    }
    static void add_mirror(u32 id, const std::string& url) {
        KX_TASK_RESOURCE resource{};
        resource.kind = KX_TASK_RESOURCE_SERVER;
        resource.file_index = 0xFFFFFFFFu;
        resource.server.level = 1;
        resource.server.url = url.c_str();
        resource.server.url_len = static_cast<u32>(url.size());
        EXPECT_EQ(kx_add_task_resource(id, &resource), SUCCESS) << url;
    }
    // Follows kx_get_task_info until the task leaves RUNNING (at most timeout_s seconds).
    static TASK_INFO wait_end(u32 id, int timeout_s) {
        TASK_INFO info{};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        while (std::chrono::steady_clock::now() < deadline) {
            if (kx_get_task_info(id, &info) == SUCCESS && info.state != TASK_STATE_RUNNING) return info;
            yb_sleep(100);
        }
        return info;
    }
    static size_t requests_of(const MisbehavingHttpServer& server, const std::string& target) {
        size_t count = 0;
        for (const auto& r : server.requests()) count += r.target == target ? 1 : 0;
        return count;
    }

    TempDir cfg_;
    TempDir downloads_;
    TempDir files_;
};

TEST_F(HostileServer, EveryRowEndsAsItSaysWithTheServedBytesOnly) {
    const std::string cut = std::to_string(kMiB);
    const std::string shifted = "{\"body_file\": @FILE@, \"ranges\": true, \"range_shift\": 16384}";
    const Row rows[] = {
        {"shifted", 4 * kMiB, shifted + ", " + shifted + ", " + shifted + ", {\"body_file\": @FILE@, \"ranges\": true}",
         "", TASK_STATE_SUCCESS, 40, 0, "three 206 answers that start a unit later than asked, labelled as such"},
        {"covering", 4 * kMiB, "{\"body_file\": @FILE@, \"ranges\": true, \"range_shift\": -16384}", "",
         TASK_STATE_SUCCESS, 40, 0, "every 206 starts a unit before the asked position"},
        {"shorter", 8 * kMiB, "{\"body_file\": @FILE@, \"ranges\": true, \"range_cap\": " + cut + "}", "",
         TASK_STATE_SUCCESS, 40, 0, "at most 1 MiB per answer, labelled right: the source stays alive"},
        {"other-size-mirror", 4 * kMiB, "{\"body_file\": @FILE@, \"ranges\": true, \"rate\": 262144}",
         "{\"body_file\": @OTHER@, \"ranges\": true}", TASK_STATE_SUCCESS, 60, 2,
         "a mirror of another size is dead after its first answer and not asked again"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ": " + row.why);
        const std::string file = files_.file(std::string(row.name) + ".src");
        const std::string other = files_.file(std::string(row.name) + ".other");
        ASSERT_TRUE(kxm_test::write_file(file, kxm_test::random_bytes(row.size, 66)));
        ASSERT_TRUE(kxm_test::write_file(other, kxm_test::random_bytes(row.size - 3 * 16384, 67)));
        // The first answer stops after 1 MiB, so that the rest is asked for in ranges.
        const std::string first = "{\"body_file\": @FILE@, \"ranges\": true, \"body_bytes\": " + cut + "}";
        std::string rules = "{\"/file.bin\": [" + with_files(first + ", " + row.origin, file, other) + "]";
        if (!row.mirror.empty()) rules += ", \"/mirror.bin\": " + with_files(row.mirror, file, other);
        MisbehavingHttpServer server(rules + "}", 120);
        ASSERT_TRUE(server.ok());

        const std::string name = std::string(row.name) + ".bin";
        const u32 id = start(server.url("/file.bin"), name);
        if (!row.mirror.empty()) add_mirror(id, server.url("/mirror.bin"));
        const TASK_INFO info = wait_end(id, 90);
        EXPECT_EQ(info.state, row.state) << "failure " << info.failure_code;
        if (row.state == TASK_STATE_SUCCESS) {
            EXPECT_EQ(kxm_test::file_sha256(downloads_.path() + "/" + name), kxm_test::file_sha256(file))
                << "the finished file is not the served one";
        }
        EXPECT_LE(requests_of(server, "/file.bin"), row.max_origin_requests);
        EXPECT_LE(requests_of(server, "/mirror.bin"), row.max_mirror_requests);
        EXPECT_EQ(kx_stop_task(id), SUCCESS);
        EXPECT_EQ(kx_delete_task(id), SUCCESS);
    }
}

}  // namespace
