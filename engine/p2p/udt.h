// Reliable UDP transport (UDT): an ordered, reliable byte stream between two boxes over the peer
// transport layer's one shared UDP socket. A connection is a UDT_DEVICE owned by a PTL_DEVICE,
// keyed by UDT_CONN_ID; the layer's dispatcher hands it every SYN, RESET, NAT keep-alive, ACK and
// DATA packet. Bytes carry sequence numbers and packets packet numbers (both wrap and compare by
// the sign of their difference); acknowledgement is cumulative by bytes and selective by a
// packet-number bitmap; loss is repaired by time-out and fast retransmission. Received payload
// stays in the layer's UDP buffers until it is delivered, and a connection holds at most its share
// of that pool. Engine thread only; started and stopped by the peer transport layer.
#pragma once

#include "engine/p2p/udt_congestion.h"
#include "engine/p2p/udt_packet.h"
#include "platform/set.h"
#include "platform/types.h"

struct PTL_DEVICE;
struct UDT_SEND_BUFFER;

enum {
    UDT_ERR_RESET = 17408,    // the peer reset the connection
    UDT_ERR_TIMEOUT = 17508,  // nothing received for UDT_DEAD_TIMEOUT_MS
};

enum {
    UDT_INITIAL_WINDOW = 327680,
    UDT_SYN_INTERVAL_MS = 4000,
    UDT_SYN_RESENDS = 10,  // the 11th firing of the SYN timer fails the connect
    UDT_TICK_MS = 30,
    UDT_KEEPALIVE_AFTER_MS = 15000,
    UDT_DEAD_TIMEOUT_MS = 180000,
    UDT_DELAYED_ACK_MS = 200,
    UDT_DELAYED_ACK_RTO_LIMIT_MS = 602,  // base time-outs up to this delay an ACK by a third of it
    UDT_SEND_COMPLETION_RECORDS = 7,     // a send completes once no more records are queued
    UDT_FAST_RETRANSMIT_DUPLICATES = 3,
    UDT_ISN_STEP = 64000,
    UDT_MAX_HALF_OPEN = 64,              // passive devices waiting in state 2
    UDT_WINDOW_UPDATE_RESEND_MS = 1000,  // a reopened window is told again until data comes
};

enum UDT_STATE {
    UDT_STATE_IDLE = 0,
    UDT_STATE_SYN_SENT = 1,
    UDT_STATE_SYN_RECEIVED = 2,
    UDT_STATE_CONNECTED = 3,
    UDT_STATE_CLOSED = 4,
};

// What a pending receive is for; the owner's receive slot 3, 4 or 5.
enum UDT_RECV_KIND {
    UDT_RECV_CMD = 0,
    UDT_RECV_DATA = 1,
    UDT_RECV_DISCARD = 2,
};

// A connection's key: compared field by field in this order, ports as unsigned values.
typedef struct UDT_CONN_ID {
    u16 local_port;
    u16 remote_port;
    u32 remote_hash;
} UDT_CONN_ID;

// One DATA packet to send: its buffer holds the 33-byte head room and the payload. Freed with its
// buffer when the references (queue membership, sends in flight) reach 0.
typedef struct UDT_SEND_BUFFER {
    char* buffer;
    u32 packet_length;
    u32 seq;
    u32 payload_length;
    u32 retransmissions;
    u32 duplicate_acks;
    u32 last_send_time;
    u32 packet_number;
    u32 references;
    u32 speed_limited;
    struct UDT_SEND_BUFFER* prev;  // in its queue
    struct UDT_SEND_BUFFER* next;
    struct UDT_SEND_BUFFER* live_prev;  // among every record of the module
    struct UDT_SEND_BUFFER* live_next;
} UDT_SEND_BUFFER;

typedef struct UDT_SEND_QUEUE {
    UDT_SEND_BUFFER* head;
    UDT_SEND_BUFFER* tail;
    u32 count;
} UDT_SEND_QUEUE;

// One kept DATA packet: its UDP buffer goes back to the layer's pool when the record is freed.
typedef struct UDT_RECV_BUFFER {
    u32 seq;
    char* udp_buffer;
    const char* payload;
    u32 payload_length;
    u32 packet_number;
} UDT_RECV_BUFFER;

typedef struct UDT_DEVICE {
    UDT_CONN_ID id;
    u32 state;  // UDT_STATE
    struct PTL_DEVICE* owner;
    u32 syn_count;
    u32 remote_ip;    // network order
    u16 remote_port;  // UDP port, host order
    u32 effective_window;
    u32 peer_window;
    u32 receive_window;  // own free window: UDT_INITIAL_WINDOW less what is kept undelivered in order
    u32 initial_seq;
    u32 next_send_seq;
    u32 send_base;
    u32 next_expected_seq;
    SLOW_START_CCA cca;
    RTT_CALCULATOR rtt;
    UDT_SEND_QUEUE waiting;
    UDT_SEND_QUEUE sent;
    u32 recv_kind;  // UDT_RECV_KIND of the pending receive
    char* recv_buffer;
    u32 recv_length;  // requested; 0 when no receive is pending
    u32 recv_filled;
    u32 delivery_seq;
    SET received;  // UDT_RECV_BUFFER by sequence
    u32 timer_id;  // the SYN timer, later the 30-ms tick
    u32 delayed_ack;
    u32 delayed_ack_due;
    u32 last_recv_time;
    u32 last_send_time;
    u32 next_packet_number;
    u32 next_expected_packet;
    u32 highest_packet;
    u32 highest_peer_seq;
    u32 send_completion_id;
    u32 send_report_length;
    u32 recv_completion_id;
    u32 serial;                // tells a device from a later one at the same address
    u32 advertised_window;     // the window the last packet told the peer
    u32 window_update_pending;  // a reopened window is told until data comes
    u32 window_update_time;
} UDT_DEVICE;

// Record pools, module state (the next virtual port and the initial-sequence base from the
// platform's unpredictable bytes, the own peer-id hash), the device set, and the dispatcher's
// slot for the five packets. 0 or the allocator's error. The uninit closes every device (as
// udt_device_close, clearing the owner's transport), empties the slot and frees the pools.
int init_udt_modular(void);
int uninit_udt_modular(void);
// After the engine thread has ended: frees the send records whose sends never completed. 0.
int udt_force_close(void);

// Set by the layer's UDP buffer pool: 1 while fewer buffers than its low mark are left.
void udt_set_udp_buffer_low(int low);

// The next local virtual port: from a random start, 1 more per call, wrapping, never 0 (which names
// the passive side).
u16 udt_generate_source_port(void);
// The ELF hash of at most the first 16 characters of a peer id; 0 for null.
u32 udt_hash_peerid(const char* peer_id);
u32 udt_local_peerid_hashcode(void);

// A device in state 0 (receive window 327680, initial sequence from the base) into *out, not yet
// in the set. 0, ERR_INVALID_ARGUMENT, ERR_OUT_OF_MEMORY.
int udt_device_create(UDT_DEVICE** out, u16 local_port, u16 remote_port, u32 remote_hash, struct PTL_DEVICE* owner);
// The device set: add gives 1274 for a key already there; remove is 0 or 1324; find gives null
// when none.
int udt_add_device(UDT_DEVICE* device);
int udt_remove_device(UDT_DEVICE* device);
UDT_DEVICE* udt_find_device(const UDT_CONN_ID* id);

// Active open to ip (network order) and UDP port (host order): state 1 and a SYN request, resent
// every 4000 ms; on the 11th firing the owner's connect callback gets the failure. 0,
// ERR_INVALID_ARGUMENT (not in state 0), or the timer's error.
int udt_device_connect(UDT_DEVICE* device, u32 ip, u16 port);
// The active open of a device still in state 0, else nothing. 0.
int udt_device_notify_punch_hole_success(UDT_DEVICE* device, u32 ip, u16 port);
// The punch hole's probe: a SYN request of a device still in state 0 (its own ports, initial
// sequence and window) to ip and port, the device's state and remote address left as they are, so
// that its SYN answer can come from whichever address the hole opens at. 0, ERR_INVALID_ARGUMENT
// (not in state 0), the send's error.
int udt_device_send_punch_syn(UDT_DEVICE* device, u32 ip, u16 port);
// Passive open for a SYN request without a device: state 2 and the SYN answer, resent every 4000 ms
// until the peer's ACK of it arrives. 0, ERR_INVALID_ARGUMENT, or the timer's error.
int udt_passive_connect(UDT_DEVICE* device, const UDT_SYN_PACKET* syn, u32 ip, u16 port);

// Queues a send: `buffer` (yb_malloc) holds UDT_HEADER_SIZE bytes of head room, then the payload,
// total_length in all. Up to UDT_MTU the buffer becomes the one packet; longer payloads are cut
// into packets of 1407 bytes copied into buffers of their own and the caller's buffer is freed. On
// success the buffer is the device's; the owner's send slot later gets (0, total_length) once at
// most 7 records are queued. 0; ERR_INVALID_ARGUMENT (not connected, or no payload: the buffer
// stays the caller's); ERR_OUT_OF_MEMORY (nothing queued, the buffer stays the caller's).
int udt_device_send(UDT_DEVICE* device, char* buffer, u32 total_length, u32 speed_limited);
// Receives exactly `length` bytes into the caller's buffer for receive kind `kind`; what has
// arrived already is taken at once, the completion comes as an engine message through
// ptl_udt_recv_callback. 0; ERR_INVALID_ARGUMENT (not connected, a receive pending, length 0).
int udt_device_recv(UDT_DEVICE* device, u32 kind, char* buffer, u32 length);
// Closes and frees the device: out of the set, timers and posted completions cancelled, queued
// send records released (those with sends in flight end with their send), kept packets and their
// UDP buffers freed, a RESET sent to a peer that was addressed. No callback follows. 0.
int udt_device_close(UDT_DEVICE* device);

// The dispatcher's handlers of the five packets from ip (network order) and port (host order).
// Packets that do not read, name no device, come from another address than the device's, or come
// in the wrong state are dropped: 0 for SYN, RESET and keep-alive, -1 for ACK and DATA. The DATA
// handler clears *buffer when it keeps the UDP buffer.
int udt_handle_syn_cmd(const char* packet, u32 length, u32 ip, u16 port);
int udt_handle_reset_cmd(const char* packet, u32 length, u32 ip, u16 port);
int udt_handle_nat_keepalive_cmd(const char* packet, u32 length, u32 ip, u16 port);
int udt_handle_advance_ack_cmd(const char* packet, u32 length, u32 ip, u16 port);
int udt_handle_advance_data_cmd(char** buffer, u32 length, u32 ip, u16 port);

// ---- state for tests and the layer ----

// UDP buffers the device holds (kept packets), and its send records (waiting and sent).
u32 udt_device_held_buffers(const UDT_DEVICE* device);
u32 udt_device_send_records(const UDT_DEVICE* device);
// What one connection may hold of the layer's pool: (max - min) / 2 UDP buffers, 91 by default.
u32 udt_buffer_share(void);
// The window this device advertises now: its free receive window, at most what its share of the
// pool still holds.
u32 udt_device_advertised_window(const UDT_DEVICE* device);
// Devices in the set, those waiting in state 2, and send records alive in the module.
u32 udt_device_count(void);
u32 udt_half_open_count(void);
u32 udt_live_send_records(void);
// Test seams: the initial sequence of the next device made (later ones follow 64000 apart), and
// the next virtual port.
void udt_set_initial_sequence_base_for_test(u32 base);
void udt_set_next_source_port_for_test(u16 port);
