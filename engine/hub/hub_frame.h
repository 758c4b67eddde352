// The hub command frame: one binary packet per HTTP/1.1 exchange with a hub server. A request is
// an HTTP POST whose body is the packet, HUB_CMD_HEADER first and the rest enciphered
// (hub_cipher.h); an answer is an HTTP response whose body is the answer packet. This module holds
// the hub kinds, the packet families and their sequence counters, the reserve block of the newer
// server-hub requests, the POST head, the assembly of a whole request, and the two rules for
// answers: where a complete answer ends in the received bytes and where its answer code sits.
// Engine thread only (the counters and the reserve block are process-wide and unlocked).
#pragma once

#include "platform/hub_cipher.h"
#include "platform/types.h"

// HUB_KIND: the hub a query goes to, the kind of its device and the selector of res_query_cancel.
enum HUB_KIND {
    HUB_KIND_SHUB = 0,            // server hub
    HUB_KIND_PHUB = 1,            // peer hub
    HUB_KIND_PARTNER_CDN = 2,
    HUB_KIND_TRACKER = 3,         // tracker hub
    HUB_KIND_BT_HUB = 4,
    HUB_KIND_EMULE_HUB = 5,
    HUB_KIND_BT_TRACKER = 6,      // BitTorrent trackers: no hub device
    HUB_KIND_DHT = 7,             // no hub device
    HUB_KIND_KAD = 8,             // no hub device
    HUB_KIND_CDN_MANAGER = 9,     // plain HTTP GET
    HUB_KIND_VIP_HUB = 10,
    HUB_KIND_NONE = 11,
    HUB_KIND_CONFIG_HUB = 12,
    HUB_KIND_DPHUB_ROOT = 13,
    HUB_KIND_DPHUB_NODE = 14,     // one short-lived device per node
    HUB_KIND_EMULE_TRACKER = 15,  // eMule tracker hub
    HUB_KIND_COUNT = 16,
};

// 1 for the kinds that have a server (and so a host, a port and a device): all but 6, 7, 8, 11.
int hub_kind_has_server(u32 kind);

// Protocol versions of the packet families; an answer mirrors its request's family.
enum {
    HUB_VERSION_SHUB = 54,           // u32 client 0, u16 0, u16 command
    HUB_VERSION_SHUB_RELATION = 50,  // same layout
    HUB_VERSION_SHUB_RESERVE = 61,   // u32 client 0, u16 0, reserve block, u16 command
    HUB_VERSION_ONE_BYTE = 65,       // u8 command: peer hub, partner CDN, VIP, tracker and config hubs
    HUB_VERSION_DPHUB = 2,           // u16 command, u32 0, u16 0
    HUB_VERSION_EMULE_TRACKER = 1,   // u8 command
    HUB_ANSWER_RESERVE_VERSION = 60, // server-hub answers from this version on carry a reserve block
};

// Process-wide sequence counters, one per command group, each starting at 0.
enum HUB_SEQ_COUNTER {
    HUB_SEQ_SHUB = 0,      // 2001, 2021, 2023, 2041, 1005 and the config query 148
    HUB_SEQ_PEER_QUERY,    // 59 on the peer hub, partner CDN and VIP hub
    HUB_SEQ_TRACKER_HUB,   // 22
    HUB_SEQ_BT_HUB,        // 4001
    HUB_SEQ_CDN_MANAGER,   // the CDN manager's GET (the number is not sent)
    HUB_SEQ_DPHUB_OWNER,   // 21
    HUB_SEQ_DPHUB_RC,      // 71 and 73
    HUB_SEQ_COUNTER_COUNT,
};
// The counter's value for the next packet (the value before incrementing); 0 for an unknown counter.
u32 hub_next_seq(u32 counter);

// HUB_RESERVE_BLOCK of version-61 requests: {u32 L, u32 0, u32 product id, u32 P + partner id,
// u32 V + version text} with L = P + V + 12. What is sent is its first L + 4 bytes, so the block
// ends four bytes before the end of the version text while V still counts the whole text: servers
// read it that way. Built on first use and then always the same bytes. *block points at the
// static buffer; 0.
int build_reservce_60ver(const u8** block, u32* length);

enum {
    HUB_HTTP_HEAD_AREA = 1024,  // room for a formatted POST head
    // The cursor counts in i32, and the whole request must fit a u32.
    HUB_REQUEST_MAX_BODY = 0x7FFFFFFF - HUB_HTTP_HEAD_AREA - HUB_CMD_HEADER_SIZE - HUB_CIPHER_BLOCK_SIZE,
};

// The POST head of a request to a hub of `kind` announcing Content-Length content_length, with
// the host and port of the kind's settings (for kind 14 node_host and node_port instead), into out
// (size bytes, terminated); *out_length gets its length. 0; -1 for a kind without server, a kind-14
// call without host, or a head that does not fit.
int build_http_header(u32 kind, u32 content_length, const char* node_host, u16 node_port, char* out, u32 size,
                      u32* out_length);

// What the requests name the box by, read afresh for each request.
enum {
    HUB_PEER_ID_SIZE = 17,     // the 16-character PEER_ID and its terminator
    HUB_PARTNER_ID_SIZE = 16,  // room for the 8-character partner id
};
typedef struct HUB_IDENTITY {
    char peer_id[HUB_PEER_ID_SIZE];  // the fallback id when the box has none better
    char partner_id[HUB_PARTNER_ID_SIZE];
    u32 address;                     // the local IPv4 address, network order
    u8 capability;                   // PEER_CAPABILITY
} HUB_IDENTITY;
// 0.
int hub_get_identity(HUB_IDENTITY* out);

// A request being assembled: the POST head, then the 12-byte head, then the body the builder
// writes through the cursor (body, remaining).
typedef struct HUB_REQUEST {
    u8* buffer;        // owned until handed on (res_query_commit_cmd takes it)
    u32 length;        // whole request once finished
    u32 head_length;   // the HTTP head
    u32 body_length;   // plain body length announced in the head
    char* body;        // cursor for the builder's fields
    i32 remaining;     // body bytes still to write
} HUB_REQUEST;

// Allocates head + 12 + body_length + 16 bytes, writes the POST head (Content-Length of the
// enciphered packet) and the packet head {version, seq, body_length}, and leaves the cursor at the
// body. 0; -1 as build_http_header or for a body too long to frame; ERR_OUT_OF_MEMORY.
int hub_request_begin(u32 kind, const char* node_host, u16 node_port, u32 version, u32 seq, u32 body_length,
                      HUB_REQUEST* request);
// The same with a POST head the caller formatted (head_length bytes, at most HUB_HTTP_HEAD_AREA,
// copied). Allocates head + 12 + body_length + 16 bytes: the spare 16 take the cipher's fill.
int hub_request_begin_with_head(const char* head, u32 head_length, u32 version, u32 seq, u32 body_length,
                                HUB_REQUEST* request);
// Enciphers the packet in place; request->buffer and length are then the whole request. -1 when
// the builder did not write exactly body_length bytes or the cipher refused (the buffer is freed).
int hub_request_finish(HUB_REQUEST* request);
// Frees an unfinished or unsent request.
void hub_request_free(HUB_REQUEST* request);

// Writes the fields of a request body. A builder states its fields once in a function that takes
// a writer; hub_build_request runs it twice, first on a counting writer (no buffer) to learn the
// body length, then on the request's cursor.
class HubFieldWriter {
public:
    HubFieldWriter() = default;                 // counts only
    explicit HubFieldWriter(HUB_REQUEST* request) : request_(request) {}
    void put_u8(u8 value);
    void put_u16(u16 value);
    void put_u32(u32 value);
    void put_u64(u64 value);
    // Four bytes exactly as held in memory: an IPv4 address in network order.
    void put_address(u32 address);
    void put_bytes(const void* data, u32 n);    // n raw bytes (none for n 0)
    void put_zeros(u32 n);
    void put_text(const void* data, u32 n);     // u32 n, then the bytes
    void put_text(const char* text);            // u32 length, then the text (null: empty)
    u32 length() const { return length_; }
    bool ok() const { return ok_; }

private:
    void put(const void* data, u32 n);
    HUB_REQUEST* request_ = nullptr;
    u32 length_ = 0;
    bool ok_ = true;
};

// A whole request of `kind` (not kind 14): POST head, head {version, seq, body length} and the body
// that fields(HubFieldWriter&) writes, enciphered. 0; the errors of hub_request_begin and
// hub_request_finish (out is then empty).
// For kind 14 the caller names the node: hub_build_node_request.
template <typename Fields>
int hub_build_node_request(u32 kind, const char* node_host, u16 node_port, u32 version, u32 seq,
                           const Fields& fields, HUB_REQUEST* out) {
    HubFieldWriter counter;
    fields(counter);
    int ret = hub_request_begin(kind, node_host, node_port, version, seq, counter.length(), out);
    if (ret != 0) return ret;
    HubFieldWriter writer(out);
    fields(writer);
    if (!writer.ok()) {
        hub_request_free(out);
        return -1;
    }
    return hub_request_finish(out);
}
template <typename Fields>
int hub_build_request(u32 kind, u32 version, u32 seq, const Fields& fields, HUB_REQUEST* out) {
    return hub_build_node_request(kind, nullptr, 0, version, seq, fields, out);
}

enum {
    HUB_ANSWER_MAX_TOTAL = 1048576,  // HTTP head, packet head and body together
    HUB_ANSWER_HEAD_LIMIT = 8192,    // the HTTP head must end within this many bytes
    HUB_LOCATE_COMPLETE = 0,
    HUB_LOCATE_NEED_MORE = 1,
};

// Where the answer stands in the `length` bytes received so far. The HTTP head ends at the first
// CRLF CRLF; the 12 bytes behind it are the answer's HUB_CMD_HEADER, and the answer is complete
// at head + 12 + body length bytes (more bytes may have come; they are not part of it).
// HUB_LOCATE_COMPLETE with *head_length and *total; HUB_LOCATE_NEED_MORE (*total is the announced
// total once the head is known, else 0); RES_QUERY_ERR_TOO_LONG when the announced total exceeds
// 1 MiB (computed without wrapping, so a body length near 2^32 is refused too) or no head ends
// within 8 KiB. The status line and header fields are not examined.
int hub_locate_answer(const u8* data, u32 length, u32* head_length, u32* total);

// The answer code of a deciphered answer packet of `length` bytes read on a device of `kind`:
// server hub a u16 at 18 (version below 60) or, after the reserve block {u32 R at 18, R bytes}, at
// 22 + R; BT hub a u16 at 18; DPHub root and nodes a u16 at 12; every other hub a u8 at 12.
// 0 and *code; -1 when the packet is too short or the kind has no code (eMule hub, CDN manager).
int hub_answer_code(u32 kind, const u8* packet, u32 length, u16* code);
// The same rule as a place: the code's offset in the packet and its width (1 or 2 bytes).
int hub_answer_code_at(u32 kind, const u8* packet, u32 length, u32* offset, u32* width);
