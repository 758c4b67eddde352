// The engine-wide connect-manager limits: one key table drives loading, the clamps keep the filter
// floors below a third of the limits they guard, and the two writers change limits at run time.
#include "engine/connect/connect_manager_setting.h"

#include <string.h>

#include "platform/errors.h"
#include "platform/settings.h"

namespace {

// Holds the engine's connect limits in one record that is filled from the settings store, adjusted
// by the writers and returned field by field by the readers. Loading walks a key table, keeps the
// unclamped slow-filter floor aside, then clamps the record, so loading has to come before the
// readers give useful values. Two writers change limits later: one also stores them, the other
// changes the record alone and recomputes the floor from the value kept aside. After the uninit
// every field is 0, which also turns the enable switches off. Nothing is locked, so readers and
// writers share one thread.
CONNECT_MANAGER_SETTING g_setting;
// pipes_num_low_limit as the store gave it: each split clamps this again, so the floor comes back
// when the share grows.
u32 g_loaded_pipes_num_low_limit = 0;

// Ties a store key to the record field it fills, so that loading is one loop and a new setting
// needs a field, a table row and a reader.
struct SettingKey {
    const char* name;
    // A pointer to member rather than an address: the loop applies it to g_setting, and the
    // compiler accepts u32 fields only.
    u32 CONNECT_MANAGER_SETTING::*field;
    // Passed to the store as an int, so a default has to fit the positive range of int.
    u32 default_value;
    bool is_bool;
};

// The one token gives both the text of the key and the member, so the two cannot drift apart:
// CM_KEY(max_pipe_num, 15) becomes {"connect_manager.max_pipe_num",
// &CONNECT_MANAGER_SETTING::max_pipe_num, 15, false}. Renaming a field therefore renames its
// stored key as well, and values saved under the old name are no longer found.
#define CM_KEY(key, value) {"connect_manager." #key, &CONNECT_MANAGER_SETTING::key, value, false}
#define CM_FLAG(key, value) {"connect_manager." #key, &CONNECT_MANAGER_SETTING::key, value, true}

// In loading order.
const SettingKey kKeys[] = {
    CM_KEY(max_pipe_num, 15),
    CM_KEY(max_server_pipe_num, 15),
    CM_KEY(max_peer_pipe_num, 15),
    CM_KEY(max_pipe_num_each_server, 5),
    CM_KEY(max_connecting_num, 15),
    CM_KEY(max_connecting_server_pipe_num, 15),
    CM_KEY(max_connecting_peer_pipe_num, 15),
    CM_KEY(max_res_retry_times, 3),
    CM_KEY(retry_res_init_score, 2000),
    CM_KEY(retry_res_score_ratio, 2048),
    CM_KEY(max_orgin_res_retry_times, 10),
    CM_KEY(status_idle_ticks, 60),
    CM_FLAG(enable_peer_download, 1),
    CM_FLAG(enable_server_download, 1),
    CM_FLAG(enable_http_download, 1),
    CM_FLAG(enable_ftp_download, 1),
    CM_FLAG(enable_p2p_download, 1),
    CM_FLAG(enable_bt_download, 1),
    CM_FLAG(enable_p2p_tcp, 1),
    CM_FLAG(enable_p2p_same_nat, 1),
    CM_FLAG(enable_p2p_tcp_broker, 1),
    CM_FLAG(enable_p2p_udp_broker, 1),
    CM_FLAG(enable_p2p_udt, 1),
    CM_FLAG(enable_p2p_punch_hole, 1),
    CM_FLAG(is_only_using_origin_server, 0),
    CM_KEY(clear_hash_map_speed_ratio, 4),
    CM_KEY(clear_hash_map_ticks, 10),
    CM_KEY(discard_res_use_limit, 10),
    CM_KEY(discard_res_max_use_num, 3),
    CM_KEY(filt_max_speed, 10240),
    CM_KEY(filt_speed, 40960),
    CM_KEY(filt_max_speed_time, 3),
    CM_KEY(pipe_speed_test_time, 6000),
    CM_KEY(pipe_retry_interval, 2),
    CM_KEY(task_speed_filter_ratio, 80),
    CM_KEY(pipe_low_speed_filter, 4096),
    CM_KEY(pipes_num_low_limit, 5),
    CM_KEY(need_idle_server_res_num, 25),
    CM_KEY(need_idle_peer_res_num, 25),
    CM_KEY(need_retry_peer_res_num, 50),
    CM_KEY(refuse_more_res_speed_limit, 2097152),
    CM_KEY(global_normal_speed_ratio, 20),
    CM_KEY(global_task_test_time, 60000),
    CM_KEY(global_dispatch_period, 4),
    CM_KEY(global_max_pipe_num, 64),
    CM_KEY(global_test_speed_pipe_num, 5),
    CM_KEY(global_max_filter_pipe_num, 15),
    CM_KEY(global_pipes_num_low_limit, 2),
    CM_KEY(global_max_connecting_pipe_num, 10),
    CM_FLAG(is_use_global_strategy, 1),
    CM_KEY(choke_res_level_standard, 8),
    CM_KEY(choke_res_time_span, 20000),
    CM_KEY(choke_res_speed_span, 10240),
    CM_KEY(max_res_num, 400),
    CM_KEY(min_res_num, 20),
    CM_KEY(excellent_choke_res_speed, 30720),
    CM_KEY(magnet_max_pipe_num, 3),
    CM_FLAG(is_slow_speed_core, 0),
    CM_KEY(max_idle_core_ticks, 180),
};

#undef CM_KEY
#undef CM_FLAG

// Kept outside the table because this key is read from the store at each call instead of from the
// record.
constexpr u32 kDefaultCdnResNum = 6;

u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

// The slow filter must leave at least a third of the pipes alone.
void clamp_pipes_num_low_limit() {
    // The clamp can lower the floor but not raise it. With both limits at 15 the bound is 15 / 3 =
    // 5 and a floor of 5 stays; with max_pipe_num at 7 the bound is 7 / 3 = 2. A limit below 3
    // gives a floor of 0.
    g_setting.pipes_num_low_limit = min_u32(
        g_setting.pipes_num_low_limit, min_u32(g_setting.max_pipe_num / 3, g_setting.max_connecting_num / 3));
}

}  // namespace

// Runs through the whole table even when a key fails, since ret is overwritten on every turn; a
// result of SUCCESS speaks for the last key only.
int cm_init_connect_manager_setting(void) {
    int ret = SUCCESS;
    for (const SettingKey& key : kKeys) {
        // The default goes in through the same variable the store answers in, so a key that is
        // missing leaves it in place.
        int value = static_cast<int>(key.default_value);
        ret = key.is_bool ? settings_get_bool_item(key.name, &value) : settings_get_int_item(key.name, &value);
        g_setting.*key.field = static_cast<u32>(value);
    }
    // Has to be taken before the clamp below; taken after it, a small max_pipe_num at loading
    // would hold the floor down for good, even after a split with a larger share.
    g_loaded_pipes_num_low_limit = g_setting.pipes_num_low_limit;
    clamp_pipes_num_low_limit();
    // With the defaults this is min(15, 64 / 3 = 21) = 15, so nothing changes; a
    // global_max_pipe_num of 30 would cut it to 10. It is done at loading only, as neither writer
    // in this file touches the two global values.
    g_setting.global_max_filter_pipe_num =
        min_u32(g_setting.global_max_filter_pipe_num, g_setting.global_max_pipe_num / 3);
    return ret;
}

int cm_uninit_connect_manager_setting(void) {
    memset(&g_setting, 0, sizeof g_setting);
    g_loaded_pipes_num_low_limit = 0;
    return SUCCESS;
}

// The record is changed before the store is asked, so the new limit holds for this run even when
// storing fails. The connecting limits stay as they are.
int cm_set_settings_max_pipe(u32 n) {
    g_setting.max_pipe_num = n;
    g_setting.max_server_pipe_num = n;
    g_setting.max_peer_pipe_num = n;
    static const char* const kWritten[] = {"connect_manager.max_pipe_num", "connect_manager.max_server_pipe_num",
                                           "connect_manager.max_peer_pipe_num"};
    int first_error = SUCCESS;
    for (const char* name : kWritten) {
        int ret = settings_set_int_item(name, static_cast<int>(n));
        // Keeps the first failure while the remaining keys are still written.
        if (first_error == SUCCESS) first_error = ret;
    }
    // Clamps the current floor, not the loaded one, so this writer does not bring a lowered floor
    // back: from the defaults, n = 6 gives 2 and a following n = 15 leaves it at 2.
    // max_connecting_num still bounds it too: with that at 15, n = 30 allows at most 5.
    clamp_pipes_num_low_limit();
    return first_error;
}

int cm_set_normal_dispatch_pipe(u32 n) {
    // Starts from the loaded floor on every call, so the result depends on n alone and not on
    // earlier splits. With 5 loaded, n = 9 gives 3 and a later n = 30 gives min(5, 10) = 5 again.
    g_setting.pipes_num_low_limit = min_u32(g_loaded_pipes_num_low_limit, n / 3);
    g_setting.max_pipe_num = n;
    g_setting.max_server_pipe_num = n;
    g_setting.max_peer_pipe_num = n;
    g_setting.max_connecting_num = n;
    g_setting.max_connecting_server_pipe_num = n;
    g_setting.max_connecting_peer_pipe_num = n;
    return SUCCESS;
}

u32 cm_get_settings_max_pipe(void) { return g_setting.max_pipe_num; }

u32 cm_cdn_res_num(void) {
    // The result of the read is not looked at: the variable already holds the default for the case
    // that the store has no value.
    int value = static_cast<int>(kDefaultCdnResNum);
    settings_get_int_item("connect_manager.cdn_res_num", &value);
    return static_cast<u32>(value);
}

// This reader and those below return the live field, so a change by a writer is seen at the next
// call; a caller that needs one value through a whole pass should read it once.
u32 cm_max_pipe_num(void) { return g_setting.max_pipe_num; }
u32 cm_max_server_pipe_num(void) { return g_setting.max_server_pipe_num; }
u32 cm_max_peer_pipe_num(void) { return g_setting.max_peer_pipe_num; }
u32 cm_max_pipe_num_each_server(void) { return g_setting.max_pipe_num_each_server; }
u32 cm_max_connecting_pipe_num(void) { return g_setting.max_connecting_num; }
u32 cm_max_connecting_server_pipe_num(void) { return g_setting.max_connecting_server_pipe_num; }
u32 cm_max_connecting_peer_pipe_num(void) { return g_setting.max_connecting_peer_pipe_num; }
u32 cm_max_res_retry_times(void) { return g_setting.max_res_retry_times; }
u32 cm_retry_res_init_score(void) { return g_setting.retry_res_init_score; }
u32 cm_retry_res_score_ratio(void) { return g_setting.retry_res_score_ratio; }
u32 cm_max_orgin_res_retry_times(void) { return g_setting.max_orgin_res_retry_times; }
u32 cm_status_idle_ticks(void) { return g_setting.status_idle_ticks; }
u32 cm_is_enable_peer_download(void) { return g_setting.enable_peer_download; }
u32 cm_is_enable_server_download(void) { return g_setting.enable_server_download; }
u32 cm_is_enable_http_download(void) { return g_setting.enable_http_download; }
u32 cm_is_enable_ftp_download(void) { return g_setting.enable_ftp_download; }
u32 cm_is_enable_p2p_download(void) { return g_setting.enable_p2p_download; }
u32 cm_is_enable_bt_download(void) { return g_setting.enable_bt_download; }
u32 cm_is_enable_p2p_tcp(void) { return g_setting.enable_p2p_tcp; }
u32 cm_is_enable_p2p_same_nat(void) { return g_setting.enable_p2p_same_nat; }
u32 cm_is_enable_p2p_tcp_broker(void) { return g_setting.enable_p2p_tcp_broker; }
u32 cm_is_enable_p2p_udp_broker(void) { return g_setting.enable_p2p_udp_broker; }
u32 cm_is_enable_p2p_udt(void) { return g_setting.enable_p2p_udt; }
u32 cm_is_enable_punch_hole(void) { return g_setting.enable_p2p_punch_hole; }
u32 cm_is_only_using_origin_server(void) { return g_setting.is_only_using_origin_server; }
u32 cm_clear_hash_map_speed_ratio(void) { return g_setting.clear_hash_map_speed_ratio; }
u32 cm_clear_hash_map_ticks(void) { return g_setting.clear_hash_map_ticks; }
u32 cm_discard_res_max_use_num(void) { return g_setting.discard_res_max_use_num; }
u32 cm_discard_res_use_limit(void) { return g_setting.discard_res_use_limit; }
u32 cm_filt_max_speed(void) { return g_setting.filt_max_speed; }
u32 cm_filt_speed(void) { return g_setting.filt_speed; }
u32 cm_filt_max_speed_time(void) { return g_setting.filt_max_speed_time; }
u32 cm_pipe_speed_test_time(void) { return g_setting.pipe_speed_test_time; }
u32 cm_pipe_retry_interval_time(void) { return g_setting.pipe_retry_interval; }
u32 cm_task_speed_filter_ratio(void) { return g_setting.task_speed_filter_ratio; }
u32 cm_pipe_low_speed_filter(void) { return g_setting.pipe_low_speed_filter; }
u32 cm_pipes_num_low_limit(void) { return g_setting.pipes_num_low_limit; }
// Unlike pipes_num_low_limit this floor is not clamped against any limit here; it stays as loaded.
u32 cm_global_pipes_num_low_limit(void) { return g_setting.global_pipes_num_low_limit; }
u32 cm_need_idle_server_res_num(void) { return g_setting.need_idle_server_res_num; }
u32 cm_need_idle_peer_res_num(void) { return g_setting.need_idle_peer_res_num; }
u32 cm_need_retry_peer_res_num(void) { return g_setting.need_retry_peer_res_num; }
u32 cm_refuse_more_res_speed_limit(void) { return g_setting.refuse_more_res_speed_limit; }
u32 cm_global_normal_speed_ratio(void) { return g_setting.global_normal_speed_ratio; }
u32 cm_global_task_test_time(void) { return g_setting.global_task_test_time; }
u32 cm_global_dispatch_period(void) { return g_setting.global_dispatch_period; }
u32 cm_global_max_pipe_num(void) { return g_setting.global_max_pipe_num; }
u32 cm_global_test_speed_pipe_num(void) { return g_setting.global_test_speed_pipe_num; }
u32 cm_global_max_filter_pipe_num(void) { return g_setting.global_max_filter_pipe_num; }
u32 cm_global_max_connecting_pipe_num(void) { return g_setting.global_max_connecting_pipe_num; }
u32 cm_is_use_global_strategy(void) { return g_setting.is_use_global_strategy; }
u32 cm_choke_res_level_standard(void) { return g_setting.choke_res_level_standard; }
u32 cm_choke_res_time_span(void) { return g_setting.choke_res_time_span; }
u32 cm_max_res_num(void) { return g_setting.max_res_num; }
u32 cm_min_res_num(void) { return g_setting.min_res_num; }
u32 cm_choke_res_speed_span(void) { return g_setting.choke_res_speed_span; }
u32 cm_excellent_choke_res_speed(void) { return g_setting.excellent_choke_res_speed; }
u32 cm_magnet_max_pipe_num(void) { return g_setting.magnet_max_pipe_num; }
u32 cm_is_slow_speed_core(void) { return g_setting.is_slow_speed_core; }
u32 cm_max_idle_core_ticks(void) { return g_setting.max_idle_core_ticks; }
