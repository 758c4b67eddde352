// The engine API's P2SP task calls: the five creates by URL or content id, and start, stop and
// delete by task id. Each checks its arguments on the caller's thread, then runs the task manager's
// handler on the engine thread and returns its result. A caller on another thread waits for the
// call; on the engine thread it runs inline.
#pragma once

#include "platform/types.h"

enum {
    KX_ERR_BAD_PARAM = 4112,
    KX_ERR_BAD_PATH = 4201,
    KX_ERR_BAD_FILE_NAME = 4202,
    KX_ERR_BAD_CID = 4205,
    KX_URL_MAX = 2048,   // URLs and referrers are shorter
    KX_PATH_MAX = 4096,  // save paths are shorter
    KX_NAME_MAX = 1016,  // file names are shorter
};

// A new download of url into save_path (absolute, without ".." parts) under file_name (may be
// null: the name is decided from the sources). user_data may hold "Cookie: ..." for the origin; a
// CR, LF or NUL before its line end is refused (4112), so it cannot add headers to the request.
// The URL and referrer are percent-decoded. 0 and *task_id; 4200, 4201, 4202, 4112 from the checks;
// the creator's error (4199, 4216, 4222 ...).
int kx_create_new_task_by_url(const char* url, u32 url_len, const char* ref_url, u32 ref_url_len,
                              const char* user_data, u32 user_data_len, const char* save_path, u32 path_len,
                              const char* file_name, u32 name_len, u32* task_id);
// The same for a download whose temporary file and resume record exist; the name is required.
int kx_create_continue_task_by_url(const char* url, u32 url_len, const char* ref_url, u32 ref_url_len,
                                   const char* user_data, u32 user_data_len, const char* save_path, u32 path_len,
                                   const char* file_name, u32 name_len, u32* task_id);
int kx_create_new_task_by_tcid(const u8* cid, u64 file_size, const char* file_name, u32 name_len,
                               const char* save_path, u32 path_len, u32* task_id);
int kx_create_continue_task_by_tcid(const u8* cid, const char* file_name, u32 name_len, const char* save_path,
                                    u32 path_len, u32* task_id);
int kx_create_task_by_tcid_file_size_gcid(const u8* cid, u64 file_size, const u8* gcid, const char* file_name,
                                          u32 name_len, const char* save_path, u32 path_len, u32* task_id);

// A download of the file an ed2k link names into save_path (a "/" is appended when missing) under
// file_name (may be null or empty: the link's name). 0 and *task_id; 4112 for a null or longer
// link (2048) or path (4096) or a null task_id; 4202 for a name of 1016 bytes or more or whose
// length is not its text's; the creator's error (4201, 20482, 4216 ...).
int kx_create_emule_task(const char* link, u32 link_len, const char* save_path, u32 path_len, const char* file_name,
                         u32 name_len, u32* task_id);
// The task manager's handler of that create (TM_CREATE_PARAM, kind 2).
struct SYNC_CALL_PARAM;
void tm_create_emule_task(struct SYNC_CALL_PARAM* record);

// A download of the wanted files (indexes into the torrent's file list) of the torrent at seed_path
// into save_path, the torrent's texts read under switch_mode (TORRENT_SWITCH_MODE). A "/" is
// appended to the save path when missing. 0 and *task_id; 4112 for a seed path null, empty, over
// 5111 bytes or whose length is not its text's, a save path null, empty, of 4096 bytes or more or
// whose length is not its text's, no indexes or a null task_id; 4201 for a 4095-byte save path
// without "/"; the creator's error (4201, 15364, 4216, the torrent reader's ...).
int kx_create_bt_task(const char* seed_path, u32 seed_path_len, const char* save_path, u32 path_len,
                      const u32* file_indexes, u32 file_count, u32 switch_mode, u32* task_id);
// The same with the engine's default switch mode (5).
int kx_create_new_bt_task(const char* seed_path, u32 seed_path_len, const char* save_path, u32 path_len,
                          const u32* file_indexes, u32 file_count, u32* task_id);
// The task manager's handler of that create (TM_CREATE_PARAM, kind 1).
void tm_create_bt_task(struct SYNC_CALL_PARAM* record);
// A BitTorrent task from a magnet link: it first fetches the link's torrent (named torrent_name, or
// "<HASH>.torrent" when empty, in the save path), then downloads its files (all above 5,120 bytes,
// at most 1,000), or with torrent_only only fetches the torrent. `unused` is not read. 0 and
// *task_id; 4112 for a link null, empty or of 2048 bytes or more, a save path null, empty, of 4096
// bytes or more, whose length is not its text's or that cannot be written, a null task_id; 4202 for
// a torrent name of 1016 bytes or more or one that is no plain file name; the creator's (15412 a
// link without a usable info-hash).
int kx_create_bt_magnet_task(const char* magnet, u32 magnet_len, const char* save_path, u32 path_len,
                             const char* torrent_name, u32 unused, u32 torrent_only, u32 switch_mode, u32* task_id);
void tm_create_bt_magnet_task(struct SYNC_CALL_PARAM* record);

// 0, 4107 (id 0 or unknown), 4113, 4117 not idle, or the kind's start error.
int kx_start_task(u32 task_id);
// 0, 4107, 4110, or the kind's error.
int kx_stop_task(u32 task_id);
// Returns once the task's files are closed: 0, 4107, 4109 not stopped, 4119.
int kx_delete_task(u32 task_id);
