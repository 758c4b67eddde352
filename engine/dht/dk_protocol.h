// The protocol entry of a Kademlia instance: what the DHT's KRPC messages and KAD's packets supply
// to the generic engine. Per instance: the search logic of a DK_TASK (DK_TASK_LOGIC), the ping
// builder of the routing table's ping queue, the node-query builder and the answer handler of its
// routing lookups, and the packet handler of its socket. Each protocol fills its entry at module
// start; tests may put an entry of their own, the way the pipe-kind tables allow. An instance whose
// entry is empty cannot be created (DK_ERR_NO_PROTOCOL). Engine thread only.
#pragma once

#include "engine/dht/dk_instance.h"
#include "engine/dht/k_node.h"
#include "engine/dht/socket_handler.h"
#include "platform/types.h"

struct FIND_NODE_HANDLER;
struct EMULE_TAG_LIST;  // eMule tags (the eMule subsystem); passed through as it is

// DK_TASK_STATE.
enum {
    DK_TASK_IDLE = 0,     // created, or its start failed
    DK_TASK_RUNNING = 1,
    DK_TASK_DONE = 2,     // the search ended; it waits to be run again
};

// One search registered by an owner. The instance's search record follows in the same block: the
// logic's create sizes it, its destroy frees it.
typedef struct DK_TASK {
    DK_INSTANCE instance;
    u8* target;        // the engine's copy (yb_malloc)
    u32 target_length; // 20 DHT, 16 KAD
    void* owner;       // named in every result; never dereferenced here
    u32 state;         // DK_TASK_STATE
    u32 done_ticks;    // ticks since the search ended
} DK_TASK;

// The search logic of one instance. create: a zeroed record large enough for the DK_TASK and its
// search record; init: starts the search from the task's target and owner (0 or an error); update:
// one tick, setting the task's state to DK_TASK_DONE when the search ended; uninit: ends the search
// and releases its candidates and transactions; destory: frees the record. set_file_size: the file
// size given at registration (KAD; may be null).
typedef struct DK_TASK_LOGIC {
    int (*create)(DK_TASK** out);
    int (*init)(DK_TASK* task);
    int (*update)(DK_TASK* task);
    int (*uninit)(DK_TASK* task);
    int (*destory)(DK_TASK* task);
    int (*set_file_size)(DK_TASK* task, u64 file_size);
} DK_TASK_LOGIC;

// A ping for a candidate of the ping queue (null: a DHT bootstrap router): *out from yb_malloc,
// owned by the caller. 0 or an error.
typedef int (*DK_BUILD_PING)(const NODE_INFO* candidate, u8** out, u32* out_length);
// A node query toward `target` for a lookup's candidate: the datagram (yb_malloc, the caller's) and
// the transaction key its answer will carry. 0 or an error.
typedef int (*FIND_NODE_BUILD)(const NODE_INFO* candidate, const K_DISTANCE* target, u8 search_type, u8** out,
                               u32* out_length, u32* out_key);
// The answer of a node to a lookup's query, called by the packet handler with the lookup the
// transaction names: the node's address (network order), port, KAD version (0 for the DHT) and the
// protocol's own answer record (the DHT "r" dictionary, the KAD contact list).
typedef int (*FIND_NODE_RESPONSE)(struct FIND_NODE_HANDLER* handler, u32 ip, u16 port, u8 version, void* answer);

typedef struct DK_PROTOCOL {
    DK_TASK_LOGIC logic;
    DK_BUILD_PING build_ping;
    FIND_NODE_BUILD build_find_node;
    FIND_NODE_RESPONSE find_node_response;
    DK_PACKET_HANDLER packet_handler;
} DK_PROTOCOL;

// A waiting record of the socket handler's transactions other than a lookup: KAD's source answers
// go to `response` with the sink, the answering node and the source.
struct DK_RESPONSE_SINK;
typedef int (*DK_SINK_RESPONSE)(struct DK_RESPONSE_SINK* sink, u32 ip, u16 port, const u8* source_id,
                                struct EMULE_TAG_LIST* tags);
typedef struct DK_RESPONSE_SINK {
    DK_SINK_RESPONSE response;
    void* owner;
    void* handler;  // the search the sink belongs to
} DK_RESPONSE_SINK;

// Keeps a copy of `protocol` for the instance (null empties the entry). 0; -1 for an instance above
// 1. Replace an entry only while its instance does not exist.
int dk_set_protocol(DK_INSTANCE instance, const DK_PROTOCOL* protocol);
// The instance's entry, null while it is empty (no packet handler or no task logic).
const DK_PROTOCOL* dk_get_protocol(DK_INSTANCE instance);
