// libFuzzer target: outside bytes as a peer's part map (u16 count, the bits) for a file whose size
// the first two bytes pick, read into a pipe's downloadable ranges. The ranges must lie inside the
// file, the cursor never pass the input, and the pipe give every node back when it closes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/emule/emule_data_manager.h"
#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_pipe.h"
#include "platform/os_init.h"
#include "platform/range.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

bool start() { return kx_os_init("./log.conf") == 0 && emule_init_memory_slab() == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    require(started);
    if (size < 2) return 0;
    EMULE_DATA_MANAGER dm;
    memset(&dm, 0, sizeof dm);
    // Sizes around part and unit boundaries, up to past 4 GiB.
    const u32 pick = static_cast<u32>(data[0]) | static_cast<u32>(data[1]) << 8;
    dm.file_size = static_cast<u64>(pick % 600) * EMULE_PART_SIZE + (pick / 600) * 4093ull % EMULE_PART_SIZE + 1;
    EMULE_RESOURCE* resource = nullptr;
    require(emule_resource_create(&resource, 0x0100007F, 4662, 0, 0) == 0);
    EMULE_PIPE* pipe = nullptr;
    require(emule_pipe_create(&pipe, nullptr, &resource->head, &dm) == 0);
    std::vector<char> bytes(data + 2, data + size);
    char* cursor = bytes.data();
    i32 remaining = static_cast<i32>(bytes.size());
    emule_pipe_part_bitmap_to_can_download_ranges(pipe, &cursor, &remaining);
    require(remaining >= 0 && cursor >= bytes.data() && cursor <= bytes.data() + bytes.size());
    const u32 units = compute_unit_num(dm.file_size);
    for (RANGE_NODE* n = pipe->data_pipe.can_download_ranges.head; n != nullptr; n = n->next)
        require(n->range.num > 0 && static_cast<u64>(n->range.index) + n->range.num <= units);
    emule_pipe_close(pipe);
    emule_resource_destroy(&resource->head);
    return 0;
}
