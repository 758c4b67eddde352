// libFuzzer target: outside bytes through every BitTorrent wire-message parser, as a peer hands them
// to the pipe: the length field, the handshake and its checks, have, request, cancel, piece head,
// port, bitfield, extension handshake and metadata data. The input fills a heap block exactly, so
// ASan sees any read past the byte count; pointers handed out must lie inside it, and a message
// that parses builds back to the same bytes.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/bt/bt_message.h"
#include "platform/bencode.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/os_init.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

bool start() { return kx_os_init("./log.conf") == 0 && init_bc_slabs() == 0; }

bool inside(const u8* p, u32 count, const u8* data, size_t size) {
    return p >= data && p <= data + size && count <= static_cast<size_t>(data + size - p);
}

// The builder's message without its length field equals the parsed bytes.
template <typename Build>
void require_rebuilds(const u8* data, size_t size, Build build) {
    char* out = nullptr;
    u32 len = 0;
    require(build(&out, &len) == SUCCESS);
    require(len == size + 4 && memcmp(out + 4, data, size) == 0);
    yb_free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    static const bool started = start();
    require(started);
    if (size > BT_MAX_MESSAGE_LENGTH) return 0;
    std::vector<u8> block(input, input + size);
    block.reserve(1);
    const u8* data = block.data();  // not null: reserve gave an empty input a block too
    const u32 count = static_cast<u32>(size);

    u32 length = 0;
    if (bt_extract_message_length(data, count, &length) == SUCCESS) require(length <= BT_MAX_MESSAGE_LENGTH);

    u8 hash[20], peer_id[20], reserved[8];
    if (bt_extract_handshake_cmd(data, count, hash, peer_id, reserved) == SUCCESS) {
        require(size == BT_HANDSHAKE_SIZE);
        for (u32 magnet = 0; magnet < 2; ++magnet) {
            const int checked = bt_check_peer_handshake(data, count, hash, magnet, peer_id);
            require(checked == SUCCESS || checked == -1);
            if (magnet && checked == SUCCESS) require(reserved[5] == 0x10 && bt_is_UT_peer(peer_id));
        }
    }

    u32 piece = 0, begin = 0;
    if (bt_extract_have_cmd(data, count, &piece) == SUCCESS && data[0] == BT_MSG_HAVE)
        require_rebuilds(data, size, [&](char** o, u32* l) { return bt_build_have_cmd(o, l, piece); });
    BT_PIECE_REQUEST request{};
    if (bt_extract_request_cmd(data, count, &request) == SUCCESS && data[0] == BT_MSG_REQUEST)
        require_rebuilds(data, size, [&](char** o, u32* l) { return bt_build_request_cmd(o, l, &request); });
    if (bt_extract_cancel_cmd(data, count, &request) == SUCCESS && data[0] == BT_MSG_CANCEL)
        require_rebuilds(data, size, [&](char** o, u32* l) { return bt_build_cancel_cmd(o, l, &request); });
    if (bt_extract_piece_cmd(data, count, &piece, &begin) == SUCCESS) require(size == BT_PIECE_HEAD_SIZE);
    u16 port = 0;
    if (bt_extract_port_cmd(data, count, &port) == SUCCESS) require(size == 3);

    const u8* bits = nullptr;
    u32 bit_bytes = 0;
    if (bt_extract_bitfield_cmd(data, count, &bits, &bit_bytes) == SUCCESS) require(inside(bits, bit_bytes, data, size));

    u8 ut_metadata = 0;
    u64 metadata_size = 0;
    const int ex = bt_extract_ex_handshake_cmd(data, count, &ut_metadata, &metadata_size);
    require(ex == SUCCESS || ex == -1);
    u32 pieces = 0;
    if (bt_check_ex_handshake(ut_metadata, metadata_size, &pieces) == SUCCESS)
        require(pieces >= 1 && pieces <= BT_MAX_METADATA_SIZE / BT_METADATA_PIECE_SIZE);

    const u8* raw = nullptr;
    u32 raw_len = 0;
    if (bt_extract_metadata(data, count, &piece, &raw, &raw_len) == SUCCESS) {
        require(piece <= BT_MAX_METADATA_PIECE);
        require(inside(raw, raw_len, data, size) && raw + raw_len == data + size);
    }
    return 0;
}
