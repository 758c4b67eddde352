// Scheduler tick, speed limits with their plan window, task-list restarts and the settings
// accessors of the command sets. Manager thread only.

#include "manager/core/mx_scheduler.h"

#include <string.h>
#include <time.h>

#include <atomic>

#include "manager/core/mx_clock.h"
#include "manager/core/mx_control_hooks.h"
#include "manager/core/mx_engine_api.h"
#include "manager/core/mx_manager.h"
#include "manager/core/mx_settings.h"
#include "manager/core/mx_volumes.h"
#include "manager/core/task_bt_files.h"
#include "manager/core/task_list.h"
#include "manager/core/task_scheduler.h"
#include "platform/errors.h"
#include "platform/log.h"

namespace {

constexpr char kManualDownKey[] = "system.download_limit_speed";
constexpr char kManualUpKey[] = "system.upload_limit_speed";
constexpr char kPlanStartKey[] = "system.speed_limit_start_time";
constexpr char kPlanEndKey[] = "system.speed_limit_end_time";
constexpr char kTimeDiffKey[] = "system.time_diff";
constexpr char kMaxTasksKey[] = "system.max_running_tasks";
constexpr char kAutoStartKey[] = "system.task_auto_start";
constexpr char kAutoNimboKey[] = "system.auto_open_nimbo";
constexpr char kSubtitleKey[] = "system.auto_download_subtitle";
constexpr char kBoxBoundKey[] = "system.is_box_ever_binded";

// All limits are in KB/s with -1 for none. The effective pair is derived from the manual and
// non-plan pairs, so a change to either must be followed by recompute_effective. The automatic
// pair lives in memory only, and while auto_active is set the tick leaves the engine's limits
// alone.
struct SpeedState {
    int manual_down = MX_NO_SPEED_LIMIT;
    int manual_up = MX_NO_SPEED_LIMIT;
    int noplan_down = MX_NO_SPEED_LIMIT;
    int noplan_up = MX_NO_SPEED_LIMIT;
    int effective_down = MX_NO_SPEED_LIMIT;
    int effective_up = MX_NO_SPEED_LIMIT;
    int auto_down = MX_NO_SPEED_LIMIT;
    int auto_up = MX_NO_SPEED_LIMIT;
    int auto_active = 0;
    // Minutes of the day. The defaults 0 and 1440 cover the whole day, so without a stored plan
    // the effective limits apply at all times.
    u32 plan_start = 0;
    u32 plan_end = MX_MINUTES_PER_DAY;
    int time_diff = 0;
    // Id of the armed speed-limit timer, -1 when there is none.
    i32 timer = -1;
};

struct ManagerFlags {
    int task_auto_start = 0;
    int auto_open_nimbo = 0;
    int auto_download_subtitle = 0;
    int need_update_keepalive = 1;
    int net_ok = 1;
    u32 last_run = 0;
};

SpeedState g_speed;
ManagerFlags g_flags;
std::atomic<u32 (*)(void)> g_wall_clock{nullptr};
std::atomic<int> g_held{0};

u32 wall_seconds() {
    u32 (*source)(void) = g_wall_clock.load(std::memory_order_acquire);
    return source != nullptr ? source() : static_cast<u32>(time(nullptr));
}

// The casts turn -1 into 4294967295, so with -1 and 500 the result is 500, and -1 comes out only
// when both are -1. A limit of 0 is smaller than any other and wins.
int smaller_limit(int a, int b) {
    return static_cast<u32>(a) < static_cast<u32>(b) ? a : b;
}

void recompute_effective() {
    g_speed.effective_down = smaller_limit(g_speed.manual_down, g_speed.noplan_down);
    g_speed.effective_up = smaller_limit(g_speed.manual_up, g_speed.noplan_up);
}

// The store's result is dropped: value starts as the fallback and keeps it unless the store writes
// to it.
int read_int(const char* key, int fallback) {
    int value = fallback;
    mx_settings_get_int_item(key, &value);
    return value;
}

// The keepalive mark is set even when the store fails, because the caller has already changed the
// flag in memory.
int store_flag(const char* key, int flag) {
    const int ret = mx_settings_set_bool_item(key, flag);
    g_flags.need_update_keepalive = 1;
    return ret;
}

int copy_out(int* out, int value) {
    if (out != nullptr) *out = value;
    return SUCCESS;
}

// The difference is added before the split into hours and minutes, and gmtime_r keeps the
// process's own time zone out of it. With the wall clock at 23:55 UTC and a difference of 28800 s
// the local time is 07:55, which gives minute 475.
u32 current_minute() {
    const time_t now = static_cast<time_t>(wall_seconds()) + g_speed.time_diff;
    struct tm parts;
    gmtime_r(&now, &parts);
    return static_cast<u32>(parts.tm_hour * 60 + parts.tm_min);
}

void remove_speed_timer() {
    if (g_speed.timer >= 0) __mx_del_one_timer(g_speed.timer, __func__, __LINE__);
    g_speed.timer = -1;
}

// The id is cleared first: mx_speedlimit_timeout arms the timer again, and arm_speed_timer would
// otherwise delete the id of the timer that is just firing.
int speed_timer_fired(MX_TIMER_CONTAINER*, i32, void* argument) {
    g_speed.timer = -1;
    mx_speedlimit_timeout(argument);
    return SUCCESS;
}

// Removing the old timer first keeps at most one armed, so a new automatic limit starts its 20
// seconds afresh.
void arm_speed_timer() {
    remove_speed_timer();
    g_speed.timer = __mx_add_one_timer(speed_timer_fired, nullptr, MX_AUTO_LIMIT_SECONDS, __func__);
}

void report_task_list_soon() {
    const MX_CONTROL_HOOKS* hooks = mx_control_hooks();
    mx_call_hook(hooks->rc_report_pathinfo);
    mx_call_hook(hooks->rc_create_new_task_list_time_out, 1u);
}

// Its address also serves as a mark: mx_uninit_scheduler takes the hook out only if it is still
// this function.
int auto_start_hook() { return mx_is_task_auto_start(); }

// What changed is saved first, then the tasks leave the engine; the rows keep the states they had
// while running, so the tasks resume at the next load. A pause or an end the next tick would
// have carried out is carried out first: an answered pause stays a pause. The stores are closed.
void drop_task_list() {
    dt_clear_dead_task();
    dt_save_total_task_num();
    dt_save_task_list();
    dt_stop_tasks();
    dt_bt_task_map_clear();
    dt_empty_task_list();
    dt_close_task_file(0);
    dt_set_inited_completely(0);
    dt_set_is_task_loaded(0);
}

}  // namespace

// ---- start and stop ----

int mx_init_scheduler_settings(void) {
    // This forgets the timer id without removing the timer, so no speed timer may be armed here;
    // mx_uninit_scheduler removes it. The non-plan limits are not read from the settings and start
    // as none.
    g_speed = SpeedState{};
    g_flags = ManagerFlags{};
    read_int(kBoxBoundKey, 0);
    g_speed.manual_down = read_int(kManualDownKey, MX_NO_SPEED_LIMIT);
    g_speed.manual_up = read_int(kManualUpKey, MX_NO_SPEED_LIMIT);
    g_speed.plan_start = static_cast<u32>(read_int(kPlanStartKey, 0));
    g_speed.plan_end = static_cast<u32>(read_int(kPlanEndKey, MX_MINUTES_PER_DAY));
    g_speed.time_diff = read_int(kTimeDiffKey, 0);
    mx_settings_get_bool_item(kSubtitleKey, &g_flags.auto_download_subtitle);
    mx_settings_get_bool_item(kAutoNimboKey, &g_flags.auto_open_nimbo);
    // Has to follow the reads of the manual limits. The non-plan pair is still -1 here, so a
    // stored manual limit of 300 gives an effective 300.
    recompute_effective();
    dt_reset_scheduler();
    return SUCCESS;
}

int mx_read_task_auto_start(void) {
    // Sets the default before the read. mx_init_scheduler_settings clears all flags to 0, so this
    // step has to run after it.
    g_flags.task_auto_start = 1;
    mx_settings_get_bool_item(kAutoStartKey, &g_flags.task_auto_start);
    // The hooks are copied, changed in one member and put back whole, so the others stay as they
    // were. A hook that is already installed is kept.
    DT_TASK_HOOKS hooks = *dt_get_task_hooks();
    if (hooks.is_task_auto_start == nullptr) {
        hooks.is_task_auto_start = auto_start_hook;
        dt_set_task_hooks(&hooks);
    }
    return SUCCESS;
}

int mx_uninit_scheduler(void) {
    remove_speed_timer();
    g_flags.task_auto_start = 0;
    DT_TASK_HOOKS hooks = *dt_get_task_hooks();
    if (hooks.is_task_auto_start == auto_start_hook) {
        hooks.is_task_auto_start = nullptr;
        dt_set_task_hooks(&hooks);
    }
    return SUCCESS;
}

// ---- the tick ----

int mx_scheduler(void) {
    const u32 now = mx_clock_seconds();
    // The unsigned difference stays right when the clock wraps: from 4294967295 to 1 it is 2, and
    // the tick runs.
    if (now - g_flags.last_run < MX_SCHEDULER_PERIOD) return SUCCESS;
    g_flags.last_run = now;
    dt_scheduler();
    // Without this return the tick would replace an automatic limit long before its 20 seconds are
    // over.
    if (g_speed.auto_active) return SUCCESS;
    // The limits are pushed at each tick, not just on a change. That is how the start and end of
    // the plan window, and values changed through the single setters, reach the engine; a failed
    // push is repeated by the next tick.
    if (mx_is_currenttime_need_speed_limit()) {
        ikx_set_limit_speed(g_speed.effective_down, g_speed.effective_up);
    } else {
        ikx_set_limit_speed(g_speed.noplan_down, g_speed.noplan_up);
    }
    return SUCCESS;
}

int mx_scheduler_prompt(void) { return dt_scheduler_prompt(); }

// ---- speed limits ----

int mx_set_limit_speed(int mode, int download, int upload) {
    if (mode == 1) {
        // The engine gets the tighter value while the manual limit keeps the given one: 800 given
        // during an automatic 500 sends 500, and 800 is stored.
        const int ret = ikx_set_limit_speed(smaller_limit(download, g_speed.auto_down),
                                            smaller_limit(upload, g_speed.auto_up));
        if (ret == SUCCESS) {
            mx_set_current_downspeed_limit_manual(download);
            mx_set_current_upspeed_limit_manual(upload);
        }
        // The window 0 to 1440 holds every minute of the day, so the tick keeps pushing the
        // effective pair. This happens even when the engine refused the limits.
        mx_set_speed_limit_time(0, MX_MINUTES_PER_DAY);
        return ret;
    }
    if (mode == 0) {
        g_speed.auto_down = download;
        g_speed.auto_up = upload;
        // Compared with the manual pair, not the effective one, so the non-plan limits play no
        // part while an automatic limit is active.
        ikx_set_limit_speed(smaller_limit(download, g_speed.manual_down), smaller_limit(upload, g_speed.manual_up));
        g_speed.auto_active = 1;
        arm_speed_timer();
        return SUCCESS;
    }
    return MX_ERR_UNKNOWN_SPEED_MODE;
}

// Clearing auto_active hands the engine back to the tick, which then picks the limits by the plan
// window again and may replace the manual pair sent here.
void mx_speedlimit_timeout(void* /*argument*/) {
    g_speed.auto_down = MX_NO_SPEED_LIMIT;
    g_speed.auto_up = MX_NO_SPEED_LIMIT;
    ikx_set_limit_speed(g_speed.manual_down, g_speed.manual_up);
    g_speed.auto_active = 0;
    arm_speed_timer();
}

// Does not call the engine: the new limit arrives with the next tick that finds no automatic limit
// active. The value in memory changes even when the store fails, and the caller gets the store's
// result.
int mx_set_current_downspeed_limit_manual(int limit) {
    g_speed.manual_down = limit;
    recompute_effective();
    g_flags.need_update_keepalive = 1;
    return mx_settings_set_int_item(kManualDownKey, limit);
}

int mx_set_current_upspeed_limit_manual(int limit) {
    g_speed.manual_up = limit;
    recompute_effective();
    g_flags.need_update_keepalive = 1;
    return mx_settings_set_int_item(kManualUpKey, limit);
}

// Kept in memory only, so it is back to none after mx_init_scheduler_settings.
int mx_set_noplan_downspeed_limit(int limit) {
    g_speed.noplan_down = limit;
    recompute_effective();
    return SUCCESS;
}

int mx_set_noplan_upspeed_limit(int limit) {
    g_speed.noplan_up = limit;
    recompute_effective();
    return SUCCESS;
}

int mx_get_current_downspeed_limit_manual(int* out) { return copy_out(out, g_speed.manual_down); }
int mx_get_current_upspeed_limit_manual(int* out) { return copy_out(out, g_speed.manual_up); }
int mx_get_current_downspeed_limit_auto(int* out) { return copy_out(out, g_speed.auto_down); }
int mx_get_current_upspeed_limit_auto(int* out) { return copy_out(out, g_speed.auto_up); }
int mx_get_noplan_downspeed_limit(int* out) { return copy_out(out, g_speed.noplan_down); }
int mx_get_noplan_upspeed_limit(int* out) { return copy_out(out, g_speed.noplan_up); }
int mx_get_effective_downspeed_limit(void) { return g_speed.effective_down; }
int mx_get_effective_upspeed_limit(void) { return g_speed.effective_up; }

int mx_set_speed_limit_time(u32 start, u32 end) {
    g_speed.plan_start = start;
    g_speed.plan_end = end;
    // Both ends are written even if the first write fails; the first error is the one returned.
    int ret = mx_settings_set_int_item(kPlanStartKey, static_cast<int>(start));
    const int second = mx_settings_set_int_item(kPlanEndKey, static_cast<int>(end));
    if (ret == SUCCESS) ret = second;
    g_flags.need_update_keepalive = 1;
    return ret;
}

int mx_get_speed_limit_time(u32* start, u32* end) {
    if (start != nullptr) *start = g_speed.plan_start;
    if (end != nullptr) *end = g_speed.plan_end;
    return SUCCESS;
}

int mx_set_time_diff(int seconds) {
    g_speed.time_diff = seconds;
    g_flags.need_update_keepalive = 1;
    return mx_settings_set_int_item(kTimeDiffKey, seconds);
}

int mx_is_minute_in_plan(u32 minute, u32 start, u32 end) {
    // The end minute is outside the window. From 1320 to 360 (22:00 to 06:00), minutes 1380 and
    // 100 are in and 360 is out. Equal start and end make an empty window, so the non-plan limits
    // always apply.
    if (end < start) return minute >= start || minute < end ? 1 : 0;
    return minute >= start && minute < end ? 1 : 0;
}

int mx_is_currenttime_need_speed_limit(void) {
    return mx_is_minute_in_plan(current_minute(), g_speed.plan_start, g_speed.plan_end);
}

// ---- running limit and flags ----

int mx_get_max_tasks(MX_CALL_PARAM* param) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    const int value = read_int(kMaxTasksKey, DT_DEFAULT_MAX_RUNNING);
    // The argument word carries the caller's pointer as an integer; null skips the output and
    // still succeeds.
    auto* out = reinterpret_cast<u32*>(param->arg[0]);
    if (out != nullptr) *out = value == 0 ? static_cast<u32>(DT_DEFAULT_MAX_RUNNING) : static_cast<u32>(value);
    param->result = SUCCESS;
    return SUCCESS;
}

int mx_set_max_tasks(MX_CALL_PARAM* param) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    const u32 count = static_cast<u32>(param->arg[0]);
    // The settings keep the count as given and the clamping happens in the task list: 40 is stored
    // as 40 but runs as 16. The count is applied even when the store fails.
    param->result = mx_settings_set_int_item(kMaxTasksKey, static_cast<int>(count));
    dt_set_max_running_tasks(count);
    return param->result;
}

int mx_set_need_update_keepalive(int flag) {
    g_flags.need_update_keepalive = flag;
    return SUCCESS;
}
int mx_is_need_update_keepalive(void) { return g_flags.need_update_keepalive; }
int mx_is_task_auto_start(void) { return g_flags.task_auto_start; }

int mx_set_auto_open_nimbo(int flag) {
    // Any nonzero flag becomes 1, so memory and settings hold the same value.
    g_flags.auto_open_nimbo = flag != 0 ? 1 : 0;
    return store_flag(kAutoNimboKey, g_flags.auto_open_nimbo);
}
int mx_is_auto_open_nimbo(void) { return g_flags.auto_open_nimbo; }

int mx_set_auto_download_subtitle(int flag) {
    g_flags.auto_download_subtitle = flag != 0 ? 1 : 0;
    return store_flag(kSubtitleKey, g_flags.auto_download_subtitle);
}
int mx_is_auto_download_subtitle(void) { return g_flags.auto_download_subtitle; }

int mx_set_net_ok(int flag) {
    g_flags.net_ok = flag;
    return SUCCESS;
}
int mx_is_net_ok(void) { return g_flags.net_ok; }
int mx_is_kx_running(void) { return 1; }
int mx_is_multi_disk(void) { return 0; }

// ---- restarts ----

int mx_clear(void) {
    remove_speed_timer();
    drop_task_list();
    return SUCCESS;
}

int mx_stop_quillon(void) {
    remove_speed_timer();
    drop_task_list();
    mx_call_hook(mx_control_hooks()->uninit_rc_module);
    mx_uninit_sys_path_info();
    return SUCCESS;
}

// Unlike mx_clear this leaves the speed timer armed, since the manager goes on running.
int mx_unload_tasks(void) {
    drop_task_list();
    mx_uninit_sys_path_info();
    report_task_list_soon();
    return SUCCESS;
}

int mx_reload_tasks(void) {
    // What the stores said before the change was saved by the store's hook; the tasks leave the
    // engine and come back from the stores.
    dt_stop_tasks();
    dt_bt_task_map_clear();
    // The report is asked for whether or not the reload succeeds, so the result is held until
    // after it.
    const int ret = dt_reload_tasks();
    report_task_list_soon();
    return ret;
}

// ---- test seams ----

void mx_scheduler_set_wall_clock_for_test(u32 (*source)(void)) {
    // The release store pairs with the acquire load in wall_seconds, so what the test prepared
    // before this call is visible to its clock function.
    g_wall_clock.store(source, std::memory_order_release);
}

// mx_scheduler itself does not look at the hold, so a direct call still runs the tick.
void mx_scheduler_hold_for_test(int hold) { g_held.store(hold); }

int mx_scheduler_is_held(void) { return g_held.load(); }
