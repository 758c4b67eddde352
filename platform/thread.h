// Threads, locks, conditions and the start/stop protocol of every engine thread. Every thread of
// kxm is created through yb_create_task. Thread ids are u32 on every target: they name threads
// through a small table, since a pthread_t does not fit 32 bits on a 64-bit build.
// All functions may be called from any thread.
#pragma once

#include <pthread.h>

#include <atomic>

#include "platform/types.h"

typedef pthread_mutex_t TASK_LOCK;
typedef pthread_cond_t TASK_COND;

// Stack sizes the engine uses; 0 asks for the default.
enum {
    YB_DEFAULT_STACK_SIZE = 0x10000,
    YB_MAX_RECORDED_THREADS = 16,
};

// Threads. yb_create_task starts `entry(arg)` with `stack_size` bytes of stack (0: 0x10000) and
// records its id; out_id may be null. Returns 0 or the creation error.
int yb_create_task(void* (*entry)(void*), u32 stack_size, void* arg, u32* out_id);
// Joins thread `id` and returns the join result; called by the thread on itself, it lowers the
// recorded count and returns -1 without joining.
int yb_finish_task(u32 id);
// Stores the recorded count and copies min(max_bytes, count * 4) bytes of ids.
int yb_get_task_ids(u32* out_count, u32 max_bytes, u32* out_ids);
u32 yb_get_self_taskid(void);
// 1 when id is non-zero and names the calling thread, else 0.
int yb_is_target_thread(u32 id);
int yb_pthread_detach(void);
// Ignores SIGPIPE, so a write to a closed socket fails instead of ending the process.
int yb_ignore_signal(void);
int yb_sleep(u32 ms);

// Stack size a thread really gets for a requested size: sanitizer builds need more room.
u32 yb_effective_stack_size(u32 stack_size);

// Locks and conditions: the system call's result, 0 or an error number.
int yb_init_task_lock(TASK_LOCK* lock);
int yb_uninit_task_lock(TASK_LOCK* lock);
int yb_task_lock(TASK_LOCK* lock);
int yb_task_trylock(TASK_LOCK* lock);
int yb_task_unlock(TASK_LOCK* lock);

// Holds a lock for the rest of a scope.
class TaskLockGuard {
public:
    explicit TaskLockGuard(TASK_LOCK* lock) : lock_(lock) { yb_task_lock(lock_); }
    ~TaskLockGuard() { yb_task_unlock(lock_); }
    TaskLockGuard(const TaskLockGuard&) = delete;
    TaskLockGuard& operator=(const TaskLockGuard&) = delete;

private:
    TASK_LOCK* lock_;
};
int yb_init_task_cond(TASK_COND* cond);
int yb_uninit_task_cond(TASK_COND* cond);
int yb_task_cond_wait(TASK_COND* cond, TASK_LOCK* lock);
int yb_task_cond_signal(TASK_COND* cond);

// Status word a starter and its thread agree on.
enum {
    THREAD_STARTING = 0,
    THREAD_RUNNING = 1,
    THREAD_STOP_REQUESTED = 2,
    THREAD_STOPPING = 3,
    THREAD_FINISHED = 4,
};
typedef std::atomic<int> THREAD_STATUS;

// Sets the word to 4.
int finished_thread(THREAD_STATUS* status);
// Waits up to 500 polls of 20 ms for the word to become 4; 0 even when it never does. With a
// notice handle, a word reading 2 re-sends the thread's wake-up notice at each poll.
int wait_thread(THREAD_STATUS* status, u32 notice);
// The sender wait_thread uses for notice handles; the asynchronous layer installs its own.
typedef int (*yb_notice_sender_fn)(u32 notice);
void yb_set_notice_sender(yb_notice_sender_fn sender);

// Suspend and resume of a looping thread: the owner calls thread_check_suspend once per pass.
typedef struct SUSPEND_DATA {
    TASK_LOCK lock;
    TASK_COND cond;
    u32 suspend_requested;  // guarded by lock
    u32 suspended;          // owner blocked in thread_check_suspend; guarded by lock
} SUSPEND_DATA;

int thread_suspend_init(SUSPEND_DATA* data);    // -1 when a step fails
int thread_suspend_uninit(SUSPEND_DATA* data);
void thread_check_suspend(SUSPEND_DATA* data);  // blocks until resumed when a suspend was asked
int thread_is_suspend(SUSPEND_DATA* data);      // 1 while the owner is blocked
int thread_do_suspend(SUSPEND_DATA* data);      // 0 when already blocked, else asks and returns -1
int thread_do_resume(SUSPEND_DATA* data);       // 0 when it woke the owner, -1 when it was running
