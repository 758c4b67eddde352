// test-labels: integration
// The own details of the KAD node name the ports peers can reach, in a network namespace where the
// fixed ports are taken: the UDP port the KAD socket ended on when the configured one was taken,
// and TCP port 0 when the eMule module found no port for its acceptor.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/engine/dht/kad_env.h"

namespace {

using namespace kxm_test;

const std::vector<u8> kOwnId = kad_id({0x0D}, 0xE7);


constexpr char kMarker[] = "KAD_OWN_DETAILS_IN_NAMESPACE";

// A TCP port of 127.0.0.1 held listening while it lives.
class HeldTcpPort {
public:
    explicit HeldTcpPort(u16 port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd_, 1) == 0;
    }
    ~HeldTcpPort() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

using KadOwnDetails = KadEngineTest;

TEST_F(KadOwnDetails, NameThePortsTheBoxHas) {
    if (getenv(kMarker) == nullptr) return run_test_in_namespace({"-n"}, kMarker, 60000);
    bring_loopback_up();
    UdpPeer taken("0.0.0.0", 20888);
    HeldTcpPort a(14662), b(14918), c(15174);
    ASSERT_TRUE(taken.ok() && a.ok() && b.ok() && c.ok());
    start_kad(kOwnId, {}, "dk_setting._kad_udp_port=20888\nemule.tcp_socket_port=14662\n");
    ASSERT_EQ(register_kad(0, kad_id({0x77}), 1000), SUCCESS);
    ASSERT_EQ(kad_bound_port(), 20888 + 256) << "the socket layer moved the bind";
    ASSERT_EQ(acceptor_port(), 0) << "no acceptor";

    UdpPeer peer;
    ASSERT_EQ(recv(peer, kad_bytes("", "k.packet(k.HELLO_REQ, k.contact(bytes(16), '127.0.0.1', 1, 1, 0))")), SUCCESS);
    std::vector<UdpDatagram> got = peer.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(kad_check(got[0].bytes, "d['details']['udp_port'] == 21144 and d['details']['tcp_port'] == 0"), "ok");
    ASSERT_EQ(recv(peer, kad_bytes("", "k.hello2(k.HELLO2_REQ, bytes(16), 1, 8)")), SUCCESS);
    got = peer.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(kad_check(got[0].bytes, "d['tcp_port'] == 0"), "ok");
}

}  // namespace
