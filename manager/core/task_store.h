// Task store: one SQLite database per disk, "<volume link>/QuillonDB/quillon.db", so that a disk
// carries its tasks from box to box and from drive letter to drive letter. Each row keeps the id
// it got on its disk (the stored id); every task loaded or created in this run gets a fresh task
// id, and the store translates between the two. Directories are kept relative to the volume link.
// Manager thread only; the disk detector adds and removes stores, the task list reads and writes
// rows.
//
// The database on a disk is outside input and precious at once: a store never deletes its
// folder or the partition id beside it. Only a file SQLite calls no database or corrupt, or one
// whose integrity check fails, is moved aside as "quillon.db.bad-<seconds>" (with its journal) and
// replaced by a new one; any other open failure fails that store and touches nothing.
//
// Results: 0, or a code of task_list_errors.h; a database failure is DT_ERR_STORE_BASE + its
// extended result code. A failing write inside a transaction rolls the whole transaction back.
#pragma once

#include "manager/core/task_info.h"
#include "platform/types.h"

enum {
    DT_RUNNING_TASK_NUM = 16,       // ids in the running set
    DT_STORE_LINK_PATH_MAX = 4095,  // longest volume link path
    DT_TASK_ID_HIGH_BIT = 0x80000000u,
};

// Starts the store registry: task-id counter 1, no store. 0.
int dt_init_task_store(void);
// Closes every store and forgets them. 0.
int dt_uninit_task_store(void);

// Opens or creates the database of the volume link path, appends the store and asks for a reload
// of all tasks (the reload hook). 1624 for a null, empty or over-long path; 102438 when a store of
// that path is open already; -1 when a damaged database was moved aside and its replacement failed
// too; else the open's code, the store then not added.
int dt_add_task_store_by_path(const char* link_path);
// Closes the store of the path, forgets its tasks' ids and asks for a reload. 102438 when no store
// has that path (or for a null path).
int dt_rm_task_store_by_path(const char* link_path);
// Closes and releases every store (the flag is kept for callers; a released store is always
// closed, so no connection or lock outlives it). 0.
int dt_close_task_file(u32 flag);
// The next value of the task-id counter, which runs for the life of the process.
u32 dt_get_task_id(void);

// The rows of every store, one per call: a static task (valid until the next call) whose record is
// filled from the row, or null after the last row of the last store; the next call starts over.
// Loading adjusts states to the auto-start hook: on, a RUNNING task waits again, and a PAUSED one
// that was in its store's running set too; off, WAITING and RUNNING tasks are PAUSED. An adjusted
// task is marked changed. NULL columns read as empty and loading goes on.
DT_TASK* dt_get_task_from_file(void);

// Writes the task's row (update, else insert) and clears its change flags. A task no store knows
// yet goes to the first store whose link path begins its directory (102438 when none) with the
// store's next stored id, inserted, never replacing a row. 1624 for a null task.
int dt_save_task_to_file(DT_TASK* task);
// The same for many tasks: one transaction per store, so a save costs one disk sync per store.
// A store whose transaction fails keeps none of it and its tasks keep their change flags; the
// other stores are saved. The first failure is returned.
int dt_save_tasks_to_file(DT_TASK* const* tasks, u32 count);
// A new task with full info: its row, its string row and (BT and magnet) its sub-file rows, in one
// transaction. 1624 without full info.
int dt_add_task_to_file(DT_TASK* task);
// Deletes the task's row (its string and sub-file rows go with it) and forgets its id in any case;
// 102434 when no store knows it, else the delete's result.
int dt_disable_task_in_file(DT_TASK* task);
// Rows over all stores into *count. 1624 for a null count.
int dt_get_total_task_num_from_file(u32* count);

// The running sets of all stores, in store order, as task ids: a static array of
// DT_RUNNING_TASK_NUM (an id no loaded task has gives 0; the rest is 0).
u32* dt_get_running_tasks_from_file(void);
// Writes each store its share of the ids (stored ids, zero-filled to 16; ids of no store are
// skipped). The first failure is returned.
int dt_save_running_tasks_to_file(const u32 ids[DT_RUNNING_TASK_NUM]);
// Clears size_bytes of array, then fills it store after store with the stored order lists as task
// ids (ids no loaded task has are left out) until it is full. 1624 for a null array.
int dt_get_order_list_from_file(u32* array, u32 size_bytes);
// Writes each store its part of the order list (the ids up to the first 0 or count, in order; none
// is stored as NULL). The first failure is returned.
int dt_save_order_list_to_file(u32 count, const u32* ids);
// Ids in the stored order lists of all stores.
u32 dt_get_order_list_size_from_file(void);

// Kept for callers; they do nothing. dt_recover_file answers 1, the others 0 (the total task
// number is the row count, never stored).
int dt_create_task_file(void);
int dt_check_task_file(void);
int dt_stop_clear_task_file(void);
int dt_recover_file(void);
int dt_save_total_task_num_to_file(u32 total);
void dt_clear_task_file_impl(void);
