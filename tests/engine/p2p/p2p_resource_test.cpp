// test-labels: unit
// P2P resources: the peer hash against tests/support/p2p_codec.py's ELF hash, equality with the
// peer id's case ignored, the lack-info copy, the answers for sources of another kind, and the
// resource kind row that the connection layer asks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/connect/resource_kind.h"
#include "engine/p2p/p2p_resource.h"
#include "engine/p2p/ptl_interface.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "tests/support/ptl_codec.h"

namespace {

// Every P2P resource in these tests carries this one GCID, so they differ only in peer id, size,
// capability, address and source.
const u8 kGcid[P2P_GCID_SIZE] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

// The conversion's result is not checked, so pass only well-formed dotted addresses.
u32 ip_of(const char* dotted) {
    u32 ip = 0;
    yb_inet_aton(dotted, &ip);
    return ip;
}

// The resource pool is set up once for the whole suite, after the OS layer, and is shared by the
// tests. Each test therefore has to destroy the resources it makes before the suite's teardown
// takes the pool down.
class P2pResource : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS);
        ASSERT_EQ(init_p2p_resource_pool(), SUCCESS);
    }
    static void TearDownTestSuite() { uninit_p2p_resource_pool(); }

    // The caller owns the result and returns it with p2p_resource_destroy. A failed create is only
    // a non-fatal failure here, so null can come back. The fixed 7, P2P_FROM_PHUB and 2 are read
    // back later as level, origin and priority.
    RESOURCE* make(const char* peer_id, u64 size, u8 capability = 0x40, const char* ip = "10.1.2.3") {
        RESOURCE* r = nullptr;
        EXPECT_EQ(p2p_resource_create(&r, peer_id, kGcid, size, capability, ip_of(ip), 3076, 17608, 7, P2P_FROM_PHUB, 2),
                  SUCCESS);
        return r;
    }
};

TEST_F(P2pResource, PeerHashIsTheElfHashOfIdAddressAndPortByte) {
    struct Row {
        const char* peer_id;
        const char* ip;
        u16 port;
    };
    // The ports show which byte is hashed: 0x0100 has low byte 0 and high byte 1, and 3076 is
    // 0x0C04, so taking the wrong byte changes the input. 0xFFFF cannot tell them apart.
    const Row rows[] = {{"00E04C123456215Z", "10.1.2.3", 3076},
                        {"FFFFFFFFFFFFFFFF", "192.168.255.254", 0xFFFF},
                        {"0000000000000000", "0.0.0.0", 0x0100}};
    std::vector<std::string> requests;
    for (const Row& row : rows)
        requests.push_back(std::string(R"({"op":"peer_hash","peer_id":")") + row.peer_id + R"(","ip":")" + row.ip +
                           R"(","port":)" + std::to_string(row.port) + "}");
    // Answers are matched to rows by index, so the counts must agree before the loop.
    const std::vector<kxm_test::JsonValue> answers = kxm_test::codec_batch("p2p_codec", requests);
    ASSERT_EQ(answers.size(), requests.size());
    for (size_t i = 0; i < answers.size(); ++i) {
        u32 h = 0;
        ASSERT_EQ(get_peer_hash_value(rows[i].peer_id, 16, ip_of(rows[i].ip), rows[i].port, &h), SUCCESS);
        EXPECT_EQ(h, static_cast<u32>(kxm_test::json_int(answers[i].get(), "hash"))) << rows[i].peer_id;
        // An ELF hash clears its top four bits at every step, so bit 31 can never be set.
        EXPECT_EQ(h & 0x80000000u, 0u);
    }
    u32 h = 0;
    EXPECT_EQ(get_peer_hash_value("00E04C123456215", 15, 0, 0, &h), -1);
    EXPECT_EQ(get_peer_hash_value(nullptr, 16, 0, 0, &h), -1);
}

TEST_F(P2pResource, EqualityCopyAndOtherKinds) {
    RESOURCE* a = make("00e04c123456215z", 1000);
    // Made without capability or address: these are the gaps the copy below fills from the first
    // resource.
    RESOURCE* b = make("00E04C123456215Z", 1000, 0, "0.0.0.0");
    RESOURCE* other_size = make("00E04C123456215Z", 1001);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->resource_type, RESOURCE_TYPE_P2P);
    EXPECT_EQ(get_resource_level(a), 7u);
    EXPECT_EQ(compare_peer_resource(a, b), 1) << "the peer id's case is ignored";
    EXPECT_EQ(compare_peer_resource(a, other_size), 0);
    // The destination comes first, the source second.
    EXPECT_EQ(p2p_resource_copy_lack_info(b, a), 1);
    const P2P_RESOURCE* copied = reinterpret_cast<P2P_RESOURCE*>(b);
    EXPECT_EQ(copied->ip, ip_of("10.1.2.3"));
    EXPECT_EQ(copied->capability, 0x40);
    EXPECT_EQ(copied->udp_port, 17608u);
    EXPECT_EQ(p2p_get_from(a), static_cast<u32>(P2P_FROM_PHUB));
    EXPECT_EQ(p2p_get_res_priority(a), 2);

    // A bare RESOURCE on the stack has no P2P fields behind it and never came from the pool, so
    // the functions must check the type first. Destroy must refuse it and leave the pointer as it
    // was.
    RESOURCE foreign{};
    foreign.resource_type = RESOURCE_TYPE_HTTP;
    EXPECT_EQ(p2p_get_from(&foreign), static_cast<u32>(P2P_FROM_NOT_P2P));
    EXPECT_EQ(p2p_get_capability(&foreign), 0);
    EXPECT_EQ(p2p_resource_copy_lack_info(&foreign, a), 0);
    RESOURCE* foreign_ptr = &foreign;
    EXPECT_EQ(p2p_resource_destroy(&foreign_ptr), -1);
    EXPECT_EQ(foreign_ptr, &foreign);
    // The loop variable is a copy: destroy nulls that copy, while the three original pointers keep
    // their old values and must not be used afterwards.
    for (RESOURCE* r : {a, b, other_size}) {
        EXPECT_EQ(p2p_resource_destroy(&r), SUCCESS);
        EXPECT_EQ(r, nullptr);
    }
}

TEST_F(P2pResource, KindRowAnswersTheConnectionLayer) {
    ASSERT_EQ(p2p_resource_register_kind(), SUCCESS);
    RESOURCE_PARAM param{};
    param.peer_id = "00E04C123456215Z";
    param.gcid = kGcid;
    param.file_size = 5;
    param.ip = ip_of("10.1.2.3");
    param.tcp_port = 3076;
    param.capability = 0x40;
    param.from = P2P_FROM_PASSIVE;
    RESOURCE* r = nullptr;
    ASSERT_EQ(rk_resource_create(RESOURCE_TYPE_P2P, &param, &r), SUCCESS);
    EXPECT_EQ(rk_p2p_get_from(r), static_cast<u32>(P2P_FROM_PASSIVE));
    EXPECT_STREQ(rk_p2p_get_peer_id(r), "00E04C123456215Z");
    // The two start with different values, so a call that fails to write its hash does not pass as
    // a match.
    u32 key = 0;
    u32 direct = 1;
    ASSERT_EQ(rk_get_hash_value(RESOURCE_TYPE_P2P, &param, &key), SUCCESS);
    get_peer_hash_value(param.peer_id, 16, param.ip, 3076, &direct);
    EXPECT_EQ(key, direct);
    for (u8 capability : {0, 0x40, 0x01, 0x08}) EXPECT_EQ(rk_p2p_get_connect_type(capability), ptl_get_connect_type(capability));
    // Destroy goes through the registered kind, so it has to come before the unregister, after
    // which the lookup gives null.
    EXPECT_EQ(rk_resource_destroy(&r), SUCCESS);
    p2p_resource_unregister_kind();
    EXPECT_EQ(rk_get_resource_kind(RESOURCE_TYPE_P2P), nullptr);
}

}  // namespace
