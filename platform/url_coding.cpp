// Percent coding, path spellings, file-name repair and link parsers for URL texts. Called from the
// engine thread (URL object, transfers, file naming) and the manager thread (commands, cloud).

#include "platform/url_coding.h"

#include <ctype.h>
#include <string.h>

#include <initializer_list>

#include "platform/charset.h"
#include "platform/cid.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/name_util.h"
#include "platform/net_info.h"
#include "platform/string_util.h"

namespace {

// The order matters, because yb_is_binary_file returns the first entry found anywhere in a name.
// ".rar" must stay before ".ra", or "x.rar" would be reported as ".ra"; the same holds for ".rmvb"
// and ".rm". Keep BINARY_SUFFIX_COUNT equal to the number of entries: a larger count would leave
// null pointers at the end for strstr to read.
const char* const BINARY_SUFFIXES[BINARY_SUFFIX_COUNT] = {
    ".apk", ".jpg", ".png", ".gif",  ".bmp", ".tiff", ".raw", ".chm", ".doc", ".docx", ".pdf",  ".txt",
    ".xls", ".xlsx", ".ppt", ".pptx", ".aac", ".ape",  ".amr", ".mp3", ".ogg", ".wav",  ".wma",  ".qv",
    ".avi", ".asf", ".mpeg", ".mpga", ".mpg", ".mp4",  ".m3u", ".mov", ".wmv", ".rmvb", ".rm",   ".3gp",
    ".dat", ".flv", ".mkv", ".vkmv", ".swf", ".exe",  ".msi", ".jar", ".ipa", ".img",  ".rar",  ".zip",
    ".iso", ".bz2", ".tar", ".ra",   ".gz",  ".7z",   ".bin", ".torrent",
};

const char UNKNOWN_FILE_NAME[] = "UNKNOWN_FILE_NAME";
// With its terminator this makes the 1016 bytes that the caller's name buffer must hold.
const u32 LUMORA_NAME_MAX = 1015;
const u32 ID_HEX_LENGTH = 40;

// Each byte of a multi-byte character is escaped on its own, since all bytes from 0x7F up qualify.
// '%' is in the set for stray ones only: encode tests for a complete escape first.
bool must_escape(u8 c) {
    return c < 0x20 || c >= 0x7F || strchr(" \"#%<>[\\]^`{|}~", c) != nullptr;
}

// The zero test is needed because strchr also finds the terminator of its string. '%' counts as
// reserved so that safe decoding leaves "%2541" alone; turning it into "%41" would let a second
// decoding read it as 'A'.
bool is_reserved(u8 c) { return c != 0 && strchr("$%&+,/:;=?@", c) != nullptr; }

// The tests run left to right and stop at the first failure, so a '%' at the very end of the text
// never leads to a read past the terminator.
bool is_escape(const char* p) { return p[0] == '%' && isxdigit(static_cast<u8>(p[1])) && isxdigit(static_cast<u8>(p[2])); }

// Works in one pass and keeps complete escapes, so encoding a text twice changes nothing the
// second time. "a b%20%" becomes "a%20b%20%25" and gives 2: the space and the last '%' were
// escaped, the "%20" was kept. url_convert_format takes a count of 0 to mean that the spelling did
// not change.
int encode(const char* text, char* out, u32 size, bool escape_reserved) {
    // Cleared before text is read, so out must not overlap text. The zeros also supply the
    // terminator, which the loop never writes.
    if (out != nullptr) memset(out, 0, size);
    if (text == nullptr || out == nullptr || size == 0 || size < strlen(text)) return -1;
    static const char digits[] = "0123456789ABCDEF";
    u32 pos = 0;
    int escaped = 0;
    for (const char* p = text; *p != '\0';) {
        u8 c = static_cast<u8>(*p);
        bool keep_escape = is_escape(p);
        bool escape = !keep_escape && (must_escape(c) || (escape_reserved && is_reserved(c)));
        u32 width = keep_escape || escape ? 3 : 1;
        // The comparison includes equality to keep one byte for the terminator: an escape at
        // position 0 needs size 4, not 3. It also keeps pos below size, so the subtraction cannot
        // wrap.
        if (size - pos <= width) {  // room for the whole piece and the terminator
            memset(out, 0, size);
            return -1;
        }
        if (escape) {
            out[pos] = '%';
            out[pos + 1] = digits[c >> 4];
            out[pos + 2] = digits[c & 15];
            escaped++;
        } else {
            memcpy(out + pos, p, width);
        }
        pos += width;
        p += keep_escape ? 3 : 1;
    }
    return escaped;
}

// With keep_reserved, "%2F%41" becomes "%2FA" and gives 1, because kept escapes are not counted.
// The '%' of a kept escape is copied as a plain character, and its two digits follow in the next
// rounds.
int decode(const char* text, char* out, u32 size, bool keep_reserved) {
    if (text == nullptr || out == nullptr || size == 0) return -1;
    memset(out, 0, size);
    u32 pos = 0;
    int decoded = 0;
    for (const char* p = text; *p != '\0';) {
        if (pos + 1 >= size) {
            memset(out, 0, size);
            return -1;
        }
        if (is_escape(p)) {
            char byte = static_cast<char>(yb_hex_2_int(p[1]) << 4 | yb_hex_2_int(p[2]));
            if (!keep_reserved || !is_reserved(static_cast<u8>(byte))) {
                out[pos++] = byte;
                decoded++;
                p += 3;
                continue;
            }
        }
        out[pos++] = *p++;
    }
    return decoded;
}

// Copies text (cut to the work buffer) into work; false when it does not fit.
bool copy_into_work(const char* text, u32 len, char* work) {
    // A len of 2048 or more is refused rather than cut, so at least one zero byte remains after
    // the text. url_get_encode_mode limits len itself before calling.
    if (text == nullptr || len >= URL_WORK_BUFFER_SIZE) return false;
    memset(work, 0, URL_WORK_BUFFER_SIZE);
    // strnlen lets len be larger than the text: the copy stops at the terminator.
    memcpy(work, text, strnlen(text, len));
    return true;
}

// Unlike encode and decode, a failure here leaves out as it was; url_convert_format clears it
// itself.
bool copy_out(const char* text, char* out, u32 size) {
    u32 length = static_cast<u32>(strlen(text));
    if (out == nullptr || length >= size) return false;
    memset(out, 0, size);
    memcpy(out, text, length);
    return true;
}

// The last argument carries the output capacity in and the produced length back.
typedef int (*Converter)(const char*, u32, char*, u32*);

// The converted text, or false when the conversion fails or yields nothing.
bool convert(const char* text, Converter converter, char* out) {
    u32 length = URL_WORK_BUFFER_SIZE;
    // Callers read out as a string and do not clear it beforehand, so a converter has to terminate
    // its result.
    return converter(text, static_cast<u32>(strlen(text)), out, &length) == 0 && length > 0;
}

// Covers steps 3 to 8. url_convert_format_to_step deals with the steps outside that range first,
// so it never calls through the null pointer.
Converter converter_of(u32 step) {
    switch (step) {
        case URL_STEP_GBK_TO_UTF8_ENCODED:
        case URL_STEP_GBK_TO_UTF8: return yb_gbk_2_utf8;
        case URL_STEP_UTF8_TO_GBK_ENCODED:
        case URL_STEP_UTF8_TO_GBK: return yb_utf8_2_gbk;
        case URL_STEP_BIG5_TO_UTF8_ENCODED:
        case URL_STEP_BIG5_TO_UTF8: return yb_big5_2_utf8;
        default: return nullptr;
    }
}

bool is_encoded_step(u32 step) {
    return step == URL_STEP_GBK_TO_UTF8_ENCODED || step == URL_STEP_UTF8_TO_GBK_ENCODED || step == URL_STEP_BIG5_TO_UTF8_ENCODED;
}

// Ends in a '.' part (not at the name's start, not empty) equal to suffix, ignoring case.
bool ends_in_suffix(const char* name, const char* suffix) {
    // Only the last dot part is compared, and suffix must include its dot: "movie.MP4" ends in
    // ".mp4", but a name that is just ".mp4" does not.
    const char* dot = strrchr(name, '.');
    return dot != nullptr && dot != name && dot[1] != '\0' && yb_stricmp(dot, suffix) == 0;
}

bool is_file_name_char(u8 c) {
    // Control bytes are replaced too, so that a repaired name always passes the validity check.
    return c >= 0x20 && c != 0x7F && strchr("<>/\\|:\"*?", c) == nullptr;
}

void replace_invalid_chars(char* text) {
    for (char* p = text; *p != '\0'; p++) {
        if (!is_file_name_char(static_cast<u8>(*p))) *p = '_';
    }
}

// An empty text counts too, so that yb_get_valid_name gives it the fallback name.
bool only_dots(const char* text) { return text[0] == '\0' || strspn(text, ".") == strlen(text); }

// Forty hex digits into a 20-byte id: -1 when they are not, 1 when the id is all zero, else 0.
int parse_id(const char* text, u32 len, u8 id[CID_SIZE]) {
    // yb_string_to_cid is not told the length, so it has to be checked here.
    if (len != ID_HEX_LENGTH) return -1;
    return yb_string_to_cid(text, id);
}

}  // namespace

// ---- percent coding ---------------------------------------------------------------------------

int url_object_encode_ex(const char* text, char* out, u32 size) { return encode(text, out, size, true); }

// For whole paths, whose separators must survive: "/a b?x=1" becomes "/a%20b?x=1", where the _ex
// form gives "%2Fa%20b%3Fx%3D1".
int url_object_encode(const char* text, char* out, u32 size) { return encode(text, out, size, false); }

int url_object_decode_ex(const char* text, char* out, u32 size) { return decode(text, out, size, false); }

int url_object_decode(const char* text, char* out, u32 size) {
    if (text == nullptr || size < strlen(text)) {
        if (out != nullptr) memset(out, 0, size);
        return -1;
    }
    return decode(text, out, size, true);
}

int url_get_encode_mode(const char* part, u32 len) {
    if (part == nullptr) return URL_ENCODE_ASCII;
    char work[URL_WORK_BUFFER_SIZE];
    // The length is limited to 2047, so the copy cannot be refused and its result needs no check.
    copy_into_work(part, len < URL_WORK_BUFFER_SIZE ? len : URL_WORK_BUFFER_SIZE - 1, work);
    char decoded[URL_WORK_BUFFER_SIZE];
    int escapes = url_object_decode(work, decoded, sizeof decoded);
    int mode;
    // The guess needs the raw bytes; escaped text is plain ASCII and would hide the code page.
    switch (yb_conjecture_code_page(escapes > 0 ? decoded : work)) {
        case CODE_PAGE_GBK: mode = URL_ENCODE_GBK; break;
        case CODE_PAGE_BIG5: mode = URL_ENCODE_BIG5; break;
        case CODE_PAGE_UTF8: mode = URL_ENCODE_UTF8; break;
        default: mode = URL_ENCODE_ASCII; break;
    }
    // Relies on each _ESCAPED mode being its plain mode plus 1: escaped text guessed as GBK gives
    // 2 + 1 = 3. A part whose only escapes are reserved ones, such as "a%2Fb", counts as not
    // escaped.
    return escapes > 0 ? mode + 1 : mode;
}

// ---- path spellings ---------------------------------------------------------------------------

int url_convert_format_to_step(const char* text, u32 len, char* out, u32 size, u32 step) {
    char work[URL_WORK_BUFFER_SIZE];
    if (out == nullptr || !copy_into_work(text, len, work)) return -1;
    // Starts from the text as given, not from its decoded form; existing escapes are kept, so
    // "%20" does not turn into "%2520".
    if (step == URL_STEP_ENCODED) return url_object_encode(work, out, size) < 0 ? -1 : 0;
    if (step < URL_STEP_DECODED || step > URL_STEP_BIG5_TO_UTF8) return -1;
    char decoded[URL_WORK_BUFFER_SIZE];
    // The converters must see characters, not escapes. The safe form is used so that an escaped
    // '/' does not become a path separator.
    if (url_object_decode(work, decoded, sizeof decoded) < 0) return -1;
    if (step == URL_STEP_DECODED) return copy_out(decoded, out, size) ? 0 : -1;
    char converted[URL_WORK_BUFFER_SIZE];
    if (!convert(decoded, converter_of(step), converted)) return -1;
    // For GBK to UTF-8, "%D6%D0" is decoded to the bytes D6 D0, converted to E4 B8 AD and written
    // as "%E4%B8%AD"; the plain step writes the three raw bytes.
    if (is_encoded_step(step)) return url_object_encode(converted, out, size) < 0 ? -1 : 0;
    return copy_out(converted, out, size) ? 0 : -1;
}

int url_convert_format(const char* text, u32 len, char* out, u32 size, u32* step) {
    // *step is the only memory between calls. Every spelling is made afresh from text, so a caller
    // walking the chain passes the same text each time, not the previous output. The chain cannot
    // loop: for an escaped text guessed as GBK whose conversions all succeed, the steps run 0, 1,
    // 3, 4, 7, 8, 5, 6 and then 9.
    if (step == nullptr) return -1;
    char work[URL_WORK_BUFFER_SIZE];
    char decoded[URL_WORK_BUFFER_SIZE];
    if (out == nullptr || !copy_into_work(text, len, work)) {
        *step = URL_STEP_NONE;
        return -1;
    }
    // Tries the given steps in order; the first that works is the next spelling.
    auto first_of = [&](std::initializer_list<u32> steps) {
        // Steps that fail are skipped, so one impossible conversion does not end the chain. An
        // empty list goes straight to the cleared output and URL_STEP_NONE.
        for (u32 next : steps) {
            if (url_convert_format_to_step(work, len, out, size, next) == 0) {
                *step = next;
                return 0;
            }
        }
        if (size > 0) memset(out, 0, size);
        *step = URL_STEP_NONE;
        return -1;
    };
    switch (*step) {
        case URL_STEP_AS_GIVEN: {
            // Without a decodable escape, the decoded spelling would equal the text already tried,
            // so control falls through to encoding.
            int escapes = url_object_decode(work, decoded, sizeof decoded);
            if (escapes < 0) return first_of({});
            if (escapes > 0) return first_of({URL_STEP_DECODED});
        }
            [[fallthrough]];
        case URL_STEP_DECODED: {
            // Called directly rather than through first_of because the count is needed: 0 means
            // the encoded spelling equals the given one and is skipped. The copy then left in out
            // is overwritten or cleared by the first_of call that follows.
            int escaped = url_object_encode(work, out, size);
            if (escaped < 0) return first_of({});
            if (escaped > 0) {
                *step = URL_STEP_ENCODED;
                return 0;
            }
        }
            [[fallthrough]];
        case URL_STEP_ENCODED: {
            if (url_object_decode(work, decoded, sizeof decoded) < 0) return first_of({});
            switch (yb_conjecture_code_page(decoded)) {
                // The guess only sets the order. GBK and Big5 share byte ranges, so Big5 is tried
                // as well when the guess says GBK.
                case CODE_PAGE_GBK:
                    return first_of({URL_STEP_GBK_TO_UTF8_ENCODED, URL_STEP_BIG5_TO_UTF8_ENCODED, URL_STEP_UTF8_TO_GBK_ENCODED});
                case CODE_PAGE_BIG5: return first_of({URL_STEP_BIG5_TO_UTF8_ENCODED, URL_STEP_UTF8_TO_GBK_ENCODED});
                case CODE_PAGE_UTF8: return first_of({URL_STEP_UTF8_TO_GBK_ENCODED});
                default: return first_of({});
            }
        }
        // From here on each encoded spelling is followed by its raw twin, and then by the
        // conversions not yet tried.
        case URL_STEP_GBK_TO_UTF8_ENCODED: return first_of({URL_STEP_GBK_TO_UTF8});
        case URL_STEP_GBK_TO_UTF8: return first_of({URL_STEP_BIG5_TO_UTF8_ENCODED, URL_STEP_UTF8_TO_GBK_ENCODED});
        case URL_STEP_UTF8_TO_GBK_ENCODED: return first_of({URL_STEP_UTF8_TO_GBK});
        case URL_STEP_BIG5_TO_UTF8_ENCODED: return first_of({URL_STEP_BIG5_TO_UTF8});
        case URL_STEP_BIG5_TO_UTF8: return first_of({URL_STEP_UTF8_TO_GBK_ENCODED});
        // URL_STEP_UTF8_TO_GBK ends the chain here, as do URL_STEP_NONE and unknown values.
        default: return first_of({});
    }
}

// ---- file names -------------------------------------------------------------------------------

int yb_decode_file_name(char* text, const char* suffix, u32 size) {
    if (text == nullptr || text[0] == '\0' || size == 0) return 0;
    char decoded[URL_WORK_BUFFER_SIZE];
    // Decoding goes to a separate buffer, so text is unchanged when it fails.
    if (url_object_decode_ex(text, decoded, sizeof decoded) < 0) return 0;
    // Only what follows the last '/' names the file: a decoded "%2F" never leaves a path behind.
    const char* name = decoded;
    const char* slash = strrchr(decoded, '/');
    if (slash != nullptr && strlen(slash) > 2) name = slash + 1;
    u32 length = static_cast<u32>(strnlen(name, size - 1));
    memmove(text, name, length);
    text[length] = '\0';
    // The cut comes before the suffix test. With ".zip", "a.zip;v=1" becomes "a.zip" and "get;v=1"
    // becomes "get.zip"; in the other order the suffix would be added after the parameter and then
    // cut off with it.
    char* semicolon = strchr(text, ';');
    if (semicolon != nullptr) *semicolon = '\0';
    if (suffix != nullptr && !ends_in_suffix(text, suffix) && strlen(text) + strlen(suffix) < size - 1) {
        strcat(text, suffix);
    }
    return 1;
}

int yb_get_valid_name(char* name, u32 size, char* suffix) {
    if (name == nullptr || size == 0) return 0;
    replace_invalid_chars(name);
    if (suffix != nullptr) {
        // suffix is changed in place, so it must be writable. It is repaired before the comparison
        // because name has already had the same replacements.
        replace_invalid_chars(suffix);
        if (strlen(suffix) > 1 && !ends_in_suffix(name, suffix) && strlen(name) + strlen(suffix) < size) strcat(name, suffix);
    }
    // "." and ".." name directories, not files.
    if (only_dots(name)) {
        memset(name, 0, size);
        memcpy(name, UNKNOWN_FILE_NAME, strnlen(UNKNOWN_FILE_NAME, size - 1));
    }
    return 0;
}

int yb_is_binary_file(char* name, char* out_suffix) {
    if (name == nullptr) return 0;
    yb_string_to_low_case(name);
    for (const char* suffix : BINARY_SUFFIXES) {
        // Matches anywhere in the name, so a suffix followed by a query, as in "a.mp4?x=1", is
        // found too.
        if (strstr(name, suffix) != nullptr) {
            // The caller must clear out_suffix first and give it at least 9 bytes: the longest
            // entry, ".torrent", has 8 characters and no terminator is copied.
            if (out_suffix != nullptr) memcpy(out_suffix, suffix, strlen(suffix));
            return 1;
        }
    }
    return 0;
}

const char* yb_binary_suffix(u32 index) { return index < BINARY_SUFFIX_COUNT ? BINARY_SUFFIXES[index] : nullptr; }

// ---- hosts and links --------------------------------------------------------------------------

int yb_check_if_in_nat_host(const char* host) {
    u32 address = 0;
    // A host that does not parse as an address counts as not private.
    if (yb_inet_aton(host, &address) != SUCCESS) return 0;
    return yb_is_in_nat(address) ? 1 : 0;
}

int yb_get_filesize_from_emule_url(const char* link, u64* size) {
    if (link == nullptr || size == nullptr) return -1;
    const char* bar[4];
    const char* p = link;
    for (int i = 0; i < 4; i++) {
        bar[i] = strchr(p, '|');
        if (bar[i] == nullptr) return -1;
        p = bar[i] + 1;
    }
    u32 field_length = static_cast<u32>(bar[3] - bar[2] - 1);
    // At most 19 digits pass, and any 19-digit number fits a u64; with 20 digits some do not.
    if (field_length >= 20) return -1;
    yb_str_to_u64(bar[2] + 1, field_length, size);  // a field that is no number leaves *size as it was
    // A caller that sets *size to 0 beforehand therefore gets -2 for a field that is not a number.
    return *size == 0 ? -2 : 0;
}

int yb_get_cid_filesize_from_lan_url(const char* url, u8 cid[CID_SIZE], u64* size) {
    if (url == nullptr || cid == nullptr || size == nullptr) return -1;
    const char* slash = strrchr(url, '/');
    if (slash == nullptr) return -1;
    const char* underscore = strchr(slash, '_');
    // The 40 digits take positions 1 to 40 after the slash, so the underscore must be at 41. This
    // also guarantees that parse_id has its full length to read.
    if (underscore == nullptr || underscore != slash + ID_HEX_LENGTH + 1) return -1;
    u8 id[CID_SIZE];
    // An all-zero id, for which parse_id gives 1, is refused here as well.
    if (parse_id(slash + 1, ID_HEX_LENGTH, id) != 0) return -1;
    const char* dot = strchr(underscore, '.');
    if (dot == nullptr || yb_stricmp(dot, ".png") == 0) return -1;
    u64 value;
    u32 digits = static_cast<u32>(dot - underscore - 1);
    if (yb_str_to_u64(underscore + 1, digits, &value) != SUCCESS) return -1;
    // The outputs are written only after every check has passed, so a refused link leaves both
    // untouched.
    memcpy(cid, id, CID_SIZE);
    *size = value;
    return 0;
}

int yb_parse_lumora_vod_url(const char* url, u32 /*len*/, u8 cid[CID_SIZE], u8 gcid[CID_SIZE], u64* size, char* name) {
    static const char scheme[] = "http://";
    if (url == nullptr || cid == nullptr || gcid == nullptr || size == nullptr || name == nullptr) return -1;
    if (strncmp(url, scheme, sizeof scheme - 1) != 0) return -1;
    // Ends of the host and of the four segments after it, with their length limits.
    const u32 limits[5] = {127, 255, 40, 40, 40};
    const char* start = url + sizeof scheme - 1;
    const char* ends[5];
    for (int i = 0; i < 5; i++) {
        ends[i] = strchr(start, '/');
        // The limit of 40 is only an upper bound for the two ids; parse_id then insists on exactly
        // 40 digits.
        if (ends[i] == nullptr || static_cast<u32>(ends[i] - start) > limits[i]) return -1;
        start = ends[i] + 1;
    }
    // Written straight into the caller's buffer, so cid may already be filled when a later check
    // fails.
    int result = parse_id(ends[1] + 1, static_cast<u32>(ends[2] - ends[1] - 1), cid);
    if (result != 0) return result;
    result = parse_id(ends[2] + 1, static_cast<u32>(ends[3] - ends[2] - 1), gcid);
    if (result != 0) return result;
    *size = 0;
    // Needs one more '/' after the fifth segment end, so at least one further segment stands
    // before the name.
    if (strchr(ends[4] + 1, '/') == nullptr) return -1;
    const char* last = strrchr(url, '/') + 1;
    // Drops the query: "a.mp4?x=1" gives a length of 5. A link ending in '/' gives 0 and is
    // refused.
    u32 length = static_cast<u32>(strcspn(last, "?"));
    if (length == 0) return -1;
    if (length > LUMORA_NAME_MAX) length = LUMORA_NAME_MAX;
    memcpy(name, last, length);
    name[length] = '\0';
    return 0;
}

// ---- hashes and case ---------------------------------------------------------------------------

int yb_get_url_hash_value(const char* text, u32 len, u32* out) {
    // Unlike yb_get_url_sum, this does not look for an early terminator, so text must really hold
    // len bytes.
    if (text == nullptr || len == 0 || out == nullptr) return -1;
    *out = yb_elf_hash_bytes(reinterpret_cast<const u8*>(text), len, 0) & 0x7FFFFFFF;
    return 0;
}

int yb_get_url_sum(const char* text, u32 len, int* out) {
    if (text == nullptr || len == 0 || out == nullptr || strnlen(text, len) < len) return -1;
    u32 sum = 0;
    // The cast makes bytes from 0x80 up add 128 to 255 instead of a negative value where char is
    // signed; "ab" gives 97 + 98 = 195.
    for (u32 i = 0; i < len; i++) sum += static_cast<u8>(text[i]);
    *out = static_cast<int>(sum);
    return 0;
}

int yb_string_to_uppercase(char* s) {
    for (; s != nullptr && *s != '\0'; s++) *s = static_cast<char>(yb_toupper(static_cast<u8>(*s)));
    return 0;
}

int yb_string_to_low_case(char* s) { return yb_strtolower(s); }
