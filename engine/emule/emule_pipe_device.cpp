// The eMule pipe device: packet framing, data-block reception into data units, the large-send gate,
// the connect choice and the device's life. A device is freed only by its close callback (or the
// force close after the engine has ended), never inside one of its own completions, so every
// completion may read the device until it returns; after a call that may close the device
// (a handler, an error report) the code looks at `closing` and stops. Engine thread only.

#include "engine/emule/emule_pipe_device.h"

#include <string.h>

#include "async/engine_loop.h"
#include "async/msg.h"
#include "async/socket_proxy.h"
#include "engine/connect/pipe_interface.h"
#include "engine/data/data_buffer.h"
#include "engine/emule/emule_errors.h"
#include "engine/emule/emule_local_peer.h"
#include "engine/emule/emule_server.h"
#include "engine/emule/emule_tcp_device.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/memory.h"
#include "platform/range.h"

namespace {

enum : u32 {
    // One byte more than kAcceptedHead: five head bytes and the opcode, which frame needs before
    // it can tell a data block from an ordinary packet.
    kNextHead = 6,  // the head and the opcode of the next packet
    kAcceptedHead = EMULE_PACKET_HEAD_SIZE,
    // EMULE_PACKET_MAX counts the head too, so a length within this limit can have the head size
    // added without wrapping and still fits the largest command buffer.
    kMaxPacketLength = EMULE_PACKET_MAX - EMULE_PACKET_HEAD_SIZE,
};

// One gate shared by the devices. It limits how many sends longer than EMULE_LARGE_SEND are posted
// at once and remembers who was refused.
struct Gate {
    // Raised by post_send once a large send is accepted, lowered by the send callback whatever the
    // result.
    u32 large_count;
    // Consecutive send completions that left the gate full; any completion that finds room sets it
    // back to 0.
    u32 stall;
    LIST waiting;  // EMULE_UPLOAD_DEVICE*, resumed in order
};

EMULE_PIPE_DEVICE_HANDLERS g_handlers = {};
Gate g_gate = {};
// The waiting list is a ring around its own head, so walking it before list_init would never meet
// the end condition. This flag says whether the head is set up.
bool g_gate_ready = false;
// Head of the list linked through live_prev and live_next. Timers look devices up here by id, and
// the two shutdown functions walk it.
EMULE_PIPE_DEVICE* g_live = nullptr;
u32 g_live_count = 0;
// 0 is skipped when ids are given out, and after a wrap an id still in use is skipped too, so an
// id names at most one live device.
u32 g_next_id = 1;

// Shared by the TCP and the UDT socket devices; the user pointer they hand back is the
// EMULE_PIPE_DEVICE.
const EMULE_SOCKET_DEVICE_CALLBACK_TABLE kCallbacks = {
    emule_pipe_device_connect_callback,  emule_pipe_device_send_callback, emule_pipe_device_recv_cmd_callback,
    emule_pipe_device_recv_data_callback, emule_pipe_device_close_callback, emule_pipe_device_notify_error,
};

EMULE_PIPE_DEVICE* device_of(void* user) { return static_cast<EMULE_PIPE_DEVICE*>(user); }
EMULE_PIPE_DEVICE* find_live(u32 id);
void link_live(EMULE_PIPE_DEVICE* device);
void unlink_live(EMULE_PIPE_DEVICE* device);
void gate_ready();
bool pipe_failed(const EMULE_PIPE_DEVICE* device);

void fail(EMULE_PIPE_DEVICE* device, int error);
void await_cmd(EMULE_PIPE_DEVICE* device, u32 bytes);
int grow_cmd_buffer(EMULE_PIPE_DEVICE* device, u32 needed);
void frame(EMULE_PIPE_DEVICE* device);
void dispatch(EMULE_PIPE_DEVICE* device, u32 length, bool data_head, u32 block_bytes);

void data_step(EMULE_PIPE_DEVICE* device);
int take_unit(EMULE_PIPE_DEVICE* device);
u32 unit_length(const EMULE_PIPE_DEVICE* device);
void hand_unit(EMULE_PIPE_DEVICE* device);
void give_unit_back(EMULE_PIPE_DEVICE* device);
void start_retry(EMULE_PIPE_DEVICE* device);
void cancel_retry(EMULE_PIPE_DEVICE* device);
int on_retry(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
int on_goodbye_wait(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);

int post_send(EMULE_PIPE_DEVICE* device, char* buffer, u32 length, bool limited);
bool send_goodbye(EMULE_PIPE_DEVICE* device);
void end_goodbye(EMULE_PIPE_DEVICE* device);
bool is_waiting(EMULE_UPLOAD_DEVICE* upload);
void resume_waiting(EMULE_UPLOAD_DEVICE* dropped);

}  // namespace

// The table is copied, so the caller's may go away. Null clears the entries, which is why each use
// of a handler tests it for null first.
void emule_pipe_device_set_handlers(const EMULE_PIPE_DEVICE_HANDLERS* handlers) {
    g_handlers = handlers != nullptr ? *handlers : EMULE_PIPE_DEVICE_HANDLERS{};
}

// Also serves as the uninit: it forgets the waiting upload devices and the counts but leaves live
// devices alone.
int emule_pipe_device_module_init(void) {
    gate_ready();
    list_clear(&g_gate.waiting);
    g_gate.large_count = 0;
    g_gate.stall = 0;
    return SUCCESS;
}

int emule_pipe_device_module_uninit(void) { return emule_pipe_device_module_init(); }

// ---- life ----

int emule_pipe_device_create(EMULE_PIPE_DEVICE** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(EMULE_PIPE_DEVICE), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* device = static_cast<EMULE_PIPE_DEVICE*>(block);
    // Zero is the starting state the rest relies on: no socket device, no pipe, no unit, no timer
    // and an empty command buffer.
    memset(device, 0, sizeof(*device));
    init_speed_calculator(&device->speed, SPEED_SLOT_COUNT, SPEED_SLOT_MS);
    while (g_next_id == 0 || find_live(g_next_id) != nullptr) ++g_next_id;
    device->id = g_next_id++;
    link_live(device);
    *out = device;
    return SUCCESS;
}

// Takes over an incoming socket. If the socket device cannot be made the socket is closed here; if
// the first read fails, the socket device is already attached and goes when the caller closes the
// device.
int emule_pipe_device_accept(EMULE_PIPE_DEVICE* device, i32 socket) {
    if (device == nullptr || device->socket_device != nullptr) return ERR_INVALID_ARGUMENT;
    // Marks the connection as incoming: the connect callback then sends no hello through
    // notify_connect, and closes the device itself on a failure.
    device->passive = 1;
    EMULE_SOCKET_DEVICE* socket_device = nullptr;
    int ret = emule_socket_device_create(&socket_device, 0, nullptr, &kCallbacks, device);
    if (ret != SUCCESS) {
        socket_proxy_close(static_cast<SOCKET_PROXY_SOCKET>(socket));
        return ret;
    }
    emule_tcp_device_attach_socket(static_cast<EMULE_TCP_DEVICE*>(socket_device->transport), socket);
    device->socket_device = socket_device;
    // Asks for the bare head, without the opcode; frame then asks for the one byte more.
    return emule_pipe_device_recv_cmd(device, kAcceptedHead);
}

int emule_pipe_device_connect(EMULE_PIPE_DEVICE* device, const EMULE_RESOURCE* resource) {
    if (device == nullptr || resource == nullptr || device->socket_device != nullptr) return ERR_INVALID_ARGUMENT;
    // A high id is the peer's address in network order.
    if (resource->client_id >= EMULE_HIGH_ID_MIN)
        return emule_pipe_device_connect_address(device, resource->client_id, resource->port);
    // A low-id peer cannot be reached; its server can make it connect to a box with a high id.
    if (emule_get_local_client_id() >= EMULE_HIGH_ID_MIN &&
        emule_is_local_server(resource->server_ip, resource->server_port)) {
        // No socket device is made on this path. Success means that the request went out, and the
        // connection arrives later as an incoming one.
        int ret = emule_server_request_callback(resource->client_id);
        if (ret != SUCCESS) return ret;
        return g_handlers.wait_accept != nullptr ? g_handlers.wait_accept(device, resource) : SUCCESS;
    }
    // Two low ids meet over the reliable UDP, through the rendezvous server.
    if (emule_get_user_id_type(resource->user_hash) == EMULE_CLIENT_EMULE)
        return emule_pipe_device_connect_udt(device, resource->user_hash);
    return -1;
}

// The peer is named by its user hash, so address and port are passed as 0. The socket device is
// stored only after the connect was accepted; on an error it is destroyed and the device can be
// tried again.
int emule_pipe_device_connect_udt(EMULE_PIPE_DEVICE* device, const u8* user_hash) {
    if (device == nullptr || user_hash == nullptr || device->socket_device != nullptr) return ERR_INVALID_ARGUMENT;
    EMULE_SOCKET_DEVICE* socket_device = nullptr;
    int ret = emule_socket_device_create(&socket_device, 1, nullptr, &kCallbacks, device);
    if (ret != SUCCESS) return ret;
    ret = emule_socket_device_connect(socket_device, 0, 0, user_hash);
    if (ret != SUCCESS) {
        emule_socket_device_destroy(socket_device);
        return ret;
    }
    device->socket_device = socket_device;
    return SUCCESS;
}

// The TCP counterpart of the UDT connect, with the same rule: after an error the device holds no
// socket device.
int emule_pipe_device_connect_address(EMULE_PIPE_DEVICE* device, u32 ip, u16 port) {
    if (device == nullptr || device->socket_device != nullptr) return ERR_INVALID_ARGUMENT;
    EMULE_SOCKET_DEVICE* socket_device = nullptr;
    int ret = emule_socket_device_create(&socket_device, 0, nullptr, &kCallbacks, device);
    if (ret != SUCCESS) return ret;
    ret = emule_socket_device_connect(socket_device, ip, port, nullptr);
    if (ret != SUCCESS) {
        emule_socket_device_destroy(socket_device);
        return ret;
    }
    device->socket_device = socket_device;
    return SUCCESS;
}

// May free the device at once, when there is no socket device; otherwise the close callback frees
// it later. Callers must not touch the device afterwards unless something else keeps it alive. A
// second call does nothing.
int emule_pipe_device_close(EMULE_PIPE_DEVICE* device) {
    if (device == nullptr || device->closing) return SUCCESS;
    // Set before anything else, so that callbacks and handlers running from here on see it and
    // stop.
    device->closing = 1;
    // Must come before the goodbye, which keeps its own timer in the same retry_timer_id field.
    cancel_retry(device);
    if (device->socket_device == nullptr) return emule_pipe_device_destroy(device);
    // With a goodbye posted the socket stays open for now; end_goodbye or on_goodbye_wait closes
    // it.
    if (device->upload_asked != 0 && send_goodbye(device)) return SUCCESS;
    return emule_socket_device_close(device->socket_device);
}

// Final release, reached from the close callback, from a close without a socket device, or from
// the force close. The order matters: the unit goes back while the pipe is still known, and the
// command buffer goes after the socket device that reads into it.
int emule_pipe_device_destroy(EMULE_PIPE_DEVICE* device) {
    if (device == nullptr) return SUCCESS;
    cancel_retry(device);
    device->goodbye = nullptr;
    // Nothing writes into the unit any more (the close has finished, or nothing was posted).
    device->unit_in_flight = 0;
    // With the in-flight mark cleared, the detach returns the unit through the pipe's own buffer
    // source. The give_unit_back below then has work only when there was no pipe.
    if (device->pipe != nullptr) emule_pipe_detach_emule_device(device->pipe);
    give_unit_back(device);
    emule_socket_device_destroy(device->socket_device);
    yb_free(device->cmd_buffer);
    unlink_live(device);
    return yb_free(device);
}

int emule_pipe_attach_emule_device(EMULE_PIPE* pipe, EMULE_PIPE_DEVICE* device) {
    if (pipe == nullptr || device == nullptr) return ERR_INVALID_ARGUMENT;
    pipe->device = device;
    device->pipe = pipe;
    return SUCCESS;
}

// Cuts the link from both sides. A unit that a posted read still writes into stays with the
// device, which later drops it as an orphan buffer.
int emule_pipe_detach_emule_device(EMULE_PIPE* pipe) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    EMULE_PIPE_DEVICE* device = pipe->device;
    pipe->device = nullptr;
    if (device == nullptr) return SUCCESS;
    // Has to run before device->pipe is cleared, because the pipe decides where the buffer returns
    // to.
    if (device->unit_in_flight == 0) give_unit_back(device);
    device->pipe = nullptr;
    return SUCCESS;
}

int emule_pipe_device_close_all(void) {
    for (EMULE_PIPE_DEVICE* device = g_live; device != nullptr;) {
        // Read before the close, since a device without a socket device is freed inside it.
        EMULE_PIPE_DEVICE* next = device->live_next;
        emule_pipe_device_close(device);  // may free it
        device = next;
    }
    return SUCCESS;
}

int emule_pipe_device_force_close(void) {
    // Takes the head each round; destroy unlinks it, which is what ends the loop.
    while (g_live != nullptr) {
        EMULE_PIPE_DEVICE* device = g_live;
        // A pipe still attached is left without device; the unit goes back to the shared pool, as
        // the pipe's buffer source went with its task.
        if (device->pipe != nullptr) device->pipe->device = nullptr;
        device->pipe = nullptr;
        emule_socket_device_force_destroy(device->socket_device);
        // Cleared because the socket device is already gone; destroy would otherwise release it a
        // second time.
        device->socket_device = nullptr;
        emule_pipe_device_destroy(device);
    }
    return SUCCESS;
}

const EMULE_SOCKET_DEVICE_CALLBACK_TABLE* emule_pipe_device_get_callback_table(void) { return &kCallbacks; }

u32 emule_pipe_device_large_send_count(void) { return g_gate.large_count; }
u32 emule_pipe_device_live_count(void) { return g_live_count; }

// ---- receiving ----

int emule_pipe_device_recv_cmd(EMULE_PIPE_DEVICE* device, u32 bytes) {
    if (device == nullptr || bytes == 0) return ERR_INVALID_ARGUMENT;
    if (device->closing || device->socket_device == nullptr) return -1;
    // Added in 64 bits so that a huge byte count cannot wrap past the limit check.
    const u64 needed = static_cast<u64>(device->cmd_fill) + bytes;
    if (needed > EMULE_PACKET_MAX) return ERR_EMULE_PACKET_TOO_LONG;
    // Growing may move the buffer, so the read address below is worked out afterwards. cmd_fill
    // itself moves only when the bytes have arrived.
    int ret = grow_cmd_buffer(device, static_cast<u32>(needed));
    if (ret != SUCCESS) return ret;
    return emule_socket_device_recv(device->socket_device, device->cmd_buffer + device->cmd_fill, bytes, 0);
}

int emule_pipe_device_recv_cmd_callback(void* user, char*, u32 length, int result) {
    EMULE_PIPE_DEVICE* device = device_of(user);
    // A failure reaches notify_error; a cancel ends here.
    if (result != SUCCESS || device->closing || pipe_failed(device)) return SUCCESS;
    // A read may bring fewer bytes than asked; frame looks at the whole fill again and asks for
    // the rest.
    device->cmd_fill += length;
    frame(device);
    return SUCCESS;
}

// Starts the reception of the block whose head was just dispatched. The pipe's handler calls it to
// take the block, or dispatch does to drop it.
int emule_pipe_device_recv_data(EMULE_PIPE_DEVICE* device, u32 bytes) {
    if (device == nullptr || device->block_pending == 0) return -1;
    // The count must match what the packet's length left over. A different one would make the next
    // head be read from the middle of the data, or eat into the next packet.
    if (bytes != device->block_bytes) return ERR_EMULE_BAD_PROTOCOL;
    // Tells dispatch that the block was taken, so that it does not start it a second time.
    device->block_pending = 0;
    device->data_left = bytes;
    data_step(device);
    return SUCCESS;
}

int emule_pipe_device_recv_data_callback(void* user, char*, u32 length, int result) {
    EMULE_PIPE_DEVICE* device = device_of(user);
    // Cleared before the result is looked at: even after a failed read nothing writes into the
    // unit any more, and it may be given back.
    device->unit_in_flight = 0;
    if (result != SUCCESS || device->closing || pipe_failed(device)) return SUCCESS;
    device->data_left -= length < device->data_left ? length : device->data_left;
    add_speed_record(&device->speed, length);
    // A unit given back meanwhile (the pipe left) keeps nothing.
    if (device->contiguous != 0 && device->unit_buffer != nullptr) {
        device->unit_fill += length;
        if (device->unit_fill >= unit_length(device)) hand_unit(device);
        // Handing the unit on can end in a close, after which no further read may be posted.
        if (device->closing) return SUCCESS;
    }
    data_step(device);
    return SUCCESS;
}

// ---- sending ----

int emule_pipe_device_send(EMULE_PIPE_DEVICE* device, char* buffer, u32 length) {
    // On success the buffer belongs to the send and the completion frees it with yb_free, so it
    // must come from yb_malloc. On an error it stays with the caller.
    return post_send(device, buffer, length, false);
}

// The speed-limited send for upload data. When the gate is full it returns ERR_EMULE_SEND_BUSY and
// leaves the buffer with the caller; a given upload device is queued and continued through
// resume_upload once there is room.
int emule_pipe_device_send_data(EMULE_PIPE_DEVICE* device, char* buffer, u32 length, EMULE_UPLOAD_DEVICE* upload) {
    if (device != nullptr && length > EMULE_LARGE_SEND && g_gate.large_count >= EMULE_LARGE_SENDS_MAX) {
        gate_ready();
        // A device that tries again while it waits keeps its one place; a second entry would
        // resume it twice and survive emule_pipe_remove_user, which erases just one.
        if (upload != nullptr && !is_waiting(upload)) {
            int ret = list_push(&g_gate.waiting, upload);
            if (ret != SUCCESS) return ret;
        }
        return ERR_EMULE_SEND_BUSY;
    }
    return post_send(device, buffer, length, true);
}

int emule_pipe_device_send_callback(void* user, char* buffer, u32 length, int result) {
    EMULE_PIPE_DEVICE* device = device_of(user);
    // Uses the same length test as post_send, so the count pairs up. The check against 0 covers
    // large sends that complete after the stall rule below has already reset the count.
    if (length > EMULE_LARGE_SEND && g_gate.large_count > 0) g_gate.large_count--;
    // Completions while the gate stays full: after more than 100 the sends in flight are taken
    // as lost, so that a stalled connection cannot hold the gate for good.
    if (g_gate.large_count == EMULE_LARGE_SENDS_MAX) {
        if (++g_gate.stall > EMULE_GATE_STALL_LIMIT) {
            g_gate.large_count = 0;
            g_gate.stall = 0;
            gate_ready();
            list_clear(&g_gate.waiting);
        }
    } else {
        g_gate.stall = 0;
    }
    // Compared before the free, while the pointer still names a live buffer.
    const bool goodbye_sent = device->goodbye != nullptr && buffer == device->goodbye;
    yb_free(buffer);
    if (goodbye_sent) end_goodbye(device);
    // A cancelled send is no failure of the peer, so its upload device is not dropped from the
    // waiting list.
    const bool failed = result != SUCCESS && result != MSG_CANCELLED;
    resume_waiting(failed && device->pipe != nullptr ? device->pipe->upload_device : nullptr);
    return SUCCESS;
}

// The list holds bare pointers, so an upload device has to be taken out before it is freed. Not
// being listed counts as success.
int emule_pipe_remove_user(EMULE_UPLOAD_DEVICE* upload) {
    if (!g_gate_ready) return SUCCESS;
    for (LIST_NODE* n = g_gate.waiting.next; n != &g_gate.waiting; n = n->next) {
        if (n->element == upload) return list_erase(&g_gate.waiting, n);
    }
    return SUCCESS;
}

// ---- connection ----

int emule_pipe_device_connect_callback(void* user, int result) {
    EMULE_PIPE_DEVICE* device = device_of(user);
    if (result == MSG_CANCELLED || device->closing) return SUCCESS;
    if (result != SUCCESS) {
        // A failed outgoing connection of a pipe is the pipe's to handle (notify_error follows).
        if (device->passive != 0) emule_pipe_device_close(device);
        return SUCCESS;
    }
    // On an outgoing connection the pipe speaks first, before the first read is posted. The
    // handler may close the device, hence the check right after it.
    if (device->passive == 0 && device->pipe != nullptr && g_handlers.notify_connect != nullptr) {
        int ret = g_handlers.notify_connect(device->pipe);
        if (device->closing) return SUCCESS;
        if (ret != SUCCESS) {
            fail(device, ret);
            return SUCCESS;
        }
    }
    // A new connection starts framing from an empty buffer.
    device->cmd_fill = 0;
    await_cmd(device, kNextHead);
    return SUCCESS;
}

int emule_pipe_device_close_callback(void* user) { return emule_pipe_device_destroy(device_of(user)); }

// The pipe's handler decides what an error means, and without one the device closes. Either way
// the device may be closing or gone on return, so callers leave it alone or test `closing` where
// it is sure to live.
int emule_pipe_device_notify_error(void* user, int error) {
    EMULE_PIPE_DEVICE* device = device_of(user);
    if (device->closing) return SUCCESS;
    if (device->pipe != nullptr && g_handlers.handle_error != nullptr) return g_handlers.handle_error(device->pipe, error);
    return emule_pipe_device_close(device);
}

namespace {

EMULE_PIPE_DEVICE* find_live(u32 id) {
    for (EMULE_PIPE_DEVICE* d = g_live; d != nullptr; d = d->live_next)
        if (d->id == id) return d;
    return nullptr;
}

void link_live(EMULE_PIPE_DEVICE* device) {
    device->live_prev = nullptr;
    device->live_next = g_live;
    if (g_live != nullptr) g_live->live_prev = device;
    g_live = device;
    g_live_count++;
}

// Handles the head, the middle and the tail: each neighbour is patched if present, and g_live
// moves on when the head leaves.
void unlink_live(EMULE_PIPE_DEVICE* device) {
    if (device->live_prev != nullptr) device->live_prev->live_next = device->live_next;
    if (device->live_next != nullptr) device->live_next->live_prev = device->live_prev;
    if (g_live == device) g_live = device->live_next;
    device->live_prev = device->live_next = nullptr;
    if (g_live_count > 0) g_live_count--;
}

// Called from the functions that need the list, so the gate works even before the module init has
// run.
void gate_ready() {
    if (g_gate_ready) return;
    list_init(&g_gate.waiting);
    g_gate_ready = true;
}

// Completions of a failed pipe are discarded without posting another read, which stops the
// reception until the pipe is closed.
bool pipe_failed(const EMULE_PIPE_DEVICE* device) {
    return device->pipe != nullptr && dp_get_state(&device->pipe->data_pipe) == PIPE_STATE_FAILED;
}

// The error path of every step: the pipe's handler, or the close. The device may be gone after it.
void fail(EMULE_PIPE_DEVICE* device, int error) { emule_pipe_device_notify_error(device, error); }

void await_cmd(EMULE_PIPE_DEVICE* device, u32 bytes) {
    int ret = emule_pipe_device_recv_cmd(device, bytes);
    if (ret != SUCCESS) fail(device, ret);
}

// Makes room for at least `needed` bytes and keeps the cmd_fill bytes already received. The buffer
// never shrinks while the device lives, and pointers into the old one are dead after a growth.
int grow_cmd_buffer(EMULE_PIPE_DEVICE* device, u32 needed) {
    if (needed <= device->cmd_capacity) return SUCCESS;
    const u32 capacity = needed < EMULE_CMD_BUFFER_MIN ? static_cast<u32>(EMULE_CMD_BUFFER_MIN) : needed;
    void* block = nullptr;
    int ret = yb_malloc(capacity, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    if (device->cmd_fill > 0) memcpy(block, device->cmd_buffer, device->cmd_fill);
    yb_free(device->cmd_buffer);
    device->cmd_buffer = static_cast<char*>(block);
    device->cmd_capacity = capacity;
    return SUCCESS;
}

// What the bytes so far say: await more, hand a packet (or a data-block head) on, or fail.
void frame(EMULE_PIPE_DEVICE* device) {
    const u8* head = reinterpret_cast<const u8*>(device->cmd_buffer);
    const u32 fill = device->cmd_fill;
    if (fill < EMULE_PACKET_HEAD_SIZE) return await_cmd(device, EMULE_PACKET_HEAD_SIZE - fill);
    if (head[0] != EMULE_PROTOCOL_EDONKEY && head[0] != EMULE_PROTOCOL_EMULE) return fail(device, ERR_EMULE_BAD_PROTOCOL);
    // The length is little-endian and counts from the opcode. The bytes 0x0A 0x01 0x00 0x00 give
    // 10 + 256 = 266, so the whole packet is 271 bytes with its head.
    const u32 length = static_cast<u32>(head[1]) | static_cast<u32>(head[2]) << 8 | static_cast<u32>(head[3]) << 16 |
                       static_cast<u32>(head[4]) << 24;
    // Every packet holds its opcode; a length of 0 would make the next head out of this one.
    if (length == 0) return fail(device, ERR_EMULE_BAD_PROTOCOL);
    if (length > kMaxPacketLength) return fail(device, ERR_EMULE_PACKET_TOO_LONG);
    const u32 total = length + EMULE_PACKET_HEAD_SIZE;
    // The smallest valid packet is six bytes, exactly kNextHead, so the first read cannot run into
    // the following packet; more bytes than the total mean that the framing is broken.
    if (fill > total) return fail(device, ERR_EMULE_BAD_PROTOCOL);
    // Reached after the five-byte read of an accepted connection: the opcode has to be there
    // before the packet's kind can be chosen.
    if (fill == EMULE_PACKET_HEAD_SIZE) return await_cmd(device, 1);
    const u8 opcode = head[EMULE_PACKET_HEAD_SIZE];
    u32 cut = 0;
    // The cut counts from the start of the packet, head and opcode included. Bytes up to it go
    // through the command buffer, the rest straight into data units.
    if (opcode == EMULE_OP_SENDING_PART) cut = EMULE_SENDING_PART_HEAD;
    if (opcode == EMULE_OP_SENDING_PART_64) cut = EMULE_SENDING_PART_64_HEAD;
    if (cut != 0) {
        // The head of a data block, whatever the protocol byte: its data are received apart.
        if (total < cut) return fail(device, ERR_EMULE_BAD_PROTOCOL);
        if (fill < cut) return await_cmd(device, cut - fill);
        // The handler gets the bytes from the opcode to the cut, and what lies behind it, total -
        // cut, becomes the size of the block.
        return dispatch(device, cut - EMULE_PACKET_HEAD_SIZE, true, total - cut);
    }
    if (fill < total) return await_cmd(device, total - fill);
    dispatch(device, length, false, 0);
}

void dispatch(EMULE_PIPE_DEVICE* device, u32 length, bool data_head, u32 block_bytes) {
    char* packet = device->cmd_buffer + EMULE_PACKET_HEAD_SIZE;
    // Set before the handler runs, because the handler may call emule_pipe_device_recv_data, which
    // refuses unless a block is pending.
    device->block_pending = data_head ? 1 : 0;
    device->block_bytes = block_bytes;
    int ret = SUCCESS;
    if (static_cast<u8>(device->cmd_buffer[0]) == EMULE_PROTOCOL_EDONKEY) {
        if (g_handlers.handle_edonkey_cmd != nullptr) ret = g_handlers.handle_edonkey_cmd(device, packet, length);
    } else if (device->pipe != nullptr && g_handlers.handle_emule_cmd != nullptr) {
        ret = g_handlers.handle_emule_cmd(device->pipe, packet, length);
    }
    if (device->closing) return;
    if (ret != SUCCESS) return fail(device, ret);
    // An ordinary packet is finished here. After a block head the next read belongs to the data,
    // and data_step asks for the next head when the block has run out.
    if (!data_head) {
        device->cmd_fill = 0;
        return await_cmd(device, kNextHead);
    }
    // A block nobody took is read and dropped, so the stream keeps its framing.
    if (device->block_pending != 0) {
        // Keeps the fill from moving, so the dropped bytes land behind those already gathered in
        // the unit and are not counted.
        device->contiguous = 0;
        emule_pipe_device_recv_data(device, block_bytes);
    }
}

// One step of block reception: ends the block, or makes sure of a unit and posts one read into it.
// The data callback and the retry timer call it again until data_left is 0.
void data_step(EMULE_PIPE_DEVICE* device) {
    if (device->data_left == 0) {
        device->cmd_fill = 0;
        return await_cmd(device, kNextHead);
    }
    if (device->unit_buffer == nullptr) {
        int ret = take_unit(device);
        // A shortage of buffers is temporary: no read is posted, the bytes wait in the connection,
        // and the timer repeats this step.
        if (ret == ERR_OUT_OF_MEMORY || ret == DATA_BUFFER_ERR_FULL) return start_retry(device);
        if (ret != SUCCESS) return fail(device, ret);
    }
    const u32 room = device->contiguous != 0 ? unit_length(device) - device->unit_fill
                                             : device->unit_size - device->unit_fill;
    // Also catches a fill beyond the unit's length, where the unsigned subtraction wraps: 5000 -
    // 6000 becomes 4294966296, far above unit_size.
    if (room == 0 || room > device->unit_size) return fail(device, ERR_EMULE_BAD_PROTOCOL);
    const u32 bytes = room < device->data_left ? room : device->data_left;
    int ret = emule_socket_device_recv(device->socket_device, reinterpret_cast<char*>(device->unit_buffer) +
                                                              device->unit_fill, bytes, 1);
    if (ret != SUCCESS) return fail(device, ret);
    // From here until the callback the unit must not be given back, since the read writes into it.
    device->unit_in_flight = 1;
}

// Borrows a buffer from the pipe's source; `size` goes in as the wanted size and comes back as the
// one to use. Without a pipe there is no source, and the -1 ends in data_step's error path.
int take_unit(EMULE_PIPE_DEVICE* device) {
    if (device->pipe == nullptr || device->socket_device == nullptr) return -1;
    u8* buffer = nullptr;
    u32 size = DATA_UNIT_SIZE;
    int ret = pi_get_data_buffer(&device->pipe->data_pipe, &buffer, &size);
    if (ret != SUCCESS) return ret;
    if (buffer == nullptr || size == 0) return -1;  // the pipe has no buffer source
    device->unit_buffer = buffer;
    device->unit_size = size;
    device->unit_fill = 0;
    return SUCCESS;
}

// The byte size of the unit the pipe downloads now (the file's last unit is shorter), at most the
// buffer.
u32 unit_length(const EMULE_PIPE_DEVICE* device) {
    if (device->pipe == nullptr) return device->unit_size;
    DATA_PIPE* pipe = &device->pipe->data_pipe;
    const RANGE unit = {pipe->download_range.index, 1};
    const u64 length = range_to_length(&unit, pi_get_file_size(pipe));
    // With 16384-byte units, a file of 100000 bytes has 1696 bytes in unit 6, so that unit is
    // complete at 1696. A length of 0 falls back to the whole buffer.
    return length == 0 || length > device->unit_size ? device->unit_size : static_cast<u32>(length);
}

// Passes a full unit to the pipe. The handler takes the buffer by setting the pointer to null; one
// it leaves goes back to the pipe's source.
void hand_unit(EMULE_PIPE_DEVICE* device) {
    u8* unit = device->unit_buffer;
    const u32 size = device->unit_size;
    const u32 length = device->unit_fill;
    // The device lets go of the unit before the handler runs, so a close from inside it cannot
    // give the same buffer back a second time.
    device->unit_buffer = nullptr;
    device->unit_size = 0;
    device->unit_fill = 0;
    EMULE_PIPE* pipe = device->pipe;
    if (pipe == nullptr) return pi_drop_orphan_buffer(&unit, size);
    int ret = SUCCESS;
    if (g_handlers.notify_recv_part_data != nullptr) ret = g_handlers.notify_recv_part_data(pipe, &unit, length, size);
    if (unit != nullptr) pi_free_data_buffer(&pipe->data_pipe, &unit, size);
    if (ret != SUCCESS && !device->closing) fail(device, ret);
}

// Harmless without a unit. The pipe's source gets the buffer while a pipe is attached, otherwise
// the orphan route does.
void give_unit_back(EMULE_PIPE_DEVICE* device) {
    if (device->unit_buffer == nullptr) return;
    if (device->pipe != nullptr)
        pi_free_data_buffer(&device->pipe->data_pipe, &device->unit_buffer, device->unit_size);
    else
        pi_drop_orphan_buffer(&device->unit_buffer, device->unit_size);
    device->unit_buffer = nullptr;
    device->unit_size = 0;
    device->unit_fill = 0;
}

void start_retry(EMULE_PIPE_DEVICE* device) {
    int ret = start_timer(on_retry, 1, EMULE_BUFFER_RETRY_MS, device->id, nullptr, &device->retry_timer_id);
    if (ret != SUCCESS) fail(device, ret);
}

// Serves both users of the field, the buffer retry and the goodbye wait.
void cancel_retry(EMULE_PIPE_DEVICE* device) {
    if (device->retry_timer_id == 0) return;
    cancel_timer(device->retry_timer_id);
    // With the id cleared, a late call for the old timer no longer matches and is ignored.
    device->retry_timer_id = 0;
}

// The timer carries the device's id: a firing after the device went finds nothing.
int on_retry(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    EMULE_PIPE_DEVICE* device = find_live(info->device_id);
    // The id of the timer is compared as well, because the field may meanwhile belong to a newer
    // timer or to the goodbye wait.
    if (device == nullptr || device->retry_timer_id != msg_id) return SUCCESS;
    device->retry_timer_id = 0;
    if (result == MSG_CANCELLED || device->closing) return SUCCESS;
    data_step(device);
    return SUCCESS;
}

// A cancel transfer (0x56) goes out behind what is being sent; the close waits for its
// completion, or for the timer when the peer reads nothing. False when it cannot be sent.
bool send_goodbye(EMULE_PIPE_DEVICE* device) {
    void* block = nullptr;
    if (yb_malloc(kNextHead, &block) != SUCCESS) return false;
    char* packet = static_cast<char*>(block);
    // A length of 1 in little-endian order: the packet is the opcode alone.
    const char bytes[kNextHead] = {static_cast<char>(EMULE_PROTOCOL_EDONKEY), 1, 0, 0, 0, 0x56};
    memcpy(packet, bytes, kNextHead);
    if (emule_socket_device_send(device->socket_device, packet, kNextHead) != SUCCESS) {
        yb_free(packet);
        return false;
    }
    // Remembered so that the send callback can tell this completion from those of packets sent
    // earlier.
    device->goodbye = packet;
    start_timer(on_goodbye_wait, 1, EMULE_GOODBYE_WAIT_MS, device->id, nullptr, &device->retry_timer_id);
    return true;
}

// Runs from the send callback whatever the send's result was. The timer is cancelled first so that
// it cannot close the socket device again.
void end_goodbye(EMULE_PIPE_DEVICE* device) {
    device->goodbye = nullptr;
    cancel_retry(device);
    emule_socket_device_close(device->socket_device);
}

int on_goodbye_wait(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    EMULE_PIPE_DEVICE* device = find_live(info->device_id);
    if (device == nullptr || device->retry_timer_id != msg_id) return SUCCESS;
    device->retry_timer_id = 0;
    if (result == MSG_CANCELLED || device->goodbye == nullptr) return SUCCESS;
    // The send stays posted; the close cancels it and its completion gives the buffer back.
    device->goodbye = nullptr;
    emule_socket_device_close(device->socket_device);
    return SUCCESS;
}

int post_send(EMULE_PIPE_DEVICE* device, char* buffer, u32 length, bool limited) {
    if (device == nullptr || buffer == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    if (device->closing || device->socket_device == nullptr) return -1;
    const bool large = length > EMULE_LARGE_SEND;
    // Applies to unlimited sends as well: a large command packet is refused while the gate is
    // full, but nobody is queued for it.
    if (large && g_gate.large_count >= EMULE_LARGE_SENDS_MAX) return ERR_EMULE_SEND_BUSY;
    int ret = limited ? emule_socket_device_send_in_speed_limit(device->socket_device, buffer, length)
                      : emule_socket_device_send(device->socket_device, buffer, length);
    if (ret != SUCCESS) return ret;
    // Counted only after the send was accepted, since a refused one brings no completion to lower
    // the count again.
    if (large) g_gate.large_count++;
    return SUCCESS;
}

bool is_waiting(EMULE_UPLOAD_DEVICE* upload) {
    for (LIST_NODE* n = g_gate.waiting.next; n != &g_gate.waiting; n = n->next)
        if (n->element == upload) return true;
    return false;
}

// While the gate has room the waiting upload devices go on in order; `dropped` (the upload device
// of a pipe whose send failed) leaves the list without going on.
void resume_waiting(EMULE_UPLOAD_DEVICE* dropped) {
    gate_ready();
    // The room is tested again each round, because a resumed upload device may post a large send
    // and fill the gate.
    while (g_gate.large_count < EMULE_LARGE_SENDS_MAX && list_size(&g_gate.waiting) > 0) {
        void* upload = nullptr;
        // Taken off the list before it is resumed, so that it can queue itself again if its next
        // send is refused.
        list_pop(&g_gate.waiting, &upload);
        if (upload == nullptr || upload == dropped) continue;
        if (g_handlers.resume_upload != nullptr) g_handlers.resume_upload(static_cast<EMULE_UPLOAD_DEVICE*>(upload));
    }
}

}  // namespace
