// DATA_RECEIVER: the part of each file record that holds received buffers not yet handed to the file
// manager (the cached buffers, in unit order) with the lists of received and cached units. Receivers
// whose owner gives a flush function are also known engine-wide, so that an exhausted buffer pool can
// have every cache written out (data_receiver_flush_all_caches). Engine thread only.
#pragma once

#include "engine/data/range_data_buffer.h"
#include "platform/list.h"
#include "platform/range.h"
#include "platform/types.h"

struct DATA_RECEIVER;
// Writes the receiver's cached buffers out now, whatever their amount (the owner's forced flush).
typedef int (*DATA_RECEIVER_FLUSH_FN)(struct DATA_RECEIVER* receiver, void* owner);

// Invariant: `cached` is the union of the ranges in `buffers`.
typedef struct DATA_RECEIVER {
    u32 block_size;       // kept for the owner, 0 at start and when released
    RANGE_LIST received;  // every unit received, in memory or written
    RANGE_LIST cached;    // units whose data lies in `buffers`
    LIST buffers;         // the cached RANGE_DATA_BUFFERs, owned by the receiver
    // Engine-wide list of receivers with a flush function.
    DATA_RECEIVER_FLUSH_FN flush;
    void* flush_owner;
    struct DATA_RECEIVER* prev_flushable;
    struct DATA_RECEIVER* next_flushable;
} DATA_RECEIVER;

// Reads "data_receiver.max_flush_unit_num" (64) and the node SLAB's count hint; the settings error.
int get_data_receiver_cfg_parameter(void);
// Cached units at which the file record starts writing.
u32 get_max_flush_unit_num(void);

// Empty lists, block size 0, no flush function.
int data_receiver_init(DATA_RECEIVER* receiver);
// Enters the receiver in the engine-wide list with its owner's forced flush (null leaves the list).
int data_receiver_set_flush(DATA_RECEIVER* receiver, DATA_RECEIVER_FLUSH_FN flush, void* owner);
// Calls the flush function of every listed receiver that holds cached buffers. This is the pool's
// exhaustion handler: without it, several files each caching fewer units than the flush threshold
// can hold every buffer of the pool, and no download gets another buffer.
void data_receiver_flush_all_caches(void);

// Inserts the buffer in order and adds its range to the received and the cached list.
// ERR_OUT_OF_MEMORY when no node can be had: nothing changes and the buffer stays with the caller.
int data_receiver_add_buffer(DATA_RECEIVER* receiver, const RANGE* range, u8* buffer, u32 data_length,
                             u32 buffer_length);
// Removes every cached node overlapping the range (whole nodes, buffers given back) and the union
// of their ranges from both lists.
int data_receiver_del_buffer(DATA_RECEIVER* receiver, const RANGE* range);
// Removes the range from the received list only (a failed block check); num 0 does nothing.
int data_receiver_erase_range(DATA_RECEIVER* receiver, const RANGE* range);
// Drops every cached node not wholly inside the received list (buffer given back, its range leaves
// the cached list).
int data_receiver_syn_data_buffer(DATA_RECEIVER* receiver);
// Moves every cached node to the end of *out (now the caller's) and empties the cached list.
int data_receiver_cp_buffer(DATA_RECEIVER* receiver, LIST* out);
// Appends to *out the cached nodes overlapping the range (pointers; the receiver keeps them).
// -1 when an argument is null; ERR_OUT_OF_MEMORY when a list node cannot be had.
int data_receiver_get_releate_data_buffer(DATA_RECEIVER* receiver, const RANGE* range, LIST* out);
// 1 when one node of the received list wholly covers the range, else 0.
int data_receiver_range_is_recv(const DATA_RECEIVER* receiver, const RANGE* range);
// Gives back every cached node and buffer, clears both lists, block size 0, leaves the engine-wide
// list.
int data_receiver_unit(DATA_RECEIVER* receiver);
// The same release as data_receiver_unit.
int data_receiver_destroy(DATA_RECEIVER* receiver);
// 1 when no unit is cached (null counts as empty), else 0.
int data_receiver_is_empty(const DATA_RECEIVER* receiver);
// Stores the owner's block size; the receiver itself does not use it.
int data_receiver_set_blocksize(DATA_RECEIVER* receiver, u32 block_size);
