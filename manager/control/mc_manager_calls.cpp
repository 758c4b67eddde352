// The table of scheduler and task-list calls the command sets use, and its stand-ins.

#include "manager/control/mc_manager_calls.h"

#include <time.h>

#include "manager/core/mx_control_hooks.h"
#include "manager/core/mx_engine_api.h"
#include "manager/core/mx_settings.h"
#include "manager/core/mx_volumes.h"
#include "manager/core/task_list.h"
#include "platform/errors.h"

namespace {

constexpr char kManualDownKey[] = "system.download_limit_speed";
constexpr char kManualUpKey[] = "system.upload_limit_speed";
constexpr char kPlanStartKey[] = "system.speed_limit_start_time";
constexpr char kPlanEndKey[] = "system.speed_limit_end_time";
constexpr char kMaxTasksKey[] = "system.max_running_tasks";
constexpr int kNoLimit = -1;
constexpr u32 kSecondsPerDay = 86400;

// Stand-in memory; manager thread only.
struct StandInState {
    int noplan_down = kNoLimit;
    int noplan_up = kNoLimit;
    int auto_down = kNoLimit;
    int auto_up = kNoLimit;
    // Raised again by a change of a manual limit or of the plan; set_keepalive overwrites it with
    // the caller's value.
    int need_update_keepalive = 1;
};
StandInState g_state;
MC_MANAGER_CALLS g_installed{};
bool g_have_installed = false;

int read_int(const char* key, int fallback) {
    // The result of the settings call is not looked at: if the call leaves value alone, the
    // fallback is what comes back.
    int value = fallback;
    mx_settings_get_int_item(key, &value);
    return value;
}

// Limits compare as unsigned values, so "none" (-1) is larger than any limit.
int smaller_limit(int a, int b) {
    // With -1 read as 4294967295, the pair (-1, 500) gives 500 and (-1, -1) stays -1. A limit of 0
    // wins over any other.
    return static_cast<u32>(a) < static_cast<u32>(b) ? a : b;
}

// The start minute belongs to the plan, the end minute does not. An end before the start runs over
// midnight: with 1320 to 360, minutes 1380 and 100 are inside and 360 is outside. Equal start and
// end give an empty plan.
bool minute_in_plan(u32 minute, u32 start, u32 end) {
    if (end < start) return minute >= start || minute < end;
    return minute >= start && minute < end;
}

int get_manual_down(int* out) {
    if (out != nullptr) *out = read_int(kManualDownKey, kNoLimit);
    return SUCCESS;
}
int get_manual_up(int* out) {
    if (out != nullptr) *out = read_int(kManualUpKey, kNoLimit);
    return SUCCESS;
}
int get_auto_down(int* out) {
    if (out != nullptr) *out = g_state.auto_down;
    return SUCCESS;
}
int get_auto_up(int* out) {
    if (out != nullptr) *out = g_state.auto_up;
    return SUCCESS;
}
int set_manual_down(int limit) {
    // Raised before the write, so it stands even when the setting could not be stored.
    g_state.need_update_keepalive = 1;
    return mx_settings_set_int_item(kManualDownKey, limit);
}
int set_manual_up(int limit) {
    g_state.need_update_keepalive = 1;
    return mx_settings_set_int_item(kManualUpKey, limit);
}
int set_noplan_down(int limit) {
    g_state.noplan_down = limit;
    return SUCCESS;
}
int set_noplan_up(int limit) {
    g_state.noplan_up = limit;
    return SUCCESS;
}

int set_plan(u32 start, u32 end) {
    int ret = mx_settings_set_int_item(kPlanStartKey, static_cast<int>(start));
    // The end is written only after the start was stored; the first failure is the one returned.
    if (ret == SUCCESS) ret = mx_settings_set_int_item(kPlanEndKey, static_cast<int>(end));
    g_state.need_update_keepalive = 1;
    return ret;
}
int get_plan(u32* start, u32* end) {
    // With nothing stored the plan runs from 0 to MC_PLAN_WHOLE_DAY. Either pointer may be null
    // when the caller wants one bound.
    if (start != nullptr) *start = static_cast<u32>(read_int(kPlanStartKey, 0));
    if (end != nullptr) *end = static_cast<u32>(read_int(kPlanEndKey, MC_PLAN_WHOLE_DAY));
    return SUCCESS;
}
int is_in_plan(void) {
    u32 start = 0;
    u32 end = 0;
    get_plan(&start, &end);
    // Minute of the UTC day, 0 to 1439: 50000 seconds past midnight give minute 833.
    const u32 minute = static_cast<u32>(time(nullptr) % kSecondsPerDay) / 60;
    return minute_in_plan(minute, start, end) ? 1 : 0;
}

int set_limit_speed(int mode, int download, int upload) {
    // Mode 1 sets the manual limits, mode 0 the automatic ones, and the engine gets the smaller of
    // the two kinds for each direction. With an automatic download limit of 300, a manual 500
    // sends 300 to the engine but stores 500; once the automatic limit goes back to -1, the engine
    // gets 500.
    if (mode == 1) {
        const int ret = ikx_set_limit_speed(smaller_limit(download, g_state.auto_down),
                                            smaller_limit(upload, g_state.auto_up));
        // Manual limits the engine refused are not stored, so a later mode 0 call does not bring
        // them back.
        if (ret == SUCCESS) {
            set_manual_down(download);
            set_manual_up(upload);
        }
        // Setting manual limits also puts the plan back to the whole day, whether or not the
        // engine took them.
        set_plan(0, MC_PLAN_WHOLE_DAY);
        return ret;
    }
    if (mode == 0) {
        // Kept in memory, not in the settings, for the next mode 1 call to combine with.
        g_state.auto_down = download;
        g_state.auto_up = upload;
        int manual_down = kNoLimit;
        int manual_up = kNoLimit;
        get_manual_down(&manual_down);
        get_manual_up(&manual_up);
        ikx_set_limit_speed(smaller_limit(download, manual_down), smaller_limit(upload, manual_up));
        return SUCCESS;
    }
    return MC_ERR_UNKNOWN_SPEED_MODE;
}

int set_keepalive(int flag) {
    g_state.need_update_keepalive = flag;
    return SUCCESS;
}
int is_keepalive(void) { return g_state.need_update_keepalive; }

int get_max_tasks(u32* out) {
    const int value = read_int(kMaxTasksKey, MC_DEFAULT_MAX_TASKS);
    // A stored 0 counts as not set and gives the default.
    if (out != nullptr) *out = value == 0 ? static_cast<u32>(MC_DEFAULT_MAX_TASKS) : static_cast<u32>(value);
    return SUCCESS;
}
int set_max_tasks(u32 count) {
    const int ret = mx_settings_set_int_item(kMaxTasksKey, static_cast<int>(count));
    // The task list takes the new count even when storing it failed; the result tells only about
    // the storing.
    dt_set_max_running_task(count);
    return ret;
}

// The task list is saved and emptied (no task runs without the scheduler), so that what needs it
// answers 102434 until a disk brings it back.
int stop_quillon(void) {
    mx_call_hook(mx_control_hooks()->uninit_rc_module);
    dt_clear();
    mx_uninit_sys_path_info();
    return SUCCESS;
}
int unload_tasks(void) {
    dt_clear();
    mx_uninit_sys_path_info();
    return SUCCESS;
}
int running_task_num(void) { return static_cast<int>(dt_get_running_task_num()); }
int task_list_loaded(void) { return dt_is_task_loaded(); }
int net_ok(void) { return 1; }
int multi_disk(void) { return 0; }

// The initialisers go by position and have to follow the field order of MC_MANAGER_CALLS. Many
// neighbours share a signature, so a swapped pair would still compile.
const MC_MANAGER_CALLS kStandIns = {
    set_limit_speed, get_manual_down, get_manual_up, get_auto_down, get_auto_up, set_manual_down,
    set_manual_up, set_noplan_down, set_noplan_up, set_plan, get_plan, is_in_plan, set_keepalive,
    is_keepalive, get_max_tasks, set_max_tasks, stop_quillon, unload_tasks, running_task_num,
    task_list_loaded, net_ok, multi_disk,
};

}  // namespace

const MC_MANAGER_CALLS* mc_manager_calls(void) {
    return g_have_installed ? &g_installed : &kStandIns;
}

void mc_set_manager_calls(const MC_MANAGER_CALLS* calls) {
    g_have_installed = calls != nullptr;
    g_installed = calls != nullptr ? *calls : MC_MANAGER_CALLS{};
}

const MC_MANAGER_CALLS* mc_manager_stand_ins(void) {
    return &kStandIns;
}

void mc_manager_stand_ins_reset(void) {
    // Resets the values held in memory only; manual limits, plan and task count live in the
    // settings and stay.
    g_state = StandInState{};
}
