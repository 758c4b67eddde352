// The pipe-creation cycle's frame: the walk over a manager and its sub managers, the throttle and
// the pause tests, and the stamp of a cycle that ran.
#include "engine/connect/connect_manager_cycle.h"

#include "engine/connect/global_connect_manager.h"
#include "platform/clock.h"
#include "platform/errors.h"

int cm_create_pipes(CONNECT_MANAGER* manager) {
    cm_inner_create_pipes(manager);
    SET* set = &manager->sub_connect_manager_map.set;
    for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n))
        cm_inner_create_pipes(static_cast<CONNECT_MANAGER*>(static_cast<PAIR*>(n->element)->value));
    return SUCCESS;
}

int cm_create_sub_manager_pipes(CONNECT_MANAGER* manager, i32 file_index) {
    CONNECT_MANAGER* sub = nullptr;
    if (cm_get_sub_connect_manager(manager, file_index, &sub) != SUCCESS) return SUCCESS;
    return cm_create_pipes(sub);
}

int cm_inner_create_pipes(CONNECT_MANAGER* manager) {
    u32 now = 0;
    int ret = yb_time_ms(&now);
    if (ret != SUCCESS) return yb_pass_up(ret);
    if (yb_time_elapsed(manager->last_cycle_time, now) < CM_CYCLE_SPACING_MS) return SUCCESS;
    if (is_pause_global_pipes() || manager->is_paused) return SUCCESS;
    // The cycle's steps run here, between the skip tests and the stamp.
    manager->last_cycle_time = now;
    return SUCCESS;
}
