// What the engine knows about the local network: the interface list, the local address (first
// public one, else a private one), the netmask, the private-network test every peer module uses,
// the fixed network type of the device and a dormant proxy detection for mobile WAP gateways.
// Any thread; the cached words are atomics written rarely, a reader sees the old or the new value.
#pragma once

#include "platform/types.h"

enum {
    YB_NET_MAX_INTERFACES = 32,  // interfaces one list holds (1024 bytes of records on the target)
    YB_NET_NAME_SIZE = 16,
    YB_NET_TYPE_FIXED = 0x80000,  // the device's network type: always usable
};

// Which values of a NET_INTERFACE could be read.
enum {
    NET_IF_HAS_FLAGS = 1,
    NET_IF_HAS_ADDRESS = 2,
    NET_IF_HAS_NETMASK = 4,
    NET_IF_HAS_HWADDR = 8,
};

// One interface of the system's list; addresses in network byte order.
typedef struct NET_INTERFACE {
    char name[YB_NET_NAME_SIZE];
    u32 known;  // NET_IF_HAS_* bits
    u32 flags;  // IFF_* bits
    u32 address;
    u32 netmask;
    u8 hwaddr[6];
} NET_INTERFACE;

// Fills out with up to YB_NET_MAX_INTERFACES interfaces in the system's order (those with an IPv4
// address). Returns 0, the socket-creation error, or the errno of the list query.
int yb_net_list_interfaces(NET_INTERFACE* out, u32* out_count);
// Test seam: replaces the system's list (null restores it).
typedef int (*yb_net_interface_source_fn)(NET_INTERFACE* out, u32* out_count);
void yb_net_set_interface_source_for_test(yb_net_interface_source_fn source);

// The cached local address; when 0, scans the interfaces first: the first non-loopback public
// address, else the last private one seen, else 0 (and the next call scans again).
u32 yb_get_local_ip(void);
// Stores ip as the cached local address (0 forgets it) and returns it.
u32 yb_set_local_ip(u32 ip);
// The netmask of the first non-loopback interface that has one; 0 when none.
u32 yb_get_local_netmask(void);
// True when ip (network order) lies in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool yb_is_in_nat(u32 ip);

// Network type and state. Only yb_get_global_net_type and yb_is_net_ok have callers in kxm.
u32 yb_get_global_net_type(void);  // 0x80000 unless set
int yb_set_global_net_type(u32 type);
bool yb_is_net_ok(void);  // marks the network connected with the fixed type; always true
u32 yb_get_net_type(void);
int yb_set_net_type(u32 type);

// Told (access-point id, 0, network type, address of the stored id) when a connection completes.
typedef int (*yb_net_callback_fn)(u32 iap, int result, u32 net_type, u32* iap_id);
int yb_init_network(u32 iap, yb_net_callback_fn callback);
int yb_uninit_network(void);
int yb_get_network_status(void);  // marks the network connected; 2
int yb_check_net_connection_result(void);
int yb_get_network_iap(u32* out);
const char* yb_get_network_iap_name(void);  // "unknown"

// Proxy for WAP gateways (dormant). The address is in network order, the port in host order.
int yb_set_proxy(u32 ip, u16 port);
// The stored proxy, else a gateway that accepts a connect on port 80; -1 when no socket can be
// made. Blocks for the probe connect. Out pointers may be null.
int yb_get_proxy(u32* out_ip, u16* out_port);
