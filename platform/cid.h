// Content ids of whole files and buffers: the CID (SHA-1 of a small file, or of three 20480-byte
// samples of a larger one), the GCID (SHA-1 over the SHA-1s of a file's consecutive parts) with its
// part-size rule, and the comparisons and validity tests of ids. Reentrant, no state, no lock; the
// file functions block on reads and run on the manager thread or a file-system reactor.
#pragma once

#include "platform/types.h"

enum {
    CID_SIZE = 20,
    CID_HEX_LENGTH = 40,
    CID_WHOLE_FILE_LIMIT = 61440,  // files below this size are hashed whole
    CID_SAMPLE_SIZE = 20480,
    GCID_MAX_PART_COUNT = 512,
    GCID_MIN_PART_SIZE = 262144,
    GCID_MAX_PART_SIZE = 2097152,
};

// The CID of the file at `path` as 40 upper-case hex characters in text, not terminated (pass a
// zeroed buffer of at least 41 bytes). -1 when path or text is null or the path is empty; the open's
// or size query's code (ERR_CODE_MINUS_ONE as -1); -2 for an empty file; the allocation's code; -3
// when a small file could not be read whole; -4, -5, -6 when the first, middle or last sample could
// not be read whole (a file that shrank after its size was taken).
int yb_calc_file_cid(const char* path, char* text);

// The CID rule over len bytes of memory, raw. -1 for a negative len or a null data with len > 0;
// -3 (whole buffer) or -5 (samples) when the working copy cannot be allocated.
int yb_calc_buf_cid(const u8* data, int len, u8 cid[CID_SIZE]);

// Part size of the GCID: 256 KiB while at most 512 parts are needed, doubled while more are and the
// part is below 2 MiB; 0 for size 0.
u32 yb_calc_gcid_part_size(u64 file_size);

// The GCID of the file at `path`. part_count, bcids and file_size may be null. When bcids is given,
// *bcids receives part count x 20 bytes of part hashes from yb_malloc (the caller frees them with
// yb_free); on failure nothing is handed out through it. -1 when path or gcid is null, the path is
// empty or a read comes back short; the open's or size query's code; -4 for an empty file; the
// allocation's or read's code.
int yb_calc_file_gcid(const char* path, u8 gcid[CID_SIZE], u32* part_count, u8** bcids, u64* file_size);

// 1 when cid is not null and not all 20 bytes are 0, else 0.
int yb_is_cid_valid(const u8* cid);
// 1 when both are not null and their 20 bytes are equal, else 0.
int yb_is_cid_equal(const u8* a, const u8* b);
// 1 when both are not null, the lengths are equal and so are the bytes, else 0.
int yb_is_bcid_equal(const u8* a, u32 a_len, const u8* b, u32 b_len);
// 1 when count is the number of blocks of block_size bytes a file of file_size bytes has, else 0.
int yb_is_bcid_valid(u64 file_size, u32 count, u32 block_size);
// The first 40 characters of text as hex digits (either case), two per byte; later characters are
// ignored. -1 when text or cid is null, the text is shorter or a non-hex character comes; 1 when the
// id is all zero; 0 otherwise.
int yb_string_to_cid(const char* text, u8 cid[CID_SIZE]);
