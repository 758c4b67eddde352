// The iterative lookup: refills from the routing table, the query step, taking in named nodes
// behind the moving distance threshold, and its end. Engine thread only.

#include "engine/dht/find_node.h"

#include <stdint.h>

#include "engine/dht/dk_errors.h"
#include "engine/dht/dk_setting.h"
#include "engine/dht/routing_table.h"
#include "engine/dht/socket_handler.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/string_util.h"

namespace {

// Runs iterative node lookups on records from a pool. fnh_init readies a record; each fnh_update
// then refills the candidates from the routing table while the lookup is filling, and lets
// fnh_find send queries to them. Nodes named by others enter through fnh_handler_new_peer, which
// compares their distance to the target with a moving threshold, while the visited set keeps a
// node from being taken in twice. A lookup ends in fnh_uninit, called from outside, after too many
// idle ticks or on a transaction key already in use; the record can then be initialised again or
// destroyed.
SLAB* g_lookup_pool = nullptr;

// The elements are the keys themselves carried in pointer values, not addresses, so they must not
// be dereferenced or freed.
int compare_keys(void* a, void* b) {
    const auto x = static_cast<u32>(reinterpret_cast<uintptr_t>(a));
    const auto y = static_cast<u32>(reinterpret_cast<uintptr_t>(b));
    return x < y ? -1 : (x > y ? 1 : 0);
}

void* as_element(u32 key) { return reinterpret_cast<void*>(static_cast<uintptr_t>(key)); }

bool is_visited(FIND_NODE_HANDLER* h, u32 key) {
    void* found = nullptr;
    return set_find_node(&h->visited, as_element(key), &found) == SUCCESS;
}

bool fill_from_routing_table(FIND_NODE_HANDLER* h);
void destroy_candidates(FIND_NODE_HANDLER* h);
void move_threshold(FIND_NODE_HANDLER* h, const K_DISTANCE* distance);

}  // namespace

u32 dk_calc_key(u32 a, u16 b, const u8* id, u32 id_length) {
    if (id == nullptr) return 0;
    u32 h = 0;
    auto step = [&h](u8 c) {
        h = (h << 4) + c;
        const u32 g = h & 0xF0000000u;
        // Folds the top four bits back into bits 4 to 7 and clears them, so h stays below 2^28
        // between steps. For example, 0x12345671 has g = 0x10000000; the XOR with 0x10 gives
        // 0x12345661, and clearing g leaves 0x02345661.
        if (g != 0) h = (h ^ (g >> 24)) & ~g;
    };
    for (u32 i = 0; i < id_length; ++i) step(id[i]);
    for (u32 i = 0; i < 4; ++i) step(static_cast<u8>(a >> (8 * i)));
    step(static_cast<u8>(b & 0xFF));
    return h & 0x7FFFFFFFu;
}

// ---- life ----

int fnh_create(FIND_NODE_HANDLER** out) {
    FIND_NODE_HANDLER* h = nullptr;
    int ret = mpool_take_record(g_lookup_pool, &h);
    if (ret != SUCCESS) return ret;
    yb_memset(h, 0, sizeof(*h));
    // The ended state makes a fresh record inert: fnh_uninit, fnh_update and fnh_destory may meet
    // it before fnh_init has set up its list and set.
    h->state = FIND_NODE_ENDED;
    *out = h;
    return SUCCESS;
}

int fnh_destory(FIND_NODE_HANDLER* handler) {
    if (handler == nullptr) return SUCCESS;
    // Ending the lookup first detaches it from the socket handler, which must not keep a pointer
    // to a record that is back in the pool.
    fnh_uninit(handler);
    return mpool_free_slip(g_lookup_pool, handler);
}

int fnh_init(DK_INSTANCE instance, FIND_NODE_HANDLER* h, const u8* target, u32 target_length, u8 search_type) {
    const DK_PROTOCOL* protocol = dk_get_protocol(instance);
    if (protocol == nullptr) return -1;
    const DK_SETTINGS& s = dk_settings();
    h->response = protocol->find_node_response;
    h->build = protocol->build_find_node;
    h->creater = dk_node_info_creater(instance);
    h->destoryer = dk_node_info_destoryer(instance);
    h->instance = instance;
    h->search_type = search_type;
    h->answer_count = h->idle_ticks = h->closer_count = 0;
    // The list, set and distances are set up without releasing what they held, so the record must
    // be new or ended. An unset threshold makes the first named peer define it.
    bitmap_init(&h->threshold);
    bitmap_init(&h->next_threshold);
    list_init(&h->candidates);
    set_init(&h->visited, compare_keys);
    const bool dht = instance == DK_INSTANCE_DHT;
    h->rt_take = dht ? s.dht_get_nearest_node_max_num : s.kad_get_nearest_node_max_num;
    h->filter_low_limit = dht ? s.dht_node_filter_low_limit : s.kad_node_filter_low_limit;
    int ret = k_distance_init(&h->target, target, target == nullptr ? 0 : target_length);
    if (ret != SUCCESS) {
        h->state = FIND_NODE_ENDED;
        return ret;
    }
    h->state = FIND_NODE_FILLING;
    return SUCCESS;
}

int fnh_set_target(FIND_NODE_HANDLER* h, const K_DISTANCE* target) {
    K_DISTANCE copy;
    // Copying before releasing keeps the old target when the copy fails, and also allows `target`
    // to be the lookup's own.
    int ret = k_distance_copy(&copy, target);
    if (ret != SUCCESS) return ret;
    k_distance_uninit(&h->target);
    h->target = copy;
    return SUCCESS;
}

int fnh_uninit(FIND_NODE_HANDLER* h) {
    // fnh_find can end a lookup by itself, so its owner's later call must find nothing left to
    // release.
    if (h->state == FIND_NODE_ENDED) return SUCCESS;
    k_distance_uninit(&h->target);
    destroy_candidates(h);
    set_clear(&h->visited);
    k_distance_uninit(&h->threshold);
    k_distance_uninit(&h->next_threshold);
    h->state = FIND_NODE_ENDED;
    h->answer_count = h->closer_count = h->idle_ticks = 0;
    // Transactions still waiting name this record; clearing them keeps late answers from reaching
    // an ended or reused lookup.
    sh_clear_resp_handler(sh_ptr(h->instance), h);
    return SUCCESS;
}

u32 fnh_get_status(const FIND_NODE_HANDLER* handler) { return handler->state; }

// ---- ticks ----

int fnh_update(FIND_NODE_HANDLER* h) {
    if (h->state == FIND_NODE_ENDED) return SUCCESS;
    // The state stays at filling until the refill reports enough, so the table is asked again on
    // each tick. Queries go out in the same tick either way.
    if (h->state == FIND_NODE_FILLING && fill_from_routing_table(h)) h->state = FIND_NODE_QUERYING;
    return fnh_find(h);
}

int fnh_find(FIND_NODE_HANDLER* h) {
    if (h->state == FIND_NODE_ENDED) return SUCCESS;
    const DK_SETTINGS& s = dk_settings();
    // With a limit of 12, twelve ticks in a row without candidates pass and the 13th ends the
    // lookup. Queued candidates or an accepted call of fnh_handler_new_peer set the count back to
    // 0.
    if (++h->idle_ticks > s.find_node_idle_count) return fnh_uninit(h);
    if (h->candidates.next == &h->candidates) return SUCCESS;
    h->idle_ticks = 0;
    // Fixed before the loop because candidates are put back during it. With 45 queued and a cap of
    // 30, this tick sends at most 30 queries.
    u32 rounds = list_size(&h->candidates);
    if (rounds > s.once_find_node_num) rounds = s.once_find_node_num;
    DK_SOCKET_HANDLER* sh = sh_ptr(h->instance);
    for (u32 i = 0; i < rounds; ++i) {
        auto* candidate = static_cast<NODE_INFO*>(h->candidates.next->element);
        u8* datagram = nullptr;
        u32 length = 0;
        u32 key = 0;
        // From here the candidate belongs to this loop alone, so each path below must either queue
        // it again or destroy it.
        list_erase(&h->candidates, h->candidates.next);
        if (h->build == nullptr || h->build(candidate, &h->target, h->search_type, &datagram, &length, &key) != SUCCESS) {
            h->destoryer(candidate);
            return SUCCESS;
        }
        int ret = sh_send_packet(sh, candidate->ip, candidate->port, datagram, length, h, key);
        // A key already in use ends the whole lookup. The candidate is off the list that
        // fnh_uninit empties, so it is destroyed here first.
        if (ret == DK_ERR_KEY_IN_USE) {
            h->destoryer(candidate);
            return fnh_uninit(h);
        }
        if (ret != SUCCESS) {
            // After any other error the datagram is still ours to free. The candidate returns to
            // the front with its query count unchanged, so the next tick starts with it.
            yb_free(datagram);
            if (list_insert(&h->candidates, candidate, h->candidates.next) != SUCCESS) h->destoryer(candidate);
            return SUCCESS;
        }
        // With 4 tries, the first three sends queue the candidate again and the fourth destroys
        // it. The count is tested first, so a used-up candidate is never pushed.
        if (++candidate->query_count >= s.find_node_retry_times || list_push(&h->candidates, candidate) != SUCCESS)
            h->destoryer(candidate);
    }
    return SUCCESS;
}

// ---- candidates ----

int fnh_add_node(FIND_NODE_HANDLER* h, u32 ip, u16 port, u8 version, const u8* id, u32 id_length) {
    if (h->creater == nullptr) return -1;
    void* candidate = nullptr;
    int ret = h->creater(ip, port, version, id, id_length, &candidate);
    if (ret != SUCCESS) return ret;
    // The list owns the candidate once the push succeeds. Nothing here looks at the visited set,
    // so callers that need unique nodes go through fnh_add_node_with_id.
    ret = list_push(&h->candidates, candidate);
    if (ret != SUCCESS) h->destoryer(candidate);
    return ret;
}

int fnh_add_node_with_id(FIND_NODE_HANDLER* h, u32 ip, u16 port, u8 version, const u8* id, u32 id_length) {
    const u32 key = dk_calc_key(ip, port, id, id_length);
    if (is_visited(h, key)) return SUCCESS;
    int ret = fnh_add_node(h, ip, port, version, id, id_length);
    if (ret != SUCCESS) return ret;
    // The key is recorded only after the node was queued, so a node whose creation failed can be
    // taken when it is named again.
    return set_insert_node(&h->visited, as_element(key));
}

int fnh_handler_new_peer(FIND_NODE_HANDLER* h, u32 ip, u16 port, u8 version, const u8* id, u32 id_length) {
    if (h->state == FIND_NODE_ENDED) return SUCCESS;
    // The test is strict: with a limit of 600, a peer arriving at exactly 600 visited nodes is
    // still taken. Peers refused here do not reset the idle count, so a full lookup can run dry
    // and end.
    if (set_size(&h->visited) > dk_settings().find_node_max_num) return SUCCESS;
    h->idle_ticks = 0;
    K_DISTANCE node_id;
    int ret = k_distance_init(&node_id, id, id == nullptr ? 0 : id_length);
    if (ret != SUCCESS) return ret;
    K_DISTANCE distance;
    ret = k_distance_xor(&h->target, &node_id, &distance);
    k_distance_uninit(&node_id);
    if (ret != SUCCESS) return ret;
    if (k_distance_is_none(&h->threshold)) {
        ret = fnh_add_node_with_id(h, ip, port, version, id, id_length);
        // The threshold takes over the distance, so this path must not release it.
        h->threshold = distance;
        return ret;
    }
    const int order = k_distance_compare(&distance, &h->threshold);
    // Farther peers are refused only once the answers exceed the limit: with 16, from the 17th
    // answer on. Before that, and at equal distance, they are taken.
    if (h->answer_count > h->filter_low_limit && order > 0) {
        k_distance_uninit(&distance);
        return SUCCESS;
    }
    ret = fnh_add_node_with_id(h, ip, port, version, id, id_length);
    // The threshold moves for any closer peer, even one visited before. move_threshold keeps
    // copies, so the distance is still released here.
    if (order < 0) move_threshold(h, &distance);
    k_distance_uninit(&distance);
    return ret;
}

int find_node_remove_node_info(FIND_NODE_HANDLER* h, u32 ip, u16 port) {
    if (h->state == FIND_NODE_ENDED) return SUCCESS;
    for (LIST_NODE* n = h->candidates.next; n != &h->candidates;) {
        LIST_NODE* next = n->next;
        auto* candidate = static_cast<NODE_INFO*>(n->element);
        if (candidate->ip == ip && candidate->port == port) {
            list_erase(&h->candidates, n);
            h->destoryer(candidate);
            // Counts queue entries removed, not calls: a node whose candidate has already used up
            // its tries adds nothing.
            h->answer_count++;
        }
        n = next;
    }
    return SUCCESS;
}

// ---- pool ----

int fnh_init_pool(void) {
    if (g_lookup_pool != nullptr) return SUCCESS;
    return yb_pass_up(mpool_create_slab(sizeof(FIND_NODE_HANDLER), 8, 0, &g_lookup_pool));
}

int fnh_uninit_pool(void) {
    if (g_lookup_pool != nullptr) mpool_destory_slab(g_lookup_pool);
    // A null pointer lets the next fnh_init_pool make a new pool.
    g_lookup_pool = nullptr;
    return SUCCESS;
}

namespace {

// Takes the nearest routing-table entries not yet visited; true when the lookup needs no more
// refills (enough answers, or a ready table).
bool fill_from_routing_table(FIND_NODE_HANDLER* h) {
    const DK_SETTINGS& s = dk_settings();
    ROUTING_TABLE* table = rt_ptr(h->instance);
    if (table != nullptr && !k_distance_is_none(&h->target)) {
        LIST nearest;
        list_init(&nearest);
        u32 count = h->rt_take;
        rt_get_nearest_nodes(table, &h->target, &nearest, &count);
        for (LIST_NODE* n = nearest.next; n != &nearest; n = n->next) {
            // One refill can bring many entries, so the limit is checked for each of them and not
            // just once.
            if (set_size(&h->visited) > s.find_node_max_num) break;
            const auto* entry = static_cast<const K_NODE*>(n->element);
            fnh_add_node_with_id(h, entry->ip, entry->port, k_node_version(h->instance, entry), entry->id.bits,
                                 k_distance_length(&entry->id));
        }
        list_clear(&nearest);
    }
    return h->answer_count >= s.find_node_from_rt_low_limit || rt_is_ready(h->instance) != 0;
}

void destroy_candidates(FIND_NODE_HANDLER* h) {
    void* candidate = nullptr;
    while (list_pop(&h->candidates, &candidate) == SUCCESS && candidate != nullptr) h->destoryer(candidate);
}

// A node closer than the threshold: every 2 x cycle such nodes the threshold takes the value the
// next threshold got one cycle before, and every cycle the next threshold becomes this distance.
void move_threshold(FIND_NODE_HANDLER* h, const K_DISTANCE* distance) {
    // Held in 64 bits so that 2 x cycle cannot overflow for a large setting.
    const u64 cycle = dk_settings().filter_cycle;
    h->closer_count++;
    // With a cycle of 0 the threshold stays at the first peer's distance, and the remainders below
    // never divide by zero.
    if (cycle == 0) return;
    // This must come before the next threshold is replaced. With a cycle of 40, the 40th closer
    // node sets the next threshold; at the 80th the threshold takes the 40th's distance and the
    // next one becomes the 80th's. The 120th replaces that, and the 160th moves the threshold to
    // the 120th's distance.
    if (h->closer_count % (2 * cycle) == 0 && !k_distance_is_none(&h->next_threshold)) {
        K_DISTANCE copy;
        if (k_distance_copy(&copy, &h->next_threshold) == SUCCESS) {
            k_distance_uninit(&h->threshold);
            h->threshold = copy;
        }
    }
    if (h->closer_count % cycle == 0) {
        K_DISTANCE copy;
        // The old value is released only after the copy succeeded, so a failed copy just leaves
        // the next threshold one cycle older.
        if (k_distance_copy(&copy, distance) == SUCCESS) {
            k_distance_uninit(&h->next_threshold);
            h->next_threshold = copy;
        }
    }
}

}  // namespace
