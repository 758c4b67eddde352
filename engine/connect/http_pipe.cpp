// HTTP pipe: module, creation, connection, requests, status handling, redirects, close and the
// failure exit. The body side is http_pipe_body.cpp.
#include "engine/connect/http_pipe.h"

#include <string.h>

#include "async/engine_loop.h"
#include "async/op_handlers.h"
#include "engine/connect/http_errors.h"
#include "engine/connect/http_pipe_body.h"
#include "engine/connect/http_request.h"
#include "engine/connect/mini_http.h"
#include "engine/connect/pipe_interface.h"
#include "engine/connect/pipe_kind.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "platform/string_util.h"
#include "platform/url_coding.h"

namespace {

constexpr SOCKET_PROXY_SOCKET kNoSocket = static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);
constexpr u32 kAllUnits = 0xFFFFFFFFu;
constexpr u64 kUnitSpaceEnd = 1ull << 32;  // one past the last unit index
constexpr i32 kStatusPreparedVariant = 400;  // a prepared request cannot try another spelling

// The user word of each timer.
enum TimerKind : u32 { kConnectRetryTimer = 1, kBufferRetryTimer = 2, kSizeRetryTimer = 3 };

SLAB* g_pool = nullptr;
u32 g_receive_ranges = HTTP_PIPE_DEFAULT_RECEIVE_RANGES;
u32 g_live_pipes = 0;
HTTP_PIPE* g_live_chain = nullptr;  // engine thread only

HTTP_PIPE* as_http(DATA_PIPE* pipe) {
    return pipe != nullptr && pipe->pipe_type == PIPE_TYPE_HTTP ? reinterpret_cast<HTTP_PIPE*>(pipe) : nullptr;
}

bool is_mini(const HTTP_PIPE* p) { return p->head.mini_http_id != 0; }

// ---- the kind ----

int kind_create(void* owner, RESOURCE* resource, DATA_PIPE** out) { return http_pipe_create(owner, resource, out); }
int kind_change_ranges(DATA_PIPE* pipe, const RANGE* range, u32 /*cancel*/) {
    return http_pipe_change_ranges(pipe, range);
}

PIPE_KIND_OPS http_kind() {
    PIPE_KIND_OPS ops = {};
    ops.create = kind_create;
    ops.open = http_pipe_open;
    ops.close = http_pipe_close;
    ops.get_speed = http_pipe_get_speed;
    ops.change_ranges = kind_change_ranges;
    return ops;
}

int connect_socket(HTTP_PIPE* p);
int send_request(HTTP_PIPE* p);
int reconnect(HTTP_PIPE* p);
void do_next(HTTP_PIPE* p);
void reset_response(HTTP_PIPE* p, bool keep_expected);
void destroy(HTTP_PIPE* p);
int finish_close_connection(HTTP_PIPE* p);
void continue_close_connection(HTTP_PIPE* p);
int on_connected(int result, u32 pending, void* user);
int on_sent(int result, u32 pending, const char* buffer, u32 sent, void* user);
int request_sent(HTTP_PIPE* p, bool mini_post, u32 sent);
int take_empty_answer(HTTP_PIPE* p);
int on_received(int result, u32 pending, char* buffer, u32 received, void* user);
int on_timer(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);

}  // namespace

// ---- module ----

int init_http_pipe_module(void) {
    int ret = init_http_resource_module();
    if (ret != SUCCESS) return ret;
    if (g_pool == nullptr) {
        ret = mpool_create_slab(sizeof(HTTP_PIPE), HTTP_PIPE_SLAB_COUNT, 0, &g_pool);
        if (ret != SUCCESS) {
            g_pool = nullptr;
            uninit_http_resource_module();
            return yb_pass_up(ret);
        }
    }
    int value = HTTP_PIPE_DEFAULT_RECEIVE_RANGES;
    settings_get_int_item("http_data_pipe.receive_ranges_number", &value);
    g_receive_ranges = value < 1 ? 1u : static_cast<u32>(value);
    PIPE_KIND_OPS ops = http_kind();
    ret = pk_register_pipe_kind(PIPE_TYPE_HTTP, &ops);
    if (ret != SUCCESS) {
        mpool_destory_slab(g_pool);
        g_pool = nullptr;
        uninit_http_resource_module();
    }
    return ret;
}

int uninit_http_pipe_module(void) {
    pk_register_pipe_kind(PIPE_TYPE_HTTP, nullptr);
    if (g_pool != nullptr) mpool_destory_slab(g_pool);
    g_pool = nullptr;
    g_receive_ranges = HTTP_PIPE_DEFAULT_RECEIVE_RANGES;
    return uninit_http_resource_module();
}

u32 http_get_every_time_reveive_range_num(void) { return g_receive_ranges; }

u32 http_pipe_live_count(void) { return g_live_pipes; }

int http_pipe_force_close(void) {
    HTTP_PIPE* p = g_live_chain;
    while (p != nullptr) {
        HTTP_PIPE* next = p->live_next;
        if (p->closing) {
            // The read that held the buffer will never finish.
            pi_drop_orphan_buffer(&p->response_data.data_buffer, p->response_data.granted);
            if (p->socket != kNoSocket) socket_proxy_close(p->socket);
            p->socket = kNoSocket;
            destroy(p);
        }
        p = next;
    }
    return SUCCESS;
}

// ---- creation ----

int http_pipe_create(void* data_manager, RESOURCE* resource, DATA_PIPE** pipe) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    if (*pipe != nullptr) return HTTP_ERR_PIPE_EXISTS;
    if (resource == nullptr) return HTTP_ERR_NO_RESOURCE;
    if (resource->resource_type != RESOURCE_TYPE_HTTP) return HTTP_ERR_NOT_HTTP_RESOURCE;
    auto* http = reinterpret_cast<HTTP_RESOURCE*>(resource);
    const URL_OBJECT* url = &http->url;
    if (url->host[0] == '\0' || (url->type != URL_TYPE_HTTP && url->type != URL_TYPE_HTTPS)) return HTTP_ERR_BAD_URL;

    HTTP_PIPE* p = nullptr;
    int ret = mpool_take_record(g_pool, &p);
    if (ret != SUCCESS) return ret;
    memset(p, 0, sizeof *p);
    ret = init_pipe_info(&p->head, PIPE_TYPE_HTTP, resource, data_manager);
    if (ret != SUCCESS) {
        mpool_free_slip(g_pool, p);
        return ret;
    }
    http_reset_respn_header(&p->response_head);
    p->response_data.answer_end = HTTP_PIPE_OPEN_END;
    init_speed_calculator(&p->speed, SPEED_SLOT_COUNT, SPEED_SLOT_MS);
    p->resource = http;
    // A server already known to ignore ranges is one to the dispatcher from the pipe's start.
    p->head.is_support_range = http->is_support_range;
    p->socket = kNoSocket;
    p->post = http->is_post;
    p->state = HTTP_PIPE_STATE_IDLE;
    ++g_live_pipes;
    p->live_next = g_live_chain;
    if (g_live_chain != nullptr) g_live_chain->live_prev = p;
    g_live_chain = p;
    *pipe = &p->head;
    return SUCCESS;
}

// ---- operations ----

int http_pipe_open(DATA_PIPE* pipe) {
    HTTP_PIPE* p = as_http(pipe);
    if (p == nullptr) return HTTP_ERR_NOT_HTTP_PIPE;
    if (p->closing) return HTTP_ERR_CLOSING;
    i32 head_state = p->head.state;
    bool state_allows = p->state == HTTP_PIPE_STATE_IDLE || p->state == HTTP_PIPE_STATE_NEXT_REQUEST ||
                        p->state == HTTP_PIPE_STATE_RANGES_DONE;
    if ((head_state != PIPE_STATE_IDLE && head_state != PIPE_STATE_DOWNLOADING) || !state_allows ||
        p->socket != kNoSocket)
        return HTTP_ERR_CANNOT_OPEN;
    int ret = connect_socket(p);
    if (ret != SUCCESS) http_pipe_fail(p, ret);
    return ret;
}

int http_pipe_change_ranges(DATA_PIPE* pipe, const RANGE* range) {
    HTTP_PIPE* p = as_http(pipe);
    if (p == nullptr) return HTTP_ERR_NOT_HTTP_PIPE;
    if (p->closing) return HTTP_ERR_CLOSING;
    if (range == nullptr || range->num == 0) return HTTP_ERR_BAD_RANGE;
    if (p->head.state == PIPE_STATE_FAILED) return HTTP_ERR_WRONG_STATE;

    // An open run {x, all ones} ends at the end of the file when its size is known, else at the top
    // of the unit space instead of wrapping past it.
    u64 end = static_cast<u64>(range->index) + range->num;
    if (end > kUnitSpaceEnd) end = kUnitSpaceEnd;
    u64 file_units = compute_unit_num(http_pipe_get_file_size(p));
    if (range->num == kAllUnits && !p->resource->is_relation && range->index < file_units) end = file_units;
    RANGE assigned = {range->index, static_cast<u32>(end - range->index)};
    if (!p->resource->is_support_range) {
        // The server always sends from byte 0: the assignment covers everything before it too,
        // unless it continues the answer in flight from the unit being read.
        if (end > kAllUnits) end = kAllUnits;
        RANGE current = {0, 0};
        dp_get_download_range(&p->head, &current);
        u64 request_end_unit = p->request_end == HTTP_PIPE_OPEN_END ? kAllUnits : p->request_end / DATA_UNIT_SIZE;
        bool in_flight = current.num != 0 && range->index >= current.index && range->index < request_end_unit;
        u32 first = in_flight ? current.index : 0;
        assigned = {first, static_cast<u32>(end - first)};
    }
    dp_clear_uncomplete_ranges_list(&p->head);
    dp_add_uncomplete_ranges(&p->head, &assigned);
    p->ranges_changed = 1;
    if (p->waiting_for_size || p->waiting_for_buffer) return SUCCESS;

    int ret = SUCCESS;
    i32 head_state = p->head.state;
    if (head_state == PIPE_STATE_DOWNLOADING &&
        (p->state == HTTP_PIPE_STATE_CONNECTED || p->state == HTTP_PIPE_STATE_RANGES_DONE)) {
        ret = send_request(p);
    } else if (p->state == HTTP_PIPE_STATE_IDLE && p->socket == kNoSocket &&
               (head_state == PIPE_STATE_IDLE || head_state == PIPE_STATE_DOWNLOADING)) {
        ret = connect_socket(p);
    }
    if (ret != SUCCESS && p->state != HTTP_PIPE_STATE_FAILED) http_pipe_fail(p, ret);
    return SUCCESS;
}

int http_pipe_set_request(DATA_PIPE* pipe, const char* text, u32 length) {
    HTTP_PIPE* p = as_http(pipe);
    if (p == nullptr) return HTTP_ERR_NOT_HTTP_PIPE;
    if (p->closing) return HTTP_ERR_CLOSING;
    if (text == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    u32 size = length + 1 < HTTP_REQUEST_MIN_BUFFER ? static_cast<u32>(HTTP_REQUEST_MIN_BUFFER) : length + 1;
    if (p->request_buffer_size < size) {
        yb_free(p->request_buffer);
        p->request_buffer = nullptr;
        p->request_buffer_size = 0;
        void* block = nullptr;
        int ret = yb_malloc(size, &block);
        if (ret != SUCCESS) return ret;
        p->request_buffer = static_cast<char*>(block);
        p->request_buffer_size = size;
    }
    memcpy(p->request_buffer, text, length);
    p->request_buffer[length] = '\0';
    p->request_length = length;
    p->prepared = 1;
    return SUCCESS;
}

int http_pipe_close(DATA_PIPE* pipe) {
    HTTP_PIPE* p = as_http(pipe);
    if (p == nullptr) return HTTP_ERR_NOT_HTTP_PIPE;
    p->closing = 1;
    p->use_redirect = 0;
    p->redirect_pending = 0;
    p->ranges_changed = 0;
    if (p->head.mini_http_id == 0 && !p->head.is_keep_interface && p->head.pipe_interface != nullptr) {
        // The interface belongs to the owner, who may go as soon as this returns: a buffer no read
        // writes into goes back through it now; one still in use goes to the shared pool later.
        if (p->response_data.data_buffer != nullptr && !p->response_data.reading) {
            pi_free_data_buffer(&p->head, &p->response_data.data_buffer, p->response_data.granted);
            p->response_data.data_buffer = nullptr;
        }
        dp_set_pipe_interface(&p->head, nullptr);
    }
    u32 timers[] = {p->connect_retry_timer, p->buffer_retry_timer, p->size_retry_timer};
    bool timer_pending = false;
    for (u32 id : timers) {
        if (id == 0) continue;
        timer_pending = true;
        if (!p->cancelling_timers) cancel_timer(id);
    }
    if (timer_pending) {
        // Each timer's cancel callback calls close again; the last one finds none left.
        p->cancelling_timers = 1;
        return SUCCESS;
    }
    uninit_speed_calculator(&p->speed);
    if (p->state == HTTP_PIPE_STATE_CLOSING_CONNECTION) return HTTP_ERR_CANNOT_OPEN;
    if (p->socket != kNoSocket) return http_pipe_close_connection(p);
    dp_set_state(&p->head, PIPE_STATE_IDLE);
    p->state = HTTP_PIPE_STATE_IDLE;
    destroy(p);
    return SUCCESS;
}

u32 http_pipe_get_speed(DATA_PIPE* pipe) {
    HTTP_PIPE* p = as_http(pipe);
    if (p == nullptr) return 0;
    u32 speed = 0;
    calculate_speed(&p->speed, &speed);
    p->head.speed = speed;
    return speed;
}

// ---- steps shared with the body side ----

void http_pipe_fail(HTTP_PIPE* p, int error) {
    // The small HTTP client keeps what arrived before the failure.
    if (is_mini(p)) http_pipe_force_put_data(p);
    p->last_error = error;
    RESOURCE* resource = &p->resource->head;
    set_resource_err_code(resource, error);
    if (error == HTTP_ERR_UNWANTED_ANSWER || error == HTTP_ERR_REDIRECT_TO_TASK || error == HTTP_ERR_RELATION ||
        error == HTTP_ERR_TLS_HANDSHAKE || error == HTTP_ERR_TLS_CERTIFICATE)
        set_resource_state(resource, RESOURCE_STATE_ABANDONED);
    dp_set_state(&p->head, PIPE_STATE_FAILED);
    p->state = HTTP_PIPE_STATE_FAILED;
}

int http_pipe_close_connection(HTTP_PIPE* p) {
    if (p->socket != kNoSocket) {
        p->state = HTTP_PIPE_STATE_CLOSING_CONNECTION;
        // The callbacks of the cancelled operations finish the close (continue_close_connection).
        if (p->pending_operations > 0) return socket_proxy_cancel(p->socket, MSG_DEVICE_TCP);
    }
    return finish_close_connection(p);
}

int http_pipe_start_buffer_timer(HTTP_PIPE* p) {
    return start_timer(on_timer, 1, HTTP_PIPE_BUFFER_RETRY_MS, kBufferRetryTimer, p, &p->buffer_retry_timer);
}

int http_pipe_start_size_timer(HTTP_PIPE* p) {
    return start_timer(on_timer, 1, HTTP_PIPE_RETRY_INTERVAL_MS, kSizeRetryTimer, p, &p->size_retry_timer);
}

int http_pipe_read_head(HTTP_PIPE* p) {
    char* space = nullptr;
    u32 room = 0;
    int ret = http_header_get_read_space(&p->response_head, &space, &room);
    if (ret != SUCCESS) return ret;
    ret = is_mini(p) ? socket_proxy_uncomplete_recv_browser(p->socket, space, room, on_received, p)
                     : socket_proxy_uncomplete_recv(p->socket, space, room, on_received, p);
    if (ret != SUCCESS) return ret;
    p->pending_operations++;
    return SUCCESS;
}

int http_pipe_read_body(HTTP_PIPE* p, char* at, u32 length, bool whole) {
    int ret = SUCCESS;
    if (is_mini(p)) {
        ret = whole ? socket_proxy_recv_browser(p->socket, at, length, on_received, p)
                    : socket_proxy_uncomplete_recv_browser(p->socket, at, length, on_received, p);
    } else {
        ret = whole ? socket_proxy_recv(p->socket, at, length, on_received, p)
                    : socket_proxy_uncomplete_recv(p->socket, at, length, on_received, p);
    }
    if (ret != SUCCESS) return ret;
    p->pending_operations++;
    const HTTP_RESPN_DATA* d = &p->response_data;
    p->response_data.reading = d->data_buffer != nullptr && reinterpret_cast<u8*>(at) >= d->data_buffer &&
                               reinterpret_cast<u8*>(at) < d->data_buffer + d->granted;
    return SUCCESS;
}

int http_pipe_reconnect(HTTP_PIPE* p) {
    p->state = HTTP_PIPE_STATE_RECONNECT;
    return reconnect(p);
}

int http_pipe_refetch_later(HTTP_PIPE* p) {
    p->refetch_wait = 1;
    p->ranges_changed = 1;
    return http_pipe_close_connection(p);
}

int http_pipe_connection_lost(HTTP_PIPE* p, int error, bool closed) {
    if (closed && dp_get_uncomplete_ranges_list_size(&p->head) == 0) return HTTP_ERR_CLOSED_UNASSIGNED;
    // A server may close a kept connection while the pipe idles; the request sent on it then gets
    // nothing back. A connection that delivered something was worth it: what is left gets a new
    // one. Anything else would reconnect in a loop without progress.
    bool stale = p->connection_requests > 1 && p->answer_bytes == 0 && error != MSG_TIMEOUT;
    if (!stale && !(closed && p->connection_deliveries > 0)) return error;
    reset_response(p, true);
    p->head_parsed = 0;
    http_pipe_correct_uncomplete_head_range_for_not_support_range(p);
    p->ranges_changed = 1;
    return http_pipe_reconnect(p);
}

URL_OBJECT* http_pipe_target_url(HTTP_PIPE* p) {
    if (p->use_redirect && p->resource->redirect_url != nullptr) return p->resource->redirect_url;
    return &p->resource->url;
}

namespace {

// ---- connecting ----

int connect_socket(HTTP_PIPE* p) {
    const URL_OBJECT* url = http_pipe_target_url(p);
    if (url->host[0] == '\0') return HTTP_ERR_BAD_URL;
    SOCKET_PROXY_SOCKET s = kNoSocket;
    // The scheme alone decides: an https URL never falls back to plain HTTP, an http one on any port
    // stays plain.
    int ret = url->type == URL_TYPE_HTTPS ? socket_proxy_create_tls(&s, url->host)
              : is_mini(p)                ? socket_proxy_create_browser(&s, SOCKET_TYPE_TCP)
                                          : socket_proxy_create(&s, SOCKET_TYPE_TCP);
    if (ret != SUCCESS) return ret;
    p->socket = s;
    p->head.last_data_time = DP_NO_DATA_TIME;
    dp_set_state(&p->head, PIPE_STATE_CONNECTING);
    p->state = HTTP_PIPE_STATE_CONNECTING;
    ret = socket_proxy_connect_by_domain(s, url->host, static_cast<u16>(url->port), on_connected, p);
    if (ret != SUCCESS) {
        socket_proxy_close(s);
        p->socket = kNoSocket;
        return ret;
    }
    p->pending_operations++;
    p->redirect_pending = 0;
    p->connection_requests = 0;
    p->connection_deliveries = 0;
    p->connection_keep_alive = 1;
    return SUCCESS;
}

// Every socket completion: counted back, a connection close under way goes on, and a failed pipe
// ignores it (its owner closes it). True when the callback handles the completion.
bool take_completion(HTTP_PIPE* p) {
    p->pending_operations--;
    if (p->state == HTTP_PIPE_STATE_CLOSING_CONNECTION) {
        continue_close_connection(p);
        return false;
    }
    return p->state != HTTP_PIPE_STATE_FAILED;
}

int connect_failed(HTTP_PIPE* p, int error) {
    socket_proxy_close(p->socket);
    p->socket = kNoSocket;
    // A TLS verdict is the server's for good: no retry would change it.
    if (error == SOCKET_PROXY_ERR_TLS_HANDSHAKE) return HTTP_ERR_TLS_HANDSHAKE;
    if (error == SOCKET_PROXY_ERR_TLS_CERTIFICATE) return HTTP_ERR_TLS_CERTIFICATE;
    if (p->connect_retries >= p->connect_retry_limit) return error;
    p->connect_retries++;
    p->state = HTTP_PIPE_STATE_CONNECT_RETRY_WAIT;
    return start_timer(on_timer, 1, HTTP_PIPE_RETRY_INTERVAL_MS, kConnectRetryTimer, p, &p->connect_retry_timer);
}

int connected(HTTP_PIPE* p) {
    dp_set_state(&p->head, PIPE_STATE_DOWNLOADING);
    yb_time_ms(&p->head.state_change_time);
    p->connected = 1;
    p->state = HTTP_PIPE_STATE_CONNECTED;
    u64 size = http_pipe_get_file_size(p);
    if (dp_get_can_download_ranges_list_size(&p->head) == 0) {
        if (p->resource->is_relation) {
            int ret = http_relation_pipe_add_range(p);
            if (ret != SUCCESS) return ret;
        } else {
            RANGE all = size != 0 ? RANGE{0, compute_unit_num(size)} : RANGE{0, kAllUnits};
            dp_add_can_download_ranges(&p->head, &all);
        }
    }
    if (dp_get_uncomplete_ranges_list_size(&p->head) == 0) {
        // With a known size the owner assigns; otherwise the pipe takes the whole file itself.
        if (size != 0) {
            pi_notify_dispatch_data_finish(&p->head);
            return SUCCESS;
        }
        RANGE open = {0, kAllUnits};
        return http_pipe_change_ranges(&p->head, &open);
    }
    p->ranges_changed = 1;
    return send_request(p);
}

int on_connected(int result, u32 /*pending*/, void* user) {
    auto* p = static_cast<HTTP_PIPE*>(user);
    if (!take_completion(p)) return SUCCESS;
    int ret = SUCCESS;
    if (p->state != HTTP_PIPE_STATE_CONNECTING) ret = HTTP_ERR_WRONG_STATE;
    else if (result != SUCCESS) ret = connect_failed(p, result);
    else ret = connected(p);
    if (ret != SUCCESS && p->state != HTTP_PIPE_STATE_FAILED) http_pipe_fail(p, ret);
    return SUCCESS;
}

// ---- requests ----

bool sendable_path(const char* path) {
    for (const char* c = path; *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) <= 0x20 || *c == 0x7F) return false;
    }
    return true;
}

// The next spelling of the path after the current step into out; a spelling that cannot stand in
// a request line (a decoded space, say) is passed over. -1 when none is left (step 9).
int next_spelling(HTTP_PIPE* p, const URL_OBJECT* url, char* out, u32 size) {
    u32 length = static_cast<u32>(strlen(url->path));
    while (url_convert_format(url->path, length, out, size, &p->path_step) == 0) {
        if (sendable_path(out)) return SUCCESS;
    }
    p->path_step = URL_STEP_NONE;
    return -1;
}

int build_request(HTTP_PIPE* p) {
    URL_OBJECT* url = http_pipe_target_url(p);
    char spelling[URL_WORK_BUFFER_SIZE];
    const char* path = url->path;
    // After the spellings, the plain path goes out once more with an explicit Range from byte 0.
    bool range_from_zero = false;
    if (p->next_variant) {
        p->next_variant = 0;
        if (next_spelling(p, url, spelling, sizeof spelling) == SUCCESS) {
            path = spelling;
        } else {
            RANGE head = {0, 0};
            dp_get_uncomplete_ranges_head_range(&p->head, &head);
            if (head.index != 0) return HTTP_ERR_NO_MORE_VARIANTS;
            range_from_zero = true;
        }
    } else if (!p->use_redirect) {
        u32 step = url->convert_step;
        if (step != URL_STEP_AS_GIVEN && step != URL_STEP_NONE) {
            if (url_convert_format_to_step(url->path, static_cast<u32>(strlen(url->path)), spelling, sizeof spelling,
                                           step) == 0 &&
                sendable_path(spelling)) {
                path = spelling;
                p->path_step = step;
            }
        } else if (p->path_step == URL_STEP_NONE) {
            range_from_zero = true;
        }
    }
    if (strlen(path) >= URL_PATH_SIZE) return HTTP_ERR_PATH_TOO_LONG;

    u64 start = 0;
    u64 end = 0;
    int ret = http_pipe_get_request_range(p, &start, &end);
    if (ret != SUCCESS) return ret;
    u64 range_start = start == 0 && end == HTTP_PIPE_OPEN_END && !range_from_zero ? HTTP_RANGE_NONE : start;

    HTTP_RESOURCE* r = p->resource;
    // Cookies go only to the host they belong to: the caller's to the URL's host, a Set-Cookie of a
    // redirect answer back to the host that sent it.
    const char* cookie = http_resource_get_cookies_for_host(r, url->host);
    char host[HTTP_HOST_LINE_SIZE];
    http_host_line(url, host);
    // A small HTTP POST carries its first body piece in the same send as the head.
    u8* piece = nullptr;
    u32 piece_length = 0;
    if (is_mini(p) && p->post) {
        ret = mini_http_get_post_data(&p->head, &piece, &piece_length);
        if (ret != SUCCESS) return ret;
    }
    ret = http_create_request(&p->request_buffer, &p->request_buffer_size, path, r->referer, host,
                              80 /* no port of its own */, url->user, url->password, cookie, range_start, end,
                              is_mini(p) ? 1 : 0, p->post, reinterpret_cast<const char*>(piece), piece_length,
                              &p->request_length, r->accept_gzip, r->send_gzip, r->post_content_length);
    if (ret != SUCCESS) {
        // The piece goes back unsent.
        u32 done = 0;
        if (piece != nullptr) mini_http_notify_sent_data(&p->head, 0, &done);
        return ret;
    }
    p->send_head_bytes = p->request_length - piece_length;
    return SUCCESS;
}

int send_request(HTTP_PIPE* p) {
    int ret = SUCCESS;
    if (p->prepared && !p->use_redirect) {
        if (p->next_variant) return kStatusPreparedVariant;
        p->path_step = URL_STEP_NONE;
        u64 start = 0;
        u64 end = 0;
        ret = http_pipe_get_request_range(p, &start, &end);
    } else {
        // A prepared text names the host it was written for: after a redirect it is rebuilt as a
        // request of the redirect URL.
        ret = build_request(p);
    }
    if (ret != SUCCESS) return ret;
    p->state = HTTP_PIPE_STATE_SENDING;
    p->connection_requests++;
    p->answer_bytes = 0;
    ret = is_mini(p) ? socket_proxy_send_browser(p->socket, p->request_buffer, p->request_length, on_sent, p)
                     : socket_proxy_send(p->socket, p->request_buffer, p->request_length, on_sent, p);
    if (ret != SUCCESS) return ret;
    p->pending_operations++;
    yb_time_ms(&p->head.last_data_time);
    return SUCCESS;
}

void reset_response(HTTP_PIPE* p, bool keep_expected) {
    http_reset_respn_header(&p->response_head);
    http_pipe_reset_response_data(p, keep_expected);
}

// The body bytes of a small HTTP POST's send go to the client, which takes its piece back; 1 in
// *done once the whole declared body is out. The request head is not body: counting it would let
// the body look complete before its declared length was sent.
int notify_body_sent(HTTP_PIPE* p, u32 sent, u32* done) {
    u32 body = sent > p->send_head_bytes ? sent - p->send_head_bytes : 0;
    p->send_head_bytes = 0;
    return mini_http_notify_sent_data(&p->head, body, done);
}

// The next piece of a small HTTP POST's body, sent straight from the caller's buffer.
int send_body_piece(HTTP_PIPE* p) {
    u8* piece = nullptr;
    u32 length = 0;
    int ret = mini_http_get_post_data(&p->head, &piece, &length);
    if (ret != SUCCESS) return ret;
    // Nothing more to send while the server still waits for the declared length.
    if (piece == nullptr || length == 0) return HTTP_ERR_NO_DATA_BUFFER;
    p->state = HTTP_PIPE_STATE_SENDING;
    p->send_head_bytes = 0;
    ret = socket_proxy_send_browser(p->socket, reinterpret_cast<const char*>(piece), length, on_sent, p);
    if (ret != SUCCESS) {
        u32 done = 0;
        mini_http_notify_sent_data(&p->head, 0, &done);
        return ret;
    }
    p->pending_operations++;
    yb_time_ms(&p->head.last_data_time);
    return SUCCESS;
}

int on_sent(int result, u32 /*pending*/, const char* /*buffer*/, u32 sent, void* user) {
    auto* p = static_cast<HTTP_PIPE*>(user);
    bool mini_post = is_mini(p) && p->post;
    u32 done = 0;
    // A failed or cancelled send still gives the caller its piece back.
    if (mini_post && result != SUCCESS) notify_body_sent(p, sent, &done);
    if (!take_completion(p)) return SUCCESS;
    int ret = SUCCESS;
    if (p->state != HTTP_PIPE_STATE_SENDING) {
        ret = HTTP_ERR_WRONG_STATE;
    } else if (result != SUCCESS) {
        ret = http_pipe_connection_lost(p, result, false);
    } else {
        ret = request_sent(p, mini_post, sent);
    }
    if (ret != SUCCESS) http_pipe_fail(p, ret);
    return SUCCESS;
}

// A send completed: a POST body still short of its declared length goes on; otherwise the answer's
// head is read.
int request_sent(HTTP_PIPE* p, bool mini_post, u32 sent) {
    if (mini_post) {
        u32 done = 0;
        int ret = notify_body_sent(p, sent, &done);
        if (ret != SUCCESS) return ret;
        if (!done) return send_body_piece(p);
    }
    p->state = HTTP_PIPE_STATE_RECEIVING;
    reset_response(p, true);
    p->head_parsed = 0;
    return http_pipe_read_head(p);
}

// ---- answers ----

bool records_spelling(const URL_OBJECT* url) {
    return url->convert_step != URL_STEP_AS_GIVEN && url->convert_step != URL_STEP_NONE;
}

// A POST meets a redirect: 301, 302 and 303 fetch the new URL with GET and no body, as browsers
// do; 307 and 308 keep the method and send the body again from its first byte, which the small
// HTTP client can do when it kept the body. Never a request that declares a body it does not carry.
int redirect_post(HTTP_PIPE* p) {
    if (!p->post) return SUCCESS;
    const i32 status = p->response_head.status_code;
    if (status == 301 || status == 302 || status == 303) {
        p->post = 0;
        return SUCCESS;
    }
    return is_mini(p) ? mini_http_rewind_body(&p->head) : SUCCESS;
}

int redirect(HTTP_PIPE* p) {
    HTTP_RESPN_HEADER* h = &p->response_head;
    HTTP_RESOURCE* r = p->resource;
    // A chain that does not end (A to B to A) would reconnect for ever.
    if (++p->redirects > HTTP_PIPE_MAX_REDIRECTS) return HTTP_ERR_BAD_REDIRECT;
    int ret = redirect_post(p);
    if (ret != SUCCESS) return ret;
    const URL_OBJECT* base = http_pipe_target_url(p);
    char sender[URL_HOST_SIZE];
    memcpy(sender, base->host, sizeof sender);
    ret = http_resource_set_redirect_url(r, base, h->location, h->location_length);
    if (ret != SUCCESS) return ret;
    const URL_OBJECT* target = r->redirect_url;
    // Only the schemes a pipe or the task can fetch: never a file:// or other local target.
    if (target->type != URL_TYPE_HTTP && target->type != URL_TYPE_HTTPS && target->type != URL_TYPE_FTP)
        return HTTP_ERR_BAD_REDIRECT;
    if (p->prepared && !target->is_dynamic && !target->is_binary) return HTTP_ERR_BAD_REDIRECT;
    if (r->is_relation && !(h->location_length >= 7 && yb_strnicmp(h->location, "http://", 7) == 0))
        return HTTP_ERR_BAD_REDIRECT;

    if (target->type == URL_TYPE_FTP) {
        // Another protocol's source: the task opens it; this resource is done.
        const char* referer = r->referer;
        ret = pi_task_add_server_resource(dp_get_task_ptr(&p->head), dp_get_pipe_file_index(&p->head), h->location,
                                          h->location_length, referer,
                                          referer != nullptr ? static_cast<u32>(strlen(referer)) : 0, r->is_origin,
                                          RESOURCE_TYPE_FTP);
        return ret != SUCCESS ? ret : HTTP_ERR_REDIRECT_TO_TASK;
    }
    if (h->cookie != nullptr) {
        char line[HTTP_HEAD_BUFFER_MAX];
        u32 length = 0;
        if (http_header_get_cookie_line(h, line, sizeof line, &length) == SUCCESS && length > 0) {
            ret = http_resource_set_cookies_of_host(r, line, length, sender);
            if (ret != SUCCESS) return ret;
        }
    }
    reset_response(p, false);
    p->use_redirect = 1;
    p->redirect_pending = 1;
    p->head_parsed = 0;
    p->state = HTTP_PIPE_STATE_IDLE;
    return SUCCESS;
}

int take_answer(HTTP_PIPE* p) {
    HTTP_RESPN_HEADER* h = &p->response_head;
    HTTP_RESOURCE* r = p->resource;
    p->redirects = 0;
    URL_OBJECT* url = &r->url;
    if (!p->use_redirect && url->convert_step == URL_STEP_AS_GIVEN && p->path_step != URL_STEP_AS_GIVEN &&
        p->path_step != URL_STEP_NONE)
        url->convert_step = p->path_step;
    if (h->file_name != nullptr && !r->is_relation)
        http_resource_set_server_return_file_name(r, h->file_name, h->file_name_length);
    if (h->chunked) r->is_chunked = 1;
    if (!h->accept_ranges) {
        if (r->is_relation) return HTTP_ERR_RELATION;
        r->is_support_range = 0;
        p->head.is_support_range = 0;
    }
    if (!h->keep_alive) {
        p->connection_keep_alive = 0;
        r->is_keep_alive = 0;  // the server's last word, for the record; the next connection asks again
    }
    if (is_mini(p) && h->has_content_length && h->content_length == 0 && !h->chunked) return take_empty_answer(p);
    int ret = http_pipe_take_answer_body(p);
    if (ret == SUCCESS && is_mini(p)) mini_http_set_header(&p->head, h, h->status_code);
    return ret;
}

// An empty answer is a whole answer to a small HTTP request (a POST's acknowledgement, say), not
// the unusable file size it is for a download: nothing is left to fetch.
int take_empty_answer(HTTP_PIPE* p) {
    pi_set_file_size(&p->head, 0);
    mini_http_set_header(&p->head, &p->response_head, p->response_head.status_code);
    dp_clear_uncomplete_ranges_list(&p->head);
    dp_clear_download_range(&p->head);
    p->answer_done = 1;
    p->state = HTTP_PIPE_STATE_RANGES_DONE;
    return SUCCESS;
}

// 200 or 206.
int answer_ok(HTTP_PIPE* p) {
    HTTP_RESPN_HEADER* h = &p->response_head;
    if (h->binary != 0 || !http_pipe_is_binary_file(p)) return take_answer(p);
    // An HTML page where a file is expected.
    if (p->use_redirect) {
        // The redirect led to a page: ask the request URL again, in its next spelling if it has any.
        reset_response(p, false);
        p->use_redirect = 0;
        p->head_parsed = 0;
        const URL_OBJECT* url = &p->resource->url;
        bool has_mode = url->dir_encode_mode != URL_ENCODE_ASCII || url->file_encode_mode != URL_ENCODE_ASCII;
        if (!has_mode || records_spelling(url)) return HTTP_ERR_NO_MORE_VARIANTS;
        p->next_variant = 1;
        p->state = HTTP_PIPE_STATE_IDLE;
        return SUCCESS;
    }
    if (h->location != nullptr) return redirect(p);
    return take_answer(p);
}

int handle_status(HTTP_PIPE* p) {
    i32 status = p->response_head.status_code;
    switch (status) {
        case 200:
        case 206: return answer_ok(p);
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            if (p->response_head.location == nullptr) return HTTP_ERR_BAD_REDIRECT;
            return redirect(p);
        case 304: http_pipe_reset_response_data(p, false); return status;
        case 400:
        case 404:
            reset_response(p, false);
            if (records_spelling(http_pipe_target_url(p))) return status;
            p->next_variant = 1;
            p->state = HTTP_PIPE_STATE_IDLE;
            return SUCCESS;
        case 403:
            reset_response(p, false);
            p->head_parsed = 0;
            return status;
        case 407: reset_response(p, false); return HTTP_ERR_PROXY_AUTH;
        case 416: reset_response(p, false); return HTTP_ERR_RANGE_NOT_SATISFIABLE;
        case 502:
        case 503: reset_response(p, false); return HTTP_ERR_SERVER_BUSY;
        default: reset_response(p, false); return status;
    }
}

int head_bytes(HTTP_PIPE* p, u32 bytes, bool peer_closed) {
    int ret = http_header_add_read_bytes(&p->response_head, bytes);
    if (ret != SUCCESS) return ret;
    ret = http_parse_header(&p->response_head);
    if (ret == HTTP_ERR_HEAD_INCOMPLETE) {
        return peer_closed ? http_pipe_connection_lost(p, static_cast<int>(ERR_PEER_CLOSED), true) : SUCCESS;
    }
    if (ret != SUCCESS) return ret;
    p->head_parsed = 1;
    // The body, if any, is what came with the head.
    if (peer_closed) p->response_data.ended = 1;
    ret = handle_status(p);
    // The small HTTP client learns why the pipe ends before it fails.
    if (ret != SUCCESS && is_mini(p)) mini_http_set_header(&p->head, &p->response_head, ret);
    return ret;
}

int on_received(int result, u32 /*pending*/, char* /*buffer*/, u32 received, void* user) {
    auto* p = static_cast<HTTP_PIPE*>(user);
    p->response_data.reading = 0;
    if (!take_completion(p)) return SUCCESS;
    int ret = SUCCESS;
    bool peer_closed = result == ERR_PEER_CLOSED;
    if (p->state != HTTP_PIPE_STATE_RECEIVING) {
        ret = HTTP_ERR_WRONG_STATE;
    } else if (result != SUCCESS && !peer_closed) {
        ret = http_pipe_connection_lost(p, result, false);
    } else {
        // A close is the end of a body without length, or a broken connection: the body side and
        // http_pipe_connection_lost tell which.
        yb_time_ms(&p->head.last_data_time);
        p->answer_bytes += received;
        ret = p->head_parsed ? http_pipe_body_bytes(p, received, peer_closed) : head_bytes(p, received, peer_closed);
    }
    if (p->state == HTTP_PIPE_STATE_FAILED) return SUCCESS;
    if (ret != SUCCESS) {
        http_pipe_fail(p, ret);
        return SUCCESS;
    }
    do_next(p);
    return SUCCESS;
}

// ---- what follows a completed step ----

void do_next(HTTP_PIPE* p) {
    int ret = SUCCESS;
    switch (p->state) {
        case HTTP_PIPE_STATE_IDLE:
            if (p->next_variant) ret = p->path_step == URL_STEP_NONE ? HTTP_ERR_NO_MORE_VARIANTS : reconnect(p);
            else if (p->redirect_pending) ret = reconnect(p);
            break;
        case HTTP_PIPE_STATE_RECEIVING:
            if (!p->waiting_for_size) ret = http_pipe_continue_reading(p);
            break;
        case HTTP_PIPE_STATE_NEXT_REQUEST:
            // Bytes of the last answer still unread would be taken for the next answer's head.
            ret = p->connection_keep_alive && p->answer_done && !p->response_data.ended ? send_request(p)
                                                                                        : reconnect(p);
            break;
        case HTTP_PIPE_STATE_RANGES_DONE:
            if (!p->waiting_for_buffer && !p->waiting_for_size) pi_notify_dispatch_data_finish(&p->head);
            break;
        case HTTP_PIPE_STATE_RECONNECT: ret = reconnect(p); break;
        default: break;
    }
    if (ret != SUCCESS && p->state != HTTP_PIPE_STATE_FAILED) http_pipe_fail(p, ret);
}

int reconnect(HTTP_PIPE* p) {
    if (p->socket != kNoSocket) return http_pipe_close_connection(p);
    if (p->head.state == PIPE_STATE_FAILED) return p->last_error != 0 ? p->last_error : HTTP_ERR_WRONG_STATE;
    if (dp_get_uncomplete_ranges_list_size(&p->head) == 0 && !p->redirect_pending) {
        // Nothing left to fetch is no fault of the server: the pipe waits idle for its next
        // assignment, as it does when its connection closes with nothing left.
        p->state = HTTP_PIPE_STATE_IDLE;
        return SUCCESS;
    }
    return connect_socket(p);
}

// ---- closing ----

int finish_close_connection(HTTP_PIPE* p) {
    int ret = SUCCESS;
    if (p->socket != kNoSocket) ret = socket_proxy_close(p->socket);
    p->socket = kNoSocket;
    p->state = HTTP_PIPE_STATE_IDLE;
    p->connected = 0;
    p->head.state_change_time = 0;
    p->head.requested_end = 0;  // nothing is asked for on a closed connection
    if (p->closing) {
        destroy(p);
        return SUCCESS;
    }
    if (ret != SUCCESS) return ret;
    bool work_left = dp_get_uncomplete_ranges_list_size(&p->head) != 0 || p->redirect_pending || p->next_variant;
    if (p->head.state == PIPE_STATE_FAILED || !work_left) return SUCCESS;
    if (p->refetch_wait) {
        p->refetch_wait = 0;
        p->state = HTTP_PIPE_STATE_CONNECT_RETRY_WAIT;
        return start_timer(on_timer, 1, HTTP_PIPE_RETRY_INTERVAL_MS, kConnectRetryTimer, p, &p->connect_retry_timer);
    }
    return connect_socket(p);
}

void continue_close_connection(HTTP_PIPE* p) {
    if (p->pending_operations > 0) return;
    bool closing = p->closing != 0;
    int ret = finish_close_connection(p);
    if (!closing && ret != SUCCESS && p->state != HTTP_PIPE_STATE_FAILED) http_pipe_fail(p, ret);
}

void destroy(HTTP_PIPE* p) {
    if (p->live_prev != nullptr) p->live_prev->live_next = p->live_next;
    if (p->live_next != nullptr) p->live_next->live_prev = p->live_prev;
    if (g_live_chain == p) g_live_chain = p->live_next;
    reset_response(p, false);
    // The small client may now give back the buffers its caller lent this pipe.
    if (is_mini(p)) mini_http_notify_pipe_gone(&p->head);
    yb_free(p->request_buffer);
    uninit_pipe_info(&p->head);
    memset(p, 0, sizeof *p);
    mpool_free_slip(g_pool, p);
    --g_live_pipes;
}

// ---- timers ----

int on_timer(MSG_INFO* info, int result, i16 /*notice_left*/, u32 /*elapsed_ms*/, u32 /*msg_id*/) {
    auto* p = static_cast<HTTP_PIPE*>(info->user);
    u32 kind = info->device_id;
    if (kind == kConnectRetryTimer) p->connect_retry_timer = 0;
    if (kind == kBufferRetryTimer) p->buffer_retry_timer = 0;
    if (kind == kSizeRetryTimer) p->size_retry_timer = 0;
    if (p->closing) {
        if (p->connect_retry_timer == 0 && p->buffer_retry_timer == 0 && p->size_retry_timer == 0)
            http_pipe_close(&p->head);
        return SUCCESS;
    }
    if (result != MSG_TIMEOUT || p->state == HTTP_PIPE_STATE_FAILED) return SUCCESS;
    int ret = SUCCESS;
    if (kind == kConnectRetryTimer) {
        if (p->state == HTTP_PIPE_STATE_CONNECT_RETRY_WAIT) ret = connect_socket(p);
    } else if (kind == kBufferRetryTimer) {
        // Reading on asks for the buffer again and moves in what waits for it.
        p->waiting_for_buffer = 0;
        pipe_set_err_get_buffer(&p->head, 0);
        do_next(p);
    } else if (kind == kSizeRetryTimer) {
        ret = http_pipe_size_retry(p);
        if (ret == SUCCESS && p->state != HTTP_PIPE_STATE_FAILED && !p->waiting_for_size) do_next(p);
    }
    if (ret != SUCCESS && p->state != HTTP_PIPE_STATE_FAILED) http_pipe_fail(p, ret);
    return SUCCESS;
}

}  // namespace
