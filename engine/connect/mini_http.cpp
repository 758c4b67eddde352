// Mini HTTP client: requests, the client's pipe table, the pipe-side calls, the scheduler, close
// and cancel. Engine thread only.
#include "engine/connect/mini_http.h"

#include <stdint.h>
#include <string.h>

#include "async/engine_loop.h"
#include "async/msg.h"
#include "engine/connect/http_errors.h"
#include "engine/connect/http_pipe.h"
#include "engine/connect/http_resource.h"
#include "engine/connect/pipe_interface.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/map.h"
#include "platform/memory.h"

namespace {

constexpr u32 kAllUnits = 0xFFFFFFFFu;
constexpr u32 kConnectedState = HTTP_PIPE_STATE_CONNECTED;

enum Finished : u32 { kRunning = 0, kComplete = 1, kEndedByScheduler = 2 };

typedef struct MINI_HTTP_REQUEST {
    u32 id;
    u32 finished;  // Finished
    MINI_HTTP_PARAM param;
    HTTP_PIPE* pipe;
    HTTP_RESOURCE* resource;
    u64 received;   // body bytes handed to the caller
    u64 file_size;  // as the pipe learned it
    u64 body_sent;
    u32 final_sent;
    u8* body_piece;     // the piece the pipe is sending
    u8* recv_buffer;    // the buffer the pipe is filling
    u32 start_ms;
    u32 body_held;
    u32 recv_held;
    u32 body_piece_length;
    u32 ever_connected;  // the time-out applies only before the first connection
    u32 pipe_gone;       // the pipe told that it is being freed
    u32 body_lent;       // the pipe holds body_piece (it may be sending from it)
    u32 recv_lent;       // the pipe holds recv_buffer (it may be receiving into it)
    // Closed while the pipe still sent from or read into the caller's buffers (the socket layer
    // cancels those operations later): the record waits for the pipe to go before it gives them
    // back, and is unknown to the caller's calls meanwhile.
    u32 closed;
    u8* replay;          // the body as sent, kept for a redirect that keeps the POST (307, 308)
    u32 replay_length;
    u32 replaying;       // the body goes out again from replay, no longer from the caller
} MINI_HTTP_REQUEST;

bool g_started = false;
SLAB* g_pool = nullptr;
MAP g_requests;
u32 g_timer = 0;
u32 g_last_id = 0;
MINI_HTTP_PAUSE_END_HANDLER g_pause_end = nullptr;
PIPE_FUNCTION_TABLE g_table;
PIPE_INTERFACE g_interface;
MINI_HTTP_HEADER g_header;

void* key_of(u32 id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
u32 id_of(void* key) { return static_cast<u32>(reinterpret_cast<uintptr_t>(key)); }

int compare_ids(void* a, void* b) {
    u32 x = id_of(a);
    u32 y = id_of(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

u32 next_id(u32 id) { return id >= MINI_HTTP_LAST_ID ? 1 : id + 1; }

MINI_HTTP_REQUEST* find(u32 id) {
    if (!g_started || id == 0) return nullptr;
    void* value = nullptr;
    map_find_node(&g_requests, key_of(id), &value);
    return static_cast<MINI_HTTP_REQUEST*>(value);
}

MINI_HTTP_REQUEST* of_pipe(DATA_PIPE* pipe) { return pipe == nullptr ? nullptr : find(pipe->mini_http_id); }

// A request the caller may still act on.
MINI_HTTP_REQUEST* find_open(u32 id) {
    MINI_HTTP_REQUEST* r = find(id);
    return r != nullptr && !r->closed ? r : nullptr;
}

int send_event(MINI_HTTP_REQUEST* r, MINI_HTTP_EVENT* e, u32 kind) {
    e->request_id = r->id;
    e->user_data = r->param.user_data;
    e->kind = kind;
    return r->param.callback(e);
}

void give_back_body(MINI_HTTP_REQUEST* r, u32 sent) {
    MINI_HTTP_EVENT e = {};
    e.body = r->body_piece != nullptr ? r->body_piece : r->param.body_buffer;
    e.sent = sent;
    r->body_held = 0;
    r->body_lent = 0;
    r->body_piece = nullptr;
    r->body_piece_length = 0;
    if (e.body != nullptr) send_event(r, &e, MINI_HTTP_EVENT_BODY_SENT);
}

// A copy of the body bytes that went out, while the whole body fits the bound; a body whose copy
// cannot be made is simply not sent again.
void keep_for_replay(MINI_HTTP_REQUEST* r, const u8* piece, u32 count) {
    const u64 length = r->param.body_length;
    if (piece == nullptr || count == 0 || length > MINI_HTTP_REPLAY_MAX) return;
    if (r->replay == nullptr) {
        void* block = nullptr;
        if (yb_malloc(static_cast<u32>(length), &block) != SUCCESS) return;
        r->replay = static_cast<u8*>(block);
        r->replay_length = 0;
    }
    if (count > length - r->replay_length) count = static_cast<u32>(length - r->replay_length);
    memcpy(r->replay + r->replay_length, piece, count);
    r->replay_length += count;
}

void give_back_buffer(MINI_HTTP_REQUEST* r, u8* buffer, u32 received) {
    MINI_HTTP_EVENT e = {};
    e.buffer = buffer;
    e.received = received;
    r->recv_held = 0;
    r->recv_lent = 0;
    r->recv_buffer = nullptr;
    if (buffer != nullptr) send_event(r, &e, MINI_HTTP_EVENT_DATA);
}

void give_back_held(MINI_HTTP_REQUEST* r) {
    if (r->body_held) give_back_body(r, 0);
    if (r->recv_held) give_back_buffer(r, r->recv_buffer != nullptr ? r->recv_buffer : r->param.recv_buffer, 0);
}

void send_final(MINI_HTTP_REQUEST* r, i32 result) {
    MINI_HTTP_EVENT e = {};
    e.result = result;
    r->final_sent = 1;
    send_event(r, &e, MINI_HTTP_EVENT_FINISHED);
}

void complete(MINI_HTTP_REQUEST* r) {
    r->finished = kComplete;
    if (!r->final_sent) send_final(r, SUCCESS);
}

// ---- the client's pipe table ----

int table_change_range(DATA_PIPE* pipe, const RANGE* range, u32 /*cancel*/) {
    if (of_pipe(pipe) == nullptr) return -1;
    return http_pipe_change_ranges(pipe, range);
}

int table_get_dispatcher_range(DATA_PIPE* pipe, const RANGE* dispatcher_range, void* pipe_range) {
    if (of_pipe(pipe) == nullptr) return -1;
    *static_cast<RANGE*>(pipe_range) = *dispatcher_range;
    return SUCCESS;
}

int table_set_dispatcher_range(DATA_PIPE* pipe, const void* pipe_range, RANGE* dispatcher_range) {
    if (of_pipe(pipe) == nullptr) return -1;
    *dispatcher_range = *static_cast<const RANGE*>(pipe_range);
    return SUCCESS;
}

u64 table_get_file_size(DATA_PIPE* pipe) {
    MINI_HTTP_REQUEST* r = of_pipe(pipe);
    return r == nullptr ? 0 : r->file_size;
}

int table_set_file_size(DATA_PIPE* pipe, u64 size) {
    MINI_HTTP_REQUEST* r = of_pipe(pipe);
    if (r == nullptr) return -1;
    r->file_size = size;
    return SUCCESS;
}

// The caller's receive buffer is used only when it holds the wanted size: the pipe fills a buffer
// up to that size, so a smaller one would be overrun.
int table_get_data_buffer(DATA_PIPE* pipe, u8** buffer, u32* length) {
    MINI_HTTP_REQUEST* r = of_pipe(pipe);
    if (r == nullptr) return -1;
    u32 wanted = *length;
    const MINI_HTTP_PARAM* p = &r->param;
    if (r->received == 0 && p->recv_buffer != nullptr && p->recv_buffer_size >= wanted) {
        *buffer = p->recv_buffer;
        *length = p->recv_buffer_size;
        r->recv_buffer = p->recv_buffer;
        r->recv_held = 1;
        r->recv_lent = 1;
        return SUCCESS;
    }
    u8* given = nullptr;
    u32 size = wanted;
    MINI_HTTP_EVENT e = {};
    e.buffer_out = &given;
    e.buffer_size = &size;
    int ret = send_event(r, &e, MINI_HTTP_EVENT_BUFFER_WANTED);
    if (ret != SUCCESS) return ret;
    if (given == nullptr) return -1;
    if (size < wanted) {
        // Too small to be filled safely: back to the caller unused; the pipe asks again later.
        give_back_buffer(r, given, 0);
        return ERR_BUFFER_TOO_SMALL;
    }
    *buffer = given;
    *length = size;
    r->recv_buffer = given;
    r->recv_held = 1;
    r->recv_lent = 1;
    return SUCCESS;
}

int table_free_data_buffer(DATA_PIPE* pipe, u8** buffer, u32 /*buffer_size*/) {
    MINI_HTTP_REQUEST* r = of_pipe(pipe);
    u8* b = *buffer;
    *buffer = nullptr;
    if (r == nullptr) return -1;
    if (r->recv_held && b != nullptr && b == r->recv_buffer) give_back_buffer(r, b, 0);
    return SUCCESS;
}

int table_put_data(DATA_PIPE* pipe, const RANGE* /*range*/, u8** buffer, u32 data_length, u32 /*buffer_size*/,
                   RESOURCE* /*resource*/) {
    MINI_HTTP_REQUEST* r = of_pipe(pipe);
    u8* b = *buffer;
    *buffer = nullptr;
    if (r == nullptr) return -1;
    if (r->recv_held && b == r->recv_buffer) {
        r->received += data_length;
        give_back_buffer(r, b, data_length);
    }
    if (r->file_size != 0 && r->received == r->file_size) complete(r);
    return SUCCESS;
}

int table_read_data(DATA_PIPE*, RANGE_DATA_BUFFER*, FM_READ_CALLBACK, void*) { return SUCCESS; }

// The pipe also calls this while its last unit is still on the way (so that a download owner
// assigns more in time); only a pipe with nothing left assigned is done.
int table_notify_dispatch_data_finish(DATA_PIPE* pipe) {
    MINI_HTTP_REQUEST* r = of_pipe(pipe);
    if (r == nullptr) return -1;
    if (dp_get_uncomplete_ranges_list_size(pipe) == 0) complete(r);
    return SUCCESS;
}

int table_get_file_type(DATA_PIPE*) { return 0; }

RANGE_LIST* table_get_checked_range_list(DATA_PIPE*, u32, u32) { return nullptr; }

void fill_table() {
    PIPE_FUNCTION_TABLE* t = &g_table;
    pft_clear_func_table(t);
    pft_register_change_range_handler(t, table_change_range);
    pft_register_get_dispatcher_range_handler(t, table_get_dispatcher_range);
    pft_register_set_dispatcher_range_handler(t, table_set_dispatcher_range);
    pft_register_get_file_size_handler(t, table_get_file_size);
    pft_register_set_file_size_handler(t, table_set_file_size);
    pft_register_get_data_buffer_handler(t, table_get_data_buffer);
    pft_register_free_data_buffer_handler(t, table_free_data_buffer);
    pft_register_put_data_handler(t, table_put_data);
    pft_register_read_data_handler(t, table_read_data);
    pft_register_notify_dispatch_data_finish_handler(t, table_notify_dispatch_data_finish);
    pft_register_get_file_type_handler(t, table_get_file_type);
    pft_register_get_checked_range_list_handler(t, table_get_checked_range_list);
    pi_init_pipe_interface(&g_interface, PIPE_INTERFACE_COMMON, 0, nullptr, t);
}

// ---- start, close, scheduler ----

int start_request(const MINI_HTTP_PARAM* param, bool post, u32* id);
int create_parts(MINI_HTTP_REQUEST* r, const MINI_HTTP_PARAM* p, bool post);
bool close_request(MINI_HTTP_REQUEST* r, u32 reason, bool cancel);
void remove_request(MINI_HTTP_REQUEST* r);
int on_scheduler(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
void stop_scheduler_when_idle();

int end_by_id(u32 id, bool cancel) {
    MINI_HTTP_REQUEST* r = find_open(id);
    if (r == nullptr) return -1;
    if (close_request(r, MINI_HTTP_CLOSE_BY_CALLER, cancel)) remove_request(r);
    stop_scheduler_when_idle();
    return SUCCESS;
}

}  // namespace

// ---- module ----

int init_mini_http(void) {
    if (g_started) return SUCCESS;
    int ret = mpool_create_slab(sizeof(MINI_HTTP_REQUEST), MINI_HTTP_SLAB_COUNT, 0, &g_pool);
    if (ret != SUCCESS) {
        g_pool = nullptr;
        return yb_pass_up(ret);
    }
    map_init(&g_requests, compare_ids);
    fill_table();
    g_last_id = 0;
    g_timer = 0;
    g_started = true;
    return SUCCESS;
}

int uninit_mini_http(void) {
    if (!g_started) return SUCCESS;
    if (g_timer != 0) cancel_timer(g_timer);
    g_timer = 0;
    yb_http_clear();
    // Pipes still freeing themselves find no request and the table answers -1.
    g_started = false;
    map_clear(&g_requests);
    mpool_destory_slab(g_pool);
    g_pool = nullptr;
    return SUCCESS;
}

int yb_http_get(const MINI_HTTP_PARAM* param, u32* id) { return start_request(param, false, id); }

int yb_http_post(const MINI_HTTP_PARAM* param, u32* id) { return start_request(param, true, id); }

int yb_http_close(u32 id) { return end_by_id(id, false); }

int yb_http_cancel(u32 id) { return end_by_id(id, true); }

int yb_http_clear(void) {
    if (!g_started) return SUCCESS;
    // Requests already closed wait for their pipes; each close may remove the record it closes.
    SET* set = &g_requests.set;
    SET_NODE* n = set->end.left;
    while (n != &set->end) {
        auto* r = static_cast<MINI_HTTP_REQUEST*>(static_cast<PAIR*>(n->element)->value);
        n = successor(set, n);
        if (!r->closed && close_request(r, MINI_HTTP_CLOSE_CLEAR, false)) remove_request(r);
    }
    stop_scheduler_when_idle();
    return SUCCESS;
}

u32 mini_http_request_count(void) { return g_started ? map_size(&g_requests) : 0; }

void mini_http_set_last_id_for_test(u32 id) { g_last_id = id; }

void mini_http_set_pause_end_handler(MINI_HTTP_PAUSE_END_HANDLER handler) { g_pause_end = handler; }

// ---- pipe-side calls ----

int mini_http_get_post_data(DATA_PIPE* pipe, u8** piece, u32* length) {
    *piece = nullptr;
    *length = 0;
    MINI_HTTP_REQUEST* r = of_pipe(pipe);
    if (r == nullptr) return -1;
    const MINI_HTTP_PARAM* p = &r->param;
    if (p->body_length <= r->body_sent) return SUCCESS;
    u64 left = p->body_length - r->body_sent;
    if (r->replaying) {
        r->body_piece = r->replay + r->body_sent;
        r->body_piece_length = static_cast<u32>(left);
        r->body_lent = 1;
        *piece = r->body_piece;
        *length = r->body_piece_length;
        return SUCCESS;
    }
    u8* given = nullptr;
    u32 given_length = 0;
    if (r->body_sent == 0 && p->body_buffer != nullptr && p->body_buffer_length != 0) {
        given = p->body_buffer;
        given_length = p->body_buffer_length;
    } else {
        MINI_HTTP_EVENT e = {};
        e.body_out = &given;
        e.body_length_out = &given_length;
        int ret = send_event(r, &e, MINI_HTTP_EVENT_BODY_WANTED);
        if (ret != SUCCESS) return ret;
        if (given == nullptr || given_length == 0) return SUCCESS;
    }
    // More than declared would run into what the server reads as the next request.
    if (given_length > left) given_length = static_cast<u32>(left);
    r->body_piece = given;
    r->body_piece_length = given_length;
    r->body_held = 1;
    r->body_lent = 1;
    *piece = given;
    *length = given_length;
    return SUCCESS;
}

int mini_http_rewind_body(DATA_PIPE* pipe) {
    MINI_HTTP_REQUEST* r = of_pipe(pipe);
    if (r == nullptr) return -1;
    if (r->param.body_length == 0) return SUCCESS;
    if (r->replay == nullptr || r->replay_length < r->param.body_length) return HTTP_ERR_BAD_REDIRECT;
    r->replaying = 1;
    r->body_sent = 0;
    return SUCCESS;
}

int mini_http_notify_sent_data(DATA_PIPE* pipe, u32 body_sent, u32* done) {
    *done = 0;
    MINI_HTTP_REQUEST* r = of_pipe(pipe);
    if (r == nullptr) return -1;
    u32 counted = body_sent < r->body_piece_length ? body_sent : r->body_piece_length;
    if (!r->replaying) keep_for_replay(r, r->body_piece, counted);
    r->body_sent += counted;
    if (r->body_held) give_back_body(r, counted);
    if (r->replaying) r->body_lent = 0;
    if (r->body_sent >= r->param.body_length) *done = 1;
    return SUCCESS;
}

void mini_http_notify_pipe_gone(DATA_PIPE* pipe) {
    MINI_HTTP_REQUEST* r = of_pipe(pipe);
    if (r == nullptr) return;
    r->pipe_gone = 1;
    if (!r->closed) return;  // a close under way goes on by itself
    give_back_held(r);
    if (r->resource != nullptr) http_resource_destroy(&r->resource);
    remove_request(r);
    stop_scheduler_when_idle();
}

int mini_http_set_header(DATA_PIPE* pipe, const HTTP_RESPN_HEADER* head, i32 status) {
    MINI_HTTP_REQUEST* r = of_pipe(pipe);
    if (r == nullptr) return -1;
    r->ever_connected = 1;
    MINI_HTTP_HEADER* h = &g_header;
    memset(h, 0, sizeof *h);
    h->status_code = status;
    auto copy = [](char* out, u32 size, const char* text, u32 length) {
        if (text == nullptr) return;
        if (length > size - 1) length = size - 1;
        memcpy(out, text, length);
        out[length] = '\0';
    };
    copy(h->last_modified, sizeof h->last_modified, head->last_modified, head->last_modified_length);
    copy(h->content_encoding, sizeof h->content_encoding, head->content_encoding, head->content_encoding_length);
    u32 cookie_length = 0;
    // A line that does not fit is left out rather than cut inside a pair.
    if (http_header_get_cookie_line(head, h->cookie, sizeof h->cookie, &cookie_length) != SUCCESS) h->cookie[0] = '\0';
    h->content_length = head->has_content_length       ? head->content_length
                        : head->has_content_range_total ? head->content_range_total
                                                        : 0;
    MINI_HTTP_EVENT e = {};
    e.header = h;
    send_event(r, &e, MINI_HTTP_EVENT_HEADER);
    return SUCCESS;
}

namespace {

// ---- start ----

void free_request(MINI_HTTP_REQUEST* r) {
    yb_free(r->replay);
    memset(r, 0, sizeof *r);
    mpool_free_slip(g_pool, r);
}

// Undoes the steps made so far of a start that failed.
int undo_start(MINI_HTTP_REQUEST* r, int error) {
    if (r->pipe != nullptr) http_pipe_close(&r->pipe->head);
    if (r->resource != nullptr) http_resource_destroy(&r->resource);
    if (r->id != 0) map_erase_node(&g_requests, key_of(r->id));
    free_request(r);
    return error;
}

// Resource and pipe from the caller's parameters (whose texts the resource copies).
int create_parts(MINI_HTTP_REQUEST* r, const MINI_HTTP_PARAM* p, bool post) {
    int ret = http_resource_create(p->url, p->url_length, p->referer, p->referer_length, 1, &r->resource);
    if (ret != SUCCESS) return ret;
    HTTP_RESOURCE* res = r->resource;
    if (post) {
        if (p->cookie != nullptr && p->cookie_length != 0) {
            ret = http_resource_set_cookies(res, p->cookie, p->cookie_length);
            if (ret != SUCCESS) return ret;
        }
        http_resource_set_post_content_len(res, p->body_length);
        if (p->body_length != 0) r->body_held = 1;
    }
    DATA_PIPE* pipe = nullptr;
    ret = http_pipe_create(nullptr, &res->head, &pipe);
    if (ret != SUCCESS) return ret;
    r->pipe = reinterpret_cast<HTTP_PIPE*>(pipe);
    dp_set_pipe_interface(pipe, &g_interface);
    r->pipe->connect_retry_limit = HTTP_PIPE_MINI_CONNECT_RETRIES;
    if (!post && p->cookie != nullptr && p->cookie_length != 0) {
        ret = http_resource_set_cookies(res, p->cookie, p->cookie_length);
        if (ret != SUCCESS) return ret;
    }
    http_resource_set_send_gzip(res, p->send_gzip);
    http_resource_set_gzip(res, p->accept_gzip);
    if (p->recv_buffer_size != 0) {
        r->recv_held = 1;
        r->recv_buffer = p->recv_buffer;
    }
    return SUCCESS;
}

int start_request(const MINI_HTTP_PARAM* param, bool post, u32* id) {
    if (!g_started) return -1;
    if (param == nullptr || id == nullptr || param->url == nullptr || param->url_length == 0 ||
        param->callback == nullptr)
        return ERR_INVALID_ARGUMENT;
    MINI_HTTP_REQUEST* r = nullptr;
    int ret = mpool_take_record(g_pool, &r);
    if (ret != SUCCESS) return ret;
    memset(r, 0, sizeof *r);
    r->param = *param;
    // The texts are the caller's for the duration of the call only; the resource keeps copies.
    r->param.url = nullptr;
    r->param.referer = nullptr;
    r->param.cookie = nullptr;
    ret = create_parts(r, param, post);
    if (ret != SUCCESS) return undo_start(r, ret);

    // The counter moves only once the start succeeded.
    u32 new_id = next_id(g_last_id);
    r->id = new_id;
    r->pipe->head.mini_http_id = new_id;
    yb_time_ms(&r->start_ms);
    if (r->param.timeout == 0) r->param.timeout = MINI_HTTP_DEFAULT_TIMEOUT_S;

    PAIR pair = {key_of(new_id), r};
    ret = map_insert_node(&g_requests, &pair);
    if (ret != SUCCESS) {
        r->id = 0;
        return undo_start(r, ret);
    }
    ret = http_pipe_open(&r->pipe->head);
    RANGE all = {0, kAllUnits};
    if (ret == SUCCESS) ret = pi_pipe_change_range(&r->pipe->head, &all, 0);
    if (ret != SUCCESS) return undo_start(r, ret);
    if (g_timer == 0) {
        ret = start_timer(on_scheduler, MSG_NOTICE_FOREVER, MINI_HTTP_SCHEDULER_MS, 0, nullptr, &g_timer);
        if (ret != SUCCESS) {
            g_timer = 0;
            return undo_start(r, ret);
        }
    }
    g_last_id = new_id;
    *id = new_id;
    return SUCCESS;
}

// ---- close ----

// True when the record may go now; false when it waits for its pipe (mini_http_notify_pipe_gone).
bool close_request(MINI_HTTP_REQUEST* r, u32 reason, bool cancel) {
    i32 error = 0;
    if (r->resource != nullptr) error = r->resource->head.resource_err_code;
    if (error == 0 && r->pipe != nullptr) error = r->pipe->last_error;
    // The pipe may still give back a buffer while it closes; it finds the request and answers
    // through the table before the record goes. A close that waits for cancelled socket
    // operations leaves the pipe, and the caller's buffers in them, for later.
    const bool had_pipe = r->pipe != nullptr;
    if (had_pipe) http_pipe_close(&r->pipe->head);
    r->pipe = nullptr;
    // A body sent again goes out of the record's own copy, which must outlive the send too.
    const bool body_out = r->body_lent && (r->body_held || r->replaying);
    const bool waits = had_pipe && !r->pipe_gone && (body_out || (r->recv_held && r->recv_lent));
    // The pipe's resource goes with the pipe: its connection may still name it.
    if (r->resource != nullptr && !waits) http_resource_destroy(&r->resource);
    if (!waits) give_back_held(r);
    if (cancel) {
        send_final(r, MINI_HTTP_RESULT_CANCELLED);
    } else if (!r->final_sent) {
        i32 result = 0;
        if (reason == MINI_HTTP_CLOSE_TIMEOUT) result = error != 0 ? error : MINI_HTTP_RESULT_CONNECT_TIMEOUT;
        else if (r->finished == kComplete) result = SUCCESS;
        else result = error != 0 ? error : MINI_HTTP_RESULT_NO_ERROR;
        send_final(r, result);
    }
    if (r->param.pause >= 0 && g_pause_end != nullptr) g_pause_end();
    r->closed = waits ? 1 : 0;
    return !waits;
}

void remove_request(MINI_HTTP_REQUEST* r) {
    map_erase_node(&g_requests, key_of(r->id));
    free_request(r);
}

void stop_scheduler_when_idle() {
    if (g_timer == 0 || map_size(&g_requests) != 0) return;
    cancel_timer(g_timer);
    g_timer = 0;
}

// ---- scheduler ----

bool timed_out(MINI_HTTP_REQUEST* r, u32 now) {
    const HTTP_PIPE* p = r->pipe;
    if (p->connected || p->state >= static_cast<i32>(kConnectedState)) r->ever_connected = 1;
    if (r->ever_connected || r->finished != kRunning) return false;
    // A clock that went back before the start counts as a very long wait.
    u64 allowed = static_cast<u64>(r->param.timeout) * 1000;
    return yb_time_before(now, r->start_ms) || yb_time_elapsed(r->start_ms, now) >= allowed;
}

int on_scheduler(MSG_INFO* /*info*/, int result, i16 /*notice_left*/, u32 /*elapsed_ms*/, u32 msg_id) {
    if (result != MSG_TIMEOUT || !g_started || msg_id != g_timer) return SUCCESS;
    u32 now = 0;
    yb_time_ms(&now);
    SET* set = &g_requests.set;
    SET_NODE* n = set->end.left;
    while (n != &set->end) {
        auto* r = static_cast<MINI_HTTP_REQUEST*>(static_cast<PAIR*>(n->element)->value);
        n = successor(set, n);
        if (r->closed) continue;
        if (timed_out(r, now)) {
            r->finished = kEndedByScheduler;
            close_request(r, MINI_HTTP_CLOSE_TIMEOUT, false);
        } else if (r->finished == kComplete) {
            close_request(r, MINI_HTTP_CLOSE_BY_CALLER, false);
        } else if (r->pipe->head.state == PIPE_STATE_FAILED) {
            r->finished = kEndedByScheduler;
            close_request(r, MINI_HTTP_CLOSE_FAILED, false);
        } else {
            continue;
        }
        if (!r->closed) remove_request(r);
    }
    stop_scheduler_when_idle();
    return SUCCESS;
}

}  // namespace
