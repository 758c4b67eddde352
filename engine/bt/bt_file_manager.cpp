// BT file manager: settings, the sub-file records and their initial state from the disk, opening
// within the limits, download windows, data and byte counters, success and failure, the file
// object's callbacks, the per-second steps, playback and the asynchronous teardown. Engine thread.

#include "engine/bt/bt_file_manager.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "async/engine_loop.h"
#include "engine/bt/bt_errors.h"
#include "engine/bt/bt_path.h"
#include "engine/bt/bt_sub_file_info.h"
#include "engine/connect/resource.h"
#include "engine/connect/resource_kind.h"
#include "engine/data/block_check.h"
#include "engine/data/file_info_data.h"
#include "engine/data/file_info_query.h"
#include "engine/data/file_info_resume.h"
#include "engine/data/file_naming.h"
#include "engine/data/resume_record.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace {

// Runs the chosen files of a torrent as separate downloads, each moving from waiting to
// downloading and then to success or failure. bfm_init_struct builds a sorted array of sub-file
// records; the dispatch step opens waiting ones within the limits held here; put and read calls go
// through to a sub-file's file object, which answers through the callbacks at the end. Success and
// failure both end in a close, and on_file_close is where the object is released and the open
// counts go down. Teardown is asynchronous: the manager must stay alive until the owner gets its
// stop notice.
BFM_SETTINGS g_settings = {BFM_DEFAULT_SUB_FILE_MAX_NUM, BFM_DEFAULT_MAX_CUR_DOWNLOADING_SIZE,
                           BFM_DEFAULT_SUB_FILE_IDLE_TICKS};

// The download is written under the name plus this suffix and gets its plain name only in
// finish_success_close, so a file under the plain name is either finished or was not made by this
// download.
const char kQdSuffix[] = ".qd";
const char kRecordSuffix[] = ".qd.cfg";

// Where a sub-file lives: directory (data path and the torrent's folders, ending in "/"), name,
// and the three paths made of them.
struct SubFilePaths {
    char directory[FILE_INFO_PATH_SIZE];
    char qd_name[FILE_INFO_NAME_SIZE];
    char path[BFM_PATH_SIZE];
    char qd_path[BFM_PATH_SIZE];
    char record_path[BFM_PATH_SIZE];
};

u32 now_seconds() {
    u32 ms = 0;
    yb_time_ms(&ms);
    return ms / 1000;
}

const BT_DATA_OWNER_OPS& ops_of(const BT_FILE_MANAGER* fm) { return *fm->owner.ops; }
void* dm_of(const BT_FILE_MANAGER* fm) { return fm->owner.data_manager; }
bool in_vod(const BT_FILE_MANAGER* fm) { return ops_of(fm).is_vod_mode(dm_of(fm)) == 1; }
bool is_played(const BT_SUB_FILE* sub) {
    const BT_FILE_MANAGER* fm = sub->manager;
    return in_vod(fm) && ops_of(fm).get_vod_file_index(dm_of(fm)) == static_cast<int>(sub->file_index);
}
// True from create_file_info until close_file_object, so a live sub-file has a file object. Code
// that closes tests this first: a second close on a CLOSING sub-file would start the end of the
// same object twice.
bool object_live(const BT_SUB_FILE* sub) {
    return sub->file_state == BFM_FILE_OPENING || sub->file_state == BFM_FILE_OPEN;
}

int build_paths(const BT_FILE_MANAGER* fm, const BT_SUB_FILE* sub, SubFilePaths* out);
void init_file_state(BT_FILE_MANAGER* fm, BT_SUB_FILE* sub);
int start_single_file_info(BT_SUB_FILE* sub);
int create_file_info(BT_SUB_FILE* sub);
void release_file_object(BT_SUB_FILE* sub);
void close_file_object(BT_SUB_FILE* sub);
void add_downloading_range(BT_SUB_FILE* sub);
bool give_window(BT_SUB_FILE* sub, u32 n);
void handle_failure(BT_SUB_FILE* sub, int code);
void handle_success(BT_SUB_FILE* sub);
void count_source(BT_SUB_FILE* sub, RESOURCE* resource, u32 bytes);
void refresh_counters(BT_SUB_FILE* sub);
bool all_closed(const BT_FILE_MANAGER* fm);
void finish_teardown(BT_FILE_MANAGER* fm);
void keep_final_path(BT_SUB_FILE* sub, const char* directory, const char* name);
void free_sub_files(BT_FILE_MANAGER* fm);
int on_close_check(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
int on_file_create(void* owner, FILE_INFO* file, int result);
int on_file_close(void* owner, FILE_INFO* file, int result);
int on_block_check(void* owner, FILE_INFO* file, const RANGE* block, int ok);
int on_file_result(void* owner, FILE_INFO* file, int code);

const FILE_INFO_CALLBACKS kCallbacks = {on_file_create, on_file_close, on_block_check, on_file_result, nullptr};

}  // namespace

// ---- module ----

int bfm_init_module(void) {
    int max_num = BFM_DEFAULT_SUB_FILE_MAX_NUM;
    int budget = BFM_DEFAULT_MAX_CUR_DOWNLOADING_SIZE;
    int idle = BFM_DEFAULT_SUB_FILE_IDLE_TICKS;
    // The three reads are chained and g_settings is written only after the last one succeeds, so a
    // failed read leaves the earlier settings wholly in place.
    int ret = settings_get_int_item("bt.sub_file_max_num", &max_num);
    if (ret == SUCCESS) ret = settings_get_int_item("bt.max_cur_downloading_size", &budget);
    if (ret == SUCCESS) ret = settings_get_int_item("bt.sub_file_idle_ticks", &idle);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // Zero or a negative number falls back to the default. A limit of 0 would keep the dispatch
    // step from opening anything, and an idle limit of 0 would fail a sub-file on its first tick.
    g_settings.sub_file_max_num = max_num > 0 ? static_cast<u32>(max_num) : u32{BFM_DEFAULT_SUB_FILE_MAX_NUM};
    // The budget is also the window size: at least one unit, or no window would ever hold data.
    g_settings.max_cur_downloading_size = budget >= static_cast<int>(DATA_UNIT_SIZE)
                                              ? static_cast<u64>(budget)
                                              : u64{BFM_DEFAULT_MAX_CUR_DOWNLOADING_SIZE};
    g_settings.sub_file_idle_ticks = idle > 0 ? static_cast<u32>(idle) : u32{BFM_DEFAULT_SUB_FILE_IDLE_TICKS};
    return SUCCESS;
}

BFM_SETTINGS bfm_get_settings(void) { return g_settings; }

// ---- life ----

int bfm_init_struct(BT_FILE_MANAGER* fm, const BT_DATA_OWNER* owner, TORRENT* torrent, const u32* wanted, u32 count,
                    const char* data_path, u32 path_len) {
    // A null list of wanted files is accepted only with a count of 0. The owner struct is copied
    // but its ops table is kept by pointer, as is the torrent, so both must outlive the manager.
    if (fm == nullptr || owner == nullptr || owner->ops == nullptr || data_path == nullptr ||
        (wanted == nullptr && count > 0))
        return ERR_INVALID_ARGUMENT;
    memset(fm, 0, sizeof *fm);
    fm->owner = *owner;
    if (torrent == nullptr) return BFM_ERR_REFUSED;
    const bool slash = path_len > 0 && data_path[path_len - 1] == '/';
    // Room is needed for the path, a closing slash if it has none, and the terminator. With a
    // buffer of N bytes, a path of N-2 characters without a slash still fits exactly (N-2+1+1),
    // while one of N-1 fits only if it already ends in a slash. The strlen test refuses a length
    // that runs past the end of the string.
    if (path_len == 0 || path_len + (slash ? 0 : 1) >= BFM_DATA_PATH_SIZE || strlen(data_path) < path_len)
        return FILE_INFO_ERR_TOO_LONG;
    memcpy(fm->data_path, data_path, path_len);
    if (!slash) fm->data_path[path_len++] = '/';
    fm->data_path[path_len] = '\0';
    fm->data_path_len = path_len;
    fm->torrent = torrent;

    const u32 file_count = tp_get_seed_file_num(torrent);
    if (count > 0) {
        void* block = nullptr;
        int ret = yb_malloc(static_cast<u32>(sizeof(BT_SUB_FILE) * count), &block);
        if (ret != SUCCESS) return ret;
        fm->sub_files = static_cast<BT_SUB_FILE*>(block);
        memset(fm->sub_files, 0, sizeof(BT_SUB_FILE) * count);
    }
    // Sorting serves three users: duplicates become neighbours, bfm_find_sub_file can search by
    // halves, and waiting sub-files are opened in order of index. For wanted indexes 7, 2, 7 the
    // order is 2, 7, 7, and the third entry is refused as equal to the second.
    std::vector<u32> order(wanted, wanted + count);
    std::sort(order.begin(), order.end());
    for (u32 i = 0; i < count; ++i) {
        int ret = order[i] >= file_count ? static_cast<int>(TP_ERR_FILE_INDEX)
                  : i > 0 && order[i] == order[i - 1] ? static_cast<int>(ERR_ELEMENT_EXISTS)
                                                      : SUCCESS;
        BT_SUB_FILE* sub = &fm->sub_files[i];
        if (ret == SUCCESS) ret = tp_get_sub_file_size(torrent, order[i], &sub->size);
        if (ret != SUCCESS) {
            // sub_file_count is still 0 here, so this frees only the array. That is enough,
            // because no final_path is set before the state loop further down.
            free_sub_files(fm);
            return ret;
        }
        sub->file_index = order[i];
        sub->manager = fm;
        sub->file_state = BFM_FILE_CLOSED;
        init_speed_calculator(&sub->speed, 0, 0);
        fm->wanted_size += sub->size;
    }
    // Set only once every record is filled in, so a failed setup leaves a manager whose loops and
    // searches find nothing.
    fm->sub_file_count = count;
    fm->total_size = tp_get_file_total_size(torrent);
    u32 complete = 0;
    for (u32 i = 0; i < count; ++i) {
        init_file_state(fm, &fm->sub_files[i]);
        if (fm->sub_files[i].status == BT_SUB_FILE_SUCCESS) complete++;
    }
    // Marks a task that had nothing left to do when it started; bfm_dispatch_common_file then
    // leaves out the one-time success report. An empty selection is not counted as complete here.
    fm->complete_at_start = count > 0 && complete == count ? 1 : 0;
    return SUCCESS;
}

// Starts the teardown; the end is told through notify_task_stop_success. It comes from
// on_close_check or from the last on_file_close, whichever runs later, so a manager with nothing
// open also gets its notice by message and not from inside this call. A second call is refused by
// the closing flag.
int bfm_uninit_struct(BT_FILE_MANAGER* fm) {
    if (fm == nullptr || fm->closing) return ERR_INVALID_ARGUMENT;
    // Runs before closing is set, so that a held sub-file which can be finished now still takes
    // the success path and its rename. Such a sub-file is then CLOSING and the loop below passes
    // over it.
    bfm_handle_file_err_code(fm);
    fm->closing = 1;
    // Pending while the closes start, so that none of them ends the teardown under this loop.
    fm->close_check_pending = 1;
    for (u32 i = 0; i < fm->sub_file_count; ++i) {
        BT_SUB_FILE* sub = &fm->sub_files[i];
        if (!object_live(sub)) continue;
        ops_of(fm).file_manager_notify_stop_file(dm_of(fm), sub->file_index, sub->vod_opened);
        close_file_object(sub);
    }
    MSG_INFO info = {};
    info.reserved = MSG_RESERVED_VALUE;
    info.user = fm;
    const int posted = post_message(&info, on_close_check, 1, 0, nullptr);
    if (posted != SUCCESS) {
        // Without the message there is no later check, so the pending flag is dropped and the end
        // is tested at once. If closes are still due, the last on_file_close finishes the
        // teardown. The owner may have freed fm by the time this returns, which is why only the
        // local result is used afterwards.
        fm->close_check_pending = 0;
        if (all_closed(fm)) finish_teardown(fm);
    }
    return posted;
}

BT_SUB_FILE* bfm_find_sub_file(BT_FILE_MANAGER* fm, u32 file_index) {
    if (fm == nullptr || fm->sub_files == nullptr) return nullptr;
    BT_SUB_FILE* end = fm->sub_files + fm->sub_file_count;
    // Relies on the ascending, duplicate-free order made by bfm_init_struct. lower_bound gives the
    // first record not below the index, so the equality test is what tells a hit from a gap: with
    // records 2 and 7, a search for 5 lands on 7 and returns null.
    BT_SUB_FILE* found = std::lower_bound(fm->sub_files, end, file_index,
                                          [](const BT_SUB_FILE& s, u32 index) { return s.file_index < index; });
    return found != end && found->file_index == file_index ? found : nullptr;
}

// ---- the per-second steps ----

int bfm_handle_file_err_code(BT_FILE_MANAGER* fm) {
    if (fm == nullptr) return ERR_INVALID_ARGUMENT;
    for (u32 i = 0; i < fm->sub_file_count; ++i) {
        BT_SUB_FILE* sub = &fm->sub_files[i];
        switch (sub->err_code) {
            case BFM_HOLD_PIECES:
                if (sub->file == nullptr) break;
                if (ops_of(fm).check_if_download_success(dm_of(fm), sub->file_index) == 1) handle_success(sub);
                break;
            case BFM_HOLD_PLAYING:
            case BFM_HOLD_CID_LATER:
                if (sub->file != nullptr) handle_success(sub);
                break;
            // The file was asked for while its old object was closing, and create_file_info
            // refuses a second object. The code therefore stays until the close is through, then
            // the sub-file is opened again. If playback has moved to another file in the meantime,
            // the request is simply dropped.
            case BFM_HOLD_PLAY_CLOSING:
                if (!is_played(sub)) {
                    sub->err_code = 0;
                } else if (sub->file_state != BFM_FILE_CLOSING) {
                    sub->err_code = 0;
                    if (sub->file_state == BFM_FILE_CLOSED) start_single_file_info(sub);
                }
                break;
            default: break;
        }
    }
    return SUCCESS;
}

int bfm_dispatch_common_file(BT_FILE_MANAGER* fm) {
    if (fm == nullptr) return ERR_INVALID_ARGUMENT;
    if (fm->closing) return SUCCESS;
    for (u32 i = 0; i < fm->sub_file_count; ++i) {
        BT_SUB_FILE* sub = &fm->sub_files[i];
        // Held sub-files are left out so that waiting for a check is not counted as idling. One
        // held for playback stays in, which keeps its counters and resume record up to date.
        if (sub->status != BT_SUB_FILE_DOWNLOADING || (sub->err_code != 0 && sub->err_code != BFM_HOLD_PLAYING))
            continue;
        refresh_counters(sub);
        // Writes of a sub-file whose data has stopped coming are still claimed in its resume
        // record within a second or so, not only at the next write or the close.
        if (object_live(sub) && sub->file != nullptr) file_info_save_if_due(sub->file);
        u32 speed = 0;
        calculate_speed(&sub->speed, &speed);
        // One tick with any speed starts the count again. With a limit of 3, two silent ticks, one
        // with data and then three silent ones fail the sub-file on the last of them.
        sub->idle_ticks = speed == 0 ? sub->idle_ticks + 1 : 0;
        // Two kinds of silence are not the sources' fault and reset the count: everything is
        // already written and only checks remain, or the temp file exists but its opening has not
        // been reported yet.
        if (sub->written == sub->size) sub->idle_ticks = 0;
        if (sub->file_state == BFM_FILE_OPENING && sub->file != nullptr && file_info_has_tmp_file(sub->file))
            sub->idle_ticks = 0;
        if (sub->idle_ticks >= g_settings.sub_file_idle_ticks) handle_failure(sub, BFM_ERR_IDLE);
    }
    // The second pass runs after the first so that a sub-file just failed for idling counts in the
    // same call. last_err ends up as the code of the last record that has one, which is the one
    // with the highest file index.
    u32 last_err = 0;
    bool all_success = true, all_ended = true, all_done_or_played = true;
    for (u32 i = 0; i < fm->sub_file_count; ++i) {
        const BT_SUB_FILE* sub = &fm->sub_files[i];
        if (sub->err_code != 0) last_err = sub->err_code;
        if (sub->status != BT_SUB_FILE_SUCCESS) all_success = false;
        // Relies on the order of the status values: waiting and downloading lie below SUCCESS, and
        // FAILED does not.
        if (sub->status < BT_SUB_FILE_SUCCESS) all_ended = false;
        if (sub->status != BT_SUB_FILE_SUCCESS && sub->err_code != BFM_HOLD_PLAYING) all_done_or_played = false;
    }
    // A complete sub-file held open for playback counts as done for the one-time report, though
    // its status is still DOWNLOADING. The final download notice is stricter: every sub-file must
    // have reached its final name and playback mode must be over. That notice is repeated on each
    // call while this holds, whereas the report is sent once.
    if (all_done_or_played) {
        if (!fm->complete_at_start && !fm->success_reported) {
            ops_of(fm).notify_report_task_success(dm_of(fm));
            ops_of(fm).set_del_tmp_flag(dm_of(fm));
            fm->complete_at_start = fm->success_reported = 1;
        }
        if (all_success && !in_vod(fm)) ops_of(fm).notify_task_download_success(dm_of(fm));
        return SUCCESS;
    }
    // Reached only if at least one sub-file failed, since the case of all succeeding has returned
    // above. Nine successes and one failure therefore end the task as failed, with that one's
    // code.
    if (all_ended) {
        write_urgent_to_file("bfm_nofity_file_download_failture, err_code:%d ", static_cast<int>(last_err));
        ops_of(fm).notify_download_failed(dm_of(fm), static_cast<int>(last_err));
        return SUCCESS;
    }
    if (!in_vod(fm) && fm->open_count < g_settings.sub_file_max_num) bfm_start_create_common_file_info(fm);
    return SUCCESS;
}

// Opens waiting sub-files, lowest index first, until the count or the size budget is reached. The
// budget is compared before an opening and not against the size of the next file, so a large file
// can still start: with a budget of 100 and 90 open, a file of 500 is opened, the sum becomes 590
// and nothing more follows until closes bring it down.
int bfm_start_create_common_file_info(BT_FILE_MANAGER* fm) {
    if (fm == nullptr) return ERR_INVALID_ARGUMENT;
    const u64 budget = g_settings.max_cur_downloading_size;
    if (fm->open_count >= g_settings.sub_file_max_num || fm->open_size >= budget) return SUCCESS;
    for (u32 round = 0; round < g_settings.sub_file_max_num; ++round) {
        BT_SUB_FILE* next = nullptr;
        for (u32 i = 0; i < fm->sub_file_count && next == nullptr; ++i) {
            BT_SUB_FILE* sub = &fm->sub_files[i];
            // The CLOSED test matters for sub-files that playback put back to WAITING: their old
            // object may still be closing, and opening then would be refused and mark them failed.
            if (sub->status == BT_SUB_FILE_WAITING && sub->file_state == BFM_FILE_CLOSED) next = sub;
        }
        if (next == nullptr) return SUCCESS;
        const int ret = start_single_file_info(next);
        // The sub-file that would not open is already marked FAILED by start_single_file_info, so
        // the next call picks the one after it and does not get stuck here.
        if (ret != SUCCESS) return ret;
        if (fm->open_count >= g_settings.sub_file_max_num || fm->open_size >= budget) return SUCCESS;
    }
    return BFM_ERR_REFUSED;
}

// Moves the large file's window on by one. window_number already holds the number of the next
// window, because give_window stores n + 1. The result is 1 if a window was given and 0 if there
// is no windowed file or its end has been reached.
int bfm_update_big_file_downloading_range(BT_FILE_MANAGER* fm) {
    if (fm == nullptr || fm->window_file == nullptr) return 0;
    return give_window(fm->window_file, fm->window_number) ? 1 : 0;
}

int bfm_vod_only_open_file_info(BT_FILE_MANAGER* fm, u32 file_index) {
    BT_SUB_FILE* played = bfm_find_sub_file(fm, file_index);
    if (played == nullptr) return TP_ERR_FILE_INDEX;
    if (played->status == BT_SUB_FILE_SUCCESS) return BFM_ERR_COMPLETE;
    // Makes the played file the only one downloading. The count and size limits are not consulted
    // here, and the result of the opening is not passed on: a failure shows up in the sub-file's
    // status and in the owner's report.
    played->vod_opened = 1;
    if (played->file_state == BFM_FILE_CLOSED)
        start_single_file_info(played);
    else if (played->file_state == BFM_FILE_CLOSING)
        played->err_code = BFM_HOLD_PLAY_CLOSING;
    for (u32 i = 0; i < fm->sub_file_count; ++i) {
        BT_SUB_FILE* sub = &fm->sub_files[i];
        // Sub-files held for playback are complete and only wait for their final close, so they
        // keep their object. The other live ones go back to WAITING and are opened again by the
        // dispatch step after playback mode ends, continuing from their resume record.
        if (sub == played || !object_live(sub) || sub->err_code == BFM_HOLD_PLAYING) continue;
        // Status and code are set before the close, because close_file_object can run
        // on_file_close directly when no close could be started.
        sub->status = BT_SUB_FILE_WAITING;
        sub->err_code = 0;
        ops_of(fm).file_manager_notify_stop_file(dm_of(fm), sub->file_index, sub->vod_opened);
        close_file_object(sub);
    }
    return SUCCESS;
}

int bfm_set_bt_sub_file_err_code(BT_FILE_MANAGER* fm, u32 file_index, int code) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    if (sub == nullptr) return TP_ERR_FILE_INDEX;
    if (code != SUCCESS) {
        handle_failure(sub, code);
    } else if (sub->file != nullptr) {
        handle_success(sub);
    }
    return SUCCESS;
}

// ---- data ----

int bfm_put_data(BT_FILE_MANAGER* fm, u32 file_index, const RANGE* range, u8** buffer, u32 data_length,
                 u32 buffer_length, RESOURCE* resource) {
    if (range == nullptr || buffer == nullptr) return ERR_INVALID_ARGUMENT;
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    if (sub == nullptr) return TP_ERR_FILE_INDEX;
    // Data is taken while the file is still OPENING as well as when OPEN; only a sub-file that is
    // closing or closed refuses it.
    if (sub->file_state == BFM_FILE_CLOSING || sub->file_state == BFM_FILE_CLOSED) return BFM_ERR_NOT_OPEN;
    if (sub->file == nullptr) return BFM_ERR_NO_FILE_OBJECT;
    const int ret = file_info_put_data(sub->file, range, buffer, data_length, buffer_length);
    // A range outside the file or one already held is counted as overlap and the error still goes
    // to the caller. The source is credited only further down, after a successful put, so the
    // per-source counters hold no duplicate bytes.
    if (ret == FILE_INFO_ERR_OUT_OF_FILE || ret == FILE_INFO_ERR_ALREADY_RECEIVED) {
        file_info_add_overloap_date(sub->file, data_length);
        return ret;
    }
    if (ret != SUCCESS) return ret;
    if (resource != nullptr) {
        file_info_handle_valid_data_report(sub->file, resource, data_length);
        count_source(sub, resource, data_length);
    }
    return SUCCESS;
}

int bfm_read_data_buffer(BT_FILE_MANAGER* fm, u32 file_index, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback,
                         void* user) {
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    if (sub == nullptr) return TP_ERR_FILE_INDEX;
    // Stricter than bfm_put_data: a read needs the file fully open. bfm_get_sub_file_cache_data
    // asks only for a file object and so also answers during opening and closing.
    if (sub->file_state != BFM_FILE_OPEN) return BFM_ERR_NOT_OPEN;
    if (sub->file == nullptr) return BFM_ERR_NO_FILE_OBJECT;
    return file_info_asyn_read_data_buffer(sub->file, request, callback, user);
}

int bfm_get_sub_file_cache_data(BT_FILE_MANAGER* fm, u32 file_index, const RANGE* range, LIST* out) {
    if (range == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    BT_SUB_FILE* sub = bfm_find_sub_file(fm, file_index);
    if (sub == nullptr) return TP_ERR_FILE_INDEX;
    if (sub->file == nullptr) return BFM_ERR_NO_FILE_OBJECT;
    return file_info_get_range_data_buffer(sub->file, range->index, range->num, out);
}

int bfm_notify_flush_data(BT_FILE_MANAGER* fm) {
    if (fm == nullptr) return ERR_INVALID_ARGUMENT;
    for (u32 i = 0; i < fm->sub_file_count; ++i) {
        BT_SUB_FILE* sub = &fm->sub_files[i];
        if (sub->status == BT_SUB_FILE_DOWNLOADING && object_live(sub) && sub->file != nullptr)
            file_info_flush_data_to_file(sub->file, 1);
    }
    return SUCCESS;
}

namespace {

// ---- paths and the initial state ----

int build_paths(const BT_FILE_MANAGER* fm, const BT_SUB_FILE* sub, SubFilePaths* out) {
    TORRENT_FILE_INFO* info = nullptr;
    int ret = tp_get_file_info(fm->torrent, sub->file_index, &info);
    if (ret != SUCCESS) return ret;
    if (info->name_len > BFM_MAX_NAME_LEN) return FILE_INFO_ERR_TOO_LONG;
    int len = info->dir_len != 0 ? snprintf(out->directory, sizeof out->directory, "%s%s/", fm->data_path, info->dir)
                                 : snprintf(out->directory, sizeof out->directory, "%s", fm->data_path);
    if (len < 0 || static_cast<size_t>(len) >= sizeof out->directory) return FILE_INFO_ERR_TOO_LONG;
    snprintf(out->qd_name, sizeof out->qd_name, "%s%s", info->name, kQdSuffix);
    len = snprintf(out->path, sizeof out->path, "%s%s", out->directory, info->name);
    const int qd = snprintf(out->qd_path, sizeof out->qd_path, "%s%s", out->path, kQdSuffix);
    const int record = snprintf(out->record_path, sizeof out->record_path, "%s%s", out->path, kRecordSuffix);
    // Testing the record path covers all three, since they share one buffer size and it is the
    // longest: a path of 100 characters gives 103 for the data and 107 for the record. A path that
    // was itself cut short fills its buffer, so the record made from it is too long and is refused
    // too.
    if (len < 0 || qd < 0 || record < 0 || static_cast<size_t>(record) >= sizeof out->record_path)
        return FILE_INFO_ERR_TOO_LONG;
    return SUCCESS;
}

// Sets the sub-file's counters but adds to the manager's, so it must run at most once for a
// sub-file and while its counters are 0. init_file_state calls it on one branch only.
void add_totals(BT_FILE_MANAGER* fm, BT_SUB_FILE* sub, u64 bytes) {
    sub->downloaded = sub->written = bytes;
    fm->downloaded_total += bytes;
    fm->written_total += bytes;
}

// Only files the task made are deleted: the ".qd" data and the ".qd.cfg" record.
void init_file_state(BT_FILE_MANAGER* fm, BT_SUB_FILE* sub) {
    sub->status = BT_SUB_FILE_WAITING;
    SubFilePaths paths;
    if (build_paths(fm, sub, &paths) != SUCCESS) return;  // the opening fails with it
    const char* root = fm->data_path;
    if (bt_path_state(root, paths.path) == BT_PATH_INSIDE) {
        u64 on_disk = 0;
        const bool sized = yb_get_file_size_and_modified_time(paths.path, &on_disk, nullptr) == SUCCESS;
        // A file of exactly the expected size is taken as finished without reading its contents.
        // For an empty sub-file it is enough that the path exists, whatever size is found there.
        if (sub->size == 0 || (sized && on_disk == sub->size)) {
            sub->status = BT_SUB_FILE_SUCCESS;
            add_totals(fm, sub, sub->size);
            keep_final_path(sub, paths.path, "");
            return;
        }
        // Another size: a file of the user's, kept as it is. The download goes beside it.
    }
    if (bt_path_exists_inside(root, paths.record_path)) {
        // Data and record are only useful as a pair. The record says which parts of the data are
        // valid, so a record without data is deleted here and data without a record is deleted
        // below; both cases start from zero. The size claimed by the record is capped at the
        // sub-file's size so that the totals cannot exceed it.
        if (bt_path_exists_inside(root, paths.qd_path)) {
            add_totals(fm, sub, std::min(file_info_get_downsize_from_cfg_file(paths.record_path), sub->size));
        } else {
            resume_record_delete(paths.record_path);
        }
    } else if (bt_path_exists_inside(root, paths.qd_path)) {
        yb_delete_file(paths.qd_path);
    }
    // An empty sub-file is created on the spot, because no range would ever be requested for it.
    // The folders are made first and the path is checked after that, so the check sees the real
    // folders, and the open does not follow a link in place of the file.
    if (sub->size != 0) return;
    int ret = bt_path_make_dirs(root, paths.directory);
    if (ret == SUCCESS && yb_path_is_inside(root, paths.path, nullptr, 0) != 1) ret = BT_ERR_PATH_OUTSIDE;
    if (ret == SUCCESS) {
        FileHandle empty;
        ret = empty.open(paths.path, YB_OPEN_CREATE_RDWR | YB_OPEN_NO_FOLLOW);
    }
    if (ret == SUCCESS) {
        sub->status = BT_SUB_FILE_SUCCESS;
        keep_final_path(sub, paths.path, "");
    } else {
        sub->status = BT_SUB_FILE_FAILED;
        sub->err_code = static_cast<u32>(ret);
    }
}

// ---- opening ----

int start_single_file_info(BT_SUB_FILE* sub) {
    BT_FILE_MANAGER* fm = sub->manager;
    // Set before the opening and cleared again if it fails: on_file_close takes a non-zero value
    // as the start of a period to add to download_seconds.
    sub->open_time = now_seconds();
    const int ret = create_file_info(sub);
    if (ret != SUCCESS) {
        sub->open_time = 0;
        // No object exists at this point, so handle_failure only records and reports. open_count
        // and open_size have not been raised yet and need no correction.
        handle_failure(sub, ret);
        return ret;
    }
    sub->started = 1;
    sub->status = BT_SUB_FILE_DOWNLOADING;
    sub->idle_ticks = 0;
    init_speed_calculator(&sub->speed, 0, 0);
    fm->open_size += sub->size;
    fm->open_count++;
    add_downloading_range(sub);
    // Data known from a loaded resume record counts here. Only a sub-file that still lacks bytes
    // and has no hub information yet makes the owner query the hub.
    const bool all_there = file_info_get_download_data_size(sub->file) >= sub->size;
    ops_of(fm).file_manager_notify_start_file(dm_of(fm), sub->file_index, file_info_get_recved_range_list(sub->file),
                                              sub->hub_info);
    if (!all_there && !sub->hub_info) ops_of(fm).query_hub_for_single_file(dm_of(fm), sub->file_index);
    return SUCCESS;
}

int new_file_object(BT_SUB_FILE* sub, const SubFilePaths& paths, FILE_INFO** out) {
    FILE_INFO* file = nullptr;
    int ret = file_info_alloc_node(&file);
    if (ret != SUCCESS) return ret;
    // The sub-file is registered as the owner of the file object, which is the pointer sub_of gets
    // back in each callback.
    init_file_info(file, sub);
    file_info_register_callbacks(file, &kCallbacks);
    ret = file_info_set_user_name(file, paths.qd_name, paths.directory);
    if (ret == SUCCESS) ret = file_info_set_final_file_name(file, paths.qd_name);
    if (ret == SUCCESS) ret = file_info_set_qd_flag(file);
    if (ret == SUCCESS) ret = file_info_set_write_mode(file, FM_WRITE_MODE_RANGE);
    if (ret == SUCCESS && sub->size != 0) ret = file_info_set_filesize(file, sub->size);
    if (ret != SUCCESS) {
        unit_file_info(file);
        file_info_free_node(file);
        return ret;
    }
    *out = file;
    return SUCCESS;
}

// Loads the record into a scratch copy just to compare its file size and write mode, so that a
// mismatch is noticed before a file object has taken anything from it. Running out of memory also
// returns false, and create_file_info then treats the record like one that does not fit.
bool record_fits(const char* record_path, u64 size) {
    void* block = nullptr;
    if (yb_malloc(sizeof(RESUME_RECORD), &block) != SUCCESS) return false;
    auto* record = static_cast<RESUME_RECORD*>(block);
    resume_record_init(record);
    const bool fits = resume_record_load(record_path, record) == SUCCESS && record->file_size == size &&
                      record->write_mode == RESUME_WRITE_MODE_RANGE;
    resume_record_clear(record);
    yb_free(record);
    return fits;
}

// Prepares the file object and moves the sub-file to OPENING; the step to OPEN comes with
// on_file_create. sub->file is assigned only at the very end, so every error return leaves the
// sub-file without an object, and a callback from an object given up on the way is ignored by
// sub_of.
int create_file_info(BT_SUB_FILE* sub) {
    BT_FILE_MANAGER* fm = sub->manager;
    if (sub->file != nullptr) return BFM_ERR_REFUSED;
    SubFilePaths paths;
    int ret = build_paths(fm, sub, &paths);
    if (ret != SUCCESS) return ret;
    const char* root = fm->data_path;
    ret = bt_path_make_dirs(root, paths.directory);
    if (ret != SUCCESS) return ret;
    if (yb_path_is_inside(root, paths.qd_path, nullptr, 0) != 1 ||
        yb_path_is_inside(root, paths.record_path, nullptr, 0) != 1)
        return BT_ERR_PATH_OUTSIDE;
    FILE_INFO* file = nullptr;
    ret = new_file_object(sub, paths, &file);
    if (ret != SUCCESS) return ret;
    if (yb_file_exist(paths.record_path) == 1) {
        // init_file_state removes a record that has no data, so this is the case where the data
        // file disappeared after the start. The opening fails instead of claiming bytes that are
        // gone.
        if (yb_file_exist(paths.qd_path) != 1) {
            unit_file_info(file);
            file_info_free_node(file);
            return RESUME_ERR_UNREADABLE;
        }
        // A record of another file (size or layout) would claim bytes this one does not have: it is
        // looked at before the file object takes it (and asks for the ".qd").
        const bool loaded = record_fits(paths.record_path, sub->size) &&
                            file_info_load_from_cfg_file(file, paths.record_path) == 1;
        if (!loaded) {
            // The load may already have attached a temp file. It is detached and closed with a
            // callback that does nothing, so that its completion does not reach the file object
            // freed just below.
            TMP_FILE* tmp = file->tmp_file;
            file->tmp_file = nullptr;
            if (tmp != nullptr) fm_close(tmp, [](TMP_FILE*, void*, int) { return 0; }, nullptr);
            unit_file_info(file);
            file_info_free_node(file);
            // Neither file can be used without a matching record, so both are deleted and a new
            // object starts the sub-file from its first byte.
            resume_record_delete(paths.record_path);
            yb_delete_file(paths.qd_path);
            ret = new_file_object(sub, paths, &file);
            if (ret != SUCCESS) return ret;
        }
    }
    sub->file = file;
    sub->file_state = BFM_FILE_OPENING;
    return SUCCESS;
}

// Clearing the pointer is what lets create_file_info open the sub-file again, and it makes sub_of
// reject later callbacks of the old object.
void release_file_object(BT_SUB_FILE* sub) {
    if (sub->file == nullptr) return;
    unit_file_info(sub->file);
    file_info_free_node(sub->file);
    sub->file = nullptr;
}

void close_file_object(BT_SUB_FILE* sub) {
    // The state changes before the close starts, so that code reached from it no longer sees a
    // live object and cannot begin a second close.
    sub->file_state = BFM_FILE_CLOSING;
    if (file_info_close_tmp_file(sub->file) != SUCCESS) {
        // No close will be reported: finish it here so that the teardown is not left waiting.
        on_file_close(sub, sub->file, -1);
    }
}

// ---- windows ----

void add_downloading_range(BT_SUB_FILE* sub) {
    BT_FILE_MANAGER* fm = sub->manager;
    if (sub->size == 0) return;
    // A file within the budget is requested whole, and so is any file in playback mode, where the
    // owner needs every position available. Larger files begin with window 0.
    if (sub->size <= g_settings.max_cur_downloading_size || in_vod(fm)) {
        const RANGE all = {0, compute_unit_num(sub->size)};
        ops_of(fm).file_manager_notify_add_file_range(dm_of(fm), sub->file_index, &all);
        return;
    }
    give_window(sub, 0);
}

// Gives window n of a large file to the owner and takes back the one before it. With windows of 10
// units and a file of 25, n = 0 gives units 0 to 9, n = 1 gives 10 to 19 and n = 2 gives the 5
// units from 20; for n = 3 the start of 30 lies past the end and the result is false, with the
// last window left in place.
bool give_window(BT_SUB_FILE* sub, u32 n) {
    BT_FILE_MANAGER* fm = sub->manager;
    const u64 width = g_settings.max_cur_downloading_size / DATA_UNIT_SIZE;
    const u64 units = compute_unit_num(sub->size);
    const u64 start = static_cast<u64>(n) * width;
    if (start >= units) return false;
    if (n > 0) {
        const RANGE previous = {static_cast<u32>(start - width), static_cast<u32>(width)};
        ops_of(fm).file_manager_notify_delete_file_range(dm_of(fm), sub->file_index, &previous);
    }
    const RANGE window = {static_cast<u32>(start), static_cast<u32>(std::min(width, units - start))};
    ops_of(fm).file_manager_notify_add_file_range(dm_of(fm), sub->file_index, &window);
    // One pair of fields serves the whole manager, so the file given a window last is the one that
    // bfm_update_big_file_downloading_range moves on.
    fm->window_file = sub;
    fm->window_number = n + 1;
    return true;
}

// ---- results ----

void handle_failure(BT_SUB_FILE* sub, int code) {
    BT_FILE_MANAGER* fm = sub->manager;
    write_urgent_to_file("bfm_handle_file_failture, file_index:%u, err_code:%d", sub->file_index, code);
    sub->status = BT_SUB_FILE_FAILED;
    sub->err_code = static_cast<u32>(code);
    ops_of(fm).report_single_file(dm_of(fm), sub->file_index, code);
    ops_of(fm).file_manager_notify_stop_file(dm_of(fm), sub->file_index, sub->vod_opened);
    if (object_live(sub) && sub->file != nullptr) close_file_object(sub);
}

// Last checks of a sub-file whose pieces are in. It ends in one of three ways: a hold code that
// bfm_handle_file_err_code tries again, a failure, or a close with success_close_pending set. The
// status stays DOWNLOADING in the last case, since SUCCESS is granted only once the file has its
// final name.
void handle_success(BT_SUB_FILE* sub) {
    BT_FILE_MANAGER* fm = sub->manager;
    FILE_INFO* file = sub->file;
    sub->err_code = 0;
    // The played file keeps its object open. It is looked at again on each retry and goes on to
    // the checks below once playback has left it.
    if (is_played(sub)) {
        sub->err_code = BFM_HOLD_PLAYING;
        return;
    }
    u8 id[BCID_SIZE];
    int error = 0;
    if (sub->hub_info) {
        int failed = 0;
        if (file_info_cid_is_valid(file) && file_info_check_cid(file, &error, &failed, id) != 1) {
            // The failed flag separates an id that could not be computed from one that was
            // computed and differs. Lack of memory is the one cause that is retried; other
            // computing errors end as BFM_ERR_NO_CID and a real difference as
            // BFM_ERR_CID_MISMATCH.
            if (failed && error == BLOCK_CHECK_ERR_CID_MEMORY) {
                sub->err_code = BFM_HOLD_CID_LATER;
                return;
            }
            handle_failure(sub, failed ? BFM_ERR_NO_CID : BFM_ERR_CID_MISMATCH);
            return;
        }
        if (file_info_gcid_is_valid(file) && !file_info_check_gcid(file)) {
            handle_failure(sub, BFM_ERR_GCID_MISMATCH);
            return;
        }
    } else if (!file_info_cid_is_valid(file)) {
        if (!get_file_3_part_cid(file, id, &error)) {
            if (error == BLOCK_CHECK_ERR_CID_MEMORY) {
                sub->err_code = BFM_HOLD_CID_LATER;
                return;
            }
            handle_failure(sub, BFM_ERR_NO_CID);
            return;
        }
        file_info_set_cid(file, id);
    }
    // Must be set before close_file_object, which may run on_file_close at once; without it the
    // close would release the object and leave the data under its ".qd" name.
    sub->success_close_pending = 1;
    // Brings the counters up to the full size by adding only what is missing: with a size of 100
    // and 90 counted, the manager's total grows by 10. The min keeps the unsigned subtraction from
    // wrapping if more than the size was counted.
    fm->downloaded_total += sub->size - std::min(sub->downloaded, sub->size);
    fm->written_total += sub->size - std::min(sub->written, sub->size);
    sub->downloaded = sub->written = sub->size;
    ops_of(fm).report_single_file(dm_of(fm), sub->file_index, SUCCESS);
    ops_of(fm).file_manager_notify_stop_file(dm_of(fm), sub->file_index, sub->vod_opened);
    close_file_object(sub);
}

// ---- counters ----

void count_source(BT_SUB_FILE* sub, RESOURCE* resource, u32 bytes) {
    BT_FILE_MANAGER* fm = sub->manager;
    switch (get_resource_type(resource)) {
        case RESOURCE_TYPE_HTTP:
            if (rk_resource_is_nimbo(resource) == 1) {
                sub->nimbo_bytes += bytes;
            } else {
                sub->server_bytes += bytes;
            }
            fm->server_bytes += bytes;
            break;
        case RESOURCE_TYPE_FTP:
            sub->server_bytes += bytes;
            fm->server_bytes += bytes;
            break;
        case RESOURCE_TYPE_P2P: {
            const u32 from = rk_p2p_get_from(resource);
            if (from == P2P_FROM_VIP_HUB) {
                sub->vip_peer_bytes += bytes;
                fm->vip_peer_bytes += bytes;
                ops_of(fm).add_task_peer_bytes(dm_of(fm), from, bytes);
                break;
            }
            sub->peer_bytes += bytes;
            fm->peer_bytes += bytes;
            if (from == P2P_FROM_NIMBO) {
                sub->nimbo_bytes += bytes;
                ops_of(fm).add_task_peer_bytes(dm_of(fm), from, bytes);
            } else if (from == P2P_FROM_ASSIST) {
                fm->assist_peer_bytes += bytes;
            }
            break;
        }
        case RESOURCE_TYPE_BT:
            sub->bt_peer_bytes += bytes;
            fm->bt_peer_bytes += bytes;
            break;
        default: break;
    }
}

void refresh_counters(BT_SUB_FILE* sub) {
    bfm_get_sub_file_download_data_size(sub->manager, sub->file_index);
    bfm_get_sub_file_writed_data_size(sub->manager, sub->file_index);
}

// ---- the file object's callbacks ----

BT_SUB_FILE* sub_of(void* owner, FILE_INFO* file) {
    auto* sub = static_cast<BT_SUB_FILE*>(owner);
    return sub != nullptr && sub->file == file ? sub : nullptr;
}

int on_file_create(void* owner, FILE_INFO* file, int result) {
    BT_SUB_FILE* sub = sub_of(owner, file);
    // A creation reported after the close has begun must not set the state back to OPEN, so it is
    // ignored unless the object is still live.
    if (sub == nullptr || sub->manager->closing || !object_live(sub)) return SUCCESS;
    if (result != SUCCESS) {
        handle_failure(sub, result);
        return SUCCESS;
    }
    sub->file_state = BFM_FILE_OPEN;
    // A record loaded whole writes nothing more: its checks (and so its file result) start here.
    start_check_blocks(sub->file);
    return SUCCESS;
}

int on_block_check(void* owner, FILE_INFO* file, const RANGE* block, int ok) {
    BT_SUB_FILE* sub = sub_of(owner, file);
    if (sub == nullptr || sub->manager->closing || !sub->hub_info) return SUCCESS;
    BT_FILE_MANAGER* fm = sub->manager;
    return ops_of(fm).notify_sub_file_range_check_finished(dm_of(fm), sub->file_index, block, ok);
}

int on_file_result(void* owner, FILE_INFO* file, int code) {
    BT_SUB_FILE* sub = sub_of(owner, file);
    if (sub == nullptr || sub->manager->closing || sub->status != BT_SUB_FILE_DOWNLOADING || !object_live(sub))
        return SUCCESS;
    BT_FILE_MANAGER* fm = sub->manager;
    if (code == SUCCESS) {
        // Hub block hashes check early; the torrent's pieces still decide (the hub is not
        // authenticated, the torrent is what the user asked for).
        sub->err_code = BFM_HOLD_PIECES;
        if (ops_of(fm).check_if_download_success(dm_of(fm), sub->file_index) == 1) handle_success(sub);
        return SUCCESS;
    }
    if (code == FILE_RESULT_NO_BCID_MEMORY) {
        sub->err_code = BFM_HOLD_OUT_OF_MEMORY;
        return SUCCESS;
    }
    handle_failure(sub, code);
    return SUCCESS;
}

// The final rename of a success: only a file that reached its name counts.
void finish_success_close(BT_SUB_FILE* sub, FILE_INFO* file) {
    // The naming call reports small numbers as well as error codes. Anything other than success
    // below 1000 is replaced by FILE_NAMING_ERR_NO_NAME, so the owner gets a code from the error
    // range. This failure report follows the SUCCESS that handle_success has already sent for the
    // same sub-file.
    const int moved = file_info_finish_qd_name(file);
    if (moved == SUCCESS) {
        sub->status = BT_SUB_FILE_SUCCESS;
        keep_final_path(sub, file->file_path, file->file_name);
        return;
    }
    // The data and its record stay under ".qd"; reported as the sub-file's failure.
    BT_FILE_MANAGER* fm = sub->manager;
    const int code = moved >= 1000 ? moved : static_cast<int>(FILE_NAMING_ERR_NO_NAME);
    write_urgent_to_file("bfm_handle_file_failture, file_index:%u, err_code:%d", sub->file_index, code);
    sub->status = BT_SUB_FILE_FAILED;
    sub->err_code = static_cast<u32>(code);
    ops_of(fm).report_single_file(dm_of(fm), sub->file_index, code);
}

// The single end of every close, whether for success, failure, playback or teardown. The result of
// the close is not looked at: the bookkeeping must happen in any case, or the counts would block
// later openings and a teardown would never end.
int on_file_close(void* owner, FILE_INFO* file, int) {
    BT_SUB_FILE* sub = sub_of(owner, file);
    if (sub == nullptr) return SUCCESS;
    BT_FILE_MANAGER* fm = sub->manager;
    if (sub->success_close_pending) {
        sub->success_close_pending = 0;
        // Has to come before the release, because the rename and the final path both read the file
        // object.
        finish_success_close(sub, file);
    }
    release_file_object(sub);
    // Hub information is dropped with the object, so a later opening queries the hub again if data
    // is still lacking.
    sub->hub_info = 0;
    if (fm->open_count > 0) fm->open_count--;
    fm->open_size -= std::min(fm->open_size, sub->size);
    if (sub->size > g_settings.max_cur_downloading_size && fm->window_file == sub) {
        fm->window_number = 0;
        fm->window_file = nullptr;
    }
    sub->file_state = BFM_FILE_CLOSED;
    // Adds up over several openings: one from second 100 to 130 and another from 200 to 215 give
    // 45.
    if (sub->open_time != 0) sub->download_seconds += now_seconds() - sub->open_time;
    sub->open_time = 0;
    // Must stay the last step, since the teardown frees the array that holds sub. While the posted
    // check is pending the end is left to on_close_check.
    if (fm->closing && !fm->close_check_pending && all_closed(fm)) finish_teardown(fm);
    return SUCCESS;
}

// ---- teardown ----

bool all_closed(const BT_FILE_MANAGER* fm) {
    for (u32 i = 0; i < fm->sub_file_count; ++i)
        if (fm->sub_files[i].file_state != BFM_FILE_CLOSED) return false;
    return true;
}

// The owner may free the manager from its notice: nothing of it is touched after.
void finish_teardown(BT_FILE_MANAGER* fm) {
    write_urgent_to_file("bfm_nofity_file_close_success");
    free_sub_files(fm);
    // Cleared along with the array, so the loops of later calls run over nothing if the owner
    // keeps the manager after the notice.
    fm->sub_file_count = 0;
    ops_of(fm).notify_task_stop_success(dm_of(fm));
}

// Kept for the streaming path, which reads a finished sub-file from its file. Without memory the
// path stays unknown and a play of the sub-file waits, as for one still closing.
void keep_final_path(BT_SUB_FILE* sub, const char* directory, const char* name) {
    // The path may come in two parts, or whole as directory with an empty name, as init_file_state
    // passes it. For "/d/" and "a.bin" the length is 3 + 5 + 1 = 9, the last byte being the
    // terminator.
    const size_t length = strlen(directory) + strlen(name) + 1;
    void* block = nullptr;
    if (sub->final_path != nullptr) yb_free(sub->final_path);
    sub->final_path = nullptr;
    if (yb_malloc(static_cast<u32>(length), &block) != SUCCESS) return;
    snprintf(static_cast<char*>(block), length, "%s%s", directory, name);
    sub->final_path = static_cast<char*>(block);
}

void free_sub_files(BT_FILE_MANAGER* fm) {
    for (u32 i = 0; fm->sub_files != nullptr && i < fm->sub_file_count; ++i)
        if (fm->sub_files[i].final_path != nullptr) yb_free(fm->sub_files[i].final_path);
    yb_free(fm->sub_files);
    fm->sub_files = nullptr;
}

int on_close_check(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    auto* fm = static_cast<BT_FILE_MANAGER*>(info->user);
    write_urgent_to_file("bfm_notify_can_close, p_bt_file_manager : 0x%x  , msg id: %u  , errcode:%d.",
                         static_cast<u32>(reinterpret_cast<uintptr_t>(fm)), msg_id, result);
    fm->close_check_pending = 0;
    // If a file is still closing, nothing happens here; with the pending flag now cleared, the
    // last on_file_close finishes the teardown.
    if (all_closed(fm)) finish_teardown(fm);
    return SUCCESS;
}

}  // namespace
