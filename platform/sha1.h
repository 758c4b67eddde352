// SHA-1 (FIPS 180-1): content ids, block hashes, the whole-content id, BitTorrent info-hashes and
// piece checks. The context is the caller's; no function allocates or keeps state of its own, so
// any thread may hash with its own context.
#pragma once

#include "platform/types.h"

enum { SHA1_DIGEST_SIZE = 20 };

typedef struct SHA1_CTX {
    u32 state[5];
    u32 bytes_low;   // 64-bit count of the bytes fed so far
    u32 bytes_high;
    u8 block[64];    // bytes of an incomplete block
} SHA1_CTX;

// Initial chaining words, byte count 0, block cleared.
void sha1_initialize(SHA1_CTX* ctx);
// Feeds len bytes; len 0 does nothing, otherwise data must not be null. Whole blocks are hashed
// in place from data.
void sha1_update(SHA1_CTX* ctx, const u8* data, u32 len);
// Pads, writes the 20-byte digest and leaves the context as sha1_initialize does.
void sha1_finish(SHA1_CTX* ctx, u8 digest[SHA1_DIGEST_SIZE]);
// The compression of one 64-byte block (80 steps).
void sha1_handle(SHA1_CTX* ctx, const u8 block[64]);

// The digest of one buffer.
void sha1_digest(const u8* data, u32 len, u8 digest[SHA1_DIGEST_SIZE]);
