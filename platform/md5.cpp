// MD5 (RFC 1321) with the compression unrolled over its 64 steps. Callers (cipher keys, packet
// keys) run on the engine and manager threads, each with its own context.

#include "platform/md5.h"

#include <string.h>

#include "platform/byte_order.h"
#include "platform/digest_block.h"

namespace {

void compress(u32 state[4], const u8* block);

}  // namespace

void md5_initialize(MD5_CTX* ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->bits_low = 0;
    ctx->bits_high = 0;
    memset(ctx->block, 0, sizeof(ctx->block));
}

void md5_update(MD5_CTX* ctx, const u8* data, u32 len) {
    if (len == 0) return;
    const u32 pending = (ctx->bits_low >> 3) & 63;
    const u32 bits = len << 3;
    ctx->bits_low += bits;
    if (ctx->bits_low < bits) ctx->bits_high++;
    ctx->bits_high += len >> 29;  // the three top bits of len that len << 3 shifted out
    digest_block_feed(ctx->block, pending, data, len, [ctx](const u8* block) { compress(ctx->state, block); });
}

void md5_finish(MD5_CTX* ctx, u8 digest[MD5_DIGEST_SIZE]) {
    u8 length[8];
    yb_store_le32(length, ctx->bits_low);
    yb_store_le32(length + 4, ctx->bits_high);
    md5_update(ctx, kDigestPadding, digest_padding_length((ctx->bits_low >> 3) & 63));
    md5_update(ctx, length, sizeof(length));
    md5_encode(digest, ctx->state, MD5_DIGEST_SIZE);
    md5_initialize(ctx);
}

void md5_handle(MD5_CTX* ctx, const u8 block[64]) {
    compress(ctx->state, block);
}

void md5_encode(u8* out, const u32* in, u32 len) {
    for (u32 n = 0; n + 4 <= len; n += 4) yb_store_le32(out + n, in[n / 4]);
}

void md5_decode(u32* out, const u8* in, u32 len) {
    for (u32 n = 0; n + 4 <= len; n += 4) out[n / 4] = yb_load_le32(in + n);
}

void md5_digest(const u8* data, u32 len, u8 digest[MD5_DIGEST_SIZE]) {
    MD5_CTX ctx;
    md5_initialize(&ctx);
    md5_update(&ctx, data, len);
    md5_finish(&ctx, digest);
}

namespace {

// The four round functions in the forms that need the fewest operations.
inline void md5_step_f(u32& a, u32 b, u32 c, u32 d, u32 x, unsigned s, u32 t) {
    a += (d ^ (b & (c ^ d))) + x + t;
    a = yb_rotl32(a, s) + b;
}

inline void md5_step_g(u32& a, u32 b, u32 c, u32 d, u32 x, unsigned s, u32 t) {
    a += (c ^ (d & (b ^ c))) + x + t;
    a = yb_rotl32(a, s) + b;
}

inline void md5_step_h(u32& a, u32 b, u32 c, u32 d, u32 x, unsigned s, u32 t) {
    a += (b ^ c ^ d) + x + t;
    a = yb_rotl32(a, s) + b;
}

inline void md5_step_i(u32& a, u32 b, u32 c, u32 d, u32 x, unsigned s, u32 t) {
    a += (c ^ (b | ~d)) + x + t;
    a = yb_rotl32(a, s) + b;
}

void compress(u32 state[4], const u8* block) {
    u32 x[16];
    for (int n = 0; n < 16; ++n) x[n] = yb_load_le32(block + 4 * n);
    u32 a = state[0], b = state[1], c = state[2], d = state[3];

    md5_step_f(a, b, c, d, x[0], 7, 0xd76aa478);
    md5_step_f(d, a, b, c, x[1], 12, 0xe8c7b756);
    md5_step_f(c, d, a, b, x[2], 17, 0x242070db);
    md5_step_f(b, c, d, a, x[3], 22, 0xc1bdceee);
    md5_step_f(a, b, c, d, x[4], 7, 0xf57c0faf);
    md5_step_f(d, a, b, c, x[5], 12, 0x4787c62a);
    md5_step_f(c, d, a, b, x[6], 17, 0xa8304613);
    md5_step_f(b, c, d, a, x[7], 22, 0xfd469501);
    md5_step_f(a, b, c, d, x[8], 7, 0x698098d8);
    md5_step_f(d, a, b, c, x[9], 12, 0x8b44f7af);
    md5_step_f(c, d, a, b, x[10], 17, 0xffff5bb1);
    md5_step_f(b, c, d, a, x[11], 22, 0x895cd7be);
    md5_step_f(a, b, c, d, x[12], 7, 0x6b901122);
    md5_step_f(d, a, b, c, x[13], 12, 0xfd987193);
    md5_step_f(c, d, a, b, x[14], 17, 0xa679438e);
    md5_step_f(b, c, d, a, x[15], 22, 0x49b40821);

    md5_step_g(a, b, c, d, x[1], 5, 0xf61e2562);
    md5_step_g(d, a, b, c, x[6], 9, 0xc040b340);
    md5_step_g(c, d, a, b, x[11], 14, 0x265e5a51);
    md5_step_g(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    md5_step_g(a, b, c, d, x[5], 5, 0xd62f105d);
    md5_step_g(d, a, b, c, x[10], 9, 0x02441453);
    md5_step_g(c, d, a, b, x[15], 14, 0xd8a1e681);
    md5_step_g(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    md5_step_g(a, b, c, d, x[9], 5, 0x21e1cde6);
    md5_step_g(d, a, b, c, x[14], 9, 0xc33707d6);
    md5_step_g(c, d, a, b, x[3], 14, 0xf4d50d87);
    md5_step_g(b, c, d, a, x[8], 20, 0x455a14ed);
    md5_step_g(a, b, c, d, x[13], 5, 0xa9e3e905);
    md5_step_g(d, a, b, c, x[2], 9, 0xfcefa3f8);
    md5_step_g(c, d, a, b, x[7], 14, 0x676f02d9);
    md5_step_g(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    md5_step_h(a, b, c, d, x[5], 4, 0xfffa3942);
    md5_step_h(d, a, b, c, x[8], 11, 0x8771f681);
    md5_step_h(c, d, a, b, x[11], 16, 0x6d9d6122);
    md5_step_h(b, c, d, a, x[14], 23, 0xfde5380c);
    md5_step_h(a, b, c, d, x[1], 4, 0xa4beea44);
    md5_step_h(d, a, b, c, x[4], 11, 0x4bdecfa9);
    md5_step_h(c, d, a, b, x[7], 16, 0xf6bb4b60);
    md5_step_h(b, c, d, a, x[10], 23, 0xbebfbc70);
    md5_step_h(a, b, c, d, x[13], 4, 0x289b7ec6);
    md5_step_h(d, a, b, c, x[0], 11, 0xeaa127fa);
    md5_step_h(c, d, a, b, x[3], 16, 0xd4ef3085);
    md5_step_h(b, c, d, a, x[6], 23, 0x04881d05);
    md5_step_h(a, b, c, d, x[9], 4, 0xd9d4d039);
    md5_step_h(d, a, b, c, x[12], 11, 0xe6db99e5);
    md5_step_h(c, d, a, b, x[15], 16, 0x1fa27cf8);
    md5_step_h(b, c, d, a, x[2], 23, 0xc4ac5665);

    md5_step_i(a, b, c, d, x[0], 6, 0xf4292244);
    md5_step_i(d, a, b, c, x[7], 10, 0x432aff97);
    md5_step_i(c, d, a, b, x[14], 15, 0xab9423a7);
    md5_step_i(b, c, d, a, x[5], 21, 0xfc93a039);
    md5_step_i(a, b, c, d, x[12], 6, 0x655b59c3);
    md5_step_i(d, a, b, c, x[3], 10, 0x8f0ccc92);
    md5_step_i(c, d, a, b, x[10], 15, 0xffeff47d);
    md5_step_i(b, c, d, a, x[1], 21, 0x85845dd1);
    md5_step_i(a, b, c, d, x[8], 6, 0x6fa87e4f);
    md5_step_i(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    md5_step_i(c, d, a, b, x[6], 15, 0xa3014314);
    md5_step_i(b, c, d, a, x[13], 21, 0x4e0811a1);
    md5_step_i(a, b, c, d, x[4], 6, 0xf7537e82);
    md5_step_i(d, a, b, c, x[11], 10, 0xbd3af235);
    md5_step_i(c, d, a, b, x[2], 15, 0x2ad7d2bb);
    md5_step_i(b, c, d, a, x[9], 21, 0xeb86d391);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace
