// Test environment of the connect-manager suites: scripted source and pipe kinds registered through
// the kind tables for every type (as the protocol modules will register theirs), an engine started
// through the real start-up over a fixture download.cfg, and small helpers to make tasks with their
// managers and to place pipes where the pipe-creation cycle would put them.
//
// The scripted kinds and their knobs live on the engine thread: tests set and read them inside
// run(), the only place they touch connect managers.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/connect/connect_manager.h"
#include "engine/connect/connect_manager_pipes.h"
#include "engine/connect/connect_manager_query.h"
#include "engine/connect/connect_manager_setting.h"
#include "engine/connect/connect_manager_sources.h"
#include "engine/connect/global_connect_manager.h"
#include "engine/connect/pipe_kind.h"
#include "engine/connect/resource_kind.h"
#include "engine/task/task.h"
#include "platform/clock.h"
#include "platform/peer_id.h"
#include "tests/support/engine_env.h"

namespace kxm_test {

// A protocol module's source record: the head first.
struct FakeSource {
    RESOURCE head;
    std::string url, referer, cookie, host;
    std::string server_name;  // what get_file_name answers; empty: no name
    u32 is_origin = 0, is_nimbo = 0, is_relation = 0, relation_block_count = 0;
    u64 relation_file_size = 0;
    char peer_id[PEER_ID_SIZE] = {};
    u32 ip = 0;
    u16 tcp_port = 0, udp_port = 0;
    u8 capability = 0, level = 0, from = 0, priority = 0;
    u32 client_id = 0, server_ip = 0;
    u16 server_port = 0;
    int support_range = 1;  // HTTP and FTP: the server serves ranges
};
inline FakeSource* fake(RESOURCE* r) { return reinterpret_cast<FakeSource*>(r); }

// A pipe of any kind; it frees itself when closed, as HTTP and FTP pipes do, and scribbles over its
// head first so that a read after the close shows also without a sanitizer.
struct FakePipe {
    DATA_PIPE head;
    u32 id;
    u32 scripted_speed = 0;
    u32 upload_speed = 0;
    int by_tcp = 1;
    int ever_unchoke = 1;
};
inline FakePipe* fake(DATA_PIPE* p) { return reinterpret_cast<FakePipe*>(p); }

// What the scripted kinds answer and what they saw.
struct FakeWorld {
    std::map<i32, bool> fail_create;        // by RESOURCE_TYPE
    std::map<i32, int> open_result;         // by PIPE_TYPE
    int close_result = 0;                   // what every close answers; the pipe is freed anyway
    std::string failing_destroy;            // a source of this URL is freed but reports an error
    std::map<u8, u32> connect_type;         // by capability; PTL_CONNECT_TCP when absent
    u32 live_sources = 0, live_pipes = 0, next_pipe_id = 1;
    std::vector<u32> closed;                // pipe ids in closing order
    std::map<u32, u32> have_pieces, range_updates;  // by pipe id
    FakeSource last_created;                // a copy of the last source created

    static FakeWorld& get() {
        static FakeWorld world;
        return world;
    }
    static void reset() { get() = FakeWorld{}; }
};

// ---- The scripted kinds ----

inline u32 mask31(size_t h) { return static_cast<u32>(h) & 0x7FFFFFFFu; }

template <i32 Type>
int fake_create(const RESOURCE_PARAM* p, RESOURCE** out) {
    FakeWorld& w = FakeWorld::get();
    if (w.fail_create[Type]) return 9223;
    auto* s = new FakeSource();
    init_resource_info(&s->head, Type);
    if (p->url != nullptr) {
        s->url.assign(p->url, p->url_length);
        size_t start = s->url.find("://");
        start = start == std::string::npos ? 0 : start + 3;
        size_t end = s->url.find_first_of(":/", start);
        s->host = s->url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    if (p->referer != nullptr) s->referer.assign(p->referer, p->referer_length);
    if (p->cookie != nullptr) s->cookie.assign(p->cookie, p->cookie_length);
    s->is_origin = p->is_origin;
    s->is_nimbo = p->is_nimbo;
    s->is_relation = p->is_relation;
    s->relation_block_count = p->relation_block_count;
    s->relation_file_size = p->relation_file_size;
    if (p->peer_id != nullptr) strncpy(s->peer_id, p->peer_id, PEER_ID_LEN);
    s->ip = p->ip;
    s->tcp_port = p->tcp_port;
    s->udp_port = p->udp_port;
    s->capability = p->capability;
    s->level = p->level;
    s->from = p->from;
    s->priority = p->priority;
    s->client_id = p->client_id;
    s->server_ip = p->server_ip;
    s->server_port = p->server_port;
    set_resource_level(&s->head, p->level);
    w.last_created = *s;
    w.live_sources++;
    *out = &s->head;
    return SUCCESS;
}

inline int fake_destroy(RESOURCE** r) {
    FakeWorld& w = FakeWorld::get();
    bool fails = !w.failing_destroy.empty() && fake(*r)->url == w.failing_destroy;
    delete fake(*r);
    *r = nullptr;
    w.live_sources--;
    return fails ? 7777 : SUCCESS;
}

inline int fake_peer_hash(const RESOURCE_PARAM* p, u32* out) {
    *out = mask31(std::hash<std::string>()(std::string(p->peer_id, PEER_ID_LEN) + ":" + std::to_string(p->ip) + ":" +
                                           std::to_string(p->tcp_port)));
    return SUCCESS;
}
inline int fake_bt_hash(const RESOURCE_PARAM* p, u32* out) {
    *out = mask31(std::hash<std::string>()(std::to_string(p->ip) + ":" + std::to_string(p->tcp_port) + ":" +
                                           std::string(reinterpret_cast<const char*>(p->info_hash), 20)));
    return SUCCESS;
}
inline int fake_emule_hash(const RESOURCE_PARAM* p, u32* out) {
    *out = mask31(std::hash<std::string>()(std::to_string(p->client_id) + ":" + std::to_string(p->tcp_port)));
    return SUCCESS;
}
inline int fake_same_peer(RESOURCE* a, RESOURCE* b) { return strcmp(fake(a)->peer_id, fake(b)->peer_id) == 0; }
inline int fake_same_emule(RESOURCE* a, RESOURCE* b) {
    return fake(a)->client_id == fake(b)->client_id && fake(a)->tcp_port == fake(b)->tcp_port &&
           fake(a)->server_ip == fake(b)->server_ip && fake(a)->server_port == fake(b)->server_port;
}
inline int fake_copy_lack_info(RESOURCE* target, RESOURCE* source) {
    fake(target)->ip = fake(source)->ip;
    fake(target)->tcp_port = fake(source)->tcp_port;
    fake(target)->udp_port = fake(source)->udp_port;
    fake(target)->capability = fake(source)->capability;
    fake(target)->level = fake(source)->level;
    return 1;
}
inline u32 fake_from(RESOURCE* r) { return fake(r)->from; }
inline u8 fake_capability(RESOURCE* r) { return fake(r)->capability; }
inline u8 fake_level(RESOURCE* r) { return fake(r)->level; }
inline u8 fake_priority(RESOURCE* r) { return fake(r)->priority; }
inline const char* fake_peer_id(RESOURCE* r) { return fake(r)->peer_id; }
inline int fake_address(RESOURCE* r, u32* ip, u16* port) {
    *ip = fake(r)->ip;
    *port = fake(r)->tcp_port;
    return SUCCESS;
}
inline u32 fake_connect_type(u8 capability) {
    auto& types = FakeWorld::get().connect_type;
    auto it = types.find(capability);
    return it == types.end() ? static_cast<u32>(PTL_CONNECT_TCP) : it->second;
}
inline int fake_file_name(RESOURCE* r, char* out, u32 size, int) {
    if (fake(r)->server_name.empty()) return 0;
    snprintf(out, size, "%s", fake(r)->server_name.c_str());
    return 1;
}
inline int fake_is_origin(RESOURCE* r) { return static_cast<int>(fake(r)->is_origin); }
inline int fake_is_nimbo(RESOURCE* r) { return static_cast<int>(fake(r)->is_nimbo); }
inline int fake_support_range(RESOURCE* r) { return fake(r)->support_range; }
inline int fake_host(RESOURCE* r, char* out, u32 size) {
    snprintf(out, size, "%s", fake(r)->host.c_str());
    return 1;
}

template <i32 Type>
int fake_pipe_create(void* owner, RESOURCE* resource, DATA_PIPE** out) {
    FakeWorld& w = FakeWorld::get();
    auto* p = new FakePipe();
    init_pipe_info(&p->head, Type, resource, owner);
    p->id = w.next_pipe_id++;
    w.live_pipes++;
    *out = &p->head;
    return SUCCESS;
}
inline int fake_pipe_open(DATA_PIPE* pipe) {
    int result = FakeWorld::get().open_result[pipe->pipe_type];
    if (result == SUCCESS) pipe->state = PIPE_STATE_CONNECTING;
    return result;
}
inline int fake_pipe_close(DATA_PIPE* pipe) {
    FakeWorld& w = FakeWorld::get();
    w.closed.push_back(fake(pipe)->id);
    uninit_pipe_info(pipe);
    // Through a volatile pointer: the compiler would drop a plain store into memory freed next.
    auto* bytes = reinterpret_cast<volatile unsigned char*>(pipe);
    for (size_t i = 0; i < sizeof(DATA_PIPE); ++i) bytes[i] = 0xA5;
    delete fake(pipe);
    w.live_pipes--;
    return w.close_result;
}
inline u32 fake_pipe_speed(DATA_PIPE* pipe) {
    pipe->speed = fake(pipe)->scripted_speed;
    return pipe->speed;
}
inline int fake_pipe_upload_speed(DATA_PIPE* pipe, u32* out) {
    *out = fake(pipe)->upload_speed;
    return SUCCESS;
}
inline int fake_pipe_info(DATA_PIPE* pipe, UPLOAD_PIPE_INFO* out) {
    out->tcp_port = static_cast<u16>(fake(pipe)->id);
    out->pipe_state = static_cast<u32>(pipe->state);
    return SUCCESS;
}
inline int fake_pipe_by_tcp(DATA_PIPE* pipe) { return fake(pipe)->by_tcp; }
inline int fake_pipe_ever_unchoke(DATA_PIPE* pipe) { return fake(pipe)->ever_unchoke; }
inline int fake_pipe_range_update(DATA_PIPE* pipe) {
    FakeWorld::get().range_updates[fake(pipe)->id]++;
    return SUCCESS;
}
inline int fake_pipe_have(DATA_PIPE* pipe, u32) {
    FakeWorld::get().have_pieces[fake(pipe)->id]++;
    return SUCCESS;
}

template <i32 Type>
void register_fake_pipe_kind() {
    PIPE_KIND_OPS ops = {};
    ops.create = fake_pipe_create<Type>;
    ops.open = fake_pipe_open;
    ops.close = fake_pipe_close;
    ops.get_speed = fake_pipe_speed;
    ops.get_upload_speed = fake_pipe_upload_speed;
    ops.get_peer_pipe_info = fake_pipe_info;
    ops.is_transfer_by_tcp = fake_pipe_by_tcp;
    ops.is_ever_unchoke = fake_pipe_ever_unchoke;
    ops.update_can_download_range = fake_pipe_range_update;
    ops.notify_have_piece = fake_pipe_have;
    pk_register_pipe_kind(Type, &ops);
}

template <i32 Type>
void register_fake_resource_kind(int (*hash)(const RESOURCE_PARAM*, u32*), int (*compare)(RESOURCE*, RESOURCE*)) {
    RESOURCE_KIND_OPS ops = {};
    ops.create = fake_create<Type>;
    ops.destroy = fake_destroy;
    ops.get_hash_value = hash;
    ops.compare = compare;
    if (Type == RESOURCE_TYPE_P2P) {
        ops.copy_lack_info = fake_copy_lack_info;
        ops.get_from = fake_from;
        ops.get_capability = fake_capability;
        ops.get_level = fake_level;
        ops.get_priority = fake_priority;
        ops.get_peer_id = fake_peer_id;
        ops.get_address = fake_address;
        ops.get_connect_type = fake_connect_type;
    }
    if (Type == RESOURCE_TYPE_HTTP || Type == RESOURCE_TYPE_FTP) {
        ops.get_file_name = fake_file_name;
        ops.is_origin = fake_is_origin;
        ops.is_support_range = fake_support_range;
        ops.get_host = fake_host;
    }
    if (Type == RESOURCE_TYPE_HTTP) ops.is_nimbo = fake_is_nimbo;
    rk_register_resource_kind(Type, &ops);
}

inline void register_fake_kinds() {
    register_fake_resource_kind<RESOURCE_TYPE_P2P>(fake_peer_hash, fake_same_peer);
    register_fake_resource_kind<RESOURCE_TYPE_HTTP>(nullptr, nullptr);
    register_fake_resource_kind<RESOURCE_TYPE_FTP>(nullptr, nullptr);
    register_fake_resource_kind<RESOURCE_TYPE_BT>(fake_bt_hash, nullptr);
    register_fake_resource_kind<RESOURCE_TYPE_EMULE>(fake_emule_hash, fake_same_emule);
    register_fake_pipe_kind<PIPE_TYPE_P2P>();
    register_fake_pipe_kind<PIPE_TYPE_HTTP>();
    register_fake_pipe_kind<PIPE_TYPE_FTP>();
    register_fake_pipe_kind<PIPE_TYPE_BT>();
    register_fake_pipe_kind<PIPE_TYPE_EMULE>();
}

inline void remove_fake_kinds() {
    for (i32 type = RK_FIRST_TYPE; type <= RK_LAST_TYPE; ++type) rk_register_resource_kind(type, nullptr);
    for (i32 type = PK_FIRST_TYPE; type <= PK_LAST_TYPE; ++type) pk_register_pipe_kind(type, nullptr);
}

// ---- Tasks, managers and pipes ----

inline int abandon_always(void*, RESOURCE*) { return 1; }

// An engine task with its top-level manager, made and released on the engine thread.
struct TestTask {
    TASK task = {};
    CONNECT_MANAGER cm = {};
    int owner = 0;  // stands for the data manager

    // A P2SP-style manager (common interface), using several sources unless source_use says else.
    int init(u32 kind = TASK_KIND_P2SP, u32 source_use = CM_SOURCE_USE_MULTIRES) {
        init_task(&task, kind);
        task.source_use = source_use;
        task.connect_manager = &cm;
        cm.task = &task;
        const int ret = cm_init_connect_manager(&cm, &owner, abandon_always);
        // As if it had just cycled: the sources stay where a test puts them for a second (a manager
        // that never cycled cycles at the first ask, when a source is added).
        yb_time_ms(&cm.last_cycle_time);
        cm.has_cycled = 1;
        return ret;
    }
    int release() { return cm_uninit_connect_manager(&cm); }
    // A new sub manager for file_index (an accelerated sub-file); null when it cannot be made.
    CONNECT_MANAGER* add_sub(i32 file_index) {
        CONNECT_MANAGER* sub = nullptr;
        if (cm_create_sub_connect_manager(&cm, file_index) == SUCCESS) cm_get_sub_connect_manager(&cm, file_index, &sub);
        return sub;
    }
};

// A mirror URL through the server adder.
inline int add_mirror(CONNECT_MANAGER* cm, const std::string& url, i32 file_index = -1) {
    return cm_add_server_resource(cm, file_index, url.data(), static_cast<u32>(url.size()), nullptr, 0,
                                  RESOURCE_TYPE_HTTP);
}

inline std::vector<RESOURCE*> sources_of(const LIST* list) {
    std::vector<RESOURCE*> out;
    for (LIST_NODE* n = list->next; n != list; n = n->next) out.push_back(static_cast<RESOURCE*>(n->element));
    return out;
}

inline std::vector<DATA_PIPE*> pipes_of(const LIST* list) {
    std::vector<DATA_PIPE*> out;
    for (LIST_NODE* n = list->next; n != list; n = n->next) out.push_back(static_cast<DATA_PIPE*>(n->element));
    return out;
}

// A pipe opened on resource the way the cycle opens one: created by the kind, with the manager's
// interface, counted, and put in `pipes` (a connecting list also counts it as connecting).
inline DATA_PIPE* place_pipe(CONNECT_MANAGER* manager, RESOURCE* resource, LIST* pipes, i32 state) {
    static const std::map<i32, i32> kPipeType = {{RESOURCE_TYPE_P2P, PIPE_TYPE_P2P},
                                                 {RESOURCE_TYPE_HTTP, PIPE_TYPE_HTTP},
                                                 {RESOURCE_TYPE_FTP, PIPE_TYPE_FTP},
                                                 {RESOURCE_TYPE_BT, PIPE_TYPE_BT},
                                                 {RESOURCE_TYPE_EMULE, PIPE_TYPE_EMULE}};
    DATA_PIPE* pipe = nullptr;
    if (pk_pipe_create(kPipeType.at(resource->resource_type), manager->owner, resource, &pipe) != SUCCESS) return nullptr;
    dp_set_pipe_interface(pipe, &manager->pipe_interface);
    pipe->state = state;
    list_push(pipes, pipe);
    resource->pipe_num++;
    if (pipes == &manager->connecting_server_pipe_list || pipes == &manager->connecting_peer_pipe_list)
        resource->connecting_pipe_num++;
    if (pipes != &manager->cdn_pipe_list) manager->pipe_num++;
    return pipe;
}

// Moves a new idle source into its side's using list, as if a pipe had been created on it.
inline RESOURCE* in_use(CONNECT_MANAGER* cm, RESOURCE* resource) {
    bool server = resource->resource_type == RESOURCE_TYPE_HTTP || resource->resource_type == RESOURCE_TYPE_FTP;
    cm_move_res(server ? &cm->idle_server_res_list : &cm->idle_peer_res_list,
                server ? &cm->using_server_res_list : &cm->using_peer_res_list, resource);
    return resource;
}

inline bool holds(const LIST* list, const void* element) {
    for (LIST_NODE* n = list->next; n != list; n = n->next)
        if (n->element == element) return true;
    return false;
}

// A downloading pipe placed on resource whose kind reports speed.
inline DATA_PIPE* downloading(CONNECT_MANAGER* manager, RESOURCE* resource, LIST* pipes, u32 speed) {
    DATA_PIPE* pipe = place_pipe(manager, resource, pipes, PIPE_STATE_DOWNLOADING);
    if (pipe != nullptr) fake(pipe)->scripted_speed = speed;
    return pipe;
}

// A 16-character peer id: twelve characters naming the device, then four more.
inline std::string peer_id(const std::string& device, const std::string& suffix = "215Z") {
    std::string id = device + std::string(12 - device.size(), '0') + suffix;
    return id.substr(0, 16);
}

inline u32 ipv4(u8 a, u8 b, u8 c, u8 d) {
    u8 bytes[4] = {a, b, c, d};
    u32 ip = 0;
    memcpy(&ip, bytes, 4);
    return ip;
}

// A mirror through the server adder, and an own P2P peer (a hub's, at 10.6.0.1) through the
// active-peer adder; the new idle source, null when it was not added.
inline RESOURCE* new_server(CONNECT_MANAGER* cm, const std::string& url) {
    if (add_mirror(cm, url) != SUCCESS || cm->idle_server_res_list.size == 0) return nullptr;
    return static_cast<RESOURCE*>(cm->idle_server_res_list.prev->element);
}
inline int add_peer_source(CONNECT_MANAGER* cm, const std::string& device, u8 capability = 0, u8 level = 1) {
    return cm_add_active_peer_resource(cm, -1, peer_id(device).c_str(), nullptr, 100, capability, ipv4(10, 6, 0, 1), 1,
                                       2, level, P2P_FROM_PHUB, 1);
}
inline RESOURCE* new_peer(CONNECT_MANAGER* cm, const std::string& device, u8 capability = 0, u8 level = 1) {
    std::string id = peer_id(device);
    add_peer_source(cm, device, capability, level);
    for (LIST_NODE* n = cm->idle_peer_res_list.next; n != &cm->idle_peer_res_list; n = n->next) {
        auto* r = static_cast<RESOURCE*>(n->element);
        if (r->resource_type == RESOURCE_TYPE_P2P && id == fake(r)->peer_id) return r;
    }
    return nullptr;
}

// An offline-cloud copy at url (level 1, no cookie) through its adder, which opens its first pipe.
inline int add_nimbo_copy(CONNECT_MANAGER* cm, const std::string& url) {
    return cm_add_nimbo_server_resource(cm, -1, url.data(), static_cast<u32>(url.size()), nullptr, 0, nullptr, 0, 1);
}

// A CDN-list peer of the given origin at 10.<from>.0.<last_octet>:80; the last CDN-list source.
inline RESOURCE* add_cdn_peer(CONNECT_MANAGER* cm, const std::string& device, u8 from, u8 last_octet) {
    std::string id = peer_id(device);
    cm_add_cdn_peer_resource(cm, -1, id.c_str(), nullptr, 100, 0, ipv4(10, from, 0, last_octet), 80, 0, 1, from);
    return cm->cdn_res_list.size ? sources_of(&cm->cdn_res_list).back() : nullptr;
}

// A manager's 22 report counters as one array, in report order.
inline std::vector<u32> counters_of(const CM_REPORT_COUNTERS& report) {
    std::vector<u32> out(sizeof report / sizeof(u32));
    memcpy(out.data(), &report, sizeof report);
    return out;
}

// The millisecond clock moved by hand (1 ms per tick) for the guard's life; it reads 0 at the start.
class FakeClock {
public:
    FakeClock() {
        ticks() = 1000;
        yb_clock_reset_for_test(read, 1000);
        u32 base = 0;
        yb_time_ms(&base);
    }
    ~FakeClock() { yb_clock_reset_for_test(nullptr, 100); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;
    void advance(u32 ms) { ticks() += ms; }

private:
    static std::atomic<u32>& ticks() {
        static std::atomic<u32> value{0};
        return value;
    }
    static u32 read() { return ticks().load(); }
};

// Engine started over a download.cfg with the given connect_manager lines, the scripted kinds then
// put in place of every kind; every scripted source and pipe must be gone at the end.
class ConnectManagerTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        FakeWorld::reset();
    }
    void TearDown() override {
        EngineTest::TearDown();
        remove_fake_kinds();
        EXPECT_EQ(FakeWorld::get().live_sources, 0u) << "every source released";
        EXPECT_EQ(FakeWorld::get().live_pipes, 0u) << "every pipe closed";
    }
    // The engine started over a download.cfg of the given lines, each under prefix.
    void start(const std::vector<std::string>& lines = {}, const std::string& prefix = "connect_manager.") {
        std::string text;
        for (const std::string& line : lines) text += prefix + line + "\n";
        ASSERT_TRUE(write_file(dir_.file("download.cfg"), text));
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        // The P2SP task module's answers read a real P2SP task and data manager, which the fake
        // tasks here are not.
        cm_set_p2sp_task_ops(nullptr);
        pi_set_task_ops(nullptr);
        // After the start, which registers the real kinds that exist.
        register_fake_kinds();
    }
    // Runs the body on the engine thread, which owns every connect manager.
    static void run(const std::function<void()>& body) {
        on_engine([&] {
            body();
            return 0;
        });
    }
};

}  // namespace kxm_test
