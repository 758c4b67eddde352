// The Kademlia engine (prefix dk_): one node per network, DK_INSTANCE 0 the BitTorrent DHT and 1
// eMule KAD, each with a socket handler, a routing table and a list of searches (DK_TASK) ticked
// every dk_setting._time_out_interval ms on the engine's timers. An instance comes with the first
// search registered on it and goes at the (dk_setting._manager_idle_count + 1)th tick without
// searches. Peers and sources found reach the result handlers the BitTorrent and eMule modules
// register. The hub-query layer starts and stops the module and forwards registrations and
// cancellations (engine/hub/res_query.h). Engine thread only.
#pragma once

#include "engine/dht/dk_instance.h"
#include "engine/dht/dk_protocol.h"
#include "platform/list.h"
#include "platform/types.h"

struct EMULE_TAG_LIST;

// One per existing instance.
typedef struct DK_MANAGER {
    LIST tasks;          // DK_TASK*, in registration order
    u32 timer_id;        // the periodic tick; 0 when none
    DK_INSTANCE instance;
    u32 idle_count;      // ticks without any search
    u32 tick_count;      // ticks run since the instance was made
} DK_MANAGER;

// Called once per peer found: address in network order, port in host order.
typedef int (*DHT_RES_HANDLER)(void* owner, u32 ip, u16 port);
// Called once per source found; the tag list belongs to the engine and lives only during the call.
typedef int (*KAD_RES_HANDLER)(void* owner, const u8* source_id, struct EMULE_TAG_LIST* tags);

// Module start: reads DK_SETTINGS, seeds the DHT's counters, fills the protocol entries of the
// protocols built in, then makes the record pools (bencode values, node records, lookups, trie
// nodes, datagram records). A failure undoes the earlier steps and is returned. No instance is
// made here.
int dk_init_module(void);
// Module stop: destroys instance 0, then 1, the pools, the protocol entries, the settings, both
// result handlers and the DHT's TCP port source. 0.
int dk_uninit_module(void);
// After the engine thread has ended: frees socket handlers whose cancelled completions never came. 0.
int dk_force_close_res(void);

// Registers a search of `target` (length bytes: 20 DHT, 16 KAD) for `owner` on the instance,
// making the instance first when it does not exist. kind_word is not read; file_size is KAD's.
// 0 when registered and started; 19460 when the owner has a search on the instance, the target is
// searched already or a search of another target length exists; -1 for a null target, length 0,
// an instance above 1 or a stopped module; 2058 while the instance's protocol entry is empty
// (nothing is bound then); the errors of making the instance (the socket's bind among them) or of
// the allocator. The error of the search's start: the search then stays registered, idle, until
// its owner unregisters it.
int dk_register_qeury(const u8* target, u32 length, void* owner, u32 kind_word, u64 file_size, DK_INSTANCE instance);
// Destroys the owner's search on the instance. 0, also when there is none or no instance.
int dk_unregister_qeury(void* owner, DK_INSTANCE instance);

// The result handlers (registering again replaces). 0.
int dht_register_res_handler(DHT_RES_HANDLER handler);
int kad_register_res_handler(KAD_RES_HANDLER handler);
// Used by the searches: call the registered handler when there is one. 0.
int dht_res_nofity(void* owner, u32 ip, u16 port);
int kad_res_nofity(void* owner, const u8* source_id, struct EMULE_TAG_LIST* tags);

// Queues a ping to a KAD contact (address in network order, UDP port in host order), also when
// the table is ready; the contact enters the table when it answers. 19461 without a KAD instance.
int kad_add_routing_node(u32 ip, u16 port, u8 version);
// For each listed node (DK_PEER_ADDRESS*: address in network order, UDP port in host order) of
// the owner's DHT search: a forced ping in the DHT routing table and a candidate of the search's
// lookup while it still refills (get_peers_add_node). 0, also without instance or search; the
// first error of the ping queue or the lookup.
int dht_add_routing_nodes(void* owner, LIST* nodes);

// The node files become directory + "/dht.cfg" / "/kad.cfg" (dk_setting.h: -1 when the module is
// stopped or the path too long).
int dht_set_cfg_path(const char* directory);
int kad_set_cfg_path(const char* directory);

// The instance's record, null when it does not exist.
DK_MANAGER* dk_manager_ptr(DK_INSTANCE instance);
// Makes an instance: its socket handler, its routing table, its tick. -1 for an instance above 1
// or one that exists; 2058 for an empty protocol entry; the failing step's error, with nothing
// left behind.
int dk_manager_create(DK_INSTANCE instance);
// Destroys an instance, in this order: the routing table (saving its node file), the socket
// handler, the searches, the tick. Nothing when it does not exist. 0.
int dk_manager_destory(DK_INSTANCE instance);
// The owner's search on the instance, null when none.
DK_TASK* dk_find_task(DK_INSTANCE instance, void* owner);
