// BT upload readers: the request entry, the read managers with their disk parts and retry timer,
// clearing and teardown. Engine thread.

#include "engine/bt/bt_pipe_reader.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "async/engine_loop.h"
#include "engine/bt/bt_data_manager.h"
#include "engine/bt/bt_errors.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Fills a requester's buffer with a torrent byte range, from the memory caches first and from disk
// after. The request entry turns the range into per-file records, checks them, and lets make_parts
// copy what is cached and queue a disk part for each other unit. If parts remain, a manager takes
// them over and drive works through them one at a time; reader_result and on_retry_timer note what
// happened in the manager and re-enter drive. finish ends a running manager, so no pointer to it
// may be used after a call that can reach finish. init_bpr has to create both pools before the
// first request.
constexpr u64 kUnit = DATA_UNIT_SIZE;
constexpr u32 kManagerHint = 16;
constexpr u32 kPartHint = 32;

enum ManagerState : u32 {
    STATE_NEXT = 0,     // the next disk part is due
    STATE_WAITING = 1,  // the current part's unit is not on disk yet (or no buffer): the timer tries again
    // A read was started and its result has not been taken in yet. In this state clear only marks
    // the manager, because the reader still has a result to deliver to it.
    STATE_READING = 2,
};

SLAB* g_managers = nullptr;
SLAB* g_parts = nullptr;
// Goes up once a manager is filed in a read list and down in finish, so a manager whose filing
// failed is never counted.
u32 g_live = 0;

int read_unit(void* dm, u32 file_index, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback, void* user);
int add_data(void* user, const u8* data, u32 length);
void reader_result(void* user, int code, u32 delivered);
int on_retry_timer(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
void drive(BT_PIPE_READ_MANAGER* m);
int try_current(BT_PIPE_READ_MANAGER* m);
void finish(BT_PIPE_READ_MANAGER* m, int code);
void clear(BT_PIPE_READ_MANAGER* m);
int make_parts(BT_DATA_MANAGER* dm, const BT_RANGE* range, u8* buffer, LIST* records, LIST* parts, u64* disk);

}  // namespace

// ---- pools ----

int init_bpr(void) {
    // A pool that already exists is kept, so a second call does no harm. If either creation fails,
    // both pools are dropped and the module is back in its uninitialised state.
    int ret = SUCCESS;
    if (g_managers == nullptr) ret = mpool_create_slab(sizeof(BT_PIPE_READ_MANAGER), kManagerHint, 0, &g_managers);
    if (ret == SUCCESS && g_parts == nullptr) ret = mpool_create_slab(sizeof(BPR_DISK_PART), kPartHint, 0, &g_parts);
    if (ret != SUCCESS) uninit_bpr();
    return yb_pass_up(ret);
}

int uninit_bpr(void) {
    if (g_parts != nullptr) mpool_destory_slab(g_parts);
    if (g_managers != nullptr) mpool_destory_slab(g_managers);
    g_parts = nullptr;
    g_managers = nullptr;
    return SUCCESS;
}

u32 bprm_live_count(void) { return g_live; }

// ---- the request ----

int bdm_bt_pipe_read_data_buffer(BT_DATA_MANAGER* dm, BT_RANGE* range, u8* buffer, u32 buffer_length,
                                 BDM_PIPE_READ_CALLBACK callback, void* user) {
    if (dm == nullptr || range == nullptr || buffer == nullptr || callback == nullptr) return ERR_INVALID_ARGUMENT;
    // Since the length is at most buffer_length, a u32, the later casts of range->length to u32
    // lose nothing.
    if (dm->status == BDM_STATUS_CLOSED || range->length == 0 || range->length > buffer_length) return -1;
    LIST records;
    list_init(&records);
    int ret = brs_bt_range_to_read_range_info_list(&dm->range_switch, range, &records);
    // The records need no release here: the range switch empties the list itself when it fails
    // partway.
    if (ret != SUCCESS) return ret;
    if (list_size(&records) == 0) return -1;
    if (list_size(&records) > 1) bdm_read_range_info_list_reorder(&records);
    // Only what a sub-file BT peers may read holds, and only units it has received: anything else
    // would never come, or come from data a hub vouched for instead of the torrent.
    for (LIST_NODE* n = records.next; n != &records && ret == SUCCESS; n = n->next) {
        const auto* record = static_cast<const READ_RANGE_INFO*>(n->element);
        const RANGE units = {record->first_unit, record->unit_count};
        if (record->not_wanted || bfm_range_is_can_read(&dm->file_manager, record->file_index) != 1 ||
            bfm_range_is_recv(&dm->file_manager, record->file_index, &units) != 1)
            ret = -1;
    }
    LIST parts;
    list_init(&parts);
    u64 disk = 0;
    if (ret == SUCCESS) ret = make_parts(dm, range, buffer, &records, &parts, &disk);
    brs_release_read_range_info_list(&records);
    // A failure inside make_parts leaves the parts queued so far in the list, so they are given
    // back here. Bytes already copied from the caches stay in the buffer, which is still the
    // requester's.
    if (ret != SUCCESS) {
        bpr_release_parts(&parts);
        return ret;
    }
    // No part means that every byte came from the caches. The callback then runs before this
    // function returns, so the caller must be ready for it during the call.
    if (list_size(&parts) == 0) {
        callback(user, range, buffer, SUCCESS, static_cast<u32>(range->length));
        return SUCCESS;
    }
    ret = bdm_read_file_data_to_buffer(dm, range, buffer, range->length, disk, callback, user, &parts);
    // The parts are still in this list only if no manager took them over. Later read errors do not
    // show up here; they arrive through the callback.
    if (ret != SUCCESS) bpr_release_parts(&parts);
    return ret;
}

int bdm_read_range_info_list_reorder(LIST* records) {
    if (records == nullptr) return ERR_INVALID_ARGUMENT;
    std::vector<READ_RANGE_INFO*> sorted;
    for (LIST_NODE* n = records->next; n != records; n = n->next)
        sorted.push_back(static_cast<READ_RANGE_INFO*>(n->element));
    // Only the element pointers are rearranged; the list nodes stay where they are. The order
    // decides which disk part is read first, not where bytes land, since make_parts computes each
    // destination from the torrent offset.
    std::stable_sort(sorted.begin(), sorted.end(), [](const READ_RANGE_INFO* a, const READ_RANGE_INFO* b) {
        if (a->file_index != b->file_index) return a->file_index < b->file_index;
        if (a->offset != b->offset) return a->offset < b->offset;
        return a->length < b->length;
    });
    size_t i = 0;
    for (LIST_NODE* n = records->next; n != records; n = n->next) n->element = sorted[i++];
    return SUCCESS;
}

u32 bdm_read_cache_data_to_buffer(BT_DATA_MANAGER* dm, u32 file_index, u32 unit, u32 offset, u8* out, u32 room) {
    LIST cached;
    list_init(&cached);
    const RANGE one = {unit, 1};
    u32 copied = 0;
    if (bfm_get_sub_file_cache_data(&dm->file_manager, file_index, &one, &cached) == SUCCESS) {
        for (LIST_NODE* n = cached.next; n != &cached; n = n->next) {
            const auto* node = static_cast<const RANGE_DATA_BUFFER*>(n->element);
            if (node->buffer == nullptr || node->range.index > unit ||
                static_cast<u64>(node->range.index) + node->range.num <= unit)
                continue;
            // Position of the wanted byte inside the cached buffer, which may start at an earlier
            // unit. For a buffer of units 4 to 6, unit 5 and offset 10, it is one unit plus 10
            // bytes. A buffer filled only up to that point yields 0 bytes.
            const u64 at = static_cast<u64>(unit - node->range.index) * kUnit + offset;
            if (at < node->data_length) {
                copied = static_cast<u32>(std::min<u64>(room, node->data_length - at));
                memcpy(out, node->buffer + at, copied);
            }
            break;  // the first buffer holding the unit
        }
    }
    list_clear(&cached);  // the nodes only: the buffers stay the sub-file's
    return copied;
}

int bdm_read_file_data_to_buffer(BT_DATA_MANAGER* dm, BT_RANGE* range, u8* buffer, u64 length, u64 disk_bytes,
                                 BDM_PIPE_READ_CALLBACK callback, void* user, LIST* parts) {
    if (dm == nullptr || parts == nullptr || callback == nullptr) return ERR_INVALID_ARGUMENT;
    BT_PIPE_READ_MANAGER* m = nullptr;
    int ret = mpool_take_record(g_managers, &m);
    if (ret != SUCCESS) return ret;
    // The loop depends on the zeroed fields: no timer, not driving, not cleared and no result
    // pending.
    memset(m, 0, sizeof *m);
    ret = list_push(&dm->read_list, m);
    if (ret != SUCCESS) {
        mpool_free_slip(g_managers, m);
        return yb_pass_up(ret);
    }
    g_live++;
    m->buffer = buffer;
    m->disk_total = disk_bytes;
    m->length = length;
    m->range = range;
    m->dm = dm;
    m->callback = callback;
    m->user = user;
    list_init(&m->parts);
    // The swap with an empty list hands over all parts in one step, with no allocation that could
    // fail, and leaves the caller's list empty.
    list_swap(&m->parts, parts);
    m->pipe_reader.owner = m;
    bdr_init(&m->pipe_reader.reader, &dm->range_switch, read_unit, dm, add_data, reader_result, &m->pipe_reader);
    m->state = STATE_NEXT;
    // drive may run to the end and free the manager before it returns, so m is not touched again,
    // and success is returned even if the first read failed.
    drive(m);
    return SUCCESS;
}

int bdm_bt_pipe_clear_read_data_buffer(BT_DATA_MANAGER* dm, void* user) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    // The matches are collected first because clear can reach finish, which erases nodes from the
    // very list being walked.
    std::vector<BT_PIPE_READ_MANAGER*> mine;
    for (LIST_NODE* n = dm->read_list.next; n != &dm->read_list; n = n->next) {
        auto* m = static_cast<BT_PIPE_READ_MANAGER*>(n->element);
        if (m->user == user) mine.push_back(m);
    }
    for (BT_PIPE_READ_MANAGER* m : mine) clear(m);
    return SUCCESS;
}

int bprm_uninit_list(LIST* read_list) {
    if (read_list == nullptr) return ERR_INVALID_ARGUMENT;
    // Each pass takes the front manager, and finish erases it from the list, so the loop ends.
    // With cleared set, finish frees the lent buffer and range and makes no callback.
    while (list_size(read_list) != 0) {
        auto* m = static_cast<BT_PIPE_READ_MANAGER*>(read_list->next->element);
        m->cleared = 1;
        bdr_uninit(&m->pipe_reader.reader);  // a read in flight frees its buffer when it comes back
        finish(m, SUCCESS);
    }
    return SUCCESS;
}

int bpr_release_parts(LIST* parts) {
    if (parts == nullptr) return ERR_INVALID_ARGUMENT;
    void* element = nullptr;
    while (list_size(parts) != 0 && list_pop(parts, &element) == SUCCESS) mpool_free_slip(g_parts, element);
    return SUCCESS;
}

namespace {

// One disk part per uncached unit of the records (in their order); cached bytes copied at once.
int make_parts(BT_DATA_MANAGER* dm, const BT_RANGE* range, u8* buffer, LIST* records, LIST* parts, u64* disk) {
    const BT_RANGE_SWITCH* sw = &dm->range_switch;
    for (LIST_NODE* n = records->next; n != records; n = n->next) {
        const auto* record = static_cast<const READ_RANGE_INFO*>(n->element);
        const u64 file_start = sw->entries[record->file_index].offset;
        u64 position = record->offset;  // in the sub-file
        u64 left = record->length;
        for (u64 unit = record->first_unit; left > 0; ++unit) {
            // Only the first unit of a record can start inside a unit; for later ones this is 0.
            // With a unit of 10 bytes, position 15 and 12 bytes left, the slices are 5 bytes of
            // unit 1 and then 7 bytes of unit 2.
            const u32 inside = static_cast<u32>(position - unit * kUnit);
            const u32 take = static_cast<u32>(std::min<u64>(kUnit - inside, left));
            u8* destination = buffer + static_cast<size_t>(file_start + position - range->offset);
            const RANGE one = {static_cast<u32>(unit), 1};
            // The cache must deliver the whole slice. If it gives fewer bytes, the slice becomes a
            // disk part and the read writes over the partial copy from its start.
            const bool cached = bfm_range_is_cached(&dm->file_manager, record->file_index, &one) == 1 &&
                                bdm_read_cache_data_to_buffer(dm, record->file_index, one.index, inside, destination,
                                                              take) == take;
            if (!cached) {
                BPR_DISK_PART* part = nullptr;
                int ret = mpool_take_record(g_parts, &part);
                if (ret != SUCCESS) return ret;
                *part = BPR_DISK_PART{destination, {file_start + position, take}, record->file_index, one};
                ret = list_push(parts, part);
                if (ret != SUCCESS) {
                    mpool_free_slip(g_parts, part);
                    return yb_pass_up(ret);
                }
                *disk += take;
            }
            position += take;
            left -= take;
        }
    }
    return SUCCESS;
}

// ---- the data reader's functions ----

int read_unit(void* dm, u32 file_index, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback, void* user) {
    return bdm_asyn_read_data_buffer(static_cast<BT_DATA_MANAGER*>(dm), request, callback, user, file_index);
}

int add_data(void* user, const u8* data, u32 length) {
    auto* pr = static_cast<BT_PIPE_READER*>(user);
    // The inner min keeps the subtraction from wrapping below zero. With 1000 bytes expected and
    // 900 copied, a delivery of 300 is cut to 100, so nothing is written behind the part's place
    // in the buffer.
    const u32 room = pr->expected - std::min(pr->copied, pr->expected);
    const u32 take = std::min(length, room);
    memcpy(pr->destination + pr->copied, data, take);
    pr->copied += take;
    return SUCCESS;
}

void reader_result(void* user, int code, u32 delivered) {
    auto* pr = static_cast<BT_PIPE_READER*>(user);
    BT_PIPE_READ_MANAGER* m = pr->owner;
    // A read that reports success but delivers too little counts as failed: 4000 of 5000 expected
    // bytes give BDR_ERR_READ_FAILED, with the 4000 still counted in result_bytes.
    const bool complete = code == SUCCESS && delivered == pr->expected;
    m->result_code = complete ? static_cast<int>(SUCCESS) : code != SUCCESS ? code : static_cast<int>(BDR_ERR_READ_FAILED);
    m->result_bytes = std::min(delivered, pr->expected);
    m->result_pending = 1;
    // If the result arrives while drive is still starting the read, this call returns at once and
    // the running loop picks up result_pending.
    drive(m);
}

int on_retry_timer(MSG_INFO* info, int result, i16, u32, u32) {
    if (result == MSG_CANCELLED) return SUCCESS;  // the manager may be gone
    auto* m = static_cast<BT_PIPE_READ_MANAGER*>(info->user);
    m->timer_fired = 1;
    drive(m);
    return SUCCESS;
}

// ---- the manager's loop ----

// Reads, waits, or ends; ends are its last act (the manager is freed).
void drive(BT_PIPE_READ_MANAGER* m) {
    // Keeps the loop from nesting. A read that completes inside try_current would otherwise
    // re-enter here and could free the manager under the outer loop.
    if (m->driving) return;
    m->driving = 1;
    for (;;) {
        if (m->result_pending) {
            m->result_pending = 0;
            // Added before the error check, so that the bytes of a failed part also count in what
            // finish reports.
            m->disk_read += m->result_bytes;
            if (m->result_code != SUCCESS) {
                m->driving = 0;
                finish(m, m->result_code);
                return;
            }
            m->state = STATE_NEXT;
        }
        int ret = SUCCESS;
        if (m->state == STATE_NEXT) {
            // The result of a read that was in flight when clear came leads here, and a cleared
            // manager ends without starting its remaining parts.
            if (m->cleared || list_size(&m->parts) == 0) {
                m->driving = 0;
                finish(m, SUCCESS);
                return;
            }
            void* element = nullptr;
            list_pop(&m->parts, &element);
            auto* part = static_cast<BPR_DISK_PART*>(element);
            BT_PIPE_READER* pr = &m->pipe_reader;
            pr->destination = part->destination;
            pr->expected = static_cast<u32>(part->bytes.length);
            pr->copied = 0;
            pr->pending = part->bytes;
            pr->started = 0;
            pr->file_index = part->file_index;
            pr->unit = part->unit;
            // All that a retry needs was copied into the reader above, so the record can go back
            // to its pool before the read starts.
            mpool_free_slip(g_parts, part);
            ret = try_current(m);
        } else if (m->state == STATE_WAITING && m->timer_fired) {
            m->timer_fired = 0;
            if (m->cleared) {
                m->driving = 0;
                finish(m, SUCCESS);
                return;
            }
            ret = try_current(m);
        } else {
            break;  // a read is out, or the timer has not fired
        }
        if (ret == SUCCESS) {
            m->state = STATE_READING;
            // The retry timer belongs to the part that was waiting; left running, it would go on
            // firing during the read.
            if (m->timer != 0) cancel_timer(m->timer);
            m->timer = 0;
            continue;  // the read may be back already
        }
        if (ret == BPR_ERR_NOT_WRITTEN || ret == BDR_ERR_NO_BUFFER) {
            m->state = STATE_WAITING;
            // The timer repeats, so a further failed try keeps the one already running. If none
            // can be started, nothing would wake the manager again, and the request ends with the
            // error of the try.
            if (m->timer == 0 &&
                start_timer(on_retry_timer, MSG_NOTICE_FOREVER, BPRM_RETRY_MS, 0, m, &m->timer) != SUCCESS) {
                m->timer = 0;
                m->driving = 0;
                finish(m, ret);
                return;
            }
            break;
        }
        m->driving = 0;
        finish(m, ret);
        return;
    }
    m->driving = 0;
}

// The current part: its unit must still be the sub-file's and on disk before its read starts.
int try_current(BT_PIPE_READ_MANAGER* m) {
    BT_PIPE_READER* pr = &m->pipe_reader;
    BT_FILE_MANAGER* fm = &m->dm->file_manager;
    // This test comes before the disk test: a unit that is no longer received ends the request
    // with -1, while one that is received but not written is worth waiting for.
    if (m->dm->status == BDM_STATUS_CLOSED || bfm_range_is_recv(fm, pr->file_index, &pr->unit) != 1) return -1;
    if (bfm_range_is_write(fm, pr->file_index, &pr->unit) != 1) return BPR_ERR_NOT_WRITTEN;
    const int ret = bdr_read_bt_range(&pr->reader, &pr->pending);
    if (ret == SUCCESS) pr->started = 1;
    return ret;
}

void clear(BT_PIPE_READ_MANAGER* m) {
    m->cleared = 1;
    if (m->driving || m->state == STATE_READING) return;  // ends with its read
    finish(m, SUCCESS);
}

void finish(BT_PIPE_READ_MANAGER* m, int code) {
    if (m->timer != 0) cancel_timer(m->timer);
    m->timer = 0;
    bpr_release_parts(&m->parts);
    bdr_uninit(&m->pipe_reader.reader);
    LIST* list = &m->dm->read_list;
    for (LIST_NODE* n = list->next; n != list; n = n->next) {
        if (n->element != m) continue;
        list_erase(list, n);
        break;
    }
    const bool cleared = m->cleared != 0;
    BT_RANGE* range = m->range;
    u8* buffer = m->buffer;
    BDM_PIPE_READ_CALLBACK callback = m->callback;
    void* user = m->user;
    // Bytes from the caches plus bytes read from disk. For a request of 40000 bytes with 16384 on
    // disk, a failure before any disk byte gives 23616, and a full read gives 40000.
    const u64 bytes = m->length - std::min(m->disk_total, m->length) + m->disk_read;
    // What the callback needs was copied out above. The manager is freed and out of the list
    // before the callback runs, so the requester may issue a new request from inside it.
    mpool_free_slip(g_managers, m);
    g_live--;
    if (cleared) {
        // Its requester is gone: what it lent goes with the request.
        yb_free(buffer);
        yb_free(range);
        return;
    }
    callback(user, range, buffer, code, static_cast<u32>(std::min<u64>(bytes, 0xFFFFFFFFu)));
}

}  // namespace
