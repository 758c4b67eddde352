// VOD dispatch: windows, emergency ranges, the index step, the cache's fills from the data
// manager's memory and the task's file, the play statistics and the CDN step of every streamed
// record, run by its 30-ms timer and after reads, failed checks and re-attachment. Engine thread.
#include "engine/vod/vod_dispatch.h"

#include <stdio.h>
#include <string.h>

#include "async/engine_loop.h"
#include "engine/data/block_check.h"
#include "engine/data/data_buffer.h"
#include "engine/data/file_info.h"
#include "engine/data/file_manager.h"
#include "engine/bt/bt_data_manager.h"
#include "engine/bt/bt_errors.h"
#include "engine/bt/bt_sub_file_info.h"
#include "engine/task/bt_task.h"
#include "engine/task/data_manager.h"
#include "engine/task/p2sp_task.h"
#include "engine/task/task.h"
#include "engine/task/task_manager.h"
#include "engine/vod/index_parser.h"
#include "engine/vod/vod_buffer_pool.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/memory.h"

// A read of one unit from the task's file into a range buffer. Its record forgets it when the
// buffer is dropped; the completion then only gives the memory back.
struct VOD_FILE_READ {
    // The address of this request goes to the asynchronous read, so the whole block must live
    // until on_file_read has run. Only a read that was refused at the start is freed earlier, by
    // start_file_read itself.
    RANGE_DATA_BUFFER request;
    VOD_DATA_MANAGER* record;  // null once the buffer was dropped
    VOD_RANGE_BUFFER* target;
    u8* orphan_data;  // the pool buffer the read still writes into, after the drop
    u32 orphan_size;
};

namespace {

constexpr u32 kUnit = DATA_UNIT_SIZE;
constexpr u64 kSmallFileWindow = 3932160;
constexpr u64 kLargeFileWindow = 15728640;
constexpr u32 kWindowSeconds = 60;
constexpr u32 kEmergencySeconds = 140;
constexpr u32 kShortAheadSeconds = 10;
constexpr u32 kLongAheadSeconds = 35;
constexpr u32 kCdnAheadSeconds = 70;

// Units of the file's head that the index step asks for. It is one value for the module, not one
// per record: it grows by one when a parser wants a longer head and falls back to 1 after any
// other parse.
u32 g_index_head_units = 1;
// Dispatches in a row that left the CDN mode unchanged, counted over the module and not per
// record.
u32 g_cdn_repeat = 0;
u32 g_dispatches = 0;
// Counts reads whose buffer was dropped as well, because they still write into pool memory. The
// pool's memory may not be given back before this reaches 0.
u32 g_reads_in_flight = 0;
bool g_release_pool_after_reads = false;
// A null member means that the real function is called, so a test can replace one of the three and
// leave the others.
VDM_CDN_HOOKS g_cdn_hooks = {};

u32 now_ms() {
    u32 now = 0;
    yb_time_ms(&now);
    return now;
}

// Rounds up, so the media rate is not underestimated: 1000001 bits give 125001 bytes. The sum is
// made in 64 bits because adding 7 to a bitrate near the 32-bit limit would wrap.
u32 ceil_bytes(u32 bitrate) { return static_cast<u32>((static_cast<u64>(bitrate) + 7) / 8); }

// The unit is widened before the multiplication. In 32 bits the product would wrap for positions
// from 4 GiB on.
u64 unit_start(u32 unit) { return static_cast<u64>(unit) * kUnit; }

// True for a unit that is cached or on its way from the file. The fill steps test this before they
// take a buffer, which keeps the buffer list free of two entries for one unit.
bool unit_known(const VOD_DATA_MANAGER* r, u32 unit) {
    const RANGE one = {unit, 1};
    return range_list_is_relevant(&r->cached_ranges, &one) || range_list_is_relevant(&r->waiting_ranges, &one);
}

u32 cdn_speed(TASK* task) { return g_cdn_hooks.get_cdn_speed != nullptr ? g_cdn_hooks.get_cdn_speed(task) : pt_get_cdn_speed(task); }
int pause_downloads(TASK* task, int pause) {
    return g_cdn_hooks.pause_download_except_task != nullptr ? g_cdn_hooks.pause_download_except_task(task, pause)
                                                             : tm_pause_download_except_task(task, pause);
}
int set_cdn_mode(TASK* task, u32 on) {
    return g_cdn_hooks.set_cdn_mode != nullptr ? g_cdn_hooks.set_cdn_mode(task, on) : pt_set_cdn_mode(task, on);
}

int insert_range_buffer(VOD_DATA_MANAGER* r, VOD_RANGE_BUFFER* b);
void remove_range_buffer(VOD_DATA_MANAGER* r, VOD_RANGE_BUFFER* b);
int cache_filled_unit(VOD_DATA_MANAGER* r, VOD_RANGE_BUFFER* b, u32 unit, u8* data, u32 length, u32 size);
int check_task_status(VOD_DATA_MANAGER* r, TASK* task);
int task_file_name(const VOD_DATA_MANAGER* r, TASK* task, const char** out);
void emergency_decision(VOD_DATA_MANAGER* r, TASK* task, const RANGE* next, const RANGE* read_range,
                        const RANGE* head, int force, int* result);
void play_statistics_step(VOD_DATA_MANAGER* r, u64 file_size);
int start_file_read(VOD_DATA_MANAGER* r, TASK* task, u32 unit, u64 file_size);
int read_finished_unit(VOD_DATA_MANAGER* r, DATA_MANAGER* dm, u32 unit, u64 file_size, FileHandle* file);
int on_file_read(struct TMP_FILE* file, void* user, RANGE_DATA_BUFFER* buffer, int result, u32 length);
void finish_first_buffering(VOD_DATA_MANAGER* r, u32 now);

}  // namespace

// ---- the rules ----

u32 vdm_dispatch_bps(u32 bitrate) { return bitrate != 0 ? ceil_bytes(bitrate) : static_cast<u32>(VDM_DEFAULT_BPS); }

// Differs from vdm_dispatch_bps in the unknown-bitrate case: here the file size picks the default,
// and a file of exactly VDM_LARGE_FILE_SIZE still counts as small. The CDN step uses this one, the
// emergency and resume rules use the other.
u32 vdm_size_bps(u32 bitrate, u64 file_size) {
    if (bitrate != 0) return ceil_bytes(bitrate);
    return file_size <= VDM_LARGE_FILE_SIZE ? VDM_DEFAULT_BPS : VDM_LARGE_FILE_BPS;
}

// Bytes to keep cached around the play position. At 800000 bits per second the rate is 100000
// bytes, so 60 seconds want 6000000 bytes; that is cut to the room in the pool, and then one unit
// is taken off. A pool of ten units or less gives 0.
u64 vdm_get_buffering_windows_size(u32 bitrate, u64 file_size, u32 pool_bytes) {
    u64 wanted = bitrate != 0 ? static_cast<u64>(kWindowSeconds) * ceil_bytes(bitrate)
                              : (file_size <= VDM_LARGE_FILE_SIZE ? kSmallFileWindow : kLargeFileWindow);
    // Ten units of the pool stay free for the index and the reads in flight.
    const u64 room = pool_bytes > 10 * kUnit ? pool_bytes - 10 * kUnit : 0;
    if (wanted > room) wanted = room;
    // A window that starts inside a unit touches one unit more than its length fills. Taking a
    // unit off keeps the number of units within the room computed above.
    return wanted > kUnit ? wanted - kUnit : 0;
}

// Picks what the data manager should fetch first, starting where the cached data ends. With little
// cached ahead it asks for 140 seconds of play. With enough ahead it looks at what the window
// still lacks: up to 35 seconds missing asks for four times that amount, more asks for 140 seconds
// again. At 100000 bytes per second, 2000000 missing bytes give a length of 8000000.
RANGE vdm_emergency_range(const VDM_EMERGENCY_INPUT* in) {
    const u64 bps = in->bps;
    // The cached end is measured from the start of the play position's block, so it can lie before
    // the play position. The test turns that into 0; a plain subtraction would wrap to a huge
    // lead.
    const u64 ahead = in->cached_end > in->play_position ? in->cached_end - in->play_position : 0;
    u64 length = 0;
    // The buffer time can be set up to 60 seconds, so the second test can still hold when more
    // than 35 seconds are cached. The third test covers the shorter settings.
    if (ahead < kShortAheadSeconds * bps || ahead < in->buffer_time_s * bps || ahead <= kLongAheadSeconds * bps) {
        length = kEmergencySeconds * bps;
    } else if (in->window_end > in->cached_end) {
        const u64 missing = in->window_end - in->cached_end;
        length = missing <= kLongAheadSeconds * bps ? 4 * missing : kEmergencySeconds * bps;
    }
    u64 start = in->cached_end;
    if (in->block_size != 0) {
        // A block can only be checked as a whole, so the range starts on its boundary: with blocks
        // of 262144 bytes a cached end of 300000 moves back to 262144. The length is raised to at
        // least one block, even when the rules above asked for nothing.
        start = start / in->block_size * in->block_size;
        if (length < in->block_size) length = in->block_size;
    }
    // An empty range tells emergency_decision that there is no new window to move to.
    if (length == 0 || start >= in->file_size) return {0, 0};
    return pos_length_to_range(start, length, in->file_size);
}

// Share of the buffer time that lies cached ahead. At 100000 bytes per second and 10 seconds the
// full amount is 1000000 bytes, so 500000 bytes ahead give 50. Values above 100 are possible and
// are cut only at the 32-bit limit.
u32 vdm_buffer_percent(u64 cached_end, u64 play_position, u32 bps, u32 buffer_time_s, u64 file_size,
                       u64 download_position) {
    const u64 full = static_cast<u64>(bps) * buffer_time_s;
    if (full == 0) return 0;
    const u64 ahead = cached_end > play_position ? cached_end - play_position : 0;
    u64 percent = ahead * 100 / full;
    // Near the end of the file there may be less than the buffer time left to cache. Without this
    // line such a file would stay below 100 although nothing more can come.
    if (cached_end == file_size && percent < 100) percent = 100;
    // Above 100 percent the received data may count instead of the cached data. The subtraction
    // cannot wrap: a percentage of 101 needs a cached end past the play position, and the download
    // position lies further on still.
    if (percent >= 101 && download_position > cached_end) percent = (download_position - play_position) * 100 / full;
    return percent > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(percent);
}

// Finds the node that holds the position's unit and returns that node's end in bytes, cut to the
// file size. If no node holds it, the position itself comes back, so callers read an equal value
// as nothing held. Only one node is looked at, so a gapless run must be a single node of the list.
u64 vdm_range_end_from(const RANGE_LIST* ranges, u64 position, u64 file_size) {
    if (ranges == nullptr || position >= file_size) return position;
    const u64 unit = position / kUnit;
    for (const RANGE_NODE* n = ranges->head; n != nullptr; n = n->next) {
        // The nodes are in ascending order, so a node starting past the unit means that no later
        // one can hold it.
        if (n->range.index > unit) break;
        const u64 end_unit = static_cast<u64>(n->range.index) + n->range.num;
        if (unit >= end_unit) continue;
        const u64 end = end_unit * kUnit;
        return end < file_size ? end : file_size;
    }
    return position;
}

// Starts from 1, the CDN in use, and lets either of two reasons switch it off: the other sources
// are fast enough, or enough data is received ahead. At 100000 bytes per second, a task speed of
// 250000 with 50000 from the CDN leaves 200000, which exceeds 150000, so the result is 0.
u32 vdm_cdn_decide_mode(u32 cdn_speed, u32 task_speed, u64 received_ahead, int all_downloaded, u32 bps) {
    u32 mode = 1;
    // The other sources alone must carry 1.5 times the media rate before the CDN may rest.
    if (cdn_speed < task_speed && task_speed - cdn_speed > 3ull * bps / 2) mode = 0;
    // The second reason needs more than 70 seconds received ahead, or a task with all its bytes.
    // Something must be received at the read position in both cases, so a finished task with a gap
    // there does not qualify through this line.
    if (received_ahead > 0 && (all_downloaded || received_ahead > static_cast<u64>(kCdnAheadSeconds) * bps)) mode = 0;
    return mode;
}

// The name is tried before the content, so a name with ".rm" in it wins over an FLV signature.
// ".rmvb" is caught by the search for ".rm". FLV is recognised by its first three bytes alone,
// whatever the file is called.
u32 vdm_container_type(const char* file_name, const u8* head, u32 head_len) {
    if (file_name != nullptr && (strstr(file_name, ".RM") != nullptr || strstr(file_name, ".rm") != nullptr))
        return IP_CONTAINER_RMVB;
    if (file_name != nullptr && (strstr(file_name, ".WMV") != nullptr || strstr(file_name, ".wmv") != nullptr))
        return IP_CONTAINER_ASF;
    if (head != nullptr && head_len >= 3 && head[0] == 'F' && head[1] == 'L' && head[2] == 'V') return IP_CONTAINER_FLV;
    return IP_CONTAINER_OTHER;
}

// ---- module-wide state ----

void vdm_reset_dispatch_state(void) {
    // The count of reads in flight is left alone on purpose: reads begun earlier still complete
    // and take themselves off it.
    g_index_head_units = 1;
    g_cdn_repeat = 0;
    g_release_pool_after_reads = false;
}

u32 vdm_dispatch_count(void) { return g_dispatches; }
u32 vdm_index_head_units(void) { return g_index_head_units; }
u32 vdm_reads_in_flight(void) { return g_reads_in_flight; }
void vdm_release_pool_after_reads(void) { g_release_pool_after_reads = true; }

void vdm_set_cdn_hooks_for_test(const VDM_CDN_HOOKS* hooks) { g_cdn_hooks = hooks != nullptr ? *hooks : VDM_CDN_HOOKS{}; }

// ---- the dispatch ----

int vdm_start_dispatch_timer(VOD_DATA_MANAGER* record) {
    // The old timer goes first, so that a record has one dispatch timer at most. The handler also
    // compares the id, which makes a message of a replaced timer harmless.
    if (record->timer_id != 0) cancel_timer(record->timer_id);
    record->timer_id = 0;
    int ret = start_timer(vdm_default_timer_handler, MSG_NOTICE_FOREVER, VOD_DISPATCH_PERIOD_MS, 0, record,
                          &record->timer_id);
    if (ret != SUCCESS) record->timer_id = 0;
    return yb_pass_up(ret);
}

// Returns success even when the dispatch failed; the error goes to the pending read instead.
// Without a pending read the error is dropped and the timer simply runs again.
int vdm_default_timer_handler(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    if (result != MSG_TIMEOUT || info == nullptr || !vdm_module_is_started()) return SUCCESS;
    auto* record = static_cast<VOD_DATA_MANAGER*>(info->user);
    // The record pointer travels with the timer, but the id decides: after a restart or a stop the
    // record's id no longer matches, and the late message is ignored.
    if (record == nullptr || record->timer_id != msg_id) return SUCCESS;
    int ret = vdm_period_dispatch(record, 0);
    if (ret != SUCCESS && record->read_pending) vdm_answer_read(record, ret, static_cast<u32>(record->read_length));
    return SUCCESS;
}

// One full pass over a record: check the task, set the windows, parse the index, fill the cache
// from memory and then from the file, ask for emergency ranges, update the statistics and the CDN,
// and finally answer the read if its data is there. An error return means that the pending read
// cannot go on; the timer handler answers it with that error. The function itself calls the read
// back only on success.
int vdm_period_dispatch(VOD_DATA_MANAGER* r, int force) {
    g_dispatches++;
    TASK* task = vdm_record_task(r);
    if (task == nullptr) return VOD_ERR_TASK_FAILED;
    const u32 now = now_ms();
    // A forced run skips this early test so that its fetch work is done even for a late read. The
    // same limit is tested again further down, for forced runs too.
    if (!force && r->read_pending && r->read_timeout_ms > 0 &&
        yb_time_elapsed(r->read_start_ms, now) > r->read_timeout_ms)
        return VOD_ERR_READ_TIMEOUT;
    int ret = check_task_status(r, task);
    if (ret != SUCCESS) return ret;
    u64 size = 0;
    const char* name = nullptr;
    ret = vdm_task_file_size(task, r->file_index, &size);
    if (ret == SUCCESS) ret = task_file_name(r, task, &name);
    if (ret != SUCCESS) return ret;
    DATA_MANAGER* dm = vdm_task_data_manager(task);
    u32 pool_bytes = 0;
    vdm_get_vod_buffer_size(&pool_bytes);
    const u64 window = vdm_get_buffering_windows_size(r->bitrate, size, pool_bytes);
    // An empty range stands for no pending read; emergency_decision then treats the read as not
    // cached.
    const RANGE read_range = r->read_pending ? pos_length_to_range(r->read_position, r->read_length, size) : RANGE{0, 0};

    // The start of the windows: the play position, on a block boundary while data is verified.
    u32 block = 0;
    if (dt_is_vod_check_data_task(task)) {
        block = dm != nullptr ? dm_get_block_size(dm) : 0;
        // The data manager may not know its block size yet, so it is derived from the file size.
        if (block == 0) block = compute_block_size(size);
    }
    // With blocks of 262144 bytes and a play position of 1000000, the start is block 3, at 786432.
    // The whole block has to be cached before its check can release any of its bytes.
    u64 start = block != 0 ? r->play_position / block * block : r->play_position;
    // Taken before the start may move back to the emergency window. Measured after that move, the
    // end could belong to an older stretch of data behind the play position.
    const u64 cached_end = vdm_cached_end(r, start, size);
    const u64 emergency_first = unit_start(r->emergency_window.index);
    // While the last emergency window begins at or before the start, the buffering window begins
    // with it, so the drop step does not throw out the units just asked for.
    if (r->emergency_window.num != 0 && emergency_first <= start) start = emergency_first;
    r->buffering_window = pos_length_to_range(start, window, size);
    const u64 window_end_unit = static_cast<u64>(r->buffering_window.index) + r->buffering_window.num;
    // The last unit of a file is usually shorter than a full one, so the end in units can reach
    // past the file and is cut back.
    const u64 window_end = window_end_unit * kUnit < size ? window_end_unit * kUnit : size;
    const VDM_EMERGENCY_INPUT rule = {cached_end, r->play_position, vdm_dispatch_bps(r->bitrate),
                                      vdm_get_buffer_time_len(), window_end, size, block};
    const RANGE next = vdm_emergency_range(&rule);

    // The result is ignored, as playback can go on without an index. The step must come before the
    // head range is computed, because finding both index and bitrate makes that range empty. A
    // bitrate found here affects the windows from the next dispatch on, since they are already
    // set.
    vdm_process_index_parser(r, name, size);

    RANGE_LIST wanted;
    range_list_init(&wanted);
    // Frees the list's nodes on each of the early returns below.
    struct Clear {
        RANGE_LIST* list;
        ~Clear() { range_list_clear(list); }
    } clear_wanted{&wanted};
    // The index and, until the index parsers had their say, the file's head.
    const RANGE head = vdm_index_head_range(r, size);
    // The index and the head are served before the window, so they get their pool buffers first.
    // This step copies from memory only; units that must come from the file follow in the second
    // pass below.
    range_list_cp_range_list(&r->index_ranges, &wanted);
    range_list_add_range(&wanted, &head, nullptr, nullptr);
    range_list_delete_range_list(&wanted, &r->cached_ranges);
    if (range_list_size(&wanted) != 0) {
        ret = vdm_get_dm_buffer_to_buffer_list(r, task, &wanted);
        if (ret != SUCCESS) return ret;
    }

    // Drop what neither window, index nor a read in flight needs.
    for (LIST_NODE* n = r->buffer_list.next; n != &r->buffer_list;) {
        // The next node is saved because the drop frees the current one. It stays valid: buffers
        // do not overlap, so dropping the held range removes this entry alone.
        LIST_NODE* following = n->next;
        auto* b = static_cast<VOD_RANGE_BUFFER*>(n->element);
        // A copy, because the range buffer itself is released during the drop while its range is
        // still in use.
        const RANGE held = b->range;
        if (!range_is_overlap(&held, &r->buffering_window) && !range_list_is_relevant(&r->index_ranges, &held) &&
            !range_is_overlap(&held, &head) && !range_list_is_relevant(&r->waiting_ranges, &held))
            vdm_drop_range_buffers(r, &held, 0);
        n = following;
    }

    // The first pass copies what is still in the data manager's memory, the second reads the rest
    // from the file. The wanted list is built anew each time, so units cached by the first pass
    // are not read again.
    for (int pass = 0; pass < 2; pass++) {
        range_list_clear(&wanted);
        range_list_add_range(&wanted, &r->buffering_window, nullptr, nullptr);
        range_list_add_range_list(&wanted, &r->index_ranges);
        range_list_add_range(&wanted, &head, nullptr, nullptr);
        range_list_delete_range_list(&wanted, &r->cached_ranges);
        range_list_delete_range_list(&wanted, &r->waiting_ranges);
        ret = pass == 0 ? vdm_get_dm_buffer_to_buffer_list(r, task, &wanted)
                        : vdm_alloc_buffer_for_waiting_list(r, task, &wanted);
        if (ret != SUCCESS) return ret;
    }

    if (dm != nullptr && dm_get_recved_range_list(dm) == nullptr) return VOD_ERR_WRONG_KIND;
    int result = SUCCESS;
    emergency_decision(r, task, &next, &read_range, &head, force, &result);
    if (result != SUCCESS) return result;
    play_statistics_step(r, size);
    if (r->read_pending && r->read_timeout_ms > 0 && yb_time_elapsed(r->read_start_ms, now_ms()) > r->read_timeout_ms)
        return VOD_ERR_READ_TIMEOUT;
    result = vdm_cdn_use_dispatch(r, task);
    vdm_dm_notify_flush_finished(r->task_id);
    // The fills above may have completed the pending read. An answered read also replaces an error
    // of the CDN step with success, because there is no read left to end with it.
    if (r->read_pending && vdm_read_is_ready(r, task, size)) {
        vdm_answer_read_from_cache(r);
        result = SUCCESS;
    }
    return result;
}

// Empty once both the index and the bitrate are known. With just one of them the head stays
// wanted, and thereby protected from the drop step.
RANGE vdm_index_head_range(const VOD_DATA_MANAGER* r, u64 file_size) {
    if (range_list_size(&r->index_ranges) != 0 && r->bitrate != 0) return {0, 0};
    return pos_length_to_range(0, static_cast<u64>(g_index_head_units) * kUnit, file_size);
}

// Runs on each dispatch until index and bitrate are both known, and returns success without
// parsing while the head is not fully cached. What the parser finds goes into the record: ranges
// to index_ranges, the rate to bitrate.
int vdm_process_index_parser(VOD_DATA_MANAGER* r, const char* file_name, u64 file_size) {
    if (range_list_size(&r->index_ranges) != 0 && r->bitrate != 0) return VOD_ERR_INDEX_KNOWN;
    if (file_name == nullptr || file_name[0] == '\0') return VOD_ERR_READ_TIMEOUT;
    const u32 h = g_index_head_units;
    const RANGE head_units = pos_length_to_range(0, static_cast<u64>(h) * kUnit, file_size);
    if (head_units.num == 0 || !range_list_is_include(&r->cached_ranges, &head_units)) return SUCCESS;
    const u64 head_bytes = range_to_length(&head_units, file_size);
    // The head's units lie in separate pool buffers, while the parser takes one continuous block,
    // so they are joined in a temporary copy.
    void* block = nullptr;
    int ret = yb_malloc(static_cast<u32>(head_bytes), &block);
    if (ret != SUCCESS) return ret;
    u8* head = static_cast<u8*>(block);
    vdm_write_data_buffer(r, head, 0, head_bytes);
    const u32 len = static_cast<u32>(head_bytes);
    RANGE_LIST found;
    range_list_init(&found);
    u32 bitrate = 0, media_start = 0;
    ret = ip_get_index_range_list_by_file_head(head, len, file_size, vdm_container_type(file_name, head, len), &found,
                                               &bitrate, &media_start);
    yb_free(head);
    // A container may claim an index beyond the file it is in: only the file's units are fetched.
    RANGE_LIST file_units;
    range_list_init(&file_units);
    const RANGE whole = {0, compute_unit_num(file_size)};
    range_list_add_range(&file_units, &whole, nullptr, nullptr);
    RANGE_LIST inside;
    range_list_init(&inside);
    get_range_list_overlap_list(&found, &file_units, &inside);
    // The index is held in the cache for good. One claiming more than half of the pool (a
    // RealMedia index offset of 0 names the whole file) would leave playback no room: none is kept.
    u32 pool_bytes = 0;
    vdm_get_vod_buffer_size(&pool_bytes);
    const u64 index_units =
        static_cast<u64>(range_list_get_total_num(&r->index_ranges)) + range_list_get_total_num(&inside);
    // With a pool of 64 units an index of up to 32 units is accepted, counting what the record
    // already holds. A refused index does not stop the bitrate below from being kept.
    if (index_units <= pool_bytes / kUnit / 2) range_list_add_range_list(&r->index_ranges, &inside);
    range_list_clear(&inside);
    range_list_clear(&file_units);
    range_list_clear(&found);
    // A parse without a bitrate leaves an earlier one in place.
    if (bitrate != 0) r->bitrate = bitrate;
    // A parser that needs more gets one unit more at the next dispatch: 1, 2, 3 and so on. Once
    // the maximum has been tried, the count starts again at 1.
    g_index_head_units = ret == VOD_ERR_NEED_LONGER_HEAD && h < VDM_INDEX_HEAD_MAX_UNITS ? h + 1 : 1;
    return ret;
}

// Copies units that are already received but perhaps not yet written, which saves a read from the
// file. A unit that cannot be had is skipped without an error, so success does not mean that all
// ranges are now cached.
int vdm_get_dm_buffer_to_buffer_list(VOD_DATA_MANAGER* r, TASK* task, const RANGE_LIST* ranges) {
    DATA_MANAGER* dm = vdm_task_data_manager(task);
    BT_DATA_MANAGER* bt = vdm_task_bt_data_manager(task);
    u64 size = 0;
    int ret = vdm_task_file_size(task, r->file_index, &size);
    if (ret != SUCCESS) return ret;
    for (const RANGE_NODE* node = ranges->head; node != nullptr; node = node->next) {
        for (u64 u = node->range.index; u < static_cast<u64>(node->range.index) + node->range.num; u++) {
            const u32 unit = static_cast<u32>(u);
            const RANGE one = {unit, 1};
            // A BitTorrent sub-file offers what its file object still holds in memory.
            const bool held_there = bt != nullptr ? bdm_range_is_cache(bt, r->file_index, &one) == 1
                                                  : dm_range_is_recv(dm, &one) == 1;
            if (unit_known(r, unit) || !held_there) continue;
            const u64 unit_bytes = range_to_length(&one, size);
            LIST held;
            list_init(&held);
            const int got = bt != nullptr ? bdm_get_range_data_buffer(bt, r->file_index, unit, 1, &held)
                                          : dm_get_range_data_buffer(dm, &one, &held);
            for (LIST_NODE* n = held.next; got == SUCCESS && n != &held; n = n->next) {
                auto* b = static_cast<RANGE_DATA_BUFFER*>(n->element);
                // The offset is meaningless when the buffer starts past the unit; the next line
                // tests the index before it uses the offset.
                const u64 offset = unit_start(unit) - unit_start(b->range.index);
                // The buffer must cover the whole unit. For the last unit of the file that means
                // its shorter length, which is why the unit's byte count is computed from the file
                // size.
                if (b->buffer == nullptr || b->range.index > unit || b->data_length < offset + unit_bytes) continue;
                // A full pool skips the unit; the drop step makes room for the next dispatch.
                vdm_cache_unit(r, unit, b->buffer + offset, static_cast<u32>(unit_bytes));
                break;
            }
            if (got == 1) drop_buffer_list_without_buffer(&held);
            else list_clear(&held);
        }
    }
    return SUCCESS;
}

// Takes the units that have reached the disk and reads them: asynchronously while the task's
// temporary file is there, at once from the finished file otherwise. It stops at its limits and
// leaves the rest to later dispatches.
int vdm_alloc_buffer_for_waiting_list(VOD_DATA_MANAGER* r, TASK* task, const RANGE_LIST* ranges) {
    DATA_MANAGER* dm = vdm_task_data_manager(task);
    BT_DATA_MANAGER* bt = vdm_task_bt_data_manager(task);
    u64 size = 0;
    int ret = vdm_task_file_size(task, r->file_index, &size);
    if (ret != SUCCESS) return ret;
    // Without its temporary file a task's units come from the finished file, or, while the file
    // is being closed and renamed, at a later dispatch. A BitTorrent sub-file is read through its
    // file object while that is open.
    const bool temporary = bt != nullptr || file_info_has_tmp_file(&dm->file_info) == 1;
    if (!temporary && dm_get_status_code(dm) != DM_STATUS_SUCCESS) return SUCCESS;
    FileHandle finished;
    u32 read_now = 0;
    for (const RANGE_NODE* node = ranges->head; node != nullptr; node = node->next) {
        for (u64 u = node->range.index; u < static_cast<u64>(node->range.index) + node->range.num; u++) {
            // The limit is tested before a unit is added, so one unit more than
            // VDM_MAX_WAITING_UNITS can be waiting. Units read at once never enter the waiting
            // list, so they have their own counter with the same limit.
            if (range_list_get_total_num(&r->waiting_ranges) > VDM_MAX_WAITING_UNITS) return SUCCESS;
            if (read_now > VDM_MAX_WAITING_UNITS) return SUCCESS;
            const u32 unit = static_cast<u32>(u);
            const RANGE one = {unit, 1};
            const bool written = bt != nullptr ? bdm_range_is_write(bt, r->file_index, &one) == 1
                                               : dm_range_is_write(dm, &one) == 1;
            // Received is not enough here: a unit that is still in memory and not yet written
            // would be read from the file as wrong bytes.
            if (unit_known(r, unit) || !written) continue;
            if (temporary) {
                ret = start_file_read(r, task, unit, size);
            } else {
                ret = read_finished_unit(r, dm, unit, size, &finished);
                read_now++;
            }
            // A full pool must not become an error of the dispatch, since the timer handler would
            // end the pending read with it. Later dispatches try again when buffers have been
            // dropped.
            if (ret == DATA_BUFFER_ERR_FULL || ret == ERR_OUT_OF_MEMORY) return SUCCESS;  // the pool is full
            if (ret != SUCCESS) return ret;
        }
    }
    return SUCCESS;
}

// Applies to P2SP tasks alone; a BitTorrent task has no such data manager and leaves at once. The
// lead is measured in received data from the read position, not in cached data, as the cache is
// limited by the pool.
int vdm_cdn_use_dispatch(VOD_DATA_MANAGER* r, TASK* task) {
    DATA_MANAGER* dm = vdm_task_data_manager(task);
    if (dm == nullptr) return SUCCESS;
    const u64 size = dm_get_file_size(dm);
    const u64 received_end = vdm_range_end_from(dm_get_recved_range_list(dm), r->read_position, size);
    const u64 ahead = received_end > r->read_position ? received_end - r->read_position : 0;
    const int all = size != 0 && task->downloaded_bytes == size;
    const u32 mode = vdm_cdn_decide_mode(cdn_speed(task), task->download_speed, ahead, all, vdm_size_bps(r->bitrate, size));
    if (mode == r->cdn_mode) {
        // The old value is compared, so after a change the count has to pass
        // VDM_CDN_REPEAT_DISPATCHES before the task manager is told the same mode once more.
        const u32 before = g_cdn_repeat++;
        // Unchanged for long: the task manager hears the mode again.
        if (before > VDM_CDN_REPEAT_DISPATCHES) {
            pause_downloads(task, static_cast<int>(mode));
            g_cdn_repeat = 0;
        }
    } else {
        if (mode == 0) r->stats.cdn_switch_off_count++;
        r->cdn_mode = mode;
        pause_downloads(task, static_cast<int>(mode));
        g_cdn_repeat = 0;
    }
    return set_cdn_mode(task, mode);
}

// ---- the play state machine ----

void vdm_on_play_interrupt(VOD_DATA_MANAGER* r) {
    // An interruption counts only when it breaks running play. Further calls while the read keeps
    // waiting do not restart its clock, so the duration runs from the first one. While seeking or
    // first buffering, just the flag is set.
    if (r->play_state == VOD_PLAY_PLAYING) {
        r->stats.interrupt_count++;
        r->play_state = VOD_PLAY_INTERRUPTED;
        r->state_change_ms = now_ms();
    }
    r->interrupted = 1;
}

// Closes the state that was running and books its duration to that state. Play interrupted at 1000
// ms and resumed at 66500 ms gives 65 whole seconds, added to the total and counted in class 1,
// from 60 to 119 seconds.
void vdm_on_play_resume(VOD_DATA_MANAGER* r) {
    const u32 now = now_ms();
    // If the clock reads earlier than the change, the duration is 0 instead of a wrapped, very
    // large number.
    const u32 d = yb_time_before(now, r->state_change_ms) ? 0 : yb_time_elapsed(r->state_change_ms, now) / 1000;
    r->interrupted = 0;
    VOD_PLAY_FIGURES& s = r->stats;
    if (r->play_state == VOD_PLAY_INTERRUPTED) {
        // A 0 here means that no duration was recorded yet, so the first one is taken as it is.
        if (s.interrupt_shortest_s == 0 || d < s.interrupt_shortest_s) s.interrupt_shortest_s = d;
        if (d > s.interrupt_longest_s) s.interrupt_longest_s = d;
        s.interrupt_total_s += d;
        const u32 bounds[VOD_INTERRUPT_CLASSES - 1] = {60, 120, 360, 600, 900};
        u32 cls = 0;
        while (cls < VOD_INTERRUPT_CLASSES - 1 && d >= bounds[cls]) cls++;
        s.interrupt_by_duration[cls]++;
    } else if (r->play_state == VOD_PLAY_SEEKING) {
        if (s.seek_shortest_s == 0 || d < s.seek_shortest_s) s.seek_shortest_s = d;
        if (d > s.seek_longest_s) s.seek_longest_s = d;
        s.seek_total_s += d;
    } else if (r->play_state == VOD_PLAY_FIRST_BUFFERING) {
        s.first_buffering_s = d;
    }
    r->play_state = VOD_PLAY_PLAYING;
    r->state_change_ms = now;
    r->resume_ms = now;
    r->resume_position = r->play_position;
}

// Has no effect during an interruption or a seek, whose own state must survive. The streaming
// start is set once and later bufferings leave it alone.
void vdm_on_first_buffering(VOD_DATA_MANAGER* r) {
    if (r->interrupted) return;
    const u32 now = now_ms();
    r->play_state = VOD_PLAY_FIRST_BUFFERING;
    r->state_change_ms = now;
    if (!r->streaming_started) {
        r->streaming_start_ms = now;
        r->streaming_started = 1;
    }
}

void vdm_on_play_drag(VOD_DATA_MANAGER* r) {
    r->play_state = VOD_PLAY_SEEKING;
    r->state_change_ms = now_ms();
    // The flag holds back the answer to the read, as vdm_read_is_ready refuses while it is set.
    // play_statistics_step clears it when enough data lies ahead of the new position.
    r->interrupted = 1;
    r->stats.seek_count++;
}

// ---- the cache ----

VOD_RANGE_BUFFER* vdm_find_range_buffer(const VOD_DATA_MANAGER* r, u32 unit) {
    for (const LIST_NODE* n = r->buffer_list.next; n != &r->buffer_list; n = n->next) {
        auto* b = static_cast<VOD_RANGE_BUFFER*>(n->element);
        // The list is ascending, so the search can stop here. The buffer found may still be
        // filling from the file; a caller that needs its bytes must look at its state.
        if (b->range.index > unit) break;
        if (unit < static_cast<u64>(b->range.index) + b->range.num) return b;
    }
    return nullptr;
}

u64 vdm_cached_end(const VOD_DATA_MANAGER* r, u64 position, u64 file_size) {
    return vdm_range_end_from(&r->cached_ranges, position, file_size);
}

// Decides whether bytes may go to the player. Tasks whose data is not verified, and BitTorrent
// tasks, which have no P2SP data manager, pass at once.
int vdm_range_is_verified(const VOD_DATA_MANAGER* r, TASK* task, const RANGE* range) {
    DATA_MANAGER* dm = vdm_task_data_manager(task);
    if (dm == nullptr || !dt_is_vod_check_data_task(task)) return 1;
    // The index is served before its block is checked; bytes beyond it in the same read are not.
    if (range_list_is_include(&r->index_ranges, range)) return 1;
    return dm_range_is_check(dm, range);
}

// A read is answered whole or not at all: each unit it touches must be cached and pass the check
// rule. An interrupted record is not ready even with the data present, so play resumes with a
// reserve.
int vdm_read_is_ready(const VOD_DATA_MANAGER* r, TASK* task, u64 file_size) {
    if (r->interrupted || task == nullptr) return 0;
    const RANGE read_range = pos_length_to_range(r->read_position, r->read_length, file_size);
    if (read_range.num == 0 || !range_list_is_include(&r->cached_ranges, &read_range)) return 0;
    return vdm_range_is_verified(r, task, &read_range);
}

// Copies the overlap of each buffer with the requested bytes. A read of 300 bytes starting 100
// bytes before a unit's end takes 100 from the first buffer and 200 from the next. Gaps are not
// reported and leave the output untouched there, so the caller must first make sure that the range
// is cached.
void vdm_write_data_buffer(const VOD_DATA_MANAGER* r, u8* out, u64 position, u64 length) {
    const u64 end = position + length;
    for (const LIST_NODE* n = r->buffer_list.next; n != &r->buffer_list; n = n->next) {
        auto* b = static_cast<const VOD_RANGE_BUFFER*>(n->element);
        const u64 first = unit_start(b->range.index);
        if (first >= end) break;
        const u64 last = first + b->data_length;
        if (b->state != VOD_BUFFER_DATA || last <= position || !range_list_is_include(&r->cached_ranges, &b->range))
            continue;
        const u64 from = first > position ? first : position;
        const u64 to = last < end ? last : end;
        memcpy(out + (from - position), b->data + (from - first), static_cast<size_t>(to - from));
    }
}

void vdm_answer_read(VOD_DATA_MANAGER* r, int result, u32 length) {
    if (!r->read_pending) return;
    VOD_READ_CALLBACK callback = r->read_callback;
    void* user = r->read_user;
    u8* buffer = r->read_buffer;
    // The pending read is cleared before the callback runs, because the callback may ask for the
    // next read at once. Clearing afterwards would wipe out that new request.
    r->read_pending = 0;
    r->read_timeout_ms = 0;
    r->read_user = nullptr;
    r->read_callback = nullptr;
    if (callback != nullptr) callback(result, 0, buffer, length, user);
}

// The caller must have found the read ready. The state and the counters are updated before the
// answer, so that a callback starting another read meets a finished record.
void vdm_answer_read_from_cache(VOD_DATA_MANAGER* r) {
    vdm_write_data_buffer(r, r->read_buffer, r->read_position, r->read_length);
    r->interrupted = 0;
    r->reads_answered++;
    finish_first_buffering(r, now_ms());
    vdm_answer_read(r, SUCCESS, static_cast<u32>(r->read_length));
}

// Makes a copy, so the source buffer stays with its owner. The unit must not be cached or waiting
// already; nothing here tests for that. On an error the pool buffer and the range buffer have both
// gone back.
int vdm_cache_unit(VOD_DATA_MANAGER* r, u32 unit, const u8* bytes, u32 length) {
    u8* data = nullptr;
    // Goes in as the length needed and comes back as the size of the buffer given. The free calls
    // need that second value, so it is kept as buffer_size.
    u32 size = length;
    int ret = vdm_get_data_buffer(r, &data, &size);
    if (ret != SUCCESS) return ret;
    VOD_RANGE_BUFFER* b = nullptr;
    ret = vdm_take_range_buffer(&b);
    if (ret != SUCCESS) {
        vdm_free_data_buffer(r, &data, size);
        return ret;
    }
    memcpy(data, bytes, length);
    return cache_filled_unit(r, b, unit, data, length, size);
}

// A null range means the whole cache. With reading_only set, buffers that hold data stay and just
// those still being filled are dropped, which is what a reset that keeps its cache needs.
void vdm_drop_range_buffers(VOD_DATA_MANAGER* r, const RANGE* range, int reading_only) {
    for (LIST_NODE* n = r->buffer_list.next; n != &r->buffer_list;) {
        LIST_NODE* following = n->next;
        auto* b = static_cast<VOD_RANGE_BUFFER*>(n->element);
        if ((range != nullptr && !range_is_overlap(&b->range, range)) ||
            (reading_only && b->state != VOD_BUFFER_READING)) {
            n = following;
            continue;
        }
        list_erase(&r->buffer_list, n);
        if (b->state == VOD_BUFFER_READING) {
            // The read still writes into the buffer: its completion gives the memory back.
            range_list_delete_range(&r->waiting_ranges, &b->range, nullptr, nullptr);
            if (b->read != nullptr) {
                b->read->record = nullptr;
                b->read->target = nullptr;
                b->read->orphan_data = b->data;
                b->read->orphan_size = b->buffer_size;
            }
        } else {
            range_list_delete_range(&r->cached_ranges, &b->range, nullptr, nullptr);
            vdm_free_data_buffer(r, &b->data, b->buffer_size);
        }
        vdm_release_range_buffer(b);
        n = following;
    }
}

// The cast relies on the generic task being the first part of a P2SP task, and the kind test
// before it is what makes it valid. The other kinds give null, which callers take as a sign to use
// the BitTorrent path or to skip the step.
DATA_MANAGER* vdm_task_data_manager(TASK* task) {
    return task != nullptr && task->kind == TASK_KIND_P2SP ? &reinterpret_cast<P2SP_TASK*>(task)->data_manager
                                                           : nullptr;
}

BT_DATA_MANAGER* vdm_task_bt_data_manager(TASK* task) {
    BT_TASK* bt = task != nullptr ? bt_task_of(task) : nullptr;
    return bt != nullptr ? &bt->data_manager : nullptr;
}

int vdm_task_file_size(TASK* task, u32 file_index, u64* out) {
    *out = 0;
    BT_DATA_MANAGER* bt = vdm_task_bt_data_manager(task);
    if (bt != nullptr) {
        *out = bdm_get_sub_file_size(bt, file_index);
        return SUCCESS;
    }
    DATA_MANAGER* dm = vdm_task_data_manager(task);
    if (dm == nullptr) return VOD_ERR_WRONG_KIND;
    *out = dm_get_file_size(dm);
    return SUCCESS;
}

namespace {

// Keeps the list ascending by walking to the first entry that does not start before the new one.
// The early stops in the search and copy functions depend on this order.
int insert_range_buffer(VOD_DATA_MANAGER* r, VOD_RANGE_BUFFER* b) {
    LIST_NODE* before = r->buffer_list.next;
    while (before != &r->buffer_list && static_cast<VOD_RANGE_BUFFER*>(before->element)->range.index < b->range.index)
        before = before->next;
    return list_insert(&r->buffer_list, b, before);
}

// A pool buffer holding the unit's bytes joins the cache in the range buffer `b`; on an error
// both go back.
int cache_filled_unit(VOD_DATA_MANAGER* r, VOD_RANGE_BUFFER* b, u32 unit, u8* data, u32 length, u32 size) {
    *b = VOD_RANGE_BUFFER{{unit, 1}, length, size, data, VOD_BUFFER_DATA, nullptr};
    int ret = insert_range_buffer(r, b);
    if (ret == SUCCESS) ret = range_list_add_range(&r->cached_ranges, &b->range, nullptr, nullptr);
    if (ret != SUCCESS) {
        // Either of the two steps may have failed. If the insert did, the removal finds nothing;
        // if the range did, the entry must leave the list before its buffer is released, or the
        // list would point to freed memory.
        remove_range_buffer(r, b);
        vdm_free_data_buffer(r, &b->data, b->buffer_size);
        vdm_release_range_buffer(b);
        return yb_pass_up(ret);
    }
    return SUCCESS;
}

void remove_range_buffer(VOD_DATA_MANAGER* r, VOD_RANGE_BUFFER* b) {
    for (LIST_NODE* n = r->buffer_list.next; n != &r->buffer_list; n = n->next) {
        if (n->element != b) continue;
        list_erase(&r->buffer_list, n);
        return;
    }
}

// Stops a dispatch before it touches a task that cannot deliver. A size of 0, as when it is not
// known yet, is refused too, because the windows are all computed from it.
int check_task_status(VOD_DATA_MANAGER* r, TASK* task) {
    if (task->state == TASK_STATE_FAILED) return VOD_ERR_TASK_FAILED;
    u64 size = 0;
    if (vdm_task_file_size(task, r->file_index, &size) != SUCCESS || size == 0) return VOD_ERR_WRONG_KIND;
    BT_DATA_MANAGER* bt = vdm_task_bt_data_manager(task);
    char* name = nullptr;
    u32 status = 0;
    // A sub-file can fail on its own, so its status is looked at beside that of the task. A failed
    // one also takes the data manager out of VOD mode.
    if (bt != nullptr && bdm_get_file_name(bt, r->file_index, &name) == SUCCESS &&
        bdm_get_file_status(bt, r->file_index, &status) == SUCCESS && status == BT_SUB_FILE_FAILED) {
        bdm_set_vod_mode(bt, 0);
        return VOD_ERR_TASK_FAILED;
    }
    return SUCCESS;
}

// A name that is not available is no error: the result is null, and the index step then returns
// without parsing while the rest of the dispatch goes on.
int task_file_name(const VOD_DATA_MANAGER* r, TASK* task, const char** out) {
    char* name = nullptr;
    BT_DATA_MANAGER* bt = vdm_task_bt_data_manager(task);
    if (bt != nullptr) {
        *out = bdm_get_file_name(bt, r->file_index, &name) == SUCCESS ? name : nullptr;
        return SUCCESS;
    }
    DATA_MANAGER* dm = vdm_task_data_manager(task);
    if (dm == nullptr) return VOD_ERR_WRONG_KIND;
    *out = dm_get_filnal_file_name(dm, &name) == 1 ? name : nullptr;
    return SUCCESS;
}

// Units of `range` that the cache does not hold.
u32 missing_units(const VOD_DATA_MANAGER* r, const RANGE* range) {
    // Units being read from the file count as missing too, as they are not in cached_ranges yet.
    u32 missing = 0;
    for (u64 u = range->index; u < static_cast<u64>(range->index) + range->num; u++) {
        const RANGE one = {static_cast<u32>(u), 1};
        if (!range_list_is_relevant(&r->cached_ranges, &one)) missing++;
    }
    return missing;
}

// A BitTorrent sub-file's emergency ranges; a sub-file already complete has nothing to fetch.
int bt_emergency(BT_DATA_MANAGER* bt, u32 file_index, const RANGE_LIST* urgent) {
    const int ret = bdm_set_emerge_rangelist(bt, file_index, urgent);
    return ret == BFM_ERR_COMPLETE ? SUCCESS : ret;
}

// Moves the emergency window to `next` when the play position passed half of it while little is
// missing, when the index still waits, when playback went back, or when forced; then the data
// manager gets the window and the index as its emergency ranges.
void emergency_decision(VOD_DATA_MANAGER* r, TASK* task, const RANGE* next, const RANGE* read_range,
                        const RANGE* head, int force, int* result) {
    const RANGE current = r->emergency_window;
    const bool head_missing = head->num != 0 && !range_list_is_include(&r->cached_ranges, head);
    const bool index_cached = range_list_is_contained(&r->cached_ranges, &r->index_ranges) && !head_missing;
    const bool index_pending = (range_list_size(&r->index_ranges) != 0 || head_missing) && !index_cached;
    bool set = false;
    if (next->num != 0) {
        const RANGE both = relevant_range(next, &current);
        const u32 missing = both.num != 0 ? missing_units(r, &both) : 0;
        // With a window of 40 units at unit 100 and the settings 5 and 2, the move point is unit
        // 120 and the limit is 8 units. The window is held while the next one starts before unit
        // 120 and at least 8 units of their overlap are missing. With no window yet both values
        // are 0 or at the start, so the first one is never held.
        const u64 move_at = current.index + static_cast<u64>(current.num) * vdm_window_num_to_move() / 10;
        const u64 still_down = static_cast<u64>(current.num) * vdm_min_down_window() / 10;
        const bool hold = next->index < move_at && missing >= still_down;
        set = !hold && !(current.num != 0 && !index_cached);
    }
    if (!set) {
        const bool read_cached = read_range->num != 0 && range_list_is_include(&r->cached_ranges, read_range);
        // A second chance for a window that was held: a waiting index, a jump back, a forced run
        // or a read without its data still lets it through. Whether anything is sent is then
        // settled by the test further down.
        set = index_pending || next->index < current.index || force || !read_cached;
    }
    if (!set) return;
    RANGE_LIST urgent;
    range_list_init(&urgent);
    range_list_add_range(&urgent, next, nullptr, nullptr);
    range_list_add_range_list(&urgent, &r->index_ranges);
    range_list_add_range(&urgent, head, nullptr, nullptr);
    // Cached units are taken out, so the data manager does not put bytes first that the player can
    // already get.
    range_list_delete_range_list(&urgent, &r->cached_ranges);
    DATA_MANAGER* dm = vdm_task_data_manager(task);
    bool none_left = false;
    if (dm != nullptr) {
        RANGE_LIST left;
        range_list_init(&left);
        // Asks whether the data manager has finished its earlier urgent ranges. For a BitTorrent
        // task this stays false, so a changed window or a forced run is needed there.
        none_left = dm_get_priority_range(dm, &left) == 1 || range_list_size(&left) == 0;
        range_list_clear(&left);
    }
    const bool changed = next->index != current.index || next->num != current.num;
    // Nothing left to ask for and nothing new: the data manager keeps what it has.
    const bool worth = changed || force || (none_left && range_list_size(&urgent) != 0);
    if (worth) {
        r->emergency_window = *next;
        BT_DATA_MANAGER* bt = vdm_task_bt_data_manager(task);
        if (dm != nullptr) *result = dm_set_emerge_rangelist(dm, &urgent);
        if (bt != nullptr) *result = bt_emergency(bt, r->file_index, &urgent);
    }
    range_list_clear(&urgent);
}

// Works while a read is pending, since only then is the player waiting. It first marks an
// interruption when the same position has been asked for too long, then tests whether enough data
// has come to resume; both can happen in one call.
void play_statistics_step(VOD_DATA_MANAGER* r, u64 file_size) {
    if (!r->read_pending) return;
    const u32 now = now_ms();
    if (r->first_asked_set && yb_time_elapsed(r->first_asked_ms, now) >= VDM_INTERRUPT_AFTER_MS) vdm_on_play_interrupt(r);
    if (!r->interrupted) return;
    bool resume = false;
    // At the start of the file a cached index is enough to resume, without the usual reserve.
    if (r->read_position == 0 && range_list_size(&r->index_ranges) != 0 &&
        range_list_is_contained(&r->cached_ranges, &r->index_ranges)) {
        resume = true;
    } else {
        const u64 end = vdm_cached_end(r, r->read_position, file_size);
        const u64 ahead = end > r->read_position ? end - r->read_position : 0;
        // Elsewhere 10 seconds must be cached from the read position, for example 1000000 bytes at
        // 800000 bits per second. Close to the end that much may not exist, so reaching the end of
        // the file counts as well.
        resume = ahead >= static_cast<u64>(kShortAheadSeconds) * vdm_dispatch_bps(r->bitrate) || end == file_size;
    }
    if (resume) vdm_on_play_resume(r);
}

// Ends the first buffering when a read is answered without vdm_on_play_resume having run. After a
// resume the state is already playing, so the time is not booked twice.
void finish_first_buffering(VOD_DATA_MANAGER* r, u32 now) {
    if (r->play_state != VOD_PLAY_FIRST_BUFFERING) return;
    r->stats.first_buffering_s = yb_time_elapsed(r->state_change_ms, now) / 1000;
    r->play_state = VOD_PLAY_PLAYING;
    r->state_change_ms = now;
}

// Takes the pool buffer, the range buffer and the read block, enters the unit in the list and in
// waiting_ranges, and then starts the read. From there on_file_read owns the block. A failure at
// any step undoes the earlier ones, so the unit can be tried again later.
int start_file_read(VOD_DATA_MANAGER* r, TASK* task, u32 unit, u64 file_size) {
    const RANGE one = {unit, 1};
    const u32 unit_bytes = static_cast<u32>(range_to_length(&one, file_size));
    u8* data = nullptr;
    u32 size = unit_bytes;
    int ret = vdm_get_data_buffer(r, &data, &size);
    if (ret != SUCCESS) return ret;
    VOD_RANGE_BUFFER* b = nullptr;
    void* block = nullptr;
    ret = vdm_take_range_buffer(&b);
    if (ret == SUCCESS) ret = yb_malloc(sizeof(VOD_FILE_READ), &block);
    if (ret != SUCCESS) {
        vdm_release_range_buffer(b);
        vdm_free_data_buffer(r, &data, size);
        return ret;
    }
    auto* read = static_cast<VOD_FILE_READ*>(block);
    *read = VOD_FILE_READ{{one, unit_bytes, size, data}, r, b, nullptr, 0};
    *b = VOD_RANGE_BUFFER{one, unit_bytes, size, data, VOD_BUFFER_READING, read};
    ret = insert_range_buffer(r, b);
    if (ret == SUCCESS) ret = range_list_add_range(&r->waiting_ranges, &one, nullptr, nullptr);
    BT_DATA_MANAGER* bt = vdm_task_bt_data_manager(task);
    if (ret == SUCCESS)
        ret = bt != nullptr ? bdm_asyn_read_data_buffer(bt, &read->request, on_file_read, read, r->file_index)
                            : dm_asyn_read_data_buffer(vdm_task_data_manager(task), &read->request, on_file_read, read);
    if (ret != SUCCESS) {
        remove_range_buffer(r, b);
        range_list_delete_range(&r->waiting_ranges, &one, nullptr, nullptr);
        vdm_release_range_buffer(b);
        vdm_free_data_buffer(r, &data, size);
        yb_free(read);
        return yb_pass_up(ret);
    }
    // Counted only once the read was accepted, because a refused read gets no completion to count
    // it down.
    g_reads_in_flight++;
    return SUCCESS;
}

// One unit of a finished download, read now from its file (the file manager has let it go; the
// system has just written it). The file opens at the first unit the dispatch reads.
int read_finished_unit(VOD_DATA_MANAGER* r, DATA_MANAGER* dm, u32 unit, u64 file_size, FileHandle* file) {
    if (!file->is_open()) {
        char* dir = nullptr;
        char* name = nullptr;
        if (dm_get_file_path(dm, &dir) != 1 || dm_get_filnal_file_name(dm, &name) != 1) return VOD_ERR_TASK_FAILED;
        char path[FILE_INFO_PATH_SIZE + FILE_INFO_NAME_SIZE];
        // The folder and the name are joined as they are, so the folder must end with its
        // separator. snprintf returns the length it needed; a path that did not fit is refused, as
        // a cut one would name another file.
        if (snprintf(path, sizeof path, "%s%s", dir, name) >= static_cast<int>(sizeof path)) return VOD_ERR_TASK_FAILED;
        int ret = file->open(path, YB_OPEN_READ_ONLY);
        if (ret != SUCCESS) return ret;
    }
    const RANGE one = {unit, 1};
    const u32 unit_bytes = static_cast<u32>(range_to_length(&one, file_size));
    u8* data = nullptr;
    u32 size = unit_bytes;
    int ret = vdm_get_data_buffer(r, &data, &size);
    if (ret != SUCCESS) return ret;
    VOD_RANGE_BUFFER* b = nullptr;
    // This read blocks the engine thread, which is why the number of such units per dispatch is
    // limited. The exact form fails on a short file instead of leaving part of the buffer
    // unfilled.
    ret = fm_pread_exact(file->fd(), data, unit_bytes, unit_start(unit));
    if (ret == SUCCESS) ret = vdm_take_range_buffer(&b);
    if (ret != SUCCESS) {
        vdm_free_data_buffer(r, &data, size);
        return yb_pass_up(ret);
    }
    return cache_filled_unit(r, b, unit, data, unit_bytes, size);
}

// vdm_notify_read_data_result: a unit read from the file joins the cache (and may answer the
// pending read); a failed read or one whose record moved on gives its buffer back.
int on_file_read(struct TMP_FILE*, void* user, RANGE_DATA_BUFFER*, int result, u32 length) {
    auto* read = static_cast<VOD_FILE_READ*>(user);
    if (g_reads_in_flight != 0) g_reads_in_flight--;
    VOD_DATA_MANAGER* r = read->record;
    if (r == nullptr) {
        // While the module runs, the single buffer returns to the pool. After its end the buffer
        // is left alone, and the last read to finish gives back the memory of the whole pool.
        if (read->orphan_data != nullptr && vdm_module_is_started())
            vdm_free_buffer_to_data_buffer(read->orphan_size, &read->orphan_data);
        if (!vdm_module_is_started() && g_reads_in_flight == 0 && g_release_pool_after_reads) {
            g_release_pool_after_reads = false;
            vdm_data_buffer_uninit();
        }
        yb_free(read);
        return SUCCESS;
    }
    VOD_RANGE_BUFFER* b = read->target;
    const RANGE one = b->range;
    // The unit leaves the waiting list whatever the result. After a failure it is thus unknown
    // again, and the next dispatch can start a new read for it.
    range_list_delete_range(&r->waiting_ranges, &one, nullptr, nullptr);
    TASK* task = vdm_record_task(r);
    // A shorter read than asked for counts as failed, since the rest of the buffer would hold old
    // bytes.
    if (result == SUCCESS && task != nullptr && length == b->data_length) {
        b->state = VOD_BUFFER_DATA;
        b->read = nullptr;
        range_list_add_range(&r->cached_ranges, &one, nullptr, nullptr);
        u64 size = 0;
        vdm_task_file_size(task, r->file_index, &size);
        // Answers straight away instead of at the next timer run, which saves the player up to 30
        // ms.
        if (r->read_pending && vdm_read_is_ready(r, task, size)) vdm_answer_read_from_cache(r);
    } else {
        // The player is not told of the failure. Its read stays pending until a later attempt
        // succeeds or its timeout ends it.
        remove_range_buffer(r, b);
        vdm_free_data_buffer(r, &b->data, b->buffer_size);
        vdm_release_range_buffer(b);
    }
    yb_free(read);
    return SUCCESS;
}

}  // namespace
