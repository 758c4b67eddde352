// Mini HTTP client: single GET and POST requests of the manager's small transfers, run on the
// engine thread by the engine's own HTTP pipe. Each request gets an HTTP resource and a pipe with
// the client's pipe interface; the pipe's data-side calls become events for the caller (response
// head, body piece wanted and sent, receive buffer wanted, data received, finished). A 100 ms
// scheduler ends requests that completed, failed or never connected in time. Engine thread only;
// the caller's callback runs on the engine thread.
//
// The client speaks whatever the HTTP pipe speaks for the URL's scheme; it never looks at it.
#pragma once

#include "engine/connect/data_pipe.h"
#include "engine/connect/http_header.h"
#include "platform/types.h"

enum {
    MINI_HTTP_SCHEDULER_MS = 100,
    MINI_HTTP_DEFAULT_TIMEOUT_S = 180,  // until the connection is made, when the caller gives 0
    MINI_HTTP_LAST_ID = 4294967294u,    // the id after it is 1; 0 and all ones are never used
    MINI_HTTP_SLAB_COUNT = 16,
    MINI_HTTP_LAST_MODIFIED_SIZE = 64,
    MINI_HTTP_COOKIE_SIZE = 1024,
    MINI_HTTP_CONTENT_ENCODING_SIZE = 32,
    MINI_HTTP_REPLAY_MAX = 65536,  // a POST body up to this long is sent again after a 307 or 308
};

// Final-event results besides 0 and the pipe's or resource's error codes.
enum {
    MINI_HTTP_RESULT_CANCELLED = 10,
    MINI_HTTP_RESULT_CONNECT_TIMEOUT = 101,
    MINI_HTTP_RESULT_NO_ERROR = -1,  // ended without an error and without completing
};

// Why a request is closed.
enum MINI_HTTP_CLOSE_REASON {
    MINI_HTTP_CLOSE_BY_CALLER = 100,  // yb_http_close, or the scheduler after completion
    MINI_HTTP_CLOSE_TIMEOUT = 101,    // not connected within the time-out
    MINI_HTTP_CLOSE_CLEAR = 102,      // yb_http_clear, module stop
    MINI_HTTP_CLOSE_FAILED = 103,     // the pipe failed
};

enum MINI_HTTP_EVENT_KIND {
    MINI_HTTP_EVENT_HEADER = 0,         // header: valid during the call
    MINI_HTTP_EVENT_BODY_WANTED = 1,    // store a piece and its length through body_out / body_length_out, return 0
    MINI_HTTP_EVENT_BODY_SENT = 2,      // body piece back with the body bytes sent (0: returned unused)
    MINI_HTTP_EVENT_BUFFER_WANTED = 3,  // *buffer_size holds the wanted size; store a buffer at least that
                                        // large and its size, return 0
    MINI_HTTP_EVENT_DATA = 4,           // buffer back with the bytes received (0: returned unused)
    MINI_HTTP_EVENT_FINISHED = 5,       // result: 0 done, else an error code
};

// The response head handed with event 0 (one record reused for every head event).
typedef struct MINI_HTTP_HEADER {
    i32 status_code;  // the status, or the pipe's result for an answer it does not take (9262 for 503)
    char last_modified[MINI_HTTP_LAST_MODIFIED_SIZE];
    char cookie[MINI_HTTP_COOKIE_SIZE];  // the answer's Set-Cookie pairs as a "Cookie:" request line
    char content_encoding[MINI_HTTP_CONTENT_ENCODING_SIZE];
    u64 content_length;  // Content-Length, else the Content-Range total, else 0
} MINI_HTTP_HEADER;

// Zeroed, then filled per kind.
typedef struct MINI_HTTP_EVENT {
    u32 request_id;
    u32 user_data;
    u32 kind;  // MINI_HTTP_EVENT_KIND
    MINI_HTTP_HEADER* header;  // 0
    u8** body_out;             // 1
    u32* body_length_out;
    u8* body;                  // 2
    u32 sent;
    u8** buffer_out;           // 3
    u32* buffer_size;
    u8* buffer;                // 4
    u32 received;
    i32 result;                // 5
} MINI_HTTP_EVENT;

// Runs on the engine thread. It must not close, cancel or clear requests from inside an event.
typedef int (*MINI_HTTP_CALLBACK)(MINI_HTTP_EVENT* event);

// The caller's request, copied at start; the texts are read during the start call only.
typedef struct MINI_HTTP_PARAM {
    const char* url;  // required
    u32 url_length;   // required (non-zero)
    const char* referer;
    u32 referer_length;
    const char* cookie;  // a cookie text sent with the request
    u32 cookie_length;
    u32 reserved[4];
    u64 body_length;     // declared POST body length (its Content-Length); 0 for GET
    u32 send_gzip;       // the POST body is compressed: "Content-Encoding: gzip"
    u32 accept_gzip;     // "Accept-Encoding: gzip,deflate"
    u8* body_buffer;     // optional first piece of the POST body
    u32 body_buffer_length;
    u8* recv_buffer;     // optional first receive buffer; used only when it holds the wanted size
    u32 recv_buffer_size;
    MINI_HTTP_CALLBACK callback;  // required
    u32 user_data;                // passed back in every event
    u32 timeout;                  // seconds allowed until the connection is made; 0 means 180
    i32 pause;                    // 0 or more: download pipes pause while the request runs
} MINI_HTTP_PARAM;

// Engine start-up: the request pool and map, the client's pipe interface and table; id counter 0.
// 0 or the pool's error. The stop cancels the scheduler, closes every request with reason 102
// (each caller gets its final event) and frees them; 0.
int init_mini_http(void);
int uninit_mini_http(void);

// Called once a request that paused the download pipes (pause 0 or more) has closed: the task
// manager sets it at its start and resumes the pipes when the last such request is gone. Null
// removes it.
typedef int (*MINI_HTTP_PAUSE_END_HANDLER)(void);
void mini_http_set_pause_end_handler(MINI_HTTP_PAUSE_END_HANDLER handler);

// Starts a request: 0 and its id in *id; -1 when the module is not started; ERR_INVALID_ARGUMENT
// for a null param, id, URL or callback or a zero URL length; otherwise the error of the step that
// failed (resource, cookies, pipe creation, open, range), with everything undone and the id
// counter back where it was. A POST declares param->body_length and sends its body in pieces
// (the body buffer first, then event 1) before it reads the answer.
int yb_http_get(const MINI_HTTP_PARAM* param, u32* id);
int yb_http_post(const MINI_HTTP_PARAM* param, u32* id);
// Closes the request (reason 100: the final event unless it was sent), gives back what the pipe
// holds of the caller's (event 2 / event 4 with 0), removes and frees it. A buffer the pipe is still
// sending from or receiving into goes back only once the pipe is gone, after the final event; the
// id is unknown from here on either way. -1 for an unknown id or a stopped module.
int yb_http_close(u32 id);
// As close, but always ends with a final event of result 10.
int yb_http_cancel(u32 id);
// Closes every request with reason 102; 0 (also when the module is stopped).
int yb_http_clear(void);

// ---- Called by the HTTP pipe of a request (its mini_http_id holds the id) ----

// The next body piece to send into *piece / *length: none (null, 0) when the declared length is
// reached; the caller's body buffer first, then event 1. A piece is cut to what the declared length
// still allows. 0; -1 for an unknown request; the callback's answer when it gave none.
int mini_http_get_post_data(DATA_PIPE* pipe, u8** piece, u32* length);
// body_sent body bytes of the held piece went out (request head bytes are not counted): the piece
// goes back with event 2; *done becomes 1 once the declared length is sent. 0; -1 unknown request.
int mini_http_notify_sent_data(DATA_PIPE* pipe, u32 body_sent, u32* done);
// A redirect that keeps the POST (307, 308): 0 when the request has no body, or when the client
// kept a copy of the whole body as it went out (at most MINI_HTTP_REPLAY_MAX bytes): the next
// request sends it again from its first byte, without asking the caller. HTTP_ERR_BAD_REDIRECT
// for a longer body, whose pieces went back to the caller and cannot be sent again.
int mini_http_rewind_body(DATA_PIPE* pipe);
// The answer's head (or the pipe's result for one it does not take, as status) to the caller with
// event 0. 0; -1 unknown request.
int mini_http_set_header(DATA_PIPE* pipe, const HTTP_RESPN_HEADER* head, i32 status);

// The request's pipe is being freed: nothing of the caller's is in its hands any more. A request
// closed while the pipe still held the caller's buffers gives them back and goes now.
void mini_http_notify_pipe_gone(DATA_PIPE* pipe);

// Requests in the map, also those closed that wait for their pipe to go (tests see that every
// ending path frees its record).
u32 mini_http_request_count(void);
// Test seam: the id counter, so that the next request gets id + 1 (or 1 after the last id).
void mini_http_set_last_id_for_test(u32 id);
