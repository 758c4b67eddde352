// TLS sockets of the engine socket API against a python3 TLS server (tests/support/tls_peer.py)
// with certificates of a test CA made at run time: the plaintext arrives intact through every
// receive form, whole and partial, the ends of the stream read as a plain socket's, the limiter
// counts plaintext, verification refuses what it must, cancel reaches every step, and every
// connection closes with close_notify and leaves no record behind.
// test-labels: integration concurrency
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "async/op_handlers.h"
#include "async/speed_limiter.h"
#include "tests/async/socket_tls_harness.h"

namespace kxm_test {
namespace {

// Reads what the client sent first (an unread byte would make the close a reset), then closes.
void read_then_close(int fd) {
    pollfd readable = {fd, POLLIN, 0};
    poll(&readable, 1, 5000);
    char scratch[4096];
    ssize_t ignored = recv(fd, scratch, sizeof scratch, 0);
    (void)ignored;
    close(fd);
}

TEST_F(SocketTlsTest, PlaintextArrivesIntactThroughEveryReceiveForm) {
    struct Form {
        const char* what;
        RecvFn recv;
        bool partial;
    };
    const Form forms[] = {
        {"recv (limited)", socket_proxy_recv, false},
        {"uncomplete_recv (limited)", socket_proxy_uncomplete_recv, true},
        {"recv_browser", socket_proxy_recv_browser, false},
        {"uncomplete_recv_browser", socket_proxy_uncomplete_recv_browser, true},
    };
    // Whole receives inside one record, across records and across several ciphertext reads.
    const u32 whole_sizes[] = {1, 16383, 16385, 70000, 13231};
    const u32 total = 1 + 16383 + 16385 + 70000 + 13231;
    for (const Form& form : forms) {
        SCOPED_TRACE(form.what);
        SOCKET_PROXY_SOCKET s = open(peer_->port());
        command(s, "send " + std::to_string(total));
        std::vector<u8> got;
        u32 receives = 0;
        if (form.partial) {
            while (got.size() < total && receives < 1000) {
                Completion c = receive(s, form.recv, 65536, &got);
                ASSERT_EQ(c.result, SUCCESS);
                ASSERT_GT(c.bytes, 0u);
                ++receives;
            }
            EXPECT_GT(receives, 1u) << "a partial receive ends with what has come";
        } else {
            for (u32 size : whole_sizes) {
                Completion c = receive(s, form.recv, size, &got);
                ASSERT_EQ(c.result, SUCCESS);
                ASSERT_EQ(c.bytes, size);
                EXPECT_EQ(c.pending, 0u);
            }
        }
        ASSERT_EQ(got.size(), total);
        EXPECT_TRUE(is_stream(got, 0));
        EXPECT_EQ(pending(s, MSG_DEVICE_TCP), 0u);
        close_socket(s);
    }
    for (const Completion& c : g_completions.all()) EXPECT_FALSE(c.inside_call) << c.tag;
    // Each connection was ended with close_notify by the close.
    EXPECT_EQ(peer_->ends(4), std::vector<std::string>(4, "close_notify"));
}

TEST_F(SocketTlsTest, TheEndOfTheStreamReadsAsAPeerClose) {
    struct Case {
        const char* end;  // how the peer ends the stream after 5000 bytes
        bool partial;
    };
    const Case cases[] = {{"notify", false}, {"notify", true}, {"close", false}, {"close", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.end) + (c.partial ? ", partial receives" : ", whole receive"));
        SOCKET_PROXY_SOCKET s = open(peer_->port());
        command(s, "send 5000");
        command(s, c.end);
        std::vector<u8> got;
        Completion last;
        if (c.partial) {
            // The bytes come first, then a receive that gets nothing reports the end.
            for (int i = 0; i < 100; ++i) {
                last = receive(s, socket_proxy_uncomplete_recv, 4096, &got);
                if (last.result != SUCCESS) break;
            }
            EXPECT_EQ(last.bytes, 0u);
        } else {
            // A whole receive that asks for more than comes gets what came, with the end.
            last = receive(s, socket_proxy_recv, 10000, &got);
            EXPECT_EQ(last.bytes, 5000u);
        }
        EXPECT_EQ(last.result, ERR_PEER_CLOSED);
        EXPECT_EQ(got.size(), 5000u);
        EXPECT_TRUE(is_stream(got, 0));
        // A later receive sees the end again, not a TLS failure.
        std::vector<u8> more;
        EXPECT_EQ(receive(s, socket_proxy_uncomplete_recv_browser, 100, &more).result, ERR_PEER_CLOSED);
        close_socket(s);
    }
}

TEST_F(SocketTlsTest, TheLimiterCountsPlaintextBytes) {
    SOCKET_PROXY_SOCKET s = open(peer_->port());
    command(s, "send 3000");
    api([] {
        speed_limit_pause_ticks_for_test(true);
        return socket_proxy_set_speed_limit(100, SL_UNLIMITED);
    });
    u32 ciphertext_before = socket_tcp_device_recved_bytes();
    std::vector<u8> got;
    Completion c = receive(s, socket_proxy_recv, 3000, &got);
    EXPECT_EQ(c.result, SUCCESS);
    EXPECT_TRUE(is_stream(got, 0));
    SL_STATE_FOR_TEST state = {};
    api([&] {
        speed_limit_state_for_test(&state);
        return 0;
    });
    EXPECT_EQ(state.recv_budget, 100u * 1024 - 3000) << "the plaintext asked for, not the records that carried it";
    EXPECT_GT(socket_tcp_device_recved_bytes() - ciphertext_before, 3000u);
    api([] {
        speed_limit_pause_ticks_for_test(false);
        return socket_proxy_set_speed_limit(SL_UNLIMITED, SL_UNLIMITED);
    });
    close_socket(s);
}

TEST_F(SocketTlsTest, HandshakeVerdicts) {
    EchoServer echo;  // answers a ClientHello with itself: no TLS server
    ASSERT_TRUE(echo.ok());
    LoopbackListener closer;  // takes the connection, reads the ClientHello and closes
    struct Case {
        const char* host;
        u16 port;
        int result;
        const char* why;
    };
    const Case cases[] = {
        {"127.0.0.1", peer_->port(), SUCCESS, "the certificate names the address"},
        {"localhost", peer_->port(), SUCCESS, "and the name"},
        {"other.test", peer_->port(), SOCKET_PROXY_ERR_TLS_CERTIFICATE, "a name the certificate does not hold"},
        {"127.0.0.2", peer_->port(), SOCKET_PROXY_ERR_TLS_CERTIFICATE, "an address it does not hold"},
        {"127.0.0.1", echo.tcp_port(), SOCKET_PROXY_ERR_TLS_HANDSHAKE, "a server that does not speak TLS"},
        {"127.0.0.1", closer.port(), ERR_PEER_CLOSED, "a server that closes during the handshake"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ": " + c.why);
        SOCKET_PROXY_SOCKET s = 0;
        std::thread closing;
        if (c.port == closer.port()) closing = std::thread([&] { read_then_close(closer.accept_one()); });
        Completion done = connect(&s, c.port, c.host);
        if (closing.joinable()) closing.join();
        EXPECT_EQ(done.result, c.result);
        EXPECT_EQ(done.pending, 0u);
        if (c.result != SUCCESS) {
            // Nothing goes through a socket whose handshake failed.
            EXPECT_EQ(api([&] { return socket_proxy_send(s, "x", 1, on_send, (void*)"late"); }), SOCKET_PROXY_ERR_TLS);
        }
        close_socket(s);
    }
}

TEST_F(SocketTlsTest, CancelReachesTheHandshakeAndAWaitingReceive) {
    LoopbackListener silent;  // the kernel takes the connection; nobody ever answers
    SOCKET_PROXY_SOCKET s = 0;
    ASSERT_EQ(api([&] { return socket_proxy_create_tls(&s, "127.0.0.1"); }), SUCCESS);
    SOCKET_ADDRESS to = loopback_address(silent.port());
    ASSERT_EQ(api([&] { return socket_proxy_connect(s, &to, on_connect, (void*)"connect"); }), SUCCESS);
    EXPECT_EQ(pending(s, MSG_DEVICE_TCP), 1u);
    usleep(100 * 1000);  // the TCP connect is done by now: the handshake waits for the server
    ASSERT_EQ(api([&] { return socket_proxy_cancel(s, MSG_DEVICE_TCP); }), SUCCESS);
    auto cancelled = g_completions.wait("connect");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].result, MSG_CANCELLED);
    EXPECT_EQ(cancelled[0].pending, 0u);
    close_socket(s);
    connects_ = 1;

    struct Form {
        const char* what;
        RecvFn recv;
    };
    const Form forms[] = {{"limited", socket_proxy_recv}, {"direct", socket_proxy_uncomplete_recv_browser}};
    for (const Form& form : forms) {
        SCOPED_TRACE(form.what);
        SOCKET_PROXY_SOCKET t = open(peer_->port());
        char buffer[100];
        size_t before = g_completions.wait("recv", 0, 0).size();
        ASSERT_EQ(api([&] { return form.recv(t, buffer, sizeof buffer, on_recv, (void*)"recv"); }), SUCCESS);
        EXPECT_EQ(pending(t, MSG_DEVICE_TCP), 1u);
        ASSERT_EQ(api([&] { return socket_proxy_cancel(t, MSG_DEVICE_TCP); }), SUCCESS);
        auto done = g_completions.wait("recv", before + 1);
        ASSERT_EQ(done.size(), before + 1);
        EXPECT_EQ(done.back().result, MSG_CANCELLED);
        EXPECT_EQ(done.back().bytes, 0u);
        EXPECT_EQ(pending(t, MSG_DEVICE_TCP), 0u);
        // The connection is still whole: what the peer sends next arrives.
        command(t, "send 10");
        std::vector<u8> got;
        EXPECT_EQ(receive(t, socket_proxy_recv_browser, 10, &got).result, SUCCESS);
        EXPECT_TRUE(is_stream(got, 0));
        close_socket(t);
    }
}

TEST_F(SocketTlsTest, CallsOutsideTheirPlaceAreRefused) {
    SOCKET_PROXY_SOCKET s = 0;
    std::string long_host(128, 'a');
    EXPECT_EQ(api([&] { return socket_proxy_create_tls(nullptr, "localhost"); }), SOCKET_PROXY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(api([&] { return socket_proxy_create_tls(&s, nullptr); }), SOCKET_PROXY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(api([&] { return socket_proxy_create_tls(&s, ""); }), SOCKET_PROXY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(api([&] { return socket_proxy_create_tls(&s, long_host.c_str()); }), SOCKET_PROXY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s, static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET));
    ASSERT_EQ(api([&] { return socket_proxy_create_tls(&s, long_host.substr(0, 127).c_str()); }), SUCCESS);
    // No plaintext leaves before the handshake.
    char buffer[8];
    EXPECT_EQ(api([&] { return socket_proxy_send_browser(s, "GET", 3, on_send, (void*)"send"); }), SOCKET_PROXY_ERR_TLS);
    EXPECT_EQ(api([&] { return socket_proxy_recv_browser(s, buffer, 8, on_recv, (void*)"recv"); }), SOCKET_PROXY_ERR_TLS);
    close_socket(s);
    EXPECT_TRUE(g_completions.all().empty());

    // One receive at a time: a second one is refused while the first waits.
    SOCKET_PROXY_SOCKET t = open(peer_->port());
    ASSERT_EQ(api([&] { return socket_proxy_uncomplete_recv_browser(t, buffer, 8, on_recv, (void*)"first"); }), SUCCESS);
    EXPECT_EQ(api([&] { return socket_proxy_recv_browser(t, buffer, 8, on_recv, (void*)"second"); }), -1);
    command(t, "send 8");
    auto first = g_completions.wait("first");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].result, SUCCESS);
    close_socket(t);
    EXPECT_TRUE(g_completions.wait("second", 1, 0).empty());
}

TEST_F(SocketTlsTest, ManyConnectionsLeaveNothingBehind) {
    for (int i = 0; i < 20; ++i) {
        SOCKET_PROXY_SOCKET s = open(peer_->port());
        command(s, "send 20000");
        std::vector<u8> got;
        ASSERT_EQ(receive(s, socket_proxy_recv, 20000, &got).result, SUCCESS);
        close_socket(s);
        EXPECT_EQ(api([] { return static_cast<int>(socket_tls_live_count()); }), 0);
    }
    EXPECT_EQ(peer_->ends(20).size(), 20u);
}

}  // namespace
}  // namespace kxm_test
