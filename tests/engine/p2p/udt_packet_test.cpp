// test-labels: unit
// The reliable UDP's packets against tests/support/ptl_codec.py, written from the byte layouts:
// what the writers produce decodes field for field, what the codec builds reads back, the readers'
// refusals (an ACK bitmap shorter or longer than its count, a DATA length field that lies, short
// packets), and the estimators' tables: round-trip time, back-off and congestion window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/p2p/udt_congestion.h"
#include "engine/p2p/udt_packet.h"
#include "tests/support/ptl_codec.h"

namespace {

using kxm_test::json_int;
using kxm_test::json_text;
using kxm_test::JsonValue;

// The writers fill char buffers while to_hex takes u8, so the bytes are reinterpreted here without
// a copy.
std::string hex(const std::vector<char>& bytes) {
    return kxm_test::to_hex(reinterpret_cast<const u8*>(bytes.data()), bytes.size());
}
bool whole(const JsonValue& v) { return json_object_get_boolean(kxm_test::json_field(v.get(), "whole")); }

// Each writer is given field values that differ from one another, so two swapped fields show up in
// the decode. Many have the top bit set, such as 0xFFFFFFF0, and would come back negative if
// either side treated them as signed 32-bit numbers.
TEST(UdtPacket, WritersGiveTheLayoutsSizes) {
    // The buffers have the exact packet sizes, since the whole vector is later turned into hex and
    // decoded. The ACK gets 2 bitmap bytes for its 9 bits, the DATA packet 3 payload bytes.
    std::vector<char> syn(UDT_SYN_SIZE), reset(UDT_CONTROL_SIZE), ack(UDT_ACK_HEADER_SIZE + 2), data(UDT_DATA_HEADER_SIZE + 3);
    const UDT_SYN_PACKET s = {UDT_SYN_ANSWER, 4001, 0, 0xA1B2C3D4u, 0xFFFFFFF0u, 0x80000001u, 327680};
    ASSERT_EQ(udt_write_syn_packet(syn.data(), &s), 33u);
    const UDT_CONTROL_PACKET r = {7, 4001, 5002, 77};
    ASSERT_EQ(udt_write_control_packet(reset.data(), &r), 13u);
    const u8 bits[2] = {0xA0, 0x80};  // bits 0, 2 and 8 of 9
    const UDT_ACK_PACKET a = {1, 2, 3, 128037, 0xFFFFFF00u, 0x10u, 0x20u, 0xFFFFFFFEu, 9, bits};
    ASSERT_EQ(udt_ack_packet_size(9), 39u) << "37 + ceil(9/8)";
    ASSERT_EQ(udt_write_ack_packet(ack.data(), &a), 39u);
    // The payload pointer may be null because only the head is written from this struct. The three
    // payload bytes are copied in separately behind the 33-byte head, and the length field of 3
    // has to match them.
    const UDT_DATA_PACKET d = {9, 8, 7, 0xFFFFFFFFu, 5, 6, 3, 0x80000000u, nullptr};
    memcpy(data.data() + 33, "abc", 3);
    udt_write_data_header(data.data(), &d);

    // One batch decodes all four packets, and the answers keep the order of the requests: SYN,
    // reset, ACK, DATA.
    const auto answers = kxm_test::ptl_codec_batch({kxm_test::ptl_decode_request(hex(syn)),
                                                    kxm_test::ptl_decode_request(hex(reset)),
                                                    kxm_test::ptl_decode_request(hex(ack)),
                                                    kxm_test::ptl_decode_request(hex(data))});
    // This has to be an ASSERT: the lines below index answers 0 to 3, and a failed codec run would
    // leave fewer.
    ASSERT_EQ(answers.size(), 4u) << "python3 and tests/support/ptl_codec.py are needed";
    json_object* o = answers[0].get();
    EXPECT_TRUE(whole(answers[0]));
    EXPECT_EQ(json_text(o, "name"), "udt_syn");
    EXPECT_EQ(json_int(o, "version"), 59);
    EXPECT_EQ(json_int(o, "flag"), 1);
    EXPECT_EQ(json_int(o, "sender_port"), 4001);
    EXPECT_EQ(json_int(o, "sender_hash"), 0xA1B2C3D4LL);
    EXPECT_EQ(json_int(o, "initial_seq"), 0xFFFFFFF0LL);
    EXPECT_EQ(json_int(o, "next_expected_seq"), 0x80000001LL);
    EXPECT_EQ(json_int(o, "window"), 327680);
    EXPECT_EQ(json_int(o, "zero"), 0);
    EXPECT_TRUE(whole(answers[1]));
    EXPECT_EQ(json_text(answers[1].get(), "name"), "udt_reset");
    EXPECT_EQ(json_int(answers[1].get(), "receiver_port"), 5002);
    o = answers[2].get();
    EXPECT_TRUE(whole(answers[2]));
    EXPECT_EQ(json_int(o, "window"), 128037);
    EXPECT_EQ(json_int(o, "next_send_seq"), 0xFFFFFF00LL);
    EXPECT_EQ(json_int(o, "ack"), 0x10);
    EXPECT_EQ(json_int(o, "highest_seen_seq"), 0x20);
    EXPECT_EQ(json_int(o, "next_expected_packet"), 0xFFFFFFFELL);
    EXPECT_EQ(json_int(o, "bit_count"), 9);
    EXPECT_EQ(json_text(o, "bitmap"), "a080") << "most significant bit first";
    o = answers[3].get();
    EXPECT_TRUE(whole(answers[3]));
    EXPECT_EQ(json_int(o, "seq"), 0xFFFFFFFFLL);
    EXPECT_EQ(json_int(o, "payload_length"), 3);
    EXPECT_EQ(json_int(o, "packet_number"), 0x80000000LL);
    EXPECT_EQ(json_text(o, "payload"), "616263");
}

// The opposite direction: the codec builds the bytes and the readers take them apart. Each reader
// returns 0 when it accepts and -1 when it refuses, and sizes one byte below the limit pin the
// exact boundary.
TEST(UdtPacket, ReadersTakeWhatTheCodecBuildsAndRefuseWhatDoesNotRead) {
    const std::string addressing = R"("sender_port":4001,"receiver_port":0,"sender_hash":305419896)";
    const auto built = kxm_test::ptl_codec_batch({
        kxm_test::ptl_build_request("udt_syn", R"({"flag":0,"sender_port":4001,"receiver_port":0,"sender_hash":1,"initial_seq":4294967295,"next_expected_seq":0,"window":327680})"),
        kxm_test::ptl_build_request("udt_keepalive", "{" + addressing + "}"),
        kxm_test::ptl_build_request("udt_ack", "{" + addressing + R"(,"bit_count":16,"bitmap":"8001","next_expected_packet":4294967295})"),
        kxm_test::ptl_build_request("udt_data", "{" + addressing + R"(,"seq":4294967290,"packet_number":7,"payload":"00ff"})"),
    });
    ASSERT_EQ(built.size(), 4u);
    auto bytes = [&](size_t i) {
        const std::vector<u8> b = kxm_test::from_hex(json_text(built[i].get(), "hex"));
        // Building from iterators keeps zero bytes; the DATA payload 00ff has one, and a C-string
        // constructor would stop there.
        return std::string(b.begin(), b.end());
    };
    const std::string syn = bytes(0), keepalive = bytes(1), ack = bytes(2), data = bytes(3);
    UDT_SYN_PACKET s;
    ASSERT_EQ(udt_extract_syn_packet(syn.data(), 33, &s), 0);
    EXPECT_EQ(s.initial_seq, 0xFFFFFFFFu);
    EXPECT_EQ(udt_extract_syn_packet(syn.data(), 29, &s), 0) << "a SYN may end before its last word";
    EXPECT_EQ(udt_extract_syn_packet(syn.data(), 28, &s), -1);
    UDT_CONTROL_PACKET c;
    EXPECT_EQ(udt_extract_nat_keepalive_packet(keepalive.data(), 13, &c), 0);
    EXPECT_EQ(c.sender_hash, 305419896u);
    EXPECT_EQ(udt_extract_nat_keepalive_packet(keepalive.data(), 12, &c), -1);
    // Both control packets are 13 bytes long, so the length cannot tell them apart and the refusal
    // has to come from the packet code.
    EXPECT_EQ(udt_extract_reset_packet(keepalive.data(), 13, &c), -1) << "another code";
    UDT_ACK_PACKET a;
    // 39 bytes are the 37-byte head and two bitmap bytes. The bitmap 80 01 has its first and last
    // bit set, so bits 0 and 15 read as 1.
    ASSERT_EQ(udt_extract_ack_packet(ack.data(), 39, &a), 0);
    EXPECT_EQ(udt_ack_bit(&a, 0), 1);
    EXPECT_EQ(udt_ack_bit(&a, 1), 0);
    EXPECT_EQ(udt_ack_bit(&a, 15), 1);
    EXPECT_EQ(udt_ack_bit(&a, 16), 0) << "past n";
    UDT_DATA_PACKET d;
    ASSERT_EQ(udt_extract_data_packet(data.data(), 35, &d), 0);
    EXPECT_EQ(d.payload_length, 2u);
    // The cast is needed where char is signed: 0xFF would otherwise compare as -1.
    EXPECT_EQ(static_cast<u8>(d.payload[1]), 0xFF);

    // Bitmap bytes x 8 against n: the count must lie in (bytes x 8 - 8, bytes x 8].
    struct Case {
        u32 bits;
        u32 bitmap_bytes;
        int expected;
    };
    // Worked for 2 bytes: the count must lie in (8, 16], so 9 and 16 pass while 8 and 17 fail.
    // With no bitmap bytes only a count of 0 passes, and 0 with one spare byte is refused.
    const Case cases[] = {{16, 2, 0}, {9, 2, 0}, {8, 1, 0}, {17, 2, -1}, {8, 2, -1}, {0, 0, 0}, {0, 1, -1},
                          {0xFFFFFFFFu, 2, -1}};
    for (const Case& k : cases) {
        std::string packet = ack.substr(0, 37) + std::string(k.bitmap_bytes, '\xff');
        // The count sits in the last four bytes of the 37-byte head, low byte first: 17 becomes 11
        // 00 00 00. The rest of the head stays as the codec built it, so only the count and the
        // bitmap length decide the result.
        for (int i = 0; i < 4; ++i) packet[33 + i] = static_cast<char>(k.bits >> (8 * i));
        EXPECT_EQ(udt_extract_ack_packet(packet.data(), static_cast<u32>(packet.size()), &a), k.expected)
            << k.bits << " bits in " << k.bitmap_bytes << " bytes";
    }
    // A DATA length field that differs from the bytes behind the head.
    std::string lying = data;
    // Offset 25 is the low byte of the payload length, which goes from 2 to 3 while two bytes
    // still follow the head. The next two checks cut the packet instead: 34 bytes leave one
    // payload byte, and 20 do not even hold the head.
    lying[25] = 3;
    EXPECT_EQ(udt_extract_data_packet(lying.data(), 35, &d), -1);
    EXPECT_EQ(udt_extract_data_packet(data.data(), 34, &d), -1);
    EXPECT_EQ(udt_extract_data_packet(data.data(), 20, &d), -1);
}

// Integer arithmetic throughout. For a second sample of 50 after a first of 50: smoothed 0 + 50/8
// = 6, variation 50 + (50 - 50)/4 = 50, time-out 6 + 4 x 50 = 206.
TEST(UdtRtt, TheEstimatorFollowsItsTable) {
    RTT_CALCULATOR rtt;
    rtt_init(&rtt);
    EXPECT_EQ(rtt_retransmit_timeout(&rtt), 6000u) << "back-off 2 x 3000 at first";
    rtt_update(&rtt, 50);
    EXPECT_EQ(rtt.base_timeout, 50u);
    EXPECT_EQ(rtt.smoothed_rtt, 0u) << "the first sample leaves the smoothed value at 0";
    EXPECT_EQ(rtt.rtt_variation, 50u);
    rtt_update(&rtt, 50);
    EXPECT_EQ(rtt.smoothed_rtt, 6u);
    EXPECT_EQ(rtt.rtt_variation, 50u);
    EXPECT_EQ(rtt.base_timeout, 206u);

    struct Case {
        u32 first;
        u32 second;
        u32 smoothed, variation, timeout;
    };
    // The 30 ms floor belongs to the first sample alone: the first row ends at 4 after its second
    // sample. The 15000 ceiling holds for both, as 12500 + 4 x 100000 is cut to it.
    const Case cases[] = {
        {0, 0, 0, 1, 4},             // 0 counts as 1: s = 0 + 1/8 = 0, v = 1 + (1 - 1)/4
        {10, 10, 1, 10, 41},         // the first time-out is at least 30 ms: max(10, 30) before the second
        {100000, 100000, 12500, 100000, 15000},  // at most 15000
        {80, 8, 1, 62, 249},         // a shorter second sample: v = 80 + (8 - 80)/4 = 62
    };
    for (const Case& k : cases) {
        // Each row needs a fresh estimator, because the first sample is handled differently from
        // later ones.
        rtt_init(&rtt);
        rtt_update(&rtt, k.first);
        rtt_update(&rtt, k.second);
        EXPECT_EQ(rtt.smoothed_rtt, k.smoothed) << k.first << "," << k.second;
        EXPECT_EQ(rtt.rtt_variation, k.variation) << k.first << "," << k.second;
        EXPECT_EQ(rtt.base_timeout, k.timeout) << k.first << "," << k.second;
    }
    rtt_init(&rtt);
    rtt_update(&rtt, 10);
    EXPECT_EQ(rtt.base_timeout, 30u);
    rtt_init(&rtt);
    rtt_update(&rtt, 20000);
    EXPECT_EQ(rtt.base_timeout, 15000u);
}

// The second argument tells a time-out (1) from a fresh acknowledgement (0). No round-trip sample
// is fed in, so the base time-out stays at its initial 3000 and only the back-off moves.
TEST(UdtRtt, BackOffDoublesFromTheEleventhTimeOutInARow) {
    RTT_CALCULATOR rtt;
    rtt_init(&rtt);
    for (int i = 0; i < 10; ++i) rtt_handle_retransmit(&rtt, 1);
    EXPECT_EQ(rtt.backoff, 2u) << "ten in a row leave it";
    rtt_handle_retransmit(&rtt, 1);
    EXPECT_EQ(rtt.backoff, 4u);
    rtt_handle_retransmit(&rtt, 1);
    EXPECT_EQ(rtt.backoff, 8u);
    // Eight doublings from the eleventh call on would already reach 512 and the ninth 1024, so
    // these 20 further calls run well past the cap.
    for (int i = 0; i < 20; ++i) rtt_handle_retransmit(&rtt, 1);
    EXPECT_EQ(rtt.backoff, 1024u) << "at most 1024";
    // The 15000 limit applies to the base time-out, not to the product, which is 3072000 here.
    EXPECT_EQ(rtt_retransmit_timeout(&rtt), 1024u * 3000u);
    rtt_handle_retransmit(&rtt, 0);
    EXPECT_EQ(rtt.backoff, 2u) << "a fresh acknowledgement";
    EXPECT_EQ(rtt.timeout_retransmits, 0u);
}

// The window is counted in bytes and its bounds are multiples of the segment size s. Steps build
// on the state left by earlier ones unless window or threshold is set again just before the call.
TEST(UdtCongestion, WindowGrowsShrinksAndKeepsItsBounds) {
    const u32 s = 1407;
    SLOW_START_CCA cca;
    cca_init(&cca, s);
    EXPECT_EQ(cca.window, s);
    EXPECT_EQ(cca.threshold, 320 * s);
    udt_handle_package_lost(&cca, UDT_CCA_SEGMENT_ACKED);
    EXPECT_EQ(cca.window, 2 * s) << "below the threshold: one segment more";
    cca.threshold = 4 * s;
    cca.window = 4 * s;
    udt_handle_package_lost(&cca, UDT_CCA_SEGMENT_ACKED);
    // With s = 1407 the step is 1979649 / 5628 = 351, so the window becomes 5979 bytes, still only
    // four whole segments for the sender.
    EXPECT_EQ(cca.window, 4 * s + s * s / (4 * s)) << "at the threshold: s*s/window";
    EXPECT_EQ(cca_current_window(&cca), 4 * s) << "rounded down to whole segments";

    cca.window = 100 * s;
    udt_handle_package_lost(&cca, UDT_CCA_FAST_LOSS);
    EXPECT_EQ(cca.threshold, 100 * s * 7 / 8);
    EXPECT_EQ(cca.window, cca.threshold) << "fast loss: window := threshold";
    // The window is put back so that both kinds of loss start from the same 140700 bytes. The
    // threshold again comes to 123112, which shows that it derives from the window and not from
    // its own previous value.
    cca.window = 100 * s;
    udt_handle_package_lost(&cca, UDT_CCA_TIMEOUT_LOSS);
    EXPECT_EQ(cca.threshold, 100 * s * 7 / 8);
    EXPECT_EQ(cca.window, 100 * s * 3 / 4) << "time-out loss: 3/4";
    cca.window = s;
    udt_handle_package_lost(&cca, UDT_CCA_TIMEOUT_LOSS);
    EXPECT_EQ(cca.threshold, 16 * s) << "the threshold floor";
    EXPECT_EQ(cca.window, s) << "the window floor";
    // From a window of one segment, 7/8 falls below the floor, so the threshold stays at 16
    // segments. Fast loss then sets the window to it, which raises the window from 1407 to 22512.
    udt_handle_package_lost(&cca, UDT_CCA_FAST_LOSS);
    EXPECT_EQ(cca.window, 16 * s);
    cca.window = 320 * s;
    cca.threshold = 320 * s;
    udt_handle_package_lost(&cca, UDT_CCA_SEGMENT_ACKED);
    EXPECT_EQ(cca.window, 320 * s) << "the 320-segment ceiling";
    cca.window = 319 * s;
    // A threshold above the ceiling keeps the growth at a full segment per acknowledgement: the
    // first call goes from 319 to 320 segments, and the second would reach 321 but is held.
    cca.threshold = 500 * s;
    udt_handle_package_lost(&cca, UDT_CCA_SEGMENT_ACKED);
    udt_handle_package_lost(&cca, UDT_CCA_SEGMENT_ACKED);
    EXPECT_EQ(cca.window, 320 * s);
}

}  // namespace
