// Reactor thread frame. The thread sets its own status to running, then to stopping and finished
// when its loop returns; the starter only waits for those words.

#include "async/reactor_thread.h"

#include "platform/errors.h"
#include "platform/os_init.h"

namespace {

void* reactor_thread_main(void* arg) {
    auto* t = static_cast<REACTOR_THREAD*>(arg);
    yb_ignore_signal();
    t->status.store(THREAD_RUNNING, std::memory_order_release);
    int rc = t->loop(t->arg);
    if (rc != SUCCESS) {
        t->exit_code.store(rc, std::memory_order_relaxed);
        set_critical_error(rc);
    }
    t->ended.store(true, std::memory_order_release);
    t->status.store(THREAD_STOPPING, std::memory_order_release);
    finished_thread(&t->status);
    return nullptr;
}

}  // namespace

int reactor_thread_start(REACTOR_THREAD* t, int (*loop)(void*), void* arg, u32 stack_size) {
    t->loop = loop;
    t->arg = arg;
    t->ended.store(false, std::memory_order_relaxed);
    t->exit_code.store(SUCCESS, std::memory_order_relaxed);
    return device_reactor_start_thread(&t->status, reactor_thread_main, stack_size, t, &t->thread_id);
}

bool reactor_thread_running(const REACTOR_THREAD* t) {
    return t->status.load(std::memory_order_acquire) == THREAD_RUNNING;
}

int reactor_thread_stop(REACTOR_THREAD* t, DEVICE_REACTOR* r, u32 wake_notice) {
    // A thread that ended on its own would never answer the stop request: join it directly.
    if (t->ended.load(std::memory_order_acquire)) yb_finish_task(t->thread_id);
    else device_reactor_stop_thread(r, &t->status, wake_notice, t->thread_id);
    MSG* dropped = nullptr;
    do {
        pop_complete_event(r, &dropped);
    } while (dropped != nullptr);
    t->thread_id = 0;
    return SUCCESS;
}
