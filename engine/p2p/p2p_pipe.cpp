// P2P pipes: records, the kind the connection layer calls, the download requests, the handling of
// received commands, the upload of the peer's requests through the upload manager, the error
// handling and the P2P module's start. Engine thread only.
#include "engine/p2p/p2p_pipe.h"

#include <string.h>

#include "async/engine_loop.h"
#include "async/msg.h"
#include "async/op_handlers.h"
#include "engine/connect/connect_manager.h"
#include "engine/connect/connect_manager_query.h"
#include "engine/connect/connect_manager_sources.h"
#include "engine/connect/pipe_interface.h"
#include "engine/connect/pipe_kind.h"
#include "engine/p2p/p2p_cmd.h"
#include "engine/p2p/p2p_errors.h"
#include "engine/p2p/p2p_resource.h"
#include "engine/p2p/upload_manager.h"
#include "engine/task/task_manager.h"
#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/net_info.h"
#include "platform/peer_id.h"
#include "platform/settings.h"

namespace {

// Slab that the pipe records come from. It is created at module start, and a null value makes
// p2p_pipe_create refuse to work.
SLAB* g_pipe_pool = nullptr;
// Goes up once a record is taken and down in free_pipe, so it also counts closed pipes whose
// socket device has not finished closing.
u32 g_pipe_count = 0;

constexpr int kBufferPoolEmpty = 6146;  // the receive-buffer pool's "none free now"
constexpr u32 kBufferRetryMs = 1000;

// The cast is valid only for a resource of the P2P type, so callers must expect null. A pipe
// accepted for a shared file is created without a resource, and p2p_pipe_close detaches it from
// the others.
P2P_RESOURCE* resource_of(P2P_PIPE* pipe) {
    RESOURCE* r = pipe->head.resource;
    return r != nullptr && r->resource_type == RESOURCE_TYPE_P2P ? reinterpret_cast<P2P_RESOURCE*>(r) : nullptr;
}

bool failed(const P2P_PIPE* pipe) { return pipe->head.state == PIPE_STATE_FAILED; }

// Last step of a pipe's life, reached from a failed create, from p2p_pipe_close or from
// p2p_pipe_notify_close. The record goes back to the slab at the end, because the steps before it
// still read its fields.
void free_pipe(P2P_PIPE* pipe) {
    p2p_destroy_socket_device(pipe);
    ptl_destroy_device(pipe->device);
    uninit_speed_calculator(&pipe->upload_speed);
    uninit_pipe_info(&pipe->head);
    mpool_free_slip(g_pipe_pool, pipe);
    --g_pipe_count;
}

// ---- sends ----

using Builder = int (*)(const PTL_DEVICE*, char**, u32*);

// Common tail of the sends: a failed build is passed up and nothing is sent. After the call the
// buffer belongs to the send path, so callers do not touch it again.
int send_built(P2P_PIPE* pipe, u8 code, int built, char* buffer, u32 length) {
    if (built != SUCCESS) return yb_pass_up(built);
    return p2p_socket_device_send(pipe, code, buffer, length);
}

int send_simple(P2P_PIPE* pipe, u8 code, Builder build) {
    char* buffer = nullptr;
    u32 length = 0;
    const int built = build(pipe->device, &buffer, &length);
    return send_built(pipe, code, built, buffer, length);
}

// Both handshake directions describe the box through this one helper, so they cannot disagree. The
// public flag is 0 when the local address lies behind NAT and 1 otherwise.
void fill_own_identity(char* peer_id, u8* public_flag, u32* capability) {
    get_peerid(peer_id, PEER_ID_SIZE);
    *public_flag = yb_is_in_nat(yb_get_local_ip()) ? 0 : 1;
    *capability = P2P_CAPABILITY;
}

int send_handshake(P2P_PIPE* pipe) {
    P2P_RESOURCE* resource = resource_of(pipe);
    // The handshake names the wanted file by the resource's gcid and size, so a pipe without a P2P
    // resource cannot send one.
    if (resource == nullptr) return -1;
    P2P_HANDSHAKE_CMD cmd = {};
    cmd.connection_id = pipe->connection_id;
    memcpy(cmd.gcid, resource->gcid, P2P_GCID_SIZE);
    cmd.file_size = resource->file_size;
    fill_own_identity(cmd.peer_id, &cmd.public_flag, &cmd.capability);
    yb_inet_ntoa(yb_get_local_ip(), cmd.ip_text, P2P_MAX_IP_TEXT);
    cmd.tcp_port = ptl_get_local_tcp_port();
    cmd.product_id = P2P_PRODUCT_ID;
    char* buffer = nullptr;
    u32 length = 0;
    const int built = build_handshake_cmd(pipe->device, &cmd, &buffer, &length);
    return send_built(pipe, P2P_CMD_HANDSHAKE, built, buffer, length);
}

int send_handshake_resp(P2P_PIPE* pipe, u8 result) {
    P2P_HANDSHAKE_RESP_CMD cmd = {};
    cmd.result = result;
    fill_own_identity(cmd.peer_id, &cmd.public_flag, &cmd.capability);
    cmd.product_id = P2P_PRODUCT_ID;
    char* buffer = nullptr;
    u32 length = 0;
    const int built = build_handshake_resp_cmd(pipe->device, &cmd, &buffer, &length);
    return send_built(pipe, P2P_CMD_HANDSHAKE_RESP, built, buffer, length);
}

// What the box wants to hear of: every verified range, however short.
int send_interested(P2P_PIPE* pipe) {
    P2P_INTERESTED_CMD cmd = {};
    cmd.min_range_length = 0;
    cmd.max_ranges = 0xFFFFFFFFu;
    char* buffer = nullptr;
    u32 length = 0;
    const int built = build_interested_cmd(pipe->device, &cmd, &buffer, &length);
    return send_built(pipe, P2P_CMD_INTERESTED, built, buffer, length);
}

int send_request(P2P_PIPE* pipe, u32 index) {
    const u64 unit = get_data_unit_size();
    const u64 position = static_cast<u64>(index) * unit;
    const u64 size = p2p_pipe_file_size(pipe);
    P2P_REQUEST_CMD cmd = {};
    cmd.position = position;
    // The last unit of a file is usually shorter. With a unit of 100 and a file of 250, index 2
    // starts at 200 and asks for 50 bytes. While the size is still unknown (0), a whole unit is
    // asked for.
    cmd.length = size != 0 && size > position && size - position < unit ? size - position : unit;
    cmd.piece_size = P2P_PIECE_SIZE;
    char* buffer = nullptr;
    u32 length = 0;
    const int built = build_request_cmd(pipe->device, &cmd, &buffer, &length);
    return send_built(pipe, P2P_CMD_REQUEST, built, buffer, length);
}

// The interested response: the verified ranges while the upload is allowed, else none.
int send_interested_resp(P2P_PIPE* pipe, u32 min_length, u32 max_count) {
    char* buffer = nullptr;
    u32 length = 0;
    int built = SUCCESS;
    if (ulc_enable_upload() == 1) {
        RANGE_LIST* checked = pi_get_checked_range_list(&pipe->head, 0, 0);
        built = build_interested_resp_ranges_cmd(pipe->device, checked, p2p_pipe_file_size(pipe), min_length,
                                                 max_count, &buffer, &length);
    } else {
        built = build_interested_resp_cmd(pipe->device, &buffer, &length);
    }
    return send_built(pipe, P2P_CMD_INTERESTED_RESP, built, buffer, length);
}

// Repeating timer started by the first good handshake response. A failed send ends in
// p2p_pipe_handle_error, which cancels this timer.
int keepalive_timer_handler(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    if (result != MSG_TIMEOUT || info == nullptr) return SUCCESS;  // cancelled: the pipe may be gone
    auto* pipe = static_cast<P2P_PIPE*>(info->user);
    // The id check drops a tick from a timer the socket device no longer holds, and a failed pipe
    // sends nothing more.
    if (pipe->socket_device == nullptr || pipe->socket_device->keepalive_timer != msg_id || failed(pipe))
        return SUCCESS;
    const int ret = send_simple(pipe, P2P_CMD_KEEPALIVE, build_keepalive_cmd);
    if (ret != SUCCESS) p2p_pipe_handle_error(pipe, ret);
    return SUCCESS;
}

// ---- received commands ----

void drop_requests(P2P_PIPE* pipe) {
    pipe->outstanding_requests = 0;
    dp_clear_download_range(&pipe->head);
}

int on_handshake_resp(P2P_PIPE* pipe, const char* command, u32 length) {
    int encap = 0;
    settings_get_int_item("p2p.http_encap_state", &encap);
    // State 0 means undecided. An arriving handshake response, even a refusing one, shows that the
    // peer can be reached as things are, so the state becomes 1 and p2p_pipe_handle_error stops
    // counting dropped handshakes. The settings are saved only on this change.
    if (encap == 0) {
        settings_set_int_item("p2p.http_encap_state", 1);
        settings_set_int_item("p2p.http_encap_test_count", 0);
        settings_config_save();
    }
    P2P_HANDSHAKE_RESP_CMD resp = {};
    if (extract_handshake_resp_cmd(command, length, &resp) != SUCCESS) return P2P_ERR_BAD_CMD;
    if (resp.result == P2P_RESULT_BUSY) return P2P_ERR_PEER_BUSY;
    if (resp.result != 0) return P2P_ERR_HANDSHAKE_REFUSED;
    pipe->peer_public = resp.public_flag;
    P2P_SOCKET_DEVICE* sd = pipe->socket_device;
    // The timer repeats for ever, so a second handshake response must not start another one whose
    // id would overwrite the first.
    if (sd->keepalive_timer == 0) {
        const int ret = start_timer(keepalive_timer_handler, MSG_NOTICE_FOREVER, P2P_KEEPALIVE_MS, 0, pipe,
                                    &sd->keepalive_timer);
        if (ret != SUCCESS) return ret;
    }
    // Without a task or a data manager there is nothing to take the peer's data, so it is not
    // asked for its ranges.
    if (dp_get_task_ptr(&pipe->head) == nullptr && pipe->head.data_manager == nullptr) return -1;
    return send_interested(pipe);
}

int on_interested(P2P_PIPE* pipe, const char* command, u32 length) {
    P2P_INTERESTED_CMD cmd = {};
    if (extract_interested_cmd(command, length, &cmd) != SUCCESS) return P2P_ERR_BAD_CMD;
    P2P_RESOURCE* resource = resource_of(pipe);
    // The peer joins the upload manager here only when upload is allowed, the pipe has a resource
    // and the version is at least 58. A pipe accepted for a shared file has no resource and was
    // already added in p2p_handle_passive_accept.
    if (ulc_enable_upload() == 1 && resource != nullptr && pipe->peer_version >= 58) {
        const int ret = ulm_add_pipe_by_gcid(resource->gcid, &pipe->head);
        if (ret != SUCCESS) return ret;
    }
    return send_interested_resp(pipe, cmd.min_range_length, cmd.max_ranges);
}

// Callback for p2p_walk_range_blocks. Empty ranges are skipped, and a failure to store a range is
// handed back to the walk.
int add_can_download(void* user, RANGE range) {
    auto* pipe = static_cast<P2P_PIPE*>(user);
    return range.num > 0 ? dp_add_can_download_ranges(&pipe->head, &range) : SUCCESS;
}

int on_interested_resp(P2P_PIPE* pipe, const char* command, u32 length) {
    P2P_INTERESTED_RESP_CMD cmd = {};
    const char* blocks = nullptr;
    u32 left = 0;
    if (extract_interested_resp_cmd(command, length, &cmd, &blocks, &left) != SUCCESS) return P2P_ERR_BAD_CMD;
    // The response replaces the peer's earlier list, so the old ranges go first. The uncomplete
    // ranges are then matched against the new list, before any request is chosen from them.
    dp_clear_can_download_ranges_list(&pipe->head);
    int ret = p2p_walk_range_blocks(blocks, left, cmd.block_count, p2p_pipe_file_size(pipe), add_can_download, pipe);
    if (ret != SUCCESS) return ret;
    dp_adjust_uncomplete_2_can_download_ranges(&pipe->head);
    if (pipe->peer_version < 58) {
        // Older peers never unchoke: their range list is the permission.
        pipe->ever_unchoked = 1;
        p2p_pipe_set_state(pipe, PIPE_STATE_DOWNLOADING);
        return p2p_pipe_request_data(pipe);
    }
    // Newer peers give permission through the unchoke command. If that came first, the pipe is
    // already downloading with nothing in flight and must be started here; if units are in flight,
    // their arrival brings the next requests.
    RANGE current = {0, 0};
    dp_get_download_range(&pipe->head, &current);
    if (pipe->head.state == PIPE_STATE_DOWNLOADING && current.num == 0) return p2p_pipe_request_data(pipe);
    return SUCCESS;
}

// The peer has confirmed the cancel, so data arriving from now on answers new requests and is
// accepted again. The flag has to be cleared before the request call, which does nothing while it
// is set.
int on_cancel_resp(P2P_PIPE* pipe) {
    p2p_socket_device_free_data_buffer(pipe);
    pipe->cancel_flag = 0;
    pipe->socket_device->accept_data = 1;
    return p2p_pipe_request_data(pipe);
}

// The choked state keeps p2p_pipe_request_data silent until an unchoke. The half-filled data
// buffer is dropped too, since the requests it belonged to are forgotten.
int on_choke(P2P_PIPE* pipe) {
    p2p_pipe_set_state(pipe, PIPE_STATE_CHOKED);
    drop_requests(pipe);
    p2p_socket_device_free_data_buffer(pipe);
    return SUCCESS;
}

int on_unchoke(P2P_PIPE* pipe) {
    pipe->ever_unchoked = 1;
    p2p_pipe_set_state(pipe, PIPE_STATE_DOWNLOADING);
    // The peer may unchoke before it has named its ranges. Nothing can be requested then, and
    // on_interested_resp starts the download when the list arrives.
    if (dp_get_can_download_ranges_list_size(&pipe->head) == 0) return SUCCESS;
    return p2p_pipe_request_data(pipe);
}

// ---- the upload side ----

void process_upload_queue(P2P_PIPE* pipe);

// Frees the piece with its response, if it still has one. A piece whose command was handed to the
// send path has that pointer cleared first.
void free_piece(P2P_UPLOAD_PIECE* piece) {
    if (piece == nullptr) return;
    if (piece->command != nullptr) ptl_free_cmd_buffer(piece->command);
    yb_free(piece);
}

// A read buffer given back; with the pipe gone (a cancelled read) straight to the shared pool.
void release_buffer(DATA_PIPE* pipe, RANGE_DATA_BUFFER* buffer) {
    if (buffer == nullptr) return;
    if (buffer->buffer != nullptr) {
        if (pipe != nullptr) pi_free_data_buffer(pipe, &buffer->buffer, buffer->buffer_length);
        else pi_drop_orphan_buffer(&buffer->buffer, buffer->buffer_length);
    }
    free_range_data_buffer_node(buffer);
}

// Drops all upload work of the pipe: the read, its buffer, the current piece, the queue and the
// retry timer. The upload state is left alone, so callers set it themselves. Calling it again on
// an idle pipe changes nothing.
void stop_upload(P2P_PIPE* pipe) {
    if (pipe->upload_read_pending != 0) {
        // The buffer belongs to the pending read until it reports: a cancelled read gives it back
        // itself, also one the upload manager already ended with "cancelled" at its own stop.
        pipe->upload_read_pending = 0;
        ulm_cancel_read_data(&pipe->head);
        pipe->upload_buffer = nullptr;
    } else if (pipe->upload_buffer != nullptr) {
        release_buffer(&pipe->head, pipe->upload_buffer);
        pipe->upload_buffer = nullptr;
    }
    pipe->upload_buffer_valid = 0;
    free_piece(pipe->current_piece);
    pipe->current_piece = nullptr;
    void* element = nullptr;
    while (list_pop(&pipe->upload_pieces, &element) == SUCCESS && element != nullptr) {
        free_piece(static_cast<P2P_UPLOAD_PIECE*>(element));
        element = nullptr;
    }
    // A retry left running would call process_upload_queue on a pipe whose upload has ended or
    // which has been freed.
    if (pipe->upload_retry_timer != 0) {
        cancel_timer(pipe->upload_retry_timer);
        pipe->upload_retry_timer = 0;
    }
}

// Ends only the upload side; the pipe goes on downloading. A peer that was unchoked is told with a
// choke command, and the result of that send is not looked at, so it cannot fail the download.
void handle_upload_failed(P2P_PIPE* pipe) {
    if (pipe->head.upload_state == P2P_UPLOAD_UNCHOKED) {
        char* buffer = nullptr;
        u32 length = 0;
        const int built = build_choke_cmd(pipe->device, 1, &buffer, &length);
        send_built(pipe, P2P_CMD_CHOKE, built, buffer, length);
    }
    pipe->head.upload_state = P2P_UPLOAD_FAILED;
    stop_upload(pipe);
}

// A bad request is answered by ending the upload, not by an error code, because an error returned
// from a command handler concerns the whole pipe. Requests that arrive while upload is off or the
// peer is choked are dropped silently.
int on_request(P2P_PIPE* pipe, const char* command, u32 length) {
    if (ulc_enable_upload() != 1) return SUCCESS;
    P2P_REQUEST_CMD cmd = {};
    if (extract_request_cmd(command, length, &cmd) != SUCCESS) {
        handle_upload_failed(pipe);
        return SUCCESS;
    }
    if (pipe->head.upload_state != P2P_UPLOAD_UNCHOKED) return SUCCESS;
    // A piece size of 0 would keep the splitting loop below from ever advancing, and the length
    // limit bounds how much one request can queue.
    if (cmd.length > P2P_MAX_DATA_LENGTH || cmd.piece_size == 0) {
        handle_upload_failed(pipe);
        return SUCCESS;
    }
    // Bytes past the end would be read for ever: the unit holding them has none of them.
    const u64 size = p2p_pipe_file_size(pipe);
    // Written as a subtraction because position plus length could wrap. With a size of 1000,
    // position 900 and length 200 are refused, since only 100 bytes remain. An unknown size of 0
    // skips the check.
    if (size != 0 && (cmd.position >= size || cmd.length > size - cmd.position)) {
        handle_upload_failed(pipe);
        return SUCCESS;
    }
    u64 position = cmd.position;
    u64 left = cmd.length;
    // Each piece becomes one response. A request for 100 bytes at position 0 with a piece size of
    // 40 queues pieces at 0, 40 and 80, with lengths 40, 40 and 20.
    while (left > 0) {
        const u32 piece_length = static_cast<u32>(left < cmd.piece_size ? left : cmd.piece_size);
        void* block = nullptr;
        if (yb_malloc(sizeof(P2P_UPLOAD_PIECE), &block) != SUCCESS) return ERR_OUT_OF_MEMORY;
        auto* piece = static_cast<P2P_UPLOAD_PIECE*>(block);
        *piece = P2P_UPLOAD_PIECE{};
        piece->position = position;
        piece->length = piece_length;
        if (list_push(&pipe->upload_pieces, piece) != SUCCESS) {
            yb_free(piece);
            return ERR_OUT_OF_MEMORY;
        }
        position += piece_length;
        left -= piece_length;
    }
    // A current piece or a pending read means the queue is already being worked on and will reach
    // the new pieces by itself.
    if (pipe->current_piece == nullptr && pipe->upload_read_pending == 0) process_upload_queue(pipe);
    return SUCCESS;
}

// Copies the read buffer's bytes that overlap the piece into its response.
void fill_upload_data(P2P_PIPE* pipe, P2P_UPLOAD_PIECE* piece) {
    // With a unit of 100, a piece at 250 of length 100 and a buffer holding 200 to 300, the first
    // call copies 50 bytes from buffer offset 50. The next missing byte is then 300, so the
    // following read aims at unit 3.
    const RANGE_DATA_BUFFER* b = pipe->upload_buffer;
    if (b == nullptr || pipe->upload_buffer_valid == 0) return;
    const u64 b_start = static_cast<u64>(b->range.index) * DATA_UNIT_SIZE;
    const u64 b_end = b_start + b->data_length;
    const u64 next = piece->position + piece->filled;
    const u64 end = piece->position + piece->length;
    // The buffer may still hold a unit from an earlier piece. Nothing is copied then, filled stays
    // as it is, and the caller goes on to read the right unit.
    if (next < b_start || next >= b_end) return;
    const u64 to = end < b_end ? end : b_end;
    memcpy(piece->command + piece->data_offset + piece->filled, b->buffer + (next - b_start), static_cast<size_t>(to - next));
    piece->filled += static_cast<u32>(to - next);
}

// Completion of ulm_read_data, which may run inside that call or later. On success it marks the
// buffer valid and lets the queue go on.
void read_callback(int result, RANGE_DATA_BUFFER* request, DATA_PIPE* data_pipe) {
    if (result == ULM_ERR_READ_CANCELLED) {
        // The pipe may be gone: only the buffer is handled.
        release_buffer(nullptr, request);
        return;
    }
    auto* pipe = reinterpret_cast<P2P_PIPE*>(data_pipe);
    pipe->upload_read_pending = 0;
    // The pending flag is already cleared, so the stop that follows gives the buffer back directly
    // instead of cancelling a read that has ended.
    if (result != SUCCESS) {
        handle_upload_failed(pipe);
        return;
    }
    pipe->upload_buffer_valid = 1;
    // When the read finishes inside ulm_read_data, process_upload_queue is still on the stack and
    // its loop carries on. Calling it here as well would nest one level deeper for each unit.
    if (pipe->upload_in_read_call == 0) process_upload_queue(pipe);
}

// Second try after the buffer pool was empty. The stored id is cleared before the queue runs,
// because the queue's loop refuses to work while a retry timer is set.
int upload_retry_fired(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    if (result != MSG_TIMEOUT || info == nullptr) return SUCCESS;
    auto* pipe = static_cast<P2P_PIPE*>(info->user);
    if (pipe->upload_retry_timer != msg_id) return SUCCESS;
    pipe->upload_retry_timer = 0;
    process_upload_queue(pipe);
    return SUCCESS;
}

// Aims the read buffer at the unit holding the piece's next missing byte and reads it. 0 when the
// read started or finished at once, 1 while waiting for a buffer, else the failure.
int read_upload_data(P2P_PIPE* pipe, const P2P_UPLOAD_PIECE* piece) {
    // The buffer stays with the pipe from one read to the next and is given back when the queue
    // runs dry or the upload stops.
    if (pipe->upload_buffer == nullptr) {
        RANGE_DATA_BUFFER* node = nullptr;
        int ret = alloc_range_data_buffer_node(&node);
        if (ret != SUCCESS) return ret;
        *node = RANGE_DATA_BUFFER{};
        // A shared file's pipe has no task: its buffer comes from the pool by this size.
        u32 size = DATA_UNIT_SIZE;
        ret = pi_get_data_buffer(&pipe->head, &node->buffer, &size);
        if (ret != SUCCESS || node->buffer == nullptr) {
            free_range_data_buffer_node(node);
            // A shortage of buffers passes, so the piece stays current and the queue is tried
            // again after a second. Other failures end the upload.
            if (ret == ERR_OUT_OF_MEMORY || ret == kBufferPoolEmpty) {
                start_timer(upload_retry_fired, 1, kBufferRetryMs, 0, pipe, &pipe->upload_retry_timer);
                return 1;
            }
            return ret != SUCCESS ? ret : -1;
        }
        node->buffer_length = size;
        pipe->upload_buffer = node;
    }
    RANGE_DATA_BUFFER* b = pipe->upload_buffer;
    const u64 next = piece->position + piece->filled;
    const u64 size = p2p_pipe_file_size(pipe);
    // Reads cover whole units, whatever the piece's bounds: if the unit were 100 bytes, a next
    // missing byte at 250 would select unit 2, which starts at 200.
    b->range.index = static_cast<u32>(next / DATA_UNIT_SIZE);
    b->range.num = 1;
    const u64 unit_start = static_cast<u64>(b->range.index) * DATA_UNIT_SIZE;
    u64 length = DATA_UNIT_SIZE;
    // The file's last unit is read only up to the end: with units of 100 and a size of 250, unit 2
    // gives 50 bytes. If the size is unknown, a full unit is asked for.
    if (size > unit_start && size - unit_start < length) length = size - unit_start;
    if (size != 0 && unit_start >= size) return -1;
    // A running task serves only what passed its check.
    if (pipe->head.pipe_interface != nullptr) {
        const RANGE_LIST* checked = pi_get_checked_range_list(&pipe->head, 0, 0);
        if (checked == nullptr || !range_list_is_include(checked, &b->range)) return -1;
    }
    b->data_length = static_cast<u32>(length);
    // The flags must be set before the call, since the callback can run inside it. The old
    // contents stop being valid here because the read overwrites the buffer.
    pipe->upload_buffer_valid = 0;
    pipe->upload_read_pending = 1;
    pipe->upload_in_read_call = 1;
    const int ret = ulm_read_data(pipe->head.data_manager, b, read_callback, &pipe->head);
    pipe->upload_in_read_call = 0;
    if (ret != SUCCESS) {
        // A read that did not start will not report, so the buffer is the pipe's again and the
        // caller's failure handling frees it.
        pipe->upload_read_pending = 0;
        return ret;
    }
    return SUCCESS;
}

// p2p_process_request_data: fills and sends the pieces in order, reading unit by unit.
void process_upload_queue(P2P_PIPE* pipe) {
    // A pending read or a waiting retry ends the loop, and their callbacks enter it again. A read
    // that finished at once leaves the pending flag clear, so the next round copies its bytes.
    while (pipe->upload_read_pending == 0 && pipe->upload_retry_timer == 0) {
        if (pipe->current_piece == nullptr) {
            void* element = nullptr;
            list_pop(&pipe->upload_pieces, &element);
            // No piece is left, so the read buffer goes back to the pool instead of being held by
            // an idle pipe.
            if (element == nullptr) {
                release_buffer(&pipe->head, pipe->upload_buffer);
                pipe->upload_buffer = nullptr;
                pipe->upload_buffer_valid = 0;
                return;
            }
            pipe->current_piece = static_cast<P2P_UPLOAD_PIECE*>(element);
        }
        if (pipe->head.upload_state != P2P_UPLOAD_UNCHOKED) return;
        P2P_UPLOAD_PIECE* piece = pipe->current_piece;
        // Built once per piece with the full length in its header. The data is then filled in
        // behind it, over several reads if the piece crosses a unit boundary.
        if (piece->command == nullptr) {
            P2P_REQUEST_RESP_CMD resp = {};
            resp.result = 0;
            resp.position = piece->position;
            resp.data_length = piece->length;
            if (build_request_resp_cmd(pipe->device, &resp, &piece->command, &piece->command_length,
                                       &piece->data_offset) != SUCCESS) {
                return handle_upload_failed(pipe);
            }
        }
        fill_upload_data(pipe, piece);
        if (piece->filled == piece->length) {
            // The command pointer is taken out of the piece before the piece is freed, otherwise
            // free_piece would release the buffer about to be sent. The length is saved for the
            // same reason, and it counts the whole command, not only the file data.
            char* command = piece->command;
            piece->command = nullptr;
            const u32 length = piece->command_length;
            pipe->current_piece = nullptr;
            free_piece(piece);
            add_speed_record(&pipe->upload_speed, length);
            const int ret = p2p_socket_device_send(pipe, P2P_CMD_REQUEST_RESP, command, length);
            // A failed send means the connection is broken, so here the whole pipe fails and not
            // just its upload.
            if (ret != SUCCESS) return p2p_pipe_handle_error(pipe, ret);
            continue;
        }
        const int ret = read_upload_data(pipe, piece);
        if (ret == 1) return;
        if (ret != SUCCESS) return handle_upload_failed(pipe);
    }
}

// ---- kind ----

P2P_PIPE* as_p2p(DATA_PIPE* pipe) {
    return pipe != nullptr && pipe->pipe_type == PIPE_TYPE_P2P ? reinterpret_cast<P2P_PIPE*>(pipe) : nullptr;
}

int kind_create(void* owner, RESOURCE* resource, DATA_PIPE** out) {
    // The slot must come in empty, so that a pipe already stored there is not overwritten and
    // lost.
    if (out == nullptr || *out != nullptr) return ERR_INVALID_ARGUMENT;
    P2P_PIPE* pipe = nullptr;
    const int ret = p2p_pipe_create(owner, resource, &pipe, nullptr);
    if (ret != SUCCESS) return ret;
    *out = &pipe->head;
    return SUCCESS;
}
int kind_open(DATA_PIPE* pipe) { return as_p2p(pipe) != nullptr ? p2p_pipe_open(as_p2p(pipe)) : -1; }
int kind_close(DATA_PIPE* pipe) { return as_p2p(pipe) != nullptr ? p2p_pipe_close(as_p2p(pipe)) : -1; }
u32 kind_speed(DATA_PIPE* pipe) { return as_p2p(pipe) != nullptr ? p2p_pipe_get_speed(as_p2p(pipe)) : 0; }
int kind_change(DATA_PIPE* pipe, const RANGE* range, u32 cancel) {
    return as_p2p(pipe) != nullptr ? p2p_pipe_change_ranges(as_p2p(pipe), range, cancel) : -1;
}
int kind_upload_speed(DATA_PIPE* pipe, u32* out) {
    return as_p2p(pipe) != nullptr ? p2p_pipe_get_upload_speed(as_p2p(pipe), out) : -1;
}
int kind_ever_unchoke(DATA_PIPE* pipe) { return as_p2p(pipe) != nullptr ? p2p_is_ever_unchoke(as_p2p(pipe)) : 0; }
int kind_info(DATA_PIPE* pipe, UPLOAD_PIPE_INFO* out) {
    return as_p2p(pipe) != nullptr ? p2p_pipe_get_peer_pipe_info(as_p2p(pipe), out) : -1;
}
int kind_by_tcp(DATA_PIPE* pipe) { return as_p2p(pipe) != nullptr ? p2p_pipe_is_transfer_by_tcp(as_p2p(pipe)) : 1; }

}  // namespace

// ---- module ----

int init_p2p_module(void) {
    int ret = SUCCESS;
    // The slab is created only if it does not exist yet. The pools come before the registrations,
    // because a registered kind can be asked for a pipe at once.
    if (g_pipe_pool == nullptr) ret = mpool_create_slab(sizeof(P2P_PIPE), P2P_PIPE_POOL_COUNT, 0, &g_pipe_pool);
    if (ret == SUCCESS) ret = init_p2p_socket_device_pools();
    if (ret == SUCCESS) ret = init_p2p_resource_pool();
    if (ret == SUCCESS) ret = p2p_resource_register_kind();
    if (ret != SUCCESS) return yb_pass_up(ret);
    PIPE_KIND_OPS ops = {};
    ops.create = kind_create;
    ops.open = kind_open;
    ops.close = kind_close;
    ops.get_speed = kind_speed;
    ops.change_ranges = kind_change;
    ops.get_upload_speed = kind_upload_speed;
    ops.is_ever_unchoke = kind_ever_unchoke;
    ops.get_peer_pipe_info = kind_info;
    ops.is_transfer_by_tcp = kind_by_tcp;
    ret = pk_register_pipe_kind(PIPE_TYPE_P2P, &ops);
    if (ret != SUCCESS) return ret;
    // Incoming connections are let in last, when everything p2p_handle_passive_accept uses is
    // ready.
    ptl_regiest_p2p_accept_func(p2p_handle_passive_accept);
    return SUCCESS;
}

// Undoes the start in reverse: no new connections first, then no new pipes, and the pools last.
// Pipes should be gone by then, since their records live in the slab destroyed here.
int uninit_p2p_module(void) {
    ptl_regiest_p2p_accept_func(nullptr);
    pk_register_pipe_kind(PIPE_TYPE_P2P, nullptr);
    p2p_resource_unregister_kind();
    uninit_p2p_resource_pool();
    uninit_p2p_socket_device_pools();
    if (g_pipe_pool != nullptr) mpool_destory_slab(g_pipe_pool);
    g_pipe_pool = nullptr;
    return SUCCESS;
}

u32 p2p_pipe_count(void) { return g_pipe_count; }

// ---- pipe calls ----

int p2p_pipe_create(void* owner, RESOURCE* resource, P2P_PIPE** out, PTL_DEVICE* device) {
    if (out == nullptr || g_pipe_pool == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (resource != nullptr && resource->resource_type != RESOURCE_TYPE_P2P) return ERR_INVALID_ARGUMENT;
    P2P_PIPE* pipe = nullptr;
    int ret = mpool_take_record(g_pipe_pool, &pipe);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // Zeroed memory lets free_pipe clean up a pipe whose creation stopped half way.
    memset(pipe, 0, sizeof(*pipe));
    ++g_pipe_count;
    init_pipe_info(&pipe->head, PIPE_TYPE_P2P, resource, owner);
    init_speed_calculator(&pipe->upload_speed, 20, 500);
    list_init(&pipe->upload_pieces);
    ret = p2p_make_connection_id(&pipe->connection_id);
    if (ret == SUCCESS) ret = p2p_create_socket_device(pipe);
    if (ret == SUCCESS && device == nullptr) ret = ptl_create_device(&pipe->device, pipe, p2p_socket_device_callbacks());
    if (ret != SUCCESS) {
        free_pipe(pipe);
        return ret;
    }
    // The given device is bound only after the last step that can fail. On failure the caller
    // therefore still owns it, and free_pipe does not destroy it.
    if (device != nullptr) {
        device->owner = pipe;
        device->callbacks = p2p_socket_device_callbacks();
        pipe->device = device;
        pipe->passive = 1;
    }
    *out = pipe;
    return SUCCESS;
}

int p2p_pipe_open(P2P_PIPE* pipe) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    p2p_pipe_set_state(pipe, PIPE_STATE_CONNECTING);
    return p2p_socket_device_connect(pipe);
}

int p2p_pipe_close(P2P_PIPE* pipe) {
    // The closing flag makes a second close harmless while the socket device is still shutting
    // down.
    if (pipe == nullptr || pipe->closing != 0) return SUCCESS;
    pipe->closing = 1;
    // The pipe only lets go of the resource; freeing it is left to whoever owns it.
    pipe->head.resource = nullptr;
    if (!failed(pipe)) dp_set_state(&pipe->head, PIPE_STATE_FAILED);
    // The read is cancelled while the pipe still belongs to the upload manager and has its data
    // manager; both ties are cut afterwards.
    stop_upload(pipe);
    ulm_remove_pipe(&pipe->head);
    p2p_socket_device_free_data_buffer(pipe);  // while the interface still takes it back
    dp_set_pipe_interface(&pipe->head, nullptr);
    pipe->head.data_manager = nullptr;
    // If the socket device closes at once, the pipe is freed here. Otherwise p2p_pipe_notify_close
    // frees it later. Either way the caller must not use the pipe after this call.
    if (p2p_close_socket_device(pipe) == SUCCESS) free_pipe(pipe);
    return SUCCESS;
}

void p2p_pipe_notify_close(P2P_PIPE* pipe) {
    // The transport has finished closing by itself. Clearing the pointer keeps the device's
    // destruction from acting on it again.
    if (pipe->device != nullptr) pipe->device->transport = nullptr;
    free_pipe(pipe);
}

void p2p_pipe_set_state(P2P_PIPE* pipe, i32 state) {
    // The times are taken only on a real change, so a repeated choke or unchoke does not restart
    // them. Entering the downloading state also renews the last data time, so that waiting is
    // measured from this moment.
    if (pipe->head.state != state &&
        (state == PIPE_STATE_CONNECTING || state == PIPE_STATE_CHOKED || state == PIPE_STATE_DOWNLOADING)) {
        yb_time_ms(&pipe->head.state_change_time);
        if (state == PIPE_STATE_DOWNLOADING) yb_time_ms(&pipe->head.last_data_time);
    }
    dp_set_state(&pipe->head, state);
}

// The resource's size comes first and the pipe interface is asked when it is missing or 0. The
// result can still be 0, which callers treat as unknown.
u64 p2p_pipe_file_size(P2P_PIPE* pipe) {
    P2P_RESOURCE* resource = resource_of(pipe);
    if (resource != nullptr && resource->file_size != 0) return resource->file_size;
    return pi_get_file_size(&pipe->head);
}

void p2p_pipe_handle_connected(P2P_PIPE* pipe) {
    // A new connection counts as choked until the peer allows downloading. p2p_pipe_handle_error
    // relies on this state to recognise a connection dropped right after the handshake.
    p2p_pipe_set_state(pipe, PIPE_STATE_CHOKED);
    int ret = p2p_socket_device_start(pipe);
    if (ret == SUCCESS) ret = send_handshake(pipe);
    if (ret != SUCCESS) p2p_pipe_handle_error(pipe, ret);
}

// Answers the handshake of an accepted connection. Only a pipe with a task also asks for the
// peer's ranges; one that merely serves a shared file has nothing to download. On failure the pipe
// is marked failed but not freed.
int p2p_handle_passive_connect(P2P_PIPE* pipe, int with_task) {
    p2p_pipe_set_state(pipe, PIPE_STATE_CHOKED);
    int ret = p2p_socket_device_start(pipe);
    if (ret == SUCCESS) ret = send_handshake_resp(pipe, 0);
    if (ret == SUCCESS && with_task != 0) ret = send_interested(pipe);
    if (ret != SUCCESS) p2p_pipe_handle_error(pipe, ret);
    return ret;
}

int handle_recv_cmd(P2P_PIPE* pipe, const char* command, u32 length) {
    if (pipe == nullptr || command == nullptr || length < P2P_CMD_HEADER_SIZE) return ERR_INVALID_ARGUMENT;
    // The command code is the last byte of the fixed header, which is why shorter input is refused
    // first.
    switch (static_cast<u8>(command[P2P_CMD_HEADER_SIZE - 1])) {
        case P2P_CMD_HANDSHAKE: return send_handshake_resp(pipe, P2P_RESULT_REPEATED_HANDSHAKE);
        case P2P_CMD_HANDSHAKE_RESP: return on_handshake_resp(pipe, command, length);
        case P2P_CMD_INTERESTED: return on_interested(pipe, command, length);
        case P2P_CMD_INTERESTED_RESP: return on_interested_resp(pipe, command, length);
        case P2P_CMD_REQUEST: return on_request(pipe, command, length);
        case P2P_CMD_CANCEL:
            // Queued pieces are dropped before the confirmation goes out, so that no data of the
            // cancelled requests is queued after it.
            stop_upload(pipe);
            return send_simple(pipe, P2P_CMD_CANCEL_RESP, build_cancel_resp_cmd);
        case P2P_CMD_CANCEL_RESP: return on_cancel_resp(pipe);
        case P2P_CMD_UNSUPPORTED: return P2P_ERR_UNSUPPORTED_CMD;
        case P2P_CMD_CHOKE: return on_choke(pipe);
        case P2P_CMD_UNCHOKE: return on_unchoke(pipe);
        case P2P_CMD_FIN:
            // In this state on_request ignores whatever the peer still asks for.
            pipe->head.upload_state = P2P_UPLOAD_FINISHED;
            stop_upload(pipe);
            return send_simple(pipe, P2P_CMD_FIN_RESP, build_fin_resp_cmd);
        default: return SUCCESS;  // 104, 105, 116 and codes the box does not know
    }
}

int p2p_pipe_request_data(P2P_PIPE* pipe) {
    // After a cancel, nothing may be asked until the peer confirms it, or old data could be taken
    // for the new. on_cancel_resp and on_unchoke call again when the hold ends.
    if (pipe->cancel_flag != 0 || pipe->head.state == PIPE_STATE_CHOKED || failed(pipe)) return SUCCESS;
    RANGE head = {0, 0};
    dp_get_uncomplete_ranges_head_range(&pipe->head, &head);
    RANGE current = {0, 0};
    dp_get_download_range(&pipe->head, &current);
    if (head.num == 0) {
        // Nothing is left to ask for and nothing is in flight, so the dispatcher is told that this
        // pipe needs new work. With units still in flight this waits for the last of them.
        if (current.num == 0) return pi_notify_dispatch_data_finish(&pipe->head);
        return SUCCESS;
    }
    // Units in flight must form one unbroken range, because arriving data is matched to its first
    // unit. With units 10 to 12 in flight, unit 13 can be added at once, but unit 20 has to wait
    // until the count is 0.
    if (pipe->outstanding_requests > 0 && current.index + current.num != head.index) return SUCCESS;
    if (current.num == 0) current = RANGE{head.index, 0};
    RANGE taken = {head.index, 0};
    // Fills the window up to the limit. If the limit were 4, with units 10 and 11 in flight and 12
    // to 16 wanted, it would ask for 12 and 13, leaving current at 10 with 4 units and taken at 12
    // with 2.
    while (pipe->outstanding_requests < P2P_MAX_OUTSTANDING_REQUESTS && head.num > 0) {
        const int ret = send_request(pipe, head.index);
        if (ret != SUCCESS) return ret;
        ++pipe->outstanding_requests;
        ++current.num;
        ++taken.num;
        ++head.index;
        --head.num;
    }
    dp_set_download_range(&pipe->head, &current);
    yb_time_ms(&pipe->head.last_data_time);
    // Units just asked for leave the uncomplete list, otherwise the next call would request them
    // again.
    return dp_delete_uncomplete_ranges(&pipe->head, &taken);
}

int p2p_pipe_handle_unit_received(P2P_PIPE* pipe) {
    P2P_SOCKET_DEVICE* sd = pipe->socket_device;
    RANGE current = {0, 0};
    dp_get_download_range(&pipe->head, &current);
    // Data comes in the order of the requests, so the finished unit is the first of the download
    // range.
    const RANGE unit = {current.index, 1};
    u8* buffer = sd->data_buffer;
    const u32 expected = sd->data_expected, capacity = sd->data_capacity;
    // The buffer is detached from the socket device before it is handed on, so freeing the
    // device's data buffer during that call cannot touch it.
    sd->data_buffer = nullptr;
    sd->data_capacity = sd->data_received = sd->data_expected = 0;
    RESOURCE* resource = pipe->head.resource;
    pi_put_data(&pipe->head, &unit, &buffer, expected, capacity, resource);
    // Storing the data can end in this pipe being failed. The range is also read again below,
    // because the call may have changed it.
    if (failed(pipe)) return SUCCESS;
    if (pipe->outstanding_requests > 0) --pipe->outstanding_requests;
    dp_get_download_range(&pipe->head, &current);
    if (current.num > 0) {
        // The range shrinks from the front: 4 units from 10 become 3 units from 11. An empty rest
        // clears it, which lets p2p_pipe_request_data report the end of the work.
        RANGE rest = {current.index + 1, current.num - 1};
        if (rest.num == 0) {
            dp_clear_download_range(&pipe->head);
        } else {
            dp_set_download_range(&pipe->head, &rest);
        }
    }
    return p2p_pipe_request_data(pipe);
}

int p2p_pipe_change_ranges(P2P_PIPE* pipe, const RANGE* range, u32 cancel) {
    if (pipe == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    if (pipe->head.state != PIPE_STATE_DOWNLOADING) return SUCCESS;
    RANGE current = {0, 0};
    dp_get_download_range(&pipe->head, &current);
    // Requests in flight are kept when the new range starts at the same unit and is at most two
    // units shorter, since cancelling would cost more than it saves. With 4 units in flight from
    // 10, a new range of 2 from 10 changes nothing, while 1 from 10 goes on.
    if (current.num > 0 && current.index == range->index && range->num + 2 >= current.num) return SUCCESS;
    dp_clear_uncomplete_ranges_list(&pipe->head);
    dp_add_uncomplete_ranges(&pipe->head, range);
    // An earlier cancel is still unconfirmed. The new range is already stored, and on_cancel_resp
    // will request it.
    if (pipe->cancel_flag != 0) return SUCCESS;
    if (cancel == 0) {
        const int ret = p2p_pipe_request_data(pipe);
        if (ret != SUCCESS) p2p_pipe_handle_error(pipe, ret);
        return ret;
    }
    const int ret = send_simple(pipe, P2P_CMD_CANCEL, build_cancel_cmd);
    // Nothing is requested here. From now until the cancel response, data of the old requests is
    // not accepted, and that response starts the new range.
    drop_requests(pipe);
    pipe->cancel_flag = 1;
    pipe->socket_device->accept_data = 0;
    if (ret != SUCCESS) p2p_pipe_handle_error(pipe, ret);
    return ret;
}

// Marks the pipe failed, records the code for the resource, and stops the keepalive and the
// upload. It neither closes nor frees the pipe, so callers may still touch it afterwards.
void p2p_pipe_handle_error(P2P_PIPE* pipe, int code) {
    if (pipe == nullptr) return;
    if (pipe->head.state == PIPE_STATE_CHOKED && code == ERR_PEER_CLOSED && pipe->handshake_last != 0) {
        // A peer that drops the connection as soon as it sees the handshake: after enough of them
        // plain connections are taken to be filtered, and later ones go wrapped in HTTP.
        int state = 0, count = 0;
        settings_get_int_item("p2p.http_encap_state", &state);
        settings_get_int_item("p2p.http_encap_test_count", &count);
        if (state == 0) {
            // The count rises with each drop until it reaches the limit, and the drop after that
            // switches the state to 2. With a limit of 3, the fourth drop switches. Once the state
            // is no longer 0, nothing is counted.
            if (count >= P2P_HTTP_ENCAP_TRIES) {
                settings_set_int_item("p2p.http_encap_state", 2);
                count = 0;
            } else {
                ++count;
            }
            settings_set_int_item("p2p.http_encap_test_count", count);
            settings_config_save();
        }
    }
    dp_set_state(&pipe->head, PIPE_STATE_FAILED);
    if (pipe->head.resource != nullptr) pipe->head.resource->resource_err_code = code;
    P2P_SOCKET_DEVICE* sd = pipe->socket_device;
    if (sd != nullptr && sd->keepalive_timer != 0) {
        cancel_timer(sd->keepalive_timer);
        sd->keepalive_timer = 0;
    }
    pipe->head.upload_state = P2P_UPLOAD_FAILED;
    stop_upload(pipe);
}

u32 p2p_pipe_get_speed(P2P_PIPE* pipe) {
    // The fresh value is also stored in the pipe's head, where code that knows only the common
    // part can read it.
    if (pipe == nullptr) return 0;
    pipe->head.speed = p2p_socket_device_get_speed(pipe);
    return pipe->head.speed;
}

int p2p_pipe_get_upload_speed(P2P_PIPE* pipe, u32* out) {
    if (pipe == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = 0;
    calculate_speed(&pipe->upload_speed, out);
    return SUCCESS;
}

int p2p_pipe_get_peer_pipe_info(P2P_PIPE* pipe, UPLOAD_PIPE_INFO* out) {
    if (pipe == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    // The record is zeroed first, so a pipe without a P2P resource reports an empty address, ports
    // and peer id next to its real speeds and state.
    memset(out, 0, sizeof(*out));
    out->connect_type = pipe->device != nullptr ? pipe->device->connect_type : 0;
    P2P_RESOURCE* resource = resource_of(pipe);
    if (resource != nullptr) {
        yb_inet_ntoa(resource->ip, out->connected_ip, UPLOAD_PIPE_INFO_IP_SIZE - 1);
        out->tcp_port = static_cast<u16>(resource->tcp_port);
        out->udp_port = static_cast<u16>(resource->udp_port);
        memcpy(out->peer_id, resource->peer_id, UPLOAD_PIPE_INFO_PEER_ID_SIZE);
    }
    out->download_speed = p2p_socket_device_get_speed(pipe);
    p2p_pipe_get_upload_speed(pipe, &out->upload_speed);
    out->pipe_state = static_cast<u32>(pipe->head.state);
    return SUCCESS;
}

int p2p_pipe_is_transfer_by_tcp(P2P_PIPE* pipe) {
    return pipe != nullptr && pipe->device != nullptr && pipe->device->device_type == PTL_DEVICE_TCP ? 1 : 0;
}

int p2p_is_ever_unchoke(P2P_PIPE* pipe) { return pipe != nullptr ? static_cast<int>(pipe->ever_unchoked) : 0; }

// Called to allow or stop the peer's requests. The state changes before the command goes out, and
// choking throws away queued pieces at once, so the peer has to ask again after an unchoke.
int p2p_pipe_choke_remote(P2P_PIPE* pipe, int choke) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    if (choke == 1) {
        pipe->head.upload_state = P2P_UPLOAD_CHOKED;
        stop_upload(pipe);
    } else {
        pipe->head.upload_state = P2P_UPLOAD_UNCHOKED;
    }
    char* buffer = nullptr;
    u32 length = 0;
    const int built = build_choke_cmd(pipe->device, choke, &buffer, &length);
    return send_built(pipe, choke == 1 ? P2P_CMD_CHOKE : P2P_CMD_UNCHOKE, built, buffer, length);
}

int p2p_pipe_notify_range_checked(P2P_PIPE* pipe) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    // Sends the range list without being asked, so the peer learns of newly checked data. Here no
    // minimum length applies and the list is limited to 128 ranges.
    return send_interested_resp(pipe, 0, 128);
}

// Decides whether an incoming connection becomes a pipe. The slot tells the caller who owns the
// device: it is set to null once a pipe has adopted it. A success with the slot unchanged means
// the connection was not wanted.
int p2p_handle_passive_accept(PTL_DEVICE** device_slot, const u8* command, u32 length, u8 code) {
    if (device_slot == nullptr || *device_slot == nullptr || command == nullptr) return ERR_INVALID_ARGUMENT;
    if (code != P2P_CMD_HANDSHAKE || ulm_is_pipe_full() == 1) return SUCCESS;
    P2P_HANDSHAKE_CMD handshake = {};
    int ret = extract_handshake_cmd(reinterpret_cast<const char*>(command), length, &handshake);
    if (ret != SUCCESS) return ret;
    // Files known to the upload manager come before running tasks. Such a pipe gets neither owner
    // nor resource, and it only serves.
    if (ulm_is_file_exist(handshake.gcid) == 1) {
        if (handshake.header.version < 58) return SUCCESS;
        P2P_PIPE* pipe = nullptr;
        ret = p2p_pipe_create(nullptr, nullptr, &pipe, *device_slot);
        if (ret != SUCCESS) return ret;
        *device_slot = nullptr;
        pipe->peer_version = handshake.header.version;
        ret = ulm_add_pipe_by_gcid(handshake.gcid, &pipe->head);
        // The pipe already owns the device, so closing it disposes of both, and the caller sees
        // the close's result.
        if (ret != SUCCESS) return p2p_pipe_close(pipe);
        return p2p_handle_passive_connect(pipe, 0);
    }
    CONNECT_MANAGER* manager = nullptr;
    i32 file_index = -1;
    if (tm_get_task_connect_manager(handshake.gcid, &manager, &file_index) != SUCCESS) return SUCCESS;
    char peer_id[PEER_ID_SIZE] = {};
    memcpy(peer_id, handshake.peer_id, PEER_ID_LEN);
    // A paused task takes no new peers, and a peer the task already knows would only duplicate an
    // existing source.
    if (cm_is_pause_pipes(manager) == 1 || cm_is_cdn_peer_res_exist_by_peerid(manager, peer_id) == 1) return SUCCESS;
    RESOURCE* resource = nullptr;
    ret = p2p_resource_create(&resource, peer_id, handshake.gcid, handshake.file_size, 0, 0, 0, 0, 0, P2P_FROM_PASSIVE,
                              0);
    if (ret != SUCCESS) return ret;
    resource->max_retry_times = 0;
    P2P_PIPE* pipe = nullptr;
    ret = p2p_pipe_create(nullptr, resource, &pipe, *device_slot);
    if (ret != SUCCESS) {
        // The connect manager has not seen the resource yet, so it must be freed here. The device
        // still belongs to the caller.
        p2p_resource_destroy(&resource);
        return ret;
    }
    *device_slot = nullptr;
    pipe->peer_version = handshake.header.version;
    ret = cm_add_passive_peer(manager, file_index, resource, &pipe->head);
    if (ret != SUCCESS) {
        // The pipe is closed before the resource is destroyed, because it still points to it. The
        // device goes with the pipe, and the slot is already null.
        p2p_pipe_close(pipe);
        p2p_resource_destroy(&resource);
        return ret;
    }
    return p2p_handle_passive_connect(pipe, 1);
}
