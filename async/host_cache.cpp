// Host cache: fixed arrays linked by index, so a lookup allocates nothing. Lookup thread only (or
// the one thread that owns a DNS client's cache).

#include "async/host_cache.h"

#include <string.h>

#include "platform/clock.h"
#include "platform/errors.h"

namespace {

// ELF hash of the name, masked to 31 bits: the bucket only spreads names, any stable hash would do.
u32 bucket_of(const char* name) {
    u32 hash = 0;
    // Read as unsigned bytes, so that a character above 127 adds a positive value whether or not
    // plain char is signed.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
        hash = (hash << 4) + *p;
        u32 high = hash & 0xF0000000u;
        // Bits 28 to 31 are folded into bits 4 to 7 and then cleared, so the next shift by four
        // pushes nothing out of the word.
        if (high != 0) hash ^= high >> 24;
        hash &= ~high;
    }
    // For "ab" the loop gives 97, then 97 * 16 + 98 = 1650, and 1650 % 29 selects bucket 26.
    return (hash & 0x7FFFFFFFu) % DNS_CACHE_SIZE;
}

bool same_name(const DNS_HOST_ENTRY& entry, const char* name) {
    // Over the whole array: the stored name is terminated, so only the identical name matches.
    return strncmp(entry.name, name, sizeof entry.name) == 0;
}

u32 now_ms() {
    u32 now = 0;
    yb_time_ms(&now);
    return now;
}

bool is_alive(const DNS_HOST_ENTRY& entry, u32 now) {
    // The bound is inclusive: with a lifetime of 5000 ms an entry is still alive at age 5000 and
    // expired at 5001.
    return yb_time_elapsed(entry.stored_at, now) <= entry.ttl_ms[0];
}

// Milliseconds the entry still lives; 0 once expired. Compares expiries without absolute times,
// which a wrapped clock would put in the wrong order.
u32 remaining(const DNS_HOST_ENTRY& entry, u32 now) {
    u32 age = yb_time_elapsed(entry.stored_at, now);
    // With a lifetime of 5000 ms, age 1200 leaves 3800. At age 5000 this is already 0 although
    // is_alive still accepts the entry, so 0 alone does not prove expiry.
    return age <= entry.ttl_ms[0] ? entry.ttl_ms[0] - age : 0;
}

// Returns expired entries as well; callers must test is_alive before they serve or keep what it
// finds.
u32 find_slot(const DNS_HOST_CACHE* cache, const char* name) {
    for (u32 i = cache->bucket_head[bucket_of(name)]; i != DNS_CACHE_NONE; i = cache->chain_next[i]) {
        if (same_name(cache->entries[i], name)) return i;
    }
    return DNS_CACHE_NONE;
}

// Slot i must be on the list. For an unlinked slot both neighbours are DNS_CACHE_NONE, and head
// and tail would be reset as if the list were empty.
void lru_unlink(DNS_HOST_CACHE* c, u32 i) {
    u32 prev = c->lru_prev[i], next = c->lru_next[i];
    if (prev != DNS_CACHE_NONE) c->lru_next[prev] = next; else c->lru_head = next;
    if (next != DNS_CACHE_NONE) c->lru_prev[next] = prev; else c->lru_tail = prev;
    c->lru_prev[i] = c->lru_next[i] = DNS_CACHE_NONE;
}

void lru_append(DNS_HOST_CACHE* c, u32 i) {
    c->lru_prev[i] = c->lru_tail;
    c->lru_next[i] = DNS_CACHE_NONE;
    if (c->lru_tail != DNS_CACHE_NONE) c->lru_next[c->lru_tail] = i; else c->lru_head = i;
    c->lru_tail = i;
}

// Has the same precondition as lru_unlink: an unlinked slot would wipe both ends of the expiry
// order.
void expiry_unlink(DNS_HOST_CACHE* c, u32 i) {
    u32 prev = c->expiry_prev[i], next = c->expiry_next[i];
    if (prev != DNS_CACHE_NONE) c->expiry_next[prev] = next; else c->expiry_head = next;
    if (next != DNS_CACHE_NONE) c->expiry_prev[next] = prev; else c->expiry_tail = prev;
    c->expiry_prev[i] = c->expiry_next[i] = DNS_CACHE_NONE;
}

// Behind the last entry that expires no later than slot i (or has expired already).
void expiry_insert(DNS_HOST_CACHE* c, u32 i, u32 now) {
    u32 own = remaining(c->entries[i], now);
    // The search runs backwards from the latest expiry. With 100, 400 and 900 ms left in the list,
    // a new entry with 400 passes 900 and lands behind the existing 400.
    u32 after = c->expiry_tail;
    while (after != DNS_CACHE_NONE && remaining(c->entries[after], now) > own) after = c->expiry_prev[after];
    // No predecessor means that slot i expires before all others and becomes the new head.
    u32 before = after == DNS_CACHE_NONE ? c->expiry_head : c->expiry_next[after];
    c->expiry_prev[i] = after;
    c->expiry_next[i] = before;
    if (after != DNS_CACHE_NONE) c->expiry_next[after] = i; else c->expiry_head = i;
    if (before != DNS_CACHE_NONE) c->expiry_prev[before] = i; else c->expiry_tail = i;
}

void chain_unlink(DNS_HOST_CACHE* c, u32 i) {
    // The bucket is recomputed from the stored name, so this must run before the slot's name is
    // overwritten. link addresses either the bucket head or a chain_next field, which spares a
    // special case for the first entry.
    u32* link = &c->bucket_head[bucket_of(c->entries[i].name)];
    while (*link != DNS_CACHE_NONE && *link != i) link = &c->chain_next[*link];
    if (*link == i) *link = c->chain_next[i];
    c->chain_next[i] = DNS_CACHE_NONE;
}

void chain_append(DNS_HOST_CACHE* c, u32 i) {
    u32* link = &c->bucket_head[bucket_of(c->entries[i].name)];
    while (*link != DNS_CACHE_NONE) link = &c->chain_next[*link];
    *link = i;
    c->chain_next[i] = DNS_CACHE_NONE;
}

void lru_prepend(DNS_HOST_CACHE* c, u32 i) {
    c->lru_prev[i] = DNS_CACHE_NONE;
    c->lru_next[i] = c->lru_head;
    if (c->lru_head != DNS_CACHE_NONE) c->lru_prev[c->lru_head] = i; else c->lru_tail = i;
    c->lru_head = i;
}

bool on_expiry_list(const DNS_HOST_CACHE* c, u32 i) {
    // The head has no predecessor either, so it needs the second test to be told apart from an
    // unlinked slot.
    return c->expiry_prev[i] != DNS_CACHE_NONE || c->expiry_head == i;
}

// Chooses the slot for a new answer. keep means that nothing may be written; fresh means that the
// slot is on no list yet and must not be unlinked.
u32 pick_slot(DNS_HOST_CACHE* c, const char* name, u32 now, bool* keep, bool* fresh) {
    *keep = false;
    *fresh = false;
    u32 same = find_slot(c, name);
    if (same != DNS_CACHE_NONE) {
        // A live answer stays until it expires, even when a newer one arrives.
        if (is_alive(c->entries[same], now)) *keep = true;
        return same;
    }
    if (c->in_use < DNS_CACHE_SIZE) {
        *fresh = true;  // linked nowhere yet
        return c->in_use++;
    }
    // The list is sorted by expiry, so if its head is still alive, no entry behind it has expired
    // and recency decides.
    u32 earliest = c->expiry_head;
    if (earliest != DNS_CACHE_NONE && !is_alive(c->entries[earliest], now)) return earliest;
    return c->lru_head;
}

}  // namespace

int dns_cache_init(DNS_HOST_CACHE* cache) {
    if (cache == nullptr) return ERR_INVALID_ARGUMENT;
    memset(cache, 0, sizeof *cache);
    // Zero is a valid slot index, so after the memset each link must be set to DNS_CACHE_NONE;
    // otherwise empty buckets would lead to slot 0.
    for (u32 i = 0; i < DNS_CACHE_SIZE; ++i) {
        cache->lru_prev[i] = cache->lru_next[i] = DNS_CACHE_NONE;
        cache->expiry_prev[i] = cache->expiry_next[i] = DNS_CACHE_NONE;
        cache->bucket_head[i] = cache->chain_next[i] = DNS_CACHE_NONE;
    }
    cache->lru_head = cache->lru_tail = DNS_CACHE_NONE;
    cache->expiry_head = cache->expiry_tail = DNS_CACHE_NONE;
    return SUCCESS;
}

int dns_cache_uninit(DNS_HOST_CACHE* cache) { return dns_cache_init(cache); }

int dns_cache_clear(DNS_HOST_CACHE* cache) { return dns_cache_init(cache); }

int dns_cache_query(DNS_HOST_CACHE* cache, const char* name, DNS_HOST_ENTRY* out) {
    if (cache == nullptr || name == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    u32 slot = find_slot(cache, name);
    // An expired entry is left where it is; a later append reuses its slot.
    if (slot == DNS_CACHE_NONE || !is_alive(cache->entries[slot], now_ms())) return -1;
    *out = cache->entries[slot];
    // Only the recency order changes. A hit does not touch stored_at, so frequent use does not
    // prolong an entry's life.
    lru_unlink(cache, slot);
    lru_append(cache, slot);
    return SUCCESS;
}

int dns_cache_append(DNS_HOST_CACHE* cache, const DNS_HOST_ENTRY* entry) {
    if (cache == nullptr || entry == nullptr) return ERR_INVALID_ARGUMENT;
    // One clock reading serves both the choice of the slot and the expiry insertion, so both judge
    // the entries at the same moment.
    u32 now = now_ms();
    bool keep = false, fresh = false;
    u32 slot = pick_slot(cache, entry->name, now, &keep, &fresh);
    if (keep) return SUCCESS;
    if (!fresh) {  // out of all three orders before it is overwritten
        lru_unlink(cache, slot);
        expiry_unlink(cache, slot);
        chain_unlink(cache, slot);
    }
    // stored_at and ttl_ms are taken over as the caller filled them; expiry_insert below sorts by
    // them, so they must be set beforehand.
    cache->entries[slot] = *entry;
    // The terminator must be in place before chain_append, which hashes the stored name up to its
    // zero byte.
    cache->entries[slot].name[DNS_MAX_NAME_SIZE - 1] = '\0';
    lru_append(cache, slot);
    expiry_insert(cache, slot, now);
    chain_append(cache, slot);
    return SUCCESS;
}

int dns_cache_query_lru(DNS_HOST_CACHE* cache, const char* name, DNS_HOST_ENTRY* out) {
    if (cache == nullptr || name == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    u32 now = now_ms();
    for (u32 i = cache->bucket_head[bucket_of(name)]; i != DNS_CACHE_NONE; i = cache->chain_next[i]) {
        // Expiry is tested before the name, so an expired entry of the wanted name is also moved
        // to the front and the lookup goes on to a miss. Relinking changes only the recency order,
        // so chain_next still leads onward.
        if (!is_alive(cache->entries[i], now)) {
            // Expired entries walked past become the first to be taken.
            lru_unlink(cache, i);
            lru_prepend(cache, i);
            continue;
        }
        if (!same_name(cache->entries[i], name)) continue;
        *out = cache->entries[i];
        lru_unlink(cache, i);
        lru_append(cache, i);
        return SUCCESS;
    }
    return -1;
}

int dns_cache_append_lru(DNS_HOST_CACHE* cache, const DNS_HOST_ENTRY* entry) {
    if (cache == nullptr || entry == nullptr) return ERR_INVALID_ARGUMENT;
    u32 slot = find_slot(cache, entry->name);
    bool fresh = false;
    if (slot != DNS_CACHE_NONE) {
        if (is_alive(cache->entries[slot], now_ms())) return SUCCESS;
    } else if (cache->in_use < DNS_CACHE_SIZE) {
        slot = cache->in_use++;
        fresh = true;
    } else {
        // All slots are in use, so the head exists; it is replaced even if it is still alive.
        slot = cache->lru_head;
    }
    if (!fresh) {
        lru_unlink(cache, slot);
        // Entries stored by this function are not put on the expiry order, whereas
        // dns_cache_append puts its entries there, so membership is checked before unlinking.
        if (on_expiry_list(cache, slot)) expiry_unlink(cache, slot);
        chain_unlink(cache, slot);
    }
    cache->entries[slot] = *entry;
    cache->entries[slot].name[DNS_MAX_NAME_SIZE - 1] = '\0';
    lru_append(cache, slot);
    chain_append(cache, slot);
    return SUCCESS;
}
