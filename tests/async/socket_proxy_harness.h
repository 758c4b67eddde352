// Test harness of the socket API and speed limiter suites: an engine with the three reactors and
// the socket API module, a way to run code on the engine thread, callbacks that record what they
// got (and whether they ran inside an API call), and a canned resolver for the lookup thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "async/dns_reactor.h"
#include "async/engine_loop.h"
#include "async/fs_reactor.h"
#include "async/socket_proxy.h"
#include "async/socket_reactor.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/map.h"
#include "platform/queue.h"
#include "platform/set.h"
#include "tests/support/test_support.h"

namespace kxm_test {

struct Completion {
    std::string tag;
    int result = 0;
    u32 pending = 0;
    u32 bytes = 0;
    SOCKET_ADDRESS sender = {};
    bool had_sender = false;
    bool inside_call = false;  // ran while an API call was still on the stack
};

class Completions {
public:
    void add(Completion c) {
        std::lock_guard<std::mutex> hold(lock_);
        seen_.push_back(std::move(c));
        changed_.notify_all();
    }
    // The first `count` completions of `tag`, waiting up to timeout_ms for them.
    std::vector<Completion> wait(const std::string& tag, size_t count = 1, int timeout_ms = 10000) {
        std::unique_lock<std::mutex> hold(lock_);
        std::vector<Completion> found;
        changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
            found.clear();
            for (auto& c : seen_)
                if (c.tag == tag) found.push_back(c);
            return found.size() >= count;
        });
        return found;
    }
    std::vector<Completion> all() {
        std::lock_guard<std::mutex> hold(lock_);
        return seen_;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(lock_);
        seen_.clear();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Completion> seen_;
};

inline Completions g_completions;
inline bool g_inside_call = false;  // engine thread only

// Callbacks: `user` is the tag as a C string that outlives the operation.
inline int on_connect(int result, u32 pending, void* user) {
    g_completions.add({static_cast<const char*>(user), result, pending, 0, {}, false, g_inside_call});
    return 0;
}
inline std::atomic<u32> g_accepted{0xFFFFFFFFu};
inline int on_accept(int result, u32 pending, SOCKET_PROXY_SOCKET accepted, void* user) {
    g_accepted = accepted;
    g_completions.add({static_cast<const char*>(user), result, pending, 0, {}, false, g_inside_call});
    return 0;
}
inline int on_send(int result, u32 pending, const char*, u32 sent, void* user) {
    g_completions.add({static_cast<const char*>(user), result, pending, sent, {}, false, g_inside_call});
    return 0;
}
inline int on_recv(int result, u32 pending, char*, u32 received, void* user) {
    g_completions.add({static_cast<const char*>(user), result, pending, received, {}, false, g_inside_call});
    return 0;
}
inline int on_recvfrom(int result, u32 pending, char*, u32 received, SOCKET_ADDRESS* sender, void* user) {
    Completion c{static_cast<const char*>(user), result, pending, received, {}, sender != nullptr, g_inside_call};
    if (sender != nullptr) c.sender = *sender;
    g_completions.add(c);
    return 0;
}

// Runs `body` on the engine thread and waits for it.
inline void on_engine(std::function<void()> body) {
    struct Call {
        std::function<void()> body;
        std::atomic<bool> done{false};
    } call{std::move(body), {}};
    ASSERT_EQ(post_message_from_other_thread(
                  [](void* arg) {
                      auto* c = static_cast<Call*>(arg);
                      c->body();
                      c->done = true;
                  },
                  &call),
              SUCCESS);
    while (!call.done) usleep(500);
}

// Runs one API call on the engine thread with g_inside_call set; its result.
inline int api(std::function<int()> call) {
    int result = -12345;
    on_engine([&] {
        g_inside_call = true;
        result = call();
        g_inside_call = false;
    });
    return result;
}

// Canned answers for the lookup thread: name -> dotted address; other names find nothing. A name
// in `stalled` blocks its lookup until release().
class CannedResolver {
public:
    static CannedResolver& get() {
        static CannedResolver r;
        return r;
    }
    void reset() {
        std::lock_guard<std::mutex> hold(lock_);
        answers_.clear();
        calls_.clear();
        stalled_.clear();
    }
    void answer(const std::string& name, const char* dotted) {
        std::lock_guard<std::mutex> hold(lock_);
        answers_[name] = inet_addr(dotted);
    }
    void stall(const std::string& name) {
        std::lock_guard<std::mutex> hold(lock_);
        stalled_[name] = true;
    }
    void release() {
        std::lock_guard<std::mutex> hold(lock_);
        stalled_.clear();
        changed_.notify_all();
    }
    int calls(const std::string& name) {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_[name];
    }
    static int resolve(const char* name, u32* addresses, u32 capacity, u32* out_count) {
        CannedResolver& r = get();
        std::unique_lock<std::mutex> hold(r.lock_);
        ++r.calls_[name];
        r.changed_.wait_for(hold, std::chrono::seconds(20), [&] { return !r.stalled_.count(name); });
        auto it = r.answers_.find(name);
        if (it == r.answers_.end() || capacity == 0) return -1;
        addresses[0] = it->second;
        *out_count = 1;
        return 0;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, u32> answers_;
    std::map<std::string, int> calls_;
    std::map<std::string, bool> stalled_;
};

// An engine with the reactors and the socket API module, for one test.
class SocketProxyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        list_alloctor_init();
        set_alloctor_init();
        map_alloctor_init();
        queue_alloctor_init();
        g_completions.clear();
        CannedResolver::get().reset();
        dns_set_resolver_for_test(CannedResolver::resolve);
        fds_before_ = open_descriptor_count();
        ASSERT_EQ(asyn_frame_set_reactor(ASYN_REACTOR_SOCKET, socket_reactor_ops()), SUCCESS);
        ASSERT_EQ(asyn_frame_set_reactor(ASYN_REACTOR_FILE, fs_reactor_ops()), SUCCESS);
        ASSERT_EQ(asyn_frame_set_reactor(ASYN_REACTOR_LOOKUP, dns_reactor_ops()), SUCCESS);
        ASSERT_EQ(start_asyn_frame([](u32) { return init_socket_proxy_module(); }, 0,
                                   [](u32) { return uninit_socket_proxy_module(); }, 0),
                  SUCCESS);
    }
    void TearDown() override {
        CannedResolver::get().release();
        EXPECT_EQ(stop_asyn_frame(), SUCCESS);
        EXPECT_EQ(asyn_frame_live_message_count(), 0u);
        for (u32 kind = 0; kind < ASYN_REACTOR_KIND_COUNT; ++kind) asyn_frame_set_reactor(kind, nullptr);
        dns_set_resolver_for_test(nullptr);
        socket_proxy_set_common_hosts_for_test(nullptr, 0);
        socket_proxy_set_seconds_clock_for_test(nullptr);
        EXPECT_EQ(open_descriptor_count(), fds_before_) << "descriptor leak";
    }
    SOCKET_PROXY_SOCKET make_socket(int type) {
        SOCKET_PROXY_SOCKET s = 0;
        EXPECT_EQ(api([&] { return socket_proxy_create(&s, type); }), SUCCESS);
        return s;
    }
    void close_socket(SOCKET_PROXY_SOCKET s) {
        EXPECT_EQ(api([&] { return socket_proxy_close(s); }), SUCCESS);
    }
    u32 pending(SOCKET_PROXY_SOCKET s, u16 type) {
        u32 count = 99;
        on_engine([&] { EXPECT_EQ(socket_proxy_peek_op_count(s, type, &count), SUCCESS); });
        return count;
    }
    int fds_before_ = 0;
};

}  // namespace kxm_test
