// BitTorrent peer as a download source: the record, its pool and its resource kind (create from an
// address and port, destroy, the peer map key). The connect manager reaches it only through the
// kind table; the BitTorrent module's start registers it. Engine thread only.
#pragma once

#include "engine/connect/resource.h"
#include "platform/types.h"

enum {
    BT_RESOURCE_POOL_COUNT = 256,
};

typedef struct BT_RESOURCE {
    RESOURCE head;   // type RESOURCE_TYPE_BT (104)
    u32 ip;          // IPv4, network order
    u16 port;        // host order
} BT_RESOURCE;

// The pool and the kind table; 0 or the pool's error. The uninit always gives 0.
int bt_resource_init_kind(void);
int bt_resource_uninit_kind(void);

// A cleared BT_RESOURCE with the common head for type 104. *out must be null; 0, 1624 for a null
// out, or the pool's error.
int bt_resource_create(RESOURCE** out, u32 ip, u16 port);
// Frees the peer and nulls *resource; -1 unless it is a BitTorrent peer.
int bt_resource_destroy(RESOURCE** resource);
