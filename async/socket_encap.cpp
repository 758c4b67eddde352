// HTTP tunnel map: socket -> tunnel record, a MAP with unsigned keys. Engine thread only.

#include "async/socket_encap.h"

#include "platform/errors.h"
#include "platform/map.h"
#include "platform/memory.h"

namespace {

MAP g_encap_map;
bool g_encap_ready = false;

int compare_sockets(void* a, void* b) {
    auto x = static_cast<u32>(reinterpret_cast<uintptr_t>(a));
    auto y = static_cast<u32>(reinterpret_cast<uintptr_t>(b));
    return x < y ? -1 : (x > y ? 1 : 0);
}

void* socket_key(SOCKET_PROXY_SOCKET s) { return reinterpret_cast<void*>(static_cast<uintptr_t>(s)); }

}  // namespace

int init_socket_encap(void) {
    map_init(&g_encap_map, compare_sockets);
    g_encap_ready = true;
    return SUCCESS;
}

int uninit_socket_encap(void) {
    if (!g_encap_ready) return SUCCESS;
    for (SET_NODE* n = g_encap_map.set.end.left; n != &g_encap_map.set.end; n = successor(&g_encap_map.set, n))
        yb_free(static_cast<PAIR*>(n->element)->value);
    map_clear(&g_encap_map);
    g_encap_ready = false;
    return SUCCESS;
}

int insert_socket_encap_prop(SOCKET_PROXY_SOCKET s, SOCKET_ENCAP_PROP* prop) {
    PAIR pair = {socket_key(s), prop};
    return yb_pass_up(map_insert_node(&g_encap_map, &pair));
}

SOCKET_ENCAP_PROP* get_socket_encap_prop_by_sock(SOCKET_PROXY_SOCKET s) {
    if (!g_encap_ready || map_size(&g_encap_map) == 0) return nullptr;
    void* value = nullptr;
    map_find_node(&g_encap_map, socket_key(s), &value);
    return static_cast<SOCKET_ENCAP_PROP*>(value);
}

int remove_socket_encap_prop(SOCKET_PROXY_SOCKET s) {
    SOCKET_ENCAP_PROP* prop = get_socket_encap_prop_by_sock(s);
    if (prop == nullptr) return SUCCESS;
    map_erase_node(&g_encap_map, socket_key(s));
    return yb_free(prop);
}
