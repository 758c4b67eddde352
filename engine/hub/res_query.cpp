// Resource query interface: module start and stop, the settings, the result sinks, cancellation and
// the eMule hub's raw requests. Engine thread only.

#include "engine/hub/res_query.h"

#include "engine/dht/get_peers.h"

#include "engine/hub/bt_tracker.h"
#include "engine/hub/config_command.h"
#include "engine/hub/dphub.h"
#include "engine/hub/emule_tracker_command.h"
#include "engine/hub/hub_errors.h"
#include "engine/hub/peer_command.h"
#include "engine/hub/shub_command.h"
#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "platform/string_util.h"

namespace {

// The settings key stem of each kind with a server.
const char* const kKeyStems[HUB_KIND_COUNT] = {
    "shub",        "phub",       "partner_cdn", "tracker", "bt_hub",      "emule_hub", nullptr,      nullptr,
    nullptr,       "cdn_manager", "vip_hub",    nullptr,   "config_hub",  "dphub_root", nullptr,     "emule_tracker",
};

// Start order of the devices before the tracker announcer; the eMule hub's follows it.
const u32 kOpenOrder[] = {HUB_KIND_SHUB,        HUB_KIND_PHUB,          HUB_KIND_PARTNER_CDN, HUB_KIND_TRACKER,
                          HUB_KIND_DPHUB_ROOT,  HUB_KIND_EMULE_TRACKER, HUB_KIND_CONFIG_HUB,  HUB_KIND_CDN_MANAGER,
                          HUB_KIND_VIP_HUB,     HUB_KIND_BT_HUB};
// The five devices under the 50-second rule.
const u32 kTimedKinds[] = {HUB_KIND_SHUB, HUB_KIND_PHUB, HUB_KIND_TRACKER, HUB_KIND_PARTNER_CDN, HUB_KIND_VIP_HUB};

// Replaced as a whole by init_res_query_setting once every key has been read, so a failed read
// leaves the previous record in place.
RES_QUERY_SETTING g_setting = {};
// One set of sinks for all queries. Neither start nor stop of the module clears it, so a
// registration outlives a restart.
RES_QUERY_RESULT_HANDLERS g_handlers = {};
RES_QUERY_ADD_BT_RESOURCE g_bt_handler = nullptr;
// The VIP hub's first query of a run asks with its own query type.
bool g_wan_query_pending = true;

int read_hub_address(u32 kind, RES_QUERY_HUB_ADDRESS* out);
void close_devices();
void send_start_up_commands();
int commit(u32 kind, u16 command, int built, HUB_REQUEST* request, u32 seq, RES_QUERY_CALLBACK callback,
           RES_QUERY_REQUESTER* requester);
// Stores a kind's callback under one common pointer type. The callback must be cast back to its
// own form before it is called, since calling a function through another pointer type is
// undefined.
template <typename Callback>
RES_QUERY_CALLBACK as_callback(Callback callback) {
    return reinterpret_cast<RES_QUERY_CALLBACK>(callback);
}

// The DHT announces the port the peer transport layer takes BitTorrent peers on.
u16 ptl_tcp_port() {
    // Starts at 0 so that a defined value is returned even if the call leaves the port untouched.
    u16 port = 0;
    res_query_get_ptl_ports(&port, nullptr);
    return port;
}

}  // namespace

// ---- settings ----

int init_res_query_setting(void) {
    // Filled on the side and copied to g_setting at the end, so an error half way through does not
    // leave a mix of old and new addresses.
    RES_QUERY_SETTING setting = {};
    for (u32 kind = 0; kind < HUB_KIND_COUNT; ++kind) {
        // A kind without key stem keeps the zeroed entry: empty host, port 0. read_hub_address
        // formats the stem into its keys, so it must not be called for such a kind.
        if (kKeyStems[kind] == nullptr) continue;
        int ret = read_hub_address(kind, &setting.hub[kind]);
        if (ret != SUCCESS) return ret;
    }
    // The variable goes in holding the default, which stays in force unless the store writes
    // another value; an int is needed because the getter takes an int pointer.
    int retries = RES_QUERY_DEFAULT_RETRY_TIMES;
    int ret = settings_get_int_item("res_query_setting.cmd_retry_times", &retries);
    if (ret != SUCCESS) return yb_pass_up(ret);
    setting.cmd_retry_times = static_cast<u32>(retries);
    int constant = SHUB_DEFAULT_ENROLL_CONSTANT;
    ret = settings_get_int_item("res_query_setting.enroll_client_constant", &constant);
    if (ret != SUCCESS) return yb_pass_up(ret);
    setting.enroll_client_constant = static_cast<u32>(constant);
    g_setting = setting;
    return SUCCESS;
}

// The pointer refers to the live record: its address stays the same, but a new module start
// changes the contents behind it.
const RES_QUERY_SETTING* get_res_query_setting(void) { return &g_setting; }

// ---- result sinks ----

int res_query_register_add_resource_handler(RES_QUERY_ADD_SERVER_RESOURCE add_server_resource,
                                            RES_QUERY_ADD_PEER_RESOURCE add_peer_resource,
                                            RES_QUERY_ADD_RELATION_FILEINFO add_relation_fileinfo) {
    return set_add_resource_func(add_server_resource, add_peer_resource, add_relation_fileinfo);
}

int set_add_resource_func(RES_QUERY_ADD_SERVER_RESOURCE add_server_resource,
                          RES_QUERY_ADD_PEER_RESOURCE add_peer_resource,
                          RES_QUERY_ADD_RELATION_FILEINFO add_relation_fileinfo) {
    // All three sinks are replaced together. A caller that wants to change one must pass the other
    // two again, as a null argument drops the sink registered before.
    g_handlers = RES_QUERY_RESULT_HANDLERS{add_server_resource, add_peer_resource, add_relation_fileinfo};
    return SUCCESS;
}

const RES_QUERY_RESULT_HANDLERS* res_query_get_result_handlers(void) { return &g_handlers; }

int res_query_register_add_bt_res_handler(RES_QUERY_ADD_BT_RESOURCE handler) {
    return res_query_register_add_bt_res_handler_impl(handler);
}

int res_query_register_add_bt_res_handler_impl(RES_QUERY_ADD_BT_RESOURCE handler) {
    // There is a single slot: a second registration replaces the first, and null removes it.
    g_bt_handler = handler;
    return SUCCESS;
}

RES_QUERY_ADD_BT_RESOURCE res_query_get_bt_res_handler(void) { return g_bt_handler; }

// ---- module life ----

int init_res_query_module(void) {
    // Must come first: the enrol sent at the end of the start takes its constant from these
    // settings. Nothing is open yet, so an error needs no cleanup.
    int ret = init_res_query_setting();
    if (ret != SUCCESS) return ret;
    for (u32 kind : kOpenOrder) {
        ret = res_query_open_device(kind);
        if (ret != SUCCESS) {
            // Closes the full list, not just the devices opened so far, and also stops the
            // announcer, which has not been started at this point. The close functions are thus
            // called for kinds that were not opened.
            close_devices();
            return ret;
        }
    }
    init_bt_tracker();
    ret = res_query_open_device(HUB_KIND_EMULE_HUB);
    // Runs only when the eMule hub's device opened, so that either error ends in the one cleanup
    // below.
    if (ret == SUCCESS) ret = dk_init_module();
    if (ret != SUCCESS) {
        close_devices();
        return ret;
    }
    // Hands over the function, not a port number, so the port is looked up when the source is
    // called and need not be known at module start.
    dht_set_local_tcp_port_source(ptl_tcp_port);
    // Set again at each start, so that after a stop and restart the first VIP query once more asks
    // with its own type.
    g_wan_query_pending = true;
    // Has to precede the start-up commands, which read the region, parent and stamp from the DPHub
    // state.
    init_dphub_module();
    // Comes last because the commands are queued on devices that must already be open. Their
    // results are dropped, so a command that cannot be queued does not make the start fail.
    send_start_up_commands();
    return SUCCESS;
}

int uninit_res_query_module(void) {
    // Also clears the DPHub node devices, so these are gone before uninit_dphub_module runs.
    close_devices();
    dk_uninit_module();
    uninit_dphub_module();
    return SUCCESS;
}

int force_close_res_query_module_res(void) {
    // The result of this step is dropped; the caller sees just that of the hub devices.
    dk_force_close_res();
    return hub_device_force_close();
}

int res_query_update_hub(void) {
    for (u32 kind : kTimedKinds) res_query_update_last_cmd(res_query_get_device(kind));
    return SUCCESS;
}

// ---- queries ----

int res_query_shub_by_url_newcmd(RES_QUERY_REQUESTER* requester, SHUB_RESULT_CALLBACK callback, const char* url,
                                 const char* ref_url, i32 flag, u32, u32, i32 query_count) {
    if (url == nullptr) return -1;
    // This pattern repeats in the queries below: the builder fills request and seq, and commit
    // looks at the request only when built is SUCCESS. A builder that fails must therefore leave
    // no buffer behind, because nobody here would free it.
    HUB_REQUEST request;
    u32 seq = 0;
    // The same builder serves the URL and the CID form of the command. Here the CID is null and
    // size and asker are 0; the CID form passes a null URL and referrer instead.
    const int built = build_query_info_cmd(url, ref_url, nullptr, 0, flag, query_count, 0, &request, &seq);
    return commit(HUB_KIND_SHUB, SHUB_CMD_QUERY_INFO, built, &request, seq, as_callback(callback), requester);
}

int res_query_shub_by_cid_newcmd(RES_QUERY_REQUESTER* requester, SHUB_RESULT_CALLBACK callback, const u8* cid, u32,
                                 u64 file_size, u32, const char*, i32 flag, u32, u32, i32 query_count, u8 asker) {
    if (cid == nullptr) return -1;
    HUB_REQUEST request;
    u32 seq = 0;
    const int built = build_query_info_cmd(nullptr, nullptr, cid, file_size, flag, query_count, asker, &request, &seq);
    return commit(HUB_KIND_SHUB, SHUB_CMD_QUERY_INFO, built, &request, seq, as_callback(callback), requester);
}

int res_query_shub_by_resinfo_newcmd(RES_QUERY_REQUESTER* requester, SHUB_RESULT_CALLBACK callback, const u8* cid,
                                     u32, u64 file_size, u32, const u8* gcid, u32, u32 value, u8 wanted,
                                     i32 query_count, u8 asker) {
    if (cid == nullptr || gcid == nullptr) return -1;
    HUB_REQUEST request;
    u32 seq = 0;
    const int built =
        build_query_newserver_res_cmd(cid, file_size, gcid, value, wanted, query_count, asker, &request, &seq);
    return commit(HUB_KIND_SHUB, SHUB_CMD_NEWSERVER_RES, built, &request, seq, as_callback(callback), requester);
}

int relation_res_query_shub(RES_QUERY_REQUESTER* requester, SHUB_RESULT_CALLBACK callback, const char* url,
                            const char* ref_url, const u8* cid, const u8* gcid, u64 file_size, u32 value,
                            u32 query_number) {
    // Only the two ids are checked here; the URL and referrer go to the builder as they come.
    if (cid == nullptr || gcid == nullptr) return -1;
    HUB_REQUEST request;
    u32 seq = 0;
    const int built = build_relation_query_server_res_cmd(url, ref_url, cid, gcid, file_size, value, query_number,
                                                          &request, &seq);
    return commit(HUB_KIND_SHUB, SHUB_CMD_RELATION, built, &request, seq, as_callback(callback), requester);
}

int res_query_shub_by_url(RES_QUERY_REQUESTER* requester, SHUB_RESULT_CALLBACK callback, const char* url,
                          const char* ref_url, i32 flag, u32 value1, u8 value2, u32 value3) {
    if (url == nullptr) return -1;
    HUB_REQUEST request;
    u32 seq = 0;
    const int built = build_query_server_res_cmd(url, ref_url, flag, value1, value2, value3, &request, &seq);
    return commit(HUB_KIND_SHUB, SHUB_CMD_SERVER_RES, built, &request, seq, as_callback(callback), requester);
}

int res_query_phub(RES_QUERY_REQUESTER* requester, PEER_RESULT_CALLBACK callback, const u8* cid, const u8* gcid,
                   u64 file_size, u8 wanted, u8 query_type) {
    if (cid == nullptr || gcid == nullptr) return -1;
    HUB_REQUEST request;
    u32 seq = 0;
    // The peer hub, partner CDN and VIP hub share this builder and the command code. The kind
    // passed to the builder and the one passed to commit must agree, or a request framed for one
    // hub would be queued on another's device.
    const int built = build_query_peer_res_cmd(HUB_KIND_PHUB, cid, gcid, file_size, wanted, query_type, &request, &seq);
    return commit(HUB_KIND_PHUB, PEER_CMD_QUERY_PEER, built, &request, seq, as_callback(callback), requester);
}

int res_query_partner_cdn(RES_QUERY_REQUESTER* requester, PEER_RESULT_CALLBACK callback, const u8* cid,
                          const u8* gcid, u64 file_size) {
    HUB_REQUEST request;
    u32 seq = 0;
    // The caller has no say in the wanted count and query type, which are fixed here.
    const int built = build_query_peer_res_cmd(HUB_KIND_PARTNER_CDN, cid, gcid, file_size, PEER_DEFAULT_WANTED,
                                               PEER_DEFAULT_QUERY_TYPE, &request, &seq);
    return commit(HUB_KIND_PARTNER_CDN, PEER_CMD_QUERY_PEER, built, &request, seq, as_callback(callback), requester);
}

int res_query_vip_hub(RES_QUERY_REQUESTER* requester, PEER_RESULT_CALLBACK callback, const u8* cid, const u8* gcid,
                      u64 file_size, u8 wanted, u8 query_type) {
    HUB_REQUEST request;
    u32 seq = 0;
    // While the flag is set the caller's query_type is ignored: a caller passing 4 twice sends
    // type 2 first and, once that was queued, type 4.
    const u8 type = g_wan_query_pending ? static_cast<u8>(PEER_VIP_FIRST_QUERY_TYPE) : query_type;
    const int built = build_query_peer_res_cmd(HUB_KIND_VIP_HUB, cid, gcid, file_size, wanted, type, &request, &seq);
    const int ret = commit(HUB_KIND_VIP_HUB, PEER_CMD_QUERY_PEER, built, &request, seq, as_callback(callback),
                           requester);
    // Cleared when the query is queued, without waiting for an answer. If building or queueing
    // fails the flag stays set, and the next query still counts as the first.
    if (ret == SUCCESS) g_wan_query_pending = false;
    return ret;
}

int res_query_tracker(RES_QUERY_REQUESTER* requester, TRACKER_RESULT_CALLBACK callback, u32 cookie, const u8* gcid,
                      u64 file_size, u8 wanted, u32, u32 address, u16 value) {
    if (gcid == nullptr) return -1;
    HUB_REQUEST request;
    u32 seq = 0;
    const int built = build_query_tracker_res_cmd(cookie, gcid, file_size, wanted, address, value, &request, &seq);
    return commit(HUB_KIND_TRACKER, PEER_CMD_QUERY_TRACKER, built, &request, seq, as_callback(callback), requester);
}

int res_query_emule_tracker(RES_QUERY_REQUESTER* requester, TRACKER_RESULT_CALLBACK callback, u32 cookie,
                            const u8* file_hash, u32 value1, u32 value2) {
    if (file_hash == nullptr) return -1;
    EMULE_TRACKER_QUERY query;
    // Any error from filling the query is reported as -1, the same value as for a missing file
    // hash; its own code is lost.
    if (emule_tracker_fill_query(cookie, file_hash, value1, value2, &query) != SUCCESS) return -1;
    HUB_REQUEST request;
    u32 seq = 0;
    const int built = emule_build_query_emule_tracker_cmd(&query, &request, &seq);
    return commit(HUB_KIND_EMULE_TRACKER, EMULE_TRACKER_CMD_QUERY, built, &request, seq, as_callback(callback),
                  requester);
}

int res_query_bt_info(RES_QUERY_REQUESTER* requester, BT_HUB_RESULT_CALLBACK callback, const u8* info_hash,
                      u32 value1, i32 flag, u32 value2) {
    // Unlike the server hub and peer queries, this one also refuses a null callback, and it
    // answers with RES_QUERY_ERR_BAD_PARAM instead of -1.
    if (info_hash == nullptr || callback == nullptr) return RES_QUERY_ERR_BAD_PARAM;
    HUB_REQUEST request;
    u32 seq = 0;
    const int built = build_query_bt_info_cmd(info_hash, value1, flag, value2, &request, &seq);
    return commit(HUB_KIND_BT_HUB, PEER_CMD_QUERY_BT_INFO, built, &request, seq, as_callback(callback), requester);
}

int res_query_bt_tracker(RES_QUERY_REQUESTER* requester, BT_TRACKER_CALLBACK callback, const char* url,
                         const u8* info_hash) {
    // Announces bypass commit and the hub devices and go to the tracker announcer, which is why
    // res_query_cancel treats HUB_KIND_BT_TRACKER separately.
    return res_query_bt_tracker_impl(requester, callback, url, info_hash);
}

int res_query_bt_tracker_exist(RES_QUERY_REQUESTER* requester) { return bt_tracker_exist(requester); }

// ---- Kademlia ----

int res_query_dht(RES_QUERY_REQUESTER* requester, const u8* info_hash) {
    // The requester is the handle for ending the search: res_query_cancel passes it back with the
    // same instance, so the instance here must match the one used for HUB_KIND_DHT there. A DHT
    // search has no file size and passes 0.
    return dk_register_qeury(info_hash, DK_DHT_ID_LENGTH, requester, 0, 0, DK_INSTANCE_DHT);
}

int res_query_kad(RES_QUERY_REQUESTER* requester, const u8* file_hash, u64 file_size) {
    // Differs from the DHT search in id length, in the instance and in carrying the real file
    // size. It is cancelled under HUB_KIND_KAD.
    return dk_register_qeury(file_hash, DK_KAD_ID_LENGTH, requester, 1, file_size, DK_INSTANCE_KAD);
}

int res_query_register_dht_res_handler(DHT_RES_HANDLER handler) { return dht_register_res_handler(handler); }

int res_query_register_kad_res_handler(KAD_RES_HANDLER handler) { return kad_register_res_handler(handler); }

int res_query_add_kad_node(u32 ip, u16 port, u8 version) { return kad_add_routing_node(ip, port, version); }

int res_query_add_dht_nodes(RES_QUERY_REQUESTER* requester, LIST* nodes) {
    return dht_add_routing_nodes(requester, nodes);
}

// ---- cancellation and raw requests ----

int res_query_cancel(RES_QUERY_REQUESTER* requester, u32 kind) {
    switch (kind) {
    case HUB_KIND_SHUB:
    case HUB_KIND_PHUB:
    case HUB_KIND_PARTNER_CDN:
    case HUB_KIND_TRACKER:
    case HUB_KIND_BT_HUB:
    case HUB_KIND_EMULE_HUB:
    case HUB_KIND_CDN_MANAGER:
    case HUB_KIND_VIP_HUB:
    case HUB_KIND_EMULE_TRACKER:
        // One device serves many tasks, so the commands are picked out by requester and the device
        // itself stays open for the others.
        return res_query_remove_cmd(res_query_get_device(kind), requester);
    case HUB_KIND_BT_TRACKER:
        return bt_tracker_cancel_query(requester);
    case HUB_KIND_DPHUB_NODE:
        return res_query_cancel_node_devices(requester);
    case HUB_KIND_DHT:
        return dk_unregister_qeury(requester, DK_INSTANCE_DHT);
    case HUB_KIND_KAD:
        return dk_unregister_qeury(requester, DK_INSTANCE_KAD);
    // The config hub and the DPHub root end up here: their commands are sent without requester, so
    // there is nothing to match, and cancelling them counts as success.
    default:
        return SUCCESS;
    }
}

int res_query_commit_request(u32 kind, u32 seq, u8** buffer, u32 length, EMULE_HUB_CALLBACK callback,
                             RES_QUERY_REQUESTER* requester) {
    // Fetched before the arguments are checked, since a missing device is one of the refusals
    // below. All of these happen before the buffer is taken.
    HUB_DEVICE* device = res_query_get_device(HUB_KIND_EMULE_HUB);
    if (kind != HUB_KIND_EMULE_HUB || buffer == nullptr || *buffer == nullptr || callback == nullptr ||
        device == nullptr)
        return RES_QUERY_ERR_BAD_PARAM;
    // Ownership moves here. The caller's pointer is cleared before the commit because the device
    // keeps or frees the buffer whatever it returns; a caller still holding the pointer could free
    // it a second time.
    u8* taken = *buffer;
    *buffer = nullptr;
    // The command code is 0 because the caller framed the packet itself; seq is likewise the
    // caller's and has to be the one inside that packet.
    return res_query_commit_cmd(device, 0, taken, length, reinterpret_cast<RES_QUERY_CALLBACK>(callback), requester,
                                seq, 0, 0);
}

int res_query_aes_encrypt(u8* packet, u32* length) { return vk_aes_encrypt(packet, length); }

namespace {

int read_hub_address(u32 kind, RES_QUERY_HUB_ADDRESS* out) {
    char key[SETTINGS_TEXT_SIZE];
    // For kind 0 this gives "res_query_setting.shub_addr", and the later reuse of the buffer gives
    // "res_query_setting.shub_port".
    yb_snprintf(key, sizeof(key), "res_query_setting.%s_addr", kKeyStems[kind]);
    // The default goes in first and is what remains when the store has no other value. Copying at
    // most 63 of the 64 bytes leaves the last at the zero set by the caller, so the text stays
    // terminated.
    yb_strncpy(out->host, RES_QUERY_DEFAULT_HOST, RES_QUERY_HOST_SIZE - 1);
    int ret = settings_get_str_item(key, out->host, RES_QUERY_HOST_SIZE);
    if (ret != SUCCESS) return yb_pass_up(ret);
    yb_snprintf(key, sizeof(key), "res_query_setting.%s_port", kKeyStems[kind]);
    // The eMule tracker falls back to 8000, every other kind to 80.
    int port = kind == HUB_KIND_EMULE_TRACKER ? RES_QUERY_EMULE_TRACKER_DEFAULT_PORT : RES_QUERY_DEFAULT_PORT;
    ret = settings_get_int_item(key, &port);
    if (ret != SUCCESS) return yb_pass_up(ret);
    out->port = static_cast<u32>(port);
    return SUCCESS;
}

// The config query and the enrol go out without requester; one that cannot be built is left out.
void send_start_up_commands() {
    // One record serves both commands in turn: commit empties it after taking the buffer, so the
    // second build does not meet the first one's buffer.
    HUB_REQUEST request;
    u32 seq = 0;
    int built = build_query_config_cmd(&request, &seq);
    // With null callback and requester, nobody is called back through this interface and
    // res_query_cancel cannot reach the command. The result is dropped so that the enrol is still
    // tried after a failure here.
    commit(HUB_KIND_CONFIG_HUB, CONFIG_CMD_QUERY, built, &request, seq, nullptr, nullptr);
    built = build_enrollsp1_cmd(g_setting.enroll_client_constant, &request, &seq);
    commit(HUB_KIND_SHUB, SHUB_CMD_ENROLL, built, &request, seq, nullptr, nullptr);
    const DPHUB_STATE* dphub = dphub_get_state();
    // The root query takes its own path instead of commit, and its answer goes to the DPHub
    // module's handler. It asks with the ids and stamp that the state holds at this moment.
    res_query_dphub_root(handle_res_query_notify_dphub_root, dphub->region_id, dphub->parent_id, dphub->last_stamp);
}

// Queues a built request on the kind's device (which takes the buffer whatever it answers).
int commit(u32 kind, u16 command, int built, HUB_REQUEST* request, u32 seq, RES_QUERY_CALLBACK callback,
           RES_QUERY_REQUESTER* requester) {
    // Hands the builder's own error to the query's caller; nothing is queued and the callback will
    // not come.
    if (built != SUCCESS) return built;
    // Buffer and length are copied out before the record is cleared, so that from then on the
    // device is the sole owner and the caller's record no longer points to the buffer.
    u8* buffer = request->buffer;
    const u32 length = request->length;
    *request = HUB_REQUEST{};
    return res_query_commit_cmd(res_query_get_device(kind), command, buffer, length, callback, requester, seq, 0, 0);
}

// Shared by the module stop and by both failure paths of the start, so a device kind added to the
// start must be added here too.
void close_devices() {
    res_query_close_device(HUB_KIND_SHUB);
    res_query_close_device(HUB_KIND_PHUB);
    res_query_close_device(HUB_KIND_PARTNER_CDN);
    res_query_close_device(HUB_KIND_TRACKER);
    res_query_close_device(HUB_KIND_DPHUB_ROOT);
    // The node devices are not opened by the start and have no entry in kOpenOrder, so they need a
    // call of their own.
    res_query_clear_node_devices();
    res_query_close_device(HUB_KIND_EMULE_TRACKER);
    res_query_close_device(HUB_KIND_CDN_MANAGER);
    res_query_close_device(HUB_KIND_VIP_HUB);
    res_query_close_device(HUB_KIND_BT_HUB);
    // Stops the announcer, which is not a hub device, and so covers a start that failed after
    // init_bt_tracker.
    uninit_bt_tracker();
    res_query_close_device(HUB_KIND_EMULE_HUB);
    res_query_close_device(HUB_KIND_CONFIG_HUB);
}

}  // namespace
