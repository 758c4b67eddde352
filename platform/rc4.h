// RC4 with the first 1024 keystream bytes thrown away after the key schedule: the eMule
// server-link obfuscation, keyed with 16-byte MD5 digests. The state belongs to its caller and
// changes with every byte, so one state serves one thread at a time. No key is kept.
#pragma once

#include "platform/types.h"

enum { RC4_DROPPED_BYTES = 1024 };

typedef struct RC4_STATE {
    u8 S[256];  // the permutation
    u8 i;
    u8 j;
} RC4_STATE;

// Key schedule over key_len bytes of key, then 1024 discarded keystream steps. 0; 1624 when state
// or key is null or key_len is 0.
int rc4_init_key(RC4_STATE* state, const u8* key, u32 key_len);
// out[k] = in[k] XOR the next keystream byte for k < len; in and out may be the same buffer. A
// null in only advances the keystream by len bytes and writes nothing.
void rc4_crypt(const u8* in, u8* out, u32 len, RC4_STATE* state);
// rc4_crypt in place over buf (a null buf only advances the keystream), then hands back buf and
// len through out_buf and out_len (neither may be null). Return 0. The two are the same operation.
int rc4_encrypt(u8* buf, u32 len, u8** out_buf, u32* out_len, RC4_STATE* state);
int rc4_decrypt(u8* buf, u32 len, u8** out_buf, u32* out_len, RC4_STATE* state);
// Swaps two bytes.
void rc4_swap_byte(u8* a, u8* b);
