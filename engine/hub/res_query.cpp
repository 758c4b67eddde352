// Resource query interface: module start and stop, the settings, the result sinks, cancellation and
// the eMule hub's raw requests. Engine thread only.

#include "engine/hub/res_query.h"

#include "engine/hub/hub_errors.h"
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

// Start order of the devices; the eMule hub's comes last, after the tracker announcer.
const u32 kOpenOrder[] = {HUB_KIND_SHUB,        HUB_KIND_PHUB,          HUB_KIND_PARTNER_CDN, HUB_KIND_TRACKER,
                          HUB_KIND_DPHUB_ROOT,  HUB_KIND_EMULE_TRACKER, HUB_KIND_CONFIG_HUB,  HUB_KIND_CDN_MANAGER,
                          HUB_KIND_VIP_HUB,     HUB_KIND_BT_HUB,        HUB_KIND_EMULE_HUB};
// The five devices under the 50-second rule.
const u32 kTimedKinds[] = {HUB_KIND_SHUB, HUB_KIND_PHUB, HUB_KIND_TRACKER, HUB_KIND_PARTNER_CDN, HUB_KIND_VIP_HUB};

RES_QUERY_SETTING g_setting = {};
RES_QUERY_RESULT_HANDLERS g_handlers = {};
RES_QUERY_ADD_BT_RESOURCE g_bt_handler = nullptr;

int read_hub_address(u32 kind, RES_QUERY_HUB_ADDRESS* out);
void close_devices();

}  // namespace

// ---- settings ----

int init_res_query_setting(void) {
    RES_QUERY_SETTING setting = {};
    for (u32 kind = 0; kind < HUB_KIND_COUNT; ++kind) {
        if (kKeyStems[kind] == nullptr) continue;
        int ret = read_hub_address(kind, &setting.hub[kind]);
        if (ret != SUCCESS) return ret;
    }
    int retries = RES_QUERY_DEFAULT_RETRY_TIMES;
    int ret = settings_get_int_item("res_query_setting.cmd_retry_times", &retries);
    if (ret != SUCCESS) return yb_pass_up(ret);
    setting.cmd_retry_times = static_cast<u32>(retries);
    g_setting = setting;
    return SUCCESS;
}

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
    g_handlers = RES_QUERY_RESULT_HANDLERS{add_server_resource, add_peer_resource, add_relation_fileinfo};
    return SUCCESS;
}

const RES_QUERY_RESULT_HANDLERS* res_query_get_result_handlers(void) { return &g_handlers; }

int res_query_register_add_bt_res_handler(RES_QUERY_ADD_BT_RESOURCE handler) {
    return res_query_register_add_bt_res_handler_impl(handler);
}

int res_query_register_add_bt_res_handler_impl(RES_QUERY_ADD_BT_RESOURCE handler) {
    g_bt_handler = handler;
    return SUCCESS;
}

RES_QUERY_ADD_BT_RESOURCE res_query_get_bt_res_handler(void) { return g_bt_handler; }

// ---- module life ----

int init_res_query_module(void) {
    int ret = init_res_query_setting();
    if (ret != SUCCESS) return ret;
    for (u32 kind : kOpenOrder) {
        ret = res_query_open_device(kind);
        if (ret != SUCCESS) {
            close_devices();
            return ret;
        }
    }
    return SUCCESS;
}

int uninit_res_query_module(void) {
    close_devices();
    return SUCCESS;
}

int force_close_res_query_module_res(void) { return hub_device_force_close(); }

int res_query_update_hub(void) {
    for (u32 kind : kTimedKinds) res_query_update_last_cmd(res_query_get_device(kind));
    return SUCCESS;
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
        return res_query_remove_cmd(res_query_get_device(kind), requester);
    case HUB_KIND_DPHUB_NODE:
        return res_query_cancel_node_devices(requester);
    default:
        return SUCCESS;
    }
}

int res_query_commit_request(u32 kind, u32 seq, u8** buffer, u32 length, EMULE_HUB_CALLBACK callback,
                             RES_QUERY_REQUESTER* requester) {
    HUB_DEVICE* device = res_query_get_device(HUB_KIND_EMULE_HUB);
    if (kind != HUB_KIND_EMULE_HUB || buffer == nullptr || *buffer == nullptr || callback == nullptr ||
        device == nullptr)
        return RES_QUERY_ERR_BAD_PARAM;
    u8* taken = *buffer;
    *buffer = nullptr;
    return res_query_commit_cmd(device, 0, taken, length, reinterpret_cast<RES_QUERY_CALLBACK>(callback), requester,
                                seq, 0, 0);
}

int res_query_aes_encrypt(u8* packet, u32* length) { return vk_aes_encrypt(packet, length); }

namespace {

int read_hub_address(u32 kind, RES_QUERY_HUB_ADDRESS* out) {
    char key[SETTINGS_TEXT_SIZE];
    yb_snprintf(key, sizeof(key), "res_query_setting.%s_addr", kKeyStems[kind]);
    yb_strncpy(out->host, RES_QUERY_DEFAULT_HOST, RES_QUERY_HOST_SIZE - 1);
    int ret = settings_get_str_item(key, out->host, RES_QUERY_HOST_SIZE);
    if (ret != SUCCESS) return yb_pass_up(ret);
    yb_snprintf(key, sizeof(key), "res_query_setting.%s_port", kKeyStems[kind]);
    int port = kind == HUB_KIND_EMULE_TRACKER ? RES_QUERY_EMULE_TRACKER_DEFAULT_PORT : RES_QUERY_DEFAULT_PORT;
    ret = settings_get_int_item(key, &port);
    if (ret != SUCCESS) return yb_pass_up(ret);
    out->port = static_cast<u32>(port);
    return SUCCESS;
}

void close_devices() {
    res_query_close_device(HUB_KIND_SHUB);
    res_query_close_device(HUB_KIND_PHUB);
    res_query_close_device(HUB_KIND_PARTNER_CDN);
    res_query_close_device(HUB_KIND_TRACKER);
    res_query_close_device(HUB_KIND_DPHUB_ROOT);
    res_query_clear_node_devices();
    res_query_close_device(HUB_KIND_EMULE_TRACKER);
    res_query_close_device(HUB_KIND_CDN_MANAGER);
    res_query_close_device(HUB_KIND_VIP_HUB);
    res_query_close_device(HUB_KIND_BT_HUB);
    res_query_close_device(HUB_KIND_EMULE_HUB);
    res_query_close_device(HUB_KIND_CONFIG_HUB);
}

}  // namespace
