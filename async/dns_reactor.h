// Lookup reactor: one thread (256 KiB stack) that resolves host names posted by the engine with the
// C library's IPv4 lookup, one at a time in arrival order, answering from its host cache first.
// The engine loop starts and stops it and moves lookups in and out; the resolver can be replaced
// for tests.
#pragma once

#include "async/host_cache.h"
#include "platform/types.h"

// Resolves `name` into at most `capacity` IPv4 addresses (network byte order): 0 with *out_count
// set, or any other value for "no address". Runs on the lookup thread and may block.
typedef int (*dns_resolver_fn)(const char* name, u32* addresses, u32 capacity, u32* out_count);

// Test seam: replaces the C library's resolver (null restores it). Set before lookups are posted.
void dns_set_resolver_for_test(dns_resolver_fn resolver);

// One lookup as the thread performs it, against `cache`: a live cached answer gives its first
// min(count, capacity) addresses and 0 (a cached failure gives 0 and no address); otherwise the
// resolver is asked, its answer (at most 12 and at most *in_out_count addresses) is copied out and
// cached for an hour, a failure is cached for 5 s and gives 2750. A name of 128 or more characters
// gives 2750 and is not cached. *in_out_count: capacity in, addresses written out.
int dns_lookup_once(DNS_HOST_CACHE* cache, const char* name, u32* addresses, u32* in_out_count);
