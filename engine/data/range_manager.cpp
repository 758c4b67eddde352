// Delivered-range bookkeeping per resource. Engine thread only; the map takes the global map lock
// for its searches, the range lists take no lock.
#include "engine/data/range_manager.h"

#include "platform/errors.h"

namespace {

// Null stands for a resource without an entry; the callers treat that as nothing delivered yet.
RANGE_LIST* list_of(RANGE_MANAGER* rm, RESOURCE* resource) {
    void* value = nullptr;
    if (map_find_node(&rm->range_map, resource, &value) != SUCCESS) return nullptr;
    return static_cast<RANGE_LIST*>(value);
}

void free_list(RANGE_LIST* list) {
    range_list_clear(list);
    free_range_list(list);
}

// The map entry owns the new list once the insert succeeds. Until then every way out frees it,
// also when the add succeeded but left the list empty, in which case SUCCESS is returned and no
// entry is made.
int insert_new_entry(RANGE_MANAGER* rm, RESOURCE* resource, const RANGE* range) {
    RANGE_LIST* list = nullptr;
    int ret = alloc_range_list(&list);
    if (ret != SUCCESS) return yb_pass_up(ret);
    range_list_init(list);
    ret = range_list_add_range(list, range, nullptr, nullptr);
    if (ret == SUCCESS && range_list_size(list) > 0) {
        PAIR pair = {resource, list};
        ret = map_insert_node(&rm->range_map, &pair);
        if (ret == SUCCESS) return SUCCESS;
    }
    free_list(list);
    return yb_pass_up(ret);
}

}  // namespace

// Keys are ordered by address, so walks over the map follow no order of arrival. Comparing instead
// of subtracting avoids squeezing a pointer difference into an int.
int range_map_compare(void* a, void* b) {
    uintptr_t x = reinterpret_cast<uintptr_t>(a);
    uintptr_t y = reinterpret_cast<uintptr_t>(b);
    if (x > y) return 1;
    return x < y ? -1 : 0;
}

int init_range_manager(RANGE_MANAGER* rm) {
    map_init(&rm->range_map, range_map_compare);
    return SUCCESS;
}

int unit_range_manager(RANGE_MANAGER* rm) {
    SET* set = &rm->range_map.set;
    // The map holds bare list pointers, so the lists are freed here before map_clear drops the
    // entries that lead to them.
    for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n)) {
        free_list(static_cast<RANGE_LIST*>(static_cast<PAIR*>(n->element)->value));
    }
    return map_clear(&rm->range_map);
}

// An empty range is accepted and creates no entry.
int put_range_record(RANGE_MANAGER* rm, RESOURCE* resource, const RANGE* range) {
    if (range == nullptr || range->num == 0) return SUCCESS;
    RANGE_LIST* list = list_of(rm, resource);
    if (list == nullptr) return insert_new_entry(rm, resource, range);
    return yb_pass_up(range_list_add_range(list, range, nullptr, nullptr));
}

// Appends to out without clearing it, and the resources pushed before an error remain there.
int get_res_from_range(RANGE_MANAGER* rm, const RANGE* range, LIST* out) {
    SET* set = &rm->range_map.set;
    for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n)) {
        PAIR* pair = static_cast<PAIR*>(n->element);
        if (!range_list_is_relevant(static_cast<RANGE_LIST*>(pair->value), range)) continue;
        int ret = list_push(out, pair->key);
        if (ret != SUCCESS) return yb_pass_up(ret);
    }
    return SUCCESS;
}

// The whole range must lie in this one resource's list; an empty range counts as not delivered.
int range_is_all_from_res(RANGE_MANAGER* rm, RESOURCE* resource, const RANGE* range) {
    if (resource == nullptr || range == nullptr || range->num == 0) return 0;
    RANGE_LIST* list = list_of(rm, resource);
    return list != nullptr && range_list_is_include(list, range) ? 1 : 0;
}

// Adds to whatever out already holds; an unknown resource leaves it untouched and still gives
// SUCCESS.
int get_range_from_res(RANGE_MANAGER* rm, RESOURCE* resource, RANGE_LIST* out) {
    RANGE_LIST* list = list_of(rm, resource);
    if (list == nullptr) return SUCCESS;
    return yb_pass_up(range_list_add_range_list(out, list));
}

// Takes the range from every resource but spared, where null spares none. With units 0 to 9
// recorded, erasing 0 to 3 keeps the entry with 4 to 9, while erasing 0 to 9 drops it. An error
// ends the walk, with the resources before it already changed.
int range_manager_erase_range(RANGE_MANAGER* rm, const RANGE* range, RESOURCE* spared) {
    SET* set = &rm->range_map.set;
    SET_NODE* next = nullptr;
    for (SET_NODE* n = set->end.left; n != &set->end; n = next) {
        // Fetched first because n may be erased below, after which its links can no longer be
        // followed.
        next = successor(set, n);
        PAIR* pair = static_cast<PAIR*>(n->element);
        if (pair->key == spared && spared != nullptr) continue;
        RANGE_LIST* list = static_cast<RANGE_LIST*>(pair->value);
        int ret = range_list_delete_range(list, range, nullptr, nullptr);
        if (ret != SUCCESS) return yb_pass_up(ret);
        if (range_list_size(list) > 0) continue;
        free_list(list);
        map_erase_iterator(&rm->range_map, n);
    }
    return SUCCESS;
}

int range_manager_erase_resource(RANGE_MANAGER* rm, RESOURCE* resource) {
    RANGE_LIST* list = list_of(rm, resource);
    if (list == nullptr) return SUCCESS;
    // Freeing before the erase works because the map finds the entry by its key alone and
    // range_map_compare never looks at the list.
    free_list(list);
    return yb_pass_up(map_erase_node(&rm->range_map, resource));
}

int range_manager_has_resource(RANGE_MANAGER* rm, RESOURCE* resource) {
    RANGE_LIST* list = list_of(rm, resource);
    return list != nullptr && range_list_size(list) > 0 ? 1 : 0;
}

void out_put_res_list(LIST*) {}
