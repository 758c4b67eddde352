// P2P_RESOURCE: one peer of the own P2P network that has a given file (RESOURCE_TYPE 101), and its
// resource kind table for the connection layer (resource_kind.h). The connect manager, the hub
// answers and the passive accept create them; P2P pipes read them. Engine thread only.
//
// The pool and the kind come and go with the P2P module (init_p2p_module).
#pragma once

#include "engine/connect/resource.h"
#include "engine/p2p/p2p_cmd.h"
#include "platform/peer_id.h"
#include "platform/types.h"

enum {
    P2P_RESOURCE_POOL_COUNT = 256,
};

typedef struct P2P_RESOURCE {
    RESOURCE head;
    u8 gcid[P2P_GCID_SIZE];
    u64 file_size;
    u32 ip;        // IPv4, network order as held in memory
    u32 tcp_port;  // host order
    u32 udp_port;
    char peer_id[PEER_ID_SIZE];  // terminated
    u8 capability;  // PEER_CAPABILITY
    u8 level;
    u8 from;  // P2P_FROM
    u8 priority;
} P2P_RESOURCE;

int init_p2p_resource_pool(void);
int uninit_p2p_resource_pool(void);
// Fills the P2P row of the resource kinds (and removes it).
int p2p_resource_register_kind(void);
void p2p_resource_unregister_kind(void);

// A new resource into *out (null first); the level goes through the common resource call. 0,
// ERR_INVALID_ARGUMENT (no peer id or GCID), the pool's error.
int p2p_resource_create(RESOURCE** out, const char* peer_id, const u8* gcid, u64 file_size, u8 capability, u32 ip,
                        u16 tcp_port, u16 udp_port, u8 level, u8 from, u8 priority);
// -1 for a resource of another type; frees it and clears *resource.
int p2p_resource_destroy(RESOURCE** resource);
// Both type 101: copies address, ports, capability and level into target; 1. Else 0.
int p2p_resource_copy_lack_info(RESOURCE* target, RESOURCE* source);
// 1 when GCID, file size and peer id (case ignored) are equal, else 0.
int compare_peer_resource(RESOURCE* a, RESOURCE* b);
u8 p2p_get_res_level(RESOURCE* resource);
u8 p2p_get_res_priority(RESOURCE* resource);
// 0 for another type.
u8 p2p_get_capability(RESOURCE* resource);
// P2P_FROM_NOT_P2P for another type.
u32 p2p_get_from(RESOURCE* resource);

// ELF hash over the 16 peer-id bytes, the 4 address bytes as held in memory and the port's low
// byte, top bit cleared. -1 unless peer_id is given and length is 16; else 0.
int get_peer_hash_value(const char* peer_id, u32 length, u32 ip, u16 port, u32* out);
