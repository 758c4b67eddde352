// libFuzzer target: outside bytes as the eMule server's key answer to the obfuscation's client key
// (g^b, then the enciphered magic, methods and padding length), read by
// emule_server_encryptor_recv_key for a fixed secret. It must refuse anything short of 103 bytes
// and any wrong magic, and for an answer it takes, announce at most 255 padding bytes and lead to a
// client answer of 7 to 21 bytes.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/emule/emule_server_encryptor.h"
#include "platform/memory.h"
#include "platform/os_init.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

bool start() { return kx_os_init("./log.conf") == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    require(started);
    EMULE_SERVER_ENCRYPTOR e;
    emule_server_encryptor_init(&e);
    e.state = EMULE_OBFUSCATION_STATE_KEY_SENT;
    const NN_DIGIT secret[EMULE_OBFUSCATION_SECRET_DIGITS] = {0x89ABCDEF, 0x01234567, 0x0F1E2D3C, 0x4B5A6978};
    memcpy(e.secret, secret, sizeof secret);
    u32 padding = 1000;
    const int ret = emule_server_encryptor_recv_key(&e, data, static_cast<u32>(size), &padding);
    require(ret == 0 || ret == 1424 || ret == 20485);
    if (ret != 0) {
        require(size >= EMULE_OBFUSCATION_KEY_ANSWER || ret == 1424);
        require(e.state == EMULE_OBFUSCATION_STATE_KEY_SENT);
        return 0;
    }
    require(size >= EMULE_OBFUSCATION_KEY_ANSWER && padding <= EMULE_OBFUSCATION_PADDING_MAX);
    require(e.state == EMULE_OBFUSCATION_STATE_KEY_READ);
    const size_t rest = size - EMULE_OBFUSCATION_KEY_ANSWER;
    const u32 have = rest < padding ? static_cast<u32>(rest) : padding;
    memcpy(e.answer + EMULE_OBFUSCATION_KEY_ANSWER, data + EMULE_OBFUSCATION_KEY_ANSWER, have);
    emule_server_encryptor_decode_data(&e, reinterpret_cast<char*>(e.answer) + EMULE_OBFUSCATION_KEY_ANSWER, padding);
    char* answer = nullptr;
    u32 length = 0;
    require(emule_server_encryptor_build_handshake_resp(&e, &answer, &length) == 0);
    require(length >= 7 && length <= 21 && e.state == EMULE_OBFUSCATION_STATE_ESTABLISHED);
    yb_free(answer);
    return 0;
}
