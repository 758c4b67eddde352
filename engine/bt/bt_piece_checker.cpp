// BT piece checker: the piece queue, the one hash job and its reads, the verdicts and the timer.
// Engine thread.
//
// The check loop runs unit by unit; a read that completes inside the call that asked for it (the
// file manager ends reads of a file without descriptor at once) only moves the job on, and the
// loop that is already on the stack takes it from there.

#include "engine/bt/bt_piece_checker.h"

#include <string.h>

#include <algorithm>

#include "async/engine_loop.h"
#include "engine/bt/bt_errors.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Units are the step of all reads, temp-file writes and cache look-ups here, while hashes run over
// byte ranges. A piece need not begin or end on a unit edge, so the code keeps converting between
// the two.
constexpr u32 kUnit = DATA_UNIT_SIZE;

// The queue stores the piece index in the element pointer itself, so nothing is allocated per
// entry and clearing the list frees nothing else. Piece 0 becomes a null element, which is a valid
// entry and not a sign of an empty queue.
void* as_element(u32 piece) { return reinterpret_cast<void*>(static_cast<uintptr_t>(piece)); }
u32 as_piece(const void* element) { return static_cast<u32>(reinterpret_cast<uintptr_t>(element)); }

const BT_DATA_OWNER_OPS& ops_of(const BT_PIECE_CHECKER* checker) { return *checker->owner.ops; }
void* dm_of(const BT_PIECE_CHECKER* checker) { return checker->owner.data_manager; }

int on_timer(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
int on_kick(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
int tmp_write_done(void* user, const RANGE* unit, int result);
int tmp_read_done(void* user, RANGE_DATA_BUFFER* request, int result);
int sub_file_read_done(TMP_FILE* file, void* user, RANGE_DATA_BUFFER* buffer, int result, u32 length);
void run(BT_PIECE_CHECKER* checker);
bool take_next_piece(BT_PIECE_CHECKER* checker);
void step(PIECE_HASH_JOB* job);
void finish_read(PIECE_HASH_JOB* job, int result, u32 length);
void verify(PIECE_HASH_JOB* job);
void drop_reads(PIECE_HASH_JOB* job);
void free_job(PIECE_HASH_JOB* job);
void remove_queued_overlapping(BT_PIECE_CHECKER* checker, const RANGE* units);

}  // namespace

// ---- life ----

int bt_init_piece_checker(BT_PIECE_CHECKER* checker, const BT_DATA_OWNER* owner, const BT_RANGE_SWITCH* sw,
                          const u8* piece_hashes, u32 hashes_len, const char* root, const char* tmp_dir,
                          const char* tmp_name) {
    if (checker == nullptr || owner == nullptr || owner->ops == nullptr || sw == nullptr || sw->entries == nullptr ||
        piece_hashes == nullptr || root == nullptr || tmp_dir == nullptr || tmp_name == nullptr)
        return ERR_INVALID_ARGUMENT;
    // Every piece index the switch can name must have its 20 bytes.
    if (static_cast<u64>(hashes_len) != static_cast<u64>(sw->piece_count) * BT_PIECE_HASH_SIZE)
        return ERR_INVALID_ARGUMENT;
    // Zeroing first gives later code its start values: no job, no timers and all stream slots
    // unused.
    memset(checker, 0, sizeof *checker);
    // The owner struct is copied, but its ops table and data manager, like the range switch and
    // the piece hashes below, are kept as pointers. They must stay valid for as long as the
    // checker uses them.
    checker->owner = *owner;
    checker->range_switch = sw;
    checker->piece_hashes = piece_hashes;
    range_list_init(&checker->need_download);
    range_list_init(&checker->need_check);
    list_init(&checker->piece_queue);
    int ret = bt_init_tmp_file(&checker->tmp_file, root, tmp_dir, tmp_name);
    if (ret != SUCCESS) return ret;
    // The timer carries the raw checker pointer, so the checker must stay at this address until it
    // is torn down. It is started last, which leaves only the temp file to undo when it fails.
    ret = start_timer(on_timer, MSG_NOTICE_FOREVER, BT_CHECKER_TIMER_MS, 0, checker, &checker->timer);
    if (ret != SUCCESS) {
        checker->timer = 0;
        bt_uninit_tmp_file(&checker->tmp_file);
        return ret;
    }
    return SUCCESS;
}

// Returns what closing the temp file gave. The job is detached before that close, because the
// close can complete queued reads at once and finish_read must then find the job without a
// checker.
int bt_uninit_piece_checker(BT_PIECE_CHECKER* checker) {
    if (checker == nullptr) return SUCCESS;
    PIECE_HASH_JOB* job = checker->job;
    checker->job = nullptr;
    if (job != nullptr) {
        // A read that is still out writes into the job's buffer, so the job can't be freed yet.
        // With its checker pointer cleared, finish_read frees it when the read ends and touches
        // nothing else.
        if (job->state == PIECE_JOB_READING)
            job->checker = nullptr;  // its read comes back (the temp file's queued ones at once, below)
        else
            free_job(job);
    }
    list_clear(&checker->piece_queue);
    range_list_clear(&checker->need_download);
    range_list_clear(&checker->need_check);
    const int closing = bt_uninit_tmp_file(&checker->tmp_file);
    if (checker->timer != 0) cancel_timer(checker->timer);
    checker->timer = 0;
    if (checker->kick != 0) cancel_timer(checker->kick);
    checker->kick = 0;
    checker->piece_hashes = nullptr;
    return closing;
}

// ---- ranges ----

int bt_checker_add_need_check_file(BT_PIECE_CHECKER* checker, u32 file_index) {
    if (checker == nullptr) return ERR_INVALID_ARGUMENT;
    const BT_RANGE_SWITCH* sw = checker->range_switch;
    if (file_index >= sw->file_count) return TP_ERR_FILE_INDEX;
    const BT_RANGE_SWITCH_ENTRY& entry = sw->entries[file_index];
    int ret = SUCCESS;
    // An empty file has no bytes to check and so adds no units, but it still goes through
    // bt_add_tmp_file below.
    if (entry.size != 0) {
        const BT_RANGE bytes = {entry.offset, entry.size};
        RANGE units;
        ret = brs_bt_range_to_extra_padding_range(sw, &bytes, &units);
        if (ret == SUCCESS) ret = range_list_add_range(&checker->need_check, &units, nullptr, nullptr);
    }
    if (ret == SUCCESS) ret = bt_add_tmp_file(&checker->tmp_file.tmp_ranges, file_index, sw);
    if (ret != SUCCESS) return ret;
    // Added to, never replaced: units of a boundary piece that failed its check stay wanted.
    RANGE_LIST missing;
    range_list_init(&missing);
    ret = bt_get_tmp_file_need_donwload_range_list(&checker->tmp_file, &missing);
    if (ret == SUCCESS) ret = range_list_add_range_list(&checker->need_download, &missing);
    range_list_clear(&missing);
    return ret;
}

// Taking units out is enough to cancel queued work: take_next_piece skips a popped piece whose
// units no longer touch need_check.
int bt_checker_erase_need_check_range(BT_PIECE_CHECKER* checker, const RANGE* range) {
    if (checker == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    return range_list_delete_range(&checker->need_check, range, nullptr, nullptr);
}

// Takes data for temp-file ranges only and writes it one unit at a time. With 2.5 units of data, a
// range of 5 units gives two full writes and one half-unit write, then stops at i = 3; the last
// two units stay as they were in need_download.
int bt_checker_put_data(BT_PIECE_CHECKER* checker, const RANGE* range, const u8* data, u32 data_length, u32) {
    if (checker == nullptr || range == nullptr || data == nullptr) return ERR_INVALID_ARGUMENT;
    if (range->num == 0 || !bt_is_tmp_file_range(&checker->tmp_file, range)) return BT_CHECKER_ERR_NOT_TMP;
    for (u32 i = 0; i < range->num; ++i) {
        const u64 offset = static_cast<u64>(i) * kUnit;
        if (offset >= data_length) break;
        const u32 length = static_cast<u32>(std::min<u64>(kUnit, data_length - offset));
        const RANGE unit = {range->index + i, 1};
        // Out of need_download first: a write that fails at once puts it back from its callback.
        range_list_delete_range(&checker->need_download, &unit, nullptr, nullptr);
        const int ret = bt_write_tmp_file(&checker->tmp_file, &unit, data + offset, length, tmp_write_done, checker);
        // Only the refused unit goes back. Earlier units already have their writes under way, and
        // later ones were never taken out.
        if (ret != SUCCESS) {
            range_list_add_range(&checker->need_download, &unit, nullptr, nullptr);
            return ret;
        }
    }
    return SUCCESS;
}

namespace {

// The used flag must be tested along with the number, since a dropped slot keeps its old piece
// number.
BT_PIECE_STREAM* find_stream(BT_PIECE_CHECKER* checker, u32 piece) {
    for (BT_PIECE_STREAM& stream : checker->streams)
        if (stream.used != 0 && stream.piece == piece) return &stream;
    return nullptr;
}

// Gives the first unused slot, else the one fed longest ago. A piece that loses its slot this way
// is not lost: without a complete stream, take_next_piece builds a list of reads for it.
BT_PIECE_STREAM* free_stream_slot(BT_PIECE_CHECKER* checker) {
    BT_PIECE_STREAM* oldest = &checker->streams[0];
    for (BT_PIECE_STREAM& stream : checker->streams) {
        if (stream.used == 0) return &stream;
        if (stream.last_fed < oldest->last_fed) oldest = &stream;
    }
    return oldest;
}

void drop_stream(BT_PIECE_CHECKER* checker, u32 piece) {
    BT_PIECE_STREAM* stream = find_stream(checker, piece);
    if (stream != nullptr) stream->used = 0;
}

// Bytes [offset, offset + length) of one piece; true when some were hashed.
bool stream_piece(BT_PIECE_CHECKER* checker, u32 piece, u32 offset, const u8* data, u32 length) {
    BT_PIECE_STREAM* stream = find_stream(checker, piece);
    if (stream == nullptr) {
        // SHA-1 takes bytes strictly in order, so a stream can begin only at the piece's first
        // byte. Data from the middle of an unknown piece is left for the read-back.
        if (offset != 0) return false;
        stream = free_stream_slot(checker);
        stream->used = 1;
        stream->piece = piece;
        stream->hashed = 0;
        sha1_initialize(&stream->sha1);
    }
    if (offset > stream->hashed) {  // a gap: this piece is read back
        stream->used = 0;
        return false;
    }
    // An overlap is skipped and just the new tail is hashed. With 100 bytes hashed, data at offset
    // 60 of length 70 gives seen = 40, so 30 bytes from data + 40 are added and hashed becomes
    // 130.
    const u32 seen = stream->hashed - offset;
    if (seen >= length) return false;  // a second copy of bytes already hashed
    sha1_update(&stream->sha1, data + seen, length - seen);
    stream->hashed = offset + length;
    // The counter grows with each feed and serves as a clock for choosing the slot to give up in
    // free_stream_slot.
    stream->last_fed = ++checker->feeds;
    return true;
}

}  // namespace

// Hashes arriving data straight from memory, so that a piece received in order needs no reads at
// its check. The first byte of data must be the first byte of range. Gives 1 when at least some
// bytes went into a stream, and 0 also for bad arguments.
int bt_checker_stream_data(BT_PIECE_CHECKER* checker, const RANGE* range, const u8* data, u32 data_length) {
    if (checker == nullptr || range == nullptr || data == nullptr) return 0;
    const BT_RANGE_SWITCH* sw = checker->range_switch;
    BT_RANGE bytes{};
    if (sw->piece_length == 0 || brs_padding_range_to_bt_range(sw, range, &bytes) != SUCCESS) return 0;
    u64 at = bytes.offset;
    // The shorter of the range's real bytes and the data given sets the end, so neither a short
    // buffer nor a range reaching past the content is overrun.
    const u64 end = at + std::min<u64>(bytes.length, data_length);
    const u8* from = data;
    bool hashed = false;
    while (at < end) {
        // Cuts the data at piece edges. With a piece length of 100, bytes 250 to 420 become offset
        // 50 of piece 2 (50 bytes), all of piece 3, and the first 20 bytes of piece 4.
        const u32 piece = static_cast<u32>(at / sw->piece_length);
        const u64 piece_start = static_cast<u64>(piece) * sw->piece_length;
        const u64 piece_end = std::min<u64>(piece_start + sw->piece_length, sw->total_size);
        const u32 take = static_cast<u32>(std::min<u64>(end, piece_end) - at);
        // When at has reached total_size, piece_end equals it and no progress is possible; without
        // this the loop would not end.
        if (take == 0) break;
        hashed |= stream_piece(checker, piece, static_cast<u32>(at - piece_start), from, take);
        at += take;
        from += take;
    }
    return hashed ? 1 : 0;
}

// Saves the streams with their hash states and the feed counter by value. Restoring puts all slots
// back, so any feed or drop made between the two calls is undone as well.
void bt_checker_mark_streams(const BT_PIECE_CHECKER* checker, BT_CHECKER_STREAMS_MARK* mark) {
    mark->feeds = checker->feeds;
    memcpy(mark->streams, checker->streams, sizeof mark->streams);
}

void bt_checker_restore_streams(BT_PIECE_CHECKER* checker, const BT_CHECKER_STREAMS_MARK* mark) {
    // The counter goes back together with the slots, because the slots' last_fed values are
    // compared on its scale.
    checker->feeds = mark->feeds;
    memcpy(checker->streams, mark->streams, sizeof checker->streams);
}

void bt_checker_drop_streams(BT_PIECE_CHECKER* checker, const RANGE* range) {
    if (checker == nullptr || range == nullptr) return;
    u32 first = 0, last = 0;
    if (brs_range_to_extra_piece(checker->range_switch, range, &first, &last) != SUCCESS) return;
    // Both ends are included. The 64-bit counter lets the loop end even when last is the highest
    // 32-bit value, where a 32-bit one would wrap to 0.
    for (u64 piece = first; piece <= last; ++piece) drop_stream(checker, static_cast<u32>(piece));
}

// Queues the pieces that range touches, provided they still need a check and all their units are
// there. A piece may be queued more than once; take_next_piece tests need_check again when it pops
// one.
int bt_checker_recv_range(BT_PIECE_CHECKER* checker, const RANGE* range) {
    if (checker == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    const BT_RANGE_SWITCH* sw = checker->range_switch;
    u32 first = 0, last = 0;
    int ret = brs_range_to_extra_piece(sw, range, &first, &last);
    if (ret != SUCCESS) return ret;
    for (u64 piece = first; piece <= last; ++piece) {
        RANGE units;
        if (brs_piece_to_extra_padding_range(sw, static_cast<u32>(piece), &units) != SUCCESS) continue;
        if (!range_list_is_relevant(&checker->need_check, &units)) continue;
        // The temp file answers for a piece stored there, the data manager for the others. For the
        // data manager, received need not mean written; step() deals with that difference.
        const bool ready = bt_is_tmp_file_range(&checker->tmp_file, &units)
                               ? bt_is_tmp_range_valid(&checker->tmp_file, &units) == 1
                               : ops_of(checker).range_is_received(dm_of(checker), &units) == 1;
        if (!ready) continue;
        ret = list_push(&checker->piece_queue, as_element(static_cast<u32>(piece)));
        if (ret != SUCCESS) return ret;
        // Not from here: the caller is inside its own bookkeeping, which a verdict calls back into.
        if (checker->kick == 0) ret = start_timer(on_kick, 1, 0, 0, checker, &checker->kick);
        if (ret != SUCCESS) checker->kick = 0;  // the periodic timer starts it then
    }
    return SUCCESS;
}

int bt_checker_read_tmp_file(BT_PIECE_CHECKER* checker, RANGE_DATA_BUFFER* request, BT_TMP_READ_CALLBACK callback,
                             void* user) {
    if (checker == nullptr || request == nullptr) return ERR_INVALID_ARGUMENT;
    return bt_read_tmp_file(&checker->tmp_file, &request->range, request, callback, user);
}

int bt_checker_get_tmp_file_valid_range(BT_PIECE_CHECKER* checker, RANGE_LIST* out) {
    if (checker == nullptr) return ERR_INVALID_ARGUMENT;
    return bt_tmp_file_get_valid_range_list(&checker->tmp_file, out);
}

int bt_checker_get_need_download_range(BT_PIECE_CHECKER* checker, RANGE_LIST* out) {
    if (checker == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    return range_list_cp_range_list(&checker->need_download, out);
}

int bt_checker_del_tmp_file(BT_PIECE_CHECKER* checker) {
    if (checker == nullptr) return ERR_INVALID_ARGUMENT;
    return bt_tmp_file_set_del_flag(&checker->tmp_file);
}

int bt_checker_handle_timeout(BT_PIECE_CHECKER* checker) {
    if (checker == nullptr) return ERR_INVALID_ARGUMENT;
    PIECE_HASH_JOB* job = checker->job;
    // run() leaves a waiting job alone, so this is where it gets another try. step() then looks at
    // the same unit again and returns to waiting if it is still neither cached nor written.
    if (job != nullptr && job->state == PIECE_JOB_WAITING) {
        job->waiting_for_write = 0;
        job->state = PIECE_JOB_RUNNING;
    }
    run(checker);
    return SUCCESS;
}

namespace {

int on_timer(MSG_INFO* info, int result, i16, u32, u32) {
    // The cancel of the teardown comes when the checker may be gone.
    if (result == MSG_CANCELLED) return SUCCESS;
    auto* checker = static_cast<BT_PIECE_CHECKER*>(info->user);
    checker->timer_fires++;
    return bt_checker_handle_timeout(checker);
}

int on_kick(MSG_INFO* info, int result, i16, u32, u32) {
    if (result == MSG_CANCELLED) return SUCCESS;  // at the teardown, when the checker may be gone
    auto* checker = static_cast<BT_PIECE_CHECKER*>(info->user);
    // Cleared before the loop runs, so that a piece queued from a verdict's callback can start a
    // new kick.
    checker->kick = 0;
    run(checker);
    return SUCCESS;
}

int tmp_write_done(void* user, const RANGE* unit, int result) {
    auto* checker = static_cast<BT_PIECE_CHECKER*>(user);
    if (result != SUCCESS) {
        bt_checker_drop_streams(checker, unit);  // the unit is fetched again: its piece is read back
        return range_list_add_range(&checker->need_download, unit, nullptr, nullptr);
    }
    // The owner hears of the written unit before bt_checker_recv_range looks for pieces that this
    // unit has made complete.
    ops_of(checker).notify_tmp_range_write_ok(dm_of(checker), unit);
    return bt_checker_recv_range(checker, unit);
}

// ---- the check loop ----

void run(BT_PIECE_CHECKER* checker) {
    // Reads that complete at once and owner callbacks can lead back here while the loop is on the
    // stack. Returning keeps the loop single, and it keeps the job alive for step(), which still
    // looks at job->state after the nested call; an idle job is freed only when the outer loop
    // ends.
    if (checker->running) return;
    checker->running = 1;
    for (;;) {
        PIECE_HASH_JOB* job = checker->job;
        // An idle job is reused for the next piece, so its unit buffer is allocated once for a run
        // of pieces.
        if (job == nullptr || job->state == PIECE_JOB_IDLE) {
            if (!take_next_piece(checker)) break;
            continue;
        }
        if (job->state != PIECE_JOB_RUNNING) break;  // reading, or waiting for a write
        step(job);
    }
    checker->running = 0;
    PIECE_HASH_JOB* job = checker->job;
    // A job that is reading or waiting stays in place; a later run() goes on from its state.
    if (job != nullptr && job->state == PIECE_JOB_IDLE) {
        free_job(job);
        checker->job = nullptr;
    }
}

int alloc_job(PIECE_HASH_JOB** out) {
    void* block = nullptr;
    void* buffer = nullptr;
    int ret = yb_malloc(sizeof(PIECE_HASH_JOB), &block);
    // One unit of buffer is enough because step() asks for a single unit at a time.
    if (ret == SUCCESS) ret = yb_malloc(kUnit, &buffer);
    if (ret != SUCCESS) {
        yb_free(block);
        return ret;
    }
    auto* job = static_cast<PIECE_HASH_JOB*>(block);
    memset(job, 0, sizeof *job);
    list_init(&job->reads);
    job->request.buffer = static_cast<u8*>(buffer);
    job->request.buffer_length = kUnit;
    *out = job;
    return SUCCESS;
}

// Pops pieces until one still touches need_check and sets the job up for it.
bool take_next_piece(BT_PIECE_CHECKER* checker) {
    const BT_RANGE_SWITCH* sw = checker->range_switch;
    while (list_size(&checker->piece_queue) != 0) {
        void* element = nullptr;
        list_pop(&checker->piece_queue, &element);
        const u32 piece = as_piece(element);
        RANGE units;
        if (brs_piece_to_extra_padding_range(sw, piece, &units) != SUCCESS) continue;
        // need_check may have shrunk since the piece was queued, for instance after an earlier
        // check of the same piece.
        if (!range_list_is_relevant(&checker->need_check, &units)) continue;
        if (checker->job == nullptr && alloc_job(&checker->job) != SUCCESS) {
            checker->job = nullptr;
            list_insert(&checker->piece_queue, element, checker->piece_queue.next);  // tried again later
            return false;
        }
        PIECE_HASH_JOB* job = checker->job;
        // The job may be a reused one, so any records left from a piece that could not be set up
        // must go before new ones are added.
        drop_reads(job);
        job->checker = checker;
        job->piece_index = piece;
        job->units = units;
        job->from_tmp_file = bt_is_tmp_file_range(&checker->tmp_file, &units) ? 1 : 0;
        job->waiting_for_write = 0;
        job->read_failed = 0;
        sha1_initialize(&job->sha1);
        const u64 start = static_cast<u64>(piece) * sw->piece_length;
        // The last piece may be short: with 250 bytes in all and a piece length of 100, piece 2
        // starts at 200 and has min(100, 50) = 50 bytes.
        const BT_RANGE bytes = {start, std::min<u64>(sw->piece_length, sw->total_size - start)};
        BT_PIECE_STREAM* stream = find_stream(checker, piece);
        // Only a stream that covers the whole piece counts. A partial one is ignored and the piece
        // is read from its first byte, with the fresh hash state set above.
        job->streamed = stream != nullptr && stream->hashed == bytes.length ? 1 : 0;
        if (job->streamed)
            job->sha1 = stream->sha1;  // no reads: the next step gives the verdict
        else if (brs_bt_range_to_read_range_info_list(sw, &bytes, &job->reads) != SUCCESS)
            continue;
        job->state = PIECE_JOB_RUNNING;
        return true;
    }
    return false;
}

// The list must not be empty: its next pointer would then lead back to the list head, which holds
// no record.
READ_RANGE_INFO* head_record(PIECE_HASH_JOB* job) { return static_cast<READ_RANGE_INFO*>(job->reads.next->element); }

// The bytes of the record's current unit that belong to the piece: from `inner` inside the unit.
u32 piece_bytes_of_unit(const READ_RANGE_INFO* record, u32* inner) {
    *inner = static_cast<u32>(record->offset - static_cast<u64>(record->first_unit) * kUnit);
    return static_cast<u32>(std::min<u64>(kUnit - *inner, record->length));
}

// The record's current unit is hashed: on to the next unit, the record dropped once used up.
void advance(PIECE_HASH_JOB* job, READ_RANGE_INFO* record, u32 taken) {
    record->offset += taken;
    record->length -= taken;
    // The last unit of a file can be shorter than kUnit; taking the smaller value stops the
    // unsigned count from wrapping below 0.
    record->unit_bytes -= std::min<u64>(record->unit_bytes, kUnit);
    record->first_unit += 1;
    if (record->unit_count > 0) record->unit_count -= 1;
    if (record->length != 0) return;
    list_erase(&job->reads, job->reads.next);
    brs_release_read_range_info(record);
}

// Hashes the current unit straight from the sub-file's memory cache; false when it is not there whole.
bool hash_cached(PIECE_HASH_JOB* job, READ_RANGE_INFO* record) {
    BT_PIECE_CHECKER* checker = job->checker;
    const RANGE unit = {record->first_unit, 1};
    LIST buffers;
    list_init(&buffers);
    bool hashed = false;
    if (ops_of(checker).get_cache_buffers(dm_of(checker), record->file_index, &unit, &buffers) == SUCCESS) {
        u32 inner = 0;
        const u32 take = piece_bytes_of_unit(record, &inner);
        for (LIST_NODE* n = buffers.next; n != &buffers && !hashed; n = n->next) {
            const auto* node = static_cast<const RANGE_DATA_BUFFER*>(n->element);
            // A buffer may span several units, so this looks for the one that holds the wanted
            // unit. The sum is made in 64 bits so that a range near the top of the index space
            // can't wrap.
            if (node->range.index > unit.index || static_cast<u64>(node->range.index) + node->range.num <= unit.index)
                continue;
            // For a buffer starting at unit 4, unit 6 begins 2 units into it. A buffer whose data
            // ends before the needed bytes do is passed over, and the search goes on.
            const u64 at = static_cast<u64>(unit.index - node->range.index) * kUnit + inner;
            if (at + take > node->data_length) continue;
            sha1_update(&job->sha1, node->buffer + at, take);
            hashed = true;
            advance(job, record, take);
        }
    }
    list_clear(&buffers);  // the nodes only: the buffers stay the sub-file's
    return hashed;
}

// Ends the piece without a verdict. The owner is not told and need_check keeps the units, so
// bt_checker_recv_range can queue the piece again.
void fail_piece(PIECE_HASH_JOB* job) {
    drop_reads(job);
    job->state = PIECE_JOB_IDLE;  // queued again when more of its data arrives
}

// One unit of the job: hashed from memory, or a read asked for, or a wait; the verdict at the end.
void step(PIECE_HASH_JOB* job) {
    BT_PIECE_CHECKER* checker = job->checker;
    if (list_size(&job->reads) == 0) {
        verify(job);
        job->state = PIECE_JOB_IDLE;
        return;
    }
    READ_RANGE_INFO* record = head_record(job);
    if (job->from_tmp_file) {
        u32 padding_start = 0;
        brs_get_file_p2sp_pos(checker->range_switch, record->file_index, &padding_start);
        // Records count units within their file, while the temp file is addressed by units of the
        // whole task. A file starting at unit 40 with first_unit 3 is read at unit 43.
        job->request.range = RANGE{padding_start + record->first_unit, 1};
        job->request.data_length = kUnit;
        // Set before the read is asked for, because the callback may run inside the call and
        // finish_read ignores a job that is not READING.
        job->state = PIECE_JOB_READING;
        const int ret = bt_read_tmp_file(&checker->tmp_file, &job->request.range, &job->request, tmp_read_done, job);
        // If the callback has already run, the state is no longer READING and the result has been
        // dealt with. Failing the piece here is meant for a refused read that had no callback.
        if (ret != SUCCESS && job->state == PIECE_JOB_READING) fail_piece(job);
        return;
    }
    const RANGE unit = {record->first_unit, 1};
    void* dm = dm_of(checker);
    // Memory comes first, as it saves a read and also works for data not yet on disk. When the
    // cache can't give the unit whole, the code goes on to the written test below.
    if (ops_of(checker).range_is_cached(dm, record->file_index, &unit) == 1 && hash_cached(job, record)) return;
    // The unit is received but not yet in the file, so a read could return old bytes. The job
    // keeps its hash state and its place until bt_checker_handle_timeout resumes it.
    if (ops_of(checker).range_is_written(dm, record->file_index, &unit) != 1) {
        job->waiting_for_write = 1;
        job->state = PIECE_JOB_WAITING;
        return;
    }
    job->request.range = unit;
    // A file's last unit may be short, so the request asks only for the bytes that the file has
    // there.
    job->request.data_length = static_cast<u32>(std::min<u64>(record->unit_bytes, kUnit));
    job->state = PIECE_JOB_READING;
    const int ret = ops_of(checker).read_sub_file(dm, record->file_index, &job->request, sub_file_read_done, job);
    if (ret != SUCCESS && job->state == PIECE_JOB_READING) fail_piece(job);
}

int tmp_read_done(void* user, RANGE_DATA_BUFFER*, int result) {
    // The temp file's callback brings no byte count, so a successful read is taken as a full unit.
    finish_read(static_cast<PIECE_HASH_JOB*>(user), result, kUnit);
    return SUCCESS;
}

int sub_file_read_done(TMP_FILE*, void* user, RANGE_DATA_BUFFER*, int result, u32 length) {
    finish_read(static_cast<PIECE_HASH_JOB*>(user), result, length);
    return SUCCESS;
}

void finish_read(PIECE_HASH_JOB* job, int result, u32 length) {
    BT_PIECE_CHECKER* checker = job->checker;
    if (checker == nullptr) {  // torn down while the read was out
        free_job(job);
        return;
    }
    if (job->state != PIECE_JOB_READING || list_size(&job->reads) == 0) return;
    READ_RANGE_INFO* record = head_record(job);
    u32 inner = 0;
    const u32 take = piece_bytes_of_unit(record, &inner);
    // The read must reach the end of the piece's bytes in this unit. With inner 100 and take 400,
    // a length of 499 fails, as hashing would take in a stale byte of the buffer.
    if (result != SUCCESS || static_cast<u64>(inner) + take > length) {
        fail_piece(job);
    } else {
        sha1_update(&job->sha1, job->request.buffer + inner, take);
        advance(job, record, take);
        job->state = PIECE_JOB_RUNNING;
    }
    // The job may be freed in this call, so nothing may use it afterwards.
    run(checker);  // nothing when the loop that asked for the read is still on the stack
}

void verify(PIECE_HASH_JOB* job) {
    BT_PIECE_CHECKER* checker = job->checker;
    u8 digest[SHA1_DIGEST_SIZE];
    sha1_finish(&job->sha1, digest);
    // The product is made in size_t so that a high index doesn't overflow 32 bits. The length
    // check at init ensures that the 20 bytes are there.
    const int ok = memcmp(digest, checker->piece_hashes + static_cast<size_t>(job->piece_index) * BT_PIECE_HASH_SIZE,
                          BT_PIECE_HASH_SIZE) == 0
                       ? 1
                       : 0;
    // For a piece outside the temp file, a mismatch changes no range here; the owner learns of it
    // through ok = 0 and decides what to fetch.
    if (!ok && job->from_tmp_file) {
        // The boundary piece is fetched again whole; what was queued of it would check old bytes.
        range_list_add_range(&checker->need_download, &job->units, nullptr, nullptr);
        remove_queued_overlapping(checker, &job->units);
    }
    checker->pieces_checked++;
    if (job->streamed) checker->pieces_streamed++;
    // A piece fetched again after a mismatch streams anew from its start.
    drop_stream(checker, job->piece_index);
    // The callback gets a copy, and comes last, once the counters, queue and streams are settled,
    // because the owner may call back into the checker from it.
    const RANGE units = job->units;
    ops_of(checker).checker_notify_check_finished(dm_of(checker), job->piece_index, &units, ok);
}

void remove_queued_overlapping(BT_PIECE_CHECKER* checker, const RANGE* units) {
    for (LIST_NODE* n = checker->piece_queue.next; n != &checker->piece_queue;) {
        // The next node is taken first, since list_erase removes the current one. Neighbouring
        // pieces that share a unit with this one are removed too, not just the piece itself.
        LIST_NODE* next = n->next;
        RANGE other;
        if (brs_piece_to_extra_padding_range(checker->range_switch, as_piece(n->element), &other) == SUCCESS &&
            range_is_overlap(&other, units))
            list_erase(&checker->piece_queue, n);
        n = next;
    }
}

void drop_reads(PIECE_HASH_JOB* job) { brs_release_read_range_info_list(&job->reads); }

// Not for a job whose read is still out, because that read still needs the buffer;
// bt_uninit_piece_checker detaches such a job instead.
void free_job(PIECE_HASH_JOB* job) {
    if (job == nullptr) return;
    drop_reads(job);
    yb_free(job->request.buffer);
    yb_free(job);
}

}  // namespace
