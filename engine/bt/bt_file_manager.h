// BT file manager: the wanted sub-files of one BitTorrent task. Each is downloaded through its own
// FILE_INFO (written as "<name>.qd" beside its resume record "<name>.qd.cfg", renamed when it
// succeeds); the manager decides which sub-files have a file object open (at most
// bt.sub_file_max_num, within a size budget), hands very large sub-files out in windows, fails
// idle sub-files, applies results and playback holds, counts bytes by source and ends the task
// when every wanted sub-file has ended. Nothing outside the task's data path is made or opened, and
// no file the task did not make is deleted. The first member of the BT data manager, which calls it
// and is told through its operations table; its per-second steps run from the owner's tick.
// Engine thread only; the teardown's close check is a message posted to the same thread.
#pragma once

#include "engine/bt/bt_data_owner.h"
#include "engine/bt/torrent_parser.h"
#include "engine/data/file_info.h"
#include "platform/range.h"
#include "platform/speed_calculator.h"
#include "platform/types.h"

struct RESOURCE;

enum {
    BFM_DEFAULT_SUB_FILE_MAX_NUM = 3,
    BFM_DEFAULT_MAX_CUR_DOWNLOADING_SIZE = 524288000,
    BFM_DEFAULT_SUB_FILE_IDLE_TICKS = 600,
    BFM_DATA_PATH_SIZE = 4096,
    BFM_PATH_SIZE = 5112,     // a sub-file's path with its terminator
    BFM_MAX_NAME_LEN = 1016,  // a sub-file's name, so that "<name>.qd" fits the file object
};

// BT_SUB_FILE.status is a BT_SUB_FILE_STATE (engine/bt/bt_sub_file_info.h).
enum BFM_FILE_STATE {
    BFM_FILE_OPENING = 0,
    BFM_FILE_OPEN = 1,
    BFM_FILE_CLOSING = 2,
    BFM_FILE_CLOSED = 3,
};

struct BT_FILE_MANAGER;

typedef struct BT_SUB_FILE {
    u32 file_index;
    u32 status;            // BT_SUB_FILE_STATE: 0 waiting, 1 downloading, 2 success, 3 failed
    FILE_INFO* file;       // the file object while it exists
    u32 started;           // opened in this run
    struct BT_FILE_MANAGER* manager;
    u64 size;              // from the torrent
    u64 downloaded;        // received bytes, as last seen
    u64 written;           // written bytes, as last seen
    u32 err_code;          // 0, a failure code, or a hold code (BFM_HOLD_*)
    u32 hub_info;          // the hub's block hashes check it too (its pieces still decide)
    u32 acceleration_ended;
    u32 success_close_pending;
    u32 file_state;        // BFM_FILE_STATE
    SPEED_CALCULATOR speed;
    u32 idle_ticks;
    u32 open_time;         // clock seconds at the opening; 0 while closed
    u32 download_seconds;  // of earlier openings
    u64 server_bytes, peer_bytes, vip_peer_bytes, bt_peer_bytes, nimbo_bytes;
    u32 vod_opened;
    char* final_path;      // the finished file (its name may carry a "_N" suffix); owned, null until success
} BT_SUB_FILE;

typedef struct BT_FILE_MANAGER {
    BT_SUB_FILE* sub_files;  // one per wanted index, ascending (owned)
    u32 sub_file_count;
    u32 open_count;          // file objects opening or open
    BT_DATA_OWNER owner;
    TORRENT* torrent;        // borrowed
    char data_path[BFM_DATA_PATH_SIZE];  // ends in "/"
    u32 data_path_len;
    u64 downloaded_total;
    u64 written_total;
    u64 total_size;
    u64 wanted_size;
    u64 open_size;
    u32 close_check_pending;
    u32 closing;
    u32 window_number;
    BT_SUB_FILE* window_file;
    u32 complete_at_start;
    u32 success_reported;
    u64 server_bytes, peer_bytes, vip_peer_bytes, bt_peer_bytes;
    u64 assist_peer_bytes;
} BT_FILE_MANAGER;

// The three settings as read at module start.
typedef struct BFM_SETTINGS {
    u32 sub_file_max_num;
    u64 max_cur_downloading_size;
    u32 sub_file_idle_ticks;
} BFM_SETTINGS;

// ---- module and life ----

// Reads bt.sub_file_max_num (3), bt.max_cur_downloading_size (524,288,000) and
// bt.sub_file_idle_ticks (600); values that make no sense (0, a budget below one unit) keep the
// default. The settings store's error.
int bfm_init_module(void);
BFM_SETTINGS bfm_get_settings(void);

// One sub-file record per wanted index, each in its initial state from the disk: a file of the
// torrent's size (or any file for size 0) is complete and never opened; a file of another size is
// the user's and stays untouched (the download goes to "<name>.qd" beside it and its final name is
// the first free "_N" form); a resume record with its ".qd" resumes, one without it is deleted; an
// orphan ".qd" is deleted; a size-0 sub-file is made empty at once (or fails with 15366 when its
// folder would leave the data path). The torrent and the owner's table are borrowed. 0; 15378
// without a torrent; 15364 for an index past the files; 1274 for an index given twice; 6152 for a
// data path that does not fit 4,096 bytes with its final "/" (added when missing); 1025.
int bfm_init_struct(BT_FILE_MANAGER* fm, const BT_DATA_OWNER* owner, TORRENT* torrent, const u32* wanted, u32 count,
                    const char* data_path, u32 path_len);
// Teardown: pending results applied once, a close check posted to the engine loop, every opening or
// open file object stopped and closed. Once the check has run and the last file object has closed,
// the sub-file records are freed and the owner hears notify_task_stop_success, once. 0; the post's
// error (then the last close alone ends it). 1624 when the teardown has begun already.
int bfm_uninit_struct(BT_FILE_MANAGER* fm);

// ---- the per-second steps (the owner's tick) ----

// The tick's first step: the hold codes again (15395 the piece test, 15396 and 15398 the success steps, 15399 the
// playback reopen).
int bfm_handle_file_err_code(BT_FILE_MANAGER* fm);
// Its second step: idle sub-files fail with 15389; the task's end (success report, status 100, or the
// failure); otherwise more sub-files are opened.
int bfm_dispatch_common_file(BT_FILE_MANAGER* fm);
// Opens waiting sub-files by index while the count and the budget allow. 0; 15378 after
// bt.sub_file_max_num rounds.
int bfm_start_create_common_file_info(BT_FILE_MANAGER* fm);
// The next window of the big sub-file being handed out: 1, or 0 when there is none.
int bfm_update_big_file_downloading_range(BT_FILE_MANAGER* fm);
// Opens one sub-file for playback and sends the other open ones back to waiting. 15364 unknown;
// 15410 complete; 0.
int bfm_vod_only_open_file_info(BT_FILE_MANAGER* fm, u32 file_index);
// 0: the sub-file's success steps; another code: it fails with it. 15364 unknown.
int bfm_set_bt_sub_file_err_code(BT_FILE_MANAGER* fm, u32 file_index, int code);

// ---- data ----

// Data for a sub-file (file-relative units). 0 taken (*buffer becomes null) and counted by the
// source's kind (resource may be null: data copied from the temp file, counted nowhere); 15364
// unknown; 15403 while its file object is closing or closed; 15384 without one; the file object's
// refusal (6175 outside the file, 6176 already received: counted as overlap) with the buffer still
// the caller's; 1025 with the buffer given back.
int bfm_put_data(BT_FILE_MANAGER* fm, u32 file_index, const RANGE* range, u8** buffer, u32 data_length,
                 u32 buffer_length, struct RESOURCE* resource);
// The file object's asynchronous read of written units (see file_info_asyn_read_data_buffer).
// 15364; 15403 unless open; 15384.
int bfm_read_data_buffer(BT_FILE_MANAGER* fm, u32 file_index, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback,
                         void* user);
// The file object's cached buffers over the units (pointers it keeps). 15364; 15384; -1 none.
int bfm_get_sub_file_cache_data(BT_FILE_MANAGER* fm, u32 file_index, const RANGE* range, LIST* out);
// Writes the cached data of every downloading sub-file with an opening or open file object. 0.
int bfm_notify_flush_data(BT_FILE_MANAGER* fm);

// ---- results (15364 for an unknown index where an int code is returned) ----

int bfm_get_file_status(BT_FILE_MANAGER* fm, u32 file_index, u32* out);
int bfm_get_file_err_code(BT_FILE_MANAGER* fm, u32 file_index, u32* out);
// Where a finished sub-file lies (the manager keeps the string while it lives): 0; 15364; 15403
// until the sub-file has succeeded and its file has its final name.
int bfm_get_sub_file_final_path(BT_FILE_MANAGER* fm, u32 file_index, const char** out);
// The file object's percent while it exists, else written x 100 / size (100 for size 0); 0 unknown.
u32 bfm_get_sub_file_percent(BT_FILE_MANAGER* fm, u32 file_index);
// written_total x 100 / wanted_size (100 when nothing is wanted).
u32 bfm_get_total_file_percent(BT_FILE_MANAGER* fm);
// Received / written bytes from the file object while it exists (a change is carried into the
// totals, a growth into the sub-file's speed meter), else the last value; 0 unknown.
u64 bfm_get_sub_file_download_data_size(BT_FILE_MANAGER* fm, u32 file_index);
u64 bfm_get_sub_file_writed_data_size(BT_FILE_MANAGER* fm, u32 file_index);
u64 bfm_get_total_file_download_data_size(BT_FILE_MANAGER* fm);
u64 bfm_get_total_file_writed_data_size(BT_FILE_MANAGER* fm);
// The torrent's total size (0 without a torrent).
u64 bfm_get_file_size(BT_FILE_MANAGER* fm);
u64 bfm_get_total_file_size(BT_FILE_MANAGER* fm);
// The torrent's size of the sub-file; 0 unknown.
u64 bfm_get_sub_file_size(BT_FILE_MANAGER* fm, u32 file_index);
// Seconds downloaded, the current opening included; 0 unknown.
u32 bfm_get_downloading_time(BT_FILE_MANAGER* fm, u32 file_index);
// Bytes by source class; null outputs are skipped.
int bfm_get_dl_size(BT_FILE_MANAGER* fm, u64* server, u64* peer, u64* vip_peer, u64* bt_peer);
int bfm_get_sub_file_dl_size(BT_FILE_MANAGER* fm, u32 file_index, u64* server, u64* peer, u64* vip_peer, u64* nimbo,
                             u64* bt_peer);
u64 bfm_get_assist_peer_dl_size(BT_FILE_MANAGER* fm);
// 1 while the file object is opening / from success until the close renamed the file; 0 otherwise
// and for an unknown index.
int bfm_is_file_info_opening(BT_FILE_MANAGER* fm, u32 file_index);
int bfm_is_waited_success_close_file(BT_FILE_MANAGER* fm, u32 file_index);
// 1 when the file object is open and no hub block hashes check it (BT peers may read it).
int bfm_range_is_can_read(BT_FILE_MANAGER* fm, u32 file_index);
// The file object's answer for file-relative units while it is open, else 0.
int bfm_range_is_write(BT_FILE_MANAGER* fm, u32 file_index, const RANGE* range);
int bfm_range_is_recv(BT_FILE_MANAGER* fm, u32 file_index, const RANGE* range);
int bfm_range_is_cached(BT_FILE_MANAGER* fm, u32 file_index, const RANGE* range);
int bfm_range_is_check(BT_FILE_MANAGER* fm, u32 file_index, const RANGE* range);
// The file object's lists and report record; null without one.
RANGE_LIST* bfm_get_resved_range_list(BT_FILE_MANAGER* fm, u32 file_index);
RANGE_LIST* bfm_get_checked_range_list(BT_FILE_MANAGER* fm, u32 file_index);
FILE_REPORT_PARA* bfm_get_report_para(BT_FILE_MANAGER* fm, u32 file_index);
// The file object's block size; 0 without one.
u32 bfm_get_sub_file_block_size(BT_FILE_MANAGER* fm, u32 file_index);
// The file object's answer (media files accept ranges without check); 1 without a file object.
int bfm_add_no_need_check_range(BT_FILE_MANAGER* fm, u32 file_index, const RANGE* range);
// Forwarded to the file object when it exists; 0.
int bfm_handle_err_data_report(BT_FILE_MANAGER* fm, u32 file_index, struct RESOURCE* resource, u32 bytes);
int bfm_notify_delete_range_data(BT_FILE_MANAGER* fm, u32 file_index, const RANGE* range);
// Ids of the file object: 1 and the id, else 0.
int bfm_get_calc_gcid(BT_FILE_MANAGER* fm, u32 file_index, u8 out[20]);
int bfm_get_shub_gcid(BT_FILE_MANAGER* fm, u32 file_index, u8 out[20]);
int bfm_bcid_is_valid(BT_FILE_MANAGER* fm, u32 file_index);
// Stored in the file object: 0; 15364; 15384 without one.
int bfm_set_cid(BT_FILE_MANAGER* fm, u32 file_index, const u8 cid[20]);
int bfm_set_gcid(BT_FILE_MANAGER* fm, u32 file_index, const u8 gcid[20]);
// Block hashes: the hub's when valid, else the computed ones once every block is checked: 1 with
// *count and *hashes (the file object's buffer); else 0.
int bfm_get_bcids(BT_FILE_MANAGER* fm, u32 file_index, u32* count, u8** hashes);
// The hub's content id, or the one computed from disk once the three sample ranges are written and
// checked (then stored): 1; else 0.
int bfm_get_cid(BT_FILE_MANAGER* fm, u32 file_index, u8 out[20]);
// The hub's answer for a sub-file: size, block size, gcid (may be null) and block hashes; hub_info
// is set and its block checks start. 0 (also without effect while the file object closes); 15364;
// 15384 without a file object; the file object's refusal.
int bfm_set_hub_return_info(BT_FILE_MANAGER* fm, u32 file_index, u64 size, u32 block_size, const u8* gcid,
                            u32 gcid_part, const u8* hashes, u32 count);
int bfm_set_hub_return_info2(BT_FILE_MANAGER* fm, u32 file_index, u32 gcid_part, const u8* hashes, u32 count);
// Sub-file acceleration: 0 when the sub-file is downloading with an opening or open file object,
// else 15378 / acceleration_ended = 1 (0).
int bfm_notify_create_speedup_file_info(BT_FILE_MANAGER* fm, u32 file_index);
int bfm_notify_delete_speedup_file_info(BT_FILE_MANAGER* fm, u32 file_index);
// 1 when the torrent's name of the sub-file has a binary-file suffix, 2 otherwise, 0 without a name.
int bfm_get_sub_file_type(BT_FILE_MANAGER* fm, u32 file_index);

// The record of a wanted sub-file; null for an index that is not wanted.
BT_SUB_FILE* bfm_find_sub_file(BT_FILE_MANAGER* fm, u32 file_index);
