// FTP control replies: cutting the control connection's bytes into lines, finding the reply that
// answers the last command among greetings, continuation lines and leftovers, and reading the
// numbers servers put into 213, 227 and 150 texts. Every text here comes from the server. Pure
// functions over the caller's bytes; any thread.
#pragma once

#include "platform/types.h"

enum {
    FTP_PASV_HOST_SIZE = 128,         // a 227 address text holds at most 127 characters
    FTP_REPLY_LINE_MAX = 8192,        // bytes of one reply line, its CR LF included
    FTP_REPLY_MAX = 65536,            // bytes of one reply, every line of a multi-line one included
};

// Length of the text before the first CR LF among the length bytes; -1 when there is none.
int ftp_pipe_get_line(const char* text, u32 length);
// Code and text of one reply line of length bytes (without its CR LF): a three-digit code followed
// by a space, the text being what follows that space. 0; -1 when the line is shorter than four
// characters, its code is not three digits or no space follows it (a continuation line).
int ftp_pipe_parse_line(const char* line, u32 length, u32* code, const char** text, u32* text_length);

enum FTP_REPLY_FLAGS {
    // The last command was PASV: 225 and 226 lines are what is left of an ended transfer.
    FTP_REPLY_AFTER_PASV = 1,
    // A transfer's final reply is still to come: a 451 is that reply, not a line to skip.
    FTP_REPLY_TRANSFER_OPEN = 2,
};

// One reply found in a buffer; offsets into that buffer.
typedef struct FTP_REPLY {
    u32 code;
    u32 text_offset;  // the text after the code and its space
    u32 text_length;  // up to the line's CR LF
    u32 end;          // just past the reply's CR LF: what handling it consumes, skipped lines included
} FTP_REPLY;

// The first reply among the length bytes of buffer, read as RFC 959 has them: a line "DDD text"
// is a reply; a line "DDD-text" opens a multi-line reply that ends only at a line beginning with the
// same three digits and a space, every line between (whatever it begins with, empty ones too)
// belonging to it; the reply's code and text are those of its last line. Skipped are: lines
// outside any reply, whole 220 replies (the greeting, which the log-in does not wait for), 451
// replies unless flags has FTP_REPLY_TRANSFER_OPEN, and 225 and 226 replies when flags has
// FTP_REPLY_AFTER_PASV. 0 with *out filled; FTP_ERR_REPLY_INCOMPLETE when no reply is complete yet
// (read more; nothing is consumed); FTP_ERR_REPLY_TOO_LONG for a line over FTP_REPLY_LINE_MAX or a
// reply over FTP_REPLY_MAX bytes, complete or not.
int ftp_reply_next(const char* buffer, u32 length, u32 flags, FTP_REPLY* out);

// The passive address of a 227 text: six comma-separated numbers between '(' and ')', each 0 to
// 255; the first four joined by '.' into host (host_size bytes, at least FTP_PASV_HOST_SIZE), the
// port the fifth times 256 plus the sixth. 0; FTP_ERR_PASV_TOO_LONG (10269) when the address text
// or a port number's text exceeds 127 characters; FTP_ERR_BAD_PASV (10268) for anything else that
// is not of that form, a number above 255 or port 0.
int ftp_reply_parse_pasv(const char* text, u32 length, char* host, u32 host_size, u32* port);
// The size in a 213 answer to SIZE: the whole text is decimal digits. 0; FTP_ERR_UNEXPECTED_REPLY
// (10265) for an empty text; FTP_ERR_BAD_SIZE (10267) for any other character or a number past
// 64 bits.
int ftp_reply_parse_size(const char* text, u32 length, u64* size);
// The size a 125 or 150 text announces, "... (123456 bytes)": taken when a '(' comes before a ')',
// the number after the last '(' up to the next space or ')'. 0 with *size; 1 when the text
// announces none; FTP_ERR_BAD_FILE_SIZE (10271) when that number is not 1 to 20 digits or passes
// 64 bits.
int ftp_reply_parse_transfer_size(const char* text, u32 length, u64* size);
