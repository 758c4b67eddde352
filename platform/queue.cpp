// Single-producer/single-consumer node ring. The producer writes only pushed, tail and the free node
// after tail; the consumer writes only popped, head and the nodes it has passed; whichever side
// allocates also owns the node counters and the capacity. The two uncounted spare nodes keep the
// node the producer writes away from the node the consumer reads.

#include "platform/queue.h"

#include "platform/errors.h"
#include "platform/memory.h"

namespace {

constexpr u32 kQueueNodeCountHint = 256;
// Resizing happens on this many consecutive findings in the same direction, so a burst does not
// make the queue allocate and free on every call.
constexpr u16 kResizeAfterChecks = 12;
constexpr i32 kMaxNodes = 0x7FFF;  // counted nodes are a signed 16-bit difference

// Written by start-up before any thread uses a queue, read-only afterwards.
SLAB* g_queue_node_slab = nullptr;

i16 difference(u16 a, u16 b) { return static_cast<i16>(static_cast<u16>(a - b)); }

// The other side's counter is read first with acquire ordering, so what it published (a freed node,
// a cleared element) is visible before the node counters are read.
i16 size_of(const QUEUE* q) {
    u16 popped = q->popped.load(std::memory_order_acquire);
    u16 pushed = q->pushed.load(std::memory_order_acquire);
    return difference(pushed, popped);
}

i16 nodes_of(const QUEUE* q) {
    u16 allocated = q->nodes_allocated.load(std::memory_order_acquire);
    u16 freed = q->nodes_freed.load(std::memory_order_acquire);
    return difference(allocated, freed);
}

i16 capacity_of(const QUEUE* q) { return difference(q->capacity_mark, q->capacity_base); }

void raise(std::atomic<u16>* counter) {
    counter->store(static_cast<u16>(counter->load(std::memory_order_relaxed) + 1), std::memory_order_release);
}

// Half the ring, at least 2: the capacity a resize settles on.
i16 half_of(i16 nodes) {
    i16 half = static_cast<i16>(nodes / 2);
    return half <= 1 ? 2 : half;
}

int new_node(QUEUE_NODE** out) {
    void* record = nullptr;
    int ret = mpool_get_slip(g_queue_node_slab, &record);
    if (ret != SUCCESS) return yb_pass_up(ret);
    *out = static_cast<QUEUE_NODE*>(record);
    (*out)->element = nullptr;
    return SUCCESS;
}

int free_node(QUEUE_NODE* node) {
    return yb_pass_up(mpool_free_slip(g_queue_node_slab, node));
}

// Consumer side (or before sharing): a new node between head and the spare becomes the head, so the
// old head joins the free nodes.
int add_node_at_head(QUEUE* q) {
    QUEUE_NODE* node = nullptr;
    int ret = new_node(&node);
    if (ret != SUCCESS) return ret;
    node->next = q->head->next;
    q->head->next = node;
    q->head = node;
    raise(&q->nodes_allocated);
    return SUCCESS;
}

int grow_at_head(QUEUE* q, i32 target) {
    while (nodes_of(q) < target) {
        int ret = add_node_at_head(q);
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

// Producer side: frees free nodes directly after tail until at most `keep` are counted.
int trim_after_tail(QUEUE* q, i16 keep) {
    while (nodes_of(q) > keep) {
        QUEUE_NODE* node = q->tail->next;
        q->tail->next = node->next;
        raise(&q->nodes_freed);  // out of the ring even if the pool refuses it
        int ret = free_node(node);
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

void store_at_tail(QUEUE* q, void* element) {
    QUEUE_NODE* node = q->tail->next;
    node->element = element;
    q->tail = node;
    raise(&q->pushed);
}

// Takes the oldest element out of its node; the caller then moves head and raises popped.
QUEUE_NODE* take_oldest(QUEUE* q, void** out) {
    QUEUE_NODE* node = q->head->next->next;
    *out = node->element;
    node->element = nullptr;
    return node;
}

}  // namespace

int queue_alloctor_init(void) {
    if (g_queue_node_slab != nullptr) return SUCCESS;
    return yb_pass_up(mpool_create_slab(sizeof(QUEUE_NODE), kQueueNodeCountHint, 0, &g_queue_node_slab));
}

int queue_alloctor_uninit(void) {
    if (g_queue_node_slab == nullptr) return SUCCESS;
    int ret = mpool_destory_slab(g_queue_node_slab);
    g_queue_node_slab = nullptr;
    return yb_pass_up(ret);
}

int queue_init(QUEUE* queue, u32 capacity) {
    queue->head = queue->tail = nullptr;
    queue->pushed.store(0, std::memory_order_relaxed);
    queue->popped.store(0, std::memory_order_relaxed);
    queue->nodes_allocated.store(0, std::memory_order_relaxed);
    queue->nodes_freed.store(0, std::memory_order_relaxed);
    queue->capacity_mark = capacity > 1 ? static_cast<u16>(capacity) : 2;
    queue->capacity_base = 0;
    queue->under_half_checks = queue->nearly_full_checks = 0;

    QUEUE_NODE* a = nullptr;
    QUEUE_NODE* b = nullptr;
    int ret = new_node(&a);
    if (ret != SUCCESS) return ret;
    ret = new_node(&b);
    if (ret != SUCCESS) {
        free_node(a);
        return ret;
    }
    a->next = b;
    b->next = a;
    queue->head = a;
    queue->tail = b;
    return SUCCESS;
}

int queue_reserved(QUEUE* queue, u32 n) {
    i32 target = n < 2 ? 2 : n > u32(kMaxNodes) ? kMaxNodes : i32(n);
    int ret = grow_at_head(queue, target);
    if (ret != SUCCESS) return ret;
    queue->capacity_mark = static_cast<u16>(queue->capacity_base + target);
    return SUCCESS;
}

int queue_uninit(QUEUE* queue) {
    QUEUE_NODE* head = queue->head;
    if (head == nullptr) return SUCCESS;
    for (QUEUE_NODE* node = head->next; node != head;) {
        QUEUE_NODE* next = node->next;
        int ret = free_node(node);
        if (ret != SUCCESS) return ret;
        node = next;
    }
    queue->head = queue->tail = nullptr;
    return free_node(head);
}

int queue_push(QUEUE* queue, void* element) {
    if (size_of(queue) >= nodes_of(queue)) {
        QUEUE_NODE* node = nullptr;
        int ret = new_node(&node);
        if (ret != SUCCESS) return ret;
        node->next = queue->tail->next;
        queue->tail->next = node;
        raise(&queue->nodes_allocated);
    }
    store_at_tail(queue, element);
    return SUCCESS;
}

int queue_push_without_alloc(QUEUE* queue, void* element) {
    if (size_of(queue) >= nodes_of(queue)) return ERR_QUEUE_FULL;
    store_at_tail(queue, element);
    return SUCCESS;
}

int queue_check_empty(QUEUE* queue) {
    i16 size = size_of(queue);
    i16 nodes = nodes_of(queue);
    if (nodes <= 2 * size) {
        queue->under_half_checks = 0;
        return SUCCESS;
    }
    if (++queue->under_half_checks < kResizeAfterChecks) return SUCCESS;
    queue->capacity_mark = static_cast<u16>(queue->capacity_base + half_of(nodes));
    i16 capacity = capacity_of(queue);
    int ret = trim_after_tail(queue, size > capacity ? size : capacity);
    queue->under_half_checks = 0;
    return ret;
}

int queue_recycle(QUEUE* queue) {
    i16 size = size_of(queue);
    i16 capacity = capacity_of(queue);
    return trim_after_tail(queue, size > capacity ? size : capacity);
}

int queue_get_tail_ptr(QUEUE* queue, QUEUE_NODE** out) {
    *out = queue->tail;
    return SUCCESS;
}

int queue_pop(QUEUE* queue, void** out) {
    *out = nullptr;
    i16 size = size_of(queue);
    if (size <= 0) return SUCCESS;
    QUEUE_NODE* taken = take_oldest(queue, out);
    i16 capacity = capacity_of(queue);
    if (size > capacity || nodes_of(queue) > capacity) {
        // Trim one node per pop while the ring is over its capacity: the spare goes, the node just
        // emptied becomes the spare.
        QUEUE_NODE* spare = queue->head->next;
        queue->head->next = taken;
        raise(&queue->nodes_freed);
        int ret = free_node(spare);
        raise(&queue->popped);  // the element is out whether or not the pool took the node back
        return ret;
    }
    queue->head = queue->head->next;
    raise(&queue->popped);
    return SUCCESS;
}

int queue_pop_without_dealloc(QUEUE* queue, void** out) {
    *out = nullptr;
    if (size_of(queue) <= 0) return SUCCESS;
    take_oldest(queue, out);
    queue->head = queue->head->next;
    raise(&queue->popped);
    return SUCCESS;
}

int queue_check_full(QUEUE* queue) {
    i16 size = size_of(queue);
    i16 nodes = nodes_of(queue);
    if (nodes == 0 || size >= nodes - 1) {
        queue->under_half_checks = 0;
        if (++queue->nearly_full_checks < kResizeAfterChecks) return SUCCESS;
        i32 target = static_cast<i16>(static_cast<u16>(nodes * 3)) / 2;
        if (target <= nodes) target = nodes + 1;
        if (target <= 1) target = 2;
        // A ring kept full for long would otherwise grow past what the counters can tell apart,
        // and the growing loop would never end.
        if (target > kMaxNodes) target = kMaxNodes;
        int ret = grow_at_head(queue, target);
        if (ret != SUCCESS) return ret;
        queue->nearly_full_checks = 0;
        queue->capacity_mark = static_cast<u16>(queue->capacity_base + target);
        return SUCCESS;
    }
    if (nodes <= 2 * size) {
        queue->under_half_checks = queue->nearly_full_checks = 0;
        return SUCCESS;
    }
    queue->nearly_full_checks = 0;
    if (++queue->under_half_checks < kResizeAfterChecks) return SUCCESS;
    queue->capacity_base = static_cast<u16>(queue->capacity_mark - half_of(nodes));
    queue->under_half_checks = 0;
    return SUCCESS;
}

int queue_peek(QUEUE* queue, void** out) {
    *out = size_of(queue) > 0 ? queue->head->next->next->element : nullptr;
    return SUCCESS;
}

i16 queue_size(QUEUE* queue) {
    return size_of(queue);
}
