// Test environment of the DHT and KAD node suites: the engine started through kx_init with its real
// start-up table in a temporary folder (every server of the service on a refusing port, the node's
// UDP ports free, its node files in the folder), a test protocol whose pings, node queries and
// answers are plain text datagrams, ticks moved by the test clock, and helpers that run on the
// engine thread.
//
// The test protocol, per instance I:
//   ping   "PING <I> v<version>"            (the version of a KAD candidate, else 0)
//   query  "FIND <key> <target hex>"         key: a counter, or one key per target (shared_keys)
//   "PONG <id hex> [<version>]" from a peer  the sender joins the routing table
//   "NODES <key> <id hex>:<port> ..."        the lookup waiting for key takes the nodes (127.0.0.1)
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/dht/dk_errors.h"
#include "engine/dht/dk_manager.h"
#include "engine/dht/dk_protocol.h"
#include "engine/dht/dk_setting.h"
#include "engine/dht/find_node.h"
#include "engine/dht/routing_table.h"
#include "engine/dht/socket_handler.h"
#include "engine/hub/res_query.h"
#include "engine/task/engine_api_service.h"
#include "platform/convert.h"
#include "platform/memory.h"
#include "platform/string_util.h"
#include "tests/engine/hub/hub_engine_env.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_support.h"
#include "tests/support/udp_peer.h"

namespace kxm_test {

// What the test protocol saw and did; written on the engine thread, read by the test.
struct ProtocolRecord {
    std::mutex lock;
    std::vector<UdpDatagram> packets[DK_INSTANCE_COUNT];  // every datagram the packet handler got
    std::atomic<u32> inits[DK_INSTANCE_COUNT] = {};
    std::atomic<u32> uninits[DK_INSTANCE_COUNT] = {};
    std::atomic<u32> destroys[DK_INSTANCE_COUNT] = {};
    std::atomic<u64> file_size{0};
    std::atomic<bool> shared_keys{false};
    std::atomic<u32> next_key{1000};

    static ProtocolRecord& get() {
        static ProtocolRecord record;
        return record;
    }
    void reset() {
        std::lock_guard<std::mutex> hold(lock);
        for (u32 i = 0; i < DK_INSTANCE_COUNT; ++i) {
            packets[i].clear();
            inits[i] = uninits[i] = destroys[i] = 0;
        }
        file_size = 0;
        shared_keys = false;
        next_key = 1000;
    }
    std::vector<UdpDatagram> packets_of(DK_INSTANCE instance) {
        std::lock_guard<std::mutex> hold(lock);
        return packets[instance];
    }
};

inline std::string hex_of(const u8* bytes, u32 length) { return to_hex(bytes, length); }

// A search of the test protocol: a lookup toward the target that ends when it runs out of work.
struct TestTask {
    DK_TASK task;
    FIND_NODE_HANDLER lookup;
};

inline int test_task_create(DK_TASK** out) {
    void* block = nullptr;
    if (yb_malloc(sizeof(TestTask), &block) != SUCCESS) return ERR_OUT_OF_MEMORY;
    yb_memset(block, 0, sizeof(TestTask));
    static_cast<TestTask*>(block)->lookup.state = FIND_NODE_ENDED;
    *out = &static_cast<TestTask*>(block)->task;
    return SUCCESS;
}
inline int test_task_init(DK_TASK* task) {
    ProtocolRecord::get().inits[task->instance]++;
    return fnh_init(task->instance, &reinterpret_cast<TestTask*>(task)->lookup, task->target, task->target_length, 0);
}
inline int test_task_update(DK_TASK* task) {
    FIND_NODE_HANDLER* lookup = &reinterpret_cast<TestTask*>(task)->lookup;
    fnh_update(lookup);
    if (fnh_get_status(lookup) == FIND_NODE_ENDED) task->state = DK_TASK_DONE;
    return SUCCESS;
}
inline int test_task_uninit(DK_TASK* task) {
    ProtocolRecord::get().uninits[task->instance]++;
    return fnh_uninit(&reinterpret_cast<TestTask*>(task)->lookup);
}
inline int test_task_destory(DK_TASK* task) {
    ProtocolRecord::get().destroys[task->instance]++;
    fnh_uninit(&reinterpret_cast<TestTask*>(task)->lookup);
    return yb_free(task);
}
inline int test_task_set_file_size(DK_TASK*, u64 size) {
    ProtocolRecord::get().file_size = size;
    return SUCCESS;
}

template <DK_INSTANCE I>
int test_build_ping(const NODE_INFO* candidate, u8** out, u32* length) {
    u32 version = 0;
    if (I == DK_INSTANCE_KAD && candidate != nullptr) version = reinterpret_cast<const KAD_NODE_INFO*>(candidate)->version;
    const std::string text = "PING " + std::to_string(I) + " v" + std::to_string(version);
    void* block = nullptr;
    if (yb_malloc(static_cast<u32>(text.size()), &block) != SUCCESS) return ERR_OUT_OF_MEMORY;
    memcpy(block, text.data(), text.size());
    *out = static_cast<u8*>(block);
    *length = static_cast<u32>(text.size());
    return SUCCESS;
}

inline int test_build_find_node(const NODE_INFO*, const K_DISTANCE* target, u8, u8** out, u32* length, u32* key) {
    const u32 target_length = k_distance_length(target);
    *key = ProtocolRecord::get().shared_keys ? dk_calc_key(16, 16, target->bits, target_length)
                                             : ProtocolRecord::get().next_key++;
    const std::string text = "FIND " + std::to_string(*key) + " " + hex_of(target->bits, target_length);
    void* block = nullptr;
    if (yb_malloc(static_cast<u32>(text.size()), &block) != SUCCESS) return ERR_OUT_OF_MEMORY;
    memcpy(block, text.data(), text.size());
    *out = static_cast<u8*>(block);
    *length = static_cast<u32>(text.size());
    return SUCCESS;
}

struct NamedNode {
    std::vector<u8> id;
    u32 ip;
    u16 port;
};

inline int test_find_node_response(FIND_NODE_HANDLER* handler, u32 ip, u16 port, u8 version, void* answer) {
    for (const NamedNode& node : *static_cast<std::vector<NamedNode>*>(answer)) {
        int ret = fnh_handler_new_peer(handler, node.ip, node.port, version, node.id.data(),
                                       static_cast<u32>(node.id.size()));
        if (ret != SUCCESS) return ret;
    }
    return find_node_remove_node_info(handler, ip, port);
}

// A K_NODE (KAD_NODE for instance 1) for the instance's table; the caller adds or destroys it.
inline K_NODE* make_entry(DK_INSTANCE instance, const std::vector<u8>& id, u32 ip, u16 port, u8 version = 0) {
    if (instance == DK_INSTANCE_KAD) {
        KAD_NODE* node = nullptr;
        kad_node_create(id.data(), static_cast<u32>(id.size()), ip, port, 0, version, &node);
        return node != nullptr ? &node->node : nullptr;
    }
    K_NODE* node = nullptr;
    k_node_create(id.data(), static_cast<u32>(id.size()), ip, port, &node);
    return node;
}

// Adds an entry to the instance's table: the table's answer (the entry destroyed when refused).
inline int add_entry(DK_INSTANCE instance, const std::vector<u8>& id, u32 ip, u16 port, u8 version = 0) {
    K_NODE* node = make_entry(instance, id, ip, port, version);
    if (node == nullptr) return ERR_OUT_OF_MEMORY;
    int ret = rt_add_rout_node(rt_ptr(instance), node);
    if (ret != SUCCESS) k_node_destoryer(instance)(node);
    return ret;
}

template <DK_INSTANCE I>
int test_packet_handler(u32 ip, u16 port, char* buffer, u32 length) {
    const std::string text(buffer, length);
    {
        std::lock_guard<std::mutex> hold(ProtocolRecord::get().lock);
        ProtocolRecord::get().packets[I].push_back(UdpDatagram{text, port, ip});
    }
    std::istringstream in(text);
    std::string word;
    in >> word;
    if (word == "PONG") {
        std::string id_hex;
        u32 version = 0;
        in >> id_hex >> version;
        add_entry(I, from_hex(id_hex), ip, port, static_cast<u8>(version));
    } else if (word == "NODES") {
        u32 key = 0;
        in >> key;
        std::vector<NamedNode> nodes;
        std::string item;
        while (in >> item) {
            const size_t colon = item.find(':');
            if (colon == std::string::npos) continue;
            nodes.push_back(NamedNode{from_hex(item.substr(0, colon)), ip,
                                      static_cast<u16>(std::stoul(item.substr(colon + 1)))});
        }
        void* waiting = nullptr;
        sh_get_resp_handler(sh_ptr(I), key, &waiting);
        if (waiting != nullptr) {
            auto* lookup = static_cast<FIND_NODE_HANDLER*>(waiting);
            lookup->response(lookup, ip, port, 0, &nodes);
        }
    }
    return SUCCESS;
}

template <DK_INSTANCE I>
DK_PROTOCOL test_protocol() {
    DK_PROTOCOL p = {};
    p.logic = DK_TASK_LOGIC{test_task_create, test_task_init,    test_task_update,
                            test_task_uninit, test_task_destory, test_task_set_file_size};
    p.build_ping = test_build_ping<I>;
    p.build_find_node = test_build_find_node;
    p.find_node_response = test_find_node_response;
    p.packet_handler = test_packet_handler<I>;
    return p;
}

// Ids: `fill` everywhere, then the given leading bytes.
inline std::vector<u8> id_of(DK_INSTANCE instance, std::vector<u8> head, u8 fill = 0) {
    std::vector<u8> id(dk_id_length(instance), fill);
    for (size_t i = 0; i < head.size() && i < id.size(); ++i) id[i] = head[i];
    return id;
}

inline u32 loopback_ip() { return htonl(0x7F000001); }

// Owners of searches; a table test may run a search per row.
inline RES_QUERY_REQUESTER g_owners[32];

class DhtEngineTest : public HubEngineTest {
protected:
    static constexpr u32 kTickMs = 60000;  // long enough that real time never adds a tick of its own

    void SetUp() override {
        HubEngineTest::SetUp();
        ProtocolRecord::get().reset();
    }

    // Starts the engine with the node's ports free, its node files in the test folder, no bootstrap
    // router unless the extra lines name some, and the test protocol for the DHT unless real_dht
    // keeps the DHT's own KRPC entry (and for KAD when kad_entry).
    void start_node(const std::string& extra = "", bool kad_entry = false, bool real_dht = false) {
        dht_port_ = free_udp_port_pair();
        kad_port_ = free_udp_port_pair();
        ASSERT_NE(dht_port_, 0);
        ASSERT_NE(kad_port_, 0);
        std::string lines = extra;
        lines += "dk_setting._time_out_interval=" + std::to_string(kTickMs) + "\n";
        lines += "dk_setting._dht_udp_port=" + std::to_string(dht_port_) + "\n";
        lines += "dk_setting._kad_udp_port=" + std::to_string(kad_port_) + "\n";
        lines += "dk_setting._dht_cfg_path=" + dir_.file("dht.cfg") + "\n";
        lines += "dk_setting._kad_cfg_path=" + dir_.file("kad.cfg") + "\n";
        lines += "dk_setting._dht_bootstrap_hosts=\n";
        for (const char* key : {"shub", "stat_hub", "bt_hub", "emule_hub", "phub"}) {
            lines += std::string("reporter_setting.") + key + "_addr=127.0.0.1\n";
            lines += std::string("reporter_setting.") + key + "_port=" + std::to_string(refusing_.port()) + "\n";
        }
        lines += "reporter_setting.emb_hub_report_host=127.0.0.1\n";
        lines += "reporter_setting.emb_hub_report_port=" + std::to_string(refusing_.port()) + "\n";
        start(hub_settings(nullptr, {}, refusing_.port(), "", lines), true);
        on_engine([kad_entry, real_dht] {
            const DK_PROTOCOL dht = test_protocol<DK_INSTANCE_DHT>();
            if (!real_dht) dk_set_protocol(DK_INSTANCE_DHT, &dht);
            if (kad_entry) {
                const DK_PROTOCOL kad = test_protocol<DK_INSTANCE_KAD>();
                dk_set_protocol(DK_INSTANCE_KAD, &kad);
            }
            return 0;
        });
    }

    static bool exists(DK_INSTANCE instance) {
        bool there = false;
        on_engine([&] {
            there = dk_manager_ptr(instance) != nullptr;
            return 0;
        });
        return there;
    }
    static u32 ticks(DK_INSTANCE instance) {
        u32 count = ~0u;
        on_engine([&] {
            if (DK_MANAGER* m = dk_manager_ptr(instance)) count = m->tick_count;
            return 0;
        });
        return count;
    }
    // Moves the clock by one tick interval n times, each time until the instance has ticked (or
    // gone).
    static void tick(u32 n = 1, DK_INSTANCE instance = DK_INSTANCE_DHT, u32 interval_ms = kTickMs) {
        for (u32 i = 0; i < n; ++i) {
            const u32 before = ticks(instance);
            ASSERT_NE(before, ~0u) << "no instance to tick";
            TestClock::advance(interval_ms);
            ASSERT_TRUE(eventually([&] { return ticks(instance) != before; })) << "tick " << i;
        }
    }
    // Waits until the instance's socket handler has handed every datagram to the system.
    static bool send_queue_drained(DK_INSTANCE instance) {
        return eventually([instance] {
            return on_engine([instance] {
                       DK_SOCKET_HANDLER* sh = sh_ptr(instance);
                       return sh == nullptr || (sh->sending == 0 && list_size(&sh->send_queue) == 0) ? 1 : 0;
                   }) == 1;
        });
    }
    template <typename T>
    static T on_engine_value(const std::function<T()>& fn) {
        T value{};
        on_engine([&] {
            value = fn();
            return 0;
        });
        return value;
    }
    static int register_dht(int owner, u8 first_byte) {
        const std::vector<u8> hash = id_of(DK_INSTANCE_DHT, {first_byte}, 0x5A);
        return on_engine([&] { return res_query_dht(&g_owners[owner], hash.data()); });
    }

    RefusingPort refusing_;
    u16 dht_port_ = 0;
    u16 kad_port_ = 0;
};

}  // namespace kxm_test
