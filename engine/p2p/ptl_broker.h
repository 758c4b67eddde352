// Active brokers: a public box asks a NATed peer, through the peer's super node, to call it back
// over TCP (connect type 11, BROKER2_REQ; the call-back proves its request with a 32-bit random
// sequence) or over reliable UDP (type 9, UDP_BROKER_REQ; the sequence is the call-back's virtual
// port). The passive side (ptl_passive.h) hands the call-back to the waiting device. Called by the
// peer transport layer; engine thread only.
#pragma once

#include "engine/p2p/ptl_interface.h"
#include "platform/peer_id.h"
#include "platform/types.h"

enum {
    PTL_BROKER_INTERVAL_MS = 6000,
    PTL_BROKER_RESENDS = 2,  // the request goes 3 times; the third firing fails the connect
};

enum PTL_BROKER_PHASE {
    PTL_BROKER_FINDING_SN = 0,  // asking for the peer's super node
    PTL_BROKER_REQUESTED = 1,   // the request went to it: a call-back may come
};

typedef struct PTL_ACTIVE_BROKER_DATA {
    PTL_DEVICE* owner;  // null once detached (the device was closed)
    u32 broker_seq;
    u32 timer_id;
    u32 attempts;
    u32 sn_ip;    // network order
    u16 sn_port;  // host order
    char peer_id[PEER_ID_SIZE];  // the wanted peer, 16 bytes
    u32 phase;    // PTL_BROKER_PHASE
    u32 serial;   // the record's own, for its timer and its super-node request
    void* claimed_by;  // the passive side's record of the TCP call-back being answered for it
} PTL_ACTIVE_BROKER_DATA;

// Empty sets; the UDP broker's sequence starts at a random value. The uninits cancel every timer
// and free every record without calling anybody. 0.
int ptl_init_active_tcp_broker(void);
int ptl_uninit_active_tcp_broker(void);
int ptl_init_active_udp_broker(void);
int ptl_uninit_active_udp_broker(void);
// After the engine thread has ended: frees the records. 0.
int ptl_force_close_active_brokers(void);

// Starts the request for `device` (no transport, connect type 11 or 9) towards peer_id (16 bytes).
// 0: the owner later gets its connect callback. ERR_INVALID_ARGUMENT, ERR_OUT_OF_MEMORY, the
// super-node request's error: no callback follows.
int ptl_active_tcp_broker(PTL_DEVICE* device, const char* peer_id);
int ptl_active_udp_broker(PTL_DEVICE* device, const char* peer_id);
// The device is being closed before its call-back: its request is detached (a late call-back only
// ends it). 0.
int ptl_cancel_active_tcp_broker_req(PTL_DEVICE* device);
int ptl_cancel_active_udp_broker_req(PTL_DEVICE* device);

// The request of a sequence (null when none), for the passive side's call-backs; erasing frees it
// without calling anybody.
PTL_ACTIVE_BROKER_DATA* ptl_find_active_tcp_broker_data(u32 broker_seq);
PTL_ACTIVE_BROKER_DATA* ptl_find_active_udp_broker_data(u32 broker_seq);
int ptl_erase_active_tcp_broker_data(PTL_ACTIVE_BROKER_DATA* record);
int ptl_erase_active_udp_broker_data(PTL_ACTIVE_BROKER_DATA* record);

// Records alive.
u32 ptl_active_tcp_broker_count(void);
u32 ptl_active_udp_broker_count(void);
