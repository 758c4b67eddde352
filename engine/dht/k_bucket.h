// The k-bucket trie of a routing table: a binary trie over the XOR distance from the own id whose
// leaves hold up to K entries, oldest first. Full leaves split down to the minimum level always and
// deeper only while their distance prefix is (nearly) all zeros. The routing table (routing_table.h)
// owns one trie; the calls here are its building blocks. Engine thread only.
#pragma once

#include "engine/dht/k_node.h"
#include "platform/list.h"
#include "platform/types.h"

// The trie's limits, one record per table.
typedef struct BUCKET_PARA {
    u32 max_level;               // deepest level of a bucket (160 DHT, 128 KAD)
    u32 min_level;               // buckets down to this level always split (4)
    u32 k;                       // entries of a leaf (8 DHT, 20 KAD)
    u32 can_split_max_distance;  // largest prefix value of a deeper bucket that still splits (1)
    u32 instance;                // DK_INSTANCE: chooses the entries' destroyer
} BUCKET_PARA;

// One trie node. Only leaves (no children) hold entries. The root's prefix is one 0 bit; a child's
// prefix is its parent's followed by its own bit. The level is the prefix length minus 1: the
// leading distance bits all its entries share (distance bits 0..level-1 = prefix bits 1..level).
typedef struct K_BUCKET {
    struct K_BUCKET* parent;  // null at the root
    struct K_BUCKET* child[2];
    LIST entries;             // K_NODE*, oldest first; the bucket owns them
    BITMAP prefix;
    BUCKET_PARA* para;
} K_BUCKET;

// A root bucket for `para` (which must outlive the trie). 0 or the allocator's error.
int kb_create_root(BUCKET_PARA* para, K_BUCKET** out);
// Frees the trie below and with `bucket`, destroying every entry. Null is fine.
void kb_destory(K_BUCKET* bucket);

u32 kb_level(const K_BUCKET* bucket);
bool kb_is_leaf(const K_BUCKET* bucket);
// Entries of all leaves under bucket.
u32 kb_node_count(const K_BUCKET* bucket);

// Adds `node` under `bucket` (normally the root): its last-seen time becomes now; an entry of the
// same id (compared from the second byte on) in its leaf is replaced; a full leaf splits when its
// level and prefix allow. 0 when the trie took the node (and owns it); -1 when its leaf is full and
// may not split; 1624 when the id length differs from the own id's; the allocator's error. On any
// failure the caller keeps the node.
int kb_add_node(K_BUCKET* bucket, const K_DISTANCE* own_id, K_NODE* node);

// Appends to `out` up to *count entries (pointers into the trie) nearest to the distance `key`
// (own id XOR target), bucket by bucket, entries of one bucket oldest first. *count ends as the
// number that could still have been taken. 0 or the list's error.
int kb_get_nearst_node(K_BUCKET* root, const K_DISTANCE* key, LIST* out, u32* count);

// The old-entry scan: in each leaf, in trie order (0-child first), entries whose old count exceeds
// max_old are dropped from the oldest on; then the oldest entry left, when clock_ok and now -
// last_seen >= old_time (now not before it), is appended to `out`, its old count raised and its
// last-seen time set to now. At most one entry per leaf. 0 or the list's error.
int kb_get_old_node_list(K_BUCKET* root, bool clock_ok, u32 now, u32 old_time, u32 max_old, LIST* out);

// Appends up to max leaves without entries to out, in trie order. 0 or the list's error.
int kb_get_empty_leaves(K_BUCKET* root, u32 max, LIST* out);
// The refresh target of an empty leaf at level L: the newest entry of the first leaf with entries
// at or under its sibling, with bit L of its id set when the leaf is its parent's 1-child and
// cleared otherwise. -1 when the leaf has no sibling or the sibling's subtree holds no entry; the
// allocator's error.
int kb_get_refresh_target(const K_BUCKET* leaf, K_DISTANCE* out);

// The pool of trie nodes, made at module start and destroyed at its stop.
int kb_init_pool(void);
int kb_uninit_pool(void);
