// test-labels: unit concurrency
#include "platform/convert.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"

namespace {

// The text a number conversion leaves in a `len`-byte buffer (prefilled with '#' to show what
// it touched); the terminator and every byte up to len are kept.
std::string converted(int (*convert)(i64, char*, int, int), i64 value, int len, int radix, int* result) {
    char buf[80];
    memset(buf, '#', sizeof(buf));
    *result = convert(value, buf, len, radix);
    // Building the string with an explicit length keeps embedded terminators, which a plain C
    // string conversion would cut at.
    return std::string(buf, static_cast<size_t>(len));
}

// These four adapters give the converters one signature, so a single table can hold them. The
// casts choose the bit pattern: an i64 of -1 reaches yb_u64toa as 18446744073709551615.
int u32toa(i64 v, char* out, int len, int radix) { return yb_u32toa(static_cast<u32>(v), out, len, radix); }
int i32toa(i64 v, char* out, int len, int radix) { return yb_i32toa(static_cast<i32>(v), out, len, radix); }
int u64toa(i64 v, char* out, int len, int radix) { return yb_u64toa(static_cast<u64>(v), out, len, radix); }
int i64toa(i64 v, char* out, int len, int radix) { return yb_i64toa(v, out, len, radix); }

}  // namespace

TEST(NumberToText, DigitsRadixAndTruncation) {
    using namespace std::string_literals;
    // The expected buffer must be exactly len bytes long, so it uses the s suffix to keep its
    // zeros. Room includes the terminator, and text that does not fit loses its high digits: -1234
    // in 4 bytes leaves a sign, two digits and the terminator, "-34". A negative number needs at
    // least 3 bytes, otherwise the buffer is cleared. An invalid radix or length leaves the buffer
    // untouched.
    struct Case {
        int (*convert)(i64, char*, int, int);
        i64 value;
        int len;
        int radix;
        int result;
        std::string buffer;
        const char* why;
    } cases[] = {
        {u32toa, 255, 8, 16, 0, "FF\0#####"s, "upper-case hex"},
        {u32toa, 255, 2, 16, 0, "F\0"s, "only the low digit fits"},
        {u32toa, 0, 2, 10, 0, "0\0"s, "zero"},
        {u32toa, 0, 1, 10, 0, "\0"s, "zero without room: empty text"},
        {u32toa, 4294967295, 11, 10, 0, "4294967295\0"s, "u32 max"},
        {u32toa, 5, 9, 2, 0, "101\0#####"s, "binary"},
        {u32toa, 5, 8, 17, ERR_INVALID_ARGUMENT, "########"s, "radix over 16"},
        {u32toa, 5, 8, 1, ERR_INVALID_ARGUMENT, "########"s, "radix 1 has no digits"},
        {u32toa, 5, 0, 10, ERR_INVALID_ARGUMENT, ""s, "no room at all"},
        {i32toa, -5, 3, 10, 0, "-5\0"s, "sign, digit, terminator"},
        {i32toa, -5, 2, 10, 0, "\0\0"s, "no room for a negative: cleared"},
        {i32toa, -1234, 4, 10, 0, "-34\0"s, "negative keeps the low digits"},
        {i32toa, INT_MIN, 12, 10, 0, "-2147483648\0"s, "i32 min"},
        {i32toa, 42, 3, 10, 0, "42\0"s, "positive"},
        {u64toa, -1, 21, 10, 0, "18446744073709551615\0"s, "u64 max"},
        {u64toa, -1, 17, 16, 0, "FFFFFFFFFFFFFFFF\0"s, "u64 max in hex"},
        {i64toa, LLONG_MIN, 21, 10, 0, "-9223372036854775808\0"s, "i64 min"},
        {i64toa, -255, 8, 16, 0, "-FF\0####"s, "negative hex"},
    };
    for (const Case& c : cases) {
        int result = -99;
        std::string buffer = converted(c.convert, c.value, c.len, c.radix, &result);
        EXPECT_EQ(result, c.result) << c.why;
        EXPECT_EQ(buffer, c.buffer) << c.why;
    }
}

TEST(NumberToText, DecimalThroughTheFormatter) {
    char buf[8];
    // Four bytes hold three digits and the terminator, so the low digits 456 remain. The return
    // value is the number of characters kept, not the number the full value would need.
    EXPECT_EQ(yb_u32_to_str(123456, buf, 4), 3);
    EXPECT_STREQ(buf, "456");
    char wide[24];
    EXPECT_EQ(yb_u64_to_str(1ULL << 40, wide, sizeof(wide)), 13);
    EXPECT_STREQ(wide, "1099511627776");
}

// The given length must consist entirely of digits, and the text may go on after it: "123" with
// length 2 is 12. Overflow is judged by value, not by digit count, so 23 characters with leading
// zeros still parse as 1.
TEST(TextToNumber, ExactLengthUnsigned) {
    struct Case {
        const char* text;
        u32 len;
        int result;
        u64 value;
    } cases[] = {
        {"123", 2, 0, 12},
        {"1a3", 3, ERR_INVALID_ARGUMENT, 7},
        {"12", 3, ERR_INVALID_ARGUMENT, 7},  // the terminator is not a digit
        {"5", 0, ERR_INVALID_ARGUMENT, 7},
        {"18446744073709551615", 20, 0, ULLONG_MAX},
        {"18446744073709551616", 20, ERR_INVALID_ARGUMENT, 7},  // overflow is refused, not wrapped
        {"99999999999999999999", 20, ERR_INVALID_ARGUMENT, 7},
        {"00000000000000000000001", 23, 0, 1},
        {"-1", 2, ERR_INVALID_ARGUMENT, 7},
    };
    for (const Case& c : cases) {
        // The 7 is a marker: a refused text must leave the output as it was.
        u64 value = 7;
        EXPECT_EQ(yb_str_to_u64(c.text, c.len, &value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    u64 value = 7;
    EXPECT_EQ(yb_str_to_u64(nullptr, 3, &value), ERR_INVALID_ARGUMENT);
}

// One sign character is accepted and counts towards the length. The negative range reaches one
// further than the positive: 9223372036854775808 is refused, but the same digits after a minus
// sign give LLONG_MIN.
TEST(TextToNumber, SignedWithSign) {
    struct Case {
        const char* text;
        int len;
        int result;
        i64 value;
    } cases[] = {
        {"-42", 3, 0, -42},
        {"+42", 3, 0, 42},
        {"42x", 2, 0, 42},
        {"42x", 3, ERR_INVALID_ARGUMENT, 0},
        {"", 0, ERR_INVALID_ARGUMENT, 0},
        {"9223372036854775807", 19, 0, LLONG_MAX},
        {"-9223372036854775808", 20, 0, LLONG_MIN},
        {"9223372036854775808", 19, ERR_INVALID_ARGUMENT, 0},
        {"-9223372036854775809", 20, ERR_INVALID_ARGUMENT, 0},
    };
    for (const Case& c : cases) {
        // Unlike the unsigned parser, this one sets the output to 0 on failure, so the 7 must not
        // survive in the refused cases.
        i64 value = 7;
        EXPECT_EQ(yb_str_to_i64_v2(c.text, c.len, &value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(TextToNumber, AtoiAndSmallHelpers) {
    // Leading spaces are skipped and parsing stops at the first non-digit, so trailing letters are
    // harmless. Text that does not start with a number gives 0, the same result as null.
    EXPECT_EQ(yb_atoi("  -17abc"), -17);
    EXPECT_EQ(yb_atoi("+8"), 8);
    EXPECT_EQ(yb_atoi("x1"), 0);
    EXPECT_EQ(yb_atoi(nullptr), 0);
    EXPECT_EQ(yb_atoi("99999999999999999999"), INT_MAX);  // saturates instead of undefined overflow
    EXPECT_EQ(yb_atoi("-99999999999999999999"), INT_MIN);
    EXPECT_EQ(yb_atoi("-2147483648"), INT_MIN);

    // Zero still takes one digit to write, so the count starts at 1.
    EXPECT_EQ(yb_digit_bit_count(0), 1u);
    EXPECT_EQ(yb_digit_bit_count(9), 1u);
    EXPECT_EQ(yb_digit_bit_count(10), 2u);
    EXPECT_EQ(yb_digit_bit_count(ULLONG_MAX), 20u);
    EXPECT_EQ(yb_abs(-5), 5);
    EXPECT_EQ(yb_abs(5), 5);

    const u8 a[3] = {1, 2, 3};
    const u8 b[3] = {1, 2, 4};
    EXPECT_EQ(yb_data_cmp(a, a, 3), 1);  // 1 means equal
    EXPECT_EQ(yb_data_cmp(a, b, 3), 0);
    // With length 0 there is nothing to differ, so the buffers count as equal.
    EXPECT_EQ(yb_data_cmp(a, b, 0), 1);
}

TEST(HexText, WritersAreUpperCaseAndBounded) {
    char two[3];
    EXPECT_EQ(char2hex(0xAB, two, 3), SUCCESS);
    EXPECT_STREQ(two, "AB");
    // One byte needs two digits and a terminator, so a size of 2 is refused.
    EXPECT_EQ(char2hex(0xAB, two, 2), -1);

    const u8 data[3] = {0x0F, 0xA0, 0x5C};
    char out[8];
    memset(out, '#', sizeof(out));
    // A third byte would need 6 characters. The writer stops at the last pair that fits and still
    // reports success, so the return value does not reveal the truncation.
    EXPECT_EQ(str2hex(data, 3, out, 5), SUCCESS);
    EXPECT_EQ(std::string(out, 6), "0FA0##");  // two whole bytes fit in 5, nothing more

    memset(out, '#', sizeof(out));
    // This writer is all or nothing: three bytes need 6 characters, and with room for 5 it fails
    // before touching the output.
    EXPECT_EQ(yb_cid_to_hex_string(data, 3, out, 5), -1);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(yb_cid_to_hex_string(data, 3, out, 6), SUCCESS);
    EXPECT_EQ(std::string(out, 7), "0FA05C#");  // no terminator
}

TEST(HexText, Readers) {
    u8 out[4] = {0};
    EXPECT_EQ(hex2str("0fA0z1", 6, out, 4), SUCCESS);
    EXPECT_EQ(out[0], 0x0F);
    EXPECT_EQ(out[1], 0xA0);
    EXPECT_EQ(out[2], 0x01);  // 'z' counts as 0
    // The previous call left 0x01 in out[2], so the buffer is cleared to make the next check prove
    // that the odd character wrote nothing.
    memset(out, 0, sizeof(out));
    EXPECT_EQ(hex2str("abcdef", 5, out, 4), SUCCESS);  // the odd last character is ignored
    EXPECT_EQ(out[2], 0);
    memset(out, 0, sizeof(out));
    EXPECT_EQ(hex2str("abcdef", 6, out, 1), SUCCESS);  // out bounds the pairs
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[1], 0);

    EXPECT_EQ(yb_hex_2_int('f'), 15);
    EXPECT_EQ(yb_hex_2_int('F'), 15);
    EXPECT_EQ(yb_hex_2_int('g'), 0);

    // Unlike hex2str, this reader rejects empty text, odd lengths and non-hex characters with -1.
    // As with ids, a value of all zeros returns 1 instead of 0.
    struct Case {
        const char* text;
        int result;
    } whole[] = {{"00ff", 0}, {"0000", 1}, {"", -1}, {"0g", -1}, {"abc", -1}};
    for (const Case& c : whole) {
        u8 bytes[4];
        EXPECT_EQ(yb_string_to_hex(c.text, bytes), c.result) << c.text;
    }
    EXPECT_EQ(yb_string_to_hex(nullptr, out), -1);

    // At most eight digits are accepted, counted after an optional 0x or 0X. Longer text gives 0,
    // which cannot be told from a real zero.
    struct Number {
        const char* text;
        u32 value;
    } numbers[] = {
        {"1A", 0x1A}, {"0x1A", 0x1A}, {"0XffFFffFF", 0xFFFFFFFF}, {"ffffffff", 0xFFFFFFFF},
        {"123456789", 0},   // 9 characters without the prefix
        {"0x123456789", 0}, // 9 digits after it
        {"1z", 0x10},       // non-hex counts as 0
    };
    for (const Number& n : numbers)
        EXPECT_EQ(yb_hexstr_2_int(n.text, static_cast<int>(strlen(n.text))), n.value) << n.text;
}

TEST(ByteOrder, SwapsUnconditionally) {
    EXPECT_EQ(yb_htons(0x1234), 0x3412);
    EXPECT_EQ(yb_ntohs(0x3412), 0x1234);
    EXPECT_EQ(yb_htonl(0x01020304u), 0x04030201u);
    EXPECT_EQ(yb_ntohl(0x04030201u), 0x01020304u);
    // The comparison with htonl holds on a little-endian host, because htonl leaves the value
    // alone on a big-endian one while these functions still swap.
    EXPECT_EQ(yb_htonl(0x01020304u), htonl(0x01020304u));  // this host is little-endian like the target
}

TEST(AddressText, DottedTextBothWays) {
    u32 address = 0;
    EXPECT_EQ(yb_inet_aton("192.168.1.5", &address), SUCCESS);
    EXPECT_EQ(address, htonl(0xC0A80105u));
    char text[16] = {0};
    // The writer adds no terminator, so the array starts zeroed and its last byte is held back
    // from the length.
    EXPECT_EQ(yb_inet_ntoa(address, text, sizeof(text) - 1), SUCCESS);
    EXPECT_STREQ(text, "192.168.1.5");

    char cut[8];
    memset(cut, '#', sizeof(cut));
    yb_inet_ntoa(address, cut, 4);
    EXPECT_EQ(std::string(cut, 5), "192.#");  // at most len characters, no terminator added

    struct Case {
        const char* text;
        int result;
    } cases[] = {
        {"255.255.255.255", ERR_BAD_IPV4_TEXT},  // indistinguishable from inet_addr's refusal
        {"1.2.3", SUCCESS},                      // inet_addr's short forms
        {"256.1.1.1", ERR_BAD_IPV4_TEXT},
        {"host.example", ERR_BAD_IPV4_TEXT},
        {"", ERR_BAD_IPV4_TEXT},
    };
    for (const Case& c : cases) {
        // A refused text must leave this marker value unchanged.
        u32 out = 7;
        EXPECT_EQ(yb_inet_aton(c.text, &out), c.result) << c.text;
        if (c.result != SUCCESS) {
            EXPECT_EQ(out, 7u) << c.text;
        }
    }
    EXPECT_EQ(yb_inet_aton(nullptr, &address), ERR_BAD_IPV4_TEXT);
    EXPECT_EQ(yb_inet_addr("10.0.0.1"), htonl(0x0A000001u));
    EXPECT_EQ(yb_inet_addr("bad"), 0xFFFFFFFFu);
}

TEST(CalendarTime, UtcBreakdown) {
    DATE_TIME date;
    ASSERT_EQ(yb_gm_time(1330931289, &date), SUCCESS);  // 2012-03-05 07:08:09 UTC, a Monday
    EXPECT_EQ(date.year, 2012);
    // Months count from 0, so March is 2.
    EXPECT_EQ(date.month, 2);
    EXPECT_EQ(date.day, 5);
    EXPECT_EQ(date.hour, 7);
    EXPECT_EQ(date.minute, 8);
    EXPECT_EQ(date.second, 9);
    EXPECT_EQ(date.weekday, 1);
    // Days of the year also count from 0. In the leap year 2012, 5 March comes after 31 + 29 + 4 =
    // 64 days.
    EXPECT_EQ(date.yearday, 64);

    // The non-zero fill makes the clearing visible: the refused time of -1 must leave year at 0,
    // not at the old bytes.
    memset(&date, 0x5A, sizeof(date));
    EXPECT_EQ(yb_gm_time(static_cast<time_t>(-1), &date), 1);
    EXPECT_EQ(date.year, 0);  // cleared first
    EXPECT_EQ(yb_gm_time(0, nullptr), 1);
}

// Seeding again with the same value must restart the sequence, so both numbers repeat in order.
TEST(RandomSequence, SameSeedSameSequence) {
    yb_srand(99);
    int a = yb_rand(), b = yb_rand();
    yb_srand(99);
    EXPECT_EQ(yb_rand(), a);
    EXPECT_EQ(yb_rand(), b);
}

TEST(ProcessExit, EndsWithTheStatus) {
    // The statement runs in a child process, so yb_exit ends that child and the test program
    // carries on.
    EXPECT_EXIT(yb_exit(3), ::testing::ExitedWithCode(3), "");
}

// Address and time texts are made on several threads at once; a helper sharing a static buffer
// hands one thread the other's text.
TEST(ConversionThreads, AddressAndTimeTextsDoNotMix) {
    // Both threads run the same conversions with different inputs, so text or a year taken from
    // the other thread fails the comparison. One mismatch in the 20000 rounds sets the flag to
    // false for good.
    auto worker = [](u32 address, time_t when, const char* text, int year, bool* ok) {
        *ok = true;
        for (int i = 0; i < 20000; ++i) {
            char out[16] = {0};
            DATE_TIME date;
            yb_inet_ntoa(address, out, sizeof(out) - 1);
            yb_gm_time(when, &date);
            if (strcmp(out, text) != 0 || date.year != year) *ok = false;
        }
    };
    // Each thread writes its own flag, and the flags are read after both joins, so the test adds
    // no data race of its own.
    bool ok1 = false, ok2 = false;
    std::thread t1(worker, htonl(0x0A000001u), time_t(0), "10.0.0.1", 1970, &ok1);
    std::thread t2(worker, htonl(0xC0A80105u), time_t(1330931289), "192.168.1.5", 2012, &ok2);
    t1.join();
    t2.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}
