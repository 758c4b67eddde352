// The engine's front door: start and stop of the engine, its state queries, and the synchronous
// call that runs a task-manager handler on the engine thread for a caller on another thread.
// Called by the manager and the main thread of kxm; a call made on the engine thread runs inline.
#pragma once

#include "async/notice.h"
#include "platform/types.h"

// Optional argument of kx_init. kxm passes none.
typedef struct KX_PROXY_PARAM {
    char host[128];  // NUL-terminated
    char user[64];
    char password[64];
    u32 port;
    u32 type;
} KX_PROXY_PARAM;

struct SYNC_CALL_PARAM;
typedef void (*SYNC_CALL_HANDLER)(SYNC_CALL_PARAM* record);

// Head of the parameter record of one synchronous call, built zero-filled on the caller's stack;
// each call's record starts with it and carries the call's arguments behind it. A handler reads
// its arguments, writes `result` and, as its last act, signals `event` (tm_signal_call).
typedef struct SYNC_CALL_PARAM {
    SEVENT event;
    i32 result;
    SYNC_CALL_HANDLER handler;  // set by the posting step
} SYNC_CALL_PARAM;

// Starts the platform layer (unless it runs already) and the engine thread, which starts the task
// manager (tm_init). 0; KX_ERR_ALREADY_INIT (3672) when started; the platform start's or tm_init's
// error. On a tm_init error the engine thread runs on with the critical error set until kx_uninit.
// `proxy` may be null; it is read only during the call. Not on the engine thread.
int kx_init(const KX_PROXY_PARAM* proxy);
// Stops and deletes every task, stops the engine thread (which stops the task manager) and undoes
// the platform start kx_init made. -1 when neither started nor running; else the stop's result.
// Not on the engine thread.
int kx_uninit(void);
// Stops and deletes every task from the last id to the first, then closes the upload pipes; the
// last step's result.
int kx_clear_tasks(void);
// 1 while started and the engine loop runs, else 0. Any thread.
int kx_check_running(void);
// 0 when not started; KX_ERR_NO_NETWORK (1726) without a usable network; else the critical error
// (0 when none). Any thread.
int kx_check_critical_error(void);
// Before kx_init only: the log configuration path (cut to 254 bytes); 0, or -1 once started.
int kx_set_log_conf_path(const char* path);
// The common first steps of every API call: -1 when not started, the critical error when one is
// set (ERR_CODE_MINUS_ONE as -1), else 0. Any thread.
int kx_call_precheck(void);
// The same, but the critical error comes back as it is (ERR_CODE_MINUS_ONE not turned into -1).
int kx_call_precheck_unmapped(void);

// Runs handler(record) on the engine thread and returns record->result. From another thread it
// holds the post lock for the whole call, so one call is in flight at a time; on the engine thread
// it runs inline and takes no lock. `event` and `result` are the record's own fields. Errors: -1
// when the engine never started; ASYN_ERR_ENGINE_STOPPED (2059) when the engine ends before the
// handler ran (the caller is released, the handler never runs); an event's errno.
int tm_post_function(SYNC_CALL_HANDLER handler, SYNC_CALL_PARAM* record, SEVENT* event, i32* result);
// The same, but gives up at once when another thread holds the post lock: the lock's answer is then
// stored in the result word and returned.
int tm_try_post_function(SYNC_CALL_HANDLER handler, SYNC_CALL_PARAM* record, SEVENT* event, i32* result);
// Queues handler(record) for the engine thread without waiting. The record is a heap block that
// the handler frees (also when the engine stops first: the handler then does not run and the
// record is freed with yb_free). Sets *result to 0 and returns 0, or the hand-over's error.
int tm_post_function_unblock(SYNC_CALL_HANDLER handler, SYNC_CALL_PARAM* record, i32* result);
// Creates / destroys the post lock. The engine thread creates it at task-manager start; it is
// destroyed only once the engine thread has been joined, since callers may still hold it.
int tm_init_post_msg(void);
int tm_uninit_post_msg(void);
// Engine thread: a handler's last act; signals the record's event (its errno, else 0).
int tm_signal_call(SYNC_CALL_PARAM* record);
// Engine thread: stores the result and signals, as a handler ends.
void tm_finish_call(SYNC_CALL_PARAM* record, int result);
// tm_post_function with the record's own event and result word.
int tm_post_call(SYNC_CALL_HANDLER handler, SYNC_CALL_PARAM* record);
