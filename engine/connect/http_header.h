// HTTP response head: the bytes of an answer's head as they arrive, and what the parser reads from
// them. Each HTTP pipe and the mini HTTP client keep one HTTP_RESPN_HEADER per connection; the pipe
// reads into the head's own buffer (http_header_get_read_space), then asks http_parse_header
// whether the head is complete. Engine thread; nothing here locks or keeps module state.
#pragma once

#include "platform/types.h"

enum {
    // The head buffer starts small, so that the body bytes read along with a short head stay few,
    // and doubles while the head is incomplete, up to the largest head taken (CDN and object-store
    // heads are often well over 1 KiB).
    HTTP_HEAD_BUFFER_FIRST = 1024,
    HTTP_HEAD_BUFFER_MAX = 8192,
    HTTP_HEAD_FILE_NAME_MAX = 1016,  // a quoted Content-Disposition name counts at most this much
};

// The parsed head. The buffer is owned by the record (yb_malloc, freed by http_reset_respn_header);
// every text field is a pointer into it plus a length, valid until the next reset or read; a
// pointer is null when its header was absent.
typedef struct HTTP_RESPN_HEADER {
    char* buffer;            // the raw bytes, terminated after `length` (they may hold NUL bytes)
    u32 buffer_size;
    u32 length;              // bytes held
    i32 status_code;
    u32 binary;              // 0 when Content-Type starts with text/html; reset value 1
    u32 chunked;             // Transfer-Encoding starts with chunked
    const char* location;
    u64 content_range_total;  // the number after the last '/' of Content-Range
    u64 content_length;
    u32 accept_ranges;       // 0 when Accept-Ranges is present and not "bytes"; reset value 1
    const char* file_name;   // the Content-Disposition file name, quotes excluded
    u32 keep_alive;          // 0 when Connection starts with close; reset value 1
    const char* last_modified;
    const char* cookie;      // "Cookie:" inside the first Set-Cookie line, to the end of its value
    const char* content_encoding;
    const char* body;        // first byte after the blank line ending the head
    u32 body_length;         // body bytes already held after the head
    u32 has_content_range_total;
    u32 has_content_length;
    u32 location_length;
    u32 file_name_length;
    u32 last_modified_length;
    u32 cookie_length;
    u32 content_encoding_length;
    u64 content_range_first;  // "bytes FIRST-LAST/..." of Content-Range, both inclusive
    u64 content_range_last;
    u32 has_content_range;    // FIRST and LAST were read, FIRST <= LAST
    const char* etag;         // the ETag value, quotes and a W/ prefix included
    u32 etag_length;
} HTTP_RESPN_HEADER;

// Frees the buffer and clears every field; binary, accept_ranges and keep_alive become 1. A cleared
// record (all zero) is an empty head as well. 0; ERR_INVALID_ARGUMENT for null.
int http_reset_respn_header(HTTP_RESPN_HEADER* header);

// Where the next read of head bytes goes: *out and at most *room bytes (one byte of the buffer is
// kept for the terminator). Takes the first HTTP_HEAD_BUFFER_FIRST bytes when there is no buffer,
// and doubles the buffer (held bytes kept) when they fill it. Only while the head is incomplete:
// growing moves the buffer, and every pointer into it. 0; HTTP_ERR_HEAD_TOO_LARGE (9217) when
// HTTP_HEAD_BUFFER_MAX - 1 bytes are held; ERR_OUT_OF_MEMORY (the held bytes stay);
// ERR_INVALID_ARGUMENT for null.
int http_header_get_read_space(HTTP_RESPN_HEADER* header, char** out, u32* room);
// Counts `count` bytes read into that space and terminates the held bytes. 0; ERR_INVALID_ARGUMENT
// for null or a count over the room.
int http_header_add_read_bytes(HTTP_RESPN_HEADER* header, u32 count);

// Parses the held bytes from the first "HTTP/" (bytes before it are ignored). The head ends at
// its first blank line (CR LF or LF line ends). 0 with every field set; HTTP_ERR_HEAD_INCOMPLETE
// (9229) when "HTTP/" or the end of the head is not held yet (read more; nothing set);
// HTTP_ERR_BAD_STATUS_LINE (9230) without a space or a code after "HTTP"; HTTP_ERR_BAD_STATUS_CODE
// (9231) for a code of 0 or one that is not a number. Unknown or malformed header lines are
// ignored. Header names are matched ignoring case, and so are the tokens "text/html", "chunked",
// "bytes" and "close" the values start with. Of a header given twice, the first gives the text
// fields, the last the numbers and flags. May run again after more bytes came: it starts afresh.
int http_parse_header(HTTP_RESPN_HEADER* header);

// Before the next read into an incomplete head: drops the bytes before "HTTP/" (all of them but a
// tail that may be the start of "HTTP/" when there is none). Set-Cookie lines stay, so an answer's
// cookies do not depend on how its head was split into reads. 0; ERR_INVALID_ARGUMENT for null.
int http_header_discard_excrescent(HTTP_RESPN_HEADER* header);

// The cookies of a parsed head as one request line: "Cookie: " and the name=value pair of every
// Set-Cookie header in order, joined by "; ", then CR LF (attributes such as Path or Expires
// dropped; a pair without '=' or with a control byte is left out) into out (size bytes,
// terminated), its length into *length (0 and an empty text without cookies). 0;
// ERR_BUFFER_TOO_SMALL when the line does not fit (out empty); ERR_INVALID_ARGUMENT for null.
int http_header_get_cookie_line(const HTTP_RESPN_HEADER* header, char* out, u32 size, u32* length);
