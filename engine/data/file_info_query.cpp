// File record queries, reads, deletions and report counters. Engine thread; the data managers,
// the upload side and the reporter call in. Only the record changes here.
#include "engine/data/file_info_query.h"

#include <string.h>

#include <algorithm>

#include "engine/data/data_receiver.h"
#include "engine/data/file_info_data.h"
#include "engine/data/resume_record.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/formatter.h"
#include "platform/memory.h"
#include "platform/net_info.h"
#include "platform/peer_id.h"

namespace {

// The read functions give this for a bad argument and for data the record cannot serve. It stays
// apart from FILE_INFO_READ_NOT_AVAILABLE, which tells the caller that the data was received but
// cannot be read from one place now.
constexpr int FAILED = -1;

// Holds the minimum until file_info_adjust_max_read_length is called, so get_read_length has a
// usable value before that.
u32 g_max_read_length = FILE_INFO_MIN_READ_LENGTH;

u64 units_capped(const RANGE_LIST* list, u64 size);
bool has_open_descriptor(const TMP_FILE* tmp);
u32 p2p_from(const CORRECT_RESOURCE_INTERFACE* res, RESOURCE* resource);
void copy_from_cache(FILE_INFO* file, RANGE_DATA_BUFFER* request);
void data_dropped(FILE_INFO* file);

}  // namespace

// ---- range questions ----

int file_info_range_is_recv(FILE_INFO* file, const RANGE* range) {
    if (file == nullptr) return 0;
    return data_receiver_range_is_recv(&file->data_receiver, range);
}

int file_info_range_is_write(FILE_INFO* file, const RANGE* range) {
    return file != nullptr && range_list_is_include(&file->writed_range_list, range) ? 1 : 0;
}

int file_info_range_is_check(FILE_INFO* file, const RANGE* range) {
    return file != nullptr && range_list_is_include(&file->checked_range_list, range) ? 1 : 0;
}

int file_info_range_is_cached(FILE_INFO* file, const RANGE* range) {
    return file != nullptr && range_list_is_include(&file->data_receiver.cached, range) ? 1 : 0;
}

int file_info_rangelist_is_write(FILE_INFO* file, const RANGE_LIST* list) {
    if (file == nullptr || list == nullptr) return 0;
    return range_list_is_contained(&file->writed_range_list, list) ? 1 : 0;
}

// Gives the record's own list, not a copy: a change made through the pointer changes the record,
// and the pointer must not outlive it. The three getters below work the same way.
RANGE_LIST* file_info_get_recved_range_list(FILE_INFO* file) {
    return file != nullptr ? &file->data_receiver.received : nullptr;
}

RANGE_LIST* file_info_get_writed_range_list(FILE_INFO* file) {
    return file != nullptr ? &file->writed_range_list : nullptr;
}

RANGE_LIST* file_info_get_checked_range_list(FILE_INFO* file) {
    return file != nullptr ? &file->checked_range_list : nullptr;
}

LIST* file_info_get_cache_range_buffer_list(FILE_INFO* file) {
    return file != nullptr ? &file->data_receiver.buffers : nullptr;
}

// ---- sizes and completion ----

u64 file_info_get_writed_data_size(FILE_INFO* file) {
    // Whole units are counted and the sum is cut at the file size, because the last unit may be
    // short. A file of 20000 bytes has 2 units; both written make 32768, reported as 20000.
    if (file == nullptr) return 0;
    return units_capped(&file->writed_range_list, file->file_size);
}

u64 file_info_get_download_data_size(FILE_INFO* file) {
    if (file == nullptr) return 0;
    return units_capped(&file->data_receiver.received, file->file_size);
}

// Compares whole units with the size, without the cut that units_capped makes. For 20000 bytes one
// unit (16384) is not enough and two (32768) are. A size of 0 is reached by any list, even an
// empty one, so callers must know the size first.
int range_list_length_is_enough(const RANGE_LIST* list, u64 size) {
    if (list == nullptr) return 0;
    return static_cast<u64>(range_list_get_total_num(list)) * DATA_UNIT_SIZE >= size ? 1 : 0;
}

// Progress is measured by written units, so data that is still only in the cache does not move it.
// An unknown size gives 0, which also keeps the division below from dividing by zero.
u32 file_info_get_file_percent(FILE_INFO* file) {
    if (file == nullptr || file->file_size == 0) return 0;
    if (file_info_ia_all_received(file)) return 100;
    // 64-bit: units x 16384 x 100 passes 32 bits at a few megabytes.
    const u64 percent =
        static_cast<u64>(range_list_get_total_num(&file->writed_range_list)) * DATA_UNIT_SIZE * 100 / file->file_size;
    return percent > 100 ? 99 : static_cast<u32>(percent);
}

// ---- reads ----

int file_info_get_range_data_buffer(FILE_INFO* file, u32 index, u32 num, LIST* out) {
    // The caller's list may already hold entries, so success is judged by growth: the call
    // succeeds only when the receiver added at least one buffer to it.
    if (file == nullptr || out == nullptr || num == 0) return FAILED;
    const RANGE range = {index, num};
    if (!range_list_is_relevant(&file->data_receiver.cached, &range)) return FAILED;
    const u32 before = list_size(out);
    const int ret = data_receiver_get_releate_data_buffer(&file->data_receiver, &range, out);
    if (ret != SUCCESS) return yb_pass_up(ret);
    return list_size(out) > before ? SUCCESS : FAILED;
}

// Serves only from the temporary file, so the range must be in the written list; units that are
// merely received or cached are refused. Here user must not be null either, unlike the cached path
// of file_info_read_data.
int file_info_asyn_read_data_buffer(FILE_INFO* file, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback,
                                    void* user) {
    if (file == nullptr || request == nullptr || callback == nullptr || user == nullptr) return FAILED;
    if (file->tmp_file == nullptr || !range_list_is_include(&file->writed_range_list, &request->range)) {
        return FAILED;
    }
    return yb_pass_up(fm_file_asyn_read_buffer(file->tmp_file, request, callback, user));
}

// Tries memory first, then the disk. SUCCESS means the bytes are already in the request's buffer
// and the callback will not come; FILE_INFO_READ_QUEUED means the callback brings the result.
// Callers must tell the two apart, or they wait for a callback that never comes.
int file_info_read_data(FILE_INFO* file, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback, void* user) {
    if (file == nullptr || request == nullptr || request->buffer == nullptr || callback == nullptr) return FAILED;
    // This stands before the cache test, so even data held in memory is refused until the
    // temporary file is open.
    if (file->tmp_file == nullptr || !has_open_descriptor(file->tmp_file)) return FAILED;
    if (!data_receiver_range_is_recv(&file->data_receiver, &request->range)) return FAILED;
    if (range_list_is_include(&file->data_receiver.cached, &request->range)) {
        copy_from_cache(file, request);
        return SUCCESS;
    }
    // Reached when the range was received but no single source holds all of it. With units 4 and 5
    // only in the cache and 6 and 7 only on disk, a request for 4 to 7 ends here, since the two
    // sources are not combined.
    if (!range_list_is_include(&file->writed_range_list, &request->range)) return FILE_INFO_READ_NOT_AVAILABLE;
    const int ret = file_info_asyn_read_data_buffer(file, request, callback, user);
    return ret == SUCCESS ? FILE_INFO_READ_QUEUED : ret;
}

// ---- dropping data ----

int file_info_delete_range(FILE_INFO* file, const RANGE* range) {
    // Takes the range out of every list of the record, then withdraws the verdict of each block it
    // touches, since a block that lost even one unit is no longer proven. Only the result for the
    // written list is returned; the other steps run whatever it is.
    if (file == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    range_list_delete_range(&file->checked_range_list, range, nullptr, nullptr);
    const int ret = range_list_delete_range(&file->writed_range_list, range, nullptr, nullptr);
    range_list_delete_range(&file->writing_range_list, range, nullptr, nullptr);
    data_receiver_del_buffer(&file->data_receiver, range);
    data_receiver_erase_range(&file->data_receiver, range);
    const u32 per_block = file->unit_num_per_block;
    // An empty range touches no block, and with index 0 the subtraction of 1 below would wrap
    // around.
    if (per_block != 0 && range->num != 0) {
        const u64 first = range->index / per_block;
        // The sum is made in 64 bits so that a range near the top of the index space does not
        // wrap. With 16 units per block, units 30 to 33 give first 1 and last 2, so both blocks
        // lose their bit.
        const u64 last = (static_cast<u64>(range->index) + range->num - 1) / per_block;
        for (u64 b = first; b <= last && b < file->bcid_info.bcid_num; b++) {
            clear_blockmap(&file->bcid_info, static_cast<u32>(b));
        }
        // A check on a block outside the range goes on, because the data it judges is still held.
        const u32 checking = file->check_state.block_index;
        if (checking != BLOCK_CHECK_NONE && checking >= first && checking <= last) file_info_abandon_check(file);
    }
    // The whole queue goes, including blocks outside the range. Those are still unchecked, so
    // file_info_has_block_need_check can queue them again.
    list_clear(&file->check_state.queue);
    data_dropped(file);
    return yb_pass_up(ret);
}

// Forgets all data of the record but leaves the temporary file on disk; file_info_delete_tmp_file
// is the separate step for that.
int file_info_clear_all_recv_data(FILE_INFO* file) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    DATA_RECEIVER* receiver = &file->data_receiver;
    range_list_clear(&receiver->received);
    range_list_clear(&file->writed_range_list);
    range_list_clear(&file->writing_range_list);
    range_list_clear(&file->checked_range_list);
    // The buffers and the cached list go together: file_info_read_data trusts the cached list, and
    // a range left in it without buffers would be answered with SUCCESS and nothing copied.
    drop_buffer_list(&receiver->buffers);
    range_list_clear(&receiver->cached);
    // A verdict on a block read back now would judge data the record no longer has.
    file_info_abandon_check(file);
    list_clear(&file->check_state.queue);
    data_dropped(file);
    return SUCCESS;
}

// Drops the checked units but keeps the written list. The receiver's result is held back until the
// queue and the completion flag are reset, so both are reset even when the receiver reports an
// error.
int file_info_asyn_all_recv_data(FILE_INFO* file) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    range_list_clear(&file->checked_range_list);
    const int ret = data_receiver_syn_data_buffer(&file->data_receiver);
    list_clear(&file->check_state.queue);
    data_dropped(file);
    return ret;
}

// The path is the directory followed directly by the name, with no separator added, so file_path
// must already end in one. The 1 in the length test is for the closing zero. The record itself,
// its lists and tmp_file, is not changed.
int file_info_delete_tmp_file(FILE_INFO* file) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    if (strlen(file->file_path) + strlen(file->file_name) + 1 > FM_PATH_SIZE) return FILE_INFO_ERR_TOO_LONG;
    char path[FM_PATH_SIZE];
    yb_snprintf(path, sizeof path, "%s%s", file->file_path, file->file_name);
    return yb_delete_file(path);
}

// ---- statistics and the owner's bytes ----

FILE_REPORT_PARA* file_info_get_report_para(FILE_INFO* file) { return file != nullptr ? &file->report_para : nullptr; }

int file_info_add_overloap_date(FILE_INFO* file, u32 bytes) {
    if (file != nullptr) file->report_para.overlap_bytes += bytes;
    return SUCCESS;
}

// Sorts good peer-to-peer bytes by where the peer was found and by which side sits behind a NAT.
// Other resource types are not counted. The interface's function pointers may be unset, so each is
// tested before its call.
int file_info_handle_valid_data_report(FILE_INFO* file, RESOURCE* resource, u32 bytes) {
    const CORRECT_RESOURCE_INTERFACE* res = correct_manager_get_resource_interface();
    if (file == nullptr || resource == nullptr || res->get_type == nullptr) return SUCCESS;
    if (res->get_type(resource) != RESOURCE_TYPE_P2P) return SUCCESS;
    const u32 from = p2p_from(res, resource);
    const u8 capability = res->p2p_get_capability != nullptr ? res->p2p_get_capability(resource) : 0;
    FILE_REPORT_PARA& r = file->report_para;
    if (from == P2P_FROM_PARTNER_CDN) r.partner_cdn_bytes += bytes;
    // Partner CDN bytes have their own counter and stop here; the NAT counters below belong to the
    // phub and tracker sources alone.
    if (from != P2P_FROM_PHUB && from != P2P_FROM_TRACKER) return SUCCESS;
    const bool phub = from == P2P_FROM_PHUB;
    const bool peer_nated = is_nated(capability) != 0;
    if (yb_is_in_nat(yb_get_local_ip())) {
        if (!peer_nated) {
            (phub ? r.phub_nat_to_public : r.tracker_nat_to_public) += bytes;
            return SUCCESS;
        }
        (phub ? r.phub_both_nat : r.tracker_both_nat) += bytes;
        // The same-NAT counter is a part of the both-NAT one: 1000 bytes from a phub peer behind
        // our own NAT add 1000 to each. Adding the two up would count those bytes twice.
        if (is_same_nat(capability)) (phub ? r.phub_same_nat : r.tracker_same_nat) += bytes;
        return SUCCESS;
    }
    if (peer_nated) {
        (phub ? r.phub_public_to_nat : r.tracker_public_to_nat) += bytes;
    } else {
        (phub ? r.phub_public_to_public : r.tracker_public_to_public) += bytes;
    }
    return SUCCESS;
}

// Counts bytes that proved bad by the kind of source. Bytes from an HTTP origin go into both the
// server and the origin counter, so the second is a share of the first. A peer whose source is not
// known still counts, under p2p_error_bytes.
int file_info_handle_err_data_report(FILE_INFO* file, RESOURCE* resource, u32 bytes) {
    const CORRECT_RESOURCE_INTERFACE* res = correct_manager_get_resource_interface();
    if (file == nullptr || resource == nullptr || res->get_type == nullptr) return SUCCESS;
    FILE_REPORT_PARA& r = file->report_para;
    const u32 type = res->get_type(resource);
    if (type == RESOURCE_TYPE_HTTP || type == RESOURCE_TYPE_FTP) {
        r.server_error_bytes += bytes;
        if (type == RESOURCE_TYPE_HTTP && res->http_is_origin != nullptr && res->http_is_origin(resource)) {
            r.origin_error_bytes += bytes;
        }
        return SUCCESS;
    }
    if (type != RESOURCE_TYPE_P2P) return SUCCESS;
    const u32 from = p2p_from(res, resource);
    if (from == P2P_FROM_VIP_HUB) {
        r.vip_hub_error_bytes += bytes;
    } else if (from == P2P_FROM_PARTNER_CDN) {
        r.partner_cdn_error_bytes += bytes;
    } else {
        r.p2p_error_bytes += bytes;
    }
    return SUCCESS;
}

// Keeps a private copy, so the caller's buffer may go after the call. Null data or length 0 clears
// the old bytes. A length over the limit leaves them untouched, but a failed allocation does not:
// the record then holds no user data and ERR_OUT_OF_MEMORY is returned.
int file_info_set_user_data(FILE_INFO* file, const u8* data, u32 length) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    // More than the resume record holds would make every later save fail, and the download would
    // restart from its last record.
    if (data != nullptr && length > RESUME_MAX_USER_DATA) return ERR_INVALID_ARGUMENT;
    void* copy = nullptr;
    const bool wanted = data != nullptr && length != 0;
    // Copied before the old data goes, so the record's own bytes may be given.
    if (wanted && yb_malloc(length, &copy) == SUCCESS && copy != nullptr) memcpy(copy, data, length);
    yb_free(file->user_data);
    file->user_data = static_cast<u8*>(copy);
    file->user_data_len = copy != nullptr ? length : 0;
    return wanted && copy == nullptr ? ERR_OUT_OF_MEMORY : SUCCESS;
}

u32 file_info_get_valid_data_speed(FILE_INFO* file) {
    if (file == nullptr) return 0;
    u32 speed = 0;
    calculate_speed(&file->valid_data_speed, &speed);
    return speed;
}

void file_info_adjust_max_read_length(void) {
    g_max_read_length = std::max<u32>(FILE_INFO_MIN_READ_LENGTH, get_data_unit_size());
}

u32 get_read_length(void) { return g_max_read_length; }

u32 get_read_length_for_bcid_check(void) { return FILE_INFO_BCID_CHECK_READ_LENGTH; }

// ---- checked units given from outside ----

int file_info_add_check_done_range(FILE_INFO* file, const RANGE* range) {
    if (file == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE_NODE* merged = nullptr;
    const int ret = range_list_add_range(&file->checked_range_list, range, nullptr, &merged);
    if (ret != SUCCESS) return yb_pass_up(ret);
    if (merged == nullptr) return SUCCESS;
    return file_info_sync_bcid_bitmap(file, &merged->range);
}

int file_info_sync_bcid_bitmap(FILE_INFO* file, const RANGE* run) {
    if (file == nullptr || run == nullptr) return ERR_INVALID_ARGUMENT;
    const u64 block_size = file->block_size;
    if (block_size == 0 || static_cast<u64>(run->num) * DATA_UNIT_SIZE < block_size) return SUCCESS;
    // The start is rounded up and the end down, so a block only partly in the run gets no bit.
    // With blocks of 262144 bytes, 40 units from index 10 span bytes 163840 to 819200: first_block
    // is 1, end_block is 3, and blocks 1 and 2 are set.
    const u64 first_block = (get_data_pos_from_index(run->index) + block_size - 1) / block_size;
    const u64 end_block = (get_data_pos_from_index(run->index) + static_cast<u64>(run->num) * DATA_UNIT_SIZE) / block_size;
    if (end_block <= first_block) return SUCCESS;
    // Every bit of the run is set again, not only those past the last update: a range deleted in
    // between clears bits inside a run whose first block did not move.
    for (u64 b = first_block; b < end_block && b < file->bcid_info.bcid_num; b++) {
        set_blockmap(&file->bcid_info, static_cast<u32>(b));
    }
    // The end is stored as the last block itself, not one past it: the run of blocks 1 and 2 is
    // kept as 1 and 2.
    file->bcid_info.sync_first_block = first_block;
    file->bcid_info.sync_end_block = end_block - 1;
    return SUCCESS;
}

// Changes the checked units only. The block bits stay as they are, unlike in
// file_info_add_check_done_range.
int file_info_add_done_range(FILE_INFO* file, const RANGE* range) {
    if (file == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    return yb_pass_up(range_list_add_range(&file->checked_range_list, range, nullptr, nullptr));
}

// Takes back checked units only: the data stays received and written, and the block bits are not
// cleared as they are in file_info_delete_range.
int file_info_add_erase_range(FILE_INFO* file, const RANGE* range) {
    if (file == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    return yb_pass_up(range_list_delete_range(&file->checked_range_list, range, nullptr, nullptr));
}

// Frees cached buffers while the units stay marked as received. The cached list loses what the
// buffer list reports as removed, not the range asked for, so that it keeps matching the buffers
// still held.
int file_info_delete_buffer_by_range(FILE_INFO* file, const RANGE* range) {
    if (file == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE_LIST removed;
    range_list_init(&removed);
    int ret = buffer_list_delete(&file->data_receiver.buffers, range, &removed);
    if (ret == SUCCESS) ret = range_list_delete_range_list(&file->data_receiver.cached, &removed);
    range_list_clear(&removed);
    return yb_pass_up(ret);
}

// Widens a range to whole blocks, cut at the file's end. With 16 units per block and a file of 20
// units, units 10 to 19 become 0 to 19. The result is emptied before the input is read, so out
// must not point to range itself. SUCCESS with an empty result means there is no block to give.
int range_to_block_range(FILE_INFO* file, const RANGE* range, RANGE* out) {
    if (file == nullptr || range == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = RANGE{0, 0};
    const u64 per_block = file->unit_num_per_block;
    const u64 end = static_cast<u64>(range->index) + range->num;
    if (per_block == 0 || end == 0) return SUCCESS;
    const u64 first_unit = range->index / per_block * per_block;
    u64 end_unit = ((end - 1) / per_block + 1) * per_block;
    if (file->file_size != 0) end_unit = std::min<u64>(end_unit, compute_unit_num(file->file_size));
    // Keeps the end within 32 bits, so that the narrowing casts below lose nothing.
    end_unit = std::min<u64>(end_unit, UINT32_MAX);
    if (end_unit <= first_unit) return SUCCESS;
    *out = RANGE{static_cast<u32>(first_unit), static_cast<u32>(end_unit - first_unit)};
    return SUCCESS;
}

namespace {

// A size of 0 means it is not known yet, and the plain unit sum is given without a cut.
u64 units_capped(const RANGE_LIST* list, u64 size) {
    const u64 bytes = static_cast<u64>(range_list_get_total_num(list)) * DATA_UNIT_SIZE;
    return size != 0 ? std::min(bytes, size) : bytes;
}

u32 p2p_from(const CORRECT_RESOURCE_INTERFACE* res, RESOURCE* resource) {
    return res->p2p_get_from != nullptr ? res->p2p_get_from(resource) : static_cast<u32>(P2P_FROM_NOT_P2P);
}

// The file manager keeps -1 and 0 both for "no descriptor".
bool has_open_descriptor(const TMP_FILE* tmp) { return tmp->descriptor != -1 && tmp->descriptor != 0; }

// Copies each requested unit from a cached buffer holding it to (unit - first) x 16384 of the
// request's buffer. The request's data length bounds every copy (its last unit may be short), and
// so does the source's: a short last unit of the file has no more bytes to give.
void copy_from_cache(FILE_INFO* file, RANGE_DATA_BUFFER* request) {
    const u64 first = request->range.index;
    const u64 end = first + request->range.num;
    buffer_list_for_each_overlap(&file->data_receiver.buffers, &request->range, [&](RANGE_DATA_BUFFER* node, LIST_NODE*) {
        const u64 node_first = node->range.index;
        const u64 from = std::max(first, node_first);
        const u64 to = std::min(end, node_first + node->range.num);
        for (u64 unit = from; unit < to; unit++) {
            const u64 at = (unit - first) * DATA_UNIT_SIZE;
            const u64 source = (unit - node_first) * DATA_UNIT_SIZE;
            // Both offsets only grow with the unit, so once one is past its end no later unit of
            // this buffer can be copied.
            if (at >= request->data_length || source >= node->data_length) break;
            // For a whole file of 20000 bytes, unit 1 starts at 16384 and both sides have 3616
            // bytes left, so 3616 are copied instead of a full unit.
            const u64 length = std::min<u64>({DATA_UNIT_SIZE, request->data_length - at, node->data_length - source});
            memcpy(request->buffer + at, node->buffer + source, static_cast<size_t>(length));
        }
    });
}

// Units that were received are wanted again, so the file's completion has to be told again.
// Received units were dropped: completion must come again, and a stream may hold hashes of bytes
// that are fetched anew.
void data_dropped(FILE_INFO* file) {
    // file_info_add_erase_range and file_info_delete_buffer_by_range do not come through here, so
    // a completion already reported stands after them.
    file->complete_reported = 0;
    block_stream_drop_all(&file->streams);
}

}  // namespace
