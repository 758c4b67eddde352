// Punch hole: the active records (one per waiting device) and the passive ones (one per caller),
// their timers and the datagrams that open or end them. Timers and the super-node request carry a
// record's serial, never its address, so one that comes after its record ended finds nothing. A
// record leaves its set before its device's owner hears of it. Engine thread only.

#include "engine/p2p/ptl_punch_hole.h"

#include <string.h>

#include <vector>

#include "async/engine_loop.h"
#include "async/msg.h"
#include "engine/p2p/ptl_cmd_handler.h"
#include "engine/p2p/ptl_errors.h"
#include "engine/p2p/ptl_get_peersn.h"
#include "engine/p2p/ptl_interface.h"
#include "engine/p2p/ptl_mysn.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/net_info.h"
#include "platform/set.h"

namespace {

constexpr u32 kSerialTag = 0x10000000u;  // marks this module's user values of super-node requests
constexpr u32 kSerialMask = 0x0FFFFFFFu;

SET g_active;   // PTL_ACTIVE_PUNCH_HOLE_DATA* by UDT_CONN_ID
SET g_passive;  // PTL_PASSIVE_PUNCH_HOLE_DATA* by UDT_CONN_ID
bool g_ready = false;
u32 g_next_serial = 0;

// Both records start with their UDT_CONN_ID.
int compare_ids(void* a, void* b) {
    const UDT_CONN_ID& x = *static_cast<UDT_CONN_ID*>(a);
    const UDT_CONN_ID& y = *static_cast<UDT_CONN_ID*>(b);
    if (x.local_port != y.local_port) return x.local_port < y.local_port ? -1 : 1;
    if (x.remote_port != y.remote_port) return x.remote_port < y.remote_port ? -1 : 1;
    if (x.remote_hash != y.remote_hash) return x.remote_hash < y.remote_hash ? -1 : 1;
    return 0;
}

void ensure_sets() {
    if (g_ready) return;
    set_init(&g_active, compare_ids);
    set_init(&g_passive, compare_ids);
    g_ready = true;
}

template <typename Record>
Record* by_id(SET* set, const UDT_CONN_ID& id) {
    Record key = {};
    key.id = id;
    void* found = nullptr;
    set_find_node(set, &key, &found);
    return static_cast<Record*>(found);
}

template <typename Record>
Record* by_serial(SET* set, u32 serial) {
    for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n))
        if (static_cast<Record*>(n->element)->serial == serial) return static_cast<Record*>(n->element);
    return nullptr;
}

u32 next_serial() {
    do {
        g_next_serial = (g_next_serial + 1) & kSerialMask;
    } while (g_next_serial == 0 || by_serial<PTL_ACTIVE_PUNCH_HOLE_DATA>(&g_active, g_next_serial) != nullptr ||
             by_serial<PTL_PASSIVE_PUNCH_HOLE_DATA>(&g_passive, g_next_serial) != nullptr);
    return g_next_serial;
}

void* user_of(u32 serial) { return reinterpret_cast<void*>(static_cast<uintptr_t>(kSerialTag | serial)); }
u32 serial_of(void* user) { return static_cast<u32>(reinterpret_cast<uintptr_t>(user)) & kSerialMask; }

void cancel(u32* id) {
    if (*id != 0) cancel_timer(*id);
    *id = 0;
}

// ---- active side ----

// The record's device while the device set still holds it under the record's key.
UDT_DEVICE* alive_device(const PTL_ACTIVE_PUNCH_HOLE_DATA* record) {
    UDT_DEVICE* device = udt_find_device(&record->id);
    return device != nullptr && device == record->device && device->serial == record->device_serial ? device : nullptr;
}

void remove_active(PTL_ACTIVE_PUNCH_HOLE_DATA* record) {
    set_erase_node(&g_active, record);
    cancel(&record->timer_id);
    yb_free(record);
}

// The record ends and its device's owner (when the device is still there) learns of the failure.
void fail_active(PTL_ACTIVE_PUNCH_HOLE_DATA* record, int reason) {
    UDT_DEVICE* device = alive_device(record);
    remove_active(record);
    if (device != nullptr) ptl_connect_callback(reason, device->owner);
}

int send_icall(const PTL_ACTIVE_PUNCH_HOLE_DATA* record) {
    return ptl_send_icallsomeone_cmd(record->peer_id, record->id.local_port, record->ip, record->port);
}

// SYN requests to port 1, to port 2 when it is not 0 and not port 1, to port 3 when it is not 0
// and neither of the others.
void send_syn_round(const PTL_ACTIVE_PUNCH_HOLE_DATA* record, UDT_DEVICE* device) {
    udt_device_send_punch_syn(device, record->ip, record->port);
    if (record->port2 != 0 && record->port2 != record->port) udt_device_send_punch_syn(device, record->ip, record->port2);
    if (record->port3 != 0 && record->port3 != record->port && record->port3 != record->port2)
        udt_device_send_punch_syn(device, record->ip, record->port3);
}

int on_active_timer(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    if (result != MSG_TIMEOUT) return SUCCESS;
    auto* record = by_serial<PTL_ACTIVE_PUNCH_HOLE_DATA>(&g_active, info->device_id);
    if (record == nullptr || record->timer_id != msg_id) return SUCCESS;
    UDT_DEVICE* device = alive_device(record);
    if (device == nullptr) {
        remove_active(record);
        return SUCCESS;
    }
    const bool icall = record->phase == PTL_PUNCH_ICALL;
    if (++record->attempts > (icall ? PTL_ICALL_RESENDS : PTL_PUNCH_SYN_RESENDS)) {
        fail_active(record, PTL_ERR_CONNECT_FAILED);
        return SUCCESS;
    }
    if (icall) send_icall(record);
    else send_syn_round(record, device);
    return SUCCESS;
}

int start_active_timer(PTL_ACTIVE_PUNCH_HOLE_DATA* record, u32 interval_ms) {
    return start_timer(on_active_timer, MSG_NOTICE_FOREVER, interval_ms, record->serial, nullptr, &record->timer_id);
}

void on_peer_sn(int result, u32 sn_ip, u16 sn_port, void* user) {
    if (result == MSG_CANCELLED) return;
    auto* record = by_serial<PTL_ACTIVE_PUNCH_HOLE_DATA>(&g_active, serial_of(user));
    if (record == nullptr || record->phase != PTL_PUNCH_FINDING_SN) return;
    if (alive_device(record) == nullptr) {
        remove_active(record);
        return;
    }
    if (result != SUCCESS) {
        fail_active(record, result);
        return;
    }
    record->have_super_node = 1;
    record->phase = PTL_PUNCH_ICALL;
    record->ip = sn_ip;
    record->port = sn_port;
    send_icall(record);
    if (start_active_timer(record, PTL_ICALL_INTERVAL_MS) != SUCCESS) fail_active(record, ERR_OUT_OF_MEMORY);
}

// The hole is open: the record ends and the device opens towards where the datagram came from.
void open_hole(PTL_ACTIVE_PUNCH_HOLE_DATA* record, u32 ip, u16 port) {
    UDT_DEVICE* device = alive_device(record);
    remove_active(record);
    if (device == nullptr) return;
    const int ret = udt_device_notify_punch_hole_success(device, ip, port);
    if (ret != SUCCESS) ptl_connect_callback(ret, device->owner);
}

// Before the super node answered, the peer's address is unknown and any sender of the right key
// may open the hole; afterwards only the peer's address does (from any port: a NAT may map the
// peer's datagrams to a port the super node never saw).
bool may_open(const PTL_ACTIVE_PUNCH_HOLE_DATA* record, u32 ip) {
    if (record->phase == PTL_PUNCH_ICALL) return true;
    return record->phase == PTL_PUNCH_SYN && ip == record->ip;
}

void try_open(const UDT_CONN_ID& id, u32 ip, u16 port) {
    if (!g_ready) return;
    auto* record = by_id<PTL_ACTIVE_PUNCH_HOLE_DATA>(&g_active, id);
    if (record != nullptr && may_open(record, ip)) open_hole(record, ip, port);
}

void offline(const PTL_ICALLSOMEONE_RESP_CMD* cmd, u32 ip, u16 port) {
    std::vector<u32> ending;
    for (SET_NODE* n = g_active.end.left; n != &g_active.end; n = successor(&g_active, n)) {
        const auto* record = static_cast<PTL_ACTIVE_PUNCH_HOLE_DATA*>(n->element);
        if (record->phase == PTL_PUNCH_ICALL && record->ip == ip && record->port == port &&
            memcmp(record->peer_id, cmd->wanted_peer_id, PTL_PEER_ID_MATCH_OFFLINE) == 0)
            ending.push_back(record->serial);
    }
    for (u32 serial : ending)
        if (auto* record = by_serial<PTL_ACTIVE_PUNCH_HOLE_DATA>(&g_active, serial))
            fail_active(record, PTL_ERR_PEER_OFFLINE);
}

// ---- passive side ----

void remove_passive(PTL_PASSIVE_PUNCH_HOLE_DATA* record) {
    set_erase_node(&g_passive, record);
    cancel(&record->timer_id);
    yb_free(record);
}

int send_punch(const PTL_PASSIVE_PUNCH_HOLE_DATA* record) {
    return ptl_send_punch_hole_cmd(0, record->id.remote_port, record->caller_ip, record->port1, record->port2,
                                   record->port3);
}

int on_passive_timer(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    if (result != MSG_TIMEOUT) return SUCCESS;
    auto* record = by_serial<PTL_PASSIVE_PUNCH_HOLE_DATA>(&g_passive, info->device_id);
    if (record == nullptr || record->timer_id != msg_id) return SUCCESS;
    if (++record->attempts > PTL_PASSIVE_PUNCH_RESENDS) remove_passive(record);
    else send_punch(record);
    return SUCCESS;
}

template <typename Record>
void free_all(SET* set) {
    while (set_size(set) > 0) {
        auto* record = static_cast<Record*>(set->end.left->element);
        set_erase_node(set, record);
        cancel(&record->timer_id);
        yb_free(record);
    }
}

}  // namespace

// ---- start and stop ----

int ptl_init_active_punch_hole(void) {
    ensure_sets();
    PTL_RECV_HANDLERS* h = ptl_get_recv_handlers();
    h->punch_hole = ptl_recv_punch_hole_cmd;
    h->icallsomeone_resp = ptl_recv_icallsomeone_resp_cmd;
    h->udt_syn_seen = ptl_punch_hole_syn_seen;
    return SUCCESS;
}

int ptl_uninit_active_punch_hole(void) {
    ensure_sets();
    PTL_RECV_HANDLERS* h = ptl_get_recv_handlers();
    h->punch_hole = nullptr;
    h->icallsomeone_resp = nullptr;
    h->udt_syn_seen = nullptr;
    free_all<PTL_ACTIVE_PUNCH_HOLE_DATA>(&g_active);
    return SUCCESS;
}

int ptl_init_passive_punch_hole(void) {
    ensure_sets();
    ptl_get_recv_handlers()->someonecallyou = ptl_recv_someonecallyou_cmd;
    return SUCCESS;
}

int ptl_uninit_passive_punch_hole(void) {
    ensure_sets();
    ptl_get_recv_handlers()->someonecallyou = nullptr;
    free_all<PTL_PASSIVE_PUNCH_HOLE_DATA>(&g_passive);
    return SUCCESS;
}

int ptl_force_close_punch_hole(void) {
    ensure_sets();
    for (SET* set : {&g_active, &g_passive}) {
        while (set_size(set) > 0) {
            void* record = set->end.left->element;
            set_erase_node(set, record);
            yb_free(record);
        }
    }
    return SUCCESS;
}

// ---- active punch hole ----

int ptl_active_punch_hole(UDT_DEVICE* device, const char* peer_id) {
    if (device == nullptr || peer_id == nullptr || device->state != UDT_STATE_IDLE || device->id.remote_port != 0)
        return ERR_INVALID_ARGUMENT;
    ensure_sets();
    void* block = nullptr;
    if (yb_malloc(sizeof(PTL_ACTIVE_PUNCH_HOLE_DATA), &block) != SUCCESS || block == nullptr) return ERR_OUT_OF_MEMORY;
    auto* record = static_cast<PTL_ACTIVE_PUNCH_HOLE_DATA*>(block);
    *record = PTL_ACTIVE_PUNCH_HOLE_DATA{};
    record->id = device->id;
    memcpy(record->peer_id, peer_id, PEER_ID_LEN);
    record->device = device;
    record->device_serial = device->serial;
    record->serial = next_serial();
    int ret = set_insert_node(&g_active, record);
    if (ret != SUCCESS) {
        yb_free(record);
        return ret;
    }
    void* user = user_of(record->serial);
    ret = ptl_get_peersn(record->peer_id, on_peer_sn, user);
    if (ret != SUCCESS && ptl_get_peersn_is_waiting(record->peer_id, user) == 0) {
        remove_active(record);
        return ret;
    }
    return SUCCESS;
}

int ptl_recv_icallsomeone_resp_cmd(const PTL_ICALLSOMEONE_RESP_CMD* cmd, u32 ip, u16 port) {
    if (cmd == nullptr || !g_ready) return SUCCESS;
    if (cmd->result == 0) {
        offline(cmd, ip, port);
        return SUCCESS;
    }
    const UDT_CONN_ID id = {cmd->virtual_port, 0, udt_hash_peerid(cmd->wanted_peer_id)};
    auto* record = by_id<PTL_ACTIVE_PUNCH_HOLE_DATA>(&g_active, id);
    if (record == nullptr || record->phase != PTL_PUNCH_ICALL || record->ip != ip || record->port != port)
        return SUCCESS;
    UDT_DEVICE* device = alive_device(record);
    if (device == nullptr) {
        remove_active(record);
        return SUCCESS;
    }
    cancel(&record->timer_id);
    record->ip = cmd->peer_ip;
    record->port = cmd->peer_port1;
    record->port2 = cmd->peer_port2;
    record->port3 = cmd->peer_port3;
    record->attempts = 0;
    record->phase = PTL_PUNCH_SYN;
    send_syn_round(record, device);
    if (start_active_timer(record, PTL_PUNCH_SYN_INTERVAL_MS) != SUCCESS) fail_active(record, ERR_OUT_OF_MEMORY);
    return SUCCESS;
}

int ptl_recv_punch_hole_cmd(const PTL_PUNCH_HOLE_CMD* cmd, u32 ip, u16 port) {
    if (cmd == nullptr) return SUCCESS;
    try_open(UDT_CONN_ID{cmd->receiver_port, cmd->sender_port, udt_hash_peerid(cmd->peer_id)}, ip, port);
    return SUCCESS;
}

int ptl_remove_active_punch_hole_data(const UDT_SYN_PACKET* syn, u32 ip, u16 port) {
    if (syn == nullptr) return SUCCESS;
    try_open(UDT_CONN_ID{syn->receiver_port, syn->sender_port, syn->sender_hash}, ip, port);
    return SUCCESS;
}

// ---- passive punch hole ----

int ptl_recv_someonecallyou_cmd(const PTL_SOMEONECALLYOU_CMD* cmd, u32 ip, u16 port) {
    if (cmd == nullptr || !g_ready || ptl_is_from_my_sn(ip, port) == 0) return SUCCESS;
    const UDT_CONN_ID id = {0, cmd->caller_virtual_port, udt_hash_peerid(cmd->caller_peer_id)};
    if (by_id<PTL_PASSIVE_PUNCH_HOLE_DATA>(&g_passive, id) != nullptr) return SUCCESS;
    if (set_size(&g_passive) >= PTL_MAX_PASSIVE_PUNCH_HOLES) return SUCCESS;
    void* block = nullptr;
    if (yb_malloc(sizeof(PTL_PASSIVE_PUNCH_HOLE_DATA), &block) != SUCCESS || block == nullptr) return ERR_OUT_OF_MEMORY;
    auto* record = static_cast<PTL_PASSIVE_PUNCH_HOLE_DATA*>(block);
    *record = PTL_PASSIVE_PUNCH_HOLE_DATA{};
    record->id = id;
    record->caller_ip = cmd->caller_ip;
    record->port1 = cmd->caller_port1;
    record->port2 = cmd->caller_port2;
    record->port3 = cmd->caller_port3;
    record->serial = next_serial();
    int ret = set_insert_node(&g_passive, record);
    if (ret == SUCCESS)
        ret = start_timer(on_passive_timer, MSG_NOTICE_FOREVER, PTL_PASSIVE_PUNCH_INTERVAL_MS, record->serial, nullptr,
                          &record->timer_id);
    if (ret != SUCCESS) {
        set_erase_node(&g_passive, record);
        yb_free(record);
        return ret;
    }
    return send_punch(record);
}

int ptl_remove_passive_punch_hole_data(const UDT_SYN_PACKET* syn) {
    if (syn == nullptr || !g_ready) return SUCCESS;
    auto* record =
        by_id<PTL_PASSIVE_PUNCH_HOLE_DATA>(&g_passive, UDT_CONN_ID{syn->receiver_port, syn->sender_port, syn->sender_hash});
    if (record != nullptr) remove_passive(record);
    return SUCCESS;
}

int ptl_punch_hole_syn_seen(const char* packet, u32 length, u32 ip, u16 port) {
    if (!yb_is_in_nat(yb_get_local_ip())) return SUCCESS;
    UDT_SYN_PACKET syn;
    if (udt_extract_syn_packet(packet, length, &syn) != SUCCESS) return SUCCESS;
    if (syn.flag == UDT_SYN_ANSWER) return ptl_remove_active_punch_hole_data(&syn, ip, port);
    return ptl_remove_passive_punch_hole_data(&syn);
}

u32 ptl_active_punch_hole_count(void) { return g_ready ? set_size(&g_active) : 0; }
u32 ptl_passive_punch_hole_count(void) { return g_ready ? set_size(&g_passive) : 0; }
