// DPHub client: the distributed peer hub. The root (kind 13) names the box's region and parent
// node once at start-up (request 21, answer 22); the nodes (kind 14, one short-lived device each)
// answer rc queries (71 with peers in 72, 73 with further nodes in 74). For each requester the
// client walks the nodes breadth-first from the parent, asking no node twice and at most
// DPHUB_MAX_NODES_PER_REQUESTER nodes in all, since answers may name nodes without end. Peers get
// P2P_FROM_DPHUB. Engine thread only.
#pragma once

#include "engine/hub/hub_answer.h"
#include "engine/hub/hub_device.h"
#include "engine/hub/res_query.h"
#include "platform/list.h"
#include "platform/types.h"

enum : u16 {
    DPHUB_CMD_OWNER_NODE = 21,
    DPHUB_ANSWER_OWNER_NODE = 22,
    DPHUB_CMD_RC_QUERY = 71,
    DPHUB_ANSWER_RC_QUERY = 72,
    DPHUB_CMD_RC_NODE_QUERY = 73,
    DPHUB_ANSWER_RC_NODE_QUERY = 74,
};

enum {
    DPHUB_HOST_SIZE = 128,            // a host text holds at most 127 bytes
    DPHUB_IDENTITY_LENGTH = 88,       // the identity block after the parent id
    DPHUB_PARTNER_ID_LENGTH = 8,
    DPHUB_VERSION_FIELD = 64,
    DPHUB_MAX_NODES_PER_REQUESTER = 32,
    DPHUB_ASKER_P2SP = 1,             // also BitTorrent sub-files; eMule tasks of known size ask with 2
    DPHUB_FAMILY_P2SP = 0,
    DPHUB_FAMILY_BT = 1,
    DPHUB_FAMILY_EMULE = 2,
};
// The parent's host while the root has named none: a setting, so that nothing leaves the box
// unless configured ("res_query_setting.dphub_node_addr").
#define DPHUB_DEFAULT_NODE_HOST "127.0.0.1"

typedef struct DPHUB_NODE {
    u32 named_by;  // the node whose answer named it; 0 for the parent
    u32 node_id;
    u8 level;      // 0: rc query 71; 1: rc node query 73; higher levels are asked with 73 too
    u32 host_length;
    char host[DPHUB_HOST_SIZE];
    u16 port;
} DPHUB_NODE;

// DPHUB_STATE: process-wide; parent_id 0 while no owner-node answer has come.
typedef struct DPHUB_STATE {
    u32 last_stamp;
    u32 region_id;
    u32 parent_id;
    char parent_host[DPHUB_HOST_SIZE];
    u16 parent_port;  // 0 means 80
    LIST root_nodes;  // DPHUB_NODE*, from owner-node answers
} DPHUB_STATE;

// A requester's walk through the nodes.
typedef struct DPHUB_QUERY_CONTEXT {
    LIST to_ask;       // DPHUB_NODE*
    LIST host_hashes;  // u32 hashes (stored in the element pointer) of every node ever queued
    u32 seeded;
    u32 peers_added;
    u32 last_value;    // the u16 value of the last rc answer
    u32 nodes_asked;
    u32 retry_timer;
} DPHUB_QUERY_CONTEXT;

// Module start and stop (from the hub-query module). 0.
int init_dphub_module(void);
int uninit_dphub_module(void);
const DPHUB_STATE* dphub_get_state(void);

// The requester's context, made on first use; null only when out of memory. Its walk state lives
// until uninit_dphub_query_context, which the requester calls when it goes.
DPHUB_QUERY_CONTEXT* get_dphub_query_context(RES_QUERY_REQUESTER* requester);
int uninit_dphub_query_context(RES_QUERY_REQUESTER* requester);

// Request 21 on the root device without requester; the callback does nothing with the answer.
int res_query_dphub_root(DPHUB_ROOT_RESULT_CALLBACK callback, u32 region_id, u32 parent_id, u32 last_stamp);
int handle_res_query_notify_dphub_root(i32 result, u16 code, u32 value);

// The first node of every walk: the parent with the root's host and port, or the setting's host
// and port 80 where the root named none. *out is the caller's (yb_free). 0; ERR_OUT_OF_MEMORY.
int dphub_make_parent_node(DPHUB_NODE** out);

// Walks the requester's nodes: every node queued and not yet asked gets its rc query. 8199 while
// the owner node is unknown; 0 or the first error.
int res_query_dphub(RES_QUERY_REQUESTER* requester, DPHUB_RESULT_CALLBACK callback, u16 asker, u32 zero1, u32 zero2,
                    u32 zero3, u64 file_size, u32 block_size, const u8* cid, const u8* gcid, u16 family);

// Builders (the next sequence of their counter into *seq).
int build_dphub_query_owner_node_cmd(u32 region_id, u32 parent_id, u32 last_stamp, HUB_REQUEST* out, u32* seq);
int build_dphub_rc_query_cmd(u16 command, const char* host, u16 port, const u8* cid, const u8* gcid, u64 file_size,
                             u32 block_size, u16 asker, u32 node_id, u16 family, HUB_REQUEST* out, u32* seq);

// The answer readers (routed by hub_answer.cpp); each returns 0.
int handle_query_owner_node_resp(HUB_DEVICE* device, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head,
                                 HubFieldReader body);
int handle_rc_query_resp(HUB_DEVICE* device, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head, HubFieldReader body);
int handle_rc_node_query_resp(HUB_DEVICE* device, HUB_COMMAND* cmd, const HUB_ANSWER_HEAD* head,
                              HubFieldReader body);
