// The upload file manager: the bytes upload pipes send. Shared finished files are opened on demand
// (read only), read one request at a time per file, and closed when idle; reads of running tasks
// go to the task's data side, from memory, from the temporary file, or deferred until the range
// is written. The upload manager calls it by pipe kind. Engine thread only.
#pragma once

#include "engine/bt/bt_upload_calls.h"
#include "engine/connect/data_pipe.h"
#include "engine/data/range_data_buffer.h"
#include "engine/hub/rc_record.h"
#include "platform/range.h"
#include "platform/types.h"

enum {
    ULM_ERR_NO_FILE_INDEX = 13324,
    ULM_ERR_READ_CANCELLED = 13513,
    ULM_ERR_NOTHING_TO_CANCEL = 13514,
    ULM_ERR_FILE_NOT_OPEN = 13515,
    UP_ERR_MISSING_ARGUMENT = 6163,
    UP_ERR_PATH_TOO_LONG = 6152,
    UP_ERR_NO_FILE = 6162,
    UFM_DEFER_RETRY_MS = 500,
    UFM_ERR_READ_PENDING = 15402,  // the pipe already has a read going on
};

// The completion of one read: 0, an error, or ULM_ERR_READ_CANCELLED. With ULM_ERR_READ_CANCELLED
// the pipe may be gone already: the callback gives the request back and does not touch the pipe.
typedef void (*UFM_READ_CALLBACK)(int result, RANGE_DATA_BUFFER* request, DATA_PIPE* pipe);

// The data side of a running task a read goes to: the P2SP data manager has its table built in;
// the BitTorrent sub-file and the eMule task register theirs (ufm_register_task_data_ops).
typedef struct UFM_TASK_DATA_OPS {
    int (*range_is_cached)(void* data_manager, i32 file_index, const RANGE* range);
    int (*copy_cached)(void* data_manager, i32 file_index, RANGE_DATA_BUFFER* request);  // 0 when copied
    int (*range_is_written)(void* data_manager, i32 file_index, const RANGE* range);
    // Starts the read; done(user, result) once it ends (with `user` as given).
    int (*read)(void* data_manager, i32 file_index, RANGE_DATA_BUFFER* request, void (*done)(void* user, int result),
                void* user);
} UFM_TASK_DATA_OPS;

enum UFM_TASK_DATA_KIND { UFM_DATA_P2SP = 0, UFM_DATA_BT_SUB_FILE = 1, UFM_DATA_EMULE = 2, UFM_DATA_KIND_COUNT = 3 };
// A copy is kept; null removes it (the P2SP table cannot be replaced by null: it is built in).
int ufm_register_task_data_ops(i32 data_kind, const UFM_TASK_DATA_OPS* ops);

// The BitTorrent data manager's upload reads: a torrent byte range into a buffer of the reader's,
// done(user, range, buffer, code, bytes) once (possibly inside the call); clear ends the user's read
// without a callback and frees the range and buffer itself once it can. The BitTorrent module
// registers them at its start; until then BitTorrent pipes read nothing.
typedef struct UFM_BT_READ_OPS {
    int (*read)(struct BT_DATA_MANAGER* dm, struct BT_RANGE* range, u8* buffer, u32 length,
                int (*done)(void* user, struct BT_RANGE* range, u8* buffer, int code, u32 bytes), void* user);
    int (*clear)(struct BT_DATA_MANAGER* dm, void* user);
} UFM_BT_READ_OPS;
// A copy is kept; null removes it.
void ufm_register_bt_read_ops(const UFM_BT_READ_OPS* ops);

// Reads "upload_manager.max_files" (5) and "upload_manager.max_idle_interval" (2000 ms). 0.
int init_upload_file_manager(void);
// Every read still queued or pending is called back with ULM_ERR_READ_CANCELLED; open files are
// closed without waiting. 0.
int uninit_upload_file_manager(void);

// Queues a read of the shared file of the record for the pipe, opening the file first when it is
// not open. -1 when the file is closing or the record's path has no folder or name; -1 for a range
// at or past the recorded size; the open's error.
int ufm_read_file(const RC_RECORD* record, RANGE_DATA_BUFFER* request, UFM_READ_CALLBACK callback, DATA_PIPE* pipe);
// The pipe's current read of the file is marked cancelled and its queued reads fail with
// ULM_ERR_READ_CANCELLED. ULM_ERR_FILE_NOT_OPEN, ULM_ERR_NOTHING_TO_CANCEL.
int ufm_cancel_read_file(const u8* gcid, DATA_PIPE* pipe);
// Closes the upload pipes of the GCID and its open file.
int ufm_close_file(const u8* gcid);
// Closes the open file of the GCID only (its path changed). 0 also when none is open.
int ufm_close_file_struct_by_gcid(const u8* gcid);
// Close-all: when files are open, the event is kept and ulm_close_upload_pipes_notify(event) runs
// once the last has closed; every pending task read fails with ULM_ERR_READ_CANCELLED. 1 when the
// event was kept (a notice will come), 0 when no file was open.
int ufm_clear(void* event);
// Once per upload period: idle files closed, deferred task reads retried.
void ufm_scheduler(void);
// 1 when the GCID's file is open and not closing.
int ufm_get_file_score(const u8* gcid);
// 1 when the open files reach the maximum.
int ufm_is_file_full(void);
u32 ufm_open_file_count(void);

// Task reads (kinds 0, 3, 5). -1 when the pipe already has a pending read; ULM_ERR_NO_FILE_INDEX
// for a sub-file read without file index; -1 without a registered data table; the read's error.
int ufm_read_file_from_common_data_manager(void* data_manager, RANGE_DATA_BUFFER* request, UFM_READ_CALLBACK callback,
                                           DATA_PIPE* pipe);
int ufm_speedup_pipe_read_file_from_bt_data_manager(void* data_manager, RANGE_DATA_BUFFER* request,
                                                    UFM_READ_CALLBACK callback, DATA_PIPE* pipe);
int ufm_speedup_pipe_read_file_from_emule_data_manager(void* data_manager, RANGE_DATA_BUFFER* request,
                                                       UFM_READ_CALLBACK callback, DATA_PIPE* pipe);
// A BitTorrent pipe's block: read->length bytes from torrent byte read->start into buffer (the
// pipe's). 0: done(pipe, read, buffer, result, bytes) follows once, possibly before this returns;
// UFM_ERR_READ_PENDING while the pipe has a read going on; -1 without registered BitTorrent reads;
// ERR_INVALID_ARGUMENT; the data manager's refusal (no callback then).
int ufm_bt_pipe_read_file_from_bt_data_manager(struct BT_DATA_MANAGER* dm, BT_UPLOAD_READ* read, char* buffer,
                                               u32 length, BT_UPLOAD_READ_DONE done, DATA_PIPE* pipe);
// Cancels the pipe's pending task read: a deferred one is called back now, a running one when it
// ends; a BitTorrent pipe's read is called back with ULM_ERR_READ_CANCELLED before this returns.
// ULM_ERR_NOTHING_TO_CANCEL.
int ufm_cancel_read_from_data_manager(DATA_PIPE* pipe);

// Opens the existing file folder + "/" + name for reading with the recorded size; the completion
// is the file manager's. UP_ERR_MISSING_ARGUMENT, UP_ERR_PATH_TOO_LONG (folder of 4097 or more
// characters, joined path over 4096), UP_ERR_NO_FILE; the file manager's error.
struct TMP_FILE;
int up_create_file_struct(const char* name, const char* folder, u64 size, void* owner,
                          int (*callback)(struct TMP_FILE*, void*, int), struct TMP_FILE** out);
