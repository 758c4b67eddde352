// The engine API's per-task queries and setters and the resource adders the cloud clients use.
// Each checks its arguments on the caller's thread (the engine-started flag, the critical error,
// then its own checks in order) and then runs its handler on the engine thread, except the
// snapshot reads, which copy on the caller's thread without posting. Task lookups answer -1
// without task manager, 4113 for an empty task list and 4107 for an unknown id (also id 0).
#pragma once

#include "engine/task/task.h"
#include "engine/task/task_snapshot.h"
#include "platform/list.h"
#include "platform/types.h"

enum {
    KX_ERR_WRONG_KIND = 4116,
    KX_ERR_NOT_SUPPORTED = 2058,
    KX_ERR_HSC_NULL_RECORD = 1026,
    KX_ERR_NO_CID_YET = 4105,  // a BitTorrent sub-file whose content id is not known yet
};

// Snapshot reads (no post). 0 or 4107 until the task's first rewrite after its create.
int kx_get_task_info(u32 task_id, TASK_INFO* info);
// Posted: 0; -1 for a task that is not P2SP; 4210 for one that is not running.
int kx_get_task_info_ex(u32 task_id, TASK_INFO_EX* info);
// Rewrites the task-info snapshot now; 0.
int kx_update_task_manager(void);
// in: slots of ids; out: number of tasks. 0, 4112, 4113, 4115 (with the needed count).
int kx_get_all_task_id(u32* count, u32* ids);

// P2SP and started (not idle): 0, 4110 idle, 4116 other kinds, 4211 not known yet.
int kx_get_task_gcid(u32 task_id, u8 gcid[20]);
int kx_get_task_tcid(u32 task_id, u8 cid[20]);
// *size in: buffer size; out: the name's length, or the needed size with 4215. 4202 no name yet.
int kx_get_task_file_name(u32 task_id, char* buffer, u32* size);
int kx_get_task_write_mode(u32 task_id, u32* mode);
int kx_set_task_write_mode(u32 task_id, u32 mode);
// 0 before the engine starts; else the origin-only mode (0 or 1), also written to *mode.
int kx_is_origin_mode(u32 task_id, u32* mode);
int kx_set_origin_mode(u32 task_id, u32 mode);  // 4110 unless running
// No checks on the caller's side: the task's origin URL and referrer for its resume record.
int kx_set_original_url(u32 task_id, const char* url, const char* ref_url);
// The manager's own id of the task, carried by the data manager's notices. 0.
int kx_set_extern_id(u32 task_id, u32 value);
int kx_get_origin_download_data(u32 task_id, u64* bytes);  // 4110 unless running
// A stopped task's temporary file and record go when it is deleted; 4109 in other states.
int kx_remove_task_tmp_file(u32 task_id);
// Deletes path/name, or when there is no such file the download's leftovers: name + ".qd"
// (whose result is returned), + ".qd.cfg", + ".qd.crs". 4112 for a path that is missing, too long
// or has a ".." part, or a name that is no valid file name.
int kx_remove_tmp_file(const char* path, const char* name);

// Detail queries and the LAN-assist calls; nothing in the manager makes them. A null output record
// is refused with 4112 before anything is posted.
// Running tasks only (else 4110): the origin resource's bytes and speed.
int kx_get_origin_resource_info(u32 task_id, KX_ORIGIN_RESOURCE_INFO* info);
int kx_get_task_downloading_info(u32 task_id, KX_TASK_DOWNLOADING_INFO* info);
// 0 only when the hub GCID, the CID and the size are known, else -1.
int kx_get_assist_task_info(u32 task_id, KX_ASSIST_TASK_INFO* info);
// 1624 for a null record or id 0, before any other check.
int kx_get_assist_peer_info(u32 task_id, i32 file_index, KX_ASSIST_PEER_INFO* info);
// An assisting PC as a source of the task: 4107 for id 0, 4112 for a null record; then 4224 (kind
// other than 1), 4206 (size unknown), 4211 (hub GCID unknown) or the connect manager's answer.
int kx_add_assist_peer_resource(u32 task_id, KX_TASK_RESOURCE* assist);
// The task takes its data from that PC alone; 7175 when it does already, 1624 for null records.
int kx_set_recv_data_from_assist_pc_only(u32 task_id, KX_TASK_RESOURCE* assist, KX_ASSIST_FILE_IDS* ids);

// The high-speed-channel record of a task (the VIP-hub bytes and speed); 0. 1026 for a null record.
int kx_get_hsc_info(u32 task_id, u8* record);
// The nimbo summary: from the snapshot for file index -1, else asked of the task. 0, 4107, 4113;
// 1624 for a null output or id 0.
int kx_get_nimbo_info(u32 task_id, i32 file_index, KX_NIMBO_INFO* out);
// A BitTorrent sub-file's record from the pool (no post): 0, 1174 busy, 4107, 4112.
int kx_get_bt_file_info(u32 task_id, i32 file_index, BT_SUB_FILE_INFO* info);

// BitTorrent queries, each answered by the BitTorrent task on the engine thread. Tasks of other
// kinds answer 4116. The caller-side checks come first: 4107 for id 0, 4112 for the null outputs,
// sizes and indexes each names.
enum { KX_BT_TITLE_SIZE = 1016 };
// The torrent summary of a BitTorrent task. The piece hashes are the task's own (valid while the
// task exists); wanted_indexes (ascending) is a yb_malloc array the caller frees with yb_free.
typedef struct KX_BT_TORRENT_INFO {
    char title[KX_BT_TITLE_SIZE];  // title_length bytes, not terminated
    u32 title_length;
    u64 total_size;
    u32 file_count;
    u8 encoding;  // TORRENT_ENCODING
    u8 info_hash[20];
    u32 piece_length;  // the low word
    const u8* piece_hashes;
    u32 piece_hash_length;
    u32 wanted_count;
    u32* wanted_indexes;
} KX_BT_TORRENT_INFO;
// cid, gcid and size of a wanted sub-file: 0; 4105 while the cid is not known (the size is still
// written).
int kx_get_bt_file_index_info(u32 task_id, u32 file_index, u8 cid[20], u8 gcid[20], u64* size);
int kx_get_bt_task_torrent_info(u32 task_id, KX_BT_TORRENT_INFO* info);
// Appends each accelerated sub-file index as an element whose pointer value is the index.
int kx_get_bt_acc_file_index(u32 task_id, LIST* out);
int kx_get_bt_tmp_file_path(u32 task_id, char* directory, char* name);
int kx_get_bt_file_path_and_name(u32 task_id, i32 file_index, char* path, u32* path_size, char* name,
                                 u32* name_size);
int kx_get_bt_download_file_index(u32 task_id, u32* count, u32* indexes);
int kx_get_bt_task_sub_file_gcid(u32 task_id, u32 file_index, u8 out[20]);
int kx_get_bt_task_sub_file_tcid(u32 task_id, u32 file_index, u8 out[20]);
int kx_get_bt_task_sub_file_name(u32 task_id, u32 file_index, char* buffer, u32* size);
int kx_get_bt_magnet_torrent_seed_downloaded(u32 task_id, u32* done);

// Sources for a task (dt_add_task_res); a duplicate answers 0.
int kx_add_task_resource(u32 task_id, KX_TASK_RESOURCE* resource);
// Running tasks only (else 4110): the connect manager's answer (7172 / 7173 for a duplicate).
int kx_add_nimbo_server_resource(u32 task_id, i32 file_index, const char* url, u32 url_len, const char* ref_url,
                                 u32 ref_url_len, const char* cookie, u32 cookie_len, u32 level);
int kx_add_cdn_peer_resource(u32 task_id, i32 file_index, const char* peer_id, const u8* gcid, u64 file_size,
                             u8 capability, u32 ip, u16 tcp_port, u16 udp_port, u8 level, u8 from);
