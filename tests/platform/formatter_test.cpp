/*
 * Checks the yb_ formatting functions, first into a buffer and then out to a descriptor. Buffer
 * cases run through format(), and a table pins where the results differ from C's printf; a random
 * test then compares with snprintf where the two agree. The output cases put chunked_write in the
 * CI_FILE_WRITE slot, which collects the text in file-level variables that the fixture resets
 * before each test. The last test writes to a real file instead.
 */
#include "platform/formatter.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <climits>
#include <random>
#include <string>

#include "platform/customed_interface.h"
#include "platform/errors.h"
#include "tests/support/test_support.h"

using kxm_test::ScopedEmbedder;

namespace {

constexpr char kCanary = '#';
constexpr int kCanaryBytes = 8;

struct Formatted {
    std::string text;
    int count;
    bool stayed_inside;  // nothing at or past buf[size] was touched
};

// Not declared printf-like: the table feeds the formatter formats that printf would read differently.
Formatted format(int size, const char* fmt, ...) {
    // For a zero or negative size the canaries are the whole buffer, so a write of any other byte
    // shows.
    std::string buf(static_cast<size_t>(size > 0 ? size : 0) + kCanaryBytes, kCanary);
    va_list args;
    va_start(args, fmt);
    int count = yb_vsnprintf(buf.data(), size, fmt, args);
    va_end(args);
    Formatted out{"", count, true};
    for (size_t i = static_cast<size_t>(size > 0 ? size : 0); i < buf.size(); ++i)
        if (buf[i] != kCanary) out.stayed_inside = false;
    // Reads up to the first zero byte, so a missing terminator would let the canaries into the
    // text. Without room there is no terminator to look for.
    if (size > 0) out.text = buf.c_str();
    return out;
}

}  // namespace

// Cut text keeps its beginning, but a cut number keeps its end: in size 4, "abcdef" gives "abc"
// and 123456 gives "456". A minus sign uses up one place, so -123 becomes "-23". The row of
// unknown conversions passes no arguments, since the formatter must copy them without fetching
// any.
TEST(Formatter, ConversionsQuirksAndTruncation) {
    const char* null_text = nullptr;
    struct Case {
        Formatted got;
        const char* text;
        const char* why;
    } cases[] = {
        {format(64, "%d-%u-%X", -5, 7u, 255u), "-5-7-FF", "the three basic conversions"},
        {format(64, "%02X:%c %%d", 10), "%02X:%c %10", "only the last '%d' after '%%' takes the argument"},
        {format(64, "%lld/%llu", -1LL, 1ULL << 40), "-1/1099511627776", "64-bit values written in full"},
        {format(4, "%s", "abcdef"), "abc", "text cut to the room left"},
        {format(4, "%u", 123456u), "456", "a number keeps its lowest digits"},
        {format(64, "[%s]", null_text), "[]", "null text writes nothing"},
        {format(64, "%s%d", null_text, 5), "5", "null text still takes its argument"},
        {format(64, "%c %p %f %5d %-8s %lx %llx"), "%c %p %f %5d %-8s %lx %llx", "unknown conversions are text"},
        {format(64, "%%"), "%%", "a '%' before the final '%'"},
        {format(64, "abc%"), "abc%", "'%' at the end of the format"},
        {format(64, "%l|%ll|%lz"), "%l|%ll|%lz", "incomplete long forms"},
        {format(64, "%x %X %x", 0xdeadbeefu, 0xabcu, 0u), "DEADBEEF ABC 0", "hex is upper case, no padding"},
        {format(64, "%d %d", INT_MIN, INT_MAX), "-2147483648 2147483647", "32-bit limits"},
        {format(64, "%ld %lu", -7L, 4000000000UL), "-7 4000000000", "long forms"},
        {format(64, "%lld %llu", LLONG_MIN, ULLONG_MAX), "-9223372036854775808 18446744073709551615", "64-bit limits"},
        {format(3, "%d", -5), "-5", "a negative number fits with sign, digit and terminator"},
        {format(2, "%d", -5), "", "no room for sign and digit: nothing"},
        {format(4, "%d", -123), "-23", "a negative number keeps its lowest digits after the sign"},
        {format(5, "ab%d", -7), "ab-7", "number after text"},
        {format(3, "x%dy", 12345), "x5", "the number fills the buffer, the rest is dropped"},
        {format(6, "abc%u", 99999u), "abc99", "the number gets the room left including the terminator"},
        {format(6, "abc%u", 99u), "abc99", "an exact fit"},
        {format(4, "abcdef"), "abc", "plain text cut"},
        {format(1, "abc%d", 5), "", "size 1 holds only the terminator"},
        {format(64, "%u%%u", 1u, 2u), "1%2", "'%%u' writes '%' then a number"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.text, c.text) << c.why;
        // The count is what was stored, without the terminator, and not the uncut length that
        // snprintf returns.
        EXPECT_EQ(c.got.count, static_cast<int>(strlen(c.text))) << c.why;
        EXPECT_TRUE(c.got.stayed_inside) << c.why;
    }
}

TEST(Formatter, SizeZeroOrNullBufferWritesNothing) {
    Formatted got = format(0, "%s", "abc");
    EXPECT_EQ(got.count, 0);
    EXPECT_TRUE(got.stayed_inside);
    EXPECT_EQ(yb_snprintf(nullptr, 16, "%d", 5), 0);
    EXPECT_EQ(format(-3, "abc").count, 0);
}

TEST(Formatter, AgreesWithTheCLibraryOnSharedConversions) {
    // The fixed seed repeats the same rounds on every run, so a failure can be reproduced.
    std::mt19937_64 random(20261221);
    for (int i = 0; i < 2000; ++i) {
        const int d = static_cast<int>(random());
        const unsigned u = static_cast<unsigned>(random());
        const unsigned x = static_cast<unsigned>(random() >> (random() % 32));
        const long ld = static_cast<long>(random());
        const unsigned long lu = static_cast<unsigned long>(random());
        // The shift varies the width: 60 leaves at most 4 bits, and only a shift of 0 can leave a
        // negative value.
        const long long lld = static_cast<long long>(random() >> (random() % 64));
        const unsigned long long llu = random();
        std::string s(random() % 20, 'a' + static_cast<char>(random() % 26));

        char ours[256];
        char theirs[256];
        int n = yb_snprintf(ours, sizeof(ours), "<%d|%u|%x|%X|%s|%ld|%lu|%lld|%llu>", d, u, x, x, s.c_str(), ld, lu, lld,
                            llu);
        // The reference uses %X twice because the formatter writes upper case for %x too.
        int m = snprintf(theirs, sizeof(theirs), "<%d|%u|%X|%X|%s|%ld|%lu|%lld|%llu>", d, u, x, x, s.c_str(), ld, lu, lld,
                         llu);
        ASSERT_STREQ(ours, theirs);
        ASSERT_EQ(n, m);

        // Text alone is cut the same way in every size.
        int size = 1 + static_cast<int>(random() % 24);
        // Numbers are left out because snprintf keeps their leading digits when it cuts. The text
        // has at most 19 + 1 + 4 = 24 characters, so even size 24 can cut it.
        n = yb_snprintf(ours, size, "%s-%s", s.c_str(), "tail");
        snprintf(theirs, static_cast<size_t>(size), "%s-%s", s.c_str(), "tail");
        ASSERT_STREQ(ours, theirs) << size;
        ASSERT_EQ(n, static_cast<int>(strlen(theirs)));
    }
}

namespace {

std::string g_written;
u32 g_last_fd = 0;
u32 g_max_chunk = 0;
int g_write_error = 0;

// Takes at most g_max_chunk bytes per call and reports how many, so the caller must come back for
// the rest. A set error is returned before anything is recorded.
int chunked_write(u32 fd, const void* data, u32 length, u32* out_written) {
    if (g_write_error != 0) return g_write_error;
    g_last_fd = fd;
    u32 n = length < g_max_chunk ? length : g_max_chunk;
    g_written.append(static_cast<const char*>(data), n);
    *out_written = n;
    return SUCCESS;
}

class FormattedWrite : public ::testing::Test {
protected:
    void SetUp() override {
        g_written.clear();
        g_last_fd = 0;
        // At 3 bytes a call, the 14 characters of "id=42 name=kxm" need five calls: 3, 3, 3, 3 and
        // 2.
        g_max_chunk = 3;
        g_write_error = 0;
        embedder_.fill(CI_FILE_WRITE, chunked_write);
    }
    ScopedEmbedder embedder_;
};

}  // namespace

TEST_F(FormattedWrite, ShortWritesAreRepeatedUntilTheWholeTextIsOut) {
    EXPECT_EQ(yb_fprintf(7, "id=%u name=%s", 42u, "kxm"), SUCCESS);
    EXPECT_EQ(g_written, "id=42 name=kxm");
    EXPECT_EQ(g_last_fd, 7u);

    g_written.clear();
    EXPECT_EQ(yb_printf("%d", -1), SUCCESS);
    EXPECT_EQ(g_written, "-1");
    EXPECT_EQ(g_last_fd, 1u);
}

TEST_F(FormattedWrite, TextIsCutAt511Characters) {
    // Larger than the text, so the writer is not what shortens it; the cut is still reported as
    // SUCCESS.
    g_max_chunk = 1000;
    std::string long_text(600, 'z');
    EXPECT_EQ(yb_fprintf(3, "%s", long_text.c_str()), SUCCESS);
    EXPECT_EQ(g_written, std::string(511, 'z'));
}

TEST_F(FormattedWrite, WriteFailureIsReturned) {
    g_write_error = ENOSPC;
    EXPECT_EQ(yb_fprintf(3, "abc"), ENOSPC);
    // chunked_write tests the error first, so it must be cleared before the zero chunk can take
    // effect.
    g_write_error = 0;
    g_max_chunk = 0;  // a writer that makes no progress must not spin forever
    EXPECT_EQ(yb_fprintf(3, "abc"), EIO);
}

TEST(FormattedWriteToFile, ReachesARealDescriptor) {
    kxm_test::TempDir dir;
    std::string path = dir.file("out.txt");
    FILE* file = fopen(path.c_str(), "w+");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(yb_fprintf(fileno(file), "%s:%X", "crc", 0xbeefu), SUCCESS);
    char text[32] = {0};
    // The write left the file offset behind the 8 characters; without going back, fgets would find
    // the end of the file.
    rewind(file);
    ASSERT_NE(fgets(text, sizeof(text), file), nullptr);
    EXPECT_STREQ(text, "crc:BEEF");
    fclose(file);
}
