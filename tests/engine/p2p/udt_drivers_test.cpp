// test-labels: integration slow
// Inside a network namespace of the test's own where nftables drops 5% of every UDP datagram at the
// input hook: two driver processes (tests/support/ptl_peer.cpp) over a direct reliable-UDP connect
// (type 5), and one driver connected to its own UDP port (two devices on one socket), each moving
// 16 MiB both ways at once through the real layers, SHA-256 equal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "engine/connect/ptl_types.h"
#include "tests/support/ptl_peer.h"
#include "tests/support/ptlsim.h"
#include "tests/support/test_support.h"

namespace {

using kxm_test::PtlPeer;

// Starts driver processes, steers them with text commands and judges them by the lines they print
// and the files they leave. peer() brings a driver to the point where it accepts connections,
// connect() begins an attempt, and the test body waits for the outcome before any file is sent.
constexpr u32 kSize = 16 * 1024 * 1024;
constexpr const char* kMarker = "KXM_UDT_DRIVERS_NAMESPACE";

class UdtDrivers : public ::testing::Test {
protected:
    std::unique_ptr<PtlPeer> peer(const std::string& name, const std::string& peer_id) {
        const std::string folder = dir_.file(name);
        mkdir(folder.c_str(), 0755);
        auto p = std::make_unique<PtlPeer>(KXM_PTL_PEER_PROGRAM, folder,
                                           sim_.settings_text() + "system.peerid=" + peer_id + "\n");
        // ASSERT cannot be used in a function that returns a value, so a failed start is only
        // recorded here and the test body stops on ready() itself.
        EXPECT_TRUE(p->ready()) << p->transcript();
        p->send("local_ip 203.0.113.9");  // public: capability 0x40 means type 5
        EXPECT_EQ(p->wait_for("ok"), "ok");
        // Waiting for the ok means the driver has taken this command before anyone connects to it.
        p->send("accept take");
        EXPECT_EQ(p->wait_for("ok"), "ok");
        return p;
    }
    static void connect(PtlPeer& from, const PtlPeer& to) {
        from.send("connect 0x40 " + to.peer_id() + " 127.0.0.1 " + std::to_string(to.tcp_port()) + " " +
                  std::to_string(to.udp_port()));
        // This line only covers the start of the attempt; its result comes later as `connected`.
        EXPECT_EQ(from.wait_for("connect_ret"), "connect_ret 0") << from.transcript();
    }

    // The drivers are locals of the test body, so their handles are destroyed before this folder
    // and the simulator.
    kxm_test::TempDir dir_;
    kxm_test::PtlSim sim_;
};

TEST_F(UdtDrivers, TwoDriversAndOneConnectedToItselfMoveSixteenMebibytesBothWaysAtFivePercentLoss) {
    // Without the marker in the environment this is the outer run, which only starts the test
    // again inside the namespace and returns.
    if (getenv(kMarker) == nullptr) return kxm_test::run_test_in_namespace({"-Urn"}, kMarker, 1200000);
    // A new network namespace begins with its loopback interface down, and the drivers reach each
    // other over 127.0.0.1.
    kxm_test::bring_loopback_up();
    if (kxm_test::run_command("command -v nft").empty()) GTEST_SKIP() << "nft (nftables) is not installed";
    int status = 0;
    // numgen yields 0 to 99, and the five values 0 to 4 are dropped. The && chain makes the status
    // nonzero if any step fails, and the rules vanish with the namespace.
    kxm_test::run_command("nft add table inet udtloss && nft 'add chain inet udtloss input { type filter hook input "
                          "priority 0; }' && nft add rule inet udtloss input meta l4proto udp numgen random mod 100 "
                          "'<' 5 drop 2>&1",
                          &status);
    ASSERT_EQ(status, 0);
    auto a = peer("a", "UDTDRIVERA000001");
    auto b = peer("b", "UDTDRIVERB000001");
    auto c = peer("c", "UDTDRIVERC000001");
    ASSERT_TRUE(a->ready() && b->ready() && c->ready());
    connect(*a, *b);
    connect(*c, *c);
    ASSERT_EQ(a->wait_for("connected", 120000), "connected 0") << a->transcript();
    ASSERT_EQ(c->wait_for("connected", 120000), "connected 0") << c->transcript();
    const std::string accepted_b = b->wait_for("accepted", 120000);
    EXPECT_NE(accepted_b.find(" type=" + std::to_string(PTL_CONNECT_PASSIVE_UDT_PUBLIC)), std::string::npos) << accepted_b;
    const std::string accepted_c = c->wait_for("accepted", 120000);
    EXPECT_NE(accepted_c.find(" conn=1"), std::string::npos) << "the second device of the same socket: " << accepted_c;
    EXPECT_FALSE(a->wait_for("frame code=101", 120000).empty()) << a->transcript();
    EXPECT_FALSE(c->wait_for("frame code=101", 120000).empty()) << c->transcript();

    const std::string files[3] = {dir_.file("a.bin"), dir_.file("b.bin"), dir_.file("c.bin")};
    for (u32 i = 0; i < 3; ++i) ASSERT_TRUE(kxm_test::write_file(files[i], kxm_test::random_bytes(kSize, 20 + i)));
    a->send("send_file " + files[0]);
    b->send("send_file " + files[1]);
    // One command serves both of c's connections, so this file is expected back twice, as
    // received.bin and received1.bin.
    c->send("send_file " + files[2]);
    const std::string done = "received " + std::to_string(kSize);
    // rfind with position 0 tests for a prefix: the line has to begin with "received 16777216".
    for (PtlPeer* p : {a.get(), b.get(), c.get()}) EXPECT_EQ(p->wait_for("received", 900000).rfind(done, 0), 0u) << p->transcript();
    EXPECT_EQ(c->wait_for("received", 900000).rfind(done, 0), 0u) << "both of c's connections";
    EXPECT_EQ(kxm_test::file_sha256(b->folder() + "/received.bin"), kxm_test::file_sha256(files[0]));
    EXPECT_EQ(kxm_test::file_sha256(a->folder() + "/received.bin"), kxm_test::file_sha256(files[1]));
    EXPECT_EQ(kxm_test::file_sha256(c->folder() + "/received.bin"), kxm_test::file_sha256(files[2]));
    EXPECT_EQ(kxm_test::file_sha256(c->folder() + "/received1.bin"), kxm_test::file_sha256(files[2]));
    for (PtlPeer* p : {a.get(), b.get(), c.get()}) EXPECT_EQ(p->quit(30000), 0) << p->transcript();
}

}  // namespace
