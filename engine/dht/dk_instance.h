// DK_INSTANCE: the two Kademlia nodes of the engine, 0 the BitTorrent mainline DHT and 1 eMule KAD,
// and what differs between them in size. Every module of the node indexes its two-slot tables by it.
#pragma once

#include "platform/types.h"

typedef u32 DK_INSTANCE;

enum {
    DK_INSTANCE_DHT = 0,
    DK_INSTANCE_KAD = 1,
    DK_INSTANCE_COUNT = 2,

    DK_DHT_ID_LENGTH = 20,  // bytes of a DHT node id and info hash
    DK_KAD_ID_LENGTH = 16,  // bytes of a KAD node id and file hash
};

// The id length of an instance; 0 for any other value.
static inline u32 dk_id_length(DK_INSTANCE instance) {
    return instance == DK_INSTANCE_DHT ? DK_DHT_ID_LENGTH : (instance == DK_INSTANCE_KAD ? DK_KAD_ID_LENGTH : 0);
}
