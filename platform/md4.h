// MD4 (RFC 1320): eMule part and file hashes. The context is the caller's; no function allocates
// or keeps state of its own, so any thread may hash with its own context.
#pragma once

#include "platform/types.h"

enum { MD4_DIGEST_SIZE = 16 };

typedef struct MD4_CTX {
    u32 bytes_low;   // 64-bit count of the bytes fed so far
    u32 bytes_high;
    u32 state[4];    // chaining words A, B, C, D
    u8 block[64];    // bytes of an incomplete block
} MD4_CTX;

// Byte count 0 and the initial chaining words. Needed before every digest: finish spends the
// context.
void md4_initialize(MD4_CTX* ctx);
// Feeds len bytes; does nothing when len is 0 or data is null. Whole blocks are hashed in place.
void md4_update(MD4_CTX* ctx, const u8* data, u32 len);
// Pads and writes the 16-byte digest; the context is spent until md4_initialize.
void md4_finish(MD4_CTX* ctx, u8 digest[MD4_DIGEST_SIZE]);
// The compression of one 64-byte block (three rounds of 16 steps).
void md4_process(MD4_CTX* ctx, const u8 block[64]);

// The digest of one buffer.
void md4_digest(const u8* data, u32 len, u8 digest[MD4_DIGEST_SIZE]);
