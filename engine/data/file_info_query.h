// The small questions and commands a file record's owners give it besides putting data: which units
// are received, written, checked or cached; sizes, completion and percent; reads of a range from
// memory or disk (uploads, streaming, part checks); dropping ranges; the report byte counters and
// the owner's bytes. Engine thread only; nothing here reports through the owner's callbacks.
#pragma once

#include "engine/data/correct_manager.h"
#include "engine/data/file_info.h"
#include "engine/data/file_manager.h"
#include "platform/list.h"
#include "platform/range.h"
#include "platform/types.h"

enum {
    FILE_INFO_READ_QUEUED = 1926,         // read: a disk read was queued, the callback will come
    FILE_INFO_READ_NOT_AVAILABLE = 1927,  // read: received, but neither cached nor written
};

enum {
    FILE_INFO_MIN_READ_LENGTH = 16384,
    FILE_INFO_BCID_CHECK_READ_LENGTH = 2097152,
};

// ---- range questions: 1 when one node of the list wholly covers the range, else 0 ----

int file_info_range_is_recv(FILE_INFO* file, const RANGE* range);
int file_info_range_is_write(FILE_INFO* file, const RANGE* range);
int file_info_range_is_check(FILE_INFO* file, const RANGE* range);
int file_info_range_is_cached(FILE_INFO* file, const RANGE* range);
// 1 when every range of the list is written.
int file_info_rangelist_is_write(FILE_INFO* file, const RANGE_LIST* list);
// Pointers into the record (null for a null record); the record keeps them.
RANGE_LIST* file_info_get_recved_range_list(FILE_INFO* file);
RANGE_LIST* file_info_get_writed_range_list(FILE_INFO* file);
RANGE_LIST* file_info_get_checked_range_list(FILE_INFO* file);
LIST* file_info_get_cache_range_buffer_list(FILE_INFO* file);

// ---- sizes and completion ----

// Written / received units x 16384, at most the file size when it is known.
u64 file_info_get_writed_data_size(FILE_INFO* file);
u64 file_info_get_download_data_size(FILE_INFO* file);
// 1 when the list's units x 16384 reach size.
int range_list_length_is_enough(const RANGE_LIST* list, u64 size);
// 0 while the size is unknown; 100 once file_info_ia_all_received; otherwise the written units'
// share of the size, and 99 for anything above 100 (units round the short last one up).
u32 file_info_get_file_percent(FILE_INFO* file);

// ---- reads ----

// Appends to *out the cached buffers overlapping units [index, index + num) (pointers; the
// receiver keeps them): 0. -1 for a null record or out, num 0, or when no cached unit overlaps;
// ERR_OUT_OF_MEMORY when a list node cannot be had.
int file_info_get_range_data_buffer(FILE_INFO* file, u32 index, u32 num, LIST* out);
// Queues a disk read of the request (its range, data length and buffer are the caller's) through
// fm_file_asyn_read_buffer, whose result it gives; -1 unless every argument is given, the file
// exists and the range is wholly written.
int file_info_asyn_read_data_buffer(FILE_INFO* file, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback,
                                    void* user);
// Serves a read of a received range: 0 copied from memory (no callback); FILE_INFO_READ_QUEUED a
// disk read was queued and the callback will come; FILE_INFO_READ_NOT_AVAILABLE received but
// neither wholly cached nor wholly written; -1 for a bad argument, no open temporary file or a range
// not wholly received; the queue's error otherwise. No copy goes past the request's data length.
int file_info_read_data(FILE_INFO* file, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback, void* user);

// ---- dropping data ----

// The range leaves the checked, written, received and cached lists (whole cached buffers that
// overlap it go, with all their units), the check bits of the blocks it touches are cleared, a check
// in progress on one of them is abandoned and the check queue emptied. The result of removing the
// range from the written list.
int file_info_delete_range(FILE_INFO* file, const RANGE* range);
// Empties the received, written and checked lists, drops every cached buffer and the check queue,
// and abandons a check in progress. 0 or the first list error.
int file_info_clear_all_recv_data(FILE_INFO* file);
// After the received list was rebuilt from one source: empties the checked list, drops every cached
// buffer that is not wholly received and empties the check queue.
int file_info_asyn_all_recv_data(FILE_INFO* file);
// Deletes directory + name (yb_delete_file's result); FILE_INFO_ERR_TOO_LONG when the path and its
// terminator do not fit FM_PATH_SIZE bytes.
int file_info_delete_tmp_file(FILE_INFO* file);

// ---- statistics and the owner's bytes ----

// Pointer into the record (null for a null record).
FILE_REPORT_PARA* file_info_get_report_para(FILE_INFO* file);
// Bytes received twice; a null record does nothing.
int file_info_add_overloap_date(FILE_INFO* file, u32 bytes);
// Bytes put from a resource, by P2P origin and NAT situation (only P2P resources count). Both
// counters reach the resource through the correct manager's resource interface; with its slots
// empty nothing is counted.
int file_info_handle_valid_data_report(FILE_INFO* file, RESOURCE* resource, u32 bytes);
// Bytes of a failed block that one resource delivered, by resource kind.
int file_info_handle_err_data_report(FILE_INFO* file, RESOURCE* resource, u32 bytes);
// Replaces the owner's bytes with a copy of data (length 0 keeps none; data may be the record's own
// bytes). ERR_OUT_OF_MEMORY with no user data kept; ERR_INVALID_ARGUMENT, the old data kept, for
// more than the resume record holds (RESUME_MAX_USER_DATA bytes).
int file_info_set_user_data(FILE_INFO* file, const u8* data, u32 length);

// Bytes per second put into the record over the last seconds (0 when nothing came).
u32 file_info_get_valid_data_speed(FILE_INFO* file);
// The largest read length: 16384 until the data side's start raises it to the unit size.
void file_info_adjust_max_read_length(void);
u32 get_read_length(void);
// The read length of a block read back for its check.
u32 get_read_length_for_bcid_check(void);

// ---- checked units given from outside ----

// Adds the range to the checked list and sets the bits of every whole block that the merged
// checked run now covers (a file's short last block is not marked this way). The eMule data
// manager's part checks stand in for block checks through this.
int file_info_add_check_done_range(FILE_INFO* file, const RANGE* range);
// The bit update behind it, for the run [first, first + num) of the checked list.
int file_info_sync_bcid_bitmap(FILE_INFO* file, const RANGE* run);
// Adds / removes the range to / from the checked list only.
int file_info_add_done_range(FILE_INFO* file, const RANGE* range);
int file_info_add_erase_range(FILE_INFO* file, const RANGE* range);
// Removes the cached buffers overlapping the range, and their units from the cached list only.
int file_info_delete_buffer_by_range(FILE_INFO* file, const RANGE* range);
// The units of the whole blocks that `range` touches, the last cut at the file size; {0, 0} for a
// range ending at unit 0 or while the block layout is unknown.
int range_to_block_range(FILE_INFO* file, const RANGE* range, RANGE* out);
