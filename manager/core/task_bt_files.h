// BitTorrent sub-file tracking of the task list: for each running BT (or magnet) task, the at most
// three sub-files the engine downloads now (the running-file cache), the state of every selected
// sub-file kept in the store's sub-file rows, and per task the set of sub-file indexes that
// finished or failed since the last progress report (the BT dynamic map), from which the remote
// control takes what to send. Run from the scheduler tick. Manager thread only, no locks.
#pragma once

#include "manager/core/task_info.h"
#include "platform/set.h"
#include "platform/types.h"

enum {
    DT_BT_RUNNING_FILE_NUM = 3,       // sub-files followed per task
    DT_BT_EMPTY_ENTRY_SIZE = 1024,    // file_size of an empty entry
};

// One per running BT task, freed when the task leaves the engine.
typedef struct DT_BT_RUNNING_FILES {
    u16 file_count;           // the task's need_dl_num when made
    u16 done_count;           // selected sub-files seen finished or failed
    u16* need_dl_file_index;  // the selected indexes as stored; freed with the cache
    DT_BT_SUB_FILE files[DT_BT_RUNNING_FILE_NUM];
} DT_BT_RUNNING_FILES;

// Start-up step: an empty BT dynamic map. Stop step: every set freed. 0.
int init_bt_sub_file_module(void);
int uninit_bt_sub_file_module(void);

// The tick's step for a running BT task or a running magnet task whose torrent is read: the cache
// updated, or made when the task has none. 0.
int dt_update_bt_sub_file_info(DT_TASK* task);
// Makes the cache: every selected sub-file's engine snapshot read in selected order; downloading
// ones fill the entries (at most three, each written to its row), finished and failed ones get
// their row's new status (sizes, and the error code of a failure) and count as done. 0; 102446
// when the store has no selection (no cache then); 1025; 1624 for a null task.
int dt_init_bt_running_file(DT_TASK* task);
// Refreshes the entries from the engine: a changed entry is written to its row; a finished or
// failed one empties its entry, counts as done and puts its index into the task's changed set;
// free entries are then filled while the task runs. 0; 102446 when an entry's index is not among
// the selected ones; the set lookup's code when a finished sub-file's task has no set.
int dt_update_bt_running_file(DT_TASK* task);
// Fills the free entries (at most file_count - done_count) with downloading sub-files not followed
// yet, in selected order. 0.
int dt_find_next_bt_running_file(DT_TASK* task);
// Frees the task's cache and its index array; 0, also without one.
int dt_bt_running_file_safe_delete(DT_TASK* task);

// ---- the BT dynamic map ----

// An empty set for the task: 0; 1274 when it has one already (kept); 1025.
int dt_add_bt_task_set_to_map(u32 task_id);
// 0 and *out the task's set; 1325 when it has none; 1624 for a null out.
int dt_get_sub_index_set(u32 task_id, SET** out);
// Inserts the index into a set that is not null; always 0.
int dt_add_sub_index_to_set(u16 index, SET* set);
// Removes and frees the task's set; 0, also when it has none.
int dt_remove_bt_task_set_from_map(u32 task_id);
// Frees every set.
void dt_bt_task_map_clear(void);
// The index a set element stands for, and the element of an index.
u16 dt_sub_index_of(const void* element);

// ---- getters ----

// The position of a file index among the task's selected indexes (the record's, the cache's, or the
// store's, in that order): 0 and *out; 15364 when not selected; -1 when no array can be had.
int dt_get_bt_sub_file_array_index(DT_TASK* task, u32 file_index, u32* out);
// The followed sub-files of a RUNNING task with a cache: one report per downloading entry, *count
// their number, 0. Room (*count) for fewer than three: *count 3 and 102411. 102434 unknown task,
// 102435 not BT or magnet, otherwise *count 0 and 102436. 1624 for null arguments.
int dt_get_running_bt_file_info(u32 task_id, DT_BT_FILE_REPORT* reports, u32* count);
// {task id, file index, DT_BT_FILE_REPORT* out}: the cache's entry of the index, else the full
// record's entry, else the store's row; status 0 for 1 when the task is not RUNNING. 15364 when
// none; 102434; 102435.
int dt_get_bt_file_info(MX_CALL_PARAM* param);
// The stored selection as a new array (released with dt_release_task_bt_need_dl_file_index_array)
// and need_dl_num. 102434, 102435; 102446 when the store has none; 1624 for null outs.
int dt_get_bt_need_dl_file_index_array(u32 task_id, u16** array, u32* count);
// {task id, const u32* indexes, count}: a new selection of a BT or magnet task. The indexes are
// checked and sorted against total_file_num; the same selection changes nothing; a RUNNING task is
// paused; a full record takes the new arrays; the store takes the selection and the task waits.
// 102435; 102436 DELETED; 102444 no usable index; the store's code.
int dt_set_bt_need_download_file_index(MX_CALL_PARAM* param);
// A full record's sub-file entries refreshed from the engine (finished and failed ones left alone),
// changed ones written to their rows. 0; 1624 without a full BT record.
int dt_update_bt_running_file_in_cache(DT_TASK* task);
