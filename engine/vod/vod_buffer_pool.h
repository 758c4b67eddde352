// VOD buffer pool: the memory of the streaming path, apart from the download's receive buffers. One
// extent taken from the system when streaming starts (640 units of 16,384 bytes, 10 MiB, by
// default), carved from its start into buffers of 1 to 10 units and recycled through one free
// list per size class. Engine thread only; the VOD data manager is its only user.
#pragma once

#include "platform/types.h"

enum {
    VOD_POOL_UNIT_SIZE = 16384,
    VOD_POOL_FIRST_CLASS = 1,
    VOD_POOL_LAST_CLASS = 10,
    VOD_POOL_CLASS_COUNT = VOD_POOL_LAST_CLASS - VOD_POOL_FIRST_CLASS + 1,
    VOD_POOL_DEFAULT_UNITS = 640,
    VOD_POOL_MIN_BYTES = 2097152,
};

// The process-wide record. The free lists are linked through the first pointer of each free
// buffer. Max carve size and max cache size are both the extent's size and change together.
typedef struct VOD_BUFFER_POOL {
    u8* free_lists[VOD_POOL_CLASS_COUNT];
    u32 carved_bytes;
    u32 max_carve_size;
    u32 max_cache_size;
    u32 unit_size;
    u32 first_class;
    u32 last_class;
} VOD_BUFFER_POOL;

// Sets up the record (empty free lists, limits from the current buffer size, nothing carved);
// the extent is not taken yet. 0. uninit drops the free lists and gives the extent back.
int vdm_data_buffer_init(void);
int vdm_data_buffer_uninit(void);
// Empties the free lists, carved bytes 0, the limits again from the buffer size; the extent and its
// carving offset stay. Every buffer handed out is forgotten: only call it when none is held.
int vdm_reset_data_buffer_pool(void);
// Takes the extent (yb_get_extent_mem_from_os: 1025 when the system has none) and puts the carving
// offset at its start / gives it back. 0.
int vdm_get_buffer_from_os(void);
int vdm_free_buffer_to_os(void);
// 1 while the extent is held, else 0.
int vdm_is_buffer_alloced(void);

// A buffer for `*size` bytes; *size becomes its class size (ceil(size / 16384) x 16384).
// 6145 for 0 bytes or more than 163,840; 6146 when the carved bytes reached the carve limit; 1025
// without an extent or when the carve would reach the extent's end. On failure nothing changes and
// *buffer is null.
int vdm_get_data_buffer(void* record, u8** buffer, u32* size);
// Gives a buffer of `size` bytes (any size of its class) back; *buffer becomes null. 6145 for a size
// outside the classes (nothing changes). While the carved bytes are under the cache limit it joins
// its class's free list; otherwise its class size leaves the carved bytes and the memory is not
// used again until the next reset.
int vdm_free_data_buffer(void* record, u8** buffer, u32 size);
int vdm_free_buffer_to_data_buffer(u32 size, u8** buffer);

// The buffer size in bytes: 18543 while the extent is held; 18544 below 2 MiB; otherwise the size
// becomes bytes / 16384 whole units (limits too), used from the next taking of the extent.
int vdm_set_vod_buffer_size(u32 bytes);
int vdm_get_vod_buffer_size(u32* out);  // units x 16384

// The pool record, for the VOD data manager's figures and tests.
const VOD_BUFFER_POOL* vdm_buffer_pool(void);
