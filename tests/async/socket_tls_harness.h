// Harness of the TLS socket suites: an engine with the socket API (socket_proxy_harness.h) whose
// settings store trusts only a test CA made at run time, a python3 TLS server
// (tests/support/tls_peer.py) with a certificate for 127.0.0.1 and "localhost", and helpers that
// connect, send the server its commands and receive through any receive form.
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "async/socket_tls.h"
#include "platform/settings.h"
#include "tests/async/socket_proxy_harness.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_ca.h"

namespace kxm_test {

// Byte k of a connection's stream from the peer.
inline bool is_stream(const std::vector<u8>& bytes, u32 offset) {
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != (offset + i) % 251) return false;
    return true;
}

class TlsPeer {
public:
    TlsPeer(const TempDir& dir, const TestCa::Pair& pair)
        : peer_("tests/support/tls_peer.py",
                "{\"cert\": \"" + pair.certificate + "\", \"key\": \"" + pair.key + "\"}", dir.file("tls.log")) {}
    u16 port() const { return peer_.port(); }
    // How the connections ended, once `count` have.
    std::vector<std::string> ends(size_t count) const { return peer_.lines(count); }

private:
    ScriptedPeer peer_;
};

class SocketTlsTest : public SocketProxyFixture {
protected:
    static void SetUpTestSuite() {
        ca_ = new TestCa;
        if (ca_->ok()) good_ = ca_->issue("loopback", "DNS:localhost,IP:127.0.0.1");
    }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    // The engine trusts the test CA only, through the settings store.
    void SetUp() override {
        ASSERT_TRUE(ca_->ok() && !good_.certificate.empty()) << ca_->log();
        ASSERT_EQ(list_alloctor_init(), SUCCESS);
        ASSERT_EQ(setting_cfg_dir(cfg_.path().c_str()), SUCCESS);
        ASSERT_TRUE(write_file(cfg_.file("download.cfg"), "tls.ca_file=" + ca_->ca_file() + "\ntls.ca_dir=\n"));
        ASSERT_EQ(settings_initialize(), SUCCESS);
        SocketProxyFixture::SetUp();
        peer_.reset(new TlsPeer(files_, good_));
        ASSERT_NE(peer_->port(), 0);
    }
    void TearDown() override {
        peer_.reset();
        EXPECT_EQ(api([] { return static_cast<int>(socket_tls_live_count()); }), 0) << "a TLS record was left";
        SocketProxyFixture::TearDown();
        settings_uninitialize();
        setting_cfg_dir(nullptr);
    }

    // A TLS socket for host, connected to 127.0.0.1:port; the connect's completion.
    Completion connect(SOCKET_PROXY_SOCKET* s, u16 port, const char* host = "127.0.0.1") {
        EXPECT_EQ(api([&] { return socket_proxy_create_tls(s, host); }), SUCCESS);
        SOCKET_ADDRESS to = loopback_address(port);
        EXPECT_EQ(api([&] { return socket_proxy_connect(*s, &to, on_connect, (void*)"connect"); }), SUCCESS);
        auto done = g_completions.wait("connect", ++connects_);
        EXPECT_EQ(done.size(), connects_);
        return done.empty() ? Completion{} : done.back();
    }
    SOCKET_PROXY_SOCKET open(u16 port) {
        SOCKET_PROXY_SOCKET s = 0;
        Completion c = connect(&s, port);
        EXPECT_EQ(c.result, SUCCESS);
        EXPECT_EQ(c.pending, 0u);
        return s;
    }
    // Sends a command line to the peer and waits for the send's completion.
    void command(SOCKET_PROXY_SOCKET s, const std::string& line) {
        lines_.push_back(line + "\n");
        const std::string& text = lines_.back();
        ASSERT_EQ(api([&] { return socket_proxy_send(s, text.data(), text.size(), on_send, (void*)"send"); }), SUCCESS);
        auto sent = g_completions.wait("send", ++sends_);
        ASSERT_EQ(sent.size(), sends_);
        EXPECT_EQ(sent.back().result, SUCCESS);
        EXPECT_EQ(sent.back().bytes, text.size());
    }
    // One receive through `form` of up to `length` bytes, appended to *got; its completion.
    using RecvFn = int (*)(SOCKET_PROXY_SOCKET, char*, u32, SOCKET_RECV_CALLBACK, void*);
    Completion receive(SOCKET_PROXY_SOCKET s, RecvFn form, u32 length, std::vector<u8>* got) {
        buffer_.assign(length, 0);
        size_t before = g_completions.wait("recv", 0, 0).size();
        EXPECT_EQ(api([&] { return form(s, reinterpret_cast<char*>(buffer_.data()), length, on_recv, (void*)"recv"); }),
                  SUCCESS);
        auto done = g_completions.wait("recv", before + 1, 30000);
        EXPECT_EQ(done.size(), before + 1);
        if (done.size() != before + 1) return Completion{"recv", -999};
        got->insert(got->end(), buffer_.begin(), buffer_.begin() + done.back().bytes);
        return done.back();
    }

    static inline TestCa* ca_ = nullptr;
    static inline TestCa::Pair good_;
    TempDir cfg_;
    TempDir files_;
    std::unique_ptr<TlsPeer> peer_;
    std::vector<u8> buffer_;
    std::list<std::string> lines_;  // the texts of sends in flight stay where they are
    size_t connects_ = 0;
    size_t sends_ = 0;
};

}  // namespace kxm_test
