// The road of a file record's data: put into the receiver, checked from memory when a block is
// whole, flushed by the batching rule to the temporary file, read back for blocks that reached the
// disk unchecked, and the file's completion reported to the owner. Engine thread only; every file
// manager result comes back as a callback on the engine thread.
#pragma once

#include "engine/data/file_info.h"

enum {
    FILE_INFO_ERR_NO_DIRECTORY = 6155,  // directory empty, missing and not creatable
    FILE_INFO_ERR_NO_NAME = 6156,
    FILE_INFO_ERR_CREATE_REFUSED = 6158,  // the file manager refused the record
    FILE_INFO_ERR_WAIT_FOR_FILE = 6165,   // data waits for the temporary file to be created
    FILE_INFO_ERR_OUT_OF_FILE = 6175,     // range outside the file, empty after cutting, or index 0xFFFFFFFF
    FILE_INFO_ERR_ALREADY_RECEIVED = 6176,
};

enum {
    FILE_CREATE_FAILED = 107,
    FILE_CREATE_DISK_FULL = 112,
    FILE_CREATE_FAILED_FILE_LAYER = 115,
    // The read-back buffer of one file: a block is read and hashed a slice of this size at a time,
    // so that no hash holds the engine loop for long.
    FILE_INFO_CHECK_READ_SIZE = 262144,
    FILE_INFO_FLUSH_BEFORE_CLOSE_LIMIT = 10485760,  // larger files close without writing their cache
};

// Takes a received range: the range is cut at the file's end (an incomplete last unit before the
// end is dropped). 0 when taken (the record owns the buffer, *buffer becomes null);
// FILE_INFO_ERR_OUT_OF_FILE or FILE_INFO_ERR_ALREADY_RECEIVED with the buffer still the caller's;
// ERR_OUT_OF_MEMORY with the buffer given back to the pool (*buffer null).
int file_info_put_data(FILE_INFO* file, const RANGE* range, u8** buffer, u32 data_length, u32 buffer_length);
// The same without the range checks, for callers that made their own.
int file_info_put_safe_data(FILE_INFO* file, const RANGE* range, u8** buffer, u32 data_length, u32 buffer_length);
// Writes cached buffers by the batching rule (everything when force is 1 or all is received).
// 0, or the file manager's error.
int file_info_flush_data_to_file(FILE_INFO* file, int force);
// Hands the flush list to the file manager when the file exists (its result), else asks for the
// file and gives FILE_INFO_ERR_WAIT_FOR_FILE; an empty flush list starts the block checks (0).
int file_info_flush_cached_buffer(FILE_INFO* file);
// Asks the file manager for the temporary file; 0 also when it is already asked for.
// FILE_INFO_ERR_NO_DIRECTORY, FILE_INFO_ERR_NO_NAME, FILE_INFO_ERR_CREATE_REFUSED.
int file_info_try_create_file(FILE_INFO* file);
// Asks the file manager to resize the open temporary file (fm_change_file_size): its queued reads
// and writes are cancelled and the file is opened again at the new size, which the owner hears as
// notify_file_create_result; then the waiting buffers are written and the checks go on. 0 without a
// file or when the size is the file's; FM_ERR_CLOSING, ERR_OUT_OF_MEMORY or a failed post.
int file_info_filesize_change(FILE_INFO* file, u64 new_size);
// Starts the close of the temporary file (files under 10 MiB write their cache first); the owner
// hears notify_file_close_result. Without a file the close is reported with 0 on a later pass of
// the engine loop. The result of fm_close or of posting that message.
int file_info_close_tmp_file(FILE_INFO* file);

// Starts the next read-back check, or reports completion when nothing is left to check.
// 0, BLOCK_CHECK_ERR_BAD_BLOCK, ERR_OUT_OF_MEMORY (owner told 111, the block stays queued) or the
// file manager's error.
int start_check_blocks(FILE_INFO* file);
// Once per record (later calls give 0 at once): drops the check in progress, the queue, every check
// bit and the checked units, and starts checking every written block again. The result of
// start_check_blocks.
int file_info_reset_bcid_info(FILE_INFO* file);
// The block being read back, if any, is given up: its read still completes (it owns the read node)
// and is then ignored, and the next check starts.
void file_info_abandon_check(FILE_INFO* file);
// Queues every unchecked block that is wholly received and written: 1 when it queued any; else,
// once the file is complete, reports it and gives 0.
int file_info_has_block_need_check(FILE_INFO* file);
// Queues the blocks of the first units of written buffers that are now wholly written.
int file_info_cal_need_check_block(FILE_INFO* file, LIST* written);
// Inserts a block index into the check queue in order, once.
int add_check_block(FILE_INFO* file, u32 block);
// 1 when the size is known and the received units (and in check mode the checked units) and the
// written units reach the size.
int file_info_ia_all_received(FILE_INFO* file);
