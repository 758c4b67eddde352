// Mini transfers: small HTTP requests of manager code that are not download tasks, run by the
// engine's mini HTTP client. A plain GET or POST reports every event straight to its caller (on
// the engine thread); a followed request (a GET into a file, or a GET or POST with one report at
// its end) is kept in the module's map by request id and removed by a 1-second clean-up timer
// once finished, telling its caller exactly once.
//
// Threads: the request functions, cancel, clear, the timer and every report to a followed
// request's caller run on the manager thread. The client's events arrive on the engine thread:
// a receive buffer wanted is answered there at once, every other event is queued to the manager
// thread (woken through its reactor), and only the manager thread touches the records, so none is
// freed while an event for it is handled.
#pragma once

#include "engine/connect/mini_http.h"
#include "manager/core/task_info.h"
#include "platform/errors.h"
#include "platform/types.h"

enum {
    MINI_DIRECTORY_SIZE = 4096,
    MINI_FILE_NAME_SIZE = 1024,
    MINI_CLEAN_UP_SECONDS = 1,
    MINI_RESULT_CANCELLED = -2,  // reported for a followed request that was cancelled
    MINI_RESULT_UNKNOWN = -1,    // ended without a finished event; also the answer for an unknown id
};

// The one report at the end of a followed request without events: the caller's user data, the
// result, the request's four caller words and the response head (status 0 when none came). Manager
// thread.
typedef void (*MINI_TRANSFER_CALLBACK)(u32 user_data, i32 result, const u32 words[4], const MINI_HTTP_HEADER* head);

// A transfer the module follows. The texts behind url, referer and cookie are read during the start
// only; the body buffer must stay until the caller is told of the end. The module answers the
// client's body-wanted event with "no piece": the whole POST body is the body buffer.
typedef struct MINI_TRANSFER {
    const char* url;
    u32 url_length;
    u32 file_mode;  // 1: the body goes into directory/file_name
    char directory[MINI_DIRECTORY_SIZE];
    u32 directory_length;
    char file_name[MINI_FILE_NAME_SIZE];
    u32 file_name_length;
    MINI_TRANSFER_CALLBACK callback;    // the one report (mx_post_mini_file_to_url, mx_get_mini_file_from_url)
    MINI_HTTP_CALLBACK event_callback;  // header and finished events (mx_http_get_file)
    u32 user_data;
    // Passed on to the mini HTTP client.
    const char* referer;
    u32 referer_length;
    const char* cookie;
    u32 cookie_length;
    u32 words[4];
    u64 body_length;
    u32 send_gzip;
    u32 accept_gzip;
    u8* body_buffer;
    u32 body_buffer_length;
    u32 timeout;
    u32* request_id;  // where the two file calls write the id
} MINI_TRANSFER;

// One followed request, zero-filled when taken from the slab.
typedef struct MINI_TASK {
    u32 request_id;
    u32 finished;  // 1 once the finished event came, the request failed here or was cancelled
    i32 result;
    u64 transferred;  // bytes written to the file, or counted
    u32 file;         // descriptor, 0 while none is open
    MINI_HTTP_HEADER header;
    MINI_TRANSFER transfer;
    u32 event_mode;  // 1: report with MINI_HTTP_EVENT records, 0: with one MINI_TRANSFER_CALLBACK call
} MINI_TASK;

// Manager start-up: the map and (first time) the slab, the wake-up channel on the manager reactor;
// no timer. 0; the slab's error (-1 for the general error value); the channel's error.
int init_mini_task_module(void);
// Deletes the timer, removes every followed request (each caller is told), closes the channel and
// destroys the slab. 0.
int uninit_mini_task_module(void);
// Removes every followed request, each caller told. 0 (also when the module is down).
int mini_clear(void);

// MX_CALL_PARAM entry points; the result also goes into param->result.
// arg[0] MINI_HTTP_PARAM*, arg[1] u32* id: a GET / POST whose events go to the param's own callback
// on the engine thread; not followed. The engine's answer.
int mx_http_get(MX_CALL_PARAM* param);
int mx_http_post(MX_CALL_PARAM* param);
// arg[0] const MINI_TRANSFER* (url, directory, file_name, event_callback, user_data, request
// fields), arg[1] u32* id: a GET written into directory/file_name; the end comes as a header event
// (when a head came) and a finished event to event_callback, on the manager thread.
int mx_http_get_file(MX_CALL_PARAM* param);
// arg[0] const MINI_TRANSFER* with its request_id place: a POST / GET with one report to callback
// at its end; the GET writes into the file when file_mode is 1, else only counts the bytes.
int mx_post_mini_file_to_url(MX_CALL_PARAM* param);
int mx_get_mini_file_from_url(MX_CALL_PARAM* param);
// arg[0] the request id: a followed request reports -2 and is removed at once; any other id is
// closed on the engine (its answer, -1 for an unknown id).
int mx_http_cancel(MX_CALL_PARAM* param);
int mx_cancel_mini_task(MX_CALL_PARAM* param);

// Errors of the followed starts besides the engine's: a file-mode target whose name fails the file
// name check, whose directory is missing or too long, or that leaves its directory.
enum { MINI_ERR_BAD_TARGET = ERR_INVALID_ARGUMENT };

// The same starts with plain arguments.
int mx_http_get_impl(MINI_HTTP_PARAM* param, u32* id);
int mx_http_post_impl(MINI_HTTP_PARAM* param, u32* id);

// Building blocks; manager thread.
int mini_task_malloc(MINI_TASK** out);
int mini_task_free(MINI_TASK* task);
int mini_add_task_to_map(MINI_TASK* task);
int mini_remove_task_from_map(u32 request_id);
MINI_TASK* mini_get_task_from_map(u32 request_id);
int mini_map_test(void);
// Removes the finished requests, like the clean-up timer (which it does not arm). 0.
int mini_scheduler(void);
// 0; does nothing.
int mini_limit_speed(void);
// When the speed-limited flag is set and the engine runs: applies the settings' download and upload
// limits again and clears the flag. 0 or the engine's answer. Nothing sets the flag.
int mini_unlimit_speed(void);

// Orders request ids (as map keys) by comparing them.
int mini_id_comp(void* a, void* b);

// The client's events, on the engine thread. -1 for an id the module does not follow.
int mini_http_resp_callback(MINI_HTTP_EVENT* event);

// Followed requests, and the clean-up timer's slot (-1 when none is armed). Manager thread.
u32 mini_task_count(void);
i32 mini_timer_slot(void);
