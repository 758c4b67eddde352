// Super-node client, first half: keeps the box registered with a super node of its own (GET_MYSN to
// the directory, repeated with back-off while unanswered; PING_SN every 45 s; given up after four
// unanswered pings or the node's logout). Answers count only from the directory's address, the
// node's own datagrams only from the registered node. Started and stopped by the peer transport
// layer; engine thread only.
#pragma once

#include "engine/p2p/ptl_cmd.h"
#include "platform/peer_id.h"
#include "platform/types.h"

enum {
    PTL_PING_SN_INTERVAL_MS = 45000,
    PTL_MAX_UNANSWERED_PINGS = 4,     // the super node is given up when the count exceeds this
    PTL_GET_MYSN_FIRST_RETRY_MS = 10000,  // an unanswered GET_MYSN goes again after 10, 20, 40 ... s
    PTL_GET_MYSN_MAX_RETRY_MS = 300000,   // then every 300 s
};

enum PTL_MYSN_STATE {
    PTL_MYSN_NONE = 0,
    PTL_MYSN_REGISTERED = 1,
};

// The box's super node. Clearing it sets everything to 0.
typedef struct PTL_MYSN_INFO {
    u32 state;                       // PTL_MYSN_STATE
    char sn_peer_id[PEER_ID_SIZE];   // 16 bytes (may hold zero bytes) and a terminator
    u32 sn_ip;                       // network order
    u16 sn_port;                     // host order
    u32 ping_timer;
    u32 unanswered_pings;
} PTL_MYSN_INFO;

// Clears the record, fills the dispatcher's slots of 254, 253 and 11, sends GET_MYSN without a
// super node to leave and starts its repeat. The send's result (the layer's start fails with it).
int ptl_start_intranet_manager(void);
// When registered, NN2SN_LOGOUT to the super node; the ping timer and the GET_MYSN repeat are
// cancelled and the record cleared. No new registration follows. 0.
int ptl_stop_intranet_manager(void);
// The layer's stop: what ptl_stop_intranet_manager leaves running is cancelled without sending
// anything, and the dispatcher's slots are emptied. 0.
int ptl_uninit_intranet_manager(void);

const PTL_MYSN_INFO* ptl_get_mysn_info(void);
// 1 while the box is registered and ip (network order) and port (host order) are its super node's.
int ptl_is_from_my_sn(u32 ip, u16 port);
// 1 while a GET_MYSN waits for its answer (its repeat timer runs).
int ptl_is_mysn_requested(void);

// Handlers of the dispatcher. GET_MYSN_RESP registers the box when it comes from the directory,
// has result 1 and a super node, and the box is not registered yet: PING_SN goes to the node at
// once (its send error is returned and the box stays unregistered), then every 45 s. PING_SN_RESP
// naming the registered node clears the unanswered count; SN2NN_LOGOUT gives the node up. 0 for
// what is dropped.
int ptl_recv_get_mysn_resp_cmd(const PTL_GET_MYSN_RESP_CMD* cmd, u32 ip, u16 port);
int ptl_recv_ping_sn_resp_cmd(const PTL_SN_PEER_ID_CMD* cmd, u32 ip, u16 port);
int ptl_recv_sn2nn_logout_cmd(const PTL_SN_PEER_ID_CMD* cmd, u32 ip, u16 port);
