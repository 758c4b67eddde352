// Resource kinds: the calls the connection layer makes into one kind of source (create from what an
// adder knows, destroy, hash key, equality, and the few per-kind questions), one small table per
// RESOURCE_TYPE. Each protocol module registers its table at its module start and removes it at
// its stop: HTTP and FTP here, own P2P, BitTorrent and eMule in their subsystems. Tests register
// scripted kinds the same way; a later registration replaces an earlier one. Engine thread only.
//
// The data side's resource access table (correct_manager_set_resource_interface) is filled from
// here at the connect-manager module's start: its head slots read the RESOURCE head, its
// per-kind slots ask the kind tables at call time (P2P from code and capability, HTTP and FTP file
// names, HTTP origin), so a kind registered later is heard without filling the core table again.
#pragma once

#include "engine/connect/ptl_types.h"
#include "engine/connect/resource.h"
#include "engine/data/correct_manager.h"
#include "platform/types.h"

struct HTTP_RELATION_BLOCK;  // one block of a relation map (http_resource.h)

// What an adder knows of a new source; each kind reads the fields it names.
typedef struct RESOURCE_PARAM {
    // HTTP and FTP
    const char* url;
    u32 url_length;
    const char* referer;  // HTTP only; may be null
    u32 referer_length;
    u32 is_origin;
    // HTTP only: a copy from the offline-download service, with the cookie text sent on every
    // request (may be null).
    u32 is_nimbo;
    const char* cookie;
    u32 cookie_length;
    // HTTP only: the file lies inside a larger one at this URL; the block map is owned by the task.
    u32 is_relation;
    u32 relation_block_count;
    const struct HTTP_RELATION_BLOCK* relation_blocks;
    u64 relation_file_size;  // of the containing file
    // own P2P peer (ip and tcp_port also BitTorrent, tcp_port also eMule)
    const char* peer_id;  // 16 characters
    const u8* gcid;       // 20 bytes
    u64 file_size;
    u8 capability;        // PEER_CAPABILITY
    u8 level;
    u8 from;              // P2P_FROM
    u8 priority;
    u32 ip;
    u16 tcp_port;
    u16 udp_port;
    // BitTorrent peer
    const u8* info_hash;  // 20 bytes
    // eMule source
    u32 client_id;
    u32 server_ip;
    u16 server_port;
} RESOURCE_PARAM;

// Every slot may be null.
typedef struct RESOURCE_KIND_OPS {
    // A new source of this kind; *out must be null on entry and stays null on failure.
    int (*create)(const RESOURCE_PARAM* param, RESOURCE** out);
    // Releases the source and clears *resource.
    int (*destroy)(RESOURCE** resource);
    // The 31-bit key of the source the parameters describe, for the connect manager's maps.
    int (*get_hash_value)(const RESOURCE_PARAM* param, u32* out);
    int (*compare)(RESOURCE* a, RESOURCE* b);  // 1 the same source, else 0
    // Own P2P: takes the source's address, ports, capability and level into target; 1 copied.
    int (*copy_lack_info)(RESOURCE* target, RESOURCE* source);
    // Own P2P: P2P_FROM code, PEER_CAPABILITY, level and priority bytes.
    u32 (*get_from)(RESOURCE* resource);
    u8 (*get_capability)(RESOURCE* resource);
    u8 (*get_level)(RESOURCE* resource);
    u8 (*get_priority)(RESOURCE* resource);
    // HTTP and FTP: the server's name for the file into out (size bytes, terminated); 1 with a name.
    int (*get_file_name)(RESOURCE* resource, char* out, u32 size, int force);
    // HTTP and FTP: 1 for the task's own URL.
    int (*is_origin)(RESOURCE* resource);
    // HTTP: 1 for a copy from the offline-download service.
    int (*is_nimbo)(RESOURCE* resource);
    // HTTP and FTP: 1 while the server is known to serve any range (more pipes may share it).
    int (*is_support_range)(RESOURCE* resource);
    // HTTP and FTP: the host the source's requests go to (after a redirect, its target's),
    // terminated, into out (size bytes); 1 with a host.
    int (*get_host)(RESOURCE* resource, char* out, u32 size);
    // Own P2P: the 16-character peer id (not necessarily terminated), and the address and TCP port
    // (address in network order).
    const char* (*get_peer_id)(RESOURCE* resource);
    int (*get_address)(RESOURCE* resource, u32* ip, u16* tcp_port);
    // Own P2P: how a peer of this capability would be reached (a PTL_CONNECT_TYPE), asked before a
    // source is created. Takes no resource: the slot answers for the kind.
    u32 (*get_connect_type)(u8 capability);
} RESOURCE_KIND_OPS;

enum {
    RK_FIRST_TYPE = RESOURCE_TYPE_P2P,
    RK_LAST_TYPE = RESOURCE_TYPE_EMULE,
    RK_FROM_NOT_P2P = P2P_FROM_NOT_P2P,  // the P2P from code every other kind reports
};

// Keeps a copy of ops for the type (null removes the kind); 0, ERR_INVALID_ARGUMENT for a type
// outside 101-105.
int rk_register_resource_kind(i32 resource_type, const RESOURCE_KIND_OPS* ops);
// The kind's table, null when none is registered (or the type is out of range).
const RESOURCE_KIND_OPS* rk_get_resource_kind(i32 resource_type);

// -1 when the kind or slot is missing; otherwise the slot's result.
int rk_resource_create(i32 resource_type, const RESOURCE_PARAM* param, RESOURCE** out);
int rk_resource_destroy(RESOURCE** resource);  // by the type of *resource
int rk_get_hash_value(i32 resource_type, const RESOURCE_PARAM* param, u32* out);
// Neutral 0 (also for sources of different types).
int rk_resource_compare(RESOURCE* a, RESOURCE* b);
int rk_resource_copy_lack_info(RESOURCE* target, RESOURCE* source);  // both own P2P peers, else 0
// The P2P questions: for any other type, or without a slot, from RK_FROM_NOT_P2P and 0 for the rest.
u32 rk_p2p_get_from(RESOURCE* resource);
u8 rk_p2p_get_capability(RESOURCE* resource);
u8 rk_p2p_get_res_level(RESOURCE* resource);
u8 rk_p2p_get_res_priority(RESOURCE* resource);
// Neutral 0 (no name, not the origin, not a nimbo copy, no range support known, no host).
int rk_resource_get_file_name(RESOURCE* resource, char* out, u32 size, int force);
int rk_resource_is_origin(RESOURCE* resource);
int rk_resource_is_nimbo(RESOURCE* resource);
int rk_resource_is_support_range(RESOURCE* resource);
int rk_resource_get_host(RESOURCE* resource, char* out, u32 size);
// Own P2P peers only: null, and -1 with ip and port untouched, for any other type or without a slot.
const char* rk_p2p_get_peer_id(RESOURCE* resource);
int rk_p2p_get_address(RESOURCE* resource, u32* ip, u16* tcp_port);

// The P2P kind's answer; PTL_CONNECT_UNKNOWN without a P2P kind or slot.
u32 rk_p2p_get_connect_type(u8 capability);

// The table the connect-manager module hands the engine core at its start. Its
// get_excellent_file_name slot asks the task's connect manager (cm_get_excellent_filename).
const CORRECT_RESOURCE_INTERFACE* rk_core_resource_interface(void);
