// Peer-source commands: the peer query shared by the peer hub, the partner-CDN hub and the VIP hub
// (59), the tracker hub's query (22) and the BT hub's torrent-data query (4001), with the readers
// of their answers, which hand peers to the peer sink and then call the query's callback. Queued by
// res_query.h on the devices of their kinds. Engine thread only.
#pragma once

#include "engine/connect/ptl_types.h"
#include "engine/connect/resource.h"  // P2P_FROM
#include "engine/hub/hub_answer.h"
#include "engine/hub/hub_frame.h"
#include "platform/types.h"

enum : u16 {
    PEER_CMD_QUERY_PEER = 59,  // peer hub, partner CDN, VIP hub
    PEER_ANSWER_QUERY_PEER = 60,
    PEER_CMD_QUERY_TRACKER = 22,
    PEER_ANSWER_QUERY_TRACKER = 236,
    PEER_CMD_QUERY_BT_INFO = 4001,
    PEER_ANSWER_QUERY_BT_INFO = 4002,
};

enum {
    PEER_P2P_CAPABILITY = 105,     // the P2P protocol's capability constant, not PEER_CAPABILITY
    PEER_DEFAULT_WANTED = 20,
    PEER_DEFAULT_QUERY_TYPE = 4,
    PEER_VIP_FIRST_QUERY_TYPE = 2, // the VIP hub's first query of a run
    PEER_RESULT_VALUE = 600,       // the fourth place of every peer callback
    PEER_TRACKER_RECORD_SIZE = 34,
};

// The builders take the next sequence of their counter into *seq and fill *out (owned by the caller
// until queued). 0; the allocator's error; -1 when the frame cannot be built.

// 59 (version 65) for a device of `kind` (1, 2 or 10): null ids are sent as 20 zero bytes.
int build_query_peer_res_cmd(u32 kind, const u8* cid, const u8* gcid, u64 file_size, u8 wanted, u8 query_type,
                             HUB_REQUEST* out, u32* seq);
// 22 (version 65): the cookie of the last answer (0 before the first), the peer transport ports.
int build_query_tracker_res_cmd(u32 cookie, const u8* gcid, u64 file_size, u8 wanted, u32 address, u16 value,
                                HUB_REQUEST* out, u32* seq);
// 4001 (version 54, body always 61 bytes): the info hash, the BitTorrent module's two values and
// its flag.
int build_query_bt_info_cmd(const u8* info_hash, u32 value1, i32 flag, u32 value2, HUB_REQUEST* out, u32* seq);

// The answer readers (routed by hub_answer.cpp). A cancelled requester is read by nobody; a wrong
// sequence or a malformed answer hands over no peer and gives the failure callback; each returns 0.

// 60: peers with P2P_FROM 1, 3 on the partner-CDN device, 6 on the VIP-hub device; then
// (requester, 0, result byte, 600). Failure: (requester, -1, 0, 0). A peer record cut short ends
// the peers there (those before it are handed over).
int handle_peer_res_resp(HUB_DEVICE* device, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head, HubFieldReader body);
// 236: peers with P2P_FROM 0, no GCID and size all ones; then (requester, 0, result byte, 600,
// cookie). Failure: (requester, -1, 0, 0, 0).
int handle_tracker_res_resp(HUB_DEVICE* device, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head, HubFieldReader body);
// 4002: (requester, 0, result byte, X, size, CID, GCID, gcid part, BCIDs, BCID length, block size,
// control value); all but the first three 0 for result 0 or X 0. Failure: (requester, 8196, rest 0).
int handle_bt_info_resp(HUB_DEVICE* device, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head, HubFieldReader body);

// The ports request 22 and the tracker announce name: the peer transport layer's bound TCP and UDP
// ports while it runs, else the settings "ptl_setting.tcp_port" (1080) and "ptl_setting.udp_port"
// (3027) it will bind. Either out may be null. 0.
int res_query_get_ptl_ports(u16* tcp_port, u16* udp_port);
// Filled by the peer transport layer at its start with its port getters (0 while a port is not
// bound), emptied (nulls) at its stop.
typedef u16 (*RES_QUERY_PTL_PORT_GETTER)(void);
void res_query_set_ptl_port_getters(RES_QUERY_PTL_PORT_GETTER tcp_port, RES_QUERY_PTL_PORT_GETTER udp_port);

