// MD5 (RFC 1321): the context, buffering, padding and length field are this module's, the
// compression of whole blocks is libcrypto's (crypto_blocks.h). Callers (cipher keys, packet keys)
// run on the engine and manager threads, each with its own context.

#include "platform/md5.h"

#include <string.h>

#include "platform/byte_order.h"
#include "platform/crypto_blocks.h"
#include "platform/digest_block.h"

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
    digest_block_feed(ctx->block, pending, data, len,
                      [ctx](const u8* blocks, u32 count) { crypto_md5_blocks(ctx->state, blocks, count); });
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
    crypto_md5_blocks(ctx->state, block, 1);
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
