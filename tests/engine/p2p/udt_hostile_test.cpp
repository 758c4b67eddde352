// test-labels: integration
// What a stranger or a broken peer can do to the reliable UDP, played by tests/support/udt_peer.py
// against an engine through its real start-up: a DATA packet numbered near 2^31, a lying length,
// RESET, DATA and keep-alive from a second port, a flood of SYN requests, and an owner that stops
// reading while another connection and the layer's own commands go on. Memory is counted on the
// engine's side (UDP buffers and send records held), datagrams on the peer's.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "engine/p2p/ptl_memory.h"
#include "engine/p2p/ptl_passive.h"
#include "tests/engine/p2p/udt_env.h"

namespace {

using kxm_test::eventually;
using kxm_test::on_engine;
using kxm_test::UdtPeer;
using kxm_test::UdtStream;

constexpr u32 kMiB = 1024 * 1024;

class UdtHostileTest : public kxm_test::UdtEngineTest {
protected:
    // An active open from the engine to `peer`, which stores what it gets.
    UdtStream* open_to(UdtPeer& peer, const std::string& peer_id, u32 send_size, u64 wanted) {
        EXPECT_TRUE(peer.ok_of("{\"op\":\"recv\",\"path\":\"" + dir_.file(peer_id + ".in") + "\",\"bytes\":" +
                               std::to_string(send_size > 0 ? send_size : 1) + "}"));
        UdtStream* s = new_stream(kxm_test::random_bytes(send_size, 9), wanted, dir_.file(peer_id + ".got"));
        EXPECT_EQ(connect_stream(s, peer_id, peer.udp_port()), SUCCESS);
        EXPECT_TRUE(peer.wait("connected"));
        EXPECT_TRUE(eventually([&] { return s->connect_result.load() == SUCCESS; }));
        return s;
    }
    u32 held(UdtStream* s) {
        u32 n = 0;
        on_engine([&] {
            n = udt_device_held_buffers(udt(s));
            return 0;
        });
        return n;
    }
    u32 records(UdtStream* s) {
        u32 n = 0;
        on_engine([&] {
            n = udt_device_send_records(udt(s));
            return 0;
        });
        return n;
    }
    u32 state(UdtStream* s) {
        u32 n = 0;
        on_engine([&] {
            n = udt(s) != nullptr ? udt(s)->state : 0;
            return 0;
        });
        return n;
    }
};

TEST_F(UdtHostileTest, ForgedNumbersAndStrangersLeaveTheConnectionAsItWas) {
    start_public();
    UdtPeer peer("UDTHOSTILE000001");
    ASSERT_TRUE(peer.ok());
    UdtStream* s = open_to(peer, "UDTHOSTILE000001", 0, 2 * kMiB);
    s->reading = true;

    // A packet number near 2^31 inside the byte window: answered, nothing kept, no ACK past 1440.
    const i64 acks_before = peer.count("in:udt_ack");
    ASSERT_TRUE(peer.ok_of(R"({"op":"forge","kind":"high_packet"})"));
    ASSERT_TRUE(eventually([&] { return peer.count("in:udt_ack") > acks_before; })) << "answered with an ACK";
    EXPECT_EQ(held(s), 0u);
    // A DATA length field that lies is not read at all.
    ASSERT_TRUE(peer.ok_of(R"({"op":"forge","kind":"bad_length"})"));
    // RESET, DATA and keep-alive from the peer's second port.
    for (const char* kind : {"data", "keepalive", "reset"})
        ASSERT_TRUE(peer.ok_of(std::string(R"({"op":"second_port","kind":")") + kind + "\"}"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(state(s), static_cast<u32>(UDT_STATE_CONNECTED)) << "the RESET came from another port";
    EXPECT_EQ(s->recv_error.load(), 0);
    EXPECT_EQ(held(s), 0u);
    EXPECT_EQ(s->received.load(), 0u) << "neither forged payload was taken";

    // The stream still carries the right bytes, and no ACK ever outgrew one datagram.
    const std::string file = dir_.file("peer.bin");
    ASSERT_TRUE(kxm_test::write_file(file, kxm_test::random_bytes(2 * kMiB, 4)));
    ASSERT_TRUE(peer.ok_of("{\"op\":\"send\",\"path\":\"" + file + "\"}"));
    ASSERT_TRUE(eventually([&] { return s->all_received.load(); }, 60000));
    EXPECT_EQ(kxm_test::file_sha256(s->recv_path), kxm_test::file_sha256(file));
    EXPECT_LE(peer.max_length("in:udt_ack"), 1440);
    // Idle again: the connection holds no UDP buffer and no send record.
    ASSERT_TRUE(eventually([&] { return held(s) == 0 && records(s) == 0; }));
}

TEST_F(UdtHostileTest, SynFloodLeavesSixtyFourHalfOpenDevices) {
    start_public();
    UdtPeer peer("UDTSYNFLOOD00001");
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.ok_of("{\"op\":\"syn_flood\",\"count\":200,\"port\":" + std::to_string(kxm_test::ptl_ports().udp) + "}"));
    ASSERT_TRUE(eventually([&] { return peer.count("in:udt_syn") >= 64; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(peer.count("in:udt_syn"), 64) << "one SYN answer per half-open device";
    u32 half_open = 0, devices = 0, records = 0;
    on_engine([&] {
        half_open = udt_half_open_count();
        devices = udt_device_count();
        records = ptl_accept_data_count();
        return 0;
    });
    EXPECT_EQ(half_open, 64u);
    EXPECT_EQ(devices, 64u);
    EXPECT_EQ(records, 64u);
}

int g_mysn_answers = 0;  // engine thread
int count_mysn(const PTL_GET_MYSN_RESP_CMD*, u32, u16) {
    ++g_mysn_answers;
    return SUCCESS;
}

TEST_F(UdtHostileTest, AnOwnerThatStopsReadingHoldsOnlyItsShare) {
    start_public();
    UdtPeer flooding("UDTSLOWOWNER0001"), normal("UDTSLOWOWNER0002");
    ASSERT_TRUE(flooding.ok() && normal.ok());
    UdtStream* slow = open_to(flooding, "UDTSLOWOWNER0001", 0, 8 * kMiB);
    on_engine([&] {
        slow->reading = false;  // its receive is never posted
        ptl_get_recv_handlers()->get_mysn_resp = count_mysn;
        return 0;
    });
    const std::string big = dir_.file("big.bin");
    ASSERT_TRUE(kxm_test::write_file(big, kxm_test::random_bytes(8 * kMiB, 6)));
    ASSERT_TRUE(flooding.ok_of("{\"op\":\"send\",\"path\":\"" + big + "\"}"));
    const u32 share = [&] {
        u32 n = 0;
        on_engine([&] {
            n = udt_buffer_share();
            return 0;
        });
        return n;
    }();
    EXPECT_EQ(share, 91u);
    ASSERT_TRUE(eventually([&] { return held(slow) + 2 >= share; })) << held(slow);

    // Meanwhile a second connection moves 4 MiB, and the directory's answers are read.
    UdtStream* other = open_to(normal, "UDTSLOWOWNER0002", 0, 4 * kMiB);
    const std::string file = dir_.file("other.bin");
    ASSERT_TRUE(kxm_test::write_file(file, kxm_test::random_bytes(4 * kMiB, 7)));
    ASSERT_TRUE(normal.ok_of("{\"op\":\"send\",\"path\":\"" + file + "\"}"));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(sim_.send("directory", kxm_test::ptl_ports().udp,
                              R"("name":"get_mysn_resp","fields":{"result":1,"count":0})"));
    ASSERT_TRUE(eventually([&] { return other->all_received.load(); }, 60000)) << other->received.load();
    EXPECT_EQ(kxm_test::file_sha256(other->recv_path), kxm_test::file_sha256(file));
    ASSERT_TRUE(eventually([&] {
        int n = 0;
        on_engine([&] { return n = g_mysn_answers; });
        return n == 3;
    }));
    EXPECT_LE(held(slow), share) << "never more than its share";
    EXPECT_LE(UdtPeer::number(flooding.state(), "max_length", "in:udt_ack"), 1440);

    // Reading again, the slow owner gets everything: the reopened window is told.
    on_engine([&] {
        slow->reading = true;
        slow->recv_next();
        return 0;
    });
    ASSERT_TRUE(eventually([&] { return slow->all_received.load(); }, 120000)) << slow->received.load();
    EXPECT_EQ(kxm_test::file_sha256(slow->recv_path), kxm_test::file_sha256(big));
    ASSERT_TRUE(eventually([&] { return held(slow) == 0 && records(slow) == 0; }));
}

}  // namespace
