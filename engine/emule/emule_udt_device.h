// The eMule reliable UDP: a byte stream to a low-id eMule peer in 0xF1 datagrams on the module's UDP
// socket, set up by a traversal through the rendezvous server (emule_nat_server.h). One device per
// connection, kept in a set by the peer's user hash; segments of at most 1286 bytes, numbered from
// 1, acknowledged one by one, resent on time-out and after three duplicate ACKs. Received segments
// stay in the UDP buffers they came in until delivered. Every completion is posted as an engine
// message, so an owner may close its device inside a callback. Engine thread only; the eMule module
// starts it, the socket device (emule_socket_device.h) owns the devices.
#pragma once

#include "platform/list.h"
#include "platform/set.h"
#include "platform/types.h"
#include "engine/emule/emule_udt_packet.h"

struct EMULE_SOCKET_DEVICE;
struct EMULE_TRANSFER;

enum EMULE_UDT_STATE {
    EMULE_UDT_STATE_NEW = 0,
    EMULE_UDT_STATE_TRAVERSING = 1,
    EMULE_UDT_STATE_CONNECTED = 2,
    EMULE_UDT_STATE_RESET = 3,
};

enum {
    EMULE_UDT_TICK_MS = 30,
    EMULE_UDT_KEEP_ALIVE_S = 20,
    EMULE_UDT_RECV_WINDOW = 24576,      // bytes a connection buffers at most (and one next segment), as it advertises
    EMULE_UDT_RECV_SET_LIMIT = 64,      // beyond this many kept segments only near ones are kept
    EMULE_UDT_RECV_NEAR = 25,
    EMULE_UDT_PEER_WINDOW = 8192,
    EMULE_UDT_CONGESTION_WINDOW = 512,
    EMULE_UDT_THRESHOLD = 65535,
    EMULE_UDT_MIN_WINDOW = 1300,
    EMULE_UDT_TIMEOUT_MS = 1721,
    EMULE_UDT_MIN_TIMEOUT_MS = 25,
    EMULE_UDT_RTT_VARIATION_MS = 3,
    EMULE_UDT_MAX_BACKOFF = 6,          // time-out << 6 at most
    EMULE_UDT_DUPLICATE_ACKS = 3,
};

typedef struct EMULE_UDT_SEGMENT {
    u32 number;
    u32 send_time;       // ms of the last send
    u32 length;          // payload bytes
    u32 sends;
    u32 limited;         // through the upload limiter
    u8 packet[EMULE_UDT_MAX_DATAGRAM];  // DATA head and payload
} EMULE_UDT_SEGMENT;

typedef struct EMULE_UDT_SEND_REQUEST {
    char* buffer;        // the caller's, given back by the send callback
    u32 length;
    LIST segments;       // not yet sent once
    u32 limited;
} EMULE_UDT_SEND_REQUEST;

typedef struct EMULE_UDT_SEND_QUEUE {
    LIST pending;        // EMULE_UDT_SEND_REQUEST
    LIST in_flight;      // EMULE_UDT_SEGMENT, in sending order
    EMULE_UDT_SEND_REQUEST* current;
    struct EMULE_UDT_DEVICE* device;
    u32 last_number;
    u32 peer_window;
    u32 window;          // congestion window
    u32 threshold;
    u32 in_flight_bytes;
    u32 completion_id;   // posted send completion, 0 when none
    u32 duplicates;
    u32 timeout;         // ms
    u32 backoff;
    u32 srtt;
    u32 rtt_variation;
    u32 last_ack;        // ms of the last ACK (or of the connection), for the closed-window probe
} EMULE_UDT_SEND_QUEUE;

typedef struct EMULE_UDT_RECV_BUFFER {
    u32 number;
    char* udp_buffer;    // from the UDP-buffer pool, freed with the record
    const u8* payload;
    u32 length;
} EMULE_UDT_RECV_BUFFER;

typedef struct EMULE_UDT_RECV_QUEUE {
    char* buffer;        // the pending receive, or null
    u32 requested;
    u32 filled;
    u32 kind;            // the socket device's command/data flag
    u32 completion_id;
    struct EMULE_UDT_DEVICE* device;
    SET kept;            // EMULE_UDT_RECV_BUFFER by segment number
    u32 next;            // next expected segment number
    u32 taken;           // bytes already taken from the lowest kept segment
    u32 buffered;        // payload bytes of all kept segments
} EMULE_UDT_RECV_QUEUE;

typedef struct EMULE_UDT_DEVICE {
    u8 peer_hash[EMULE_UDT_HASH_SIZE];
    u32 connection_id;
    struct EMULE_TRANSFER* traversal;  // while the traversal runs
    u32 state;
    u32 peer_ip;         // network order
    u32 peer_port;       // host order
    EMULE_UDT_SEND_QUEUE* send_queue;
    EMULE_UDT_RECV_QUEUE* recv_queue;
    struct EMULE_SOCKET_DEVICE* owner;
    u32 timer_id;        // the 30-ms tick
    u32 last_activity;   // s
    u32 last_keep_alive; // s
    u32 keep_alive_sent; // at least one keep-alive went out
    u32 in_set;
    u32 close_id;        // the posted close callback
    u32 closed;
} EMULE_UDT_DEVICE;

// Empty device set; the module start calls it before the rendezvous registration. The uninit
// forgets the set (devices are closed by their owners). 0.
int emule_udt_device_pool_init(void);
int emule_udt_device_pool_uninit(void);

// A zeroed device from the pool in state 0, owned by `owner`. 1025.
int emule_udt_device_create(EMULE_UDT_DEVICE** out, struct EMULE_SOCKET_DEVICE* owner);
// Back to the pool; only after the close callback ran (or before a connect). 0.
int emule_udt_device_destroy(EMULE_UDT_DEVICE* device);
// State 1 with a random connection id, the device enters the set under the peer's hash and a
// traversal through the rendezvous server starts. 1624 for a device not new; 1274 when a device
// for the hash exists already; the traversal's error (the device left the set again).
int emule_udt_device_connect(EMULE_UDT_DEVICE* device, const u8* peer_hash);
// Appends a send of the caller's buffer and sends what the windows allow. The socket device's send
// callback gives the buffer back: 0 once every byte went out once, -2 when the device closes first.
// -1 when not connected; 1025.
int emule_udt_device_send(EMULE_UDT_DEVICE* device, char* buffer, u32 length, u32 limited);
// Exactly length bytes into buffer (one receive at a time); the socket device's receive callback
// once all are in. -1 when not connected or a receive is pending.
int emule_udt_device_recv(EMULE_UDT_DEVICE* device, char* buffer, u32 length, u32 kind);
// Leaves the set, ends the tick and the traversal, gives back every pending send (-2) and every
// kept segment; the socket device's close callback follows as a posted message. 0.
int emule_udt_device_close(EMULE_UDT_DEVICE* device);
// After the engine has ended: what close frees, freed at once with the device; no callback. 0.
int emule_udt_device_force_close(EMULE_UDT_DEVICE* device);

// The dispatcher of every 0xF1 datagram of the UDP socket (ip network order, port host order).
// *buffer is cleared when a kept DATA segment took the buffer; else the caller frees it.
int emule_recv_udt_cmd(char** buffer, u32 length, u32 ip, u16 port);

// Lookups: by address and connection id (0 matches any id), by the peer's user hash.
EMULE_UDT_DEVICE* emule_udt_device_find(u32 ip, u32 port, u32 connection_id);
EMULE_UDT_DEVICE* emule_udt_device_find_by_conn_id(const u8* peer_hash);

// The end of a traversal: the transfer is closed and dropped; a non-zero result goes to the
// socket device's connect callback (the device stays in state 1 for its owner to close).
int emule_udt_device_notify_traverse(EMULE_UDT_DEVICE* device, int result);

// The transport table of the socket devices over the reliable UDP.
const struct EMULE_TRANSPORT_OPS* emule_udt_transport_ops(void);

// One datagram of the reliable UDP (a copy is sent; ip network order, port host order), through
// the upload limiter when limited is set. -1 without address; 1025; the socket's error.
int emule_udt_send_datagram(const u8* bytes, u32 length, u32 ip, u16 port, u32 limited);
// Test seam: the datagrams of emule_udt_send_datagram go to `sender` instead of the UDP socket (null restores it). The sender
// gets a copy it must free with yb_free.
typedef int (*EMULE_UDT_SENDER)(char* datagram, u32 length, u32 ip, u16 port, u32 limited);
void emule_udt_set_sender_for_test(EMULE_UDT_SENDER sender);
// Test seam for the fuzz target, which runs without engine loop: the device enters the set under
// peer_hash with the connection id and address in `state` (1: with a traversal that was not
// started; 2: with its queues). 0 or the set's error.
int emule_udt_device_place_for_test(EMULE_UDT_DEVICE* device, const u8* peer_hash, u32 connection_id, u32 state,
                                    u32 ip, u16 port);
// Devices in the set.
u32 emule_udt_device_count(void);
