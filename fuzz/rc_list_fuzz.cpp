// The shareable-file list loader over arbitrary bytes: never reads past the input, never keeps a
// record whose file is not there. Seeds: files of tests/support/cid_store.py.
#include <stddef.h>
#include <stdint.h>

#include "engine/p2p/rc_list.h"
#include "platform/os_init.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int started = kx_os_init("./log.conf");
    (void)started;
    RC_LIST* list = nullptr;
    if (rclist_create(nullptr, &list) != 0) return 0;
    rclist_load_bytes(list, data, static_cast<u32>(size));
    rclist_destroy(list);
    return 0;
}
