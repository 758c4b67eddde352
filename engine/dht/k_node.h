// Node ids and node records of the DHT and KAD node: K_DISTANCE (an id or an XOR distance as a
// bitmap), the routing-table entries K_NODE and KAD_NODE, the lookup and ping candidates NODE_INFO
// and KAD_NODE_INFO with their creators and destroyers, the record pools and the own id made from
// the MAC address. Engine thread only.
#pragma once

#include "engine/dht/dk_instance.h"
#include "platform/bitmap.h"
#include "platform/types.h"

// An id or a distance: 160 bits for the DHT, 128 for KAD, bit 0 the top bit of byte 0. Distances
// compare as unsigned big-endian numbers. Storage from yb_malloc; none (bits null) is "no value".
typedef BITMAP K_DISTANCE;

// A copy of `length` id bytes (length 0: an empty value without storage). 0 or the allocator's error.
int k_distance_init(K_DISTANCE* out, const u8* bytes, u32 length);
// A copy of src (none gives none).
int k_distance_copy(K_DISTANCE* out, const K_DISTANCE* src);
// Frees the storage; the value becomes none.
void k_distance_uninit(K_DISTANCE* distance);
// Bytes of the value (bit count / 8).
u32 k_distance_length(const K_DISTANCE* distance);
bool k_distance_is_none(const K_DISTANCE* distance);
// out = a XOR b (out taken as uninitialised): 1624 when the lengths differ or either is none.
int k_distance_xor(const K_DISTANCE* a, const K_DISTANCE* b, K_DISTANCE* out);
// <0, 0, >0 as a orders before, equals or follows b; both of one length.
int k_distance_compare(const K_DISTANCE* a, const K_DISTANCE* b);

// A DHT routing-table entry. last_seen: seconds (yb_time) when it entered the table or was last
// found old; old_count: times found old without a fresh answer.
typedef struct K_NODE {
    K_DISTANCE id;
    u32 ip;    // network order
    u16 port;  // UDP, host order
    u32 last_seen;
    u32 old_count;
} K_NODE;

// A KAD routing-table entry: a K_NODE followed by the TCP port and KAD version.
typedef struct KAD_NODE {
    K_NODE node;
    u16 tcp_port;
    u8 version;
} KAD_NODE;

// New entries with last_seen = now and old count 0, from the pools. The caller owns *out and frees it
// with the instance's destroyer. 0, 1624 for a null id, or the allocator's error.
int k_node_create(const u8* id, u32 length, u32 ip, u16 port, K_NODE** out);
int kad_node_create(const u8* id, u32 length, u32 ip, u16 udp_port, u16 tcp_port, u8 version, KAD_NODE** out);
int k_node_destory(K_NODE* node);
int kad_node_destory(K_NODE* node);
typedef int (*K_NODE_DESTORYER)(K_NODE* node);
// The destroyer of an instance's entries (null for another value).
K_NODE_DESTORYER k_node_destoryer(DK_INSTANCE instance);
// The KAD version of an entry: the KAD_NODE's for instance 1, 0 for the DHT.
u8 k_node_version(DK_INSTANCE instance, const K_NODE* node);

// A candidate of a lookup or of the ping queue.
typedef struct NODE_INFO {
    u32 ip;    // network order
    u16 port;  // host order
    u32 query_count;
} NODE_INFO;

// The KAD form: a NODE_INFO followed by an owned copy of a 16-byte id (null when none was given)
// and the KAD version.
typedef struct KAD_NODE_INFO {
    NODE_INFO info;
    u8* id;
    u8 version;
} KAD_NODE_INFO;

// Candidate creators (query count 0) and destroyers; every candidate starts with a NODE_INFO.
// dht_node_info_creater ignores version and id; kad_node_info_creater copies an id of 16 bytes
// (another length gives 19459) and keeps the version. 0 or the allocator's error.
typedef int (*DK_NODE_INFO_CREATER)(u32 ip, u16 port, u8 version, const u8* id, u32 id_length, void** out);
typedef int (*DK_NODE_INFO_DESTORYER)(void* candidate);
int dht_node_info_creater(u32 ip, u16 port, u8 version, const u8* id, u32 id_length, void** out);
int kad_node_info_creater(u32 ip, u16 port, u8 version, const u8* id, u32 id_length, void** out);
int dht_node_info_destoryer(void* candidate);
int kad_node_info_destoryer(void* candidate);
DK_NODE_INFO_CREATER dk_node_info_creater(DK_INSTANCE instance);
DK_NODE_INFO_DESTORYER dk_node_info_destoryer(DK_INSTANCE instance);

// Fills buffer with the own id: "X" bytes, the MAC's 12 upper-case hex digits from offset 3 (as many
// as fit; the "X" stay without a MAC), "EMB" at 0-2, and in the last 2 bytes (least significant
// first) the CRC-16/X-25 of the bytes before them, complemented when the local address is private.
// -1 for a null buffer or a length under 10.
int k_node_generate_id(u8* buffer, u32 length);

// The pools of K_NODE, KAD_NODE, NODE_INFO and KAD_NODE_INFO records, made in that order at module
// start (a failure destroys those made) and destroyed at its stop.
int k_node_init_pools(void);
int k_node_uninit_pools(void);
