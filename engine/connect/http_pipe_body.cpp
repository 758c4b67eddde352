// HTTP pipe body: request ranges, size checks, buffers, reads, early bytes, chunked decoding,
// delivery and the range logic after each delivery, relation block maps.
#include "engine/connect/http_pipe_body.h"

#include <string.h>

#include "async/op_handlers.h"
#include "async/socket_proxy.h"
#include "engine/connect/http_errors.h"
#include "engine/connect/pipe_interface.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/range.h"

namespace {

constexpr u32 kAllUnits = 0xFFFFFFFFu;
constexpr int kOwnerSizeNotYet = 6160;   // the owner cannot take a file size yet: ask again later
constexpr u64 kSmallOwnerSize = 10240;   // an owner that knows more than this ...
constexpr u64 kTinyNewSize = 1024;       // ... does not take a new size below this from the origin
constexpr u32 kHtmlSearchBytes = 254;
constexpr u32 kHtmlMinBytes = 14;        // fewer bytes cannot hold a marker worth the search
constexpr u32 kFirstSizeLineRead = 8;    // "\r\n" + a 4-digit size + "\r\n": one chunk of up to 64 KiB
constexpr u32 kMaxSizeDigits = 16;       // a u64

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

// The answer is over by its own framing: the last chunk came, or a body without length ended with
// the connection.
bool answer_ended(const HTTP_PIPE* p) {
    const HTTP_RESPN_DATA* d = &p->response_data;
    if (d->chunked != nullptr) return d->chunked->state == HTTP_CHUNKED_LAST;
    return d->ended && !p->response_head.has_content_length;
}

// Neither a Content-Length nor a Content-Range total told the answer's size: only its end does.
bool carried_no_length(const HTTP_PIPE* p) {
    return !p->response_head.has_content_length && !p->response_head.has_content_range_total;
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

// A position of the task's file in the larger file of a relation resource.
int map_relation_pos(HTTP_PIPE* p, u64 position, u64* out) {
    const HTTP_RESOURCE* r = p->resource;
    if (pi_task_origion_pos_to_relation_pos(r->relation_block_map, r->relation_block_count, position, out) != 0)
        return HTTP_ERR_RELATION;
    return SUCCESS;
}

int check_taken_answer(HTTP_PIPE* p);
int place_range_answer(HTTP_PIPE* p);
u32 pass_over_skipped(HTTP_RESPN_DATA* d, u8* at, u32 bytes);
int get_buffer(HTTP_PIPE* p);
bool has_pending_input(const HTTP_PIPE* p);
int move_pending_input(HTTP_PIPE* p);
int read_chunked(HTTP_PIPE* p);
int line_bytes_arrived(HTTP_PIPE* p, u32 bytes);
int parse_file_content(HTTP_PIPE* p);
int down_range_success(HTTP_PIPE* p);
int update_down_range(HTTP_PIPE* p, const RANGE* delivered, u64 end);

}  // namespace

// ---- ranges ----

u32 http_pipe_request_floor(u64 file_size) {
    const u64 share = compute_unit_num(file_size) / HTTP_PIPE_REQUEST_FLOOR_SHARE;
    return share > HTTP_PIPE_REQUEST_FLOOR_UNITS ? static_cast<u32>(share) : static_cast<u32>(HTTP_PIPE_REQUEST_FLOOR_UNITS);
}

u64 http_pipe_get_file_size(HTTP_PIPE* p) {
    if (p->resource->server_file_size != 0 && !is_relation(p)) return p->resource->server_file_size;
    return pi_get_file_size(&p->head);
}

int http_pipe_get_request_range(HTTP_PIPE* p, u64* start_out, u64* end_out) {
    RANGE head = {0, 0};
    dp_get_uncomplete_ranges_head_range(&p->head, &head);
    if (head.num == 0) return HTTP_ERR_BAD_RANGE;
    bool relation = is_relation(p);
    u64 size = http_pipe_get_file_size(p);
    u64 start = get_data_pos_from_index(head.index);
    if (size != 0 && !relation && start >= size) return HTTP_ERR_BAD_RANGE;
    bool open_head = head.index == 0 && head.num == kAllUnits;
    u32 units = head.num;
    if (!open_head && !relation && size != 0 && p->resource->is_support_range && !p->prepared) {
        // Half of a long head at a time: the rest can go to another pipe without a cut request.
        const u32 floor = http_pipe_request_floor(size);
        if (units > 2 * floor) units = units / 2 > floor ? units / 2 : floor;
    }
    u64 length = static_cast<u64>(units) * DATA_UNIT_SIZE;
    u64 end = start + length;
    if (relation) {
        // A piece of a larger file: the end must be exact, or the server sends the rest of that file.
        bool to_top = static_cast<u64>(head.index) + head.num >= kAllUnits;
        if (open_head || (size == 0 && to_top)) return HTTP_ERR_BAD_RANGE;
        if (size != 0 && end > size) end = size;
    } else if (open_head || size == 0 || end >= size || !p->resource->is_support_range) {
        end = HTTP_PIPE_OPEN_END;
    }

    HTTP_RESPN_DATA* d = &p->response_data;
    d->expected = end != HTTP_PIPE_OPEN_END ? end - start : length;
    d->received = 0;
    if (relation) {
        u64 mapped = 0;
        int ret = map_relation_pos(p, start, &mapped);
        if (ret != SUCCESS) return ret;
        end = end - start + mapped;
        start = mapped;
    }
    p->request_start = start;
    p->request_end = end;
    p->ranges_changed = 0;
    // What the server will send: to the end of the file for an open request.
    const u64 asked_end = static_cast<u64>(head.index) + units;
    if (relation) p->head.requested_end = 0;
    else if (end == HTTP_PIPE_OPEN_END || asked_end > kAllUnits) p->head.requested_end = kAllUnits;
    else p->head.requested_end = static_cast<u32>(asked_end);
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

void http_pipe_correct_uncomplete_head_range_for_not_support_range(HTTP_PIPE* p) {
    if (p->resource->is_support_range) return;
    RANGE head = {0, 0};
    dp_get_uncomplete_ranges_head_range(&p->head, &head);
    if (head.num == 0 || head.index == 0) return;
    // The units before the head join it: the list merges touching runs.
    RANGE before = {0, head.index};
    dp_add_uncomplete_ranges(&p->head, &before);
}

int http_relation_pipe_add_range(HTTP_PIPE* p) {
    const HTTP_RESOURCE* r = p->resource;
    u64 previous_end = 0;
    u64 previous_units_end = 0;
    bool first = true;
    for (u32 i = 0; i < r->relation_block_count; ++i) {
        const HTTP_RELATION_BLOCK& block = r->relation_block_map[i];
        if (!first && block.task_offset < previous_end) return -1;
        u64 end = block.task_offset + block.length;
        u64 first_unit = (block.task_offset + DATA_UNIT_SIZE - 1) / DATA_UNIT_SIZE;
        u64 end_unit = end / DATA_UNIT_SIZE;
        if (!first && first_unit == previous_units_end) first_unit++;
        if (end_unit > kAllUnits) end_unit = kAllUnits;
        if (first_unit < end_unit) {
            RANGE units = {static_cast<u32>(first_unit), static_cast<u32>(end_unit - first_unit)};
            dp_add_can_download_ranges(&p->head, &units);
        }
        previous_end = end;
        previous_units_end = end_unit;
        first = false;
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
    u64 owner_size = pi_get_file_size(&p->head);
    if (size == 0) {
        if (!r->is_origin) return HTTP_ERR_UNWANTED_ANSWER;
        // An empty answer is the file only while its size is not known: an origin that answers
        // with nothing for a file known to have data must not empty it.
        if (owner_size != 0) return HTTP_ERR_UNWANTED_ANSWER;
        if (!p->response_head.chunked) {
            pi_set_file_size(&p->head, 0);
            return HTTP_ERR_UNWANTED_ANSWER;
        }
        // An empty chunked answer is an empty file: the owner is told like of any other size.
        int ret = offer_size(p, 0);
        if (ret == SUCCESS && !p->waiting_for_size) set_can_download_ranges(p, 0);
        return ret;
    }
    if (size != r->server_file_size) {
        if (is_relation(p)) return SUCCESS;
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
    return SUCCESS;
}

// ---- the answer's body ----

int http_pipe_take_answer_body(HTTP_PIPE* p) {
    HTTP_RESPN_HEADER* h = &p->response_head;
    HTTP_RESPN_DATA* d = &p->response_data;
    d->early = h->body;
    d->early_bytes = h->body_length;
    if (h->chunked) {
        void* decoder = nullptr;
        int ret = yb_malloc(sizeof(HTTP_CHUNKED), &decoder);
        if (ret != SUCCESS) return ret;
        memset(decoder, 0, sizeof(HTTP_CHUNKED));
        d->chunked = static_cast<HTTP_CHUNKED*>(decoder);
    } else {
        // Bytes past the announced body are not the file's.
        if (h->has_content_length && h->content_length < d->early_bytes)
            d->early_bytes = static_cast<u32>(h->content_length);
        if (h->has_content_range_total && h->content_range_total < d->early_bytes)
            d->early_bytes = static_cast<u32>(h->content_range_total);
    }
    d->answer_end = h->has_content_length ? p->request_start + h->content_length : HTTP_PIPE_OPEN_END;
    return check_taken_answer(p);
}

int http_pipe_continue_reading(HTTP_PIPE* p) {
    if (!p->head_parsed) {
        http_header_discard_excrescent(&p->response_head);
        return http_pipe_read_head(p);
    }
    HTTP_RESPN_DATA* d = &p->response_data;
    // What already came goes first; each full buffer is handed over, and the answer may end here.
    while (has_pending_input(p)) {
        if (p->waiting_for_buffer || p->waiting_for_size || p->state != HTTP_PIPE_STATE_RECEIVING) return SUCCESS;
        if (d->data_buffer == nullptr) {
            int ret = get_buffer(p);
            if (ret != SUCCESS || d->data_buffer == nullptr) return ret;
        }
        int ret = move_pending_input(p);
        if (ret == SUCCESS) ret = parse_file_content(p);
        if (ret != SUCCESS) return ret;
    }
    if (p->waiting_for_buffer || p->waiting_for_size || p->state != HTTP_PIPE_STATE_RECEIVING) return SUCCESS;
    if (d->ended) return http_pipe_connection_lost(p, static_cast<int>(ERR_PEER_CLOSED), true);
    if (d->chunked != nullptr) return read_chunked(p);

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
    HTTP_CHUNKED* c = d->chunked;
    if (bytes > 0) add_speed_record(&p->speed, bytes);
    if (peer_closed) d->ended = 1;
    if (c != nullptr && c->line_read) {
        c->line_read = 0;
        int ret = line_bytes_arrived(p, bytes);
        if (ret != SUCCESS) return ret;
    } else {
        const u32 kept = pass_over_skipped(d, d->data_buffer + d->filled, bytes);
        d->received += kept;
        d->filled += kept;
        if (c != nullptr) {
            c->chunk_received += bytes;
            if (c->chunk_received == c->chunk_size) c->state = HTTP_CHUNKED_SIZE_LINE;
        }
    }
    return parse_file_content(p);
}

int http_pipe_force_put_data(HTTP_PIPE* p) {
    HTTP_RESPN_DATA* d = &p->response_data;
    if (d->data_buffer == nullptr || d->filled == 0 || d->reading)
        return d->early_bytes > 0 ? HTTP_ERR_BODY_TOO_LARGE : HTTP_ERR_NO_DATA_BUFFER;
    RANGE current = {0, 0};
    dp_get_download_range(&p->head, &current);
    u32 units = compute_unit_num(d->filled);
    if (units < current.num) current.num = units;
    u8* buffer = d->data_buffer;
    u32 length = d->filled;
    u32 granted = d->granted;
    d->data_buffer = nullptr;
    d->granted = 0;
    d->wanted = 0;
    d->filled = 0;
    return pi_put_data(&p->head, &current, &buffer, length, granted, &p->resource->head);
}

void http_pipe_reset_response_data(HTTP_PIPE* p, bool keep_expected) {
    HTTP_RESPN_DATA* d = &p->response_data;
    if (d->data_buffer != nullptr) pi_free_data_buffer(&p->head, &d->data_buffer, d->granted);
    yb_free(d->chunked);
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
    // One download takes one version of the origin's file.
    if (r->is_origin && !is_relation(p) && p->head.mini_http_id == 0) {
        const u32 changed = p->sent_if_range && h->status_code == 200 ? 1 : 0;
        int ret = pi_task_check_origin_version(&p->head, h->etag, h->etag_length, h->last_modified,
                                               h->last_modified_length, changed);
        if (ret != SUCCESS) return ret;
    }
    u64 owner_size = pi_get_file_size(&p->head);
    u64 start = p->request_start;
    int ret = SUCCESS;
    if (h->status_code == 206) {
        // Its Content-Range says where the body belongs; the length checks below assume the
        // request's start.
        ret = place_range_answer(p);
        if (ret != SUCCESS) return ret;
    } else if (is_relation(p)) {
        u64 file_size = h->has_content_range_total ? h->content_range_total : r->server_file_size;
        if (has_length && file_size != 0 && start < file_size) {
            if (file_size - start < length) return HTTP_ERR_RELATION;
            if (file_size - start >= d->expected && length < d->expected) return HTTP_ERR_RELATION;
        }
    } else if (start == 0 && !h->has_content_range_total) {
        if (has_length && (p->request_end == HTTP_PIPE_OPEN_END || owner_size == 0)) {
            ret = http_pipe_set_file_size(p, length);
            if (ret != SUCCESS) return ret;
        }
    } else if (start > 0) {
        u64 file_size = h->has_content_range_total ? h->content_range_total
                        : owner_size != 0          ? owner_size
                                                   : r->server_file_size;
        // Without a Content-Range, and with nothing to weigh the length against, the body's place
        // in the file is unknown: a server that ignored the range sends it from byte 0.
        bool unplaceable = !h->has_content_range_total && (!has_length || file_size == 0);
        if (unplaceable || (has_length && file_size != 0 && start < file_size && file_size - start < length)) {
            r->is_support_range = 0;
            p->head.is_support_range = 0;
            return HTTP_ERR_RANGE_IGNORED;
        }
        if (has_length && file_size != 0 && start < file_size && file_size - start >= d->expected &&
            length < d->expected)
            return HTTP_ERR_UNWANTED_ANSWER;
    }
    if (has_length && length < d->expected) d->expected = length;
    if (h->has_content_range_total) {
        if (h->content_range_total == 0) return HTTP_ERR_UNWANTED_ANSWER;
        if (h->content_range_total != owner_size) return http_pipe_set_file_size(p, h->content_range_total);
    }
    return SUCCESS;
}

// A 206 is written only where its Content-Range puts it: from the asked position, or from before it
// (the bytes in front are passed over), inside the file and agreeing with its Content-Length. A
// shorter one is taken in whole units (up to the file's end); the rest is asked again.
int place_range_answer(HTTP_PIPE* p) {
    const HTTP_RESPN_HEADER* h = &p->response_head;
    HTTP_RESPN_DATA* d = &p->response_data;
    const u64 start = p->request_start;
    if (!h->has_content_range) return HTTP_ERR_WRONG_RANGE;
    const u64 first = h->content_range_first;
    const u64 last = h->content_range_last;
    if (first > start || last < start) return HTTP_ERR_WRONG_RANGE;
    if (h->has_content_length && h->content_length != last - first + 1) return HTTP_ERR_WRONG_RANGE;
    const u64 known = h->has_content_range_total ? h->content_range_total
                      : is_relation(p)            ? p->resource->server_file_size
                                                  : http_pipe_get_file_size(p);
    if (known != 0 && last >= known) return HTTP_ERR_WRONG_RANGE;
    u64 usable = last + 1 - start;
    if (usable < d->expected) {
        if (is_relation(p)) return HTTP_ERR_RELATION;
        // Whole units only: a part of a unit inside the file would be taken for all of it.
        if (known == 0 || last + 1 < known) usable -= usable % DATA_UNIT_SIZE;
        if (usable == 0) return HTTP_ERR_WRONG_RANGE;
        d->expected = usable;
    }
    d->skip = start - first;
    d->answer_end = last + 1;
    return SUCCESS;
}

// The front of `bytes` just read to `at` that a covering 206 had before the asked position is
// dropped; what stays moves to `at`. Returns the bytes that stay.
u32 pass_over_skipped(HTTP_RESPN_DATA* d, u8* at, u32 bytes) {
    if (d->skip == 0 || bytes == 0) return bytes;
    const u32 passed = d->skip < bytes ? static_cast<u32>(d->skip) : bytes;
    d->skip -= passed;
    memmove(at, at + passed, bytes - passed);
    return bytes - passed;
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
        // Not an error: the pool is short for now; ask again shortly.
        p->waiting_for_buffer = 1;
        pipe_set_err_get_buffer(&p->head, 1);
        return http_pipe_start_buffer_timer(p);
    }
    d->data_buffer = buffer;
    d->granted = length;
    return SUCCESS;
}

// ---- chunked decoding ----

// Room the data buffer has for body bytes now.
u32 buffer_room(const HTTP_RESPN_DATA* d) {
    if (d->data_buffer == nullptr) return 0;
    u64 room = d->wanted - d->filled;
    u64 left = d->expected > d->received ? d->expected - d->received : 0;
    return static_cast<u32>(room < left ? room : left);
}

void into_buffer(HTTP_RESPN_DATA* d, const u8* bytes, u32 count) {
    if (count == 0) return;
    memcpy(d->data_buffer + d->filled, bytes, count);
    d->filled += count;
    d->received += count;
}

void drain_spill(HTTP_RESPN_DATA* d) {
    HTTP_CHUNKED* c = d->chunked;
    u32 room = buffer_room(d);
    u32 moved = c->spill_bytes < room ? c->spill_bytes : room;
    if (moved == 0) return;
    into_buffer(d, c->spill, moved);
    c->spill_bytes -= moved;
    memmove(c->spill, c->spill + moved, c->spill_bytes);
}

// Chunk data out of a size-line read or the early bytes: into the data buffer as far as it has room
// (behind the bytes spilled earlier), the rest into the spill area.
int take_chunk_data(HTTP_RESPN_DATA* d, const u8* bytes, u32 count) {
    HTTP_CHUNKED* c = d->chunked;
    const u32 passed = d->skip < count ? static_cast<u32>(d->skip) : count;
    d->skip -= passed;
    bytes += passed;
    count -= passed;
    if (c->spill_bytes > 0) drain_spill(d);
    u32 direct = c->spill_bytes == 0 ? buffer_room(d) : 0;
    if (direct > count) direct = count;
    into_buffer(d, bytes, direct);
    u32 rest = count - direct;
    // More than the spill holds is more than the assignment or the buffer takes.
    if (rest > HTTP_CHUNK_SPILL_SIZE - c->spill_bytes) return HTTP_ERR_UNWANTED_ANSWER;
    memcpy(c->spill + c->spill_bytes, bytes + direct, rest);
    c->spill_bytes += rest;
    return SUCCESS;
}

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// A complete size line (its CR LF included): hexadecimal digits, spaces, CR LF.
int parse_size_line(HTTP_CHUNKED* c) {
    u32 length = c->line_bytes - 2;
    u64 size = 0;
    u32 i = 0;
    for (; i < length && hex_value(c->line[i]) >= 0; ++i) {
        if (i == kMaxSizeDigits) return HTTP_ERR_BAD_CHUNK;
        size = size * 16 + static_cast<u64>(hex_value(c->line[i]));
    }
    if (i == 0) return HTTP_ERR_BAD_CHUNK;
    while (i < length && c->line[i] == ' ') ++i;
    if (i != length) return HTTP_ERR_BAD_CHUNK;
    c->line_bytes = 0;
    c->chunk_size = size;
    c->chunk_received = 0;
    c->state = size == 0 ? HTTP_CHUNKED_LAST : HTTP_CHUNKED_DATA;
    return SUCCESS;
}

// Framing and chunk data as they come, in any split: size lines gather in the line buffer (the
// CR LF that ends a chunk's data is passed over), data goes where take_chunk_data puts it. Bytes
// after the last chunk (a trailer, the final CR LF) are not the file's.
int feed_chunked(HTTP_RESPN_DATA* d, const u8* in, u32 count) {
    HTTP_CHUNKED* c = d->chunked;
    while (count > 0 && c->state != HTTP_CHUNKED_LAST) {
        if (c->state == HTTP_CHUNKED_DATA) {
            u64 rest = c->chunk_size - c->chunk_received;
            u32 take = count < rest ? count : static_cast<u32>(rest);
            int ret = take_chunk_data(d, in, take);
            if (ret != SUCCESS) return ret;
            c->chunk_received += take;
            in += take;
            count -= take;
            if (c->chunk_received == c->chunk_size) c->state = HTTP_CHUNKED_SIZE_LINE;
            continue;
        }
        char ch = static_cast<char>(*in++);
        count--;
        if (c->line_bytes == 0 && ch == '\n') continue;
        if (c->line_bytes == 1 && c->line[0] == '\r' && ch == '\n') {
            c->line_bytes = 0;
            continue;
        }
        c->line[c->line_bytes++] = ch;
        if (ch == '\n' && c->line_bytes >= 2 && c->line[c->line_bytes - 2] == '\r') {
            int ret = parse_size_line(c);
            if (ret != SUCCESS) return ret;
        } else if (c->line_bytes >= HTTP_CHUNK_SIZE_LINE_MAX) {
            return HTTP_ERR_BAD_CHUNK;
        }
    }
    return SUCCESS;
}

// A size-line read completed: the line gathered so far and the new bytes are decoded afresh.
int line_bytes_arrived(HTTP_PIPE* p, u32 bytes) {
    HTTP_CHUNKED* c = p->response_data.chunked;
    u8 held[HTTP_CHUNK_LINE_BUFFER];
    u32 count = c->line_bytes + bytes;
    memcpy(held, c->line, count);
    c->line_bytes = 0;
    return feed_chunked(&p->response_data, held, count);
}

// The next read of a chunked body: a size line (into the line buffer, with or without a data
// buffer), or chunk data (into the data buffer, at most the rest of the chunk).
int read_chunked(HTTP_PIPE* p) {
    HTTP_RESPN_DATA* d = &p->response_data;
    HTTP_CHUNKED* c = d->chunked;
    if (c->state == HTTP_CHUNKED_LAST) return parse_file_content(p);
    if (c->state == HTTP_CHUNKED_SIZE_LINE) {
        u32 length = c->line_bytes == 0 ? kFirstSizeLineRead : HTTP_CHUNK_SIZE_LINE_MAX - c->line_bytes;
        c->line_read = 1;
        int ret = http_pipe_read_body(p, c->line + c->line_bytes, length, false);
        if (ret != SUCCESS) c->line_read = 0;
        return ret;
    }
    if (d->data_buffer == nullptr) {
        int ret = get_buffer(p);
        if (ret != SUCCESS || d->data_buffer == nullptr) return ret;
    }
    u64 length = socket_proxy_get_p2s_recv_block_size();
    u64 room = buffer_room(d);
    u64 chunk_rest = c->chunk_size - c->chunk_received;
    if (room < length) length = room;
    if (chunk_rest < length) length = chunk_rest;
    if (length == 0) return HTTP_ERR_BODY_TOO_LARGE;
    return http_pipe_read_body(p, reinterpret_cast<char*>(d->data_buffer) + d->filled, static_cast<u32>(length),
                               true);
}

// ---- early bytes and delivery ----

bool has_pending_input(const HTTP_PIPE* p) {
    const HTTP_RESPN_DATA* d = &p->response_data;
    return d->early_bytes > 0 || (d->chunked != nullptr && d->chunked->spill_bytes > 0);
}

// The early bytes (then spilled chunk bytes) into the data buffer.
int move_pending_input(HTTP_PIPE* p) {
    HTTP_RESPN_DATA* d = &p->response_data;
    if (d->early_bytes > 0) {
        u32 early = d->early_bytes;
        const u8* bytes = reinterpret_cast<const u8*>(d->early);
        d->early = nullptr;
        d->early_bytes = 0;
        add_speed_record(&p->speed, early);
        if (d->chunked != nullptr) return feed_chunked(d, bytes, early);
        const u32 passed = d->skip < early ? static_cast<u32>(d->skip) : early;
        d->skip -= passed;
        bytes += passed;
        early -= passed;
        if (d->received + early > d->expected || d->filled + early > d->wanted) return HTTP_ERR_BODY_TOO_LARGE;
        into_buffer(d, bytes, early);
        return SUCCESS;
    }
    if (d->chunked != nullptr) drain_spill(d);
    return SUCCESS;
}

// Whether the buffer is handed over now, the answer ends, or reading goes on.
int parse_file_content(HTTP_PIPE* p) {
    HTTP_RESPN_DATA* d = &p->response_data;
    if (!d->content_checked && d->filled > 0) {
        d->content_checked = 1;
        if (html_where_binary_expected(p) && has_html_marker(d->data_buffer, d->filled))
            return HTTP_ERR_UNWANTED_ANSWER;
    }
    bool full = d->data_buffer != nullptr && d->filled == d->wanted;
    if (full || (d->filled > 0 && d->received >= d->expected)) return down_range_success(p);
    // Bytes still waiting for a buffer belong before the end.
    if (has_pending_input(p)) return SUCCESS;
    if (answer_ended(p)) return down_range_success(p);
    return SUCCESS;
}

int down_range_success(HTTP_PIPE* p) {
    HTTP_RESPN_DATA* d = &p->response_data;
    bool ended = answer_ended(p);
    if (d->data_buffer == nullptr && !ended) return HTTP_ERR_NO_DATA_BUFFER;
    RANGE current = {0, 0};
    dp_get_download_range(&p->head, &current);
    u32 length = d->wanted;
    if (ended || d->received >= d->expected) {
        // The answer ends inside the range: only the units its bytes touch are delivered.
        length = d->filled;
        u32 units = compute_unit_num(length);
        if (units < current.num) current.num = units;
        if (ended) d->expected = d->received;
    }
    HTTP_RESOURCE* r = p->resource;
    if (current.index == 0 && length < DATA_UNIT_SIZE && r->is_origin && !p->prepared &&
        pi_get_pipe_interface_type(&p->head) == PIPE_INTERFACE_COMMON &&
        !pi_task_is_shub_ok(dp_get_task_ptr(&p->head))) {
        // While the hub may still tell the real size, a short first unit is not taken as the whole
        // file; it is fetched again, after a pause so that a small file is not fetched in a loop.
        http_pipe_reset_response_data(p, false);
        http_reset_respn_header(&p->response_head);
        return http_pipe_refetch_later(p);
    }
    u8* buffer = d->data_buffer;
    u32 granted = d->granted;
    d->data_buffer = nullptr;
    d->granted = 0;
    d->wanted = 0;
    d->filled = 0;
    if (length > 0) {
        pi_put_data(&p->head, &current, &buffer, length, granted, &r->head);
        p->connection_deliveries++;
    } else if (buffer != nullptr) {
        pi_free_data_buffer(&p->head, &buffer, granted);
    }
    u64 end = get_data_pos_from_index(current.index) + length;
    if (is_relation(p)) {
        int ret = map_relation_pos(p, end, &end);
        if (ret != SUCCESS) return ret;
    }
    return update_down_range(p, &current, end);
}

// Whether the answer in flight reaches `end` (a unit's end, or the file's end within that unit):
// a shorter answer holds part of its last unit only, which is not written as the whole unit.
bool answer_holds(HTTP_PIPE* p, u64 end) {
    const u64 answer_end = p->response_data.answer_end;
    if (answer_end == HTTP_PIPE_OPEN_END || is_relation(p) || end <= answer_end) return true;
    return answer_end == http_pipe_get_file_size(p);
}

// After a delivery ending at byte `end` (of the request's file): the same answer goes on, the next
// request follows, the pipe reconnects, or the assigned ranges are done.
int update_down_range(HTTP_PIPE* p, const RANGE* delivered, u64 end) {
    HTTP_RESPN_DATA* d = &p->response_data;
    if (delivered->num > 0) dp_delete_uncomplete_ranges(&p->head, delivered);
    dp_clear_download_range(&p->head);
    bool ended = answer_ended(p);
    p->answer_done = (d->answer_end != HTTP_PIPE_OPEN_END && d->answer_end <= end) ||
                     (d->chunked != nullptr && ended);
    if (ended && d->received == d->expected && carried_no_length(p) && !is_relation(p)) {
        // The end of the data is the end of the file.
        p->size_from_data = 1;
        int ret = http_pipe_set_file_size(p, end);
        if (ret != SUCCESS) return ret;
        p->state = HTTP_PIPE_STATE_RANGES_DONE;
        if (d->ended && !p->waiting_for_size) {
            // The server closed the connection; the next request needs a new one. (While the size
            // waits the pipe stays in its state; a request on the dead connection reconnects.)
            ret = http_pipe_close_connection(p);
            if (ret != SUCCESS) return ret;
            if (!p->waiting_for_size && p->state == HTTP_PIPE_STATE_IDLE) pi_notify_dispatch_data_finish(&p->head);
        }
        return SUCCESS;
    }
    int ret = http_pipe_get_down_range(p);
    if (ret != SUCCESS) return ret;
    RANGE next = {0, 0};
    dp_get_download_range(&p->head, &next);
    if (next.num != 0) {
        u64 start = get_data_pos_from_index(next.index);
        u64 length = static_cast<u64>(next.num) * DATA_UNIT_SIZE;
        if (is_relation(p)) {
            ret = map_relation_pos(p, start, &start);
            if (ret != SUCCESS) return ret;
        }
        if (start == end && start + length <= p->request_end && !p->answer_done && answer_holds(p, start + length)) {
            // The answer in flight carries the next range too.
            if (d->received == d->expected) d->expected += length;
            if (d->expected - d->received < length) d->expected = d->received + length;
            if (d->answer_end != HTTP_PIPE_OPEN_END && d->expected > d->answer_end - p->request_start)
                d->expected = d->answer_end - p->request_start;
            p->ranges_changed = 0;
            return SUCCESS;
        }
        // The request is used up: the next range is the next request (on the same connection when
        // the answer is over), also when it lies before this one.
        // A shorter answer that is over leaves its connection ready for the rest too.
        if (start == p->request_end || p->answer_done || (p->request_end == end && start > end)) {
            if (!p->resource->is_support_range) return HTTP_ERR_RANGE_IGNORED;
            p->ranges_changed = 1;
            p->state = HTTP_PIPE_STATE_NEXT_REQUEST;
            return SUCCESS;
        }
        // A gap or a jump back: the answer in flight is abandoned.
        http_pipe_correct_uncomplete_head_range_for_not_support_range(p);
        p->ranges_changed = 1;
        p->state = HTTP_PIPE_STATE_RECONNECT;
        return SUCCESS;
    }
    p->state = HTTP_PIPE_STATE_RANGES_DONE;
    // A connection that would go on sending, or that the server closes, is not kept for the next
    // request; the owner is then told here, as the pipe is idle and the next step asks nothing.
    if (p->connected && (!p->answer_done || !p->connection_keep_alive || d->ended)) {
        ret = http_pipe_close_connection(p);
        if (ret != SUCCESS) return ret;
        if (!p->waiting_for_size && p->state == HTTP_PIPE_STATE_IDLE) pi_notify_dispatch_data_finish(&p->head);
    }
    return SUCCESS;
}

}  // namespace
