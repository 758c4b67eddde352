// Base encodings. The base64 decoder is deliberately lenient (the engine's own links may lack
// padding or carry a trailing '/'), the base32 and base16 decoders are strict.

#include "platform/base_encoding.h"

#include <ctype.h>
#include <string.h>

#include "platform/convert.h"
#include "platform/errors.h"

namespace {

// Turns bytes into base64 text, and base64, base32 and base16 text back into bytes. Base64
// decoding looks each character up in a table built at compile time, while the other two decoders
// ask a small function whose -1 for a foreign character ends the call. No state is kept between
// calls, and results go straight into the caller's buffer.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr u32 kMaxBase64Text = 2047;
constexpr u8 kPadValue = 64;

// Value of every byte in base64 text: the alphabet's own, 64 for '=', 0 for anything else.
struct Base64Values {
    u8 of[256];
};
constexpr Base64Values make_base64_values() {
    Base64Values values{};
    for (u8 i = 0; i < 64; ++i) values.of[static_cast<u8>(kBase64Alphabet[i])] = i;
    values.of[static_cast<u8>('=')] = kPadValue;
    return values;
}
constexpr Base64Values kBase64Values = make_base64_values();

u8 base64_value(char c) { return kBase64Values.of[static_cast<u8>(c)]; }
int base32_value(char c);
int base16_value(char c);

}  // namespace

int yb_base64_encode(const u8* data, int len, char* out) {
    if (data == nullptr || out == nullptr) return -1;
    char* o = out;
    // A short last group is read as if zero bytes followed, and '=' replaces the characters that
    // carry no data: the single byte 77 gives the values 19 and 16, then two pads, so TQ==.
    for (int i = 0; i < len; i += 3) {
        const int left = len - i;
        const u32 b0 = data[i];
        const u32 b1 = left > 1 ? data[i + 1] : 0;
        const u32 b2 = left > 2 ? data[i + 2] : 0;
        *o++ = kBase64Alphabet[b0 >> 2];
        *o++ = kBase64Alphabet[(b0 & 3) << 4 | b1 >> 4];
        *o++ = left > 1 ? kBase64Alphabet[(b1 & 15) << 2 | b2 >> 6] : '=';
        *o++ = left > 2 ? kBase64Alphabet[b2 & 63] : '=';
    }
    *o = '\0';
    return SUCCESS;
}

int yb_base64_decode(const char* text, u8* out, u32* out_len) {
    if (text == nullptr) return -1;
    size_t length = strlen(text);
    if (length > kMaxBase64Text) return -1;
    if (length > 0 && text[length - 1] == '/') --length;
    // Positions past the text read as the '=' that complete its last group.
    auto at = [&](size_t i) { return i < length ? text[i] : '='; };
    // Rounds up to whole groups of four: TQ has length 2 and padded 4, so at() supplies two '='
    // and the group yields one byte, 19 << 2 | 16 >> 4 = 77.
    const size_t padded = (length + 3) / 4 * 4;
    u32 decoded = 0;
    for (size_t i = 0; i < padded; i += 4) {
        const u32 d0 = base64_value(at(i)), d1 = base64_value(at(i + 1));
        const u32 d2 = base64_value(at(i + 2)), d3 = base64_value(at(i + 3));
        const bool last_pad = at(i + 3) == '=';
        const bool two_pads = last_pad && at(i + 2) == '=';
        out[decoded++] = static_cast<u8>(d0 << 2 | d1 >> 4);
        if (two_pads) continue;
        // The mask removes the pad value when '=' stands third but not last: 64 >> 2 is 16, and 16
        // & 15 is 0.
        out[decoded++] = static_cast<u8>(d1 << 4 | ((d2 >> 2) & 15));
        if (last_pad) continue;
        out[decoded++] = static_cast<u8>(d2 << 6 | d3);
    }
    if (out_len != nullptr) *out_len = decoded;
    return SUCCESS;
}

int yb_decode_base32(const char* text, u32 len, u8* out, u32 out_len) {
    if (u64(len) * 5 / 8 > out_len) return -1;
    u32 accumulator = 0;
    u32 bits = 0;
    u32 o = 0;
    for (u32 i = 0; i < len; ++i) {
        int value = base32_value(text[i]);
        if (value < 0) return -1;
        accumulator = (accumulator << 5 | static_cast<u32>(value)) & 0x1FFF;  // never more than 12 live bits
        bits += 5;
        // MY holds 12 and 24: the accumulator is then 408 with 10 bits, so 408 >> 2 writes 102 and
        // 2 bits wait for the next character.
        if (bits >= 8) {
            bits -= 8;
            out[o++] = static_cast<u8>(accumulator >> bits);
        }
    }
    return SUCCESS;
}

int yb_decode_base16(const char* text, u32 len, u8* out, u32 out_len) {
    if ((u64(len) + 1) / 2 > out_len) return -1;
    for (u32 i = 0; i < len; ++i) {
        int value = base16_value(text[i]);
        if (value < 0) return -1;
        // The high half is assigned, not or-ed, so the buffer needs no clearing beforehand.
        if (i % 2 == 0)
            out[i / 2] = static_cast<u8>(value << 4);
        else
            out[i / 2] |= static_cast<u8>(value);
    }
    return SUCCESS;
}

namespace {

int base32_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

int base16_value(char c) {
    // The cast keeps a negative char from reaching isxdigit, whose behaviour is undefined for it.
    return isxdigit(static_cast<u8>(c)) ? yb_hex_2_int(c) : -1;
}

}  // namespace
