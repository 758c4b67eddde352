// test-labels: unit
// Datagrams from strangers through kad_recv_handle_recv_packet, with a KAD search registered whose
// lookup has sent its node query, and then its source query, to one peer: a table of hostile and
// malformed packets (results, answers sent, contacts taken, sources delivered), node queries
// answered with as many contacts as the count byte names, answers taken only from the node the
// search asked, and packed packets through an embedder's inflater.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "platform/customed_interface.h"
#include "tests/engine/dht/kad_env.h"

namespace {

using namespace kxm_test;

const std::vector<u8> kOwnId = kad_id({0xA0, 0x0A}, 0x5A);
const std::vector<u8> kTarget = kad_id({0x77, 0x01}, 0x33);
const std::vector<u8> kPeerId = kad_id({0x76}, 0x44);

// Python names the rows use: own id, target, peer id, and helpers for ids and sources.
std::string setup() {
    return "O = bytes.fromhex('" + hex(kOwnId) + "')\nT = bytes.fromhex('" + hex(kTarget) +
           "')\nP = bytes.fromhex('" + hex(kPeerId) +
           "')\ndef I(b): return bytes([b]) * 16\n"
           "def C(b): return k.contact(I(b), '127.0.0.1', 40000 + b, 4662, 8)\n"
           "def S(b): return k.source_result(I(b), [(b'\\xfe', c.U32, 0x7F000001), (b'\\xfd', c.U32, 4662)])\n"
           "SIX = bytes([c.U32]) + struct.pack('<H', 6) + b'abcdef' + struct.pack('<I', 1)\n"
           "BAD = bytes([0x30]) + struct.pack('<H', 1) + b'\\xfe' + struct.pack('<I', 1)\n";
}
std::string py(const std::string& expression) { return kad_bytes(setup(), expression); }
std::vector<u8> id_byte(u8 b) { return std::vector<u8>(16, b); }

class KadRecv : public KadEngineTest {
protected:
    void SetUp() override {
        KadEngineTest::SetUp();
        start_kad(kOwnId);
        ASSERT_TRUE(peer_.ok());
        ASSERT_EQ(register_kad(0, kTarget, 5000), SUCCESS);
        // The peer joins the table: the search's first tick asks it for nodes...
        ASSERT_EQ(on_engine([&] { return add_entry(DK_INSTANCE_KAD, kPeerId, peer_.ip(), peer_.port(), 8); }), SUCCESS);
        kad_tick();
        std::vector<UdpDatagram> got = peer_.wait_for(1);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(static_cast<u8>(got[0].bytes[1]), 0x21);
        // ...its answer makes it a source candidate, and the next tick asks it for sources.
        ASSERT_EQ(recv(peer_, py("k.node_answer(T, [])")), SUCCESS);
        kad_tick();
        got = peer_.wait_for(2);
        ASSERT_EQ(got.size(), 2u);
        ASSERT_EQ(static_cast<u8>(got[0].bytes[1]), 0x34);
        ASSERT_EQ(static_cast<u8>(got[1].bytes[1]), 0x44);
    }

    UdpPeer peer_;
};

TEST_F(KadRecv, HostileDatagrams) {
    struct Case {
        const char* why;
        std::string bytes;
        int result;
        int answer_opcode;   // -1: no answer
        size_t delivered;    // sources that reach the handler
        int added;           // id byte of a contact the table must hold afterwards, 0: none
        int not_added;       // id byte of a contact the table must not hold, 0: none
    };
    const Case cases[] = {
        {"empty", std::string(), DK_ERR_DROPPED, -1, 0, 0, 0},
        {"one byte", std::string("\xE4", 1), DK_ERR_DROPPED, -1, 0, 0, 0},
        {"packed without inflater", py("k.packed(k.HELLO2_REQ, b'')"), ERR_NO_INFLATER, -1, 0, 0, 0},
        {"protocol 0x00", std::string("\x00\x11", 2), DK_ERR_DROPPED, -1, 0, 0, 0},
        {"eMule protocol 0xC5", std::string("\xC5\x11", 2), SUCCESS, -1, 0, 0, 0},
        {"protocol 0xF1", std::string("\xF1\x21", 2), SUCCESS, -1, 0, 0, 0},
        {"node query for no contacts", py("k.node_query(0, T, O)"), DK_ERR_DROPPED, -1, 0, 0, 0},
        {"node query for 21 contacts", py("k.node_query(21, T, O)"), DK_ERR_DROPPED, -1, 0, 0, 0},
        {"node query for another id", py("k.node_query(11, T, P)"), DK_ERR_DROPPED, -1, 0, 0, 0},
        {"node query cut short", py("k.node_query(11, T, O)[:-1]"), ERR_BUFFER_TOO_SMALL, -1, 0, 0, 0},
        {"node query", py("k.node_query(0x0B, T, O)"), SUCCESS, 0x29, 0, 0, 0},
        {"KAD1 node query", py("k.node_query(0x2B, T, O, k.NODE_REQ)"), SUCCESS, 0x29, 0, 0, 0},
        {"KAD2 bootstrap request", py("k.packet(k.BOOTSTRAP2_REQ)"), SUCCESS, -1, 0, 0, 0},
        {"source query", py("k.packet(k.SOURCE2_REQ, k.wire_id(T) + struct.pack('<HQ', 0, 5))"), SUCCESS, -1, 0, 0, 0},
        {"opcode 0x5A", py("k.packet(0x5A, b'\\x00' * 40)"), SUCCESS, -1, 0, 0, 0},
        {"KAD1 bootstrap answer cut in its second contact", py("k.bootstrap_answer([C(0x11), C(0x12)[:20]], 2)"),
         ERR_BUFFER_TOO_SMALL, -1, 0, 0x11, 0x12},
        {"KAD2 bootstrap answer cut in a contact", py("k.bootstrap2_answer(I(0x13), 4662, 8, [C(0x14), C(0x15)[:24]])"),
         ERR_BUFFER_TOO_SMALL, -1, 0, 0x14, 0x15},
        {"KAD1 node answer cut in a contact", py("k.node_answer(T, [C(0x16), C(0x17)[:3]], k.NODE_RES)"),
         ERR_BUFFER_TOO_SMALL, -1, 0, 0, 0x16},
        {"KAD2 node answer cut in a contact", py("k.node_answer(T, [C(0x18), C(0x19)[:10]])"), ERR_BUFFER_TOO_SMALL,
         -1, 0, 0, 0x18},
        {"KAD2 node answer counting more contacts than it holds", py("k.node_answer(T, [C(0x1A)], count=2)"),
         ERR_BUFFER_TOO_SMALL, -1, 0, 0, 0x1A},
        {"source answer counting more sources than it holds", py("k.source_answer(T, [S(1), S(2)], count=3)"),
         ERR_BUFFER_TOO_SMALL, -1, 2, 0, 0},
        {"source answer with a 6-byte tag name", py("k.source_answer(T, [S(3), k.wire_id(I(4)) + b'\\x01' + SIX, S(5)])"),
         -1, -1, 1, 0, 0},
        {"source answer with a tag of type 0x30 in the middle",
         py("k.source_answer(T, [S(6), k.wire_id(I(7)) + b'\\x03' + S(7)[17:17 + 8] + BAD + S(7)[25:], S(8)])"), -1,
         -1, 1, 0, 0},
        {"KAD1 source answer", py("k.source_answer(T, [S(9)], k.SOURCE_RES)"), SUCCESS, -1, 1, 0, 0},
        {"source answer with no sources", py("k.source_answer(T, [])"), SUCCESS, -1, 0, 0, 0},
        {"source answer for a target nobody searches", py("k.source_answer(I(0x55), [S(10)])"), SUCCESS, -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const size_t before = SourceRecord::get().sources().size();
        EXPECT_EQ(recv(peer_, c.bytes), c.result);
        const std::vector<UdpDatagram> answers = peer_.take(c.answer_opcode < 0 ? 100 : 300);
        if (c.answer_opcode < 0) {
            EXPECT_TRUE(answers.empty()) << packet_hex(answers[0].bytes);
        } else {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(static_cast<u8>(answers[0].bytes[1]), c.answer_opcode);
        }
        EXPECT_EQ(SourceRecord::get().sources().size() - before, c.delivered);
        if (c.added != 0) {
            EXPECT_TRUE(table_has(id_byte(static_cast<u8>(c.added))));
        }
        if (c.not_added != 0) {
            EXPECT_FALSE(table_has(id_byte(static_cast<u8>(c.not_added))));
        }
    }
}

TEST_F(KadRecv, SourcesReachTheHandlerWithTheirTags) {
    ASSERT_EQ(recv(peer_, py("k.source_answer(T, [S(1), S(2), S(3)])")), SUCCESS);
    const std::vector<FoundSource> found = SourceRecord::get().sources();
    ASSERT_EQ(found.size(), 3u);
    for (u8 i = 0; i < 3; ++i) {
        EXPECT_EQ(found[i].owner, &g_owners[0]);
        EXPECT_EQ(found[i].id, hex(id_byte(static_cast<u8>(i + 1)))) << "the id in memory form";
        EXPECT_EQ(found[i].tags, (std::vector<std::string>{"fd:3:4662", "fe:3:2130706433"}));
    }
    // Answering removed the peer from the source candidates; the next tick asks nobody.
    kad_tick();
    EXPECT_TRUE(peer_.take(200).empty());
    // Its later answers are still its search's: the source query went to it.
    ASSERT_EQ(recv(peer_, py("k.source_answer(T, [S(4)])")), SUCCESS);
    EXPECT_EQ(SourceRecord::get().sources().size(), 4u);
}

TEST_F(KadRecv, AnswersOnlyFromTheNodesAsked) {
    UdpPeer stranger;
    // A source answer for the searched target from a node never asked for sources, and from the
    // asked node's address at another port.
    EXPECT_EQ(recv(stranger, py("k.source_answer(T, [S(1)])")), DK_ERR_DROPPED);
    EXPECT_EQ(recv(peer_.ip(), static_cast<u16>(peer_.port() + 1), py("k.source_answer(T, [S(2)])")), DK_ERR_DROPPED);
    EXPECT_TRUE(SourceRecord::get().sources().empty());
    // A node answer nobody asked for does not make its sender a source candidate, nor put the
    // contacts it names into the table or the lookup.
    EXPECT_EQ(recv(stranger, py("k.node_answer(T, [C(0x21)])")), DK_ERR_DROPPED);
    EXPECT_FALSE(table_has(id_byte(0x21)));
    kad_tick();
    EXPECT_TRUE(stranger.take(200).empty()) << "the stranger is asked nothing";
    // The asked peer's own node answer is taken: its contact joins the table.
    EXPECT_EQ(recv(peer_, py("k.node_answer(T, [C(0x22)])")), SUCCESS);
    EXPECT_TRUE(table_has(id_byte(0x22)));
}

// Keys are hashes of public targets, so an answer's key may name a record of the other kind or a
// search of another target: such answers are dropped, never handed to the wrong record.
TEST_F(KadRecv, AnswersReachOnlyTheRecordOfTheirKindAndTarget) {
    const std::vector<u8> other = kad_id({0x12}, 0x34);
    // Transactions for the peer under the keys of `other`: its node key names the search's sink,
    // its source key the search's lookup.
    ASSERT_EQ(on_engine([&] {
                  FIND_SOURCE_HANDLER* search = search_of(0);
                  DK_SOCKET_HANDLER* sh = sh_ptr(DK_INSTANCE_KAD);
                  for (const auto& t : {std::make_pair(static_cast<void*>(&search->sink), kad_node_query_key(other.data())),
                                        std::make_pair(static_cast<void*>(&search->lookup),
                                                       kad_source_query_key(other.data()))}) {
                      u8* datagram = nullptr;
                      u32 length = 0;
                      int ret = kad_build_ping_cmd(static_cast<NODE_INFO*>(search->source_candidates.next->element),
                                                   &datagram, &length);
                      if (ret == SUCCESS) ret = sh_send_packet(sh, peer_.ip(), peer_.port(), datagram, length, t.first, t.second);
                      if (ret != SUCCESS) return ret;
                  }
                  return 0;
              }),
              SUCCESS);
    peer_.take(200);
    const std::string setup_other = "X = bytes.fromhex('" + hex(other) + "')\n";
    EXPECT_EQ(recv(peer_, kad_bytes(setup() + setup_other, "k.node_answer(X, [C(0x41)])")), DK_ERR_DROPPED);
    EXPECT_FALSE(table_has(id_byte(0x41)));
    EXPECT_EQ(recv(peer_, kad_bytes(setup() + setup_other, "k.source_answer(X, [S(1)])")), SUCCESS);
    EXPECT_TRUE(SourceRecord::get().sources().empty());

    // A second node answer of the asked peer does not make it a source candidate twice: the next
    // tick asks it once.
    ASSERT_EQ(recv(peer_, py("k.node_answer(T, [])")), SUCCESS);
    kad_tick();
    const std::vector<UdpDatagram> got = peer_.wait_for(3, 1000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(static_cast<u8>(got[0].bytes[1]), 0x34);
    EXPECT_EQ(static_cast<u8>(got[1].bytes[1]), 0x44);
}

TEST_F(KadRecv, NodeQueriesAreAnsweredWithTheCountThatFollows) {
    // Three more entries: a query for 2 gets 2, one for 11 gets the 4 the table has.
    for (u8 b : {0x31, 0x32, 0x33})
        ASSERT_EQ(on_engine([&] { return add_entry(DK_INSTANCE_KAD, id_byte(b), loopback_ip(), 40000 + b, 8); }),
                  SUCCESS);
    for (const auto& c : {std::make_pair(2, 2), std::make_pair(11, 4)}) {
        ASSERT_EQ(recv(peer_, py("k.node_query(" + std::to_string(c.first) + ", T, O)")), SUCCESS);
        const std::vector<UdpDatagram> got = peer_.wait_for(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(kad_field(got[0].bytes, "d['count'], len(d['contacts']), d['target'] == '" + hex(kTarget) +
                                              "', repr(d['left'])"),
                  std::to_string(c.second) + " " + std::to_string(c.second) + " True ''");
    }
}

// zlib's uncompress in the embedder's form.
int zlib_inflate(void* dest, u32* dest_length, const void* source, u32 source_length) {
    uLongf length = *dest_length;
    if (uncompress(static_cast<Bytef*>(dest), &length, static_cast<const Bytef*>(source), source_length) != Z_OK)
        return -1;
    *dest_length = static_cast<u32>(length);
    return 0;
}

TEST_F(KadRecv, PackedPacketsGoThroughTheEmbeddersInflater) {
    ScopedEmbedder embedder;
    embedder.fill(CI_INFLATE, zlib_inflate);
    const std::vector<u8> id = id_byte(0x61);
    ASSERT_EQ(recv(peer_, py("k.packed(k.HELLO2_REQ, k.hello2(k.HELLO2_REQ, I(0x61), 4662, 8)[2:])")), SUCCESS);
    const std::vector<UdpDatagram> got = peer_.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(static_cast<u8>(got[0].bytes[1]), 0x19) << "handled as the plain hello";
    EXPECT_TRUE(table_has(id));
    EXPECT_NE(recv(peer_, std::string("\xE5\x11garbage", 9)), SUCCESS) << "data the inflater refuses";
}

}  // namespace
