// BT upload readers: a BT peer's block request, a torrent byte range that may cross sub-files,
// answered from the sub-files' memory caches at once and from their disks unit by unit. A request
// with units on disk gets a BT_PIPE_READ_MANAGER that reads its disk parts one after another through
// its BT_PIPE_READER (a BT_DATA_READER, bt_data_reader.h), waits on a 500-ms timer for a unit that
// is received but not yet written, and calls the requester back once. Engine thread only; the
// waits are engine timers.
#pragma once

#include "engine/bt/bt_data_reader.h"
#include "engine/bt/bt_range_switch.h"
#include "platform/list.h"
#include "platform/range.h"
#include "platform/types.h"

struct BT_DATA_MANAGER;

enum {
    BPRM_RETRY_MS = 500,
};

// The end of an upload read: code 0 with every byte in the buffer, else the error and the bytes
// the buffer holds from its start (cached ones and those read before the error). The range record
// and the buffer are the requester's again.
typedef int (*BDM_PIPE_READ_CALLBACK)(void* user, BT_RANGE* range, u8* buffer, int code, u32 bytes);

// One uncached unit of a request: where its bytes go, which torrent bytes, and its sub-file unit.
typedef struct BPR_DISK_PART {
    u8* destination;
    BT_RANGE bytes;
    u32 file_index;
    RANGE unit;  // {file-relative unit, 1}
} BPR_DISK_PART;

struct BT_PIPE_READ_MANAGER;

typedef struct BT_PIPE_READER {
    BT_DATA_READER reader;
    u8* destination;
    u32 expected;      // bytes of the current part
    u32 copied;
    BT_RANGE pending;  // the current part's bytes, kept for the retries
    u32 started;
    u32 file_index;
    RANGE unit;        // must be on disk before the read starts
    struct BT_PIPE_READ_MANAGER* owner;
} BT_PIPE_READER;

typedef struct BT_PIPE_READ_MANAGER {
    BT_PIPE_READER pipe_reader;
    u8* buffer;      // the requester's
    u64 disk_total;  // bytes of the disk parts when created
    u64 length;      // the request's length
    u64 disk_read;   // bytes read from disk so far
    BT_RANGE* range;  // the requester's record
    struct BT_DATA_MANAGER* dm;
    BDM_PIPE_READ_CALLBACK callback;
    void* user;
    LIST parts;   // BPR_DISK_PART* not yet started
    u32 timer;    // the 500-ms retry timer, 0 none
    u32 cleared;  // its pipe is gone: no callback
    // ---- the loop ----
    u32 state;
    u32 driving;
    u32 result_pending;
    int result_code;
    u32 result_bytes;
    u32 timer_fired;
} BT_PIPE_READ_MANAGER;

// The managers' and disk parts' pools; 0 or the pool's error (-1 for ERR_CODE_MINUS_ONE).
int init_bpr(void);
int uninit_bpr(void);
// Managers alive (tests bound them).
u32 bprm_live_count(void);

// Answers an upload request for a torrent byte range into buffer (buffer_length bytes). The buffer
// and the range record stay the requester's while this returns an error; otherwise they are lent
// to the reader until the callback, and a request cleared before its end frees both with yb_free.
// Refused with -1: an empty request or one longer than the buffer, a range that gives no part, a
// sub-file that cannot be read for BT peers (no open file object, or checked by hub block hashes),
// or units the sub-file has not received. The range switch's errors come back as they are (15388
// past the torrent). 0: the callback follows once; at once, with the full length, when every byte
// was in the memory caches.
int bdm_bt_pipe_read_data_buffer(struct BT_DATA_MANAGER* dm, BT_RANGE* range, u8* buffer, u32 buffer_length,
                                 BDM_PIPE_READ_CALLBACK callback, void* user);
// Sorts READ_RANGE_INFO records by file index, then offset, then length. 0.
int bdm_read_range_info_list_reorder(LIST* records);
// Copies from the first cached buffer of the sub-file's unit the bytes from offset (inside the
// unit), at most room; the bytes copied (0 when the unit is not cached whole enough).
u32 bdm_read_cache_data_to_buffer(struct BT_DATA_MANAGER* dm, u32 file_index, u32 unit, u32 offset, u8* out, u32 room);
// A manager for the disk parts (taken over, the list left empty): files it in the read list and
// starts the first part. 0; 1025 when no manager can be had (the parts stay the caller's).
int bdm_read_file_data_to_buffer(struct BT_DATA_MANAGER* dm, BT_RANGE* range, u8* buffer, u64 length, u64 disk_bytes,
                                 BDM_PIPE_READ_CALLBACK callback, void* user, LIST* parts);
// Clears every pending request of that user: one waiting on its timer ends at once, one with a read
// in flight when the read comes back; none calls back. 0.
int bdm_bt_pipe_clear_read_data_buffer(struct BT_DATA_MANAGER* dm, void* user);
// Teardown: every pending request is cleared and ended now (a read in flight frees its own
// buffer when it comes back). 0.
int bprm_uninit_list(LIST* read_list);
// Frees a list of BPR_DISK_PART records (the list empties). 0.
int bpr_release_parts(LIST* parts);
