// The round state, its pipe classification and download map, the idle-pipe order and the
// error-block correction shared by every dispatch round.
#include "engine/connect/dispatch_blocks.h"

#include "engine/connect/connect_manager_query.h"
#include "engine/connect/pipe_interface.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Shared by all rounds. It must exist before a round adds map entries and must outlast
// ds_round_release, which returns the items to it.
SLAB* g_item_pool = nullptr;

// The map key is the unit number itself carried in a pointer; it must never be dereferenced.
void* key_of(u32 unit) { return reinterpret_cast<void*>(static_cast<uintptr_t>(unit)); }
// Summed in 64 bits, because index + num can pass the u32 range: 0xFFFFFFF0 + 0x20 gives
// 0x100000010 here, where a u32 would wrap to 0x10 and make the end lie before the start.
u64 end_of(const RANGE& r) { return static_cast<u64>(r.index) + r.num; }
// The end as a map key, clamped so that it fits: the sum 0x100000010 becomes 0xFFFFFFFF. Entries
// made and looked up by range end must both go through this, or they miss each other.
u32 end_unit(const RANGE& r) {
    u64 end = end_of(r);
    return end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(end);
}

DISPATCH_ITEM* item_at(DS_ROUND* round, u32 key);
void classify_idle(DS_ROUND* round, DATA_PIPE* pipe, bool peer);
bool reads_toward_wanted(const DS_ROUND* round, const DATA_PIPE* pipe, const RANGE& download);
void classify_running(DS_ROUND* round, DATA_PIPE* pipe, bool peer, int position);
void add_in_flight(DS_ROUND* round, const RANGE& download);
bool blamed_for(const ERROR_BLOCK* block, const RESOURCE* resource);
template <typename Qualifies>
int correct_with(DS_ROUND* round, const ERROR_BLOCK* block, std::initializer_list<LIST*> lists, bool use_map,
                 Qualifies qualifies);
void move_slow_pipes_back(LIST* pipes);

}  // namespace

// ---- Round state ----

void ds_round_init(DS_ROUND* round, DISPATCHER* ds, u32 now, u32 flags) {
    // wanted starts empty and must be filled before classification, which measures each pipe's
    // range against it.
    round->ds = ds;
    round->now = now;
    round->flags = flags;
    range_list_init(&round->wanted);
    range_list_init(&round->in_flight);
    range_list_init(&round->correcting);
    // The same nine lists are named in ds_round_release; a list added to one place has to be added
    // to the other.
    for (LIST* list : {&round->running_keep, &round->running_no_keep, &round->running_no_range, &round->running_peer,
                       &round->idle_keep, &round->idle_no_keep, &round->idle_no_range, &round->idle_peer,
                       &round->partial})
        list_init(list);
    map_init(&round->download_map, cm_value_compare);
}

// The map holds bare pointers to the items, so each item's pipe list and the item itself are given
// back before map_clear drops the nodes that lead to them. The pipes in the lists are borrowed and
// stay alive.
void ds_round_release(DS_ROUND* round) {
    SET* set = &round->download_map.set;
    // end is the tree's sentinel and end.left its first node. Freeing the item leaves the node in
    // place, so successor can still step from it.
    for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n)) {
        auto* item = static_cast<DISPATCH_ITEM*>(static_cast<PAIR*>(n->element)->value);
        list_clear(&item->ending_pipes);
        mpool_free_slip(g_item_pool, item);
    }
    map_clear(&round->download_map);
    for (LIST* list : {&round->running_keep, &round->running_no_keep, &round->running_no_range, &round->running_peer,
                       &round->idle_keep, &round->idle_no_keep, &round->idle_no_range, &round->idle_peer,
                       &round->partial})
        list_clear(list);
    range_list_clear(&round->wanted);
    range_list_clear(&round->in_flight);
    range_list_clear(&round->correcting);
}

// ---- Wanted ranges ----

int ds_get_wanted_ranges(DISPATCHER* ds, bool use_priority, RANGE_LIST* out, u32* from_priority) {
    range_list_clear(out);
    *from_priority = 0;
    void* user = ds->data.user_data;
    int moved = 0;
    // The priority ranges win only if they are not empty; otherwise the uncompleted ranges are
    // used. A 1 from the priority callback is kept even then, so the function returns 1 although
    // the second callback reports 0.
    if (use_priority && ds->data.get_priority_range != nullptr) {
        moved = ds->data.get_priority_range(user, out);
        if (range_list_size(out) != 0) *from_priority = 1;
        else range_list_clear(out);
    }
    if (*from_priority == 0 && ds->data.get_uncomplete_range != nullptr) {
        if (ds->data.get_uncomplete_range(user, out) == 1) moved = 1;
    }
    // A BitTorrent task gets the full list; without a connect manager the task counts as an
    // ordinary one and is cut.
    if (ds->connect_manager == nullptr || !cm_is_bttask(ds->connect_manager)) ds_cut_range_list(out, DS_MAX_WANTED_UNITS);
    return moved == 1 ? 1 : 0;
}

// Skips both the priority ranges and the cut to DS_MAX_WANTED_UNITS that ds_get_wanted_ranges
// applies.
int ds_get_all_wanted_ranges(DISPATCHER* ds, RANGE_LIST* out) {
    range_list_clear(out);
    if (ds->data.get_uncomplete_range == nullptr) return 0;
    return ds->data.get_uncomplete_range(ds->data.user_data, out) == 1 ? 1 : 0;
}

// Keeps the first budget units in list order. With {0,10}, {20,10}, {40,10} and a budget of 15,
// the result is {0,10}, {20,5} and the third node is erased. A budget of 0 empties the list.
void ds_cut_range_list(RANGE_LIST* list, u32 budget) {
    RANGE_NODE* n = list->head;
    while (n != nullptr && budget > 0) {
        // Capping num first also keeps the subtraction below from wrapping under zero.
        if (n->range.num > budget) n->range.num = budget;
        budget -= n->range.num;
        n = n->next;
    }
    while (n != nullptr) {
        RANGE_NODE* next = n->next;
        range_list_erase(list, n);
        n = next;
    }
}

// Null covers a missing callback, no list and an empty list alike, so callers need a single test.
// The list is the data side's own and is not to be freed here.
LIST* ds_get_error_blocks(DISPATCHER* ds) {
    LIST* blocks = nullptr;
    if (ds->data.get_error_range_block_list != nullptr) ds->data.get_error_range_block_list(ds->data.user_data, &blocks);
    return blocks != nullptr && blocks->size != 0 ? blocks : nullptr;
}

RANGE ds_file_range(DISPATCHER* ds) {
    u64 size = ds->data.get_file_size != nullptr ? ds->data.get_file_size(ds->data.user_data) : 0;
    return RANGE{0, compute_unit_num(size)};
}

// ---- Classification ----

void ds_classify_all_pipes(DS_ROUND* round) {
    CONNECT_MANAGER* top = round->ds->connect_manager;
    if (top == nullptr) return;
    LIST managers;
    list_init(&managers);
    cm_get_connect_manager_list(top, &managers);
    for (LIST_NODE* n = managers.next; n != &managers; n = n->next) {
        auto* manager = static_cast<CONNECT_MANAGER*>(n->element);
        ds_classify_pipe_list(round, &manager->working_server_pipe_list, false);
        // The connecting lists are walked as well, because a pipe's state and not the list it
        // stands in decides whether it is classified.
        ds_classify_pipe_list(round, &manager->connecting_server_pipe_list, false);
        ds_classify_pipe_list(round, &manager->working_peer_pipe_list, true);
        ds_classify_pipe_list(round, &manager->connecting_peer_pipe_list, true);
        // CDN pipes are treated as peers: they land in the peer lists, and only if they support
        // ranges and keep their connection.
        ds_classify_pipe_list(round, &manager->cdn_pipe_list, true);
    }
    list_clear(&managers);
}

// Idle: no download range, or one no longer wanted (in a gap of W, or outside what the source
// holds). Running: the rest. Where the range lies against W is told from its head: 0 it starts in a
// wanted run, 1 it runs into one from a gap, 2 it lies in a gap or after W.
void ds_classify_pipe_list(DS_ROUND* round, LIST* pipes, bool peer) {
    for (LIST_NODE* n = pipes->next; n != pipes; n = n->next) {
        auto* pipe = static_cast<DATA_PIPE*>(n->element);
        // Pipes in any other state enter no list and leave no mark in the map, so the round does
        // not touch them.
        if (pipe->state != PIPE_STATE_DOWNLOADING) continue;
        const RANGE& download = pipe->download_range;
        // Position stays 0 for a pipe with a correction: it fetches a failed block again, which
        // need not be part of wanted, and a 2 would cancel that work. An empty wanted list leaves
        // it 0 too.
        int position = 0;
        if (pipe->correct_range.num == 0 && range_list_size(&round->wanted) != 0 && download.num != 0)
            position = range_list_is_head_relevant2(&round->wanted, &download);
        // Nothing is being fetched, so the cancel flag is cleared first; otherwise classify_idle
        // would send a P2P pipe a cancel and leave it out of this round.
        if (download.num == 0) {
            pipe->is_cancel_ranges = 0;
            classify_idle(round, pipe, peer);
        } else if ((range_list_size(&pipe->can_download_ranges) != 0 &&
                    !range_list_is_include(&pipe->can_download_ranges, &download)) ||
                   (position == 2 && !reads_toward_wanted(round, pipe, download))) {
            // Set before the call because classify_idle reads it to decide whether a P2P peer must
            // drop its requests. An empty can_download_ranges list does not by itself bring a pipe
            // here.
            pipe->is_cancel_ranges = 1;
            classify_idle(round, pipe, peer);
        } else {
            classify_running(round, pipe, peer, position);
        }
    }
}

// Marks the unit just past each wanted run. A run {10,5} closes the item at 15; if a pipe's range
// also starts at 15, both share that item and its count becomes 2.
void ds_add_wanted_to_map(DS_ROUND* round) {
    for (const RANGE_NODE* n = round->wanted.head; n != nullptr; n = n->next) {
        DISPATCH_ITEM* item = item_at(round, end_unit(n->range));
        if (item == nullptr) continue;
        item->closed = 1;
        item->count++;
    }
}

// Leaves out the no-range lists and partial. The peer lists can be added whole, since
// classification admits only peers that support ranges.
u32 ds_range_capable_pipe_num(const DS_ROUND* round) {
    return round->running_keep.size + round->running_no_keep.size + round->idle_keep.size +
           round->idle_no_keep.size + round->running_peer.size + round->idle_peer.size;
}

// Reorders exactly the three lists that ds_get_data_pipe draws from.
void ds_reorder_idle_lists(DS_ROUND* round) {
    move_slow_pipes_back(&round->idle_keep);
    move_slow_pipes_back(&round->idle_no_keep);
    move_slow_pipes_back(&round->idle_peer);
}

// Server pipes that keep their connection go first, then peers, then servers that must reconnect
// for a new range. Pipes without range support are never handed out here. The pop removes the pipe
// from the round, so it is not offered twice.
DATA_PIPE* ds_get_data_pipe(DS_ROUND* round) {
    for (LIST* list : {&round->idle_keep, &round->idle_peer, &round->idle_no_keep}) {
        void* pipe = nullptr;
        if (list->size != 0 && list_pop(list, &pipe) == SUCCESS && pipe != nullptr) return static_cast<DATA_PIPE*>(pipe);
    }
    return nullptr;
}

// key must be the end_unit of the range the pipe had when it was classified. The item stays in the
// map even if its pipe list becomes empty.
void ds_map_forget_ending_pipe(DS_ROUND* round, u32 key, DATA_PIPE* pipe) {
    void* value = nullptr;
    map_find_node(&round->download_map, key_of(key), &value);
    if (value == nullptr) return;
    LIST* ending = &static_cast<DISPATCH_ITEM*>(value)->ending_pipes;
    for (LIST_NODE* n = ending->next; n != ending; n = n->next) {
        if (n->element != pipe) continue;
        list_erase(ending, n);
        // Returning at once matters, as the erased node can no longer be used to step on.
        return;
    }
}

// ---- Error-block correction ----

int ds_handle_correct_range(DS_ROUND* round, const ERROR_BLOCK* block, std::initializer_list<LIST*> lists,
                            bool use_map, DS_CORRECT_PICK pick) {
    return correct_with(round, block, lists, use_map, [block, pick](DATA_PIPE* pipe) {
        const bool blamed = blamed_for(block, pipe->resource);
        // Any unblamed pipe will do here, with or without proof of delivery. The other picks
        // require delivery: DS_CORRECT_BLAMED_DELIVERING takes only blamed pipes, and the
        // remaining case only unblamed ones.
        if (pick == DS_CORRECT_UNBLAMED) return !blamed;
        return blamed == (pick == DS_CORRECT_BLAMED_DELIVERING) && ds_source_delivers(pipe) == 1;
    });
}

// A pipe that is silent now still passes if it once had speed, or if its resource carries a top
// speed from an earlier pipe.
int ds_source_delivers(const DATA_PIPE* pipe) {
    if (pipe->speed != 0 || pipe->max_speed != 0) return 1;
    return pipe->resource != nullptr && pipe->resource->max_speed != 0 ? 1 : 0;
}

// Without the is_origin_resource callback no pipe qualifies and the result is 0.
int ds_handle_correct_range_using_origin_res(DS_ROUND* round, const ERROR_BLOCK* block,
                                             std::initializer_list<LIST*> lists, bool use_map) {
    DISPATCHER* ds = round->ds;
    return correct_with(round, block, lists, use_map, [ds](DATA_PIPE* pipe) {
        return ds->data.is_origin_resource != nullptr && pipe->resource != nullptr &&
               ds->data.is_origin_resource(ds->data.user_data, pipe->resource) == 1;
    });
}

// ---- Small helpers ----

RANGE ds_upper_half(const RANGE* run) {
    // The odd unit stays in the lower half: {10,7} gives a count of 3 and returns {14,3}, leaving
    // 10 to 13. A run of one unit is returned whole.
    if (run->num <= 1) return *run;
    u32 count = run->num / 2;
    return RANGE{run->index + run->num - count, count};
}

RANGE ds_random_unit(const RANGE_LIST* list) {
    RANGE_NODE* node = nullptr;
    // The platform's pick is guarded too; an empty list must not reach a modulo by zero.
    if (range_list_size(list) == 0 || range_list_get_rand_node(list, &node) == 0 || node == nullptr) return RANGE{0, 0};
    // Cast before the modulo so that the offset cannot be negative. For a node {100,4} and a
    // random value of 7 the offset is 3, giving {103,1}.
    u32 offset = node->range.num > 1 ? static_cast<u32>(yb_rand()) % node->range.num : 0;
    return RANGE{node->range.index + offset, 1};
}

// Recorded once: only a dispatch at the first wanted unit counts, and later ones leave the stored
// time alone.
void ds_note_first_dispatch(DISPATCHER* ds, u32 first, u32 index, u32 now) {
    if (index != first || ds->first_dispatch_index != DS_NONE) return;
    ds->first_dispatch_index = first;
    ds->first_dispatch_time = now;
}

int ds_create_item_pool(u32 count_hint) {
    // A second call keeps the existing pool and ignores its count_hint.
    if (g_item_pool != nullptr) return SUCCESS;
    int ret = mpool_create_slab(sizeof(DISPATCH_ITEM), count_hint, 0, &g_item_pool);
    // Null after a failure, so that a later call tries again and ds_destroy_item_pool has nothing
    // to free.
    if (ret != SUCCESS) g_item_pool = nullptr;
    return yb_pass_up(ret);
}

void ds_destroy_item_pool(void) {
    if (g_item_pool != nullptr) mpool_destory_slab(g_item_pool);
    g_item_pool = nullptr;
}

namespace {

// The item at key, a new cleared one when there is none; null when none can be had (the entry is
// then left out).
DISPATCH_ITEM* item_at(DS_ROUND* round, u32 key) {
    void* value = nullptr;
    map_find_node(&round->download_map, key_of(key), &value);
    if (value != nullptr) return static_cast<DISPATCH_ITEM*>(value);
    DISPATCH_ITEM* item = nullptr;
    if (mpool_take_record(g_item_pool, &item) != SUCCESS) return nullptr;
    item->pipe_edge = 0;
    item->closed = 0;
    item->count = 0;
    list_init(&item->ending_pipes);
    PAIR pair = {key_of(key), item};
    // An item that did not get into the map must go back here, since ds_round_release finds items
    // only through the map.
    if (map_insert_node(&round->download_map, &pair) != SUCCESS) {
        mpool_free_slip(g_item_pool, item);
        return nullptr;
    }
    return item;
}

// A pipe whose server ignores ranges reads the file from its start: while it passes units that are
// had already on its way to a wanted run, it still works toward that run. Taking its ranges away
// would send it back to byte 0 with its next request, and a link slower than one round per gap
// (a download limit) would then never get past the gap.
bool reads_toward_wanted(const DS_ROUND* round, const DATA_PIPE* pipe, const RANGE& download) {
    if (pipe->is_support_range || round->wanted.tail == nullptr) return false;
    // The last run's end decides. With a last run {50,10}, a pipe reading at 30 still has wanted
    // units ahead (60 > 30); one at 60 does not and may be taken off its range.
    return end_of(round->wanted.tail->range) > download.index;
}

void classify_idle(DS_ROUND* round, DATA_PIPE* pipe, bool peer) {
    // Done ahead of the early returns below, so a pipe that ends up in no list has also lost its
    // old assignments and correction.
    dp_clear_uncomplete_ranges_list(pipe);
    pipe->correct_range = RANGE{0, 0};
    if (pipe->pipe_type == PIPE_TYPE_P2P && pipe->is_cancel_ranges) {
        // The peer drops its outstanding requests at once; it is offered work again next round.
        RANGE none = {0, 0};
        pi_pipe_change_range(pipe, &none, 1);
        pipe->is_cancel_ranges = 0;
        return;
    }
    if (!range_list_is_contained(&pipe->can_download_ranges, &round->wanted)) {
        // Under DS_CLASSIFY_NO_PARTIAL the pipe goes into no list at all and gets no work from
        // this round's lists.
        if (!(round->flags & DS_CLASSIFY_NO_PARTIAL)) list_push(&round->partial, pipe);
        return;
    }
    bool ranges = pipe->is_support_range != 0;
    bool keep = pipe->is_keep_connection != 0;
    if (peer) {
        // There are no peer lists for the other combinations, so a peer lacking either ability is
        // left out.
        if (ranges && keep) list_push(&round->idle_peer, pipe);
        return;
    }
    // Without range support the pipe goes to idle_no_range whether or not it keeps its connection.
    list_push(ranges && keep ? &round->idle_keep : ranges ? &round->idle_no_keep : &round->idle_no_range, pipe);
}

void classify_running(DS_ROUND* round, DATA_PIPE* pipe, bool peer, int position) {
    // For VOD a pipe silent for too long is left out of the lists, the map and in_flight alike, so
    // its units are free to be handed to another pipe.
    if ((round->flags & DS_CLASSIFY_VOD) != 0 && pipe->last_data_time != DP_NO_DATA_TIME) {
        // The signed difference survives the wrap of the 32-bit clock: now 5 and last data at
        // 0xFFFFFFFB give 10 ms. A last_data_time later than now comes out negative and does not
        // count as silence.
        i32 silent = static_cast<i32>(round->now - pipe->last_data_time);
        if (silent > 0 && static_cast<u64>(silent) > static_cast<u64>(ds_get_setting()->max_wait_time) * 1000) return;
    }
    pipe->is_cancel_ranges = 0;
    bool ranges = pipe->is_support_range != 0;
    bool keep = pipe->is_keep_connection != 0;
    if (peer) {
        if (ranges && keep) list_push(&round->running_peer, pipe);
    } else {
        list_push(ranges && keep ? &round->running_keep : ranges ? &round->running_no_keep : &round->running_no_range,
                  pipe);
    }
    const RANGE download = pipe->download_range;
    // Two flags, because the correction may be dropped below: had_correction keeps the state on
    // entry for the end-edge test, while correcting tells whether the range still belongs to a
    // correction.
    bool had_correction = pipe->correct_range.num != 0;
    bool correcting = had_correction;
    if ((round->flags & DS_CLASSIFY_CORRECTIONS) != 0 && correcting) {
        // The correction stands only while the current range lies wholly inside the block. For a
        // block {100,10}, {104,3} ends at 107 and is kept; {98,5} starts too early, so the
        // correction is cleared and the range counts as ordinary work in flight.
        if (download.index >= pipe->correct_range.index && end_of(download) <= end_of(pipe->correct_range)) {
            range_list_add_range(&round->correcting, &pipe->correct_range, nullptr, nullptr);
        } else {
            pipe->correct_range = RANGE{0, 0};
            correcting = false;
        }
    }
    // Pipes without range support leave no edges in the map; they appear only in their list and in
    // in_flight.
    if (ranges) {
        DISPATCH_ITEM* start = item_at(round, download.index);
        if (start != nullptr) {
            start->pipe_edge = 1;
            start->closed = 1;
            start->count++;
        }
        // A range that starts in a wanted run but leaves it is handled like one that runs into a
        // run from a gap: extending it past its end would hand out units nobody wants.
        bool inside = had_correction || range_list_size(&round->wanted) == 0 ||
                      range_list_is_include(&round->wanted, &download);
        // The end item gets the pipe but is not closed here, unlike the start. For {10,5} the item
        // at 10 is closed with its count raised, and the one at 15 lists the pipe as ending there,
        // with closed left as it was.
        if (position == 0 && inside) {
            DISPATCH_ITEM* end = item_at(round, end_unit(download));
            if (end != nullptr) {
                end->pipe_edge = 1;
                list_push(&end->ending_pipes, pipe);
            }
        } else {
            dp_clear_uncomplete_ranges_list(pipe);
        }
    }
    // A correction is kept out of in_flight whether or not DS_CLASSIFY_CORRECTIONS is set.
    if (!correcting) add_in_flight(round, download);
}

// Only the wanted part of a running range counts as in flight: the rest must not be handed out
// again by the leftovers.
void add_in_flight(DS_ROUND* round, const RANGE& download) {
    if (range_list_size(&round->wanted) == 0) {
        range_list_add_range(&round->in_flight, &download, nullptr, nullptr);
        return;
    }
    // Stops at the first run that starts at or after the range's end, which relies on the list
    // being in ascending order. With wanted {0,5}, {10,10} and a range {3,10}, the parts added are
    // {3,2} and {10,3}.
    for (const RANGE_NODE* n = round->wanted.head; n != nullptr && n->range.index < end_of(download); n = n->next) {
        RANGE part = relevant_range(&n->range, &download);
        if (part.num != 0) range_list_add_range(&round->in_flight, &part, nullptr, nullptr);
    }
}

// Compares by address, so the pipe must hold the same RESOURCE record that the block lists.
bool blamed_for(const ERROR_BLOCK* block, const RESOURCE* resource) {
    const LIST* blamed = &block->resources;
    for (const LIST_NODE* n = blamed->next; n != blamed; n = n->next)
        if (n->element == resource) return true;
    return false;
}

template <typename Qualifies>
int correct_with(DS_ROUND* round, const ERROR_BLOCK* block, std::initializer_list<LIST*> lists, bool use_map,
                 Qualifies qualifies) {
    // The order of the lists is the order of preference. At most one pipe is given the block per
    // call, and 1 means that happened.
    for (LIST* list : lists) {
        for (LIST_NODE* n = list->next; n != list; n = n->next) {
            auto* pipe = static_cast<DATA_PIPE*>(n->element);
            if (pipe->correct_range.num != 0 || !qualifies(pipe)) continue;
            // A pipe that refuses the block stays in its list unchanged by this loop, and the next
            // one is tried.
            if (!ds_assigned_range_to_pipe(pipe, &block->range)) continue;
            RANGE old = pipe->download_range;
            list_erase(list, n);
            // The pipe now works on the block, so the map must no longer offer it as one that can
            // continue past its old end.
            if (use_map && old.num != 0) ds_map_forget_ending_pipe(round, end_unit(old), pipe);
            // Also marks the pipe as taken: a later call for another block skips it because
            // correct_range is not empty.
            pipe->correct_range = block->range;
            return 1;
        }
    }
    return 0;
}

// Stable: the moving pipes keep their order behind the others.
void move_slow_pipes_back(LIST* pipes) {
    LIST slow;
    list_init(&slow);
    for (LIST_NODE* n = pipes->next; n != pipes;) {
        LIST_NODE* next = n->next;
        auto* pipe = static_cast<DATA_PIPE*>(n->element);
        // Erased only after the push succeeded, so a pipe whose push fails keeps its old place
        // instead of being lost. With speeds A 0, B 5, C 0, D 3 the order becomes B, D, A, C.
        if (pipe->speed == 0 && list_push(&slow, pipe) == SUCCESS) list_erase(pipes, n);
        n = next;
    }
    list_cat_and_clear(pipes, &slow);
}

}  // namespace
