// The P2P socket device: receive framing (data responses streamed into the unit buffer, bytes that
// are not counted thrown away), one command in flight, the reliable-UDP fallback after a failed TCP
// connect, the unit-buffer retry and the transport callbacks. Engine thread only.
#include "engine/p2p/p2p_socket_device.h"

#include <string.h>

#include "async/engine_loop.h"
#include "async/msg.h"
#include "async/op_handlers.h"
#include "engine/connect/pipe_interface.h"
#include "engine/p2p/p2p_cmd.h"
#include "engine/p2p/p2p_errors.h"
#include "engine/p2p/p2p_pipe.h"
#include "engine/p2p/p2p_resource.h"
#include "engine/p2p/ptl_errors.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Drives one peer connection as a chain of transport completions. Each receive completion reads
// the phase, consumes what arrived and starts the next receive: header, then body and dispatch, or
// for a data response the result byte, optional fields, data into the unit buffer and the trailer
// thrown away, then the next header. Sends run beside this, one in flight, with the rest in the
// sending queue until the send completes. Errors of these steps go to the pipe's error handling,
// after which callbacks leave the failed pipe alone. A device is created, started once connected,
// and closed or destroyed by its pipe.
SLAB* g_device_pool = nullptr;
SLAB* g_cmd_buffer_pool = nullptr;

// The transport device's owner is the pipe; null means there is no pipe for the callback to work
// on.
P2P_PIPE* pipe_of(PTL_DEVICE* device) { return device != nullptr ? static_cast<P2P_PIPE*>(device->owner) : nullptr; }
P2P_SOCKET_DEVICE* sd_of(P2P_PIPE* pipe) { return pipe != nullptr ? pipe->socket_device : nullptr; }
bool failed(const P2P_PIPE* pipe) { return pipe->head.state == PIPE_STATE_FAILED; }

u32 now_ms() {
    u32 now = 0;
    yb_time_ms(&now);
    return now;
}

void fail(P2P_PIPE* pipe, int code) {
    // Only the first error counts: handling it puts the pipe in the failed state, and later ones
    // are dropped here.
    if (!failed(pipe)) p2p_pipe_handle_error(pipe, code);
}

// The result of the next step of a completion: an error fails the pipe.
void go_on(P2P_PIPE* pipe, int ret) {
    if (ret != SUCCESS) fail(pipe, ret);
}

// ---- command buffer ----

void free_cmd_buffer(P2P_SOCKET_DEVICE* sd) {
    if (sd->cmd_buffer == nullptr) return;
    // The capacity tells where the buffer came from: heap blocks are made only for needs above
    // P2P_CMD_BUFFER_SIZE, pool blocks have exactly that size. Changing either size rule means
    // changing this test.
    if (sd->cmd_capacity > P2P_CMD_BUFFER_SIZE) {
        yb_free(sd->cmd_buffer);
    } else {
        mpool_free_slip(g_cmd_buffer_pool, sd->cmd_buffer);
    }
    sd->cmd_buffer = nullptr;
    sd->cmd_capacity = 0;
}

int take_small_cmd_buffer(P2P_SOCKET_DEVICE* sd) {
    // A small buffer is kept from command to command; a grown one is exchanged for a small one.
    if (sd->cmd_buffer != nullptr && sd->cmd_capacity == P2P_CMD_BUFFER_SIZE) return SUCCESS;
    free_cmd_buffer(sd);
    void* block = nullptr;
    const int ret = mpool_get_slip(g_cmd_buffer_pool, &block);
    if (ret != SUCCESS || block == nullptr) return ret != SUCCESS ? yb_pass_up(ret) : ERR_OUT_OF_MEMORY;
    sd->cmd_buffer = static_cast<char*>(block);
    sd->cmd_capacity = P2P_CMD_BUFFER_SIZE;
    return SUCCESS;
}

// Room for n more bytes after the fill; a larger block keeps the bytes so far.
int grow_cmd_buffer(P2P_SOCKET_DEVICE* sd, u32 n) {
    // For a 9-byte header followed by a 3000-byte body, fill is 9 and need is 3009; the block must
    // hold both, since the handler gets the command from its first byte.
    const u32 need = sd->cmd_fill + n;
    if (sd->cmd_buffer != nullptr && need <= sd->cmd_capacity) return SUCCESS;
    if (need <= P2P_CMD_BUFFER_SIZE) return take_small_cmd_buffer(sd);
    void* block = nullptr;
    const int ret = yb_malloc(need, &block);
    if (ret != SUCCESS || block == nullptr) return ERR_OUT_OF_MEMORY;
    // Copied before the old buffer is freed, or the header already read would be lost.
    if (sd->cmd_fill > 0) memcpy(block, sd->cmd_buffer, sd->cmd_fill);
    free_cmd_buffer(sd);
    sd->cmd_buffer = static_cast<char*>(block);
    sd->cmd_capacity = need;
    return SUCCESS;
}

// ---- receives ----

int recv_cmd(P2P_PIPE* pipe, u32 n) {
    P2P_SOCKET_DEVICE* sd = pipe->socket_device;
    int ret = grow_cmd_buffer(sd, n);
    if (ret != SUCCESS) return ret;
    // Appends behind the bytes already in, so callers pass just the number still lacking.
    return ptl_recv_cmd(pipe->device, sd->cmd_buffer + sd->cmd_fill, n);
}

int wait_header(P2P_PIPE* pipe) {
    P2P_SOCKET_DEVICE* sd = pipe->socket_device;
    sd->cmd_fill = 0;
    sd->phase = P2P_RECV_HEADER;
    // A grown buffer lives only while its command is read.
    int ret = take_small_cmd_buffer(sd);
    if (ret != SUCCESS) return ret;
    return recv_cmd(pipe, P2P_CMD_HEADER_SIZE);
}

// Throws away what is left of discard_left, a command buffer at a time.
int discard_next(P2P_PIPE* pipe) {
    P2P_SOCKET_DEVICE* sd = pipe->socket_device;
    // The end of a response, whether counted or not, passes through here, which is what gets the
    // next header read.
    if (sd->discard_left == 0) return wait_header(pipe);
    sd->phase = P2P_RECV_DISCARD;
    sd->cmd_fill = 0;
    // The command buffer serves as scratch space, so whatever it held must have been parsed
    // before. With 3000 bytes left and a capacity of 1024, the rounds take 1024, 1024 and 952.
    const u32 n = sd->discard_left < sd->cmd_capacity ? sd->discard_left : sd->cmd_capacity;
    return ptl_recv_discard_data(pipe->device, sd->cmd_buffer, n);
}

// The unit at the current range's index and its length, cut at the file size.
bool current_unit(P2P_PIPE* pipe, u32* index, u32* length) {
    RANGE current = {0, 0};
    dp_get_download_range(&pipe->head, &current);
    // No range assigned means nothing is being collected, and the caller gets no unit.
    if (current.num == 0) return false;
    const u64 unit = get_data_unit_size();
    const u64 position = static_cast<u64>(current.index) * unit;
    const u64 size = p2p_pipe_file_size(pipe);
    // A size of 0 means unknown: then neither this bound nor the cut below applies. With
    // 16384-byte units and a 40000-byte file, unit 2 starts at 32768 and has 7232 bytes, while
    // unit 3 starts at 49152 and is refused.
    if (size != 0 && position >= size) return false;
    *index = current.index;
    *length = static_cast<u32>(size != 0 && size - position < unit ? size - position : unit);
    return true;
}

int get_buffer_timeout_handler(MSG_INFO* info, int result, i16, u32, u32 msg_id);

// A unit buffer for the current unit. 1 when the pool is exhausted and the retry timer runs.
int take_data_buffer(P2P_PIPE* pipe) {
    P2P_SOCKET_DEVICE* sd = pipe->socket_device;
    // A unit may arrive in several responses; the buffer and its count are kept until it is
    // complete.
    if (sd->data_buffer != nullptr) return SUCCESS;
    u32 index = 0, expected = 0;
    if (!current_unit(pipe, &index, &expected)) return -1;
    // Passed in as the size wanted and read back as the size received, which is also the size the
    // buffer must be freed with.
    u32 capacity = expected;
    u8* buffer = nullptr;
    const int ret = pi_get_data_buffer(&pipe->head, &buffer, &capacity);
    if (ret == ERR_OUT_OF_MEMORY || ret == 6146) {
        pipe_set_err_get_buffer(&pipe->head, 1);
        // One timer at a time. If it cannot be started the pipe has to fail, because no receive is
        // pending and nothing else would resume the reading.
        if (sd->buffer_retry_timer == 0 &&
            start_timer(get_buffer_timeout_handler, 1, P2P_BUFFER_RETRY_MS, 0, pipe, &sd->buffer_retry_timer) != SUCCESS)
            return -1;
        return 1;
    }
    if (ret != SUCCESS) return ret;
    if (buffer == nullptr || capacity < expected) {
        if (buffer != nullptr) pi_free_data_buffer(&pipe->head, &buffer, capacity);
        return -1;
    }
    pipe_set_err_get_buffer(&pipe->head, 0);
    sd->data_buffer = buffer;
    sd->data_capacity = capacity;
    sd->data_expected = expected;
    sd->data_received = 0;
    return SUCCESS;
}

// The counted bytes of the current data response go into the unit buffer.
int recv_data(P2P_PIPE* pipe) {
    P2P_SOCKET_DEVICE* sd = pipe->socket_device;
    const int got = take_data_buffer(pipe);
    if (got == 1) return SUCCESS;  // the retry timer goes on
    if (got != SUCCESS) return got;
    // resp_left survives a wait for a buffer, so the retry picks up the same response where it
    // stopped.
    const u32 n = sd->resp_left;
    // A response reaching past the end of the unit is refused before any byte is written. With
    // 16384 expected and 12288 received, at most 4096 more are accepted. Both differences are
    // unsigned and rely on received never exceeding either limit.
    if (n > sd->data_expected - sd->data_received || n > sd->data_capacity - sd->data_received) return -1;
    sd->phase = P2P_RECV_DATA;
    return ptl_recv_data(pipe->device, reinterpret_cast<char*>(sd->data_buffer + sd->data_received), n);
}

int get_buffer_timeout_handler(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    if (result != MSG_TIMEOUT || info == nullptr) return SUCCESS;  // cancelled: the pipe may be gone
    auto* pipe = static_cast<P2P_PIPE*>(info->user);
    P2P_SOCKET_DEVICE* sd = sd_of(pipe);
    // A timer that is no longer the one on record is ignored.
    if (sd == nullptr || sd->buffer_retry_timer != msg_id) return SUCCESS;
    // Cleared before the new attempt, so that take_data_buffer can start another timer if the pool
    // is still empty.
    sd->buffer_retry_timer = 0;
    if (failed(pipe) || pipe->head.data_manager == nullptr) return SUCCESS;
    go_on(pipe, recv_data(pipe));
    return SUCCESS;
}

// Whether the data of a response at position belongs to the unit being collected.
bool counts(P2P_PIPE* pipe, u64 position, bool has_position) {
    P2P_SOCKET_DEVICE* sd = pipe->socket_device;
    // Data still on its way after a cancel was sent is not wanted; it is read and thrown away to
    // keep the stream in step.
    if (sd->accept_data == 0 || pipe->cancel_flag != 0) return false;
    u32 index = 0, expected = 0;
    if (!current_unit(pipe, &index, &expected)) return false;
    // Older peers send no position, so their data is taken to be the next bytes of the current
    // unit.
    if (!has_position) return true;
    const u32 received = sd->data_buffer != nullptr ? sd->data_received : 0;
    // Data must continue exactly where the unit stands. With 16384-byte units, index 3 and 4096
    // bytes received, the position has to be 49152 + 4096 = 53248; a repeat or a gap is discarded.
    return position == static_cast<u64>(index) * get_data_unit_size() + received;
}

// A data response's head (and, from version 54, its position and length) is in.
int start_response_data(P2P_PIPE* pipe) {
    P2P_SOCKET_DEVICE* sd = pipe->socket_device;
    P2P_REQUEST_RESP_CMD resp = {};
    const int ret = extract_request_resp_cmd(sd->cmd_buffer, sd->cmd_fill, &resp);
    if (ret != SUCCESS) return ret;
    const bool has_position = p2p_request_resp_head_size(pipe->peer_version) == P2P_REQUEST_RESP_DATA_OFFSET;
    // The header's length told how long the command is; the two must agree.
    if (has_position && resp.data_length != sd->resp_left) return P2P_ERR_BAD_CMD;
    const u64 position = resp.position;
    if (counts(pipe, position, has_position)) {
        sd->resp_counted = 1;
        return recv_data(pipe);
    }
    sd->resp_counted = 0;
    // Data and trailer are thrown away as one run, as nothing in between needs parsing.
    sd->discard_left = sd->resp_left + sd->trailer_left;
    sd->resp_left = sd->trailer_left = 0;
    return discard_next(pipe);
}

// The 9 bytes of a header are in.
int on_header(P2P_PIPE* pipe) {
    P2P_SOCKET_DEVICE* sd = pipe->socket_device;
    P2P_CMD_HEADER header = {};
    int ret = extract_cmd_header(sd->cmd_buffer, P2P_CMD_HEADER_SIZE, &header);
    if (ret != SUCCESS) return ret;
    // Stored before the body is read, because the later phases use it to choose the response
    // layout.
    pipe->peer_version = header.version;
    if (header.version < P2P_MIN_PEER_VERSION) return -1;
    if (header.length == 0) return -1;
    if (header.code == P2P_CMD_REQUEST_RESP) {
        // Checked on its data length: 65536 data bytes make a command a little above 65536 bytes.
        const u32 fixed = p2p_request_resp_head_size(header.version) - P2P_LENGTH_FIELD_END;
        const u32 trailer = p2p_request_resp_trailer_size(header.version);
        // Checked before the subtraction below, which would otherwise wrap to a huge unsigned
        // length.
        if (header.length < fixed + trailer) return -1;
        const u32 data_length = header.length - fixed - trailer;
        if (data_length == 0 || data_length > P2P_MAX_DATA_LENGTH) return -1;
        sd->resp_left = data_length;
        sd->trailer_left = trailer;
        sd->phase = P2P_RECV_RESULT;
        return recv_cmd(pipe, 1);
    }
    // The header's length counts the bytes after the length field, so the field's end is added for
    // the whole command. The sum is made in 64 bits, so a length near the 32-bit limit cannot wrap
    // past the size check.
    const u64 total = static_cast<u64>(header.length) + P2P_LENGTH_FIELD_END;
    if (total > P2P_MAX_CMD_SIZE) return -1;
    sd->cmd_total = static_cast<u32>(total);
    // The phase stays P2P_RECV_HEADER, and on_cmd_bytes takes that as the sign to dispatch at
    // once.
    if (sd->cmd_total == P2P_CMD_HEADER_SIZE) return SUCCESS;  // whole already
    sd->phase = P2P_RECV_BODY;
    return recv_cmd(pipe, sd->cmd_total - P2P_CMD_HEADER_SIZE);
}

int dispatch_command(P2P_PIPE* pipe) {
    P2P_SOCKET_DEVICE* sd = pipe->socket_device;
    const int ret = handle_recv_cmd(pipe, sd->cmd_buffer, sd->cmd_total);
    if (ret != SUCCESS) return ret;
    // Handling a command can fail the pipe or remove its socket device; neither may be given a new
    // receive.
    if (failed(pipe) || pipe->socket_device == nullptr) return SUCCESS;
    return wait_header(pipe);
}

// A receive into the command buffer has ended with length bytes.
int on_cmd_bytes(P2P_PIPE* pipe, u32 length) {
    P2P_SOCKET_DEVICE* sd = pipe->socket_device;
    sd->cmd_fill += length;
    switch (sd->phase) {
        case P2P_RECV_HEADER: {
            if (sd->cmd_fill < P2P_CMD_HEADER_SIZE) return recv_cmd(pipe, P2P_CMD_HEADER_SIZE - sd->cmd_fill);
            const int ret = on_header(pipe);
            if (ret != SUCCESS) return ret;
            // on_header moves the phase on whenever more bytes are needed; if it has not, the
            // command is just its header.
            if (sd->phase == P2P_RECV_HEADER) return dispatch_command(pipe);
            return SUCCESS;
        }
        case P2P_RECV_BODY:
            if (sd->cmd_fill < sd->cmd_total) return recv_cmd(pipe, sd->cmd_total - sd->cmd_fill);
            return dispatch_command(pipe);
        case P2P_RECV_RESULT:
            // The byte right after the header is the result; anything but 0 ends the pipe with the
            // refusal error.
            if (static_cast<u8>(sd->cmd_buffer[P2P_CMD_HEADER_SIZE]) != 0) return P2P_ERR_REQUEST_REFUSED;
            // In the old layout the data begins right here, so there are no fields to wait for.
            if (p2p_request_resp_head_size(pipe->peer_version) == P2P_REQUEST_RESP_OLD_DATA_OFFSET)
                return start_response_data(pipe);
            sd->phase = P2P_RECV_FIELDS;
            // The position and data length that follow the result byte.
            return recv_cmd(pipe, 12);
        case P2P_RECV_FIELDS:
            return start_response_data(pipe);
        default:
            return -1;
    }
}

// ---- sends ----

int hand_to_transport(P2P_PIPE* pipe, P2P_SENDING_CMD* cmd) {
    // Data responses go through the transport's speed limit; other commands bypass it, so requests
    // and choke states are not held back by upload throttling.
    const int ret = cmd->code == P2P_CMD_REQUEST_RESP ? ptl_send_in_speed_limit(pipe->device, cmd->buffer, cmd->length)
                                                      : ptl_send(pipe->device, cmd->buffer, cmd->length);
    // On failure the command keeps its buffer and is not in flight, so the caller still owns both
    // and must destroy it.
    if (ret != SUCCESS) return ret;
    cmd->buffer = nullptr;  // the layer frees it once sent
    pipe->socket_device->in_flight = cmd;
    // Only the last command handed over counts, so anything sent after the handshake clears the
    // mark.
    pipe->handshake_last = cmd->code == P2P_CMD_HANDSHAKE ? 1 : 0;
    return SUCCESS;
}

// ---- transport callbacks ----

int on_connect(int result, PTL_DEVICE* device) {
    P2P_PIPE* pipe = pipe_of(device);
    if (pipe == nullptr || pipe->socket_device == nullptr) return SUCCESS;
    // A failed TCP connect does not end the pipe yet: the same peer is tried over reliable UDP at
    // its UDP port. Without a resource there is no address to try, which counts as a failure.
    if (result == PTL_ERR_TCP_CONNECT_FAILED && !failed(pipe)) {
        auto* resource = reinterpret_cast<P2P_RESOURCE*>(pipe->head.resource);
        const int ret = resource == nullptr ? -1
                                            : ptl_connect_udt_fallback(pipe->device, resource->peer_id, resource->ip,
                                                                       static_cast<u16>(resource->udp_port));
        if (ret != SUCCESS) fail(pipe, ret);
        return ret;
    }
    if (failed(pipe)) return SUCCESS;
    if (result != SUCCESS) {
        fail(pipe, result);
        return SUCCESS;
    }
    p2p_pipe_handle_connected(pipe);
    return SUCCESS;
}

int on_send(int result, PTL_DEVICE* device, u32 length) {
    P2P_PIPE* pipe = pipe_of(device);
    P2P_SOCKET_DEVICE* sd = sd_of(pipe);
    if (sd == nullptr) return SUCCESS;
    // The record is released whatever the result. Its buffer pointer was cleared at hand-over, so
    // the bytes the transport owns are not freed again.
    p2p_sending_cmd_destroy(sd->in_flight);
    sd->in_flight = nullptr;
    if (result != SUCCESS) {
        fail(pipe, result);
        return SUCCESS;
    }
    if (failed(pipe)) return SUCCESS;
    add_speed_record(&pipe->upload_speed, length);
    // Completions are what drain the queue: one finished send starts at most one waiting command.
    P2P_SENDING_CMD* next = sd->queue != nullptr ? p2p_sending_queue_pop(sd->queue) : nullptr;
    if (next == nullptr) return SUCCESS;
    const int ret = hand_to_transport(pipe, next);
    if (ret != SUCCESS) {
        // A popped command is in neither the queue nor in_flight, so it has to be freed here.
        p2p_sending_cmd_destroy(next);
        fail(pipe, ret);
    }
    return SUCCESS;
}

// The pipe a receive completion is for, with the time of the bytes stamped; null when nothing
// more is to be done (no pipe, a failed one, or an error now handed to the error handling).
P2P_PIPE* receiving_pipe(PTL_DEVICE* device, int result) {
    P2P_PIPE* pipe = pipe_of(device);
    // The device test comes first because failed() reads the pipe, and sd_of() is null for a null
    // pipe.
    if (sd_of(pipe) == nullptr || failed(pipe)) return nullptr;
    if (result != SUCCESS) {
        fail(pipe, result);
        return nullptr;
    }
    // Stamped for successful receives only, so repeated header waits that time out do not prolong
    // the idle limit.
    pipe->socket_device->last_recv_time = now_ms();
    return pipe;
}

// A header wait that timed out with none of its bytes: a quiet peer (choked, or only keeping alive
// every 120 s) is waited for again until it has been silent for the idle limit. True when handled.
bool quiet_header_wait(P2P_PIPE* pipe, int result, u32 length) {
    P2P_SOCKET_DEVICE* sd = pipe->socket_device;
    // Once part of a header has arrived, or in another phase, a timeout is an error: the peer has
    // stopped in the middle of a command.
    if (result != MSG_TIMEOUT || sd->phase != P2P_RECV_HEADER || sd->cmd_fill != 0 || length != 0) return false;
    // The unsigned difference stays right when the millisecond clock wraps: from 0xFFFFFF00 to
    // 0x00000100 it gives 512.
    if (now_ms() - sd->last_recv_time >= P2P_IDLE_LIMIT_MS) return false;
    go_on(pipe, wait_header(pipe));
    return true;
}

int on_recv_cmd(int result, PTL_DEVICE* device, u32 length) {
    P2P_PIPE* quiet = pipe_of(device);
    // Asked before receiving_pipe, which would take the timeout as an error and fail the pipe.
    if (sd_of(quiet) != nullptr && !failed(quiet) && quiet_header_wait(quiet, result, length)) return SUCCESS;
    P2P_PIPE* pipe = receiving_pipe(device, result);
    if (pipe != nullptr) go_on(pipe, on_cmd_bytes(pipe, length));
    return SUCCESS;
}

int on_recv_data(int result, PTL_DEVICE* device, u32 length) {
    P2P_PIPE* pipe = receiving_pipe(device, result);
    if (pipe == nullptr) return SUCCESS;
    P2P_SOCKET_DEVICE* sd = pipe->socket_device;
    add_speed_record(&sd->download_speed, length);
    sd->data_received += length;
    // Clamped, so the unsigned count ends at 0 and cannot wrap.
    sd->resp_left -= length < sd->resp_left ? length : sd->resp_left;
    yb_time_ms(&pipe->head.last_data_time);
    // An incomplete unit keeps its buffer, and the next response continues it.
    if (sd->data_received == sd->data_expected) {
        int ret = SUCCESS;
        // A cancel sent while these bytes were arriving makes the finished unit unwanted, so it is
        // dropped and not passed on.
        if (pipe->cancel_flag != 0) {
            p2p_socket_device_free_data_buffer(pipe);
        } else {
            ret = p2p_pipe_handle_unit_received(pipe);
        }
        if (ret != SUCCESS) {
            fail(pipe, ret);
            return SUCCESS;
        }
        // Checked before sd is used again: handling the unit may have failed the pipe or freed the
        // socket device.
        if (failed(pipe) || pipe->socket_device == nullptr) return SUCCESS;
    }
    // The trailer is skipped through the discard path; with no trailer, discard_next goes straight
    // to the next header.
    sd->discard_left = sd->trailer_left;
    sd->trailer_left = 0;
    go_on(pipe, discard_next(pipe));
    return SUCCESS;
}

int on_recv_discard(int result, PTL_DEVICE* device, u32 length) {
    P2P_PIPE* pipe = receiving_pipe(device, result);
    if (pipe == nullptr) return SUCCESS;
    P2P_SOCKET_DEVICE* sd = pipe->socket_device;
    // Clamped like the data count; discard_next then reads another piece or, at 0, the next
    // header.
    sd->discard_left -= length < sd->discard_left ? length : sd->discard_left;
    go_on(pipe, discard_next(pipe));
    return SUCCESS;
}

int on_closed(PTL_DEVICE* device) {
    P2P_PIPE* pipe = pipe_of(device);
    // Runs when the transport closes after the close call itself; the pipe may be freed in it, so
    // it is not touched afterwards.
    if (pipe != nullptr) p2p_pipe_notify_close(pipe);
    return SUCCESS;
}

// Filled by position, so the order has to match the members of PTL_DEVICE_CALLBACKS.
const PTL_DEVICE_CALLBACKS kCallbacks = {on_connect, on_send, on_recv_cmd, on_recv_data, on_recv_discard, on_closed};

}  // namespace

const PTL_DEVICE_CALLBACKS* p2p_socket_device_callbacks(void) { return &kCallbacks; }

int init_p2p_socket_device_pools(void) {
    int ret = SUCCESS;
    // Each pool is made only if absent, so a call after a partial failure adds the one that is
    // lacking.
    if (g_device_pool == nullptr)
        ret = mpool_create_slab(sizeof(P2P_SOCKET_DEVICE), P2P_SOCKET_DEVICE_POOL_COUNT, 0, &g_device_pool);
    // As many buffers as devices, since a device holds at most one small buffer at a time.
    if (ret == SUCCESS && g_cmd_buffer_pool == nullptr)
        ret = mpool_create_slab(P2P_CMD_BUFFER_SIZE, P2P_SOCKET_DEVICE_POOL_COUNT, 0, &g_cmd_buffer_pool);
    return yb_pass_up(ret);
}

int uninit_p2p_socket_device_pools(void) {
    if (g_cmd_buffer_pool != nullptr) mpool_destory_slab(g_cmd_buffer_pool);
    if (g_device_pool != nullptr) mpool_destory_slab(g_device_pool);
    g_cmd_buffer_pool = g_device_pool = nullptr;
    return SUCCESS;
}

int p2p_create_socket_device(P2P_PIPE* pipe) {
    if (pipe == nullptr || g_device_pool == nullptr) return ERR_INVALID_ARGUMENT;
    P2P_SOCKET_DEVICE* sd = nullptr;
    const int ret = mpool_take_record(g_device_pool, &sd);
    if (ret != SUCCESS) return yb_pass_up(ret);
    *sd = P2P_SOCKET_DEVICE{};
    // Set after the record is cleared; at 0, counts() would throw away all response data.
    sd->accept_data = 1;
    init_speed_calculator(&sd->download_speed, 20, 500);
    // Gives the idle check a real starting time; a zero would look like a very long silence.
    sd->last_recv_time = now_ms();
    pipe->socket_device = sd;
    return SUCCESS;
}

void p2p_destroy_socket_device(P2P_PIPE* pipe) {
    P2P_SOCKET_DEVICE* sd = sd_of(pipe);
    if (sd == nullptr) return;
    // The timers carry the pipe, so they are cancelled before the device goes away.
    if (sd->buffer_retry_timer != 0) cancel_timer(sd->buffer_retry_timer);
    if (sd->keepalive_timer != 0) cancel_timer(sd->keepalive_timer);
    // Needs pipe->socket_device to find the buffer, which is why that pointer is cleared last.
    p2p_socket_device_free_data_buffer(pipe);
    free_cmd_buffer(sd);
    p2p_sending_cmd_destroy(sd->in_flight);
    p2p_sending_queue_destroy(sd->queue);
    uninit_speed_calculator(&sd->download_speed);
    mpool_free_slip(g_device_pool, sd);
    pipe->socket_device = nullptr;
}

int p2p_socket_device_connect(P2P_PIPE* pipe) {
    auto* resource = pipe != nullptr ? reinterpret_cast<P2P_RESOURCE*>(pipe->head.resource) : nullptr;
    // The common head is about to be read as a P2P_RESOURCE, so another type must be refused
    // first.
    if (resource == nullptr || resource->head.resource_type != RESOURCE_TYPE_P2P) return ERR_INVALID_ARGUMENT;
    return ptl_connect(pipe->device, resource->capability, resource->gcid, resource->file_size, resource->peer_id,
                       resource->ip, static_cast<u16>(resource->tcp_port), static_cast<u16>(resource->udp_port));
}

int p2p_socket_device_start(P2P_PIPE* pipe) {
    P2P_SOCKET_DEVICE* sd = sd_of(pipe);
    if (sd == nullptr) return ERR_INVALID_ARGUMENT;
    // Made at the start and not at creation; until then a send made while another is in flight
    // fails, having nowhere to wait.
    if (sd->queue == nullptr) {
        const int ret = p2p_sending_queue_create(&sd->queue);
        if (ret != SUCCESS) return -1;
    }
    // Time spent connecting must not count as silence of the peer.
    sd->last_recv_time = now_ms();
    return wait_header(pipe);
}

int p2p_socket_device_send(P2P_PIPE* pipe, u8 code, char* buffer, u32 length) {
    P2P_SOCKET_DEVICE* sd = sd_of(pipe);
    if (sd == nullptr || buffer == nullptr) {
        // The buffer is taken over whatever the outcome, here and on the failures below, so a
        // caller must not free it after an error.
        ptl_free_cmd_buffer(buffer);
        return ERR_INVALID_ARGUMENT;
    }
    P2P_SENDING_CMD* cmd = nullptr;
    int ret = p2p_sending_cmd_create(&cmd, buffer, length, code);
    if (ret != SUCCESS) {
        ptl_free_cmd_buffer(buffer);
        return ret;
    }
    if (sd->in_flight != nullptr) {
        // Keeps the one-in-flight rule: on_send hands the waiting commands over later. Success
        // therefore means sent or queued.
        ret = sd->queue != nullptr ? p2p_sending_queue_push(sd->queue, cmd) : -1;
    } else {
        ret = hand_to_transport(pipe, cmd);
    }
    // Neither a failed push nor a failed hand-over takes the command, so freeing it here, buffer
    // included, happens once.
    if (ret != SUCCESS) p2p_sending_cmd_destroy(cmd);
    return ret;
}

void p2p_socket_device_free_data_buffer(P2P_PIPE* pipe) {
    P2P_SOCKET_DEVICE* sd = sd_of(pipe);
    if (sd == nullptr) return;
    // Freed with the capacity that pi_get_data_buffer reported, not with the number of bytes
    // received.
    if (sd->data_buffer != nullptr) pi_free_data_buffer(&pipe->head, &sd->data_buffer, sd->data_capacity);
    sd->data_buffer = nullptr;
    // Zeroed together with the pointer, so the next unit starts from nothing received.
    sd->data_capacity = sd->data_received = sd->data_expected = 0;
}

int p2p_close_socket_device(P2P_PIPE* pipe) {
    P2P_SOCKET_DEVICE* sd = sd_of(pipe);
    if (sd == nullptr) return SUCCESS;
    if (sd->keepalive_timer != 0) cancel_timer(sd->keepalive_timer);
    if (sd->buffer_retry_timer != 0) cancel_timer(sd->buffer_retry_timer);
    // Cleared so that p2p_destroy_socket_device, which may run much later, does not cancel the
    // same ids again.
    sd->keepalive_timer = sd->buffer_retry_timer = 0;
    const int ret = ptl_close_device(pipe->device);
    // When the transport does not close at once, the device and its buffers stay until on_closed
    // reports the end; the result tells the caller whether the pipe can be freed now.
    if (ret != SUCCESS) return ret;
    p2p_destroy_socket_device(pipe);
    return SUCCESS;
}

u32 p2p_socket_device_get_speed(P2P_PIPE* pipe) {
    P2P_SOCKET_DEVICE* sd = sd_of(pipe);
    if (sd == nullptr) return 0;
    // Stays 0 if the calculator stores nothing.
    u32 speed = 0;
    calculate_speed(&sd->download_speed, &speed);
    return speed;
}
