// AES (FIPS 197) written out with the standard's own building blocks on a byte state, and the
// ECB buffer operations over it. Callers: the cloud protocols, the hub protocols' body cipher and
// the cloud accelerators, on their own threads with their own contexts.

#include "platform/aes.h"

#include <stdio.h>
#include <string.h>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/md5.h"
#include "platform/memory.h"

namespace {

// Turns a key into a round-key schedule, then runs 16-byte blocks through it, forwards or
// backwards, for buffers and for one file rewritten in place. A context must go through aes_init
// before a block call: SetNbNkNr fixes the sizes, KeyExpansion fills round_keys, and aes_cipher or
// aes_invcipher work on ctx->state between load_state and store_state. The mx_ functions take raw
// key bytes, the yb_ functions a text hashed by init_text_key; both pairs share the ECB loops.
// Each buffer or file call builds its own context on the stack, so calls have only the constant
// tables in common.
constexpr int AES_128_KEY_SIZE = 16;
constexpr u32 AES_TEMP_PATH_SIZE = 5120;   // "%s.tmp" over the path
// Has to stay a multiple of 16: each chunk is decrypted by itself, so a block must not straddle
// two chunks. 2048 bytes are 128 blocks.
constexpr u32 AES_FILE_CHUNK_SIZE = 2048;  // bytes read at once, and the write-back buffer

// Closes a descriptor of the file layer when it goes out of scope, or earlier through close().
int SetNbNkNr(AES_CTX* ctx, int key_len);
void KeyExpansion(AES_CTX* ctx);
void AddRoundKey(AES_CTX* ctx, u32 round);
void SubBytes(AES_CTX* ctx);
void InvSubBytes(AES_CTX* ctx);
void ShiftRows(AES_CTX* ctx);
void InvShiftRows(AES_CTX* ctx);
void MixColumns(AES_CTX* ctx);
void InvMixColumns(AES_CTX* ctx);
void load_state(AES_CTX* ctx, const u8* in);
void store_state(const AES_CTX* ctx, u8* out);
void ecb_encrypt_padded(AES_CTX* ctx, const u8* in, u32 in_len, u8* out);
void ecb_decrypt(AES_CTX* ctx, const u8* in, u32 in_len, u8* out);
u64 padded_length(u32 in_len);
bool text_key_arguments_valid(const char* key_text, const u8* in, u32 in_len, const u8* out);
void init_text_key(AES_CTX* ctx, const char* key_text);
bool decrypt_file_blocks(AES_CTX* ctx, int in_fd, u64 size, int out_fd);

}  // namespace

int aes_init(AES_CTX* ctx, int key_len, const u8* key) {
    if (ctx == nullptr || key == nullptr) return ERR_INVALID_ARGUMENT;
    // Checks the length before the copy below, which trusts key_len to fit the 32-byte key field.
    int ret = SetNbNkNr(ctx, key_len);
    if (ret != SUCCESS) return ret;
    // Clears the whole field first, so a 16-byte key put into a reused context leaves nothing of
    // an earlier 32-byte key behind it.
    memset(ctx->key, 0, sizeof(ctx->key));
    memcpy(ctx->key, key, static_cast<size_t>(key_len));
    memset(ctx->round_keys, 0, sizeof(ctx->round_keys));
    KeyExpansion(ctx);
    return SUCCESS;
}

void aes_cipher(AES_CTX* ctx, const u8 in[AES_BLOCK_SIZE], u8 out[AES_BLOCK_SIZE]) {
    load_state(ctx, in);
    AddRoundKey(ctx, 0);
    // Full rounds are 1 to Nr - 1, so 9 of them for a 128-bit key. Round key 0 went in before the
    // loop and key Nr is kept for the shorter last round.
    for (u32 round = 1; round < ctx->Nr; ++round) {
        SubBytes(ctx);
        ShiftRows(ctx);
        MixColumns(ctx);
        AddRoundKey(ctx, round);
    }
    // The last round has no MixColumns. aes_invcipher relies on this: it applies InvMixColumns
    // only inside its loop, so adding the step here would break decryption.
    SubBytes(ctx);
    ShiftRows(ctx);
    AddRoundKey(ctx, ctx->Nr);
    store_state(ctx, out);
}

void aes_invcipher(AES_CTX* ctx, const u8 in[AES_BLOCK_SIZE], u8 out[AES_BLOCK_SIZE]) {
    load_state(ctx, in);
    AddRoundKey(ctx, ctx->Nr);
    // The counter is unsigned, so the loop has to stop at 1; a test for >= 0 would never fail.
    // Round key 0 is applied after the loop.
    for (u32 round = ctx->Nr - 1; round >= 1; --round) {
        InvShiftRows(ctx);
        InvSubBytes(ctx);
        // The key is added before InvMixColumns because round_keys holds the plain encryption
        // schedule. Swapping the two steps would need round keys that had been through
        // InvMixColumns themselves.
        AddRoundKey(ctx, round);
        InvMixColumns(ctx);
    }
    InvShiftRows(ctx);
    InvSubBytes(ctx);
    AddRoundKey(ctx, 0);
    store_state(ctx, out);
}

int mx_aes_encrypt(const u8* in, u32 in_len, u8* out, u32* out_len, const u8 key[16]) {
    if (in == nullptr || out == nullptr || key == nullptr || out_len == nullptr) return ERR_INVALID_ARGUMENT;
    // Compared as 64 bits: for in_len 0xFFFFFFF5 the padded length is 0x100000000, which exceeds
    // any room a u32 can state and is refused, so the cast below loses nothing.
    const u64 padded = padded_length(in_len);
    if (*out_len < padded) return ERR_BUFFER_TOO_SMALL;
    *out_len = static_cast<u32>(padded);
    AES_CTX ctx;
    // The result can be ignored: the pointers were checked above and 16 is an accepted length.
    aes_init(&ctx, AES_128_KEY_SIZE, key);
    ecb_encrypt_padded(&ctx, in, in_len, out);
    return SUCCESS;
}

int mx_aes_decrypt(const u8* in, u32 in_len, u8* out, u32* out_len, const u8 key[16]) {
    if (out == nullptr || in == nullptr || key == nullptr || out_len == nullptr) return ERR_INVALID_ARGUMENT;
    // An empty body has no padding byte to read; refusing it keeps the read inside the buffer.
    if (in_len == 0 || in_len % AES_BLOCK_SIZE != 0) return ERR_INVALID_ARGUMENT;
    if (in_len > *out_len) return ERR_BUFFER_TOO_SMALL;
    AES_CTX ctx;
    aes_init(&ctx, AES_128_KEY_SIZE, key);
    ecb_decrypt(&ctx, in, in_len, out);
    // The last plain byte gives the padding length: with in_len 32 and a last byte of 5, 27 bytes
    // remain. A value of 16 drops a whole block, so a 16-byte input can yield an empty text.
    const u8 padding = out[in_len - 1];
    if (padding > AES_BLOCK_SIZE) return ERR_INVALID_ARGUMENT;
    *out_len = in_len - padding;
    return SUCCESS;
}

int yb_aes_encrypt(const char* key_text, const u8* in, u32 in_len, u8* out, u32* out_len) {
    if (out_len == nullptr) return ERR_INVALID_ARGUMENT;
    // The room has to be read before *out_len is zeroed, since the same variable carries both the
    // capacity in and the length out.
    const u32 room = *out_len;
    *out_len = 0;
    if (!text_key_arguments_valid(key_text, in, in_len, out)) return ERR_INVALID_ARGUMENT;
    // Asks for more than is written when in_len is not a multiple of 16: 20 bytes need a room of
    // 36 though 32 are produced. The sum is made in 64 bits so it cannot wrap, and passing it also
    // proves that the padded length fits a u32.
    if (room < static_cast<u64>(in_len) + AES_BLOCK_SIZE) return ERR_INVALID_ARGUMENT;
    const u32 padded = static_cast<u32>(padded_length(in_len));
    void* work = nullptr;
    int ret = yb_malloc(padded, &work);
    if (ret != SUCCESS) return yb_pass_up(ret);
    AES_CTX ctx;
    init_text_key(&ctx, key_text);
    ecb_encrypt_padded(&ctx, in, in_len, static_cast<u8*>(work));
    // out is first written here, after all of in has been read, so the two buffers may overlap in
    // any way.
    memcpy(out, work, padded);
    *out_len = padded;
    yb_free(work);
    return SUCCESS;
}

int yb_aes_decrypt(const char* key_text, const u8* in, u32 in_len, u8* out, u32* out_len) {
    if (out_len == nullptr) return ERR_INVALID_ARGUMENT;
    const u32 room = *out_len;
    *out_len = 0;
    if (!text_key_arguments_valid(key_text, in, in_len, out)) return ERR_INVALID_ARGUMENT;
    if (room < in_len) return ERR_INVALID_ARGUMENT;
    if (in_len % AES_BLOCK_SIZE != 0) return -1;
    void* work = nullptr;
    int ret = yb_malloc(in_len, &work);
    if (ret != SUCCESS) return yb_pass_up(ret);
    u8* plain = static_cast<u8*>(work);
    AES_CTX ctx;
    init_text_key(&ctx, key_text);
    ecb_decrypt(&ctx, in, in_len, plain);
    // in_len is at least 16 here, because text_key_arguments_valid refused 0 and the check above
    // refused partial blocks, so the index stays inside the buffer.
    const u8 padding = plain[in_len - 1];
    const bool padding_valid = padding >= 1 && padding <= AES_BLOCK_SIZE;
    // On bad padding, such as a wrong key usually gives, out is left alone and *out_len stays 0;
    // the work buffer is freed on both paths.
    if (padding_valid) {
        memcpy(out, plain, in_len - padding);
        *out_len = in_len - padding;
    }
    yb_free(work);
    return padding_valid ? SUCCESS : -1;
}

int yb_aes_decrypt_file(const char* key_text, const char* path) {
    if (key_text == nullptr || key_text[0] == '\0' || path == nullptr || path[0] == '\0')
        return ERR_INVALID_ARGUMENT;
    FileHandle encrypted;
    int ret = encrypted.open(path, YB_OPEN_READ_ONLY);
    if (ret != SUCCESS) return ret;
    u64 size = 0;
    ret = yb_filesize(encrypted.fd(), &size);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // decrypt_file_blocks needs whole blocks and at least one of them, since it finds the padding
    // in the last chunk.
    if (size == 0 || size % AES_BLOCK_SIZE != 0) return -1;

    // The suffix is added to the full path, so the temporary file lies in the same folder as the
    // original and the rename at the end stays within it.
    char temp_path[AES_TEMP_PATH_SIZE];
    const int temp_len = snprintf(temp_path, sizeof(temp_path), "%s.tmp", path);
    if (temp_len < 0 || temp_len >= static_cast<int>(sizeof(temp_path))) return -1;  // a cut name is another file
    // Cut to 0: a longer stale temporary file would otherwise keep its tail behind the plain text.
    FileHandle plain;
    ret = plain.open(temp_path, YB_OPEN_CREATE_RDWR | YB_OPEN_TRUNCATE);
    if (ret != SUCCESS) return ret;

    AES_CTX ctx;
    init_text_key(&ctx, key_text);
    const bool decrypted = decrypt_file_blocks(&ctx, encrypted.fd(), size, plain.fd());
    // Both files are closed before either name is deleted or renamed, as some platforms refuse
    // those operations on an open file.
    plain.close();
    encrypted.close();
    // Padding is only seen in the last chunk, so a wrong key may already have put useless output
    // into the temporary file. It is dropped, and the encrypted file, opened read-only, is still
    // whole.
    if (!decrypted) {
        yb_delete_file(temp_path);
        return -1;
    }
    yb_delete_file(path);
    return yb_pass_up(yb_rename_file(temp_path, path));
}

namespace {

// Has 256 entries, so any byte is a valid index. Used by the block encryption and also by the key
// schedule, which decryption needs too.
constexpr u8 kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Has to undo kSbox entry by entry: kSbox[0x53] is 0xed and kInvSbox[0xed] is 0x53. A change to
// one table alone breaks decryption.
constexpr u8 kInvSbox[256] = {
    0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb,
    0x7c, 0xe3, 0x39, 0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb,
    0x54, 0x7b, 0x94, 0x32, 0xa6, 0xc2, 0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e,
    0x08, 0x2e, 0xa1, 0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76, 0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25,
    0x72, 0xf8, 0xf6, 0x64, 0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc, 0x5d, 0x65, 0xb6, 0x92,
    0x6c, 0x70, 0x48, 0x50, 0xfd, 0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d, 0x84,
    0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc, 0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06,
    0xd0, 0x2c, 0x1e, 0x8f, 0xca, 0x3f, 0x0f, 0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b,
    0x3a, 0x91, 0x11, 0x41, 0x4f, 0x67, 0xdc, 0xea, 0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73,
    0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85, 0xe2, 0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e,
    0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7, 0x62, 0x0e, 0xaa, 0x18, 0xbe, 0x1b,
    0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0, 0xfe, 0x78, 0xcd, 0x5a, 0xf4,
    0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59, 0x27, 0x80, 0xec, 0x5f,
    0x60, 0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93, 0xc9, 0x9c, 0xef,
    0xa0, 0xe0, 0x3b, 0x4d, 0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53, 0x99, 0x61,
    0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6, 0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c, 0x7d,
};

// Round constants: powers of 2 in GF(2^8), the first byte of Rcon[i / Nk].
constexpr u8 kRcon[11] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Nr is Nk + 6 in each case. The longest schedule, for Nr 14, takes 16 * 15 = 240 bytes, exactly
// AES_ROUND_KEYS_SIZE. Another length returns before ctx is changed.
int SetNbNkNr(AES_CTX* ctx, int key_len) {
    switch (key_len) {
    case 16: ctx->Nk = 4; ctx->Nr = 10; break;
    case 24: ctx->Nk = 6; ctx->Nr = 12; break;
    case 32: ctx->Nk = 8; ctx->Nr = 14; break;
    default: return ERR_INVALID_ARGUMENT;
    }
    ctx->Nb = 4;
    return SUCCESS;
}

void SubWord(u8 word[4]) {
    for (int n = 0; n < 4; ++n) word[n] = kSbox[word[n]];
}

void RotWord(u8 word[4]) {
    const u8 first = word[0];
    word[0] = word[1];
    word[1] = word[2];
    word[2] = word[3];
    word[3] = first;
}

// Builds the schedule word by word, each from the word before it and the word nk places back. The
// key itself is the first nk words.
void KeyExpansion(AES_CTX* ctx) {
    const u32 nk = ctx->Nk;
    u8* w = ctx->round_keys;
    memcpy(w, ctx->key, 4 * nk);
    // Counts words, not bytes: a 128-bit key gives 44 words (176 bytes), a 256-bit key 60 words
    // (240 bytes).
    for (u32 i = nk; i < ctx->Nb * (ctx->Nr + 1); ++i) {
        u8 temp[4];
        memcpy(temp, w + 4 * (i - 1), 4);
        if (i % nk == 0) {
            RotWord(temp);
            SubWord(temp);
            // i starts at nk, so index 0 of kRcon is not used. The highest index is 10, reached by
            // a 128-bit key at i = 40, which is the last entry of the table.
            temp[0] ^= kRcon[i / nk];
        } else if (nk == 8 && i % nk == 4) {
            // Only 256-bit keys get this extra substitution, halfway through each group of eight
            // words.
            SubWord(temp);
        }
        for (int n = 0; n < 4; ++n) w[4 * i + n] = w[4 * (i - nk) + n] ^ temp[n];
    }
}

void load_state(AES_CTX* ctx, const u8* in) {
    // Blocks fill the state column by column while the array is stored row by row. Input byte 6
    // goes to row 2, column 1, which is state[9]. store_state uses the same mapping and must
    // change together with this one.
    for (int n = 0; n < 16; ++n) ctx->state[(n % 4) * 4 + n / 4] = in[n];
}

void store_state(const AES_CTX* ctx, u8* out) {
    for (int n = 0; n < 16; ++n) out[n] = ctx->state[(n % 4) * 4 + n / 4];
}

void AddRoundKey(AES_CTX* ctx, u32 round) {
    // Round keys stay in input byte order, so the loop below reads byte 4 * c + r for row r,
    // column c. XOR undoes itself, which lets both directions use this function.
    const u8* key_words = ctx->round_keys + 16 * round;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) ctx->state[r * 4 + c] ^= key_words[4 * c + r];
}

void SubBytes(AES_CTX* ctx) {
    for (u8& b : ctx->state) b = kSbox[b];
}

void InvSubBytes(AES_CTX* ctx) {
    for (u8& b : ctx->state) b = kInvSbox[b];
}

void ShiftRows(AES_CTX* ctx) {
    u8 row[4];
    for (int r = 1; r < 4; ++r) {
        // Row r moves left by r places and row 0 stays: row 1 holding a b c d becomes b c d a. The
        // spare row is needed because writing in place would overwrite bytes still to be read.
        for (int c = 0; c < 4; ++c) row[c] = ctx->state[r * 4 + (c + r) % 4];
        memcpy(ctx->state + r * 4, row, 4);
    }
}

void InvShiftRows(AES_CTX* ctx) {
    u8 row[4];
    for (int r = 1; r < 4; ++r) {
        // The same shift to the right, by moving the index to the destination side: b c d a in row
        // 1 becomes a b c d again.
        for (int c = 0; c < 4; ++c) row[(c + r) % 4] = ctx->state[r * 4 + c];
        memcpy(ctx->state + r * 4, row, 4);
    }
}

// Multiplications in GF(2^8) modulo 0x11B by the fixed factors of MixColumns and its inverse.
inline u8 gfmultby01(u8 b) { return b; }
// Doubles the byte and, when bit 7 was set, folds the overflow back with 0x1b: 0x57 gives 0xae,
// and 0xae gives 0x15c ^ 0x1b, cut to 0x47. The larger factors are XOR sums of repeated doublings,
// such as 0x0b as 8 + 2 + 1.
inline u8 gfmultby02(u8 b) { return static_cast<u8>((b << 1) ^ ((b & 0x80) ? 0x1b : 0x00)); }
inline u8 gfmultby03(u8 b) { return static_cast<u8>(gfmultby02(b) ^ b); }
inline u8 gfmultby09(u8 b) { return static_cast<u8>(gfmultby02(gfmultby02(gfmultby02(b))) ^ b); }
inline u8 gfmultby0b(u8 b) { return static_cast<u8>(gfmultby02(gfmultby02(gfmultby02(b))) ^ gfmultby02(b) ^ b); }
inline u8 gfmultby0d(u8 b) {
    return static_cast<u8>(gfmultby02(gfmultby02(gfmultby02(b))) ^ gfmultby02(gfmultby02(b)) ^ b);
}
inline u8 gfmultby0e(u8 b) {
    return static_cast<u8>(gfmultby02(gfmultby02(gfmultby02(b))) ^ gfmultby02(gfmultby02(b)) ^ gfmultby02(b));
}

inline void mix_column(u8* s, int c) {
    // Each result needs all four old bytes, so they are copied before the first write. The
    // column's bytes lie 4 apart in the state. For example, db 13 53 45 becomes 8e 4d a1 bc.
    const u8 s0 = s[c], s1 = s[4 + c], s2 = s[8 + c], s3 = s[12 + c];
    s[c] = gfmultby02(s0) ^ gfmultby03(s1) ^ gfmultby01(s2) ^ gfmultby01(s3);
    s[4 + c] = gfmultby01(s0) ^ gfmultby02(s1) ^ gfmultby03(s2) ^ gfmultby01(s3);
    s[8 + c] = gfmultby01(s0) ^ gfmultby01(s1) ^ gfmultby02(s2) ^ gfmultby03(s3);
    s[12 + c] = gfmultby03(s0) ^ gfmultby01(s1) ^ gfmultby01(s2) ^ gfmultby02(s3);
}

// Multiplies by the inverse matrix, so 8e 4d a1 bc turns back into db 13 53 45.
inline void inv_mix_column(u8* s, int c) {
    const u8 s0 = s[c], s1 = s[4 + c], s2 = s[8 + c], s3 = s[12 + c];
    s[c] = gfmultby0e(s0) ^ gfmultby0b(s1) ^ gfmultby0d(s2) ^ gfmultby09(s3);
    s[4 + c] = gfmultby09(s0) ^ gfmultby0e(s1) ^ gfmultby0b(s2) ^ gfmultby0d(s3);
    s[8 + c] = gfmultby0d(s0) ^ gfmultby09(s1) ^ gfmultby0e(s2) ^ gfmultby0b(s3);
    s[12 + c] = gfmultby0b(s0) ^ gfmultby0d(s1) ^ gfmultby09(s2) ^ gfmultby0e(s3);
}

void MixColumns(AES_CTX* ctx) {
    mix_column(ctx->state, 0);
    mix_column(ctx->state, 1);
    mix_column(ctx->state, 2);
    mix_column(ctx->state, 3);
}

void InvMixColumns(AES_CTX* ctx) {
    inv_mix_column(ctx->state, 0);
    inv_mix_column(ctx->state, 1);
    inv_mix_column(ctx->state, 2);
    inv_mix_column(ctx->state, 3);
}

// in_len rounded down to whole blocks plus one block of padding; 64-bit so that it cannot wrap.
u64 padded_length(u32 in_len) {
    // An exact multiple still gains a full block: 5 gives 16, 16 gives 32, and 0 gives 16.
    return static_cast<u64>(in_len / AES_BLOCK_SIZE) * AES_BLOCK_SIZE + AES_BLOCK_SIZE;
}

// Refusing in_len 0 also covers encryption, so an empty text is an error here, whereas
// mx_aes_encrypt turns it into one block of padding.
bool text_key_arguments_valid(const char* key_text, const u8* in, u32 in_len, const u8* out) {
    return key_text != nullptr && key_text[0] != '\0' && in_len != 0 && in != nullptr && out != nullptr;
}

void init_text_key(AES_CTX* ctx, const char* key_text) {
    u8 key[MD5_DIGEST_SIZE];
    // An MD5 digest is 16 bytes long, which is just the AES-128 key size, so a text of any length
    // gives a usable key.
    md5_digest(reinterpret_cast<const u8*>(key_text), static_cast<u32>(strlen(key_text)), key);
    aes_init(ctx, AES_128_KEY_SIZE, key);
}

void ecb_encrypt_padded(AES_CTX* ctx, const u8* in, u32 in_len, u8* out) {
    // With in_len 20, full is 16, rest is 4, and the last block holds 4 input bytes and 12 bytes
    // of value 12. With in_len 32, rest is 0 and the last block is 16 bytes of value 16, so the
    // decrypting side finds a padding length in either case.
    const u32 full = in_len - in_len % AES_BLOCK_SIZE;
    for (u32 offset = 0; offset < full; offset += AES_BLOCK_SIZE) aes_cipher(ctx, in + offset, out + offset);
    const u32 rest = in_len - full;
    const u8 padding = static_cast<u8>(AES_BLOCK_SIZE - rest);
    u8 last[AES_BLOCK_SIZE];
    memcpy(last, in + full, rest);
    memset(last + rest, padding, padding);
    aes_cipher(ctx, last, out + full);
}

void ecb_decrypt(AES_CTX* ctx, const u8* in, u32 in_len, u8* out) {
    // in_len must be a multiple of 16, which the callers ensure; otherwise the last step would run
    // past both buffers. in and out may be the same, as each block is loaded whole before it is
    // stored.
    for (u32 offset = 0; offset < in_len; offset += AES_BLOCK_SIZE) aes_invcipher(ctx, in + offset, out + offset);
}

// Reads exactly len bytes; false on an error or an early end.
bool read_exact(int fd, u8* buf, u32 len) {
    while (len > 0) {
        u32 got = 0;
        // A read of 0 bytes is the end of the file and has to stop the loop, which would otherwise
        // spin forever. The test got > len keeps the subtraction below from wrapping.
        if (yb_read(fd, buf, len, &got) != SUCCESS || got == 0 || got > len) return false;
        buf += got;
        len -= got;
    }
    return true;
}

// Decrypts size bytes (whole blocks, at least one) from in_fd and writes the plain text without
// its padding to out_fd. False when a read comes up short, a write fails or the padding is bad.
bool decrypt_file_blocks(AES_CTX* ctx, int in_fd, u64 size, int out_fd) {
    u8 chunk[AES_FILE_CHUNK_SIZE];
    char staged[AES_FILE_CHUNK_SIZE];
    u32 used = 0;
    for (u64 remaining = size; remaining > 0;) {
        const u32 len = remaining < AES_FILE_CHUNK_SIZE ? static_cast<u32>(remaining) : AES_FILE_CHUNK_SIZE;
        if (!read_exact(in_fd, chunk, len)) return false;
        ecb_decrypt(ctx, chunk, len, chunk);
        remaining -= len;
        u32 keep = len;
        // Only the final chunk carries padding. It holds at least 16 bytes, so keep cannot fall
        // below 0: a size of 4112 is read as 2048, 2048 and 16, and a padding of 16 then leaves
        // nothing to write from the last one.
        if (remaining == 0) {
            const u8 padding = chunk[len - 1];
            if (padding == 0 || padding > AES_BLOCK_SIZE) return false;
            keep -= padding;
        }
        if (yb_write_save_to_buffer(out_fd, staged, sizeof(staged), &used, chunk, keep) != SUCCESS) return false;
    }
    // Writes what is still staged after the last chunk; without this the end of the plain text
    // would be missing.
    return yb_write_all(out_fd, staged, used) == SUCCESS;
}

}  // namespace
