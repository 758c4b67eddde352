// The owner of a BitTorrent task's storage as the piece checker, the temp file and the file
// manager see it: one table of the BT data manager's operations (and of the BT task's reports that
// pass through it), with the data manager as the first argument of each. The data manager fills
// the table at its start; tests fill it with a recording owner. Engine thread only; every slot is
// called on the engine thread and must be filled.
#pragma once

#include "engine/data/file_manager.h"
#include "engine/data/range_data_buffer.h"
#include "platform/list.h"
#include "platform/range.h"
#include "platform/types.h"

typedef struct BT_DATA_OWNER_OPS {
    // ---- the piece checker's ----
    // The verdict on a piece: `units` are its covering units in padding space; ok 1 match, 0 not.
    int (*checker_notify_check_finished)(void* dm, u32 piece, const RANGE* units, int ok);
    // A copy of one padding unit reached the temp file.
    int (*notify_tmp_range_write_ok)(void* dm, const RANGE* unit);
    // 1 when every unit of the padding range is marked received.
    int (*range_is_received)(void* dm, const RANGE* units);
    // The sub-file's answers for file-relative units (bdm_range_is_cache, bdm_range_is_write): 1 or 0.
    int (*range_is_cached)(void* dm, u32 file_index, const RANGE* units);
    int (*range_is_written)(void* dm, u32 file_index, const RANGE* units);
    // Appends the sub-file's cached buffers overlapping the file-relative units to *out (pointers the
    // sub-file keeps; the caller frees only the list nodes): 0, else the sub-file's refusal.
    int (*get_cache_buffers)(void* dm, u32 file_index, const RANGE* units, LIST* out);
    // Queues a disk read of request (file-relative range, data length, buffer: the caller's) from the
    // sub-file; the callback comes once with the result (also FM_ERR_READ_CANCELLED when the sub-file
    // closes first). 0 when queued, else the refusal and no callback.
    int (*read_sub_file)(void* dm, u32 file_index, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback,
                         void* user);

    // ---- the file manager's ----
    // A sub-file opened, with the file-relative units its resume record holds (may be empty) and
    // whether the hub's block hashes check it as well.
    int (*file_manager_notify_start_file)(void* dm, u32 file_index, const RANGE_LIST* received, u32 hub_info);
    // The data manager's stop handling of a sub-file (vod 1 when it was opened for playback).
    int (*file_manager_notify_stop_file)(void* dm, u32 file_index, u32 vod);
    // A download window of file-relative units joins / leaves the task's need-download ranges.
    int (*file_manager_notify_add_file_range)(void* dm, u32 file_index, const RANGE* units);
    int (*file_manager_notify_delete_file_range)(void* dm, u32 file_index, const RANGE* units);
    // The piece test: 1 when every piece touching the sub-file has passed its check.
    int (*check_if_download_success)(void* dm, u32 file_index);
    // A block check of a sub-file with hub block hashes (file-relative units).
    int (*notify_sub_file_range_check_finished)(void* dm, u32 file_index, const RANGE* units, int ok);
    // The task's end: every wanted sub-file succeeded (status 100) / all ended, one failed.
    int (*notify_task_download_success)(void* dm);
    int (*notify_download_failed)(void* dm, int code);
    // Teardown finished: every file object is closed and the sub-file records are freed. The last
    // call the file manager makes; the owner may free it from here.
    int (*notify_task_stop_success)(void* dm);
    // Marks the temp file and its index for deletion at teardown.
    int (*set_del_tmp_flag)(void* dm);
    // Playback: 1 while a sub-file is played, and which one (-1 none).
    int (*is_vod_mode)(void* dm);
    int (*get_vod_file_index)(void* dm);

    // ---- the BT task's, through the data manager ----
    // The end of one sub-file: 0 success, else its failure code.
    int (*report_single_file)(void* dm, u32 file_index, int result);
    int (*query_hub_for_single_file)(void* dm, u32 file_index);
    int (*notify_report_task_success)(void* dm);
    // Bytes the task counts by the P2P origin of their peer (P2P_FROM_VIP_HUB, P2P_FROM_NIMBO).
    int (*add_task_peer_bytes)(void* dm, u32 from, u32 bytes);
} BT_DATA_OWNER_OPS;

// Who owns a checker or a file manager: the table and the data manager it is called with.
typedef struct BT_DATA_OWNER {
    const BT_DATA_OWNER_OPS* ops;
    void* data_manager;
} BT_DATA_OWNER;
