// Task snapshots: the progress of every task copied once a second on the engine thread into
// process globals that any thread reads without a trip to the engine thread. Each snapshot holds
// 16 slots (a task manager never holds more tasks) behind a share board: the task-info snapshot
// behind the default board, the high-speed-channel and nimbo snapshots and the BitTorrent
// file-info pool behind boards of their own. Writers run on the engine thread only; a writer that
// finds a reader inside skips its rewrite (the next second rewrites it), a task-info reader waits.
#pragma once

#include "engine/bt/bt_sub_file_info.h"
#include "engine/connect/upload_pipe_info.h"
#include "engine/task/engine_api.h"
#include "engine/task/task.h"
#include "platform/share_board.h"
#include "platform/types.h"

enum {
    TM_SNAPSHOT_SLOTS = 16,
};

// The public progress record of one task (kx_get_task_info). Speeds in bytes per second, sizes in
// bytes, times in seconds of yb_time.
typedef struct TASK_INFO {
    u32 task_id;
    u32 download_speed;
    u32 server_speed;
    u32 peer_speed;
    u32 upload_speed;
    u32 percent;
    u32 working_server_pipes;  // CDN pipes included
    u32 connecting_server_pipes;
    u32 working_peer_pipes;
    u32 connecting_peer_pipes;
    u32 valid_data_speed;
    u32 bt_download_speed;
    u32 bt_upload_speed;
    u32 tcp_peer_pipes;
    u32 udp_peer_pipes;
    u32 tcp_peer_speed;
    u32 udp_peer_speed;
    u32 server_resource_counts[TASK_RESOURCE_COUNTS];  // idle, using, candidate, retry, discard, destroyed
    u32 peer_resource_counts[TASK_RESOURCE_COUNTS];
    u32 cm_level;
    UPLOAD_PIPE_INFO_ARRAY peer_pipe_info;
    u64 file_size;  // 0 while unknown
    u32 state;      // TASK_STATE
    u32 failure_code;
    u32 start_time;
    u32 last_running_time;
    u32 file_creation_state;  // 0 none, 1 created, 2 failed
    u64 downloaded_bytes;
    u64 written_bytes;
} TASK_INFO;

// The live record of a running P2SP task (kx_get_task_info_ex), zero-filled by its handler.
typedef struct TASK_INFO_EX {
    u32 peer_resources;
    u32 usable_peer_resources;  // idle plus using
    u32 working_peer_pipes;
    u32 peer_speed;
    u64 peer_valid_bytes;
    u64 peer_received_bytes;
    u32 server_resources;
    u32 usable_server_resources;
    u32 working_server_pipes;
    u32 server_speed;
    u64 server_valid_bytes;
    u64 server_received_bytes;
    u32 cdn_resources;
    u32 cdn_resources_again;
    u32 working_cdn_pipes;
    u32 cdn_speed;
    u64 cdn_valid_bytes;  // CDN and nimbo
    u64 cdn_received_bytes;
    u64 total_received_bytes;
    u64 total_valid_bytes;
    u32 seconds_since_start;
    u32 state;  // 1 downloading, 2 play complete, 3 success, 4 failed
    u64 file_size;
} TASK_INFO_EX;

// The nimbo summary of one task (kx_get_nimbo_info).
typedef struct KX_NIMBO_INFO {
    u32 has_nimbo;
    u32 resource_count;
    u64 received_bytes;
    u32 speed;
    u32 reserved;
} KX_NIMBO_INFO;

typedef struct TASK_HSC_SNAPSHOT_ENTRY {
    u32 task_id;
    u8 block[TASK_HIGH_SPEED_BLOCK_SIZE];
} TASK_HSC_SNAPSHOT_ENTRY;

typedef struct TASK_NIMBO_SNAPSHOT_ENTRY {
    u32 task_id;
    KX_NIMBO_INFO summary;
} TASK_NIMBO_SNAPSHOT_ENTRY;

// One BitTorrent task's sub-file records, guarded by the task's own board (the BitTorrent task
// writes them). A task id of 0 marks a free entry.
typedef struct BT_FILE_INFO_POOL_ENTRY {
    u32 task_id;
    u32 sub_file_count;
    SHARE_BOARD* board;
    BT_SUB_FILE_INFO* sub_files;
} BT_FILE_INFO_POOL_ENTRY;

// What a BitTorrent task registers in the pool; the BitTorrent module fills it.
typedef struct TM_BT_POOL_SOURCE {
    u32 task_id;
    u32 sub_file_count;
    SHARE_BOARD* board;
    BT_SUB_FILE_INFO* sub_files;
} TM_BT_POOL_SOURCE;

// Creates / frees the four boards and zeroes the snapshots (task-manager start and stop). The
// first board error (-1 for ERR_CODE_MINUS_ONE).
int tm_init_snapshots(void);
int tm_uninit_snapshots(void);
int tm_init_task_hsc_info(void);
int tm_init_task_nimbo_info(void);
int tm_init_bt_file_info_pool(void);
int tm_uninit_task_hsc_info(void);
int tm_uninit_task_nimbo_info(void);
int tm_uninit_bt_file_info_pool(void);

// Engine thread. Runs the kind update of every running task, then, unless a reader is inside,
// rewrites all 16 slots in one write (zeroed, then filled in list order). 0.
int tm_update_task_info(void);
// Clears the slot of the id (skipped while a reader is inside); 0.
int tm_delete_task_info(u32 task_id);
int tm_update_task_hsc_info(void);
int tm_update_task_nimbo_info(void);
int tm_delete_task_hsc_info(u32 task_id);
// Engine thread: the task's high-speed-channel entry as last rewritten. 0; 4107 when the task has
// none (or a reader holds the board).
int tm_get_task_hsc_snapshot(u32 task_id, u8 block[TASK_HIGH_SPEED_BLOCK_SIZE]);
int tm_delete_task_nimbo_info(u32 task_id);

// Any thread, no post: copies the task's slot. 0; -1 without task manager; 4107 when no slot has
// the id (also before the first rewrite after its create).
int tm_get_task_info(u32 task_id, TASK_INFO* out);
// Any thread: the nimbo summary from the snapshot (file index -1 only). 0, -1, 4107 (also busy).
int tm_get_nimbo_info(u32 task_id, i32 file_index, KX_NIMBO_INFO* out);

// Engine thread: registers / removes a BitTorrent task's entry (4 tries at a busy board). A full
// pool takes nothing and answers 0.
int tm_add_bt_file_info_to_pool(const TM_BT_POOL_SOURCE* source);
int tm_delete_bt_file_info_to_pool(u32 task_id);
// Any thread: copies one sub-file record. 0; 1174 while the pool or the task's board is being
// written; 4107 no entry; 4112 an index the task does not have.
int tm_get_bt_file_info(u32 task_id, i32 file_index, BT_SUB_FILE_INFO* out);

// Posted handlers.
typedef struct TM_TASK_INFO_EX_PARAM {
    SYNC_CALL_PARAM call;
    u32 task_id;
    TASK_INFO_EX* out;
} TM_TASK_INFO_EX_PARAM;
// -1 without task manager or for a task that is not P2SP; 4113, 4107; 4210 not running.
void tm_get_task_info_ex(SYNC_CALL_PARAM* record);

typedef struct TM_NIMBO_PARAM {
    SYNC_CALL_PARAM call;
    u32 task_id;
    i32 file_index;
    KX_NIMBO_INFO* out;
} TM_NIMBO_PARAM;
// The fallback of kx_get_nimbo_info: 4113, 4107 (also for any task that is not BitTorrent).
void tm_get_bt_nimbo_info(SYNC_CALL_PARAM* record);

typedef struct TM_HSC_PARAM {
    SYNC_CALL_PARAM call;
    u32 task_id;
    u8* block;  // the caller's record, laid out as the task's high-speed-channel block
} TM_HSC_PARAM;
// Copies the VIP-hub byte count and VIP CDN speed of the task's block; 0, 4113, 4107.
void tm_get_task_hsc_info(SYNC_CALL_PARAM* record);
