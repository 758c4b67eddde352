// Cloud packet head, the per-packet cipher and the framing of packets inside HTTP responses.

#include "manager/cloud/cloud_packet.h"

#include <string.h>

#include "manager/core/mx_connection.h"
#include "manager/core/mx_http_framing.h"
#include "platform/aes.h"
#include "platform/errors.h"
#include "platform/md5.h"

namespace {

// The length word at bytes 8-11 is outside the key source, so it can be rewritten after the cipher
// has run and the key stays the same.
void packet_key(const char* packet, u8 key[MD5_DIGEST_SIZE]) {
    md5_digest(reinterpret_cast<const u8*>(packet), CLOUD_KEY_SOURCE_SIZE, key);
}

// Lowest byte first: 0x0130 is stored as 30 01 00 00.
void put_length_field(char* packet, u32 value) {
    for (int i = 0; i < 4; ++i) packet[CLOUD_LENGTH_OFFSET + i] = static_cast<char>(value >> (8 * i));
}

}  // namespace

u32 cloud_length_field(const char* packet) {
    u32 value = 0;
    // The cast to u8 matters where char is signed: a byte of 0xF0 would otherwise widen to
    // 0xFFFFFFF0 and spoil the higher bytes already gathered.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<u8>(packet[CLOUD_LENGTH_OFFSET + i]);
    return value;
}

void cloud_put_cmd_header(CLOUD_WRITER* writer, const CLOUD_CMD_HEADER* header) {
    cloud_put_u32(writer, header->version);
    cloud_put_u32(writer, header->sequence);
    cloud_put_u32(writer, header->length);
    cloud_put_u32(writer, header->client_word);
    cloud_put_u16(writer, header->reserved);
    cloud_put_u16(writer, header->command);
}

// Fields past the end of a short packet come out as 0, so the caller has to look at the reader's
// error before relying on the header.
void cloud_get_cmd_header(CLOUD_READER* reader, CLOUD_CMD_HEADER* header) {
    header->version = cloud_get_u32(reader);
    header->sequence = cloud_get_u32(reader);
    header->length = cloud_get_u32(reader);
    header->client_word = cloud_get_u32(reader);
    header->reserved = cloud_get_u16(reader);
    header->command = cloud_get_u16(reader);
}

int cloud_encipher_in_place(char* packet, u32* length) {
    if (packet == nullptr || length == nullptr || *length < CLOUD_CLEAR_SIZE) return -1;
    const u32 plain = *length - CLOUD_CLEAR_SIZE;
    // For a packet of 50 bytes the plain part is 38 and the cipher text 38 - 6 + 16 = 48, so the
    // length word becomes 48 and *length 60.
    const u64 cipher = cloud_cipher_length(plain);
    if (cipher > 0x7FFFFFFFu - CLOUD_CLEAR_SIZE) return -1;
    u8 key[MD5_DIGEST_SIZE];
    packet_key(packet, key);
    u8* body = reinterpret_cast<u8*>(packet + CLOUD_CLEAR_SIZE);
    // Goes in as the room for the cipher text and is read back as the bytes written.
    u32 room = static_cast<u32>(cipher);
    if (mx_aes_encrypt(body, plain, body, &room, key) != SUCCESS) return -1;
    put_length_field(packet, room);
    *length = CLOUD_CLEAR_SIZE + room;
    return SUCCESS;
}

// For 60 bytes the cipher text is 48: a pad count of 10 leaves 38 plain bytes and a result of 50,
// a pad count of 0 gives 60.
int cloud_decipher_strict(const char* packet, u32 length, char* out) {
    if (packet == nullptr || out == nullptr || length < CLOUD_CLEAR_SIZE) return -1;
    const u32 cipher = length - CLOUD_CLEAR_SIZE;
    u8 key[MD5_DIGEST_SIZE];
    packet_key(packet, key);
    memcpy(out, packet, CLOUD_CLEAR_SIZE);
    u32 plain = cipher;
    // Refuses an empty or partial cipher text and a pad count above 16.
    if (mx_aes_decrypt(reinterpret_cast<const u8*>(packet + CLOUD_CLEAR_SIZE), cipher,
                       reinterpret_cast<u8*>(out + CLOUD_CLEAR_SIZE), &plain, key) != SUCCESS)
        return -1;
    put_length_field(out, plain);
    return static_cast<int>(CLOUD_CLEAR_SIZE + plain);
}

int cloud_decipher_answer(char* packet, u32* length) {
    if (packet == nullptr || length == nullptr) return -1;
    const u32 total = *length;
    // 60 % 16 is 12, so 60 bytes are deciphered; 50 % 16 is 2, so 50 bytes stay as they are. A
    // packet under 12 bytes also leaves here with success, so the parser has to check the size.
    if (total % CLOUD_CIPHER_BLOCK != CLOUD_CLEAR_SIZE) return SUCCESS;  // sent plain
    if (total == CLOUD_CLEAR_SIZE) return -1;  // no block, so no pad byte
    u8 key[MD5_DIGEST_SIZE];
    packet_key(packet, key);
    u8* body = reinterpret_cast<u8*>(packet + CLOUD_CLEAR_SIZE);
    u32 plain = total - CLOUD_CLEAR_SIZE;
    if (mx_aes_decrypt(body, plain, body, &plain, key) != SUCCESS) return -1;
    // cloud_decipher_strict accepts this case; here it is refused.
    if (plain == total - CLOUD_CLEAR_SIZE) return -1;  // a pad count of 0
    *length = CLOUD_CLEAR_SIZE + plain;
    return SUCCESS;
}

i32 cloud_http_body_offset(const char* buffer, u32 length) {
    if (buffer == nullptr || length < 4) return -1;
    const void* found = memmem(buffer, length, "\r\n\r\n", 4);
    if (found == nullptr) return -1;
    return static_cast<i32>(static_cast<const char*>(found) - buffer) + 4;
}

int cloud_http_packet_validator(const char* buffer, u32 length) {
    const i32 head = cloud_http_body_offset(buffer, length);
    if (head < 0) return mx_msg_validator_http(buffer, length);
    const u32 behind = length - static_cast<u32>(head);
    // With a head of 100 the answer is 112 until 12 packet bytes are there, then 160 for a length
    // word of 48. The sum is 64-bit, so a length word near 2^32 exceeds the cap instead of
    // wrapping to a small total.
    u64 total = static_cast<u64>(head) + CLOUD_CLEAR_SIZE;
    if (behind >= CLOUD_CLEAR_SIZE) total += cloud_length_field(buffer + head);
    if (total > CLOUD_MESSAGE_CAP) return MX_ERR_FRAMING;
    return static_cast<int>(total);
}

int cloud_request_begin(const char* http_head, u32 head_length, u64 plain_length, CLOUD_REQUEST* request) {
    memset(request, 0, sizeof(*request));
    const u64 total = head_length + CLOUD_CLEAR_SIZE + cloud_cipher_length(plain_length);
    if (total > 0x7FFFFFF0u) return -1;
    request->buffer = static_cast<char*>(mx_malloc_wrap(static_cast<u32>(total)));
    if (request->buffer == nullptr) return ERR_OUT_OF_MEMORY;
    if (head_length > 0) memcpy(request->buffer, http_head, head_length);
    request->head_length = head_length;
    request->plain_length = static_cast<u32>(plain_length);
    // The writer knows nothing of the pad room: with a head of 200 and 38 plain bytes the buffer
    // has 260 bytes and the writer 50, so an overlong builder fails instead of running into it.
    cloud_writer_init(&request->writer, request->buffer + head_length,
                      CLOUD_CLEAR_SIZE + static_cast<u32>(plain_length));
    return SUCCESS;
}

int cloud_request_finish(CLOUD_REQUEST* request, char** buffer, u32* length) {
    // Too few bytes written is a failure as well, and the packet is then not enciphered.
    int ret = cloud_writer_finish(&request->writer);
    u32 packet_length = CLOUD_CLEAR_SIZE + request->plain_length;
    if (ret == SUCCESS) ret = cloud_encipher_in_place(request->buffer + request->head_length, &packet_length);
    if (ret != SUCCESS) {
        mx_free_wrap(request->buffer);
        request->buffer = nullptr;
        return ret;
    }
    *buffer = request->buffer;
    *length = request->head_length + packet_length;
    // The caller owns the buffer from here on.
    request->buffer = nullptr;
    return SUCCESS;
}
