// HTTP framing for the connection toolkit: the validator that cuts a received byte stream into
// whole HTTP requests (GET, POST) and responses, for the command port and the cloud clients that
// speak HTTP. Stateless; any thread, though only the manager thread uses it.
#pragma once

#include "platform/types.h"

enum {
    // The request or status line and the headers through the blank line; more is a framing error.
    MX_HTTP_HEADER_CAP = 16 * 1024,
    MX_HTTP_CHUNK_SIZE_DIGITS = 8,  // hex digits of a chunk size; a ninth is a framing error
};

// Codec validator (MX_CODEC_TABLE): the length of the first whole HTTP message at the start of
// buffer, a larger count when more bytes are needed, MX_FRAME_TO_CLOSE for a response that runs to
// the peer's close, or -7001 for bytes that are not a message it frames. Never 0.
// - A GET ends with its headers.
// - A POST and a response carry the body their headers announce: "Transfer-Encoding: chunked"
//   (chunks of at most 8 hex digits, extensions and trailers skipped) before "Content-Length";
//   header names match in any case, and only inside the header block. A POST without either is
//   an error; a response without either runs to the peer's close (1xx, 204 and 304 have no body).
// - Headers longer than 16 KiB, unreadable or conflicting lengths, and messages over 2^31 - 1
//   bytes give -7001. Fewer than 4 bytes ask for 64. Any other start gives -7001.
int mx_msg_validator_http(const char* buffer, u32 length);
