// SHA-1 (FIPS 180-1) with the compression unrolled over its 80 steps and the message schedule
// kept in a 16-word ring. It runs over every downloaded byte (block and piece checks, content
// ids), mostly on the engine thread, each caller with its own context.

#include "platform/sha1.h"

#include <string.h>

#include "platform/byte_order.h"
#include "platform/digest_block.h"

namespace {

void compress(u32 state[5], const u8* block);

}  // namespace

void sha1_initialize(SHA1_CTX* ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
    ctx->bytes_low = 0;
    ctx->bytes_high = 0;
    memset(ctx->block, 0, sizeof(ctx->block));
}

void sha1_update(SHA1_CTX* ctx, const u8* data, u32 len) {
    if (len == 0) return;
    const u32 pending = ctx->bytes_low & 63;
    ctx->bytes_low += len;
    if (ctx->bytes_low < len) ctx->bytes_high++;
    digest_block_feed(ctx->block, pending, data, len, [ctx](const u8* block) { compress(ctx->state, block); });
}

void sha1_finish(SHA1_CTX* ctx, u8 digest[SHA1_DIGEST_SIZE]) {
    u8 length[8];
    yb_store_be32(length, (ctx->bytes_high << 3) | (ctx->bytes_low >> 29));
    yb_store_be32(length + 4, ctx->bytes_low << 3);
    sha1_update(ctx, kDigestPadding, digest_padding_length(ctx->bytes_low & 63));
    sha1_update(ctx, length, sizeof(length));
    for (int n = 0; n < 5; ++n) yb_store_be32(digest + 4 * n, ctx->state[n]);
    sha1_initialize(ctx);
}

void sha1_handle(SHA1_CTX* ctx, const u8 block[64]) {
    compress(ctx->state, block);
}

void sha1_digest(const u8* data, u32 len, u8 digest[SHA1_DIGEST_SIZE]) {
    SHA1_CTX ctx;
    sha1_initialize(&ctx);
    sha1_update(&ctx, data, len);
    sha1_finish(&ctx, digest);
}

namespace {

constexpr u32 kSha1Round1 = 0x5a827999;
constexpr u32 kSha1Round2 = 0x6ed9eba1;
constexpr u32 kSha1Round3 = 0x8f1bbcdc;
constexpr u32 kSha1Round4 = 0xca62c1d6;

// Word t of the schedule (t >= 16), written over word t - 16 of the ring.
inline u32 sha1_schedule(u32 w[16], int t) {
    const u32 v = yb_rotl32(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
    w[t & 15] = v;
    return v;
}

// One step with the five words renamed instead of shifted: e takes the new word, b its rotation.
inline void sha1_step_ch(u32 a, u32& b, u32 c, u32 d, u32& e, u32 w, u32 k) {
    e += yb_rotl32(a, 5) + (d ^ (b & (c ^ d))) + w + k;
    b = yb_rotl32(b, 30);
}

inline void sha1_step_parity(u32 a, u32& b, u32 c, u32 d, u32& e, u32 w, u32 k) {
    e += yb_rotl32(a, 5) + (b ^ c ^ d) + w + k;
    b = yb_rotl32(b, 30);
}

inline void sha1_step_majority(u32 a, u32& b, u32 c, u32 d, u32& e, u32 w, u32 k) {
    e += yb_rotl32(a, 5) + ((b & c) | (d & (b | c))) + w + k;
    b = yb_rotl32(b, 30);
}

void compress(u32 state[5], const u8* block) {
    u32 w[16];
    for (int n = 0; n < 16; ++n) w[n] = yb_load_be32(block + 4 * n);
    u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    sha1_step_ch(a, b, c, d, e, w[0], kSha1Round1);
    sha1_step_ch(e, a, b, c, d, w[1], kSha1Round1);
    sha1_step_ch(d, e, a, b, c, w[2], kSha1Round1);
    sha1_step_ch(c, d, e, a, b, w[3], kSha1Round1);
    sha1_step_ch(b, c, d, e, a, w[4], kSha1Round1);
    sha1_step_ch(a, b, c, d, e, w[5], kSha1Round1);
    sha1_step_ch(e, a, b, c, d, w[6], kSha1Round1);
    sha1_step_ch(d, e, a, b, c, w[7], kSha1Round1);
    sha1_step_ch(c, d, e, a, b, w[8], kSha1Round1);
    sha1_step_ch(b, c, d, e, a, w[9], kSha1Round1);
    sha1_step_ch(a, b, c, d, e, w[10], kSha1Round1);
    sha1_step_ch(e, a, b, c, d, w[11], kSha1Round1);
    sha1_step_ch(d, e, a, b, c, w[12], kSha1Round1);
    sha1_step_ch(c, d, e, a, b, w[13], kSha1Round1);
    sha1_step_ch(b, c, d, e, a, w[14], kSha1Round1);
    sha1_step_ch(a, b, c, d, e, w[15], kSha1Round1);
    sha1_step_ch(e, a, b, c, d, sha1_schedule(w, 16), kSha1Round1);
    sha1_step_ch(d, e, a, b, c, sha1_schedule(w, 17), kSha1Round1);
    sha1_step_ch(c, d, e, a, b, sha1_schedule(w, 18), kSha1Round1);
    sha1_step_ch(b, c, d, e, a, sha1_schedule(w, 19), kSha1Round1);

    sha1_step_parity(a, b, c, d, e, sha1_schedule(w, 20), kSha1Round2);
    sha1_step_parity(e, a, b, c, d, sha1_schedule(w, 21), kSha1Round2);
    sha1_step_parity(d, e, a, b, c, sha1_schedule(w, 22), kSha1Round2);
    sha1_step_parity(c, d, e, a, b, sha1_schedule(w, 23), kSha1Round2);
    sha1_step_parity(b, c, d, e, a, sha1_schedule(w, 24), kSha1Round2);
    sha1_step_parity(a, b, c, d, e, sha1_schedule(w, 25), kSha1Round2);
    sha1_step_parity(e, a, b, c, d, sha1_schedule(w, 26), kSha1Round2);
    sha1_step_parity(d, e, a, b, c, sha1_schedule(w, 27), kSha1Round2);
    sha1_step_parity(c, d, e, a, b, sha1_schedule(w, 28), kSha1Round2);
    sha1_step_parity(b, c, d, e, a, sha1_schedule(w, 29), kSha1Round2);
    sha1_step_parity(a, b, c, d, e, sha1_schedule(w, 30), kSha1Round2);
    sha1_step_parity(e, a, b, c, d, sha1_schedule(w, 31), kSha1Round2);
    sha1_step_parity(d, e, a, b, c, sha1_schedule(w, 32), kSha1Round2);
    sha1_step_parity(c, d, e, a, b, sha1_schedule(w, 33), kSha1Round2);
    sha1_step_parity(b, c, d, e, a, sha1_schedule(w, 34), kSha1Round2);
    sha1_step_parity(a, b, c, d, e, sha1_schedule(w, 35), kSha1Round2);
    sha1_step_parity(e, a, b, c, d, sha1_schedule(w, 36), kSha1Round2);
    sha1_step_parity(d, e, a, b, c, sha1_schedule(w, 37), kSha1Round2);
    sha1_step_parity(c, d, e, a, b, sha1_schedule(w, 38), kSha1Round2);
    sha1_step_parity(b, c, d, e, a, sha1_schedule(w, 39), kSha1Round2);

    sha1_step_majority(a, b, c, d, e, sha1_schedule(w, 40), kSha1Round3);
    sha1_step_majority(e, a, b, c, d, sha1_schedule(w, 41), kSha1Round3);
    sha1_step_majority(d, e, a, b, c, sha1_schedule(w, 42), kSha1Round3);
    sha1_step_majority(c, d, e, a, b, sha1_schedule(w, 43), kSha1Round3);
    sha1_step_majority(b, c, d, e, a, sha1_schedule(w, 44), kSha1Round3);
    sha1_step_majority(a, b, c, d, e, sha1_schedule(w, 45), kSha1Round3);
    sha1_step_majority(e, a, b, c, d, sha1_schedule(w, 46), kSha1Round3);
    sha1_step_majority(d, e, a, b, c, sha1_schedule(w, 47), kSha1Round3);
    sha1_step_majority(c, d, e, a, b, sha1_schedule(w, 48), kSha1Round3);
    sha1_step_majority(b, c, d, e, a, sha1_schedule(w, 49), kSha1Round3);
    sha1_step_majority(a, b, c, d, e, sha1_schedule(w, 50), kSha1Round3);
    sha1_step_majority(e, a, b, c, d, sha1_schedule(w, 51), kSha1Round3);
    sha1_step_majority(d, e, a, b, c, sha1_schedule(w, 52), kSha1Round3);
    sha1_step_majority(c, d, e, a, b, sha1_schedule(w, 53), kSha1Round3);
    sha1_step_majority(b, c, d, e, a, sha1_schedule(w, 54), kSha1Round3);
    sha1_step_majority(a, b, c, d, e, sha1_schedule(w, 55), kSha1Round3);
    sha1_step_majority(e, a, b, c, d, sha1_schedule(w, 56), kSha1Round3);
    sha1_step_majority(d, e, a, b, c, sha1_schedule(w, 57), kSha1Round3);
    sha1_step_majority(c, d, e, a, b, sha1_schedule(w, 58), kSha1Round3);
    sha1_step_majority(b, c, d, e, a, sha1_schedule(w, 59), kSha1Round3);

    sha1_step_parity(a, b, c, d, e, sha1_schedule(w, 60), kSha1Round4);
    sha1_step_parity(e, a, b, c, d, sha1_schedule(w, 61), kSha1Round4);
    sha1_step_parity(d, e, a, b, c, sha1_schedule(w, 62), kSha1Round4);
    sha1_step_parity(c, d, e, a, b, sha1_schedule(w, 63), kSha1Round4);
    sha1_step_parity(b, c, d, e, a, sha1_schedule(w, 64), kSha1Round4);
    sha1_step_parity(a, b, c, d, e, sha1_schedule(w, 65), kSha1Round4);
    sha1_step_parity(e, a, b, c, d, sha1_schedule(w, 66), kSha1Round4);
    sha1_step_parity(d, e, a, b, c, sha1_schedule(w, 67), kSha1Round4);
    sha1_step_parity(c, d, e, a, b, sha1_schedule(w, 68), kSha1Round4);
    sha1_step_parity(b, c, d, e, a, sha1_schedule(w, 69), kSha1Round4);
    sha1_step_parity(a, b, c, d, e, sha1_schedule(w, 70), kSha1Round4);
    sha1_step_parity(e, a, b, c, d, sha1_schedule(w, 71), kSha1Round4);
    sha1_step_parity(d, e, a, b, c, sha1_schedule(w, 72), kSha1Round4);
    sha1_step_parity(c, d, e, a, b, sha1_schedule(w, 73), kSha1Round4);
    sha1_step_parity(b, c, d, e, a, sha1_schedule(w, 74), kSha1Round4);
    sha1_step_parity(a, b, c, d, e, sha1_schedule(w, 75), kSha1Round4);
    sha1_step_parity(e, a, b, c, d, sha1_schedule(w, 76), kSha1Round4);
    sha1_step_parity(d, e, a, b, c, sha1_schedule(w, 77), kSha1Round4);
    sha1_step_parity(c, d, e, a, b, sha1_schedule(w, 78), kSha1Round4);
    sha1_step_parity(b, c, d, e, a, sha1_schedule(w, 79), kSha1Round4);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

}  // namespace
