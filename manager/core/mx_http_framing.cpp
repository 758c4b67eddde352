// HTTP framing: finds where the first message in a receive buffer ends. Every count is checked
// against 2^31 - 1 (the validator's result type), so no peer-given length can wrap.

#include "manager/core/mx_http_framing.h"

#include <string.h>

#include "manager/core/mx_connection.h"
#include "platform/string_util.h"

namespace {

constexpr u32 kHeaderCap = MX_HTTP_HEADER_CAP;
constexpr u32 kShortAsk = 64;  // what a message too short to judge asks for
constexpr u32 kLineEnd = 2;
constexpr u32 kLastChunk = 5;  // "0\r\n\r\n"
constexpr u64 kLargestMessage = 0x7FFFFFFF;
constexpr u32 kNotFound = 0xFFFFFFFF;

struct BodyRule {
    bool chunked = false;
    bool has_length = false;
    u64 length = 0;
    bool bad = false;
};

bool starts_with(const char* buffer, u32 length, const char* prefix);
u32 find(const char* buffer, u32 length, u32 from, const char* text);
int more_header(u32 length);
int more(u32 length, u64 needed);
BodyRule read_body_rule(const char* buffer, u32 head);
bool has_no_body(const char* buffer, u32 head);
int walk_chunks(const char* buffer, u32 length, u32 pos);

}  // namespace

int mx_msg_validator_http(const char* buffer, u32 length) {
    if (length < 4) return static_cast<int>(kShortAsk);
    const bool response = starts_with(buffer, length, "HTTP");
    const bool get = starts_with(buffer, length, "GET");
    const bool post = starts_with(buffer, length, "POST");
    if (!response && !get && !post) return MX_ERR_FRAMING;

    const u32 scan = length < kHeaderCap ? length : kHeaderCap;
    const u32 blank = find(buffer, scan, 0, "\r\n\r\n");
    if (blank == kNotFound) return more_header(length);
    const u32 head = blank + 2 * kLineEnd;
    if (get) return static_cast<int>(head);

    const BodyRule rule = read_body_rule(buffer, head);
    if (rule.bad) return MX_ERR_FRAMING;
    if (response && has_no_body(buffer, head)) return static_cast<int>(head);
    if (rule.chunked) return walk_chunks(buffer, length, head);
    if (rule.has_length) {
        const u64 total = head + rule.length;
        return total > kLargestMessage ? MX_ERR_FRAMING : static_cast<int>(total);
    }
    return response ? MX_FRAME_TO_CLOSE : MX_ERR_FRAMING;
}

namespace {

bool starts_with(const char* buffer, u32 length, const char* prefix) {
    const size_t size = strlen(prefix);
    return length >= size && memcmp(buffer, prefix, size) == 0;
}

// Offset of the first `text` that lies wholly within [from, length), or kNotFound.
u32 find(const char* buffer, u32 length, u32 from, const char* text) {
    const u32 size = static_cast<u32>(strlen(text));
    for (u32 i = from; i + size <= length; ++i) {
        if (buffer[i] == text[0] && memcmp(buffer + i, text, size) == 0) return i;
    }
    return kNotFound;
}

// No blank line yet: a little more, up to the header cap.
int more_header(u32 length) {
    if (length >= kHeaderCap) return MX_ERR_FRAMING;
    const u32 ask = length + kShortAsk;
    return static_cast<int>(ask < kHeaderCap ? ask : kHeaderCap);
}

// A count of more bytes than there are: at least `needed`, always more than `length`.
int more(u32 length, u64 needed) {
    if (needed <= length) needed = static_cast<u64>(length) + 1;
    if (needed > kLargestMessage) return length >= kLargestMessage ? MX_ERR_FRAMING : static_cast<int>(kLargestMessage);
    return static_cast<int>(needed);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// [begin, end) without blanks at either side.
void trim(const char* buffer, u32* begin, u32* end) {
    while (*begin < *end && is_blank(buffer[*begin])) ++*begin;
    while (*end > *begin && is_blank(buffer[*end - 1])) --*end;
}

bool name_is(const char* buffer, u32 begin, u32 end, const char* name) {
    const u32 size = static_cast<u32>(strlen(name));
    return end - begin == size && yb_strnicmp(buffer + begin, name, size) == 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A decimal length of digits only; false when empty, anything else, or beyond 2^31 - 1.
bool parse_length(const char* buffer, u32 begin, u32 end, u64* value) {
    if (begin == end) return false;
    u64 total = 0;
    for (u32 i = begin; i < end; ++i) {
        if (buffer[i] < '0' || buffer[i] > '9') return false;
        total = total * 10 + static_cast<u64>(buffer[i] - '0');
        if (total > kLargestMessage) return false;
    }
    *value = total;
    return true;
}

// Chunked when it is the last (the outermost) transfer coding named.
bool names_chunked(const char* buffer, u32 begin, u32 end) {
    u32 last = begin;
    for (u32 i = begin; i < end; ++i) {
        if (buffer[i] == ',') last = i + 1;
    }
    trim(buffer, &last, &end);
    return name_is(buffer, last, end, "chunked");
}

// The two headers that say where the body ends, read from the header lines between the first line
// and the blank line; body bytes are never looked at.
BodyRule read_body_rule(const char* buffer, u32 head) {
    BodyRule rule;
    const u32 lines_end = head - kLineEnd;  // the blank line's own line end is not a line
    u32 pos = find(buffer, lines_end, 0, "\r\n") + kLineEnd;
    while (pos < lines_end) {
        u32 line_end = find(buffer, lines_end, pos, "\r\n");
        if (line_end == kNotFound) line_end = lines_end;
        const void* colon_at = memchr(buffer + pos, ':', line_end - pos);
        if (colon_at != nullptr) {
            const u32 colon = static_cast<u32>(static_cast<const char*>(colon_at) - buffer);
            u32 name_begin = pos, name_end = colon, value_begin = colon + 1, value_end = line_end;
            trim(buffer, &name_begin, &name_end);
            trim(buffer, &value_begin, &value_end);
            if (name_is(buffer, name_begin, name_end, "Content-Length")) {
                u64 value = 0;
                // Two different lengths leave no way to tell where the message ends.
                if (!parse_length(buffer, value_begin, value_end, &value) || (rule.has_length && value != rule.length)) {
                    rule.bad = true;
                }
                rule.has_length = true;
                rule.length = value;
            } else if (name_is(buffer, name_begin, name_end, "Transfer-Encoding")) {
                rule.chunked = names_chunked(buffer, value_begin, value_end);
            }
        }
        pos = line_end + kLineEnd;
    }
    return rule;
}

// Informational, 204 and 304 responses end with their headers.
bool has_no_body(const char* buffer, u32 head) {
    const u32 space = find(buffer, head, 0, " ");
    if (space == kNotFound || space + 4 > head) return false;
    const char* code = buffer + space + 1;
    for (int i = 0; i < 3; ++i) {
        if (code[i] < '0' || code[i] > '9') return false;
    }
    if (code[0] == '1') return true;
    return memcmp(code, "204", 3) == 0 || memcmp(code, "304", 3) == 0;
}

// Chunks from pos on: size line (hex digits, then anything up to the line end), data, line end;
// the zero chunk is followed by trailer lines up to an empty line.
int walk_chunks(const char* buffer, u32 length, u32 pos) {
    for (;;) {
        u32 digits = 0;
        u64 size = 0;
        while (pos < length && hex_value(buffer[pos]) >= 0) {
            if (++digits > MX_HTTP_CHUNK_SIZE_DIGITS) return MX_ERR_FRAMING;
            size = size * 16 + static_cast<u64>(hex_value(buffer[pos]));
            ++pos;
        }
        if (pos >= length) return more(length, static_cast<u64>(pos) + kLineEnd);
        if (digits == 0) return MX_ERR_FRAMING;
        const u32 line_end = find(buffer, length, pos, "\r\n");
        if (line_end == kNotFound) return more(length, static_cast<u64>(length) + kLineEnd);
        pos = line_end + kLineEnd;
        if (size == 0) {
            // The size line's own line end starts the empty line's search: "0\r\n\r\n" has no trailer.
            const u32 end = find(buffer, length, pos - kLineEnd, "\r\n\r\n");
            if (end == kNotFound) return more(length, static_cast<u64>(pos) + kLineEnd);
            return static_cast<int>(end + 2 * kLineEnd);
        }
        const u64 data_end = static_cast<u64>(pos) + size;
        if (data_end + kLineEnd > kLargestMessage) return MX_ERR_FRAMING;
        if (data_end + kLineEnd > length) return more(length, data_end + kLineEnd + kLastChunk);
        if (buffer[data_end] != '\r' || buffer[data_end + 1] != '\n') return MX_ERR_FRAMING;
        pos = static_cast<u32>(data_end) + kLineEnd;
    }
}

}  // namespace
