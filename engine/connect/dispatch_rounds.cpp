// The normal, origin and streaming dispatch rounds, built from the blocks of dispatch_blocks.h.
#include "engine/connect/dispatch_rounds.h"

#include "engine/connect/dispatch_blocks.h"
#include "engine/connect/dispatch_share.h"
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


}  // namespace

// ---- Normal round ----

int ds_dispatch_at_muti_res_nomal(DISPATCHER* ds) {
    DsRoundHolder holder(ds, now_ms(), DS_CLASSIFY_CORRECTIONS);
    DS_ROUND* round = &holder.round;
    ds_get_all_wanted_ranges(ds, &round->wanted);
    reset_kept(ds, true);
    reset_marks(ds);
    LIST* blocks = ds_get_error_blocks(ds);

    if (range_list_size(&round->wanted) == 0) return SUCCESS;
    // The lists of the classification serve the corrections only (it also drops the ranges of the
    // pipes it finds idle, which a pipe between two requests is not).
    if (blocks != nullptr) ds_classify_all_pipes(round);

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
    if (range_list_size(&round->wanted) == 0) return SUCCESS;

    DS_SHARE_PIPES set;
    ds_collect_share_pipes(ds, false, &set);
    ds_share_out(ds, &set, &round->wanted, nullptr);
    return SUCCESS;
}

// ---- Origin round ----

int ds_dispatch_at_origin_res(DISPATCHER* ds) {
    reset_kept(ds, false);
    reset_marks(ds);
    DsRangeList wanted;
    ds_get_all_wanted_ranges(ds, &wanted.list);
    if (range_list_size(&wanted.list) == 0) return SUCCESS;
    DS_SHARE_PIPES set;
    ds_collect_share_pipes(ds, true, &set);
    ds_share_out(ds, &set, &wanted.list, nullptr);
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
