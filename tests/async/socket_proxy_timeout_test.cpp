// test-labels: slow integration
// The 16-s time-out of a connect through the HTTP proxy, against a python3 stand-in on 127.0.0.1
// that takes the connection and never answers.
#include "platform/clock.h"
#include "tests/async/socket_proxy_harness.h"

using namespace kxm_test;

TEST_F(SocketProxyFixture, ConnectByProxyTimesOutWhenTheProxyNeverAnswers) {
    ProxyStandIn proxy;
    ASSERT_TRUE(proxy.ok());
    ScopedProxy use(proxy.port(ProxyStandIn::SILENT));
    SOCKET_PROXY_SOCKET s = make_socket(SOCKET_TYPE_TCP);
    u32 started = 0;
    yb_time_ms(&started);
    ASSERT_EQ(api([&] { return socket_proxy_connect_by_proxy(s, "127.0.0.1", 9, on_connect, (void*)"proxy"); }),
              SUCCESS);
    auto done = g_completions.wait("proxy", 1, 30000);
    u32 now = 0;
    yb_time_ms(&now);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].result, MSG_TIMEOUT);
    EXPECT_EQ(done[0].pending, 0u);
    EXPECT_GE(yb_time_elapsed(started, now), SOCKET_PROXY_BY_PROXY_TIMEOUT_MS - 100u) << "not before 16 s";
    close_socket(s);
}
