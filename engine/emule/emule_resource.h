// EMULE_RESOURCE: one eMule source, a RESOURCE of type 105 as the connect manager keeps it, with
// what reaching the peer takes: its client id and port, its server, and its user hash.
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
