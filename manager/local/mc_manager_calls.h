// What the command sets need of the manager's scheduler and task list (speed limits and their
// plan window, the running-task limit, stopping and unloading the tasks, the running count), as
// one table of calls. By default it holds the scheduler's and task list's functions of the same
// names; tests may install a table of their own. Manager thread only.
#pragma once

#include "platform/types.h"

enum {
    MC_ERR_UNKNOWN_SPEED_MODE = 4121,
    // The task list is not loaded (after "stopquillon" or an unload): the task list's "no store".
    MC_ERR_TASK_LIST_DOWN = 102434,
    MC_DEFAULT_MAX_TASKS = 3,
    MC_PLAN_WHOLE_DAY = 1440,  // minutes; a plan window 0..1440 covers every minute
};

typedef struct MC_MANAGER_CALLS {
    // Speed limits in KB/s, -1 for none. Mode 1 sets and stores the manual limits and makes the
    // plan window the whole day; mode 0 sets a temporary automatic limit; other modes answer 4121.
    int (*mx_set_limit_speed)(int mode, int download, int upload);
    int (*mx_get_current_downspeed_limit_manual)(int* out);
    int (*mx_get_current_upspeed_limit_manual)(int* out);
    int (*mx_get_current_downspeed_limit_auto)(int* out);
    int (*mx_get_current_upspeed_limit_auto)(int* out);
    int (*mx_set_current_downspeed_limit_manual)(int limit);
    int (*mx_set_current_upspeed_limit_manual)(int limit);
    // The limits outside the plan window (not stored).
    int (*mx_set_noplan_downspeed_limit)(int limit);
    int (*mx_set_noplan_upspeed_limit)(int limit);
    // The plan window in minutes of the day; an end before the start wraps midnight.
    int (*mx_set_speed_limit_time)(u32 start, u32 end);
    int (*mx_get_speed_limit_time)(u32* start, u32* end);
    // 1 when the current minute of the day lies in the plan window.
    int (*mx_is_currenttime_need_speed_limit)(void);
    // The remote control's keep-alive carries the settings again once this is set.
    int (*mx_set_need_update_keepalive)(int flag);
    int (*mx_is_need_update_keepalive)(void);

    // The running-task limit (stored, and applied to the task list).
    int (*mx_get_max_tasks)(u32* out);
    int (*mx_set_max_tasks)(u32 count);

    // Every task stopped and the task list, remote control and volume list released; the manager
    // thread and the command port keep running.
    int (*mx_stop_quillon)(void);
    // Before a disk goes away: every task unloaded, the task list and volume list released.
    int (*mx_unload_tasks)(void);
    // Occupied running slots.
    int (*dt_get_running_task_num)(void);
    // 1 while the task list is loaded; commands that need it answer 102434 otherwise.
    int (*dt_is_task_list_loaded)(void);

    int (*mx_is_net_ok)(void);
    int (*mx_is_multi_disk)(void);
} MC_MANAGER_CALLS;

// The installed table, else the manager's own.
const MC_MANAGER_CALLS* mc_manager_calls(void);
// Installs a copy of the table, every slot filled (null restores the manager's own). While no
// manager thread runs.
void mc_set_manager_calls(const MC_MANAGER_CALLS* calls);
// The manager's own table.
const MC_MANAGER_CALLS* mc_manager_default_calls(void);
