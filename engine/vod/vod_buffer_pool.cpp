// VOD buffer pool: one extent carved by a moving offset, with one free list per class of 1 to 10
// units. Engine thread only; called by the VOD data manager and its dispatch.
#include "engine/vod/vod_buffer_pool.h"

#include <string.h>

#include "engine/data/data_buffer.h"
#include "engine/vod/vod_errors.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// The record, the extent and the carving offset work together: a request is served from its
// class's free list first, and a new buffer is carved at the offset when that list is empty. A
// reset empties the lists and the carved bytes but leaves the offset where it is; taking the
// extent is what puts it back to 0.
VOD_BUFFER_POOL g_pool;
u32 g_buffer_units = VOD_POOL_DEFAULT_UNITS;  // process-wide, kept across module restarts
u8* g_extent = nullptr;
u32 g_extent_size = 0;
u32 g_carve_offset = 0;

u32 extent_bytes() { return g_buffer_units * VOD_POOL_UNIT_SIZE; }

void set_limits() {
    g_pool.max_carve_size = extent_bytes();
    g_pool.max_cache_size = extent_bytes();
}

// The class of a request, 0 when none fits.
u32 class_of(u32 size) {
    // Sizes round up to whole units: 16,385 bytes make class 2, while 163,841 bytes make 11 units
    // and so have no class.
    const u32 units = get_data_block_num(size, VOD_POOL_UNIT_SIZE);
    return units >= VOD_POOL_FIRST_CLASS && units <= VOD_POOL_LAST_CLASS ? units : 0;
}

// Class 1 is entry 0. The class must be 1 to 10, so callers turn away a 0 from class_of first.
u8** free_list(u32 cls) { return &g_pool.free_lists[cls - VOD_POOL_FIRST_CLASS]; }

}  // namespace

int vdm_data_buffer_init(void) {
    memset(&g_pool, 0, sizeof g_pool);
    g_pool.unit_size = VOD_POOL_UNIT_SIZE;
    g_pool.first_class = VOD_POOL_FIRST_CLASS;
    g_pool.last_class = VOD_POOL_LAST_CLASS;
    set_limits();
    return SUCCESS;
}

int vdm_data_buffer_uninit(void) {
    // The links of the free lists lie inside the extent's own memory, so the lists must be empty
    // before it is given back.
    memset(g_pool.free_lists, 0, sizeof g_pool.free_lists);
    g_pool.carved_bytes = 0;
    return vdm_free_buffer_to_os();
}

int vdm_reset_data_buffer_pool(void) {
    memset(g_pool.free_lists, 0, sizeof g_pool.free_lists);
    g_pool.carved_bytes = 0;
    set_limits();
    return SUCCESS;
}

int vdm_get_buffer_from_os(void) {
    if (g_extent != nullptr) return SUCCESS;
    void* block = nullptr;
    const u32 size = extent_bytes();
    int ret = yb_get_extent_mem_from_os(size, &block);
    if (ret != SUCCESS || block == nullptr) return ret != SUCCESS ? ret : ERR_OUT_OF_MEMORY;
    g_extent = static_cast<u8*>(block);
    g_extent_size = size;
    g_carve_offset = 0;
    return SUCCESS;
}

int vdm_free_buffer_to_os(void) {
    if (g_extent == nullptr) return SUCCESS;
    yb_free_extent_mem_to_os(g_extent, g_extent_size);
    g_extent = nullptr;
    g_extent_size = 0;
    g_carve_offset = 0;
    return SUCCESS;
}

int vdm_is_buffer_alloced(void) { return g_extent != nullptr ? 1 : 0; }

int vdm_get_data_buffer(void*, u8** buffer, u32* size) {
    if (buffer == nullptr || size == nullptr) return ERR_INVALID_ARGUMENT;
    *buffer = nullptr;
    const u32 cls = class_of(*size);
    if (cls == 0) return DATA_BUFFER_ERR_BAD_CLASS;
    const u32 bytes = cls * VOD_POOL_UNIT_SIZE;
    u8** head = free_list(cls);
    if (*head != nullptr) {
        *buffer = *head;
        // The first bytes of a free buffer hold the pointer to the next one, which becomes the
        // head. The carved bytes do not change, since this memory was counted when it was carved.
        memcpy(head, *buffer, sizeof(u8*));
        *size = bytes;
        return SUCCESS;
    }
    if (g_pool.carved_bytes >= g_pool.max_carve_size) return DATA_BUFFER_ERR_FULL;
    // A carve that would end exactly at the extent's end is refused as well.
    if (g_extent == nullptr || bytes >= g_extent_size - g_carve_offset) return ERR_OUT_OF_MEMORY;
    *buffer = g_extent + g_carve_offset;
    // The offset stays below the extent's size, so the subtraction above cannot wrap. With 640
    // units, 639 buffers of one unit can be carved; the last unit is refused.
    g_carve_offset += bytes;
    g_pool.carved_bytes += bytes;
    *size = bytes;
    return SUCCESS;
}

int vdm_free_data_buffer(void*, u8** buffer, u32 size) { return vdm_free_buffer_to_data_buffer(size, buffer); }

int vdm_free_buffer_to_data_buffer(u32 size, u8** buffer) {
    if (buffer == nullptr || *buffer == nullptr) return ERR_INVALID_ARGUMENT;
    // The size picks the list, so it must round to the class that was handed out: a 32,768-byte
    // buffer may come back as 20,000 bytes (class 2), but not as 16,384.
    const u32 cls = class_of(size);
    if (cls == 0) return DATA_BUFFER_ERR_BAD_CLASS;
    if (g_pool.carved_bytes < g_pool.max_cache_size) {
        u8** head = free_list(cls);
        // The link overwrites the start of the buffer's contents. The buffer freed last is handed
        // out first.
        memcpy(*buffer, head, sizeof(u8*));
        *head = *buffer;
    } else {
        const u32 bytes = cls * VOD_POOL_UNIT_SIZE;
        g_pool.carved_bytes = g_pool.carved_bytes > bytes ? g_pool.carved_bytes - bytes : 0;
    }
    *buffer = nullptr;
    return SUCCESS;
}

int vdm_set_vod_buffer_size(u32 bytes) {
    if (g_extent != nullptr) return VOD_ERR_BUFFER_HELD;
    if (bytes < VOD_POOL_MIN_BYTES) return VOD_ERR_BUFFER_TOO_SMALL;
    // The remainder is dropped: 3,000,000 bytes become 183 units, which vdm_get_vod_buffer_size
    // reports as 2,998,272.
    g_buffer_units = bytes / VOD_POOL_UNIT_SIZE;
    set_limits();
    return SUCCESS;
}

int vdm_get_vod_buffer_size(u32* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = extent_bytes();
    return SUCCESS;
}

const VOD_BUFFER_POOL* vdm_buffer_pool(void) { return &g_pool; }
