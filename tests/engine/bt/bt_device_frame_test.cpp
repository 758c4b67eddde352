// test-labels: unit
// The socket device's framing rule, one table of message heads: how many bytes are read next,
// when a message is whole, and which heads fail the pipe (a length above 0x3FFFF, a piece message
// shorter than its own index and begin).
#include "engine/bt/bt_device_frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/bt/bt_message.h"

namespace {

// Builds the first bytes of a message: a big-endian length, then the id byte unless `id` is
// negative, then zeros until `total` bytes are there. `length` leaves out its own four bytes while
// `total` includes them, so a whole "have" is head(5, BT_MSG_HAVE, 9).
std::vector<u8> head(u32 length, int id = -1, u32 total = 0)
{
    // For the piece rows 9 + 16384 is 0x4009, so the bytes are 00 00 40 09.
    std::vector<u8> bytes = {static_cast<u8>(length >> 24), static_cast<u8>(length >> 16),
                             static_cast<u8>(length >> 8), static_cast<u8>(length)};
    if (id >= 0) bytes.push_back(static_cast<u8>(id));
    // Only grows the vector: the default total of 0 must not cut off the length or the id.
    if (total > bytes.size()) bytes.resize(total, 0);
    return bytes;
}

// One row of the table. `action` is compared in each row, but `kind` counts only for a dispatch,
// `read_count` only for a read and `error` only for a failure; elsewhere they are fillers.
struct FrameCase {
    const char* name;
    std::vector<u8> held;
    u32 action;
    u32 kind;
    u32 read_count;
    int error;
};

TEST(BtDeviceFrame, StepsFollowTheHeldBytes)
{
    std::vector<u8> handshake(BT_HANDSHAKE_SIZE, 0);
    // A BitTorrent handshake opens with the length of its protocol name, 19, and the remaining
    // bytes may stay zero for this rule.
    handshake[0] = 19;
    const FrameCase cases[] = {
        {"keep-alive", head(0), BT_FRAME_DISPATCH, BT_FRAME_KEEPALIVE, 0, 0},
        {"length read, id next", head(1), BT_FRAME_READ, BT_FRAME_MESSAGE, 1, 0},
        {"longest length", head(BT_MAX_MESSAGE_LENGTH), BT_FRAME_READ, BT_FRAME_MESSAGE, 1, 0},
        {"length 0x40000", head(0x40000), BT_FRAME_FAIL, BT_FRAME_MESSAGE, 0, 15390},
        {"length with top byte", head(0x01000000), BT_FRAME_FAIL, BT_FRAME_MESSAGE, 0, 15390},
        {"choke whole at 5", head(1, BT_MSG_CHOKE), BT_FRAME_DISPATCH, BT_FRAME_MESSAGE, 0, 0},
        {"have reads its payload", head(5, BT_MSG_HAVE), BT_FRAME_READ, BT_FRAME_MESSAGE, 4, 0},
        {"piece reads index and begin", head(9 + 16384, BT_MSG_PIECE), BT_FRAME_READ, BT_FRAME_MESSAGE, 8, 0},
        {"empty piece head", head(9, BT_MSG_PIECE), BT_FRAME_READ, BT_FRAME_MESSAGE, 8, 0},
        {"piece shorter than its head", head(8, BT_MSG_PIECE), BT_FRAME_FAIL, BT_FRAME_MESSAGE, 0, -1},
        {"piece of length 1", head(1, BT_MSG_PIECE), BT_FRAME_FAIL, BT_FRAME_MESSAGE, 0, -1},
        {"piece head in", head(9 + 16384, BT_MSG_PIECE, 13), BT_FRAME_DISPATCH, BT_FRAME_MESSAGE, 0, 0},
        {"have whole", head(5, BT_MSG_HAVE, 9), BT_FRAME_DISPATCH, BT_FRAME_MESSAGE, 0, 0},
        {"handshake", handshake, BT_FRAME_DISPATCH, BT_FRAME_HANDSHAKE, 0, 0},
        // A 64-byte message also totals 68 bytes; its first byte is a length byte, never 19.
        {"message of 68 bytes", head(64, BT_MSG_BITFIELD, 68), BT_FRAME_DISPATCH, BT_FRAME_MESSAGE, 0, 0},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        // 9 is none of the read counts or error codes the table expects, so one that the call
        // leaves unwritten fails its comparison.
        BT_FRAME_STEP step = {9, 9, 9, 9};
        ASSERT_EQ(0, bt_frame_next_step(c.held.data(), static_cast<u32>(c.held.size()), &step));
        EXPECT_EQ(c.action, step.action);
        if (c.action == BT_FRAME_DISPATCH) {
            EXPECT_EQ(c.kind, step.kind);
        }
        if (c.action == BT_FRAME_READ) {
            EXPECT_EQ(c.read_count, step.read_count);
        }
        if (c.action == BT_FRAME_FAIL) {
            EXPECT_EQ(c.error, step.error);
        }
    }
}

TEST(BtDeviceFrame, RefusesTooFewBytesAndNulls)
{
    // These four bytes alone are accepted in the table above ("length read, id next"), so each
    // refusal below comes from the one argument that was spoiled.
    std::vector<u8> bytes = head(1);
    BT_FRAME_STEP step;
    EXPECT_EQ(1624, bt_frame_next_step(bytes.data(), 3, &step));
    EXPECT_EQ(1624, bt_frame_next_step(nullptr, 4, &step));
    EXPECT_EQ(1624, bt_frame_next_step(bytes.data(), 4, nullptr));
}

// Walking a stream of messages with the rule splits it exactly at the message boundaries.
TEST(BtDeviceFrame, WalksAStreamOfMessages)
{
    std::vector<u8> stream(BT_HANDSHAKE_SIZE, 0);
    stream[0] = 19;
    const std::vector<std::vector<u8>> messages = {head(0), head(1, BT_MSG_UNCHOKE), head(5, BT_MSG_HAVE, 9),
                                                   head(3, BT_MSG_PORT, 7)};
    for (const auto& m : messages) stream.insert(stream.end(), m.begin(), m.end());

    std::vector<u32> sizes;
    size_t at = 0;
    // `want` is the size of the next read and `held` what the current message has so far, counted
    // from `at`. The handshake is read whole, since its length is fixed.
    u32 want = BT_HANDSHAKE_SIZE;
    u32 held = 0;
    while (at + want <= stream.size()) {
        held += want;
        BT_FRAME_STEP step;
        ASSERT_EQ(0, bt_frame_next_step(stream.data() + at, held, &step));
        ASSERT_NE(BT_FRAME_FAIL, step.action);
        if (step.action == BT_FRAME_READ) {
            want = step.read_count;
            continue;
        }
        // On a dispatch `held` is the full message, prefix included. The "have" goes 4 held, read
        // 1, 5 held, read 4, 9 held, and 9 is recorded.
        sizes.push_back(held);
        at += held;
        held = 0;
        want = 4;
    }
    EXPECT_EQ(stream.size(), at);
    EXPECT_EQ((std::vector<u32>{68, 4, 5, 9, 7}), sizes);
}

}  // namespace
