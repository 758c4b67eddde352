// The engine-wide registry of connect managers, its pipe split and source count, and the pause of
// all pipes around small HTTP requests.
#include "engine/connect/global_connect_manager.h"

#include "engine/connect/connect_manager_cycle.h"
#include "engine/connect/connect_manager_pipes.h"
#include "engine/connect/connect_manager_setting.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace {

// One record on the heap holds the whole registry. It exists between gcm_init_struct and
// gcm_uninit_struct, and the limits in it are copies of the settings taken at init, changed
// afterwards only by the setters below.
typedef struct GLOBAL_CONNECT_MANAGER {
    u32 max_pipe_num;
    u32 test_speed_pipe_num;
    u32 max_filter_pipe_num;
    u32 pipe_num;         // pipes of managers above level 0: none here
    u32 assign_pipe_num;  // what the last split left unassigned
    u32 max_connecting_pipe_num;
    LIST connect_manager_list;  // registration order
    u32 is_use_global_strategy;
    CM_FILTER_RECORD filter;  // total speed of the managers above level 0
    u32 level_manager_num;
    u32 res_num;
} GLOBAL_CONNECT_MANAGER;

// Null means the module is not started. The functions below test it before touching the record, so
// calls before start or after stop return a plain result instead of crashing.
GLOBAL_CONNECT_MANAGER* g_gcm = nullptr;
// Kept outside the record so that is_pause_global_pipes can answer without one. Both init and
// uninit reset it, so a pause does not outlive the module.
bool g_pause_global_pipes = false;
// Would refuse every resume; nothing sets it.
bool g_pause_all_global_pipes = false;

u32 level_of(const CONNECT_MANAGER* manager, u32 average, u32 ratio);

}  // namespace

int gcm_init_struct(void) {
    // A second start keeps the existing record with its registered managers, and the settings are
    // not read again.
    if (g_gcm != nullptr) return SUCCESS;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(GLOBAL_CONNECT_MANAGER), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    g_gcm = static_cast<GLOBAL_CONNECT_MANAGER*>(block);
    *g_gcm = GLOBAL_CONNECT_MANAGER{};
    g_gcm->max_pipe_num = cm_global_max_pipe_num();
    g_gcm->test_speed_pipe_num = cm_global_test_speed_pipe_num();
    g_gcm->max_filter_pipe_num = cm_global_max_filter_pipe_num();
    g_gcm->max_connecting_pipe_num = cm_global_max_connecting_pipe_num();
    g_gcm->is_use_global_strategy = cm_is_use_global_strategy();
    // The list is circular: an empty one points back to its own head, which is where the loops
    // below stop. It therefore has to be set up after the record is zeroed and before anything
    // walks it.
    list_init(&g_gcm->connect_manager_list);
    g_pause_global_pipes = false;
    g_pause_all_global_pipes = false;
    return SUCCESS;
}

int gcm_uninit_struct(void) {
    if (g_gcm == nullptr) return SUCCESS;
    // The list head lives inside the record, so the entries are released before the record is
    // freed.
    list_clear(&g_gcm->connect_manager_list);
    yb_free(g_gcm);
    g_gcm = nullptr;
    g_pause_global_pipes = false;
    return SUCCESS;
}

// ---- Registry ----

int gcm_register_connect_manager(CONNECT_MANAGER* manager) {
    if (g_gcm == nullptr) return -1;
    // Set before the level calculation below, which gives the even share to managers at this level
    // only.
    manager->cm_level = CM_LEVEL_NEW;
    int ret = list_push(&g_gcm->connect_manager_list, manager);
    if (ret != SUCCESS) return yb_pass_up(ret);
    return gcm_calc_global_connect_level();
}

int gcm_unregister_connect_manager(CONNECT_MANAGER* manager) {
    if (g_gcm == nullptr) return SUCCESS;
    LIST* list = &g_gcm->connect_manager_list;
    for (LIST_NODE* n = list->next; n != list; n = n->next) {
        if (n->element != manager) continue;
        // The walk must stop here, because n has left the list and its next pointer may not be
        // followed. A manager registered twice keeps its second entry.
        list_erase(list, n);
        break;
    }
    return SUCCESS;
}

int gcm_do_connect_dispatch(void) {
    if (g_gcm == nullptr) return SUCCESS;
    LIST* list = &g_gcm->connect_manager_list;
    for (LIST_NODE* n = list->next; n != list; n = n->next) {
        int ret = cm_create_pipes(static_cast<CONNECT_MANAGER*>(n->element));
        // Managers later in the list get no cycle in this round once one fails.
        // resume_global_pipes differs: it goes on past errors.
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

int gcm_calc_global_connect_level(void) {
    // The empty-list test also protects the division by list->size below.
    if (g_gcm == nullptr || g_gcm->connect_manager_list.size == 0 || !g_gcm->is_use_global_strategy)
        return SUCCESS;
    LIST* list = &g_gcm->connect_manager_list;
    g_gcm->assign_pipe_num = g_gcm->max_pipe_num;
    // The mean speed is only an input for level_of. With no manager counted it is 0 rather than a
    // division by zero.
    u32 average = g_gcm->level_manager_num != 0 ? g_gcm->filter.total_speed / g_gcm->level_manager_num : 0;
    // Integer division drops the remainder: 100 pipes among 3 managers give a share of 33. With
    // more managers than pipes the share is 0.
    u32 share = g_gcm->max_pipe_num / list->size;
    u32 ratio = cm_global_normal_speed_ratio();
    u32 handed_out = 0;
    for (LIST_NODE* n = list->next; n != list; n = n->next) {
        auto* manager = static_cast<CONNECT_MANAGER*>(n->element);
        if (manager->cm_level == CM_LEVEL_NEW) {
            cm_set_normal_dispatch_pipe(share);
            handed_out += share;
        } else {
            // A manager above level 0 only has its level refreshed; it gets no share, so nothing
            // is added to handed_out for it.
            manager->cm_level = level_of(manager, average, ratio);
        }
    }
    // Cannot wrap below 0, as the shares handed out are at most share times list->size, which is
    // no more than max_pipe_num. For 100 pipes and 3 new managers, 100 - 99 leaves 1.
    g_gcm->assign_pipe_num -= handed_out;
    return SUCCESS;
}

// ---- Counts and limits ----

int gcm_add_res_num(void) {
    if (g_gcm != nullptr) g_gcm->res_num++;
    return SUCCESS;
}

int gcm_sub_res_num(void) {
    // The count is unsigned, so without the test an unmatched call would wrap it to a huge value
    // and gcm_is_need_more_res would refuse new sources.
    if (g_gcm != nullptr && g_gcm->res_num > 0) g_gcm->res_num--;
    return SUCCESS;
}

u32 gcm_get_res_num(void) { return g_gcm == nullptr ? 0 : g_gcm->res_num; }

// Without the record the count reads as 0, so the answer is then 1 for any limit above 0.
int gcm_is_need_more_res(void) { return gcm_get_res_num() < cm_max_res_num() ? 1 : 0; }

u32 gcm_get_pipe_num(void) {
    if (g_gcm == nullptr) return 0;
    // Summed afresh from the managers on each call. The record's own pipe_num cannot serve here,
    // since it leaves out managers at level 0.
    u32 sum = 0;
    LIST* list = &g_gcm->connect_manager_list;
    for (LIST_NODE* n = list->next; n != list; n = n->next) sum += static_cast<CONNECT_MANAGER*>(n->element)->pipe_num;
    return sum;
}

u32 gcm_get_mak_pipe_num(void) { return g_gcm == nullptr ? 0 : g_gcm->max_pipe_num; }

int gcm_set_max_pipe_num(u32 n) {
    if (g_gcm == nullptr) return -1;
    g_gcm->max_pipe_num = n;
    // The test budget is lowered only when it would reach the new limit, while the filter budget
    // always follows. With a test budget of 40, n = 90 leaves it at 40 and sets the filter budget
    // to 30; n = 30 sets both to 10.
    if (g_gcm->test_speed_pipe_num >= n) g_gcm->test_speed_pipe_num = n / 3;
    g_gcm->max_filter_pipe_num = n / 3;
    // The record is already changed at this point, so the new limit holds for this run even when
    // storing it fails.
    return settings_set_int_item("connect_manager.global_max_pipe_num", static_cast<int>(n));
}

int gcm_set_max_connecting_pipe_num(u32 n) {
    if (g_gcm != nullptr) g_gcm->max_connecting_pipe_num = n;
    return SUCCESS;
}

int gcm_set_global_strategy(u32 flag) {
    // Turning the strategy on does not split the pipes by itself; that happens at the next run of
    // gcm_calc_global_connect_level, for example at the next registration.
    if (g_gcm != nullptr) g_gcm->is_use_global_strategy = flag;
    return SUCCESS;
}

u32 gcm_is_global_strategy(void) { return g_gcm == nullptr ? 0 : g_gcm->is_use_global_strategy; }

// Pipe and candidate entries exist only for managers above level 0, which the strategy alone would
// make; every manager here is at level 0.
int gcm_register_pipe(CONNECT_MANAGER* manager, DATA_PIPE*) {
    if (g_gcm != nullptr && g_gcm->is_use_global_strategy && manager->cm_level != CM_LEVEL_NEW) g_gcm->pipe_num++;
    return SUCCESS;
}

int gcm_unregister_pipe(CONNECT_MANAGER* manager) {
    // The test against 0 matters because the flag can change between the two calls: a pipe
    // registered while the strategy was off was not counted, yet may be unregistered while it is
    // on.
    if (g_gcm != nullptr && g_gcm->is_use_global_strategy && manager->cm_level != CM_LEVEL_NEW &&
        g_gcm->pipe_num > 0)
        g_gcm->pipe_num--;
    return SUCCESS;
}

int gcm_register_working_pipe(CONNECT_MANAGER*, DATA_PIPE*) { return SUCCESS; }

int gcm_register_candidate_res(CONNECT_MANAGER*, RESOURCE*) { return SUCCESS; }

// ---- Pause and resume ----

int pause_global_pipes(void) {
    // A repeated pause returns before the loop, so pipes are closed once per pause. Pauses do not
    // nest: a single resume ends them.
    if (g_pause_global_pipes || g_pause_all_global_pipes || g_gcm == nullptr) return SUCCESS;
    LIST* list = &g_gcm->connect_manager_list;
    for (LIST_NODE* n = list->next; n != list; n = n->next)
        cm_destroy_all_pipes_except_lan(static_cast<CONNECT_MANAGER*>(n->element));
    g_pause_global_pipes = true;
    return SUCCESS;
}

int resume_global_pipes(void) {
    if (g_pause_all_global_pipes) return -1;
    if (!g_pause_global_pipes) return SUCCESS;
    // Cleared before the cycles run, because no manager creates pipes while is_pause_global_pipes
    // answers 1; in the other order the loop below would achieve nothing.
    g_pause_global_pipes = false;
    if (g_gcm == nullptr) return SUCCESS;
    LIST* list = &g_gcm->connect_manager_list;
    // Results are dropped on purpose of order: a manager whose cycle fails does not keep those
    // after it from getting their pipes back.
    for (LIST_NODE* n = list->next; n != list; n = n->next) cm_create_pipes(static_cast<CONNECT_MANAGER*>(n->element));
    return SUCCESS;
}

int is_pause_global_pipes(void) { return g_pause_global_pipes || g_pause_all_global_pipes ? 1 : 0; }

int pause_all_global_pipes(void) { return SUCCESS; }

int resume_all_global_pipes(void) { return SUCCESS; }

namespace {

// Fast above the band of ratio percent around the average speed, slow below it.
u32 level_of(const CONNECT_MANAGER* manager, u32 average, u32 ratio) {
    u32 speed = manager->server_speed + manager->peer_speed;
    // Multiplied in 64 bits, since the product can pass 32 bits: an average of 100000000 with a
    // ratio of 50 gives 5000000000 before the division.
    u32 band = static_cast<u32>(static_cast<u64>(average) * ratio / 100);
    // With an average of 100 and a ratio of 20 the band is 20: a speed of 121 is fast, 80 to 120
    // is normal, and 79 is slow.
    if (average + band < speed) return CM_LEVEL_FAST;
    // The band is added to the speed rather than taken from the average, because average - band
    // would wrap around for a ratio above 100.
    if (speed + band >= average) return CM_LEVEL_NORMAL;
    return CM_LEVEL_SLOW;
}

}  // namespace
