// The data side of one P2SP task (DATA_MANAGER), embedded in the task: so far the module start of
// the data side, the decision of the download's file name on its first data, the empty final file
// of a zero-length download, and the module-wide notice of a decided name. Engine thread, except the callback setter and getter,
// which the engine API calls from the caller's thread.
#pragma once

#include "engine/core/correct_manager.h"
#include "engine/core/file_info.h"
#include "engine/core/file_name_decision.h"
#include "platform/types.h"

enum {
    DM_ERR_NULL_CALLBACK = 1029,                     // a null callback or out-pointer
    DM_FILE_SUFFIX_SIZE = FILE_NAME_HUB_SUFFIX_SIZE,  // the hub's suffix field
    DM_NAME_BUFFER_SIZE = 1024,                      // the name handed to the file-name-changed callback
};

// Learns the decided name (without ".qd", terminated, `length` bytes) of a task with a manager-side
// id. The name lives in a module buffer that the next notice overwrites.
typedef void (*DM_FILE_NAME_CHANGED_CALLBACK)(int manager_id, const char* name, int length);

typedef struct DATA_MANAGER {
    // First, so the data manager is the address its file record reports to.
    FILE_INFO file_info;
    RESOURCE* origin_resource;  // the task's origin URL resource; null until set
    // Suffix without '.' from the server hub's answer; empty when none, not always terminated.
    char file_suffix[DM_FILE_SUFFIX_SIZE];
    P2SP_TASK* owner_task;  // the task that embeds this data manager
} DATA_MANAGER;

// Module start: the buffer-pool, correction and receiver settings (in that order), the range-buffer
// and error-block SLABs, the buffer pool with its exhaustion handler (every cache is written out),
// then the largest read length. The first error (ERR_CODE_MINUS_ONE as -1); what was made before it
// stays for the stop to release.
int init_data_manager_module(void);
// Module stop: the range-buffer SLAB, the error-block SLAB, then the buffer pool; the first error.
int uninit_data_manager_module(void);

// Decides the temporary file's name from the record's user_file_name, file_path and origin_url, the
// origin resource's server name (HTTP or FTP origins only), the task's best name from its sources
// and the hub's suffix, all reached through the resource interface of the correct manager. Stores
// the name followed by ".qd" as the record's file_name and sets qd_flag. 0; 6157 when no name can be
// found or the path would be too long; 6152 when the decided name is over 1015 characters;
// ERR_INVALID_ARGUMENT for a null data manager. On an error the record is unchanged.
int dm_decide_filename(DATA_MANAGER* dm);

// The final file of a zero-length download: decides the name as dm_decide_filename does (a failed
// decision leaves the record's name), drops its ".qd" (qd_flag 0), makes it unique in file_path
// ("_N", N 0 to 999) and stores it as file_name, then creates the empty file and closes it. The
// open's result (0 created); -1 when no download folder is set; 6157 when there is no name or every
// counter is taken; 6152 when a path does not fit; ERR_INVALID_ARGUMENT for a null data manager.
int dm_create_empty_file(DATA_MANAGER* dm);

// The record's file_name when it has one: 1 and *name pointing into the record. Otherwise the name is
// decided (dm_decide_filename): 1 and the new name, or 0 and null when that fails. 0 for a null
// argument.
int dm_decide_and_get_file_name(DATA_MANAGER* dm, char** name);

// Module-wide file-name-changed callback; no callback at start. DM_ERR_NULL_CALLBACK for null, else
// stored (replacing the last) or read, and 0. Any thread.
int dm_set_file_name_changed_callback(DM_FILE_NAME_CHANGED_CALLBACK callback);
int dm_get_file_name_changed_callback(DM_FILE_NAME_CHANGED_CALLBACK* out);

// Tells the callback, when one is set and manager_id is not -1, the record's file_name without its
// ".qd" (while qd_flag is 1), copied into the module's 1024-byte buffer. Nothing when the record has
// no name yet. The caller decides that the task is a P2SP task.
void dm_notify_file_name_changed(DATA_MANAGER* dm, int manager_id);
