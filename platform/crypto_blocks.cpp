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

// With nothing pending and whole blocks, the update hands them straight to the block function;
// the chaining words go in and out through the context's own fields.
template <typename Context, typename Word, size_t N>
void run_blocks(u32* state, Word Context::*const (&words)[N], int (*update)(Context*, const void*, size_t),
                const u8* data, size_t blocks) {
    if (blocks == 0) return;
    Context c = {};
    for (size_t i = 0; i < N; i++) c.*words[i] = state[i];
    update(&c, data, blocks * kBlockSize);
    for (size_t i = 0; i < N; i++) state[i] = c.*words[i];
}

SHA_LONG SHA_CTX::*const kSha1Words[] = {&SHA_CTX::h0, &SHA_CTX::h1, &SHA_CTX::h2, &SHA_CTX::h3, &SHA_CTX::h4};
MD5_LONG MD5_CTX::*const kMd5Words[] = {&MD5_CTX::A, &MD5_CTX::B, &MD5_CTX::C, &MD5_CTX::D};

}  // namespace

void crypto_sha1_blocks(u32 state[5], const u8* data, size_t blocks) {
    run_blocks(state, kSha1Words, SHA1_Update, data, blocks);
}

void crypto_md5_blocks(u32 state[4], const u8* data, size_t blocks) {
    run_blocks(state, kMd5Words, MD5_Update, data, blocks);
}
