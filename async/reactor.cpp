// Reactor base: register/withdraw on the engine thread, take/complete on a reactor thread. The hold
// count is the engine's alone; the state byte is shared with the lookup and slow-file threads.

#include "async/reactor.h"

#include "async/async_errors.h"
#include "platform/errors.h"

namespace {

// The mask drops the cancel-asked bit, so comparisons with the MSG_STATE values hold whether or
// not a cancel was asked for.
u8 low_state(const MSG* m) { return m->state.load(std::memory_order_acquire) & MSG_STATE_MASK; }

// Carries the cancel-asked bit of the old byte over, so a cancel request outlives each change of
// state made here.
void set_low_state(MSG* m, u8 new_state) {
    u8 old = m->state.load(std::memory_order_acquire);
    m->state.store(static_cast<u8>((old & MSG_STATE_CANCEL_ASKED) | (new_state & MSG_STATE_MASK)),
                   std::memory_order_release);
}

int push_registration(NOTICE_QUEUE* q, MSG* m, QUEUE_NODE** out_node) {
    int ret = check_register(m);
    if (ret != SUCCESS) return ret;
    // State and hold are set before the push, because the reactor thread can take the message as
    // soon as it is queued.
    set_low_state(m, MSG_STATE_REGISTERED);
    m->hold_count = 1;
    ret = push_notice_node(q, m);
    if (ret != SUCCESS) {
        set_low_state(m, MSG_STATE_NEW);
        m->hold_count = 0;
        return ret;
    }
    // The entry just pushed is the tail. A caller keeps this node so that
    // unregister_event_immediately can later mark it in place.
    if (out_node != nullptr) queue_get_tail_ptr(&q->queue, out_node);
    queue_check_empty(&q->queue);
    return SUCCESS;
}

}  // namespace

int device_reactor_init(DEVICE_REACTOR* r) {
    int ret = notice_queue_init(&r->register_queue, REACTOR_QUEUE_CAPACITY);
    if (ret != SUCCESS) return ret;
    ret = notice_queue_init(&r->completion_queue, REACTOR_QUEUE_CAPACITY);
    // The nodes are reserved up front because notice_complete_event pushes from the reactor thread
    // without allocating.
    if (ret == SUCCESS) ret = yb_pass_up(queue_reserved(&r->completion_queue.queue, REACTOR_QUEUE_CAPACITY));
    if (ret != SUCCESS) {
        notice_queue_uninit(&r->register_queue);
        return ret;
    }
    ret = notice_queue_init(&r->worker_queue, REACTOR_QUEUE_CAPACITY);
    if (ret == SUCCESS) ret = yb_init_task_lock(&r->lock);
    if (ret == SUCCESS) ret = init_simple_event(&r->room);
    if (ret != SUCCESS) {
        notice_queue_uninit(&r->register_queue);
        notice_queue_uninit(&r->completion_queue);
        notice_queue_uninit(&r->worker_queue);
        return ret;
    }
    list_init(&r->withdrawn);
    return SUCCESS;
}

int device_reactor_uninit(DEVICE_REACTOR* r) {
    list_clear(&r->withdrawn);
    uninit_simple_event(&r->room);
    yb_uninit_task_lock(&r->lock);
    notice_queue_uninit(&r->register_queue);
    notice_queue_uninit(&r->completion_queue);
    notice_queue_uninit(&r->worker_queue);
    return SUCCESS;
}

int register_event(NOTICE_QUEUE* register_queue, MSG* m, QUEUE_NODE** out_node) {
    return push_registration(register_queue, m, out_node);
}

// Uses worker_queue instead of register_queue. The node and index arguments are ignored, so the
// caller gets no node to withdraw the entry through.
int register_event_by_thread(DEVICE_REACTOR* r, MSG* m, QUEUE_NODE**, u32) {
    return push_registration(&r->worker_queue, m, nullptr);
}

int unregister_event(NOTICE_QUEUE* register_queue, MSG* m, u8 new_state) {
    int ret = check_unregister(m);
    if (ret != SUCCESS) return ret;
    set_low_state(m, new_state);
    // The message is now queued a second time, and each pop_complete_event takes one hold off. A
    // registered message goes from 1 to 2, and reaches 0 only after both entries have come back.
    ++m->hold_count;
    ret = push_notice_node(register_queue, m);
    if (ret != SUCCESS) {
        --m->hold_count;
        return ret;
    }
    queue_check_empty(&register_queue->queue);
    return SUCCESS;
}

int unregister_event_immediately(DEVICE_REACTOR* r, MSG* m, u8 new_state, QUEUE_NODE* node) {
    int ret = check_unregister(m);
    if (ret != SUCCESS) return ret;
    // pop_register_event_with_lock moves state 1 to 2 under this same lock, so the entry cannot be
    // taken between the state test and the marking of its node.
    TaskLockGuard take_over(&r->lock);
    if (low_state(m) == MSG_STATE_REGISTERED) {
        // Not taken yet: the thread will skip the entry, and the engine completes it itself.
        ret = yb_pass_up(list_push(&r->withdrawn, m));
        // The list push comes first: if it fails, the node still holds m and the entry stays in
        // service.
        if (ret != SUCCESS) return ret;
        // The node cannot leave the middle of the queue, so it stays as a marker. The hold count
        // is not raised, since m comes back just once, through the withdrawn list or from its
        // thread.
        node->element = REACTOR_WITHDRAWN_ENTRY;
    }
    set_low_state(m, new_state);
    return SUCCESS;
}

int pop_register_event(DEVICE_REACTOR* r, MSG** out) {
    void* element = nullptr;
    int ret = pop_notice_node_without_dealloc(&r->register_queue, &element);
    *out = static_cast<MSG*>(element);
    return ret;
}

int pop_register_event_with_lock(DEVICE_REACTOR* r, MSG** out) {
    *out = nullptr;
    TaskLockGuard take_over(&r->lock);
    for (;;) {
        void* element = nullptr;
        int ret = pop_notice_node_without_dealloc(&r->register_queue, &element);
        if (ret != SUCCESS || element == nullptr) return ret;
        // Several withdrawn entries may stand in a row, so the search goes on until a message or
        // the end of the queue.
        if (element == REACTOR_WITHDRAWN_ENTRY) continue;
        auto* m = static_cast<MSG*>(element);
        if (low_state(m) == MSG_STATE_REGISTERED) set_low_state(m, MSG_STATE_TAKEN);
        *out = m;
        return SUCCESS;
    }
}

int notice_complete_event(DEVICE_REACTOR* r, int result, MSG* m) {
    // Stored before the push, since the engine may read the result the moment the message is
    // queued.
    m->result = result;
    for (;;) {
        int ret = push_notice_node_without_alloc(&r->completion_queue, m);
        if (ret != ERR_QUEUE_FULL) return ret;
        // Being woken does not promise a free place, so the push is tried again after each wait.
        ret = wait_sevent_handle(&r->room);
        if (ret != SUCCESS) return ret;
    }
}

int pop_complete_event(DEVICE_REACTOR* r, MSG** out) {
    *out = nullptr;
    void* element = nullptr;
    // Withdrawn messages never entered the completion queue, so handing one back frees no place
    // there and signals nothing.
    list_pop(&r->withdrawn, &element);
    if (element == nullptr) {
        int ret = pop_notice_node(&r->completion_queue, &element);
        if (ret != SUCCESS) return ret;
        queue_check_full(&r->completion_queue.queue);
        // Signalled even when the pop found nothing, so a thread waiting for room gets to try
        // again.
        signal_sevent_handle(&r->room);
    }
    if (element == nullptr) return SUCCESS;
    auto* m = static_cast<MSG*>(element);
    if (m->hold_count > 0) --m->hold_count;
    *out = m;
    return SUCCESS;
}

int check_register(const MSG* m) {
    if (low_state(m) != MSG_STATE_NEW || m->hold_count != 0) return REACTOR_ERR_BAD_STATE;
    return SUCCESS;
}

int check_unregister(const MSG* m) {
    u8 state = low_state(m);
    if (state != MSG_STATE_REGISTERED && state != MSG_STATE_TAKEN) return REACTOR_ERR_BAD_STATE;
    return SUCCESS;
}

int device_reactor_start_thread(THREAD_STATUS* status, void* (*entry)(void*), u32 stack_size, void* arg,
                                u32* out_thread_id) {
    // Set before the thread exists; a later store could overwrite the running status the thread
    // sets itself, and the poll below would not end.
    status->store(THREAD_STARTING, std::memory_order_release);
    int ret = yb_create_task(entry, stack_size, arg, out_thread_id);
    if (ret != SUCCESS) return ret;
    while (status->load(std::memory_order_acquire) == THREAD_STARTING) yb_sleep(REACTOR_THREAD_POLL_MS);
    return SUCCESS;
}

int device_reactor_stop_thread(DEVICE_REACTOR* r, THREAD_STATUS* status, u32 wake_notice, u32 thread_id) {
    status->store(THREAD_STOP_REQUESTED, std::memory_order_release);
    // At most 500 polls of 20 ms, about 10 seconds. Each round empties the completions before it
    // looks at the status, because a thread stuck on a full queue cannot reach its end.
    for (int poll = 0; poll < REACTOR_THREAD_STOP_POLLS; ++poll) {
        MSG* dropped = nullptr;
        do {
            pop_complete_event(r, &dropped);
        } while (dropped != nullptr);
        if (status->load(std::memory_order_acquire) == THREAD_FINISHED) break;
        notice_impl(wake_notice);
        yb_sleep(REACTOR_THREAD_POLL_MS);
    }
    if (thread_id != 0) yb_finish_task(thread_id);
    return SUCCESS;
}
