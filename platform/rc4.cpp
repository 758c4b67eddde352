// RC4 keystream with a 1024-byte drop. Caller: the eMule server-link obfuscation on the engine
// thread, one state per direction of a link.

#include "platform/rc4.h"

#include "platform/errors.h"

namespace {

inline u8 next_keystream_byte(RC4_STATE* state);

}  // namespace

int rc4_init_key(RC4_STATE* state, const u8* key, u32 key_len) {
    if (state == nullptr || key == nullptr || key_len == 0) return ERR_INVALID_ARGUMENT;
    for (int n = 0; n < 256; ++n) state->S[n] = static_cast<u8>(n);
    u8 j = 0;
    u32 k = 0;
    for (int n = 0; n < 256; ++n) {
        j = static_cast<u8>(j + state->S[n] + key[k]);
        rc4_swap_byte(&state->S[n], &state->S[j]);
        if (++k == key_len) k = 0;
    }
    state->i = 0;
    state->j = 0;
    // The first keystream bytes leak key bits; they are never used.
    for (int n = 0; n < RC4_DROPPED_BYTES; ++n) next_keystream_byte(state);
    return SUCCESS;
}

void rc4_crypt(const u8* in, u8* out, u32 len, RC4_STATE* state) {
    if (in == nullptr) {
        for (u32 n = 0; n < len; ++n) next_keystream_byte(state);
        return;
    }
    for (u32 n = 0; n < len; ++n) out[n] = in[n] ^ next_keystream_byte(state);
}

int rc4_encrypt(u8* buf, u32 len, u8** out_buf, u32* out_len, RC4_STATE* state) {
    rc4_crypt(buf, buf, len, state);
    *out_buf = buf;
    *out_len = len;
    return SUCCESS;
}

int rc4_decrypt(u8* buf, u32 len, u8** out_buf, u32* out_len, RC4_STATE* state) {
    return rc4_encrypt(buf, len, out_buf, out_len, state);
}

void rc4_swap_byte(u8* a, u8* b) {
    const u8 t = *a;
    *a = *b;
    *b = t;
}

namespace {

inline u8 next_keystream_byte(RC4_STATE* state) {
    state->i = static_cast<u8>(state->i + 1);
    state->j = static_cast<u8>(state->j + state->S[state->i]);
    rc4_swap_byte(&state->S[state->i], &state->S[state->j]);
    return state->S[static_cast<u8>(state->S[state->i] + state->S[state->j])];
}

}  // namespace
