// test-labels: unit concurrency
// The engine's real start-up: kx_init brings up every built module, so that a caller on another
// thread reaches the socket API and the file manager without starting anything itself, and kx_uninit
// leaves no thread or descriptor behind. Also the engine-wide settings handlers on that engine.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/op_handlers.h"
#include "async/socket_proxy.h"
#include "engine/core/data_buffer.h"
#include "engine/core/file_manager.h"
#include "engine/core/range_data_buffer.h"
#include "engine_env.h"

namespace {

using kxm_test::EngineTest;
using kxm_test::on_engine;

int count_entries(const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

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

int on_connect(int result, u32, void* user) {
    auto* seen = static_cast<Seen*>(user);
    seen->connect_result = result;
    seen->connected = 1;
    return 0;
}
int on_send(int result, u32, const char*, u32 sent, void* user) {
    auto* seen = static_cast<Seen*>(user);
    seen->send_result = result;
    seen->sent_bytes = sent;
    seen->sent = 1;
    return 0;
}
int on_open(TMP_FILE*, void* user, int result) {
    auto* seen = static_cast<Seen*>(user);
    seen->open_result = result;
    seen->opened = 1;
    return 0;
}
int on_write(TMP_FILE*, void* user, LIST* buffers, int result) {
    auto* seen = static_cast<Seen*>(user);
    drop_buffer_list_without_buffer(buffers);
    seen->write_result = result;
    seen->written = 1;
    return 0;
}
int on_close(TMP_FILE*, void* user, int result) {
    auto* seen = static_cast<Seen*>(user);
    seen->close_result = result;
    seen->closed = 1;
    return 0;
}

class EngineStart : public EngineTest {};

// Nothing but kx_init runs here: the socket API and the file manager answer because the start-up
// table started them (before, a connect answered 12289 and a file record 1025).
TEST_F(EngineStart, RealStartUpServesSocketsAndFilesToAnotherThread) {
    // The first start opens what the process keeps for good (the log files).
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    ASSERT_EQ(kx_uninit(), SUCCESS);
    const int threads = count_entries("/proc/self/task");
    const int descriptors = count_entries("/proc/self/fd");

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
    EXPECT_EQ(count_entries("/proc/self/task"), threads) << "a thread outlived the engine";
    EXPECT_EQ(count_entries("/proc/self/fd"), descriptors) << "a descriptor outlived the engine";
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

}  // namespace
