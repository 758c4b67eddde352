// Threads and their u32 ids. Each thread learns its id from a thread-local word set by the start
// trampoline (or taken from a counter the first time a foreign thread asks); a joinable-thread
// table maps ids back to pthread_t for yb_finish_task.

#include "platform/thread.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "platform/errors.h"

namespace {

// Starts, names, joins and pauses threads on top of pthreads, and wraps the mutex and condition
// calls. A creator hands a heap record to the new thread and enters its handle in a table under
// one lock; joining or detaching takes that entry out again, so a handle leaves the table once.
// Stopping is cooperative: the ending thread stores a finished status word and the waiter polls it
// for a bounded time. Suspending is cooperative too, since a thread blocks only when it reaches
// its own check call.
constexpr int kJoinSlots = 64;
constexpr int kWaitPolls = 500;
constexpr u32 kWaitPollMs = 20;

struct JoinEntry {
    u32 id;
    pthread_t handle;
};

// Guards g_joinable, g_recorded_ids and g_recorded_count.
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
JoinEntry g_joinable[kJoinSlots];
u32 g_recorded_ids[YB_MAX_RECORDED_THREADS];
u32 g_recorded_count = 0;

std::atomic<u32> g_next_id{1};
thread_local u32 t_self_id = 0;
std::atomic<yb_notice_sender_fn> g_notice_sender{nullptr};

struct StartRecord {
    void* (*entry)(void*);
    void* arg;
    u32 id;
};

// Copies the heap record and frees it before running the entry, which may never return. The id is
// set first, so code inside the entry already sees the id its creator was given.
void* start_trampoline(void* raw) {
    StartRecord start = *static_cast<StartRecord*>(raw);
    free(raw);
    t_self_id = start.id;
    return start.entry(start.arg);
}

// Relaxed order is enough because only the uniqueness of the number matters. When the counter
// wraps, the value after 0xFFFFFFFF is 0, so a second step is taken and 1 is returned.
u32 take_id() {
    u32 id = g_next_id.fetch_add(1, std::memory_order_relaxed);
    if (id == 0) id = g_next_id.fetch_add(1, std::memory_order_relaxed);  // 0 means "no thread"
    return id;
}

// Caller holds g_table_lock.
void remember_thread(u32 id, pthread_t handle) {
    for (auto& slot : g_joinable) {
        if (slot.id == 0) {
            slot.id = id;
            slot.handle = handle;
            break;
        }
    }
    if (g_recorded_count < YB_MAX_RECORDED_THREADS) g_recorded_ids[g_recorded_count++] = id;
}

// Finds and clears the entry in one locked step, so of two callers with the same thread id only
// one gets the handle.
bool take_joinable(u32 id, pthread_t* handle) {
    pthread_mutex_lock(&g_table_lock);
    bool found = false;
    for (auto& slot : g_joinable) {
        if (slot.id == id) {
            *handle = slot.handle;
            slot.id = 0;
            found = true;
            break;
        }
    }
    pthread_mutex_unlock(&g_table_lock);
    return found;
}

}  // namespace

// The default replaces 0 before scaling: a request of 0 gives 0x10000, or 0x80000 in a sanitizer
// build.
u32 yb_effective_stack_size(u32 stack_size) {
    if (stack_size == 0) stack_size = YB_DEFAULT_STACK_SIZE;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    stack_size *= 8;  // instrumented frames are several times larger
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    stack_size *= 8;
#endif
#endif
    return stack_size;
}

int yb_create_task(void* (*entry)(void*), u32 stack_size, void* arg, u32* out_id) {
    auto* start = static_cast<StartRecord*>(malloc(sizeof(StartRecord)));
    if (start == nullptr) return ENOMEM;
    start->entry = entry;
    start->arg = arg;
    start->id = take_id();
    // Kept in a local because the new thread may free the record as soon as it starts.
    const u32 id = start->id;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int ret = pthread_attr_setstacksize(&attr, yb_effective_stack_size(stack_size));
    pthread_t handle;
    // Held until the thread is recorded: a thread that detaches itself at once must find its entry.
    pthread_mutex_lock(&g_table_lock);
    if (ret == 0) ret = pthread_create(&handle, &attr, start_trampoline, start);
    if (ret == 0) remember_thread(id, handle);
    pthread_mutex_unlock(&g_table_lock);
    pthread_attr_destroy(&attr);
    if (ret != 0) {
        // The thread never started here, so the record still belongs to this function.
        free(start);
        return yb_pass_up(ret);
    }
    if (out_id != nullptr) *out_id = id;
    return SUCCESS;
}

int yb_finish_task(u32 id) {
    if (id == yb_get_self_taskid()) {
        pthread_mutex_lock(&g_table_lock);
        if (g_recorded_count > 0) --g_recorded_count;
        pthread_mutex_unlock(&g_table_lock);
        return -1;
    }
    pthread_t handle;
    // The table lock is released again before the join, which can block for as long as the thread
    // runs; other threads can still be created or detached meanwhile.
    if (!take_joinable(id, &handle)) return ESRCH;
    return pthread_join(handle, nullptr);
}

// The count is the full one even when the copy is cut: with 3 ids and max_bytes 8, the count is 3
// and two ids are copied. A null out_ids asks for the count alone.
int yb_get_task_ids(u32* out_count, u32 max_bytes, u32* out_ids) {
    pthread_mutex_lock(&g_table_lock);
    *out_count = g_recorded_count;
    u32 bytes = g_recorded_count * sizeof(u32);
    if (bytes > max_bytes) bytes = max_bytes;
    if (out_ids != nullptr) memcpy(out_ids, g_recorded_ids, bytes);
    pthread_mutex_unlock(&g_table_lock);
    return SUCCESS;
}

// A thread not started by the trampoline gets its id here on first use and keeps it; it has no
// entry in the joinable table.
u32 yb_get_self_taskid(void) {
    if (t_self_id == 0) t_self_id = take_id();
    return t_self_id;
}

int yb_is_target_thread(u32 id) {
    return id != 0 && id == yb_get_self_taskid() ? 1 : 0;
}

int yb_pthread_detach(void) {
    pthread_t self = pthread_self();
    u32 id = yb_get_self_taskid();
    pthread_t ignored;
    take_joinable(id, &ignored);  // a detached thread can no longer be joined
    return pthread_detach(self);
}

int yb_ignore_signal(void) {
    // The disposition is process-wide, so one call covers every thread.
    signal(SIGPIPE, SIG_IGN);
    return SUCCESS;
}

int yb_sleep(u32 ms) {
    // 1500 ms becomes 1 s and 500000000 ns, keeping the nanosecond part below one second.
    struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the remaining time back into left, so the retry sleeps only
    // the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return SUCCESS;
}

int yb_init_task_lock(TASK_LOCK* lock) { return pthread_mutex_init(lock, nullptr); }
int yb_uninit_task_lock(TASK_LOCK* lock) { return pthread_mutex_destroy(lock); }
int yb_task_lock(TASK_LOCK* lock) { return pthread_mutex_lock(lock); }
int yb_task_trylock(TASK_LOCK* lock) { return pthread_mutex_trylock(lock); }
int yb_task_unlock(TASK_LOCK* lock) { return pthread_mutex_unlock(lock); }
int yb_init_task_cond(TASK_COND* cond) { return pthread_cond_init(cond, nullptr); }
int yb_uninit_task_cond(TASK_COND* cond) { return pthread_cond_destroy(cond); }
int yb_task_cond_wait(TASK_COND* cond, TASK_LOCK* lock) { return pthread_cond_wait(cond, lock); }
int yb_task_cond_signal(TASK_COND* cond) { return pthread_cond_signal(cond); }

int finished_thread(THREAD_STATUS* status) {
    // Release pairs with the acquire loads in wait_thread: a waiter that reads the finished value
    // also sees what the thread wrote before it.
    status->store(THREAD_FINISHED, std::memory_order_release);
    return SUCCESS;
}

void yb_set_notice_sender(yb_notice_sender_fn sender) {
    g_notice_sender.store(sender, std::memory_order_release);
}

// Gives up after about 10 s (500 polls of 20 ms), and the result does not tell that from a
// finished thread; a caller that must know reads the status word itself.
int wait_thread(THREAD_STATUS* status, u32 notice) {
    for (int poll = 0; poll < kWaitPolls; ++poll) {
        // Without a notice the sleep comes before the test, so even a finished thread costs one 20
        // ms poll.
        if (notice == 0) {
            yb_sleep(kWaitPollMs);
            if (status->load(std::memory_order_acquire) == THREAD_FINISHED) return SUCCESS;
            continue;
        }
        int word = status->load(std::memory_order_acquire);
        if (word == THREAD_FINISHED) return SUCCESS;
        if (word == THREAD_STOP_REQUESTED) {
            // The thread may be blocked in its wait and miss the stop request without a wake-up.
            if (auto send = g_notice_sender.load(std::memory_order_acquire)) send(notice);
        }
        yb_sleep(kWaitPollMs);
    }
    return SUCCESS;
}

int thread_suspend_init(SUSPEND_DATA* data) {
    data->suspend_requested = 0;
    data->suspended = 0;
    if (pthread_mutex_init(&data->lock, nullptr) != 0) return -1;
    if (pthread_cond_init(&data->cond, nullptr) != 0) {
        // Undoes the first step, so a failed init leaves no live mutex behind.
        pthread_mutex_destroy(&data->lock);
        return -1;
    }
    return SUCCESS;
}

int thread_suspend_uninit(SUSPEND_DATA* data) {
    pthread_mutex_destroy(&data->lock);
    pthread_cond_destroy(&data->cond);
    return SUCCESS;
}

// Consumes the request and blocks under the same lock, so one request causes one stop. The wait
// loops on suspended because a condition wait may wake without a signal.
void thread_check_suspend(SUSPEND_DATA* data) {
    pthread_mutex_lock(&data->lock);
    if (data->suspend_requested) {
        data->suspend_requested = 0;
        data->suspended = 1;
        while (data->suspended) pthread_cond_wait(&data->cond, &data->lock);
    }
    pthread_mutex_unlock(&data->lock);
}

int thread_is_suspend(SUSPEND_DATA* data) {
    pthread_mutex_lock(&data->lock);
    int blocked = data->suspended ? 1 : 0;
    pthread_mutex_unlock(&data->lock);
    return blocked;
}

// Only files the request and does not wait; the caller repeats the call, or polls
// thread_is_suspend, until the owner has reached its check.
int thread_do_suspend(SUSPEND_DATA* data) {
    pthread_mutex_lock(&data->lock);
    int ret = 0;
    if (!data->suspended) {
        data->suspend_requested = 1;
        ret = -1;
    }
    pthread_mutex_unlock(&data->lock);
    return ret;
}

int thread_do_resume(SUSPEND_DATA* data) {
    pthread_mutex_lock(&data->lock);
    int ret = -1;
    if (data->suspended) {
        // Cleared before the signal, under the lock, since the owner's loop tests this flag when
        // it wakes and would otherwise wait again.
        data->suspended = 0;
        ret = pthread_cond_signal(&data->cond) == 0 ? 0 : -1;
    }
    pthread_mutex_unlock(&data->lock);
    return ret;
}
