// Passive side of the peer transport layer: accepts, reads each first command within the
// 256-byte buffer of its record, and hands the connection on or closes it. Engine thread only.

#include "engine/p2p/ptl_passive.h"

#include <sys/socket.h>

#include "async/msg.h"
#include "engine/p2p/ptl_broker.h"
#include "engine/p2p/ptl_cmd.h"
#include "engine/p2p/ptl_cmd_handler.h"
#include "engine/p2p/ptl_passive_broker.h"
#include "engine/p2p/ptl_tcp_device.h"
#include "engine/p2p/udt.h"
#include "platform/net_info.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/set.h"
#include "platform/settings.h"
#include "platform/string_util.h"

namespace {

constexpr SOCKET_PROXY_SOCKET kNoSocket = static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);

const PTL_DEVICE_CALLBACKS kPassiveCallbacks = {
    ptl_passive_connect_callback, ptl_passive_send_callback, ptl_passive_recv_callback, nullptr, nullptr,
    ptl_passive_close_callback,
};

SOCKET_PROXY_SOCKET g_listen_socket = kNoSocket;
u64 g_listen_identity = 0;  // of the socket, for the close after the engine has ended
u16 g_listen_port = 0;
SET g_accepted;  // PTL_ACCEPT_DATA* by address
bool g_accepted_ready = false;

int compare_records(void* a, void* b) {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a);
    const uintptr_t y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

void close_listen_socket() {
    if (g_listen_socket != kNoSocket) socket_proxy_close(g_listen_socket);
    g_listen_socket = kNoSocket;
    g_listen_port = 0;
}

int post_accept();
int on_accept(int result, u32 pending, SOCKET_PROXY_SOCKET accepted, void*);
int take_connection(SOCKET_PROXY_SOCKET accepted);
void handle_first_command(PTL_ACCEPT_DATA* record);

PTL_ACCEPT_DATA* record_of(PTL_DEVICE* device) {
    return device != nullptr ? static_cast<PTL_ACCEPT_DATA*>(device->owner) : nullptr;
}

// A zeroed record with a passive device of its own (no transport, record->device still null), not
// in the set yet; free_record undoes it.
int new_record(PTL_ACCEPT_DATA** out, PTL_DEVICE** device) {
    *out = nullptr;
    *device = nullptr;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(PTL_ACCEPT_DATA), &block);
    if (ret != SUCCESS) return ret;
    auto* record = static_cast<PTL_ACCEPT_DATA*>(block);
    yb_memset(record, 0, sizeof *record);
    ret = ptl_create_device(device, record, &kPassiveCallbacks);
    if (ret != SUCCESS) {
        yb_free(record);
        return ret;
    }
    *out = record;
    return SUCCESS;
}

void free_record(PTL_ACCEPT_DATA* record, PTL_DEVICE* device) {
    ptl_destroy_device(device);
    yb_free(record);
}

// The TCP transport of `from` becomes `to`'s; `from` is left without transport.
void move_tcp_transport(PTL_DEVICE* from, PTL_DEVICE* to) {
    auto* tcp = static_cast<PTL_TCP_DEVICE*>(from->transport);
    tcp->owner = to;
    to->device_type = PTL_DEVICE_TCP;
    to->transport = tcp;
    from->device_type = PTL_DEVICE_NONE;
    from->transport = nullptr;
}

// A new accepted record whose passive device holds a new reliable-UDP device of this key, entered
// in the device set (not opened yet). On failure nothing is kept.
int new_udt_record(u16 local_port, u16 remote_port, u32 remote_hash, u32 connect_type, PTL_ACCEPT_DATA** out,
                   UDT_DEVICE** out_udt) {
    PTL_ACCEPT_DATA* record = nullptr;
    PTL_DEVICE* device = nullptr;
    UDT_DEVICE* udt = nullptr;
    int ret = new_record(&record, &device);
    if (ret != SUCCESS) return ret;
    ret = udt_device_create(&udt, local_port, remote_port, remote_hash, device);
    if (ret == SUCCESS) ret = udt_add_device(udt);
    if (ret == SUCCESS) ret = set_insert_node(&g_accepted, record);
    if (ret != SUCCESS) {
        udt_device_close(udt);
        free_record(record, device);
        return yb_pass_up(ret);
    }
    device->device_type = PTL_DEVICE_UDT;
    device->transport = udt;
    device->connect_type = connect_type;
    record->device = device;
    *out = record;
    *out_udt = udt;
    return SUCCESS;
}

// A public box's SYN to a virtual port other than 0: the call-back of its UDP broker request of
// that sequence, from the peer it asked for. The device opens passively on the request's device.
int accept_udp_broker_call_back(const UDT_SYN_PACKET* syn, u32 ip, u16 port) {
    PTL_ACTIVE_BROKER_DATA* broker = ptl_find_active_udp_broker_data(syn->receiver_port);
    if (broker == nullptr) return SUCCESS;
    PTL_DEVICE* owner = broker->owner;
    if (owner == nullptr) {
        ptl_erase_active_udp_broker_data(broker);  // a late call-back ends a detached request
        return SUCCESS;
    }
    if (broker->phase != PTL_BROKER_REQUESTED || owner->transport != nullptr ||
        syn->sender_hash != udt_hash_peerid(broker->peer_id))
        return SUCCESS;
    UDT_DEVICE* udt = nullptr;
    int ret = udt_device_create(&udt, syn->receiver_port, syn->sender_port, syn->sender_hash, owner);
    if (ret == SUCCESS) ret = udt_add_device(udt);
    if (ret == SUCCESS) ret = udt_passive_connect(udt, syn, ip, port);
    if (ret != SUCCESS) {
        udt_device_close(udt);
        return yb_pass_up(ret);
    }
    owner->device_type = PTL_DEVICE_UDT;
    owner->transport = udt;
    ptl_erase_active_udp_broker_data(broker);
    return SUCCESS;
}

}  // namespace

int ptl_create_passive_connect(void) {
    if (!g_accepted_ready) {
        set_init(&g_accepted, compare_records);
        g_accepted_ready = true;
    }
    int port = PTL_DEFAULT_TCP_PORT;
    settings_get_int_item("ptl_setting.tcp_port", &port);
    SOCKET_PROXY_SOCKET s = kNoSocket;
    int ret = socket_proxy_create(&s, SOCKET_TYPE_TCP);
    if (ret != SUCCESS) return ret;
    SOCKET_ADDRESS any = {AF_INET, yb_htons(static_cast<u16>(port)), 0};
    ret = socket_proxy_bind(s, &any);
    SOCKET_ADDRESS bound = {};
    if (ret == SUCCESS) ret = yb_getsockname(static_cast<int>(s), &bound);
    if (ret == SUCCESS) ret = socket_proxy_listen(s, PTL_LISTEN_BACKLOG);
    if (ret != SUCCESS) {
        socket_proxy_close(s);
        return ret;
    }
    g_listen_socket = s;
    g_listen_identity = yb_socket_identity(static_cast<int>(s));
    g_listen_port = yb_ntohs(bound.port);
    ret = post_accept();
    if (ret != SUCCESS) close_listen_socket();
    return ret;
}

int ptl_close_passive_connect(void) {
    while (g_accepted_ready && set_size(&g_accepted) > 0)
        ptl_erase_ptl_accept_data(static_cast<PTL_ACCEPT_DATA*>(g_accepted.end.left->element));
    if (g_listen_socket == kNoSocket) return SUCCESS;
    u32 pending = 0;
    socket_proxy_peek_op_count(g_listen_socket, MSG_DEVICE_TCP, &pending);
    if (pending == 0) {
        close_listen_socket();
        return SUCCESS;
    }
    g_listen_port = 0;
    socket_proxy_cancel(g_listen_socket, MSG_DEVICE_TCP);  // the cancelled accept closes the socket
    return SUCCESS;
}

int ptl_force_close_passive_connect(void) {
    if (g_listen_socket != kNoSocket) socket_proxy_close_after_stop(g_listen_socket, g_listen_identity);
    g_listen_socket = kNoSocket;
    g_listen_port = 0;
    while (g_accepted_ready && set_size(&g_accepted) > 0) {
        void* record = g_accepted.end.left->element;
        set_erase_node(&g_accepted, record);
        yb_free(record);
    }
    return SUCCESS;
}

u16 ptl_passive_listen_port(void) { return g_listen_port; }

int ptl_accept_udt_passvie_connect(const UDT_SYN_PACKET* syn, u32 ip, u16 port) {
    if (syn == nullptr || !g_accepted_ready) return ERR_INVALID_ARGUMENT;
    const bool behind_nat = yb_is_in_nat(yb_get_local_ip());
    if (syn->receiver_port != 0 && !behind_nat) return accept_udp_broker_call_back(syn, ip, port);
    PTL_ACCEPT_DATA* record = nullptr;
    UDT_DEVICE* udt = nullptr;
    int ret = new_udt_record(syn->receiver_port, syn->sender_port, syn->sender_hash,
                             behind_nat ? PTL_CONNECT_PASSIVE_UDT_NAT : PTL_CONNECT_PASSIVE_UDT_PUBLIC, &record, &udt);
    if (ret != SUCCESS) return ret;
    ret = udt_passive_connect(udt, syn, ip, port);
    if (ret != SUCCESS) ptl_erase_ptl_accept_data(record);
    return ret;
}

int ptl_accept_passive_udp_broker_connect(const PTL_PASSIVE_UDP_BROKER_DATA* broker) {
    if (broker == nullptr || !g_accepted_ready) return ERR_INVALID_ARGUMENT;
    const u16 caller_port = static_cast<u16>(broker->caller_virtual_port);
    const u32 caller_hash = udt_hash_peerid(broker->caller_peer_id);
    PTL_ACCEPT_DATA* record = nullptr;
    UDT_DEVICE* udt = nullptr;
    int ret = ERR_INVALID_ARGUMENT;
    // A local port already taken towards the same caller is passed over.
    for (int tries = 0; tries < 8 && record == nullptr; ++tries)
        ret = new_udt_record(udt_generate_source_port(), caller_port, caller_hash, PTL_CONNECT_UDP_BROKER_CALLBACK,
                             &record, &udt);
    if (ret != SUCCESS) return ret;
    record->broker_key = broker->caller_virtual_port;
    ret = udt_device_connect(udt, broker->caller_ip, broker->caller_udp_port);
    if (ret != SUCCESS) ptl_erase_ptl_accept_data(record);
    return ret;
}

int ptl_accept_passive_tcp_broker_connect(PTL_PASSIVE_TCP_BROKER_DATA* broker) {
    if (broker == nullptr || broker->device == nullptr || !g_accepted_ready) return ERR_INVALID_ARGUMENT;
    PTL_DEVICE* from = broker->device;
    auto* tcp = static_cast<PTL_TCP_DEVICE*>(from->transport);
    if (from->device_type != PTL_DEVICE_TCP || tcp == nullptr) return ERR_INVALID_ARGUMENT;
    PTL_ACCEPT_DATA* record = nullptr;
    PTL_DEVICE* device = nullptr;
    int ret = new_record(&record, &device);
    if (ret != SUCCESS) return ret;
    ret = set_insert_node(&g_accepted, record);
    if (ret != SUCCESS) {
        free_record(record, device);
        return yb_pass_up(ret);
    }
    move_tcp_transport(from, device);
    device->connect_type = PTL_CONNECT_TCP_BROKER_CALLBACK;
    record->device = device;
    return ptl_passive_connect_callback(SUCCESS, device);
}

int ptl_erase_ptl_accept_data(PTL_ACCEPT_DATA* record) {
    if (record == nullptr) return SUCCESS;
    if (g_accepted_ready) set_erase_node(&g_accepted, record);
    PTL_ACTIVE_BROKER_DATA* claimed = ptl_find_active_tcp_broker_data(record->broker_key);
    if (claimed != nullptr && claimed->claimed_by == record) claimed->claimed_by = nullptr;
    if (PTL_DEVICE* device = record->device) {
        if (device->connect_type == PTL_CONNECT_UDP_BROKER_CALLBACK && device->device_type == PTL_DEVICE_UDT &&
            device->transport != nullptr) {
            const UDT_DEVICE* udt = static_cast<UDT_DEVICE*>(device->transport);
            ptl_passive_udp_broker_connection_ended(udt->id.remote_port, udt->id.remote_hash);
        }
        record->device = nullptr;
        if (ptl_close_device(device) == SUCCESS) ptl_destroy_device(device);
    }
    yb_free(record);
    return SUCCESS;
}

u32 ptl_accept_data_count(void) { return g_accepted_ready ? set_size(&g_accepted) : 0; }

// ---- the passive callback table ----

int ptl_passive_connect_callback(int result, PTL_DEVICE* device) {
    PTL_ACCEPT_DATA* record = record_of(device);
    if (record == nullptr) return SUCCESS;
    if (result != SUCCESS) return ptl_erase_ptl_accept_data(record);
    int ret = ptl_recv_cmd(device, reinterpret_cast<char*>(record->buffer), PTL_TCP_CMD_HEADER_SIZE);
    if (ret != SUCCESS) ptl_erase_ptl_accept_data(record);
    return SUCCESS;
}

int ptl_passive_recv_callback(int result, PTL_DEVICE* device, u32 length) {
    PTL_ACCEPT_DATA* record = record_of(device);
    if (record == nullptr) return SUCCESS;
    if (result != SUCCESS) return ptl_erase_ptl_accept_data(record);
    record->received += length;
    u32 total = 0;
    const int state = ptl_first_cmd_state(record->buffer, record->received, &total);
    if (state == PTL_FIRST_CMD_REFUSED) return ptl_erase_ptl_accept_data(record);
    if (state == PTL_FIRST_CMD_MORE) {
        const u32 rest = total - record->received;
        if (ptl_recv_cmd(device, reinterpret_cast<char*>(record->buffer) + record->received, rest) != SUCCESS)
            ptl_erase_ptl_accept_data(record);
        return SUCCESS;
    }
    handle_first_command(record);
    return SUCCESS;
}

// The control answer went out (the only send of the passive side): a TCP broker call-back moves to
// the device that waits for it, unless that device was closed meanwhile.
int ptl_passive_send_callback(int result, PTL_DEVICE* device, u32) {
    PTL_ACCEPT_DATA* record = record_of(device);
    if (record == nullptr) return SUCCESS;
    PTL_ACTIVE_BROKER_DATA* broker = ptl_find_active_tcp_broker_data(record->broker_key);
    if (broker == nullptr || broker->claimed_by != record) return ptl_erase_ptl_accept_data(record);
    broker->claimed_by = nullptr;
    PTL_DEVICE* owner = broker->owner;
    if (result != SUCCESS || owner == nullptr || owner->transport != nullptr) {
        if (owner == nullptr) ptl_erase_active_tcp_broker_data(broker);
        return ptl_erase_ptl_accept_data(record);
    }
    move_tcp_transport(device, owner);
    ptl_erase_active_tcp_broker_data(broker);
    ptl_erase_ptl_accept_data(record);  // its device holds nothing now
    ptl_connect_callback(SUCCESS, owner);
    return SUCCESS;
}

int ptl_passive_close_callback(PTL_DEVICE* device) {
    // Its record is gone already: only the device is left to free.
    ptl_destroy_device(device);
    return SUCCESS;
}

namespace {

int post_accept() { return socket_proxy_accept(g_listen_socket, on_accept, nullptr); }

int on_accept(int result, u32 pending, SOCKET_PROXY_SOCKET accepted, void*) {
    if (result == MSG_CANCELLED) {
        if (pending == 0) close_listen_socket();
        return SUCCESS;
    }
    if (result == SUCCESS && take_connection(accepted) != SUCCESS) socket_proxy_close(accepted);
    if (g_listen_socket != kNoSocket) post_accept();
    return SUCCESS;
}

// The accepted socket becomes a record with a passive device on a plain TCP device (never
// tunnelled), whose first command is read next. On failure nothing is kept and the socket stays
// the caller's.
int take_connection(SOCKET_PROXY_SOCKET accepted) {
    PTL_ACCEPT_DATA* record = nullptr;
    PTL_DEVICE* device = nullptr;
    int ret = new_record(&record, &device);
    if (ret != SUCCESS) return ret;
    PTL_TCP_DEVICE* tcp = nullptr;
    ret = tcp_device_create(&tcp, accepted, device);
    if (ret == SUCCESS) ret = set_insert_node(&g_accepted, record);
    if (ret != SUCCESS) {
        if (tcp != nullptr) {
            tcp->socket = kNoSocket;  // the socket goes back to the caller
            tcp_device_close(tcp);
        }
        free_record(record, device);
        return yb_pass_up(ret);
    }
    device->device_type = PTL_DEVICE_TCP;
    device->transport = tcp;
    device->connect_type = PTL_CONNECT_PASSIVE_TCP;
    record->device = device;
    return ptl_passive_connect_callback(SUCCESS, device);
}

// A TRANSFER_LAYER_CONTROL: answered with result 1 when a request of the box that was sent waits
// for this sequence and no other call-back claims it (the hand-over follows the answer's send);
// anything else is closed unanswered. A request whose device was closed only ends.
void answer_control_command(PTL_ACCEPT_DATA* record) {
    PTL_TRANSFER_LAYER_CONTROL_CMD control;
    if (ptl_extract_transfer_layer_control_cmd(reinterpret_cast<const char*>(record->buffer), record->received,
                                               &control) != SUCCESS) {
        ptl_erase_ptl_accept_data(record);
        return;
    }
    record->broker_key = control.broker_seq;
    PTL_ACTIVE_BROKER_DATA* broker = ptl_find_active_tcp_broker_data(control.broker_seq);
    if (broker != nullptr && broker->owner == nullptr) {
        ptl_erase_active_tcp_broker_data(broker);  // a late call-back only ends a detached request
        broker = nullptr;
    }
    if (broker == nullptr || broker->owner == nullptr || broker->phase != PTL_BROKER_REQUESTED ||
        broker->claimed_by != nullptr) {
        ptl_erase_ptl_accept_data(record);
        return;
    }
    broker->claimed_by = record;
    if (ptl_send_transfer_layer_control_resp_cmd(record->device, PTL_TRANSFER_LAYER_CONTROL_ACCEPTED) != SUCCESS)
        ptl_erase_ptl_accept_data(record);
}

void handle_first_command(PTL_ACCEPT_DATA* record) {
    const u8 code = record->buffer[PTL_TCP_CMD_HEADER_SIZE - 1];
    if (code == PTL_CMD_TRANSFER_LAYER_CONTROL) {
        answer_control_command(record);
        return;
    }
    if (PTL_P2P_ACCEPT_FUNC accept = ptl_get_p2p_accept_func())
        accept(&record->device, record->buffer, record->received, code);
    ptl_erase_ptl_accept_data(record);  // closes a device the P2P module left
}

}  // namespace
