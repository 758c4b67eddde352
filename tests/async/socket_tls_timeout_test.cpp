// test-labels: slow integration
// The time-outs of TLS sockets against a silent listener and the python3 TLS server: a handshake
// that gets no answer, and receives that get nothing (partial) or too little (whole); a receive that
// timed out leaves the connection usable and loses no byte.
#include "platform/clock.h"
#include "tests/async/socket_tls_harness.h"

using namespace kxm_test;

TEST_F(SocketTlsTest, HandshakeAndReceivesTimeOutAndTheConnectionLives) {
    LoopbackListener silent;  // the kernel takes the connection; nobody answers the ClientHello
    SOCKET_PROXY_SOCKET quiet = 0;
    ASSERT_EQ(api([&] { return socket_proxy_create_tls(&quiet, "127.0.0.1"); }), SUCCESS);
    SOCKET_PROXY_SOCKET partial = open(peer_->port());
    SOCKET_PROXY_SOCKET whole = open(peer_->port());
    command(whole, "send 40");

    u32 started = 0;
    yb_time_ms(&started);
    SOCKET_ADDRESS to = loopback_address(silent.port());
    ASSERT_EQ(api([&] { return socket_proxy_connect(quiet, &to, on_connect, (void*)"handshake"); }), SUCCESS);
    char a[100];
    char b[100];
    ASSERT_EQ(api([&] { return socket_proxy_uncomplete_recv(partial, a, sizeof a, on_recv, (void*)"partial"); }),
              SUCCESS);
    ASSERT_EQ(api([&] { return socket_proxy_recv_browser(whole, b, sizeof b, on_recv, (void*)"whole"); }), SUCCESS);

    auto timed_out = [&](const char* tag, u32 timeout_ms, u32 bytes) {
        SCOPED_TRACE(tag);
        auto done = g_completions.wait(tag, 1, 40000);
        u32 now = 0;
        yb_time_ms(&now);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].result, MSG_TIMEOUT);
        EXPECT_EQ(done[0].bytes, bytes);
        EXPECT_EQ(done[0].pending, 0u);
        EXPECT_GE(yb_time_elapsed(started, now), timeout_ms - 100) << "not before its time";
    };
    timed_out("partial", SOCKET_PROXY_PARTIAL_RECV_TIMEOUT_MS, 0);
    timed_out("whole", SOCKET_PROXY_RECV_TIMEOUT_MS, 40);
    timed_out("handshake", SOCKET_PROXY_TLS_HANDSHAKE_TIMEOUT_MS, 0);
    EXPECT_TRUE(is_stream(std::vector<u8>(b, b + 40), 0));

    // Both connections go on where they were.
    command(partial, "send 10");
    std::vector<u8> got;
    EXPECT_EQ(receive(partial, socket_proxy_recv, 10, &got).result, SUCCESS);
    EXPECT_TRUE(is_stream(got, 0));
    command(whole, "send 60");
    got.clear();
    EXPECT_EQ(receive(whole, socket_proxy_recv, 60, &got).result, SUCCESS);
    EXPECT_TRUE(is_stream(got, 40));
    for (SOCKET_PROXY_SOCKET s : {quiet, partial, whole}) close_socket(s);
}
