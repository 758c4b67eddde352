// The manager's scheduler tick, its speed-limit model with the daily plan window, the restarts of
// the task list (stop, unload, reload when a disk comes or goes, the orderly clear) and the small
// accessors through which the command sets read and change manager settings. Speed limits are in
// KB/s as the engine takes them, -1 meaning none; comparisons read them as unsigned, so -1 is
// larger than any limit. Manager thread only.
#pragma once

#include "manager/core/task_info.h"
#include "platform/types.h"

enum {
    MX_ERR_UNKNOWN_SPEED_MODE = 4121,
    MX_NO_SPEED_LIMIT = -1,
    MX_MINUTES_PER_DAY = 1440,
    MX_AUTO_LIMIT_SECONDS = 20,     // an automatic limit lasts this long
    MX_SCHEDULER_PERIOD = 2,        // seconds between scheduler ticks, at least
};

// Start-up steps: the speed-limit state reset and read from the settings (manual limits, plan
// window, time difference, the flags). 0. And the last step: system.task_auto_start (1) read. 0.
int mx_init_scheduler_settings(void);
int mx_read_task_auto_start(void);
// Stop step: the speed-limit timer removed, automatic start off. 0.
int mx_uninit_scheduler(void);

// Once per loop pass: runs when the manager clock has advanced by 2 s or more since the last run:
// the task list's tick, then (unless an automatic limit is active) the limits for the current
// minute pushed to the engine: the effective ones inside the plan window, else the non-plan ones.
int mx_scheduler(void);
// After every event pass of the loop: the task list's prompt step (dt_scheduler_prompt). 0.
int mx_scheduler_prompt(void);

// Mode 1 (manual): the engine gets the smaller of each given and automatic limit; when it accepts,
// the given limits become the manual ones; the plan window becomes the whole day; the engine's
// result. Mode 0 (automatic): the given limits are active for 20 s, the engine gets the smaller of
// each and the manual limit; 0. Other modes: 4121, nothing changed.
int mx_set_limit_speed(int mode, int download, int upload);
// The automatic limit's end: manual limits to the engine, and again every 20 s.
void mx_speedlimit_timeout(void* argument);
int mx_set_current_downspeed_limit_manual(int limit);
int mx_set_current_upspeed_limit_manual(int limit);
int mx_set_noplan_downspeed_limit(int limit);
int mx_set_noplan_upspeed_limit(int limit);
int mx_get_current_downspeed_limit_manual(int* out);
int mx_get_current_upspeed_limit_manual(int* out);
int mx_get_current_downspeed_limit_auto(int* out);
int mx_get_current_upspeed_limit_auto(int* out);
int mx_get_noplan_downspeed_limit(int* out);
int mx_get_noplan_upspeed_limit(int* out);
// The smaller of manual and non-plan limit.
int mx_get_effective_downspeed_limit(void);
int mx_get_effective_upspeed_limit(void);
int mx_set_speed_limit_time(u32 start, u32 end);
int mx_get_speed_limit_time(u32* start, u32* end);
int mx_set_time_diff(int seconds);
// 1 when the current minute of the day (UTC of the wall clock plus the time difference) lies in
// the plan window; an end before the start wraps midnight.
int mx_is_currenttime_need_speed_limit(void);
// The window test itself.
int mx_is_minute_in_plan(u32 minute, u32 start, u32 end);

// MX_CALL_PARAM {u32* out}: system.max_running_tasks (3, 0 read as 3). {count}: stored and applied
// to the task list, clamped to 1..16 there. The store's result.
int mx_get_max_tasks(MX_CALL_PARAM* param);
int mx_set_max_tasks(MX_CALL_PARAM* param);

int mx_set_need_update_keepalive(int flag);
int mx_is_need_update_keepalive(void);
int mx_is_task_auto_start(void);
int mx_set_auto_open_nimbo(int flag);
int mx_is_auto_open_nimbo(void);
int mx_set_auto_download_subtitle(int flag);
int mx_is_auto_download_subtitle(void);
int mx_set_net_ok(int flag);
int mx_is_net_ok(void);
int mx_is_kx_running(void);
int mx_is_multi_disk(void);

// The orderly stop before mx_uninit: the scheduler's timer removed, the task list saved, its tasks
// stopped on the engine and its stores closed. 0.
int mx_clear(void);
// The local stop command: the running set, order list and rows saved, every task stopped, the
// task list, remote control and volume list released. 0.
int mx_stop_quillon(void);
// Before a disk goes away: the same saved first, every task stopped, the task list emptied and its
// module down, the volume list freed and reported, a task-list report asked within 1 s. 0.
int mx_unload_tasks(void);
// When a disk store comes or goes: what changed saved first, every task stopped, the task list
// emptied and loaded again from every store (the task ids of stores that stay are kept), the
// volumes reported, a task-list report asked within 1 s. 0 or the volume list's error.
int mx_reload_tasks(void);

// Test seams: the wall clock of the plan window (null restores time()); hold 1 keeps the manager
// loop from running the tick, so a test drives it by calling mx_scheduler.
void mx_scheduler_set_wall_clock_for_test(u32 (*source)(void));
void mx_scheduler_hold_for_test(int hold);
int mx_scheduler_is_held(void);
