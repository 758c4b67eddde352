// The streaming server's request reader: the GET line, the two ways a start is given, and the
// task id and sub-file of the target. Every search stays inside the head it was given.
#include "engine/vod/http_vod_request.h"

#include <string.h>

#include "platform/convert.h"
#include "platform/errors.h"

namespace {

constexpr char kHeadEnd[] = "\r\n\r\n";
constexpr char kLineEnd[] = "\r\n";
constexpr char kMethod[] = "GET ";
constexpr char kSchemeEnd[] = "://";
constexpr char kStartByte[] = "startByte=";
constexpr char kRangeName[] = "Range:";
constexpr u32 kTaskIdDigitsMax = 10;  // a longer number is beyond 32 bits

// A span of the head.
struct Span {
    const char* data;
    u32 length;
};

const char* find(Span in, const char* pattern, u32 pattern_length) {
    if (in.length < pattern_length) return nullptr;
    return static_cast<const char*>(memmem(in.data, in.length, pattern, pattern_length));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

u32 digit_run(const char* text, u32 length) {
    u32 n = 0;
    while (n < length && is_digit(text[n])) ++n;
    return n;
}

// The target's path, its leading '/' dropped: itself, or what follows the host of an absolute URL.
bool path_of(Span target, Span* out) {
    const char* slash = nullptr;
    if (target.length > 0 && target.data[0] == '/') {
        slash = target.data;
    } else {
        const char* scheme_end = find(target, kSchemeEnd, sizeof kSchemeEnd - 1);
        if (scheme_end == nullptr || scheme_end == target.data) return false;
        const char* host = scheme_end + sizeof kSchemeEnd - 1;
        slash = static_cast<const char*>(memchr(host, '/', static_cast<size_t>(target.data + target.length - host)));
        if (slash == nullptr) return false;
    }
    out->data = slash + 1;
    out->length = static_cast<u32>(target.data + target.length - out->data);
    return true;
}

// The decimal number of `text` (at most 64 bits); an empty text is 0.
bool number_of(const char* text, u32 length, u64* out) {
    if (length == 0) {
        *out = 0;
        return true;
    }
    return yb_str_to_u64(text, length, out) == SUCCESS;
}

// "startByte=" in the path: its number, and the path cut before the character ahead of it.
// 0 when there is none (nothing changes), 1 when found, -1 for a number beyond 64 bits.
int start_byte_of(Span* path, u64* start) {
    const char* found = find(*path, kStartByte, sizeof kStartByte - 1);
    if (found == nullptr) return 0;
    const char* digits = found + sizeof kStartByte - 1;
    const u32 left = static_cast<u32>(path->data + path->length - digits);
    if (!number_of(digits, digit_run(digits, left), start)) return -1;
    path->length = found > path->data ? static_cast<u32>(found - 1 - path->data) : 0;
    return 1;
}

// The start a Range line gives: the digits after '=' and its blanks, up to the line's last byte.
bool range_start_of(Span line, u64* start) {
    *start = 0;
    const char* equals = static_cast<const char*>(memchr(line.data, '=', line.length));
    if (equals == nullptr) return true;
    const char* value = equals + 1;
    const char* end = line.data + line.length;
    while (value < end && *value == ' ') ++value;
    if (end - value < 2) return true;
    const u32 length = static_cast<u32>(end - value - 1);
    if (digit_run(value, length) != length) return true;
    return number_of(value, length, start);
}

// The header lines after the request line, up to the first that is too long or has no ':'.
bool header_start_of(Span headers, u64* start) {
    *start = 0;
    while (headers.length > 0) {
        const char* end = find(headers, kLineEnd, sizeof kLineEnd - 1);
        const Span line = {headers.data, end != nullptr ? static_cast<u32>(end - headers.data) : headers.length};
        if (line.length > HTTP_VOD_HEADER_LINE_MAX || memchr(line.data, ':', line.length) == nullptr) return true;
        if (line.length >= sizeof kRangeName - 1 && memcmp(line.data, kRangeName, sizeof kRangeName - 1) == 0)
            return range_start_of(line, start);
        if (end == nullptr) return true;
        const u32 used = line.length + sizeof kLineEnd - 1;
        headers.data += used;
        headers.length -= used;
    }
    return true;
}

// A number of at most 32 bits at the start of text and its length; 0 for none or a longer one.
u32 id_of(const char* text, u32 length, u32* digits) {
    const u32 most = HTTP_VOD_TASK_ID_DIGITS_MAX;
    const u32 limit = length < most ? length : most;
    *digits = digit_run(text, limit);
    u64 value = 0;
    if (*digits == 0 || *digits > kTaskIdDigitsMax || yb_str_to_u64(text, *digits, &value) != SUCCESS ||
        value > 0xFFFFFFFFu)
        return 0;
    return static_cast<u32>(value);
}

}  // namespace

u32 http_server_head_length(const char* data, u32 length) {
    if (data == nullptr) return 0;
    const char* end = find({data, length}, kHeadEnd, sizeof kHeadEnd - 1);
    return end != nullptr ? static_cast<u32>(end - data) + sizeof kHeadEnd - 1 : 0;
}

int http_server_parse_get_request(const char* data, u32 length, HTTP_VOD_REQUEST* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    const u32 head_length = http_server_head_length(data, length);
    if (head_length == 0 || head_length < sizeof kMethod - 1 || memcmp(data, kMethod, sizeof kMethod - 1) != 0)
        return VOD_ERR_BAD_REQUEST;
    // The head without its empty line: the request line and the header lines.
    const Span head = {data, head_length - 2};
    const char* line_end = find(head, kLineEnd, sizeof kLineEnd - 1);
    const Span target_area = {data + sizeof kMethod - 1, static_cast<u32>(line_end - data - (sizeof kMethod - 1))};
    const char* space = static_cast<const char*>(memchr(target_area.data, ' ', target_area.length));
    if (space == nullptr) return VOD_ERR_BAD_REQUEST;
    Span path;
    if (!path_of({target_area.data, static_cast<u32>(space - target_area.data)}, &path)) return VOD_ERR_BAD_REQUEST;

    HTTP_VOD_REQUEST request = {};
    request.head_length = head_length;
    const int given = start_byte_of(&path, &request.start);
    if (given < 0) return VOD_ERR_BAD_REQUEST;
    if (given > 0) {
        request.start_byte = request.start != 0 ? 1 : 0;
    } else {
        const char* headers = line_end + sizeof kLineEnd - 1;
        if (!header_start_of({headers, static_cast<u32>(head.data + head.length - headers)}, &request.start))
            return VOD_ERR_BAD_REQUEST;
    }
    u32 digits = 0;
    request.task_id = id_of(path.data, path.length, &digits);
    if (digits + 1 < path.length) {
        u32 unused = 0;
        request.file_index = id_of(path.data + digits + 1, path.length - digits - 1, &unused);
    }
    *out = request;
    return SUCCESS;
}
