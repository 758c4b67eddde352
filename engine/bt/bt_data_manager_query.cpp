// BT data manager: the module start, the bt and speedup pipe tables with the owner answers their
// pipes ask, the peer connection's questions, and the sub-file queries and setters that forward to
// the file manager. Engine thread.

#include <string.h>

#include "engine/bt/bt_data_manager.h"
#include "engine/bt/bt_data_reader.h"
#include "engine/bt/bt_errors.h"
#include "engine/bt/bt_pipe_reader.h"
#include "engine/connect/data_pipe.h"
#include "engine/connect/pipe_interface.h"
#include "engine/data/file_info.h"
#include "platform/errors.h"
#include "platform/log.h"

namespace {

// A null pipe gives a null data manager, which the slots below pass on unchecked, so the bdm_
// functions they call have to deal with null themselves.
BT_DATA_MANAGER* dm_of(DATA_PIPE* pipe) {
    return pipe != nullptr ? static_cast<BT_DATA_MANAGER*>(pipe->data_manager) : nullptr;
}

// The switch the pipe's interface carries, else its data manager's.
const BT_RANGE_SWITCH* switch_of(DATA_PIPE* pipe) {
    // The interface's switch wins, so a pipe that carries one can convert ranges without a data
    // manager. When neither source gives a switch the converters below answer with an empty range.
    if (pipe != nullptr && pipe->pipe_interface != nullptr && pipe->pipe_interface->range_switch != nullptr)
        return pipe->pipe_interface->range_switch;
    BT_DATA_MANAGER* dm = dm_of(pipe);
    return dm != nullptr ? &dm->range_switch : nullptr;
}

// The speedup slots use this index to choose the sub-file, so it must be set on the pipe before
// any of them runs.
u32 file_index_of(DATA_PIPE* pipe) { return static_cast<u32>(dp_get_pipe_file_index(pipe)); }

// ---- the slots both tables share ----

int pipe_get_data_buffer(DATA_PIPE* pipe, u8** buffer, u32* length) {
    // The table's slot takes buffer before length, while the data manager takes length before
    // buffer; the swap here is deliberate.
    return bdm_get_data_buffer(dm_of(pipe), length, buffer);
}
int pipe_free_data_buffer(DATA_PIPE* pipe, u8** buffer, u32 length) {
    return bdm_free_data_buffer(dm_of(pipe), buffer, length);
}
int pipe_dispatch_finish(DATA_PIPE* pipe) { return bdm_notify_dispatch_data_finish(dm_of(pipe), pipe); }

// ---- the bt table: torrent byte ranges in the pipe, padded units in the dispatcher ----

int bt_to_pipe_range(DATA_PIPE* pipe, const RANGE* dispatcher_range, void* pipe_range) {
    // The slot passes the pipe's range untyped because the two tables differ: here it is a
    // BT_RANGE in torrent bytes, in the speedup table a RANGE in units. Both converters of one
    // table have to agree on that type.
    auto* out = static_cast<BT_RANGE*>(pipe_range);
    const BT_RANGE_SWITCH* sw = switch_of(pipe);
    // A failed conversion still returns SUCCESS and writes an empty range, so a caller recognises
    // it by the zero length and not by the return code.
    if (sw == nullptr || brs_padding_range_to_bt_range(sw, dispatcher_range, out) != SUCCESS) *out = BT_RANGE{0, 0};
    return SUCCESS;
}
int bt_to_dispatcher_range(DATA_PIPE* pipe, const void* pipe_range, RANGE* dispatcher_range) {
    const BT_RANGE_SWITCH* sw = switch_of(pipe);
    // The same convention holds in this direction: the dispatcher sees a range of zero units when
    // the bytes cannot be converted.
    if (sw == nullptr ||
        brs_bt_range_to_padding_range(sw, static_cast<const BT_RANGE*>(pipe_range), dispatcher_range) != SUCCESS)
        *dispatcher_range = RANGE{0, 0};
    return SUCCESS;
}
// A BT pipe works on the whole torrent, so its file size is the torrent's total, whereas the
// speedup slot answers with the size of one sub-file.
u64 bt_file_size(DATA_PIPE* pipe) { return bdm_get_file_size(dm_of(pipe)); }
int bt_put_data(DATA_PIPE* pipe, const RANGE* range, u8** buffer, u32 data_length, u32 buffer_length,
                RESOURCE* resource) {
    // The range arrives in padding units and is passed on unchanged. The resource goes with it
    // because the data manager records who delivered which units and blames that source when a
    // check fails.
    return bdm_bt_pipe_put_data(dm_of(pipe), range, buffer, data_length, buffer_length, pipe, resource);
}

// ---- the speedup table: file-relative units in the pipe ----

int speedup_to_pipe_range(DATA_PIPE* pipe, const RANGE* dispatcher_range, void* pipe_range) {
    // This slot needs the pipe's file index besides the switch, since file-relative units mean
    // nothing without knowing which sub-file they count from.
    auto* out = static_cast<RANGE*>(pipe_range);
    const BT_RANGE_SWITCH* sw = switch_of(pipe);
    if (sw == nullptr || brs_padding_range_to_file_range(sw, file_index_of(pipe), dispatcher_range, out) != SUCCESS)
        *out = RANGE{0, 0};
    return SUCCESS;
}
int speedup_to_dispatcher_range(DATA_PIPE* pipe, const void* pipe_range, RANGE* dispatcher_range) {
    // Different sub-files have equal file-relative ranges, and the file index is what sends them
    // to different places in the padding space. Failure gives the empty range, as above.
    const BT_RANGE_SWITCH* sw = switch_of(pipe);
    if (sw == nullptr || brs_file_range_to_padding_range(sw, file_index_of(pipe), static_cast<const RANGE*>(pipe_range),
                                                         dispatcher_range) != SUCCESS)
        *dispatcher_range = RANGE{0, 0};
    return SUCCESS;
}
u64 speedup_file_size(DATA_PIPE* pipe) { return bdm_get_sub_file_size(dm_of(pipe), file_index_of(pipe)); }
// A size learned by an accelerating pipe cannot change the sub-file: it is only compared with the
// torrent's, and a mismatch reaches the pipe as an error code.
int speedup_set_file_size(DATA_PIPE* pipe, u64 size) {
    return bdm_set_sub_file_size(dm_of(pipe), file_index_of(pipe), size);
}
int speedup_put_data(DATA_PIPE* pipe, const RANGE* range, u8** buffer, u32 data_length, u32 buffer_length,
                     RESOURCE* resource) {
    // The range stays file-relative here, unlike in bt_put_data; the data manager gets the file
    // index beside it to place the data.
    return bdm_speedup_pipe_put_data(dm_of(pipe), file_index_of(pipe), range, buffer, data_length, buffer_length, pipe,
                                     resource);
}
int speedup_read_data(DATA_PIPE* pipe, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback, void* user) {
    return bdm_asyn_read_data_buffer(dm_of(pipe), request, callback, user, file_index_of(pipe));
}
int speedup_file_type(DATA_PIPE* pipe) { return bdm_get_sub_file_type(dm_of(pipe), file_index_of(pipe)); }
// The slot's two numbers are ignored: the answer is the sub-file's whole list of checked units, so
// a caller interested in a part of it has to look that part up itself.
RANGE_LIST* speedup_checked_ranges(DATA_PIPE* pipe, u32, u32) {
    return bdm_get_check_range_list(dm_of(pipe), file_index_of(pipe));
}

// One function both fills and empties the slots, so that a handler added here is also withdrawn at
// module end. With on false each of these slots is set to null.
void fill_tables(bool on) {
    PIPE_FUNCTION_TABLE* bt = pft_get_bt_pipe_function_table();
    pft_register_get_dispatcher_range_handler(bt, on ? bt_to_pipe_range : nullptr);
    pft_register_set_dispatcher_range_handler(bt, on ? bt_to_dispatcher_range : nullptr);
    pft_register_get_file_size_handler(bt, on ? bt_file_size : nullptr);
    pft_register_get_data_buffer_handler(bt, on ? pipe_get_data_buffer : nullptr);
    pft_register_free_data_buffer_handler(bt, on ? pipe_free_data_buffer : nullptr);
    pft_register_put_data_handler(bt, on ? bt_put_data : nullptr);
    pft_register_notify_dispatch_data_finish_handler(bt, on ? pipe_dispatch_finish : nullptr);

    // This table gets more slots than the BT one, among them setting the size, reading back
    // written data, the file type and the checked ranges, which concern a single sub-file.
    PIPE_FUNCTION_TABLE* speedup = pft_get_speedup_pipe_function_table();
    // An accelerated sub-file's pipes are HTTP, FTP and P2P pipes: they take ranges as the common ones.
    pft_register_change_range_handler(speedup, on ? common_pipe_change_range_handler : nullptr);
    pft_register_get_dispatcher_range_handler(speedup, on ? speedup_to_pipe_range : nullptr);
    pft_register_set_dispatcher_range_handler(speedup, on ? speedup_to_dispatcher_range : nullptr);
    pft_register_get_file_size_handler(speedup, on ? speedup_file_size : nullptr);
    pft_register_set_file_size_handler(speedup, on ? speedup_set_file_size : nullptr);
    pft_register_get_data_buffer_handler(speedup, on ? pipe_get_data_buffer : nullptr);
    pft_register_free_data_buffer_handler(speedup, on ? pipe_free_data_buffer : nullptr);
    pft_register_put_data_handler(speedup, on ? speedup_put_data : nullptr);
    pft_register_read_data_handler(speedup, on ? speedup_read_data : nullptr);
    pft_register_notify_dispatch_data_finish_handler(speedup, on ? pipe_dispatch_finish : nullptr);
    pft_register_get_file_type_handler(speedup, on ? speedup_file_type : nullptr);
    pft_register_get_checked_range_list_handler(speedup, on ? speedup_checked_ranges : nullptr);
}

// One set of answers serves both pipe kinds, because the data manager behind a BT pipe and behind
// a speedup pipe is the same BT_DATA_MANAGER; the casts depend on that. The range test passes null
// on, since bdm_range_is_in_need_range checks for it.
const PIPE_OWNER_OPS kOwnerOps = {
    [](void* dm) { return dm != nullptr ? static_cast<BT_DATA_MANAGER*>(dm)->task : nullptr; },
    [](void* dm, const RANGE* range) { return bdm_range_is_in_need_range(static_cast<BT_DATA_MANAGER*>(dm), range); },
    [](void* dm) { return dm != nullptr ? bdm_get_range_switch(static_cast<BT_DATA_MANAGER*>(dm)) : nullptr; },
    nullptr,
};

}  // namespace

// ---- module ----

int bdm_init_module(void) {
    // Each step runs only while ret is still SUCCESS, so the first error skips the rest and is the
    // one returned.
    int ret = brs_init_module();
    if (ret == SUCCESS) ret = init_file_info_slabs();
    if (ret == SUCCESS) ret = init_bt_data_reader_slabs();
    if (ret == SUCCESS) ret = init_bpr();
    if (ret == SUCCESS) ret = bfm_init_module();
    if (ret == SUCCESS) ret = pi_register_owner_ops(PIPE_INTERFACE_BT, &kOwnerOps);
    if (ret == SUCCESS) ret = pi_register_owner_ops(PIPE_INTERFACE_SPEEDUP, &kOwnerOps);
    if (ret != SUCCESS) {
        // The full teardown runs whichever step failed, so each of its calls must also cope with a
        // step that never started. A new step added above needs its counterpart there.
        bdm_uninit_module();
        return ret;
    }
    // The tables are filled last, so no pipe can reach the data manager through them before the
    // pools and owner ops are ready.
    fill_tables(true);
    return SUCCESS;
}

int bdm_uninit_module(void) {
    // The slots go first, so that no pipe call can enter while the pools behind it are being
    // freed; the rest is undone in reverse order of the start.
    fill_tables(false);
    pi_register_owner_ops(PIPE_INTERFACE_SPEEDUP, nullptr);
    pi_register_owner_ops(PIPE_INTERFACE_BT, nullptr);
    uninit_bpr();
    uninit_bt_data_reader_slabs();
    uninit_file_info_slabs();
    brs_uninit_module();
    return SUCCESS;
}

// ---- pipes ----

u64 bdm_get_file_size(BT_DATA_MANAGER* dm) { return dm != nullptr ? bfm_get_file_size(&dm->file_manager) : 0; }
u64 bdm_get_sub_file_size(BT_DATA_MANAGER* dm, u32 file_index) {
    return dm != nullptr ? bfm_get_sub_file_size(&dm->file_manager, file_index) : 0;
}
int bdm_set_sub_file_size(BT_DATA_MANAGER* dm, u32 file_index, u64 size) {
    const BT_SUB_FILE* sub = dm != nullptr ? bfm_find_sub_file(&dm->file_manager, file_index) : nullptr;
    // Nothing is stored. A null data manager, an index that is not found and a wrong size all give
    // the same 6153. The casts make both arms of the conditional a plain int.
    return sub != nullptr && sub->size == size ? static_cast<int>(SUCCESS) : static_cast<int>(BDM_ERR_SUB_FILE_SIZE);
}
int bdm_get_sub_file_type(BT_DATA_MANAGER* dm, u32 file_index) {
    return dm != nullptr ? bfm_get_sub_file_type(&dm->file_manager, file_index) : 0;
}
RANGE_LIST* bdm_get_check_range_list(BT_DATA_MANAGER* dm, u32 file_index) {
    return dm != nullptr ? bfm_get_checked_range_list(&dm->file_manager, file_index) : nullptr;
}
int bdm_asyn_read_data_buffer(BT_DATA_MANAGER* dm, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback, void* user,
                              u32 file_index) {
    // This exit comes before the read is started, so the callback does not run; the caller must
    // treat the return code as the end of the request.
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    return bfm_read_data_buffer(&dm->file_manager, file_index, request, callback, user);
}
BT_RANGE_SWITCH* bdm_get_range_switch(BT_DATA_MANAGER* dm) { return dm != nullptr ? &dm->range_switch : nullptr; }

// ---- the peer connection ----

const u8* bdm_get_info_hash(BT_DATA_MANAGER* dm) {
    const u8* hash = nullptr;
    // The hash is not copied: the pointer leads into the torrent, which the data manager only
    // borrows, so it must not be kept beyond the torrent's life.
    if (dm == nullptr || dm->torrent == nullptr || tp_get_file_info_hash(dm->torrent, &hash) != SUCCESS) return nullptr;
    return hash;
}
// This is the live bitmap, not a snapshot: bits set by later piece checks show through the
// pointer, and the caller must neither free it nor keep it past the record.
BITMAP* bdm_get_complete_bitmap(BT_DATA_MANAGER* dm) { return dm != nullptr ? &dm->piece_bitmap : nullptr; }
u32 bdm_get_piece_size(BT_DATA_MANAGER* dm) { return dm != nullptr ? dm->range_switch.piece_length : 0; }
u32 bdm_get_total_piece_num(BT_DATA_MANAGER* dm) { return dm != nullptr ? dm->range_switch.piece_count : 0; }
int bdm_is_piece_ok(BT_DATA_MANAGER* dm, u32 piece) {
    // The bound is tested before the bitmap is read. With 10 pieces the valid numbers are 0 to 9,
    // and piece 10 gives 0 without touching the bitmap.
    return dm != nullptr && piece < dm->range_switch.piece_count && bitmap_at(&dm->piece_bitmap, piece) == 1 ? 1 : 0;
}
int bdm_range_is_in_need_range(BT_DATA_MANAGER* dm, const RANGE* range) {
    // Overlap in part is enough, and received units are not subtracted, so a range that has
    // already arrived still counts as needed.
    return dm != nullptr && range != nullptr && range_list_is_relevant(&dm->range_download_info.need_download, range)
               ? 1
               : 0;
}
int bdm_can_abandon_resource(void* d, RESOURCE* resource) {
    auto* dm = static_cast<BT_DATA_MANAGER*>(d);
    // Both records are keyed by the resource pointer, so both must forget it before the resource
    // goes away. After teardown their lists are already freed, hence the status test.
    if (dm != nullptr && resource != nullptr && dm->status != BDM_STATUS_CLOSED) {
        correct_manager_erase_abandon_res(&dm->correct_manager, resource);
        range_manager_erase_resource(&dm->range_manager, resource);
    }
    return 1;
}

// ---- sub-file queries and setters ----

int bdm_get_file_status(BT_DATA_MANAGER* dm, u32 file_index, u32* out) {
    // Like the other plain forwards below, this one takes the address of the embedded file manager
    // without testing dm, so callers must pass an existing data manager.
    return bfm_get_file_status(&dm->file_manager, file_index, out);
}
int bdm_get_sub_file_final_path(BT_DATA_MANAGER* dm, u32 file_index, const char** out) {
    return bfm_get_sub_file_final_path(&dm->file_manager, file_index, out);
}
int bdm_get_file_err_code(BT_DATA_MANAGER* dm, u32 file_index, u32* out) {
    return bfm_get_file_err_code(&dm->file_manager, file_index, out);
}
u32 bdm_get_sub_file_percent(BT_DATA_MANAGER* dm, u32 file_index) {
    return bfm_get_sub_file_percent(&dm->file_manager, file_index);
}
u32 bdm_get_total_file_percent(BT_DATA_MANAGER* dm) { return bfm_get_total_file_percent(&dm->file_manager); }
u64 bdm_get_sub_file_download_data_size(BT_DATA_MANAGER* dm, u32 file_index) {
    return bfm_get_sub_file_download_data_size(&dm->file_manager, file_index);
}
u64 bdm_get_total_file_download_data_size(BT_DATA_MANAGER* dm) {
    return bfm_get_total_file_download_data_size(&dm->file_manager);
}
u64 bdm_get_sub_file_writed_data_size(BT_DATA_MANAGER* dm, u32 file_index) {
    return bfm_get_sub_file_writed_data_size(&dm->file_manager, file_index);
}
u64 bdm_get_total_file_writed_data_size(BT_DATA_MANAGER* dm) {
    return bfm_get_total_file_writed_data_size(&dm->file_manager);
}
u32 bdm_get_file_download_time(BT_DATA_MANAGER* dm, u32 file_index) {
    return bfm_get_downloading_time(&dm->file_manager, file_index);
}
// All five results are u64 pointers, so the compiler cannot catch a swapped pair; the order here
// has to match the file manager's.
int bdm_get_sub_file_dl_bytes(BT_DATA_MANAGER* dm, u32 file_index, u64* server, u64* peer, u64* vip_peer, u64* nimbo,
                              u64* bt_peer) {
    return bfm_get_sub_file_dl_size(&dm->file_manager, file_index, server, peer, vip_peer, nimbo, bt_peer);
}
// The totals have no separate nimbo figure, so this argument list is one shorter than the
// per-sub-file one above.
int bdm_get_dl_bytes(BT_DATA_MANAGER* dm, u64* server, u64* peer, u64* vip_peer, u64* bt_peer) {
    return bfm_get_dl_size(&dm->file_manager, server, peer, vip_peer, bt_peer);
}
int bdm_is_file_info_opening(BT_DATA_MANAGER* dm, u32 file_index) {
    return bfm_is_file_info_opening(&dm->file_manager, file_index);
}
int bdm_is_waited_success_close_file(BT_DATA_MANAGER* dm, u32 file_index) {
    return bfm_is_waited_success_close_file(&dm->file_manager, file_index);
}
FILE_REPORT_PARA* bdm_get_report_para(BT_DATA_MANAGER* dm, u32 file_index) {
    return bfm_get_report_para(&dm->file_manager, file_index);
}
// In a parameter, out[20] is only a pointer and the 20 is not checked, so the caller must provide
// room for the full hash. The same goes for the other hash getters and setters here.
int bdm_get_calc_gcid(BT_DATA_MANAGER* dm, u32 file_index, u8 out[20]) {
    return bfm_get_calc_gcid(&dm->file_manager, file_index, out);
}
int bdm_get_shub_gcid(BT_DATA_MANAGER* dm, u32 file_index, u8 out[20]) {
    return bfm_get_shub_gcid(&dm->file_manager, file_index, out);
}
int bdm_get_cid(BT_DATA_MANAGER* dm, u32 file_index, u8 out[20]) {
    return bfm_get_cid(&dm->file_manager, file_index, out);
}
int bdm_set_cid(BT_DATA_MANAGER* dm, u32 file_index, const u8 cid[20]) {
    return bfm_set_cid(&dm->file_manager, file_index, cid);
}
int bdm_set_gcid(BT_DATA_MANAGER* dm, u32 file_index, const u8 gcid[20]) {
    return bfm_set_gcid(&dm->file_manager, file_index, gcid);
}
int bdm_bcid_is_valid(BT_DATA_MANAGER* dm, u32 file_index) {
    return bfm_bcid_is_valid(&dm->file_manager, file_index);
}
int bdm_get_bcids(BT_DATA_MANAGER* dm, u32 file_index, u32* count, u8** hashes) {
    return bfm_get_bcids(&dm->file_manager, file_index, count, hashes);
}
u32 bdm_get_file_block_size(BT_DATA_MANAGER* dm, u32 file_index) {
    return bfm_get_sub_file_block_size(&dm->file_manager, file_index);
}
// Unlike bdm_set_hub_return_info, this takes no size, block size or gcid; it hands over only the
// gcid part size and the block hashes.
int bdm_set_hub_return_info2(BT_DATA_MANAGER* dm, u32 file_index, u32 gcid_part, const u8* hashes, u32 count) {
    return bfm_set_hub_return_info2(&dm->file_manager, file_index, gcid_part, hashes, count);
}
int bdm_range_is_write(BT_DATA_MANAGER* dm, u32 file_index, const RANGE* range) {
    // For a null data manager the answer 0 reads the same as "not written", so a caller cannot
    // tell the two apart.
    return dm != nullptr ? bfm_range_is_write(&dm->file_manager, file_index, range) : 0;
}
int bdm_range_is_cache(BT_DATA_MANAGER* dm, u32 file_index, const RANGE* range) {
    return dm != nullptr ? bfm_range_is_cached(&dm->file_manager, file_index, range) : 0;
}
int bdm_get_cache_data_buffer(BT_DATA_MANAGER* dm, u32 file_index, const RANGE* range, LIST* out) {
    // On this exit out is left untouched, so the caller should have initialised the list before
    // the call if it walks it afterwards.
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    return bfm_get_sub_file_cache_data(&dm->file_manager, file_index, range, out);
}
int bdm_get_range_data_buffer(BT_DATA_MANAGER* dm, u32 file_index, u32 index, u32 num, LIST* out) {
    // Index and count form a half-open range: index 8 with num 4 covers units 8 to 11. The null
    // check is left to the function called next.
    const RANGE range = {index, num};
    return bdm_get_cache_data_buffer(dm, file_index, &range, out);
}
RANGE_LIST* bdm_get_resv_range_list(BT_DATA_MANAGER* dm, u32 file_index) {
    return bfm_get_resved_range_list(&dm->file_manager, file_index);
}
int bdm_notify_start_speedup_sub_file(BT_DATA_MANAGER* dm, u32 file_index) {
    return bfm_notify_create_speedup_file_info(&dm->file_manager, file_index);
}
int bdm_notify_stop_speedup_sub_file(BT_DATA_MANAGER* dm, u32 file_index) {
    return bfm_notify_delete_speedup_file_info(&dm->file_manager, file_index);
}
int bdm_get_file_name(BT_DATA_MANAGER* dm, u32 file_index, char** out) {
    if (dm == nullptr || dm->torrent == nullptr) return BFM_ERR_REFUSED;
    return tp_get_file_name_ptr(dm->torrent, file_index, out);
}
int bdm_get_data_path(BT_DATA_MANAGER* dm, char** out, u32* length) {
    // All three pointers are tested before anything is written, so on failure neither result
    // changes. On success out is the file manager's own path, not a copy, and the caller must not
    // free it.
    if (dm == nullptr || out == nullptr || length == nullptr) return ERR_INVALID_ARGUMENT;
    *out = dm->file_manager.data_path;
    *length = dm->file_manager.data_path_len;
    return SUCCESS;
}
int bdm_set_hub_return_info(BT_DATA_MANAGER* dm, u32 file_index, u64 size, u32 block_size, const u8* gcid,
                            u32 gcid_part, const u8* hashes, u32 count) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    // The sub-file stays in the piece checker's list: the hub's answer is not authenticated, and
    // the torrent's pieces are what the user asked for.
    return bfm_set_hub_return_info(&dm->file_manager, file_index, size, block_size, gcid, gcid_part, hashes, count);
}
int bdm_shub_no_result(BT_DATA_MANAGER*, u32 file_index) {
    // The log line is the only effect. The sub-file's state stays as it was, and its data goes on
    // being checked against the torrent's pieces. The cast matches %d, which expects an int.
    write_urgent_to_file(" bdm_shub_no_result, file_index = %d", static_cast<int>(file_index));
    return SUCCESS;
}
int bdm_set_del_tmp_flag(BT_DATA_MANAGER* dm) {
    // The teardown is what saves or deletes the temp index, so the flag has to be set before
    // bdm_uninit_struct. A later call returns SUCCESS but changes nothing.
    if (dm == nullptr || dm->status == BDM_STATUS_CLOSED) return SUCCESS;
    return bt_checker_del_tmp_file(&dm->piece_checker);
}
