// MD4 (RFC 1320) with the compression unrolled over its 48 steps. Its callers (eMule part and
// file hashes) run on the engine thread; nothing here is shared but constant tables.

#include "platform/md4.h"

#include "platform/byte_order.h"
#include "platform/digest_block.h"

namespace {

void compress(u32 state[4], const u8* block);

}  // namespace

void md4_initialize(MD4_CTX* ctx) {
    ctx->bytes_low = 0;
    ctx->bytes_high = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void md4_update(MD4_CTX* ctx, const u8* data, u32 len) {
    if (len == 0 || data == nullptr) return;
    // Read before the count moves: the low six bits of the old byte count tell how many bytes
    // already wait in ctx->block. After 70 bytes fed, 70 & 63 = 6 are pending.
    const u32 pending = ctx->bytes_low & 63;
    ctx->bytes_low += len;
    // An unsigned sum smaller than one of its operands has wrapped. 0xfffffff0 + 0x20 gives 0x10,
    // which is below 0x20, so the high word takes the carry.
    if (ctx->bytes_low < len) ctx->bytes_high++;
    digest_block_feed(ctx->block, pending, data, len, [ctx](const u8* blocks, u32 count) {
        for (u32 n = 0; n < count; ++n) compress(ctx->state, blocks + 64 * n);
    });
}

void md4_finish(MD4_CTX* ctx, u8 digest[MD4_DIGEST_SIZE]) {
    u8 length[8];
    // The length is encoded before padding because md4_update also counts the padding bytes. Bytes
    // become bits by a shift of 3; the three bits lost from the low word return through >> 29. For
    // 0x20000001 bytes the low word is 8 and the high word 1.
    yb_store_le32(length, ctx->bytes_low << 3);
    yb_store_le32(length + 4, (ctx->bytes_high << 3) | (ctx->bytes_low >> 29));
    // Padding must stop at 56 bytes modulo 64, so that the eight length bytes complete the last
    // block. A message with 3 bytes pending takes 53.
    md4_update(ctx, kDigestPadding, digest_padding_length(ctx->bytes_low & 63));
    md4_update(ctx, length, sizeof(length));
    for (int n = 0; n < 4; ++n) yb_store_le32(digest + 4 * n, ctx->state[n]);
}

// Goes past both the byte count and ctx->block, so a later md4_finish would not include this block
// in the length.
void md4_process(MD4_CTX* ctx, const u8 block[64]) {
    compress(ctx->state, block);
}

void md4_digest(const u8* data, u32 len, u8 digest[MD4_DIGEST_SIZE]) {
    MD4_CTX ctx;
    md4_initialize(&ctx);
    md4_update(&ctx, data, len);
    md4_finish(&ctx, digest);
}

namespace {

constexpr u32 kMd4Round2 = 0x5a827999;  // the square root of 2
constexpr u32 kMd4Round3 = 0x6ed9eba1;  // the square root of 3

// Bitwise choice: where b has a 1 the result takes c, elsewhere d. Only a is written.
inline void md4_round1(u32& a, u32 b, u32 c, u32 d, u32 x, unsigned s) {
    a = yb_rotl32(a + (d ^ (b & (c ^ d))) + x, s);
}

// Bitwise majority: a result bit is 1 when at least two of b, c and d have it set.
inline void md4_round2(u32& a, u32 b, u32 c, u32 d, u32 x, unsigned s) {
    a = yb_rotl32(a + ((b & c) | (d & (b | c))) + x + kMd4Round2, s);
}

inline void md4_round3(u32& a, u32 b, u32 c, u32 d, u32 x, unsigned s) {
    a = yb_rotl32(a + (b ^ c ^ d) + x + kMd4Round3, s);
}

void compress(u32 state[4], const u8* block) {
    u32 x[16];
    // Words are read as little-endian on every host, as MD4 requires.
    for (int n = 0; n < 16; ++n) x[n] = yb_load_le32(block + 4 * n);
    u32 a = state[0], b = state[1], c = state[2], d = state[3];

    // The arguments rotate instead of the variables: each step updates its first argument, which
    // the next step reads as its second. Swapping two lines therefore changes the digest.
    md4_round1(a, b, c, d, x[0], 3);
    md4_round1(d, a, b, c, x[1], 7);
    md4_round1(c, d, a, b, x[2], 11);
    md4_round1(b, c, d, a, x[3], 19);
    md4_round1(a, b, c, d, x[4], 3);
    md4_round1(d, a, b, c, x[5], 7);
    md4_round1(c, d, a, b, x[6], 11);
    md4_round1(b, c, d, a, x[7], 19);
    md4_round1(a, b, c, d, x[8], 3);
    md4_round1(d, a, b, c, x[9], 7);
    md4_round1(c, d, a, b, x[10], 11);
    md4_round1(b, c, d, a, x[11], 19);
    md4_round1(a, b, c, d, x[12], 3);
    md4_round1(d, a, b, c, x[13], 7);
    md4_round1(c, d, a, b, x[14], 11);
    md4_round1(b, c, d, a, x[15], 19);

    // Round 2 walks the words as columns of a 4 by 4 table: 0, 4, 8, 12, then 1, 5, 9, 13.
    md4_round2(a, b, c, d, x[0], 3);
    md4_round2(d, a, b, c, x[4], 5);
    md4_round2(c, d, a, b, x[8], 9);
    md4_round2(b, c, d, a, x[12], 13);
    md4_round2(a, b, c, d, x[1], 3);
    md4_round2(d, a, b, c, x[5], 5);
    md4_round2(c, d, a, b, x[9], 9);
    md4_round2(b, c, d, a, x[13], 13);
    md4_round2(a, b, c, d, x[2], 3);
    md4_round2(d, a, b, c, x[6], 5);
    md4_round2(c, d, a, b, x[10], 9);
    md4_round2(b, c, d, a, x[14], 13);
    md4_round2(a, b, c, d, x[3], 3);
    md4_round2(d, a, b, c, x[7], 5);
    md4_round2(c, d, a, b, x[11], 9);
    md4_round2(b, c, d, a, x[15], 13);

    // Round 3 takes the words by bit-reversed index: step 1 (0001) uses word 8 (1000), step 2 word
    // 4.
    md4_round3(a, b, c, d, x[0], 3);
    md4_round3(d, a, b, c, x[8], 9);
    md4_round3(c, d, a, b, x[4], 11);
    md4_round3(b, c, d, a, x[12], 15);
    md4_round3(a, b, c, d, x[2], 3);
    md4_round3(d, a, b, c, x[10], 9);
    md4_round3(c, d, a, b, x[6], 11);
    md4_round3(b, c, d, a, x[14], 15);
    md4_round3(a, b, c, d, x[1], 3);
    md4_round3(d, a, b, c, x[9], 9);
    md4_round3(c, d, a, b, x[5], 11);
    md4_round3(b, c, d, a, x[13], 15);
    md4_round3(a, b, c, d, x[3], 3);
    md4_round3(d, a, b, c, x[11], 9);
    md4_round3(c, d, a, b, x[7], 11);
    md4_round3(b, c, d, a, x[15], 15);
    // The old chaining words are added back, so each block's result depends on all blocks before
    // it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace
