// The peer transport layer's side of its commands: the addresses of the directory and ping
// servers, one sender per command (build, then send on the shared UDP socket or a TCP device), and
// the dispatcher that reads each received datagram and hands it, with its sender's address, to
// the handler of its code. Engine thread only.
#pragma once

#include "engine/p2p/ptl_cmd.h"
#include "platform/types.h"

struct PTL_DEVICE;

enum {
    PTL_DEFAULT_SERVER_PORT = 8000,
    PTL_SERVER_HOST_SIZE = 128,
};

// Reads "p2p_setting.net_server_addr" / "p2p_setting.net_server_port" (the directory server) and
// "ptl_setting.ping_server_addr" / "ptl_setting.ping_server_port" (the ping server); the hosts
// default to "127.0.0.1", the ports to 8000. 0.
int ptl_init_cmd_sender(void);
// The server addresses read at start (host names, ports in host order).
const char* ptl_get_net_server_host(void);
u16 ptl_get_net_server_port(void);
const char* ptl_get_ping_server_host(void);
u16 ptl_get_ping_server_port(void);
// 1 when ip (network order) and port (host order) are the directory server's: its port, and an
// address a request to it went to (a host name as it was resolved for the request, or as the host
// cache resolves it now). The directory's answers are taken only from there.
int ptl_is_from_net_server(u32 ip, u16 port);

// ---- senders ----
// Each builds its command with the box's own values (peer id, local address, the layer's ports)
// and sends it; the result is the send's (the buffer is freed by the send or on failure), or the
// builder's. Addresses are IPv4 in network order, ports in host order.

int ptl_send_get_peersn_cmd(const char* wanted_peer_id);           // to the directory server
int ptl_send_get_mysn_cmd(const char* leaving_sn_peer_id);         // to the directory server; null: none
int ptl_send_ping_sn_cmd(u32 ip, u16 port);
int ptl_send_nn2sn_logout_cmd(u32 ip, u16 port);
int ptl_send_icallsomeone_cmd(const char* wanted_peer_id, u16 own_virtual_port, u32 ip, u16 port);
// To port 1, then to port 2 when it differs from port 1, then to port 3 when it differs from both,
// all at ip; a port 0 names no destination and is passed over. The first failing send's error
// (the others are still tried).
int ptl_send_punch_hole_cmd(u16 sender_port, u16 receiver_port, u32 ip, u16 port1, u16 port2, u16 port3);
int ptl_send_broker2_req_cmd(u32 broker_seq, const char* wanted_peer_id, u32 ip, u16 port);
int ptl_send_udp_broker_req_cmd(u32 broker_seq, const char* wanted_peer_id, u32 ip, u16 port);
int ptl_send_ping_cmd(void);    // to the ping server
int ptl_send_logout_cmd(void);  // to the ping server
// TRANSFER_LAYER_CONTROL_RESP on a TCP device; its send callback follows.
int ptl_send_transfer_layer_control_resp_cmd(PTL_DEVICE* device, u32 result);

// ---- dispatcher ----

// The handlers of received commands. Each gets the command as its reader read it and the sender's
// address; the reliable-UDP packets (6, 7, 8, 17, 18) come raw, with the address of the pointer
// to their UDP buffer, which a handler that keeps the buffer clears. An empty slot drops the
// command once it has been read. The result is the dispatcher's.
typedef struct PTL_RECV_HANDLERS {
    int (*someonecallyou)(const PTL_SOMEONECALLYOU_CMD* cmd, u32 ip, u16 port);          // 4
    int (*punch_hole)(const PTL_PUNCH_HOLE_CMD* cmd, u32 ip, u16 port);                  // 5
    int (*udt_packet)(u8 code, char** buffer, u32 length, u32 ip, u16 port);              // 6, 7, 8, 17, 18
    // A SYN (6) is shown here first, raw, before the reliable UDP takes it: the punch hole's
    // bookkeeping. Its result is not used.
    int (*udt_syn_seen)(const char* packet, u32 length, u32 ip, u16 port);                // 6
    int (*sn2nn_logout)(const PTL_SN_PEER_ID_CMD* cmd, u32 ip, u16 port);                // 11
    int (*broker2)(const PTL_BROKER2_CMD* cmd, u32 ip, u16 port);                        // 131
    int (*udp_broker)(const PTL_UDP_BROKER_CMD* cmd, u32 ip, u16 port);                  // 135
    int (*icallsomeone_resp)(const PTL_ICALLSOMEONE_RESP_CMD* cmd, u32 ip, u16 port);    // 252
    int (*ping_sn_resp)(const PTL_SN_PEER_ID_CMD* cmd, u32 ip, u16 port);                // 253
    int (*get_mysn_resp)(const PTL_GET_MYSN_RESP_CMD* cmd, u32 ip, u16 port);            // 254
    int (*get_peersn_resp)(const PTL_GET_PEERSN_RESP_CMD* cmd, u32 ip, u16 port);        // 255
} PTL_RECV_HANDLERS;

// The layer's table: the modules of the layer fill their slots when they start and empty them
// when they stop.
PTL_RECV_HANDLERS* ptl_get_recv_handlers(void);

// Reads one received datagram at *buffer (length bytes, from ip in network order and port in host
// order) and hands it on. 0 for an ignored code (9, 111) or an empty slot; PTL_ERR_OLD_VERSION
// below version 50; PTL_ERR_UNKNOWN_CMD for another code; the reader's refusal (-1, or
// P2P_ERR_BAD_CMD); else the handler's result. Nothing is answered to the sender.
int ptl_handle_recv_cmd(char** buffer, u32 length, u32 ip, u16 port);
