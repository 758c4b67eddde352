/*
 * Checks the cursor-style readers and writers for integers and byte runs. Each call takes the
 * address of a position and of a remaining count; a success moves the position forward and lowers
 * the count by the same number of bytes, and a failure leaves both alone. A message is therefore
 * built or parsed by a chain of calls sharing these two variables, in the same field order on both
 * sides. The tests cover byte order, refusal when room is short, use of the last byte, and a
 * complete message.
 */
#include "platform/bytebuffer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace {

using Writer = std::function<int(char**, i32*)>;

// Converts to unsigned bytes so that values from 0x80 up compare equal to the tables whether or
// not plain char is signed.
std::vector<u8> bytes_of(const char* buf, size_t n) {
    return std::vector<u8>(reinterpret_cast<const u8*>(buf), reinterpret_cast<const u8*>(buf) + n);
}

}  // namespace

TEST(ByteBuffer, WritesInBothOrdersAndReadsBack) {
    ASSERT_EQ(bytebuffer_init(), SUCCESS);
    struct Case {
        const char* name;
        Writer write;
        // The expected layout in the buffer: "lt" puts the least significant byte first, so 0x0102
        // is 02 01, and "bg" the most significant first. A set and get that were both wrong in the
        // same way would still agree with each other, but not with this.
        std::vector<u8> bytes;
        // True only when the getter returns 0 and yields the original value. Some values have the
        // top bit set, to show that negative numbers survive the byte-by-byte handling.
        std::function<bool(char**, i32*)> reads_back;
    } cases[] = {
        {"int8", [](char** p, i32* r) { return yb_set_int8(p, r, '\x9A'); }, {0x9A},
         [](char** p, i32* r) { char v = 0; return yb_get_int8(p, r, &v) == 0 && v == '\x9A'; }},
        {"int16 lt", [](char** p, i32* r) { return yb_set_int16_to_lt(p, r, 0x0102); }, {0x02, 0x01},
         [](char** p, i32* r) { i16 v = 0; return yb_get_int16_from_lt(p, r, &v) == 0 && v == 0x0102; }},
        {"int16 bg", [](char** p, i32* r) { return yb_set_int16_to_bg(p, r, i16(0xFEDC)); }, {0xFE, 0xDC},
         [](char** p, i32* r) { i16 v = 0; return yb_get_int16_from_bg(p, r, &v) == 0 && v == i16(0xFEDC); }},
        {"int32 lt", [](char** p, i32* r) { return yb_set_int32_to_lt(p, r, 0x01020304); }, {0x04, 0x03, 0x02, 0x01},
         [](char** p, i32* r) { i32 v = 0; return yb_get_int32_from_lt(p, r, &v) == 0 && v == 0x01020304; }},
        {"int32 bg", [](char** p, i32* r) { return yb_set_int32_to_bg(p, r, 0x01020304); }, {0x01, 0x02, 0x03, 0x04},
         [](char** p, i32* r) { i32 v = 0; return yb_get_int32_from_bg(p, r, &v) == 0 && v == 0x01020304; }},
        {"int64 lt", [](char** p, i32* r) { return yb_set_int64_to_lt(p, r, 0x1122334455667788LL); },
         {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
         [](char** p, i32* r) { i64 v = 0; return yb_get_int64_from_lt(p, r, &v) == 0 && v == 0x1122334455667788LL; }},
        {"int64 bg", [](char** p, i32* r) { return yb_set_int64_to_bg(p, r, i64(0xF122334455667788ULL)); },
         {0xF1, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
         [](char** p, i32* r) {
             i64 v = 0;
             return yb_get_int64_from_bg(p, r, &v) == 0 && v == i64(0xF122334455667788ULL);
         }},
    };
    for (const Case& c : cases) {
        char buf[16];
        memset(buf, 0, sizeof(buf));
        char* pos = buf;
        i32 remaining = sizeof(buf);
        ASSERT_EQ(c.write(&pos, &remaining), SUCCESS) << c.name;
        EXPECT_EQ(pos - buf, static_cast<long>(c.bytes.size())) << c.name;
        // Length is start size minus what remains: after an int32 the count is 12 and 16 - 12 = 4.
        EXPECT_EQ(sizeof(buf) - remaining, c.bytes.size()) << c.name;  // the builder's message length
        EXPECT_EQ(bytes_of(buf, c.bytes.size()), c.bytes) << c.name;

        char* read_pos = buf;
        // The reader is given exactly the bytes written, so a getter that asked for more would
        // fail, and one that took fewer would leave a nonzero count.
        i32 read_remaining = static_cast<i32>(c.bytes.size());
        EXPECT_TRUE(c.reads_back(&read_pos, &read_remaining)) << c.name;
        EXPECT_EQ(read_remaining, 0) << c.name;
    }
}

TEST(ByteBuffer, ShortRoomChangesNothing) {
    struct Case {
        const char* name;
        // The room the call is told about, not the real size of the buffer, which is 64 bytes. A
        // call that ignored it would write inside the array, where the test can see it.
        i32 remaining;
        // The huge lengths guard the comparison of an unsigned length with a signed count: as an
        // i32, 0x80000000 is negative and would look smaller than 64. A negative count must be
        // refused even for a zero-length get.
        Writer call;
    } cases[] = {
        {"set int32 with 3 left", 3, [](char** p, i32* r) { return yb_set_int32_to_lt(p, r, 7); }},
        {"set int64 bg with 7 left", 7, [](char** p, i32* r) { return yb_set_int64_to_bg(p, r, 7); }},
        {"set int16 with 1 left", 1, [](char** p, i32* r) { return yb_set_int16_to_bg(p, r, 7); }},
        {"set int8 with 0 left", 0, [](char** p, i32* r) { return yb_set_int8(p, r, 7); }},
        {"get int32 with 3 left", 3, [](char** p, i32* r) { i32 v = 5; int ret = yb_get_int32_from_bg(p, r, &v);
             // A refused getter must leave its output alone. If v changed, -99 replaces the return
             // code and the check in the loop fails.
             return v == 5 ? ret : -99; }},
        {"get int64 with 7 left", 7, [](char** p, i32* r) { i64 v = 5; int ret = yb_get_int64_from_lt(p, r, &v);
             return v == 5 ? ret : -99; }},
        {"set bytes 5 with 4 left", 4, [](char** p, i32* r) { return yb_set_bytes(p, r, "abcde", 5); }},
        {"get bytes 5 with 4 left", 4, [](char** p, i32* r) { char v[5] = {0}; int ret = yb_get_bytes(p, r, v, 5);
             // The buffer is filled with 'q', so even a partial copy would make v[0] nonzero.
             return v[0] == 0 ? ret : -99; }},
        {"get bytes of 2^31 (a length field from a packet)", 64,
         [](char** p, i32* r) { char v[1] = {0}; return yb_get_bytes(p, r, v, 0x80000000u); }},
        {"get bytes of 2^32 - 1", 64, [](char** p, i32* r) { char v[1] = {0}; return yb_get_bytes(p, r, v, 0xFFFFFFFFu); }},
        {"set bytes of 2^31", 64, [](char** p, i32* r) { return yb_set_bytes(p, r, "x", 0x80000000u); }},
        {"negative remaining", -1, [](char** p, i32* r) { return yb_set_int8(p, r, 7); }},
        {"negative remaining, zero-length get", -4, [](char** p, i32* r) { char v[1]; return yb_get_bytes(p, r, v, 0); }},
    };
    for (const Case& c : cases) {
        char buf[64];
        memset(buf, 'q', sizeof(buf));
        char* pos = buf;
        i32 remaining = c.remaining;
        EXPECT_EQ(c.call(&pos, &remaining), ERR_BUFFER_TOO_SMALL) << c.name;
        EXPECT_EQ(pos, buf) << c.name;
        EXPECT_EQ(remaining, c.remaining) << c.name;
        // Compares all 64 bytes with the filling, which catches a writer that stored part of a
        // value before noticing the lack of room.
        EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), 'q')) << c.name;
    }
}

TEST(ByteBuffer, RoomIsUsedToTheLastByte) {
    char buf[3];
    char* pos = buf;
    i32 remaining = 3;
    // The refused int32 leaves position and count as they were, so the int16 and int8 that follow
    // still fit and use 2 + 1 = 3 bytes.
    EXPECT_EQ(yb_set_int32_to_lt(&pos, &remaining, 1), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(yb_set_int16_to_lt(&pos, &remaining, 0x0A0B), SUCCESS);
    EXPECT_EQ(remaining, 1);
    EXPECT_EQ(yb_set_int8(&pos, &remaining, 'z'), SUCCESS);
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(pos, buf + 3);
    EXPECT_EQ(yb_set_int8(&pos, &remaining, 'z'), ERR_BUFFER_TOO_SMALL);
}

TEST(ByteBuffer, ByteRuns) {
    char buf[8] = {0};
    char* pos = buf;
    i32 remaining = sizeof(buf);
    // Writing zero bytes is an invalid argument, while reading zero bytes further down succeeds
    // without moving. A builder with an optional empty field has to skip the call.
    EXPECT_EQ(yb_set_bytes(&pos, &remaining, "abc", 0), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(remaining, 8);
    EXPECT_EQ(yb_set_bytes(&pos, &remaining, "abc", 3), SUCCESS);
    EXPECT_EQ(remaining, 5);

    char* read_pos = buf;
    i32 read_remaining = 3;
    // One byte longer than the run and zeroed, as yb_get_bytes is asked for three characters and
    // the string comparison needs a terminator.
    char out[4] = {0};
    EXPECT_EQ(yb_get_bytes(&read_pos, &read_remaining, out, 0), SUCCESS);
    EXPECT_EQ(read_pos, buf);
    EXPECT_EQ(yb_get_bytes(&read_pos, &read_remaining, out, 3), SUCCESS);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(read_remaining, 0);
}

TEST(ByteBuffer, AParserWalksAMessageItsBuilderMade) {
    char buf[32];
    char* pos = buf;
    i32 remaining = sizeof(buf);
    ASSERT_EQ(yb_set_int32_to_lt(&pos, &remaining, 5), SUCCESS);
    ASSERT_EQ(yb_set_bytes(&pos, &remaining, "hello", 5), SUCCESS);
    ASSERT_EQ(yb_set_int16_to_bg(&pos, &remaining, 80), SUCCESS);
    // The message is 4 + 5 + 2 = 11 bytes: a length, the text it describes, and a port, with the
    // integers in different byte orders.
    const i32 length = static_cast<i32>(sizeof(buf)) - remaining;
    EXPECT_EQ(length, 11);

    char* in = buf;
    // Starts from the message length, not the buffer size, so the parser cannot run on into the
    // unused 21 bytes.
    i32 left = length;
    i32 text_length = 0;
    char text[8] = {0};
    i16 port = 0;
    ASSERT_EQ(yb_get_int32_from_lt(&in, &left, &text_length), SUCCESS);
    // The length comes from the field read just before, so the order of these reads is fixed. The
    // call is not told the size of text, so the caller must know that the run fits; here 5 bytes
    // go into 8 and the zero filling ends the string.
    ASSERT_EQ(yb_get_bytes(&in, &left, text, static_cast<u32>(text_length)), SUCCESS);
    ASSERT_EQ(yb_get_int16_from_bg(&in, &left, &port), SUCCESS);
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ(port, 80);
    // All 11 bytes are consumed, so one more read is refused.
    EXPECT_EQ(yb_get_int8(&in, &left, text), ERR_BUFFER_TOO_SMALL);  // the parser's stop
}
