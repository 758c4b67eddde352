// Timer wheel: a message due k ticks ahead sits in slot (current + pending + k) mod 100, in the node
// of its revolution; a chain's first node counts revolutions left, later nodes count from the one
// before. Engine thread only.

#include "async/timer_wheel.h"

#include "async/async_errors.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// All messages in a node are due at the same tick. For revolutions 0, 2 and 5 a chain stores laps
// 0, 2 and 3. Nodes never stay empty, and only the first may have laps 0.
struct TIMER_NODE {
    u32 laps;
    LIST messages;
    TIMER_NODE* next;
};

struct Wheel {
    SLAB* node_slab = nullptr;
    TIMER_NODE* slots[TIMER_SLOT_COUNT] = {};
    LIST no_timeout;
    u32 clock_ms = 0;
    // Ticks that refresh_timer has counted but pop_all_expire_timer has not yet worked off; until
    // then `current_slot` stays behind the clock.
    u32 pending_ticks = 0;
    u32 current_slot = 0;
    // Includes the messages without a time-out.
    u32 count = 0;
};

Wheel g_wheel;

int new_node(u32 laps, TIMER_NODE** out) {
    void* record = nullptr;
    int ret = mpool_get_slip(g_wheel.node_slab, &record);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* node = static_cast<TIMER_NODE*>(record);
    node->laps = laps;
    node->next = nullptr;
    list_init(&node->messages);
    *out = node;
    return SUCCESS;
}

void free_node(TIMER_NODE* node) {
    // Gives up the list's own entries; the messages they point to are not freed by the wheel.
    list_clear(&node->messages);
    mpool_free_slip(g_wheel.node_slab, node);
}

void free_chain(TIMER_NODE* node) {
    while (node != nullptr) {
        TIMER_NODE* next = node->next;
        free_node(node);
        node = next;
    }
}

LIST_NODE* find_in_list(LIST* list, const MSG* key, TIMER_COMPARATOR comparator) {
    for (LIST_NODE* n = list->next; n != list; n = n->next)
        if (comparator(key, static_cast<MSG*>(n->element)) == 0) return n;
    return nullptr;
}

// Removes the message from one slot's chain; an emptied node hands its laps to the next.
MSG* erase_from_slot(u32 slot, const MSG* key, TIMER_COMPARATOR comparator) {
    // `link` is the pointer that leads to the node, so the first node and later ones are unlinked
    // the same way.
    TIMER_NODE** link = &g_wheel.slots[slot];
    for (TIMER_NODE* node = *link; node != nullptr; link = &node->next, node = *link) {
        LIST_NODE* found = find_in_list(&node->messages, key, comparator);
        if (found == nullptr) continue;
        auto* msg = static_cast<MSG*>(found->element);
        list_erase(&node->messages, found);
        if (list_size(&node->messages) == 0) {
            *link = node->next;
            // Keeps the later nodes' due times: removing the middle of laps 0, 2, 3 leaves 0, 5.
            // This must precede free_node, which gives the laps away with the node.
            if (node->next != nullptr) node->next->laps += node->laps;
            free_node(node);
        }
        --g_wheel.count;
        return msg;
    }
    return nullptr;
}

MSG* erase_from_no_timeout(const MSG* key, TIMER_COMPARATOR comparator) {
    LIST_NODE* found = find_in_list(&g_wheel.no_timeout, key, comparator);
    if (found == nullptr) return nullptr;
    auto* msg = static_cast<MSG*>(found->element);
    list_erase(&g_wheel.no_timeout, found);
    --g_wheel.count;
    return msg;
}

// Takes the due nodes of a slot the wheel passed `passes` times.
int expire_slot(u32 slot, u32 passes, LIST* out) {
    // Passes not yet used up by earlier nodes. With three passes over laps 1, 1, 4, the first two
    // are due and leave a budget of 1; the third stays with 3 laps, which is its revolution 6 less
    // the three passes. Zero passes take only a first node with laps 0.
    u32 budget = passes;
    TIMER_NODE* node = g_wheel.slots[slot];
    while (node != nullptr) {
        bool due = node->laps < budget || (passes == 0 && node->laps == 0);
        if (!due) {
            node->laps -= budget;
            break;
        }
        budget -= node->laps;
        // Counted before the lists are joined, since that empties this one.
        g_wheel.count -= list_size(&node->messages);
        list_cat_and_clear(out, &node->messages);
        TIMER_NODE* next = node->next;
        free_node(node);
        node = next;
    }
    g_wheel.slots[slot] = node;
    return SUCCESS;
}

}  // namespace

int asyn_frame_timer_node_comparator(const MSG* a, const MSG* b) {
    if (a->id == b->id) return 0;
    return a->id < b->id ? -1 : 1;
}

int socket_reactor_timer_node_comparator(const MSG* a, const MSG* b) {
    return asyn_frame_timer_node_comparator(a, b);
}

int init_timer(void) {
    if (g_wheel.node_slab == nullptr) {
        int ret = mpool_create_slab(sizeof(TIMER_NODE), 256, 0, &g_wheel.node_slab);
        if (ret != SUCCESS) return yb_pass_up(ret);
    }
    for (TIMER_NODE*& head : g_wheel.slots) head = nullptr;
    list_init(&g_wheel.no_timeout);
    g_wheel.pending_ticks = 0;
    g_wheel.current_slot = 0;
    g_wheel.count = 0;
    // The clock is set last and to the present, so the first refresh counts ticks from here.
    return yb_pass_up(yb_time_ms(&g_wheel.clock_ms));
}

int uninit_timer(void) {
    // A missing slab marks a stopped wheel, so a second call does nothing.
    if (g_wheel.node_slab == nullptr) return SUCCESS;
    for (TIMER_NODE*& head : g_wheel.slots) {
        free_chain(head);
        head = nullptr;
    }
    list_clear(&g_wheel.no_timeout);
    g_wheel.count = 0;
    int ret = mpool_destory_slab(g_wheel.node_slab);
    g_wheel.node_slab = nullptr;
    return yb_pass_up(ret);
}

int refresh_timer(void) {
    u32 previous = g_wheel.clock_ms;
    u32 now = 0;
    int ret = yb_time_ms(&now);
    if (ret != SUCCESS) return yb_pass_up(ret);
    g_wheel.clock_ms = now;
    // Counts tick boundaries crossed rather than elapsed time, so fractions are not lost between
    // calls. If a tick were 10 ms, going from 1007 to 1021 would give (1021 - 1000) / 10 = 2,
    // where the 14 ms elapsed would give only 1. A clock that went back adds nothing. No message
    // expires here; that is the work of pop_all_expire_timer.
    if (now >= previous) g_wheel.pending_ticks += (now - previous / TIMER_TICK_MS * TIMER_TICK_MS) / TIMER_TICK_MS;
    return SUCCESS;
}

u32 get_current_timestamp(void) { return g_wheel.clock_ms; }

// The time-out counts from the clock of the last refresh_timer, not from the real time of the
// call. The slot handed out lets erase_from_timer search a single chain later.
int put_into_timer(u32 timeout_ms, MSG* msg, i32* out_slot) {
    if (timeout_ms == MSG_WAIT_FOREVER) {
        int ret = list_push(&g_wheel.no_timeout, msg);
        if (ret != SUCCESS) return yb_pass_up(ret);
        ++g_wheel.count;
        if (out_slot != nullptr) *out_slot = TIMER_SLOT_NO_TIMEOUT;
        return SUCCESS;
    }
    // 64-bit sum: a time-out near 2^32 ms must not wrap into "due now".
    u64 ticks_to_go = (static_cast<u64>(timeout_ms) + g_wheel.clock_ms % TIMER_TICK_MS) / TIMER_TICK_MS;
    // Pending ticks are added because `current_slot` has not moved over them yet. With slot 95, 3
    // pending and 210 to go, `ahead` is 213, the slot is 308 mod 100 = 8 and laps is 2.
    u64 ahead = g_wheel.pending_ticks + ticks_to_go;
    u32 slot = static_cast<u32>((g_wheel.current_slot + ahead) % TIMER_SLOT_COUNT);
    u32 laps = static_cast<u32>(ahead / TIMER_SLOT_COUNT);

    TIMER_NODE** link = &g_wheel.slots[slot];
    // Turns the absolute laps into the rest after each node passed. Inserting revolution 4 into
    // laps 0, 2, 3 stops before the 3 with a rest of 2; the new node takes 2 and the one behind it
    // drops to 1.
    while (*link != nullptr && (*link)->laps < laps) {
        laps -= (*link)->laps;
        link = &(*link)->next;
    }
    TIMER_NODE* node = *link;
    if (node == nullptr || node->laps != laps) {
        TIMER_NODE* fresh = nullptr;
        int ret = new_node(laps, &fresh);
        if (ret != SUCCESS) return ret;
        fresh->next = node;
        if (node != nullptr) node->laps -= laps;
        *link = fresh;
        node = fresh;
    }
    int ret = list_push(&node->messages, msg);
    if (ret != SUCCESS) {
        // Only a node made by this call can be empty here; its laps go back to the node behind it,
        // which restores the chain.
        if (list_size(&node->messages) == 0) {  // undo the fresh node
            *link = node->next;
            if (node->next != nullptr) node->next->laps += node->laps;
            free_node(node);
        }
        return yb_pass_up(ret);
    }
    ++g_wheel.count;
    if (out_slot != nullptr) *out_slot = static_cast<i32>(slot);
    return SUCCESS;
}

// Slots from `start` up to `end` were passed once more than the others. With start 95 and 210
// ticks, `end` is 5, so the ten slots 95 to 4 get three passes and the remaining ninety get two.
int pop_all_expire_timer(LIST* out) {
    u32 start = g_wheel.current_slot;
    u32 ticks = g_wheel.pending_ticks;
    u32 end = (start + ticks) % TIMER_SLOT_COUNT;
    u32 revolutions = ticks / TIMER_SLOT_COUNT;
    u32 partial = (end + TIMER_SLOT_COUNT - start) % TIMER_SLOT_COUNT;
    for (u32 i = 0; i < partial; ++i) expire_slot((start + i) % TIMER_SLOT_COUNT, revolutions + 1, out);
    if (revolutions > 0) {
        for (u32 i = 0; i < TIMER_SLOT_COUNT - partial; ++i)
            expire_slot((end + i) % TIMER_SLOT_COUNT, revolutions, out);
    } else {
        // Less than a full revolution: the wheel has arrived at this slot without passing it, so
        // only its messages with no laps left are taken. This also serves a call with no pending
        // ticks.
        expire_slot(end, 0, out);
    }
    g_wheel.current_slot = end;
    g_wheel.pending_ticks = 0;
    return SUCCESS;
}

// With a slot number only that chain is searched and the result is SUCCESS even without a match,
// so callers must test `*out_found`. TIMER_ERR_NOT_FOUND comes only from the other kinds of
// search. The message found is out of the wheel and in the caller's hands.
int erase_from_timer(const MSG* key, TIMER_COMPARATOR comparator, i32 slot, MSG** out_found) {
    *out_found = nullptr;
    if (slot >= 0 && slot < TIMER_SLOT_COUNT) {
        *out_found = erase_from_slot(static_cast<u32>(slot), key, comparator);
        return SUCCESS;
    }
    if (slot == TIMER_SLOT_ALL) {
        for (u32 s = 0; s < TIMER_SLOT_COUNT && *out_found == nullptr; ++s)
            *out_found = erase_from_slot(s, key, comparator);
    }
    if ((slot == TIMER_SLOT_ALL || slot == TIMER_SLOT_NO_TIMEOUT) && *out_found == nullptr)
        *out_found = erase_from_no_timeout(key, comparator);
    if (*out_found == nullptr) return TIMER_ERR_NOT_FOUND;
    return SUCCESS;
}

u32 timer_message_count(void) { return g_wheel.count; }
