// The five packets of the reliable UDP (SYN, RESET, NAT keep-alive, ACK, DATA): their sizes, one
// writer and one reader each, and the ACK bitmap's bits (bit i, most significant bit of byte 0
// first, stands for packet number next expected + i). Every packet starts with the layer's 5-byte
// command head; integers are little-endian. Readers are bounded by the bytes they are given. No
// state; any thread.
#pragma once

#include "platform/types.h"

enum {
    UDT_MTU = 1440,                                 // a whole DATA packet at most
    UDT_DATA_HEADER_SIZE = 33,                      // UDT_HEADER_SIZE of the layer
    UDT_MAX_PAYLOAD = UDT_MTU - UDT_DATA_HEADER_SIZE,  // 1407
    UDT_SYN_SIZE = 33,
    UDT_SYN_MIN_SIZE = 29,  // a SYN may end before its last, always-0 word
    UDT_CONTROL_SIZE = 13,  // RESET and NAT keep-alive
    UDT_ACK_HEADER_SIZE = 37,
    // Bits that still fit one UDT_MTU datagram behind the ACK's head.
    UDT_MAX_BITMAP_BITS = (UDT_MTU - UDT_ACK_HEADER_SIZE) * 8,
    UDT_SYN_REQUEST = 0,  // SYN flag: a connect request
    UDT_SYN_ANSWER = 1,
};

typedef struct UDT_SYN_PACKET {
    u32 flag;  // UDT_SYN_REQUEST or UDT_SYN_ANSWER
    u16 sender_port;
    u16 receiver_port;  // as the sender knows it; 0 names the passive side
    u32 sender_hash;
    u32 initial_seq;
    u32 next_expected_seq;  // the receiver's initial sequence + 1 in an answer, 0 in a first request
    u32 window;
} UDT_SYN_PACKET;

// RESET (7) and NAT keep-alive (8).
typedef struct UDT_CONTROL_PACKET {
    u8 code;
    u16 sender_port;
    u16 receiver_port;
    u32 sender_hash;
} UDT_CONTROL_PACKET;

typedef struct UDT_ACK_PACKET {
    u16 sender_port;
    u16 receiver_port;
    u32 sender_hash;
    u32 window;            // the sender's free receive window
    u32 next_send_seq;     // the sender's next send sequence
    u32 ack;               // cumulative: the sender's next expected sequence
    u32 highest_seen_seq;  // the highest sequence the sender has seen from the receiver
    u32 next_expected_packet;
    u32 bit_count;         // n
    const u8* bitmap;      // ceil(n / 8) bytes inside the packet read (null for a writer without bits)
} UDT_ACK_PACKET;

typedef struct UDT_DATA_PACKET {
    u16 sender_port;
    u16 receiver_port;
    u32 sender_hash;
    u32 seq;  // of the first payload byte
    u32 ack;  // the sender's next expected sequence
    u32 window;
    u32 payload_length;
    u32 packet_number;
    const char* payload;  // inside the packet read
} UDT_DATA_PACKET;

// ---- writers: into `out`, which holds at least the packet's size; the size written ----

u32 udt_write_syn_packet(char* out, const UDT_SYN_PACKET* syn);
u32 udt_write_control_packet(char* out, const UDT_CONTROL_PACKET* control);
// 37 + ceil(n / 8) bytes; bits are copied from ack->bitmap (none when n is 0). n must not exceed
// UDT_MAX_BITMAP_BITS.
u32 udt_ack_packet_size(u32 bit_count);
u32 udt_write_ack_packet(char* out, const UDT_ACK_PACKET* ack);
// The 33-byte head in front of a payload already in place behind it.
void udt_write_data_header(char* out, const UDT_DATA_PACKET* data);
// Rewrites the acknowledgement and window of a DATA head written before (a retransmission).
void udt_rewrite_data_ack(char* out, u32 ack, u32 window);

// ---- readers: 0, or -1 when the packet does not read whole, its code is another, an ACK's
// bitmap bytes times 8 lie below n or above n + 7, or a DATA packet's payload length field differs
// from the bytes behind its head. Pointers in *out point into `data`. ----

int udt_extract_syn_packet(const char* data, u32 length, UDT_SYN_PACKET* out);
int udt_extract_reset_packet(const char* data, u32 length, UDT_CONTROL_PACKET* out);
int udt_extract_nat_keepalive_packet(const char* data, u32 length, UDT_CONTROL_PACKET* out);
int udt_extract_ack_packet(const char* data, u32 length, UDT_ACK_PACKET* out);
int udt_extract_data_packet(const char* data, u32 length, UDT_DATA_PACKET* out);

// Bit i of an ACK bitmap read by udt_extract_ack_packet: 1 or 0, 0 for i >= n.
int udt_ack_bit(const UDT_ACK_PACKET* ack, u32 i);
// Sets bit i of a bitmap being built (most significant bit of byte 0 first).
void udt_set_bitmap_bit(u8* bitmap, u32 i);
