// The packet frame shared by the cloud protocols: the 20-byte CLOUD_CMD_HEADER, the packet cipher
// and the framing rules of the answers that come inside an HTTP response. The cipher is AES-128-ECB
// over the bytes after the first 12 under the MD5 of the packet's own first 8 bytes (version and
// sequence), which travel in clear: anyone can compute the key, so the cipher hides nothing and
// every received field is treated as hostile. The formats are the service's and stay as they are.
// Plain functions without state; any thread (the manager thread in practice).
#pragma once

#include "manager/cloud/cloud_fields.h"
#include "platform/types.h"

enum {
    CLOUD_CMD_HEADER_SIZE = 20,
    CLOUD_CLEAR_SIZE = 12,     // version, sequence and length never enciphered
    CLOUD_KEY_SOURCE_SIZE = 8, // the key is the MD5 of version and sequence
    CLOUD_CIPHER_BLOCK = 16,
    CLOUD_LENGTH_OFFSET = 8,

    // Largest packet (or HTTP head plus packet) taken from a peer; a larger announced length is a
    // framing error, so a hostile length word never sizes a receive buffer.
    CLOUD_MESSAGE_CAP = 1024 * 1024,
    CLOUD_HTTP_HEAD_ROOM = 1024,  // a request's formatted HTTP head

    // Protocol versions and client words.
    CLOUD_VERSION_RC = 402,            // remote control and portal
    CLOUD_VERSION_NIMBO = 10,          // offline download
    CLOUD_VERSION_HSC_COMMIT = 3,      // high-speed channel, batch commit
    CLOUD_VERSION_HSC_QUERY = 2012,    // high-speed channel, resource query
    CLOUD_CLIENT_WORD_HSC = 0x01000200,
};

// Every field little-endian on the wire.
typedef struct CLOUD_CMD_HEADER {
    u32 version;
    u32 sequence;
    u32 length;       // bytes of the packet after byte 12
    u32 client_word;  // client version number or product flag
    u16 reserved;     // 0
    u16 command;
} CLOUD_CMD_HEADER;

// Writes and reads the six fields (sticky, as every field).
void cloud_put_cmd_header(CLOUD_WRITER* writer, const CLOUD_CMD_HEADER* header);
void cloud_get_cmd_header(CLOUD_READER* reader, CLOUD_CMD_HEADER* header);

// The u32 at bytes 8-11 of a packet (at least 12 bytes).
u32 cloud_length_field(const char* packet);

// The enciphered length of a plain part of m bytes after byte 12: whole blocks plus one block
// holding the rest and 1 to 16 pad bytes (a whole block of 16 when m is a multiple of 16).
static inline u64 cloud_cipher_length(u64 m) {
    return m - m % CLOUD_CIPHER_BLOCK + CLOUD_CIPHER_BLOCK;
}

// Enciphers the packet of *length bytes (at least 12) in place: bytes 12 on become the cipher
// text, bytes 8-11 its length, and *length becomes 12 plus it. The buffer must hold
// 12 + cloud_cipher_length(*length - 12) bytes. 0; -1 for a null argument or a packet under 12.
int cloud_encipher_in_place(char* packet, u32* length);

// Deciphers what a remote-control peer sent: `length` bytes (12 + cipher text) into out, which
// holds `length` bytes. The cipher text must be whole blocks (at least one) and its last plain byte
// is the pad count, 0 to 16 (0 removes nothing). Bytes 8-11 of out get the plain length after
// byte 12. The plain total (12 + plain length), or -1 for anything else (out is then not to be
// used).
int cloud_decipher_strict(const char* packet, u32 length, char* out);

// Deciphers an answer of the offline-download and high-speed-channel servers in place. A packet
// whose length is not 12 more than a multiple of 16 is taken as plain and left alone. Otherwise
// the last plain byte is the pad count, which must be 1 to 16: *length becomes the plain total;
// the length field stays as received. 0; -1 for a bad pad (the bytes are then deciphered but
// *length is unchanged) or a null argument.
int cloud_decipher_answer(char* packet, u32* length);

// Codec validator of the answers inside an HTTP response: the HTTP head through its blank line,
// then the packet, which ends where its own length word says (whatever the Content-Length).
// Before the blank line has come, the HTTP framing's answer; then the head plus 12 while the
// packet's first 12 bytes are missing; then head + 12 + length word. A total over 1 MiB is -7001.
int cloud_http_packet_validator(const char* buffer, u32 length);

// The offset just behind the first "\r\n\r\n" within length bytes, or -1 when there is none.
i32 cloud_http_body_offset(const char* buffer, u32 length);

// A request being assembled: an HTTP head, then the packet of 12 + m plain bytes, written through
// `writer`, with room for the cipher text.
typedef struct CLOUD_REQUEST {
    char* buffer;       // from mx_malloc_wrap; owned until handed over
    u32 head_length;    // the HTTP head
    u32 plain_length;   // m: bytes of the packet after byte 12
    CLOUD_WRITER writer;
} CLOUD_REQUEST;

// Allocates head_length + 12 + cloud_cipher_length(m) bytes, copies the HTTP head and leaves the
// writer at the packet for exactly 12 + m bytes. 0; 1025 when out of memory; -1 for a size the
// cursor cannot count.
int cloud_request_begin(const char* http_head, u32 head_length, u64 plain_length, CLOUD_REQUEST* request);
// Checks that the builder wrote exactly the packet and enciphers it in place; *buffer and *length
// are then the whole request. On failure the buffer is freed and the writer's error (else -1)
// returned.
int cloud_request_finish(CLOUD_REQUEST* request, char** buffer, u32* length);
