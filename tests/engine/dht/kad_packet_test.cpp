// test-labels: unit
// The packets the KAD node sends, read back with the python codec of tests/support/kad_node.py:
// the id wire form, the own details of the hello answers (the eMule acceptor's TCP port, the port
// the KAD socket is bound to), the pings by contact version and table readiness, node queries by search type, source queries
// with their transaction keys, and the tag list of the source publication around the u32 size
// limit and behind a private address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/dht/kad_env.h"

namespace {

using namespace kxm_test;

const std::vector<u8> kOwnId = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

std::string bytes_of(const u8* data, u32 length) { return std::string(reinterpret_cast<const char*>(data), length); }

class KadPackets : public KadEngineTest {
protected:
    void SetUp() override {
        KadEngineTest::SetUp();
        start_kad(kOwnId);
        ASSERT_EQ(register_kad(0, kad_id({0x77}), 1000), SUCCESS);
    }
};

TEST_F(KadPackets, HelloAnswersCarryTheOwnDetails) {
    UdpPeer peer;
    yb_set_local_ip(ip_of("203.0.113.7"));
    const std::vector<u8> peer_id = kad_id({0x42}, 0x11);
    const u16 tcp = acceptor_port();
    ASSERT_NE(tcp, 0) << "the engine's eMule acceptor listens";

    // KAD2: the hello adds the sender at the datagram's address; the answer is id, TCP port,
    // version 4 and the tags 0xF4 and 0xF5 of value 0.
    ASSERT_EQ(recv(peer, kad_bytes("", "k.hello2(k.HELLO2_REQ, bytes.fromhex('" + hex(peer_id) + "'), 4662, 8)")),
              SUCCESS);
    std::vector<UdpDatagram> got = peer.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    const std::string answer = got[0].bytes;
    ASSERT_GE(answer.size(), 18u);
    EXPECT_EQ(packet_hex(answer.substr(0, 18)), "e419" "03020100070605040b0a09080f0e0d0c") << "the id in its wire form";
    EXPECT_EQ(kad_check(answer, "d['id'] == '000102030405060708090a0b0c0d0e0f' and d['tcp_port'] == " +
                                std::to_string(tcp) + " and d['version'] == 4 and d['left'] == '' and "
                                "d['tags'] == [{'name': 'f4', 'type': 3, 'value': 0}, {'name': 'f5', 'type': 3, 'value': 0}]"),
              "ok");
    u32 ip = 0;
    u16 port = 0;
    u8 version = 0;
    ASSERT_TRUE(table_has(peer_id, &ip, &port, &version));
    EXPECT_EQ(ip, peer.ip());
    EXPECT_EQ(port, peer.port());
    EXPECT_EQ(version, 8);

    // KAD1: the contact form with the own address, the bound UDP port and the acceptor's port; the
    // sender is not added.
    const std::vector<u8> kad1_id = kad_id({0x43}, 0x22);
    ASSERT_EQ(recv(peer, kad_bytes("", "k.packet(k.HELLO_REQ, k.contact(bytes.fromhex('" + hex(kad1_id) +
                                           "'), '127.0.0.1', 1, 22, 0))")),
              SUCCESS);
    got = peer.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(kad_check(got[0].bytes, "d['opcode'] == 0x18 and d['details'] == {'id': '000102030405060708090a0b0c0d0e0f', "
                                  "'address': '203.0.113.7', 'udp_port': " + std::to_string(kad_bound_port()) +
                                      ", 'tcp_port': " + std::to_string(tcp) + ", 'version': 0} and d['left'] == ''"),
              "ok");
    EXPECT_FALSE(table_has(kad1_id));
}

TEST_F(KadPackets, PingsFollowTheContactVersionAndTheTableState) {
    struct Case {
        u8 version;
        bool ready;
        u8 opcode;
        const char* body;  // python condition over d
        const char* why;
    };
    const std::string own = "'000102030405060708090a0b0c0d0e0f'";
    const Case cases[] = {
        {1, false, 0x00, "d['details']['id'] == OWN and d['details']['version'] == 0 and d['left'] == ''",
         "KAD1 bootstrap with the own details"},
        {8, false, 0x01, "d['left'] == ''", "KAD2 bootstrap is empty"},
        {1, true, 0x10, "d['details']['id'] == OWN and d['left'] == ''", "KAD1 hello once the table is ready"},
        {8, true, 0x11, "d['id'] == OWN and d['version'] == 4 and len(d['tags']) == 2 and d['left'] == ''",
         "KAD2 hello with the KAD2 details"},
    };
    UdpPeer peer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        if (c.ready)
            on_engine([] {
                rt_ptr(DK_INSTANCE_KAD)->state = RT_READY;
                return 0;
            });
        ASSERT_EQ(on_engine([&] { return kad_add_routing_node(peer.ip(), peer.port(), c.version); }), SUCCESS);
        kad_tick();
        std::vector<UdpDatagram> got = peer.wait_for(1);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(static_cast<u8>(got[0].bytes[1]), c.opcode);
        std::string body = c.body;
        for (size_t at = body.find("OWN"); at != std::string::npos; at = body.find("OWN")) body.replace(at, 3, own);
        EXPECT_EQ(kad_check(got[0].bytes, body), "ok");
        EXPECT_TRUE(peer.take(100).empty());
    }
}

TEST_F(KadPackets, NodeQueriesAskByTheSearchType) {
    const std::vector<u8> target = kad_id({0x33, 0x44}, 0x55);
    const std::vector<u8> receiver = kad_id({0x99}, 0x01);
    struct Case {
        u8 search_type;
        u8 version;
        bool with_id;
        int result;
        u8 opcode;
        u8 code;
    };
    const Case cases[] = {
        {0, 8, true, SUCCESS, 0x21, 11}, {1, 8, true, SUCCESS, 0x21, 11}, {2, 8, true, SUCCESS, 0x21, 2},
        {3, 8, true, SUCCESS, 0x21, 2},  {4, 8, true, SUCCESS, 0x21, 4},  {7, 8, true, SUCCESS, 0x21, 4},
        {8, 8, true, SUCCESS, 0x21, 2},  {4, 1, true, SUCCESS, 0x20, 4},  {9, 8, true, DK_ERR_BAD_ARGUMENT, 0, 0},
        {4, 8, false, DK_ERR_BAD_ID_LENGTH, 0, 0},
    };
    const std::string expected_key = kad_python("print(k.calc_key(16, 16, bytes.fromhex('" + hex(target) + "')))");
    for (const Case& c : cases) {
        SCOPED_TRACE("search type " + std::to_string(c.search_type) + " version " + std::to_string(c.version));
        std::string packet;
        u32 key = 0;
        const int result = on_engine([&] {
            void* candidate = nullptr;
            kad_node_info_creater(loopback_ip(), 4672, c.version, c.with_id ? receiver.data() : nullptr,
                                  c.with_id ? 16 : 0, &candidate);
            K_DISTANCE t;
            k_distance_init(&t, target.data(), 16);
            u8* out = nullptr;
            u32 length = 0;
            int ret = kad_build_find_node_cmd(static_cast<NODE_INFO*>(candidate), &t, c.search_type, &out, &length, &key);
            if (ret == SUCCESS) packet = bytes_of(out, length);
            yb_free(out);
            k_distance_uninit(&t);
            kad_node_info_destoryer(candidate);
            return ret;
        });
        ASSERT_EQ(result, c.result);
        if (c.result != SUCCESS) continue;
        EXPECT_EQ(kad_check(packet, "d['opcode'] == " + std::to_string(c.opcode) + " and d['code'] == " +
                                    std::to_string(c.code) + " and d['target'] == '" + hex(target) +
                                    "' and d['receiver'] == '" + hex(receiver) + "' and d['left'] == ''"),
                  "ok");
        EXPECT_EQ(std::to_string(key), expected_key) << "node queries are keyed by the target with 16 and 16";
    }
}

TEST_F(KadPackets, SourceQueriesCarryTheFileSizeFromKad2On) {
    const std::vector<u8> target = kad_id({0x12, 0x34, 0x56}, 0x78);
    const std::string expected_key = kad_python("print(k.calc_key(1024, 1024, bytes.fromhex('" + hex(target) + "')))");
    struct Case {
        u8 version;
        const char* body;
    };
    const Case cases[] = {
        {1, "d['opcode'] == 0x30 and d['flag'] == 1"},
        {2, "d['opcode'] == 0x34 and d['start'] == 0 and d['file_size'] == 5000000000"},
        {8, "d['opcode'] == 0x34 and d['start'] == 0 and d['file_size'] == 5000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        std::string packet;
        u32 key = 0;
        ASSERT_EQ(on_engine([&] {
                      u8* out = nullptr;
                      u32 length = 0;
                      int ret = kad_build_find_source_cmd(loopback_ip(), 4672, c.version, target.data(), 5000000000ull,
                                                          &out, &length, &key);
                      if (ret == SUCCESS) packet = bytes_of(out, length);
                      yb_free(out);
                      return ret;
                  }),
                  SUCCESS);
        EXPECT_EQ(kad_check(packet, std::string(c.body) + " and d['target'] == '" + hex(target) + "' and d['left'] == ''"),
                  "ok");
        EXPECT_EQ(std::to_string(key), expected_key) << "source queries are keyed with 1024 and 1024";
    }
}

TEST_F(KadPackets, PublicationTagsFollowTheFileSizeAndTheAddress) {
    const std::vector<u8> target = kad_id({0x21}, 0x43);
    struct Case {
        u64 size;
        const char* local_ip;
        u8 version;
        const char* tags;  // python literal of d['tags']
        const char* why;
    };
    const Case cases[] = {
        {4290048000ull, "203.0.113.7", 8,
         "[{'name': '02', 'type': 3, 'value': 4290048000}, {'name': 'fd', 'type': 8, 'value': 0}, "
         "{'name': 'ff', 'type': 9, 'value': 1}]",
         "the largest u32 size"},
        {4290048001ull, "203.0.113.7", 8,
         "[{'name': '02', 'type': 11, 'value': 4290048001}, {'name': 'fd', 'type': 8, 'value': 0}, "
         "{'name': 'ff', 'type': 9, 'value': 4}]",
         "one byte more: a u64 size and source type 4"},
        {5000, "192.168.1.20", 8, "[]", "behind a private address the list is empty"},
        {5000, "203.0.113.7", 1,
         "[{'name': '02', 'type': 3, 'value': 5000}, {'name': 'fd', 'type': 8, 'value': 0}, "
         "{'name': 'ff', 'type': 9, 'value': 1}]",
         "KAD1 publication"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        yb_set_local_ip(ip_of(c.local_ip));
        std::string packet;
        ASSERT_EQ(on_engine([&] {
                      EMULE_TAG_LIST* tags = nullptr;
                      int ret = find_source_fill_announce_tag_list(c.size, &tags);
                      if (ret != SUCCESS) return ret;
                      u8* out = nullptr;
                      u32 length = 0;
                      ret = kad_build_announce_source_cmd(c.version, target.data(), tags, &out, &length);
                      if (ret == SUCCESS) packet = bytes_of(out, length);
                      yb_free(out);
                      kad_get_emule_interface()->tag_list_destroy(tags);
                      return ret;
                  }),
                  SUCCESS);
        const std::string head = c.version >= 2 ? "d['opcode'] == 0x44" : "d['opcode'] == 0x40 and d['flag'] == 1";
        EXPECT_EQ(kad_check(packet, head + " and d['target'] == '" + hex(target) + "' and d['own_id'] == '" +
                                    hex(kOwnId) + "' and d['tags'] == " + c.tags + " and d['left'] == ''"),
                  "ok");
        if (std::string(c.tags) == "[]") {
            EXPECT_EQ(packet_hex(packet.substr(packet.size() - 1)), "00") << "its one-byte count";
        }
    }
}

}  // namespace
