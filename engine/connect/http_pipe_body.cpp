// HTTP pipe body: request ranges, size checks, buffers, reads, early bytes, delivery and the range
// logic after each delivery.
#include "engine/connect/http_pipe_body.h"

#include <string.h>

#include "async/socket_proxy.h"
#include "engine/connect/http_errors.h"
#include "engine/connect/pipe_interface.h"
#include "platform/errors.h"
#include "platform/range.h"

namespace {

constexpr u32 kAllUnits = 0xFFFFFFFFu;
constexpr int kOwnerSizeNotYet = 6160;   // the owner cannot take a file size yet: ask again later
constexpr u64 kSmallOwnerSize = 10240;   // an owner that knows more than this ...
constexpr u64 kTinyNewSize = 1024;       // ... does not take a new size below this from the origin
constexpr u32 kHtmlSearchBytes = 254;
constexpr u32 kHtmlMinBytes = 14;        // fewer bytes cannot hold a marker worth the search

const char* const kHtmlMarkers[] = {"<!DOCTYPE HTML", "<!DOCTYPE html", "<html>\r\n<head>\r\n"};

bool is_relation(const HTTP_PIPE* p) { return p->resource->is_relation != 0; }

// An error page where the file was expected: one of the markers near the start of the body.
bool has_html_marker(const void* bytes, u32 length) {
    if (bytes == nullptr) return false;
    if (length > kHtmlSearchBytes) length = kHtmlSearchBytes;
    for (const char* marker : kHtmlMarkers) {
        if (memmem(bytes, length, marker, strlen(marker)) != nullptr) return true;
    }
    return false;
}

bool html_where_binary_expected(HTTP_PIPE* p) {
    return p->response_head.binary == 0 && http_pipe_is_binary_file(p);
}

void set_can_download_ranges(HTTP_PIPE* p, u64 size) {
    if (is_relation(p)) return;
    dp_clear_can_download_ranges_list(&p->head);
    RANGE all = {0, compute_unit_num(size)};
    dp_add_can_download_ranges(&p->head, &all);
    // An open assignment made before the size was known ends at the end of the file.
    dp_adjust_uncomplete_2_can_download_ranges(&p->head);
    HTTP_RESPN_DATA* d = &p->response_data;
    if (p->request_start < size && d->expected > size - p->request_start) d->expected = size - p->request_start;
}

int offer_size(HTTP_PIPE* p, u64 size) {
    int ret = pi_set_file_size(&p->head, size);
    if (ret == kOwnerSizeNotYet) {
        p->waiting_for_size = 1;
        return http_pipe_start_size_timer(p);
    }
    if (ret != SUCCESS) return HTTP_ERR_UNWANTED_ANSWER;
    if (p->size_from_data && !p->prepared) pi_task_get_file_size_after_data(dp_get_task_ptr(&p->head));
    return SUCCESS;
}

int check_taken_answer(HTTP_PIPE* p);
int parse_body(HTTP_PIPE* p);
int get_buffer(HTTP_PIPE* p);
int move_early_bytes(HTTP_PIPE* p);
int parse_file_content(HTTP_PIPE* p);
int down_range_success(HTTP_PIPE* p);
int update_down_range(HTTP_PIPE* p, const RANGE* delivered, u64 end);

}  // namespace

// ---- ranges ----

u64 http_pipe_get_file_size(HTTP_PIPE* p) {
    if (p->resource->server_file_size != 0 && !is_relation(p)) return p->resource->server_file_size;
    return pi_get_file_size(&p->head);
}

int http_pipe_get_request_range(HTTP_PIPE* p, u64* start_out, u64* end_out) {
    RANGE head = {0, 0};
    dp_get_uncomplete_ranges_head_range(&p->head, &head);
    if (head.num == 0) return HTTP_ERR_BAD_RANGE;
    u64 size = http_pipe_get_file_size(p);
    u64 start = get_data_pos_from_index(head.index);
    if (size != 0 && !is_relation(p) && start >= size) return HTTP_ERR_BAD_RANGE;
    u64 length = static_cast<u64>(head.num) * DATA_UNIT_SIZE;
    u64 end = start + length;
    bool open_head = head.index == 0 && head.num == kAllUnits;
    if (open_head || size == 0 || end >= size || !p->resource->is_support_range) end = HTTP_PIPE_OPEN_END;

    HTTP_RESPN_DATA* d = &p->response_data;
    d->expected = length;
    d->received = 0;
    p->request_start = start;
    p->request_end = end;
    p->ranges_changed = 0;
    u32 setting = http_get_every_time_reveive_range_num();
    RANGE current = {head.index, head.num < setting ? head.num : setting};
    dp_set_download_range(&p->head, &current);
    *start_out = start;
    *end_out = end;
    return SUCCESS;
}

int http_pipe_get_down_range(HTTP_PIPE* p) {
    RANGE head = {0, 0};
    dp_get_uncomplete_ranges_head_range(&p->head, &head);
    if (head.num == 0) {
        dp_clear_download_range(&p->head);
        return SUCCESS;
    }
    u64 size = http_pipe_get_file_size(p);
    if (size != 0 && !is_relation(p) && get_data_pos_from_index(head.index) >= size) return HTTP_ERR_BAD_RANGE;
    u32 setting = http_get_every_time_reveive_range_num();
    RANGE current = {head.index, head.num < setting ? head.num : setting};
    dp_set_download_range(&p->head, &current);
    if (head.num > setting) return SUCCESS;
    if (p->resource->is_support_range) {
        // Asked while data still flows, so that the next assignment is there when this one ends.
        pi_notify_dispatch_data_finish(&p->head);
        return SUCCESS;
    }
    // The server streams the rest of the file anyway: take every unit it has from here on.
    for (const RANGE_NODE* n = p->head.can_download_ranges.head; n != nullptr; n = n->next) {
        u64 node_end = static_cast<u64>(n->range.index) + n->range.num;
        if (node_end <= current.index) continue;
        u32 first = n->range.index > current.index ? n->range.index : current.index;
        RANGE rest = {first, static_cast<u32>(node_end - first)};
        dp_add_uncomplete_ranges(&p->head, &rest);
    }
    return SUCCESS;
}

// ---- file size ----

int http_pipe_is_binary_file(HTTP_PIPE* p) {
    int type = pi_get_file_type(&p->head);
    if (type == 1) return 1;
    if (type == 2) return 0;
    if (p->response_head.binary == 1) return 1;
    const URL_OBJECT* redirect = p->resource->redirect_url;
    if (redirect != nullptr && redirect->is_binary) return 1;
    return p->resource->url.is_binary ? 1 : 0;
}

int http_pipe_set_file_size(HTTP_PIPE* p, u64 size) {
    HTTP_RESOURCE* r = p->resource;
    HTTP_RESPN_DATA* d = &p->response_data;
    if (size == 0) {
        if (!r->is_origin) return HTTP_ERR_UNWANTED_ANSWER;
        if (!p->response_head.chunked) {
            // An empty answer is the file only while its size is not known: an origin that answers
            // with nothing for a file known to have data must not empty it.
            if (pi_get_file_size(&p->head) == 0) pi_set_file_size(&p->head, 0);
            return HTTP_ERR_UNWANTED_ANSWER;
        }
    }
    if (size != r->server_file_size) {
        if (is_relation(p)) return SUCCESS;
        u64 owner_size = pi_get_file_size(&p->head);
        if (size == owner_size) {
            r->server_file_size = size;
        } else {
            // A mirror that reports another size is not the same file.
            if (!r->is_origin) return HTTP_ERR_UNWANTED_ANSWER;
            r->server_file_size = size;
            if (html_where_binary_expected(p)) {
                bool page = d->early_bytes > kHtmlMinBytes ? has_html_marker(d->early, d->early_bytes)
                                                            : d->filled > kHtmlMinBytes &&
                                                                  has_html_marker(d->data_buffer, d->filled);
                if (page) return HTTP_ERR_UNWANTED_ANSWER;
            }
            if (owner_size > kSmallOwnerSize && size < kTinyNewSize) return HTTP_ERR_UNWANTED_ANSWER;
        }
        int ret = offer_size(p, size);
        if (ret != SUCCESS || p->waiting_for_size) return ret;
    }
    set_can_download_ranges(p, size);
    return SUCCESS;
}

int http_pipe_size_retry(HTTP_PIPE* p) {
    p->waiting_for_size = 0;
    if (p->state != HTTP_PIPE_STATE_RECEIVING && p->state != HTTP_PIPE_STATE_RANGES_DONE)
        return HTTP_ERR_SIZE_RETRY_STATE;
    u64 size = p->resource->server_file_size;
    u64 owner_size = pi_get_file_size(&p->head);
    if (size != owner_size) {
        if (owner_size > kSmallOwnerSize && size < kTinyNewSize) return HTTP_ERR_UNWANTED_ANSWER;
        int ret = offer_size(p, size);
        if (ret != SUCCESS || p->waiting_for_size) return ret;
    }
    set_can_download_ranges(p, size);
    if (p->state == HTTP_PIPE_STATE_RECEIVING && p->head_parsed) return parse_body(p);
    return SUCCESS;
}

// ---- the answer's body ----

int http_pipe_take_answer_body(HTTP_PIPE* p) {
    HTTP_RESPN_HEADER* h = &p->response_head;
    HTTP_RESPN_DATA* d = &p->response_data;
    d->early = h->body;
    d->early_bytes = h->body_length;
    if (h->has_content_length && h->content_length < d->early_bytes) d->early_bytes = static_cast<u32>(h->content_length);
    if (h->has_content_range_total && h->content_range_total < d->early_bytes)
        d->early_bytes = static_cast<u32>(h->content_range_total);
    d->answer_end = h->has_content_length ? p->request_start + h->content_length : HTTP_PIPE_OPEN_END;
    int ret = check_taken_answer(p);
    if (ret != SUCCESS) return ret;
    return parse_body(p);
}

int http_pipe_continue_reading(HTTP_PIPE* p) {
    if (!p->head_parsed) {
        http_header_discard_excrescent(&p->response_head);
        return http_pipe_read_head(p);
    }
    if (p->waiting_for_buffer) return SUCCESS;
    HTTP_RESPN_DATA* d = &p->response_data;
    if (d->data_buffer == nullptr) {
        int ret = get_buffer(p);
        if (ret != SUCCESS || d->data_buffer == nullptr) return ret;
    }
    u64 length = socket_proxy_get_p2s_recv_block_size();
    if (d->wanted - d->filled < length) length = d->wanted - d->filled;
    if (d->expected - d->received < length) length = d->expected - d->received;
    if (length == 0) return HTTP_ERR_BODY_TOO_LARGE;
    return http_pipe_read_body(p, reinterpret_cast<char*>(d->data_buffer) + d->filled, static_cast<u32>(length),
                               p->response_head.has_content_length != 0);
}

int http_pipe_body_bytes(HTTP_PIPE* p, u32 bytes, bool peer_closed) {
    HTTP_RESPN_DATA* d = &p->response_data;
    d->received += bytes;
    d->filled += bytes;
    if (bytes > 0) add_speed_record(&p->speed, bytes);
    if (peer_closed) d->ended = 1;
    return parse_file_content(p);
}

int http_pipe_buffer_retry(HTTP_PIPE* p) {
    HTTP_RESPN_DATA* d = &p->response_data;
    if (d->data_buffer == nullptr) {
        int ret = get_buffer(p);
        if (ret != SUCCESS || d->data_buffer == nullptr) return ret;
    }
    if (d->early_bytes == 0) return SUCCESS;
    int ret = move_early_bytes(p);
    if (ret != SUCCESS) return ret;
    return parse_file_content(p);
}

void http_pipe_reset_response_data(HTTP_PIPE* p, bool keep_expected) {
    HTTP_RESPN_DATA* d = &p->response_data;
    if (d->data_buffer != nullptr) pi_free_data_buffer(&p->head, &d->data_buffer, d->granted);
    u64 expected = d->expected;
    memset(d, 0, sizeof *d);
    d->answer_end = HTTP_PIPE_OPEN_END;
    if (keep_expected) d->expected = expected;
}

namespace {

// Length and range of a taken answer against the request and the file size.
int check_taken_answer(HTTP_PIPE* p) {
    HTTP_RESPN_HEADER* h = &p->response_head;
    HTTP_RESPN_DATA* d = &p->response_data;
    HTTP_RESOURCE* r = p->resource;
    bool has_length = h->has_content_length != 0;
    u64 length = h->content_length;
    if (has_length && length == 0 && !r->is_origin) return HTTP_ERR_UNWANTED_ANSWER;
    u64 owner_size = pi_get_file_size(&p->head);
    int ret = SUCCESS;
    if (p->request_start == 0 && !h->has_content_range_total) {
        if (has_length && (p->request_end == HTTP_PIPE_OPEN_END || owner_size == 0)) {
            ret = http_pipe_set_file_size(p, length);
            if (ret != SUCCESS) return ret;
        }
    } else if (p->request_start > 0 && !is_relation(p) && has_length) {
        u64 file_size = h->has_content_range_total ? h->content_range_total
                        : owner_size != 0          ? owner_size
                                                   : r->server_file_size;
        u64 start = p->request_start;
        if (file_size != 0 && start < file_size) {
            if (file_size - start < length) {
                // The server sent from byte 0: the range was ignored.
                r->is_support_range = 0;
                p->head.is_support_range = 0;
                return HTTP_ERR_RANGE_IGNORED;
            }
            if (file_size - start >= d->expected && length < d->expected) return HTTP_ERR_UNWANTED_ANSWER;
        }
    }
    if (has_length && length < d->expected) d->expected = length;
    if (h->has_content_range_total) {
        if (h->content_range_total == 0) return HTTP_ERR_UNWANTED_ANSWER;
        if (h->content_range_total != owner_size) return http_pipe_set_file_size(p, h->content_range_total);
    }
    return SUCCESS;
}

// The body step after the head, or once the size is taken: a buffer, the early bytes into it, and
// the content step. Without early bytes reading simply goes on.
int parse_body(HTTP_PIPE* p) {
    HTTP_RESPN_DATA* d = &p->response_data;
    if (p->waiting_for_size || p->waiting_for_buffer || d->early_bytes == 0) return SUCCESS;
    if (d->data_buffer == nullptr) {
        int ret = get_buffer(p);
        if (ret != SUCCESS || d->data_buffer == nullptr) return ret;
    }
    int ret = move_early_bytes(p);
    if (ret != SUCCESS) return ret;
    return parse_file_content(p);
}

int get_buffer(HTTP_PIPE* p) {
    HTTP_RESPN_DATA* d = &p->response_data;
    RANGE current = {0, 0};
    dp_get_download_range(&p->head, &current);
    u64 wanted = static_cast<u64>(current.num) * DATA_UNIT_SIZE;
    u64 left = d->expected > d->received ? d->expected - d->received : 0;
    if (wanted > left) wanted = left;
    if (wanted == 0) return HTTP_ERR_BAD_RANGE;
    d->wanted = static_cast<u32>(wanted);
    d->granted = d->wanted;
    d->filled = 0;
    u8* buffer = nullptr;
    u32 length = d->wanted;
    int ret = pi_get_data_buffer(&p->head, &buffer, &length);
    if (ret != SUCCESS || buffer == nullptr) {
        // Not an error: the pool is short for now; ask again in a second.
        p->waiting_for_buffer = 1;
        pipe_set_err_get_buffer(&p->head, 1);
        return http_pipe_start_buffer_timer(p);
    }
    d->data_buffer = buffer;
    d->granted = length;
    return SUCCESS;
}

int move_early_bytes(HTTP_PIPE* p) {
    HTTP_RESPN_DATA* d = &p->response_data;
    u32 early = d->early_bytes;
    if (d->received + early > d->expected || d->filled + early > d->wanted) return HTTP_ERR_BODY_TOO_LARGE;
    memcpy(d->data_buffer + d->filled, d->early, early);
    d->filled += early;
    d->received += early;
    add_speed_record(&p->speed, early);
    d->early = nullptr;
    d->early_bytes = 0;
    return SUCCESS;
}

// Whether the buffer is handed over now or reading goes on.
int parse_file_content(HTTP_PIPE* p) {
    HTTP_RESPN_DATA* d = &p->response_data;
    if (!d->content_checked && d->filled > 0) {
        d->content_checked = 1;
        if (html_where_binary_expected(p) && has_html_marker(d->data_buffer, d->filled))
            return HTTP_ERR_UNWANTED_ANSWER;
    }
    bool ended_without_length = d->ended && !p->response_head.has_content_length;
    if (d->filled == d->wanted || d->received >= d->expected || ended_without_length) return down_range_success(p);
    return SUCCESS;
}

int down_range_success(HTTP_PIPE* p) {
    HTTP_RESPN_DATA* d = &p->response_data;
    if (d->data_buffer == nullptr) return HTTP_ERR_NO_DATA_BUFFER;
    RANGE current = {0, 0};
    dp_get_download_range(&p->head, &current);
    u32 length = d->wanted;
    if (d->received >= d->expected || (d->ended && !p->response_head.has_content_length)) {
        // The answer ends inside the range: only the units its bytes touch are delivered.
        length = d->filled;
        u32 units = compute_unit_num(length);
        if (units > 0 && units < current.num) current.num = units;
        if (d->ended) d->expected = d->received;
    }
    u8* buffer = d->data_buffer;
    u32 granted = d->granted;
    d->data_buffer = nullptr;
    d->granted = 0;
    d->wanted = 0;
    d->filled = 0;
    pi_put_data(&p->head, &current, &buffer, length, granted, &p->resource->head);
    u64 end = get_data_pos_from_index(current.index) + length;
    return update_down_range(p, &current, end);
}

// After a delivery ending at byte `end`: the same answer goes on, the next request follows, the
// pipe reconnects, or the assigned ranges are done.
int update_down_range(HTTP_PIPE* p, const RANGE* delivered, u64 end) {
    HTTP_RESPN_DATA* d = &p->response_data;
    dp_delete_uncomplete_ranges(&p->head, delivered);
    dp_clear_download_range(&p->head);
    p->answer_done = d->answer_end != HTTP_PIPE_OPEN_END && d->answer_end <= end;
    int ret = http_pipe_get_down_range(p);
    if (ret != SUCCESS) return ret;
    RANGE next = {0, 0};
    dp_get_download_range(&p->head, &next);
    if (next.num != 0) {
        u64 start = get_data_pos_from_index(next.index);
        u64 length = static_cast<u64>(next.num) * DATA_UNIT_SIZE;
        if (start == end && start + length <= p->request_end && !p->answer_done) {
            // The answer in flight carries the next range too.
            if (d->received == d->expected) d->expected += length;
            if (d->expected - d->received < length) d->expected = d->received + length;
            if (d->answer_end != HTTP_PIPE_OPEN_END && d->expected > d->answer_end - p->request_start)
                d->expected = d->answer_end - p->request_start;
            p->ranges_changed = 0;
            return SUCCESS;
        }
        if (start == p->request_end || (start > end && p->request_end == end)) {
            if (!p->resource->is_support_range) return HTTP_ERR_RANGE_IGNORED;
            p->ranges_changed = 1;
            p->state = HTTP_PIPE_STATE_NEXT_REQUEST;
            return SUCCESS;
        }
        // A gap or a jump back: the answer in flight is abandoned.
        p->ranges_changed = 1;
        p->state = HTTP_PIPE_STATE_RECONNECT;
        return SUCCESS;
    }
    p->state = HTTP_PIPE_STATE_RANGES_DONE;
    // A connection that would go on sending, or that the server closes, is not kept for the next
    // request; the owner is then told here, as the pipe is idle and the next step asks nothing.
    if (p->connected && (!p->answer_done || !p->resource->is_keep_alive)) {
        ret = http_pipe_close_connection(p);
        if (ret != SUCCESS) return ret;
        if (!p->waiting_for_size && p->state == HTTP_PIPE_STATE_IDLE) pi_notify_dispatch_data_finish(&p->head);
    }
    return SUCCESS;
}

}  // namespace
