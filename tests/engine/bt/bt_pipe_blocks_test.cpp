// test-labels: unit
// Piece arithmetic of the peer pipe: block splits, upload request validity, the ranges a bitfield
// or a have makes downloadable, and the peer map key. Torrents over 4 GiB show any position
// formed in 32 bits (the armhf build runs these too).
#include "engine/bt/bt_pipe_blocks.h"

#include <gtest/gtest.h>

#include <set>
#include <string.h>

#include <utility>
#include <vector>

namespace {

// Table-driven checks of the pure piece arithmetic, with no engine or network running. A
// BT_PIECE_LAYOUT (piece length, piece count, total bytes) goes into each layout-based function
// with an offset, request or piece bitmap, and the result is compared with hand-computed values.
// Functions that report through a callback are wrapped so that their calls land in a vector in
// call order, which makes order part of each comparison. The peer key test uses no layout and
// looks for collisions over many addresses and ports.
struct Block {
    // The order is index, begin, length, while BT_PIECE_REQUEST initialisers take length before
    // begin, so rows cannot be copied from one table to the other.
    u32 index, begin, length;
    bool operator==(const Block& o) const { return index == o.index && begin == o.begin && length == o.length; }
};

std::vector<Block> split(const BT_PIECE_LAYOUT& layout, u64 offset, u32 length, int* rc = nullptr)
{
    std::vector<Block> blocks;
    // The callback takes no captures, so the vector reaches it through the void pointer passed
    // last; the cast inside must match that type.
    int r = bt_split_blocks(&layout, offset, length,
                            [](void* ctx, const BT_PIECE_REQUEST* b) {
                                static_cast<std::vector<Block>*>(ctx)->push_back({b->index, b->begin, b->length});
                                return 0;
                            },
                            &blocks);
    if (rc != nullptr) *rc = r;
    return blocks;
}

using Ranges = std::vector<std::pair<u64, u64>>;

int collect_range(void* ctx, u64 start, u64 length)
{
    static_cast<Ranges*>(ctx)->push_back({start, length});
    return 0;
}

// Owns its bitmap from constructor to destructor. Keep it a local and do not copy it, since a copy
// would release the same bitmap again.
struct PeerBits {
    BITMAP bits;
    PeerBits(u32 count, std::vector<u32> set)
    {
        bitmap_init_with_bit_count(&bits, count);
        for (u32 i : set) bitmap_set(&bits, i, 1);
    }
    ~PeerBits() { bitmap_uninit(&bits); }
};

// The ull suffix matters: 4 << 30 does not fit in a 32-bit int.
const u64 kFourGiB = 4ull << 30;

TEST(BtPipeBlocks, SplitsUnitsIntoBlocksInsidePieces)
{
    const BT_PIECE_LAYOUT k32 = {32768, 2, 65536};
    const BT_PIECE_LAYOUT k4 = {4096, 8, 32768};
    const BT_PIECE_LAYOUT k1m = {1u << 20, 8192, 8ull << 30};
    // In the first row 32000 + 16384 crosses 32768, so 768 bytes finish piece 0 and 15616 open
    // piece 1. Past 4 GiB, the offset divided by 1 MiB gives piece 4096; an offset cut to 32 bits
    // would give piece 0 with the same begin.
    struct {
        const char* name;
        const BT_PIECE_LAYOUT* layout;
        u64 offset;
        u32 length;
        std::vector<Block> blocks;
    } cases[] = {
        {"unit across two pieces", &k32, 32000, 16384, {{0, 32000, 768}, {1, 0, 15616}}},
        {"unit inside one piece", &k32, 16384, 16384, {{0, 16384, 16384}}},
        {"short unit at a file end", &k32, 65000, 536, {{1, 32232, 536}}},
        {"small pieces", &k4, 4096, 16384, {{1, 0, 4096}, {2, 0, 4096}, {3, 0, 4096}, {4, 0, 4096}}},
        {"past 4 GiB", &k1m, kFourGiB + 5 * 16384, 16384, {{4096, 5 * 16384, 16384}}},
        {"nothing", &k32, 100, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value no row expects, so a 0 afterwards must come from the call.
        int rc = -5;
        EXPECT_EQ(c.blocks, split(*c.layout, c.offset, c.length, &rc));
        EXPECT_EQ(0, rc);
    }
    int rc = 0;
    // 60000 + 16384 is 76384, beyond the 65536 bytes of the torrent: the call fails and emits no
    // block, not even the part that would fit.
    EXPECT_TRUE(split(k32, 60000, 16384, &rc).empty());
    EXPECT_EQ(1624, rc);
}

TEST(BtPipeBlocks, UploadRequestValidity)
{
    const BT_PIECE_LAYOUT small = {32768, 3, 70000};       // last piece 4,464 bytes
    const BT_PIECE_LAYOUT big = {1u << 20, 4097, kFourGiB + 100};
    // Begin is bounded by its own piece, not the torrent: 40000 lies inside the 70000 bytes but
    // outside piece 0. For the huge begin, 0xFFFFFFF0 + 16 wraps to 0 in 32 bits and would look
    // valid.
    struct {
        const char* name;
        const BT_PIECE_LAYOUT* layout;
        BT_PIECE_REQUEST request;   // index, length, begin
        int valid;
    } cases[] = {
        {"first block", &small, {0, 16384, 0}, 1},
        {"end of a piece", &small, {1, 16384, 16384}, 1},
        {"whole last piece", &small, {2, 4464, 0}, 1},
        {"empty", &small, {0, 0, 0}, 0},
        {"over 16 KiB", &small, {0, 16385, 0}, 0},
        {"across a piece end", &small, {0, 16384, 20000}, 0},
        {"past the end", &small, {2, 4465, 0}, 0},
        {"begins past the end", &small, {2, 1, 4464}, 0},
        {"index past the count", &small, {3, 1, 0}, 0},
        {"begin beyond its piece", &small, {0, 16, 40000}, 0},
        {"huge begin", &small, {0, 16, 0xFFFFFFF0u}, 0},
        {"last bytes past 4 GiB", &big, {4096, 100, 0}, 1},
        {"beyond 4 GiB end", &big, {4096, 101, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.valid, bt_is_valid_upload_request(c.layout, &c.request));
    }
}

TEST(BtPipeBlocks, PieceMessageMustCarryTheAskedLength)
{
    BT_PIECE_REQUEST request = {0, 16384, 0};
    // The 9 bytes ahead of the block are the message id and the 4-byte index and begin.
    EXPECT_EQ(1, bt_piece_message_fits(9 + 16384, &request));
    EXPECT_EQ(0, bt_piece_message_fits(9 + 16383, &request));
    EXPECT_EQ(0, bt_piece_message_fits(9 + 16385, &request));
    // Shorter than those 9 bytes, so an unsigned subtraction would wrap instead of going negative.
    EXPECT_EQ(0, bt_piece_message_fits(8, &request));
}

TEST(BtPipeBlocks, BitfieldRunsBecomeByteRanges)
{
    const BT_PIECE_LAYOUT layout = {32768, 6, 5 * 32768 + 100};
    // Neighbouring pieces merge into one range: in the last row pieces 2 and 3 become 65536 bytes
    // from 65536, while piece 5 stays alone with its 100 bytes.
    struct {
        const char* name;
        std::vector<u32> have;
        Ranges ranges;
    } cases[] = {
        {"none", {}, {}},
        {"all, short last piece", {0, 1, 2, 3, 4, 5}, {{0, 5 * 32768 + 100}}},
        {"runs", {0, 2, 3, 5}, {{0, 32768}, {65536, 65536}, {5 * 32768, 100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerBits bits(6, c.have);
        Ranges got;
        ASSERT_EQ(0, bt_for_each_peer_run(&layout, &bits.bits, collect_range, &got));
        EXPECT_EQ(c.ranges, got);
    }
    const BT_PIECE_LAYOUT big = {1u << 20, 4097, kFourGiB + 100};
    PeerBits bits(4097, {4095, 4096});
    Ranges got;
    ASSERT_EQ(0, bt_for_each_peer_run(&big, &bits.bits, collect_range, &got));
    // Pieces 4095 and 4096 meet exactly at 4 GiB, so the merged run starts below the boundary and
    // ends 100 bytes above it.
    EXPECT_EQ((Ranges{{kFourGiB - (1u << 20), (1u << 20) + 100}}), got);
}

TEST(BtPipeBlocks, HaveAddsNeighbourPiecesOfOneUnit)
{
    std::vector<u32> six_to_fourteen;
    for (u32 i = 6; i <= 14; ++i) six_to_fourteen.push_back(i);
    six_to_fourteen.push_back(16);   // beyond K of piece 10: not joined
    const BT_PIECE_LAYOUT k4 = {4096, 20, 20 * 4096 - 96};
    const BT_PIECE_LAYOUT k32 = {32768, 4, 3 * 32768 + 7};
    // K is how many 4096-byte pieces make 16 KiB, here 4, so piece 10 reaches from 6 to 14, nine
    // pieces. With 32 KiB pieces the reach is one: piece 1 joins 0 and 2 but not 3, although the
    // peer has it.
    struct {
        const char* name;
        const BT_PIECE_LAYOUT* layout;
        std::vector<u32> have;
        u32 piece;
        u64 start, length;
    } cases[] = {
        {"K of 4 on both sides", &k4, six_to_fourteen, 10, 6 * 4096, 9 * 4096},
        {"K of 4 at the start", &k4, {0, 1, 2}, 1, 0, 3 * 4096},
        {"short last piece", &k4, {18, 19}, 19, 18 * 4096, 4096 + 4000},
        {"large pieces join one each side", &k32, {0, 1, 2, 3}, 1, 0, 3 * 32768},
        {"last of large pieces", &k32, {2, 3}, 3, 2 * 32768, 32768 + 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerBits bits(c.layout->piece_count, c.have);
        // Nonzero at first, so the rows expecting start 0 show that it was written.
        u64 start = 1, length = 1;
        ASSERT_EQ(0, bt_have_range(c.layout, &bits.bits, c.piece, &start, &length));
        EXPECT_EQ(c.start, start);
        EXPECT_EQ(c.length, length);
    }
    PeerBits bits(4, {});
    u64 start = 0, length = 0;
    // Valid indexes are 0 to 3, so 4 is the first one refused.
    EXPECT_EQ(1624, bt_have_range(&k32, &bits.bits, 4, &start, &length));
}

// The key names a peer in the connect manager, which drops a peer whose key it holds already:
// distinct peers must not share one. The pair of a torrent's own announced address and its seeder
// shared a key once, and so did ports equal in their low byte.
TEST(BtPipeBlocks, PeerHashKeepsPeersApart)
{
    const u8* id = reinterpret_cast<const u8*>("-UT3000-abcdefghijkl");
    auto address = [](u8 last) {
        const u8 bytes[4] = {127, 0, 0, last};
        u32 ip = 0;
        // Copying bytes keeps the address in network order in memory, whatever the host's byte
        // order.
        memcpy(&ip, bytes, 4);
        return ip;
    };
    auto key = [&](u32 ip, u16 port, const u8* of = nullptr) {
        u32 out = 0;
        EXPECT_EQ(0, bt_get_peer_hash_value(ip, port, of != nullptr ? of : id, &out));
        // Each key must leave the top bit clear, so it also fits a signed 32-bit int.
        EXPECT_LE(out, 0x7FFFFFFFu);
        return out;
    };
    EXPECT_NE(key(address(1), 36293), key(address(2), 59317));
    // Both ports have the low byte 0x1A and differ only in the high one.
    EXPECT_NE(key(address(2), 0x1A1A), key(address(2), 0x001A));
    EXPECT_EQ(key(address(2), 51413), key(address(2), 51413));
    EXPECT_NE(key(address(2), 51413), key(address(3), 51413));
    EXPECT_NE(key(address(2), 51413), key(address(2), 51413, reinterpret_cast<const u8*>("-TR3000-abcdefghijkl")));
    std::set<u32> one_address;
    // The counter is u32 because a u16 could never exceed 0xFFFF and the loop would not end.
    for (u32 port = 0; port <= 0xFFFF; ++port) one_address.insert(key(address(2), static_cast<u16>(port)));
    EXPECT_EQ(one_address.size(), 0x10000u) << "two ports of one address share a key";
    // Loopback peers of a test and a small swarm's addresses: no two share a key.
    std::set<u32> many;
    // Counts insertions, 252 ports for each of 8 addresses or 2016; the set comes out smaller if
    // two keys match.
    u32 count = 0;
    for (u8 last = 1; last <= 8; ++last)
        for (u32 port = 1000; port < 0x10000; port += 257, ++count) many.insert(key(address(last), static_cast<u16>(port)));
    EXPECT_EQ(many.size(), count);
    u32 a = 0;
    EXPECT_EQ(1624, bt_get_peer_hash_value(address(2), 1, nullptr, &a));
}

}  // namespace
