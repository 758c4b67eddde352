// The per-RESOURCE_TYPE kind tables, the calls that dispatch through them, and the engine core's
// resource access table built on both.
#include "engine/connect/resource_kind.h"

#include "engine/connect/connect_manager_query.h"
#include "engine/connect/kind_registry.h"
#include "engine/data/task_record.h"

namespace {

// Routes a call on a source to the function its protocol registered, and gives a neutral answer
// when there is none. The registry g_kinds is the one shared state: registration fills it, and
// later calls look the slot up afresh by resource type. Sources are passed through slot_of,
// P2P-only questions through ask_p2p, and calls made before a source exists go to the registry by
// type. The table for the engine core sits on top, adapting signatures and narrowing some
// questions to one type.
KindRegistry<RESOURCE_KIND_OPS, RK_FIRST_TYPE, RK_LAST_TYPE> g_kinds;

// The slot of the resource's kind, null when the resource, kind or slot is missing.
template <typename Slot>
Slot slot_of(const RESOURCE* resource, Slot RESOURCE_KIND_OPS::*slot) {
    // The member pointer names which field of the ops table to fetch, so this one lookup serves
    // slots of any signature.
    return resource == nullptr ? nullptr : g_kinds.slot(resource->resource_type, slot);
}

// A P2P question: the slot's answer for an own P2P peer, else `other`.
template <typename Result>
Result ask_p2p(RESOURCE* resource, Result (*RESOURCE_KIND_OPS::*slot)(RESOURCE*), Result other) {
    // The type is tested before the lookup, so another kind that happens to fill the same slot is
    // still not asked.
    if (resource == nullptr || resource->resource_type != RESOURCE_TYPE_P2P) return other;
    auto op = slot_of(resource, slot);
    return op == nullptr ? other : op(resource);
}

}  // namespace

int rk_register_resource_kind(i32 resource_type, const RESOURCE_KIND_OPS* ops) {
    return g_kinds.set(resource_type, ops);
}

const RESOURCE_KIND_OPS* rk_get_resource_kind(i32 resource_type) { return g_kinds.get(resource_type); }

// The type is passed separately because there is no resource yet to read it from. Without a create
// slot, out is not touched.
int rk_resource_create(i32 resource_type, const RESOURCE_PARAM* param, RESOURCE** out) {
    auto op = g_kinds.slot(resource_type, &RESOURCE_KIND_OPS::create);
    return op == nullptr ? -1 : op(param, out);
}

int rk_resource_destroy(RESOURCE** resource) {
    // Both levels may be null: a null resource is caught here, a null *resource inside slot_of.
    // The slot receives the caller's pointer variable itself, which lets it clear it.
    auto op = resource == nullptr ? nullptr : slot_of(*resource, &RESOURCE_KIND_OPS::destroy);
    return op == nullptr ? -1 : op(resource);
}

int rk_get_hash_value(i32 resource_type, const RESOURCE_PARAM* param, u32* out) {
    auto op = g_kinds.slot(resource_type, &RESOURCE_KIND_OPS::get_hash_value);
    return op == nullptr ? -1 : op(param, out);
}

int rk_resource_compare(RESOURCE* a, RESOURCE* b) {
    // A compare slot gets two records of its own kind, so mixed types must stop here. After that
    // the slot of a speaks for both.
    if (a == nullptr || b == nullptr || a->resource_type != b->resource_type) return 0;
    auto op = slot_of(a, &RESOURCE_KIND_OPS::compare);
    return op == nullptr ? 0 : op(a, b);
}

int rk_resource_copy_lack_info(RESOURCE* target, RESOURCE* source) {
    // The slot is handed both records as own P2P peers, so each type is checked. A result of 0 can
    // mean unsuitable arguments, a missing slot or the slot's own answer.
    if (target == nullptr || source == nullptr || target->resource_type != RESOURCE_TYPE_P2P ||
        source->resource_type != RESOURCE_TYPE_P2P)
        return 0;
    auto op = slot_of(target, &RESOURCE_KIND_OPS::copy_lack_info);
    return op == nullptr ? 0 : op(target, source);
}

u32 rk_p2p_get_from(RESOURCE* resource) {
    // The result type is spelled out because the fallback is an enumerator while the slot returns
    // u32, and deduction from both would conflict. The same holds for the u8 calls with their int
    // 0 and for the nullptr of rk_p2p_get_peer_id.
    return ask_p2p<u32>(resource, &RESOURCE_KIND_OPS::get_from, RK_FROM_NOT_P2P);
}
u8 rk_p2p_get_capability(RESOURCE* resource) { return ask_p2p<u8>(resource, &RESOURCE_KIND_OPS::get_capability, 0); }
u8 rk_p2p_get_res_level(RESOURCE* resource) { return ask_p2p<u8>(resource, &RESOURCE_KIND_OPS::get_level, 0); }
u8 rk_p2p_get_res_priority(RESOURCE* resource) { return ask_p2p<u8>(resource, &RESOURCE_KIND_OPS::get_priority, 0); }

int rk_resource_get_file_name(RESOURCE* resource, char* out, u32 size, int force) {
    // No type test is needed: a kind that leaves this slot null answers 0, and out is then not
    // written.
    auto op = slot_of(resource, &RESOURCE_KIND_OPS::get_file_name);
    return op == nullptr ? 0 : op(resource, out, size, force);
}

int rk_resource_is_origin(RESOURCE* resource) {
    auto op = slot_of(resource, &RESOURCE_KIND_OPS::is_origin);
    return op == nullptr ? 0 : op(resource);
}

int rk_resource_is_nimbo(RESOURCE* resource) {
    auto op = slot_of(resource, &RESOURCE_KIND_OPS::is_nimbo);
    return op == nullptr ? 0 : op(resource);
}

int rk_resource_is_support_range(RESOURCE* resource) {
    auto op = slot_of(resource, &RESOURCE_KIND_OPS::is_support_range);
    // A 0 also covers a kind without the slot, so read it as "not known to support ranges", not as
    // a refusal by the server.
    return op == nullptr ? 0 : op(resource);
}

int rk_resource_get_host(RESOURCE* resource, char* out, u32 size) {
    auto op = slot_of(resource, &RESOURCE_KIND_OPS::get_host);
    return op == nullptr ? 0 : op(resource, out, size);
}

const char* rk_p2p_get_peer_id(RESOURCE* resource) {
    return ask_p2p<const char*>(resource, &RESOURCE_KIND_OPS::get_peer_id, nullptr);
}

int rk_p2p_get_address(RESOURCE* resource, u32* ip, u16* tcp_port) {
    // Repeats the guard of ask_p2p, whose slot signature has no room for the two out-pointers.
    // Returning before the call leaves ip and tcp_port as they were.
    if (resource == nullptr || resource->resource_type != RESOURCE_TYPE_P2P) return -1;
    auto op = slot_of(resource, &RESOURCE_KIND_OPS::get_address);
    return op == nullptr ? -1 : op(resource, ip, tcp_port);
}

u32 rk_p2p_get_connect_type(u8 capability) {
    auto op = g_kinds.slot(RESOURCE_TYPE_P2P, &RESOURCE_KIND_OPS::get_connect_type);
    return op == nullptr ? static_cast<u32>(PTL_CONNECT_UNKNOWN) : op(capability);
}

// ---- The data side's resource access table ----

namespace {

// These adapters only bridge the signed fields of the head and the unsigned types of the core's
// slots. The resource must not be null, as the accessors read it directly.
u32 core_get_type(RESOURCE* resource) { return static_cast<u32>(get_resource_type(resource)); }
u32 core_get_state(RESOURCE* resource) { return static_cast<u32>(get_resource_state(resource)); }
int core_set_state(RESOURCE* resource, u32 state) { return set_resource_state(resource, static_cast<i32>(state)); }
// The core asks for an HTTP or FTP name through the slot of that type only.
int core_http_file_name(RESOURCE* resource, char* out, u32 size, int force) {
    // FTP sources may fill the same get_file_name slot, so without this test the core's HTTP
    // question would also return FTP names.
    if (get_resource_type(resource) != RESOURCE_TYPE_HTTP) return 0;
    return rk_resource_get_file_name(resource, out, size, force);
}
int core_ftp_file_name(RESOURCE* resource, char* out, u32 size, int force) {
    if (get_resource_type(resource) != RESOURCE_TYPE_FTP) return 0;
    return rk_resource_get_file_name(resource, out, size, force);
}
// A P2SP task record starts with its TASK head.
int core_excellent_file_name(P2SP_TASK* task, char* out, u32 size) {
    CONNECT_MANAGER* manager = task == nullptr ? nullptr : reinterpret_cast<TASK*>(task)->connect_manager;
    return manager == nullptr ? 0 : cm_get_excellent_filename(manager, out, size);
}
int core_http_is_origin(RESOURCE* resource) {
    // An FTP source gives 0 here even when its own is_origin slot would say 1.
    return get_resource_type(resource) == RESOURCE_TYPE_HTTP ? rk_resource_is_origin(resource) : 0;
}

// The entries are matched by position, so their order must follow the members of
// CORRECT_RESOURCE_INTERFACE. Type and state share a signature, as do the HTTP and FTP name calls,
// so swapping either pair would still compile and give wrong answers.
const CORRECT_RESOURCE_INTERFACE kCoreTable = {
    core_get_type,       core_get_state,  core_set_state,        inc_resource_error_times, core_http_file_name,
    core_ftp_file_name,  core_excellent_file_name, rk_p2p_get_from, rk_p2p_get_capability, core_http_is_origin,
};

}  // namespace

const CORRECT_RESOURCE_INTERFACE* rk_core_resource_interface(void) { return &kCoreTable; }
