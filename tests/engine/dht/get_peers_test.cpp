// test-labels: unit integration
// The DHT search against a KRPC stand-in: which answers reach a search (the "t" forms, the sender
// the query went to), what one answer gives (nodes, values and token together; values without a
// token; a malformed element), the malformed datagrams that must change nothing, the routing
// table's own lookup, nodes handed to a search, and a search cancelled while it waits.
#include "engine/dht/get_peers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krpc_env.h"

namespace {

using namespace kxm_test;

class KrpcSearch : public KrpcNodeTest {
protected:
    // Node 0 answers the searches, node 1 stays silent to them, node 2 (muted) is where the nodes
    // named in answers point, node 3 is known only when a test names it.
    void SetUp() override {
        KrpcNodeTest::SetUp();
        ASSERT_TRUE(peers_.ok());
        ASSERT_TRUE(peers_.mute(2));
        start_krpc(peers_.hosts({0, 1}));
        ASSERT_EQ(register_search(0, info_hash(0x01)), SUCCESS);
        ASSERT_TRUE(eventually([&] { return table_has(peers_.id(0)) && table_has(peers_.id(1)); }))
            << "the bootstrap routers answered their pings";
        // The instance stays; each test runs the searches it needs.
        ASSERT_EQ(cancel_search(0), SUCCESS);
    }
    // The owner's search sends its get_peers at the next tick; true once node 0 got it.
    bool search_asks_node0(int owner, const std::vector<u8>& hash) {
        if (register_search(owner, hash) != SUCCESS) return false;
        tick();
        return peers_.wait("\"node\":0,\"q\":\"get_peers\",\"info_hash\":" + krpc_json_form(hash));
    }
    std::vector<JsonValue> announces(const std::vector<u8>& hash) {
        return peers_.records("\"q\":\"announce_peer\",\"info_hash\":" + krpc_json_form(hash));
    }

    KrpcStandIn peers_{4};
};

std::string x(const std::vector<u8>& bytes) { return "\"x:" + to_hex(bytes) + "\""; }

TEST_F(KrpcSearch, WhatAnAnswerGivesTheSearch) {
    const std::string fresh_id = x(id_of(DK_INSTANCE_DHT, {0x33, 0x44}, 0x77));
    const std::string peer_a = "[\"10.0.0.1\",1001]";
    const std::string peer_b = "[\"10.0.0.2\",1002]";
    struct Case {
        const char* why;
        std::string answer;                  // node 0's answer to the search's get_peers (ANSWER form)
        std::vector<std::string> peers;      // what the DHT handler then gets
        int announces;                       // announce_peer datagrams node 0 gets
        bool answered;                       // node 0 left the candidates
    };
    const std::vector<Case> cases = {
        {"\"t\" echoed as a string", "{\"values\":[" + peer_a + "]}", {"10.0.0.1:1001"}, 0, true},
        {"\"t\" as an integer", "{\"t\":\"int\",\"values\":[" + peer_a + "]}", {"10.0.0.1:1001"}, 0, true},
        {"\"t\" with a non-digit: dropped", "{\"t\":\"12a\",\"r\":{\"id\":" + fresh_id + "},\"values\":[" + peer_a + "]}",
         {}, 0, false},
        {"nodes, values and token in one answer", "{\"nodes\":[2],\"values\":[" + peer_a + "," + peer_b + "],\"token\":\"tk\"}",
         {"10.0.0.1:1001", "10.0.0.2:1002"}, 1, true},
        {"values without token: no announce", "{\"values\":[" + peer_a + "," + peer_b + "]}",
         {"10.0.0.1:1001", "10.0.0.2:1002"}, 0, true},
        {"a malformed values element ends the delivery",
         "{\"values_raw\":[\"x:0a00000103e9\",\"x:0a00000203\",\"x:0a0000030bb8\"],\"token\":\"tk\"}", {"10.0.0.1:1001"},
         0, false},
        {"\"nodes\" of 27 bytes: nothing taken", "{\"nodes_raw\":\"x:" + std::string(54, 'a') + "\",\"values\":[" + peer_a + "]}",
         {"10.0.0.1:1001"}, 0, false},
        {"an \"r\" without \"id\"", "{\"no_id\":true,\"values\":[" + peer_a + "],\"token\":\"tk\"}", {}, 0, false},
        {"a 19-byte id", "{\"r\":{\"id\":" + x(std::vector<u8>(19, 0x44)) + "},\"values\":[" + peer_a + "]}", {}, 0, false},
        {"no \"y\"", "{\"drop\":[\"y\"],\"values\":[" + peer_a + "]}", {}, 0, false},
        {"not a dictionary", "{\"raw\":\"x:" + to_hex(std::vector<u8>{'l', '2', '0', ':'}) + to_hex(std::vector<u8>(20, 'v')) +
         "65\"}", {}, 0, false},
        {"every cut of an answer", "{\"cuts\":true,\"values\":[" + peer_a + "],\"token\":\"tk\"}", {}, 0, false},
        {"a 4096-byte answer is read whole", "{\"pad\":4096,\"values\":[" + peer_a + "],\"token\":\"tk\"}",
         {"10.0.0.1:1001"}, 1, true},
        {"a 4097-byte answer is cut by the receive buffer", "{\"pad\":4097,\"values\":[" + peer_a + "],\"token\":\"tk\"}",
         {}, 0, false},
        // Node ids of their own: the table takes these senders, and must keep node 0 where it is.
        {"a reply from another port reaches no search",
         "{\"via\":\"other_port\",\"r\":{\"id\":" + x(id_of(DK_INSTANCE_DHT, {0x34}, 0x70)) + "},\"values\":[" + peer_a +
             "],\"token\":\"tk\"}",
         {}, 0, false},
        {"a reply from another address reaches no search",
         "{\"via\":\"other_ip\",\"r\":{\"id\":" + x(id_of(DK_INSTANCE_DHT, {0x35}, 0x71)) + "},\"values\":[" + peer_a +
             "],\"token\":\"tk\"}",
         {}, 0, false},
    };
    int owner = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<u8> hash = info_hash(static_cast<u8>(0x10 + owner));
        ASSERT_TRUE(peers_.answer(0, "get_peers", "[" + c.answer + "]"));
        ASSERT_TRUE(search_asks_node0(owner, hash));
        ASSERT_TRUE(peers_.barrier(0, dht_port_));
        EXPECT_EQ(PeerLog::get().of(&g_owners[owner]), c.peers);
        const std::vector<JsonValue> sent = announces(hash);
        EXPECT_EQ(static_cast<int>(sent.size()), c.announces);
        for (const JsonValue& a : sent) {
            EXPECT_EQ(json_int(a.get(), "node"), 0) << "to the node that gave the token";
            EXPECT_EQ(msg_text(a.get(), {"a", "token"}), "tk");
            EXPECT_EQ(json_int(msg_member(a.get(), {"a"}), "port"), ptl_tcp_port())
                << "the peer transport's TCP port";
            EXPECT_EQ(msg_bytes(a.get(), {"a", "id"}), own_id());
        }
        EXPECT_EQ(has(candidates(owner), peers_.port(0)), !c.answered) << "only a sound answer takes node 0 off";
        EXPECT_FALSE(table_has(from_hex(fresh_id.substr(3, 40)))) << "a dropped datagram leaves the table alone";
        ASSERT_EQ(cancel_search(owner), SUCCESS);
        ++owner;
    }
    EXPECT_TRUE(peers_.wait("\"node\":2,\"q\":\"ping\"")) << "the node an answer named was pinged";
}

TEST_F(KrpcSearch, RepliesFromElsewhereAreOnlyOfferedToTheTable) {
    // The sender of a reply that reaches no search is still a node that answered.
    const std::vector<u8> fresh = id_of(DK_INSTANCE_DHT, {0x33, 0x45}, 0x78);
    const std::vector<u8> hash = info_hash(0x70);
    ASSERT_TRUE(peers_.answer(0, "get_peers", "[{\"via\":\"other_port\",\"r\":{\"id\":" + x(fresh) + "},\"values\":[[\"10.0.0.9\",9]]}]"));
    ASSERT_TRUE(search_asks_node0(1, hash));
    ASSERT_TRUE(peers_.barrier(0, dht_port_));
    EXPECT_TRUE(PeerLog::get().of(&g_owners[1]).empty());
    EXPECT_TRUE(table_has(fresh));
}

TEST_F(KrpcSearch, TheRoutingTablesOwnLookupTakesTheNodesOfItsAnswers) {
    // A third node makes the table start its self lookup, whose find_node node 0 answers with node 2.
    // A search keeps the table ticking.
    ASSERT_EQ(register_search(1, info_hash(0x73)), SUCCESS);
    ASSERT_TRUE(peers_.send(3, dht_port_, "{\"t\":\"p\",\"y\":\"q\",\"q\":\"ping\",\"a\":{\"id\":" + x(peers_.id(3)) + "}}"));
    ASSERT_TRUE(eventually([&] { return table_has(peers_.id(3)); }));
    peers_.clear();
    ASSERT_TRUE(peers_.mute(2));
    ASSERT_TRUE(peers_.mute(3));
    ASSERT_TRUE(peers_.answer(0, "find_node", "[{\"nodes\":[2]}]"));
    tick();
    std::vector<JsonValue> asked;
    ASSERT_TRUE(peers_.wait("\"node\":0,\"q\":\"find_node\"", 1, 10, &asked));
    EXPECT_EQ(msg_bytes(asked[0].get(), {"a", "target"}), own_id()) << "the self lookup";
    ASSERT_TRUE(peers_.barrier(0, dht_port_));
    tick();
    EXPECT_TRUE(peers_.wait("\"node\":2,\"q\":\"ping\"")) << "a named node is pinged while the table is not ready";
    EXPECT_TRUE(peers_.wait("\"node\":2,\"q\":\"find_node\"")) << "and asked by the lookup";
}

TEST_F(KrpcSearch, NodesHandedToASearchArePingedAndAsked) {
    const std::vector<u8> hash = info_hash(0x71);
    ASSERT_EQ(register_search(1, hash), SUCCESS);
    EXPECT_EQ(hand_nodes(1, {peers_.port(3)}), SUCCESS);
    tick();
    EXPECT_TRUE(peers_.wait("\"node\":3,\"q\":\"ping\"")) << "a forced ping";
    EXPECT_TRUE(peers_.wait("\"node\":3,\"q\":\"get_peers\",\"info_hash\":" + krpc_json_form(hash)));
    EXPECT_EQ(on_engine([&] { return res_query_add_dht_nodes(&g_owners[5], nullptr); }), SUCCESS)
        << "an owner without search";
}

TEST_F(KrpcSearch, ACancelledSearchGetsNothingMoreAndTheInstanceGoesAfter61Ticks) {
    const std::vector<u8> hash = info_hash(0x72);
    ASSERT_TRUE(peers_.answer(0, "get_peers", "[{\"hold\":true,\"values\":[[\"10.0.0.1\",1001]],\"token\":\"tk\"}]"));
    ASSERT_TRUE(search_asks_node0(1, hash));
    ASSERT_EQ(cancel_search(1), SUCCESS);
    ASSERT_TRUE(peers_.release());
    ASSERT_TRUE(peers_.barrier(0, dht_port_));
    EXPECT_TRUE(PeerLog::get().of(&g_owners[1]).empty()) << "no handler call after the cancel";
    EXPECT_TRUE(announces(hash).empty());
    tick(60);
    EXPECT_TRUE(exists(DK_INSTANCE_DHT)) << "60 ticks without searches";
    tick();
    EXPECT_FALSE(exists(DK_INSTANCE_DHT)) << "gone at the 61st";
}

}  // namespace
