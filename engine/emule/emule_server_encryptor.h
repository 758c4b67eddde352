// The obfuscation of the TCP link to the eMule server (setting "emule.enable_obfuscation"), the
// client side: a Diffie-Hellman exchange over a fixed 768-bit group (generator 2), two RC4 streams
// (1024 keystream bytes dropped) keyed with the MD5 of the shared secret and one byte (34 for what
// the box sends, 203 for what it receives), and random padding. The socket device of the link
// (emule_socket_device.h) drives the states; this module builds and reads the messages. The key
// answer comes from the server, a stranger: it is read inside its length. Engine thread only.
#pragma once

#include "platform/bignum.h"
#include "platform/rc4.h"
#include "platform/types.h"

enum {
    EMULE_OBFUSCATION_STATE_NONE = 0,
    EMULE_OBFUSCATION_STATE_KEY_SENT = 1,     // the client key went out, the key answer is awaited
    EMULE_OBFUSCATION_STATE_KEY_READ = 2,     // the key answer is read, its padding is awaited
    EMULE_OBFUSCATION_STATE_ESTABLISHED = 3,  // every byte is enciphered both ways
    EMULE_OBFUSCATION_KEY_BYTES = 96,         // g^a and g^b mod p, big-endian
    EMULE_OBFUSCATION_KEY_ANSWER = 103,       // g^b and the enciphered magic, two methods and P
    EMULE_OBFUSCATION_PADDING_MAX = 255,      // P, the padding after the key answer
    EMULE_OBFUSCATION_SECRET_DIGITS = 4,      // the private exponent: 128 bits
    EMULE_OBFUSCATION_MAGIC = 0x835E6FC4,
    EMULE_OBFUSCATION_KEY_SALT_SEND = 34,
    EMULE_OBFUSCATION_KEY_SALT_RECV = 203,
    EMULE_OBFUSCATION_METHOD = 0,             // what the box selects: plain obfuscation
    EMULE_OBFUSCATION_MARKER_DRAWS = 128,
    EMULE_OBFUSCATION_HANDSHAKE_MAX = 1 + 96 + 1 + 15,  // marker, g^a, n, n bytes
    EMULE_OBFUSCATION_ANSWER_MAX = 6 + 15,              // magic, method, m, m bytes
};

typedef struct EMULE_SERVER_ENCRYPTOR {
    u32 state;  // EMULE_OBFUSCATION_STATE_*
    NN_DIGIT secret[EMULE_OBFUSCATION_SECRET_DIGITS];  // a
    RC4_STATE send_state;
    RC4_STATE recv_state;
    // The key answer, then its padding.
    u8 answer[EMULE_OBFUSCATION_KEY_ANSWER + EMULE_OBFUSCATION_PADDING_MAX];
    u32 padding;  // P of the key answer read
} EMULE_SERVER_ENCRYPTOR;

// Clears the record (state 0). 0; 1624 for null.
int emule_server_encryptor_init(EMULE_SERVER_ENCRYPTOR* encryptor);
// Draws the secret (16 bytes of the toolkit's generator seeded from the kernel) and builds the
// client key message: a marker byte that is never 0x00, 0xC5, 0xD4 or 0xE3 (so the server cannot
// take it for a packet head), g^a mod p, a padding length n of 0 to 15 and n random bytes. *out
// (from yb_malloc, the caller's) and *length; state 1. The generator's error, or 1025.
int emule_server_encryptor_build_handshake(EMULE_SERVER_ENCRYPTOR* encryptor, char** out, u32* length);
// From the 103 bytes of the server's key answer: the shared secret, both RC4 streams, and the
// enciphered magic, methods and padding length, *padding getting P; state 2. 1424 for fewer than
// 103 bytes, 20485 for a magic other than 0x835E6FC4 (the link must end), 1624 outside state 1.
int emule_server_encryptor_recv_key(EMULE_SERVER_ENCRYPTOR* encryptor, const u8* answer, u32 length, u32* padding);
// The client answer, enciphered: magic, method 0, m (1 to 15) and m random bytes below 128, 6 + m
// bytes in all. *out (from yb_malloc, the caller's) and *length; state 3. 1025; 1624 outside state 2.
int emule_server_encryptor_build_handshake_resp(EMULE_SERVER_ENCRYPTOR* encryptor, char** out, u32* length);
// RC4 in place with the send or the receive stream. 0; 1624 for null.
int emule_server_encryptor_encode_data(EMULE_SERVER_ENCRYPTOR* encryptor, char* bytes, u32 length);
int emule_server_encryptor_decode_data(EMULE_SERVER_ENCRYPTOR* encryptor, char* bytes, u32 length);

// The 96 big-endian bytes of the group's prime.
const u8* emule_server_encryptor_prime(void);
// Test seam: the random numbers of the marker, the paddings and their lengths come from `draw`
// (null: the C library's generator, seeded with the time before the client key's draws).
void emule_server_encryptor_set_draw_for_test(int (*draw)(void));
