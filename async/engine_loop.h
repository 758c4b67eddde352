// The engine thread and its message loop: posting messages and timers, cancels, completions coming
// back from the reactor threads, and functions other threads send to the engine thread.
// post_message, start_timer, cancel_* and peek_* are for the engine thread only and take no lock;
// post_message_from_other_thread and is_asyn_frame_running for any thread; start/stop for the
// thread that owns the engine.
#pragma once

#include "async/msg.h"
#include "platform/thread.h"
#include "platform/types.h"

enum {
    ASYN_FRAME_STACK_SIZE = 256 * 1024,
    ASYN_THREAD_CALL_POOL = 16,    // cross-thread call records; the 17th caller waits
    ASYN_IDLE_WAIT_MS = 10,
    ASYN_SOCKET_COMPLETIONS_PER_PASS = 100,
    ASYN_FILE_COMPLETIONS_PER_PASS = 10,
    ASYN_LOOKUP_COMPLETIONS_PER_PASS = 100,
    ASYN_IMMEDIATE_PER_PASS = 10,
    ASYN_THREAD_CALLS_PER_PASS = 10,
    ASYN_MAX_NOTICE_ENDS = 6,      // new messages, socket, file, slow file, hash, lookup completions
    ASYN_NEW_MESSAGE_QUEUE_CAPACITY = 16,
    ASYN_START_POLL_MS = 20,       // the starter polls the status word this often
};

// Posts a message: the loop registers it (timer wheel, then the reactor of its device kind) on its
// next step. The parameter record is deep-copied; *out_id (may be null) gets the message id, never
// 0 and never the id of a message still alive. 2050 null callback; 2049 device and operation type
// both non-zero and sharing no bit, or an operation code above 11; an allocation failure's code.
int post_message(const MSG_INFO* info, MSG_CALLBACK callback, i16 notice_count, u32 timeout_ms, u32* out_id);
// A pure timer: fires after interval_ms, once (notice 1) or until cancelled (MSG_NOTICE_FOREVER),
// with MSG_TIMEOUT; info.device_id = user_word, info.user = user_ptr.
int start_timer(MSG_CALLBACK callback, i16 notice_count, u32 interval_ms, u32 user_word, void* user_ptr,
                u32* out_id);
// Cancels by id: the message's callback later runs once with MSG_CANCELLED. An id that matches no
// live message is not an error (and gets no callback).
int cancel_timer(u32 msg_id);
int cancel_message_by_msgid(u32 msg_id);
// Cancels every operation registered on a socket (device type 1024 or 2048; any other stops the
// engine with 2058 when the loop takes the record).
int cancel_message_by_device_id(u32 socket, u16 device_type);
// Handles all new messages, then counts the operations registered on the socket. 2058 for a
// device type other than 1024/2048.
int peek_operation_count_by_device_id(u32 socket, u16 device_type, u32* out_count);

// Creates / destroys the mutex record that serialises synchronous engine API calls. A failed init
// leaves *out null.
int init_post_msg(TASK_LOCK** out);
int uninit_post_msg(TASK_LOCK* lock);

// Any thread. Runs function(argument) once on the engine thread. Waits while all 16 call records
// are in use. 2050 null function; ASYN_ERR_ENGINE_STOPPED (2059) when the engine is not running or
// stops while the caller waits for a record. A call still queued when the loop ends never runs.
int post_message_from_other_thread(void (*function)(void*), void* argument);
// The same, and when the loop ends before the function ran, release(argument) runs instead (on the
// engine thread, during its stop), so that a caller waiting for the function is let go.
int post_message_from_other_thread_with_release(void (*function)(void*), void* argument,
                                                void (*release)(void*));
// Any thread. 1 while the loop runs (status 1), else 0.
int is_asyn_frame_running(void);

// Starts the engine thread and waits for its start-up: init_handler(init_arg) runs on it after the
// loop's own pieces; the first failing step's code is returned (the loop still runs). 3672 while
// an engine thread exists that has not finished; the thread creation error.
int start_asyn_frame(int (*init_handler)(u32), u32 init_arg, int (*uninit_handler)(u32), u32 uninit_arg);
// Asks the loop to stop, waits for it (uninit_handler runs on the engine thread) and joins it. 0.
// Called on the engine thread itself it only asks; the thread is joined by the next stop or start.
int stop_asyn_frame(void);
int asyn_frame_suspend(void);
int asyn_frame_resume(void);
int asyn_frame_is_suspend(void);
// The engine thread's id (0 when none).
u32 asyn_frame_thread_id(void);

// Reactors. The loop calls a device kind's entry points; the reactor modules (or tests) install
// them before start_asyn_frame. Kinds without entry points serve no operation: registering one is
// an internal error. init/uninit run on the engine thread in start-up order (socket, file, lookup)
// and in reverse at the stop; the rest on the engine thread too.
enum ASYN_REACTOR_KIND {
    ASYN_REACTOR_SOCKET = 0,  // device types 1024 and 2048
    ASYN_REACTOR_FILE = 1,    // device type 512
    ASYN_REACTOR_LOOKUP = 2,  // operation type 1
    ASYN_REACTOR_KIND_COUNT = 3,
};
typedef struct ASYN_REACTOR_OPS {
    int (*init)(void);
    int (*uninit)(void);  // stops the thread; completions still queued are dropped
    // Read ends of the completion notice pipes (at most `max`), woken on by the loop's idle wait.
    int (*notice_ends)(u32* out_ends, u32 max, u32* out_count);
    int (*register_msg)(MSG* m);                  // hold-count protocol of the reactor base
    int (*unregister_msg)(MSG* m, u8 new_state);  // withdraw with MSG_STATE_CANCELLED or MSG_STATE_TIMED_OUT
    int (*pop_complete)(MSG** out);               // next completion or null; hold count lowered
    int (*cancel_device)(u32 device_id, u16 device_type);                // socket kind only
    int (*peek_count)(u32 device_id, u16 device_type, u32* out_count);   // socket kind only
} ASYN_REACTOR_OPS;
// `ops` must outlive the engine run; null removes the kind. 1624 for a bad kind; 3672 while running.
int asyn_frame_set_reactor(u32 kind, const ASYN_REACTOR_OPS* ops);

// Test seam: the id the next post considers first (0 is skipped). Not while the engine posts.
void asyn_frame_set_next_msgid_for_test(u32 id);
// Live messages (posted and not yet freed), lost cancels waiting for their message. Engine thread,
// or any thread once the engine thread has ended.
u32 asyn_frame_live_message_count(void);
u32 asyn_frame_lost_cancel_count(void);
