// Task list: the manager's one collection of download tasks, every task of every loaded disk store
// whatever its state. It owns the DT_TASK records (the task map, by id), keeps the order in which
// tasks wait for a running slot (the order list), hands out task ids, loads the tasks of all stores
// and empties itself again, and answers the command sets' queries. Creation is in task_create.h,
// the records' caches in task_cache.h. Manager thread only, no locks.
//
// For the scheduler and the engine operations: the order list is walked with dt_order_list_first /
// _next (or _last / _prev); a task taken out of it while walking ends that walk. The 16 running
// slots live here; their holders fill and free them.
#pragma once

#include "manager/core/task_info.h"
#include "manager/core/task_store.h"
#include "platform/types.h"

enum {
    DT_ORDER_LIST_MAX = 65535,      // tasks the order list holds
    DT_DEFAULT_MAX_CACHE_NUM = 8,   // download_task.max_cache_num
    DT_DEFAULT_MAX_RUNNING = 3,     // system.max_running_tasks (0 reads as 3)
};

// The task list's flags. Set and read with dt_set_flag / dt_get_flag.
enum DT_LIST_FLAG {
    DT_FLAG_TASKS_CHANGED = 0,       // some task has change flags
    DT_FLAG_HAVE_WAITING,            // a WAITING task may be startable
    DT_FLAG_WAITING_STOP,            // a RUNNING task waits to be paused
    DT_FLAG_TASK_FAILED,             // a FAILED task may be retryable
    DT_FLAG_DEAD_TASK,               // a slot's task finished or failed
    DT_FLAG_REPORT_TO_REMOTE,
    DT_FLAG_ORDER_CHANGED,           // the order list differs from what was saved
    DT_FLAG_RUNNING_SET_CHANGED,     // a slot was taken or freed since the last save
    DT_FLAG_RUNNING_TASKS_LOADED,
    DT_FLAG_NOTIFY,                  // 0 until the first scheduler tick
    DT_FLAG_TASK_LOADED,             // the stores' tasks are loaded: the scheduler may work
    DT_FLAG_INITED_PARTLY,
    DT_FLAG_INITED_COMPLETELY,       // the stores are up
    DT_FLAG_SLAB_INITED,
    DT_FLAG_COUNT,
};

// One running slot: free when task_id is 0.
typedef struct DT_RUNNING_SLOT {
    DT_RUNNING_STATUS status;
    u32 task_id;
    u32 kx_task_id;
    u32 size_change_count;
    DT_TASK* task;
} DT_RUNNING_SLOT;

// {task id, group id, state bits, type, sub id (low word)}: dt_get_all_task_ids_and_group_id_impl.
typedef struct DT_TASK_GROUP_ENTRY {
    u32 task_id;
    u64 groupid;
    u32 state;
    u32 type;
    u32 subid;
} DT_TASK_GROUP_ENTRY;

// The request of dt_get_task_id_by_eigenvalue.
typedef struct DT_EIGENVALUE_QUERY {
    u32 type;  // DT_TASK_TYPE
    const char* text;
    u32 len;
} DT_EIGENVALUE_QUERY;

// ---- module ----

// Start-up step: the pools, then dt_init. A failure destroys the pools and is returned.
int init_download_manager_module(void);
// Stop step: empties the task list (saving it, dt_clear) when that has not been done, dt_uninit,
// then the pools. 0.
int uninit_download_manager_module(void);
// First call: empty state; reads download_task.max_cache_num (8) and system.max_running_tasks (3);
// writes the six playback and piece settings the engine side reads; fills the task hooks the task
// list serves (tasks changed and waiting, the task map, the running slots, the store's reload, and
// the remote control's progress set through the control hooks; a slot filled before is kept); sets the tasks-changed and have-waiting flags. While
// the stores are down: starts the store registry and counts its rows. Twice-safe. 0 or the store's
// code (both initialised flags cleared then).
int dt_init(void);
// Closes the stores and clears both initialised flags; the hooks the task list filled are emptied.
int dt_uninit(void);

// Start-up step and the reload's core: "dt_load_tasks_loop begin" to the running log, the tasks of
// every store, then the order list; the task list counts as loaded unless the order list failed.
// The first failing code.
int dt_load_tasks_loop(void);
// Every row of every store becomes a task with a plain record. Not loaded, each logged and its row
// kept: a row whose directory (or seed path, BT and magnet) leaves its volume or is missing, a row
// whose id is in the task map already, a row whose duplicate key another task has. A file-name key
// is added when free. With the verbose trace on, one line per task. 0.
int dt_load_tasks_from_file(void);
// The stored order list: every task it names that exists and is neither SUCCESS nor DELETED, in
// stored order; then, when tasks of those states are missing, those in ascending id order (a full
// list drops as dt_add_task_to_order_list does, or skips the task). 102449 for more stored ids than
// the order list holds.
int dt_load_order_list(void);
// The core of the reload run when a disk store comes or goes (mx_reload_tasks, the store's reload
// hook, stops the tasks first): the task list emptied,
// the total task number 0, the volume list rebuilt (no volume is no error), the tasks of every
// store and the order list loaded and counted. 0 or the volume list's error.
int dt_reload_tasks(void);
void dt_set_is_task_loaded(int flag);
int dt_is_task_loaded(void);
// Clears the loaded flag. 0.
int dt_unload_tasks(void);

// The orderly stop: saves the running set, the order list and the changed rows, closes the stores, then empties the
// order list, the key maps, the task map (records freed) and the caches. 0.
int dt_clear(void);
// The emptying steps, and all of them in their order: order list, key maps, task map (records
// and running slots freed), full-info, path and name caches. Nothing is saved.
void dt_empty_task_list(void);
void dt_clear_order_list(void);
void dt_clear_eigenvalue(void);
void dt_clear_task_map(void);
void dt_reset_task_id(void);
// The stores' row count into the total task number: 0 or the store's code.
int dt_get_total_task_num(void);
u32 dt_get_total_task_num_value(void);

// ---- flags, limits and slots ----

void dt_set_flag(u32 flag, int on);
int dt_get_flag(u32 flag);
// The raisers the records call through their hooks.
void dt_have_task_changed(void);
void dt_have_task_waitting(void);
void dt_have_task_waiting_stop(void);
void dt_have_task_failed(void);
void dt_set_need_notify_state_changed(int flag);
int dt_is_need_notify_state_changed(void);
int dt_is_running_tasks_loaded(void);
void dt_set_slab_inited(int flag);
int dt_is_slab_inited(void);
void dt_set_inited_completely(int flag);
int dt_is_inited_completely(void);
void dt_set_inited_partly(int flag);
int dt_is_inited_partly(void);
// The playback task id: a value kept for callers.
void dt_set_current_vod_task_id(u32 task_id);
u32 dt_get_current_vod_task_id(void);

// The running limit as read (the full-info cache grows with it).
u32 dt_get_max_running_tasks(void);
// Stores the running limit.
void dt_set_max_running_task(u32 limit);
// The 16 running slots.
DT_RUNNING_SLOT* dt_get_running_slots(void);
// The slot of a task id, null when it holds none.
DT_RUNNING_SLOT* dt_find_running_slot(u32 task_id);
u32 dt_get_running_task_num(void);
int dt_have_running_task(void);
// 1 when the running count is not below the running limit.
int dt_is_running_task_full(void);
// Takes the first free slot for a task the engine runs (state RUNNING, its type, file size and
// engine id): 0; 102408 when all 16 are taken; 1624 for a null task. Frees the task's slot: 0;
// 102434 when it holds none. Both mark the running set changed.
int dt_add_running_task(DT_TASK* task);
int dt_remove_running_task(DT_TASK* task);
// Sums over the occupied slots. 0; 1624 for a null out.
int dt_get_download_speed(u32* out);
int dt_get_upload_speed(u32* out);
// The engine id of a running task: 0; 102434 when it holds no slot; 1624 for a null out.
int dt_get_running_kx_task_id(u32 task_id, u32* out);

// ---- the task map ----

DT_TASK* dt_get_task_from_map(u32 task_id);
// Inserts by the record's id: 0; 1274 when the id is present; 1624 for a null task.
int dt_add_task_to_map(DT_TASK* task);
// 0, also when absent.
int dt_remove_task_from_map(DT_TASK* task);
u32 dt_get_task_map_size(void);
// The engine id of a task, 0 when unknown or not on the engine.
u32 dt_get_task_inner_id(u32 task_id);
// 1 when the task was created by this box's own interface (is_remote clear).
int dt_is_local_task(const DT_TASK* task);

// ---- ids ----

// A new task id: the total task number grows by one.
u32 dt_create_task_id(void);
// Gives back a new id no task took (the next dt_create_task_id hands it out again when it was the
// last one); the total task number shrinks by one. 0; 102434 when the total is 0.
int dt_decrease_task_id(u32 task_id);
int dt_save_total_task_num(void);

// ---- queries ----

// All ids ascending. *count ends as the number of tasks; 102411 when array is null or *count is
// below it (nothing written then).
int dt_get_all_task_ids_impl(u32* array, u32* count);
// Entries of every task that is not deleted and is SUCCESS (success_flag 1) or not SUCCESS (0), in
// ascending id order. 102411 with *count the number of tasks when array is null or *count below
// that number; else 0 and *count the entries written.
int dt_get_all_task_ids_and_group_id_impl(DT_TASK_GROUP_ENTRY* array, u32* count, u32 success_flag);
// Ids of the tasks whose dt_get_task_state has its bit (1 << state) in mask, ascending; with
// local_only, tasks with is_remote are left out. Matches beyond *count are counted, not written,
// and give 102411; *count ends as the number of matches.
int dt_get_task_id_by_state_impl(u32 mask, u32* array, u32* count, u32 local_only);
// Sums of file size and downloaded size over WAITING and RUNNING tasks. 0; 102450 when there is no
// task or the sizes sum to 0; 1624 for a null out.
int dt_get_total_filesize_dlsize(u64* total_size, u64* total_downloaded);
// The task of a key: URL and EMULE by the text's URL key, BT, TCID, LUMORA and magnet by the text
// read as 40 hex digits. 0 and *out the task; 102433 when no task has it; 102435 for FILE and other
// types; the key's code when it cannot be made; 1624 for null arguments.
int dt_get_task_id_by_eigenvalue_impl(const DT_EIGENVALUE_QUERY* query, DT_TASK** out);

// MX_CALL_PARAM forms (result also returned): {u32 array, u32* count}; {state number, u32 array,
// u32* count} (every task counted, remote ones too); {u32* out}; {u32* out};
// {DT_EIGENVALUE_QUERY*, DT_TASK** out}.
int dt_get_all_task_ids(MX_CALL_PARAM* param);
int dt_get_task_id_by_state(MX_CALL_PARAM* param);
int dt_get_current_download_speed(MX_CALL_PARAM* param);
int dt_get_current_upload_speed(MX_CALL_PARAM* param);
int dt_get_task_id_by_eigenvalue(MX_CALL_PARAM* param);

// ---- the order list ----

// Appends at the tail. A full list first drops its first FAILED task from the head, else its first
// PAUSED, else its first WAITING (state bits compared): that task becomes DELETED and leaves the
// list. 0; 102407 when none can be dropped; 1624 for a null task or one in the list already.
int dt_add_task_to_order_list(DT_TASK* task);
// 0; 102433 when absent.
int dt_remove_task_from_order_list(DT_TASK* task);
// Drops one task by the rule above: 0; 102407 when none qualifies.
int dt_remove_oldest_task_from_order_list(void);
// Moves a task of the list to its tail: 0; 102433 when absent.
int dt_move_task_to_order_list_tail(DT_TASK* task);
int dt_is_task_in_order_list(const DT_TASK* task);
u32 dt_get_order_list_size(void);
// Walks: null past the end, or for a task not in the list.
DT_TASK* dt_order_list_first(void);
DT_TASK* dt_order_list_next(const DT_TASK* task);
DT_TASK* dt_order_list_last(void);
DT_TASK* dt_order_list_prev(const DT_TASK* task);
// The ids in order. *count ends as the list's size; 102411 when array is null or *count below it.
int dt_get_pri_id_list_impl(u32* array, u32* count);
// Moves the task the given number of places toward the head (up) or the tail (down), stopping at
// the end. 0 (also for 0 steps); 102434 when the list is empty or the task is not in it.
int dt_pri_level_up_impl(u32 task_id, u32 steps);
int dt_pri_level_down_impl(u32 task_id, u32 steps);
// MX_CALL_PARAM forms: {u32 array, u32* count}; {task id, steps}; {task id, steps}.
int dt_get_pri_id_list(MX_CALL_PARAM* param);
int dt_pri_level_up(MX_CALL_PARAM* param);
int dt_pri_level_down(MX_CALL_PARAM* param);

// ---- saving ----

// When the order list changed: its ids in order to the stores; the flag stays set when they
// refuse, so the next save writes it. The store's code.
int dt_save_order_list(void);
// When tasks changed: every task with change flags written, one transaction per store. The first
// store failure (those tasks keep their flags).
int dt_save_tasks(void);

// Test seam: the order list's size limit (0 restores 65535).
void dt_set_order_list_limit_for_test(u32 limit);
