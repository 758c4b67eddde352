// Remote-control packet head, sequence counter, builder frame and connection codec.

#include "manager/cloud/rc_packet.h"

#include <string.h>

#include "manager/core/mx_connection.h"
#include "manager/core/mx_http_framing.h"
#include "platform/errors.h"
#include "platform/version.h"

namespace {

// Builds, frames and ciphers the packets exchanged with the remote-control server and the portal.
// A builder calls rc_packet_begin, writes its body through the packet's writer, then calls
// rc_packet_finish; the connection layer later passes the bytes through rc_msg_encode. Incoming
// bytes take the opposite path: rc_msg_validator finds where a packet ends, rc_msg_decode
// deciphers it, and rc_parse_cmd_head reads its head. The sequence counter is the one piece of
// state kept between calls.
u32 g_rc_sequence = 0;  // shared by remote control and the portal; manager thread only

}  // namespace

int rc_build_cmd_head(CLOUD_CMD_HEADER* header, char** position, i32* remaining, u32 length, u16 command) {
    // Checked before the counter moves, so a refused head uses up no sequence number.
    if (*remaining < CLOUD_CMD_HEADER_SIZE) return ERR_BUFFER_TOO_SMALL;
    header->version = CLOUD_VERSION_RC;
    header->sequence = g_rc_sequence++;
    header->length = length;
    header->client_word = yb_get_version_num();
    header->reserved = 0;
    header->command = command;
    CLOUD_WRITER writer;
    writer.position = *position;
    writer.remaining = *remaining;
    writer.error = SUCCESS;
    cloud_put_cmd_header(&writer, header);
    *position = writer.position;
    *remaining = writer.remaining;
    return writer.error;
}

int rc_parse_cmd_head(char** position, i32* remaining, CLOUD_CMD_HEADER* header) {
    CLOUD_READER reader{*position, *remaining, SUCCESS};
    cloud_get_cmd_header(&reader, header);
    cloud_reader_to_cursor(&reader, position, remaining);
    return reader.error;
}

int rc_msg_decode(const char* buffer, u32 length, char** out) {
    *out = nullptr;
    if (buffer == nullptr || length < CLOUD_CLEAR_SIZE) return -1;
    // The received length is room enough: deciphering takes the pad away and adds no bytes.
    char* plain = static_cast<char*>(mx_malloc_wrap(length));
    if (plain == nullptr) return -1;
    const int total = cloud_decipher_strict(buffer, length, plain);
    if (total < 0) {
        mx_free_wrap(plain);
        return -1;
    }
    *out = plain;
    return total;
}

int rc_msg_encode(const char* buffer, u32 length, char** out, u32 /*flags*/) {
    *out = nullptr;
    if (buffer == nullptr || length < CLOUD_CMD_HEADER_SIZE) return -1;
    // The length check above keeps this subtraction from wrapping. The buffer is sized for the
    // cipher text, not the plain text, because the packet is enciphered in place.
    const u64 wire = CLOUD_CLEAR_SIZE + cloud_cipher_length(length - CLOUD_CLEAR_SIZE);
    if (wire > 0x7FFFFFF0u) return -1;
    char* packet = static_cast<char*>(mx_malloc_wrap(static_cast<u32>(wire)));
    if (packet == nullptr) return -1;
    memcpy(packet, buffer, length);
    // Goes in as the plain length and comes back as the length on the wire.
    u32 total = length;
    if (cloud_encipher_in_place(packet, &total) != SUCCESS) {
        mx_free_wrap(packet);
        return -1;
    }
    *out = packet;
    return static_cast<int>(total);
}

int rc_msg_validator(const char* buffer, u32 available) {
    if (available < CLOUD_CLEAR_SIZE) return CLOUD_CLEAR_SIZE;
    if (memcmp(buffer, "HTTP", 4) == 0) return mx_msg_validator_http(buffer, available);
    // Added in 64 bits: a length word of 0xFFFFFFFF gives 4294967307 and is refused, where 32 bits
    // would wrap to 11.
    const u64 total = static_cast<u64>(CLOUD_CLEAR_SIZE) + cloud_length_field(buffer);
    if (total > CLOUD_MESSAGE_CAP) return MX_ERR_FRAMING;
    return static_cast<int>(total);
}

int rc_packet_begin(RC_PACKET* packet, u16 command, u64 body_size) {
    memset(packet, 0, sizeof(*packet));
    const u64 total = CLOUD_CMD_HEADER_SIZE + body_size;
    if (total > 0x7FFFFFF0u) return -1;
    packet->buffer = static_cast<char*>(mx_malloc_wrap(static_cast<u32>(total)));
    if (packet->buffer == nullptr) return ERR_OUT_OF_MEMORY;
    packet->length = static_cast<u32>(total);
    char* position = packet->buffer;
    i32 remaining = static_cast<i32>(total);
    CLOUD_CMD_HEADER header;
    // With a body of 10 bytes the total is 30, the length word is 18, and 10 bytes remain for the
    // writer.
    rc_build_cmd_head(&header, &position, &remaining, packet->length - CLOUD_CLEAR_SIZE, command);
    packet->writer.position = position;
    packet->writer.remaining = remaining;
    packet->writer.error = SUCCESS;
    return SUCCESS;
}

int rc_packet_finish(RC_PACKET* packet, char** buffer, u32* length) {
    const int ret = cloud_writer_finish(&packet->writer);
    if (ret != SUCCESS) {
        mx_free_wrap(packet->buffer);
        packet->buffer = nullptr;
        return ret;
    }
    *buffer = packet->buffer;
    *length = packet->length;
    // The caller owns the buffer from here on.
    packet->buffer = nullptr;
    return SUCCESS;
}
