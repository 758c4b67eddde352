// The nested records of the remote-control reports and answers: the task record (TASK_LIST_REQ,
// TASK_NEW_RESP, BT_TASK_NEW_RESP), the progress record (TASK_PROCESS_REQ) and the result entry
// (the answers to start, pause, delete and restore). Each is built from a plain record that the
// caller fills (the remote-control client from the task list); texts are views the caller keeps
// alive while building. Every record starts with its u32 length word. Plain functions; the
// manager thread in practice.
#pragma once

#include "manager/cloud/cloud_fields.h"
#include "platform/types.h"

enum {
    RC_TASK_INFO_FIXED = 120,     // task record after its length word, without texts and sub-files
    RC_SUB_TASK_INFO_FIXED = 24,  // sub-file entry after its length word, without the name
    RC_DYNAMIC_TASK_INFO_FIXED = 106,
    RC_DYNAMIC_SUB_ENTRY_SIZE = 12,
    RC_TASK_RESULT_FIXED = 16,
    RC_HSC_BLOCK_SIZE = 20,
    RC_NIMBO_BLOCK_SIZE = 24,

    // Task kinds and state codes of the records.
    RC_TASK_KIND_P2SP = 1,  // URL, content-id or local-file task
    RC_TASK_KIND_BT = 2,    // BitTorrent or magnet task
    RC_TASK_KIND_EMULE = 3,
    RC_STATE_RUNNING = 0,
    RC_STATE_WAITING = 8,
    RC_STATE_PAUSED = 9,
    RC_STATE_FINISHED = 11,
    RC_STATE_FAILED = 12,
    RC_STATE_DELETED = 15,  // also: no such task
    RC_STATE_MARKED_DELETED = 64,  // added to the code of a task marked deleted
};

// The high-speed-channel block of a record (20 bytes).
typedef struct RC_HSC_BLOCK {
    u16 commit_outcome;     // 0 none, 2 granted, 0xFFFF refused
    u8 channel_available;   // 1 once a resource query found resources
    u8 channel_state;       // HSC_CHANNEL_STATE
    u32 speed;              // of the channel's CDN sources, bytes per second
    u64 received;           // bytes from them
    u32 error;
} RC_HSC_BLOCK;

// The offline-download block of a record (24 bytes).
typedef struct RC_NIMBO_BLOCK {
    u32 error;
    u16 state;              // NIMBO_TASK_STATE
    u16 cloud_status;       // low 16 bits of the cloud status value
    u32 cloud_progress;
    u32 speed;              // of the cloud copy as a source
    u64 received;           // bytes from the cloud copy
} RC_NIMBO_BLOCK;

// One file of a BitTorrent or magnet task's torrent.
typedef struct RC_SUB_TASK_INFO {
    u32 file_index;
    CLOUD_TEXT name;
    u64 file_size;
    u16 progress;  // hundredths of a percent
    u8 status;     // sub-file status
    u8 selected;   // 1 when the file is downloaded
    u32 failure_code;
} RC_SUB_TASK_INFO;

typedef struct RC_TASK_INFO {
    u64 task_id;
    CLOUD_TEXT url;
    CLOUD_TEXT ref_url;
    CLOUD_TEXT file_name;
    CLOUD_TEXT directory;
    u16 kind;      // RC_TASK_KIND_*
    u16 progress;  // 0 to 10000
    u32 speed;
    u64 file_size;
    u32 start_time;
    u32 elapsed;
    u32 remaining;
    u32 finish_time;  // estimated
    u32 state;        // RC_STATE_*
    u32 failure_code;
    RC_HSC_BLOCK hsc;
    RC_NIMBO_BLOCK nimbo;
    u32 sub_file_count;
    const RC_SUB_TASK_INFO* sub_files;  // sub_file_count entries (null when 0)
} RC_TASK_INFO;

// One running or changed sub-file in a progress record.
typedef struct RC_DYNAMIC_SUB_ENTRY {
    u32 file_index;
    u16 progress;
    u8 status;
    u32 failure_code;
} RC_DYNAMIC_SUB_ENTRY;

typedef struct RC_DYNAMIC_TASK_INFO {
    u64 task_id;
    CLOUD_TEXT file_name;
    u16 progress;
    u32 speed;
    u64 file_size;
    u32 start_time;
    u32 elapsed;
    u32 remaining;
    u32 finish_time;
    u32 state;
    u32 failure_code;
    RC_HSC_BLOCK hsc;
    RC_NIMBO_BLOCK nimbo;
    u32 entry_count;
    const RC_DYNAMIC_SUB_ENTRY* entries;
} RC_DYNAMIC_TASK_INFO;

typedef struct RC_TASK_RESULT {
    u64 task_id;
    u32 result;  // 0 or a remote result code
    CLOUD_TEXT message;
} RC_TASK_RESULT;

// Bytes of each record on the wire, its length word included; 64-bit so that no input wraps.
u64 rc_task_info_size(const RC_TASK_INFO* task);
u64 rc_dynamic_task_info_size(const RC_DYNAMIC_TASK_INFO* task);
u64 rc_task_result_size(const RC_TASK_RESULT* result);

// Write one record at the writer (sticky, as every field).
void rc_build_task_info_cmd(CLOUD_WRITER* writer, const RC_TASK_INFO* task);
void rc_build_sub_task_info(CLOUD_WRITER* writer, const RC_SUB_TASK_INFO* sub_file);
void rc_build_dynamic_task_info_cmd(CLOUD_WRITER* writer, const RC_DYNAMIC_TASK_INFO* task);
void rc_build_task_result(CLOUD_WRITER* writer, const RC_TASK_RESULT* result);
