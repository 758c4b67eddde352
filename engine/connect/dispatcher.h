// DISPATCHER: which units of the file each downloading pipe of a task fetches next. Every task
// (P2SP, BitTorrent, eMule) embeds one. It runs rounds over all pipes of the task's connect managers
// (periodically, on request, and when the task starts) and hands a single pipe new work when that
// pipe has delivered what it was given. It never touches data: it reads what is still wanted
// through the task's DISPATCHER_DATA_INTERFACE, reads the pipes' range fields and offers ranges
// through each pipe's change_range slot (pi_pipe_change_range). All ranges are in dispatcher space,
// in units of DATA_UNIT_SIZE. The rounds themselves are dispatch_rounds.h, their shared building
// blocks dispatch_blocks.h. Engine thread only.
#pragma once

#include "async/msg.h"
#include "engine/connect/connect_manager.h"
#include "engine/connect/data_pipe.h"
#include "platform/list.h"
#include "platform/range.h"
#include "platform/types.h"

enum {
    DS_NONE = 0xFFFFFFFFu,        // an unset first-dispatch mark or time, a dispatcher never run
    DS_MAX_WANTED_UNITS = 2048,   // a round of a task other than BitTorrent looks no further (32 MiB)
    DS_ROUND_SPACING_MS = 100,    // unforced rounds closer than this to the last one do nothing
    DS_PERIOD_TIMER_MSG = 10,     // the user word of the periodic round timer
    DS_IMMEDIATE_TIMER_MSG = 11,  // ... and of the one-shot immediate round
    DS_VOD_MAX_WAIT_S = 5,        // what every streaming round makes dispatcher.max_wait_time
    DS_VOD_SLOW_SPEED = 5120,     // at or below: a streaming pipe counts as slow ...
    DS_VOD_SPECIAL_SPEED = 10240,  // ... unless it is on a service source, which is rated this
    DS_SERVICE_PIPE_UNITS = 8,    // units for an unmeasured pipe on a service source
};

// The task's data side as the dispatcher reads it; every call passes user_data first.
typedef struct DISPATCHER_DATA_INTERFACE {
    u64 (*get_file_size)(void* user_data);                 // bytes; 0 while unknown
    int (*is_only_using_origin_res)(void* user_data);      // carried, never called here
    int (*is_origin_resource)(void* user_data, RESOURCE* resource);  // 1 for the task's origin
    // Fills out with the ranges to fetch first (playing while downloading); 1 when every earlier
    // priority range has arrived.
    int (*get_priority_range)(void* user_data, RANGE_LIST* out);
    // Fills out with every unit still missing; 1 when the data side moved its sequential window
    // (an immediate round is then wanted).
    int (*get_uncomplete_range)(void* user_data, RANGE_LIST* out);
    // The list of ERROR_BLOCKs (blocks that failed their check, correct_manager.h), or null.
    int (*get_error_range_block_list)(void* user_data, LIST** out);
    int (*is_vod_mod)(void* user_data);  // 1 while the task is played as it downloads
    void* user_data;                     // the data manager itself
} DISPATCHER_DATA_INTERFACE;

// Between rounds only the three range lists, vod_pipe_num, the first-dispatch marks and
// last_dispatch_time persist; each round rebuilds everything else. Times are yb_time_ms values.
typedef struct DISPATCHER {
    DISPATCHER_DATA_INTERFACE data;  // a copy of the task's
    CONNECT_MANAGER* connect_manager;  // the task's; its sub managers are reached through it
    // What was handed out since the last round began: the normal round and the normal single-pipe
    // dispatch record the first unit of each range handed out and the start unit of each running
    // range; the streaming round and the streaming single-pipe dispatch record whole ranges.
    RANGE_LIST dispatched_ranges;
    RANGE_LIST crowded_ranges;  // start units where more than two running pipes or wanted runs meet
    RANGE_LIST vod_dispatched_ranges;  // first units of streaming hand-outs; bookkeeping only
    u32 vod_pipe_num;  // range-capable pipes counted by the last streaming round; nothing reads it
    u32 first_dispatch_index;  // the first wanted unit when it was last handed out; DS_NONE
    u32 first_dispatch_time;   // when (streaming: the last data time of the pipe fetching it); DS_NONE
    u32 period_timer_id;     // 0 none
    u32 immediate_timer_id;  // 0 none
    u32 last_dispatch_time;  // end of the last round; DS_NONE never
} DISPATCHER;

// The engine-wide dispatcher settings, read at module start with the current value as default.
typedef struct DISPATCHER_SETTING {
    u32 dispatcher_time_interval_s;   // 1: seconds between periodic rounds
    u32 min_dispatch_block_num;       // 1: the smallest block, in units, a round cuts
    u32 min_alloc_dispatch_item_num;  // 128: sizing hint of the dispatch-item pool
    u32 vod_once_alloc_time;          // 10: seconds of download a measured pipe is given at once
    u32 vod_first_wait_time;          // 3: seconds before a streaming pipe may take the first range again
    u32 max_wait_time;                // 15: seconds without data before a streaming round ignores a pipe
} DISPATCHER_SETTING;

// ---- Module ----

// Engine start-up, before the connect-manager module: reads the six "dispatcher." settings
// (dispatcher_time_interval_s, min_dispatch_block_num, min_alloc_dispatch_item_num,
// vod_once_alloc_time, vod_first_wait_time, max_wait_time) and creates the dispatch-item pool
// once. The settings store's or the pool's error (ERR_CODE_MINUS_ONE as -1).
int init_dispatcher_module(void);
// Engine stop: the pool destroyed, the settings back to their built-in values; 0.
int uninit_dispatcher_module(void);
// The settings in use.
const DISPATCHER_SETTING* ds_get_setting(void);

// ---- Life ----
// Every operation returns 0 unless it says otherwise; none fails the task.

// Fills the record: the interface copied, the connect manager stored, empty lists, marks and times
// unset, no timers. ERR_INVALID_ARGUMENT for a null record or interface.
int ds_init_dispatcher(DISPATCHER* ds, const DISPATCHER_DATA_INTERFACE* data, CONNECT_MANAGER* manager);
// Clears the record for good (the task is deleted): timers still pending are cancelled first (a
// firing would reach a freed task), then the interface and manager are forgotten, the lists
// emptied and the marks and times reset as at initialisation.
int ds_unit_dispatcher(DISPATCHER* ds);
// The task starts: the periodic timer (every dispatcher_time_interval_s, message
// DS_PERIOD_TIMER_MSG), then one forced round. The timer's error when it cannot be started (no
// round then).
int ds_start_dispatcher(DISPATCHER* ds);
// The task stops: the periodic timer, then a pending immediate timer, cancelled and their ids
// cleared; the last cancel's result, 0 when none was pending.
int ds_stop_dispatcher(DISPATCHER* ds);
// A round as soon as the engine loop turns (a 0-ms one-shot timer, message DS_IMMEDIATE_TIMER_MSG),
// unless one is pending already; the timer's result. The data side asks for it when it sets new
// priority ranges; the single-pipe dispatch when the wanted units moved or a pipe it cannot serve
// fetches what another pipe fetches.
int ds_start_dispatcher_immediate(DISPATCHER* ds);
// The timer callback: a firing (MSG_TIMEOUT) of either message runs an unforced round, the
// immediate one clearing its id first (an immediate one within DS_ROUND_SPACING_MS of the last
// round starts its timer again for the rest of the spacing instead); a cancel or any other result touches nothing (the record
// may be gone). 0.
int ds_dispatcher_timer_handler(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);

// ---- Dispatching ----

// One round. Unforced, it does nothing within DS_ROUND_SPACING_MS of the last one. It asks the
// connect manager for pipes (cm_create_pipes), then runs: with no file size the no-size dispatch;
// while the task streams the streaming round (dispatcher.max_wait_time becomes DS_VOD_MAX_WAIT_S
// engine-wide); while only the origin may be used (ds_origin_only) the origin round; else the
// normal round. The time is stored as the last round's.
int ds_do_dispatch(DISPATCHER* ds, u32 forced);
// 1 while a task's data may come from its origin only: in origin mode, and for a P2SP task whose
// hub content ids are not valid, unless the hub query has ended and more than one source is known
// (then all of them share the file).
int ds_origin_only(DISPATCHER* ds);
// A pipe has delivered what it was given: the streaming variant while the task streams, else the
// normal one. Reached from every function table's notify_dispatch_data_finish.
int ds_dispatch_at_pipe(DISPATCHER* ds, DATA_PIPE* pipe);
// No file size yet: the marks and the dispatched and crowded lists reset; the working server pipes
// (or, without any, the connecting ones) of the task's manager are looked at; unless one of them
// holds assigned ranges, the first pipe not FAILED is offered the open range {0, 0xFFFFFFFF}.
int ds_dispatch_at_no_filesize(DISPATCHER* ds);
// The single-pipe dispatches. Normal: nothing without a file size, for a failed pipe or one without
// range support, while nothing is wanted (error blocks left out) or while a pipe that keeps its
// connection still fetches. A pipe that does not keep it is first offered the continuation of its
// range into the following wanted run. Then the pipe gets its share of the wanted units nobody
// fetches, else a part of the largest range in flight, else the last range a second time, by the
// rules of ds_share_out (dispatch_share.h) over the pipes the rounds would use.
int ds_dispatch_at_pipe_normal(DISPATCHER* ds, DATA_PIPE* pipe);
// Streaming: the pipe's speed is refreshed first; a pipe on a service source (level 255) slower
// than DS_VOD_SLOW_SPEED is rated DS_VOD_SPECIAL_SPEED, any other that slow counts as slow. Priority
// ranges come before the missing units. A service pipe with priority ranges takes the head of the
// first one; another that is not slow takes the first wanted run once nobody holds it or
// vod_first_wait_time seconds have passed; else the first (a slow pipe: the last) run not yet
// handed out. Every offer is at most calc_assign_range_num_to_pipe units.
int ds_dispatch_at_pipe_vod(DISPATCHER* ds, DATA_PIPE* pipe);

// ---- Assignment ----

// Units a pipe is given at a time: with a measured speed, speed x vod_once_alloc_time / 16384 (at
// least 1); without, DS_SERVICE_PIPE_UNITS on a level-255 source, else with range support 8 for an
// HTTP or FTP pipe that keeps its connection, 4 for a peer pipe that keeps it, 4 for an HTTP or FTP
// pipe that does not and 2 for a peer pipe that does not; 0 without range support or pipe.
u32 calc_assign_range_num_to_pipe(const DATA_PIPE* pipe);
// Offers range to the pipe when the range is not empty and the pipe's can_download_ranges are
// empty or one node covers it; the pipe's is_cancel_ranges goes along as the cancel flag and is
// cleared. 1 when the pipe took it (its change_range answered 0), else 0.
int ds_assigned_range_to_pipe(DATA_PIPE* pipe, const RANGE* range);
