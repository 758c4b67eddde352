/*
 * Checks how the 16-character peer id is found: twelve hex digits of a MAC followed by 215Z, taken
 * from an address file or else from a scan of the network interfaces, with XXXXXXXXXXXX215Z as the
 * fallback. A valid id stays in process-wide state until yb_peer_id_reset_for_test, so loops reset
 * before each row. PeerIdTest replaces both MAC sources, and PeerIdSettingsTest adds a settings
 * store whose system.peerid can override the id or receive it. The remaining tests cover a failing
 * scan and the capability byte.
 */
#include "platform/peer_id.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <string.h>

#include <string>

#include "platform/errors.h"
#include "platform/net_info.h"
#include "platform/os_init.h"
#include "platform/settings.h"
#include "tests/support/test_support.h"

using kxm_test::ScopedEmbedder;
using kxm_test::ScopedInterfaces;
using kxm_test::TempDir;
using kxm_test::read_file_text;
using kxm_test::write_file;

namespace {

const u32 kUp = IFF_UP | IFF_RUNNING;
const u32 kLoop = IFF_UP | IFF_LOOPBACK;

const u8 kMacA[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const u8 kMacB[6] = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};
const u8 kZeroMac[6] = {0, 0, 0, 0, 0, 0};
const u8 kVmHostMac[6] = {0x00, 0x50, 0x56, 0xC0, 0x00, 0x01};

NET_INTERFACE with_mac(const char* name, u32 flags, const u8* mac) {
    return ScopedInterfaces::make(name, flags, "192.168.1.5", nullptr, mac);
}

// The MAC sources of one test: an address file in a temporary folder (absent until written) and
// a made-up interface list holding only the loopback interface; the id is forgotten at both ends.
class PeerIdTest : public ::testing::Test {
protected:
    PeerIdTest() : interfaces_({with_mac("lo", kLoop, kZeroMac)}) {
        address_file_ = dir_.file("address");
        yb_peer_id_set_address_file_for_test(address_file_.c_str());
        yb_peer_id_reset_for_test();
    }
    // Members are destroyed after this body, so the path override is dropped while address_file_
    // and its folder still exist.
    ~PeerIdTest() override {
        yb_peer_id_set_address_file_for_test(nullptr);
        yb_peer_id_reset_for_test();
    }

    void write_address_file(const std::string& text) { write_file(address_file_, text); }

    // The code is handed back beside the text because the two are independent: the fallback fills
    // in an id and still reports ERR_PEER_ID_FALLBACK.
    std::string peer_id(int* result) {
        char id[PEER_ID_SIZE];
        memset(id, 0, sizeof(id));
        *result = get_peerid(id, sizeof(id));
        return id;
    }

    TempDir dir_;
    std::string address_file_;
    ScopedInterfaces interfaces_;
};

}  // namespace

TEST_F(PeerIdTest, IdFromTheAddressFile) {
    write_address_file("00:1a:2b:3c:4d:5e\n");
    int result = -1;
    EXPECT_EQ(peer_id(&result), "001A2B3C4D5E215Z");
    EXPECT_EQ(result, SUCCESS);
}

// The length limit falls between 16 and 17 bytes: six pairs and five colons make 17. In the third
// row zz becomes 00, so the id equals that of the ordinary address.
TEST_F(PeerIdTest, AddressFileTexts) {
    struct Case {
        const char* text;
        const char* id;  // null: the file does not count and the scan finds nothing
        const char* why;
    } cases[] = {
        {"00:1a:2b:3c:4d:5e\n", "001A2B3C4D5E215Z", "sysfs form"},
        {"00:1A:2B:3C:4D:5E", "001A2B3C4D5E215Z", "upper case, no line feed (17 bytes)"},
        {"zz:1a:2b:3c:4d:5e\n", "001A2B3C4D5E215Z", "a non-hex character counts as 0"},
        {"001a2b3c4d5e0011223344\n", "001A2B3C4D5E215Z", "no colons: the first 12 digits"},
        {"00:1a:2b:3c:4d:5", nullptr, "16 bytes: too short to be an address"},
        {"", nullptr, "empty"},
    };
    for (const Case& c : cases) {
        yb_peer_id_reset_for_test();
        write_address_file(c.text);
        int result = -1;
        std::string id = peer_id(&result);
        if (c.id != nullptr) {
            EXPECT_EQ(id, c.id) << c.why;
            EXPECT_EQ(result, SUCCESS) << c.why;
        } else {
            EXPECT_EQ(id, "XXXXXXXXXXXX215Z") << c.why;
            EXPECT_EQ(result, ERR_PEER_ID_FALLBACK) << c.why;
        }
    }
}

// The fallback is not kept, so each call looks for a MAC again and eth1 is picked up without a
// reset. Once an id is valid the search ends, and emptying the interface list changes nothing.
TEST_F(PeerIdTest, WithoutAMacTheFallbackIsMadeAgainAtEachCall) {
    int result = -1;
    EXPECT_EQ(peer_id(&result), "XXXXXXXXXXXX215Z");
    EXPECT_EQ(result, ERR_PEER_ID_FALLBACK);
    EXPECT_EQ(peer_id(&result), "XXXXXXXXXXXX215Z");
    EXPECT_EQ(result, ERR_PEER_ID_FALLBACK);

    interfaces_.set({with_mac("lo", kLoop, kZeroMac), with_mac("eth1", kUp, kMacB)});  // a MAC appears
    EXPECT_EQ(peer_id(&result), "0242AC110002215Z");
    EXPECT_EQ(result, SUCCESS);
    interfaces_.set({});
    EXPECT_EQ(peer_id(&result), "0242AC110002215Z");  // a valid id is kept for the run
}

// No address file is written here, so the scan decides. Row one gives lo a proper MAC and the id
// still comes from eth1; an all-zero MAC and vmnet1 are passed over too; with two usable
// interfaces the first in the list wins. If none is left, the fallback is returned.
TEST_F(PeerIdTest, InterfaceScanTakesTheFirstUsableHardwareAddress) {
    NET_INTERFACE no_hwaddr = ScopedInterfaces::make("tun0", kUp, "10.8.0.1");
    NET_INTERFACE no_flags = with_mac("eth5", kUp, kMacA);
    no_flags.known &= ~NET_IF_HAS_FLAGS;
    struct Case {
        std::vector<NET_INTERFACE> interfaces;
        const char* id;
    } cases[] = {
        {{with_mac("lo", kLoop, kMacA), with_mac("eth1", kUp, kMacB)}, "0242AC110002215Z"},
        {{with_mac("eth0", kUp, kZeroMac), with_mac("eth1", kUp, kMacA)}, "001A2B3C4D5E215Z"},
        {{with_mac("vmnet1", kUp, kVmHostMac), with_mac("eth1", kUp, kMacB)}, "0242AC110002215Z"},
        {{no_hwaddr, no_flags, with_mac("eth1", kUp, kMacA)}, "001A2B3C4D5E215Z"},
        {{with_mac("eth1", kUp, kMacA), with_mac("eth2", kUp, kMacB)}, "001A2B3C4D5E215Z"},
        {{with_mac("lo", kLoop, kMacA), with_mac("vmnet1", kUp, kVmHostMac)}, "XXXXXXXXXXXX215Z"},
    };
    for (const Case& c : cases) {
        yb_peer_id_reset_for_test();
        interfaces_.set(c.interfaces);
        int result = -1;
        EXPECT_EQ(peer_id(&result), c.id);
    }
}

// The last character is overwritten with V, so a text ending in EF comes back ending in EV. A set
// id counts as valid, so the address file written later is not used.
TEST_F(PeerIdTest, SetIdIsMarkedAndKept) {
    EXPECT_EQ(set_peerid("0123456789ABCDEF", 16), SUCCESS);
    int result = -1;
    EXPECT_EQ(peer_id(&result), "0123456789ABCDEV");
    EXPECT_EQ(result, SUCCESS);
    write_address_file("00:1a:2b:3c:4d:5e\n");
    EXPECT_EQ(peer_id(&result), "0123456789ABCDEV");
    EXPECT_EQ(set_peerid(nullptr, 16), ERR_INVALID_ARGUMENT);
}

TEST_F(PeerIdTest, CopyIsCutToTheLengthAndNullIsRefused) {
    write_address_file("00:1a:2b:3c:4d:5e\n");
    char out[PEER_ID_SIZE + 3];
    memset(out, '#', sizeof(out));
    // Exactly ten characters are copied and no terminator is added: the eleventh byte is still
    // '#'.
    EXPECT_EQ(get_peerid(out, 10), SUCCESS);
    EXPECT_EQ(std::string(out, 11), "001A2B3C4D#");
    memset(out, '#', sizeof(out));
    EXPECT_EQ(get_peerid(out, sizeof(out)), SUCCESS);  // 17 bytes at the most
    // The 20-byte buffer takes 16 characters and a terminator, and the last three bytes stay
    // untouched.
    EXPECT_EQ(std::string(out, sizeof(out)), std::string("001A2B3C4D5E215Z") + '\0' + "###");
    EXPECT_EQ(get_peerid(nullptr, 5), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(get_peerid(nullptr, 0), SUCCESS);
}

TEST_F(PeerIdTest, PhysicalAddressResults) {
    u8 mac[8];
    memset(mac, 0xEE, sizeof(mac));
    int len = sizeof(mac);
    EXPECT_EQ(get_physical_address(mac, &len), ERR_NO_MAC_ADDRESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mac), sizeof(mac)), std::string(8, '\0'));  // cleared

    write_address_file("00:1a:2b:3c:4d:5e\n");
    len = sizeof(mac);
    EXPECT_EQ(get_physical_address(mac, &len), SUCCESS);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(memcmp(mac, kMacA, 6), 0);

    len = 5;  // no room for an address
    EXPECT_EQ(get_physical_address(mac, &len), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(get_physical_address(nullptr, &len), ERR_INVALID_ARGUMENT);
}

namespace {

// A settings store loaded from `download.cfg` in the test's folder.
class PeerIdSettingsTest : public PeerIdTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS); }

    void SetUp() override { ASSERT_EQ(setting_cfg_dir(dir_.path().c_str()), SUCCESS); }
    // Runs before the base destructor, so the store closes while its folder still exists. After
    // saved_file or the row loop the store is already closed, and this is a second call.
    void TearDown() override {
        settings_uninitialize();
        setting_cfg_dir(nullptr);
    }
    void load_settings(const std::string& text) {
        write_file(dir_.file("download.cfg"), text);
        ASSERT_EQ(settings_initialize(), SUCCESS);
    }
    // The stored id, or "(none)".
    std::string stored_id() {
        char buf[SETTINGS_TEXT_SIZE] = {};
        return settings_find_str_item("system.peerid", buf, sizeof(buf)) == SUCCESS ? buf : "(none)";
    }
    // Closes the store first so that the file shows what shut-down left on disk. Call stored_id
    // before this, as the store is gone afterwards.
    std::string saved_file() {
        settings_uninitialize();
        return read_file_text(dir_.file("download.cfg"));
    }
};

}  // namespace

TEST_F(PeerIdSettingsTest, IdMadeFromTheMacIsStored) {
    write_address_file("00:1a:2b:3c:4d:5e\n");
    load_settings("range.min=3\n");
    int result = -1;
    EXPECT_EQ(peer_id(&result), "001A2B3C4D5E215Z");
    EXPECT_EQ(result, SUCCESS);
    EXPECT_EQ(stored_id(), "001A2B3C4D5E215Z");
    EXPECT_EQ(saved_file(), "range.min=3\nsystem.peerid=001A2B3C4D5E215Z\n");
}

TEST_F(PeerIdSettingsTest, FallbackIdIsNeverStored) {
    load_settings("range.min=3\n");
    int result = -1;
    EXPECT_EQ(peer_id(&result), "XXXXXXXXXXXX215Z");
    EXPECT_EQ(result, ERR_PEER_ID_FALLBACK);
    EXPECT_EQ(peer_id(&result), "XXXXXXXXXXXX215Z");
    EXPECT_EQ(stored_id(), "(none)");
    EXPECT_EQ(saved_file(), "range.min=3\n");  // the next start tries the MAC again
}

// The text and the result come from different places: the stored id can win while the result still
// tells whether a MAC was found. In row two that gives ABCDEF0123456789 together with
// ERR_PEER_ID_FALLBACK. A text of 19 characters is cut for the caller but left whole in the store.
TEST_F(PeerIdSettingsTest, StoredIdReplacesTheMadeOne) {
    struct Case {
        const char* file;
        bool with_mac;
        const char* id;
        int result;
        const char* stored_after;
        const char* why;
    } cases[] = {
        {"system.peerid=ABCDEF0123456789\n", true, "ABCDEF0123456789", SUCCESS, "ABCDEF0123456789", "over a MAC"},
        {"system.peerid=ABCDEF0123456789\n", false, "ABCDEF0123456789", ERR_PEER_ID_FALLBACK, "ABCDEF0123456789",
         "over the fallback, which it does not make valid"},
        {"system.peerid=ABCDEF0123456789XYZ\n", true, "ABCDEF0123456789", SUCCESS, "ABCDEF0123456789XYZ",
         "cut to 16 characters"},
        {"system.peerid=XXXXXXXXXXXX215Z\n", true, "001A2B3C4D5E215Z", SUCCESS, "001A2B3C4D5E215Z",
         "a stored fallback gives way to the MAC"},
        {"system.peerid=XXXXXXXXXXXX215Z\n", false, "XXXXXXXXXXXX215Z", ERR_PEER_ID_FALLBACK, "XXXXXXXXXXXX215Z",
         "a stored fallback without a MAC stays as it was"},
        {"system.peerid=\n", true, "001A2B3C4D5E215Z", SUCCESS, "001A2B3C4D5E215Z", "an empty text is no id"},
    };
    for (const Case& c : cases) {
        yb_peer_id_reset_for_test();
        // An empty address file stands for having no MAC: it is too short to count, and the
        // interface list holds only loopback.
        write_address_file(c.with_mac ? "00:1a:2b:3c:4d:5e\n" : "");
        load_settings(c.file);
        int result = -1;
        EXPECT_EQ(peer_id(&result), c.id) << c.why;
        EXPECT_EQ(result, c.result) << c.why;
        EXPECT_EQ(stored_id(), c.stored_after) << c.why;
        settings_uninitialize();
    }
}

namespace {
int failing_create(int, int, int, int* out_fd) {
    *out_fd = -1;
    return EMFILE;
}
}  // namespace

// The address file does not exist, so the lookup goes on to the interface scan. With no made-up
// interface list in place the scan opens a socket, and the EMFILE from failing_create comes back
// unchanged instead of ERR_NO_MAC_ADDRESS.
TEST(PeerIdScan, SocketFailureOfTheScanIsReturned) {
    ScopedEmbedder embedder;
    embedder.fill(CI_SOCKET_CREATE, failing_create);
    TempDir dir;
    const std::string missing = dir.file("no-address");
    yb_peer_id_set_address_file_for_test(missing.c_str());
    u8 mac[6];
    int len = sizeof(mac);
    EXPECT_EQ(get_physical_address(mac, &len), EMFILE);
    yb_peer_id_set_address_file_for_test(nullptr);
}

// The flags fill bits 0 to 6 in argument order: the first and fifth give 0x01 + 0x10 = 0x11. The
// byte is replaced, not added to, since it starts as 0xFF.
TEST(PeerCapability, BitsAndTheLocalValue) {
    u8 c = 0xFF;
    EXPECT_EQ(*set_peer_capability(&c, 1, 0, 0, 0, 1, 0, 0), 0x11);
    EXPECT_EQ(*set_peer_capability(&c, 0, 0, 0, 0, 0, 0, 0), 0x00);
    EXPECT_EQ(*set_peer_capability(&c, 7, 7, 7, 7, 7, 7, 7), 0x7F);  // any non-zero flag; bit 7 never
    // Listed in bit order, since the loop index picks both the accessor and its bit.
    int (*const accessors[])(u8) = {is_nated, is_support_intranet, is_same_nat, is_support_new_p2p,
                                    is_cdn,   is_support_ptl,      is_support_new_udt};
    for (int bit = 0; bit < 7; bit++) {
        EXPECT_EQ(accessors[bit](static_cast<u8>(1 << bit)), 1) << bit;
        EXPECT_EQ(accessors[bit](static_cast<u8>(~(1 << bit))), 0) << bit;
    }
    EXPECT_EQ(is_cdn(0x10), 1);
    EXPECT_EQ(is_nated(0x6A), 0);

    struct Case {
        const char* address;
        u8 capability;
    } cases[] = {{"192.168.1.5", 0x6B}, {"58.1.2.3", 0x6A}};
    for (const Case& local : cases) {
        ScopedInterfaces interfaces({ScopedInterfaces::make("eth0", kUp, local.address)});
        yb_peer_id_reset_for_test();
        EXPECT_EQ(get_peer_capability(), local.capability) << local.address;
        // A private address now replaces the first one; if the byte were worked out again, the
        // second row would turn from 0x6A into 0x6B. It stays until the next reset.
        interfaces.set({ScopedInterfaces::make("eth0", kUp, "10.0.0.1")});
        yb_set_local_ip(0);
        EXPECT_EQ(get_peer_capability(), local.capability) << "kept for the run";
    }
    yb_peer_id_reset_for_test();
}
