// AES (FIPS 197) for 128-, 192- and 256-bit keys, one block per call, and ECB over whole buffers
// with PKCS#7 padding for the cloud protocols (raw key) and for key texts (MD5 of the text as the
// key). A prepared AES_CTX belongs to its caller and is written by every block call, so one
// context serves one thread at a time; separate contexts may run in parallel. No key is kept.
#pragma once

#include "platform/types.h"

enum {
    AES_BLOCK_SIZE = 16,
    AES_ROUND_KEYS_SIZE = 240,
};

typedef struct AES_CTX {
    u32 Nb;                            // columns of the state, always 4
    u32 Nk;                            // key length in 32-bit words: 4, 6 or 8
    u32 Nr;                            // rounds: 10, 12 or 14
    u8 state[16];                      // the block being worked on; byte r * 4 + c is row r, column c
    u8 key[32];                        // the key as given; the first 4 * Nk bytes are used
    u8 round_keys[AES_ROUND_KEYS_SIZE];  // the expanded schedule, 4 * Nb * (Nr + 1) bytes used
} AES_CTX;

// Prepares ctx for a key of key_len bytes (16, 24 or 32). 0, or 1624 when ctx or key is null or
// key_len is another length.
int aes_init(AES_CTX* ctx, int key_len, const u8* key);
// Encrypts (FIPS 197 Cipher) or decrypts (InvCipher) one block; in and out may be the same buffer.
void aes_cipher(AES_CTX* ctx, const u8 in[AES_BLOCK_SIZE], u8 out[AES_BLOCK_SIZE]);
void aes_invcipher(AES_CTX* ctx, const u8 in[AES_BLOCK_SIZE], u8 out[AES_BLOCK_SIZE]);

// AES-128 ECB of in_len bytes with the 16 key bytes as given. The last block carries the rest of
// the input and 1 to 16 padding bytes, each holding the padding length, so *out_len (in: room,
// out: bytes written) becomes in_len rounded down to 16, plus 16. 0; 1624 when in, out, key or
// out_len is null; 1424 when the room is under the padded length. *out_len is untouched on
// failure. No allocation.
int mx_aes_encrypt(const u8* in, u32 in_len, u8* out, u32* out_len, const u8 key[16]);
// Decrypts every block of in into out and removes as many bytes as the last plain byte says (0
// removes nothing; the other padding bytes are not examined); *out_len (in: room, out: plain
// length). 0; 1624 when a pointer is null, in_len is 0 or not a multiple of 16, or the last plain
// byte exceeds 16 (out then holds the whole decrypted text); 1424 when in_len exceeds the room.
// *out_len is untouched on failure. No allocation.
int mx_aes_decrypt(const u8* in, u32 in_len, u8* out, u32* out_len, const u8 key[16]);

// The same ECB pair with the MD5 of key_text (terminator excluded) as the key, worked in a heap
// buffer so that out is written only on success. *out_len is set to 0 before any check.
// Encrypt: 0; 1624 when key_text is null or empty, in_len is 0, in, out or out_len is null, or
// the room is under in_len + 16; the allocation's code on failure (ERR_CODE_MINUS_ONE as -1).
int yb_aes_encrypt(const char* key_text, const u8* in, u32 in_len, u8* out, u32* out_len);
// Decrypt: 0; 1624 as above with a room under in_len; -1 when in_len is not a multiple of 16 or
// the last plain byte is 0 or above 16; allocation failure as above.
int yb_aes_decrypt(const char* key_text, const u8* in, u32 in_len, u8* out, u32* out_len);

// Decrypts the file at path in place with the MD5 of key_text as the key: the plain text is
// written to "<path>.tmp" (created, or cut to 0 when it exists), the encrypted file is deleted and
// the temporary file takes its name; the result of that rename is the result. 1624 when key_text
// or path is null or empty; the code of a failed open (of either file) or size query; -1 when the
// size is 0 or not whole blocks, a read comes up short (the file shrank), a write fails, or the
// last plain byte is not 1 to 16. On every failure before the rename the encrypted file is kept
// and the temporary file deleted. Blocking file I/O: the manager thread or start-up code.
int yb_aes_decrypt_file(const char* key_text, const char* path);
