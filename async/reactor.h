// Reactor base shared by the socket, file and lookup reactors: the register and completion queues
// between the engine thread and one reactor thread, and the hold-count protocol that decides when
// the engine may finish or free a message. Each function names the thread that may call it.
#pragma once

#include "async/msg.h"
#include "async/notice.h"
#include "platform/list.h"
#include "platform/thread.h"

enum {
    REACTOR_QUEUE_CAPACITY = 16,
    REACTOR_THREAD_POLL_MS = 20,
    REACTOR_THREAD_STOP_POLLS = 500,
};

// A register-queue element withdrawn before a reactor thread took it.
#define REACTOR_WITHDRAWN_ENTRY (reinterpret_cast<void*>(static_cast<intptr_t>(-1)))

typedef struct DEVICE_REACTOR {
    NOTICE_QUEUE register_queue;    // engine -> reactor thread: registrations (and socket withdrawals)
    NOTICE_QUEUE completion_queue;  // reactor thread -> engine: finished messages; never allocates
    SEVENT room;                    // signalled by the engine after each completion pop
    LIST withdrawn;                 // engine side: withdrawn before any thread took them
    TASK_LOCK lock;                 // guards the take-over of queued entries
    NOTICE_QUEUE worker_queue;      // the normal file reactor's worker queue
} DEVICE_REACTOR;

// Engine thread. The three queues (capacity 16; 16 completion nodes reserved), the lock, the list
// and the event; the first failing step's error, with what was made undone.
int device_reactor_init(DEVICE_REACTOR* r);
int device_reactor_uninit(DEVICE_REACTOR* r);

// Engine thread. Sets state 1 and hold 1 and pushes `m` (growing push); *out_node (may be null)
// gets the queue node now holding m. 2148 unless m is new (state 0, hold 0); a failed push leaves m
// as it was and returns the error.
int register_event(NOTICE_QUEUE* register_queue, MSG* m, QUEUE_NODE** out_node);
int register_event_by_thread(DEVICE_REACTOR* r, MSG* m, QUEUE_NODE** out_node, u32 index);
// Engine thread. Withdrawal request to the reactor thread (socket reactor): state = new_state (3 or
// 4, bit 7 kept), hold + 1, m pushed again. 2148 unless the state is 1 or 2.
int unregister_event(NOTICE_QUEUE* register_queue, MSG* m, u8 new_state);
// Engine thread. Engine-side withdrawal (lookup and slow-file reactors): an entry still queued is
// marked withdrawn in its node and handed back through the withdrawn list; an entry a thread works
// on only changes state, and its thread completes it. 2148 unless the state is 1 or 2.
int unregister_event_immediately(DEVICE_REACTOR* r, MSG* m, u8 new_state, QUEUE_NODE* node);

// Reactor thread. Next registered entry, without freeing its node (null when none).
int pop_register_event(DEVICE_REACTOR* r, MSG** out);
// Reactor thread. Under the lock, skips withdrawn entries; a taken message in state 1 becomes 2.
int pop_register_event_with_lock(DEVICE_REACTOR* r, MSG** out);
// Reactor thread. Stores the whole result in m and hands it to the engine, waiting for room while
// the completion queue is full. The event's error.
int notice_complete_event(DEVICE_REACTOR* r, int result, MSG* m);

// Engine thread. The first withdrawn message, else the next completion (null when none); a taken
// message has its hold count lowered and the room event is signalled.
int pop_complete_event(DEVICE_REACTOR* r, MSG** out);

// 2148 unless m is new / unless m is registered or taken.
int check_register(const MSG* m);
int check_unregister(const MSG* m);

// Reactor thread start and stop, run by the thread that creates the reactor. start: status 0, the
// thread, then 20-ms polls until the status leaves 0; the creation error. stop: status 2, then up
// to 500 polls of 20 ms that drop queued completions (so a thread blocked on a full completion
// queue goes on) and wake the thread through `wake_notice`; then joins it. 0.
int device_reactor_start_thread(THREAD_STATUS* status, void* (*entry)(void*), u32 stack_size, void* arg,
                                u32* out_thread_id);
int device_reactor_stop_thread(DEVICE_REACTOR* r, THREAD_STATUS* status, u32 wake_notice, u32 thread_id);
