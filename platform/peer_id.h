// The device's identity towards peers and hubs: the 16-character PEER_ID made from the MAC address,
// the MAC address itself (also used for the KAD node id and disk partition ids), and the one-byte
// PEER_CAPABILITY with the accessors for the capability bits of remote peers. Any thread; the id
// is first made on the engine thread during module start-up, after the settings store is loaded.
#pragma once

#include "platform/types.h"

enum {
    PEER_ID_LEN = 16,        // characters; buffers hold PEER_ID_SIZE bytes with the terminator
    PEER_ID_SIZE = 17,
    PEER_MAC_LEN = 6,
};

// Copies min(len, 17) bytes of the id into out, making the id first when no valid one exists: the
// MAC's 12 upper-case hex digits and "215Z", or "XXXXXXXXXXXX215Z" without a MAC. The setting
// "system.peerid" (at most 16 characters) replaces either; when it is absent, an id made from a
// MAC is added as its value (saved with the settings), the fallback never. Returns 0 for a valid
// id, 1925 ERR_PEER_ID_FALLBACK for the fallback, made again at the next call (also when the
// setting replaced its text), 1624 when out is null and len is not 0. Needs the settings store
// loaded; without it the made id is used as it is.
int get_peerid(char* out, int len);
// Sets the id to min(len, 16) bytes of id with 'V' as its 16th character and marks it valid for
// the rest of the run. 0, or 1624 for a null id.
int set_peerid(const char* id, int len);
// The device's MAC address into mac: "/sys/class/net/eth0/address" when it reads as one, else the
// first non-loopback interface with a hardware address that is neither zero nor 00:50:56:C0:00:01.
// On entry *len is the size of mac (at least 6, else 1624); on success *len = 6 and 0. 1724
// ERR_NO_MAC_ADDRESS with *len bytes of mac cleared when nothing qualifies, or the error of the
// socket the interface scan needs.
int get_physical_address(u8* mac, int* len);

// Capability bits.
enum {
    PEER_CAP_NATED = 0x01,
    PEER_CAP_INTRANET = 0x02,
    PEER_CAP_SAME_NAT = 0x04,
    PEER_CAP_NEW_P2P = 0x08,
    PEER_CAP_CDN = 0x10,
    PEER_CAP_PTL = 0x20,
    PEER_CAP_NEW_UDT = 0x40,
};

// Builds the byte from the flags (each non-zero flag sets its bit) into *out and returns out.
u8* set_peer_capability(u8* out, int nated, int intranet, int same_nat, int new_p2p, int cdn, int ptl, int new_udt);
int is_nated(u8 c);
int is_support_intranet(u8 c);
int is_same_nat(u8 c);
int is_support_new_p2p(u8 c);
int is_cdn(u8 c);
int is_support_ptl(u8 c);
int is_support_new_udt(u8 c);
// The local peer's byte: 0x6A, plus PEER_CAP_NATED when the local address is private. Computed at
// the first call and kept for the run.
u8 get_peer_capability(void);

// Test seams: the MAC address file (null restores the sysfs path), and forgetting the made id and
// the cached capability.
void yb_peer_id_set_address_file_for_test(const char* path);
void yb_peer_id_reset_for_test(void);
