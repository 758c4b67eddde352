// Lookup reactor. The lookup thread owns the host cache; the engine thread only registers,
// withdraws and pops completed lookups.

#include "async/dns_reactor.h"

#include <errno.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

enum {
    RESOLVER_BUFFER_START = 2048,
    RESOLVER_BUFFER_MAX = 65536,  // an answer that needs more is taken as no answer
};

int system_resolver(const char* name, u32* addresses, u32 capacity, u32* out_count);

std::atomic<dns_resolver_fn> g_resolver{system_resolver};

// gethostbyname_r is the reentrant form: other threads of the process may resolve at the same time.
// Its work buffer is on the heap, never on the lookup thread's stack.
int system_resolver(const char* name, u32* addresses, u32 capacity, u32* out_count) {
    *out_count = 0;
    int result = DNS_ERR_NO_ADDRESS;
    for (u32 size = RESOLVER_BUFFER_START; size <= RESOLVER_BUFFER_MAX; size *= 2) {
        void* buffer = nullptr;
        if (yb_malloc(size, &buffer) != SUCCESS) return ERR_OUT_OF_MEMORY;
        struct hostent host;
        struct hostent* answer = nullptr;
        int herr = 0;
        int rc = gethostbyname_r(name, &host, static_cast<char*>(buffer), size, &answer, &herr);
        if (rc == 0 && answer != nullptr && answer->h_addrtype == AF_INET && answer->h_length == 4) {
            u32 count = 0;
            for (char** a = answer->h_addr_list; *a != nullptr && count < capacity; ++a) {
                memcpy(&addresses[count++], *a, 4);
            }
            *out_count = count;
            result = count > 0 ? static_cast<int>(SUCCESS) : static_cast<int>(DNS_ERR_NO_ADDRESS);
        }
        yb_free(buffer);
        if (rc != ERANGE) break;
    }
    return result;
}

}  // namespace

void dns_set_resolver_for_test(dns_resolver_fn resolver) {
    g_resolver.store(resolver != nullptr ? resolver : system_resolver, std::memory_order_release);
}

int dns_lookup_once(DNS_HOST_CACHE* cache, const char* name, u32* addresses, u32* in_out_count) {
    if (cache == nullptr || name == nullptr || in_out_count == nullptr) return ERR_INVALID_ARGUMENT;
    u32 capacity = *in_out_count;
    *in_out_count = 0;
    if (capacity > 0 && addresses == nullptr) return ERR_INVALID_ARGUMENT;
    size_t length = strlen(name);
    if (length >= DNS_MAX_NAME_SIZE) return DNS_ERR_NO_ADDRESS;

    DNS_HOST_ENTRY entry;
    if (dns_cache_query(cache, name, &entry) == SUCCESS) {
        u32 count = entry.address_count < capacity ? entry.address_count : capacity;
        memcpy(addresses, entry.address, count * sizeof(u32));
        *in_out_count = count;
        return SUCCESS;
    }

    memset(&entry, 0, sizeof entry);
    memcpy(entry.name, name, length + 1);
    entry.name_length = static_cast<u32>(length + 1);
    yb_time_ms(&entry.stored_at);
    u32 wanted = capacity < DNS_MAX_ADDRESSES ? capacity : static_cast<u32>(DNS_MAX_ADDRESSES);
    u32 found = 0;
    int result = g_resolver.load(std::memory_order_acquire)(name, entry.address, wanted, &found);
    if (result == SUCCESS && found > 0 && found <= wanted) {
        entry.address_count = found;
        for (u32 i = 0; i < found; ++i) entry.ttl_ms[i] = DNS_ANSWER_TTL_MS;
        memcpy(addresses, entry.address, found * sizeof(u32));
        *in_out_count = found;
    } else {
        memset(entry.address, 0, sizeof entry.address);
        entry.address_count = 0;
        entry.result = DNS_ERR_NO_ADDRESS;
        entry.ttl_ms[0] = DNS_FAILURE_TTL_MS;
        result = DNS_ERR_NO_ADDRESS;
    }
    int rc = dns_cache_append(cache, &entry);
    return rc != SUCCESS ? rc : result;
}
