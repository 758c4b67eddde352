// The normal, origin and streaming dispatch rounds, built from the blocks of dispatch_blocks.h.
#include "engine/connect/dispatch_rounds.h"

#include "engine/connect/dispatch_blocks.h"
#include "platform/clock.h"
#include "platform/errors.h"

namespace {

u32 now_ms() {
    u32 now = 0;
    yb_time_ms(&now);
    return now;
}

u64 end_of(const RANGE& r) { return static_cast<u64>(r.index) + r.num; }
u32 at_least(u32 value, u32 floor) { return value > floor ? value : floor; }
u32 at_most(u32 value, u32 cap) { return value < cap ? value : cap; }
u32 min_block() { return ds_get_setting()->min_dispatch_block_num; }

void add_range(RANGE_LIST* list, const RANGE& range) { range_list_add_range(list, &range, nullptr, nullptr); }
void add_first_unit(RANGE_LIST* list, const RANGE& range) { add_range(list, RANGE{range.index, 1}); }

void reset_kept(DISPATCHER* ds, bool vod) {
    range_list_clear(&ds->dispatched_ranges);
    range_list_clear(&ds->crowded_ranges);
    if (vod) {
        range_list_clear(&ds->vod_dispatched_ranges);
        ds->vod_pipe_num = 0;
    }
}

void reset_marks(DISPATCHER* ds) {
    ds->first_dispatch_index = DS_NONE;
    ds->first_dispatch_time = DS_NONE;
}

// Offers range to idle pipes in the order of ds_get_data_pipe until one takes it; a pipe that
// refuses is dropped for the round. False when the idle pipes ran out.
bool hand_to_idle_pipe(DS_ROUND* round, const RANGE& range) {
    for (DATA_PIPE* pipe = ds_get_data_pipe(round); pipe != nullptr; pipe = ds_get_data_pipe(round))
        if (ds_assigned_range_to_pipe(pipe, &range)) return true;
    return false;
}

// Hands a failed block to a pipe: idle pipes first, then running ones, then (for a block any
// source may fetch again) pipes whose source holds part of W. A pipe not blamed for it whose source
// has delivered comes first; when there is none, a blamed source that delivers fetches it again
// (a copy spoilt once is usually right the next time, and the correct manager gives up on a source
// that keeps failing) before a source that has never sent a byte, which may hold it for good. A
// block only the origin may fetch again goes to an origin pipe only. 1 when a pipe took it.
int correct_block(DS_ROUND* round, const ERROR_BLOCK* block) {
    if (block->blame_state == ERROR_BLOCK_ORIGIN_ONLY) {
        return ds_handle_correct_range_using_origin_res(
                   round, block, {&round->idle_keep, &round->idle_peer, &round->idle_no_keep}, false) ||
               ds_handle_correct_range_using_origin_res(
                   round, block, {&round->running_keep, &round->running_peer, &round->running_no_keep}, true);
    }
    for (DS_CORRECT_PICK pick : {DS_CORRECT_UNBLAMED_DELIVERING, DS_CORRECT_BLAMED_DELIVERING, DS_CORRECT_UNBLAMED}) {
        if (ds_handle_correct_range(round, block, {&round->idle_keep, &round->idle_peer, &round->idle_no_keep}, false,
                                    pick) ||
            ds_handle_correct_range(round, block, {&round->running_keep, &round->running_peer, &round->running_no_keep},
                                    true, pick) ||
            ds_handle_correct_range(round, block, {&round->partial}, false, pick))
            return 1;
    }
    return 0;
}

ERROR_BLOCK* block_of(const LIST_NODE* n) { return static_cast<ERROR_BLOCK*>(n->element); }

// A running pipe with a correction that goes on past its download range is offered the rest of it;
// 1 when it took it (*cursor then moves to the correction's end). A correction it cannot continue
// is forgotten and the pipe goes on as a plain pipe (0).
int continue_correction(DATA_PIPE* pipe, u32* cursor) {
    if (pipe->correct_range.num == 0) return 0;
    u64 correction_end = end_of(pipe->correct_range);
    u64 download_end = end_of(pipe->download_range);
    if (correction_end > download_end) {
        RANGE rest = {static_cast<u32>(download_end), static_cast<u32>(correction_end - download_end)};
        if (ds_assigned_range_to_pipe(pipe, &rest)) {
            *cursor = static_cast<u32>(correction_end);
            return 1;
        }
    }
    pipe->correct_range = RANGE{0, 0};
    return 0;
}

// The map items where a running pipe starts or a wanted run ends: the start units noted as handed
// out (into `noted`, only units of W: the leftovers hand them out again), crowded ones also as
// crowded, and the ending pipes lose what they had left (they ask again when done).
void note_closed_item(DS_ROUND* round, u32 key, DISPATCH_ITEM* item, RANGE_LIST* noted, u32 first) {
    DISPATCHER* ds = round->ds;
    if (item->pipe_edge) {
        RANGE unit = {key, 1};
        if (range_list_is_relevant(&round->wanted, &unit)) add_range(noted, unit);
        if (item->count > 2) add_range(&ds->crowded_ranges, unit);
        ds_note_first_dispatch(ds, first, key, round->now);
    }
    LIST* ending = &item->ending_pipes;
    for (LIST_NODE* n = ending->next; n != ending; n = n->next)
        dp_clear_uncomplete_ranges_list(static_cast<DATA_PIPE*>(n->element));
}

// ---- The normal round's later steps ----

struct NormalRound {
    DS_ROUND* round;
    DISPATCHER* ds;
    RANGE file;
    u32 first = 0;
    u32 total = 0;
    u32 block = 0;  // H
};

void normal_partial_pipes(NormalRound& nr);
void normal_walk(NormalRound& nr);
// Blocks of H of what W has left for idle pipes; false when the idle pipes ran out, *short_block
// then the length of the block left without a pipe.
bool normal_hand_out(NormalRound& nr, u32* short_block);
void normal_leftovers(NormalRound& nr, bool ran_out, u32 short_block);

}  // namespace

// ---- Normal round ----

int ds_dispatch_at_muti_res_nomal(DISPATCHER* ds) {
    DsRoundHolder holder(ds, now_ms(), DS_CLASSIFY_CORRECTIONS);
    NormalRound nr{&holder.round, ds, ds_file_range(ds)};
    DS_ROUND* round = nr.round;
    u32 from_priority = 0;
    ds_get_wanted_ranges(ds, false, &round->wanted, &from_priority);
    reset_kept(ds, true);
    reset_marks(ds);
    LIST* blocks = ds_get_error_blocks(ds);

    ds_classify_all_pipes(round);
    if (range_list_size(&round->wanted) == 0) return SUCCESS;

    // One correction at a time: while one is in flight the other failed blocks wait out of W.
    DsRangeList unhandled;
    bool taken = range_list_size(&round->correcting) != 0;
    for (LIST_NODE* n = blocks != nullptr ? blocks->next : nullptr; n != nullptr && n != blocks; n = n->next) {
        const ERROR_BLOCK* block = block_of(n);
        bool wait = taken || range_list_is_include(&round->correcting, &block->range) ||
                    !range_list_is_relevant(&round->wanted, &block->range);
        if (!wait && correct_block(round, block)) {
            add_range(&round->correcting, block->range);
            taken = true;
        } else {
            add_range(&unhandled.list, block->range);
        }
    }
    range_list_delete_range_list(&round->wanted, &round->correcting);
    if (range_list_size(&unhandled.list) != 0 && range_list_size(&round->correcting) != 0)
        range_list_delete_range_list(&round->wanted, &unhandled.list);

    if (range_list_size(&round->wanted) == 0) {
        normal_leftovers(nr, false, 0);
        return SUCCESS;
    }
    nr.first = round->wanted.head->range.index;
    normal_partial_pipes(nr);

    nr.total = range_list_get_total_num(&round->wanted);
    u32 n = ds_range_capable_pipe_num(round);
    if (n == 0 && round->idle_no_range.size == 0) return SUCCESS;
    if (round->running_no_range.size == 0 && round->idle_no_range.size != 0 && n < 4)
        ds_assigned_range_to_pipe(static_cast<DATA_PIPE*>(round->idle_no_range.next->element), &nr.file);
    if (n == 0) return SUCCESS;

    ds_reorder_idle_lists(round);
    ds_add_wanted_to_map(round);
    nr.block = at_least(nr.total / n, min_block());
    normal_walk(nr);
    range_list_delete_range_list(&round->wanted, &round->in_flight);
    u32 short_block = 0;
    bool ran_out = !normal_hand_out(nr, &short_block);
    normal_leftovers(nr, ran_out, short_block);
    return SUCCESS;
}

// ---- Origin round ----

int ds_dispatch_at_origin_res(DISPATCHER* ds) {
    DsRoundHolder holder(ds, now_ms(), DS_CLASSIFY_NO_PARTIAL);
    DS_ROUND* round = &holder.round;
    reset_kept(ds, false);
    reset_marks(ds);
    RANGE file = ds_file_range(ds);
    u32 from_priority = 0;
    ds_get_wanted_ranges(ds, false, &round->wanted, &from_priority);
    if (range_list_size(&round->wanted) == 0) return SUCCESS;

    CONNECT_MANAGER* manager = ds->connect_manager;
    if (manager == nullptr) return SUCCESS;
    LIST origin_pipes;
    list_init(&origin_pipes);
    for (LIST* pipes : {&manager->working_server_pipe_list, &manager->connecting_server_pipe_list}) {
        for (LIST_NODE* n = pipes->next; n != pipes; n = n->next) {
            auto* pipe = static_cast<DATA_PIPE*>(n->element);
            if (pipe->resource != nullptr && ds->data.is_origin_resource != nullptr &&
                ds->data.is_origin_resource(ds->data.user_data, pipe->resource) == 1)
                list_push(&origin_pipes, pipe);
        }
    }
    ds_add_wanted_to_map(round);
    ds_classify_pipe_list(round, &origin_pipes, false);
    list_clear(&origin_pipes);

    u32 total = range_list_get_total_num(&round->wanted);
    u32 n = round->running_keep.size + round->running_no_keep.size + round->idle_keep.size + round->idle_no_keep.size;
    if (n == 0 && round->idle_no_range.size == 0) return SUCCESS;
    if (round->running_no_range.size == 0 && round->idle_no_range.size != 0 &&
        ds_assigned_range_to_pipe(static_cast<DATA_PIPE*>(round->idle_no_range.next->element), &file))
        return SUCCESS;
    if (n == 0) return SUCCESS;
    u32 block = at_least(total / n, min_block());

    ds_walk_download_map(round, file.num, [&](u32 key, DISPATCH_ITEM* item, u32 next_key) {
        if (item->closed) return;
        u32 c = key;
        LIST* ending = &item->ending_pipes;
        for (LIST_NODE* e = ending->next; e != ending; e = e->next) {
            auto* pipe = static_cast<DATA_PIPE*>(e->element);
            if (static_cast<u64>(c) + block < next_key) {
                RANGE offer = {c, block};
                if (ds_assigned_range_to_pipe(pipe, &offer)) c += block;
            } else if (c < next_key) {
                RANGE tail = {c, next_key - c};
                if (!ds_assigned_range_to_pipe(pipe, &tail)) continue;
                // The tail goes to an idle pipe as well: whichever is faster finishes the gap.
                DATA_PIPE* helper = ds_get_data_pipe(round);
                if (helper != nullptr) ds_assigned_range_to_pipe(helper, &tail);
                c = next_key;
                break;
            }
        }
        while (c < next_key) {
            u32 length = static_cast<u64>(c) + block < next_key ? block : next_key - c;
            RANGE offer = {c, length};
            if (!hand_to_idle_pipe(round, offer)) return;
            c += length;
        }
    });

    for (const RANGE_NODE* r = round->in_flight.head; r != nullptr; r = r->next)
        if (!hand_to_idle_pipe(round, r->range)) break;
    return SUCCESS;
}

// ---- Streaming round ----

int ds_dispatch_at_vod(DISPATCHER* ds) {
    u32 now = now_ms();
    DsRoundHolder holder(ds, now, DS_CLASSIFY_CORRECTIONS | DS_CLASSIFY_VOD);
    DS_ROUND* round = &holder.round;
    RANGE file = ds_file_range(ds);
    reset_kept(ds, true);
    u32 from_priority = 0;
    ds_get_wanted_ranges(ds, true, &round->wanted, &from_priority);
    LIST* blocks = ds_get_error_blocks(ds);
    ds_classify_all_pipes(round);
    if (range_list_size(&round->wanted) == 0) return SUCCESS;

    DsRangeList taken, unhandled;
    for (LIST_NODE* n = blocks != nullptr ? blocks->next : nullptr; n != nullptr && n != blocks; n = n->next) {
        const ERROR_BLOCK* block = block_of(n);
        if (range_list_is_include(&round->correcting, &block->range) ||
            !range_list_is_relevant(&round->wanted, &block->range))
            continue;
        add_range(correct_block(round, block) ? &taken.list : &unhandled.list, block->range);
    }
    range_list_delete_range_list(&round->wanted, &round->correcting);
    range_list_delete_range_list(&round->wanted, &taken.list);
    if (range_list_size(&unhandled.list) != 0) {
        if (range_list_size(&round->correcting) == 0 && range_list_size(&taken.list) == 0) {
            // Nobody can fetch them again: they fail for good at their next check.
            for (const RANGE_NODE* r = unhandled.list.head; r != nullptr; r = r->next)
                set_cannot_correct_error_block(blocks, &r->range);
        } else {
            range_list_delete_range_list(&round->wanted, &unhandled.list);
        }
    }
    if (range_list_size(&round->wanted) == 0) return SUCCESS;

    u32 first = round->wanted.head->range.index;
    if (ds->first_dispatch_index != first) reset_marks(ds);
    u32 total = range_list_get_total_num(&round->wanted);
    u32 n = ds_range_capable_pipe_num(round);
    ds->vod_pipe_num += n;
    if (n == 0 && round->idle_no_range.size == 0) return SUCCESS;
    if (round->running_no_range.size == 0 && round->idle_no_range.size != 0 && n < 4)
        ds_assigned_range_to_pipe(static_cast<DATA_PIPE*>(round->idle_no_range.next->element), &file);
    if (n == 0) return SUCCESS;

    ds_reorder_idle_lists(round);
    ds_add_wanted_to_map(round);
    u32 block = at_least(total / n, min_block());
    ds_walk_download_map(round, file.num, [&](u32 key, DISPATCH_ITEM* item, u32 next_key) {
        if (item->closed) {
            note_closed_item(round, key, item, &ds->vod_dispatched_ranges, first);
            return;
        }
        u32 c = key;
        LIST* ending = &item->ending_pipes;
        for (LIST_NODE* e = ending->next; e != ending; e = e->next) {
            auto* pipe = static_cast<DATA_PIPE*>(e->element);
            if (ds->first_dispatch_index != DS_NONE && pipe->download_range.index == first)
                ds->first_dispatch_time = pipe->last_data_time;
            if (continue_correction(pipe, &c)) continue;
            u32 units = calc_assign_range_num_to_pipe(pipe);
            if (units == 0) continue;
            RANGE offer = {0, 0};
            if (static_cast<u64>(c) + block < next_key) offer = RANGE{c, at_most(block, units)};
            else if (c < next_key) offer = RANGE{c, at_most(next_key - c, units)};
            if (offer.num != 0 && ds_assigned_range_to_pipe(pipe, &offer)) {
                c += offer.num;
                add_range(&round->in_flight, offer);
            }
        }
    });

    for (LIST_NODE* n = round->partial.next; n != &round->partial; n = n->next) {
        auto* pipe = static_cast<DATA_PIPE*>(n->element);
        DsRangeList fetchable;
        get_range_list_overlap_list(&pipe->can_download_ranges, &round->wanted, &fetchable.list);
        range_list_delete_range_list(&fetchable.list, &round->in_flight);
        if (fetchable.list.head == nullptr) continue;
        RANGE offer = {fetchable.list.head->range.index,
                       at_most(fetchable.list.head->range.num, calc_assign_range_num_to_pipe(pipe))};
        if (!ds_assigned_range_to_pipe(pipe, &offer)) continue;
        add_range(&round->in_flight, offer);
        add_first_unit(&ds->vod_dispatched_ranges, offer);
        ds_note_first_dispatch(ds, first, offer.index, now);
    }

    range_list_delete_range_list(&round->wanted, &round->in_flight);
    u32 idle = round->idle_keep.size + round->idle_no_keep.size + round->idle_peer.size;
    u32 share = idle != 0 ? at_least(range_list_get_total_num(&round->wanted) / idle, min_block()) : min_block();
    bool pipes_left = true;
    for (const RANGE_NODE* r = round->wanted.head; pipes_left && r != nullptr; r = r->next) {
        u32 c = r->range.index;
        u64 run_end = end_of(r->range);
        while (c < run_end) {
            DATA_PIPE* pipe = ds_get_data_pipe(round);
            if (pipe == nullptr) {
                pipes_left = false;
                break;
            }
            u32 units = calc_assign_range_num_to_pipe(pipe);
            RANGE offer = {c, at_most(at_most(share, static_cast<u32>(run_end - c)), units)};
            if (units == 0 || !ds_assigned_range_to_pipe(pipe, &offer)) continue;
            add_range(&round->in_flight, offer);
            c += offer.num;
            add_first_unit(&ds->vod_dispatched_ranges, offer);
            ds_note_first_dispatch(ds, first, offer.index, now);
        }
    }
    range_list_add_range_list(&ds->dispatched_ranges, &round->in_flight);
    return SUCCESS;
}

namespace {

void normal_partial_pipes(NormalRound& nr) {
    DS_ROUND* round = nr.round;
    for (LIST_NODE* n = round->partial.next; n != &round->partial; n = n->next) {
        auto* pipe = static_cast<DATA_PIPE*>(n->element);
        DsRangeList fetchable;
        get_range_list_overlap_list(&pipe->can_download_ranges, &round->wanted, &fetchable.list);
        // What another pipe took in this round is not offered twice.
        range_list_delete_range_list(&fetchable.list, &round->in_flight);
        RANGE_NODE* largest = nullptr;
        range_list_get_max_node(&fetchable.list, &largest);
        if (largest == nullptr) continue;
        RANGE offer = ds_upper_half(&largest->range);
        if (!ds_assigned_range_to_pipe(pipe, &offer)) continue;
        add_range(&round->in_flight, offer);
        add_first_unit(&nr.ds->dispatched_ranges, offer);
        ds_note_first_dispatch(nr.ds, nr.first, offer.index, round->now);
    }
}

void normal_walk(NormalRound& nr) {
    DS_ROUND* round = nr.round;
    u32 block = nr.block;
    ds_walk_download_map(round, nr.file.num, [&](u32 key, DISPATCH_ITEM* item, u32 next_key) {
        if (item->closed) {
            note_closed_item(round, key, item, &nr.ds->dispatched_ranges, nr.first);
            return;
        }
        u32 c = key;
        LIST* ending = &item->ending_pipes;
        for (LIST_NODE* e = ending->next; e != ending; e = e->next) {
            auto* pipe = static_cast<DATA_PIPE*>(e->element);
            if (continue_correction(pipe, &c)) continue;
            if (static_cast<u64>(c) + block < next_key) {
                RANGE offer = {c, block};
                if (!ds_assigned_range_to_pipe(pipe, &offer)) continue;
                c += block;
                if (pipe->download_range.num < block) add_range(&round->in_flight, offer);
            } else if (c < next_key) {
                RANGE tail = {c, next_key - c};
                if (ds_assigned_range_to_pipe(pipe, &tail)) add_range(&round->in_flight, tail);
                c = next_key;
            }
        }
    });
}

bool normal_hand_out(NormalRound& nr, u32* short_block) {
    DS_ROUND* round = nr.round;
    for (const RANGE_NODE* r = round->wanted.head; r != nullptr; r = r->next) {
        u64 run_end = end_of(r->range);
        for (u32 c = r->range.index; c < run_end;) {
            u32 length = static_cast<u64>(c) + nr.block < run_end ? nr.block : static_cast<u32>(run_end - c);
            RANGE offer = {c, length};
            if (!hand_to_idle_pipe(round, offer)) {
                *short_block = length;
                return false;
            }
            add_range(&round->in_flight, offer);
            add_first_unit(&nr.ds->dispatched_ranges, offer);
            ds_note_first_dispatch(nr.ds, nr.first, offer.index, round->now);
            c += length;
        }
    }
    return true;
}

// Idle pipes that found nothing left help with what is in flight: each run is split, its first
// part left to the pipe fetching it. Without idle pipes, a pipe without range support may take the
// whole file when what is wanted is small.
void normal_leftovers(NormalRound& nr, bool ran_out, u32 short_block) {
    DS_ROUND* round = nr.round;
    DISPATCHER* ds = nr.ds;
    if (round->idle_keep.size == 0 && round->idle_no_keep.size == 0 && round->idle_peer.size == 0) {
        if (ran_out && static_cast<u64>(nr.total) < 2ull * short_block && round->idle_no_range.size != 0)
            ds_assigned_range_to_pipe(static_cast<DATA_PIPE*>(round->idle_no_range.next->element), &nr.file);
        return;
    }
    for (int pass = 0; pass < 2; ++pass) {
        range_list_delete_range_list(&round->in_flight, &ds->dispatched_ranges);
        DsRangeList worked;
        if (range_list_size(&round->in_flight) == 0) {
            range_list_delete_range_list(&ds->dispatched_ranges, &ds->crowded_ranges);
            range_list_cp_range_list(&ds->dispatched_ranges, &worked.list);
        } else {
            range_list_cp_range_list(&round->in_flight, &worked.list);
        }
        u32 idle = round->idle_keep.size + round->idle_no_keep.size + round->idle_peer.size;
        if (range_list_size(&worked.list) == 0 || idle == 0) return;
        u32 share = at_least(range_list_get_total_num(&worked.list) /
                                 (range_list_get_total_num(&ds->dispatched_ranges) + idle),
                             min_block());
        for (const RANGE_NODE* r = worked.list.head; r != nullptr; r = r->next) {
            u64 run_end = end_of(r->range);
            u32 c = r->range.num > share ? r->range.index + share : r->range.index;
            while (c < run_end) {
                u32 length = static_cast<u64>(c) + share < run_end ? share : static_cast<u32>(run_end - c);
                RANGE offer = {c, length};
                if (!hand_to_idle_pipe(round, offer)) return;
                add_first_unit(&ds->dispatched_ranges, offer);
                c += length;
            }
        }
    }
}

}  // namespace
