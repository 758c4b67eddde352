// The manager's seam to the engine: one-line forwarders (ikx_*) that pass their arguments to the
// engine API call of the same name and return its result unchanged, through one table of engine
// calls. By default the table holds the engine's own functions; a test installs a scripted engine
// in their place. The table also carries the few engine calls that manager code makes without a
// forwarder. The calls run on the caller's thread (manager thread, or the thread of kxm_init and
// kxm_uninit); the engine API posts the work to the engine thread and waits.
#pragma once

#include "engine/bt/bt_sub_file_info.h"
#include "engine/task/engine_api.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_service.h"
#include "engine/task/task.h"
#include "engine/task/task_snapshot.h"
#include "platform/types.h"

// Records of the engine API that are not built yet; the manager passes them through by pointer.
typedef struct KX_ED2K_LINK_INFO KX_ED2K_LINK_INFO;
typedef struct MINI_HTTP_PARAM MINI_HTTP_PARAM;

enum {
    // The engine's "not available" answer; engine calls that are not built yet answer it too.
    MX_KX_NOT_SUPPORTED = 2058,
    // The mode word the task list passes to the BitTorrent creates.
    MX_KX_BT_CREATE_MODE = 5,
};

typedef struct MX_ENGINE_TABLE {
    int (*kx_init)(const KX_PROXY_PARAM* proxy);
    int (*kx_uninit)(void);
    const char* (*kx_get_version)(void);
    int (*kx_create_new_task_by_url)(const char* url, u32 url_length, const char* referrer, u32 referrer_length,
                                     const char* cookie, u32 cookie_length, const char* path, u32 path_length,
                                     const char* name, u32 name_length, u32* task_id);
    int (*kx_create_continue_task_by_url)(const char* url, u32 url_length, const char* referrer,
                                          u32 referrer_length, const char* cookie, u32 cookie_length,
                                          const char* path, u32 path_length, const char* name, u32 name_length,
                                          u32* task_id);
    int (*kx_create_new_task_by_tcid)(const u8* cid, u64 file_size, const char* name, u32 name_length,
                                      const char* path, u32 path_length, u32* task_id);
    int (*kx_create_continue_task_by_tcid)(const u8* cid, const char* name, u32 name_length, const char* path,
                                           u32 path_length, u32* task_id);
    int (*kx_create_task_by_tcid_file_size_gcid)(const u8* cid, u64 file_size, const u8* gcid, const char* name,
                                                 u32 name_length, const char* path, u32 path_length, u32* task_id);
    int (*kx_create_bt_task)(const char* seed_path, u32 seed_path_length, const char* path, u32 path_length,
                             const u32* file_indexes, u32 file_count, u32 mode, u32* task_id);
    int (*kx_create_bt_magnet_task)(const char* magnet, u32 magnet_length, const char* path, u32 path_length,
                                    const char* torrent_name, u32 unused, u32 torrent_only, u32 mode,
                                    u32* task_id);
    int (*kx_create_emule_task)(const char* link, u32 link_length, const char* path, u32 path_length,
                                const char* name, u32 name_length, u32* task_id);
    int (*kx_start_task)(u32 task_id);
    int (*kx_stop_task)(u32 task_id);
    int (*kx_delete_task)(u32 task_id);
    int (*kx_set_task_no_disk)(u32 task_id);
    int (*kx_get_task_info)(u32 task_id, TASK_INFO* info);
    int (*kx_get_task_file_name)(u32 task_id, char* buffer, u32* size);
    int (*kx_get_task_tcid)(u32 task_id, u8* cid);
    int (*kx_get_task_gcid)(u32 task_id, u8* gcid);
    int (*kx_get_bt_file_info)(u32 task_id, i32 file_index, BT_SUB_FILE_INFO* info);
    int (*kx_remove_task_tmp_file)(u32 task_id);
    int (*kx_remove_tmp_file)(const char* path, const char* name);
    int (*kx_set_limit_speed)(int download_kbps, int upload_kbps);
    int (*kx_set_notify_kxm_scheduler)(DM_STATUS_HOOK hook);
    int (*kx_set_max_tasks)(u32 count);
    int (*kx_set_max_task_connection)(u32 count);
    int (*kx_set_seed_switch_type)(u32 mode);
    int (*kx_vod_set_vod_buffer_size)(u32 size);
    int (*kx_vod_set_buffer_time)(u32 seconds);
    int (*kx_extract_ed2k_url)(const char* link, KX_ED2K_LINK_INFO* info);
    int (*kx_get_free_disk)(const char* path, u64* free_kb);
    int (*kx_http_get)(MINI_HTTP_PARAM* param, u32* request_id);
    int (*kx_http_post)(MINI_HTTP_PARAM* param, u32* request_id);
    int (*kx_http_close)(u32 request_id);
    // Calls that manager code makes without a forwarder.
    int (*kx_stop_http_server)(void);
    int (*kx_check_running)(void);
    int (*kx_set_original_url)(u32 task_id, const char* url, const char* referrer);
    int (*kx_add_task_resource)(u32 task_id, KX_TASK_RESOURCE* resource);
    // The cloud accelerators' calls and the scheduler's channel figures.
    int (*kx_add_nimbo_server_resource)(u32 task_id, i32 file_index, const char* url, u32 url_len,
                                        const char* ref_url, u32 ref_url_len, const char* cookie, u32 cookie_len,
                                        u32 level);
    int (*kx_add_cdn_peer_resource)(u32 task_id, i32 file_index, const char* peer_id, const u8* gcid,
                                    u64 file_size, u8 capability, u32 ip, u16 tcp_port, u16 udp_port, u8 level,
                                    u8 from);
    int (*kx_get_bt_task_torrent_info)(u32 task_id, KX_BT_TORRENT_INFO* info);
    int (*kx_get_bt_acc_file_index)(u32 task_id, LIST* out);
    int (*kx_get_bt_file_index_info)(u32 task_id, u32 file_index, u8* cid, u8* gcid, u64* size);
    int (*kx_get_bt_file_path_and_name)(u32 task_id, i32 file_index, char* path, u32* path_size, char* name,
                                        u32* name_size);
    int (*kx_get_bt_magnet_torrent_seed_downloaded)(u32 task_id, u32* done);
    int (*kx_get_hsc_info)(u32 task_id, u8* record);
    int (*kx_get_nimbo_info)(u32 task_id, i32 file_index, KX_NIMBO_INFO* out);
} MX_ENGINE_TABLE;

// The table the forwarders call: the installed one, else the engine's own.
const MX_ENGINE_TABLE* mx_engine_table(void);
// Installs a replacement engine (null restores the engine's own). Before kxm_init, and after
// kxm_uninit: calls in flight read the table without a lock.
void mx_set_engine_table(const MX_ENGINE_TABLE* table);
// The engine's own table. Calls whose engine function is not built yet answer 2058.
const MX_ENGINE_TABLE* mx_engine_default_table(void);

int ikx_init(const KX_PROXY_PARAM* proxy);
int ikx_uninit(void);
const char* ikx_get_version(void);
int ikx_create_new_task_by_url(const char* url, u32 url_length, const char* referrer, u32 referrer_length,
                               const char* cookie, u32 cookie_length, const char* path, u32 path_length,
                               const char* name, u32 name_length, u32* task_id);
int ikx_create_continue_task_by_url(const char* url, u32 url_length, const char* referrer, u32 referrer_length,
                                    const char* cookie, u32 cookie_length, const char* path, u32 path_length,
                                    const char* name, u32 name_length, u32* task_id);
int ikx_create_new_task_by_tcid(const u8* cid, u64 file_size, const char* name, u32 name_length, const char* path,
                                u32 path_length, u32* task_id);
int ikx_create_continue_task_by_tcid(const u8* cid, const char* name, u32 name_length, const char* path,
                                     u32 path_length, u32* task_id);
int ikx_create_task_by_tcid_file_size_gcid(const u8* cid, u64 file_size, const u8* gcid, const char* name,
                                           u32 name_length, const char* path, u32 path_length, u32* task_id);
int ikx_create_bt_task(const char* seed_path, u32 seed_path_length, const char* path, u32 path_length,
                       const u32* file_indexes, u32 file_count, u32 mode, u32* task_id);
// Calls kx_create_bt_magnet_task with an empty torrent name and two zero words inserted.
int ikx_create_bt_magnet_task(const char* magnet, u32 magnet_length, const char* path, u32 path_length, u32 mode,
                              u32* task_id);
int ikx_create_emule_task(const char* link, u32 link_length, const char* path, u32 path_length, const char* name,
                          u32 name_length, u32* task_id);
int ikx_start_task(u32 task_id);
int ikx_stop_task(u32 task_id);
int ikx_delete_task(u32 task_id);
int ikx_set_task_no_disk(u32 task_id);
int ikx_get_task_info(u32 task_id, TASK_INFO* info);
int ikx_get_task_file_name(u32 task_id, char* buffer, u32* size);
int ikx_get_task_tcid(u32 task_id, u8* cid);
int ikx_get_task_gcid(u32 task_id, u8* gcid);
int ikx_get_bt_file_info(u32 task_id, i32 file_index, BT_SUB_FILE_INFO* info);
int ikx_remove_task_tmp_file(u32 task_id);
int ikx_remove_tmp_file(const char* path, const char* name);
int ikx_set_limit_speed(int download_kbps, int upload_kbps);
int ikx_set_notify_kxm_scheduler(DM_STATUS_HOOK hook);
int ikx_set_max_tasks(u32 count);
int ikx_set_max_task_connection(u32 count);
int ikx_set_seed_switch_type(u32 mode);
int ikx_vod_set_vod_buffer_size(u32 size);
int ikx_vod_set_buffer_time(u32 seconds);
int ikx_extract_ed2k_url(const char* link, KX_ED2K_LINK_INFO* info);
int ikx_get_free_disk(const char* path, u64* free_kb);
int ikx_http_get(MINI_HTTP_PARAM* param, u32* request_id);
int ikx_http_post(MINI_HTTP_PARAM* param, u32* request_id);
int ikx_http_close(u32 request_id);
