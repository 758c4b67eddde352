// Lookup reactor: one thread (256 KiB stack) that resolves host names posted by the engine with the
// C library's IPv4 lookup, one at a time in arrival order, answering from its host cache first.
// The engine loop starts and stops it and moves lookups in and out; the resolver can be replaced
// for tests.
#pragma once

#include "async/engine_loop.h"
#include "async/host_cache.h"
#include "async/msg.h"
#include "platform/types.h"

enum {
    DNS_REACTOR_STACK_SIZE = 256 * 1024,
};

// Engine thread. Starts the reactor (its cache emptied) and its thread, waiting until it runs;
// *out_completion_end is the read end the engine waits on for completions. The first failing
// step's error, with what was made undone.
int init_dns_reactor(u32* out_completion_end);
// Engine thread. Stops and joins the thread, drops completions still queued, empties the cache. 0.
int uninit_dns_reactor(void);
// Engine thread. Queues a new lookup (MSG_LOOKUP_PARAM; 2148 unless new).
int register_dns_event(MSG* m);
// Engine thread. Withdraws a lookup with MSG_STATE_CANCELLED or MSG_STATE_TIMED_OUT (2148 unless
// registered): one not yet taken comes back at once and is never resolved; one being resolved comes
// back when the resolver returns, and its answer still goes into the cache.
int unregister_dns(MSG* m, u8 new_state);
// Engine thread. Next completion or null; hold count lowered. The lookup's result is 0 or 2750, its
// record's count the addresses written into the caller's array.
int get_complete_dns_msg(MSG** out);

// The reactor table entry for asyn_frame_set_reactor(ASYN_REACTOR_LOOKUP, ...).
const ASYN_REACTOR_OPS* dns_reactor_ops(void);

// Resolves `name` into at most `capacity` IPv4 addresses (network byte order): 0 with *out_count
// set, or any other value for "no address". Runs on the lookup thread and may block.
typedef int (*dns_resolver_fn)(const char* name, u32* addresses, u32 capacity, u32* out_count);

// Test seam: replaces the C library's resolver (null restores it). Any thread.
void dns_set_resolver_for_test(dns_resolver_fn resolver);

// One lookup as the thread performs it, against `cache`: a live cached answer gives its first
// min(count, capacity) addresses and 0 (a cached failure gives 0 and no address); otherwise the
// resolver is asked, its answer (at most 12 and at most *in_out_count addresses) is copied out and
// cached for an hour, a failure is cached for 5 s and gives 2750. A name of 128 or more characters
// gives 2750 and is not cached. *in_out_count: capacity in, addresses written out.
int dns_lookup_once(DNS_HOST_CACHE* cache, const char* name, u32* addresses, u32* in_out_count);
