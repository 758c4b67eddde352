// Remote-control and portal packets: the head with version 402 and the client version number,
// their shared sequence counter, the frame every packet builder uses (exact size first, a packet
// that does not end exactly where computed is discarded), and the codec that the remote-control
// connection installs in the connection toolkit. Manager thread only: the counter is unlocked.
#pragma once

#include "manager/cloud/cloud_packet.h"
#include "platform/types.h"

// Fills header for remote control or the portal (version 402, the next number of the counter that
// starts at 0 with the program and is never reset, length,
// the client version number, 0, command) and writes its six fields at the cursor. The result of
// the last write: 0, or 1424 when the cursor has fewer than 20 bytes left.
int rc_build_cmd_head(CLOUD_CMD_HEADER* header, char** position, i32* remaining, u32 length, u16 command);
// Reads the six fields of a received, deciphered packet, leaving the cursor at byte 20; checks
// neither version nor length. 0, or 1424 for fewer than 20 bytes (header then holds what was read,
// the rest 0).
int rc_parse_cmd_head(char** position, i32* remaining, CLOUD_CMD_HEADER* header);

// ---- codec of the remote-control connection (MX_CODEC_TABLE) ----

// Deciphers one whole received packet into a new buffer *out (mx_malloc_wrap; the toolkit frees
// it): bytes 0-11 copied, the rest deciphered, the pad (0 to 16 bytes) removed, bytes 8-11 set to
// the plain length. The new total length, or -1 for a packet under 12 bytes, a cipher text that is
// empty or not whole blocks, a pad count above 16, or no memory.
int rc_msg_decode(const char* buffer, u32 length, char** out);
// Enciphers one packet of at least 20 bytes into a new buffer *out: its length on the wire
// (12 + cipher text), or -1 when it is shorter or the buffer cannot be had. flags are ignored.
int rc_msg_encode(const char* buffer, u32 length, char** out, u32 flags);
// The length of the first packet: 12 while fewer than 12 bytes have come, the HTTP framing's answer
// for bytes starting "HTTP", else 12 + the length word at bytes 8-11; -7001 when that exceeds 1 MiB.
int rc_msg_validator(const char* buffer, u32 available);

// ---- the builders' frame ----

// A packet being built: a buffer of exactly its size with the head written.
typedef struct RC_PACKET {
    char* buffer;  // mx_malloc_wrap
    u32 length;
    CLOUD_WRITER writer;  // at the body
} RC_PACKET;

// Allocates 20 + body_size bytes and writes the head of `command` with length 8 + body_size.
// 0; 1025 when out of memory; -1 for a size the cursor cannot count.
int rc_packet_begin(RC_PACKET* packet, u16 command, u64 body_size);
// 0 with *buffer and *length the packet when the body filled it exactly; else the buffer is freed
// and the first write's error (else -1) returned.
int rc_packet_finish(RC_PACKET* packet, char** buffer, u32* length);
