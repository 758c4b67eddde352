// Wake-up channels between the engine thread and the reactor threads: notice pipes (one byte per
// notice), the one-shot semaphore event SEVENT, the SELECTOR (an epoll wrapper, also the waitable
// container of notice pipes) and the NOTICE_QUEUE (a QUEUE with its notice pipe).
// Each function may be called from any thread; a SELECTOR or a queue end belongs to one thread.
#pragma once

#include <semaphore.h>
#include <sys/epoll.h>

#include "platform/queue.h"
#include "platform/types.h"

// Notice pipes. create: both ends non-blocking; 1624 for a null argument, else the errno.
int create_notice_handle(u32* write_end, u32* read_end);
int destory_notice_handle(u32 write_end, u32 read_end);  // closes both ends (once when equal); 0
// Writes one byte: 0, or the errno (EAGAIN when the pipe is full, which still wakes the reader).
int notice_impl(u32 write_end);
int reset_notice(u32 read_end);  // reads at most one byte, ignoring the outcome; 0
int notice_init(void);           // nothing to do; 0

// One-shot event: an unnamed process-private semaphore starting at 0. A signal posts only while
// the value is 0, so several signals before a wait let one wait through.
typedef struct SEVENT {
    sem_t semaphore;
} SEVENT;
int init_simple_event(SEVENT* event);    // 0 or the errno
int uninit_simple_event(SEVENT* event);  // 0 or the errno
int signal_sevent_handle(SEVENT* event); // 0 or the errno
int wait_sevent_handle(SEVENT* event);   // retries when interrupted; 0 or the errno

// Level-triggered epoll with `capacity` event slots. Interest bit 0 readable, bit 1 writable.
enum {
    SELECTOR_INTEREST_READ = 1,
    SELECTOR_INTEREST_WRITE = 2,
    WAITABLE_CONTAINER_SIZE = 64,
};
typedef struct SELECTOR {
    int epoll_fd;
    u32 capacity;
    struct epoll_event* events;
} SELECTOR;

// *out owns the descriptor and the slots; destory_selector frees them. The errno, or 1025.
int create_selector(u32 capacity, SELECTOR** out);
int destory_selector(SELECTOR* selector);
// 0 or the errno; the index argument is not used.
int add_a_channel(SELECTOR* selector, int fd, u32 interest, void* data);
int modify_a_channel(SELECTOR* selector, int index, int fd, u32 interest, void* data);
int del_a_channel(SELECTOR* selector, int index, int fd);
// Number of ready slots (retried while interrupted), negative on other errors. -1 waits forever.
int selector_wait(SELECTOR* selector, int timeout_ms);
// Reading the ready slots 0 .. count - 1 of the last wait. A hang-up counts as an error, so that a
// level-triggered hang-up is seen instead of spinning.
int get_next_channel(SELECTOR* selector, int index);  // index + 1
void* get_channel_data(SELECTOR* selector, int index);
int is_channel_readable(SELECTOR* selector, int index);
int is_channel_writable(SELECTOR* selector, int index);
int is_channel_error(SELECTOR* selector, int index);
int is_channel_full(SELECTOR* selector, int index);    // always 0
int get_channel_error(SELECTOR* selector, int index);  // always 0

// Waitable container: a 64-slot SELECTOR holding notice-pipe read ends (the data word is the end).
int create_waitable_container(SELECTOR** out);
int destory_waitable_container(SELECTOR* container);
int add_notice_handle(SELECTOR* container, u32 read_end);
int del_notice_handle(SELECTOR* container, u32 read_end);
// Waits (-1 forever) and stores the read ends of at most `max` ready entries in out_ends, with their
// number in *out_count (may be null); a failed wait stores nothing. 0.
int wait_for_notice(SELECTOR* container, u32 max, u32* out_ends, int timeout_ms, u32* out_count = nullptr);

// A QUEUE with a notice pipe. One producer thread, one consumer thread.
typedef struct NOTICE_QUEUE {
    QUEUE queue;
    u32 notice_write;
    u32 notice_read;
} NOTICE_QUEUE;

int notice_queue_init(NOTICE_QUEUE* q, u32 capacity);  // the queue's or the pipe's error
int notice_queue_uninit(NOTICE_QUEUE* q);              // closes the pipe and frees the ring
// Producer: growing push, then one notice byte. The queue's error, nothing pushed.
int push_notice_node(NOTICE_QUEUE* q, void* element);
// Producer: push into a free node only; ERR_QUEUE_FULL (1124) at once, with no notice.
int push_notice_node_without_alloc(NOTICE_QUEUE* q, void* element);
// Consumer: releasing pop; when an element was taken, reads one notice byte. Null and 0 when empty.
int pop_notice_node(NOTICE_QUEUE* q, void** out);
// Consumer: the same with the pop that keeps its node.
int pop_notice_node_without_dealloc(NOTICE_QUEUE* q, void** out);
