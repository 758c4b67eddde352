// Test environment of the KAD suites: the engine started through kx_init with its real start-up
// table (KAD's own protocol entry, the eMule module and its tag codec), the KAD node file written
// before the instance exists, a KAD search registered through the hub-query layer, the sources
// that reach the registered KAD_RES_HANDLER recorded with their tags, and datagrams handed to the
// packet handler on the engine thread.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/dht/find_source.h"
#include "engine/dht/kad_emule_interface.h"
#include "engine/dht/kad_packet.h"
#include "engine/dht/kad_recv.h"
#include "engine/emule/emule_local_peer.h"
#include "engine/emule/emule_tag.h"
#include "platform/net_info.h"
#include "tests/engine/dht/dht_engine_env.h"
#include "tests/support/kad_node.h"

namespace kxm_test {

// One source that reached the KAD_RES_HANDLER: the owner, the id (memory form, hex) and its tags
// as "name:type:value" in list order.
struct FoundSource {
    void* owner = nullptr;
    std::string id;
    std::vector<std::string> tags;
};

class SourceRecord {
public:
    static SourceRecord& get() {
        static SourceRecord record;
        return record;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(lock_);
        sources_.clear();
    }
    std::vector<FoundSource> sources() {
        std::lock_guard<std::mutex> hold(lock_);
        return sources_;
    }
    // The handler: copies what it is given (the list is freed when it returns).
    static int handler(void* owner, const u8* source_id, EMULE_TAG_LIST* tags) {
        FoundSource found;
        found.owner = owner;
        found.id = to_hex(source_id, 16);
        for (SET_NODE* n = tags->tags.end.left; n != &tags->tags.end; n = successor(&tags->tags, n)) {
            const auto* tag = static_cast<const EMULE_TAG*>(n->element);
            std::string value;
            if (tag->type == EMULE_TAG_TYPE_U8) value = std::to_string(tag->value.u8_value);
            else if (tag->type == EMULE_TAG_TYPE_U16) value = std::to_string(tag->value.u16_value);
            else if (tag->type == EMULE_TAG_TYPE_U32) value = std::to_string(tag->value.u32_value);
            else if (tag->type == EMULE_TAG_TYPE_U64) value = std::to_string(tag->value.u64_value);
            else if (tag->type == EMULE_TAG_TYPE_STRING) value = tag->value.text;
            found.tags.push_back(to_hex(reinterpret_cast<const u8*>(tag->name), strlen(tag->name)) + ":" +
                                 std::to_string(tag->type) + ":" + value);
        }
        std::lock_guard<std::mutex> hold(get().lock_);
        get().sources_.push_back(found);
        return SUCCESS;
    }

private:
    std::mutex lock_;
    std::vector<FoundSource> sources_;
};

// 16-byte ids: `fill` everywhere, then the leading bytes.
inline std::vector<u8> kad_id(std::vector<u8> head, u8 fill = 0) { return id_of(DK_INSTANCE_KAD, head, fill); }
inline std::string hex(const std::vector<u8>& bytes) { return to_hex(bytes); }
inline u32 ip_of(const char* dotted) { return inet_addr(dotted); }

// Writes a KAD node file ("kad.cfg") with the own id and records "address:port:version".
inline void write_kad_cfg(const std::string& path, const std::vector<u8>& own_id,
                          const std::vector<std::string>& records) {
    std::string command = "python3 '" + source_path("tests/support/node_file.py") + "' write kad '" + path +
                          "' --id " + to_hex(own_id);
    for (const std::string& r : records) command += " --record " + r;
    int status = 0;
    run_command(command, &status);
    ASSERT_EQ(status, 0) << command;
}

class KadEngineTest : public DhtEngineTest {
protected:
    void SetUp() override {
        DhtEngineTest::SetUp();
        SourceRecord::get().clear();
        yb_set_local_ip(0);
    }
    void TearDown() override {
        DhtEngineTest::TearDown();
        yb_set_local_ip(0);
    }

    // Writes "kad.cfg" with the own id and records "address:port:version", then starts the
    // engine with KAD's real protocol and registers the source handler.
    void start_kad(const std::vector<u8>& own_id, const std::vector<std::string>& records = {},
                   const std::string& extra = "") {
        write_kad_cfg(dir_.file("kad.cfg"), own_id, records);
        start_node(extra);
        on_engine([] {
            // The DHT row keeps the test protocol of start_node; KAD's is the module start's.
            return res_query_register_kad_res_handler(SourceRecord::handler);
        });
    }
    // Registers a KAD search for owner g_owners[owner].
    static int register_kad(int owner, const std::vector<u8>& target, u64 file_size) {
        return on_engine([&] { return res_query_kad(&g_owners[owner], target.data(), file_size); });
    }
    static void kad_tick(u32 n = 1) { tick(n, DK_INSTANCE_KAD); }
    // Hands a datagram from ip:port to the packet handler; its result.
    static int recv(u32 ip, u16 port, const std::string& bytes) {
        return on_engine([&] {
            std::vector<char> copy(bytes.begin(), bytes.end());
            return kad_recv_handle_recv_packet(ip, port, copy.empty() ? nullptr : copy.data(),
                                               static_cast<u32>(copy.size()));
        });
    }
    static int recv(const UdpPeer& from, const std::string& bytes) { return recv(from.ip(), from.port(), bytes); }
    // Whether the KAD routing table holds an entry of that id (and its address, port and version).
    static bool table_has(const std::vector<u8>& id, u32* ip = nullptr, u16* port = nullptr, u8* version = nullptr) {
        return on_engine([&] {
                   ROUTING_TABLE* table = rt_ptr(DK_INSTANCE_KAD);
                   if (table == nullptr) return 0;
                   K_DISTANCE target;
                   k_distance_init(&target, id.data(), 16);
                   LIST nearest;
                   list_init(&nearest);
                   u32 count = 1000;
                   rt_get_nearest_nodes(table, &target, &nearest, &count);
                   k_distance_uninit(&target);
                   int found = 0;
                   for (LIST_NODE* n = nearest.next; n != &nearest; n = n->next) {
                       const auto* entry = static_cast<const KAD_NODE*>(n->element);
                       if (memcmp(entry->node.id.bits, id.data(), 16) != 0) continue;
                       found = 1;
                       if (ip != nullptr) *ip = entry->node.ip;
                       if (port != nullptr) *port = entry->node.port;
                       if (version != nullptr) *version = entry->version;
                   }
                   list_clear(&nearest);
                   return found;
               }) == 1;
    }
    static u32 table_size() {
        return static_cast<u32>(on_engine([] {
            ROUTING_TABLE* table = rt_ptr(DK_INSTANCE_KAD);
            return table != nullptr ? static_cast<int>(rt_node_count(table)) : -1;
        }));
    }
    // The search of g_owners[owner], null when none.
    static FIND_SOURCE_HANDLER* search_of(int owner) {
        DK_TASK* task = dk_find_task(DK_INSTANCE_KAD, &g_owners[owner]);
        return task != nullptr ? kad_task_search(task) : nullptr;
    }
    static u16 acceptor_port() {
        return static_cast<u16>(on_engine([] { return static_cast<int>(emule_get_local_peer()->tcp_port); }));
    }
    static u16 kad_bound_port() {
        return static_cast<u16>(on_engine([] { return static_cast<int>(sh_get_bound_port(sh_ptr(DK_INSTANCE_KAD))); }));
    }
};

}  // namespace kxm_test
