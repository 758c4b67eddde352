// Task list: module start and stop, loading and emptying, the task map, the order list, ids,
// flags, running slots and queries. Manager thread only.
#include "manager/core/task_list.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "manager/core/disk_detector.h"
#include "manager/core/mx_control_hooks.h"
#include "manager/core/mx_manager.h"
#include "manager/core/mx_scheduler.h"
#include "manager/core/mx_settings.h"
#include "manager/core/mx_volumes.h"
#include "manager/core/task_build.h"
#include "manager/core/task_cache.h"
#include "manager/core/task_key.h"
#include "manager/core/task_list_errors.h"
#include "manager/core/task_scheduler.h"
#include "platform/errors.h"
#include "platform/log.h"

namespace {

// Keeps the loaded download tasks in memory and ties them to their stored rows. Starting has two
// stages: settings, key maps and hooks first, then the store once the disk is usable. Loading
// copies rows into records, enters them in the task map and key maps, and then restores the order
// list that holds their priority. Changes raise flags, and the save functions write only when
// their flag is up. This state sits in one unlocked object, g_list, and emptying it must drop the
// order list, keys and slots before freeing the records they point into.
constexpr char kMaxCacheNumKey[] = "download_task.max_cache_num";
constexpr char kMaxRunningKey[] = "system.max_running_tasks";
// Two hex digits for each key byte, so 40 for a 20-byte key; longer query text is cut to this
// length.
constexpr u32 kCidHexLen = 2 * DT_EIGENVALUE_SIZE;

using OrderList = std::list<DT_TASK*>;

// The task map owns the records; the order list and the running slots only borrow pointers to
// them. A task in the order list must also be in the task map, and freeing a record means removing
// the borrowed pointers first.
struct TaskListState {
    std::map<u32, DT_TASK*> tasks;  // by id, ascending
    OrderList order;
    // Gives each listed task its place, so that lookup, removal and moves need no walk. Iterators
    // of std::list survive splices and the removal of other nodes, so a move leaves this index
    // valid. Order and index must change together.
    std::unordered_map<const DT_TASK*, OrderList::iterator> order_index;
    bool flags[DT_FLAG_COUNT] = {};
    u32 max_running = DT_DEFAULT_MAX_RUNNING;
    u32 total_task_num = 0;
    u32 vod_task_id = 0;
    DT_RUNNING_SLOT slots[DT_RUNNING_TASK_NUM] = {};
    DT_TASK_HOOKS filled_hooks = {};  // the slots of the task hooks this list filled
};

TaskListState g_list;
// A variable rather than the constant, so that a test can work with a short list.
u32 g_order_limit = DT_ORDER_LIST_MAX;

// The pointer leads into the slot itself. Once the task leaves its slot, the same memory is
// cleared and may serve another task, so callers should not keep it.
const DT_RUNNING_STATUS* running_status_of(u32 task_id) {
    DT_RUNNING_SLOT* slot = dt_find_running_slot(task_id);
    return slot != nullptr ? &slot->status : nullptr;
}

int reload_hook() { return mx_reload_tasks(); }

// A changed task joins the remote control's progress set.
void report_progress(u32 task_id) { mx_call_hook(mx_control_hooks()->rc_add_dynamic_report_task_id, task_id); }

// Fills the hook slots the task list serves; a slot filled before (a test's) is kept.
void install_hooks() {
    // The changes are made on a copy of the whole table, which keeps hooks that belong to others,
    // and are then set in one call.
    DT_TASK_HOOKS hooks = *dt_get_task_hooks();
    DT_TASK_HOOKS& mine = g_list.filled_hooks;
    // Emptied first so that a slot found occupied stays null here; remove_hooks takes null as "not
    // filled by this list".
    mine = DT_TASK_HOOKS{};
    if (hooks.have_task_changed == nullptr) hooks.have_task_changed = mine.have_task_changed = dt_have_task_changed;
    if (hooks.have_task_waiting == nullptr) hooks.have_task_waiting = mine.have_task_waiting = dt_have_task_waitting;
    if (hooks.report_task_progress == nullptr) {
        hooks.report_task_progress = mine.report_task_progress = report_progress;
    }
    if (hooks.find_task == nullptr) hooks.find_task = mine.find_task = dt_get_task_from_map;
    if (hooks.find_running_status == nullptr) {
        hooks.find_running_status = mine.find_running_status = running_status_of;
    }
    if (hooks.reload_tasks == nullptr) hooks.reload_tasks = mine.reload_tasks = reload_hook;
    if (hooks.save_before_store_change == nullptr) {
        hooks.save_before_store_change = mine.save_before_store_change = dt_save_task_list;
    }
    dt_set_task_hooks(&hooks);
}

template <typename Fn>
void empty_if_mine(Fn& slot, Fn mine) {
    // Both tests are needed: a null record means the slot was never ours, and a different value
    // means someone has replaced the hook since. In either case it stays.
    if (mine != nullptr && slot == mine) slot = nullptr;
}

void remove_hooks() {
    DT_TASK_HOOKS hooks = *dt_get_task_hooks();
    const DT_TASK_HOOKS& mine = g_list.filled_hooks;
    empty_if_mine(hooks.have_task_changed, mine.have_task_changed);
    empty_if_mine(hooks.have_task_waiting, mine.have_task_waiting);
    empty_if_mine(hooks.report_task_progress, mine.report_task_progress);
    empty_if_mine(hooks.find_task, mine.find_task);
    empty_if_mine(hooks.find_running_status, mine.find_running_status);
    empty_if_mine(hooks.reload_tasks, mine.reload_tasks);
    empty_if_mine(hooks.save_before_store_change, mine.save_before_store_change);
    dt_set_task_hooks(&hooks);
    // With the record emptied, a second run finds nothing to remove, so dt_uninit may be called
    // again.
    g_list.filled_hooks = DT_TASK_HOOKS{};
}

int read_setting(const char* key, int fallback) {
    // The call's result is not looked at; a call that writes no value leaves the fallback in
    // place.
    int value = fallback;
    mx_settings_get_int_item(key, &value);
    return value;
}

// Settings the engine side reads from this file, written at every start.
void write_engine_settings() {
    mx_settings_set_int_item("system.download_piece_size", 0);
    mx_settings_set_str_item("system.ui_version", "");
    mx_settings_set_str_item("system.vod_cache_path", "");
    mx_settings_set_int_item("system.vod_cache_size", 0);
    mx_settings_set_int_item("system.vod_buffer_size", 0);
    mx_settings_set_int_item("system.vod_buffer_time", 0);
}

// Tasks in these two states have no further turn to run, so loading keeps them out of the order
// list.
bool is_finished_or_deleted(const DT_TASK* task) {
    DT_TASK_STATE state = dt_get_task_state(task);
    return state == DT_TASK_STATE_SUCCESS || state == DT_TASK_STATE_DELETED;
}

// ---- order list ----

void order_append(DT_TASK* task) {
    // A bare append that checks neither the limit nor duplicates and does not raise the changed
    // flag; callers see to these. Appending a task twice would leave one node that the index no
    // longer knows.
    g_list.order.push_back(task);
    g_list.order_index[task] = std::prev(g_list.order.end());
}

void order_erase(const DT_TASK* task) {
    auto found = g_list.order_index.find(task);
    if (found == g_list.order_index.end()) return;
    // The list node goes first because its iterator is stored in the index entry erased next.
    g_list.order.erase(found->second);
    g_list.order_index.erase(found);
}

// State decides before position: a failed task goes before a paused one, and a paused one before a
// waiting one; within a state, the one nearest the head is taken. In the order waiting 1, paused
// 2, failed 3, failed 4, it picks 3. Running tasks are never picked, so the result can be null
// even when the list is full.
DT_TASK* find_droppable() {
    for (u32 state : {DT_TASK_STATE_FAILED, DT_TASK_STATE_PAUSED, DT_TASK_STATE_WAITING}) {
        for (DT_TASK* task : g_list.order) {
            if (task->info->state == state) return task;
        }
    }
    return nullptr;
}

int drop_one() {
    DT_TASK* task = find_droppable();
    if (task == nullptr) return DT_ERR_ORDER_LIST_FULL;
    // Only the place in the list is given up. The record stays in the task map, marked as deleted.
    dt_set_task_state(task, DT_TASK_STATE_DELETED);
    order_erase(task);
    dt_set_flag(DT_FLAG_ORDER_CHANGED, 1);
    return SUCCESS;
}

// Steps beyond either end stop at that end. In A B C D, moving D up by 2 gives A D B C, and moving
// A down by 2 gives B C A D.
int move_in_order(u32 task_id, u32 steps, bool toward_head) {
    DT_TASK* task = dt_get_task_from_map(task_id);
    auto found = task != nullptr ? g_list.order_index.find(task) : g_list.order_index.end();
    if (g_list.order.empty() || found == g_list.order_index.end()) return DT_ERR_UNKNOWN_TASK;
    if (steps == 0) return SUCCESS;
    OrderList::iterator at = found->second;
    OrderList::iterator target = at;
    if (toward_head) {
        // The target is the element to insert before, so going up by n simply means stepping back
        // n places, at most to the head.
        for (u32 i = 0; i < steps && target != g_list.order.begin(); ++i) --target;
    } else {
        ++target;  // insert before the element after the last passed one
        for (u32 i = 0; i < steps && target != g_list.order.end(); ++i) ++target;
    }
    // The task is already at the head; returning here avoids a needless save.
    if (target == at) return SUCCESS;
    // The node is relinked, not copied, so the iterator held in order_index still points at this
    // task.
    g_list.order.splice(target, g_list.order, at);
    dt_set_flag(DT_FLAG_ORDER_CHANGED, 1);
    return SUCCESS;
}

// ---- loading ----

void free_task(DT_TASK* task) {
    // The info is reached through the task, so it has to be released while the task still exists.
    dt_uninit_task_info(task->info);
    dt_uninit_task(task);
}

// A std::string must not be built from a null pointer, so null becomes an empty text.
std::string stored_text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// A stored row names its files inside its volume: its directory and, for BT and magnet rows, its
// seed path (the store refuses both when they would leave it).
bool row_paths_inside(DT_TASK* row) {
    if (dt_get_task_file_path_from_file(row) == nullptr) return false;
    return !dt_is_bt_type(row->info->type) || dt_get_task_seed_file_from_file(row) != nullptr;
}

void trace_loaded_task(DT_TASK* task) {
    FILE* trace = mx_verbose_stream();
    if (trace == nullptr) return;
    const DT_TASK_INFO* i = task->info;
    const std::string dir = stored_text(dt_get_task_file_path_from_file(task));
    const std::string name = stored_text(dt_get_task_file_name_from_file(task));
    const unsigned long long done = i->download_data_size;
    const unsigned long long size = i->file_size;
    // A size of 0 prints as 0.00 instead of dividing by zero; 50 of 200 bytes prints as 25.00.
    const double percent = size != 0 ? static_cast<double>(done) * 100.0 / static_cast<double>(size) : 0.0;
    const char* type = dt_get_task_type_name(i->type);
    const char* state = dt_get_task_state_name(i->state);
    if (i->finish_time == 0) {
        fprintf(trace, "\ntask_id=%u,%s,%s,size=%llu/%llu[%.2f],s_time=%u,f_time=%u,failed_code=%u,file=%s%s\n",
                i->task_id, type, state, done, size, percent, i->start_time, i->finish_time, i->fail_code,
                dir.c_str(), name.c_str());
    } else {
        const int use_time = static_cast<int>(i->finish_time - i->start_time);
        // Start and finish may fall in the same second; dividing by 1 then prints the whole size
        // as the speed. With 1000 bytes from second 100 to second 110, the speed is 100. Tasks
        // that did not succeed print 0.
        const int divisor = use_time != 0 ? use_time : 1;
        const int speed = i->state == DT_TASK_STATE_SUCCESS ? static_cast<int>(done / static_cast<u64>(divisor)) : 0;
        fprintf(trace, "\n  task_id=%u,%s,%s,size=%llu/%llu[%.2f],s_time=%u,", i->task_id, type, state, done, size,
                percent, i->start_time);
        fprintf(trace, "f_time=%u,use_time=%d,avg_speed=%d,failed_code=%u,file=%s%s\n", i->finish_time, use_time,
                speed, i->fail_code, dir.c_str(), name.c_str());
        fprintf(trace, "\t  task:%u user_data[%u] :%s !\n\n", i->task_id, 512u, "");
    }
    // Flushed for each task so that the trace still shows the last row reached if the process
    // stops during loading.
    fflush(trace);
}

// Takes one row into the task list; false when it stays out (its row is kept either way).
bool take_loaded_row(DT_TASK* row) {
    const u32 task_id = row->info->task_id;
    if (!row_paths_inside(row)) {
        logger_printf("task %u: its stored folder is missing or leaves its disk; not loaded", task_id);
        return false;
    }
    // The first row with an id wins. This is tested before anything is allocated, so there is
    // nothing to undo.
    if (dt_get_task_from_map(task_id) != nullptr) {
        logger_printf("task %u: a second row with this id; not loaded", task_id);
        return false;
    }
    DT_TASK_INFO* info = nullptr;
    DT_TASK* task = nullptr;
    // The list works on its own copy of the info. The key map will store the address of
    // info->eigenvalue, so that address must belong to a record that stays, not to the reader's
    // row.
    if (dt_task_info_malloc(&info) != SUCCESS) return false;
    *info = *row->info;
    if (dt_init_task(info, &task) != SUCCESS) {
        // No task holds the info yet, so it is freed by itself; failures further down release both
        // through free_task.
        dt_task_info_free(info);
        return false;
    }
    // Changes not yet written go along with the record, so dt_save_tasks will still pick it up.
    task->change_flags = row->change_flags;
    trace_loaded_task(task);
    dt_add_task_to_map(task);
    if (dt_add_task_eigenvalue(info->type, info->eigenvalue, task_id) != SUCCESS) {
        logger_printf("task %u: another task has its duplicate key; not loaded", task_id);
        // The task entered the map before its key was tried, so it must leave the map before it is
        // freed; otherwise the map would keep a dangling pointer.
        dt_remove_task_from_map(task);
        free_task(task);
        return false;
    }
    // A shared file name is no reason to refuse a row, unlike a shared duplicate key. The first
    // task loaded keeps the entry and later ones go without.
    if (info->file_name_eigenvalue != 0 && !dt_is_file_exist(info->file_name_eigenvalue)) {
        dt_add_file_name_eigenvalue(info->file_name_eigenvalue, task_id);
    }
    return true;
}

void append_stored_order(const std::vector<u32>& ids) {
    for (u32 id : ids) {
        DT_TASK* task = dt_get_task_from_map(id);
        // Stored ids may be unknown, finished or repeated; these are skipped and the rest keep
        // their relative order. The changed flag is not raised, since the order came from the
        // store.
        if (task == nullptr || is_finished_or_deleted(task) || dt_is_task_in_order_list(task)) continue;
        order_append(task);
    }
}

// Tasks that may still run but are missing from the list join it in ascending id order.
void append_missing_tasks() {
    // On loading, the order list holds only tasks that may still run, so equal counts mean that
    // none is missing. With 5 tasks of which 2 are finished, a list of 3 is complete.
    u32 may_run = 0;
    for (const auto& entry : g_list.tasks) may_run += is_finished_or_deleted(entry.second) ? 0 : 1;
    if (g_list.order.size() == may_run) return;
    for (const auto& entry : g_list.tasks) {
        DT_TASK* task = entry.second;
        if (is_finished_or_deleted(task) || dt_is_task_in_order_list(task)) continue;
        // Going through the public function applies the limit and raises the changed flag, so the
        // completed order gets saved. A full list may drop another task here, but the task map
        // being walked does not change.
        if (dt_add_task_to_order_list(task) != SUCCESS) {
            logger_printf("task %u: the order list is full; left out of it", task->info->task_id);
        }
    }
}

// ---- queries ----

// The ids of a container into array: *count ends as its size; 102411 when array is null or
// *count below it.
template <typename Container, typename IdOf>
int copy_ids(const Container& items, IdOf id_of, u32* array, u32* count) {
    // An array that is too small is left untouched. With room for 2 and 3 items, *count becomes 3
    // and the caller can try again with that room; a null array asks for the size alone.
    if (count == nullptr) return ERR_INVALID_ARGUMENT;
    const u32 size = static_cast<u32>(items.size());
    // Decided before *count is overwritten, because until then it still holds the caller's room.
    const bool fits = array != nullptr && *count >= size;
    *count = size;
    if (!fits) return DT_ERR_BUFFER_TOO_SMALL;
    u32 n = 0;
    for (const auto& item : items) array[n++] = id_of(item);
    return SUCCESS;
}

int finish_param(MX_CALL_PARAM* param, int ret) {
    // The code goes into the parameter block as well as the return value, so a caller that only
    // sees the block gets it too.
    param->result = ret;
    return ret;
}

template <typename T>
T* arg_pointer(const MX_CALL_PARAM* param, int index) {
    // Arguments are integers that carry addresses. Nothing is checked here; the functions
    // receiving the pointers test them for null.
    return reinterpret_cast<T*>(param->arg[index]);
}

}  // namespace

// ---- module ----

int init_download_manager_module(void) {
    int ret = dt_init_slabs();
    if (ret != SUCCESS) return ret;
    // Set before dt_init, which wipes the flags but carries this one over.
    dt_set_slab_inited(1);
    ret = dt_init();
    if (ret != SUCCESS) {
        // dt_uninit does not touch the key maps or the partly-inited flag, so both are undone
        // here. With that flag down, a later start runs the first stage again.
        dt_uninit();
        dt_uninit_task_key_maps();
        dt_set_flag(DT_FLAG_INITED_PARTLY, 0);
        dt_uninit_slabs();
        dt_set_slab_inited(0);
    }
    return ret;
}

int uninit_download_manager_module(void) {
    // Must come before dt_uninit: dt_clear saves the tasks and needs the store open for it. It is
    // skipped when no task is held and the store was not brought up.
    if (!g_list.tasks.empty() || !g_list.order.empty() || dt_is_inited_completely()) dt_clear();
    dt_uninit();
    dt_uninit_task_key_maps();
    dt_set_max_cache_num(0);
    dt_set_flag(DT_FLAG_INITED_PARTLY, 0);
    dt_uninit_slabs();
    dt_set_slab_inited(0);
    return SUCCESS;
}

// May be called repeatedly. Without a usable disk only the first stage runs and the answer is
// still SUCCESS; a later call then skips that stage and opens the store. Callers that need the
// store must ask dt_is_inited_completely.
int dt_init(void) {
    if (!dt_is_inited_partly()) {
        // Remembered here because the flag reset below would also wipe the slab flag, which was
        // set before this call.
        const bool slabs = dt_is_slab_inited();
        g_list.tasks.clear();
        g_list.order.clear();
        g_list.order_index.clear();
        std::fill(std::begin(g_list.flags), std::end(g_list.flags), false);
        dt_set_slab_inited(slabs);
        g_list.total_task_num = 0;
        g_list.vod_task_id = 0;
        memset(g_list.slots, 0, sizeof g_list.slots);
        const int cache = read_setting(kMaxCacheNumKey, DT_DEFAULT_MAX_CACHE_NUM);
        const int running = read_setting(kMaxRunningKey, DT_DEFAULT_MAX_RUNNING);
        // A negative setting becomes 0; cast directly, -1 would turn into a limit of 4294967295.
        dt_set_max_cache_num(cache > 0 ? static_cast<u32>(cache) : 0u);
        dt_set_max_running_task(dt_clamp_running_limit(running));
        write_engine_settings();
        dt_init_task_key_maps();
        install_hooks();
        // Both flags start raised so that the first save and the first scheduling pass look at the
        // tasks instead of assuming nothing has changed.
        dt_set_flag(DT_FLAG_TASKS_CHANGED, 1);
        dt_set_flag(DT_FLAG_HAVE_WAITING, 1);
        dt_set_inited_partly(1);
    }
    if (dd_is_disk_ok() && !dt_is_inited_completely()) {
        // Each step runs only when the one before succeeded, so ret keeps the first failure and a
        // single cleanup covers them all.
        int ret = dt_init_task_store();
        if (ret == SUCCESS) ret = dt_create_task_file();
        u32 total = 0;
        if (ret == SUCCESS) ret = dt_get_total_task_num_from_file(&total);
        if (ret != SUCCESS) {
            dt_close_task_file(0);
            dt_uninit_task_store();
            // Lowering both flags makes the next dt_init begin again at the first stage.
            dt_set_inited_partly(0);
            dt_set_inited_completely(0);
            return ret;
        }
        g_list.total_task_num = total;
        dt_set_inited_completely(1);
    }
    return SUCCESS;
}

int dt_uninit(void) {
    // Closes the store and takes the hooks out, but leaves the records and key maps alone;
    // uninit_download_manager_module handles those around this call.
    dt_close_task_file(0);
    dt_uninit_task_store();
    dt_set_inited_completely(0);
    remove_hooks();
    return SUCCESS;
}

int dt_load_tasks_loop(void) {
    running_logger("dt_load_tasks_loop begin");
    int ret = dt_load_tasks_from_file();
    if (ret != SUCCESS) {
        // The flag says that loading has been gone through, not that it went well, so whoever
        // waits for it is not held up by a failure.
        dt_set_is_task_loaded(1);
        return ret;
    }
    // Needs the records in place, because stored ids are resolved through the task map.
    ret = dt_load_order_list();
    // A stored order list that cannot be used has been rebuilt; the tasks still run.
    dt_set_is_task_loaded(1);
    // Tasks loaded now may wait for a slot: a walk of the list made before (a disk's reload comes
    // after the start) must not keep them waiting.
    dt_set_flag(DT_FLAG_HAVE_WAITING, 1);
    return ret;
}

int dt_load_tasks_from_file(void) {
    u32 loaded = 0;
    for (DT_TASK* row = dt_get_task_from_file(); row != nullptr; row = dt_get_task_from_file()) {
        // A refused row does not end the loop; only the null after the last row does.
        if (take_loaded_row(row)) ++loaded;
    }
    if (loaded == 0) g_list.total_task_num = 0;
    return SUCCESS;
}

int dt_load_order_list(void) {
    const u32 size = dt_get_order_list_size_from_file();
    // An overlong list is not even read; its tasks are put in by ascending id, and the error is
    // returned only after that.
    const bool too_long = size > g_order_limit;
    if (!too_long && size != 0) {
        std::vector<u32> ids(size, 0);
        int ret = dt_get_order_list_from_file(ids.data(), size * static_cast<u32>(sizeof(u32)));
        // A failed read is not reported: append_missing_tasks then fills the list from the task
        // map.
        if (ret == SUCCESS) append_stored_order(ids);
    }
    append_missing_tasks();
    if (!too_long) return SUCCESS;
    logger_printf("the stored order list holds %u ids, more than %u: rebuilt by task id", size, g_order_limit);
    return DT_ERR_ORDER_LIST_TOO_LONG;
}

// Lowers the loaded flag, frees the present records, refreshes the volume list and loads again.
// Pointers to tasks taken before this call are invalid afterwards.
int dt_reload_tasks(void) {
    dt_unload_tasks();
    dt_empty_task_list();
    g_list.total_task_num = 0;
    // Comes before loading because a row's folder is resolved inside its volume.
    int ret = mx_init_sys_path_info();
    if (ret == MX_ERR_NO_VOLUME) ret = SUCCESS;
    if (ret != SUCCESS) logger_printf("dt_reload_tasks: volume list: %d", ret);
    // A loading failure is only logged; the return value tells about the volume list.
    const int loaded = dt_load_tasks_loop();
    if (loaded != SUCCESS) logger_printf("dt_reload_tasks: loading: %d", loaded);
    // The counter was set to 0 above, so it is read from the file again before new ids are made.
    dt_get_total_task_num();
    dt_set_is_task_loaded(1);
    return ret;
}

void dt_set_is_task_loaded(int flag) { dt_set_flag(DT_FLAG_TASK_LOADED, flag); }

int dt_is_task_loaded(void) { return dt_get_flag(DT_FLAG_TASK_LOADED); }

int dt_unload_tasks(void) {
    // Only lowers the flag; the records stay until dt_empty_task_list frees them.
    dt_set_is_task_loaded(0);
    return SUCCESS;
}

int dt_clear(void) {
    // Both saves need the counter, the records and the open file, so they come before the closing
    // and the emptying. With the completely-inited flag down, the next dt_init opens the store
    // again.
    dt_save_total_task_num();
    dt_save_task_list();
    dt_close_task_file(0);
    dt_set_inited_completely(0);
    dt_empty_task_list();
    dt_set_is_task_loaded(0);
    return SUCCESS;
}

void dt_empty_task_list(void) {
    // The order list borrows pointers to records, so it goes before dt_clear_task_map frees them.
    dt_clear_order_list();
    dt_clear_eigenvalue();  // before the records its keys point into
    dt_clear_task_map();
    dt_clear_cache();
    dt_clear_file_path_cache();
    dt_clear_file_name_cache();
}

void dt_clear_order_list(void) {
    g_list.order.clear();
    g_list.order_index.clear();
    // An emptied list is not a change to keep: with the flag still up, the next save would
    // overwrite the stored order with nothing.
    dt_set_flag(DT_FLAG_ORDER_CHANGED, 0);
}

void dt_clear_eigenvalue(void) {
    dt_uninit_task_key_maps();
    dt_init_task_key_maps();
}

void dt_clear_task_map(void) {
    // The slots point at the tasks: they go with them.
    memset(g_list.slots, 0, sizeof g_list.slots);
    for (auto& entry : g_list.tasks) free_task(entry.second);
    g_list.tasks.clear();
}

void dt_reset_task_id(void) { g_list.total_task_num = 0; }

int dt_get_total_task_num(void) {
    u32 total = 0;
    int ret = dt_get_total_task_num_from_file(&total);
    // A failed read leaves the counter at its previous value.
    if (ret == SUCCESS) g_list.total_task_num = total;
    return ret;
}

u32 dt_get_total_task_num_value(void) { return g_list.total_task_num; }

// ---- flags, limits and slots ----

void dt_set_flag(u32 flag, int on) {
    // Unknown flag numbers are ignored here and read as 0 in dt_get_flag, so neither one leaves
    // the array.
    if (flag < DT_FLAG_COUNT) g_list.flags[flag] = on != 0;
}

int dt_get_flag(u32 flag) { return flag < DT_FLAG_COUNT && g_list.flags[flag] ? 1 : 0; }

void dt_have_task_changed(void) { dt_set_flag(DT_FLAG_TASKS_CHANGED, 1); }
void dt_have_task_waitting(void) { dt_set_flag(DT_FLAG_HAVE_WAITING, 1); }
void dt_have_task_waiting_stop(void) { dt_set_flag(DT_FLAG_WAITING_STOP, 1); }
void dt_have_task_failed(void) { dt_set_flag(DT_FLAG_TASK_FAILED, 1); }
void dt_set_need_notify_state_changed(int flag) { dt_set_flag(DT_FLAG_NOTIFY, flag); }
int dt_is_need_notify_state_changed(void) { return dt_get_flag(DT_FLAG_NOTIFY); }
int dt_is_running_tasks_loaded(void) { return dt_get_flag(DT_FLAG_RUNNING_TASKS_LOADED); }
void dt_set_slab_inited(int flag) { dt_set_flag(DT_FLAG_SLAB_INITED, flag); }
int dt_is_slab_inited(void) { return dt_get_flag(DT_FLAG_SLAB_INITED); }
void dt_set_inited_completely(int flag) { dt_set_flag(DT_FLAG_INITED_COMPLETELY, flag); }
int dt_is_inited_completely(void) { return dt_get_flag(DT_FLAG_INITED_COMPLETELY); }
void dt_set_inited_partly(int flag) { dt_set_flag(DT_FLAG_INITED_PARTLY, flag); }
int dt_is_inited_partly(void) { return dt_get_flag(DT_FLAG_INITED_PARTLY); }
void dt_set_current_vod_task_id(u32 task_id) { g_list.vod_task_id = task_id; }
u32 dt_get_current_vod_task_id(void) { return g_list.vod_task_id; }

u32 dt_get_max_running_tasks(void) { return g_list.max_running; }

// Stored as given; dt_init clamps its setting before calling. With a limit of 0,
// dt_is_running_task_full answers 1 even when nothing runs.
void dt_set_max_running_task(u32 limit) { g_list.max_running = limit; }

DT_RUNNING_SLOT* dt_get_running_slots(void) { return g_list.slots; }

DT_RUNNING_SLOT* dt_find_running_slot(u32 task_id) {
    // A task id of 0 marks a free slot, so a search for 0 would otherwise return the first free
    // one.
    if (task_id == 0) return nullptr;
    for (DT_RUNNING_SLOT& slot : g_list.slots) {
        if (slot.task_id == task_id) return &slot;
    }
    return nullptr;
}

u32 dt_get_running_task_num(void) {
    u32 count = 0;
    for (const DT_RUNNING_SLOT& slot : g_list.slots) count += slot.task_id != 0 ? 1 : 0;
    return count;
}

int dt_have_running_task(void) { return dt_get_running_task_num() != 0 ? 1 : 0; }

int dt_is_running_task_full(void) { return dt_get_running_task_num() >= g_list.max_running ? 1 : 0; }

// Takes the first free slot without looking whether the task already has one, and
// dt_remove_running_task empties a single slot, so a task should be added once. The running limit
// is not tested here either; dt_is_running_task_full answers that.
int dt_add_running_task(DT_TASK* task) {
    if (task == nullptr || task->info == nullptr) return ERR_INVALID_ARGUMENT;
    for (DT_RUNNING_SLOT& slot : g_list.slots) {
        if (slot.task_id != 0) continue;
        // Clears what the previous task left, so that its speeds do not count for the new one.
        slot = DT_RUNNING_SLOT{};
        slot.status.type = task->info->type;
        slot.status.state = DT_TASK_STATE_RUNNING;
        slot.status.file_size = task->info->file_size;
        slot.task_id = task->info->task_id;
        slot.kx_task_id = task->kx_task_id;
        slot.task = task;
        dt_set_flag(DT_FLAG_RUNNING_SET_CHANGED, 1);
        return SUCCESS;
    }
    return DT_ERR_NO_RUNNING_SLOT;
}

int dt_remove_running_task(DT_TASK* task) {
    DT_RUNNING_SLOT* slot = task != nullptr && task->info != nullptr ? dt_find_running_slot(task->info->task_id)
                                                                       : nullptr;
    // A task without a slot gives an error, so removing it twice is noticed. Otherwise the whole
    // slot is zeroed, and its task id of 0 marks it free again.
    if (slot == nullptr) return DT_ERR_UNKNOWN_TASK;
    *slot = DT_RUNNING_SLOT{};
    dt_set_flag(DT_FLAG_RUNNING_SET_CHANGED, 1);
    return SUCCESS;
}

int dt_get_download_speed(u32* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = 0;
    // Free slots count as 0: two running tasks at 300 and 200 give 500.
    for (const DT_RUNNING_SLOT& slot : g_list.slots) *out += slot.task_id != 0 ? slot.status.download_speed : 0;
    return SUCCESS;
}

int dt_get_upload_speed(u32* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = 0;
    for (const DT_RUNNING_SLOT& slot : g_list.slots) *out += slot.task_id != 0 ? slot.status.upload_speed : 0;
    return SUCCESS;
}

int dt_get_running_kx_task_id(u32 task_id, u32* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    const DT_RUNNING_SLOT* slot = dt_find_running_slot(task_id);
    if (slot == nullptr) return DT_ERR_UNKNOWN_TASK;
    *out = slot->kx_task_id;
    return SUCCESS;
}

// ---- the task map ----

DT_TASK* dt_get_task_from_map(u32 task_id) {
    auto found = g_list.tasks.find(task_id);
    return found != g_list.tasks.end() ? found->second : nullptr;
}

int dt_add_task_to_map(DT_TASK* task) {
    if (task == nullptr || task->info == nullptr) return ERR_INVALID_ARGUMENT;
    // An existing entry is not replaced. On failure the new task is not in the map and still
    // belongs to the caller.
    return g_list.tasks.emplace(task->info->task_id, task).second ? SUCCESS : static_cast<int>(ERR_ELEMENT_EXISTS);
}

int dt_remove_task_from_map(DT_TASK* task) {
    if (task == nullptr || task->info == nullptr) return SUCCESS;
    auto found = g_list.tasks.find(task->info->task_id);
    // The pointer is compared too, so a second record with the same id cannot push out the one
    // that is listed. The record itself is not freed.
    if (found != g_list.tasks.end() && found->second == task) g_list.tasks.erase(found);
    return SUCCESS;
}

u32 dt_get_task_map_size(void) { return static_cast<u32>(g_list.tasks.size()); }

u32 dt_get_task_inner_id(u32 task_id) {
    const DT_TASK* task = dt_get_task_from_map(task_id);
    return task != nullptr ? task->kx_task_id : 0;
}

int dt_is_local_task(const DT_TASK* task) {
    return task != nullptr && task->info != nullptr && !task->info->is_remote ? 1 : 0;
}

// ---- ids ----

u32 dt_create_task_id(void) {
    // The counter is raised and written before the id is taken; a failed write does not stop the
    // id from being given out.
    ++g_list.total_task_num;
    dt_save_total_task_num_to_file(g_list.total_task_num);
    return dt_get_task_id();
}

int dt_decrease_task_id(u32 task_id) {
    // Lowering a counter of 0 would wrap it to 4294967295. The lowered value is not written here
    // but by the next save of the counter.
    if (g_list.total_task_num == 0) return DT_ERR_UNKNOWN_TASK;
    --g_list.total_task_num;
    dt_return_task_id(task_id);
    return SUCCESS;
}

int dt_save_total_task_num(void) { return dt_save_total_task_num_to_file(g_list.total_task_num); }

// ---- queries ----

int dt_get_all_task_ids_impl(u32* array, u32* count) {
    return copy_ids(g_list.tasks, [](const auto& entry) { return entry.first; }, array, count);
}

int dt_get_all_task_ids_and_group_id_impl(DT_TASK_GROUP_ENTRY* array, u32* count, u32 success_flag) {
    if (count == nullptr) return ERR_INVALID_ARGUMENT;
    const u32 total = dt_get_task_map_size();
    // Room is required for the whole map, not just for the matches. With 10 tasks of which 2
    // match, the array must hold 10 entries, and *count then ends as 2.
    if (array == nullptr || *count < total) {
        *count = total;
        return DT_ERR_BUFFER_TOO_SMALL;
    }
    u32 n = 0;
    for (const auto& entry : g_list.tasks) {
        const DT_TASK_INFO* info = entry.second->info;
        if (info->is_deleted) continue;
        const bool success = info->state == DT_TASK_STATE_SUCCESS;
        // Exactly 1 selects the finished tasks; any other value selects the rest.
        if (success != (success_flag == 1)) continue;
        array[n++] = DT_TASK_GROUP_ENTRY{info->task_id, info->groupid, info->state, info->type,
                                         static_cast<u32>(info->subid)};
    }
    *count = n;
    return SUCCESS;
}

// Each bit of mask stands for one state. Unlike copy_ids, this fills the array as far as it goes:
// with room for 2 and 5 matches, two ids are written, *count becomes 5 and the buffer error is
// returned.
int dt_get_task_id_by_state_impl(u32 mask, u32* array, u32* count, u32 local_only) {
    if (count == nullptr) return ERR_INVALID_ARGUMENT;
    const u32 room = array != nullptr ? *count : 0;
    // A shortcut for callers who ask for running tasks alone: with no slot taken, the map need not
    // be walked. A mask with further states takes the full path.
    if (mask == (1u << DT_TASK_STATE_RUNNING) && dt_get_running_task_num() == 0) {
        *count = 0;
        return SUCCESS;
    }
    u32 matches = 0;
    for (const auto& entry : g_list.tasks) {
        const DT_TASK* task = entry.second;
        if ((mask & (1u << dt_get_task_state(task))) == 0) continue;
        if (local_only != 0 && task->info->is_remote) continue;
        if (matches < room) array[matches] = entry.first;
        ++matches;
    }
    *count = matches;
    return matches > room ? static_cast<int>(DT_ERR_BUFFER_TOO_SMALL) : SUCCESS;
}

int dt_get_total_filesize_dlsize(u64* total_size, u64* total_downloaded) {
    if (total_size == nullptr || total_downloaded == nullptr) return ERR_INVALID_ARGUMENT;
    *total_size = 0;
    *total_downloaded = 0;
    for (const auto& entry : g_list.tasks) {
        DT_TASK_STATE state = dt_get_task_state(entry.second);
        if (state != DT_TASK_STATE_WAITING && state != DT_TASK_STATE_RUNNING) continue;
        *total_size += entry.second->info->file_size;
        *total_downloaded += entry.second->info->download_data_size;
    }
    // A total of 0 is an error, so a caller working out a percentage does not divide by it.
    return g_list.tasks.empty() || *total_size == 0 ? static_cast<int>(DT_ERR_NO_TOTAL_SIZE) : SUCCESS;
}

int dt_get_task_id_by_eigenvalue_impl(const DT_EIGENVALUE_QUERY* query, DT_TASK** out) {
    if (query == nullptr || out == nullptr || query->text == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    u8 key[DT_EIGENVALUE_SIZE];
    int ret;
    switch (query->type) {
        case DT_TASK_TYPE_URL:
        case DT_TASK_TYPE_EMULE: {
            std::string url(query->text, query->len);  // the key edits its text
            u32 len = query->len;
            // &url[0] is valid for an empty string too, and the length check inside then refuses
            // the text.
            ret = dt_get_url_eigenvalue(&url[0], &len, key);
            break;
        }
        case DT_TASK_TYPE_BT:
        case DT_TASK_TYPE_TCID:
        case DT_TASK_TYPE_LUMORA:
        case DT_TASK_TYPE_BT_MAGNET: {
            // The conversion takes no length, so it gets a terminated copy, cut to 40 digits.
            // Taking the smaller length keeps the copy within the query's text.
            std::string hex(query->text, std::min<u32>(query->len, kCidHexLen));
            ret = dt_get_cid_eigenvalue(hex.c_str(), key);
            break;
        }
        default: return DT_ERR_WRONG_TYPE;
    }
    if (ret != SUCCESS) return ret;
    // Both parts must hold: a key whose task cannot be resolved counts as not found, so SUCCESS
    // always comes with a task.
    return dt_is_task_exist(query->type, key, out) == 1 && *out != nullptr ? SUCCESS
                                                                           : static_cast<int>(DT_ERR_NOT_IN_ORDER_LIST);
}

int dt_get_all_task_ids(MX_CALL_PARAM* param) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    return finish_param(param, dt_get_all_task_ids_impl(arg_pointer<u32>(param, 0), arg_pointer<u32>(param, 1)));
}

int dt_get_task_id_by_state(MX_CALL_PARAM* param) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    const u32 state = static_cast<u32>(param->arg[0]);
    // Tested before the shift, since shifting a u32 by 32 or more is undefined. The argument is a
    // state number, not a mask: state 2 becomes mask 4.
    if (state > DT_TASK_STATE_DELETED) return finish_param(param, ERR_INVALID_ARGUMENT);
    return finish_param(param, dt_get_task_id_by_state_impl(1u << state, arg_pointer<u32>(param, 1),
                                                            arg_pointer<u32>(param, 2), 0));
}

int dt_get_current_download_speed(MX_CALL_PARAM* param) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    return finish_param(param, dt_get_download_speed(arg_pointer<u32>(param, 0)));
}

int dt_get_current_upload_speed(MX_CALL_PARAM* param) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    return finish_param(param, dt_get_upload_speed(arg_pointer<u32>(param, 0)));
}

// Argument 1 receives the task pointer, not an id.
int dt_get_task_id_by_eigenvalue(MX_CALL_PARAM* param) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    return finish_param(param, dt_get_task_id_by_eigenvalue_impl(arg_pointer<DT_EIGENVALUE_QUERY>(param, 0),
                                                                 arg_pointer<DT_TASK*>(param, 1)));
}

// ---- the order list ----

int dt_add_task_to_order_list(DT_TASK* task) {
    if (task == nullptr || task->info == nullptr || dt_is_task_in_order_list(task)) return ERR_INVALID_ARGUMENT;
    // Room is made before the append, so adding to a list at its limit leaves the length
    // unchanged. If nothing can be dropped, because the listed tasks are all running for example,
    // the new task stays out.
    if (g_list.order.size() >= g_order_limit) {
        int ret = drop_one();
        if (ret != SUCCESS) return ret;
    }
    order_append(task);
    dt_set_flag(DT_FLAG_ORDER_CHANGED, 1);
    return SUCCESS;
}

int dt_remove_task_from_order_list(DT_TASK* task) {
    if (!dt_is_task_in_order_list(task)) return DT_ERR_NOT_IN_ORDER_LIST;
    order_erase(task);
    dt_set_flag(DT_FLAG_ORDER_CHANGED, 1);
    return SUCCESS;
}

int dt_remove_oldest_task_from_order_list(void) { return drop_one(); }

int dt_move_task_to_order_list_tail(DT_TASK* task) {
    auto found = g_list.order_index.find(task);
    if (found == g_list.order_index.end()) return DT_ERR_NOT_IN_ORDER_LIST;
    // Relinks the node, so the index entry remains valid. A null task is simply not found above.
    g_list.order.splice(g_list.order.end(), g_list.order, found->second);
    dt_set_flag(DT_FLAG_ORDER_CHANGED, 1);
    return SUCCESS;
}

int dt_is_task_in_order_list(const DT_TASK* task) {
    return task != nullptr && g_list.order_index.count(task) != 0 ? 1 : 0;
}

u32 dt_get_order_list_size(void) { return static_cast<u32>(g_list.order.size()); }

DT_TASK* dt_order_list_first(void) { return g_list.order.empty() ? nullptr : g_list.order.front(); }

// The step starts from the task's own place in the list, so a task already removed ends the walk.
// A loop that removes tasks must fetch the next one first.
DT_TASK* dt_order_list_next(const DT_TASK* task) {
    auto found = g_list.order_index.find(task);
    if (found == g_list.order_index.end()) return nullptr;
    auto next = std::next(found->second);
    return next != g_list.order.end() ? *next : nullptr;
}

DT_TASK* dt_order_list_last(void) { return g_list.order.empty() ? nullptr : g_list.order.back(); }

DT_TASK* dt_order_list_prev(const DT_TASK* task) {
    auto found = g_list.order_index.find(task);
    // The head has no predecessor, and stepping back from it would be undefined.
    if (found == g_list.order_index.end() || found->second == g_list.order.begin()) return nullptr;
    return *std::prev(found->second);
}

int dt_get_pri_id_list_impl(u32* array, u32* count) {
    // Ids come head first, the order in which the level functions move tasks.
    return copy_ids(g_list.order, [](const DT_TASK* task) { return task->info->task_id; }, array, count);
}

int dt_pri_level_up_impl(u32 task_id, u32 steps) { return move_in_order(task_id, steps, true); }

int dt_pri_level_down_impl(u32 task_id, u32 steps) { return move_in_order(task_id, steps, false); }

int dt_get_pri_id_list(MX_CALL_PARAM* param) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    return finish_param(param, dt_get_pri_id_list_impl(arg_pointer<u32>(param, 0), arg_pointer<u32>(param, 1)));
}

int dt_pri_level_up(MX_CALL_PARAM* param) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    return finish_param(param,
                        dt_pri_level_up_impl(static_cast<u32>(param->arg[0]), static_cast<u32>(param->arg[1])));
}

int dt_pri_level_down(MX_CALL_PARAM* param) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    return finish_param(param,
                        dt_pri_level_down_impl(static_cast<u32>(param->arg[0]), static_cast<u32>(param->arg[1])));
}

// ---- saving ----

int dt_save_order_list(void) {
    if (!dt_get_flag(DT_FLAG_ORDER_CHANGED)) return SUCCESS;
    // An empty list is written too, with size 0 and a null pointer, so a stored order does not
    // outlive its last task.
    std::vector<u32> ids;
    ids.reserve(g_list.order.size());
    for (const DT_TASK* task : g_list.order) ids.push_back(task->info->task_id);
    // A failed write keeps the flag, so the next save tries again.
    const int ret = dt_save_order_list_to_file(static_cast<u32>(ids.size()), ids.empty() ? nullptr : ids.data());
    if (ret == SUCCESS) dt_set_flag(DT_FLAG_ORDER_CHANGED, 0);
    return ret;
}

int dt_save_tasks(void) {
    if (!dt_get_flag(DT_FLAG_TASKS_CHANGED)) return SUCCESS;
    std::vector<DT_TASK*> changed;
    // The list-wide flag only says that something changed; each record's change_flags decide which
    // rows are handed over.
    for (const auto& entry : g_list.tasks) {
        if (entry.second->change_flags != 0) changed.push_back(entry.second);
    }
    const int ret = dt_save_tasks_to_file(changed.data(), static_cast<u32>(changed.size()));
    // On failure the flag stays up and the next call gathers the changed records again.
    if (ret == SUCCESS) dt_set_flag(DT_FLAG_TASKS_CHANGED, 0);
    return ret;
}

// 0 brings the normal limit back. A list already longer than the new limit is not cut.
void dt_set_order_list_limit_for_test(u32 limit) { g_order_limit = limit != 0 ? limit : static_cast<u32>(DT_ORDER_LIST_MAX); }
