// P2SP_TASK: a download of one file named by a URL or a content id, fetched at once from its origin
// server, from mirror servers and from peers. The module creates such tasks in five create kinds,
// starts, stops and deletes them, maps its data manager's status to the task's state every second,
// and answers the questions pipes, the connect manager and the task manager ask of a P2SP task.
// Engine thread only; the task manager calls it from its posted handlers.
#pragma once

#include "engine/connect/connect_manager.h"
#include "engine/connect/dispatcher.h"
#include "engine/connect/http_resource.h"
#include "engine/task/data_manager.h"
#include "engine/task/p2sp_query.h"
#include "engine/task/task.h"
#include "platform/types.h"

enum {
    P2SP_TASK_SLAB_COUNT = 5,
    P2SP_CALLER_URL_SIZE = 2048,
    P2SP_MAX_RELATION_FILES = 100,
    P2SP_STALL_LIMIT_MS = 600000,
    P2SP_SHARE_MIN_SIZE = 10240,
};

// Create kinds as the engine API names them; the record's create_kind keeps 0 to 3.
enum P2SP_CREATE_KIND {
    P2SP_CREATE_NEW_BY_URL = 0,
    P2SP_CREATE_CONTINUE_BY_URL = 1,
    P2SP_CREATE_NEW_BY_CID = 2,
    P2SP_CREATE_CONTINUE_BY_CID = 3,
    P2SP_CREATE_BY_CID_SIZE_GCID = 4,
};

// Server-hub query state; the query schedule moves it (P2SP_QUERY_SOURCE_STATE).
enum P2SP_SHUB_STATE {
    P2SP_SHUB_NONE = 0,
    P2SP_SHUB_QUERYING = 1,
    P2SP_SHUB_ANSWERED = 2,
    P2SP_SHUB_NO_RESULT = 3,
    P2SP_SHUB_STOPPED = 4,
};

enum {
    P2SP_ERR_NO_OLD_FILES = 4199,
    P2SP_ERR_BAD_URL = 4200,
    P2SP_ERR_BAD_PATH = 4201,
    P2SP_ERR_BAD_FILE_NAME = 4202,
    P2SP_ERR_BAD_CID = 4205,
    P2SP_ERR_BAD_KIND = 4208,
    P2SP_ERR_NOT_RUNNING = 4210,
    P2SP_ERR_NO_GCID = 4211,
    P2SP_ERR_BUFFER_TOO_SMALL = 4215,
    P2SP_ERR_TASK_EXISTS = 4216,
    P2SP_ERR_RECORD_WITHOUT_ORIGIN = 4218,
    P2SP_ERR_RECORD_CID = 4219,
    P2SP_ERR_NOT_IDLE = 4220,
    P2SP_ERR_FILE_EXISTS = 4222,
    P2SP_ERR_STALLED = 130,
};

// What a P2SP create hands the creator, read during the create only. Texts need not be
// terminated: their lengths bound them.
typedef struct P2SP_CREATE_PARAM {
    u32 kind;          // P2SP_CREATE_KIND
    const char* url;   // percent-decoded (URL kinds)
    u32 url_len;
    const char* ref_url;
    u32 ref_url_len;
    const char* user_data;  // "Cookie: ..." text, or null
    u32 user_data_len;
    const char* path;
    u32 path_len;
    const char* name;  // may be null for a new task by URL
    u32 name_len;
    const char* caller_url;  // the URL as the caller gave it, before decoding
    u32 caller_url_len;
    const u8* cid;   // content-id kinds, 20 bytes
    const u8* gcid;  // kind 4, 20 bytes
    u64 file_size;
} P2SP_CREATE_PARAM;

// A related file (dt_add_relation_fileinfo): one that holds this task's data at other offsets, a
// relation mirror serves it. Both arrays are owned by the record and sorted by position in this
// task's file.
typedef struct P2SP_RELATION_FILE {
    u8 gcid[20];                        // second id
    u8 cid[20];                         // first id: the key
    u64 file_size;                      // of the related file
    u32 entry_count;
    RES_QUERY_RELATION_BLOCK* entries;  // as the server hub's reader made them
    HTTP_RELATION_BLOCK* map;           // the same blocks as HTTP pipes read them
} P2SP_RELATION_FILE;

struct P2SP_TASK {
    TASK base;  // first: the task manager and the connections cast to it
    DATA_MANAGER data_manager;
    DISPATCHER dispatcher;
    CONNECT_MANAGER connect_manager;
    u32 create_kind;  // 0 to 3
    u32 shub_state;   // P2SP_SHUB_STATE
    // The hub value (both copies of the answer's gcid part), the size-given-by-hub and the
    // hub-answered flags are the query schedule's: query.gcid_part, size_from_hub, hub_answer_taken.
    u32 cid_known;
    u32 gcid_known;
    u32 shared;
    u32 report_words[2];
    u32 resource_report_kind;
    u32 identity_created;
    u32 size_from_data;
    u32 detail_error;
    // yb_time_ms at start and whenever the download speed was not 0: the stall clock.
    u32 last_data_ms;
    u32 intranet;  // the origin's host is a private address
    u32 relation_count;  // 0 to P2SP_MAX_RELATION_FILES
    P2SP_RELATION_FILE* relations[P2SP_MAX_RELATION_FILES];
    char caller_url[P2SP_CALLER_URL_SIZE];
    u32 caller_url_len;
    P2SP_QUERY_STATE query;  // the hub-query schedule (p2sp_query.h)
};

// Module start: the task base's result sinks, the task SLAB, the P2SP kind's operations with the
// task manager and the questions pipes and connect managers ask. The first error; stop undoes it.
int init_p2sp_task_module(void);
int uninit_p2sp_task_module(void);

// The parameter check and the creation of a task from a create record (P2SP_CREATE_PARAM). 0 with
// the new task; else the error with *out null, or with the task whose close is on its way (the
// close report frees it and wakes the waiting caller).
int pt_check_if_para_vaild(u32* kind, const char* path, u32 path_len, const char* name, u32 name_len, const char* url,
                           u32 url_len, const char* ref_url, u32 ref_url_len, const u8* cid);
// 4222 when path + name exists; 1 when both the temporary file and its record exist; 0 when
// neither does, or when only one did (it is deleted); 4201 for a path that cannot take its "/".
int pt_check_if_old_file_exist(const char* path, u32 path_len, const char* name, u32 name_len);
int pt_create_task(const P2SP_CREATE_PARAM* param, P2SP_TASK** out);

int pt_start_task(P2SP_TASK* task);   // 4220 unless idle
int pt_stop_task(P2SP_TASK* task);    // 4210 when stopped already
// Releases connect manager, dispatcher and data manager (which starts the last close); 4120: the
// close report frees the record.
int pt_delete_task(P2SP_TASK* task);
// The one-second refresh of a running or play-complete task (else 4210).
int pt_update_task_info(P2SP_TASK* task);
int pt_notify_file_creating_result_event(P2SP_TASK* task, int result);
// The last close: the temporary files go when asked for, the record goes back to the SLAB, the
// waiting engine API caller is woken.
int pt_notify_file_closing_result_event(P2SP_TASK* task, int result);


int pt_set_origin_mode(TASK* task, u32 on);
int pt_is_origin_mode(TASK* task);
int pt_set_origin_download_mode(P2SP_TASK* task, RESOURCE* origin);
int pt_is_shub_ok(TASK* task);
int pt_get_file_size_after_data(TASK* task);
// The stall explanation: never 0.
u32 pt_get_detail_err_code(P2SP_TASK* task);
int pt_get_task_file_name(P2SP_TASK* task, char* buffer, u32* size);
// The position in the related file that holds byte `position` of the task's file: a binary search
// over count (>= 1) blocks sorted by task offset, each covering task_offset to task_offset + length,
// both ends included. 0 with *out set; 0xFFFFFFFF (-1) when no block holds it.
int pt_origion_pos_to_relation_pos(const HTTP_RELATION_BLOCK* map, u32 count, u64 position, u64* out);
// The related file of a relation index for the connect manager's relation mirrors; 0 with *out
// filled, -1 for another kind of task or an index without a record.
int pt_get_relation_file(TASK* task, u32 relation_index, CM_RELATION_FILE* out);
// Frees every related-file record with its arrays (the task's delete).
void pt_free_relation_files(P2SP_TASK* task);
int pt_get_task_gcid(P2SP_TASK* task, u8 out[20]);
int pt_get_task_tcid(P2SP_TASK* task, u8 out[20]);

// ---- streaming (engine/vod), p2sp_task_vod.cpp ----

struct VOD_PLAY_STATS;
// The speed of the task's CDN sources (cm_get_cdn_speed); 0 for a null task or another kind.
u32 pt_get_cdn_speed(TASK* task);
// CDN sources on (their pipes made) or off (their pipes closed): cm_set_cdn_mode(cm, -1, on).
// 1624 for a null task or another kind.
int pt_set_cdn_mode(TASK* task, u32 on);
// The data manager's hooks into the streaming cache (vdm_dm_*): cached bytes of a range, a newly
// received buffer, a range whose bytes are no longer good. Their answers; 18545 while the task is
// not streamed.
int pt_dm_get_data_buffer_by_range(P2SP_TASK* task, const RANGE* range, LIST* out);
int pt_dm_notify_buffer_recved(P2SP_TASK* task, const RANGE_DATA_BUFFER* buffer);
int pt_dm_notify_check_error_by_range(P2SP_TASK* task, const RANGE* range);
// The embedded stop report of a streamed task with its play statistics (emb_reporter_common_stop_task).
// A finished file (10240 bytes or more, not of a non-binary suffix, CID and hub GCID known, full
// path under 4096 characters) into the shareable-file list; the shared flag once it is there. 0
// when nothing is due; the upload manager's error.
int pt_add_record_to_upload_manager(P2SP_TASK* task);
// Takes the task's file out of the shareable-file list (its file goes). The upload manager's error.
int pt_del_record_from_upload_manager(P2SP_TASK* task);
int pt_report_vod_stop(P2SP_TASK* task, const struct VOD_PLAY_STATS* play);

// Tests: how many task records are taken from the SLAB.
u32 pt_live_task_count(void);
