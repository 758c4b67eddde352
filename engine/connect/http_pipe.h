// HTTP_PIPE: one TCP connection to one HTTP resource that fetches the ranges its owner assigns (a
// task's connect manager with the dispatcher behind it, the small HTTP client, a tracker announce).
// It asks for a byte range with one GET (or sends one prepared request text), keeps reading the same
// answer while the owner assigns the following units, sends the next request on the same connection
// when the server keeps connections alive and reconnects otherwise, follows redirects and tries
// other spellings of the path after 400 or 404. The body side (ranges, sizes, buffers, delivery) is
// http_pipe_body.h. Engine thread only; every I/O is asynchronous through the engine socket API.
//
// A pipe whose mini_http_id holds a request of the small HTTP client (mini_http.h) uses the
// unthrottled socket calls, feeds a POST body from the client's pieces, and tells the client the
// answer's head (or why it does not take the answer) before the body.
//
// The module registers the HTTP pipe kind (PIPE_TYPE_HTTP, pipe_kind.h) at its start, which is how
// the connect manager reaches create, open, close, speed and change of ranges.
//
// Lifetime: the owner creates the pipe, attaches its interface, opens it and assigns ranges; when it
// sees PIPE_STATE_FAILED it closes it. http_pipe_close ends the pipe: the record frees itself once
// every timer and socket operation has come back, so the owner never touches it afterwards.
#pragma once

#include "async/socket_proxy.h"
#include "engine/connect/data_pipe.h"
#include "engine/connect/http_header.h"
#include "engine/connect/http_resource.h"
#include "platform/speed_calculator.h"
#include "platform/types.h"

// The pipe's own state; the DATA_PIPE state of the head exists beside it.
enum HTTP_PIPE_STATE {
    HTTP_PIPE_STATE_FAILED = -1,
    HTTP_PIPE_STATE_IDLE = 0,                // no connection, or a new one is wanted (redirect, next spelling)
    HTTP_PIPE_STATE_CONNECT_RETRY_WAIT = 1,
    HTTP_PIPE_STATE_CONNECTING = 2,
    HTTP_PIPE_STATE_CONNECTED = 3,           // no request sent yet
    HTTP_PIPE_STATE_SENDING = 4,
    HTTP_PIPE_STATE_RECEIVING = 5,
    HTTP_PIPE_STATE_NEXT_REQUEST = 6,        // answer complete; the next range follows on a new request
    HTTP_PIPE_STATE_RANGES_DONE = 7,         // the assigned ranges are delivered
    HTTP_PIPE_STATE_CLOSING_CONNECTION = 8,  // pending socket operations are being cancelled
    HTTP_PIPE_STATE_RECONNECT = 9,           // the next range needs a new connection
};

enum {
    HTTP_PIPE_SLAB_COUNT = 64,
    HTTP_PIPE_RETRY_INTERVAL_MS = 1000,  // connect and file-size retries
    // A short pool wait: the exhaustion handler has the caches written out at once, and a pipe
    // that sat out a whole second each time the pool ran dry held a fast download to a crawl.
    HTTP_PIPE_BUFFER_RETRY_MS = 20,
    HTTP_PIPE_MAX_REDIRECTS = 10,        // per request chain; one more ends the pipe with 9237
    HTTP_PIPE_DEFAULT_RECEIVE_RANGES = 1,
    HTTP_PIPE_MINI_CONNECT_RETRIES = 10,  // the small HTTP client's connect retry limit
    HTTP_PIPE_REQUEST_FLOOR_UNITS = 256,   // 4 MiB: the least part of a long assignment asked for
    HTTP_PIPE_REQUEST_FLOOR_SHARE = 64,    // ... or this share of the file
};

// Marks an open end: a request or answer that runs to the end of the file.
inline constexpr u64 HTTP_PIPE_OPEN_END = ~0ull;

// Decoder of a chunked body (http_pipe_body.cpp): where it stands in the framing, the current
// chunk, a size line that spans reads, and the few chunk bytes that came with a size line while no
// data buffer could take them.
enum HTTP_CHUNKED_STATE {
    HTTP_CHUNKED_SIZE_LINE = 0,  // a chunk-size line is expected
    HTTP_CHUNKED_DATA = 1,       // inside chunk data
    HTTP_CHUNKED_LAST = 2,       // the last chunk (size 0) was seen; a trailer is not read
};
enum {
    HTTP_CHUNK_SIZE_LINE_MAX = 11,  // a size line with its CR LF; a longer one is malformed
    HTTP_CHUNK_LINE_BUFFER = 12,
    HTTP_CHUNK_SPILL_SIZE = 8,
};
typedef struct HTTP_CHUNKED {
    u32 state;            // HTTP_CHUNKED_STATE
    u64 chunk_size;
    u64 chunk_received;
    char line[HTTP_CHUNK_LINE_BUFFER];  // the size line read so far, without the CR LF before it
    u8 spill[HTTP_CHUNK_SPILL_SIZE];
    u32 line_bytes;
    u32 spill_bytes;
    u32 line_read;        // the outstanding read goes into `line`
} HTTP_CHUNKED;

// The body state of the current answer; reset for every answer (expected kept when a request is
// sent). The early bytes are the body bytes that came with the head; they stay in the head's buffer
// until they move into the data buffer.
typedef struct HTTP_RESPN_DATA {
    struct HTTP_CHUNKED* chunked;  // null: the answer is not chunked
    u64 expected;     // body bytes this answer should still deliver for the assignment
    u64 received;     // body bytes of this answer received
    u64 answer_end;   // file position after the answer's last body byte; HTTP_PIPE_OPEN_END unknown
    u8* data_buffer;  // granted by the owner (pi_get_data_buffer), handed over with pi_put_data
    const char* early;
    u32 granted;      // length of the data buffer as granted
    u32 filled;       // bytes in the data buffer
    u32 wanted;       // bytes the data buffer holds before it is handed over
    u32 early_bytes;
    u32 ended;            // the server closed the connection
    u32 content_checked;  // the HTML check of this answer is done
    u32 reading;          // a body read into the data buffer is outstanding
    u64 skip;             // body bytes still to pass over: a 206 that starts before the asked position
} HTTP_RESPN_DATA;

// Records of one size from the module's pool. The head comes first: a DATA_PIPE* of type 202 is an
// HTTP_PIPE*.
typedef struct HTTP_PIPE {
    DATA_PIPE head;
    HTTP_RESPN_HEADER response_head;  // the current answer's head
    HTTP_RESPN_DATA response_data;
    SPEED_CALCULATOR speed;           // body bytes received
    HTTP_RESOURCE* resource;
    u64 request_start;  // byte range of the request in flight
    u64 request_end;    // exclusive; HTTP_PIPE_OPEN_END for an open range
    i32 state;          // HTTP_PIPE_STATE
    u32 path_step;      // spelling of the path used (URL_SPELLING_STEP; URL_STEP_NONE: no more)
    char* request_buffer;  // yb_malloc, grown by the request builder
    SOCKET_PROXY_SOCKET socket;  // SOCKET_PROXY_INVALID_SOCKET when none
    u32 connect_retries;
    u32 connect_retry_limit;  // 0 for download pipes (no repeats); the small HTTP client sets 10
    u32 connect_retry_timer;  // timer ids, 0 when none
    u32 buffer_retry_timer;
    u32 request_buffer_size;
    u32 request_length;
    u32 size_retry_timer;
    i32 last_error;
    u32 ranges_changed;      // a new range was assigned and not yet requested
    u32 waiting_for_buffer;  // the buffer retry timer runs
    u32 closing;             // close was called
    u32 head_parsed;         // the current answer's head is complete and handled
    u32 use_redirect;        // requests go to the resource's redirect URL
    u32 connected;
    u32 waiting_for_size;    // the owner refused the file size for now; the size retry timer runs
    u32 next_variant;        // the next request uses the next spelling of the path
    u32 prepared;            // the request text came from http_pipe_set_request
    u32 size_from_data;      // the file size was learned from the end of the data
    u32 post;                // copied from the resource: requests are POST
    u32 redirect_pending;    // a redirect was followed and its target not yet connected
    u32 redirects;           // redirects followed since the last answer taken
    u32 answer_done;         // every body byte of the last answer has been read
    u32 pending_operations;  // socket operations whose callbacks have not come back
    u32 cancelling_timers;   // close asked the pending timers to cancel
    u32 refetch_wait;        // the connection is closed to fetch the first unit again after a pause
    u32 connection_requests;    // requests sent on the current connection
    u32 connection_deliveries;  // hand-overs to the owner since the current connection was made
    // The server lets this connection carry another request: judged by each answer (its
    // "Connection: close" ends this connection only), 1 again on every new connection.
    u32 connection_keep_alive;
    u64 answer_bytes;           // bytes read for the request in flight (head and body)
    u32 send_head_bytes;        // request head bytes in the send in flight (a POST body counts apart)
    u32 sent_if_range;          // the request in flight carries If-Range (a 200 then means a new file)
    struct HTTP_PIPE* live_prev;  // the chain of every pipe not yet destroyed
    struct HTTP_PIPE* live_next;
} HTTP_PIPE;

// ---- Module ----

// Engine start, at the HTTP pipe's place: the HTTP resource module (its pool and kind), the pipe
// pool (once), the setting "http_data_pipe.receive_ranges_number" (default 1; values below 1 count
// as 1), and the HTTP pipe kind. A failed step undoes the earlier ones and returns its error.
int init_http_pipe_module(void);
// Engine stop: the kind removed, the pipe pool and the resource module stopped; 0.
int uninit_http_pipe_module(void);
// After the engine loop has ended: frees the pipes still closing, whose cancelled socket operations
// can no longer call back. 0.
int http_pipe_force_close(void);
// Units a pipe fills and hands over at a time (the setting).
u32 http_get_every_time_reveive_range_num(void);
// Pipe records taken and not yet freed (tests watch pipes free themselves).
u32 http_pipe_live_count(void);

// ---- Pipe operations ----
// All return 0 or an error code; HTTP_ERR_NOT_HTTP_PIPE (9219) for a null pipe or another type.

// A new idle pipe on resource for the data side data_manager (null for the small HTTP client and
// the tracker) into *pipe; the caller attaches the interface afterwards (dp_set_pipe_interface).
// ERR_INVALID_ARGUMENT for a null out pointer; 9218 when *pipe already holds a pipe; 9220 no
// resource; 9221 not an HTTP resource; 9223 a URL without host or of another scheme than http or
// https; the pool's error. An https URL (also a redirect's) is spoken over TLS, verified against the
// CA settings of the socket API (socket_tls.h).
int http_pipe_create(void* data_manager, RESOURCE* resource, DATA_PIPE** pipe);
// Connects to the host and port of the redirect URL while requests go there, else of the resource's
// URL. 9225 closing; 9227 unless the DATA_PIPE state is idle or downloading, the pipe state is idle,
// next request or ranges done, and no connection is up. A failure goes through the failure exit
// (the pipe fails) and is returned.
int http_pipe_open(DATA_PIPE* pipe);
// The owner's new assignment in units. It replaces the assigned list (for a server without range
// support it starts at unit 0, or at the unit being read when it lies within the answer in flight;
// an open run {x, all ones} ends at the end of a file of known size, else at the top of the units);
// an idle pipe opens, a connected one with nothing to read sends its request at once, others take it
// up after the current unit. 9225 closing, 9228 an empty range, 9226 a failed pipe; later failures go
// through the failure exit and 0 is returned.
int http_pipe_change_ranges(DATA_PIPE* pipe, const RANGE* range);
// A finished request text (a tracker announce) sent unchanged instead of building one; the range
// bookkeeping still follows the assignment. After a redirect the pipe builds a GET of the redirect
// URL instead. ERR_INVALID_ARGUMENT for a missing text; 9225 closing; ERR_OUT_OF_MEMORY.
int http_pipe_set_request(DATA_PIPE* pipe, const char* text, u32 length);
// Ends the pipe: pending timers and socket operations are cancelled and the record frees itself when
// the last of them has come back (at once when none is pending). The interface is detached first
// (unless the pipe keeps it), after a receive buffer that no read uses went back through it. The
// caller must not touch the pipe afterwards. 9227 when the connection close is already under way
// (the pipe still frees itself).
int http_pipe_close(DATA_PIPE* pipe);
// Refreshes the head's speed from the pipe's meter and returns it (bytes per second).
u32 http_pipe_get_speed(DATA_PIPE* pipe);

// ---- Steps the body side calls (http_pipe_body.cpp) ----

// Failure exit: the error becomes the pipe's and the resource's last error; 9247, 9252, 9263 and the
// TLS verdicts 9264 and 9265 also make the resource dead; the DATA_PIPE state becomes failed and the
// pipe state failed.
void http_pipe_fail(HTTP_PIPE* pipe, int error);
// Closes the connection, cancelling what is pending first (the close then completes in the
// callbacks); afterwards a closing pipe is destroyed, a pipe with work left connects again, others
// stay idle. 0 or an error for the failure exit.
int http_pipe_close_connection(HTTP_PIPE* pipe);
// Posts the next partial read of head bytes into the head's buffer (9217 once the head fills its
// largest buffer).
int http_pipe_read_head(HTTP_PIPE* pipe);
// Posts a body read of `length` bytes into `at` (the data buffer or the chunk decoder's size-line
// buffer): whole (completes with exactly that many, 20 s) or partial (the first bytes that come,
// 10 s); the speed-limited forms except for small HTTP pipes.
int http_pipe_read_body(HTTP_PIPE* pipe, char* at, u32 length, bool whole);
// Drops the answer in flight and opens a new connection for what is left (state 9).
int http_pipe_reconnect(HTTP_PIPE* pipe);
// Drops the answer in flight, closes the connection and connects again after the retry interval.
int http_pipe_refetch_later(HTTP_PIPE* pipe);
// The connection broke (`closed`: the server closed it; else the socket error `error`) while the
// pipe still wanted bytes of it. A request on a reused connection that got nothing back (the server
// closed the idle connection) and a closed connection that delivered something are given a new
// connection for what is left; otherwise the error stands (ERR_PEER_CLOSED for a close), and a close
// with nothing assigned is 9241.
int http_pipe_connection_lost(HTTP_PIPE* pipe, int error, bool closed);
// Starts the one-shot 1000 ms retry timer for a refused buffer or file size.
int http_pipe_start_buffer_timer(HTTP_PIPE* pipe);
int http_pipe_start_size_timer(HTTP_PIPE* pipe);
// The URL requests go to now: the redirect URL while use_redirect is set, else the resource's.
URL_OBJECT* http_pipe_target_url(HTTP_PIPE* pipe);
