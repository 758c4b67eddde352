// The DHT search of a DK_TASK (GET_PEERS_HANDLER) and the DHT's protocol entry. A search is a
// lookup (find_node.h) toward the info hash whose queries are get_peers: the peers an answer names
// go to the registered DHT handler (dht_res_nofity), the nodes it names become candidates, and a
// node that gave peers together with a token is sent an announce_peer with the box's TCP port.
// The DHT table's routing lookups read answers with dht_find_node_response_handler. Engine thread
// only: the instance tick runs the task logic, the packet handler (dht_message.h) the answers.
#pragma once

#include "engine/dht/dk_protocol.h"
#include "engine/dht/find_node.h"
#include "platform/list.h"
#include "platform/types.h"

enum {
    DHT_GET_PEERS_SEARCH_TYPE = 9,
};

typedef struct GET_PEERS_HANDLER {
    FIND_NODE_HANDLER lookup;  // first: the transactions point at the lookup, and so at the search
    void* owner;               // the DK_TASK's owner, named in every peer; null once ended
} GET_PEERS_HANDLER;

// The announce's port: the TCP port the box takes BitTorrent peers on (host order). The layer that
// owns that port sets its query at its start (null clears it); without one no announce is sent.
typedef u16 (*DHT_LOCAL_TCP_PORT)(void);
void dht_set_local_tcp_port_source(DHT_LOCAL_TCP_PORT source);

// The answer of a node to a DHT routing lookup's find_node ("r" dictionary as `answer`): every
// compact entry of "nodes" gets a ping queued while the table is not ready and is taken in by the
// lookup; the answering node then leaves the candidates. Without "nodes", or with a length that is
// not a multiple of 26, nothing is taken and the node stays a candidate. 0, or the first error of
// the ping queue or the lookup.
int dht_find_node_response_handler(FIND_NODE_HANDLER* handler, u32 ip, u16 port, u8 version, void* answer);
// The answer to a search's get_peers: the nodes as above and the peers of "values" (or "value"),
// both from one answer. Peers go to the owner's handler in their order; a values element that is
// not a string of a multiple of 6 bytes ends the delivery there. Only a sound answer (nothing
// malformed) removes the node from the candidates; one with values and a "token" string is then
// sent an announce_peer without a transaction. 0 or the first error as above.
int get_peers_response_handler(FIND_NODE_HANDLER* handler, u32 ip, u16 port, u8 version, void* answer);

// Starts the search toward a 20-byte info hash for owner: a DHT lookup of search type 9 with the
// get_peers query and answer. 1624 for another length; fnh_init's errors.
int get_peers_init(GET_PEERS_HANDLER* handler, const u8* target, u32 length, void* owner);
// One tick of the lookup (fnh_update). 0.
int get_peers_update(GET_PEERS_HANDLER* handler);
// Ends the lookup (its transactions are removed) and clears the owner. 0.
int get_peers_uninit(GET_PEERS_HANDLER* handler);
u32 get_peers_get_status(const GET_PEERS_HANDLER* handler);
// Appends a candidate without id (not marked visited) while the lookup still refills from the
// routing table; ignored (0) once it queries only, or has ended. fnh_add_node's errors.
int get_peers_add_node(GET_PEERS_HANDLER* handler, u32 ip, u16 port);

// DK_TASK_LOGIC of the DHT: a DK_TASK record followed by its GET_PEERS_HANDLER (create: zeroed,
// lookup ended, from yb_malloc; destory frees it); init runs get_peers_init with the task's target
// and owner; update ticks the search and marks the task done once its lookup ended; uninit ends it.
int dht_task_logic_create(DK_TASK** out);
int dht_task_logic_init(DK_TASK* task);
int dht_task_logic_update(DK_TASK* task);
int dht_task_logic_uninit(DK_TASK* task);
int dht_task_logic_destory(DK_TASK* task);
// The search record of a task the DHT logic made.
GET_PEERS_HANDLER* dht_task_search(DK_TASK* task);

// The DHT's protocol entry: the task logic above, the ping and find_node builders and
// dht_find_node_response_handler for the routing table, and dht_recv_handle_recv_packet.
DK_PROTOCOL dht_protocol_entry(void);
