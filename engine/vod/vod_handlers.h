// Posted forms of the VOD data manager's calls: an embedding program's thread posts one of these
// handlers with its record (tm_post_function), the handler runs the operation on the engine
// thread and leaves its result in the record's call head. The engine API's own streaming calls
// answer 2058 and post none of them. Every handler answers 18545 before the module start.
#pragma once

#include "engine/task/engine_api.h"
#include "engine/vod/vod_data_manager.h"
#include "platform/types.h"

// A read. The engine API's post lock is held while the caller waits, so a read waits at most
// VOD_POSTED_READ_TIMEOUT_MS (a longer timeout, or none, is cut to it) and answers 18536 when the
// bytes are not there by then; the caller asks again. read_length: the bytes in the buffer. Each
// record is its own reader; a reader on the engine thread waiting meanwhile is answered 18535. Not
// from the engine thread (its callers use vdm_vod_async_read_file).
typedef struct VDM_READ_PARAM {
    SYNC_CALL_PARAM call;
    u32 task_id;
    u32 file_index;
    u64 position;
    u64 length;
    u8* buffer;
    u32 timeout_ms;
    u32 read_length;  // out
} VDM_READ_PARAM;
void vdm_vod_read_file_handle(SYNC_CALL_PARAM* record);
// The read's completion: stores the result and length, then signals the record.
int vdm_async_read_file_handler(int result, int reserved, u8* buffer, u32 length, void* user);

// A task: stop (keep 1, then the task's CDN sources on again).
typedef struct VDM_TASK_PARAM {
    SYNC_CALL_PARAM call;
    u32 task_id;
} VDM_TASK_PARAM;
void vdm_stop_vod_handle(SYNC_CALL_PARAM* record);

// A task and one value out: download position (u64), buffer percent, bitrate, finished flag (u32).
typedef struct VDM_U64_PARAM {
    SYNC_CALL_PARAM call;
    u32 task_id;
    u64 value;  // out
} VDM_U64_PARAM;
typedef struct VDM_U32_PARAM {
    SYNC_CALL_PARAM call;
    u32 task_id;
    u32 value;  // out (in for the buffer size setter)
} VDM_U32_PARAM;
void vdm_get_vod_download_position_handle(SYNC_CALL_PARAM* record);  // VDM_U64_PARAM
void vdm_get_vod_buffer_percent_handle(SYNC_CALL_PARAM* record);     // VDM_U32_PARAM
void vdm_get_vod_bitrate_handle(SYNC_CALL_PARAM* record);            // VDM_U32_PARAM
void vdm_vod_is_download_finished_handle(SYNC_CALL_PARAM* record);   // VDM_U32_PARAM
// The pool: held (1/0), its size in bytes, and a new size (18542 while a record is attached to a
// task, else vdm_set_vod_buffer_size's answer). The task id is not read.
void vdm_is_vod_buffer_allocated_handle(SYNC_CALL_PARAM* record);  // VDM_U32_PARAM
void vdm_get_vod_buffer_size_handle(SYNC_CALL_PARAM* record);      // VDM_U32_PARAM
void vdm_set_vod_buffer_size_handle(SYNC_CALL_PARAM* record);      // VDM_U32_PARAM

// The play report: the 17 words of vdm_vod_report.
typedef struct VDM_REPORT_PARAM {
    SYNC_CALL_PARAM call;
    u32 task_id;
    u32 report[VOD_PLAY_STATS_COUNT];  // in and out
} VDM_REPORT_PARAM;
void vdm_vod_report_handle(SYNC_CALL_PARAM* record);

// The data-change callback of a task's record (found or taken as a read does); it runs on the
// engine thread.
typedef struct VDM_DATA_CHANGE_PARAM {
    SYNC_CALL_PARAM call;
    u32 task_id;
    u32 file_index;
    VDM_DATA_CHANGE_CALLBACK callback;
    void* user;
} VDM_DATA_CHANGE_PARAM;
void vdm_set_data_change_notify(SYNC_CALL_PARAM* record);
