// Map over the red-black set. The set compares pairs through map_comparator, which reaches the key
// comparator parked for the calling thread, so two threads searching maps with different key
// comparators never see each other's. The global map lock is kept around every comparing walk.

#include "platform/map.h"

#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/thread.h"

namespace {

constexpr u32 kPairCountHint = 2048;

// Written by start-up before any thread uses a map, read-only afterwards.
SLAB* g_pair_slab = nullptr;
// Statically initialised, like the memory lock, so a map used outside the start-up window still
// locks safely; start-up and shut-down leave it alone.
TASK_LOCK g_global_map_lock = PTHREAD_MUTEX_INITIALIZER;
thread_local set_compare_fn g_current_user_comparator = nullptr;

// Holds the map lock with `map`'s key comparator parked for this thread.
class MapLockGuard {
public:
    explicit MapLockGuard(MAP* map) : result_(yb_task_lock(&g_global_map_lock)) {
        if (result_ == 0) g_current_user_comparator = map->key_comparator;
    }
    ~MapLockGuard() {
        if (result_ == 0) yb_task_unlock(&g_global_map_lock);
    }
    MapLockGuard(const MapLockGuard&) = delete;
    MapLockGuard& operator=(const MapLockGuard&) = delete;
    int result() const { return yb_pass_up(result_); }

private:
    int result_;
};

int free_pair(void* pair) {
    return yb_pass_up(mpool_free_slip(g_pair_slab, pair));
}

}  // namespace

int map_alloctor_init(void) {
    if (g_pair_slab != nullptr) return SUCCESS;
    return yb_pass_up(mpool_create_slab(sizeof(PAIR), kPairCountHint, 0, &g_pair_slab));
}

int map_alloctor_uninit(void) {
    if (g_pair_slab == nullptr) return SUCCESS;
    int ret = mpool_destory_slab(g_pair_slab);
    g_pair_slab = nullptr;
    return yb_pass_up(ret);
}

int map_comparator(void* a, void* b) {
    return g_current_user_comparator(static_cast<PAIR*>(a)->key, static_cast<PAIR*>(b)->key);
}

void map_init(MAP* map, set_compare_fn key_comparator) {
    set_init(&map->set, map_comparator);
    map->key_comparator = key_comparator;
}

u32 map_size(MAP* map) {
    return set_size(&map->set);
}

int map_insert_node(MAP* map, const PAIR* pair) {
    void* record = nullptr;
    int ret = mpool_get_slip(g_pair_slab, &record);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* stored = static_cast<PAIR*>(record);
    *stored = *pair;
    {
        MapLockGuard lock(map);
        ret = lock.result();
        if (ret == SUCCESS) ret = set_insert_node(&map->set, stored);
    }
    if (ret != SUCCESS) free_pair(stored);
    return ret;
}

int map_find_node(MAP* map, void* key, void** out_value) {
    *out_value = nullptr;
    SET_NODE* node = nullptr;
    int ret = map_find_iterator(map, key, &node);
    if (ret != SUCCESS) return ret;
    if (node != &map->set.end) *out_value = static_cast<PAIR*>(node->element)->value;
    return SUCCESS;
}

int map_find_iterator(MAP* map, void* key, SET_NODE** out) {
    PAIR sought = {key, nullptr};
    MapLockGuard lock(map);
    if (lock.result() != SUCCESS) return lock.result();
    return set_find_iterator(&map->set, &sought, out);
}

int map_erase_node(MAP* map, void* key) {
    SET_NODE* node = nullptr;
    int ret = map_find_iterator(map, key, &node);  // unlinking compares nothing: done unlocked
    if (ret != SUCCESS) return ret;
    if (node == &map->set.end) return ERR_ELEMENT_NOT_FOUND;
    return map_erase_iterator(map, node);
}

int map_erase_iterator(MAP* map, SET_NODE* node) {
    if (node == &map->set.end) return ERR_INVALID_ITERATOR;
    void* pair = node->element;
    int ret = set_erase_iterator(&map->set, node);
    if (ret != SUCCESS) return ret;
    return free_pair(pair);
}

int map_clear(MAP* map) {
    SET* set = &map->set;
    for (SET_NODE* node = set->end.left; node != &set->end; node = successor(set, node)) {
        int ret = free_pair(node->element);
        if (ret != SUCCESS) return ret;
    }
    return set_clear(set);
}

int map_find_node_by_custom_compare_function(set_custom_compare_fn fn, MAP* map, void* user, void** out_value) {
    *out_value = nullptr;
    SET_NODE* node = nullptr;
    int ret = map_find_iterator_by_custom_compare_function(fn, map, user, &node);
    if (ret != SUCCESS) return ret;
    if (node != &map->set.end) *out_value = static_cast<PAIR*>(node->element)->value;
    return SUCCESS;
}

int map_find_iterator_by_custom_compare_function(set_custom_compare_fn fn, MAP* map, void* user, SET_NODE** out) {
    MapLockGuard lock(map);
    if (lock.result() != SUCCESS) return lock.result();
    return set_find_iterator_by_custom_compare_function(fn, &map->set, user, out);
}
