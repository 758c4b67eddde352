// BT file manager: the answers and setters for the data manager's callers, each the file object's
// answer while it exists or the sub-file record's last values. Engine thread.

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "engine/bt/bt_errors.h"
#include "engine/bt/bt_file_manager.h"
#include "engine/bt/bt_sub_file_info.h"
#include "engine/data/block_check.h"
#include "engine/data/file_info_data.h"
#include "engine/data/file_info_query.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/speed_calculator.h"
#include "platform/url_coding.h"

namespace {

// Each per-file call looks its record up with bfm_find_sub_file first, then takes one of two
// routes. Size, percent and time calls prefer the live file object and fall back on the record,
// while the range tests and the list, hash and report calls have no fallback. The size getters
// also write: they copy the object's count into the record and move the manager's total by the
// same difference. The total getters return those sums as they stand, without visiting the files.
// Hub results go the other way, through the setters into the file object.
FILE_INFO* file_of(BT_FILE_MANAGER* fm, u32 file_index) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    return sub != nullptr ? sub->file : nullptr;
}

// The file object while its file_state is open, else null.
FILE_INFO* open_file_of(BT_FILE_MANAGER* fm, u32 file_index) {
    // Stricter than file_of: an object that exists while its file is still opening or already
    // closing gives null here.
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    return sub != nullptr && sub->file_state == BFM_FILE_OPEN ? sub->file : nullptr;
}

// Carries a change of a sub-file's byte count into the manager's total.
void follow(u64* last, u64* total, u64 now) {
    // The subtraction runs in the direction that cannot wrap, and a shrink stops at zero. With
    // last 100 and total 500, now = 40 takes 60 off and leaves 440; had the total been 30, it
    // would become 0.
    if (now >= *last) {
        *total += now - *last;
    } else {
        *total -= std::min(*total, *last - now);
    }
    *last = now;
}

// Whole seconds, rounded down: 1,999 ms gives 1.
u32 seconds_now() {
    u32 ms = 0;
    yb_time_ms(&ms);
    return ms / 1000;
}

}  // namespace

int bfm_get_file_status(BT_FILE_MANAGER* fm, u32 file_index, u32* out) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    // A null out gives the same code as an unknown index, so a caller cannot tell the two apart.
    if (sub == nullptr || out == nullptr) return TP_ERR_FILE_INDEX;
    *out = sub->status;
    return SUCCESS;
}

// On success out receives the record's own pointer, not a copy, so the caller must not free it. On
// an error out is left as it was.
int bfm_get_sub_file_final_path(BT_FILE_MANAGER* fm, u32 file_index, const char** out) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    if (sub == nullptr || out == nullptr) return TP_ERR_FILE_INDEX;
    // The path is given out only for a file that ended in success; during the download or after a
    // failure the answer is BFM_ERR_NOT_OPEN, even if a path is already stored.
    if (sub->status != BT_SUB_FILE_SUCCESS || sub->final_path == nullptr) return BFM_ERR_NOT_OPEN;
    *out = sub->final_path;
    return SUCCESS;
}

// The returned value tells only whether the lookup worked; the file's own error comes through out.
int bfm_get_file_err_code(BT_FILE_MANAGER* fm, u32 file_index, u32* out) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    if (sub == nullptr || out == nullptr) return TP_ERR_FILE_INDEX;
    *out = sub->err_code;
    return SUCCESS;
}

u32 bfm_get_sub_file_percent(BT_FILE_MANAGER* fm, u32 file_index) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    if (sub == nullptr) return 0;
    // A live object answers for itself, since the record's written count is only as fresh as the
    // last call of bfm_get_sub_file_writed_data_size.
    if (sub->file != nullptr) return file_info_get_file_percent(sub->file);
    // An empty file counts as complete, which also keeps the division below from dividing by zero.
    if (sub->size == 0) return 100;
    // Multiplying before dividing keeps the fraction: 1 of 3 bytes gives 33, where dividing first
    // would give 0. The min holds the result at 100 when more was written than the size says, and
    // 999 of 1,000 still shows 99.
    return static_cast<u32>(std::min<u64>(sub->written, sub->size) * 100 / sub->size);
}

u32 bfm_get_total_file_percent(BT_FILE_MANAGER* fm) {
    if (fm == nullptr) return 0;
    // With nothing wanted there is nothing left to do, so the answer is 100 and the division is
    // skipped.
    if (fm->wanted_size == 0) return 100;
    // written_total can reach 2^57 before x 100 overflows u64: far past any torrent.
    return static_cast<u32>(std::min(fm->written_total, fm->wanted_size) * 100 / fm->wanted_size);
}

// A getter with side effects: it refreshes the record, the manager's total and the speed record. A
// second call without new data changes none of them.
u64 bfm_get_sub_file_download_data_size(BT_FILE_MANAGER* fm, u32 file_index) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    if (sub == nullptr) return 0;
    if (sub->file != nullptr) {
        const u64 now = file_info_get_download_data_size(sub->file);
        // The growth has to reach the speed record before follow overwrites sub->downloaded, or
        // the difference would be zero. Going from 1,000 to 1,500 records 500 bytes. A count that
        // shrank records no speed but still lowers the total through follow.
        if (now > sub->downloaded)
            add_speed_record(&sub->speed, static_cast<u32>(std::min<u64>(now - sub->downloaded, 0xFFFFFFFFu)));
        follow(&sub->downloaded, &fm->downloaded_total, now);
    }
    return sub->downloaded;
}

u64 bfm_get_sub_file_writed_data_size(BT_FILE_MANAGER* fm, u32 file_index) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    if (sub == nullptr) return 0;
    // The same refresh as for downloaded bytes, without a speed record. bfm_get_total_file_percent
    // works from the total kept here.
    if (sub->file != nullptr) follow(&sub->written, &fm->written_total, file_info_get_writed_data_size(sub->file));
    return sub->written;
}

u64 bfm_get_total_file_download_data_size(BT_FILE_MANAGER* fm) { return fm != nullptr ? fm->downloaded_total : 0; }
u64 bfm_get_total_file_writed_data_size(BT_FILE_MANAGER* fm) { return fm != nullptr ? fm->written_total : 0; }
// Without a torrent the answer is 0, whatever total_size holds.
u64 bfm_get_file_size(BT_FILE_MANAGER* fm) { return fm != nullptr && fm->torrent != nullptr ? fm->total_size : 0; }
u64 bfm_get_total_file_size(BT_FILE_MANAGER* fm) { return bfm_get_file_size(fm); }

u64 bfm_get_sub_file_size(BT_FILE_MANAGER* fm, u32 file_index) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    return sub != nullptr ? sub->size : 0;
}

u32 bfm_get_downloading_time(BT_FILE_MANAGER* fm, u32 file_index) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    if (sub == nullptr) return 0;
    // Earlier stretches are summed in download_seconds and the running one is added on the fly; an
    // open_time of 0 means none is running. With 40 seconds stored, opened at second 100 and asked
    // at second 130, the answer is 70. Nothing is stored, so asking twice does not count the
    // stretch twice.
    if (sub->file != nullptr && sub->open_time != 0) return sub->download_seconds + (seconds_now() - sub->open_time);
    return sub->download_seconds;
}

// Each output may be null when the caller does not want that figure; only a null manager is an
// error.
int bfm_get_dl_size(BT_FILE_MANAGER* fm, u64* server, u64* peer, u64* vip_peer, u64* bt_peer) {
    if (fm == nullptr) return ERR_INVALID_ARGUMENT;
    if (server != nullptr) *server = fm->server_bytes;
    if (peer != nullptr) *peer = fm->peer_bytes;
    if (vip_peer != nullptr) *vip_peer = fm->vip_peer_bytes;
    if (bt_peer != nullptr) *bt_peer = fm->bt_peer_bytes;
    return SUCCESS;
}

// The same split for one file, with the nimbo bytes as an additional figure. Outputs stay
// untouched when the index is unknown.
int bfm_get_sub_file_dl_size(BT_FILE_MANAGER* fm, u32 file_index, u64* server, u64* peer, u64* vip_peer, u64* nimbo,
                             u64* bt_peer) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    if (sub == nullptr) return TP_ERR_FILE_INDEX;
    if (server != nullptr) *server = sub->server_bytes;
    if (peer != nullptr) *peer = sub->peer_bytes;
    if (vip_peer != nullptr) *vip_peer = sub->vip_peer_bytes;
    if (nimbo != nullptr) *nimbo = sub->nimbo_bytes;
    if (bt_peer != nullptr) *bt_peer = sub->bt_peer_bytes;
    return SUCCESS;
}

u64 bfm_get_assist_peer_dl_size(BT_FILE_MANAGER* fm) { return fm != nullptr ? fm->assist_peer_bytes : 0; }

int bfm_is_file_info_opening(BT_FILE_MANAGER* fm, u32 file_index) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    return sub != nullptr && sub->file_state == BFM_FILE_OPENING ? 1 : 0;
}

int bfm_is_waited_success_close_file(BT_FILE_MANAGER* fm, u32 file_index) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    return sub != nullptr && sub->success_close_pending ? 1 : 0;
}

// Takes no range: the answer is for the whole file. It turns to 0 once bfm_set_hub_return_info has
// set hub_info, even though the file stays open.
int bfm_range_is_can_read(BT_FILE_MANAGER* fm, u32 file_index) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    return sub != nullptr && sub->file_state == BFM_FILE_OPEN && !sub->hub_info ? 1 : 0;
}

// A 0 can mean that the range is not written or that the file is not open; the same holds for the
// three range tests that follow. A caller that must tell them apart has to ask for the file's
// state separately.
int bfm_range_is_write(BT_FILE_MANAGER* fm, u32 file_index, const RANGE* range) {
    FILE_INFO* file = open_file_of(fm, file_index);
    return file != nullptr ? file_info_range_is_write(file, range) : 0;
}

int bfm_range_is_recv(BT_FILE_MANAGER* fm, u32 file_index, const RANGE* range) {
    FILE_INFO* file = open_file_of(fm, file_index);
    return file != nullptr ? file_info_range_is_recv(file, range) : 0;
}

int bfm_range_is_cached(BT_FILE_MANAGER* fm, u32 file_index, const RANGE* range) {
    FILE_INFO* file = open_file_of(fm, file_index);
    return file != nullptr ? file_info_range_is_cached(file, range) : 0;
}

int bfm_range_is_check(BT_FILE_MANAGER* fm, u32 file_index, const RANGE* range) {
    FILE_INFO* file = open_file_of(fm, file_index);
    return file != nullptr ? file_info_range_is_check(file, range) : 0;
}

// Needs only a file object, not the open state, so a list can be had while the range tests still
// answer 0. Null means there is no object.
RANGE_LIST* bfm_get_resved_range_list(BT_FILE_MANAGER* fm, u32 file_index) {
    FILE_INFO* file = file_of(fm, file_index);
    return file != nullptr ? file_info_get_recved_range_list(file) : nullptr;
}

RANGE_LIST* bfm_get_checked_range_list(BT_FILE_MANAGER* fm, u32 file_index) {
    FILE_INFO* file = file_of(fm, file_index);
    return file != nullptr ? file_info_get_checked_range_list(file) : nullptr;
}

FILE_REPORT_PARA* bfm_get_report_para(BT_FILE_MANAGER* fm, u32 file_index) {
    FILE_INFO* file = file_of(fm, file_index);
    return file != nullptr ? file_info_get_report_para(file) : nullptr;
}

// Can be 0 when there is no file object, so test it before dividing by it.
u32 bfm_get_sub_file_block_size(BT_FILE_MANAGER* fm, u32 file_index) {
    FILE_INFO* file = file_of(fm, file_index);
    return file != nullptr ? file_info_get_blocksize(file) : 0;
}

// Without a file object the answer is 1, unlike the range tests, which answer 0.
int bfm_add_no_need_check_range(BT_FILE_MANAGER* fm, u32 file_index, const RANGE* range) {
    FILE_INFO* file = file_of(fm, file_index);
    return file != nullptr ? file_info_add_no_need_check_range(file, range) : 1;
}

// Without a file object the report is dropped and the caller still gets SUCCESS.
int bfm_handle_err_data_report(BT_FILE_MANAGER* fm, u32 file_index, RESOURCE* resource, u32 bytes) {
    FILE_INFO* file = file_of(fm, file_index);
    if (file != nullptr) file_info_handle_err_data_report(file, resource, bytes);
    return SUCCESS;
}

// Also SUCCESS when nothing was deleted, because the object or the range is null.
int bfm_notify_delete_range_data(BT_FILE_MANAGER* fm, u32 file_index, const RANGE* range) {
    FILE_INFO* file = file_of(fm, file_index);
    if (file != nullptr && range != nullptr) file_info_delete_range(file, range);
    return SUCCESS;
}

// A 0 covers a missing object and a null out as well as a gcid that cannot be had.
int bfm_get_calc_gcid(BT_FILE_MANAGER* fm, u32 file_index, u8 out[20]) {
    FILE_INFO* file = file_of(fm, file_index);
    return file != nullptr && out != nullptr ? get_file_gcid(file, out) : 0;
}

int bfm_get_shub_gcid(BT_FILE_MANAGER* fm, u32 file_index, u8 out[20]) {
    FILE_INFO* file = file_of(fm, file_index);
    return file != nullptr && out != nullptr ? file_info_get_shub_gcid(file, out) : 0;
}

int bfm_bcid_is_valid(BT_FILE_MANAGER* fm, u32 file_index) {
    FILE_INFO* file = file_of(fm, file_index);
    return file != nullptr ? file_info_bcid_valid(file) : 0;
}

// Two failures are kept apart: an unknown index, and a known file that has no object to hold the
// cid. The record itself takes no copy, so the value is not kept for an object created later.
int bfm_set_cid(BT_FILE_MANAGER* fm, u32 file_index, const u8 cid[20]) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    if (sub == nullptr) return TP_ERR_FILE_INDEX;
    if (sub->file == nullptr) return BFM_ERR_NO_FILE_OBJECT;
    return file_info_set_cid(sub->file, cid);
}

int bfm_set_gcid(BT_FILE_MANAGER* fm, u32 file_index, const u8 gcid[20]) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    if (sub == nullptr) return TP_ERR_FILE_INDEX;
    if (sub->file == nullptr) return BFM_ERR_NO_FILE_OBJECT;
    return file_info_set_gcid(sub->file, gcid);
}

int bfm_get_bcids(BT_FILE_MANAGER* fm, u32 file_index, u32* count, u8** hashes) {
    FILE_INFO* file = file_of(fm, file_index);
    if (file == nullptr || count == nullptr || hashes == nullptr) return 0;
    // The hashes are handed out if they are marked valid or if every block has been checked;
    // either one is enough. Before that the outputs stay untouched.
    if (!file_info_bcid_valid(file) && !file_info_is_all_checked(file)) return 0;
    *count = file_info_get_bcid_num(file);
    *hashes = file_info_get_bcid_buffer(file);
    return 1;
}

// Tries the hub's cid first and otherwise calculates one from sample ranges of the file, which
// works only when those ranges are complete.
int bfm_get_cid(BT_FILE_MANAGER* fm, u32 file_index, u8 out[20]) {
    FILE_INFO* file = file_of(fm, file_index);
    if (file == nullptr || out == nullptr) return 0;
    if (file_info_get_shub_cid(file, out) == 1) return 1;
    RANGE_LIST samples;
    range_list_init(&samples);
    // An empty list counts as not ready. Otherwise the loop below would have nothing to test and
    // would let the calculation start with no range proven.
    bool ready = compute_3part_range_list(file_info_get_filesize(file), &samples) == SUCCESS &&
                 range_list_size(&samples) != 0;
    // Each sample must be both written and checked, and the first one that is not ends the loop.
    for (const RANGE_NODE* n = samples.head; ready && n != nullptr; n = n->next)
        ready = file_info_range_is_write(file, &n->range) && file_info_range_is_check(file, &n->range);
    // Cleared before the returns below, so the list's nodes are released whether or not the cid
    // can be calculated.
    range_list_clear(&samples);
    int error = 0;
    if (!ready || !get_file_3_part_cid(file, out, &error)) return 0;
    // The calculated cid is stored in the file object too, not just handed to the caller.
    file_info_set_cid(file, out);
    return 1;
}

int bfm_set_hub_return_info(BT_FILE_MANAGER* fm, u32 file_index, u64 size, u32 block_size, const u8* gcid,
                            u32 gcid_part, const u8* hashes, u32 count) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    if (sub == nullptr) return TP_ERR_FILE_INDEX;
    // A hub answer that arrives while the file is closing is dropped as a success. This test comes
    // before the one for a missing object, so a closing file never gives BFM_ERR_NO_FILE_OBJECT.
    if (sub->file_state == BFM_FILE_CLOSING) return SUCCESS;
    if (sub->file == nullptr) return BFM_ERR_NO_FILE_OBJECT;
    // The file object may refuse the answer; then the gcid, hub_info and the block check are all
    // left alone.
    int ret = file_info_set_hub_return_info(sub->file, size, gcid_part, hashes, count, block_size);
    if (ret != SUCCESS) return ret;
    if (gcid != nullptr) file_info_set_gcid(sub->file, gcid);
    sub->hub_info = 1;
    // Started last, when the block hashes it compares with are in place.
    start_check_blocks(sub->file);
    return SUCCESS;
}

// Passes on the gcid part and hashes alone: unlike bfm_set_hub_return_info, it sets no size or
// gcid, leaves hub_info as it is and starts no check.
int bfm_set_hub_return_info2(BT_FILE_MANAGER* fm, u32 file_index, u32 gcid_part, const u8* hashes, u32 count) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    if (sub == nullptr) return TP_ERR_FILE_INDEX;
    if (sub->file_state == BFM_FILE_CLOSING) return SUCCESS;
    if (sub->file == nullptr) return BFM_ERR_NO_FILE_OBJECT;
    return file_info_set_hub_return_info2(sub->file, gcid_part, hashes, count);
}

// Changes nothing; it only says whether the file is downloading and its object is open or on the
// way there.
int bfm_notify_create_speedup_file_info(BT_FILE_MANAGER* fm, u32 file_index) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    if (sub == nullptr || sub->status != BT_SUB_FILE_DOWNLOADING) return BFM_ERR_REFUSED;
    return sub->file_state == BFM_FILE_OPENING || sub->file_state == BFM_FILE_OPEN ? SUCCESS
                                                                                   : static_cast<int>(BFM_ERR_REFUSED);
}

int bfm_notify_delete_speedup_file_info(BT_FILE_MANAGER* fm, u32 file_index) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    if (sub == nullptr) return TP_ERR_FILE_INDEX;
    // Only a flag is set, so repeating the call has no further effect.
    sub->acceleration_ended = 1;
    return SUCCESS;
}

// 0 means that no name could be had, 1 a binary file and 2 any other file.
int bfm_get_sub_file_type(BT_FILE_MANAGER* fm, u32 file_index) {
    if (fm == nullptr || fm->torrent == nullptr || bfm_find_sub_file(fm, file_index) == nullptr) return 0;
    char* name = nullptr;
    if (tp_get_file_name_ptr(fm->torrent, file_index, &name) != SUCCESS || name == nullptr || name[0] == '\0') return 0;
    char lowered[FILE_INFO_NAME_SIZE];
    // The copy keeps the torrent's own name from being changed. A name longer than the room is
    // cut, and the copy is terminated either way.
    snprintf(lowered, sizeof lowered, "%s", name);  // the test lower-cases its argument
    return yb_is_binary_file(lowered, nullptr) ? 1 : 2;
}
