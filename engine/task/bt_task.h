// BT_TASK: the download of chosen files of a torrent (task kind 1). The module registers the kind's
// operations with the task manager and the data manager's task calls, builds a task from a
// `.torrent` file and the wanted file indexes, finds peers through the trackers, the DHT and the
// BT hub (bt_task_query.h), keeps a snapshot of its sub-files that other threads read through the
// task manager's pool, and maps its data manager's status to the task every second. Engine thread
// only, except bt_get_file_info; the task manager calls it from its posted handlers.
#pragma once

#include "engine/bt/bt_data_manager.h"
#include "engine/bt/bt_sub_file_info.h"
#include "engine/bt/torrent_parser.h"
#include "engine/connect/connect_manager.h"
#include "engine/connect/dispatcher.h"
#include "engine/hub/reporter_records.h"
#include "engine/hub/res_query.h"
#include "engine/task/p2sp_query.h"
#include "engine/task/task.h"
#include "engine/task/task_snapshot.h"
#include "platform/list.h"
#include "platform/share_board.h"
#include "platform/types.h"

enum {
    BT_TASK_SEED_PATH_MAX = 5111,  // torrent path characters
    BT_TASK_SAVE_PATH_MAX = 4096,  // save directory bytes, its "/" included, are fewer
    BT_TASK_QUERY_RETRY_MS = 120000,
    BT_TASK_SHARE_MIN_SIZE = 10240,
    // A requester whose file index is this one belongs to a magnet sub-task, not to a task.
    BT_REQUESTER_MAGNET = -3,
    BT_ERR_NULL_TASK = 4208,
    BT_ERR_BAD_ARGUMENT = 4112,
    BT_ERR_BUFFER_SMALL_COUNT = 4115,
    BT_ERR_BAD_PATH = 4201,
    BT_ERR_TASK_STATE = 4210,
    BT_ERR_NO_GCID = 4211,
    BT_ERR_TASK_EXISTS = 4216,
    BT_ERR_NO_CID = 4219,
    BT_ERR_BAD_INDEX = 15364,
    BT_ERR_NO_ID = 15406,
    BT_ERR_HUB_FAILED = 131,
    BT_ERR_MAGNET_FETCHING = 4101,
};

// BT_HUB_QUERY_STATE of a sub-file; also the tracker and DHT states (1 to 4).
enum BT_QUERY_STATE {
    BT_QUERY_NONE = 0,
    BT_QUERY_RUNNING = 1,
    BT_QUERY_ANSWERED = 2,
    BT_QUERY_FAILED = 3,
    BT_QUERY_STOPPED = 4,  // also: the hub had no result
};

// BT_ACCEL_STATE of a sub-file.
enum BT_ACCEL_STATE {
    BT_ACCEL_NONE = 0,
    BT_ACCEL_RUNNING = 1,
    BT_ACCEL_NOT_ELIGIBLE = 4,
};

// What a torrent or magnet create hands the creator, read during the create only. Texts are
// terminated. A magnet create has magnet_link set and no seed path or indexes.
typedef struct BT_CREATE_PARAM {
    const char* seed_path;  // the .torrent file
    const char* save_path;  // the download directory, ending in "/"
    const u32* file_indexes;
    u32 file_count;
    u32 switch_mode;  // TORRENT_SWITCH_MODE of the torrent's texts
    const char* magnet_link;
    const char* torrent_name;  // the magnet's .torrent in the save directory; empty: "<HASH>.torrent"
    u32 torrent_only;          // the magnet task only fetches the .torrent
} BT_CREATE_PARAM;

typedef struct BT_FILE_INFO {
    u32 file_index;
    const char* name;  // in the TORRENT
    u32 name_len;
    u64 size;
    u64 downloaded;
    u64 written;
    u32 percent;
    u32 state;        // BT_SUB_FILE_STATE
    u32 query_state;  // BT_QUERY_STATE of its BT-hub query
    u32 error_code;
    u32 hub_value;
    u32 hub_answered;
    u32 accel_state;  // BT_ACCEL_STATE
    u32 changed;      // the snapshot entry must be rewritten
    struct BT_FILE_TASK_INFO* accel;  // while accelerated (bt_task_accelerate.h)
    u32 accel_ruled_out;              // the hubs' answer ruled acceleration out: not chosen again
} BT_FILE_INFO;

// One BT-hub query of a sub-file; the requester comes first: the answer casts it back.
typedef struct BT_QUERY_PARA {
    RES_QUERY_REQUESTER requester;  // {task, sub-file index}
} BT_QUERY_PARA;

typedef struct BT_TASK {
    TASK base;  // first: the task manager and the data manager cast to it
    BT_DATA_MANAGER data_manager;
    TORRENT* torrent;
    BT_FILE_INFO* files;  // wanted sub-files, ascending by index
    u32 file_count;
    u32* wanted;          // the wanted indexes in the caller's order
    CONNECT_MANAGER connect_manager;
    DISPATCHER dispatcher;
    RES_QUERY_REQUESTER requester;  // {this task, -1}: the tracker announces and the DHT search
    LIST hub_queries;               // BT_QUERY_PARA*
    u32 accelerated;                // sub-files with a BT_FILE_TASK_INFO
    HUB_QUERY_STATS accel_stats[3];  // server hub, peer hub, tracker hub of the accelerated sub-files
    LIST* trackers;                 // the torrent's char* URLs
    u32 deleting;
    u32 tracker_state;
    u32 dht_state;
    u32 hub_retry_timer;
    u32 hub_query_seq;
    u32 tracker_retry_timer;
    u32 dht_retry_timer;
    SHARE_BOARD* board;
    BT_SUB_FILE_INFO* snapshot;  // file_count entries, ascending by index
    u32 made;                    // creation steps done
    u32 in_made_list;
    // A task created from a magnet link: its torrent's fetch until taken over (then null).
    struct BT_MAGNET_TASK* magnet;
    u32 magnet_flag;
    u32 magnet_switch_mode;      // TORRENT_SWITCH_MODE for the fetched torrent
    u32 takeover_failed;         // 15415: kept, with files closing maybe, until its delete
} BT_TASK;

// Module start: the kind's operations, the data manager's task calls, the tracker and DHT peer
// sinks. 0; the stop undoes it. Engine start-up table.
int bt_task_module_init(void);
int bt_task_module_uninit(void);

// ---- the task manager's operations ----

// 0 and *out. 4201 (directory missing), 15364 (indexes), 4216 (another task has the info-hash),
// the torrent reader's, connect manager's, data manager's or dispatcher's error. On failure *out
// is null, or the task whose files are closing: the close frees it and wakes the waiting caller.
int bt_create_and_init_task(const BT_CREATE_PARAM* param, BT_TASK** out);
// The torrent part of a create on a record already made: parse, sub-files, snapshot, connect
// manager, data manager, dispatcher. On failure what was built is released; *closing is 1 when
// the data manager still closes its files (the close notice follows).
int bt_init_task(BT_TASK* task, const BT_CREATE_PARAM* param, u32* closing);
// Magnet task (bt_task_magnet.cpp): the fetch's sub-task; the update's magnet branch with the
// take-over of the fetched torrent; the magnet part of start, stop and delete (each returns 1 when
// it handled the task, with its result in *ret).
int bt_init_magnet_task(const BT_CREATE_PARAM* param, BT_TASK* task);
int bt_init_magnet_core_task(BT_TASK* task);
bool bt_magnet_update(BT_TASK* task, int* ret);
// The delete's magnet part: the fetch's sub-task goes (a torrent-only task keeps it until here).
void bt_magnet_release(BT_TASK* task);
// The magnet fetch's torrent file name of a torrent-only task; null otherwise.
const char* bt_magnet_seed_name(BT_TASK* task);
// 1 when a magnet task's torrent is there (fetched, or taken over), -1 while it is fetched or for
// a torrent task.
int bt_magnet_seed_downloaded(BT_TASK* task);
int bt_start_task(BT_TASK* task);
int bt_stop_task(BT_TASK* task);  // 0
// KX_ERR_PENDING (4120): the files close, then the close frees the task and wakes the caller.
int bt_delete_task(BT_TASK* task);
// Every second while running or data-complete (else 4210).
int bt_update_info(BT_TASK* task);
// Refreshes every wanted sub-file's record and its snapshot entry.
int bt_update_file_info(BT_TASK* task);

// The task of kind 1 this module made, else null.
BT_TASK* bt_task_of(TASK* task);

// ---- the engine API's reads (engine thread) ----

// The title copied into a buffer of length bytes, always terminated (a longer title is cut). 0;
// -1 without title; 4112 for a null buffer, a length of 0 or another kind.
int bt_get_seed_title_name(TASK* task, char* buffer, u32 length);
int bt_get_tmp_file_path_name(TASK* task, char* dir_buffer, char* name_buffer);
int bt_get_sub_file_name(TASK* task, u32 index, char* buffer, u32* length);
int bt_get_sub_file_gcid(TASK* task, u32 index, u8 out[20]);
int bt_get_sub_file_tcid(TASK* task, u32 index, u8 out[20]);
// The stop report of one sub-file (5105) with the play statistics; streaming 1 when the streaming
// path stops it. 4208 another kind; 15364 an index the task does not download; the reporter's.
int bt_report_sub_file_stop(TASK* task, u32 index, const VOD_PLAY_STATS* play, u32 streaming);
int bt_get_task_file_path_and_name(TASK* task, u32 index, char* dir_buffer, u32* dir_len, char* name_buffer,
                                   u32* name_len);
int bt_get_download_file_index(TASK* task, u32* count, u32* indexes);
int bt_is_task_exist_by_gcid(TASK* task, const u8* gcid);
int bt_is_task_exist_by_info_hash(TASK* task, const u8* info_hash);
int bt_get_file_info_pool(BT_TASK* task, TM_BT_POOL_SOURCE* out);
// Any thread: one snapshot entry. 0; 1174 while the engine writes; 15364 for an index not wanted.
int bt_get_file_info(const TM_BT_POOL_SOURCE* entry, u32 index, BT_SUB_FILE_INFO* out);
// The assisting PC's view (zeroed first): the torrent's info-hash, then the lowest wanted sub-file
// whose CID and GCID are both known, with its size and downloaded bytes. 0; -1 when none.
int bt_get_assist_task_info(TASK* task, KX_ASSIST_TASK_INFO* info);

// ---- tests ----
u32 bt_live_task_count(void);
