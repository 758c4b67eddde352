// Loopback TCP receive throughput through the engine socket API (the limited receive path with no
// limit set, 16 KiB full receives as the pipes read) against plain receive loops on the same
// connections, in the same run:
//   - one connection: the socket API against a blocking recv loop;
//   - five connections at once: the socket API against one epoll loop over the five on one thread;
//   - both again in a child process pinned to CPU 0 (as `taskset -c 0` does; a box has one or two);
//   - CPU seconds per GiB of the receiving side (the process less its feeder threads);
//   - a receive under a 100 KB/s download limit for 10 s, against its limit.
// Each line gives both sides, their ratio and the load average, so that runs on a loaded machine
// can be compared. Options: --seconds=N (per measurement, default 2), --no-limited, --pinned
// (what the child runs).

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/dns_reactor.h"
#include "async/engine_loop.h"
#include "async/fs_reactor.h"
#include "async/socket_proxy.h"
#include "async/socket_reactor.h"
#include "bench/bench_support.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/map.h"
#include "platform/queue.h"
#include "platform/set.h"

extern char** environ;

namespace {

constexpr u32 kChunk = 16384;  // one data unit per receive, as the pipes read
constexpr int kConnections = 5;
double g_seconds = 2.0;

// A loopback TCP connection whose far end a thread keeps writing into; the near end is the reader's.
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
        pthread_getcpuclockid(writer_.native_handle(), &writer_clock_);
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
    double writer_cpu() const { return bench_clock_seconds(writer_clock_); }

private:
    int near_ = -1;
    int far_ = -1;
    std::atomic<bool> stop_{false};
    std::thread writer_;
    clockid_t writer_clock_ = CLOCK_MONOTONIC;
};

std::vector<std::unique_ptr<Feed>>& feeds() {
    static std::vector<std::unique_ptr<Feed>> all;
    return all;
}

// CPU of the whole process less the feeder threads: the receiving side, whichever it is.
double reader_cpu() {
    double cpu = bench_clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (auto& f : feeds()) cpu -= f->writer_cpu();
    return cpu;
}

struct Result {
    double bytes = 0;
    double wall = 0;
    double cpu = 0;
    bool failed = false;
    double rate() const { return bytes / wall; }
    double cpu_per_gib() const { return cpu / (bytes / (1024.0 * 1024 * 1024)); }
};

template <typename BODY>
Result measure(BODY body) {
    Result r;
    double wall = bench_now();
    double cpu = reader_cpu();
    r.failed = !body(&r.bytes);
    r.wall = bench_now() - wall;
    r.cpu = reader_cpu() - cpu;
    return r;
}

// ---- the engine side ----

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

void start_engine() {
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

// Chains of full 16 KiB receives on the engine thread, one per connection, until asked to stop.
struct Chains;
struct Chain {
    Chains* owner;
    SOCKET_PROXY_SOCKET socket;
    char buffer[kChunk];
    double received = 0;
    int error = 0;
};
struct Chains {
    std::vector<std::unique_ptr<Chain>> chains;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable all_done;
    int running = 0;
};

void chain_finished(Chain* c, int error) {
    c->error = error;
    std::lock_guard<std::mutex> hold(c->owner->lock);
    if (--c->owner->running == 0) c->owner->all_done.notify_one();
}

int chain_step(int result, u32, char*, u32 bytes, void* user) {
    auto* c = static_cast<Chain*>(user);
    c->received += bytes;
    if (result != SUCCESS || c->owner->stop.load(std::memory_order_relaxed)) {
        chain_finished(c, result);
        return 0;
    }
    int ret = socket_proxy_recv(c->socket, c->buffer, kChunk, chain_step, c);
    if (ret != SUCCESS) chain_finished(c, ret);
    return 0;
}

// All chains for g_seconds; the main thread sleeps meanwhile.
bool run_chains(int count, double* bytes) {
    Chains all;
    for (int i = 0; i < count; ++i) {
        all.chains.push_back(std::make_unique<Chain>());
        all.chains.back()->owner = &all;
        all.chains.back()->socket = static_cast<SOCKET_PROXY_SOCKET>(feeds()[i]->near());
        feeds()[i]->set_blocking(false);
    }
    all.running = count;
    on_engine([](void* p) {
        for (auto& c : static_cast<Chains*>(p)->chains) socket_proxy_recv(c->socket, c->buffer, kChunk, chain_step, c.get());
    }, &all);
    usleep(static_cast<useconds_t>(g_seconds * 1e6));
    all.stop = true;
    std::unique_lock<std::mutex> hold(all.lock);
    all.all_done.wait(hold, [&] { return all.running == 0; });
    bool ok = true;
    for (auto& c : all.chains) {
        *bytes += c->received;
        ok = ok && c->error == SUCCESS;
    }
    return ok;
}

void set_limit(u32 download_kb) {
    on_engine([](void* p) { socket_proxy_set_speed_limit(*static_cast<u32*>(p), 0xFFFFFFFFu); }, &download_kb);
}

// ---- the plain side ----

bool plain_blocking_recv(double* bytes) {
    Feed& feed = *feeds()[0];
    feed.set_blocking(true);
    std::vector<char> buffer(kChunk);
    double deadline = bench_now() + g_seconds;
    for (int i = 0;; ++i) {
        ssize_t n = recv(feed.near(), buffer.data(), buffer.size(), MSG_WAITALL);
        if (n <= 0) return false;
        *bytes += static_cast<double>(n);
        if ((i & 63) == 0 && bench_now() >= deadline) return true;
    }
}

// One thread, one level-triggered epoll over the connections, one 16 KiB receive per ready socket.
bool plain_epoll_loop(int count, double* bytes) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i) {
        feeds()[i]->set_blocking(false);
        epoll_event event = {};
        event.events = EPOLLIN;
        event.data.fd = feeds()[i]->near();
        epoll_ctl(ep, EPOLL_CTL_ADD, feeds()[i]->near(), &event);
    }
    std::vector<char> buffer(kChunk);
    epoll_event ready[kConnections];
    double deadline = bench_now() + g_seconds;
    bool ok = true;
    for (int round = 0; ok; ++round) {
        int n = epoll_wait(ep, ready, count, -1);
        for (int i = 0; i < n; ++i) {
            ssize_t got = recv(ready[i].data.fd, buffer.data(), buffer.size(), 0);
            if (got > 0) *bytes += static_cast<double>(got);
            else if (got == 0 || errno != EAGAIN) ok = false;
        }
        if ((round & 63) == 0 && bench_now() >= deadline) break;
    }
    close(ep);
    return ok;
}

// ---- report ----

void report(const char* what, const Result& api, const Result& plain) {
    printf("%-28s api %8.1f MB/s %6.2f cpu-s/GiB | plain %8.1f MB/s %6.2f cpu-s/GiB | ratio %.2fx cpu %.2fx | load %s%s\n",
           what, api.rate() / 1e6, api.cpu_per_gib(), plain.rate() / 1e6, plain.cpu_per_gib(),
           api.rate() / plain.rate(), api.cpu_per_gib() / plain.cpu_per_gib(), bench_load_average().c_str(),
           api.failed || plain.failed ? " FAILED" : "");
    fflush(stdout);
}

void throughput(const char* mode) {
    std::string one = std::string("one connection") + mode;
    std::string five = std::string("five connections") + mode;
    // A short warm-up of each path, then the measurements.
    double g = g_seconds;
    g_seconds = 0.3;
    measure([](double* b) { return run_chains(1, b); });
    measure([](double* b) { return plain_blocking_recv(b); });
    g_seconds = g;
    Result api1 = measure([](double* b) { return run_chains(1, b); });
    Result plain1 = measure([](double* b) { return plain_blocking_recv(b); });
    report(one.c_str(), api1, plain1);
    Result api5 = measure([](double* b) { return run_chains(kConnections, b); });
    Result plain5 = measure([](double* b) { return plain_epoll_loop(kConnections, b); });
    report(five.c_str(), api5, plain5);
}

// 100 KB/s for about 10 s: the achieved rate and its share of the limit.
void limited() {
    const u32 limit_kb = 100;
    set_limit(limit_kb);
    double g = g_seconds;
    g_seconds = 10;
    Result r = measure([](double* b) { return run_chains(1, b); });
    g_seconds = g;
    set_limit(0xFFFFFFFFu);
    printf("%-28s %.1f KB/s, %.1f %% of the limit%s\n", "limited receive 100 KB/s", r.rate() / 1024,
           100.0 * r.rate() / (limit_kb * 1024.0), r.failed ? " FAILED" : "");
    fflush(stdout);
}

bool pin_to_cpu0() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

void run_pinned_child(char* self, const std::vector<std::string>& options) {
    std::vector<std::string> args = {self, "--pinned"};
    for (const auto& o : options) args.push_back(o);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
        printf("pinned run could not be started\n");
        return;
    }
    int status = 0;
    waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    bool pinned = false;
    bool with_limited = true;
    std::vector<std::string> pass_on;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--pinned") == 0) {
            pinned = true;
        } else if (strcmp(argv[i], "--no-limited") == 0) {
            with_limited = false;
        } else if (strncmp(argv[i], "--seconds=", 10) == 0) {
            g_seconds = atof(argv[i] + 10);
            pass_on.push_back(argv[i]);
        }
    }
    // Before any thread exists, so that every thread of the process inherits the one CPU.
    if (pinned && !pin_to_cpu0()) {
        printf("cannot pin to CPU 0\n");
        return 1;
    }
    if (!pinned) printf("socket_proxy_bench: %.1f s per measurement, %u-byte receives, %ld CPUs online\n", g_seconds,
                        kChunk, sysconf(_SC_NPROCESSORS_ONLN));
    for (int i = 0; i < kConnections; ++i) feeds().push_back(std::make_unique<Feed>());
    start_engine();
    set_limit(0xFFFFFFFFu);
    throughput(pinned ? ", pinned to CPU 0" : "");
    if (!pinned && with_limited) limited();
    stop_asyn_frame();
    feeds().clear();
    if (!pinned) run_pinned_child(argv[0], pass_on);
    return 0;
}
