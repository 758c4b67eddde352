// The read side of the connect manager: the lists the dispatcher walks, the counts, speeds and
// report counters the task snapshot and the reports read every second, the pipe report arrays, the
// best file name of the sources, two BitTorrent notifications over the peer pipes, and the thin
// forwarders to the global registry. Engine thread only.
//
// "Recursive" sums over the manager and, depth first, all its sub managers; "one level" over the
// manager and its direct sub managers; otherwise only the manager is read. A refreshing sum
// refreshes the speed of each matching downloading pipe by its kind and sums it, sets the others'
// speed to 0, and raises the manager's best extra speed (max_cdn_speed) to the sum when larger.
#pragma once

#include "engine/connect/connect_manager.h"

// ---- Lists and task tests ----

// The lists themselves through *out; 0.
int cm_get_connecting_server_pipe_list(CONNECT_MANAGER* manager, LIST** out);
int cm_get_working_server_pipe_list(CONNECT_MANAGER* manager, LIST** out);
int cm_get_connecting_peer_pipe_list(CONNECT_MANAGER* manager, LIST** out);
int cm_get_working_peer_pipe_list(CONNECT_MANAGER* manager, LIST** out);
int cm_get_cdn_pipe_list(CONNECT_MANAGER* manager, LIST** out);
int cm_get_idle_server_res_list(CONNECT_MANAGER* manager, LIST** out);
int cm_get_using_server_res_list(CONNECT_MANAGER* manager, LIST** out);
int cm_get_idle_peer_res_list(CONNECT_MANAGER* manager, LIST** out);
int cm_get_using_peer_res_list(CONNECT_MANAGER* manager, LIST** out);
// Appends the manager, then each direct sub manager in file-index order; 0 or the list's error.
int cm_get_connect_manager_list(CONNECT_MANAGER* manager, LIST* out);
// 1 for a P2SP (BitTorrent) task; 0 without task.
int cm_is_p2sptask(CONNECT_MANAGER* manager);
int cm_is_bttask(CONNECT_MANAGER* manager);
// 1 for a P2SP task whose file record knows a valid GCID and valid block hashes.
int cm_shubinfo_valid(CONNECT_MANAGER* manager);

// ---- Counts ----

u32 cm_get_idle_server_res_num(CONNECT_MANAGER* manager);  // one level
u32 cm_get_idle_peer_res_num(CONNECT_MANAGER* manager);    // one level
u32 cm_get_using_server_res_num(CONNECT_MANAGER* manager);  // one level
u32 cm_get_using_peer_res_num(CONNECT_MANAGER* manager);    // one level
u32 cm_get_candidate_server_res_num(CONNECT_MANAGER* manager);
u32 cm_get_candidate_peer_res_num(CONNECT_MANAGER* manager);
u32 cm_get_retry_server_res_num(CONNECT_MANAGER* manager);
u32 cm_get_retry_peer_res_num(CONNECT_MANAGER* manager);
u32 cm_get_discard_server_res_num(CONNECT_MANAGER* manager);
u32 cm_get_discard_peer_res_num(CONNECT_MANAGER* manager);
// Sources known to the manager and its sub managers and not given up: server and peer sources
// idle, in use, candidate or waiting for a retry, and the CDN list.
u32 cm_known_source_num(CONNECT_MANAGER* manager);
u32 cm_get_connecting_server_pipe_num(CONNECT_MANAGER* manager);  // recursive
u32 cm_get_working_server_pipe_num(CONNECT_MANAGER* manager);     // recursive
u32 cm_get_connecting_peer_pipe_num(CONNECT_MANAGER* manager);    // recursive
u32 cm_get_working_peer_pipe_num(CONNECT_MANAGER* manager);       // recursive
u32 cm_get_working_cdn_pipe_num(CONNECT_MANAGER* manager);        // recursive
u32 cm_get_cdn_res_num(CONNECT_MANAGER* manager);                 // recursive
u32 cm_get_current_connect_manager_assist_peer_res_num(CONNECT_MANAGER* manager);
u32 cm_get_current_connect_manager_nimbo_res_num(CONNECT_MANAGER* manager);
u32 cm_retry_res_num(CONNECT_MANAGER* manager);  // retry server + retry peer
u32 cm_idle_res_num(CONNECT_MANAGER* manager);   // idle server + idle peer
u32 cm_get_destroy_server_res_num(CONNECT_MANAGER* manager);
u32 cm_get_destroy_peer_res_num(CONNECT_MANAGER* manager);
u32 cm_get_cm_level(CONNECT_MANAGER* manager);
// Sources of the list with the from code (a source that is no own P2P peer counts as 5).
u32 cm_get_cdn_peer_count(LIST* cdn_res_list, u32 from);
u32 cm_get_resource_from(RESOURCE* resource);

// ---- Failures that cannot heal ----

// 1 when a source that failed with code fails the same way however often it is asked again: the
// file is not there (404, 410, no spelling of the path left: 9244), the server breaks the protocol
// in a way no retry mends (a refused redirect 9237, chunk framing 9251, a head over its limit 9217,
// an FTP reply over its bounds 10275), TLS refused (9264, 9265), or the FTP server refuses the
// log-in (10261), the folder (10255) or the file (10260). 0 for every other code.
int cm_is_permanent_error(i32 code);
// 1 when the manager and its sub managers know at least one source and every one of them (the ten
// source lists and the CDN list) has no pipe open and failed for good (cm_is_permanent_error): the
// origin's code in *code when the origin is one of them, else the first such source's. 0 when a
// source may still deliver or none is known.
int cm_all_sources_failed_for_good(CONNECT_MANAGER* manager, i32* code);

// ---- Speeds, bytes per second ----

u32 cm_get_upload_speed(CONNECT_MANAGER* manager);
u32 cm_get_task_bt_download_speed(CONNECT_MANAGER* manager);  // the peer speed field
u32 cm_get_sub_manager_upload_speed(CONNECT_MANAGER* manager);  // the direct sub managers'
u32 cm_get_current_task_server_speed(CONNECT_MANAGER* manager);  // recursive, nothing refreshed
u32 cm_get_current_task_peer_speed(CONNECT_MANAGER* manager);    // recursive, nothing refreshed
// Refreshes every working pipe's speed (and max_speed), the server, peer and upload speed fields
// and the buffer-blocked flag (every working pipe waits for a data buffer, and there is one),
// recursively; returns server + peer speed of the whole tree plus the refreshing sum of its CDN
// pipes.
u32 cm_get_current_task_speed(CONNECT_MANAGER* manager);
// Refreshing sums over the CDN pipes, recursive: every manager's best extra speed is raised to the
// sum of its own subtree. cdn: all; vip: on VIP-hub peers; nimbo: on HTTP nimbo copies and nimbo
// peers.
u32 cm_get_cdn_speed(CONNECT_MANAGER* manager);
u32 cm_get_vip_cdn_speed(CONNECT_MANAGER* manager);
u32 cm_get_nimbo_speed(CONNECT_MANAGER* manager);
// The same for the manager alone.
u32 cm_get_current_connect_manager_cdn_speed(CONNECT_MANAGER* manager);
u32 cm_get_current_connect_manager_vip_cdn_speed(CONNECT_MANAGER* manager);
u32 cm_get_current_connect_manager_nimbo_speed(CONNECT_MANAGER* manager);
u32 cm_get_current_connect_manager_assist_peer_speed(CONNECT_MANAGER* manager);
// Refreshing sum over the working server pipes on the origin resource (0 without origin).
u32 cm_get_origin_resource_speed(CONNECT_MANAGER* manager);

// ---- Reports and notifications ----

// The counters of the index's manager, null when there is none.
CM_REPORT_COUNTERS* cm_get_report_para(CONNECT_MANAGER* manager, i32 file_index);
// The index's idle status; 1 when there is no such manager.
int cm_is_idle_status(CONNECT_MANAGER* manager, i32 file_index);
// Clears the index's idle status and idle ticks; 7171 when there is no such manager.
int cm_set_not_idle_status(CONNECT_MANAGER* manager, i32 file_index);
// The 24-byte assist and nimbo snapshots of the task: six u32 words.
typedef struct CM_EXTRA_SOURCE_INFO {
    u32 words[6];
} CM_EXTRA_SOURCE_INFO;
// 7171 without a manager for the index; else word 0 = assist peers of its CDN list, word 4 = the
// refreshing sum over its CDN pipes on assist peers.
int cm_get_assist_peer_info(CONNECT_MANAGER* manager, i32 file_index, CM_EXTRA_SOURCE_INFO* out);
// Word 0 = 1; one level, word 1 += nimbo sources of each CDN list and word 4 += the refreshing sums
// of the nimbo CDN pipes. The index is ignored. 0.
int cm_get_nimbo_info(CONNECT_MANAGER* manager, i32 file_index, CM_EXTRA_SOURCE_INFO* out);
// Refills the manager's array: one record per downloading pipe of the working peer pipes, in list
// order, at most 10, by the pipe's kind; returns it (owned by the manager).
UPLOAD_PIPE_INFO_ARRAY* cm_get_peer_pipe_info_array(CONNECT_MANAGER* manager);
// Clears the 344-byte server block and returns it; it is never filled.
void* cm_get_server_pipe_info_array(CONNECT_MANAGER* manager);
int cm_update_peer_pipe_info(CONNECT_MANAGER* manager);
int cm_update_server_pipe_info(CONNECT_MANAGER* manager);
// Over the working peer pipes: own P2P pipes over TCP and BitTorrent pipes count as TCP, own P2P
// pipes over the reliable UDP transport as UDT, eMule pipes not at all; speeds as last refreshed.
int cm_get_working_peer_type_info(CONNECT_MANAGER* manager, u32* tcp_count, u32* udt_count, u32* tcp_speed,
                                  u32* udt_speed);
// 1 and the name of the first using server source that gives one, else the origin's answer.
int cm_get_excellent_filename(CONNECT_MANAGER* manager, char* buffer, u32 size);
// Appends every sub manager's file index, depth first; 0 or the list's error.
int cm_get_bt_acc_file_idx_list(CONNECT_MANAGER* manager, LIST* out);
// BitTorrent pipes of the working, then the connecting peer pipes: downloading ones rebuild what
// they can fetch; connected, choked or downloading ones not failed on the upload side send HAVE.
int cm_update_pipe_can_download_range(CONNECT_MANAGER* manager);
int cm_notify_have_piece(CONNECT_MANAGER* manager, u32 piece_index);
// 1 when the CDN resource list holds an own P2P peer at ip and TCP port / whose peer id has the
// same first 12 characters.
int cm_is_cdn_peer_res_exist(CONNECT_MANAGER* manager, u32 ip, u16 tcp_port);
int cm_is_cdn_peer_res_exist_by_peerid(CONNECT_MANAGER* manager, const char* peer_id);
// The resource kind switch becomes 0 when the idle peer list is shorter than the idle server list.
int cm_set_res_type_switch(CONNECT_MANAGER* manager);
// The fast flag: server + peer speed above connect_manager.refuse_more_res_speed_limit.
int cm_check_is_fast_speed(CONNECT_MANAGER* manager);
// The idle test of the status update: with no speed, no best extra speed, no idle or retry sources
// and not buffer blocked the idle ticks grow and the status is set once they pass
// connect_manager.status_idle_ticks; otherwise the ticks return to 0.
int cm_update_idle_status(CONNECT_MANAGER* manager);

// ---- Global forwarders ----

// Nothing (0) while the network type is 0x40000 or above and a task is streamed; else
// pause_global_pipes.
int cm_pause_global_pipes(void);
int cm_resume_global_pipes(void);
// The streaming module registers its count of streamed tasks at its start (null removes it; 0 is
// assumed without one).
void cm_set_vod_task_num_handler(u32 (*handler)(void));
// The one-second tick's cycle for every registered manager.
int cm_do_global_connect_dispatch(void);
u32 cm_get_global_pipe_num(void);
u32 cm_get_global_res_num(void);
// With the global strategy the registry's limit, else connect_manager.max_pipe_num; set writes the
// same place (gcm_set_max_pipe_num or cm_set_settings_max_pipe).
u32 cm_get_task_max_pipe(void);
int cm_set_task_max_pipe(u32 n);
int cm_set_global_max_connecting_pipe_num(u32 n);
int cm_set_global_max_pipe_num(u32 n);
int cm_set_global_strategy(u32 flag);
int cm_pause_all_global_pipes(void);
int cm_resume_all_global_pipes(void);
