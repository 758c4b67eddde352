// The part checker's queue, batches, retries and verdicts. Engine thread only; reads of written data
// complete through the file-system reactor back on the engine thread.
#include "engine/emule/emule_part_checker.h"

#include <string.h>

#include <initializer_list>

#include "async/engine_loop.h"
#include "async/msg.h"
#include "engine/data/file_info_query.h"
#include "engine/data/file_manager.h"
#include "engine/emule/emule_cross_cache.h"
#include "engine/emule/emule_data_manager.h"
#include "platform/errors.h"
#include "platform/memory.h"

// One batch read. While a disk read is queued the record is the read's: a checker closed meanwhile
// leaves it (checker null) for the read's completion to free.
struct EMULE_CHECK_READ {
    // Its buffer is a yb_malloc block of its own, EMULE_CHECK_BUFFER_SIZE bytes long, so free_read
    // has to release the buffer before the record that points to it.
    RANGE_DATA_BUFFER node;
    EMULE_PART_CHECKER* checker;
    // Set once emule_read_data reports the read as queued and cleared when on_read runs. In
    // between the buffer belongs to the disk read, and no other batch may be started in it.
    u32 in_flight;
};

namespace {

// The queue stores the part index itself in the element pointer, not an address. Part 0 is
// therefore a null element and still a valid entry, and clearing the list has nothing to free
// behind the nodes.
u32 part_at(const LIST_NODE* n) { return static_cast<u32>(reinterpret_cast<uintptr_t>(n->element)); }
void queue_part(EMULE_PART_CHECKER* checker, u32 part);
bool part_received(EMULE_DATA_MANAGER* dm, u32 part);
bool part_checked(EMULE_DATA_MANAGER* dm, u32 part);
bool part_unchecked_by_choice(EMULE_DATA_MANAGER* dm, u32 part);
RANGE next_batch(EMULE_PART_CHECKER* checker);
void hash_batch(EMULE_PART_CHECKER* checker);
void keep_cross(EMULE_PART_CHECKER* checker, EMULE_CROSS_RECORD* record, u32 unit, const u8* bytes, u32 size);
void finish_part(EMULE_PART_CHECKER* checker, bool good);
void go_on(EMULE_PART_CHECKER* checker);
void retry_later(EMULE_PART_CHECKER* checker, u32 ms);
int on_retry(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
int on_read(TMP_FILE* file, void* user, RANGE_DATA_BUFFER* buffer, int result, u32 length);
void free_read(EMULE_CHECK_READ* read);

}  // namespace

// The caller supplies the memory, and it must arrive zeroed: part_hashes and the two lengths are
// not set here, yet emule_close_part_checker frees part_hashes and emule_check_next_part tests it.
int emule_create_part_checker(EMULE_PART_CHECKER* checker, EMULE_DATA_MANAGER* dm) {
    if (checker == nullptr || dm == nullptr) return ERR_INVALID_ARGUMENT;
    checker->dm = dm;
    list_init(&checker->queue);
    checker->current_part = EMULE_CHECK_IDLE;
    checker->remaining = RANGE{0, 0};
    checker->retry_timer_id = 0;
    checker->lower_cross.unit_index = checker->upper_cross.unit_index = 0;
    // The magic is written once. keep_cross copies the unit's bytes behind these 4 bytes and
    // leaves them alone, so the buffer can go to the cross cache as it stands.
    emule_cross_cache_put_magic(checker->lower_cross.buffer);
    emule_cross_cache_put_magic(checker->upper_cross.buffer);
    void* block = nullptr;
    int ret = yb_malloc(sizeof(EMULE_CHECK_READ), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* read = static_cast<EMULE_CHECK_READ*>(block);
    memset(read, 0, sizeof *read);
    ret = yb_malloc(EMULE_CHECK_BUFFER_SIZE, &block);
    if (ret != SUCCESS) {
        // The record is not yet reachable through checker->read, so a later close could not free
        // it.
        yb_free(read);
        return yb_pass_up(ret);
    }
    read->node.buffer = static_cast<u8*>(block);
    read->node.buffer_length = EMULE_CHECK_BUFFER_SIZE;
    read->checker = checker;
    checker->read = read;
    return SUCCESS;
}

// A second call ends at once because the first one clears dm. The same null dm tells go_on that a
// verdict closed the checker under it.
int emule_close_part_checker(EMULE_PART_CHECKER* checker) {
    if (checker == nullptr || checker->dm == nullptr) return SUCCESS;
    if (checker->retry_timer_id != 0) cancel_timer(checker->retry_timer_id);
    checker->retry_timer_id = 0;
    list_clear(&checker->queue);
    checker->current_part = EMULE_CHECK_IDLE;
    yb_free(checker->part_hashes);
    checker->part_hashes = nullptr;
    checker->part_hash_len = 0;
    checker->aich_len = 0;
    if (checker->read != nullptr) {
        // A queued read still fills the buffer, so the record must outlive the checker here; with
        // no read in flight nobody else would free it.
        if (checker->read->in_flight)
            checker->read->checker = nullptr;
        else
            free_read(checker->read);
        checker->read = nullptr;
    }
    checker->dm = nullptr;
    return SUCCESS;
}

int emule_checker_init_check_range(EMULE_PART_CHECKER* checker) {
    if (checker == nullptr || checker->dm == nullptr) return ERR_INVALID_ARGUMENT;
    EMULE_DATA_MANAGER* dm = checker->dm;
    const u64 size = dm->file_size;
    const RANGE_LIST* received = file_info_get_recved_range_list(&dm->file_info);
    for (const RANGE_NODE* n = received->head; n != nullptr; n = n->next) {
        const u64 end = get_data_pos_from_index(n->range.index) + static_cast<u64>(n->range.num) * DATA_UNIT_SIZE;
        const u32 first = emule_get_part_of_byte(get_data_pos_from_index(n->range.index));
        u32 last = emule_get_part_of_byte(end < size ? end : size - 1);
        for (u32 part = first; part <= last; part++)
            if (!part_checked(dm, part)) queue_part(checker, part);
    }
    return emule_check_next_part(checker);
}

// A new range can complete a part only if it touches it, so just the parts of its span are looked
// at. Those that still lack units are left to the later range that completes them.
int emule_checker_recv_range(EMULE_PART_CHECKER* checker, const RANGE* range) {
    if (checker == nullptr || checker->dm == nullptr || range == nullptr || range->num == 0) return ERR_INVALID_ARGUMENT;
    EMULE_DATA_MANAGER* dm = checker->dm;
    const u64 size = dm->file_size;
    const u64 start = get_data_pos_from_index(range->index);
    if (start >= size) return SUCCESS;
    const u64 end = start + static_cast<u64>(range->num) * DATA_UNIT_SIZE;
    const u32 first = emule_get_part_of_byte(start);
    // A range that ends exactly on a part boundary names the following part too: with eD2k parts
    // of 9,728,000 bytes, units 0 to 2374 end at byte 38,912,000, the first byte of part 4.
    // part_received then drops that part. At the end of the file, size - 1 keeps the index on the
    // last part.
    const u32 last = emule_get_part_of_byte(end < size ? end : size - 1);
    for (u32 part = first; part <= last; part++)
        if (part_received(dm, part) && !part_checked(dm, part)) queue_part(checker, part);
    return emule_check_next_part(checker);
}

int emule_check_next_part(EMULE_PART_CHECKER* checker) {
    if (checker == nullptr || checker->dm == nullptr) return ERR_INVALID_ARGUMENT;
    EMULE_DATA_MANAGER* dm = checker->dm;
    // It loops because a part can be finished within emule_check_part_hash, which leaves the
    // checker idle again. A queued read or a pending retry keeps current_part set and ends the
    // loop; a verdict that closes the checker ends it too, since closing empties the queue.
    while (checker->current_part == EMULE_CHECK_IDLE && list_size(&checker->queue) != 0) {
        const u32 part = part_at(checker->queue.next);
        if (emule_is_part_verified(dm, part)) {
            list_erase(&checker->queue, checker->queue.next);
            continue;
        }
        // Without the file's part hashes no verdict can be fair: the part waits for them.
        if (checker->part_hashes == nullptr && !part_unchecked_by_choice(dm, part)) return SUCCESS;
        list_erase(&checker->queue, checker->queue.next);
        // Must be set before emule_check_part_hash, which returns at once while the checker is
        // idle. The hash state and both cross records start afresh so that nothing of the previous
        // part is carried over.
        checker->current_part = static_cast<i32>(part);
        md4_initialize(&checker->md4);
        checker->lower_cross.unit_index = checker->upper_cross.unit_index = 0;
        // The range includes the units shared with the neighbours: part 1 begins inside unit 593
        // and ends inside unit 1187, so both are read and hash_batch trims them.
        checker->remaining = emule_get_part_unit_range(dm->file_size, part);
        emule_check_part_hash(checker);
    }
    return SUCCESS;
}

// Takes the current part as far as it goes without waiting, and returns with a read queued, a
// retry pending or the verdict given. on_read and on_retry call it again, and remaining says where
// to resume.
int emule_check_part_hash(EMULE_PART_CHECKER* checker) {
    if (checker == nullptr || checker->dm == nullptr || checker->current_part == EMULE_CHECK_IDLE) return SUCCESS;
    EMULE_DATA_MANAGER* dm = checker->dm;
    const u32 part = static_cast<u32>(checker->current_part);
    if (part_unchecked_by_choice(dm, part)) {
        finish_part(checker, true);
        return SUCCESS;
    }
    // Batches served from memory come back at once: go on until one is queued or all are hashed.
    while (checker->remaining.num != 0) {
        EMULE_CHECK_READ* read = checker->read;
        if (read == nullptr || read->in_flight) return SUCCESS;
        // remaining moves on in hash_batch, not here, so a batch that fails is asked for again
        // from the same unit.
        read->node.range = next_batch(checker);
        // In bytes, less than the units' full size when the batch holds the file's partial last
        // unit. on_read compares the delivered length with it.
        read->node.data_length = static_cast<u32>(emule_get_range_size(dm->file_size, &read->node.range));
        // The record, not the checker, is the callback's user pointer, because the checker may be
        // closed before the read comes back.
        const int ret = emule_read_data(dm, &read->node, on_read, read);
        if (ret == FILE_INFO_READ_QUEUED) {
            read->in_flight = 1;
            return SUCCESS;
        }
        // Neither this nor a read error counts as a verdict: the part stays current with its hash
        // state, and the same batch is tried again after the wait.
        if (ret == FILE_INFO_READ_NOT_AVAILABLE) {
            retry_later(checker, EMULE_CHECK_RETRY_UNWRITTEN_MS);
            return SUCCESS;
        }
        if (ret != SUCCESS) {
            retry_later(checker, EMULE_CHECK_RETRY_FAILED_MS);
            return SUCCESS;
        }
        hash_batch(checker);
    }
    u8 digest[MD4_DIGEST_SIZE];
    md4_finish(&checker->md4, digest);
    // Part 2 has its digest at bytes 32 to 47, so a set shorter than 48 bytes fails that part
    // instead of being read past its end.
    const u64 offset = static_cast<u64>(part) * MD4_DIGEST_SIZE;
    const bool good = checker->part_hashes != nullptr && offset + MD4_DIGEST_SIZE <= checker->part_hash_len &&
                      memcmp(digest, checker->part_hashes + offset, MD4_DIGEST_SIZE) == 0;
    finish_part(checker, good);
    return SUCCESS;
}

// The copy is made before the old set is freed, so running out of memory leaves the old set in
// use. Waiting parts are not started here; the next emule_check_next_part picks them up.
int emule_checker_set_part_hashes(EMULE_PART_CHECKER* checker, const u8* bytes, u32 length) {
    if (checker == nullptr || bytes == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    void* block = nullptr;
    int ret = yb_malloc(length, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    memcpy(block, bytes, length);
    yb_free(checker->part_hashes);
    checker->part_hashes = static_cast<u8*>(block);
    checker->part_hash_len = length;
    return SUCCESS;
}

int emule_checker_set_aich(EMULE_PART_CHECKER* checker, const u8* bytes, u32 length) {
    if (checker == nullptr || bytes == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    // Longer input is cut to 20 bytes, and shorter input leaves a smaller aich_len, so a reader
    // has to look at the length before taking the root as complete.
    checker->aich_len = length < EMULE_AICH_ROOT_SIZE ? length : static_cast<u32>(EMULE_AICH_ROOT_SIZE);
    memcpy(checker->aich_root, bytes, checker->aich_len);
    return SUCCESS;
}

u32 emule_checker_queued(const EMULE_PART_CHECKER* checker) { return checker != nullptr ? list_size(&checker->queue) : 0; }

namespace {

// Walks to the first larger part and inserts before it: with 2, 5, 9 queued, part 7 stops at 9 and
// gives 2, 5, 7, 9. When none is larger, n is the list head and the part goes to the end.
void queue_part(EMULE_PART_CHECKER* checker, u32 part) {
    // The part being checked has already left the queue, so the search below would not find it and
    // it would be checked twice.
    if (checker->current_part == static_cast<i32>(part)) return;
    LIST_NODE* n = checker->queue.next;
    for (; n != &checker->queue; n = n->next) {
        if (part_at(n) == part) return;
        if (part_at(n) > part) break;
    }
    list_insert(&checker->queue, reinterpret_cast<void*>(static_cast<uintptr_t>(part)), n);
}

bool part_received(EMULE_DATA_MANAGER* dm, u32 part) {
    const RANGE units = emule_get_part_unit_range(dm->file_size, part);
    return units.num != 0 && file_info_range_is_recv(&dm->file_info, &units) != 0;
}

bool part_checked(EMULE_DATA_MANAGER* dm, u32 part) {
    const RANGE units = emule_get_part_unit_range(dm->file_size, part);
    // An empty unit range counts as checked here and as not received in part_received; both
    // answers keep such a part out of the queue.
    return units.num == 0 || file_info_range_is_check(&dm->file_info, &units) != 0;
}

// A media file whose part failed too often is taken as it comes.
bool part_unchecked_by_choice(EMULE_DATA_MANAGER* dm, u32 part) {
    const RANGE units = emule_get_part_unit_range(dm->file_size, part);
    const RANGE_LIST* accepted = &dm->file_info.no_check_range_list;
    return range_list_size(accepted) != 0 && range_list_is_include(accepted, &units);
}

// The next at most 128 units. A batch that is partly cached and partly written could be served
// neither way: it is cut to its first run of one kind.
RANGE next_batch(EMULE_PART_CHECKER* checker) {
    RANGE batch = checker->remaining;
    if (batch.num > EMULE_CHECK_BATCH_UNITS) batch.num = EMULE_CHECK_BATCH_UNITS;
    FILE_INFO* file = &checker->dm->file_info;
    if (file_info_range_is_cached(file, &batch) || file_info_range_is_write(file, &batch)) return batch;
    for (const RANGE_LIST* list : {&file->data_receiver.cached, &file->writed_range_list}) {
        // Say units 0 to 39 are written and 40 to 127 cached: the run {0, 40} is returned, and the
        // next call starts at unit 40. A run that begins later in the batch is no use, because the
        // hash needs the bytes in order.
        const RANGE run = range_list_get_first_overlap_range(list, &batch);
        if (run.num != 0 && run.index == batch.index) return run;
    }
    // Nothing is readable at the batch's start, so the whole batch is tried and the result of
    // emule_read_data decides about the retry.
    return batch;
}

// Only the part's own bytes go into the hash; the units it shares with its neighbours are kept when
// the neighbour is not verified.
void hash_batch(EMULE_PART_CHECKER* checker) {
    EMULE_DATA_MANAGER* dm = checker->dm;
    const RANGE batch = checker->read->node.range;
    const u8* bytes = checker->read->node.buffer;
    const u32 length = checker->read->node.data_length;
    const u32 part = static_cast<u32>(checker->current_part);
    const u64 part_start = emule_get_part_start(part);
    const u64 part_end = part_start + emule_get_part_size(dm->file_size, part);
    const u64 batch_start = get_data_pos_from_index(batch.index);
    const u64 batch_end = batch_start + length;
    // Part 1 starts at byte 9,728,000, but its first unit, 593, starts at 9,715,712: the first
    // 12,288 bytes of the buffer belong to part 0 and stay out of the hash.
    const u64 from = batch_start > part_start ? batch_start : part_start;
    const u64 to = batch_end < part_end ? batch_end : part_end;
    if (to > from) md4_update(&checker->md4, bytes + (from - batch_start), static_cast<u32>(to - from));
    if (batch_start < part_start && part > 0 && !emule_is_part_verified(dm, part - 1)) {
        const u32 size = length < DATA_UNIT_SIZE ? length : static_cast<u32>(DATA_UNIT_SIZE);
        keep_cross(checker, &checker->lower_cross, batch.index, bytes, size);
    }
    // This holds just for the part's last batch, and only when another part follows: the last part
    // ends with the file, and so does its batch.
    if (batch_end > part_end && !emule_is_part_verified(dm, part + 1)) {
        const u32 last = batch.index + batch.num - 1;
        const u64 last_start = get_data_pos_from_index(last);
        keep_cross(checker, &checker->upper_cross, last, bytes + (last_start - batch_start),
                   static_cast<u32>(batch_end - last_start));
    }
    checker->remaining.index += batch.num;
    checker->remaining.num -= batch.num;
}

void keep_cross(EMULE_PART_CHECKER*, EMULE_CROSS_RECORD* record, u32 unit, const u8* bytes, u32 size) {
    record->unit_index = unit;
    record->unit_count = 1;
    record->byte_size = size;
    memcpy(record->buffer + 4, bytes, size);
}

void finish_part(EMULE_PART_CHECKER* checker, bool good) {
    EMULE_DATA_MANAGER* dm = checker->dm;
    const u32 part = static_cast<u32>(checker->current_part);
    // A boundary is filed under the lower of its two parts: for part 3 the lower unit goes under 2
    // and the upper one under 3. A bad part stores nothing, since its bytes cannot be relied on.
    if (good) {
        // Before the verdict makes the part verified: a neighbour fetched again reads these.
        if (checker->lower_cross.unit_index != 0)
            emule_cross_cache_write(dm->cross_file_name, part - 1, checker->lower_cross.buffer,
                                    checker->lower_cross.byte_size);
        if (checker->upper_cross.unit_index != 0)
            emule_cross_cache_write(dm->cross_file_name, part, checker->upper_cross.buffer, checker->upper_cross.byte_size);
    }
    // The checker is made idle before the notice, because the data manager may close it or start
    // further work inside that call. For the same reason dm and part are locals and the checker is
    // not touched afterwards.
    checker->current_part = EMULE_CHECK_IDLE;
    checker->remaining = RANGE{0, 0};
    emule_notify_check_part_hash_result(dm, part, good ? 1 : 0);
}

// After an asynchronous step: the next part, unless the verdict closed the checker (the file is
// complete) or a part is still being checked.
void go_on(EMULE_PART_CHECKER* checker) {
    if (checker->dm != nullptr && checker->current_part == EMULE_CHECK_IDLE) emule_check_next_part(checker);
}

void retry_later(EMULE_PART_CHECKER* checker, u32 ms) {
    // One retry at most is pending; it resumes the same batch, so a second request adds nothing.
    if (checker->retry_timer_id != 0) return;
    if (start_timer(on_retry, 1, ms, 0, checker, &checker->retry_timer_id) != SUCCESS) checker->retry_timer_id = 0;
}

int on_retry(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    // A cancelled retry belongs to a checker that may be gone.
    if (result == MSG_CANCELLED) return SUCCESS;
    auto* checker = static_cast<EMULE_PART_CHECKER*>(info->user);
    if (checker->retry_timer_id != msg_id) return SUCCESS;
    // Cleared before resuming. Otherwise retry_later would take the timer that has just fired for
    // a pending one, and the part would get no further retry.
    checker->retry_timer_id = 0;
    emule_check_part_hash(checker);
    go_on(checker);
    return SUCCESS;
}

int on_read(TMP_FILE*, void* user, RANGE_DATA_BUFFER*, int result, u32 length) {
    auto* read = static_cast<EMULE_CHECK_READ*>(user);
    // Cleared first, because emule_check_part_hash starts no batch while it is set.
    read->in_flight = 0;
    EMULE_PART_CHECKER* checker = read->checker;
    if (checker == nullptr) {
        free_read(read);
        return SUCCESS;
    }
    // A short read is treated as a failed one: hashing it would condemn a part whose data may be
    // good.
    if (result != SUCCESS || length < read->node.data_length) {
        retry_later(checker, EMULE_CHECK_RETRY_FAILED_MS);
        return SUCCESS;
    }
    hash_batch(checker);
    emule_check_part_hash(checker);
    go_on(checker);
    return SUCCESS;
}

void free_read(EMULE_CHECK_READ* read) {
    yb_free(read->node.buffer);
    yb_free(read);
}

}  // namespace
