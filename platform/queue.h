// QUEUE: first-in-first-out ring of nodes with 16-bit counters, shared without a lock by exactly one
// producer thread and one consumer thread when exactly one side allocates nodes:
//   - producer queue_push + queue_check_empty, consumer queue_pop_without_dealloc; or
//   - producer queue_push_without_alloc (1124 when full: wait for the consumer and retry),
//     consumer queue_pop + queue_check_full.
// Any other use is made under one lock held by both sides. It carries the hand-offs between the
// engine thread and the reactor threads. Nodes come from one process-wide pool created by
// queue_alloctor_init (run by kx_os_init). The queue never owns its elements; elements are never null,
// and at most 32767 are held at a time (the size is a signed 16-bit difference).
#pragma once

#include <atomic>

#include "platform/types.h"

typedef struct QUEUE_NODE {
    void* element;
    struct QUEUE_NODE* next;
} QUEUE_NODE;

// Ring, in next order: head, one spare node (head->next), the elements ending at tail, then the free
// nodes leading back to head. Derived values are 16-bit differences read as signed numbers, so the
// counters wrap freely: size = pushed - popped; nodes = nodes_allocated - nodes_freed (the ring holds
// nodes + 2, the two made by queue_init never counted); capacity = capacity_mark - capacity_base.
// Each counter has one writing side, which raises it with release ordering after the work it
// publishes; the other side reads it with acquire ordering.
typedef struct QUEUE {
    QUEUE_NODE* head;  // consumer side
    QUEUE_NODE* tail;  // producer side: the newest element's node (head->next when empty)
    std::atomic<u16> pushed;
    std::atomic<u16> popped;
    std::atomic<u16> nodes_allocated;
    std::atomic<u16> nodes_freed;
    u16 capacity_mark;
    u16 capacity_base;
    u16 under_half_checks;  // consecutive checks that found the ring less than half used
    u16 nearly_full_checks; // consecutive checks that found it full or one short of full
} QUEUE;

// Node pool: created once (0 when it already exists), destroyed and forgotten by the uninit.
int queue_alloctor_init(void);
int queue_alloctor_uninit(void);

// Clears the record, capacity max(capacity, 2) (low 16 bits), and makes the two spare nodes; no free
// node yet. The pool's error when a node cannot be had (nothing kept).
int queue_init(QUEUE* queue, u32 capacity);
// Lets the ring hold max(n, 2) counted nodes, adding them after head, and sets that capacity. A
// failed allocation is returned at once with the capacity unchanged (the nodes added so far stay).
int queue_reserved(QUEUE* queue, u32 n);
// Frees every node of the ring (not the elements); the record may be initialised again.
int queue_uninit(QUEUE* queue);

// Producer. queue_push adds a node after tail when none is free (the pool's error, nothing added);
// queue_push_without_alloc gives 1124 instead.
int queue_push(QUEUE* queue, void* element);
int queue_push_without_alloc(QUEUE* queue, void* element);
// Producer, after each queue_push: after 12 consecutive findings of a ring less than half used,
// halves the capacity and frees the free nodes beyond it. 0 unless a free fails.
int queue_check_empty(QUEUE* queue);
// Producer: frees free nodes beyond max(size, capacity). Nothing in the system calls it.
int queue_recycle(QUEUE* queue);
// Producer: *out = the node of the element pushed last.
int queue_get_tail_ptr(QUEUE* queue, QUEUE_NODE** out);

// Consumer. Both store null in *out and return 0 when the queue is empty. queue_pop also frees the
// spare node while the ring holds more than its capacity; queue_pop_without_dealloc never frees.
int queue_pop(QUEUE* queue, void** out);
int queue_pop_without_dealloc(QUEUE* queue, void** out);
// Consumer, after each queue_pop: after 12 consecutive nearly-full findings grows the ring to
// nodes x 3 / 2 (the pool's error at once, the nodes added so far kept); after 12 consecutive
// less-than-half findings halves the capacity, which the following pops trim to.
int queue_check_full(QUEUE* queue);
// Consumer: *out = the oldest element without taking it (null when empty).
int queue_peek(QUEUE* queue, void** out);

// size, as seen from the calling side.
i16 queue_size(QUEUE* queue);
