// libFuzzer target: outside bytes as a datagram on the DHT socket, handed to
// dht_recv_handle_recv_packet on the engine thread of a started engine. Its DHT routing table holds
// nodes and a search is running with a transaction (key 10000001) whose query went to the sender,
// so replies reach the search and queries are answered. Whatever the bytes, peers may only reach
// the search's owner, nothing may be read past the datagram, and the engine keeps answering.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/dht/dht_message.h"
#include "engine/dht/dk_manager.h"
#include "engine/dht/get_peers.h"
#include "engine/dht/k_node.h"
#include "engine/dht/routing_table.h"
#include "engine/dht/socket_handler.h"
#include "engine/hub/res_query.h"
#include "engine/task/engine_api.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace {

const u32 kKey = 10000001;  // the "t" of the seeds' replies
const u32 kMaxDatagram = 4096;  // the socket handler's receive buffer

void require(bool condition) {
    if (!condition) abort();
}

RES_QUERY_REQUESTER g_owner = {};
u16 g_sender_port = 0;  // a bound socket that never reads: where queries and replies go
u32 g_loopback = 0;
char g_folder[] = "/tmp/kxm_dht_fuzz.XXXXXX";  // settings and node file of the run

void remove_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
}

int on_peer(void* owner, u32, u16) {
    require(owner == &g_owner);
    return 0;
}

// Runs fn on the engine thread.
struct Call {
    SYNC_CALL_PARAM call;
    int (*fn)(void*);
    void* argument;
};
void call_handler(SYNC_CALL_PARAM* record) {
    auto* c = reinterpret_cast<Call*>(record);
    record->result = c->fn(c->argument);
    tm_signal_call(record);
}
int on_engine(int (*fn)(void*), void* argument) {
    Call c{};
    c.fn = fn;
    c.argument = argument;
    return tm_post_function(call_handler, &c.call, &c.call.event, &c.call.result);
}

// The search, twenty nodes in the table (all at the sender), one tick of the search and a
// transaction of its own registered for the sender.
int prepare(void*) {
    res_query_register_dht_res_handler(on_peer);
    u8 hash[DK_DHT_ID_LENGTH];
    memset(hash, 0x5A, sizeof hash);
    if (res_query_dht(&g_owner, hash) != 0) return -1;
    ROUTING_TABLE* table = rt_ptr(DK_INSTANCE_DHT);
    for (u8 i = 0; i < 20 && table != nullptr; ++i) {
        u8 id[DK_DHT_ID_LENGTH];
        memset(id, i, sizeof id);
        id[0] = static_cast<u8>(i * 13);
        K_NODE* node = nullptr;
        if (k_node_create(id, sizeof id, g_loopback, g_sender_port, &node) != 0) return -1;
        if (rt_add_rout_node(table, node) != 0) k_node_destory(node);
    }
    DK_TASK* task = dk_find_task(DK_INSTANCE_DHT, &g_owner);
    if (task == nullptr) return -1;
    GET_PEERS_HANDLER* search = dht_task_search(task);
    get_peers_update(search);
    u8* ping = nullptr;
    u32 length = 0;
    if (dht_build_ping_cmd(nullptr, &ping, &length) != 0) return -1;
    int ret = sh_send_packet(sh_ptr(DK_INSTANCE_DHT), g_loopback, g_sender_port, ping, length, &search->lookup, kKey);
    if (ret != 0) yb_free(ping);
    return ret;
}

struct Datagram {
    char* bytes;
    u32 length;
};
int deliver(void* argument) {
    auto* d = static_cast<Datagram*>(argument);
    dht_recv_handle_recv_packet(g_loopback, g_sender_port, d->bytes, d->length);
    return 0;
}

bool start() {
    if (mkdtemp(g_folder) == nullptr) return false;
    atexit(remove_folder);
    const std::string dir = g_folder;
    int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (sink < 0 || bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(sink, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return false;
    g_sender_port = ntohs(address.sin_port);
    g_loopback = htonl(INADDR_LOOPBACK);
    // No tick during the run: the search stays as prepared; the node binds where the system says.
    const std::string settings = "dk_setting._time_out_interval=3600000\n"
                                 "dk_setting._dht_udp_port=0\n"
                                 "dk_setting._dht_bootstrap_hosts=\n"
                                 "dk_setting._dht_cfg_path=" + dir + "/dht.cfg\n";
    FILE* f = fopen((dir + "/download.cfg").c_str(), "w");
    if (f == nullptr) return false;
    fputs(settings.c_str(), f);
    fclose(f);
    if (setting_cfg_dir(dir.c_str()) != 0 || kx_set_log_conf_path((dir + "/log.conf").c_str()) != 0) return false;
    if (kx_init(nullptr) != 0) return false;
    return on_engine(prepare, nullptr) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    require(started);
    if (size > kMaxDatagram) return 0;
    // The datagram exactly fills a heap block, so ASan sees any read past it.
    std::vector<char> exact(data, data + size);
    Datagram d = {exact.data(), static_cast<u32>(size)};
    require(on_engine(deliver, &d) == 0);
    return 0;
}
