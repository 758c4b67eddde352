// test-labels: integration
// Two engines in driver processes (tests/support/ptl_peer.cpp) and ptlsim's directory and super
// node on 127.0.0.1, each engine posing as public or as behind a NAT through its local-address
// override: the punch hole (type 7), the UDP broker (type 9) and the TCP broker (type 11) each open
// a connection that carries the first command and a megabyte each way, and both sides tell the
// connect type they see.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "engine/connect/ptl_types.h"
#include "platform/peer_id.h"
#include "tests/engine/p2p/ptl_env.h"
#include "tests/support/ptl_peer.h"
#include "tests/support/ptlsim.h"
#include "tests/support/test_support.h"

namespace {

using kxm_test::PtlPeer;

constexpr u32 kMiB = 1024 * 1024;
constexpr const char* kPublic = "127.0.0.1";      // not a private range: the box counts as public
constexpr const char* kBehindNat = "192.168.77.7";

struct NatCase {
    const char* name;
    const char* caller_ip;
    u8 capability;  // the callee as the caller sees it
    u32 caller_type;
    u32 callee_type;  // of the connection the callee's accept function gets
};

class PtlNatTransport : public ::testing::TestWithParam<NatCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.ok());
        ASSERT_TRUE(sim_.automatic(R"({"254":true})")) << "both engines register with the super node";
    }
    std::unique_ptr<PtlPeer> peer(const std::string& name, const std::string& peer_id, const char* local_ip) {
        const std::string folder = dir_.file(name);
        mkdir(folder.c_str(), 0755);
        auto p = std::make_unique<PtlPeer>(KXM_PTL_PEER_PROGRAM, folder,
                                           sim_.settings_text() + "system.peerid=" + peer_id + "\n");
        EXPECT_TRUE(p->ready()) << p->transcript();
        p->send(std::string("local_ip ") + local_ip);
        EXPECT_EQ(p->wait_for("ok"), "ok");
        return p;
    }

    kxm_test::TempDir dir_;
    kxm_test::PtlSim sim_;
};

TEST_P(PtlNatTransport, ConnectsThroughTheSuperNodeAndCarriesAMegabyteEachWay) {
    const NatCase& c = GetParam();
    auto callee = peer("callee", "PTLNATCALLEE0001", kBehindNat);
    auto caller = peer("caller", "PTLNATCALLER0001", c.caller_ip);
    ASSERT_TRUE(callee->ready() && caller->ready());
    ASSERT_TRUE(kxm_test::eventually([&] { return sim_.boxes() == 2; }, 15000)) << "both registered";

    // The address and ports given are the callee's real ones, unused by these connect types.
    caller->send("connect " + std::to_string(c.capability) + " " + callee->peer_id() + " 127.0.0.1 1 1");
    ASSERT_EQ(caller->wait_for("connect_ret"), "connect_ret 0") << caller->transcript();
    ASSERT_EQ(caller->wait_for("connected", 30000), "connected 0") << caller->transcript() << callee->transcript();
    EXPECT_EQ(caller->wait_for("connect_type"), "connect_type " + std::to_string(c.caller_type));

    const std::string accepted = callee->wait_for("accepted");
    ASSERT_FALSE(accepted.empty()) << callee->transcript();
    EXPECT_EQ(PtlPeer::field(accepted, "type"), std::to_string(c.callee_type));
    EXPECT_EQ(PtlPeer::field(accepted, "code"), "100") << "the caller's first command reaches the accept function";
    EXPECT_EQ(caller->wait_for("frame code=101"), "frame code=101 hex=77656c636f6d65") << caller->transcript();

    const std::string caller_file = dir_.file("caller.bin"), callee_file = dir_.file("callee.bin");
    ASSERT_TRUE(kxm_test::write_file(caller_file, kxm_test::random_bytes(kMiB, 7)));
    ASSERT_TRUE(kxm_test::write_file(callee_file, kxm_test::random_bytes(kMiB, 8)));
    caller->send("send_file " + caller_file);
    callee->send("send_file " + callee_file);
    for (PtlPeer* p : {caller.get(), callee.get()}) {
        EXPECT_EQ(p->wait_for("sent", 90000), "sent " + std::to_string(kMiB)) << p->transcript();
        EXPECT_EQ(p->wait_for("received", 90000), "received " + std::to_string(kMiB)) << p->transcript();
    }
    EXPECT_EQ(kxm_test::file_sha256(callee->folder() + "/received.bin"), kxm_test::file_sha256(caller_file));
    EXPECT_EQ(kxm_test::file_sha256(caller->folder() + "/received.bin"), kxm_test::file_sha256(callee_file));
    EXPECT_EQ(callee->count("accepted"), 1) << "one call-back connection";
    EXPECT_EQ(caller->quit(15000), 0) << caller->transcript();
    EXPECT_EQ(callee->quit(15000), 0) << callee->transcript();
}

INSTANTIATE_TEST_SUITE_P(
    ThreeWays, PtlNatTransport,
    ::testing::Values(
        NatCase{"PunchHole", kBehindNat, PEER_CAP_NATED | PEER_CAP_NEW_UDT, PTL_CONNECT_PUNCH_HOLE,
                PTL_CONNECT_PASSIVE_UDT_NAT},
        NatCase{"UdpBroker", kPublic, PEER_CAP_NATED | PEER_CAP_NEW_UDT, PTL_CONNECT_UDP_BROKER,
                PTL_CONNECT_UDP_BROKER_CALLBACK},
        NatCase{"TcpBroker", kPublic, PEER_CAP_NATED, PTL_CONNECT_TCP_BROKER, PTL_CONNECT_TCP_BROKER_CALLBACK}),
    [](const ::testing::TestParamInfo<NatCase>& info) { return std::string(info.param.name); });

}  // namespace
