// Network information: interface list through the SIOCGIF* requests, the local-address choice and
// the network state words, of which kxm only uses the fixed type and the always-true network check.

#include "platform/net_info.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>

#include "platform/errors.h"
#include "platform/socket.h"

namespace {

// yb_init_network moves NONE to WAITING and yb_check_net_connection_result moves WAITING to
// CONNECTED. yb_is_net_ok and yb_get_network_status set CONNECTED from whatever state they find.
enum {
    NET_STATUS_NONE = 0,
    NET_STATUS_WAITING = 1,
    NET_STATUS_CONNECTED = 2,
};

constexpr u32 kNoAccessPoint = 0xFFFFFFFF;
constexpr u16 kProxyPort = 80;
// Operator WAP gateways, tried in this order; type 0x10004 goes straight to the second. Their real
// values belong to an operator's build; the built-in ones stay on this machine.
constexpr u32 kWapGatewayFirst = 0x7F000001;   // 127.0.0.1
constexpr u32 kWapGatewaySecond = 0x7F000001;  // 127.0.0.1
constexpr u32 kNetTypeSecondGateway = 0x10004;

std::atomic<yb_net_interface_source_fn> g_interface_source{nullptr};
// In network byte order; 0 means not known yet and makes yb_get_local_ip search again.
std::atomic<u32> g_local_ip{0};

std::atomic<u32> g_global_net_type{YB_NET_TYPE_FIXED};
std::atomic<u32> g_net_type{0};
std::atomic<int> g_net_status{NET_STATUS_NONE};
std::atomic<int> g_net_initialised{0};
std::atomic<yb_net_callback_fn> g_net_callback{nullptr};
u32 g_access_point = kNoAccessPoint;  // handed out by address to the callback
// In network byte order; 0 means that no proxy is set or found yet.
std::atomic<u32> g_proxy_ip{0};
std::atomic<u16> g_proxy_port{kProxyPort};

int list_system_interfaces(NET_INTERFACE* out, u32* out_count);
bool read_request(int fd, unsigned long request, const char* name, ifreq* out);
u32 address_of(const sockaddr& sa);
bool is_loopback(const NET_INTERFACE& nif);
u32 probe_gateway(void);

}  // namespace

int yb_net_list_interfaces(NET_INTERFACE* out, u32* out_count) {
    *out_count = 0;
    // A source that is set replaces the system query entirely. out needs room for
    // YB_NET_MAX_INTERFACES entries, since the system query may fill that many.
    if (auto source = g_interface_source.load(std::memory_order_acquire)) return source(out, out_count);
    return list_system_interfaces(out, out_count);
}

void yb_net_set_interface_source_for_test(yb_net_interface_source_fn source) {
    g_interface_source.store(source, std::memory_order_release);
}

u32 yb_get_local_ip(void) {
    u32 cached = g_local_ip.load(std::memory_order_relaxed);
    if (cached != 0) return cached;

    NET_INTERFACE list[YB_NET_MAX_INTERFACES];
    u32 count = 0;
    // A failed listing is not cached, so the next call tries again.
    if (yb_net_list_interfaces(list, &count) != SUCCESS) return 0;
    u32 chosen = 0;
    for (u32 i = 0; i < count; i++) {
        const NET_INTERFACE& nif = list[i];
        // Without flags an interface cannot be told from loopback, so it is passed over like one
        // without an address.
        if (!(nif.known & NET_IF_HAS_FLAGS) || is_loopback(nif) || !(nif.known & NET_IF_HAS_ADDRESS)) continue;
        chosen = nif.address;
        // With a private address listed before a public one, the public one is returned; with
        // private ones only, the last is.
        if (!yb_is_in_nat(chosen)) break;  // a public address wins; a private one may still be replaced
    }
    g_local_ip.store(chosen, std::memory_order_relaxed);
    return chosen;
}

// Overrides the search until it is set again; passing 0 drops the cached address and makes the
// next yb_get_local_ip list the interfaces.
u32 yb_set_local_ip(u32 ip) {
    g_local_ip.store(ip, std::memory_order_relaxed);
    return ip;
}

// Lists the interfaces at every call and returns the first netmask of one not marked loopback,
// independently of the address yb_get_local_ip has cached.
u32 yb_get_local_netmask(void) {
    NET_INTERFACE list[YB_NET_MAX_INTERFACES];
    u32 count = 0;
    if (yb_net_list_interfaces(list, &count) != SUCCESS) return 0;
    for (u32 i = 0; i < count; i++) {
        const NET_INTERFACE& nif = list[i];
        if (!(nif.known & NET_IF_HAS_FLAGS) || is_loopback(nif)) continue;
        if (nif.known & NET_IF_HAS_NETMASK) return nif.netmask;
    }
    return 0;
}

bool yb_is_in_nat(u32 ip) {
    u32 host = ntohl(ip);
    // The shifts keep just the network prefix: 8 bits for 10.x, 12 for 172.16 to 172.31, 16 for
    // 192.168. The second octet of 172.20 is 0x14, whose upper half is 1, so it matches; 172.32
    // has 2 there and does not.
    return (host >> 24) == 10 || (host >> 20) == ((172u << 4) | 1) || (host >> 16) == ((192u << 8) | 168);
}

u32 yb_get_global_net_type(void) {
    return g_global_net_type.load(std::memory_order_relaxed);
}

int yb_set_global_net_type(u32 type) {
    g_global_net_type.store(type, std::memory_order_relaxed);
    return SUCCESS;
}

// Changes state as well as answering. Called between yb_init_network and
// yb_check_net_connection_result, it ends the waiting state, and the callback is then not run.
bool yb_is_net_ok(void) {
    g_net_status.store(NET_STATUS_CONNECTED, std::memory_order_relaxed);
    g_net_type.store(YB_NET_TYPE_FIXED, std::memory_order_relaxed);
    return true;
}

u32 yb_get_net_type(void) {
    return g_net_type.load(std::memory_order_relaxed);
}

int yb_set_net_type(u32 type) {
    g_net_type.store(type, std::memory_order_relaxed);
    return SUCCESS;
}

int yb_init_network(u32 iap, yb_net_callback_fn callback) {
    // The access point is taken over at every call, but the callback only from the NONE state: a
    // second call without yb_uninit_network in between keeps the first callback.
    g_access_point = iap;
    if (g_net_status.load(std::memory_order_relaxed) == NET_STATUS_NONE) {
        g_net_callback.store(callback, std::memory_order_relaxed);
        // Publishes the callback and access point to the thread that polls for the result.
        g_net_status.store(NET_STATUS_WAITING, std::memory_order_release);
        g_net_type.store(0, std::memory_order_relaxed);
    }
    return SUCCESS;
}

// Returning to NONE lets the next yb_init_network install a callback. The access point, proxy and
// cached local address are left as they are.
int yb_uninit_network(void) {
    g_net_type.store(0, std::memory_order_relaxed);
    g_net_status.store(NET_STATUS_NONE, std::memory_order_relaxed);
    g_net_initialised.store(0, std::memory_order_relaxed);
    return SUCCESS;
}

int yb_get_network_status(void) {
    g_net_status.store(NET_STATUS_CONNECTED, std::memory_order_relaxed);
    g_net_type.store(YB_NET_TYPE_FIXED, std::memory_order_relaxed);
    return NET_STATUS_CONNECTED;
}

int yb_check_net_connection_result(void) {
    // The acquire pairs with the release store in yb_init_network, which makes the callback and
    // access point visible here. Outside the waiting state there is nothing to report.
    if (g_net_status.load(std::memory_order_acquire) != NET_STATUS_WAITING) return SUCCESS;
    g_net_initialised.store(1, std::memory_order_relaxed);
    // The state leaves WAITING before the callback runs, so a later poll, or one made inside the
    // callback, does not call it again.
    g_net_status.store(NET_STATUS_CONNECTED, std::memory_order_relaxed);
    g_net_type.store(YB_NET_TYPE_FIXED, std::memory_order_relaxed);
    yb_net_callback_fn callback = g_net_callback.load(std::memory_order_relaxed);
    if (callback == nullptr) return SUCCESS;
    // The callback's return value becomes the result of the poll, and through the pointer it can
    // replace the stored access point.
    return callback(g_access_point, 0, YB_NET_TYPE_FIXED, &g_access_point);
}

int yb_get_network_iap(u32* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = g_access_point;
    return SUCCESS;
}

const char* yb_get_network_iap_name(void) {
    return "unknown";
}

// Setting ip to 0 makes the next yb_get_proxy choose a gateway again, and the port given here is
// then replaced by 80.
int yb_set_proxy(u32 ip, u16 port) {
    g_proxy_ip.store(ip, std::memory_order_relaxed);
    g_proxy_port.store(port, std::memory_order_relaxed);
    return SUCCESS;
}

// Returns the stored proxy or, when there is none, picks a gateway and stores it, so that later
// calls need no probe. The first call can block for as long as a connection attempt takes.
int yb_get_proxy(u32* out_ip, u16* out_port) {
    u32 ip = g_proxy_ip.load(std::memory_order_relaxed);
    u16 port = g_proxy_port.load(std::memory_order_relaxed);
    if (ip == 0) {
        // A gateway listens on port 80; a proxy set by hand keeps its own port.
        port = kProxyPort;
        if (g_net_type.load(std::memory_order_relaxed) == kNetTypeSecondGateway)
            ip = htonl(kWapGatewaySecond);
        else
            ip = probe_gateway();
        // Nothing has been stored at this point, so the next call probes again.
        if (ip == 0) return -1;
    }
    g_proxy_ip.store(ip, std::memory_order_relaxed);
    g_proxy_port.store(port, std::memory_order_relaxed);
    if (out_ip != nullptr) *out_ip = ip;
    if (out_port != nullptr) *out_port = port;
    return SUCCESS;
}

namespace {

int list_system_interfaces(NET_INTERFACE* out, u32* out_count) {
    int fd = -1;
    // The datagram socket serves only as a handle for the interface requests; nothing is sent
    // through it.
    int ret = yb_create_socket(AF_INET, SOCK_DGRAM, 0, &fd);
    if (ret != SUCCESS) return ret;

    ifreq records[YB_NET_MAX_INTERFACES];
    ifconf conf;
    // The buffer size limits the kernel's answer to YB_NET_MAX_INTERFACES records, which also
    // keeps the writes to out within its bounds.
    conf.ifc_len = sizeof(records);
    conf.ifc_req = records;
    if (ioctl(fd, SIOCGIFCONF, &conf) != 0) {
        // Saved before the close, which could overwrite errno.
        ret = errno;
        yb_close_socket(fd);
        return ret;
    }
    // The kernel has replaced ifc_len by the bytes it filled in, so the division gives the number
    // of records.
    u32 count = static_cast<u32>(conf.ifc_len) / sizeof(ifreq);
    for (u32 i = 0; i < count; i++) {
        NET_INTERFACE& nif = out[i];
        memset(&nif, 0, sizeof(nif));
        // One byte less than the field is copied, so the zeroed last byte remains as terminator.
        memcpy(nif.name, records[i].ifr_name, sizeof(nif.name) - 1);
        ifreq answer;
        // Each request stands alone: when one fails, its known bit stays clear and its field 0,
        // but the interface is still listed. Readers must test the bit before using the field.
        if (read_request(fd, SIOCGIFFLAGS, nif.name, &answer)) {
            nif.known |= NET_IF_HAS_FLAGS;
            nif.flags = static_cast<u16>(answer.ifr_flags);
        }
        if (read_request(fd, SIOCGIFADDR, nif.name, &answer)) {
            nif.known |= NET_IF_HAS_ADDRESS;
            nif.address = address_of(answer.ifr_addr);
        }
        if (read_request(fd, SIOCGIFNETMASK, nif.name, &answer)) {
            nif.known |= NET_IF_HAS_NETMASK;
            nif.netmask = address_of(answer.ifr_netmask);
        }
        if (read_request(fd, SIOCGIFHWADDR, nif.name, &answer)) {
            nif.known |= NET_IF_HAS_HWADDR;
            memcpy(nif.hwaddr, answer.ifr_hwaddr.sa_data, sizeof(nif.hwaddr));
        }
    }
    yb_close_socket(fd);
    *out_count = count;
    return SUCCESS;
}

bool read_request(int fd, unsigned long request, const char* name, ifreq* out) {
    // The answers share a union inside ifreq, so the record is cleared and the name written anew
    // for each request.
    memset(out, 0, sizeof(*out));
    strncpy(out->ifr_name, name, sizeof(out->ifr_name) - 1);
    return ioctl(fd, request, out) == 0;
}

u32 address_of(const sockaddr& sa) {
    sockaddr_in in;
    // Copied rather than cast, which avoids reading a sockaddr object through another struct type.
    // The address stays in network byte order.
    memcpy(&in, &sa, sizeof(in));
    return in.sin_addr.s_addr;
}

// Means something only when NET_IF_HAS_FLAGS is set; without it the flags are 0 and the answer is
// false.
bool is_loopback(const NET_INTERFACE& nif) {
    return (nif.flags & IFF_LOOPBACK) != 0;
}

// Blocking connect to the first gateway: it answers on port 80 when its operator serves this box.
u32 probe_gateway(void) {
    int fd = -1;
    // Failure to get a socket is the one case that returns 0, which yb_get_proxy reports as -1.
    if (yb_create_socket(AF_INET, SOCK_STREAM, 0, &fd) != SUCCESS) return 0;
    int flags = fcntl(fd, F_GETFL);
    // With O_NONBLOCK left on, the connect could return before its outcome is known and a working
    // gateway would count as unreachable.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    SOCKET_ADDRESS gateway;
    gateway.family = AF_INET;
    gateway.port = htons(kProxyPort);
    gateway.address = htonl(kWapGatewayFirst);
    bool reached = yb_connect(fd, &gateway) == SUCCESS;
    yb_close_socket(fd);
    // The second gateway is the fallback and is returned without being tried.
    return htonl(reached ? kWapGatewayFirst : kWapGatewaySecond);
}

}  // namespace
