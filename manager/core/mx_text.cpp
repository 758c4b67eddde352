// Manager text helpers. The percent-decoding and file-name repair are the platform's (url_coding.h);
// what is the manager's own is the base64 pair, which follows what the cloud sends, and the file
// name rules for task URLs.

#include "manager/core/mx_text.h"

#include <ctype.h>
#include <string.h>

#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/url_coding.h"

namespace {

// Turns download links into file names and holds a few text checks and decoders.
// mx_get_file_name_from_url copies the link, opens a wrapped one with decode_link, lets
// name_from_url cut the raw name out of the path, the ed2k field or the host, then decodes and
// repairs it. The answer sits in one static buffer that the next call overwrites, so it must be
// copied to be kept. The two base64 decoders differ in how they treat a short last group and in
// termination.
constexpr char kWrappedScheme[] = "quillon://";
constexpr u32 kWrappedSchemeSize = sizeof(kWrappedScheme) - 1;
constexpr u32 kWrapFiller = 2;  // characters around the real URL of a wrapped link, at each end
constexpr u32 kWorkSize = MX_URL_TEXT_MAX;
constexpr char kEd2kScheme[] = "ed2k://";
constexpr char kEd2kFile[] = "|file|";

char g_file_name[MX_FILE_NAME_BUFFER];  // answer of mx_get_file_name_from_url

u32 base64_value(char c);
u32 decode_link(const char* text, u32 length, char* out, u32 out_size);
bool unwrap_link(const char* url, u32 length, char* out);
bool name_from_url(char* url, char* name);
bool name_from_ed2k(const char* after_scheme, char* name);
void host_as_name(char* after_scheme, char* name);
void copy_name(const char* begin, size_t size, char* name);

}  // namespace

// Returns the byte count without the terminator it adds. A last group needs at least three
// characters: "QUI" gives "AB", while the "RA" ending "QUJDRA" is dropped and "ABC" is left. A '='
// in third or fourth place ends the decoding, so "QQ==" gives "A".
int mx_base64_decode_v2(const char* text, u32 length, char* out, u32 out_size) {
    if (text == nullptr || out == nullptr || out_size == 0) return 0;
    u32 count = 0;
    // Characters past the given length read as the text's end.
    auto at = [&](u32 i) { return i < length ? text[i] : '\0'; };
    for (u32 i = 0; length >= 3 && i + 2 < length; i += 4) {
        if (count + 4 > out_size) break;  // three bytes and the terminator must fit
        const u32 a = base64_value(at(i)), b = base64_value(at(i + 1));
        out[count++] = static_cast<char>(a << 2 | b >> 4);
        if (at(i + 2) == '=') break;
        const u32 c = base64_value(at(i + 2));
        out[count++] = static_cast<char>((b & 0x0F) << 4 | c >> 2);
        if (at(i + 3) == '=' || at(i + 3) == '\0') break;
        out[count++] = static_cast<char>((c & 0x03) << 6 | base64_value(at(i + 3)));
    }
    out[count] = '\0';
    return static_cast<int>(count);
}

// Reports neither bad input nor a cut result and adds no terminator: a caller that needs a string
// clears `out` beforehand, as unwrap_link does for decode_link.
int mx_base64_decode(const char* text, u32 length, char* out, u32 out_size) {
    if (text != nullptr && out != nullptr) decode_link(text, length, out, out_size);
    return SUCCESS;
}

int mx_hex_2_int(char c) {
    return yb_hex_2_int(c);
}

// Adds the bytes as unsigned values and keeps the low 16 bits: 300 bytes of 0xFF make 76500, which
// comes back as 10964.
int mx_get_sum(const char* data, int length) {
    if (data == nullptr || length <= 0) return 0;
    u32 sum = 0;
    for (int i = 0; i < length; ++i) sum += static_cast<u8>(data[i]);
    return static_cast<int>(sum & 0xFFFF);
}

int mx_decode_ex(const char* text, char* out, u32 size) {
    if (out != nullptr) memset(out, 0, size);
    if (text == nullptr || out == nullptr || size < strlen(text)) return -1;
    return url_object_decode_ex(text, out, size);
}

int mx_get_valid_name(char* name, u32 size, char* suffix) {
    if (name == nullptr || name[0] == '\0') return MX_ERR_EMPTY_NAME;
    yb_get_valid_name(name, size, suffix);
    return SUCCESS;
}

int mx_decode_file_name(char* name, u32 size, const char* suffix) {
    return yb_decode_file_name(name, suffix, size);
}

const char* mx_get_file_name_from_url(const char* url, u32 length) {
    if (url == nullptr || length == 0 || length > MX_URL_TEXT_MAX) return nullptr;
    char text[MX_URL_TEXT_MAX + 1] = {};
    if (length >= kWrappedSchemeSize && memcmp(url, kWrappedScheme, kWrappedSchemeSize) == 0) {
        if (!unwrap_link(url, length, text)) return nullptr;
    } else {
        memcpy(text, url, strnlen(url, length));
    }
    memset(g_file_name, 0, sizeof(g_file_name));
    if (!name_from_url(text, g_file_name)) return nullptr;
    // Decoding comes after the name was cut out, so a "%2F" cannot shift where the path is split.
    // The name is repaired when decoding returns 0 or leaves a name that is not valid.
    if (mx_decode_file_name(g_file_name, sizeof(g_file_name), nullptr) == 0 || yb_is_file_name_valid(g_file_name) == 0) {
        mx_get_valid_name(g_file_name, sizeof(g_file_name), nullptr);
    }
    return g_file_name[0] != '\0' ? g_file_name : nullptr;
}

namespace {

// Characters outside the alphabet count as 0, the same as 'A', so the decoders never reject input.
u32 base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<u32>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<u32>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<u32>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
}

// mx_base64_decode with the count of bytes written.
u32 decode_link(const char* text, u32 length, char* out, u32 out_size) {
    char work[MX_URL_TEXT_MAX];
    // The text ends at its first NUL or at the work size. It is then filled with '=' to a multiple
    // of four: "QUJDRA" becomes "QUJDRA==" and gives "ABCD", where mx_base64_decode_v2 gives
    // "ABC".
    const u32 size = static_cast<u32>(strnlen(text, length < kWorkSize ? length : kWorkSize));
    memcpy(work, text, size);
    u32 padded = size;
    while (padded % 4 != 0) work[padded++] = '=';
    u32 count = 0;
    for (u32 i = 0; i < padded; i += 4) {
        const u32 bytes = work[i + 2] == '=' ? 1 : work[i + 3] == '=' ? 2 : 3;
        if (count + bytes > out_size) break;
        const u32 a = base64_value(work[i]), b = base64_value(work[i + 1]);
        const u32 c = base64_value(work[i + 2]), d = base64_value(work[i + 3]);
        out[count++] = static_cast<char>(a << 2 | b >> 4);
        if (bytes > 1) out[count++] = static_cast<char>((b & 0x0F) << 4 | c >> 2);
        if (bytes > 2) out[count++] = static_cast<char>((c & 0x03) << 6 | d);
    }
    return count;
}

// The URL inside a wrapped link into out (MX_URL_TEXT_MAX + 1 bytes, zeroed); false when it is
// shorter than its fillers.
bool unwrap_link(const char* url, u32 length, char* out) {
    char decoded[MX_URL_TEXT_MAX] = {};
    const u32 count = decode_link(url + kWrappedSchemeSize, length - kWrappedSchemeSize, decoded, sizeof(decoded));
    const u32 size = static_cast<u32>(strnlen(decoded, count));
    if (size < 2 * kWrapFiller) return false;
    memcpy(out, decoded + kWrapFiller, size - 2 * kWrapFiller);
    return true;
}

// The raw name of the URL text (modified in place) into name.
bool name_from_url(char* url, char* name) {
    char* scheme_end = strstr(url, "://");
    if (scheme_end == nullptr) return false;
    char* after_scheme = scheme_end + 3;
    if (strncmp(url, kEd2kScheme, sizeof(kEd2kScheme) - 1) == 0) return name_from_ed2k(after_scheme, name);
    // The query starts after the scheme: a '?' in front of "://" is not one.
    if (char* query = strchr(after_scheme, '?')) *query = '\0';
    // Never null, as "://" itself holds slashes. Without a path it is the scheme's last slash and
    // the text after it is the segment. A segment under two characters, as in "host/a", is too
    // short for a name and host_as_name takes over.
    char* last_slash = strrchr(url, '/');
    if (strlen(last_slash + 1) >= 2) {
        copy_name(last_slash + 1, strlen(last_slash + 1), name);
    } else {
        host_as_name(after_scheme, name);
    }
    return true;
}

// "|file|a.avi|123|" gives "a.avi"; without the '|' that closes the name there is no result.
bool name_from_ed2k(const char* after_scheme, char* name) {
    if (strncmp(after_scheme, kEd2kFile, sizeof(kEd2kFile) - 1) != 0) return false;
    const char* begin = after_scheme + sizeof(kEd2kFile) - 1;
    const char* end = strchr(begin, '|');
    if (end == nullptr) return false;
    copy_name(begin, static_cast<size_t>(end - begin), name);
    return true;
}

// "user@host:port/..." gives "host".
void host_as_name(char* after_scheme, char* name) {
    // Cutting the path first keeps an '@' or ':' in it out of the search. The port is looked for
    // after the '@', so in "u:p@host:80/x" the colon of "u:p" does not count.
    if (char* slash = strchr(after_scheme, '/')) *slash = '\0';
    const char* host = after_scheme;
    if (const char* at = strrchr(host, '@')) host = at + 1;
    const char* port = strrchr(host, ':');
    copy_name(host, port != nullptr ? static_cast<size_t>(port - host) : strlen(host), name);
}

void copy_name(const char* begin, size_t size, char* name) {
    if (size > MX_FILE_NAME_MAX) size = MX_FILE_NAME_MAX;
    memcpy(name, begin, size);
    name[size] = '\0';
}

}  // namespace

int mx_is_video_file(const char* name) {
    if (name == nullptr) return 0;
    const char* dot = strrchr(name, '.');
    if (dot == nullptr) return 0;
    static const char* const kLists[] = {
        "rm qv ts tp ps",
        "mkv flv avi mov mp4 trp mts wmv asf mpg vob dat ifo iso m4v 3gp ogm swf asm avs",
        "rmvb vkmv m2ts mpeg divx",
        "avsts",
    };
    const char* extension = dot + 1;
    // The length picks the list: 3 gives kLists[1], whose entries all have three characters. A
    // match of equal length without a space can therefore only be a whole entry.
    const size_t length = strlen(extension);
    if (length < 2 || length > 5) return 0;
    char lower[6] = {};
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(extension[i]);
        // Without this test "v a" would match across "flv avi".
        if (c == ' ') return 0;
        lower[i] = static_cast<char>(tolower(c));
    }
    return strstr(kLists[length - 2], lower) != nullptr ? 1 : 0;
}

// CR or LF would end a header line and let the rest of the text start another; a NUL would end it
// as a C string. Null text gives 1, and `length` must leave out the terminator.
int mx_is_header_safe(const char* text, u32 length) {
    if (text == nullptr) return 1;
    for (u32 i = 0; i < length; ++i) {
        if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') return 0;
    }
    return 1;
}
