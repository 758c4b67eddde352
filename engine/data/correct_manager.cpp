// Error blocks, the correction verdict and the priority ranges. Engine thread only; the slab and
// settings are set up once by the data manager's module start, the resource access table by the
// connect manager's.
#include "engine/data/correct_manager.h"

#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace {

// Tracks blocks that failed their check and decides, from the number of failures and the sources
// involved, where each is fetched next. A failure enters through correct_manager_add_error_block,
// which looks the range up in a list sorted by start and either escalates the known record or
// inserts a new one. Blame goes out through the resource table and can end with a source being
// abandoned; that state in turn decides whether the origin is still an option. The slab is sized
// from the settings, so these are read first.
struct CorrectSettings {
    int max_correct_times = 5;
    int server_max_correct_num = 5;
    int peer_max_correct_num = 4;
    int origin_res_correct_num = 5;  // kept in the settings file; no rule uses it
    int min_alloc_error_block_num = 5;
};

CorrectSettings g_settings;
SLAB* g_error_block_node_slab = nullptr;
CORRECT_RESOURCE_INTERFACE g_resource = {};

u32 max_correct_times() { return static_cast<u32>(g_settings.max_correct_times); }

ERROR_BLOCK* block_of(LIST_NODE* node) { return static_cast<ERROR_BLOCK*>(node->element); }

void free_error_block(ERROR_BLOCK* block) {
    // The list head lies inside the record, so the list is emptied before the slab takes the
    // record back.
    list_clear(&block->resources);
    free_error_block_node(block);
}

// The first block whose start is not below range's start, or the list header.
LIST_NODE* first_not_below(CORRECT_MANAGER* cm, const RANGE* range) {
    // Serves lookup and insertion alike because the list ascends: with starts 0, 8 and 16, a range
    // at 8 stops on 8, one at 9 on 16, and one at 17 on the header.
    LIST_NODE* n = cm->error_blocks.next;
    while (n != &cm->error_blocks && block_of(n)->range.index < range->index) n = n->next;
    return n;
}

bool holds(LIST* list, void* element) {
    for (LIST_NODE* n = list->next; n != list; n = n->next) {
        if (n->element == element) return true;
    }
    return false;
}

int add_resource_once(LIST* list, RESOURCE* resource) {
    if (holds(list, resource)) return SUCCESS;
    return yb_pass_up(list_push(list, resource));
}

// Needs a list of exactly one entry; in an empty list next is the header itself.
RESOURCE* only_resource(LIST* resources) { return static_cast<RESOURCE*>(resources->next->element); }

// A block that failed before fails again.
int fail_known_block(CORRECT_MANAGER* cm, LIST_NODE* node, LIST* resources) {
    ERROR_BLOCK* block = block_of(node);
    block->failure_count += 1;
    // With a limit of 5, a record starts at 1 and its fifth failure still leads to another fetch.
    // The sixth makes the count 6 and removes the record, so a later failure of the same range
    // would start again at 1.
    if (block->failure_count > max_correct_times()) {
        list_erase(&cm->error_blocks, node);
        free_error_block(block);
        return CORRECT_VERDICT_GIVE_UP;
    }
    // With no deliverer or several, nobody can be singled out and no error count rises. The state
    // still moves to blamed, so the next failure with a single source takes that case below.
    if (list_size(resources) != 1) {
        block->blame_state = ERROR_BLOCK_BLAMED;
        return CORRECT_VERDICT_RETRY;
    }
    RESOURCE* resource = only_resource(resources);
    // The origin is left out of the count, so failures of a block do not abandon it through this
    // path.
    if (resource != cm->origin_resource) correct_manager_inc_res_error_times(resource);
    int verdict;
    switch (block->blame_state) {
        case ERROR_BLOCK_SHARED:
            block->blame_state = ERROR_BLOCK_BLAMED;
            verdict = CORRECT_VERDICT_RETRY;
            break;
        case ERROR_BLOCK_BLAMED:
            // With a limit of 5 the threshold is 5 / 2 = 2, so a blamed block can switch at its
            // second failure. That failure is still answered with a retry; the next one from a
            // single source gets the origin-only verdict.
            if (block->failure_count >= max_correct_times() / 2 && resource_is_useable(cm->origin_resource)) {
                block->blame_state = ERROR_BLOCK_ORIGIN_ONLY;
            }
            verdict = CORRECT_VERDICT_RETRY;
            break;
        case ERROR_BLOCK_ORIGIN_ONLY: verdict = CORRECT_VERDICT_ORIGIN_ONLY; break;
        default: verdict = 0; break;
    }
    // The verdict is given only if the source could be noted; otherwise the list's error takes its
    // place.
    int ret = add_resource_once(&block->resources, resource);
    return ret != SUCCESS ? ret : verdict;
}

int record_new_block(CORRECT_MANAGER* cm, LIST_NODE* before, const RANGE* range, LIST* resources) {
    ERROR_BLOCK* block = nullptr;
    // A slab record arrives with undefined contents, so each field is set here, and the list is
    // initialised before any path that may call free_error_block.
    int ret = alloc_error_block_node(&block);
    if (ret != SUCCESS) return ret;
    block->range = *range;
    block->failure_count = 1;
    list_init(&block->resources);

    int verdict;
    RESOURCE* blamed = nullptr;
    if (list_size(resources) > 1) {
        block->blame_state = ERROR_BLOCK_SHARED;
        verdict = CORRECT_VERDICT_SEVERAL_SOURCES;
    } else if (list_size(resources) == 0) {
        // An empty list means nobody to blame, yet the block skips the shared state and can move
        // towards the origin at its next failure.
        block->blame_state = ERROR_BLOCK_BLAMED;
        verdict = CORRECT_VERDICT_RETRY;
    } else if (only_resource(resources) == cm->origin_resource) {
        // There is no better source to fall back to than the origin, so the block starts in the
        // last state. The origin is noted on the block, but its error count stays as it is.
        blamed = only_resource(resources);
        block->blame_state = ERROR_BLOCK_ORIGIN_ONLY;
        verdict = CORRECT_VERDICT_ORIGIN_ONLY;
    } else {
        blamed = only_resource(resources);
        block->blame_state = ERROR_BLOCK_BLAMED;
        verdict = CORRECT_VERDICT_RETRY;
    }
    if (blamed != nullptr) ret = list_push(&block->resources, blamed);
    if (ret == SUCCESS) ret = list_insert(&cm->error_blocks, block, before);
    // In both failing cases the block is not yet linked into error_blocks, so releasing the record
    // undoes everything.
    if (ret != SUCCESS) {
        free_error_block(block);
        return yb_pass_up(ret);
    }
    // Blamed only once the block is on record, so a failed allocation changes nothing.
    if (blamed != nullptr && blamed != cm->origin_resource) correct_manager_inc_res_error_times(blamed);
    return verdict;
}

}  // namespace

// ---- Module ----

int get_correct_manager_cfg_parameter(void) {
    struct Item {
        const char* name;
        int* value;
    };
    const Item items[] = {
        {"correct_manager.max_correct_times", &g_settings.max_correct_times},
        {"correct_manager.server_max_correct_num", &g_settings.server_max_correct_num},
        {"correct_manager.peer_max_correct_num", &g_settings.peer_max_correct_num},
        {"correct_manager.origin_res_correct_num", &g_settings.origin_res_correct_num},
        {"correct_manager.min_alloc_error_block_num", &g_settings.min_alloc_error_block_num},
    };
    // Starts from the built-in values, so a repeated call does not build on earlier readings. The
    // items are read straight into g_settings, so an error midway keeps those already read.
    g_settings = CorrectSettings();
    for (const Item& item : items) {
        int ret = settings_get_int_item(item.name, item.value);
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

int init_error_block_slab(void) {
    // A second call keeps the existing slab, including the record count it was created with.
    if (g_error_block_node_slab != nullptr) return SUCCESS;
    return yb_pass_up(mpool_create_slab(sizeof(ERROR_BLOCK), static_cast<u32>(g_settings.min_alloc_error_block_num), 0,
                                        &g_error_block_node_slab));
}

int destroy_error_block_slab(void) {
    if (g_error_block_node_slab == nullptr) return SUCCESS;
    mpool_destory_slab(g_error_block_node_slab);
    // The null pointer lets init_error_block_slab create a new slab and turns
    // free_error_block_node into a no-op.
    g_error_block_node_slab = nullptr;
    return SUCCESS;
}

int alloc_error_block_node(ERROR_BLOCK** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    return mpool_take_record(g_error_block_node_slab, out);
}

void free_error_block_node(ERROR_BLOCK* block) {
    if (block != nullptr && g_error_block_node_slab != nullptr) mpool_free_slip(g_error_block_node_slab, block);
}

void correct_manager_set_resource_interface(const CORRECT_RESOURCE_INTERFACE* table) {
    // Held by value, so the pointer from correct_manager_get_resource_interface stays valid and
    // shows a table set later.
    g_resource = table != nullptr ? *table : CORRECT_RESOURCE_INTERFACE{};
}

const CORRECT_RESOURCE_INTERFACE* correct_manager_get_resource_interface(void) { return &g_resource; }

// ---- A correct manager ----

int init_correct_manager(CORRECT_MANAGER* cm) {
    // Starts the lists without releasing earlier contents, so a manager in use goes through
    // unit_correct_manager first.
    list_init(&cm->error_blocks);
    cm->origin_resource = nullptr;
    return range_list_init(&cm->priority_ranges);
}

int unit_correct_manager(CORRECT_MANAGER* cm) {
    clear_error_block_list(cm);
    cm->origin_resource = nullptr;
    return range_list_clear(&cm->priority_ranges);
}

void clear_error_block_list(CORRECT_MANAGER* cm) {
    void* element = nullptr;
    // The status of list_pop is tested as well, so a failing pop ends the loop instead of
    // repeating it forever.
    while (list_size(&cm->error_blocks) > 0 && list_pop(&cm->error_blocks, &element) == SUCCESS) {
        free_error_block(static_cast<ERROR_BLOCK*>(element));
    }
}

void correct_manager_set_origin_res(CORRECT_MANAGER* cm, RESOURCE* resource) { cm->origin_resource = resource; }

int correct_manager_add_error_block(CORRECT_MANAGER* cm, const RANGE* range, LIST* resources) {
    LIST_NODE* at = first_not_below(cm, range);
    // A record is the same block only if start and length both match. Otherwise the new one goes
    // in front of this node, which keeps the starts ascending.
    if (at != &cm->error_blocks && block_of(at)->range.index == range->index && block_of(at)->range.num == range->num) {
        return fail_known_block(cm, at, resources);
    }
    return record_new_block(cm, at, range, resources);
}

void correct_manager_erase_error_block(CORRECT_MANAGER* cm, const RANGE* range) {
    LIST_NODE* at = first_not_below(cm, range);
    // The header holds no block, so it is ruled out before block_of reads the node.
    if (at == &cm->error_blocks) return;
    ERROR_BLOCK* block = block_of(at);
    if (block->range.index != range->index || block->range.num != range->num) return;
    list_erase(&cm->error_blocks, at);
    free_error_block(block);
}

int correct_manager_erase_abandon_res(CORRECT_MANAGER* cm, RESOURCE* resource) {
    for (LIST_NODE* n = cm->error_blocks.next; n != &cm->error_blocks; n = n->next) {
        LIST* blamed = &block_of(n)->resources;
        for (LIST_NODE* r = blamed->next; r != blamed; r = r->next) {
            if (r->element != resource) continue;
            // The loop stops here because the erased node can no longer lead to the next one, and
            // one hit is enough since a block lists a source once. The block's failure count and
            // blame state stay.
            list_erase(blamed, r);
            break;
        }
    }
    return SUCCESS;
}

int correct_manager_is_relate_error_block(CORRECT_MANAGER* cm, const RANGE* range) {
    return range_is_relate_error_block(&cm->error_blocks, range);
}

int range_is_relate_error_block(LIST* blocks, const RANGE* range) {
    for (LIST_NODE* n = blocks->next; n != blocks; n = n->next) {
        if (range_is_overlap(&block_of(n)->range, range)) return 1;
    }
    return 0;
}

int get_error_block_range_list(LIST* blocks, RANGE_LIST* out) {
    for (LIST_NODE* n = blocks->next; n != blocks; n = n->next) {
        // An error leaves the ranges added so far in out.
        int ret = range_list_add_range(out, &block_of(n)->range, nullptr, nullptr);
        if (ret != SUCCESS) return yb_pass_up(ret);
    }
    return SUCCESS;
}

int set_cannot_correct_error_block_list(CORRECT_MANAGER* cm, const RANGE_LIST* ranges) {
    for (const RANGE_NODE* r = ranges->head; r != nullptr; r = r->next)
        set_cannot_correct_error_block(&cm->error_blocks, &r->range);
    return SUCCESS;
}

int set_cannot_correct_error_block(LIST* blocks, const RANGE* range) {
    // The end is computed in 64 bits, so a range near the top of the u32 units does not wrap to a
    // small end.
    u64 range_end = static_cast<u64>(range->index) + range->num;
    for (LIST_NODE* n = blocks->next; n != blocks; n = n->next) {
        ERROR_BLOCK* block = block_of(n);
        if (block->range.index < range->index) continue;
        // For units 10 to 30, blocks at 10 and 20 of ten units each are marked and one at 5 is
        // passed over; the block at 30 ends at 40 and stops the walk.
        if (static_cast<u64>(block->range.index) + block->range.num > range_end) break;
        // Puts the count past the limit without removing the block; the next failure raises it
        // further and fail_known_block gives up.
        block->failure_count = max_correct_times() + 1;
    }
    return SUCCESS;
}

int correct_manager_add_prority_range(CORRECT_MANAGER* cm, const RANGE* range) {
    return yb_pass_up(range_list_add_range(&cm->priority_ranges, range, nullptr, nullptr));
}

int correct_manager_add_prority_range_list(CORRECT_MANAGER* cm, const RANGE_LIST* list) {
    return yb_pass_up(range_list_add_range_list(&cm->priority_ranges, list));
}

int correct_manager_clear_prority_range_list(CORRECT_MANAGER* cm) { return range_list_clear(&cm->priority_ranges); }

int correct_manager_del_prority_range(CORRECT_MANAGER* cm, const RANGE* range) {
    if (range_list_size(&cm->priority_ranges) == 0) return SUCCESS;
    return yb_pass_up(range_list_delete_range(&cm->priority_ranges, range, nullptr, nullptr));
}

int correct_manager_del_prority_range_list(CORRECT_MANAGER* cm, const RANGE_LIST* list) {
    if (range_list_size(&cm->priority_ranges) == 0) return SUCCESS;
    return yb_pass_up(range_list_delete_range_list(&cm->priority_ranges, list));
}

void correct_manager_clear_res_list(LIST* list) {
    void* element = nullptr;
    // The pop in the condition does all the work; the resources belong to others and are not
    // released.
    while (list_size(list) > 0 && list_pop(list, &element) == SUCCESS) {
    }
}

int correct_manager_add_res_list(LIST* dst, LIST* src) {
    for (LIST_NODE* n = src->next; n != src; n = n->next) {
        // An error stops the merge, and the resources pushed before it stay in dst.
        int ret = add_resource_once(dst, static_cast<RESOURCE*>(n->element));
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

void correct_manager_inc_res_error_times(RESOURCE* resource) {
    if (resource == nullptr || g_resource.inc_error_times == nullptr) return;
    u32 count = g_resource.inc_error_times(resource);
    bool is_peer = g_resource.get_type != nullptr && g_resource.get_type(resource) == RESOURCE_TYPE_P2P;
    int limit = is_peer ? g_settings.peer_max_correct_num : g_settings.server_max_correct_num;
    // The count is widened to compare as signed with the limit. With a peer limit of 4, the fourth
    // blame abandons the peer; without get_type, the server limit applies.
    if (static_cast<i64>(count) >= limit && g_resource.set_state != nullptr) {
        g_resource.set_state(resource, RESOURCE_STATE_ABANDONED);
    }
}

int resource_is_useable(RESOURCE* resource) {
    if (resource == nullptr) return 0;
    // Without a state to ask for, a resource counts as usable.
    if (g_resource.get_state == nullptr) return 1;
    return g_resource.get_state(resource) != RESOURCE_STATE_ABANDONED ? 1 : 0;
}

int correct_manager_origin_resource_is_useable(CORRECT_MANAGER* cm) { return resource_is_useable(cm->origin_resource); }

int correct_manager_is_origin_resource(CORRECT_MANAGER* cm, RESOURCE* resource) {
    // The null test keeps a null resource from passing as the origin when none is set.
    return cm->origin_resource != nullptr && cm->origin_resource == resource ? 1 : 0;
}
