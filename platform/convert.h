// Conversions every subsystem uses: numbers to and from text, bytes to and from hexadecimal text,
// byte order, IPv4 address text and the calendar breakdown of a time; also the process-wide
// random sequence and the process exit the engine calls on a fatal error.
// Nothing here keeps state, allocates or locks; every function may be called from any thread.
#pragma once

#include <time.h>

#include "platform/types.h"

// Calendar breakdown of a time (UTC from yb_gm_time).
typedef struct DATE_TIME {
    i32 second;
    i32 minute;
    i32 hour;
    i32 day;      // 1-31
    i32 month;    // 0-11
    i32 year;     // full, such as 2012
    i32 weekday;  // 0 Sunday
    i32 yearday;  // 0-365
} DATE_TIME;

// Numbers to text. The value is written in `radix` (2-16, digits "0123456789ABCDEF") into `out`
// of `len` bytes and terminated; when the digits do not fit, the len - 1 least significant ones
// are kept. 0 gives "0" (an empty text when len is 1). A negative value writes '-' and at most
// len - 2 digits of its magnitude; with len 2 or less it clears the whole buffer instead.
// Results: 0; 1624 for a radix outside 2-16, a null out or a len under 1 (nothing written).
int yb_u32toa(u32 value, char* out, int len, int radix);
int yb_u64toa(u64 value, char* out, int len, int radix);
int yb_i32toa(i32 value, char* out, int len, int radix);
int yb_i64toa(i64 value, char* out, int len, int radix);

// Decimal text through the platform formatter ("%u" / "%llu"); the formatter's count.
int yb_u32_to_str(u32 value, char* out, int len);
int yb_u64_to_str(u64 value, char* out, int len);

// Text to numbers.
// Exactly `len` decimal digits; 1624 when len is 0, text is null, a non-digit (the terminator
// included) comes among them or the value does not fit 64 bits. *out is written only on success.
int yb_str_to_u64(const char* text, u32 len, u64* out);
// *out = 0 first; an optional '-' or '+', then decimal digits up to `len` characters in all;
// 1624 when len is under 1, text or out is null, a non-digit comes or the value does not fit i64.
int yb_str_to_i64_v2(const char* text, int len, i64* out);
// Leading blanks, a sign and decimal digits up to the first non-digit; clamped to the int range;
// 0 for null.
int yb_atoi(const char* text);
// Number of decimal digits; 1 for 0.
u32 yb_digit_bit_count(u64 value);
// Absolute value; INT32_MIN stays itself.
int yb_abs(int value);
// 1 when the len bytes are equal (also for len 0 or less), else 0: the opposite sense of memcmp.
int yb_data_cmp(const u8* a, const u8* b, int len);

// Hexadecimal text; every writer uses upper-case digits, every reader takes either case.
// Two digits and a terminator into out; -1 when len is under 3.
int char2hex(u8 byte, char* out, int len);
// Two digits per byte, unterminated, for as many bytes as fit whole in out_len; 0.
int str2hex(const u8* data, int data_len, char* out, int out_len);
// Two digits per byte, unterminated; -1 when out_len is under 2 x data_len (nothing written).
int yb_cid_to_hex_string(const u8* data, int data_len, char* out, int out_len);
// One byte per whole pair of characters while out has room (an odd last character is ignored);
// a character that is not a hex digit counts as 0; 0.
int hex2str(const char* hex, int hex_len, u8* out, int out_len);
// Value 0-15 of a hex digit; 0 for any other character.
int yb_hex_2_int(char c);
// The whole terminated text as pairs of hex digits into out (strlen / 2 bytes): -1 when text is
// null or empty, out is null, or a non-hex character or a lone last digit comes; 1 when every
// byte is 0; else 0.
int yb_string_to_hex(const char* text, u8* out);
// A hex number of at most 8 digits in the first `len` characters, optionally after "0x"/"0X";
// 9 or 10 characters need that prefix and longer texts give 0; non-hex characters count as 0.
u32 yb_hexstr_2_int(const char* text, int len);

// Byte order: the calls swap unconditionally (the target is little-endian, the network big).
u16 yb_htons(u16 value);
u16 yb_ntohs(u16 value);
u32 yb_htonl(u32 value);
u32 yb_ntohl(u32 value);

// IPv4 address text.
// Dotted text of `address` (network order) copied with yb_strncpy: at most len characters, no
// terminator added when the text fills len; 0.
int yb_inet_ntoa(u32 address, char* out, int len);
// The address of a dotted text in network order; 1924 when the text is not one (255.255.255.255
// included) or null; *address is written only on success.
int yb_inet_aton(const char* text, u32* address);
// The C library's inet_addr: network order, 0xFFFFFFFF when invalid (also for null).
u32 yb_inet_addr(const char* text);

// UTC breakdown of `when`; the record is cleared first whenever it is given. 0, or 1 when out is
// null, when is -1 or the conversion fails.
int yb_gm_time(time_t when, DATE_TIME* out);

// The C library's process-wide rand() sequence; callers seed it with the current time.
int yb_rand(void);
int yb_srand(u32 seed);
// Ends the process with `status`.
[[noreturn]] void yb_exit(int status);
