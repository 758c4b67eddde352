// test-labels: unit
// Node ids and candidates: the own id made from the MAC address (with and without a private local
// address, through the platform's interface-list and MAC seams), the node key, and the KAD
// candidate's id rule.
#include "engine/dht/k_node.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <vector>

#include "dht_engine_env.h"
#include "platform/peer_id.h"

namespace {

using namespace kxm_test;

// Fixture that gives each test a MAC address file of its own. Wherever the file path changes, a
// reset follows, so an address read through the earlier path can't carry over into the next id.
class DkNodeIds : public DhtEngineTest {
protected:
    void SetUp() override {
        DhtEngineTest::SetUp();
        mac_file_ = dir_.file("mac");
        ASSERT_TRUE(write_file(mac_file_, std::string("00:11:22:aa:bb:cc\n")));
        yb_peer_id_set_address_file_for_test(mac_file_.c_str());  // kept, not copied
        yb_peer_id_reset_for_test();
    }
    void TearDown() override {
        // The base class goes down first, while the path still points at a live string; only then
        // is the pointer taken back.
        DhtEngineTest::TearDown();
        yb_peer_id_set_address_file_for_test(nullptr);
        yb_peer_id_reset_for_test();
    }
    // Both paths are members because the platform keeps the raw pointer: a string local to a test
    // body would be gone before TearDown clears it.
    std::string mac_file_;
    std::string missing_file_;
};

// Joins the readable part of an id and its binary check bytes, e.g. 18 characters and 2 bytes for
// a 20-byte id.
std::vector<u8> bytes_of(const std::string& text, std::vector<u8> tail) {
    std::vector<u8> out(text.begin(), text.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// Check bytes: CRC-16/X-25 of the bytes before them, least significant byte first, complemented
// behind a private address.
TEST_F(DkNodeIds, OwnIdFromTheMacAddress) {
    start_node();
    struct Case {
        const char* why;
        u32 length;
        const char* local_address;
        std::vector<u8> expected;
    };
    // The text fills all but the last two bytes, so the 16-byte id has room for 14 characters and
    // loses the last MAC digit and the X padding. The private rows hold the public check bytes XOR
    // 0xFF: B2 95 becomes 4D 6A, and 78 F3 becomes 87 0C.
    const Case cases[] = {
        {"DHT, public address", 20, "203.0.113.7", bytes_of("EMB001122AABBCCXXX", {0xB2, 0x95})},
        {"DHT, private address", 20, "192.168.1.20", bytes_of("EMB001122AABBCCXXX", {0x4D, 0x6A})},
        {"KAD, public address", 16, "203.0.113.7", bytes_of("EMB001122AABBC", {0x78, 0xF3})},
        {"KAD, private address", 16, "10.1.2.3", bytes_of("EMB001122AABBC", {0x87, 0x0C})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Made anew in each pass, before the id is generated, so that a case sees only its own
        // address.
        ScopedInterfaces interfaces({ScopedInterfaces::make("eth0", IFF_UP | IFF_RUNNING, c.local_address)});
        std::vector<u8> id(c.length);
        ASSERT_EQ(on_engine([&] { return k_node_generate_id(id.data(), c.length); }), SUCCESS);
        EXPECT_EQ(to_hex(id), to_hex(c.expected));
    }
    u8 short_id[9];
    EXPECT_EQ(on_engine([&] { return k_node_generate_id(short_id, sizeof(short_id)); }), -1);
}

TEST_F(DkNodeIds, WithoutMacTheDigitsStayX) {
    start_node();
    // Never written, so there is no address to read.
    missing_file_ = dir_.file("missing");
    yb_peer_id_set_address_file_for_test(missing_file_.c_str());
    yb_peer_id_reset_for_test();
    ScopedInterfaces interfaces({ScopedInterfaces::make("eth0", IFF_UP | IFF_RUNNING, "203.0.113.7")});
    std::vector<u8> id(20);
    ASSERT_EQ(on_engine([&] { return k_node_generate_id(id.data(), 20); }), SUCCESS);
    // 15 X: twelve in place of the MAC digits and the usual three of padding. The two check bytes
    // after them are not compared.
    EXPECT_EQ(std::string(id.begin(), id.begin() + 18), "EMBXXXXXXXXXXXXXXX");
}

TEST_F(DkNodeIds, NodeKeys) {
    start_node();
    std::vector<u8> counting(20);
    for (u32 i = 0; i < 20; ++i) counting[i] = static_cast<u8>(i);
    const std::vector<u8> own = bytes_of("EMB001122AABBCCXXX", {0xB2, 0x95});
    // null_id is a separate flag because data() of an empty vector need not be null. 0x1AE1 is
    // 6881, so the first and third rows differ in the id alone.
    struct Case {
        u32 a;
        u16 b;
        std::vector<u8> id;
        bool null_id;
        u32 expected;
    };
    // Values of the hash computed independently from its definition.
    const Case cases[] = {
        {0x0100007F, 6881, counting, false, 152743729u},
        {16, 16, std::vector<u8>(16, 0xAB), false, 25473584u},
        {0x0100007F, 0x1AE1, own, false, 66370721u},
        {0x0100007F, 6881, {}, true, 0u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dk_calc_key(c.a, c.b, c.null_id ? nullptr : c.id.data(), static_cast<u32>(c.id.size())), c.expected);
}

TEST_F(DkNodeIds, KadCandidatesTakeOnlySixteenByteIds) {
    start_node();
    on_engine([] {
        const u8 id[20] = {7};
        void* candidate = nullptr;
        // A refused id must leave the candidate null, so there is nothing to free here.
        EXPECT_EQ(kad_node_info_creater(1, 2, 3, id, 20, &candidate), DK_ERR_BAD_ID_LENGTH);
        EXPECT_EQ(candidate, nullptr);
        EXPECT_EQ(kad_node_info_creater(1, 2, 3, id, 16, &candidate), SUCCESS);
        auto* info = static_cast<KAD_NODE_INFO*>(candidate);
        EXPECT_EQ(info->id[0], 7);
        EXPECT_EQ(info->version, 3);
        EXPECT_EQ(info->info.query_count, 0u);
        // Each candidate goes back through the destoryer of its own kind before the pointer is
        // reused.
        kad_node_info_destoryer(candidate);
        EXPECT_EQ(dht_node_info_creater(1, 2, 3, id, 16, &candidate), SUCCESS) << "the DHT's ignores the id";
        dht_node_info_destoryer(candidate);
        return 0;
    });
}

}  // namespace
