// Loopback TCP receive throughput through the engine socket API (the limited receive path with no
// limit set) against a plain blocking recv loop on the same connection, in the same run; and a
// receive under a 100 KB/s download limit for 10 s, reported against its limit.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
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

namespace {

constexpr u32 kChunk = 16384;          // one data unit per receive, as the pipes read
constexpr u32 kPerIteration = 4u << 20;

// A loopback TCP connection whose far end a thread keeps writing into; the near end is the engine's.
class Feed {
public:
    Feed() {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(listener, 1);
        socklen_t len = sizeof sa;
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
        near_ = socket(AF_INET, SOCK_STREAM, 0);
        connect(near_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        far_ = accept(listener, nullptr, nullptr);
        close(listener);
        writer_ = std::thread([this] {
            std::vector<char> data(65536, 'd');
            while (!stop_) {
                if (send(far_, data.data(), data.size(), MSG_NOSIGNAL) < 0) break;
            }
        });
    }
    ~Feed() {
        stop_ = true;
        shutdown(near_, SHUT_RDWR);
        shutdown(far_, SHUT_RDWR);
        writer_.join();
        close(near_);
        close(far_);
    }
    int near() const { return near_; }
    void set_blocking(bool blocking) {
        int flags = fcntl(near_, F_GETFL);
        fcntl(near_, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
    }

private:
    int near_ = -1;
    int far_ = -1;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

void on_engine(void (*body)(void*), void* arg) {
    struct Call {
        void (*body)(void*);
        void* arg;
        std::atomic<bool> done{false};
    } call{body, arg};
    post_message_from_other_thread(
        [](void* p) {
            auto* c = static_cast<Call*>(p);
            c->body(c->arg);
            c->done = true;
        },
        &call);
    while (!call.done) usleep(200);
}

// The engine with its reactors and the socket API, for the whole run.
struct Engine {
    Engine() {
        list_alloctor_init();
        set_alloctor_init();
        map_alloctor_init();
        queue_alloctor_init();
        asyn_frame_set_reactor(ASYN_REACTOR_SOCKET, socket_reactor_ops());
        asyn_frame_set_reactor(ASYN_REACTOR_FILE, fs_reactor_ops());
        asyn_frame_set_reactor(ASYN_REACTOR_LOOKUP, dns_reactor_ops());
        start_asyn_frame([](u32) { return init_socket_proxy_module(); }, 0,
                         [](u32) { return uninit_socket_proxy_module(); }, 0);
    }
    ~Engine() { stop_asyn_frame(); }
};

Engine& engine() {
    static Engine e;
    return e;
}

// One connection for every benchmark, so that both receive loops read the same stream.
Feed& feed() {
    static Feed f;
    return f;
}

// A chain of full 16 KiB receives on the engine thread until `target` bytes have arrived.
struct Chain {
    SOCKET_PROXY_SOCKET socket;
    char buffer[kChunk];
    u64 received = 0;
    u64 target = 0;
    std::atomic<bool> done{false};
    int error = 0;
};

int chain_step(int result, u32, char*, u32 bytes, void* user) {
    auto* c = static_cast<Chain*>(user);
    c->received += bytes;
    if (result != SUCCESS || c->received >= c->target) {
        c->error = result;
        c->done = true;
        return 0;
    }
    int ret = socket_proxy_recv(c->socket, c->buffer, kChunk, chain_step, c);
    if (ret != SUCCESS) {
        c->error = ret;
        c->done = true;
    }
    return 0;
}

void run_chain(Chain* c) {
    c->done = false;
    on_engine([](void* p) {
        auto* chain = static_cast<Chain*>(p);
        socket_proxy_recv(chain->socket, chain->buffer, kChunk, chain_step, chain);
    }, c);
    while (!c->done) usleep(100);
}

void set_limit(u32 download_kb) {
    on_engine([](void* p) { socket_proxy_set_speed_limit(*static_cast<u32*>(p), 0xFFFFFFFFu); }, &download_kb);
}

void BM_SocketApiRecv(benchmark::State& state) {
    engine();
    feed().set_blocking(false);
    set_limit(0xFFFFFFFFu);
    Chain chain;
    chain.socket = static_cast<SOCKET_PROXY_SOCKET>(feed().near());
    for (auto _ : state) {
        chain.target = chain.received + kPerIteration;
        run_chain(&chain);
        if (chain.error != SUCCESS) state.SkipWithError("receive failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(chain.received));
}

void BM_PlainBlockingRecv(benchmark::State& state) {
    engine();
    feed().set_blocking(true);
    std::vector<char> buffer(kChunk);
    u64 received = 0;
    for (auto _ : state) {
        u64 target = received + kPerIteration;
        while (received < target) {
            ssize_t n = recv(feed().near(), buffer.data(), buffer.size(), MSG_WAITALL);
            if (n <= 0) {
                state.SkipWithError("recv failed");
                break;
            }
            received += static_cast<u64>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(received));
}

// 100 KB/s for about 10 s: the achieved rate and its share of the limit.
void BM_LimitedRecv100KBps(benchmark::State& state) {
    engine();
    feed().set_blocking(false);
    const u32 limit_kb = 100;
    set_limit(limit_kb);
    Chain chain;
    chain.socket = static_cast<SOCKET_PROXY_SOCKET>(feed().near());
    double seconds = 0;
    for (auto _ : state) {
        chain.target = chain.received + 10ull * limit_kb * 1024;
        auto start = std::chrono::steady_clock::now();
        run_chain(&chain);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    set_limit(0xFFFFFFFFu);
    double rate = static_cast<double>(chain.received) / seconds;
    state.counters["KB_per_s"] = rate / 1024;
    state.counters["percent_of_limit"] = 100.0 * rate / (limit_kb * 1024.0);
}

}  // namespace

BENCHMARK(BM_SocketApiRecv)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainBlockingRecv)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LimitedRecv100KBps)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);
