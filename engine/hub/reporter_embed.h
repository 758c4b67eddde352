// Embedded-device statistics reports: the eleven plain reports to the embedded-statistics server
// (reporter device of kind 6, reporter_device.h), each a 28-byte EMB_REPORT_HEADER and its fields,
// little-endian, "L + x" a u32 count and the bytes. Per finished, failed or stopped download a
// record of what was fetched, from which kind of source and how fast; and the device's periodic
// online state. The tasks hand their values in plain records (reporter_records.h), filled at the
// moment of the report; nothing here reads a task. URLs and referrers go without user name and
// password. Every function returns 0 when the report was committed or is not due, else an error,
// and a report that fails sends nothing; callers ignore the result. Engine thread only.
#pragma once

#include "engine/hub/reporter_records.h"
#include "platform/list.h"
#include "platform/types.h"

enum {
    EMB_MIN_STOP_DURATION_S = 3,  // shorter downloads send no stop report
    EMB_ONLINE_STATE_WORD = 0x500000,
};

// The online state's measured values.
typedef struct EMB_ONLINE_STATE {
    u32 download_speed;        // bytes per second, all downloads together
    u32 max_download_speed;    // the highest measured so far
    u32 upload_speed;
    u32 max_upload_speed;
    u32 resource_count;        // of the global connect manager
    u32 pipe_count;
} EMB_ONLINE_STATE;

// 2101 after a P2SP task's success. 16410 for another kind; 16402 without a valid CID; 16404
// without a GCID (computed, else the server hub's); 16405 without the final file name.
int emb_reporter_common_task_download_stat(const EMB_P2SP_TASK* task);
// 2107 after a P2SP task's failure; a missing value is sent empty. 16410 for another kind.
int emb_reporter_common_task_download_fail(const EMB_P2SP_TASK* task);
// 5101 at a P2SP task's stop; nothing (0) for a duration under 3 s or without the file's report
// record. 16410 for another kind.
int emb_reporter_common_stop_task(const EMB_P2SP_TASK* task, const VOD_PLAY_STATS* play);
// What the P2SP task's stop sends, in this order: the stop report when send_stop_report is set
// (the task is not playing and has not played for 10 s), then 2101 after success (states 2 and 3)
// or 2107 after failure (state 4). The first error, the others still being tried.
// reporter_p2sp_task_stopped (reporter_stat.h) sends the same together with the hub statistics
// reports from one record: the P2SP task's stop calls that one.
int emb_reporter_p2sp_task_stopped(const EMB_P2SP_TASK* task, int send_stop_report);

// 2103 after a BitTorrent task's success (16410 for another kind).
int emb_reporter_bt_task_download_stat(const EMB_BT_TASK* task);
// 5103 at a BitTorrent task's stop; nothing for a duration under 3 s.
int emb_reporter_bt_stop_task(const EMB_BT_TASK* task);
// 2105 for a finished sub-file: 16410 for another kind, 16402 without CID, 16404 without GCID.
int emb_reporter_bt_file_download_stat(const EMB_BT_TASK* task, const EMB_BT_FILE* file);
// 2109 for a failed sub-file: CID and the server hub's GCID when known (16410 for another kind).
int emb_reporter_bt_file_download_fail(const EMB_BT_TASK* task, const EMB_BT_FILE* file);
// 5105 at a sub-file's stop; streaming is 1 when the streaming path stops it. Nothing for a
// download time under 3 s or without the sub-file's report record.
int emb_reporter_bt_stop_file(const EMB_BT_TASK* task, const EMB_BT_FILE* file, const VOD_PLAY_STATS* play,
                              u32 streaming);

// 5107 at an eMule task's stop, completion or failure: type 1 stopped while running, 3 completed,
// 4 failed. Nothing without the file's report record; 16410 for another kind.
int emb_reporter_emule_stop_task(const EMB_EMULE_TASK* task, const VOD_PLAY_STATS* play, u32 type);

// 4101 with the values measured now; the two upload speeds come from the source the upload
// manager registers at its start (0 without one).
int emb_reporter_online_peer_state(void);
typedef struct EMB_UPLOAD_SPEED_SOURCE {
    u32 (*current)(void);  // bytes per second now
    u32 (*peak)(void);
} EMB_UPLOAD_SPEED_SOURCE;
// A copy is kept; null forgets it.
void emb_reporter_set_upload_speed_source(const EMB_UPLOAD_SPEED_SOURCE* source);
// 4101 with the given values.
int emb_reporter_online_peer_state_values(const EMB_ONLINE_STATE* state);
// 3101: the caller's value, at most 3 entries of list a, the text, at most 12 entries of list b
// (u32 element values).
int emb_reporter_dns_abnormal(u32 value, const LIST* a, const char* text, const LIST* b);
