// Circular doubly linked list on the list-node pool. Runs on whichever thread owns the list.

#include "platform/list.h"

#include "platform/errors.h"
#include "platform/memory.h"

namespace {

constexpr u32 kListNodeCountHint = 4096;

// Written by start-up before any thread uses a list, read-only afterwards.
SLAB* g_list_node_slab = nullptr;

// The node comes back with prev and next unset, so it must go through link_before before anything
// walks it. On failure *out is left alone.
int new_node(void* element, LIST_NODE** out) {
    void* record = nullptr;
    int ret = mpool_get_slip(g_list_node_slab, &record);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* node = static_cast<LIST_NODE*>(record);
    node->element = element;
    *out = node;
    return SUCCESS;
}

// Works unchanged when `before` is the header: before->prev is then the last node, or the header
// itself in an empty ring. before->prev must be overwritten last, since the two lines above it
// still need the old neighbour.
void link_before(LIST_NODE* node, LIST_NODE* before) {
    node->next = before;
    node->prev = before->prev;
    before->prev->next = node;
    before->prev = node;
}

void unlink(LIST_NODE* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
}

// Points the first and last node of a non-empty list back at its header, or empties it.
void rehome(LIST* list) {
    // The size decides, because after a swap an empty list's copied links point at the other
    // header, not at its own.
    if (list->size == 0) {
        list->prev = list->next = list;
        return;
    }
    list->next->prev = list;
    list->prev->next = list;
}

}  // namespace

int list_alloctor_init(void) {
    if (g_list_node_slab != nullptr) return SUCCESS;
    int ret = mpool_create_slab(sizeof(LIST_NODE), kListNodeCountHint, 0, &g_list_node_slab);
    return yb_pass_up(ret);
}

int list_alloctor_uninit(void) {
    if (g_list_node_slab == nullptr) return SUCCESS;
    int ret = mpool_destory_slab(g_list_node_slab);
    // Dropped even when the destroy fails, so a later init creates a new pool.
    g_list_node_slab = nullptr;
    return yb_pass_up(ret);
}

void list_init(LIST* list) {
    list->element = nullptr;
    list->prev = list->next = list;
    list->size = 0;
}

u32 list_size(const LIST* list) {
    return list == nullptr ? 0 : list->size;
}

int list_push(LIST* list, void* element) {
    return list_insert(list, element, list);
}

// `before` must belong to `list`: the links follow `before`, while the count goes to `list`.
int list_insert(LIST* list, void* element, LIST_NODE* before) {
    LIST_NODE* node = nullptr;
    int ret = new_node(element, &node);
    if (ret != SUCCESS) return ret;
    link_before(node, before);
    list->size++;
    return SUCCESS;
}

int list_pop(LIST* list, void** out) {
    *out = nullptr;
    if (list->next == list) return SUCCESS;
    LIST_NODE* first = list->next;
    *out = first->element;
    return list_erase(list, first);
}

int list_erase(LIST* list, LIST_NODE* node) {
    if (node == list) return ERR_INVALID_ITERATOR;
    // Unlinking comes first because the node's links may not be read once its record is back in
    // the pool. If the free fails, the node is already out and the size reduced.
    unlink(node);
    list->size--;
    return yb_pass_up(mpool_free_slip(g_list_node_slab, node));
}

int list_clear(LIST* list) {
    if (list == nullptr || list->next == list) return SUCCESS;
    for (LIST_NODE* node = list->next; node != list;) {
        // Read before the free, which ends the node's use.
        LIST_NODE* next = node->next;
        int ret = mpool_free_slip(g_list_node_slab, node);
        if (ret != SUCCESS) return yb_pass_up(ret);
        node = next;
    }
    list_init(list);
    return SUCCESS;
}

void list_cat_and_clear(LIST* dst, LIST* src) {
    // An empty src has no nodes, so first and last would be its header, which would end up in
    // dst's ring.
    if (src->next == src) return;
    LIST_NODE* first = src->next;
    LIST_NODE* last = src->prev;
    first->prev = dst->prev;
    // With dst empty, dst->prev is dst itself, so this sets dst->next. Joining A, B with C, D
    // links B to C here and gives size 4.
    dst->prev->next = first;
    last->next = dst;
    dst->prev = last;
    dst->size += src->size;
    list_init(src);
}

void list_swap(LIST* a, LIST* b) {
    LIST saved = *a;
    *a = *b;
    *b = saved;
    // The copied headers moved, but the end nodes still point at the old ones.
    rehome(a);
    rehome(b);
}
