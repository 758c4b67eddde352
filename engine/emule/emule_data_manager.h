// The data side of an eMule download (EMULE_DATA_MANAGER): the engine's file record plus the parts
// of 9728000 bytes with their MD4 checks, the part map peers see, the 500-MiB windows the dispatcher
// is offered, the byte counters by kind of source, and the cross cache "<name>.qd.crs" that keeps the
// verified bytes of the 16-KiB units a part boundary cuts through. Everything that decides whether
// data is good comes from strangers (peers, links, the hub), so a part-hash set is kept only when it
// is the file's own (its MD4 is the file hash) and a part counts as good only by its hash. Engine
// thread only; the owning task hears of success, failure and a deferred delete through the task ops
// its module registers (emule_dm_set_task_ops).
#pragma once

#include "engine/connect/dispatcher.h"
#include "engine/data/correct_manager.h"
#include "engine/data/file_info.h"
#include "engine/data/range_data_buffer.h"
#include "engine/data/range_manager.h"
#include "engine/data/task_record.h"
#include "engine/emule/ed2k_link.h"
#include "engine/emule/emule_part_checker.h"
#include "platform/bitmap.h"
#include "platform/range.h"
#include "platform/types.h"

struct EMB_EMULE_TASK;

enum {
    EMULE_PART_SIZE = 9728000,
    EMULE_WINDOW_BYTES = 524288000,  // what the dispatcher is offered at a time
    EMULE_CROSS_MAGIC = 0x12345678,
    EMULE_CROSS_SLOT_SIZE = 4 + DATA_UNIT_SIZE,  // the magic, then the unit's bytes
    EMULE_ID_SIZE = 20,                          // cid and gcid
    EMULE_FAILURE_UNCORRECTABLE = 102,           // the task's failure code for a part that never passes
    EMULE_PART_SIZE_NONE = 0xFFFFFFFFu,          // emule_get_part_size beyond the last part
    EMULE_CROSS_NAME_SIZE = FILE_INFO_PATH_SIZE + FILE_INFO_NAME_SIZE + 8,
};

typedef struct EMULE_DATA_MANAGER {
    FILE_INFO file_info;  // first: the file record reports to this address
    TASK* task;           // the owning task (an EMULE_TASK begins with its TASK)
    u32 hub_mapped;       // the eMule hub gave the file's cid and gcid
    u8 hub_cid[EMULE_ID_SIZE];
    u8 hub_gcid[EMULE_ID_SIZE];
    u8 file_hash[ED2K_FILE_HASH_SIZE];
    u64 file_size;
    BITMAP part_map;              // (size / 9728000) + 1 bits, eMule order; set = part verified
    RANGE_LIST priority_ranges;   // nothing here adds to it
    RANGE_LIST received_ranges;   // units accepted from the pipes
    RANGE_LIST uncomplete_window;  // what the dispatcher is offered
    u32 finished;                 // all data in and checked: the temporary file closes for good
    EMULE_PART_CHECKER checker;
    RANGE_MANAGER range_manager;
    CORRECT_MANAGER correct_manager;
    u32 deleting;       // a close waits for the temporary file; the task's delete follows it
    u32 file_present;   // the finished file was there at creation with the link's size
    u32 close_pending;  // the temporary file's close has been asked for and not reported yet
    u64 window_cursor;  // byte offset of the next window
    u64 server_bytes;   // HTTP and FTP sources
    u64 peer_bytes;     // own P2P peers
    u64 emule_bytes;    // eMule peers
    u64 vip_bytes;      // P2P peers of the high-speed channel
    u64 nimbo_bytes;    // the offline-download service's sources
    u64 origin_bytes;   // eMule peers and the origin HTTP source (first copies)
    u64 assist_bytes;   // assisting PCs on the LAN
    RANGE_LIST sample_ranges;  // the three cid samples of the size
    char cross_file_name[EMULE_CROSS_NAME_SIZE];
} EMULE_DATA_MANAGER;

// What the owning task answers; its module registers them (null restores the neutral answers; a
// success or failure notice answering -1 does not know the task, which then gets the neutral one).
// Neutral: success sets the task's state 3 and its downloaded bytes to the size; failure sets state
// 4 and the code unless the task is stopped; the deferred delete does nothing; the report gets only
// what the data manager and the task head know; the hub holds a record of the file.
typedef struct EMULE_DM_TASK_OPS {
    int (*notify_task_success)(TASK* task);
    int (*notify_task_failed)(TASK* task, u32 code);
    // The temporary file of a task whose delete waited (4120) has closed: the task closes its data
    // manager again (which frees it now) and frees itself.
    int (*notify_task_delete)(TASK* task);
    // The task's own fields of a report (hub statistics, the hub-info mark).
    void (*fill_report)(TASK* task, struct EMB_EMULE_TASK* report);
    int (*hub_has_no_record)(TASK* task);  // 1: the eMule hub knows nothing of the file
} EMULE_DM_TASK_OPS;
void emule_dm_set_task_ops(const EMULE_DM_TASK_OPS* ops);

// ---- life ----

// Builds a data manager for the link's file in `directory` (ending in '/'): the file record named
// "<link name>.qd" with block-hash checking off, the cross cache name, the resume record loaded
// when both the temporary file and "<name>.qd.cfg" exist (the first window then made), the part
// map, the checker, a one-entry part-hash set (the file hash) for a file under one part, and the
// parts already received queued for their check. A loaded record's check marks are not taken over:
// they record only that a block's hash was computed, so every part received before is checked
// again. *out null first; ERR_INVALID_ARGUMENT; ERR_OUT_OF_MEMORY; the file record's name errors.
int emule_create_data_manager(EMULE_DATA_MANAGER** out, const ED2K_LINK* link, const char* directory, TASK* task);
// With a temporary file open (or its close under way): the close is asked for, the deferred delete
// marked, KX_ERR_PENDING (4120). Otherwise, when the task asked for its temporary files to go,
// the resume record, the cross cache and the temporary file are deleted; then everything is
// released and the manager freed. 0.
int emule_close_data_manager(EMULE_DATA_MANAGER* dm);

// ---- the dispatcher ----

// The eight slots: file size, only-origin 0, is-origin 0, priority ranges, uncomplete window,
// error blocks, streaming 0, the manager.
int emule_set_dispatch_interface(EMULE_DATA_MANAGER* dm, DISPATCHER_DATA_INTERFACE* out);
u64 emule_get_file_size(EMULE_DATA_MANAGER* dm);
int emule_is_only_using_origin_res(EMULE_DATA_MANAGER* dm);
int emule_is_origin_resource(EMULE_DATA_MANAGER* dm, RESOURCE* resource);
// priority_ranges less received_ranges into out; 0 (out empty when none).
int emule_get_priority_range(EMULE_DATA_MANAGER* dm, RANGE_LIST* out);
// A copy of the window into out. An empty window is refilled first, while the cursor is below the
// size, with the next 500 MiB less the units received: 1 then, else 0.
int emule_get_uncomplete_range(EMULE_DATA_MANAGER* dm, RANGE_LIST* out);
// The correct manager's error blocks, or null when there are none.
int emule_get_error_range_block_list(EMULE_DATA_MANAGER* dm, LIST** out);
int emule_is_vod_mod(EMULE_DATA_MANAGER* dm);

// ---- data ----

// A received range from a pipe (the put-data slot): only while the task runs (state 1). The cross
// cache restores the verified bytes of the units a part boundary cuts, then the file record takes
// the data; taken data leaves the window, is credited to the resource and counted, and its parts
// are queued for their check. Data refused (outside the file, received already) counts as overlap.
// The buffer is the record's when taken, else back to the pool; *buffer null on return. 0;
// ERR_INVALID_ARGUMENT.
int emule_write_data(EMULE_DATA_MANAGER* dm, const RANGE* range, u8** buffer, u32 data_length, u32 buffer_size,
                     RESOURCE* resource);
// file_info_read_data: 0 copied at once, 1926 queued (callback later), 1927 received but neither
// cached nor written, -1 not available.
int emule_read_data(EMULE_DATA_MANAGER* dm, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback, void* user);

// ---- hashes ----

// A part-hash set from a peer (0x52), the link ("p=") or the hub. Kept when none is held yet, it
// has one 16-byte hash per bit of the part map and the MD4 of the hashes is the file hash; then
// parts waiting for it are checked. 0 kept or ignored (one is held, length 0); -1 refused (a later
// set may still be offered).
int emule_set_part_hash(EMULE_DATA_MANAGER* dm, const u8* bytes, u32 length);
// The AICH root (20 bytes), kept when none is held. 0.
int emule_set_aich_hash(EMULE_DATA_MANAGER* dm, const u8* bytes, u32 length);
int emule_is_part_hash_valid(EMULE_DATA_MANAGER* dm);
int emule_is_aich_hash_valid(EMULE_DATA_MANAGER* dm);
// Pointers into the checker (null and 0 while none is held).
int emule_get_part_hash(EMULE_DATA_MANAGER* dm, const u8** out, u32* length);
int emule_get_aich_hash(EMULE_DATA_MANAGER* dm, const u8** out, u32* length);
RANGE_LIST* emule_get_recved_range_list(EMULE_DATA_MANAGER* dm);
RANGE_LIST* emule_get_checked_range_list(EMULE_DATA_MANAGER* dm);
const BITMAP* emule_get_part_map(EMULE_DATA_MANAGER* dm);
int emule_is_part_verified(EMULE_DATA_MANAGER* dm, u32 part);

// ---- part arithmetic (u64 throughout: files pass 4 GiB) ----

u32 emule_get_part_count(u64 file_size);  // ceil(size / 9728000)
u32 emule_get_part_map_bits(u64 file_size);  // size / 9728000 + 1
// 9728000, the rest for the last part, EMULE_PART_SIZE_NONE beyond.
u32 emule_get_part_size(u64 file_size, u32 part);
u64 emule_get_part_start(u32 part);
// Bytes of a run of units: count x 16384, the file's last unit with its real length, 0 for a run
// beyond the end.
u64 emule_get_range_size(u64 file_size, const RANGE* range);
// The units a part touches (rounded outward) and the part holding a byte.
RANGE emule_get_part_unit_range(u64 file_size, u32 part);
u32 emule_get_part_of_byte(u64 position);

// ---- getters ----

int emule_get_file_id(EMULE_DATA_MANAGER* dm, u8 out[ED2K_FILE_HASH_SIZE]);
// 1 and the id when the hub mapped the file, 0 when not; 1026 for null arguments.
int emule_get_shub_cid(EMULE_DATA_MANAGER* dm, u8 out[EMULE_ID_SIZE]);
int emule_get_shub_gcid(EMULE_DATA_MANAGER* dm, u8 out[EMULE_ID_SIZE]);
int emule_get_gcid(EMULE_DATA_MANAGER* dm, u8 out[EMULE_ID_SIZE]);
// The hub cid and gcid (the task's mapping); the file record then stops computing block ids.
int emule_set_hub_ids(EMULE_DATA_MANAGER* dm, const u8 cid[EMULE_ID_SIZE], const u8 gcid[EMULE_ID_SIZE]);
// The cid from the three samples once they are written and part of verified parts (stored on first
// use): 1 and the id, else 0.
int emule_get_cid(EMULE_DATA_MANAGER* dm, u8 out[EMULE_ID_SIZE]);
int emule_get_calc_gcid(EMULE_DATA_MANAGER* dm, u8 out[EMULE_ID_SIZE]);
// 1 with the block count and hashes once every block is checked; else 0, count 0, buffer null.
int emule_get_bcids(EMULE_DATA_MANAGER* dm, u32* count, u8** buffer);
u32 emule_get_block_size(EMULE_DATA_MANAGER* dm);
FILE_REPORT_PARA* emule_get_report_para(EMULE_DATA_MANAGER* dm);
// The counters into the outputs given (null ones skipped). 0; 1026 for a null manager.
int emule_get_dl_bytes(EMULE_DATA_MANAGER* dm, u64* server, u64* peer, u64* emule, u64* vip, u64* nimbo);
int emule_get_origin_resource_dl_bytes(EMULE_DATA_MANAGER* dm, u64* out);
int emule_get_assist_peer_dl_bytes(EMULE_DATA_MANAGER* dm, u64* out);
// What the data side gives the reports: the file's ids, hashes, size, name, byte counters and the
// task head's fields; then the task's own (its fill_report).
void emule_fill_report(EMULE_DATA_MANAGER* dm, struct EMB_EMULE_TASK* report);

// ---- from the checker ----

// The verdict on a part. Good: its bit, the verified span around it marked checked in the file
// record and forgotten by the range manager, its error block dropped, then the file record looks
// for completion. Bad: its units (rounded outward) deleted and offered again, the sole deliverer
// blamed, and the correct manager's verdict applied (a part that failed too often fails the task
// with 102, unless a media file takes it unchecked).
int emule_notify_check_part_hash_result(EMULE_DATA_MANAGER* dm, u32 part, int good);
