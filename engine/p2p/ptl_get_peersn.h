// Super-node client, second half: finds the super node through which a peer is reachable for the
// punch hole and the brokers (GET_PEERSN to the directory, answers taken only from its address and
// cached). Each request's callback comes exactly once, from an engine message or timer, never inside
// ptl_get_peersn. The layer's pools (ptl_memory.h) hand out the records. Engine thread only.
#pragma once

#include "engine/p2p/ptl_cmd.h"
#include "platform/peer_id.h"
#include "platform/types.h"

// (result, super node's IPv4, its port, user value): 0 found; PTL_ERR_PEERSN_NOT_FOUND; MSG_TIMEOUT
// when the directory never answered; MSG_CANCELLED. The address is 0 unless the result is 0.
typedef void (*PTL_GET_PEERSN_CALLBACK)(int result, u32 sn_ip, u16 sn_port, void* user);

enum PTL_GET_PEERSN_STATE {
    PTL_GET_PEERSN_SENT = 0,        // asked the directory
    PTL_GET_PEERSN_FROM_CACHE = 1,  // being served from the cache
    PTL_GET_PEERSN_CANCELLED = 2,
};

enum {
    PTL_DEFAULT_PEERSN_REQ_TIMEOUT_MS = 10000,
    PTL_DEFAULT_CACHE_PEERSN_TIMEOUT_MS = 120000,
    PTL_GET_PEERSN_MAX_SENDS = 5,
    PTL_PEERSN_CACHE_PRUNE_ABOVE = 199,  // the prune removes stale entries only above this many
    PTL_PEERSN_CACHE_MAX = 1024,         // a new entry beyond this replaces the oldest
    PTL_GET_PEERSN_MAX_WAITING = 256,    // requests waiting at once
};

// Peer ids are 16 bytes that may hold zero bytes, compared whole; the terminator is extra.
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

// Reads the two settings, empties the request set and the cache, fills the dispatcher's slot of
// 255 and starts the request check and the cache prune. 0 or the timer's error.
int ptl_init_get_peersn(void);
// Every waiting request gets MSG_CANCELLED (its posted message cancelled) and is freed, the cache
// is emptied, both timers are cancelled and the slot emptied. 0.
int ptl_uninit_get_peersn(void);
// After the engine thread has ended: frees what is left without calling anybody. 0.
int ptl_force_close_get_peersn(void);

// Asks for the super node of peer_id (16 bytes). Served from a fresh cache entry by a posted
// message, else GET_PEERSN goes to the directory. 0: the callback follows. The first send's error:
// the request waits all the same (the check sends again) and its callback follows. No callback
// follows for ERR_INVALID_ARGUMENT, the set's error for a second request of the same peer id and
// user value (1274), or ERR_OUT_OF_MEMORY (no record, or PTL_GET_PEERSN_MAX_WAITING waiting).
int ptl_get_peersn(const char* peer_id, PTL_GET_PEERSN_CALLBACK callback, void* user);
// 1 while a request of this peer id and user value waits (its callback is still to come).
int ptl_get_peersn_is_waiting(const char* peer_id, void* user);

// GET_PEERSN_RESP from the directory: the first waiting request for its peer id gets 0 and the
// address (result 1) or PTL_ERR_PEERSN_NOT_FOUND; a found answer is cached. From anyone else, or
// matching no request: dropped (a found answer is still cached only when it served one). 0.
int ptl_recv_get_peersn_resp_cmd(const PTL_GET_PEERSN_RESP_CMD* cmd, u32 ip, u16 port);

// Waiting requests and cache entries.
u32 ptl_get_peersn_waiting_count(void);
u32 ptl_peersn_cache_size(void);
