// Calls from the manager core into the manager's control side (local command port, start report,
// remote-control client, offline-download and high-speed-channel clients), which is built on top
// of this library: one table of hooks, empty until a program installs the control side's table.
// An empty slot answers 0 and does nothing, so the manager runs without a control side.
// Installed before kxm_init; called on the manager thread only.
#pragma once

#include "platform/types.h"

typedef struct DT_TASK DT_TASK;

typedef struct MX_CONTROL_HOOKS {
    // Manager thread start and stop: lc_start before the loop, lc_stop after its last event pass.
    int (*lc_start)(void);
    int (*lc_stop)(void);
    int (*mx_reporter_init)(void);
    int (*mx_start_report)(void);
    int (*mx_reporter_uninit)(void);
    int (*rc_query_server_addr)(void);
    int (*uninit_rc_module)(void);
    int (*init_nimbo_module)(void);
    int (*hsc_init)(void);
    // The accelerators' stop (their records, timers and connections go while the reactor lives)
    // and their share of the scheduler tick (timers that found no free slot are armed again).
    int (*uninit_nimbo_module)(void);
    int (*hsc_uninit)(void);
    int (*accel_on_tick)(void);
    // Report sets of the remote-control client.
    int (*rc_add_dynamic_report_task_id)(u32 task_id);
    int (*rc_add_report_task_id)(u32 task_id);
    int (*rc_report_task_list_no_reset)(void);
    int (*rc_create_new_task_process_time_out)(u32 seconds);
    int (*rc_create_new_task_list_time_out)(u32 seconds);
    int (*rc_is_taskprogress_timer_started)(void);
    int (*rc_report_pathinfo)(void);
    // Offline download and high-speed channel of one task.
    int (*nimbo_commit_new)(DT_TASK* task);
    int (*nimbo_commit_continue)(DT_TASK* task, u64 server_task_id);
    int (*nimbo_cancel_task)(DT_TASK* task);
    int (*hsc_query_new)(DT_TASK* task);
    int (*hsc_enable)(DT_TASK* task);
    int (*hsc_is_auto)(void);
    int (*hsc_destroy_resource)(DT_TASK* task);
} MX_CONTROL_HOOKS;

// Copies the table (null empties it). Before kxm_init.
void mx_set_control_hooks(const MX_CONTROL_HOOKS* hooks);
// The installed table; every slot may be null.
const MX_CONTROL_HOOKS* mx_control_hooks(void);

// Calls a hook when its slot is filled: mx_call_hook(mx_control_hooks()->lc_start). 0 for an empty
// slot, else the hook's result.
template <typename... Params, typename... Args>
int mx_call_hook(int (*hook)(Params...), Args... args) {
    return hook != nullptr ? hook(args...) : 0;
}
