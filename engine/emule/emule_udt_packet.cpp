// Reads and writes the eMule reliable-UDP packets. A received datagram must be exactly what its
// length field and opcode say: anyone may send to the eMule UDP port, so nothing is read before its
// size is known to be there. Pure functions; any thread.
#include "engine/emule/emule_udt_packet.h"

#include <string.h>

#include "engine/emule/emule_errors.h"
#include "platform/byte_order.h"
#include "platform/errors.h"

namespace {

// Bytes are combined by shifts, so the result does not depend on the machine's byte order: 0x34
// 0x12 gives 0x1234 here and 0x3412 in load_be16.
u16 load_le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u16 load_be16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }

// The length field counts the opcode and everything after it, but not the protocol byte or the
// field itself: an 18-byte ACK stores 13. The size must be the whole datagram's, at least 5, or
// the subtraction wraps.
u32 write_header(u8* out, u8 opcode, u32 size) {
    out[0] = EMULE_UDT_PROTOCOL;
    yb_store_le32(out + 1, size - 5);
    out[5] = opcode;
    return EMULE_UDT_HEADER_SIZE;
}

// PING, SYN and REPING: the sender's hash and (PING, SYN) its connection id.
int parse_ping(const u8* body, u32 length, EMULE_UDT_PACKET* out) {
    // Accepted before the size checks below, with has_body left 0; that is how a caller tells a
    // bare PING from one carrying a hash.
    if (out->opcode == EMULE_UDT_PING && length == EMULE_UDT_KEEP_ALIVE_SIZE) return SUCCESS;  // keep-alive
    if (out->opcode == EMULE_UDT_NAT_REPING) {
        // Only the hash is read; a REPING without its connection id is still a REPING.
        if (length < EMULE_UDT_HEADER_SIZE + EMULE_UDT_HASH_SIZE || length > EMULE_UDT_PING_SIZE)
            return ERR_EMULE_BAD_PROTOCOL;
    } else if (length != EMULE_UDT_PING_SIZE) {
        return ERR_EMULE_BAD_PROTOCOL;
    }
    out->has_body = 1;
    memcpy(out->user_hash, body, EMULE_UDT_HASH_SIZE);
    // A shorter REPING keeps the connection id 0 from the memset in emule_udt_parse.
    if (length == EMULE_UDT_PING_SIZE) out->connection_id = yb_load_le32(body + 16);
    return SUCCESS;
}

// The length is that of the whole datagram, header included, although body already points past the
// header. Each case must check it before touching body.
int parse_body(const u8* body, u32 length, EMULE_UDT_PACKET* out) {
    switch (out->opcode) {
    case EMULE_UDT_SYN:
    case EMULE_UDT_PING:
    case EMULE_UDT_NAT_REPING:
        return parse_ping(body, length, out);
    case EMULE_UDT_NAT_REGISTER:
        if (length == EMULE_UDT_HEADER_SIZE) return SUCCESS;
        if (length != EMULE_UDT_HEADER_SIZE + 2) return ERR_EMULE_BAD_PROTOCOL;
        out->has_body = 1;
        out->peer_port = load_le16(body);
        return SUCCESS;
    case EMULE_UDT_NAT_FAILED:
        if (length != EMULE_UDT_NAT_FAILED_SIZE) return ERR_EMULE_BAD_PROTOCOL;
        out->code = body[0];
        memcpy(out->user_hash, body + 1, EMULE_UDT_HASH_SIZE);
        return SUCCESS;
    case EMULE_UDT_NAT_SYNC2:
        if (length != EMULE_UDT_SYNC2_ANSWER_SIZE) return ERR_EMULE_BAD_PROTOCOL;
        // Copied byte for byte, so the address stays in network order, while the port below is
        // converted to host order.
        memcpy(&out->peer_ip, body, 4);
        out->peer_port = load_be16(body + 4);
        memcpy(out->user_hash, body + 6, EMULE_UDT_HASH_SIZE);
        return SUCCESS;
    case EMULE_UDT_DATA:
        if (length < EMULE_UDT_DATA_HEAD_SIZE || length > EMULE_UDT_MAX_DATAGRAM) return ERR_EMULE_BAD_PROTOCOL;
        out->connection_id = yb_load_le32(body);
        out->segment = yb_load_le32(body + 4);
        // Points into the received datagram, so it is valid only while that buffer lives. A DATA
        // packet with nothing after its head passes with payload_length 0.
        out->payload = body + 8;
        out->payload_length = length - EMULE_UDT_DATA_HEAD_SIZE;
        return SUCCESS;
    case EMULE_UDT_ACK:
        if (length != EMULE_UDT_ACK_SIZE) return ERR_EMULE_BAD_PROTOCOL;
        out->connection_id = yb_load_le32(body);
        out->segment = yb_load_le32(body + 4);
        out->window = yb_load_le32(body + 8);
        return SUCCESS;
    default:
        return ERR_EMULE_BAD_PROTOCOL;
    }
}

}  // namespace

int emule_udt_parse(const u8* datagram, u32 length, EMULE_UDT_PACKET* out) {
    memset(out, 0, sizeof *out);
    if (datagram == nullptr || length < EMULE_UDT_HEADER_SIZE) return ERR_EMULE_BAD_PROTOCOL;
    // The check above guarantees at least a header, so the length field can be read and length - 5
    // cannot wrap.
    if (datagram[0] != EMULE_UDT_PROTOCOL || yb_load_le32(datagram + 1) != length - 5) return ERR_EMULE_BAD_PROTOCOL;
    out->opcode = datagram[5];
    const int ret = parse_body(datagram + EMULE_UDT_HEADER_SIZE, length, out);
    // A rejected packet may already have its opcode set; clearing again leaves no half-filled
    // result.
    if (ret != SUCCESS) memset(out, 0, sizeof *out);
    return ret;
}

u32 emule_udt_write_ping(u8* out, const u8* own_hash, u32 connection_id) {
    write_header(out, EMULE_UDT_PING, EMULE_UDT_PING_SIZE);
    memcpy(out + 6, own_hash, EMULE_UDT_HASH_SIZE);
    yb_store_le32(out + 22, connection_id);
    return EMULE_UDT_PING_SIZE;
}

u32 emule_udt_write_keep_alive(u8* out) { return write_header(out, EMULE_UDT_PING, EMULE_UDT_KEEP_ALIVE_SIZE); }

u32 emule_udt_write_reping(u8* out, const u8* own_hash, u32 connection_id) {
    emule_udt_write_ping(out, own_hash, connection_id);
    // Both packets share one layout and size, so replacing the opcode byte is enough.
    out[5] = EMULE_UDT_NAT_REPING;
    return EMULE_UDT_PING_SIZE;
}

// Not the mirror of parse_body: the request carries a hash, while the accepted reply has at most a
// two-byte port.
u32 emule_udt_write_register(u8* out, const u8* own_hash) {
    write_header(out, EMULE_UDT_NAT_REGISTER, EMULE_UDT_REGISTER_SIZE);
    memcpy(out + 6, own_hash, EMULE_UDT_HASH_SIZE);
    return EMULE_UDT_REGISTER_SIZE;
}

u32 emule_udt_write_sync2(u8* out, const u8* own_hash, u32 connection_id, const u8* peer_hash) {
    write_header(out, EMULE_UDT_NAT_SYNC2, EMULE_UDT_SYNC2_SIZE);
    memcpy(out + 6, own_hash, EMULE_UDT_HASH_SIZE);
    yb_store_le32(out + 22, connection_id);
    memcpy(out + 26, peer_hash, EMULE_UDT_HASH_SIZE);
    return EMULE_UDT_SYNC2_SIZE;
}

// Writes the 14-byte head only, yet the length field already covers the payload, which the caller
// must place right behind it. A full 1286-byte segment makes a 1300-byte datagram with 1295 in the
// field.
u32 emule_udt_write_data_head(u8* out, u32 connection_id, u32 segment, u32 payload_length) {
    write_header(out, EMULE_UDT_DATA, EMULE_UDT_DATA_HEAD_SIZE + payload_length);
    yb_store_le32(out + 6, connection_id);
    yb_store_le32(out + 10, segment);
    return EMULE_UDT_DATA_HEAD_SIZE;
}

u32 emule_udt_write_ack(u8* out, u32 connection_id, u32 segment, u32 window) {
    write_header(out, EMULE_UDT_ACK, EMULE_UDT_ACK_SIZE);
    yb_store_le32(out + 6, connection_id);
    yb_store_le32(out + 10, segment);
    yb_store_le32(out + 14, window);
    return EMULE_UDT_ACK_SIZE;
}
