/*
 * Checks the string and memory helpers with small fixed inputs: bounded copies, offset searches,
 * case folding, trimming, in-place replacement, UTF-8 prefix lengths and splitting into a list.
 * Many tests walk a table of cases, and search hits are compared as offsets through offset_of. The
 * split tests drain their lists with take_all, which frees each piece, and they need
 * list_alloctor_init to succeed first. The out-of-memory test puts a counting allocator behind the
 * split and moves the failing call along until the split succeeds.
 */
#include "platform/string_util.h"

#include <gtest/gtest.h>
#include <string.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/customed_interface.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/memory.h"
#include "tests/support/test_support.h"

namespace {

// Offset of a search result in its text, -1 for null.
long offset_of(const char* text, const char* hit) {
    // The hit has to point into text itself, or the subtraction has no meaning; a hit on the
    // terminator gives the string length.
    return hit == nullptr ? -1 : hit - text;
}

}  // namespace

TEST(StringPrimitives, LengthAndBoundedCopies) {
    EXPECT_EQ(yb_strlen(nullptr), 0u);
    EXPECT_EQ(yb_strlen("abc"), 3u);

    char dst[8];
    // The 'x' fill shows which bytes a copy left alone.
    memset(dst, 'x', sizeof(dst));
    yb_strncpy(dst, "abcdef", 3);
    EXPECT_EQ(std::string(dst, 5), "abcxx");  // no terminator forced: dst[3] stays

    memset(dst, 'x', sizeof(dst));
    yb_strncpy(dst, "ab", 6);
    // The expected value needs its explicit length of 5, because it holds a NUL in the middle.
    EXPECT_EQ(std::string(dst, 5), std::string("ab\0xx", 5));  // terminator copied, no padding after it

    memset(dst, 'x', sizeof(dst));
    yb_strncpy(dst, "ab", 0);
    yb_strncpy(dst, "ab", -1);
    // Neither a zero nor a negative count may write anything, not even a terminator.
    EXPECT_EQ(dst[0], 'x');

    char joined[16] = "ab";
    // The bound counts characters taken from the source, not the size of the destination: two of
    // "cdef" go behind "ab".
    yb_strcat(joined, "cdef", 2);
    EXPECT_STREQ(joined, "abcd");
}

TEST(StringPrimitives, SearchesWithOffsets) {
    const char* text = "a,b,c";
    EXPECT_EQ(offset_of(text, yb_strchr(text, ',', 0)), 1);
    // Starting at 2 skips the comma at 1 and finds the one at 3; the hit is measured from the
    // start of text, not from the search offset.
    EXPECT_EQ(offset_of(text, yb_strchr(text, ',', 2)), 3);
    EXPECT_EQ(offset_of(text, yb_strchr(text, ',', 4)), -1);
    EXPECT_EQ(offset_of(text, yb_strchr(text, ',', 9)), -1);  // offset past the end: nothing read there
    EXPECT_EQ(offset_of(text, yb_strchr(text, ',', -1)), -1);
    EXPECT_EQ(offset_of(text, yb_strstr(text, "b,", 0)), 2);
    EXPECT_EQ(offset_of(text, yb_strstr(text, "b,", 3)), -1);
    EXPECT_EQ(offset_of(text, yb_strrchr(text, ',')), 3);
    EXPECT_EQ(yb_strchr(nullptr, ',', 0), nullptr);
}

TEST(StringPrimitives, MemoryRuns) {
    u8 a[3] = {1, 2, 3};
    u8 b[3] = {0};
    EXPECT_EQ(yb_memcpy(b, a, 3), SUCCESS);
    EXPECT_EQ(memcmp(a, b, 3), 0);
    EXPECT_EQ(yb_memcpy(nullptr, a, 3), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(yb_memcpy(b, nullptr, 1), ERR_INVALID_ARGUMENT);
    // Null pointers are refused only when there are bytes to copy; a zero length succeeds with
    // both null.
    EXPECT_EQ(yb_memcpy(nullptr, nullptr, 0), SUCCESS);

    const u8 low[2] = {0x10, 0x01};
    const u8 high[2] = {0x10, 0xFF};
    // The result is the difference of the first bytes that differ, 0x01 - 0xFF = -254. Read as
    // signed chars they would give 1 - (-1) = 2, the opposite order.
    EXPECT_EQ(yb_memcmp(low, high, 2), 1 - 255);  // bytes compare unsigned
    EXPECT_EQ(yb_memcmp(high, low, 2), 255 - 1);
    EXPECT_EQ(yb_memcmp(low, high, 1), 0);

    char overlap[8] = "abcdef";
    // The ranges overlap by one shifted place, so a plain forward copy would smear the first 'a'
    // over the rest. The five bytes land on indexes 1 to 5 and the terminator at index 6 stays.
    yb_memmove(overlap + 1, overlap, 5);
    EXPECT_STREQ(overlap, "aabcde");
    yb_memset(overlap, 'z', 2);
    EXPECT_STREQ(overlap, "zzbcde");
}

TEST(StringPrimitives, CaseMapping) {
    char text[] = "MiXeD 42";
    yb_strtolower(text);
    EXPECT_STREQ(text, "mixed 42");
    yb_strtolower(nullptr);
    EXPECT_EQ(yb_toupper('q'), 'Q');
    EXPECT_EQ(yb_tolower('Q'), 'q');
    EXPECT_EQ(yb_stricmp("Hello", "hELLO"), 0);
    EXPECT_EQ(yb_strnicmp("Hello", "hELp", 3), 0);
    // The first three letters fold equal; the fourth, 'l' against 'p', decides as soon as the
    // limit reaches it.
    EXPECT_NE(yb_strnicmp("Hello", "hELp", 4), 0);
}

TEST(CaseInsensitiveSearch, FoldingTableCoversAsciiAndBytes193To218) {
    // The z after the escape is no hex digit, so the text is the four bytes a, b, 0xC1, z, with
    // its terminator at offset 4.
    const char text[] = "ab\xC1z";
    EXPECT_EQ(offset_of(text, yb_strichr(text, 'B', 0)), 1);
    EXPECT_EQ(offset_of(text, yb_strichr(text, 0xE1, 0)), 2);  // 0xC1 folds to 0xE1
    EXPECT_EQ(offset_of(text, yb_strichr(text, 0, 0)), 4);     // the terminator
    EXPECT_EQ(offset_of(text, yb_strichr(text, 'a', 1)), -1);
    EXPECT_EQ(offset_of(text, yb_stristr(text, "\xE1Z", 0)), 2);
    EXPECT_NE(yb_stricmp("\xC1", "\xE1"), 0);  // the comparisons fold ASCII only
    const char outside[] = "\xDB";             // 219 is past the folded range
    // 0xDB + 0x20 is 0xFB, so a folding range one byte too wide would report a hit here.
    EXPECT_EQ(yb_strichr(outside, 0xFB, 0), nullptr);
}

TEST(CaseInsensitiveSearch, SubstringCases) {
    struct Case {
        const char* text;
        const char* pattern;
        int offset;
        // Counted from the start of text, whatever offset the search began at; -1 stands for null.
        long found;
    } cases[] = {
        {"", "", 0, -1},          // empty text: null even for an empty pattern
        {"Hello", "", 0, 0},      // empty pattern: the start
        {"Hello", "", 2, 2},      // ...the start at the offset
        {"Hello", "LL", 0, 2},
        {"Hello", "h", 1, -1},
        {"Hello", "lo", 3, 3},
        {"Hello", "o", 5, -1},    // offset at the terminator: empty text
        {"Hello", "Hello!", 0, -1},
        {"aaab", "AAB", 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(offset_of(c.text, yb_stristr(c.text, c.pattern, c.offset)), c.found)
            << c.text << " / " << c.pattern << " @" << c.offset;
}

TEST(CaseInsensitiveSearch, LastCharacter) {
    const char text[] = "aXbx";
    // The lower-case x at 3 wins over the exact match at 1: both count as hits, and the later one
    // is reported.
    EXPECT_EQ(offset_of(text, yb_strirchr(text, 'X')), 3);
    EXPECT_EQ(offset_of(text, yb_strirchr(text, 'A')), 0);
    EXPECT_EQ(offset_of(text, yb_strirchr(text, 0)), 4);
    EXPECT_EQ(yb_strirchr(text, 'q'), nullptr);
    EXPECT_EQ(yb_strirchr(nullptr, 'q'), nullptr);
}

TEST(StringEditing, Trimming) {
    struct Case {
        const char* input;
        const char* prefix_trimmed;
        const char* postfix_trimmed;
    } cases[] = {
        {" \t\r\nabc \n", "abc \n", " \t\r\nabc"},
        {"abc", "abc", "abc"},
        {" \t \r\n", "", ""},
        {"", "", ""},
        {"a b", "a b", "a b"},
        {"\vx\v", "\vx\v", "\vx\v"},  // vertical tab is not white space here
    };
    // Both trims edit in place, so each gets its own copy of the input. The std::string keeps its
    // old size afterwards, which is why the results are compared as C strings.
    for (const Case& c : cases) {
        std::string a = c.input, b = c.input;
        yb_trim_prefix_lws(a.data());
        yb_trim_postfix_lws(b.data());
        EXPECT_STREQ(a.c_str(), c.prefix_trimmed) << '"' << c.input << '"';
        EXPECT_STREQ(b.c_str(), c.postfix_trimmed) << '"' << c.input << '"';
    }
}

TEST(StringEditing, Replacement) {
    struct Case {
        const char* input;
        const char* pattern;
        const char* replacement;
        // Capacity with the terminator. The three replacements in "banana" add two characters
        // each, 6 + 3 x 2 = 12, so 13 is the smallest size that works.
        u32 size;
        int result;
        const char* output;
    } cases[] = {
        {"a%20b%20c", "%20", " ", 64, 0, "a b c"},
        {"banana", "a", "xyz", 64, 0, "bxyznxyznxyz"},
        {"banana", "a", "xyz", 13, 0, "bxyznxyznxyz"},  // exactly fits with its terminator
        {"banana", "a", "xyz", 12, -1, "banana"},       // one byte short: refused, unchanged
        {"banana", "q", "xyz", 7, 0, "banana"},         // no match
        {"banana", "an", nullptr, 7, 0, "ba"},          // null replacement removes
        {"aaaa", "aa", "b", 5, 0, "bb"},
        {"aaa", "aa", "b", 4, 0, "ba"},                 // occurrences do not overlap
        {"aa", "a", "aa", 64, 0, "aaaa"},               // search continues after the inserted text
        {"xay", "a", "", 4, 0, "xy"},
        {"xay", "a", "b", 4, 0, "xby"},
        {"abc", "", "x", 64, -1, "abc"},                // empty pattern refused
    };
    for (const Case& c : cases) {
        // At least as large as every size in the table, so the size argument alone sets the limit
        // under test.
        char buf[64] = {0};
        strcpy(buf, c.input);
        EXPECT_EQ(yb_replace_str(buf, c.pattern, c.replacement, c.size), c.result) << c.input << " " << c.pattern;
        EXPECT_STREQ(buf, c.output) << c.input << " " << c.pattern;
    }
}

// The limit applies to the length of the text before the replacement: 1023 characters may grow to
// 1025, while 1024 are refused although the 2048-byte buffer has ample room.
TEST(StringEditing, GrowingReplacementNeedsAtMost1023Characters) {
    std::string text(1023, 'b');
    text[500] = 'a';
    std::string buf = text;
    // Resizing pads with NULs, so the text keeps its length while the call gets 2048 writable
    // bytes.
    buf.resize(2048);
    EXPECT_EQ(yb_replace_str(buf.data(), "a", "xyz", 2048), SUCCESS);
    EXPECT_EQ(strlen(buf.c_str()), 1025u);

    text += 'b';  // 1024 characters
    buf = text;
    buf.resize(2048);
    EXPECT_EQ(yb_replace_str(buf.data(), "a", "xyz", 2048), -1);
    // A refusal must leave the text whole; the shrinking call below also reuses this buffer.
    EXPECT_EQ(std::string(buf.c_str()), text);
    EXPECT_EQ(yb_replace_str(buf.data(), "a", "", 2048), SUCCESS);  // shrinking has no such limit
    EXPECT_EQ(strlen(buf.c_str()), 1023u);
}

TEST(StringEditing, Utf8SafePrefixLength) {
    struct Case {
        const char* text;
        // A limit in bytes, not characters. Only whole characters count: with 4, the two-byte
        // character fits and the next would need 2 + 3 = 5.
        u32 max;
        u32 length;
        const char* why;
    } cases[] = {
        {"\xC3\xA9\xE4\xB8\xAD", 4, 2, "the three-byte character would pass the limit"},
        {"\xC3\xA9\xE4\xB8\xAD", 5, 5, "both fit"},
        {"\xC3\xA9\xE4\xB8\xAD", 99, 5, "limited by the text"},
        {"abc", 2, 2, "ASCII"},
        {"\x80\x80", 2, 2, "a lone continuation byte counts 1"},
        {"\xFF" "1234567", 8, 8, "0xFF counts 8"},
        {"\xFF" "1234567", 7, 0, "...and does not fit 7"},
        {"\xE4\xB8", 9, 0, "a sequence cut by the terminator"},
        {"", 5, 0, "empty"},
    };
    for (const Case& c : cases) EXPECT_EQ(yb_get_sub_utf8_str_len(c.text, c.max), c.length) << c.why;
    EXPECT_EQ(yb_get_sub_utf8_str_len(nullptr, 5), 0u);
}

namespace {

// The strings of a divided list, freed and popped on the way.
std::vector<std::string> take_all(LIST* list) {
    std::vector<std::string> pieces;
    void* element = nullptr;
    // The size is checked first, so an empty list is never popped, and a failing pop ends the loop
    // instead of repeating it.
    while (list_size(list) > 0 && list_pop(list, &element) == SUCCESS) {
        pieces.push_back(static_cast<const char*>(element));
        // The text was copied into the vector above, so the block can go back now; whoever drains
        // the list has to free its strings.
        yb_free(element);
    }
    return pieces;
}

// Allocation slot that fails from its n-th call on, counting what it hands out and takes back.
int g_calls_before_failure = 0;
// Blocks handed out minus blocks taken back; anything but zero after a round is a leak or a double
// release.
int g_live_blocks = 0;

// With a budget of 2 the first two calls succeed and the third fails. The counter keeps falling
// below zero, so later calls fail too until the test sets a new budget.
int failing_alloc(u32 size, void** out, int) {
    if (g_calls_before_failure-- <= 0) {
        *out = nullptr;
        return ERR_OUT_OF_MEMORY;
    }
    *out = malloc(size == 0 ? 1 : size);
    ++g_live_blocks;
    return SUCCESS;
}

int counted_free(void* block, u32) {
    // Null was never counted as handed out; counting it here could hide a leaked block.
    if (block != nullptr) --g_live_blocks;
    free(block);
    return SUCCESS;
}

}  // namespace

TEST(StringEditing, DivideAtASeparator) {
    ASSERT_EQ(list_alloctor_init(), SUCCESS);
    using Pieces = std::vector<std::string>;
    struct Case {
        const char* text;
        int separator;
        Pieces pieces;
    } cases[] = {
        {"a,,b,", ',', {"a", "", "b"}},  // nothing after the last separator: no empty piece
        {",a", ',', {"", "a"}},
        {"abc", ',', {"abc"}},
        {"", ',', {}},
        {",", ',', {""}},
        {"a b", 0, {"a b"}},  // the terminator is no separator
        {"x\xFFy", 0xFF, {"x", "y"}},
    };
    for (const Case& c : cases) {
        LIST list;
        list_init(&list);
        EXPECT_EQ(yb_divide_str(c.text, c.separator, &list), SUCCESS) << c.text;
        EXPECT_EQ(take_all(&list), c.pieces) << c.text;
    }
    LIST list;
    list_init(&list);
    EXPECT_EQ(yb_divide_str(nullptr, ',', &list), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(yb_divide_str("a", ',', nullptr), ERR_INVALID_ARGUMENT);
}

TEST(StringEditing, DivideLeavesNothingBehindWhenMemoryRunsOut) {
    ASSERT_EQ(list_alloctor_init(), SUCCESS);
    // Every allocation of the split in turn fails: the string copies and the list nodes.
    for (int fail_at = 0;; ++fail_at) {
        kxm_test::ScopedEmbedder embedder;
        embedder.fill(CI_MEM_ALLOC, failing_alloc);
        embedder.fill(CI_MEM_FREE, counted_free);
        // A budget of 0 fails the very first allocation; each round lets one more through.
        g_calls_before_failure = fail_at;
        g_live_blocks = 0;
        LIST list;
        list_init(&list);
        int ret = yb_divide_str("one,two,three", ',', &list);
        if (ret == SUCCESS) {
            EXPECT_EQ(take_all(&list), (std::vector<std::string>{"one", "two", "three"}));
            // Read while the counting slots are still installed, so it covers the strings freed by
            // take_all and the nodes given back by the pops.
            EXPECT_EQ(g_live_blocks, 0);
            // Success with a smaller budget would mean that some of these allocations bypassed the
            // slot and their failure was never tried.
            EXPECT_GE(fail_at, 6);  // three strings and three nodes
            break;
        }
        EXPECT_EQ(ret, ERR_OUT_OF_MEMORY) << fail_at;
        EXPECT_EQ(list_size(&list), 0u) << fail_at;
        // An empty list links back to its own head; a zero count alone would not show a link left
        // pointing at a freed node.
        EXPECT_EQ(list.next, &list) << fail_at;
        // Pieces already added before the failure have to be freed as well, not just the one in
        // progress.
        EXPECT_EQ(g_live_blocks, 0) << fail_at;
    }
}
