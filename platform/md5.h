// MD5 (RFC 1321): the keys of the AES and RC4 ciphers and the packet keys of the cloud and hub
// protocols. The context is the caller's (usually on the stack); no function allocates or keeps
// state of its own, so any thread may hash at any time with its own context.
#pragma once

#include "platform/types.h"

enum { MD5_DIGEST_SIZE = 16 };

typedef struct MD5_CTX {
    u32 state[4];
    u32 bits_low;   // 64-bit count of the bits fed so far
    u32 bits_high;
    u8 block[64];   // bytes of an incomplete block
} MD5_CTX;

// Initial chaining words, bit count 0, block cleared.
void md5_initialize(MD5_CTX* ctx);
// Feeds len bytes; len 0 does nothing, otherwise data must not be null. Whole blocks are hashed
// in place from data.
void md5_update(MD5_CTX* ctx, const u8* data, u32 len);
// Pads, writes the 16-byte digest and leaves the context as md5_initialize does, ready for the
// next message.
void md5_finish(MD5_CTX* ctx, u8 digest[MD5_DIGEST_SIZE]);
// The compression of one 64-byte block into the chaining words.
void md5_handle(MD5_CTX* ctx, const u8 block[64]);
// Words to little-endian bytes and back; len counts bytes and is a multiple of 4.
void md5_encode(u8* out, const u32* in, u32 len);
void md5_decode(u32* out, const u8* in, u32 len);

// The digest of one buffer.
void md5_digest(const u8* data, u32 len, u8 digest[MD5_DIGEST_SIZE]);
