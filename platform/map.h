// MAP: a SET of PAIR {key, value} records ordered by a key comparator. Pair records come from one
// process-wide pool and tree nodes from the set's, both created at platform start-up
// (map_alloctor_init / set_alloctor_init, run by kx_os_init). The map frees its nodes and pair
// records, never keys or values. Like a SET it belongs to one thread at a time; every operation that
// compares keys runs under the global map lock, a leaf lock, so a key comparator must neither lock
// anything nor call a map function.
#pragma once

#include "platform/set.h"

typedef struct PAIR {
    void* key;
    void* value;
} PAIR;

// Its set's comparator slot holds map_comparator; the key comparator follows.
typedef struct MAP {
    SET set;
    set_compare_fn key_comparator;
} MAP;

// Pair pool: created once (0 when it already exists), destroyed and forgotten by the uninit.
int map_alloctor_init(void);
int map_alloctor_uninit(void);

// Compares two PAIR records by their keys with the key comparator of the map being searched, which
// every comparing map operation parks for its calling thread while it holds the map lock.
int map_comparator(void* a, void* b);

void map_init(MAP* map, set_compare_fn key_comparator);
u32 map_size(MAP* map);

// Copies the pair into a new record and inserts it. 1274 when the key is present (the stored value
// stays), the pool's error (1025), or the lock's error; the new record is freed on every failure.
int map_insert_node(MAP* map, const PAIR* pair);
// *out_value = the stored value, or null when the key is absent; 0 in both cases (or the lock's error).
int map_find_node(MAP* map, void* key, void** out_value);
// *out = the key's node (its element is the PAIR), or the end node; 0 (or the lock's error).
int map_find_iterator(MAP* map, void* key, SET_NODE** out);
// Frees the key's node and pair record; 1324 when absent.
int map_erase_node(MAP* map, void* key);
// Frees the node and its pair record; 1374 for the end node. Compares nothing, takes no lock.
int map_erase_iterator(MAP* map, SET_NODE* node);
// Frees every node and pair record. Takes no lock.
int map_clear(MAP* map);

// Searches with fn(user, PAIR*) in place of the key comparator, under the lock: the pair's value or
// null, the node or the end node; 0 (or the lock's error).
int map_find_node_by_custom_compare_function(set_custom_compare_fn fn, MAP* map, void* user, void** out_value);
int map_find_iterator_by_custom_compare_function(set_custom_compare_fn fn, MAP* map, void* user, SET_NODE** out);
