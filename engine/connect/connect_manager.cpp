// The connect-manager module, the kinds of manager with their life and sub managers, and the
// switches and demand questions callers use on a manager.
#include "engine/connect/connect_manager.h"

#include <string.h>

#include <initializer_list>

#include "engine/connect/connect_manager_cycle.h"
#include "engine/connect/connect_manager_pipes.h"
#include "engine/connect/connect_manager_setting.h"
#include "engine/connect/connect_manager_sources.h"
#include "engine/connect/global_connect_manager.h"
#include "engine/connect/pipe_interface.h"
#include "engine/data/correct_manager.h"
#include "engine/data/task_record.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Builds and tears down connect managers, the per-task records of download sources and pipes, and
// answers the switches and demand questions put to them. Managers form a tree: a parent keeps sub
// managers in a map keyed by file index, and pause, release and the high-speed flag walk that tree
// by recursion. Each kind's init function runs cm_init_struct, then attaches its own pipe
// interface, and all but the magnet kind register with the global registry. Release undoes this
// with sub managers first. Source-use modes live in the shared task, so a change made through one
// manager shows in all managers of that task.
CM_P2SP_TASK_OPS g_p2sp_ops;

// The sign extension is harmless because cm_value_compare looks at the low 32 bits only: index -1
// becomes an all-ones pointer and compares as 0xFFFFFFFF, after every non-negative index.
void* map_key(i32 file_index) { return reinterpret_cast<void*>(static_cast<intptr_t>(file_index)); }

int allocate_sub_manager(CONNECT_MANAGER** out);
void free_sub_manager(CONNECT_MANAGER* sub);
int release_sub_managers(CONNECT_MANAGER* manager);
int destroy_res_list(CONNECT_MANAGER* manager, LIST* list);
BT_RANGE_SWITCH* owner_range_switch(i32 interface_type, void* owner);
bool task_in_assist_only_mode(const CONNECT_MANAGER* manager);
bool origin_only_p2sp_task(const CONNECT_MANAGER* manager);
void set_high_speed_channel_below(CONNECT_MANAGER* manager, u32 on);
int pause_one(CONNECT_MANAGER* manager);
void clear_paused_below(CONNECT_MANAGER* manager);
int need_more_res(CONNECT_MANAGER* manager, i32 file_index, u32 CONNECT_MANAGER::*flag);

// Visits the direct sub managers in ascending file-index order.
template <typename Visit>
void each_sub_manager(CONNECT_MANAGER* manager, Visit visit) {
    // The successor is read from the node after the visit returns, so a visitor must not erase the
    // node it is given. That is why release_sub_managers has a loop of its own instead of using
    // this one.
    SET* set = &manager->sub_connect_manager_map.set;
    for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n))
        visit(static_cast<CONNECT_MANAGER*>(static_cast<PAIR*>(n->element)->value));
}

}  // namespace

// ---- Module ----

int init_connect_manager_module(void) {
    // The order matters for the undo below: tables, then settings, then the registry, each step
    // running only if the one before it succeeded.
    build_globla_pipe_function_table();
    int ret = cm_init_connect_manager_setting();
    if (ret == SUCCESS) ret = gcm_init_struct();
    if (ret != SUCCESS) {
        // Reached for a failure of either the settings or the registry, so the settings are torn
        // down even when their own start failed. The registry gets no release call here.
        cm_uninit_connect_manager_setting();
        clear_globla_pipe_function_table();
        return yb_pass_up(ret);
    }
    // Handed to the data side last, so a failed start has nothing to withdraw from it.
    correct_manager_set_resource_interface(rk_core_resource_interface());
    return SUCCESS;
}

int uninit_connect_manager_module(void) {
    // Withdrawn first, so the data side no longer holds the table while the registry and settings
    // behind it are being released.
    correct_manager_set_resource_interface(nullptr);
    gcm_uninit_struct();
    cm_uninit_connect_manager_setting();
    clear_globla_pipe_function_table();
    return SUCCESS;
}

// The table is copied, so the caller's structure need not outlive the call. Null stores an empty
// table, which brings back the neutral answers of the two wrappers below.
void cm_set_p2sp_task_ops(const CM_P2SP_TASK_OPS* ops) { g_p2sp_ops = ops != nullptr ? *ops : CM_P2SP_TASK_OPS{}; }

int cm_p2sp_only_use_origin(void* data_manager) {
    return g_p2sp_ops.only_use_origin == nullptr ? 0 : g_p2sp_ops.only_use_origin(data_manager);
}

int cm_p2sp_get_relation_file(TASK* task, u32 relation_index, CM_RELATION_FILE* out) {
    // Without a registered callback out is left untouched, so a caller must test the result before
    // reading it.
    if (g_p2sp_ops.get_relation_file == nullptr) return -1;
    return g_p2sp_ops.get_relation_file(task, relation_index, out);
}

// ---- Manager life ----

int cm_init_struct(CONNECT_MANAGER* manager, void* owner, CM_CAN_ABANDON_CALLBACK can_abandon) {
    // These three values are read before the wipe and put back after it, so the record must
    // already hold defined values on entry; allocate_sub_manager zeroes its block for this reason.
    // A caller may therefore set the task either before or after this call.
    u32 level = manager->cm_level;
    TASK* task = manager->task;
    PIPE_INTERFACE pipe_interface = manager->pipe_interface;
    memset(manager, 0, sizeof *manager);
    manager->cm_level = level;
    manager->task = task;
    manager->pipe_interface = pipe_interface;
    manager->owner = owner;
    manager->can_abandon = can_abandon;
    manager->need_more_server_res = 1;
    manager->need_more_peer_res = 1;
    manager->cdn_mode = 1;
    manager->high_speed_channel = 1;
    for (LIST* list : {&manager->idle_server_res_list, &manager->idle_peer_res_list, &manager->using_server_res_list,
                       &manager->using_peer_res_list, &manager->candidate_server_res_list,
                       &manager->candidate_peer_res_list, &manager->retry_server_res_list,
                       &manager->retry_peer_res_list, &manager->discard_server_res_list,
                       &manager->discard_peer_res_list, &manager->connecting_server_pipe_list,
                       &manager->connecting_peer_pipe_list, &manager->working_server_pipe_list,
                       &manager->working_peer_pipe_list, &manager->cdn_res_list, &manager->cdn_pipe_list})
        list_init(list);
    // All five maps order their keys with cm_value_compare, so hash keys and file indexes alike
    // are compared as unsigned 32-bit words.
    for (MAP* map : {&manager->server_hash_map, &manager->peer_hash_map, &manager->destroy_server_hash_map,
                     &manager->destroy_peer_hash_map, &manager->sub_connect_manager_map})
        map_init(map, cm_value_compare);
    // Last, so that a record whose clock failed still has empty lists and maps to release.
    return yb_pass_up(yb_time_ms(&manager->start_time));
}

int cm_init_connect_manager(CONNECT_MANAGER* manager, void* owner, CM_CAN_ABANDON_CALLBACK can_abandon) {
    int ret = cm_init_struct(manager, owner, can_abandon);
    if (ret != SUCCESS) return ret;
    // The interface is filled in before registration, so the registry never receives a manager
    // without one. CM_FILE_INDEX_SELF marks the manager as standing for the whole task, not for a
    // sub-file.
    pi_init_pipe_interface(&manager->pipe_interface, PIPE_INTERFACE_COMMON, CM_FILE_INDEX_SELF, nullptr,
                           pft_get_common_pipe_function_table());
    return gcm_register_connect_manager(manager);
}

int cm_init_bt_connect_manager(CONNECT_MANAGER* manager, void* bt_data_manager, CM_CAN_ABANDON_CALLBACK can_abandon) {
    int ret = cm_init_struct(manager, bt_data_manager, can_abandon);
    if (ret != SUCCESS) return ret;
    // The range switch comes from the owner operations registered for the BitTorrent kind and is
    // null when none are registered.
    pi_init_pipe_interface(&manager->pipe_interface, PIPE_INTERFACE_BT, CM_FILE_INDEX_SELF,
                           owner_range_switch(PIPE_INTERFACE_BT, bt_data_manager), pft_get_bt_pipe_function_table());
    return gcm_register_connect_manager(manager);
}

int cm_init_bt_magnet_connect_manager(CONNECT_MANAGER* manager, void* magnet_data_manager) {
    int ret = cm_init_struct(manager, magnet_data_manager, nullptr);
    if (ret != SUCCESS) return ret;
    // cm_init_struct preserves the old level, so it has to be set explicitly here.
    manager->cm_level = CM_LEVEL_NEW;
    pi_init_pipe_interface(&manager->pipe_interface, PIPE_INTERFACE_BT_MAGNET, CM_FILE_INDEX_SELF, nullptr, nullptr);
    return SUCCESS;
}

int cm_init_emule_connect_manager(CONNECT_MANAGER* manager, void* owner, CM_CAN_ABANDON_CALLBACK can_abandon,
                                  PIPE_FUNCTION_TABLE* emule_table) {
    int ret = cm_init_struct(manager, owner, can_abandon);
    if (ret != SUCCESS) return ret;
    pi_init_pipe_interface(&manager->pipe_interface, PIPE_INTERFACE_EMULE, CM_FILE_INDEX_SELF, nullptr, emule_table);
    // From here on the outer manager is registered, and a later failure returns without undoing
    // that. cm_uninit_emule_connect_manager accepts a manager with no entry under index 0, which
    // is the state such a failure leaves.
    ret = gcm_register_connect_manager(manager);
    if (ret != SUCCESS) return ret;

    CONNECT_MANAGER* sub = nullptr;
    ret = allocate_sub_manager(&sub);
    if (ret != SUCCESS) return ret;
    ret = cm_init_struct(sub, owner, can_abandon);
    if (ret != SUCCESS) {
        free_sub_manager(sub);
        return ret;
    }
    // cm_init_struct kept the null task of the zeroed block, so the sub manager gets its parent's
    // task here. Without it the mode tests would answer as for a manager with no task.
    sub->task = manager->task;
    pi_init_pipe_interface(&sub->pipe_interface, PIPE_INTERFACE_EMULE_SUB, 0, nullptr, emule_table);
    ret = gcm_register_connect_manager(sub);
    if (ret != SUCCESS) {
        free_sub_manager(sub);
        return ret;
    }
    PAIR pair = {map_key(0), sub};
    ret = map_insert_node(&manager->sub_connect_manager_map, &pair);
    if (ret != SUCCESS) {
        // This sub manager is registered before it is stored, the reverse of
        // cm_create_sub_connect_manager, so a failed insert must also take it out of the registry
        // before the memory goes.
        gcm_unregister_connect_manager(sub);
        free_sub_manager(sub);
        return yb_pass_up(ret);
    }
    return SUCCESS;
}

int cm_create_sub_connect_manager(CONNECT_MANAGER* manager, i32 file_index) {
    CONNECT_MANAGER* sub = nullptr;
    int ret = allocate_sub_manager(&sub);
    if (ret != SUCCESS) return ret;
    ret = cm_init_struct(sub, manager->owner, manager->can_abandon);
    if (ret != SUCCESS) {
        free_sub_manager(sub);
        return ret;
    }
    sub->task = manager->task;
    // The range switch is looked up under the parent's interface type, not the speedup type,
    // because the owner passed along is the parent's data manager.
    pi_init_pipe_interface(&sub->pipe_interface, PIPE_INTERFACE_SPEEDUP, file_index,
                           owner_range_switch(manager->pipe_interface.interface_type, manager->owner),
                           pft_get_speedup_pipe_function_table());
    PAIR pair = {map_key(file_index), sub};
    // Storing comes before registering, so an index already in use is refused here and undoing it
    // takes no more than freeing the new record.
    ret = map_insert_node(&manager->sub_connect_manager_map, &pair);
    if (ret != SUCCESS) {
        free_sub_manager(sub);
        return yb_pass_up(ret);
    }
    // If registration fails the sub manager stays in the map, still owned by the parent, and
    // release_sub_managers frees it with the others.
    return gcm_register_connect_manager(sub);
}

int cm_delete_sub_connect_manager(CONNECT_MANAGER* manager, i32 file_index) {
    void* value = nullptr;
    // The find result is not checked; value starts as null and the test below relies on it staying
    // null when the index is absent.
    map_find_node(&manager->sub_connect_manager_map, map_key(file_index), &value);
    if (value == nullptr) return CM_ERR_NO_SUB_MANAGER;
    auto* sub = static_cast<CONNECT_MANAGER*>(value);
    // Taken out of the map before the release, so a lookup by index can no longer reach a record
    // that is being torn down.
    map_erase_node(&manager->sub_connect_manager_map, map_key(file_index));
    int ret = cm_uninit_struct(sub);
    gcm_unregister_connect_manager(sub);
    free_sub_manager(sub);
    return ret;
}

int cm_get_sub_connect_manager(CONNECT_MANAGER* manager, i32 file_index, CONNECT_MANAGER** out) {
    *out = nullptr;
    // A null manager is a normal "not found" here, and out has already been cleared, so callers
    // see null on both failure paths.
    if (manager == nullptr) return CM_ERR_NO_SUB_MANAGER;
    if (file_index == CM_FILE_INDEX_SELF) {
        *out = manager;
        return SUCCESS;
    }
    void* value = nullptr;
    map_find_node(&manager->sub_connect_manager_map, map_key(file_index), &value);
    *out = static_cast<CONNECT_MANAGER*>(value);
    return value == nullptr ? static_cast<int>(CM_ERR_NO_SUB_MANAGER) : SUCCESS;
}

int cm_uninit_connect_manager(CONNECT_MANAGER* manager) {
    // Sub managers go first, since cm_uninit_struct does not touch the sub-manager map and would
    // leave them allocated.
    int first_error = release_sub_managers(manager);
    int ret = cm_uninit_struct(manager);
    if (first_error == SUCCESS) first_error = ret;
    // Whatever the release answered, the task frees the record next: the registry must not keep it.
    gcm_unregister_connect_manager(manager);
    return first_error;
}

int cm_uninit_bt_connect_manager(CONNECT_MANAGER* manager) { return cm_uninit_connect_manager(manager); }

int cm_uninit_emule_connect_manager(CONNECT_MANAGER* manager) {
    int first_error = SUCCESS;
    void* value = nullptr;
    map_find_node(&manager->sub_connect_manager_map, map_key(0), &value);
    if (value != nullptr) {
        auto* sub = static_cast<CONNECT_MANAGER*>(value);
        map_erase_node(&manager->sub_connect_manager_map, map_key(0));
        first_error = cm_uninit_struct(sub);
        gcm_unregister_connect_manager(sub);
        // Once out of the map nobody could free it later.
        free_sub_manager(sub);
    }
    // The outer manager is released even if its sub manager reported an error, and the sub
    // manager's error wins as the returned one.
    int ret = cm_uninit_struct(manager);
    if (first_error == SUCCESS) first_error = ret;
    gcm_unregister_connect_manager(manager);
    return first_error;
}

// Nothing to unregister: cm_init_bt_magnet_connect_manager never entered this manager in the
// registry.
int cm_uninit_bt_magnet_connect_manager(CONNECT_MANAGER* manager) { return cm_uninit_struct(manager); }

int cm_uninit_struct(CONNECT_MANAGER* manager) {
    // Everything goes even when something answers an error; the first error is returned.
    int first_error = cm_destroy_all_pipes(manager);
    for (LIST* list : {&manager->idle_server_res_list, &manager->using_server_res_list,
                       &manager->candidate_server_res_list, &manager->retry_server_res_list,
                       &manager->discard_server_res_list, &manager->idle_peer_res_list, &manager->using_peer_res_list,
                       &manager->candidate_peer_res_list, &manager->retry_peer_res_list,
                       &manager->discard_peer_res_list}) {
        int ret = destroy_res_list(manager, list);
        if (first_error == SUCCESS) first_error = ret;
    }
    int ret = cm_destroy_all_cdn_ress(manager);
    if (first_error == SUCCESS) first_error = ret;
    // Cleared after the sources are gone, since two of these maps hold the keys of destroyed
    // sources. The sub-manager map is left out and must be dealt with by the caller.
    for (MAP* map : {&manager->server_hash_map, &manager->peer_hash_map, &manager->destroy_server_hash_map,
                     &manager->destroy_peer_hash_map})
        map_clear(map);
    return first_error;
}

int cm_value_compare(void* a, void* b) {
    // Compares instead of subtracting: for 0 and 0xFFFFFFFF a wrapped difference would be 1 and
    // give the wrong order, while this returns -1.
    u32 x = static_cast<u32>(reinterpret_cast<uintptr_t>(a));
    u32 y = static_cast<u32>(reinterpret_cast<uintptr_t>(b));
    return x < y ? -1 : (x > y ? 1 : 0);
}

// ---- Modes and switches ----

int cm_is_origin_mode(CONNECT_MANAGER* manager) {
    // Only a word of exactly 0 counts. With source_use 2 (the assisting-PC bit alone) this answers
    // 0, cm_is_use_multires also answers 0, and cm_is_use_pcres answers 1.
    return manager->task != nullptr && manager->task->source_use == 0 ? 1 : 0;
}

int cm_get_origin_mode(CONNECT_MANAGER* manager) { return cm_is_origin_mode(manager); }

int cm_is_use_multires(CONNECT_MANAGER* manager) {
    return manager->task == nullptr || (manager->task->source_use & CM_SOURCE_USE_MULTIRES) != 0 ? 1 : 0;
}

int cm_is_use_pcres(CONNECT_MANAGER* manager) {
    return manager->task == nullptr || (manager->task->source_use & CM_SOURCE_USE_PCRES) != 0 ? 1 : 0;
}

int cm_set_use_pcres(CONNECT_MANAGER* manager, u32 on) {
    // Setting the bit makes the word non-zero, so a task that was in origin mode stops reporting
    // it. A call with on equal to 0 changes nothing.
    if (manager->task != nullptr && on) manager->task->source_use |= CM_SOURCE_USE_PCRES;
    return SUCCESS;
}

int cm_set_origin_mode(CONNECT_MANAGER* manager, u32 on) {
    // An origin-only P2SP task keeps its word whichever way the switch is thrown; the caller still
    // gets SUCCESS.
    if (manager->task == nullptr || origin_only_p2sp_task(manager)) return SUCCESS;
    // Switching on and off again does not restore the old word: 3 becomes 0, then 1, so the
    // assisting-PC bit is lost.
    if (on)
        manager->task->source_use = 0;
    else
        manager->task->source_use |= CM_SOURCE_USE_MULTIRES;
    return SUCCESS;
}

int cm_set_origin_download_mode(CONNECT_MANAGER* manager, RESOURCE* resource) {
    if (resource == nullptr) return SUCCESS;
    // Only the mode word depends on the task; the source lists below are moved even without a task
    // or for an origin-only one.
    if (manager->task != nullptr && !origin_only_p2sp_task(manager)) manager->task->source_use = 0;
    for (LIST* from : {&manager->idle_server_res_list, &manager->using_server_res_list,
                       &manager->candidate_server_res_list, &manager->retry_server_res_list}) {
        // Stops at the first error, unlike the release functions, so lists handled earlier stay
        // moved and the mode word stays changed.
        int ret = cm_move_res_list_except_res(manager, from, &manager->discard_server_res_list, resource);
        if (ret != SUCCESS) return ret;
    }
    for (LIST* from : {&manager->idle_peer_res_list, &manager->using_peer_res_list, &manager->candidate_peer_res_list,
                       &manager->retry_peer_res_list}) {
        // Null as the exception means no peer source is spared.
        int ret = cm_move_res_list_except_res(manager, from, &manager->discard_peer_res_list, nullptr);
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

int cm_set_cdn_mode(CONNECT_MANAGER* manager, i32 file_index, u32 on) {
    CONNECT_MANAGER* target = nullptr;
    int ret = cm_get_sub_connect_manager(manager, file_index, &target);
    if (ret != SUCCESS) return ret;
    u32 mode = on ? 1 : 0;
    // Flags are normalised to 0 or 1 first, so on values of 1 and 5 count as the same mode and the
    // second call leaves the pipes alone.
    if (target->cdn_mode == mode) return SUCCESS;
    // Stored before the pipe work, so the new mode stands even if that work returns an error.
    target->cdn_mode = mode;
    return mode ? cm_create_cdn_pipes(target) : cm_close_all_cdn_manager_pipes(target);
}

int cm_enable_high_speed_channel(CONNECT_MANAGER* manager, i32 file_index, u32 on) {
    // Set on the manager before the index is looked up, so it keeps the new value even when the
    // call ends in CM_ERR_NO_SUB_MANAGER. Sub managers other than the named one and its
    // descendants keep their flags.
    manager->high_speed_channel = on ? 1 : 0;
    if (file_index == CM_FILE_INDEX_SELF) return SUCCESS;
    CONNECT_MANAGER* sub = nullptr;
    int ret = cm_get_sub_connect_manager(manager, file_index, &sub);
    if (ret != SUCCESS) return ret;
    set_high_speed_channel_below(sub, on ? 1 : 0);
    return SUCCESS;
}

int cm_disable_high_speed_channel(CONNECT_MANAGER* manager) {
    set_high_speed_channel_below(manager, 0);
    return SUCCESS;
}

int cm_check_high_speed_channel_flag(CONNECT_MANAGER* manager, i32 file_index) {
    CONNECT_MANAGER* target = nullptr;
    // The result is a flag, so a missing sub manager reads as "off" and no error code is passed
    // out that a caller could take for "on".
    if (cm_get_sub_connect_manager(manager, file_index, &target) != SUCCESS) return 0;
    return static_cast<int>(target->high_speed_channel);
}

int cm_pause_pipes(CONNECT_MANAGER* manager) {
    if (cm_is_use_global_strategy()) return -1;
    return pause_one(manager);
}

int cm_resume_pipes(CONNECT_MANAGER* manager) {
    // The whole tree is unmarked before the cycle runs, so no sub manager is still flagged as
    // paused when pipes are created again.
    clear_paused_below(manager);
    return cm_create_pipes(manager);
}

int cm_is_pause_pipes(CONNECT_MANAGER* manager) { return static_cast<int>(manager->is_paused); }

// ---- Source demand ----

int cm_is_need_more_server_res(CONNECT_MANAGER* manager, i32 file_index) {
    return need_more_res(manager, file_index, &CONNECT_MANAGER::need_more_server_res);
}

int cm_is_need_more_peer_res(CONNECT_MANAGER* manager, i32 file_index) {
    return need_more_res(manager, file_index, &CONNECT_MANAGER::need_more_peer_res);
}

int cm_is_need_more_cdn_res(CONNECT_MANAGER* manager, i32 file_index) {
    if (task_in_assist_only_mode(manager)) return 0;
    CONNECT_MANAGER* target = nullptr;
    int ret = cm_get_sub_connect_manager(manager, file_index, &target);
    if (ret != SUCCESS) return ret;
    // With a limit of 3, two listed sources give 1 and three give 0. Origin mode and the
    // fast-speed flag play no part here, unlike in the server and peer questions.
    return list_size(&target->cdn_res_list) < cm_cdn_res_num() ? 1 : 0;
}

int cm_is_global_need_more_res(void) { return gcm_is_need_more_res(); }

namespace {

int allocate_sub_manager(CONNECT_MANAGER** out) {
    void* block = nullptr;
    int ret = yb_malloc(sizeof(CONNECT_MANAGER), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    *out = static_cast<CONNECT_MANAGER*>(block);
    // cm_init_struct reads the level, task and pipe interface before wiping the record, so the
    // fresh block needs defined values; zero also gives CM_LEVEL_NEW and a null task.
    memset(*out, 0, sizeof(CONNECT_MANAGER));
    return SUCCESS;
}

// After a failed release the lists and maps may still hold nodes; the sources and pipes they name
// are beyond a safe release and stay as they are.
void free_sub_manager(CONNECT_MANAGER* sub) {
    for (LIST* list : {&sub->idle_server_res_list, &sub->idle_peer_res_list, &sub->using_server_res_list,
                       &sub->using_peer_res_list, &sub->candidate_server_res_list, &sub->candidate_peer_res_list,
                       &sub->retry_server_res_list, &sub->retry_peer_res_list, &sub->discard_server_res_list,
                       &sub->discard_peer_res_list, &sub->connecting_server_pipe_list, &sub->connecting_peer_pipe_list,
                       &sub->working_server_pipe_list, &sub->working_peer_pipe_list, &sub->cdn_res_list,
                       &sub->cdn_pipe_list})
        list_clear(list);
    for (MAP* map : {&sub->server_hash_map, &sub->peer_hash_map, &sub->destroy_server_hash_map,
                     &sub->destroy_peer_hash_map, &sub->sub_connect_manager_map})
        map_clear(map);
    yb_free(sub);
}

// Depth first; a sub manager is released whole, unregistered and freed even when its release
// answered an error, since nothing refers to it once it has left the map. The first error.
int release_sub_managers(CONNECT_MANAGER* manager) {
    int first_error = SUCCESS;
    MAP* map = &manager->sub_connect_manager_map;
    // Takes the lowest file index each time round instead of stepping to a successor, because the
    // current node is erased on every pass.
    while (map_size(map) > 0) {
        SET_NODE* node = map->set.end.left;
        // The sub manager pointer must be read before the erase, which removes the node holding
        // it.
        auto* sub = static_cast<CONNECT_MANAGER*>(static_cast<PAIR*>(node->element)->value);
        map_erase_iterator(map, node);
        int ret = release_sub_managers(sub);
        int own = cm_uninit_struct(sub);
        // An error from deeper down takes precedence over the sub manager's own, matching the
        // order in which they happened.
        if (ret == SUCCESS) ret = own;
        gcm_unregister_connect_manager(sub);
        free_sub_manager(sub);
        if (first_error == SUCCESS) first_error = ret;
    }
    return first_error;
}

// Destroys every source of the list, also after an error; the first error.
int destroy_res_list(CONNECT_MANAGER* manager, LIST* list) {
    int first_error = SUCCESS;
    while (list->size > 0) {
        auto* resource = static_cast<RESOURCE*>(list->next->element);
        // Unlinked before it is destroyed, so the list shrinks on every pass and the loop ends
        // even if cm_destroy_res reports an error.
        list_erase(list, list->next);
        int ret = cm_destroy_res(manager, resource);
        if (first_error == SUCCESS) first_error = ret;
    }
    return first_error;
}

BT_RANGE_SWITCH* owner_range_switch(i32 interface_type, void* owner) {
    // Two absences give null alike: a kind with no registered operations, and operations without a
    // range-switch getter.
    const PIPE_OWNER_OPS* ops = pi_get_owner_ops(interface_type);
    return ops == nullptr || ops->get_range_switch == nullptr ? nullptr : ops->get_range_switch(owner);
}

// The task receives data from the assisting PC alone.
bool task_in_assist_only_mode(const CONNECT_MANAGER* manager) {
    return manager->task != nullptr && manager->task->assist.state != 0;
}

bool origin_only_p2sp_task(const CONNECT_MANAGER* manager) {
    // The kind is tested before the callback is asked, because owner is a P2SP data manager only
    // for a P2SP task; for other kinds the callback would receive a different type.
    return manager->task != nullptr && manager->task->kind == TASK_KIND_P2SP &&
           cm_p2sp_only_use_origin(manager->owner) != 0;
}

void set_high_speed_channel_below(CONNECT_MANAGER* manager, u32 on) {
    manager->high_speed_channel = on;
    each_sub_manager(manager, [on](CONNECT_MANAGER* sub) { set_high_speed_channel_below(sub, on); });
}

int pause_one(CONNECT_MANAGER* manager) {
    int ret = SUCCESS;
    each_sub_manager(manager, [&ret](CONNECT_MANAGER* sub) {
        // The walk cannot be broken off, so after the first error the remaining sub managers are
        // visited but skipped. Those paused earlier stay paused, while this manager keeps its
        // pipes and its flag.
        if (ret == SUCCESS) ret = pause_one(sub);
    });
    if (ret != SUCCESS) return ret;
    // Pipes are closed before their sources leave the using lists, which hold the sources a pipe
    // was created on.
    ret = cm_destroy_all_pipes(manager);
    if (ret != SUCCESS) return ret;
    ret = cm_move_using_res_to_candidate_except_res(manager, nullptr);
    if (ret != SUCCESS) return ret;
    // Set last, so the flag means the pipes are closed and the sources were moved back; any error
    // above leaves it as it was.
    manager->is_paused = 1;
    return SUCCESS;
}

void clear_paused_below(CONNECT_MANAGER* manager) {
    manager->is_paused = 0;
    each_sub_manager(manager, clear_paused_below);
}

// The member pointer selects the server or the peer flag, so both questions share the same tests.
int need_more_res(CONNECT_MANAGER* manager, i32 file_index, u32 CONNECT_MANAGER::*flag) {
    if (task_in_assist_only_mode(manager)) return 0;
    CONNECT_MANAGER* target = nullptr;
    // A missing sub manager means no demand, so callers get 0 here where cm_is_need_more_cdn_res
    // would return the error code.
    if (cm_get_sub_connect_manager(manager, file_index, &target) != SUCCESS) return 0;
    if (target->is_fast_speed || target->*flag == 0) return 0;
    // Asked of the manager passed in, not of target; sub managers carry a copy of the parent's
    // task pointer, so both read the same source-use word.
    return cm_is_origin_mode(manager) ? 0 : 1;
}

}  // namespace
