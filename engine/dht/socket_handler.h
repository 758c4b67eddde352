// DHT and KAD socket handler: one UDP socket per instance through the engine sockets. It keeps one
// receive posted and hands every datagram to the instance's packet handler, sends datagrams one
// at a time from a bounded queue (a failed send is tried again three times), and keeps the
// instance's transactions: which lookup (or response sink) waits for the answers to a key, and the
// addresses its datagrams went to. Engine thread only; the instance (dk_manager.h) creates and
// releases it.
#pragma once

#include "async/socket_proxy.h"
#include "engine/dht/dk_instance.h"
#include "platform/list.h"
#include "platform/map.h"
#include "platform/types.h"

enum {
    SH_RECV_BUFFER_SIZE = 4096,
    SH_MAX_RESENDS = 3,                // a datagram goes out at most four times
    SH_TRANSACTION_MAX_PEERS = 1024,   // addresses one key remembers (a lookup visits at most 601)
};

// Called with every non-empty datagram: the sender's address (network order) and port (host
// order). The buffer lives only during the call.
typedef int (*DK_PACKET_HANDLER)(u32 ip, u16 port, char* buffer, u32 length);

struct DK_SOCKET_HANDLER;

// One datagram on its way. It owns the datagram (from yb_malloc).
typedef struct DK_REQUEST_NODE {
    u32 ip;    // network order
    u16 port;  // host order
    u8* datagram;
    u32 length;
    u32 resend_count;
    struct DK_SOCKET_HANDLER* owner;
    u32 by_domain;  // 1: sent to a host name, outside the send queue
} DK_REQUEST_NODE;

// An address a transaction's datagrams went to.
typedef struct DK_PEER_ADDRESS {
    u32 ip;    // network order
    u16 port;  // host order
} DK_PEER_ADDRESS;

// One transaction: the record waiting for the answers to `key` (a FIND_NODE_HANDLER or a
// DK_RESPONSE_SINK, both owned by their lookup) and where its datagrams went.
typedef struct DK_TRANSACTION {
    u32 key;
    void* waiting;
    DK_PEER_ADDRESS* peers;
    u32 peer_count;
    u32 peer_capacity;
} DK_TRANSACTION;

typedef struct DK_SOCKET_HANDLER {
    SOCKET_PROXY_SOCKET socket;  // SOCKET_PROXY_INVALID_SOCKET once closed
    u16 port;                    // the configured port
    u16 bound_port;              // where the bind ended (the socket layer moves a taken port)
    MAP transactions;            // &DK_TRANSACTION::key -> DK_TRANSACTION*, keys as unsigned numbers
    LIST send_queue;             // DK_REQUEST_NODE*, in queue order; the head is with the socket while `sending`
    char* recv_buffer;           // SH_RECV_BUFFER_SIZE bytes
    DK_INSTANCE instance;
    DK_PACKET_HANDLER packet_handler;
    u32 sending;      // 1 while the head of the queue is with the socket
    u32 holds;        // completions still to come: receive, send, sends by name, receive retry
    u32 retry_timer;  // the timer of a receive to post again on the next tick; 0 when none
    u32 released;     // 1 once the instance let go: freed when `holds` reaches 0
    LIST by_domain;   // DK_REQUEST_NODE* sent by host name
} DK_SOCKET_HANDLER;

// Creates the instance's handler: a UDP socket bound to 0.0.0.0:port (the socket layer moves to
// other ports when that one is taken), the receive buffer and the first receive. -1 for an instance
// above 1, an existing handler or a null packet handler; the socket layer's error (the bind's when
// every port tried was taken) or the allocator's, with nothing left behind.
int sh_create(DK_INSTANCE instance, u16 port, DK_PACKET_HANDLER packet_handler);
// The instance's handler, null when none.
DK_SOCKET_HANDLER* sh_ptr(DK_INSTANCE instance);
// The configured port, and the port the socket is bound to (host order); 0 for null.
u16 sh_get_udp_port(const DK_SOCKET_HANDLER* handler);
u16 sh_get_bound_port(const DK_SOCKET_HANDLER* handler);

// Sends `datagram` (from yb_malloc) to ip:port. With a waiting record, the key's transaction is
// registered for it (or found registered for it) and the destination remembered. Returns:
// 0 and 19462 (the key belongs to another record): the handler owns the datagram;
// -1 when more than dk_setting._socket_packet_max_num datagrams wait, or the key already has
// SH_TRANSACTION_MAX_PEERS other destinations; 1624 for a null handler or datagram or length 0;
// the allocator's error; the socket layer's error when it refuses the send: the caller keeps the
// datagram for all of these, and nothing of the call stays in the queue or the transactions.
int sh_send_packet(DK_SOCKET_HANDLER* handler, u32 ip, u16 port, u8* datagram, u32 length, void* waiting, u32 key);
// Sends `datagram` to a host name (port in host order); the socket layer resolves it. 0: the
// handler owns the datagram and frees it once sent; otherwise the caller keeps it (1624 for a null
// argument; the allocator's or the socket layer's error).
int sh_send_packet_by_domain(DK_SOCKET_HANDLER* handler, const char* host, u16 port, u8* datagram, u32 length);

// The record waiting for `key`, null when none (also for a null handler). 0.
int sh_get_resp_handler(DK_SOCKET_HANDLER* handler, u32 key, void** out);
// 1 when a datagram of the transaction `key` went to ip:port (network / host order), else 0.
int sh_resp_sent_to(DK_SOCKET_HANDLER* handler, u32 key, u32 ip, u16 port);
// Removes every transaction waiting with `record`; nothing for a null handler. 0.
int sh_clear_resp_handler(DK_SOCKET_HANDLER* handler, void* record);

// The instance lets go of its handler: the slot is emptied at once, everything outstanding on the
// socket is cancelled, and the handler (socket, queue, transactions, buffer) is freed once the last
// cancelled completion came back (at once when none is outstanding). Nothing without a handler.
int sh_try_destory(DK_INSTANCE instance);
// After the engine thread has ended: frees the handlers still waiting for completions that will
// never come. Never while the engine runs. 0.
int sh_force_close(void);
// Released handlers not yet freed (for the tests of the release).
u32 sh_released_count(void);

// The pool of DK_REQUEST_NODE records, made at module start and destroyed at its stop.
int sh_init_pool(void);
int sh_uninit_pool(void);
