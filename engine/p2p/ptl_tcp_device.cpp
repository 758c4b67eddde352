// TCP devices of the peer transport layer. Every device alive is in one set by id; completions
// look their device up and do nothing when it has gone. Engine thread only.

#include "engine/p2p/ptl_tcp_device.h"

#include <sys/socket.h>

#include "async/engine_loop.h"
#include "async/msg.h"
#include "engine/p2p/ptl_errors.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/set.h"
#include "platform/settings.h"

namespace {

constexpr int kHttpEncapState = 2;   // "p2p.http_encap_state" value that tunnels new outgoing devices
constexpr u32 kCloseRecheckMs = 10;  // a tunnel's own operations end soon after a cancel

enum RecvKind { kRecvCmd, kRecvData, kRecvDiscard };

SLAB* g_slab = nullptr;
SET g_devices;  // PTL_TCP_DEVICE* by id
bool g_devices_ready = false;
u32 g_next_id = 1;

int compare_ids(void* a, void* b) {
    const u32 x = static_cast<PTL_TCP_DEVICE*>(a)->id;
    const u32 y = static_cast<PTL_TCP_DEVICE*>(b)->id;
    return x < y ? -1 : (x > y ? 1 : 0);
}

void devices_ready() {
    if (g_devices_ready) return;
    set_init(&g_devices, compare_ids);
    g_devices_ready = true;
}

PTL_TCP_DEVICE* find(u32 id) {
    if (!g_devices_ready || id == 0) return nullptr;
    PTL_TCP_DEVICE key = {};
    key.id = id;
    void* found = nullptr;
    set_find_node(&g_devices, &key, &found);
    return static_cast<PTL_TCP_DEVICE*>(found);
}

void* user_of(const PTL_TCP_DEVICE* device) { return reinterpret_cast<void*>(static_cast<uintptr_t>(device->id)); }
PTL_TCP_DEVICE* device_of(void* user) { return find(static_cast<u32>(reinterpret_cast<uintptr_t>(user))); }

u32 next_id() {
    // A wrapped counter skips the ids still in use and 0.
    while (g_next_id == 0 || find(g_next_id) != nullptr) ++g_next_id;
    return g_next_id++;
}

void release(PTL_TCP_DEVICE* device) {
    set_erase_node(&g_devices, device);
    if (device->socket != static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET)) socket_proxy_close(device->socket);
    mpool_free_slip(g_slab, device);
}

void finish_close(PTL_TCP_DEVICE* device);
int on_close_recheck(MSG_INFO* info, int result, i16, u32, u32);

// After one of the device's own completions: a closing device ends once its own operations and
// whatever the socket layer still runs for it (a tunnel's requests) have ended.
void try_finish_close(PTL_TCP_DEVICE* device, u32 pending) {
    if (device->operations != 0 || device->close_timer != 0) return;
    if (pending == 0) return finish_close(device);
    start_timer(on_close_recheck, 1, kCloseRecheckMs, device->id, nullptr, &device->close_timer);
}

void finish_close(PTL_TCP_DEVICE* device) {
    PTL_DEVICE* owner = device->owner;
    release(device);
    if (owner == nullptr) return;
    owner->transport = nullptr;
    if (owner->callbacks != nullptr && owner->callbacks->notify_closed != nullptr) owner->callbacks->notify_closed(owner);
}

int on_close_recheck(MSG_INFO* info, int result, i16, u32, u32) {
    PTL_TCP_DEVICE* device = find(info->device_id);
    if (device == nullptr || result == MSG_CANCELLED) return SUCCESS;
    device->close_timer = 0;
    u32 pending = 0;
    socket_proxy_peek_op_count(device->socket, MSG_DEVICE_TCP, &pending);
    try_finish_close(device, pending);
    return SUCCESS;
}

// The device of a completion that the owner should hear of; null when it has gone or closes (a
// cancelled operation makes it close).
PTL_TCP_DEVICE* completed(void* user, int result, u32 pending) {
    PTL_TCP_DEVICE* device = device_of(user);
    if (device == nullptr) return nullptr;
    if (device->operations > 0) --device->operations;
    if (result == MSG_CANCELLED) device->closing = 1;
    if (device->closing == 0) return device;
    try_finish_close(device, pending);
    return nullptr;
}

const PTL_DEVICE_CALLBACKS* callbacks_of(const PTL_TCP_DEVICE* device) {
    return device->owner != nullptr ? device->owner->callbacks : nullptr;
}

int on_connect(int result, u32 pending, void* user) {
    PTL_TCP_DEVICE* device = completed(user, result, pending);
    if (device == nullptr) return SUCCESS;
    ptl_connect_callback(result == SUCCESS ? static_cast<int>(SUCCESS) : PTL_ERR_TCP_CONNECT_FAILED, device->owner);
    return SUCCESS;
}

int on_send(int result, u32 pending, const char* buffer, u32 sent, void* user) {
    ptl_free_cmd_buffer(const_cast<char*>(buffer));
    PTL_TCP_DEVICE* device = completed(user, result, pending);
    if (device == nullptr) return SUCCESS;
    const PTL_DEVICE_CALLBACKS* cb = callbacks_of(device);
    if (cb != nullptr && cb->send != nullptr) cb->send(result, device->owner, sent);
    return SUCCESS;
}

int deliver_recv(RecvKind kind, int result, u32 pending, u32 received, void* user) {
    PTL_TCP_DEVICE* device = completed(user, result, pending);
    if (device == nullptr) return SUCCESS;
    const PTL_DEVICE_CALLBACKS* cb = callbacks_of(device);
    if (cb == nullptr) return SUCCESS;
    int (*slot)(int, PTL_DEVICE*, u32) =
        kind == kRecvCmd ? cb->recv_cmd : (kind == kRecvData ? cb->recv_data : cb->recv_discard_data);
    if (slot != nullptr) slot(result, device->owner, received);
    return SUCCESS;
}

int on_recv_cmd(int result, u32 pending, char*, u32 received, void* user) {
    return deliver_recv(kRecvCmd, result, pending, received, user);
}
int on_recv_data(int result, u32 pending, char*, u32 received, void* user) {
    return deliver_recv(kRecvData, result, pending, received, user);
}
int on_recv_discard(int result, u32 pending, char*, u32 received, void* user) {
    return deliver_recv(kRecvDiscard, result, pending, received, user);
}

// Counts an operation the socket layer took; a refused one is the caller's error.
int posted(PTL_TCP_DEVICE* device, int ret) {
    if (ret == SUCCESS) ++device->operations;
    return ret;
}

bool usable(const PTL_TCP_DEVICE* device) { return device != nullptr && device->closing == 0; }

int post_recv(PTL_TCP_DEVICE* device, char* buffer, u32 length, SOCKET_RECV_CALLBACK cb) {
    if (!usable(device) || buffer == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    return posted(device, socket_proxy_recv(device->socket, buffer, length, cb, user_of(device)));
}

}  // namespace

int init_tcp_modular(void) {
    devices_ready();
    if (g_slab != nullptr) return SUCCESS;
    return yb_pass_up(mpool_create_slab(sizeof(PTL_TCP_DEVICE), 64, 0, &g_slab));
}

int uninit_tcp_modular(void) {
    // Devices still closing keep their records until their completions, or the force close.
    if (g_slab != nullptr) mpool_destory_slab(g_slab);
    g_slab = nullptr;
    return SUCCESS;
}

int tcp_device_create(PTL_TCP_DEVICE** out, SOCKET_PROXY_SOCKET socket, PTL_DEVICE* owner) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    devices_ready();
    PTL_TCP_DEVICE* device = nullptr;
    int ret = mpool_take_record(g_slab, &device);
    if (ret != SUCCESS) return ret;
    *device = PTL_TCP_DEVICE{};
    device->owner = owner;
    device->socket = socket;
    if (socket == static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET)) {
        int encap = 0;
        settings_get_int_item("p2p.http_encap_state", &encap);
        ret = encap == kHttpEncapState ? socket_proxy_create_http_client(&device->socket, SOCKET_TYPE_TCP)
                                       : socket_proxy_create(&device->socket, SOCKET_TYPE_TCP);
    }
    device->id = next_id();
    device->identity = yb_socket_identity(static_cast<int>(device->socket));
    if (ret == SUCCESS) ret = set_insert_node(&g_devices, device);
    if (ret != SUCCESS) {
        if (device->socket != static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET) &&
            socket == static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET))
            socket_proxy_close(device->socket);
        mpool_free_slip(g_slab, device);
        return yb_pass_up(ret);
    }
    *out = device;
    return SUCCESS;
}

int tcp_device_connect(PTL_TCP_DEVICE* device, u32 ip, u16 port) {
    if (!usable(device)) return ERR_INVALID_ARGUMENT;
    SOCKET_ADDRESS to = {AF_INET, yb_htons(port), ip};
    return posted(device, socket_proxy_connect(device->socket, &to, on_connect, user_of(device)));
}

int tcp_device_send(PTL_TCP_DEVICE* device, char* buffer, u32 length) {
    if (!usable(device) || buffer == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    return posted(device, socket_proxy_send(device->socket, buffer, length, on_send, user_of(device)));
}

int tcp_device_send_in_speed_limit(PTL_TCP_DEVICE* device, char* buffer, u32 length) {
    if (!usable(device) || buffer == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    return posted(device, socket_proxy_send_in_speed_limit(device->socket, buffer, length, on_send, user_of(device)));
}

int tcp_device_recv_cmd(PTL_TCP_DEVICE* device, char* buffer, u32 length) {
    return post_recv(device, buffer, length, on_recv_cmd);
}
int tcp_device_recv_data(PTL_TCP_DEVICE* device, char* buffer, u32 length) {
    return post_recv(device, buffer, length, on_recv_data);
}
int tcp_device_recv_discard_data(PTL_TCP_DEVICE* device, char* buffer, u32 length) {
    return post_recv(device, buffer, length, on_recv_discard);
}

int tcp_device_close(PTL_TCP_DEVICE* device) {
    if (device == nullptr) return SUCCESS;
    if (device->closing != 0) return PTL_CLOSE_PENDING;
    u32 pending = 0;
    socket_proxy_peek_op_count(device->socket, MSG_DEVICE_TCP, &pending);
    if (device->operations == 0 && pending == 0) {
        release(device);
        return SUCCESS;
    }
    device->closing = 1;
    socket_proxy_cancel(device->socket, MSG_DEVICE_TCP);
    if (device->operations == 0) try_finish_close(device, pending);  // only the tunnel's own are left
    return PTL_CLOSE_PENDING;
}

u32 tcp_device_count(void) { return g_devices_ready ? set_size(&g_devices) : 0; }

int tcp_device_force_close_all(void) {
    if (!g_devices_ready) return SUCCESS;
    while (set_size(&g_devices) > 0) {
        auto* device = static_cast<PTL_TCP_DEVICE*>(g_devices.end.left->element);
        PTL_DEVICE* owner = device->owner;
        const bool was_closing = device->closing != 0;
        socket_proxy_close_after_stop(device->socket, device->identity);
        device->socket = static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);
        release(device);
        if (owner == nullptr) continue;
        owner->transport = nullptr;
        if (was_closing && owner->callbacks != nullptr && owner->callbacks->notify_closed != nullptr)
            owner->callbacks->notify_closed(owner);
    }
    return SUCCESS;
}
