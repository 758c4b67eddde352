// The hub body cipher: AES-128-ECB under MD5(version, sequence), padded with 1 to 16 bytes of the
// pad count. Block by block in place, so it never allocates.

#include "platform/hub_cipher.h"

#include "platform/aes.h"
#include "platform/md5.h"
#include "platform/string_util.h"

namespace {

constexpr u32 kBodyLengthOffset = 8;

void packet_key(const u8* packet, AES_CTX* ctx) {
    u8 key[MD5_DIGEST_SIZE];
    md5_digest(packet, HUB_CIPHER_KEY_SOURCE_SIZE, key);
    aes_init(ctx, MD5_DIGEST_SIZE, key);
}

void put_u32_le(u8* at, u32 value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<u8>(value >> (8 * i));
}

}  // namespace

int vk_aes_encrypt(u8* packet, u32* length) {
    if (packet == nullptr || length == nullptr || *length < HUB_CMD_HEADER_SIZE) return -1;
    const u32 body = *length - HUB_CMD_HEADER_SIZE;
    const u32 whole = body & ~static_cast<u32>(HUB_CIPHER_BLOCK_SIZE - 1);
    if (whole > 0xFFFFFFFFu - HUB_CMD_HEADER_SIZE - HUB_CIPHER_BLOCK_SIZE) return -1;
    AES_CTX ctx;
    packet_key(packet, &ctx);
    u8* text = packet + HUB_CMD_HEADER_SIZE;
    for (u32 at = 0; at < whole; at += HUB_CIPHER_BLOCK_SIZE) aes_cipher(&ctx, text + at, text + at);
    // The last block: what is left of the body, then the fill (a whole block of 16 when nothing is).
    const u32 rest = body - whole;
    const u8 fill = static_cast<u8>(HUB_CIPHER_BLOCK_SIZE - rest);
    u8 last[HUB_CIPHER_BLOCK_SIZE];
    yb_memcpy(last, text + whole, rest);
    yb_memset(last + rest, fill, fill);
    aes_cipher(&ctx, last, text + whole);
    const u32 cipher_length = whole + HUB_CIPHER_BLOCK_SIZE;
    put_u32_le(packet + kBodyLengthOffset, cipher_length);
    *length = HUB_CMD_HEADER_SIZE + cipher_length;
    return 0;
}

int vk_aes_decrypt(u8* packet, u32* length) {
    if (packet == nullptr || length == nullptr) return -1;
    const u32 total = *length;
    if (total % HUB_CIPHER_BLOCK_SIZE != HUB_CMD_HEADER_SIZE) return 0;  // a plain answer
    if (total == HUB_CMD_HEADER_SIZE) return -1;
    AES_CTX ctx;
    packet_key(packet, &ctx);
    for (u32 at = HUB_CMD_HEADER_SIZE; at < total; at += HUB_CIPHER_BLOCK_SIZE)
        aes_invcipher(&ctx, packet + at, packet + at);
    const u8 fill = packet[total - 1];
    if (fill < 1 || fill > HUB_CIPHER_BLOCK_SIZE) return -1;
    *length = total - fill;
    return 0;
}
