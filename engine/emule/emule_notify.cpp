// The server link's notices to the eMule tasks. Engine thread only.

#include "engine/emule/emule_notify.h"

#include "engine/emule/emule_local_peer.h"
#include "platform/errors.h"

namespace {

// Keeps one table of two callbacks and passes the server link's news on through it. An empty slot
// turns its notice into a plain success, so the link also works with no task side registered. A
// client id reaches the local peer even when nobody listens for it.
EMULE_NOTIFY_HANDLERS g_handlers = {};

}  // namespace

void emule_notify_set_handlers(const EMULE_NOTIFY_HANDLERS* handlers) {
    g_handlers = handlers != nullptr ? *handlers : EMULE_NOTIFY_HANDLERS{};
}

int emule_notify_has_handlers(void) { return g_handlers.find_source != nullptr || g_handlers.client_id_change != nullptr; }

int emule_notify_find_source(const u8* file_hash, u32 client_id, u16 port, u32 server_ip, u16 server_port) {
    if (g_handlers.find_source == nullptr) return SUCCESS;
    return g_handlers.find_source(file_hash, client_id, port, server_ip, server_port);
}

int emule_notify_client_id_change(u32 client_id) {
    emule_get_local_peer()->client_id = client_id;
    if (g_handlers.client_id_change == nullptr) return SUCCESS;
    return g_handlers.client_id_change(client_id);
}
