// Record pools and the task list's three caches. Records come from pools created at the task
// list's start; a full record (the strings in memory) is also registered in the full-info cache,
// which keeps at most max_cache_num of them: when it is full, the oldest one whose task is not
// running is turned back into a plain record, its strings left to the store. The name and path
// caches keep copies of the strings last read from the store. Manager thread only, no locks.
#pragma once

#include "manager/core/task_info.h"
#include "platform/types.h"

// The pools, created by the task list's start and destroyed by its stop. Each undoes the others
// when one cannot be made: 0 or the pool's error. Twice-safe.
int dt_init_slabs(void);
int dt_uninit_slabs(void);

// Zero-filled records from the pools: 0, or 1025 when memory is short (*out is null then). The
// two full kinds are also put into the full-info cache and answer its code (102412 when it is full
// of running tasks; nothing is taken then). Each record goes back to its own kind's free.
int dt_task_info_malloc(DT_TASK_INFO** out);
int dt_task_malloc(DT_TASK** out);
int dt_bt_task_malloc(DT_BT_TASK_INFO** out);
int dt_p2sp_task_malloc(DT_P2SP_TASK_INFO** out);
// The frees take the record only (a full record's strings are dt_uninit_task_info's); null is
// fine. The full kinds leave the full-info cache.
void dt_task_info_free(DT_TASK_INFO* info);
void dt_task_free(DT_TASK* task);
void dt_bt_task_free(DT_BT_TASK_INFO* info);
void dt_p2sp_task_free(DT_P2SP_TASK_INFO* info);

// The number of entries each cache keeps: download_task.max_cache_num, but never fewer than the
// running limit (at most 16) plus one, so that running tasks, whose records stay full, never fill
// the full-info cache. 0 while the task list is down, when nothing is cached.
u32 dt_get_max_cache_num(void);
// Sets the configured number (the task list's start reads the setting). The caches shrink only as
// entries come and go.
void dt_set_max_cache_num(u32 count);

// Registers a full record. With max_cache_num records cached already, the oldest whose task is
// deleted or not RUNNING (the task map decides) makes room: its row is written when it has changes,
// its task gets a plain copy of the record's persistent part (its duplicate key moved to the copy)
// and the full record is freed. 0; 102412 when every cached record belongs to a running task;
// 1624 for a null record or one without full info; else the store's or the map's code (the cache
// then as it was).
int dt_add_task_info_to_cache(DT_TASK_INFO* info);
// 0, or 102437 when the record is not cached.
int dt_remove_task_info_from_cache(DT_TASK_INFO* info);
// 1 when the record is cached.
int dt_is_task_info_in_cache(const DT_TASK_INFO* info);
u32 dt_get_cache_count(void);
// Forgets every cached record (the records stay with their tasks).
void dt_clear_cache(void);

// Name and path caches, by task id. Add: a copy of the len bytes becomes the task's entry (its
// earlier entry is replaced); a full cache reuses its oldest entry. 0; 102412 when the cache holds
// nothing (the task list is down); 1624 for a null argument; 1025. Get: the task's text, valid until
// the next add to the same cache, or null.
int dt_add_file_name_to_cache(const DT_TASK* task, const char* text, u32 len);
int dt_add_file_path_to_cache(const DT_TASK* task, const char* text, u32 len);
const char* dt_get_file_name_from_cache(const DT_TASK* task);
const char* dt_get_file_path_from_cache(const DT_TASK* task);
// Drops the task's entry (a rename); nothing when it has none.
void dt_remove_file_name_from_cache(const DT_TASK* task);
void dt_remove_file_path_from_cache(const DT_TASK* task);
void dt_clear_file_name_cache(void);
void dt_clear_file_path_cache(void);
