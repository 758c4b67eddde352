// Reliable UDP transport: module state, the device set, open, send and receive paths, the packet
// handlers and the timers of each connection. Engine thread only. Timers and posted completions
// carry the device and its serial, so one that comes after its device ended finds nothing.

#include "engine/p2p/udt.h"

#include <string.h>

#include <initializer_list>

#include "async/engine_loop.h"
#include "async/msg.h"
#include "engine/p2p/ptl_cmd.h"
#include "engine/p2p/ptl_cmd_handler.h"
#include "engine/p2p/ptl_errors.h"
#include "engine/p2p/ptl_interface.h"
#include "engine/p2p/ptl_memory.h"
#include "engine/p2p/ptl_passive.h"
#include "engine/p2p/ptl_udp_device.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/peer_id.h"
#include "platform/random.h"
#include "platform/settings.h"

namespace {

constexpr u32 kMinShare = 2;  // one buffer for a packet beyond a gap, one kept back for the gap

// The three slabs are also the module's initialised marks: init_udt_modular tests g_device_slab to
// find an earlier start, and g_send_slab can outlive uninit_udt_modular while sends are still in
// flight.
SLAB* g_device_slab = nullptr;
SLAB* g_send_slab = nullptr;
SLAB* g_recv_slab = nullptr;
// A device is in here only between udt_add_device and udt_remove_device, so packets reach it only
// in that time. The key is read from the device itself, so id must not change while the device is
// in the set.
SET g_devices;  // UDT_DEVICE* by UDT_CONN_ID
// Holds the devices not in g_devices too. It is what DeviceRef::alive searches before it reads
// through a device pointer that may be stale.
SET g_live;     // every device made and not yet closed, by address
bool g_sets_ready = false;
// Head of a list linked through live_next and live_prev, separate from the queue links, so a
// record that has left its queue can still be found by udt_force_close.
UDT_SEND_BUFFER* g_live_records = nullptr;  // every send record, queued or with sends in flight
u32 g_live_record_count = 0;
u16 g_next_port = 1;
u32 g_isn_base = 0;
u32 g_own_hash = 0;
// While set, the DATA handler takes only the packet at the next expected sequence; packets beyond
// a gap would hold buffers without giving the owner any bytes.
bool g_buffers_low = false;
// Devices in UDT_STATE_SYN_RECEIVED. The count follows set_state, so writing device->state
// directly for such a device would make it drift and shift the limit checked in
// udt_handle_syn_cmd.
u32 g_half_open = 0;
u32 g_next_serial = 0;
// The most UDP buffers one device may hold in its received set. It bounds both may_hold and the
// window advertised to the peer, and init_udt_modular never lets it fall below kMinShare.
u32 g_share = kMinShare;

// ---- small helpers ----

i32 seq_diff(u32 a, u32 b) { return static_cast<i32>(a - b); }
// Sequence and packet numbers wrap, so they are compared by the sign of their 32-bit difference.
// With a = 5 and b = 0xFFFFFFFB the difference is 10, so a is after b although it is the smaller
// number. This holds while the two are less than 2^31 apart.
bool seq_lt(u32 a, u32 b) { return seq_diff(a, b) < 0; }
bool seq_gt(u32 a, u32 b) { return seq_diff(a, b) > 0; }

u32 now_ms() {
    u32 now = 0;
    yb_time_ms(&now);
    return now;
}

u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

// Reads nothing but the id, which lets udt_find_device search with an otherwise empty device on
// the stack.
int compare_conn_id(void* a, void* b) {
    const UDT_CONN_ID& x = static_cast<UDT_DEVICE*>(a)->id;
    const UDT_CONN_ID& y = static_cast<UDT_DEVICE*>(b)->id;
    if (x.local_port != y.local_port) return x.local_port < y.local_port ? -1 : 1;
    if (x.remote_port != y.remote_port) return x.remote_port < y.remote_port ? -1 : 1;
    if (x.remote_hash != y.remote_hash) return x.remote_hash < y.remote_hash ? -1 : 1;
    return 0;
}

int compare_address(void* a, void* b) {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a);
    const uintptr_t y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Orders kept packets by wrapped sequence, so the first node of the set is the one to deliver next
// even when the numbers pass zero. Only seq is read, so a probe with just that field filled can be
// used for a search.
int compare_recv_seq(void* a, void* b) {
    const i32 d = seq_diff(static_cast<UDT_RECV_BUFFER*>(a)->seq, static_cast<UDT_RECV_BUFFER*>(b)->seq);
    return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

// A device and its serial, taken before a callback that may close it.
struct DeviceRef {
    UDT_DEVICE* device;
    u32 serial;
    // The address is looked up in g_live before device->serial is read, because the pointer may
    // refer to a record already given back to the slab. The serial then tells apart a new device
    // that was given the same address.
    bool alive() const {
        void* found = nullptr;
        return g_sets_ready && set_find_node(&g_live, device, &found) == SUCCESS && device->serial == serial;
    }
};
// Must be called while the device is certainly alive, since it reads the serial from it.
DeviceRef ref_of(UDT_DEVICE* device) { return DeviceRef{device, device->serial}; }

// The device of a timer or posted message, or null when it ended meanwhile.
UDT_DEVICE* device_of(const MSG_INFO* info) {
    if (info == nullptr || info->user == nullptr) return nullptr;
    DeviceRef ref{static_cast<UDT_DEVICE*>(info->user), info->device_id};
    return ref.alive() ? ref.device : nullptr;
}

// An idle device matches no sender, as its remote address is not set yet. For the others both
// address and port must equal those stored at connect, so a packet with a fitting connection id
// from elsewhere is ignored.
bool from_remote(const UDT_DEVICE* device, u32 ip, u16 port) {
    return device->state != UDT_STATE_IDLE && device->remote_ip == ip && device->remote_port == port;
}

// Leaving and entering are counted separately, so setting UDT_STATE_SYN_RECEIVED again leaves
// g_half_open unchanged.
void set_state(UDT_DEVICE* device, u32 state) {
    if (device->state == UDT_STATE_SYN_RECEIVED) --g_half_open;
    if (state == UDT_STATE_SYN_RECEIVED) ++g_half_open;
    device->state = state;
}

// Zero means no timer. Clearing the id also makes a late callback harmless, since each callback
// compares its message id with the stored one.
void cancel(u32* id) {
    if (*id != 0) cancel_timer(*id);
    *id = 0;
}

// Undelivered bytes are those received in order that no receive has taken yet. Packets beyond a
// gap are not counted, because next_expected_seq has not passed them. With 1000 such bytes the
// window is UDT_INITIAL_WINDOW - 1000, and it stops at 0 instead of wrapping.
void update_receive_window(UDT_DEVICE* device) {
    const u32 undelivered = device->next_expected_seq - device->delivery_seq;
    device->receive_window = undelivered < UDT_INITIAL_WINDOW ? UDT_INITIAL_WINDOW - undelivered : 0;
}

// Must follow each change of the congestion window or of peer_window, because push_waiting and
// retransmit_timed_out read only the stored minimum.
void update_effective_window(UDT_DEVICE* device) {
    device->effective_window = min_u32(cca_current_window(&device->cca), device->peer_window);
}

// ---- packets out ----

// A packet of `size` bytes written by fill(), to the device's remote address. The layer frees it.
template <typename Fill>
int send_packet(UDT_DEVICE* device, u32 size, Fill fill) {
    void* block = nullptr;
    if (yb_malloc(size, &block) != SUCCESS || block == nullptr) return ERR_OUT_OF_MEMORY;
    char* buffer = static_cast<char*>(block);
    fill(buffer);
    int ret = ptl_udp_sendto(buffer, size, device->remote_ip, device->remote_port);
    // Only a send that was accepted moves last_send_time, so after a refused one the keepalive in
    // on_tick still falls due.
    if (ret == SUCCESS) device->last_send_time = now_ms();
    return ret;
}

// Also notes the window as advertised, as the other packet builders do; tell_reopened_window
// compares against that value. A request carries 0 as its acknowledgement because the peer's
// initial sequence is not known yet.
UDT_SYN_PACKET syn_of(UDT_DEVICE* device, u32 flag) {
    const u32 window = udt_device_advertised_window(device);
    device->advertised_window = window;
    return UDT_SYN_PACKET{flag,
                          device->id.local_port,
                          device->id.remote_port,
                          g_own_hash,
                          device->initial_seq,
                          flag == UDT_SYN_ANSWER ? device->next_expected_seq : 0,
                          window};
}

int send_syn(UDT_DEVICE* device, u32 flag) {
    const UDT_SYN_PACKET syn = syn_of(device, flag);
    return send_packet(device, UDT_SYN_SIZE, [&](char* out) { udt_write_syn_packet(out, &syn); });
}

int send_control(UDT_DEVICE* device, u8 code) {
    const UDT_CONTROL_PACKET control = {code, device->id.local_port, device->id.remote_port, g_own_hash};
    return send_packet(device, UDT_CONTROL_SIZE, [&](char* out) { udt_write_control_packet(out, &control); });
}

// Bits of the packets kept beyond a gap; none when nothing is kept there.
u32 bitmap_bits(const UDT_DEVICE* device) {
    if (!seq_lt(device->next_expected_packet, device->highest_packet)) return 0;
    return min_u32(device->highest_packet - device->next_expected_packet + 1, UDT_MAX_BITMAP_BITS);
}

int send_ack(UDT_DEVICE* device) {
    u8 bitmap[UDT_MAX_BITMAP_BITS / 8] = {};
    const u32 bits = bitmap_bits(device);
    if (bits > 0) {
        SET* kept = &device->received;
        // The set is ordered by sequence and walked from its first node. Both bounds on the bit
        // are checked, so a record outside the announced range cannot write past the bitmap.
        for (SET_NODE* n = kept->end.left; n != &kept->end; n = successor(kept, n)) {
            const auto* record = static_cast<const UDT_RECV_BUFFER*>(n->element);
            const i32 bit = seq_diff(record->packet_number, device->next_expected_packet);
            if (bit >= 0 && static_cast<u32>(bit) < bits) udt_set_bitmap_bit(bitmap, static_cast<u32>(bit));
        }
    }
    const u32 window = udt_device_advertised_window(device);
    const UDT_ACK_PACKET ack = {device->id.local_port,  device->id.remote_port,     g_own_hash,
                                window,                 device->next_send_seq,      device->next_expected_seq,
                                device->highest_peer_seq, device->next_expected_packet, bits,
                                bitmap};
    int ret = send_packet(device, udt_ack_packet_size(bits), [&](char* out) { udt_write_ack_packet(out, &ack); });
    device->advertised_window = window;
    // This ACK covers whatever a delayed one would have said, so the delayed one is dropped.
    device->delayed_ack = 0;
    return ret;
}

// ---- send records ----

void queue_append(UDT_SEND_QUEUE* queue, UDT_SEND_BUFFER* record) {
    record->next = nullptr;
    record->prev = queue->tail;
    if (queue->tail != nullptr) queue->tail->next = record;
    else queue->head = record;
    queue->tail = record;
    ++queue->count;
}

void queue_unlink(UDT_SEND_QUEUE* queue, UDT_SEND_BUFFER* record) {
    if (record->prev != nullptr) record->prev->next = record->next;
    else queue->head = record->next;
    if (record->next != nullptr) record->next->prev = record->prev;
    else queue->tail = record->prev;
    // The links are cleared because a record can be put in another queue next, as push_waiting
    // does when it moves one from waiting to sent.
    record->prev = record->next = nullptr;
    --queue->count;
}

// Takes over buffer only on success; on failure the caller still has to free it. packet_length
// must be at least UDT_DATA_HEADER_SIZE, or the payload length would wrap.
int new_record(char* buffer, u32 packet_length, u32 speed_limited, UDT_SEND_BUFFER** out) {
    UDT_SEND_BUFFER* record = nullptr;
    int ret = mpool_take_record(g_send_slab, &record);
    if (ret != SUCCESS) return ret;
    *record = UDT_SEND_BUFFER{};
    record->buffer = buffer;
    record->packet_length = packet_length;
    record->payload_length = packet_length - UDT_DATA_HEADER_SIZE;
    record->references = 1;  // its queue
    record->speed_limited = speed_limited;
    record->live_next = g_live_records;
    if (g_live_records != nullptr) g_live_records->live_prev = record;
    g_live_records = record;
    ++g_live_record_count;
    *out = record;
    return SUCCESS;
}

// Takes the record off the live list and frees its datagram with it. The caller must have unlinked
// it from its queue, since the queue links are not looked at here.
void free_record(UDT_SEND_BUFFER* record) {
    if (record->live_prev != nullptr) record->live_prev->live_next = record->live_next;
    else g_live_records = record->live_next;
    if (record->live_next != nullptr) record->live_next->live_prev = record->live_prev;
    --g_live_record_count;
    yb_free(record->buffer);
    mpool_free_slip(g_send_slab, record);
}

// The queue holds one reference and each send in flight another. A record acknowledged while a
// resend is still in the socket layer has left its queue, but its buffer stays until
// on_kept_send_done drops the last reference.
void release_record(UDT_SEND_BUFFER* record) {
    if (--record->references == 0) free_record(record);
}

void on_kept_send_done(void* user, int) { release_record(static_cast<UDT_SEND_BUFFER*>(user)); }

// Each record is unlinked before its release, as the release may free it. Records with sends in
// flight survive this and end with their send.
void release_queue(UDT_SEND_QUEUE* queue) {
    while (UDT_SEND_BUFFER* record = queue->head) {
        queue_unlink(queue, record);
        release_record(record);
    }
}

// The datagram of a record goes out; a send the socket refuses leaves it for the retransmission.
int transmit(UDT_DEVICE* device, UDT_SEND_BUFFER* record, u32 now) {
    // Set even when the socket refuses the datagram, so the record waits a full retransmission
    // timeout before it is tried again.
    record->last_send_time = now;
    // Counted before the call, so the reference exists by the time the socket layer can report the
    // send as done.
    ++record->references;
    int ret = ptl_udp_sendto_kept(record->buffer, record->packet_length, device->remote_ip, device->remote_port,
                                  record->speed_limited, record);
    if (ret != SUCCESS) {
        --record->references;  // its queue still holds it
        return ret;
    }
    device->last_send_time = now;
    return SUCCESS;
}

// ---- completions posted to the owner ----

int on_send_completion(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    UDT_DEVICE* device = result == MSG_TIMEOUT ? device_of(info) : nullptr;
    // A message whose id is not the stored one belongs to a completion that was cancelled or
    // replaced.
    if (device == nullptr || device->send_completion_id != msg_id) return SUCCESS;
    device->send_completion_id = 0;
    const u32 length = device->send_report_length;
    // Id and length are cleared before the callback, since the owner may send again or close the
    // device in it. The device is not touched after the callback for the same reason.
    device->send_report_length = 0;
    PTL_DEVICE* owner = device->owner;
    if (owner != nullptr && owner->callbacks != nullptr && owner->callbacks->send != nullptr)
        owner->callbacks->send(SUCCESS, owner, length);
    return SUCCESS;
}

// A sender is held back while more than 7 of its records are queued.
void offer_send_completion(UDT_DEVICE* device) {
    if (device->send_report_length == 0 || device->send_completion_id != 0) return;
    if (device->waiting.count + device->sent.count > UDT_SEND_COMPLETION_RECORDS) return;
    start_timer(on_send_completion, 1, 0, device->serial, device, &device->send_completion_id);
}

int on_recv_completion(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    UDT_DEVICE* device = result == MSG_TIMEOUT ? device_of(info) : nullptr;
    if (device == nullptr || device->recv_completion_id != msg_id) return SUCCESS;
    device->recv_completion_id = 0;
    const u32 kind = device->recv_kind;
    const u32 length = device->recv_length;
    // A zero recv_length is the mark that no receive is pending. It has to be cleared before the
    // callback, so that the owner can start the next receive from inside it.
    device->recv_length = 0;
    device->recv_filled = 0;
    device->recv_buffer = nullptr;
    ptl_udt_recv_callback(SUCCESS, device->owner, kind, length);
    return SUCCESS;
}

// ---- receive side ----

void free_recv_record(UDT_DEVICE* device, SET_NODE* node) {
    auto* record = static_cast<UDT_RECV_BUFFER*>(node->element);
    set_erase_iterator(&device->received, node);
    ptl_free_udp_buffer(record->udp_buffer);
    mpool_free_slip(g_recv_slab, record);
}

void free_received(UDT_DEVICE* device) {
    while (set_size(&device->received) > 0) free_recv_record(device, device->received.end.left);
}

// Tells a peer that a window it saw (nearly) shut is open again; repeated from the tick until data
// comes, since nothing else would make the peer send again.
void tell_reopened_window(UDT_DEVICE* device) {
    if (device->advertised_window >= UDT_MAX_PAYLOAD) return;
    if (udt_device_advertised_window(device) < UDT_MAX_PAYLOAD) return;
    device->window_update_pending = 1;
    device->window_update_time = now_ms();
    send_ack(device);
}

// Copies kept bytes from the delivery sequence on into the pending receive; a packet wholly
// handed over goes back to the pool. A full receive is completed by an engine message.
void deliver(UDT_DEVICE* device) {
    SET* kept = &device->received;
    while (device->recv_filled < device->recv_length && set_size(kept) > 0 &&
           seq_lt(device->delivery_seq, device->next_expected_seq)) {
        SET_NODE* node = kept->end.left;
        const auto* record = static_cast<const UDT_RECV_BUFFER*>(node->element);
        const u32 end = record->seq + record->payload_length;
        if (!seq_gt(end, device->delivery_seq)) {  // overlapped by packets delivered before
            free_recv_record(device, node);
            continue;
        }
        if (seq_gt(record->seq, device->delivery_seq)) break;
        // For example, with delivery at 100, a packet at 90 of 30 bytes and 50 bytes still wanted,
        // offset is 10 and n is 20. The packet is then used up and freed, and delivery moves to
        // 120. The last bound keeps the copy within the bytes received in order.
        const u32 offset = device->delivery_seq - record->seq;
        const u32 n = min_u32(min_u32(record->payload_length - offset, device->recv_length - device->recv_filled),
                              device->next_expected_seq - device->delivery_seq);
        memcpy(device->recv_buffer + device->recv_filled, record->payload + offset, n);
        device->recv_filled += n;
        device->delivery_seq += n;
        if (offset + n == record->payload_length) free_recv_record(device, node);
    }
    // Delivery moved delivery_seq, so the window has to be computed again before
    // tell_reopened_window looks at it.
    update_receive_window(device);
    if (device->recv_length > 0 && device->recv_filled == device->recv_length && device->recv_completion_id == 0)
        start_timer(on_recv_completion, 1, 0, device->serial, device, &device->recv_completion_id);
    tell_reopened_window(device);
}

// After an in-order packet: the next expected sequence moves over every kept packet that now
// follows without gap.
void advance_in_order(UDT_DEVICE* device, SET_NODE* from) {
    SET* kept = &device->received;
    u32 last_packet = device->next_expected_packet - 1;
    for (SET_NODE* n = from; n != &kept->end; n = successor(kept, n)) {
        const auto* record = static_cast<const UDT_RECV_BUFFER*>(n->element);
        if (seq_gt(record->seq, device->next_expected_seq)) break;
        const u32 end = record->seq + record->payload_length;
        // Moves forward only, so a packet lying wholly inside data already counted cannot pull the
        // expected sequence back.
        if (seq_gt(end, device->next_expected_seq)) device->next_expected_seq = end;
        last_packet = record->packet_number;
    }
    if (seq_gt(last_packet + 1, device->next_expected_packet)) device->next_expected_packet = last_packet + 1;
    update_receive_window(device);
}

// Every second in-order packet is acknowledged at once. The first only sets a due time, which
// on_tick checks, so the real delay is rounded up to a tick.
void schedule_ack(UDT_DEVICE* device, u32 now) {
    if (device->delayed_ack != 0) {
        send_ack(device);
        return;
    }
    const u32 base = device->rtt.base_timeout;
    device->delayed_ack = 1;
    device->delayed_ack_due = now + (base <= UDT_DELAYED_ACK_RTO_LIMIT_MS ? base / 3 : static_cast<u32>(UDT_DELAYED_ACK_MS));
}

// Whether a packet that fits the window may take one more UDP buffer: at most the share, and a
// packet beyond a gap leaves one back for the packet that fills it.
bool may_hold(const UDT_DEVICE* device, bool in_order) {
    const u32 held = set_size(const_cast<SET*>(&device->received));
    return in_order ? held < g_share : held + 1 < g_share;
}

// kNotKept makes the DATA handler answer with an ACK at once; kDuplicate drops the packet without
// one. In both cases the UDP buffer stays with the caller.
enum KeepResult { kKept, kNotKept, kDuplicate };

KeepResult keep_packet(UDT_DEVICE* device, char** buffer, const UDT_DATA_PACKET& packet, SET_NODE** node) {
    // Packet numbers far beyond the next expected one would swell the ACK bitmap.
    const i32 ahead = seq_diff(packet.packet_number, device->next_expected_packet);
    if (ahead < 0 || static_cast<u32>(ahead) >= UDT_MAX_BITMAP_BITS) return kNotKept;
    if (!may_hold(device, packet.seq == device->next_expected_seq)) return kNotKept;
    UDT_RECV_BUFFER probe = {packet.seq, nullptr, nullptr, 0, 0};
    void* found = nullptr;
    if (set_find_node(&device->received, &probe, &found) == SUCCESS) return kDuplicate;
    UDT_RECV_BUFFER* record = nullptr;
    if (mpool_take_record(g_recv_slab, &record) != SUCCESS) return kDuplicate;  // dropped quietly
    *record = UDT_RECV_BUFFER{packet.seq, *buffer, packet.payload, packet.payload_length, packet.packet_number};
    if (set_insert_node(&device->received, record) != SUCCESS) {
        mpool_free_slip(g_recv_slab, record);
        return kDuplicate;
    }
    *buffer = nullptr;  // the record holds the UDP buffer now
    // The node is needed by advance_in_order, which walks on from it.
    set_find_iterator(&device->received, record, node);
    if (seq_gt(packet.packet_number, device->highest_packet)) device->highest_packet = packet.packet_number;
    return kKept;
}

// ---- acknowledgements ----

struct AckFields {
    u32 ack;
    u32 window;
    bool from_ack_packet;  // an ACK, not the acknowledgement a DATA packet carries
    u32 highest_seen_seq;
    const UDT_ACK_PACKET* selective;
};

// Ends one sent record, whether it was covered by the cumulative number or by a bitmap bit. The
// record may be freed here, so a caller walking the queue must read its next pointer beforehand.
void acknowledge(UDT_DEVICE* device, UDT_SEND_BUFFER* record, const AckFields& fields, u32 now) {
    queue_unlink(&device->sent, record);
    // A record sent more than once gives no round-trip time, since the acknowledgement could
    // belong to either copy. Of the others only the one whose sequence the peer names as its
    // highest seen is measured, as that is the packet the ACK most closely follows.
    if (record->retransmissions == 0) {
        if (fields.from_ack_packet && record->seq == fields.highest_seen_seq)
            rtt_update(&device->rtt, now - record->last_send_time);
        rtt_handle_retransmit(&device->rtt, 0);
        udt_handle_package_lost(&device->cca, UDT_CCA_SEGMENT_ACKED);
    }
    release_record(record);
    offer_send_completion(device);
}

// The same datagram goes out again with its old sequence and packet number; only the
// acknowledgement and window in its header are brought up to date. The duplicate count starts
// again, so a further fast retransmission needs a full run of new duplicates.
void resend(UDT_DEVICE* device, UDT_SEND_BUFFER* record, u32 now) {
    ++record->retransmissions;
    record->duplicate_acks = 0;
    const u32 window = udt_device_advertised_window(device);
    udt_rewrite_data_ack(record->buffer, device->next_expected_seq, window);
    device->advertised_window = window;
    transmit(device, record, now);
    device->delayed_ack = 0;  // the packet carries it
}

// The selective part acknowledges exactly the records whose packet number p lies in [next
// expected, next expected + n) with bit p - next expected set; the sent queue is in packet-number
// order, so the walk ends past the last bit.
void acknowledge_selective(UDT_DEVICE* device, const UDT_ACK_PACKET* ack, const AckFields& fields, u32 now) {
    UDT_SEND_BUFFER* record = device->sent.head;
    while (record != nullptr) {
        UDT_SEND_BUFFER* next = record->next;
        const i32 bit = seq_diff(record->packet_number, ack->next_expected_packet);
        if (bit >= 0) {
            if (static_cast<u32>(bit) >= ack->bit_count) break;
            if (udt_ack_bit(ack, static_cast<u32>(bit)) != 0) acknowledge(device, record, fields, now);
        }
        record = next;
    }
}

int process_ack(UDT_DEVICE* device, const AckFields& fields) {
    if (device->state != UDT_STATE_CONNECTED) return -1;
    const u32 a = fields.ack;
    // An acknowledgement is accepted only from send_base up to next_send_seq: older ones are late
    // packets, and higher ones name bytes never sent. A refused one returns -1 before anything has
    // changed.
    if (seq_lt(a, device->send_base) || seq_gt(a, device->next_send_seq)) return -1;
    // The right edge is the acknowledgement plus the window. At base 1000 with window 4000 it is
    // 5000, so an acknowledgement of 2000 with window 2500 (edge 4500) is taken as an outdated
    // packet that arrived late. A receiver running this code moves its edge only forward, since
    // the edge follows delivery_seq.
    if (seq_lt(a + fields.window, device->send_base + device->peer_window)) return -1;  // the window's edge went back
    const u32 now = now_ms();
    while (UDT_SEND_BUFFER* head = device->sent.head) {
        // A record is released only when its last byte is covered; a partly covered one stays at
        // the head.
        if (seq_gt(head->seq + head->payload_length, a)) break;
        acknowledge(device, head, fields, now);
    }
    if (fields.selective != nullptr && fields.selective->bit_count > 0)
        acknowledge_selective(device, fields.selective, fields, now);
    // Set after both walks. Records acknowledged only by the bitmap still count as in flight in
    // push_waiting until the cumulative number passes them.
    device->send_base = a;
    device->peer_window = fields.window;
    update_effective_window(device);
    // Only ACK packets count as duplicates: the acknowledgement in each DATA packet of a peer that
    // sends too would otherwise resend the head after every third of them.
    UDT_SEND_BUFFER* head = device->sent.head;
    // The count is kept in the head record, so it starts from zero when a new record becomes the
    // head. The test is for equality, so one run of duplicates causes one resend.
    if (fields.from_ack_packet && head != nullptr && ++head->duplicate_acks == UDT_FAST_RETRANSMIT_DUPLICATES) {
        resend(device, head, now);
        udt_handle_package_lost(&device->cca, UDT_CCA_FAST_LOSS);
        update_effective_window(device);
    }
    return SUCCESS;
}

// ---- sending ----

void push_waiting(UDT_DEVICE* device) {
    const u32 now = now_ms();
    while (UDT_SEND_BUFFER* record = device->waiting.head) {
        const u32 in_flight = device->next_send_seq - device->send_base;
        const u32 free = device->effective_window > in_flight ? device->effective_window - in_flight : 0;
        if (record->payload_length > free) return;
        queue_unlink(&device->waiting, record);
        // Sequence and packet number are given only here, when the record leaves. The sent queue
        // is therefore in the order of both numbers, which acknowledge_selective relies on.
        record->seq = device->next_send_seq;
        record->packet_number = device->next_packet_number;
        const u32 window = udt_device_advertised_window(device);
        const UDT_DATA_PACKET head = {device->id.local_port, device->id.remote_port, g_own_hash,
                                      record->seq,           device->next_expected_seq, window,
                                      record->payload_length, record->packet_number,   nullptr};
        udt_write_data_header(record->buffer, &head);
        device->advertised_window = window;
        queue_append(&device->sent, record);
        device->next_send_seq += record->payload_length;
        ++device->next_packet_number;
        // The result is not looked at: the record is already in the sent queue, so a refused
        // datagram is recovered by the retransmission timeout.
        transmit(device, record, now);
    }
}

void retransmit_timed_out(UDT_DEVICE* device, u32 now) {
    const u32 timeout = rtt_retransmit_timeout(&device->rtt);
    bool any = false;
    for (UDT_SEND_BUFFER* record = device->sent.head; record != nullptr; record = record->next) {
        // A record that is not due is passed over, but the walk goes on, since a resent record
        // near the head can have a later send time than those behind it.
        if (now - record->last_send_time <= timeout) continue;
        // Records starting beyond the present window are not resent. The window may have shrunk
        // after a loss, and they wait until it reaches them.
        if (record->seq - device->send_base >= device->effective_window) break;
        resend(device, record, now);
        any = true;
    }
    if (!any) return;
    // Congestion control and the timeout hear of one loss for the whole pass, however many records
    // were resent; telling them for each record would cut the window repeatedly for one event.
    udt_handle_package_lost(&device->cca, UDT_CCA_TIMEOUT_LOSS);
    rtt_handle_retransmit(&device->rtt, 1);
    update_effective_window(device);
}

// ---- connection set-up ----

int on_tick(MSG_INFO* info, int result, i16, u32, u32 msg_id);

// The connection is established: fresh send and receive state and the 30-ms tick, then the owner's
// connect callback (which may close the device). False when the device ended in the callback.
bool establish(UDT_DEVICE* device) {
    const DeviceRef ref = ref_of(device);
    u32 tick = 0;
    // The tick is started first, into a local variable, so a failure leaves the sequence and
    // window state as it was. Callers have already cancelled the SYN timer that used timer_id.
    if (start_timer(on_tick, MSG_NOTICE_FOREVER, UDT_TICK_MS, device->serial, device, &tick) != SUCCESS) {
        ptl_connect_callback(ERR_OUT_OF_MEMORY, device->owner);
        return ref.alive();
    }
    cca_init(&device->cca, UDT_MAX_PAYLOAD);
    rtt_init(&device->rtt);
    // The SYN takes one sequence number, so the first data byte is initial_seq + 1. The peer sets
    // next_expected_seq from the SYN in the same way.
    device->next_send_seq = device->initial_seq + 1;
    device->send_base = device->next_send_seq;
    device->next_packet_number = 1;
    device->next_expected_packet = 1;
    device->highest_packet = 1;
    // Only from here on does delivery_seq have a meaning, which is why
    // udt_device_advertised_window counts undelivered bytes in the connected state alone.
    device->delivery_seq = device->next_expected_seq;
    device->delayed_ack = 0;
    device->last_recv_time = now_ms();
    device->last_send_time = device->last_recv_time;
    update_receive_window(device);
    update_effective_window(device);
    // Timer id and state are stored before the callback, so the owner can send, receive or close
    // in it at once. After it only the DeviceRef may be asked about the device.
    device->timer_id = tick;
    set_state(device, UDT_STATE_CONNECTED);
    ptl_connect_callback(SUCCESS, device->owner);
    return ref.alive();
}

int on_syn_timer(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    UDT_DEVICE* device = result == MSG_TIMEOUT ? device_of(info) : nullptr;
    if (device == nullptr || device->timer_id != msg_id) return SUCCESS;
    if (device->state != UDT_STATE_SYN_SENT && device->state != UDT_STATE_SYN_RECEIVED) return SUCCESS;
    // The first SYN went out when the timer was started, so a device sends UDT_SYN_RESENDS + 1 in
    // all before the next expiry reports the failure.
    if (++device->syn_count <= UDT_SYN_RESENDS) {
        send_syn(device, device->state == UDT_STATE_SYN_RECEIVED ? UDT_SYN_ANSWER : UDT_SYN_REQUEST);
        return SUCCESS;
    }
    cancel(&device->timer_id);
    // The device is closed to packets before the owner is told, but it stays in the sets until the
    // owner calls udt_device_close.
    set_state(device, UDT_STATE_CLOSED);
    ptl_connect_callback(PTL_ERR_CONNECT_FAILED, device->owner);
    return SUCCESS;
}

int start_syn_timer(UDT_DEVICE* device) {
    device->syn_count = 0;
    return start_timer(on_syn_timer, MSG_NOTICE_FOREVER, UDT_SYN_INTERVAL_MS, device->serial, device,
                       &device->timer_id);
}

// A connected device moves to state 4: nothing runs for it any more but its close.
void end_connection(UDT_DEVICE* device) {
    cancel(&device->timer_id);
    cancel(&device->send_completion_id);
    cancel(&device->recv_completion_id);
    set_state(device, UDT_STATE_CLOSED);
}

// ---- the tick ----

int on_tick(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    UDT_DEVICE* device = result == MSG_TIMEOUT ? device_of(info) : nullptr;
    if (device == nullptr || device->timer_id != msg_id || device->state != UDT_STATE_CONNECTED) return SUCCESS;
    const u32 now = now_ms();
    push_waiting(device);
    retransmit_timed_out(device, now);
    if (now - device->last_send_time >= UDT_KEEPALIVE_AFTER_MS) send_control(device, PTL_CMD_UDT_NAT_KEEPALIVE);
    // Delayed acknowledgements have no timer of their own and leave from here once due.
    if (device->delayed_ack != 0 && !yb_time_before(now, device->delayed_ack_due)) send_ack(device);
    // An ACK that is lost is not resent by itself, so without this repetition a peer facing a shut
    // window could wait forever.
    if (device->window_update_pending != 0 && now - device->window_update_time >= UDT_WINDOW_UPDATE_RESEND_MS) {
        device->window_update_time = now;
        send_ack(device);
    }
    if (now - device->last_recv_time < UDT_DEAD_TIMEOUT_MS) return SUCCESS;
    PTL_DEVICE* owner = device->owner;  // told at every tick until it closes; it may close here
    if (owner != nullptr && owner->callbacks != nullptr && owner->callbacks->recv_cmd != nullptr)
        owner->callbacks->recv_cmd(UDT_ERR_TIMEOUT, owner, 0);
    return SUCCESS;
}

// ---- the dispatcher's slot ----

int dispatch(u8 code, char** buffer, u32 length, u32 ip, u16 port) {
    switch (code) {
        case PTL_CMD_UDT_SYN:
            return udt_handle_syn_cmd(*buffer, length, ip, port);
        case PTL_CMD_UDT_RESET:
            return udt_handle_reset_cmd(*buffer, length, ip, port);
        case PTL_CMD_UDT_NAT_KEEPALIVE:
            return udt_handle_nat_keepalive_cmd(*buffer, length, ip, port);
        case PTL_CMD_UDT_ACK:
            return udt_handle_advance_ack_cmd(*buffer, length, ip, port);
        case PTL_CMD_UDT_DATA:
            return udt_handle_advance_data_cmd(buffer, length, ip, port);
        default:
            return PTL_ERR_UNKNOWN_CMD;
    }
}

u32 setting_count(const char* name, int fallback) {
    int value = fallback;
    settings_get_int_item(name, &value);
    return value < 0 ? 0 : static_cast<u32>(value);
}

// Each owner's transport pointer is cleared first, so it does not go on pointing at a freed
// device. udt_device_close takes the device out of g_live, which is what ends the loop.
void close_all() {
    while (g_sets_ready && set_size(&g_live) > 0) {
        auto* device = static_cast<UDT_DEVICE*>(g_live.end.left->element);
        PTL_DEVICE* owner = device->owner;
        if (owner != nullptr && owner->transport == device) owner->transport = nullptr;
        udt_device_close(device);
    }
}

}  // namespace

// ---- module ----

int init_udt_modular(void) {
    if (g_device_slab != nullptr) uninit_udt_modular();
    int ret = mpool_create_slab(sizeof(UDT_DEVICE), 64, 0, &g_device_slab);
    if (ret == SUCCESS) ret = mpool_create_slab(sizeof(UDT_SEND_BUFFER), 512, 0, &g_send_slab);
    if (ret == SUCCESS) ret = mpool_create_slab(sizeof(UDT_RECV_BUFFER), 256, 0, &g_recv_slab);
    if (ret != SUCCESS) {
        uninit_udt_modular();
        return yb_pass_up(ret);
    }
    set_init(&g_devices, compare_conn_id);
    set_init(&g_live, compare_address);
    g_sets_ready = true;
    u8 random[6] = {};
    yb_random_bytes(random, sizeof random);
    g_next_port = static_cast<u16>(random[0] | (random[1] << 8));
    g_isn_base = random[2] | (random[3] << 8) | (random[4] << 16) | (static_cast<u32>(random[5]) << 24);
    char id[PEER_ID_SIZE] = {};
    const int got = get_peerid(id, PEER_ID_SIZE);
    // The fallback id is accepted as well; after any other error the hash is 0.
    g_own_hash = got == SUCCESS || got == ERR_PEER_ID_FALLBACK ? udt_hash_peerid(id) : 0;
    g_buffers_low = ptl_udp_buffer_is_low() != 0;
    g_half_open = 0;
    const u32 most = setting_count("ptl_setting.max_udp_buffer_num", PTL_DEFAULT_MAX_UDP_BUFFER_NUM);
    const u32 low = setting_count("ptl_setting.min_udp_buffer_num", PTL_DEFAULT_MIN_UDP_BUFFER_NUM);
    // Half of the buffers above the minimum: settings of 100 and 20 give a share of 40. Two
    // devices at their full share then still leave the minimum free. A minimum at or above the
    // maximum gives 0, which kMinShare replaces.
    g_share = most > low ? (most - low) / 2 : 0;
    if (g_share < kMinShare) g_share = kMinShare;
    ptl_udp_set_kept_send_done(on_kept_send_done);
    ptl_get_recv_handlers()->udt_packet = dispatch;
    return SUCCESS;
}

int uninit_udt_modular(void) {
    // The dispatcher's slot is cleared first, so no packet can reach the module while its devices
    // go. It is left alone if something else has been installed there.
    if (ptl_get_recv_handlers()->udt_packet == dispatch) ptl_get_recv_handlers()->udt_packet = nullptr;
    // Has to run before the slabs are destroyed and before g_sets_ready is cleared: the devices
    // and kept packets live in those slabs, and closing them uses the sets.
    close_all();
    for (SLAB** slab : {&g_device_slab, &g_recv_slab}) {
        if (*slab != nullptr) mpool_destory_slab(*slab);
        *slab = nullptr;
    }
    // Send records with sends in flight end with their send, or with the force close.
    if (g_send_slab != nullptr && g_live_records == nullptr) {
        mpool_destory_slab(g_send_slab);
        g_send_slab = nullptr;
    }
    g_sets_ready = false;
    g_half_open = 0;
    return SUCCESS;
}

// Frees every remaining record whatever its reference count. It may be called only when the
// devices are closed and no send can still complete, because on_kept_send_done would otherwise use
// a freed record.
int udt_force_close(void) {
    while (g_live_records != nullptr) free_record(g_live_records);
    if (g_send_slab != nullptr) mpool_destory_slab(g_send_slab);
    g_send_slab = nullptr;
    return SUCCESS;
}

void udt_set_udp_buffer_low(int low) { g_buffers_low = low != 0; }

// Port 0 is never handed out: after 65535 the counter wraps to 0, which is skipped, and 1 comes
// next. Nothing here checks whether a port is still in use by another device.
u16 udt_generate_source_port(void) {
    u16 port = g_next_port++;
    if (port == 0) port = g_next_port++;
    return port;
}

// A shift-and-fold hash over at most PEER_ID_LEN characters, ending early at a NUL. The top four
// bits are folded back and cleared at every step: 0x12345678 becomes 0x02345668. The result stays
// below 2^28, and a null id gives 0.
u32 udt_hash_peerid(const char* peer_id) {
    if (peer_id == nullptr) return 0;
    u32 h = 0;
    for (u32 i = 0; i < PEER_ID_LEN && peer_id[i] != '\0'; ++i) {
        h = (h << 4) + static_cast<u8>(peer_id[i]);
        const u32 g = h & 0xF0000000u;
        if (g != 0) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

u32 udt_local_peerid_hashcode(void) { return g_own_hash; }

// ---- devices ----

int udt_device_create(UDT_DEVICE** out, u16 local_port, u16 remote_port, u32 remote_hash, PTL_DEVICE* owner) {
    if (out == nullptr || !g_sets_ready) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    UDT_DEVICE* device = nullptr;
    int ret = mpool_take_record(g_device_slab, &device);
    if (ret != SUCCESS) return ret;
    *device = UDT_DEVICE{};
    device->id = UDT_CONN_ID{local_port, remote_port, remote_hash};
    device->state = UDT_STATE_IDLE;
    device->owner = owner;
    device->receive_window = UDT_INITIAL_WINDOW;
    g_isn_base += UDT_ISN_STEP;
    device->initial_seq = g_isn_base;
    set_init(&device->received, compare_recv_seq);
    device->serial = ++g_next_serial;
    if (set_insert_node(&g_live, device) != SUCCESS) {
        mpool_free_slip(g_device_slab, device);
        return ERR_OUT_OF_MEMORY;
    }
    *out = device;
    return SUCCESS;
}

int udt_add_device(UDT_DEVICE* device) {
    if (device == nullptr || !g_sets_ready) return ERR_INVALID_ARGUMENT;
    return set_insert_node(&g_devices, device);
}

int udt_remove_device(UDT_DEVICE* device) {
    if (device == nullptr || !g_sets_ready) return ERR_INVALID_ARGUMENT;
    void* found = nullptr;
    // Another device with the same id may be the one in the set. Comparing the pointer keeps the
    // close of a device that was never added from removing that other one.
    if (set_find_node(&g_devices, device, &found) != SUCCESS || found != device) return 1324;
    return set_erase_node(&g_devices, device);
}

UDT_DEVICE* udt_find_device(const UDT_CONN_ID* id) {
    if (id == nullptr || !g_sets_ready) return nullptr;
    UDT_DEVICE probe = {};
    probe.id = *id;
    void* found = nullptr;
    return set_find_node(&g_devices, &probe, &found) == SUCCESS ? static_cast<UDT_DEVICE*>(found) : nullptr;
}

int udt_device_connect(UDT_DEVICE* device, u32 ip, u16 port) {
    if (device == nullptr || device->state != UDT_STATE_IDLE) return ERR_INVALID_ARGUMENT;
    device->remote_ip = ip;
    device->remote_port = port;
    set_state(device, UDT_STATE_SYN_SENT);
    // The timer runs before the first SYN leaves, so a lost or refused SYN is repeated by it and
    // the result of send_syn need not be checked. If the timer cannot start, the device is idle
    // again and connect can be retried.
    int ret = start_syn_timer(device);
    if (ret != SUCCESS) {
        set_state(device, UDT_STATE_IDLE);
        return ret;
    }
    send_syn(device, UDT_SYN_REQUEST);
    return SUCCESS;
}

// Does nothing for a device that has already left the idle state, so repeated notices do not
// restart a connection.
int udt_device_notify_punch_hole_success(UDT_DEVICE* device, u32 ip, u16 port) {
    if (device == nullptr || device->state != UDT_STATE_IDLE) return SUCCESS;
    return udt_device_connect(device, ip, port);
}

// Sends one SYN to the given address without storing that address, starting a timer or leaving the
// idle state. It carries the same ports and initial sequence as the SYN of a later
// udt_device_connect.
int udt_device_send_punch_syn(UDT_DEVICE* device, u32 ip, u16 port) {
    if (device == nullptr || device->state != UDT_STATE_IDLE) return ERR_INVALID_ARGUMENT;
    const UDT_SYN_PACKET syn = syn_of(device, UDT_SYN_REQUEST);
    void* block = nullptr;
    if (yb_malloc(UDT_SYN_SIZE, &block) != SUCCESS || block == nullptr) return ERR_OUT_OF_MEMORY;
    udt_write_syn_packet(static_cast<char*>(block), &syn);
    return ptl_udp_sendto(static_cast<char*>(block), UDT_SYN_SIZE, ip, port);
}

int udt_passive_connect(UDT_DEVICE* device, const UDT_SYN_PACKET* syn, u32 ip, u16 port) {
    if (device == nullptr || syn == nullptr || device->state != UDT_STATE_IDLE) return ERR_INVALID_ARGUMENT;
    device->remote_ip = ip;
    device->remote_port = port;
    device->peer_window = syn->window;
    // The peer's SYN takes one sequence number, so its first data byte is expected right after it.
    // This must be set before the answer is sent, because syn_of puts it in the packet as the
    // acknowledgement.
    device->next_expected_seq = syn->initial_seq + 1;
    device->highest_peer_seq = syn->initial_seq;
    set_state(device, UDT_STATE_SYN_RECEIVED);
    int ret = start_syn_timer(device);
    if (ret != SUCCESS) {
        set_state(device, UDT_STATE_IDLE);
        return ret;
    }
    send_syn(device, UDT_SYN_ANSWER);
    return SUCCESS;
}

// The buffer starts with room for the data header, which total_length includes. On success the
// device owns the buffer; on an error nothing was queued and the caller still owns it.
int udt_device_send(UDT_DEVICE* device, char* buffer, u32 total_length, u32 speed_limited) {
    if (device == nullptr || buffer == nullptr || device->state != UDT_STATE_CONNECTED) return ERR_INVALID_ARGUMENT;
    if (total_length <= UDT_DATA_HEADER_SIZE) return ERR_INVALID_ARGUMENT;
    UDT_SEND_QUEUE pieces = {};
    if (total_length <= UDT_MTU) {
        UDT_SEND_BUFFER* record = nullptr;
        int ret = new_record(buffer, total_length, speed_limited, &record);
        if (ret != SUCCESS) return ret;
        queue_append(&pieces, record);
    } else {
        // The first header's room is skipped and each piece gets its own header space. With
        // UDT_MAX_PAYLOAD as P, a payload of 2P + 10 becomes pieces of P, P and 10 bytes.
        for (u32 at = UDT_DATA_HEADER_SIZE; at < total_length; at += UDT_MAX_PAYLOAD) {
            const u32 n = min_u32(UDT_MAX_PAYLOAD, total_length - at);
            void* block = nullptr;
            UDT_SEND_BUFFER* record = nullptr;
            int ret = yb_malloc(UDT_DATA_HEADER_SIZE + n, &block);
            if (ret == SUCCESS && block != nullptr) {
                memcpy(static_cast<char*>(block) + UDT_DATA_HEADER_SIZE, buffer + at, n);
                ret = new_record(static_cast<char*>(block), UDT_DATA_HEADER_SIZE + n, speed_limited, &record);
                if (ret != SUCCESS) yb_free(block);
            }
            if (record == nullptr) {
                // The pieces are gathered in a local queue, so a failure halfway frees them all
                // and the waiting queue has not seen a part of the message.
                release_queue(&pieces);
                return ERR_OUT_OF_MEMORY;
            }
            queue_append(&pieces, record);
        }
        yb_free(buffer);
    }
    while (UDT_SEND_BUFFER* record = pieces.head) {
        queue_unlink(&pieces, record);
        queue_append(&device->waiting, record);
    }
    // Counts the length the caller passed, header included, and not the sum of the pieces with
    // their extra headers.
    device->send_report_length += total_length;
    push_waiting(device);
    offer_send_completion(device);
    return SUCCESS;
}

// Takes one receive at a time; it completes only when all length bytes are there. The buffer must
// stay valid until the completion or the end of the connection. Even if enough bytes are already
// kept, the callback comes from a later message and not from inside this call.
int udt_device_recv(UDT_DEVICE* device, u32 kind, char* buffer, u32 length) {
    if (device == nullptr || buffer == nullptr || length == 0 || kind > UDT_RECV_DISCARD) return ERR_INVALID_ARGUMENT;
    if (device->state != UDT_STATE_CONNECTED || device->recv_length != 0) return ERR_INVALID_ARGUMENT;
    device->recv_kind = kind;
    device->recv_buffer = buffer;
    device->recv_length = length;
    device->recv_filled = 0;
    deliver(device);
    return SUCCESS;
}

// Frees the device without any callback to its owner, in whatever state it is. The pointer is
// invalid afterwards; timers and messages that still carry it are turned away by device_of.
int udt_device_close(UDT_DEVICE* device) {
    if (device == nullptr) return SUCCESS;
    const u32 was = device->state;
    // Goes through set_state so that closing a half-open device gives its place back.
    set_state(device, UDT_STATE_CLOSED);
    udt_remove_device(device);
    if (g_sets_ready) set_erase_node(&g_live, device);
    cancel(&device->timer_id);
    cancel(&device->send_completion_id);
    cancel(&device->recv_completion_id);
    release_queue(&device->waiting);
    release_queue(&device->sent);
    free_received(device);
    // The reset needs the ids and the remote address, so it is sent before the device record is
    // freed. An idle device has no remote address and sends none.
    if (was != UDT_STATE_IDLE) send_control(device, PTL_CMD_UDT_RESET);
    mpool_free_slip(g_device_slab, device);
    return SUCCESS;
}

// ---- packet handlers ----

int udt_handle_syn_cmd(const char* packet, u32 length, u32 ip, u16 port) {
    UDT_SYN_PACKET syn;
    if (udt_extract_syn_packet(packet, length, &syn) != SUCCESS) return SUCCESS;
    // The ids are seen from the other side: the packet's receiver port is the local port here, and
    // its sender port the remote one. The other handlers build their key in the same way.
    const UDT_CONN_ID id = {syn.receiver_port, syn.sender_port, syn.sender_hash};
    UDT_DEVICE* device = udt_find_device(&id);
    if (device == nullptr) {
        // Only a request may open a new connection, and only while fewer than UDT_MAX_HALF_OPEN
        // are waiting for their last ACK. Beyond that the SYN is dropped without an answer.
        if (syn.flag != UDT_SYN_REQUEST || g_half_open >= UDT_MAX_HALF_OPEN) return SUCCESS;
        ptl_accept_udt_passvie_connect(&syn, ip, port);
        return SUCCESS;
    }
    if (!from_remote(device, ip, port)) return SUCCESS;
    device->last_recv_time = now_ms();
    switch (device->state) {
        case UDT_STATE_SYN_SENT:
            if (syn.flag != UDT_SYN_ANSWER) return SUCCESS;
            cancel(&device->timer_id);
            device->peer_window = syn.window;
            device->next_expected_seq = syn.initial_seq + 1;
            device->highest_peer_seq = syn.initial_seq;
            // This ACK is what moves the peer out of UDT_STATE_SYN_RECEIVED. It is sent only if
            // the device still exists after the owner's connect callback.
            if (establish(device)) send_ack(device);
            return SUCCESS;
        case UDT_STATE_SYN_RECEIVED:
            // The repeated request shows that the peer has not got the answer, so it is sent again
            // without waiting for the timer.
            if (syn.flag == UDT_SYN_REQUEST) send_syn(device, UDT_SYN_ANSWER);
            return SUCCESS;
        case UDT_STATE_CONNECTED:
            // The peer still waits for the ACK of its answer: that ACK was lost.
            if (syn.flag == UDT_SYN_ANSWER) send_ack(device);
            return SUCCESS;
        default:
            return SUCCESS;
    }
}

int udt_handle_reset_cmd(const char* packet, u32 length, u32 ip, u16 port) {
    UDT_CONTROL_PACKET reset;
    if (udt_extract_reset_packet(packet, length, &reset) != SUCCESS) return SUCCESS;
    const UDT_CONN_ID id = {reset.receiver_port, reset.sender_port, reset.sender_hash};
    UDT_DEVICE* device = udt_find_device(&id);
    if (device == nullptr || !from_remote(device, ip, port) || device->state == UDT_STATE_CLOSED) return SUCCESS;
    device->delayed_ack = 0;
    const u32 was = device->state;
    if (was == UDT_STATE_IDLE) return SUCCESS;
    const u32 kind = device->recv_kind;
    const u32 filled = device->recv_filled;
    end_connection(device);
    // A connected owner learns of the reset through its receive callback, with the bytes filled so
    // far; one still connecting gets it as the connect result. Either callback may close the
    // device, so nothing follows it.
    if (was == UDT_STATE_CONNECTED) ptl_udt_recv_callback(UDT_ERR_RESET, device->owner, kind, filled);
    else ptl_connect_callback(UDT_ERR_RESET, device->owner);
    return SUCCESS;
}

int udt_handle_nat_keepalive_cmd(const char* packet, u32 length, u32 ip, u16 port) {
    UDT_CONTROL_PACKET keepalive;
    if (udt_extract_nat_keepalive_packet(packet, length, &keepalive) != SUCCESS) return SUCCESS;
    const UDT_CONN_ID id = {keepalive.receiver_port, keepalive.sender_port, keepalive.sender_hash};
    UDT_DEVICE* device = udt_find_device(&id);
    if (device != nullptr && from_remote(device, ip, port) && device->state == UDT_STATE_CONNECTED)
        device->last_recv_time = now_ms();
    return SUCCESS;
}

int udt_handle_advance_ack_cmd(const char* packet, u32 length, u32 ip, u16 port) {
    UDT_ACK_PACKET ack;
    if (udt_extract_ack_packet(packet, length, &ack) != SUCCESS) return -1;
    const UDT_CONN_ID id = {ack.receiver_port, ack.sender_port, ack.sender_hash};
    UDT_DEVICE* device = udt_find_device(&id);
    if (device == nullptr || !from_remote(device, ip, port)) return -1;
    if (device->state == UDT_STATE_SYN_RECEIVED) {
        // The handshake ends only with an ACK of exactly the own SYN. The same packet is then
        // processed as an ordinary ACK below.
        if (ack.ack != device->initial_seq + 1) return -1;
        cancel(&device->timer_id);
        if (!establish(device)) return SUCCESS;
    }
    // Checked again because establish can return true without having connected the device, when
    // its tick could not be started.
    if (device->state != UDT_STATE_CONNECTED) return -1;
    device->last_recv_time = now_ms();
    if (seq_gt(ack.next_send_seq, device->highest_peer_seq)) device->highest_peer_seq = ack.next_send_seq;
    const AckFields fields = {ack.ack, ack.window, true, ack.highest_seen_seq, &ack};
    int ret = process_ack(device, fields);
    push_waiting(device);
    return ret;
}

int udt_handle_advance_data_cmd(char** buffer, u32 length, u32 ip, u16 port) {
    if (buffer == nullptr || *buffer == nullptr) return -1;
    UDT_DATA_PACKET packet;
    if (udt_extract_data_packet(*buffer, length, &packet) != SUCCESS) return -1;
    const UDT_CONN_ID id = {packet.receiver_port, packet.sender_port, packet.sender_hash};
    UDT_DEVICE* device = udt_find_device(&id);
    if (device == nullptr || !from_remote(device, ip, port) || device->state != UDT_STATE_CONNECTED) return -1;
    const u32 now = now_ms();
    device->last_recv_time = now;
    if (seq_gt(packet.seq, device->highest_peer_seq)) device->highest_peer_seq = packet.seq;
    // DATA from the peer proves that it knows the window is open, so on_tick stops repeating the
    // update.
    device->window_update_pending = 0;
    const AckFields fields = {packet.ack, packet.window, false, 0, nullptr};
    if (g_buffers_low && packet.seq != device->next_expected_seq) {
        send_ack(device);
        return SUCCESS;
    }
    if (packet.payload_length == 0) return process_ack(device, fields);  // nothing to keep
    // The start of this packet was received before, so the peer has probably missed an
    // acknowledgement. It gets one at once, and the acknowledgement it sent along is still used.
    if (seq_lt(packet.seq, device->next_expected_seq)) {
        send_ack(device);
        return process_ack(device, fields);
    }
    // Added in 64 bits so that the sum cannot wrap. With 5000 expected and a window of 3000, a
    // packet at 7000 with 1200 bytes ends at 3200 and is refused, while one of 1000 bytes just
    // fits.
    const u64 end = static_cast<u64>(packet.seq - device->next_expected_seq) + packet.payload_length;
    if (end > udt_device_advertised_window(device)) {
        send_ack(device);
        return process_ack(device, fields);
    }
    SET_NODE* node = nullptr;
    const KeepResult kept = keep_packet(device, buffer, packet, &node);
    if (kept == kNotKept) {
        send_ack(device);
    } else if (kept == kKept && packet.seq == device->next_expected_seq) {
        advance_in_order(device, node);
        // An in-order packet may wait for a delayed ACK, whereas one beyond a gap is answered at
        // once below. Those immediate ACKs carry the bitmap and are what the peer counts towards
        // its fast retransmission.
        schedule_ack(device, now);
        if (device->recv_length > 0 && device->recv_completion_id == 0) deliver(device);
    } else if (kept == kKept) {
        send_ack(device);  // a gap before it
    }
    int ret = process_ack(device, fields);
    // The acknowledgement carried by the packet may have opened the window, so waiting records are
    // tried now and not only at the next tick.
    push_waiting(device);
    return ret;
}

// ---- state ----

u32 udt_device_held_buffers(const UDT_DEVICE* device) {
    return device != nullptr ? set_size(const_cast<SET*>(&device->received)) : 0;
}

u32 udt_device_send_records(const UDT_DEVICE* device) {
    return device != nullptr ? device->waiting.count + device->sent.count : 0;
}

u32 udt_buffer_share(void) { return g_share; }

// The smaller of the receive window and what the device's buffer share can still take, counted in
// full payloads. If the share is worth 4000 bytes, 1500 are undelivered and the receive window is
// 6000, the result is 2500. Callers that send it must store it in advertised_window.
u32 udt_device_advertised_window(const UDT_DEVICE* device) {
    if (device == nullptr) return 0;
    const u32 share_bytes = g_share * UDT_MAX_PAYLOAD;
    const u32 undelivered =
        device->state == UDT_STATE_CONNECTED ? device->next_expected_seq - device->delivery_seq : 0;
    const u32 share_left = share_bytes > undelivered ? share_bytes - undelivered : 0;
    return min_u32(device->receive_window, share_left);
}

u32 udt_device_count(void) { return g_sets_ready ? set_size(&g_devices) : 0; }
u32 udt_half_open_count(void) { return g_half_open; }
u32 udt_live_send_records(void) { return g_live_record_count; }

// udt_device_create adds the step before it uses the base, so it is taken off here and the next
// device gets exactly base as its initial sequence.
void udt_set_initial_sequence_base_for_test(u32 base) { g_isn_base = base - UDT_ISN_STEP; }
void udt_set_next_source_port_for_test(u16 port) { g_next_port = port; }
