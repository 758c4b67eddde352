// The engine's BitTorrent peer id (made once, same bytes every call, the C library's random sequence
// left as it was) and the escaping of bytes for tracker URLs.
#include "platform/bt_peer_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/convert.h"
#include "platform/errors.h"

namespace {

TEST(BtPeerId, MadeOnceWithoutReseedingTheProcessGenerator) {
    // The first call of the process makes the id: the rand() sequence a caller seeded goes on.
    yb_srand(4242);
    const int first = yb_rand();
    const int second = yb_rand();
    // Seeding again rewinds the generator to the state that produced first and second. If making
    // the id drew a number or reseeded, the next two values would no longer match them.
    yb_srand(4242);
    u8 id[BT_PEER_ID_SIZE] = {};
    // This has to be the first request for the id in the process. If another test asked earlier,
    // the id would already exist and the check on the random sequence would prove nothing.
    ASSERT_EQ(bt_get_local_peerid(id, sizeof id), SUCCESS);
    EXPECT_EQ(yb_rand(), first);
    EXPECT_EQ(yb_rand(), second);

    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id), 8), BT_PEER_ID_PREFIX);
    // Four bytes longer than the id and zeroed, so the check on the byte after the id can detect a
    // write that follows the buffer size instead of the id's.
    u8 again[BT_PEER_ID_SIZE + 4] = {};
    ASSERT_EQ(bt_get_local_peerid(again, sizeof again), SUCCESS);
    EXPECT_EQ(std::vector<u8>(id, id + BT_PEER_ID_SIZE), std::vector<u8>(again, again + BT_PEER_ID_SIZE));
    EXPECT_EQ(again[BT_PEER_ID_SIZE], 0) << "nothing written past the 20 bytes";
    // The id is an 8-character prefix followed by 12 bytes; all zeros there would mean that the
    // second part was never filled in.
    EXPECT_NE(std::vector<u8>(id + 8, id + BT_PEER_ID_SIZE), std::vector<u8>(12, 0)) << "digest bytes follow";

    // One byte too short: the call must refuse and not return a truncated id.
    u8 small[BT_PEER_ID_SIZE - 1];
    EXPECT_EQ(bt_get_local_peerid(small, sizeof small), -1);
    EXPECT_EQ(bt_get_local_peerid(nullptr, BT_PEER_ID_SIZE), -1);
}

TEST(BtEscapeString, LettersAndDigitsStayEverythingElseIsEscapedInUpperCase) {
    struct Row {
        std::string bytes;
        // On the way in this is the space in out, on success it becomes the length written, and on
        // failure it keeps its value.
        u32 room;
        int ret;
        std::string out;
        const char* why;
    };
    // A kept byte takes one character and an escaped one three, so "ab-" needs 5 and fails with 4.
    // The row with a zero byte passes its length of 5 explicitly, because a plain literal would
    // end at that byte.
    const std::vector<Row> rows = {
        {"a-b", 16, SUCCESS, "a%2Db", "the mark between letters"},
        {"AZaz09", 6, SUCCESS, "AZaz09", "exactly the room it needs"},
        {"-._~ /?&=%+", 64, SUCCESS, "%2D%2E%5F%7E%20%2F%3F%26%3D%25%2B", "URL-safe marks are escaped too"},
        {std::string("\x00\x7F\x80\xAB\xFF", 5), 15, SUCCESS, "%00%7F%80%AB%FF", "control and high bytes"},
        {"", 0, SUCCESS, "", "nothing to escape"},
        {"ab-", 4, ERR_BUFFER_TOO_SMALL, "", "an escape that does not fit whole"},
        {"abc", 2, ERR_BUFFER_TOO_SMALL, "", "a plain byte past the room"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        char out[80] = {};
        u32 room = row.room;
        EXPECT_EQ(bt_escape_string(reinterpret_cast<const u8*>(row.bytes.data()), static_cast<u32>(row.bytes.size()),
                                   out, &room),
                  row.ret);
        if (row.ret != SUCCESS) {
            EXPECT_EQ(room, row.room) << "the room is left as it was";
            continue;
        }
        EXPECT_EQ(room, row.out.size());
        // The text is taken by the returned length, so the comparison does not depend on a
        // terminator.
        EXPECT_EQ(std::string(out, room), row.out);
    }
    const u8 all_high[20] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // 20 bytes at three characters each fill this array exactly. Success therefore shows that no
    // room is demanded for a terminating zero.
    char out[60];
    u32 room = sizeof out;
    EXPECT_EQ(bt_escape_string(all_high, sizeof all_high, out, &room), SUCCESS) << "a 20-byte id fits in 60";
    EXPECT_EQ(room, 60u);
    room = sizeof out;
    // Each pointer is null in turn while the other arguments are valid, so an error can only come
    // from the one under test.
    EXPECT_EQ(bt_escape_string(nullptr, 1, out, &room), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(bt_escape_string(all_high, 1, nullptr, &room), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(bt_escape_string(all_high, 1, out, nullptr), ERR_INVALID_ARGUMENT);
}

}  // namespace
