// Stand-in for the file-system reactor, for the engine-core tests and benchmarks: one thread on the
// reactor base that runs each registered file message through the operation handlers and completes
// it, so completions come back in posting order. Install kFileReactorDouble with
// asyn_frame_set_reactor(ASYN_REACTOR_FILE, ...) before start_asyn_frame. A test may hold the digest
// messages back, in their order, while reads and writes run on, as a busy hash thread would; the
// double counts the reads it ran.
// Also on_engine: run a function on the engine thread from another thread and wait for it.
#pragma once

#include <atomic>
#include <deque>
#include <functional>

#include "async/engine_loop.h"
#include "async/op_handlers.h"
#include "async/reactor.h"
#include "platform/errors.h"
#include "platform/thread.h"

namespace kxm_test {

struct FileReactorDouble {
    DEVICE_REACTOR base;
    THREAD_STATUS status{THREAD_FINISHED};
    u32 thread = 0;
    std::atomic<bool> hold_hashes{false};  // set by a test: digest messages wait until it is cleared
    std::atomic<u32> held_count{0};        // digest messages waiting
    std::atomic<u32> reads{0};             // read messages run
    std::deque<MSG*> held;                 // the double's thread only
};
inline FileReactorDouble g_file_reactor;

inline void file_reactor_double_run(MSG* m) {
    if (m->info.operation_type == MSG_OP_FILE_READ) g_file_reactor.reads.fetch_add(1);
    int done = 1;
    int result = handle_msg(m, &done);
    notice_complete_event(&g_file_reactor.base, result, m);
}

// The held digests run once the test lets them go, or at the latest when the thread stops.
inline void file_reactor_double_release(bool stopping) {
    FileReactorDouble& r = g_file_reactor;
    if (r.hold_hashes.load() && !stopping) return;
    for (; !r.held.empty(); r.held.pop_front()) {
        file_reactor_double_run(r.held.front());
        r.held_count.fetch_sub(1);
    }
}

inline void* file_reactor_double_thread(void*) {
    FileReactorDouble& r = g_file_reactor;
    r.status.store(THREAD_RUNNING);
    SELECTOR* wait = nullptr;
    create_waitable_container(&wait);
    add_notice_handle(wait, r.base.register_queue.notice_read);
    while (r.status.load() == THREAD_RUNNING) {
        u32 ready[1];
        wait_for_notice(wait, 1, ready, 5);
        file_reactor_double_release(false);
        MSG* m = nullptr;
        while (pop_register_event_with_lock(&r.base, &m) == SUCCESS && m != nullptr) {
            if (m->info.operation_type == MSG_OP_FILE_HASH && (r.hold_hashes.load() || !r.held.empty())) {
                r.held.push_back(m);
                r.held_count.fetch_add(1);
                continue;
            }
            file_reactor_double_run(m);
        }
    }
    file_reactor_double_release(true);
    destory_waitable_container(wait);
    r.status.store(THREAD_STOPPING);
    finished_thread(&r.status);
    return nullptr;
}

inline const ASYN_REACTOR_OPS kFileReactorDouble = {
    [] {
        g_file_reactor.hold_hashes.store(false);  // a test that failed midway holds nothing for the next
        g_file_reactor.reads.store(0);
        int ret = device_reactor_init(&g_file_reactor.base);
        if (ret != SUCCESS) return ret;
        return device_reactor_start_thread(&g_file_reactor.status, file_reactor_double_thread, 0, nullptr,
                                           &g_file_reactor.thread);
    },
    [] {
        device_reactor_stop_thread(&g_file_reactor.base, &g_file_reactor.status,
                                   g_file_reactor.base.register_queue.notice_write, g_file_reactor.thread);
        return device_reactor_uninit(&g_file_reactor.base);
    },
    [](u32* out, u32 max, u32* count) {
        *count = 0;
        if (max > 0) out[(*count)++] = g_file_reactor.base.completion_queue.notice_read;
        return static_cast<int>(SUCCESS);
    },
    [](MSG* m) {
        QUEUE_NODE* node = nullptr;
        int ret = register_event(&g_file_reactor.base.register_queue, m, &node);
        m->reactor_link = node;
        return ret;
    },
    [](MSG* m, u8 state) {
        return unregister_event_immediately(&g_file_reactor.base, m, state,
                                            static_cast<QUEUE_NODE*>(m->reactor_link));
    },
    [](MSG** out) { return pop_complete_event(&g_file_reactor.base, out); },
    nullptr,
    nullptr,
};

struct EngineCall {
    std::function<void()> body;
    SEVENT done;
};
inline void run_engine_call(void* arg) {
    auto* call = static_cast<EngineCall*>(arg);
    call->body();
    signal_sevent_handle(&call->done);
}
// Runs body on the engine thread and waits for it; false when it could not be posted.
inline bool on_engine(std::function<void()> body) {
    EngineCall call{std::move(body), {}};
    init_simple_event(&call.done);
    bool posted = post_message_from_other_thread(run_engine_call, &call) == SUCCESS;
    if (posted) wait_sevent_handle(&call.done);
    uninit_simple_event(&call.done);
    return posted;
}

// Polls pred on the engine thread every 10 ms until it holds (at most about 20 s).
inline bool eventually_on_engine(std::function<bool()> pred) {
    for (int i = 0; i < 2000; ++i) {
        bool ok = false;
        if (!on_engine([&] { ok = pred(); })) return false;
        if (ok) return true;
        yb_sleep(10);
    }
    return false;
}

}  // namespace kxm_test
