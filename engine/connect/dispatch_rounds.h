// The three dispatch rounds, each looking at every downloading pipe of a task at once: the normal
// round for a task with several kinds of sources, the origin round for a task held to its origin
// server, and the streaming round for a task played while it downloads. ds_do_dispatch
// (dispatcher.h) chooses among them. Each round classifies the pipes, extends running pipes up to
// the next range in flight or wanted end, and cuts what is left into blocks for idle pipes. Every
// round releases its temporary lists and download map on every path and returns 0. Engine thread
// only.
#pragma once

#include "engine/connect/dispatcher.h"

// The normal round. W = the missing units (first DS_MAX_WANTED_UNITS); the kept lists and marks
// start afresh. One failed block at a time is handed to a pipe not blamed for it whose source has
// delivered, else to a blamed one that has, else to any pipe not blamed (an idle one first; the
// origin for a block that only the origin may fetch again); the other failed blocks wait
// out of W while a correction is in flight. Pipes whose source holds part of W get the upper half
// of the largest run they can fetch; a pipe without range support may be given the whole file
// while fewer than four range-capable pipes exist. With n range-capable pipes, blocks are
// H = max(|W| / n, dispatcher.min_dispatch_block_num) units: running pipes are extended from the
// end of their range by H up to the next key of the download map, the rest of W goes in blocks of
// H to idle pipes (pipes with speed first), and idle pipes left over split the ranges in flight
// (at most two passes).
int ds_dispatch_at_muti_res_nomal(DISPATCHER* ds);
// The origin round: only the task's own manager's server pipes on the origin take part. Running
// origin pipes are extended by H up to the next key; the tail of a gap goes to the ending pipe and
// to one idle pipe as well; the rest of each gap goes to idle pipes in blocks of H, and idle pipes
// left over are given the ranges in flight whole.
int ds_dispatch_at_origin_res(DISPATCHER* ds);
// The streaming round: W = the priority ranges when there are any, else the missing units; the
// first-dispatch marks stay while the first wanted unit stays. Running pipes silent for more than
// dispatcher.max_wait_time seconds are left out. Failed blocks are handed out without the
// one-at-a-time rule; when none found a pipe and no correction is in flight they are marked beyond
// correction. Every offer is at most calc_assign_range_num_to_pipe units; what was handed out is
// recorded whole in dispatched_ranges.
int ds_dispatch_at_vod(DISPATCHER* ds);
