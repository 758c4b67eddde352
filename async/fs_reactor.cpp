// File-system reactor. Each thread consumes one input queue: the normal and the hash thread their
// worker queue, the slow thread the register queue (taken under the reactor lock, so the engine can
// withdraw a queued open). A thread works on one message at a time and completes it before taking
// the next.

#include "async/fs_reactor.h"

#include <atomic>

#include "async/async_errors.h"
#include "async/notice.h"
#include "async/op_handlers.h"
#include "async/reactor.h"
#include "async/reactor_thread.h"
#include "platform/errors.h"
#include "platform/thread.h"

namespace {

struct FileThread {
    DEVICE_REACTOR reactor;
    SELECTOR* container;
    REACTOR_THREAD thread;
    bool slow;
    bool started;
};

FileThread g_normal;
FileThread g_slow;
FileThread g_hash;

// Where a message runs: sized opens and syncs on the slow thread, hashing on its own thread, the
// rest on the normal thread.
FileThread* thread_for(const MSG* m) {
    if (is_a_pending_op(m)) return &g_slow;
    if (m->info.operation_type == MSG_OP_FILE_HASH) return &g_hash;
    return &g_normal;
}

NOTICE_QUEUE* input_of(FileThread* t) { return t->slow ? &t->reactor.register_queue : &t->reactor.worker_queue; }

bool running(FileThread* t) { return reactor_thread_running(&t->thread); }

bool still_registered(const MSG* m) {
    u8 state = m->state.load(std::memory_order_acquire) & MSG_STATE_MASK;
    return state == MSG_STATE_REGISTERED || state == MSG_STATE_TAKEN;
}

int take_next(FileThread* t, MSG** out) {
    if (t->slow) return pop_register_event_with_lock(&t->reactor, out);
    void* element = nullptr;
    int rc = pop_notice_node_without_dealloc(&t->reactor.worker_queue, &element);
    *out = static_cast<MSG*>(element);
    return rc;
}

// Performs m to the end: a handler that is not done yet (a growth the disk made short) is called
// again while the message is still wanted and the thread is not asked to stop.
int perform(FileThread* t, MSG* m) {
    int done = 1;
    int rc = handle_msg(m, &done);
    while (done == 0 && still_registered(m) && running(t)) rc = handle_msg(m, &done);
    return rc;
}

int run_loop(void* arg) {
    auto* t = static_cast<FileThread*>(arg);
    while (running(t)) {
        u32 ends[1];
        wait_for_notice(t->container, 1, ends, -1);
        reset_notice(input_of(t)->notice_read);
        for (;;) {
            MSG* m = nullptr;
            int rc = take_next(t, &m);
            if (rc != SUCCESS) return rc;
            if (m == nullptr || !running(t)) break;
            rc = perform(t, m);
            rc = notice_complete_event(&t->reactor, rc, m);
            if (rc != SUCCESS) return rc;
        }
    }
    return SUCCESS;
}

int start(FileThread* t, bool slow, u32* out_end) {
    t->slow = slow;
    t->container = nullptr;
    int rc = device_reactor_init(&t->reactor);
    if (rc != SUCCESS) return rc;
    rc = create_waitable_container(&t->container);
    if (rc == SUCCESS) rc = add_notice_handle(t->container, input_of(t)->notice_read);
    if (rc == SUCCESS) rc = reactor_thread_start(&t->thread, run_loop, t, FS_REACTOR_STACK_SIZE);
    if (rc != SUCCESS) {
        if (t->container != nullptr) destory_waitable_container(t->container);
        t->container = nullptr;
        device_reactor_uninit(&t->reactor);
        return rc;
    }
    t->started = true;
    *out_end = t->reactor.completion_queue.notice_read;
    return SUCCESS;
}

void stop(FileThread* t) {
    if (!t->started) return;
    reactor_thread_stop(&t->thread, &t->reactor, input_of(t)->notice_write);
    destory_waitable_container(t->container);
    device_reactor_uninit(&t->reactor);
    t->container = nullptr;
    t->started = false;
}

u32 g_normal_end = 0;
u32 g_slow_end = 0;
u32 g_hash_end = 0;

int ops_init(void) { return init_fs_reactor(&g_normal_end, &g_slow_end, &g_hash_end); }

int ops_notice_ends(u32* out_ends, u32 max, u32* out_count) {
    u32 ends[3] = {g_normal_end, g_slow_end, g_hash_end};
    *out_count = 0;
    for (u32 i = 0; i < 3 && i < max; ++i) out_ends[(*out_count)++] = ends[i];
    return SUCCESS;
}

const ASYN_REACTOR_OPS kFsReactorOps = {
    ops_init, uninit_fs_reactor, ops_notice_ends, register_fs_event, unregister_fs, get_complete_fs_msg, nullptr, nullptr,
};

}  // namespace

int init_fs_reactor(u32* out_normal_end, u32* out_slow_end, u32* out_hash_end) {
    if (out_normal_end == nullptr || out_slow_end == nullptr || out_hash_end == nullptr) return ERR_INVALID_ARGUMENT;
    if (g_normal.started || g_slow.started || g_hash.started) return REACTOR_ERR_BAD_STATE;
    int rc = start(&g_normal, false, out_normal_end);
    if (rc != SUCCESS) return rc;
    rc = start(&g_slow, true, out_slow_end);
    if (rc == SUCCESS) rc = start(&g_hash, false, out_hash_end);
    if (rc != SUCCESS) {
        stop(&g_slow);
        stop(&g_normal);
    }
    return rc;
}

int uninit_fs_reactor(void) {
    stop(&g_normal);
    stop(&g_slow);
    stop(&g_hash);
    return SUCCESS;
}

int register_fs_event(MSG* m) {
    FileThread* t = thread_for(m);
    if (t->slow) {
        QUEUE_NODE* node = nullptr;
        int rc = register_event(&g_slow.reactor.register_queue, m, &node);
        if (rc == SUCCESS) m->reactor_link = node;  // lets a withdrawal mark the queued entry
        return rc;
    }
    return register_event_by_thread(&t->reactor, m, nullptr, 0);
}

int unregister_fs(MSG* m, u8 new_state) {
    if (is_a_pending_op(m))
        return unregister_event_immediately(&g_slow.reactor, m, new_state, static_cast<QUEUE_NODE*>(m->reactor_link));
    int rc = check_unregister(m);
    if (rc != SUCCESS) return rc;
    // The normal thread still performs it; the engine reports the withdrawal by the state.
    u8 state = m->state.load(std::memory_order_acquire);
    while (!m->state.compare_exchange_weak(state, static_cast<u8>((state & ~MSG_STATE_MASK) | new_state),
                                           std::memory_order_acq_rel)) {
    }
    return SUCCESS;
}

int get_complete_fs_msg(MSG** out) {
    int rc = pop_complete_event(&g_slow.reactor, out);
    if (rc != SUCCESS || *out != nullptr) return rc;
    rc = pop_complete_event(&g_hash.reactor, out);
    if (rc != SUCCESS || *out != nullptr) return rc;
    return pop_complete_event(&g_normal.reactor, out);
}

int is_a_pending_op(const MSG* m) {
    if (m->info.operation_type == MSG_OP_FILE_SYNC) return 1;
    if (m->info.operation_type != MSG_OP_FILE_OPEN || m->info.parameter == nullptr) return 0;
    return static_cast<const MSG_FILE_OPEN_PARAM*>(m->info.parameter)->wanted_size != 0 ? 1 : 0;
}

const ASYN_REACTOR_OPS* fs_reactor_ops(void) { return &kFsReactorOps; }
