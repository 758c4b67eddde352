// Task manager: brings the engine modules up in a fixed order when the engine thread starts and
// down again when it stops, owns the task list and its ids, carries out the task operations the
// engine API posts, and runs the one-second update timer. Engine thread only, no locks.
#pragma once

#include "async/msg.h"
#include "engine/hub/res_query.h"
#include "engine/task/engine_api.h"
#include "engine/task/task.h"
#include "platform/list.h"
#include "platform/types.h"

struct CONNECT_MANAGER;

enum {
    TM_DEFAULT_MAX_TASKS = 5,
    TM_MAX_TASKS_LIMIT = 16,
    TM_UPDATE_INTERVAL_MS = 1000,
};

// One engine module of the start-up order: init runs at engine start, uninit (may be null) at the
// stop and when a later module fails to start.
typedef struct TM_MODULE {
    const char* name;
    int (*init)(void);
    int (*uninit)(void);
} TM_MODULE;

// What a task kind's module gives the task manager; a kind without ops cannot be created.
//   create: makes a task from the call's create record. On failure *out stays null, or holds the
//     task whose file the kind has started closing: its close notice then calls
//     tm_signal_sevent_handle once it has freed the task.
//   start, stop: the kind's answer is the call's result.
//   remove: 0 when the task is freed; KX_ERR_PENDING when it is freed later by the close notice,
//     which then calls tm_signal_sevent_handle; any other code leaves the task as it was.
//   update: the per-second refresh of a running task (may be null).
//   on_time: per-second extras of a running task after the connect dispatch (may be null).
//   is_exist_by_gcid, _by_cid, _by_url: 1 when the task is the one with that content (gcid or cid,
//     20 bytes) or URL, else 0; `flag` is the asker's (0 from the P2SP create, 1 from the upload
//     side). Each may be null (never a match); only the P2SP kind is asked by cid and URL.
//   created: the task is listed and has its id (may be null); its error is the create's result,
//     the task staying listed.
typedef struct TM_TASK_KIND_OPS {
    int (*create)(const void* create_record, TASK** out);
    int (*start)(TASK* task);
    int (*stop)(TASK* task);
    int (*remove)(TASK* task);
    int (*update)(TASK* task);
    int (*on_time)(TASK* task);
    int (*is_exist_by_gcid)(TASK* task, const u8* gcid, int flag);
    int (*is_exist_by_cid)(TASK* task, const u8* cid, int flag);
    int (*is_exist_by_url)(TASK* task, const char* url, int flag);
    int (*created)(TASK* task);
} TM_TASK_KIND_OPS;

typedef struct TASK_MANAGER {
    u32 start_time;
    u32 task_count;
    u32 last_task_id;
    u32 update_timer_id;  // 0 while the timer does not run
    u32 soon_timer_id;    // the pending early rewrite of the snapshots (tm_update_task_soon); 0 none
    LIST task_list;       // TASK*, in creation order
    u64 max_file_size;
    u32 min_file_size;
    u32 max_tasks;
    u32 hub_retry_count;
    SYNC_CALL_PARAM* parked;  // the create or delete whose completion is outstanding
    char proxy_password[64];  // kept in memory only
} TASK_MANAGER;

// Records of the posted handlers; each starts with the call head.
typedef struct TM_TASK_ID_PARAM {
    SYNC_CALL_PARAM call;
    u32 task_id;
} TM_TASK_ID_PARAM;

typedef struct TM_TASK_IDS_PARAM {
    SYNC_CALL_PARAM call;
    u32* count;  // in: slots of ids; out: tasks in the list
    u32* ids;
} TM_TASK_IDS_PARAM;

typedef struct TM_TASK_NUM_PARAM {
    SYNC_CALL_PARAM call;
    u32 number;  // tm_set_task_num
    u32* out;    // tm_get_task_num
} TM_TASK_NUM_PARAM;

// tm_get_speed_limit writes both limits (KB/s; an unlimited one reads 4,194,303) through the
// out-pointers; tm_set_speed_limit takes download and upload (KB/s, -1 none).
typedef struct TM_SPEED_LIMIT_PARAM {
    SYNC_CALL_PARAM call;
    u32 download;
    u32 upload;
    u32* download_out;
    u32* upload_out;
} TM_SPEED_LIMIT_PARAM;

// tm_set_host_ip: a host name and the dotted IPv4 text it resolves to.
typedef struct TM_HOST_IP_PARAM {
    SYNC_CALL_PARAM call;
    const char* host;
    const char* ip;
} TM_HOST_IP_PARAM;

// tm_get_network_flow: bytes received and sent by every engine socket since start (each counter
// wraps at 2^32).
typedef struct TM_NETWORK_FLOW_PARAM {
    SYNC_CALL_PARAM call;
    u64* received;
    u64* sent;
} TM_NETWORK_FLOW_PARAM;

// tm_set_system_path: the folder of the engine's own files.
typedef struct TM_PATH_PARAM {
    SYNC_CALL_PARAM call;
    const char* path;
} TM_PATH_PARAM;

typedef struct TM_CREATE_PARAM {
    SYNC_CALL_PARAM call;
    u32 kind;
    const void* create_record;  // handed to the kind's create
    u32* out_task_id;
} TM_CREATE_PARAM;

// The engine API's server-hub query by URL (command 2001): the caller's record, read during the
// call. The callback runs later on the engine thread in the server-hub form with the answer's
// mirrors already handed to the server sink; `requester` names the query, also for its cancel.
typedef struct TM_SHUB_QUERY {
    const char* url;
    const char* ref_url;  // may be null
    SHUB_RESULT_CALLBACK callback;
    RES_QUERY_REQUESTER* requester;
} TM_SHUB_QUERY;

typedef struct TM_QUERY_SHUB_PARAM {
    SYNC_CALL_PARAM call;
    const TM_SHUB_QUERY* query;
    RES_QUERY_REQUESTER** out_requester;  // gets the query's requester once it is queued
} TM_QUERY_SHUB_PARAM;

typedef struct TM_QUERY_SHUB_CANCEL_PARAM {
    SYNC_CALL_PARAM call;
    RES_QUERY_REQUESTER* requester;
} TM_QUERY_SHUB_CANCEL_PARAM;

// Start of the engine thread: the post lock, every module of the start-up order, then the task
// manager record. 0; KX_ERR_TASK_MANAGER_EXISTS (4097); the first failing step's error, with the
// modules started so far stopped again in reverse.
int tm_init(const KX_PROXY_PARAM* proxy);
// Stop of the engine thread: the record, then the modules in reverse. 0; -1 without a record;
// KX_ERR_TASK_NOT_STOPPED (4109) while tasks remain (then nothing is stopped).
int tm_uninit(void);
// The task manager record alone. init: 0 or an allocation, clock or settings error. uninit: a
// parked caller is let go first (with the result written so far), even when tasks remain.
int init_task_manager(const KX_PROXY_PARAM* proxy);
int uninit_task_manager(void);
// After the engine thread has ended: modules drop what they still hold. 0.
int tm_force_close_resource(void);

// Registers a kind's operations (null removes them); 1624 for a kind out of range. Each kind's
// module calls it from its init.
int tm_set_task_kind_ops(u32 kind, const TM_TASK_KIND_OPS* ops);
// The operations registered for a kind, null when none (or the kind is out of range).
const TM_TASK_KIND_OPS* tm_get_task_kind_ops(u32 kind);

// Posted handlers (engine thread; each ends by signalling its record, except where a create or
// delete parks it). All answer -1 without a task manager.
void tm_create_task(SYNC_CALL_PARAM* record);  // TM_CREATE_PARAM: 4103, 4119, 4096, the kind's error
void tm_start_task(SYNC_CALL_PARAM* record);   // TM_TASK_ID_PARAM: 4113, 4107, 4117, the kind's error
void tm_stop_task(SYNC_CALL_PARAM* record);    // TM_TASK_ID_PARAM: 4113, 4107, 4110, the kind's error
void tm_delete_task(SYNC_CALL_PARAM* record);  // TM_TASK_ID_PARAM: 4113, 4107, 4109, 4119, the kind's
void tm_get_all_task_id(SYNC_CALL_PARAM* record);  // TM_TASK_IDS_PARAM: 4113, 4115
void tm_get_task_num(SYNC_CALL_PARAM* record);     // TM_TASK_NUM_PARAM
void tm_set_task_num(SYNC_CALL_PARAM* record);     // TM_TASK_NUM_PARAM: the settings store's answer
void tm_close_upload_pipes(SYNC_CALL_PARAM* record);
// TM_QUERY_SHUB_PARAM: res_query_shub_by_url(requester, callback, URL, referrer, 0, 1, 0, 0)'s
// result (-1 for a URL or referrer of 2048 bytes or more); -1 without a record or URL.
void tm_query_shub_by_url(SYNC_CALL_PARAM* record);
// TM_QUERY_SHUB_CANCEL_PARAM: res_query_cancel(requester, server hub): 0 when a query of the
// requester was found, -1 otherwise. No callback names the requester afterwards.
void tm_query_shub_cancel(SYNC_CALL_PARAM* record);
// TM_SPEED_LIMIT_PARAM: 0.
void tm_get_speed_limit(SYNC_CALL_PARAM* record);
// TM_SPEED_LIMIT_PARAM. Only while "system.enable_limit_speed" (default 1) is on: both limits go to
// the speed limiter, then to "system.download_limit_speed" and "system.upload_limit_speed"; the
// second set's result. 0 when the setting is off (nothing changes) or without a task manager; the
// limiter's refusal (1624 for a limit of 0) with the settings unchanged.
void tm_set_speed_limit(SYNC_CALL_PARAM* record);
// TM_HOST_IP_PARAM: adds the address to the socket API's static host map; its result (1924 for a
// text that is no IPv4 address).
void tm_set_host_ip(SYNC_CALL_PARAM* record);
// Empties the static host map; 0.
void tm_clear_host_ip(SYNC_CALL_PARAM* record);
// TM_NETWORK_FLOW_PARAM: 0.
void tm_get_network_flow(SYNC_CALL_PARAM* record);
// TM_PATH_PARAM: stores "system.system_path" and moves the DHT and KAD node files into that folder
// (dht_set_cfg_path, kad_set_cfg_path); the set's result (14341 for a null path, 1624 for one
// holding CR or LF); ERR_PATH_TOO_LONG for one over 255 characters, which the store would cut.
void tm_set_system_path(SYNC_CALL_PARAM* record);

// The streaming server (http_vod_server.h), posted by an embedding program, never by kxm or the
// engine API. TM_HTTP_SERVER_PARAM for the start: the port in (0: the system picks), the bound
// port out; http_server_start_handle's result, which also starts the VOD data manager module.
// The stop: http_server_stop_handle's. Both -1 without a task manager.
typedef struct TM_HTTP_SERVER_PARAM {
    SYNC_CALL_PARAM call;
    u32 port;
} TM_HTTP_SERVER_PARAM;
void tm_start_http_server(SYNC_CALL_PARAM* record);
void tm_stop_http_server(SYNC_CALL_PARAM* record);

// The small HTTP client's requests (mini_http.h). TM_HTTP_PARAM for get and post: a pause word of
// 0 or more pauses every download pipe first and counts the request while it runs; the client's
// answer. TM_HTTP_ID_PARAM for close and cancel: the client's answer (-1 unknown id). Clear: 0.
struct MINI_HTTP_PARAM;
typedef struct TM_HTTP_PARAM {
    SYNC_CALL_PARAM call;
    const struct MINI_HTTP_PARAM* param;
    u32* request_id;
} TM_HTTP_PARAM;
typedef struct TM_HTTP_ID_PARAM {
    SYNC_CALL_PARAM call;
    u32 request_id;
} TM_HTTP_ID_PARAM;
void tm_http_get(SYNC_CALL_PARAM* record);
void tm_http_post(SYNC_CALL_PARAM* record);
void tm_http_close(SYNC_CALL_PARAM* record);
void tm_http_cancel(SYNC_CALL_PARAM* record);
void tm_http_clear(SYNC_CALL_PARAM* record);
// The client's notice that a counted (pausing) request closed: the count goes down and the download
// pipes resume when it reaches zero. 0.
int tm_resume_global_pipes_after_close_mini_http(void);
// Requests counted as pausing the download pipes.
u32 tm_pausing_mini_http_count(void);

// Steps 1 and 2 of every create: -1, 4103, 4119, or 0 with the record parked.
int tm_create_task_precheck(SYNC_CALL_PARAM* record);
// Wakes the caller whose create or delete was parked; only logs when none is.
void tm_signal_sevent_handle(void);
// The upload side's notice that its last file has closed: signals that record.
void tm_close_upload_pipes_notify(SYNC_CALL_PARAM* record);
// An inline call cannot wait for a parked completion: forget its record when it is the parked one.
void tm_forget_parked_record(SYNC_CALL_PARAM* record);

// The one-second tick (a MSG_CALLBACK), nothing under a critical error: when the update timer fired,
// refreshes running tasks, runs every connect manager's pipe-creation cycle, then each running
// task's per-second extras; then the hub queries' tick.
int tm_handle_update_info_timeout(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
// Refreshes every running task at once and rewrites the snapshots (also run by start and stop).
int tm_update_task(void);
// A task's data reached its end (success or failure): the kind updates and the snapshots run on the
// next pass of the engine loop instead of at the next tick, so that readers see the end at once.
// Requests coalesce; 0, or the timer's error.
int tm_update_task_soon(void);
// 1 while a task manager exists; any thread.
int tm_task_manager_exists(void);

// Services for other engine modules.
int tm_get_task_by_id(u32 id, TASK** out);  // 0; 4113 empty list; 4107 unknown id; -1 no manager
int tm_get_task_list(LIST** out);
int tm_in_downloading(void);  // 1 when any task exists
// 1 at the first task in list order whose kind says it has the gcid (every kind is asked), cid or
// URL (P2SP tasks only), else 0 (also for a null argument or without a task manager).
int tm_is_task_exist(const u8* gcid, int flag);
int tm_is_task_exist_by_cid(const u8* cid, int flag);
// The connect manager and file index (-1: the whole file) of the first running task whose kind
// says it has this GCID (20 bytes), for an incoming peer of that file. 0; -1 when none has it.
int tm_get_task_connect_manager(const u8* gcid, struct CONNECT_MANAGER** manager, i32* file_index);

int tm_is_task_exist_by_url(const char* url, int flag);
// The streaming path's notice that the other downloads may pause (pause 1) or go on (0). The
// task-info snapshot's write board is taken and released, nothing else changes; 0.
int tm_pause_download_except_task(TASK* task, int pause);
// -1 for a null or already registered notice, else 1.
int tm_register_deletet_task_notice(void (*notice)(TASK*));
int tm_unregister_deletet_task_notice(void (*notice)(TASK*));

// Test seams. The start-up table (null restores the built-in one); only while the engine is down.
void tm_set_module_table_for_test(const TM_MODULE* table, u32 count);
// The id the last task got, so the next create continues from it.
void tm_set_last_task_id_for_test(u32 id);
