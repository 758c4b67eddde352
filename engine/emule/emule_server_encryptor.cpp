// The server-link obfuscation's messages and key derivation. The private exponent comes from the
// toolkit's generator seeded from the kernel; the marker and the paddings only hide the stream's
// shape and come from the C library's generator. Engine thread only.

#include "engine/emule/emule_server_encryptor.h"

#include <string.h>
#include <time.h>

#include "engine/emule/emule_errors.h"
#include "platform/bytebuffer.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/md5.h"
#include "platform/memory.h"
#include "platform/random.h"

namespace {

// Runs the client side of a Diffie-Hellman handshake and then encrypts the link with one RC4
// stream per direction. The calls go in a fixed order: init, build_handshake, recv_key with the
// server's answer, build_handshake_resp, then encode_data and decode_data for the traffic. The
// encryptor struct carries everything between them: the private exponent, the two RC4 states, and
// a state field by which recv_key and build_handshake_resp refuse a call out of turn.
enum : u32 {
    kPrimeDigits = EMULE_OBFUSCATION_KEY_BYTES / 4,  // 24
    kSecretBytes = EMULE_OBFUSCATION_SECRET_DIGITS * 4,
    kSealedBytes = EMULE_OBFUSCATION_KEY_ANSWER - EMULE_OBFUSCATION_KEY_BYTES,  // magic, methods, P
    // Keeps a drawn length within 0 to 15.
    kPaddingMask = 0x0F,
};

// The group's 768-bit prime, a safe prime; the generator is 2.
const u8 kDh768Prime[EMULE_OBFUSCATION_KEY_BYTES] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x3A, 0x36, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

int (*g_draw_for_test)(void) = nullptr;

// Callers mask or narrow the int they get, so a test function may return any value.
int draw() { return g_draw_for_test != nullptr ? g_draw_for_test() : yb_rand(); }
u8 draw_marker_byte();
int draw_secret(EMULE_SERVER_ENCRYPTOR* encryptor);
void mod_exp(u8 out[EMULE_OBFUSCATION_KEY_BYTES], const u8 base[EMULE_OBFUSCATION_KEY_BYTES], const NN_DIGIT* exponent);
void init_stream(RC4_STATE* state, const u8 secret[EMULE_OBFUSCATION_KEY_BYTES], u8 salt);
int alloc_message(u32 length, char** out);

}  // namespace

// Zeroing drops the exponent, both streams and the handshake state, so an encryptor can be used
// again; try_connect does this before every connection.
int emule_server_encryptor_init(EMULE_SERVER_ENCRYPTOR* encryptor) {
    if (encryptor == nullptr) return ERR_INVALID_ARGUMENT;
    memset(encryptor, 0, sizeof(*encryptor));
    return SUCCESS;
}

// Writes marker, 96-byte public key, padding length and padding, all unencrypted because no shared
// key exists yet. On success the caller owns the yb_malloc block; on a later failure *out is null
// and *length 0.
int emule_server_encryptor_build_handshake(EMULE_SERVER_ENCRYPTOR* encryptor, char** out, u32* length) {
    if (encryptor == nullptr || out == nullptr || length == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    *length = 0;
    int ret = draw_secret(encryptor);
    if (ret != SUCCESS) return ret;
    u8 generator[EMULE_OBFUSCATION_KEY_BYTES] = {};
    // Numbers are big-endian here, so the generator 2 sits in the last byte.
    generator[EMULE_OBFUSCATION_KEY_BYTES - 1] = 2;
    u8 public_key[EMULE_OBFUSCATION_KEY_BYTES];
    mod_exp(public_key, generator, encryptor->secret);

    // A test's draw function needs no seed, so the C library's generator is left alone then.
    if (g_draw_for_test == nullptr) yb_srand(static_cast<u32>(time(nullptr)));
    const u8 marker = draw_marker_byte();
    // The low four bits give the length: a draw of 0x37 means 7 padding bytes and a total of 1 +
    // 96 + 1 + 7 = 105.
    const u32 padding = draw_marker_byte() & kPaddingMask;
    const u32 total = 1 + EMULE_OBFUSCATION_KEY_BYTES + 1 + padding;
    char* message = nullptr;
    ret = alloc_message(total, &message);
    if (ret != SUCCESS) return ret;
    char* cursor = message;
    i32 remaining = static_cast<i32>(total);
    yb_set_int8(&cursor, &remaining, static_cast<char>(marker));
    yb_set_bytes(&cursor, &remaining, public_key, sizeof public_key);
    yb_set_int8(&cursor, &remaining, static_cast<char>(padding));
    for (u32 i = 0; i < padding; ++i) yb_set_int8(&cursor, &remaining, static_cast<char>(draw_marker_byte()));
    // Set only once the message is complete; on a fresh encryptor, a failed allocation therefore
    // leaves recv_key refusing any answer.
    encryptor->state = EMULE_OBFUSCATION_STATE_KEY_SENT;
    *out = message;
    *length = total;
    return SUCCESS;
}

int emule_server_encryptor_recv_key(EMULE_SERVER_ENCRYPTOR* encryptor, const u8* answer, u32 length, u32* padding) {
    if (encryptor == nullptr || answer == nullptr || padding == nullptr) return ERR_INVALID_ARGUMENT;
    if (encryptor->state != EMULE_OBFUSCATION_STATE_KEY_SENT) return ERR_INVALID_ARGUMENT;
    if (length < EMULE_OBFUSCATION_KEY_ANSWER) return ERR_BUFFER_TOO_SMALL;
    u8 shared[EMULE_OBFUSCATION_KEY_BYTES];
    mod_exp(shared, answer, encryptor->secret);
    // Both streams are keyed from the same secret; only the salt tells the directions apart.
    init_stream(&encryptor->send_state, shared, EMULE_OBFUSCATION_KEY_SALT_SEND);
    init_stream(&encryptor->recv_state, shared, EMULE_OBFUSCATION_KEY_SALT_RECV);
    memset(shared, 0, sizeof shared);

    u8 sealed[kSealedBytes];
    // This advances recv_state, so the next decode_data continues with the keystream right behind
    // these bytes.
    rc4_crypt(answer + EMULE_OBFUSCATION_KEY_BYTES, sealed, kSealedBytes, &encryptor->recv_state);
    char* cursor = reinterpret_cast<char*>(sealed);
    i32 remaining = kSealedBytes;
    i32 magic = 0;
    char methods = 0, preferred = 0, announced = 0;
    // The length check above guarantees these bytes. The fields have to be read in order, as each
    // read moves the cursor to the next.
    yb_get_int32_from_lt(&cursor, &remaining, &magic);
    yb_get_int8(&cursor, &remaining, &methods);
    yb_get_int8(&cursor, &remaining, &preferred);
    yb_get_int8(&cursor, &remaining, &announced);
    // Without the magic the server did not derive our keys: nothing after it can be read.
    if (static_cast<u32>(magic) != EMULE_OBFUSCATION_MAGIC) return ERR_EMULE_BAD_PROTOCOL;
    // The cast keeps a count above 127 positive: 0xF0 is 240. Unlike our own paddings, the
    // server's may be as long as 255 bytes.
    encryptor->padding = static_cast<u8>(announced);
    encryptor->state = EMULE_OBFUSCATION_STATE_KEY_READ;
    *padding = encryptor->padding;
    return SUCCESS;
}

// Works once per handshake: it uses up keystream and leaves the state that it requires, so a
// second call is refused and the message cannot be built again.
int emule_server_encryptor_build_handshake_resp(EMULE_SERVER_ENCRYPTOR* encryptor, char** out, u32* length) {
    if (encryptor == nullptr || out == nullptr || length == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    *length = 0;
    if (encryptor->state != EMULE_OBFUSCATION_STATE_KEY_READ) return ERR_INVALID_ARGUMENT;
    u32 padding = static_cast<u32>(draw()) & kPaddingMask;
    // At least one padding byte is sent: a draw of 0x30 masks to 0 and becomes 1, while 0x2A gives
    // 10 and a total of 16.
    if (padding == 0) padding = 1;
    const u32 total = 6 + padding;
    char* message = nullptr;
    int ret = alloc_message(total, &message);
    if (ret != SUCCESS) return ret;
    char* cursor = message;
    i32 remaining = static_cast<i32>(total);
    yb_set_int32_to_lt(&cursor, &remaining, static_cast<i32>(EMULE_OBFUSCATION_MAGIC));
    yb_set_int8(&cursor, &remaining, EMULE_OBFUSCATION_METHOD);
    yb_set_int8(&cursor, &remaining, static_cast<char>(padding));
    for (u32 i = 0; i < padding; ++i) yb_set_int8(&cursor, &remaining, static_cast<char>(draw() & 0x7F));
    // Encrypts the whole message, magic included, with the first bytes of the send stream; later
    // traffic follows on from there.
    emule_server_encryptor_encode_data(encryptor, message, total);
    encryptor->state = EMULE_OBFUSCATION_STATE_ESTABLISHED;
    *out = message;
    *length = total;
    return SUCCESS;
}

// Encrypts in place and advances send_state, so each byte must pass through exactly once and in
// sending order; a skipped or repeated byte garbles all that follows. The handshake state is not
// checked: recv_key must have keyed the stream first. Null is accepted with length 0.
int emule_server_encryptor_encode_data(EMULE_SERVER_ENCRYPTOR* encryptor, char* bytes, u32 length) {
    if (encryptor == nullptr || (bytes == nullptr && length > 0)) return ERR_INVALID_ARGUMENT;
    u8* data = reinterpret_cast<u8*>(bytes);
    rc4_crypt(data, data, length, &encryptor->send_state);
    return SUCCESS;
}

// The receiving counterpart, with the same rule: bytes go through once, in order of arrival,
// however they are split into calls.
int emule_server_encryptor_decode_data(EMULE_SERVER_ENCRYPTOR* encryptor, char* bytes, u32 length) {
    if (encryptor == nullptr || (bytes == nullptr && length > 0)) return ERR_INVALID_ARGUMENT;
    u8* data = reinterpret_cast<u8*>(bytes);
    rc4_crypt(data, data, length, &encryptor->recv_state);
    return SUCCESS;
}

const u8* emule_server_encryptor_prime(void) { return kDh768Prime; }

void emule_server_encryptor_set_draw_for_test(int (*fn)(void)) { g_draw_for_test = fn; }

namespace {

// A value added here must not be next to another one, or the value + 1 fallback in
// draw_marker_byte could return a listed byte.
bool is_protocol_byte(u8 value) { return value == 0x00 || value == 0xC5 || value == 0xD4 || value == 0xE3; }

// A byte the server cannot read as the head of a plain packet. Should every draw hit one (a
// broken generator), the next value up is taken: none of the four has a neighbour among them.
u8 draw_marker_byte() {
    u8 value = 0;
    for (u32 i = 0; i < EMULE_OBFUSCATION_MARKER_DRAWS; ++i) {
        value = static_cast<u8>(draw());
        if (!is_protocol_byte(value)) return value;
    }
    // For example, a last draw of 0xC5 gives 0xC6, and 0xE3 gives 0xE4.
    return static_cast<u8>(value + 1);
}

// Fills the exponent from fresh random bytes; on failure the encryptor's old exponent stays as it
// was.
int draw_secret(EMULE_SERVER_ENCRYPTOR* encryptor) {
    RANDOM_STATE generator;
    R_RandomInit(&generator);
    int ret = R_RandomCreate(&generator);
    u8 bytes[kSecretBytes] = {};
    if (ret == SUCCESS) ret = R_GenerateBytes(bytes, sizeof bytes, &generator);
    // Runs on the failure path too, so the generator's state is finished before any return.
    R_RandomFinal(&generator);
    if (ret != SUCCESS) return ret;
    NN_Decode(encryptor->secret, EMULE_OBFUSCATION_SECRET_DIGITS, bytes, sizeof bytes);
    memset(bytes, 0, sizeof bytes);
    return SUCCESS;
}

// out = base ^ exponent mod p, 96 big-endian bytes each. A base at or above p (a server's g^b may
// be anything) is reduced first.
void mod_exp(u8 out[EMULE_OBFUSCATION_KEY_BYTES], const u8 base[EMULE_OBFUSCATION_KEY_BYTES], const NN_DIGIT* exponent) {
    NN_DIGIT prime[kPrimeDigits], number[kPrimeDigits], reduced[kPrimeDigits], result[kPrimeDigits];
    NN_Decode(prime, kPrimeDigits, kDh768Prime, EMULE_OBFUSCATION_KEY_BYTES);
    NN_Decode(number, kPrimeDigits, base, EMULE_OBFUSCATION_KEY_BYTES);
    // NN_ModExp needs a base below the modulus. A base of p + 1 becomes 1 here, while the
    // generator 2 passes unchanged.
    NN_Mod(reduced, number, kPrimeDigits, prime, kPrimeDigits);
    NN_ModExp(result, reduced, exponent, EMULE_OBFUSCATION_SECRET_DIGITS, prime, kPrimeDigits);
    // Writes the full 96 bytes with leading zeros kept; init_stream hashes that fixed width, so a
    // trimmed number would give another key.
    NN_Encode(out, EMULE_OBFUSCATION_KEY_BYTES, result, kPrimeDigits);
}

// The RC4 key is the MD5 digest of the 96 secret bytes followed by the salt byte, 97 bytes in all.
// The copies on the stack are wiped afterwards, since either would reveal the stream.
void init_stream(RC4_STATE* state, const u8 secret[EMULE_OBFUSCATION_KEY_BYTES], u8 salt) {
    u8 keyed[EMULE_OBFUSCATION_KEY_BYTES + 1];
    memcpy(keyed, secret, EMULE_OBFUSCATION_KEY_BYTES);
    keyed[EMULE_OBFUSCATION_KEY_BYTES] = salt;
    u8 key[MD5_DIGEST_SIZE];
    md5_digest(keyed, sizeof keyed, key);
    rc4_init_key(state, key, sizeof key);
    memset(keyed, 0, sizeof keyed);
    memset(key, 0, sizeof key);
}

// On failure *out is left untouched; on success the block belongs to the caller.
int alloc_message(u32 length, char** out) {
    void* block = nullptr;
    int ret = yb_malloc(length, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    *out = static_cast<char*>(block);
    return SUCCESS;
}

}  // namespace
