// CONNECT_MANAGER_SETTING: the limits and thresholds that every connect manager and the global
// connect layer read, one record for the whole engine, loaded from the settings store's section
// "connect_manager" at the connect-manager module's start. A limit written at run time applies at
// once to every connect manager. Engine thread only; the record is not locked.
#pragma once

#include "platform/types.h"

// One 32-bit value per key, booleans 0 or 1. Defaults are in the .cpp's key table.
typedef struct CONNECT_MANAGER_SETTING {
    u32 max_pipe_num;
    u32 max_server_pipe_num;
    u32 max_peer_pipe_num;
    u32 max_pipe_num_each_server;
    u32 max_connecting_num;
    u32 max_connecting_server_pipe_num;
    u32 max_connecting_peer_pipe_num;
    u32 max_res_retry_times;
    u32 retry_res_init_score;
    u32 retry_res_score_ratio;
    u32 max_orgin_res_retry_times;
    u32 status_idle_ticks;
    u32 enable_peer_download;
    u32 enable_server_download;
    u32 enable_http_download;
    u32 enable_ftp_download;
    u32 enable_p2p_download;
    u32 enable_bt_download;
    u32 enable_p2p_tcp;
    u32 enable_p2p_same_nat;
    u32 enable_p2p_tcp_broker;
    u32 enable_p2p_udp_broker;
    u32 enable_p2p_udt;
    u32 enable_p2p_punch_hole;
    u32 is_only_using_origin_server;
    u32 clear_hash_map_speed_ratio;
    u32 clear_hash_map_ticks;
    u32 discard_res_use_limit;
    u32 discard_res_max_use_num;
    u32 filt_max_speed;
    u32 filt_speed;
    u32 filt_max_speed_time;
    u32 pipe_speed_test_time;  // ms
    u32 pipe_retry_interval;   // s
    u32 task_speed_filter_ratio;  // %
    u32 pipe_low_speed_filter;
    u32 pipes_num_low_limit;
    u32 need_idle_server_res_num;
    u32 need_idle_peer_res_num;
    u32 need_retry_peer_res_num;
    u32 refuse_more_res_speed_limit;  // B/s
    u32 global_normal_speed_ratio;    // %
    u32 global_task_test_time;        // ms
    u32 global_dispatch_period;
    u32 global_max_pipe_num;
    u32 global_test_speed_pipe_num;
    u32 global_max_filter_pipe_num;
    u32 global_pipes_num_low_limit;
    u32 global_max_connecting_pipe_num;
    u32 is_use_global_strategy;
    u32 choke_res_level_standard;
    u32 choke_res_time_span;   // ms
    u32 choke_res_speed_span;  // B/s
    u32 max_res_num;
    u32 min_res_num;
    u32 excellent_choke_res_speed;  // B/s
    u32 magnet_max_pipe_num;
    u32 is_slow_speed_core;
    u32 max_idle_core_ticks;
} CONNECT_MANAGER_SETTING;

// Loads every key in table order (a missing key keeps its built-in default and is added to the
// store with it, written at the next save), then clamps pipes_num_low_limit to at most max_pipe_num / 3 and
// max_connecting_num / 3, and global_max_filter_pipe_num to at most global_max_pipe_num / 3. The
// result of the last settings call.
int cm_init_connect_manager_setting(void);
// Every value 0.
int cm_uninit_connect_manager_setting(void);

// The per-task pipe limit set from outside: n into max_pipe_num, max_server_pipe_num and
// max_peer_pipe_num, each also stored in the settings store, then pipes_num_low_limit clamped
// again as at loading. 0, or the first store error (all three are still written).
int cm_set_settings_max_pipe(u32 n);
// The global layer's even split: pipes_num_low_limit becomes the smaller of its loaded value and
// n / 3 (so it rises again with a larger share), then n goes into the three pipe limits and the
// three connecting limits; the settings store is not touched. 0.
int cm_set_normal_dispatch_pipe(u32 n);
u32 cm_get_settings_max_pipe(void);  // max_pipe_num

// "connect_manager.cdn_res_num" (default 6), read from the settings store at every call: it is
// not part of the record.
u32 cm_cdn_res_num(void);

// One reader per key, returning the current value.
u32 cm_max_pipe_num(void);
u32 cm_max_server_pipe_num(void);
u32 cm_max_peer_pipe_num(void);
u32 cm_max_pipe_num_each_server(void);
u32 cm_max_connecting_pipe_num(void);  // key max_connecting_num
u32 cm_max_connecting_server_pipe_num(void);
u32 cm_max_connecting_peer_pipe_num(void);
u32 cm_max_res_retry_times(void);
u32 cm_retry_res_init_score(void);
u32 cm_retry_res_score_ratio(void);
u32 cm_max_orgin_res_retry_times(void);
u32 cm_status_idle_ticks(void);
u32 cm_is_enable_peer_download(void);
u32 cm_is_enable_server_download(void);
u32 cm_is_enable_http_download(void);
u32 cm_is_enable_ftp_download(void);
u32 cm_is_enable_p2p_download(void);
u32 cm_is_enable_bt_download(void);
u32 cm_is_enable_p2p_tcp(void);
u32 cm_is_enable_p2p_same_nat(void);
u32 cm_is_enable_p2p_tcp_broker(void);
u32 cm_is_enable_p2p_udp_broker(void);
u32 cm_is_enable_p2p_udt(void);
u32 cm_is_enable_punch_hole(void);  // key enable_p2p_punch_hole
u32 cm_is_only_using_origin_server(void);
u32 cm_clear_hash_map_speed_ratio(void);
u32 cm_clear_hash_map_ticks(void);
u32 cm_discard_res_max_use_num(void);
u32 cm_discard_res_use_limit(void);
u32 cm_filt_max_speed(void);
u32 cm_filt_speed(void);
u32 cm_filt_max_speed_time(void);
u32 cm_pipe_speed_test_time(void);
u32 cm_pipe_retry_interval_time(void);  // key pipe_retry_interval
u32 cm_task_speed_filter_ratio(void);
u32 cm_pipe_low_speed_filter(void);
u32 cm_pipes_num_low_limit(void);
u32 cm_global_pipes_num_low_limit(void);
u32 cm_need_idle_server_res_num(void);
u32 cm_need_idle_peer_res_num(void);
u32 cm_need_retry_peer_res_num(void);
u32 cm_refuse_more_res_speed_limit(void);
u32 cm_global_normal_speed_ratio(void);
u32 cm_global_task_test_time(void);
u32 cm_global_dispatch_period(void);
u32 cm_global_max_pipe_num(void);
u32 cm_global_test_speed_pipe_num(void);
u32 cm_global_max_filter_pipe_num(void);
u32 cm_global_max_connecting_pipe_num(void);
u32 cm_is_use_global_strategy(void);
u32 cm_choke_res_level_standard(void);
u32 cm_choke_res_time_span(void);
u32 cm_max_res_num(void);
u32 cm_min_res_num(void);
u32 cm_choke_res_speed_span(void);
u32 cm_excellent_choke_res_speed(void);
u32 cm_magnet_max_pipe_num(void);
u32 cm_is_slow_speed_core(void);
u32 cm_max_idle_core_ticks(void);
