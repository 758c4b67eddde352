// The control side's hook table.

#include "manager/local/mc_control_side.h"

#include "manager/cloud/bl_login.h"
#include "manager/cloud/hsc_client.h"
#include "manager/cloud/mx_reporter.h"
#include "manager/cloud/nimbo_client.h"
#include "manager/cloud/rc_client.h"
#include "manager/cloud/rc_portal.h"
#include "manager/cloud/rc_queries.h"
#include "manager/cloud/rc_reports.h"
#include "manager/cloud/rc_task_commands.h"
#include "manager/local/lc_port.h"
#include "manager/local/mc_manager_calls.h"

namespace {

// Each manager start begins from its own settings and a loaded task list.
int start_control_side(void) {
    // The remote-control state is cleared before it is set up again, so a second start in the same
    // process does not inherit queries or a running progress timer from the first.
    rc_queries_reset();
    rc_module_release();
    rc_set_taskprogress_timer_started(0);
    rc_task_commands_init();
    // The port opens last, once that state is ready, and its result becomes the hook's result.
    return lc_start();
}

// After the manager thread's last event pass: what the port, the box login and the
// remote-control client still hold is released directly.
int stop_control_side(void) {
    // The login and the remote-control client are released before the port, whose result is the
    // one passed on.
    bl_release();
    rc_module_release();
    return lc_stop();
}

// The hook table has one tick slot, so both accelerators share it; the answer is 0 whatever they
// do.
int accelerators_tick(void) {
    nimbo_on_tick();
    hsc_on_tick();
    return 0;
}

}  // namespace

const MX_CONTROL_HOOKS* mc_control_side_hooks(void) {
    // Built once, on the first call, and kept until the program ends, so the returned pointer
    // stays valid and later calls give the same table.
    static const MX_CONTROL_HOOKS hooks = [] {
        // Value-initialised, so a slot that is not assigned below is null.
        MX_CONTROL_HOOKS table{};
        table.lc_start = start_control_side;
        table.lc_stop = stop_control_side;
        table.mx_reporter_init = mx_reporter_init;
        table.mx_start_report = mx_start_report;
        table.mx_reporter_uninit = mx_reporter_uninit;
        table.rc_query_server_addr = rc_query_server_addr;
        table.uninit_rc_module = uninit_rc_module;
        table.rc_add_dynamic_report_task_id = rc_add_dynamic_report_task_id;
        table.rc_add_report_task_id = rc_add_report_task_id;
        table.rc_report_task_list_no_reset = rc_report_task_list_no_reset;
        table.rc_create_new_task_process_time_out = rc_create_new_task_process_time_out;
        table.rc_create_new_task_list_time_out = rc_create_new_task_list_time_out;
        table.rc_is_taskprogress_timer_started = rc_is_taskprogress_timer_started;
        table.rc_report_pathinfo = rc_report_pathinfo;
        table.init_nimbo_module = init_nimbo_module;
        table.uninit_nimbo_module = uninit_nimbo_module;
        // The slot and the function differ in name here: hsc_init runs hsc_start.
        table.hsc_init = hsc_start;
        table.hsc_uninit = hsc_uninit;
        table.accel_on_tick = accelerators_tick;
        table.nimbo_commit_new = nimbo_commit_new;
        table.nimbo_commit_continue = nimbo_commit_continue;
        table.nimbo_cancel_task = nimbo_cancel_task;
        table.hsc_query_new = hsc_query_new;
        table.hsc_enable = hsc_enable;
        table.hsc_is_auto = hsc_is_auto;
        table.hsc_destroy_resource = hsc_destroy_resource;
        return table;
    }();
    return &hooks;
}
