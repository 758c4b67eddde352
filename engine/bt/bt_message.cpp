// BitTorrent peer wire messages: builders, parsers and the checks of what a peer sends. Engine thread.

#include "engine/bt/bt_message.h"

#include <string.h>

#include "engine/bt/bt_errors.h"
#include "engine/hub/peer_command.h"
#include "platform/bencode.h"
#include "platform/bytebuffer.h"
#include "platform/byte_order.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/random.h"

namespace {

// Builders clear the caller's outputs, write into one exactly sized buffer through MessageWriter
// and hand it over, to be released with yb_free. For receiving, bt_extract_message_length reads
// the length field first, and the other parsers then get the message without it, starting at the
// id; the handshake has neither and is parsed whole. Those parsers check sizes but not the id, so
// the caller must choose the right one by it. Numbers travel in big-endian order. The checks at
// the end decide from parsed values whether a peer is acceptable.
const char kProtocol[] = "BitTorrent protocol";
// Without the terminator: 19, which is also the first byte of a handshake.
const u32 kProtocolLength = sizeof kProtocol - 1;
const u32 kLengthField = 4;
const u8 kA0Payload[] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA9, 0xAA, 0xAD, 0xAC, 0xC0};
const u32 kPrivateWord = 28;  // the second word of A1 and A2
// "\x7C\xA8\xAC" and "Torrent 2.2.16": the version text peers of the family expect.
const char kVersion[] = "\x7C\xA8\xAC" "Torrent 2.2.16";
const u32 kRequestQueue = 512;
// The extension protocol bit, which metadata exchange depends on. It is set in our handshake and
// demanded from the peer in magnet mode.
const u8 kMagnetReservedByte5 = 0x10;

// A message being written into a new buffer of its exact size; the buffer is freed unless handed out.
class MessageWriter {
public:
    // Covers each early return of a builder. After finish the pointer is null, so the caller's
    // buffer is not touched.
    ~MessageWriter() { yb_free(buffer_); }
    MessageWriter() = default;
    // A copy would hold the same pointer, and both destructors would free it.
    MessageWriter(const MessageWriter&) = delete;
    MessageWriter& operator=(const MessageWriter&) = delete;

    // Call it once per writer: a second start would overwrite buffer_ and lose the first block.
    int start(u32 size) {
        void* block = nullptr;
        int ret = yb_malloc(size, &block);
        if (ret != SUCCESS) return ret;
        buffer_ = static_cast<char*>(block);
        size_ = size;
        position_ = buffer_;
        remaining_ = static_cast<i32>(size);
        return SUCCESS;
    }
    // A message head: the length of what follows the field, then the id.
    int start_message(u32 payload_size, u8 id) {
        // The field does not count itself. A "have" with 4 payload bytes takes 4 + 1 + 4 = 9 bytes
        // and carries the length 5.
        int ret = start(kLengthField + 1 + payload_size);
        if (ret == SUCCESS) ret = u32_field(1 + payload_size);
        if (ret == SUCCESS) ret = u8_field(id);
        return ret;
    }
    // This and the next setters move position_ forward and lower remaining_. The casts only suit
    // the helpers' signed parameters; the bits stay the same.
    int u8_field(u8 value) { return yb_set_int8(&position_, &remaining_, static_cast<char>(value)); }
    int u16_field(u16 value) { return yb_set_int16_to_bg(&position_, &remaining_, static_cast<i16>(value)); }
    int u32_field(u32 value) { return yb_set_int32_to_bg(&position_, &remaining_, static_cast<i32>(value)); }
    int bytes(const void* data, u32 count) {
        // With a count of 0 data may be null, as for a piece message with an empty block.
        return count == 0 ? SUCCESS : yb_set_bytes(&position_, &remaining_, data, count);
    }
    // The whole buffer goes to the caller; 1424 when it was not filled exactly.
    int finish(char** out, u32* out_len) {
        // Catches a builder whose fields do not add up to the size it gave to start; without this,
        // unwritten bytes would go out to the peer.
        if (remaining_ != 0) return ERR_BUFFER_TOO_SMALL;
        *out = buffer_;
        *out_len = size_;
        // Ownership passes to the caller here; left in place, the pointer would be freed by the
        // destructor.
        buffer_ = nullptr;
        return SUCCESS;
    }

private:
    // Owned by the writer until finish hands it out.
    char* buffer_ = nullptr;
    u32 size_ = 0;
    char* position_ = nullptr;
    // Bytes still to be written; it must be exactly 0 at finish.
    i32 remaining_ = 0;
};

// Builders call this first in their argument test, so the outputs are already null and 0 when
// another argument is refused or a later step fails. A caller never sees a stale pointer.
bool valid_out(char** out, u32* out_len) {
    if (out == nullptr || out_len == nullptr) return false;
    *out = nullptr;
    *out_len = 0;
    return true;
}

// Declared ahead because the public functions use these helpers, while their bodies stand at the
// end.
int build_empty_message(char** out, u32* out_len, u8 id);
int build_request_like(char** out, u32* out_len, u8 id, const BT_PIECE_REQUEST* request);
int build_extended(char** out, u32* out_len, u8 extended_id, BENCODE_OBJECT* dict);
int parse_request_like(const u8* data, u32 count, BT_PIECE_REQUEST* request);
bool dict_int(BENCODE_OBJECT* dict, const char* key, u64* value);

}  // namespace

// ---- builders ----

int bt_build_handshake_cmd(char** out, u32* out_len, const u8* info_hash, u32 magnet_mode) {
    if (!valid_out(out, out_len) || info_hash == nullptr) return ERR_INVALID_ARGUMENT;
    u8 peer_id[BT_PEER_ID_SIZE];
    // Fetched before the buffer is allocated, so a missing id costs nothing to undo.
    int ret = bt_get_local_peerid(peer_id, sizeof peer_id);
    if (ret != SUCCESS) return ret;
    // Byte 5 announces the extension protocol in magnet mode only; the last byte's 0x01 is the DHT
    // bit.
    const u8 reserved[BT_RESERVED_SIZE] = {0x65, 0x78, 0, 0, 0, magnet_mode ? kMagnetReservedByte5 : u8{0}, 0, 0x01};
    MessageWriter w;
    // The fields are 1 + 19 + 8 + 20 + 20 = 68 bytes with no length field, hence start and not
    // start_message.
    ret = w.start(BT_HANDSHAKE_SIZE);
    // The chain used by all builders: after the first failure the remaining steps are skipped and
    // the writer frees the buffer.
    if (ret == SUCCESS) ret = w.u8_field(kProtocolLength);
    if (ret == SUCCESS) ret = w.bytes(kProtocol, kProtocolLength);
    if (ret == SUCCESS) ret = w.bytes(reserved, sizeof reserved);
    if (ret == SUCCESS) ret = w.bytes(info_hash, BT_INFO_HASH_SIZE);
    if (ret == SUCCESS) ret = w.bytes(peer_id, sizeof peer_id);
    return ret == SUCCESS ? w.finish(out, out_len) : ret;
}

int bt_build_keepalive_cmd(char** out, u32* out_len) {
    if (!valid_out(out, out_len)) return ERR_INVALID_ARGUMENT;
    MessageWriter w;
    // A keepalive is just a zero length without an id, so start_message would not fit.
    int ret = w.start(kLengthField);
    if (ret == SUCCESS) ret = w.u32_field(0);
    return ret == SUCCESS ? w.finish(out, out_len) : ret;
}

int bt_build_choke_cmd(char** out, u32* out_len, u32 choke) {
    // Only exactly 1 chokes; 0, 2 or another value builds an unchoke.
    return build_empty_message(out, out_len, choke == 1 ? BT_MSG_CHOKE : BT_MSG_UNCHOKE);
}

int bt_build_interested_cmd(char** out, u32* out_len, u32 interested) {
    // As with choke, each value other than 1 means not interested.
    return build_empty_message(out, out_len, interested == 1 ? BT_MSG_INTERESTED : BT_MSG_NOT_INTERESTED);
}

int bt_build_have_cmd(char** out, u32* out_len, u32 piece) {
    if (!valid_out(out, out_len)) return ERR_INVALID_ARGUMENT;
    MessageWriter w;
    int ret = w.start_message(4, BT_MSG_HAVE);
    if (ret == SUCCESS) ret = w.u32_field(piece);
    return ret == SUCCESS ? w.finish(out, out_len) : ret;
}

int bt_build_bitfield_cmd(char** out, u32* out_len, const BITMAP* pieces) {
    if (!valid_out(out, out_len) || pieces == nullptr) return ERR_INVALID_ARGUMENT;
    const u32 bit_count = bitmap_bit_count(pieces);
    // Rounded up by testing the remainder, as adding 7 first could wrap near the top of u32. Ten
    // pieces need 2 bytes.
    const u32 byte_count = bit_count / 8 + (bit_count % 8 != 0);
    // With no pieces a null bit array is accepted, and the message is only its head.
    if (byte_count > 0 && bitmap_get_bits(pieces) == nullptr) return ERR_INVALID_ARGUMENT;
    MessageWriter w;
    int ret = w.start_message(byte_count, BT_MSG_BITFIELD);
    // All bytes but the last are copied unchanged; the last one needs masking.
    if (ret == SUCCESS && byte_count > 1) ret = w.bytes(bitmap_get_bits(pieces), byte_count - 1);
    // Peers drop a connection whose bitfield sets bits past the piece count.
    if (ret == SUCCESS && byte_count > 0) {
        const u32 spare = byte_count * 8 - bit_count;
        // Pieces are numbered from the high bit down, so the unused bits are the low ones. For 10
        // pieces spare is 6, and the mask's low byte 0xC0 keeps the top two bits.
        const u8 last = static_cast<u8>(bitmap_get_bits(pieces)[byte_count - 1] & (0xFF << spare));
        ret = w.u8_field(last);
    }
    return ret == SUCCESS ? w.finish(out, out_len) : ret;
}

int bt_build_request_cmd(char** out, u32* out_len, const BT_PIECE_REQUEST* request) {
    return build_request_like(out, out_len, BT_MSG_REQUEST, request);
}

int bt_build_cancel_cmd(char** out, u32* out_len, const BT_PIECE_REQUEST* request) {
    return build_request_like(out, out_len, BT_MSG_CANCEL, request);
}

int bt_build_piece_cmd(char** out, u32* out_len, const BT_PIECE_REQUEST* request, const char* block) {
    if (!valid_out(out, out_len) || request == nullptr || (block == nullptr && request->length > 0))
        return ERR_INVALID_ARGUMENT;
    // Keeps the sums for the buffer size and the length field from wrapping, which would allocate
    // a small buffer for a huge block.
    if (request->length > UINT32_MAX - kLengthField - BT_PIECE_HEAD_SIZE) return ERR_INVALID_ARGUMENT;
    MessageWriter w;
    // The 8 are the index and the offset. A block of 16,384 bytes gives the length 16,393 and a
    // buffer of 16,397.
    int ret = w.start_message(8 + request->length, BT_MSG_PIECE);
    if (ret == SUCCESS) ret = w.u32_field(request->index);
    if (ret == SUCCESS) ret = w.u32_field(request->begin);
    if (ret == SUCCESS) ret = w.bytes(block, request->length);
    return ret == SUCCESS ? w.finish(out, out_len) : ret;
}

int bt_build_ex_handshake_cmd(char** out, u32* out_len) {
    if (!valid_out(out, out_len)) return ERR_INVALID_ARGUMENT;
    u16 tcp_port = 0;
    // Starts at 0, so that is what "p" carries if no port is filled in.
    res_query_get_ptl_ports(&tcp_port, nullptr);
    BencodeTree dict, extensions;
    int ret = bc_dict_create(dict.out());
    if (ret == SUCCESS) ret = bc_dict_create(extensions.out());
    // These are the numbers we choose: the peer puts them into the extended messages it sends us.
    // For the other direction the peer's own numbers count.
    if (ret == SUCCESS) ret = bc_dict_set_int(extensions.get(), "ut_metadata", BT_UT_METADATA_ID);
    if (ret == SUCCESS) ret = bc_dict_set_int(extensions.get(), "ut_pex", BT_UT_PEX_ID);
    if (ret == SUCCESS) ret = bc_dict_set_int(extensions.get(), "ut_holepunch", BT_UT_HOLEPUNCH_ID);
    if (ret == SUCCESS) ret = bc_dict_set_int(extensions.get(), "upload_only", BT_UPLOAD_ONLY_ID);
    if (ret == SUCCESS) ret = bc_dict_set_int(dict.get(), "e", 0);
    // Attached only when its entries are complete; it is not used on its own afterwards.
    if (ret == SUCCESS) ret = bc_dict_set_tree(dict.get(), "m", &extensions);
    if (ret == SUCCESS) ret = bc_dict_set_int(dict.get(), "p", tcp_port);
    if (ret == SUCCESS) ret = bc_dict_set_int(dict.get(), "reqq", kRequestQueue);
    // The length is given without the terminator, which is not part of the text on the wire.
    if (ret == SUCCESS) ret = bc_dict_set_str(dict.get(), "v", kVersion, sizeof kVersion - 1);
    if (ret != SUCCESS) return yb_pass_up(ret);
    return build_extended(out, out_len, BT_EXTENDED_HANDSHAKE_ID, dict.get());
}

// ut_metadata_id is the number from the peer's extended handshake, not our own BT_UT_METADATA_ID.
int bt_build_metadata_request_cmd(char** out, u32* out_len, u8 ut_metadata_id, u32 piece) {
    if (!valid_out(out, out_len)) return ERR_INVALID_ARGUMENT;
    BencodeTree dict;
    int ret = bc_dict_create(dict.out());
    // Type 0 is a request; the answer that bt_extract_metadata accepts has type 1.
    if (ret == SUCCESS) ret = bc_dict_set_int(dict.get(), "msg_type", 0);
    if (ret == SUCCESS) ret = bc_dict_set_int(dict.get(), "piece", piece);
    if (ret != SUCCESS) return yb_pass_up(ret);
    return build_extended(out, out_len, ut_metadata_id, dict.get());
}

int bt_build_a0_cmd(char** out, u32* out_len) {
    if (!valid_out(out, out_len)) return ERR_INVALID_ARGUMENT;
    MessageWriter w;
    int ret = w.start_message(sizeof kA0Payload, BT_MSG_PRIVATE_A0);
    if (ret == SUCCESS) ret = w.bytes(kA0Payload, sizeof kA0Payload);
    return ret == SUCCESS ? w.finish(out, out_len) : ret;
}

int bt_build_a1_cmd(char** out, u32* out_len) {
    if (!valid_out(out, out_len)) return ERR_INVALID_ARGUMENT;
    MessageWriter w;
    // Twelve bytes are the three 32-bit words that follow.
    int ret = w.start_message(12, BT_MSG_PRIVATE_A1);
    if (ret == SUCCESS) ret = w.u32_field(0);
    if (ret == SUCCESS) ret = w.u32_field(kPrivateWord);
    if (ret == SUCCESS) ret = w.u32_field(0);
    return ret == SUCCESS ? w.finish(out, out_len) : ret;
}

int bt_build_a2_cmd(char** out, u32* out_len, const u8* peer_id, u32 ipv4, u16 port) {
    if (!valid_out(out, out_len) || peer_id == nullptr) return ERR_INVALID_ARGUMENT;
    MessageWriter w;
    // Two words, the peer id, the address, then the port with two zero bytes to fill its word.
    int ret = w.start_message(8 + BT_PEER_ID_SIZE + 4 + 4, BT_MSG_PRIVATE_A2);
    if (ret == SUCCESS) ret = w.u32_field(0);
    if (ret == SUCCESS) ret = w.u32_field(kPrivateWord);
    if (ret == SUCCESS) ret = w.bytes(peer_id, BT_PEER_ID_SIZE);
    // The address is copied in the byte order it has in memory, while the port is converted to
    // big-endian.
    if (ret == SUCCESS) ret = w.bytes(&ipv4, 4);
    if (ret == SUCCESS) ret = w.u16_field(port);
    if (ret == SUCCESS) ret = w.u16_field(0);
    return ret == SUCCESS ? w.finish(out, out_len) : ret;
}

// The answer to A1 is an A2 message with our own peer id, address 0 and a random port value.
int bt_build_a1_answer_cmd(char** out, u32* out_len) {
    if (!valid_out(out, out_len)) return ERR_INVALID_ARGUMENT;
    u8 peer_id[BT_PEER_ID_SIZE];
    int ret = bt_get_local_peerid(peer_id, sizeof peer_id);
    if (ret != SUCCESS) return ret;
    u32 random = 0;
    // The plain generator steps in when random bytes cannot be had, so the answer is still sent.
    if (yb_random_bytes(&random, sizeof random) != SUCCESS) random = static_cast<u32>(yb_rand());
    // The remainder lies between 0 and 65,534 and so fits the 16-bit field.
    return bt_build_a2_cmd(out, out_len, peer_id, 0, static_cast<u16>(random % 65535));
}

// ---- parsers ----

int bt_extract_message_length(const u8* head, u32 count, u32* length) {
    if (head == nullptr || length == nullptr) return ERR_INVALID_ARGUMENT;
    // Fewer than four bytes cannot hold the field, and -1 keeps this apart from a length that is
    // too large.
    if (count < kLengthField) return -1;
    const u32 value = yb_load_be32(head);
    // Refused here, before the value can be used to size a buffer. A length of 0 passes: it is a
    // keepalive.
    if (value > BT_MAX_MESSAGE_LENGTH) return BT_ERR_MESSAGE_LENGTH;
    *length = value;
    return SUCCESS;
}

int bt_extract_handshake_cmd(const u8* data, u32 count, u8* info_hash, u8* peer_id, u8* reserved) {
    if (data == nullptr) return ERR_INVALID_ARGUMENT;
    // The size is tested first, so an empty or short input is never read. Only the exact handshake
    // size is accepted, not a longer buffer that begins with one.
    if (count != BT_HANDSHAKE_SIZE || data[0] != kProtocolLength || memcmp(data + 1, kProtocol, kProtocolLength) != 0)
        return -1;
    const u8* at = data + 1 + kProtocolLength;
    // Each output is optional. The reserved bytes start at offset 20, the hash at 28 and the peer
    // id at 48.
    if (reserved != nullptr) memcpy(reserved, at, BT_RESERVED_SIZE);
    if (info_hash != nullptr) memcpy(info_hash, at + BT_RESERVED_SIZE, BT_INFO_HASH_SIZE);
    if (peer_id != nullptr) memcpy(peer_id, at + BT_RESERVED_SIZE + BT_INFO_HASH_SIZE, BT_PEER_ID_SIZE);
    return SUCCESS;
}

int bt_extract_have_cmd(const u8* data, u32 count, u32* piece) {
    if (data == nullptr || piece == nullptr) return ERR_INVALID_ARGUMENT;
    // The count includes the id, as in the parsers below, so the number starts at data + 1.
    if (count != 1 + 4) return -1;
    *piece = yb_load_be32(data + 1);
    return SUCCESS;
}

int bt_extract_request_cmd(const u8* data, u32 count, BT_PIECE_REQUEST* request) {
    // Request and cancel have the same layout and differ in their id alone.
    return parse_request_like(data, count, request);
}

int bt_extract_cancel_cmd(const u8* data, u32 count, BT_PIECE_REQUEST* request) {
    return parse_request_like(data, count, request);
}

int bt_extract_piece_cmd(const u8* data, u32 count, u32* index, u32* begin) {
    if (data == nullptr || index == nullptr || begin == nullptr) return ERR_INVALID_ARGUMENT;
    // Only the head is expected here, the id and two numbers; the block's bytes must not be
    // counted in.
    if (count != BT_PIECE_HEAD_SIZE) return -1;
    *index = yb_load_be32(data + 1);
    *begin = yb_load_be32(data + 5);
    return SUCCESS;
}

int bt_extract_port_cmd(const u8* data, u32 count, u16* port) {
    if (data == nullptr || port == nullptr) return ERR_INVALID_ARGUMENT;
    if (count != 1 + 2) return -1;
    *port = static_cast<u16>((data[1] << 8) | data[2]);
    return SUCCESS;
}

// Nothing is copied: bits points into data and is good only as long as that buffer. A message with
// just the id gives 0 bytes.
int bt_extract_bitfield_cmd(const u8* data, u32 count, const u8** bits, u32* bit_bytes) {
    if (data == nullptr || bits == nullptr || bit_bytes == nullptr) return ERR_INVALID_ARGUMENT;
    if (count < 1) return -1;
    *bits = data + 1;
    *bit_bytes = count - 1;
    return SUCCESS;
}

// The outputs are written only for values that are found, so the caller must set them beforehand.
// Left at 0, they are refused by bt_check_ex_handshake.
int bt_extract_ex_handshake_cmd(const u8* data, u32 count, u8* ut_metadata_id, u64* metadata_size) {
    if (data == nullptr || ut_metadata_id == nullptr || metadata_size == nullptr) return ERR_INVALID_ARGUMENT;
    // The message id and the extended id come before the dictionary.
    if (count < 2) return -1;
    BencodeTree tree;
    u32 used = 0;
    // A dictionary that does not parse is no error for the caller; it simply tells nothing about
    // the peer.
    if (bc_parse_dict(data + 2, count - 2, &tree, &used) != SUCCESS) return SUCCESS;
    BENCODE_OBJECT* extensions = bc_dict_find(tree.get(), "m", BENCODE_KIND_DICT);
    u64 value = 0;
    // An id has to fit one byte. A larger one is ignored, since 258 cut down would become 2 and
    // name another extension.
    if (extensions != nullptr && dict_int(extensions, "ut_metadata", &value) && value <= 0xFF)
        *ut_metadata_id = static_cast<u8>(value);
    // The size is looked for inside "m" first and then at the top level; if both are there, the
    // one inside "m" counts.
    if ((extensions != nullptr && dict_int(extensions, "metadata_size", &value)) ||
        dict_int(tree.get(), "metadata_size", &value))
        *metadata_size = value;
    return SUCCESS;
}

// The message is a dictionary followed directly by the raw piece. The outputs are set only after
// all tests have passed, and raw points into data without a copy.
int bt_extract_metadata(const u8* data, u32 count, u32* piece, const u8** raw, u32* raw_len) {
    if (data == nullptr || piece == nullptr || raw == nullptr || raw_len == nullptr) return ERR_INVALID_ARGUMENT;
    if (count < 2) return BT_ERR_METADATA_MESSAGE;
    const u8* payload = data + 2;
    const u32 payload_len = count - 2;
    BencodeTree tree;
    u32 used = 0;
    if (bc_parse_dict(payload, payload_len, &tree, &used) != SUCCESS) return BT_ERR_METADATA_MESSAGE;
    u64 msg_type = 0, number = 0;
    // Only type 1, which carries data, is accepted; a reject of type 2 ends here with the same
    // error as a broken message.
    if (!dict_int(tree.get(), "msg_type", &msg_type) || msg_type != 1) return BT_ERR_METADATA_MESSAGE;
    // Cut down to u32, a larger number would name another piece.
    if (!dict_int(tree.get(), "piece", &number) || number > BT_MAX_METADATA_PIECE) return BT_ERR_METADATA_MESSAGE;
    // Keeps the subtraction for raw_len from wrapping. With 98 payload bytes and a dictionary of
    // 45, the raw piece has 53.
    if (used > payload_len) return BT_ERR_METADATA_MESSAGE;
    *piece = static_cast<u32>(number);
    *raw = payload + used;
    *raw_len = payload_len - used;
    return SUCCESS;
}

// ---- checks ----

int bt_check_peer_handshake(const u8* data, u32 count, const u8* info_hash, u32 magnet_mode, u8* peer_id) {
    if (data == nullptr || info_hash == nullptr) return ERR_INVALID_ARGUMENT;
    u8 their_hash[BT_INFO_HASH_SIZE], their_id[BT_PEER_ID_SIZE], reserved[BT_RESERVED_SIZE], own_id[BT_PEER_ID_SIZE];
    if (bt_extract_handshake_cmd(data, count, their_hash, their_id, reserved) != SUCCESS) return -1;
    // The peer has to name the same torrent; a valid handshake for another one is refused.
    if (memcmp(their_hash, info_hash, BT_INFO_HASH_SIZE) != 0) return -1;
    // Our own id: a connection to ourselves.
    if (bt_get_local_peerid(own_id, sizeof own_id) != SUCCESS || memcmp(their_id, own_id, BT_PEER_ID_SIZE) == 0)
        return -1;
    // In magnet mode byte 5 must equal 0x10 exactly, so a peer with further bits set there is
    // refused too. The peer id must also begin "-UT".
    if (magnet_mode && (reserved[5] != kMagnetReservedByte5 || !bt_is_UT_peer(their_id))) return -1;
    // Written only when all tests have passed, so a refused peer leaves the caller's buffer
    // unchanged.
    if (peer_id != nullptr) memcpy(peer_id, their_id, BT_PEER_ID_SIZE);
    return SUCCESS;
}

int bt_check_ex_handshake(u8 ut_metadata_id, u64 metadata_size, u32* piece_count) {
    if (piece_count == nullptr) return ERR_INVALID_ARGUMENT;
    // Zero in either one means that the peer offered no metadata exchange or no size, so there is
    // nothing to request.
    if (ut_metadata_id == 0 || metadata_size == 0) return BT_ERR_MESSAGE_LENGTH;
    // Rounded up by the remainder, which cannot overflow even for a huge size sent by the peer.
    // With pieces of 16,384 bytes, 40,000 bytes make 3.
    const u64 pieces = metadata_size / BT_METADATA_PIECE_SIZE + (metadata_size % BT_METADATA_PIECE_SIZE != 0);
    // The limit is tested in 64 bits, before the cast below could cut a large count down to an
    // acceptable one.
    if (pieces > BT_MAX_METADATA_SIZE / BT_METADATA_PIECE_SIZE) return BT_ERR_MESSAGE_LENGTH;
    *piece_count = static_cast<u32>(pieces);
    return SUCCESS;
}

// Reads three bytes without a terminator, so a raw peer id can be passed; null answers 0.
int bt_is_UT_peer(const u8* peer_id) { return peer_id != nullptr && memcmp(peer_id, "-UT", 3) == 0 ? 1 : 0; }

int bt_is_bitcomet_peer(const u8* peer_id) {
    if (peer_id == nullptr) return 0;
    // Two forms of id are recognised, so at least four bytes must be readable.
    return memcmp(peer_id, "-BC", 3) == 0 || memcmp(peer_id, "exbc", 4) == 0 ? 1 : 0;
}

namespace {

int build_empty_message(char** out, u32* out_len, u8 id) {
    if (!valid_out(out, out_len)) return ERR_INVALID_ARGUMENT;
    MessageWriter w;
    // No payload: five bytes in all, with the length 1 for the id.
    int ret = w.start_message(0, id);
    return ret == SUCCESS ? w.finish(out, out_len) : ret;
}

int build_request_like(char** out, u32* out_len, u8 id, const BT_PIECE_REQUEST* request) {
    if (!valid_out(out, out_len) || request == nullptr) return ERR_INVALID_ARGUMENT;
    MessageWriter w;
    // Three 32-bit words make 12, so the message has 17 bytes and the length 13.
    int ret = w.start_message(12, id);
    if (ret == SUCCESS) ret = w.u32_field(request->index);
    if (ret == SUCCESS) ret = w.u32_field(request->begin);
    if (ret == SUCCESS) ret = w.u32_field(request->length);
    return ret == SUCCESS ? w.finish(out, out_len) : ret;
}

// u32 (dictionary length + 2), 20, the extended id, the dictionary written in key order.
int build_extended(char** out, u32* out_len, u8 extended_id, BENCODE_OBJECT* dict) {
    // The dictionary is written here first because its size must be known before the exact buffer
    // is allocated. It also bounds what an extended message can carry.
    char room[BT_EX_HANDSHAKE_ROOM];
    u32 written = 0;
    int ret = bc_dict_to_str(dict, room, sizeof room, &written);
    if (ret != SUCCESS) return yb_pass_up(ret);
    MessageWriter w;
    // The additional byte is the extended id, which stands between the message id and the
    // dictionary.
    ret = w.start_message(1 + written, BT_MSG_EXTENDED);
    if (ret == SUCCESS) ret = w.u8_field(extended_id);
    if (ret == SUCCESS) ret = w.bytes(room, written);
    return ret == SUCCESS ? w.finish(out, out_len) : ret;
}

int parse_request_like(const u8* data, u32 count, BT_PIECE_REQUEST* request) {
    if (data == nullptr || request == nullptr) return ERR_INVALID_ARGUMENT;
    // The id and three words, 13 bytes; both shorter and longer messages are refused before
    // request is touched.
    if (count != 1 + 12) return -1;
    request->index = yb_load_be32(data + 1);
    request->begin = yb_load_be32(data + 5);
    request->length = yb_load_be32(data + 9);
    return SUCCESS;
}

// An integer value of the dictionary; false when the key is missing or holds another kind.
bool dict_int(BENCODE_OBJECT* dict, const char* key, u64* value) {
    // Asking for the integer kind is what makes the cast below valid. On false the value stays as
    // it was, so callers can keep a default in it.
    BENCODE_OBJECT* found = bc_dict_find(dict, key, BENCODE_KIND_INT);
    if (found == nullptr) return false;
    *value = static_cast<BENCODE_INT*>(found)->value;
    return true;
}

}  // namespace
