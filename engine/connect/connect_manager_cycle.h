// The pipe-creation cycle of a connect manager: about once a second it closes failed pipes, books
// the retries of their sources, promotes pipes that finished connecting, refreshes speeds, demand
// flags and the idle status, drops slow pipes (connect_manager_filter.h), purges given-up sources
// and opens new pipes on the best sources in a fixed order. Requested by the global dispatch on
// the task manager's one-second tick, the dispatcher, hub answers, the origin adder and the resume
// operations; it runs at most once per CM_CYCLE_SPACING_MS per manager however often it is asked.
// Engine thread only.
#pragma once

#include "engine/connect/connect_manager.h"

enum {
    CM_CYCLE_SPACING_MS = 1000,
    CM_TARGET_BASE_PIPES = 30,                // working pipes a task aims at, plus one ...
    CM_TARGET_BYTES_PER_PIPE = 10 * 1024 * 1024,  // ... per this many bytes of its file
    CM_MULTI_SOURCE_START_MS = 5000,          // before this age only idle servers get pipes
    CM_IDLE_SERVER_PIPES = 2,                 // per cycle from the idle servers
    CM_FAST_SERVER_PIPES = 2,                 // per cycle more on servers that deliver well
    CM_SLOW_TASK_BUDGET = 5,                  // per cycle from the other lists while slow ...
    CM_SLOW_TASK_SPEED = 1024 * 1024,         // ... that is, below this many B/s in all
    CM_ASSIST_PIPE_LIMIT = 4,                 // beside a downloading assist pipe no more than this
    CM_ORIGIN_MAX_RETRY_WAIT_S = 120,
    CM_ERR_PEER_RETRY_LATER = 11271,          // a peer's handshake asked us to come back
};

// One cycle on the manager, then one on each of its direct sub managers; always 0.
int cm_create_pipes(CONNECT_MANAGER* manager);
// The same from the sub manager of file_index; 0 also when there is none.
int cm_create_sub_manager_pipes(CONNECT_MANAGER* manager, i32 file_index);
// One cycle, skipped (0) within CM_CYCLE_SPACING_MS of the last one, while the global pipes are
// paused and while the manager is paused. In order: the CDN pipe update, the status update (its
// error ends the cycle and is returned), the slow-pipe filter, the same-NAT peers; then, unless
// the task's target of working pipes is met, up to CM_IDLE_SERVER_PIPES pipes from the idle
// servers and, from a manager CM_MULTI_SOURCE_START_MS old or when the idle servers gave nothing,
// in a task using several sources, pipes on fast servers or else the slow-task budget over the
// other lists. A task held to its origin takes the origin back from the candidate servers, or from
// the retry servers once its wait is over. The target is 30 plus one per 10 MiB of a known file
// size, at most connect_manager.max_pipe_num. A cycle that got past the status update stamps the
// last cycle time, also when the target was met. 0, or the error of a list operation.
int cm_inner_create_pipes(CONNECT_MANAGER* manager);

// The status update, nothing while paused: the discard lists purged, then per side (servers, then
// peers) failed pipes processed, connected pipes promoted, scores and the side's speed refreshed,
// its destroyed-source map cleared when starved, its need-more flag set; then the fast flag and
// the idle status. An error of the server side ends it; one of the peer side is returned at the
// end.
int cm_update_connect_status(CONNECT_MANAGER* manager);
int cm_update_server_connect_status(CONNECT_MANAGER* manager);
int cm_update_peer_connect_status(CONNECT_MANAGER* manager);

// Failure processing of one pipe list. A failed pipe, or one on a dead source, is closed and
// unlinked (one without source only unlinked); connecting 1 lowers its source's connecting count.
// A dead source left without pipes moves from using_list to discard_list. A live one left without
// pipes moves to retry_list by its retry score while it has retries left, else to discard_list;
// in either case its retries are booked by its last error: HTTP_ERR_SERVER_BUSY counts a retry,
// waits retries x pipe_retry_interval s and allows three times max_res_retry_times;
// CM_ERR_PEER_RETRY_LATER waits pipe_retry_interval s and allows any number; any other counts a
// retry, adds pipe_retry_interval s to the wait and allows max_res_retry_times. The origin always
// has unlimited retries and waits at most CM_ORIGIN_MAX_RETRY_WAIT_S. 0, or the first close, list
// or clock error.
int cm_update_failture_pipes(CONNECT_MANAGER* manager, LIST* pipes, LIST* using_list, LIST* retry_list,
                             LIST* discard_list, u32 connecting);
// Pipes of connecting no longer connecting move to the end of working: a source's first delivery
// counts its valid report counters, and its retries and wait are cleared and it is marked
// connected; each is registered as a working pipe. Pipes of working that went back to connecting
// return to the end of connecting. 0, or a list error.
int cm_update_to_connecting_pipes(CONNECT_MANAGER* manager, LIST* connecting, LIST* working);
// The side's peak speed follows its speed. Once the speed has stayed below peak /
// clear_hash_map_speed_ratio, or the whole manager (both sides) at 0 even without a peak, for
// more than clear_hash_map_ticks cycles in a row, the side's destroyed-source map is cleared (those
// sources may be added again) and, while the manager holds fewer than discard_res_use_limit
// sources, up to discard_res_max_use_num discarded sources of the side get a pipe again. 0.
int cm_update_server_hash_map(CONNECT_MANAGER* manager);
int cm_update_peer_hash_map(CONNECT_MANAGER* manager);
// Destroys every source of the discard list, its pipes closed first, except the origin and those
// the manager's can-abandon callback keeps. 0, or the first close or destroy error.
int cm_destroy_discard_res_list(CONNECT_MANAGER* manager, LIST* discard_list);
