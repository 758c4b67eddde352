// The ping queue of a routing table and the DHT bootstrap pings. Engine thread only.

#include "engine/dht/ping_handler.h"

#include <string.h>

#include "engine/dht/dk_setting.h"
#include "engine/dht/socket_handler.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

enum {
    // Bounds the copy into ping_entry's name buffer, which has one byte more for the terminator.
    kMaxHostLength = 255,
    // Five digits give at most 99999, so the u32 sum in ping_entry cannot wrap before the range
    // check refuses it.
    kMaxPortDigits = 5,
};

int ping_entry(PING_HANDLER* handler, const char* host, u32 host_length, const char* port_text, u32 port_length);

}  // namespace

void ph_init(PING_HANDLER* handler, DK_INSTANCE instance, DK_BUILD_PING build_ping) {
    list_init(&handler->waiting);
    handler->creater = dk_node_info_creater(instance);
    handler->destoryer = dk_node_info_destoryer(instance);
    handler->build_ping = build_ping;
    handler->instance = instance;
}

void ph_uninit(PING_HANDLER* handler) {
    void* candidate = nullptr;
    while (list_pop(&handler->waiting, &candidate) == SUCCESS && candidate != nullptr)
        if (handler->destoryer != nullptr) handler->destoryer(candidate);
}

int ph_ping_node(PING_HANDLER* handler, u32 ip, u16 port, u8 version) {
    if (handler->creater == nullptr) return -1;
    // The test comes before the push, so the queue can hold one more than the limit: with a limit
    // of 100, the 101st candidate still enters and the next is dropped with SUCCESS.
    if (list_size(&handler->waiting) > dk_settings().max_wait_ping_num) return SUCCESS;
    void* candidate = nullptr;
    int ret = handler->creater(ip, port, version, nullptr, 0, &candidate);
    if (ret != SUCCESS) return ret;
    ret = list_push(&handler->waiting, candidate);
    // The list owns the candidate once the push succeeds; until then it has to be destroyed here.
    if (ret != SUCCESS) handler->destoryer(candidate);
    return ret;
}

int ph_update(PING_HANDLER* handler) {
    DK_SOCKET_HANDLER* sh = sh_ptr(handler->instance);
    if (sh == nullptr || handler->build_ping == nullptr) return SUCCESS;
    // The head is read in place and erased after its send is accepted, so a stop in between keeps
    // it first in line for the next call.
    while (handler->waiting.next != &handler->waiting) {
        auto* candidate = static_cast<NODE_INFO*>(handler->waiting.next->element);
        u8* datagram = nullptr;
        u32 length = 0;
        if (handler->build_ping(candidate, &datagram, &length) != SUCCESS) break;
        // An accepted datagram belongs to the socket handler, which frees it on completion; a
        // refused one is still owned here.
        if (sh_send_packet(sh, candidate->ip, candidate->port, datagram, length, nullptr, 0) != SUCCESS) {
            yb_free(datagram);
            break;
        }
        list_erase(&handler->waiting, handler->waiting.next);
        handler->destoryer(candidate);
    }
    return SUCCESS;
}

int ph_ping_dht_boot_host(PING_HANDLER* handler) {
    const char* text = dk_settings().dht_bootstrap_hosts;
    const char* host = text;
    const char* colon = nullptr;
    for (const char* p = text; *p != '\0' && p - text < DK_BOOTSTRAP_SIZE - 1; ++p) {
        // For "a.b:6881;" the colon is at 3 and the semicolon at 8, which gives a host length of 3
        // and a port length of 8 - 3 - 1 = 4. A second colon stays in the port text and makes the
        // entry malformed.
        if (*p == ':' && colon == nullptr) {
            colon = p;
        } else if (*p == ';') {
            if (colon != nullptr && ping_entry(handler, host, static_cast<u32>(colon - host), colon + 1,
                                               static_cast<u32>(p - colon - 1)) != SUCCESS)
                break;
            host = p + 1;
            colon = nullptr;
        }
    }
    return SUCCESS;
}

namespace {

// One bootstrap entry; non-zero stops the walk.
int ping_entry(PING_HANDLER* handler, const char* host, u32 host_length, const char* port_text, u32 port_length) {
    // SUCCESS here means "skip this entry": the walk in ph_ping_dht_boot_host goes on with the
    // next one.
    if (host_length == 0 || host_length > kMaxHostLength || port_length == 0 || port_length > kMaxPortDigits)
        return SUCCESS;
    char name[kMaxHostLength + 1];
    memcpy(name, host, host_length);
    name[host_length] = '\0';
    u32 port = 0;
    for (u32 i = 0; i < port_length; ++i) {
        if (port_text[i] < '0' || port_text[i] > '9') return SUCCESS;
        port = port * 10 + static_cast<u32>(port_text[i] - '0');
    }
    if (port == 0 || port > 0xFFFF) return SUCCESS;
    DK_SOCKET_HANDLER* sh = sh_ptr(handler->instance);
    if (sh == nullptr || handler->build_ping == nullptr) return -1;
    u8* datagram = nullptr;
    u32 length = 0;
    if (handler->build_ping(nullptr, &datagram, &length) != SUCCESS) return -1;
    u32 address = 0;
    int ret = yb_inet_aton(name, &address) == SUCCESS
                  ? sh_send_packet(sh, address, static_cast<u16>(port), datagram, length, nullptr, 0)
                  : sh_send_packet_by_domain(sh, name, static_cast<u16>(port), datagram, length);
    // Both send calls leave the datagram with the caller when they fail.
    if (ret != SUCCESS) yb_free(datagram);
    return ret;
}

}  // namespace
