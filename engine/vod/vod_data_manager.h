// VOD data manager: reads of a file by a player while its task still downloads. Per streamed task a
// VOD_DATA_MANAGER record keeps the play position, one pending read, a cache of the data around
// the play position in the VOD buffer pool, and the ranges the task's data manager is asked to
// fetch first (its 30-ms dispatch, vod_dispatch.h). At most one task streams at a time; two are
// remembered for their play positions. The module is not in the engine's start order: the
// streaming server's start (or a test, through a posted call) runs init_vod_data_manager_module,
// and until then every entry point answers 18545. Engine thread only, except the posted handlers
// of vod_handlers.h, which carry other threads' calls over.
#pragma once

#include "engine/data/range_data_buffer.h"
#include "engine/data/task_record.h"
#include "engine/hub/reporter_records.h"
#include "engine/vod/vod_errors.h"
#include "platform/list.h"
#include "platform/range.h"
#include "platform/types.h"

struct DATA_MANAGER;
struct VOD_DATA_MANAGER;
struct VOD_FILE_READ;

// A read's outcome: result 0 with `length` bytes in the buffer; otherwise an error code, with
// length 0 when the read was replaced or its record reset, and the requested length when the
// dispatch ended it (a timeout, a failed task). The return value is handed back to the caller of
// vdm_vod_async_read_file when the answer came from the cache at once.
typedef int (*VOD_READ_CALLBACK)(int result, int reserved, u8* buffer, u32 length, void* user);
// The end of the data contiguous from the read position moved forward to `end`.
typedef void (*VDM_DATA_CHANGE_CALLBACK)(void* user, struct VOD_DATA_MANAGER* record, u64 end);

enum VOD_BUFFER_STATE {
    VOD_BUFFER_DATA = 1,     // data present
    VOD_BUFFER_READING = 2,  // a read from the task's file fills it
};

// One cached range, from the module's pool of them. The data is a VOD buffer pool buffer.
typedef struct VOD_RANGE_BUFFER {
    RANGE range;
    u32 data_length;
    u32 buffer_size;  // its pool class size
    u8* data;
    u32 state;                  // VOD_BUFFER_STATE
    struct VOD_FILE_READ* read;  // the file read in flight (state 2), else null
} VOD_RANGE_BUFFER;

enum VOD_PLAY_STATE {
    VOD_PLAY_FIRST_BUFFERING = 1,
    VOD_PLAY_INTERRUPTED = 2,
    VOD_PLAY_SEEKING = 3,
    VOD_PLAY_PLAYING = 4,
};

enum {
    VOD_INTERRUPT_CLASSES = 6,  // under 60 s, 60-119, 120-359, 360-599, 600-899, 900 s and more
    VOD_DIGEST_SIZE = 20,
    VOD_PLAY_POSITION_SLOTS = 2,
    VOD_DISPATCH_PERIOD_MS = 30,
    VOD_POSTED_READ_TIMEOUT_MS = 50,
    VOD_DEFAULT_BUFFER_TIME_S = 10,
    VOD_MIN_BUFFER_TIME_S = 10,
    VOD_MAX_BUFFER_TIME_S = 60,
};

// The play statistics of a record, in the record's order. Times in whole seconds.
typedef struct VOD_PLAY_FIGURES {
    u32 first_buffering_s;
    u32 seek_count;
    u32 seek_total_s;
    u32 seek_longest_s;
    u32 seek_shortest_s;
    u32 interrupt_count;
    u32 interrupt_total_s;
    u32 interrupt_longest_s;
    u32 interrupt_shortest_s;
    u32 interrupt_by_duration[VOD_INTERRUPT_CLASSES];  // add up over the record's uses
    u32 cdn_switch_off_count;
} VOD_PLAY_FIGURES;

// One streamed task (or remembered one). Times in ms are yb_time_ms values.
typedef struct VOD_DATA_MANAGER {
    u32 timer_id;  // the 30-ms dispatch; 0 while it does not run
    LIST buffer_list;  // VOD_RANGE_BUFFER*, ascending start unit, never overlapping
    RANGE_LIST cached_ranges;   // units the buffer list holds with data
    RANGE_LIST index_ranges;    // units of the container's index, from the index parsers
    RANGE_LIST waiting_ranges;  // units being read from the task's file
    RANGE emergency_window;     // the range last given to the data manager
    RANGE buffering_window;     // kept cached around the play position
    u64 play_position;
    u64 play_read_length;  // length of the read that last set the play position
    VDM_DATA_CHANGE_CALLBACK data_change;
    void* data_change_user;
    u64 last_notified_end;
    TASK* task;   // null: detached
    u32 task_id;  // 0 with a null task: the record is free
    u8 task_digest[VOD_DIGEST_SIZE];
    u64 file_size;  // when attached; with the digest it recognises the same content later
    u32 read_pending;
    u64 read_position;
    u64 read_length;
    u32 bitrate;  // bits per second, 0 until an index parser gives one
    u8* read_buffer;
    VOD_READ_CALLBACK read_callback;
    u32 read_timeout_ms;  // 0: none
    void* read_user;
    u32 read_start_ms;
    u32 first_asked_ms;  // when the current read position was first asked for
    u32 first_asked_set;
    u32 interrupted;
    u32 file_index;  // BitTorrent sub-file
    u32 cdn_mode;    // 1 on
    u32 resume_ms;
    u64 resume_position;
    u32 play_state;  // VOD_PLAY_STATE
    u32 state_change_ms;
    u32 streaming_start_ms;
    u32 streaming_started;  // streaming_start_ms is set
    VOD_PLAY_FIGURES stats;
    u32 reads_answered;     // since the record was initialised for its task
    u32 check_error_units;  // cached units dropped because their block failed its check
} VOD_DATA_MANAGER;

// A remembered play position: taken by the first download-position query of a task, freed when
// its record is reset.
typedef struct VOD_PLAY_POSITION {
    u32 task_id;  // 0: free
    u64 play_position;
    u64 file_size;
    RANGE_LIST* received;  // the data manager's; looked up again from the task at every use
} VOD_PLAY_POSITION;

// ---- module ----

// Reads "vod.window_num_to_move" (5) and "vod.min_down_window" (2), makes the record and range
// buffer pools, sets up the buffer pool (its memory is taken by the first streamed task), empties
// the registry and both slots, and gives the connect manager its count of streamed tasks and the
// task manager its delete notice. 0 (also when already started) or the first error.
int init_vod_data_manager_module(void);
// Resets every record without keeping data, frees them and the pools, gives the buffer pool's
// memory back (once the last file read in flight is done) and unhooks the module. 0.
int uninit_vod_data_manager_module(void);
int vdm_module_is_started(void);

// ---- buffer ----

// 18543 when the pool's memory is held; otherwise the pool is reset and its memory taken (1025).
int vdm_vod_malloc_vod_buffer(void);
// 18542 while a record is attached to a task or a file read is in flight; else the records kept
// for their content drop their cached buffers, the pool is reset and its memory given back. 0.
int vdm_vod_free_vod_buffer(void);
// The buffer time (seconds of play that count as 100 % and as the resume threshold): set only for
// 10 to 60, always 0.
int vdm_vod_set_buffer_time(u32 seconds);
int vdm_set_buffer_time_len(u32 seconds);
u32 vdm_get_buffer_time_len(void);

// ---- reading and steering ----

// Reads `length` bytes at `position` of the task's file (for BitTorrent: sub-file `file_index`)
// into `buffer`, which stays the caller's and must stay valid until the callback ran. The first
// read of a task takes a record (and the pool's memory), puts the task in streaming and stops the
// streaming of any other task. 0 when answered (from the cache: the callback has run and its
// return value is returned) or pending (the callback runs later, on the engine thread; a timeout of
// 0 waits without end). Errors, with the callback not called: the task lookup's (4107, 4113),
// 18545 before the module start, 18532 for a length of 0, a file size of 0 or a position at or
// past the end (a read reaching past the end is cut to it), 18534 when the same user value reads
// again while its read is pending (another user's pending read is answered 18535 and replaced),
// 18537 for a task kind that does not stream (eMule), the dispatch's error. A BitTorrent task's
// record reading another sub-file than before sends that one's stop report and starts afresh.
int vdm_vod_async_read_file(u32 task_id, u32 file_index, u64 position, u64 length, u8* buffer, u32 timeout_ms,
                            VOD_READ_CALLBACK callback, void* user);
// Ends the streaming of a task: the stop report with the play statistics, the record reset (keeping
// its cache and index when keep is 1, so that the same content can attach again), the data
// manager's VOD mode off. A task that no longer exists only has its record reset. A BitTorrent
// task's records are all freed, each with its sub-file's stop report (0 also without a record).
// 0; 18545 when a P2SP task has no record.
int vdm_vod_stop_task(u32 task_id, u32 keep);
// The end of the task's received data running on without a gap from its play position (the play
// position when that is not received). 0; the task's errors, 18540 failed, 18537 not P2SP or size 0;
// 18545 when it has no attached record; -1 when both slots are taken.
int vdm_vod_get_download_position(u32 task_id, u64* out);
// Percent of the buffer time cached ahead of the play position (P2SP: 18540, 18537; 0 % without a
// record). Bitrate in bits per second (0 without a record; 18548 while unknown). Finished: 1 when
// the cached data from the play position reaches the file's end.
int vdm_vod_get_buffer_percent(u32 task_id, u32* out);
int vdm_vod_get_bitrate(u32 task_id, u32* out);
int vdm_vod_is_download_finished(u32 task_id, u32* out);
// The play figures into report[1..16] (streaming start in seconds since 1970, first buffering, seek
// figures, interruption
// figures, the six counters); P2SP only (BitTorrent -1, other kinds 0 and nothing written).
int vdm_vod_report(u32 task_id, u32 report[VOD_PLAY_STATS_COUNT]);
// Occupied play-position slots (0 to 2); the task id of slot 0, else of slot 1, else 0.
u32 vdm_get_vod_task_num(void);
u32 vdm_get_current_vod_task_id(void);
// Finds or takes the task's record as a read does and stores the callback; the read's errors.
int vdm_set_data_change_callback(u32 task_id, u32 file_index, VDM_DATA_CHANGE_CALLBACK callback, void* user);

// ---- hooks of the data managers (through the P2SP task's pt_dm_ forwarders) ----

// For the data manager's task's attached record, 18545 without one. Appends, per unit of the
// range, a node for the cached bytes of that unit (buffer_list_add: the node is the list's, its
// memory the record's: free the nodes with drop_buffer_list_without_buffer); 18533 when the range
// does not touch the cache or a unit of it is missing.
int vdm_dm_get_data_buffer_by_range(struct DATA_MANAGER* dm, const RANGE* range, LIST* out);
// Copies the units of a newly received buffer that are not cached yet into the cache. 0.
int vdm_dm_notify_buffer_recved(struct DATA_MANAGER* dm, const RANGE_DATA_BUFFER* buffer);
// Drops the cached bytes of every unit of the range (they failed their check or were taken back)
// and dispatches at once. 0.
int vdm_dm_notify_check_error_by_range(struct DATA_MANAGER* dm, const RANGE* range);
// The data-change notice: when the end of the cached data contiguous from the read position lies
// beyond the last notified end, the callback (when set) gets it. 0; 18545.
int vdm_dm_notify_flush_finished(u32 task_id);

// ---- records, for the dispatch and the handlers ----

// Finds a record of the task: the one attached to it; else (not attached_only) a detached record
// kept for that task id, or for the same content under another id (same identity digest, not the
// digest of an empty URL, and the same file size). With attach, a detached record found is attached
// to the existing task (taking the pool's memory again when it was given back), starts its
// streaming clock, is dispatched at once and gets its 30-ms timer. 18545 when none.
int vdm_get_vod_data_manager_by_task_id(u32 task_id, VOD_DATA_MANAGER** out, int attached_only, int attach);
// Resets a record: its timer stops, a pending read is answered 18535. keep 1 drops only the
// buffers being read; keep 0 drops every buffer, the index and the task id (the record is free).
void vdm_uninit_data_manager(VOD_DATA_MANAGER* record, int keep);
// The task of an attached record when it still exists, else null.
TASK* vdm_record_task(VOD_DATA_MANAGER* record);
// 1 when some record is attached to a task.
int vdm_any_record_attached(void);
// The 17 play statistics as the stop reports take them.
void vdm_get_play_stats(const VOD_DATA_MANAGER* record, VOD_PLAY_STATS* out);
// The first record in the registry (tests and the handlers walk it with vdm_next_record).
VOD_DATA_MANAGER* vdm_first_record(void);
VOD_DATA_MANAGER* vdm_next_record(const VOD_DATA_MANAGER* record);
const VOD_PLAY_POSITION* vdm_play_position_slot(u32 index);

// ---- module state the dispatch reads ----

u32 vdm_window_num_to_move(void);
u32 vdm_min_down_window(void);
// A zeroed range-buffer record from the module's pool / back to it.
int vdm_take_range_buffer(VOD_RANGE_BUFFER** out);
void vdm_release_range_buffer(VOD_RANGE_BUFFER* buffer);

// Counters of the module for tests and benchmarks: dispatch runs, records and range buffers alive,
// file reads in flight.
typedef struct VDM_MODULE_FIGURES {
    u32 dispatches;
    u32 records;
    u32 range_buffers;
    u32 reads_in_flight;
    u32 index_head_units;
} VDM_MODULE_FIGURES;
void vdm_get_module_figures(VDM_MODULE_FIGURES* out);
