// RANGE_DATA_BUFFER: one receive buffer with the RANGE of units it holds, and the buffer lists that
// carry such nodes between pipes, the data receiver, the file manager and readers. A buffer list is
// a LIST of node pointers in ascending range index (equal indexes in arrival order); ranges may
// overlap and are never merged here. Engine thread only.
#pragma once

#include "platform/list.h"
#include "platform/range.h"
#include "platform/types.h"

typedef struct RANGE_DATA_BUFFER {
    RANGE range;        // first unit and unit count held
    u32 data_length;    // valid bytes from the start; short only for the file's last unit
    u32 buffer_length;  // the length the pool gave (needed to give the buffer back)
    u8* buffer;
} RANGE_DATA_BUFFER;

// Reads "data_receiver.min_alloc_range_data_buffer_num" (128), the count hint of the node SLAB.
int get_range_data_buffer_cfg_parameter(void);
// Creates the node SLAB once (a second call does nothing) / destroys it. The SLAB's error, with
// ERR_CODE_MINUS_ONE as -1.
int init_range_data_buffer_slab(void);
int destroy_range_data_buffer_slab(void);

// A node from the SLAB (contents undefined); ERR_OUT_OF_MEMORY when none. free_ returns a node and
// leaves its buffer alone.
int alloc_range_data_buffer_node(RANGE_DATA_BUFFER** out);
int free_range_data_buffer_node(RANGE_DATA_BUFFER* node);

void buffer_list_init(LIST* list);
u32 buffer_list_size(const LIST* list);
// Takes a node, fills it and inserts it after the nodes of the same or a lower index.
// ERR_OUT_OF_MEMORY when no node (or list node) can be had: nothing changes, the buffer stays with
// the caller.
int buffer_list_add(LIST* list, const RANGE* range, u8* buffer, u32 data_length, u32 buffer_length);
// Merges the nodes of source into destination in order (each before the first destination node of
// a not lower index). Source keeps its node pointers; the caller clears it with list_clear.
// ERR_OUT_OF_MEMORY when a list node cannot be had (the nodes moved so far stay in destination).
int buffer_list_splice(LIST* destination, LIST* source);
// Removes every node overlapping `range` (whole nodes), adds each one's range to *removed (may be
// null), gives its buffer back to the pool and frees it.
int buffer_list_delete(LIST* list, const RANGE* range, RANGE_LIST* removed);
// Pops every node, gives its buffer back and frees the node.
int drop_buffer_list(LIST* list);
// Pops every node and frees the node only: the buffers belong to someone else.
int drop_buffer_list_without_buffer(LIST* list);
// Gives the node's buffer back to the pool (its buffer pointer becomes null); null does nothing.
int drop_buffer_from_range_buffer(RANGE_DATA_BUFFER* node);
// Adds / removes every node's range to / from the range list. The range list's errors.
int range_list_add_buffer_range_list(RANGE_LIST* ranges, const LIST* list);
int range_list_erase_buffer_range_list(RANGE_LIST* ranges, const LIST* list);
// The same as range_list_add_buffer_range_list, under the name readers of buffer lists use.
int get_range_list_from_buffer_list(const LIST* list, RANGE_LIST* ranges);
// Appends to *out every node of *source overlapping the range (pointers; source keeps them).
// -1 when an argument is null; ERR_OUT_OF_MEMORY when a list node cannot be had.
int get_releate_data_buffer_from_range_data_buffer_by_range(LIST* source, const RANGE* range, LIST* out);

// The overlap walk shared by every collector and remover: calls visit(node, list node) for each node
// of `list` that overlaps `range`, in order, stopping at the first node that starts at or after the
// range's end. `visit` may erase the list node it is given.
template <typename Visit>
void buffer_list_for_each_overlap(LIST* list, const RANGE* range, Visit visit) {
    const u64 start = range->index;
    const u64 end = start + range->num;
    for (LIST_NODE* n = list->next; n != list;) {
        LIST_NODE* next = n->next;
        auto* node = static_cast<RANGE_DATA_BUFFER*>(n->element);
        if (node->range.index >= end) break;
        if (static_cast<u64>(node->range.index) + node->range.num > start) visit(node, n);
        n = next;
    }
}
