// Charset conversion with the built-in GBK and BIG5 tables (generated into charset_tables.inc)
// and the code-page guess. Called from the engine and manager threads; keeps no state.

#include "platform/charset.h"

#include <string.h>

#include "platform/charset_icu.h"

namespace {

#include "platform/charset_tables.inc"

// Source or target of a conversion. The table helpers test for CHARSET_GBK alone and take any
// other value as BIG5, so CHARSET_UTF8 and CHARSET_UCS2 must be dealt with before a call reaches
// them.
enum Charset { CHARSET_GBK, CHARSET_BIG5, CHARSET_UTF8, CHARSET_UCS2 };

const u8 GBK_SINGLE_MAX = 0x80;   // GBK bytes up to this stand for themselves
const u8 BIG5_SINGLE_MAX = 0xA0;  // and BIG5 bytes up to this
// Highest unit that yb_unicode_2_utf8 and yb_unicode_to_uft8 accept. utf8_encode does not test it,
// so the limit belongs to those callers.
const u16 UTF8_MAX_ENCODED = 0xFFE5;
// First index of each GBK region after the first, which holds 32 leads (81 to A0) of 190 trails,
// or 6080 codes. Part 2 is a listed set of 868 codes, region 3 has 6 rows of 96, region 4 has 72
// rows of 190 and region 5 has 7 rows of 96, ending at 21875. Both index maps and the order of
// gbk_unicode_charset depend on these numbers, so they change together or not at all.
const int GBK_PART2_FIRST = 6080;
const int GBK_REGION3_FIRST = 6948;
const int GBK_REGION4_FIRST = 7524;
const int GBK_REGION5_FIRST = 21204;
const int GBK_LAST_INDEX = 21875;

inline u8 lead_of(u16 code) { return static_cast<u8>(code >> 8); }
inline u8 trail_of(u16 code) { return static_cast<u8>(code & 0xFF); }
// Both bytes go through u8 first: a plain char may be signed, and a sign-extended trail would
// overwrite the lead. Bytes D6 D0 give 0xD6D0.
inline u16 pair_code(const char* p) { return static_cast<u16>(static_cast<u8>(p[0]) << 8 | static_cast<u8>(p[1])); }

// Trail offset of the 190-wide GBK rows (0x7F is no trail).
inline int gbk_trail_offset(u8 trail) { return trail - 0x40 - (trail > 0x7F ? 1 : 0); }
// Inverse of gbk_trail_offset: offset 0x3E is trail 7E and 0x3F jumps to 80, stepping over 7F. In
// the 96-wide rows the last offset, 95, gives A0.
inline u8 gbk_trail_from_offset(int offset) { return static_cast<u8>(offset + 0x40 + (offset >= 0x3F ? 1 : 0)); }

// Binary search through an index: table stays in code order, while order lists table positions by
// ascending unicode value. The result is a position in table, not in order, and -1 when nothing
// matches. count is the length of order.
int reverse_lookup(const u16* table, const u16* order, int count, u16 unicode) {
    int low = 0;
    int high = count - 1;
    while (low <= high) {
        int mid = low + (high - low) / 2;
        u16 value = table[order[mid]];
        if (value == unicode) return order[mid];
        if (value < unicode) {
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    return -1;
}

// UCS-2 unit to GBK or BIG5 code; 0 when it has none.
u16 unicode_to_code(u16 unicode, Charset to) {
    // ASCII also gives 0, so a caller that wants to pass ASCII through has to do it before asking
    // here.
    if (unicode < 0x80 || unicode == YB_NO_CHAR) return 0;
    int index = to == CHARSET_GBK ? yb_get_gbk_unicode_char_index(unicode) : yb_get_big5_unicode_char_index(unicode);
    if (index < 0) return 0;
    return to == CHARSET_GBK ? yb_get_gbk_char_value(index) : yb_get_big5_char_value(index);
}

// GBK or BIG5 pair to its unit; YB_NO_CHAR when it has none.
u16 code_to_unicode(u16 code, Charset from) {
    // A code with no index arrives as -1, which the value lookup turns into YB_NO_CHAR, so the two
    // calls chain without a test between them.
    if (from == CHARSET_GBK) return yb_get_gbk_unicode_char_value(yb_get_gbk_char_index(code));
    return yb_get_big5_unicode_char_value(yb_get_big5_char_index(code));
}

// Writes 1 to 3 bytes without a terminator and returns how many; out needs room for 3. 0x4E2D
// becomes E4 B8 AD. A surrogate is encoded like any other unit, as three bytes.
int utf8_encode(u16 unicode, char* out) {
    if (unicode < 0x80) {
        out[0] = static_cast<char>(unicode);
        return 1;
    }
    if (unicode < 0x800) {
        out[0] = static_cast<char>(0xC0 | unicode >> 6);
        out[1] = static_cast<char>(0x80 | (unicode & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | unicode >> 12);
    out[1] = static_cast<char>(0x80 | ((unicode >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (unicode & 0x3F));
    return 3;
}

// One UTF-8 character of `length` (2 or 3) bytes.
u16 utf8_decode(const u8* p, int length) {
    // The masks drop the marker bits: E4 B8 AD gives 4, 38 and 2D, joined to 0x4E2D. Nothing is
    // validated here, so callers check the bytes first.
    if (length == 3) return static_cast<u16>((p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
    return static_cast<u16>((p[0] & 0x1F) << 6 | (p[1] & 0x3F));
}

// True only when the first zero byte stands exactly at src_len. The converters rely on it to read
// src[i + 1] at the last byte, where they find the terminator. An embedded zero makes the whole
// conversion fail.
bool src_length_matches(const char* src, u32 src_len) { return strnlen(src, src_len + 1) == src_len; }

// Output of a byte or unit converter: counts only when there is no buffer.
template <typename Unit>
struct Output {
    // Null means a sizing run: put then only adds to used and no limit applies.
    Unit* dst;
    // Counted in units, not bytes, hence the sizeof in the copies.
    u32 capacity;
    u32 used;

    // need_left may be more than n, to demand room for the longest form of a character, but must
    // not be less. That keeps used within capacity, so the subtraction cannot wrap.
    bool put(const Unit* units, u32 n, u32 need_left) {
        if (dst != nullptr) {
            if (capacity - used < need_left) return false;
            memcpy(dst + used, units, n * sizeof(Unit));
        }
        used += n;
        return true;
    }
    // The terminator, or the spare unit, must still fit.
    bool finish() const { return dst == nullptr || used < capacity; }
};

// A converted character: one unit, or its UTF-8 or GBK bytes.
bool put_unicode(Output<u16>* out, u16 unicode, Charset) { return out->put(&unicode, 1, 1); }

// Byte output: UTF-8 is encoded directly and asks for 3 free bytes even for a shorter character;
// for GBK or BIG5 the unit goes back through the tables.
bool put_unicode(Output<char>* out, u16 unicode, Charset to) {
    if (to == CHARSET_UTF8) {
        char bytes[3];
        return out->put(bytes, static_cast<u32>(utf8_encode(unicode, bytes)), 3);
    }
    u16 code = unicode_to_code(unicode, to);
    char bytes[2] = {static_cast<char>(lead_of(code)), static_cast<char>(trail_of(code))};
    // A unit without a code in the target charset fails the conversion; testing code first keeps
    // two zero bytes out of the output.
    return code != 0 && out->put(bytes, 2, 2);
}

// Common failure exit: wipes the whole buffer and sets the length to 0, so a caller that ignores
// the result finds an empty string and not half a text. dst_len must already be known to be
// non-null.
template <typename Unit>
int fail(Unit* dst, u32 capacity, u32* dst_len) {
    if (dst != nullptr) memset(dst, 0, capacity * sizeof(Unit));
    *dst_len = 0;
    return -1;
}

// GBK or BIG5 to UTF-8, GBK or UCS-2 on the built-in tables: the number of pairs converted, or -1.
template <typename Unit>
int convert_from_double_byte(const char* src, u32 src_len, Unit* dst, u32* dst_len, Charset from, Charset to) {
    if (dst_len == nullptr) return -1;
    // For a sizing run the incoming *dst_len is ignored, so the caller need not set it.
    u32 capacity = dst != nullptr ? *dst_len : 0;
    if (src == nullptr || !src_length_matches(src, src_len)) return fail(dst, capacity, dst_len);
    // Clearing first is what terminates the output: the loop writes no zero itself, and finish
    // makes sure at least one cleared unit is left.
    if (dst != nullptr) memset(dst, 0, capacity * sizeof(Unit));
    Output<Unit> out{dst, capacity, 0};
    const u8 single_max = from == CHARSET_GBK ? GBK_SINGLE_MAX : BIG5_SINGLE_MAX;
    int pairs = 0;
    for (u32 i = 0; i < src_len;) {
        u8 byte = static_cast<u8>(src[i]);
        // Single bytes are copied by value, and so is a lead byte that stands last with only the
        // terminator after it. Without that second test the terminator would be taken as a trail
        // and i would pass the end.
        if (byte <= single_max || src[i + 1] == 0) {
            Unit unit = static_cast<Unit>(byte);
            if (!out.put(&unit, 1, 1)) return fail(dst, capacity, dst_len);
            i += 1;
            continue;
        }
        u16 unicode = code_to_unicode(pair_code(src + i), from);
        bool ok = unicode != YB_NO_CHAR && put_unicode(&out, unicode, to);
        if (!ok) return fail(dst, capacity, dst_len);
        // Only pairs count, so pure ASCII text returns 0, which is success; failure is the
        // negative value.
        pairs++;
        i += 2;
    }
    // An exact fill fails: three ASCII bytes pass put with a capacity of 3, but used is then not
    // below capacity. The caller needs the length from a sizing run plus one.
    if (!out.finish()) return fail(dst, capacity, dst_len);
    *dst_len = out.used;
    return pairs;
}

// Length of the UTF-8 character at p for the GBK/BIG5 converters: 2 or 3, 0 when p starts none.
int utf8_char_length(const u8* p) {
    // Reading p[1] stays inside the string because p[0] is not the terminator at this point. The
    // third byte of a 3-byte form is not looked at; callers test it against zero.
    if (p[0] < 0xC0 || (p[1] & 0x80) == 0) return 0;
    return p[0] >= 0xE0 ? 3 : 2;
}

// UTF-8 to GBK or BIG5 on the built-in tables: the number of multi-byte characters, or -1.
int convert_from_utf8(const char* src, u32 src_len, char* dst, u32* dst_len, Charset to) {
    if (dst_len == nullptr) return -1;
    u32 capacity = dst != nullptr ? *dst_len : 0;
    if (src == nullptr || !src_length_matches(src, src_len)) return fail(dst, capacity, dst_len);
    if (dst != nullptr) memset(dst, 0, capacity);
    Output<char> out{dst, capacity, 0};
    int characters = 0;
    for (u32 i = 0; i < src_len;) {
        const u8* p = reinterpret_cast<const u8*>(src + i);
        // Leads from F0 start four-byte characters, which do not fit a u16 unit. The test has to
        // precede utf8_char_length, which would call them 3 bytes long.
        if (p[0] >= 0xF0) return fail(dst, capacity, dst_len);
        int length = utf8_char_length(p);
        // Besides ASCII this copies a stray continuation byte, or a lead with no continuation
        // after it, unchanged and uncounted.
        if (length == 0) {
            if (!out.put(src + i, 1, 1)) return fail(dst, capacity, dst_len);
            i += 1;
            continue;
        }
        // The text ends inside the character; going on would decode the terminator as its third
        // byte.
        if (length == 3 && p[2] == 0) return fail(dst, capacity, dst_len);
        u16 code = unicode_to_code(utf8_decode(p, length), to);
        char bytes[2] = {static_cast<char>(lead_of(code)), static_cast<char>(trail_of(code))};
        if (code == 0 || !out.put(bytes, 2, 2)) return fail(dst, capacity, dst_len);
        characters++;
        i += static_cast<u32>(length);
    }
    if (!out.finish()) return fail(dst, capacity, dst_len);
    *dst_len = out.used;
    return characters;
}

// UCS-2 to GBK: the number of units that became two bytes, or -1.
int convert_unicode_to_gbk(const u16* src, int units, char* dst, u32* dst_len) {
    // With no dst_len there is nowhere to report a length, so this exit leaves the buffer as it
    // was, unlike those through fail.
    if (src == nullptr || dst_len == nullptr) return -1;
    u32 capacity = dst != nullptr ? *dst_len : 0;
    if (dst != nullptr) memset(dst, 0, capacity);
    Output<char> out{dst, capacity, 0};
    int pairs = 0;
    // Stops at units or at a zero unit, whichever comes first, so the source need not be
    // terminated when units is exact.
    for (int i = 0; i < units && src[i] != 0; i++) {
        char bytes[2] = {static_cast<char>(src[i]), 0};
        u32 n = 1;
        if (src[i] >= 0x80) {
            u16 code = unicode_to_code(src[i], CHARSET_GBK);
            if (code == 0) return fail(dst, capacity, dst_len);
            bytes[0] = static_cast<char>(lead_of(code));
            bytes[1] = static_cast<char>(trail_of(code));
            n = 2;
        }
        // Asking for 2 bytes even for an ASCII unit costs nothing extra: the second byte is the
        // one finish will want for the terminator.
        if (!out.put(bytes, n, 2)) return fail(dst, capacity, dst_len);
        if (n == 2) pairs++;
    }
    if (!out.finish()) return fail(dst, capacity, dst_len);
    *dst_len = out.used;
    return pairs;
}

// The base converters report success as 0, whatever the count.
int as_status(int count) { return count < 0 ? -1 : 0; }

// Used when the text already has the wanted charset. Null dst is a sizing run that reports len
// without the terminator. On failure the buffer is not cleared, only the length is set to 0.
int copy_text(const char* src, u32 len, char* dst, u32* dst_len) {
    if (dst == nullptr) {
        *dst_len = len;
        return 0;
    }
    // A text that does not fit with its terminator is a failure, not a silent cut.
    if (len >= *dst_len) {
        *dst_len = 0;
        return -1;
    }
    // len is below the capacity here, so dst[len] is in range: a text of 4 bytes needs a capacity
    // of at least 5.
    memcpy(dst, src, len);
    dst[len] = '\0';
    *dst_len = len;
    return 0;
}

}  // namespace

// Uses ICU when it loads and the built-in tables otherwise, as do the four byte converters after
// it. The target charset is the first argument of the ICU call, the source the second.
int yb_gbk_2_utf8(const char* src, u32 src_len, char* dst, u32* dst_len) {
    if (yb_load_icu_function()) return yb_icu_ucnv_convert_ex("utf8", "gbk", src, src_len, dst, dst_len);
    return as_status(convert_from_double_byte(src, src_len, dst, dst_len, CHARSET_GBK, CHARSET_UTF8));
}

int yb_big5_2_utf8(const char* src, u32 src_len, char* dst, u32* dst_len) {
    if (yb_load_icu_function()) return yb_icu_ucnv_convert_ex("utf8", "big5", src, src_len, dst, dst_len);
    return as_status(convert_from_double_byte(src, src_len, dst, dst_len, CHARSET_BIG5, CHARSET_UTF8));
}

int yb_big5_2_gbk(const char* src, u32 src_len, char* dst, u32* dst_len) {
    if (yb_load_icu_function()) return yb_icu_ucnv_convert_ex("gbk", "big5", src, src_len, dst, dst_len);
    return as_status(convert_from_double_byte(src, src_len, dst, dst_len, CHARSET_BIG5, CHARSET_GBK));
}

int yb_utf8_2_gbk(const char* src, u32 src_len, char* dst, u32* dst_len) {
    if (yb_load_icu_function()) return yb_icu_ucnv_convert_ex("gbk", "utf8", src, src_len, dst, dst_len);
    return as_status(convert_from_utf8(src, src_len, dst, dst_len, CHARSET_GBK));
}

int yb_utf8_2_big5(const char* src, u32 src_len, char* dst, u32* dst_len) {
    if (yb_load_icu_function()) return yb_icu_ucnv_convert_ex("big5", "utf8", src, src_len, dst, dst_len);
    return as_status(convert_from_utf8(src, src_len, dst, dst_len, CHARSET_BIG5));
}

// Conversions to and from UCS-2 have no ICU branch here. The capacity and the resulting length are
// in u16 units.
int yb_gbk_2_unicode(const char* src, u32 src_len, u16* dst, u32* dst_len) {
    return as_status(convert_from_double_byte(src, src_len, dst, dst_len, CHARSET_GBK, CHARSET_UCS2));
}

int yb_big5_2_unicode(const char* src, u32 src_len, u16* dst, u32* dst_len) {
    return as_status(convert_from_double_byte(src, src_len, dst, dst_len, CHARSET_BIG5, CHARSET_UCS2));
}

// Differs from the table converters: src is bounded by src_len alone and needs no terminator, a
// zero byte inside it becomes a zero unit, and text that does not fit is cut with 0 returned.
// *dst_len tells how many units were made.
int yb_utf8_2_unicode(const char* src, u32 src_len, u16* dst, u32* dst_len) {
    if (src == nullptr || dst_len == nullptr) return -1;
    u32 capacity = *dst_len;
    if (dst != nullptr) {
        if (capacity == 0) return -1;
        memset(dst, 0, capacity * sizeof(u16));
    }
    const u8* p = reinterpret_cast<const u8*>(src);
    u32 units = 0;
    for (u32 i = 0; i < src_len;) {
        // A four-byte lead ends the conversion but not as an error: the units made so far are kept
        // and 0 is returned.
        if (p[i] >= 0xF0) break;
        // Two free units are needed, one for this character and one that stays zero as the
        // terminator.
        if (dst != nullptr && capacity - units < 2) break;
        u16 unicode;
        // The branches below test i against src_len before looking at following bytes, because no
        // terminator is promised.
        if (p[i] < 0x80) {
            unicode = p[i];
            i += 1;
        } else if (p[i] >= 0xE0 && i + 2 < src_len && (p[i + 1] & 0x80) && (p[i + 2] & 0x80)) {
            unicode = utf8_decode(p + i, 3);
            i += 3;
        } else if (p[i] >= 0xC0 && i + 1 < src_len && (p[i + 1] & 0x80)) {
            unicode = utf8_decode(p + i, 2);
            i += 2;
        } else {
            if (dst != nullptr) memset(dst, 0, capacity * sizeof(u16));
            *dst_len = 0;
            return -1;
        }
        if (dst != nullptr) dst[units] = unicode;
        units++;
    }
    *dst_len = units;
    return 0;
}

// Converts unit by unit without the tables. Null dst is a sizing run; with a buffer, whatever does
// not fit is left out and 0 is still returned, so a caller has to compare lengths to notice a cut.
int yb_unicode_2_utf8(const u16* src, u32 units, u8* dst, u32* dst_len) {
    if (src == nullptr || dst_len == nullptr) return -1;
    if (dst == nullptr) {
        u32 bytes = 0;
        // Counts all units given, zero units and those above UTF8_MAX_ENCODED included, although
        // the writing loop stops at the latter.
        for (u32 i = 0; i < units; i++) bytes += src[i] > 0x7FF ? 3 : (src[i] < 0x80 ? 1 : 2);
        *dst_len = bytes;
        return 0;
    }
    u32 capacity = *dst_len;
    if (capacity == 0) return -1;
    memset(dst, 0, capacity);
    u32 used = 0;
    // Each unit asks for 4 free bytes, 3 for the longest form and 1 for the terminator, even when
    // it is ASCII. A single letter is sized as 1 byte but is written only with a capacity of 4, so
    // the sized length plus 3 is always room enough.
    for (u32 i = 0; i < units && src[i] <= UTF8_MAX_ENCODED && capacity - used >= 4; i++) {
        used += static_cast<u32>(utf8_encode(src[i], reinterpret_cast<char*>(dst + used)));
    }
    *dst_len = used;
    return 0;
}

int yb_unicode_2_gbk(const u16* src, int units, char* dst, u32* dst_len) {
    return as_status(convert_unicode_to_gbk(src, units, dst, dst_len));
}

// ---- string forms: the built-in tables only, counting the multi-byte characters -----------

int yb_gbk_2_unicode_str(const char* src, u32 src_len, u16* dst, u32* dst_len) {
    return convert_from_double_byte(src, src_len, dst, dst_len, CHARSET_GBK, CHARSET_UCS2);
}

int yb_big5_2_unicode_str(const char* src, u32 src_len, u16* dst, u32* dst_len) {
    return convert_from_double_byte(src, src_len, dst, dst_len, CHARSET_BIG5, CHARSET_UCS2);
}

int yb_gbk_2_utf8_str(const char* src, u32 src_len, char* dst, u32* dst_len) {
    return convert_from_double_byte(src, src_len, dst, dst_len, CHARSET_GBK, CHARSET_UTF8);
}

int yb_big5_2_utf8_str(const char* src, u32 src_len, char* dst, u32* dst_len) {
    return convert_from_double_byte(src, src_len, dst, dst_len, CHARSET_BIG5, CHARSET_UTF8);
}

int yb_utf8_2_gbk_str(const char* src, u32 src_len, char* dst, u32* dst_len) {
    return convert_from_utf8(src, src_len, dst, dst_len, CHARSET_GBK);
}

int yb_utf8_2_big5_str(const char* src, u32 src_len, char* dst, u32* dst_len) {
    return convert_from_utf8(src, src_len, dst, dst_len, CHARSET_BIG5);
}

int yb_big5_2_gbk_str(const char* src, u32 src_len, char* dst, u32* dst_len) {
    return convert_from_double_byte(src, src_len, dst, dst_len, CHARSET_BIG5, CHARSET_GBK);
}

int yb_unicode_2_gbk_str(const u16* src, int units, char* dst, u32* dst_len) {
    return convert_unicode_to_gbk(src, units, dst, dst_len);
}

// ---- guess ------------------------------------------------------------------------------------

namespace {

// Evidence for decide. Fields ending in 1 classify the text read as GBK pairs, those ending in 2
// classify it read as UTF-8 and mapped to GBK, so the two readings can be compared class by class.
struct GuessCounts {
    // A zero here means either that the text has no such characters or that this reading was ruled
    // out; the class counts below are not reset along with it.
    u32 gbk_pairs = 0, big5_pairs = 0, utf8_chars = 0;
    // A hanzi also adds to the gb2312 count, so hanzi1 is never above gb2312_1; the same holds for
    // scan 2.
    u32 hanzi1 = 0, gb2312_1 = 0, gbk3_1 = 0, gbk4_1 = 0;                  // scan 1
    u32 hanzi2 = 0, gb2312_2 = 0, gbk3_2 = 0, gbk4_2 = 0, unmapped2 = 0;   // scan 2
};

bool in(u8 value, u8 low, u8 high) { return value >= low && value <= high; }

// Tests the GBK and BIG5 readings side by side over the same pairs. The first pair a charset does
// not know rules that charset out for good and zeroes its count; the loop ends early when both are
// out. Bytes outside 81 to FE are stepped over singly.
void scan_double_byte(const u8* text, GuessCounts* c) {
    bool gbk = true;
    bool big5 = true;
    for (u32 i = 0; text[i] != 0 && (gbk || big5);) {
        if (!in(text[i], 0x81, 0xFE)) {
            i++;
            continue;
        }
        // A lead with no trail before the end speaks against both readings, so both are dropped.
        if (text[i + 1] == 0) {
            c->gbk_pairs = 0;
            c->big5_pairs = 0;
            return;
        }
        u8 lead = text[i];
        u8 trail = text[i + 1];
        u16 code = static_cast<u16>(lead << 8 | trail);
        if (gbk && !is_gbk_char(code)) {
            gbk = false;
            c->gbk_pairs = 0;
        } else if (gbk) {
            c->gbk_pairs++;
            // The first matching range wins and the ranges overlap: B0A0 also fits the gbk4 test
            // further down, but is counted as hanzi.
            if (in(lead, 0xB0, 0xF7) && in(trail, 0xA0, 0xFE)) {
                c->hanzi1++;
                c->gb2312_1++;
            } else if (in(lead, 0x81, 0xA0) && in(trail, 0x40, 0xFE)) {
                c->gbk3_1++;
            } else if (in(lead, 0xAA, 0xFE) && in(trail, 0x40, 0xA0)) {
                c->gbk4_1++;
            } else if (in(lead, 0xA1, 0xA9) && in(trail, 0xA0, 0xEF)) {
                c->gb2312_1++;
            }
        }
        if (big5 && !is_big5_char(code)) {
            big5 = false;
            c->big5_pairs = 0;
        } else if (big5) {
            c->big5_pairs++;
        }
        i += 2;
    }
}

// Reads the text as UTF-8 and sorts each character by where its GBK code lies. An impossible
// sequence zeroes utf8_chars and stops; the class counts may then be partial, and decide settles
// such texts without them.
void scan_utf8(const u8* text, GuessCounts* c) {
    for (u32 i = 0; text[i] != 0;) {
        if (!in(text[i], 0x81, 0xFE)) {
            i++;
            continue;
        }
        if (!in(text[i], 0xC0, 0xEF) || !in(text[i + 1], 0x80, 0xBF)) {
            c->utf8_chars = 0;
            return;
        }
        int length = text[i] >= 0xE0 && text[i + 2] != 0 ? 3 : 2;
        c->utf8_chars++;
        u16 code = unicode_to_code(utf8_decode(text + i, length), CHARSET_GBK);
        u8 lead = lead_of(code);
        u8 trail = trail_of(code);
        if (code == 0) {
            c->unmapped2++;
        } else if (in(lead, 0xB0, 0xF7) && in(trail, 0xA0, 0xFE)) {
            c->hanzi2++;
            c->gb2312_2++;
        } else if (in(lead, 0xA1, 0xA9) && in(trail, 0xA0, 0xEF)) {
            c->gb2312_2++;
        } else if (in(lead, 0x81, 0xA0) && in(trail, 0x40, 0xFE)) {
            c->gbk3_2++;
        } else if (in(lead, 0xAA, 0xFE) && in(trail, 0x40, 0xA0)) {
            c->gbk4_2++;
        }
        // Steps 3 only over a real continuation byte. In E4 B8 41 the step is 2, so 41 is looked
        // at again as a character of its own. text[i + 2] is readable because text[i + 1] was
        // found non-zero.
        i += text[i] >= 0xE0 && in(text[i + 2], 0x80, 0xBF) ? 3 : 2;
    }
}

// Runs from clear evidence to weak, and the order matters: each test relies on the cases returned
// before it, such as u being non-zero from the fifth test on.
int decide(const GuessCounts& c) {
    const u32 p1 = c.gbk_pairs, b = c.big5_pairs, u = c.utf8_chars;
    if (p1 == 0 && b == 0 && u == 0) return CODE_PAGE_ASCII;
    // Both pair counts grow together until one reading is ruled out and zeroed, so GBK can be
    // behind only when it is out with a count of 0. Equal counts go on to the GBK tests.
    if (p1 < b) {
        bool all_plain_in_gbk = c.gbk3_2 == 0 && c.gbk4_2 == 0 && c.gb2312_2 == 0 && c.unmapped2 == 0;
        return u == 0 || all_plain_in_gbk ? CODE_PAGE_BIG5 : CODE_PAGE_UTF8;
    }
    // UTF-8 bytes E4 B8 AD E6 96 87 end here: the pair ADE6 rules out GBK, 9687 rules out BIG5,
    // and two UTF-8 characters remain.
    if (p1 == 0) return CODE_PAGE_UTF8;  // no pairs of either kind, but UTF-8 characters
    if (u == 0) return CODE_PAGE_GBK;
    if (c.gbk4_2 == 0 && c.gbk3_2 == 0 && c.gb2312_2 == 0 && c.unmapped2 > 0 && c.gb2312_1 == 0) return CODE_PAGE_UTF8;
    // The reading that yields more hanzi wins, and a tie goes to UTF-8.
    const int by_hanzi = c.hanzi2 < c.hanzi1 ? CODE_PAGE_GBK : CODE_PAGE_UTF8;
    // All GBK pairs lie in the GB2312 ranges, so that reading is plausible and hanzi counts
    // decide.
    if (p1 == c.gb2312_1) return by_hanzi;
    if (c.gb2312_2 + c.unmapped2 == u) return CODE_PAGE_UTF8;
    if (c.gb2312_2 < c.gb2312_1) return by_hanzi;
    if (c.gb2312_2 > c.gb2312_1) return CODE_PAGE_UTF8;
    // From here both readings have the same GB2312 count, so the rarer GBK extension ranges have
    // to separate them.
    const bool utf8_all_counted = c.unmapped2 + c.gbk3_2 + c.gb2312_2 == u;
    if (c.gbk3_1 + c.gb2312_1 == p1) {
        if (!utf8_all_counted) return CODE_PAGE_GBK;
    } else if (utf8_all_counted) {
        return CODE_PAGE_UTF8;
    }
    if (c.gbk3_2 < c.gbk3_1) return CODE_PAGE_GBK;
    if (c.gbk3_2 > c.gbk3_1) return CODE_PAGE_UTF8;
    return c.gbk3_2 < c.gbk4_1 || c.gbk4_2 <= c.gbk4_1 ? CODE_PAGE_GBK : CODE_PAGE_UTF8;
}

}  // namespace

int yb_conjecture_code_page(const char* text) {
    if (text == nullptr) return CODE_PAGE_ASCII;
    // The text must be zero-terminated for either detector, since no length is passed in.
    if (yb_load_icu_function()) return yb_icu_code_page_detect(text, static_cast<int>(strlen(text)));
    return yb_conjecture_code_page_impl(text);
}

// Guess by the built-in tables alone, without trying ICU. The scans fill separate fields and may
// run in either order, but decide needs both.
int yb_conjecture_code_page_impl(const char* text) {
    if (text == nullptr) return CODE_PAGE_ASCII;
    GuessCounts counts;
    scan_double_byte(reinterpret_cast<const u8*>(text), &counts);
    scan_utf8(reinterpret_cast<const u8*>(text), &counts);
    return decide(counts);
}

// Without ICU the code page is guessed up to the terminator, not up to len, so src has to be
// terminated even though its length is given.
int yb_any_format_to_utf8(const char* src, u32 len, char* dst, u32* dst_len) {
    if (len == 0 || src == nullptr || dst_len == nullptr) return -1;
    if (yb_load_icu_function()) return yb_icu_ucnv_convert("utf8", src, static_cast<int>(len), dst, dst_len) ? 0 : -1;
    switch (yb_conjecture_code_page(src)) {
        case CODE_PAGE_GBK: return yb_gbk_2_utf8(src, len, dst, dst_len);
        case CODE_PAGE_BIG5: return yb_big5_2_utf8(src, len, dst, dst_len);
        // UTF-8 and ASCII both end here, being valid UTF-8 already.
        default: return copy_text(src, len, dst, dst_len);
    }
}

int yb_any_format_to_gbk(const char* src, u32 len, char* dst, u32* dst_len) {
    if (len == 0 || src == nullptr || dst_len == nullptr) return -1;
    if (yb_load_icu_function()) return yb_icu_ucnv_convert("gbk", src, static_cast<int>(len), dst, dst_len) ? 0 : -1;
    switch (yb_conjecture_code_page(src)) {
        case CODE_PAGE_UTF8: return yb_utf8_2_gbk(src, len, dst, dst_len);
        case CODE_PAGE_BIG5: return yb_big5_2_gbk(src, len, dst, dst_len);
        // GBK and ASCII need no change; ASCII bytes are the same in GBK.
        default: return copy_text(src, len, dst, dst_len);
    }
}

// The conversion itself uses no ICU, though the guess may. What happens on a short buffer depends
// on the guess: GBK and BIG5 text fails with -1, while text taken as UTF-8 is cut and returns 0.
int yb_any_format_to_unicode(const char* src, u32 len, u16* dst, u32* dst_len) {
    if (len == 0 || src == nullptr || dst_len == nullptr) return -1;
    switch (yb_conjecture_code_page(src)) {
        case CODE_PAGE_GBK: return yb_gbk_2_unicode(src, len, dst, dst_len);
        case CODE_PAGE_BIG5: return yb_big5_2_unicode(src, len, dst, dst_len);
        default: return yb_utf8_2_unicode(src, len, dst, dst_len);
    }
}

// ---- characters -------------------------------------------------------------------------------

int yb_gbk_2_utf8_char(const char* pair, char* out) {
    // Two bytes are read from pair without a length check. The result is the count of UTF-8 bytes
    // written, up to 3, with no terminator.
    u16 unicode = code_to_unicode(pair_code(pair), CHARSET_GBK);
    return unicode == YB_NO_CHAR ? -1 : utf8_encode(unicode, out);
}

int yb_big5_2_utf8_char(const char* pair, char* out) {
    u16 unicode = code_to_unicode(pair_code(pair), CHARSET_BIG5);
    return unicode == YB_NO_CHAR ? -1 : utf8_encode(unicode, out);
}

// Writes exactly two bytes, unterminated, and returns 0 instead of a length. ASCII gives -1
// because utf8_char_length reports 0 for it.
static int utf8_char_to_code(const char* utf8, char* out, Charset to) {
    const u8* p = reinterpret_cast<const u8*>(utf8);
    int length = utf8_char_length(p);
    if (length == 0 || (length == 3 && p[2] == 0)) return -1;
    u16 code = unicode_to_code(utf8_decode(p, length), to);
    if (code == 0) return -1;
    out[0] = static_cast<char>(lead_of(code));
    out[1] = static_cast<char>(trail_of(code));
    return 0;
}

int yb_utf8_2_gbk_char(const char* utf8, char* out) { return utf8_char_to_code(utf8, out, CHARSET_GBK); }
int yb_utf8_2_big5_char(const char* utf8, char* out) { return utf8_char_to_code(utf8, out, CHARSET_BIG5); }

int yb_gbk_2_unicode_char(const char* pair, u16* out) {
    u16 unicode = code_to_unicode(pair_code(pair), CHARSET_GBK);
    if (unicode == YB_NO_CHAR) return -1;
    *out = unicode;
    return 0;
}

int yb_big5_2_unicode_char(const char* pair, u16* out) {
    u16 unicode = code_to_unicode(pair_code(pair), CHARSET_BIG5);
    if (unicode == YB_NO_CHAR) return -1;
    *out = unicode;
    return 0;
}

int yb_big5_2_gbk_char(const char* pair, char* out) {
    // Goes through unicode: a BIG5 pair without a character becomes YB_NO_CHAR, which
    // unicode_to_code answers with 0, so one test covers failure in both steps.
    u16 code = unicode_to_code(code_to_unicode(pair_code(pair), CHARSET_BIG5), CHARSET_GBK);
    if (code == 0) return -1;
    out[0] = static_cast<char>(lead_of(code));
    out[1] = static_cast<char>(trail_of(code));
    return 2;
}

int yb_unicode_to_uft8(u16 unicode, char* out) {
    // Unit 0 is accepted and gives one zero byte with a result of 1.
    if (out == nullptr || unicode > UTF8_MAX_ENCODED) return -1;
    return utf8_encode(unicode, out);
}

// Decodes the first character of a terminated string. When there is none, or it is malformed, the
// result is YB_NO_CHAR with length 0, so a loop that advances by the length must stop at 0.
u16 yb_uft8_to_unicode(const char* utf8, u32* out_length) {
    const u8* p = reinterpret_cast<const u8*>(utf8);
    u32 length = 0;
    u16 unicode = YB_NO_CHAR;
    if (p == nullptr || p[0] == 0 || p[0] >= 0xF0) {
        // no character
    } else if (p[0] < 0x80) {
        unicode = p[0];
        length = 1;
    } else if (p[0] >= 0xE0 && (p[1] & 0x80) && (p[2] & 0x80)) {  // p[2] is read only after p[1] proved non-zero
        unicode = utf8_decode(p, 3);
        length = 3;
    } else if (p[0] >= 0xC0 && (p[1] & 0x80)) {
        unicode = utf8_decode(p, 2);
        length = 2;
    }
    if (out_length != nullptr) *out_length = length;
    return unicode;
}

int yb_unidoe_2_gbk_char(u16 unicode, char* out) {
    if (out == nullptr) return -1;
    u16 code = unicode_to_code(unicode, CHARSET_GBK);
    if (code == 0) return -1;
    out[0] = static_cast<char>(lead_of(code));
    out[1] = static_cast<char>(trail_of(code));
    return 0;
}

// Returns 1 when no byte up to len or the terminator is 80 or above; empty text counts as 1, null
// as 0.
int yb_is_acp_page_code(const char* text, u32 len) {
    if (text == nullptr) return 0;
    for (u32 i = 0; i < len && text[i] != 0; i++) {
        if (static_cast<u8>(text[i]) >= 0x80) return 0;
    }
    return 1;
}

// ---- index maps -------------------------------------------------------------------------------

int yb_get_gbk_char_index(u16 code) {
    const u8 lead = lead_of(code);
    const u8 trail = trail_of(code);
    if (code < 0x8140 || trail < 0x40 || trail == 0x7F || trail == 0xFF) return -1;
    // Rows of 190 from lead 81: code 8140 is index 0, and A0FE is 31 * 190 + 189 = 6079, just
    // before part 2.
    if (code <= 0xA0FE) return (lead - 0x81) * 190 + gbk_trail_offset(trail);
    if (code <= 0xA9EF) {
        // Rows A1 to A9 are too irregular for a formula, so the position in the list is the
        // offset. gbk_charset_part2 must stay in ascending order for this search.
        int position = yb_binary_search(gbk_charset_part2, code, GBK_PART2_SIZE);
        return position < 0 ? -1 : GBK_PART2_FIRST + position;
    }
    if (code <= 0xAFA0) {
        // Refuses A9F0 to A9FE, which pass the range test above, and trails past A0, which these
        // 96-wide rows lack.
        if (lead < 0xAA || trail > 0xA0) return -1;
        return GBK_REGION3_FIRST + (lead - 0xAA) * 96 + gbk_trail_offset(trail);
    }
    if (code < 0xB040) return -1;
    // D6D0 is 7524 + 38 * 190 + 143 = 14887.
    if (code <= 0xF7FE) return GBK_REGION4_FIRST + (lead - 0xB0) * 190 + gbk_trail_offset(trail);
    if (code >= 0xF840 && code <= 0xFEA0 && trail <= 0xA0) {
        return GBK_REGION5_FIRST + (lead - 0xF8) * 96 + gbk_trail_offset(trail);
    }
    return -1;
}

// Inverse of yb_get_gbk_char_index: subtracts the start of the region, then the quotient gives the
// lead and the remainder the trail. Index 14887 less 7524 is 7363, that is row 38 and offset 143,
// or D6D0.
u16 yb_get_gbk_char_value(int index) {
    if (index < 0 || index > GBK_LAST_INDEX) return YB_NO_CHAR;
    if (index < GBK_PART2_FIRST) {
        return static_cast<u16>((0x81 + index / 190) << 8 | gbk_trail_from_offset(index % 190));
    }
    if (index < GBK_REGION3_FIRST) return gbk_charset_part2[index - GBK_PART2_FIRST];
    if (index < GBK_REGION4_FIRST) {
        int offset = index - GBK_REGION3_FIRST;
        return static_cast<u16>((0xAA + offset / 96) << 8 | gbk_trail_from_offset(offset % 96));
    }
    if (index < GBK_REGION5_FIRST) {
        int offset = index - GBK_REGION4_FIRST;
        return static_cast<u16>((0xB0 + offset / 190) << 8 | gbk_trail_from_offset(offset % 190));
    }
    int offset = index - GBK_REGION5_FIRST;
    return static_cast<u16>((0xF8 + offset / 96) << 8 | gbk_trail_from_offset(offset % 96));
}

int yb_get_gbk_unicode_char_index(u16 unicode) {
    if (unicode == YB_NO_CHAR) return -1;
    // The count comes from the order array, so only characters listed there can be found.
    return reverse_lookup(gbk_unicode_charset, gbk_unicode_order, static_cast<int>(sizeof gbk_unicode_order / sizeof(u16)), unicode);
}

u16 yb_get_gbk_unicode_char_value(int index) {
    if (index < 0 || index >= GBK_TABLE_SIZE) return YB_NO_CHAR;
    return gbk_unicode_charset[index];
}

int yb_get_big5_char_index(u16 code) {
    const u8 lead = lead_of(code);
    const u8 trail = trail_of(code);
    if (code < 0xA140 || code > 0xF9D5 || lead == 0xC8) return -1;
    // Refuses trails between 7F and A0 and the unassigned stretch A3C0 to A3FE, which the index
    // skips.
    if (!(in(trail, 0x40, 0x7E) || in(trail, 0xA1, 0xFE)) || (code >= 0xA3C0 && code <= 0xA3FE)) return -1;
    // A row has 157 trails: 63 from 40 to 7E, then 94 from A1 to FE, so A1 - 62 continues at 63.
    // The gaps are taken out afterwards: 63 codes in row A3 and the 157 of row C8, 220 together.
    int index = (lead - 0xA1) * 157 + (trail <= 0x7E ? trail - 0x40 : trail - 0x62);
    if (code > 0xC93F) return index - 220;  // the gap A3C0-A3FE and row C8
    if (code >= 0xA440) return index - 63;  // the gap A3C0-A3FE
    return index;
}

u16 yb_get_big5_char_value(int index) {
    if (index < 0 || index >= BIG5_TABLE_SIZE) return YB_NO_CHAR;
    // Puts the gaps back, with limits that match the forward map: A3BF is 407 and A440 is 408,
    // C7FE is 6059 and C940 is 6060. Index 408 + 63 = 471 is row 3, position 0, so A440.
    if (index > 6059) {
        index += 220;
    } else if (index > 407) {
        index += 63;
    }
    int position = index % 157;
    u8 trail = static_cast<u8>(position < 63 ? position + 0x40 : position + 0x62);
    return static_cast<u16>((0xA1 + index / 157) << 8 | trail);
}

int yb_get_big5_unicode_char_index(u16 unicode) {
    if (unicode == YB_NO_CHAR) return -1;
    // The ideographic space is answered without the search; index 0 is code A140.
    if (unicode == 0x3000) return 0;
    return reverse_lookup(big5_unicode_charset, big5_unicode_order, static_cast<int>(sizeof big5_unicode_order / sizeof(u16)), unicode);
}

u16 yb_get_big5_unicode_char_value(int index) {
    if (index < 0 || index >= BIG5_TABLE_SIZE) return YB_NO_CHAR;
    return big5_unicode_charset[index];
}

// Requires a round trip: the code must map to a unit that maps back to this same code. A second
// code for a character that the reverse lookup resolves elsewhere is therefore refused.
int is_gbk_char(u16 code) {
    u16 unicode = yb_get_gbk_unicode_char_value(yb_get_gbk_char_index(code));
    return unicode != YB_NO_CHAR && unicode_to_code(unicode, CHARSET_GBK) == code ? 1 : 0;
}

int is_big5_char(u16 code) {
    u16 unicode = yb_get_big5_unicode_char_value(yb_get_big5_char_index(code));
    return unicode != YB_NO_CHAR && unicode_to_code(unicode, CHARSET_BIG5) == code ? 1 : 0;
}

// Classifies by byte ranges only and does not ask whether the code is assigned. The first match
// wins, so B0A0 is GB2312 hanzi although it also fits the GBK4 range.
int yb_get_gbk_type(u16 code) {
    const u8 lead = lead_of(code);
    const u8 trail = trail_of(code);
    if (in(lead, 0xB0, 0xD8) && in(trail, 0xA0, 0xFE)) return GBK_TYPE_GB2312_HANZI;
    if (in(lead, 0xD9, 0xF7) && in(trail, 0xA0, 0xFE)) return GBK_TYPE_HANZI_2;
    if (in(lead, 0x81, 0xA0) && in(trail, 0x40, 0xFE)) return GBK_TYPE_GBK3;
    if (in(lead, 0xAA, 0xFE) && in(trail, 0x40, 0xA0)) return GBK_TYPE_GBK4;
    if (in(lead, 0xA1, 0xA9) && in(trail, 0xA0, 0xEF)) return GBK_TYPE_GB2312_SYMBOL;
    if (in(lead, 0xA8, 0xA9) && in(trail, 0x40, 0x95)) return GBK_TYPE_GBK5;
    return GBK_TYPE_OTHER;
}

int yb_is_gbk_type(int flags, int mask) { return (flags & mask) != 0 ? 1 : 0; }

int yb_binary_search(const u16* values, u16 key, int count) {
    if (values == nullptr || count <= 0) return -1;
    return yb_binary_search_partial(values, key, 0, count - 1);
}

// Needs no ordering and returns the first match; a count of 0 or less finds nothing.
int yb_one_by_one_search(const u16* values, u16 key, int count) {
    if (values == nullptr) return -1;
    for (int i = 0; i < count; i++) {
        if (values[i] == key) return i;
    }
    return -1;
}

// first and last are both inclusive. Apart from YB_NO_CHAR gaps, which may lie anywhere, the
// values must ascend. Looking for YB_NO_CHAR itself turns the gap skipping off.
int yb_binary_search_partial(const u16* values, u16 key, int first, int last) {
    if (values == nullptr) return -1;
    int low = first;
    int high = last;
    while (low <= high) {
        int mid = low + (high - low) / 2;
        // probe moves right from mid to the nearest real value. In 10, gap, gap, 40 with key 10,
        // mid is 1 and probe reaches 40; high then becomes 0 and the next round finds 10.
        int probe = mid;
        while (probe <= high && values[probe] == YB_NO_CHAR && key != YB_NO_CHAR) probe++;
        if (probe > high) {  // only gaps from mid up: look below
            high = mid - 1;
            continue;
        }
        if (values[probe] == key) return probe;
        if (values[probe] < key) {
            low = probe + 1;
        } else {
            // Cuts from mid, not from probe, since everything between the two is a gap.
            high = mid - 1;
        }
    }
    return -1;
}
