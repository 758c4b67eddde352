// Lookup reactor. The lookup thread owns the host cache; the engine thread only registers,
// withdraws and pops completed lookups.

#include "async/dns_reactor.h"

#include <errno.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>

#include "async/async_errors.h"
#include "async/notice.h"
#include "async/reactor.h"
#include "async/reactor_thread.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/thread.h"

namespace {

// Doubling from 2048 gives at most six tries: 2048, 4096, 8192, 16384, 32768, 65536.
enum {
    RESOLVER_BUFFER_START = 2048,
    RESOLVER_BUFFER_MAX = 65536,  // an answer that needs more is taken as no answer
};

// Declared ahead of its definition because the initializer of g_resolver needs it.
int system_resolver(const char* name, u32* addresses, u32 capacity, u32* out_count);

// Atomic because the test seam may replace it on one thread while the lookup thread loads it.
std::atomic<dns_resolver_fn> g_resolver{system_resolver};

// gethostbyname_r is the reentrant form: other threads of the process may resolve at the same time.
// Its work buffer is on the heap, never on the lookup thread's stack.
int system_resolver(const char* name, u32* addresses, u32 capacity, u32* out_count) {
    *out_count = 0;
    // Stays the outcome for a failed call, a non-IPv4 answer, an empty address list and a buffer
    // still too small at the last size.
    int result = DNS_ERR_NO_ADDRESS;
    for (u32 size = RESOLVER_BUFFER_START; size <= RESOLVER_BUFFER_MAX; size *= 2) {
        void* buffer = nullptr;
        if (yb_malloc(size, &buffer) != SUCCESS) return ERR_OUT_OF_MEMORY;
        struct hostent host;
        struct hostent* answer = nullptr;
        int herr = 0;
        int rc = gethostbyname_r(name, &host, static_cast<char*>(buffer), size, &answer, &herr);
        // The length check backs the 4-byte copies below: each listed address must fill exactly
        // one u32.
        if (rc == 0 && answer != nullptr && answer->h_addrtype == AF_INET && answer->h_length == 4) {
            u32 count = 0;
            for (char** a = answer->h_addr_list; *a != nullptr && count < capacity; ++a) {
                // Copied as is, so the addresses stay in network order. The copy has to precede
                // yb_free, since the address list points into the work buffer.
                memcpy(&addresses[count++], *a, 4);
            }
            *out_count = count;
            result = count > 0 ? static_cast<int>(SUCCESS) : static_cast<int>(DNS_ERR_NO_ADDRESS);
        }
        yb_free(buffer);
        // ERANGE means the buffer was too small, the one failure that a larger buffer can cure.
        if (rc != ERANGE) break;
    }
    return result;
}

// State shared by the engine thread and the lookup thread. `started` is set only after everything
// else was set up, so it alone tells init and uninit whether there is something to tear down.
struct LookupReactor {
    DEVICE_REACTOR reactor;
    SELECTOR* container;
    DNS_HOST_CACHE cache;  // lookup thread only, once started
    REACTOR_THREAD thread;
    u32 completion_end;
    bool started;
};

LookupReactor g_lr;

bool running() { return reactor_thread_running(&g_lr.thread); }

// Runs on the lookup thread; its return value becomes the message's completion result. p->count
// goes in as the room in p->addresses and comes back as the number of addresses written.
int resolve(MSG* m) {
    u8 state = m->state.load(std::memory_order_acquire) & MSG_STATE_MASK;
    if (state != MSG_STATE_REGISTERED && state != MSG_STATE_TAKEN) return -1;  // withdrawn as it was taken
    auto* p = static_cast<MSG_LOOKUP_PARAM*>(m->info.parameter);
    if (p == nullptr || p->name == nullptr) return DNS_ERR_NO_ADDRESS;
    return dns_lookup_once(&g_lr.cache, p->name, p->addresses, &p->count);
}

int run_loop(void*) {
    while (running()) {
        u32 ends[1];
        wait_for_notice(g_lr.container, 1, ends, -1);
        // Reset before the queue is drained: a notice raised during the drain then survives and
        // wakes the next wait. Resetting afterwards could swallow it and leave a registered lookup
        // waiting.
        reset_notice(g_lr.reactor.register_queue.notice_read);
        for (;;) {
            MSG* m = nullptr;
            int rc = pop_register_event_with_lock(&g_lr.reactor, &m);
            if (rc != SUCCESS) return rc;
            // Tested again for each message, so a stop takes effect between two lookups instead of
            // after the whole queue.
            if (m == nullptr || !running()) break;
            rc = notice_complete_event(&g_lr.reactor, resolve(m), m);
            if (rc != SUCCESS) return rc;
        }
    }
    return SUCCESS;
}

// Keeps the completion end in g_lr so that ops_notice_ends can hand it out later.
int ops_init(void) { return init_dns_reactor(&g_lr.completion_end); }

int ops_notice_ends(u32* out_ends, u32 max, u32* out_count) {
    *out_count = 0;
    if (max >= 1) {
        out_ends[0] = g_lr.completion_end;
        *out_count = 1;
    }
    return SUCCESS;
}

// Initialized by position, so the order must match the fields of ASYN_REACTOR_OPS.
const ASYN_REACTOR_OPS kDnsReactorOps = {
    ops_init, uninit_dns_reactor, ops_notice_ends, register_dns_event, unregister_dns, get_complete_dns_msg, nullptr, nullptr,
};

}  // namespace

int init_dns_reactor(u32* out_completion_end) {
    if (out_completion_end == nullptr) return ERR_INVALID_ARGUMENT;
    if (g_lr.started) return REACTOR_ERR_BAD_STATE;
    int rc = device_reactor_init(&g_lr.reactor);
    if (rc != SUCCESS) return rc;
    // Null until creation succeeds, which lets the failure path below tell whether there is a
    // container to destroy.
    g_lr.container = nullptr;
    rc = create_waitable_container(&g_lr.container);
    if (rc == SUCCESS) rc = add_notice_handle(g_lr.container, g_lr.reactor.register_queue.notice_read);
    if (rc == SUCCESS) {
        // Must come before the thread starts; from then on the cache belongs to that thread and
        // has no lock here.
        dns_cache_init(&g_lr.cache);
        rc = reactor_thread_start(&g_lr.thread, run_loop, nullptr, DNS_REACTOR_STACK_SIZE);
    }
    if (rc != SUCCESS) {
        if (g_lr.container != nullptr) destory_waitable_container(g_lr.container);
        g_lr.container = nullptr;
        device_reactor_uninit(&g_lr.reactor);
        return rc;
    }
    g_lr.started = true;
    *out_completion_end = g_lr.reactor.completion_queue.notice_read;
    return SUCCESS;
}

int uninit_dns_reactor(void) {
    if (!g_lr.started) return SUCCESS;
    // The thread goes first, because run_loop uses the container, the queues and the cache
    // released below. It may be blocked on the register queue's notice, hence the write end.
    reactor_thread_stop(&g_lr.thread, &g_lr.reactor, g_lr.reactor.register_queue.notice_write);
    destory_waitable_container(g_lr.container);
    device_reactor_uninit(&g_lr.reactor);
    dns_cache_clear(&g_lr.cache);
    g_lr.container = nullptr;
    g_lr.started = false;
    return SUCCESS;
}

int register_dns_event(MSG* m) {
    QUEUE_NODE* node = nullptr;
    int rc = register_event(&g_lr.reactor.register_queue, m, &node);
    if (rc == SUCCESS) m->reactor_link = node;  // lets a withdrawal mark the queued entry
    return rc;
}

int unregister_dns(MSG* m, u8 new_state) {
    return unregister_event_immediately(&g_lr.reactor, m, new_state, static_cast<QUEUE_NODE*>(m->reactor_link));
}

int get_complete_dns_msg(MSG** out) { return pop_complete_event(&g_lr.reactor, out); }

const ASYN_REACTOR_OPS* dns_reactor_ops(void) { return &kDnsReactorOps; }

void dns_set_resolver_for_test(dns_resolver_fn resolver) {
    g_resolver.store(resolver != nullptr ? resolver : system_resolver, std::memory_order_release);
}

int dns_lookup_once(DNS_HOST_CACHE* cache, const char* name, u32* addresses, u32* in_out_count) {
    if (cache == nullptr || name == nullptr || in_out_count == nullptr) return ERR_INVALID_ARGUMENT;
    u32 capacity = *in_out_count;
    *in_out_count = 0;
    if (capacity > 0 && addresses == nullptr) return ERR_INVALID_ARGUMENT;
    size_t length = strlen(name);
    // The terminator must fit too: a name of DNS_MAX_NAME_SIZE - 1 characters is the longest
    // accepted.
    if (length >= DNS_MAX_NAME_SIZE) return DNS_ERR_NO_ADDRESS;

    DNS_HOST_ENTRY entry;
    if (dns_cache_query(cache, name, &entry) == SUCCESS) {
        // Clipped to the caller's room: 5 cached addresses with a capacity of 3 give 3.
        u32 count = entry.address_count < capacity ? entry.address_count : capacity;
        memcpy(addresses, entry.address, count * sizeof(u32));
        *in_out_count = count;
        return SUCCESS;
    }

    // Clears what the query may have left in the entry, and gives the success branch its result of
    // 0, which it doesn't set itself.
    memset(&entry, 0, sizeof entry);
    memcpy(entry.name, name, length + 1);
    entry.name_length = static_cast<u32>(length + 1);
    // Stamped before the resolver runs, so the time a slow lookup takes counts as part of the
    // entry's age.
    yb_time_ms(&entry.stored_at);
    // The smaller of both arrays' room, so one bound covers the resolver's writes into the entry
    // and the copy to the caller.
    u32 wanted = capacity < DNS_MAX_ADDRESSES ? capacity : static_cast<u32>(DNS_MAX_ADDRESSES);
    u32 found = 0;
    int result = g_resolver.load(std::memory_order_acquire)(name, entry.address, wanted, &found);
    // A resolver can be substituted, so its count is checked before it sizes any copy; more than
    // `wanted` counts as a failure.
    if (result == SUCCESS && found > 0 && found <= wanted) {
        entry.address_count = found;
        for (u32 i = 0; i < found; ++i) entry.ttl_ms[i] = DNS_ANSWER_TTL_MS;
        memcpy(addresses, entry.address, found * sizeof(u32));
        *in_out_count = found;
    } else {
        // A failed resolver may have written some addresses already. The failure is cached without
        // any, its lifetime held in the first TTL slot.
        memset(entry.address, 0, sizeof entry.address);
        entry.address_count = 0;
        entry.result = DNS_ERR_NO_ADDRESS;
        entry.ttl_ms[0] = DNS_FAILURE_TTL_MS;
        result = DNS_ERR_NO_ADDRESS;
    }
    int rc = dns_cache_append(cache, &entry);
    // A cache error takes precedence over the lookup's own result, even when addresses were
    // already copied out.
    return rc != SUCCESS ? rc : result;
}
