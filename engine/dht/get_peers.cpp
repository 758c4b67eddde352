// The DHT search (GET_PEERS_HANDLER), the answers of DHT lookups, the announce, the DHT task logic
// and the DHT's protocol entry. Engine thread only.

#include "engine/dht/get_peers.h"

#include <string.h>

#include "engine/dht/dht_message.h"
#include "engine/dht/dk_manager.h"
#include "engine/dht/routing_table.h"
#include "engine/dht/socket_handler.h"
#include "platform/bencode.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/string_util.h"

namespace {

DHT_LOCAL_TCP_PORT g_local_tcp_port = nullptr;

// A DK_TASK of the DHT with its search record behind it.
struct DHT_TASK {
    DK_TASK task;
    GET_PEERS_HANDLER search;
};

enum class NodesSeen { absent, taken, malformed };

int take_in_nodes(FIND_NODE_HANDLER* handler, BENCODE_OBJECT* reply, NodesSeen* seen);
bool deliver_values(GET_PEERS_HANDLER* search, BENCODE_OBJECT* values);
void announce(const GET_PEERS_HANDLER* search, u32 ip, u16 port, const BENCODE_STR* token);

}  // namespace

void dht_set_local_tcp_port_source(DHT_LOCAL_TCP_PORT source) { g_local_tcp_port = source; }

// ---- answers ----

int dht_find_node_response_handler(FIND_NODE_HANDLER* handler, u32 ip, u16 port, u8, void* answer) {
    if (handler == nullptr || answer == nullptr) return ERR_INVALID_ARGUMENT;
    NodesSeen seen = NodesSeen::absent;
    int ret = take_in_nodes(handler, static_cast<BENCODE_OBJECT*>(answer), &seen);
    if (ret != SUCCESS || seen != NodesSeen::taken) return ret;
    return find_node_remove_node_info(handler, ip, port);
}

int get_peers_response_handler(FIND_NODE_HANDLER* handler, u32 ip, u16 port, u8, void* answer) {
    if (handler == nullptr || answer == nullptr) return ERR_INVALID_ARGUMENT;
    auto* search = reinterpret_cast<GET_PEERS_HANDLER*>(handler);
    auto* reply = static_cast<BENCODE_OBJECT*>(answer);
    // Real nodes answer with "nodes", "values" and "token" in one dictionary: all of it counts.
    NodesSeen nodes = NodesSeen::absent;
    int ret = take_in_nodes(handler, reply, &nodes);
    if (ret != SUCCESS) return ret;
    BENCODE_OBJECT* values = nullptr;
    bc_dict_get_value(reply, "values", &values);
    if (values == nullptr) bc_dict_get_value(reply, "value", &values);
    if (nodes == NodesSeen::absent && values == nullptr) return SUCCESS;
    bool sound = nodes != NodesSeen::malformed;
    if (values != nullptr && !deliver_values(search, values)) sound = false;
    // A malformed answer leaves the node queued: it is asked again, and not announced to.
    if (!sound) return SUCCESS;
    ret = find_node_remove_node_info(handler, ip, port);
    const auto* token = static_cast<const BENCODE_STR*>(bc_dict_find(reply, "token", BENCODE_KIND_STR));
    if (values != nullptr && token != nullptr) announce(search, ip, port, token);
    return ret;
}

// ---- the search ----

int get_peers_init(GET_PEERS_HANDLER* handler, const u8* target, u32 length, void* owner) {
    if (handler == nullptr || target == nullptr || length != DK_DHT_ID_LENGTH) return ERR_INVALID_ARGUMENT;
    int ret = fnh_init(DK_INSTANCE_DHT, &handler->lookup, target, length, DHT_GET_PEERS_SEARCH_TYPE);
    if (ret != SUCCESS) return ret;
    handler->lookup.build = dht_build_get_peers_cmd;
    handler->lookup.response = get_peers_response_handler;
    handler->owner = owner;
    return SUCCESS;
}

int get_peers_update(GET_PEERS_HANDLER* handler) { return fnh_update(&handler->lookup); }

int get_peers_uninit(GET_PEERS_HANDLER* handler) {
    fnh_uninit(&handler->lookup);
    handler->owner = nullptr;
    return SUCCESS;
}

u32 get_peers_get_status(const GET_PEERS_HANDLER* handler) { return fnh_get_status(&handler->lookup); }

int get_peers_add_node(GET_PEERS_HANDLER* handler, u32 ip, u16 port) {
    if (handler == nullptr) return ERR_INVALID_ARGUMENT;
    if (fnh_get_status(&handler->lookup) != FIND_NODE_FILLING) return SUCCESS;
    return fnh_add_node(&handler->lookup, ip, port, 0, nullptr, 0);
}

// ---- task logic ----

int dht_task_logic_create(DK_TASK** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(DHT_TASK), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    yb_memset(block, 0, sizeof(DHT_TASK));
    auto* record = static_cast<DHT_TASK*>(block);
    record->search.lookup.state = FIND_NODE_ENDED;
    *out = &record->task;
    return SUCCESS;
}

int dht_task_logic_init(DK_TASK* task) {
    return get_peers_init(dht_task_search(task), task->target, task->target_length, task->owner);
}

int dht_task_logic_update(DK_TASK* task) {
    GET_PEERS_HANDLER* search = dht_task_search(task);
    get_peers_update(search);
    if (get_peers_get_status(search) == FIND_NODE_ENDED) task->state = DK_TASK_DONE;
    return SUCCESS;
}

int dht_task_logic_uninit(DK_TASK* task) { return get_peers_uninit(dht_task_search(task)); }

int dht_task_logic_destory(DK_TASK* task) {
    get_peers_uninit(dht_task_search(task));
    return yb_free(reinterpret_cast<DHT_TASK*>(task));
}

GET_PEERS_HANDLER* dht_task_search(DK_TASK* task) { return &reinterpret_cast<DHT_TASK*>(task)->search; }

DK_PROTOCOL dht_protocol_entry(void) {
    DK_PROTOCOL entry = {};
    entry.logic = DK_TASK_LOGIC{dht_task_logic_create, dht_task_logic_init,    dht_task_logic_update,
                                dht_task_logic_uninit, dht_task_logic_destory, nullptr};
    entry.build_ping = dht_build_ping_cmd;
    entry.build_find_node = dht_build_find_node_cmd;
    entry.find_node_response = dht_find_node_response_handler;
    entry.packet_handler = dht_recv_handle_recv_packet;
    return entry;
}

namespace {

// The compact entries of "nodes": each queued for a ping (only while the table is not ready) and
// offered to the lookup.
int take_in_nodes(FIND_NODE_HANDLER* handler, BENCODE_OBJECT* reply, NodesSeen* seen) {
    BENCODE_OBJECT* value = nullptr;
    bc_dict_get_value(reply, "nodes", &value);
    *seen = NodesSeen::absent;
    if (value == nullptr) return SUCCESS;
    const auto* nodes = static_cast<const BENCODE_STR*>(value);
    if (bc_get_type(value) != BENCODE_KIND_STR || nodes->len % DHT_COMPACT_NODE_SIZE != 0) {
        *seen = NodesSeen::malformed;
        return SUCCESS;
    }
    *seen = NodesSeen::taken;
    const auto* at = reinterpret_cast<const u8*>(nodes->data);
    for (u32 offset = 0; offset < nodes->len; offset += DHT_COMPACT_NODE_SIZE) {
        const u8* entry = at + offset;
        u32 ip = 0;
        memcpy(&ip, entry + 20, 4);  // the wire's order is the network order kept
        const u16 port = static_cast<u16>((entry[24] << 8) | entry[25]);
        int ret = rt_ping_node(DK_INSTANCE_DHT, ip, port, 0, 0);
        if (ret == SUCCESS) ret = fnh_handler_new_peer(handler, ip, port, 0, entry, DK_DHT_ID_LENGTH);
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

// Hands the peers of a values list to the owner's handler; false when the list or one of its
// elements is malformed (the peers before it were delivered).
bool deliver_values(GET_PEERS_HANDLER* search, BENCODE_OBJECT* values) {
    if (bc_get_type(values) != BENCODE_KIND_LIST) return false;
    LIST* items = &static_cast<BENCODE_LIST*>(values)->items;
    for (LIST_NODE* n = items->next; n != items; n = n->next) {
        auto* item = static_cast<BENCODE_OBJECT*>(n->element);
        const auto* peers = static_cast<const BENCODE_STR*>(item);
        if (bc_get_type(item) != BENCODE_KIND_STR || peers->len % DHT_COMPACT_PEER_SIZE != 0) return false;
        const auto* at = reinterpret_cast<const u8*>(peers->data);
        for (u32 offset = 0; offset < peers->len; offset += DHT_COMPACT_PEER_SIZE) {
            u32 ip = 0;
            memcpy(&ip, at + offset, 4);
            const u16 port = static_cast<u16>((at[offset + 4] << 8) | at[offset + 5]);
            dht_res_nofity(search->owner, ip, port);
        }
    }
    return true;
}

// announce_peer to the node that gave the token, with the box's TCP port; no transaction waits for
// its answer, which only refreshes the node in the routing table.
void announce(const GET_PEERS_HANDLER* search, u32 ip, u16 port, const BENCODE_STR* token) {
    const u16 tcp_port = g_local_tcp_port != nullptr ? g_local_tcp_port() : 0;
    const K_DISTANCE* target = &search->lookup.target;
    if (tcp_port == 0 || k_distance_length(target) != DK_DHT_ID_LENGTH) return;
    u8* datagram = nullptr;
    u32 length = 0;
    if (dht_build_announce_cmd(target->bits, tcp_port, reinterpret_cast<const u8*>(token->data), token->len, &datagram,
                               &length) != SUCCESS)
        return;
    if (sh_send_packet(sh_ptr(DK_INSTANCE_DHT), ip, port, datagram, length, nullptr, 0) != SUCCESS) yb_free(datagram);
}

}  // namespace
