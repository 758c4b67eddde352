// Socket reactor. The engine thread owns the node set, the hold counts and the message lists; the
// reactor thread owns each node's two queues and the selector. A message's reactor link is its
// node from registration to the last completion and is written by the engine thread only, so
// either thread may follow it.
//
// The engine thread first tries an operation itself, once, without blocking, when no operation of
// the same direction of that socket is with the reactor thread: a receive whose data is already
// there then costs no hand-off and no wake-up of either thread. Only what would block goes to the
// reactor thread, which goes on from where the attempt left off. Order per direction is kept
// because an operation is never tried while an earlier one of its direction is with the thread.

#include "async/socket_reactor.h"

#include <errno.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <new>

#include "async/async_errors.h"
#include "async/notice.h"
#include "async/op_handlers.h"
#include "async/reactor.h"
#include "async/reactor_thread.h"
#include "async/timer_wheel.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/memory.h"
#include "platform/os_init.h"
#include "platform/set.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace {

enum {
    NODE_COUNT_HINT = 64,
    // The reactor thread's view of a message, kept in its result until the message completes:
    // registration not yet taken, or queued (tried once or never).
    RESULT_UNSEEN = INT_MIN,
    RESULT_QUEUED_UNTRIED = INT_MIN + 1,
    RESULT_QUEUED_TRIED = INT_MIN + 2,
    RESULT_WITHDRAWN = -1,  // completion of an operation that was withdrawn before it finished
};

enum { READ_SIDE = 0, WRITE_SIDE = 1 };

struct SOCKET_NODE {
    u32 fd;
    u32 hold;                    // engine: registrations and withdrawals in flight
    u32 with_thread[2];          // engine: operations of each direction handed to the reactor thread
    u64 identity;                // engine: the socket behind fd when its operations went to the thread
    LIST messages;               // engine: registered (or finished at once) and not yet handed back
    LIST read_queue;             // reactor thread
    LIST write_queue;            // reactor thread
    u32 interest;                // reactor thread: what the selector holds for fd (0: not in it)
    std::atomic<bool> detached;  // fd now belongs to another socket: leave the selector alone
};

struct SocketReactor {
    DEVICE_REACTOR reactor;
    SELECTOR* selector;
    SLAB* node_slab;
    SET nodes;         // by descriptor
    LIST stale_nodes;  // detached, waiting for their last completion
    LIST done_at_once; // engine: operations the engine thread finished itself, in that order
    REACTOR_THREAD thread;
    bool started;
};

SocketReactor g_sr;
char g_register_notice_tag;  // selector data word of the register queue's notice end

int compare_nodes(void* a, void* b) {
    u32 x = static_cast<SOCKET_NODE*>(a)->fd, y = static_cast<SOCKET_NODE*>(b)->fd;
    return x < y ? -1 : (x > y ? 1 : 0);
}

u8 low_state(const MSG* m) { return m->state.load(std::memory_order_acquire) & MSG_STATE_MASK; }
bool is_withdrawn(u8 state) { return state == MSG_STATE_CANCELLED || state == MSG_STATE_TIMED_OUT; }

bool is_read_class(u16 op) { return op == MSG_OP_ACCEPT || op == MSG_OP_RECV || op == MSG_OP_RECVFROM; }
bool is_write_class(u16 op) {
    return op == MSG_OP_SEND || op == MSG_OP_SENDTO || op == MSG_OP_CONNECT || op == (MSG_DEVICE_TCP | MSG_OP_CODE_LOOKUP);
}

int side_of(const MSG* m) { return is_read_class(m->info.operation_type) ? READ_SIDE : WRITE_SIDE; }

// What the engine thread may try itself: a repeated attempt of these is harmless, unlike a second
// connect, which the reactor thread must make.
bool may_try_at_once(u16 op) {
    return op == MSG_OP_RECV || op == MSG_OP_SEND || op == MSG_OP_RECVFROM || op == MSG_OP_SENDTO ||
           op == MSG_OP_ACCEPT;
}

LIST* queue_of(SOCKET_NODE* node, const MSG* m) {
    if (is_read_class(m->info.operation_type)) return &node->read_queue;
    if (is_write_class(m->info.operation_type)) return &node->write_queue;
    return nullptr;
}

SOCKET_NODE* node_of(const MSG* m) { return static_cast<SOCKET_NODE*>(m->reactor_link); }

bool erase_element(LIST* list, void* element) {
    for (LIST_NODE* n = list->next; n != list; n = n->next) {
        if (n->element == element) {
            list_erase(list, n);
            return true;
        }
    }
    return false;
}

// Device and inode of the socket behind fd: tells a reused descriptor from the socket a node was
// made for. 0 when it cannot be read.
u64 socket_identity(u32 fd) {
    struct stat st;
    if (fstat(static_cast<int>(fd), &st) != 0) return 0;
    return (static_cast<u64>(st.st_dev) << 32) ^ static_cast<u64>(st.st_ino);
}

// ---- Engine thread: nodes ----

void release_if_idle(SOCKET_NODE* node) {
    if (node->hold != 0 || node->messages.size != 0) return;
    if (node->detached.load(std::memory_order_relaxed)) erase_element(&g_sr.stale_nodes, node);
    else set_erase_node(&g_sr.nodes, node);
    list_clear(&node->messages);
    mpool_free_slip(g_sr.node_slab, node);
}

int withdraw(SOCKET_NODE* node, MSG* m, u8 new_state) {
    // Finished by the engine thread and waiting to be handed back: like an operation that finished
    // before its withdrawal reached the reactor thread, it reports its own result.
    if (m->hold_count == 0) return SUCCESS;
    ++node->hold;
    int rc = unregister_event(&g_sr.reactor.register_queue, m, new_state);
    if (rc != SUCCESS) {
        --node->hold;
        release_if_idle(node);
    }
    return rc;
}

int cancel_node(SOCKET_NODE* node) {
    // Withdrawals do not change the message list, so the walk is stable; the node outlives it
    // because every withdrawal adds a hold.
    for (LIST_NODE* n = node->messages.next; n != &node->messages; n = n->next) {
        MSG* m = static_cast<MSG*>(n->element);
        u8 state = m->state.load(std::memory_order_acquire);
        u8 low = state & MSG_STATE_MASK;
        if (low != MSG_STATE_REGISTERED && low != MSG_STATE_TAKEN) {
            m->state.store(static_cast<u8>((state & ~MSG_STATE_MASK) | MSG_STATE_CANCELLED), std::memory_order_release);
            continue;
        }
        MSG* found = nullptr;
        erase_from_timer(m, socket_reactor_timer_node_comparator, m->timer_slot, &found);
        int rc = withdraw(node, m, MSG_STATE_CANCELLED);
        if (rc != SUCCESS) return rc;
    }
    return SUCCESS;
}

// The old socket was closed and the kernel gave its descriptor to a new one: its operations can
// never run, so they are cancelled, and the node leaves the set so the new socket gets its own.
int detach_stale(SOCKET_NODE* stale) {
    set_erase_node(&g_sr.nodes, stale);
    stale->detached.store(true, std::memory_order_release);
    int rc = list_push(&g_sr.stale_nodes, stale);
    if (rc != SUCCESS) return rc;
    ++stale->hold;  // keeps the node while its messages are withdrawn
    rc = cancel_node(stale);
    --stale->hold;
    release_if_idle(stale);
    return rc;
}

int new_node(u32 fd, u64 identity, SOCKET_NODE** out) {
    void* record = nullptr;
    int rc = mpool_get_slip(g_sr.node_slab, &record);
    if (rc != SUCCESS) return yb_pass_up(rc);
    auto* node = static_cast<SOCKET_NODE*>(record);
    node->fd = fd;
    node->hold = 0;
    node->with_thread[READ_SIDE] = node->with_thread[WRITE_SIDE] = 0;
    node->identity = identity;
    list_init(&node->messages);
    list_init(&node->read_queue);
    list_init(&node->write_queue);
    node->interest = 0;
    new (&node->detached) std::atomic<bool>(false);
    rc = set_insert_node(&g_sr.nodes, node);
    if (rc != SUCCESS) {
        mpool_free_slip(g_sr.node_slab, node);
        return rc;
    }
    *out = node;
    return SUCCESS;
}

SOCKET_NODE* find_node(u32 fd) {
    SOCKET_NODE key;
    key.fd = fd;
    void* found = nullptr;
    return set_find_node(&g_sr.nodes, &key, &found) == SUCCESS ? static_cast<SOCKET_NODE*>(found) : nullptr;
}

// The node for an operation going to the reactor thread. The socket behind the number is read
// and kept when the node has nothing with the thread yet (its operations define it) and compared
// otherwise: a closed and reused descriptor is told apart once per stay with the thread, not on
// every registration, and operations finished at once need no check at all.
int node_for_thread(u32 fd, SOCKET_NODE** out) {
    u64 identity = socket_identity(fd);
    if (SOCKET_NODE* node = find_node(fd)) {
        bool idle = node->with_thread[READ_SIDE] == 0 && node->with_thread[WRITE_SIDE] == 0;
        if (idle || identity == 0 || node->identity == 0 || identity == node->identity) {
            if (idle) node->identity = identity;
            *out = node;
            return SUCCESS;
        }
        int rc = detach_stale(node);
        if (rc != SUCCESS) return rc;
    }
    return new_node(fd, identity, out);
}

// ---- Reactor thread ----

bool running() { return reactor_thread_running(&g_sr.thread); }

int update_interest(SOCKET_NODE* node) {
    u32 want = (node->read_queue.size != 0 ? static_cast<u32>(SELECTOR_INTEREST_READ) : 0u) |
               (node->write_queue.size != 0 ? static_cast<u32>(SELECTOR_INTEREST_WRITE) : 0u);
    if (node->detached.load(std::memory_order_acquire) || want == node->interest) {
        node->interest = want;
        return SUCCESS;
    }
    int fd = static_cast<int>(node->fd);
    int rc = SUCCESS;
    if (want == 0) {
        rc = del_a_channel(g_sr.selector, 0, fd);
        if (rc == ENOENT || rc == EBADF) rc = SUCCESS;  // closed behind our back: the entry went with it
    } else if (node->interest == 0) {
        rc = add_a_channel(g_sr.selector, fd, want, node);
        if (rc == EEXIST) rc = modify_a_channel(g_sr.selector, 0, fd, want, node);
    } else {
        rc = modify_a_channel(g_sr.selector, 0, fd, want, node);
        if (rc == ENOENT) rc = add_a_channel(g_sr.selector, fd, want, node);  // closed and reopened
    }
    node->interest = want;
    return rc;
}

int complete(MSG* m, int result) { return notice_complete_event(&g_sr.reactor, result, m); }

MSG* front(LIST* queue) { return queue->size != 0 ? static_cast<MSG*>(queue->next->element) : nullptr; }

MSG* take_front(LIST* queue) {
    void* element = nullptr;
    list_pop(queue, &element);
    return static_cast<MSG*>(element);
}

// Runs the head of a queue once; a connect queued behind another operation gets its first attempt.
int run_head(SOCKET_NODE* node, LIST* queue) {
    MSG* m = front(queue);
    if (m == nullptr) return SOCKET_ERR_EMPTY_QUEUE;
    int done = m->result == RESULT_QUEUED_UNTRIED ? 1 : 0;
    int rc = handle_msg(m, &done);
    m->result = RESULT_QUEUED_TRIED;
    if (!done && !is_withdrawn(low_state(m))) return SUCCESS;
    take_front(queue);
    int ret = update_interest(node);
    if (ret != SUCCESS) return ret;
    return complete(m, rc);  // the node may be gone once this is pushed
}

int on_error(SOCKET_NODE* node) {
    if (node->read_queue.size == 0 && node->write_queue.size == 0) return SOCKET_ERR_EMPTY_QUEUE;
    int fd = static_cast<int>(node->fd);
    MSG* reader = take_front(&node->read_queue);
    MSG* writer = take_front(&node->write_queue);
    int read_result = 0, write_result = 0;
    if (reader != nullptr) {
        read_result = get_socket_error(fd);
        if (read_result == 0) {  // a hang-up with data still buffered: take what is there
            int done = reader->result == RESULT_QUEUED_UNTRIED ? 1 : 0;
            read_result = handle_msg(reader, &done);
            if (!done) read_result = ERR_PEER_CLOSED;
        }
    }
    if (writer != nullptr) {
        write_result = get_socket_error(fd);
        if (write_result == 0) write_result = ERR_PEER_CLOSED;
    }
    int rc = update_interest(node);
    if (rc != SUCCESS) return rc;
    // The writer still holds the node while the reader's completion is pushed.
    if (reader != nullptr && (rc = complete(reader, read_result)) != SUCCESS) return rc;
    if (writer != nullptr) rc = complete(writer, write_result);
    return rc;
}

int on_ready(SOCKET_NODE* node, bool readable, bool writable, bool error) {
    if (error) return on_error(node);
    // Decided before the read head completes: after that only a queued writer keeps the node alive.
    bool write_pending = node->write_queue.size != 0;
    if (readable) {
        int rc = run_head(node, &node->read_queue);
        if (rc != SUCCESS) return rc;
    }
    if (writable) return write_pending ? run_head(node, &node->write_queue) : SOCKET_ERR_EMPTY_QUEUE;
    return SUCCESS;
}

int on_register(MSG* m) {
    SOCKET_NODE* node = node_of(m);
    LIST* queue = queue_of(node, m);
    if (queue == nullptr) return SOCKET_ERR_BAD_OPERATION;
    if (is_withdrawn(low_state(m))) return complete(m, RESULT_WITHDRAWN);
    bool tried = queue->size == 0;
    if (tried) {  // an idle queue: try at once, without waiting for epoll
        int done = 1;
        int result = handle_msg(m, &done);
        if (done) return complete(m, result);
    }
    if (is_withdrawn(low_state(m))) return complete(m, RESULT_WITHDRAWN);
    m->result = tried ? RESULT_QUEUED_TRIED : RESULT_QUEUED_UNTRIED;
    int rc = list_push(queue, m);
    if (rc != SUCCESS) return rc;
    return update_interest(node);
}

// A withdrawal request. A queued operation is unlinked and comes back twice. One that already came
// back finished may have moved bytes: its own result is delivered again and its state returns to
// completed, so the engine reports those bytes instead of a time-out or cancel.
int on_withdraw(MSG* m) {
    SOCKET_NODE* node = node_of(m);
    if (m->result == RESULT_QUEUED_TRIED || m->result == RESULT_QUEUED_UNTRIED) {
        LIST* queue = queue_of(node, m);
        if (queue != nullptr) erase_element(queue, m);
        int rc = update_interest(node);
        if (rc == SUCCESS) rc = complete(m, RESULT_WITHDRAWN);
        if (rc == SUCCESS) rc = complete(m, RESULT_WITHDRAWN);
        return rc;
    }
    int earlier = m->result;
    if (earlier == RESULT_WITHDRAWN || earlier == YB_WOULD_BLOCK) return complete(m, RESULT_WITHDRAWN);
    u8 state = m->state.load(std::memory_order_acquire);
    while (is_withdrawn(state & MSG_STATE_MASK)) {
        u8 restored = static_cast<u8>((state & ~MSG_STATE_MASK) | MSG_STATE_REGISTERED);
        if (m->state.compare_exchange_weak(state, restored, std::memory_order_acq_rel)) break;
    }
    return complete(m, earlier);
}

int take_registrations() {
    for (;;) {
        MSG* m = nullptr;
        int rc = pop_register_event(&g_sr.reactor, &m);
        if (rc != SUCCESS) return rc;
        if (m == nullptr) return SUCCESS;
        // The first entry of a message is always its registration; later ones are withdrawals.
        rc = m->result == RESULT_UNSEEN ? on_register(m) : on_withdraw(m);
        if (rc != SUCCESS) return rc;
    }
}

int run_loop(void*) {
    while (running()) {
        int ready = selector_wait(g_sr.selector, -1);
        if (ready < 0) return ready;
        for (int i = 0; i < ready && running(); i = get_next_channel(g_sr.selector, i)) {
            void* data = get_channel_data(g_sr.selector, i);
            if (data == &g_register_notice_tag) {
                reset_notice(g_sr.reactor.register_queue.notice_read);
                continue;
            }
            int rc = on_ready(static_cast<SOCKET_NODE*>(data), is_channel_readable(g_sr.selector, i) != 0,
                              is_channel_writable(g_sr.selector, i) != 0, is_channel_error(g_sr.selector, i) != 0);
            if (rc != SUCCESS) return rc;
        }
        if (!running()) break;
        int rc = take_registrations();
        if (rc != SUCCESS) return rc;
    }
    return SUCCESS;
}

// ---- Engine loop table ----

u32 g_completion_end = 0;

int ops_init(void) { return init_socket_reactor(&g_completion_end); }

int ops_notice_ends(u32* out_ends, u32 max, u32* out_count) {
    *out_count = 0;
    if (max >= 1) {
        out_ends[0] = g_completion_end;
        *out_count = 1;
    }
    return SUCCESS;
}

// The engine loop's registration: the attempt on the engine thread, then the reactor thread.
int ops_register(MSG* m) {
    bool finished = false;
    int rc = try_socket_event(m, &finished);
    if (rc != SUCCESS || finished) return rc;
    return register_socket_event(m);
}

int ops_cancel_device(u32 device_id, u16) { return cancel_socket(device_id); }
int ops_peek_count(u32 device_id, u16, u32* out_count) { return peek_op_count(device_id, out_count); }

const ASYN_REACTOR_OPS kSocketReactorOps = {
    ops_init,          uninit_socket_reactor, ops_notice_ends,   ops_register,
    unregister_socket, get_complete_socket_msg, ops_cancel_device, ops_peek_count,
};

void free_all_nodes() {
    list_clear(&g_sr.done_at_once);
    while (g_sr.nodes.size != 0) {
        auto* node = static_cast<SOCKET_NODE*>(g_sr.nodes.end.left->element);
        set_erase_node(&g_sr.nodes, node);
        yb_close_socket(static_cast<int>(node->fd));
        list_clear(&node->messages);
        list_clear(&node->read_queue);
        list_clear(&node->write_queue);
        mpool_free_slip(g_sr.node_slab, node);
    }
    void* element = nullptr;
    while (list_pop(&g_sr.stale_nodes, &element) == SUCCESS && element != nullptr) {
        auto* node = static_cast<SOCKET_NODE*>(element);  // its descriptor belongs to another socket now
        list_clear(&node->messages);
        list_clear(&node->read_queue);
        list_clear(&node->write_queue);
        mpool_free_slip(g_sr.node_slab, node);
    }
}

}  // namespace

int init_socket_reactor(u32* out_completion_end) {
    if (out_completion_end == nullptr) return ERR_INVALID_ARGUMENT;
    if (g_sr.started) return REACTOR_ERR_BAD_STATE;
    int rc = device_reactor_init(&g_sr.reactor);
    if (rc != SUCCESS) return rc;
    rc = create_selector(SOCKET_REACTOR_SELECTOR_SLOTS, &g_sr.selector);
    if (rc == SUCCESS)
        rc = add_a_channel(g_sr.selector, static_cast<int>(g_sr.reactor.register_queue.notice_read),
                           SELECTOR_INTEREST_READ, &g_register_notice_tag);
    if (rc == SUCCESS) rc = yb_pass_up(mpool_create_slab(sizeof(SOCKET_NODE), NODE_COUNT_HINT, 0, &g_sr.node_slab));
    if (rc == SUCCESS) {
        set_init(&g_sr.nodes, compare_nodes);
        list_init(&g_sr.stale_nodes);
        list_init(&g_sr.done_at_once);
        rc = reactor_thread_start(&g_sr.thread, run_loop, nullptr, SOCKET_REACTOR_STACK_SIZE);
    }
    if (rc != SUCCESS) {
        if (g_sr.node_slab != nullptr) mpool_destory_slab(g_sr.node_slab);
        if (g_sr.selector != nullptr) destory_selector(g_sr.selector);
        g_sr.node_slab = nullptr;
        g_sr.selector = nullptr;
        device_reactor_uninit(&g_sr.reactor);
        return rc;
    }
    g_sr.started = true;
    *out_completion_end = g_sr.reactor.completion_queue.notice_read;
    return SUCCESS;
}

int uninit_socket_reactor(void) {
    if (!g_sr.started) return SUCCESS;
    reactor_thread_stop(&g_sr.thread, &g_sr.reactor, g_sr.reactor.register_queue.notice_write);
    free_all_nodes();
    destory_selector(g_sr.selector);
    mpool_destory_slab(g_sr.node_slab);
    device_reactor_uninit(&g_sr.reactor);
    g_sr.selector = nullptr;
    g_sr.node_slab = nullptr;
    g_sr.started = false;
    return SUCCESS;
}

int register_socket_event(MSG* m) {
    int rc = check_register(m);
    if (rc != SUCCESS) return rc;
    SOCKET_NODE* node = nullptr;
    rc = node_for_thread(m->info.device_id, &node);
    if (rc != SUCCESS) return rc;
    rc = list_push(&node->messages, m);
    if (rc != SUCCESS) {
        release_if_idle(node);
        return rc;
    }
    m->reactor_link = node;
    m->result = RESULT_UNSEEN;
    ++node->hold;
    rc = register_event(&g_sr.reactor.register_queue, m, nullptr);
    if (rc != SUCCESS) {
        erase_element(&node->messages, m);
        m->reactor_link = nullptr;
        m->result = 0;
        --node->hold;
        release_if_idle(node);
        return rc;
    }
    ++node->with_thread[side_of(m)];
    return SUCCESS;
}

int try_socket_event(MSG* m, bool* finished) {
    *finished = false;
    int rc = check_register(m);
    if (rc != SUCCESS) return rc;
    if (!may_try_at_once(m->info.operation_type)) return SUCCESS;
    SOCKET_NODE* node = find_node(m->info.device_id);
    if (node != nullptr && node->with_thread[side_of(m)] != 0) return SUCCESS;  // behind those, in order
    int done = 1;
    int result = handle_msg(m, &done);
    if (!done) return SUCCESS;  // bytes moved so far stay in the record; the reactor thread goes on
    if (node == nullptr && (rc = new_node(m->info.device_id, 0, &node)) != SUCCESS) return rc;
    rc = list_push(&node->messages, m);
    if (rc == SUCCESS) {
        rc = list_push(&g_sr.done_at_once, m);
        if (rc != SUCCESS) erase_element(&node->messages, m);
    }
    if (rc != SUCCESS) {
        // The operation has run and can no longer be reported: the error ends the engine.
        release_if_idle(node);
        return rc;
    }
    m->reactor_link = node;
    m->result = result;
    m->hold_count = 0;
    u8 state = m->state.load(std::memory_order_relaxed);
    m->state.store(static_cast<u8>((state & ~MSG_STATE_MASK) | MSG_STATE_REGISTERED), std::memory_order_release);
    *finished = true;
    return SUCCESS;
}

int get_complete_socket_msg(MSG** out) {
    *out = nullptr;
    MSG* m = nullptr;
    // What the engine thread finished itself first: none of it is behind an operation of the thread.
    void* element = nullptr;
    list_pop(&g_sr.done_at_once, &element);
    if (element != nullptr) {
        m = static_cast<MSG*>(element);
        *out = m;
        SOCKET_NODE* node = node_of(m);
        if (node == nullptr) return SOCKET_ERR_NO_NODE;
        erase_element(&node->messages, m);
        m->info.operations_pending = static_cast<u16>(list_size(&node->messages));
        release_if_idle(node);
        return SUCCESS;
    }
    int rc = pop_complete_event(&g_sr.reactor, &m);
    if (rc != SUCCESS || m == nullptr) return rc;
    *out = m;
    SOCKET_NODE* node = node_of(m);
    if (node == nullptr) return SOCKET_ERR_NO_NODE;
    --node->hold;
    if (m->hold_count == 0) {
        erase_element(&node->messages, m);
        --node->with_thread[side_of(m)];
    }
    m->info.operations_pending = static_cast<u16>(list_size(&node->messages));
    release_if_idle(node);
    return SUCCESS;
}

int unregister_socket(MSG* m, u8 new_state) {
    int rc = check_unregister(m);
    if (rc != SUCCESS) return rc;
    SOCKET_NODE* node = node_of(m);
    if (node == nullptr) return SOCKET_ERR_NOT_REGISTERED;
    return withdraw(node, m, new_state);
}

int cancel_socket(u32 s) {
    SOCKET_NODE* node = find_node(s);
    if (node == nullptr) return SUCCESS;
    ++node->hold;  // a failing withdrawal must not free the node under the walk
    int rc = cancel_node(node);
    --node->hold;
    release_if_idle(node);
    return rc;
}

int peek_op_count(u32 s, u32* out_count) {
    SOCKET_NODE* node = find_node(s);
    *out_count = node != nullptr ? list_size(&node->messages) : 0;
    return SUCCESS;
}

const ASYN_REACTOR_OPS* socket_reactor_ops(void) { return &kSocketReactorOps; }
