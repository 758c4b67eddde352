// test-labels: integration concurrency
// The LAN device search through the engine API against stand-ins of other boxes on 127.0.0.2 to
// 127.0.0.5 (lan_device.py): a range of 70 addresses walked in two batches over three ports,
// every device that answers with a cookie reported once, the finished callback once, a restart
// that probes the cached devices first, the calls' refusals, and a stop of a search that waits.
// Every search names an explicit loopback range: the default would probe the machine's subnet.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <map>

#include "engine/connect/http_request.h"
#include "engine/task/engine_api_service.h"
#include "engine/task/engine_api_task.h"
#include "engine/vod/lan_search.h"
#include "tests/engine/hub/hub_engine_env.h"
#include "tests/support/lan_device.h"

namespace {

using namespace kxm_test;

std::string dotted(u32 host_order) {
    in_addr a;
    a.s_addr = htonl(host_order);
    return inet_ntoa(a);
}
u32 host_of(const char* text) { return ntohl(inet_addr(text)); }

int on_found(const LAN_SEARCH_FOUND* found) {
    CallbackLog::get().add("found " + dotted(found->address) + ":" + std::to_string(found->port) + " " +
                           found->cookie + " reserved=" + std::to_string(found->reserved));
    return 0;
}
int on_finished(int result) {
    CallbackLog::get().add("finished " + std::to_string(result));
    return 0;
}

class LanSearch : public HubEngineTest {
protected:
    void SetUp() override {
        HubEngineTest::SetUp();
        start(hub_settings(nullptr, {}, closed_loopback_port()), true);
    }
    void TearDown() override {
        kx_stop_search_server();
        eventually([&] { return figures().open == 0; });
        HubEngineTest::TearDown();
    }
    static LAN_SEARCH_FIGURES figures() {
        LAN_SEARCH_FIGURES f{};
        on_engine([&] {
            lan_search_get_figures(&f);
            return 0;
        });
        return f;
    }
    static LAN_SEARCH_PARAM range(const char* first, const char* last, u32 port, u32 ports) {
        return {host_of(first), host_of(last), port, port + ports - 1, on_found, on_finished};
    }
    static std::vector<std::string> found_lines() {
        std::vector<std::string> found;
        for (const std::string& line : CallbackLog::get().lines())
            if (line.rfind("found ", 0) == 0) found.push_back(line);
        std::sort(found.begin(), found.end());
        return found;
    }
    static size_t finished_count() {
        const auto lines = CallbackLog::get().lines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), "finished 0"));
    }
};

TEST_F(LanSearch, ReportsEachDeviceOnceAndARestartProbesTheCachedOnesFirst) {
    LanDevices devices(R"([
        {"address": "127.0.0.2", "cookie": "TE=two"},
        {"address": "127.0.0.3", "answer": "none"},
        {"address": "127.0.0.4", "offset": 1, "cookie": "TE=four"},
        {"address": "127.0.0.5", "cookie": "TE=five"}])");
    ASSERT_TRUE(devices.ok());
    const u32 p = devices.port();
    EXPECT_EQ(kx_restart_search_server(), LAN_SEARCH_ERR_NOT_STARTED) << "no start stored the callbacks";
    LAN_SEARCH_PARAM without = range("127.0.0.1", "127.0.0.70", p, 3);
    without.finished = nullptr;
    EXPECT_EQ(kx_start_search_server(&without), LAN_SEARCH_ERR_NO_CALLBACK);
    EXPECT_EQ(kx_start_search_server(nullptr), LAN_SEARCH_ERR_NO_CALLBACK);
    // What the embedder gives is checked before anything is probed.
    const LAN_SEARCH_PARAM refused[] = {range("127.0.0.1", "127.0.0.70", 0, 1),
                                        range("127.0.0.1", "127.0.0.70", 65535, 2),
                                        range("127.0.0.70", "127.0.0.1", p, 1)};
    for (const LAN_SEARCH_PARAM& r : refused) EXPECT_EQ(kx_start_search_server(&r), KX_ERR_BAD_PARAM);
    EXPECT_EQ(figures().probes, 0u);

    LAN_SEARCH_PARAM param = range("127.0.0.1", "127.0.0.70", p, 3);
    ASSERT_EQ(kx_start_search_server(&param), SUCCESS);
    ASSERT_TRUE(eventually([] { return finished_count() > 0; }, 30000)) << "the search did not finish";
    const std::vector<std::string> expected = {
        "found 127.0.0.2:" + std::to_string(p) + " Cookie: TE=two reserved=0",
        "found 127.0.0.4:" + std::to_string(p + 1) + " Cookie: TE=four reserved=0",
        "found 127.0.0.5:" + std::to_string(p) + " Cookie: TE=five reserved=0",
    };
    EXPECT_EQ(found_lines(), expected);
    EXPECT_EQ(finished_count(), 1u);
    LAN_SEARCH_FIGURES f = figures();
    EXPECT_EQ(f.state, static_cast<u32>(LAN_SEARCH_FINISHED));
    EXPECT_EQ(f.batches, 2u) << "70 addresses are two batches of at most 64";
    EXPECT_LE(f.most_open, static_cast<u32>(LAN_SEARCH_BATCH));
    EXPECT_EQ(f.open, 0u);
    // Every address on the first port; the refused ones (all but the four devices) on the next
    // two as well; .4 answers on its second port.
    EXPECT_EQ(f.probes, 70u + 66u * 2u + 1u);

    // The probe: its fixed lines, the Host line of the probed address, the box's own cookie line,
    // and two empty lines.
    char cookie[LAN_SEARCH_BUFFER_SIZE] = {};
    on_engine([&] { return http_engine_cookie_line(cookie, sizeof cookie); });
    ASSERT_EQ(std::string(cookie).rfind("Cookie: TE=", 0), 0u) << cookie;
    std::map<std::string, int> asked;
    for (const LanDevices::Request& r : devices.requests()) {
        asked[r.address]++;
        EXPECT_EQ(r.raw, "GET /vk_server_info HTTP/1.1\r\nHost: " + r.address + ":" + std::to_string(r.port) +
                             "\r\nUser-Agent: Mozilla/4.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\n" + cookie +
                             "\r\n\r\n\r\n");
    }
    EXPECT_EQ(asked, (std::map<std::string, int>{{"127.0.0.2", 1}, {"127.0.0.3", 1}, {"127.0.0.4", 1}, {"127.0.0.5", 1}}));

    // A restart searches the range again, the three cached devices first; each answers twice (its
    // cached probe and the range walk) and is reported once.
    CallbackLog::get().clear();
    devices.clear_log();
    ASSERT_EQ(kx_restart_search_server(), SUCCESS);
    ASSERT_TRUE(eventually([] { return finished_count() > 0; }, 30000)) << "the restart did not finish";
    EXPECT_EQ(found_lines(), expected);
    EXPECT_EQ(finished_count(), 1u);
    std::vector<LanDevices::Request> requests = devices.requests();
    std::sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
    ASSERT_EQ(requests.size(), 7u) << "three cached probes and four of the range";
    std::vector<std::string> first_three;
    for (size_t i = 0; i < 3; ++i) first_three.push_back(requests[i].address + ":" + std::to_string(requests[i].port));
    std::sort(first_three.begin(), first_three.end());
    EXPECT_EQ(first_three, (std::vector<std::string>{"127.0.0.2:" + std::to_string(p),
                                                     "127.0.0.4:" + std::to_string(p + 1),
                                                     "127.0.0.5:" + std::to_string(p)}));
    EXPECT_EQ(figures().batches, 4u);
}

TEST_F(LanSearch, ASecondStartIsRefusedWhileOneRunsAndAStopEndsIt) {
    LanDevices devices(R"([{"address": "127.0.0.2", "answer": "stall"}])");
    ASSERT_TRUE(devices.ok());
    LAN_SEARCH_PARAM param = range("127.0.0.2", "127.0.0.2", devices.port(), 1);
    ASSERT_EQ(kx_start_search_server(&param), SUCCESS);
    ASSERT_TRUE(eventually([&] { return devices.requests().size() == 1; })) << "the device was not probed";
    EXPECT_EQ(kx_start_search_server(&param), LAN_SEARCH_ERR_BUSY);
    EXPECT_EQ(figures().state, static_cast<u32>(LAN_SEARCH_RUNNING)) << "the device keeps its answer back";
    EXPECT_EQ(kx_stop_search_server(), SUCCESS);
    ASSERT_TRUE(eventually([] {
        const LAN_SEARCH_FIGURES f = figures();
        return f.state == LAN_SEARCH_IDLE && f.open == 0;
    }));
    EXPECT_EQ(finished_count(), 0u) << "a stopped search does not finish";
    EXPECT_TRUE(found_lines().empty());
    // Idle again: a new start is taken, and a stop while it is finished makes it idle.
    LanDevices quick(R"([{"address": "127.0.0.3", "cookie": "TE=three"}])");
    ASSERT_TRUE(quick.ok());
    param = range("127.0.0.3", "127.0.0.3", quick.port(), 1);
    ASSERT_EQ(kx_start_search_server(&param), SUCCESS);
    ASSERT_TRUE(eventually([] { return finished_count() == 1; }));
    EXPECT_EQ(found_lines().size(), 1u);
    EXPECT_EQ(kx_stop_search_server(), SUCCESS);
    EXPECT_EQ(figures().state, static_cast<u32>(LAN_SEARCH_IDLE));
}

TEST_F(LanSearch, WithoutALocalAddressTheSubnetSearchStaysIdle) {
    ScopedInterfaces none;
    u32 ip = 1;
    on_engine([&] {
        ip = yb_get_local_ip();
        return 0;
    });
    if (ip != 0) GTEST_SKIP() << "the box still has an address: the default range would probe its subnet";
    LAN_SEARCH_PARAM subnet = {0, 0, 8080, 8080, on_found, on_finished};
    EXPECT_EQ(kx_start_search_server(&subnet), LAN_SEARCH_ERR_NO_LOCAL_IP);
    EXPECT_EQ(kx_start_search_server(&subnet), LAN_SEARCH_ERR_NO_LOCAL_IP) << "a failed start leaves it idle, not busy";
    EXPECT_EQ(kx_restart_search_server(), LAN_SEARCH_ERR_NO_LOCAL_IP);
    EXPECT_EQ(figures().probes, 0u);
}

}  // namespace
