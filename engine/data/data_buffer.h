// DATA_BUFFER: the process-wide pool of receive buffers, whole data units in size classes (one to
// five units by default), capped in total and keeping a small cache of freed buffers for reuse.
// Pipes of every protocol take buffers through their data managers. Engine thread only, no lock.
#pragma once

#include "platform/types.h"

enum {
    DATA_BUFFER_ERR_BAD_CLASS = 6145,  // a length that needs no class between min and max
    DATA_BUFFER_ERR_FULL = 6146,       // allocated bytes are at the cap; flush cached data and retry
};

// One pool. The free list of a class is linked through each free buffer's first pointer-sized
// bytes, so the holder of a buffer must know its length to give it back.
typedef struct DATA_BUFFER {
    u8** free_lists;  // one head per class, min_block .. max_block
    u32 allocated;    // bytes taken from yb_malloc and not released, handed out or cached
    u32 max_alloc_buffer_size;
    u32 max_cache_buffer_size;
    u32 unit_size;
    u32 min_block;
    u32 max_block;
} DATA_BUFFER;

// Reads "data_buffer.min_block" (1), "data_buffer.max_block" (5), "data_buffer.max_cache_buffer_size"
// (1048576) and "data_buffer.max_alloc_buffer_size" (8388608); a missing key keeps the default. The
// settings store's error is returned. Values that make no pool (min 0, min > max) keep the defaults.
int get_data_buffer_cfg_parameter(void);

// Sets up the pool from the values read and the data unit size; 0 when it exists already.
// ERR_CODE_MINUS_ONE is returned as -1, an allocation failure as ERR_OUT_OF_MEMORY.
int dm_data_buffer_init(void);
// Releases every cached buffer and the head array. Buffers still handed out stay with their holders.
int dm_data_buffer_unint(void);

// Takes a buffer of at least *length bytes: *buffer set and *length the buffer's full length (the
// class times the unit size). 6145 for a length needing no class (0 included), 6146 when the
// class's free list is empty and the pool is at its cap, ERR_OUT_OF_MEMORY from the heap; *buffer
// is null on every failure. Before 6146 or ERR_OUT_OF_MEMORY is returned the exhaustion handler
// runs (once, not re-entered), so that buffers parked in caches are written out and come back.
int dm_get_buffer_from_data_buffer(u32* length, u8** buffer);
// Gives back a buffer of `buffer_length` bytes (any length of its class): cached while the pool's
// allocated bytes are under max_cache_buffer_size, else released. *buffer becomes null. 6145 for a
// length outside the classes: nothing is freed and *buffer is kept.
int dm_free_buffer_to_data_buffer(u32 buffer_length, u8** buffer);

// The function that runs when taking a buffer meets the cap or an empty heap; null removes it. The
// data side installs the engine-wide cache flush here at its start (data_receiver_flush_all_caches).
typedef void (*DATA_BUFFER_EXHAUSTED_HANDLER)(void);
void dm_data_buffer_set_exhausted_handler(DATA_BUFFER_EXHAUSTED_HANDLER handler);

// Any pool record: the same rules as dm_data_buffer_init with explicit values. 1624 for a unit size
// of 0, a min class of 0 or min > max.
int initialize_data_buffer_pool(DATA_BUFFER* pool, u32 unit_size, u32 min_block, u32 max_block,
                                u32 max_alloc_buffer_size, u32 max_cache_buffer_size);
int unintialize_data_buffer_pool(DATA_BUFFER* pool);

// ceil(a / b); 0 when b is 0.
u32 get_data_block_num(u32 a, u32 b);
// Adds `size` to / subtracts it from the pool's allocated bytes (never below 0, never past the top).
void inc_alloc_size(DATA_BUFFER* pool, u32 size);
void dec_alloc_size(DATA_BUFFER* pool, u32 size);
// 1 when the allocated bytes are at the cap (new allocations refused) / at the cache limit (freed
// buffers go back to the heap); else 0.
int buffer_is_full(const DATA_BUFFER* pool);
int cache_is_full(const DATA_BUFFER* pool);

// The engine's pool record (read-only for callers; tests and reports look at the counters).
const DATA_BUFFER* dm_data_buffer(void);
