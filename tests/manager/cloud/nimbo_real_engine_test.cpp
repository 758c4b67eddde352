// The offline-download client with the real engine: a running URL task whose origin on nginx is
// slow is committed to the service stand-in, polled, and given the cloud copy, which the engine
// fetches from nginx at the VIP download base with the service's cookie (nginx refuses it without
// the cookie); the file ends equal to its source.
// test-labels: integration
// test-timeout: 120

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/manager/cloud/accel_env.h"
#include "tests/support/nginx_server.h"

namespace accel_test {
namespace {

std::string sha1_of(const std::string& path) {
    const std::string out = kxm_test::run_command("sha1sum '" + path + "' 2>/dev/null");
    return out.substr(0, out.find(' '));
}

class NimboRealEngine : public AccelTest {
protected:
    void SetUp() override {
        if (kxm_test::NginxServer::program().empty()) GTEST_SKIP() << "nginx is not installed";
        std::vector<kxm_test::NginxServer::Site> sites(1);
        sites[0].directives =
            "location /origin/ { limit_rate 4k; }\n"
            "location = /vip/download { if ($http_cookie !~ \"sid=42\") { return 403; } try_files /copy.bin =404; }";
        nginx_ = std::make_unique<kxm_test::NginxServer>(sites, "", 110);
        ASSERT_TRUE(nginx_->ok()) << nginx_->error_log();
        AccelTest::SetUp();
    }
    void TearDown() override {
        AccelTest::TearDown();
        mx_set_engine_table(nullptr);
    }
    std::unique_ptr<kxm_test::NginxServer> nginx_;
};

TEST_F(NimboRealEngine, CloudCopyIsFetchedWithItsCookie) {
    const std::vector<u8> payload = kxm_test::random_bytes(768 * 1024, 57);
    std::filesystem::create_directories(nginx_->file("origin"));
    ASSERT_TRUE(kxm_test::write_file(nginx_->file("origin/big.bin"), payload));
    ASSERT_TRUE(kxm_test::write_file(nginx_->file("copy.bin"), payload));
    const std::string source_sum = sha1_of(nginx_->file("copy.bin"));
    ASSERT_TRUE(stand_in_.script(
        "{'nimbo.commit_new': [{'fields': {'result': 0, 'tasks': [{'task_result': 0, 'server_task_id': 31}]}}], "
        "'nimbo.query': [{'fields': {'infos': [{'entry_result': 0, 'cloud_status': 1}], 'result': 0}}, "
        "{'fields': {'infos': [{'entry_result': 0, 'cloud_status': 2, 'url': b'" + std::string(kPublicPrefix) +
        "/get?fid=AB12&h=99&x=1', 'cookie': b'sid=42'}], 'result': 0}}]}"));
    vip_base_ = nginx_->url(0, "/vip/download?");
    mx_set_engine_table(nullptr);  // the real engine in this process
    start_with_key("REAL-ENGINE-KEY", {"system.auto_open_nimbo=1"});
    const u32 id = paused_url(nginx_->url(0, "/origin/big.bin"));
    // The start commits it; the answer cannot come before this call returns.
    const u32 at_start = on_manager([id] {
        MX_CALL_PARAM p{0, 0, {id, 1, 0}};
        return dt_start_task(&p) == SUCCESS ? static_cast<u32>(dt_get_task_from_map(id)->nimbo.nimbo_state) : 99u;
    });
    std::vector<u32> states = {at_start};
    u32 state = 0;
    for (int i = 0; i < 600 && state != DT_TASK_STATE_SUCCESS; ++i) {
        usleep(100 * 1000);
        driver_.run([] {
            task_test::g_now += 1;
            mx_timer_container_handle_events(mx_get_timer_container());
            mx_scheduler();
        });
        const u32 nimbo_state = nimbo(id).nimbo_state;
        if (states.empty() || states.back() != nimbo_state) states.push_back(nimbo_state);
        state = view(id).state;
    }
    ASSERT_EQ(state, DT_TASK_STATE_SUCCESS) << stand_in_.log_text();
    // The success takes the task off the engine, which clears its nimbo state.
    if (states.back() == NIMBO_STATE_NONE) states.pop_back();
    EXPECT_EQ(states, (std::vector<u32>{NIMBO_STATE_COMMITTED, NIMBO_STATE_DOWNLOADING, NIMBO_STATE_DONE}));

    bool copy_fetched = false;
    for (const auto& r : nginx_->requests()) {
        if (r.target == "/vip/download?id=AB12") {
            EXPECT_EQ(r.cookie, "sid=42");
            copy_fetched = copy_fetched || r.status == 200 || r.status == 206;
        }
    }
    EXPECT_TRUE(copy_fetched) << "the engine fetched the VIP-rewritten copy";
    EXPECT_EQ(sha1_of(on_disk("QDDOWNLOAD/big.bin")), source_sum);

    // Without the cookie the copy is refused.
    const int fd = kxm_test::connect_loopback(nginx_->port(0));
    ASSERT_GE(fd, 0);
    const std::string request = "GET /vip/download?id=AB12 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const std::string answer = kxm_test::read_until_close(fd);
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer.substr(0, 40);
}

}  // namespace
}  // namespace accel_test
