// Outside datagrams through the DNS client's answer reader: every read must stay inside the
// datagram (held in a block of exactly its size) and every name inside its buffer; an accepted
// answer has at most 12 addresses and a terminated name of at most 127 characters. The same bytes
// also go through the name decoder at every offset of the first 64 with a small buffer.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "async/dns_parser.h"
#include "platform/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2 * DNS_PACKAGE_SIZE) return 0;
    u8* packet = static_cast<u8*>(malloc(size > 0 ? size : 1));
    if (packet == nullptr) return 0;
    memcpy(packet, data, size);
    DNS_HOST_ENTRY entry;
    u32 id = 0;
    if (parse_dns_answer_package(packet, static_cast<u32>(size), &entry, &id) == SUCCESS) {
        if (entry.address_count > DNS_MAX_ADDRESSES || id > 0xFFFF) __builtin_trap();
        if (memchr(entry.name, 0, sizeof entry.name) == nullptr) __builtin_trap();
    }
    for (u32 offset = 0; offset < 64 && offset <= size; ++offset) {
        char name[16];
        u32 next = 0;
        if (dns_package_format_to_host_name(packet, static_cast<u32>(size), offset, name, sizeof name, &next) ==
            SUCCESS) {
            if (next > size || strlen(name) >= sizeof name) __builtin_trap();
        }
    }
    free(packet);
    return 0;
}
