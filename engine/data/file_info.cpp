// The file record: setup, names, the size and the hub's block layout, checks of blocks held in
// memory, and the content ids. Engine thread; the data managers own the records and call in.
#include "engine/data/file_info.h"

#include <string.h>

#include "engine/data/file_info_data.h"
#include "engine/data/file_info_resume.h"
#include "engine/data/file_naming.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/string_util.h"

namespace {

// Keeps the record of one file: names, size and block layout, block hashes with their checked
// bits, and content ids. The size or the hub's answer fixes the block layout, by which later
// checks turn block numbers into units. check_block hashes a block held in buffers and matches it
// with the hub's hash or, when there is none, stores it. file_info_notify_check then adds the
// units to the checked list or takes them out of the received and written ones. Whole-file ids
// come from the block hashes or from the temporary file. init_file_info must run before other
// calls use a record.
const char media_postfixs[FILE_INFO_MEDIA_EXT_COUNT][FILE_INFO_MEDIA_EXT_SIZE] = {
    ".qv", ".avi", ".asf", ".mpeg", ".mpga", ".mpg", ".mp4", ".m3u", ".mov",
    ".wmv", ".rmvb", ".rm", ".3gp", ".dat", ".flv", ".mkv", ".vkmv", ".swf",
};

// A media file keeps at most this many blocks' worth of failed units unchecked.
constexpr u32 MEDIA_NO_CHECK_BLOCKS = 3;

constexpr u32 FILE_INFO_SLAB_COUNT_HINT = 10;
// Null means the slab is not set up. Setup and teardown both test it, so repeating either does
// nothing and returns SUCCESS.
SLAB* g_file_info_slab = nullptr;

int copy_field(char* field, u32 field_size, const char* value, u32 max_length);
int fits(const char* value, u32 max_length);
int report_result(FILE_INFO* file, int code);
int block_count(u64 size, u32 block_size, u32* out);

}  // namespace

// ---- life and setup ----

int init_file_info_slabs(void) {
    if (g_file_info_slab != nullptr) return SUCCESS;
    return yb_pass_up(mpool_create_slab(sizeof(FILE_INFO), FILE_INFO_SLAB_COUNT_HINT, 0, &g_file_info_slab));
}

int uninit_file_info_slabs(void) {
    if (g_file_info_slab == nullptr) return SUCCESS;
    const int ret = mpool_destory_slab(g_file_info_slab);
    // Forgotten even when the destroy call failed, so a later init_file_info_slabs creates a new
    // slab instead of keeping this one.
    g_file_info_slab = nullptr;
    return yb_pass_up(ret);
}

int file_info_alloc_node(FILE_INFO** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    return mpool_take_record(g_file_info_slab, out);
}

int file_info_free_node(FILE_INFO* file) {
    // A record given back after uninit_file_info_slabs is refused here, as there is no slab left
    // to take it.
    if (file == nullptr || g_file_info_slab == nullptr) return ERR_INVALID_ARGUMENT;
    return yb_pass_up(mpool_free_slip(g_file_info_slab, file));
}

int init_file_info(FILE_INFO* file, void* owner) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    // Zeroing gives empty names, null pointers and cleared flags. The lists still need their own
    // init calls below: a LIST is walked until it comes back to its head, which a zeroed head does
    // not do.
    memset(file, 0, sizeof(*file));
    range_list_init(&file->checked_range_list);
    range_list_init(&file->writed_range_list);
    range_list_init(&file->no_check_range_list);
    range_list_init(&file->unsynced_range_list);
    range_list_init(&file->syncing_range_list);
    range_list_init(&file->writing_range_list);
    block_stream_init(&file->streams);
    data_receiver_init(&file->data_receiver);
    buffer_list_init(&file->flush_buffer_list);
    list_init(&file->check_state.queue);
    // Zero is the index of the first block, so "no check running" is set explicitly.
    file->check_state.block_index = BLOCK_CHECK_NONE;
    file->bcid_enable = 1;
    file->is_calc_bcid = 1;
    file->check_mode = 1;
    file->media_state = FILE_INFO_MEDIA_UNDECIDED;
    init_speed_calculator(&file->valid_data_speed, 0, 0);
    // Handed back as the first argument of the callbacks, so it has to stay usable as long as they
    // can run.
    file->owner = owner;
    return SUCCESS;
}

int file_info_register_callbacks(FILE_INFO* file, const FILE_INFO_CALLBACKS* callbacks) {
    if (file == nullptr || callbacks == nullptr) return ERR_INVALID_ARGUMENT;
    // The table is copied, so the caller's own may go away after the call. A null entry is
    // allowed; it is tested before use.
    file->callbacks = *callbacks;
    return SUCCESS;
}

int unit_file_info(FILE_INFO* file) {
    // Null counts as already released, unlike in the setters, which refuse it.
    if (file == nullptr) return SUCCESS;
    // Releases what the record holds but does not itself reset names, URLs, size, layout or
    // callbacks. Use init_file_info to start a record afresh.
    file_info_close_cfg_file(file);
    yb_free(file->user_data);
    file->user_data = nullptr;
    file->user_data_len = 0;
    range_list_clear(&file->checked_range_list);
    range_list_clear(&file->writed_range_list);
    range_list_clear(&file->unsynced_range_list);
    range_list_clear(&file->syncing_range_list);
    range_list_clear(&file->writing_range_list);
    block_stream_init(&file->streams);  // released after its file closed: no write is in flight
    data_receiver_unit(&file->data_receiver);
    drop_buffer_list(&file->flush_buffer_list);
    list_clear(&file->check_state.queue);
    bcid_info_uninit(&file->bcid_info);
    bcid_info_uninit(&file->bcid_info2);
    file->has_bcid_info2 = 0;
    file->check_restored = 0;
    file->bcid_reset_done = 0;
    file->is_closing = 0;
    file->tmp_file = nullptr;
    // A read in flight still writes into the node; its cancelled completion frees it.
    if (file->check_state.block_index == BLOCK_CHECK_NONE && file->check_state.read_node != nullptr) {
        yb_free(file->check_state.read_node->buffer);
        free_range_data_buffer_node(file->check_state.read_node);
    }
    // In both cases the record lets go of the node: it was freed just above, or it now belongs to
    // the completion of the read.
    file->check_state.read_node = nullptr;
    file->check_state.block_index = BLOCK_CHECK_NONE;
    range_list_clear(&file->no_check_range_list);
    // The next range passed to file_info_add_no_need_check_range classifies the file name again.
    file->media_state = FILE_INFO_MEDIA_UNDECIDED;
    return SUCCESS;
}

int file_info_set_final_file_name(FILE_INFO* file, const char* name) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    // A null name leaves the old one in place and returns SUCCESS, as copy_field does for each
    // text setter here.
    return copy_field(file->file_name, sizeof(file->file_name), name, FILE_INFO_MAX_FILE_NAME);
}

int file_info_set_user_name(FILE_INFO* file, const char* user_name, const char* directory) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    // Both lengths are tested before either field is written, so a directory that is too long
    // cannot leave the new name beside the old directory.
    if (!fits(user_name, FILE_INFO_NAME_SIZE - 1) || !fits(directory, FILE_INFO_PATH_SIZE - 1)) {
        return FILE_INFO_ERR_TOO_LONG;
    }
    // The result can be ignored: too long is the only error copy_field gives, and that was ruled
    // out above.
    copy_field(file->user_file_name, sizeof(file->user_file_name), user_name, FILE_INFO_NAME_SIZE - 1);
    return copy_field(file->file_path, sizeof(file->file_path), directory, FILE_INFO_PATH_SIZE - 1);
}

int file_info_set_origin_url(FILE_INFO* file, const char* url, const char* ref_url) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    // The same rule as for the user name: both URLs are accepted or neither is stored.
    if (!fits(url, FILE_INFO_URL_SIZE - 1) || !fits(ref_url, FILE_INFO_URL_SIZE - 1)) return FILE_INFO_ERR_TOO_LONG;
    copy_field(file->origin_url, sizeof(file->origin_url), url, FILE_INFO_URL_SIZE - 1);
    return copy_field(file->origin_ref_url, sizeof(file->origin_ref_url), ref_url, FILE_INFO_URL_SIZE - 1);
}

int file_info_set_qd_flag(FILE_INFO* file) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    file->qd_flag = 1;
    return SUCCESS;
}

int file_info_set_write_mode(FILE_INFO* file, u32 mode) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    if (mode > 1) return -1;
    // The mode is fixed once a temporary file exists. A later call still returns SUCCESS but
    // changes nothing, so read the mode back when it matters.
    if (file->tmp_file == nullptr) file->write_mode = mode;
    return SUCCESS;
}

int file_info_get_write_mode(FILE_INFO* file, u32* out) {
    if (file == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = file->write_mode;
    return SUCCESS;
}

int file_info_set_check_mode(FILE_INFO* file, u32 mode) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    // With 0, check_block accepts blocks without hashing them, and file_info_gcid_is_valid and
    // file_info_check_gcid answer 1.
    file->check_mode = mode;
    return SUCCESS;
}

int file_info_set_bcid_enable(FILE_INFO* file, u32 enable) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    // The uses here compare with 1, so any other value, not just 0, turns off the bookkeeping in
    // file_info_notify_check.
    file->bcid_enable = enable;
    return SUCCESS;
}

int file_info_set_is_calc_bcid(FILE_INFO* file, u32 calc) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    // With 0, check_block returns SUCCESS without computing a hash and without setting the block's
    // checked bit.
    file->is_calc_bcid = calc;
    return SUCCESS;
}

static int get_text_field(char* field, char** out) {
    // The pointer handed out lies inside the record: it must not be freed, and its text changes
    // with the next set call. An empty field gives a null pointer and 0.
    if (out == nullptr) return 0;
    *out = field[0] != '\0' ? field : nullptr;
    return *out != nullptr ? 1 : 0;
}

int file_info_get_file_name(FILE_INFO* file, char** out) {
    if (file == nullptr) return 0;
    return get_text_field(file->file_name, out);
}

int file_info_get_file_path(FILE_INFO* file, char** out) {
    if (file == nullptr) return 0;
    return get_text_field(file->file_path, out);
}

int file_info_get_user_file_name(FILE_INFO* file, char** out) {
    if (file == nullptr) return 0;
    return get_text_field(file->user_file_name, out);
}

int file_info_get_origin_url(FILE_INFO* file, char** out) {
    if (file == nullptr) return 0;
    return get_text_field(file->origin_url, out);
}

int file_info_get_origin_ref_url(FILE_INFO* file, char** out) {
    if (file == nullptr) return 0;
    return get_text_field(file->origin_ref_url, out);
}

u64 file_info_get_filesize(FILE_INFO* file) { return file != nullptr ? file->file_size : 0; }
// Size 0 stands for "not known yet", so a file that is really empty is also reported as having no
// valid size.
int file_info_filesize_is_valid(FILE_INFO* file) { return file != nullptr && file->file_size != 0 ? 1 : 0; }
u32 file_info_get_blocksize(FILE_INFO* file) { return file != nullptr ? file->block_size : 0; }
int file_info_has_tmp_file(FILE_INFO* file) { return file != nullptr && file->tmp_file != nullptr ? 1 : 0; }
int file_info_file_is_create(FILE_INFO* file) { return file_info_has_tmp_file(file); }

int file_info_has_recved_data(FILE_INFO* file) {
    if (file == nullptr) return 0;
    return range_list_size(&file->data_receiver.received) != 0 ? 1 : 0;
}

// ---- size and block hashes ----

int file_info_set_filesize(FILE_INFO* file, u64 size) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    const u32 block_size = compute_block_size(size);
    u32 count = 0;
    // Runs before any field changes, so a size with too many blocks leaves the record as it was.
    // It divides by the block size, which must not be 0.
    int ret = block_count(size, block_size, &count);
    if (ret != SUCCESS) return ret;
    // Kept because two later decisions need the old value: whether the open streams still fit the
    // layout, and whether the temporary file learns its size here.
    const u64 old_size = file->file_size;
    file->file_size = size;
    file->block_size = block_size;
    file->unit_num_per_block = block_size / DATA_UNIT_SIZE;
    // Hashes from the hub belonged to the former setup. Until file_info_set_hub_return_info runs
    // again, check_block stores computed hashes instead of matching.
    file->bcid_valid = 0;
    if (old_size != size) block_stream_drop_all(&file->streams);  // their blocks are of the old layout
    ret = prepare_for_bcid_info(&file->bcid_info, count);
    // The owner is told of a memory shortage through the callback as well as by the return value.
    // Size and layout are already the new ones when this fails.
    if (ret == ERR_OUT_OF_MEMORY) report_result(file, FILE_RESULT_NO_BCID_MEMORY);
    if (ret != SUCCESS) return yb_pass_up(ret);
    if (file->tmp_file != nullptr) {
        // A known size that changes reaches the file through file_info_filesize_change: recorded
        // here first, the file manager would take that resize for a no-op and keep the old file.
        ret = old_size == 0 || old_size == size ? fm_init_file_info(file->tmp_file, size, block_size) : SUCCESS;
        if (ret != SUCCESS) return yb_pass_up(ret);
        // Data written under the old layout is checked again under the new one.
        if (range_list_size(&file->writed_range_list) != 0 && file->bcid_enable == 1) start_check_blocks(file);
    }
    return SUCCESS;
}

int file_info_set_hub_return_info(FILE_INFO* file, u64 size, u32 gcid_part, const u8* hashes, u32 count,
                                  u32 block_size) {
    // A null hash array is accepted only together with a count of 0, when the copy below is
    // skipped.
    if (file == nullptr || (hashes == nullptr && count != 0)) return ERR_INVALID_ARGUMENT;
    // The hub's numbers divide every later unit and block computation: refuse a layout that cannot be.
    if (!bcid_layout_is_valid(size, block_size, count)) return ERR_INVALID_ARGUMENT;
    int ret = prepare_for_bcid_info(&file->bcid_info, count);
    if (ret != SUCCESS) return ret;
    // Compared before the new values are stored; afterwards both sides would be equal and streams
    // of the old layout would stay.
    if (block_size != file->block_size || size != file->file_size) block_stream_drop_all(&file->streams);
    file->file_size = size;
    file->block_size = block_size;
    file->unit_num_per_block = block_size / DATA_UNIT_SIZE;
    file->bcid_info.gcid_part = gcid_part;
    // Widened before the multiplication, so on a 64-bit platform the byte count is not cut to 32
    // bits.
    if (count != 0) memcpy(file->bcid_info.bcid_buffer, hashes, static_cast<size_t>(count) * BCID_SIZE);
    // Bits set for computed hashes say nothing about the hub's.
    if (!file->bcid_valid && !file->check_restored) clear_all_blockmap(&file->bcid_info);
    // From here check_block matches against these hashes instead of overwriting them. The flag is
    // set last because the test above needs its old value to tell whether the checked bits came
    // from computed hashes.
    file->bcid_valid = 1;
    return SUCCESS;
}

int file_info_set_hub_return_info2(FILE_INFO* file, u32 gcid_part, const u8* hashes, u32 count) {
    if (file == nullptr || (hashes == nullptr && count != 0)) return ERR_INVALID_ARGUMENT;
    // The count can be held against the layout only when the size is known. With size 0 it is
    // taken as given.
    if (file->file_size != 0 && !bcid_layout_is_valid(file->file_size, file->block_size, count)) {
        return ERR_INVALID_ARGUMENT;
    }
    int ret = prepare_for_bcid_info(&file->bcid_info2, count);
    if (ret != SUCCESS) return ret;
    file->bcid_info2.gcid_part = gcid_part;
    if (count != 0) memcpy(file->bcid_info2.bcid_buffer, hashes, static_cast<size_t>(count) * BCID_SIZE);
    // Makes check_block offer this second set as an alternative match and lets
    // get_file_gcid_backup answer.
    file->has_bcid_info2 = 1;
    return SUCCESS;
}

int file_info_bcid_valid(FILE_INFO* file) { return file != nullptr ? static_cast<int>(file->bcid_valid) : 0; }
u32 file_info_get_bcid_num(FILE_INFO* file) { return file != nullptr ? file->bcid_info.bcid_num : 0; }
u8* file_info_get_bcid_buffer(FILE_INFO* file) { return file != nullptr ? file->bcid_info.bcid_buffer : nullptr; }

int file_info_invalid_bcid(FILE_INFO* file) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    // The stored hashes are not wiped, but they no longer count: the next check_block of each
    // block stores a freshly computed one over them.
    file->bcid_valid = 0;
    clear_all_blockmap(&file->bcid_info);
    return SUCCESS;
}

int file_info_is_all_checked(FILE_INFO* file) {
    if (file == nullptr) return 0;
    return blockno_is_all_checked(&file->bcid_info);
}

// ---- checks ----

int check_block(FILE_INFO* file, u32 block, LIST* buffers, int drop_duplicates) {
    if (file == nullptr || buffers == nullptr) return ERR_INVALID_ARGUMENT;
    // Success here does not mean checked. No bit is set and the block number is not even tested,
    // so do not expect file_info_is_all_checked to turn 1 through these calls.
    if (file->is_calc_bcid == 0 || file->check_mode == 0) return SUCCESS;
    // With 10 hashes the valid blocks are 0 to 9. Zero units per block means that no layout has
    // been set.
    if (block >= file->bcid_info.bcid_num || file->unit_num_per_block == 0) return BLOCK_CHECK_ERR_BAD_BLOCK;
    u8 hash[BCID_SIZE];
    // The second argument is the block's first unit: with 16 units per block, block 3 starts at
    // unit 48. The length comes from block_length because the last block may be shorter than the
    // others.
    int ret = calc_block_cid(buffers, block * file->unit_num_per_block,
                             block_length(block, file->block_size, file->file_size), drop_duplicates, hash);
    if (ret != SUCCESS) return ret;
    if (file->bcid_valid) {
        ret = match_block_cid(&file->bcid_info, file->has_bcid_info2 ? &file->bcid_info2 : nullptr, block, hash);
    } else {
        ret = set_block_cid(&file->bcid_info, block, hash);
    }
    if (ret != SUCCESS) return ret;
    // Reached only after a match or a successful store, so a failed check leaves the bit as it
    // was.
    set_blockmap(&file->bcid_info, block);
    return SUCCESS;
}

int file_info_notify_check(FILE_INFO* file, u32 block, int ok) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    if (file->bcid_enable != 1) return SUCCESS;
    RANGE units;
    // Turns the block number into its units under the current layout, so a result must be reported
    // before the size or block size changes.
    int ret = to_range(&units, block, file->block_size, file->file_size);
    if (ret != SUCCESS) return ret;
    if (ok) {
        ret = range_list_add_range(&file->checked_range_list, &units, nullptr, nullptr);
    } else {
        file->complete_reported = 0;  // the units are wanted again, so completion will come again
        block_stream_drop(&file->streams, block);
        // The units leave the received list and then the written list, so neither claims the bad
        // data. Cached buffers are not dropped by this call.
        ret = data_receiver_erase_range(&file->data_receiver, &units);
        if (ret == SUCCESS) ret = range_list_delete_range(&file->writed_range_list, &units, nullptr, nullptr);
        // Done whatever the calls above returned, and its own result does not reach the caller.
        range_list_delete_range(&file->writing_range_list, &units, nullptr, nullptr);
    }
    // Called after the lists are updated, so the owner sees the new state when it looks at the
    // record. It also runs when a list update failed; that error is still returned below.
    if (file->callbacks.notify_file_block_check_result != nullptr) {
        file->callbacks.notify_file_block_check_result(file->owner, file, &units, ok ? 1 : 0);
    }
    return ret;
}

int file_info_add_no_need_check_range(FILE_INFO* file, const RANGE* range) {
    if (file == nullptr || range == nullptr) return 0;
    // Decided once, from the name at the time of the first call, and kept until unit_file_info. A
    // later change of name does not alter it.
    if (file->media_state == FILE_INFO_MEDIA_UNDECIDED) {
        file->media_state = file_is_media_file(file->file_name) ? FILE_INFO_MEDIA_FILE : FILE_INFO_NOT_MEDIA_FILE;
    }
    if (file->media_state != FILE_INFO_MEDIA_FILE) return 0;
    if (range_list_add_range(&file->no_check_range_list, range, nullptr, nullptr) != SUCCESS) return 0;
    // With 16 units per block the limit is 48 units: three failed blocks are let through, and a
    // fourth brings the total to 64 and gives 0. The range was added before this test, so a
    // refused one stays in the list and counts in later calls.
    const u64 limit = static_cast<u64>(MEDIA_NO_CHECK_BLOCKS) * file->unit_num_per_block;
    return range_list_get_total_num(&file->no_check_range_list) <= limit ? 1 : 0;
}

int file_is_media_file(const char* name) {
    if (name == nullptr) return 0;
    const char* dot = strrchr(name, '.');
    if (dot == nullptr) return 0;
    // A file still downloading carries this suffix after its real extension, so "film.mp4.qd" has
    // to be judged by ".mp4".
    if (yb_stricmp(dot, ".qd") == 0) {
        // Look at the extension before the temporary suffix.
        const char* before = dot;
        dot = nullptr;
        // Finds the last dot before the suffix. A name such as "film.qd" has none and is not
        // media.
        for (const char* p = name; p < before; p++) {
            if (*p == '.') dot = p;
        }
        if (dot == nullptr) return 0;
        const u32 length = static_cast<u32>(before - dot);
        for (const auto& ext : media_postfixs) {
            // The lengths must agree first. For "a.mp.qd" the part compared is ".mp", three
            // characters long, and a bare prefix comparison would accept it as ".mpg".
            if (strlen(ext) == length && yb_strnicmp(dot, ext, length) == 0) return 1;
        }
        return 0;
    }
    for (const auto& ext : media_postfixs) {
        if (yb_stricmp(dot, ext) == 0) return 1;
    }
    return 0;
}

// ---- content ids ----

int file_info_set_cid(FILE_INFO* file, const u8 cid[BCID_SIZE]) {
    if (file == nullptr || cid == nullptr) return ERR_INVALID_ARGUMENT;
    memcpy(file->cid, cid, BCID_SIZE);
    file->cid_valid = 1;
    return SUCCESS;
}

int file_info_set_gcid(FILE_INFO* file, const u8 gcid[BCID_SIZE]) {
    if (file == nullptr || gcid == nullptr) return ERR_INVALID_ARGUMENT;
    memcpy(file->gcid, gcid, BCID_SIZE);
    file->gcid_valid = 1;
    return SUCCESS;
}

int file_info_invalid_cid(FILE_INFO* file) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    // The bytes are wiped as well, but it is cid_valid that decides: file_info_get_shub_cid copies
    // nothing while it is 0.
    memset(file->cid, 0, BCID_SIZE);
    file->cid_valid = 0;
    return SUCCESS;
}

int file_info_invalid_gcid(FILE_INFO* file) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    memset(file->gcid, 0, BCID_SIZE);
    file->gcid_valid = 0;
    return SUCCESS;
}

int file_info_cid_is_valid(FILE_INFO* file) { return file != nullptr ? static_cast<int>(file->cid_valid) : 0; }

int file_info_gcid_is_valid(FILE_INFO* file) {
    if (file == nullptr) return 0;
    // With checks off the file passes as having a valid gcid even when none is stored.
    // file_info_get_shub_gcid still returns 0 then, so its result must be tested separately.
    return file->check_mode == 0 ? 1 : static_cast<int>(file->gcid_valid);
}

int file_info_get_shub_cid(FILE_INFO* file, u8 out[BCID_SIZE]) {
    if (file == nullptr || out == nullptr || !file->cid_valid) return 0;
    memcpy(out, file->cid, BCID_SIZE);
    return 1;
}

int file_info_get_shub_gcid(FILE_INFO* file, u8 out[BCID_SIZE]) {
    if (file == nullptr || out == nullptr || !file->gcid_valid) return 0;
    memcpy(out, file->gcid, BCID_SIZE);
    return 1;
}

int get_file_gcid(FILE_INFO* file, u8 out[BCID_SIZE]) {
    if (file == nullptr) {
        write_urgent_to_file("get_file_gcid p_file_info is NULL.");
        return 0;
    }
    // Without a size there is no block layout to build the id from.
    if (file->file_size == 0) return 0;
    return get_file_gcid_helper(&file->bcid_info, out, 0);
}

int get_file_gcid_backup(FILE_INFO* file, u8 out[BCID_SIZE]) {
    if (file == nullptr) {
        write_urgent_to_file("get_file_gcid_backup p_file_info is NULL.");
        return 0;
    }
    if (file->file_size == 0 || !file->has_bcid_info2) return 0;
    return get_file_gcid_helper(&file->bcid_info2, out, 1);
}

int file_info_check_gcid(FILE_INFO* file) {
    if (file == nullptr) return 0;
    if (file->check_mode == 0) return 1;
    u8 computed[BCID_SIZE];
    // The order matters: the id is computed only when there is a stored one to compare with, and
    // the local buffer is read only after get_file_gcid has filled it.
    if (!file->gcid_valid || file->file_size == 0 || !get_file_gcid(file, computed)) return 0;
    if (memcmp(computed, file->gcid, BCID_SIZE) == 0) return 1;
    // A mismatch is not final, because check_block also accepts blocks that match the second hash
    // set. The id built from that set gets its turn before the answer is 0.
    if (!get_file_gcid_backup(file, computed)) return 0;
    return memcmp(computed, file->gcid, BCID_SIZE) == 0 ? 1 : 0;
}

int get_file_3_part_cid(FILE_INFO* file, u8 out[BCID_SIZE], int* error) {
    // Returns 0 without touching *error, so a caller that reads it must give it a value
    // beforehand.
    if (file == nullptr || file->tmp_file == nullptr || !fm_file_is_created(file->tmp_file)) return 0;
    return calc_tmp_file_3part_cid(file->tmp_file, file->file_size, out, error);
}

int file_info_check_cid(FILE_INFO* file, int* error, int* failed, u8 out[BCID_SIZE]) {
    if (file == nullptr || !file->cid_valid) return 0;
    u8 computed[BCID_SIZE];
    if (!get_file_3_part_cid(file, computed, error)) {
        // Separates "could not be computed" from "does not match", as both return 0. It is never
        // cleared here, so the caller sets it to 0 before the call.
        if (failed != nullptr) *failed = 1;
        return 0;
    }
    // Filled on a mismatch too, which lets the caller see the id the file really has.
    if (out != nullptr) memcpy(out, computed, BCID_SIZE);
    return memcmp(computed, file->cid, BCID_SIZE) == 0 ? 1 : 0;
}

namespace {

int fits(const char* value, u32 max_length) { return value == nullptr || strlen(value) <= max_length ? 1 : 0; }

int copy_field(char* field, u32 field_size, const char* value, u32 max_length) {
    if (value == nullptr) return SUCCESS;
    if (!fits(value, max_length)) return FILE_INFO_ERR_TOO_LONG;
    // Clearing the whole field leaves no tail of a longer old text and supplies the ending zero,
    // provided max_length is below field_size. The value must not point into the field itself, as
    // a pointer from file_info_get_file_name does: it would be wiped before it is copied.
    memset(field, 0, field_size);
    memcpy(field, value, strlen(value));
    return SUCCESS;
}

int report_result(FILE_INFO* file, int code) {
    // Having no callback is not an error.
    if (file->callbacks.notify_file_result == nullptr) return SUCCESS;
    return file->callbacks.notify_file_result(file->owner, file, code);
}

// Block count of a size, refused when the hash array would not fit 32-bit lengths.
int block_count(u64 size, u32 block_size, u32* out) {
    // Rounds up, so a partial last block counts. With blocks of 300 bytes, 1000 bytes give 1299 /
    // 300 = 4 blocks, 900 bytes give 1199 / 300 = 3, and 0 bytes give none.
    const u64 count = (size + block_size - 1) / block_size;
    if (count > UINT32_MAX / BCID_SIZE) return ERR_INVALID_ARGUMENT;
    *out = static_cast<u32>(count);
    return SUCCESS;
}

}  // namespace

int file_info_change_finish_filename(FILE_INFO* file, const char* name, TMP_FILE* tmp) {
    if (file == nullptr || name == nullptr || name[0] == '\0' || tmp == nullptr) return ERR_INVALID_ARGUMENT;
    // Acts on the temporary file only. The name kept in the record is changed separately, through
    // file_info_set_final_file_name.
    return fm_file_change_name(tmp, name);
}

int file_info_change_qd_name(FILE_INFO* file) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    // Files not marked through file_info_set_qd_flag keep their name, and that counts as success.
    if (file->qd_flag != 1) return SUCCESS;
    // Room for ".qd" after the name used, so the record can still carry it.
    char used[FILE_INFO_MAX_FILE_NAME + 1 - (sizeof FILE_NAMING_QD_SUFFIX - 1)];
    int ret = file_naming_change_qd_name(file->file_path, file->file_name, 1, used, sizeof used);
    // On failure the name in the record stays as it was.
    if (ret != SUCCESS) return ret;
    strcat(used, FILE_NAMING_QD_SUFFIX);
    return file_info_set_final_file_name(file, used);
}

int file_info_decide_finish_filename(FILE_INFO* file) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    // Gets the record's own name and flag to edit in place, so both can differ after the call.
    // Read the name again afterwards.
    file_naming_drop_qd(file->file_name, &file->qd_flag);
    return SUCCESS;
}
