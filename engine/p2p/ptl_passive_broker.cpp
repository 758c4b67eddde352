// Passive brokers: the TCP call-backs under way (connect, control command, answer) and the records
// of the UDP call-backs made. A TCP call-back's device is the record's own until the passive side
// takes its transport; removing the record closes what is left. Engine thread only.

#include "engine/p2p/ptl_passive_broker.h"

#include <string.h>

#include <vector>

#include "async/socket_proxy.h"
#include "engine/p2p/ptl_cmd_handler.h"
#include "engine/p2p/ptl_mysn.h"
#include "engine/p2p/ptl_passive.h"
#include "engine/p2p/ptl_tcp_device.h"
#include "engine/p2p/udt.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/set.h"

namespace {

// In milliseconds to match received_ms; a record whose age equals this value already counts as
// stale.
constexpr u32 kKeepMs = PTL_PASSIVE_UDP_BROKER_KEEP_S * 1000u;

SET g_tcp;  // PTL_PASSIVE_TCP_BROKER_DATA* by sequence, caller's address, caller's port
SET g_udp;  // PTL_PASSIVE_UDP_BROKER_DATA* by caller's virtual port, then peer id
// The sets are initialised once and afterwards only emptied, so this never goes back to false. The
// command handlers and the counts test it before they touch a set.
bool g_ready = false;

// Only these three fields identify a call-back, so a key on the stack with nothing else filled in
// finds its record. They must not change while the record is in the set. Comparing instead of
// subtracting keeps unsigned values in order: 1 against 4000000000 gives -1, where a wrapped u32
// difference would mislead.
int compare_tcp(void* a, void* b) {
    const auto* x = static_cast<PTL_PASSIVE_TCP_BROKER_DATA*>(a);
    const auto* y = static_cast<PTL_PASSIVE_TCP_BROKER_DATA*>(b);
    if (x->broker_seq != y->broker_seq) return x->broker_seq < y->broker_seq ? -1 : 1;
    if (x->caller_ip != y->caller_ip) return x->caller_ip < y->caller_ip ? -1 : 1;
    if (x->caller_port != y->caller_port) return x->caller_port < y->caller_port ? -1 : 1;
    return 0;
}

// The id is compared with memcmp over its full length because a peer id may hold zero bytes, at
// which a string comparison would stop.
int compare_udp(void* a, void* b) {
    const auto* x = static_cast<PTL_PASSIVE_UDP_BROKER_DATA*>(a);
    const auto* y = static_cast<PTL_PASSIVE_UDP_BROKER_DATA*>(b);
    if (x->caller_virtual_port != y->caller_virtual_port) return x->caller_virtual_port < y->caller_virtual_port ? -1 : 1;
    return memcmp(x->caller_peer_id, y->caller_peer_id, PEER_ID_LEN);
}

// Both init functions come through here; without the early return the second would initialise
// again a set that may already hold records.
void ensure_sets() {
    if (g_ready) return;
    set_init(&g_tcp, compare_tcp);
    set_init(&g_udp, compare_udp);
    g_ready = true;
}

u32 now_ms() {
    u32 now = 0;
    yb_time_ms(&now);
    return now;
}

// ---- TCP call-backs ----

int on_connected(int result, PTL_DEVICE* device);
int on_sent(int result, PTL_DEVICE* device, u32 length);
int on_answer(int result, PTL_DEVICE* device, u32 length);
int on_closed(PTL_DEVICE* device);

// The steps of a TCP call-back follow this table: connected sends the control command, sent posts
// the receive of the answer, and the answer either hands the connection to the passive side or
// ends it. Each failure on the way removes the record.
const PTL_DEVICE_CALLBACKS kCallBackCallbacks = {on_connected, on_sent, on_answer, nullptr, nullptr, on_closed};

// Null once remove_tcp has detached the device, which is how a callback that arrives late finds
// nothing to do.
PTL_PASSIVE_TCP_BROKER_DATA* record_of(PTL_DEVICE* device) {
    return device != nullptr ? static_cast<PTL_PASSIVE_TCP_BROKER_DATA*>(device->owner) : nullptr;
}

// Out of the set; its device, when it still has one, closed (and destroyed now or once its pending
// operations have ended); the record freed.
void remove_tcp(PTL_PASSIVE_TCP_BROKER_DATA* record) {
    set_erase_node(&g_tcp, record);
    if (PTL_DEVICE* device = record->device) {
        // Both links are cut before the close, because the device can outlive the record while
        // operations are pending, and its callbacks must not reach freed memory.
        record->device = nullptr;
        device->owner = nullptr;
        if (ptl_close_device(device) == SUCCESS) ptl_destroy_device(device);
    }
    yb_free(record);
}

int on_connected(int result, PTL_DEVICE* device) {
    PTL_PASSIVE_TCP_BROKER_DATA* record = record_of(device);
    if (record == nullptr) return SUCCESS;
    char* cmd = nullptr;
    u32 length = 0;
    if (result == SUCCESS) result = ptl_build_transfer_layer_control_cmd(record->broker_seq, &cmd, &length);
    if (result == SUCCESS) result = ptl_send(device, cmd, length);
    // A failed connect, build or send all end here. The command buffer is freed only on this path;
    // after a successful ptl_send it is not touched again.
    if (result != SUCCESS) {
        ptl_free_cmd_buffer(cmd);
        remove_tcp(record);
    }
    return SUCCESS;
}

int on_sent(int result, PTL_DEVICE* device, u32) {
    PTL_PASSIVE_TCP_BROKER_DATA* record = record_of(device);
    if (record == nullptr) return SUCCESS;
    // The answer is received straight into the record, so the record has to stay allocated until
    // on_answer runs or the device is closed.
    if (result == SUCCESS)
        result = ptl_recv_cmd(device, reinterpret_cast<char*>(record->answer), PTL_TRANSFER_LAYER_CONTROL_RESP_SIZE);
    if (result != SUCCESS) remove_tcp(record);
    return SUCCESS;
}

int on_answer(int result, PTL_DEVICE* device, u32) {
    PTL_PASSIVE_TCP_BROKER_DATA* record = record_of(device);
    if (record == nullptr) return SUCCESS;
    PTL_TRANSFER_LAYER_CONTROL_RESP_CMD answer;
    if (result == SUCCESS &&
        ptl_extract_transfer_layer_control_resp_cmd(reinterpret_cast<const char*>(record->answer), sizeof record->answer,
                                                    &answer) == SUCCESS &&
        answer.result == PTL_TRANSFER_LAYER_CONTROL_ACCEPTED)
        ptl_accept_passive_tcp_broker_connect(record);
    // Runs for every outcome. After a successful hand-over the transport belongs to the passive
    // side's new device and only the emptied one is closed here; if the hand-over failed before
    // the move, or the answer was a refusal, this closes the connection itself. It must come after
    // the hand-over, which takes the transport from record->device.
    remove_tcp(record);
    return SUCCESS;
}

int on_closed(PTL_DEVICE* device) {
    ptl_destroy_device(device);  // its record is gone already
    return SUCCESS;
}

// A plain TCP socket (a call-back is never tunnelled) under a device of the record's own,
// connecting to the caller. On failure nothing is kept.
int start_call_back(PTL_PASSIVE_TCP_BROKER_DATA* record) {
    SOCKET_PROXY_SOCKET s = static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);
    int ret = socket_proxy_create(&s, SOCKET_TYPE_TCP);
    if (ret != SUCCESS) return ret;
    PTL_DEVICE* device = nullptr;
    PTL_TCP_DEVICE* tcp = nullptr;
    ret = ptl_create_device(&device, record, &kCallBackCallbacks);
    if (ret == SUCCESS) ret = tcp_device_create(&tcp, s, device);
    // Until tcp_device_create succeeds the socket belongs to this function and is closed directly;
    // from then on it goes with the device.
    if (ret != SUCCESS) {
        socket_proxy_close(s);
        ptl_destroy_device(device);
        return ret;
    }
    device->device_type = PTL_DEVICE_TCP;
    device->transport = tcp;
    device->connect_type = PTL_CONNECT_TCP_BROKER_CALLBACK;
    record->device = device;
    ret = tcp_device_connect(tcp, record->caller_ip, record->caller_port);
    if (ret != SUCCESS) {
        // The caller frees the record on an error, so the device is detached first; a close still
        // pending then ends in on_closed, which needs no record.
        record->device = nullptr;
        device->owner = nullptr;
        if (ptl_close_device(device) == SUCCESS) ptl_destroy_device(device);
    }
    return ret;
}

// ---- UDP call-backs ----

bool is_stale(const PTL_PASSIVE_UDP_BROKER_DATA* record, u32 now) {
    return yb_time_elapsed(record->received_ms, now) >= kKeepMs;
}

// Removes the records of this caller (when by_caller) and every stale one.
void purge_udp(bool by_caller, u32 virtual_port, u32 caller_hash) {
    const u32 now = now_ms();
    // Collected first and erased afterwards, since erasing a node during the walk would leave
    // successor() with a node that is gone.
    std::vector<PTL_PASSIVE_UDP_BROKER_DATA*> ending;
    for (SET_NODE* n = g_udp.end.left; n != &g_udp.end; n = successor(&g_udp, n)) {
        auto* record = static_cast<PTL_PASSIVE_UDP_BROKER_DATA*>(n->element);
        const bool caller = by_caller && record->caller_virtual_port == virtual_port &&
                            udt_hash_peerid(record->caller_peer_id) == caller_hash;
        if (caller || is_stale(record, now)) ending.push_back(record);
    }
    for (PTL_PASSIVE_UDP_BROKER_DATA* record : ending) {
        set_erase_node(&g_udp, record);
        yb_free(record);
    }
}

template <typename Record>
void free_set(SET* set) {
    while (set_size(set) > 0) {
        void* record = set->end.left->element;
        // Erased before it is freed, because the set's comparison reads the key fields inside the
        // record.
        set_erase_node(set, record);
        yb_free(static_cast<Record*>(record));
    }
}

}  // namespace

int ptl_init_passive_tcp_broker(void) {
    ensure_sets();
    ptl_get_recv_handlers()->broker2 = ptl_passive_tcp_broker;
    return SUCCESS;
}

int ptl_uninit_passive_tcp_broker(void) {
    ensure_sets();
    // The slot is emptied before the records go, so the dispatcher has no handler that could add
    // new ones.
    ptl_get_recv_handlers()->broker2 = nullptr;
    while (set_size(&g_tcp) > 0) remove_tcp(static_cast<PTL_PASSIVE_TCP_BROKER_DATA*>(g_tcp.end.left->element));
    return SUCCESS;
}

int ptl_init_passive_udp_broker(void) {
    ensure_sets();
    ptl_get_recv_handlers()->udp_broker = ptl_passive_udp_broker;
    return SUCCESS;
}

int ptl_uninit_passive_udp_broker(void) {
    ensure_sets();
    ptl_get_recv_handlers()->udp_broker = nullptr;
    // Only the bookkeeping goes; the connections opened for these records belong to the passive
    // side's accept set.
    free_set<PTL_PASSIVE_UDP_BROKER_DATA>(&g_udp);
    return SUCCESS;
}

int ptl_force_close_passive_brokers(void) {
    ensure_sets();
    while (set_size(&g_tcp) > 0) {
        auto* record = static_cast<PTL_PASSIVE_TCP_BROKER_DATA*>(g_tcp.end.left->element);
        set_erase_node(&g_tcp, record);
        // Unlike remove_tcp, this destroys the device without closing it first, so no close
        // callback is waited for.
        ptl_destroy_device(record->device);
        yb_free(record);
    }
    free_set<PTL_PASSIVE_UDP_BROKER_DATA>(&g_udp);
    return SUCCESS;
}

int ptl_passive_tcp_broker(const PTL_BROKER2_CMD* cmd, u32 ip, u16 port) {
    if (cmd == nullptr || !g_ready || ptl_is_from_my_sn(ip, port) == 0) return SUCCESS;
    PTL_PASSIVE_TCP_BROKER_DATA key = {};
    key.broker_seq = cmd->broker_seq;
    key.caller_ip = cmd->caller_ip;
    key.caller_port = cmd->caller_tcp_port;
    void* found = nullptr;
    if (set_find_node(&g_tcp, &key, &found) == SUCCESS) return SUCCESS;  // that call-back is under way
    // At the limit the command is dropped and reported as 0, like a repeated one.
    if (set_size(&g_tcp) >= PTL_MAX_PASSIVE_BROKERS) return SUCCESS;
    void* block = nullptr;
    if (yb_malloc(sizeof(PTL_PASSIVE_TCP_BROKER_DATA), &block) != SUCCESS || block == nullptr) return ERR_OUT_OF_MEMORY;
    auto* record = static_cast<PTL_PASSIVE_TCP_BROKER_DATA*>(block);
    *record = key;
    int ret = set_insert_node(&g_tcp, record);
    if (ret == SUCCESS) ret = start_call_back(record);
    // start_call_back leaves no device behind on failure, so erasing and freeing is enough. Equal
    // keys were ruled out above, so the erase cannot hit another call-back's record.
    if (ret != SUCCESS) {
        set_erase_node(&g_tcp, record);
        yb_free(record);
    }
    return ret;
}

int ptl_passive_udp_broker(const PTL_UDP_BROKER_CMD* cmd, u32 ip, u16 port) {
    if (cmd == nullptr || !g_ready || ptl_is_from_my_sn(ip, port) == 0) return SUCCESS;
    // Stale records go first, so an expired one neither blocks a new call-back to the same caller
    // nor takes up room under the limit.
    purge_udp(false, 0, 0);
    PTL_PASSIVE_UDP_BROKER_DATA key = {};
    key.caller_virtual_port = cmd->caller_virtual_port;
    memcpy(key.caller_peer_id, cmd->caller_peer_id, PEER_ID_LEN);
    void* found = nullptr;
    if (set_find_node(&g_udp, &key, &found) == SUCCESS) return SUCCESS;  // called back already
    if (set_size(&g_udp) >= PTL_MAX_PASSIVE_BROKERS) return SUCCESS;
    void* block = nullptr;
    if (yb_malloc(sizeof(PTL_PASSIVE_UDP_BROKER_DATA), &block) != SUCCESS || block == nullptr) return ERR_OUT_OF_MEMORY;
    auto* record = static_cast<PTL_PASSIVE_UDP_BROKER_DATA*>(block);
    *record = key;
    record->caller_ip = cmd->caller_ip;
    record->caller_udp_port = cmd->caller_udp_port;
    record->received_ms = now_ms();
    // The record enters the set only after the connection has been started. When the start fails,
    // the passive side may report the connection as ended, which purges this caller's records; a
    // record already in the set would be freed there and again below.
    int ret = ptl_accept_passive_udp_broker_connect(record);
    if (ret == SUCCESS) ret = set_insert_node(&g_udp, record);
    if (ret != SUCCESS) yb_free(record);
    return ret;
}

// Lets the same caller be called back again before the keep time is over. It is not reached for a
// connection the P2P module took over, whose record goes by age instead.
void ptl_passive_udp_broker_connection_ended(u32 caller_virtual_port, u32 caller_hash) {
    if (g_ready) purge_udp(true, caller_virtual_port, caller_hash);
}

u32 ptl_passive_tcp_broker_count(void) { return g_ready ? set_size(&g_tcp) : 0; }
// Stale records still count until a purge or the uninit removes them.
u32 ptl_passive_udp_broker_count(void) { return g_ready ? set_size(&g_udp) : 0; }
