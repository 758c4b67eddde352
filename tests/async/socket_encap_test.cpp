// HTTP tunnel of engine sockets against a python3 tunnel responder (its wire bytes and the framing
// of responses across receives) and against nginx, whose response heads are too long for it.
// test-labels: unit integration
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "async/op_handlers.h"
#include "async/socket_encap.h"
#include "tests/async/socket_proxy_harness.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scripted_peer.h"

namespace kxm_test {
namespace {

// One request as the responder saw it.
struct Request {
    std::string head;
    std::vector<u8> body;
};

// The responder of tests/support/tunnel_responder.py with a script of answers (JSON list).
class TunnelResponder {
public:
    TunnelResponder(const TempDir& dir, const std::string& script)
        : peer_("tests/support/tunnel_responder.py", script, dir.file("tunnel.log")) {}
    u16 port() const { return peer_.port(); }
    // The requests logged so far, once there are at least `count` (waits up to 10 s).
    std::vector<Request> requests(size_t count) const {
        std::vector<Request> out;
        for (const std::string& line : peer_.lines(count)) {
            size_t blank = line.find(' ');
            if (blank == std::string::npos) continue;
            std::vector<u8> head = from_hex(line.substr(0, blank));
            out.push_back({std::string(head.begin(), head.end()), from_hex(line.substr(blank + 1))});
        }
        return out;
    }

private:
    ScriptedPeer peer_;
};

std::string hex_of(const std::string& text) { return to_hex(reinterpret_cast<const u8*>(text.data()), text.size()); }
std::string body_answer(const std::string& body) { return "{\"body\": \"" + hex_of(body) + "\"}"; }
std::string raw_answer(const std::string& raw, const std::string& extra = "") {
    return "{\"raw\": \"" + hex_of(raw) + "\"" + extra + "}";
}

std::string expected_get(u16 port) {
    return "GET /p2p/index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/octet-stream\r\nConnection: Close\r\n\r\n";
}

class TunnelTest : public SocketProxyFixture {
protected:
    // A tunnelled socket connected to 127.0.0.1:port.
    SOCKET_PROXY_SOCKET open_tunnel(u16 port) {
        SOCKET_PROXY_SOCKET s = 0;
        EXPECT_EQ(api([&] { return socket_proxy_create_http_client(&s, SOCKET_TYPE_TCP); }), SUCCESS);
        SOCKET_ADDRESS to = loopback_address(port);
        EXPECT_EQ(api([&] { return socket_proxy_connect(s, &to, on_connect, const_cast<char*>("connect")); }),
                  SUCCESS);
        auto done = g_completions.wait("connect");
        EXPECT_EQ(done.size(), 1u);
        if (!done.empty()) {
            EXPECT_EQ(done[0].result, SUCCESS);
        }
        return s;
    }
    // One receive of `length` bytes into buffer_, tagged; its completion.
    Completion receive(SOCKET_PROXY_SOCKET s, u32 length, bool partial, const char* tag) {
        EXPECT_EQ(api([&] {
                      return partial ? socket_proxy_uncomplete_recv(s, buffer_, length, on_recv, const_cast<char*>(tag))
                                     : socket_proxy_recv(s, buffer_, length, on_recv, const_cast<char*>(tag));
                  }),
                  SUCCESS);
        auto done = g_completions.wait(tag, 1, 25000);
        EXPECT_EQ(done.size(), 1u) << tag;
        return done.empty() ? Completion{} : done[0];
    }
    std::string received(u32 count) const { return std::string(buffer_, count); }
    void close_tunnel(SOCKET_PROXY_SOCKET s) {
        api([&] { return socket_proxy_cancel(s, MSG_DEVICE_TCP); });
        for (int i = 0; i < 2000 && pending(s, MSG_DEVICE_TCP) != 0; ++i) usleep(1000);
        close_socket(s);
    }

    TempDir dir_;
    char buffer_[2048] = {};
};

TEST_F(TunnelTest, SendGoesOutAsOnePostWithContentLength) {
    TunnelResponder peer(dir_, "[" + body_answer("pong") + "]");
    ASSERT_NE(peer.port(), 0);
    SOCKET_PROXY_SOCKET s = open_tunnel(peer.port());
    std::vector<u8> data = random_bytes(1000, 7);
    ASSERT_EQ(api([&] {
                  return socket_proxy_send(s, reinterpret_cast<const char*>(data.data()), 1000, on_send,
                                           const_cast<char*>("send"));
              }),
              SUCCESS);
    auto sent = g_completions.wait("send");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].result, SUCCESS);
    EXPECT_EQ(sent[0].bytes, 1000u);
    EXPECT_FALSE(sent[0].inside_call);
    auto requests = peer.requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].head, "POST /p2p/index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                                    "\r\nContent-Length: 1000\r\nContent-Type: application/octet-stream\r\n"
                                    "Connection: Close\r\n\r\n");
    EXPECT_EQ(requests[0].body, data);
    // The POST's response is outstanding: a receive reads it and sends no GET.
    Completion answer = receive(s, 4, false, "after-post");
    EXPECT_EQ(answer.result, SUCCESS);
    EXPECT_EQ(received(answer.bytes), "pong");
    EXPECT_EQ(peer.requests(1).size(), 1u);
    close_tunnel(s);
}

TEST_F(TunnelTest, ResponseBytesServeReceivesAcrossHeadsAndReads) {
    const std::string thirty = "abcdefghij0123456789ABCDEFGHIJ";
    TunnelResponder peer(dir_, "[" + body_answer(thirty) + ", " + body_answer("tail!") + "]");
    ASSERT_NE(peer.port(), 0);
    SOCKET_PROXY_SOCKET s = open_tunnel(peer.port());
    // No request is outstanding: the first receive asks with a GET; head and 30 bytes come in one read.
    Completion first = receive(s, 10, false, "r1");
    EXPECT_EQ(first.result, SUCCESS);
    EXPECT_EQ(received(first.bytes), thirty.substr(0, 10));
    auto requests = peer.requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].head, expected_get(peer.port()));
    EXPECT_TRUE(requests[0].body.empty());
    // The next two are answered from the held bytes, without a request.
    Completion second = receive(s, 10, false, "r2");
    EXPECT_EQ(received(second.bytes), thirty.substr(10, 10));
    Completion third = receive(s, 10, false, "r3");
    EXPECT_EQ(received(third.bytes), thirty.substr(20, 10));
    EXPECT_EQ(peer.requests(1).size(), 1u);
    // The response is used up: the next receive sends a new GET.
    Completion fourth = receive(s, 10, true, "r4");
    EXPECT_EQ(fourth.result, SUCCESS);
    EXPECT_EQ(received(fourth.bytes), "tail!");
    EXPECT_EQ(peer.requests(2).size(), 2u);
    close_tunnel(s);
}

// Framings the reader must get right: body bytes split over reads, a body read straight into the
// caller's buffer, and two responses arriving in one read.
TEST_F(TunnelTest, FramingCases) {
    const std::string big(1000, 'z');
    struct Case {
        const char* name;
        std::string script;
        u32 length;
        std::string expected;
        size_t requests;  // requests the peer saw
    } cases[] = {
        {"head and body in pieces", "[{\"body\": \"" + hex_of("0123456789abcdefghij") + "\", \"writes\": [7, 30, 5]}]",
         20, "0123456789abcdefghij", 1},
        {"body longer than the head buffer", "[" + body_answer(big) + "]", 1000, big, 1},
        {"two responses in one read",
         "[" + raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 200 OK\r\nContent-Length:\t2\r\n\r\nde") +
             "]",
         5, "abcde", 1},
        {"empty response first", "[" + raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") + ", " +
                                     body_answer("xy") + "]",
         2, "xy", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TunnelResponder peer(dir, c.script);
        ASSERT_NE(peer.port(), 0);
        g_completions.clear();
        SOCKET_PROXY_SOCKET s = open_tunnel(peer.port());
        Completion got = receive(s, c.length, false, "read");
        EXPECT_EQ(got.result, SUCCESS);
        EXPECT_EQ(received(got.bytes), c.expected);
        EXPECT_EQ(peer.requests(c.requests).size(), c.requests);
        close_tunnel(s);
    }
}

// Responses the tunnel refuses end the receive with -1; a peer that goes away gives its error.
TEST_F(TunnelTest, UnusableResponsesEndTheReceive) {
    struct Case {
        const char* name;
        std::string answer;
        int result;
    } cases[] = {
        {"no Content-Length", raw_answer("HTTP/1.1 200 OK\r\nServer: x\r\n\r\nabc"), -1},
        {"Content-Length in lower case", raw_answer("HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc"), -1},
        {"head not ended within 127 bytes",
         raw_answer("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(120, 'p') + "\r\nContent-Length: 3\r\n\r\nabc"), -1},
        {"peer closes inside the head", raw_answer("HTTP/1.1 200 OK\r\nContent-Le", ", \"close\": true"),
         ERR_PEER_CLOSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TunnelResponder peer(dir, "[" + c.answer + "]");
        ASSERT_NE(peer.port(), 0);
        g_completions.clear();
        SOCKET_PROXY_SOCKET s = open_tunnel(peer.port());
        Completion got = receive(s, 3, false, "read");
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.bytes, 0u);
        close_tunnel(s);
    }
}

TEST_F(TunnelTest, SendArrivingWhileAGetGoesOutFollowsIt) {
    TunnelResponder peer(dir_, "[" + body_answer("0123456789") + ", " + body_answer("") + "]");
    ASSERT_NE(peer.port(), 0);
    SOCKET_PROXY_SOCKET s = open_tunnel(peer.port());
    const char payload[] = "twenty bytes payload";
    // Both in one engine step: the receive's GET is still being sent when the send arrives.
    on_engine([&] {
        EXPECT_EQ(socket_proxy_recv(s, buffer_, 10, on_recv, const_cast<char*>("read")), SUCCESS);
        EXPECT_EQ(socket_proxy_send(s, payload, 20, on_send, const_cast<char*>("send")), SUCCESS);
    });
    auto sent = g_completions.wait("send");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].result, SUCCESS);
    EXPECT_EQ(sent[0].bytes, 20u);
    auto got = g_completions.wait("read");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(received(got[0].bytes), "0123456789");
    auto requests = peer.requests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].head, expected_get(peer.port()));
    EXPECT_EQ(requests[1].head.substr(0, 5), "POST ");
    EXPECT_NE(requests[1].head.find("\r\nContent-Length: 20\r\n"), std::string::npos);
    EXPECT_EQ(std::string(requests[1].body.begin(), requests[1].body.end()), payload);
    close_tunnel(s);
}

TEST_F(TunnelTest, NginxResponseHeadIsTooLong) {
    NginxServer nginx({NginxServer::Site{}});
    ASSERT_TRUE(nginx.ok()) << "nginx did not start";
    // Its 404 head alone, with the server, date and type lines, is past 127 bytes.
    SOCKET_PROXY_SOCKET s = open_tunnel(nginx.port());
    Completion got = receive(s, 1, false, "read");
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.bytes, 0u);
    close_tunnel(s);
}

TEST_F(TunnelTest, OnlyTcpSocketsAreTunnelled) {
    SOCKET_PROXY_SOCKET s = 0;
    EXPECT_EQ(api([&] { return socket_proxy_create_http_client(&s, SOCKET_TYPE_UDP); }),
              SOCKET_PROXY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s, static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET));
    // A record of another mode makes the tunnelled calls fail instead of treating it as a tunnel.
    ASSERT_EQ(api([&] { return socket_proxy_create_http_client(&s, SOCKET_TYPE_TCP); }), SUCCESS);
    on_engine([&] { get_socket_encap_prop_by_sock(s)->mode = 2; });
    EXPECT_EQ(api([&] { return socket_proxy_send(s, "x", 1, on_send, const_cast<char*>("send")); }), -1);
    EXPECT_EQ(api([&] { return socket_proxy_recv(s, buffer_, 1, on_recv, const_cast<char*>("read")); }), -1);
    close_socket(s);
}

}  // namespace
}  // namespace kxm_test
