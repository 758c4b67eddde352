// Resume record: the "<name>.qd.cfg" file next to an unfinished download's "<name>.qd", holding what
// the file record needs to continue after a restart (sizes, names, content id, written ranges, check
// bitmap, write mode, and the origin's validator of the version being fetched). These functions move a RESUME_RECORD to and from disk; the file record fills
// one from its own state before a save and applies one after a load. Engine thread only; the calls
// are synchronous file operations.
#pragma once

#include "platform/range.h"
#include "platform/types.h"

enum {
    RESUME_RECORD_VERSION = 8,         // the version every save writes
    RESUME_MIN_VERSION = 3,            // older records are refused
    RESUME_OLD_UNIT_SIZE = 65536,      // unit of the ranges in versions 3 and 4
    RESUME_MAX_USER_DATA = 1024,
    RESUME_MAX_NAME_LEN = 1016,
    RESUME_MAX_URL_LEN = 2047,
    RESUME_MAX_VALIDATOR_LEN = 255,    // an ETag or a Last-Modified date, as the server sent it
    RESUME_ID_LEN = 20,
    RESUME_PATH_BUFFER_SIZE = 5112,    // record paths, terminator included
    RESUME_SAVE_BUFFER_SIZE = 1024,    // write-combining buffer of a save
    RESUME_WRITE_MODE_RANGE = 0,
    RESUME_WRITE_MODE_BLOCK = 1,
};

enum {
    RESUME_ERR_PATH_TOO_LONG = 6152,   // a record path and its terminator do not fit
    RESUME_ERR_UNREADABLE = 6159,      // the record is missing, short or malformed
};

// One record. Strings are NUL-terminated; a save writes their lengths without the NUL.
typedef struct RESUME_RECORD {
    u32 version;                       // as stored (a load); saves write RESUME_RECORD_VERSION
    const u8* user_data;               // the owner's bytes, borrowed for a save; a load skips them
    u32 user_data_len;                 // at most RESUME_MAX_USER_DATA
    u64 file_size;                     // 0 when unknown
    u8 qd_flag;                        // 1 when file_name ends with ".qd"
    char file_name[RESUME_MAX_NAME_LEN + 8];
    char origin_url[RESUME_MAX_URL_LEN + 1];
    char origin_ref_url[RESUME_MAX_URL_LEN + 1];
    u32 block_size;                    // block size the bitmap was made with
    u32 cid_valid;                     // 1 when cid holds the content id
    u8 cid[RESUME_ID_LEN];
    RANGE_LIST writed_range_list;      // written units of 16384 bytes, owned by the record
    u32 bitmap_flag;                   // 1 when a check bitmap is stored
    u32 bitmap_len;                    // bytes in bitmap
    u8* bitmap;                        // block n is bit 1 << (n & 7) of byte n >> 3; owned (yb_malloc)
    u32 write_mode;                    // RESUME_WRITE_MODE_*
    // Version 8 on: the origin's validator (ETag, else Last-Modified) of the version the written
    // ranges belong to; empty when none was seen (and in older records). Printable ASCII only.
    char validator[RESUME_MAX_VALIDATOR_LEN + 1];
    u64 tail_offset;                   // a load: where the block index array starts (write mode 1)
} RESUME_RECORD;

// Writes or reads what follows the record in the block write layout (the block index array), on a
// descriptor positioned right after the last field (the validator). 0 or an error code.
typedef int (*resume_record_tail_fn)(void* owner, int fd);

// An empty record (zero fields, empty range list, no bitmap). 0; 1624 for a null record.
int resume_record_init(RESUME_RECORD* rec);
// Frees the range nodes and the bitmap and empties the record again; 0.
int resume_record_clear(RESUME_RECORD* rec);

// out = dir + name + ".cfg" (dir may be empty; it is used as given). 6152 when the result and its
// terminator would not fit out_size; 1624 for a null argument.
int resume_record_make_path(const char* dir, const char* name, char* out, u32 out_size);

// Saves rec as version 8 (version 7 and the validator after the write mode) under record_path, whole or not at all: the record goes to record_path +
// ".tmp", is synced and renamed over the old one, so a kill leaves the old or the new record. With
// write mode 1, tail (which must then be given) appends the block index array before the sync.
// On any failure the temporary file and the old record are both deleted (a record that no longer
// matches the download is worse than none) and the error is returned; the next save starts afresh.
// 1624 for a null argument or a string over its bound, with both files left as they are.
int resume_record_save(const char* record_path, const RESUME_RECORD* rec, resume_record_tail_fn tail, void* owner);

// Reads record_path into rec (which must be initialised; it is cleared first). Versions 3 to 8 are
// read, later ones like 8. Ranges come back in 16384-byte units; a range running past the end of a
// known file size by less than one stored unit (rounding of the old 64 KiB units) is cut at the end.
// Refused with 6159, rec then cleared: a short read; a version below 3; user data over 1024 bytes;
// unit size 0; name over 1016 or URLs over 2047 bytes; a name that is not one valid file name; an
// id length other than 20; ranges out of order, overlapping, or claiming units past the file's end;
// a bitmap longer than the bytes left; a write mode other than 0 and 1; a validator over 255 bytes or
// with a byte outside printable ASCII (it goes back to the server in a request header). A stored bitmap is kept up
// to the bytes its blocks need at the stored block size, the rest skipped; with the size or the
// block size unknown nothing is kept (bitmap_flag 1, bitmap_len 0). Bytes after the record (left by
// older writers, or the block index array at tail_offset) are not read. 1025 when memory runs out;
// an open's error (a missing record included).
int resume_record_load(const char* record_path, RESUME_RECORD* rec);

// Bytes already downloaded according to the record at record_path, by the loader's rules, at most
// the file size when it is known; 0 when the record is missing or refused.
u64 resume_record_get_downsize(const char* record_path);

// 1 when block `block` of a file checked in blocks of block_size bytes gets its check bit back from
// rec: its units are all written and the record vouches for it (version 3: every such block; later
// versions: its bit in the stored bitmap, and only when the bitmap was made with the same block
// size, since bits of other blocks would mark unchecked data). Else 0.
int resume_record_block_restored(const RESUME_RECORD* rec, u32 block_size, u32 block);

// 1 when the record carries check state at all (version 3, or a stored bitmap of the same block
// size): the file record's check_restored. Else 0.
int resume_record_has_check_state(const RESUME_RECORD* rec, u32 block_size);

// Deletes record_path and a leftover record_path + ".tmp"; the record's deletion result (0, or the
// unlink's errno, ENOENT when there was none).
int resume_record_delete(const char* record_path);
