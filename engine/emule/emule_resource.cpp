// eMule sources: their records and the kind table the connect manager reaches them through. Engine
// thread only.
#include "engine/emule/emule_resource.h"

#include <string.h>

#include "engine/connect/resource_kind.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

int kind_create(const RESOURCE_PARAM* param, RESOURCE** out);
int kind_destroy(RESOURCE** resource);
int kind_hash(const RESOURCE_PARAM* param, u32* out);

}  // namespace

// The ports and addresses are stored as given, with no range check or byte swapping, so the caller
// supplies the byte orders the struct declares.
int emule_resource_create(EMULE_RESOURCE** out, u32 client_id, u16 port, u32 server_ip, u16 server_port) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(EMULE_RESOURCE), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* resource = static_cast<EMULE_RESOURCE*>(block);
    // Clears user_hash too, which no argument sets; it has to come before init_resource_info,
    // whose work it would otherwise wipe.
    memset(resource, 0, sizeof *resource);
    init_resource_info(&resource->head, RESOURCE_TYPE_EMULE);
    resource->client_id = client_id;
    resource->port = port;
    resource->server_ip = server_ip;
    resource->server_port = server_port;
    *out = resource;
    return SUCCESS;
}

int emule_resource_destroy(RESOURCE* resource) {
    // The type is checked before anything is released, so on -1 the caller still owns the
    // resource.
    if (resource == nullptr || resource->resource_type != RESOURCE_TYPE_EMULE) return -1;
    uninit_resource_info(resource);
    yb_free(resource);
    return SUCCESS;
}

int emule_get_peer_hash_value(u32 client_id, u16 port, u32* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    u8 bytes[6];
    memcpy(bytes, &client_id, 4);
    bytes[4] = 0;
    bytes[5] = static_cast<u8>(port & 0xFF);
    u32 h = 0;
    // Client id bytes 1, 2, 3, 4 and port 0x1236 give 0x1234 after four steps, 0x12340 after the
    // zero byte and 0x123436 at the end. Port 0x2236 gives the same key, so a match still needs
    // compare_emule_resource.
    for (u8 b : bytes) h = (h << 4) + b;
    *out = h & 0x7FFFFFFFu;
    return SUCCESS;
}

int compare_emule_resource(RESOURCE* a, RESOURCE* b) {
    // The types must be checked before the casts below; a null or a source of another kind counts
    // as different.
    if (a == nullptr || b == nullptr || a->resource_type != RESOURCE_TYPE_EMULE || b->resource_type != RESOURCE_TYPE_EMULE)
        return 0;
    const auto* x = reinterpret_cast<const EMULE_RESOURCE*>(a);
    const auto* y = reinterpret_cast<const EMULE_RESOURCE*>(b);
    return x->client_id == y->client_id && x->port == y->port && x->server_ip == y->server_ip &&
                   x->server_port == y->server_port
               ? 1
               : 0;
}

int emule_resource_register_kind(void) {
    // Slots not assigned below stay null.
    RESOURCE_KIND_OPS ops = {};
    ops.create = kind_create;
    ops.destroy = kind_destroy;
    ops.get_hash_value = kind_hash;
    ops.compare = compare_emule_resource;
    return rk_register_resource_kind(RESOURCE_TYPE_EMULE, &ops);
}

void emule_resource_unregister_kind(void) { rk_register_resource_kind(RESOURCE_TYPE_EMULE, nullptr); }

namespace {

int kind_create(const RESOURCE_PARAM* param, RESOURCE** out) {
    // A local takes the result, so *out is left untouched on failure.
    EMULE_RESOURCE* resource = nullptr;
    int ret = emule_resource_create(&resource, param->client_id, param->tcp_port, param->server_ip, param->server_port);
    if (ret != SUCCESS) return ret;
    *out = &resource->head;
    return SUCCESS;
}

int kind_destroy(RESOURCE** resource) {
    int ret = emule_resource_destroy(*resource);
    // The caller's pointer is cleared only once the record is freed; after a refusal it still
    // points at the live resource.
    if (ret == SUCCESS) *resource = nullptr;
    return ret;
}

// The server fields play no part in the key, so sources differing only there collide and are told
// apart by the compare.
int kind_hash(const RESOURCE_PARAM* param, u32* out) { return emule_get_peer_hash_value(param->client_id, param->tcp_port, out); }

}  // namespace
