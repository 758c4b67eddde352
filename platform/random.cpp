// Kernel random bytes and the MD5 counter generator. The generator is seeded from the kernel, not
// the clock: its 16-byte draws are Diffie-Hellman secrets, and nothing on the wire depends on its
// exact bytes.

#include "platform/random.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/string_util.h"

namespace {

constexpr u32 kSeedChunk = 64;
constexpr u32 kBlock = 16;

int read_urandom(u8* out, u32 len);
void add_digest(u8* state, const u8* digest);
void next_output_block(RANDOM_STATE* rs);

}  // namespace

int yb_random_bytes(void* out, u32 len) {
    if (len == 0) return SUCCESS;
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    u8* at = static_cast<u8*>(out);
    u32 left = len;
    while (left > 0) {
        ssize_t got = getrandom(at, left, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSYS) return read_urandom(at, left);
            return errno;
        }
        at += got;
        left -= static_cast<u32>(got);
    }
    return SUCCESS;
}

int R_RandomInit(RANDOM_STATE* rs) {
    yb_memset(rs, 0, sizeof(*rs));
    rs->bytes_needed = R_RANDOM_BYTES_NEEDED;
    return SUCCESS;
}

int R_RandomUpdate(RANDOM_STATE* rs, const u8* block, u32 len) {
    u8 digest[MD5_DIGEST_SIZE];
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, block, len);
    MD5Final(digest, &ctx);
    add_digest(rs->state, digest);
    rs->bytes_needed = rs->bytes_needed > len ? rs->bytes_needed - len : 0;
    yb_memset(digest, 0, sizeof(digest));
    return SUCCESS;
}

int R_GetRandomBytesNeeded(u32* out, RANDOM_STATE* rs) {
    *out = rs->bytes_needed;
    return SUCCESS;
}

int R_RandomCreate(RANDOM_STATE* rs) {
    yb_memset(rs, 0, sizeof(*rs));
    rs->bytes_needed = R_CREATE_BYTES_NEEDED;
    u8 seed[kSeedChunk];
    while (rs->bytes_needed > 0) {
        int ret = yb_random_bytes(seed, sizeof(seed));
        if (ret != SUCCESS) {
            yb_memset(rs->state, 0, sizeof(rs->state));  // stays unseeded
            return ret;
        }
        R_RandomUpdate(rs, seed, sizeof(seed));
    }
    yb_memset(seed, 0, sizeof(seed));
    return SUCCESS;
}

int R_GenerateBytes(u8* out, u32 len, RANDOM_STATE* rs) {
    if (rs->bytes_needed != 0) return ERR_RANDOM_NOT_SEEDED;
    while (len > rs->output_available) {
        u32 take = rs->output_available;
        yb_memcpy(out, &rs->output[kBlock - take], take);
        out += take;
        len -= take;
        next_output_block(rs);
    }
    yb_memcpy(out, &rs->output[kBlock - rs->output_available], len);
    rs->output_available -= len;
    return SUCCESS;
}

int R_RandomMix(RANDOM_STATE* rs) {
    // Fresh readings at each step, one from either end.
    for (u32 i = 0; i < kBlock / 2; i++) {
        rs->state[i] ^= static_cast<u8>(clock());
        rs->state[kBlock - 1 - i] ^= static_cast<u8>(time(nullptr));
    }
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, rs->state, kBlock);
    MD5Final(rs->output, &ctx);
    rs->output_available = kBlock;
    return SUCCESS;
}

int R_RandomFinal(RANDOM_STATE* rs) {
    yb_memset(rs, 0, sizeof(*rs));
    return SUCCESS;
}

void MD5Init(MD5_CTX* ctx) {
    md5_initialize(ctx);
}

void MD5Update(MD5_CTX* ctx, const u8* input, u32 len) {
    md5_update(ctx, input, len);
}

void MD5Final(u8 digest[MD5_DIGEST_SIZE], MD5_CTX* ctx) {
    md5_finish(ctx, digest);
    yb_memset(ctx, 0, sizeof(*ctx));
}

void MD5Transform(MD5_CTX* ctx, const u8 block[64]) {
    md5_handle(ctx, block);
}

void R_memset(u8* p, int value, u32 len) {
    yb_memset(p, value, len);
}

void R_memcpy(u8* dst, const u8* src, u32 len) {
    yb_memcpy(dst, src, len);
}

int R_memcmp(const u8* a, const u8* b, u32 len) {
    return yb_memcmp(a, b, len);
}

namespace {

int read_urandom(u8* out, u32 len) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int ret = SUCCESS;
    while (len > 0) {
        ssize_t got = read(fd, out, len);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ret = got < 0 ? errno : EIO;
            break;
        }
        out += got;
        len -= static_cast<u32>(got);
    }
    close(fd);
    return ret;
}

// state += digest as 128-bit big-endian numbers, the final carry dropped.
void add_digest(u8* state, const u8* digest) {
    u32 carry = 0;
    for (u32 i = kBlock; i-- > 0;) {
        u32 sum = static_cast<u32>(state[i]) + digest[i] + carry;
        state[i] = static_cast<u8>(sum);
        carry = sum >> 8;
    }
}

// The output becomes the MD5 of the state; then the state counts up. The carry goes on past a
// byte that was 0 before its increment and stops at the first that was not (so ..00 00 becomes
// ..01 01 and ..FF becomes ..00); an odd rule, kept so that draws from a given state stay the same.
void next_output_block(RANDOM_STATE* rs) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, rs->state, kBlock);
    MD5Final(rs->output, &ctx);
    rs->output_available = kBlock;
    for (u32 i = kBlock; i-- > 0;) {
        if (rs->state[i]++ != 0) break;
    }
}

}  // namespace
