// HUB_BODY_CIPHER: the body cipher of every hub packet (hub commands and answers, the reports, the
// eMule hub requests and the command proxy). A packet is the 12-byte HUB_CMD_HEADER {u32 version,
// u32 sequence, u32 body length}, little-endian and never enciphered, followed by the body. The
// body is AES-128 in ECB mode under a key derived afresh for each packet: the MD5 of the packet's
// first 8 bytes (version and sequence), so nothing is stored and anyone can decipher it; it only
// hides the bytes from casual view. The body is padded with n bytes of value n (1 to 16).
// Both calls work in place without allocating and keep no state: any thread, any packet.
#pragma once

#include "platform/types.h"

enum {
    HUB_CMD_HEADER_SIZE = 12,
    HUB_CIPHER_KEY_SOURCE_SIZE = 8,  // version and sequence
    HUB_CIPHER_BLOCK_SIZE = 16,
};

// Enciphers the body of the packet of *length bytes (12 + B) in place: B plain bytes become
// (B rounded down to 16) + 16 cipher bytes, the head's body-length field (offset 8) is rewritten
// with that count and *length becomes 12 plus it. The caller's buffer must hold *length + 16 bytes.
// 0; -1 for a null packet or length, or a length under 12 (nothing changed then).
int vk_aes_encrypt(u8* packet, u32* length);

// Deciphers an answer packet of *length bytes in place. A length that is not 12 more than a
// multiple of 16 marks a plain packet: nothing changes and the call succeeds. Otherwise every
// block from offset 12 on is deciphered and the last plain byte n (the fill count) must be 1 to 16:
// *length becomes *length - n. The body-length field is left as received.
// 0; -1 for a null packet or length, a packet of exactly 12 bytes (no fill byte), or a bad fill
// count (the body is then deciphered but *length unchanged).
int vk_aes_decrypt(u8* packet, u32* length);

// The enciphered length of a packet whose plain body has body_length bytes: 12 + the cipher text.
// This is the Content-Length of a hub request.
static inline u32 hub_cipher_packet_length(u32 body_length) {
    return (body_length & ~static_cast<u32>(HUB_CIPHER_BLOCK_SIZE - 1)) + HUB_CMD_HEADER_SIZE + HUB_CIPHER_BLOCK_SIZE;
}
