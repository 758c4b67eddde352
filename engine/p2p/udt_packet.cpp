// Reliable-UDP packets over the layer's byte cursors. Pure functions; any thread.

#include "engine/p2p/udt_packet.h"

#include "engine/p2p/ptl_cmd.h"
#include "engine/p2p/ptl_cmd_cursor.h"

namespace {

// Turns packet records into wire bytes and back through a cursor set over the caller's buffer. The
// fields carry no tags, so a writer and its reader must list them in the same order; a field moved
// in one alone is misread by the other. Apart from the SYN, the packets share 13 leading bytes:
// command head, ports and hash. ACK and DATA readers hand out pointers into their input, which
// must therefore outlive the record. Readers fill the record as they go, so a -1 can leave it
// partly written.
constexpr u32 kDataAckOffset = 17;  // ack and window of a DATA head, rewritten by a retransmission

// Rounds up without first adding 7, which would wrap for counts near 2^32: 16 bits give 2 bytes,
// 17 give 2 + 1 = 3.
u32 bitmap_bytes(u32 bit_count) { return bit_count / 8 + (bit_count % 8 != 0 ? 1 : 0); }

// The port pair and hash that follow the head of every packet but the SYN.
void put_addressing(PtlCmdWriter& w, u16 sender_port, u16 receiver_port, u32 sender_hash) {
    w.put_u16(sender_port);
    w.put_u16(receiver_port);
    w.put_u32(sender_hash);
}
// The && chain reads in wire order and stops at the first field that fails.
bool get_addressing(PtlCmdReader& r, u16* sender_port, u16* receiver_port, u32* sender_hash) {
    return r.get_u16(sender_port) && r.get_u16(receiver_port) && r.get_u32(sender_hash);
}

// Shared by the two packets that differ only in their command code. The code is stored before the
// head is checked, so it is set even when the result is -1.
int read_control(const char* data, u32 length, u8 code, UDT_CONTROL_PACKET* out) {
    if (data == nullptr || out == nullptr) return -1;
    PtlCmdReader r(data, length);
    u32 version = 0;
    out->code = code;
    if (!r.get_header(code, &version)) return -1;
    return get_addressing(r, &out->sender_port, &out->receiver_port, &out->sender_hash) ? 0 : -1;
}

}  // namespace

// ---- writers ----

u32 udt_write_syn_packet(char* out, const UDT_SYN_PACKET* syn) {
    PtlCmdWriter w(out, UDT_SYN_SIZE);
    w.put_header(PTL_CMD_UDT_SYN);
    // The flag lies between head and ports, at byte 5, so put_addressing, which expects the ports
    // right behind the head, does not fit here.
    w.put_u32(syn->flag);
    w.put_u16(syn->sender_port);
    w.put_u16(syn->receiver_port);
    w.put_u32(syn->sender_hash);
    w.put_u32(syn->initial_seq);
    w.put_u32(syn->next_expected_seq);
    w.put_u32(syn->window);
    // Completes the 33 bytes: 5 + 4 + 2 + 2 + 4 = 17, then four words of 4. The reader never asks
    // for this one.
    w.put_u32(0);
    return UDT_SYN_SIZE;
}

u32 udt_write_control_packet(char* out, const UDT_CONTROL_PACKET* control) {
    PtlCmdWriter w(out, UDT_CONTROL_SIZE);
    w.put_header(control->code);
    put_addressing(w, control->sender_port, control->receiver_port, control->sender_hash);
    return UDT_CONTROL_SIZE;
}

u32 udt_ack_packet_size(u32 bit_count) { return UDT_ACK_HEADER_SIZE + bitmap_bytes(bit_count); }

u32 udt_write_ack_packet(char* out, const UDT_ACK_PACKET* ack) {
    const u32 size = udt_ack_packet_size(ack->bit_count);
    PtlCmdWriter w(out, size);
    w.put_header(PTL_CMD_UDT_ACK);
    put_addressing(w, ack->sender_port, ack->receiver_port, ack->sender_hash);
    w.put_u32(ack->window);
    w.put_u32(ack->next_send_seq);
    w.put_u32(ack->ack);
    w.put_u32(ack->highest_seen_seq);
    w.put_u32(ack->next_expected_packet);
    w.put_u32(ack->bit_count);
    // The bitmap may be null when there are no bits, hence the test. Otherwise it must hold the
    // rounded-up byte count.
    if (ack->bit_count > 0) w.put_bytes(ack->bitmap, bitmap_bytes(ack->bit_count));
    return size;
}

void udt_write_data_header(char* out, const UDT_DATA_PACKET* data) {
    PtlCmdWriter w(out, UDT_DATA_HEADER_SIZE);
    w.put_header(PTL_CMD_UDT_DATA);
    put_addressing(w, data->sender_port, data->receiver_port, data->sender_hash);
    w.put_u32(data->seq);
    w.put_u32(data->ack);
    w.put_u32(data->window);
    w.put_u32(data->payload_length);
    w.put_u32(data->packet_number);
}

void udt_rewrite_data_ack(char* out, u32 ack, u32 window) {
    // 17 = 5 head + 2 + 2 ports + 4 hash + 4 sequence; the 8 bytes from there are ack and window.
    // A change to the field order of udt_write_data_header must move kDataAckOffset along.
    PtlCmdWriter w(out + kDataAckOffset, 8);
    w.put_u32(ack);
    w.put_u32(window);
}

// ---- readers ----

int udt_extract_syn_packet(const char* data, u32 length, UDT_SYN_PACKET* out) {
    if (data == nullptr || out == nullptr) return -1;
    // Capped at 33 bytes, so anything longer is read as a plain SYN. The fields below end at byte
    // 29, which lets the shorter form pass too.
    PtlCmdReader r(data, length < static_cast<u32>(UDT_SYN_SIZE) ? length : static_cast<u32>(UDT_SYN_SIZE));
    u32 version = 0;
    if (!r.get_header(PTL_CMD_UDT_SYN, &version)) return -1;
    if (!(r.get_u32(&out->flag) && r.get_u16(&out->sender_port) && r.get_u16(&out->receiver_port) &&
          r.get_u32(&out->sender_hash) && r.get_u32(&out->initial_seq) && r.get_u32(&out->next_expected_seq) &&
          r.get_u32(&out->window)))
        return -1;
    return 0;
}

int udt_extract_reset_packet(const char* data, u32 length, UDT_CONTROL_PACKET* out) {
    return read_control(data, length, PTL_CMD_UDT_RESET, out);
}

int udt_extract_nat_keepalive_packet(const char* data, u32 length, UDT_CONTROL_PACKET* out) {
    return read_control(data, length, PTL_CMD_UDT_NAT_KEEPALIVE, out);
}

int udt_extract_ack_packet(const char* data, u32 length, UDT_ACK_PACKET* out) {
    if (data == nullptr || out == nullptr) return -1;
    PtlCmdReader r(data, length);
    u32 version = 0;
    if (!r.get_header(PTL_CMD_UDT_ACK, &version)) return -1;
    if (!(get_addressing(r, &out->sender_port, &out->receiver_port, &out->sender_hash) && r.get_u32(&out->window) &&
          r.get_u32(&out->next_send_seq) && r.get_u32(&out->ack) && r.get_u32(&out->highest_seen_seq) &&
          r.get_u32(&out->next_expected_packet) && r.get_u32(&out->bit_count)))
        return -1;
    // 64 bits: a count near 2^32 must not wrap into a small one.
    const u64 bits_there = static_cast<u64>(r.left()) * 8;
    // Accepts exactly the rounded-up byte count. For 10 bits, 2 bytes give 16, within 10 to 17; 1
    // byte gives 8 and 3 give 24, both refused. For 0 bits nothing may follow.
    if (bits_there < out->bit_count || bits_there > static_cast<u64>(out->bit_count) + 7) return -1;
    out->bitmap = reinterpret_cast<const u8*>(r.position());
    return 0;
}

int udt_extract_data_packet(const char* data, u32 length, UDT_DATA_PACKET* out) {
    if (data == nullptr || out == nullptr) return -1;
    PtlCmdReader r(data, length);
    u32 version = 0;
    if (!r.get_header(PTL_CMD_UDT_DATA, &version)) return -1;
    if (!(get_addressing(r, &out->sender_port, &out->receiver_port, &out->sender_hash) && r.get_u32(&out->seq) &&
          r.get_u32(&out->ack) && r.get_u32(&out->window) && r.get_u32(&out->payload_length) &&
          r.get_u32(&out->packet_number)))
        return -1;
    // An exact match: both a cut-off payload and extra bytes behind it are refused, while an empty
    // payload passes.
    if (out->payload_length != r.left()) return -1;
    out->payload = r.position();
    return 0;
}

int udt_ack_bit(const UDT_ACK_PACKET* ack, u32 i) {
    if (ack == nullptr || ack->bitmap == nullptr || i >= ack->bit_count) return 0;
    // Bit 10 is in byte 1, shifted down by 7 - 2 = 5.
    return (ack->bitmap[i / 8] >> (7 - i % 8)) & 1;
}

// Mirrors udt_ack_bit: bit 10 sets 0x80 >> 2 = 0x20 in byte 1. It only sets bits and checks no
// bound, so the caller provides a zeroed bitmap that is long enough.
void udt_set_bitmap_bit(u8* bitmap, u32 i) { bitmap[i / 8] = static_cast<u8>(bitmap[i / 8] | (0x80u >> (i % 8))); }
