// The eMule data manager: its life, the part arithmetic, the dispatcher's slots, the data path from
// the pipes with the cross cache, the part verdicts and the file record's callbacks. Engine thread.
#include "engine/emule/emule_data_manager.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "engine/connect/http_resource.h"
#include "engine/connect/resource_kind.h"
#include "engine/data/block_check.h"
#include "engine/data/data_buffer.h"
#include "engine/data/engine_errors.h"
#include "engine/data/file_info_data.h"
#include "engine/data/file_info_query.h"
#include "engine/data/file_info_resume.h"
#include "engine/data/file_naming.h"
#include "engine/emule/emule_cross_cache.h"
#include "engine/hub/reporter_embed.h"
#include "engine/hub/reporter_records.h"
#include "engine/hub/reporter_stat.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/md4.h"
#include "platform/memory.h"

namespace {

// Shared by all managers. An entry may be null, so each use tests it first and has a fallback or
// does nothing.
EMULE_DM_TASK_OPS g_task_ops = {};
// One slot read at a time (engine thread only), kept off the stack.
u8 g_slot[EMULE_CROSS_SLOT_SIZE];

constexpr u32 kStopReportFinished = 3;

int on_file_create(void* owner, FILE_INFO* file, int result);
int on_file_close(void* owner, FILE_INFO* file, int result);
// Block verdicts change nothing here: a part is accepted or refused by its MD4 alone, through
// emule_notify_check_part_hash_result.
int on_block_check(void*, FILE_INFO*, const RANGE*, int) { return SUCCESS; }
int on_file_result(void* owner, FILE_INFO* file, int code);

int build_names(EMULE_DATA_MANAGER* dm, const ED2K_LINK* link, const char* directory);
void resume_from_record(EMULE_DATA_MANAGER* dm);
void fill_window(EMULE_DATA_MANAGER* dm);
void mark_checked_parts(EMULE_DATA_MANAGER* dm);
void merge_cross_cache(EMULE_DATA_MANAGER* dm, const RANGE* range, u8* buffer, u32 data_length);
void unverify_part(EMULE_DATA_MANAGER* dm, u32 part);
void count_bytes(EMULE_DATA_MANAGER* dm, RESOURCE* resource, u32 length, bool was_written);
void part_good(EMULE_DATA_MANAGER* dm, u32 part);
void part_bad(EMULE_DATA_MANAGER* dm, u32 part);
void task_failed(EMULE_DATA_MANAGER* dm, u32 code);
void task_success(EMULE_DATA_MANAGER* dm);
void send_finish_reports(EMULE_DATA_MANAGER* dm);
void release(EMULE_DATA_MANAGER* dm);
bool task_running(const EMULE_DATA_MANAGER* dm) { return dm->task != nullptr && dm->task->state == TASK_STATE_RUNNING; }

}  // namespace

// The table is copied, so the caller's struct need not outlive the call. Null empties it, and
// task_failed and task_success then set the task's state themselves.
void emule_dm_set_task_ops(const EMULE_DM_TASK_OPS* ops) { g_task_ops = ops != nullptr ? *ops : EMULE_DM_TASK_OPS{}; }

// ---- part arithmetic ----

u32 emule_get_part_count(u64 file_size) { return static_cast<u32>((file_size + EMULE_PART_SIZE - 1) / EMULE_PART_SIZE); }
// Not the same as the part count: a file of exactly 2 parts has count 2 but 3 bits, because an
// ed2k hash set carries one more hash when the size is a multiple of the part size. At 2.5 parts
// both are 3. emule_set_part_hash relies on this number for the length of the set.
u32 emule_get_part_map_bits(u64 file_size) { return static_cast<u32>(file_size / EMULE_PART_SIZE + 1); }
u64 emule_get_part_start(u32 part) { return static_cast<u64>(part) * EMULE_PART_SIZE; }
u32 emule_get_part_of_byte(u64 position) { return static_cast<u32>(position / EMULE_PART_SIZE); }

// The last part gets what is left, which is a full part when the size is an exact multiple. An
// index past the end gives EMULE_PART_SIZE_NONE, which must be tested before any arithmetic with
// the result.
u32 emule_get_part_size(u64 file_size, u32 part) {
    const u32 count = emule_get_part_count(file_size);
    if (part >= count) return EMULE_PART_SIZE_NONE;
    if (part + 1 < count) return EMULE_PART_SIZE;
    return static_cast<u32>(file_size - emule_get_part_start(part));
}

// Counts real bytes, clipped at the end of the file: units 0 and 1 of a 20000-byte file span 32768
// bytes but give 20000. A range that begins at or past the end gives 0.
u64 emule_get_range_size(u64 file_size, const RANGE* range) {
    if (range == nullptr || range->num == 0) return 0;
    const u64 start = get_data_pos_from_index(range->index);
    if (start >= file_size) return 0;
    u64 end = start + static_cast<u64>(range->num) * DATA_UNIT_SIZE;
    if (end > file_size) end = file_size;
    return end - start;
}

// A part edge need not fall on a unit edge, so neighbouring parts can share a unit and their
// ranges can overlap by one. A part past the end gives the empty range {0, 0}, which callers have
// to expect.
RANGE emule_get_part_unit_range(u64 file_size, u32 part) {
    const u32 size = emule_get_part_size(file_size, part);
    if (size == EMULE_PART_SIZE_NONE || size == 0) return RANGE{0, 0};
    return pos_length_to_range(emule_get_part_start(part), size, file_size);
}

// ---- life ----

int emule_create_data_manager(EMULE_DATA_MANAGER** out, const ED2K_LINK* link, const char* directory, TASK* task) {
    // Out is cleared before the other checks, so every failure after this one leaves the caller
    // with null. An empty file is refused because it has no parts to check.
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (link == nullptr || directory == nullptr || link->file_size == 0) return ERR_INVALID_ARGUMENT;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(EMULE_DATA_MANAGER), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* dm = static_cast<EMULE_DATA_MANAGER*>(block);
    memset(dm, 0, sizeof *dm);
    dm->task = task;
    // Every list and helper is set up before the first step that can fail, because release() goes
    // over all of them whichever step it was.
    for (RANGE_LIST* list : {&dm->priority_ranges, &dm->received_ranges, &dm->uncomplete_window, &dm->sample_ranges})
        range_list_init(list);
    bitmap_init(&dm->part_map);
    init_range_manager(&dm->range_manager);
    init_correct_manager(&dm->correct_manager);
    list_init(&dm->checker.queue);
    dm->checker.current_part = EMULE_CHECK_IDLE;
    dm->file_size = link->file_size;
    memcpy(dm->file_hash, link->file_hash, sizeof dm->file_hash);
    // Kept for emule_get_cid, which waits until exactly these ranges are written and checked.
    compute_3part_range_list(dm->file_size, &dm->sample_ranges);

    FILE_INFO* file = &dm->file_info;
    // Each step runs only if the ones before it succeeded. The names must be built here, since the
    // path of the finished file and the resume step below both read file_path, and the checker
    // comes last.
    ret = init_file_info(file, dm);
    if (ret == SUCCESS) ret = file_info_set_bcid_enable(file, 0);
    if (ret == SUCCESS) ret = build_names(dm, link, directory);
    if (ret == SUCCESS) ret = file_info_set_filesize(file, dm->file_size);
    if (ret == SUCCESS) ret = bitmap_init_with_bit_count(&dm->part_map, emule_get_part_map_bits(dm->file_size));
    if (ret == SUCCESS) ret = emule_create_part_checker(&dm->checker, dm);
    if (ret != SUCCESS) {
        release(dm);
        return ret;
    }
    char final_path[EMULE_CROSS_NAME_SIZE];
    snprintf(final_path, sizeof final_path, "%s%s", file->file_path, link->name);
    u64 present_size = 0;
    u32 mtime = 0;
    // Existence and an exact size are all that is asked; the content is not hashed at this point.
    if (yb_get_file_size_and_modified_time(final_path, &present_size, &mtime) == SUCCESS && yb_file_exist(final_path) == 1 &&
        present_size == dm->file_size)
        dm->file_present = 1;

    resume_from_record(dm);
    mark_checked_parts(dm);
    const FILE_INFO_CALLBACKS callbacks = {on_file_create, on_file_close, on_block_check, on_file_result, nullptr};
    // Registered only after the resume step, so nothing that loading the record does can reach
    // these handlers while the manager is half set up.
    file_info_register_callbacks(file, &callbacks);
    // A file of one part is its own part hash.
    if (dm->file_size < EMULE_PART_SIZE) emule_checker_set_part_hashes(&dm->checker, dm->file_hash, ED2K_FILE_HASH_SIZE);
    emule_checker_init_check_range(&dm->checker);
    *out = dm;
    return SUCCESS;
}

// Closing takes two calls when a temporary file is open. The first sets deleting, starts the close
// and returns KX_ERR_PENDING; on_file_close then clears close_pending and calls
// notify_task_delete. A later call finds no open file, removes what the task wants removed and
// frees the manager. Calls made in between just return pending again. After SUCCESS the pointer is
// dead.
int emule_close_data_manager(EMULE_DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    FILE_INFO* file = &dm->file_info;
    if (dm->close_pending || file_info_has_tmp_file(file)) {
        dm->deleting = 1;
        if (!dm->close_pending) {
            dm->close_pending = 1;
            emule_close_part_checker(&dm->checker);
            file_info_close_tmp_file(file);
        }
        return KX_ERR_PENDING;
    }
    // A finished file carries its final name: only a download still under ".qd" is removed.
    if (dm->task != nullptr && dm->task->remove_tmp_file == 1 && file->qd_flag == 1) {
        file_info_delete_cfg_file(file);
        yb_delete_file(dm->cross_file_name);
        file_info_delete_tmp_file(file);
    }
    if (dm->task != nullptr) dm->task = nullptr;
    release(dm);
    return SUCCESS;
}

// ---- the dispatcher ----

namespace {

// These adapters give the dispatcher plain functions over a void pointer. The cast holds because
// emule_set_dispatch_interface stores the manager itself as the last member of the table.
EMULE_DATA_MANAGER* as_dm(void* owner) { return static_cast<EMULE_DATA_MANAGER*>(owner); }
u64 ds_file_size(void* dm) { return emule_get_file_size(as_dm(dm)); }
int ds_only_origin(void* dm) { return emule_is_only_using_origin_res(as_dm(dm)); }
int ds_is_origin(void* dm, RESOURCE* resource) { return emule_is_origin_resource(as_dm(dm), resource); }
int ds_priority(void* dm, RANGE_LIST* out) { return emule_get_priority_range(as_dm(dm), out); }
int ds_uncomplete(void* dm, RANGE_LIST* out) { return emule_get_uncomplete_range(as_dm(dm), out); }
int ds_error_blocks(void* dm, LIST** out) { return emule_get_error_range_block_list(as_dm(dm), out); }
int ds_vod(void* dm) { return emule_is_vod_mod(as_dm(dm)); }

}  // namespace

// The table keeps a bare pointer to the manager, so it must not be used once
// emule_close_data_manager has returned SUCCESS.
int emule_set_dispatch_interface(EMULE_DATA_MANAGER* dm, DISPATCHER_DATA_INTERFACE* out) {
    if (dm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = {ds_file_size, ds_only_origin, ds_is_origin, ds_priority, ds_uncomplete, ds_error_blocks, ds_vod, dm};
    return SUCCESS;
}

u64 emule_get_file_size(EMULE_DATA_MANAGER* dm) { return dm != nullptr ? dm->file_size : 0; }
// The dispatcher gets a fixed 0 from this and the next two. The origin byte count does not depend
// on them: count_bytes decides by the resource's type.
int emule_is_only_using_origin_res(EMULE_DATA_MANAGER*) { return 0; }
int emule_is_origin_resource(EMULE_DATA_MANAGER*, RESOURCE*) { return 0; }
int emule_is_vod_mod(EMULE_DATA_MANAGER*) { return 0; }

// Gives the priority ranges less what has been received: priority units 0 to 9 with 0 to 3
// received leave 4 to 9. Without priority ranges out is empty and the result is still SUCCESS.
int emule_get_priority_range(EMULE_DATA_MANAGER* dm, RANGE_LIST* out) {
    if (dm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    range_list_clear(out);
    if (range_list_size(&dm->priority_ranges) == 0) return SUCCESS;
    range_list_cp_range_list(&dm->priority_ranges, out);
    range_list_delete_range_list(out, &dm->received_ranges);
    return SUCCESS;
}

// A result of 1 is no error: it says that the window was refilled and the cursor moved. Even then
// out can be empty, when all units of the new window had been received before, and a further call
// moves on to the next window.
int emule_get_uncomplete_range(EMULE_DATA_MANAGER* dm, RANGE_LIST* out) {
    if (dm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    int moved = 0;
    if (range_list_size(&dm->uncomplete_window) == 0 && dm->window_cursor < dm->file_size) {
        fill_window(dm);
        moved = 1;
    }
    range_list_cp_range_list(&dm->uncomplete_window, out);
    return moved;
}

// Lends the correct manager's own list, which the caller must not free, or null when no block is
// in error.
int emule_get_error_range_block_list(EMULE_DATA_MANAGER* dm, LIST** out) {
    if (dm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = list_size(&dm->correct_manager.error_blocks) != 0 ? &dm->correct_manager.error_blocks : nullptr;
    return SUCCESS;
}

// ---- data ----

int emule_write_data(EMULE_DATA_MANAGER* dm, const RANGE* range, u8** buffer, u32 data_length, u32 buffer_size,
                     RESOURCE* resource) {
    // From here on the buffer is no longer the caller's: each later return has either freed it or
    // handed it to file_info_put_data, even when the result is an error.
    if (buffer == nullptr || *buffer == nullptr) return ERR_INVALID_ARGUMENT;
    if (dm == nullptr || range == nullptr) {
        dm_free_buffer_to_data_buffer(buffer_size, buffer);
        return ERR_INVALID_ARGUMENT;
    }
    FILE_INFO* file = &dm->file_info;
    // Data can still arrive after a stop, a finish or the start of a close. It is dropped with
    // SUCCESS, so the pipe does not take it for a failure of its own.
    if (!task_running(dm) || dm->finished || dm->close_pending) {
        dm_free_buffer_to_data_buffer(buffer_size, buffer);
        return SUCCESS;
    }
    // This has to come before file_info_put_data: the buffer passes on there, and the verified
    // bytes must be in it before it can reach the file.
    merge_cross_cache(dm, range, *buffer, data_length);
    // Asked before the put, which may change the answer. count_bytes uses it to keep repeated HTTP
    // data out of the origin bytes.
    const bool was_written = file_info_range_is_write(file, range) != 0;
    const int ret = file_info_put_data(file, range, buffer, data_length, buffer_size);
    // Refused data counts as overlap. No range list changes, so units still missing stay wanted,
    // and the buffer is freed only if the call left it here.
    if (ret != SUCCESS) {
        file_info_add_overloap_date(file, data_length);
        if (*buffer != nullptr) dm_free_buffer_to_data_buffer(buffer_size, buffer);
        return SUCCESS;
    }
    // The bookkeeping follows the accepted data, and the checker is told last: if the part fails,
    // part_bad asks range_manager who delivered it, so the record of this range has to be in place
    // by then.
    range_list_delete_range(&dm->uncomplete_window, range, nullptr, nullptr);
    range_list_add_range(&dm->received_ranges, range, nullptr, nullptr);
    if (resource != nullptr) put_range_record(&dm->range_manager, resource, range);
    file_info_handle_valid_data_report(file, resource, data_length);
    count_bytes(dm, resource, data_length, was_written);
    emule_checker_recv_range(&dm->checker, range);
    return SUCCESS;
}

int emule_read_data(EMULE_DATA_MANAGER* dm, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback, void* user) {
    if (dm == nullptr) return -1;
    return file_info_read_data(&dm->file_info, request, callback, user);
}

// ---- hashes ----

int emule_set_part_hash(EMULE_DATA_MANAGER* dm, const u8* bytes, u32 length) {
    // The first accepted set stays. A repeat, like empty input, returns SUCCESS and changes
    // nothing.
    if (dm == nullptr || bytes == nullptr || length == 0 || dm->checker.part_hashes != nullptr) return SUCCESS;
    // Only the file's own set: one hash per bit of the part map, and their MD4 the file hash. A set
    // that fails is dropped, so that one stranger can neither fail every good part nor pass its own.
    const u64 wanted = static_cast<u64>(emule_get_part_map_bits(dm->file_size)) * ED2K_PART_HASH_SIZE;
    // A file shorter than one part got its file hash as its only part hash at creation, so it
    // takes no set here. Otherwise the length must fit exactly: 2.5 parts need 3 hashes of 16
    // bytes, 48 in all, and so do exactly 2 parts.
    if (dm->file_size < EMULE_PART_SIZE || length != wanted) return -1;
    u8 digest[MD4_DIGEST_SIZE];
    md4_digest(bytes, length, digest);
    if (memcmp(digest, dm->file_hash, MD4_DIGEST_SIZE) != 0) return -1;
    int ret = emule_checker_set_part_hashes(&dm->checker, bytes, length);
    if (ret != SUCCESS) return ret;
    // Parts may have been completed before their hashes were known, so the check is set going now
    // instead of waiting for more data.
    return emule_check_next_part(&dm->checker);
}

int emule_set_aich_hash(EMULE_DATA_MANAGER* dm, const u8* bytes, u32 length) {
    // aich_len doubles as the flag for "held": once it is set, later offers are ignored with
    // SUCCESS.
    if (dm == nullptr || bytes == nullptr || length == 0 || dm->checker.aich_len != 0) return SUCCESS;
    return emule_checker_set_aich(&dm->checker, bytes, length);
}

int emule_is_part_hash_valid(EMULE_DATA_MANAGER* dm) { return dm != nullptr && dm->checker.part_hashes != nullptr ? 1 : 0; }
int emule_is_aich_hash_valid(EMULE_DATA_MANAGER* dm) { return dm != nullptr && dm->checker.aich_len != 0 ? 1 : 0; }

// Lends the checker's own bytes, null with length 0 until a set is held. The caller must neither
// free them nor keep them longer than the manager.
int emule_get_part_hash(EMULE_DATA_MANAGER* dm, const u8** out, u32* length) {
    if (dm == nullptr || out == nullptr || length == nullptr) return ERR_INVALID_ARGUMENT;
    *out = dm->checker.part_hashes;
    *length = dm->checker.part_hashes != nullptr ? dm->checker.part_hash_len : 0;
    return SUCCESS;
}

int emule_get_aich_hash(EMULE_DATA_MANAGER* dm, const u8** out, u32* length) {
    if (dm == nullptr || out == nullptr || length == nullptr) return ERR_INVALID_ARGUMENT;
    *out = dm->checker.aich_len != 0 ? dm->checker.aich_root : nullptr;
    *length = dm->checker.aich_len;
    return SUCCESS;
}

// This is the file record's list. dm->received_ranges is a separate one that the manager keeps for
// trimming priority ranges, so a change to one must be matched in the other, as part_bad does.
RANGE_LIST* emule_get_recved_range_list(EMULE_DATA_MANAGER* dm) {
    return dm != nullptr ? file_info_get_recved_range_list(&dm->file_info) : nullptr;
}
RANGE_LIST* emule_get_checked_range_list(EMULE_DATA_MANAGER* dm) {
    return dm != nullptr ? file_info_get_checked_range_list(&dm->file_info) : nullptr;
}
const BITMAP* emule_get_part_map(EMULE_DATA_MANAGER* dm) { return dm != nullptr ? &dm->part_map : nullptr; }
// part_good sets the bit and unverify_part clears it; completion and the cross cache merge both go
// by it.
int emule_is_part_verified(EMULE_DATA_MANAGER* dm, u32 part) { return dm != nullptr ? bitmap_emule_at(&dm->part_map, part) : 0; }

// ---- getters ----

int emule_get_file_id(EMULE_DATA_MANAGER* dm, u8 out[ED2K_FILE_HASH_SIZE]) {
    if (dm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    memcpy(out, dm->file_hash, ED2K_FILE_HASH_SIZE);
    return SUCCESS;
}

// Three outcomes: an error for null arguments, 0 while the hub has given no ids, 1 with the id
// copied. Callers therefore compare with 1 and do not just test for non-zero.
int emule_get_shub_cid(EMULE_DATA_MANAGER* dm, u8 out[EMULE_ID_SIZE]) {
    if (dm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    if (!dm->hub_mapped) return 0;
    memcpy(out, dm->hub_cid, EMULE_ID_SIZE);
    return 1;
}

int emule_get_shub_gcid(EMULE_DATA_MANAGER* dm, u8 out[EMULE_ID_SIZE]) {
    if (dm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    if (!dm->hub_mapped) return 0;
    memcpy(out, dm->hub_gcid, EMULE_ID_SIZE);
    return 1;
}

// Folds the error of the getter above into 0, so the result can be used as a plain yes or no.
int emule_get_gcid(EMULE_DATA_MANAGER* dm, u8 out[EMULE_ID_SIZE]) {
    return dm != nullptr && out != nullptr && emule_get_shub_gcid(dm, out) == 1 ? 1 : 0;
}

// hub_mapped goes up only after both ids are copied, since it is the one flag that both hub
// getters trust.
int emule_set_hub_ids(EMULE_DATA_MANAGER* dm, const u8 cid[EMULE_ID_SIZE], const u8 gcid[EMULE_ID_SIZE]) {
    if (dm == nullptr || cid == nullptr || gcid == nullptr) return ERR_INVALID_ARGUMENT;
    memcpy(dm->hub_cid, cid, EMULE_ID_SIZE);
    memcpy(dm->hub_gcid, gcid, EMULE_ID_SIZE);
    dm->hub_mapped = 1;
    return file_info_set_is_calc_bcid(&dm->file_info, 0);
}

// A known CID is returned at once. Otherwise it is computed from the sample ranges, but only when
// they are both written and checked, because bytes not yet proved could give a wrong id that would
// then be stored. The result is kept in the file record, so the work is done once.
int emule_get_cid(EMULE_DATA_MANAGER* dm, u8 out[EMULE_ID_SIZE]) {
    if (dm == nullptr || out == nullptr) return 0;
    FILE_INFO* file = &dm->file_info;
    if (file_info_cid_is_valid(file)) return file_info_get_shub_cid(file, out);
    if (range_list_size(&dm->sample_ranges) == 0) return 0;
    if (!file_info_rangelist_is_write(file, &dm->sample_ranges)) return 0;
    if (!range_list_is_contained(file_info_get_checked_range_list(file), &dm->sample_ranges)) return 0;
    if (!get_file_3_part_cid(file, out, nullptr)) return 0;
    file_info_set_cid(file, out);
    return 1;
}

int emule_get_calc_gcid(EMULE_DATA_MANAGER* dm, u8 out[EMULE_ID_SIZE]) {
    return dm != nullptr && out != nullptr ? get_file_gcid(&dm->file_info, out) : 0;
}

// Both outputs are cleared first, each if given, so a refused call leaves no stale count or
// pointer. The hashes are lent from the file record, and only when the whole file is checked.
int emule_get_bcids(EMULE_DATA_MANAGER* dm, u32* count, u8** buffer) {
    if (count != nullptr) *count = 0;
    if (buffer != nullptr) *buffer = nullptr;
    if (dm == nullptr || count == nullptr || buffer == nullptr) return 0;
    FILE_INFO* file = &dm->file_info;
    if (!file_info_is_all_checked(file)) return 0;
    *count = file_info_get_bcid_num(file);
    *buffer = file_info_get_bcid_buffer(file);
    return 1;
}

u32 emule_get_block_size(EMULE_DATA_MANAGER* dm) { return dm != nullptr ? file_info_get_blocksize(&dm->file_info) : 0; }
FILE_REPORT_PARA* emule_get_report_para(EMULE_DATA_MANAGER* dm) {
    return dm != nullptr ? file_info_get_report_para(&dm->file_info) : nullptr;
}

// Any output may be null. The totals overlap, so they must not be summed: nimbo bytes are also in
// the server or the peer bytes.
int emule_get_dl_bytes(EMULE_DATA_MANAGER* dm, u64* server, u64* peer, u64* emule, u64* vip, u64* nimbo) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    if (server != nullptr) *server = dm->server_bytes;
    if (peer != nullptr) *peer = dm->peer_bytes;
    if (emule != nullptr) *emule = dm->emule_bytes;
    if (vip != nullptr) *vip = dm->vip_bytes;
    if (nimbo != nullptr) *nimbo = dm->nimbo_bytes;
    return SUCCESS;
}

int emule_get_origin_resource_dl_bytes(EMULE_DATA_MANAGER* dm, u64* out) {
    if (dm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = dm->origin_bytes;
    return SUCCESS;
}

int emule_get_assist_peer_dl_bytes(EMULE_DATA_MANAGER* dm, u64* out) {
    if (dm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = dm->assist_bytes;
    return SUCCESS;
}

// The report borrows the file hash, part hashes, AICH hash, file name and block hashes from the
// manager, so it must be used before the manager changes or goes. Fields without a value keep the
// zero from memset. The task's own hook runs last and so sees the filled report and can add to it.
void emule_fill_report(EMULE_DATA_MANAGER* dm, EMB_EMULE_TASK* report) {
    if (dm == nullptr || report == nullptr) return;
    memset(report, 0, sizeof *report);
    TASK* task = dm->task;
    report->task = task;
    report->task_kind = TASK_KIND_EMULE;
    if (task != nullptr) {
        report->failure_code = task->failure_code;
        report->percent = task->percent;
        report->start_time = task->start_time;
        report->last_running_time = task->last_running_time;
    }
    report->file_id = dm->file_hash;
    emule_get_part_hash(dm, &report->part_hashes, &report->part_hashes_length);
    emule_get_aich_hash(dm, &report->aich_hash, &report->aich_hash_length);
    // The comparison with 1 matters here: an error code is non-zero too and would otherwise pass
    // for a valid id.
    report->cid_valid = emule_get_cid(dm, report->cid) == 1 ? 1 : 0;
    report->stored_gcid_valid = emule_get_shub_gcid(dm, report->stored_gcid) == 1 ? 1 : 0;
    report->calc_gcid_valid = emule_get_calc_gcid(dm, report->calc_gcid) == 1 ? 1 : 0;
    report->file_size = dm->file_size;
    char* name = nullptr;
    report->file_name = file_info_get_file_name(&dm->file_info, &name) == 1 ? name : "";
    emule_get_dl_bytes(dm, &report->server_bytes, &report->p2p_peer_bytes, &report->emule_source_bytes,
                       &report->vip_peer_bytes, nullptr);
    report->file_report = emule_get_report_para(dm);
    report->block_size = emule_get_block_size(dm);
    u32 count = 0;
    u8* hashes = nullptr;
    if (emule_get_bcids(dm, &count, &hashes) == 1) report->blocks = {hashes, count};
    if (g_task_ops.fill_report != nullptr && task != nullptr) g_task_ops.fill_report(task, report);
}

// ---- verdicts ----

int emule_notify_check_part_hash_result(EMULE_DATA_MANAGER* dm, u32 part, int good) {
    // The limit is the part count and not the number of map bits: the extra bit of a file of
    // exactly 2 parts stands for no part, so index 2 is refused.
    if (dm == nullptr || part >= emule_get_part_count(dm->file_size)) return ERR_INVALID_ARGUMENT;
    if (good)
        part_good(dm, part);
    else
        part_bad(dm, part);
    return SUCCESS;
}

namespace {

// For "a.bin" the download is written as "a.bin.qd", its cross cache is "a.bin.qd.crs" and its
// record "a.bin.qd.cfg". The user name is set before the others because the cross cache path is
// put together from file_path and file_name.
int build_names(EMULE_DATA_MANAGER* dm, const ED2K_LINK* link, const char* directory) {
    FILE_INFO* file = &dm->file_info;
    int ret = file_info_set_user_name(file, link->name, directory);
    if (ret != SUCCESS) return ret;
    char name[FILE_INFO_NAME_SIZE + 4];
    // snprintf returns the length it wanted to write, so a result at or above the buffer size
    // means the name was cut. A cut name would point to a different file, so it is an error.
    if (snprintf(name, sizeof name, "%s%s", link->name, FILE_NAMING_QD_SUFFIX) >= static_cast<int>(sizeof name))
        return FILE_INFO_ERR_TOO_LONG;
    ret = file_info_set_final_file_name(file, name);
    if (ret != SUCCESS) return ret;
    file_info_set_qd_flag(file);
    const int n = snprintf(dm->cross_file_name, sizeof dm->cross_file_name, "%s%s.crs", file->file_path, file->file_name);
    return n > 0 && n < static_cast<int>(sizeof dm->cross_file_name) ? SUCCESS : static_cast<int>(FILE_INFO_ERR_TOO_LONG);
}

// A download that ran before: the temporary file and its record both there.
void resume_from_record(EMULE_DATA_MANAGER* dm) {
    FILE_INFO* file = &dm->file_info;
    char tmp_path[EMULE_CROSS_NAME_SIZE];
    char record_path[EMULE_CROSS_NAME_SIZE + 8];
    snprintf(tmp_path, sizeof tmp_path, "%s%s", file->file_path, file->file_name);
    snprintf(record_path, sizeof record_path, "%s.cfg", tmp_path);
    // One without the other is of no use: the record alone has no data, and the data alone does
    // not tell which units are in it.
    if (yb_file_exist(tmp_path) != 1 || yb_file_exist(record_path) != 1) return;
    // A load that fails may have filled in part of the lists, and a record for another size
    // describes another file. In both cases all is cleared and the download starts from nothing.
    if (file_info_load_from_cfg_file(file, record_path) != 1 || file_info_get_filesize(file) != dm->file_size) {
        file_info_clear_all_recv_data(file);
        return;
    }
    // The record's check marks say only that a block's hash was computed (blocks are hashed as they
    // come, whatever their content): parts are believed by their MD4 alone, so they are checked again
    // from the file, and the block hashes are computed again as the blocks are read back.
    range_list_clear(file_info_get_checked_range_list(file));
    clear_all_blockmap(&file->bcid_info);
    file->check_restored = 0;
    file->bitmap_loaded = 0;
    // Seeds the manager's own list, so that units restored from disk are not offered again as
    // priority ranges.
    range_list_cp_range_list(file_info_get_recved_range_list(file), &dm->received_ranges);
    fill_window(dm);
}

// Moves the next stretch of the file into the window, less the units already received. The cursor
// advances by the full stretch, so a file of 2.5 windows takes three calls, the last for half a
// window. Callers must have the cursor at or below the file size, or the subtraction would wrap.
// Units behind the cursor that fail later come back through part_bad.
void fill_window(EMULE_DATA_MANAGER* dm) {
    const u64 left = dm->file_size - dm->window_cursor;
    const u64 length = left < EMULE_WINDOW_BYTES ? left : static_cast<u64>(EMULE_WINDOW_BYTES);
    const RANGE window = pos_length_to_range(dm->window_cursor, length, dm->file_size);
    range_list_add_range(&dm->uncomplete_window, &window, nullptr, nullptr);
    range_list_delete_range_list(&dm->uncomplete_window, file_info_get_recved_range_list(&dm->file_info));
    dm->window_cursor += length;
}

// A part counts only when every one of its units is in the checked list, including those it shares
// with its neighbours.
void mark_checked_parts(EMULE_DATA_MANAGER* dm) {
    const u32 count = emule_get_part_count(dm->file_size);
    RANGE_LIST* checked = file_info_get_checked_range_list(&dm->file_info);
    for (u32 part = 0; part < count; part++) {
        const RANGE units = emule_get_part_unit_range(dm->file_size, part);
        if (range_list_is_include(checked, &units)) bitmap_emule_set(&dm->part_map, part, 1);
    }
}

// The verified part's bytes of each unit the range shares between a verified and an unverified
// part come back from the cross cache, so a neighbour fetched again cannot change them.
void merge_cross_cache(EMULE_DATA_MANAGER* dm, const RANGE* range, u8* buffer, u32 data_length) {
    FILE_INFO* file = &dm->file_info;
    // A range that has been received in full brings nothing new, so no slot needs to be read for
    // it.
    if (file_info_range_is_recv(file, range)) return;
    const u64 size = dm->file_size;
    // The smaller of the two counts rules, so neither a short buffer nor a short range is overrun.
    const u32 units = compute_unit_num(data_length) < range->num ? compute_unit_num(data_length) : range->num;
    for (u32 i = 0; i < units; i++) {
        const u64 unit_start = get_data_pos_from_index(range->index + i);
        if (unit_start >= size) break;
        // The file's last unit ends at the file size. Its slot holds fewer bytes too, so the read
        // has to ask for this length.
        const u64 unit_end = unit_start + DATA_UNIT_SIZE < size ? unit_start + DATA_UNIT_SIZE : size;
        const u32 first = emule_get_part_of_byte(unit_start);
        const u32 last = emule_get_part_of_byte(unit_end - 1);
        if (first == last) continue;
        const bool first_verified = emule_is_part_verified(dm, first) != 0;
        // Only a unit between one verified and one unverified part needs merging. With neither
        // verified there is nothing to protect, and with both verified there is no unproved side.
        if (first_verified == (emule_is_part_verified(dm, last) != 0)) continue;
        const u32 unit_bytes = static_cast<u32>(unit_end - unit_start);
        const u64 offset = static_cast<u64>(i) * DATA_UNIT_SIZE;
        // A unit that came in only partly is left alone, since copying the slot's bytes would
        // write past the data in the buffer.
        if (offset + unit_bytes > data_length) break;
        // The slot's number is that of the lower part, whichever side is the verified one.
        if (emule_cross_cache_read(dm->cross_file_name, first, g_slot, unit_bytes) != SUCCESS) {
            // Without its bytes the verified part cannot be kept as it was: it is checked again once
            // the unit is in.
            unverify_part(dm, first_verified ? first : last);
            continue;
        }
        // With ed2k parts of 9728000 bytes, unit 593 begins at 9715712 and part 1 begins 12288
        // bytes into it. If part 0 is verified, bytes 0 to 12287 are restored, otherwise 12288 to
        // 16383. The + 4 in the copies steps over the magic.
        const u32 boundary = static_cast<u32>(emule_get_part_start(last) - unit_start);
        if (first_verified)
            memcpy(buffer + offset, g_slot + 4, boundary);
        else
            memcpy(buffer + offset + boundary, g_slot + 4 + boundary, unit_bytes - boundary);
    }
}

// Takes back the verdict but not the data: received_ranges and the window stay as they are. The
// map bit, the check marks and the block hashes have to go together, or a later step would still
// treat the part as proved.
void unverify_part(EMULE_DATA_MANAGER* dm, u32 part) {
    FILE_INFO* file = &dm->file_info;
    bitmap_emule_set(&dm->part_map, part, 0);
    const RANGE units = emule_get_part_unit_range(dm->file_size, part);
    file_info_add_erase_range(file, &units);
    const u32 per_block = file->unit_num_per_block;
    // Zero units per block would divide by zero, and an empty range at index 0 would wrap in the
    // subtraction below.
    if (per_block == 0 || units.num == 0) return;
    // Blocks touched only in part are cleared as well: units 0 to 593 at 16 per block give blocks
    // 0 to 37, though block 37 also holds units of the next part.
    const u32 last = (units.index + units.num - 1) / per_block;
    for (u32 b = units.index / per_block; b <= last; b++) clear_blockmap(&file->bcid_info, b);
}

// One delivery can raise several counters: 1000 bytes from a P2P_FROM_NIMBO peer add 1000 to
// nimbo_bytes, to peer_bytes and to the task's summary. VIP bytes stay out of peer_bytes. Data
// without a resource is not counted.
void count_bytes(EMULE_DATA_MANAGER* dm, RESOURCE* resource, u32 length, bool was_written) {
    if (resource == nullptr) return;
    switch (get_resource_type(resource)) {
        case RESOURCE_TYPE_HTTP: {
            // The cast is valid only under this type test.
            auto* http = reinterpret_cast<HTTP_RESOURCE*>(resource);
            dm->server_bytes += length;
            if (http_resource_is_nimbo(http)) dm->nimbo_bytes += length;
            // HTTP bytes count as origin bytes only the first time a range is written, while eMule
            // bytes below always count.
            if (http_resource_is_origin(http) && !was_written) dm->origin_bytes += length;
            break;
        }
        case RESOURCE_TYPE_FTP: dm->server_bytes += length; break;
        case RESOURCE_TYPE_EMULE:
            dm->emule_bytes += length;
            dm->origin_bytes += length;
            break;
        case RESOURCE_TYPE_P2P:
            switch (rk_p2p_get_from(resource)) {
                case P2P_FROM_VIP_HUB: dm->vip_bytes += length; break;
                case P2P_FROM_NIMBO:
                    dm->nimbo_bytes += length;
                    dm->peer_bytes += length;
                    if (dm->task != nullptr) dm->task->nimbo_summary.received_bytes += length;
                    break;
                case P2P_FROM_ASSIST:
                    dm->peer_bytes += length;
                    dm->assist_bytes += length;
                    break;
                default: dm->peer_bytes += length; break;
            }
            break;
        default: break;
    }
}

// Besides marking the part, this settles the units on its edges: a unit across two parts is proved
// only when both have passed. The span therefore takes in a verified neighbour on either side. If
// part 1 passes with part 0 verified and part 2 not, it runs from the start of part 0 to the end
// of part 1. One neighbour each way is enough, as edges are shared only with those.
void part_good(EMULE_DATA_MANAGER* dm, u32 part) {
    FILE_INFO* file = &dm->file_info;
    bitmap_emule_set(&dm->part_map, part, 1);
    const u32 count = emule_get_part_count(dm->file_size);
    const u32 first = part > 0 && emule_is_part_verified(dm, part - 1) ? part - 1 : part;
    const u32 last = part + 1 < count && emule_is_part_verified(dm, part + 1) ? part + 1 : part;
    const u64 start = emule_get_part_start(first);
    const u64 end = emule_get_part_start(last) + emule_get_part_size(dm->file_size, last);
    const RANGE span = pos_length_to_range2(start, end - start, dm->file_size);
    if (span.num != 0) {
        file_info_add_check_done_range(file, &span);
        // Who delivered proved units no longer matters, so their records are dropped along with
        // the check.
        range_manager_erase_range(&dm->range_manager, &span, nullptr);
    }
    // Error blocks are looked up by the part's own units, the same range part_bad registered, and
    // not by the wider span.
    const RANGE own = emule_get_part_unit_range(dm->file_size, part);
    correct_manager_erase_error_block(&dm->correct_manager, &own);
    file_info_has_block_need_check(file);
}

void part_bad(EMULE_DATA_MANAGER* dm, u32 part) {
    FILE_INFO* file = &dm->file_info;
    const RANGE units = emule_get_part_unit_range(dm->file_size, part);
    // The file is no longer complete, so its completion must be able to be reported a second time
    // after the part is fetched again.
    file->complete_reported = 0;
    // The units leave the file record and the received list and return to the window, so the
    // dispatcher hands them out again. Edge units go too, with bytes of the neighbouring parts,
    // which is why merge_cross_cache exists.
    file_info_delete_range(file, &units);
    range_list_add_range(&dm->uncomplete_window, &units, nullptr, nullptr);
    range_list_delete_range(&dm->received_ranges, &units, nullptr, nullptr);
    LIST deliverers;
    list_init(&deliverers);
    get_res_from_range(&dm->range_manager, &units, &deliverers);
    // With a single deliverer the blame seems clear, and it is charged with whole units: 594 units
    // make 9732096 bytes. If the records do not show that it sent the entire range, the list is
    // emptied, so the correct manager gets no culprit on incomplete evidence.
    if (list_size(&deliverers) == 1) {
        auto* only = static_cast<RESOURCE*>(deliverers.next->element);
        file_info_handle_err_data_report(file, only, units.num * DATA_UNIT_SIZE);
        if (!range_is_all_from_res(&dm->range_manager, only, &units)) list_clear(&deliverers);
    }
    const int verdict = correct_manager_add_error_block(&dm->correct_manager, &units, &deliverers);
    list_clear(&deliverers);
    // Giving up on a part need not end the download: the file record may accept the range as one
    // that needs no check. Only if it declines does the task fail.
    if (verdict == CORRECT_VERDICT_GIVE_UP) {
        if (file_info_add_no_need_check_range(file, &units) == 1)
            range_manager_erase_range(&dm->range_manager, &units, nullptr);
        else
            task_failed(dm, EMULE_FAILURE_UNCORRECTABLE);
        return;
    }
    // This verdict leaves the delivery records in place; the erase below is for the other case.
    if (verdict == CORRECT_VERDICT_ORIGIN_ONLY) return;
    // The next attempt starts with clean records, so the peers of this one are not blamed for data
    // that others send.
    range_manager_erase_range(&dm->range_manager, &units, nullptr);
}

// The hook has the first say, and any result but -1 means it has dealt with the failure. With -1
// or no hook the state is set here, but a task already stopped stays stopped.
void task_failed(EMULE_DATA_MANAGER* dm, u32 code) {
    TASK* task = dm->task;
    if (task == nullptr) return;
    if (g_task_ops.notify_task_failed != nullptr && g_task_ops.notify_task_failed(task, code) != -1) return;
    if (task->state == TASK_STATE_STOPPED) return;
    task->failure_code = code;
    task->state = TASK_STATE_FAILED;
}

// The same rule as in task_failed: only -1 or a missing hook leads to the direct change of state.
void task_success(EMULE_DATA_MANAGER* dm) {
    TASK* task = dm->task;
    if (task == nullptr) return;
    if (g_task_ops.notify_task_success != nullptr && g_task_ops.notify_task_success(task) != -1) return;
    task->downloaded_bytes = dm->file_size;
    task->state = TASK_STATE_SUCCESS;
}

void send_finish_reports(EMULE_DATA_MANAGER* dm) {
    EMB_EMULE_TASK report;
    emule_fill_report(dm, &report);
    emb_reporter_emule_stop_task(&report, nullptr, kStopReportFinished);
    reporter_emule_download_stat(&report);
    // Only a plain 1 from the hook leads to the insert; without a hook or a task nothing is
    // inserted.
    if (g_task_ops.hub_has_no_record != nullptr && dm->task != nullptr && g_task_ops.hub_has_no_record(dm->task) == 1)
        reporter_emule_insert_res(&report);
}

// Accepts a callback only for the FILE_INFO embedded in this very manager; otherwise null, and the
// handlers then return without acting.
EMULE_DATA_MANAGER* own(void* owner, FILE_INFO* file) {
    auto* dm = static_cast<EMULE_DATA_MANAGER*>(owner);
    return dm != nullptr && file == &dm->file_info ? dm : nullptr;
}

int on_file_create(void* owner, FILE_INFO* file, int result) {
    EMULE_DATA_MANAGER* dm = own(owner, file);
    // During a delete the outcome no longer matters, and a failure must not change the state of a
    // task that is going away.
    if (dm == nullptr || dm->deleting) return SUCCESS;
    if (dm->task != nullptr) dm->task->file_creation_state = result == SUCCESS ? 1 : 2;
    if (result != SUCCESS) task_failed(dm, static_cast<u32>(result));
    return SUCCESS;
}

int on_file_result(void* owner, FILE_INFO* file, int code) {
    EMULE_DATA_MANAGER* dm = own(owner, file);
    // The finished test lets the reports and the close below run only once, however often a result
    // comes in.
    if (dm == nullptr || dm->deleting || dm->finished) return SUCCESS;
    if (code != SUCCESS) {
        task_failed(dm, static_cast<u32>(code));
        return SUCCESS;
    }
    // Complete only when every part passed its MD4 check.
    const u32 count = emule_get_part_count(dm->file_size);
    for (u32 part = 0; part < count; part++)
        if (!emule_is_part_verified(dm, part)) return SUCCESS;
    // The reports go first, while the temporary file is still open, because filling them may mean
    // computing the CID from its content.
    send_finish_reports(dm);
    // Both flags are up before the close starts, so emule_write_data drops late data and
    // on_file_close finds them set even if it runs inside the close call.
    dm->finished = 1;
    dm->close_pending = 1;
    emule_close_part_checker(&dm->checker);
    file_info_close_tmp_file(file);
    return SUCCESS;
}

int on_file_close(void* owner, FILE_INFO* file, int result) {
    EMULE_DATA_MANAGER* dm = own(owner, file);
    if (dm == nullptr) return SUCCESS;
    // Cleared before anything else, so that an emule_close_data_manager call made after this one
    // can go on to the release.
    dm->close_pending = 0;
    // Only a finished download that is not being deleted loses its ".qd" suffix. The cross cache
    // is removed after the rename has worked, and the task succeeds only then.
    if (dm->finished && !dm->deleting) {
        int moved = result;
        if (moved == SUCCESS) moved = file_info_finish_qd_name(file);
        if (moved == SUCCESS) {
            yb_delete_file(dm->cross_file_name);
            task_success(dm);
        } else {
            // A code below 1000, such as a -1 from the close, is replaced by
            // FILE_NAMING_ERR_NO_NAME, so the task never fails with so low a number from here.
            task_failed(dm, moved >= 1000 ? static_cast<u32>(moved) : static_cast<u32>(FILE_NAMING_ERR_NO_NAME));
        }
    }
    // Tells the task's side that the pending close is over. The manager is not freed here; that
    // takes another emule_close_data_manager call.
    if (dm->deleting && dm->task != nullptr && g_task_ops.notify_task_delete != nullptr) g_task_ops.notify_task_delete(dm->task);
    return SUCCESS;
}

// Also serves a manager whose creation failed halfway, and one whose checker was closed earlier by
// a finish or a pending close, so emule_close_part_checker has to bear both. It goes first because
// the checker was created with a pointer to this manager, and the block itself is freed last.
void release(EMULE_DATA_MANAGER* dm) {
    emule_close_part_checker(&dm->checker);
    unit_range_manager(&dm->range_manager);
    unit_correct_manager(&dm->correct_manager);
    bitmap_uninit(&dm->part_map);
    unit_file_info(&dm->file_info);
    for (RANGE_LIST* list : {&dm->priority_ranges, &dm->received_ranges, &dm->uncomplete_window, &dm->sample_ranges})
        range_list_clear(list);
    yb_free(dm);
}

}  // namespace
