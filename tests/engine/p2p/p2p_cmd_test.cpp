// test-labels: unit
// The own P2P protocol's commands against tests/support/p2p_codec.py, written from the byte
// layouts: every command the box builds decodes whole with the codec and has the layout's size on
// TCP and behind the 33-byte head room of a reliable-UDP device; every command the codec builds, in
// every sender version, reads with its gates and is refused when cut short; the range blocks'
// vectors and the mended reading of hostile blocks.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/p2p/p2p_cmd.h"
#include "engine/p2p/p2p_errors.h"
#include "platform/memory.h"
#include "platform/os_init.h"
#include "tests/support/ptl_codec.h"

namespace {

using kxm_test::codec_batch;
using kxm_test::json_field;
using kxm_test::json_int;
using kxm_test::json_text;
using kxm_test::JsonValue;
using kxm_test::to_hex;

// Sixteen characters and the terminating zero; the copies below take sizeof, so the zero goes
// along and the id can be compared as a C string.
const char kPeer[] = "00E04C123456215Z";
// The same 20 bytes as kGcidHex, which spells them in lower-case hex (20 is 14); change both
// together, since the tests compare one side's bytes with the other side's text.
const u8 kGcid[P2P_GCID_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const char kGcidHex[] = "0102030405060708090a0b0c0d0e0f1011121314";

std::vector<u8> bytes_of(const JsonValue& answer) { return kxm_test::from_hex(json_text(answer.get(), "hex")); }

// The requests of both codecs have one shape.
std::string build_request(const std::string& name, const std::string& fields, u32 version) {
    return kxm_test::ptl_build_request(name, fields, version);
}
std::string decode_request(const std::string& hex) { return kxm_test::ptl_decode_request(hex); }

// Hands all requests of a test to the codec in one batch. The tests match answers to requests by
// position, so they check the number of answers before indexing them.
std::vector<JsonValue> p2p_codec(const std::vector<std::string>& requests) {
    return codec_batch("p2p_codec", requests);
}

// Everything but the type stays zero; the type alone decides here whether a built command gets
// head room.
PTL_DEVICE device_of(u32 type) {
    PTL_DEVICE d{};
    d.device_type = type;
    return d;
}

// A built command without its head room, freed.
struct Command {
    std::vector<u8> bytes;
    u32 head_room = 0;
};

using Builder = std::function<int(const PTL_DEVICE*, char**, u32*)>;

// Runs a builder and keeps a copy of the command as the peer would see it. The length a builder
// reports includes the head room, so the copy runs from buffer + head_room to buffer + length: a
// keepalive on a UDT device reports 42 bytes, of which the last 9 are kept. The buffer is freed
// once copied. A failed build gives an empty Command and no error code, so callers must check the
// bytes or their number.
Command take(const PTL_DEVICE& device, const Builder& build) {
    char* buffer = nullptr;
    u32 length = 0;
    Command c;
    if (build(&device, &buffer, &length) != SUCCESS) return c;
    c.head_room = device.device_type == PTL_DEVICE_UDT ? UDT_HEADER_SIZE : 0;
    c.bytes.assign(reinterpret_cast<u8*>(buffer) + c.head_room, reinterpret_cast<u8*>(buffer) + length);
    ptl_free_cmd_buffer(buffer);
    return c;
}

// A handshake with every field set to a value that is easy to recognise. extra_length is taken as
// given and may exceed P2P_MAX_EXTRA, while the loop fills just the array, which lets a test ask
// the builder for more than there is. Extra byte i holds i, so a shifted or shortened tail shows
// in the decoded text.
P2P_HANDSHAKE_CMD handshake(const char* ip, u32 extra_length) {
    P2P_HANDSHAKE_CMD h{};
    h.connection_id = 0x80001234;
    memcpy(h.gcid, kGcid, sizeof(kGcid));
    h.file_size = 0x123456789ull;
    memcpy(h.peer_id, kPeer, sizeof(kPeer));
    strncpy(h.ip_text, ip, P2P_MAX_IP_TEXT);
    h.tcp_port = 3076;
    h.product_id = P2P_PRODUCT_ID;
    h.public_flag = 1;
    h.capability = P2P_CAPABILITY;
    h.extra_length = extra_length;
    for (u32 i = 0; i < P2P_MAX_EXTRA; ++i) h.extra[i] = static_cast<u8>(i);
    return h;
}

class P2pCmd : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, not before each test. The log configuration is
    // looked up relative to the working directory.
    static void SetUpTestSuite() { ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS); }
};

// ---- what the box sends ----

TEST_F(P2pCmd, EverySentCommandHasItsLayoutSizeAndDecodesWhole) {
    const P2P_HANDSHAKE_CMD hs = handshake("192.168.1.20", 3);
    // The result stays zero from the braces. A non-zero result would end the meaningful part of
    // the response early, as RefusedFieldsAndLongExtras shows on the reading side.
    P2P_HANDSHAKE_RESP_CMD resp{};
    memcpy(resp.peer_id, kPeer, sizeof(kPeer));
    resp.product_id = P2P_PRODUCT_ID;
    resp.capability = P2P_CAPABILITY;
    const P2P_INTERESTED_CMD interested{{}, 0, 0xFFFFFFFFu};
    // The position is 4 GiB + 16384, so a builder that kept just 32 bits of it would send 4000 hex
    // and fail the check below.
    const P2P_REQUEST_CMD request{{}, 0x100004000ull, 16384, P2P_PIECE_SIZE};
    const P2P_REQUEST_RESP_CMD data{{}, 0, 0x100004000ull, 8192};
    // Written through the reference in the request_resp row by both builds of that row, first for
    // UDT and then for TCP, so when it is read matters.
    u32 data_offset = 0;
    struct Row {
        const char* name;
        Builder build;
        u32 length;  // the head's length field
    };
    const std::vector<Row> rows = {
        {"handshake", [&](const PTL_DEVICE* d, char** b, u32* n) { return build_handshake_cmd(d, &hs, b, n); },
         117 + 12 + 3},
        {"handshake_resp", [&](const PTL_DEVICE* d, char** b, u32* n) { return build_handshake_resp_cmd(d, &resp, b, n); },
         72},
        {"interested", [&](const PTL_DEVICE* d, char** b, u32* n) { return build_interested_cmd(d, &interested, b, n); },
         10},
        {"interested_resp", build_interested_resp_cmd, 6},
        {"keepalive", build_keepalive_cmd, 1},
        {"request", [&](const PTL_DEVICE* d, char** b, u32* n) { return build_request_cmd(d, &request, b, n); }, 48},
        {"request_resp",
         [&](const PTL_DEVICE* d, char** b, u32* n) { return build_request_resp_cmd(d, &data, b, n, &data_offset); },
         39 + 8192},
        {"cancel", build_cancel_cmd, 1},
        {"cancel_resp", build_cancel_resp_cmd, 1},
        {"choke", [](const PTL_DEVICE* d, char** b, u32* n) { return build_choke_cmd(d, 1, b, n); }, 1},
        {"unchoke", [](const PTL_DEVICE* d, char** b, u32* n) { return build_choke_cmd(d, 0, b, n); }, 1},
        {"fin_resp", build_fin_resp_cmd, 1},
    };
    std::vector<std::string> requests;
    const PTL_DEVICE tcp = device_of(PTL_DEVICE_TCP);
    const PTL_DEVICE udt = device_of(PTL_DEVICE_UDT);
    for (const Row& row : rows) {
        char* buffer = nullptr;
        u32 length = 0;
        ASSERT_EQ(row.build(&udt, &buffer, &length), SUCCESS) << row.name;
        EXPECT_EQ(length, UDT_HEADER_SIZE + row.length + 8) << row.name << ": 33 bytes of head room on a UDT device";
        ptl_free_cmd_buffer(buffer);
        // Must be read before the TCP build below overwrites the offset.
        if (std::string(row.name) == "request_resp") {
            EXPECT_EQ(data_offset, UDT_HEADER_SIZE + 22u);
        }
        const Command c = take(tcp, row.build);
        // Also catches a failed build, for which take() returns no bytes; the assertion keeps such
        // a command from reaching the codec.
        ASSERT_EQ(c.bytes.size(), row.length + 8) << row.name;
        requests.push_back(decode_request(to_hex(c.bytes.data(), static_cast<u32>(c.bytes.size()))));
    }
    // The TCP build wrote last, so this is the offset without head room.
    EXPECT_EQ(data_offset, 22u);
    const std::vector<JsonValue> answers = p2p_codec(requests);
    // Guards the indexing below.
    ASSERT_EQ(answers.size(), rows.size()) << "python3 could not run the codec";
    for (size_t i = 0; i < rows.size(); ++i) {
        json_object* d = answers[i].get();
        EXPECT_EQ(json_text(d, "name"), rows[i].name);
        EXPECT_TRUE(json_object_get_boolean(json_field(d, "whole"))) << rows[i].name;
        EXPECT_EQ(json_int(d, "version"), P2P_PROTOCOL_VERSION) << rows[i].name;
    }
    json_object* h = answers[0].get();
    EXPECT_EQ(json_text(h, "gcid"), kGcidHex);
    // 64-bit values travel to and from the codec as hex text without a prefix, the smaller ones as
    // JSON numbers: this is 0x123456789, not a decimal.
    EXPECT_EQ(json_text(h, "file_size"), "123456789");
    EXPECT_EQ(json_text(h, "peer_id"), kPeer);
    EXPECT_EQ(json_text(h, "ip"), "192.168.1.20");
    EXPECT_EQ(json_int(h, "connection_id"), 0x80001234);
    EXPECT_EQ(json_int(h, "tcp_port"), 3076);
    EXPECT_EQ(json_int(h, "product_id"), P2P_PRODUCT_ID);
    EXPECT_EQ(json_int(h, "capability"), P2P_CAPABILITY);
    EXPECT_EQ(json_int(h, "reserved_four"), 4);
    // The first three bytes of the counting pattern from handshake().
    EXPECT_EQ(json_text(h, "extra"), "000102");
    EXPECT_EQ(json_int(answers[2].get(), "max_ranges"), 0xFFFFFFFFll);
    EXPECT_EQ(json_text(answers[5].get(), "position"), "100004000");
    EXPECT_EQ(json_int(answers[5].get(), "piece_size"), P2P_PIECE_SIZE);
    EXPECT_EQ(json_int(answers[5].get(), "priority"), 5);
    EXPECT_EQ(json_text(answers[6].get(), "position"), "100004000");
    EXPECT_EQ(json_int(answers[6].get(), "data_length"), 8192);
    // These commands all have a body of one byte, so size and decoding cannot tell them apart; the
    // code can. Choke and unchoke come from one builder and differ in its flag, 1 or 0.
    EXPECT_EQ(json_int(answers[8].get(), "code"), P2P_CMD_CANCEL_RESP);
    EXPECT_EQ(json_int(answers[9].get(), "code"), P2P_CMD_CHOKE);
    EXPECT_EQ(json_int(answers[10].get(), "code"), P2P_CMD_UNCHOKE);
}

TEST_F(P2pCmd, BuildersCutLongFieldsAndRefuseBadDataLengths) {
    const PTL_DEVICE tcp = device_of(PTL_DEVICE_TCP);
    // Claims 300 extra bytes, more than the 255 the command may carry. The expected size is the
    // 8-byte head, 117 fixed bytes, 7 characters of address and the 255 that remain: 387.
    const P2P_HANDSHAKE_CMD hs = handshake("0.0.0.0", 300);
    const Command c = take(tcp, [&](const PTL_DEVICE* d, char** b, u32* n) { return build_handshake_cmd(d, &hs, b, n); });
    EXPECT_EQ(c.bytes.size(), 8u + 117 + 7 + 255) << "at most 255 extra bytes are written";
    char* buffer = nullptr;
    u32 length = 0;
    u32 offset = 0;
    // An empty piece and one byte more than 64 KiB. The output pointer must stay null on refusal,
    // so that a caller has no buffer to free.
    for (u32 bad : {0u, 65537u}) {
        const P2P_REQUEST_RESP_CMD data{{}, 0, 0, bad};
        EXPECT_EQ(build_request_resp_cmd(&tcp, &data, &buffer, &length, &offset), ERR_INVALID_ARGUMENT) << bad;
        EXPECT_EQ(buffer, nullptr);
    }
}

// Collects 64 ids into an OR and an AND. A bit absent from the OR was zero in all ids, a bit
// present in the AND was one in all of them. So the AND must keep the top bit, the OR must show
// each bit set at least once, and the AND may not be all ones. For random ids the chance that one
// of the 31 free bits is never set is about 1 in 2^59, so a failure here is not bad luck.
TEST_F(P2pCmd, ConnectionIdsAreRandomWithTheTopBitSet) {
    u32 seen_or = 0;
    u32 seen_and = 0xFFFFFFFFu;
    for (int i = 0; i < 64; ++i) {
        u32 id = 0;
        ASSERT_EQ(p2p_make_connection_id(&id), SUCCESS);
        seen_or |= id;
        seen_and &= id;
    }
    EXPECT_EQ(seen_and & 0x80000000u, 0x80000000u);
    EXPECT_EQ(seen_or, 0xFFFFFFFFu) << "every other bit varies";
    EXPECT_NE(seen_and, 0xFFFFFFFFu);
}

// ---- the interested response's blocks ----

TEST_F(P2pCmd, RangeBlocksHaveTheFewestBytes) {
    struct Row {
        u64 position, length;
        const char* hex;
    };
    // A block starts with a byte of two sizes: the high nibble counts the length's bytes, the low
    // nibble the position's. The position follows, then the length, both little-endian. For
    // 0x10000 and 1 that is 13, then 00 00 01, then 01. Zero still takes one byte, hence 11 00 00,
    // and the largest block has 1 + 8 + 8 = 17 bytes.
    const Row rows[] = {
        {0, 16384, "21000040"},
        {0x10000, 1, "1300000101"},
        {0, 0, "110000"},
        {0x100000000ull, 0x4000, "2500000000010040"},
        {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, "88ffffffffffffffffffffffffffffffff"},
    };
    std::vector<std::string> requests;
    for (const Row& row : rows) {
        u8 out[P2P_RANGE_BLOCK_MAX];
        const u32 n = p2p_put_range_block(out, row.position, row.length);
        EXPECT_EQ(to_hex(out, n), row.hex);
        const char* at = reinterpret_cast<const char*>(out);
        u32 left = n;
        // Both start at 1, so that a zero in the first and third rows must have been written by
        // the reader and cannot be left over.
        u64 position = 1;
        u64 length = 1;
        // The reader moves the pointer on and lowers the remaining count; zero left at the end
        // means it took exactly what the writer put.
        ASSERT_EQ(p2p_get_range_block(&at, &left, &position, &length), SUCCESS) << row.hex;
        EXPECT_EQ(position, row.position);
        EXPECT_EQ(length, row.length);
        EXPECT_EQ(left, 0u);
        requests.push_back("{\"op\":\"blocks\",\"ranges\":[[" + std::to_string(row.position) + "," +
                           std::to_string(row.length) + "]]}");
    }
    const std::vector<JsonValue> answers = p2p_codec(requests);
    ASSERT_EQ(answers.size(), requests.size());
    // The codec encodes the same numbers on its own and must arrive at the same bytes, so the
    // writer and the reader cannot agree on a shared mistake.
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(json_text(answers[i].get(), "hex"), rows[i].hex);
}

// Receives the ranges of one walk in the order in which they are reported; its address is the
// context pointer of collect().
struct Walked {
    std::vector<RANGE> ranges;
};

// Returning 0 lets the walk go on to the next block.
int collect(void* context, RANGE range) {
    static_cast<Walked*>(context)->ranges.push_back(range);
    return 0;
}

// Decodes an interested response the box built and walks its blocks.
Walked walk_built(const Command& c, u64 file_size, int* result) {
    // Reads the fixed part first, which yields the start of the blocks, the bytes left and their
    // count, then walks them with the given file size. If the fixed part is refused, the walk is
    // skipped, the error stays in *result and the list is empty. The block pointer is used while
    // the Command is still alive.
    P2P_INTERESTED_RESP_CMD head{};
    const char* blocks = nullptr;
    u32 left = 0;
    Walked w;
    *result = extract_interested_resp_cmd(reinterpret_cast<const char*>(c.bytes.data()),
                                          static_cast<u32>(c.bytes.size()), &head, &blocks, &left);
    if (*result == SUCCESS) *result = p2p_walk_range_blocks(blocks, left, head.block_count, file_size, collect, &w);
    return w;
}

TEST_F(P2pCmd, InterestedResponseAnnouncesCheckedRangesCutAtTheFileEnd) {
    // Ranges count units of 16384 bytes, so index 0x40000 starts exactly at 4 GiB. The six units
    // from there reach past the end of the file, which has five whole units and 100 bytes after
    // that point.
    const u64 size = 0x100000000ull + 5 * 16384 + 100;  // beyond 4 GiB, a short last unit
    RANGE_NODE nodes[3] = {};
    nodes[0].range = {0, 1};                  // too short for the minimum below
    nodes[1].range = {10, 4};
    nodes[2].range = {0x40000, 6};            // the last unit is short
    nodes[0].next = &nodes[1];
    nodes[1].next = &nodes[2];
    // The list is linked by hand over nodes on the stack; its count, first and last node must
    // agree with the links above.
    RANGE_LIST checked{3, &nodes[0], &nodes[2]};
    const PTL_DEVICE udt = device_of(PTL_DEVICE_UDT);
    const Command c = take(udt, [&](const PTL_DEVICE* d, char** b, u32* n) {
        // The minimum of two units drops the first node, which has one. The other two pass, so two
        // blocks are expected.
        return build_interested_resp_ranges_cmd(d, &checked, size, 2 * 16384, 0xFFFFFFFFu, b, n);
    });
    ASSERT_FALSE(c.bytes.empty());
    const std::vector<JsonValue> answers = p2p_codec({decode_request(to_hex(c.bytes.data(), static_cast<u32>(c.bytes.size())))});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(json_object_get_boolean(json_field(answers[0].get(), "whole")));
    EXPECT_EQ(json_int(answers[0].get(), "count"), 2);
    json_object* ranges = json_field(answers[0].get(), "ranges");
    ASSERT_EQ(json_object_array_length(ranges), 2u);
    json_object* far = json_object_array_get_idx(ranges, 1);
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(far, 0)), "100000000") << "full 64-bit position";
    // 5 * 16384 + 100 is 82020, or 14064 in hex; uncut, the six units would give 18000.
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(far, 1)), "14064") << "cut at the file size";
    int result = -1;
    const Walked w = walk_built(c, size, &result);
    ASSERT_EQ(result, SUCCESS);
    ASSERT_EQ(w.ranges.size(), 2u);
    EXPECT_EQ(w.ranges[0].index, 10u);
    EXPECT_EQ(w.ranges[0].num, 4u);
    EXPECT_EQ(w.ranges[1].index, 0x40000u);
    // Reading turns bytes back into units. The 82020 bytes are not a multiple of 16384, yet the
    // last 100 count as a unit because the file ends there.
    EXPECT_EQ(w.ranges[1].num, 6u) << "the span reaching the end covers the short last unit";

    // At most max_ranges blocks; a shared file of size 0 is one block of length 0.
    const Command one = take(udt, [&](const PTL_DEVICE* d, char** b, u32* n) {
        return build_interested_resp_ranges_cmd(d, &checked, size, 0, 1, b, n);
    });
    // With no minimum the first node qualifies and uses up the single allowed block: position 0
    // and length 16384 make 4 bytes, behind the 14 bytes that come before the blocks.
    EXPECT_EQ(one.bytes.size(), 14u + 4);
    const Command empty_file = take(udt, [&](const PTL_DEVICE* d, char** b, u32* n) {
        return build_interested_resp_ranges_cmd(d, nullptr, 0, 0, 0xFFFFFFFFu, b, n);
    });
    // Read little-endian: version 62, length 9, the code 67 and a zero byte, a count of 1, then
    // the block 11 00 00. The length 9 covers what follows the first 8 bytes. No list is needed
    // for this, the pointer is null.
    EXPECT_EQ(to_hex(empty_file.bytes.data(), static_cast<u32>(empty_file.bytes.size())),
              "3e00000009000000670001000000110000");
}

TEST_F(P2pCmd, InterestedResponseStopsWhereTheBufferEnds) {
    // Sized once before any address is taken: growing the vector later would move the nodes and
    // break the links. The last node's next stays null.
    std::vector<RANGE_NODE> nodes(200);
    for (u32 i = 0; i < nodes.size(); ++i) {
        // Every second unit, so no two ranges touch and each needs its own block. The positions
        // start at 2^42, which takes 6 bytes; with 2 bytes of length and the leading byte that is
        // 9.
        nodes[i].range = {0x10000000u + 2 * i, 1};  // 6-byte positions: 9-byte blocks
        if (i + 1 < nodes.size()) nodes[i].next = &nodes[i + 1];
    }
    RANGE_LIST checked{static_cast<u32>(nodes.size()), &nodes.front(), &nodes.back()};
    const PTL_DEVICE tcp = device_of(PTL_DEVICE_TCP);
    const Command c = take(tcp, [&](const PTL_DEVICE* d, char** b, u32* n) {
        return build_interested_resp_ranges_cmd(d, &checked, 0xFFFFFFFFFFFull, 0, 0xFFFFFFFFu, b, n);
    });
    ASSERT_FALSE(c.bytes.empty());
    // All 200 blocks would need 14 + 200 * 9 = 1814 bytes. The builder has to stop inside its
    // buffer, but no earlier than when less than the largest block would still fit.
    EXPECT_LE(c.bytes.size(), static_cast<size_t>(P2P_INTERESTED_RESP_BUFFER));
    EXPECT_GT(c.bytes.size(), static_cast<size_t>(P2P_INTERESTED_RESP_BUFFER - P2P_RANGE_BLOCK_MAX));
    int result = -1;
    const Walked w = walk_built(c, 0xFFFFFFFFFFFull, &result);
    EXPECT_EQ(result, SUCCESS);
    // The announced count must match the blocks really written: were it the 200 of the list, the
    // walk would be refused.
    EXPECT_EQ(w.ranges.size(), (c.bytes.size() - 14) / 9);
}

TEST_F(P2pCmd, HostileBlocksAreRefusedWithoutReadingPastThem) {
    struct Row {
        const char* name;
        std::string hex;
        u32 count;
        u64 file_size;
        int result;
        size_t ranges;
    };
    // A file size of 0 means unknown. Refusal and skipping are different outcomes: a malformed
    // block fails the walk, a well-formed one that yields no unit is passed over with SUCCESS. The
    // count is refused before anything is reported, although the first block is whole. In the
    // wrapping row, 1 plus 2^64 - 1 gives 0. "No whole unit" covers bytes 1 to 16384: unit 0 lacks
    // its first byte and unit 1 has just one of its bytes. The last row starts at 2^60, whose unit
    // number 2^46 does not fit in 32 bits.
    const Row rows[] = {
        {"position nibble 0", "200040", 1, 0, P2P_ERR_BAD_CMD, 0},
        {"length nibble 9", "9100000000000000000000", 1, 0, P2P_ERR_BAD_CMD, 0},
        {"cut block", "2100", 1, 0, P2P_ERR_BAD_CMD, 0},
        {"count above the bytes", "21000040", 0xFFFFFFFFu, 0, P2P_ERR_BAD_CMD, 0},
        {"position + length wraps", "88" "0100000000000000" "ffffffffffffffff", 1, 0, P2P_ERR_BAD_CMD, 0},
        {"past the file end skipped", "23000001" "0040", 1, 0x8000, SUCCESS, 0},
        {"long span cut at the file end", "8100ffffffffffffff7f", 1, 3 * 16384 + 1, SUCCESS, 1},
        {"unknown size: the span's end is the end", "210000c0", 1, 0, SUCCESS, 1},
        {"no whole unit", "21010040", 1, 1 << 20, SUCCESS, 0},
        {"unknown size, past any unit index", "28" "0000000000000010" "0040", 1, 0, SUCCESS, 0},
    };
    for (const Row& row : rows) {
        const std::vector<u8> bytes = kxm_test::from_hex(row.hex);
        Walked w;
        EXPECT_EQ(p2p_walk_range_blocks(reinterpret_cast<const char*>(bytes.data()), static_cast<u32>(bytes.size()),
                                        row.count, row.file_size, collect, &w),
                  row.result)
            << row.name;
        EXPECT_EQ(w.ranges.size(), row.ranges) << row.name;
    }
    // The table counts ranges; this repeats its cut row to check the range itself. The file of
    // 49153 bytes has three whole units and one byte, so the span of 2^63 - 1 bytes becomes units
    // 0 to 3.
    Walked w;
    const std::vector<u8> cut = kxm_test::from_hex("8100ffffffffffffff7f");
    ASSERT_EQ(p2p_walk_range_blocks(reinterpret_cast<const char*>(cut.data()), 10, 1, 3 * 16384 + 1, collect, &w), 0);
    ASSERT_EQ(w.ranges.size(), 1u);
    EXPECT_EQ(w.ranges[0].index, 0u);
    EXPECT_EQ(w.ranges[0].num, 4u);
}

// ---- what the box receives ----

struct Received {
    const char* name;
    std::string fields;
    u32 version;
    std::function<int(const char*, u32)> extract;
};

TEST_F(P2pCmd, EveryVersionReadsAndEveryCutIsRefused) {
    // Fields not named here, such as the product id and the capability, are left to the codec, and
    // the checks below expect the box's own constants for them.
    const std::string hs = std::string(R"({"gcid":")") + kGcidHex + R"(","peer_id":")" + kPeer +
                           R"(","ip":"10.0.0.7","file_size":"123456789","tcp_port":80,"public_flag":1,"extra":"aabb"})";
    const std::string resp = std::string(R"({"peer_id":")") + kPeer + R"(","public_flag":1,"extra":"aabb"})";
    // Each is shared by all rows of its kind, since the readers capture them by reference. The
    // values belong to the latest read, so they have to be checked before the next row is read.
    P2P_HANDSHAKE_CMD h{};
    P2P_HANDSHAKE_RESP_CMD r{};
    P2P_INTERESTED_CMD i{};
    P2P_REQUEST_CMD q{};
    P2P_CMD_HEADER c{};
    std::vector<Received> rows;
    // The versions sit on both sides of each gate checked below: 51 and 53 around the flag at 52,
    // 57 and 58 for the capability, 60 for the response's tail and 61 for the handshake's.
    for (u32 version : {51u, 53u, 54u, 57u, 58u, 60u, 61u, 62u}) {
        rows.push_back({"handshake", hs, version, [&](const char* b, u32 n) { return extract_handshake_cmd(b, n, &h); }});
        rows.push_back(
            {"handshake_resp", resp, version, [&](const char* b, u32 n) { return extract_handshake_resp_cmd(b, n, &r); }});
        rows.push_back({"interested", "{}", version, [&](const char* b, u32 n) { return extract_interested_cmd(b, n, &i); }});
        rows.push_back({"request", R"({"position":"100000000","length":16384})", version,
                        [&](const char* b, u32 n) { return extract_request_cmd(b, n, &q); }});
        rows.push_back({"cancel_resp", "{}", version, [&](const char* b, u32 n) { return extract_cancel_resp_cmd(b, n, &c); }});
    }
    std::vector<std::string> requests;
    for (const Received& row : rows) requests.push_back(build_request(row.name, row.fields, row.version));
    const std::vector<JsonValue> answers = p2p_codec(requests);
    ASSERT_EQ(answers.size(), rows.size());
    for (size_t k = 0; k < rows.size(); ++k) {
        const std::vector<u8> bytes = bytes_of(answers[k]);
        const char* b = reinterpret_cast<const char*>(bytes.data());
        const u32 n = static_cast<u32>(bytes.size());
        const std::string what = std::string(rows[k].name) + " v" + std::to_string(rows[k].version);
        ASSERT_EQ(rows[k].extract(b, n), SUCCESS) << what;
        // The gated readers need every byte the version sends.
        for (u32 cut = 0; cut < n; ++cut) EXPECT_EQ(rows[k].extract(b, cut), P2P_ERR_BAD_CMD) << what << " cut " << cut;
        // The refused reads may have left the struct half filled, so the whole command is read
        // once more before its fields are checked.
        rows[k].extract(b, n);
        const u32 v = rows[k].version;
        if (std::string(rows[k].name) == "handshake") {
            EXPECT_EQ(h.header.version, v);
            EXPECT_EQ(memcmp(h.gcid, kGcid, sizeof(kGcid)), 0) << what;
            EXPECT_EQ(h.file_size, 0x123456789ull) << what;
            EXPECT_STREQ(h.peer_id, kPeer) << what;
            EXPECT_STREQ(h.ip_text, "10.0.0.7") << what;
            EXPECT_EQ(h.product_id, static_cast<u32>(P2P_PRODUCT_ID)) << what;
            EXPECT_EQ(h.public_flag, v >= 52 ? 1 : 0) << what;
            EXPECT_EQ(h.capability, v >= 58 ? static_cast<u32>(P2P_CAPABILITY) : 0u) << what;
            // Version 60 is the telling case: its handshake has no tail yet, while its handshake
            // response already carries one.
            EXPECT_EQ(h.extra_length, v >= 61 ? 2u : 0u) << what << ": the handshake's tail from 61";
        } else if (std::string(rows[k].name) == "handshake_resp") {
            EXPECT_STREQ(r.peer_id, kPeer) << what;
            EXPECT_EQ(r.extra_length, v >= 60 ? 2u : 0u) << what << ": the response's tail from 60";
            if (v >= 60) {
                EXPECT_EQ(r.extra[1], 0xBB);
            }
        } else if (std::string(rows[k].name) == "interested") {
            EXPECT_EQ(i.max_ranges, 0xFFFFFFFFu);
        } else if (std::string(rows[k].name) == "request") {
            EXPECT_EQ(q.position, 0x100000000ull) << what;
            EXPECT_EQ(q.length, 16384u) << what;
            EXPECT_EQ(q.piece_size, 8192u) << what;
        }
    }
}

TEST_F(P2pCmd, RefusedFieldsAndLongExtras) {
    // The fields the handshake rows have in common, without the braces; each row closes the object
    // after adding the one field it is about.
    const std::string base = std::string(R"("gcid":")") + kGcidHex + R"(","peer_id":")" + kPeer + "\"";
    struct Row {
        const char* name;
        std::string request;
        int result;
    };
    // The two address texts differ by one character and mark the limit: 23 are accepted, 24
    // refused. The 600 hex digits stand for 300 extra bytes, which is no error but is cut on
    // reading. That row must stay last, because the checks after the loop look at what it left in
    // h.
    const std::vector<Row> rows = {
        {"ip text of 24", build_request("handshake", "{" + base + R"(,"ip":"111.222.111.222.111.2222"})", 62),
         P2P_ERR_BAD_CMD},
        {"ip text of 23", build_request("handshake", "{" + base + R"(,"ip":"111.222.111.222.111.222"})", 62), SUCCESS},
        {"gcid length 19", build_request("handshake", "{" + base + R"(,"gcid_length":19})", 62), P2P_ERR_BAD_CMD},
        {"peer id length 15", build_request("handshake", "{" + base + R"(,"peer_id_length":15})", 62), P2P_ERR_BAD_CMD},
        {"extra length 300", build_request("handshake", "{" + base + R"(,"extra":")" + std::string(600, 'c') + "\"}", 62),
         SUCCESS},
    };
    std::vector<std::string> requests;
    for (const Row& row : rows) requests.push_back(row.request);
    // From here on come handshake responses, which resp() below finds by their offset from
    // rows.size(); their order must match the calls at the end.
    requests.push_back(build_request("handshake_resp", R"({"peer_id_length":17,"peer_id":"00E04C123456215ZZ"})", 62));
    requests.push_back(build_request("handshake_resp", R"({"result":106})", 62));
    requests.push_back(build_request("handshake_resp", R"({"result":1})", 62));
    // Sent as version 60, the first whose response has a tail.
    requests.push_back(build_request("handshake_resp", R"({"extra":")" + std::string(600, 'd') + "\"}", 60));
    const std::vector<JsonValue> answers = p2p_codec(requests);
    ASSERT_EQ(answers.size(), requests.size());
    P2P_HANDSHAKE_CMD h{};
    for (size_t k = 0; k < rows.size(); ++k) {
        const std::vector<u8> bytes = bytes_of(answers[k]);
        EXPECT_EQ(extract_handshake_cmd(reinterpret_cast<const char*>(bytes.data()), static_cast<u32>(bytes.size()), &h),
                  rows[k].result)
            << rows[k].name;
    }
    EXPECT_EQ(h.extra_length, 255u);
    // The last byte kept: the 255 extra bytes are filled to their end, not just counted.
    EXPECT_EQ(h.extra[254], 0xCC);
    P2P_HANDSHAKE_RESP_CMD r{};
    // Reads response k into the shared r, so the fields checked after a call are those of that
    // response.
    const auto resp = [&](size_t k) {
        const std::vector<u8> bytes = bytes_of(answers[rows.size() + k]);
        return extract_handshake_resp_cmd(reinterpret_cast<const char*>(bytes.data()), static_cast<u32>(bytes.size()), &r);
    };
    EXPECT_EQ(resp(0), P2P_ERR_BAD_CMD) << "peer id length 17";
    EXPECT_EQ(resp(1), SUCCESS);
    EXPECT_EQ(r.result, P2P_RESULT_BUSY) << "nothing after a non-zero result is read";
    EXPECT_EQ(resp(2), SUCCESS);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(resp(3), SUCCESS);
    EXPECT_EQ(r.extra_length, 255u);
}

TEST_F(P2pCmd, DataResponseHeadAndTrailerFollowTheVersion) {
    struct Row {
        u32 version;
        u32 data;
        u32 head, trailer;
    };
    // Version 53 has a 10-byte head, 54 brings the 12 bytes that include the position, and 58 adds
    // the trailer. For version 58 with one byte of data that makes 22 + 1 + 25 = 48 bytes.
    const Row rows[] = {{53, 8192, 10, 0}, {54, 8192, 22, 0}, {57, 100, 22, 0}, {58, 1, 22, 25}, {62, 8192, 22, 25}};
    std::vector<std::string> requests;
    for (const Row& row : rows)
        requests.push_back(build_request("request_resp",
                                         R"({"position":"100004000","data":")" + std::string(2 * row.data, 'e') + "\"}",
                                         row.version));
    const std::vector<JsonValue> answers = p2p_codec(requests);
    ASSERT_EQ(answers.size(), requests.size());
    for (size_t k = 0; k < answers.size(); ++k) {
        const Row& row = rows[k];
        const std::vector<u8> bytes = bytes_of(answers[k]);
        // Besides checking the layout, this makes the reads below stay inside the bytes.
        ASSERT_EQ(bytes.size(), row.head + row.data + row.trailer) << row.version;
        P2P_REQUEST_RESP_CMD d{};
        // Only the head is handed to the reader: the data is received apart.
        ASSERT_EQ(extract_request_resp_cmd(reinterpret_cast<const char*>(bytes.data()), row.head, &d), SUCCESS);
        EXPECT_EQ(d.data_length, row.data) << row.version;
        // A version 53 sender gives no position and the reader reports 0, so the receiver cannot
        // take the place of the data from such a response.
        EXPECT_EQ(d.position, row.version >= 54 ? 0x100004000ull : 0u) << row.version;
        EXPECT_EQ(p2p_request_resp_head_size(row.version), row.head);
        EXPECT_EQ(p2p_request_resp_trailer_size(row.version), row.trailer);
        // The codec was given data of EE bytes throughout, so an EE at this offset shows that the
        // head is not longer than assumed.
        EXPECT_EQ(bytes[row.head], 0xEE) << "data starts behind the head";
        if (row.version >= 54) {
            EXPECT_EQ(extract_request_resp_cmd(reinterpret_cast<const char*>(bytes.data()), row.head - 1, &d),
                      P2P_ERR_BAD_CMD);
        }
    }
}

}  // namespace
