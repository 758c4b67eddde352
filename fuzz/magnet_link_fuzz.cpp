// libFuzzer target: outside bytes as a magnet link through bm_parse_url. A link that parses has a
// hash that is not all zero and tracker URLs that are terminated within 2,048 bytes; a refused one
// leaves no tracker behind. Nothing may be read past the bytes given.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/bt/bt_magnet_link.h"
#include "platform/os_init.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

bool start() { return kx_os_init("./log.conf") == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    require(started);
    // An exact copy: the parser must stay inside the length it is given.
    std::vector<char> link(data, data + size);
    u8 hash[BM_INFO_HASH_SIZE] = {};
    LIST trackers;
    list_init(&trackers);
    const u32 length = static_cast<u32>(size > 4096 ? 4096 : size);
    const int ret = bm_parse_url(link.data(), length, hash, sizeof hash, &trackers);
    if (ret != 0) {
        require(ret == BM_ERR_BAD_LINK || ret == BM_ERR_BAD_ARGUMENT || ret == 1025);
        require(list_size(&trackers) == 0);
        return 0;
    }
    static const u8 kZero[BM_INFO_HASH_SIZE] = {};
    require(memcmp(hash, kZero, sizeof hash) != 0);
    for (LIST_NODE* n = trackers.next; n != &trackers; n = n->next)
        require(strnlen(static_cast<const char*>(n->element), BM_TRACKER_URL_MAX) < BM_TRACKER_URL_MAX);
    bm_free_trackers(&trackers);
    require(list_size(&trackers) == 0);
    return 0;
}
