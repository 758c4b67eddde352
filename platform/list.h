// LIST: the engine's general-purpose sequence, a circular doubly linked list of opaque element
// pointers whose header is the sentinel node of its own ring. Nodes come from one process-wide
// record pool created by list_alloctor_init (run by kx_os_init). A list has no lock: it belongs to
// one thread at a time, or to whoever holds its owner's lock. The list never owns its elements.
#pragma once

#include "platform/types.h"

typedef struct LIST_NODE {
    void* element;
    struct LIST_NODE* prev;
    struct LIST_NODE* next;
} LIST_NODE;

// The header starts with the three fields of a node, so it is the ring's sentinel: a walk runs
// from list.next until the header itself comes back, `for (n = l.next; n != &l; n = n->next)`.
// Empty when next points at the header. Embedded in its owner; list_init before use.
typedef struct LIST : LIST_NODE {
    u32 size;
} LIST;

// Node pool: created once (0 when it already exists), destroyed and forgotten by the uninit. The
// pool must exist before any list gets a node; before that, push and insert give 1624.
int list_alloctor_init(void);
int list_alloctor_uninit(void);

// Clears the header and points prev and next at the header itself.
void list_init(LIST* list);
// The size field; 0 for a null list.
u32 list_size(const LIST* list);

// Append / insert immediately before `before` (the header itself appends). 0, or the node pool's
// error (1025 when exhausted) with nothing added.
int list_push(LIST* list, void* element);
int list_insert(LIST* list, void* element, LIST_NODE* before);
// Takes the first element into *out and frees its node; an empty list gives 0 with *out null.
int list_pop(LIST* list, void** out);
// Unlinks and frees `node` (not its element); 1374 for the header itself, nothing changed. To erase
// while walking, read node->next before the erase.
int list_erase(LIST* list, LIST_NODE* node);
// Frees every node and leaves the list empty; a null or empty list is not touched. A failed free
// stops the walk and is returned, the header keeping its old values.
int list_clear(LIST* list);
// Moves all nodes of src, in order, behind the last node of dst without copying; src ends empty.
void list_cat_and_clear(LIST* dst, LIST* src);
// Exchanges the whole contents of two lists.
void list_swap(LIST* a, LIST* b);
