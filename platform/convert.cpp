// Number, hex, byte-order, address and time conversions. The address and time helpers use the
// reentrant C library calls (inet_ntop, gmtime_r): they run on several threads at once.

#include "platform/convert.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/string_util.h"

namespace {

const char kDigits[] = "0123456789ABCDEF";

constexpr int kMinRadix = 2;
// The upper bound is the length of kDigits: a larger radix would index past its last digit.
constexpr int kMaxRadix = 16;
constexpr u64 kI64Limit = u64(1) << 63;  // magnitude of INT64_MIN

int write_number(u64 magnitude, bool negative, char* out, int len, int radix);
bool is_decimal(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c);  // 0-15, or -1 for a non-hex character

}  // namespace

int yb_u32toa(u32 value, char* out, int len, int radix) {
    return write_number(value, false, out, len, radix);
}

int yb_u64toa(u64 value, char* out, int len, int radix) {
    return write_number(value, false, out, len, radix);
}

int yb_i32toa(i32 value, char* out, int len, int radix) {
    // Widening to i64 first gives INT32_MIN a magnitude, 2147483648. The sign is written apart
    // from the digits in every radix, so -255 in radix 16 becomes "-FF" and not a two's complement
    // pattern.
    return yb_i64toa(value, out, len, radix);
}

int yb_i64toa(i64 value, char* out, int len, int radix) {
    // The magnitude is formed in u64 so that INT64_MIN has one.
    u64 magnitude = value < 0 ? 0 - static_cast<u64>(value) : static_cast<u64>(value);
    return write_number(magnitude, value < 0, out, len, radix);
}

int yb_u32_to_str(u32 value, char* out, int len) {
    return yb_snprintf(out, len, "%u", value);
}

int yb_u64_to_str(u64 value, char* out, int len) {
    // %llu needs exactly unsigned long long, while u64 may be another type of the same width.
    return yb_snprintf(out, len, "%llu", static_cast<unsigned long long>(value));
}

int yb_str_to_u64(const char* text, u32 len, u64* out) {
    if (text == nullptr || out == nullptr || len == 0) return ERR_INVALID_ARGUMENT;
    u64 value = 0;
    for (u32 i = 0; i < len; ++i) {
        if (!is_decimal(text[i])) return ERR_INVALID_ARGUMENT;  // also stops at the terminator
        u32 digit = static_cast<u32>(text[i] - '0');
        // Rearranged from value * 10 + digit > UINT64_MAX so that the test itself cannot wrap.
        // With value 1844674407370955161 a digit 5 gives the largest u64 and passes; a digit 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return ERR_INVALID_ARGUMENT;
        value = value * 10 + digit;
    }
    *out = value;
    return SUCCESS;
}

int yb_str_to_i64_v2(const char* text, int len, i64* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = 0;
    if (text == nullptr || len < 1) return ERR_INVALID_ARGUMENT;
    int i = 0;
    bool negative = text[0] == '-';
    if (text[0] == '-' || text[0] == '+') i = 1;
    // The negative side reaches one further: "-9223372036854775808" is accepted, while the same
    // digits without the sign are refused at the last 8.
    u64 limit = negative ? kI64Limit : kI64Limit - 1;
    u64 magnitude = 0;
    for (; i < len; ++i) {
        if (!is_decimal(text[i])) return ERR_INVALID_ARGUMENT;
        u32 digit = static_cast<u32>(text[i] - '0');
        if (magnitude > (limit - digit) / 10) return ERR_INVALID_ARGUMENT;
        magnitude = magnitude * 10 + digit;
    }
    *out = negative ? static_cast<i64>(0 - magnitude) : static_cast<i64>(magnitude);
    return SUCCESS;
}

int yb_atoi(const char* text) {
    if (text == nullptr) return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    // Saturate instead of overflowing: atoi's result is undefined past the int range.
    const i64 limit = negative ? -i64(INT32_MIN) : i64(INT32_MAX);
    i64 magnitude = 0;
    for (; is_decimal(*text); ++text) {
        // magnitude is at most 2147483648 here, so ten times that plus a digit fits i64 and the
        // clamp can come afterwards.
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > limit) {
            magnitude = limit;
            while (is_decimal(text[1])) ++text;
        }
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

u32 yb_digit_bit_count(u64 value) {
    u32 count = 1;
    // Each division by ten drops one digit: 1000, 100, 10, 1 makes three steps, so the count is 4.
    for (; value >= 10; value /= 10) ++count;
    return count;
}

int yb_abs(int value) {
    // Negating in u32 avoids signed overflow: for INT32_MIN, 0 - 0x80000000 is 0x80000000 again,
    // which converts back to INT32_MIN.
    return value < 0 ? static_cast<int>(0u - static_cast<u32>(value)) : value;
}

int yb_data_cmp(const u8* a, const u8* b, int len) {
    if (len <= 0) return 1;
    return memcmp(a, b, static_cast<size_t>(len)) == 0 ? 1 : 0;
}

int char2hex(u8 byte, char* out, int len) {
    if (out == nullptr || len < 3) return -1;
    out[0] = kDigits[byte >> 4];
    out[1] = kDigits[byte & 0x0F];
    out[2] = '\0';
    return SUCCESS;
}

int str2hex(const u8* data, int data_len, char* out, int out_len) {
    // The test is on the second digit's index, so half a pair is not written: with out_len 5,
    // bytes 0 and 1 fill out[0] to out[3] and out[4] stays as it was.
    for (int i = 0; i < data_len && 2 * i + 1 < out_len; ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0x0F];
    }
    return SUCCESS;
}

int yb_cid_to_hex_string(const u8* data, int data_len, char* out, int out_len) {
    // Doubled in 64 bits, since 2 * data_len would overflow an int from 2^30 on. Past this check
    // the loop in str2hex cannot stop early for lack of room.
    if (data_len < 0 || out_len < 2 * i64(data_len)) return -1;
    return str2hex(data, data_len, out, out_len);
}

int hex2str(const char* hex, int hex_len, u8* out, int out_len) {
    for (int i = 0, o = 0; i + 1 < hex_len && o < out_len; i += 2, ++o)
        out[o] = static_cast<u8>(yb_hex_2_int(hex[i]) << 4 | yb_hex_2_int(hex[i + 1]));
    return SUCCESS;
}

int yb_hex_2_int(char c) {
    int value = hex_value(c);
    return value < 0 ? 0 : value;
}

int yb_string_to_hex(const char* text, u8* out) {
    if (text == nullptr || text[0] == '\0' || out == nullptr) return -1;
    bool all_zero = true;
    for (size_t i = 0; text[i] != '\0'; i += 2) {
        int high = hex_value(text[i]);
        // The terminator makes low -1, so a lone last digit returns before i += 2 could step past
        // the end of the text.
        int low = text[i + 1] == '\0' ? -1 : hex_value(text[i + 1]);
        // Bytes before the bad pair are already stored: "0A1G" leaves 0x0A in out[0] and returns
        // -1.
        if (high < 0 || low < 0) return -1;
        out[i / 2] = static_cast<u8>(high << 4 | low);
        if (out[i / 2] != 0) all_zero = false;
    }
    return all_zero ? 1 : 0;
}

u32 yb_hexstr_2_int(const char* text, int len) {
    if (text == nullptr || len <= 0) return 0;
    int i = 0;
    if (len >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
    // i counts the prefix, so the limit applies to the digits alone: "0x12345678" with len 10
    // passes, "123456789" with len 9 gives 0.
    if (len - i > 8) return 0;
    u32 value = 0;
    for (; i < len && text[i] != '\0'; ++i) value = value << 4 | static_cast<u32>(yb_hex_2_int(text[i]));
    return value;
}

// The operands are promoted to int, so the cast must drop the bits above 16: 0x1234 gives
// 0x123412, cut to 0x3412.
u16 yb_htons(u16 value) { return static_cast<u16>(value << 8 | value >> 8); }
u16 yb_ntohs(u16 value) { return yb_htons(value); }

u32 yb_htonl(u32 value) {
    return (value << 24) | ((value << 8) & 0x00FF0000u) | ((value >> 8) & 0x0000FF00u) | (value >> 24);
}
u32 yb_ntohl(u32 value) { return yb_htonl(value); }

int yb_inet_ntoa(u32 address, char* out, int len) {
    char text[INET_ADDRSTRLEN] = {0};
    struct in_addr in;
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, sizeof(text));
    return yb_strncpy(out, text, len);
}

int yb_inet_aton(const char* text, u32* address) {
    if (text == nullptr || address == nullptr) return ERR_BAD_IPV4_TEXT;
    in_addr_t value = inet_addr(text);
    if (value == INADDR_NONE) return ERR_BAD_IPV4_TEXT;
    *address = value;
    return SUCCESS;
}

u32 yb_inet_addr(const char* text) {
    return text == nullptr ? INADDR_NONE : inet_addr(text);
}

int yb_gm_time(time_t when, DATE_TIME* out) {
    if (out == nullptr) return 1;
    memset(out, 0, sizeof(*out));
    // -1 is what time() returns on failure, so it is refused although gmtime_r would read it as
    // the second before 1970.
    if (when == static_cast<time_t>(-1)) return 1;
    struct tm tm;
    if (gmtime_r(&when, &tm) == nullptr) return 1;
    out->second = tm.tm_sec;
    out->minute = tm.tm_min;
    out->hour = tm.tm_hour;
    out->day = tm.tm_mday;
    out->month = tm.tm_mon;
    out->year = tm.tm_year + 1900;
    out->weekday = tm.tm_wday;
    out->yearday = tm.tm_yday;
    return SUCCESS;
}

int yb_rand(void) {
    return rand();
}

int yb_srand(u32 seed) {
    srand(seed);
    return SUCCESS;
}

void yb_exit(int status) {
    // exit, unlike _exit, runs atexit handlers and static destructors and flushes stdio before the
    // process ends.
    exit(status);
}

namespace {

// Digits are produced least significant first and reversed at the end, so a number that does not
// fit keeps its lowest-order digits (the formatter relies on this).
int write_number(u64 magnitude, bool negative, char* out, int len, int radix) {
    if (out == nullptr || len < 1 || radix < kMinRadix || radix > kMaxRadix) return ERR_INVALID_ARGUMENT;
    // '-', one digit and the terminator need 3 bytes; with less, only zeros are written, yet the
    // result is SUCCESS.
    if (negative && len <= 2) {
        memset(out, 0, static_cast<size_t>(len));
        return SUCCESS;
    }
    int pos = 0;
    if (negative) out[pos++] = '-';
    const int first_digit = pos;
    const int max_digits = len - 1 - pos;
    // The zero test comes after the write so that 0 yields one digit. For 12345 in radix 10 with
    // len 4, max_digits is 3: '5', '4', '3' are written and then reversed to "345".
    for (int count = 0; count < max_digits; ++count) {
        out[pos++] = kDigits[magnitude % static_cast<u32>(radix)];
        magnitude /= static_cast<u32>(radix);
        if (magnitude == 0) break;
    }
    out[pos] = '\0';
    // Starting at first_digit keeps the '-' in front while the digits swap places.
    for (int lo = first_digit, hi = pos - 1; lo < hi; ++lo, --hi) {
        char c = out[lo];
        out[lo] = out[hi];
        out[hi] = c;
    }
    return SUCCESS;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace
