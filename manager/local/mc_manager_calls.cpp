// The table of scheduler and task-list calls the command sets use: by default the manager's own.

#include "manager/local/mc_manager_calls.h"

#include "manager/core/mx_scheduler.h"
#include "manager/core/task_list.h"
#include "platform/errors.h"

namespace {

// Gives the command sets one table of scheduler and task-list functions, either the built-in one
// or an installed copy. A flag makes the choice, so an installed table replaces the built-in one
// as a whole, and an empty slot in it is not filled from there. Flag and copy are plain globals
// without a lock.
MC_MANAGER_CALLS g_installed{};
bool g_have_installed = false;

// The scheduler takes its arguments as integers in a parameter block, so the address of the result
// travels in the first slot.
int get_max_tasks(u32* out) {
    MX_CALL_PARAM param{0, 0, {reinterpret_cast<uintptr_t>(out), 0, 0}};
    return mx_get_max_tasks(&param);
}
int set_max_tasks(u32 count) {
    MX_CALL_PARAM param{0, 0, {count, 0, 0}};
    return mx_set_max_tasks(&param);
}
int running_task_num(void) { return static_cast<int>(dt_get_running_task_num()); }
int task_list_loaded(void) { return dt_is_task_loaded(); }

// The entries are matched by position. Neighbours often share a signature, so a swapped pair would
// still compile.
const MC_MANAGER_CALLS kManagerCalls = {
    mx_set_limit_speed,
    mx_get_current_downspeed_limit_manual,
    mx_get_current_upspeed_limit_manual,
    mx_get_current_downspeed_limit_auto,
    mx_get_current_upspeed_limit_auto,
    mx_set_current_downspeed_limit_manual,
    mx_set_current_upspeed_limit_manual,
    mx_set_noplan_downspeed_limit,
    mx_set_noplan_upspeed_limit,
    mx_set_speed_limit_time,
    mx_get_speed_limit_time,
    mx_is_currenttime_need_speed_limit,
    mx_set_need_update_keepalive,
    mx_is_need_update_keepalive,
    get_max_tasks,
    set_max_tasks,
    mx_stop_quillon,
    mx_unload_tasks,
    running_task_num,
    task_list_loaded,
    mx_is_net_ok,
    mx_is_multi_disk,
};

}  // namespace

const MC_MANAGER_CALLS* mc_manager_calls(void) {
    return g_have_installed ? &g_installed : &kManagerCalls;
}

void mc_set_manager_calls(const MC_MANAGER_CALLS* calls) {
    g_have_installed = calls != nullptr;
    g_installed = calls != nullptr ? *calls : MC_MANAGER_CALLS{};
}

const MC_MANAGER_CALLS* mc_manager_default_calls(void) {
    return &kManagerCalls;
}
