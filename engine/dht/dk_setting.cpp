// DK_SETTINGS: read at module start from the engine settings store, path setters for the node
// files. Engine thread only.

#include "engine/dht/dk_setting.h"

#include <stddef.h>

#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "platform/string_util.h"

namespace {

// Keeps the one settings record of the DHT and KAD node. A table pairs integer keys with their
// fields and fallbacks, and both the load from the store and the built-in defaults walk it.
// dk_setting_init publishes the record in g_settings only after every read succeeded, so readers
// find a full record or none. While there is none, dk_settings falls back to a static set of
// defaults, dk_get_settings gives null and dk_node_old_time gives 0. A new node-file path goes to
// the store first and into the record second.
DK_SETTINGS* g_settings = nullptr;

// The member pointer lets one loop fill fields that lie scattered between the text buffers of
// DK_SETTINGS. A new integer setting needs a field and a row in the table; the load and the
// defaults then both pick it up.
struct IntKey {
    const char* name;
    u32 DK_SETTINGS::*field;
    int fallback;
};

// Fallbacks must not be negative: read_all turns a negative value into 0, but the defaults in
// dk_settings cast the fallback as it stands.
const IntKey kIntKeys[] = {
    {"dk_setting._time_out_interval", &DK_SETTINGS::time_out_interval, 5000},
    {"dk_setting._ping_tick_cycle", &DK_SETTINGS::ping_tick_cycle, 12},
    {"dk_setting._find_empty_bucket_cycle", &DK_SETTINGS::find_empty_bucket_cycle, 5},
    {"dk_setting._empty_bucket_find_node_max_num", &DK_SETTINGS::empty_bucket_find_node_max_num, 3},
    {"dk_setting._node_max_old_time", &DK_SETTINGS::node_max_old_time, 3},
    {"dk_setting._once_ping_num", &DK_SETTINGS::once_ping_num, 20},
    {"dk_setting._max_wait_ping_num", &DK_SETTINGS::max_wait_ping_num, 150},
    {"dk_setting._can_split_max_distance", &DK_SETTINGS::can_split_max_distance, 1},
    {"dk_setting._ping_inited_node_num", &DK_SETTINGS::ping_inited_node_num, 2},
    {"dk_setting._res_query_interval", &DK_SETTINGS::res_query_interval, 360},
    {"dk_setting._once_find_node_num", &DK_SETTINGS::once_find_node_num, 30},
    {"dk_setting._find_node_from_rt_low_limit", &DK_SETTINGS::find_node_from_rt_low_limit, 16},
    {"dk_setting._find_node_idle_count", &DK_SETTINGS::find_node_idle_count, 12},
    {"dk_setting._find_node_retry_times", &DK_SETTINGS::find_node_retry_times, 4},
    {"dk_setting._manager_idle_count", &DK_SETTINGS::manager_idle_count, 60},
    {"dk_setting._root_node_interval", &DK_SETTINGS::root_node_interval, 24},
    {"dk_setting._ping_root_node_max_times", &DK_SETTINGS::ping_root_node_max_times, 6},
    {"dk_setting._avg_node_num", &DK_SETTINGS::avg_node_num, 128},
    {"dk_setting._socket_packet_max_num", &DK_SETTINGS::socket_packet_max_num, 50},
    {"dk_setting._find_node_max_num", &DK_SETTINGS::find_node_max_num, 600},
    {"dk_setting._filter_cycle", &DK_SETTINGS::filter_cycle, 40},
    {"dk_setting._dht_bucket_k", &DK_SETTINGS::dht_bucket_k, 8},
    {"dk_setting._dht_bucket_max_level", &DK_SETTINGS::dht_bucket_max_level, 160},
    {"dk_setting._dht_bucket_min_level", &DK_SETTINGS::dht_bucket_min_level, 4},
    {"dk_setting._dht_peer_save_num", &DK_SETTINGS::dht_peer_save_num, 512},
    {"dk_setting._dht_udp_port", &DK_SETTINGS::dht_udp_port, DK_DEFAULT_DHT_UDP_PORT},
    {"dk_setting._dht_get_nearest_node_max_num", &DK_SETTINGS::dht_get_nearest_node_max_num, 8},
    {"dk_setting._dht_node_filter_low_limit", &DK_SETTINGS::dht_node_filter_low_limit, 16},
    {"dk_setting._kad_bucket_k", &DK_SETTINGS::kad_bucket_k, 20},
    {"dk_setting._kad_bucket_max_level", &DK_SETTINGS::kad_bucket_max_level, 128},
    {"dk_setting._kad_bucket_min_level", &DK_SETTINGS::kad_bucket_min_level, 4},
    {"dk_setting._kad_peer_save_num", &DK_SETTINGS::kad_peer_save_num, 512},
    {"dk_setting._kad_udp_port", &DK_SETTINGS::kad_udp_port, DK_DEFAULT_KAD_UDP_PORT},
    {"dk_setting._kad_get_nearest_node_max_num", &DK_SETTINGS::kad_get_nearest_node_max_num, 50},
    {"dk_setting._kad_node_filter_low_limit", &DK_SETTINGS::kad_node_filter_low_limit, 40},
};

const char* const kDhtPathKey = "dk_setting._dht_cfg_path";
const char* const kKadPathKey = "dk_setting._kad_cfg_path";
const char* const kBootstrapKey = "dk_setting._dht_bootstrap_hosts";

int read_text(const char* name, const char* fallback, char* buffer, u32 size) {
    // The buffer goes in holding the fallback, which is the value that stays when the store has no
    // such key.
    yb_strncpy(buffer, fallback, size - 1);
    buffer[size - 1] = '\0';
    return yb_pass_up(settings_get_str_item(name, buffer, size));
}

int read_all(DK_SETTINGS* settings) {
    for (const IntKey& key : kIntKeys) {
        int value = key.fallback;
        int ret = settings_get_int_item(key.name, &value);
        if (ret != SUCCESS) return yb_pass_up(ret);
        // A negative stored value becomes 0. A plain cast would turn -1 into 4294967295, a
        // practically endless interval or limit.
        settings->*key.field = value < 0 ? 0 : static_cast<u32>(value);
    }
    int ret = read_text(kDhtPathKey, DK_DEFAULT_DHT_CFG_PATH, settings->dht_cfg_path, DK_PATH_SIZE);
    if (ret == SUCCESS) ret = read_text(kKadPathKey, DK_DEFAULT_KAD_CFG_PATH, settings->kad_cfg_path, DK_PATH_SIZE);
    if (ret == SUCCESS)
        ret = read_text(kBootstrapKey, DK_DEFAULT_DHT_BOOTSTRAP_HOSTS, settings->dht_bootstrap_hosts,
                        DK_BOOTSTRAP_SIZE);
    return ret;
}

}  // namespace

int dk_setting_init(void) {
    // A second call keeps the values already read; a changed store value shows only after
    // dk_setting_uninit and a new init.
    if (g_settings != nullptr) return SUCCESS;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(DK_SETTINGS), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* settings = static_cast<DK_SETTINGS*>(block);
    yb_memset(settings, 0, sizeof(*settings));
    ret = read_all(settings);
    if (ret != SUCCESS) {
        // g_settings is still null here, so a failed load leaves the module stopped and a later
        // call starts afresh.
        yb_free(settings);
        return ret;
    }
    g_settings = settings;
    return SUCCESS;
}

int dk_setting_uninit(void) {
    yb_free(g_settings);
    // Clearing the pointer sends dk_settings back to the defaults and lets the next init read
    // again. References handed out earlier point into the freed block, so none may be kept across
    // this call.
    g_settings = nullptr;
    return SUCCESS;
}

const DK_SETTINGS* dk_get_settings(void) { return g_settings; }

const DK_SETTINGS& dk_settings(void) {
    if (g_settings != nullptr) return *g_settings;
    // Built on the first call made without a record, then reused. The record starts zeroed and
    // each copy stops one byte short of its buffer, so the texts stay terminated.
    static DK_SETTINGS defaults = [] {
        DK_SETTINGS d = {};
        for (const IntKey& key : kIntKeys) d.*key.field = static_cast<u32>(key.fallback);
        yb_strncpy(d.dht_cfg_path, DK_DEFAULT_DHT_CFG_PATH, DK_PATH_SIZE - 1);
        yb_strncpy(d.kad_cfg_path, DK_DEFAULT_KAD_CFG_PATH, DK_PATH_SIZE - 1);
        yb_strncpy(d.dht_bootstrap_hosts, DK_DEFAULT_DHT_BOOTSTRAP_HOSTS, DK_BOOTSTRAP_SIZE - 1);
        return d;
    }();
    return defaults;
}

u32 dk_node_old_time(void) {
    if (g_settings == nullptr) return 0;
    // 64-bit product: both factors are settings and may be large.
    const u64 ms = 2ull * g_settings->time_out_interval * g_settings->ping_tick_cycle;
    // With the defaults, 2 x 5000 x 12 = 120000 ms gives 120 seconds. The division drops the
    // remainder, so a product below 1000 ms gives 0, as does a ping cycle of 0.
    return static_cast<u32>(ms / 1000);
}

int dk_setting_set_cfg_path(u32 instance, const char* directory) {
    if (g_settings == nullptr || directory == nullptr || instance > 1) return -1;
    const char* const name = instance == 0 ? "/dht.cfg" : "/kad.cfg";
    // Both file names have 8 characters, so with a 255-character store value a directory of 247
    // characters still fits and one of 248 is refused.
    const size_t length = yb_strlen(directory) + yb_strlen(name);
    // The store keeps 255 characters of a value: a longer path would come back cut at the next start.
    if (length >= DK_PATH_SIZE || length > SETTINGS_TEXT_SIZE - 1) return -1;
    char path[DK_PATH_SIZE];
    yb_strncpy(path, directory, DK_PATH_SIZE - 1);
    path[DK_PATH_SIZE - 1] = '\0';
    yb_strcat(path, name, DK_PATH_SIZE - 1 - yb_strlen(path));
    int ret = settings_set_str_item(instance == 0 ? kDhtPathKey : kKadPathKey, path);
    // The record is touched only after the store took the path, so an error leaves the old path in
    // the record.
    if (ret != SUCCESS) return yb_pass_up(ret);
    char* target = instance == 0 ? g_settings->dht_cfg_path : g_settings->kad_cfg_path;
    yb_strncpy(target, path, DK_PATH_SIZE - 1);
    target[DK_PATH_SIZE - 1] = '\0';
    return SUCCESS;
}
