// The building blocks every dispatch round shares: the wanted ranges, the classification of a
// round's pipes into its lists with the download map, the wanted-range map entries, the idle-pipe
// order, and the correction of blocks that failed their check. A round keeps its state in one
// DS_ROUND, released on every path by its holder. Engine thread only.
#pragma once

#include <initializer_list>

#include "engine/connect/dispatcher.h"
#include "engine/data/correct_manager.h"
#include "platform/list.h"
#include "platform/map.h"
#include "platform/range.h"

// A record of the download map, keyed by a unit index (ascending, unsigned); from the module's
// pool. A key is where a running range-capable pipe's download range starts or ends, or where a
// wanted run ends.
typedef struct DISPATCH_ITEM {
    u32 pipe_edge;  // a running range-capable pipe's download range starts or ends here
    u32 closed;     // a running pipe's range starts here, or a wanted run ends here
    u32 count;      // running pipes starting here plus wanted runs ending here
    LIST ending_pipes;  // running pipes whose download range ends here, inside one wanted run
} DISPATCH_ITEM;

// Which classification a round asks for.
enum {
    DS_CLASSIFY_CORRECTIONS = 0x1,  // collect correction ranges into the correcting list
    DS_CLASSIFY_VOD = 0x2,          // leave out running pipes silent past dispatcher.max_wait_time
    DS_CLASSIFY_NO_PARTIAL = 0x4,   // pipes holding part of the wanted units are not listed
};

// One round's temporary state. Every list holds DATA_PIPE*; a pipe is in at most one of them.
typedef struct DS_ROUND {
    DISPATCHER* ds;
    u32 now;
    u32 flags;  // DS_CLASSIFY_*
    RANGE_LIST wanted;      // W
    RANGE_LIST in_flight;   // U: running pipes' ranges plus what this round handed out
    RANGE_LIST correcting;  // T: corrections in flight
    LIST running_keep, running_no_keep, running_no_range, running_peer;
    LIST idle_keep, idle_no_keep, idle_no_range, idle_peer;
    LIST partial;  // idle pipes whose source holds only part of W
    MAP download_map;  // u32 unit index -> DISPATCH_ITEM*
} DS_ROUND;

// Sets up an empty round; the holder releases it (lists, map and items) when it goes.
void ds_round_init(DS_ROUND* round, DISPATCHER* ds, u32 now, u32 flags);
void ds_round_release(DS_ROUND* round);
struct DsRoundHolder {
    DS_ROUND round;
    DsRoundHolder(DISPATCHER* ds, u32 now, u32 flags) { ds_round_init(&round, ds, now, flags); }
    ~DsRoundHolder() { ds_round_release(&round); }
    DsRoundHolder(const DsRoundHolder&) = delete;
    DsRoundHolder& operator=(const DsRoundHolder&) = delete;
};

// A range list released when it goes.
struct DsRangeList {
    RANGE_LIST list;
    DsRangeList() { range_list_init(&list); }
    ~DsRangeList() { range_list_clear(&list); }
    DsRangeList(const DsRangeList&) = delete;
    DsRangeList& operator=(const DsRangeList&) = delete;
};

// ---- Wanted ranges ----

// W into out (emptied first): the priority ranges when use_priority and there are any
// (*from_priority 1), else the missing units; cut to the first DS_MAX_WANTED_UNITS units unless
// the task is a BitTorrent task. Returns what the data side's call answered (1: an immediate round
// is wanted).
int ds_get_wanted_ranges(DISPATCHER* ds, bool use_priority, RANGE_LIST* out, u32* from_priority);
// Every missing unit into out (emptied first), not cut: the rounds that share out large ranges look
// at the whole file. 1 when the data side asks for an immediate round.
int ds_get_all_wanted_ranges(DISPATCHER* ds, RANGE_LIST* out);
// Keeps the first `budget` units of the list in index order.
void ds_cut_range_list(RANGE_LIST* list, u32 budget);
// The error blocks of the task, null when none.
LIST* ds_get_error_blocks(DISPATCHER* ds);
// All units of the file.
RANGE ds_file_range(DISPATCHER* ds);

// ---- Classification ----

// Every pipe list of every connect manager of the task (the manager, then its direct sub managers):
// working server, connecting server, working peer, connecting peer, then CDN pipes.
void ds_classify_all_pipes(DS_ROUND* round);
// One list; peer 1 for the peer and CDN lists (only the running-peer, idle-peer and partial lists
// are used for them). Only DOWNLOADING pipes are looked at; see dispatch_blocks.cpp for the rules.
void ds_classify_pipe_list(DS_ROUND* round, LIST* pipes, bool peer);
// The wanted runs' map entries: the item at each run's end is closed and counted.
void ds_add_wanted_to_map(DS_ROUND* round);
// Range-capable pipes of the round: running and idle, keep and no-keep, peers.
u32 ds_range_capable_pipe_num(const DS_ROUND* round);
// Idle pipes whose speed is 0 move behind the others in idle-keep, idle-no-keep and idle-peer.
void ds_reorder_idle_lists(DS_ROUND* round);
// The next idle pipe for a block, taken out of its list: idle-keep, then idle-peer, then
// idle-no-keep; null when all are empty.
DATA_PIPE* ds_get_data_pipe(DS_ROUND* round);
// Takes pipe out of the ending pipes of the item at key.
void ds_map_forget_ending_pipe(DS_ROUND* round, u32 key, DATA_PIPE* pipe);
// Calls visit(key, item, next_key) for each map item in ascending key order; next_key is the key
// that follows, or the file's unit count after the last.
template <typename Visit>
void ds_walk_download_map(DS_ROUND* round, u32 file_units, Visit visit) {
    SET* set = &round->download_map.set;
    for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n)) {
        auto* pair = static_cast<PAIR*>(n->element);
        SET_NODE* next = successor(set, n);
        u32 key = static_cast<u32>(reinterpret_cast<uintptr_t>(pair->key));
        u32 next_key = next == &set->end
                           ? file_units
                           : static_cast<u32>(reinterpret_cast<uintptr_t>(static_cast<PAIR*>(next->element)->key));
        visit(key, static_cast<DISPATCH_ITEM*>(pair->value), next_key);
    }
}

// ---- Error-block correction ----

// Which pipes ds_handle_correct_range may give a block to. A source delivers once a pipe on it has
// shown a speed (the pipe's or the source's max_speed): a source that takes connections and never
// answers must not hold a correction while one that serves is left idle.
enum DS_CORRECT_PICK {
    DS_CORRECT_UNBLAMED_DELIVERING = 0,  // not blamed for the block, and its source delivers
    DS_CORRECT_BLAMED_DELIVERING = 1,    // blamed for it, but its source delivers
    DS_CORRECT_UNBLAMED = 2,             // not blamed, whether or not it has delivered yet
};

// Offers the block's range to the first pipe of the lists, tried in the given order, that has no
// correction, is of the kind `pick` names and takes the range by the assignment rule. That pipe
// leaves its list and, with use_map, the ending pipes of its old download range's end; the block's
// range becomes its correct_range. 1 when a pipe took it, else 0.
int ds_handle_correct_range(DS_ROUND* round, const ERROR_BLOCK* block, std::initializer_list<LIST*> lists,
                            bool use_map, DS_CORRECT_PICK pick);
// 1 when a pipe on the pipe's source has shown a speed.
int ds_source_delivers(const DATA_PIPE* pipe);
// The same, but only a pipe on the task's origin qualifies.
int ds_handle_correct_range_using_origin_res(DS_ROUND* round, const ERROR_BLOCK* block,
                                             std::initializer_list<LIST*> lists, bool use_map);

// ---- Small helpers of the rounds ----

// Upper half of a run: count = num / 2 at index + num - count; a one-unit run whole.
RANGE ds_upper_half(const RANGE* run);
// One unit picked at random: a random node, then a random unit in it; {0, 0} from an empty list.
RANGE ds_random_unit(const RANGE_LIST* list);
// The first-dispatch marks for `first` at now when none is set.
void ds_note_first_dispatch(DISPATCHER* ds, u32 first, u32 index, u32 now);
// The dispatch-item pool, made by the module start.
int ds_create_item_pool(u32 count_hint);
void ds_destroy_item_pool(void);
