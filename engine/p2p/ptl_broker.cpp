// Active TCP and UDP brokers: one set of requests each, by sequence, with their timers and their
// super-node requests. Both run the same steps; only the request they send and how their
// sequences are drawn differ. Timers and super-node requests carry a record's serial, never its
// address. Engine thread only.

#include "engine/p2p/ptl_broker.h"

#include <string.h>

#include "async/engine_loop.h"
#include "async/msg.h"
#include "engine/p2p/ptl_cmd_handler.h"
#include "engine/p2p/ptl_errors.h"
#include "engine/p2p/ptl_get_peersn.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/random.h"
#include "platform/set.h"

namespace {

// Serials keep to the low 28 bits, so the top four stay free for a kind's tag: TCP serial 5
// travels as 0x20000005, the same UDP serial as 0x30000005.
constexpr u32 kSerialMask = 0x0FFFFFFFu;
constexpr u32 kUdpSequenceMask = 0xFFFFu;

struct BrokerKind {
    bool tcp;
    u32 serial_tag;  // marks this kind's user values of super-node requests
    SET requests;    // PTL_ACTIVE_BROKER_DATA* by sequence
    bool ready;
    // Holds the last serial given out, as next_udp_seq holds the last UDP sequence; both are
    // advanced before use.
    u32 next_serial;
    u32 next_udp_seq;
};

BrokerKind g_tcp = {true, 0x20000000u, {}, false, 0, 0};
BrokerKind g_udp = {false, 0x30000000u, {}, false, 0, 0};

int compare_sequences(void* a, void* b) {
    const u32 x = static_cast<PTL_ACTIVE_BROKER_DATA*>(a)->broker_seq;
    const u32 y = static_cast<PTL_ACTIVE_BROKER_DATA*>(b)->broker_seq;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Runs once per kind; a second set_init would lose the records already linked in. Starting and
// freeing both call it, so neither depends on the init function.
void ensure_set(BrokerKind& kind) {
    if (kind.ready) return;
    set_init(&kind.requests, compare_sequences);
    kind.ready = true;
}

PTL_ACTIVE_BROKER_DATA* by_sequence(BrokerKind& kind, u32 seq) {
    if (!kind.ready) return nullptr;
    // Only broker_seq is compared, so a stack record with that one field set serves as the key.
    PTL_ACTIVE_BROKER_DATA key = {};
    key.broker_seq = seq;
    void* found = nullptr;
    set_find_node(&kind.requests, &key, &found);
    return static_cast<PTL_ACTIVE_BROKER_DATA*>(found);
}

// The set is ordered by sequence, not serial, so this walks it from the first node. A null result
// is the normal sign that a late timer or lookup answer has outlived its record.
PTL_ACTIVE_BROKER_DATA* by_serial(BrokerKind& kind, u32 serial) {
    if (!kind.ready) return nullptr;
    for (SET_NODE* n = kind.requests.end.left; n != &kind.requests.end; n = successor(&kind.requests, n))
        if (static_cast<PTL_ACTIVE_BROKER_DATA*>(n->element)->serial == serial)
            return static_cast<PTL_ACTIVE_BROKER_DATA*>(n->element);
    return nullptr;
}

u32 next_serial(BrokerKind& kind) {
    do {
        // After 0x0FFFFFFF the mask gives 0, which is skipped, so numbering resumes at 1 or the
        // next serial not in use.
        kind.next_serial = (kind.next_serial + 1) & kSerialMask;
    } while (kind.next_serial == 0 || by_serial(kind, kind.next_serial) != nullptr);
    return kind.next_serial;
}

// A sequence no pending request of the kind holds, never 0.
u32 next_sequence(BrokerKind& kind) {
    u32 seq = 0;
    do {
        if (kind.tcp) {
            yb_random_bytes(&seq, sizeof seq);
        } else {
            // UDP sequences stay within 16 bits: 0xFFFF is followed by 0, which the loop rejects,
            // then 1. TCP draws all 32 bits at random.
            kind.next_udp_seq = (kind.next_udp_seq + 1) & kUdpSequenceMask;
            seq = kind.next_udp_seq;
        }
    } while (seq == 0 || by_sequence(kind, seq) != nullptr);
    return seq;
}

void* user_of(const BrokerKind& kind, u32 serial) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(kind.serial_tag | serial));
}
u32 serial_of(void* user) { return static_cast<u32>(reinterpret_cast<uintptr_t>(user)) & kSerialMask; }

void cancel(u32* id) {
    if (*id != 0) cancel_timer(*id);
    *id = 0;
}

// The record leaves the set before it is freed, because the set's lookup reads its sequence. The
// owner is not told.
void erase(BrokerKind& kind, PTL_ACTIVE_BROKER_DATA* record) {
    set_erase_node(&kind.requests, record);
    cancel(&record->timer_id);
    yb_free(record);
}

// The owner is read first since erase frees the record. The callback comes last, so an owner that
// reacts by starting or cancelling a request finds the set already consistent.
void fail(BrokerKind& kind, PTL_ACTIVE_BROKER_DATA* record, int reason) {
    PTL_DEVICE* owner = record->owner;
    erase(kind, record);
    if (owner != nullptr) ptl_connect_callback(reason, owner);
}

int send_request(const BrokerKind& kind, const PTL_ACTIVE_BROKER_DATA* record) {
    if (kind.tcp) return ptl_send_broker2_req_cmd(record->broker_seq, record->peer_id, record->sn_ip, record->sn_port);
    return ptl_send_udp_broker_req_cmd(record->broker_seq, record->peer_id, record->sn_ip, record->sn_port);
}

int on_timer(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    if (result != MSG_TIMEOUT || info->user == nullptr) return SUCCESS;
    BrokerKind& kind = *static_cast<BrokerKind*>(info->user);
    PTL_ACTIVE_BROKER_DATA* record = by_serial(kind, info->device_id);
    // Both serial and timer id must match, so a tick from a timer the record no longer holds does
    // nothing.
    if (record == nullptr || record->timer_id != msg_id) return SUCCESS;
    // A detached record is dropped at its next tick, which also cancels the repeating timer.
    if (record->owner == nullptr) {
        erase(kind, record);
        return SUCCESS;
    }
    // The first request went out before the timer started, so a limit of 3 would mean four sends
    // in all, with failure reported on the fourth tick.
    if (++record->attempts > PTL_BROKER_RESENDS) {
        fail(kind, record, PTL_ERR_CONNECT_FAILED);
        return SUCCESS;
    }
    send_request(kind, record);
    return SUCCESS;
}

void on_peer_sn(BrokerKind& kind, int result, u32 sn_ip, u16 sn_port, void* user) {
    if (result == MSG_CANCELLED) return;
    PTL_ACTIVE_BROKER_DATA* record = by_serial(kind, serial_of(user));
    // Only the first answer counts: once the phase has moved on, another one for the same serial
    // is ignored.
    if (record == nullptr || record->phase != PTL_BROKER_FINDING_SN) return;
    // Cancelled during the lookup: no timer runs yet, so the record has to be dropped here.
    if (record->owner == nullptr) {
        erase(kind, record);
        return;
    }
    if (result != SUCCESS) {
        fail(kind, record, result);
        return;
    }
    record->sn_ip = sn_ip;
    record->sn_port = sn_port;
    record->phase = PTL_BROKER_REQUESTED;
    send_request(kind, record);
    if (record->timer_id != 0) return;
    // The timer repeats until cancelled. It carries the serial as device id and the kind as user,
    // which on_timer uses to find the record again.
    if (start_timer(on_timer, MSG_NOTICE_FOREVER, PTL_BROKER_INTERVAL_MS, record->serial, &kind, &record->timer_id) !=
        SUCCESS)
        fail(kind, record, ERR_OUT_OF_MEMORY);
}

void on_tcp_peer_sn(int result, u32 sn_ip, u16 sn_port, void* user) { on_peer_sn(g_tcp, result, sn_ip, sn_port, user); }
void on_udp_peer_sn(int result, u32 sn_ip, u16 sn_port, void* user) { on_peer_sn(g_udp, result, sn_ip, sn_port, user); }

// An error return means no record remains and no callback follows; after SUCCESS, failures reach
// the device through ptl_connect_callback. peer_id must hold at least PEER_ID_LEN bytes.
int start_request(BrokerKind& kind, PTL_DEVICE* device, const char* peer_id) {
    if (device == nullptr || peer_id == nullptr || device->transport != nullptr) return ERR_INVALID_ARGUMENT;
    ensure_set(kind);
    void* block = nullptr;
    if (yb_malloc(sizeof(PTL_ACTIVE_BROKER_DATA), &block) != SUCCESS || block == nullptr) return ERR_OUT_OF_MEMORY;
    auto* record = static_cast<PTL_ACTIVE_BROKER_DATA*>(block);
    *record = PTL_ACTIVE_BROKER_DATA{};
    record->owner = device;
    // Set before the insert because it is the sort key; it must not change while the record is in
    // the set.
    record->broker_seq = next_sequence(kind);
    memcpy(record->peer_id, peer_id, PEER_ID_LEN);
    record->serial = next_serial(kind);
    int ret = set_insert_node(&kind.requests, record);
    if (ret != SUCCESS) {
        yb_free(record);
        return ret;
    }
    void* user = user_of(kind, record->serial);
    ret = ptl_get_peersn(record->peer_id, kind.tcp ? on_tcp_peer_sn : on_udp_peer_sn, user);
    // An error alone does not end the request: while the lookup still lists this user value, the
    // record stays for its answer.
    if (ret != SUCCESS && ptl_get_peersn_is_waiting(record->peer_id, user) == 0) {
        erase(kind, record);
        return ret;
    }
    return SUCCESS;
}

// Only clears the owner, for every record of the device. Until a tick or lookup answer removes
// them, such records keep their sequences, can still be found and are still counted.
int detach(BrokerKind& kind, PTL_DEVICE* device) {
    if (device == nullptr || !kind.ready) return SUCCESS;
    for (SET_NODE* n = kind.requests.end.left; n != &kind.requests.end; n = successor(&kind.requests, n)) {
        auto* record = static_cast<PTL_ACTIVE_BROKER_DATA*>(n->element);
        if (record->owner == device) record->owner = nullptr;
    }
    return SUCCESS;
}

// Owners get no callback. The first node is fetched afresh each round because the previous one has
// just been erased.
void free_all(BrokerKind& kind, bool cancel_timers) {
    ensure_set(kind);
    while (set_size(&kind.requests) > 0) {
        auto* record = static_cast<PTL_ACTIVE_BROKER_DATA*>(kind.requests.end.left->element);
        set_erase_node(&kind.requests, record);
        if (cancel_timers) cancel(&record->timer_id);
        yb_free(record);
    }
}

}  // namespace

int ptl_init_active_tcp_broker(void) {
    ensure_set(g_tcp);
    return SUCCESS;
}

int ptl_uninit_active_tcp_broker(void) {
    free_all(g_tcp, true);
    return SUCCESS;
}

int ptl_init_active_udp_broker(void) {
    ensure_set(g_udp);
    u16 start = 0;
    yb_random_bytes(&start, sizeof start);
    // The counter is advanced before use, so a start of 0xFFFF makes 1 the first sequence.
    g_udp.next_udp_seq = start;
    return SUCCESS;
}

int ptl_uninit_active_udp_broker(void) {
    free_all(g_udp, true);
    return SUCCESS;
}

// Timers are left uncancelled here; a tick that still arrives finds no record with its serial and
// returns.
int ptl_force_close_active_brokers(void) {
    free_all(g_tcp, false);
    free_all(g_udp, false);
    return SUCCESS;
}

int ptl_active_tcp_broker(PTL_DEVICE* device, const char* peer_id) { return start_request(g_tcp, device, peer_id); }
int ptl_active_udp_broker(PTL_DEVICE* device, const char* peer_id) { return start_request(g_udp, device, peer_id); }

int ptl_cancel_active_tcp_broker_req(PTL_DEVICE* device) { return detach(g_tcp, device); }
int ptl_cancel_active_udp_broker_req(PTL_DEVICE* device) { return detach(g_udp, device); }

// The record still belongs to the set, and its owner may be null after a cancel.
PTL_ACTIVE_BROKER_DATA* ptl_find_active_tcp_broker_data(u32 broker_seq) { return by_sequence(g_tcp, broker_seq); }
PTL_ACTIVE_BROKER_DATA* ptl_find_active_udp_broker_data(u32 broker_seq) { return by_sequence(g_udp, broker_seq); }

// The record must still be allocated, as its sequence is read. The pointer comparison keeps one
// that is not in this set, such as a UDP record, from being erased here.
int ptl_erase_active_tcp_broker_data(PTL_ACTIVE_BROKER_DATA* record) {
    if (record != nullptr && by_sequence(g_tcp, record->broker_seq) == record) erase(g_tcp, record);
    return SUCCESS;
}

int ptl_erase_active_udp_broker_data(PTL_ACTIVE_BROKER_DATA* record) {
    if (record != nullptr && by_sequence(g_udp, record->broker_seq) == record) erase(g_udp, record);
    return SUCCESS;
}

u32 ptl_active_tcp_broker_count(void) { return g_tcp.ready ? set_size(&g_tcp.requests) : 0; }
u32 ptl_active_udp_broker_count(void) { return g_udp.ready ? set_size(&g_udp.requests) : 0; }
