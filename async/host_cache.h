// Host cache of the lookup reactor: 29 answers (and failures) of the C library's resolver, kept in
// fixed arrays with a hash chain, a least-recently-used order and an expiry order. A cache belongs to
// one thread (the lookup thread, or the owner of a DNS client); nothing here takes a lock.
#pragma once

#include "platform/types.h"

enum {
    DNS_CACHE_SIZE = 29,
    DNS_CACHE_NONE = 29,          // link value: no entry
    DNS_MAX_NAME_SIZE = 128,      // a name of 128 or more characters does not fit
    DNS_MAX_ADDRESSES = 12,
    DNS_ANSWER_TTL_MS = 3600000,  // answers are served for an hour
    DNS_FAILURE_TTL_MS = 5000,    // failures are served, without address, for 5 s
    DNS_ERR_NO_ADDRESS = 2750,    // the resolver found no address for the name
};

typedef struct DNS_HOST_ENTRY {
    char name[DNS_MAX_NAME_SIZE];
    u32 name_length;                 // as it came with the name (the caller counts the terminator)
    u32 address[DNS_MAX_ADDRESSES];  // network byte order
    u32 ttl_ms[DNS_MAX_ADDRESSES];   // ttl_ms[0] decides how long the entry lives
    u32 stored_at;                   // yb_time_ms when it was stored
    u32 address_count;
    u32 result;                      // 0, or DNS_ERR_NO_ADDRESS for a cached failure
} DNS_HOST_ENTRY;

typedef struct DNS_HOST_CACHE {
    DNS_HOST_ENTRY entries[DNS_CACHE_SIZE];
    u32 lru_prev[DNS_CACHE_SIZE];
    u32 lru_next[DNS_CACHE_SIZE];
    u32 lru_head;  // least recently used
    u32 lru_tail;  // most recently used
    u32 expiry_prev[DNS_CACHE_SIZE];
    u32 expiry_next[DNS_CACHE_SIZE];
    u32 expiry_head;  // earliest expiry
    u32 expiry_tail;
    u32 bucket_head[DNS_CACHE_SIZE];
    u32 chain_next[DNS_CACHE_SIZE];
    u32 in_use;  // slots are taken in index order until all are used
} DNS_HOST_CACHE;

// All three bring the cache to the empty state. 1624 for a null cache.
int dns_cache_init(DNS_HOST_CACHE* cache);
int dns_cache_uninit(DNS_HOST_CACHE* cache);
int dns_cache_clear(DNS_HOST_CACHE* cache);

// Looks `name` up (exact, case-sensitive match) at the current yb_time_ms. A live entry is copied
// into *out and becomes the most recently used: 0. No entry, or an expired one: -1. An entry lives
// while no more than ttl_ms[0] ms have passed since it was stored, counted across the clock's wrap.
// 1624 for a null argument.
int dns_cache_query(DNS_HOST_CACHE* cache, const char* name, DNS_HOST_ENTRY* out);

// Stores a copy of *entry. A live entry of the same name stays as it is; an expired one is replaced.
// A new name takes a free slot, else the earliest-expiring entry when it has expired, else the least
// recently used one. 0; 1624 for a null argument.
int dns_cache_append(DNS_HOST_CACHE* cache, const DNS_HOST_ENTRY* entry);

// The same two without the expiry order, for a cache kept in recency order alone. query_lru: a live
// entry of the name is copied out and becomes the most recently used (0, else -1); expired entries
// it walks past become the least recently used. append_lru: a live entry of the same name stays,
// an expired one is replaced, a new name takes a free slot or else the least recently used one.
int dns_cache_query_lru(DNS_HOST_CACHE* cache, const char* name, DNS_HOST_ENTRY* out);
int dns_cache_append_lru(DNS_HOST_CACHE* cache, const DNS_HOST_ENTRY* entry);

// The names the DNS client uses for the same two calls.
static inline int dns_cache_query_lru_ttl(DNS_HOST_CACHE* cache, const char* name, DNS_HOST_ENTRY* out) {
    return dns_cache_query(cache, name, out);
}
static inline int dns_cache_append_lru_ttl(DNS_HOST_CACHE* cache, const DNS_HOST_ENTRY* entry) {
    return dns_cache_append(cache, entry);
}
