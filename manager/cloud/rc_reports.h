// Reports of the task list to the remote-control server: task-list reports (TASK_LIST_REQ, whole
// task records, at most ten per batch, either of all tasks or of queued changes) and progress
// reports (TASK_PROCESS_REQ, the changing figures of changed and running tasks) at the interval the
// server sets; the two report sets that feed them, their timers, the filling of the records from
// the task list, the server's answers and TASK_LIST_WAKE_UP. The sets live in the client's context
// (rc_client.h); without a client every call does nothing. Manager thread only.
#pragma once

#include <string>
#include <vector>

#include "engine/bt/torrent_parser.h"
#include "manager/cloud/rc_client.h"
#include "manager/cloud/rc_task_record.h"
#include "platform/types.h"

enum {
    RC_TASK_LIST_FIRST_SECONDS = 1,
    RC_TASK_LIST_BATCH_SECONDS = 10,  // until the server answers with its own interval
    RC_REMAINING_CAP = 8640000,       // seconds (100 days)
    RC_RUNNING_SUB_FILES = 3,
};

// ---- the report sets ----

// Order of the sets' elements: task ids held as element pointers.
int rc_task_id_compare(void* a, void* b);

// Puts a task into the task-list report set (when a magnet task's torrent arrived). 0.
int rc_add_report_task_id(u32 task_id);
// Puts a task into the progress report set (every change of a task and its destruction). 0.
int rc_add_dynamic_report_task_id(u32 task_id);
int rc_remove_dynamic_report_task_id(u32 task_id);
// Sends the next batch of the task-list report set as a report of changes (full-list flag 0) when
// the set is not empty. 0 or the batch's error.
int rc_report_task_list_no_reset(void);

// (Re)arm the task-list report timer (a report of all tasks), the progress report timer or the
// task-list batch timer, replacing a pending one. 0; 104454 without a client or outside state 1
// (the slot is then left free); the timer's error.
int rc_create_new_task_list_time_out(u32 seconds);
int rc_create_new_task_process_time_out(u32 seconds);
int rc_creat_new_handle_list_req_time_out(u32 seconds);
// 1 once progress reports run (the first task-list report was answered completely, or a wake-up
// asked for them at once).
int rc_is_taskprogress_timer_started(void);
void rc_set_taskprogress_timer_started(int flag);

// A report of all tasks now: the set refilled with every task id, then the first batch. 0;
// 104454 outside state 1; the task list's or the batch's error.
int rc_report_task_list(void);
// Sends one batch of at most ten records from the task-list report set. 0; 104454 outside state 1;
// the error of a record or of the packet, nothing sent then: the batch's ids go back into the set,
// all but the one whose record failed.
int rc_handle_task_list_req(void);
// One progress report of at most ten records. 0; 104454 outside state 1; the packet's error.
int rc_send_task_process(void);

// Cancels the progress, task-list and (with batch set) batch timers of the context.
void rc_reports_cancel_timers(RT_CTRL* context, int batch);

// ---- the server's commands ----

int rc_recv_task_list_resp(const char* body, u32 length);     // 135
int rc_recv_task_process_resp(const char* body, u32 length);  // 136
int rc_recv_task_list_wake_up(const char* body, u32 length);   // 97

// ---- records ----

// A task record with the storage its texts and sub-files point into.
struct RC_TASK_FILL {
    RC_TASK_INFO info{};
    std::string url, ref_url, file_name, directory;
    std::vector<RC_SUB_TASK_INFO> sub_files;
    TORRENT_SEED_INFO* seed = nullptr;  // names of the sub-files; released by rc_clear_task_fill
};
// Fills a whole task record (for TASK_LIST_REQ and the answers that carry the new task). A task
// that does not exist gives a record of only the id and state code 15. 0, or the task list's
// error. Release with rc_clear_task_fill whatever the result.
int rc_copy_task_full_info(u32 task_id, RC_TASK_FILL* fill);
void rc_clear_task_fill(RC_TASK_FILL* fill);
