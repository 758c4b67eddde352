// Sharing out the wanted units among the range-capable pipes of a task, for the normal and the
// origin round and the single-pipe dispatch (the streaming round keeps its own rules). A pipe keeps
// the range it fetches and its connection: ranges are large (the wanted units split between the
// pipes that fetch and those about to connect, at least DS_MIN_SHARE_UNITS unless less is left),
// a running pipe's range grows into the wanted units that follow it, an idle pipe with nothing left
// to take splits the largest range in flight with the pipe fetching it, and only the very last
// range may be fetched twice, by two pipes at once (the slower one is given other work, or the task
// ends, once the other has it). Engine thread only.
#pragma once

#include <vector>

#include "engine/connect/dispatcher.h"

enum {
    DS_MIN_SHARE_UNITS = 64,  // 1 MiB: the least a pipe is handed, unless less is left
    DS_SPLIT_SHARE = 256,     // a split hands out at least this share of the file (and 1 MiB)
};

// The pipes a round or single-pipe dispatch works with: every pipe of the task's connect manager
// and its sub managers, whose ranges are in flight; only some of them may be given work. A pipe
// connecting (again) with a range keeps it: its units are in flight as much as those of a pipe
// that fetches.
typedef struct DS_SHARE_PIPES {
    std::vector<DATA_PIPE*> pipes;     // range-capable pipes downloading, or connecting with a range
    std::vector<bool> takes_work;      // per pipe: it may be given work in this dispatch
    std::vector<DATA_PIPE*> no_range;  // downloading pipes on sources without range support
    std::vector<DATA_PIPE*> added;     // pipes of sources handed to the running task (the CDN lists)
    u32 connecting;                    // pipes that may take work, connecting without a range
    bool origin_only;                  // collected for the origin round
} DS_SHARE_PIPES;

// The pipe set of a dispatch. With origin_only, only the server pipes on the task's origin (of its
// own manager) may be given the wanted units nobody fetches; the others may still split a range in
// flight or race for the last one, and their ranges count as in flight; a pipe of a source handed
// to the running task that is left idle then takes the upper half of a range in flight, however
// short (an origin's ranges are seldom long enough to split, and the source was added to help).
void ds_collect_share_pipes(DISPATCHER* ds, bool origin_only, DS_SHARE_PIPES* out);
// Shares out `wanted` (the missing units, corrections in flight left out) among the set. While no
// range-capable pipe fetches and fewer than four exist, an idle pipe without range support is
// offered the whole file (its server sends all of it anyway). A fetching pipe whose wanted units
// an earlier pipe of the set has in flight too (beyond the last short range two pipes may race
// for) is cut to the first run of the others, or is idle when none is left. Idle pipes
// (downloading, none of their range still wanted) take the wanted units nobody fetches, in
// blocks of that amount divided by the idle and connecting pipes, at least DS_MIN_SHARE_UNITS;
// without idle or connecting pipes, running pipes grow into the wanted run after their range; idle
// pipes left then split the largest ranges in flight (by the two pipes' speeds when both are
// measured, else evenly; each part handed out at least a DS_SPLIT_SHARE-th of the file and 1 MiB),
// from the end of what the busy pipe has asked for (DATA_PIPE.requested_end) so that no request is
// cut unless it is very long; one idle pipe on another source may fetch the last short range in
// flight a second time when the pipe fetching it is slow (never a third). With `only`, just that
// pipe is given work. Offers go through ds_assigned_range_to_pipe.
void ds_share_out(DISPATCHER* ds, const DS_SHARE_PIPES* set, const RANGE_LIST* wanted, DATA_PIPE* only);
