// Reporter framing: sequence counters, POST head and the two packet forms. Engine thread only.

#include "engine/hub/reporter_frame.h"

#include "engine/hub/reporter_device.h"
#include "engine/hub/reporter_setting.h"
#include "platform/bytebuffer.h"
#include "platform/errors.h"
#include "platform/formatter.h"

namespace {

// What follows the first 12 bytes of the 28-byte head: u32 1, u32 0, u32 fields length, u32 command.
constexpr u32 kEmbHeadRest = EMB_REPORT_HEADER_SIZE - HUB_CMD_HEADER_SIZE;

// Both counters start at 0, hand out the current value before adding one, and wrap to 0 after the
// largest u32.
u32 g_seq = 0;
u32 g_rc_seq = 0;

// The two lengths differ on purpose: content_length is what the POST head announces for everything
// after it, body_length is what the packet head carries and the builder has to fill.
int begin_with_head(u32 kind, u32 content_length, u32 version, u32 seq, u32 body_length, HUB_REQUEST* request) {
    if (request == nullptr) return -1;
    *request = HUB_REQUEST{};
    // The request was cleared just before, so a caller that frees it after this or a later head
    // failure finds no stale buffer pointer.
    if (body_length > HUB_REQUEST_MAX_BODY) return -1;
    char head[REPORTER_HTTP_HEAD_AREA];
    u32 head_length = 0;
    // The POST head is built on the stack first, since its length has to be known before the
    // request buffer is laid out.
    int ret = reporter_build_http_header(kind, content_length, head, sizeof(head), &head_length);
    if (ret != SUCCESS) return ret;
    return hub_request_begin_with_head(head, head_length, version, seq, body_length, request);
}

}  // namespace

u32 reporter_next_seq(void) { return g_seq++; }

u32 reporter_next_rc_seq(void) { return g_rc_seq++; }

int reporter_build_http_header(u32 kind, u32 content_length, char* out, u32 size, u32* out_length) {
    if (kind < REPORTER_KIND_SHUB || kind >= REPORTER_KIND_COUNT || out == nullptr || out_length == nullptr ||
        size < 2)
        return -1;
    const REPORTER_ADDRESS& server = get_reporter_setting()->server[kind];
    const unsigned port = static_cast<u16>(server.port);
    const int n = yb_snprintf(out, static_cast<int>(size),
                              "POST http://%s:%u/ HTTP/1.1\r\n"
                              "Host: %s:%u\r\n"
                              "Content-Length: %u\r\n"
                              "Content-Type: application/octet-stream\r\n"
                              "Connection: Close\r\n\r\n",
                              server.host, port, server.host, port, static_cast<unsigned>(content_length));
    // A head cut to the room would lose its end; the area is sized so that this never happens.
    if (n <= 0 || static_cast<u32>(n) >= size - 1) return -1;
    *out_length = static_cast<u32>(n);
    return SUCCESS;
}

int reporter_request_begin(u32 kind, u32 version, u32 seq, u32 body_length, HUB_REQUEST* request) {
    if (kind == REPORTER_KIND_EMBED_HUB) return -1;
    // The enciphered size goes into Content-Length, while the packet head keeps the plain body
    // length.
    return begin_with_head(kind, hub_cipher_packet_length(body_length), version, seq, body_length, request);
}

int reporter_request_finish(HUB_REQUEST* request) { return hub_request_finish(request); }

int emb_report_request_begin(u32 cmd_code, u32 seq, u32 fields_length, HUB_REQUEST* request) {
    // Subtracting from the limit instead of adding to fields_length avoids a u32 wrap that would
    // let a huge length pass.
    if (fields_length > HUB_REQUEST_MAX_BODY - kEmbHeadRest) return -1;
    // For 100 bytes of fields the body is 16 + 100 = 116 bytes, and Content-Length is 12 + 116 =
    // 128.
    const u32 body_length = kEmbHeadRest + fields_length;
    int ret = begin_with_head(REPORTER_KIND_EMBED_HUB, HUB_CMD_HEADER_SIZE + body_length, EMB_REPORT_VERSION, seq,
                              body_length, request);
    if (ret != SUCCESS) return ret;
    // These four words use up the 16 extra bytes of the body, so what remains at the cursor is
    // exactly fields_length for the builder.
    yb_set_int32_to_lt(&request->body, &request->remaining, 1);
    yb_set_int32_to_lt(&request->body, &request->remaining, 0);
    yb_set_int32_to_lt(&request->body, &request->remaining, static_cast<i32>(fields_length));
    yb_set_int32_to_lt(&request->body, &request->remaining, static_cast<i32>(cmd_code));
    return SUCCESS;
}

int emb_report_request_finish(HUB_REQUEST* request) {
    if (request == nullptr || request->buffer == nullptr) return -1;
    // Bytes left over mean the builder wrote less than it declared; the buffer is freed here and
    // must not be queued.
    if (request->remaining != 0) {
        hub_request_free(request);
        return -1;
    }
    // The packet stays plain, so the total is a simple sum with no cipher padding.
    request->length = request->head_length + HUB_CMD_HEADER_SIZE + request->body_length;
    // Clearing the cursor ends the writing; the buffer itself stays with the request.
    request->body = nullptr;
    return SUCCESS;
}
