// Piece arithmetic of a BitTorrent peer pipe: a torrent byte range split into block requests,
// the validity of a peer's upload request, the byte ranges a peer's bitfield or have makes
// downloadable, and the key of the connect manager's peer map. Every torrent offset is u64.
// Engine thread (pure calls, no state).
#pragma once

#include "engine/bt/bt_message.h"
#include "platform/bitmap.h"
#include "platform/types.h"

enum {
    BT_BLOCK_SIZE = 16384,   // the largest block asked for, and the largest request served
};

// The shape of a torrent as a pipe sees it.
typedef struct BT_PIECE_LAYOUT {
    u32 piece_length;   // not 0
    u32 piece_count;
    u64 total_size;     // the torrent's byte count
} BT_PIECE_LAYOUT;

// Byte count of one piece: piece length, or what is left for the last piece; 0 past the end.
u64 bt_piece_bytes(const BT_PIECE_LAYOUT* layout, u32 piece);

// Receives one block request, or one downloadable byte range; a result other than 0 stops the walk
// and is returned by it.
typedef int (*BT_BLOCK_SINK)(void* ctx, const BT_PIECE_REQUEST* block);
typedef int (*BT_RANGE_SINK)(void* ctx, u64 start, u64 length);

// Splits the torrent bytes [offset, offset + length) into blocks in order: each inside one piece and
// at most 16,384 bytes. 1624 for a null argument, a piece length of 0 or a range past the end.
int bt_split_blocks(const BT_PIECE_LAYOUT* layout, u64 offset, u32 length, BT_BLOCK_SINK sink, void* ctx);

// 1 when a peer may ask for the block: a length of 1 to 16,384 bytes that lies inside the torrent
// and inside one piece; else 0.
int bt_is_valid_upload_request(const BT_PIECE_LAYOUT* layout, const BT_PIECE_REQUEST* request);

// 1 when a piece message of `message_length` (its length field) carries exactly the block asked for.
int bt_piece_message_fits(u32 message_length, const BT_PIECE_REQUEST* request);

// Every maximal run of pieces set in `have` (piece count bits) as one torrent byte range, in order.
int bt_for_each_peer_run(const BT_PIECE_LAYOUT* layout, const BITMAP* have, BT_RANGE_SINK sink, void* ctx);

// The byte range that a have for `piece` (already set in `have`) makes downloadable: the piece with
// up to K consecutive pieces the peer has on either side, K = 16,384 / piece length for pieces
// below 16,384 bytes, else 1, so that a data unit over several small pieces becomes whole.
// 1624 for a piece not below the piece count.
int bt_have_range(const BT_PIECE_LAYOUT* layout, const BITMAP* have, u32 piece, u64* start, u64* length);

// The peer's key in the connect manager's maps, 31 bits, from 20 id bytes (the torrent's info
// hash), the 4 address bytes as stored (network order) and the whole port: two ports of one
// address never share a key. 1624 for a null argument.
int bt_get_peer_hash_value(u32 ip, u16 port, const u8* id, u32* out);
