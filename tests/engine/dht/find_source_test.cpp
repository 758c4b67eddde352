// test-labels: integration
// The KAD source search against the KAD node stand-in (tests/support/kad_node.py) named in the
// box's "kad.cfg": bootstrap, node query, then source query and publication; the stand-in's three
// sources reach the KAD_RES_HANDLER once each, in KAD2 and KAD1; a node that gives no sources is
// asked four times, one query and one publication per tick; answers for a target nobody searches
// or from a node not asked for sources deliver nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/dht/kad_env.h"

namespace {

using namespace kxm_test;

const std::vector<u8> kOwnId = kad_id({0xB0, 0x0B}, 0x21);
const std::vector<u8> kNodeId = kad_id({0x71}, 0x17);
const std::vector<u8> kTarget = kad_id({0x70, 0x02}, 0x99);
const u64 kFileSize = 123456789;

// A --source argument: id byte b repeated, the address and port tags of an eMule source.
std::string source_arg(u8 b) {
    return hex(std::vector<u8>(16, b)) + ":[[\"fe\", 3, " + std::to_string(0x0A000000 + b) + "], [\"fd\", 3, 4662]]";
}


class KadSearch : public KadEngineTest {
protected:
    // Starts the engine with the stand-in in "kad.cfg" at the given version and registers the
    // search; returns once the stand-in is in the routing table.
    void start_search(KadNodeStandIn& node, u8 version) {
        ASSERT_TRUE(node.ok());
        yb_set_local_ip(ip_of("203.0.113.7"));
        start_kad(kOwnId, {"127.0.0.1:" + std::to_string(node.port()) + ":" + std::to_string(version)});
        ASSERT_EQ(register_kad(0, kTarget, kFileSize), SUCCESS);
        ASSERT_TRUE(eventually([&] { return table_has(kNodeId); })) << "the bootstrap answer names the node";
    }
    // One tick, then until the stand-in has received `count` packets of the opcode.
    static void tick_until(KadNodeStandIn& node, u8 opcode, size_t count) {
        kad_tick();
        ASSERT_TRUE(eventually([&] { return node.received(opcode).size() >= count; }))
            << "opcode " << static_cast<int>(opcode);
    }
    static bool has_source_candidates() {
        return on_engine([] {
                   FIND_SOURCE_HANDLER* search = search_of(0);
                   return search != nullptr && search->source_candidates.next != &search->source_candidates ? 1 : 0;
               }) == 1;
    }
};

struct Flow {
    u8 version;
    const char* source_opcode;
    u8 bootstrap, node_query, source_query, publication;
    const char* name;
};

class KadSearchFlow : public KadSearch, public ::testing::WithParamInterface<Flow> {};

TEST_P(KadSearchFlow, SourcesOfTheStandInReachTheHandler) {
    const Flow& f = GetParam();
    KadNodeStandIn node({"--id", hex(kNodeId), "--version", std::to_string(f.version), "--source", source_arg(1),
                         "--source", source_arg(2), "--source", source_arg(3), "--source-opcode", f.source_opcode});
    start_search(node, f.version);
    ASSERT_EQ(node.received(f.bootstrap).size(), 1u);
    tick_until(node, f.node_query, 1);
    EXPECT_EQ(kad_field(node.received(f.node_query)[0], "d['target'], d['receiver']"),
              hex(kTarget) + " " + hex(kNodeId));
    ASSERT_TRUE(eventually(has_source_candidates)) << "the node answer makes it a source candidate";
    tick_until(node, f.publication, 1);
    ASSERT_TRUE(eventually([] { return SourceRecord::get().sources().size() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const std::vector<FoundSource> found = SourceRecord::get().sources();
    ASSERT_EQ(found.size(), 3u) << "once each";
    for (u8 i = 0; i < 3; ++i) {
        EXPECT_EQ(found[i].owner, &g_owners[0]);
        EXPECT_EQ(found[i].id, hex(std::vector<u8>(16, static_cast<u8>(i + 1))));
        EXPECT_EQ(found[i].tags, (std::vector<std::string>{"fd:3:4662", "fe:3:" + std::to_string(0x0A000001 + i)}));
    }
    const std::vector<std::string> queries = node.received(f.source_query);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(kad_field(queries[0], f.version >= 2 ? "d['target'], d['file_size']" : "d['target'], d['flag']"),
              hex(kTarget) + " " + (f.version >= 2 ? std::to_string(kFileSize) : "1"));
    EXPECT_EQ(kad_field(node.received(f.publication)[0], "d['own_id'], [t['name'] for t in d['tags']]"),
              hex(kOwnId) + " ['02', 'fd', 'ff']");
}

INSTANTIATE_TEST_SUITE_P(Versions, KadSearchFlow,
                         ::testing::Values(Flow{8, "0x3b", 0x01, 0x21, 0x34, 0x44, "Kad2"},
                                           Flow{8, "0x38", 0x01, 0x21, 0x34, 0x44, "Kad2WithKad1SourceAnswer"},
                                           Flow{1, "0x38", 0x00, 0x20, 0x30, 0x40, "Kad1"}),
                         [](const ::testing::TestParamInfo<Flow>& info) { return std::string(info.param.name); });

TEST_F(KadSearch, ANodeWithoutSourcesIsAskedFourTimesOnePerTick) {
    KadNodeStandIn node({"--id", hex(kNodeId)});
    start_search(node, 8);
    tick_until(node, 0x21, 1);
    ASSERT_TRUE(eventually(has_source_candidates));
    for (size_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE("tick " + std::to_string(n));
        tick_until(node, 0x44, n);
        EXPECT_EQ(node.received(0x34).size(), n);
        EXPECT_EQ(node.received(0x44).size(), n);
    }
    kad_tick(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(node.received(0x34).size(), 4u);
    EXPECT_EQ(node.received(0x44).size(), 4u);
    EXPECT_FALSE(has_source_candidates());
}

TEST_F(KadSearch, StrayAnswersDeliverNothing) {
    KadNodeStandIn node({"--id", hex(kNodeId), "--source", source_arg(1)});
    start_search(node, 8);
    tick_until(node, 0x21, 1);
    ASSERT_TRUE(eventually(has_source_candidates));
    tick_until(node, 0x34, 1);
    ASSERT_TRUE(eventually([] { return SourceRecord::get().sources().size() == 1; }));

    const std::string setup = "T = bytes.fromhex('" + hex(kTarget) + "')\nS = k.source_result(bytes([5]) * 16, [])\n";
    UdpPeer stranger;
    const u16 box = kad_bound_port();
    // A node never asked for sources names some for the searched target...
    ASSERT_TRUE(stranger.send_to(box, kad_bytes(setup, "k.source_answer(T, [S])")));
    // ...the asked node answers for a target nobody searches...
    ASSERT_TRUE(node.send(kad_bytes(setup, "k.source_answer(bytes([0x55]) * 16, [S])"), box));
    // ...and then for the searched one: only this answer counts.
    ASSERT_TRUE(node.send(kad_bytes(setup, "k.source_answer(T, [k.source_result(bytes([6]) * 16, [])])"), box));
    ASSERT_TRUE(eventually([] { return SourceRecord::get().sources().size() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<FoundSource> found = SourceRecord::get().sources();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].id, hex(std::vector<u8>(16, 6)));
}

}  // namespace
