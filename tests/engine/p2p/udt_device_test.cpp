// test-labels: integration
// One reliable-UDP connection of an engine through its real start-up, the other end played packet
// by packet from the test's own UDP socket, with both sides' numbers just below 2^32 so that every
// rule is met across the wrap: how sends are cut, the send completion held back while more than 7
// records are queued, the refused acknowledgements, the receive window's edge, and under the
// engine's test clock the SYN attempts, a reset, the dead timer and the keep-alive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/p2p/ptl_cmd.h"
#include "tests/engine/p2p/udt_env.h"
#include "tests/support/test_clock.h"
#include "tests/support/udp_peer.h"

namespace {

using kxm_test::eventually;
using kxm_test::on_engine;
using kxm_test::UdpDatagram;
using kxm_test::UdtStream;

// Each test starts the engine, makes a stream and lets connect_box play the peer's half of the
// handshake. That step also records the values ack_packet and data_packet put into later packets,
// so it has to come before either builder is used. Packets then reach the engine through the fake
// peer's socket, where a test must wait for the effect, or through feed_ack, which returns the
// handler's verdict. What the engine sends is read back with take_code, and device state with
// read_device. The clock tests add a fixture that moves the engine's time on by hand.
constexpr const char* kFakePeerId = "FAKEUDTPEER00001";
// One full payload of 1407 bytes is enough to wrap: it covers 0xFFFFFFF1 to 0x56F, and the next
// sequence number is 0x570.
constexpr u32 kBoxIsn = 0xFFFFFFF0u;   // the box's first payload byte is 0xFFFFFFF1
// From 0xFFFFF001 on, 4095 bytes fit before the wrap, so the third packet of 1407 bytes, at
// offsets 2814 to 4220, straddles it.
constexpr u32 kPeerIsn = 0xFFFFF000u;  // the peer's window crosses 2^32

std::string bytes_of(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

class UdtDeviceTest : public kxm_test::UdtEngineTest {
protected:
    // Packets of one code the fake peer got.
    std::vector<UdpDatagram> take_code(u8 code, size_t count, int timeout_ms = 10000) {
        // Datagrams with another code are read and dropped here, so the order of calls matters:
        // waiting for one code discards packets of the others that arrive meanwhile. On timeout
        // the result is merely short, which is why callers check its size.
        std::vector<UdpDatagram> found;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (found.size() < count && std::chrono::steady_clock::now() < end) {
            // Byte 4 holds the code, so a datagram of four bytes or fewer is passed over before
            // that byte is read.
            for (UdpDatagram& d : fake_.wait_for(1, 100))
                if (d.bytes.size() > 4 && static_cast<u8>(d.bytes[4]) == code) found.push_back(d);
        }
        return found;
    }
    // The box connects to the fake peer, which answers its SYN: state 3 on both sides.
    void connect_box(UdtStream* s, u32 window = UDT_INITIAL_WINDOW) {
        ASSERT_TRUE(fake_.ok());
        // The base has to be set before the connect, because the SYN already carries it in
        // initial_seq.
        on_engine([] {
            udt_set_initial_sequence_base_for_test(kBoxIsn);
            return 0;
        });
        ASSERT_EQ(connect_stream(s, kFakePeerId, fake_.port()), SUCCESS);
        const auto syns = take_code(PTL_CMD_UDT_SYN, 1);
        ASSERT_EQ(syns.size(), 1u);
        UDT_SYN_PACKET request;
        ASSERT_EQ(udt_extract_syn_packet(syns[0].bytes.data(), static_cast<u32>(syns[0].bytes.size()), &request), 0);
        EXPECT_EQ(syns[0].bytes.size(), 33u);
        EXPECT_EQ(request.flag, 0u);
        EXPECT_EQ(request.receiver_port, 0) << "addressed to the passive side";
        EXPECT_EQ(request.initial_seq, kBoxIsn);
        EXPECT_EQ(request.next_expected_seq, 0u);
        box_port_ = syns[0].from_port;
        box_vport_ = request.sender_port;
        box_hash_ = request.sender_hash;
        std::vector<char> answer(UDT_SYN_SIZE);
        // The SYN takes up one sequence number, so the answer expects kBoxIsn + 1, which is
        // 0xFFFFFFF1.
        const UDT_SYN_PACKET syn = {UDT_SYN_ANSWER, 0, box_vport_, udt_hash_peerid(kFakePeerId), kPeerIsn, kBoxIsn + 1,
                                    window};
        udt_write_syn_packet(answer.data(), &syn);
        ASSERT_TRUE(fake_.send_to(box_port_, bytes_of(answer)));
        ASSERT_TRUE(eventually([&] { return s->connect_result.load() == SUCCESS; }));
        // Taking this ACK here also keeps it from being mistaken for the answer to a test's first
        // data packet.
        const auto acks = take_code(PTL_CMD_UDT_ACK, 1);
        ASSERT_EQ(acks.size(), 1u) << "an ACK at once";
        UDT_ACK_PACKET ack;
        ASSERT_EQ(udt_extract_ack_packet(acks[0].bytes.data(), static_cast<u32>(acks[0].bytes.size()), &ack), 0);
        EXPECT_EQ(ack.ack, kPeerIsn + 1);
    }
    // Only builds the packet. `ack` is the next byte expected from the box, and ack + window is
    // the right edge up to which the box may send.
    std::string ack_packet(u32 ack, u32 window, u32 highest_seen = 0) {
        std::vector<char> out(UDT_ACK_HEADER_SIZE);
        const UDT_ACK_PACKET a = {0, box_vport_, udt_hash_peerid(kFakePeerId), window, kPeerIsn + 1, ack, highest_seen,
                                  1, 0, nullptr};
        udt_write_ack_packet(out.data(), &a);
        return bytes_of(out);
    }
    // The buffer is filled with 'd' and the header written over its start, so the payload is in
    // place although the struct's pointer is null. `seq` and `packet_number` are set separately,
    // so a test can leave a gap in both.
    std::string data_packet(u32 seq, u32 packet_number, u32 length, u32 ack = kBoxIsn + 1) {
        std::vector<char> out(UDT_DATA_HEADER_SIZE + length, 'd');
        const UDT_DATA_PACKET d = {0, box_vport_, udt_hash_peerid(kFakePeerId), seq, ack, UDT_INITIAL_WINDOW, length,
                                   packet_number, nullptr};
        udt_write_data_header(out.data(), &d);
        return bytes_of(out);
    }
    // Handed to the box's handler on the engine thread as if from the fake peer.
    int feed_ack(const std::string& packet) {
        // Calling the handler directly yields its return value, which a datagram sent over the
        // socket could not.
        return on_engine([&] {
            return udt_handle_advance_ack_cmd(packet.data(), static_cast<u32>(packet.size()), fake_.ip(), fake_.port());
        });
    }
    // A send of `payload` bytes through ptl_send.
    int send_bytes(UdtStream* s, u32 payload) {
        return on_engine([&] {
            // Goes in as the payload size and comes back with the head room included: 1407 becomes
            // 1440, the length ptl_send is given.
            u32 length = payload;
            u32 head = 0;
            char* buffer = nullptr;
            int ret = ptl_malloc_cmd_buffer(&buffer, &length, &head, PTL_DEVICE_UDT);
            if (ret != SUCCESS) return ret;
            memset(buffer + head, 'p', payload);
            ret = ptl_send(s->device, buffer, length);
            // Only a refused send leaves the buffer with the caller; after SUCCESS it must not be
            // freed here.
            if (ret != SUCCESS) ptl_free_cmd_buffer(buffer);
            return ret;
        });
    }
    template <typename T>
    T read_device(UdtStream* s, T (*fn)(const UDT_DEVICE*)) {
        // The device belongs to the engine thread, so `fn` runs there and the value is carried out
        // through the capture.
        T value{};
        on_engine([&] {
            value = fn(udt(s));
            return 0;
        });
        return value;
    }

    kxm_test::UdpPeer fake_;
    // Zero until connect_box has seen the SYN. box_port_ is the UDP port datagrams are sent to,
    // box_vport_ the port named inside the packets.
    u16 box_port_ = 0;
    u16 box_vport_ = 0;
    u32 box_hash_ = 0;
};

std::vector<u32> payload_lengths(const std::vector<UdpDatagram>& packets) {
    std::vector<u32> lengths;
    for (const UdpDatagram& d : packets) {
        UDT_DATA_PACKET data;
        // A packet that does not parse adds nothing, so it shows up as a missing entry when the
        // list is compared.
        if (udt_extract_data_packet(d.bytes.data(), static_cast<u32>(d.bytes.size()), &data) == 0)
            lengths.push_back(data.payload_length);
    }
    return lengths;
}

TEST_F(UdtDeviceTest, SendsAreCutIntoPacketsAndCompleteOnceSevenRecordsAreLeft) {
    start_public();
    // With nothing to send and nothing wanted, the stream's callbacks start no transfer of their
    // own, so send_completions counts just the sends made through send_bytes.
    UdtStream* s = new_stream({}, 0, "");
    connect_box(s);
    // The congestion window starts at one segment: one packet in flight per acknowledgement.
    ASSERT_EQ(send_bytes(s, 1407), SUCCESS) << "1440 bytes with the head room: one packet";
    auto first = take_code(PTL_CMD_UDT_DATA, 1);
    ASSERT_EQ(payload_lengths(first), std::vector<u32>{1407});
    UDT_DATA_PACKET data;
    ASSERT_EQ(udt_extract_data_packet(first[0].bytes.data(), 1440, &data), 0);
    EXPECT_EQ(data.seq, kBoxIsn + 1);
    EXPECT_EQ(data.packet_number, 1u);
    EXPECT_EQ(data.ack, kPeerIsn + 1);
    ASSERT_TRUE(eventually([&] { return s->send_completions.load() == 1; }));
    // The acknowledged number wraps to 0x570, numerically far below the send base 0xFFFFFFF1, and
    // must still count as progress.
    EXPECT_EQ(feed_ack(ack_packet(kBoxIsn + 1 + 1407, UDT_INITIAL_WINDOW, data.seq)), SUCCESS);
    EXPECT_EQ(read_device<u32>(s, udt_device_send_records), 0u);

    // 1441 bytes: two packets of 1407 and 1 byte (the caller's buffer is the device's to free).
    ASSERT_EQ(send_bytes(s, 1408), SUCCESS);
    auto second = take_code(PTL_CMD_UDT_DATA, 2);
    EXPECT_EQ(payload_lengths(second), (std::vector<u32>{1407, 1})) << "the window grew to two segments";
    const u32 after_two = kBoxIsn + 1 + 1407 + 1408;
    EXPECT_EQ(feed_ack(ack_packet(after_two, UDT_INITIAL_WINDOW)), SUCCESS);
    ASSERT_TRUE(eventually([&] { return s->send_completions.load() == 2; }));

    // Eight records queued: no completion until an acknowledgement leaves seven.
    ASSERT_EQ(send_bytes(s, 8 * 1407), SUCCESS);
    auto third = take_code(PTL_CMD_UDT_DATA, 4);
    ASSERT_EQ(third.size(), 4u) << "each acknowledged segment grew the window by one: four now";
    // That a completion does not come can only be seen by giving it time to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(s->send_completions.load(), 2) << "8 records queued";
    EXPECT_EQ(read_device<u32>(s, udt_device_send_records), 8u);
    EXPECT_EQ(feed_ack(ack_packet(after_two + 1407, UDT_INITIAL_WINDOW)), SUCCESS);
    ASSERT_TRUE(eventually([&] { return s->send_completions.load() == 3; })) << "7 records left";
}

TEST_F(UdtDeviceTest, AcknowledgementsOutsideTheSentRangeOrShrinkingTheWindowAreRefused) {
    start_public();
    UdtStream* s = new_stream({}, 0, "");
    connect_box(s, 100000);
    ASSERT_EQ(send_bytes(s, 1407), SUCCESS);
    ASSERT_EQ(take_code(PTL_CMD_UDT_DATA, 1).size(), 1u);
    // The valid range runs from 0xFFFFFFF1 across the wrap to 0x570; a plain unsigned comparison
    // would put `base` above `next`.
    const u32 base = kBoxIsn + 1, next = base + 1407;
    struct Case {
        u32 ack;
        u32 window;
        int expected;
        const char* why;
    };
    // The rows share one connection, so their order counts. The edge is ack + window, at first
    // base + 100000. Acknowledging 1407 bytes with a window of 98593 leaves it there, while 98592
    // puts it one byte back. The fifth row moves the send base to `next`, so the rows that use
    // `base` as a current acknowledgement must come before it.
    const Case cases[] = {
        {base - 1, 100000, -1, "below the send base"},
        {next + 1, 100000, -1, "above the next send sequence"},
        {base, 99999, -1, "the window's right edge would move back"},
        {base, 100000, SUCCESS, "a duplicate: nothing new, same edge"},
        {next, 100000 - 1407, SUCCESS, "all acknowledged, same edge"},
        {next, 100000 - 1408, -1, "the edge went back by one"},
    };
    for (const Case& k : cases) EXPECT_EQ(feed_ack(ack_packet(k.ack, k.window)), k.expected) << k.why;
    EXPECT_EQ(read_device<u32>(s, udt_device_send_records), 0u);
}

TEST_F(UdtDeviceTest, DataEndingAtTheWindowsEdgeIsKeptOneByteMoreIsAnsweredOnly) {
    start_public();
    UdtStream* s = new_stream({}, 0, "");
    connect_box(s);
    const u32 window = read_device<u32>(s, udt_device_advertised_window);
    EXPECT_EQ(window, 91u * 1407) << "the share of the pool, below 327680";
    const u32 next = kPeerIsn + 1;
    // The packet starts 126630 bytes past `next` and ends at 126630 + 1407 = 128037, exactly the
    // window. Number 5 leaves 1 to 4 missing, so the ACK stays at `next` and reports the packet in
    // bit 4, counted from zero.
    ASSERT_TRUE(fake_.send_to(box_port_, data_packet(next + window - 1407, 5, 1407)));
    auto acks = take_code(PTL_CMD_UDT_ACK, 1);
    ASSERT_EQ(acks.size(), 1u) << "a packet beyond a gap is answered at once";
    UDT_ACK_PACKET ack;
    ASSERT_EQ(udt_extract_ack_packet(acks[0].bytes.data(), static_cast<u32>(acks[0].bytes.size()), &ack), 0);
    EXPECT_EQ(ack.ack, next);
    EXPECT_EQ(ack.bit_count, 5u) << "packet numbers 1 to 5";
    EXPECT_EQ(udt_ack_bit(&ack, 4), 1);
    EXPECT_EQ(read_device<u32>(s, udt_device_held_buffers), 1u);

    // Starting one byte later makes the packet end at 128038, just outside the window.
    ASSERT_TRUE(fake_.send_to(box_port_, data_packet(next + window - 1406, 6, 1407)));
    EXPECT_EQ(take_code(PTL_CMD_UDT_ACK, 1).size(), 1u);
    EXPECT_EQ(read_device<u32>(s, udt_device_held_buffers), 1u) << "one byte beyond: not kept";

    // The gap filled in order: the packets are handed over and the window is whole again.
    s->wanted = window;
    on_engine([&] {
        s->recv_next();
        return 0;
    });
    // Ninety packets fill the 126630 bytes in front of the one already held, which is the
    // ninety-first and is not sent again.
    for (u32 i = 0; i + 1 < 91; ++i) ASSERT_TRUE(fake_.send_to(box_port_, data_packet(next + i * 1407, 1 + i, 1407)));
    ASSERT_TRUE(eventually([&] { return s->received.load() >= 91u * 1407; })) << s->received.load();
    EXPECT_EQ(read_device<u32>(s, udt_device_held_buffers), 0u) << "delivered packets go back to the pool";
}

class UdtClockTest : public UdtDeviceTest {
protected:
    // The clock goes in before the base set-up and comes out after the base tear-down, so both run
    // under it.
    void SetUp() override {
        kxm_test::TestClock::install();
        UdtDeviceTest::SetUp();
    }
    void TearDown() override {
        UdtDeviceTest::TearDown();
        kxm_test::TestClock::uninstall();
    }
    // Moves the clock on in ticks of the engine's timers, so each can fire.
    static void pass(u32 ms) {
        // One big jump would give the timers a single chance to fire. Each step covers 1000 ms and
        // leaves the engine 40 ms of real time; a value that is no multiple of 1000 is rounded up,
        // 1500 to 2000.
        for (u32 done = 0; done < ms; done += 1000) {
            kxm_test::TestClock::advance(1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    }
};

TEST_F(UdtClockTest, AnUnansweredSynGoesOutTenMoreTimesThenTheConnectFails) {
    start_public();
    UdtStream* s = new_stream({}, 0, "");
    ASSERT_EQ(connect_stream(s, kFakePeerId, fake_.port()), SUCCESS);
    ASSERT_EQ(take_code(PTL_CMD_UDT_SYN, 1).size(), 1u);
    // Each round brackets the interval: silence after 3000 ms, then a SYN within the next 1000.
    // Ten rounds take 40 s, and the last wait of 4 s makes 44.
    for (int resend = 1; resend <= 10; ++resend) {
        pass(3000);
        EXPECT_TRUE(take_code(PTL_CMD_UDT_SYN, 1, 300).empty()) << "not before 4000 ms, resend " << resend;
        pass(1000);
        ASSERT_EQ(take_code(PTL_CMD_UDT_SYN, 1).size(), 1u) << "resend " << resend;
        EXPECT_EQ(s->connect_result.load(), 1) << "still connecting";
    }
    pass(3000);
    // connect_result starts at 1 and on_connect overwrites it, so 1 means the callback has not
    // run.
    EXPECT_EQ(s->connect_result.load(), 1);
    pass(1000);
    ASSERT_TRUE(eventually([&] { return s->connect_result.load() != 1; }));
    EXPECT_EQ(s->connect_result.load(), PTL_ERR_CONNECT_FAILED) << "44 s after the first SYN";
    EXPECT_TRUE(take_code(PTL_CMD_UDT_SYN, 1, 300).empty());
}

TEST_F(UdtClockTest, ResetSilenceAndKeepAlive) {
    start_public();
    UdtStream* s = new_stream({}, 0, "");
    // Set before the handshake, so that on_connect posts a receive straight away.
    s->wanted = 16384;
    connect_box(s);
    // 15000 ms without a send: a NAT keep-alive.
    pass(14000);
    EXPECT_TRUE(take_code(PTL_CMD_UDT_NAT_KEEPALIVE, 1, 300).empty());
    pass(2000);
    const auto keepalives = take_code(PTL_CMD_UDT_NAT_KEEPALIVE, 1);
    ASSERT_EQ(keepalives.size(), 1u);
    EXPECT_EQ(keepalives[0].bytes.size(), 13u);

    // 180000 ms of silence: the receive-command slot gets 17508, again at every tick.
    // (the real time the test takes runs on the engine's clock too: a margin for it)
    pass(180000 - 16000 - 15000);
    EXPECT_EQ(s->recv_cmd_errors.load(), 0);
    pass(20000);
    ASSERT_TRUE(eventually([&] { return s->recv_cmd_errors.load() > 0; }));
    EXPECT_EQ(s->recv_error.load(), UDT_ERR_TIMEOUT);
    const int seen = s->recv_cmd_errors.load();
    ASSERT_TRUE(eventually([&] { return s->recv_cmd_errors.load() > seen + 2; })) << "until the owner closes";
    on_engine([&] {
        close_stream(s);
        return 0;
    });
    const auto resets = take_code(PTL_CMD_UDT_RESET, 1);
    ASSERT_EQ(resets.size(), 1u) << "the close resets the peer";
    EXPECT_EQ(resets[0].bytes.size(), 13u);
}

TEST_F(UdtDeviceTest, AResetEndsTheReceiveWithTheBytesFilledSoFar) {
    start_public();
    UdtStream* s = new_stream({}, 0, "");
    s->wanted = 16384;
    connect_box(s);
    // The 700 bytes leave the receive of 16384 pending, so the reset meets a partly filled buffer.
    ASSERT_TRUE(fake_.send_to(box_port_, data_packet(kPeerIsn + 1, 1, 700)));
    ASSERT_TRUE(eventually([&] { return read_device<u32>(s, udt_device_held_buffers) == 0; }));
    std::vector<char> reset(UDT_CONTROL_SIZE);
    const UDT_CONTROL_PACKET r = {PTL_CMD_UDT_RESET, 0, box_vport_, udt_hash_peerid(kFakePeerId)};
    udt_write_control_packet(reset.data(), &r);
    kxm_test::UdpPeer stranger;
    // These are the same bytes the fake peer sends below, so only the sending address tells the
    // two apart.
    ASSERT_TRUE(stranger.send_to(box_port_, bytes_of(reset)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(s->recv_error.load(), 0) << "a RESET from another address is not the peer's";
    ASSERT_TRUE(fake_.send_to(box_port_, bytes_of(reset)));
    ASSERT_TRUE(eventually([&] { return s->recv_error.load() != 0; }));
    EXPECT_EQ(s->recv_error.load(), UDT_ERR_RESET);
    EXPECT_EQ(s->error_length.load(), 700u);
}

}  // namespace
