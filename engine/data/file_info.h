// FILE_INFO: the engine's record of one file being downloaded (names, size and block layout, block
// hashes and content ids, the units received, written and checked), embedded or allocated by the
// P2SP, BitTorrent and eMule data managers. Engine thread only; the owner hears of block checks and
// the file's outcome through FILE_INFO_CALLBACKS.
#pragma once

#include "engine/data/block_check.h"
#include "engine/data/block_stream.h"
#include "engine/data/data_receiver.h"
#include "engine/data/file_manager.h"
#include "platform/list.h"
#include "platform/range.h"
#include "platform/sha1.h"
#include "platform/speed_calculator.h"
#include "platform/types.h"

enum {
    FILE_INFO_NAME_SIZE = 1024,
    // The temporary file's name must fit its file-manager record, which holds one character less
    // than the field; ".cfg" for the resume record then still fits the field.
    FILE_INFO_MAX_FILE_NAME = FM_NAME_SIZE - 1,
    FILE_INFO_PATH_SIZE = 4096,
    FILE_INFO_URL_SIZE = 2048,
    FILE_INFO_VALIDATOR_SIZE = 256,  // an ETag or Last-Modified value and its terminator
    FILE_INFO_MEDIA_EXT_COUNT = 18,
    FILE_INFO_MEDIA_EXT_SIZE = 10,
};

enum {
    FILE_INFO_ERR_TOO_LONG = 6152,  // a name, directory or URL does not fit its field
};

enum {
    FILE_INFO_MEDIA_UNDECIDED = 1,
    FILE_INFO_MEDIA_FILE = 2,
    FILE_INFO_NOT_MEDIA_FILE = 3,
};

// Codes given to notify_file_result besides 0 (complete) and the file manager's read errors.
enum {
    FILE_RESULT_WRITE_FAILED = 108,
    FILE_RESULT_NO_BCID_MEMORY = 110,
    FILE_RESULT_NO_CHECK_MEMORY = 111,
    FILE_RESULT_WRITE_FAILED_LARGE = 115,
};

enum { BLOCK_CHECK_NONE = 0xFFFFFFFFu };  // check_state.block_index when no block is being read back

struct FILE_INFO;

typedef struct FILE_INFO_CALLBACKS {
    int (*notify_file_create_result)(void* owner, struct FILE_INFO* file, int result);
    int (*notify_file_close_result)(void* owner, struct FILE_INFO* file, int result);
    int (*notify_file_block_check_result)(void* owner, struct FILE_INFO* file, const RANGE* block, int ok);
    int (*notify_file_result)(void* owner, struct FILE_INFO* file, int code);
    int (*get_buffer_list_from_cache)(void* owner, struct FILE_INFO* file, LIST* out);  // never called here
} FILE_INFO_CALLBACKS;

// Byte counters copied as they are into the reports, in this order; all 0 at init_file_info.
typedef struct FILE_REPORT_PARA {
    u64 loaded_bytes;           // already written when the resume record was loaded
    u64 overlap_bytes;          // received twice
    u64 phub_nat_to_public;     // put by peer-hub peers: this box behind NAT, the peer public
    u64 tracker_nat_to_public;  // the same from tracker peers
    u64 phub_both_nat;          // both behind NAT
    u64 tracker_both_nat;
    u64 phub_same_nat;          // both behind the same NAT (also counted as both behind NAT)
    u64 tracker_same_nat;
    u64 phub_public_to_public;  // this box public, the peer public
    u64 tracker_public_to_public;
    u64 phub_public_to_nat;     // this box public, the peer behind NAT
    u64 tracker_public_to_nat;
    u64 partner_cdn_bytes;      // put by partner-CDN peers
    u64 vip_hub_error_bytes;    // bytes of failed blocks, by who delivered them
    u64 partner_cdn_error_bytes;
    u64 p2p_error_bytes;
    u64 server_error_bytes;     // HTTP and FTP resources
    u64 origin_error_bytes;     // the origin HTTP resource (also in server_error_bytes)
} FILE_REPORT_PARA;

// Read-back checks of blocks that reached the disk unchecked, one block at a time.
typedef struct BLOCK_CHECK_STATE {
    LIST queue;                    // block indexes as element values, ascending, no duplicates
    SHA1_CTX sha1;
    RANGE_DATA_BUFFER* read_node;  // with a 2 MiB buffer of its own, kept until the file is closed
    u32 remaining;                 // bytes of the current block still to read
    u32 block_index;               // BLOCK_CHECK_NONE when none
} BLOCK_CHECK_STATE;

typedef struct FILE_INFO {
    char file_name[FILE_INFO_NAME_SIZE];
    char file_path[FILE_INFO_PATH_SIZE];  // with its trailing '/'
    char user_file_name[FILE_INFO_NAME_SIZE];
    u32 qd_flag;
    int cfg_file;
    u64 file_size;  // 0 while unknown
    u32 block_size;
    u32 unit_num_per_block;
    u32 cid_valid;
    u8 cid[BCID_SIZE];
    u32 gcid_valid;
    u8 gcid[BCID_SIZE];
    u8* user_data;
    u32 user_data_len;
    u32 bcid_enable;
    u32 bcid_valid;  // the hashes came from the hub
    u32 is_calc_bcid;
    BCID_INFO bcid_info;
    u32 has_bcid_info2;
    BCID_INFO bcid_info2;
    u32 check_restored;
    u32 bitmap_loaded;
    char origin_url[FILE_INFO_URL_SIZE];
    char origin_ref_url[FILE_INFO_URL_SIZE];
    // The origin's validator (ETag, else Last-Modified) of the version the received data belongs
    // to; empty until the origin sent one. Kept in the resume record.
    char validator[FILE_INFO_VALIDATOR_SIZE];
    RANGE_LIST checked_range_list;
    RANGE_LIST writed_range_list;
    DATA_RECEIVER data_receiver;
    LIST flush_buffer_list;
    BLOCK_CHECK_STATE check_state;
    TMP_FILE* tmp_file;
    FILE_INFO_CALLBACKS callbacks;
    void* owner;
    RANGE_LIST no_check_range_list;
    u32 media_state;
    u32 is_closing;
    SPEED_CALCULATOR valid_data_speed;
    u32 bcid_reset_done;
    u32 write_mode;
    u32 all_written_at_load;
    u32 check_mode;
    u32 complete_reported;  // the owner heard notify_file_result 0; cleared when a block fails again
    FILE_REPORT_PARA report_para;
    // The block being read back was dropped (its units deleted, or all checks reset): the read in
    // flight still owns the read node, and its completion is ignored instead of judged.
    u32 check_abandoned;
    // Resume-record saves after writes (file_info_resume): FILE_INFO_SAVE_* and the clock (ms) of
    // the last data sync asked for them.
    u32 cfg_save_state;
    u32 cfg_saved_ms;
    // Durability (file_info_resume): written units no data sync has covered yet, the units the sync
    // in flight covers, and whether one is in flight. A resume record claims only written units
    // outside unsynced_range_list.
    RANGE_LIST unsynced_range_list;
    RANGE_LIST syncing_range_list;
    u32 sync_in_flight;
    // Units handed to the file manager and not yet reported written. A closing file reports no
    // writes: those of a file small enough to finish its queued writes are claimed at its close.
    RANGE_LIST writing_range_list;
    // Blocks hashed as their data is put in order (block_stream.h).
    BLOCK_STREAMS streams;
} FILE_INFO;

// ---- life and setup ----

// The SLAB of FILE_INFO records for the BitTorrent sub-files: created once (a second call does
// nothing) / destroyed. The SLAB's error, ERR_CODE_MINUS_ONE as -1.
int init_file_info_slabs(void);
int uninit_file_info_slabs(void);
// One record of that SLAB (not initialised: call init_file_info) / back to it. ERR_OUT_OF_MEMORY
// when none can be had or the SLAB does not exist; ERR_INVALID_ARGUMENT for a null argument.
int file_info_alloc_node(FILE_INFO** out);
int file_info_free_node(FILE_INFO* file);

// Every field to its default (empty strings and lists, size 0, no file, bcid_enable, is_calc_bcid
// and check_mode 1, media undecided) and the owner stored. ERR_INVALID_ARGUMENT for a null record.
int init_file_info(FILE_INFO* file, void* owner);
int file_info_register_callbacks(FILE_INFO* file, const FILE_INFO_CALLBACKS* callbacks);
// Frees what the record owns: user data, lists, the receiver's buffers, the flush list, the check
// queue, both hash lists and the check read buffer (unless a read of it is in flight, when the read's
// cancel frees it). Closes nothing of the file manager's. Null does nothing.
int unit_file_info(FILE_INFO* file);

// Name of the temporary file, up to FILE_INFO_MAX_FILE_NAME bytes; FILE_INFO_ERR_TOO_LONG when
// longer (the field is left). A null name does nothing.
int file_info_set_final_file_name(FILE_INFO* file, const char* name);
// User name up to 1023 bytes, directory up to 4095; FILE_INFO_ERR_TOO_LONG (nothing changed); null
// leaves a field.
int file_info_set_user_name(FILE_INFO* file, const char* user_name, const char* directory);
// Each URL up to 2047 bytes; FILE_INFO_ERR_TOO_LONG (nothing changed); null leaves a field.
int file_info_set_origin_url(FILE_INFO* file, const char* url, const char* ref_url);
int file_info_set_qd_flag(FILE_INFO* file);
// Renames the open temporary file `tmp` to `name` through the file manager (fm_file_change_name);
// its result, or 1624 when the record, the name or the file is missing. Engine thread.
int file_info_change_finish_filename(FILE_INFO* file, const char* name, TMP_FILE* tmp);
// The final rename of a finished download whose temporary file is closed: file_path + file_name
// (ending in ".qd" while qd_flag is 1) becomes the name without ".qd", or its first free "_N" form
// (N 0 to 999) when that exists. file_name then holds the name actually used followed by ".qd", so
// that file_info_decide_finish_filename gives where the data really is. With qd_flag 0 the file
// has its final name already and nothing moves. 0; ERR_INVALID_ARGUMENT for a null record; 6157
// when every counter is taken or the name is not a valid file name; 6152 when a path or the new
// name does not fit; the rename's own error (-1 or errno). On an error nothing is renamed and the
// record is unchanged. Engine thread.
int file_info_change_qd_name(FILE_INFO* file);
// Drops ".qd" from file_name and clears qd_flag when the flag is 1; otherwise nothing. 0, or
// ERR_INVALID_ARGUMENT for a null record.
int file_info_decide_finish_filename(FILE_INFO* file);
// -1 for a mode above 1; ignored (0) once the temporary file exists.
int file_info_set_write_mode(FILE_INFO* file, u32 mode);
int file_info_get_write_mode(FILE_INFO* file, u32* out);
int file_info_set_check_mode(FILE_INFO* file, u32 mode);
int file_info_set_bcid_enable(FILE_INFO* file, u32 enable);
int file_info_set_is_calc_bcid(FILE_INFO* file, u32 calc);

// 1 and a pointer into the record when the field is not empty; 0 and null otherwise.
int file_info_get_file_name(FILE_INFO* file, char** out);
int file_info_get_file_path(FILE_INFO* file, char** out);
int file_info_get_user_file_name(FILE_INFO* file, char** out);
int file_info_get_origin_url(FILE_INFO* file, char** out);
int file_info_get_origin_ref_url(FILE_INFO* file, char** out);

u64 file_info_get_filesize(FILE_INFO* file);
int file_info_filesize_is_valid(FILE_INFO* file);
u32 file_info_get_blocksize(FILE_INFO* file);
int file_info_has_tmp_file(FILE_INFO* file);
int file_info_file_is_create(FILE_INFO* file);
int file_info_has_recved_data(FILE_INFO* file);

// ---- size and block hashes ----

// Sets the size and the block layout of the size, clears bcid_valid and sizes bcid_info for the
// block count (hashes and bits kept when the count is unchanged). With a temporary file the file
// manager learns a first size (a changed one comes with file_info_filesize_change, which resizes the
// file), and blocks already written are checked (start_check_blocks). ERR_OUT_OF_MEMORY (also told to the owner as 110); the file manager's
// error (-1 for ERR_CODE_MINUS_ONE).
int file_info_set_filesize(FILE_INFO* file, u64 size);
// The hub's answer: size, block size and block hashes. The layout is refused with
// ERR_INVALID_ARGUMENT, nothing changed, unless the block size is a positive multiple of 16384 and
// count is the block count of the size. Bits that were only computed are dropped first; sets
// bcid_valid. ERR_OUT_OF_MEMORY.
int file_info_set_hub_return_info(FILE_INFO* file, u64 size, u32 gcid_part, const u8* hashes, u32 count,
                                  u32 block_size);
// A second hash list for the same layout: ERR_INVALID_ARGUMENT when the size is known and count is
// not its block count. Sets has_bcid_info2. ERR_OUT_OF_MEMORY.
int file_info_set_hub_return_info2(FILE_INFO* file, u32 gcid_part, const u8* hashes, u32 count);
int file_info_bcid_valid(FILE_INFO* file);
u32 file_info_get_bcid_num(FILE_INFO* file);
u8* file_info_get_bcid_buffer(FILE_INFO* file);
// Clears bcid_valid and every check bit.
int file_info_invalid_bcid(FILE_INFO* file);
int file_info_is_all_checked(FILE_INFO* file);

// ---- checks ----

// Checks block n from a buffer list (the receiver's when drop_duplicates is 1, which also frees the
// duplicate buffers after the block). 0 passed (hash stored when the hub gave none; always 0 when
// is_calc_bcid or check_mode is 0), BLOCK_CHECK_ERR_BAD_BLOCK, BLOCK_CHECK_ERR_MISSING_DATA,
// BLOCK_CHECK_ERR_MISMATCH. Sets the block's bit on a pass; tells the owner nothing.
int check_block(FILE_INFO* file, u32 block, LIST* buffers, int drop_duplicates);
// The outcome of a block check, when bcid_enable is 1: a pass adds the block's units to the checked
// list, a failure removes them from the received and the written list; then the owner hears
// notify_file_block_check_result with the block's units.
int file_info_notify_check(FILE_INFO* file, u32 block, int ok);
// Media files may keep failed blocks: the range joins the no-check list; 1 while that list holds at
// most three blocks' worth of units, else 0 (and always 0 for other files).
int file_info_add_no_need_check_range(FILE_INFO* file, const RANGE* range);
// 1 when the name's last extension (the one before a trailing ".qd") is a media extension.
int file_is_media_file(const char* name);

// ---- content ids ----

int file_info_set_cid(FILE_INFO* file, const u8 cid[BCID_SIZE]);
int file_info_set_gcid(FILE_INFO* file, const u8 gcid[BCID_SIZE]);
int file_info_invalid_cid(FILE_INFO* file);
int file_info_invalid_gcid(FILE_INFO* file);
int file_info_cid_is_valid(FILE_INFO* file);
// gcid_valid, or 1 when check_mode is 0.
int file_info_gcid_is_valid(FILE_INFO* file);
// 1 and the known id copied; 0 when unknown.
int file_info_get_shub_cid(FILE_INFO* file, u8 out[BCID_SIZE]);
int file_info_get_shub_gcid(FILE_INFO* file, u8 out[BCID_SIZE]);
// The GCID over bcid_info when the size is known and every block is checked: 1; else 0. A null
// record writes "get_file_gcid p_file_info is NULL." to the urgent log.
int get_file_gcid(FILE_INFO* file, u8 out[BCID_SIZE]);
// The GCID over bcid_info2 (no bit test) when the size is known and the list is held: 1; else 0.
int get_file_gcid_backup(FILE_INFO* file, u8 out[BCID_SIZE]);
// 1 with check_mode 0. 0 when the GCID is unknown, the size or block count is 0, or a block is
// unchecked; else 1 when the known GCID equals the one over bcid_info (or over bcid_info2 when held).
int file_info_check_gcid(FILE_INFO* file);
// The CID from the temporary file: 1 and the id; 0 when the file is not created; 0 with *error
// (may be null) BLOCK_CHECK_ERR_CID_MEMORY or BLOCK_CHECK_ERR_CID_READ.
int get_file_3_part_cid(FILE_INFO* file, u8 out[BCID_SIZE], int* error);
// 0 when the CID is unknown; else computes it (*failed 1 and *error set when that fails), copies it to
// out (may be null) and gives 1 when it equals the known CID.
int file_info_check_cid(FILE_INFO* file, int* error, int* failed, u8 out[BCID_SIZE]);
