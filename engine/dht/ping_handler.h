// The ping queue of a routing table: candidates waiting to be pinged, sent a tick at a time through
// the instance's socket handler, and the DHT's pings to its bootstrap routers. The answers come back
// through the protocol's packet handler, which adds the nodes to the table. Engine thread only; the
// routing table (routing_table.h) owns one.
#pragma once

#include "engine/dht/dk_instance.h"
#include "engine/dht/dk_protocol.h"
#include "engine/dht/k_node.h"
#include "platform/list.h"
#include "platform/types.h"

typedef struct PING_HANDLER {
    LIST waiting;  // candidates (NODE_INFO / KAD_NODE_INFO), in queue order
    DK_NODE_INFO_CREATER creater;
    DK_NODE_INFO_DESTORYER destoryer;
    DK_BUILD_PING build_ping;
    DK_INSTANCE instance;
} PING_HANDLER;

// An empty queue with the instance's candidate creator and destroyer and the protocol's ping builder.
void ph_init(PING_HANDLER* handler, DK_INSTANCE instance, DK_BUILD_PING build_ping);
// Destroys the waiting candidates.
void ph_uninit(PING_HANDLER* handler);
// Queues a ping to ip:port (network / host order). 0, also when more than
// dk_setting._max_wait_ping_num wait and nothing is queued; -1 without a creator; the creator's or
// the list's error.
int ph_ping_node(PING_HANDLER* handler, u32 ip, u16 port, u8 version);
// Sends the queued pings from the head: a failed build stops; a send the socket handler refuses
// stops and leaves that candidate queued. 0.
int ph_update(PING_HANDLER* handler);
// Pings every entry of dk_setting._dht_bootstrap_hosts ("host:port;" ...): an address literal
// directly, a host name through the engine's resolver. A refused send or a failed build stops the
// walk; malformed entries are skipped. 0.
int ph_ping_dht_boot_host(PING_HANDLER* handler);
