// Engine thread: start-up of the loop's pieces, the outer pass (new messages, expiry, bounded work
// passes, 10-ms idle wait) and the stop sequence. Every message, list and reactor entry point here is
// touched by the engine thread only; the cross-thread call pool and queue are shared under locks.

#include "async/engine_loop.h"

#include <new>

#include "async/async_errors.h"
#include "async/notice.h"
#include "async/timer_wheel.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/memory.h"
#include "platform/os_init.h"
#include "platform/queue.h"
#include "platform/set.h"

namespace {

// Records live in the fixed pool of CrossThread and are never allocated singly. Once a call is
// queued, exactly one of the two functions gets the argument: `function` on a normal pass, or
// `release`, when not null, if the engine stops first.
struct MSG_THREAD_CALL {
    void (*function)(void*);
    void* argument;
    void (*release)(void*);
};

// Cross-thread calls outlive any one engine run: their locks are static, so that a caller still
// inside post_message_from_other_thread never meets a destroyed lock. `open` (under queue_lock) is
// set while the engine takes calls.
struct CrossThread {
    TASK_LOCK pool_lock = PTHREAD_MUTEX_INITIALIZER;
    TASK_COND pool_cond = PTHREAD_COND_INITIALIZER;
    MSG_THREAD_CALL records[ASYN_THREAD_CALL_POOL];
    // Free records form a chain of indexes: free_head names the first, next_free[i] the one after
    // i, and -1 ends it. Entries of records in use are stale and must not be read.
    i32 next_free[ASYN_THREAD_CALL_POOL];
    i32 free_head = -1;
    bool pool_open = false;  // under pool_lock
    bool pool_built = false;

    TASK_LOCK queue_lock = PTHREAD_MUTEX_INITIALIZER;
    TASK_COND room = PTHREAD_COND_INITIALIZER;  // the queue has room
    QUEUE queue;
    bool open = false;  // under queue_lock
};

CrossThread g_calls;

struct Engine {
    // Moves from THREAD_FINISHED through STARTING, RUNNING, STOP_REQUESTED and STOPPING. Requests
    // to stop use compare-exchange from RUNNING, so they can never set back a stop that is already
    // further on.
    THREAD_STATUS status{THREAD_FINISHED};
    // Stays non-zero after the thread has ended, until release_after_join clears it. Zero
    // therefore means that nothing is left to join.
    std::atomic<u32> thread_id{0};
    int (*init_handler)(u32) = nullptr;
    u32 init_arg = 0;
    int (*uninit_handler)(u32) = nullptr;
    u32 uninit_arg = 0;
    // Holds the latest recorded error, not the first: record_step and fail overwrite it, and a
    // step that succeeds leaves it alone.
    std::atomic<int> exit_code{0};
    SUSPEND_DATA suspend;
    bool suspend_ready = false;

    const ASYN_REACTOR_OPS* reactors[ASYN_REACTOR_KIND_COUNT] = {};
    // Set only when a reactor's init succeeded. Completions, notice ends and uninit are all
    // skipped for a reactor without it.
    bool reactor_started[ASYN_REACTOR_KIND_COUNT] = {};

    NOTICE_QUEUE new_messages;
    bool new_messages_ready = false;
    SELECTOR* selector = nullptr;
    u32 notice_ends[ASYN_MAX_NOTICE_ENDS] = {};
    u32 notice_count = 0;
    bool timer_ready = false;
    bool alloc_ready = false;

    // Messages whose outcome is settled without a reactor. They are not in the wheel, their
    // notice_count is already 0, and their low state (timed out or cancelled) tells immediate_step
    // which result to report.
    LIST immediate;
    LIST timed_out;
    LIST lost_cancels;  // ids (as pointers) of live messages whose cancel found nothing to act on
    SET live;           // every message from its post to its free, ordered by id
    std::atomic<u32> next_id{1};
};

Engine g_engine;
TASK_LOCK g_control_lock = PTHREAD_MUTEX_INITIALIZER;  // serialises start and stop

int handle_new_messages();
int register_message(MSG* m);
int run_callback(MSG* m, int result, u32 elapsed);
void release_message(MSG* m);

u8 low_state(const MSG* m) { return m->state.load(std::memory_order_acquire) & MSG_STATE_MASK; }

// Replaces the state but keeps the MSG_STATE_CANCEL_ASKED bit. The value is or-ed in unmasked, so
// it must lie within MSG_STATE_MASK.
void set_low_state(MSG* m, u8 value) {
    u8 old = m->state.load(std::memory_order_acquire);
    m->state.store(static_cast<u8>((old & MSG_STATE_CANCEL_ASKED) | value), std::memory_order_release);
}

// Compares instead of subtracting because ids use all 32 bits: 0xFFFFFFFF - 1 taken as an int is
// -2, which would sort the largest id before 1 and break the set.
int compare_ids(void* a, void* b) {
    u32 x = static_cast<MSG*>(a)->id;
    u32 y = static_cast<MSG*>(b)->id;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// The id itself sits in the list's pointer slot. Such an element may only be compared, never
// dereferenced.
void* id_as_element(u32 id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

// The key on the stack needs nothing but its id, since compare_ids reads no other field. Any
// change to that comparison must keep this true.
MSG* find_live(u32 id) {
    MSG key;
    key.id = id;
    void* found = nullptr;
    set_find_node(&g_engine.live, &key, &found);
    return static_cast<MSG*>(found);
}

// The next id that no live message holds; ids wrap from 0xFFFFFFFF to 1.
u32 take_message_id() {
    for (;;) {
        u32 id = g_engine.next_id.load(std::memory_order_relaxed);
        g_engine.next_id.store(id == 0xFFFFFFFFu ? 1 : id + 1, std::memory_order_relaxed);
        // Zero can only come from the test setter and is skipped. After a wrap, a long-lived
        // message keeps its id: if 5 is still live, the loop passes over it and hands out 6.
        if (id != 0 && find_live(id) == nullptr) return id;
    }
}

// The device decides before the operation does. Null means either a pure timer or a reactor that
// was never set, so callers use the result unchecked only for a message that is_registered
// accepts.
const ASYN_REACTOR_OPS* reactor_of(const MSG* m) {
    u16 device = m->info.device_type;
    if (device == MSG_DEVICE_TCP || device == MSG_DEVICE_UDP) return g_engine.reactors[ASYN_REACTOR_SOCKET];
    if (device == MSG_DEVICE_FILE) return g_engine.reactors[ASYN_REACTOR_FILE];
    if (m->info.operation_type == MSG_OP_LOOKUP) return g_engine.reactors[ASYN_REACTOR_LOOKUP];
    return nullptr;
}

// Must stay the exact complement of the cases in reactor_of. It lets register_message tell a
// message that needs no reactor from one whose reactor is absent, which is an error.
bool is_pure_timer(const MSG* m) {
    u16 device = m->info.device_type;
    return device != MSG_DEVICE_TCP && device != MSG_DEVICE_UDP && device != MSG_DEVICE_FILE &&
           m->info.operation_type != MSG_OP_LOOKUP;
}

bool is_registered(const MSG* m) {
    u8 state = low_state(m);
    return state == MSG_STATE_REGISTERED || state == MSG_STATE_TAKEN;
}

u32 elapsed_since(u32 since) {
    u32 now = get_current_timestamp();
    // A start time that is not before now gives 0, so a clock reading that has not moved on cannot
    // turn into a huge unsigned difference.
    return yb_time_before(since, now) ? yb_time_elapsed(since, now) : 0;
}

// A failed loop step ends the engine: the stop sequence runs at the top of the next pass. Status 2,
// not 4, so that no new start is accepted before the stop sequence has really finished.
int fail(int code) {
    g_engine.exit_code.store(code, std::memory_order_relaxed);
    set_critical_error(code);
    int running = THREAD_RUNNING;
    // Only a running engine is moved to the stop request. If a stop was already asked for or has
    // begun, the status stays as it is and just the error is recorded.
    g_engine.status.compare_exchange_strong(running, THREAD_STOP_REQUESTED, std::memory_order_acq_rel);
    return code;
}

bool running() { return g_engine.status.load(std::memory_order_acquire) == THREAD_RUNNING; }

// ---- posting ----

// No notice byte: the engine thread is both ends of this queue and handles all new messages before
// it waits (every post comes from a callback, a cross-thread call or the start-up, each followed by
// that step), so a byte would only cost a write here and a read at the pop. The queue's pipe wakes
// the engine for cross-thread calls and the stop.
int push_new(MSG* m) {
    if (!g_engine.new_messages_ready) return ASYN_ERR_ENGINE_STOPPED;
    int ret = yb_pass_up(queue_push(&g_engine.new_messages.queue, m));
    if (ret != SUCCESS) return ret;
    queue_check_empty(&g_engine.new_messages.queue);
    return SUCCESS;
}

// Cancels travel through the same queue as posts, so a cancel posted right after its message is
// handled once that message has been registered. Cancel records never enter the live set; whoever
// pops one frees it.
int post_cancel(u8 kind, u32 id, u32 device_id, u16 device_type) {
    MSG* m = nullptr;
    int ret = msg_alloc(&m);
    if (ret != SUCCESS) return ret;
    m->kind = kind;
    m->id = id;
    m->info.device_id = device_id;
    m->info.device_type = device_type;
    ret = push_new(m);
    if (ret != SUCCESS) msg_free(m);
    return ret;
}

// ---- cancels ----

LIST_NODE* find_in(LIST* list, u32 id) {
    // The list is circular and its head carries no element, so coming back to the head ends the
    // search.
    for (LIST_NODE* n = list->next; n != list; n = n->next)
        if (static_cast<MSG*>(n->element)->id == id) return n;
    return nullptr;
}

LIST_NODE* find_lost(u32 id) {
    for (LIST_NODE* n = g_engine.lost_cancels.next; n != &g_engine.lost_cancels; n = n->next)
        if (n->element == id_as_element(id)) return n;
    return nullptr;
}

// Looks for the message in each place it can wait: the wheel, the expired list, the immediate
// list, and last a reactor that still holds it after a time-out. No callback runs here; the
// message is only marked or moved, and a later step of the loop reports the cancel.
int cancel_by_id(u32 id) {
    MSG key;
    key.id = id;
    MSG* found = nullptr;
    // The key knows only the id and not the slot, hence the search through all slots. A message
    // found here has also been taken out of the wheel.
    erase_from_timer(&key, asyn_frame_timer_node_comparator, TIMER_SLOT_ALL, &found);
    if (found != nullptr) {
        // The reactor hands the message back as a completion. handle_completion then sees the
        // cancelled state, sets notice_count to 0 and reports MSG_CANCELLED.
        if (is_registered(found)) return reactor_of(found)->unregister_msg(found, MSG_STATE_CANCELLED);
        if (found->hold_count > 0) return SUCCESS;  // its last completion finishes it
        // A pure timer gets here. With the count at 0, the callback that reports the cancel is its
        // last and the message is released after it.
        found->notice_count = 0;
        set_low_state(found, MSG_STATE_CANCELLED);
        return yb_pass_up(list_push(&g_engine.immediate, found));
    }
    if (LIST_NODE* n = find_in(&g_engine.timed_out, id)) {
        auto* m = static_cast<MSG*>(n->element);
        // Already expired but not yet processed. The step that reports it takes one off the count
        // first, so 1 becomes 0 and the message ends there instead of going back into the wheel.
        m->notice_count = 1;
        m->state.fetch_or(MSG_STATE_CANCEL_ASKED, std::memory_order_acq_rel);
        return SUCCESS;
    }
    if (LIST_NODE* n = find_in(&g_engine.immediate, id)) {
        // Changing the state is enough: the message is already queued for its only callback, which
        // will now get MSG_CANCELLED instead of MSG_TIMEOUT.
        set_low_state(static_cast<MSG*>(n->element), MSG_STATE_CANCELLED);
        return SUCCESS;
    }
    // Only a live message can still come back (held by a reactor after its time-out); the id of a
    // message already gone is dropped, which keeps the list as short as the live messages.
    if (find_live(id) == nullptr || find_lost(id) != nullptr) return SUCCESS;
    return yb_pass_up(list_push(&g_engine.lost_cancels, id_as_element(id)));
}

int cancel_by_device(MSG* record) {
    u16 type = record->info.device_type;
    // Only sockets can be cancelled by device. Another type gives an error that
    // handle_new_messages passes up, and the loop ends the engine on it.
    if (type != MSG_DEVICE_TCP && type != MSG_DEVICE_UDP) return ASYN_ERR_INTERNAL;
    const ASYN_REACTOR_OPS* socket = g_engine.reactors[ASYN_REACTOR_SOCKET];
    if (socket == nullptr || socket->cancel_device == nullptr) return SUCCESS;  // nothing can be registered
    return socket->cancel_device(record->info.device_id, type);
}

// ---- registration and new messages ----

int register_message(MSG* m) {
    set_low_state(m, MSG_STATE_NEW);
    m->hold_count = 0;
    m->result = 0;
    // A zero time-out never reaches the wheel or a reactor. The message gets one callback with
    // MSG_TIMEOUT, even if it was posted with a notice count of 5.
    if (m->timeout_ms == 0) {
        m->notice_count = 0;
        set_low_state(m, MSG_STATE_TIMED_OUT);
        return yb_pass_up(list_push(&g_engine.immediate, m));
    }
    m->register_time = get_current_timestamp();
    i32 slot = TIMER_SLOT_NO_TIMEOUT;
    int ret = put_into_timer(m->timeout_ms, m, &slot);
    if (ret != SUCCESS) return ret;
    // Kept so that handle_completion can take the message out of its own slot without searching
    // the whole wheel.
    m->timer_slot = static_cast<i16>(slot);
    if (is_pure_timer(m)) return SUCCESS;
    const ASYN_REACTOR_OPS* reactor = reactor_of(m);
    if (reactor == nullptr || reactor->register_msg == nullptr) return ASYN_ERR_INTERNAL;
    return reactor->register_msg(m);
}

// Drains the queue completely, in posting order. Its own steps run no callback, since settled
// messages are only parked on the immediate list; that is why run_callback can call it after every
// callback without nesting. On an error the rest stays queued for the stop sequence to free.
int handle_new_messages() {
    int ret = refresh_timer();
    if (ret != SUCCESS) return ret;
    for (;;) {
        void* element = nullptr;
        ret = yb_pass_up(queue_pop_without_dealloc(&g_engine.new_messages.queue, &element));
        if (ret != SUCCESS || element == nullptr) return ret;
        auto* m = static_cast<MSG*>(element);
        if (m->kind == MSG_KIND_CANCEL_BY_ID) {
            ret = cancel_by_id(m->id);
            msg_free(m);
        } else if (m->kind == MSG_KIND_CANCEL_BY_DEVICE) {
            ret = cancel_by_device(m);
            msg_free(m);
        } else if (m->notice_count == 0 || m->notice_count < MSG_NOTICE_FOREVER) {
            // A count of 0, or one below MSG_NOTICE_FOREVER, asks for no callback. The message is
            // dropped silently although its poster was given an id.
            release_message(m);
        } else {
            ret = register_message(m);
        }
        if (ret != SUCCESS) return ret;
    }
}

// ---- callbacks, completions, time-outs ----

void release_message(MSG* m) {
    set_erase_node(&g_engine.live, m);
    // A cancel left behind would hit an unrelated message once ids wrap and this id is given out
    // again, turning that message's time-out into MSG_CANCELLED.
    if (LIST_NODE* lost = find_lost(m->id)) list_erase(&g_engine.lost_cancels, lost);
    msg_param_free(&m->info, m->info.parameter);
    msg_free(m);
}

// Reports one outcome, then either releases the message or registers it for the next round. The
// callback gets the message's own copy of the info, which is gone after the last call, and the
// count of notices still to come, where 0 marks the last.
int run_callback(MSG* m, int result, u32 elapsed) {
    int critical = get_critical_error();
    // After a critical error a plain time-out is reported as that error, so the callback learns
    // the real cause. Other results pass unchanged.
    if (result == MSG_TIMEOUT && critical != 0) result = critical;
    if (m->callback == nullptr)
        set_critical_error(ASYN_ERR_NULL_CALLBACK_HIT);
    else
        m->callback(&m->info, result, m->notice_count, elapsed, m->id);

    int ret = SUCCESS;
    if (m->notice_count == 0) {
        if (m->hold_count == 0) release_message(m);
    } else {
        // Straight back into the wheel, before the callback's own posts are handled: a cancel the
        // callback made then finds the message there.
        ret = register_message(m);
    }
    // The callback's posts and cancels are handled even if registering again failed; the earlier
    // error is the one returned. The message may already be freed here.
    int next = handle_new_messages();
    return ret != SUCCESS ? ret : next;
}

// Turns a message returned by a reactor into its callback. Each such round costs one notice: a
// count of 3 shows 2 to the callback and is registered again, while 1 becomes 0 and the message is
// released. A negative count is never lowered.
int handle_completion(MSG* m) {
    if (m->hold_count > 0) return SUCCESS;  // another reference is still in the reactor
    MSG* unused = nullptr;
    // The message may still be in the wheel when its reactor finishes first. Left there, it would
    // expire a second time, possibly after being freed.
    erase_from_timer(m, asyn_frame_timer_node_comparator, m->timer_slot, &unused);
    int result = 0;
    switch (low_state(m)) {
    case MSG_STATE_REGISTERED:
    case MSG_STATE_TAKEN:
        result = m->result;
        if (m->notice_count > 0) --m->notice_count;
        break;
    case MSG_STATE_CANCELLED:
        result = MSG_CANCELLED;
        m->notice_count = 0;
        break;
    case MSG_STATE_TIMED_OUT:
        if (m->notice_count > 0) --m->notice_count;
        result = MSG_TIMEOUT;
        // The time-out came first, and a cancel arrived while the reactor still held the message.
        // That cancel was only noted in lost_cancels; it is used up here and decides the result.
        if (LIST_NODE* lost = find_lost(m->id)) {
            list_erase(&g_engine.lost_cancels, lost);
            result = MSG_CANCELLED;
        }
        break;
    default:
        // Any other state ends the message: one last callback with result 0.
        m->notice_count = 0;
        break;
    }
    set_low_state(m, MSG_STATE_NEW);
    // The elapsed time is worked out before the call starts, because registering again inside
    // run_callback overwrites register_time.
    return run_callback(m, result, elapsed_since(m->register_time));
}

// Takes one message at a time from the head, because a callback's cancel can change entries still
// waiting in this list.
int process_timed_out() {
    for (;;) {
        void* element = nullptr;
        list_pop(&g_engine.timed_out, &element);
        if (element == nullptr) return SUCCESS;
        auto* m = static_cast<MSG*>(element);
        int ret = SUCCESS;
        if (is_registered(m)) {
            // No callback yet: the reactor has to let go of the message first, and
            // handle_completion reports the time-out when it comes back.
            ret = reactor_of(m)->unregister_msg(m, MSG_STATE_TIMED_OUT);
        } else if (m->hold_count == 0) {
            if (m->notice_count > 0) --m->notice_count;
            bool cancelled = (m->state.load(std::memory_order_acquire) & MSG_STATE_CANCEL_ASKED) != 0;
            // Reports the time-out asked for, not a measured one: a 100 ms timer that is handled
            // late still gives 100 as its elapsed time.
            ret = run_callback(m, cancelled ? MSG_CANCELLED : MSG_TIMEOUT, m->timeout_ms);
        }
        if (ret != SUCCESS) return ret;
    }
}

int expire_and_process() {
    int ret = refresh_timer();
    if (ret == SUCCESS) ret = pop_all_expire_timer(&g_engine.timed_out);
    if (ret == SUCCESS) ret = process_timed_out();
    return ret;
}

// Stops at the budget, so that one busy reactor cannot keep the others, the timers and the
// cross-thread calls waiting. Every message popped counts as handled, also one that is still held
// elsewhere.
int completions_from(u32 kind, u32 budget, u32* handled) {
    const ASYN_REACTOR_OPS* reactor = g_engine.reactors[kind];
    if (reactor == nullptr || !g_engine.reactor_started[kind]) return SUCCESS;
    for (u32 i = 0; i < budget; ++i) {
        MSG* m = nullptr;
        int ret = reactor->pop_complete(&m);
        if (ret != SUCCESS) return ret;
        if (m == nullptr) return SUCCESS;
        ++*handled;
        ret = handle_completion(m);
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

int immediate_step(u32* handled) {
    // The bound matters here because a callback may post another message with a zero time-out,
    // which lands on this same list. Without it, such a chain would never let the pass go on.
    for (u32 i = 0; i < ASYN_IMMEDIATE_PER_PASS; ++i) {
        void* element = nullptr;
        list_pop(&g_engine.immediate, &element);
        if (element == nullptr) return SUCCESS;
        ++*handled;
        auto* m = static_cast<MSG*>(element);
        int ret;
        if (low_state(m) == MSG_STATE_TIMED_OUT)
            ret = run_callback(m, MSG_TIMEOUT, 0);
        else if (low_state(m) == MSG_STATE_CANCELLED)
            ret = run_callback(m, MSG_CANCELLED, elapsed_since(m->register_time));
        else
            ret = ASYN_ERR_INTERNAL;
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

// ---- cross-thread calls ----

// Waits while all records are in use; null once the engine takes no calls.
MSG_THREAD_CALL* take_call_record() {
    // The condition is checked again after each wake-up: a wait can end without a signal, and
    // another caller may have taken the record first. Closing the pool also ends the wait.
    TaskLockGuard pool(&g_calls.pool_lock);
    while (g_calls.pool_open && g_calls.free_head < 0) yb_task_cond_wait(&g_calls.pool_cond, &g_calls.pool_lock);
    if (!g_calls.pool_open) return nullptr;
    MSG_THREAD_CALL* call = &g_calls.records[g_calls.free_head];
    g_calls.free_head = g_calls.next_free[g_calls.free_head];
    return call;
}

void give_call_record(MSG_THREAD_CALL* call) {
    // The distance from the start of the array is the record's index, so only pointers into the
    // pool may be passed. The record goes to the head of the chain and is the next one taken.
    auto index = static_cast<i32>(call - g_calls.records);
    TaskLockGuard pool(&g_calls.pool_lock);
    g_calls.next_free[index] = g_calls.free_head;
    g_calls.free_head = index;
    yb_task_cond_signal(&g_calls.pool_cond);
}

// Queues the call and wakes the engine; ASYN_ERR_ENGINE_STOPPED once the engine takes no calls.
int queue_call(MSG_THREAD_CALL* call) {
    TaskLockGuard queue(&g_calls.queue_lock);
    for (;;) {
        if (!g_calls.open) return ASYN_ERR_ENGINE_STOPPED;
        int ret = queue_push_without_alloc(&g_calls.queue, call);
        if (ret == SUCCESS) {
            // Written while the lock is still held. close_thread_calls clears `open` under the
            // same lock, so no wake-up byte is written once the engine refuses calls.
            notice_impl(g_engine.new_messages.notice_write);
            return SUCCESS;
        }
        if (ret != ERR_QUEUE_FULL) return yb_pass_up(ret);
        yb_task_cond_wait(&g_calls.room, &g_calls.queue_lock);
    }
}

int thread_call_step(u32* handled) {
    for (u32 i = 0; i < ASYN_THREAD_CALLS_PER_PASS; ++i) {
        void* element = nullptr;
        yb_task_lock(&g_calls.queue_lock);
        queue_pop_without_dealloc(&g_calls.queue, &element);
        if (element != nullptr) reset_notice(g_engine.new_messages.notice_read);
        yb_task_cond_signal(&g_calls.room);
        yb_task_unlock(&g_calls.queue_lock);
        if (element == nullptr) return SUCCESS;
        ++*handled;
        auto* call = static_cast<MSG_THREAD_CALL*>(element);
        if (call < g_calls.records || call >= g_calls.records + ASYN_THREAD_CALL_POOL) return ASYN_ERR_BAD_THREAD_CALL;
        void (*function)(void*) = call->function;
        void* argument = call->argument;
        // Function and argument are copied out first, because a waiting caller may take the record
        // and overwrite it at once. Giving it back before the call keeps a slow function from
        // tying up a record.
        give_call_record(call);
        function(argument);
        // What the function posted is registered before the next call runs, so a later call can
        // cancel it.
        int ret = handle_new_messages();
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

int open_thread_calls() {
    yb_task_lock(&g_calls.queue_lock);
    int ret = yb_pass_up(queue_init(&g_calls.queue, ASYN_THREAD_CALL_POOL));
    if (ret == SUCCESS) {
        // queue_call pushes without allocating, so the whole room must exist beforehand. It
        // matches the number of records.
        ret = yb_pass_up(queue_reserved(&g_calls.queue, ASYN_THREAD_CALL_POOL));
        if (ret != SUCCESS) queue_uninit(&g_calls.queue);
    }
    g_calls.open = ret == SUCCESS;
    yb_task_unlock(&g_calls.queue_lock);

    yb_task_lock(&g_calls.pool_lock);
    // The chain is built once: every record taken comes back to it (run, dropped, or refused), also
    // one whose caller is still on its way out of a previous engine run.
    if (!g_calls.pool_built) {
        // With a pool of three the chain would read 1, 2, -1: record 0 leads to 1, 1 to 2, and 2
        // ends it.
        for (i32 i = 0; i < ASYN_THREAD_CALL_POOL; ++i) g_calls.next_free[i] = i + 1 < ASYN_THREAD_CALL_POOL ? i + 1 : -1;
        g_calls.free_head = 0;
        g_calls.pool_built = true;
    }
    // Opened after the queue, so that a caller who obtains a record finds the queue already
    // decided: open, or refusing the call.
    g_calls.pool_open = ret == SUCCESS;
    yb_task_unlock(&g_calls.pool_lock);
    return ret;
}

// No call is taken any more; calls still queued get their release instead of their function, and
// callers waiting for a record or for room are woken to find the engine gone.
void close_thread_calls() {
    yb_task_lock(&g_calls.queue_lock);
    bool was_open = g_calls.open;
    g_calls.open = false;
    // Queued calls are moved aside under the lock and released after it is dropped. A release
    // function that posted again while the lock was held would block on it forever.
    LIST dropped;
    list_init(&dropped);
    if (was_open) {
        void* element = nullptr;
        while (queue_pop_without_dealloc(&g_calls.queue, &element) == SUCCESS && element != nullptr)
            list_push(&dropped, element);
        queue_uninit(&g_calls.queue);
    }
    // Every waiter has to see that the engine is gone; a signal might wake only one and leave the
    // others asleep.
    pthread_cond_broadcast(&g_calls.room);
    yb_task_unlock(&g_calls.queue_lock);

    void* element = nullptr;
    while (list_pop(&dropped, &element) == SUCCESS && element != nullptr) {
        auto* call = static_cast<MSG_THREAD_CALL*>(element);
        void (*release)(void*) = call->release;
        void* argument = call->argument;
        give_call_record(call);
        if (release != nullptr) release(argument);
    }
    yb_task_lock(&g_calls.pool_lock);
    // Closed last. A caller who still gets a record before this point is refused by queue_call and
    // puts the record back.
    g_calls.pool_open = false;
    pthread_cond_broadcast(&g_calls.pool_cond);
    yb_task_unlock(&g_calls.pool_lock);
}

// ---- the thread ----

void record_step(int ret) {
    if (ret == SUCCESS) return;
    ret = yb_pass_up(ret);
    g_engine.exit_code.store(ret, std::memory_order_relaxed);
    set_critical_error(ret);
}

// Runs every step even after one has failed and notes in the ready flags what succeeded; the stop
// sequence undoes just that. The order matters: the init handler comes last so that it can already
// post messages.
int start_up() {
    record_step(yb_ignore_signal());
    int ret = msg_alloc_init();
    g_engine.alloc_ready = ret == SUCCESS;
    record_step(ret);

    ret = notice_queue_init(&g_engine.new_messages, ASYN_NEW_MESSAGE_QUEUE_CAPACITY);
    g_engine.new_messages_ready = ret == SUCCESS;
    record_step(ret);
    if (g_engine.new_messages_ready) record_step(open_thread_calls());

    set_init(&g_engine.live, compare_ids);
    list_init(&g_engine.immediate);
    list_init(&g_engine.timed_out);
    list_init(&g_engine.lost_cancels);

    for (u32 kind = 0; kind < ASYN_REACTOR_KIND_COUNT; ++kind) {
        const ASYN_REACTOR_OPS* reactor = g_engine.reactors[kind];
        if (reactor == nullptr) continue;
        ret = reactor->init != nullptr ? reactor->init() : SUCCESS;
        g_engine.reactor_started[kind] = ret == SUCCESS;
        record_step(ret);
    }
    ret = init_timer();
    g_engine.timer_ready = ret == SUCCESS;
    record_step(ret);

    ret = create_waitable_container(&g_engine.selector);
    record_step(ret);
    g_engine.notice_count = 0;
    if (g_engine.new_messages_ready) g_engine.notice_ends[g_engine.notice_count++] = g_engine.new_messages.notice_read;
    for (u32 kind = 0; kind < ASYN_REACTOR_KIND_COUNT; ++kind) {
        const ASYN_REACTOR_OPS* reactor = g_engine.reactors[kind];
        if (reactor == nullptr || !g_engine.reactor_started[kind] || reactor->notice_ends == nullptr) continue;
        u32 added = 0;
        // Each reactor writes its ends behind those already collected and is told how much room is
        // left. With one end present, it starts at index 1 and may add ASYN_MAX_NOTICE_ENDS - 1.
        record_step(reactor->notice_ends(g_engine.notice_ends + g_engine.notice_count,
                                         ASYN_MAX_NOTICE_ENDS - g_engine.notice_count, &added));
        g_engine.notice_count += added;
    }
    if (g_engine.selector != nullptr)
        for (u32 i = 0; i < g_engine.notice_count; ++i) record_step(add_notice_handle(g_engine.selector, g_engine.notice_ends[i]));

    if (g_engine.init_handler != nullptr) {
        ret = g_engine.init_handler(g_engine.init_arg);
        record_step(ret);
        if (ret == SUCCESS) record_step(refresh_timer());
    } else {
        record_step(refresh_timer());
    }
    // Without these the loop cannot run at all; stop at once instead of using what is missing.
    bool essentials = g_engine.alloc_ready && g_engine.new_messages_ready && g_engine.timer_ready &&
                      g_engine.selector != nullptr;
    // A failed reactor or init handler is not essential: the loop still runs, while
    // start_asyn_frame returns the recorded error. A caller must not take a non-zero result as
    // proof that the engine is down.
    return essentials ? SUCCESS : g_engine.exit_code.load(std::memory_order_relaxed);
}

// Repeats bounded rounds until one handles nothing or a stop is asked for. Expired timers do not
// count as handled, since they alone give no reason for another round without waiting.
void work_passes() {
    u32 handled = 0;
    do {
        handled = 0;
        int ret = completions_from(ASYN_REACTOR_SOCKET, ASYN_SOCKET_COMPLETIONS_PER_PASS, &handled);
        if (ret == SUCCESS) ret = completions_from(ASYN_REACTOR_FILE, ASYN_FILE_COMPLETIONS_PER_PASS, &handled);
        if (ret == SUCCESS) ret = completions_from(ASYN_REACTOR_LOOKUP, ASYN_LOOKUP_COMPLETIONS_PER_PASS, &handled);
        if (ret == SUCCESS) ret = immediate_step(&handled);
        if (ret == SUCCESS) ret = thread_call_step(&handled);
        if (ret == SUCCESS) ret = expire_and_process();
        if (ret != SUCCESS) {
            fail(ret);
            return;
        }
    } while (handled > 0 && running());
}

// One notice byte from each end the wait found ready: an end that is not ready holds none.
void idle_wait() {
    // Messages pushed on the engine thread write no notice byte, so waiting with one queued would
    // leave it lying for the whole idle time.
    if (queue_size(&g_engine.new_messages.queue) > 0) return;
    u32 ready[ASYN_MAX_NOTICE_ENDS];
    u32 count = 0;
    wait_for_notice(g_engine.selector, ASYN_MAX_NOTICE_ENDS, ready, ASYN_IDLE_WAIT_MS, &count);
    for (u32 i = 0; i < count; ++i) reset_notice(ready[i]);
}

void stop_sequence() {
    g_engine.status.store(THREAD_STOPPING, std::memory_order_release);
    // Comes first, while the reactors, the wheel and the message queue still work.
    if (g_engine.uninit_handler != nullptr) record_step(g_engine.uninit_handler(g_engine.uninit_arg));
    close_thread_calls();
    // Goes before the reactors, whose notice ends it was watching.
    destory_waitable_container(g_engine.selector);
    g_engine.selector = nullptr;
    // Reverse order of the start, and only for reactors that did start.
    for (int kind = ASYN_REACTOR_KIND_COUNT - 1; kind >= 0; --kind) {
        const ASYN_REACTOR_OPS* reactor = g_engine.reactors[kind];
        if (reactor == nullptr || !g_engine.reactor_started[kind]) continue;
        if (reactor->uninit != nullptr) record_step(reactor->uninit());
        g_engine.reactor_started[kind] = false;
    }
    // Every reactor thread is gone: what is still queued or alive is freed without a callback.
    if (g_engine.new_messages_ready) {
        void* element = nullptr;
        while (queue_pop_without_dealloc(&g_engine.new_messages.queue, &element) == SUCCESS && element != nullptr) {
            auto* m = static_cast<MSG*>(element);
            // Only cancels are freed here. Ordinary messages are also in the live set and are
            // released from there below; freeing them here too would free them twice.
            if (m->kind != MSG_KIND_MESSAGE) msg_free(m);
        }
    }
    // These lists merely point at messages the live set accounts for, so they are emptied before
    // the messages go.
    list_clear(&g_engine.immediate);
    list_clear(&g_engine.timed_out);
    list_clear(&g_engine.lost_cancels);
    while (g_engine.live.size > 0) release_message(static_cast<MSG*>(g_engine.live.end.left->element));
    if (g_engine.timer_ready) record_step(uninit_timer());
    g_engine.timer_ready = false;
    if (g_engine.alloc_ready) record_step(msg_alloc_uninit());
    g_engine.alloc_ready = false;
    // Has to stay the last step: the status is what start and stop look at, and a new start may
    // reset this state once it reads THREAD_FINISHED.
    finished_thread(&g_engine.status);
}

void* engine_thread(void*) {
    // Before the init handler runs: it may ask whether it is on the engine thread.
    g_engine.thread_id.store(yb_get_self_taskid(), std::memory_order_release);
    int essentials = start_up();
    // Set even when something essential is missing. It ends the wait in start_asyn_frame, and fail
    // can only ask for a stop from THREAD_RUNNING.
    g_engine.status.store(THREAD_RUNNING, std::memory_order_release);
    if (essentials != SUCCESS) fail(essentials);
    while (running()) {
        if (g_engine.suspend_ready) thread_check_suspend(&g_engine.suspend);
        int ret = handle_new_messages();
        if (ret == SUCCESS) ret = expire_and_process();
        if (ret != SUCCESS) {
            fail(ret);
            break;
        }
        work_passes();
        if (running()) idle_wait();
    }
    stop_sequence();
    return nullptr;
}

// After the join: the new-message pipe stays open until then, since wait_thread may still write
// its wake-up byte into it while the thread ends.
void release_after_join() {
    // Swapping in 0 makes a second call harmless: it finds no thread to finish, and the flags
    // below are cleared in the same way.
    u32 id = g_engine.thread_id.exchange(0, std::memory_order_acq_rel);
    if (id != 0) yb_finish_task(id);
    if (g_engine.new_messages_ready) notice_queue_uninit(&g_engine.new_messages);
    g_engine.new_messages_ready = false;
    if (g_engine.suspend_ready) thread_suspend_uninit(&g_engine.suspend);
    g_engine.suspend_ready = false;
}

}  // namespace

int post_message(const MSG_INFO* info, MSG_CALLBACK callback, i16 notice_count, u32 timeout_ms, u32* out_id) {
    if (callback == nullptr) return ASYN_ERR_NULL_CALLBACK;
    if (info == nullptr) return ERR_INVALID_ARGUMENT;
    // When both words are set they must share at least one bit, which ties an operation to the
    // device kind it belongs to. A timer has neither and passes.
    if (info->device_type != 0 && info->operation_type != 0 && (info->device_type & info->operation_type) == 0)
        return ASYN_ERR_BAD_OPERATION;
    if ((info->operation_type & 0xFF) > MSG_OP_CODE_COUNT) return ASYN_ERR_BAD_OPERATION;
    MSG* m = nullptr;
    int ret = msg_alloc(&m);
    if (ret != SUCCESS) return ret;
    m->callback = callback;
    m->notice_count = notice_count;
    m->timeout_ms = timeout_ms;
    m->info = *info;
    m->info.operations_pending = 0;
    // Cleared before copying, so the message never carries the caller's pointer. It owns its own
    // copy, and the caller may reuse the original after the post.
    m->info.parameter = nullptr;
    ret = msg_param_copy(info, &m->info.parameter);
    if (ret != SUCCESS) {
        msg_free(m);
        return ret;
    }
    m->id = take_message_id();
    // Entered in the live set before it is queued, so that its id counts as taken from the start.
    // If the push fails, the entry is removed before the message is freed.
    ret = yb_pass_up(set_insert_node(&g_engine.live, m));
    if (ret == SUCCESS) {
        ret = push_new(m);
        if (ret != SUCCESS) set_erase_node(&g_engine.live, m);
    }
    if (ret != SUCCESS) {
        msg_param_free(&m->info, m->info.parameter);
        msg_free(m);
        return ret;
    }
    if (out_id != nullptr) *out_id = m->id;
    return SUCCESS;
}

// A message without device or operation, so the wheel alone drives it. With a count of 3 the
// callback sees 2, 1 and 0. Each interval starts after the previous callback has returned, so the
// callback's running time adds to the period.
int start_timer(MSG_CALLBACK callback, i16 notice_count, u32 interval_ms, u32 user_word, void* user_ptr,
                u32* out_id) {
    MSG_INFO info = {user_word, MSG_RESERVED_VALUE, MSG_DEVICE_NONE, MSG_OP_NONE, 0, nullptr, user_ptr};
    return post_message(&info, callback, notice_count, interval_ms, out_id);
}

int cancel_timer(u32 msg_id) { return cancel_message_by_msgid(msg_id); }

// Success means only that the cancel was queued. An id that no live message holds is dropped later
// without an error.
int cancel_message_by_msgid(u32 msg_id) { return post_cancel(MSG_KIND_CANCEL_BY_ID, msg_id, 0, 0); }

int cancel_message_by_device_id(u32 socket, u16 device_type) {
    return post_cancel(MSG_KIND_CANCEL_BY_DEVICE, 0, socket, device_type);
}

int peek_operation_count_by_device_id(u32 socket, u16 device_type, u32* out_count) {
    if (device_type != MSG_DEVICE_TCP && device_type != MSG_DEVICE_UDP) return ASYN_ERR_INTERNAL;
    *out_count = 0;
    // Posts and cancels still queued are handled first, so the count reflects everything asked for
    // before this call.
    int ret = handle_new_messages();
    if (ret != SUCCESS) return fail(ret);
    const ASYN_REACTOR_OPS* socket_reactor = g_engine.reactors[ASYN_REACTOR_SOCKET];
    if (socket_reactor == nullptr || socket_reactor->peek_count == nullptr) return SUCCESS;
    return socket_reactor->peek_count(socket, device_type, out_count);
}

// The lock is allocated here and belongs to the caller, who gives it back through uninit_post_msg.
// On failure *out stays null.
int init_post_msg(TASK_LOCK** out) {
    *out = nullptr;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(TASK_LOCK), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    ret = yb_init_task_lock(static_cast<TASK_LOCK*>(block));
    if (ret != SUCCESS) {
        yb_free(block);
        return ret;
    }
    *out = static_cast<TASK_LOCK*>(block);
    return SUCCESS;
}

int uninit_post_msg(TASK_LOCK* lock) {
    if (lock == nullptr) return SUCCESS;
    yb_uninit_task_lock(lock);
    return yb_free(lock);
}

int post_message_from_other_thread(void (*function)(void*), void* argument) {
    // Without a release function, a call dropped by a stop leaves its argument untouched, so this
    // form suits arguments that need no freeing.
    return post_message_from_other_thread_with_release(function, argument, nullptr);
}

int post_message_from_other_thread_with_release(void (*function)(void*), void* argument,
                                                void (*release)(void*)) {
    if (function == nullptr) return ASYN_ERR_NULL_CALLBACK;
    // May block while all records are in use, until the engine returns one or stops taking calls.
    MSG_THREAD_CALL* call = take_call_record();
    if (call == nullptr) return ASYN_ERR_ENGINE_STOPPED;
    call->function = function;
    call->argument = argument;
    call->release = release;

    int ret = queue_call(call);
    // A refused call runs neither function nor release, so the argument still belongs to the
    // caller whenever the result is not success.
    if (ret != SUCCESS) give_call_record(call);
    return ret;
}

int is_asyn_frame_running(void) { return g_engine.status.load(std::memory_order_acquire) == THREAD_RUNNING ? 1 : 0; }

int start_asyn_frame(int (*init_handler)(u32), u32 init_arg, int (*uninit_handler)(u32), u32 uninit_arg) {
    TaskLockGuard control(&g_control_lock);
    if (g_engine.status.load(std::memory_order_acquire) != THREAD_FINISHED) return KX_ERR_ALREADY_INIT;
    release_after_join();  // an engine that ended on its own is joined now
    yb_set_notice_sender(notice_impl);
    g_engine.init_handler = init_handler;
    g_engine.init_arg = init_arg;
    g_engine.uninit_handler = uninit_handler;
    g_engine.uninit_arg = uninit_arg;
    g_engine.exit_code.store(0, std::memory_order_relaxed);
    // A failure here does not prevent the start; the suspend and resume calls then just return -1.
    g_engine.suspend_ready = thread_suspend_init(&g_engine.suspend) == SUCCESS;
    // Must precede the thread's creation. Stored afterwards, it could overwrite the THREAD_RUNNING
    // the new thread has already set, and the poll below would not end.
    g_engine.status.store(THREAD_STARTING, std::memory_order_release);
    u32 id = 0;
    int ret = yb_create_task(engine_thread, ASYN_FRAME_STACK_SIZE, nullptr, &id);
    if (ret != SUCCESS) {
        g_engine.status.store(THREAD_FINISHED, std::memory_order_release);
        release_after_join();
        return ret;
    }
    g_engine.thread_id.store(id, std::memory_order_release);
    while (g_engine.status.load(std::memory_order_acquire) == THREAD_STARTING) yb_sleep(ASYN_START_POLL_MS);
    return g_engine.exit_code.load(std::memory_order_relaxed);
}

int stop_asyn_frame(void) {
    // A thread cannot join itself, and waiting here for the control lock could block against an
    // owner that is already waiting for this thread to end.
    if (yb_is_target_thread(g_engine.thread_id.load(std::memory_order_acquire))) {
        // On the engine thread itself: only ask; the owner's stop joins the thread later.
        int running_now = THREAD_RUNNING;
        g_engine.status.compare_exchange_strong(running_now, THREAD_STOP_REQUESTED, std::memory_order_acq_rel);
        return SUCCESS;
    }
    TaskLockGuard control(&g_control_lock);
    if (g_engine.thread_id.load(std::memory_order_acquire) == 0) return SUCCESS;
    // A suspended thread would not get round to reading the stop request, so it is woken first.
    if (g_engine.suspend_ready) thread_do_resume(&g_engine.suspend);
    int expected = THREAD_RUNNING;
    g_engine.status.compare_exchange_strong(expected, THREAD_STOP_REQUESTED, std::memory_order_acq_rel);
    wait_thread(&g_engine.status, g_engine.new_messages_ready ? g_engine.new_messages.notice_write : 0);
    // A suspend asked just before the stop may have caught the thread after the first resume.
    if (g_engine.suspend_ready && g_engine.status.load(std::memory_order_acquire) != THREAD_FINISHED)
        thread_do_resume(&g_engine.suspend);
    release_after_join();
    return SUCCESS;
}

int asyn_frame_suspend(void) { return g_engine.suspend_ready ? thread_do_suspend(&g_engine.suspend) : -1; }
int asyn_frame_resume(void) { return g_engine.suspend_ready ? thread_do_resume(&g_engine.suspend) : -1; }
int asyn_frame_is_suspend(void) { return g_engine.suspend_ready ? thread_is_suspend(&g_engine.suspend) : 0; }
u32 asyn_frame_thread_id(void) { return g_engine.thread_id.load(std::memory_order_acquire); }

int asyn_frame_set_reactor(u32 kind, const ASYN_REACTOR_OPS* ops) {
    if (kind >= ASYN_REACTOR_KIND_COUNT) return ERR_INVALID_ARGUMENT;
    // The id is cleared only after the join. Reactors therefore cannot be exchanged while the
    // engine runs, nor after it ended on its own, until a stop has collected the thread.
    if (g_engine.thread_id.load(std::memory_order_acquire) != 0) return KX_ERR_ALREADY_INIT;
    g_engine.reactors[kind] = ops;
    return SUCCESS;
}

void asyn_frame_set_next_msgid_for_test(u32 id) { g_engine.next_id.store(id, std::memory_order_relaxed); }
u32 asyn_frame_live_message_count(void) { return g_engine.live.size; }
u32 asyn_frame_lost_cancel_count(void) { return list_size(&g_engine.lost_cancels); }
