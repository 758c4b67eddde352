// Block buffering shared by the MD4, MD5 and SHA-1 updates: pending bytes are topped up to one
// 64-byte block, further whole blocks are compressed straight from the caller's buffer, and the
// rest waits in the context. Header only, internal to the digest modules; any thread.
#pragma once

#include <string.h>

#include "platform/types.h"

enum { DIGEST_BLOCK_SIZE = 64, DIGEST_LENGTH_FIELD_OFFSET = 56 };

// 0x80 and zeros: the padding every one of the three digests feeds before its length field.
inline constexpr u8 kDigestPadding[DIGEST_BLOCK_SIZE] = {0x80};

// Feeds len bytes into a context whose block buffer holds `pending` bytes (its count before this
// update, modulo 64). `compress(const u8* blocks, u32 count)` consumes count consecutive blocks:
// all whole blocks of the caller's buffer go in one call.
template <typename Compress>
inline void digest_block_feed(u8* block, u32 pending, const u8* data, u32 len, Compress compress) {
    if (pending != 0 && len >= DIGEST_BLOCK_SIZE - pending) {  // no pending + len: it may wrap
        const u32 fill = DIGEST_BLOCK_SIZE - pending;
        memcpy(block + pending, data, fill);
        compress(block, 1);
        data += fill;
        len -= fill;
        pending = 0;
    }
    const u32 whole = len / DIGEST_BLOCK_SIZE;
    if (whole != 0) compress(data, whole);
    data += whole * DIGEST_BLOCK_SIZE;
    len -= whole * DIGEST_BLOCK_SIZE;
    if (len != 0) memcpy(block + pending, data, len);
}

// Padding bytes that bring `pending` bytes to the length field of the last block.
inline u32 digest_padding_length(u32 pending) {
    return pending < DIGEST_LENGTH_FIELD_OFFSET ? DIGEST_LENGTH_FIELD_OFFSET - pending
                                                : DIGEST_BLOCK_SIZE + DIGEST_LENGTH_FIELD_OFFSET - pending;
}
