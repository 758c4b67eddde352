// Outside bytes through the text and packet parsers of the platform: cursor reads driven by length
// fields from the input, the base decoders, hex and number readers, searches and replacement.

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/base_encoding.h"
#include "platform/bytebuffer.h"
#include "platform/convert.h"
#include "platform/string_util.h"

namespace {

// A parser loop as the protocol modules write it: a length field, then that many bytes.
void walk_packet(const uint8_t* data, size_t size) {
    std::vector<char> packet(data, data + size);
    char* pos = packet.data();
    i32 remaining = static_cast<i32>(packet.size());
    for (;;) {
        i32 length = 0;
        if (yb_get_int32_from_lt(&pos, &remaining, &length) != 0) break;
        const u32 n = static_cast<u32>(length);
        std::vector<char> field(static_cast<size_t>(remaining));
        int ret = yb_get_bytes(&pos, &remaining, field.data(), n);
        if (n > field.size()) {
            if (ret == 0) __builtin_trap();  // a length past the packet must never be copied
            break;
        }
        if (ret != 0) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    walk_packet(data, size);

    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // up to the first 0, as the text readers see it
    const u32 len = static_cast<u32>(text.size());

    std::vector<u8> out(len + 4);
    u32 out_len = 0;
    yb_base64_decode(text.c_str(), out.data(), &out_len);
    yb_decode_base32(text.data(), len, out.data(), len * 5 / 8);
    yb_decode_base16(text.data(), len, out.data(), (len + 1) / 2);
    yb_string_to_hex(text.c_str(), out.data());
    yb_hexstr_2_int(text.c_str(), static_cast<int>(len));
    u64 number = 0;
    yb_str_to_u64(text.c_str(), len, &number);
    i64 signed_number = 0;
    yb_str_to_i64_v2(text.c_str(), static_cast<int>(len), &signed_number);
    yb_atoi(text.c_str());
    u32 address = 0;
    yb_inet_aton(text.c_str(), &address);

    yb_get_sub_utf8_str_len(text.c_str(), len / 2 + 1);
    if (len >= 2) {
        // The first two bytes pick the pattern and replacement; the rest is the text edited in place.
        std::string pattern(1 + data[0] % 3, static_cast<char>(text[0]));
        std::string replacement(data[1] % 5, 'r');
        std::vector<char> buf(text.begin() + 2, text.end());
        buf.resize(buf.size() + 1 + data[1] % 64, '\0');
        const u32 capacity = static_cast<u32>(buf.size());
        yb_stristr(buf.data(), pattern.c_str(), data[1] % 4);
        yb_strichr(buf.data(), data[0], 0);
        yb_replace_str(buf.data(), pattern.c_str(), replacement.c_str(), capacity);
        if (buf.back() != '\0' && strnlen(buf.data(), capacity) == capacity) __builtin_trap();
        yb_trim_prefix_lws(buf.data());
        yb_trim_postfix_lws(buf.data());
    }
    return 0;
}
