// The k-bucket trie: adding with splits, the nearest walk, the old-entry scan and the refresh
// targets of empty leaves. Engine thread only.

#include "engine/dht/k_bucket.h"

#include <string.h>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Sorts routing-table entries into a binary trie by the XOR of their id with the own id, so that
// ids close to the own one get deeper, finer leaves. An add computes that distance, descends to a
// leaf, replaces a matching entry or appends, and splits a full leaf before trying again from
// there. The nearest, old-entry and empty-leaf walks recurse over the same trie and hand out
// pointers that the trie still owns. Trie nodes share one pool, so kb_init_pool must come before
// the first root, and the tries must be destroyed before kb_uninit_pool.
SLAB* g_bucket_pool = nullptr;

int create_bucket(K_BUCKET* parent, BUCKET_PARA* para, const BITMAP* parent_prefix, int bit, K_BUCKET** out);
int add_from(K_BUCKET* bucket, const K_DISTANCE* own_id, const K_DISTANCE* distance, K_NODE* node);
bool split(K_BUCKET* leaf, const K_DISTANCE* own_id);
K_BUCKET* descend(K_BUCKET* bucket, const K_DISTANCE* distance);
bool same_id_from_second_byte(const K_NODE* a, const K_NODE* b);
bool prefix_value_above(const BITMAP* prefix, u32 limit);
void destroy_entry(const BUCKET_PARA* para, K_NODE* node);
const K_BUCKET* first_leaf_with_entries(const K_BUCKET* bucket);

}  // namespace

// ---- life ----

int kb_create_root(BUCKET_PARA* para, K_BUCKET** out) { return create_bucket(nullptr, para, nullptr, 0, out); }

// Leaves the parent's child pointer as it is; whoever removes only a subtree must clear that
// pointer, as split does.
void kb_destory(K_BUCKET* bucket) {
    if (bucket == nullptr) return;
    kb_destory(bucket->child[0]);
    kb_destory(bucket->child[1]);
    // Only the records are freed here; the list nodes stay until list_clear, so n->next can still
    // be read after its entry is gone.
    for (LIST_NODE* n = bucket->entries.next; n != &bucket->entries; n = n->next)
        destroy_entry(bucket->para, static_cast<K_NODE*>(n->element));
    list_clear(&bucket->entries);
    bitmap_uninit(&bucket->prefix);
    mpool_free_slip(g_bucket_pool, bucket);
}

u32 kb_level(const K_BUCKET* bucket) { return bucket->prefix.bit_count - 1; }

// split attaches both children or neither, so outside of split a bucket never has just one.
bool kb_is_leaf(const K_BUCKET* bucket) { return bucket->child[0] == nullptr && bucket->child[1] == nullptr; }

u32 kb_node_count(const K_BUCKET* bucket) {
    if (bucket == nullptr) return 0;
    if (kb_is_leaf(bucket)) return list_size(&bucket->entries);
    return kb_node_count(bucket->child[0]) + kb_node_count(bucket->child[1]);
}

// ---- adding ----

int kb_add_node(K_BUCKET* bucket, const K_DISTANCE* own_id, K_NODE* node) {
    K_DISTANCE distance;
    int ret = k_distance_xor(own_id, &node->id, &distance);
    if (ret != SUCCESS) return ret;
    ret = add_from(bucket, own_id, &distance, node);
    k_distance_uninit(&distance);
    return ret;
}

// ---- walks ----

int kb_get_nearst_node(K_BUCKET* root, const K_DISTANCE* key, LIST* out, u32* count) {
    // The one *count runs down through the whole recursion, so once it reaches 0 the remaining
    // subtrees return here at once.
    if (root == nullptr || *count == 0) return SUCCESS;
    if (kb_is_leaf(root)) {
        for (LIST_NODE* n = root->entries.next; n != &root->entries && *count > 0; n = n->next) {
            int ret = list_push(out, n->element);
            if (ret != SUCCESS) return ret;
            --*count;
        }
        return SUCCESS;
    }
    // Bit `level` of the key picks the child whose entries agree with the key in that bit. Their
    // XOR with the key has a 0 there and the sibling's entries a 1, so the whole first child is
    // nearer and must be emptied before the second is visited.
    const int b = bitmap_at(key, root->prefix.bit_count - 1);
    int ret = kb_get_nearst_node(root->child[b], key, out, count);
    if (ret != SUCCESS) return ret;
    return kb_get_nearst_node(root->child[1 - b], key, out, count);
}

int kb_get_old_node_list(K_BUCKET* root, bool clock_ok, u32 now, u32 old_time, u32 max_old, LIST* out) {
    if (root == nullptr) return SUCCESS;
    if (!kb_is_leaf(root)) {
        int ret = kb_get_old_node_list(root->child[0], clock_ok, now, old_time, max_old, out);
        if (ret != SUCCESS) return ret;
        return kb_get_old_node_list(root->child[1], clock_ok, now, old_time, max_old, out);
    }
    // Repeats only after a drop; the first entry that stays ends the loop, reported or not. With
    // max_old 2 an entry is reported at counts 0, 1 and 2, then dropped by the next scan at count
    // 3, whatever the clock says.
    while (root->entries.next != &root->entries) {
        LIST_NODE* oldest_node = root->entries.next;
        auto* oldest = static_cast<K_NODE*>(oldest_node->element);
        if (oldest->old_count > max_old) {
            list_erase(&root->entries, oldest_node);
            destroy_entry(root->para, oldest);
            continue;
        }
        // The times are unsigned: without the now >= last_seen test, a clock set back would wrap
        // the difference and make a fresh entry look old.
        if (clock_ok && now >= oldest->last_seen && now - oldest->last_seen >= old_time) {
            // Pushed before the entry is changed, so a failed push leaves its count and time
            // untouched.
            int ret = list_push(out, oldest);
            if (ret != SUCCESS) return ret;
            oldest->old_count++;
            oldest->last_seen = now;
        }
        break;
    }
    return SUCCESS;
}

int kb_get_empty_leaves(K_BUCKET* root, u32 max, LIST* out) {
    // The limit is on the size of out, so elements already in the list count towards max.
    if (root == nullptr || list_size(out) >= max) return SUCCESS;
    if (kb_is_leaf(root)) return list_size(&root->entries) == 0 ? list_push(out, root) : SUCCESS;
    int ret = kb_get_empty_leaves(root->child[0], max, out);
    if (ret != SUCCESS) return ret;
    return kb_get_empty_leaves(root->child[1], max, out);
}

int kb_get_refresh_target(const K_BUCKET* leaf, K_DISTANCE* out) {
    bitmap_init(out);
    const K_BUCKET* parent = leaf->parent;
    if (parent == nullptr) return -1;
    const bool is_one_child = parent->child[1] == leaf;
    const K_BUCKET* source = first_leaf_with_entries(parent->child[is_one_child ? 0 : 1]);
    if (source == nullptr) return -1;
    // Adds append at the tail, which makes entries.prev the newest entry; source is known to be
    // non-empty here.
    const auto* newest = static_cast<const K_NODE*>(source->entries.prev->element);
    int ret = k_distance_copy(out, &newest->id);
    if (ret != SUCCESS) return ret;
    bitmap_set(out, kb_level(leaf), is_one_child ? 1 : 0);
    return SUCCESS;
}

// ---- pool ----

int kb_init_pool(void) {
    if (g_bucket_pool != nullptr) return SUCCESS;
    return yb_pass_up(mpool_create_slab(sizeof(K_BUCKET), 64, 0, &g_bucket_pool));
}

int kb_uninit_pool(void) {
    if (g_bucket_pool != nullptr) mpool_destory_slab(g_bucket_pool);
    g_bucket_pool = nullptr;
    return SUCCESS;
}

namespace {

// A bucket whose prefix is parent_prefix followed by `bit` (one 0 bit without a parent prefix).
int create_bucket(K_BUCKET* parent, BUCKET_PARA* para, const BITMAP* parent_prefix, int bit, K_BUCKET** out) {
    *out = nullptr;
    K_BUCKET* bucket = nullptr;
    int ret = mpool_take_record(g_bucket_pool, &bucket);
    if (ret != SUCCESS) return ret;
    bucket->parent = parent;
    bucket->child[0] = bucket->child[1] = nullptr;
    list_init(&bucket->entries);
    bucket->para = para;
    const u32 length = parent_prefix == nullptr ? 1 : parent_prefix->bit_count + 1;
    ret = bitmap_init_with_bit_count(&bucket->prefix, length);
    if (ret != SUCCESS) {
        // The prefix has no storage yet and no entries exist, so only the record goes back.
        mpool_free_slip(g_bucket_pool, bucket);
        return ret;
    }
    if (parent_prefix != nullptr) {
        for (u32 i = 0; i < parent_prefix->bit_count; ++i) bitmap_set(&bucket->prefix, i, bitmap_at(parent_prefix, i));
        bitmap_set(&bucket->prefix, length - 1, bit);
    }
    *out = bucket;
    return SUCCESS;
}

// Takes ownership of node only on success. The recursion ends because each split moves the search
// one level down and split refuses at max_level.
int add_from(K_BUCKET* bucket, const K_DISTANCE* own_id, const K_DISTANCE* distance, K_NODE* node) {
    K_BUCKET* leaf = descend(bucket, distance);
    u32 now = 0;
    yb_time(&now);
    node->last_seen = now;
    bool replaced = false;
    for (LIST_NODE* n = leaf->entries.next; n != &leaf->entries; n = n->next) {
        auto* entry = static_cast<K_NODE*>(n->element);
        if (!same_id_from_second_byte(entry, node)) continue;
        list_erase(&leaf->entries, n);
        destroy_entry(leaf->para, entry);
        replaced = true;
        break;
    }
    // The tail is the newest place, which keeps the list oldest first. A replacement has just
    // freed a slot, so it fits even in a leaf that was full.
    if (replaced || list_size(&leaf->entries) < leaf->para->k) return list_push(&leaf->entries, node);
    if (!split(leaf, own_id)) return -1;
    return add_from(leaf, own_id, distance, node);
}

// Splits a full leaf when its level and prefix allow; its entries move into the children (an entry
// that finds no place is destroyed). False when it may not or could not split.
bool split(K_BUCKET* leaf, const K_DISTANCE* own_id) {
    const BUCKET_PARA* para = leaf->para;
    const u32 level = kb_level(leaf);
    if (level >= para->max_level) return false;
    // With min_level 4 and a limit of 1, a level 5 leaf with prefix 000001 (value 1) may split,
    // while 000010 (value 2) may not.
    if (level > para->min_level && prefix_value_above(&leaf->prefix, para->can_split_max_distance)) return false;
    // create_bucket nulls its out pointer first, so a failure here leaves the bucket a leaf with
    // its entries intact.
    if (create_bucket(leaf, leaf->para, &leaf->prefix, 0, &leaf->child[0]) != SUCCESS) return false;
    if (create_bucket(leaf, leaf->para, &leaf->prefix, 1, &leaf->child[1]) != SUCCESS) {
        kb_destory(leaf->child[0]);
        leaf->child[0] = nullptr;
        return false;
    }
    LIST moved;
    list_init(&moved);
    // The entries must leave the bucket before they are added again, since with children it is no
    // leaf any more. At most k of them move, so neither child can overflow and no nested split
    // occurs; walking oldest first keeps their order.
    list_swap(&moved, &leaf->entries);
    for (LIST_NODE* n = moved.next; n != &moved; n = n->next) {
        auto* entry = static_cast<K_NODE*>(n->element);
        if (kb_add_node(leaf, own_id, entry) != SUCCESS) destroy_entry(para, entry);
    }
    list_clear(&moved);
    return true;
}

K_BUCKET* descend(K_BUCKET* bucket, const K_DISTANCE* distance) {
    while (!kb_is_leaf(bucket)) bucket = bucket->child[bitmap_at(distance, bucket->prefix.bit_count - 1)];
    return bucket;
}

// For a 20-byte id, bytes 1 to 19 are compared. The zero-length test also keeps length - 1 from
// wrapping.
bool same_id_from_second_byte(const K_NODE* a, const K_NODE* b) {
    const u32 length = k_distance_length(&a->id);
    if (length != k_distance_length(&b->id) || length == 0) return false;
    return memcmp(a->id.bits + 1, b->id.bits + 1, length - 1) == 0;
}

// The prefix read as an unsigned number is above limit. Prefixes run to 161 bits: any set bit
// above the lowest 32 makes it larger than every u32.
bool prefix_value_above(const BITMAP* prefix, u32 limit) {
    const u32 count = prefix->bit_count;
    u64 low = 0;
    for (u32 i = 0; i < count; ++i) {
        const int bit = bitmap_at(prefix, i);
        // In a 161-bit prefix these are bits 0 to 128; the last 32 bits are gathered in low.
        if (count - i > 32) {
            if (bit != 0) return true;
            continue;
        }
        low = (low << 1) | static_cast<u64>(bit);
    }
    return low > limit;
}

void destroy_entry(const BUCKET_PARA* para, K_NODE* node) {
    K_NODE_DESTORYER destroyer = k_node_destoryer(para->instance);
    if (destroyer != nullptr) destroyer(node);
}

const K_BUCKET* first_leaf_with_entries(const K_BUCKET* bucket) {
    if (bucket == nullptr) return nullptr;
    if (kb_is_leaf(bucket)) return list_size(&bucket->entries) > 0 ? bucket : nullptr;
    const K_BUCKET* found = first_leaf_with_entries(bucket->child[0]);
    return found != nullptr ? found : first_leaf_with_entries(bucket->child[1]);
}

}  // namespace
