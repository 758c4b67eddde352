// The adders of every source kind with their duplicate rules, caps and report counters, the
// incoming-peer takeover, and the destruction of a source.
#include "engine/connect/connect_manager_sources.h"

#include <string.h>

#include <initializer_list>

#include "engine/connect/connect_manager_cycle.h"
#include "engine/connect/connect_manager_pipes.h"
#include "engine/connect/connect_manager_query.h"
#include "engine/connect/connect_manager_setting.h"
#include "engine/connect/global_connect_manager.h"
#include "engine/data/engine_errors.h"
#include "engine/data/task_record.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/net_info.h"
#include "platform/peer_id.h"
#include "platform/url.h"
#include "platform/url_coding.h"

namespace {

// Turns described servers and peers into resources and links them into a connect manager's lists,
// and takes them out again. An adder finds the manager for the file index, computes a key, rejects
// keys that are live or already destroyed, checks switches and caps, then creates and keeps the
// resource. Ordinary sources are counted in res_num and globally; sources in the CDN list are not,
// and several of those get a pipe at once. An incoming peer replaces its idle copies and goes
// straight to the using list. Destroying a source moves its key to the destroyed map, so it is not
// added again.
constexpr u32 kLowIdLimit = 0x1000000;  // eMule client ids below it need a server to be reached
constexpr u8 kCdnPriority = 255;
constexpr char kZeroPeerId[] = "0000000000000000";

// Null unless a test has set one; it sees each call that reaches its adder's main path, including
// calls that are then refused.
CM_PEER_ADD_OBSERVER g_peer_add_observer = nullptr;

void observe_peer(CM_PEER_ADDER adder, u32 ip, u16 tcp_port, u8 from) {
    if (g_peer_add_observer != nullptr) g_peer_add_observer(adder, ip, tcp_port, from);
}

// A caller's URL or referer copied, terminated, with its scheme lower-cased for the key.
class UrlCopy {
public:
    // Copying is forbidden because the destructor frees the buffer: two objects with the same
    // pointer would free it twice.
    UrlCopy() = default;
    UrlCopy(const UrlCopy&) = delete;
    UrlCopy& operator=(const UrlCopy&) = delete;
    ~UrlCopy() { yb_free(text_); }
    // To be called once per object; a second call would replace text_ without freeing the first
    // block.
    int take(const char* text, u32 length);
    const char* text() const { return text_; }
    u32 length() const { return length_; }

private:
    char* text_ = nullptr;
    u32 length_ = 0;
};

// The maps store pointer-sized keys, so the 32-bit hash itself is stored as the pointer value.
// Nothing is allocated for a key and the pointer must not be dereferenced.
void* key_word(u32 key) { return reinterpret_cast<void*>(static_cast<uintptr_t>(key)); }
bool map_has_key(MAP* map, u32 key);
bool server_known(CONNECT_MANAGER* manager, u32 key);
bool peer_known(CONNECT_MANAGER* manager, u32 key);
bool at_global_cap(const CONNECT_MANAGER* manager);
i32 server_kind_of(u32 url_type);

// A URL source in the making: the manager it goes to, the copies, the key and the kind.
struct ServerSource {
    // Borrowed, and possibly a sub manager: lists, maps and counters of the new source belong to
    // this one and not to the manager the caller passed.
    CONNECT_MANAGER* target = nullptr;
    UrlCopy url, referer;
    u32 key = 0;
    u32 url_type = 0;
    i32 kind = 0;  // RESOURCE_TYPE_HTTP or _FTP; 0 for a scheme no server source speaks
    // The creator's parameters: the URL, and for HTTP the referer.
    RESOURCE_PARAM param() const;
};
// What every URL adder does first: the manager of the index (7171 without one), the copies and
// the key (ERR_INVALID_ARGUMENT without URL), then 7172 when the key is live or destroyed.
int begin_server_source(CONNECT_MANAGER* manager, i32 file_index, const char* url, u32 url_length,
                        const char* referer, u32 referer_length, ServerSource* out);
RESOURCE_PARAM p2p_param(const char* peer_id, const u8* gcid, u64 file_size, u8 capability, u32 ip, u16 tcp_port,
                         u16 udp_port, u8 level, u8 from, u8 priority);
int keep_counted(CONNECT_MANAGER* manager, MAP* map, LIST* list, LIST_NODE* before, u32 key, RESOURCE* resource);
int keep_in_cdn_list(CONNECT_MANAGER* manager, MAP* map, u32 key, RESOURCE* resource);
void destroy_by_kind(RESOURCE* resource);
LIST_NODE* idle_peer_position(CONNECT_MANAGER* manager, u32 product);
bool cdn_pipe_due(const CONNECT_MANAGER* manager, u32 from, u8 given_capability);
void raise_to(u32* counter, u32 value);
int take_over_first_equal(CONNECT_MANAGER* manager, LIST* list, RESOURCE* resource);
int move_key_to_destroyed(MAP* live, MAP* destroyed, RESOURCE* resource);
void count_peer(CM_REPORT_COUNTERS* report, u8 capability, u32 from, bool valid);

}  // namespace

// ---- Server sources ----

int cm_add_origin_server_resource(CONNECT_MANAGER* manager, i32 file_index, const char* url, u32 url_length,
                                  const char* referer, u32 referer_length, RESOURCE** out) {
    // Cleared first because several paths return SUCCESS without a source (no manager for the
    // index, servers switched off); a caller that needs the origin must test *out and not the
    // result alone.
    if (out != nullptr) *out = nullptr;
    ServerSource s;
    int ret = begin_server_source(manager, file_index, url, url_length, referer, referer_length, &s);
    if (ret == CM_ERR_NO_SUB_MANAGER) return SUCCESS;
    if (ret != SUCCESS) return ret;
    if (!cm_is_enable_server_res(s.url_type)) return SUCCESS;
    // Counts the attempt before the scheme and creation checks, so a source that fails below is
    // still in this counter.
    s.target->report.server_res_added++;
    // Reached because cm_is_enable_server_res lets unknown schemes pass. For the origin that is an
    // error to report, while cm_add_server_resource_ex drops such a URL silently.
    if (s.kind == 0) return KX_ERR_BAD_URL;

    // The parameters only point into the copies held by s, so s has to live until the resource is
    // created.
    RESOURCE_PARAM param = s.param();
    param.is_origin = 1;
    RESOURCE* resource = nullptr;
    ret = rk_resource_create(s.kind, &param, &resource);
    if (ret != SUCCESS) return yb_pass_up(ret);
    ret = keep_counted(s.target, &s.target->server_hash_map, &s.target->idle_server_res_list, nullptr, s.key, resource);
    if (ret != SUCCESS) return ret;
    // Set only once the source is kept: when keeping fails, keep_counted has already destroyed the
    // resource and origin_res would dangle. cm_destroy_res clears the pointer again.
    s.target->origin_res = resource;
    if (out != nullptr) *out = resource;
    // Starts on the caller's manager, not on the target, and its result is dropped: the origin
    // stays added whatever becomes of the first pipes.
    cm_create_pipes(manager);
    return SUCCESS;
}

int cm_add_server_resource_ex(CONNECT_MANAGER* manager, i32 file_index, const char* url, u32 url_length,
                              const char* referer, u32 referer_length, i32 kind, TASK* task, u32 relation_flag,
                              u32 relation_index) {
    // The CDN adder has its own cap and list, so the task and relation arguments are not used on
    // this path.
    if (kind == RESOURCE_TYPE_CDN_SERVER)
        return cm_add_cdn_server_resource(manager, file_index, url, url_length, referer, referer_length);
    ServerSource s;
    int ret = begin_server_source(manager, file_index, url, url_length, referer, referer_length, &s);
    if (ret == CM_ERR_NO_SUB_MANAGER) return SUCCESS;
    if (ret != SUCCESS) return ret;
    // Refusals by cap or switch count as success: extra sources are optional, and a caller gets an
    // error only for a bad URL, a duplicate, or a failure to copy, hash or keep.
    if (at_global_cap(s.target) || !cm_is_enable_server_res(s.url_type)) return SUCCESS;
    s.target->report.server_res_added++;

    RESOURCE_PARAM param = s.param();
    // A relation needs the block mapping that is filled in below for HTTP, so an FTP URL given as
    // a relation is dropped.
    if (s.kind == 0 || (s.kind == RESOURCE_TYPE_FTP && relation_flag)) return SUCCESS;
    if (s.kind == RESOURCE_TYPE_HTTP && relation_flag) {
        CM_RELATION_FILE relation = {};
        // Without the relation record the source's blocks could not be mapped to this file, so it
        // is dropped rather than added as a plain copy.
        if (cm_p2sp_get_relation_file(task, relation_index, &relation) != SUCCESS) return SUCCESS;
        param.is_relation = 1;
        param.relation_block_count = relation.block_count;
        param.relation_blocks = relation.blocks;
        param.relation_file_size = relation.file_size;
    }
    RESOURCE* resource = nullptr;
    if (rk_resource_create(s.kind, &param, &resource) != SUCCESS) return SUCCESS;
    return keep_counted(s.target, &s.target->server_hash_map, &s.target->idle_server_res_list, nullptr, s.key,
                        resource);
}

int cm_add_server_resource(CONNECT_MANAGER* manager, i32 file_index, const char* url, u32 url_length,
                           const char* referer, u32 referer_length, i32 kind) {
    return cm_add_server_resource_ex(manager, file_index, url, url_length, referer, referer_length, kind, nullptr, 0, 0);
}

int cm_add_cdn_server_resource(CONNECT_MANAGER* manager, i32 file_index, const char* url, u32 url_length,
                               const char* referer, u32 referer_length) {
    ServerSource s;
    int ret = begin_server_source(manager, file_index, url, url_length, referer, referer_length, &s);
    // Unlike the ordinary adder this one passes the missing sub manager on to the caller.
    if (ret != SUCCESS) return ret;
    if (!cm_is_enable_server_res(s.url_type)) return SUCCESS;
    // The cap compares the whole CDN list, peers included: with a cap of 6 and four servers plus
    // two peers listed, the next server is refused. cm_add_cdn_peer_resource counts only sources
    // with the same from code.
    if (list_size(&s.target->cdn_res_list) >= cm_cdn_res_num() || s.kind == 0) return SUCCESS;

    RESOURCE_PARAM param = s.param();
    RESOURCE* resource = nullptr;
    if (rk_resource_create(s.kind, &param, &resource) != SUCCESS) return SUCCESS;
    set_resource_level(resource, RESOURCE_LEVEL_SERVICE);
    ret = keep_in_cdn_list(s.target, &s.target->server_hash_map, s.key, resource);
    if (ret != SUCCESS) return ret;
    // A high-water mark kept on the manager the caller passed, even when the source went to a sub
    // manager.
    raise_to(&manager->report.max_cdn_res_num, list_size(&s.target->cdn_res_list));
    // Outside CDN mode the source just waits in the list.
    return s.target->cdn_mode ? cm_create_single_cdn_pipe(s.target, resource) : SUCCESS;
}

int cm_add_nimbo_server_resource(CONNECT_MANAGER* manager, i32 file_index, const char* url, u32 url_length,
                                 const char* referer, u32 referer_length, const char* cookie, u32 cookie_length,
                                 u32 level) {
    ServerSource s;
    int ret = begin_server_source(manager, file_index, url, url_length, referer, referer_length, &s);
    if (ret != SUCCESS) return ret;

    RESOURCE_PARAM param = s.param();
    RESOURCE* resource = nullptr;
    // Neither the server switches nor the CDN cap are asked on this path. The cookie and the level
    // apply to HTTP only, and a failed creation is reported for HTTP but swallowed for FTP.
    if (s.kind == RESOURCE_TYPE_HTTP) {
        param.is_nimbo = 1;
        param.cookie = cookie;
        param.cookie_length = cookie_length;
        ret = rk_resource_create(s.kind, &param, &resource);
        if (ret != SUCCESS) return yb_pass_up(ret);
        set_resource_level(resource, level);
    } else if (s.kind == RESOURCE_TYPE_FTP) {
        if (rk_resource_create(s.kind, &param, &resource) != SUCCESS) return SUCCESS;
    } else {
        return SUCCESS;
    }
    ret = keep_in_cdn_list(s.target, &s.target->server_hash_map, s.key, resource);
    if (ret != SUCCESS) return ret;
    // Opens the pipe whatever cdn_mode says, in contrast to cm_add_cdn_server_resource.
    return cm_create_single_cdn_pipe(s.target, resource);
}

// ---- Peer sources ----

int cm_add_active_peer_resource(CONNECT_MANAGER* manager, i32 file_index, const char* peer_id, const u8* gcid,
                                u64 file_size, u8 capability, u32 ip, u16 tcp_port, u16 udp_port, u8 level, u8 from,
                                u8 priority) {
    // Decided before anything is keyed or counted, so such a peer is never in the ordinary idle
    // list through this call. The given priority is dropped, as the CDN adder uses its own.
    if (from == P2P_FROM_PARTNER_CDN || from == P2P_FROM_VIP_HUB || is_cdn(capability))
        return cm_add_cdn_peer_resource(manager, file_index, peer_id, gcid, file_size, capability, ip, tcp_port,
                                        udp_port, level, from);
    // Placed after the redirect so that a redirected peer is observed once, by the CDN adder.
    observe_peer(CM_PEER_ADDER_ACTIVE, ip, tcp_port, from);
    CONNECT_MANAGER* target = nullptr;
    if (cm_get_sub_connect_manager(manager, file_index, &target) != SUCCESS) return SUCCESS;
    RESOURCE_PARAM param = p2p_param(peer_id, gcid, file_size, capability, ip, tcp_port, udp_port, level, from, priority);
    u32 key = 0;
    if (rk_get_hash_value(RESOURCE_TYPE_P2P, &param, &key) != SUCCESS) return SUCCESS;
    // Tested before the switches and the cap, so a known peer is reported as a duplicate even
    // while peers are switched off. The destroyed map counts as known too, which keeps a peer that
    // was given up from coming back with the next peer list.
    if (peer_known(target, key)) return CM_ERR_PEER_RES_EXISTS;
    if (!cm_is_enable_peer_res(target, capability) || at_global_cap(target)) return SUCCESS;
    cm_add_peer_res_report_para(target, capability, from);
    RESOURCE* resource = nullptr;
    if (rk_resource_create(RESOURCE_TYPE_P2P, &param, &resource) != SUCCESS) return SUCCESS;
    // Widened before the multiplication; the largest product, 255 x 255 = 65025, fits easily.
    LIST_NODE* before = idle_peer_position(target, static_cast<u32>(level) * priority);
    return keep_counted(target, &target->peer_hash_map, &target->idle_peer_res_list, before, key, resource);
}

int cm_add_cdn_peer_resource(CONNECT_MANAGER* manager, i32 file_index, const char* peer_id, const u8* gcid,
                             u64 file_size, u8 capability, u32 ip, u16 tcp_port, u16 udp_port, u8 level, u8 from) {
    observe_peer(CM_PEER_ADDER_CDN, ip, tcp_port, from);
    // Takes effect even when the peer itself is refused by the switches below.
    if (from == P2P_FROM_ASSIST) cm_set_use_pcres(manager, 1);
    if (!cm_is_enable_peer_download() || !cm_is_enable_p2p_download()) return SUCCESS;
    CONNECT_MANAGER* target = nullptr;
    int ret = cm_get_sub_connect_manager(manager, file_index, &target);
    write_urgent_to_file("cm_add_cdn_peer_resource, cm_get_sub_connect_manager ret_val = %d", ret);
    if (ret != SUCCESS) return SUCCESS;
    // The cap holds per from code: with a cap of 6, six peers from one origin do not stop a peer
    // from another.
    if (cm_get_cdn_peer_count(&target->cdn_res_list, from) >= cm_cdn_res_num()) return SUCCESS;
    // CDN peers have no key in the hash maps, so the duplicate test goes through the list by
    // address and port.
    if (cm_is_cdn_peer_res_exist(target, ip, tcp_port)) return CM_ERR_PEER_RES_EXISTS;

    char id[PEER_ID_SIZE] = {};
    u8 peer_capability = capability;
    if (from == P2P_FROM_CDN || from == P2P_FROM_NIMBO) {
        // Overrides what the caller said about the peer. The report counter and the resource use
        // this changed copy, while cdn_pipe_due below still gets the capability as given.
        set_peer_capability(&peer_capability, 0, 1, 0, 1, 1, 0, 0);
        memcpy(id, kZeroPeerId, PEER_ID_LEN);
    } else if (peer_id != nullptr) {
        // strncpy writes no terminator when peer_id has PEER_ID_LEN characters or more; the
        // zero-filled buffer stands in for it.
        strncpy(id, peer_id, PEER_ID_LEN);
    }
    cm_add_peer_res_report_para(target, peer_capability, from);
    RESOURCE_PARAM param =
        p2p_param(id, gcid, file_size, peer_capability, ip, tcp_port, udp_port, level, from, kCdnPriority);
    RESOURCE* resource = nullptr;
    if (rk_resource_create(RESOURCE_TYPE_P2P, &param, &resource) != SUCCESS) return SUCCESS;
    set_resource_level(resource, RESOURCE_LEVEL_SERVICE);
    // A null map means no key is stored, matching the list-based duplicate test above.
    ret = keep_in_cdn_list(target, nullptr, 0, resource);
    if (ret != SUCCESS) return ret;
    if (from == P2P_FROM_VIP_HUB)
        raise_to(&manager->report.max_cdn_res_num, cm_get_cdn_peer_count(&target->cdn_res_list, P2P_FROM_VIP_HUB));
    if (cdn_pipe_due(target, from, capability)) {
        ret = cm_create_single_cdn_pipe(target, resource);
        // The source stays in the CDN list although the caller gets an error: it was kept before
        // its pipe was tried.
        if (ret != SUCCESS) return ret;
    }
    // The task's ordinary pipes to what is now a CDN peer would fetch the same data twice.
    cm_destroy_all_pipes_fileter(manager, cm_filter_pipes_res_exist_cdnres);
    return SUCCESS;
}

void cm_set_peer_add_observer_for_test(CM_PEER_ADD_OBSERVER observer) { g_peer_add_observer = observer; }

int cm_add_bt_resource(CONNECT_MANAGER* manager, u32 ip, u16 port, const u8* info_hash) {
    RESOURCE_PARAM param = {};
    param.ip = ip;
    param.tcp_port = port;
    param.info_hash = info_hash;
    u32 key = 0;
    if (rk_get_hash_value(RESOURCE_TYPE_BT, &param, &key) != SUCCESS) return SUCCESS;
    if (peer_known(manager, key)) return CM_ERR_BT_RES_EXISTS;
    // The duplicate test above needs no manager lookup: BitTorrent and eMule sources go to exactly
    // the manager passed in.
    if (!cm_is_enable_bt_download() || at_global_cap(manager)) return SUCCESS;
    RESOURCE* resource = nullptr;
    if (rk_resource_create(RESOURCE_TYPE_BT, &param, &resource) != SUCCESS) return SUCCESS;
    return keep_counted(manager, &manager->peer_hash_map, &manager->idle_peer_res_list, nullptr, key, resource);
}

int cm_add_emule_resource(CONNECT_MANAGER* manager, u32 client_id, u16 port, u32 server_ip, u16 server_port) {
    // Stricter than at_global_cap: once the global layer wants no more sources, eMule ones are
    // refused even for a manager that has few.
    if (!gcm_is_need_more_res()) return SUCCESS;
    // Ids below 0x1000000 (16777216) are reached through their server, so without its address and
    // port the source could never be connected.
    if (client_id < kLowIdLimit && (server_port == 0 || server_ip == 0)) return SUCCESS;
    RESOURCE_PARAM param = {};
    param.client_id = client_id;
    param.tcp_port = port;
    param.server_ip = server_ip;
    param.server_port = server_port;
    u32 key = 0;
    int ret = rk_get_hash_value(RESOURCE_TYPE_EMULE, &param, &key);
    if (ret != SUCCESS) return yb_pass_up(ret);
    if (peer_known(manager, key)) return CM_ERR_EMULE_RES_EXISTS;
    RESOURCE* resource = nullptr;
    ret = rk_resource_create(RESOURCE_TYPE_EMULE, &param, &resource);
    if (ret != SUCCESS) return yb_pass_up(ret);
    return keep_counted(manager, &manager->peer_hash_map, &manager->idle_peer_res_list, nullptr, key, resource);
}

// The caller keeps ownership of resource and pipe on every error, since nothing here destroys
// them. On success both are linked into the target, without a key in peer_hash_map.
int cm_add_passive_peer(CONNECT_MANAGER* manager, i32 file_index, RESOURCE* resource, DATA_PIPE* pipe) {
    if (!cm_is_enable_peer_download() || !cm_is_enable_p2p_download()) return CM_ERR_PEER_REFUSED;
    if (manager == nullptr) return CM_ERR_NO_SUB_MANAGER;
    CONNECT_MANAGER* target = nullptr;
    if (cm_is_origin_mode(manager) || cm_get_sub_connect_manager(manager, file_index, &target) != SUCCESS)
        return CM_ERR_PEER_REFUSED;
    if (at_global_cap(target)) return CM_ERR_PEER_REFUSED;
    // Has to run before the new peer is linked: it refuses a peer we are already connected to and
    // removes older copies, so that the same peer is not counted twice.
    int ret = cm_handle_passive_peer(target, resource);
    if (ret != SUCCESS) return ret;

    ret = list_push(&target->using_peer_res_list, resource);
    if (ret != SUCCESS) return yb_pass_up(ret);
    ret = list_push(&target->working_peer_pipe_list, pipe);
    if (ret != SUCCESS) {
        // The push above appended at the tail, so the list's prev is exactly the entry to undo.
        list_erase(&target->using_peer_res_list, target->using_peer_res_list.prev);
        return yb_pass_up(ret);
    }
    // From here nothing can fail, which is why the pointers, the counters and the global
    // registration come after both list pushes: no error path has to undo them.
    dp_set_pipe_interface(pipe, &target->pipe_interface);
    pipe->resource = resource;
    pipe->data_manager = target->owner;
    target->res_num++;
    target->pipe_num++;
    resource->pipe_num++;
    gcm_register_pipe(target, pipe);
    gcm_register_working_pipe(target, pipe);
    gcm_add_res_num();
    return SUCCESS;
}

// Looks at the pipes first because those decide whether the peer is refused; the idle copies are
// touched only once it is accepted.
int cm_handle_passive_peer(CONNECT_MANAGER* manager, RESOURCE* resource) {
    for (LIST* pipes : {&manager->connecting_peer_pipe_list, &manager->working_peer_pipe_list}) {
        for (LIST_NODE* n = pipes->next; n != pipes; n = n->next) {
            auto* pipe = static_cast<DATA_PIPE*>(n->element);
            if (pipe->resource == nullptr || !is_peer_res_equal(pipe->resource, resource)) continue;
            // A choked peer that calls us back soon gets its next try sooner too.
            if (pipe->state == PIPE_STATE_CHOKED) pipe->resource->retry_interval = static_cast<u32>(yb_rand() % 9);
            // An equal pipe that has got no further than connected does not refuse the caller, so
            // an attempt of ours still in progress does not block the incoming connection.
            if (pipe->state > PIPE_STATE_CONNECTED) return CM_ERR_PEER_CONNECTED;
        }
    }
    // The using list is left out: its sources have pipes, which the loop above has dealt with. At
    // most one copy is taken from each list, and a failure stops the walk with earlier lists
    // already handled.
    for (LIST* list : {&manager->idle_peer_res_list, &manager->candidate_peer_res_list, &manager->retry_peer_res_list,
                       &manager->discard_peer_res_list}) {
        int ret = take_over_first_equal(manager, list, resource);
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

// ---- Destruction ----

int cm_destroy_res(CONNECT_MANAGER* manager, RESOURCE* resource) {
    // The caller must already have unlinked the source from its list and destroyed its pipes, as
    // take_over_first_equal does; this function does neither.
    if (manager->origin_res == resource) manager->origin_res = nullptr;
    // A global registry entry would be marked gone here; the strategy that makes them is not built.
    i32 type = resource->resource_type;
    bool server = type == RESOURCE_TYPE_HTTP || type == RESOURCE_TYPE_FTP;
    bool peer = type == RESOURCE_TYPE_P2P || type == RESOURCE_TYPE_BT || type == RESOURCE_TYPE_EMULE;
    if (server || peer) {
        // The key moves before the destruction because the entry is found by comparing the
        // resource pointer. A failure to record it is ignored: the source still has to go.
        if (server)
            move_key_to_destroyed(&manager->server_hash_map, &manager->destroy_server_hash_map, resource);
        else
            move_key_to_destroyed(&manager->peer_hash_map, &manager->destroy_peer_hash_map, resource);
        int ret = rk_resource_destroy(&resource);
        if (ret != SUCCESS) return yb_pass_up(ret);
        if (server)
            manager->destroy_server_res_num++;
        else
            manager->destroy_peer_res_num++;
    }
    // Guards the unsigned counter, which would wrap from 0 to 4294967295 and make at_global_cap
    // refuse new sources.
    if (manager->res_num > 0) manager->res_num--;
    gcm_sub_res_num();
    return SUCCESS;
}

// Empties the list from the head and goes on after a failure. res_num is not lowered, because
// keep_in_cdn_list did not raise it.
int cm_destroy_all_cdn_ress(CONNECT_MANAGER* manager) {
    LIST* list = &manager->cdn_res_list;
    int first_error = SUCCESS;
    while (list->size > 0) {
        auto* resource = static_cast<RESOURCE*>(list->next->element);
        // Unlinked before it is destroyed, so the loop makes progress even if the destruction
        // fails.
        list_erase(list, list->next);
        int ret = yb_pass_up(rk_resource_destroy(&resource));
        if (first_error == SUCCESS) first_error = ret;
    }
    return first_error;
}

// ---- Tests and counters ----

int cm_is_enable_peer_res(CONNECT_MANAGER*, u8 capability) {
    if (!cm_is_enable_peer_download() || !cm_is_enable_p2p_download()) return 0;
    // Both general switches must be on before the way of connecting, derived from the capability,
    // picks its own switch. A way not listed here is allowed.
    switch (rk_p2p_get_connect_type(capability)) {
        case PTL_CONNECT_UNREACHABLE: return 0;
        case PTL_CONNECT_SAME_NAT: return cm_is_enable_p2p_same_nat() ? 1 : 0;
        case PTL_CONNECT_TCP: return cm_is_enable_p2p_tcp() ? 1 : 0;
        case PTL_CONNECT_UDT: return cm_is_enable_p2p_udt() ? 1 : 0;
        case PTL_CONNECT_PUNCH_HOLE: return cm_is_enable_punch_hole() ? 1 : 0;
        case PTL_CONNECT_UDP_BROKER: return cm_is_enable_p2p_udp_broker() ? 1 : 0;
        case PTL_CONNECT_TCP_BROKER: return cm_is_enable_p2p_tcp_broker() ? 1 : 0;
        default: return 1;
    }
}

int cm_is_enable_server_res(u32 url_type) {
    if (!cm_is_enable_server_download()) return 0;
    if (url_type == URL_TYPE_HTTP || url_type == URL_TYPE_HTTPS) return cm_is_enable_http_download() ? 1 : 0;
    if (url_type == URL_TYPE_FTP) return cm_is_enable_ftp_download() ? 1 : 0;
    // Other schemes pass here, so callers have to handle kind 0 themselves.
    return 1;
}

int cm_add_peer_res_report_para(CONNECT_MANAGER* manager, u8 capability, u32 from) {
    count_peer(&manager->report, capability, from, false);
    return SUCCESS;
}

int cm_valid_res_report_para(CONNECT_MANAGER* manager, RESOURCE* resource) {
    // Other kinds, such as BitTorrent and eMule, leave the counters unchanged.
    i32 type = resource->resource_type;
    if (type == RESOURCE_TYPE_HTTP || type == RESOURCE_TYPE_FTP)
        manager->report.server_res_valid++;
    else if (type == RESOURCE_TYPE_P2P)
        count_peer(&manager->report, rk_p2p_get_capability(resource), rk_p2p_get_from(resource), true);
    return SUCCESS;
}

namespace {

int UrlCopy::take(const char* text, u32 length) {
    if (text == nullptr) return SUCCESS;
    // length + 1 would wrap to 0 and the copy would overrun the block.
    if (length == UINT32_MAX) return ERR_INVALID_ARGUMENT;  // no room for the terminator
    void* block = nullptr;
    int ret = yb_malloc(length + 1, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    text_ = static_cast<char*>(block);
    memcpy(text_, text, length);
    text_[length] = '\0';
    length_ = length;
    // Scheme names are case-insensitive; the rest of a URL is not.
    for (u32 i = 0; i < length_ && text_[i] != ':'; ++i)
        if (text_[i] >= 'A' && text_[i] <= 'Z') text_[i] = static_cast<char>(text_[i] - 'A' + 'a');
    return SUCCESS;
}

bool map_has_key(MAP* map, u32 key) {
    SET_NODE* node = nullptr;
    map_find_iterator(map, key_word(key), &node);
    // A miss is shown by the set's end node, so both that and an untouched null have to be ruled
    // out.
    return node != nullptr && node != &map->set.end;
}

bool server_known(CONNECT_MANAGER* manager, u32 key) {
    // Destroyed keys count as known: a server given up once is not tried again under the same URL.
    return map_has_key(&manager->server_hash_map, key) || map_has_key(&manager->destroy_server_hash_map, key);
}

bool peer_known(CONNECT_MANAGER* manager, u32 key) {
    return map_has_key(&manager->peer_hash_map, key) || map_has_key(&manager->destroy_peer_hash_map, key);
}

bool at_global_cap(const CONNECT_MANAGER* manager) {
    // The global layer's refusal binds only managers above the minimum, so a small task can still
    // find sources. With a minimum of 20, a manager with 20 sources takes one more, and at 21 it
    // refuses.
    return !gcm_is_need_more_res() && manager->res_num > cm_min_res_num();
}

// 0 for a scheme no server source speaks.
i32 server_kind_of(u32 url_type) {
    if (url_type == URL_TYPE_HTTP || url_type == URL_TYPE_HTTPS) return RESOURCE_TYPE_HTTP;
    if (url_type == URL_TYPE_FTP) return RESOURCE_TYPE_FTP;
    return 0;
}

RESOURCE_PARAM ServerSource::param() const {
    RESOURCE_PARAM p = {};
    p.url = url.text();
    p.url_length = url.length();
    // Only HTTP has a use for the referer; for FTP the fields stay empty.
    if (kind == RESOURCE_TYPE_HTTP) {
        p.referer = referer.text();
        p.referer_length = referer.length();
    }
    return p;
}

int begin_server_source(CONNECT_MANAGER* manager, i32 file_index, const char* url, u32 url_length,
                        const char* referer, u32 referer_length, ServerSource* out) {
    int ret = cm_get_sub_connect_manager(manager, file_index, &out->target);
    if (ret != SUCCESS) return ret;
    // Checked after the manager lookup, so a missing sub manager wins over a missing URL, and
    // adders that treat it as success do so even then.
    if (url == nullptr) return ERR_INVALID_ARGUMENT;
    ret = out->url.take(url, url_length);
    if (ret == SUCCESS) ret = out->referer.take(referer, referer_length);
    if (ret == SUCCESS) ret = yb_pass_up(yb_get_url_hash_value(out->url.text(), out->url.length(), &out->key));
    if (ret != SUCCESS) return ret;
    if (server_known(out->target, out->key)) return CM_ERR_SERVER_RES_EXISTS;
    out->url_type = yb_get_url_type(out->url.text(), out->url.length());
    out->kind = server_kind_of(out->url_type);
    return SUCCESS;
}

RESOURCE_PARAM p2p_param(const char* peer_id, const u8* gcid, u64 file_size, u8 capability, u32 ip, u16 tcp_port,
                         u16 udp_port, u8 level, u8 from, u8 priority) {
    RESOURCE_PARAM p = {};
    p.peer_id = peer_id;
    p.gcid = gcid;
    p.file_size = file_size;
    p.capability = capability;
    p.ip = ip;
    p.tcp_port = tcp_port;
    p.udp_port = udp_port;
    p.level = level;
    p.from = from;
    p.priority = priority;
    return p;
}

// Keys the new source into map, links it into list (before `before`, null for the end) and counts
// it; on failure nothing of it is left.
int keep_counted(CONNECT_MANAGER* manager, MAP* map, LIST* list, LIST_NODE* before, u32 key, RESOURCE* resource) {
    PAIR pair = {key_word(key), resource};
    int ret = map_insert_node(map, &pair);
    if (ret == SUCCESS) {
        ret = before != nullptr ? list_insert(list, resource, before) : list_push(list, resource);
        // Takes the key back, otherwise the map would point to the resource destroyed below and
        // the URL or peer would look known.
        if (ret != SUCCESS) map_erase_node(map, key_word(key));
    }
    if (ret != SUCCESS) {
        // The source belongs to this function from the call on: it ends up kept or destroyed, and
        // the caller must not use the pointer after an error.
        destroy_by_kind(resource);
        return yb_pass_up(ret);
    }
    manager->res_num++;
    gcm_add_res_num();
    return SUCCESS;
}

// A CDN-list source is keyed (URLs only: map not null) but never counted.
int keep_in_cdn_list(CONNECT_MANAGER* manager, MAP* map, u32 key, RESOURCE* resource) {
    int ret = SUCCESS;
    if (map != nullptr) {
        PAIR pair = {key_word(key), resource};
        // The key goes into the same map as ordinary servers, so one URL cannot be both a CDN
        // source and an ordinary one.
        ret = map_insert_node(map, &pair);
    }
    if (ret == SUCCESS) {
        ret = list_push(&manager->cdn_res_list, resource);
        if (ret != SUCCESS && map != nullptr) map_erase_node(map, key_word(key));
    }
    if (ret != SUCCESS) {
        destroy_by_kind(resource);
        return yb_pass_up(ret);
    }
    return SUCCESS;
}

void destroy_by_kind(RESOURCE* resource) { rk_resource_destroy(&resource); }

// Before the first entry whose level x priority is smaller: descending, equal products in arrival
// order. Null appends.
LIST_NODE* idle_peer_position(CONNECT_MANAGER* manager, u32 product) {
    LIST* list = &manager->idle_peer_res_list;
    for (LIST_NODE* n = list->next; n != list; n = n->next) {
        auto* entry = static_cast<RESOURCE*>(n->element);
        u32 entry_product = static_cast<u32>(rk_p2p_get_res_level(entry)) * rk_p2p_get_res_priority(entry);
        // The strict comparison puts equals behind those already there. With products 40, 30, 30,
        // 10 in the list, a peer of level 5 and priority 6 (30) goes before the 10.
        if (entry_product < product) return n;
    }
    return nullptr;
}

bool cdn_pipe_due(const CONNECT_MANAGER* manager, u32 from, u8 given_capability) {
    switch (from) {
        // Each origin has its own condition: a mode flag, none at all, or the CDN bit of the
        // capability as the caller gave it. Origins not named here stay in the list without a pipe
        // from this adder.
        case P2P_FROM_CDN: return manager->cdn_mode == 1;
        case P2P_FROM_PARTNER_CDN:
        case P2P_FROM_NIMBO:
        case P2P_FROM_ASSIST: return true;
        case P2P_FROM_VIP_HUB: return manager->high_speed_channel == 1;
        case P2P_FROM_PHUB: return is_cdn(given_capability) != 0;
        default: return false;
    }
}

void raise_to(u32* counter, u32 value) {
    if (value > *counter) *counter = value;
}

// The incoming peer replaces its first equal copy in the list, keeping what that copy knew.
int take_over_first_equal(CONNECT_MANAGER* manager, LIST* list, RESOURCE* resource) {
    for (LIST_NODE* n = list->next; n != list; n = n->next) {
        auto* old = static_cast<RESOURCE*>(n->element);
        if (!is_peer_res_equal(old, resource)) continue;
        // The copying comes first because the old resource is destroyed a few lines below. The
        // retry limit is taken over only when the call reports a nonzero result.
        if (rk_resource_copy_lack_info(resource, old)) resource->max_retry_times = old->max_retry_times;
        list_erase(list, n);
        // A discarded copy may still have pipes until the next purge; they must not outlive it.
        int ret = cm_destroy_res_pipes(manager, old);
        // Also lowers res_num and the global count, which balances the increase when
        // cm_add_passive_peer counts the newcomer.
        if (ret == SUCCESS) ret = cm_destroy_res(manager, old);
        return ret;
    }
    return SUCCESS;
}

// The live map is keyed by hash, so the source's entry is found by its value.
int move_key_to_destroyed(MAP* live, MAP* destroyed, RESOURCE* resource) {
    SET* set = &live->set;
    // Walks the tree from its leftmost node in key order, so the cost grows with the number of
    // keys. A source without a key, such as an incoming peer, is simply not found, and that is no
    // error.
    for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n)) {
        PAIR* pair = static_cast<PAIR*>(n->element);
        if (pair->value != resource) continue;
        // Copies the key before the entry is erased. It serves as the value as well, since a
        // pointer to the source would soon dangle.
        PAIR gone = {pair->key, pair->key};
        map_erase_iterator(live, n);
        int ret = map_insert_node(destroyed, &gone);
        // A key already in the destroyed map is the wanted state, not a failure.
        return ret == ERR_ELEMENT_EXISTS ? SUCCESS : yb_pass_up(ret);
    }
    return SUCCESS;
}

void count_peer(CM_REPORT_COUNTERS* report, u8 capability, u32 from, bool valid) {
    // Picks one counter of a pair, so added and valid peers share the same classification and
    // their numbers stay comparable.
    auto bump = [valid](u32& added, u32& valid_counter) { (valid ? valid_counter : added)++; };
    // The first half sorts by both ends: whether this host has a private address and whether the
    // peer is behind a NAT. The second half counts the peer again by its origin. For a private
    // host, an added tracker peer in the same NAT raises three or more counters: private nated,
    // private same-NAT and tracker.
    if (yb_is_in_nat(yb_get_local_ip())) {
        if (is_nated(capability)) {
            bump(report->private_peer_nated_added, report->private_peer_nated_valid);
            if (is_same_nat(capability)) bump(report->private_peer_same_nat_added, report->private_peer_same_nat_valid);
        } else {
            bump(report->private_peer_public_added, report->private_peer_public_valid);
        }
    } else if (is_nated(capability)) {
        bump(report->public_peer_nated_added, report->public_peer_nated_valid);
    } else {
        bump(report->public_peer_public_added, report->public_peer_public_valid);
    }
    switch (from) {
        case P2P_FROM_VIP_HUB: bump(report->vip_peer_added, report->vip_peer_valid); break;
        case P2P_FROM_PARTNER_CDN: bump(report->partner_cdn_added, report->partner_cdn_valid); break;
        case P2P_FROM_PHUB: bump(report->phub_peer_added, report->phub_peer_valid); break;
        case P2P_FROM_TRACKER: bump(report->tracker_peer_added, report->tracker_peer_valid); break;
        default: break;
    }
}

}  // namespace
