// Correction of blocks that failed their hash check: the failed blocks with the sources blamed for
// each, the verdict that tells the data manager whom to fetch a block from next, and the ranges
// the dispatcher serves first. Every data manager (P2SP, BitTorrent, eMule) embeds one. Engine
// thread only; the slab and settings are set up by the data manager's module start, the resource
// access table by the connect manager's.
#pragma once

#include "engine/data/range_manager.h"
#include "engine/data/resource_codes.h"
#include "platform/list.h"
#include "platform/range.h"
#include "platform/types.h"

// Verdicts of correct_manager_add_error_block (a positive value is an allocation error).
enum {
    CORRECT_VERDICT_SEVERAL_SOURCES = -1,  // fetch again from any source; nobody blamed
    CORRECT_VERDICT_RETRY = -2,            // fetch again from any source
    CORRECT_VERDICT_ORIGIN_ONLY = -3,      // fall back to the origin resource alone
    CORRECT_VERDICT_GIVE_UP = -4,          // failed too often: give the block up (or accept it unchecked)
};

// Blame state of an error block.
enum {
    ERROR_BLOCK_SHARED = 0,       // several sources delivered it, nobody blamed
    ERROR_BLOCK_BLAMED = 1,       // a single source is blamed
    ERROR_BLOCK_ORIGIN_ONLY = 2,  // the origin is the only good source left
};

// The task that owns a P2SP data manager; defined with the P2SP task.
typedef struct P2SP_TASK P2SP_TASK;

// One failed block, from the module's slab.
typedef struct ERROR_BLOCK {
    RANGE range;        // the failed block's units
    u32 failure_count;  // 1 when created
    u32 blame_state;    // ERROR_BLOCK_*
    LIST resources;     // RESOURCE* blamed for it, no duplicates
} ERROR_BLOCK;

typedef struct CORRECT_MANAGER {
    LIST error_blocks;           // ERROR_BLOCK*, ascending start unit
    RANGE_LIST priority_ranges;  // served first by the dispatcher (CID samples, streaming)
    RESOURCE* origin_resource;   // or null
} CORRECT_MANAGER;

// How the engine core reaches the sources of a download, which the connections define: the
// correct manager's blame (get_resource_type, get_resource_state, set_resource_state,
// inc_resource_error_times), the data manager's file name decision (http_resource_get_file_name,
// ftp_resource_get_file_name, pt_get_excellent_filename) and the file record's report counters
// (p2p_get_from, p2p_get_capability, http_resource_is_origin). An empty slot means "no answer".
// The connect-manager module sets it at its start (rk_core_resource_interface).
typedef struct CORRECT_RESOURCE_INTERFACE {
    u32 (*get_type)(RESOURCE* resource);
    u32 (*get_state)(RESOURCE* resource);
    int (*set_state)(RESOURCE* resource, u32 state);
    u32 (*inc_error_times)(RESOURCE* resource);  // the new count
    // The server's name for an HTTP / FTP resource into out (size bytes, terminated): 1 with a
    // name, else 0.
    int (*http_get_file_name)(RESOURCE* resource, char* out, u32 size, int force);
    int (*ftp_get_file_name)(RESOURCE* resource, char* out, u32 size, int force);
    // The best name the task's connect manager knows from its sources: 1 with a name, else 0.
    int (*get_excellent_file_name)(P2SP_TASK* task, char* out, u32 size);
    // A P2P resource's P2P_FROM code (5 for other kinds) and PEER_CAPABILITY byte (0 for others).
    u32 (*p2p_get_from)(RESOURCE* resource);
    u8 (*p2p_get_capability)(RESOURCE* resource);
    // 1 for the task's origin HTTP resource, else 0.
    int (*http_is_origin)(RESOURCE* resource);
} CORRECT_RESOURCE_INTERFACE;

// ---- Module ----

// Reads correct_manager.max_correct_times (5), .server_max_correct_num (5), .peer_max_correct_num
// (4), .origin_res_correct_num (5) and .min_alloc_error_block_num (5); the first error is returned.
int get_correct_manager_cfg_parameter(void);
// Creates the ERROR_BLOCK slab once; 0 or the slab's error (ERR_CODE_MINUS_ONE as -1).
int init_error_block_slab(void);
// Destroys the slab; 0.
int destroy_error_block_slab(void);
// An ERROR_BLOCK record from the slab (contents undefined) / back to it. ERR_OUT_OF_MEMORY when no
// record can be had or the slab does not exist.
int alloc_error_block_node(ERROR_BLOCK** out);
void free_error_block_node(ERROR_BLOCK* block);
// Copies the resource access table (null forgets it: nothing is blamed, every resource is usable).
void correct_manager_set_resource_interface(const CORRECT_RESOURCE_INTERFACE* table);
// The table in use (every slot empty until one is set); never null.
const CORRECT_RESOURCE_INTERFACE* correct_manager_get_resource_interface(void);

// ---- A correct manager ----

// Empty lists, no origin; 0 or the range list's error.
int init_correct_manager(CORRECT_MANAGER* cm);
// Frees every error block, clears the priority ranges (their error returned), forgets the origin.
int unit_correct_manager(CORRECT_MANAGER* cm);
// Frees every error block; priority ranges and origin stay.
void clear_error_block_list(CORRECT_MANAGER* cm);
void correct_manager_set_origin_res(CORRECT_MANAGER* cm, RESOURCE* resource);

// The correction verdict for a failed block. `resources` lists the sources that delivered it (the
// caller empties it when its only deliverer did not deliver all of it); the list is only read.
// CORRECT_VERDICT_* (negative), or a positive allocation error with nothing recorded.
int correct_manager_add_error_block(CORRECT_MANAGER* cm, const RANGE* range, LIST* resources);
// Forgets the block with exactly this range (it passed its check); nothing when there is none.
void correct_manager_erase_error_block(CORRECT_MANAGER* cm, const RANGE* range);
// Removes resource from every error block's list (the connect manager abandons it); 0.
int correct_manager_erase_abandon_res(CORRECT_MANAGER* cm, RESOURCE* resource);
// 1 when any error block overlaps range, else 0.
int correct_manager_is_relate_error_block(CORRECT_MANAGER* cm, const RANGE* range);
// The same over any list of ERROR_BLOCKs.
int range_is_relate_error_block(LIST* blocks, const RANGE* range);
// Adds the range of every ERROR_BLOCK of `blocks` to out; 0 or the range list's error.
int get_error_block_range_list(LIST* blocks, RANGE_LIST* out);
// For each range of `ranges`: the error blocks from the first starting at or after its start, up
// to the first that ends after its end, fail for good at their next failure; 0.
int set_cannot_correct_error_block_list(CORRECT_MANAGER* cm, const RANGE_LIST* ranges);
// The same for one range over any list of ERROR_BLOCKs (ascending start); 0.
int set_cannot_correct_error_block(LIST* blocks, const RANGE* range);

// Priority ranges; 0 or the range list's error.
int correct_manager_add_prority_range(CORRECT_MANAGER* cm, const RANGE* range);
int correct_manager_add_prority_range_list(CORRECT_MANAGER* cm, const RANGE_LIST* list);
int correct_manager_clear_prority_range_list(CORRECT_MANAGER* cm);
// Remove a range / every range of a list from the priority ranges (nothing to do while they are
// empty); 0 or the range list's error.
int correct_manager_del_prority_range(CORRECT_MANAGER* cm, const RANGE* range);
int correct_manager_del_prority_range_list(CORRECT_MANAGER* cm, const RANGE_LIST* list);

// Resource lists: pops every node (the resources stay); pushes each resource of src not yet in dst
// (0 or the list's error).
void correct_manager_clear_res_list(LIST* list);
int correct_manager_add_res_list(LIST* dst, LIST* src);

// Blames resource for a failed block: its error count rises, and at peer_max_correct_num (an own
// P2P peer) or server_max_correct_num (any other source) it is abandoned (state 2).
void correct_manager_inc_res_error_times(RESOURCE* resource);
// 1 when resource is not null and not abandoned, else 0.
int resource_is_useable(RESOURCE* resource);
// 1 when the origin is set and usable, else 0.
int correct_manager_origin_resource_is_useable(CORRECT_MANAGER* cm);
// 1 when the origin is set and is resource, else 0.
int correct_manager_is_origin_resource(CORRECT_MANAGER* cm, RESOURCE* resource);
