// Response-head parser. Every search is bounded by the bytes held: a server may send NUL bytes,
// and the terminator after them is only a convenience for callers. Values are found in place, so
// nothing is copied and a header line may be as long as the head buffer allows.
#include "engine/connect/http_header.h"

#include <string.h>

#include "engine/connect/http_errors.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/string_util.h"

namespace {

const char kHttpMark[] = "HTTP/";
const u32 kHttpMarkLength = 5;
// Limits how far parse_status_line looks, so a long reason phrase or a garbage line costs no more
// than this.
const u32 kStatusLineMax = 31;
// Nine digits give at most 999999999, which fits an i32, so the sum in parse_status_line cannot
// overflow.
const u32 kStatusCodeMax = 9;
// Lets the stored cookie text start inside the received line: "Set-Cookie: a=1" from offset 4 on
// reads "Cookie: a=1".
const u32 kSetCookieWordOffset = 4;  // "Set-" before the "Cookie:" a request sends back

// A run of bytes inside the head buffer.
struct Span {
    const char* begin;
    const char* end;

    // A span whose begin has passed its end counts as empty instead of giving a huge unsigned
    // length.
    u32 length() const { return end > begin ? static_cast<u32>(end - begin) : 0; }
    bool empty() const { return begin >= end; }
};

// Where the parts of a complete head lie.
struct HeadBounds {
    const char* status_line;  // at "HTTP/"
    const char* lines;        // first header line (after the status line's line feed)
    const char* lines_end;    // just after the last header line's line feed: the blank line
    const char* body;
};

// CR and LF count as blanks too, so trimming also removes a line break at the start or end of a
// folded header's value.
bool is_lws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

Span trim_front(Span s) {
    while (s.begin < s.end && is_lws(*s.begin)) ++s.begin;
    return s;
}

Span trim_back(Span s) {
    while (s.end > s.begin && is_lws(s.end[-1])) --s.end;
    return s;
}

const char* find_bytes(Span s, const char* pattern, u32 n) {
    // Compares raw bytes and stops at the end of the span, so a NUL sent by the server does not
    // end the search early.
    for (const char* p = s.begin; p + n <= s.end; ++p) {
        if (memcmp(p, pattern, n) == 0) return p;
    }
    return nullptr;
}

bool starts_with_ignoring_case(Span s, const char* token) {
    u32 n = static_cast<u32>(strlen(token));
    return s.length() >= n && yb_strnicmp(s.begin, token, n) == 0;
}

const char* find_ignoring_case(Span s, const char* pattern) {
    u32 n = static_cast<u32>(strlen(pattern));
    for (const char* p = s.begin; p + n <= s.end; ++p) {
        if (yb_strnicmp(p, pattern, n) == 0) return p;
    }
    return nullptr;
}

bool equals_ignoring_case(Span s, const char* word) {
    // The lengths must agree as well, otherwise a header whose name merely starts with the word
    // would match.
    return s.length() == strlen(word) && yb_strnicmp(s.begin, word, s.length()) == 0;
}

const char* find_last(Span s, char c) {
    for (const char* p = s.end; p > s.begin; --p) {
        if (p[-1] == c) return p - 1;
    }
    return nullptr;
}

// The first blank line after "HTTP/" ends the head, whichever line ends the server uses.
bool find_head(const HTTP_RESPN_HEADER* header, HeadBounds* out) {
    if (header->buffer == nullptr) return false;
    Span held = {header->buffer, header->buffer + header->length};
    // Bytes ahead of the mark are skipped, so leftovers of an earlier answer do not stop the head
    // from being found.
    const char* mark = find_bytes(held, kHttpMark, kHttpMarkLength);
    if (mark == nullptr) return false;
    const char* first_line_end = nullptr;
    for (const char* p = mark; p < held.end; ++p) {
        if (*p != '\n') continue;
        // Noted before the blank-line tests, because the status line's own line feed may already
        // be the one before the blank line. In "HTTP/1.1 200 OK" followed by two CR LF pairs,
        // lines and lines_end then both point at offset 17 and body at 19, so there are no header
        // lines to visit.
        if (first_line_end == nullptr) first_line_end = p;
        if (p + 1 < held.end && p[1] == '\n') {
            *out = {mark, first_line_end + 1, p + 1, p + 2};
            return true;
        }
        if (p + 2 < held.end && p[1] == '\r' && p[2] == '\n') {
            *out = {mark, first_line_end + 1, p + 1, p + 3};
            return true;
        }
    }
    // Also the result when the read stopped in the middle of the blank line, for example after LF
    // CR; the next parse, with more bytes held, finds it.
    return false;
}

// Calls fn(line) for every header line of the head: a line ends at a line feed not followed by a
// space or tab (a folded header is one line), without its trailing CR; empty lines are skipped.
template <typename Fn>
void for_each_header_line(const HeadBounds& head, Fn fn) {
    const char* pos = head.lines;
    while (pos < head.lines_end) {
        // lines_end - 1 is the line feed of the last header line, so the scan stops there at the
        // latest and its look at end[1] stays inside the head.
        const char* end = pos;
        while (end < head.lines_end - 1 && !(*end == '\n' && end[1] != ' ' && end[1] != '\t')) ++end;
        Span line = {pos, end};
        // Only the CR at the very end goes. Line breaks inside a folded header remain in the span,
        // and the code that takes the value has to cope with them.
        if (!line.empty() && line.end[-1] == '\r') --line.end;
        if (!line.empty()) fn(line);
        pos = end + 1;
    }
}

// "HTTP/x.y <code> ..." as far as its first 31 characters go.
int parse_status_line(const HeadBounds& head, i32* code) {
    // head.lines is just after the line feed, so one less leaves the line feed out.
    Span line = {head.status_line, head.lines - 1};
    if (!line.empty() && line.end[-1] == '\r') --line.end;
    if (line.length() > kStatusLineMax) line.end = line.begin + kStatusLineMax;
    const char* space = static_cast<const char*>(memchr(line.begin, ' ', line.length()));
    if (space == nullptr) return HTTP_ERR_BAD_STATUS_LINE;
    // The code starts right after the first space: "HTTP/1.1 200 OK" gives "200". A second space
    // in that place leaves the text empty, which is a bad status line.
    Span text = {space + 1, space + 1};
    while (text.end < line.end && *text.end != ' ' && *text.end != '\r' && text.length() < kStatusCodeMax) ++text.end;
    if (text.empty()) return HTTP_ERR_BAD_STATUS_LINE;
    i32 value = 0;
    // Reading stops at the first character that is not a digit, so "20x" counts as 20, while "abc"
    // stays 0 and is refused below.
    for (const char* p = text.begin; p < text.end && *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
    if (value == 0) return HTTP_ERR_BAD_STATUS_CODE;
    *code = value;
    return SUCCESS;
}

bool read_number(Span s, u64* out) { return !s.empty() && yb_str_to_u64(s.begin, s.length(), out) == SUCCESS; }

// Keeps the first of a text header.
void set_text(const char** field, u32* field_length, Span value) {
    // An empty value does not take the slot, so a later header of the same name can still fill it.
    if (*field != nullptr || value.empty()) return;
    *field = value.begin;
    *field_length = value.length();
}

// The file name after "filename=": a quoted one to its closing quote, else to ';'.
void take_file_name(HTTP_RESPN_HEADER* h, Span value) {
    const char* key = find_ignoring_case(value, "filename=");
    if (key == nullptr) return;
    // 9 is the length of "filename=". An extended "filename*=" parameter is not matched by the
    // search, because the star stands before the equals sign.
    Span name = {key + 9, value.end};
    while (name.begin < name.end && (*name.begin == ' ' || *name.begin == '\t')) ++name.begin;
    if (name.empty()) return;
    if (*name.begin == '"') {
        ++name.begin;
        const char* quote = static_cast<const char*>(memchr(name.begin, '"', name.length()));
        // Without a closing quote the end of the name is unknown, so no name is taken at all.
        if (quote == nullptr) return;
        name.end = quote;
        if (name.length() > HTTP_HEAD_FILE_NAME_MAX) name.end = name.begin + HTTP_HEAD_FILE_NAME_MAX;
    } else {
        const char* semicolon = static_cast<const char*>(memchr(name.begin, ';', name.length()));
        // For "attachment; filename=a.zip; size=5" this cuts the name down to "a.zip".
        if (semicolon != nullptr) name.end = semicolon;
        name = trim_back(name);
    }
    set_text(&h->file_name, &h->file_name_length, name);
}

// "bytes FIRST-LAST" of a Content-Range (the part before its '/'); "bytes */TOTAL" has none.
void take_byte_range(HTTP_RESPN_HEADER* h, Span s) {
    if (!starts_with_ignoring_case(s, "bytes ")) return;
    // 6 is the length of "bytes " including its space, which the test above has made sure is
    // there.
    Span range = trim_back(trim_front(Span{s.begin + 6, s.end}));
    const char* dash = static_cast<const char*>(memchr(range.begin, '-', range.length()));
    // The "*" form ends here: it has no dash, so only the total read by the caller is kept.
    if (dash == nullptr) return;
    u64 first = 0;
    u64 last = 0;
    if (!read_number(Span{range.begin, dash}, &first) || !read_number(Span{dash + 1, range.end}, &last)) return;
    if (first > last) return;
    // Written only after both numbers are read and in order, so has_content_range never goes with
    // half a range. "bytes 0-499/1234" gives 0 and 499 here, and the caller has stored 1234 as the
    // total.
    h->content_range_first = first;
    h->content_range_last = last;
    h->has_content_range = 1;
}

// One header line: the name before the first ':' picks what its value sets.
void parse_header_line(HTTP_RESPN_HEADER* h, Span line) {
    const char* colon = static_cast<const char*>(memchr(line.begin, ':', line.length()));
    // Lines without a colon, without a name or with nothing after the colon are passed over
    // silently; one bad line does not fail the whole head.
    if (colon == nullptr || colon == line.begin || colon + 1 == line.end) return;
    Span name = {line.begin, colon};
    Span value = trim_front(Span{colon + 1, line.end});
    // The comparisons by prefix need only value; numbers and stored texts use trimmed, where
    // trailing blanks would spoil the number or end up in the text.
    Span trimmed = trim_back(value);
    if (equals_ignoring_case(name, "Content-Type")) {
        h->binary = starts_with_ignoring_case(value, "text/html") ? 0 : 1;
    } else if (equals_ignoring_case(name, "Transfer-Encoding")) {
        if (starts_with_ignoring_case(value, "chunked")) h->chunked = 1;
    } else if (equals_ignoring_case(name, "Location")) {
        set_text(&h->location, &h->location_length, trimmed);
    } else if (equals_ignoring_case(name, "Content-Range")) {
        // The last slash separates the range from the total. Each side is read on its own, so an
        // unknown total such as "*" still lets the range count.
        const char* slash = find_last(trimmed, '/');
        if (slash != nullptr && read_number(Span{slash + 1, trimmed.end}, &h->content_range_total))
            h->has_content_range_total = 1;
        if (slash != nullptr) take_byte_range(h, Span{trimmed.begin, slash});
    } else if (equals_ignoring_case(name, "Content-Length")) {
        // The flag is set only when the number was read, which lets callers tell a length of 0
        // from a missing or unreadable one.
        if (read_number(trimmed, &h->content_length)) h->has_content_length = 1;
    } else if (equals_ignoring_case(name, "Accept-Ranges")) {
        // accept_ranges starts at 1, so a server that sends no such header still counts as taking
        // ranges; any value other than bytes, such as "none", clears it.
        if (!starts_with_ignoring_case(value, "bytes")) h->accept_ranges = 0;
    } else if (equals_ignoring_case(name, "Content-Disposition")) {
        take_file_name(h, trimmed);
    } else if (equals_ignoring_case(name, "Connection")) {
        if (starts_with_ignoring_case(value, "close")) h->keep_alive = 0;
    } else if (equals_ignoring_case(name, "Last-Modified")) {
        set_text(&h->last_modified, &h->last_modified_length, trimmed);
    } else if (equals_ignoring_case(name, "ETag")) {
        set_text(&h->etag, &h->etag_length, trimmed);
    } else if (equals_ignoring_case(name, "Set-Cookie")) {
        // Keeps the first Set-Cookie line whole, attributes included. http_header_get_cookie_line
        // is the one that gathers the pairs of all such lines.
        if (!trimmed.empty()) set_text(&h->cookie, &h->cookie_length, Span{line.begin + kSetCookieWordOffset, trimmed.end});
    } else if (equals_ignoring_case(name, "Content-Encoding")) {
        set_text(&h->content_encoding, &h->content_encoding_length, trimmed);
    }
}

// Everything a parse sets, back to the values of a head without headers.
void clear_parse_results(HTTP_RESPN_HEADER* h) {
    // The buffer, its size and the held length are saved over the reset: they belong to reading,
    // not to parsing, and losing the pointer would leak the block.
    char* buffer = h->buffer;
    u32 size = h->buffer_size;
    u32 length = h->length;
    *h = HTTP_RESPN_HEADER{};
    h->buffer = buffer;
    h->buffer_size = size;
    h->length = length;
    h->binary = 1;
    h->accept_ranges = 1;
    h->keep_alive = 1;
}

// The name=value part of one Set-Cookie value; empty when it is not a usable pair.
Span cookie_pair(Span value) {
    const char* semicolon = static_cast<const char*>(memchr(value.begin, ';', value.length()));
    // Only the part before the first ';' is sent back: "id=7; Path=/" becomes "id=7".
    Span pair = trim_back(Span{value.begin, semicolon != nullptr ? semicolon : value.end});
    const char* equals = static_cast<const char*>(memchr(pair.begin, '=', pair.length()));
    // Refuses "id" (no equals sign) and "=7" (no name); "id=" with an empty value passes.
    if (equals == nullptr || equals == pair.begin) return Span{nullptr, nullptr};
    for (const char* p = pair.begin; p < pair.end; ++p) {
        u8 c = static_cast<u8>(*p);
        // A control character, such as the line break inside a folded header or a NUL, would
        // otherwise be copied into the request's Cookie line and could break that line apart.
        if (c < 0x20 || c == 0x7F) return Span{nullptr, nullptr};
    }
    return pair;
}

}  // namespace

int http_reset_respn_header(HTTP_RESPN_HEADER* header) {
    if (header == nullptr) return ERR_INVALID_ARGUMENT;
    // The buffer field must already be null or own a block, so a new record has to be zeroed
    // before its first reset. The text fields point into this block, and the assignment below
    // clears them together with it.
    yb_free(header->buffer);
    *header = HTTP_RESPN_HEADER{};
    header->binary = 1;
    header->accept_ranges = 1;
    header->keep_alive = 1;
    return SUCCESS;
}

int http_header_get_read_space(HTTP_RESPN_HEADER* header, char** out, u32* room) {
    if (header == nullptr || out == nullptr || room == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    *room = 0;
    // One byte is kept back for the closing NUL, so a buffer of 1024 is full at 1023 bytes held.
    bool full = header->buffer != nullptr && header->length + 1 >= header->buffer_size;
    if (full && header->buffer_size >= HTTP_HEAD_BUFFER_MAX) return HTTP_ERR_HEAD_TOO_LARGE;
    if (header->buffer == nullptr || full) {
        // Each growth doubles the size up to the maximum. From 1024 with 1023 held it goes to
        // 2048, which leaves room for 1024 more bytes.
        u32 size = header->buffer == nullptr ? static_cast<u32>(HTTP_HEAD_BUFFER_FIRST) : header->buffer_size * 2;
        if (size > HTTP_HEAD_BUFFER_MAX) size = HTTP_HEAD_BUFFER_MAX;
        void* block = nullptr;
        int ret = yb_malloc(size, &block);
        // The old buffer is still in place here, so a failed allocation loses none of the bytes
        // already read.
        if (ret != SUCCESS) return ret;
        char* grown = static_cast<char*>(block);
        u32 held = header->buffer == nullptr ? 0 : header->length;
        if (held > 0) memcpy(grown, header->buffer, held);
        grown[held] = '\0';
        // The bytes now live at another address, so text fields and body from an earlier parse no
        // longer point at anything valid; parse again before using them.
        yb_free(header->buffer);
        header->buffer = grown;
        header->buffer_size = size;
        header->length = held;
    }
    *out = header->buffer + header->length;
    *room = header->buffer_size - 1 - header->length;
    return SUCCESS;
}

int http_header_add_read_bytes(HTTP_RESPN_HEADER* header, u32 count) {
    // The same figure http_header_get_read_space gave as room; a larger count would put the
    // closing NUL past the end of the buffer.
    if (header == nullptr || header->buffer == nullptr || count > header->buffer_size - 1 - header->length)
        return ERR_INVALID_ARGUMENT;
    header->length += count;
    header->buffer[header->length] = '\0';
    return SUCCESS;
}

int http_parse_header(HTTP_RESPN_HEADER* header) {
    if (header == nullptr) return ERR_INVALID_ARGUMENT;
    // Each call starts over from the first byte held. That makes it fine to call after every read,
    // and an incomplete head leaves no results of an earlier parse behind.
    clear_parse_results(header);
    HeadBounds head = {};
    if (!find_head(header, &head)) return HTTP_ERR_HEAD_INCOMPLETE;
    header->body = head.body;
    // Body bytes that arrived in the same read as the head. They stay in the head buffer and have
    // to be taken from there before it is reused.
    header->body_length = static_cast<u32>(header->buffer + header->length - head.body);
    int ret = parse_status_line(head, &header->status_code);
    // On a bad status line the body fields are already set but no header has been looked at, so
    // the others keep their defaults.
    if (ret != SUCCESS) return ret;
    for_each_header_line(head, [header](Span line) { parse_header_line(header, line); });
    return SUCCESS;
}

int http_header_discard_excrescent(HTTP_RESPN_HEADER* header) {
    if (header == nullptr) return ERR_INVALID_ARGUMENT;
    if (header->buffer == nullptr) return SUCCESS;
    Span held = {header->buffer, header->buffer + header->length};
    const char* mark = find_bytes(held, kHttpMark, kHttpMarkLength);
    u32 keep = 0;
    if (mark != nullptr) {
        keep = static_cast<u32>(held.end - mark);
    } else {
        // A read may have ended inside "HTTP/".
        for (u32 tail = kHttpMarkLength - 1; tail > 0 && keep == 0; --tail) {
            // Tries the longest piece first. With "abcHT" held, the last 4 and 3 bytes do not
            // match, the last 2 do, and "HT" is kept so that the next read can complete the mark.
            if (tail <= header->length && memcmp(held.end - tail, kHttpMark, tail) == 0) keep = tail;
        }
    }
    // Source and target can overlap, hence memmove. With nothing to keep, this moves 0 bytes and
    // the buffer ends up empty but still allocated.
    memmove(header->buffer, held.end - keep, keep);
    header->length = keep;
    header->buffer[keep] = '\0';
    // The bytes have moved, so results of an earlier parse would point at the wrong places.
    clear_parse_results(header);
    return SUCCESS;
}

int http_header_get_cookie_line(const HTTP_RESPN_HEADER* header, char* out, u32 size, u32* length) {
    if (header == nullptr || out == nullptr || size == 0 || length == nullptr) return ERR_INVALID_ARGUMENT;
    memset(out, 0, size);
    *length = 0;
    HeadBounds head = {};
    // Works from the held bytes, not from parsed fields, so http_parse_header need not run first.
    // An incomplete head gives success with an empty line.
    if (!find_head(header, &head)) return SUCCESS;
    u32 used = 0;
    bool fits = true;
    auto add = [&](const char* text, u32 n) {
        // Using >= leaves the last byte of out for the NUL put there by the memset. Once one piece
        // does not fit, fits stays false, so no later, shorter piece can slip in after the gap.
        if (!fits || used + n >= size) {
            fits = false;
            return;
        }
        memcpy(out + used, text, n);
        used += n;
    };
    for_each_header_line(head, [&](Span line) {
        const char* colon = static_cast<const char*>(memchr(line.begin, ':', line.length()));
        if (colon == nullptr || !equals_ignoring_case(Span{line.begin, colon}, "Set-Cookie")) return;
        Span pair = cookie_pair(trim_front(Span{colon + 1, line.end}));
        if (pair.empty()) return;
        // used is still 0 before the first usable pair, so the prefix is written only when there
        // is a cookie to send.
        if (used == 0) {
            add("Cookie: ", 8);
        } else {
            add("; ", 2);
        }
        add(pair.begin, pair.length());
    });
    if (used == 0) return SUCCESS;
    // Two headers "a=1; Path=/" and "b=2" give "Cookie: a=1; b=2" plus CR LF: 18 characters, so
    // size must be at least 19.
    add("\r\n", 2);
    if (!fits) {
        // A line cut short could carry half a cookie, so the caller gets an empty text with the
        // error instead.
        memset(out, 0, size);
        return ERR_BUFFER_TOO_SMALL;
    }
    *length = used;
    return SUCCESS;
}
