// Test environment of the DHT's KRPC suites: the engine through its real start-up with the DHT's
// own protocol entry, bootstrapped from the given routers, a DHT handler that records every peer it
// gets, and views taken on the engine thread of the routing table, of a search's candidates and of
// the peer transport's TCP port the box announces.
#pragma once

#include <json-c/json.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dht_engine_env.h"
#include "engine/dht/dht_message.h"
#include "engine/dht/get_peers.h"
#include "engine/hub/peer_command.h"
#include "tests/support/krpc_stand_in.h"

namespace kxm_test {

struct FoundPeer {
    void* owner;
    u32 ip;    // network order
    u16 port;  // host order
};

// Every peer the DHT handler got; written on the engine thread.
class PeerLog {
public:
    static PeerLog& get() {
        static PeerLog log;
        return log;
    }
    static int record(void* owner, u32 ip, u16 port) {
        std::lock_guard<std::mutex> hold(get().lock_);
        get().peers_.push_back(FoundPeer{owner, ip, port});
        return 0;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(lock_);
        peers_.clear();
    }
    // "a.b.c.d:port" of each peer found for the owner, in order.
    std::vector<std::string> of(void* owner) {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<std::string> out;
        for (const FoundPeer& p : peers_) {
            if (p.owner != owner) continue;
            in_addr address = {p.ip};
            out.push_back(std::string(inet_ntoa(address)) + ":" + std::to_string(p.port));
        }
        return out;
    }

private:
    std::mutex lock_;
    std::vector<FoundPeer> peers_;
};

// The JSON form of bytes as the KRPC stand-in writes them, as a JSON string literal (with quotes):
// printable ASCII as text, anything else as "x:<hex>".
inline std::string krpc_json_form(const std::vector<u8>& bytes) {
    bool printable = !(bytes.size() >= 2 && bytes[0] == 'x' && bytes[1] == ':');
    for (u8 b : bytes) printable = printable && b >= 32 && b < 127;
    const std::string text = printable ? std::string(bytes.begin(), bytes.end()) : "x:" + to_hex(bytes);
    json_object* value = json_object_new_string_len(text.data(), static_cast<int>(text.size()));
    std::string literal = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
    json_object_put(value);
    return literal;
}

class KrpcNodeTest : public DhtEngineTest {
protected:
    void SetUp() override {
        DhtEngineTest::SetUp();
        PeerLog::get().clear();
    }
    // The real DHT node, bootstrapped from `bootstrap` ("host:port;" entries), its peers recorded.
    void start_krpc(const std::string& bootstrap, const std::string& extra = "") {
        start_node("dk_setting._dht_bootstrap_hosts=" + bootstrap + "\n" + extra, false, true);
        on_engine([] { return res_query_register_dht_res_handler(PeerLog::record); });
    }
    // The peer transport's TCP port, which the box announces.
    static u16 ptl_tcp_port() {
        u16 port = 0;
        on_engine([&] { return res_query_get_ptl_ports(&port, nullptr); });
        return port;
    }
    static std::vector<u8> info_hash(u8 first_byte) { return id_of(DK_INSTANCE_DHT, {first_byte}, 0x5A); }
    static int register_search(int owner, const std::vector<u8>& hash) {
        return on_engine([&] { return res_query_dht(&g_owners[owner], hash.data()); });
    }
    static int cancel_search(int owner) { return on_engine([owner] { return res_query_cancel(&g_owners[owner], 7); }); }
    static std::vector<u8> own_id() {
        std::vector<u8> id;
        on_engine([&] {
            if (ROUTING_TABLE* t = rt_ptr(DK_INSTANCE_DHT))
                id.assign(t->own_id.bits, t->own_id.bits + k_distance_length(&t->own_id));
            return 0;
        });
        return id;
    }
    // The entries of the DHT routing table: id and UDP port (all on 127.0.0.1 here).
    struct Entry {
        std::vector<u8> id;
        u16 port;
    };
    static std::vector<Entry> table_entries() {
        std::vector<Entry> entries;
        on_engine([&] {
            ROUTING_TABLE* table = rt_ptr(DK_INSTANCE_DHT);
            if (table == nullptr) return 0;
            LIST all;
            list_init(&all);
            u32 count = 100000;
            rt_get_nearest_nodes(table, &table->own_id, &all, &count);
            for (LIST_NODE* n = all.next; n != &all; n = n->next) {
                const auto* entry = static_cast<const K_NODE*>(n->element);
                entries.push_back({std::vector<u8>(entry->id.bits, entry->id.bits + k_distance_length(&entry->id)),
                                   entry->port});
            }
            list_clear(&all);
            return 0;
        });
        return entries;
    }
    static bool table_has(const std::vector<u8>& id) {
        for (const Entry& e : table_entries())
            if (e.id == id) return true;
        return false;
    }
    static std::vector<u16> table_ports() {
        std::vector<u16> ports;
        for (const Entry& e : table_entries()) ports.push_back(e.port);
        return ports;
    }
    // Hands nodes on 127.0.0.1 to the owner's search (res_query_add_dht_nodes); its result.
    static int hand_nodes(int owner, const std::vector<u16>& ports) {
        std::vector<DK_PEER_ADDRESS> nodes;
        for (u16 port : ports) nodes.push_back({loopback_ip(), port});
        return on_engine([&] {
            LIST list;
            list_init(&list);
            for (DK_PEER_ADDRESS& node : nodes) list_push(&list, &node);
            int ret = res_query_add_dht_nodes(&g_owners[owner], &list);
            list_clear(&list);
            return ret;
        });
    }
    // "port" of each candidate of the owner's search, in queue order (all on 127.0.0.1 here).
    static std::vector<u16> candidates(int owner) {
        std::vector<u16> ports;
        on_engine([&] {
            DK_TASK* task = dk_find_task(DK_INSTANCE_DHT, &g_owners[owner]);
            if (task == nullptr) return 0;
            const LIST& list = dht_task_search(task)->lookup.candidates;
            for (const LIST_NODE* n = list.next; n != &list; n = n->next)
                ports.push_back(static_cast<const NODE_INFO*>(n->element)->port);
            return 0;
        });
        return ports;
    }
    static bool has(const std::vector<u16>& ports, u16 port) {
        for (u16 p : ports)
            if (p == port) return true;
        return false;
    }
};

}  // namespace kxm_test
