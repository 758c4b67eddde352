// BT data manager: the data side of one BitTorrent task, embedded in the task record. It takes
// what BT peer pipes (padded units) and the per-sub-file P2SP pipes (speedup pipes, file-relative
// units) deliver, has it written through the file manager and checked by the piece checker, keeps
// which source delivered which units, blames the source of data that fails a piece or hub block,
// copies the temp file's units into their sub-files, tells the dispatcher what is still missing,
// answers upload and playback reads, and gives the task its status. It works in the padding space
// of its range switch throughout. Engine thread only; the task calls it and is called back through
// the task calls table (BDM_TASK_CALLS) that the BitTorrent task fills at its module start.
#pragma once

#include "engine/bt/bt_file_manager.h"
#include "engine/bt/bt_piece_checker.h"
#include "engine/bt/bt_range_download_info.h"
#include "engine/bt/bt_range_switch.h"
#include "engine/bt/torrent_parser.h"
#include "engine/connect/dispatcher.h"
#include "engine/data/correct_manager.h"
#include "engine/data/file_manager.h"
#include "engine/data/range_data_buffer.h"
#include "engine/data/range_manager.h"
#include "engine/data/task_record.h"
#include "platform/bitmap.h"
#include "platform/list.h"
#include "platform/range.h"
#include "platform/types.h"

struct DATA_PIPE;
struct RESOURCE;
struct BT_DATA_MANAGER;

// DM_STATUS of a BT data manager: downloading from creation, success once every wanted sub-file
// succeeded (outside playback), closed after teardown; otherwise a failure code (the last failed
// sub-file's, or 15378 when bad data could only be corrected from an origin source).
enum BDM_STATUS {
    BDM_STATUS_CLOSED = 99,
    BDM_STATUS_SUCCESS = 100,
    BDM_STATUS_DOWNLOADING = 101,
};

enum {
    BDM_ERR_SUB_FILE_SIZE = 6153,  // a size for a sub-file other than the torrent's
    BDM_FILTER_UNITS = 1024,       // units of one sub-file the dispatcher sees per round (16 MiB)
    BDM_FILTER_MIN_REST = 256,     // a sub-file's rest below this is left for the next round
    BDM_VOD_WINDOW_UNITS = 32,     // the first play window; each next one is one step larger
    BDM_TMP_NAME_SIZE = 45,        // 40 hexadecimal digits, ".tmp" and the terminator
    BDM_VOD_POSITION_END = 0xFFFFFFFFu,
};

// What the data manager asks of its BitTorrent task. The task module fills the table at its start;
// an empty slot (or no table) does nothing and answers 0. Every call passes the data manager's task.
typedef struct BDM_TASK_CALLS {
    // The end of one sub-file: 0 success, else its failure code.
    int (*report_single_file)(TASK* task, u32 file_index, int result);
    int (*query_hub_for_single_file)(TASK* task, u32 file_index);
    // Every wanted sub-file downloaded in this run.
    int (*notify_report_task_success)(TASK* task);
    // A piece passed its check for the first time: HAVE to the peers.
    int (*notify_have_piece)(TASK* task, u32 piece);
    // The wanted ranges grew: the peer pipes refresh what they can download.
    int (*update_pipe_can_download_range)(TASK* task);
    // Teardown ended: every sub-file is closed; the task may free its record from here.
    int (*notify_file_closing_result_event)(TASK* task);
    // The embedded statistics report of a sub-file that stopped (not opened for playback), with an
    // empty play statistics record.
    int (*report_sub_file_stop)(TASK* task, u32 file_index);
    // Bytes the task counts by the P2P origin of their peer (P2P_FROM_VIP_HUB, P2P_FROM_NIMBO).
    int (*add_task_peer_bytes)(TASK* task, u32 from, u32 bytes);
    // The data manager embedded in a task of kind BitTorrent (the streaming path looks it up); null
    // when none.
    struct BT_DATA_MANAGER* (*data_manager_of)(TASK* task);
} BDM_TASK_CALLS;

// Keeps a copy; null empties it. Engine thread, at module start (tests: before their tasks).
void bdm_set_task_calls(const BDM_TASK_CALLS* calls);
// The data manager of a BitTorrent task through the table, null for other kinds or without one.
struct BT_DATA_MANAGER* bdm_of_task(TASK* task);

// The upload manager hears that a checked block of a content (its 20-byte gcid) can be shared; it
// registers the notice at its start (null removes it).
typedef void (*BDM_BLOCK_NOTICE)(const u8 gcid[20]);
void bdm_set_block_notice(BDM_BLOCK_NOTICE notice);

struct BDM_TMP_COPY;

typedef struct BT_DATA_MANAGER {
    BT_FILE_MANAGER file_manager;  // first: the file manager's owner is the data manager
    CORRECT_MANAGER correct_manager;
    RANGE_MANAGER range_manager;  // padding units by the resource that delivered them
    BT_RANGE_DOWNLOAD_INFO range_download_info;
    BT_RANGE_SWITCH range_switch;
    BT_PIECE_CHECKER piece_checker;
    LIST read_list;  // BT_PIPE_READ_MANAGER* of pending upload reads
    u32 status;      // BDM_STATUS or a failure code
    TASK* task;      // the BitTorrent task that embeds the record
    u32 vod_mode;
    i32 vod_file_index;  // the played sub-file, -1 none
    u32 vod_position;    // padding unit the play windows start from; BDM_VOD_POSITION_END past the end
    u32 vod_step;        // windows handed out from vod_position
    BITMAP piece_bitmap;  // a bit per piece that passed its check
    RANGE_LIST tmp_read_ranges;  // padding units in the temp file still to copy into their sub-file
    u32 tmp_read_pending;        // one such copy is outstanding
    // ---- beyond the record above ----
    TORRENT* torrent;  // borrowed from the task
    struct BDM_TMP_COPY* tmp_copy;  // the outstanding copy, detached at teardown
    u32 made;          // creation steps done, so that a failed creation or the teardown undoes them
    u32 tmp_copies;    // units copied out of the temp file (tests count them)
    u32 closes_left;   // teardown: closes still to end before the task hears of it
} BT_DATA_MANAGER;

// ---- module ----

// The range switch's pools, the FILE_INFO pool, the data readers' and upload read managers' pools,
// then the file manager's settings; the bt and speedup pipe tables get their data slots and the bt
// and speedup owner ops are registered. 0 or the first error (the steps done are undone).
int bdm_init_module(void);
// The reverse; always 0.
int bdm_uninit_module(void);

// ---- life ----

// Builds the data manager of `task` over a parsed torrent (borrowed until the teardown has ended)
// and its wanted file indexes, downloading into data_path (path_len bytes; "/" added when
// missing). The temp file is "<40 HEX>.tmp" in the data path, below the torrent's title for a
// torrent with folders. 0; 6152 for a data path of 4,096 bytes or more; 15378 without a torrent;
// the range switch's, piece checker's and file manager's errors; what was made is undone.
int bdm_init_struct(BT_DATA_MANAGER* dm, TASK* task, TORRENT* torrent, const u32* wanted, u32 count,
                    const char* data_path, u32 path_len);
// Teardown: status 99, pending upload reads cleared (none calls back), the file manager closes every
// sub-file, the piece checker stops (the temp index saved or deleted), the lists are freed. The end
// comes later: once the last sub-file and the temp file have closed the task hears
// notify_file_closing_result_event and may free the record. 0 when that notice will come; else no
// notice comes (1624 for a second teardown or nothing to close, or the file manager's error).
int bdm_uninit_struct(BT_DATA_MANAGER* dm);
// DM_STATUS as above.
u32 bdm_get_status_code(const BT_DATA_MANAGER* dm);

// ---- data from the pipes ----

// A receive buffer of at least *length bytes from the shared pool (*length becomes its size). When
// the pool is full (6146) or out of memory (1025) every open sub-file writes its cached data and the
// error is returned.
int bdm_get_data_buffer(BT_DATA_MANAGER* dm, u32* length, u8** buffer);
// Gives a buffer back to the pool; *buffer becomes null. 0.
int bdm_free_data_buffer(BT_DATA_MANAGER* dm, u8** buffer, u32 buffer_length);
// Data of a padding range from a BT peer pipe. The buffer is the data manager's in every case
// (*buffer null afterwards): taken by the sub-file, or back to the pool when the range lies in no
// single sub-file or the sub-file refuses it. 0, also for data dropped; 1624 for a null argument.
int bdm_bt_pipe_put_data(BT_DATA_MANAGER* dm, const RANGE* range, u8** buffer, u32 data_length, u32 buffer_length,
                         struct DATA_PIPE* pipe, struct RESOURCE* resource);
// Data of a P2SP pipe accelerating one sub-file, file-relative units. Taken only when data_length is
// exactly num x 16,384, or when it ends at the sub-file's end; otherwise dropped. Buffer and
// result as above.
int bdm_speedup_pipe_put_data(BT_DATA_MANAGER* dm, u32 file_index, const RANGE* range, u8** buffer, u32 data_length,
                              u32 buffer_length, struct DATA_PIPE* pipe, struct RESOURCE* resource);
// The pipe delivered what it was given: the task's dispatcher hands it more. 0.
int bdm_notify_dispatch_data_finish(BT_DATA_MANAGER* dm, struct DATA_PIPE* pipe);
// The torrent's total size; a sub-file's size (0 for an index that is not wanted).
u64 bdm_get_file_size(BT_DATA_MANAGER* dm);
u64 bdm_get_sub_file_size(BT_DATA_MANAGER* dm, u32 file_index);
// 0 when size is the torrent's size of the sub-file, else 6153.
int bdm_set_sub_file_size(BT_DATA_MANAGER* dm, u32 file_index, u64 size);
// 1 binary suffix, 2 other, 0 no name.
int bdm_get_sub_file_type(BT_DATA_MANAGER* dm, u32 file_index);
// The sub-file's hash-checked units (file-relative), null without a file object.
RANGE_LIST* bdm_get_check_range_list(BT_DATA_MANAGER* dm, u32 file_index);
// An asynchronous read of written file-relative units of one sub-file into request (the caller's);
// the callback comes once. 0; 15364 unknown index; 15403 file object not open; 15384 none; -1 when
// the units are not all written.
int bdm_asyn_read_data_buffer(BT_DATA_MANAGER* dm, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback, void* user,
                              u32 file_index);
BT_RANGE_SWITCH* bdm_get_range_switch(BT_DATA_MANAGER* dm);

// ---- the dispatcher ----

// The task's DISPATCHER_DATA_INTERFACE: total size, only-origin and is-origin (always 0), priority
// and missing ranges, the error blocks (null while there are none), the play flag, dm. 0.
int bdm_get_dispatcher_data_info(BT_DATA_MANAGER* dm, DISPATCHER_DATA_INTERFACE* out);
// The ranges to fetch first (playback): 0 with none or with out = priority minus received; 1 when
// all of them arrived (they are cleared). out is emptied first.
int bdm_get_priority_range(BT_DATA_MANAGER* dm, RANGE_LIST* out);
// The missing units, out emptied first: the play windows while a sub-file is played, else
// need_download minus received (advancing a big sub-file's window when that is empty) plus the
// temp file's units still to fetch; then at most 1,024 units per sub-file (a sub-file's rest below
// 256 is left out). 1 when a window moved, else 0.
int bdm_get_uncomplete_range(BT_DATA_MANAGER* dm, RANGE_LIST* out);
// The per-sub-file filter above, from `in` (padding units, in order) into out (emptied first).
int bdm_filter_uncomplete_rangelist(BT_DATA_MANAGER* dm, const RANGE_LIST* in, RANGE_LIST* out);

// ---- the peer connection ----

const u8* bdm_get_info_hash(BT_DATA_MANAGER* dm);  // 20 bytes of the torrent
BITMAP* bdm_get_complete_bitmap(BT_DATA_MANAGER* dm);
u32 bdm_get_piece_size(BT_DATA_MANAGER* dm);
u32 bdm_get_total_piece_num(BT_DATA_MANAGER* dm);
// 1 when the piece passed its check.
int bdm_is_piece_ok(BT_DATA_MANAGER* dm, u32 piece);
// 1 when the padding range touches need_download.
int bdm_range_is_in_need_range(BT_DATA_MANAGER* dm, const RANGE* range);
// The connect manager drops a resource: its blame and its delivered ranges are forgotten. Always 1.
int bdm_can_abandon_resource(void* dm, struct RESOURCE* resource);

// ---- verdicts (also from the storage, through the owner table) ----

// A piece's verdict, its covering padding units given. 0.
int bdm_checker_notify_check_finished(BT_DATA_MANAGER* dm, u32 piece, const RANGE* units, int ok);
// A hub block's verdict on file-relative units of a sub-file. 0.
int bdm_notify_sub_file_range_check_finished(BT_DATA_MANAGER* dm, u32 file_index, const RANGE* units, int ok);
// 1 when every piece touching the sub-file has passed its check.
int bdm_check_if_download_success(BT_DATA_MANAGER* dm, u32 file_index);

// ---- the per-second tick ----

// Pending sub-file codes applied, the temp-file copy kicked, then idle sub-files, the task's end
// and the opening of more sub-files. 0.
int bdm_on_time(BT_DATA_MANAGER* dm);

// ---- sub-file queries and setters: the file manager's answers (bt_file_manager.h) ----

int bdm_get_file_status(BT_DATA_MANAGER* dm, u32 file_index, u32* out);
int bdm_get_file_err_code(BT_DATA_MANAGER* dm, u32 file_index, u32* out);
int bdm_get_sub_file_final_path(BT_DATA_MANAGER* dm, u32 file_index, const char** out);
u32 bdm_get_sub_file_percent(BT_DATA_MANAGER* dm, u32 file_index);
u32 bdm_get_total_file_percent(BT_DATA_MANAGER* dm);
u64 bdm_get_sub_file_download_data_size(BT_DATA_MANAGER* dm, u32 file_index);
u64 bdm_get_total_file_download_data_size(BT_DATA_MANAGER* dm);
u64 bdm_get_sub_file_writed_data_size(BT_DATA_MANAGER* dm, u32 file_index);
u64 bdm_get_total_file_writed_data_size(BT_DATA_MANAGER* dm);
u32 bdm_get_file_download_time(BT_DATA_MANAGER* dm, u32 file_index);
int bdm_get_sub_file_dl_bytes(BT_DATA_MANAGER* dm, u32 file_index, u64* server, u64* peer, u64* vip_peer, u64* nimbo,
                              u64* bt_peer);
int bdm_get_dl_bytes(BT_DATA_MANAGER* dm, u64* server, u64* peer, u64* vip_peer, u64* bt_peer);
int bdm_is_file_info_opening(BT_DATA_MANAGER* dm, u32 file_index);
int bdm_is_waited_success_close_file(BT_DATA_MANAGER* dm, u32 file_index);
FILE_REPORT_PARA* bdm_get_report_para(BT_DATA_MANAGER* dm, u32 file_index);
int bdm_get_calc_gcid(BT_DATA_MANAGER* dm, u32 file_index, u8 out[20]);
int bdm_get_shub_gcid(BT_DATA_MANAGER* dm, u32 file_index, u8 out[20]);
int bdm_get_cid(BT_DATA_MANAGER* dm, u32 file_index, u8 out[20]);
int bdm_set_cid(BT_DATA_MANAGER* dm, u32 file_index, const u8 cid[20]);
int bdm_set_gcid(BT_DATA_MANAGER* dm, u32 file_index, const u8 gcid[20]);
int bdm_bcid_is_valid(BT_DATA_MANAGER* dm, u32 file_index);
int bdm_get_bcids(BT_DATA_MANAGER* dm, u32 file_index, u32* count, u8** hashes);
u32 bdm_get_file_block_size(BT_DATA_MANAGER* dm, u32 file_index);
int bdm_set_hub_return_info2(BT_DATA_MANAGER* dm, u32 file_index, u32 gcid_part, const u8* hashes, u32 count);
// File-relative units of a sub-file: written / in its memory cache (1 or 0).
int bdm_range_is_write(BT_DATA_MANAGER* dm, u32 file_index, const RANGE* range);
int bdm_range_is_cache(BT_DATA_MANAGER* dm, u32 file_index, const RANGE* range);
// The sub-file's cached buffers over the units (pointers it keeps; free the list nodes only). 0;
// 15364; 15384; -1 none.
int bdm_get_cache_data_buffer(BT_DATA_MANAGER* dm, u32 file_index, const RANGE* range, LIST* out);
int bdm_get_range_data_buffer(BT_DATA_MANAGER* dm, u32 file_index, u32 index, u32 num, LIST* out);
// The sub-file's received units (file-relative), null without a file object.
RANGE_LIST* bdm_get_resv_range_list(BT_DATA_MANAGER* dm, u32 file_index);
int bdm_notify_start_speedup_sub_file(BT_DATA_MANAGER* dm, u32 file_index);
int bdm_notify_stop_speedup_sub_file(BT_DATA_MANAGER* dm, u32 file_index);
// The torrent's name of the sub-file (a pointer into the torrent); 15378 without a torrent.
int bdm_get_file_name(BT_DATA_MANAGER* dm, u32 file_index, char** out);
// The download directory (ending in "/") and its length.
int bdm_get_data_path(BT_DATA_MANAGER* dm, char** out, u32* length);
// The hub's answer for a sub-file (size, block size, gcid or null, block hashes). Its block hashes
// check the sub-file's blocks early; the torrent's pieces are still checked, and the sub-file
// succeeds only once both agree. The file manager's result.
int bdm_set_hub_return_info(BT_DATA_MANAGER* dm, u32 file_index, u64 size, u32 block_size, const u8* gcid,
                            u32 gcid_part, const u8* hashes, u32 count);
// The hub knew nothing of the sub-file: a line in the urgent log. 0.
int bdm_shub_no_result(BT_DATA_MANAGER* dm, u32 file_index);
// The temp file and its index go at teardown. 0.
int bdm_set_del_tmp_flag(BT_DATA_MANAGER* dm);

// ---- playback ----

// On or off (off also forgets the played sub-file). 0.
int bdm_set_vod_mode(BT_DATA_MANAGER* dm, u32 on);
int bdm_is_vod_mode(BT_DATA_MANAGER* dm);
i32 bdm_get_vod_file_index(BT_DATA_MANAGER* dm);
// The streaming path's urgent ranges of one sub-file (file-relative): the sub-file becomes the
// played one (opened alone for playback when it was not), the priority ranges become these, the
// play windows start after the first of them and the dispatcher runs at once. A null list does
// nothing. 0; the range switch's or the file manager's error.
int bdm_set_emerge_rangelist(BT_DATA_MANAGER* dm, u32 file_index, const RANGE_LIST* list);

// ---- test figures ----

// The record of the outstanding temp-file copy (null when none) is private; tests read tmp_copies.
