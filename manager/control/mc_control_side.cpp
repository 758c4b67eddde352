// The control side's hook table.

#include "manager/control/mc_control_side.h"

#include "manager/control/bl_login.h"
#include "manager/control/lc_port.h"
#include "manager/control/mc_manager_calls.h"
#include "manager/control/mx_reporter.h"
#include "manager/control/rc_queries.h"

namespace {

// Each manager start begins from its own settings and a loaded task list.
int start_control_side(void) {
    rc_queries_reset();
    return lc_start();
}

// After the manager thread's last event pass.
int stop_control_side(void) {
    bl_release();
    return lc_stop();
}

}  // namespace

const MX_CONTROL_HOOKS* mc_control_side_hooks(void) {
    static const MX_CONTROL_HOOKS hooks = [] {
        MX_CONTROL_HOOKS table{};
        table.lc_start = start_control_side;
        table.lc_stop = stop_control_side;
        table.mx_reporter_init = mx_reporter_init;
        table.mx_start_report = mx_start_report;
        table.mx_reporter_uninit = mx_reporter_uninit;
        return table;
    }();
    return &hooks;
}
