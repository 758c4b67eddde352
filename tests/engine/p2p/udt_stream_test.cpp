// test-labels: integration slow
// test-shards: 3
// The reliable UDP through the engine's real start-up against tests/support/udt_peer.py on
// 127.0.0.1: an active open (connect type 5) and a passive one (the first command through the
// passive side), 50 MiB of random bytes each way with equal SHA-256, then 16 MiB while the peer
// reorders and duplicates what it sends; every byte is counted on the peer's side as well.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "tests/engine/p2p/udt_env.h"

namespace {

using kxm_test::on_engine;
using kxm_test::UdtPeer;
using kxm_test::UdtStream;

constexpr u32 kMiB = 1024 * 1024;

class UdtStreamTest : public kxm_test::UdtEngineTest {
protected:
    // Both ways at once: the engine's stream sends `size` bytes and expects as many; the peer
    // sends its file (after `first_hex`) and stores what it gets.
    // The peer stores what it gets from the start.
    void peer_stores(UdtPeer& peer, u32 size) {
        ASSERT_TRUE(peer.ok_of("{\"op\":\"recv\",\"path\":\"" + dir_.file("peer_in.bin") + "\",\"bytes\":" +
                               std::to_string(size) + "}"));
    }
    void exchange(UdtPeer& peer, UdtStream* s, u32 size, const std::string& first_hex, u32 seed, int timeout_s) {
        const std::string peer_file = dir_.file("peer_out.bin"), peer_got = dir_.file("peer_in.bin");
        ASSERT_TRUE(kxm_test::write_file(peer_file, kxm_test::random_bytes(size, seed + 1)));
        ASSERT_TRUE(peer.ok_of("{\"op\":\"send\",\"first_hex\":\"" + first_hex + "\",\"path\":\"" + peer_file + "\"}"));
        ASSERT_TRUE(peer.wait("received", 1, timeout_s)) << kxm_test::json_text(peer.state().get(), "state");
        ASSERT_TRUE(kxm_test::eventually([&] { return s->all_received.load(); }, timeout_s * 1000))
            << "the engine got " << s->received.load() << " of " << size;
        EXPECT_EQ(kxm_test::file_sha256(peer_got), kxm_test::file_sha256(outgoing_path_));
        EXPECT_EQ(kxm_test::file_sha256(s->recv_path), kxm_test::file_sha256(peer_file));
        EXPECT_EQ(s->recv_error.load(), 0);
        // What the peer saw: every payload byte arrived once at least, none went astray.
        EXPECT_GE(UdtPeer::number(peer.state(), "counts", "in:udt_data") * 1407, static_cast<i64>(size));
    }
    UdtStream* stream_of(u32 size, u32 seed) {
        const std::vector<u8> bytes = kxm_test::random_bytes(size, seed);
        outgoing_path_ = dir_.file("engine_out.bin");
        EXPECT_TRUE(kxm_test::write_file(outgoing_path_, bytes));
        return new_stream(bytes, size, dir_.file("engine_in.bin"));
    }
    std::string outgoing_path_;
};

TEST_F(UdtStreamTest, ActiveOpenMovesFiftyMebibytesEachWay) {
    start_public();
    UdtPeer peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.ok_of("{\"op\":\"listen\"}"));
    peer_stores(peer, 50 * kMiB);
    UdtStream* s = stream_of(50 * kMiB, 1);
    ASSERT_EQ(connect_stream(s, "UDTPEERPY0000001", peer.udp_port()), SUCCESS);
    ASSERT_TRUE(peer.wait("connected"));
    ASSERT_TRUE(kxm_test::eventually([&] { return s->connect_result.load() == SUCCESS; }));
    EXPECT_EQ(s->device->connect_type, PTL_CONNECT_UDT);
    exchange(peer, s, 50 * kMiB, "", 1, 600);
}

TEST_F(UdtStreamTest, PassiveOpenMovesFiftyMebibytesEachWay) {
    start_public();
    UdtPeer peer("UDTPEERPY0000002");
    ASSERT_TRUE(peer.ok());
    peer_stores(peer, 50 * kMiB);
    UdtStream* s = stream_of(50 * kMiB, 3);
    accept_next_into(s);
    ASSERT_TRUE(peer.ok_of("{\"op\":\"connect\",\"port\":" + std::to_string(kxm_test::ptl_ports().udp) + "}"));
    ASSERT_TRUE(peer.wait("connected"));
    // The passive side reads the first command, then the accept function takes the connection.
    ASSERT_TRUE(peer.ok_of("{\"op\":\"send\",\"first_hex\":\"" + kxm_test::first_command_hex() + "\"}"));
    ASSERT_TRUE(kxm_test::eventually([&] { return s->connect_result.load() != 1; }));
    EXPECT_EQ(s->connect_result.load(), PTL_CONNECT_PASSIVE_UDT_PUBLIC);
    exchange(peer, s, 50 * kMiB, "", 3, 600);
}

TEST_F(UdtStreamTest, ReorderedAndDuplicatedPacketsStillGiveTheSameBytes) {
    start_public();
    UdtPeer peer("UDTPEERPY0000003");
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.ok_of("{\"op\":\"set\",\"reorder\":5,\"duplicate\":7}"));
    peer_stores(peer, 16 * kMiB);
    UdtStream* s = stream_of(16 * kMiB, 5);
    ASSERT_EQ(connect_stream(s, "UDTPEERPY0000003", peer.udp_port()), SUCCESS);
    ASSERT_TRUE(peer.wait("connected"));
    exchange(peer, s, 16 * kMiB, "", 5, 600);
    const kxm_test::JsonValue state = peer.state();
    EXPECT_GT(UdtPeer::number(state, "counts", "out:udt_data"), 16 * kMiB / 1407) << "the peer sent duplicates";
}


// Inside a network namespace of the test's own, nftables drops `percent` of the datagrams towards
// each side at the input hook (this kernel has no netem).
class UdtLossTest : public UdtStreamTest {
protected:
    static constexpr const char* kMarker = "KXM_UDT_LOSS_NAMESPACE";
    bool drop_towards(u16 a, u16 b, int percent) {
        int status = 0;
        const std::string ports = std::to_string(a) + ", " + std::to_string(b);
        kxm_test::run_command("nft add table inet udtloss && nft 'add chain inet udtloss input { type filter hook "
                              "input priority 0; }' && nft add rule inet udtloss input udp dport '{ " + ports +
                                  " }' numgen random mod 100 '<' " + std::to_string(percent) + " drop 2>&1",
                              &status);
        return status == 0;
    }
    void lossy_exchange(int percent) {
        kxm_test::bring_loopback_up();
        if (kxm_test::run_command("command -v nft").empty()) GTEST_SKIP() << "nft (nftables) is not installed";
        start_public();
        UdtPeer peer("UDTLOSSPEER00001");
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(drop_towards(peer.udp_port(), kxm_test::ptl_ports().udp, percent));
        peer_stores(peer, 16 * kMiB);
        UdtStream* s = stream_of(16 * kMiB, 11);
        ASSERT_EQ(connect_stream(s, "UDTLOSSPEER00001", peer.udp_port()), SUCCESS);
        ASSERT_TRUE(peer.wait("connected", 1, 120));
        exchange(peer, s, 16 * kMiB, "", 11, 900);
        const std::string counters = kxm_test::run_command("nft list table inet udtloss");
        EXPECT_NE(counters.find("drop"), std::string::npos) << counters;
    }
};

TEST_F(UdtLossTest, SixteenMebibytesEachWayAtOnePercentLoss) {
    if (getenv(kMarker) == nullptr) return kxm_test::run_test_in_namespace({"-Urn"}, kMarker, 900000);
    lossy_exchange(1);
}

TEST_F(UdtLossTest, SixteenMebibytesEachWayAtFivePercentLoss) {
    if (getenv(kMarker) == nullptr) return kxm_test::run_test_in_namespace({"-Urn"}, kMarker, 900000);
    lossy_exchange(5);
}

}  // namespace
