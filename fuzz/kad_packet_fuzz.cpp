// libFuzzer target: outside bytes as one KAD datagram, handed to kad_recv_handle_recv_packet on the
// engine thread. An engine with the modules KAD needs (settings, sockets, the Kademlia module, the
// eMule tag pool and codec) runs a KAD search for kTarget whose lookup has sent its node query
// and its source query to one node, and every input comes from that node, so node answers reach
// the lookup and source answers the search. Sources must reach the handler with a 16-byte id and
// a tag list; answers go to a socket nobody reads. Seeds: fuzz/make_kad_seeds.py.

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "async/socket_proxy.h"
#include "engine/dht/dk_manager.h"
#include "engine/dht/find_source.h"
#include "engine/dht/kad_packet.h"
#include "engine/dht/kad_recv.h"
#include "engine/dht/routing_table.h"
#include "engine/emule/emule_kad.h"
#include "engine/emule/emule_memory_slab.h"
#include "engine/task/engine_api.h"
#include "engine/task/task_manager.h"
#include "platform/bytebuffer.h"
#include "platform/convert.h"
#include "platform/settings.h"

namespace {

// The ids the seeds name (fuzz/make_kad_seeds.py).
const u8 kTarget[16] = {0x70, 0x02, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99};
const u8 kOwnId[16] = {0xB0, 0x0B, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21};
const u8 kNodeId[16] = {0x71, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17};
int g_owner;

void require(bool condition) {
    if (!condition) abort();
}

// The node: a UDP socket on 127.0.0.1 that never reads.
struct Node {
    int fd = -1;
    u32 ip = 0;     // network order
    u16 port = 0;   // host order
};
Node g_node;

int count_source(void* owner, const u8* source_id, EMULE_TAG_LIST* tags) {
    require(owner == &g_owner && source_id != nullptr && tags != nullptr);
    return 0;
}

int start_emule_tags() {
    int ret = emule_init_memory_slab();
    return ret == 0 ? emule_kad_interface_init() : ret;
}
int stop_emule_tags() {
    emule_kad_interface_uninit();
    return emule_uninit_memory_slab();
}
const TM_MODULE kModules[] = {
    {"bytebuffer", bytebuffer_init, nullptr},
    {"settings", settings_initialize, settings_uninitialize},
    {"socket_proxy", init_socket_proxy_module, uninit_socket_proxy_module},
    {"dk", dk_init_module, dk_uninit_module},
    {"emule_tags", start_emule_tags, stop_emule_tags},
};

// Runs fn on the engine thread.
struct Call {
    SYNC_CALL_PARAM call;
    int (*fn)(const uint8_t*, size_t);
    const uint8_t* data;
    size_t size;
};
void call_handler(SYNC_CALL_PARAM* record) {
    auto* c = reinterpret_cast<Call*>(record);
    record->result = c->fn(c->data, c->size);
    tm_signal_call(record);
}
int on_engine(int (*fn)(const uint8_t*, size_t), const uint8_t* data = nullptr, size_t size = 0) {
    Call c{};
    c.fn = fn;
    c.data = data;
    c.size = size;
    return tm_post_function(call_handler, &c.call, &c.call.event, &c.call.result);
}

int deliver(const uint8_t* data, size_t size) {
    std::string copy(reinterpret_cast<const char*>(data), size);
    return kad_recv_handle_recv_packet(g_node.ip, g_node.port, copy.empty() ? nullptr : &copy[0],
                                       static_cast<u32>(size));
}

// The node answers the search's node query with no contacts: it becomes a source candidate.
int answer_node_query() {
    u8 answer[2 + 16 + 1] = {0xE4, 0x29};
    kad_id_swap(kTarget, answer + 2);
    return deliver(answer, sizeof(answer));
}

int prepare_search(const uint8_t*, size_t) {
    if (kad_register_res_handler(count_source) != 0) return -1;
    if (dk_register_qeury(kTarget, 16, &g_owner, 1, 5000, DK_INSTANCE_KAD) != 0) return -1;
    ROUTING_TABLE* table = rt_ptr(DK_INSTANCE_KAD);
    KAD_NODE* node = nullptr;
    if (table == nullptr || kad_node_create(kNodeId, 16, g_node.ip, g_node.port, 4662, 8, &node) != 0) return -1;
    if (rt_add_rout_node(table, &node->node) != 0) return -1;
    DK_TASK* task = dk_find_task(DK_INSTANCE_KAD, &g_owner);
    kad_task_logic_update(task);  // the node query
    if (answer_node_query() != 0) return -1;
    kad_task_logic_update(task);  // the source query and the publication
    FIND_SOURCE_HANDLER* search = kad_task_search(task);
    return search->source_candidates.next != &search->source_candidates ? 0 : -1;
}

std::string g_folder;
void remove_folder() {
    if (!g_folder.empty()) system(("rm -rf '" + g_folder + "'").c_str());
}

bool start() {
    char folder[] = "/tmp/kad_packet_fuzz.XXXXXX";
    if (mkdtemp(folder) == nullptr) return false;
    g_folder = folder;
    atexit(remove_folder);
    const std::string settings = "dk_setting._time_out_interval=3600000\ndk_setting._kad_udp_port=0\n"
                                 "dk_setting._kad_cfg_path=" + g_folder + "/kad.cfg\n";
    FILE* f = fopen((g_folder + "/download.cfg").c_str(), "w");
    if (f == nullptr) return false;
    fputs(settings.c_str(), f);
    fclose(f);
    // The own id of the seeds.
    f = fopen((g_folder + "/kad.cfg").c_str(), "w");
    if (f == nullptr) return false;
    fwrite(kOwnId, 1, sizeof(kOwnId), f);
    fclose(f);
    if (setting_cfg_dir(g_folder.c_str()) != 0) return false;
    if (kx_set_log_conf_path((g_folder + "/log.conf").c_str()) != 0) return false;

    g_node.fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (g_node.fd < 0 || bind(g_node.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(g_node.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return false;
    g_node.ip = sa.sin_addr.s_addr;
    g_node.port = ntohs(sa.sin_port);

    tm_set_module_table_for_test(kModules, sizeof(kModules) / sizeof(kModules[0]));
    return kx_init(nullptr) == 0 && on_engine(prepare_search) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    require(started);
    on_engine(deliver, data, size);
    return 0;
}
