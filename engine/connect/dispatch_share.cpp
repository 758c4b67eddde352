// Sharing out the wanted units: the pipe set, what each pipe has in flight, and the four steps
// (free units to idle pipes, growth, splits, the last range twice).
#include "engine/connect/dispatch_share.h"

#include <algorithm>

#include "engine/connect/connect_manager_query.h"
#include "engine/connect/dispatch_blocks.h"

namespace {

constexpr u32 kMin = DS_MIN_SHARE_UNITS;

u64 end_of(const RANGE& r) { return static_cast<u64>(r.index) + r.num; }

// A pipe with something in flight: the first run of its range that is still wanted.
struct Running {
    DATA_PIPE* pipe;
    RANGE span;
};

bool on_origin(DISPATCHER* ds, const DATA_PIPE* pipe) {
    return pipe->resource != nullptr && ds->data.is_origin_resource != nullptr &&
           ds->data.is_origin_resource(ds->data.user_data, pipe->resource) == 1;
}

// A fetching pipe whose units an earlier pipe of the set already has in flight (two pipes that
// both began at the start of a file of unknown size, say) keeps only the units nobody else has:
// its range is cut to the first run of them, and with none left it is idle (true: it still fetches
// what another pipe fetches, until it is given other work). What is left of it is *held. Two pipes
// racing for the last short range (at most race_max units) stay as they are.
bool drop_shared_units(DATA_PIPE* pipe, const RANGE_LIST* in_flight, u32 race_max, RANGE_LIST* held) {
    if (pipe->state != PIPE_STATE_DOWNLOADING || range_list_get_total_num(held) <= race_max) return false;
    DsRangeList own;
    range_list_cp_range_list(held, &own.list);
    range_list_delete_range_list(&own.list, in_flight);
    if (range_list_get_total_num(&own.list) == range_list_get_total_num(held)) return false;
    range_list_clear(held);
    if (own.list.head == nullptr) return true;
    const RANGE first = own.list.head->range;
    if (ds_assigned_range_to_pipe(pipe, &first)) range_list_add_range(held, &first, nullptr, nullptr);
    return false;
}

// Running: a correction, or a range still wanted; *span its first wanted run, and every wanted unit
// it holds joins in_flight (and ranges_in_flight, which leaves the corrections out). Else the pipe
// is idle.
bool running_span(DATA_PIPE* pipe, const RANGE_LIST* wanted, u32 race_max, RANGE* span, RANGE_LIST* in_flight,
                  RANGE_LIST* ranges_in_flight, bool* duplicate) {
    *span = RANGE{0, 0};
    DsRangeList held;
    get_range_list_overlap_list(&pipe->uncomplete_ranges, wanted, &held.list);
    // Only ranges count here: a block fetched again as a correction stays shared.
    *duplicate = drop_shared_units(pipe, ranges_in_flight, race_max, &held.list);
    if (pipe->correct_range.num != 0) {
        range_list_add_range(in_flight, &pipe->correct_range, nullptr, nullptr);
        if (held.list.head == nullptr) return true;  // busy with the correction, nothing to split
    }
    if (held.list.head == nullptr) return false;
    *span = held.list.head->range;
    range_list_add_range_list(in_flight, &held.list);
    range_list_add_range_list(ranges_in_flight, &held.list);
    return true;
}

// The first free block the pipe's source holds: `share` units from the start of the first free
// run it covers, the whole rest of the run when less than kMin would be left behind.
bool next_block(const DATA_PIPE* pipe, const RANGE_LIST* free_units, u32 share, RANGE* out) {
    const RANGE_LIST* can = &pipe->can_download_ranges;
    for (const RANGE_NODE* n = free_units->head; n != nullptr; n = n->next) {
        RANGE run = n->range;
        if (range_list_size(can) != 0) run = range_list_get_first_overlap_range(can, &run);
        if (run.num == 0) continue;
        u32 length = std::min(share, run.num);
        if (run.num - length < kMin) length = run.num;
        *out = RANGE{run.index, length};
        return true;
    }
    return false;
}

// Step 1: the wanted units nobody fetches go to idle pipes, an equal share for every pipe that
// waits for work (the idle ones and those still connecting).
void hand_out_free(std::vector<DATA_PIPE*>* idle, RANGE_LIST* free_units, u32 waiting,
                   std::vector<Running>* running) {
    if (idle->empty() || free_units->head == nullptr) return;
    const u32 share = std::max<u32>(range_list_get_total_num(free_units) / std::max<u32>(waiting, 1), kMin);
    for (auto it = idle->begin(); it != idle->end() && free_units->head != nullptr;) {
        RANGE block;
        if (!next_block(*it, free_units, share, &block)) {
            ++it;
            continue;
        }
        if (ds_assigned_range_to_pipe(*it, &block)) {
            range_list_delete_range(free_units, &block, nullptr, nullptr);
            running->push_back(Running{*it, block});
        }
        it = idle->erase(it);  // a pipe that refused is not asked again in this dispatch
    }
}

// Step 2: with nobody waiting for work, a running pipe takes the free run that follows its range,
// on the same request or the next one on its connection.
void grow(std::vector<Running>* running, RANGE_LIST* free_units) {
    for (Running& r : *running) {
        if (free_units->head == nullptr) return;
        DATA_PIPE* pipe = r.pipe;
        if (r.span.num == 0 || range_list_size(&pipe->uncomplete_ranges) != 1) continue;
        RANGE_NODE* next = nullptr;
        range_list_get_lasted_node(free_units, static_cast<u32>(end_of(r.span)), &next);
        if (next == nullptr || next->range.index != end_of(r.span)) continue;
        const RANGE grown = {r.span.index, static_cast<u32>(end_of(next->range) - r.span.index)};
        if (!ds_assigned_range_to_pipe(pipe, &grown)) continue;
        const RANGE taken = next->range;
        range_list_delete_range(free_units, &taken, nullptr, nullptr);
        r.span.num += taken.num;
    }
}

// Where the busy pipe's part of its run ends when one idle pipe takes the rest: by their speeds
// when both are measured (both finish together), else in the middle.
u64 kept_units(const DATA_PIPE* busy, const DATA_PIPE* helper, u32 units) {
    if (busy->speed != 0 && helper->speed != 0)
        return static_cast<u64>(units) * busy->speed / (static_cast<u64>(busy->speed) + helper->speed);
    return units / 2;
}

// Where a running pipe's run may be cut: from the end of what it has asked its source for (the
// rest it has not asked for yet: no request is cut), or from its start (what is in flight is cut
// and the pipe reconnects) when it said nothing, or when even its request is long enough to be
// worth a reconnect.
u64 free_from(const Running& r, u32 cut_worth) {
    const u64 asked = r.pipe->requested_end;
    if (asked == 0 || asked <= r.span.index) return r.span.index;
    if (asked < end_of(r.span)) return asked;
    return r.span.num >= cut_worth ? r.span.index : end_of(r.span);
}

// Step 3: idle pipes split the largest runs in flight that leave a part of at least part_min
// units. A run is cut into as many parts as its share of what is in flight calls for (one per idle
// pipe at most); the busy pipe keeps the first part, the others go to idle pipes from the top down,
// and the busy pipe's range is cut back.
void split(std::vector<DATA_PIPE*>* idle, std::vector<Running>* running, u32 part_min) {
    const u32 cut_worth = 16 * part_min;
    while (!idle->empty()) {
        size_t big = running->size();
        u64 big_free = 0;
        u64 total = 0;
        for (size_t i = 0; i < running->size(); ++i) {
            const Running& r = (*running)[i];
            total += r.span.num;
            const u64 splittable = end_of(r.span) - free_from(r, cut_worth);
            if (r.span.num >= kMin + part_min && splittable >= part_min && splittable > big_free) {
                big = i;
                big_free = splittable;
            }
        }
        if (big == running->size()) return;
        const RANGE run = (*running)[big].span;
        DATA_PIPE* busy = (*running)[big].pipe;
        const u64 fair = std::max<u64>(total / (running->size() + idle->size()), 1);
        u64 helpers = std::max<u64>(run.num / fair, 2) - 1;
        helpers = std::min<u64>({helpers, idle->size()});
        const u64 keep = helpers == 1 ? kept_units(busy, idle->front(), run.num) : run.num / (helpers + 1);
        const u64 first = std::max<u64>(std::max<u64>(run.index + keep, run.index + kMin),
                                        free_from((*running)[big], cut_worth));
        if (first >= end_of(run)) return;
        const u64 rest = end_of(run) - first;
        helpers = std::min<u64>(helpers, rest / part_min);
        if (helpers == 0) return;
        const u64 part = rest / helpers;  // the top part also takes what the division leaves
        u64 end = end_of(run);
        for (u64 k = helpers; k >= 1 && !idle->empty(); --k) {
            const u64 start = first + (k - 1) * part;
            const RANGE piece = {static_cast<u32>(start), static_cast<u32>(end - start)};
            DATA_PIPE* taker = nullptr;
            while (!idle->empty() && taker == nullptr) {
                DATA_PIPE* candidate = idle->front();
                idle->erase(idle->begin());
                if (ds_assigned_range_to_pipe(candidate, &piece)) taker = candidate;
            }
            if (taker == nullptr) break;
            running->push_back(Running{taker, piece});
            end = start;
        }
        if (end == end_of(run)) return;  // no idle pipe took a part
        Running& cut = (*running)[big];
        const RANGE kept = {run.index, static_cast<u32>(end - run.index)};
        ds_assigned_range_to_pipe(busy, &kept);
        cut.span.num = kept.num;
    }
}

// Step 4: while one short range alone is left in flight and its pipe is slow, an idle pipe on
// another source fetches it as well (the fastest known first); whichever is first makes the
// other's units unwanted. While two pipes fetch it no third one joins.
void race_last(std::vector<DATA_PIPE*>* idle, const std::vector<Running>& running, u32 part_min) {
    const Running* last = nullptr;
    u32 live = 0;
    for (const Running& r : running) {
        if (r.span.num == 0) continue;
        ++live;
        last = &r;
    }
    if (live != 1) return;
    // Worth it only when the pipe fetching it would take more than a second for it.
    const u64 bytes = static_cast<u64>(last->span.num) * DATA_UNIT_SIZE;
    if (last->span.num > 2 * part_min || last->pipe->speed == 0 || bytes <= last->pipe->speed) return;
    std::vector<DATA_PIPE*> others;
    for (DATA_PIPE* pipe : *idle)
        if (pipe->resource != last->pipe->resource) others.push_back(pipe);  // the same source is no faster
    std::stable_sort(others.begin(), others.end(), [](const DATA_PIPE* a, const DATA_PIPE* b) { return a->speed > b->speed; });
    for (DATA_PIPE* pipe : others) {
        // A source holding part of the file takes the part of the range it holds.
        RANGE part = last->span;
        if (range_list_size(&pipe->can_download_ranges) != 0)
            part = range_list_get_first_overlap_range(&pipe->can_download_ranges, &part);
        if (part.num != 0 && ds_assigned_range_to_pipe(pipe, &part)) return;
    }
}

// Origin round only: an idle pipe of a source handed to the running task takes the upper half of
// the largest run in flight (from the end of the busy pipe's request when that lies in the upper
// half, else cutting it), since the origin's runs seldom leave the parts a split needs.
void help_with_halves(std::vector<DATA_PIPE*>* idle, std::vector<Running>* running, const DS_SHARE_PIPES* set) {
    for (auto it = idle->begin(); it != idle->end();) {
        if (std::find(set->added.begin(), set->added.end(), *it) == set->added.end()) {
            ++it;
            continue;
        }
        Running* big = nullptr;
        for (Running& r : *running)
            if (r.span.num >= 2 && (big == nullptr || r.span.num > big->span.num)) big = &r;
        if (big == nullptr) return;
        const u64 middle = big->span.index + big->span.num / 2;
        const u64 asked = big->pipe->requested_end;
        const u64 from = asked > middle && asked < end_of(big->span) ? asked : middle;
        const RANGE piece = {static_cast<u32>(from), static_cast<u32>(end_of(big->span) - from)};
        DATA_PIPE* helper = *it;
        it = idle->erase(it);
        if (!ds_assigned_range_to_pipe(helper, &piece)) continue;
        const RANGE kept = {big->span.index, static_cast<u32>(from - big->span.index)};
        DATA_PIPE* busy = big->pipe;
        ds_assigned_range_to_pipe(busy, &kept);
        big->span = kept;
        running->push_back(Running{helper, piece});
    }
}

// A source without range support always sends the whole file: while no range-capable pipe fetches
// and fewer than four exist, its idle pipe is offered all of it.
void offer_whole_file(DISPATCHER* ds, const DS_SHARE_PIPES* set, size_t running) {
    if (running != 0 || set->no_range.empty() || set->pipes.size() >= 4) return;
    for (const DATA_PIPE* pipe : set->no_range)
        if (pipe->download_range.num != 0) return;
    const RANGE file = ds_file_range(ds);
    ds_assigned_range_to_pipe(set->no_range.front(), &file);
}

}  // namespace

void ds_collect_share_pipes(DISPATCHER* ds, bool origin_only, DS_SHARE_PIPES* out) {
    out->pipes.clear();
    out->takes_work.clear();
    out->no_range.clear();
    out->added.clear();
    out->connecting = 0;
    out->origin_only = origin_only;
    CONNECT_MANAGER* top = ds->connect_manager;
    if (top == nullptr) return;
    auto take = [&](LIST* pipes, bool on_server_list, bool added = false) {
        for (LIST_NODE* n = pipes->next; n != pipes; n = n->next) {
            auto* pipe = static_cast<DATA_PIPE*>(n->element);
            const bool may = !origin_only || (on_server_list && on_origin(ds, pipe));
            const bool connecting = pipe->state == PIPE_STATE_CONNECTING || pipe->state == PIPE_STATE_CONNECTED;
            if (pipe->state == PIPE_STATE_DOWNLOADING && !pipe->is_support_range) {
                if (may) out->no_range.push_back(pipe);
            } else if (pipe->state == PIPE_STATE_DOWNLOADING ||
                       (connecting && range_list_size(&pipe->uncomplete_ranges) != 0)) {
                out->pipes.push_back(pipe);
                out->takes_work.push_back(may);
                if (added) out->added.push_back(pipe);
            } else if (connecting && may) {
                out->connecting++;
            }
        }
    };
    LIST managers;
    list_init(&managers);
    cm_get_connect_manager_list(top, &managers);
    for (LIST_NODE* n = managers.next; n != &managers; n = n->next) {
        auto* manager = static_cast<CONNECT_MANAGER*>(n->element);
        const bool own = manager == top;
        take(&manager->working_server_pipe_list, own);
        take(&manager->connecting_server_pipe_list, own);
        take(&manager->working_peer_pipe_list, false);
        take(&manager->connecting_peer_pipe_list, false);
        take(&manager->cdn_pipe_list, false, true);
    }
    list_clear(&managers);
}

void ds_share_out(DISPATCHER* ds, const DS_SHARE_PIPES* set, const RANGE_LIST* wanted, DATA_PIPE* only) {
    if (range_list_size(wanted) == 0) return;
    std::vector<Running> running;
    std::vector<DATA_PIPE*> takers;  // idle pipes that may take the free units
    std::vector<DATA_PIPE*> helpers;  // idle pipes that may only help with what is in flight
    DsRangeList in_flight;
    DsRangeList ranges_in_flight;  // in_flight without the corrections
    const u32 part_min = std::max<u32>(kMin, ds_file_range(ds).num / DS_SPLIT_SHARE);
    bool duplicates = false;  // a pipe left idle fetches what another pipe fetches
    for (size_t i = 0; i < set->pipes.size(); ++i) {
        DATA_PIPE* pipe = set->pipes[i];
        RANGE span;
        bool duplicate = false;
        const bool runs =
            running_span(pipe, wanted, 2 * part_min, &span, &in_flight.list, &ranges_in_flight.list, &duplicate);
        duplicates = duplicates || (duplicate && pipe != only);
        if (runs) running.push_back(Running{pipe, span});
        // A source whose units are not known yet is not given any.
        else if (pipe->state == PIPE_STATE_DOWNLOADING && range_list_size(&pipe->can_download_ranges) != 0)
            (set->takes_work[i] ? takers : helpers).push_back(pipe);
    }
    if (only == nullptr) offer_whole_file(ds, set, running.size());
    const u32 waiting = static_cast<u32>(takers.size()) + set->connecting;
    // A dispatch for one pipe gives the others nothing: a round soon gives the idle one work.
    if (only != nullptr && duplicates) ds_start_dispatcher_immediate(ds);
    if (only != nullptr) {
        const bool taker = std::find(takers.begin(), takers.end(), only) != takers.end();
        const bool helper = std::find(helpers.begin(), helpers.end(), only) != helpers.end();
        if (!taker && !helper) return;
        takers.assign(taker ? 1 : 0, only);
        helpers.assign(helper ? 1 : 0, only);
    }
    // Pipes that have shown their speed are served first.
    std::stable_partition(takers.begin(), takers.end(), [](const DATA_PIPE* p) { return p->speed != 0; });
    DsRangeList free_units;
    range_list_cp_range_list(wanted, &free_units.list);
    range_list_delete_range_list(&free_units.list, &in_flight.list);

    hand_out_free(&takers, &free_units.list, waiting, &running);
    if (only == nullptr && takers.empty() && set->connecting == 0) grow(&running, &free_units.list);
    // Idle pipes left found no free unit their source holds (or may not take one).
    takers.insert(takers.end(), helpers.begin(), helpers.end());
    split(&takers, &running, part_min);
    if (set->origin_only) help_with_halves(&takers, &running, set);
    if (free_units.list.head == nullptr) race_last(&takers, running, part_min);
}
