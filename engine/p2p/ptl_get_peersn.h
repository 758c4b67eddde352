// Records of the get-peer-SN service of the super-node client: one per waiting request for a
// peer's super node, one per remembered answer. The layer's pools (ptl_memory.h) hand them out.
// Engine thread only.
#pragma once

#include "platform/peer_id.h"
#include "platform/types.h"

// (result, super node's IPv4, its port, user value): 0 found; the not-found code; MSG_TIMEOUT
// when the directory never answered; MSG_CANCELLED. The address is 0 unless the result is 0.
typedef void (*PTL_GET_PEERSN_CALLBACK)(int result, u32 sn_ip, u16 sn_port, void* user);

enum PTL_GET_PEERSN_STATE {
    PTL_GET_PEERSN_SENT = 0,        // asked the directory
    PTL_GET_PEERSN_FROM_CACHE = 1,  // being served from the cache
    PTL_GET_PEERSN_CANCELLED = 2,
};

typedef struct PTL_GET_PEERSN_DATA {
    char peer_id[PEER_ID_SIZE];
    PTL_GET_PEERSN_CALLBACK callback;
    void* user;
    u32 state;         // PTL_GET_PEERSN_STATE
    u32 last_send_ms;
    u32 sends;
    u32 msg_id;        // of a posted message, 0 when none
} PTL_GET_PEERSN_DATA;

typedef struct PTL_PEERSN_CACHE_DATA {
    char peer_id[PEER_ID_SIZE];
    u32 sn_ip;
    u16 sn_port;
    u32 stamp_ms;
} PTL_PEERSN_CACHE_DATA;
