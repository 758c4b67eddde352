// test-labels: integration concurrency
// The three reactors plugged into a running engine loop: operations posted on the engine thread
// against a python3 echo server on 127.0.0.1, temporary files and the real resolver ("localhost").
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "async/dns_reactor.h"
#include "async/engine_loop.h"
#include "async/fs_reactor.h"
#include "async/socket_reactor.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/queue.h"
#include "platform/set.h"
#include "platform/socket.h"
#include "tests/support/test_support.h"

namespace {

// Results of callbacks, recorded on the engine thread and awaited by the test thread.
struct Deliveries {
    // Guards `seen`: the engine thread appends under it while the test thread scans.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::string, int>> seen;  // (tag, result)

    // Runs on the engine thread. The notification wakes a waiter, which then checks for itself
    // whether the new entry carries its tag.
    void add(const std::string& tag, int result) {
        std::lock_guard<std::mutex> hold(lock);
        seen.emplace_back(tag, result);
        changed.notify_all();
    }
    // Waits until `tag` has been delivered `count` times; the results in order.
    std::vector<int> wait(const std::string& tag, size_t count = 1, int timeout_ms = 10000) {
        std::unique_lock<std::mutex> hold(lock);
        std::vector<int> results;
        // The predicate rebuilds the results from scratch on each wake-up, so nothing is counted
        // twice. On a timeout the wait just ends and the caller gets what has arrived so far,
        // perhaps nothing; comparing that with the expected vector then fails the test instead of
        // hanging it.
        changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
            results.clear();
            for (auto& d : seen)
                if (d.first == tag) results.push_back(d.second);
            return results.size() >= count;
        });
        return results;
    }
};

Deliveries g_deliveries;

// The tag travels in the info's `user` pointer, so one plain function can serve operations of
// different kinds.
int record(MSG_INFO* info, int result, i16, u32, u32) {
    g_deliveries.add(static_cast<const char*>(info->user), result);
    return 0;
}

// Runs `body` on the engine thread and waits for it.
void on_engine(std::function<void()> body) {
    // This record lives on the caller's stack, and the engine thread works on it through a bare
    // pointer. The polling loop at the end keeps the frame alive until the body has run.
    struct Call {
        std::function<void()> body;
        std::atomic<bool> done{false};
    } call{std::move(body)};
    // If posting fails, the assertion returns from here, so the loop below does not wait for a
    // body that will never run.
    ASSERT_EQ(post_message_from_other_thread(
                  [](void* arg) {
                      auto* c = static_cast<Call*>(arg);
                      c->body();
                      // Must stay the last access to the record: once the waiting thread sees it,
                      // `call` goes out of scope. A failed ASSERT inside the body leaves only the
                      // body, so this line is still reached.
                      c->done = true;
                  },
                  &call),
              SUCCESS);
    while (!call.done) usleep(1000);
}

MSG_INFO op_info(u32 device, u16 device_type, u16 op, void* parameter, const char* tag) {
    return MSG_INFO{device, MSG_RESERVED_VALUE, device_type, op, 0, parameter, const_cast<char*>(tag)};
}

class IoReactorsTest : public ::testing::Test {
protected:
    // The allocators come first, then the reactors, and the loop starts last, with its three
    // reactors already in place.
    void SetUp() override {
        list_alloctor_init();
        set_alloctor_init();
        queue_alloctor_init();
        {
            std::lock_guard<std::mutex> hold(g_deliveries.lock);
            g_deliveries.seen.clear();
        }
        // Counted before the engine starts and compared after it has stopped, so descriptors the
        // engine opens for itself must be gone too.
        fds_before_ = kxm_test::open_descriptor_count();
        ASSERT_EQ(asyn_frame_set_reactor(ASYN_REACTOR_SOCKET, socket_reactor_ops()), SUCCESS);
        ASSERT_EQ(asyn_frame_set_reactor(ASYN_REACTOR_FILE, fs_reactor_ops()), SUCCESS);
        ASSERT_EQ(asyn_frame_set_reactor(ASYN_REACTOR_LOOKUP, dns_reactor_ops()), SUCCESS);
        ASSERT_EQ(start_asyn_frame(nullptr, 0, nullptr, 0), SUCCESS);
    }
    void TearDown() override {
        EXPECT_EQ(stop_asyn_frame(), SUCCESS);
        EXPECT_EQ(asyn_frame_live_message_count(), 0u);
        // The reactor table outlives the fixture, so every kind is unplugged again, but only after
        // the loop has stopped.
        for (u32 kind = 0; kind < ASYN_REACTOR_KIND_COUNT; ++kind) asyn_frame_set_reactor(kind, nullptr);
        EXPECT_EQ(kxm_test::open_descriptor_count(), fds_before_) << "descriptor leak";
    }
    void post(const MSG_INFO& info, u32 timeout_ms = MSG_WAIT_FOREVER) {
        // Capturing by reference works because on_engine returns only after the body has run.
        on_engine([&] { ASSERT_EQ(post_message(&info, record, 1, timeout_ms, nullptr), SUCCESS); });
    }
    int fds_before_ = 0;
};

}  // namespace

TEST_F(IoReactorsTest, LocalhostIsResolved) {
    u32 addresses[4] = {};
    char name[] = "localhost";
    // The length counts the terminator here: 9 characters plus one make 10. The 4 is the room in
    // `addresses`.
    MSG_LOOKUP_PARAM lookup = {name, sizeof name, addresses, 4};
    post(op_info(0, MSG_DEVICE_NONE, MSG_OP_LOOKUP, &lookup, "lookup"), 30000);
    EXPECT_EQ(g_deliveries.wait("lookup"), std::vector<int>{0});
    EXPECT_EQ(addresses[0], htonl(INADDR_LOOPBACK));
}

TEST_F(IoReactorsTest, EchoOverTcpAndAReceiveThatTimesOutLeavesTheStreamIntact) {
    kxm_test::EchoServer echo;
    ASSERT_TRUE(echo.ok());
    int fd = -1;
    ASSERT_EQ(yb_create_socket(AF_INET, SOCK_STREAM, 0, &fd), SUCCESS);
    SOCKET_ADDRESS to = kxm_test::loopback_address(echo.tcp_port());
    post(op_info(static_cast<u32>(fd), MSG_DEVICE_TCP, MSG_OP_CONNECT, &to, "connect"), 8000);
    ASSERT_EQ(g_deliveries.wait("connect"), std::vector<int>{0});

    u8 in[8] = {};
    MSG_STREAM_PARAM recv = {in, 4, 0, 0};
    // The server only echoes and nothing has been sent yet, so the 50 ms must run out.
    post(op_info(static_cast<u32>(fd), MSG_DEVICE_TCP, MSG_OP_RECV, &recv, "idle"), 50);
    EXPECT_EQ(g_deliveries.wait("idle"), std::vector<int>{MSG_TIMEOUT}) << "nothing to read";

    u8 out[] = {'p', 'i', 'n', 'g'};
    MSG_STREAM_PARAM send = {out, 4, 0, 0};
    post(op_info(static_cast<u32>(fd), MSG_DEVICE_TCP, MSG_OP_SEND, &send, "send"), 20000);
    // Posted without waiting for the send's callback. It uses the same record and buffer as the
    // receive that timed out, so reading exactly "ping" shows that the timed-out one left no
    // trace.
    post(op_info(static_cast<u32>(fd), MSG_DEVICE_TCP, MSG_OP_RECV, &recv, "recv"), 20000);
    EXPECT_EQ(g_deliveries.wait("send"), std::vector<int>{0});
    EXPECT_EQ(g_deliveries.wait("recv"), std::vector<int>{0});
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 4), "ping");

    // A queued receive cancelled through its socket: exactly one callback, MSG_CANCELLED.
    post(op_info(static_cast<u32>(fd), MSG_DEVICE_TCP, MSG_OP_RECV, &recv, "cancelled"));
    // Gives the receive time to be queued. It was posted without a timeout, so only the
    // cancellation can end it.
    usleep(20000);
    on_engine([&] { ASSERT_EQ(cancel_message_by_device_id(static_cast<u32>(fd), MSG_DEVICE_TCP), SUCCESS); });
    EXPECT_EQ(g_deliveries.wait("cancelled"), std::vector<int>{MSG_CANCELLED});
    usleep(50000);
    // With a timeout of 0 this reports what is already recorded; the sleep before it leaves time
    // for a stray second callback.
    EXPECT_EQ(g_deliveries.wait("cancelled", 1, 0).size(), 1u) << "no second callback";
    // Starts at a wrong value so that a call that writes nothing is noticed.
    u32 pending = 9;
    on_engine([&] { peek_operation_count_by_device_id(static_cast<u32>(fd), MSG_DEVICE_TCP, &pending); });
    EXPECT_EQ(pending, 0u);
    yb_close_socket(fd);
}

TEST_F(IoReactorsTest, FileOperationsInOrder) {
    kxm_test::TempDir dir;
    std::string path = dir.file("engine.bin");
    MSG_FILE_OPEN_PARAM open = {const_cast<char*>(path.c_str()), static_cast<u32>(path.size()), 1, 1 << 20, 0};
    struct Opened {
        std::atomic<u32> fd{0};
    };
    // Static because the callback below has no captures, which lets it convert to a plain function
    // pointer; it can still reach static storage.
    static Opened opened;
    MSG_INFO open_info = op_info(0, MSG_DEVICE_FILE, MSG_OP_FILE_OPEN, &open, "open");
    on_engine([&] {
        ASSERT_EQ(post_message(&open_info,
                               [](MSG_INFO* info, int result, i16, u32, u32) {
                                   // The new descriptor arrives in the info, not in the result. It
                                   // is stored before the delivery is recorded, because the test
                                   // thread reads it as soon as its wait returns.
                                   opened.fd = info->device_id;
                                   g_deliveries.add("open", result);
                                   return 0;
                               },
                               1, MSG_WAIT_FOREVER, nullptr),
                  SUCCESS);
    });
    ASSERT_EQ(g_deliveries.wait("open"), std::vector<int>{0});
    u32 fd = opened.fd;
    u8 data[] = "written by the engine";
    u8 back[sizeof data] = {};
    MSG_FILE_RW_PARAM write = {data, sizeof data, 4096, 0, nullptr, 0};
    MSG_FILE_RW_PARAM read = {back, sizeof back, 4096, 0, nullptr, 0};
    // All three are posted without waiting in between. The read finds the text, and its descriptor
    // still open, only if they run in the order posted.
    post(op_info(fd, MSG_DEVICE_FILE, MSG_OP_FILE_WRITE, &write, "write"));
    post(op_info(fd, MSG_DEVICE_FILE, MSG_OP_FILE_READ, &read, "read"));
    post(op_info(fd, MSG_DEVICE_FILE, MSG_OP_FILE_CLOSE, nullptr, "close"));
    EXPECT_EQ(g_deliveries.wait("close"), std::vector<int>{0});
    EXPECT_EQ(g_deliveries.wait("write"), std::vector<int>{0});
    EXPECT_EQ(g_deliveries.wait("read"), std::vector<int>{0});
    EXPECT_STREQ(reinterpret_cast<char*>(back), "written by the engine");
    // The open asked for 1 MiB, and the write ends at 4096 + 22 = 4118, so it does not change the
    // size.
    EXPECT_EQ(kxm_test::read_file_bytes(path).size(), 1u << 20);
}
