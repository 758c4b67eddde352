// Passive brokers: the box behind a NAT calls back a public peer that asked through the box's super
// node (BROKER2: TCP with the caller's sequence, an accepted connection of type 10 once answered;
// UDP_BROKER: a reliable-UDP open, type 8, remembered 600 s against repeats). Taken only from the
// registered super node. Called by the dispatcher and the passive side; engine thread only.
#pragma once

#include "engine/p2p/ptl_cmd.h"
#include "engine/p2p/ptl_interface.h"
#include "platform/peer_id.h"
#include "platform/types.h"

enum {
    PTL_PASSIVE_UDP_BROKER_KEEP_S = 600,
    PTL_MAX_PASSIVE_BROKERS = 64,
};

// One TCP call-back under way. Its device (the box's own, owner this record) is null once the
// connection was handed to the passive side.
typedef struct PTL_PASSIVE_TCP_BROKER_DATA {
    PTL_DEVICE* device;
    u32 broker_seq;
    u32 caller_ip;    // network order
    u16 caller_port;  // TCP, host order
    u8 answer[PTL_TRANSFER_LAYER_CONTROL_RESP_SIZE];
} PTL_PASSIVE_TCP_BROKER_DATA;

// One UDP call-back made, keyed by the caller's virtual port and peer id.
typedef struct PTL_PASSIVE_UDP_BROKER_DATA {
    u32 caller_virtual_port;
    u32 caller_ip;        // network order
    u16 caller_udp_port;  // host order
    char caller_peer_id[PEER_ID_SIZE];  // 16 bytes
    u32 received_ms;      // engine clock (ms)
} PTL_PASSIVE_UDP_BROKER_DATA;

// Empty sets and the dispatcher's slots (131, 135). The uninits free every record without calling
// anybody (a TCP call-back's connection is closed) and empty the slots. 0.
int ptl_init_passive_tcp_broker(void);
int ptl_uninit_passive_tcp_broker(void);
int ptl_init_passive_udp_broker(void);
int ptl_uninit_passive_udp_broker(void);
// After the engine thread has ended: frees the records (their devices' transports are gone). 0.
int ptl_force_close_passive_brokers(void);

// Handlers of the dispatcher.
int ptl_passive_tcp_broker(const PTL_BROKER2_CMD* cmd, u32 ip, u16 port);
int ptl_passive_udp_broker(const PTL_UDP_BROKER_CMD* cmd, u32 ip, u16 port);

// A connection of connect type 8 to this caller (virtual port, peer-id hash) has ended: its records
// go, and with them every record older than 600 s.
void ptl_passive_udp_broker_connection_ended(u32 caller_virtual_port, u32 caller_hash);

// Records alive.
u32 ptl_passive_tcp_broker_count(void);
u32 ptl_passive_udp_broker_count(void);
