// test-labels: integration
// Two engines in driver processes (tests/support/ptl_peer.cpp) on 127.0.0.1, each with its own peer
// id: a direct TCP connect, the first command through the other's passive side, a megabyte each
// way; the connect failures folded into their codes; a close while a receive waits; and the HTTP
// tunnel for outgoing devices only, seen by tests/support/tunnel_responder.py.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "engine/connect/ptl_types.h"
#include "engine/p2p/ptl_errors.h"
#include "tests/support/ptl_peer.h"
#include "tests/support/ptlsim.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_support.h"

namespace {

using kxm_test::PtlPeer;

constexpr u32 kMiB = 1024 * 1024;
const std::string kWelcomeFrame = "3c00000008000000" "65" "77656c636f6d65";  // version 60, 1 + 7, 101, "welcome"

// The frame of a driver's first command: version 60, the length after the length field, code 100.
std::string first_command_hex(const std::string& text) {
    // The length counts the code byte and the text: "hello from a" has 12 characters, so 13 is
    // written as 0d 00 00 00.
    const u32 after = 1 + static_cast<u32>(text.size());
    // The two low bytes of the length are filled in, so this holds for texts of up to 65534
    // characters.
    const u8 head[9] = {60, 0, 0, 0, static_cast<u8>(after), static_cast<u8>(after >> 8), 0, 0, 100};
    return kxm_test::to_hex(head, 9) + kxm_test::to_hex(reinterpret_cast<const u8*>(text.data()), text.size());
}

class PtlTransport : public ::testing::Test {
protected:
    // Each driver gets a folder of its own for its files, and the settings text points it at the
    // shared simulator. The extra settings are appended as they are, so each one must end in a
    // newline.
    std::unique_ptr<PtlPeer> peer(const std::string& name, const std::string& peer_id, const std::string& extra = "") {
        const std::string folder = dir_.file(name);
        mkdir(folder.c_str(), 0755);
        auto p = std::make_unique<PtlPeer>(KXM_PTL_PEER_PROGRAM, folder,
                                           sim_.settings_text() + "system.peerid=" + peer_id + "\n" + extra);
        // An ASSERT needs a function returning void, so the failure is merely recorded here and
        // the tests check ready() again before going on.
        EXPECT_TRUE(p->ready()) << p->transcript();
        return p;
    }
    // "connect" from `from` to `to` as a public peer without flags (a direct TCP connect).
    static void connect(PtlPeer& from, const PtlPeer& to) {
        from.send("connect 0 " + to.peer_id() + " 127.0.0.1 " + std::to_string(to.tcp_port()) + " " +
                  std::to_string(to.udp_port()));
        // connect_ret is what the call itself returned. Whether the connection came about is
        // reported later in a "connected" line, which the caller has to await.
        EXPECT_EQ(from.wait_for("connect_ret"), "connect_ret 0") << from.transcript();
    }

    // The fixture's members outlive the test body, so the folder and the simulator are still there
    // when the drivers, which are locals of the tests, go away.
    kxm_test::TempDir dir_;
    kxm_test::PtlSim sim_;
};

TEST_F(PtlTransport, FirstCommandThroughThePassiveSideThenAMegabyteEachWay) {
    auto a = peer("a", "PTLPEERA00000001");
    auto b = peer("b", "PTLPEERB00000001");
    ASSERT_TRUE(a->ready() && b->ready());
    EXPECT_EQ(a->peer_id(), "PTLPEERA00000001");
    connect(*a, *b);
    ASSERT_EQ(a->wait_for("connected"), "connected 0") << a->transcript();

    const std::string accepted = b->wait_for("accepted");
    ASSERT_FALSE(accepted.empty()) << b->transcript();
    EXPECT_EQ(PtlPeer::field(accepted, "code"), "100");
    EXPECT_EQ(PtlPeer::field(accepted, "type"), std::to_string(PTL_CONNECT_PASSIVE_TCP));
    EXPECT_EQ(PtlPeer::field(accepted, "hex"), first_command_hex("hello from a")) << "the first command reaches the accept function whole";
    // The accepting driver replies with code 101 on the connection it took, so this shows the
    // device working in the other direction as well.
    EXPECT_EQ(a->wait_for("frame code=101"), "frame code=101 hex=77656c636f6d65") << a->transcript();

    const std::string a_file = dir_.file("a.bin"), b_file = dir_.file("b.bin");
    // The two files come from different seeds, so a driver that got its own data back would fail
    // the hash comparison.
    ASSERT_TRUE(kxm_test::write_file(a_file, kxm_test::random_bytes(kMiB, 1)));
    ASSERT_TRUE(kxm_test::write_file(b_file, kxm_test::random_bytes(kMiB, 2)));
    // Both sends are started before either is awaited, so the two transfers share the connection
    // at the same time.
    a->send("send_file " + a_file);
    b->send("send_file " + b_file);
    for (PtlPeer* p : {a.get(), b.get()}) {
        EXPECT_EQ(p->wait_for("sent", 60000), "sent " + std::to_string(kMiB)) << p->transcript();
        EXPECT_EQ(p->wait_for("received", 60000), "received " + std::to_string(kMiB)) << p->transcript();
    }
    // Comparing hashes keeps a failure message short where comparing contents would print a
    // megabyte.
    EXPECT_EQ(kxm_test::file_sha256(b->folder() + "/received.bin"), kxm_test::file_sha256(a_file));
    EXPECT_EQ(kxm_test::file_sha256(a->folder() + "/received.bin"), kxm_test::file_sha256(b_file));

    // Both wait for the next frame: a close now has a receive to cancel.
    a->send("close");
    // With a receive outstanding the close cannot finish at once. It returns PTL_CLOSE_PENDING,
    // and notify_closed tells when the device is really done.
    EXPECT_EQ(a->wait_for("close"), "close " + std::to_string(PTL_CLOSE_PENDING)) << a->transcript();
    EXPECT_EQ(a->wait_for("notify_closed"), "notify_closed") << a->transcript();
    // Watches for another 500 ms, so a second notification that came late would be counted.
    EXPECT_EQ(a->count("notify_closed", 500), 1) << "notify-closed comes once";
    EXPECT_EQ(a->count("recv_error"), 0) << "no other callback after the close";
    EXPECT_FALSE(b->wait_for("recv_error").empty()) << "the peer sees the connection end";
    EXPECT_EQ(a->quit(15000), 0) << a->transcript();
    EXPECT_EQ(b->quit(15000), 0) << b->transcript();
}

TEST_F(PtlTransport, ConnectFailuresComeFoldedAndAnUnreachablePeerGetsNoCallback) {
    auto a = peer("a", "PTLPEERA00000002");
    ASSERT_TRUE(a->ready());
    kxm_test::RefusingPort refusing;
    // Nothing listens on this port, so the call itself succeeds and the failure arrives through
    // the callback with the folded code.
    a->send("connect 0 PTLPEERB00000002 127.0.0.1 " + std::to_string(refusing.port()) + " 0");
    EXPECT_EQ(a->wait_for("connect_ret"), "connect_ret 0");
    EXPECT_EQ(a->wait_for("connected"), "connected " + std::to_string(PTL_ERR_TCP_CONNECT_FAILED)) << a->transcript();

    // Behind a NAT, a NATed peer without the new reliable UDP cannot be reached (type 0).
    a->send("local_ip 192.168.7.7");
    // The setting has to be in effect before the next connect, since the choice of connection type
    // depends on the local address. Waiting for "ok" ensures that order.
    EXPECT_EQ(a->wait_for("ok"), "ok");
    a->send("connect 1 PTLPEERB00000002 127.0.0.1 1 1");
    EXPECT_EQ(a->wait_for("connect_ret"), "connect_ret -1");
    // The one "connected" line is that of the refused connect above. A second one would mean that
    // a connect which returned -1 also called back.
    EXPECT_EQ(a->count("connected", 500), 1) << "no callback for type 0";
    EXPECT_EQ(a->quit(15000), 0) << a->transcript();
}

TEST_F(PtlTransport, TheHttpTunnelCarriesOutgoingDevicesOnly) {
    const std::string tunnel_log = dir_.file("tunnel.log");
    // The responder answers the first request with the welcome frame as its body, so the driver
    // sees what a real peer would have sent.
    kxm_test::ScriptedPeer tunnel("tests/support/tunnel_responder.py", "[{\"body\": \"" + kWelcomeFrame + "\"}]",
                                  tunnel_log);
    ASSERT_NE(tunnel.port(), 0);
    const std::string encap = "p2p.http_encap_state=2\n";

    auto outgoing = peer("out", "PTLPEERT00000001", encap);
    ASSERT_TRUE(outgoing->ready());
    // The target is the responder's port and not another driver, which lets the test look at the
    // raw HTTP request.
    outgoing->send("connect 0 PTLTUNNEL0000001 127.0.0.1 " + std::to_string(tunnel.port()) + " 0");
    EXPECT_EQ(outgoing->wait_for("connected"), "connected 0") << outgoing->transcript();
    EXPECT_EQ(outgoing->wait_for("frame code=101"), "frame code=101 hex=77656c636f6d65") << outgoing->transcript();
    const std::vector<std::string> requests = tunnel.lines(1);
    ASSERT_GE(requests.size(), 1u);
    // A log line holds the request head in hex, a space, then the body in hex. The part before the
    // space is decoded to text.
    const std::vector<u8> head = kxm_test::from_hex(requests[0].substr(0, requests[0].find(' ')));
    // rfind with position 0 tests for a prefix: it gives 0 only if the head starts with this
    // request line.
    EXPECT_EQ(std::string(head.begin(), head.end()).rfind("POST /p2p/index.html HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(requests[0].substr(requests[0].find(' ') + 1), first_command_hex("hello from out"))
        << "the first command is the body of the POST";

    // The same setting on the accepting side: its accepted device answers in plain frames.
    auto accepting = peer("in", "PTLPEERT00000002", encap);
    // This driver has no tunnel setting and reads plain frames, so an HTTP header in front of the
    // reply would show up as a frame_error.
    auto plain = peer("plain", "PTLPEERT00000003");
    ASSERT_TRUE(accepting->ready() && plain->ready());
    connect(*plain, *accepting);
    EXPECT_EQ(plain->wait_for("connected"), "connected 0") << plain->transcript();
    EXPECT_FALSE(accepting->wait_for("accepted").empty()) << accepting->transcript();
    EXPECT_EQ(plain->wait_for("frame code=101"), "frame code=101 hex=77656c636f6d65") << plain->transcript();
    EXPECT_EQ(plain->count("frame_error"), 0) << plain->transcript();
    // The devices are still open here, so a zero exit code also covers the engine's own clean-up
    // of them.
    for (PtlPeer* p : {outgoing.get(), accepting.get(), plain.get()})
        EXPECT_EQ(p->quit(15000), 0) << "a stop with a tunnelled device open ends cleanly\n" << p->transcript();
}

}  // namespace
