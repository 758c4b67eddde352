// Range buffer nodes and ordered buffer lists: the carriers of received data between the pipes, the
// data receiver and the file manager. Engine thread only.

#include "engine/data/range_data_buffer.h"

#include "engine/data/data_buffer.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace {

constexpr int kDefaultNodeCountHint = 128;

// Null means no SLAB exists: init creates one only then, and freeing a node without one returns
// ERR_INVALID_ARGUMENT.
SLAB* g_node_slab = nullptr;
int g_node_count_hint = kDefaultNodeCountHint;

// The list node before which a node of `index` goes: after every node of a lower or equal index.
LIST_NODE* insert_position(LIST* list, u32 index) {
    // The list head doubles as the end mark. With indexes 0, 4, 4, 9 a new 4 gets the node of 9,
    // so it lands behind both equal ones; a new 12, or an empty list, gets the head itself, which
    // means insertion at the tail.
    LIST_NODE* n = list->next;
    while (n != list && static_cast<RANGE_DATA_BUFFER*>(n->element)->range.index <= index) n = n->next;
    return n;
}

}  // namespace

// The hint is read only when the SLAB is created, so this has to run before
// init_range_data_buffer_slab to have an effect. A failed read leaves the earlier hint in place,
// and a zero or negative setting falls back to 128.
int get_range_data_buffer_cfg_parameter(void) {
    int value = kDefaultNodeCountHint;
    int ret = settings_get_int_item("data_receiver.min_alloc_range_data_buffer_num", &value);
    if (ret != SUCCESS) return yb_pass_up(ret);
    g_node_count_hint = value > 0 ? value : kDefaultNodeCountHint;
    return SUCCESS;
}

int init_range_data_buffer_slab(void) {
    if (g_node_slab != nullptr) return SUCCESS;
    int ret = mpool_create_slab(sizeof(RANGE_DATA_BUFFER), static_cast<u32>(g_node_count_hint), 0, &g_node_slab);
    return yb_pass_up(ret);
}

int destroy_range_data_buffer_slab(void) {
    if (g_node_slab == nullptr) return SUCCESS;
    int ret = mpool_destory_slab(g_node_slab);
    // Cleared even when the destroy call fails, so a later init builds a new SLAB instead of
    // returning early on the old pointer.
    g_node_slab = nullptr;
    return yb_pass_up(ret);
}

int alloc_range_data_buffer_node(RANGE_DATA_BUFFER** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    return mpool_take_record(g_node_slab, out);
}

int free_range_data_buffer_node(RANGE_DATA_BUFFER* node) {
    if (node == nullptr || g_node_slab == nullptr) return ERR_INVALID_ARGUMENT;
    return yb_pass_up(mpool_free_slip(g_node_slab, node));
}

void buffer_list_init(LIST* list) { list_init(list); }

u32 buffer_list_size(const LIST* list) { return list_size(list); }

// The node takes over the buffer pointer without copying the bytes. On success the list is
// responsible for the buffer, and drop_buffer_list or buffer_list_delete gives it back later.
int buffer_list_add(LIST* list, const RANGE* range, u8* buffer, u32 data_length, u32 buffer_length) {
    if (list == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE_DATA_BUFFER* node = nullptr;
    int ret = alloc_range_data_buffer_node(&node);
    if (ret != SUCCESS) return ret;
    *node = RANGE_DATA_BUFFER{*range, data_length, buffer_length, buffer};
    ret = list_insert(list, node, insert_position(list, range->index));
    if (ret != SUCCESS) {
        // Only the node is returned here. Dropping the buffer as well would free memory that the
        // caller still holds after an error.
        free_range_data_buffer_node(node);
        return ERR_OUT_OF_MEMORY;
    }
    return SUCCESS;
}

// One pass over both lists, as in a merge sort. The same node pointers end up in both lists, so
// source must afterwards lose its list nodes only; drop_buffer_list on it would free nodes that
// destination still uses.
int buffer_list_splice(LIST* destination, LIST* source) {
    if (destination == nullptr || source == nullptr) return ERR_INVALID_ARGUMENT;
    // Both lists are sorted, so the insert point only moves forward.
    LIST_NODE* at = destination->next;
    for (LIST_NODE* n = source->next; n != source; n = n->next) {
        auto* node = static_cast<RANGE_DATA_BUFFER*>(n->element);
        // The strict comparison stops at an equal index, unlike insert_position. Destination 2, 5
        // with source 2, 7 puts the source's 2 before the old 2, and the 7 at the tail once the
        // walk reaches the head.
        while (at != destination && static_cast<RANGE_DATA_BUFFER*>(at->element)->range.index < node->range.index)
            at = at->next;
        int ret = list_insert(destination, node, at);
        if (ret != SUCCESS) return ERR_OUT_OF_MEMORY;
    }
    return SUCCESS;
}

// Nodes are never split. Deleting units 10 to 14 also removes a node holding 8 to 11, and removed
// then receives 8 and 9 too, so the caller learns of everything that was lost. The walk reads the
// next link before each visit, which is what permits the erase inside it.
int buffer_list_delete(LIST* list, const RANGE* range, RANGE_LIST* removed) {
    if (list == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    int result = SUCCESS;
    buffer_list_for_each_overlap(list, range, [&](RANGE_DATA_BUFFER* node, LIST_NODE* n) {
        if (removed != nullptr) {
            int ret = range_list_add_range(removed, &node->range, nullptr, nullptr);
            // The walk goes on after a failed add, and the last error is the one returned.
            if (ret != SUCCESS) result = ret;
        }
        list_erase(list, n);
        drop_buffer_from_range_buffer(node);
        free_range_data_buffer_node(node);
    });
    return result;
}

int drop_buffer_list(LIST* list) {
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    void* element = nullptr;
    while (list_pop(list, &element) == SUCCESS && element != nullptr) {
        auto* node = static_cast<RANGE_DATA_BUFFER*>(element);
        // The buffer goes first because its pointer and length are stored in the node.
        drop_buffer_from_range_buffer(node);
        free_range_data_buffer_node(node);
    }
    return SUCCESS;
}

int drop_buffer_list_without_buffer(LIST* list) {
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    void* element = nullptr;
    while (list_pop(list, &element) == SUCCESS && element != nullptr)
        free_range_data_buffer_node(static_cast<RANGE_DATA_BUFFER*>(element));
    return SUCCESS;
}

// The pool needs buffer_length, the size it handed out, and not data_length, which can be shorter.
// The node itself stays allocated.
int drop_buffer_from_range_buffer(RANGE_DATA_BUFFER* node) {
    if (node == nullptr || node->buffer == nullptr) return SUCCESS;
    return dm_free_buffer_to_data_buffer(node->buffer_length, &node->buffer);
}

int range_list_add_buffer_range_list(RANGE_LIST* ranges, const LIST* list) {
    if (ranges == nullptr || list == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE_NODE* hint = nullptr;
    for (const LIST_NODE* n = list->next; n != list; n = n->next) {
        auto* node = static_cast<const RANGE_DATA_BUFFER*>(n->element);
        // Nodes come in ascending index, so each add may start where the last one ended.
        int ret = range_list_add_range(ranges, &node->range, hint, &hint);
        if (ret != SUCCESS) return yb_pass_up(ret);
    }
    return SUCCESS;
}

// Stops at the first error; ranges already removed by then stay removed.
int range_list_erase_buffer_range_list(RANGE_LIST* ranges, const LIST* list) {
    if (ranges == nullptr || list == nullptr) return ERR_INVALID_ARGUMENT;
    for (const LIST_NODE* n = list->next; n != list; n = n->next) {
        auto* node = static_cast<const RANGE_DATA_BUFFER*>(n->element);
        int ret = range_list_delete_range(ranges, &node->range, nullptr, nullptr);
        if (ret != SUCCESS) return yb_pass_up(ret);
    }
    return SUCCESS;
}

int get_range_list_from_buffer_list(const LIST* list, RANGE_LIST* ranges) {
    return range_list_add_buffer_range_list(ranges, list);
}

// The out list shares its nodes with source, so it must be emptied without freeing nodes or
// buffers.
int get_releate_data_buffer_from_range_data_buffer_by_range(LIST* source, const RANGE* range, LIST* out) {
    if (source == nullptr || range == nullptr || out == nullptr) return -1;
    int result = SUCCESS;
    buffer_list_for_each_overlap(source, range, [&](RANGE_DATA_BUFFER* node, LIST_NODE*) {
        // The visitor cannot end the walk, so after a failed push the remaining nodes are visited
        // but skipped.
        if (result == SUCCESS && list_push(out, node) != SUCCESS) result = ERR_OUT_OF_MEMORY;
    });
    return result;
}
