// The data side of one P2SP task (DATA_MANAGER), embedded in the task: received ranges from the
// pipes into the file record, which source delivered what, the verdicts on failed blocks, the
// content ids from the hub or from the data, the end verification, the final close and rename, and
// the status the task maps to its state every second. Also the module start of the data side, the
// decision of the download's file name on its first data, the empty final file of a zero-length
// download, and the module-wide notice of a decided name. Engine thread, except the callback
// setters and getter, which the engine API calls from the caller's thread.
#pragma once

#include "engine/connect/dispatcher.h"
#include "engine/connect/pipe_interface.h"
#include "engine/data/correct_manager.h"
#include "engine/data/file_info.h"
#include "engine/data/file_name_decision.h"
#include "engine/data/range_manager.h"
#include "platform/range.h"
#include "platform/types.h"

struct DATA_PIPE;

enum {
    DM_ERR_NULL_CALLBACK = 1029,                     // a null callback or out-pointer
    DM_FILE_SUFFIX_SIZE = FILE_NAME_HUB_SUFFIX_SIZE,  // the hub's suffix field
    DM_NAME_BUFFER_SIZE = 1024,                      // the name handed to the file-name-changed callback
};

// Learns the decided name (without ".qd", terminated, `length` bytes) of a task with a manager-side
// id. The name lives in a module buffer that the next notice overwrites.
typedef void (*DM_FILE_NAME_CHANGED_CALLBACK)(int manager_id, const char* name, int length);

// DM_STATUS: 101 while downloading, 100 success, 150 complete while playing; every other value is
// a failure code (the named ones below, or the file record's create or file result).
enum DM_STATUS {
    DM_STATUS_CLOSED = 99,
    DM_STATUS_SUCCESS = 100,
    DM_STATUS_DOWNLOADING = 101,
    DM_STATUS_BLOCK_UNCORRECTABLE = 102,
    DM_STATUS_CID_FAILED = 103,
    DM_STATUS_GCID_FAILED = 104,
    DM_STATUS_CID_CHECK_FAILED = 105,
    DM_STATUS_GCID_MISMATCH = 106,
    DM_STATUS_NO_MEMORY = 110,
    DM_STATUS_CHECK_WAITING = 111,
    DM_STATUS_READ_ERROR = 113,
    DM_STATUS_HASH_RETRY = 114,
    DM_STATUS_FILE_CHANGED = 116,  // the origin's file changed again after two fresh starts
    DM_STATUS_PLAY_COMPLETE = 150,
};

enum {
    DM_ERR_HUB_SIZE_CONFLICT = 6153,  // the hub's size contradicts the known one (also: empty file not made)
    DM_ERR_NO_OLD_FILE = 6159,        // resume record missing or unreadable
    DM_ERR_SIZE_TOO_SMALL = 6160,     // a first size under one unit from an untrusted pipe
    DM_ERR_SIZE_SHRUNK = 6161,        // a size of 1 MiB or more reported as under one unit
    DM_ERR_FILE_CHANGED = 6162,       // an answer of another version than the data received: not written
    DM_VERSION_RESTARTS_MAX = 2,      // fresh starts for a changed origin file before the task fails
    DM_PLAY_WINDOW_UNITS = 128,
    DM_PLAY_WINDOW_OFF = 0xFFFFFFFFu,
    DM_MAX_RECORD_PATH = 5112,
};

// Module-wide hooks of the engine API: the manager hears events (1 CID set, 2 no hub result) and
// status changes; nothing in the system sets them.
typedef void (*DM_NOTIFY_EVENT_CALLBACK)(int manager_id, int event);
struct DATA_MANAGER;
typedef void (*DM_STATUS_HOOK)(struct DATA_MANAGER* dm, int status);

typedef struct DATA_MANAGER {
    // First, so the data manager is the address its file record reports to.
    FILE_INFO file_info;
    RANGE_MANAGER range_manager;      // which resource delivered which units
    CORRECT_MANAGER correct_manager;  // failed blocks, priority ranges, origin
    RANGE_LIST cid_sample_ranges;     // the units the CID hashes, once the size is known
    RESOURCE* origin_resource;  // the task's origin URL resource; null until set
    u32 status;                 // DM_STATUS
    u32 origin_only;            // only the origin's data is taken, hub ids are not trusted
    u32 hub_answered;           // the server hub answered, with or without a result
    u32 closing_for_completion;
    u32 released;
    // Suffix without '.' from the server hub's answer; empty when none, always terminated.
    char file_suffix[DM_FILE_SUFFIX_SIZE];
    u32 play_mode;
    u32 play_window_start;  // DM_PLAY_WINDOW_OFF when windows are off
    u32 play_window_step;
    u32 check_data;
    // Valid bytes by source kind, then received bytes.
    u64 server_valid_bytes;
    u64 peer_valid_bytes;
    u64 cdn_valid_bytes;
    u64 nimbo_valid_bytes;
    u64 origin_valid_bytes;  // first copies only
    u64 assist_valid_bytes;
    u64 relation_valid_bytes;
    u64 server_recv_bytes;
    u64 peer_recv_bytes;
    u64 cdn_recv_bytes;
    u64 nimbo_recv_bytes;
    P2SP_TASK* owner_task;  // the task that embeds this data manager
    u32 data_reset;         // all received data was thrown away once (size change, origin fallback)
    // Fresh starts since the origin's file changed; and the count of versions seen, which a pipe
    // copies (plus one) when its answer passes the version check, so that the rest of an answer of
    // an older version is refused.
    u32 version_restarts;
    u32 version_epoch;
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

// ---- per task ----

// The file record with this data manager as owner and its callbacks, the correct and range
// managers, status 101, everything else empty; owner task := task. A restricted-network task's file
// is complete once written (no block checks). 0 or the first error.
int dm_init_data_manager(DATA_MANAGER* dm, P2SP_TASK* task);
// Releases the managers, enters origin-only mode, closes the temporary file unless a close is on its
// way already, and marks the data manager released (status 99). The close is always reported later;
// that report frees the task.
int dm_unit_data_manager(DATA_MANAGER* dm);

// ---- the pipes' data slots (the common table's adapters pass the pipe's data manager) ----

u64 dm_get_file_size(DATA_MANAGER* dm);  // 0 while unknown
// A pipe's size. 0 applies only while no size is known and nothing was received: the empty final
// file is made (6153 when that fails; status 100). Other sizes only while downloading; a first size
// under one unit is refused with 6160 unless trusted or the server-hub query is over; a differing
// size resets all data and enters origin-only mode, except that a known 1 MiB or more shrinking
// under one unit is refused with 6161.
int dm_set_file_size(DATA_MANAGER* dm, u32 from_ftp, u64 size, u32 trusted);
// One download gets one version of the origin's file. An origin answer's validators (ETag and
// Last-Modified, null when absent, as sent), or changed 1 when the server said so itself (a 200 to
// a request carrying If-Range): the first answer's validator (ETag, else Last-Modified) is kept in
// the file record; an answer whose validator of the same kind differs, or changed without one of
// that kind (a 200 with the kept one is a server ignoring ranges), means the file was replaced. Then every received byte is dropped and the download starts again from zero with
// the new validator, at most DM_VERSION_RESTARTS_MAX times; the next change ends the task with
// DM_STATUS_FILE_CHANGED. An answer without validators is trusted. 0 when the answer belongs to
// the version being fetched (the pipe's version_epoch is set); DM_ERR_FILE_CHANGED when it must
// not be written; ERR_INVALID_ARGUMENT for a null data manager or pipe.
int dm_check_origin_version(DATA_MANAGER* dm, struct DATA_PIPE* pipe, const char* etag, u32 etag_length,
                            const char* last_modified, u32 last_modified_length, u32 changed);
// The kept validator to send as If-Range (strong ones only: an ETag without W/, or a date): 1 and
// the terminated text in out, 0 when there is none or it does not fit.
int dm_get_if_range_validator(DATA_MANAGER* dm, char* out, u32 out_size);
// A receive buffer of at least *length bytes (*length becomes its size). When the pool is exhausted
// buffered data is written out first and the pool's error returned, so the pipe retries later.
int dm_get_data_buffer(DATA_MANAGER* dm, u8** buffer, u32* length);
int dm_free_data_buffer(DATA_MANAGER* dm, u8** buffer, u32 buffer_length);
// Received data. Always counted as received; rejected (0, buffer freed, counted as overlap) while
// released, beyond the file's end, in origin-only mode from another source, already received, or
// from a pipe whose answer was checked against an older version of the file (that pipe is marked
// failed, so that its connect manager ends it).
// A short piece before the file's end keeps only its whole units (none: rejected). Accepted data
// decides the file name on the first puts and goes to the file record: 0 with the buffer taken
// (*buffer null), else the file record's error with the buffer freed.
int dm_put_data(DATA_MANAGER* dm, const RANGE* range, u8** buffer, u32 data_length, u32 buffer_length,
                struct DATA_PIPE* pipe, RESOURCE* resource);
// -1 for a null argument or without an open temporary file.
int dm_asyn_read_data_buffer(DATA_MANAGER* dm, RANGE_DATA_BUFFER* range_buffer, FM_READ_CALLBACK callback, void* user);
int dm_notify_dispatch_data_finish(DATA_MANAGER* dm, struct DATA_PIPE* pipe);
int dm_get_file_type(DATA_MANAGER* dm);  // 0 no suffix, 1 binary suffix, 2 other
RANGE_LIST* dm_get_checked_range_list(DATA_MANAGER* dm);
// Fills the common pipe function table's nine data slots and registers the owner answers of the
// common interface (module start) / empties both.
int dm_register_pipe_function_table(void);
void dm_unregister_pipe_function_table(void);
// A P2SP data manager's answers for pipes of the common interface: its task and whether it holds
// the server hub's GCID and block ids. Static; test data sides that embed a DATA_MANAGER register
// the same.
const PIPE_OWNER_OPS* dm_get_pipe_owner_ops(void);

// ---- the dispatcher's data interface ----

int dm_get_dispatcher_data_info(DATA_MANAGER* dm, DISPATCHER_DATA_INTERFACE* out);
// Missing units: untouched and 0 while the size is unknown; else whole file minus received (in
// play mode the next play window with missing units; 1 once a window moved).
int dm_get_uncomplete_range(DATA_MANAGER* dm, RANGE_LIST* out);
// Priority ranges not yet received: 0 with something left; 1 (and the list cleared) when all came;
// 0 with out empty when there are none.
int dm_get_priority_range(DATA_MANAGER* dm, RANGE_LIST* out);

// ---- hub answer and content ids ----

// The server hub's answer: hub-answered; a size of 0 or one that contradicts the known size gives
// 6153 (the latter also origin-only mode, ids invalidated, only the origin kept); then the hub value,
// block size and hashes into the file record (1025 makes the status 110).
int dm_set_hub_return_info(DATA_MANAGER* dm, u32 hub_value, const u8* bcids, u32 bcid_count, u32 block_size,
                           u64 file_size);
int dm_shub_no_result(DATA_MANAGER* dm);
int dm_set_cid(DATA_MANAGER* dm, const u8 cid[BCID_SIZE]);
int dm_set_gcid(DATA_MANAGER* dm, const u8 gcid[BCID_SIZE]);
// 1 with the CID (given, or computed once every sample unit is written), else 0.
int dm_get_cid(DATA_MANAGER* dm, u8 out[BCID_SIZE]);
int dm_get_shub_gcid(DATA_MANAGER* dm, u8 out[BCID_SIZE]);
int dm_get_calc_gcid(DATA_MANAGER* dm, u8 out[BCID_SIZE]);
// Keeps at most 15 characters of [A-Za-z0-9] from the hub's 16-byte field, stopping at the first
// other byte, so the suffix can never reach outside the file's name.
int dm_set_file_suffix(DATA_MANAGER* dm, const char* suffix);
const char* dm_get_file_suffix(DATA_MANAGER* dm);
int dm_only_use_origin(DATA_MANAGER* dm);
// 111 and 114 read as 101.
u32 dm_get_status_code(DATA_MANAGER* dm);
void dm_set_status_code(DATA_MANAGER* dm, u32 status);

// ---- block verdicts, end, close ----

int dm_check_block_success(DATA_MANAGER* dm, const RANGE* range);
int dm_check_block_failure(DATA_MANAGER* dm, const RANGE* range);
// The file record has every unit written and checked: CID and GCID verified or computed, then the
// close for completion (status 150 in play mode).
int data_manager_notify_success(DATA_MANAGER* dm);
// The temporary file was closed: after a completion it is moved to its final name (status 100 only
// when that worked), then a released data manager frees its task.
int data_manager_notify_file_close_info(DATA_MANAGER* dm, int result);
// Per second: retries of 111 (block checks) and 114 (end verification), and the close of a file
// completed in play mode once play mode is off. 0.
int dm_handle_extra_things(DATA_MANAGER* dm);

// ---- the P2SP task's set-up and end ----

int dm_set_file_info(DATA_MANAGER* dm, const char* user_file_name, const char* path, const char* origin_url,
                     const char* ref_url);
int dm_set_origin_url_info(DATA_MANAGER* dm, const char* url, const char* ref_url);
int dm_set_origin_resource(DATA_MANAGER* dm, RESOURCE* resource);
int dm_set_user_data(DATA_MANAGER* dm, const u8* data, u32 length);
// Resume from record_path (the file name followed by ".qd.cfg"); 6159 when the record or the
// temporary file is missing or the record cannot be loaded (a record without its file is kept, a
// file without its record or an unreadable pair is deleted).
int dm_open_old_file(DATA_MANAGER* dm, const char* record_path);
int dm_delete_tmp_file(DATA_MANAGER* dm);
// The connect manager's can-abandon callback: the resource's blame and delivered ranges are dropped;
// always 1.
int dm_abandon_resource(void* dm, RESOURCE* resource);
int dm_is_vod_mode(DATA_MANAGER* dm);
int dm_vod_is_check_data_mode(DATA_MANAGER* dm);
// Streaming (engine/vod). Play mode on or off; off also ends the play windows, and a download
// completed while playing is closed by the next per-second work. 0; 1624 for null.
int dm_set_vod_mode(DATA_MANAGER* dm, u32 on);
// The streaming path's urgent ranges: they replace the priority ranges, play mode goes on, the
// play windows start after the first of them, and the dispatcher runs at once (its result). A null
// list does nothing (0); 1624 for a null data manager.
int dm_set_emerge_rangelist(DATA_MANAGER* dm, const RANGE_LIST* list);
// The data-verifying play mode: a streamed read is answered only with bytes whose block passed its
// check. 0; 1624 for null.
int dm_vod_set_check_data_mode(DATA_MANAGER* dm);
int dm_check_lumora_lan_file_finished(DATA_MANAGER* dm);
u64 dm_get_download_data_size(DATA_MANAGER* dm);
u64 dm_get_writed_data_size(DATA_MANAGER* dm);
u32 dm_get_file_percent(DATA_MANAGER* dm);
u32 dm_get_valid_data_speed(DATA_MANAGER* dm);
// Copies the five valid-byte counters into the outputs that are not null.
int dm_get_dl_bytes(DATA_MANAGER* dm, u64* server, u64* peer, u64* cdn, u64* nimbo, u64* relation);
int dm_get_origin_resource_dl_bytes(DATA_MANAGER* dm, u64* out);
int dm_get_assist_peer_dl_bytes(DATA_MANAGER* dm, u64* out);

// ---- the file record's values (data_manager_query.cpp) ----

// 1 with the block count and hashes when they are valid (the hub's) or, with a known size, every
// block is checked; else count 0, buffer null and 0.
int dm_get_bcids(DATA_MANAGER* dm, u32* count, u8** buffer);
int dm_bcid_is_valid(DATA_MANAGER* dm);
u32 dm_get_block_size(DATA_MANAGER* dm);  // 0 while the size is unknown
// 1 and a pointer into the file record when the text is not empty; 0 and null otherwise.
int dm_get_origin_url(DATA_MANAGER* dm, char** out);
int dm_get_origin_ref_url(DATA_MANAGER* dm, char** out);
int dm_get_filnal_file_name(DATA_MANAGER* dm, char** out);
int dm_get_file_path(DATA_MANAGER* dm, char** out);
struct FILE_REPORT_PARA* dm_get_report_para(DATA_MANAGER* dm);
RANGE_LIST* dm_get_recved_range_list(DATA_MANAGER* dm);
// 1 when the whole range is in that state, else 0.
int dm_range_is_cached(DATA_MANAGER* dm, const RANGE* range);
int dm_range_is_check(DATA_MANAGER* dm, const RANGE* range);
int dm_range_is_write(DATA_MANAGER* dm, const RANGE* range);
int dm_range_is_recv(DATA_MANAGER* dm, const RANGE* range);
// Appends the cached buffers overlapping the range to *list: 0 (the nodes stay the file record's);
// when the file record holds none of it, the streaming cache's units of the range: 1, with nodes
// the caller frees with drop_buffer_list_without_buffer (their bytes stay the cache's); -1 for a
// null data manager or list or an empty range, or when nothing is cached there.
int dm_get_range_data_buffer(DATA_MANAGER* dm, const RANGE* range, LIST* list);

// Questions of the data side. 1 when the resource is the origin resource; the
// origin-only flag; 1 when an origin resource is set and has not failed; 1 when every CID sample
// range is written; 1 when the hub's GCID equals the computed one; the error blocks (null when
// none); the written units; 1 with received data; 1 when all was received.
int dm_is_origin_resource(DATA_MANAGER* dm, RESOURCE* resource);
int dm_is_only_using_origin_res(DATA_MANAGER* dm);
int dm_origin_resource_is_useable(DATA_MANAGER* dm);
int dm_3_part_cid_is_ok(DATA_MANAGER* dm);
int dm_check_gcid(DATA_MANAGER* dm);
LIST* dm_get_error_range_block_list(DATA_MANAGER* dm);
RANGE_LIST* dm_get_writed_range_list(DATA_MANAGER* dm);
int dm_has_recv_data(DATA_MANAGER* dm);
int dm_ia_all_received(DATA_MANAGER* dm);
int dm_flush_cached_buffer(DATA_MANAGER* dm);
int dm_set_check_mode(DATA_MANAGER* dm, u32 mode);
// Status := code (the task fails with it at its next refresh).
int data_manager_notify_failure(DATA_MANAGER* dm, u32 code);
// The units covering [pos, pos + length), cut at the file's end; {0, 0} while the size is unknown
// or when nothing of it lies in the file.
RANGE dm_pos_len_to_valid_range(DATA_MANAGER* dm, u64 pos, u64 length);

// Engine API setters: 1029 for null, else stored and 0. Any thread.
int dm_set_notify_event_callback(DM_NOTIFY_EVENT_CALLBACK callback);
int dm_set_notify_kxm_scheduler(DM_STATUS_HOOK hook);
