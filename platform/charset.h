// Charset conversion between GBK, BIG5, UTF-8 and UCS-2 with built-in tables, and the guess of
// which of GBK, BIG5 and UTF-8 a text is in. Names of files, torrents and links pass through here.
// When ICU is loaded (platform/charset_icu.h) the byte-string converters and the guess use it.
// Stateless: every function may be called from any thread. Texts are byte strings with a
// terminator; lengths never count it.
#pragma once

#include "platform/types.h"

// Result of the code-page guess.
enum CODE_PAGE {
    CODE_PAGE_ASCII = 0,  // plain ASCII or undetermined
    CODE_PAGE_GBK = 1,
    CODE_PAGE_UTF8 = 2,
    CODE_PAGE_BIG5 = 3,
};

enum {
    YB_NO_CHAR = 0xFFFF,  // table value of a code without a character
    GBK_TABLE_SIZE = 21877,
    GBK_PART2_SIZE = 868,
    BIG5_TABLE_SIZE = 13712,
};

// Byte-string converters: 0 or -1. src_len must be the length of src up to its terminator.
// With dst, *dst_len is its capacity on entry; the whole capacity is cleared, and on success
// *dst_len is the number of bytes written. The output and its terminator must fit: a pair is
// converted only while 3 (to UTF-8) or 2 (to GBK/BIG5) bytes are left. Null dst is a size query:
// *dst_len = bytes needed, 0 (with ICU loaded, -1: there is no size query). Any failure (a character without a form in the target, a UTF-8 lead
// of 0xF0 or above, a wrong src_len, too small a buffer) gives *dst_len = 0 and -1.
int yb_gbk_2_utf8(const char* src, u32 src_len, char* dst, u32* dst_len);
int yb_big5_2_utf8(const char* src, u32 src_len, char* dst, u32* dst_len);
int yb_utf8_2_gbk(const char* src, u32 src_len, char* dst, u32* dst_len);
int yb_utf8_2_big5(const char* src, u32 src_len, char* dst, u32* dst_len);
int yb_big5_2_gbk(const char* src, u32 src_len, char* dst, u32* dst_len);

// GBK or BIG5 to UCS-2 (host order), counted in units, the same rules; one unit stays spare.
int yb_gbk_2_unicode(const char* src, u32 src_len, u16* dst, u32* dst_len);
int yb_big5_2_unicode(const char* src, u32 src_len, u16* dst, u32* dst_len);
// UTF-8 to UCS-2. -1 for a null src or, with dst, a capacity of 0. With dst: converts until src_len
// is used up, the next lead is 0xF0 or above, or fewer than two units would stay unused; success
// with *dst_len = units written. A byte with its top bit set that starts no character gives -1.
// Without dst: the number of characters.
int yb_utf8_2_unicode(const char* src, u32 src_len, u16* dst, u32* dst_len);
// UCS-2 to UTF-8. -1 for a null src or dst_len, or with dst a capacity of 0. Without dst: the
// UTF-8 length of all units. With dst: stops at a unit above 0xFFE5 or when fewer than 4 bytes of
// room are left; *dst_len = bytes written; 0.
int yb_unicode_2_utf8(const u16* src, u32 units, u8* dst, u32* dst_len);
// UCS-2 to GBK, up to `units` units or a 0 unit; one byte stays spare. -1 (*dst_len = 0) for a
// unit without a GBK form or too small a buffer. Without dst: the bytes needed.
int yb_unicode_2_gbk(const u16* src, int units, char* dst, u32* dst_len);

// String forms of the converters above: the same built-in rules (never ICU, so a null dst is always
// a size query), but success gives the number of multi-byte characters converted (GBK/BIG5 pairs,
// UTF-8 characters of 2 or 3 bytes, UCS-2 units that became two GBK bytes) instead of 0. -1 and
// *dst_len = 0 on failure, as there.
int yb_gbk_2_unicode_str(const char* src, u32 src_len, u16* dst, u32* dst_len);
int yb_big5_2_unicode_str(const char* src, u32 src_len, u16* dst, u32* dst_len);
int yb_gbk_2_utf8_str(const char* src, u32 src_len, char* dst, u32* dst_len);
int yb_big5_2_utf8_str(const char* src, u32 src_len, char* dst, u32* dst_len);
int yb_utf8_2_gbk_str(const char* src, u32 src_len, char* dst, u32* dst_len);
int yb_utf8_2_big5_str(const char* src, u32 src_len, char* dst, u32* dst_len);
int yb_big5_2_gbk_str(const char* src, u32 src_len, char* dst, u32* dst_len);
int yb_unicode_2_gbk_str(const u16* src, int units, char* dst, u32* dst_len);

// The code page of a terminated text; 0 for null. ICU's detector when it is loaded, else the
// built-in guess: the text read as GBK/BIG5 pairs and as UTF-8, then a decision on the counts.
int yb_conjecture_code_page(const char* text);
// The built-in guess alone.
int yb_conjecture_code_page_impl(const char* text);

// Any of the three code pages to UTF-8 or GBK, by the guess. -1 when len is 0 or src or dst_len is
// null. A text already in the target (or plain ASCII) is copied with its terminator: without dst
// *dst_len = len; with dst it must fit (len < capacity, else -1 and *dst_len = 0). Other texts go
// through the converters above.
int yb_any_format_to_utf8(const char* src, u32 len, char* dst, u32* dst_len);
int yb_any_format_to_gbk(const char* src, u32 len, char* dst, u32* dst_len);
// Any of the three to UCS-2 by the guess (ASCII and UTF-8 through yb_utf8_2_unicode).
int yb_any_format_to_unicode(const char* src, u32 len, u16* dst, u32* dst_len);

// One character. The *_2_utf8_char functions return the UTF-8 length written (1 to 3), the others
// 0 (yb_big5_2_gbk_char: 2); -1 when the character has no form in the target. `pair` is the lead
// byte and the trail byte; `utf8` is one UTF-8 character of 2 or 3 bytes.
int yb_gbk_2_utf8_char(const char* pair, char* out);
int yb_big5_2_utf8_char(const char* pair, char* out);
int yb_utf8_2_gbk_char(const char* utf8, char* out);
int yb_utf8_2_big5_char(const char* utf8, char* out);
int yb_gbk_2_unicode_char(const char* pair, u16* out);
int yb_big5_2_unicode_char(const char* pair, u16* out);
int yb_big5_2_gbk_char(const char* pair, char* out);

// One UCS-2 unit to UTF-8 into out (room for 3 bytes): the length written, 1 to 3; -1 for a unit
// above 0xFFE5 or a null out.
int yb_unicode_to_uft8(u16 unicode, char* out);
// The UTF-8 character at utf8 (1 to 3 bytes, decoded as yb_utf8_2_unicode does). 0xFFFF for a
// terminator, a lead of 0xF0 or above, or a byte that starts no character; *out_length (may be
// null) = bytes it took, 0 then.
u16 yb_uft8_to_unicode(const char* utf8, u32* out_length);
// One UCS-2 unit to its two GBK bytes (lead first) in out: 0, or -1 when it has no two-byte form
// (units below 0x80 included).
int yb_unidoe_2_gbk_char(u16 unicode, char* out);
// 1 when the bytes of text up to len (or its terminator) are all plain ASCII (below 0x80), else 0;
// 0 for a null text.
int yb_is_acp_page_code(const char* text, u32 len);

// Index maps: code to table index (-1 when the code has none), index to code (0xFFFF past the
// table), Unicode value to index (-1 when none) and index to Unicode value (0xFFFF when none).
int yb_get_gbk_char_index(u16 code);
u16 yb_get_gbk_char_value(int index);
int yb_get_gbk_unicode_char_index(u16 unicode);
u16 yb_get_gbk_unicode_char_value(int index);
int yb_get_big5_char_index(u16 code);
u16 yb_get_big5_char_value(int index);
int yb_get_big5_unicode_char_index(u16 unicode);
u16 yb_get_big5_unicode_char_value(int index);

// 1 when the code has an index and a character that maps back to the same code, else 0.
int is_gbk_char(u16 code);
int is_big5_char(u16 code);

// Class of a GBK code.
enum {
    GBK_TYPE_GB2312_HANZI = 1,    // rows B0-D8, trail A0-FE
    GBK_TYPE_HANZI_2 = 3,         // rows D9-F7, trail A0-FE
    GBK_TYPE_GBK3 = 4,            // lead 81-A0, trail 40-FE
    GBK_TYPE_GBK4 = 8,            // lead AA-FE, trail 40-A0
    GBK_TYPE_GB2312_SYMBOL = 16,  // rows A1-A9, trail A0-EF
    GBK_TYPE_GBK5 = 32,           // lead A8-A9, trail 40-95
    GBK_TYPE_OTHER = 128,
};
int yb_get_gbk_type(u16 code);
int yb_is_gbk_type(int flags, int mask);

// Index of key in the ascending array values[0..count), or -1.
int yb_binary_search(const u16* values, u16 key, int count);
// The same by a linear scan (the first match), for arrays that are not sorted.
int yb_one_by_one_search(const u16* values, u16 key, int count);
// The same over values[first..last], where entries of 0xFFFF may sit between the sorted ones.
int yb_binary_search_partial(const u16* values, u16 key, int first, int last);
