// Random bytes. yb_random_bytes gives unpredictable bytes from the kernel for tokens, transaction
// ids and secrets. The RANDOM_STATE generator (an MD5 counter generator, seeded from the kernel)
// draws the secret exponent of the eMule key agreement; its MD5 and memory helpers come with it.
// Each caller owns its RANDOM_STATE, so threads may seed and draw in parallel.
#pragma once

#include "platform/md5.h"
#include "platform/types.h"

// Fills out with len unpredictable bytes (getrandom, else /dev/urandom on kernels without it). May
// block at early boot until the kernel's pool is ready. 0, 1624 for a null out with len > 0, or
// the errno of the source.
int yb_random_bytes(void* out, u32 len);

enum {
    R_RANDOM_BYTES_NEEDED = 256,  // seed bytes R_RandomInit asks for
    R_CREATE_BYTES_NEEDED = 512,  // seed bytes R_RandomCreate feeds
};

typedef struct RANDOM_STATE {
    u32 bytes_needed;      // seed bytes still needed; no output while not 0
    u8 state[16];          // a 128-bit counter, most significant byte first
    u32 output_available;  // the last output_available bytes of output are unused
    u8 output[16];
} RANDOM_STATE;

// Zeroes the state; 256 seed bytes needed, no output. 0.
int R_RandomInit(RANDOM_STATE* rs);
// Adds the MD5 of block to the state (128-bit big-endian sum, final carry dropped) and lowers the
// needed count by len, to no less than 0. 0.
int R_RandomUpdate(RANDOM_STATE* rs, const u8* block, u32 len);
// *out = the seed bytes still needed. 0.
int R_GetRandomBytesNeeded(u32* out, RANDOM_STATE* rs);
// Seeds the generator with 512 bytes from yb_random_bytes. 0, or that call's error with the
// generator left unseeded (R_GenerateBytes then refuses).
int R_RandomCreate(RANDOM_STATE* rs);
// Fills out with len bytes: each output block is the MD5 of the state, after which the state
// counts up. 0, or 1032 ERR_RANDOM_NOT_SEEDED (nothing written) while seed bytes are needed.
int R_GenerateBytes(u8* out, u32 len, RANDOM_STATE* rs);
// XORs fresh clock readings into the state and makes its MD5 the next output block. 0.
int R_RandomMix(RANDOM_STATE* rs);
// Clears the whole record. 0.
int R_RandomFinal(RANDOM_STATE* rs);

// MD5 in the toolkit's calling form, over the platform's MD5 (same context layout).
void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const u8* input, u32 len);
// Writes the digest, then clears the whole context to zero (md5_finish re-initialises instead).
void MD5Final(u8 digest[MD5_DIGEST_SIZE], MD5_CTX* ctx);
void MD5Transform(MD5_CTX* ctx, const u8 block[64]);

void R_memset(u8* p, int value, u32 len);
void R_memcpy(u8* dst, const u8* src, u32 len);
// The difference of the first unequal bytes taken as unsigned, 0 when equal.
int R_memcmp(const u8* a, const u8* b, u32 len);
