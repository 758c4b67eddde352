// test-labels: unit
// The peer transport layer's interface without an engine: how it reaches a peer, by the peer's
// capability byte and the box's own address (public, or private through yb_set_local_ip), and the
// command buffers it hands out per device type.
#include <gtest/gtest.h>
#include <string.h>

#include "engine/p2p/ptl_interface.h"
#include "platform/convert.h"
#include "platform/memory.h"
#include "platform/os_init.h"
#include "platform/net_info.h"
#include "platform/peer_id.h"

namespace {

// Calls the layer's functions directly on the test's thread, starting no engine. The connect-type
// tests go through a fixture that turns dotted text into an address, stores it as the box's own
// and only then asks for the type, because the query takes nothing but the capability byte. That
// address outlives a single call, so the fixture clears it after every test. The buffer and device
// tests need no address, but they do need kx_os_init to succeed first.
u32 ip_of(const char* dotted) {
    u32 ip = 0;
    yb_inet_aton(dotted, &ip);
    return ip;
}

class PtlConnectType : public ::testing::Test {
protected:
    // The address left by the last type_from would otherwise carry over into the next test of the
    // same process.
    void TearDown() override { yb_set_local_ip(0); }
    u32 type_from(const char* local, u8 capability) {
        yb_set_local_ip(ip_of(local));
        return ptl_get_connect_type(capability);
    }
};

constexpr const char* kPublic = "203.0.113.5";
constexpr const char* kPrivateAddresses[] = {"192.168.1.5", "10.0.0.1", "172.16.0.1"};

TEST_F(PtlConnectType, ByCapabilityAndLocalAddress) {
    struct Case {
        u8 capability;
        bool local_private;
        u32 expected;
        const char* why;
    };
    // The last two rows use whole bytes instead of named flags; 0x6A and 0x6B differ only in the
    // lowest bit.
    const Case cases[] = {
        {0x00, false, PTL_CONNECT_TCP, "a public peer without flags, from a public box"},
        {0x00, true, PTL_CONNECT_TCP, "the same peer from behind a NAT"},
        {PEER_CAP_NEW_UDT, false, PTL_CONNECT_UDT, "two public boxes of the new UDT talk reliable UDP"},
        {PEER_CAP_NEW_UDT, true, PTL_CONNECT_TCP, "a public peer seen from behind a NAT: TCP"},
        {PEER_CAP_NATED | PEER_CAP_NEW_UDT, false, PTL_CONNECT_UDP_BROKER, "a NATed peer with the new UDT"},
        {PEER_CAP_NATED, false, PTL_CONNECT_TCP_BROKER, "a NATed peer without it"},
        {PEER_CAP_NATED | PEER_CAP_NEW_UDT, true, PTL_CONNECT_PUNCH_HOLE, "both behind NATs, the peer with it"},
        {PEER_CAP_NATED, true, PTL_CONNECT_UNREACHABLE, "both behind NATs, the peer without it"},
        {0x6A, false, PTL_CONNECT_UDT, "a box of this system on a public address"},
        {0x6B, true, PTL_CONNECT_PUNCH_HOLE, "a box of this system behind a NAT, from behind a NAT"},
    };
    for (const Case& c : cases) {
        if (!c.local_private) {
            EXPECT_EQ(type_from(kPublic, c.capability), c.expected) << c.why;
            continue;
        }
        // One address from each of the three private ranges, so the five private rows make 15
        // checks beside the five public ones.
        for (const char* local : kPrivateAddresses) EXPECT_EQ(type_from(local, c.capability), c.expected) << c.why << " " << local;
    }
}

TEST_F(PtlConnectType, SameNatWinsOverEveryOtherBitAndCdnOverTheNatBits) {
    // The counter is wider than the byte it feeds: a u8 would wrap from 255 to 0 and the loop
    // would not end.
    for (u32 value = 0; value < 256; ++value) {
        const u8 capability = static_cast<u8>(value);
        for (const char* local : {kPublic, kPrivateAddresses[0]}) {
            const u32 type = type_from(local, capability);
            // Starting from the answer itself makes the final comparison hold for bytes with
            // neither flag; for those the parity check below is the real one.
            u32 expected = type;
            // The order of the branches is the precedence under test: a byte with both flags must
            // give SAME_NAT, not TCP.
            if (capability & PEER_CAP_SAME_NAT) {
                expected = PTL_CONNECT_SAME_NAT;
            } else if (capability & PEER_CAP_CDN) {
                expected = PTL_CONNECT_TCP;
            } else {
                EXPECT_TRUE(type == PTL_CONNECT_UNREACHABLE || type % 2 == 1) << "outgoing types are odd: " << type;
            }
            EXPECT_EQ(type, expected) << std::hex << value << " " << local;
        }
    }
}

TEST(PtlInterface, CommandBuffersLeaveHeadRoomForTheReliableUdpHeader) {
    ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS);
    struct Case {
        u32 device_type;
        u32 head_room;
    };
    for (const Case& c : {Case{PTL_DEVICE_TCP, 0}, Case{PTL_DEVICE_UDT, UDT_HEADER_SIZE}}) {
        char* buffer = nullptr;
        u32 length = 100;
        // 99 is a marker: the TCP case expects 0, so a call that left the value untouched would
        // fail.
        u32 head_room = 99;
        ASSERT_EQ(ptl_malloc_cmd_buffer(&buffer, &length, &head_room, c.device_type), SUCCESS);
        EXPECT_EQ(head_room, c.head_room);
        EXPECT_EQ(length, 100 + c.head_room) << "the length grows by the head room";
        memset(buffer, 0, length);  // all of it is the caller's
        ptl_free_cmd_buffer(buffer);
    }
    char* buffer = nullptr;
    // Only 15 more fit before a u32 overflows, so a longer header would wrap the sum to a tiny
    // length and a far too small buffer.
    u32 length = 0xFFFFFFF0u;
    u32 head_room = 0;
    EXPECT_EQ(ptl_malloc_cmd_buffer(&buffer, &length, &head_room, PTL_DEVICE_UDT), ERR_INVALID_ARGUMENT)
        << "a length the head room would wrap";
}

TEST(PtlInterface, DevicesWithoutTransportRefuseEveryOperationButClose) {
    ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS);
    PTL_DEVICE* device = nullptr;
    // Never connected, the device stays at PTL_DEVICE_NONE, which is what makes the four transfer
    // calls below return -1.
    ASSERT_EQ(ptl_create_device(&device, nullptr, nullptr), SUCCESS);
    EXPECT_EQ(device->device_type, static_cast<u32>(PTL_DEVICE_NONE));
    char byte = 0;
    EXPECT_EQ(ptl_send(device, &byte, 1), -1);
    EXPECT_EQ(ptl_recv_cmd(device, &byte, 1), -1);
    EXPECT_EQ(ptl_recv_data(device, &byte, 1), -1);
    EXPECT_EQ(ptl_recv_discard_data(device, &byte, 1), -1);
    EXPECT_EQ(ptl_close_device(device), SUCCESS);
    ptl_destroy_device(device);
}

}  // namespace
