// test-labels: integration concurrency
// The DPHub client against hubsim: the owner-node query that module start sends and the state its
// answer sets, the rc requests as the nodes receive them, the walk over the nodes (each asked once
// per requester, at most 32 in all), the peers handed to the peer sink and the callbacks.
#include "engine/hub/dphub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/connect/resource.h"
#include "engine/hub/hub_errors.h"
#include "hub_engine_env.h"
#include "p2sp_hub_env.h"
#include "platform/convert.h"
#include "platform/memory.h"
#include "platform/net_info.h"
#include "platform/peer_id.h"
#include "platform/url_coding.h"

namespace {

using namespace kxm_test;

// Sixteen characters, written into the engine's settings as system.peerid; the owner query and the
// node requests are then expected to carry the same text in their peer_id.
constexpr const char* kPeerId = "00112233AABB215Z";
// Has to stay equal to the parent_id in the scripted owner answers: the tests take the appearance
// of this value in dphub_parent_id() as the sign that the answer was read.
constexpr u32 kParentId = 99;

// Logs just the arguments that the walk tests compare. The format is matched as whole text in
// those tests, so a change here has to be made in their expected lines as well.
int peer_sink(RES_QUERY_REQUESTER* r, const char* peer_id, const u8*, u64 size, u32, u32, u16 tcp_port,
              u16 udp_port, u8, u8 from, u8) {
    CallbackLog::get().add(line_of("peer req=%d id=%s size=%llu tcp=%u udp=%u from=%u", requester_index(r), peer_id,
                                   static_cast<unsigned long long>(size), tcp_port, udp_port, from));
    return 0;
}

// Host texts that all name 127.0.0.1 (leading zeros in its last three parts) and that the walk
// tells apart: their hashes differ from each other and from the parent's.
std::string loopback_text(int index) {
    // Built on the first call and kept, so one index gives the same text throughout the process. A
    // test can therefore name a host twice by its index and mean the same node.
    static std::vector<std::string> texts;
    if (texts.empty()) {
        std::vector<u32> hashes;
        // The parent is hashed over its whole zero-padded buffer, because its node carries
        // DPHUB_HOST_SIZE as host length. The candidates below are hashed over their text alone,
        // so the same address gives different input to the hash.
        char parent[DPHUB_HOST_SIZE] = "127.0.0.1";
        u32 hash = 0;
        yb_get_url_hash_value(parent, DPHUB_HOST_SIZE, &hash);
        hashes.push_back(hash);
        // Gives 5 * 5 * 5 = 125 candidates at most. For a=1, b=2, c=3 the text is 127.0.00.0001.
        // The longest walk test needs the indexes up to 41.
        for (int a = 1; a <= 5; ++a)
            for (int b = 1; b <= 5; ++b)
                for (int c = 0; c <= 4; ++c) {
                    const std::string text = "127." + std::string(a, '0') + "." + std::string(b, '0') + "." +
                                             std::string(c, '0') + "1";
                    yb_get_url_hash_value(text.c_str(), static_cast<u32>(text.size()), &hash);
                    // A candidate whose hash is already taken is dropped, since the walk would
                    // take it for a node it knows and never ask it.
                    if (std::find(hashes.begin(), hashes.end(), hash) != hashes.end()) continue;
                    hashes.push_back(hash);
                    texts.push_back(text);
                }
    }
    // at() throws for an index past the texts found, so a test that asks for too many hosts fails
    // instead of reading beyond the vector.
    return texts.at(static_cast<size_t>(index));
}

// Reads the count inside on_engine and hands it out through the captured variable; the lambda's
// own return value is a plain 0.
u32 node_devices() {
    u32 count = 0;
    on_engine([&] {
        count = res_query_node_device_count();
        return 0;
    });
    return count;
}

// rfind with position 0 matches at the very start of a line only, so the prefix inside a line does
// not count. The log's order is kept.
std::vector<std::string> lines_starting(const char* prefix) {
    std::vector<std::string> out;
    for (const std::string& line : CallbackLog::get().lines())
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// Fixture in which hubsim plays the root, the parent and every further node. A test scripts the
// node answers, calls start_with_owner(), then walk() for each step; the outcome arrives later as
// a "dphub" line in the callback log and as request records in hubsim.
class Dphub : public HubSimTest {
protected:
    void SetUp() override {
        HubSimTest::SetUp();
        // Comes before the engine starts, whose settings then supply the peer id that the requests
        // are compared with.
        yb_peer_id_reset_for_test();
        // The node request has to report this address in its ip field.
        yb_set_local_ip(yb_inet_addr("10.1.2.3"));
    }
    void TearDown() override {
        on_engine([] {
            // Drops what each global requester remembers of its walk; otherwise a later test's
            // walk(0) would not begin at the parent. It needs the running engine, so it precedes
            // the base class's teardown.
            for (RES_QUERY_REQUESTER& r : g_requesters) uninit_dphub_query_context(&r);
            res_query_register_add_resource_handler(nullptr, nullptr, nullptr);
            return 0;
        });
        HubSimTest::TearDown();
        yb_set_local_ip(0);
        yb_peer_id_reset_for_test();
    }
    // The level decides how the node is asked: the parent, of level 0, gets command 71, a node of
    // level 1 gets 73. The host goes into the JSON unescaped, so it must hold no quotes or
    // backslashes.
    std::string node(u32 id, u32 level, const std::string& host, u16 port) {
        return "{\"node_id\":" + std::to_string(id) + ",\"level\":" + std::to_string(level) + ",\"host\":\"" + host +
               "\",\"port\":" + std::to_string(port) + "}";
    }
    // Starts the engine with the root answering the owner query; waits until the parent is known.
    void start_with_owner(u16 parent_port, bool real_table = false) {
        // The script has to be in place before start(), as the owner query goes out during the
        // start. A failed ASSERT leaves this helper only; the calling test runs on.
        ASSERT_TRUE(sim_->script(HUB_KIND_DPHUB_ROOT,
                                 "[{\"code\":22,\"fields\":{\"x\":3,\"region_id\":7,\"parent_id\":99,"
                                 "\"parent_host\":\"127.0.0.1\",\"parent_port\":" +
                                     std::to_string(parent_port) + ",\"stamp\":55,\"y\":4,\"skipped\":\"abc\"}}]"));
        start(hub_settings(sim_, {}, closed_loopback_port(), std::string("system.peerid=") + kPeerId + "\n"),
              real_table);
        // A walk before this point would be refused with RES_QUERY_ERR_NO_PARENT.
        ASSERT_TRUE(eventually([] { return dphub_parent_id() == kParentId; }));
        on_engine([] { return res_query_register_add_resource_handler(nullptr, peer_sink, nullptr); });
    }
    int walk(int requester) {
        // Stays -99 if the lambda does not run, a value no test expects. The result returned is
        // that of starting the walk; SUCCESS also comes back when no node is left to ask, so tests
        // count requests to tell the two apart.
        int ret = -99;
        on_engine([&] {
            ret = res_query_dphub(&g_requesters[requester], dphub_callback, DPHUB_ASKER_P2SP, 0, 0, 0, 123456789ull,
                                  262144, kCid, kGcid, DPHUB_FAMILY_P2SP);
            return 0;
        });
        return ret;
    }
    std::vector<JsonValue> node_requests(size_t count) {
        // EXPECT, because ASSERT cannot be used in a function that returns a value. The records
        // returned may be more than the count waited for, which lets a caller notice a request too
        // many.
        EXPECT_TRUE(sim_->wait("request", HUB_KIND_DPHUB_NODE, static_cast<int>(count)));
        return sim_->records("request", HUB_KIND_DPHUB_NODE);
    }
    static std::string cmd_text(json_object* r, const char* name) {
        json_object* v = json_field(json_field(r, "cmd"), name);
        // An absent field must not look like an empty one: "extra" is expected to be present and
        // empty. Numbers come back as their decimal text, so one comparison serves both kinds.
        if (v == nullptr) return "<absent>";
        return json_object_get_string(v);
    }
};

TEST_F(Dphub, OwnerQueryAtStartSetsTheParent) {
    start_with_owner(sim_->port(HUB_KIND_DPHUB_NODE), true);
    std::vector<JsonValue> owner = sim_->records("request", HUB_KIND_DPHUB_ROOT);
    ASSERT_EQ(owner.size(), 1u);
    json_object* r = owner[0].get();
    EXPECT_EQ(json_int(r, "version"), 2);
    EXPECT_EQ(json_int(r, "command"), 21);
    EXPECT_EQ(json_text(r, "cmd_rest"), "");
    EXPECT_EQ(cmd_text(r, "peer_id"), kPeerId);
    EXPECT_EQ(cmd_text(r, "identity_length"), "88");
    EXPECT_EQ(cmd_text(r, "partner_id"), "20000215");
    EXPECT_EQ(cmd_text(r, "product_id"), "339967");
    EXPECT_EQ(cmd_text(r, "product_flag"), "8192");
    // Region, parent and stamp are all 0 because no answer has set them yet; the checks of the
    // state below show what the answer changed.
    EXPECT_EQ(cmd_text(r, "region_id"), "0");
    EXPECT_EQ(cmd_text(r, "parent_id"), "0");
    EXPECT_EQ(cmd_text(r, "last_stamp"), "0");
    // The JSON string's own length counts zero bytes too, so it shows the width of the field and
    // not just that of the text in it.
    EXPECT_EQ(json_object_get_string_len(json_field(json_field(r, "cmd"), "version")), 64)
        << "the version text in a 64-byte field";
    on_engine([] {
        const DPHUB_STATE* s = dphub_get_state();
        EXPECT_EQ(s->region_id, 7u);
        EXPECT_EQ(s->last_stamp, 55u);
        EXPECT_STREQ(s->parent_host, "127.0.0.1");
        return 0;
    });
}

TEST_F(Dphub, ParentWithoutHostOrPortTakesTheSettingAndPort80) {
    ASSERT_TRUE(sim_->script(HUB_KIND_DPHUB_ROOT,
                             "[{\"code\":22,\"fields\":{\"parent_id\":99,\"parent_port\":0}}]"));
    // Calls start() directly, since start_with_owner() would script a host. Only the setting holds
    // this spelling with the extra zero, so finding it in the node proves where the host came
    // from.
    start(hub_settings(sim_, {}, closed_loopback_port(), "res_query_setting.dphub_node_addr=127.0.0.01\n"));
    ASSERT_TRUE(eventually([] { return dphub_parent_id() == kParentId; }));
    on_engine([] {
        DPHUB_NODE* parent = nullptr;
        EXPECT_EQ(dphub_make_parent_node(&parent), SUCCESS);
        // The EXPECT above does not stop the lambda, so a failed call must not reach the
        // dereferences.
        if (parent == nullptr) return 0;
        EXPECT_STREQ(parent->host, "127.0.0.01");
        EXPECT_EQ(parent->port, 80);
        EXPECT_EQ(parent->node_id, kParentId);
        EXPECT_EQ(parent->level, 0);
        // The length is that of the whole buffer, not of the text; loopback_text() hashes the
        // parent's host the same way.
        EXPECT_EQ(parent->host_length, static_cast<u32>(DPHUB_HOST_SIZE));
        // dphub_make_parent_node() hands the node over to its caller, who frees it.
        yb_free(parent);
        return 0;
    });
}

TEST_F(Dphub, RefusedUntilTheOwnerIsKnown) {
    ASSERT_TRUE(sim_->script(HUB_KIND_DPHUB_ROOT, "[{\"silence\":true}]"));
    start(hub_settings(sim_, {}, closed_loopback_port()));
    // Makes sure the query is out and unanswered, so the refusal below is that of a pending owner
    // and not of an engine still starting.
    ASSERT_TRUE(sim_->wait("request", HUB_KIND_DPHUB_ROOT, 1));
    EXPECT_EQ(walk(0), RES_QUERY_ERR_NO_PARENT);
    EXPECT_EQ(node_devices(), 0u);
    ASSERT_TRUE(sim_->release());
}

TEST_F(Dphub, WalkAsksEachNodeOncePerRequester) {
    // One port serves all nodes, so the tests tell them apart by the node_id in the request.
    const u16 port = sim_->port(HUB_KIND_DPHUB_NODE);
    // The parent answers peers (one without UDP port) and names node 5; node 5 names a node by its
    // own host again, a node without port and node 8.
    ASSERT_TRUE(sim_->script(
        HUB_KIND_DPHUB_NODE,
        "[{\"code\":72,\"fields\":{\"size\":4096,\"max_peers\":10,\"z\":6,\"value\":9,\"next\":" +
            node(5, 1, loopback_text(1), port) +
            ",\"peers\":[{\"peer_id\":\"AAAAAAAAAAAAAAAA\",\"tcp_port\":1000,\"udp_port\":2000},"
            "{\"peer_id\":\"BBBBBBBBBBBBBBBB\",\"tcp_port\":1001,\"udp_port\":0},"
            "{\"peer_id\":\"CCCCCCCCCCCCCCCC\",\"tcp_port\":1002,\"udp_port\":2002,\"extra\":\"0102\"}]}},"
            "{\"code\":74,\"fields\":{\"z\":2,\"nodes\":[" +
            node(9, 0, loopback_text(1), port) + "," + node(7, 0, loopback_text(2), 0) + "," +
            node(8, 0, loopback_text(3), port) + "]}}]"));
    start_with_owner(port);
    ASSERT_EQ(walk(0), SUCCESS);
    // Three lines: two peers and the callback. The third peer of the answer has no UDP port and
    // gives no line.
    std::vector<std::string> log = CallbackLog::get().wait(3);
    std::vector<JsonValue> asked = node_requests(1);
    ASSERT_EQ(asked.size(), 1u);
    json_object* r = asked[0].get();
    EXPECT_EQ(json_int(r, "command"), 71);
    EXPECT_EQ(json_text(r, "cmd_rest"), "");
    // Region 7 and parent 99 come from the owner answer, size and block size from walk(), and
    // node_id is 99 because a walk begins at the parent.
    for (const auto& f : std::vector<std::pair<const char*, std::string>>{
             {"peer_id", kPeerId}, {"region_id", "7"}, {"parent_id", "99"}, {"file_block_length", "69"},
             {"cid", to_hex(kCid, 20)}, {"gcid", to_hex(kGcid, 20)}, {"size", "123456789"},
             {"block_size", "262144"}, {"asker", "1"}, {"extra", ""}, {"word", "10000"}, {"one", "1"},
             {"p2p_capability", "105"}, {"ip", "10.1.2.3"}, {"node_id", "99"}, {"family", "0"}})
        EXPECT_EQ(cmd_text(r, f.first), f.second) << f.first;
    EXPECT_EQ(json_text(json_field(r, "headers"), "Host"), "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(eventually([] { return lines_starting("dphub").size() == 1; }));
    EXPECT_EQ(lines_starting("peer"),
              (std::vector<std::string>{"peer req=0 id=AAAAAAAAAAAAAAAA size=4096 tcp=1000 udp=2000 from=9",
                                        "peer req=0 id=CCCCCCCCCCCCCCCC size=4096 tcp=1002 udp=2002 from=9"}));
    // The count is the answer's z, here 6, and more=1 tells that a further node is queued.
    EXPECT_EQ(lines_starting("dphub"), std::vector<std::string>{"dphub req=0 result=0 code=0 count=6 more=1"});

    // Node 5 is of level 1: the rc node query.
    ASSERT_EQ(walk(0), SUCCESS);
    asked = node_requests(2);
    EXPECT_EQ(json_int(asked[1].get(), "command"), 73);
    EXPECT_EQ(cmd_text(asked[1].get(), "node_id"), "5");
    ASSERT_TRUE(eventually([] { return lines_starting("dphub").size() == 2; }));
    EXPECT_EQ(lines_starting("dphub")[1], "dphub req=0 result=0 code=0 count=2 more=1");

    // Of the three nodes named, only node 8 is new and has a port.
    ASSERT_TRUE(sim_->set_default(HUB_KIND_DPHUB_NODE, "{\"code\":72,\"fields\":{}}"));
    ASSERT_EQ(walk(0), SUCCESS);
    asked = node_requests(3);
    // Node 9 has a new id but the host of node 5, already asked, so the host decides and not the
    // id. Node 7 falls out for its port 0.
    EXPECT_EQ(cmd_text(asked[2].get(), "node_id"), "8");
    ASSERT_TRUE(eventually([] { return lines_starting("dphub").size() == 3; }));
    ASSERT_EQ(walk(0), SUCCESS);
    // Another requester starts from the parent again.
    ASSERT_EQ(walk(1), SUCCESS);
    asked = node_requests(4);
    // Four and not five: requester 0's last walk found nothing left and sent nothing, though it
    // returned SUCCESS. Had it sent a request, that one would stand before requester 1's.
    EXPECT_EQ(asked.size(), 4u);
    EXPECT_EQ(cmd_text(asked[3].get(), "node_id"), "99");
}

TEST_F(Dphub, FailedAnswersReportFailure) {
    const u16 port = sim_->port(HUB_KIND_DPHUB_NODE);
    struct Row {
        const char* name;
        std::string answer;
    } rows[] = {
        {"wrong sequence", "{\"code\":72,\"seq\":\"wrong\",\"fields\":{}}"},
        {"host over 127 bytes", "{\"code\":72,\"fields\":{\"next\":" + node(1, 0, std::string(128, 'h'), 80) + "}}"},
        {"peer id over 16", "{\"code\":72,\"fields\":{\"peers\":[{\"peer_id\":\"" + std::string(17, 'P') +
                                "\",\"tcp_port\":1,\"udp_port\":1}]}}"},
        {"peer record without its last word",
         "{\"code\":72,\"fields\":{\"peers\":[{\"tcp_port\":1,\"udp_port\":1,\"no_last\":true}]}}"},
    };
    std::string script = "[";
    for (const Row& row : rows) script += row.answer + ",";
    // Turns the comma after the last answer into the closing bracket, so "[a,b," becomes "[a,b]".
    script.back() = ']';
    ASSERT_TRUE(sim_->script(HUB_KIND_DPHUB_NODE, script));
    start_with_owner(port);
    // hubsim hands out the answers in script order, so walk i meets row i as long as each walk
    // sends exactly one request.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(rows[i].name);
        CallbackLog::get().clear();
        // A fresh requester each time: each walk asks the parent.
        RES_QUERY_REQUESTER* r = &g_requesters[i];
        on_engine([&] { return uninit_dphub_query_context(r); });
        ASSERT_EQ(walk(i), SUCCESS);
        ASSERT_TRUE(eventually([] { return lines_starting("dphub").size() == 1; }));
        EXPECT_EQ(lines_starting("dphub")[0], line_of("dphub req=%d result=-1 code=0 count=0 more=0", i));
        EXPECT_TRUE(lines_starting("peer").empty());
    }
}

TEST_F(Dphub, NodeAnswerWithResultOneQueuesNothing) {
    const u16 port = sim_->port(HUB_KIND_DPHUB_NODE);
    ASSERT_TRUE(sim_->script(HUB_KIND_DPHUB_NODE,
                             "[{\"code\":72,\"fields\":{\"next\":" + node(5, 1, loopback_text(1), port) +
                                 "}},{\"code\":74,\"fields\":{\"result\":1,\"nodes\":[" +
                                 node(6, 0, loopback_text(2), port) + "]}}]"));
    start_with_owner(port);
    ASSERT_EQ(walk(0), SUCCESS);
    ASSERT_TRUE(eventually([] { return lines_starting("dphub").size() == 1; }));
    ASSERT_EQ(walk(0), SUCCESS);
    ASSERT_TRUE(eventually([] { return lines_starting("dphub").size() == 2; }));
    EXPECT_EQ(lines_starting("dphub")[1], "dphub req=0 result=-1 code=0 count=0 more=0");
    ASSERT_EQ(walk(0), SUCCESS);
    // An absent request cannot be waited for. No node device left means nothing is under way, so
    // the count of two below is final: node 6 was not queued.
    ASSERT_TRUE(eventually([] { return node_devices() == 0; }));
    EXPECT_EQ(sim_->records("request", HUB_KIND_DPHUB_NODE).size(), 2u);
}

TEST_F(Dphub, WalkStopsAtThirtyTwoNodes) {
    const u16 port = sim_->port(HUB_KIND_DPHUB_NODE);
    // The parent names node 5, which names 40 more: only 30 of them fit the requester's 32.
    std::string nodes;
    // Ids run from 100 to 139, with host texts 2 to 41, so no node falls out as a duplicate and
    // only the limit can stop the walk.
    for (int i = 0; i < 40; ++i) nodes += (i ? "," : "") + node(100 + i, 0, loopback_text(2 + i), port);
    ASSERT_TRUE(sim_->script(HUB_KIND_DPHUB_NODE, "[{\"code\":72,\"fields\":{\"next\":" +
                                                      node(5, 1, loopback_text(1), port) +
                                                      "}},{\"code\":74,\"fields\":{\"nodes\":[" + nodes + "]}}]"));
    ASSERT_TRUE(sim_->set_default(HUB_KIND_DPHUB_NODE, "{\"code\":72,\"fields\":{}}"));
    start_with_owner(port);
    ASSERT_EQ(walk(0), SUCCESS);
    ASSERT_TRUE(eventually([] { return lines_starting("dphub").size() == 1; }));
    ASSERT_EQ(walk(0), SUCCESS);
    ASSERT_TRUE(eventually([] { return lines_starting("dphub").size() == 2; }));
    // This one call asks all queued nodes, not just one: 1 parent + node 5 + 30 named nodes make
    // the 32 callback lines awaited next.
    ASSERT_EQ(walk(0), SUCCESS);
    ASSERT_TRUE(eventually([] { return lines_starting("dphub").size() == 32; }))
        << sim_->records("request", HUB_KIND_DPHUB_NODE).size() << " nodes asked";
    std::vector<JsonValue> asked = node_requests(32);
    EXPECT_EQ(asked.size(), 32u);
    // The nodes are asked in the order named: 100 + 29 = 129 is the thirtieth, and 130 to 139 are
    // never asked.
    EXPECT_EQ(cmd_text(asked.back().get(), "node_id"), "129") << "the 30th named node is the last one asked";
    ASSERT_EQ(walk(0), SUCCESS);
    ASSERT_TRUE(eventually([] { return node_devices() == 0; }));
    EXPECT_EQ(sim_->records("request", HUB_KIND_DPHUB_NODE).size(), 32u);
}

}  // namespace
