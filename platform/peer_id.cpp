// Peer id, MAC address and capability byte. The id buffer and its valid flag sit under one lock,
// since any thread may be the first to ask; the capability byte is a single cached word.

#include "platform/peer_id.h"

#include <net/if.h>
#include <string.h>

#include <atomic>

#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/net_info.h"
#include "platform/settings.h"
#include "platform/string_util.h"
#include "platform/thread.h"

namespace {

const char kAddressFile[] = "/sys/class/net/eth0/address";
const char kIdSuffix[] = "215Z";  // after the 12 digits of the MAC
const char kFallbackId[] = "XXXXXXXXXXXX215Z";
const char kPeerIdSetting[] = "system.peerid";
const u8 kVmwareHostMac[PEER_MAC_LEN] = {0x00, 0x50, 0x56, 0xC0, 0x00, 0x01};  // a VM host's virtual adapter
constexpr u32 kAddressReadSize = 24;
constexpr u32 kAddressMinText = 16;  // "xx:xx:xx:xx:xx:x" at the least
constexpr char kSetIdMark = 'V';
constexpr u8 kLocalCapability = PEER_CAP_INTRANET | PEER_CAP_NEW_P2P | PEER_CAP_PTL | PEER_CAP_NEW_UDT;
constexpr u32 kCapabilityKnown = 0x100;

TASK_LOCK g_id_lock = PTHREAD_MUTEX_INITIALIZER;
char g_peer_id[PEER_ID_SIZE];  // guarded by g_id_lock
bool g_id_valid = false;       // guarded by g_id_lock
std::atomic<const char*> g_address_file{kAddressFile};
std::atomic<u32> g_capability{0};  // kCapabilityKnown | byte once computed

void make_peer_id(void);
void apply_stored_id(void);
bool read_address_file(u8* mac);
bool scan_interfaces(u8* mac, int* error);
bool is_usable_hwaddr(const u8* hw);
int bit_of(u8 c, u8 bit);

}  // namespace

int get_peerid(char* out, int len) {
    if (out == nullptr && len != 0) return ERR_INVALID_ARGUMENT;
    TaskLockGuard lock(&g_id_lock);
    if (!g_id_valid) make_peer_id();
    if (len > 0) memcpy(out, g_peer_id, static_cast<size_t>(len < PEER_ID_SIZE ? len : PEER_ID_SIZE));
    return g_id_valid ? SUCCESS : ERR_PEER_ID_FALLBACK;
}

int set_peerid(const char* id, int len) {
    if (id == nullptr) return ERR_INVALID_ARGUMENT;
    TaskLockGuard lock(&g_id_lock);
    memset(g_peer_id, 0, sizeof(g_peer_id));
    if (len > 0) memcpy(g_peer_id, id, static_cast<size_t>(len < PEER_ID_LEN ? len : PEER_ID_LEN));
    g_peer_id[PEER_ID_LEN - 1] = kSetIdMark;
    g_id_valid = true;
    return SUCCESS;
}

int get_physical_address(u8* mac, int* len) {
    if (mac == nullptr || len == nullptr || *len < PEER_MAC_LEN) return ERR_INVALID_ARGUMENT;
    int error = SUCCESS;
    if (read_address_file(mac) || scan_interfaces(mac, &error)) {
        *len = PEER_MAC_LEN;
        return SUCCESS;
    }
    if (error != SUCCESS) return error;
    memset(mac, 0, static_cast<size_t>(*len));
    return ERR_NO_MAC_ADDRESS;
}

u8* set_peer_capability(u8* out, int nated, int intranet, int same_nat, int new_p2p, int cdn, int ptl, int new_udt) {
    u8 c = 0;
    if (nated) c |= PEER_CAP_NATED;
    if (intranet) c |= PEER_CAP_INTRANET;
    if (same_nat) c |= PEER_CAP_SAME_NAT;
    if (new_p2p) c |= PEER_CAP_NEW_P2P;
    if (cdn) c |= PEER_CAP_CDN;
    if (ptl) c |= PEER_CAP_PTL;
    if (new_udt) c |= PEER_CAP_NEW_UDT;
    *out = c;
    return out;
}

int is_nated(u8 c) { return bit_of(c, PEER_CAP_NATED); }
int is_support_intranet(u8 c) { return bit_of(c, PEER_CAP_INTRANET); }
int is_same_nat(u8 c) { return bit_of(c, PEER_CAP_SAME_NAT); }
int is_support_new_p2p(u8 c) { return bit_of(c, PEER_CAP_NEW_P2P); }
int is_cdn(u8 c) { return bit_of(c, PEER_CAP_CDN); }
int is_support_ptl(u8 c) { return bit_of(c, PEER_CAP_PTL); }
int is_support_new_udt(u8 c) { return bit_of(c, PEER_CAP_NEW_UDT); }

u8 get_peer_capability(void) {
    u32 cached = g_capability.load(std::memory_order_relaxed);
    if (cached & kCapabilityKnown) return static_cast<u8>(cached);
    u8 c = kLocalCapability;
    if (yb_is_in_nat(yb_get_local_ip())) c |= PEER_CAP_NATED;
    g_capability.store(kCapabilityKnown | c, std::memory_order_relaxed);
    return c;
}

void yb_peer_id_set_address_file_for_test(const char* path) {
    g_address_file.store(path != nullptr ? path : kAddressFile, std::memory_order_relaxed);
}

void yb_peer_id_reset_for_test(void) {
    TaskLockGuard lock(&g_id_lock);
    memset(g_peer_id, 0, sizeof(g_peer_id));
    g_id_valid = false;
    g_capability.store(0, std::memory_order_relaxed);
}

namespace {

// Under g_id_lock.
void make_peer_id(void) {
    u8 mac[PEER_MAC_LEN];
    int mac_len = sizeof(mac);
    memset(g_peer_id, 0, sizeof(g_peer_id));
    g_id_valid = get_physical_address(mac, &mac_len) == SUCCESS;
    if (g_id_valid) {
        str2hex(mac, PEER_MAC_LEN, g_peer_id, 2 * PEER_MAC_LEN);
        memcpy(g_peer_id + 2 * PEER_MAC_LEN, kIdSuffix, sizeof(kIdSuffix) - 1);
    } else {
        memcpy(g_peer_id, kFallbackId, PEER_ID_LEN);
    }
    apply_stored_id();
}

// Under g_id_lock. A stored id replaces the made one. Only an id made from a MAC is stored, and a
// stored fallback counts as none: otherwise every box that once lacked its MAC would keep the one
// shared fallback id for good.
void apply_stored_id(void) {
    char stored[SETTINGS_TEXT_SIZE];
    memset(stored, 0, sizeof(stored));
    int ret = settings_find_str_item(kPeerIdSetting, stored, sizeof(stored));
    bool usable = ret == SUCCESS && stored[0] != '\0' && strcmp(stored, kFallbackId) != 0;
    if (usable) {
        memset(g_peer_id, 0, sizeof(g_peer_id));
        yb_strncpy(g_peer_id, stored, PEER_ID_LEN);
        return;
    }
    if (!g_id_valid) return;
    // Absent: added, and written with the next save. A stored fallback is replaced in memory.
    if (ret == SUCCESS) {
        settings_set_str_item(kPeerIdSetting, g_peer_id);
    } else if (ret == ERR_FIND_NOT_FOUND) {
        yb_strncpy(stored, g_peer_id, PEER_ID_LEN);
        settings_get_str_item(kPeerIdSetting, stored, sizeof(stored));
    }
}

// "00:1a:2b:3c:4d:5e\n": ':' skipped, the rest read in pairs of hex digits (others count as 0).
bool read_address_file(u8* mac) {
    u32 fd = 0;
    if (yb_open_ex(g_address_file.load(std::memory_order_relaxed), YB_OPEN_READ_ONLY, &fd) != SUCCESS) return false;
    char text[kAddressReadSize];
    u32 got = 0;
    int ret = yb_read(static_cast<int>(fd), text, sizeof(text), &got);
    yb_close_ex(static_cast<int>(fd));
    if (ret != SUCCESS || got <= kAddressMinText) return false;

    memset(mac, 0, PEER_MAC_LEN);
    u32 bytes = 0;
    for (u32 pos = 0; pos < got && bytes < PEER_MAC_LEN;) {
        if (text[pos] == ':') {
            pos++;
            continue;
        }
        int high = yb_hex_2_int(text[pos]);
        int low = pos + 1 < got ? yb_hex_2_int(text[pos + 1]) : 0;
        mac[bytes++] = static_cast<u8>((high << 4) | low);
        pos += 2;
    }
    return true;
}

bool scan_interfaces(u8* mac, int* error) {
    NET_INTERFACE list[YB_NET_MAX_INTERFACES];
    u32 count = 0;
    *error = yb_net_list_interfaces(list, &count);
    if (*error != SUCCESS) return false;
    for (u32 i = 0; i < count; i++) {
        const NET_INTERFACE& nif = list[i];
        if (!(nif.known & NET_IF_HAS_FLAGS) || (nif.flags & IFF_LOOPBACK)) continue;
        if (!(nif.known & NET_IF_HAS_HWADDR) || !is_usable_hwaddr(nif.hwaddr)) continue;
        memcpy(mac, nif.hwaddr, PEER_MAC_LEN);
        return true;
    }
    return false;
}

bool is_usable_hwaddr(const u8* hw) {
    static const u8 kZero[PEER_MAC_LEN] = {0};
    return memcmp(hw, kZero, PEER_MAC_LEN) != 0 && memcmp(hw, kVmwareHostMac, PEER_MAC_LEN) != 0;
}

int bit_of(u8 c, u8 bit) {
    return (c & bit) != 0 ? 1 : 0;
}

}  // namespace
