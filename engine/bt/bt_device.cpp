// BitTorrent socket device: framing, block reads, sends and the device's life. A device is freed
// only when its last pending operation has completed after the close (or at the close when none
// is pending), so every completion may read it until it returns. Engine thread only.

#include "engine/bt/bt_device.h"

#include <string.h>
#include <sys/socket.h>

#include "async/engine_loop.h"
#include "async/msg.h"
#include "engine/bt/bt_device_frame.h"
#include "engine/bt/bt_message.h"
#include "engine/bt/bt_pipe.h"
#include "engine/connect/pipe_interface.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/socket.h"

namespace {

// Counts allocated devices, including closed ones still waiting for a completion. It rises in
// bt_device_create before the socket is made and falls only in destroy, so a creation that fails
// at the socket still balances.
u32 g_live = 0;

// ---- the socket layer as the default io ----

BT_DEVICE* device_of(void* user) { return static_cast<BT_DEVICE*>(user); }

int on_connect(int result, u32, void* user) {
    bt_device_on_connect(device_of(user), result);
    return 0;
}
int on_send(int result, u32, const char* buffer, u32 sent, void* user) {
    bt_device_on_send(device_of(user), result, const_cast<char*>(buffer), sent, 0);
    return 0;
}
// Differs from on_send only in the final 1, which lets bt_device_on_send count this traffic in the
// upload speed. Sends outside the speed limit are not counted.
int on_limited_send(int result, u32, const char* buffer, u32 sent, void* user) {
    bt_device_on_send(device_of(user), result, const_cast<char*>(buffer), sent, 1);
    return 0;
}
int on_recv(int result, u32, char*, u32 received, void* user) {
    bt_device_on_recv(device_of(user), result, received);
    return 0;
}

int sp_create(SOCKET_PROXY_SOCKET* out) { return socket_proxy_create(out, SOCKET_TYPE_TCP); }
// The address is stored as given while the port is swapped to network order, so callers pass the
// port in host order.
int sp_connect(BT_DEVICE* device, u32 ip, u16 port) {
    SOCKET_ADDRESS addr = {};
    addr.family = AF_INET;
    addr.address = ip;
    addr.port = yb_htons(port);
    return socket_proxy_connect(device->socket, &addr, on_connect, device);
}
int sp_send(BT_DEVICE* device, const char* buffer, u32 length, u32 limited) {
    if (limited) return socket_proxy_send_in_speed_limit(device->socket, buffer, length, on_limited_send, device);
    return socket_proxy_send(device->socket, buffer, length, on_send, device);
}
int sp_recv(BT_DEVICE* device, char* buffer, u32 length) {
    return socket_proxy_recv(device->socket, buffer, length, on_recv, device);
}
int sp_cancel(BT_DEVICE* device) { return socket_proxy_cancel(device->socket, MSG_DEVICE_TCP); }
int sp_close(BT_DEVICE* device) { return socket_proxy_close(device->socket); }

int loop_start_timer(MSG_CALLBACK callback, i16 notice_count, u32 interval_ms, u32 user_word, u32* out_id) {
    return start_timer(callback, notice_count, interval_ms, user_word, nullptr, out_id);
}

const BT_DEVICE_IO kSocketIo = {sp_create, sp_connect, sp_send, sp_recv, sp_cancel, sp_close, loop_start_timer,
                                cancel_timer};
// Held by value: bt_device_set_io copies the table, so the caller's copy need not outlive the
// call. Each slot is called without a null check and has to be filled.
BT_DEVICE_IO g_io = kSocketIo;

// ---- life ----

void destroy(BT_DEVICE* device) {
    // The invalid value marks a device whose socket was never made, which has nothing to close.
    if (device->socket != static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET)) g_io.close(device);
    // The orphan is the block buffer handed over at close. It is released only here, after the
    // last pending operation, because a read could still be writing into it until then.
    if (device->orphan_buffer != nullptr) pi_drop_orphan_buffer(&device->orphan_buffer, device->orphan_size);
    uninit_speed_calculator(&device->download_speed);
    uninit_speed_calculator(&device->upload_speed);
    yb_free(device->buffer);
    yb_free(device);
    g_live--;
}

// After a completion: a closed device goes once nothing is pending. true when it is gone.
bool settle(BT_DEVICE* device) {
    // Callers lower pending first. After true the device memory is gone, so they test settle
    // before any other field and return at once.
    if (!device->closing || device->pending > 0) return false;
    destroy(device);
    return true;
}

// A closed device has no pipe, so an error arriving after the close is dropped.
void fail(BT_DEVICE* device, int error) {
    if (device->pipe != nullptr) bt_pipe_fail(device->pipe, error);
}

// A missing pipe counts as failed, so callers that get false may use device->pipe without another
// check.
bool pipe_failed(const BT_DEVICE* device) {
    return device->pipe == nullptr || device->pipe->head.state == PIPE_STATE_FAILED;
}

// Makes room for `needed` bytes in total, keeping the `fill` bytes already held. Growth doubles:
// from 1024, a need of 3000 goes through 2048 to 4096. The buffer may move, so addresses into it
// must be computed after this call, and it must not run while a read into the old buffer is
// pending.
int ensure(BT_DEVICE* device, u32 needed) {
    if (needed <= device->capacity) return SUCCESS;
    u32 capacity = device->capacity > 0 ? device->capacity : static_cast<u32>(BT_DEVICE_FIRST_BUFFER);
    while (capacity < needed) capacity *= 2;
    // Doubling past the longest message a peer may send would hold 512 KiB for a 256-KiB message.
    const u32 longest = BT_DEVICE_HEAD_SIZE + BT_MAX_MESSAGE_LENGTH;
    // The cap applies only when it still covers the need, so the result is never smaller than
    // `needed`.
    if (capacity > longest && needed <= longest) capacity = longest;
    void* grown = nullptr;
    int ret = yb_malloc(capacity, &grown);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // On the first allocation there is no old buffer and fill is 0, so the copy is skipped.
    if (device->fill > 0) memcpy(grown, device->buffer, device->fill);
    yb_free(device->buffer);
    device->buffer = static_cast<u8*>(grown);
    device->capacity = capacity;
    return SUCCESS;
}

// Starts the single read a device may have out, since asked and read_mode describe just one. They
// and pending are set after the io accepts, so a refusal changes nothing, and the io must deliver
// the completion after this call returns, not inside it.
int post_recv(BT_DEVICE* device, char* into, u32 length, u32 mode) {
    int ret = g_io.recv(device, into, length);
    if (ret != SUCCESS) return ret;
    device->pending++;
    device->asked = length;
    device->read_mode = mode;
    return SUCCESS;
}

// `more` bytes of the current message after those held.
int read_more(BT_DEVICE* device, u32 more, u32 mode) {
    // fill does not move here; bt_device_on_recv advances it by what really arrived.
    int ret = ensure(device, device->fill + more);
    if (ret != SUCCESS) return ret;
    return post_recv(device, reinterpret_cast<char*>(device->buffer + device->fill), more, mode);
}

// The bytes held decide: more to read, a message for the pipe, or a broken stream.
void frame(BT_DEVICE* device) {
    BT_FRAME_STEP step;
    if (bt_frame_next_step(device->buffer, device->fill, &step) != SUCCESS) {
        fail(device, -1);
        return;
    }
    int ret = SUCCESS;
    if (step.action == BT_FRAME_FAIL) {
        ret = step.error;
    } else if (step.action == BT_FRAME_READ) {
        ret = read_more(device, step.read_count, BT_DEVICE_READ_MESSAGE);
    } else {
        // The pipe gets a pointer into the device's own buffer. The next header read starts at
        // fill 0 and overwrites it, so anything the pipe wants to keep has to be copied during the
        // dispatch.
        ret = bt_pipe_dispatch(device->pipe, device->buffer, device->fill, step.kind);
        // A dispatch can return success and still leave the pipe failed; no further read is posted
        // then.
        if (ret == SUCCESS && !pipe_failed(device)) ret = bt_device_read_next(device);
        // These two codes are not errors: reading stops here without a new header read, and the
        // stream moves on only when a later call such as bt_device_read_block or bt_device_skip
        // posts one.
        if (ret == BT_DEVICE_TAKEN_BLOCK || ret == BT_DEVICE_TAKEN_WAIT) return;
    }
    if (ret != SUCCESS) fail(device, ret);
}

}  // namespace

void bt_device_set_io(const BT_DEVICE_IO* io) { g_io = io != nullptr ? *io : kSocketIo; }

int bt_device_start_timer(MSG_CALLBACK callback, i16 notice_count, u32 interval_ms, u32 user_word, u32* out_id) {
    return g_io.start_timer(callback, notice_count, interval_ms, user_word, out_id);
}

int bt_device_cancel_timer(u32 id) { return g_io.cancel_timer(id); }

int bt_device_create(BT_PIPE* pipe, BT_DEVICE** out) {
    // *out must be null on entry, which keeps a live device from being overwritten. It is set only
    // on success.
    if (out == nullptr || *out != nullptr) return ERR_INVALID_ARGUMENT;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(BT_DEVICE), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* device = static_cast<BT_DEVICE*>(block);
    memset(device, 0, sizeof *device);
    device->socket = static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);
    device->pipe = pipe;
    init_speed_calculator(&device->download_speed, SPEED_SLOT_COUNT, SPEED_SLOT_MS);
    init_speed_calculator(&device->upload_speed, SPEED_SLOT_COUNT, SPEED_SLOT_MS);
    g_live++;
    ret = g_io.create(&device->socket);
    if (ret != SUCCESS) {
        // Restores the invalid mark in case the failed create wrote to the field, so destroy does
        // not close a socket that was never opened.
        device->socket = static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);
        destroy(device);
        return ret;
    }
    *out = device;
    return SUCCESS;
}

int bt_device_connect(BT_DEVICE* device, u32 ip, u16 port) {
    if (device == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = g_io.connect(device, ip, port);
    if (ret == SUCCESS) device->pending++;
    return ret;
}

int bt_device_read_handshake(BT_DEVICE* device) {
    if (device == nullptr) return ERR_INVALID_ARGUMENT;
    device->fill = 0;
    // post_recv does not check room, so BT_DEVICE_FIRST_BUFFER has to be at least
    // BT_HANDSHAKE_SIZE.
    int ret = ensure(device, BT_DEVICE_FIRST_BUFFER);
    if (ret != SUCCESS) return ret;
    return post_recv(device, reinterpret_cast<char*>(device->buffer), BT_HANDSHAKE_SIZE, BT_DEVICE_READ_MESSAGE);
}

int bt_device_read_next(BT_DEVICE* device) {
    if (device == nullptr) return ERR_INVALID_ARGUMENT;
    device->fill = 0;
    return read_more(device, BT_DEVICE_HEAD_SIZE, BT_DEVICE_READ_MESSAGE);
}

// The socket writes straight into target, bypassing the device buffer and leaving fill alone. The
// target must stay valid until the read completes; if the device closes earlier, the caller passes
// it to bt_device_close as the busy buffer.
int bt_device_read_block(BT_DEVICE* device, u8* target, u32 length) {
    if (device == nullptr || target == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    device->block_target = target;
    return post_recv(device, reinterpret_cast<char*>(target), length, BT_DEVICE_READ_BLOCK);
}

// The unwanted bytes are read in behind those held, so the buffer may grow by `length`; the header
// read that follows the completion resets fill and drops them all.
int bt_device_skip(BT_DEVICE* device, u32 length) {
    if (device == nullptr) return ERR_INVALID_ARGUMENT;
    if (length == 0) return bt_device_read_next(device);
    return read_more(device, length, BT_DEVICE_READ_SKIP);
}

// Takes ownership of buffer whatever the result: a refusal frees it here, an accepted send frees
// it in bt_device_on_send. The caller must not touch it afterwards.
int bt_device_send(BT_DEVICE* device, char* buffer, u32 length, u32 limited) {
    if (device == nullptr || buffer == nullptr || length == 0 || device->closing) {
        yb_free(buffer);
        return ERR_INVALID_ARGUMENT;
    }
    int ret = g_io.send(device, buffer, length, limited);
    if (ret != SUCCESS) {
        yb_free(buffer);
        return ret;
    }
    device->pending++;
    return SUCCESS;
}

int bt_device_close(BT_DEVICE* device, u8* busy_buffer, u32 busy_size) {
    if (device == nullptr || device->closing) return SUCCESS;
    device->closing = 1;
    // Cutting the pipe off first means that completions still to come cannot reach it, so the pipe
    // may go away before the device does.
    device->pipe = nullptr;
    if (busy_buffer != nullptr) {
        device->orphan_buffer = busy_buffer;
        device->orphan_size = busy_size;
    }
    // With nothing pending the device is freed inside this call, so the caller's pointer is dead
    // either way once it returns.
    if (device->pending == 0) {
        destroy(device);
        return SUCCESS;
    }
    // Cancelling makes the pending operations complete, and the last completion frees the device.
    // Nothing reads the device after this call.
    g_io.cancel(device);
    return SUCCESS;
}

u32 bt_device_download_speed(BT_DEVICE* device) {
    u32 speed = 0;
    if (device != nullptr) calculate_speed(&device->download_speed, &speed);
    return speed;
}

u32 bt_device_upload_speed(BT_DEVICE* device) {
    u32 speed = 0;
    if (device != nullptr) calculate_speed(&device->upload_speed, &speed);
    return speed;
}

void bt_device_on_connect(BT_DEVICE* device, int result) {
    device->pending--;
    // Closing without being settled means other operations are still pending; the last of them
    // will free the device.
    if (settle(device) || device->closing) return;
    if (result == SUCCESS) device->connected = 1;
    if (device->pipe != nullptr) bt_pipe_on_connect(device->pipe, result);
}

void bt_device_on_send(BT_DEVICE* device, int result, char* buffer, u32 sent, u32 limited) {
    device->pending--;
    // The send is over, so its buffer goes before any early return, even when the device is closed
    // or the pipe has failed.
    yb_free(buffer);
    if (settle(device) || device->closing || pipe_failed(device)) return;
    if (result != SUCCESS) {
        fail(device, result);
        return;
    }
    // Only the block's payload counts: a sent total of BT_PIECE_HEAD_SIZE + 4 + 16384 records
    // 16384. The comparison also keeps the unsigned subtraction from wrapping on shorter sends.
    if (limited && sent > BT_PIECE_HEAD_SIZE + 4) add_speed_record(&device->upload_speed, sent - BT_PIECE_HEAD_SIZE - 4);
    bt_pipe_on_sent(device->pipe);
}

void bt_device_on_recv(BT_DEVICE* device, int result, u32 received) {
    device->pending--;
    const u32 mode = device->read_mode;
    // Cleared before the pipe is called, because the pipe may post a new read that sets the mode
    // again.
    device->read_mode = BT_DEVICE_READ_NONE;
    if (settle(device) || device->closing || pipe_failed(device)) return;
    // Block bytes are already in the pipe's target, so fill stays as it is. The pipe hears
    // failures as well as successes, but only a successful read adds to the download speed.
    if (mode == BT_DEVICE_READ_BLOCK) {
        if (result == SUCCESS) add_speed_record(&device->download_speed, received);
        bt_pipe_on_block(device->pipe, result);
        return;
    }
    // Keeps fill within the room that was reserved when the read was posted.
    if (received > device->asked) received = device->asked;
    device->fill += received;
    // Between messages a peer may stay silent for minutes (keep-alives every two), longer than the
    // socket layer's receive time-out: the bytes held are kept and the read goes on. The pipe
    // timer ends a peer that is silent for too long.
    if (result == MSG_TIMEOUT && mode == BT_DEVICE_READ_MESSAGE && device->fill < BT_DEVICE_HEAD_SIZE &&
        device->pipe->handshake_done) {
        // Only the rest of the header is asked for: with one byte held, BT_DEVICE_HEAD_SIZE - 1. A
        // time-out before the handshake is done, or once a whole header is held, falls through and
        // fails the pipe.
        const u32 left = BT_DEVICE_HEAD_SIZE - device->fill;
        int ret = post_recv(device, reinterpret_cast<char*>(device->buffer + device->fill), left, mode);
        if (ret != SUCCESS) fail(device, ret);
        return;
    }
    if (result != SUCCESS) {
        fail(device, result);
        return;
    }
    if (mode == BT_DEVICE_READ_SKIP) {
        int ret = bt_device_read_next(device);
        if (ret != SUCCESS) fail(device, ret);
        return;
    }
    // fill now includes the new bytes, so the framing is decided afresh from everything held; a
    // message may pass through here several times before it is dispatched.
    frame(device);
}

u32 bt_device_live_count(void) { return g_live; }
