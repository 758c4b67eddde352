// libFuzzer target: the URL parser and printers, the path spellings, and the decoding and repair
// of file names, on arbitrary text. Invariants the transfers rely on abort the run when broken.

#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/charset.h"
#include "platform/url.h"
#include "platform/url_coding.h"

namespace {

// Turns each input into one terminated text and a small buffer size, then drives the parser, the
// file-name repair and the coders with them. A broken invariant ends the process through abort,
// which libFuzzer reports as a crash together with the input. Results are judged by properties of
// accepted output, such as a printed URL parsing back to equal fields, and by guard characters
// placed just past the capacity a call was given. Refusals are mostly accepted, since arbitrary
// text need not be a URL or convert.
void require(bool condition) {
    if (!condition) abort();
}

// Bytes are compared as unsigned, so those from 0x80 up, as in UTF-8 names, pass; as signed chars
// they would be negative and count as below 0x20.
bool has_byte_below_space(const char* text, bool allow_space) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++) {
        if (*p < 0x20 || *p == 0x7F || (!allow_space && *p == ' ')) return true;
    }
    return false;
}

void check_parsed(const std::string& text) {
    URL_OBJECT url;
    if (yb_url_to_object(text.c_str(), static_cast<u32>(text.size()), &url) != 0) return;
    // Nothing that could split a request line or an FTP command survives parsing.
    require(!has_byte_below_space(url.host, false));
    require(!has_byte_below_space(url.user, false));
    // The password alone may hold a space; CR, LF and the other control bytes are refused there
    // too.
    require(!has_byte_below_space(url.password, true));
    require(!has_byte_below_space(url.path, false));
    require(url.port > 0 && url.port <= 65535);
    require(strlen(url.suffix) < sizeof url.suffix);
    // file points into path and is measured by file_len, so the whole range must end no later than
    // the path's terminator.
    if (url.file != nullptr) require(url.file >= url.path && url.file + url.file_len <= url.path + strlen(url.path));
    if (url.dir != nullptr) require(url.dir_len <= strlen(url.path));

    char printed[URL_PRINT_SIZE];
    require(yb_url_object_to_string(&url, printed, sizeof printed) == 0);
    // What parses prints to a URL that parses again into the same fields.
    require(strlen(printed) <= URL_TEXT_MAX);
    URL_OBJECT again;
    require(yb_url_to_object(printed, static_cast<u32>(strlen(printed)), &again) == 0);
    require(yb_is_url_object_equal(&url, &again) == 1);
    // (A URL without a path gets no directory part, its printed "/" one: the same place.)
    require(again.file_len == url.file_len && again.is_dynamic == url.is_dynamic);
    // Compared by content, because each object's file lies in its own path and the pointers
    // differ.
    require(url.file == nullptr || memcmp(again.file, url.file, url.file_len) == 0);
    require(url.dir == nullptr || (again.dir_len == url.dir_len && memcmp(again.dir, url.dir, url.dir_len) == 0));
    require(strcmp(again.suffix, url.suffix) == 0);
    // Too small for a long URL on purpose: the results are ignored, and what counts is that
    // neither printer writes past the 64 bytes.
    char small[64];
    yb_url_object_to_string(&url, small, sizeof small);
    yb_url_object_to_ref_url(&url, small, sizeof small);
    char noauth[URL_TEXT_MAX + 1];
    // Success is any value from 0 up here, unlike the parser's plain 0.
    if (url_object_to_noauth_string(text.c_str(), noauth, sizeof noauth) >= 0) {
        URL_OBJECT logged;  // the text for logs carries no user information
        if (yb_url_to_object(noauth, static_cast<u32>(strlen(noauth)), &logged) == 0) {
            require(logged.user[0] == '\0' && logged.password[0] == '\0');
        }
    }

    // A redirect to the second half of the text.
    std::string path = "/" + text.substr(text.size() / 2);
    // Comes after the comparisons because it may change url. The text "abcdef" gives the path
    // "/def".
    yb_url_object_set_path(&url, path.c_str(), static_cast<u32>(path.size()));

    char name[64];
    if (yb_get_file_name_from_url(text.c_str(), static_cast<u32>(text.size()), name, sizeof name) == 0) {
        // A slash or a dot name would let a URL choose a place outside the folder the file is
        // saved in.
        require(strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0);
    }
}

// Needs size of at least 1. With size 5 and the text "abcdefg" the buffer starts as "abcd" with
// its terminator at index 4, and index 5 is the guard that neither call may touch.
void check_file_names(const std::string& text, u32 size) {
    std::string buffer(size + 1, '\0');
    memcpy(&buffer[0], text.c_str(), text.size() < size ? text.size() : size);
    buffer[size - 1] = '\0';
    yb_decode_file_name(&buffer[0], ".mp4", size);
    require(buffer[size] == '\0');
    char suffix[16] = ".m?v";
    yb_get_valid_name(&buffer[0], size, suffix);
    require(strchr(buffer.c_str(), '/') == nullptr && strlen(buffer.c_str()) < size);
}

// Every converter stays inside its capacity, with room to spare or without.
void check_converters(const std::string& text) {
    typedef int (*ByteConverter)(const char*, u32, char*, u32*);
    const ByteConverter byte_converters[] = {yb_gbk_2_utf8, yb_big5_2_utf8, yb_utf8_2_gbk, yb_utf8_2_big5, yb_big5_2_gbk};
    const u32 n = static_cast<u32>(text.size());
    // For a text of 6 bytes these are 0, 1, 4, 7 and 16: no room, a terminator at most, about
    // half, the same length terminated, and ample.
    const u32 capacities[] = {0, 1, n / 2 + 1, n + 1, 2 * n + 4};
    for (ByteConverter convert : byte_converters) {
        for (u32 capacity : capacities) {
            std::string out(capacity + 1, '#');
            u32 length = capacity;
            // Strictly less, so that a terminator fits behind the text. At capacity 0 this can't
            // hold, so a byte converter must report failure there.
            if (convert(text.c_str(), n, &out[0], &length) == 0) require(length < capacity);
            require(out[capacity] == '#');
        }
    }
    typedef int (*UnitConverter)(const char*, u32, u16*, u32*);
    const UnitConverter unit_converters[] = {yb_gbk_2_unicode, yb_big5_2_unicode, yb_utf8_2_unicode};
    for (UnitConverter convert : unit_converters) {
        for (u32 capacity : capacities) {
            // Capacity and length count 16-bit units here, not bytes, and the guard is one unit.
            std::u16string out(capacity + 1, u'#');
            u32 length = capacity;
            if (convert(text.c_str(), n, reinterpret_cast<u16*>(&out[0]), &length) == 0 && capacity > 0) {
                require(length < capacity);
                char back[64];
                u32 back_length = sizeof back;
                yb_unicode_2_gbk(reinterpret_cast<const u16*>(out.data()), static_cast<int>(length), back, &back_length);
                // The length goes in as the capacity and comes back as the result, so it is set
                // again before the second call.
                back_length = sizeof back;
                yb_unicode_2_utf8(reinterpret_cast<const u16*>(out.data()), length, reinterpret_cast<u8*>(back), &back_length);
                require(back_length <= sizeof back);
            }
            require(out[capacity] == u'#');
        }
    }
}

void check_coders(const std::string& text) {
    // For "abcde" the sizes are 1, 5, 8 and the work buffer's: 5 has no place for a terminator
    // behind an unchanged copy, 8 has. An empty text also gives size 0.
    const u32 sizes[] = {1, static_cast<u32>(text.size()), static_cast<u32>(text.size() + 3), URL_WORK_BUFFER_SIZE};
    for (u32 size : sizes) {
        std::string out(size + 1, '#');
        url_object_encode(text.c_str(), &out[0], size);
        url_object_encode_ex(text.c_str(), &out[0], size);
        url_object_decode(text.c_str(), &out[0], size);
        url_object_decode_ex(text.c_str(), &out[0], size);
        require(out[size] == '#');
    }
    char out[URL_WORK_BUFFER_SIZE];
    u32 step = 0;
    // step carries the progress from one call to the next; ten rounds bound the loop for an input
    // that never reaches URL_STEP_NONE.
    for (int i = 0; i < 10 && step != URL_STEP_NONE; i++) {
        url_convert_format(text.c_str(), static_cast<u32>(text.size()), out, sizeof out, &step);
    }
    url_get_encode_mode(text.c_str(), static_cast<u32>(text.size()));
    check_converters(text);
    char converted[16];
    u32 length = sizeof converted;
    yb_any_format_to_utf8(text.c_str(), static_cast<u32>(text.size()), converted, &length);
    u16 units[8];
    // Eight units, not the 16 bytes that sizeof would give.
    length = 8;
    yb_any_format_to_unicode(text.c_str(), static_cast<u32>(text.size()), units, &length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 3000) return 0;
    // The first byte picks a buffer size for the file-name calls; the rest is the text.
    u32 name_size = 1 + data[0] % 80;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // Cuts the text at its first zero byte, so that size() and strlen agree in every check below.
    text = text.c_str();  // callers pass terminated texts
    check_parsed(text);
    // The fixed scheme and host let text that is no URL by itself still reach the path, file and
    // suffix handling.
    check_parsed("http://a.com/" + text);
    check_file_names(text, name_size);
    check_coders(text);
    return 0;
}
