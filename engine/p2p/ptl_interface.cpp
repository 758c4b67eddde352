// Peer transport layer interface: devices, the connect-type choice, connects and the operations
// that pass to the transport, the ping keep-alive and the layer's start and stop. Engine thread
// only, apart from the force close after the engine thread has ended.

#include "engine/p2p/ptl_interface.h"

#include "async/engine_loop.h"
#include "async/msg.h"
#include "engine/hub/peer_command.h"
#include "engine/p2p/ptl_broker.h"
#include "engine/p2p/ptl_cmd_handler.h"
#include "engine/p2p/ptl_errors.h"
#include "engine/p2p/ptl_get_peersn.h"
#include "engine/p2p/ptl_memory.h"
#include "engine/p2p/ptl_mysn.h"
#include "engine/p2p/ptl_passive.h"
#include "engine/p2p/ptl_passive_broker.h"
#include "engine/p2p/ptl_punch_hole.h"
#include "engine/p2p/ptl_tcp_device.h"
#include "engine/p2p/ptl_udp_device.h"
#include "engine/p2p/udt.h"
#include "platform/string_util.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/net_info.h"
#include "platform/peer_id.h"
#include "platform/settings.h"

namespace {

// Gives TCP and reliable-UDP connections one set of calls. ptl_connect chooses a route from the
// peer's capability byte and the box's own address, then starts a transport or asks a broker for a
// call-back. Sends, receives and closes go by the device's type to whichever transport is
// attached, and results come back through the owner's callback slots. The accept function, the
// ping timer id and the ping interval are the shared state; init_ptl_modular sets the last two and
// has to run before the rest.
PTL_P2P_ACCEPT_FUNC g_accept_func = nullptr;
u32 g_ping_timer = 0;
u32 g_ping_interval_ms = PTL_DEFAULT_PING_TIMEOUT_MS;

// Null stands for a null device, another type and a TCP device whose transport has already gone,
// because a close clears the pointer but leaves the type. Callers need just the one test.
PTL_TCP_DEVICE* tcp_of(const PTL_DEVICE* device) {
    if (device == nullptr || device->device_type != PTL_DEVICE_TCP) return nullptr;
    return static_cast<PTL_TCP_DEVICE*>(device->transport);
}

int connect_tcp(PTL_DEVICE* device, u32 ip, u16 port) {
    // A transport still attached is refused, since a new pointer would overwrite it and it could
    // no longer be closed through this device.
    if (device->transport != nullptr) return ERR_INVALID_ARGUMENT;
    PTL_TCP_DEVICE* tcp = nullptr;
    int ret = tcp_device_create(&tcp, static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET), device);
    if (ret != SUCCESS) return ret;
    ret = tcp_device_connect(tcp, ip, port);
    if (ret != SUCCESS) {
        tcp_device_close(tcp);  // nothing is pending on it
        return ret;
    }
    // Type and transport are set only once the connect has started, so after a failure the device
    // still has no transport and a later close does not reach the freed one.
    device->device_type = PTL_DEVICE_TCP;
    device->transport = tcp;
    return SUCCESS;
}

UDT_DEVICE* udt_of(const PTL_DEVICE* device) {
    if (device == nullptr || device->device_type != PTL_DEVICE_UDT) return nullptr;
    return static_cast<UDT_DEVICE*>(device->transport);
}

// A reliable-UDP device to the peer's passive side (virtual port 0) from a new local port, entered
// in the device set; `open` then starts it (the active open, or the punch hole that leads to it).
template <typename Open>
int connect_udt(PTL_DEVICE* device, const char* peer_id, Open open) {
    if (device->transport != nullptr || peer_id == nullptr) return ERR_INVALID_ARGUMENT;
    const u32 hash = udt_hash_peerid(peer_id);
    UDT_DEVICE* udt = nullptr;
    int ret = ERR_INVALID_ARGUMENT;
    // A local port already taken towards the same peer is passed over.
    for (int tries = 0; tries < 8 && udt == nullptr; ++tries) {
        // A failed create ends the attempt at once; only a refused entry in the device set leads
        // to another port, up to eight in all.
        ret = udt_device_create(&udt, udt_generate_source_port(), 0, hash, device);
        if (ret != SUCCESS) return ret;
        ret = udt_add_device(udt);
        if (ret != SUCCESS) {
            udt_device_close(udt);
            udt = nullptr;
        }
    }
    if (udt == nullptr) return ret;
    ret = open(udt);
    if (ret != SUCCESS) {
        udt_device_close(udt);
        return ret;
    }
    device->device_type = PTL_DEVICE_UDT;
    device->transport = udt;
    return SUCCESS;
}

// The brokers' devices get their transport when the peer calls back.
int connect_broker(PTL_DEVICE* device, const char* peer_id, int (*request)(PTL_DEVICE*, const char*)) {
    // Neither type nor transport is set here. Until the call-back, the request's only mark on the
    // device is the connect type that ptl_connect recorded, and ptl_close_device uses it to
    // withdraw the right request.
    if (device->transport != nullptr || peer_id == nullptr) return ERR_INVALID_ARGUMENT;
    return request(device, peer_id);
}

int on_ping_timer(MSG_INFO*, int result, i16, u32, u32 msg_id) {
    // A cancelled timer reports a result other than MSG_TIMEOUT, and a late message of an earlier
    // timer carries a different id; neither sends a PING.
    if (result != MSG_TIMEOUT || msg_id != g_ping_timer) return SUCCESS;
    ptl_send_ping_cmd();
    return SUCCESS;
}

void stop_ping_timer() {
    if (g_ping_timer != 0) cancel_timer(g_ping_timer);
    g_ping_timer = 0;
}

}  // namespace

// ---- devices and connects ----

u32 ptl_get_connect_type(u8 peer_capability) {
    // The order decides: a peer with both the same-NAT and the CDN flag is SAME_NAT, and a CDN
    // peer gets TCP even when it is also flagged as behind a NAT.
    if (is_same_nat(peer_capability)) return PTL_CONNECT_SAME_NAT;
    if (is_cdn(peer_capability)) return PTL_CONNECT_TCP;
    const bool peer_nated = is_nated(peer_capability) != 0;
    const bool new_udt = is_support_new_udt(peer_capability) != 0;
    // From here the box's own address counts too. For example, a NATed peer without new UDT gives
    // UNREACHABLE from a private address, so ptl_connect returns -1, but TCP_BROKER from a public
    // one, where the peer can be asked to call back.
    if (yb_is_in_nat(yb_get_local_ip())) {
        if (peer_nated) return new_udt ? PTL_CONNECT_PUNCH_HOLE : PTL_CONNECT_UNREACHABLE;
        return PTL_CONNECT_TCP;
    }
    if (peer_nated) return new_udt ? PTL_CONNECT_UDP_BROKER : PTL_CONNECT_TCP_BROKER;
    return new_udt ? PTL_CONNECT_UDT : PTL_CONNECT_TCP;
}

int ptl_create_device(PTL_DEVICE** out, void* owner, const PTL_DEVICE_CALLBACKS* callbacks) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(PTL_DEVICE), &block);
    if (ret != SUCCESS || block == nullptr) return ERR_OUT_OF_MEMORY;
    auto* device = static_cast<PTL_DEVICE*>(block);
    *device = PTL_DEVICE{PTL_DEVICE_NONE, nullptr, owner, callbacks, PTL_CONNECT_UNREACHABLE};
    *out = device;
    return SUCCESS;
}

int ptl_destroy_device(PTL_DEVICE* device) {
    // Frees the record alone and does not look at the transport, so ptl_close_device must have
    // returned 0, or notify-closed must have come, before this.
    yb_free(device);
    return SUCCESS;
}

int ptl_connect(PTL_DEVICE* device, u8 peer_capability, const u8*, u64, const char* peer_id, u32 peer_ip,
                u16 peer_tcp_port, u16 peer_udp_port) {
    if (device == nullptr) return ERR_INVALID_ARGUMENT;
    device->connect_type = ptl_get_connect_type(peer_capability);
    switch (device->connect_type) {
        case PTL_CONNECT_SAME_NAT:
        case PTL_CONNECT_TCP:
            return connect_tcp(device, peer_ip, peer_tcp_port);
        case PTL_CONNECT_UDT:
            return connect_udt(device, peer_id, [&](UDT_DEVICE* udt) { return udt_device_connect(udt, peer_ip, peer_udp_port); });
        case PTL_CONNECT_PUNCH_HOLE:
            return connect_udt(device, peer_id, [&](UDT_DEVICE* udt) { return ptl_active_punch_hole(udt, peer_id); });
        case PTL_CONNECT_UDP_BROKER:
            return connect_broker(device, peer_id, ptl_active_udp_broker);
        case PTL_CONNECT_TCP_BROKER:
            return connect_broker(device, peer_id, ptl_active_tcp_broker);
        default:
            return -1;
    }
}

int ptl_connect_udt_fallback(PTL_DEVICE* device, const char* peer_id, u32 peer_ip, u16 peer_udp_port) {
    if (device == nullptr || peer_id == nullptr) return ERR_INVALID_ARGUMENT;
    const int ret = ptl_close_device(device);  // nothing is pending once its connect has ended
    if (ret != SUCCESS) return ret;
    // The close leaves the type as it was, so it is reset by hand; it becomes UDT only if the new
    // connect starts.
    device->device_type = PTL_DEVICE_NONE;
    device->connect_type = PTL_CONNECT_UDT;
    return connect_udt(device, peer_id, [&](UDT_DEVICE* udt) { return udt_device_connect(udt, peer_ip, peer_udp_port); });
}

void ptl_connect_callback(int result, PTL_DEVICE* device) {
    if (device == nullptr || device->callbacks == nullptr || device->callbacks->connect == nullptr) return;
    if (result != SUCCESS && result != PTL_ERR_TCP_CONNECT_FAILED) result = PTL_ERR_CONNECT_FAILED;
    // The owner may close and destroy the device in its slot, so nothing may touch the device
    // after this call.
    device->callbacks->connect(result, device);
}

void ptl_udt_recv_callback(int result, PTL_DEVICE* device, u32 kind, u32 length) {
    if (device == nullptr || device->callbacks == nullptr) return;
    const PTL_DEVICE_CALLBACKS* slots = device->callbacks;
    int (*slot)(int, PTL_DEVICE*, u32) = kind == UDT_RECV_DATA      ? slots->recv_data
                                         : kind == UDT_RECV_DISCARD ? slots->recv_discard_data
                                                                    : slots->recv_cmd;
    if (slot != nullptr) slot(result, device, length);
}

// ---- buffers, sends, receives, close ----

int ptl_malloc_cmd_buffer(char** out, u32* length, u32* head_room, u32 device_type) {
    if (out == nullptr || length == nullptr || head_room == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    *head_room = device_type == PTL_DEVICE_UDT ? UDT_HEADER_SIZE : 0;
    // For a reliable-UDP device a length of 100 gives 133. A length of 0xFFFFFFF0 plus 33 wraps to
    // 17, which is smaller than the length and is refused below; without that test the block would
    // be far too small for the command.
    const u32 size = *length + *head_room;
    if (size < *length) return ERR_INVALID_ARGUMENT;  // wrapped
    void* block = nullptr;
    if (yb_malloc(size, &block) != SUCCESS || block == nullptr) return ERR_OUT_OF_MEMORY;
    *out = static_cast<char*>(block);
    *length = size;
    return SUCCESS;
}

int ptl_free_cmd_buffer(char* buffer) {
    yb_free(buffer);
    return SUCCESS;
}

int ptl_send(PTL_DEVICE* device, char* buffer, u32 length) {
    if (UDT_DEVICE* udt = udt_of(device)) return udt_device_send(udt, buffer, length, 0);
    PTL_TCP_DEVICE* tcp = tcp_of(device);
    return tcp != nullptr ? tcp_device_send(tcp, buffer, length) : -1;
}

int ptl_send_in_speed_limit(PTL_DEVICE* device, char* buffer, u32 length) {
    if (UDT_DEVICE* udt = udt_of(device)) return udt_device_send(udt, buffer, length, 1);
    PTL_TCP_DEVICE* tcp = tcp_of(device);
    return tcp != nullptr ? tcp_device_send_in_speed_limit(tcp, buffer, length) : -1;
}

int ptl_recv_cmd(PTL_DEVICE* device, char* buffer, u32 length) {
    if (UDT_DEVICE* udt = udt_of(device)) return udt_device_recv(udt, UDT_RECV_CMD, buffer, length);
    PTL_TCP_DEVICE* tcp = tcp_of(device);
    return tcp != nullptr ? tcp_device_recv_cmd(tcp, buffer, length) : -1;
}

int ptl_recv_data(PTL_DEVICE* device, char* buffer, u32 length) {
    if (UDT_DEVICE* udt = udt_of(device)) return udt_device_recv(udt, UDT_RECV_DATA, buffer, length);
    PTL_TCP_DEVICE* tcp = tcp_of(device);
    return tcp != nullptr ? tcp_device_recv_data(tcp, buffer, length) : -1;
}

int ptl_recv_discard_data(PTL_DEVICE* device, char* buffer, u32 length) {
    if (UDT_DEVICE* udt = udt_of(device)) return udt_device_recv(udt, UDT_RECV_DISCARD, buffer, length);
    PTL_TCP_DEVICE* tcp = tcp_of(device);
    return tcp != nullptr ? tcp_device_recv_discard_data(tcp, buffer, length) : -1;
}

int ptl_close_device(PTL_DEVICE* device) {
    if (UDT_DEVICE* udt = udt_of(device)) {
        udt_device_close(udt);  // at once; a RESET goes to the peer
        // With the pointer cleared, a second close falls through to the branch for devices without
        // transport and returns SUCCESS.
        device->transport = nullptr;
        return SUCCESS;
    }
    PTL_TCP_DEVICE* tcp = tcp_of(device);
    if (tcp == nullptr) {
        // A broker's device before the call-back: a late one must find no owner.
        if (device != nullptr && device->transport == nullptr) {
            if (device->connect_type == PTL_CONNECT_UDP_BROKER) ptl_cancel_active_udp_broker_req(device);
            if (device->connect_type == PTL_CONNECT_TCP_BROKER) ptl_cancel_active_tcp_broker_req(device);
        }
        return SUCCESS;
    }
    int ret = tcp_device_close(tcp);
    // On PTL_CLOSE_PENDING the TCP device lives on until its last operation ends, so the pointer
    // stays.
    if (ret == SUCCESS) device->transport = nullptr;
    return ret;
}

// ---- accept function and ports ----

void ptl_regiest_p2p_accept_func(PTL_P2P_ACCEPT_FUNC function) { g_accept_func = function; }
PTL_P2P_ACCEPT_FUNC ptl_get_p2p_accept_func(void) { return g_accept_func; }

u16 ptl_get_local_tcp_port(void) { return ptl_passive_listen_port(); }
u16 ptl_get_local_udp_port(void) { return ptl_udp_device_port(); }

// ---- ping server ----

int ptl_start_ping(void) {
    // Each call sends a PING, even while the timer runs; the test below only prevents a second
    // timer, whose id would overwrite the first and leave that one impossible to cancel.
    int ret = ptl_send_ping_cmd();
    if (ret != SUCCESS) return ret;
    if (g_ping_timer != 0) return SUCCESS;
    return start_timer(on_ping_timer, MSG_NOTICE_FOREVER, g_ping_interval_ms, 0, nullptr, &g_ping_timer);
}

int ptl_stop_ping(void) {
    int ret = ptl_send_logout_cmd();
    if (ret != SUCCESS) return ret;
    stop_ping_timer();
    return SUCCESS;
}

int ptl_is_ping_running(void) { return g_ping_timer != 0 ? 1 : 0; }

int ptl_exit(void) {
    int ret = ptl_send_logout_cmd();
    if (ret == SUCCESS) ptl_stop_intranet_manager();
    return ret;
}

// ---- start and stop ----

int init_ptl_modular(void) {
    int interval = PTL_DEFAULT_PING_TIMEOUT_MS;
    settings_get_int_item("ptl_setting.ping_timeout", &interval);
    // Zero and negative settings fall back to 300000 ms; cast as it stands, -1 would become
    // 4294967295 ms, almost 50 days.
    g_ping_interval_ms = interval > 0 ? static_cast<u32>(interval) : static_cast<u32>(PTL_DEFAULT_PING_TIMEOUT_MS);
    g_ping_timer = 0;

    // Each step runs only when all before it succeeded, so ret keeps the first error. The pools
    // come first because the UDP socket's receive takes its buffer from them, and the socket comes
    // before the steps that send.
    int ret = ptl_init_memory_slab();
    if (ret == SUCCESS) ret = ptl_init_cmd_sender();
    if (ret == SUCCESS) ret = ptl_create_udp_device();
    if (ret == SUCCESS) ret = ptl_init_get_peersn();
    if (ret == SUCCESS) ret = init_tcp_modular();
    if (ret == SUCCESS) ret = init_udt_modular();
    if (ret == SUCCESS) ret = ptl_start_intranet_manager();
    if (ret == SUCCESS) ret = ptl_init_active_punch_hole();
    if (ret == SUCCESS) ret = ptl_init_passive_punch_hole();
    if (ret == SUCCESS) ret = ptl_init_passive_tcp_broker();
    if (ret == SUCCESS) ret = ptl_init_passive_udp_broker();
    if (ret == SUCCESS) ret = ptl_init_active_tcp_broker();
    if (ret == SUCCESS) ret = ptl_init_active_udp_broker();
    if (ret == SUCCESS) ret = ptl_create_passive_connect();
    if (ret != SUCCESS) return yb_pass_up(ret);
    // Handed over only after a complete start and withdrawn first on both ways down, so that
    // resource queries do not ask a layer that is half up.
    res_query_set_ptl_port_getters(ptl_get_local_tcp_port, ptl_get_local_udp_port);
    return SUCCESS;
}

int uninit_ptl_modular(void) {
    res_query_set_ptl_port_getters(nullptr, nullptr);
    // The engine is stopping: what is posted from here on is never registered, so datagrams go
    // out at once.
    ptl_udp_device_stopping();
    ptl_close_passive_connect();
    ptl_uninit_passive_udp_broker();
    ptl_uninit_passive_tcp_broker();
    ptl_uninit_passive_punch_hole();
    ptl_uninit_active_punch_hole();
    ptl_uninit_active_tcp_broker();
    ptl_uninit_active_udp_broker();
    // Needs the UDP socket, which is why it stands ahead of ptl_close_udp_device.
    // ptl_stop_intranet_manager also sends a logout to the super node if the box is registered;
    // the uninit after it clears timers, state and handlers whether or not LOGOUT went.
    if (ptl_send_logout_cmd() == SUCCESS) ptl_stop_intranet_manager();
    ptl_uninit_intranet_manager();
    uninit_udt_modular();
    uninit_tcp_modular();
    ptl_uninit_get_peersn();
    stop_ping_timer();
    ptl_close_udp_device();
    ptl_uninit_memory_slab();
    return SUCCESS;
}

// No LOGOUT is sent and no timer is cancelled, since the engine loop has ended; the ping timer's
// id is merely forgotten. This can follow a normal stop: the pool pointers, for one, are then null
// already and are skipped.
int force_close_ptl_modular_res(void) {
    res_query_set_ptl_port_getters(nullptr, nullptr);
    ptl_force_close_passive_connect();
    tcp_device_force_close_all();
    ptl_force_close_passive_brokers();
    ptl_force_close_punch_hole();
    ptl_force_close_active_brokers();
    ptl_force_close_get_peersn();
    ptl_force_close_udp_device_socket();
    udt_force_close();
    uninit_tcp_modular();
    ptl_uninit_memory_slab();
    g_ping_timer = 0;
    return SUCCESS;
}
