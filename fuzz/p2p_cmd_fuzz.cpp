// libFuzzer target: outside bytes as commands of the own P2P protocol. Every reader runs over the
// same bytes; a readable interested response has its range blocks walked against a file size taken
// from the first byte. Whatever the bytes, nothing is read past them, texts stay terminated inside
// their fields, extras stay within 255 bytes and every walked range lies inside the span's file.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/p2p/p2p_cmd.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

struct Walk {
    u64 file_size;
};

int on_range(void* context, RANGE range) {
    const Walk* w = static_cast<const Walk*>(context);
    require(range.num > 0);
    if (w->file_size != 0) require(static_cast<u64>(range.index) * DATA_UNIT_SIZE < w->file_size);
    return 0;
}

// File sizes worth walking against: unknown, small, one short unit, beyond 4 GiB.
const u64 kSizes[] = {0, 1, 16385, 0x100004001ull};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > P2P_MAX_CMD_SIZE) return 0;
    const u64 file_size = kSizes[data[0] & 3];
    const char* cmd = reinterpret_cast<const char*>(data + 1);
    const u32 length = static_cast<u32>(size - 1);

    P2P_HANDSHAKE_CMD hs;
    if (extract_handshake_cmd(cmd, length, &hs) == 0) {
        require(strnlen(hs.ip_text, sizeof(hs.ip_text)) <= P2P_MAX_IP_TEXT);
        require(strnlen(hs.peer_id, sizeof(hs.peer_id)) <= PEER_ID_LEN);
        require(hs.extra_length <= P2P_MAX_EXTRA);
    }
    P2P_HANDSHAKE_RESP_CMD resp;
    if (extract_handshake_resp_cmd(cmd, length, &resp) == 0) require(resp.extra_length <= P2P_MAX_EXTRA);
    P2P_INTERESTED_CMD interested;
    extract_interested_cmd(cmd, length, &interested);
    P2P_REQUEST_CMD request;
    extract_request_cmd(cmd, length, &request);
    P2P_REQUEST_RESP_CMD data_resp;
    extract_request_resp_cmd(cmd, length, &data_resp);
    P2P_CMD_HEADER header;
    extract_cancel_resp_cmd(cmd, length, &header);

    P2P_INTERESTED_RESP_CMD head;
    const char* blocks = nullptr;
    u32 left = 0;
    if (extract_interested_resp_cmd(cmd, length, &head, &blocks, &left) == 0) {
        require(blocks + left == cmd + length);
        Walk w{file_size};
        p2p_walk_range_blocks(blocks, left, head.block_count, file_size, on_range, &w);
    }
    return 0;
}
