// test-labels: unit concurrency
// The engine's real start-up: kx_init brings up every built module, so that a caller on another
// thread reaches the socket API and the file manager without starting anything itself, and kx_uninit
// leaves no thread or descriptor behind. Also the engine-wide settings handlers on that engine.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/dns_reactor.h"
#include "async/op_handlers.h"
#include "async/socket_proxy.h"
#include "engine/data/data_buffer.h"
#include "engine/data/file_manager.h"
#include "engine/data/range_data_buffer.h"
#include "tests/support/engine_env.h"

namespace {

using kxm_test::EngineTest;
using kxm_test::on_engine;

// Waits up to 5 s for a flag an engine callback sets.
bool wait_for(const std::atomic<int>& flag) {
    for (int i = 0; i < 1000 && flag.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return flag.load() != 0;
}

// What the engine callbacks of one test saw; written on the engine thread, read after the flags.
struct Seen {
    std::atomic<int> connected{0}, sent{0}, opened{0}, written{0}, closed{0};
    int connect_result = -99, send_result = -99, open_result = -99, write_result = -99, close_result = -99;
    u32 sent_bytes = 0;
};

// Stores a callback's result, then raises its flag.
int note(void* user, std::atomic<int> Seen::*flag, int Seen::*slot, int result) {
    auto* seen = static_cast<Seen*>(user);
    seen->*slot = result;
    (seen->*flag) = 1;
    return 0;
}

int on_connect(int result, u32, void* user) { return note(user, &Seen::connected, &Seen::connect_result, result); }
int on_send(int result, u32, const char*, u32 sent, void* user) {
    static_cast<Seen*>(user)->sent_bytes = sent;
    return note(user, &Seen::sent, &Seen::send_result, result);
}
int on_open(TMP_FILE*, void* user, int result) { return note(user, &Seen::opened, &Seen::open_result, result); }
int on_write(TMP_FILE*, void* user, LIST* buffers, int result) {
    drop_buffer_list_without_buffer(buffers);
    return note(user, &Seen::written, &Seen::write_result, result);
}
int on_close(TMP_FILE*, void* user, int result) { return note(user, &Seen::closed, &Seen::close_result, result); }

class EngineStart : public EngineTest {};

// Nothing but kx_init runs here: the socket API and the file manager answer because the start-up
// table started them (before, a connect answered 12289 and a file record 1025).
TEST_F(EngineStart, RealStartUpServesSocketsAndFilesToAnotherThread) {
    // The first start opens what the process keeps for good (the log files).
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    ASSERT_EQ(kx_uninit(), SUCCESS);
    const int threads = kxm_test::thread_count();
    const int descriptors = kxm_test::open_descriptor_count();

    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    Seen seen;

    // A loopback connect and a send through the socket API.
    auto listener = std::make_unique<kxm_test::LoopbackListener>();
    const SOCKET_ADDRESS target = kxm_test::loopback_address(listener->port());
    SOCKET_PROXY_SOCKET s = 0;
    ASSERT_EQ(on_engine([&] {
                  int ret = socket_proxy_create(&s, SOCKET_TYPE_TCP);
                  return ret == SUCCESS ? socket_proxy_connect(s, &target, on_connect, &seen) : ret;
              }),
              SUCCESS);
    ASSERT_TRUE(wait_for(seen.connected));
    EXPECT_EQ(seen.connect_result, SUCCESS);
    const int peer = listener->accept_one();
    ASSERT_GE(peer, 0);
    static const char kHello[] = "hello over the engine";
    ASSERT_EQ(on_engine([&] { return socket_proxy_send(s, kHello, sizeof kHello - 1, on_send, &seen); }), SUCCESS);
    ASSERT_TRUE(wait_for(seen.sent));
    EXPECT_EQ(seen.send_result, SUCCESS);
    EXPECT_EQ(seen.sent_bytes, sizeof kHello - 1);
    char got[64] = {};
    ssize_t n = 0;
    for (int i = 0; i < 500 && n <= 0; ++i) {
        n = recv(peer, got, sizeof got, 0);
        if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), kHello);
    close(peer);
    listener.reset();

    // The engine's traffic counters saw the send.
    u64 received = 0, sent = 0;
    TM_NETWORK_FLOW_PARAM flow{};
    flow.received = &received;
    flow.sent = &sent;
    EXPECT_EQ(tm_post_function(tm_get_network_flow, &flow.call, &flow.call.event, &flow.call.result), SUCCESS);
    EXPECT_GE(sent, sizeof kHello - 1);
    EXPECT_EQ(on_engine([&] { return socket_proxy_close(s); }), SUCCESS);

    // A file written through the file manager, with a receive buffer from the data side's pool.
    const std::string dir = dir_.path() + "/";
    const std::vector<u8> data = kxm_test::random_bytes(20000, 7);
    TMP_FILE* file = nullptr;
    ASSERT_EQ(on_engine([&] {
                  return fm_create_file_struct("start.bin", dir.c_str(), data.size(), &seen, on_open, &file,
                                               FM_WRITE_MODE_RANGE);
              }),
              SUCCESS);
    ASSERT_TRUE(wait_for(seen.opened));
    ASSERT_EQ(seen.open_result, SUCCESS);
    ASSERT_EQ(on_engine([&] {
                  u32 length = 2 * DATA_UNIT_SIZE;
                  u8* buffer = nullptr;
                  int ret = dm_get_buffer_from_data_buffer(&length, &buffer);
                  if (ret != SUCCESS) return ret;
                  memcpy(buffer, data.data(), data.size());
                  LIST list;
                  buffer_list_init(&list);
                  RANGE range{0, 2};
                  ret = buffer_list_add(&list, &range, buffer, static_cast<u32>(data.size()), length);
                  return ret == SUCCESS ? fm_file_write_buffer_list(file, &list, on_write, &seen) : ret;
              }),
              SUCCESS);
    ASSERT_TRUE(wait_for(seen.written));
    EXPECT_EQ(seen.write_result, SUCCESS);
    ASSERT_EQ(on_engine([&] { return fm_close(file, on_close, &seen); }), SUCCESS);
    ASSERT_TRUE(wait_for(seen.closed));
    EXPECT_EQ(seen.close_result, SUCCESS);
    EXPECT_EQ(kxm_test::read_file_bytes(dir + "start.bin"), data);

    ASSERT_EQ(kx_uninit(), SUCCESS);
    EXPECT_EQ(kxm_test::thread_count(), threads) << "a thread outlived the engine";
    EXPECT_EQ(kxm_test::open_descriptor_count(), descriptors) << "a descriptor outlived the engine";
}

// A settings file that exists but cannot be read stops the start-up, and the engine comes down
// whole: the modules before the settings are undone and the thread ends at kx_uninit.
TEST_F(EngineStart, UnreadableSettingsFileFailsTheStart) {
    ASSERT_EQ(mkdir(dir_.file("download.cfg").c_str(), 0755), 0) << "a folder where the file should be";
    EXPECT_NE(kx_init(nullptr), SUCCESS);
    EXPECT_EQ(kx_check_running(), 0);
    EXPECT_EQ(kx_uninit(), SUCCESS);
    EXPECT_EQ(is_asyn_frame_running(), 0);
    rmdir(dir_.file("download.cfg").c_str());
    EXPECT_EQ(kx_init(nullptr), SUCCESS) << "a later start with a readable file works";
}

// ---- the engine-wide settings handlers ----

int speed_call(SYNC_CALL_HANDLER handler, u32 download, u32 upload, u32* download_out = nullptr,
               u32* upload_out = nullptr) {
    TM_SPEED_LIMIT_PARAM p{};
    p.download = download;
    p.upload = upload;
    p.download_out = download_out;
    p.upload_out = upload_out;
    return tm_post_function(handler, &p.call, &p.call.event, &p.call.result);
}

std::string setting(const char* name) {
    char value[SETTINGS_TEXT_SIZE] = {};
    return settings_find_str_item(name, value, sizeof value) == SUCCESS ? value : "(absent)";
}

TEST_F(EngineStart, SpeedLimitsReachTheLimiterAndTheSettingsWhileLimitingIsOn) {
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    u32 down = 0, up = 0;
    ASSERT_EQ(speed_call(tm_get_speed_limit, 0, 0, &down, &up), SUCCESS);
    EXPECT_EQ(down, 4194303u) << "no limit at start";
    EXPECT_EQ(up, 4194303u);

    EXPECT_EQ(speed_call(tm_set_speed_limit, 100, 50), SUCCESS);
    ASSERT_EQ(speed_call(tm_get_speed_limit, 0, 0, &down, &up), SUCCESS);
    EXPECT_EQ(down, 100u);
    EXPECT_EQ(up, 50u);
    EXPECT_EQ(setting("system.download_limit_speed"), "100");
    EXPECT_EQ(setting("system.upload_limit_speed"), "50");

    EXPECT_EQ(speed_call(tm_set_speed_limit, 0, 10), ERR_INVALID_ARGUMENT) << "the limiter refuses 0";
    ASSERT_EQ(speed_call(tm_get_speed_limit, 0, 0, &down, &up), SUCCESS);
    EXPECT_EQ(down, 100u);
    EXPECT_EQ(setting("system.upload_limit_speed"), "50") << "a refused limit is not stored";

    ASSERT_EQ(settings_set_int_item("system.enable_limit_speed", 0), SUCCESS);
    EXPECT_EQ(speed_call(tm_set_speed_limit, 7, 7), SUCCESS);
    ASSERT_EQ(speed_call(tm_get_speed_limit, 0, 0, &down, &up), SUCCESS);
    EXPECT_EQ(down, 100u) << "limiting switched off changes nothing";
    EXPECT_EQ(setting("system.download_limit_speed"), "100");

    // The stored limits are the limiter's at the next start.
    ASSERT_EQ(kx_uninit(), SUCCESS);
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    ASSERT_EQ(speed_call(tm_get_speed_limit, 0, 0, &down, &up), SUCCESS);
    EXPECT_EQ(down, 100u);
    EXPECT_EQ(up, 50u);
}

std::atomic<int> g_lookups{0};
int no_address(const char*, u32*, u32, u32*) {
    g_lookups++;
    return -1;
}

int host_call(SYNC_CALL_HANDLER handler, const char* host = nullptr, const char* ip = nullptr) {
    TM_HOST_IP_PARAM p{};
    p.host = host;
    p.ip = ip;
    return tm_post_function(handler, &p.call, &p.call.event, &p.call.result);
}

// A host set through the task manager resolves without a lookup until the map is cleared.
TEST_F(EngineStart, HostAddressesSetAndClearedThroughTheTaskManager) {
    dns_set_resolver_for_test(no_address);  // no lookup leaves the machine
    g_lookups = 0;
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    EXPECT_EQ(host_call(tm_set_host_ip, "files.test", "not an address"), 1924);
    ASSERT_EQ(host_call(tm_set_host_ip, "files.test", "127.0.0.1"), SUCCESS);

    kxm_test::LoopbackListener listener;
    auto connect_by_name = [&](Seen* seen) {
        SOCKET_PROXY_SOCKET s = 0;
        EXPECT_EQ(on_engine([&] {
                      int ret = socket_proxy_create(&s, SOCKET_TYPE_TCP);
                      return ret == SUCCESS ? socket_proxy_connect_by_domain(s, "files.test", listener.port(),
                                                                             on_connect, seen)
                                            : ret;
                  }),
                  SUCCESS);
        EXPECT_TRUE(wait_for(seen->connected));
        on_engine([&] { return socket_proxy_close(s); });
    };
    Seen mapped;
    connect_by_name(&mapped);
    EXPECT_EQ(mapped.connect_result, SUCCESS);
    EXPECT_EQ(g_lookups.load(), 0);

    EXPECT_EQ(host_call(tm_clear_host_ip), SUCCESS);
    Seen cleared;
    connect_by_name(&cleared);
    EXPECT_NE(cleared.connect_result, SUCCESS) << "looked up, and the lookup found nothing";
    EXPECT_EQ(g_lookups.load(), 1);
    ASSERT_EQ(kx_uninit(), SUCCESS);
    dns_set_resolver_for_test(nullptr);
}

TEST_F(EngineStart, SystemPathIsStoredWhole) {
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    auto set_path = [](const char* path) {
        TM_PATH_PARAM p{};
        p.path = path;
        return tm_post_function(tm_set_system_path, &p.call, &p.call.event, &p.call.result);
    };
    EXPECT_EQ(set_path("/var/kxm"), SUCCESS);
    EXPECT_EQ(setting("system.system_path"), "/var/kxm");
    const std::string too_long = "/" + std::string(SETTINGS_TEXT_SIZE - 1, 'p');
    EXPECT_EQ(set_path(too_long.c_str()), ERR_PATH_TOO_LONG) << "the store would cut it to another path";
    EXPECT_EQ(set_path("/a\nb.x=1"), ERR_INVALID_ARGUMENT) << "a line break would add a setting";
    EXPECT_EQ(setting("system.system_path"), "/var/kxm");
}

// The service hosts of the common host cache come from their settings, with loopback defaults that
// the settings file then names for whoever points them elsewhere.
TEST_F(EngineStart, CommonHostNamesComeFromTheSettings) {
    ASSERT_TRUE(kxm_test::write_file(dir_.file("download.cfg"),
                                     "res_query_setting.shub_addr=hub.test\nptl_setting.ping_server_addr=ping.test\n"));
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    EXPECT_EQ(on_engine([] {
                  return socket_proxy_common_cache_entry_for_test("hub.test") != nullptr &&
                         socket_proxy_common_cache_entry_for_test("ping.test") != nullptr &&
                         socket_proxy_common_cache_entry_for_test("127.0.0.1") != nullptr;
              }),
              1);
    ASSERT_EQ(kx_uninit(), SUCCESS);
    const std::string saved = kxm_test::read_file_text(dir_.file("download.cfg"));
    for (const char* line : {"res_query_setting.shub_addr=hub.test\n", "res_query_setting.phub_addr=127.0.0.1\n",
                             "reporter_setting.emb_hub_report_host=127.0.0.1\n",
                             "p2p_setting.net_server_addr=127.0.0.1\n", "ptl_setting.ping_server_addr=ping.test\n",
                             "socket_proxy.wireless_vip_host=127.0.0.1\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line;
}

}  // namespace
