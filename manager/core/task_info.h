// Task records of the manager's task list: the in-memory DT_TASK, the persistent DT_TASK_INFO
// (one row of a disk store), its full variants holding the strings, the report records, the
// creation request, and the state, type and setter calls. Manager thread only, no locks.
//
// A setter never fails: it marks what changed in the task's change flags, which the store turns
// into a row write at the next save, and tells the task list and the remote control through the
// hook table below.
#pragma once

#include "platform/types.h"

enum DT_TASK_TYPE {
    DT_TASK_TYPE_URL = 0,        // http, https or ftp URL
    DT_TASK_TYPE_BT = 1,         // .torrent seed file
    DT_TASK_TYPE_TCID = 2,       // content id and size
    DT_TASK_TYPE_LUMORA = 3,     // content id, size and GCID
    DT_TASK_TYPE_EMULE = 4,      // ed2k link
    DT_TASK_TYPE_FILE = 5,       // an already complete local file, created as SUCCESS
    DT_TASK_TYPE_BT_MAGNET = 6,  // magnet link; BitTorrent data once its torrent arrived
};

// DELETED is never held in the state bits: deleting sets is_deleted and keeps the state, so a
// recovered task returns to where it was.
enum DT_TASK_STATE {
    DT_TASK_STATE_WAITING = 0,
    DT_TASK_STATE_RUNNING = 1,
    DT_TASK_STATE_PAUSED = 2,
    DT_TASK_STATE_SUCCESS = 3,
    DT_TASK_STATE_FAILED = 4,
    DT_TASK_STATE_DELETED = 5,
};

// DT_TASK.change_flags: what changed since the last store write.
enum {
    DT_CHANGE_STATE = 0x1,
    DT_CHANGE_NAME = 0x2,
    DT_CHANGE_FILE_SIZE = 0x4,
    DT_CHANGE_DOWNLOADED_SIZE = 0x8,
    DT_CHANGE_START_TIME = 0x10,
    DT_CHANGE_FINISH_TIME = 0x20,
    DT_CHANGE_FAIL_CODE = 0x40,
    DT_CHANGE_DELETED = 0x80,
    DT_CHANGE_CHANNEL = 0x2000,  // high-speed channel or nimbo values to report
    DT_CHANGE_USER_DATA = 0x4000,
};

// DT_TASK_INFO.channel_open_state bits.
enum {
    DT_CHANNEL_HSC = 1,    // high-speed channel requested
    DT_CHANNEL_NIMBO = 2,  // committed to the nimbo offline service
};

enum {
    DT_EIGENVALUE_SIZE = 20,
    DT_TCID_SIZE = 20,
    DT_GROUP_NAME_SIZE = 48,
    DT_BT_SUB_FILE_EMPTY = 0xFFFF,  // DT_BT_SUB_FILE.file_index of an unused entry
    DT_DETAIL_NAME_SIZE = 1024,
    DT_DETAIL_PATH_SIZE = 4096,
};

// BT_SUB_FILE_STATE of DT_BT_SUB_FILE.status.
enum {
    DT_BT_SUB_FILE_WAITING = 0,
    DT_BT_SUB_FILE_DOWNLOADING = 1,
    DT_BT_SUB_FILE_SUCCESS = 2,
    DT_BT_SUB_FILE_FAILED = 3,
};

// One selected BitTorrent sub-file; one row of the store's sub-file table.
typedef struct DT_BT_SUB_FILE {
    u16 file_index;  // DT_BT_SUB_FILE_EMPTY: unused entry
    u16 status;
    u64 file_size;
    u64 download_data_size;
    u32 fail_code;
} DT_BT_SUB_FILE;

// The persistent record: one row of the store's task table (columns of the same names). The name
// and directory lengths are 32-bit here although narrower fields would hold the usual values:
// creation takes directories of up to 4095 bytes and names of up to 1015.
typedef struct DT_TASK_INFO {
    u32 task_id;  // this run's id; the store translates it to the row's own id
    u8 type : 4;  // DT_TASK_TYPE
    u8 state : 4; // DT_TASK_STATE, never DELETED
    u8 is_deleted : 1;
    u8 have_name : 1;
    u8 check_data : 1;
    u8 have_tcid : 1;
    u8 have_ref_url : 1;
    u8 have_user_data : 1;
    u8 full_info : 1;  // the record is a DT_P2SP_TASK_INFO or DT_BT_TASK_INFO; cleared on load
    u8 correct_filename : 1;
    u8 is_vod : 1;
    u8 is_remote : 1;
    u8 have_gcid : 1;  // memory only: the GCID has been written to the store
    u32 file_path_len;  // the directory ends with '/'
    u32 file_name_len;
    u16 need_dl_num;    // BT and magnet: selected sub-files; other types: URL length
    u16 seed_path_len;  // BT and magnet: seed-file path length; other types: referrer length
    u32 user_data_len;  // 0 when there is no blob
    u8 eigenvalue[DT_EIGENVALUE_SIZE];  // the duplicate key
    u64 file_size;
    u64 download_data_size;
    u32 start_time;   // wall-clock seconds
    u32 finish_time;
    u32 fail_code;
    u32 total_file_num;        // BT and magnet: files in the torrent
    u32 file_name_eigenvalue;  // the file-name key, 0 when none
    u64 groupid;               // groupid to subid: shop tasks with a product id only
    char group_name[DT_GROUP_NAME_SIZE];
    u32 group_type;
    u64 productid;
    u64 subid;
    u64 green_channel_dld;  // bytes received through the high-speed channel
    u8 channel_open_state;  // DT_CHANNEL_HSC | DT_CHANNEL_NIMBO
    u64 created_file_size;  // size of the file on the disk as last seen
    u32 volume_prefix_len;  // memory only: length of the volume link path the directory starts with
    u64 nimbo_server_taskid;
} DT_TASK_INFO;

// Full record of the types URL, TCID, LUMORA, EMULE and FILE. Owns its strings and blob, each a
// yb_malloc block (strings with a terminating 0 after their recorded length) freed with yb_free.
typedef struct DT_P2SP_TASK_INFO : DT_TASK_INFO {
    char* file_path;  // ends with '/'
    char* file_name;
    char* url;        // need_dl_num bytes
    char* ref_url;    // seed_path_len bytes
    u8* user_data;    // user_data_len bytes
    u8 tcid[DT_TCID_SIZE];
} DT_P2SP_TASK_INFO;

// Full record of the types BT and magnet. Owns its strings and arrays, yb_malloc blocks as above.
typedef struct DT_BT_TASK_INFO : DT_TASK_INFO {
    char* file_path;
    char* file_name;
    char* seed_path;          // seed_path_len bytes
    u8* user_data;
    u16* need_dl_file_index;  // need_dl_num selected indexes, ascending
    DT_BT_SUB_FILE* bt_sub_files;  // one per selected index, same order
} DT_BT_TASK_INFO;

// The task's high-speed-channel state, filled by its client; copied whole by the getters.
typedef struct DT_TASK_HSC_INFO {
    u32 unused_a[4];
    u32 commit_outcome;  // 2 granted, 0xFFFFFFFF refused
    u32 channel_state;   // HSC_CHANNEL_STATE
    u32 unused_b[2];
    u32 channel_speed;
    u64 channel_received;
    u32 error_code;
    u32 channel_available;
    u32 unused_c;
    u64 commit_value;
    u32 unused_d[3];
    u32 query_state;     // 0 not asked, 1 under way, 2 resources found, 3 refused
    u32 report_pending;
    u32 unused_e;
} DT_TASK_HSC_INFO;

// The task's nimbo offline-download state, filled by its client.
typedef struct DT_TASK_NIMBO_INFO {
    u64 cloud_received;
    u32 error_code;
    u32 cloud_progress;
    u32 cloud_speed;
    u32 cloud_status;
    u8 nimbo_state;  // NIMBO_TASK_STATE
    u32 commit_pending;
    u32 report_pending;
    u32 spare;
} DT_TASK_NIMBO_INFO;

struct DT_BT_RUNNING_FILES;

// One per task, owned by the task map.
typedef struct DT_TASK {
    DT_TASK_INFO* info;  // or a full variant
    u32 kx_task_id;      // the engine's task id while created there, else 0
    u32 change_flags;    // DT_CHANGE_*
    u32 waiting_stop;    // 1: the next scheduler tick stops the task
    DT_BT_RUNNING_FILES* bt_running_files;
    DT_TASK_HSC_INFO hsc;
    DT_TASK_NIMBO_INFO nimbo;
} DT_TASK;

// Live status of a running task: the head of its running slot.
typedef struct DT_RUNNING_STATUS {
    u32 type;
    u32 state;  // RUNNING, SUCCESS or FAILED as the scheduler last saw it
    u64 file_size;
    u64 download_data_size;
    u32 download_speed;
    u32 upload_speed;
    u32 downloading_pipe_num;
    u32 connecting_pipe_num;
} DT_RUNNING_STATUS;

// A task as the command sets report it.
typedef struct DT_TASK_DETAIL {
    u32 task_id;
    u32 state;  // the state bits, also for a deleted task
    u32 type;
    char file_name[DT_DETAIL_NAME_SIZE];
    char file_path[DT_DETAIL_PATH_SIZE];  // ends with '/'
    u32 file_name_len;
    u32 file_path_len;
    u64 file_size;
    u64 download_data_size;
    u32 start_time;
    u32 finish_time;
    u32 fail_code;
    u32 total_file_num;
    u32 is_deleted;
    u32 unused;
    u32 check_data;
} DT_TASK_DETAIL;

// One sub-file in a report.
typedef struct DT_BT_FILE_REPORT {
    u32 file_index;
    u32 valid;  // always 1
    u32 status;
    u64 file_size;
    u64 download_data_size;
    u32 fail_code;
} DT_BT_FILE_REPORT;

// The creation request. Every length is counted without terminator; the URL is edited in place
// while its duplicate key is computed.
typedef struct DT_CREATE_PARAM {
    u32 type;  // DT_TASK_TYPE
    const char* dir;  // null: the default download directory
    u32 dir_len;
    const char* file_name;  // null: derived
    u32 file_name_len;
    char* url;  // URL and EMULE
    u32 url_len;
    const char* ref_url;
    u32 ref_url_len;
    const char* seed_path;  // BT: the .torrent file
    u32 seed_path_len;
    const u32* bt_file_index;  // null: every sub-file
    u32 bt_file_index_count;
    const char* tcid;  // 40 hex digits: TCID and LUMORA
    u64 file_size;
    const char* gcid;  // 40 hex digits: LUMORA
    u32 move_seed;
    u32 check_data;
    u32 create_paused;
    const u8* user_data;
    u32 user_data_len;
    u64 groupid;  // kept only when productid is not 0
    const char* group_name;
    u32 group_name_len;
    u32 group_type;
    u64 productid;
    u64 subid;
} DT_CREATE_PARAM;

// How the command sets call the task list: the argument words hold ids and flags as numbers, else
// pointers; each entry point says what its words are. The result is also the return value.
typedef struct MX_CALL_PARAM {
    u32 reserved;  // 0
    i32 result;
    uintptr_t arg[3];
} MX_CALL_PARAM;

// What record changes and store loads tell the rest of the manager. The task list, the start-up
// and the remote control fill their slots when they start; an empty slot does nothing (the
// auto-start question then answers 1, the setting's default).
typedef struct DT_TASK_HOOKS {
    void (*have_task_changed)(void);            // the task list's tasks-changed flag
    void (*have_task_waiting)(void);            // the task list's have-waiting flag
    void (*report_task_progress)(u32 task_id);  // the remote control's progress set
    DT_TASK* (*find_task)(u32 task_id);         // the task map
    // The head of the task's running slot, null when it holds none (the scheduler's slots).
    const DT_RUNNING_STATUS* (*find_running_status)(u32 task_id);
    int (*is_task_auto_start)(void);            // 1 when loaded tasks may start by themselves
    int (*reload_tasks)(void);                  // after a disk store came or went
    // Before a disk store comes or goes: what changed is written while the stores are as before.
    int (*save_before_store_change)(void);
} DT_TASK_HOOKS;

// Copies the table (null empties it). Set at start-up, before any task exists.
void dt_set_task_hooks(const DT_TASK_HOOKS* hooks);
const DT_TASK_HOOKS* dt_get_task_hooks(void);

// The task of an id through the task map hook; null when unknown or the map is not hooked in.
DT_TASK* dt_lookup_task(u32 task_id);

// The string fields of a full record of either family; null for a null record or one without full
// info. The record owns what they point to (yb_malloc blocks).
char** dt_record_file_path(DT_TASK_INFO* info);
char** dt_record_file_name(DT_TASK_INFO* info);
u8** dt_record_user_data(DT_TASK_INFO* info);
// A new yb_malloc copy of len bytes with a terminating 0 after them, as full records keep their
// strings; null when memory is short. Freed with yb_free.
char* dt_copy_text(const char* text, u32 len);
// 1 for the types BT and magnet, whose records are DT_BT_TASK_INFO when full.
int dt_is_bt_type(u32 type);

// DELETED when is_deleted is set, else the state bits.
DT_TASK_STATE dt_get_task_state(const DT_TASK* task);
DT_TASK_TYPE dt_get_task_type(const DT_TASK* task);
// The names the logs and traces give types ("URL", "BT", "TCID", "LUMORA", "EMULE", "FILE",
// "MAGNET") and states ("WAITING" ... "DELETED"); "UNKNOWN" for other values.
const char* dt_get_task_type_name(u32 type);
const char* dt_get_task_state_name(u32 state);

// Setters. Each marks its change bit, raises the task list's tasks-changed flag and puts the task
// into the progress set. 0, or 1624 for a null task or record.
// State DELETED sets is_deleted (bit DT_CHANGE_DELETED) and keeps the state bits; any other state
// replaces them (bit DT_CHANGE_STATE), and WAITING also tells the task list a task waits.
int dt_set_task_state(DT_TASK* task, u32 state);
int dt_set_task_file_size(DT_TASK* task, u64 size);
int dt_set_task_failed_code(DT_TASK* task, u32 code);
int dt_set_task_start_time(DT_TASK* task, u32 seconds);
int dt_set_task_finish_time(DT_TASK* task, u32 seconds);
// Stores the size; only with flag 1 does it mark the change and tell anybody, so most size
// updates reach the store with the next other change of the task.
int dt_set_task_downloaded_size(DT_TASK* task, u64 size, u32 flag);
// ORs the bits into the change flags, with the same notices.
int dt_set_task_change(DT_TASK* task, u32 bits);

// 0 for a null record.
u64 dt_get_file_size(const DT_TASK_INFO* info);
u64 dt_get_downloaded_size(const DT_TASK_INFO* info);
