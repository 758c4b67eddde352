// What the reports read of a task: plain records that a task fills once at the moment of its
// report (its stop, a finished sub-file) and hands to the report builders, so that neither the
// embedded-device reports (reporter_embed.h) nor the hub statistics reports (reporter_stat.h) read
// a task themselves. One record of a task feeds both. Texts are terminated; null or empty when
// absent. The records only borrow what they point at, for the length of the call.
#pragma once

#include "platform/types.h"

struct FILE_REPORT_PARA;    // engine/data/file_info.h: 18 u64 byte counters of a file
struct CM_REPORT_COUNTERS;  // engine/connect/connect_manager.h: 22 u32 counters of a connect manager

enum {
    VOD_PLAY_STATS_COUNT = 17,
    EMB_CM_REPORT_COUNT = 22,   // the connect manager's report counters
    EMB_HUB_STATS_COUNT = 15,   // a task's hub statistics after their three start times
    EMB_ID_SIZE = 20,           // CID, GCID and each block hash
    EMB_EMULE_FILE_ID_SIZE = 16,
    EMB_INFO_HASH_SIZE = 20,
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

// The block hashes of a file: count hashes of EMB_ID_SIZE bytes each, in block order.
typedef struct REPORT_BLOCK_HASHES {
    const u8* hashes;  // null or count 0: none known
    u32 count;
} REPORT_BLOCK_HASHES;

// What the reports read of a P2SP task.
typedef struct EMB_P2SP_TASK {
    void* task;                // the engine task itself, only to mark its reports as task reports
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

    // Read by the hub statistics reports only.
    REPORT_BLOCK_HASHES blocks;  // one hash per block of block_size bytes
    const char* file_suffix;     // the data manager's suffix from the server hub (at most 15 sent)
    u32 hub_content_value;       // the second copy of gcid_part in the task's query state
    u8 size_from_hub;            // the hub flags of the task's query state
    u8 hub_ok;
    u8 phub_answered;
    u8 tracker_answered;
    u8 end_mark;                 // the once-per-second update has seen the task succeed or fail
    u8 cid_corrected;            // the CID was replaced by the one computed from the finished file
    u8 data_reset;               // the task's data was reset and fetched again
    // What the stop decides the resource report by (reporter_p2sp_task_stopped).
    u8 restricted_network;       // such a task sends no resource report
    u8 hub_answered_ids;         // the server hub answered with the content's ids
    u8 size_from_data;           // the size was learned from the data
} EMB_P2SP_TASK;

// What the reports read of a BitTorrent task and its torrent.
typedef struct EMB_BT_TASK {
    void* task;                // the engine task itself, only to mark its reports as task reports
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
    // Read by the hub statistics reports only: from the BT data manager for this sub-file.
    u32 block_size;
    REPORT_BLOCK_HASHES blocks;
} EMB_BT_FILE;

// What the reports read of an eMule task and its data manager.
typedef struct EMB_EMULE_TASK {
    void* task;                // the engine task itself, only to mark its reports as task reports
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
    // Read by the hub statistics reports only.
    u32 block_size;
    REPORT_BLOCK_HASHES blocks;
    u8 hub_info_ok;            // the eMule hub's info query for the file succeeded
} EMB_EMULE_TASK;
