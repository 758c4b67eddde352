// The streaming server's request reader: from the bytes a player (or any host that reaches the
// server) sent, which task and sub-file it asks for and from which byte. A pure function over
// memory: no I/O, no state, every read bounded by the given length. Any thread; the streaming
// server (http_vod_server.h) and the fuzz target call it.
#pragma once

#include "platform/types.h"

enum {
    HTTP_VOD_REQUEST_BUFFER_SIZE = 65536,  // the connection's buffer: a head must end within it
    HTTP_VOD_FIRST_RECV_SIZE = 1024,       // the first receive of a connection
    HTTP_VOD_HEADER_LINE_MAX = 255,        // a longer header line ends the search for Range
    HTTP_VOD_TASK_ID_DIGITS_MAX = 2047,    // digits of the task id that are read

    VOD_ERR_BAD_REQUEST = 18538,  // not a GET the server takes: closed without an answer
};

// What a GET asks for.
typedef struct HTTP_VOD_REQUEST {
    u32 task_id;     // 0 when the path starts with no number, or with one beyond 32 bits (no task has it)
    u32 file_index;  // BitTorrent sub-file: the number after the id and one more character, else 0
    u64 start;       // first byte asked for
    u32 start_byte;  // 1 when "startByte=" gave a non-zero start: the answer is the header alone
    u32 head_length; // bytes of the head, its empty line included
} HTTP_VOD_REQUEST;

// The bytes up to and with the first "\r\n\r\n" (the head's length), 0 while it has not come.
u32 http_server_head_length(const char* data, u32 length);

// Reads a request whose head ends within data[0, length):
//   - it starts with "GET ", and the target runs from there to a space on the request line;
//   - the target is a path ("/12/3?startByte=1000") or an absolute URL whose path after its host
//     is taken ("http://box:8000/12"); the path's leading '/' is dropped;
//   - "startByte=" in the target gives the start (its digits, none read as 0) and cuts the target
//     before the character ahead of it; no header line is then read;
//   - otherwise the first header line starting "Range:" gives the start: the digits after its
//     '=' (blanks skipped) up to the line's last character, which is left out ("bytes=N-" gives N;
//     "bytes=N-M", a suffix range or anything else not all digits there gives 0); the search ends
//     at a line over 255 characters or one without ':';
//   - the task id is the number at the start of the target, the file index the number after it
//     and one more character ("12/3").
// 0; VOD_ERR_BAD_REQUEST (out unchanged) for no complete head, another method, no target ending
// on the request line, a target that is neither form, or a start beyond 64 bits.
int http_server_parse_get_request(const char* data, u32 length, HTTP_VOD_REQUEST* out);
