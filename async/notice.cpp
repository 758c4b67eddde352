// Notice pipes, SEVENT, SELECTOR and NOTICE_QUEUE. Used by the engine thread and by every reactor
// thread; the notice sender of wait_thread is notice_impl.

#include "async/notice.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Provides the wake-ups with which threads wait for each other. A notice is one byte in a
// non-blocking pipe: notice_impl writes it, wait_for_notice reports the read end while it is
// unread, and reset_notice takes it out. A NOTICE_QUEUE joins such a pipe to a queue, so that a
// push adds the element and then the byte. The SELECTOR functions wrap one epoll descriptor and
// its array of event slots, which selector_wait fills and the channel readers look at by index.
// SEVENT is separate and rests on a semaphore.
int set_non_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    return SUCCESS;
}

// Errors and hang-ups need no bit here: epoll reports EPOLLERR and EPOLLHUP whatever the interest,
// even for 0.
u32 epoll_bits(u32 interest) {
    u32 bits = 0;
    if (interest & SELECTOR_INTEREST_READ) bits |= EPOLLIN;
    if (interest & SELECTOR_INTEREST_WRITE) bits |= EPOLLOUT;
    return bits;
}

int control(SELECTOR* selector, int op, int fd, u32 interest, void* data) {
    // EPOLL_CTL_DEL ignores the event, so del_a_channel can come through here with interest 0 and
    // null data.
    struct epoll_event event = {};
    event.events = epoll_bits(interest);
    event.data.ptr = data;
    if (epoll_ctl(selector->epoll_fd, op, fd, &event) != 0) return errno;
    return SUCCESS;
}

// The descriptor number itself travels in the pointer field of the event. It is not an address;
// wait_for_notice casts it back.
void* end_as_data(u32 end) { return reinterpret_cast<void*>(static_cast<uintptr_t>(end)); }

}  // namespace

int create_notice_handle(u32* write_end, u32* read_end) {
    if (write_end == nullptr || read_end == nullptr) return ERR_INVALID_ARGUMENT;
    int fds[2];
    // Close-on-exec keeps a program started by this process from inheriting the ends. fds[0] is
    // the read end, fds[1] the write end.
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    int ret = set_non_blocking(fds[0]);
    if (ret == SUCCESS) ret = set_non_blocking(fds[1]);
    if (ret != SUCCESS) {
        close(fds[0]);
        close(fds[1]);
        return ret;
    }
    *read_end = static_cast<u32>(fds[0]);
    *write_end = static_cast<u32>(fds[1]);
    return SUCCESS;
}

int destory_notice_handle(u32 write_end, u32 read_end) {
    close(static_cast<int>(write_end));
    // Closing the same number twice could hit a descriptor that another thread has opened in the
    // meantime.
    if (read_end != write_end) close(static_cast<int>(read_end));
    return SUCCESS;
}

int notice_impl(u32 write_end) {
    char byte = 1;
    if (write(static_cast<int>(write_end), &byte, 1) == 1) return SUCCESS;
    return errno;
}

int reset_notice(u32 read_end) {
    char byte;
    // The read end is non-blocking, so an empty pipe returns at once. Further bytes stay and keep
    // the pipe readable.
    ssize_t unused = read(static_cast<int>(read_end), &byte, 1);
    (void)unused;
    return SUCCESS;
}

int notice_init(void) { return SUCCESS; }

int init_simple_event(SEVENT* event) {
    if (sem_init(&event->semaphore, 0, 0) != 0) return errno;
    return SUCCESS;
}

// No thread may still be waiting on the event: destroying a semaphore that has waiters is
// undefined.
int uninit_simple_event(SEVENT* event) {
    if (sem_destroy(&event->semaphore) != 0) return errno;
    return SUCCESS;
}

int signal_sevent_handle(SEVENT* event) {
    int value = 0;
    if (sem_getvalue(&event->semaphore, &value) != 0) return errno;
    // While a thread waits, the count reads 0 (POSIX also allows a negative number), so only a
    // value above 0 means that a signal is already pending.
    if (value > 0) return SUCCESS;
    if (sem_post(&event->semaphore) != 0) return errno;
    return SUCCESS;
}

int wait_sevent_handle(SEVENT* event) {
    while (sem_wait(&event->semaphore) != 0) {
        // A signal handler can interrupt sem_wait without a post; returning then would let the
        // waiter through with no signal given.
        if (errno != EINTR) return errno;
    }
    return SUCCESS;
}

// The capacity must be at least 1, because epoll_wait rejects an event array of size 0.
int create_selector(u32 capacity, SELECTOR** out) {
    *out = nullptr;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(SELECTOR), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* selector = static_cast<SELECTOR*>(block);
    ret = yb_malloc(capacity * sizeof(struct epoll_event), &block);
    if (ret != SUCCESS) {
        yb_free(selector);
        return yb_pass_up(ret);
    }
    selector->events = static_cast<struct epoll_event*>(block);
    selector->capacity = capacity;
    selector->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (selector->epoll_fd < 0) {
        // Saved before the frees, which may change errno.
        ret = errno;
        yb_free(selector->events);
        yb_free(selector);
        return ret;
    }
    *out = selector;
    return SUCCESS;
}

// Closes the epoll descriptor only; the registered descriptors stay open and belong to whoever
// added them.
int destory_selector(SELECTOR* selector) {
    if (selector == nullptr) return SUCCESS;
    close(selector->epoll_fd);
    yb_free(selector->events);
    yb_free(selector);
    return SUCCESS;
}

int add_a_channel(SELECTOR* selector, int fd, u32 interest, void* data) {
    return control(selector, EPOLL_CTL_ADD, fd, interest, data);
}

// EPOLL_CTL_MOD replaces interest and data together, so a caller changing one must pass the other
// again.
int modify_a_channel(SELECTOR* selector, int, int fd, u32 interest, void* data) {
    return control(selector, EPOLL_CTL_MOD, fd, interest, data);
}

// Slots filled by the last wait are not touched, so an entry for fd can still turn up in the pass
// under way.
int del_a_channel(SELECTOR* selector, int, int fd) {
    return control(selector, EPOLL_CTL_DEL, fd, 0, nullptr);
}

int selector_wait(SELECTOR* selector, int timeout_ms) {
    for (;;) {
        int count = epoll_wait(selector->epoll_fd, selector->events, static_cast<int>(selector->capacity), timeout_ms);
        // Each retry starts with the full timeout_ms again: a wait of 1000 interrupted after 900
        // ms can last 1900. On other errors errno is still set for the caller.
        if (count >= 0 || errno != EINTR) return count;
    }
}

int get_next_channel(SELECTOR*, int index) { return index + 1; }
// Valid until the next selector_wait on this selector, which overwrites the slots.
void* get_channel_data(SELECTOR* selector, int index) { return selector->events[index].data.ptr; }
int is_channel_readable(SELECTOR* selector, int index) { return (selector->events[index].events & EPOLLIN) ? 1 : 0; }
int is_channel_writable(SELECTOR* selector, int index) { return (selector->events[index].events & EPOLLOUT) ? 1 : 0; }
// Can be true together with is_channel_readable: a pipe whose writer has closed reports both while
// bytes are left in it.
int is_channel_error(SELECTOR* selector, int index) {
    return (selector->events[index].events & (EPOLLERR | EPOLLHUP)) ? 1 : 0;
}
int is_channel_full(SELECTOR*, int) { return 0; }
int get_channel_error(SELECTOR*, int) { return 0; }

// The size limits how many events one wait returns, not how many read ends can be added.
int create_waitable_container(SELECTOR** out) { return create_selector(WAITABLE_CONTAINER_SIZE, out); }
int destory_waitable_container(SELECTOR* container) { return destory_selector(container); }

int add_notice_handle(SELECTOR* container, u32 read_end) {
    return add_a_channel(container, static_cast<int>(read_end), SELECTOR_INTEREST_READ, end_as_data(read_end));
}

int del_notice_handle(SELECTOR* container, u32 read_end) {
    return del_a_channel(container, 0, static_cast<int>(read_end));
}

int wait_for_notice(SELECTOR* container, u32 max, u32* out_ends, int timeout_ms, u32* out_count) {
    if (out_count != nullptr) *out_count = 0;
    int count = selector_wait(container, timeout_ms);
    // A time-out and a failed wait look the same to the caller: success with a count of 0.
    if (count <= 0) return SUCCESS;
    u32 stored = 0;
    // Read ends beyond max are not lost, as epoll is level-triggered: with 5 ready and max 3, the
    // other 2 are still readable for a later wait. No byte is read here; that is left to
    // reset_notice.
    for (int i = 0; i < count && stored < max; i = get_next_channel(container, i))
        out_ends[stored++] = static_cast<u32>(reinterpret_cast<uintptr_t>(get_channel_data(container, i)));
    if (out_count != nullptr) *out_count = stored;
    return SUCCESS;
}

int notice_queue_init(NOTICE_QUEUE* q, u32 capacity) {
    int ret = queue_init(&q->queue, capacity);
    if (ret != SUCCESS) return yb_pass_up(ret);
    ret = create_notice_handle(&q->notice_write, &q->notice_read);
    // Without its pipe the queue is of no use, so the ring is freed and the caller has nothing to
    // undo.
    if (ret != SUCCESS) queue_uninit(&q->queue);
    return ret;
}

// Producer and consumer must both have stopped, since the numbers of the closed pipe ends can be
// reused for other descriptors.
int notice_queue_uninit(NOTICE_QUEUE* q) {
    destory_notice_handle(q->notice_write, q->notice_read);
    return yb_pass_up(queue_uninit(&q->queue));
}

int push_notice_node(NOTICE_QUEUE* q, void* element) {
    // The element goes in before the byte, so a reader woken by the byte finds it. It must not be
    // null, because the pop functions take null for an empty queue.
    int ret = queue_push(&q->queue, element);
    if (ret != SUCCESS) return yb_pass_up(ret);
    notice_impl(q->notice_write);  // a full pipe already wakes the reader
    return SUCCESS;
}

int push_notice_node_without_alloc(NOTICE_QUEUE* q, void* element) {
    int ret = queue_push_without_alloc(&q->queue, element);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // The outcome is ignored because the element is already queued; an error here would make the
    // producer think it was not.
    notice_impl(q->notice_write);
    return SUCCESS;
}

int pop_notice_node(NOTICE_QUEUE* q, void** out) {
    int ret = queue_pop(&q->queue, out);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // One byte for one element: after two pushes and one pop a byte is left, and the pipe stays
    // readable for the second element.
    if (*out != nullptr) reset_notice(q->notice_read);
    return SUCCESS;
}

int pop_notice_node_without_dealloc(NOTICE_QUEUE* q, void** out) {
    int ret = queue_pop_without_dealloc(&q->queue, out);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // Keeps the same pairing of bytes and elements as pop_notice_node.
    if (*out != nullptr) reset_notice(q->notice_read);
    return SUCCESS;
}
