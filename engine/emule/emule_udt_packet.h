// The packets of the eMule reliable UDP (first byte 0xF1): reading a received datagram into its
// fields, with every size checked before a byte is read, and writing each packet the box sends.
// Pure functions over caller buffers; the reliable-UDP devices and the rendezvous link call them on
// the engine thread, tests and the fuzz target on any.
#pragma once

#include "platform/types.h"

enum EMULE_UDT_OPCODE {
    EMULE_UDT_SYN = 0xE1,
    EMULE_UDT_PING = 0xE2,
    EMULE_UDT_NAT_REGISTER = 0xE4,
    EMULE_UDT_NAT_FAILED = 0xE5,
    EMULE_UDT_NAT_REPING = 0xE8,
    EMULE_UDT_NAT_SYNC2 = 0xE9,
    EMULE_UDT_DATA = 0xEA,
    EMULE_UDT_ACK = 0xEB,
};

enum {
    EMULE_UDT_PROTOCOL = 0xF1,
    EMULE_UDT_HEADER_SIZE = 6,       // u8 0xF1, u32 length of what follows it, u8 opcode
    EMULE_UDT_DATA_HEAD_SIZE = 14,   // header, u32 connection id, u32 segment number
    EMULE_UDT_SEGMENT_SIZE = 1286,   // payload bytes of one DATA at most
    EMULE_UDT_HASH_SIZE = 16,
    EMULE_UDT_PING_SIZE = 26,        // also SYN and REPING
    EMULE_UDT_KEEP_ALIVE_SIZE = 6,
    EMULE_UDT_REGISTER_SIZE = 22,
    EMULE_UDT_SYNC2_SIZE = 42,
    EMULE_UDT_ACK_SIZE = 18,
    EMULE_UDT_NAT_FAILED_SIZE = 23,
    EMULE_UDT_SYNC2_ANSWER_SIZE = 32,
    EMULE_UDT_MAX_DATAGRAM = EMULE_UDT_DATA_HEAD_SIZE + EMULE_UDT_SEGMENT_SIZE,
};

// One received datagram, read. Only the fields of its opcode are set; the rest are zero.
struct EMULE_UDT_PACKET {
    u8 opcode;
    u8 has_body;           // PING/SYN: 1 with hash and connection id, 0 for a keep-alive;
                           // register answer: 1 when it carries a port
    u8 user_hash[EMULE_UDT_HASH_SIZE];  // PING, SYN, REPING: the sender's; NAT failed: the wanted
                                        // peer's; SYNC2 answer: the peer's
    u8 code;               // NAT failed
    u32 connection_id;     // PING, SYN, DATA, ACK
    u32 segment;           // DATA, ACK
    u32 window;            // ACK: the sender's free receive window
    u32 peer_ip;           // SYNC2 answer: network order
    u16 peer_port;         // SYNC2 answer, register answer: host order
    const u8* payload;     // DATA: inside the datagram
    u32 payload_length;
};

// Reads a datagram. 0; or ERR_EMULE_BAD_PROTOCOL when the first byte is not 0xF1, the length field
// does not count exactly the bytes after it, the opcode is unknown, or the size is not one its
// opcode has (a DATA needs 14 to 1300 bytes). *out is cleared first in every case.
int emule_udt_parse(const u8* datagram, u32 length, EMULE_UDT_PACKET* out);

// Writers: each fills out (room for the size named) and returns the number of bytes written.
u32 emule_udt_write_ping(u8* out, const u8* own_hash, u32 connection_id);           // 26
u32 emule_udt_write_keep_alive(u8* out);                                              // 6
u32 emule_udt_write_reping(u8* out, const u8* own_hash, u32 connection_id);         // 26
u32 emule_udt_write_register(u8* out, const u8* own_hash);                           // 22
u32 emule_udt_write_sync2(u8* out, const u8* own_hash, u32 connection_id, const u8* peer_hash);  // 42
// The 14-byte head of a DATA carrying payload_length (at most 1286) bytes that follow it.
u32 emule_udt_write_data_head(u8* out, u32 connection_id, u32 segment, u32 payload_length);
u32 emule_udt_write_ack(u8* out, u32 connection_id, u32 segment, u32 window);       // 18
