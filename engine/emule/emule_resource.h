// EMULE_RESOURCE: one eMule source, a RESOURCE of type 105 as the connect manager keeps it, with
// what reaching the peer takes: its client id and port, its server, and its user hash. The module
// registers the kind's operations with the connections (emule_resource_register_kind) at its start.
// Engine thread only.
#pragma once

#include "engine/connect/resource.h"
#include "platform/types.h"

enum {
    EMULE_USER_HASH_SIZE = 16,
    // Client ids from here on are the peer's IPv4 address in network order (a high id); below it
    // the peer is reached only through its server (a low id).
    EMULE_HIGH_ID_MIN = 0x1000000,
};

typedef struct EMULE_RESOURCE {
    RESOURCE head;
    u32 server_ip;  // network order
    u32 client_id;
    u16 port;       // TCP, host order
    u16 server_port;
    u8 user_hash[EMULE_USER_HASH_SIZE];  // all zero for the sources this system makes
} EMULE_RESOURCE;

// A zeroed source of type 105 with those fields; *out null first; 1025.
int emule_resource_create(EMULE_RESOURCE** out, u32 client_id, u16 port, u32 server_ip, u16 server_port);
// -1 for another type of resource (nothing freed); 0.
int emule_resource_destroy(RESOURCE* resource);
// The key of the connect manager's source map: h = (h << 4) + byte over the client id's four bytes in
// memory order, a zero byte and the port's low byte; bit 31 cleared. Sources can share a key. 0.
int emule_get_peer_hash_value(u32 client_id, u16 port, u32* out);
// 1 when client id, port, server address and server port are all equal, else 0.
int compare_emule_resource(RESOURCE* a, RESOURCE* b);
// The kind of type 105 with the connections / removed again.
int emule_resource_register_kind(void);
void emule_resource_unregister_kind(void);
