// Reporter request framing shared by every report: the two request-sequence counters, the POST
// head, and the two packet forms. Kinds 1-5 carry a HUB_CMD_HEADER packet enciphered with the hub
// body cipher; kind 6 carries a plain packet behind the 28-byte EMB_REPORT_HEADER. A builder
// begins a request with the length it declares, writes its fields through the HUB_REQUEST cursor
// and finishes it; a shortfall or an excess fails the finish and frees the buffer, so nothing
// half-built is ever queued. Engine thread only (the counters are process-wide and unlocked).
#pragma once

#include "engine/hub/hub_frame.h"
#include "platform/types.h"

enum {
    REPORTER_HTTP_HEAD_AREA = 384,  // room for a formatted POST head (host of at most 63 characters)
    EMB_REPORT_HEADER_SIZE = 28,    // {1001, seq, length after 12, 1, 0, length after 28, command}
    EMB_REPORT_VERSION = 1001,
};

// `seq`: the hub statistics reports and the embedded reports. The value for the next request.
u32 reporter_next_seq(void);
// `reporter_rc_seq`: the resource-centre commands.
u32 reporter_next_rc_seq(void);

// The POST head of a request to the server of `kind` (its host and port from the settings):
// "POST http://host:port/ HTTP/1.1", "Host: host:port" (HTTP/1.1 servers refuse a request without
// one), "Content-Length: %u", "Content-Type: application/octet-stream", "Connection: Close", blank
// line. Into out (size bytes, terminated), *out_length its length. 0; -1 for a kind outside 1-6, a
// null argument, or a head that does not fit.
int reporter_build_http_header(u32 kind, u32 content_length, char* out, u32 size, u32* out_length);

// Kinds 1-5: the head announcing the enciphered size of a body of body_length plain bytes, then the
// packet head {version, seq, body_length}; the cursor stands at the body. 0; -1 for kind 6 or as
// above; ERR_OUT_OF_MEMORY.
int reporter_request_begin(u32 kind, u32 version, u32 seq, u32 body_length, HUB_REQUEST* request);
// Enciphers the packet; -1 when the builder did not write exactly body_length bytes (freed then).
int reporter_request_finish(HUB_REQUEST* request);

// Kind 6: the head, then the EMB_REPORT_HEADER for `fields_length` bytes of fields after it; the
// cursor stands at the first field. 0; -1 as above; ERR_OUT_OF_MEMORY.
int emb_report_request_begin(u32 cmd_code, u32 seq, u32 fields_length, HUB_REQUEST* request);
// -1 when the builder did not write exactly fields_length bytes (freed then); else 0 and
// request->length is the whole request.
int emb_report_request_finish(HUB_REQUEST* request);
