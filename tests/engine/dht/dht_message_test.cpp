// test-labels: unit integration
// The DHT node's KRPC replies as a KRPC stand-in sees them: the node answers of find_node and
// get_peers from an empty and a full table, the tokens, ping and announce_peer, queries it must
// not answer and senders it must not take; and the transaction counter of its own queries, which
// starts at an unpredictable value of at least 10,000,000.
#include "engine/dht/dht_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krpc_env.h"

namespace {

using namespace kxm_test;

class KrpcReplies : public KrpcNodeTest {};

// The x: prefix marks a string whose remainder is hex digits, which lets binary ids travel inside
// JSON text. The first test undoes it by cutting two characters and calling from_hex.
std::string hex_text(const std::vector<u8>& bytes) { return "x:" + to_hex(bytes); }

// The arguments are ready-made JSON object text and go in unescaped, as do t and the name, so none
// may carry a stray quote. Empty arguments leave out the "a" member altogether instead of sending
// an empty object.
std::string query_json(const std::string& t, const std::string& name, const std::string& arguments) {
    return "{\"t\":\"" + t + "\",\"y\":\"q\",\"q\":\"" + name + "\"" +
           (arguments.empty() ? std::string() : ",\"a\":" + arguments) + "}";
}

TEST_F(KrpcReplies, AnswersTheFourQueriesAndNothingElse) {
    KrpcStandIn peers(3);
    ASSERT_TRUE(peers.ok());
    start_krpc("");
    ASSERT_EQ(register_search(0, info_hash(0x01)), SUCCESS);  // the instance: a socket and an empty table
    const std::vector<u8> box_id = own_id();
    ASSERT_EQ(box_id.size(), 20u);
    const std::string id0 = "\"id\":\"" + hex_text(peers.id(0)) + "\"";
    const std::string target20 = "\"x:" + to_hex(id_of(DK_INSTANCE_DHT, {0x80})) + "\"";
    // One byte short of an id, to show that the length is checked before a reply is built.
    const std::string target19 = "\"x:" + to_hex(std::vector<u8>(19, 0x80)) + "\"";

    struct Case {
        const char* why;
        u32 node;
        std::string t;  // JSON form; the reply echoes it
        std::string message;
        bool answered;
        // Zero and -1 differ: zero means "nodes" is there but empty, -1 means the member is
        // absent.
        int nodes_bytes;     // the length of the reply's "nodes", -1 for none
        std::string token;   // hex of "token", empty for none
        bool fill_table_after;
    };
    const std::string t_binary = "x:00ff10";
    // Keep the row order. The first reply is empty although its sender joins the table, so that
    // sender plus the 12 entries added after the row make the 13 of the next one. A node entry
    // takes 26 bytes, so 8 entries give 208. The two token values differ in one byte, 30 then 31,
    // and hold only while these are the first two get_peers the node answers.
    const std::vector<Case> cases = {
        {"find_node from an empty table: no entries", 0, "f1", query_json("f1", "find_node", "{" + id0 + ",\"target\":" + target20 + "}"),
         true, 0, "", true},
        {"find_node for 20 bytes: 8 entries of a table of 13", 0, "f2",
         query_json("f2", "find_node", "{" + id0 + ",\"target\":" + target20 + "}"), true, 208, "", false},
        {"find_node for 19 bytes: no reply", 0, "f3", query_json("f3", "find_node", "{" + id0 + ",\"target\":" + target19 + "}"),
         false, -1, "", false},
        {"get_peers: node entries under \"nodes\" and the first token", 0, "g1",
         query_json("g1", "get_peers", "{" + id0 + ",\"info_hash\":" + target20 + "}"), true, 208, "31303030300000000000",
         false},
        {"the next get_peers: the next token", 0, "g2", query_json("g2", "get_peers", "{" + id0 + ",\"info_hash\":" + target20 + "}"),
         true, 208, "31303030310000000000", false},
        {"get_peers for a 19-byte hash: no reply", 0, "g3",
         query_json("g3", "get_peers", "{" + id0 + ",\"info_hash\":" + target19 + "}"), false, -1, "", false},
        {"announce_peer with any token: the ping reply", 0, "a1",
         query_json("a1", "announce_peer", "{" + id0 + ",\"info_hash\":" + target20 + ",\"port\":7,\"token\":\"not ours\"}"),
         true, -1, "", false},
        {"ping, its binary \"t\" echoed", 0, t_binary, query_json(t_binary, "ping", "{" + id0 + "}"), true, -1, "", false},
        {"an unknown query: ignored", 1, "u1",
         query_json("u1", "vote", "{\"id\":\"" + hex_text(peers.id(1)) + "\",\"target\":" + target20 + "}"), false, -1, "",
         false},
        {"a ping without arguments: answered", 2, "p2", query_json("p2", "ping", ""), true, -1, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(peers.send(c.node, dht_port_, c.message));
        // Rows that expect no reply prove something only after the node has gone through the
        // message, so the barrier must stand between the send and the look at the log.
        ASSERT_TRUE(peers.barrier(c.node, dht_port_));
        // Each row has its own t, which keeps replies to earlier rows out of the count. An x:
        // value is turned back into its raw bytes first, and any other t is taken character by
        // character.
        std::vector<JsonValue> replies =
            peers.records("\"node\":" + std::to_string(c.node) + ",\"y\":\"r\",\"t\":" + krpc_json_form(
                                                                                    c.t.compare(0, 2, "x:") == 0
                                                                                        ? from_hex(c.t.substr(2))
                                                                                        : std::vector<u8>(c.t.begin(), c.t.end())));
        ASSERT_EQ(replies.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            json_object* reply = replies[0].get();
            EXPECT_EQ(msg_bytes(reply, {"r", "id"}), box_id);
            // Presence is checked apart from length, since an empty "nodes" and a missing one both
            // come out as zero bytes.
            const bool has_nodes = msg_member(reply, {"r", "nodes"}) != nullptr;
            EXPECT_EQ(has_nodes, c.nodes_bytes >= 0);
            const std::vector<u8> nodes = msg_bytes(reply, {"r", "nodes"});
            if (has_nodes) {
                EXPECT_EQ(static_cast<int>(nodes.size()), c.nodes_bytes);
            }
            EXPECT_EQ(to_hex(msg_bytes(reply, {"r", "token"})), c.token);
            EXPECT_EQ(json_object_object_length(msg_member(reply, {"r"})),
                      1 + (has_nodes ? 1 : 0) + (c.token.empty() ? 0 : 1))
                << "nothing but id, nodes and token";
            // The first 20 bytes of an entry are the node id, and the other 6 hold address and
            // port. For 208 bytes the loop stops after the entry at offset 182.
            for (size_t at = 0; at + 26 <= nodes.size(); at += 26)
                EXPECT_TRUE(table_has(std::vector<u8>(nodes.begin() + at, nodes.begin() + at + 20)));
        }
        if (c.fill_table_after)
            on_engine([] {
                // The first bytes run 0x00, 0x10 up to 0xB0, so the ids are spread over the id
                // space instead of crowding around one prefix.
                for (u8 i = 0; i < 12; ++i)
                    add_entry(DK_INSTANCE_DHT, id_of(DK_INSTANCE_DHT, {static_cast<u8>(i << 4), i}, 0x11), loopback_ip(),
                              static_cast<u16>(4000 + i));
                return 0;
            });
    }
    EXPECT_TRUE(table_has(peers.id(0))) << "a node that queried is taken";
    EXPECT_FALSE(table_has(peers.id(1))) << "the sender of an unknown query is not";
    EXPECT_FALSE(table_has(peers.id(2))) << "nor one whose query names no id";
}

// The "t" of every query the box sends, in order, from the stand-in's log.
std::vector<u64> query_numbers(KrpcStandIn& peers) {
    std::vector<u64> numbers;
    for (const JsonValue& r : peers.records("\"y\":\"q\"")) {
        const std::string t = json_text(r.get(), "t");
        u64 value = 0;
        // Reading into 64 bits keeps a number of 2^32 or more visible to the range check below,
        // where 32 bits would wrap it into range.
        for (char c : t) value = c >= '0' && c <= '9' ? value * 10 + static_cast<u64>(c - '0') : ~0ull;
        numbers.push_back(t.empty() ? ~0ull : value);
    }
    return numbers;
}

TEST_F(KrpcReplies, QueriesCountUpFromAnUnpredictableStart) {
    KrpcStandIn peers(1);
    ASSERT_TRUE(peers.ok());
    std::vector<u64> firsts;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // Drops the first run's log, otherwise its queries would be counted as the second run's.
        peers.clear();
        start_krpc(peers.hosts({0}));
        ASSERT_EQ(register_search(0, info_hash(0x01)), SUCCESS);
        ASSERT_TRUE(peers.wait("\"q\":\"ping\"")) << "the bootstrap ping";
        // The peer has to be in the table before the tick, so that the lookup has a node to send
        // get_peers to.
        ASSERT_TRUE(eventually([&] { return table_has(peers.id(0)); }));
        tick();
        ASSERT_TRUE(peers.wait("\"q\":\"get_peers\""));
        // The bootstrap ping, on the second run a ping to the node of the node file, the get_peers.
        const std::vector<u64> numbers = query_numbers(peers);
        ASSERT_EQ(numbers.size(), run == 0 ? 2u : 3u);
        // The counter is raised before it is used, so a start of 10,000,000 gives 10,000,001 as
        // the first number sent.
        EXPECT_GE(numbers[0], 10000001u) << "decimal digits from at least 10,000,001";
        EXPECT_LT(numbers[0], 1ull << 32);
        for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[0] + i) << "each query counts up by one";
        firsts.push_back(numbers[0]);
        // Stopping makes the next pass a real start with a new first value. The node file it
        // leaves in the shared test folder causes the extra ping of the second run.
        kx_uninit();
    }
    EXPECT_NE(firsts[0], firsts[1]) << "each start draws its own first value";
}

}  // namespace
