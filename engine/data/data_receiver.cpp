// The data receiver of a file record: cached buffers in unit order with the received and cached unit
// lists, and the engine-wide list of receivers that an exhausted pool flushes. Engine thread only.

#include "engine/data/data_receiver.h"

#include "platform/errors.h"
#include "platform/settings.h"

namespace {

// Holds a file's received buffers until the owner takes them for writing, and remembers which
// units have arrived. data_receiver_add_buffer records a buffer's range in both lists;
// data_receiver_cp_buffer hands the batch over and empties only the cached list, so those units
// stay counted as received. data_receiver_erase_range withdraws units from the received list, and
// data_receiver_syn_data_buffer drops the buffers this leaves uncovered. Receivers with a flush
// function are chained from g_flushable_head. data_receiver_init must come first, because the
// chain code reads the flush field to learn whether a receiver is linked.
constexpr int kDefaultMaxFlushUnitNum = 64;

int g_max_flush_unit_num = kDefaultMaxFlushUnitNum;
DATA_RECEIVER* g_flushable_head = nullptr;

void leave_flushable_list(DATA_RECEIVER* receiver);
void forget_node_of(DATA_RECEIVER* receiver, const u8* buffer);

}  // namespace

int get_data_receiver_cfg_parameter(void) {
    int value = kDefaultMaxFlushUnitNum;
    int ret = settings_get_int_item("data_receiver.max_flush_unit_num", &value);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // Zero and negative settings fall back to 64. Stored as they are, -1 would leave
    // get_max_flush_unit_num as 4294967295 and the threshold would never be met.
    g_max_flush_unit_num = value > 0 ? value : kDefaultMaxFlushUnitNum;
    return get_range_data_buffer_cfg_parameter();
}

u32 get_max_flush_unit_num(void) { return static_cast<u32>(g_max_flush_unit_num); }

int data_receiver_init(DATA_RECEIVER* receiver) {
    if (receiver == nullptr) return ERR_INVALID_ARGUMENT;
    receiver->block_size = 0;
    range_list_init(&receiver->received);
    range_list_init(&receiver->cached);
    buffer_list_init(&receiver->buffers);
    receiver->flush = nullptr;
    receiver->flush_owner = nullptr;
    receiver->prev_flushable = nullptr;
    receiver->next_flushable = nullptr;
    return SUCCESS;
}

int data_receiver_set_flush(DATA_RECEIVER* receiver, DATA_RECEIVER_FLUSH_FN flush, void* owner) {
    if (receiver == nullptr) return ERR_INVALID_ARGUMENT;
    // Must run before flush is overwritten, since a non-null flush is the mark of being linked. It
    // also makes a repeated call relink the receiver instead of entering it twice.
    leave_flushable_list(receiver);
    receiver->flush = flush;
    receiver->flush_owner = owner;
    if (flush == nullptr) return SUCCESS;
    // The new entry becomes the head. Its prev_flushable is null already, from data_receiver_init
    // or from leaving the list.
    receiver->next_flushable = g_flushable_head;
    if (g_flushable_head != nullptr) g_flushable_head->prev_flushable = receiver;
    g_flushable_head = receiver;
    return SUCCESS;
}

void data_receiver_flush_all_caches(void) {
    // A flush may end its own file (and leave the list): take the next receiver first.
    for (DATA_RECEIVER* r = g_flushable_head; r != nullptr;) {
        DATA_RECEIVER* next = r->next_flushable;
        // Every linked receiver has a flush function, so no null test is needed. The result is
        // ignored: one file's failed flush does not keep the others from giving buffers back.
        if (buffer_list_size(&r->buffers) > 0) r->flush(r, r->flush_owner);
        r = next;
    }
}

int data_receiver_add_buffer(DATA_RECEIVER* receiver, const RANGE* range, u8* buffer, u32 data_length,
                             u32 buffer_length) {
    if (receiver == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = buffer_list_add(&receiver->buffers, range, buffer, data_length, buffer_length);
    if (ret != SUCCESS) return ret;
    ret = range_list_add_range(&receiver->cached, range, nullptr, nullptr);
    if (ret != SUCCESS) {
        // The buffer goes back to the caller with the lists as they were.
        forget_node_of(receiver, buffer);
        return yb_pass_up(ret);
    }
    ret = range_list_add_range(&receiver->received, range, nullptr, nullptr);
    if (ret != SUCCESS) {
        forget_node_of(receiver, buffer);
        range_list_delete_range(&receiver->cached, range, nullptr, nullptr);
    }
    return yb_pass_up(ret);
}

int data_receiver_del_buffer(DATA_RECEIVER* receiver, const RANGE* range) {
    if (receiver == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE_LIST removed;
    range_list_init(&removed);
    // Whole nodes go, so the ranges really removed can be wider than the one asked for. Deleting
    // unit 10 from a node of units 8 to 11 must take 8 to 11 out of both lists, hence the
    // collected list.
    int ret = buffer_list_delete(&receiver->buffers, range, &removed);
    if (ret == SUCCESS) ret = range_list_delete_range_list(&receiver->received, &removed);
    if (ret == SUCCESS) ret = range_list_delete_range_list(&receiver->cached, &removed);
    // Runs after a failure too, because the collected ranges hold list nodes of their own.
    range_list_clear(&removed);
    return yb_pass_up(ret);
}

int data_receiver_erase_range(DATA_RECEIVER* receiver, const RANGE* range) {
    if (receiver == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    if (range->num == 0) return SUCCESS;
    // The cached list and the buffers are not touched here; data_receiver_syn_data_buffer brings
    // them back in line with the received list.
    return yb_pass_up(range_list_delete_range(&receiver->received, range, nullptr, nullptr));
}

int data_receiver_syn_data_buffer(DATA_RECEIVER* receiver) {
    if (receiver == nullptr) return ERR_INVALID_ARGUMENT;
    int result = SUCCESS;
    for (LIST_NODE* n = receiver->buffers.next; n != &receiver->buffers;) {
        LIST_NODE* next = n->next;
        auto* node = static_cast<RANGE_DATA_BUFFER*>(n->element);
        if (!range_list_is_include(&receiver->received, &node->range)) {
            int ret = range_list_delete_range(&receiver->cached, &node->range, nullptr, nullptr);
            // The failure is remembered but the walk goes on, so the remaining nodes are still
            // examined. With several failures the last one is returned.
            if (ret != SUCCESS) result = yb_pass_up(ret);
            list_erase(&receiver->buffers, n);
            drop_buffer_from_range_buffer(node);
            free_range_data_buffer_node(node);
        }
        n = next;
    }
    return result;
}

int data_receiver_cp_buffer(DATA_RECEIVER* receiver, LIST* out) {
    if (receiver == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    // The received list is left alone: the units have arrived, whoever holds their buffers now.
    list_cat_and_clear(out, &receiver->buffers);
    return yb_pass_up(range_list_clear(&receiver->cached));
}

int data_receiver_get_releate_data_buffer(DATA_RECEIVER* receiver, const RANGE* range, LIST* out) {
    if (receiver == nullptr) return -1;
    return get_releate_data_buffer_from_range_data_buffer_by_range(&receiver->buffers, range, out);
}

int data_receiver_range_is_recv(const DATA_RECEIVER* receiver, const RANGE* range) {
    if (receiver == nullptr || range == nullptr) return 0;
    return range_list_is_include(&receiver->received, range) ? 1 : 0;
}

int data_receiver_unit(DATA_RECEIVER* receiver) {
    if (receiver == nullptr) return ERR_INVALID_ARGUMENT;
    // Has to come before flush is set to null, or the receiver would look unlinked and the
    // engine-wide list would keep a pointer to it.
    leave_flushable_list(receiver);
    receiver->flush = nullptr;
    receiver->flush_owner = nullptr;
    drop_buffer_list(&receiver->buffers);
    range_list_clear(&receiver->received);
    range_list_clear(&receiver->cached);
    receiver->block_size = 0;
    return SUCCESS;
}

int data_receiver_destroy(DATA_RECEIVER* receiver) { return data_receiver_unit(receiver); }

int data_receiver_is_empty(const DATA_RECEIVER* receiver) {
    return receiver == nullptr || range_list_size(&receiver->cached) == 0 ? 1 : 0;
}

int data_receiver_set_blocksize(DATA_RECEIVER* receiver, u32 block_size) {
    if (receiver == nullptr) return ERR_INVALID_ARGUMENT;
    receiver->block_size = block_size;
    return SUCCESS;
}

namespace {

// Unlinks and frees the node holding `buffer`; the buffer itself is left alone.
void forget_node_of(DATA_RECEIVER* receiver, const u8* buffer) {
    // The buffer's address picks the node. The walk ends right after the erase, so the erased list
    // node is never read for its next pointer.
    for (LIST_NODE* n = receiver->buffers.next; n != &receiver->buffers; n = n->next) {
        auto* node = static_cast<RANGE_DATA_BUFFER*>(n->element);
        if (node->buffer != buffer) continue;
        list_erase(&receiver->buffers, n);
        free_range_data_buffer_node(node);
        return;
    }
}

void leave_flushable_list(DATA_RECEIVER* receiver) {
    // An unlinked receiver has a null prev_flushable, just like the head. Without this test it
    // would be taken for the head, and g_flushable_head would be replaced by its null next
    // pointer, losing the whole list.
    if (receiver->flush == nullptr) return;
    if (receiver->prev_flushable != nullptr)
        receiver->prev_flushable->next_flushable = receiver->next_flushable;
    else
        g_flushable_head = receiver->next_flushable;
    if (receiver->next_flushable != nullptr) receiver->next_flushable->prev_flushable = receiver->prev_flushable;
    receiver->prev_flushable = nullptr;
    receiver->next_flushable = nullptr;
}

}  // namespace
