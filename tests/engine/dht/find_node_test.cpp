// test-labels: unit
// The lookup core with the test protocol: silent candidates, the per-tick bound on queries, the
// distance filter behind the first answers, the bound on visited nodes, answers routed to their
// lookup by transaction key, and a key that another lookup holds.
#include "engine/dht/find_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dht_engine_env.h"

namespace {

using namespace kxm_test;

class DkLookup : public DhtEngineTest {
protected:
    std::vector<u8> target_ = id_of(DK_INSTANCE_DHT, {1}, 0x5A);  // register_dht(owner, 1)'s hash

    // The queries toward the search's target among what a peer got, once the send queue drained.
    int queries_of_search(UdpPeer& peer) {
        EXPECT_TRUE(send_queue_drained(DK_INSTANCE_DHT));
        const std::string prefix = " " + to_hex(target_);
        int count = 0;
        for (const UdpDatagram& d : peer.take(20))
            if (d.bytes.rfind("FIND ", 0) == 0 && d.bytes.size() > prefix.size() &&
                d.bytes.compare(d.bytes.size() - prefix.size(), prefix.size(), prefix) == 0)
                count++;
        return count;
    }
    static FIND_NODE_HANDLER* search_lookup(int owner) {
        DK_TASK* task = dk_find_task(DK_INSTANCE_DHT, &g_owners[owner]);
        return task == nullptr ? nullptr : &reinterpret_cast<TestTask*>(task)->lookup;
    }
    // A peer whose visited key differs from the keys taken: the key hashes only the port's low byte,
    // so two peers on random ports share one now and then, and the lookup skips the second.
    static std::unique_ptr<UdpPeer> peer_apart(const std::vector<u8>& id, std::vector<u32>* taken) {
        for (;;) {
            auto peer = std::make_unique<UdpPeer>();
            const u32 key = dk_calc_key(loopback_ip(), peer->port(), id.data(), static_cast<u32>(id.size()));
            if (std::find(taken->begin(), taken->end(), key) != taken->end()) continue;
            taken->push_back(key);
            return peer;
        }
    }
    static u32 search_state(int owner) {
        return on_engine_value<u32>([owner] { return dk_find_task(DK_INSTANCE_DHT, &g_owners[owner])->state; });
    }
};

TEST_F(DkLookup, SilentCandidatesGetFourQueriesEachAndTheLookupEndsTwelveTicksLater) {
    start_node();
    std::vector<std::unique_ptr<UdpPeer>> peers;
    std::vector<std::vector<u8>> ids;
    std::vector<u32> keys;
    for (u8 i = 0; i < 5; ++i) {
        ids.push_back(id_of(DK_INSTANCE_DHT, {static_cast<u8>(0x10 * (i + 1)), i}));
        peers.push_back(peer_apart(ids.back(), &keys));
    }
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    on_engine([&] {
        for (u8 i = 0; i < 5; ++i)
            EXPECT_EQ(add_entry(DK_INSTANCE_DHT, ids[i], loopback_ip(), peers[i]->port()),
                      SUCCESS);
        return 0;
    });
    for (int round = 1; round <= 6; ++round) {
        tick(1);
        for (auto& peer : peers) EXPECT_EQ(queries_of_search(*peer), round <= 4 ? 1 : 0) << "round " << round;
    }
    // The last query went out in the 4th tick: the lookup idles through 12 ticks and ends in the 13th.
    tick(10);
    EXPECT_EQ(search_state(0), static_cast<u32>(DK_TASK_RUNNING));
    tick(1);
    EXPECT_EQ(search_state(0), static_cast<u32>(DK_TASK_DONE));
    for (auto& peer : peers) EXPECT_EQ(queries_of_search(*peer), 0);
}

TEST_F(DkLookup, ATickSendsAtMost30Queries) {
    start_node();
    std::vector<std::unique_ptr<UdpPeer>> peers;
    for (int i = 0; i < 40; ++i) peers.push_back(std::make_unique<UdpPeer>());
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    on_engine([&] {
        for (auto& peer : peers) EXPECT_EQ(fnh_add_node(search_lookup(0), loopback_ip(), peer->port(), 0, nullptr, 0), SUCCESS);
        return 0;
    });
    std::vector<int> totals(peers.size(), 0);
    for (int round = 1; round <= 2; ++round) {
        tick(1);
        int sent = 0;
        for (size_t i = 0; i < peers.size(); ++i) {
            const int got = queries_of_search(*peers[i]);
            EXPECT_LE(got, 1) << "one query per candidate and tick";
            sent += got;
            totals[i] += got;
        }
        EXPECT_EQ(sent, 30) << "round " << round;
    }
    // The 10 left out first come first in the next tick.
    for (size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(totals[i], i < 20 ? 2 : 1) << i;
}

TEST_F(DkLookup, FarNodesAreTakenOnlyWhileFewAnswersCame) {
    start_node("", true);
    struct Case {
        const char* why;
        DK_INSTANCE instance;
        u32 answers;
        u8 first_byte;  // of the new node; the first node named has 0x10, the target is all zeros
        bool taken;
    };
    const Case cases[] = {
        {"no answer yet: farther is taken", DK_INSTANCE_DHT, 0, 0x80, true},
        {"16 answers: still taken", DK_INSTANCE_DHT, 16, 0x80, true},
        {"17 answers: farther is ignored", DK_INSTANCE_DHT, 17, 0x80, false},
        {"17 answers: closer is taken", DK_INSTANCE_DHT, 17, 0x01, true},
        {"KAD filters only above 40 answers", DK_INSTANCE_KAD, 40, 0x80, true},
        {"41 answers on KAD", DK_INSTANCE_KAD, 41, 0x80, false},
    };
    for (const Case& c : cases) {
        on_engine([&] {
            SCOPED_TRACE(c.why);
            FIND_NODE_HANDLER* lookup = nullptr;
            EXPECT_EQ(fnh_create(&lookup), SUCCESS);
            const std::vector<u8> target = id_of(c.instance, {});
            EXPECT_EQ(fnh_init(c.instance, lookup, target.data(), static_cast<u32>(target.size()), 0), SUCCESS);
            const std::vector<u8> first = id_of(c.instance, {0x10, 1});
            EXPECT_EQ(fnh_handler_new_peer(lookup, loopback_ip(), 1, 0, first.data(), static_cast<u32>(first.size())),
                      SUCCESS);
            lookup->answer_count = c.answers;
            const std::vector<u8> next = id_of(c.instance, {c.first_byte, 2});
            EXPECT_EQ(fnh_handler_new_peer(lookup, loopback_ip(), 2, 0, next.data(), static_cast<u32>(next.size())),
                      SUCCESS);
            EXPECT_EQ(list_size(&lookup->candidates), c.taken ? 2u : 1u);
            const std::vector<u8> wrong(7, 1);
            EXPECT_EQ(fnh_handler_new_peer(lookup, loopback_ip(), 3, 0, wrong.data(), 7), ERR_INVALID_ARGUMENT)
                << "an id of another length";
            fnh_destory(lookup);
            return 0;
        });
    }
}

TEST_F(DkLookup, AtMost601NodesAreVisited) {
    start_node();
    on_engine([] {
        FIND_NODE_HANDLER* lookup = nullptr;
        fnh_create(&lookup);
        const std::vector<u8> target = id_of(DK_INSTANCE_DHT, {});
        fnh_init(DK_INSTANCE_DHT, lookup, target.data(), 20, 0);
        for (u32 i = 1; i <= 700; ++i) {
            std::vector<u8> id = id_of(DK_INSTANCE_DHT, {static_cast<u8>(i >> 8), static_cast<u8>(i)});
            fnh_handler_new_peer(lookup, loopback_ip(), static_cast<u16>(i), 0, id.data(), 20);
        }
        // Taken while no more than 600 keys are visited.
        EXPECT_EQ(set_size(&lookup->visited), 601u);
        EXPECT_EQ(list_size(&lookup->candidates), 601u);
        // The same node named again is not added twice.
        const std::vector<u8> again = id_of(DK_INSTANCE_DHT, {0, 1});
        fnh_uninit(lookup);
        EXPECT_EQ(set_size(&lookup->visited), 0u);
        EXPECT_EQ(list_size(&lookup->candidates), 0u);
        fnh_init(DK_INSTANCE_DHT, lookup, target.data(), 20, 0);
        fnh_handler_new_peer(lookup, loopback_ip(), 1, 0, again.data(), 20);
        fnh_handler_new_peer(lookup, loopback_ip(), 1, 0, again.data(), 20);
        EXPECT_EQ(list_size(&lookup->candidates), 1u);
        fnh_destory(lookup);
        return 0;
    });
}

TEST_F(DkLookup, AnswersReachTheirLookupByKey) {
    start_node();
    const std::vector<u8> answering_id = id_of(DK_INSTANCE_DHT, {0x40});
    const std::vector<u8> named_id = id_of(DK_INSTANCE_DHT, {0x20});
    std::vector<u32> keys;
    const std::unique_ptr<UdpPeer> answering_peer = peer_apart(answering_id, &keys);
    const std::unique_ptr<UdpPeer> named_peer = peer_apart(named_id, &keys);
    UdpPeer& answering = *answering_peer;
    UdpPeer& named = *named_peer;
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    ASSERT_EQ(on_engine([&] { return add_entry(DK_INSTANCE_DHT, answering_id, loopback_ip(), answering.port()); }),
              SUCCESS);
    tick(1);
    const std::vector<UdpDatagram> query = answering.wait_for(1);
    ASSERT_EQ(query.size(), 1u);
    std::istringstream in(query[0].bytes);
    std::string word, key;
    in >> word >> key;
    ASSERT_EQ(word, "FIND");
    ASSERT_TRUE(answering.send_to(dht_port_, "NODES " + key + " " + to_hex(named_id) + ":" + std::to_string(named.port())));
    ASSERT_TRUE(eventually([] {
        return on_engine_value<u32>([] { return search_lookup(0)->answer_count; }) == 1;
    }));
    tick(1);
    EXPECT_EQ(queries_of_search(named), 1) << "the node the answer named is asked next";
    EXPECT_EQ(queries_of_search(answering), 0) << "a node that answered is asked no more";
    // An answer under an unknown key reaches no lookup.
    ASSERT_TRUE(answering.send_to(dht_port_, "NODES 1 " + to_hex(id_of(DK_INSTANCE_DHT, {0x30})) + ":9"));
    ASSERT_TRUE(eventually([] { return ProtocolRecord::get().packets_of(DK_INSTANCE_DHT).size() == 2; }));
    EXPECT_EQ(on_engine_value<u32>([] { return list_size(&search_lookup(0)->candidates); }), 1u);
}

TEST_F(DkLookup, KeyHeldByAnotherLookupEndsTheLookup) {
    start_node();
    ProtocolRecord::get().shared_keys = true;  // one key per target, as KAD's node queries
    UdpPeer silent;
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    // A search toward the own id meets the self lookup's key.
    const std::vector<u8> own = on_engine_value<std::vector<u8>>([] {
        const K_DISTANCE* id = rt_get_local_id(rt_ptr(DK_INSTANCE_DHT));
        return std::vector<u8>(id->bits, id->bits + 20);
    });
    ASSERT_EQ(on_engine([&] { return res_query_dht(&g_owners[1], own.data()); }), SUCCESS);
    on_engine([&] {
        for (u8 i = 1; i <= 3; ++i)
            EXPECT_EQ(add_entry(DK_INSTANCE_DHT, id_of(DK_INSTANCE_DHT, {static_cast<u8>(i << 5), i}), loopback_ip(),
                                silent.port()),
                      SUCCESS);
        return 0;
    });
    tick(1);  // the self lookup starts and sends first
    EXPECT_EQ(search_state(1), static_cast<u32>(DK_TASK_DONE)) << "19462 ends the lookup";
    EXPECT_EQ(search_state(0), static_cast<u32>(DK_TASK_RUNNING));
}

}  // namespace
