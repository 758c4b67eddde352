// Range lists: which data units of a file a task wants, has, wrote, checked or may fetch from a
// source. A RANGE names a run of 16384-byte units; a RANGE_LIST keeps disjoint, non-touching runs in
// ascending order and merges on insert. A list belongs to the thread of its owner (the engine
// thread in practice) and takes no lock; the node slabs are made by init_range_module at start-up.
#pragma once

#include "platform/types.h"

enum { DATA_UNIT_SIZE = 16384 };

// Units index .. index + num - 1; {0, 0} is the empty range.
typedef struct RANGE {
    u32 index;
    u32 num;
} RANGE;

typedef struct RANGE_NODE {
    RANGE range;
    struct RANGE_NODE* next;
    struct RANGE_NODE* prev;
} RANGE_NODE;

// Empty when node_count is 0 and both pointers are null. Kept by every adding, deleting and
// intersecting operation: ascending index order, num > 0, and a node ends strictly below the next
// node's index.
typedef struct RANGE_LIST {
    u32 node_count;
    RANGE_NODE* head;
    RANGE_NODE* tail;
} RANGE_LIST;

// A byte-exact span and its list, of the same shape; nodes come from yb_malloc.
typedef struct EXACT_RANGE {
    u64 position;
    u64 length;
} EXACT_RANGE;

typedef struct EXACT_RANGE_NODE {
    EXACT_RANGE range;
    struct EXACT_RANGE_NODE* next;
    struct EXACT_RANGE_NODE* prev;
} EXACT_RANGE_NODE;

typedef struct EXACT_RANGE_LIST {
    u32 node_count;
    EXACT_RANGE_NODE* head;
    EXACT_RANGE_NODE* tail;
} EXACT_RANGE_LIST;

// ---- Module ----

// Reads "range.min_range_node_num" (4096) and "range.min_range_list_num" (256) from the settings
// store, then creates the node slab and the list-header slab, each unless it exists. Only a failure
// of the second settings read is returned; a slab failure is passed up (ERR_CODE_MINUS_ONE as -1).
// Called once by the engine's start-up before any list allocates a node.
int init_range_module(void);
// Destroys the slabs that exist and forgets them; 0. Also unwinds a failed start-up.
int uninit_range_module(void);
// The steps of init_range_module one by one.
int get_range_cfg_parameter(void);
int init_range_slabs(void);
int destroy_range_slabs(void);

// ---- Unit arithmetic (u64 wherever a byte position is formed: files pass 4 GiB) ----

u32 get_data_unit_size(void);
// Units needed to hold `bytes`: (bytes + 16383) / 16384.
u32 compute_unit_num(u64 bytes);
// index x 16384.
u64 get_data_pos_from_index(u32 index);
// num x 16384, except that the short last unit of a file counts only its bytes (file_size 0:
// no file end known).
u64 range_to_length(const RANGE* range, u64 file_size);
// Units touched by the byte span, rounded outward, the span cut at file_size; {0, 0} when pos is at
// or past file_size. A zero length touches the unit of an unaligned pos ({i, 1}) and none at an
// aligned one ({i, 0}).
RANGE pos_length_to_range(u64 pos, u64 length, u64 file_size);
// Units wholly inside the span, rounded inward, except that a span reaching file_size also counts
// the file's short last unit; {0, 0} when pos is at or past file_size; num 0 when no unit fits.
RANGE pos_length_to_range2(u64 pos, u64 length, u64 file_size);
// Whole blocks of `block` bytes (a multiple of 16384) inside the span from the first block boundary
// at or after pos, in units; a span reaching file_size keeps the partial rest too. {0, 0} when
// file_size or block is 0, block is not a multiple of 16384, pos >= file_size, or no boundary is
// passed.
RANGE pos_length_to_valid_range(u64 pos, u64 length, u64 file_size, u32 block);

// ---- Single ranges ----

// True when the runs share a unit (tested from the one that starts first).
bool range_is_overlap(const RANGE* a, const RANGE* b);
// The intersection, or {0, 0} when they do not overlap.
RANGE relevant_range(const RANGE* a, const RANGE* b);
// Where r lies against the node's range: 0 equal; -3 r starts at or after the node's end; 3 r ends
// at or before the node's index; 2 r starts before the node and ends at or after its end; 1 r starts
// before the node and ends inside it; -1 r starts inside and ends at or after its end; -2 r lies
// inside, not touching its end; -4 a null argument.
int range_complete(const RANGE_NODE* node, const RANGE* r);

// ---- List access (list must not be null unless stated) ----

int range_list_init(RANGE_LIST* list);
u32 range_list_size(const RANGE_LIST* list);
// First or last node, null when empty; 0.
int range_list_get_head_node(const RANGE_LIST* list, RANGE_NODE** out);
int range_list_get_tail_node(const RANGE_LIST* list, RANGE_NODE** out);
// The node after `node`, null after the last or for a null node; 0.
int range_list_get_next_node(const RANGE_LIST* list, const RANGE_NODE* node, RANGE_NODE** out);
// Sum of num over all nodes.
u32 range_list_get_total_num(const RANGE_LIST* list);
// Largest num; *out = the first node that has it (null and 0 when empty).
u32 range_list_get_max_node(const RANGE_LIST* list, RANGE_NODE** out);
// *out = the first node whose index is not below `index`, or null; 0.
int range_list_get_lasted_node(const RANGE_LIST* list, u32 index, RANGE_NODE** out);
// A node picked by yb_rand() modulo the count; returns its num (null and 0 when empty).
u32 range_list_get_rand_node(const RANGE_LIST* list, RANGE_NODE** out);
// Debug dumps: print nothing; 0.
int out_put_range_list(const RANGE_LIST* list);
int force_out_put_range_list(const RANGE_LIST* list);

// ---- Queries ----

// Some node overlaps r (false for a null r or num 0).
bool range_list_is_relevant(const RANGE_LIST* list, const RANGE* r);
// One node covers r wholly (false for a null r, num 0 or an empty list).
bool range_list_is_include(const RANGE_LIST* list, const RANGE* r);
// r cut to the first node that overlaps it; {0, 0} when none does, r is null or r->num is 0.
RANGE range_list_get_first_overlap_range(const RANGE_LIST* list, const RANGE* r);
// At the first node not ending at or before r->index: 0 when r starts inside it, 1 when r starts
// before it and reaches into it, 2 when r ends before it or there is no such node; -1 for a null
// list, a null r or num 0.
int range_list_is_head_relevant2(const RANGE_LIST* list, const RANGE* r);
// The earlier form: 0 for a null r or num 0, 2 for an empty list; at the first node overlapping r:
// r starting inside it gives 1 when r reaches its end, else 0; r starting before it gives 1, or 2
// when r also passes its end; no overlapping node gives 2.
int range_list_is_head_relevant(const RANGE_LIST* list, const RANGE* r);
// Every range of `small` lies inside one node of `big` (true for an empty small, false for an empty
// big or a range of num 0). is_contained looks each range up from big's head; is_contained2 gives
// the same answer in one merged walk.
bool range_list_is_contained(const RANGE_LIST* big, const RANGE_LIST* small);
bool range_list_is_contained2(const RANGE_LIST* big, const RANGE_LIST* small);

// ---- Changing a list ----
// Every step that needs new nodes takes them before it changes anything. When a node cannot be had
// the operation returns ERR_OUT_OF_MEMORY (1025): a single-range change, a copy and an overlap list
// leave their target as it was; the in-place list operations (add, delete and adjust by a list) stop
// between two ranges, those before applied whole, the rest not at all.

// Adds r, merging every node it overlaps or touches. `start` (may be null: the head) is where the
// walk begins; it must not lie after the first node that could overlap or touch r. *out (out may
// be null) receives the node that now holds r, null for a null r or num 0 (which change nothing).
int range_list_add_range(RANGE_LIST* list, const RANGE* r, RANGE_NODE* start, RANGE_NODE** out);
// Removes r's units, cutting or splitting nodes; start as for adding. *out is a node from which the
// next delete of a later range may start (null when it must start from the head).
int range_list_delete_range(RANGE_LIST* list, const RANGE* r, RANGE_NODE* start, RANGE_NODE** out);
// Add or delete every range of src in one pass over dst (src may be dst: a list minus itself is
// empty).
int range_list_add_range_list(RANGE_LIST* dst, const RANGE_LIST* src);
int range_list_delete_range_list(RANGE_LIST* dst, const RANGE_LIST* src);
// Note the order, source first: dst becomes a copy of src (nothing changes when they are one list).
int range_list_cp_range_list(const RANGE_LIST* src, RANGE_LIST* dst);
// Cuts list, in place, to the units that keep also covers. When either list is empty, list is left
// unchanged (callers rely on an empty keep meaning "no restriction").
int range_list_adjust(RANGE_LIST* list, const RANGE_LIST* keep);
// out = the intersection of a and b (its old nodes freed); -1 when an argument is null.
int get_range_list_overlap_list(const RANGE_LIST* a, const RANGE_LIST* b, RANGE_LIST* out);
// Unlinks and frees the node; 0.
int range_list_erase(RANGE_LIST* list, RANGE_NODE* node);
// Frees every node and empties the list; 0.
int range_list_clear(RANGE_LIST* list);
// Frees the head node; 0 also for a null or empty list.
int range_list_pop_first_range(RANGE_LIST* list);
// Raw insertion without merging: a node holding r before `before`, or at the tail when before is
// null; 1025 when no node can be had.
int add_range_to_list(RANGE_LIST* list, const RANGE* r, RANGE_NODE* before);

// A list header from and back to its slab; alloc hands out an empty list, free leaves its nodes
// alone (clear them first). 1025 when no header can be had.
int alloc_range_list(RANGE_LIST** out);
int free_range_list(RANGE_LIST* list);
// Single nodes from and back to the node slab; 1025 when none can be had.
int range_list_alloc_node(RANGE_NODE** out);
int range_list_free_node(RANGE_NODE* node);

// ---- Exact (byte) ranges ----

int exact_range_list_init(EXACT_RANGE_LIST* list);
// Inserts a copy of r before `before`, or appends when before is null; 1025 when no memory.
int add_exact_range_to_list(EXACT_RANGE_LIST* list, const EXACT_RANGE* r, EXACT_RANGE_NODE* before);
// Unlinks and frees the node; 0.
int exact_range_list_erase(EXACT_RANGE_LIST* list, EXACT_RANGE_NODE* node);
// Removes a byte span with the cases, start and out of range_list_delete_range (a zero length
// removes nothing); 1025 when a split cannot get a node (the list unchanged).
int exact_range_list_delete_range(EXACT_RANGE_LIST* list, const EXACT_RANGE* r, EXACT_RANGE_NODE* start,
                                  EXACT_RANGE_NODE** out);
