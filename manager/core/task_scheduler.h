// Task scheduling: the task list's tick. The engine reports progress only by snapshot, so once per
// scheduler tick the task list reads the snapshot of every running task, moves the task states,
// frees the slots of finished, failed and paused tasks, starts waiting tasks up to the running
// limit, retries failed tasks whose failure is worth retrying, and every fourth tick writes the
// running set, the order list and the changed rows into the disk stores. Manager thread only.
#pragma once

#include "manager/core/task_info.h"
#include "platform/types.h"

enum {
    DT_MAX_RUNNING_TASKS = 16,     // running slots: the largest running limit
    DT_SAVE_EVERY_TICKS = 4,       // running set, order list and rows are written every 4th tick
    DT_SIZE_SAVE_EVERY = 180,      // the downloaded size is marked for the store every 180th change
    DT_TEMP_SIZE_PROBE_EVERY = 5,  // slot visits between size probes of a growing temporary file
    DT_END_NOTICE_PASSES = 10,     // event passes (100 ms each) an end notice is looked for
};

// The tick: nothing until the disks are ready and the task list is loaded; then refresh, clear
// dead slots, load the saved running set once (automatic start on), start next tasks, save on
// every fourth tick, report. 0 or the report step's result.
int dt_scheduler(void);
// Between ticks, after every event pass of the manager loop: a task that became WAITING (created
// or started) while a slot is free starts now, and an end the engine announced (success or failure
// of a download, dt_engine_status_notice) frees its slot now instead of at the next tick. The
// end's refresh is tried again on later passes (up to DT_END_NOTICE_PASSES) until the engine's
// snapshot shows it. The same steps and order as the tick, without its saves and reports. 0.
int dt_scheduler_prompt(void);
// The engine's status notice (kx_set_notify_kxm_scheduler), on the engine thread: a download's
// data reached a final status. Only counts it for dt_scheduler_prompt; any thread.
void dt_engine_status_notice(struct DATA_MANAGER* dm, int status);

// The running limit, clamped to 1..16 (below 1 reads as the default 3); running tasks beyond it,
// nearest the tail of the order list first, go back to WAITING. Its MX_CALL_PARAM-free form.
int dt_set_max_running_tasks(u32 limit);
// The limit as it is applied: 1..16, anything below 1 being 3.
u32 dt_clamp_running_limit(i32 limit);
// Running tasks from the tail of the order list give up their slots (WAITING again) until the
// running count is not above the limit. 0.
int dt_stop_over_running_task(void);

// Steps of the tick, public for the restart paths and tests.
int dt_update_running_task(void);
int dt_clear_dead_task(void);
int dt_load_running_tasks(void);
int dt_start_next_task(void);
// While the engine runs and the running set changed: the 16 slot ids to the stores (the change
// flag stays set when that fails). With clear_flag 1 the running set counts as not loaded again.
int dt_save_running_tasks(u32 clear_flag);
// Pauses the task of every occupied slot; running count 0, running set not loaded. 0.
int dt_stop_tasks(void);
// Running set, order list and changed rows to the stores, in that order: the first failure.
int dt_save_task_list(void);

// 1 when a FAILED task's failure is worth a retry: fail code 102, 130 or 15414 or a negative one;
// a BT or magnet task also when a selected sub-file's stored row failed with 131, 15389, 102 or
// 15383.
int dt_can_failed_task_restart(DT_TASK* task);

// Counters of the tick (tests and benchmarks).
u32 dt_get_scheduler_tick_count(void);
// Back to the start state: tick and visit counters 0. Run when the task list starts.
void dt_reset_scheduler(void);
