// The routing table of a Kademlia instance: the k-bucket trie of the nodes it knows, its own id, its
// ping queue, its routing lookups (the self lookup and the refreshes of empty buckets), and the
// node file that keeps the own id and the nearest nodes across restarts ("../cfg/dht.cfg" and
// "../cfg/kad.cfg"). Made and released with its instance and ticked by the instance's tick while
// it has searches. Engine thread only.
//
// Node file, count and port in the machine's byte order (little-endian on the box):
//   own id (20 or 16 bytes) | u32 count | count x { IPv4 address (4, network order) | u16 UDP port
//   | u8 KAD version (KAD only) }
// At most dk_setting._dht_peer_save_num / _kad_peer_save_num records; the file is rewritten from
// its start without being cut, so a longer earlier file's tail stays behind and is never read.
#pragma once

#include "engine/dht/dk_instance.h"
#include "engine/dht/find_node.h"
#include "engine/dht/k_bucket.h"
#include "engine/dht/k_node.h"
#include "engine/dht/ping_handler.h"
#include "platform/list.h"
#include "platform/types.h"

// ROUTING_TABLE_STATE.
enum {
    RT_STARTING = 0,
    RT_SELF_LOOKUP = 1,  // the self lookup started
    RT_READY = 2,        // a tick found dk_setting._avg_node_num entries or more; never left
};

enum {
    RT_DHT_RECORD_SIZE = 6,
    RT_KAD_RECORD_SIZE = 7,
    RT_SAVE_BUFFER_SIZE = 1024,
};

typedef struct ROUTING_TABLE {
    K_BUCKET* root;
    BUCKET_PARA para;
    K_DISTANCE own_id;      // none until the node file is read or the id made
    PING_HANDLER ping;
    u32 tick_count;
    u32 root_ping_count;    // node-file loads with bootstrap pings done
    LIST lookups;           // FIND_NODE_HANDLER* from the lookup pool
    DK_INSTANCE instance;
    u32 state;              // ROUTING_TABLE_STATE
} ROUTING_TABLE;

// Makes the instance's table: the trie's limits from the settings, an empty root, the ping queue
// with the protocol's ping builder, then the node file read (or the own id made), its nodes and,
// for the DHT, the bootstrap routers pinged, and one tick. -1 for an instance above 1, an existing
// table or an empty protocol entry; the allocator's error, with nothing left behind.
int dk_routing_table_create(DK_INSTANCE instance);
// Saves the node file, then frees the ping queue, the routing lookups, the trie and the table.
int dk_routing_table_destory(DK_INSTANCE instance);

ROUTING_TABLE* rt_ptr(DK_INSTANCE instance);
// The own id (none before the first load).
const K_DISTANCE* rt_get_local_id(const ROUTING_TABLE* table);
// 1 when the instance's table exists and is ready, else 0.
int rt_is_ready(DK_INSTANCE instance);
// out = own id XOR id (taken as uninitialised). -1 without a table or own id; 1624 for another length.
int rt_distance_calc(DK_INSTANCE instance, const K_DISTANCE* id, K_DISTANCE* out);
// Entries in the trie.
u32 rt_node_count(const ROUTING_TABLE* table);

// Adds an entry (K_NODE, or KAD_NODE for instance 1): 0 when the table took it and owns it; -1 when
// its bucket is full and may not split, or without own id; 1624 for an id of another length; the
// allocator's error. The caller destroys a refused entry.
int rt_add_rout_node(ROUTING_TABLE* table, K_NODE* entry);
// Appends up to *count entries (pointers into the table) nearest to target, bucket by bucket;
// *count ends as the number that could still have been taken. -1 without own id; 1624 for a target
// of another length.
int rt_get_nearest_nodes(ROUTING_TABLE* table, const K_DISTANCE* target, LIST* out, u32* count);
// Queues a ping to ip:port when `force` is set or the table is not ready. 19461 without a table; 0
// otherwise (also when nothing is queued); the ping queue's error.
int rt_ping_node(DK_INSTANCE instance, u32 ip, u16 port, u8 version, int force);
// One tick: self lookup, node-file step every dk_setting._root_node_interval ticks, old-entry scan
// and ping queue, bucket refreshes, readiness, and one tick of every routing lookup. 0.
int rt_update(ROUTING_TABLE* table);

// The node file: writes the own id, the count and the records of the entries nearest to the own id
// (through a 1024-byte write buffer, the file not cut); reads the own id (made anew when the file
// is missing or shorter than an id) and queues a ping to each record. The file's error.
int rt_save_to_cfg(ROUTING_TABLE* table);
int rt_load_from_cfg(ROUTING_TABLE* table);
