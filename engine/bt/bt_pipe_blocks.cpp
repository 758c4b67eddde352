// Piece arithmetic of the BitTorrent peer pipe; see bt_pipe_blocks.h.
// Positions are formed in u64 before any product, so torrents over 4 GiB work on 32-bit boxes.

#include "engine/bt/bt_pipe_blocks.h"

#include <string.h>

#include <algorithm>

#include "platform/errors.h"

namespace {

// The index is widened before the multiplication; in 32 bits, piece 20,000 of 256 KiB would
// already wrap. Neither the layout nor the index is checked here, so callers do that first.
u64 piece_start(const BT_PIECE_LAYOUT* layout, u32 piece)
{
    return static_cast<u64>(piece) * layout->piece_length;
}

bool layout_ok(const BT_PIECE_LAYOUT* layout)
{
    return layout != nullptr && layout->piece_length != 0;
}

bool has_piece(const BITMAP* have, u32 piece)
{
    return bitmap_at(have, piece) == 1;
}

// Bytes from the start of first to the end of last, both included. Only last can be shorter than
// piece_length, so only its size is looked up.
u64 pieces_bytes(const BT_PIECE_LAYOUT* layout, u32 first, u32 last)
{
    return piece_start(layout, last) + bt_piece_bytes(layout, last) - piece_start(layout, first);
}

}  // namespace

// Gives 0 for a bad layout or index. With 32,768-byte pieces and 100,000 bytes in total, piece 3
// starts at 98,304 and has 1,696 bytes.
u64 bt_piece_bytes(const BT_PIECE_LAYOUT* layout, u32 piece)
{
    if (!layout_ok(layout) || piece >= layout->piece_count) return 0;
    u64 start = piece_start(layout, piece);
    if (start >= layout->total_size) return 0;
    return std::min<u64>(layout->piece_length, layout->total_size - start);
}

// Cuts a byte range into requests that never cross a piece boundary. With 32,768-byte pieces and a
// BT_BLOCK_SIZE of 16,384, offset 30,000 and length 20,000 give 2,768 bytes at the end of piece 0,
// then 16,384 and 848 in piece 1. A length of 0 succeeds without calling the sink.
int bt_split_blocks(const BT_PIECE_LAYOUT* layout, u64 offset, u32 length, BT_BLOCK_SINK sink, void* ctx)
{
    if (!layout_ok(layout) || sink == nullptr) return ERR_INVALID_ARGUMENT;
    // Testing offset first keeps the subtraction from wrapping, and no sum is formed that could
    // overflow.
    if (offset > layout->total_size || length > layout->total_size - offset) return ERR_INVALID_ARGUMENT;
    u64 left = length;
    while (left > 0) {
        BT_PIECE_REQUEST block;
        block.index = static_cast<u32>(offset / layout->piece_length);
        block.begin = static_cast<u32>(offset - piece_start(layout, block.index));
        u64 in_piece = layout->piece_length - block.begin;
        block.length = static_cast<u32>(std::min<u64>({left, static_cast<u64>(BT_BLOCK_SIZE), in_piece}));
        int rc = sink(ctx, &block);
        // The sink's error ends the split, but blocks it took earlier are not withdrawn.
        if (rc != 0) return rc;
        offset += block.length;
        left -= block.length;
    }
    return 0;
}

int bt_is_valid_upload_request(const BT_PIECE_LAYOUT* layout, const BT_PIECE_REQUEST* request)
{
    if (!layout_ok(layout) || request == nullptr) return 0;
    if (request->length == 0 || request->length > BT_BLOCK_SIZE) return 0;
    if (request->index >= layout->piece_count) return 0;
    u64 start = piece_start(layout, request->index) + request->begin;
    u64 end = start + request->length;
    if (start >= layout->total_size || end > layout->total_size) return 0;
    bool last_piece = request->index + 1 == layout->piece_count;
    if (!last_piece && static_cast<u64>(request->begin) + request->length > layout->piece_length) return 0;
    // end is exclusive, so end - 1 is the last byte asked for; a block that stops exactly on a
    // piece boundary still passes. The zero-length check above keeps end - 1 from falling before
    // start.
    if (start / layout->piece_length != (end - 1) / layout->piece_length) return 0;
    return 1;
}

int bt_piece_message_fits(u32 message_length, const BT_PIECE_REQUEST* request)
{
    if (request == nullptr) return 0;
    // The sum is made in 64 bits so that a huge request length cannot wrap round to match a small
    // message.
    return static_cast<u64>(message_length) == BT_PIECE_HEAD_SIZE + static_cast<u64>(request->length) ? 1 : 0;
}

// Joins neighbouring pieces the peer has into one range per run. With 32,768-byte pieces, 100,000
// bytes in total and bits 1, 1, 0, 1, the sink gets (0, 65,536) and then (98,304, 1,696). A
// nonzero sink result stops the walk and is returned.
int bt_for_each_peer_run(const BT_PIECE_LAYOUT* layout, const BITMAP* have, BT_RANGE_SINK sink, void* ctx)
{
    if (!layout_ok(layout) || have == nullptr || sink == nullptr) return ERR_INVALID_ARGUMENT;
    // The bitmap and the layout may differ in length; only pieces known to both are read.
    u32 count = std::min(layout->piece_count, bitmap_bit_count(have));
    u32 piece = 0;
    while (piece < count) {
        if (!has_piece(have, piece)) {
            ++piece;
            continue;
        }
        u32 first = piece;
        while (piece + 1 < count && has_piece(have, piece + 1)) ++piece;
        int rc = sink(ctx, piece_start(layout, first), pieces_bytes(layout, first, piece));
        if (rc != 0) return rc;
        ++piece;
    }
    return 0;
}

int bt_have_range(const BT_PIECE_LAYOUT* layout, const BITMAP* have, u32 piece, u64* start, u64* length)
{
    if (!layout_ok(layout) || have == nullptr || start == nullptr || length == nullptr) return ERR_INVALID_ARGUMENT;
    u32 count = std::min(layout->piece_count, bitmap_bit_count(have));
    if (piece >= count) return ERR_INVALID_ARGUMENT;
    // Pieces smaller than a block may complete a block only together with their neighbours, so the
    // range grows by up to k held pieces on each side. With 4,096-byte pieces and 16,384-byte
    // blocks k is 4: for piece 10, with 7 to 9 and 11 held but 6 and 12 not, the range is 28,672
    // for 20,480 bytes. The piece's own bit is not tested.
    u32 k = layout->piece_length < BT_BLOCK_SIZE ? BT_BLOCK_SIZE / layout->piece_length : 1;
    u32 first = piece;
    for (u32 i = 0; i < k && first > 0 && has_piece(have, first - 1); ++i) --first;
    u32 last = piece;
    for (u32 i = 0; i < k && last + 1 < count && has_piece(have, last + 1); ++i) ++last;
    *start = piece_start(layout, first);
    *length = pieces_bytes(layout, first, last);
    return 0;
}

// The result keeps the low 31 bits. An odd multiplier is one-to-one modulo 2^31 as well, so the
// mask does not merge two ports of the same address and id.
int bt_get_peer_hash_value(u32 ip, u16 port, const u8* id, u32* out)
{
    if (id == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    // The key names the peer in the connect manager's maps: a peer whose key another one holds is
    // taken as known and dropped. So the whole port counts, and on one address it is added through
    // an odd multiplier, which keeps every port's key apart; the address and the id are mixed first
    // (FNV-1a, then a murmur finaliser) so that neighbouring addresses spread over the key range.
    u32 h = 2166136261u;
    auto mix_in = [&h](u8 byte) { h = (h ^ byte) * 16777619u; };
    for (u32 i = 0; i < BT_PEER_ID_SIZE; ++i) mix_in(id[i]);
    u8 address[4];
    memcpy(address, &ip, 4);
    for (u8 byte : address) mix_in(byte);
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    *out = (h + static_cast<u32>(port) * 0x9E3779B1u) & 0x7FFFFFFFu;
    return 0;
}
