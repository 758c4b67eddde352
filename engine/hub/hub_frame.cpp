// Hub frame: kinds, sequence counters, the reserve block, the POST head and request assembly, and
// the two answer rules (where it ends, where its code sits). Engine thread only.

#include "engine/hub/hub_frame.h"

#include "engine/hub/hub_errors.h"
#include "engine/hub/res_query.h"
#include "platform/bytebuffer.h"
#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/memory.h"
#include "platform/net_info.h"
#include "platform/peer_id.h"
#include "platform/string_util.h"
#include "platform/version.h"

namespace {

// Both texts are read into zeroed arrays of this size with one byte held back, so 63 characters is
// the longest either can be and a terminator remains for yb_strlen.
constexpr u32 kTextSize = 64;
// L, 0, product id, P, partner id, V, version: the four u32 words and the two texts.
constexpr u32 kReserveCapacity = 5 * 4 + 2 * kTextSize;
// The block's own length counts 12 bytes for its words, not the 16 they take.
constexpr u32 kReserveWordsCounted = 12;

u32 g_seq[HUB_SEQ_COUNTER_COUNT];
u8 g_reserve[kReserveCapacity];
// Zero doubles as the mark for "not built yet"; a built block is at least 16 bytes long, so the
// two states cannot be confused.
u32 g_reserve_length = 0;

// Works byte by byte, so the address needs no alignment and the host's byte order does not matter.
// Each byte is widened to u32 before shifting, which keeps a high top byte out of signed
// arithmetic.
u32 get_u32_le(const u8* at) {
    return static_cast<u32>(at[0]) | static_cast<u32>(at[1]) << 8 | static_cast<u32>(at[2]) << 16 |
           static_cast<u32>(at[3]) << 24;
}
u16 get_u16_le(const u8* at) { return static_cast<u16>(at[0] | at[1] << 8); }

const u8* find_head_end(const u8* data, u32 length);

}  // namespace

// The range test also protects the hub[kind] lookup in build_http_header, which relies on this
// check for its index.
int hub_kind_has_server(u32 kind) {
    return kind < HUB_KIND_COUNT && kind != HUB_KIND_BT_TRACKER && kind != HUB_KIND_DHT && kind != HUB_KIND_KAD &&
           kind != HUB_KIND_NONE;
}

// An unknown counter advances nothing, and its 0 looks the same as the first number of a valid
// group. A counter that reaches the end of u32 wraps to 0.
u32 hub_next_seq(u32 counter) {
    if (counter >= HUB_SEQ_COUNTER_COUNT) return 0;
    return g_seq[counter]++;
}

// ---- reserve block ----

int build_reservce_60ver(const u8** block, u32* length) {
    // The ids are read only on the first call; a partner id or version that changes later does not
    // reach the block.
    if (g_reserve_length == 0) {
        char partner[kTextSize] = {};
        char version[kTextSize] = {};
        get_partner_id(partner, kTextSize - 1);
        yb_get_version_new(version, kTextSize - 1);
        const u32 p = yb_strlen(partner);
        const u32 v = yb_strlen(version);
        char* at = reinterpret_cast<char*>(g_reserve);
        i32 room = kReserveCapacity;
        yb_set_int32_to_lt(&at, &room, static_cast<i32>(p + v + kReserveWordsCounted));
        yb_set_int32_to_lt(&at, &room, 0);
        yb_set_int32_to_lt(&at, &room, static_cast<i32>(get_product_id()));
        yb_set_int32_to_lt(&at, &room, static_cast<i32>(p));
        if (p > 0) yb_set_bytes(&at, &room, partner, p);
        yb_set_int32_to_lt(&at, &room, static_cast<i32>(v));
        if (v > 0) yb_set_bytes(&at, &room, version, v);
        // With P = 4 and V = 5, 29 bytes are written, L is 21 and 25 bytes are sent. A version
        // text shorter than four characters moves the cut into the V word itself; with V = 0 that
        // word is not sent at all.
        g_reserve_length = p + v + kReserveWordsCounted + 4;
    }
    *block = g_reserve;
    *length = g_reserve_length;
    return SUCCESS;
}

// ---- identity ----

int hub_get_identity(HUB_IDENTITY* out) {
    // Clearing first leaves the last byte of partner_id zero, since the read below is told of one
    // byte less than the array holds.
    yb_memset(out, 0, sizeof(*out));
    get_peerid(out->peer_id, HUB_PEER_ID_SIZE);  // the fallback id is an id too
    out->peer_id[HUB_PEER_ID_SIZE - 1] = '\0';
    get_partner_id(out->partner_id, HUB_PARTNER_ID_SIZE - 1);
    out->address = yb_get_local_ip();
    out->capability = get_peer_capability();
    return SUCCESS;
}

// ---- the request ----

int build_http_header(u32 kind, u32 content_length, const char* node_host, u16 node_port, char* out, u32 size,
                      u32* out_length) {
    // The lower bound on size also keeps the size - 1 in the length check from wrapping.
    if (!hub_kind_has_server(kind) || out == nullptr || out_length == nullptr || size < 2) return -1;
    const char* host = node_host;
    u32 port = node_port;
    if (kind != HUB_KIND_DPHUB_NODE) {
        const RES_QUERY_SETTING* setting = get_res_query_setting();
        host = setting->hub[kind].host;
        port = setting->hub[kind].port;
    }
    if (host == nullptr) return -1;
    // The settings hold the port in a wider type; only its low 16 bits are used, so 65616 would be
    // sent as 80.
    const u16 port16 = static_cast<u16>(port);
    const int n = yb_snprintf(out, static_cast<int>(size),
                              "POST http://%s:%u/ HTTP/1.1\r\n"
                              "Host: %s:%u\r\n"
                              "Content-Length: %u\r\n"
                              "Content-Type: application/octet-stream\r\n"
                              "Connection: Close\r\n"
                              "User-Agent: Mozilla/4.0\r\n"
                              "Accept: */*\r\n\r\n",
                              host, static_cast<unsigned>(port16), host, static_cast<unsigned>(port16),
                              static_cast<unsigned>(content_length));
    // A head cut to the room would lose its end; the area is sized so that this never happens.
    if (n <= 0 || static_cast<u32>(n) >= size - 1) return -1;
    *out_length = static_cast<u32>(n);
    return SUCCESS;
}

int hub_request_begin(u32 kind, const char* node_host, u16 node_port, u32 version, u32 seq, u32 body_length,
                      HUB_REQUEST* request) {
    if (request == nullptr) return -1;
    *request = HUB_REQUEST{};
    // Tested before the length goes into hub_cipher_packet_length and the size sum, so neither
    // works on a body too long to frame.
    if (body_length > HUB_REQUEST_MAX_BODY) return -1;
    char head[HUB_HTTP_HEAD_AREA];
    u32 head_length = 0;
    // Content-Length has to be known before anything is enciphered, so it is computed from the
    // plain length; hub_request_finish later gets the real packet length from the cipher, and the
    // two must agree.
    int ret = build_http_header(kind, hub_cipher_packet_length(body_length), node_host, node_port, head,
                                sizeof(head), &head_length);
    if (ret != SUCCESS) return ret;
    return hub_request_begin_with_head(head, head_length, version, seq, body_length, request);
}

int hub_request_begin_with_head(const char* head, u32 head_length, u32 version, u32 seq, u32 body_length,
                                HUB_REQUEST* request) {
    if (request == nullptr) return -1;
    *request = HUB_REQUEST{};
    if (head == nullptr || head_length > HUB_HTTP_HEAD_AREA || body_length > HUB_REQUEST_MAX_BODY) return -1;
    // A 200-byte head and a 30-byte body give 200 + 12 + 30 + 16 = 258 bytes. With both limits
    // checked above, the sum stays within 0x7FFFFFFF.
    const u32 size = head_length + HUB_CMD_HEADER_SIZE + body_length + HUB_CIPHER_BLOCK_SIZE;
    void* block = nullptr;
    int ret = yb_malloc(size, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* buffer = static_cast<u8*>(block);
    yb_memcpy(buffer, head, head_length);
    char* at = reinterpret_cast<char*>(buffer + head_length);
    // The room covers the packet head alone, and the three words fill it exactly, which leaves the
    // cursor on the first body byte.
    i32 room = HUB_CMD_HEADER_SIZE;
    yb_set_int32_to_lt(&at, &room, static_cast<i32>(version));
    yb_set_int32_to_lt(&at, &room, static_cast<i32>(seq));
    yb_set_int32_to_lt(&at, &room, static_cast<i32>(body_length));
    request->buffer = buffer;
    request->head_length = head_length;
    request->body_length = body_length;
    request->body = at;
    // The spare cipher block is not counted here, so body fields cannot run into it.
    request->remaining = static_cast<i32>(body_length);
    return SUCCESS;
}

int hub_request_finish(HUB_REQUEST* request) {
    if (request == nullptr || request->buffer == nullptr) return -1;
    u32 packet_length = HUB_CMD_HEADER_SIZE + request->body_length;
    // A body left short is refused before the cipher runs. packet_length goes in as the plain
    // length and comes back as the enciphered one; the HTTP head in front stays readable.
    if (request->remaining != 0 || vk_aes_encrypt(request->buffer + request->head_length, &packet_length) != 0) {
        hub_request_free(request);
        return -1;
    }
    request->length = request->head_length + packet_length;
    request->body = nullptr;
    return SUCCESS;
}

void hub_request_free(HUB_REQUEST* request) {
    if (request == nullptr) return;
    yb_free(request->buffer);
    *request = HUB_REQUEST{};
}

// ---- body fields ----

void HubFieldWriter::put(const void* data, u32 n) {
    // Counted before the early return, because the counting pass has no request and needs nothing
    // but this sum.
    length_ += n;
    if (request_ == nullptr || n == 0 || !ok_) return;
    // A failure sticks: later fields are skipped, so a shorter one cannot slip into the place of
    // the field that did not fit.
    if (yb_set_bytes(&request_->body, &request_->remaining, data, n) != SUCCESS) ok_ = false;
}

void HubFieldWriter::put_u8(u8 value) { put(&value, 1); }

void HubFieldWriter::put_u16(u16 value) {
    const u8 bytes[2] = {static_cast<u8>(value), static_cast<u8>(value >> 8)};
    put(bytes, sizeof(bytes));
}

void HubFieldWriter::put_u32(u32 value) {
    const u8 bytes[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
                         static_cast<u8>(value >> 24)};
    put(bytes, sizeof(bytes));
}

// Low word first, so all eight bytes run from least to most significant.
void HubFieldWriter::put_u64(u64 value) {
    put_u32(static_cast<u32>(value));
    put_u32(static_cast<u32>(value >> 32));
}

void HubFieldWriter::put_address(u32 address) { put(&address, sizeof(address)); }

void HubFieldWriter::put_bytes(const void* data, u32 n) { put(data, n); }

void HubFieldWriter::put_zeros(u32 n) {
    static const u8 kZeros[32] = {};
    // For n = 70 this writes 32 and 32 bytes and leaves 6 for the last put; for n = 0 nothing is
    // written.
    for (; n > sizeof(kZeros); n -= sizeof(kZeros)) put(kZeros, sizeof(kZeros));
    put(kZeros, n);
}

// An empty text still takes its four length bytes, and data may then be null because put stops at
// n = 0.
void HubFieldWriter::put_text(const void* data, u32 n) {
    put_u32(n);
    put(data, n);
}

void HubFieldWriter::put_text(const char* text) { put_text(text, text == nullptr ? 0 : yb_strlen(text)); }

// ---- answers ----

int hub_locate_answer(const u8* data, u32 length, u32* head_length, u32* total) {
    *head_length = 0;
    *total = 0;
    // The search starts from the first byte on each call, so a blank line split between two
    // receives is still found.
    const u8* end = find_head_end(data, length);
    if (end == nullptr) {
        // A head ending within the limit lies wholly in its first bytes.
        if (length >= HUB_ANSWER_HEAD_LIMIT) return RES_QUERY_ERR_TOO_LONG;
        return HUB_LOCATE_NEED_MORE;
    }
    const u32 head = static_cast<u32>(end - data);
    // A large receive can bring in a head that ends beyond the limit; testing its length here
    // gives the same result however the bytes were split up.
    if (head > HUB_ANSWER_HEAD_LIMIT) return RES_QUERY_ERR_TOO_LONG;
    if (length - head < HUB_CMD_HEADER_SIZE) return HUB_LOCATE_NEED_MORE;
    // The sum is 64 bits wide: a 200-byte head with a body length of 0xFFFFFFFF gives 4294967507
    // and is refused, where 32 bits would wrap to 211.
    const u64 whole = static_cast<u64>(head) + HUB_CMD_HEADER_SIZE + get_u32_le(data + head + 8);
    if (whole > HUB_ANSWER_MAX_TOTAL) return RES_QUERY_ERR_TOO_LONG;
    *head_length = head;
    *total = static_cast<u32>(whole);
    return length >= whole ? HUB_LOCATE_COMPLETE : HUB_LOCATE_NEED_MORE;
}

int hub_answer_code(u32 kind, const u8* packet, u32 length, u16* code) {
    if (code == nullptr) return -1;
    u32 at = 0;
    u32 width = 0;
    if (hub_answer_code_at(kind, packet, length, &at, &width) != SUCCESS) return -1;
    *code = width == 2 ? get_u16_le(packet + at) : packet[at];
    return SUCCESS;
}

int hub_answer_code_at(u32 kind, const u8* packet, u32 length, u32* offset, u32* width) {
    if (packet == nullptr || offset == nullptr || width == nullptr) return -1;
    // Kept in 64 bits because the reserve length comes from the answer and may be close to 2^32.
    u64 at = 0;
    bool wide = true;
    switch (kind) {
    case HUB_KIND_SHUB:
        if (length < 4) return -1;
        // A version 54 answer has its code at 18. A version 61 answer with R = 25 has it at 22 +
        // 25 = 47 and needs at least 49 bytes.
        if (get_u32_le(packet) < HUB_ANSWER_RESERVE_VERSION) {
            at = 18;
        } else {
            if (length < 22) return -1;
            at = 22 + static_cast<u64>(get_u32_le(packet + 18));
        }
        break;
    case HUB_KIND_BT_HUB:
        at = 18;
        break;
    case HUB_KIND_DPHUB_ROOT:
    case HUB_KIND_DPHUB_NODE:
        at = 12;
        break;
    case HUB_KIND_EMULE_HUB:
    case HUB_KIND_CDN_MANAGER:
        return -1;
    default:
        if (!hub_kind_has_server(kind)) return -1;
        at = 12;
        wide = false;
        break;
    }
    // The whole code must lie inside the packet. Passing this test also means the offset fits a
    // u32, and the outputs are written only afterwards.
    if (at + (wide ? 2 : 1) > length) return -1;
    *offset = static_cast<u32>(at);
    *width = wide ? 2 : 1;
    return SUCCESS;
}

namespace {

const u8* find_head_end(const u8* data, u32 length) {
    // Adding to i rather than subtracting from length keeps inputs under four bytes from wrapping.
    // The result points just behind the blank line, so it can equal data + length.
    for (u32 i = 0; i + 4 <= length; ++i)
        if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') return data + i + 4;
    return nullptr;
}

}  // namespace
