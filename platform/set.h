// SET: red-black tree of opaque element pointers ordered by the owner's comparator; duplicates are
// refused. Erasing never moves an element to another node, so node pointers held for the other
// elements stay valid across inserts and erases. Nodes come from one process-wide pool created by
// set_alloctor_init (run by kx_os_init). No lock: a set belongs to one thread at a time, or to
// whoever holds its owner's lock. The set never owns its elements.
#pragma once

#include "platform/types.h"

enum { SET_BLACK = 0, SET_RED = 1 };

typedef struct SET_NODE {
    void* element;  // for a MAP, its PAIR record
    struct SET_NODE* left;
    struct SET_NODE* parent;
    struct SET_NODE* right;
    u32 colour;
} SET_NODE;

// Negative when a orders before b, 0 when equal, positive after. Searches always pass the sought
// element first. Compare u32 keys with < and >, never by subtracting.
typedef int (*set_compare_fn)(void* a, void* b);
// fn(user, element) for the custom searches, with the same sign convention.
typedef int (*set_custom_compare_fn)(void* user, void* element);

// The end node is the tree's only leaf and the header: its parent is the root, its left the
// smallest node, its right the largest; in an empty set all three point at the end node. Ascending
// walk: `for (n = s.end.left; n != &s.end; n = successor(&s, n))`.
typedef struct SET {
    u32 size;
    set_compare_fn comparator;
    SET_NODE end;
} SET;

// Node pool: created once (0 when it already exists), destroyed and forgotten by the uninit.
int set_alloctor_init(void);
int set_alloctor_uninit(void);

void set_init(SET* set, set_compare_fn comparator);
u32 set_size(SET* set);

// 1274 for an equal element (nothing allocated); the node pool's error (1025) with nothing changed.
int set_insert_node(SET* set, void* element);
// Inserts a node the caller supplies, its element already set; 1274 for an equal element.
int set_insert_setnode(SET* set, SET_NODE* node);
// *out = the equal element and 0; null and 1325 when none.
int set_find_node(SET* set, void* element, void** out);
// *out = the node holding the equal element, or the end node; always 0.
int set_find_iterator(SET* set, void* element, SET_NODE** out);
// Unlinks and frees the node of the equal element; 1324 when none.
int set_erase_node(SET* set, void* element);
// Unlinks and frees `node`; 1374 for the end node.
int set_erase_iterator(SET* set, SET_NODE* node);
// Frees every node, children before their parent; a set of size 0 is not touched.
int set_clear(SET* set);

// In-order neighbours; the end node past either end. Work on a MAP's set too.
SET_NODE* successor(SET* set, SET_NODE* node);
SET_NODE* predecessor(SET* set, SET_NODE* node);

// Searches with fn(user, element) in place of the comparator: the node or the end node, the
// element or null; both always 0.
int set_find_iterator_by_custom_compare_function(set_custom_compare_fn fn, SET* set, void* user, SET_NODE** out);
int set_find_node_by_custom_compare_function(set_custom_compare_fn fn, SET* set, void* user, void** out);
