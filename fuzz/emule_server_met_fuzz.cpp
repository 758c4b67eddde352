// libFuzzer target: outside bytes as a "server.met" file. The reader must stop inside the bytes
// with one of its results, keep at most 1024 servers with names of at most 32 bytes and distinct
// addresses, and give every server and tag record back to its pool when the set is cleared.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_server_list.h"
#include "platform/os_init.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

bool start() { return kx_os_init("./log.conf") == 0 && emule_init_memory_slab() == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    require(started);
    if (size > (2u << 20)) return 0;
    SET set;
    emule_server_set_init(&set);
    const int ret = emule_server_met_read(&set, data, static_cast<u32>(size));
    require(ret == 0 || ret == 1424 || ret == -1 || ret == 20485);
    require(set_size(&set) <= EMULE_SERVERS_MAX);
    u32 previous = 0;
    bool first = true;
    for (SET_NODE* n = set.end.left; n != &set.end; n = successor(&set, n)) {
        const auto* server = static_cast<EMULE_SERVER*>(n->element);
        require(strnlen(server->name, sizeof server->name) <= EMULE_SERVER_NAME_SIZE);
        const u8* b = reinterpret_cast<const u8*>(&server->ip);
        const u32 key = b[0] | b[1] << 8 | b[2] << 16 | static_cast<u32>(b[3]) << 24;
        require(first || key > previous);
        previous = key;
        first = false;
    }
    emule_server_set_clear(&set);
    require(emule_pool_live_count(EMULE_POOL_SERVER) == 0);
    require(emule_pool_live_count(EMULE_POOL_TAG) == 0);
    return 0;
}
