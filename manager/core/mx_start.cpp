// The manager's start-up table and its runner.

#include "manager/core/mx_start.h"

#include <atomic>

#include "engine/bt/torrent_parser.h"
#include "manager/core/mini_task.h"
#include "manager/core/mx_control_hooks.h"
#include "manager/core/mx_engine_api.h"
#include "manager/core/mx_scheduler.h"
#include "manager/core/mx_settings.h"
#include "manager/core/mx_volumes.h"
#include "manager/core/task_bt_files.h"
#include "manager/core/task_list.h"
#include "manager/core/task_scheduler.h"
#include "platform/errors.h"
#include "platform/log.h"

namespace {

// The offline-download and high-speed-channel clients; their results are not looked at, the
// manager runs without them.
int init_accelerators() {
    const MX_CONTROL_HOOKS* hooks = mx_control_hooks();
    mx_call_hook(hooks->init_nimbo_module);
    mx_call_hook(hooks->hsc_init);
    return SUCCESS;
}

int uninit_accelerators() {
    const MX_CONTROL_HOOKS* hooks = mx_control_hooks();
    mx_call_hook(hooks->hsc_uninit);
    mx_call_hook(hooks->uninit_nimbo_module);
    return SUCCESS;
}

// The engine tells the task list of a download's end at once (dt_scheduler_prompt); without it the
// tick finds the end a little later.
int listen_for_engine_ends() {
    ikx_set_notify_kxm_scheduler(dt_engine_status_notice);
    return SUCCESS;
}

struct MX_INIT_STEP {
    const char* name;
    int (*init)(void);
    int (*uninit)(void);  // may be null
};

// In start order.
const MX_INIT_STEP kInitSteps[] = {
    {"settings", mx_settings_initialize, mx_settings_uninitialize},
    {"volume list", mx_init_volume_list, mx_uninit_sys_path_info},
    {"speed limits", mx_init_scheduler_settings, nullptr},
    {"task list", init_download_manager_module, uninit_download_manager_module},
    {"end notices", listen_for_engine_ends, nullptr},
    {"bt sub-files", init_bt_sub_file_module, uninit_bt_sub_file_module},
    {"mini transfers", init_mini_task_module, uninit_mini_task_module},
    {"accelerators", init_accelerators, uninit_accelerators},
    {"torrent reader", init_tp_module, uninit_tp_module},
    {"task loading", dt_load_tasks_loop, nullptr},
    {"automatic start", mx_read_task_auto_start, mx_uninit_scheduler},
};

// The clear steps run first at the stop, before any uninit step; each is a no-op while its
// module is down.
struct MX_CLEAR_STEP {
    const char* name;
    int (*clear)(void);
};

// The task list is saved and its tasks stopped while the engine still runs.
int clear_task_list() { return dt_is_inited_partly() ? mx_clear() : SUCCESS; }

const MX_CLEAR_STEP kClearSteps[] = {
    {"mini transfers", mini_clear},
    {"task list", clear_task_list},
};

u32 g_steps_up = 0;  // manager thread only
std::atomic<int> g_initialised{0};

void undo_steps() {
    while (g_steps_up > 0) {
        const MX_INIT_STEP& step = kInitSteps[--g_steps_up];
        if (step.uninit != nullptr) step.uninit();
    }
}

}  // namespace

int mx_init(void* /*argument*/) {
    g_steps_up = 0;
    for (const MX_INIT_STEP& step : kInitSteps) {
        const int ret = step.init();
        if (ret != SUCCESS) {
            running_logger("mx_init: %s failed: %d", step.name, ret);
            undo_steps();
            return yb_pass_up(ret);
        }
        g_steps_up++;
    }
    g_initialised.store(1, std::memory_order_release);
    return SUCCESS;
}

int mx_uninit(void* /*argument*/) {
    g_initialised.store(0, std::memory_order_release);
    for (const MX_CLEAR_STEP& step : kClearSteps) step.clear();
    undo_steps();
    return SUCCESS;
}

int mx_is_mx_init(void) {
    return g_initialised.load(std::memory_order_acquire);
}

int mx_force_stop_kx(void) {
    return ikx_uninit();
}
