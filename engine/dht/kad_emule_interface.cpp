// The KAD node's table of eMule services. Engine thread only.

#include "engine/dht/kad_emule_interface.h"

#include "platform/errors.h"

namespace {

// Keeps one copied table of eMule functions and hands it out only while every slot is filled, so
// callers test a single pointer.
KAD_EMULE_INTERFACE g_interface = {};

// A new slot in the table must be added here too, or a table lacking it would pass as complete.
bool complete(const KAD_EMULE_INTERFACE& t) {
    return t.tag_list_create != nullptr && t.tag_list_destroy != nullptr && t.tag_list_read_tag != nullptr &&
           t.tag_list_add_u8 != nullptr && t.tag_list_add_u16 != nullptr && t.tag_list_add_u32 != nullptr &&
           t.tag_list_add_u64 != nullptr && t.tag_list_write != nullptr && t.local_tcp_port != nullptr;
}

}  // namespace

int kad_set_emule_interface(const KAD_EMULE_INTERFACE* table) {
    g_interface = table != nullptr ? *table : KAD_EMULE_INTERFACE{};
    return SUCCESS;
}

const KAD_EMULE_INTERFACE* kad_get_emule_interface(void) { return complete(g_interface) ? &g_interface : nullptr; }

u16 kad_local_tcp_port(void) {
    const KAD_EMULE_INTERFACE* t = kad_get_emule_interface();
    // Asks on every call, so no port is cached here.
    return t != nullptr ? t->local_tcp_port() : 0;
}
