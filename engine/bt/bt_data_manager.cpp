// BT data manager: creation and teardown, data from the pipes, piece and block verdicts with the
// correction of bad data, the storage's owner table, the temp-file copy loop, the tick and the
// playback switches. Engine thread only.

#include "engine/bt/bt_data_manager.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "engine/bt/bt_errors.h"
#include "engine/bt/bt_pipe_reader.h"
#include "engine/bt/bt_sub_file_info.h"
#include "engine/connect/dispatcher.h"
#include "engine/data/data_buffer.h"
#include "engine/data/engine_errors.h"
#include "engine/data/file_info.h"
#include "engine/data/file_info_data.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/memory.h"

// The outstanding copy of one temp-file unit. The temp file calls back with it even after the
// teardown (its read in flight ends later), so it outlives the data manager's link to it.
struct BDM_TMP_COPY {
    BT_DATA_MANAGER* dm;  // null once detached
    // Owned by this record, buffer included: free_tmp_copy gives both back. It stays null until
    // the node is allocated.
    RANGE_DATA_BUFFER* request;
};

namespace {

// RANGE counts in units of this many bytes, so unit index i starts at byte i * kUnit. The last
// unit of a sub-file may hold fewer real bytes.
constexpr u32 kUnit = DATA_UNIT_SIZE;

// One bit for each part bdm_init_struct has finished making. A failed creation and the teardown
// both read the bits, so that only parts that exist are freed.
enum MadeStep : u32 {
    MADE_BITMAP = 1u << 0,
    MADE_SWITCH = 1u << 1,
    MADE_CORRECT = 1u << 2,
    MADE_RANGE_MANAGER = 1u << 3,
    MADE_DOWNLOAD_INFO = 1u << 4,
    MADE_CHECKER = 1u << 5,
    MADE_FILE_MANAGER = 1u << 6,
};

// Shared by all data managers. Each entry may be null, so it is tested before it is called.
BDM_TASK_CALLS g_task_calls = {};
BDM_BLOCK_NOTICE g_block_notice = nullptr;

BT_DATA_MANAGER* self(void* dm) { return static_cast<BT_DATA_MANAGER*>(dm); }
bool closed(const BT_DATA_MANAGER* dm) { return dm->status == BDM_STATUS_CLOSED; }

// Declared ahead because bdm_init_struct needs its address, while the table itself can only be
// filled after the functions it lists, at the end of the file.
extern const BT_DATA_OWNER_OPS kOwnerOps;

int build_tmp_place(BT_DATA_MANAGER* dm, const char* data_path, u32 path_len, char* root, char* dir, char* name);
void undo(BT_DATA_MANAGER* dm);
void on_tmp_file_closed(void* dm);
int put_in_sub_file(BT_DATA_MANAGER* dm, u32 file_index, const RANGE& range, const RANGE& in_file, u8** buffer,
                    u32 data_length, u32 buffer_length, RESOURCE* resource);
void drop_buffer(u8** buffer, u32 buffer_length);
void range_success(BT_DATA_MANAGER* dm, const RANGE& range);
void range_failure(BT_DATA_MANAGER* dm, const RANGE& range, bool from_piece);
void start_tmp_copy(BT_DATA_MANAGER* dm);
int tmp_copy_done(void* user, RANGE_DATA_BUFFER* request, int result);
void free_tmp_copy(BDM_TMP_COPY* copy);
u32 padded_bytes(const BT_DATA_MANAGER* dm, const RANGE& range);

}  // namespace

// ---- the task's calls ----

void bdm_set_task_calls(const BDM_TASK_CALLS* calls) { g_task_calls = calls != nullptr ? *calls : BDM_TASK_CALLS{}; }

// Null also means that the task layer has not set its table yet, so a caller must be ready for
// null even with a BT task.
BT_DATA_MANAGER* bdm_of_task(TASK* task) {
    if (task == nullptr || task->kind != TASK_KIND_BT || g_task_calls.data_manager_of == nullptr) return nullptr;
    return g_task_calls.data_manager_of(task);
}

// Null switches the notice off. One notice serves all data managers.
void bdm_set_block_notice(BDM_BLOCK_NOTICE notice) { g_block_notice = notice; }

// ---- life ----

int bdm_init_struct(BT_DATA_MANAGER* dm, TASK* task, TORRENT* torrent, const u32* wanted, u32 count,
                    const char* data_path, u32 path_len) {
    if (dm == nullptr || data_path == nullptr || (wanted == nullptr && count > 0)) return ERR_INVALID_ARGUMENT;
    // Zeroing comes before anything can fail: `made` at 0 tells undo that there is nothing to
    // free, and a null tmp_copy tells the teardown that no read is out.
    memset(dm, 0, sizeof *dm);
    dm->task = task;
    dm->vod_file_index = -1;
    list_init(&dm->read_list);
    range_list_init(&dm->tmp_read_ranges);
    dm->status = BDM_STATUS_DOWNLOADING;
    if (torrent == nullptr) return BFM_ERR_REFUSED;
    dm->torrent = torrent;

    // One bit per piece, set once the piece has passed its check. Nothing else has been made yet,
    // so a failure here can return without undo.
    int ret = bitmap_init_with_bit_count(&dm->piece_bitmap, tp_get_piece_num(torrent));
    if (ret != SUCCESS) return ret;
    dm->made |= MADE_BITMAP;
    // One byte longer than dir, because build_tmp_place appends the "/" before it checks the
    // length. A path of BT_TMP_DIR_SIZE - 1 bytes without a slash grows to BT_TMP_DIR_SIZE, and
    // its terminator lands in the extra byte before the path is refused.
    char root[BT_TMP_DIR_SIZE + 1];
    char dir[BT_TMP_DIR_SIZE];
    char name[BDM_TMP_NAME_SIZE];
    ret = build_tmp_place(dm, data_path, path_len, root, dir, name);
    // From here each step runs only while ret is still SUCCESS and sets its bit right after it.
    // The first failure therefore skips all later steps, and the bits name exactly what undo has
    // to free.
    if (ret == SUCCESS) ret = brs_init_struct(&dm->range_switch, torrent, wanted, count);
    if (ret == SUCCESS) dm->made |= MADE_SWITCH;
    if (ret == SUCCESS) ret = init_correct_manager(&dm->correct_manager);
    if (ret == SUCCESS) dm->made |= MADE_CORRECT;
    if (ret == SUCCESS) ret = init_range_manager(&dm->range_manager);
    if (ret == SUCCESS) dm->made |= MADE_RANGE_MANAGER;
    if (ret == SUCCESS) ret = brdi_init_stuct(&dm->range_download_info);
    if (ret == SUCCESS) dm->made |= MADE_DOWNLOAD_INFO;
    // The same pair goes to the checker and to the file manager. Both call back through kOwnerOps
    // with dm as the first argument, which self() turns back into the manager.
    const BT_DATA_OWNER owner = {&kOwnerOps, dm};
    if (ret == SUCCESS) {
        const u8* hashes = nullptr;
        u32 hashes_len = 0;
        ret = tp_get_piece_hash(torrent, &hashes, &hashes_len);
        if (ret == SUCCESS)
            ret = bt_init_piece_checker(&dm->piece_checker, &owner, &dm->range_switch, hashes, hashes_len, root, dir,
                                        name);
    }
    if (ret == SUCCESS) dm->made |= MADE_CHECKER;
    // Made last because undo does not free a file manager: when undo runs below, this bit is never
    // set.
    if (ret == SUCCESS) ret = bfm_init_struct(&dm->file_manager, &owner, torrent, wanted, count, data_path, path_len);
    if (ret == SUCCESS) dm->made |= MADE_FILE_MANAGER;
    if (ret != SUCCESS) {
        undo(dm);
        return ret;
    }
    return SUCCESS;
}

int bdm_uninit_struct(BT_DATA_MANAGER* dm) {
    // The closed status set below makes a second teardown fail here, so the parts are not freed
    // twice.
    if (dm == nullptr || closed(dm)) return ERR_INVALID_ARGUMENT;
    // Set before anything is stopped, so that callbacks arriving during the teardown see a closed
    // manager: on_start_file, on_add_file_range and the check verdicts then return without queuing
    // new work.
    dm->status = BDM_STATUS_CLOSED;
    dm->vod_mode = 0;
    dm->vod_file_index = -1;
    dm->vod_position = 0;
    dm->vod_step = 0;
    // The upload readers end here, without a callback: their pipes go with the task.
    bprm_uninit_list(&dm->read_list);
    // The record is only detached, not freed, because the read in flight still carries it as its
    // user pointer. tmp_copy_done frees it when that read ends.
    if (dm->tmp_copy != nullptr) {
        dm->tmp_copy->dm = nullptr;
        dm->tmp_copy = nullptr;
        dm->tmp_read_pending = 0;
    }
    // The task hears of the end once the sub-files and the temp file are all closed: the temp
    // file is deleted by its own close, which may end after the sub-files'. This call holds one
    // count itself, so that no close ends the teardown under it.
    dm->closes_left = 1;
    int ret = SUCCESS;
    if (dm->made & MADE_FILE_MANAGER) {
        // Its sub-files stop through the owner table (the checker still runs), then close. Its
        // notice comes even when the post of its close check fails (then from the last close).
        dm->closes_left++;
        ret = bfm_uninit_struct(&dm->file_manager);
        // This result means the file manager refused the call, so its notice will not come and the
        // count is taken back. With other errors the count stays, since on_task_stop_success still
        // arrives.
        if (ret == ERR_INVALID_ARGUMENT) dm->closes_left--;
    }
    dm->made &= ~MADE_FILE_MANAGER;
    if (dm->made & MADE_CHECKER) {
        // The notice is set before the uninit, so that a close still under way has somebody to
        // tell. Only KX_ERR_PENDING adds a count, which on_tmp_file_closed gives back later.
        bt_tmp_file_set_close_notice(&dm->piece_checker.tmp_file, on_tmp_file_closed, dm);
        if (bt_uninit_piece_checker(&dm->piece_checker) == KX_ERR_PENDING) dm->closes_left++;
        dm->made &= ~MADE_CHECKER;
    }
    // Runs after the file manager and the checker have been told to stop, because on_stop_file
    // still uses the range switch, the download info, the correction manager and the piece bitmap.
    undo(dm);
    // Gives back this call's own count. With both closes pending the count was 3, so 2 remain and
    // the later callback tells the task. A close that ended during this call has already taken its
    // count off, without reaching zero while this one was held.
    if (--dm->closes_left != 0) return SUCCESS;
    return ret != SUCCESS ? ret : static_cast<int>(ERR_INVALID_ARGUMENT);  // nothing will call back
}

// A null manager reads as closed, so a caller needs no test of its own.
u32 bdm_get_status_code(const BT_DATA_MANAGER* dm) { return dm != nullptr ? dm->status : static_cast<u32>(BDM_STATUS_CLOSED); }

// ---- data from the pipes ----

int bdm_get_data_buffer(BT_DATA_MANAGER* dm, u32* length, u8** buffer) {
    if (length == nullptr || buffer == nullptr) return ERR_INVALID_ARGUMENT;
    const int ret = dm_get_buffer_from_data_buffer(length, buffer);
    // When no buffer can be had, the file manager is asked to flush what it holds. The error is
    // still returned, so the caller has to ask again later.
    if ((ret == ERR_OUT_OF_MEMORY || ret == DATA_BUFFER_ERR_FULL) && dm != nullptr && !closed(dm))
        bfm_notify_flush_data(&dm->file_manager);
    return ret;
}

// The manager is not used: buffers go back to the common data buffer pool, so this works with a
// null or closed manager too.
int bdm_free_data_buffer(BT_DATA_MANAGER*, u8** buffer, u32 buffer_length) {
    if (buffer == nullptr) return ERR_INVALID_ARGUMENT;
    drop_buffer(buffer, buffer_length);
    return SUCCESS;
}

int bdm_bt_pipe_put_data(BT_DATA_MANAGER* dm, const RANGE* range, u8** buffer, u32 data_length, u32 buffer_length,
                         DATA_PIPE*, RESOURCE* resource) {
    // Past this test the data is consumed on each path: it is either dropped or handed to
    // put_in_sub_file. The caller must not free or reuse the buffer afterwards, whatever is
    // returned.
    if (buffer == nullptr) return ERR_INVALID_ARGUMENT;
    if (dm == nullptr || range == nullptr) {
        drop_buffer(buffer, buffer_length);
        return ERR_INVALID_ARGUMENT;
    }
    u32 file_index = 0;
    RANGE in_file{};
    // Data that fits no single sub-file, or whose length is not the range's, is dropped: only the
    // bytes the range holds may reach a sub-file or the temp file.
    if (closed(dm) || *buffer == nullptr ||
        brs_padding_range_to_sub_file_range(&dm->range_switch, range, &file_index, &in_file) != SUCCESS ||
        data_length != padded_bytes(dm, *range) || data_length > buffer_length) {
        // Unusable data counts as SUCCESS, so the pipe does not see an error for it. Nothing is
        // marked as received, and the range is still missing.
        drop_buffer(buffer, buffer_length);
        return SUCCESS;
    }
    return put_in_sub_file(dm, file_index, *range, in_file, buffer, data_length, buffer_length, resource);
}

// Here the range is in units of the sub-file, not in padding space. It is mapped to padding space
// and back, and the result must name the same sub-file, which proves that the range lies inside
// that one file before the common path takes it.
int bdm_speedup_pipe_put_data(BT_DATA_MANAGER* dm, u32 file_index, const RANGE* range, u8** buffer, u32 data_length,
                              u32 buffer_length, DATA_PIPE*, RESOURCE* resource) {
    if (buffer == nullptr) return ERR_INVALID_ARGUMENT;
    if (dm == nullptr || range == nullptr) {
        drop_buffer(buffer, buffer_length);
        return ERR_INVALID_ARGUMENT;
    }
    RANGE padding{};
    u32 found = 0;
    RANGE in_file{};
    bool fits = !closed(dm) && *buffer != nullptr && range->num != 0 && data_length <= buffer_length &&
                brs_file_range_to_padding_range(&dm->range_switch, file_index, range, &padding) == SUCCESS &&
                brs_padding_range_to_sub_file_range(&dm->range_switch, &padding, &found, &in_file) == SUCCESS &&
                found == file_index;
    if (fits) {
        // Whole units, or the sub-file's short end exactly.
        const u64 whole = static_cast<u64>(range->num) * kUnit;
        const u64 end = static_cast<u64>(range->index) * kUnit + data_length;
        // For a file of two and a half units, the range {2, 1} is accepted with half a unit of
        // data, since 2 * kUnit plus that length is the file's size. The same half unit offered
        // for {1, 1} is refused. The sums are 64-bit because index * kUnit can exceed 32 bits.
        fits = data_length == whole || (end == dm->range_switch.entries[file_index].size && data_length < whole);
    }
    if (!fits) {
        drop_buffer(buffer, buffer_length);
        return SUCCESS;
    }
    return put_in_sub_file(dm, file_index, padding, in_file, buffer, data_length, buffer_length, resource);
}

int bdm_notify_dispatch_data_finish(BT_DATA_MANAGER* dm, DATA_PIPE* pipe) {
    // Without a dispatcher there is nobody to give the pipe new work, and that is not treated as
    // an error.
    if (dm == nullptr || closed(dm) || dm->task == nullptr || dm->task->dispatcher == nullptr) return SUCCESS;
    return ds_dispatch_at_pipe(dm->task->dispatcher, pipe);
}

// ---- verdicts ----

int bdm_checker_notify_check_finished(BT_DATA_MANAGER* dm, u32 piece, const RANGE* units, int ok) {
    if (dm == nullptr || units == nullptr || closed(dm)) return SUCCESS;
    // The old bit is read before it is overwritten, so the task is told of a piece only when the
    // bit goes from 0 to 1. A piece that passes twice is announced once; one that fails in between
    // loses its bit and is announced again after the next pass.
    const int was = bitmap_at(&dm->piece_bitmap, piece);
    bitmap_set(&dm->piece_bitmap, piece, ok ? 1 : 0);
    if (!ok) {
        range_failure(dm, *units, true);
        return SUCCESS;
    }
    range_success(dm, *units);
    if (was != 1 && g_task_calls.notify_have_piece != nullptr) g_task_calls.notify_have_piece(dm->task, piece);
    return SUCCESS;
}

int bdm_notify_sub_file_range_check_finished(BT_DATA_MANAGER* dm, u32 file_index, const RANGE* units, int ok) {
    if (dm == nullptr || units == nullptr || closed(dm)) return SUCCESS;
    RANGE padding{};
    // The block check speaks in units of the sub-file, while the error blocks, source records and
    // received ranges are kept in padding space.
    if (brs_file_range_to_padding_range(&dm->range_switch, file_index, units, &padding) != SUCCESS) return SUCCESS;
    if (!ok) {
        range_failure(dm, padding, false);
        return SUCCESS;
    }
    range_success(dm, padding);
    u8 gcid[20];
    // The notice needs the hash of the whole sub-file, so it is skipped unless bfm_get_shub_gcid
    // reports 1. It goes out for each block that passes, not once per file.
    if (g_block_notice != nullptr && bfm_get_shub_gcid(&dm->file_manager, file_index, gcid) == 1) g_block_notice(gcid);
    return SUCCESS;
}

int bdm_check_if_download_success(BT_DATA_MANAGER* dm, u32 file_index) {
    if (dm == nullptr) return 0;
    u32 first = 0, last = 0;
    const int ret = brs_get_piece_range_from_file_index(&dm->range_switch, file_index, &first, &last);
    if (ret == BRS_ERR_NO_PIECE) return 1;  // an empty sub-file holds no byte to check
    if (ret != SUCCESS) return 0;
    // The counter is wider than the piece number, because a 32-bit counter would wrap to 0 after a
    // last piece of 0xFFFFFFFF and the loop would not end. One piece without its bit is enough to
    // answer no.
    for (u64 piece = first; piece <= last; ++piece)
        if (bitmap_at(&dm->piece_bitmap, static_cast<u32>(piece)) != 1) return 0;
    return 1;
}

// ---- the tick ----

int bdm_on_time(BT_DATA_MANAGER* dm) {
    if (dm == nullptr || closed(dm)) return SUCCESS;
    bfm_handle_file_err_code(&dm->file_manager);
    // Besides on_start_file, this is what sets the copy loop going again: on_tmp_write_ok only
    // queues units, and a copy that found no buffer or whose read failed leaves its unit queued.
    start_tmp_copy(dm);
    bfm_dispatch_common_file(&dm->file_manager);
    return SUCCESS;
}

// ---- playback ----

int bdm_set_vod_mode(BT_DATA_MANAGER* dm, u32 on) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    dm->vod_mode = on ? 1 : 0;
    // Forgetting the file makes the next bdm_set_emerge_rangelist open it again, even if it is the
    // same one.
    if (!on) dm->vod_file_index = -1;
    return SUCCESS;
}

int bdm_is_vod_mode(BT_DATA_MANAGER* dm) { return dm != nullptr && dm->vod_mode ? 1 : 0; }
i32 bdm_get_vod_file_index(BT_DATA_MANAGER* dm) { return dm != nullptr ? dm->vod_file_index : -1; }

// Takes the ranges playback needs soonest, in units of the sub-file. They replace the earlier
// priority ranges, and the dispatcher is started at once so that the new order takes effect
// without waiting for its next run.
int bdm_set_emerge_rangelist(BT_DATA_MANAGER* dm, u32 file_index, const RANGE_LIST* list) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    if (list == nullptr || closed(dm)) return SUCCESS;
    RANGE whole{};
    int ret = brs_get_padding_range_from_file_index(&dm->range_switch, file_index, &whole);
    if (ret != SUCCESS) return ret;
    // The file is opened only when playback moves to another one. If that fails, the old file
    // index and the old priority ranges are still in place.
    if (dm->vod_file_index != static_cast<i32>(file_index)) {
        ret = bfm_vod_only_open_file_info(&dm->file_manager, file_index);
        if (ret != SUCCESS) return ret;
        dm->vod_position = whole.index;
    }
    dm->vod_file_index = static_cast<i32>(file_index);
    correct_manager_clear_prority_range_list(&dm->correct_manager);
    bool first = true;
    for (const RANGE_NODE* n = list->head; n != nullptr; n = n->next) {
        RANGE padding{};
        if (brs_file_range_to_padding_range(&dm->range_switch, file_index, &n->range, &padding) != SUCCESS) continue;
        correct_manager_add_prority_range(&dm->correct_manager, &padding);
        if (!first) continue;
        // Only the first range that can be mapped moves the position, to the unit just after its
        // end: a padding range {100, 8} gives 108. Later ranges only add to the priority list.
        first = false;
        dm->vod_position = padding.index + padding.num;
    }
    dm->vod_step = 0;
    // With no usable range in the list, `first` is still true: the old priorities are gone, but
    // there is nothing to start the dispatcher for.
    if (!first && dm->task != nullptr && dm->task->dispatcher != nullptr)
        return ds_start_dispatcher_immediate(dm->task->dispatcher);
    return SUCCESS;
}

namespace {

// ---- life ----

// root: the data path ending in "/"; dir: root plus the title folder of a torrent with folders.
int build_tmp_place(BT_DATA_MANAGER* dm, const char* data_path, u32 path_len, char* root, char* dir, char* name) {
    // Length 0 is refused because the slash test below reads root[len - 1]. The strlen test keeps
    // memcpy from reading beyond the end of data_path when path_len is too large.
    if (path_len == 0 || path_len >= BT_TMP_DIR_SIZE || strlen(data_path) < path_len) return FILE_INFO_ERR_TOO_LONG;
    memcpy(root, data_path, path_len);
    u32 len = path_len;
    if (root[len - 1] != '/') root[len++] = '/';
    root[len] = '\0';
    if (len >= BT_TMP_DIR_SIZE) return FILE_INFO_ERR_TOO_LONG;
    char* title = nullptr;
    int written = 0;
    if (tp_has_dir(dm->torrent) && tp_get_seed_title_name(dm->torrent, &title) == SUCCESS && title != nullptr)
        written = snprintf(dir, BT_TMP_DIR_SIZE, "%s%s/", root, title);
    else
        written = snprintf(dir, BT_TMP_DIR_SIZE, "%s", root);
    // snprintf returns the length it would have needed, so a value of BT_TMP_DIR_SIZE or more
    // means the path was cut off.
    if (written < 0 || written >= BT_TMP_DIR_SIZE) return FILE_INFO_ERR_TOO_LONG;
    const u8* hash = nullptr;
    int ret = tp_get_file_info_hash(dm->torrent, &hash);
    if (ret != SUCCESS) return ret;
    static const char kHex[] = "0123456789ABCDEF";
    // The 20 hash bytes become 40 hex digits, high half first: 0x3F gives "3" and "F". With ".tmp"
    // and its terminator the name takes 45 bytes, which the caller's array must hold. Naming by
    // the info hash keeps the temp files of different torrents apart in one folder.
    for (u32 i = 0; i < 20; ++i) {
        name[2 * i] = kHex[hash[i] >> 4];
        name[2 * i + 1] = kHex[hash[i] & 0x0F];
    }
    memcpy(name + 40, ".tmp", 5);
    return SUCCESS;
}

// Frees what `made` says was made, in the reverse of creation (the file manager is not among it).
void undo(BT_DATA_MANAGER* dm) {
    // bdm_uninit_struct clears this bit after stopping the checker itself, so the checker is
    // stopped here only when creation failed.
    if (dm->made & MADE_CHECKER) bt_uninit_piece_checker(&dm->piece_checker);
    if (dm->made & MADE_DOWNLOAD_INFO) brdi_uninit_stuct(&dm->range_download_info);
    if (dm->made & MADE_RANGE_MANAGER) unit_range_manager(&dm->range_manager);
    if (dm->made & MADE_CORRECT) unit_correct_manager(&dm->correct_manager);
    if (dm->made & MADE_SWITCH) brs_uninit_struct(&dm->range_switch);
    range_list_clear(&dm->tmp_read_ranges);
    if (dm->made & MADE_BITMAP) bitmap_uninit(&dm->piece_bitmap);
    // With the bits cleared, another call finds no made part to free.
    dm->made = 0;
}

// The pointer is nulled after the free, so dropping the same buffer twice does nothing.
// buffer_length must be the size the pool handed out, not the number of data bytes in it.
void drop_buffer(u8** buffer, u32 buffer_length) {
    if (buffer != nullptr && *buffer != nullptr) dm_free_buffer_to_data_buffer(buffer_length, buffer);
    if (buffer != nullptr) *buffer = nullptr;
}

// The torrent bytes of a padding range (its padding left out).
u32 padded_bytes(const BT_DATA_MANAGER* dm, const RANGE& range) {
    BT_RANGE bytes{};
    // 0 stands for a range that cannot be mapped or that exceeds 32 bits. In bdm_bt_pipe_put_data
    // such a result does not match a non-zero data length, so the data is dropped.
    if (brs_padding_range_to_bt_range(&dm->range_switch, &range, &bytes) != SUCCESS) return 0;
    return bytes.length <= 0xFFFFFFFFu ? static_cast<u32>(bytes.length) : 0;
}

// ---- data ----

int put_in_sub_file(BT_DATA_MANAGER* dm, u32 file_index, const RANGE& range, const RANGE& in_file, u8** buffer,
                    u32 data_length, u32 buffer_length, RESOURCE* resource) {
    // The checker gets the bytes before the sub-file does: bfm_put_data takes the buffer by
    // address and may keep it, so the data must not be read after that call. in_tmp records
    // whether the temp file accepted the bytes as well.
    const bool in_tmp =
        bt_checker_put_data(&dm->piece_checker, &range, *buffer, data_length, buffer_length) == SUCCESS;
    BT_CHECKER_STREAMS_MARK mark;
    // Taken before the bytes enter a piece's stream, so that the streams can be set back if the
    // sub-file refuses them.
    bt_checker_mark_streams(&dm->piece_checker, &mark);
    const bool streamed = bt_checker_stream_data(&dm->piece_checker, &range, *buffer, data_length) == 1;
    brdi_add_recved_range(&dm->range_download_info, &range);
    // Remembers who sent the range, which is how range_failure finds the source to blame when a
    // check fails later.
    if (resource != nullptr) put_range_record(&dm->range_manager, resource, &range);
    const int ret = bfm_put_data(&dm->file_manager, file_index, &in_file, buffer, data_length, buffer_length, resource);
    // Bytes the sub-file does not keep must not count in a piece's stream; the temp file keeps them.
    if (ret != SUCCESS && streamed && !in_tmp) bt_checker_restore_streams(&dm->piece_checker, &mark);
    if (ret == SUCCESS) {
        // Speedup data is checked by the pieces as well, so the checker hears of it too.
        bt_checker_recv_range(&dm->piece_checker, &range);
        return SUCCESS;
    }
    drop_buffer(buffer, buffer_length);
    // After a refusal the received mark is taken back so that the range counts as missing, except
    // when the sub-file already had the data: then the mark is right and stays.
    if (ret != FILE_INFO_ERR_ALREADY_RECEIVED) brdi_del_recved_range(&dm->range_download_info, &range);
    // Bytes held by the temp file can still complete a piece, so the checker hears of them
    // although the sub-file refused them. For the same reason the source records are erased below
    // only when the temp file does not hold the bytes.
    if (in_tmp) bt_checker_recv_range(&dm->piece_checker, &range);
    if (!in_tmp && ret != FILE_INFO_ERR_ALREADY_RECEIVED) range_manager_erase_range(&dm->range_manager, &range, nullptr);
    return SUCCESS;
}

// ---- verdicts ----

void range_success(BT_DATA_MANAGER* dm, const RANGE& range) {
    // Once the data has passed, neither the error history of the range nor the record of who sent
    // it is needed, and a later failure must not blame these senders.
    correct_manager_erase_error_block(&dm->correct_manager, &range);
    range_manager_erase_range(&dm->range_manager, &range, nullptr);
}

// Blame, the correction verdict, and what each sub-file in the range loses.
void range_failure(BT_DATA_MANAGER* dm, const RANGE& range, bool from_piece) {
    LIST sources;
    list_init(&sources);
    get_res_from_range(&dm->range_manager, &range, &sources);
    // With exactly one source the blame can be certain. With several, the whole list goes to the
    // correction manager, which decides on the verdict.
    if (list_size(&sources) == 1) {
        auto* only = static_cast<RESOURCE*>(sources.next->element);
        u32 file_index = 0;
        RANGE in_file{};
        // Only a failed hub block is reported against the source here, and only if it maps to a
        // single sub-file. The size reported is in real bytes, without padding.
        if (!from_piece &&
            brs_padding_range_to_sub_file_range(&dm->range_switch, &range, &file_index, &in_file) == SUCCESS)
            bfm_handle_err_data_report(&dm->file_manager, file_index, only, padded_bytes(dm, range));
        // A source that delivered only part of the range is no culprit.
        if (range_is_all_from_res(&dm->range_manager, only, &range) != 1) list_clear(&sources);
    }
    const int verdict = correct_manager_add_error_block(&dm->correct_manager, &range, &sources);
    list_clear(&sources);
    if (verdict == CORRECT_VERDICT_ORIGIN_ONLY) {
        // A torrent has no origin source to fall back to.
        write_urgent_to_file("bdm_check_range_failure, need origin, range [%u, %u]", range.index, range.num);
        dm->status = BDM_STATUS_ORIGIN_ONLY;
        // Leaves before the loop below, so in this case no data is taken back and the received
        // marks and source records stay as they are. The changed status is what the task sees.
        return;
    }
    LIST parts;
    list_init(&parts);
    // A piece can span several sub-files, so the failed range is split and each file loses only
    // its own units. A part without units has nothing to take back.
    if (brs_get_padding_range_file_index_list(&dm->range_switch, &range, &parts) == SUCCESS) {
        for (LIST_NODE* n = parts.next; n != &parts; n = n->next) {
            const auto* part = static_cast<const SUB_FILE_PADDING_RANGE_INFO*>(n->element);
            if (part->unit_count == 0) continue;
            const RANGE units = {part->first_unit, part->unit_count};
            RANGE in_file{};
            if (brs_padding_range_to_file_range(&dm->range_switch, part->file_index, &units, &in_file) != SUCCESS)
                continue;
            // A failed piece takes the data back whatever hub hashes say: the torrent's pieces are
            // what the sub-file must match. A failed hub block was taken back by its file object.
            if (from_piece) bfm_notify_delete_range_data(&dm->file_manager, part->file_index, &in_file);
            // The units count as missing again, so that they can be fetched anew.
            brdi_del_recved_range(&dm->range_download_info, &units);
            // When correction gives up, the sub-file fails with BDM_ERR_CANNOT_CORRECT, unless
            // bfm_add_no_need_check_range answers 1 and so accepts the range without a check.
            if (verdict == CORRECT_VERDICT_GIVE_UP &&
                bfm_add_no_need_check_range(&dm->file_manager, part->file_index, &in_file) != 1)
                bfm_set_bt_sub_file_err_code(&dm->file_manager, part->file_index, BDM_ERR_CANNOT_CORRECT);
        }
    }
    brs_release_padding_range_file_index_list(&parts);
    // The source records go last because the blame above is worked out from them. Data fetched
    // again then starts with a clean record.
    range_manager_erase_range(&dm->range_manager, &range, nullptr);
}

// ---- the temp-file copy loop ----

void start_tmp_copy(BT_DATA_MANAGER* dm) {
    // One step of the copy loop: it reads the first queued unit from the temp file, and
    // tmp_copy_done writes it to the sub-file and calls this again until the queue is empty. Only
    // one read is out at a time, which tmp_read_pending ensures.
    if (closed(dm) || dm->tmp_read_pending || range_list_size(&dm->tmp_read_ranges) == 0) return;
    void* block = nullptr;
    if (yb_malloc(sizeof(BDM_TMP_COPY), &block) != SUCCESS) return;
    auto* copy = static_cast<BDM_TMP_COPY*>(block);
    copy->dm = dm;
    copy->request = nullptr;
    u32 length = kUnit;
    u8* buffer = nullptr;
    if (alloc_range_data_buffer_node(&copy->request) != SUCCESS) {
        copy->request = nullptr;
        free_tmp_copy(copy);
        return;
    }
    // Nulled so that free_tmp_copy, on the failure path below, does not hand a stray pointer to
    // the pool.
    copy->request->buffer = nullptr;
    // The pool may change the length it was asked for, and the read needs exactly one unit, so any
    // other size goes back.
    if (dm_get_buffer_from_data_buffer(&length, &buffer) != SUCCESS || length != kUnit) {
        drop_buffer(&buffer, length);
        free_tmp_copy(copy);
        return;  // tried again on the next tick
    }
    // Only the first unit of the first range is taken: with {40, 5} at the head this reads {40,
    // 1}, and {41, 4} remains queued once it has been copied.
    const RANGE unit = {dm->tmp_read_ranges.head->range.index, 1};
    *copy->request = RANGE_DATA_BUFFER{unit, kUnit, length, buffer};
    // Both fields are set before the read starts, because the callback may run inside the call and
    // clears them itself.
    dm->tmp_copy = copy;
    dm->tmp_read_pending = 1;
    const int ret = bt_checker_read_tmp_file(&dm->piece_checker, copy->request, tmp_copy_done, copy);
    // If tmp_copy no longer points to this record, the callback has already run and freed it, so
    // it must not be touched, even when the read returned an error.
    if (ret == SUCCESS || dm->tmp_copy != copy) return;
    // The temp file does not hold the unit (any more): it is fetched again.
    dm->tmp_copy = nullptr;
    dm->tmp_read_pending = 0;
    // Without this the same unit would stay at the head of the queue, and each tick would fail on
    // it again.
    range_list_delete_range(&dm->tmp_read_ranges, &unit, nullptr, nullptr);
    brdi_del_recved_range(&dm->range_download_info, &unit);
    free_tmp_copy(copy);
}

int tmp_copy_done(void* user, RANGE_DATA_BUFFER* request, int result) {
    auto* copy = static_cast<BDM_TMP_COPY*>(user);
    BT_DATA_MANAGER* dm = copy->dm;
    if (dm == nullptr) {  // torn down while the read was out
        free_tmp_copy(copy);
        return SUCCESS;
    }
    // Cleared first, since start_tmp_copy at the end refuses to run while a read is marked as
    // pending.
    dm->tmp_copy = nullptr;
    dm->tmp_read_pending = 0;
    // Copied out because the request is freed before this function ends.
    const RANGE unit = request->range;
    if (result != SUCCESS) {
        brdi_del_recved_range(&dm->range_download_info, &unit);  // stays queued for the next tick
        // The loop is not restarted after a failed read. The unit is still at the head, so an
        // immediate restart would only repeat the same read.
        free_tmp_copy(copy);
        return SUCCESS;
    }
    range_list_delete_range(&dm->tmp_read_ranges, &unit, nullptr, nullptr);
    u32 file_index = 0;
    RANGE in_file{};
    if (brs_padding_range_to_sub_file_range(&dm->range_switch, &unit, &file_index, &in_file) == SUCCESS) {
        // The last unit of a sub-file is read as a full unit, but only its real bytes are passed
        // on. No source is named, as the bytes come from the temp file. The buffer goes by
        // address, and free_tmp_copy releases it if it is still set afterwards.
        const int put = bfm_put_data(&dm->file_manager, file_index, &in_file, &request->buffer,
                                     padded_bytes(dm, unit), request->buffer_length, nullptr);
        if (put == SUCCESS) dm->tmp_copies++;
    }
    // Reported whether or not the sub-file kept the unit, because the checker can also use the
    // bytes in the temp file.
    bt_checker_recv_range(&dm->piece_checker, &unit);
    // This copy is finished with before the next one starts, since the next read may call back at
    // once and run this function again inside the call.
    free_tmp_copy(copy);
    start_tmp_copy(dm);
    return SUCCESS;
}

void free_tmp_copy(BDM_TMP_COPY* copy) {
    if (copy->request != nullptr) {
        // The buffer must go before the node, which holds both its pointer and its length.
        drop_buffer(&copy->request->buffer, copy->request->buffer_length);
        free_range_data_buffer_node(copy->request);
    }
    yb_free(copy);
}

// ---- the storage's owner table ----

int on_check_finished(void* dm, u32 piece, const RANGE* units, int ok) {
    return bdm_checker_notify_check_finished(self(dm), piece, units, ok);
}

// Queues a unit just written to the temp file for copying into its sub-file. Units already
// accounted for in the download info, and units touching an open error block, are left out. The
// copy itself starts later, from the tick or from a copy loop that is still running.
int on_tmp_write_ok(void* d, const RANGE* unit) {
    BT_DATA_MANAGER* dm = self(d);
    if (closed(dm) || brdi_is_padding_range_resv(&dm->range_download_info, unit) ||
        correct_manager_is_relate_error_block(&dm->correct_manager, unit))
        return SUCCESS;
    // A unit of a sub-file nobody wants stays for its piece only.
    u32 file_index = 0;
    RANGE in_file{};
    if (brs_padding_range_to_sub_file_range(&dm->range_switch, unit, &file_index, &in_file) != SUCCESS ||
        bfm_find_sub_file(&dm->file_manager, file_index) == nullptr)
        return SUCCESS;
    return range_list_add_range(&dm->tmp_read_ranges, unit, nullptr, nullptr);
}

int on_range_is_received(void* dm, const RANGE* units) {
    return brdi_is_padding_range_resv(&self(dm)->range_download_info, units);
}

int on_range_is_cached(void* dm, u32 file_index, const RANGE* units) {
    return bfm_range_is_cached(&self(dm)->file_manager, file_index, units);
}

int on_range_is_written(void* dm, u32 file_index, const RANGE* units) {
    return bfm_range_is_write(&self(dm)->file_manager, file_index, units);
}

int on_get_cache_buffers(void* dm, u32 file_index, const RANGE* units, LIST* out) {
    return bfm_get_sub_file_cache_data(&self(dm)->file_manager, file_index, units, out);
}

int on_read_sub_file(void* dm, u32 file_index, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback, void* user) {
    return bfm_read_data_buffer(&self(dm)->file_manager, file_index, request, callback, user);
}

// Brings the records up to date when a sub-file opens: the units it already has are marked as
// received and reported to the checker, then units found only in the temp file are queued for
// copying. A null or empty `received` means that the file starts with nothing.
int on_start_file(void* d, u32 file_index, const RANGE_LIST* received, u32) {
    BT_DATA_MANAGER* dm = self(d);
    if (closed(dm)) return SUCCESS;
    BT_RANGE_SWITCH* sw = &dm->range_switch;
    bt_checker_add_need_check_file(&dm->piece_checker, file_index);
    RANGE_LIST had;  // the sub-file's own units, padding space
    range_list_init(&had);
    for (const RANGE_NODE* n = received != nullptr ? received->head : nullptr; n != nullptr; n = n->next) {
        RANGE units{};
        if (brs_file_range_to_padding_range(sw, file_index, &n->range, &units) != SUCCESS) continue;
        brdi_add_recved_range(&dm->range_download_info, &units);
        range_list_add_range(&had, &units, nullptr, nullptr);
        bt_checker_recv_range(&dm->piece_checker, &units);
    }
    // What the temp file holds of the sub-file and the sub-file lacks is copied over.
    RANGE whole{};
    RANGE_LIST valid, mine, held;
    range_list_init(&valid);
    range_list_init(&mine);
    range_list_init(&held);
    if (brs_get_padding_range_from_file_index(sw, file_index, &whole) == SUCCESS && whole.num != 0 &&
        bt_checker_get_tmp_file_valid_range(&dm->piece_checker, &valid) == SUCCESS) {
        // Example: the sub-file covers {100, 10}, the temp file holds {95, 10} and the sub-file
        // already has {100, 2}. The overlap is {100, 5}, and without the units it has, {102, 3} is
        // left to copy.
        range_list_add_range(&mine, &whole, nullptr, nullptr);
        get_range_list_overlap_list(&valid, &mine, &held);
        range_list_delete_range_list(&held, &had);
        range_list_add_range_list(&dm->tmp_read_ranges, &held);
        // These units count as received before they are copied, so they need not be fetched. If a
        // read fails, the copy loop takes the mark back.
        range_list_add_range_list(&dm->range_download_info.received, &held);
    }
    range_list_clear(&held);
    range_list_clear(&mine);
    range_list_clear(&valid);
    range_list_clear(&had);
    start_tmp_copy(dm);
    return SUCCESS;
}

// Undoes what on_start_file and the download recorded for one sub-file. It does not test for a
// closed manager, because the teardown stops the sub-files through this same call.
int on_stop_file(void* d, u32 file_index, u32 vod) {
    BT_DATA_MANAGER* dm = self(d);
    BT_RANGE_SWITCH* sw = &dm->range_switch;
    BT_RANGE_DOWNLOAD_INFO* info = &dm->range_download_info;
    brdi_adjust_resv_range_list(info);
    RANGE whole{};
    if (brs_get_padding_range_from_file_index(sw, file_index, &whole) == SUCCESS && whole.num != 0) {
        brdi_del_cur_need_download_range_list(info, &whole);
        brdi_del_recved_range(info, &whole);
        bt_checker_erase_need_check_range(&dm->piece_checker, &whole);
        // Error blocks wholly inside the sub-file go with it.
        const u64 end = static_cast<u64>(whole.index) + whole.num;
        for (LIST_NODE* n = dm->correct_manager.error_blocks.next; n != &dm->correct_manager.error_blocks;) {
            // The next node and the block's range are saved first, because erasing the block takes
            // its node out of the list being walked.
            LIST_NODE* next = n->next;
            const RANGE block = static_cast<ERROR_BLOCK*>(n->element)->range;
            if (block.index >= whole.index && static_cast<u64>(block.index) + block.num <= end)
                correct_manager_erase_error_block(&dm->correct_manager, &block);
            n = next;
        }
    }
    u32 first = 0, last = 0;
    // Clears the inner piece range, not the wider one that bdm_check_if_download_success walks, so
    // a piece outside the inner range keeps its verdict.
    if (brs_get_inner_piece_range_from_file_index(sw, file_index, &first, &last) == SUCCESS)
        for (u64 piece = first; piece <= last; ++piece) bitmap_set(&dm->piece_bitmap, static_cast<u32>(piece), 0);
    // A stop made for playback is not reported to the task.
    if (!vod && g_task_calls.report_sub_file_stop != nullptr) g_task_calls.report_sub_file_stop(dm->task, file_index);
    return SUCCESS;
}

int on_add_file_range(void* d, u32 file_index, const RANGE* units) {
    BT_DATA_MANAGER* dm = self(d);
    RANGE padding{};
    if (closed(dm) || brs_file_range_to_padding_range(&dm->range_switch, file_index, units, &padding) != SUCCESS)
        return SUCCESS;
    brdi_add_cur_need_download_range_list(&dm->range_download_info, &padding);
    // The task is told after the needed range has been added, so its pipes are updated from the
    // new state.
    if (g_task_calls.update_pipe_can_download_range != nullptr) g_task_calls.update_pipe_can_download_range(dm->task);
    return SUCCESS;
}

// Works on a closed manager too, unlike on_add_file_range, since taking a range away starts no new
// work.
int on_delete_file_range(void* d, u32 file_index, const RANGE* units) {
    BT_DATA_MANAGER* dm = self(d);
    RANGE padding{};
    if (brs_file_range_to_padding_range(&dm->range_switch, file_index, units, &padding) != SUCCESS) return SUCCESS;
    return brdi_del_cur_need_download_range_list(&dm->range_download_info, &padding);
}

int on_check_if_download_success(void* dm, u32 file_index) {
    return bdm_check_if_download_success(self(dm), file_index);
}

int on_sub_file_range_checked(void* dm, u32 file_index, const RANGE* units, int ok) {
    return bdm_notify_sub_file_range_check_finished(self(dm), file_index, units, ok);
}

int on_task_download_success(void* d) {
    BT_DATA_MANAGER* dm = self(d);
    // Only a running download can succeed, so an earlier failure is not overwritten. In playback
    // mode the status stays at downloading even when all wanted files are done.
    if (dm->status == BDM_STATUS_DOWNLOADING && !dm->vod_mode) dm->status = BDM_STATUS_SUCCESS;
    return SUCCESS;
}

int on_download_failed(void* d, int code) {
    BT_DATA_MANAGER* dm = self(d);
    // The error code itself becomes the status. The first one stays, because later calls no longer
    // find the downloading status.
    if (dm->status == BDM_STATUS_DOWNLOADING) dm->status = static_cast<u32>(code);
    return SUCCESS;
}

// One close of the teardown ended; the last one tells the task, which may free the record.
int close_ended(BT_DATA_MANAGER* dm) {
    if (--dm->closes_left != 0) return SUCCESS;
    if (g_task_calls.notify_file_closing_result_event != nullptr)
        return g_task_calls.notify_file_closing_result_event(dm->task);
    return SUCCESS;
}

// Arrives when the file manager has closed its sub-files, and gives back the count that
// bdm_uninit_struct took for it.
int on_task_stop_success(void* d) {
    BT_DATA_MANAGER* dm = self(d);
    bprm_uninit_list(&dm->read_list);
    return close_ended(dm);
}

void on_tmp_file_closed(void* d) { close_ended(self(d)); }

int on_set_del_tmp_flag(void* dm) { return bdm_set_del_tmp_flag(self(dm)); }
int on_is_vod_mode(void* dm) { return bdm_is_vod_mode(self(dm)); }
int on_get_vod_file_index(void* dm) { return bdm_get_vod_file_index(self(dm)); }

// This and the following forwarders pass the call on to the task. An entry the task has not set
// counts as SUCCESS, so the storage goes on without it.
int on_report_single_file(void* d, u32 file_index, int result) {
    BT_DATA_MANAGER* dm = self(d);
    return g_task_calls.report_single_file != nullptr ? g_task_calls.report_single_file(dm->task, file_index, result)
                                                      : SUCCESS;
}

int on_query_hub_for_single_file(void* d, u32 file_index) {
    BT_DATA_MANAGER* dm = self(d);
    return g_task_calls.query_hub_for_single_file != nullptr
               ? g_task_calls.query_hub_for_single_file(dm->task, file_index)
               : SUCCESS;
}

int on_notify_report_task_success(void* d) {
    BT_DATA_MANAGER* dm = self(d);
    return g_task_calls.notify_report_task_success != nullptr ? g_task_calls.notify_report_task_success(dm->task)
                                                              : SUCCESS;
}

int on_add_task_peer_bytes(void* d, u32 from, u32 bytes) {
    BT_DATA_MANAGER* dm = self(d);
    return g_task_calls.add_task_peer_bytes != nullptr ? g_task_calls.add_task_peer_bytes(dm->task, from, bytes)
                                                       : SUCCESS;
}

// The entries are matched by position, so their order must be that of the fields in
// BT_DATA_OWNER_OPS. Neighbours such as on_range_is_cached and on_range_is_written have the same
// signature, and swapping them would compile without an error.
const BT_DATA_OWNER_OPS kOwnerOps = {
    on_check_finished,      on_tmp_write_ok,        on_range_is_received,
    on_range_is_cached,     on_range_is_written,    on_get_cache_buffers,
    on_read_sub_file,       on_start_file,          on_stop_file,
    on_add_file_range,      on_delete_file_range,   on_check_if_download_success,
    on_sub_file_range_checked, on_task_download_success, on_download_failed,
    on_task_stop_success,   on_set_del_tmp_flag,    on_is_vod_mode,
    on_get_vod_file_index,  on_report_single_file,  on_query_hub_for_single_file,
    on_notify_report_task_success, on_add_task_peer_bytes,
};

}  // namespace
