// test-labels: unit
#include "platform/charset.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "platform/charset_icu.h"

namespace {

// glibc's reading of one two-byte code as a UCS-2 unit, or -1 when it has none.
int glibc_unit(iconv_t cd, u16 code) {
    // The lead byte goes first, so 0xD6D0 becomes the bytes D6 D0, the order in which GBK and BIG5
    // text stores a pair.
    char in[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    u16 out[4] = {};
    char* in_p = in;
    size_t in_left = 2;
    char* out_p = reinterpret_cast<char*>(out);
    size_t out_left = sizeof out;
    // Null buffers put the descriptor back into its initial state. The caller reuses one
    // descriptor for thousands of codes, so a code that failed must not influence the next one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Unread input counts as a failure too: a reading that consumed just the first byte would
    // belong to that byte and not to the pair.
    if (iconv(cd, &in_p, &in_left, &out_p, &out_left) == static_cast<size_t>(-1) || in_left != 0) return -1;
    // Exactly one 16-bit unit must have been written. A code that gives no unit, or a sequence of
    // several, cannot be compared with a table entry that holds one unit.
    if (out_p != reinterpret_cast<char*>(out) + 2) return -1;
    // The descriptors are opened for UCS-2LE, so reading the bytes back as a u16 relies on a
    // little-endian host. Widening to int keeps the unit 0xFFFF distinct from -1.
    return out[0];
}

std::string pair_text(u16 code) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // The bytes must be taken as unsigned. With a signed char, 0xD6 would be negative and the
    // shift would index in front of digits. As unsigned it splits into 13 and 6 and prints "D6".
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// Shared shape of the byte-to-byte converters: source, source length, output, and a length that is
// the output capacity on entry and the number of bytes produced on return.
typedef int (*ByteConverter)(const char*, u32, char*, u32*);

// Keeps the text found in the buffer apart from the length the converter reported, so that a test
// can check each of them and catch a converter whose count disagrees with its bytes.
struct Converted {
    int result;
    std::string text;
    u32 length;
};

// Calls a converter with an exact capacity and reads the result as a terminated string. The filler
// 'x' makes a missing terminator visible: the text would then run on into the filler instead of
// ending where expected.
Converted run(ByteConverter convert, const std::string& src, u32 capacity) {
    std::vector<char> out(capacity + 1, 'x');  // one guard byte past the capacity
    u32 length = capacity;
    // c_str() supplies a zero byte after the src.size() counted bytes, so a converter that looks
    // one byte past a final lead byte finds the terminator.
    int result = convert(src.c_str(), static_cast<u32>(src.size()), out.data(), &length);
    EXPECT_EQ(out[capacity], 'x') << "wrote past the capacity";
    // strnlen stops at the capacity, so the guard byte stays out of the text even when no
    // terminator was written.
    return {result, std::string(out.data(), strnlen(out.data(), capacity)), length};
}

}  // namespace

TEST(CharsetTables, PublishedAnchorsHold) {
    // unicode is the expected table value. YB_NO_CHAR marks a code that has a place in the table
    // but no character, which is a different case from a code without an index.
    struct Case {
        bool big5;
        u16 code;
        u16 unicode;
    } cases[] = {
        {false, 0x8140, 0x4E02}, {false, 0xB0A1, 0x554A}, {false, 0xD6D0, 0x4E2D}, {false, 0xA1A1, 0x3000},
        {false, 0xA3B0, 0xFF10}, {false, 0xFE4F, 0xFA29}, {false, 0xD7FA, YB_NO_CHAR}, {false, 0xD7FE, YB_NO_CHAR},
        {true, 0xA140, 0x3000},  {true, 0xA145, 0x2022},  {true, 0xA440, 0x4E00},  {true, 0xC67E, 0x7C72},
        {true, 0xC940, 0x4E42},  {true, 0xF9D5, 0x9F98},  {true, 0xC94A, 0xFA0C},  {true, 0xDDFC, 0xFA0D},
        {true, 0xA4A1, 0x4E11},  // trail 0xA1 is a valid trail
        // the unassigned codes of the published BIG5 table
        {true, 0xA15A, YB_NO_CHAR}, {true, 0xA1C3, YB_NO_CHAR}, {true, 0xA1C5, YB_NO_CHAR}, {true, 0xA1FE, YB_NO_CHAR},
        {true, 0xA240, YB_NO_CHAR}, {true, 0xA2CC, YB_NO_CHAR}, {true, 0xA2CE, YB_NO_CHAR},
        // the extension rows C6A1-C7FE, first and last of each run
        {true, 0xC6A1, 0x30FE}, {true, 0xC6A2, 0x309D}, {true, 0xC6A3, 0x309E}, {true, 0xC6A4, 0x3005},
        {true, 0xC6A5, 0x3041}, {true, 0xC6F7, 0x3093}, {true, 0xC6F8, 0x30A1}, {true, 0xC740, 0x30A8},
        {true, 0xC7B0, 0x30F6}, {true, 0xC7B1, 0x0414}, {true, 0xC7B3, 0x0401}, {true, 0xC7BA, 0x041C},
        {true, 0xC7BB, 0x0423}, {true, 0xC7CD, 0x0435}, {true, 0xC7CE, 0x0451}, {true, 0xC7E8, 0x044F},
        {true, 0xC7E9, 0x2460}, {true, 0xC7F2, 0x2469}, {true, 0xC7F3, 0x2474}, {true, 0xC7FC, 0x247D},
        {true, 0xC7FD, YB_NO_CHAR}, {true, 0xC7FE, YB_NO_CHAR},
    };
    for (const Case& c : cases) {
        int index = c.big5 ? yb_get_big5_char_index(c.code) : yb_get_gbk_char_index(c.code);
        // The assertion ends the test before a negative index can reach the value lookup. It also
        // requires an index for the YB_NO_CHAR rows: 0xD7FA has a slot, and the slot is what says
        // that it has no character.
        ASSERT_GE(index, 0) << std::hex << c.code;
        u16 unicode = c.big5 ? yb_get_big5_unicode_char_value(index) : yb_get_gbk_unicode_char_value(index);
        EXPECT_EQ(unicode, c.unicode) << std::hex << c.code;
    }
}

TEST(CharsetTables, IndexMapsAreInverseOverTheWholeTable) {
    // The last GBK slot is left out because its code is YB_NO_CHAR, which has no index to come
    // back to. The BIG5 loop below has no such slot and runs over the full size.
    for (int index = 0; index < GBK_TABLE_SIZE - 1; index++) {
        ASSERT_EQ(yb_get_gbk_char_index(yb_get_gbk_char_value(index)), index);
    }
    for (int index = 0; index < BIG5_TABLE_SIZE; index++) {
        ASSERT_EQ(yb_get_big5_char_index(yb_get_big5_char_value(index)), index);
    }
    // The anchors follow from the row widths. Rows 81 to A0 hold 190 codes each (trails 40-7E and
    // 80-FE), and 32 * 190 = 6080 is the index of 0xA1A1. Rows B0 to F7 add 72 * 190 = 13680 to
    // 7524, giving 21204 for 0xF840. Seven rows of 96 codes then end at 21875.
    struct Case {
        int index;
        u16 gbk_code;
    } gbk[] = {{0, 0x8140}, {6079, 0xA0FE}, {6080, 0xA1A1}, {6948, 0xAA40}, {7524, 0xB040}, {21204, 0xF840}, {21875, 0xFEA0}};
    for (const Case& c : gbk) EXPECT_EQ(yb_get_gbk_char_value(c.index), c.gbk_code) << c.index;
    EXPECT_EQ(yb_get_gbk_char_value(21876), YB_NO_CHAR);  // the spare last entry
    EXPECT_EQ(yb_get_gbk_unicode_char_value(21876), YB_NO_CHAR);
    // A BIG5 row holds 157 codes: 63 trails 40-7E and 94 trails A1-FE. Row A3 ends early at BF, so
    // the first block has 2 * 157 + 63 + 31 = 408 codes and 0xA440 gets index 408. The 36 rows A4
    // to C7 add 5652, which puts 0xC940 at 6060. The last code, 0xF9D5, is 13711, and the index
    // after it must answer YB_NO_CHAR.
    EXPECT_EQ(yb_get_big5_char_value(407), 0xA3BF);
    EXPECT_EQ(yb_get_big5_char_value(408), 0xA440);
    EXPECT_EQ(yb_get_big5_char_value(6059), 0xC7FE);
    EXPECT_EQ(yb_get_big5_char_value(6060), 0xC940);
    EXPECT_EQ(yb_get_big5_char_value(13711), 0xF9D5);
    EXPECT_EQ(yb_get_big5_char_value(13712), YB_NO_CHAR);
    // The same character sits at a different index in each table: 0x3000 is BIG5 0xA140, the first
    // entry, and GBK 0xA1A1, entry 6080. An index from one table means nothing in the other.
    EXPECT_EQ(yb_get_big5_unicode_char_index(0x3000), 0);
    EXPECT_EQ(yb_get_gbk_unicode_char_index(0x3000), 6080);
    EXPECT_EQ(yb_get_gbk_unicode_char_index(0x41), -1);  // ASCII has no two-byte form
}

TEST(CharsetTables, CodesWithoutIndex) {
    // Covers the edges of the GBK layout: trails below 0x40, trail 0x7F, trail 0xFF, a lead below
    // 0x81, and the stretches between blocks, such as 0xAFA1, where row AF has already ended at
    // trail A0.
    const u16 gbk[] = {0x8100, 0x813F, 0x817F, 0x81FF, 0xA140, 0xA9F0, 0xAFA1, 0xAFFE, 0xF7FF, 0xF8A1, 0xFEFE, 0x7F41};
    for (u16 code : gbk) EXPECT_EQ(yb_get_gbk_char_index(code), -1) << std::hex << code;
    // For BIG5 the gaps are the trails between 7E and A1, the codes after 0xA3BF, the whole row
    // C8, and everything past 0xF9D5. Treating one of them as a slot would shift the indexes of
    // the codes behind it.
    const u16 big5[] = {0xA13F, 0xA17F, 0xA1A0, 0xA1FF, 0xA3C0, 0xA3FE, 0xC840, 0xC8A1, 0xF9D6, 0xFE40};
    for (u16 code : big5) EXPECT_EQ(yb_get_big5_char_index(code), -1) << std::hex << code;
}

// Every code with an index reads as glibc's iconv reads it, except where this table follows the
// published mapping on purpose.
TEST(CharsetTables, AgreeWithGlibcIconvOutsideTheListedDifferences) {
    // iconv_open takes the target encoding first and the source second. Naming the byte order
    // explicitly keeps a byte-order mark out of the output, which glibc_unit would count as an
    // extra unit.
    iconv_t gbk = iconv_open("UCS-2LE", "GBK");
    iconv_t big5 = iconv_open("UCS-2LE", "BIG5");
    // iconv_open reports failure as (iconv_t)-1 and not as null, hence the cast.
    ASSERT_NE(gbk, reinterpret_cast<iconv_t>(-1));
    ASSERT_NE(big5, reinterpret_cast<iconv_t>(-1));
    // glibc's BIG5 follows another reading of some punctuation than the published table.
    const std::set<u16> big5_punctuation = {0xA145, 0xA14E, 0xA1C2, 0xA1E3, 0xA1F2, 0xA1F3,
                                            0xA241, 0xA242, 0xA244, 0xA246, 0xA247};
    // These codes have an index here but hold YB_NO_CHAR. They are the same seven that
    // PublishedAnchorsHold pins, so a change to one list calls for a change to the other.
    const std::set<u16> big5_unassigned = {0xA15A, 0xA1C3, 0xA1C5, 0xA1FE, 0xA240, 0xA2CC, 0xA2CE};
    // Differences are collected instead of asserted one at a time, so a single run reports every
    // code that disagrees.
    std::set<u16> unexpected;
    u32 gbk_checked = 0;
    u32 big5_checked = 0;
    // The range runs over invalid trail bytes as well and leaves it to the index functions to
    // reject them with -1. It spans both tables, whose last codes are 0xFEA0 and 0xF9D5.
    for (u32 code = 0x8140; code <= 0xFEFE; code++) {
        int index = yb_get_gbk_char_index(static_cast<u16>(code));
        if (index >= 0) {
            u16 ours = yb_get_gbk_unicode_char_value(index);
            int theirs = glibc_unit(gbk, static_cast<u16>(code));
            // glibc_unit says -1 for "no reading" while the table says YB_NO_CHAR, so the table
            // value is translated before the two are compared. An unassigned code then agrees with
            // glibc when both have nothing.
            if ((ours == YB_NO_CHAR ? -1 : ours) != theirs) unexpected.insert(static_cast<u16>(code));
            gbk_checked++;
        }
        index = yb_get_big5_char_index(static_cast<u16>(code));
        if (index >= 0) {
            u16 ours = yb_get_big5_unicode_char_value(index);
            int theirs = glibc_unit(big5, static_cast<u16>(code));
            // A listed code is excused from the comparison but still counted below, so the
            // exceptions cannot hide an entry that is missing from the index map.
            bool listed = big5_punctuation.count(static_cast<u16>(code)) || big5_unassigned.count(static_cast<u16>(code)) ||
                          (code >= 0xC6A1 && code <= 0xC7FE);  // glibc puts the extension rows in private use
            if ((ours == YB_NO_CHAR ? -1 : ours) != theirs && !listed) unexpected.insert(static_cast<u16>(code));
            big5_checked++;
        }
    }
    iconv_close(gbk);
    iconv_close(big5);
    // Without the counts, a code wrongly answered with -1 would just be skipped and the test would
    // still pass. Matching the table sizes shows that the loop reached each entry; GBK leaves out
    // its spare last slot.
    EXPECT_EQ(gbk_checked, static_cast<u32>(GBK_TABLE_SIZE - 1));
    EXPECT_EQ(big5_checked, static_cast<u32>(BIG5_TABLE_SIZE));
    std::string list;
    // The set is ordered, so the failure message lists the codes in ascending order.
    for (u16 code : unexpected) list += hex(pair_text(code)) + " ";
    EXPECT_TRUE(unexpected.empty()) << list;
}

// Each mapped pair goes to UTF-8 and back unchanged through the text converters.
TEST(CharsetConvert, EveryMappedCodeRoundTrips) {
    // One row ties a table's accessors to the two converters built on it, so the loop below
    // handles GBK and BIG5 alike. The GBK size again leaves out the spare slot, which has no pair
    // to convert.
    struct Table {
        int size;
        u16 (*code)(int);
        u16 (*unicode)(int);
        ByteConverter to_utf8;
        ByteConverter from_utf8;
    } tables[] = {
        {GBK_TABLE_SIZE - 1, yb_get_gbk_char_value, yb_get_gbk_unicode_char_value, yb_gbk_2_utf8, yb_utf8_2_gbk},
        {BIG5_TABLE_SIZE, yb_get_big5_char_value, yb_get_big5_unicode_char_value, yb_big5_2_utf8, yb_utf8_2_big5},
    };
    for (const Table& t : tables) {
        u32 mapped = 0;
        for (int index = 0; index < t.size; index++) {
            std::string pair = pair_text(t.code(index));
            // Eight bytes leave ample room for one character, at most three UTF-8 bytes and a
            // terminator, so a failure here points to the mapping and not to the capacity.
            Converted utf8 = run(t.to_utf8, pair, 8);
            // An indexed code without a character must make the converter fail. There is no UTF-8
            // text to convert back, so the entry ends here and is not counted as mapped.
            if (t.unicode(index) == YB_NO_CHAR) {
                ASSERT_EQ(utf8.result, -1) << hex(pair);
                continue;
            }
            ASSERT_EQ(utf8.result, 0) << hex(pair);
            Converted back = run(t.from_utf8, utf8.text, 8);
            ASSERT_EQ(back.result, 0) << hex(pair);
            // Getting the same pair back needs more than a correct value: if two codes of one
            // table shared a Unicode value, the reverse lookup could return just one of them and
            // the other would fail here.
            ASSERT_EQ(back.text, pair);
            mapped++;
        }
        // Guards against an empty success: a table filled with YB_NO_CHAR would take the branch
        // above each time and pass. The bound lies a little under the 13712 entries of BIG5, the
        // smaller table.
        EXPECT_GT(mapped, 13000u);
    }
}

TEST(CharsetConvert, ByteConverterCases) {
    // capacity includes the byte for the terminator. "x" and one hanzi to GBK need 1 + 2 + 1 = 4
    // and just fit in 4, while "a" and one hanzi to UTF-8 need 1 + 3 + 1 = 5 and fail with 4.
    // Bytes that cannot start a pair are copied as they are, but a valid lead with an unusable
    // trail fails the whole call.
    struct Case {
        const char* what;
        ByteConverter convert;
        std::string src;
        u32 capacity;
        int result;
        std::string out;  // expected output bytes, in hex
    } cases[] = {
        {"ascii fits with its terminator", yb_gbk_2_utf8, "abc", 4, 0, "616263"},
        {"ascii without room for the terminator", yb_gbk_2_utf8, "abc", 3, -1, ""},
        {"GBK hanzi", yb_gbk_2_utf8, "\xD6\xD0", 4, 0, "E4B8AD"},
        {"a pair needs three bytes left", yb_gbk_2_utf8, "a\xD6\xD0", 4, -1, ""},
        {"GBK lead before the terminator is copied", yb_gbk_2_utf8, "a\xD6", 3, 0, "61D6"},
        {"GBK byte 0x80 is copied", yb_gbk_2_utf8, "\x80", 2, 0, "80"},
        {"GBK AFA1 has no index", yb_gbk_2_utf8, "\xAF\xA1", 8, -1, ""},
        {"GBK A140 is not listed", yb_gbk_2_utf8, "\xA1\x40", 8, -1, ""},
        {"GBK D7FA has no character", yb_gbk_2_utf8, "\xD7\xFA", 8, -1, ""},
        {"GBK pair with a low trail", yb_gbk_2_utf8, "\x81\x30", 8, -1, ""},
        {"BIG5 A4A1", yb_big5_2_utf8, "\xA4\xA1", 8, 0, "E4B891"},
        {"BIG5 bytes up to A0 are copied", yb_big5_2_utf8, "\x81\xA0", 8, 0, "81A0"},
        {"BIG5 A3C0 has no index", yb_big5_2_utf8, "\xA3\xC0", 8, -1, ""},
        {"BIG5 row C8 has no index", yb_big5_2_utf8, "\xC8\xA1", 8, -1, ""},
        {"BIG5 extension katakana", yb_big5_2_utf8, "\xC6\xF8", 8, 0, "E382A1"},
        {"UTF-8 to GBK", yb_utf8_2_gbk, "x\xE4\xB8\xAD", 4, 0, "78D6D0"},
        {"UTF-8 to GBK needs a spare byte", yb_utf8_2_gbk, "\xE4\xB8\xAD", 2, -1, ""},
        {"UTF-8 two-byte character", yb_utf8_2_gbk, "\xC2\xA4", 4, 0, "A1E8"},
        {"UTF-8 four-byte character", yb_utf8_2_gbk, "a\xF0\x9F\x98\x80", 16, -1, ""},
        {"UTF-8 four-byte character to BIG5", yb_utf8_2_big5, "\xF0\x9F\x98\x80", 16, -1, ""},
        {"UTF-8 without a GBK form", yb_utf8_2_gbk, "a\xE0\xA4\x85", 16, -1, ""},
        {"UTF-8 cut before the third byte", yb_utf8_2_gbk, "\xE4\xB8", 16, -1, ""},
        {"UTF-8 stray continuation byte is copied", yb_utf8_2_gbk, "\x80z", 4, 0, "807A"},
        {"UTF-8 to BIG5", yb_utf8_2_big5, "\xE4\xB8\xAD", 4, 0, "A4A4"},
        {"BIG5 to GBK", yb_big5_2_gbk, "\xA4\xA4\xA4\xE5", 8, 0, "D6D0CEC4"},
        {"BIG5 kana to GBK", yb_big5_2_gbk, "\xC6\xA5", 8, 0, "A4A1"},
        {"BIG5 circled digits to GBK", yb_big5_2_gbk, "\xC7\xE9\xC7\xF3", 8, 0, "A2D9A2C5"},
        {"empty text", yb_gbk_2_utf8, "", 1, 0, ""},
    };
    for (const Case& c : cases) {
        Converted got = run(c.convert, c.src, c.capacity);
        EXPECT_EQ(got.result, c.result) << c.what;
        // On failure the expected text is empty, so a converter must leave an empty string in the
        // buffer and not the part it had already converted.
        EXPECT_EQ(hex(got.text), c.out) << c.what;
        // Two hex digits stand for one byte, hence the division. The reported length excludes the
        // terminator and must be 0 after a failure.
        EXPECT_EQ(got.length, c.result == 0 ? c.out.size() / 2 : 0u) << c.what;
    }
}

TEST(CharsetConvert, SizeQueryAndLengthMismatch) {
    // Starting from 99 shows that the call really stores a length: neither the expected 3 nor the
    // 0 after a failure could be a leftover.
    u32 length = 99;
    // A null output turns the call into a size query. The answer leaves out the terminator, so a
    // caller must allocate length + 1 bytes before converting.
    EXPECT_EQ(yb_gbk_2_utf8("\xD6\xD0", 2, nullptr, &length), 0);
    EXPECT_EQ(length, 3u);
    length = 99;
    EXPECT_EQ(yb_utf8_2_gbk("a\xE4\xB8\xAD", 4, nullptr, &length), 0);
    EXPECT_EQ(length, 3u);
    length = 99;
    // A size query validates the text as well: a code without an index gives -1 and length 0, not
    // a partial count.
    EXPECT_EQ(yb_gbk_2_utf8("\xAF\xA1", 2, nullptr, &length), -1);
    EXPECT_EQ(length, 0u);

    char out[16];
    // length has to be set again before each call because the previous call replaced the capacity
    // with its result.
    length = sizeof out;
    EXPECT_EQ(yb_gbk_2_utf8("abc", 2, out, &length), -1);  // src_len is not the text's length
    EXPECT_EQ(length, 0u);
    length = sizeof out;
    EXPECT_EQ(yb_utf8_2_big5("abc", 5, out, &length), -1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(yb_gbk_2_utf8("abc", 3, out, nullptr), -1);
    length = sizeof out;
    EXPECT_EQ(yb_gbk_2_utf8(nullptr, 0, out, &length), -1);
}

TEST(CharsetConvert, ToUcs2) {
    u16 units[8];
    // Capacities of the UCS-2 converters count 16-bit units, not bytes. Two characters need 3 here
    // because one unit must stay spare; the same text with 2 fails below.
    u32 length = 3;
    ASSERT_EQ(yb_gbk_2_unicode("a\xD6\xD0", 3, units, &length), 0);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(units[0], 0x61);
    EXPECT_EQ(units[1], 0x4E2D);
    length = 2;  // no spare unit
    EXPECT_EQ(yb_gbk_2_unicode("a\xD6\xD0", 3, units, &length), -1);
    EXPECT_EQ(length, 0u);
    length = 8;
    ASSERT_EQ(yb_big5_2_unicode("\xA4\xA4", 2, units, &length), 0);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(units[0], 0x4E2D);
    EXPECT_EQ(yb_big5_2_unicode("\xA3\xC0", 2, nullptr, &length), -1);

    // Unlike the GBK and BIG5 forms above, yb_utf8_2_unicode returns 0 with a shortened result
    // when room runs out or a four-byte character comes up. With "abcdef" and 4 units it stops
    // after three, as one unit is left. A caller cannot tell a cut text by the result alone.
    // Malformed bytes still give -1.
    struct Case {
        const char* what;
        std::string src;
        u32 capacity;
        int result;
        std::vector<u16> out;
    } cases[] = {
        {"mixed widths", "a\xC2\xA4\xE4\xB8\xAD", 8, 0, {0x61, 0xA4, 0x4E2D}},
        {"stops before a four-byte character", "a\xE4\xB8\xAD\xF0\x9F\x98\x80z", 8, 0, {0x61, 0x4E2D}},
        {"stops when fewer than two units stay", "abcdef", 4, 0, {0x61, 0x62, 0x63}},
        {"capacity of one", "abc", 1, 0, {}},
        {"empty text", "", 4, 0, {}},
        {"first byte 0xF0", "\xF0\x9F\x98\x80", 4, 0, {}},
        {"stray continuation byte", "a\x80", 8, -1, {}},
        {"lead without a continuation", "\xE4z", 8, -1, {}},
    };
    for (const Case& c : cases) {
        u16 out[16];
        u32 units_out = c.capacity;
        EXPECT_EQ(yb_utf8_2_unicode(c.src.c_str(), static_cast<u32>(c.src.size()), out, &units_out), c.result) << c.what;
        // Building the vector from the reported count checks count and contents together, and
        // after -1 it requires the count to be 0.
        EXPECT_EQ(std::vector<u16>(out, out + units_out), c.out) << c.what;
    }
    length = 0;
    EXPECT_EQ(yb_utf8_2_unicode("abc", 3, units, &length), -1);  // capacity 0
    // With a null output the call is a size query, so it succeeds where a real buffer of capacity
    // 0 was refused, and it counts units: one for "a" and one for the hanzi.
    EXPECT_EQ(yb_utf8_2_unicode("a\xE4\xB8\xAD", 4, nullptr, &length), 0);
    EXPECT_EQ(length, 2u);
}

TEST(CharsetConvert, FromUcs2) {
    const u16 units[] = {0x61, 0xA4, 0x4E2D, 0xFFE6, 0x62};
    u32 length = 0;
    ASSERT_EQ(yb_unicode_2_utf8(units, 5, nullptr, &length), 0);
    // The size query counts all five units, including three bytes for 0xFFE6, and gives 10. The
    // conversion below stops at that unit and writes 6, so the query is an upper bound here and
    // not the exact result.
    EXPECT_EQ(length, 1u + 2 + 3 + 3 + 1);
    u8 out[16];
    length = sizeof out;
    ASSERT_EQ(yb_unicode_2_utf8(units, 5, out, &length), 0);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(out), length)), "61C2A4E4B8AD");  // stops at 0xFFE6
    length = 6;  // room for 4 bytes only before the first unit and after it
    // The free space goes from 6 to 5 after "a" and to 3 after the two-byte 0xA4. That is too
    // little to go on, so the call succeeds with 3 bytes and leaves out 0x4E2D.
    ASSERT_EQ(yb_unicode_2_utf8(units, 3, out, &length), 0);
    EXPECT_EQ(length, 3u);
    length = 0;
    EXPECT_EQ(yb_unicode_2_utf8(units, 3, out, &length), -1);

    char gbk[8];
    length = sizeof gbk;
    const u16 text[] = {0x61, 0x4E2D, 0, 0x62};
    ASSERT_EQ(yb_unicode_2_gbk(text, 4, gbk, &length), 0);  // stops at the 0 unit
    EXPECT_EQ(hex(std::string(gbk, length)), "61D6D0");
    // "a" and one hanzi take 1 + 2 = 3 bytes and need a fourth for the terminator. Here a lack of
    // room is an error, whereas yb_unicode_2_utf8 above returns a shortened text.
    length = 3;  // the spare byte is missing
    EXPECT_EQ(yb_unicode_2_gbk(text, 2, gbk, &length), -1);
    EXPECT_EQ(length, 0u);
    const u16 no_form[] = {0x0905};
    length = sizeof gbk;
    EXPECT_EQ(yb_unicode_2_gbk(no_form, 1, gbk, &length), -1);
    ASSERT_EQ(yb_unicode_2_gbk(text, 2, nullptr, &length), 0);
    EXPECT_EQ(length, 3u);
}

// The page is a guess from byte patterns, and the same bytes can be valid in several encodings. C3
// A9 is an accented letter in UTF-8 and also a GB2312 pair, and GBK wins; a hanzi in UTF-8 added
// to the same text tips the answer to UTF-8. The rows pin such choices, so a change to the guess
// has to be checked against them together.
TEST(CharsetGuess, CodePageOfSampleTexts) {
    // CODE_PAGE_ASCII is also the answer when no encoding fits, as for FF FF, or when there is no
    // text, so it does not prove that a text holds plain ASCII.
    struct Case {
        const char* what;
        const char* text;
        int page;
    } cases[] = {
        {"null", nullptr, CODE_PAGE_ASCII},
        {"plain ASCII", "movie 2012.mkv", CODE_PAGE_ASCII},
        {"GB2312 hanzi only", "\xD6\xD0\xCE\xC4.txt", CODE_PAGE_GBK},        // 中文
        {"GB2312 with punctuation", "\xD6\xD0\xA3\xAC\xCE\xC4", CODE_PAGE_GBK},
        {"GBK lead before the end", "abc\xD6", CODE_PAGE_ASCII},
        {"UTF-8 Chinese", "\xE4\xB8\xAD\xE6\x96\x87", CODE_PAGE_UTF8},     // 中文
        {"UTF-8 Chinese with comma", "\xE4\xB8\xAD\xEF\xBC\x8C\xE6\x96\x87", CODE_PAGE_UTF8},
        {"UTF-8 download", "\xE4\xB8\x8B\xE8\xBD\xBD", CODE_PAGE_UTF8},   // 下载
        {"BIG5 with a comma", "\xA4\xA4\xA1\x41\xA4\xE5", CODE_PAGE_BIG5},  // 中，文
        {"BIG5 traditional", "\xC1\x63\xC5\xE9\xA4\xA4\xA4\xE5", CODE_PAGE_GBK},  // also plain GBK
        {"invalid everywhere", "\xFF\xFF", CODE_PAGE_ASCII},
        {"one UTF-8 accent reads as a GB2312 hanzi", "caf\xC3\xA9", CODE_PAGE_GBK},
        {"UTF-8 accents and a hanzi", "caf\xC3\xA9 \xE4\xB8\xAD", CODE_PAGE_UTF8},
        // names as they arrive in URLs and torrents
        {"GBK download", "\xCF\xC2\xD4\xD8", CODE_PAGE_GBK},
        {"GBK new folder", "\xD0\xC2\xBD\xA8\xCE\xC4\xBC\xFE\xBC\xD0", CODE_PAGE_GBK},
        {"GBK in a file name", "movie_\xB8\xDF\xC7\xE5\xB5\xE7\xD3\xB0\xCF\xC2\xD4\xD8.mp4", CODE_PAGE_GBK},
        {"UTF-8 long name", "\xE4\xB8\xAD\xE5\x8D\x8E\xE4\xBA\xBA\xE6\xB0\x91\xE5\x85\xB1\xE5\x92\x8C\xE5\x9B\xBD", CODE_PAGE_UTF8},
        {"UTF-8 my documents", "\xE6\x88\x91\xE7\x9A\x84\xE6\x96\x87\xE6\xA1\xA3", CODE_PAGE_UTF8},
        {"UTF-8 in a file name", "movie_\xE9\xAB\x98\xE6\xB8\x85\xE7\x94\xB5\xE5\xBD\xB1\xE4\xB8\x8B\xE8\xBD\xBD.mp4", CODE_PAGE_UTF8},
        {"BIG5 folder", "\xB8\xEA\xAE\xC6\xA7\xA8", CODE_PAGE_BIG5},
        {"BIG5 with ASCII trails", "\xB3n\xC5\xE9\xA4U\xB8\xFC", CODE_PAGE_BIG5},
        // traditional hanzi in UTF-8 also read as GBK/4 pairs, and the hanzi counts decide for GBK
        {"UTF-8 traditional", "\xE9\x9B\xBB\xE5\xBD\xB1", CODE_PAGE_GBK},
    };
    for (const Case& c : cases) EXPECT_EQ(yb_conjecture_code_page(c.text), c.page) << c.what;
}

TEST(CharsetAnyFormat, ConvertsOrCopiesByTheGuess) {
    char out[32];
    u32 length = sizeof out;
    // The source encoding is not passed in; it comes from the guess. D6 D0 CE C4 is taken as GBK,
    // and its two hanzi become six UTF-8 bytes.
    ASSERT_EQ(yb_any_format_to_utf8("\xD6\xD0\xCE\xC4", 4, out, &length), 0);
    EXPECT_EQ(hex(std::string(out, length)), "E4B8ADE69687");
    length = sizeof out;
    ASSERT_EQ(yb_any_format_to_gbk("\xE4\xB8\xAD\xE6\x96\x87", 6, out, &length), 0);
    EXPECT_EQ(hex(std::string(out, length)), "D6D0CEC4");
    length = sizeof out;
    ASSERT_EQ(yb_any_format_to_gbk("\xA4\xA4\xA1\x41\xA4\xE5", 6, out, &length), 0);  // BIG5 to GBK
    EXPECT_EQ(hex(std::string(out, length)), "D6D0A3ACCEC4");
    length = sizeof out;
    ASSERT_EQ(yb_any_format_to_utf8("\xE4\xB8\xAD", 3, out, &length), 0);  // already UTF-8: copied
    // The string comparison also shows that the copy is terminated, while the length on the next
    // line leaves the terminator out.
    EXPECT_STREQ(out, "\xE4\xB8\xAD");
    EXPECT_EQ(length, 3u);

    // A copy that does not fit with its terminator fails instead of leaving a cut text.
    memset(out, 'x', sizeof out);
    // "hello" has 5 bytes and needs 6 with its terminator, so a capacity of 5 is one short. The
    // filler at out[5] shows that nothing was written just past the capacity.
    length = 5;
    EXPECT_EQ(yb_any_format_to_utf8("hello", 5, out, &length), -1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out[5], 'x');
    length = 0;
    EXPECT_EQ(yb_any_format_to_gbk("hello", 5, out, &length), -1);
    EXPECT_EQ(yb_any_format_to_gbk("hello", 5, nullptr, &length), 0);
    EXPECT_EQ(length, 5u);
    // Empty text is refused here, although yb_gbk_2_utf8 accepts it and returns 0 with length 0.
    // Callers that may hold an empty name have to handle this result.
    EXPECT_EQ(yb_any_format_to_utf8("", 0, out, &length), -1);

    u16 units[8];
    length = 8;
    ASSERT_EQ(yb_any_format_to_unicode("\xD6\xD0", 2, units, &length), 0);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(units[0], 0x4E2D);
}

TEST(CharsetChars, SingleCharacterFunctions) {
    char out[4] = {};
    // Success is reported differently across these functions: this one returns the number of bytes
    // written, yb_big5_2_gbk_char returns 2, and yb_utf8_2_big5_char and yb_gbk_2_unicode_char
    // return 0. Testing for a negative result works for all of them; testing for non-zero does
    // not.
    EXPECT_EQ(yb_gbk_2_utf8_char("\xD6\xD0", out), 3);
    EXPECT_EQ(hex(std::string(out, 3)), "E4B8AD");
    EXPECT_EQ(yb_big5_2_utf8_char("\xA3\xC0", out), -1);
    EXPECT_EQ(yb_utf8_2_big5_char("\xE4\xB8\xAD", out), 0);
    EXPECT_EQ(hex(std::string(out, 2)), "A4A4");
    EXPECT_EQ(yb_big5_2_gbk_char("\xA4\xA4", out), 2);
    EXPECT_EQ(hex(std::string(out, 2)), "D6D0");
    u16 unit = 0;
    EXPECT_EQ(yb_gbk_2_unicode_char("\xB0\xA1", &unit), 0);
    EXPECT_EQ(unit, 0x554A);
    EXPECT_EQ(is_gbk_char(0xD6D0), 1);
    // 0xD7FA and BIG5 0xA1C3 have an index but no character, so these predicates must look at the
    // mapped value and not just at whether the code has a slot.
    EXPECT_EQ(is_gbk_char(0xD7FA), 0);
    EXPECT_EQ(is_big5_char(0xA1C3), 0);
    EXPECT_EQ(is_big5_char(0xA4A1), 1);

    struct TypeCase {
        u16 code;
        int type;
    } types[] = {{0xB0A1, GBK_TYPE_GB2312_HANZI}, {0xD9A1, GBK_TYPE_HANZI_2}, {0x8140, GBK_TYPE_GBK3},
                 {0xAA40, GBK_TYPE_GBK4},         {0xA1A1, GBK_TYPE_GB2312_SYMBOL}, {0xA840, GBK_TYPE_GBK5},
                 {0xA1F0, GBK_TYPE_OTHER}};
    for (const TypeCase& c : types) EXPECT_EQ(yb_get_gbk_type(c.code), c.type) << std::hex << c.code;
    // The type check is wider than equality: two differently named types can match, as the second
    // hanzi type does with GB2312 hanzi, while GBK3 and GBK4 stay separate.
    EXPECT_EQ(yb_is_gbk_type(GBK_TYPE_HANZI_2, GBK_TYPE_GB2312_HANZI), 1);
    EXPECT_EQ(yb_is_gbk_type(GBK_TYPE_GBK3, GBK_TYPE_GBK4), 0);
}

TEST(CharsetSearch, BinarySearchStepsOverGaps) {
    const u16 sorted[] = {3, 5, 9, 12};
    EXPECT_EQ(yb_binary_search(sorted, 9, 4), 2);
    EXPECT_EQ(yb_binary_search(sorted, 4, 4), -1);
    EXPECT_EQ(yb_binary_search(sorted, 3, 0), -1);
    // YB_NO_CHAR marks holes that take no part in the ordering; the remaining values 2, 7, 8, 20
    // ascend. Holes at both ends and two in a row make the search move past them in either
    // direction without leaving the range.
    const u16 gaps[] = {YB_NO_CHAR, 2, YB_NO_CHAR, YB_NO_CHAR, 7, 8, YB_NO_CHAR, 20, YB_NO_CHAR};
    const u16 keys[] = {2, 7, 8, 20};
    const int positions[] = {1, 4, 5, 7};
    // Both bounds are inclusive, so 0 to 8 covers the nine entries, whereas yb_binary_search takes
    // a count.
    for (int i = 0; i < 4; i++) EXPECT_EQ(yb_binary_search_partial(gaps, keys[i], 0, 8), positions[i]) << keys[i];
    // 6 falls between two stored values across a pair of holes, and 21 is above the largest with a
    // hole behind it. Both searches must end with -1 instead of circling around the holes.
    EXPECT_EQ(yb_binary_search_partial(gaps, 6, 0, 8), -1);
    EXPECT_EQ(yb_binary_search_partial(gaps, 21, 0, 8), -1);
    EXPECT_EQ(yb_binary_search_partial(gaps, 7, 5, 8), -1);  // outside [first, last]
}

TEST(CharsetIcu, AbsentIcuLeavesTheBuiltInTables) {
    EXPECT_FALSE(yb_load_icu_function());  // not in this build, or no /system/lib libraries
    // The second call shows that a failed load can be repeated and gives the same answer.
    EXPECT_FALSE(yb_load_icu_function());
    char name[16];
    EXPECT_FALSE(yb_detect_page_code_name("\xD6\xD0", 2, name, sizeof name));
    // Without ICU the detector falls back to CODE_PAGE_ASCII for bytes that are GBK, so this value
    // means "nothing detected" and not "plain ASCII".
    EXPECT_EQ(yb_icu_code_page_detect("\xD6\xD0", 2), CODE_PAGE_ASCII);
    u32 length = sizeof name;
    EXPECT_EQ(yb_icu_ucnv_convert_ex("utf8", "gbk", "\xD6\xD0", 2, name, &length), -1);
    // so a null output buffer is still a size query
    length = 0;
    EXPECT_EQ(yb_gbk_2_utf8("\xD6\xD0", 2, nullptr, &length), 0);
    EXPECT_EQ(length, 3u);

    // Names match without regard to case, and an empty or null name is simply unsupported. The
    // answers stay useful without ICU because the supported families are those of the built-in
    // tables.
    struct Case {
        const char* name;
        bool supported;
    } cases[] = {{"UTF-8", true}, {"utf-8", true}, {"GB18030", true}, {"gbk", true}, {"Big5", true},
                 {"BIG5-HKSCS", true}, {"UTF-16LE", false}, {"ISO-8859-1", false}, {"", false}, {nullptr, false}};
    for (const Case& c : cases) EXPECT_EQ(yb_is_support_charset(c.name), c.supported) << (c.name ? c.name : "null");
}

TEST(CharsetStringForms, CountMultiByteCharactersAndKeepTheBaseRules) {
    // Each row runs a string form and its base form on the same input. They must produce the same
    // bytes and differ in the result alone. In "a\xD6\xD0" "b" the literal is split because a hex
    // escape takes in every hex digit that follows, so an unsplit b would become part of the
    // escape.
    struct Case {
        ByteConverter string_form, base_form;
        std::string src;
        u32 capacity;
        int result;        // of the string form; the base form gives 0 for any count
        const char* out;   // hex
        u32 length;
        const char* why;
    } cases[] = {
        {yb_gbk_2_utf8_str, yb_gbk_2_utf8, "a\xD6\xD0" "b", 16, 1, "61E4B8AD62", 5, "one pair among copied bytes"},
        {yb_gbk_2_utf8_str, yb_gbk_2_utf8, "\xD6\xD0\xB0\xA1", 16, 2, "E4B8ADE5958A", 6, "two pairs"},
        {yb_gbk_2_utf8_str, yb_gbk_2_utf8, "abc", 4, 0, "616263", 3, "plain text counts nothing"},
        {yb_gbk_2_utf8_str, yb_gbk_2_utf8, "abc", 3, -1, "", 0, "no room for the terminator"},
        {yb_gbk_2_utf8_str, yb_gbk_2_utf8, "\xAF\xA1", 16, -1, "", 0, "code without a character"},
        {yb_big5_2_utf8_str, yb_big5_2_utf8, "\xA4\xA4" "x", 16, 1, "E4B8AD78", 4, "BIG5 pair"},
        {yb_big5_2_utf8_str, yb_big5_2_utf8, "\xA3\xC0", 16, -1, "", 0, "BIG5 gap"},
        {yb_utf8_2_gbk_str, yb_utf8_2_gbk, "\xE4\xB8\xAD" "x\xC2\xB7", 16, 2, "D6D078A1A4", 5, "3- and 2-byte characters"},
        {yb_utf8_2_gbk_str, yb_utf8_2_gbk, "\xE4\xB8\xAD", 2, -1, "", 0, "pair fits but no terminator"},
        {yb_utf8_2_gbk_str, yb_utf8_2_gbk, "\xF0\x9F\x98\x80", 16, -1, "", 0, "four-byte character"},
        {yb_utf8_2_big5_str, yb_utf8_2_big5, "\xE4\xB8\xAD\xE4\xB8\x80", 16, 2, "A4A4A440", 4, "to BIG5"},
        {yb_big5_2_gbk_str, yb_big5_2_gbk, "\xA4\xA4" "a", 16, 1, "D6D061", 3, "BIG5 to GBK"},
    };
    for (const Case& c : cases) {
        Converted got = run(c.string_form, c.src, c.capacity);
        EXPECT_EQ(got.result, c.result) << c.why;
        EXPECT_EQ(hex(got.text), c.out) << c.why;
        EXPECT_EQ(got.length, c.length) << c.why;
        Converted base = run(c.base_form, c.src, c.capacity);
        // A count such as 2 from the string form corresponds to plain 0 from the base form, and
        // failures must coincide. Code that tests the string form for a result of 0 would take a
        // converted text for an error.
        EXPECT_EQ(base.result, c.result < 0 ? -1 : 0) << c.why;
        EXPECT_EQ(base.text, got.text) << c.why;
    }

    u32 length = 0;
    EXPECT_EQ(yb_gbk_2_utf8_str("\xD6\xD0" "a", 3, nullptr, &length), 1);  // size query counts too
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(yb_utf8_2_gbk_str("\xE4\xB8\xAD\xE4\xB8\xAD", 6, nullptr, &length), 2);
    EXPECT_EQ(length, 4u);
    // The length check applies to size queries too: 5 is given for a text of 2 bytes, so the call
    // fails although no output is involved.
    EXPECT_EQ(yb_gbk_2_utf8_str("ab", 5, nullptr, &length), -1);  // length must match the text
    EXPECT_EQ(length, 0u);
}

TEST(CharsetStringForms, Ucs2Forms) {
    u16 units[8];
    u32 length = 8;
    // The result counts converted pairs and length counts units: "a" adds a unit but not a pair,
    // which gives 1 and 2.
    EXPECT_EQ(yb_gbk_2_unicode_str("a\xD6\xD0", 3, units, &length), 1);
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(units[0], 0x61);
    EXPECT_EQ(units[1], 0x4E2D);
    length = 8;
    EXPECT_EQ(yb_big5_2_unicode_str("\xA4\x40\xA4\xA4", 4, units, &length), 2);
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(units[0], 0x4E00);
    length = 2;  // one unit must stay spare
    EXPECT_EQ(yb_big5_2_unicode_str("\xA4\x40\xA4\xA4", 4, units, &length), -1);
    EXPECT_EQ(length, 0u);

    const u16 text[] = {0x4E2D, 0x61, 0x554A, 0, 0x4E2D};
    char out[8];
    length = sizeof out;
    // The units before the zero are two hanzi and "a", which gives a count of 2 and 2 + 1 + 2 = 5
    // bytes. The hanzi after the zero must not be counted.
    EXPECT_EQ(yb_unicode_2_gbk_str(text, 5, out, &length), 2);  // stops at the 0 unit
    EXPECT_EQ(hex(std::string(out, length)), "D6D061B0A1");
    length = 0;
    EXPECT_EQ(yb_unicode_2_gbk_str(text, 2, nullptr, &length), 1);
    EXPECT_EQ(length, 3u);
    const u16 unmapped[] = {0x61, 0xFFFF};
    length = sizeof out;
    EXPECT_EQ(yb_unicode_2_gbk_str(unmapped, 2, out, &length), -1);
    EXPECT_EQ(length, 0u);
    length = sizeof out;
    EXPECT_EQ(yb_unicode_2_gbk(text, 3, out, &length), 0);  // the base form still answers 0
}

TEST(CharsetChars, OneCharacterUtf8AndGbk) {
    // The rows sit on the limits between encoded widths: 0x7FF is the last two-byte unit and 0x800
    // the first of three bytes. 0xFFE5 is the highest unit the encoder accepts; from 0xFFE6 on it
    // answers -1.
    struct Encode {
        u16 unit;
        int result;
        const char* out;
    } encodes[] = {{0x41, 1, "41"},     {0x80, 2, "C280"},       {0x7FF, 2, "DFBF"},
                   {0x800, 3, "E0A080"}, {0x4E2D, 3, "E4B8AD"}, {0xFFE5, 3, "EFBFA5"},
                   {0xFFE6, -1, ""},     {0xFFFF, -1, ""}};
    for (const Encode& c : encodes) {
        char out[4] = {};
        EXPECT_EQ(yb_unicode_to_uft8(c.unit, out), c.result) << std::hex << c.unit;
        // The guard keeps a result of -1 from turning into a huge string length.
        EXPECT_EQ(hex(std::string(out, c.result > 0 ? c.result : 0)), c.out) << std::hex << c.unit;
    }

    // Text that cannot be decoded gives the unit 0xFFFF and length 0. A loop that advances by the
    // length must check for this, or it would stay at the same byte forever.
    struct Decode {
        const char* utf8;
        u16 unit;
        u32 length;
        const char* why;
    } decodes[] = {
        {"A", 0x41, 1, "ASCII"},
        {"\xDF\xBF", 0x7FF, 2, "two bytes"},
        {"\xE4\xB8\xAD", 0x4E2D, 3, "three bytes"},
        {"", 0xFFFF, 0, "terminator"},
        {"\xF0\x9F\x98\x80", 0xFFFF, 0, "four-byte lead"},
        {"\xFF", 0xFFFF, 0, "lead above 0xF0"},
        {"\x80", 0xFFFF, 0, "lone continuation byte"},
        {"\xC2", 0xFFFF, 0, "lead before the terminator"},
    };
    for (const Decode& c : decodes) {
        u32 length = 99;
        EXPECT_EQ(yb_uft8_to_unicode(c.utf8, &length), c.unit) << c.why;
        EXPECT_EQ(length, c.length) << c.why;
    }
    EXPECT_EQ(yb_uft8_to_unicode("\xE4\xB8\xAD", nullptr), 0x4E2D);

    // The loop starts at 1 because a zero byte is decoded as the terminator, so unit 0 could not
    // come back. It ends at 0xFFE5, the encoder's upper limit. Surrogate values from 0xD800 lie
    // inside the range and are handled like other units, each as three bytes.
    for (u32 unit = 1; unit <= 0xFFE5; unit++) {  // every encodable unit comes back
        // Four zeroed bytes leave a terminator behind even a three-byte character, so the decoder
        // gets a proper string on each pass.
        char out[4] = {};
        u32 length = 0;
        int written = yb_unicode_to_uft8(static_cast<u16>(unit), out);
        ASSERT_EQ(yb_uft8_to_unicode(out, &length), unit) << std::hex << unit;
        ASSERT_EQ(length, static_cast<u32>(written)) << std::hex << unit;
    }

    struct Gbk {
        u16 unit;
        int result;
        const char* out;
    } gbks[] = {{0x4E2D, 0, "D6D0"}, {0x3000, 0, "A1A1"}, {0xFA29, 0, "FE4F"}, {0x4E02, 0, "8140"},
                {0x41, -1, ""},      {0xFFFF, -1, ""},    {0xE000, -1, ""}};
    for (const Gbk& c : gbks) {
        // The function writes just the two bytes of the pair and the buffer has no room for a
        // terminator, so the text is built below with an explicit length of 2.
        char out[2] = {};
        EXPECT_EQ(yb_unidoe_2_gbk_char(c.unit, out), c.result) << std::hex << c.unit;
        if (c.result == 0) {
            EXPECT_EQ(hex(std::string(out, 2)), c.out) << std::hex << c.unit;
        }
    }
}

TEST(CharsetGuess, PlainAsciiUpToTheLength) {
    // The check ends at len bytes or at the terminator, whichever comes first: "ab" with len 10 is
    // plain, and the pair behind the first two bytes is ignored with len 2. A null text answers 0
    // while an empty one answers 1.
    struct Case {
        const char* text;
        u32 len;
        int ascii;
        const char* why;
    } cases[] = {
        {"abc", 3, 1, "plain"},
        {"ab\xD6\xD0", 2, 1, "only the first len bytes count"},
        {"ab\xD6\xD0", 4, 0, "GBK pair"},
        {"ab", 10, 1, "the terminator ends the text"},
        {"\x80", 1, 0, "0x80 is no ASCII"},
        {"\x7F", 1, 1, "DEL is"},
        {"", 0, 1, "empty"},
        {nullptr, 3, 0, "no text"},
    };
    for (const Case& c : cases) EXPECT_EQ(yb_is_acp_page_code(c.text, c.len), c.ascii) << c.why;
}

TEST(CharsetSearch, LinearSearchAgreesWithBinarySearch) {
    const u16 sorted[] = {3, 5, 9, 12, 40};
    // Keys 0 to 44 cover each stored value, the gaps between them, and values below the first and
    // above the last entry, so hits and misses are compared alike.
    for (u16 key = 0; key < 45; key++) {
        EXPECT_EQ(yb_one_by_one_search(sorted, key, 5), yb_binary_search(sorted, key, 5)) << key;
    }
    // The linear search does not need sorted input, and with duplicates it returns the lowest
    // position: 3 is stored at 1 and 3, and the answer is 1.
    const u16 unsorted[] = {9, 3, 12, 3};
    EXPECT_EQ(yb_one_by_one_search(unsorted, 3, 4), 1);  // first match
    EXPECT_EQ(yb_one_by_one_search(unsorted, 7, 4), -1);
    EXPECT_EQ(yb_one_by_one_search(unsorted, 9, 0), -1);
    EXPECT_EQ(yb_one_by_one_search(nullptr, 9, 4), -1);
}
