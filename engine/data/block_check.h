// Block hashes of a download (BCID_INFO), the block layout by file size, the check of one block
// against the hub's hashes, and the GCID and CID a finished file is known by. The file record calls
// these on the engine thread; nothing here keeps state outside the records it is given.
#pragma once

#include "engine/data/file_manager.h"
#include "platform/list.h"
#include "platform/range.h"
#include "platform/sha1.h"
#include "platform/types.h"

enum {
    BCID_SIZE = 20,
    BLOCK_SIZE_MIN = 262144,  // also the block size while the file size is unknown
    BLOCK_SIZE_MAX = 2097152,
};

enum {
    BLOCK_CHECK_ERR_BAD_BLOCK = 6147,     // block index equal to or above the block count
    BLOCK_CHECK_ERR_MISSING_DATA = 6148,  // the buffers given do not hold the whole block
    BLOCK_CHECK_ERR_MISMATCH = 6149,      // the block's hash differs from the known one
    BLOCK_CHECK_ERR_FOREIGN_READ = 6151,  // a read completion for a buffer that is not the check's
    BLOCK_CHECK_ERR_CID_MEMORY = 6194,    // no memory for the CID read buffer
    BLOCK_CHECK_ERR_CID_READ = 6195,      // a CID sample could not be read
};

// The block hashes of one file. Zero-filled is empty; the arrays come from yb_malloc and are freed
// by bcid_info_uninit.
typedef struct BCID_INFO {
    u32 gcid_part;         // as the hub gave it; kept, not used here
    u32 bcid_num;          // block count
    u8* bcid_buffer;       // bcid_num x 20 bytes, the hash of block n at n x 20
    u8* bcid_bitmap;       // ceil(bcid_num / 8) bytes, block n is bit (1 << (n & 7)) of byte n >> 3
    u64 sync_first_block;  // first and end block of the last bitmap update from a range
    u64 sync_end_block;
} BCID_INFO;

// Block size of a file of `size` bytes: 256 KiB up to 128 MiB (and for an unknown size 0), 512 KiB
// up to 256 MiB, 1 MiB up to 512 MiB, 2 MiB above.
u32 compute_block_size(u64 size);

// 1 when a block layout given from outside (a hub's answer) can be used: the block size is a
// positive multiple of 16384 and count is the number of such blocks in `size` bytes; else 0. A
// record must never take a layout that fails this: the block size is divided by everywhere.
int bcid_layout_is_valid(u64 size, u32 block_size, u32 count);

// Sizes the record for `count` blocks. Count 0 does nothing. The same count keeps the hashes and the
// bitmap (allocating what is missing: hashes not cleared, bitmap zeroed); another count replaces
// both. ERR_INVALID_ARGUMENT for a null record or a count whose hash array does not fit in 32 bits;
// ERR_OUT_OF_MEMORY with the record left empty.
int prepare_for_bcid_info(BCID_INFO* info, u32 count);
// Frees both arrays and zero-fills the record. Null does nothing.
void bcid_info_uninit(BCID_INFO* info);

// Stores the hash of block n. BLOCK_CHECK_ERR_BAD_BLOCK when n is not below the count (or the record
// has no hash array).
int set_block_cid(BCID_INFO* info, u32 block, const u8 hash[BCID_SIZE]);
// 0 when hash equals hash n; BLOCK_CHECK_ERR_MISMATCH when not; BLOCK_CHECK_ERR_BAD_BLOCK beyond
// the count.
int verify_block_cid(const BCID_INFO* info, u32 block, const u8 hash[BCID_SIZE]);
// The check of a computed block hash: passes (0) when it equals hash n of `primary` or, when
// `backup` is not null, hash n of `backup`. BLOCK_CHECK_ERR_MISMATCH when neither matches,
// BLOCK_CHECK_ERR_BAD_BLOCK when n is beyond every list given.
int match_block_cid(const BCID_INFO* primary, const BCID_INFO* backup, u32 block, const u8 hash[BCID_SIZE]);

// Check bits. Indexes at or above the count are ignored (0 for the test).
void set_blockmap(BCID_INFO* info, u32 block);
void clear_blockmap(BCID_INFO* info, u32 block);
int blockno_is_set(const BCID_INFO* info, u32 block);
// Clears every bit.
void clear_all_blockmap(BCID_INFO* info);
// 1 when every bit from 0 to count - 1 is set; 0 otherwise and for an empty record.
int blockno_is_all_checked(const BCID_INFO* info);

// The units of block n: first = n x (block_size / 16384), count = ceil(block length / 16384), the
// block cut at `size` (a whole block when size is 0). ERR_INVALID_ARGUMENT for a null out or a
// block size below one unit.
int to_range(RANGE* out, u32 block, u32 block_size, u64 size);
// Byte length of block n: block_size, the rest of the file for the last block, 0 beyond the end.
u32 block_length(u32 block, u32 block_size, u64 size);

// Clears *out, then adds the units a CID of `size` bytes reads: [0, 20480), [size / 3, + 20480) and
// [size - 20480, size) when size > 61440, else [0, size). The range list's errors.
int compute_3part_range_list(u64 size, RANGE_LIST* out);

// Hashes `length` bytes of the block that starts at unit `first_unit` from a buffer list (ascending
// index). Buffers that do not hold the next unit needed are skipped. With drop_duplicates 1, the
// buffers after the one that completed the block which lie wholly inside the hashed units are taken
// out of the list, their buffers given back to the pool and their nodes freed.
// BLOCK_CHECK_ERR_MISSING_DATA when the list ends before the block does (nothing dropped);
// ERR_INVALID_ARGUMENT for null pointers or a zero length.
int calc_block_cid(LIST* buffers, u32 first_unit, u32 length, int drop_duplicates, u8 out[BCID_SIZE]);

// SHA-1 over all count x 20 bytes of hashes in block order. With skip_bitmap_test 0 every check bit
// must be set. 1 and the id; 0 for an empty record or a clear bit. A null record writes
// "get_file_gcid_helper parameter error." to the urgent log and gives 0.
int get_file_gcid_helper(const BCID_INFO* info, u8 out[BCID_SIZE], int skip_bitmap_test);

// The CID of the first `size` bytes of a temporary file, read through fm_file_syn_read_buffer in
// whole units (the whole file up to 61440 bytes, else three 20480-byte samples at 0, size / 3 and
// size - 20480). 1 and the id; 0 with *error (may be null) BLOCK_CHECK_ERR_CID_MEMORY or
// BLOCK_CHECK_ERR_CID_READ, or ERR_INVALID_ARGUMENT for a null file or out or a size of 0.
int calc_tmp_file_3part_cid(TMP_FILE* file, u64 size, u8 out[BCID_SIZE], int* error);
