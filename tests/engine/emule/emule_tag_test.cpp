// test-labels: unit
// eMule tags and tag lists: the bytes the box writes, read back by the python3 codec written from
// the published layout, and the codec's bytes read by the box; the name order; duplicates; the
// types each direction takes; and lists cut short or holding hostile lengths, where nothing may
// be read past the bytes or kept from a tag that failed.
#include "engine/emule/emule_tag.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/emule/emule_memory_slab.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "tests/engine/emule/emule_test_env.h"

namespace {

using kxm_test::emule_python;
using kxm_test::from_hex;
using kxm_test::ScopedTagList;
using kxm_test::to_hex;

// Round-trips eMule tag lists between the engine and a python codec, so the engine's writer and
// reader are each checked against an independent implementation. Lists are built tag by tag or
// parsed from hex, then compared by name order, value, result code and exact bytes. The tests
// share the tag pool, which is set up anew for each test. When a test body ends, its local lists
// are gone, so TearDown can demand that no tag record is live, which turns a leak on a success or
// failure path into a test failure.
class EmuleTag : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS); }
    void SetUp() override { ASSERT_EQ(emule_init_memory_slab(), SUCCESS); }
    void TearDown() override {
        // The count has to be read before the slab is torn down.
        EXPECT_EQ(emule_pool_live_count(EMULE_POOL_TAG), 0u) << "a tag record was kept";
        emule_uninit_memory_slab();
    }
};

// An ASSERT in a void helper returns from the helper alone: the test goes on after a failed add,
// with the failure recorded.
void add_u32(ScopedTagList& tags, const char* name, u32 value) {
    EMULE_TAG* tag = nullptr;
    ASSERT_EQ(emule_create_u32_tag(&tag, name, value), SUCCESS);
    ASSERT_EQ(emule_tag_list_add(&tags.list, tag), SUCCESS);
}

void add_str(ScopedTagList& tags, const char* name, const char* text) {
    EMULE_TAG* tag = nullptr;
    ASSERT_EQ(emule_create_str_tag(&tag, name, text), SUCCESS);
    ASSERT_EQ(emule_tag_list_add(&tags.list, tag), SUCCESS);
}

// The codec's bytes of a list given as python: [(name, type, value), ...].
std::vector<u8> python_list(const std::string& tags) {
    // The text is pasted into python source, so a backslash meant for python must be doubled in
    // the C++ literal. print ends the hex with a newline, which is stripped before from_hex.
    std::string hex = emule_python("print(c.encode_tag_list(" + tags + ").hex())");
    while (!hex.empty() && hex.back() == '\n') hex.pop_back();
    return from_hex(hex);
}

TEST_F(EmuleTag, AListIsWrittenInNameOrderAsThePublishedFormatReadsIt) {
    ScopedTagList tags;
    // The highest name goes in first, so insertion order cannot pass for name order. It must also
    // sort last, which holds only if name bytes compare as unsigned: as signed chars 0xFB would be
    // negative and come before 0x01.
    add_u32(tags, "\xFB", 0xC000);
    add_str(tags, "\x01", "[CHN]yourname");
    add_u32(tags, "\x11", 60);
    EMULE_TAG* tag = nullptr;
    ASSERT_EQ(emule_create_u8_tag(&tag, "\x20", 7), SUCCESS);
    // After a successful add the test reuses the pointer and never destroys the tag; the record is
    // released along with the list.
    ASSERT_EQ(emule_tag_list_add(&tags.list, tag), SUCCESS);
    ASSERT_EQ(emule_create_u16_tag(&tag, "\x21", 0xBEEF), SUCCESS);
    ASSERT_EQ(emule_tag_list_add(&tags.list, tag), SUCCESS);
    ASSERT_EQ(emule_create_u64_tag(&tag, "ab", 0x0123456789ABCDEFull), SUCCESS);
    ASSERT_EQ(emule_tag_list_add(&tags.list, tag), SUCCESS);
    EXPECT_EQ(tags.names(), "01 11 20 21 6162 fb");

    int result = -99;
    const std::vector<u8> bytes = tags.write(&result);
    ASSERT_EQ(result, SUCCESS);
    // With a u32 count, size and output agree: 4 for the count, then 19 + 8 + 5 + 6 + 13 + 8 for
    // the tags in name order, 63 bytes in all.
    EXPECT_EQ(bytes.size(), emule_tag_list_size(&tags.list));
    const std::string decoded = emule_python("for t in c.decode_tag_list(bytes.fromhex('" + to_hex(bytes) +
                                             "'))[0]: print(c.tag_json(t))");
    // Integers come back in decimal: 48879 is 0xBEEF, 49152 is 0xC000 and 81985529216486895 is
    // 0x0123456789ABCDEF. Strings come back as the hex of their bytes.
    EXPECT_EQ(decoded,
              "{\"name\": \"01\", \"type\": 2, \"value\": \"" + to_hex(reinterpret_cast<const u8*>("[CHN]yourname"), 13) +
                  "\"}\n"
                  "{\"name\": \"11\", \"type\": 3, \"value\": 60}\n"
                  "{\"name\": \"20\", \"type\": 9, \"value\": 7}\n"
                  "{\"name\": \"21\", \"type\": 8, \"value\": 48879}\n"
                  "{\"name\": \"6162\", \"type\": 11, \"value\": 81985529216486895}\n"
                  "{\"name\": \"fb\", \"type\": 3, \"value\": 49152}\n");
}

TEST_F(EmuleTag, CountForms) {
    ScopedTagList empty;
    EXPECT_EQ(emule_tag_list_size(&empty.list), 0u) << "an empty list needs no bytes";
    EXPECT_EQ(to_hex(empty.write()), "00000000") << "yet a u32 count writes four zero bytes";
    emule_tag_list_set_count_type(&empty.list, EMULE_TAG_COUNT_U8);
    EXPECT_EQ(to_hex(empty.write()), "00");
    emule_tag_list_set_count_type(&empty.list, EMULE_TAG_COUNT_NONE);
    EXPECT_EQ(to_hex(empty.write()), "");

    ScopedTagList one;
    add_u32(one, "\xFD", 4662);
    emule_tag_list_set_count_type(&one.list, EMULE_TAG_COUNT_U8);
    // Count 01, type 03, name length 0001 low byte first, name fd, then 4662 = 0x1236 as 36 12 00
    // 00. That is 9 bytes, against the 12 that the size reports.
    EXPECT_EQ(to_hex(one.write()), "01" "030100fd" "36120000");
    EXPECT_EQ(emule_tag_list_size(&one.list), 4u + 8u) << "the size counts four bytes whatever the count type";
}

// Every type the reader takes, as the codec writes it.
TEST_F(EmuleTag, ReadsEveryAcceptedTypeFromTheCodec) {
    ScopedTagList tags;
    // Types 17 to 38 carry their string length in the type itself, as type - 16: 0x15 is 21 for
    // the five bytes of "short", 17 is one byte and 38 is 22 bytes. Both ends of that range are
    // covered.
    const std::vector<u8> bytes = python_list(
        "[(b'\\x01', c.STRING, b'peer nick'), (b'\\x02', c.HASH, bytes(range(16))), (b'\\x03', c.U32, 0xDEADBEEF),"
        " (b'\\x04', c.FLOAT, 0x3F800000), (b'\\x05', c.BOOL, 1), (b'\\x08', c.U16, 0x1234), (b'\\x09', c.U8, 0xFE),"
        " (b'\\x0b', c.U64, 0x1122334455667788), (b'\\x15', 0x15, b'short'), (b'\\x16', 17, b'x'),"
        " (b'\\x17', 38, b'z' * 22)]");
    i32 left = -1;
    ASSERT_EQ(tags.read(bytes, &left), SUCCESS);
    // Zero left shows that the reader consumed each value at its exact width; a wrong width would
    // shift the tags after it.
    EXPECT_EQ(left, 0);
    EXPECT_EQ(emule_tag_list_count(&tags.list), 11u);
    EXPECT_STREQ(tags.get("\x01")->value.text, "peer nick");
    EXPECT_EQ(emule_tag_is_str(tags.get("\x01")), 1);
    EXPECT_EQ(to_hex(tags.get("\x02")->value.hash, 16), "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(tags.get("\x03")->value.u32_value, 0xDEADBEEFu);
    const EMULE_TAG* real = tags.get("\x04");
    EXPECT_EQ(real->value.u32_value, 0x3F800000u) << "a float is kept as its bit pattern";
    // The float shares the u32 field but must not pass for a u32, so code that asks for the type
    // first will not take its bit pattern as a number.
    EXPECT_EQ(emule_tag_is_u16(real) + emule_tag_is_u32(real) + emule_tag_is_str(real), 0);
    EXPECT_EQ(tags.get("\x05")->value.u8_value, 1u);
    EXPECT_EQ(tags.get("\x08")->value.u16_value, 0x1234u);
    EXPECT_EQ(emule_tag_is_u16(tags.get("\x08")), 1);
    EXPECT_EQ(tags.get("\x09")->value.u8_value, 0xFEu);
    EXPECT_EQ(tags.get("\x0b")->value.u64_value, 0x1122334455667788ull);
    EXPECT_STREQ(tags.get("\x15")->value.text, "short");
    EXPECT_EQ(emule_tag_is_str(tags.get("\x15")), 0) << "a counted short string is not a type-2 string";
    EXPECT_STREQ(tags.get("\x16")->value.text, "x");
    EXPECT_EQ(std::string(tags.get("\x17")->value.text), std::string(22, 'z'));
}

// Lists from strangers: each row is read into a fresh list. `kept` names the tags left in it.
TEST_F(EmuleTag, HostileListsFailWithoutReadingPastTheirBytes) {
    struct Row {
        const char* why;
        std::string bytes;  // hex
        int result;
        const char* kept;
    };
    const std::string u32_01 = "030100" "01" "0a000000";  // name 0x01, u32 10
    const std::string u32_01b = "030100" "01" "0b000000";
    const std::string u32_11 = "030100" "11" "3c000000";
    // The literals are split by field: count, type with name length, name, value. Types 16 and 39
    // sit just outside the counted string range 17 to 38. A duplicate does not stop the reading:
    // with names 01, 01, 11 the second add is refused, the third succeeds, and its SUCCESS is what
    // the read returns.
    const Row rows[] = {
        {"count 0", "00000000", SUCCESS, ""},
        {"no count", "000000", ERR_BUFFER_TOO_SMALL, ""},
        {"a 6-byte name fails the list", "02000000" + u32_01 + "030600" "616263646566" "01000000", -1, "01"},
        {"a 5-byte name is fine", "01000000" "030500" "6162636465" "01000000", SUCCESS, "6162636465"},
        {"unknown type 6", "02000000" + u32_01 + "060100" "22" "00", -1, "01"},
        {"type 16 is not a string", "01000000" "100100" "22", -1, ""},
        {"type 39 is not a string", "01000000" "270100" "22", -1, ""},
        {"the last two share a name: 1274, the first kept", "03000000" + u32_11 + u32_01 + u32_01b,
         ERR_ELEMENT_EXISTS, "01 11"},
        {"a duplicate before the last: the last add decides", "03000000" + u32_01 + u32_01b + u32_11, SUCCESS,
         "01 11"},
        {"more tags counted than sent", "05000000" + u32_01 + u32_11, ERR_BUFFER_TOO_SMALL, "01 11"},
        {"a count of 2^32 - 1 ends at the bytes", "ffffffff" + u32_01, ERR_BUFFER_TOO_SMALL, "01"},
        {"a string longer than the bytes", "01000000" "020100" "01" "ffff" "4142", ERR_BUFFER_TOO_SMALL, ""},
        {"a hash cut short", "01000000" "010100" "01" "00112233", ERR_BUFFER_TOO_SMALL, ""},
        {"a u64 cut short", "01000000" "0b0100" "01" "00112233445566", ERR_BUFFER_TOO_SMALL, ""},
        {"a name cut short", "01000000" "030300" "4142", ERR_BUFFER_TOO_SMALL, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        {
            // The inner scope destroys the list before the pool is counted below, so the count
            // covers both the tags kept and the one that failed in this row.
            ScopedTagList tags;
            EXPECT_EQ(tags.read(from_hex(row.bytes)), row.result);
            EXPECT_EQ(tags.names(), row.kept);
            if (row.result == ERR_ELEMENT_EXISTS) {
                EXPECT_EQ(tags.get("\x01")->value.u32_value, 10u) << "the first of the two stays";
            }
        }
        EXPECT_EQ(emule_pool_live_count(EMULE_POOL_TAG), 0u);
    }
}

TEST_F(EmuleTag, WritesOnlyWhatFitsAndWhatItBuilds) {
    ScopedTagList tags;
    add_str(tags, "\x01", "nickname");
    int result = 0;
    // The list needs 18 bytes: 4 for the count, 4 for the tag head, 2 for the text length and 8
    // for the text.
    tags.write(&result, 10);
    EXPECT_EQ(result, ERR_BUFFER_TOO_SMALL);

    // A float read from a peer is not written back: the head only, and -1.
    ScopedTagList read;
    ASSERT_EQ(read.read(python_list("[(b'\\x04', c.FLOAT, 1)]")), SUCCESS);
    const std::vector<u8> bytes = read.write(&result);
    EXPECT_EQ(result, -1);
    // The count and the tag head are already out when the value is refused, so output that comes
    // with a failed result is incomplete.
    EXPECT_EQ(to_hex(bytes), "01000000" "040100" "04");

    // A one-byte count cannot tell more than 255 tags.
    ScopedTagList many;
    for (u32 i = 0; i < 256; ++i) {
        // Two letters give each tag its own name, from "aa" for 0 to "jv" for 255; a repeated name
        // would be refused and leave the list short of 256.
        char name[3] = {static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26), '\0'};
        add_u32(many, name, i);
    }
    emule_tag_list_set_count_type(&many.list, EMULE_TAG_COUNT_U8);
    // The count is refused before any byte is written, unlike the float case above, which leaves a
    // partial list.
    EXPECT_TRUE(many.write(&result).empty());
    EXPECT_EQ(result, -1);
}

TEST_F(EmuleTag, CreationChecksNamesAndTexts) {
    EMULE_TAG* tag = nullptr;
    EXPECT_EQ(emule_create_u32_tag(&tag, "", 1), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(emule_create_u32_tag(&tag, "abcdef", 1), ERR_INVALID_ARGUMENT);
    // A refused creation leaves the pointer null, so there is nothing to destroy.
    EXPECT_EQ(tag, nullptr);
    // The text length is written as a u16, so 65535 is the longest that fits. This text is one
    // over, and substr(1) below brings it to exactly the limit.
    const std::string too_long(65536, 'x');
    EXPECT_EQ(emule_create_str_tag(&tag, "\x01", too_long.c_str()), ERR_INVALID_ARGUMENT);
    ASSERT_EQ(emule_create_str_tag(&tag, "\x01", too_long.substr(1).c_str()), SUCCESS);
    EXPECT_EQ(emule_tag_size(tag), 1u + 3u + 2u + 65535u);
    // This tag never joined a list, so the test must destroy it itself or TearDown would count it
    // as live.
    emule_destroy_tag(tag);

    struct Size {
        int (*make)(EMULE_TAG**);
        u32 size;
    };
    // Each size is the name length, plus 3 for the type byte and the u16 name length, plus the
    // value. An empty string still takes 2 bytes for its length.
    const Size sizes[] = {
        {[](EMULE_TAG** t) { return emule_create_u8_tag(t, "abc", 1); }, 3 + 3 + 1},
        {[](EMULE_TAG** t) { return emule_create_u16_tag(t, "a", 1); }, 1 + 3 + 2},
        {[](EMULE_TAG** t) { return emule_create_u32_tag(t, "a", 1); }, 1 + 3 + 4},
        {[](EMULE_TAG** t) { return emule_create_u64_tag(t, "a", 1); }, 1 + 3 + 8},
        {[](EMULE_TAG** t) { return emule_create_str_tag(t, "a", ""); }, 1 + 3 + 2},
    };
    for (const Size& s : sizes) {
        ASSERT_EQ(s.make(&tag), SUCCESS);
        EXPECT_EQ(emule_tag_size(tag), s.size);
        std::vector<char> buffer(64);
        // The write moves the cursor forward, so its distance from the start of the buffer is the
        // number of bytes written. 64 bytes leave ample room, as the largest tag here takes 12.
        char* cursor = buffer.data();
        i32 remaining = 64;
        EXPECT_EQ(emule_tag_to_buffer(tag, &cursor, &remaining), SUCCESS);
        EXPECT_EQ(static_cast<u32>(cursor - buffer.data()), s.size) << "the size is what is written";
        emule_destroy_tag(tag);
    }
}

}  // namespace
