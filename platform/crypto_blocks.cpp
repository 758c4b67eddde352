// libcrypto's block functions behind the platform's SHA-1 and MD5. Only the low-level calls take
// chaining words from a caller's context without allocating (the EVP interface needs a heap
// context per digest), so this file asks for them despite their deprecation in OpenSSL 3.
// This file includes no platform digest header: OpenSSL's MD5_CTX would clash with ours.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "platform/crypto_blocks.h"

#include <openssl/md5.h>
#include <openssl/sha.h>

namespace {

constexpr size_t kBlockSize = 64;

}  // namespace

void crypto_sha1_blocks(u32 state[5], const u8* data, size_t blocks) {
    if (blocks == 0) return;
    // With nothing pending and whole blocks, SHA1_Update hands them straight to the block function.
    SHA_CTX c = {};
    c.h0 = state[0];
    c.h1 = state[1];
    c.h2 = state[2];
    c.h3 = state[3];
    c.h4 = state[4];
    SHA1_Update(&c, data, blocks * kBlockSize);
    state[0] = c.h0;
    state[1] = c.h1;
    state[2] = c.h2;
    state[3] = c.h3;
    state[4] = c.h4;
}

void crypto_md5_blocks(u32 state[4], const u8* data, size_t blocks) {
    if (blocks == 0) return;
    MD5_CTX c = {};
    c.A = state[0];
    c.B = state[1];
    c.C = state[2];
    c.D = state[3];
    MD5_Update(&c, data, blocks * kBlockSize);
    state[0] = c.A;
    state[1] = c.B;
    state[2] = c.C;
    state[3] = c.D;
}
