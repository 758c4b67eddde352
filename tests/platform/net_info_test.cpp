/*
 * Checks how the local address and netmask are chosen from a list of interfaces, and how the
 * address, connection state and proxy are remembered between calls. Most address tests supply
 * their own list through ScopedInterfaces, which also counts the scans, while one reads the real
 * system list. The remembered values are shared by the whole process, so tests set them to zero or
 * uninitialise the network where an earlier value would matter.
 */
#include "platform/net_info.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include "platform/errors.h"
#include "tests/support/test_support.h"

using kxm_test::ScopedEmbedder;
using kxm_test::ScopedInterfaces;

namespace {

// inet_addr returns network byte order, so these values can be compared directly with the
// addresses that the interface list carries.
u32 ip(const char* text) {
    return inet_addr(text);
}

const u32 kUp = IFF_UP | IFF_RUNNING;
const u32 kLoop = IFF_UP | IFF_LOOPBACK;

// A null address or netmask describes an interface that could not supply it.
NET_INTERFACE make_interface(const char* name, u32 flags, const char* address, const char* netmask = nullptr) {
    return ScopedInterfaces::make(name, flags, address, netmask);
}

}  // namespace

// The cases sit on both sides of the block edges. 172.16/12 covers a second octet from 16 to 31,
// so 15 and 32 must be rejected although the first octet is the same.
TEST(NetInfo, PrivateRangesAreTheThreeReservedBlocks) {
    struct Case {
        const char* address;
        bool in_nat;
    } cases[] = {
        {"10.1.2.3", true},        {"10.255.255.255", true}, {"172.16.0.1", true},
        {"172.31.255.255", true},  {"192.168.1.1", true},    {"192.168.0.0", true},
        {"172.32.0.1", false},     // just above 172.16/12
        {"172.15.255.255", false}, // just below it
        {"11.0.0.1", false},       {"9.255.255.255", false}, {"192.169.0.1", false},
        {"192.167.255.255", false}, {"58.1.2.3", false},     {"127.0.0.1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(yb_is_in_nat(ip(c.address)), c.in_nat) << c.address;
}

TEST(NetInfo, LocalAddressIsTheFirstPublicElseTheLastPrivate) {
    ScopedInterfaces interfaces;
    struct Case {
        std::vector<NET_INTERFACE> interfaces;
        const char* expected;
    } cases[] = {
        {{make_interface("lo", kLoop, "127.0.0.1"), make_interface("eth0", kUp, "192.168.1.5"), make_interface("ppp0", kUp, "58.1.2.3")},
         "58.1.2.3"},
        {{make_interface("lo", kLoop, "127.0.0.1"), make_interface("eth0", kUp, "192.168.1.5")}, "192.168.1.5"},
        {{make_interface("eth0", kUp, "192.168.1.5"), make_interface("eth1", kUp, "10.0.0.9")}, "10.0.0.9"},
        {{make_interface("ppp0", kUp, "58.1.2.3"), make_interface("ppp1", kUp, "61.4.5.6")}, "58.1.2.3"},
        {{make_interface("lo", kLoop, "127.0.0.1"), make_interface("eth0", kUp, nullptr)}, "0.0.0.0"},  // no address readable
    };
    for (const Case& c : cases) {
        interfaces.set(c.interfaces);
        // Setting 0 forgets the remembered address. Otherwise the next case would get the previous
        // answer without looking at its own list.
        yb_set_local_ip(0);
        EXPECT_EQ(yb_get_local_ip(), ip(c.expected)) << c.expected;
    }
}

TEST(NetInfo, InterfaceWithUnreadableFlagsIsSkipped) {
    NET_INTERFACE unknown = make_interface("tun0", 0, "58.1.2.3");
    // With its flags known, this public address would win over the private one. Clearing the bit
    // makes the interface unusable, even though its address is still filled in.
    unknown.known &= ~NET_IF_HAS_FLAGS;
    ScopedInterfaces interfaces({unknown, make_interface("eth0", kUp, "192.168.1.5")});
    EXPECT_EQ(yb_get_local_ip(), ip("192.168.1.5"));
}

TEST(NetInfo, FoundAddressIsCachedAndAMissOrASetAddressIsNot) {
    ScopedInterfaces interfaces({make_interface("lo", kLoop, "127.0.0.1")});
    EXPECT_EQ(yb_get_local_ip(), 0u);
    EXPECT_EQ(yb_get_local_ip(), 0u);
    EXPECT_EQ(interfaces.scans(), 2);  // nothing found: every call scans again

    interfaces.set({make_interface("lo", kLoop, "127.0.0.1"), make_interface("eth0", kUp, "192.168.1.5")});
    EXPECT_EQ(yb_get_local_ip(), ip("192.168.1.5"));
    EXPECT_EQ(yb_get_local_ip(), ip("192.168.1.5"));
    // Two calls added one scan: the first found an address and the second used the remembered one.
    EXPECT_EQ(interfaces.scans(), 3);

    // An address set by the caller replaces the one found by scanning and is returned without a
    // new scan.
    EXPECT_EQ(yb_set_local_ip(ip("58.1.2.3")), ip("58.1.2.3"));
    EXPECT_EQ(yb_get_local_ip(), ip("58.1.2.3"));
    EXPECT_EQ(interfaces.scans(), 3);
}

TEST(NetInfo, NetmaskOfTheFirstNonLoopbackInterfaceThatHasOne) {
    ScopedInterfaces interfaces;
    interfaces.set({make_interface("lo", kLoop, "127.0.0.1", "255.0.0.0"), make_interface("eth0", kUp, "192.168.1.5"),
                    make_interface("eth1", kUp, "10.0.0.9", "255.255.0.0"),
                    make_interface("eth2", kUp, "10.1.0.9", "255.255.255.0")});
    EXPECT_EQ(yb_get_local_netmask(), ip("255.255.0.0"));
    interfaces.set({make_interface("lo", kLoop, "127.0.0.1", "255.0.0.0")});
    EXPECT_EQ(yb_get_local_netmask(), 0u);
}

namespace {
int failing_create(int, int, int, int* out_fd) {
    *out_fd = -1;
    return EMFILE;
}
}  // namespace

TEST(NetInfo, NoSocketMeansNoAddressAndNoNetmask) {
    ScopedEmbedder embedder;
    embedder.fill(CI_SOCKET_CREATE, failing_create);
    // An address remembered from before would be returned without opening a socket and would hide
    // the failure.
    yb_set_local_ip(0);
    NET_INTERFACE list[YB_NET_MAX_INTERFACES];
    // Starts above zero, so the 0 checked below shows that the call resets the count even when it
    // fails.
    u32 count = 9;
    EXPECT_EQ(yb_net_list_interfaces(list, &count), EMFILE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(yb_get_local_ip(), 0u);
    EXPECT_EQ(yb_get_local_netmask(), 0u);
}

TEST(NetInfo, SystemListHoldsTheLoopbackInterface) {
    NET_INTERFACE list[YB_NET_MAX_INTERFACES];
    u32 count = 0;
    ASSERT_EQ(yb_net_list_interfaces(list, &count), SUCCESS);
    // The list has only this many slots, so the count is checked before the loop uses it as a
    // bound.
    ASSERT_LE(count, static_cast<u32>(YB_NET_MAX_INTERFACES));
    bool found = false;
    for (u32 i = 0; i < count; i++) {
        const NET_INTERFACE& nif = list[i];
        if (nif.address != ip("127.0.0.1")) continue;
        found = true;
        // The masked value is compared with all three bits together; a plain non-zero test would
        // pass with only one of them set.
        EXPECT_EQ(nif.known & (NET_IF_HAS_FLAGS | NET_IF_HAS_ADDRESS | NET_IF_HAS_NETMASK),
                  static_cast<u32>(NET_IF_HAS_FLAGS | NET_IF_HAS_ADDRESS | NET_IF_HAS_NETMASK));
        EXPECT_NE(nif.flags & IFF_LOOPBACK, 0u);
        EXPECT_EQ(nif.netmask, ip("255.0.0.0"));
    }
    EXPECT_TRUE(found);
}

namespace {
u32 g_callback_iap = 0;
u32 g_callback_type = 0;
// Returns 5 only for result 0 and an id pointer that leads to the same iap. The value comes back
// through yb_check_net_connection_result, so seeing 5 there shows that the arguments arrived
// correctly.
int note_connection(u32 iap, int result, u32 net_type, u32* iap_id) {
    g_callback_iap = iap;
    g_callback_type = net_type;
    return result == 0 && iap_id != nullptr && *iap_id == iap ? 5 : -1;
}
}  // namespace

TEST(NetInfo, NetworkStateIsFixedAsConnected) {
    EXPECT_EQ(yb_get_global_net_type(), 0x80000u);
    // The current type stays 0 until yb_is_net_ok is called, and yb_uninit_network takes it back
    // to 0. The global type does not depend on that call.
    EXPECT_EQ(yb_get_net_type(), 0u);
    EXPECT_TRUE(yb_is_net_ok());
    EXPECT_EQ(yb_get_net_type(), 0x80000u);
    yb_uninit_network();
    EXPECT_EQ(yb_get_net_type(), 0u);

    EXPECT_EQ(yb_init_network(42, note_connection), SUCCESS);
    // The first check after init reports the connection and passes on the callback's result. The
    // second finds the state already changed and returns 0, so the callback hears of one
    // connection once.
    EXPECT_EQ(yb_check_net_connection_result(), 5);  // status 1: the callback hears of it
    EXPECT_EQ(g_callback_iap, 42u);
    EXPECT_EQ(g_callback_type, 0x80000u);
    EXPECT_EQ(yb_check_net_connection_result(), 0);  // connected already: nothing to tell
    u32 iap = 0;
    EXPECT_EQ(yb_get_network_iap(&iap), SUCCESS);
    EXPECT_EQ(iap, 42u);
    EXPECT_STREQ(yb_get_network_iap_name(), "unknown");
    EXPECT_EQ(yb_get_network_status(), 2);
    yb_uninit_network();
}

TEST(NetInfo, StoredProxyIsUsedAsItIs) {
    yb_set_proxy(ip("127.0.0.1"), 3128);
    u32 proxy_ip = 0;
    u16 proxy_port = 0;
    EXPECT_EQ(yb_get_proxy(&proxy_ip, &proxy_port), SUCCESS);
    EXPECT_EQ(proxy_ip, ip("127.0.0.1"));
    EXPECT_EQ(proxy_port, 3128);
    // Both out pointers may be null; the call still succeeds.
    EXPECT_EQ(yb_get_proxy(nullptr, nullptr), SUCCESS);
    // The proxy is kept for the whole process, so its address is set back to zero before other
    // tests run.
    yb_set_proxy(0, 80);
}
