// VOD data manager: the registry of streamed-task records, the two play-position slots, the
// player's reads, the stop, the queries, and the hooks the P2SP data manager calls through its
// task. Engine thread only; the streaming server, the posted handlers and the P2SP task call it.
#include "engine/vod/vod_data_manager.h"

#include <string.h>

#include "async/engine_loop.h"
#include "engine/bt/bt_data_manager.h"
#include "engine/connect/connect_manager_query.h"
#include "engine/task/bt_task.h"
#include "engine/task/data_manager.h"
#include "engine/task/p2sp_task.h"
#include "engine/task/task_manager.h"
#include "engine/vod/vod_buffer_pool.h"
#include "engine/vod/vod_dispatch.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/md5.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace {

constexpr u32 kDefaultWindowNumToMove = 5;
constexpr u32 kDefaultMinDownWindow = 2;

// The state shared by the functions here. A record in the registry is in one of three conditions:
// attached (task set), detached but kept for its content (task null, task id set), or free for
// reuse (task null, task id 0). Records leave the registry when the module is uninitialised, not
// when a stream stops, so a loop over it may uninitialise records as it goes.
struct VodModule {
    bool started = false;
    SLAB* record_slab = nullptr;
    SLAB* buffer_slab = nullptr;
    LIST registry;  // VOD_DATA_MANAGER*, in creation order
    // A slot with task id 0 is free. A slot is filled by the first vdm_vod_get_download_position
    // for a task, moved along by that task's reads and emptied by vdm_uninit_data_manager. Its
    // received list belongs to the task's data manager and is borrowed.
    VOD_PLAY_POSITION slots[VOD_PLAY_POSITION_SLOTS] = {};
    u32 window_num_to_move = kDefaultWindowNumToMove;
    u32 min_down_window = kDefaultMinDownWindow;
    // Counts the records made, free ones waiting for reuse included.
    u32 records = 0;
    u32 range_buffers = 0;
};

VodModule g;
u32 g_buffer_time_s = VOD_DEFAULT_BUFFER_TIME_S;  // process-wide

u32 now_ms() {
    u32 now = 0;
    yb_time_ms(&now);
    return now;
}

u32 read_setting(const char* name, u32 fallback) {
    int value = 0;
    // A negative value counts as missing; 0 is accepted as a setting.
    return settings_get_int_item(name, &value) == SUCCESS && value >= 0 ? static_cast<u32>(value) : fallback;
}

VOD_DATA_MANAGER* record_of(LIST_NODE* node) { return static_cast<VOD_DATA_MANAGER*>(node->element); }

VOD_PLAY_POSITION* slot_of(u32 task_id) {
    // Id 0 marks a free slot, so a search for it would hand out an unused slot as a match.
    if (task_id == 0) return nullptr;
    for (VOD_PLAY_POSITION& slot : g.slots)
        if (slot.task_id == task_id) return &slot;
    return nullptr;
}

// The task behind a data manager of the P2SP kind.
TASK* task_of_dm(DATA_MANAGER* dm) {
    return dm != nullptr && dm->owner_task != nullptr ? &dm->owner_task->base : nullptr;
}

VOD_DATA_MANAGER* attached_record_of_dm(DATA_MANAGER* dm) {
    TASK* task = task_of_dm(dm);
    VOD_DATA_MANAGER* record = nullptr;
    if (task == nullptr || vdm_get_vod_data_manager_by_task_id(task->task_id, &record, 1, 0) != SUCCESS) return nullptr;
    // The lookup goes by task id, so the pointer is compared as well: a record attached to a
    // different task object with the same id must not take this data manager's data.
    return record->task == task ? record : nullptr;
}

// The same content under another task id: a kept record whose digest and size are the task's.
// Tasks made without a URL all carry the digest of nothing: that one names no content.
bool same_content(const VOD_DATA_MANAGER* record, TASK* task) {
    if (memcmp(record->task_digest, task->task_key, VOD_DIGEST_SIZE) != 0) return false;
    u8 nothing[VOD_DIGEST_SIZE] = {};
    MD5_CTX md5;
    md5_initialize(&md5);
    md5_finish(&md5, nothing);
    const u8 unset[VOD_DIGEST_SIZE] = {};
    if (memcmp(record->task_digest, nothing, VOD_DIGEST_SIZE) == 0 ||
        memcmp(record->task_digest, unset, VOD_DIGEST_SIZE) == 0)
        return false;
    u64 size = 0;
    // A size of 0 means it is not known, and two unknown sizes do not prove the same content.
    return vdm_task_file_size(task, record->file_index, &size) == SUCCESS && size != 0 && size == record->file_size;
}

// Zeroes the figures except the interrupt counts by duration, which are saved around the memset.
// They therefore carry over when a record is uninitialised and used again; a newly made record
// gets its zeros in take_record.
void clear_figures(VOD_DATA_MANAGER* record) {
    u32 kept[VOD_INTERRUPT_CLASSES];
    memcpy(kept, record->stats.interrupt_by_duration, sizeof kept);
    memset(&record->stats, 0, sizeof record->stats);
    memcpy(record->stats.interrupt_by_duration, kept, sizeof kept);
}

void vdm_init_data_manager(VOD_DATA_MANAGER* record, TASK* task, u32 file_index);
int take_record(TASK* task, u32 file_index, VOD_DATA_MANAGER** out);
void on_task_deleted(TASK* task);
int p2sp_task_of(u32 task_id, TASK** out);
int p2sp_query_of(u32 task_id, u32* out, TASK** task, VOD_DATA_MANAGER** record);
bool streamed_kind(const TASK* task);
void report_bt_stop(VOD_DATA_MANAGER* record, TASK* task);
int find_or_take_record(TASK* task, u32 file_index, VOD_DATA_MANAGER** out);

}  // namespace

// ---- module ----

int init_vod_data_manager_module(void) {
    if (g.started) return SUCCESS;
    g.window_num_to_move = read_setting("vod.window_num_to_move", kDefaultWindowNumToMove);
    g.min_down_window = read_setting("vod.min_down_window", kDefaultMinDownWindow);
    int ret = mpool_create_slab(sizeof(VOD_DATA_MANAGER), VOD_PLAY_POSITION_SLOTS, 0, &g.record_slab);
    if (ret == SUCCESS) ret = mpool_create_slab(sizeof(VOD_RANGE_BUFFER), VOD_POOL_DEFAULT_UNITS, 0, &g.buffer_slab);
    if (ret == SUCCESS) ret = vdm_data_buffer_init();
    // Either slab may be missing at this point, depending on which step failed. Both pointers end
    // up null, so a later init starts from the same state as the first one.
    if (ret != SUCCESS) {
        if (g.record_slab != nullptr) mpool_destory_slab(g.record_slab);
        if (g.buffer_slab != nullptr) mpool_destory_slab(g.buffer_slab);
        g.record_slab = g.buffer_slab = nullptr;
        return yb_pass_up(ret);
    }
    list_init(&g.registry);
    memset(g.slots, 0, sizeof g.slots);
    g.records = g.range_buffers = 0;
    vdm_reset_dispatch_state();
    cm_set_vod_task_num_handler(vdm_get_vod_task_num);
    tm_register_deletet_task_notice(on_task_deleted);
    // Set last, because the other entry points take this flag as proof that the slabs, the
    // registry and the pool are ready.
    g.started = true;
    return SUCCESS;
}

int uninit_vod_data_manager_module(void) {
    if (!g.started) return SUCCESS;
    // Uninitialising comes before freeing: it cancels the timers, answers waiting readers and
    // drops the range buffers, which needs the records, the buffer slab and the pool still in
    // place.
    for (LIST_NODE* n = g.registry.next; n != &g.registry; n = n->next) vdm_uninit_data_manager(record_of(n), 0);
    while (list_size(&g.registry) != 0) {
        void* element = nullptr;
        list_pop(&g.registry, &element);
        mpool_free_slip(g.record_slab, element);
    }
    memset(g.slots, 0, sizeof g.slots);
    cm_set_vod_task_num_handler(nullptr);
    tm_unregister_deletet_task_notice(on_task_deleted);
    g.started = false;
    // A read still in flight writes into the pool's memory: the last one to complete gives it back.
    if (vdm_reads_in_flight() == 0) vdm_data_buffer_uninit();
    else vdm_release_pool_after_reads();
    mpool_destory_slab(g.record_slab);
    mpool_destory_slab(g.buffer_slab);
    g.record_slab = g.buffer_slab = nullptr;
    g.records = 0;
    return SUCCESS;
}

int vdm_module_is_started(void) { return g.started ? 1 : 0; }

u32 vdm_window_num_to_move(void) { return g.window_num_to_move; }
u32 vdm_min_down_window(void) { return g.min_down_window; }

// Hands out a zeroed descriptor and counts it. The pool memory that will hold the data is a
// separate matter, both here and in vdm_release_range_buffer, which frees the descriptor alone.
int vdm_take_range_buffer(VOD_RANGE_BUFFER** out) {
    int ret = mpool_take_record(g.buffer_slab, out);
    if (ret != SUCCESS) return ret;
    memset(*out, 0, sizeof **out);
    g.range_buffers++;
    return SUCCESS;
}

void vdm_release_range_buffer(VOD_RANGE_BUFFER* buffer) {
    if (buffer == nullptr) return;
    mpool_free_slip(g.buffer_slab, buffer);
    g.range_buffers--;
}

// ---- buffer ----

int vdm_vod_malloc_vod_buffer(void) {
    if (!g.started) return VOD_ERR_NO_RECORD;
    if (vdm_is_buffer_alloced()) return VOD_ERR_BUFFER_HELD;
    // The reset goes first, so that no free list still points into an extent held earlier and the
    // limits match the buffer size now set.
    vdm_reset_data_buffer_pool();
    return vdm_get_buffer_from_os();
}

int vdm_vod_free_vod_buffer(void) {
    if (!g.started) return VOD_ERR_NO_RECORD;
    // An attached record may place data in the extent at its next dispatch, and a read in flight
    // is still writing into it, so either one blocks the release.
    if (vdm_any_record_attached() || vdm_reads_in_flight() != 0) return VOD_ERR_BUFFER_IN_USE;
    // Records kept for their content hold buffers of this memory: they lose their cache with it.
    for (LIST_NODE* n = g.registry.next; n != &g.registry; n = n->next) vdm_drop_range_buffers(record_of(n), nullptr, 0);
    // The free lists are linked through the extent's memory and must be emptied before it goes.
    vdm_reset_data_buffer_pool();
    return vdm_free_buffer_to_os();
}

int vdm_vod_set_buffer_time(u32 seconds) { return vdm_set_buffer_time_len(seconds); }

int vdm_set_buffer_time_len(u32 seconds) {
    // A time outside the limits is ignored without an error: the old value stays and the caller
    // still gets SUCCESS.
    if (seconds >= VOD_MIN_BUFFER_TIME_S && seconds <= VOD_MAX_BUFFER_TIME_S) g_buffer_time_s = seconds;
    return SUCCESS;
}

u32 vdm_get_buffer_time_len(void) { return g_buffer_time_s; }

// ---- records ----

// Attached only: the first record of the task id that has its task. Otherwise a record of the id
// with its task; else a detached record kept for that id, or for the same content under another
// id (same_content). With attach and an existing task, a detached record found is attached to it,
// starts its streaming clock, is dispatched at once and gets its 30-ms timer.
int vdm_get_vod_data_manager_by_task_id(u32 task_id, VOD_DATA_MANAGER** out, int attached_only, int attach) {
    if (out != nullptr) *out = nullptr;
    if (!g.started || list_size(&g.registry) == 0 || out == nullptr) return VOD_ERR_NO_RECORD;
    for (LIST_NODE* n = g.registry.next; n != &g.registry; n = n->next) {
        VOD_DATA_MANAGER* r = record_of(n);
        if (r->task_id == task_id && r->task != nullptr) {
            *out = r;
            return SUCCESS;
        }
    }
    if (attached_only) return VOD_ERR_NO_RECORD;
    TASK* task = nullptr;
    // A missing task is no error here. vdm_vod_stop_task relies on this to find the record kept
    // for a task that has already been deleted.
    if (tm_get_task_by_id(task_id, &task) != SUCCESS) task = nullptr;
    VOD_DATA_MANAGER* found = nullptr;
    for (LIST_NODE* n = g.registry.next; n != &g.registry && found == nullptr; n = n->next) {
        VOD_DATA_MANAGER* r = record_of(n);
        // Records with task id 0 are free and hold no content, so they are passed over even when
        // the caller asks for id 0.
        if (r->task != nullptr || r->task_id == 0) continue;
        // The id alone is enough for a match; the content is compared when the ids differ, and
        // that needs a live task. The first match in creation order is taken.
        if (r->task_id == task_id || (task != nullptr && same_content(r, task))) found = r;
    }
    if (found == nullptr) return VOD_ERR_NO_RECORD;
    *out = found;
    // The record is already in *out here. A caller that did not ask to attach gets it with its
    // task still null, and the same holds when taking the memory below fails, so the result must
    // be checked before the record is used as attached.
    if (task == nullptr || !attach) return SUCCESS;
    // Its memory may have been given back meanwhile.
    if (!vdm_is_buffer_alloced()) {
        // This also resets the pool, which is harmless to records: the buffers of the former
        // extent were dropped when vdm_vod_free_vod_buffer gave it back.
        int ret = vdm_vod_malloc_vod_buffer();
        if (ret != SUCCESS) return ret;
    }
    // The task and its id are set before the dispatch, which works on the attached record. The id
    // may change here, when the record was kept for the same content under another task.
    found->task = task;
    found->task_id = task_id;
    found->streaming_start_ms = now_ms();
    found->streaming_started = 1;
    vdm_period_dispatch(found, 1);
    return vdm_start_dispatch_timer(found);
}

// Detaches a record from its task. With keep, the task id, digest, size, bitrate and cached ranges
// survive, so that vdm_get_vod_data_manager_by_task_id can find the content again. Without it they
// are cleared and the record becomes free for take_record. The record itself stays in the registry
// either way.
void vdm_uninit_data_manager(VOD_DATA_MANAGER* record, int keep) {
    if (record == nullptr) return;
    if (record->timer_id != 0) {
        cancel_timer(record->timer_id);
        record->timer_id = 0;
    }
    // The replaced reader hears of it last, once the record is consistent again.
    const bool answer = record->read_pending != 0;
    VOD_READ_CALLBACK callback = record->read_callback;
    void* user = record->read_user;
    u8* buffer = record->read_buffer;
    record->read_pending = 0;
    record->read_user = nullptr;
    record->read_callback = nullptr;
    // Copied because the branch without keep sets the record's id to 0, while the slot still has
    // to be found by the old id.
    const u32 task_id = record->task_id;
    if (keep) {
        vdm_drop_range_buffers(record, nullptr, 1);
    } else {
        record->emergency_window = {0, 0};
        vdm_drop_range_buffers(record, nullptr, 0);
        range_list_clear(&record->cached_ranges);
        range_list_clear(&record->index_ranges);
        record->task_id = 0;
        memset(record->task_digest, 0, sizeof record->task_digest);
        record->file_size = 0;
        record->bitrate = 0;
    }
    range_list_clear(&record->waiting_ranges);
    VOD_PLAY_POSITION* slot = slot_of(task_id);
    // Emptying the slot frees it for another task and drops its pointer to the received list,
    // which belongs to the task's data manager.
    if (slot != nullptr) *slot = VOD_PLAY_POSITION{};
    record->task = nullptr;
    record->play_state = VOD_PLAY_PLAYING;
    record->state_change_ms = now_ms();
    record->file_index = 0;
    record->interrupted = 0;
    record->streaming_started = 0;
    record->streaming_start_ms = 0;
    clear_figures(record);
    if (answer && callback != nullptr) callback(VOD_ERR_READ_REPLACED, 0, buffer, 0, user);
}

// Confirms that the record's task still exists before handing it out. The stored pointer is
// compared with what the task manager finds under the id and is not followed, so a pointer to a
// deleted task is harmless here.
TASK* vdm_record_task(VOD_DATA_MANAGER* record) {
    if (record == nullptr || record->task == nullptr) return nullptr;
    TASK* task = nullptr;
    if (tm_get_task_by_id(record->task_id, &task) != SUCCESS || task != record->task) return nullptr;
    return task;
}

int vdm_any_record_attached(void) {
    if (!g.started) return 0;
    for (LIST_NODE* n = g.registry.next; n != &g.registry; n = n->next)
        if (record_of(n)->task != nullptr) return 1;
    return 0;
}

void vdm_get_play_stats(const VOD_DATA_MANAGER* record, VOD_PLAY_STATS* out) {
    memset(out, 0, sizeof *out);
    if (record == nullptr) return;
    const VOD_PLAY_FIGURES& s = record->stats;
    u32* v = out->values;
    // Whole seconds, rounded down: 59,999 ms give 59. A record that is not streaming reports 0.
    v[0] = record->streaming_started ? yb_time_elapsed(record->streaming_start_ms, now_ms()) / 1000 : 0;
    v[1] = s.first_buffering_s;
    v[2] = s.interrupt_count;
    v[3] = s.interrupt_shortest_s;
    v[4] = s.interrupt_longest_s;
    // The mean is rounded down and guarded against division by zero: 3 interrupts of 10 s in total
    // give 3.
    v[5] = s.interrupt_count != 0 ? s.interrupt_total_s / s.interrupt_count : 0;
    v[6] = record->bitrate;
    v[7] = s.interrupt_total_s;
    v[8] = s.seek_total_s;
    v[9] = s.seek_count;
    // The counts by duration start at word 10, and word 16 follows them, so a change in the number
    // of classes moves or breaks this layout.
    memcpy(&v[10], s.interrupt_by_duration, sizeof s.interrupt_by_duration);
    v[16] = s.cdn_switch_off_count;
}

VOD_DATA_MANAGER* vdm_first_record(void) {
    return g.started && list_size(&g.registry) != 0 ? record_of(g.registry.next) : nullptr;
}

// Finds the record by walking the registry, so a pointer that is not in it gives null instead of
// being followed. The cost of a full walk over the records therefore grows with the square of
// their number.
VOD_DATA_MANAGER* vdm_next_record(const VOD_DATA_MANAGER* record) {
    if (!g.started) return nullptr;
    for (LIST_NODE* n = g.registry.next; n != &g.registry; n = n->next)
        if (record_of(n) == record) return n->next != &g.registry ? record_of(n->next) : nullptr;
    return nullptr;
}

const VOD_PLAY_POSITION* vdm_play_position_slot(u32 index) {
    return index < VOD_PLAY_POSITION_SLOTS ? &g.slots[index] : nullptr;
}

void vdm_get_module_figures(VDM_MODULE_FIGURES* out) {
    if (out == nullptr) return;
    out->dispatches = vdm_dispatch_count();
    out->records = g.records;
    out->range_buffers = g.range_buffers;
    out->reads_in_flight = vdm_reads_in_flight();
    out->index_head_units = vdm_index_head_units();
}

// ---- reading ----

int vdm_vod_async_read_file(u32 task_id, u32 file_index, u64 position, u64 length, u8* buffer, u32 timeout_ms,
                            VOD_READ_CALLBACK callback, void* user) {
    if (!g.started) return VOD_ERR_NO_RECORD;
    if (callback == nullptr) return ERR_INVALID_ARGUMENT;
    TASK* task = nullptr;
    int ret = tm_get_task_by_id(task_id, &task);
    if (ret != SUCCESS) return ret;
    if (!streamed_kind(task)) return VOD_ERR_WRONG_KIND;
    VOD_DATA_MANAGER* record = nullptr;
    // The record is found, attached or newly taken before the position and length are looked at,
    // so even a read that is then refused can start the task's streaming.
    ret = find_or_take_record(task, file_index, &record);
    if (ret != SUCCESS) return ret;
    VOD_PLAY_POSITION* slot = slot_of(task_id);
    if (slot != nullptr) slot->play_position = position;
    if (record->read_pending) {
        // The user pointer identifies the reader. The same reader asking again while it waits is
        // refused and its first read goes on waiting; a different reader takes over, and the old
        // one is answered with VOD_ERR_READ_REPLACED.
        if (record->read_user == user) return VOD_ERR_SAME_READER;
        vdm_answer_read(record, VOD_ERR_READ_REPLACED, 0);
    }
    u64 size = 0;
    ret = vdm_task_file_size(task, record->file_index, &size);
    if (ret != SUCCESS) return ret;
    // A position below the size is also what keeps the subtraction in the next step from wrapping.
    // For a size of 1,000, a read of 300 bytes at 900 is cut to 100.
    if (length == 0 || size == 0 || position >= size || buffer == nullptr) return VOD_ERR_NOTHING_TO_READ;
    // A read reaching past the end is cut to it: the reader is told how many bytes it got.
    if (length > size - position) length = size - position;
    // The callback reports the byte count as a u32, so a longer read is shortened to what that can
    // hold.
    if (length > 0xFFFFFFFFu) length = 0xFFFFFFFFu;
    const RANGE read_range = pos_length_to_range(position, length, size);

    bool seek = false;
    // Playback goes on when the read starts where the last playback read ended: after 65,536 bytes
    // at 0, a read at 65,536 is no seek. A read elsewhere that lies within the index ranges leaves
    // the play position alone, so a player fetching the file's index does not appear to jump.
    // Other positions move playback and count as a seek.
    if (position == record->play_position + record->play_read_length) {
        record->play_position = position;
        record->play_read_length = length;
    } else if (!range_list_is_include(&record->index_ranges, &read_range)) {
        // Asking again where playback stands is no seek.
        seek = position != record->play_position;
        record->play_position = position;
        record->play_read_length = length;
    }

    const u64 previous_position = record->read_position;
    // vdm_read_is_ready is given the record and not the read itself, so position, length and
    // buffer must be stored before the test.
    record->read_position = position;
    record->read_length = length;
    record->read_buffer = buffer;
    if (vdm_read_is_ready(record, task, size)) {
        vdm_write_data_buffer(record, buffer, position, length);
        // Counted before the callback, which may ask for the next read from inside.
        record->reads_answered++;
        return callback(SUCCESS, 0, buffer, static_cast<u32>(length), user);
    }
    const u32 now = now_ms();
    record->read_start_ms = now;
    // Asking again for the same position keeps the first time, so the wait is measured from when
    // the data was first wanted, while read_start_ms restarts with each attempt. A read at
    // position 0 restarts both.
    if (position != previous_position || position == 0 || !record->first_asked_set) {
        record->first_asked_ms = now;
        record->first_asked_set = 1;
    }
    record->read_timeout_ms = timeout_ms;
    record->read_user = user;
    record->read_callback = callback;
    // Set before the notices and the dispatch, because the dispatch may answer this read before it
    // returns.
    record->read_pending = 1;
    // Reached when the read has to wait: a jump to data that is ready is not recorded as a drag.
    // First buffering applies while no read of this record has been answered.
    if (seek) vdm_on_play_drag(record);
    else if (record->reads_answered == 0) vdm_on_first_buffering(record);
    ret = vdm_period_dispatch(record, 0);
    // A read the dispatch answered is answered, whatever came after: only a read that is still
    // waiting is dropped with the error, and its callback never runs.
    if (ret == SUCCESS || !record->read_pending || record->read_user != user) return SUCCESS;
    record->read_pending = 0;
    record->read_user = nullptr;
    record->read_callback = nullptr;
    return ret;
}

// ---- stop ----

int vdm_vod_stop_task(u32 task_id, u32 keep) {
    if (!g.started) return VOD_ERR_NO_RECORD;
    TASK* task = nullptr;
    // The task may be gone already. Its kept record can still be stopped, but then there is nobody
    // to report to and no mode to switch.
    const bool exists = tm_get_task_by_id(task_id, &task) == SUCCESS;
    BT_DATA_MANAGER* bt = exists ? vdm_task_bt_data_manager(task) : nullptr;
    if (bt != nullptr) {
        // Every record of the task: its sub-file's stop report, the record freed.
        for (LIST_NODE* n = g.registry.next; n != &g.registry; n = n->next) {
            VOD_DATA_MANAGER* record = record_of(n);
            if (record->task_id != task_id) continue;
            report_bt_stop(record, task);
            vdm_uninit_data_manager(record, 0);
            bdm_set_vod_mode(bt, 0);
        }
        // The end time is noted even when the task had no record.
        u32 now = 0;
        if (yb_time(&now) == SUCCESS) task->play_end_time = now;
        return SUCCESS;
    }
    if (exists && task->kind != TASK_KIND_P2SP) return SUCCESS;
    VOD_DATA_MANAGER* record = nullptr;
    // Looks beyond attached records but does not attach, so a kept one can be dropped as well
    // without starting its streaming again.
    int ret = vdm_get_vod_data_manager_by_task_id(task_id, &record, 0, 0);
    if (ret != SUCCESS) return ret;
    if (!exists) {
        vdm_uninit_data_manager(record, static_cast<int>(keep));
        return SUCCESS;
    }
    // The statistics must be read before vdm_uninit_data_manager clears them. A detached record
    // has streaming_started at 0 and so sends no second report.
    if (record->streaming_started) {
        VOD_PLAY_STATS stats;
        vdm_get_play_stats(record, &stats);
        pt_report_vod_stop(reinterpret_cast<P2SP_TASK*>(task), &stats);
    }
    vdm_uninit_data_manager(record, static_cast<int>(keep));
    dm_set_vod_mode(vdm_task_data_manager(task), 0);
    tm_pause_download_except_task(task, 0);
    u32 now = 0;
    if (yb_time(&now) == SUCCESS) task->play_end_time = now;
    return SUCCESS;
}

// ---- queries ----

int vdm_vod_get_download_position(u32 task_id, u64* out) {
    if (!g.started) return VOD_ERR_NO_RECORD;
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    VOD_PLAY_POSITION* slot = slot_of(task_id);
    TASK* task = nullptr;
    if (slot != nullptr) {
        DATA_MANAGER* dm = tm_get_task_by_id(task_id, &task) == SUCCESS ? vdm_task_data_manager(task) : nullptr;
        // The list is fetched again on each call, since the data manager may have gone since the
        // last one. Without it, the play position itself is the answer.
        slot->received = dm != nullptr ? dm_get_recved_range_list(dm) : nullptr;
        *out = slot->received != nullptr ? vdm_range_end_from(slot->received, slot->play_position, slot->file_size)
                                         : slot->play_position;
        return SUCCESS;
    }
    int ret = p2sp_task_of(task_id, &task);
    if (ret != SUCCESS) return ret;
    VOD_DATA_MANAGER* record = nullptr;
    ret = vdm_get_vod_data_manager_by_task_id(task_id, &record, 1, 0);
    if (ret != SUCCESS) return ret;
    DATA_MANAGER* dm = vdm_task_data_manager(task);
    const u64 size = dm_get_file_size(dm);
    if (size == 0) return VOD_ERR_WRONG_KIND;
    for (VOD_PLAY_POSITION& s : g.slots) {
        if (s.task_id != 0) continue;
        slot = &s;
        break;
    }
    // Both slots belong to other tasks.
    if (slot == nullptr) return -1;
    *slot = {task_id, record->play_position, size, dm_get_recved_range_list(dm)};
    *out = vdm_range_end_from(slot->received, slot->play_position, size);
    return SUCCESS;
}

int vdm_vod_get_buffer_percent(u32 task_id, u32* out) {
    TASK* task = nullptr;
    VOD_DATA_MANAGER* record = nullptr;
    int ret = p2sp_query_of(task_id, out, &task, &record);
    // Without an attached record this is SUCCESS with 0 percent, as p2sp_query_of has already set
    // *out.
    if (ret != SUCCESS || record == nullptr) return ret;
    const u64 size = dm_get_file_size(vdm_task_data_manager(task));
    const u32 bps = vdm_size_bps(record->bitrate, size);
    const u64 end = vdm_cached_end(record, record->play_position, size);
    u32 percent = vdm_buffer_percent(end, record->play_position, bps, g_buffer_time_s, size, 0);
    // The first calculation passes 0 as the download position. The real one is fetched when the
    // result goes above 100, as that query may occupy a play-position slot. If the query fails,
    // the first result stands.
    if (percent >= 101) {
        u64 downloaded = 0;
        if (vdm_vod_get_download_position(task_id, &downloaded) == SUCCESS)
            percent = vdm_buffer_percent(end, record->play_position, bps, g_buffer_time_s, size, downloaded);
    }
    *out = percent;
    return SUCCESS;
}

int vdm_vod_get_bitrate(u32 task_id, u32* out) {
    TASK* task = nullptr;
    VOD_DATA_MANAGER* record = nullptr;
    int ret = p2sp_query_of(task_id, out, &task, &record);
    if (ret != SUCCESS || record == nullptr) return ret;
    // An attached record whose bitrate is not known yet gives an error, while a task without an
    // attached record gives SUCCESS and 0.
    if (record->bitrate == 0) return VOD_ERR_NO_BITRATE;
    *out = record->bitrate;
    return SUCCESS;
}

int vdm_vod_is_download_finished(u32 task_id, u32* out) {
    if (!g.started) return VOD_ERR_NO_RECORD;
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    VOD_DATA_MANAGER* record = nullptr;
    int ret = vdm_get_vod_data_manager_by_task_id(task_id, &record, 1, 0);
    if (ret != SUCCESS) return ret;
    TASK* task = vdm_record_task(record);
    if (task == nullptr || task->state == TASK_STATE_FAILED) return VOD_ERR_TASK_FAILED;
    u64 size = 0;
    ret = vdm_task_file_size(task, record->file_index, &size);
    if (ret != SUCCESS) return ret;
    if (size == 0) return VOD_ERR_WRONG_KIND;
    *out = vdm_cached_end(record, record->play_position, size) == size ? 1 : 0;
    return SUCCESS;
}

int vdm_vod_report(u32 task_id, u32 report[VOD_PLAY_STATS_COUNT]) {
    if (!g.started) return VOD_ERR_NO_RECORD;
    if (report == nullptr) return ERR_INVALID_ARGUMENT;
    TASK* task = nullptr;
    int ret = tm_get_task_by_id(task_id, &task);
    if (ret != SUCCESS) return ret;
    // A BitTorrent task gives -1 and any other kind than P2SP gives SUCCESS; in both cases the
    // report is left unwritten.
    if (task->kind == TASK_KIND_BT) return -1;
    if (task->kind != TASK_KIND_P2SP) return SUCCESS;
    VOD_DATA_MANAGER* record = nullptr;
    ret = vdm_get_vod_data_manager_by_task_id(task_id, &record, 1, 0);
    if (ret != SUCCESS) return ret;
    const VOD_PLAY_FIGURES& s = record->stats;
    // The streaming start as a time of the wall clock (seconds since 1970).
    u32 wall = 0;
    yb_time(&wall);
    const u32 streamed_s = yb_time_elapsed(record->streaming_start_ms, now_ms()) / 1000;
    // The wall-clock start is now less the time streamed: 1,000,000 with 120 s streamed gives
    // 999,880. It is 0 when not streaming or when the clock could not be read, as wall then stays
    // 0.
    const u32 words[] = {record->streaming_started && wall > streamed_s ? wall - streamed_s : 0,
                         s.first_buffering_s, s.seek_count, s.seek_total_s, s.seek_longest_s, s.seek_shortest_s,
                         s.interrupt_count, s.interrupt_total_s, s.interrupt_longest_s, s.interrupt_shortest_s};
    // Word 0 is left as the caller set it. The ten words here fill 1 to 10, and the interrupt
    // counts by duration follow from 11.
    memcpy(&report[1], words, sizeof words);
    memcpy(&report[1 + sizeof words / sizeof words[0]], s.interrupt_by_duration, sizeof s.interrupt_by_duration);
    return SUCCESS;
}

// Counts occupied slots, not records, so a task is included after its first
// vdm_vod_get_download_position.
u32 vdm_get_vod_task_num(void) {
    u32 count = 0;
    for (const VOD_PLAY_POSITION& slot : g.slots) count += slot.task_id != 0 ? 1 : 0;
    return count;
}

u32 vdm_get_current_vod_task_id(void) { return g.slots[0].task_id != 0 ? g.slots[0].task_id : g.slots[1].task_id; }

int vdm_set_data_change_callback(u32 task_id, u32 file_index, VDM_DATA_CHANGE_CALLBACK callback, void* user) {
    if (!g.started) return VOD_ERR_NO_RECORD;
    TASK* task = nullptr;
    int ret = tm_get_task_by_id(task_id, &task);
    if (ret != SUCCESS) return ret;
    if (!streamed_kind(task)) return VOD_ERR_WRONG_KIND;
    VOD_DATA_MANAGER* record = nullptr;
    ret = find_or_take_record(task, file_index, &record);
    if (ret != SUCCESS) return ret;
    // Set after the record is found or taken, because vdm_init_data_manager clears the callback.
    // It must be registered again when the record is later initialised afresh, for example for
    // another sub-file.
    record->data_change = callback;
    record->data_change_user = user;
    return SUCCESS;
}

// ---- hooks of the data managers ----

int vdm_dm_get_data_buffer_by_range(DATA_MANAGER* dm, const RANGE* range, LIST* out) {
    VOD_DATA_MANAGER* record = attached_record_of_dm(dm);
    if (record == nullptr) return VOD_ERR_NO_RECORD;
    if (range == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    if (!range_list_is_relevant(&record->cached_ranges, range)) return VOD_ERR_NOT_CACHED;
    int result = SUCCESS;
    // Counted in 64 bits, so that index plus num cannot wrap at the end of the u32 range.
    for (u64 unit = range->index; unit < static_cast<u64>(range->index) + range->num; unit++) {
        VOD_RANGE_BUFFER* b = vdm_find_range_buffer(record, static_cast<u32>(unit));
        if (b == nullptr || b->state != VOD_BUFFER_DATA) {
            result = VOD_ERR_NOT_CACHED;
            continue;
        }
        // A buffer may span several units. Unit 7 in a buffer that starts at unit 5 lies at offset
        // 32,768; if that buffer holds 40,000 bytes, 7,232 are left for the unit.
        const u32 offset = static_cast<u32>(unit - b->range.index) * VOD_POOL_UNIT_SIZE;
        if (offset >= b->data_length) {
            result = VOD_ERR_NOT_CACHED;
            continue;
        }
        const u32 left = b->data_length - offset;
        const u32 bytes = left < static_cast<u32>(VOD_POOL_UNIT_SIZE) ? left : static_cast<u32>(VOD_POOL_UNIT_SIZE);
        const RANGE one = {static_cast<u32>(unit), 1};
        int ret = buffer_list_add(out, &one, b->data + offset, bytes, bytes);
        if (ret != SUCCESS) return ret;
    }
    return result;
}

// Copies freshly received units into the record's cache. It walks the buffer unit by unit, since
// one delivery can hold units that are wanted next to others that are not.
int vdm_dm_notify_buffer_recved(DATA_MANAGER* dm, const RANGE_DATA_BUFFER* buffer) {
    VOD_DATA_MANAGER* record = attached_record_of_dm(dm);
    if (record == nullptr) return VOD_ERR_NO_RECORD;
    if (buffer == nullptr || buffer->buffer == nullptr) return ERR_INVALID_ARGUMENT;
    const u64 size = dm_get_file_size(dm);
    for (u32 i = 0; i < buffer->range.num; i++) {
        const u32 unit = buffer->range.index + i;
        const u64 offset = static_cast<u64>(i) * VOD_POOL_UNIT_SIZE;
        if (offset >= buffer->data_length) break;
        const RANGE one = {unit, 1};
        // Only what the record keeps: everything else would be dropped at the next dispatch.
        const RANGE head = vdm_index_head_range(record, size);
        const bool wanted = range_is_overlap(&record->buffering_window, &one) ||
                            range_list_is_relevant(&record->index_ranges, &one) || range_is_overlap(&head, &one);
        // A unit already cached or still being waited for is skipped, so that it does not get a
        // second buffer.
        if (!wanted || range_list_is_relevant(&record->cached_ranges, &one) ||
            range_list_is_relevant(&record->waiting_ranges, &one))
            continue;
        const u64 unit_bytes = range_to_length(&one, size);
        // The file's last unit may be short and is complete with fewer bytes. Of 20,000 bytes
        // received from the start of a larger file, unit 0 is cached and the 3,616 bytes of unit 1
        // are not.
        const u64 have = buffer->data_length - offset;
        if (unit_bytes == 0 || have < unit_bytes) continue;  // only whole units are cached
        // A unit that cannot be cached ends the loop, but the data manager still gets SUCCESS.
        if (vdm_cache_unit(record, unit, buffer->buffer + offset, static_cast<u32>(unit_bytes)) != SUCCESS) break;
    }
    return SUCCESS;
}

int vdm_dm_notify_check_error_by_range(DATA_MANAGER* dm, const RANGE* range) {
    VOD_DATA_MANAGER* record = attached_record_of_dm(dm);
    if (record == nullptr) return VOD_ERR_NO_RECORD;
    if (range == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE_LIST dropped;
    range_list_init(&dropped);
    range_list_add_range(&dropped, range, nullptr, nullptr);
    RANGE_LIST overlap;
    range_list_init(&overlap);
    // The overlap is measured before the buffers are dropped, as the count is of cached units that
    // turned out bad.
    get_range_list_overlap_list(&record->cached_ranges, &dropped, &overlap);
    record->check_error_units += range_list_get_total_num(&overlap);
    range_list_clear(&overlap);
    range_list_clear(&dropped);
    vdm_drop_range_buffers(record, range, 0);
    // Dispatches now instead of leaving the gap until the next timer tick.
    vdm_period_dispatch(record, 1);
    return SUCCESS;
}

int vdm_dm_notify_flush_finished(u32 task_id) {
    VOD_DATA_MANAGER* record = nullptr;
    int ret = vdm_get_vod_data_manager_by_task_id(task_id, &record, 1, 0);
    if (ret != SUCCESS) return ret;
    u64 size = 0;
    if (vdm_task_file_size(record->task, record->file_index, &size) != SUCCESS) return SUCCESS;
    // The end is measured from the latest read, so it can fall after a jump back. With 500,000
    // notified, an end of 200,000 is not announced; the callback runs again once the end passes
    // 500,000.
    const u64 end = vdm_cached_end(record, record->read_position, size);
    if (end <= record->last_notified_end) return SUCCESS;
    if (record->data_change != nullptr) record->data_change(record->data_change_user, record, end);
    // Moved on even without a callback: one registered later hears of further growth, not of data
    // that was already there.
    record->last_notified_end = end;
    return SUCCESS;
}

namespace {

// Binds a free record to a task and resets its state for a new stream. A waiting read is simply
// forgotten here, so a record in use must go through vdm_uninit_data_manager first, which answers
// the reader and cancels the timer.
void vdm_init_data_manager(VOD_DATA_MANAGER* record, TASK* task, u32 file_index) {
    record->task = task;
    record->task_id = task->task_id;
    memcpy(record->task_digest, task->task_key, VOD_DIGEST_SIZE);
    record->file_index = file_index;
    // The result of the size query is not looked at: a size that cannot be had yet stays 0, which
    // same_content treats as unknown.
    record->file_size = 0;
    vdm_task_file_size(task, file_index, &record->file_size);
    vdm_drop_range_buffers(record, nullptr, 0);
    range_list_clear(&record->cached_ranges);
    range_list_clear(&record->index_ranges);
    range_list_clear(&record->waiting_ranges);
    record->emergency_window = record->buffering_window = {0, 0};
    record->play_position = record->play_read_length = 0;
    record->cdn_mode = 0;
    record->data_change = nullptr;
    record->data_change_user = nullptr;
    record->last_notified_end = 0;
    record->bitrate = 0;
    record->read_pending = 0;
    record->read_position = record->read_length = 0;
    record->first_asked_set = 0;
    record->interrupted = 0;
    const u32 now = now_ms();
    record->resume_ms = now;
    record->resume_position = 0;
    record->play_state = VOD_PLAY_PLAYING;
    record->state_change_ms = now;
    record->streaming_start_ms = now;
    record->streaming_started = 1;
    record->reads_answered = 0;
    record->check_error_units = 0;
    clear_figures(record);
    vdm_start_dispatch_timer(record);
}

// The first free record (no task, no task id), else a new one; initialised for the task, the
// pool's memory taken, then the streaming of any other task stopped.
int take_record(TASK* task, u32 file_index, VOD_DATA_MANAGER** out) {
    VOD_DATA_MANAGER* record = nullptr;
    for (LIST_NODE* n = g.registry.next; n != &g.registry; n = n->next) {
        // Both conditions are needed: a record with an id but no task is being kept for its
        // content.
        if (record_of(n)->task == nullptr && record_of(n)->task_id == 0) {
            record = record_of(n);
            break;
        }
    }
    if (record == nullptr) {
        int ret = mpool_take_record(g.record_slab, &record);
        if (ret != SUCCESS) return ret;
        // Done once per record. Later uses rely on the lists being valid and clear them instead of
        // initialising them again.
        memset(record, 0, sizeof *record);
        list_init(&record->buffer_list);
        range_list_init(&record->cached_ranges);
        range_list_init(&record->index_ranges);
        range_list_init(&record->waiting_ranges);
        record->play_state = VOD_PLAY_PLAYING;
        ret = list_push(&g.registry, record);
        if (ret != SUCCESS) {
            mpool_free_slip(g.record_slab, record);
            return yb_pass_up(ret);
        }
        g.records++;
    }
    // If the memory cannot be had, a record just made stays in the registry with no task and id 0,
    // and the next call picks it up.
    if (!vdm_is_buffer_alloced()) {
        int ret = vdm_vod_malloc_vod_buffer();
        if (ret != SUCCESS) return ret;
    }
    vdm_init_data_manager(record, task, file_index);
    VOD_DATA_MANAGER* again = nullptr;
    if (vdm_get_vod_data_manager_by_task_id(task->task_id, &again, 1, 0) != SUCCESS) return VOD_ERR_NO_RECORD;
    BT_DATA_MANAGER* bt = vdm_task_bt_data_manager(task);
    if (bt != nullptr) bdm_set_vod_mode(bt, 1);
    for (LIST_NODE* n = g.registry.next; n != &g.registry; n = n->next) {
        VOD_DATA_MANAGER* other = record_of(n);
        // Looks for a record bound to another task id, a detached one included. Stopping it
        // without keep drops its cache, which leaves the pool to the new stream. The task's own
        // records are passed over.
        if (other == record || other->task_id == 0 || other->task_id == task->task_id) continue;
        vdm_vod_stop_task(other->task_id, 0);
        break;
    }
    *out = again;
    return SUCCESS;
}

bool streamed_kind(const TASK* task) { return task->kind == TASK_KIND_P2SP || task->kind == TASK_KIND_BT; }

// A BitTorrent sub-file's stop report with the record's play statistics, sent by the streaming path.
void report_bt_stop(VOD_DATA_MANAGER* record, TASK* task) {
    VOD_PLAY_STATS stats;
    vdm_get_play_stats(record, &stats);
    bt_report_sub_file_stop(task, record->file_index, &stats, 1);
}

// The task's attached record, else one taken for it. A BitTorrent task's record playing another
// sub-file reports that one's stop and starts afresh on this one.
int find_or_take_record(TASK* task, u32 file_index, VOD_DATA_MANAGER** out) {
    VOD_DATA_MANAGER* record = nullptr;
    // With attach set, a record kept for the same content is taken over together with its cache.
    // The pointer is compared too, so a record attached to another task object under this id is
    // not used.
    if (vdm_get_vod_data_manager_by_task_id(task->task_id, &record, 0, 1) != SUCCESS || record->task != task)
        return take_record(task, file_index, out);
    BT_DATA_MANAGER* bt = vdm_task_bt_data_manager(task);
    if (bt != nullptr && record->file_index != file_index) {
        // The report needs the old sub-file index and statistics, so it precedes the uninit. That
        // call answers a waiting reader, and the init then clears the data-change callback.
        report_bt_stop(record, task);
        vdm_uninit_data_manager(record, 0);
        vdm_init_data_manager(record, task, file_index);
        bdm_set_vod_mode(bt, 1);
    }
    *out = record;
    return SUCCESS;
}

// A deleted task's records keep their cache for the same content under a new task.
void on_task_deleted(TASK* task) {
    if (!g.started || task == nullptr) return;
    for (LIST_NODE* n = g.registry.next; n != &g.registry; n = n->next)
        if (record_of(n)->task == task) vdm_uninit_data_manager(record_of(n), 1);
}

// The queries' checks: the task exists, has not failed and is a P2SP task.
int p2sp_task_of(u32 task_id, TASK** out) {
    int ret = tm_get_task_by_id(task_id, out);
    if (ret != SUCCESS) return ret;
    if ((*out)->state == TASK_STATE_FAILED) return VOD_ERR_TASK_FAILED;
    if ((*out)->kind != TASK_KIND_P2SP) return VOD_ERR_WRONG_KIND;
    return SUCCESS;
}

// The u32 queries' common start: the module runs, the task is a live P2SP task; *out is 0 and
// *record null when the task has no attached record.
int p2sp_query_of(u32 task_id, u32* out, TASK** task, VOD_DATA_MANAGER** record) {
    if (!g.started) return VOD_ERR_NO_RECORD;
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = p2sp_task_of(task_id, task);
    if (ret != SUCCESS) return ret;
    *out = 0;
    // A missing record does not change the result, so callers must test *record before they use
    // it.
    if (vdm_get_vod_data_manager_by_task_id(task_id, record, 1, 0) != SUCCESS) *record = nullptr;
    return SUCCESS;
}

}  // namespace
