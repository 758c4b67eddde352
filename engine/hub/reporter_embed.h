// Embedded-device statistics reports: the eleven plain reports to the embedded-statistics server
// (reporter device of kind 6, reporter_device.h), each a 28-byte EMB_REPORT_HEADER and its fields,
// little-endian, "L + x" a u32 count and the bytes. Per finished, failed or stopped download a
// record of what was fetched, from which kind of source and how fast; and the device's periodic
// online state. The tasks hand their values in plain records (below), filled at the moment of
// the report; nothing here reads a task. URLs and referrers go without user name and password.
// Every function returns 0 when the report was committed or is not due, else an error, and a
// report that fails sends nothing; callers ignore the result. Engine thread only.
#pragma once

#include "platform/list.h"
#include "platform/types.h"

struct FILE_REPORT_PARA;    // engine/core/file_info.h: 18 u64 byte counters of a file
struct CM_REPORT_COUNTERS;  // engine/connect/connect_manager.h: 22 u32 counters of a connect manager

enum {
    VOD_PLAY_STATS_COUNT = 17,
    EMB_CM_REPORT_COUNT = 22,   // the connect manager's report counters
    EMB_HUB_STATS_COUNT = 15,   // a task's hub statistics after their three start times
    EMB_ID_SIZE = 20,           // CID and GCID
    EMB_EMULE_FILE_ID_SIZE = 16,
    EMB_INFO_HASH_SIZE = 20,
    EMB_MIN_STOP_DURATION_S = 3,  // shorter downloads send no stop report
    EMB_ONLINE_STATE_WORD = 0x500000,
};

// VOD_PLAY_STATS: the 17 play statistics of the streaming path; every other caller passes zeros
// (a null pointer does the same).
typedef struct VOD_PLAY_STATS {
    u32 values[VOD_PLAY_STATS_COUNT];
} VOD_PLAY_STATS;

// The content ids of a file as its data manager holds them.
typedef struct EMB_CONTENT_IDS {
    u8 cid_valid;
    u8 cid[EMB_ID_SIZE];
    u8 calc_gcid_valid;  // computed from the file's block hashes
    u8 calc_gcid[EMB_ID_SIZE];
    u8 shub_gcid_valid;  // the server hub's answer
    u8 shub_gcid[EMB_ID_SIZE];
} EMB_CONTENT_IDS;

// What the reports read of a P2SP task. Texts are terminated; null or empty when absent.
typedef struct EMB_P2SP_TASK {
    u32 task_kind;             // TASK_KIND
    u32 state;                 // TASK_STATE when the report is made
    u32 failure_code;
    u32 percent;
    u32 start_time;            // seconds, as the task keeps them
    u32 last_running_time;
    u32 query_mode;            // 0 new by URL, 1 resumed by URL, 2 new by CID, 3 resumed by CID, 4 CID, size, GCID
    u32 url_carries_ids;       // made from a URL that carries the content's ids
    const char* task_url;      // alt_url when set, else the origin URL, as the task holds it
    const char* referrer;      // the origin referrer
    EMB_CONTENT_IDS ids;
    u64 file_size;
    u32 block_size;
    const char* final_file_name;
    u64 server_bytes;          // dm_get_dl_bytes
    u64 peer_bytes;
    u64 cdn_peer_bytes;
    u64 small_transfer_bytes;  // HTTP resources of the manager's small-transfer module
    const struct FILE_REPORT_PARA* file_report;  // null when the file has none
    const struct CM_REPORT_COUNTERS* cm_report;  // null sends zeros
    u32 hub_stats[EMB_HUB_STATS_COUNT];
} EMB_P2SP_TASK;

// What the reports read of a BitTorrent task and its torrent.
typedef struct EMB_BT_TASK {
    u32 task_kind;
    u32 state;
    u32 failure_code;
    u32 percent;
    u32 start_time;
    u32 last_running_time;
    const u8* info_hash;       // EMB_INFO_HASH_SIZE bytes
    const char* title;         // title_length bytes (at most 1024 are sent)
    u32 title_length;
    u32 file_count;
    u64 total_size;
    u32 piece_size;
    u64 server_bytes;          // bdm_get_dl_bytes
    u64 p2p_peer_bytes;
    u64 vip_peer_bytes;
    u64 bt_peer_bytes;
    u32 streaming_mode;        // the BT data manager is in streaming mode
    u32 hub_stats[EMB_HUB_STATS_COUNT];
} EMB_BT_TASK;

// What the reports read of one BitTorrent sub-file.
typedef struct EMB_BT_FILE {
    u32 file_index;
    u64 offset;                // in the torrent
    u64 size;
    const char* name;          // name_length bytes as the torrent reader gives them (at most 1024 sent)
    u32 name_length;
    EMB_CONTENT_IDS ids;
    u32 download_time;         // seconds, from the BT data manager
    u64 server_bytes;          // bdm_get_sub_file_dl_bytes
    u64 p2p_peer_bytes;
    u64 vip_peer_bytes;
    u64 bt_peer_bytes;
    u32 error_code;
    u32 percent;
    u32 file_status;           // the BT data manager's file status
    u32 waits_success_close;   // status 1 while the file waits for its successful close
    const struct FILE_REPORT_PARA* file_report;
    const struct CM_REPORT_COUNTERS* cm_report;  // the sub-file's connect manager; null sends zeros
} EMB_BT_FILE;

// What the report reads of an eMule task and its data manager.
typedef struct EMB_EMULE_TASK {
    u32 task_kind;
    u32 failure_code;
    u32 percent;
    u32 start_time;
    u32 last_running_time;
    const u8* file_id;         // EMB_EMULE_FILE_ID_SIZE bytes
    const u8* part_hashes;
    u32 part_hashes_length;
    const u8* aich_hash;
    u32 aich_hash_length;
    u8 cid_valid;
    u8 cid[EMB_ID_SIZE];
    u8 stored_gcid_valid;
    u8 stored_gcid[EMB_ID_SIZE];
    u8 calc_gcid_valid;
    u8 calc_gcid[EMB_ID_SIZE];
    u64 file_size;
    const char* file_name;     // at most 1024 bytes are sent
    u64 server_bytes;          // emule_get_dl_bytes
    u64 p2p_peer_bytes;
    u64 emule_source_bytes;
    u64 vip_peer_bytes;
    const struct FILE_REPORT_PARA* file_report;
    const struct CM_REPORT_COUNTERS* cm_report;
    u32 hub_stats[EMB_HUB_STATS_COUNT];
} EMB_EMULE_TASK;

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

// 4101 with the values measured now.
int emb_reporter_online_peer_state(void);
// 4101 with the given values.
int emb_reporter_online_peer_state_values(const EMB_ONLINE_STATE* state);
// 3101: the caller's value, at most 3 entries of list a, the text, at most 12 entries of list b
// (u32 element values).
int emb_reporter_dns_abnormal(u32 value, const LIST* a, const char* text, const LIST* b);
