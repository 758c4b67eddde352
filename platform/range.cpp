// Range lists and the unit arithmetic. Lists are walked on the owner's thread; sequences of ranges
// are applied with start hints so that a whole list costs one pass. Every step that needs a node
// takes it before it changes anything, so running out of memory stops an operation between two
// whole steps and never loses part of a node.

#include "platform/range.h"

#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace {

// Both defaults stand in until get_range_cfg_parameter stores a configured value, and they remain
// in force for a setting that cannot be read.
constexpr u32 kDefaultNodeCountHint = 4096;
constexpr u32 kDefaultListCountHint = 256;

// Null means "not created". init_range_slabs fills only a null pointer and destroy_range_slabs
// sets both back to null, so unit nodes and list headers can be taken only between those two
// calls.
SLAB* g_range_node_slab = nullptr;
SLAB* g_range_list_slab = nullptr;
int g_min_range_node_num = kDefaultNodeCountHint;
int g_min_range_list_num = kDefaultListCountHint;

// Ends are formed in 64 bits so a run near the top of the u32 index space cannot wrap.
inline u64 span_start(const RANGE& r) { return r.index; }
inline u64 span_end(const RANGE& r) { return static_cast<u64>(r.index) + r.num; }
// The inverse of span_start and span_end: stores a half-open [start, end) as start and count. The
// end must not lie before the start, or the unsigned difference wraps.
inline void set_span(RANGE& r, u64 start, u64 end) {
    r.index = static_cast<u32>(start);
    r.num = static_cast<u32>(end - start);
}
// With these overloads the templates below see the same start and end for an exact range as for a
// unit range, and need no knowledge of the field names.
inline u64 span_start(const EXACT_RANGE& r) { return r.position; }
inline u64 span_end(const EXACT_RANGE& r) { return r.position + r.length; }
inline void set_span(EXACT_RANGE& r, u64 start, u64 end) {
    r.position = start;
    r.length = end - start;
}

inline u64 node_start(const RANGE_NODE* n) { return span_start(n->range); }
inline u64 node_end(const RANGE_NODE* n) { return span_end(n->range); }

// Lets a caller that has no use for the resulting node pass null.
template <typename T>
inline void set_out(T** out, T* value) {
    if (out != nullptr) *out = value;
}

// Where a node comes from and goes back to, per list family.
struct UnitNodes {
    using Node = RANGE_NODE;
    using List = RANGE_LIST;
    static int alloc(Node** out) { return range_list_alloc_node(out); }
    static void release(Node* node) { range_list_free_node(node); }
};

// Exact nodes come one by one from the heap, so these lists do not depend on init_range_slabs. The
// block arrives uncleared; insert_span then sets the range and link_before both links.
struct ExactNodes {
    using Node = EXACT_RANGE_NODE;
    using List = EXACT_RANGE_LIST;
    static int alloc(Node** out) {
        void* block = nullptr;
        if (yb_malloc(sizeof(Node), &block) != SUCCESS || block == nullptr) return ERR_OUT_OF_MEMORY;
        *out = static_cast<Node*>(block);
        return SUCCESS;
    }
    static void release(Node* node) { yb_free(node); }
};

// Nodes taken ahead of a step that needs several; whatever is left is freed at the end.
class NodeReserve {
public:
    NodeReserve() = default;
    // Two copies would hold the same chain and free its nodes twice.
    NodeReserve(const NodeReserve&) = delete;
    NodeReserve& operator=(const NodeReserve&) = delete;
    ~NodeReserve() { release_all(); }

    // All `count` nodes or none: 1025 with the reserve empty.
    int fill(u32 count) {
        // The nodes are chained through their own next field, so the reserve needs no memory of
        // its own. A count of 0 takes nothing and succeeds.
        for (u32 i = 0; i < count; i++) {
            RANGE_NODE* node = nullptr;
            if (range_list_alloc_node(&node) != SUCCESS) {
                release_all();
                return ERR_OUT_OF_MEMORY;
            }
            node->next = spare_;
            spare_ = node;
        }
        return SUCCESS;
    }

    // One of the filled nodes; the caller takes no more than it filled.
    RANGE_NODE* take() {
        // There is no test for an empty reserve here, so a take beyond the filled count would
        // follow a null pointer. The node still carries its chain link in next, which link_before
        // overwrites.
        RANGE_NODE* node = spare_;
        spare_ = spare_->next;
        return node;
    }

private:
    void release_all() {
        while (spare_ != nullptr) {
            RANGE_NODE* next = spare_->next;
            range_list_free_node(spare_);
            spare_ = next;
        }
    }

    RANGE_NODE* spare_ = nullptr;
};

// ---- Linking, shared by both list families ----

template <typename List, typename Node>
void link_before(List* list, Node* node, Node* before) {
    // A null `before` means append. On an empty list the tail is null as well, so the node becomes
    // both head and tail.
    if (before == nullptr) {
        node->next = nullptr;
        node->prev = list->tail;
        if (list->tail != nullptr) list->tail->next = node;
        else list->head = node;
        list->tail = node;
    } else {
        node->next = before;
        node->prev = before->prev;
        if (before->prev != nullptr) before->prev->next = node;
        else list->head = node;
        before->prev = node;
    }
    list->node_count++;
}

template <typename List, typename Node>
void link_after(List* list, Node* node, Node* after) {
    // When `after` is the tail its next is null, which link_before takes as an append, so no case
    // of its own is needed.
    link_before(list, node, after->next);
}

// Unlinks the node and gives it back at once, so a caller must read node->next beforehand. The
// node has to belong to this very list, because a missing neighbour makes the list's head or tail
// move.
template <typename Nodes>
void erase_node(typename Nodes::List* list, typename Nodes::Node* node) {
    if (node->prev != nullptr) node->prev->next = node->next;
    else list->head = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    else list->tail = node->prev;
    // Keeps the count from going below zero.
    if (list->node_count > 0) list->node_count--;
    Nodes::release(node);
}

// Puts [start, end) in as a node of its own, without merging or checking the order: the caller has
// already chosen the right place. When no node can be had, neither the list nor *out has changed.
template <typename Nodes>
int insert_span(typename Nodes::List* list, u64 start, u64 end, typename Nodes::Node* before,
                typename Nodes::Node** out) {
    typename Nodes::Node* node = nullptr;
    if (Nodes::alloc(&node) != SUCCESS) return ERR_OUT_OF_MEMORY;
    set_span(node->range, start, end);
    link_before(list, node, before);
    set_out(out, node);
    return SUCCESS;
}

// Removes [s, e) from a list of either family. The only step that needs a node, the split of one
// node around the span, happens before anything else changed, so a failure leaves the list whole.
template <typename Nodes>
int delete_span(typename Nodes::List* list, u64 s, u64 e, typename Nodes::Node* start,
                typename Nodes::Node** out) {
    using Node = typename Nodes::Node;
    set_out(out, static_cast<Node*>(nullptr));
    if (list->head == nullptr) return SUCCESS;
    // The span begins at or after the end of the last node, so there is nothing to remove. The
    // tail is handed back as the place where a later span can start its walk.
    if (s >= span_end(list->tail->range)) {
        set_out(out, list->tail);
        return SUCCESS;
    }
    // Nodes left of the hint are not looked at, so it must not lie beyond the first node that the
    // span overlaps. A null hint walks from the head.
    Node* node = start != nullptr ? start : list->head;
    while (node != nullptr) {
        const u64 ns = span_start(node->range);
        const u64 ne = span_end(node->range);
        // The walk has passed the span. The node before it is handed out as the next hint; at the
        // head that is null, which again means a walk from the head.
        if (ns >= e) {
            set_out(out, node->prev);
            return SUCCESS;
        }
        if (ne <= s) {
            node = node->next;
            continue;
        }
        Node* next = node->next;
        if (ns < s) {
            // The span starts inside the node.
            if (e < ne) {
                // Removing [13, 15) from [10, 20): a new node [10, 13) goes in front and the old
                // one shrinks to [15, 20). The old node keeps the right part, so a following span
                // further right can start from it.
                Node* front = nullptr;
                int ret = insert_span<Nodes>(list, ns, s, node, &front);
                if (ret != SUCCESS) return ret;
                set_span(node->range, e, ne);
            } else {
                // Only the tail of the node goes: [10, 20) less [15, 25) leaves [10, 15), and the
                // walk goes on because 20 to 25 may reach into later nodes. With a span ending
                // exactly at 20 it stops here.
                set_span(node->range, ns, s);
                if (e > ne) {
                    node = next;
                    continue;
                }
            }
            set_out(out, node);
            return SUCCESS;
        }
        // The span starts at or before the node's index.
        if (e > ne) {
            // The span covers the whole node and reaches past it, so the node goes and the same
            // span is tried on the next one.
            erase_node<Nodes>(list, node);
            node = next;
            continue;
        }
        if (e == ne) {
            // Equal spans hand on the next node, a span from further left the one before.
            Node* handed = ns == s ? next : node->prev;
            erase_node<Nodes>(list, node);
            set_out(out, handed);
            return SUCCESS;
        }
        // Only the front of the node goes: [10, 20) less [5, 15) leaves [15, 20).
        set_span(node->range, e, ne);
        set_out(out, node);
        return SUCCESS;
    }
    // The span ran past the last node, so *out is still null. Used as a hint, that costs a walk
    // from the head but skips nothing.
    return SUCCESS;
}

// Adds every range of src in order, each walk starting where the last one ended; stops at the
// first range that cannot get a node.
int add_all(RANGE_LIST* dst, const RANGE_LIST* src) {
    RANGE_NODE* hint = nullptr;
    for (const RANGE_NODE* s = src->head; s != nullptr; s = s->next) {
        RANGE_NODE* held = nullptr;
        int ret = range_list_add_range(dst, &s->range, hint, &held);
        if (ret != SUCCESS) return ret;
        // An empty range yields no node; the previous hint is kept, so the next walk need not go
        // back to the head.
        if (held != nullptr) hint = held;
    }
    return SUCCESS;
}

// Hands a list built aside over to `to`, whose old nodes are freed.
void replace_list(RANGE_LIST* to, RANGE_LIST* built) {
    // The two headers must be different lists. `built` is emptied afterwards, since otherwise both
    // headers would own the same nodes and clearing one would leave the other with freed memory.
    range_list_clear(to);
    *to = *built;  // nodes link each other, never the header, so the header moves as it is
    range_list_init(built);
}

}  // namespace

// ---- Module ----

int init_range_module(void) {
    // The settings come first because the slabs are created with the counts read from them.
    int ret = get_range_cfg_parameter();
    if (ret != SUCCESS) return ret;
    return init_range_slabs();
}

int uninit_range_module(void) {
    return destroy_range_slabs();
}

int get_range_cfg_parameter(void) {
    // A failed read keeps the default; only the second one fails the start-up.
    int node_num = kDefaultNodeCountHint;
    settings_get_int_item("range.min_range_node_num", &node_num);
    g_min_range_node_num = node_num;
    int list_num = kDefaultListCountHint;
    int ret = settings_get_int_item("range.min_range_list_num", &list_num);
    if (ret != SUCCESS) return ret;
    g_min_range_list_num = list_num;
    return SUCCESS;
}

int init_range_slabs(void) {
    int ret;
    // A slab that already exists is kept, so calling again is harmless. If the second slab fails,
    // the first stays, and a retry creates only the missing one.
    if (g_range_node_slab == nullptr) {
        ret = mpool_create_slab(sizeof(RANGE_NODE), static_cast<u32>(g_min_range_node_num), 0, &g_range_node_slab);
        if (ret != SUCCESS) return yb_pass_up(ret);
    }
    if (g_range_list_slab == nullptr) {
        ret = mpool_create_slab(sizeof(RANGE_LIST), static_cast<u32>(g_min_range_list_num), 0, &g_range_list_slab);
        if (ret != SUCCESS) return yb_pass_up(ret);
    }
    return SUCCESS;
}

int destroy_range_slabs(void) {
    if (g_range_node_slab != nullptr) mpool_destory_slab(g_range_node_slab);
    if (g_range_list_slab != nullptr) mpool_destory_slab(g_range_list_slab);
    // The null pointers make a second call do nothing and let init_range_slabs create new slabs.
    g_range_node_slab = nullptr;
    g_range_list_slab = nullptr;
    return SUCCESS;
}

// ---- Unit arithmetic ----

u32 get_data_unit_size(void) {
    return DATA_UNIT_SIZE;
}

// Rounds up to whole units: 2 units plus 1 byte gives 2 + 1 = 3, exactly 2 units gives 2, and 0
// bytes gives 0.
u32 compute_unit_num(u64 bytes) {
    // Divided before rounding so that no byte count can wrap the sum.
    return static_cast<u32>(bytes / DATA_UNIT_SIZE + (bytes % DATA_UNIT_SIZE != 0 ? 1 : 0));
}

u64 get_data_pos_from_index(u32 index) {
    // Widened before the multiplication, as the product of a large index and the unit size may not
    // fit in 32 bits.
    return static_cast<u64>(index) * DATA_UNIT_SIZE;
}

u64 range_to_length(const RANGE* range, u64 file_size) {
    const u64 length = static_cast<u64>(range->num) * DATA_UNIT_SIZE;
    // A file size of 0 means no clipping. Otherwise a range passing the end is cut there: in a
    // file of 2.5 units, index 1 with num 2 gives 2.5 - 1 = 1.5 units of bytes. The range must not
    // start beyond the end of the file.
    if (file_size != 0 && span_end(*range) * DATA_UNIT_SIZE > file_size) {
        return file_size - get_data_pos_from_index(range->index);
    }
    return length;
}

// Rounds outwards, to every unit the span touches: half a unit into the file with a length of one
// unit, it ends at 1.5 units and gives index 0, num 2. A zero length inside a unit still gives
// that unit; on a unit boundary it gives num 0.
RANGE pos_length_to_range(u64 pos, u64 length, u64 file_size) {
    RANGE result = {0, 0};
    if (pos >= file_size) return result;
    // Clipped against the remaining bytes, so that pos + length below cannot overflow.
    if (length > file_size - pos) length = file_size - pos;
    const u64 first = pos / DATA_UNIT_SIZE;
    result.index = static_cast<u32>(first);
    if (pos + length == 0) return result;  // a zero span at offset 0 touches no unit
    result.num = static_cast<u32>((pos + length - 1) / DATA_UNIT_SIZE + 1 - first);
    return result;
}

// Rounds inwards, to the units wholly inside the span: from 0.5 for a length of 2 units, the start
// goes up to 1 and the end 2.5 down to 2, giving num 1.
RANGE pos_length_to_range2(u64 pos, u64 length, u64 file_size) {
    RANGE result = {0, 0};
    if (pos >= file_size) return result;
    const u64 first = compute_unit_num(pos);
    // A span reaching the end of the file also gets the short last unit. Comparing with the
    // remaining bytes first means pos + length is formed only when it stays below file_size.
    const u64 end = length >= file_size - pos ? compute_unit_num(file_size) : (pos + length) / DATA_UNIT_SIZE;
    result.index = static_cast<u32>(first);
    // A short span inside one unit rounds to an end before its start; that becomes num 0, with the
    // index still set.
    result.num = end > first ? static_cast<u32>(end - first) : 0;
    return result;
}

RANGE pos_length_to_valid_range(u64 pos, u64 length, u64 file_size, u32 block) {
    RANGE result = {0, 0};
    if (file_size == 0 || block == 0 || block % DATA_UNIT_SIZE != 0 || pos >= file_size) return result;
    // The same inward rounding in steps of `block`, with the result in units. For a block of 4
    // units, a span from 1 to 9 units becomes 4 to 8: index 4, num 4. A span reaching the end of
    // the file keeps the short last block.
    const u64 first = (pos + block - 1) / block * block;
    const bool reaches_end = length >= file_size - pos;
    const u64 end = reaches_end ? file_size : (pos + length) / block * block;
    if (end <= first) return result;
    result.index = static_cast<u32>(first / DATA_UNIT_SIZE);
    result.num = static_cast<u32>(compute_unit_num(end) - first / DATA_UNIT_SIZE);
    return result;
}

// ---- Single ranges ----

bool range_is_overlap(const RANGE* a, const RANGE* b) {
    // The ranges are half-open, so touching is not overlapping: [0, 5) and [5, 10) give 5 < 5,
    // false.
    if (a->index < b->index) return b->index < span_end(*a);
    return a->index < span_end(*b);
}

RANGE relevant_range(const RANGE* a, const RANGE* b) {
    RANGE result = {0, 0};
    if (!range_is_overlap(a, b)) return result;
    const u64 start = a->index > b->index ? a->index : b->index;
    const u64 end = span_end(*a) < span_end(*b) ? span_end(*a) : span_end(*b);
    // range_is_overlap also says yes for an empty range lying inside the other. The test here
    // turns that into the plain {0, 0} result.
    if (end > start) set_span(result, start, end);
    return result;
}

// Tells where r lies relative to the node. For a node [10, 20): [5, 15) gives 1, [5, 20) gives 2,
// [15, 25) gives -1 and [10, 15) gives -2; 3 is wholly before, -3 wholly after, 0 equal and -4 a
// null argument. Equality is tested first, as it would otherwise come out as -1.
int range_complete(const RANGE_NODE* node, const RANGE* r) {
    if (node == nullptr || r == nullptr) return -4;
    const u64 ns = node_start(node);
    const u64 ne = node_end(node);
    const u64 s = span_start(*r);
    const u64 e = span_end(*r);
    if (s == ns && e == ne) return 0;
    if (s >= ne) return -3;
    if (e <= ns) return 3;
    if (s < ns) return e >= ne ? 2 : 1;
    return e >= ne ? -1 : -2;
}

// ---- List access ----

int range_list_init(RANGE_LIST* list) {
    // Resets the header only. Nodes still linked would be lost, so a filled list goes through
    // range_list_clear instead.
    list->node_count = 0;
    list->head = nullptr;
    list->tail = nullptr;
    return SUCCESS;
}

u32 range_list_size(const RANGE_LIST* list) {
    return list->node_count;
}

int range_list_get_head_node(const RANGE_LIST* list, RANGE_NODE** out) {
    *out = list->head;
    return SUCCESS;
}

int range_list_get_tail_node(const RANGE_LIST* list, RANGE_NODE** out) {
    *out = list->tail;
    return SUCCESS;
}

int range_list_get_next_node(const RANGE_LIST* /*list*/, const RANGE_NODE* node, RANGE_NODE** out) {
    *out = node != nullptr ? node->next : nullptr;
    return SUCCESS;
}

u32 range_list_get_total_num(const RANGE_LIST* list) {
    u32 total = 0;
    for (const RANGE_NODE* n = list->head; n != nullptr; n = n->next) total += n->range.num;
    return total;
}

u32 range_list_get_max_node(const RANGE_LIST* list, RANGE_NODE** out) {
    RANGE_NODE* best = nullptr;
    for (RANGE_NODE* n = list->head; n != nullptr; n = n->next) {
        // The strict comparison keeps the earliest of several equally long nodes.
        if (best == nullptr || n->range.num > best->range.num) best = n;
    }
    *out = best;
    return best != nullptr ? best->range.num : 0;
}

// Finds the first node that starts at or after `index`; a node that merely covers it is passed
// over. With [0, 5) and [8, 10), index 3 gives [8, 10). Null when there is none.
int range_list_get_lasted_node(const RANGE_LIST* list, u32 index, RANGE_NODE** out) {
    RANGE_NODE* n = list->head;
    while (n != nullptr && n->range.index < index) n = n->next;
    *out = n;
    return SUCCESS;
}

u32 range_list_get_rand_node(const RANGE_LIST* list, RANGE_NODE** out) {
    *out = nullptr;
    if (list->node_count == 0) return 0;
    // The cast keeps the remainder from being negative, and the empty list was ruled out above
    // because it would divide by zero. The choice is by node, so long ranges are not favoured over
    // short ones.
    u32 steps = static_cast<u32>(yb_rand()) % list->node_count;
    RANGE_NODE* n = list->head;
    while (steps-- > 0 && n->next != nullptr) n = n->next;
    *out = n;
    return n->range.num;
}

int out_put_range_list(const RANGE_LIST* /*list*/) {
    return SUCCESS;
}

int force_out_put_range_list(const RANGE_LIST* /*list*/) {
    return SUCCESS;
}

// ---- Queries ----

bool range_list_is_relevant(const RANGE_LIST* list, const RANGE* r) {
    if (r == nullptr || r->num == 0) return false;
    for (const RANGE_NODE* n = list->head; n != nullptr; n = n->next) {
        if (node_end(n) <= r->index) continue;
        // The first node ending beyond r's start decides: the nodes after it start further right
        // still.
        return node_start(n) < span_end(*r);
    }
    return false;
}

bool range_list_is_include(const RANGE_LIST* list, const RANGE* r) {
    if (r == nullptr || r->num == 0) return false;
    for (const RANGE_NODE* n = list->head; n != nullptr; n = n->next) {
        // Neighbours never touch, so only the first node reaching r's index can cover it.
        if (node_end(n) < r->index) continue;
        return node_start(n) <= r->index && span_end(*r) <= node_end(n);
    }
    return false;
}

RANGE range_list_get_first_overlap_range(const RANGE_LIST* list, const RANGE* r) {
    RANGE result = {0, 0};
    if (r == nullptr || r->num == 0) return result;
    for (const RANGE_NODE* n = list->head; n != nullptr; n = n->next) {
        if (node_end(n) <= r->index) continue;
        if (node_start(n) >= span_end(*r)) break;
        // Only the part within the first overlapping node is returned: with [0, 5) and [8, 12), r
        // = [3, 10) gives [3, 5).
        return relevant_range(&n->range, r);
    }
    return result;
}

// Asks whether the start of r is held. For a single node [10, 20): [12, 30) gives 0, held; [5, 15)
// gives 1, the list comes in only later within r; [0, 5) gives 2, no overlap.
int range_list_is_head_relevant2(const RANGE_LIST* list, const RANGE* r) {
    if (list == nullptr || r == nullptr || r->num == 0) return -1;
    for (const RANGE_NODE* n = list->head; n != nullptr; n = n->next) {
        switch (range_complete(n, r)) {
            case -3:
                // This continues the for loop, not the switch: r lies wholly after this node, so a
                // later one may still hold it.
                continue;
            case 0:
            case -1:
            case -2:
                return 0;
            case 1:
            case 2:
                return 1;
            default:
                return 2;
        }
    }
    return 2;
}

int range_list_is_head_relevant(const RANGE_LIST* list, const RANGE* r) {
    if (r == nullptr || r->num == 0) return 0;
    if (list == nullptr || list->head == nullptr) return 2;
    for (const RANGE_NODE* n = list->head; n != nullptr; n = n->next) {
        if (!range_is_overlap(&n->range, r)) continue;
        // The first overlapping node decides. For [10, 20): [12, 15) gives 0, [12, 20) and [5, 20)
        // give 1, and [5, 25) gives 2, as it sticks out on both sides.
        if (r->index >= n->range.index) return span_end(*r) >= node_end(n) ? 1 : 0;
        return span_end(*r) > node_end(n) ? 2 : 1;
    }
    return 2;
}

bool range_list_is_contained(const RANGE_LIST* big, const RANGE_LIST* small) {
    if (small->head == nullptr) return true;
    if (big->head == nullptr) return false;
    for (const RANGE_NODE* s = small->head; s != nullptr; s = s->next) {
        // Each range is looked up from the head of `big` again; range_list_is_contained2 gets by
        // with one forward pass.
        if (!range_list_is_include(big, &s->range)) return false;
    }
    return true;
}

bool range_list_is_contained2(const RANGE_LIST* big, const RANGE_LIST* small) {
    if (small->head == nullptr) return true;
    if (big->head == nullptr) return false;
    if (big->node_count == 1) {
        // With a single node in `big`, the outer ends of `small` are enough, because its nodes are
        // in ascending order.
        return node_start(big->head) <= node_start(small->head) && node_end(small->tail) <= node_end(big->head);
    }
    // b only moves forward: the starts in `small` ascend, so a node of `big` left behind cannot
    // matter to a later range.
    const RANGE_NODE* b = big->head;
    for (const RANGE_NODE* s = small->head; s != nullptr; s = s->next) {
        if (s->range.num == 0) return false;
        while (b != nullptr && node_start(s) >= node_end(b)) b = b->next;
        if (b == nullptr || node_start(s) < node_start(b) || node_end(s) > node_end(b)) return false;
    }
    return true;
}

// ---- Changing a list ----

int range_list_add_range(RANGE_LIST* list, const RANGE* r, RANGE_NODE* start, RANGE_NODE** out) {
    set_out(out, static_cast<RANGE_NODE*>(nullptr));
    if (r == nullptr || r->num == 0) return SUCCESS;
    const u64 s = span_start(*r);
    const u64 e = span_end(*r);
    // Strictly right of the tail, so a plain append. A range that just touches the tail fails this
    // test and is merged below, which keeps neighbours from touching.
    if (list->head == nullptr || node_end(list->tail) < s) return insert_span<UnitNodes>(list, s, e, nullptr, out);

    // No node before the hint may overlap, touch or lie to the right of r, since the walk cannot
    // go back to it.
    for (RANGE_NODE* node = start != nullptr ? start : list->head; node != nullptr; node = node->next) {
        if (e < node_start(node)) return insert_span<UnitNodes>(list, s, e, node, out);
        if (node_end(node) < s) continue;
        // Overlapping or touching: the node grows over r and absorbs every node r reaches.
        if (s < node_start(node)) set_span(node->range, s, node_end(node));
        // Adding [4, 13) to [0, 5), [8, 10), [12, 20): the first node grows to [0, 10), then to
        // [0, 20), freeing one neighbour each time. Merging takes no new node, so it cannot run
        // out of memory.
        while (e > node_end(node)) {
            RANGE_NODE* next = node->next;
            // The next node lies beyond r with a gap between, so the node grows just to r's end.
            if (next == nullptr || e < node_start(next)) {
                set_span(node->range, node_start(node), e);
                break;
            }
            set_span(node->range, node_start(node), node_end(next));
            erase_node<UnitNodes>(list, next);
        }
        set_out(out, node);
        return SUCCESS;
    }
    return SUCCESS;
}

int range_list_delete_range(RANGE_LIST* list, const RANGE* r, RANGE_NODE* start, RANGE_NODE** out) {
    set_out(out, static_cast<RANGE_NODE*>(nullptr));
    // An empty range must not get to delete_span: inside a node it would split it into two
    // touching nodes.
    if (r == nullptr || r->num == 0) return SUCCESS;
    return delete_span<UnitNodes>(list, span_start(*r), span_end(*r), start, out);
}

int range_list_add_range_list(RANGE_LIST* dst, const RANGE_LIST* src) {
    // Works in place: after a failure, the ranges added before it stay in dst.
    return add_all(dst, src);
}

int range_list_delete_range_list(RANGE_LIST* dst, const RANGE_LIST* src) {
    if (src == dst) return range_list_clear(dst);  // walking src while its nodes are freed would crash
    RANGE_NODE* hint = nullptr;
    for (const RANGE_NODE* s = src->head; s != nullptr && dst->head != nullptr; s = s->next) {
        if (s->range.num == 0) continue;
        // The same variable can be hint and result, because the start is passed by value before
        // delete_span sets *out to null.
        int ret = delete_span<UnitNodes>(dst, span_start(s->range), span_end(s->range), hint, &hint);
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

int range_list_cp_range_list(const RANGE_LIST* src, RANGE_LIST* dst) {
    if (src == dst) return SUCCESS;
    // Built aside, so dst keeps its old content when a node cannot be had.
    RANGE_LIST copy;
    range_list_init(&copy);
    int ret = add_all(&copy, src);
    if (ret != SUCCESS) {
        range_list_clear(&copy);
        return ret;
    }
    replace_list(dst, &copy);
    return SUCCESS;
}

int range_list_adjust(RANGE_LIST* list, const RANGE_LIST* keep) {
    // An empty `keep` leaves the list unchanged; it does not empty it.
    if (list->head == nullptr || keep->head == nullptr) return SUCCESS;
    const RANGE_NODE* k = keep->head;
    RANGE_NODE* n = list->head;
    while (n != nullptr) {
        // Read before the node can be erased or get new pieces behind it, so the pieces just made
        // are not walked again.
        RANGE_NODE* next = n->next;
        const u64 ns = node_start(n);
        const u64 ne = node_end(n);
        while (k != nullptr && node_end(k) <= ns) k = k->next;
        // Nothing in `keep` overlaps this node, so it goes as a whole.
        if (k == nullptr || node_start(k) >= ne) {
            erase_node<UnitNodes>(list, n);
            n = next;
            continue;
        }
        // A node spanning several ranges of keep becomes one node per range: take the extra
        // nodes before the node changes.
        u32 pieces = 0;
        // At least 1, because k is known to overlap the node here; pieces - 1 therefore cannot
        // wrap.
        for (const RANGE_NODE* q = k; q != nullptr && node_start(q) < ne; q = q->next) pieces++;
        NodeReserve reserve;
        int ret = reserve.fill(pieces - 1);
        // Nodes already handled stay trimmed, while this one and those after it are still as they
        // were.
        if (ret != SUCCESS) return ret;
        // The first piece reuses the node, later pieces follow it. k stays on the last range that
        // overlapped: it may reach into the next node too.
        RANGE_NODE* piece = n;
        const RANGE_NODE* q = k;
        // With [0, 20) and keep [2, 5), [8, 10), [15, 30), this node becomes [2, 5) and the two
        // reserved ones [8, 10) and [15, 20).
        set_span(n->range, ns > node_start(q) ? ns : node_start(q), ne < node_end(q) ? ne : node_end(q));
        for (q = q->next; q != nullptr && node_start(q) < ne; q = q->next) {
            RANGE_NODE* added = reserve.take();
            set_span(added->range, node_start(q), ne < node_end(q) ? ne : node_end(q));
            link_after(list, added, piece);
            piece = added;
            k = q;
        }
        n = next;
    }
    return SUCCESS;
}

int get_range_list_overlap_list(const RANGE_LIST* a, const RANGE_LIST* b, RANGE_LIST* out) {
    if (a == nullptr || b == nullptr || out == nullptr) return -1;
    // The result is collected aside and handed over after the walk, so `out` may be one of the
    // inputs, and a failure leaves it unchanged.
    RANGE_LIST overlap_list;
    range_list_init(&overlap_list);
    const RANGE_NODE* x = a->head;
    const RANGE_NODE* y = b->head;
    RANGE_NODE* hint = nullptr;
    while (x != nullptr && y != nullptr) {
        RANGE overlap = relevant_range(&x->range, &y->range);
        if (overlap.num != 0) {
            RANGE_NODE* held = nullptr;
            int ret = range_list_add_range(&overlap_list, &overlap, hint, &held);
            if (ret != SUCCESS) {
                range_list_clear(&overlap_list);
                return ret;
            }
            hint = held;
        }
        // The node that ends first can meet nothing further in the other list, so that side moves
        // on. For [0, 10) against [2, 4), [6, 15), this yields [2, 4) and then [6, 10).
        if (node_end(x) <= node_end(y)) x = x->next;
        else y = y->next;
    }
    replace_list(out, &overlap_list);
    return SUCCESS;
}

int range_list_erase(RANGE_LIST* list, RANGE_NODE* node) {
    erase_node<UnitNodes>(list, node);
    return SUCCESS;
}

int range_list_clear(RANGE_LIST* list) {
    RANGE_NODE* n = list->head;
    while (n != nullptr) {
        RANGE_NODE* next = n->next;
        range_list_free_node(n);
        n = next;
    }
    return range_list_init(list);
}

int range_list_pop_first_range(RANGE_LIST* list) {
    if (list == nullptr || list->head == nullptr) return SUCCESS;
    erase_node<UnitNodes>(list, list->head);
    return SUCCESS;
}

// Inserts the range as given, with no merging and no test for empty ranges. The caller has to keep
// the list ascending with gaps between nodes, as the queries and range_list_add_range rely on it.
int add_range_to_list(RANGE_LIST* list, const RANGE* r, RANGE_NODE* before) {
    return insert_span<UnitNodes>(list, span_start(*r), span_end(*r), before, static_cast<RANGE_NODE**>(nullptr));
}

int alloc_range_list(RANGE_LIST** out) {
    int ret = mpool_take_record(g_range_list_slab, out);
    if (ret != SUCCESS) return ret;
    return range_list_init(*out);
}

int free_range_list(RANGE_LIST* list) {
    // Gives back the header only; the nodes must have been released with range_list_clear first.
    return mpool_free_slip(g_range_list_slab, list);
}

int range_list_alloc_node(RANGE_NODE** out) {
    return mpool_take_record(g_range_node_slab, out);
}

int range_list_free_node(RANGE_NODE* node) {
    return mpool_free_slip(g_range_node_slab, node);
}

// ---- Exact ranges ----

int exact_range_list_init(EXACT_RANGE_LIST* list) {
    list->node_count = 0;
    list->head = nullptr;
    list->tail = nullptr;
    return SUCCESS;
}

int add_exact_range_to_list(EXACT_RANGE_LIST* list, const EXACT_RANGE* r, EXACT_RANGE_NODE* before) {
    // Exact ranges are linked in as given too: the caller picks the place, and touching ranges
    // stay separate nodes.
    return insert_span<ExactNodes>(list, span_start(*r), span_end(*r), before,
                                   static_cast<EXACT_RANGE_NODE**>(nullptr));
}

int exact_range_list_erase(EXACT_RANGE_LIST* list, EXACT_RANGE_NODE* node) {
    erase_node<ExactNodes>(list, node);
    return SUCCESS;
}

int exact_range_list_delete_range(EXACT_RANGE_LIST* list, const EXACT_RANGE* r, EXACT_RANGE_NODE* start,
                                  EXACT_RANGE_NODE** out) {
    set_out(out, static_cast<EXACT_RANGE_NODE*>(nullptr));
    // As with unit ranges, a zero length would otherwise split a node in two.
    if (r == nullptr || r->length == 0) return SUCCESS;
    return delete_span<ExactNodes>(list, span_start(*r), span_end(*r), start, out);
}
