// The eMule reliable UDP: the device set, the dispatcher of 0xF1 datagrams, the send queue with its
// windows, round-trip estimate and resends, and the receive queue that keeps segments in their UDP
// buffers until the owner's receive takes them. Engine thread only.

#include "engine/emule/emule_udt_device.h"

#include "async/engine_loop.h"
#include "engine/emule/emule_local_peer.h"
#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_nat_server.h"
#include "engine/emule/emule_socket_device.h"
#include "engine/emule/emule_udp_device.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/random.h"
#include "platform/string_util.h"

// The pools hand out records of fixed size, so a structure that outgrew its record would write
// into memory that is not its own. These checks stop the build instead.
static_assert(sizeof(EMULE_UDT_DEVICE) <= EMULE_UDT_DEVICE_RECORD_SIZE, "device record");
static_assert(sizeof(EMULE_UDT_SEGMENT) <= EMULE_UDT_SEGMENT_RECORD_SIZE, "segment record");
static_assert(sizeof(EMULE_UDT_RECV_BUFFER) <= EMULE_UDT_RECV_BUFFER_RECORD_SIZE, "receive record");
static_assert(sizeof(EMULE_UDT_RECV_QUEUE) <= EMULE_UDT_RECV_QUEUE_RECORD_SIZE, "receive queue");
static_assert(sizeof(EMULE_UDT_SEND_QUEUE) <= EMULE_UDT_SEND_QUEUE_RECORD_SIZE, "send queue");
static_assert(sizeof(EMULE_UDT_SEND_REQUEST) <= EMULE_UDT_SEND_REQUEST_RECORD_SIZE, "send request");

namespace {

// Ordered by peer_hash, so a device's hash must not change while it is in the set. Lookups by
// address have to walk the whole set.
SET g_devices;
bool g_devices_ready = false;
EMULE_UDT_SENDER g_sender = nullptr;

u32 now_ms() {
    u32 ms = 0;
    yb_time_ms(&ms);
    return ms;
}
// Seconds of the engine's tick clock, which tests can move.
u32 now_s() { return now_ms() / 1000; }

int compare_hash(void* a, void* b) {
    return yb_memcmp(static_cast<EMULE_UDT_DEVICE*>(a)->peer_hash, static_cast<EMULE_UDT_DEVICE*>(b)->peer_hash,
                     EMULE_UDT_HASH_SIZE);
}

// Orders segment numbers by their signed difference, so the order survives a wrap: 1 minus
// 0xFFFFFFFF is 2, which puts 1 after 0xFFFFFFFF. It holds while the kept numbers lie within half
// the 32-bit range of each other.
int compare_number(void* a, void* b) {
    const i32 d = static_cast<i32>(static_cast<EMULE_UDT_RECV_BUFFER*>(a)->number -
                                   static_cast<EMULE_UDT_RECV_BUFFER*>(b)->number);
    return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

int send_to_peer(EMULE_UDT_DEVICE* device, const u8* bytes, u32 length, u32 limited = 0) {
    return emule_udt_send_datagram(bytes, length, device->peer_ip, static_cast<u16>(device->peer_port), limited);
}

// After the engine has ended (a force close) there is nothing left to cancel.
void cancel_message(u32* id) {
    // An id of 0 means no timer is posted. It is cleared in both cases, so a repeated call does
    // nothing.
    if (*id != 0 && is_asyn_frame_running() == 1) cancel_timer(*id);
    *id = 0;
}

// ---- send queue ----

void free_segments(LIST* segments) {
    void* element = nullptr;
    while (list_pop(segments, &element) == SUCCESS && element != nullptr)
        emule_free_udt_segment_slip(static_cast<EMULE_UDT_SEGMENT*>(element));
}

void free_request(EMULE_UDT_SEND_REQUEST* request) {
    free_segments(&request->segments);
    emule_free_udt_send_request_slip(request);
}

// Every send stamps the segment; the first one writes its head.
void send_segment(EMULE_UDT_DEVICE* device, EMULE_UDT_SEGMENT* segment) {
    if (segment->sends == 0)
        emule_udt_write_data_head(segment->packet, device->connection_id, segment->number, segment->length);
    // The time of the latest send replaces the earlier one, so each resend restarts the segment's
    // time-out. The count tells take_ack whether the round trip can be measured.
    segment->send_time = now_ms();
    segment->sends++;
    // The result is not looked at: a datagram that could not be sent counts as lost, and
    // check_timeouts sends the segment again.
    send_to_peer(device, segment->packet, EMULE_UDT_DATA_HEAD_SIZE + segment->length, segment->limited);
}

// Copies the request into numbered segments, the last one shorter: a request of two full segments
// plus 1 byte gives three, with a length of 1 in the last. Because the bytes are copied, the
// owner's buffer can go back before the peer has acknowledged them.
int cut_request(EMULE_UDT_SEND_QUEUE* queue, EMULE_UDT_SEND_REQUEST* request) {
    for (u32 offset = 0; offset < request->length; offset += EMULE_UDT_SEGMENT_SIZE) {
        EMULE_UDT_SEGMENT* segment = nullptr;
        int ret = emule_get_udt_segment_slip(&segment);
        if (ret != SUCCESS) return ret;
        const u32 left = request->length - offset;
        // Incremented before use, so the first segment is number 1, the number a new receive queue
        // expects first.
        segment->number = ++queue->last_number;
        segment->send_time = 0;
        segment->length = left < EMULE_UDT_SEGMENT_SIZE ? left : static_cast<u32>(EMULE_UDT_SEGMENT_SIZE);
        segment->sends = 0;
        segment->limited = request->limited;
        yb_memcpy(segment->packet + EMULE_UDT_DATA_HEAD_SIZE, request->buffer + offset, segment->length);
        ret = list_push(&request->segments, segment);
        if (ret != SUCCESS) {
            emule_free_udt_segment_slip(segment);
            return ret;
        }
    }
    return SUCCESS;
}

int on_send_completion(MSG_INFO* info, int result, i16, u32, u32);

// A probe sends one segment while a closed window leaves nothing in flight.
void push_queue(EMULE_UDT_DEVICE* device, bool probe = false) {
    EMULE_UDT_SEND_QUEUE* queue = device->send_queue;
    // While a completion is posted, the current request has no segments left but its owner has not
    // been told yet. on_send_completion clears current and calls here again for the next request.
    if (queue == nullptr || queue->completion_id != 0) return;
    if (queue->current == nullptr) {
        void* next = nullptr;
        list_pop(&queue->pending, &next);
        if (next == nullptr) return;
        queue->current = static_cast<EMULE_UDT_SEND_REQUEST*>(next);
    }
    EMULE_UDT_SEND_REQUEST* request = queue->current;
    // The smaller of the peer's window and our own limits the bytes in flight. With windows of
    // 3000 and 5000 and 2000 bytes in flight, 1000 more may go.
    const u32 w = queue->peer_window < queue->window ? queue->peer_window : queue->window;
    if (queue->in_flight_bytes < w || (probe && queue->in_flight_bytes == 0)) {
        u32 room = queue->in_flight_bytes < w ? w - queue->in_flight_bytes : 0;
        while (list_size(&request->segments) > 0) {
            auto* segment = static_cast<EMULE_UDT_SEGMENT*>(request->segments.next->element);
            const bool fits = segment->length <= room;
            // With nothing in flight one segment goes even when the window is smaller.
            if (!fits && queue->in_flight_bytes != 0) break;
            // Added to the in-flight list before it leaves the request, so a failed push keeps the
            // segment where it was, in order, for a later call.
            if (list_push(&queue->in_flight, segment) != SUCCESS) break;
            list_erase(&request->segments, request->segments.next);
            send_segment(device, segment);
            queue->in_flight_bytes += segment->length;
            // Leaves before the subtraction below: the segment was larger than the room, and the
            // unsigned room would wrap to a huge value and open the window.
            if (!fits) break;
            room -= segment->length;
        }
    }
    // A send completes when its last segment has gone out, not when it is acknowledged. The
    // completion is posted through a timer, so the owner's callback does not run inside the
    // owner's own send call or in the middle of an ACK.
    if (list_size(&request->segments) == 0)
        start_timer(on_send_completion, 1, 0, 0, device, &queue->completion_id);
}

int on_send_completion(MSG_INFO* info, int result, i16, u32, u32) {
    // A cancel comes from the close, when the device may already be on its way out, so the user
    // pointer is not read.
    if (result == MSG_CANCELLED) return SUCCESS;
    auto* device = static_cast<EMULE_UDT_DEVICE*>(info->user);
    EMULE_UDT_SEND_QUEUE* queue = device->send_queue;
    if (queue == nullptr) return SUCCESS;
    queue->completion_id = 0;
    EMULE_UDT_SEND_REQUEST* request = queue->current;
    // Current is cleared and the request freed before the callback, since the owner may send or
    // close from there. Only the buffer and length, saved beforehand, are used afterwards.
    queue->current = nullptr;
    if (request == nullptr) return SUCCESS;
    char* buffer = request->buffer;
    const u32 length = request->length;
    free_request(request);
    emule_socket_device_send_callback(device->owner, buffer, length, SUCCESS);
    // The owner may have closed the device in its callback.
    if (device->send_queue != nullptr) push_queue(device);
    return SUCCESS;
}

int make_send_queue(EMULE_UDT_DEVICE* device) {
    EMULE_UDT_SEND_QUEUE* queue = nullptr;
    int ret = emule_get_udt_send_queue_slip(&queue);
    if (ret != SUCCESS) return ret;
    list_init(&queue->pending);
    list_init(&queue->in_flight);
    queue->current = nullptr;
    queue->device = device;
    queue->last_number = 0;
    queue->peer_window = EMULE_UDT_PEER_WINDOW;
    queue->window = EMULE_UDT_CONGESTION_WINDOW;
    queue->threshold = EMULE_UDT_THRESHOLD;
    queue->in_flight_bytes = 0;
    queue->completion_id = 0;
    queue->duplicates = 0;
    queue->timeout = EMULE_UDT_TIMEOUT_MS;
    queue->backoff = 0;
    queue->srtt = 0;
    queue->rtt_variation = EMULE_UDT_RTT_VARIATION_MS;
    // Starts the clock for window_stalled, which measures from the last ACK although none has come
    // yet.
    queue->last_ack = now_ms();
    device->send_queue = queue;
    return SUCCESS;
}

// Pending sends are given back cancelled; what is in flight is dropped.
void close_send_queue(EMULE_UDT_DEVICE* device) {
    EMULE_UDT_SEND_QUEUE* queue = device->send_queue;
    if (queue == nullptr) return;
    // Detached before anything else, so a send made from one of the callbacks below is refused
    // with -1 and a nested close finds no queue.
    device->send_queue = nullptr;
    cancel_message(&queue->completion_id);
    free_segments(&queue->in_flight);
    // The requests move to a local list so that the queue can be released before any callback
    // runs. The current one is included even if all its segments have left, because its completion
    // is cancelled above and its buffer would otherwise not come back.
    LIST requests;
    list_init(&requests);
    if (queue->current != nullptr) list_push(&requests, queue->current);
    list_cat_and_clear(&requests, &queue->pending);
    emule_free_udt_send_queue_slip(queue);
    void* element = nullptr;
    while (list_pop(&requests, &element) == SUCCESS && element != nullptr) {
        auto* request = static_cast<EMULE_UDT_SEND_REQUEST*>(element);
        char* buffer = request->buffer;
        const u32 length = request->length;
        free_request(request);
        if (device->owner != nullptr) emule_socket_device_send_callback(device->owner, buffer, length, MSG_CANCELLED);
    }
}

// Half the window, but not below EMULE_UDT_MIN_WINDOW, so repeated losses cannot shrink it to
// nothing.
u32 half_window(u32 window) { return window / 2 > EMULE_UDT_MIN_WINDOW ? window / 2 : static_cast<u32>(EMULE_UDT_MIN_WINDOW); }

// An ACK names one segment, not all those up to it. It removes that segment from the in-flight
// list, adjusts the window and the time-out, and then lets push_queue use the room gained.
void take_ack(EMULE_UDT_DEVICE* device, u32 number, u32 window) {
    EMULE_UDT_SEND_QUEUE* queue = device->send_queue;
    // Taken from each ACK, also one for a segment no longer in flight, as it may be the one that
    // reopens a closed window.
    queue->peer_window = window;
    queue->last_ack = now_ms();
    LIST_NODE* node = queue->in_flight.next;
    while (node != &queue->in_flight && static_cast<EMULE_UDT_SEGMENT*>(node->element)->number != number)
        node = node->next;
    // The segment was acknowledged before, for instance when a resend crossed its ACK. Its bytes
    // have already left in_flight_bytes and must not be subtracted again.
    if (node == &queue->in_flight) {
        push_queue(device);
        return;
    }
    auto* segment = static_cast<EMULE_UDT_SEGMENT*>(node->element);
    const bool oldest = node == queue->in_flight.next;
    queue->in_flight_bytes -= segment->length;
    // Below the threshold the window grows by a fixed step per ACK. Above it the step shrinks as
    // the window grows: 130 bytes at 13000, 65 at 26000, and 0 once the window exceeds 1690000.
    queue->window += queue->window < queue->threshold ? static_cast<u32>(EMULE_UDT_MIN_WINDOW)
                                                      : 1690000u / queue->window;
    // An ACK for a resent segment could answer either send, so its time would mislead the
    // estimate; the time-out and its backoff then stay as they are.
    if (segment->sends <= 1) {
        const u32 d = yb_time_elapsed(segment->send_time, now_ms());
        const u32 s = queue->srtt;
        // With srtt 100, variation 20 and a measured 180 ms: srtt becomes (700 + 180) / 8 = 110,
        // the variation (80 + 60) / 4 = 35, and the time-out 110 + 4 * 35 = 250, before the lower
        // bound. The difference uses the old srtt, and the 64-bit sums keep large values from
        // wrapping.
        queue->srtt = static_cast<u32>((7ull * s + d) / 8);
        const u32 diff = d > s ? d - s : s - d;
        queue->rtt_variation = static_cast<u32>((static_cast<u64>(diff) + 3ull * queue->rtt_variation) / 4);
        const u64 timeout = static_cast<u64>(queue->srtt) + 4ull * queue->rtt_variation;
        queue->timeout = timeout < EMULE_UDT_MIN_TIMEOUT_MS ? static_cast<u32>(EMULE_UDT_MIN_TIMEOUT_MS)
                                                            : (timeout > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(timeout));
        // A segment that needed no resend says the path works again.
        queue->backoff = 0;
    }
    // An ACK for the oldest segment ends a run of ACKs that overtook it, and the window is then
    // set to the threshold.
    if (oldest) {
        if (queue->duplicates != 0) queue->window = queue->threshold;
        queue->duplicates = 0;
    } else if (++queue->duplicates == EMULE_UDT_DUPLICATE_ACKS) {
        // Enough later segments arrived while the oldest did not, so it is taken as lost and sent
        // again without waiting for its time-out. The count is compared for equality, so this
        // happens once in a run. The acknowledged node is still listed but is not the first, so
        // next is the missing segment.
        send_segment(device, static_cast<EMULE_UDT_SEGMENT*>(queue->in_flight.next->element));
        queue->threshold = half_window(queue->window);
    }
    list_erase(&queue->in_flight, node);
    emule_free_udt_segment_slip(segment);
    push_queue(device);
}

// A peer that closed its window with nothing in flight sends no more ACKs to open it again: after
// a time-out without ACK one segment goes as a probe, and is resent like any other until its ACK.
bool window_stalled(const EMULE_UDT_SEND_QUEUE* queue, u64 t, u32 now) {
    if (queue->in_flight_bytes != 0 || list_size(&queue->in_flight) != 0) return false;
    if (queue->peer_window != 0 && queue->window != 0) return false;
    // Something must be waiting to go: segments left in the current request, or a pending request
    // when there is no current one.
    const bool waiting = (queue->current != nullptr && list_size(&queue->current->segments) > 0) ||
                         (queue->current == nullptr && list_size(&queue->pending) > 0);
    return waiting && yb_time_elapsed(queue->last_ack, now) >= t;
}

void check_timeouts(EMULE_UDT_DEVICE* device) {
    EMULE_UDT_SEND_QUEUE* queue = device->send_queue;
    if (queue == nullptr) return;
    // Each step of backoff doubles the wait: a time-out of 1000 ms with backoff 3 gives 8000 ms.
    // The 64-bit shift keeps the high bits.
    const u64 t = static_cast<u64>(queue->timeout) << queue->backoff;
    const u32 now = now_ms();
    if (window_stalled(queue, t, now)) {
        push_queue(device, true);
        return;
    }
    // Several segments can expire in one pass, but they count as one loss: the backoff and the
    // window change once, while t stays the value computed above for the whole pass.
    bool first = true;
    for (LIST_NODE* n = queue->in_flight.next; n != &queue->in_flight; n = n->next) {
        auto* segment = static_cast<EMULE_UDT_SEGMENT*>(n->element);
        if (yb_time_elapsed(segment->send_time, now) < t) continue;
        if (first) {
            first = false;
            // Capped, so that the wait neither wraps to nothing nor grows without end.
            if (queue->backoff < EMULE_UDT_MAX_BACKOFF) queue->backoff++;
            queue->window = half_window(queue->window);
            queue->threshold = queue->window;
        }
        // All expired segments go again, whatever the window says; their bytes are already counted
        // in in_flight_bytes. The list itself does not change during the walk.
        send_segment(device, segment);
    }
}

// ---- receive queue ----

void free_kept(EMULE_UDT_RECV_BUFFER* record) {
    // The record's payload points into this buffer, so the two are released together.
    emule_free_udp_buffer_slip(record->udp_buffer);
    emule_free_udt_recv_buffer_slip(record);
}

int on_recv_completion(MSG_INFO* info, int result, i16, u32, u32);

// Copies kept segments in number order into the owner's buffer and posts the completion once the
// requested length is reached. take_segment calls it when the next expected segment arrives, and
// emule_udt_device_recv when a new read is posted.
void deliver(EMULE_UDT_DEVICE* device) {
    EMULE_UDT_RECV_QUEUE* queue = device->recv_queue;
    // Nothing to do without a posted read. A completion already posted means the buffer is full
    // but the owner has not been told, so it must not be touched.
    if (queue == nullptr || queue->buffer == nullptr || queue->completion_id != 0) return;
    while (queue->filled < queue->requested && set_size(&queue->kept) > 0) {
        SET_NODE* lowest = queue->kept.end.left;
        auto* record = static_cast<EMULE_UDT_RECV_BUFFER*>(lowest->element);
        // A gap: the lowest kept segment is not the next one, so the read waits until the missing
        // one arrives.
        if (record->number != queue->next) break;
        const u32 available = record->length - queue->taken;
        const u32 room = queue->requested - queue->filled;
        const u32 n = available < room ? available : room;
        yb_memcpy(queue->buffer + queue->filled, record->payload + queue->taken, n);
        queue->filled += n;
        // Remembers how far into the segment the reads have come. For a read of 6 bytes with
        // segments of 4 and 10 kept, the first is used up, then 2 bytes of the second are copied
        // and taken stays at 2 for the next read.
        queue->taken += n;
        if (queue->taken < record->length) break;
        set_erase_iterator(&queue->kept, lowest);
        // The bytes leave the count only when the whole segment is used, since the UDP buffer is
        // held until then.
        queue->buffered -= record->length;
        queue->next++;
        queue->taken = 0;
        free_kept(record);
    }
    if (queue->filled == queue->requested) start_timer(on_recv_completion, 1, 0, 0, device, &queue->completion_id);
}

int on_recv_completion(MSG_INFO* info, int result, i16, u32, u32) {
    if (result == MSG_CANCELLED) return SUCCESS;
    auto* device = static_cast<EMULE_UDT_DEVICE*>(info->user);
    EMULE_UDT_RECV_QUEUE* queue = device->recv_queue;
    if (queue == nullptr) return SUCCESS;
    queue->completion_id = 0;
    char* buffer = queue->buffer;
    const u32 length = queue->requested;
    // Cleared before the callback, because the owner may post its next read from there and a read
    // is refused while buffer is set. The length reported is the full one, as a read completes
    // only when filled.
    queue->buffer = nullptr;
    queue->requested = 0;
    queue->filled = 0;
    emule_socket_device_recv_callback(device->owner, buffer, length, SUCCESS);
    return SUCCESS;
}

int make_recv_queue(EMULE_UDT_DEVICE* device) {
    EMULE_UDT_RECV_QUEUE* queue = nullptr;
    int ret = emule_get_udt_recv_queue_slip(&queue);
    if (ret != SUCCESS) return ret;
    queue->buffer = nullptr;
    queue->requested = 0;
    queue->filled = 0;
    queue->kind = 0;
    queue->completion_id = 0;
    queue->device = device;
    set_init(&queue->kept, compare_number);
    // Matches the first number cut_request gives out on the other side.
    queue->next = 1;
    queue->taken = 0;
    queue->buffered = 0;
    device->recv_queue = queue;
    return SUCCESS;
}

void close_recv_queue(EMULE_UDT_DEVICE* device) {
    EMULE_UDT_RECV_QUEUE* queue = device->recv_queue;
    if (queue == nullptr) return;
    // Detached first, as in close_send_queue. A read still waiting is dropped without a callback,
    // whereas pending sends are given back.
    device->recv_queue = nullptr;
    cancel_message(&queue->completion_id);
    for (SET_NODE* n = queue->kept.end.left; n != &queue->kept.end; n = successor(&queue->kept, n))
        free_kept(static_cast<EMULE_UDT_RECV_BUFFER*>(n->element));
    set_clear(&queue->kept);
    emule_free_udt_recv_queue_slip(queue);
}

void send_ack(EMULE_UDT_DEVICE* device, u32 number) {
    const u32 buffered = device->recv_queue->buffered;
    // Advertises the space left. The count can exceed the window, because the next expected
    // segment is taken even when the window is full; then 0 goes out instead of a wrapped
    // difference.
    const u32 window = buffered >= EMULE_UDT_RECV_WINDOW ? 0 : EMULE_UDT_RECV_WINDOW - buffered;
    u8 ack[EMULE_UDT_ACK_SIZE];
    send_to_peer(device, ack, emule_udt_write_ack(ack, device->connection_id, number, window));
}

bool is_kept(EMULE_UDT_RECV_QUEUE* queue, u32 number) {
    // Only the number matters here, as compare_number reads nothing else from the key.
    EMULE_UDT_RECV_BUFFER key = {};
    key.number = number;
    void* found = nullptr;
    return set_find_node(&queue->kept, &key, &found) == SUCCESS;
}

// True when the segment took the UDP buffer.
bool take_segment(EMULE_UDT_DEVICE* device, char* udp_buffer, const EMULE_UDT_PACKET& packet) {
    EMULE_UDT_RECV_QUEUE* queue = device->recv_queue;
    const u32 n = packet.segment;
    // Already delivered or already kept: the peer sent it again, perhaps because our ACK was lost.
    // It is acknowledged once more, or the peer would go on resending, and the buffer stays with
    // the caller.
    if (n < queue->next || is_kept(queue, n)) {
        send_ack(device, n);
        return false;
    }
    // With many segments kept, one far ahead of the gap is dropped without an ACK, so the peer
    // sends it again later.
    if (set_size(&queue->kept) > EMULE_UDT_RECV_SET_LIMIT && n > queue->next + EMULE_UDT_RECV_NEAR) return false;
    // The set stays within the window it advertises; the next expected segment is always taken, as
    // it is the one that lets the kept ones go to the reader.
    if (n != queue->next && queue->buffered + packet.payload_length > EMULE_UDT_RECV_WINDOW) return false;
    EMULE_UDT_RECV_BUFFER* record = nullptr;
    if (emule_get_udt_recv_buffer_slip(&record) != SUCCESS) return false;
    record->number = n;
    record->udp_buffer = udp_buffer;
    // Points into udp_buffer instead of copying, which is why the whole buffer is kept until the
    // segment has been read.
    record->payload = packet.payload;
    record->length = packet.payload_length;
    // Only the record is released on failure; returning false leaves the UDP buffer to the caller,
    // and without an ACK the peer will resend.
    if (set_insert_node(&queue->kept, record) != SUCCESS) {
        emule_free_udt_recv_buffer_slip(record);
        return false;
    }
    queue->buffered += record->length;
    // Acknowledged only after it is stored, since the peer forgets a segment once its ACK arrives.
    // The window sent still counts this segment, even if the delivery below releases it at once.
    send_ack(device, n);
    if (n == queue->next) deliver(device);
    return true;
}

// ---- connection ----

int on_tick(MSG_INFO* info, int result, i16, u32, u32) {
    if (result == MSG_CANCELLED) return SUCCESS;
    auto* device = static_cast<EMULE_UDT_DEVICE*>(info->user);
    if (device->state != EMULE_UDT_STATE_CONNECTED) return SUCCESS;
    const u32 now = now_s();
    // The flag makes the first tick send a ping at once, whatever the clock reads; later ones
    // follow when more than EMULE_UDT_KEEP_ALIVE_S seconds have passed.
    if (device->keep_alive_sent == 0 || now - device->last_keep_alive > EMULE_UDT_KEEP_ALIVE_S) {
        u8 ping[EMULE_UDT_KEEP_ALIVE_SIZE];
        send_to_peer(device, ping, emule_udt_write_keep_alive(ping));
        device->last_keep_alive = now;
        device->keep_alive_sent = 1;
    }
    // Resends are driven from this tick, so a time-out takes effect at the first tick after it has
    // run out.
    check_timeouts(device);
    return SUCCESS;
}

// The peer's first PING: the traversal ends and the stream opens.
void open_connection(EMULE_UDT_DEVICE* device) {
    emule_udt_device_notify_traverse(device, SUCCESS);
    // Set before the connect callback, because the owner may send or receive from there and both
    // calls require this state.
    device->state = EMULE_UDT_STATE_CONNECTED;
    int ret = make_recv_queue(device);
    if (ret == SUCCESS) ret = make_send_queue(device);
    if (ret == SUCCESS) ret = start_timer(on_tick, MSG_NOTICE_FOREVER, EMULE_UDT_TICK_MS, 0, device, &device->timer_id);
    // The first failure among the queues and the timer becomes the connect result. Whatever was
    // made before it stays with the device until the close releases it.
    emule_socket_device_connect_callback(device->owner, ret);
}

// A PING with a body may name the connection's address only while the traversal runs, and once the
// server named the peer's address only from there; a connected device keeps its address.
void take_ping(EMULE_UDT_DEVICE* device, u32 ip, u16 port) {
    // In a connected device a PING refreshes the activity time and changes nothing else, and only
    // when it comes from the known address.
    if (device->state == EMULE_UDT_STATE_CONNECTED) {
        if (ip == device->peer_ip && port == device->peer_port) device->last_activity = now_s();
        return;
    }
    if (device->state != EMULE_UDT_STATE_TRAVERSING) return;
    u32 named_ip = 0;
    u32 named_port = 0;
    if (device->traversal != nullptr && emule_transfer_peer(device->traversal, &named_ip, &named_port) == 1 &&
        (ip != named_ip || port != named_port))
        return;
    device->peer_ip = ip;
    device->peer_port = port;
    device->last_activity = now_s();
    open_connection(device);
}

// Both queues are checked as well as the state: open_connection sets the state first, so a device
// whose queues could not be made is still marked connected.
EMULE_UDT_DEVICE* connected_at(u32 ip, u16 port, u32 connection_id) {
    EMULE_UDT_DEVICE* device = emule_udt_device_find(ip, port, connection_id);
    return device != nullptr && device->state == EMULE_UDT_STATE_CONNECTED && device->send_queue != nullptr &&
                   device->recv_queue != nullptr
               ? device
               : nullptr;
}

int on_close(MSG_INFO* info, int result, i16, u32, u32) {
    if (result == MSG_CANCELLED) return SUCCESS;
    auto* device = static_cast<EMULE_UDT_DEVICE*>(info->user);
    // Cleared before the callback, in which the owner may destroy the device; nothing reads the
    // device afterwards.
    device->close_id = 0;
    if (device->owner != nullptr) emule_socket_device_close_callback(device->owner);
    return SUCCESS;
}

void leave_set(EMULE_UDT_DEVICE* device) {
    // The set finds elements by peer hash, so without this test a device that was not inserted
    // could take out another one with the same hash.
    if (device->in_set == 0) return;
    set_erase_node(&g_devices, device);
    device->in_set = 0;
}

// ---- transport table of the socket devices ----

int op_connect(void* transport, u32, u16, const u8* user_hash) {
    // The ip and port of the transport call are ignored: the peer is found by its user hash, and
    // its address is learned from the traversal.
    if (user_hash == nullptr) return ERR_INVALID_ARGUMENT;
    return emule_udt_device_connect(static_cast<EMULE_UDT_DEVICE*>(transport), user_hash);
}
int op_send(void* transport, char* buffer, u32 length) {
    return emule_udt_device_send(static_cast<EMULE_UDT_DEVICE*>(transport), buffer, length, 0);
}
int op_send_limited(void* transport, char* buffer, u32 length) {
    return emule_udt_device_send(static_cast<EMULE_UDT_DEVICE*>(transport), buffer, length, 1);
}
int op_recv(void* transport, char* buffer, u32 length) {
    auto* device = static_cast<EMULE_UDT_DEVICE*>(transport);
    // The owner's recv_is_data travels with the read as its kind; the receive queue stores it.
    const u32 kind = device->owner != nullptr ? device->owner->recv_is_data : 0;
    return emule_udt_device_recv(device, buffer, length, kind);
}
int op_close(void* transport) { return emule_udt_device_close(static_cast<EMULE_UDT_DEVICE*>(transport)); }
int op_destroy(void* transport) { return emule_udt_device_destroy(static_cast<EMULE_UDT_DEVICE*>(transport)); }
int op_force_close(void* transport) {
    return emule_udt_device_force_close(static_cast<EMULE_UDT_DEVICE*>(transport));
}

const EMULE_TRANSPORT_OPS kUdtOps = {op_connect, op_send, op_send_limited, op_recv, op_close, op_destroy, op_force_close};

}  // namespace

int emule_udt_device_pool_init(void) {
    set_init(&g_devices, compare_hash);
    g_devices_ready = true;
    return SUCCESS;
}

int emule_udt_device_pool_uninit(void) {
    if (g_devices_ready) set_clear(&g_devices);
    g_devices_ready = false;
    return SUCCESS;
}

int emule_udt_device_create(EMULE_UDT_DEVICE** out, EMULE_SOCKET_DEVICE* owner) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = emule_get_udt_device_slip(out);
    if (ret != SUCCESS) return ret;
    // Zero ids mean no timers and null queues mean not connected. The zeroed state must also equal
    // EMULE_UDT_STATE_NEW, as connect accepts no other.
    yb_memset(*out, 0, sizeof(EMULE_UDT_DEVICE));
    (*out)->owner = owner;
    return SUCCESS;
}

int emule_udt_device_destroy(EMULE_UDT_DEVICE* device) {
    if (device == nullptr) return SUCCESS;
    // A device that was not closed is closed here first, so its timers, queues and traversal do
    // not outlive it.
    if (device->closed == 0) emule_udt_device_force_close(device);
    // Withdraws a close callback still waiting, which would otherwise run with a released device.
    cancel_message(&device->close_id);
    return emule_free_udt_device_slip(device);
}

int emule_udt_device_connect(EMULE_UDT_DEVICE* device, const u8* peer_hash) {
    if (device == nullptr || peer_hash == nullptr || !g_devices_ready) return ERR_INVALID_ARGUMENT;
    if (device->state != EMULE_UDT_STATE_NEW) return ERR_INVALID_ARGUMENT;
    // Copied before the insert, since the set orders the device by this hash.
    yb_memcpy(device->peer_hash, peer_hash, EMULE_UDT_HASH_SIZE);
    int ret = set_insert_node(&g_devices, device);
    if (ret != SUCCESS) return ret;
    device->in_set = 1;
    device->state = EMULE_UDT_STATE_TRAVERSING;
    // Zero is excluded because emule_udt_device_find takes 0 as "whatever connection".
    u32 id = 0;
    while (id == 0) yb_random_bytes(&id, sizeof id);
    device->connection_id = id;
    ret = emule_transfer_create(&device->traversal, EMULE_TRANSFER_BY_SERVER, device);
    if (ret == SUCCESS) ret = emule_transfer_start(device->traversal);
    // Undoes everything back to the new state, so the owner may call connect again. After a
    // success the outcome arrives later, through the connect callback.
    if (ret != SUCCESS) {
        if (device->traversal != nullptr) emule_transfer_close(device->traversal);
        device->traversal = nullptr;
        leave_set(device);
        device->state = EMULE_UDT_STATE_NEW;
    }
    return ret;
}

int emule_udt_device_send(EMULE_UDT_DEVICE* device, char* buffer, u32 length, u32 limited) {
    if (device == nullptr || buffer == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    // The queue is checked too, because a closed device keeps its connected state but has lost its
    // queues.
    if (device->state != EMULE_UDT_STATE_CONNECTED || device->send_queue == nullptr) return -1;
    EMULE_UDT_SEND_REQUEST* request = nullptr;
    int ret = emule_get_udt_send_request_slip(&request);
    if (ret != SUCCESS) return ret;
    request->buffer = buffer;
    request->length = length;
    request->limited = limited != 0 ? 1 : 0;
    list_init(&request->segments);
    EMULE_UDT_SEND_QUEUE* queue = device->send_queue;
    // Cut at once, so that an allocation failure is the sender's and no number is given twice.
    ret = cut_request(queue, request);
    if (ret == SUCCESS) ret = list_push(&queue->pending, request);
    // The segments cut so far go with the request; the owner's buffer is not touched and stays
    // with the caller, with no callback to come.
    if (ret != SUCCESS) {
        free_request(request);
        return ret;
    }
    push_queue(device);
    return SUCCESS;
}

int emule_udt_device_recv(EMULE_UDT_DEVICE* device, char* buffer, u32 length, u32 kind) {
    if (device == nullptr || buffer == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    EMULE_UDT_RECV_QUEUE* queue = device->recv_queue;
    // One read at a time: a second one is refused with -1 until the first has completed and
    // cleared buffer.
    if (device->state != EMULE_UDT_STATE_CONNECTED || queue == nullptr || queue->buffer != nullptr) return -1;
    queue->buffer = buffer;
    queue->requested = length;
    queue->filled = 0;
    queue->kind = kind;
    // Segments that arrived before the read may fill it here, yet the owner is told through the
    // timer and not inside this call.
    deliver(device);
    return SUCCESS;
}

int emule_udt_device_close(EMULE_UDT_DEVICE* device) {
    if (device == nullptr || device->closed != 0) return SUCCESS;
    emule_udt_device_force_close(device);
    // Posted, so that an owner closing inside one of its callbacks finds its device still there.
    if (start_timer(on_close, 1, 0, 0, device, &device->close_id) != SUCCESS && device->owner != nullptr)
        emule_socket_device_close_callback(device->owner);
    return SUCCESS;
}

// Also the first half of the close: the same, then the close callback.
int emule_udt_device_force_close(EMULE_UDT_DEVICE* device) {
    if (device == nullptr || device->closed != 0) return SUCCESS;
    // Set first, because the send callbacks further down may close the device again; the nested
    // call then returns at once.
    device->closed = 1;
    // Out of the set before the queues go, so that no datagram finds the device any more.
    leave_set(device);
    cancel_message(&device->timer_id);
    if (device->traversal != nullptr) emule_transfer_close(device->traversal);
    device->traversal = nullptr;
    // Pending sends still give their buffers back (cancelled).
    close_send_queue(device);
    close_recv_queue(device);
    return SUCCESS;
}

// Takes one 0xF1 datagram, finds its device and acts on the opcode. The caller owns the buffer and
// must look at *buffer afterwards: it is null when a DATA segment was kept, otherwise the caller
// still has to release it. Datagrams that match no device are ignored with SUCCESS.
int emule_recv_udt_cmd(char** buffer, u32 length, u32 ip, u16 port) {
    if (buffer == nullptr || *buffer == nullptr || !g_devices_ready) return ERR_INVALID_ARGUMENT;
    EMULE_UDT_PACKET packet = {};
    int ret = emule_udt_parse(reinterpret_cast<const u8*>(*buffer), length, &packet);
    if (ret != SUCCESS) return ret;
    EMULE_UDT_DEVICE* device = nullptr;
    switch (packet.opcode) {
        case EMULE_UDT_SYN:
        case EMULE_UDT_PING:
            // Without a body there is no hash to go by, so the device is looked up by address
            // alone (connection id 0), and only its activity time changes.
            if (packet.has_body == 0) {
                device = emule_udt_device_find(ip, port, 0);
                if (device != nullptr) device->last_activity = now_s();
                return SUCCESS;
            }
            device = emule_udt_device_find_by_conn_id(packet.user_hash);
            if (device != nullptr) take_ping(device, ip, port);
            return SUCCESS;
        case EMULE_UDT_NAT_REGISTER:
            // Accepted only from the NAT server's own address, so other senders cannot change the
            // registration.
            if (emule_nat_server_is_sender(ip, port) == 1)
                emule_nat_server_notify_register(0, packet.has_body != 0 ? packet.peer_port : 0);
            return SUCCESS;
        case EMULE_UDT_NAT_FAILED:
        case EMULE_UDT_NAT_SYNC2:
            if (emule_nat_server_is_sender(ip, port) != 1) return SUCCESS;
            device = emule_udt_device_find_by_conn_id(packet.user_hash);
            // These answers belong to a running traversal; one that arrives after it has ended is
            // ignored.
            if (device == nullptr || device->state != EMULE_UDT_STATE_TRAVERSING || device->traversal == nullptr)
                return SUCCESS;
            return emule_transfer_recv(device->traversal, packet.opcode, packet.peer_ip, packet.peer_port);
        case EMULE_UDT_NAT_REPING: {
            device = emule_udt_device_find_by_conn_id(packet.user_hash);
            // An answer needs an address, which is 0 until a PING from the peer has set it.
            if (device == nullptr || device->peer_ip == 0) return SUCCESS;
            u8 reping[EMULE_UDT_PING_SIZE];
            send_to_peer(device, reping,
                         emule_udt_write_reping(reping, emule_get_local_peer()->user_hash, device->connection_id));
            return SUCCESS;
        }
        case EMULE_UDT_DATA:
            // Address, port and connection id must all fit a connected device before the segment
            // reaches its queue.
            device = connected_at(ip, port, packet.connection_id);
            if (device == nullptr) return SUCCESS;
            device->last_activity = now_s();
            // Ownership passes here: the null tells the caller that the receive queue now holds
            // the buffer.
            if (take_segment(device, *buffer, packet)) *buffer = nullptr;
            return SUCCESS;
        case EMULE_UDT_ACK:
            device = connected_at(ip, port, packet.connection_id);
            if (device == nullptr) return SUCCESS;
            device->last_activity = now_s();
            take_ack(device, packet.segment, packet.window);
            return SUCCESS;
        default:
            return SUCCESS;
    }
}

// Walks the whole set, as it is ordered by hash and not by address. A connection id of 0 matches
// whatever id the device has.
EMULE_UDT_DEVICE* emule_udt_device_find(u32 ip, u32 port, u32 connection_id) {
    // Devices whose peer address is not known yet hold ip 0, so a search for 0 would find one of
    // those.
    if (!g_devices_ready || ip == 0) return nullptr;
    for (SET_NODE* n = g_devices.end.left; n != &g_devices.end; n = successor(&g_devices, n)) {
        auto* device = static_cast<EMULE_UDT_DEVICE*>(n->element);
        if (device->peer_ip == ip && device->peer_port == port &&
            (connection_id == 0 || device->connection_id == connection_id))
            return device;
    }
    return nullptr;
}

// Goes by the peer's user hash, not by the connection id, despite the name. The key on the stack
// carries the hash alone, because compare_hash reads nothing else.
EMULE_UDT_DEVICE* emule_udt_device_find_by_conn_id(const u8* peer_hash) {
    if (!g_devices_ready || peer_hash == nullptr) return nullptr;
    EMULE_UDT_DEVICE key = {};
    yb_memcpy(key.peer_hash, peer_hash, EMULE_UDT_HASH_SIZE);
    void* found = nullptr;
    return set_find_node(&g_devices, &key, &found) == SUCCESS ? static_cast<EMULE_UDT_DEVICE*>(found) : nullptr;
}

int emule_udt_device_notify_traverse(EMULE_UDT_DEVICE* device, int result) {
    if (device == nullptr) return ERR_INVALID_ARGUMENT;
    // The traversal is closed before the owner hears of a failure, as the owner may close the
    // device in its callback. A success is not reported here; open_connection does that once the
    // queues exist.
    if (device->traversal != nullptr) emule_transfer_close(device->traversal);
    device->traversal = nullptr;
    if (result != SUCCESS && device->owner != nullptr) emule_socket_device_connect_callback(device->owner, result);
    return SUCCESS;
}

const EMULE_TRANSPORT_OPS* emule_udt_transport_ops(void) { return &kUdtOps; }

// Each datagram goes out as a copy the send frees: a segment may be acknowledged, resent or freed
// by a close while an earlier send of it still waits in the socket API.
int emule_udt_send_datagram(const u8* bytes, u32 length, u32 ip, u16 port, u32 limited) {
    if (bytes == nullptr || length == 0 || ip == 0 || port == 0) return -1;
    void* copy = nullptr;
    int ret = yb_malloc(length, &copy);
    if (ret != SUCCESS) return ret;
    yb_memcpy(copy, bytes, length);
    char* datagram = static_cast<char*>(copy);
    // The copy passes to whoever sends it and is not freed here, even on an error. The UDP device
    // gets free flag 1 and frees it also when the send does not start.
    if (g_sender != nullptr) return g_sender(datagram, length, ip, port, limited);
    return limited != 0 ? emule_udp_sendto_in_speed_limit(datagram, length, ip, port, 1)
                        : emule_udp_sendto(datagram, length, ip, port, 1);
}

void emule_udt_set_sender_for_test(EMULE_UDT_SENDER sender) { g_sender = sender; }

u32 emule_udt_device_count(void) { return g_devices_ready ? set_size(&g_devices) : 0; }

// Puts a device straight into a state without the network. A connected one gets its queues but no
// tick timer, so nothing is resent by itself.
int emule_udt_device_place_for_test(EMULE_UDT_DEVICE* device, const u8* peer_hash, u32 connection_id, u32 state,
                                    u32 ip, u16 port) {
    if (device == nullptr || peer_hash == nullptr || !g_devices_ready) return ERR_INVALID_ARGUMENT;
    yb_memcpy(device->peer_hash, peer_hash, EMULE_UDT_HASH_SIZE);
    int ret = set_insert_node(&g_devices, device);
    if (ret != SUCCESS) return ret;
    device->in_set = 1;
    device->connection_id = connection_id;
    device->state = state;
    device->peer_ip = ip;
    device->peer_port = port;
    // The traversal is created but not started, which is enough for the lookups and the PING
    // checks.
    if (state == EMULE_UDT_STATE_TRAVERSING) return emule_transfer_create(&device->traversal, EMULE_TRANSFER_BY_SERVER, device);
    if (state != EMULE_UDT_STATE_CONNECTED) return SUCCESS;
    ret = make_recv_queue(device);
    return ret == SUCCESS ? make_send_queue(device) : ret;
}
