// The control side's hook table.

#include "manager/control/mc_control_side.h"

#include "manager/control/hsc_client.h"
#include "manager/control/lc_port.h"
#include "manager/control/mc_manager_calls.h"
#include "manager/control/nimbo_client.h"
#include "manager/control/rc_queries.h"

namespace {

// Each manager start begins from its own settings and a loaded task list.
int start_control_side(void) {
    // Runs before lc_start, so the queries are already reset when the rest of the control side
    // starts; the result handed back is that of lc_start alone.
    rc_queries_reset();
    return lc_start();
}

int accelerators_tick(void) {
    nimbo_on_tick();
    hsc_on_tick();
    // The tick reports 0 whatever the two clients did.
    return 0;
}

}  // namespace

const MX_CONTROL_HOOKS* mc_control_side_hooks(void) {
    // The table is built once, on the first call, and callers share the same object afterwards.
    static const MX_CONTROL_HOOKS hooks = [] {
        // Value-initialised, so a hook that is not assigned below stays null.
        MX_CONTROL_HOOKS table{};
        table.lc_start = start_control_side;
        table.lc_stop = lc_stop;
        table.init_nimbo_module = init_nimbo_module;
        table.uninit_nimbo_module = uninit_nimbo_module;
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
