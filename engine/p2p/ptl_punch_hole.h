// Punch hole (connect type 7): two boxes behind NATs open a reliable-UDP connection through the
// holes their own datagrams make: the active box asks the peer's super node to introduce it
// (ICALLSOMEONE) and sends SYNs to the peer's ports, the passive one sends PUNCH_HOLE to the
// caller's (SOMEONECALLYOU). Called by the peer transport layer and its dispatcher; engine thread.
#pragma once

#include "engine/p2p/ptl_cmd.h"
#include "engine/p2p/udt.h"
#include "platform/peer_id.h"
#include "platform/types.h"

enum {
    PTL_ICALL_INTERVAL_MS = 10000,
    PTL_ICALL_RESENDS = 2,            // the i-call goes 3 times; the third firing fails the connect
    PTL_PUNCH_SYN_INTERVAL_MS = 4000,
    PTL_PUNCH_SYN_RESENDS = 9,        // 10 rounds of SYNs; the tenth firing fails the connect
    PTL_PASSIVE_PUNCH_INTERVAL_MS = 5000,
    PTL_PASSIVE_PUNCH_RESENDS = 9,    // 10 PUNCH_HOLE sendings; the tenth firing ends the record
    PTL_PEER_ID_MATCH_OFFLINE = 12,   // an offline answer names the peer by its first 12 bytes
    PTL_MAX_PASSIVE_PUNCH_HOLES = 64, // callers served at once; more SOMEONECALLYOU are dropped
};

enum PTL_ACTIVE_PUNCH_PHASE {
    PTL_PUNCH_FINDING_SN = 0,  // asking for the peer's super node
    PTL_PUNCH_ICALL = 1,       // ICALLSOMEONE sent to it
    PTL_PUNCH_SYN = 2,         // the peer's address known: SYN rounds
};

// One waiting UDT_DEVICE of connect type 7, keyed like it: {local virtual port, 0, peer-id hash}.
typedef struct PTL_ACTIVE_PUNCH_HOLE_DATA {
    UDT_CONN_ID id;
    char peer_id[PEER_ID_SIZE];
    u32 attempts;
    u32 timer_id;
    u32 ip;     // the super node's, then the peer's (network order)
    u16 port;   // the super node's, then the peer's port 1
    u16 port2;
    u16 port3;
    u32 have_super_node;
    u32 phase;           // PTL_ACTIVE_PUNCH_PHASE
    UDT_DEVICE* device;  // alive while the device set holds it under the key with this serial
    u32 device_serial;
    u32 serial;          // the record's own, for its timer and its super-node request
} PTL_ACTIVE_PUNCH_HOLE_DATA;

// One caller being punched to, keyed {0, caller's virtual port, hash of the caller's peer id}.
typedef struct PTL_PASSIVE_PUNCH_HOLE_DATA {
    UDT_CONN_ID id;
    u32 caller_ip;
    u16 port1;
    u16 port2;
    u16 port3;
    u32 attempts;
    u32 timer_id;
    u32 serial;
} PTL_PASSIVE_PUNCH_HOLE_DATA;

// Empty sets, the dispatcher's slots (4, 5, 252 and the SYN bookkeeping). The uninits cancel every
// timer and free every record without calling anybody, and empty the slots. 0.
int ptl_init_active_punch_hole(void);
int ptl_uninit_active_punch_hole(void);
int ptl_init_passive_punch_hole(void);
int ptl_uninit_passive_punch_hole(void);
// After the engine thread has ended: frees the records. 0.
int ptl_force_close_punch_hole(void);

// Starts the punch hole for `device` (state 0, remote virtual port 0, made by ptl_connect) towards
// peer_id (16 bytes). 0: the device's owner later gets its connect callback (0 once the UDT
// connection is up, else a failure). ERR_INVALID_ARGUMENT; 1274 for a device already punching;
// ERR_OUT_OF_MEMORY; the super-node request's error: no callback follows.
int ptl_active_punch_hole(UDT_DEVICE* device, const char* peer_id);

// Handlers of the dispatcher.
int ptl_recv_icallsomeone_resp_cmd(const PTL_ICALLSOMEONE_RESP_CMD* cmd, u32 ip, u16 port);
int ptl_recv_punch_hole_cmd(const PTL_PUNCH_HOLE_CMD* cmd, u32 ip, u16 port);
int ptl_recv_someonecallyou_cmd(const PTL_SOMEONECALLYOU_CMD* cmd, u32 ip, u16 port);
// A UDT SYN while the box's address is private: an answer (flag 1) to the active side's probes
// opens its hole, a request (flag 0) ends the passive record of its caller. Then UDT takes it.
int ptl_punch_hole_syn_seen(const char* packet, u32 length, u32 ip, u16 port);
int ptl_remove_active_punch_hole_data(const UDT_SYN_PACKET* syn, u32 ip, u16 port);
int ptl_remove_passive_punch_hole_data(const UDT_SYN_PACKET* syn);

// Records alive.
u32 ptl_active_punch_hole_count(void);
u32 ptl_passive_punch_hole_count(void);
