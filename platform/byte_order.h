// Unaligned little- and big-endian word access and rotation, shared by the digests and ciphers.
// Loads go through memcpy so that any byte address is safe on ARM; the compiler turns them into
// single loads where the target allows. Header only; any thread.
#pragma once

#include <string.h>

#include "platform/types.h"

static inline u32 yb_load_le32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

static inline u32 yb_load_be32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

static inline void yb_store_le32(u8* p, u32 v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    memcpy(p, &v, 4);
}

static inline void yb_store_be32(u8* p, u32 v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    memcpy(p, &v, 4);
}

static inline u32 yb_rotl32(u32 v, unsigned n) { return (v << n) | (v >> (32 - n)); }
