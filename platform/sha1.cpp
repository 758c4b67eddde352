// SHA-1 (FIPS 180-1): the context, buffering, padding and length field are this module's, the
// compression of whole blocks is libcrypto's (crypto_blocks.h), which uses the CPU's SHA
// instructions where present. It runs over every downloaded byte (block and piece checks, content
// ids), mostly on the engine thread, each caller with its own context.

#include "platform/sha1.h"

#include <string.h>

#include "platform/byte_order.h"
#include "platform/crypto_blocks.h"
#include "platform/digest_block.h"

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
    digest_block_feed(ctx->block, pending, data, len,
                      [ctx](const u8* blocks, u32 count) { crypto_sha1_blocks(ctx->state, blocks, count); });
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
    crypto_sha1_blocks(ctx->state, block, 1);
}

void sha1_digest(const u8* data, u32 len, u8 digest[SHA1_DIGEST_SIZE]) {
    SHA1_CTX ctx;
    sha1_initialize(&ctx);
    sha1_update(&ctx, data, len);
    sha1_finish(&ctx, digest);
}
