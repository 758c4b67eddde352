// Test harness of the socket API and speed limiter suites: an engine with the three reactors and
// the socket API module, a way to run code on the engine thread, callbacks that record what they
// got (and whether they ran inside an API call), a canned resolver for the lookup thread, and a
// python3 stand-in for an HTTP proxy.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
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
#include "platform/net_info.h"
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

// A python3 stand-in for an HTTP proxy on 127.0.0.1, one listener per behaviour. Each reads the
// request head up to the empty line first.
//   relay:  "CONNECT host:port" to a 127.x.x.x host: 200 and then the bytes both ways, or 502 when the
//           target refuses (any other host is refused too, so nothing leaves the loopback network);
//   mirror: 200, then the request head it got as the first bytes of the stream, then an echo;
//   silent: never answers;
//   the canned ones: a fixed answer, then silence until the client goes.
class ProxyStandIn {
public:
    enum Listener { RELAY, MIRROR, SILENT, ANSWER_407, ANSWER_NOT_HTTP, ANSWER_CLOSE, ANSWER_ENDLESS_HEAD, COUNT };
    explicit ProxyStandIn(u32 lifetime_seconds = 60) : server_(kProgram, lifetime_seconds) {
        std::istringstream line(server_.first_line());
        for (u16& port : ports_) line >> port;
    }
    bool ok() const { return ports_[COUNT - 1] != 0; }
    u16 port(Listener l) const { return ports_[l]; }  // host order

private:
    static constexpr const char* kProgram = R"(
import socket, sys, threading

def read_head(conn):
    head = b''
    while b'\r\n\r\n' not in head:
        data = conn.recv(1)
        if not data:
            return None
        head += data
    return head

def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

def wait_close(conn):
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass

def relay(conn, head):
    target = head.split(b' ')[1].decode()
    host, port = target.rsplit(':', 1)
    if not host.startswith('127.'):
        conn.sendall(b'HTTP/1.1 502 Bad Gateway\r\n\r\n')
        return
    try:
        up = socket.create_connection((host, int(port)), 5)
    except OSError:
        conn.sendall(b'HTTP/1.1 502 Bad Gateway\r\n\r\n')
        return
    conn.sendall(b'HTTP/1.1 200 Connection established\r\n\r\n')
    threading.Thread(target=pump, args=(up, conn), daemon=True).start()
    pump(conn, up)

def mirror(conn, head):
    conn.sendall(b'HTTP/1.0 200 OK\r\nProxy-agent: stand-in\r\n\r\n' + head)
    pump(conn, conn)

def canned(answer, close):
    def serve(conn, head):
        conn.sendall(answer)
        if not close:
            wait_close(conn)
    return serve

def silent(conn, head):
    wait_close(conn)

def client(conn, serve):
    with conn:
        head = read_head(conn)
        if head is not None:
            serve(conn, head)

def accept_loop(listener, serve):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=client, args=(conn, serve), daemon=True).start()

behaviours = [relay, mirror, silent,
              canned(b'HTTP/1.1 407 Proxy Authentication Required\r\n\r\n', False),
              canned(b'SSH-2.0-OpenSSH_9.0\r\n\r\n', False),
              canned(b'', True),
              canned(b'HTTP/1.1 200 OK\r\nX-Filler: ' + b'a' * 2000, False)]
ports = []
for serve in behaviours:
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', 0))
    listener.listen(16)
    ports.append(str(listener.getsockname()[1]))
    threading.Thread(target=accept_loop, args=(listener, serve), daemon=True).start()
print(' '.join(ports), flush=True)
ender = threading.Thread(target=sys.stdin.read, daemon=True)
ender.start()
ender.join(float(sys.argv[1]))
)";
    Python3Server server_;
    u16 ports_[COUNT] = {};
};

// Makes 127.0.0.1:port the HTTP proxy while it lives; the unset proxy again afterwards.
class ScopedProxy {
public:
    explicit ScopedProxy(u16 port_host_order) { yb_set_proxy(htonl(INADDR_LOOPBACK), port_host_order); }
    ~ScopedProxy() { yb_set_proxy(0, 80); }
    ScopedProxy(const ScopedProxy&) = delete;
    ScopedProxy& operator=(const ScopedProxy&) = delete;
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
