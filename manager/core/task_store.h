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
// Gives back the id dt_get_task_id handed out last when no task took it (a creation that failed),
// so the next call hands it out again; any other id is ignored.
void dt_return_task_id(u32 task_id);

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
// The same, but a store that refuses (busy, full disk) keeps row and id: 0 once the delete is
// committed; 102434 when no store knows the task; else the store's code and nothing changed.
int dt_delete_task_row(DT_TASK* task);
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

// ---- columns of one task ----
// Each finds the task's store by its task id. Texts come back as stored (never cut) in a buffer
// per function, valid until that function's next call; null when no store knows the task, it has
// no row, or the column is NULL or empty.
//
// A disk may have been written elsewhere: a stored directory or seed path that, joined to its
// volume link, would leave the volume (a ".." component, a NUL, a directory not starting with '/')
// reads as absent and is logged; the row is left as it is.

// The volume link path followed by the stored directory (which ends with '/').
const char* dt_get_task_file_path_from_file(DT_TASK* task);
// The volume link path, '/' and the stored seed path (no second '/' when it starts with one, so
// the path reads back as it was given).
const char* dt_get_task_seed_file_from_file(DT_TASK* task);
const char* dt_get_task_url_from_file(DT_TASK* task);
const char* dt_get_task_ref_url_from_file(DT_TASK* task);
const char* dt_get_task_file_name_from_file(DT_TASK* task);
// The first 20 bytes of the stored tcid or GCID; null when absent or shorter.
const u8* dt_get_task_tcid_from_file(DT_TASK* task);
const u8* dt_get_task_gcid_from_file(DT_TASK* task);
// The stored user-data blob into buffer (*len bytes of room): 0 and *len its length; 102447 when
// the record's have_user_data is clear or the row holds none; 102411 with the needed length in
// *len when the room is short (or buffer is null); 102434 when no store or row knows the task.
// The two are alike: BT and magnet rows hold the blob as text, others as a blob.
int dt_get_p2sp_task_user_data_from_file(DT_TASK* task, u8* buffer, u32* len);
int dt_get_bt_task_user_data_from_file(DT_TASK* task, u8* buffer, u32* len);

// Updates of one column, bound with their lengths: 0; 102434 when no store or row knows the task;
// 1624 for a null task or a null value with a length; else the store's code.
int dt_save_p2sp_task_name_to_file(DT_TASK* task, const char* name, u32 len);
int dt_save_bt_task_name_to_file(DT_TASK* task, const char* name, u32 len);
int dt_save_p2sp_task_user_data_to_file(DT_TASK* task, const u8* blob, u32 len);  // as a blob
int dt_save_bt_task_user_data_to_file(DT_TASK* task, const u8* blob, u32 len);    // as text
// 20-byte blobs.
int dt_save_p2sp_task_tcid_to_file(DT_TASK* task, const u8 tcid[DT_TCID_SIZE]);
int dt_save_p2sp_task_gcid_to_file(DT_TASK* task, const u8 gcid[DT_TCID_SIZE]);
// The directory with the volume link path removed; 102438 unless it lies below the link.
int dt_save_p2sp_task_path_to_file(DT_TASK* task, const char* path, u32 len);
int dt_save_bt_task_path_to_file(DT_TASK* task, const char* path, u32 len);

// ---- BitTorrent sub-files ----

// A new zero-filled array of the record's need_dl_num entries holding the stored selection in
// ascending order (at most need_dl_num of them); the caller releases it. Null when need_dl_num is
// 0, no store knows the task, the read fails or memory is short.
u16* dt_get_task_bt_need_dl_file_index_array(DT_TASK* task);
void dt_release_task_bt_need_dl_file_index_array(u16* array);
// The stored row of one sub-file in a static record (valid until the next call); null when absent.
DT_BT_SUB_FILE* dt_get_task_bt_sub_file_from_file(u32 task_id, u32 file_index);
// Writes the sub-file's status, downloaded size and fail code into its row: 0 (also when the
// task has no such row), 102434 when no store knows the task, 1624 for a null argument, else the
// store's code.
int dt_set_task_bt_sub_file_to_file(DT_TASK* task, const DT_BT_SUB_FILE* sub_file);
// One transaction around the row writes of a task's store that follow, ended by
// dt_end_task_file_batch (commit; a failed commit rolls back and returns its code). 102434 when no
// store knows the task.
int dt_begin_task_file_batch(DT_TASK* task);
int dt_end_task_file_batch(DT_TASK* task);
// Applies a new selection in one transaction: rows of indexes no longer selected are deleted, new
// ones inserted with status, sizes and fail code 0, the others kept. A failing row rolls the whole
// change back, so the old selection stays whole; its code is returned. 0; 102434 when no store
// knows the task; 1624 for a null array with a count.
int dt_save_bt_task_need_dl_file_change_to_file(DT_TASK* task, const u16* indexes, u32 count);
// Once a magnet task knows its torrent (a full record): its sizes, counts and file-name key, its
// name and every sub-file row of the record, in one transaction. 0; 1624 without a full BT record;
// 102434 when no store knows the task; else the store's code (nothing written).
int dt_update_bt_magnet_task_info_to_file(DT_TASK* task);

// Kept for callers; they do nothing. dt_recover_file answers 1, the others 0 (the total task
// number is the row count, never stored).
int dt_create_task_file(void);
int dt_check_task_file(void);
int dt_stop_clear_task_file(void);
int dt_recover_file(void);
int dt_save_total_task_num_to_file(u32 total);
void dt_clear_task_file_impl(void);
