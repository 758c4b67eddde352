// The iterative lookup every search of the DHT and KAD node is built on (FIND_NODE_HANDLER): it
// starts from the routing-table entries nearest to a target, sends node queries to its candidates
// (at most 30 a tick, 4 to each), takes the nodes the answers name while they are not farther than a
// moving distance threshold (at most 600), and ends after 12 idle ticks. It stays generic over the
// instance's protocol entry: the query builder and answer handler come from there. Routing lookups
// (the self lookup and bucket refreshes) are made from the lookup pool; searches embed the record
// in their DK_TASK. Engine thread only.
#pragma once

#include "engine/dht/dk_instance.h"
#include "engine/dht/dk_protocol.h"
#include "engine/dht/k_node.h"
#include "platform/list.h"
#include "platform/set.h"
#include "platform/types.h"

// FIND_NODE_STATE.
enum {
    FIND_NODE_FILLING = 0,   // candidates are refilled from the routing table at every tick
    FIND_NODE_QUERYING = 1,  // no more refills
    FIND_NODE_ENDED = 2,
};

typedef struct FIND_NODE_HANDLER {
    // First word: the socket handler's transactions point at the record and the packet handlers
    // call this with the answer.
    FIND_NODE_RESPONSE response;
    FIND_NODE_BUILD build;
    K_DISTANCE target;           // none until set
    LIST candidates;             // NODE_INFO / KAD_NODE_INFO, in queue order
    SET visited;                 // u32 node keys (dk_calc_key) stored as pointer-sized values
    K_DISTANCE threshold;        // none at first
    K_DISTANCE next_threshold;
    u32 closer_count;
    u32 state;                   // FIND_NODE_STATE
    DK_NODE_INFO_CREATER creater;
    DK_NODE_INFO_DESTORYER destoryer;
    DK_INSTANCE instance;
    u8 search_type;              // KAD: the contact count of its node queries; DHT: not read
    u32 answer_count;            // candidates removed because they answered
    u32 idle_ticks;
    u32 rt_take;                 // routing-table entries taken per fill
    u32 filter_low_limit;        // answers below which every named node is taken
} FIND_NODE_HANDLER;

// The node key of the visited set and of KAD's transactions: a 31-bit hash of the id bytes, then the
// four bytes of a (least significant first) and the low byte of b. 0 for a null id.
u32 dk_calc_key(u32 a, u16 b, const u8* id, u32 id_length);

// A routing lookup from the lookup pool / back to it (ended first). 0 or the allocator's error.
int fnh_create(FIND_NODE_HANDLER** out);
int fnh_destory(FIND_NODE_HANDLER* handler);

// Prepares a lookup of the instance toward target (length 0: none yet; set it with fnh_set_target)
// with the protocol entry's builder and answer handler, the instance's candidate creator and its
// routing-table take and filter limit. -1 for an instance above 1 or one without protocol entry;
// the allocator's error.
int fnh_init(DK_INSTANCE instance, FIND_NODE_HANDLER* handler, const u8* target, u32 target_length, u8 search_type);
// Replaces the target by a copy. 0 or the allocator's error.
int fnh_set_target(FIND_NODE_HANDLER* handler, const K_DISTANCE* target);
// One tick: in FIND_NODE_FILLING a refill from the routing table, then the query step (fnh_find).
// Nothing once ended. 0.
int fnh_update(FIND_NODE_HANDLER* handler);
// The query step: ends the lookup after dk_setting._find_node_idle_count idle ticks; otherwise
// sends up to dk_setting._once_find_node_num queries, each candidate at most one per tick and
// dk_setting._find_node_retry_times in all. 0.
int fnh_find(FIND_NODE_HANDLER* handler);
u32 fnh_get_status(const FIND_NODE_HANDLER* handler);
// Ends the lookup: target, candidates, visited keys and thresholds freed, its transactions removed
// from the instance's socket handler. Nothing when ended already. 0.
int fnh_uninit(FIND_NODE_HANDLER* handler);

// Appends a candidate (not marked visited). 0 or the creator's or list's error.
int fnh_add_node(FIND_NODE_HANDLER* handler, u32 ip, u16 port, u8 version, const u8* id, u32 id_length);
// The same, only when the node's key is not visited yet; the key is then marked. 0 also when visited.
int fnh_add_node_with_id(FIND_NODE_HANDLER* handler, u32 ip, u16 port, u8 version, const u8* id, u32 id_length);
// Takes in a node named in an answer: ignored once more than dk_setting._find_node_max_num keys are
// visited, or when it is farther than the threshold and more answers than the filter limit came;
// otherwise added (once) and the distance threshold moved along. 1624 for an id of another length
// than the target's; the add's error.
int fnh_handler_new_peer(FIND_NODE_HANDLER* handler, u32 ip, u16 port, u8 version, const u8* id, u32 id_length);
// Every candidate with ip:port answered: destroyed and counted as an answer. 0.
int find_node_remove_node_info(FIND_NODE_HANDLER* handler, u32 ip, u16 port);

// The pool of routing lookups, made at module start and destroyed at its stop.
int fnh_init_pool(void);
int fnh_uninit_pool(void);
