// The data manager's questions that the file record answers: block hashes and size, the task's
// texts, the byte reports and the state of ranges. Engine thread.
#include <stddef.h>
#include <string.h>

#include "engine/connect/resource.h"
#include "engine/data/file_info_data.h"
#include "engine/data/file_info_query.h"
#include "engine/data/range_data_buffer.h"
#include "engine/task/data_manager.h"
#include "engine/task/p2sp_task.h"
#include "platform/errors.h"

// Both outputs are cleared before the arguments are judged, so a caller that passes only one of
// the two pointers still finds it reset. A result of 1 comes with a count above zero; each refusal
// returns 0.
int dm_get_bcids(DATA_MANAGER* dm, u32* count, u8** buffer) {
    if (count != nullptr) *count = 0;
    if (buffer != nullptr) *buffer = nullptr;
    if (dm == nullptr || count == nullptr || buffer == nullptr) return 0;
    FILE_INFO* file = &dm->file_info;
    // Either the record vouches for the block hashes, or the size is known and each block has
    // passed its check.
    const bool known = file_info_bcid_valid(file) ||
                       (file_info_filesize_is_valid(file) && file_info_is_all_checked(file));
    // A count of zero is answered like unknown hashes, so callers need no separate test for an
    // empty table.
    if (!known || file_info_get_bcid_num(file) == 0) return 0;
    *count = file_info_get_bcid_num(file);
    *buffer = file_info_get_bcid_buffer(file);
    return 1;
}

int dm_bcid_is_valid(DATA_MANAGER* dm) { return dm != nullptr ? file_info_bcid_valid(&dm->file_info) : 0; }

// 0 stands for a null manager or a size not yet known, so test the result before dividing by it.
u32 dm_get_block_size(DATA_MANAGER* dm) {
    if (dm == nullptr || !file_info_filesize_is_valid(&dm->file_info)) return 0;
    return file_info_get_blocksize(&dm->file_info);
}

namespace {

// Shared refusal of the text getters: it clears the output so no stale pointer is read, and it
// accepts a null output because the getters also come here when that is what was missing.
int no_text(char** out) {
    if (out != nullptr) *out = nullptr;
    return 0;
}

}  // namespace

int dm_get_origin_url(DATA_MANAGER* dm, char** out) {
    return dm != nullptr && out != nullptr ? file_info_get_origin_url(&dm->file_info, out) : no_text(out);
}
int dm_get_origin_ref_url(DATA_MANAGER* dm, char** out) {
    return dm != nullptr && out != nullptr ? file_info_get_origin_ref_url(&dm->file_info, out) : no_text(out);
}
int dm_get_filnal_file_name(DATA_MANAGER* dm, char** out) {
    return dm != nullptr && out != nullptr ? file_info_get_file_name(&dm->file_info, out) : no_text(out);
}
int dm_get_file_path(DATA_MANAGER* dm, char** out) {
    return dm != nullptr && out != nullptr ? file_info_get_file_path(&dm->file_info, out) : no_text(out);
}

FILE_REPORT_PARA* dm_get_report_para(DATA_MANAGER* dm) {
    return dm != nullptr ? file_info_get_report_para(&dm->file_info) : nullptr;
}
RANGE_LIST* dm_get_recved_range_list(DATA_MANAGER* dm) {
    return dm != nullptr ? file_info_get_recved_range_list(&dm->file_info) : nullptr;
}

// In this and the next three questions a null argument reads as "no", the same answer as for a
// range that is not in that state.
int dm_range_is_cached(DATA_MANAGER* dm, const RANGE* range) {
    return dm != nullptr && range != nullptr ? file_info_range_is_cached(&dm->file_info, range) : 0;
}
int dm_range_is_check(DATA_MANAGER* dm, const RANGE* range) {
    return dm != nullptr && range != nullptr ? file_info_range_is_check(&dm->file_info, range) : 0;
}
int dm_range_is_write(DATA_MANAGER* dm, const RANGE* range) {
    return dm != nullptr && range != nullptr ? file_info_range_is_write(&dm->file_info, range) : 0;
}
int dm_range_is_recv(DATA_MANAGER* dm, const RANGE* range) {
    return dm != nullptr && range != nullptr ? file_info_range_is_recv(&dm->file_info, range) : 0;
}

// The file record is asked first. Only its -1 leads on to the bytes held for the player, and only
// in play mode with an owner task; any other answer goes straight back.
int dm_get_range_data_buffer(DATA_MANAGER* dm, const RANGE* range, LIST* list) {
    if (dm == nullptr || range == nullptr || list == nullptr || range->num == 0) return -1;
    int ret = file_info_get_range_data_buffer(&dm->file_info, range->index, range->num, list);
    if (ret != -1 || !dm->play_mode || dm->owner_task == nullptr) return ret;
    // Written out already: a streaming player may still hold the bytes.
    LIST held;
    // The held bytes are gathered in a local list, so a failed attempt adds nothing to the
    // caller's list.
    list_init(&held);
    if (pt_dm_get_data_buffer_by_range(dm->owner_task, range, &held) != SUCCESS) {
        drop_buffer_list_without_buffer(&held);
        return ret;
    }
    list_cat_and_clear(list, &held);
    return 1;
}

// ---- the data side's own state ----

int dm_is_origin_resource(DATA_MANAGER* dm, RESOURCE* resource) {
    // The null test on the origin keeps a null resource from matching a manager that has no
    // origin.
    return dm != nullptr && dm->origin_resource != nullptr && dm->origin_resource == resource ? 1 : 0;
}
int dm_is_only_using_origin_res(DATA_MANAGER* dm) { return dm_only_use_origin(dm); }
int dm_origin_resource_is_useable(DATA_MANAGER* dm) {
    return dm != nullptr && dm->origin_resource != nullptr &&
                   get_resource_state(dm->origin_resource) != RESOURCE_STATE_ABANDONED
               ? 1
               : 0;
}
// With no sample ranges there is nothing to prove, so the answer is 0 and the record is not asked.
int dm_3_part_cid_is_ok(DATA_MANAGER* dm) {
    if (dm == nullptr || range_list_size(&dm->cid_sample_ranges) == 0) return 0;
    return file_info_rangelist_is_write(&dm->file_info, &dm->cid_sample_ranges);
}
// 1 needs both hashes present and equal. 0 covers a missing hash as well as a mismatch, so it does
// not prove the data bad.
int dm_check_gcid(DATA_MANAGER* dm) {
    u8 hub[BCID_SIZE];
    u8 computed[BCID_SIZE];
    if (dm_get_shub_gcid(dm, hub) != 1 || dm_get_calc_gcid(dm, computed) != 1) return 0;
    return memcmp(hub, computed, BCID_SIZE) == 0 ? 1 : 0;
}
// Null means no block is in error. Otherwise this is the correct manager's own list, not a copy,
// so changes made to it reach the manager.
LIST* dm_get_error_range_block_list(DATA_MANAGER* dm) {
    if (dm == nullptr || list_size(&dm->correct_manager.error_blocks) == 0) return nullptr;
    return &dm->correct_manager.error_blocks;
}
RANGE_LIST* dm_get_writed_range_list(DATA_MANAGER* dm) {
    return dm != nullptr ? file_info_get_writed_range_list(&dm->file_info) : nullptr;
}
int dm_has_recv_data(DATA_MANAGER* dm) { return dm != nullptr ? file_info_has_recved_data(&dm->file_info) : 0; }
int dm_ia_all_received(DATA_MANAGER* dm) { return dm != nullptr ? file_info_ia_all_received(&dm->file_info) : 0; }
int dm_flush_cached_buffer(DATA_MANAGER* dm) {
    return dm != nullptr ? file_info_flush_cached_buffer(&dm->file_info) : static_cast<int>(ERR_INVALID_ARGUMENT);
}
int dm_set_check_mode(DATA_MANAGER* dm, u32 mode) {
    return dm != nullptr ? file_info_set_check_mode(&dm->file_info, mode) : static_cast<int>(ERR_INVALID_ARGUMENT);
}
int data_manager_notify_failure(DATA_MANAGER* dm, u32 code) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    dm_set_status_code(dm, code);
    return SUCCESS;
}

// Turns a byte span into whole data units that cover it. With a unit of U bytes in a larger file,
// pos U-1 and length 2 give end U+1, first 0 and last 2, hence {0, 2}.
RANGE dm_pos_len_to_valid_range(DATA_MANAGER* dm, u64 pos, u64 length) {
    const u64 size = dm_get_file_size(dm);
    if (size == 0 || pos >= size || length == 0) return RANGE{0, 0};
    // The end is cut to the file size, also when the sum wraps. Size 100, pos 90, length 20 gives
    // 100; a length of 2^64-1 makes the sum 89, which is not above pos, so the end is again 100.
    const u64 end = pos + length < size && pos + length > pos ? pos + length : size;
    const u64 first = pos / DATA_UNIT_SIZE;
    const u64 last = (end + DATA_UNIT_SIZE - 1) / DATA_UNIT_SIZE;
    return RANGE{static_cast<u32>(first), static_cast<u32>(last - first)};
}
