// BitTorrent peer wire messages: the handshake, the length-prefixed messages, the extension
// handshake and metadata exchange, and three private messages for one client family. Builders give
// a whole message in a new yb_malloc buffer that the caller (the peer pipe's socket device) frees
// with yb_free after sending; parsers read a received message from strangers and never look
// beyond the byte count they are given. All integers on the wire are big-endian.
// Engine thread only (the extension messages use the bencode pools of the BitTorrent module).
#pragma once

#include "platform/bitmap.h"
#include "platform/bt_peer_id.h"
#include "platform/types.h"

enum BT_MESSAGE_ID {
    BT_MSG_CHOKE = 0,
    BT_MSG_UNCHOKE = 1,
    BT_MSG_INTERESTED = 2,
    BT_MSG_NOT_INTERESTED = 3,
    BT_MSG_HAVE = 4,
    BT_MSG_BITFIELD = 5,
    BT_MSG_REQUEST = 6,
    BT_MSG_PIECE = 7,
    BT_MSG_CANCEL = 8,
    BT_MSG_PORT = 9,
    BT_MSG_EXTENDED = 20,
    BT_MSG_PRIVATE_A0 = 0xA0,
    BT_MSG_PRIVATE_A1 = 0xA1,
    BT_MSG_PRIVATE_A2 = 0xA2,
};

enum {
    BT_HANDSHAKE_SIZE = 68,
    BT_INFO_HASH_SIZE = 20,
    BT_RESERVED_SIZE = 8,
    BT_MAX_MESSAGE_LENGTH = 0x3FFFF,   // the longest length field taken from a peer
    BT_PIECE_HEAD_SIZE = 9,            // id, index and begin of a piece message
    BT_EXTENDED_HANDSHAKE_ID = 0,      // extended id of the extension handshake
    BT_UT_METADATA_ID = 3,             // the id the box asks peers to use for metadata messages
    BT_UT_PEX_ID = 1,
    BT_UT_HOLEPUNCH_ID = 4,
    BT_UPLOAD_ONLY_ID = 2,
    BT_METADATA_PIECE_SIZE = 16384,
    BT_MAX_METADATA_SIZE = 10485760,   // 10 MiB of metadata pieces at most
    BT_MAX_METADATA_PIECE = 0x7FFFFFFF,
    BT_EX_HANDSHAKE_ROOM = 1024,       // work buffer of the extension handshake's dictionary
};

// One block request. In memory: index, length, begin; on the wire: index, begin, length.
typedef struct BT_PIECE_REQUEST {
    u32 index;
    u32 length;
    u32 begin;
} BT_PIECE_REQUEST;

// ---- Builders ----
// Each writes *out (a new buffer, freed again when a write into it fails) and *out_len; 0, 1025 out
// of memory, 1424 a buffer too small, 1624 a null argument.

// The 68-byte handshake with the local peer id; reserved byte 5 is 0x10 (extension protocol) only
// in magnet mode.
int bt_build_handshake_cmd(char** out, u32* out_len, const u8* info_hash, u32 magnet_mode);
// Four zero bytes.
int bt_build_keepalive_cmd(char** out, u32* out_len);
// choke 1 gives choke, anything else unchoke.
int bt_build_choke_cmd(char** out, u32* out_len, u32 choke);
// interested 1 gives interested, anything else not interested.
int bt_build_interested_cmd(char** out, u32* out_len, u32 interested);
int bt_build_have_cmd(char** out, u32* out_len, u32 piece);
// ceil(bit count / 8) bytes of the bitmap, spare bits of the last byte cleared; none for 0 pieces.
int bt_build_bitfield_cmd(char** out, u32* out_len, const BITMAP* pieces);
int bt_build_request_cmd(char** out, u32* out_len, const BT_PIECE_REQUEST* request);
int bt_build_cancel_cmd(char** out, u32* out_len, const BT_PIECE_REQUEST* request);
// The request's length bytes of block follow index and begin.
int bt_build_piece_cmd(char** out, u32* out_len, const BT_PIECE_REQUEST* request, const char* block);
// The extension handshake: {"e": 0, "m": {"ut_metadata": 3, "ut_pex": 1, "ut_holepunch": 4,
// "upload_only": 2}, "p": the peer transport layer's TCP port, "reqq": 512, "v": the version text},
// keys sorted. Also the bencode pools' errors.
int bt_build_ex_handshake_cmd(char** out, u32* out_len);
// {"msg_type": 0, "piece": piece} under the peer's ut_metadata id.
int bt_build_metadata_request_cmd(char** out, u32* out_len, u8 ut_metadata_id, u32 piece);
int bt_build_a0_cmd(char** out, u32* out_len);
int bt_build_a1_cmd(char** out, u32* out_len);
// ipv4 as stored, in network order.
int bt_build_a2_cmd(char** out, u32* out_len, const u8* peer_id, u32 ipv4, u16 port);
// The answer to a received A1: A2 with the local peer id, address 0.0.0.0 and a random port.
int bt_build_a1_answer_cmd(char** out, u32* out_len);

// ---- Parsers ----
// A message comes from its id byte on, with its byte count (the length field's value); the
// parsers skip the id byte (and, for extended messages, the extended id byte after it) and read
// nothing past count. -1 for a message of the wrong size or form, 1624 a null argument.

// The 4-byte length field of a message: -1 for fewer than 4 bytes; 15390 above 0x3FFFF.
int bt_extract_message_length(const u8* head, u32 count, u32* length);
// Exactly 68 bytes starting with 19 and "BitTorrent protocol"; each out may be null.
int bt_extract_handshake_cmd(const u8* data, u32 count, u8* info_hash, u8* peer_id, u8* reserved);
// Exactly 4 payload bytes.
int bt_extract_have_cmd(const u8* data, u32 count, u32* piece);
// Exactly 12 payload bytes.
int bt_extract_request_cmd(const u8* data, u32 count, BT_PIECE_REQUEST* request);
int bt_extract_cancel_cmd(const u8* data, u32 count, BT_PIECE_REQUEST* request);
// The 9 bytes of id, index and begin only (the block is read separately).
int bt_extract_piece_cmd(const u8* data, u32 count, u32* index, u32* begin);
// Exactly 2 payload bytes.
int bt_extract_port_cmd(const u8* data, u32 count, u16* port);
// The payload bytes (inside data) and their count.
int bt_extract_bitfield_cmd(const u8* data, u32 count, const u8** bits, u32* bit_bytes);
// The peer's "m" -> "ut_metadata" id and its "metadata_size" (inside "m" when there, else at the
// top level). A key that is missing or not an integer (an id above 255 too) leaves its out as the
// caller set it; so does a payload that is not a bencoded dictionary. 0; -1 without an extended id.
int bt_extract_ex_handshake_cmd(const u8* data, u32 count, u8* ut_metadata_id, u64* metadata_size);
// A metadata data message: its "piece" and the raw bytes behind the dictionary, up to the end of
// the message (*raw inside data). 15416 when the payload is not a bencoded dictionary, "msg_type"
// is not the integer 1, or "piece" is missing, not an integer or above 2^31 - 1.
int bt_extract_metadata(const u8* data, u32 count, u32* piece, const u8** raw, u32* raw_len);

// ---- Checks of what a peer sent ----

// A peer's handshake is taken when it parses, its info-hash is ours and its peer id is not our
// own; in magnet mode its reserved byte 5 must also be 0x10 and its peer id begin with "-UT".
// 0 with the peer id in *peer_id (may be null), else -1.
int bt_check_peer_handshake(const u8* data, u32 count, const u8* info_hash, u32 magnet_mode, u8* peer_id);
// A peer's extension handshake in magnet mode: a ut_metadata id (not 0) and a metadata size above
// 0 that in whole 16 KiB pieces is at most 10 MiB. 0 with the piece count, else 15390.
int bt_check_ex_handshake(u8 ut_metadata_id, u64 metadata_size, u32* piece_count);
// Client families by peer id (20 bytes): 1 for "-UT"; 1 for "-BC" or "exbc"; else 0.
int bt_is_UT_peer(const u8* peer_id);
int bt_is_bitcomet_peer(const u8* peer_id);
