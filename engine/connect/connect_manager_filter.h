// The numbers a connect manager ranks its pipes and sources by, and the decision taken on them:
// the slow-pipe filter that lets go of pipes holding a task back, the score refresh of the working
// pipes (their speed, or a decaying score while a peer chokes them), and the retry score that
// orders the retry lists. All of it runs inside the pipe-creation cycle (connect_manager_cycle.h),
// on the engine thread.
#pragma once

#include "engine/connect/connect_manager.h"

enum {
    CM_SLOW_PIPE_SPEED = 20480,  // a pipe whose best speed reached this is never slow
    CM_SLOW_PIPE_FACTOR = 10,    // slow means ten times below the best source as well
};

// The slow-pipe filter, once per cycle after the status update. The filter time becomes now; the
// best source is the using server or peer source with the largest max_speed (the first of equals).
// Nothing is filtered while the working pipes are at most connect_manager.pipes_num_low_limit.
// Each working list is walked from its tail, its head entry never examined, and the walk stops
// for good once the manager's pipe count is at the limit. A downloading pipe at least
// pipe_speed_test_time old whose best speed is below CM_SLOW_PIPE_SPEED and ten times below the
// best source's, on another source, takes a strike; at filt_max_speed_time strikes (never taken
// back) the next slow finding drops it: its speed leaves the side's speed, it is closed, and its
// source without pipes left goes back to the candidate list. 0, or the clock's error; a close or
// list error only ends the filter.
int cm_filter_pipes(CONNECT_MANAGER* manager);
// The filter's two stages: the best source and both passes, then one pass over a working list.
// server is 1 for the server pass (the dropped pipe's speed leaves server_speed, else peer_speed).
// 0, or the close or list error that ended the pass.
int cm_do_filter_dispatch(CONNECT_MANAGER* manager);
int cm_filter_speed_list(CONNECT_MANAGER* manager, u32 best_speed, RESOURCE* best_resource, LIST* pipes,
                         LIST* using_list, LIST* candidate_list, u32 server);

// For each pipe of a working list: a downloading one has its speed refreshed by its kind and
// scores it; a choked one scores its choke score and has speed 0; others keep both. The pipe's
// max_speed and its source's follow, and the speeds are summed into *speed_sum. 0, or the clock's
// error.
int cm_update_list_pipe_score(LIST* pipes, u32* speed_sum);
// The score of a choked pipe at now. A peer that once unchoked us keeps its best speed cut down
// to a multiple of choke_res_speed_span; one that never did starts at excellent_choke_res_speed;
// either loses a span for every choke_res_time_span ms since its last state change. A
// never-unchoked own peer below choke_res_level_standard scores one span for its first
// choke_res_time_span ms, then 0. Server pipes count as unchoked at level 0.
u32 cm_get_choke_pipe_score(DATA_PIPE* pipe, u32 now);
// The retry score of a source about to enter retry_list, stored in it and returned: one above the
// list's last entry (connect_manager.retry_res_init_score for an empty list), less one for every
// retry_res_score_ratio B/s of the source's best speed, never below 0. The list is kept ascending
// and served from its head, so fast failed sources are tried again first.
u32 cm_calc_res_retry_score(LIST* retry_list, RESOURCE* resource);
