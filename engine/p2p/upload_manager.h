// The upload manager: what the box uploads and to whom. It keeps the shareable-file list
// ("cid_store.dat", announced to the peer hub's resource centre), registers every pipe over which
// a peer downloads from the box (P2P, BitTorrent, eMule), has the pipe manager choke and unchoke
// them, serves their reads through the upload file manager, and publishes a snapshot of the
// unchoked pipes. Engine thread only, except ulm_get_pipe_info_array (any thread). The task
// module starts it after the other engine modules and stops it first.
#pragma once

#include "engine/connect/data_pipe.h"
#include "engine/connect/upload_pipe_info.h"
#include "engine/data/range_data_buffer.h"
#include "engine/p2p/upload_control.h"
#include "engine/p2p/upload_file_manager.h"
#include "engine/p2p/upload_pipe_hooks.h"
#include "platform/types.h"

enum {
    ULM_ERR_ALREADY_INIT = 13313,
    ULM_ERR_NOT_INIT = 13314,
    ULM_ERR_WRONG_PIPE_TYPE = 13318,
    ULM_ERR_UNKNOWN_GCID = 13322,
    ULM_ERR_UPLOAD_OFF = 13325,
    ULM_FILE_KEY_SIZE = 20,  // gcid, info hash, or an eMule file hash padded with four zero bytes
    ULM_DEFAULT_SCHEDULER_MS = 2000,
    ULM_RC_ONLINE_FIRST_MS = 1000,
    ULM_RC_ONLINE_RETRY_MS = 600000,
};

#define ULM_DEFAULT_LIST_FOLDER "../cfg/"

// Start-up entry. Reads "upload_manager.scheduler_time" (2000 ms), creates the list and loads it
// from its folder ("upload_manager.rc_list_file_path", default "../cfg/"), the file manager, the
// pipe manager, the snapshot board; the is-rc-online timer (1000 ms, once); the upload control.
// ULM_ERR_ALREADY_INIT; any failure undoes what was done.
int init_upload_manager(void);
// Stops the timers, ends pipe manager, file manager and list (written when dirty). 0.
int uninit_upload_manager(void);

// Registering a pipe a peer downloads through. ULM_ERR_UPLOAD_OFF unless upload is allowed;
// ERR_INVALID_ARGUMENT for a missing id or pipe; ULM_ERR_NOT_INIT; a recorded failure;
// ULM_ERR_WRONG_PIPE_TYPE unless the pipe is P2P, BitTorrent or eMule respectively;
// ULM_ERR_UNKNOWN_GCID for a shared-file P2P pipe whose GCID is not listed; the pipe manager's
// UPM_ERR_CLOSING; the timer's error.
int ulm_add_pipe_by_gcid(const u8* gcid, DATA_PIPE* pipe);
int ulm_add_pipe_by_info_hash(const u8* info_hash, DATA_PIPE* pipe);
int ulm_add_pipe_by_file_hash(const u8* file_hash, DATA_PIPE* pipe);  // 16 bytes
// Forgets the pipe. 0 also when it was not registered.
int ulm_remove_pipe(DATA_PIPE* pipe);
// A pipe that asked for a slot is unchoked at once while one is free (upm_unchoke_pipe): 0, 1 when
// it waits for the choking pass; ULM_ERR_NOT_INIT, ULM_ERR_UPLOAD_OFF, UPM_ERR_UNKNOWN_PIPE.
int ulm_unchoke_pipe(DATA_PIPE* pipe);
// 1 while the pipe is registered and unchoked.
int ulm_is_pipe_unchoked(DATA_PIPE* pipe);
// 1 when no more upload pipes are taken.
int ulm_is_pipe_full(void);
// Reads one range for an unchoked pipe by its kind; -1 when the pipe is not unchoked;
// ULM_ERR_UNKNOWN_GCID for a shared file no longer listed; the file manager's errors. Kinds that
// read nothing give 0 without a callback.
int ulm_read_data(void* data_side, RANGE_DATA_BUFFER* request, UFM_READ_CALLBACK callback, DATA_PIPE* pipe);
// Reads a block for an unchoked BitTorrent pipe through the file manager from the BitTorrent data
// manager (ufm_bt_pipe_read_file_from_bt_data_manager); -1 when the pipe is not unchoked.
int ulm_bt_pipe_read_data(struct BT_DATA_MANAGER* dm, BT_UPLOAD_READ* read, char* buffer, u32 length,
                          BT_UPLOAD_READ_DONE done, DATA_PIPE* pipe);
// Cancels the pipe's pending read. ULM_ERR_UNKNOWN_GCID for a shared-file pipe without GCID;
// ULM_ERR_NOTHING_TO_CANCEL / ULM_ERR_FILE_NOT_OPEN when nothing was pending.
int ulm_cancel_read_data(DATA_PIPE* pipe);
// The file size for an upload pipe without interface (pi_set_upload_file_size_handler).
int ulm_get_file_size(DATA_PIPE* pipe, u64* out);
// A block of a running task passed its check: its upload pipes resend their range lists.
void ulm_notify_have_block(const u8* gcid);

// The list. 0 or the list's errors (rc_list.h); ULM_ERR_NOT_INIT.
int ulm_add_record(u64 size, const u8* cid, const u8* gcid, u8 flag, const char* path);
int ulm_del_record(u64 size, const u8* cid, const u8* gcid);
int ulm_del_record_by_full_file_path(u64 size, const char* path);  // 0 when none matches
int ulm_change_file_path(u64 size, const char* old_path, const char* new_path);
// Moves the list to folder (length characters): a probe file must be creatable there, else its
// error and the old folder stays in use. The folder is saved as the setting when shorter than 256
// characters; the list there is loaded in check mode.
int ulm_set_record_list_file_path(const char* folder, u32 length);
// 1 when the GCID is listed and its file is still there (a ".qd" record whose finished file exists
// with the recorded size is re-pointed at it), else 0 (the record deleted).
int ulm_is_file_exist(const u8* gcid);
// 0 for a valid record, 1 after deleting it.
int ulm_handle_invalid_record(const u8* gcid);
// 1 when the path ends in ".qd".
int ulm_is_qd_file(const char* path);
// The records listed (tests).
u32 ulm_record_count(void);

// Closes every upload pipe and open shared file. 0 when no shared file was open (no notice);
// otherwise ULM_CLOSE_PENDING, and tm_close_upload_pipes_notify(event) once the last has closed.
enum { ULM_CLOSE_PENDING = 1 };
int ulm_close_upload_pipes(void* event);
// The file manager's notice that the close-all finished.
void ulm_close_upload_pipes_notify(void* event);

// Copies the snapshot; -1 when the board cannot be read now; ULM_ERR_NOT_INIT. Any thread.
int ulm_get_pipe_info_array(UPLOAD_PIPE_INFO_ARRAY* out);
u32 ulm_get_cur_upload_speed(void);
u32 ulm_get_max_upload_speed(void);

// The resource centre's answers (reporter sinks).
void ulm_isrc_online_resp(int success, u32 value);
void ulm_report_rclist_resp(int success);
void ulm_insert_rc_resp(int success);
void ulm_delete_rc_resp(int success);

// One upload period now (the scheduler timer's work; tests call it under their clock).
void ulm_scheduler(void);
