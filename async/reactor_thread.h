// Life of a reactor thread, shared by the socket, file-system and lookup reactors: start and wait
// until it runs, the thread's own frame around its loop (a fatal error is recorded and set as the
// critical error), and the stop that wakes, joins and drops what is left. The engine thread
// starts and stops; the frame runs on the reactor thread.
#pragma once

#include <atomic>

#include "async/reactor.h"
#include "platform/thread.h"
#include "platform/types.h"

typedef struct REACTOR_THREAD {
    THREAD_STATUS status;
    std::atomic<bool> ended;     // the thread has left its loop (stopped, or on a fatal error)
    std::atomic<int> exit_code;  // the fatal error that ended it, else 0
    u32 thread_id;
    int (*loop)(void* arg);      // runs while status is THREAD_RUNNING; non-zero: fatal
    void* arg;
} REACTOR_THREAD;

// Starts `loop(arg)` on a new thread with `stack_size` bytes and waits until it runs. The thread
// creation error.
int reactor_thread_start(REACTOR_THREAD* t, int (*loop)(void*), void* arg, u32 stack_size);
// 1 while the thread is asked to run.
bool reactor_thread_running(const REACTOR_THREAD* t);
// Asks the thread to stop (waking it through `wake_notice`), joins it and drops the completions
// still queued in `r`. A thread that already ended on a fatal error is joined without waiting. 0.
int reactor_thread_stop(REACTOR_THREAD* t, DEVICE_REACTOR* r, u32 wake_notice);
