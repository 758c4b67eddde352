// Task operations on the engine: a task of the task list is put onto the engine (created by its
// type, then started, its stored sources handed along), committed to the nimbo offline service,
// and taken off again: paused, deleted into the recycle state, recovered, destroyed with or without
// its files. Also the adding of server and peer sources to a task. The command sets (local JSON
// commands, remote control) call the MX_CALL_PARAM entry points; the scheduler calls the _impl
// forms. The engine is reached through its forwarders (ikx_*) and, for sources and the original
// URL, the engine table's kx_add_task_resource and kx_set_original_url. Manager thread only.
#pragma once

#include "engine/task/task.h"
#include "manager/core/task_info.h"
#include "platform/types.h"

enum {
    DT_DESTROY_PATH_SIZE = 5120,  // room of one path built while destroying a task's files
};

// ---- command entry points (the result word is also returned) ----

// {task id, report-full flag}: a PAUSED or FAILED task is started. 102434 unknown; 102436 other
// states; with the running set full, 1729 when the flag is not 0, else 0; the start's result.
int dt_start_task(MX_CALL_PARAM* param);
// {task id}: WAITING is paused at once; RUNNING gets waiting_stop and the task list's waiting-stop
// flag, the next scheduler tick pauses it. 102434; 102436 for PAUSED, SUCCESS, FAILED, DELETED.
int dt_stop_task(MX_CALL_PARAM* param);
// {task id}: WAITING and RUNNING are paused first; then, unless DELETED, into the recycle state.
// 102434; 0.
int dt_delete_task(MX_CALL_PARAM* param);
// {task id}: a DELETED task returns to the state it had. 102434; 0 or the order list's code.
int dt_recover_task(MX_CALL_PARAM* param);
// {task id, delete-files flag}: the task goes, with its files when the flag is set. 102434; 0;
// the store's code when it refused to delete the row (nothing changed then).
int dt_destroy_task(MX_CALL_PARAM* param);
// {task id, const KX_TASK_RESOURCE* (kind 0)}: dt_add_server_resource_impl. 102434; its codes.
int mx_add_server_resource(MX_CALL_PARAM* param);
// {task id, const KX_TASK_RESOURCE* (kind 1)}: dt_add_peer_resource_impl. 102434; its codes.
int mx_add_peer_resource(MX_CALL_PARAM* param);
// {task id, u32* out}; {task id, mode}: the nimbo-mode item of the task's blob.
int dt_is_nimbo_task(MX_CALL_PARAM* param);
int dt_set_task_nimbo_mode(MX_CALL_PARAM* param);

// ---- operations on one task ----

// Starts the task on the engine: 1729 (state WAITING) when the running set is full; 102436 for a
// SUCCESS task; else the type's start: a BT task also gets its set of changed sub-files.
int dt_start_task_impl(DT_TASK* task);
// Create and start by type. The task's folder (and a seed file's) is resolved again first: one that
// no longer lies inside its disk fails the task with 102438 before anything reaches the engine.
// P2SP: URL (resumed from its temporary file when the engine can, else
// new), TCID (likewise), LUMORA (with its original URL), EMULE; other types 102435. BT: the seed
// file with the selected indexes (102438 no directory, 102440 no seed path, 102446 no selection).
// Magnet: the blob's magnet link (102438; 102439 without one). The start's result, or the nimbo
// commit's code once the task runs.
int dt_start_p2sp_task(DT_TASK* task);
int dt_start_bt_task(DT_TASK* task);
int dt_start_bt_magnet_task(DT_TASK* task);
// Completes a start after the create answered `result` (the task's engine id set when it is 0):
// 4222 (the file is finished on the disk): when dt_check_final_file finds a plain file, its size
// is taken, the task leaves the order list and is SUCCESS (else the task fails with that check's
// code, which is returned); another create failure, or a refused start, disk-less mode or running slot:
// the engine task is dropped, fail_code is the code and the task FAILED; else RUNNING in a running
// slot and every stored server and peer source of the blob handed to the engine. The code; 0.
int dt_start_task_tag(DT_TASK* task, int result, const u8* blob, u32 len);
// The task's final name, checked in its folder as the folder resolves now (lstat, never what a
// link there names): 0 with the size of the plain file it holds; 102438 when the folder no longer
// lies inside its disk; 102416 when a link or anything but a plain file has the name; ENOENT (or
// another errno) when nothing can be read there.
int dt_check_final_file(DT_TASK* task, u64* size);

// Pause: a RUNNING task gives up its slot and its engine task; state PAUSED; its high-speed-
// channel resources, nimbo query and running-file cache dropped. 0.
int dt_stop_task_impl(DT_TASK* task);
// Into the recycle state: out of the order list unless SUCCESS, is_deleted set, the accelerators
// dropped. 0.
int dt_delete_task_impl(DT_TASK* task);
// Out of the recycle state: back into the order list unless SUCCESS, is_deleted cleared, the
// accelerators dropped. 0 or the order list's code.
int dt_recover_task_impl(DT_TASK* task);
// Gone: its row deleted first; then paused when RUNNING, its files deleted with the flag (only
// paths inside its folder as the folder resolves now, relative to it and never the box's own
// places, mx_is_protected_path), out of the order list, its keys and the task map; its records
// freed. 0; the store's code when the row could not be deleted, and then nothing else changed.
int dt_destroy_task_impl(DT_TASK* task, u32 delete_files);

// A LUMORA task's origin URL and referrer from the blob's first server source with origin flag 1
// (other types: nothing). kx_set_original_url's result; 0 when no source qualifies.
int dt_set_original_resource_to_task(DT_TASK* task, const u8* blob, u32 len);

// Adds a source to the task's blob (stored) and, while it runs, to its engine task. Server: the
// URL at least 7 bytes and no CR, LF or NUL in URL, referrer or cookie (else 102439); a cookie not
// starting with "Cookie:" is stored with it in front. The BT file index becomes 0xFFFFFFFF for
// tasks that are neither BT nor magnet. 0; 102439; 102447 or 102411 from the blob; 1025; the
// store's code.
int dt_add_server_resource_impl(DT_TASK* task, const KX_TASK_RESOURCE* resource);
int dt_add_peer_resource_impl(DT_TASK* task, const KX_TASK_RESOURCE* resource);

// Every source item of a blob handed to the task's engine task, stopping at the first that does
// not parse: 0. One record: kx_add_task_resource's result; 1624 for a null record.
int dt_add_resource_to_task(DT_TASK* task, const u8* blob, u32 len);
int dt_add_resource_to_task_impl(DT_TASK* task, KX_TASK_RESOURCE* resource);

// Commits every RUNNING task (at most 16) to the nimbo service. 0.
int dt_auto_open_nimbo(void);
// Kept for callers; 0.
int dt_force_scheduler(void);
