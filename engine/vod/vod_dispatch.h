// VOD dispatch: the 30-ms work of every streamed record. It computes the buffering window around
// the play position and the emergency range ahead of the cached data, gives the task's data
// manager those and the container's index as its emergency ranges, finds the index with the index
// parsers, fills the record's cache from the data manager's memory and the task's file, drops what
// is no longer needed, keeps the play statistics, switches the P2SP task's CDN sources on and off
// and answers the pending read once its bytes are cached and verified. Also the cache operations
// the VOD data manager shares with it. Engine thread only.
#pragma once

#include "async/msg.h"
#include "engine/vod/vod_data_manager.h"
#include "platform/range.h"
#include "platform/types.h"

enum {
    VDM_DEFAULT_BPS = 65536,        // media bytes per second while the bitrate is unknown
    VDM_LARGE_FILE_BPS = 262144,    // the CDN step's and buffer percent's rate for files over 200 MiB
    VDM_MAX_WAITING_UNITS = 10,     // the file-read walk starts no read beyond this many (so at most 11)
    VDM_INDEX_HEAD_MAX_UNITS = 30,  // the longest file head the index parsers are given
    VDM_INTERRUPT_AFTER_MS = 30001,
    VDM_CDN_REPEAT_DISPATCHES = 333,
};

constexpr u64 VDM_LARGE_FILE_SIZE = 209715200;  // 200 MiB

// ---- the rules, as pure functions ----

// bps of the dispatch and the emergency rule: ceil(bitrate / 8), else 65,536.
u32 vdm_dispatch_bps(u32 bitrate);
// bps of the CDN step and the buffer percent: ceil(bitrate / 8), else 65,536 up to 200 MiB and
// 262,144 above.
u32 vdm_size_bps(u32 bitrate, u64 file_size);
// W = min(W0, pool - 10 units) - 1 unit, W0 = 60 s of the bitrate, else 3,932,160 bytes up to
// 200 MiB and 15,728,640 above.
u64 vdm_get_buffering_windows_size(u32 bitrate, u64 file_size, u32 pool_bytes);

// What the emergency rule reads. Byte positions.
typedef struct VDM_EMERGENCY_INPUT {
    u64 cached_end;     // E: end of the cached data contiguous from the play position
    u64 play_position;
    u32 bps;
    u32 buffer_time_s;
    u64 window_end;     // end of the buffering window, cut at the file
    u64 file_size;
    u32 block_size;     // the data-verifying mode's block; 0 outside that mode
} VDM_EMERGENCY_INPUT;
// The units to download first from E: 140 s of media while less than max(10 s, buffer time, 35 s)
// lies cached ahead, else four times what is missing of the window (140 s when that is over 35 s),
// nothing once the window is cached; in the verifying mode from E's block and at least one block.
RANGE vdm_emergency_range(const VDM_EMERGENCY_INPUT* in);
// (E - play) x 100 / (bps x buffer time); 100 when E is the file's end; from the download position
// instead when that lies beyond E and the cached figure is 101 or more.
u32 vdm_buffer_percent(u64 cached_end, u64 play_position, u32 bps, u32 buffer_time_s, u64 file_size,
                       u64 download_position);
// The end (bytes, cut at the file) of the range of `ranges` holding `position`'s unit; `position`
// when none does.
u64 vdm_range_end_from(const RANGE_LIST* ranges, u64 position, u64 file_size);
// CDN mode 1 or 0 from the CDN speed, the task's speed, the bytes received ahead of the read
// position, whether the whole file is downloaded, and bps.
u32 vdm_cdn_decide_mode(u32 cdn_speed, u32 task_speed, u64 received_ahead, int all_downloaded, u32 bps);
// 1 RealMedia for a name holding ".RM" or ".rm", 2 ASF for ".WMV" or ".wmv", 4 FLV for a head
// starting "FLV", else 5.
u32 vdm_container_type(const char* file_name, const u8* head, u32 head_len);

// ---- the dispatch ----

// One dispatch of the record (force: also when nothing seems to have changed). 0; 18540 the task
// is gone or failed, or its BitTorrent sub-file failed (the data manager then plays nothing); 18537
// a kind or size it cannot serve; 18536 the pending read's timeout passed; the errors of the copy,
// read and emergency steps.
int vdm_period_dispatch(VOD_DATA_MANAGER* record, int force);
// The record's 30-ms timer: starts it (the record's timer id) / the callback. An error of the
// dispatch answers the pending read with it.
int vdm_start_dispatch_timer(VOD_DATA_MANAGER* record);
int vdm_default_timer_handler(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
// The index step: with the first h units cached (h the process-wide head length, 1 to 30), the
// index parsers add the index to the record's index ranges and give the bitrate; h grows by one
// after 18547 and returns to 1 after any other answer. An index of more than half the pool's units
// is not kept (the bitrate is). 18541 once index and bitrate are known;
// 18536 without a file name; 0 while the head is not cached; else the parser's answer.
int vdm_process_index_parser(VOD_DATA_MANAGER* record, const char* file_name, u64 file_size);
// The head the index step waits for: units {0, h} (cut at the file) until index and bitrate are
// known, else {0, 0}. The dispatch fetches and keeps it wherever playback starts.
RANGE vdm_index_head_range(const VOD_DATA_MANAGER* record, u64 file_size);
// The copy step: every unit of `ranges` that the data manager holds in memory goes into the cache.
int vdm_get_dm_buffer_to_buffer_list(VOD_DATA_MANAGER* record, TASK* task, const RANGE_LIST* ranges);
// The file-read step: units of `ranges` written to the task's file are read into the cache, while
// at most 10 units are being read. A finished download's units are read from its file at once (at
// most 11 a walk); while its temporary file is closed and not yet the finished file, none are read.
// A full pool ends the walk; the read start's error is returned.
int vdm_alloc_buffer_for_waiting_list(VOD_DATA_MANAGER* record, TASK* task, const RANGE_LIST* ranges);
// The CDN step of a P2SP task (the result of pt_set_cdn_mode).
int vdm_cdn_use_dispatch(VOD_DATA_MANAGER* record, TASK* task);

// The play state machine.
void vdm_on_play_interrupt(VOD_DATA_MANAGER* record);
void vdm_on_play_resume(VOD_DATA_MANAGER* record);
void vdm_on_first_buffering(VOD_DATA_MANAGER* record);
void vdm_on_play_drag(VOD_DATA_MANAGER* record);

// ---- the cache, shared with the data manager ----

// E for a position: the end of the cached range holding its unit, cut at the file; the position
// itself when that unit is not cached.
u64 vdm_cached_end(const VOD_DATA_MANAGER* record, u64 position, u64 file_size);
// A range may be answered: the task does not verify data, or the range lies inside an index range,
// or it is not a P2SP task, or every unit of it passed its block check.
int vdm_range_is_verified(const VOD_DATA_MANAGER* record, TASK* task, const RANGE* range);
// The pending read can be answered now: not interrupted, wholly inside one cached range, verified.
int vdm_read_is_ready(const VOD_DATA_MANAGER* record, TASK* task, u64 file_size);
// Copies the cached bytes of [position, position + length) into out.
void vdm_write_data_buffer(const VOD_DATA_MANAGER* record, u8* out, u64 position, u64 length);
// Answers and clears the pending read: its callback gets result and length.
void vdm_answer_read(VOD_DATA_MANAGER* record, int result, u32 length);
// The pending read's bytes copied and answered with 0; the record's read figures follow.
void vdm_answer_read_from_cache(VOD_DATA_MANAGER* record);
// Caches one unit's bytes (state 1). 0; the pool's error (nothing changes).
int vdm_cache_unit(VOD_DATA_MANAGER* record, u32 unit, const u8* bytes, u32 length);
// Drops the record's range buffers that overlap `range` (every one for a null range): data
// buffers go back to the pool and their units leave the cached ranges; a buffer being read leaves
// the waiting ranges and its memory goes with its read, which gives it back when it completes.
void vdm_drop_range_buffers(VOD_DATA_MANAGER* record, const RANGE* range, int reading_only);
// The range buffer holding the unit, null when none.
VOD_RANGE_BUFFER* vdm_find_range_buffer(const VOD_DATA_MANAGER* record, u32 unit);
// The record's task as a P2SP task's data manager, null for other kinds; as a BitTorrent task's,
// null for other kinds.
struct DATA_MANAGER* vdm_task_data_manager(TASK* task);
struct BT_DATA_MANAGER* vdm_task_bt_data_manager(TASK* task);
// The file size streamed: the P2SP data manager's, or the BitTorrent sub-file's (0 for an index the
// task does not download); 18537 for other kinds.
int vdm_task_file_size(TASK* task, u32 file_index, u64* out);

// ---- module-wide state of the dispatch ----

// Index head length 1, CDN repeat counter 0 (module start).
void vdm_reset_dispatch_state(void);
u32 vdm_dispatch_count(void);
u32 vdm_index_head_units(void);
// File reads in flight. A read whose record was reset or freed gives its buffer back to the pool
// when it completes; once the module is down, the last one gives the pool's memory back when
// vdm_release_pool_after_reads was called.
u32 vdm_reads_in_flight(void);
void vdm_release_pool_after_reads(void);

// ---- test seams ----

// The CDN step's calls; null slots (or a null table) restore the P2SP task's and task manager's.
typedef struct VDM_CDN_HOOKS {
    u32 (*get_cdn_speed)(TASK* task);
    int (*pause_download_except_task)(TASK* task, int pause);
    int (*set_cdn_mode)(TASK* task, u32 on);
} VDM_CDN_HOOKS;
void vdm_set_cdn_hooks_for_test(const VDM_CDN_HOOKS* hooks);
