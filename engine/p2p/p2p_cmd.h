// Commands of the box's own peer-to-peer protocol (one file between two peers, over a peer transport
// device): the 9-byte head, one builder per command the box sends, one reader per command it
// receives with the sender's version gates, and the range blocks of the interested response.
// Builders write behind the transport's head room (ptl_malloc_cmd_buffer); readers are bounded by
// the bytes they are given. Integers little-endian. No state; called by the P2P pipe on the engine
// thread (and by the fuzz target).
#pragma once

#include "engine/p2p/ptl_interface.h"
#include "platform/peer_id.h"
#include "platform/range.h"
#include "platform/types.h"

enum {
    P2P_PROTOCOL_VERSION = 62,  // the version of every command the box sends
    P2P_MIN_PEER_VERSION = 51,  // older commands end the pipe
    P2P_MAX_CMD_SIZE = 65536,   // whole command, head included
    P2P_CMD_HEADER_SIZE = 9,
    P2P_LENGTH_FIELD_END = 8,  // the length field counts the bytes after this offset
    P2P_GCID_SIZE = 20,
    P2P_MAX_IP_TEXT = 23,
    P2P_MAX_EXTRA = 255,
    P2P_PRODUCT_ID = 339967,
    P2P_CAPABILITY = 105,
    P2P_PIECE_SIZE = 8192,
    P2P_MAX_DATA_LENGTH = 65536,  // data bytes of one data response
    P2P_REQUEST_RESP_DATA_OFFSET = 22,  // data bytes from the start of a version 54+ data response
    P2P_REQUEST_RESP_OLD_DATA_OFFSET = 10,  // below version 54: head and result only
    P2P_REQUEST_RESP_TRAILER = 25,  // bytes after the data from version 58
    P2P_INTERESTED_RESP_BUFFER = 1024,
    P2P_RANGE_BLOCK_MAX = 17,  // descriptor, 8 position and 8 length bytes
    P2P_RANGE_BLOCK_MIN = 3,
    P2P_RESULT_REPEATED_HANDSHAKE = 105,
    P2P_RESULT_BUSY = 106,
};

// Command codes: byte 8 of every command.
enum : u8 {
    P2P_CMD_HANDSHAKE = 100,
    P2P_CMD_HANDSHAKE_RESP = 101,
    P2P_CMD_INTERESTED = 102,
    P2P_CMD_INTERESTED_RESP = 103,
    P2P_CMD_NOT_INTERESTED = 104,
    P2P_CMD_KEEPALIVE = 105,
    P2P_CMD_REQUEST = 106,
    P2P_CMD_REQUEST_RESP = 107,
    P2P_CMD_CANCEL = 108,
    P2P_CMD_CANCEL_RESP = 109,
    P2P_CMD_UNSUPPORTED = 112,
    P2P_CMD_CHOKE = 113,
    P2P_CMD_UNCHOKE = 114,
    P2P_CMD_FIN = 115,
    P2P_CMD_FIN_RESP = 116,
};

// Whole sizes of what the box sends (head included; the handshake and its response grow by their
// ip text and extra bytes, the data response by its data).
enum {
    P2P_HANDSHAKE_BASE_SIZE = 125,
    P2P_HANDSHAKE_RESP_BASE_SIZE = 80,
    P2P_INTERESTED_SIZE = 18,
    P2P_EMPTY_INTERESTED_RESP_SIZE = 14,
    P2P_REQUEST_SIZE = 56,
    P2P_REQUEST_RESP_BASE_SIZE = 47,
    P2P_HEADER_ONLY_SIZE = 9,
};

typedef struct P2P_CMD_HEADER {
    u32 version;
    u32 length;  // bytes after the length field, the code included
    u8 code;
} P2P_CMD_HEADER;

// The fields a peer of an older version does not send read as 0.
typedef struct P2P_HANDSHAKE_CMD {
    P2P_CMD_HEADER header;
    u32 connection_id;
    u8 gcid[P2P_GCID_SIZE];
    u64 file_size;
    char peer_id[PEER_ID_SIZE];
    char ip_text[P2P_MAX_IP_TEXT + 1];  // terminated
    u32 tcp_port;
    u32 product_id;
    u8 public_flag;  // from 52
    u32 capability;  // from 58
    u32 extra_length;  // from 61, at most P2P_MAX_EXTRA
    u8 extra[P2P_MAX_EXTRA];
} P2P_HANDSHAKE_CMD;

typedef struct P2P_HANDSHAKE_RESP_CMD {
    P2P_CMD_HEADER header;
    u8 result;  // nothing after it is read when it is not 0
    char peer_id[PEER_ID_SIZE];
    u32 product_id;
    u8 public_flag;  // from 52
    u32 capability;  // from 58
    u32 extra_length;  // from 60, at most P2P_MAX_EXTRA
    u8 extra[P2P_MAX_EXTRA];
} P2P_HANDSHAKE_RESP_CMD;

typedef struct P2P_INTERESTED_CMD {
    P2P_CMD_HEADER header;
    u32 min_range_length;  // bytes
    u32 max_ranges;
} P2P_INTERESTED_CMD;

// Head of an interested response; the range blocks follow (p2p_walk_range_blocks).
typedef struct P2P_INTERESTED_RESP_CMD {
    P2P_CMD_HEADER header;
    u32 block_count;
} P2P_INTERESTED_RESP_CMD;

typedef struct P2P_REQUEST_CMD {
    P2P_CMD_HEADER header;
    u64 position;
    u64 length;
    u32 piece_size;
} P2P_REQUEST_CMD;

// A data response's fields before its data. Below version 54 the position is not sent (0 here)
// and the data length is the head's length minus 2.
typedef struct P2P_REQUEST_RESP_CMD {
    P2P_CMD_HEADER header;
    u8 result;
    u64 position;
    u32 data_length;
} P2P_REQUEST_RESP_CMD;

// A new connection id for a handshake: unpredictable bytes with the top bit set. 0, or the random
// source's error.
int p2p_make_connection_id(u32* out);

// ---- builders: *buffer (ptl_free_cmd_buffer) of *length bytes, head room included, for the
// device's transport; 0, ERR_INVALID_ARGUMENT, the allocation's error (-1 for ERR_CODE_MINUS_ONE).
// The header fields of the records are not used: the box writes version 62, its own length and
// code. ----

// The ip text is cut at P2P_MAX_IP_TEXT, the extra at P2P_MAX_EXTRA bytes.
int build_handshake_cmd(const PTL_DEVICE* device, const P2P_HANDSHAKE_CMD* cmd, char** buffer, u32* length);
int build_handshake_resp_cmd(const PTL_DEVICE* device, const P2P_HANDSHAKE_RESP_CMD* cmd, char** buffer,
                             u32* length);
int build_interested_cmd(const PTL_DEVICE* device, const P2P_INTERESTED_CMD* cmd, char** buffer, u32* length);
// The empty answer (no ranges).
int build_interested_resp_cmd(const PTL_DEVICE* device, char** buffer, u32* length);
int build_keepalive_cmd(const PTL_DEVICE* device, char** buffer, u32* length);
int build_request_cmd(const PTL_DEVICE* device, const P2P_REQUEST_CMD* cmd, char** buffer, u32* length);
// Room for cmd->data_length (1 to P2P_MAX_DATA_LENGTH) data bytes, zero-filled, from
// *data_offset of the buffer (head room included); the upload side copies them in.
int build_request_resp_cmd(const PTL_DEVICE* device, const P2P_REQUEST_RESP_CMD* cmd, char** buffer, u32* length,
                           u32* data_offset);
int build_cancel_cmd(const PTL_DEVICE* device, char** buffer, u32* length);
int build_cancel_resp_cmd(const PTL_DEVICE* device, char** buffer, u32* length);
// choke 1 gives 113, anything else 114.
int build_choke_cmd(const PTL_DEVICE* device, int choke, char** buffer, u32* length);
int build_fin_resp_cmd(const PTL_DEVICE* device, char** buffer, u32* length);

// The interested response with ranges into a buffer of P2P_INTERESTED_RESP_BUFFER bytes behind the
// head room. checked null: a shared finished file, one block of the whole file_size. Else the
// checked units, skipping runs shorter than min_range_length bytes, each cut at file_size, at most
// max_ranges blocks and as many as fit. *length is the bytes to send. Errors as the builders.
int build_interested_resp_ranges_cmd(const PTL_DEVICE* device, const RANGE_LIST* checked, u64 file_size,
                                     u32 min_range_length, u32 max_ranges, char** buffer, u32* length);

// ---- readers: one whole command from its head, `length` bytes; the record is zero-filled
// first. 0, or P2P_ERR_BAD_CMD (a field past the end, a GCID length other than 20, a peer id
// length other than 16, an ip text over 23 bytes). ----

int extract_cmd_header(const char* data, u32 length, P2P_CMD_HEADER* out);
int extract_handshake_cmd(const char* data, u32 length, P2P_HANDSHAKE_CMD* out);
int extract_handshake_resp_cmd(const char* data, u32 length, P2P_HANDSHAKE_RESP_CMD* out);
int extract_interested_cmd(const char* data, u32 length, P2P_INTERESTED_CMD* out);
// Reads up to the count; *blocks and *blocks_left name the range block bytes.
int extract_interested_resp_cmd(const char* data, u32 length, P2P_INTERESTED_RESP_CMD* out, const char** blocks,
                                u32* blocks_left);
int extract_request_cmd(const char* data, u32 length, P2P_REQUEST_CMD* out);
// The fields before the data: 10 bytes below version 54, else 22. A data length of 0 or above
// P2P_MAX_DATA_LENGTH is returned as read; the caller ends the pipe.
int extract_request_resp_cmd(const char* data, u32 length, P2P_REQUEST_RESP_CMD* out);
int extract_cancel_resp_cmd(const char* data, u32 length, P2P_CMD_HEADER* out);

// Bytes before the data of a data response from a sender of this version.
u32 p2p_request_resp_head_size(u32 version);
// Bytes after the data (0 or P2P_REQUEST_RESP_TRAILER).
u32 p2p_request_resp_trailer_size(u32 version);

// ---- range blocks ----

// Writes one block into out (at least P2P_RANGE_BLOCK_MAX bytes); its size.
u32 p2p_put_range_block(u8* out, u64 position, u64 length);
// Reads one block at *data (left bytes) and moves past it. P2P_ERR_BAD_CMD when a nibble is 0 or
// above 8 or the bytes run out.
int p2p_get_range_block(const char** data, u32* left, u64* position, u64* length);
// Walks `count` blocks and hands each span's whole data units (pos_length_to_range2; a span past
// the file's end is cut there; file_size 0: the span's own end is the end) to on_range; units of
// no whole unit are skipped. The walk stops at the first on_range that does not answer 0 and
// returns that. P2P_ERR_BAD_CMD for a bad block, more blocks than the bytes can hold, or a
// position + length that overflows. Allocates nothing.
int p2p_walk_range_blocks(const char* blocks, u32 left, u32 count, u64 file_size,
                          int (*on_range)(void* context, RANGE range), void* context);
