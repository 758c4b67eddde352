// libFuzzer target: outside bytes as a run of datagrams to the reliable-UDP dispatcher, with one
// device in each state in the set (new, traversing, connected with a receive pending, reset) and
// the rendezvous server at a known address. Each datagram: u8 sender (bits 0-1: the connected
// peer, the server, the traversing peer's named address, a stranger), u16 length, the bytes (one
// UDP buffer of the pool, cut at 1600). Nothing the devices send leaves the target. After each run
// the connected device's window and receive set stay inside their bounds, and closing the devices
// gives back every segment, receive record and kept UDP buffer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_nat_server.h"
#include "engine/emule/emule_socket_device.h"
#include "engine/emule/emule_udt_device.h"
#include "platform/memory.h"
#include "platform/os_init.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

constexpr u32 kPeerIp = 0x0200007F;    // 127.0.0.2
constexpr u32 kServerIp = 0x0100007F;  // 127.0.0.1
constexpr u32 kOtherIp = 0x0300007F;
constexpr u16 kPeerPort = 4001;
constexpr u16 kServerPort = 2004;

int swallow(char* datagram, u32, u32, u16, u32) {
    yb_free(datagram);
    return 0;
}

int on_connect(void*, int) { return 0; }
int on_send(void*, char*, u32, int) { return 0; }
int on_recv(void*, char*, u32, int) { return 0; }
int on_close(void*) { return 0; }
int on_error(void*, int) { return 0; }
const EMULE_SOCKET_DEVICE_CALLBACK_TABLE kCallbacks = {on_connect, on_send, on_recv, on_recv, on_close, on_error};

bool start() {
    if (kx_os_init("./log.conf") != 0 || emule_init_memory_slab() != 0) return false;
    emule_udt_set_sender_for_test(swallow);
    emule_nat_server_notify_register(kServerIp, kServerPort);
    return emule_udt_device_pool_init() == 0;
}

u8 g_hashes[4][16];
char g_recv[4096];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    if (!started || size > 65536) return 0;
    EMULE_SOCKET_DEVICE* owners[4] = {};
    EMULE_UDT_DEVICE* devices[4] = {};
    for (u32 i = 0; i < 4; ++i) {
        memset(g_hashes[i], 0x40 + i, 16);
        require(emule_socket_device_create_on_transport(&owners[i], emule_udt_transport_ops(), nullptr, &kCallbacks,
                                                        nullptr) == 0);
        require(emule_udt_device_create(&devices[i], owners[i]) == 0);
        owners[i]->transport = devices[i];
        const u32 ip = i == 2 ? kPeerIp : (i == 1 ? 0 : kOtherIp);
        require(emule_udt_device_place_for_test(devices[i], g_hashes[i], 0x1000 + i, i, ip, i == 2 ? kPeerPort : 0) ==
                0);
    }
    require(emule_udt_device_recv(devices[2], g_recv, sizeof g_recv, 1) == 0);
    static const char kOut[3000] = {};
    emule_udt_device_send(devices[2], const_cast<char*>(kOut), sizeof kOut, 0);

    size_t at = 0;
    while (at + 3 <= size) {
        const u8 who = data[at] & 3;
        u32 length = static_cast<u32>(data[at + 1]) | static_cast<u32>(data[at + 2]) << 8;
        at += 3;
        if (length > size - at) length = static_cast<u32>(size - at);
        if (length > EMULE_UDP_BUFFER_SIZE) length = EMULE_UDP_BUFFER_SIZE;
        char* buffer = nullptr;
        require(emule_get_udp_buffer_slip(&buffer) == 0);
        if (length > 0) memcpy(buffer, data + at, length);
        at += length;
        const u32 ips[4] = {kPeerIp, kServerIp, kPeerIp, kOtherIp};
        const u16 ports[4] = {kPeerPort, kServerPort, static_cast<u16>(kPeerPort + 1), kPeerPort};
        emule_recv_udt_cmd(&buffer, length, ips[who], ports[who]);
        if (buffer != nullptr) emule_free_udp_buffer_slip(buffer);
        const EMULE_UDT_DEVICE* connected = devices[2];
        // A connected device keeps its address; its receive set stays bounded.
        require(connected->peer_ip == kPeerIp && connected->peer_port == kPeerPort);
        if (connected->recv_queue != nullptr) {
            require(set_size(&connected->recv_queue->kept) <= 64 + 1 + 26);
            require(connected->recv_queue->filled <= connected->recv_queue->requested);
        }
    }
    for (u32 i = 0; i < 4; ++i) {
        emule_udt_device_force_close(devices[i]);
        emule_udt_device_destroy(devices[i]);
        owners[i]->transport = nullptr;
        emule_socket_device_destroy(owners[i]);
    }
    require(emule_udt_device_count() == 0);
    require(emule_pool_live_count(EMULE_POOL_UDT_SEGMENT) == 0);
    require(emule_pool_live_count(EMULE_POOL_UDT_RECV_BUFFER) == 0);
    require(emule_pool_live_count(EMULE_POOL_UDP_BUFFER) == 0);
    require(emule_pool_live_count(EMULE_POOL_UDT_SEND_REQUEST) == 0);
    return 0;
}
