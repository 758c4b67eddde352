// P2P_RESOURCE records, their calls and the P2P row of the resource kinds. Engine thread only.
#include "engine/p2p/p2p_resource.h"

#include <string.h>

#include "engine/connect/resource_kind.h"
#include "engine/p2p/ptl_interface.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/string_util.h"

namespace {

// Keeps peer records in one slab pool and offers them to the connection layer through a table of
// calls. Creation takes a record from the pool, zeroes it, sets up the common head and then copies
// the peer's identity and address in; destruction undoes the head before the record goes back.
// Calls that receive a common RESOURCE pass it through one type check first, so a resource of
// another kind yields a fallback value instead of a wrong cast. The pool must exist before the
// first record is made and outlive the last one.
SLAB* g_pool = nullptr;

// The cast holds because head is the first member of P2P_RESOURCE. Null and resources of another
// type both give null, so callers need one test for both.
P2P_RESOURCE* p2p_of(RESOURCE* resource) {
    if (resource == nullptr || resource->resource_type != RESOURCE_TYPE_P2P) return nullptr;
    return reinterpret_cast<P2P_RESOURCE*>(resource);
}

// One ELF hash step: shift in a byte, then fold the top four bits back and clear them, so the next
// shift loses nothing. For h = 0x0ABCDEF1 and byte 0x10 the sum is 0xABCDEF20, g is 0xA0000000,
// and the result is 0x0BCDEF80.
void elf_step(u32* h, u8 byte) {
    *h = (*h << 4) + byte;
    const u32 g = *h & 0xF0000000u;
    if (g != 0) *h = (*h ^ (g >> 24)) & ~g;
}

// ---- the kind ----

int kind_create(const RESOURCE_PARAM* param, RESOURCE** out) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    return p2p_resource_create(out, param->peer_id, param->gcid, param->file_size, param->capability, param->ip,
                               param->tcp_port, param->udp_port, param->level, param->from, param->priority);
}

int kind_get_hash_value(const RESOURCE_PARAM* param, u32* out) {
    if (param == nullptr || param->peer_id == nullptr) return -1;
    // strnlen stops at PEER_ID_LEN, so an id without a terminator is not read past its end; a
    // shorter id gives a smaller length, which get_peer_hash_value refuses with -1.
    return get_peer_hash_value(param->peer_id, static_cast<u32>(strnlen(param->peer_id, PEER_ID_LEN)), param->ip,
                               param->tcp_port, out);
}

const char* kind_get_peer_id(RESOURCE* resource) {
    P2P_RESOURCE* p = p2p_of(resource);
    // Points into the record itself, so it is valid no longer than the resource.
    return p != nullptr ? p->peer_id : nullptr;
}

int kind_get_address(RESOURCE* resource, u32* ip, u16* tcp_port) {
    P2P_RESOURCE* p = p2p_of(resource);
    // The outputs stay untouched on failure.
    if (p == nullptr || ip == nullptr || tcp_port == nullptr) return -1;
    *ip = p->ip;
    *tcp_port = static_cast<u16>(p->tcp_port);
    return SUCCESS;
}

}  // namespace

// ---- pool and kind ----

int init_p2p_resource_pool(void) {
    // A repeated call keeps the existing pool, and with it the records already handed out.
    if (g_pool != nullptr) return SUCCESS;
    const int ret = mpool_create_slab(sizeof(P2P_RESOURCE), P2P_RESOURCE_POOL_COUNT, 0, &g_pool);
    if (ret != SUCCESS) g_pool = nullptr;
    return yb_pass_up(ret);
}

int uninit_p2p_resource_pool(void) {
    // Records live in the pool's memory, so they have to be destroyed before this.
    if (g_pool != nullptr) mpool_destory_slab(g_pool);
    g_pool = nullptr;
    return SUCCESS;
}

int p2p_resource_register_kind(void) {
    // Zeroed first, so a call without a P2P function stays null in the table.
    RESOURCE_KIND_OPS ops = {};
    ops.create = kind_create;
    ops.destroy = p2p_resource_destroy;
    ops.get_hash_value = kind_get_hash_value;
    ops.compare = compare_peer_resource;
    ops.copy_lack_info = p2p_resource_copy_lack_info;
    ops.get_from = p2p_get_from;
    ops.get_capability = p2p_get_capability;
    ops.get_level = p2p_get_res_level;
    ops.get_priority = p2p_get_res_priority;
    ops.get_peer_id = kind_get_peer_id;
    ops.get_address = kind_get_address;
    ops.get_connect_type = ptl_get_connect_type;
    return rk_register_resource_kind(RESOURCE_TYPE_P2P, &ops);
}

// Registering a null table is how the row is removed.
void p2p_resource_unregister_kind(void) { rk_register_resource_kind(RESOURCE_TYPE_P2P, nullptr); }

// ---- the calls ----

int p2p_resource_create(RESOURCE** out, const char* peer_id, const u8* gcid, u64 file_size, u8 capability, u32 ip,
                        u16 tcp_port, u16 udp_port, u8 level, u8 from, u8 priority) {
    if (out == nullptr || peer_id == nullptr || gcid == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    P2P_RESOURCE* p = nullptr;
    const int ret = mpool_take_record(g_pool, &p);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // The zeroes matter later: the peer id is copied without its terminator, and a short id relies
    // on the cleared bytes behind it. This has to come before init_resource_info, whose work it
    // would otherwise wipe.
    memset(p, 0, sizeof(*p));
    init_resource_info(&p->head, RESOURCE_TYPE_P2P);
    memcpy(p->gcid, gcid, P2P_GCID_SIZE);
    p->file_size = file_size;
    p->ip = ip;
    p->tcp_port = tcp_port;
    p->udp_port = udp_port;
    memcpy(p->peer_id, peer_id, strnlen(peer_id, PEER_ID_LEN));
    p->capability = capability;
    p->level = level;
    p->from = from;
    p->priority = priority;
    // The level is held twice, in the record for p2p_get_res_level and through the common call on
    // the head.
    set_resource_level(&p->head, level);
    *out = &p->head;
    return SUCCESS;
}

int p2p_resource_destroy(RESOURCE** resource) {
    if (resource == nullptr) return -1;
    P2P_RESOURCE* p = p2p_of(*resource);
    if (p == nullptr) return -1;
    // The head is released while the record is still owned; after mpool_free_slip the memory may
    // be given to another resource.
    uninit_resource_info(&p->head);
    mpool_free_slip(g_pool, p);
    *resource = nullptr;
    return SUCCESS;
}

int p2p_resource_copy_lack_info(RESOURCE* target, RESOURCE* source) {
    P2P_RESOURCE* to = p2p_of(target);
    const P2P_RESOURCE* from = p2p_of(source);
    if (to == nullptr || from == nullptr) return 0;
    // Values in the target are overwritten even when already set. GCID, file size and peer id,
    // which decide equality, are left alone, as are from and priority.
    to->ip = from->ip;
    to->tcp_port = from->tcp_port;
    to->udp_port = from->udp_port;
    to->capability = from->capability;
    to->level = from->level;
    return 1;
}

int compare_peer_resource(RESOURCE* a, RESOURCE* b) {
    const P2P_RESOURCE* x = p2p_of(a);
    const P2P_RESOURCE* y = p2p_of(b);
    if (x == nullptr || y == nullptr) return 0;
    // Address and ports play no part, so one peer seen at two addresses with the same file counts
    // as the same resource.
    return memcmp(x->gcid, y->gcid, P2P_GCID_SIZE) == 0 && x->file_size == y->file_size &&
                   yb_strnicmp(x->peer_id, y->peer_id, PEER_ID_LEN) == 0
               ? 1
               : 0;
}

u8 p2p_get_res_level(RESOURCE* resource) {
    const P2P_RESOURCE* p = p2p_of(resource);
    return p != nullptr ? p->level : 0;
}

u8 p2p_get_res_priority(RESOURCE* resource) {
    const P2P_RESOURCE* p = p2p_of(resource);
    return p != nullptr ? p->priority : 0;
}

u8 p2p_get_capability(RESOURCE* resource) {
    const P2P_RESOURCE* p = p2p_of(resource);
    return p != nullptr ? p->capability : 0;
}

u32 p2p_get_from(RESOURCE* resource) {
    const P2P_RESOURCE* p = p2p_of(resource);
    // Zero is not used as the fallback here; a separate P2P_FROM value marks the foreign type.
    return p != nullptr ? p->from : static_cast<u32>(P2P_FROM_NOT_P2P);
}

int get_peer_hash_value(const char* peer_id, u32 length, u32 ip, u16 port, u32* out) {
    if (peer_id == nullptr || length != PEER_ID_LEN || out == nullptr) return -1;
    u32 h = 0;
    for (u32 i = 0; i < PEER_ID_LEN; ++i) elf_step(&h, static_cast<u8>(peer_id[i]));
    // The address is hashed in memory order, not by shifting the number.
    u8 address[4];
    memcpy(address, &ip, 4);
    for (u8 byte : address) elf_step(&h, byte);
    // Just the low byte counts: port 8080 is 0x1F90 and adds 0x90, so ports 256 apart hash alike.
    elf_step(&h, static_cast<u8>(port & 0xFF));
    *out = h & 0x7FFFFFFFu;
    return SUCCESS;
}
