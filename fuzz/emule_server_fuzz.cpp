// libFuzzer target: outside bytes as what an eMule server sends. A u16 first gives the length of
// the TCP stream, which a transport of the
// target's own hands to the server link (each receive the link posts gets the next bytes; the
// server closes when they run out); the rest are UDP datagrams, each {u8 sender, u8 length, bytes},
// from the server's UDP port (sender 0), its TCP port (1) or another address (2). The link must
// keep its buffer within 819,200 bytes, tell only sources of whole answers (at most 255 a packet,
// none from a datagram of a stranger), start no socket, and give every record back at its stop.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "engine/emule/emule_local_peer.h"
#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_notify.h"
#include "engine/emule/emule_pipe_device.h"
#include "engine/emule/emule_server.h"
#include "platform/customed_interface.h"
#include "platform/os_init.h"
#include "platform/settings.h"

namespace {

void require(bool condition) {
    if (!condition) abort();
}

constexpr u32 kServerIp = 0x0100007F;  // 127.0.0.1
constexpr u16 kServerPort = 4242;

struct Feed {
    const uint8_t* data;
    size_t size;
    size_t at;
    char* buffer;
    u32 wanted;
    bool posted;
    bool in_callback;
    bool close_due;
    bool closed;
    std::vector<std::pair<char*, u32>> sends;
};
Feed g_feed;
u32 g_told = 0;  // sources told since the last check
u32 g_hello_tags = 0;  // the local peer's, live for good
u32 g_told_ip = 0;

int feed_connect(void*, u32 ip, u16 port, const u8*) {
    require(ip == kServerIp && port == kServerPort);
    return 0;
}
int feed_send(void*, char* buffer, u32 length) {
    g_feed.sends.emplace_back(buffer, length);
    return 0;
}
int feed_recv(void*, char* buffer, u32 length) {
    require(!g_feed.posted && length > 0 && length <= EMULE_PACKET_MAX);
    g_feed.buffer = buffer;
    g_feed.wanted = length;
    g_feed.posted = true;
    return 0;
}
int feed_close(void*) {
    g_feed.posted = false;
    g_feed.closed = true;
    if (g_feed.in_callback)
        g_feed.close_due = true;
    else
        emule_socket_device_close_callback(emule_server_get_device()->socket_device);
    return 0;
}
int feed_nothing(void*) { return 0; }
const EMULE_TRANSPORT_OPS kFeedOps = {feed_connect, feed_send, feed_send, feed_recv, feed_close, feed_nothing, feed_nothing};

int no_socket(int, int, int, int* out) {
    *out = -1;
    return 24;  // EMFILE: a call-back's passive connection never gets a socket here
}

int find_source(const u8* hash, u32, u16, u32 server_ip, u16 server_port) {
    require(hash != nullptr);
    g_told++;
    g_told_ip = server_ip;
    require((server_ip == 0) == (server_port == 0));
    return 0;
}
int id_change(u32) { return 0; }
const EMULE_NOTIFY_HANDLERS kNotify = {find_source, id_change};

bool start() {
    if (kx_os_init("./log.conf") != 0 || emule_init_memory_slab() != 0) return false;
    // A settings store of the target's own, naming the server, in a folder gone at the exit.
    static char dir[] = "/tmp/emule_server_fuzz_XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    atexit([] {
        const std::string files = std::string(dir) + "/download.cfg";
        unlink(files.c_str());
        rmdir(dir);
    });
    if (setting_cfg_dir(dir) != 0 || settings_initialize() != 0) return false;
    settings_set_str_item("emule.server_ip", "127.0.0.1");
    settings_set_int_item("emule.server_port", kServerPort);
    settings_set_str_item("system.system_path", dir);
    if (emule_init_local_peer() != 0) return false;
    g_hello_tags = emule_pool_live_count(EMULE_POOL_TAG);
    set_customed_interface(CI_SOCKET_CREATE, reinterpret_cast<void*>(no_socket));
    emule_notify_set_handlers(&kNotify);
    emule_server_set_transport_for_test(&kFeedOps, &g_feed);
    return true;
}

// Gives back what the link sent (the first is the login, or the obfuscation's client key).
void complete_sends(EMULE_SOCKET_DEVICE* device) {
    while (!g_feed.sends.empty()) {
        const auto sent = g_feed.sends.front();
        g_feed.sends.erase(g_feed.sends.begin());
        emule_socket_device_send_callback(device, sent.first, sent.second, 0);
    }
}

void run_stream() {
    EMULE_SOCKET_DEVICE* device = emule_server_get_device()->socket_device;
    require(device != nullptr);
    g_feed.in_callback = true;
    emule_socket_device_connect_callback(device, 0);
    g_feed.in_callback = false;
    complete_sends(device);
    while (g_feed.posted && !g_feed.closed) {
        g_feed.posted = false;
        const u32 wanted = g_feed.wanted;
        const bool enough = g_feed.size - g_feed.at >= wanted;
        if (!enough) break;  // the server says no more
        memcpy(g_feed.buffer, g_feed.data + g_feed.at, wanted);
        g_feed.at += wanted;
        g_told = 0;
        g_feed.in_callback = true;
        emule_socket_device_recv_callback(device, g_feed.buffer, wanted, 0);
        g_feed.in_callback = false;
        if (g_feed.close_due) {
            g_feed.close_due = false;
            emule_socket_device_close_callback(device);
        }
        require(g_told <= 255);
        if (g_told > 0) require(g_told_ip == kServerIp);
        const EMULE_SERVER_DEVICE* link = emule_server_get_device();
        require(link->recv_fill <= link->recv_capacity && link->recv_capacity <= EMULE_PACKET_MAX);
        if (link->socket_device == nullptr) break;
        complete_sends(device);
    }
}

void run_datagrams(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at + 2 <= size) {
        const u8 sender = data[at];
        const u32 length = data[at + 1];
        at += 2;
        if (at + length > size) break;
        std::vector<char> datagram(data + at, data + at + length);
        at += length;
        const u32 ip = sender % 3 == 2 ? 0x0200007F : kServerIp;
        const u16 port = sender % 3 == 0 ? kServerPort + 4 : kServerPort;
        g_told = 0;
        emule_server_recv_udp_cmd(datagram.data(), length, ip, port);
        require(g_told <= 255);
        if (sender % 3 != 0) require(g_told == 0);
        if (g_told > 0) require(g_told_ip == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    require(started);
    if (size < 2) return 0;
    const size_t stream = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
    const size_t stream_size = stream < size - 2 ? stream : size - 2;
    g_feed = Feed{data + 2, stream_size, 0, nullptr, 0, false, false, false, false, {}};
    require(emule_server_start() == 0);
    run_stream();
    run_datagrams(data + 2 + stream_size, size - 2 - stream_size);
    emule_server_stop();
    // The stop's close finishes at once (nothing pending); what the link sent goes back to it.
    for (auto& sent : g_feed.sends) emule_server_device_send_callback(nullptr, sent.first, sent.second, -2);
    g_feed.sends.clear();
    require(emule_server_get_device()->socket_device == nullptr);
    require(emule_pipe_device_live_count() == 0);
    require(emule_pool_live_count(EMULE_POOL_SOCKET_DEVICE) == 0);
    require(emule_pool_live_count(EMULE_POOL_TCP_DEVICE) == 0);
    require(emule_pool_live_count(EMULE_POOL_SERVER) == 0);
    require(emule_pool_live_count(EMULE_POOL_TAG) == g_hello_tags);
    return 0;
}
