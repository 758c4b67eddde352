// Passive side of the peer transport layer: the listening TCP socket and the connections that arrive
// on it, as reliable-UDP SYN requests or as the box's call-backs for its peers' broker requests,
// each held until its first command: a TCP broker control command (132) hands its connection to the
// box's waiting request, any other goes to the P2P module's accept function. Engine thread only;
// the force close runs after the engine thread has ended.
#pragma once

#include "async/socket_proxy.h"
#include "engine/p2p/ptl_cmd.h"
#include "engine/p2p/ptl_interface.h"
#include "engine/p2p/udt_packet.h"
#include "platform/types.h"

enum {
    PTL_ACCEPT_BUFFER_SIZE = PTL_FIRST_CMD_BUFFER_SIZE,
    PTL_LISTEN_BACKLOG = 10,
};

// One accepted connection until its first command is handed on.
typedef struct PTL_ACCEPT_DATA {
    PTL_DEVICE* device;  // null once the P2P module took it
    u8 buffer[PTL_ACCEPT_BUFFER_SIZE];
    u32 received;
    u32 broker_key;  // the TCP broker sequence of a control command, or a UDP call-back's virtual port
} PTL_ACCEPT_DATA;

// The accept set, the listening socket (every interface, "ptl_setting.tcp_port", 1080; 0 lets the
// system choose; backlog 10) and its first accept. 0, or the creation, bind, read-back or listen
// error (the socket is closed again).
int ptl_create_passive_connect(void);
// Removes every accept record and cancels the pending accept (the listening socket closes once it
// has ended). 0.
int ptl_close_passive_connect(void);
// After the engine thread has ended: closes the listening socket when still open and frees the
// records left (their devices end with the TCP devices' force close). 0.
int ptl_force_close_passive_connect(void);
// A reliable-UDP SYN request that matches no device, from ip (network order) and port (host order).
// Addressed to the passive side (receiver port 0), or on a box with a private address: a new
// accepted connection (connect type 6 behind a NAT, else 4) whose device opens passively and whose
// first command is read once it is established. A public box's SYN to another port is the call-back
// of its UDP broker request of that sequence: the reliable-UDP device opens passively on the
// request's own device (whose owner hears once it is established) and the request ends; a SYN that
// no waiting request of the same peer (by its peer-id hash) answers is dropped. 0, or what failed
// (nothing is kept then).
int ptl_accept_udt_passvie_connect(const UDT_SYN_PACKET* syn, u32 ip, u16 port);

struct PTL_PASSIVE_UDP_BROKER_DATA;
struct PTL_PASSIVE_TCP_BROKER_DATA;
// The passive brokers' call-backs become accepted connections. UDP: a device of connect type 8
// whose reliable-UDP device (a new local virtual port, the caller's virtual port, the hash of the
// caller's peer id) opens actively to the caller; its first command is read once it is up. TCP:
// the record's connected TCP transport moves to a device of connect type 10 whose first command is
// read next; the record keeps its empty device. 0, or what failed (nothing is kept then).
int ptl_accept_passive_udp_broker_connect(const struct PTL_PASSIVE_UDP_BROKER_DATA* record);
int ptl_accept_passive_tcp_broker_connect(struct PTL_PASSIVE_TCP_BROKER_DATA* record);

// The port the listening socket is bound to (host order), 0 when none.
u16 ptl_passive_listen_port(void);

// Out of the set; its device (when it still has one) closed and destroyed, or destroyed by the
// passive close callback once a pending close has ended; the record freed. A UDP call-back's
// connection (connect type 8) ends its passive broker records first. 0.
int ptl_erase_ptl_accept_data(PTL_ACCEPT_DATA* record);
// Records in the accept set.
u32 ptl_accept_data_count(void);

// The passive callback table: connect (a connection is ready: its first command is read), send,
// receive command, and notify-closed (destroys the device).
int ptl_passive_connect_callback(int result, PTL_DEVICE* device);
int ptl_passive_send_callback(int result, PTL_DEVICE* device, u32 length);
int ptl_passive_recv_callback(int result, PTL_DEVICE* device, u32 length);
int ptl_passive_close_callback(PTL_DEVICE* device);
