// The engine API's engine-wide calls: limits, speeds and settings, network and identity, the
// small HTTP client for the manager, the platform hooks before start, the version texts, and the
// calls of features this engine does not offer (they answer 2058). Posted calls check the
// engine-started flag (-1) and the critical error first, then their own arguments in order.
#pragma once

#include "engine/bt/torrent_parser.h"
#include "engine/connect/mini_http.h"
#include "engine/connect/upload_pipe_info.h"
#include "engine/task/data_manager.h"
#include "engine/task/task_manager.h"
#include "engine/vod/lan_search.h"
#include "platform/types.h"

enum MINI_HTTP_HEADER_KIND {
    KX_HTTP_HEADER_STATUS_CODE = 0,
    KX_HTTP_HEADER_CONTENT_TYPE = 1,
    KX_HTTP_HEADER_LOCATION = 2,
    KX_HTTP_HEADER_LAST_MODIFIED = 3,
    KX_HTTP_HEADER_CONTENT_LENGTH = 4,
};

enum {
    KX_MAX_TASK_CONNECTION = 2000,
    KX_DEVICE_ID_SIZE = 12,
    KX_VERSION_BUFFER_SIZE = 64,
    KX_CUSTOMED_INTERFACE_MAX = 24,
    KX_TORRENT_PATH_MAX = 5112,  // torrent paths are shorter
    KX_TORRENT_DEFAULT_MODE = 5,
    KX_ULM_MOVE_PATH_SIZE = 5120,
    KX_ULM_DEL_PATH_SIZE = 4096,
};

// Platform hooks, before kx_init only (3672 once started).
int kx_set_customed_interface(u32 interface_id, void* function);
// Ids 0 and 1: the memory allocate and free hooks. 3272 for another id, 3273 for null.
int kx_set_customed_interface_mem(u32 interface_id, void* function);
// The 12 hexadecimal MAC digits of the device identity; 1624 for any other text.
int kx_set_device_id(const char* id, u32 length);
// The same static text on every call: "1.12.2.0".
const char* kx_get_version(void);
// The protocol version text "2.215.3.50" into buffer (at most size bytes); 0.
int get_version(char* buffer, int size);
// The ids of the engine's threads as recorded at their start, into out_ids (max_bytes long).
int kx_get_task_ids(u32* out_count, u32 max_bytes, u32* out_ids);
// Free space (KB) on the file system holding path.
int kx_get_free_disk(const char* path, u64* free_kb);

// Limits and speeds.
u32 kx_get_max_tasks(void);  // 0 when the call fails
int kx_set_max_tasks(u32 count);  // 4112 outside 1..16
u32 kx_get_max_task_connection(void);  // 0 when the call fails
int kx_set_max_task_connection(u32 count);  // 4112 outside 1..2000
int kx_get_limit_speed(u32* download_kbps, u32* upload_kbps);
int kx_set_limit_speed(int download_kbps, int upload_kbps);  // KB/s, -1 none; 0 gives 4112
u32 kx_get_current_download_speed(void);  // bytes per second
u32 kx_get_current_upload_speed(void);
int kx_set_system_path(const char* path);
int kx_set_decision_filename_policy(u32 policy);
// The data manager's notices to the manager; 4112 for null.
int kx_set_notify_kxm_scheduler(DM_STATUS_HOOK hook);
int kx_set_notify_event_callback(DM_NOTIFY_EVENT_CALLBACK callback);
// The upload side's record list file: 4112 for a null path, a length of 0, 4096 or more or other
// than the text's, or a path that does not exist; then 2058 until the upload manager is built.
int kx_set_download_record_file_path(const char* path, u32 length);
int kx_set_file_name_changed_callback(DM_FILE_NAME_CHANGED_CALLBACK callback);

// Torrent files read for the manager (torrent_parser.h). 4112 for a null or over-long path
// (5112 bytes or more), a null output, or a file that does not exist; then the reader's answer. The
// summary is freed with kx_release_torrent_seed_info.
int kx_get_torrent_seed_info(const char* path, TORRENT_SEED_INFO** out);
int kx_get_torrent_seed_info_with_encoding_mode(const char* path, u32 switch_mode, TORRENT_SEED_INFO** out);
int kx_release_torrent_seed_info(TORRENT_SEED_INFO* info);  // 4112 for null
// The engine-wide text encoding of torrents; kept in "bt.encoding_switch_mode". 15368 above 5.
int kx_set_seed_switch_type(u32 mode);

// Network and identity.
int kx_set_host_ip(const char* host, const char* ip);
int kx_clear_host_ip(void);
int kx_get_network_flow(u64* received, u64* sent);
int kx_get_peerid(char* buffer, u32 size);
// A copy of the upload manager's snapshot of up to ten unchoked upload pipes. 4112 for null; -1
// while the engine thread rewrites it. Any thread.
int kx_get_upload_pipe_info(UPLOAD_PIPE_INFO_ARRAY* out);
// Closes every upload pipe and open shared file; returns once the last file has closed.
int kx_close_upload_pipes(void);
int kx_logout(void);
// The upload side's records of a file that moved or went: queued for the engine thread, 0 once
// queued. Paths are copied into buffers of their own; a path that does not fit (5120 bytes for a
// move, 4096 for a removal, terminator included) or a null path is refused with 4112.
int kx_ulm_change_file_path(u64 file_size, const char* old_path, const char* new_path);
int kx_ulm_del_record_by_full_file_path(u64 file_size, const char* path);
int kx_query_shub_by_url(const TM_SHUB_QUERY* query, RES_QUERY_REQUESTER** out_requester);
int kx_cancel_query_shub(RES_QUERY_REQUESTER* requester);

// The small HTTP client. get / post: 4112 for a null or empty URL, a null id pointer or a null
// callback; the request's pause word is set to -1 (the manager's requests never pause downloads).
int kx_http_get(MINI_HTTP_PARAM* param, u32* request_id);
int kx_http_post(MINI_HTTP_PARAM* param, u32* request_id);
int kx_http_close(u32 request_id);   // 4112 for 0; -1 unknown id
int kx_http_cancel(u32 request_id);  // 4112 for 0; -1 unknown id
int kx_http_clear(void);
// One field of a response head as text (MINI_HTTP_HEADER_KIND); null for another kind or an empty
// text. The decimal texts live in one static buffer that the next call overwrites.
const char* kx_get_http_header_value(const MINI_HTTP_HEADER* header, u32 kind);

// The LAN device search (lan_search.h), for an embedding program; kxm calls none of them. Each
// is posted onto the engine thread and waited for; the callbacks run on the engine thread.
int kx_start_search_server(const LAN_SEARCH_PARAM* param);
int kx_stop_search_server(void);
int kx_restart_search_server(void);

// Not offered by this engine: every one answers 2058 whatever its arguments.
int kx_try_create_new_task_by_url(...);
int kx_set_task_no_disk(...);
int kx_vod_set_task_check_data(...);
int kx_vod_set_can_read_callback(...);
int kx_vod_read_file(...);
int kx_vod_bt_read_file(...);
int kx_stop_vod(...);
int kx_vod_set_buffer_time(...);
int kx_vod_get_buffer_percent(...);
int kx_vod_get_download_position(...);
int kx_vod_free_vod_buffer(...);
int kx_vod_get_vod_buffer_size(...);
int kx_vod_set_vod_buffer_size(...);
int kx_vod_is_vod_buffer_allocated(...);
int kx_vod_get_bitrate(...);
int kx_vod_is_download_finished(...);
int kx_vod_report(...);
int kx_reporter_set_version(...);
int kx_reporter_new_install(...);
int kx_reporter_mobile_user_action_to_file(...);
int kx_reporter_enable_user_action_report(...);
int kx_set_certificate_path(...);
int kx_open_drm_file(...);
int kx_is_certificate_ok(...);
int kx_read_drm_file(...);
int kx_close_drm_file(...);
int kx_set_openssl_rsa_interface(...);
int kx_high_speed_channel_switch(...);
int kx_hsc_query_flux_info(...);
int kx_set_product_sub_id(...);
int kx_set_hsc_business_flag(...);
int kx_auto_hsc_sw(...);
int kx_set_used_hsc_before(...);
int kx_get_hsc_is_auto(...);
int kx_start_http_server(...);
int kx_stop_http_server(...);
int kx_http_server_add_account(...);
int kx_http_server_add_path(...);
int kx_http_server_get_path_list(...);
int kx_http_server_set_callback_func(...);
int kx_http_server_send_resp(...);
int kx_http_server_cancel(...);
int kx_assistant_set_callback_func(...);
int kx_assistant_send_resp_file(...);
int kx_assistant_cancel(...);
// Writes 0 (no DRM) and returns 0.
int kx_is_drm_enable(u32* out);

// What kx_extract_ed2k_url gives the manager of an ed2k link (816 bytes).
enum {
    KX_ED2K_NAME_SIZE = 256,
    KX_ED2K_HTTP_URL_SIZE = 512,
};
typedef struct KX_ED2K_LINK_INFO {
    char name[KX_ED2K_NAME_SIZE];  // the first 255 bytes of the parsed name, terminated
    u64 file_size;
    u8 file_hash[16];   // MD4
    u8 aich_root[20];   // all zero when the link has none
    // The first 512 bytes of the link's mirror URL ("s="): not terminated when it fills the field.
    char http_url[KX_ED2K_HTTP_URL_SIZE];
} KX_ED2K_LINK_INFO;
// Any thread, not posted: clears *out and parses the link (emule_extract_ed2k_link, on a copy) into
// it. Sources and part hashes are not carried over. 0; -1 for a malformed link (or a null
// argument); 4202 when the name decodes to more than 1016 bytes; 1025.
int kx_extract_ed2k_url(const char* link, KX_ED2K_LINK_INFO* out);
