// The P2SP data manager's life, its file-record callbacks, the end verification, the final close
// and the per-second work; and its file name: the decision's sources taken from the data manager,
// the result stored in its file record, and the notice of a decided name. Engine thread; the
// callback words are also written by the engine API on the caller's thread, hence atomic.
#include "engine/task/data_manager.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "engine/data/block_check.h"
#include "engine/data/data_buffer.h"
#include "engine/data/data_receiver.h"
#include "engine/data/file_info_data.h"
#include "engine/data/file_info_query.h"
#include "engine/data/file_info_resume.h"
#include "engine/data/file_naming.h"
#include "engine/data/range_data_buffer.h"
#include "engine/task/p2sp_task.h"
#include "engine/task/task_manager.h"
#include "platform/errors.h"
#include "platform/file.h"

namespace {

// The three words are null until set, and their setters refuse null, so a callback can be replaced
// but not removed. Each use loads the word once into a local and tests that copy, so a change on
// another thread can't come between test and call.
std::atomic<DM_FILE_NAME_CHANGED_CALLBACK> g_file_name_changed{nullptr};
std::atomic<DM_NOTIFY_EVENT_CALLBACK> g_event_callback{nullptr};
std::atomic<DM_STATUS_HOOK> g_status_hook{nullptr};
// One buffer for all tasks, overwritten by the next notice; only dm_notify_file_name_changed
// writes it.
char g_changed_name[DM_NAME_BUFFER_SIZE];

FILE_NAME_SOURCES sources_of(DATA_MANAGER* dm);
int on_file_create(void* owner, FILE_INFO* file, int result);
int on_file_close(void* owner, FILE_INFO* file, int result);
int on_block_check(void* owner, FILE_INFO* file, const RANGE* block, int ok);
int on_file_result(void* owner, FILE_INFO* file, int code);
// Registered to fill the callback set; the data manager has nothing to do for this event.
int on_buffer_list_from_cache(void*, FILE_INFO*, LIST*) { return SUCCESS; }
void close_for_completion(DATA_MANAGER* dm);

}  // namespace

// Each step runs only if the one before succeeded, and the first error is passed up. The pipe
// functions are registered last, when the buffers and slabs behind them exist.
int init_data_manager_module(void) {
    int ret = get_data_buffer_cfg_parameter();
    if (ret == SUCCESS) ret = get_correct_manager_cfg_parameter();
    if (ret == SUCCESS) ret = get_data_receiver_cfg_parameter();
    if (ret == SUCCESS) ret = init_range_data_buffer_slab();
    if (ret == SUCCESS) ret = init_error_block_slab();
    if (ret == SUCCESS) ret = dm_data_buffer_init();
    if (ret != SUCCESS) return yb_pass_up(ret);
    // Buffers parked in the caches of idle files come back when the pool runs dry.
    dm_data_buffer_set_exhausted_handler(data_receiver_flush_all_caches);
    file_info_adjust_max_read_length();
    return dm_register_pipe_function_table();
}

// Pipes are cut off first and the exhausted handler is removed before the pool goes, so neither
// can reach freed buffers. Every step runs even after an error, and the first error is the one
// returned.
int uninit_data_manager_module(void) {
    dm_unregister_pipe_function_table();
    dm_data_buffer_set_exhausted_handler(nullptr);
    int ret = destroy_range_data_buffer_slab();
    int next = destroy_error_block_slab();
    if (ret == SUCCESS) ret = next;
    next = dm_data_buffer_unint();
    if (ret == SUCCESS) ret = next;
    return ret;
}

// Decides into a local buffer and stores the name only on success, so a failed decision leaves the
// record's name alone. The flag is set last, once the name is in the record.
int dm_decide_filename(DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    const FILE_NAME_SOURCES sources = sources_of(dm);
    char name[FILE_INFO_MAX_FILE_NAME + 1];
    int ret = file_name_decide(&sources, name, sizeof name);
    if (ret != SUCCESS) return ret;
    ret = file_info_set_final_file_name(&dm->file_info, name);
    if (ret != SUCCESS) return ret;
    return file_info_set_qd_flag(&dm->file_info);
}

int dm_create_empty_file(DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    const FILE_NAME_SOURCES sources = sources_of(dm);
    // The record's name field holds one character less than its size (see FILE_INFO_MAX_FILE_NAME).
    return file_name_create_empty_file(&sources, dm->file_info.file_name, FILE_INFO_MAX_FILE_NAME + 1,
                                       &dm->file_info.qd_flag);
}

// Answers 1 or 0 and not an error code. A name already in the record is returned as it is; the
// decision runs only when there is none, and the name is then read back from the record.
int dm_decide_and_get_file_name(DATA_MANAGER* dm, char** name) {
    if (name == nullptr) return 0;
    *name = nullptr;
    if (dm == nullptr) return 0;
    if (file_info_get_file_name(&dm->file_info, name) == 1) return 1;
    if (dm_decide_filename(dm) != SUCCESS) return 0;
    return file_info_get_file_name(&dm->file_info, name);
}

int dm_set_file_name_changed_callback(DM_FILE_NAME_CHANGED_CALLBACK callback) {
    if (callback == nullptr) return DM_ERR_NULL_CALLBACK;
    g_file_name_changed.store(callback, std::memory_order_release);
    return SUCCESS;
}

int dm_get_file_name_changed_callback(DM_FILE_NAME_CHANGED_CALLBACK* out) {
    if (out == nullptr) return DM_ERR_NULL_CALLBACK;
    *out = g_file_name_changed.load(std::memory_order_acquire);
    return SUCCESS;
}

// Tells the embedder the decided name as the user should see it, without the suffix of an
// unfinished file. Does nothing without a callback, without a manager id (-1) or while the name is
// empty.
void dm_notify_file_name_changed(DATA_MANAGER* dm, int manager_id) {
    DM_FILE_NAME_CHANGED_CALLBACK callback = g_file_name_changed.load(std::memory_order_acquire);
    if (dm == nullptr || manager_id == -1 || callback == nullptr) return;
    const FILE_INFO* file = &dm->file_info;
    size_t len = strnlen(file->file_name, sizeof file->file_name);
    if (len == 0) return;
    const size_t qd_len = sizeof FILE_NAMING_QD_SUFFIX - 1;
    // With the flag set, the suffix is cut from the length. If the suffix had 3 characters, a
    // stored name of 12 would be reported with 9.
    if (file->qd_flag == 1 && len >= qd_len) len -= qd_len;
    if (len > DM_NAME_BUFFER_SIZE - 1) len = DM_NAME_BUFFER_SIZE - 1;
    memcpy(g_changed_name, file->file_name, len);
    g_changed_name[len] = '\0';
    // The callback gets a pointer to the shared buffer, so it has to copy the name if it wants to
    // keep it.
    callback(manager_id, g_changed_name, static_cast<int>(len));
}

// ---- per task ----

int dm_init_data_manager(DATA_MANAGER* dm, P2SP_TASK* task) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    // The data manager passes itself as the owner; the file record hands that pointer back to each
    // callback, where own() checks it.
    int ret = init_file_info(&dm->file_info, dm);
    if (ret != SUCCESS) return ret;
    const FILE_INFO_CALLBACKS callbacks = {on_file_create, on_file_close, on_block_check, on_file_result,
                                           on_buffer_list_from_cache};
    file_info_register_callbacks(&dm->file_info, &callbacks);
    ret = init_correct_manager(&dm->correct_manager);
    if (ret == SUCCESS) ret = init_range_manager(&dm->range_manager);
    if (ret == SUCCESS) ret = range_list_init(&dm->cid_sample_ranges);
    if (ret != SUCCESS) return yb_pass_up(ret);
    dm->origin_resource = nullptr;
    dm->status = DM_STATUS_DOWNLOADING;
    dm->origin_only = dm->hub_answered = dm->closing_for_completion = dm->released = 0;
    memset(dm->file_suffix, 0, sizeof dm->file_suffix);
    dm->play_mode = dm->play_window_step = dm->check_data = 0;
    dm->play_window_start = DM_PLAY_WINDOW_OFF;
    dm->server_valid_bytes = dm->peer_valid_bytes = dm->cdn_valid_bytes = dm->nimbo_valid_bytes = 0;
    dm->origin_valid_bytes = dm->assist_valid_bytes = dm->relation_valid_bytes = 0;
    dm->server_recv_bytes = dm->peer_recv_bytes = dm->cdn_recv_bytes = dm->nimbo_recv_bytes = 0;
    dm->owner_task = task;
    dm->data_reset = 0;
    // On a restricted network the file record's check mode is set to 0, after init_file_info has
    // set up the record.
    if (task != nullptr && task->base.restricted_network == 1) file_info_set_check_mode(&dm->file_info, 0);
    return SUCCESS;
}

// Starts the data manager's end. The file record is not freed here but when the close is reported:
// data_manager_notify_file_close_info sees the released flag, frees the record and tells the task.
int dm_unit_data_manager(DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    unit_correct_manager(&dm->correct_manager);
    unit_range_manager(&dm->range_manager);
    range_list_clear(&dm->cid_sample_ranges);
    dm->origin_only = 1;
    dm->hub_answered = 0;
    memset(dm->file_suffix, 0, sizeof dm->file_suffix);
    dm->play_window_start = DM_PLAY_WINDOW_OFF;
    dm->play_window_step = 0;
    // Taken before the flags below change. If a close is already under way, its report will serve
    // this release too, and a second close must not be started.
    const bool close_pending = dm->released != 0 || dm->closing_for_completion != 0;
    dm->released = 1;
    // The file was verified but kept open for playing. The flag makes the close report also do the
    // completion's work, such as the move to the final name.
    if (dm->status == DM_STATUS_PLAY_COMPLETE) dm->closing_for_completion = 1;
    // From here on the status is final: the callbacks and the close report test for CLOSED before
    // they set another code.
    dm->status = DM_STATUS_CLOSED;
    dm->play_mode = dm->check_data = 0;
    // The close is always reported, also without a file; that report frees the task.
    if (!close_pending) return file_info_close_tmp_file(&dm->file_info);
    return SUCCESS;
}

// The two waiting states are internal and are shown as downloading, because dm_handle_extra_things
// takes them up again by itself. Null reads as closed.
u32 dm_get_status_code(DATA_MANAGER* dm) {
    if (dm == nullptr) return DM_STATUS_CLOSED;
    if (dm->status == DM_STATUS_CHECK_WAITING || dm->status == DM_STATUS_HASH_RETRY) return DM_STATUS_DOWNLOADING;
    return dm->status;
}

void dm_set_status_code(DATA_MANAGER* dm, u32 status) {
    if (dm == nullptr) return;
    dm->status = status;
    // An end is in the task's snapshot at once, not only at the next second's rewrite.
    if (status != DM_STATUS_DOWNLOADING && status != DM_STATUS_CLOSED && status != DM_STATUS_CHECK_WAITING &&
        status != DM_STATUS_HASH_RETRY)
        tm_update_task_soon();
    DM_STATUS_HOOK hook = g_status_hook.load(std::memory_order_acquire);
    // The hook hears of fewer exceptions than the snapshot above: the two waiting states,
    // CHECK_WAITING and HASH_RETRY, are reported to it as well.
    if (hook != nullptr && status != DM_STATUS_DOWNLOADING && status != DM_STATUS_CLOSED) hook(dm, static_cast<int>(status));
}

int dm_set_notify_event_callback(DM_NOTIFY_EVENT_CALLBACK callback) {
    if (callback == nullptr) return DM_ERR_NULL_CALLBACK;
    g_event_callback.store(callback, std::memory_order_release);
    return SUCCESS;
}

int dm_set_notify_kxm_scheduler(DM_STATUS_HOOK hook) {
    if (hook == nullptr) return DM_ERR_NULL_CALLBACK;
    g_status_hook.store(hook, std::memory_order_release);
    return SUCCESS;
}

// Silently does nothing without a callback or an owning task, since the event is addressed by the
// task's manager id.
void dm_notify_event(DATA_MANAGER* dm, int event) {
    DM_NOTIFY_EVENT_CALLBACK callback = g_event_callback.load(std::memory_order_acquire);
    if (callback != nullptr && dm != nullptr && dm->owner_task != nullptr)
        callback(dm->owner_task->base.manager_id, event);
}

// ---- end verification and close ----

int data_manager_notify_success(DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    // A completion reported again while the file closes changes nothing.
    if (dm->closing_for_completion != 0 || dm->status == DM_STATUS_CLOSED) return SUCCESS;
    FILE_INFO* file = &dm->file_info;
    u8 id[BCID_SIZE];
    int error = 0;
    if (file_info_cid_is_valid(file)) {
        int failed = 0;
        // Anything but 1 means either that the id could not be computed (failed is set) or that it
        // differs from the known one.
        if (file_info_check_cid(file, &error, &failed, id) != 1) {
            if (failed) {
                // Lack of memory is taken as passing, and HASH_RETRY lets dm_handle_extra_things
                // verify again in the next second. A read error or any other failure gets a status
                // that is not retried there.
                dm_set_status_code(dm, error == BLOCK_CHECK_ERR_CID_MEMORY ? DM_STATUS_HASH_RETRY
                                       : error == BLOCK_CHECK_ERR_CID_READ ? DM_STATUS_READ_ERROR
                                                                           : DM_STATUS_CID_CHECK_FAILED);
                return SUCCESS;
            }
            // Computed but different: the file's own id wins.
            file_info_set_cid(file, id);
            if (dm->owner_task != nullptr) dm->owner_task->base.cid_corrected = 1;
        }
    } else {
        // No CID is known, so there is nothing to compare; it is computed from the file and
        // stored.
        if (!get_file_3_part_cid(file, id, &error)) {
            dm_set_status_code(dm, error == BLOCK_CHECK_ERR_CID_MEMORY ? DM_STATUS_HASH_RETRY
                                   : error == BLOCK_CHECK_ERR_CID_READ ? DM_STATUS_READ_ERROR
                                                                       : DM_STATUS_CID_FAILED);
            return SUCCESS;
        }
        file_info_set_cid(file, id);
    }
    if (file_info_gcid_is_valid(file)) {
        // Unlike the CID, a GCID that differs is not replaced but ends the download with an error.
        // So a corrected CID still has to pass this check whenever a GCID is known.
        if (!file_info_check_gcid(file)) {
            dm_set_status_code(dm, DM_STATUS_GCID_MISMATCH);
            return SUCCESS;
        }
    } else {
        // Without a known GCID the computed one is stored, so a file that gets past this point has
        // both ids.
        if (!get_file_gcid(file, id)) {
            dm_set_status_code(dm, DM_STATUS_GCID_FAILED);
            return SUCCESS;
        }
        file_info_set_gcid(file, id);
    }
    // While the file is played it stays open under its present name. dm_handle_extra_things closes
    // it once play mode has been turned off.
    if (dm->play_mode) {
        dm_set_status_code(dm, DM_STATUS_PLAY_COMPLETE);
        return SUCCESS;
    }
    close_for_completion(dm);
    return SUCCESS;
}

// The close report may serve two purposes at once: finishing a completed download and releasing
// the data manager. The completion part comes first because it needs the file record, which the
// release part frees.
int data_manager_notify_file_close_info(DATA_MANAGER* dm, int result) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    FILE_INFO* file = &dm->file_info;
    if (dm->closing_for_completion) {
        dm->closing_for_completion = 0;
        int moved = SUCCESS;
        if (file->write_mode == 0) {
            // Only a file that reached its final name is a success: otherwise the data and its
            // record stay where they are, and the task fails with the rename's error.
            moved = file_info_finish_qd_name(file);
        } else {
            file_info_close_cfg_file(file);
        }
        // After dm_unit_data_manager the status is CLOSED and must stay so; the file has still
        // been given its final name above.
        if (dm->status != DM_STATUS_CLOSED) {
            if (moved != SUCCESS)
                dm_set_status_code(dm, moved >= 1000 ? static_cast<u32>(moved) : static_cast<u32>(FILE_NAMING_ERR_NO_NAME));
            else if (file->write_mode == 1)
                file->all_written_at_load = 1;
            else
                dm_set_status_code(dm, DM_STATUS_SUCCESS);
        }
    }
    if (dm->released) {
        unit_file_info(file);
        // The flag is cleared before the task is told, because that report frees the task. Nothing
        // of the data manager may be used after it.
        dm->released = 0;
        if (dm->owner_task != nullptr) pt_notify_file_closing_result_event(dm->owner_task, result);
    }
    return SUCCESS;
}

// Called once a second. It takes up what was put off: block checks that had to wait, a
// verification that ran out of memory, and the close of a played file.
int dm_handle_extra_things(DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    // Writes of a download that has stalled are still claimed within a second or so.
    file_info_save_if_due(&dm->file_info);
    if (dm->status == DM_STATUS_CHECK_WAITING) {
        // Set back before the checks start, so a new waiting state set by them is not overwritten.
        // The direct assignment also keeps the status hook out of it.
        dm->status = DM_STATUS_DOWNLOADING;
        start_check_blocks(&dm->file_info);
    } else if (dm->status == DM_STATUS_HASH_RETRY) {
        // The same order matters here: the verification may end in HASH_RETRY again, and that must
        // remain for the next second.
        dm->status = DM_STATUS_DOWNLOADING;
        data_manager_notify_success(dm);
    } else if (dm->status == DM_STATUS_PLAY_COMPLETE && dm->play_mode == 0) {
        // The status stays PLAY_COMPLETE while the close runs. A repeated call in the next second
        // is harmless because close_for_completion starts no second close.
        close_for_completion(dm);
    }
    return SUCCESS;
}

// ---- the P2SP task's set-up and end ----

int dm_set_file_info(DATA_MANAGER* dm, const char* user_file_name, const char* path, const char* origin_url,
                     const char* ref_url) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    // The name and directory are stored first. If the URL is refused afterwards, they remain in
    // the record.
    int ret = file_info_set_user_name(&dm->file_info, user_file_name, path);
    if (ret != SUCCESS) return ret;
    return file_info_set_origin_url(&dm->file_info, origin_url, ref_url);
}

int dm_set_origin_url_info(DATA_MANAGER* dm, const char* url, const char* ref_url) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    return file_info_set_origin_url(&dm->file_info, url, ref_url);
}

int dm_set_origin_resource(DATA_MANAGER* dm, RESOURCE* resource) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    // The origin is held in two places, here and in the correct manager, and both are changed
    // together. Null clears both.
    dm->origin_resource = resource;
    correct_manager_set_origin_res(&dm->correct_manager, resource);
    return SUCCESS;
}

int dm_set_user_data(DATA_MANAGER* dm, const u8* data, u32 length) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    return file_info_set_user_data(&dm->file_info, data, length);
}

// Resumes from a record and its data file. Both must exist and the record must load; in every
// other case the answer is DM_ERR_NO_OLD_FILE.
int dm_open_old_file(DATA_MANAGER* dm, const char* record_path) {
    if (dm == nullptr || record_path == nullptr) return ERR_INVALID_ARGUMENT;
    const size_t len = strlen(record_path);
    if (len > DM_MAX_RECORD_PATH || len < 4) return DM_ERR_NO_OLD_FILE;
    char tmp_path[DM_MAX_RECORD_PATH + 1];
    // The data file's path is the record's path less its last 4 characters: "a/b.qd.cfg" has 10
    // and gives "a/b.qd". The ending is not compared, so the caller must pass a record path.
    memcpy(tmp_path, record_path, len - 4);  // without ".cfg"
    tmp_path[len - 4] = '\0';
    if (yb_file_exist(record_path) != 1) {
        // Data without its record is useless, because nothing tells which ranges are written; it
        // is deleted.
        yb_delete_file(tmp_path);
        return DM_ERR_NO_OLD_FILE;
    }
    if (yb_file_exist(tmp_path) != 1) return DM_ERR_NO_OLD_FILE;
    if (file_info_load_from_cfg_file(&dm->file_info, record_path) == 1) return SUCCESS;
    // The record exists but can't be loaded, so neither file can be resumed, and both are removed
    // to leave room for a fresh start.
    yb_delete_file(record_path);
    yb_delete_file(tmp_path);
    return DM_ERR_NO_OLD_FILE;
}

int dm_delete_tmp_file(DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    file_info_delete_cfg_file(&dm->file_info);
    file_info_delete_tmp_file(&dm->file_info);
    return SUCCESS;
}

// Called when a resource goes away. Its pointer is taken out of the correct manager, the range
// manager and the origin field, so that none of them keeps it. The answer is 1 even for null
// arguments.
int dm_abandon_resource(void* owner, RESOURCE* resource) {
    auto* dm = static_cast<DATA_MANAGER*>(owner);
    if (dm != nullptr && resource != nullptr) {
        correct_manager_erase_abandon_res(&dm->correct_manager, resource);
        range_manager_erase_resource(&dm->range_manager, resource);
        if (dm->origin_resource == resource) dm_set_origin_resource(dm, nullptr);
    }
    return 1;
}

int dm_is_vod_mode(DATA_MANAGER* dm) { return dm != nullptr ? static_cast<int>(dm->play_mode) : 0; }
int dm_vod_is_check_data_mode(DATA_MANAGER* dm) { return dm != nullptr ? static_cast<int>(dm->check_data) : 0; }

// Turning play mode off also clears the window and lets dm_handle_extra_things close a file that
// is already verified. Turning it on leaves the window as it was.
int dm_set_vod_mode(DATA_MANAGER* dm, u32 on) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    dm->play_mode = on ? 1 : 0;
    if (!on) {
        dm->play_window_start = DM_PLAY_WINDOW_OFF;
        dm->play_window_step = 0;
    }
    return SUCCESS;
}

// Takes the ranges a player needs next: they are copied into the correct manager's priority
// ranges, play mode is turned on and the dispatcher is run at once. A null list changes nothing.
int dm_set_emerge_rangelist(DATA_MANAGER* dm, const RANGE_LIST* list) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    if (list == nullptr) return SUCCESS;
    RANGE_LIST* priority = &dm->correct_manager.priority_ranges;
    int ret = range_list_cp_range_list(list, priority);
    if (ret != SUCCESS) return yb_pass_up(ret);
    dm->play_mode = 1;
    // The window starts behind the first range: index 10 with 4 units gives 14. An empty list
    // leaves the start unchanged, though play mode is on.
    if (list->head != nullptr) dm->play_window_start = list->head->range.index + list->head->range.num;
    dm->play_window_step = 0;
    if (dm->owner_task == nullptr) return SUCCESS;
    return dt_start_dispatcher_immediate(&dm->owner_task->base);
}

// The mode can only be turned on here; it is cleared by dm_init_data_manager and
// dm_unit_data_manager.
int dm_vod_set_check_data_mode(DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    dm->check_data = 1;
    return SUCCESS;
}

// Judges by the record file, which exists as long as the download is unfinished. In a write mode
// other than 0 the answer is 1 without a look at the disk.
int dm_check_lumora_lan_file_finished(DATA_MANAGER* dm) {
    if (dm == nullptr) return 0;
    if (dm->file_info.write_mode != 0) return 1;
    char path[FILE_INFO_PATH_SIZE + FILE_INFO_NAME_SIZE + 16];
    snprintf(path, sizeof path, "%s/%s", dm->file_info.file_path, dm->file_info.file_name);
    // The suffix is cut off first, so the same record path results whether or not the name still
    // carries it: "a.mkv" leads to "a.mkv.qd.cfg".
    char* qd = strstr(path, FILE_NAMING_QD_SUFFIX);
    if (qd != nullptr) *qd = '\0';
    strncat(path, ".qd.cfg", sizeof path - strlen(path) - 1);
    return yb_file_exist(path) == 1 ? 0 : 1;
}

u64 dm_get_download_data_size(DATA_MANAGER* dm) { return dm ? file_info_get_download_data_size(&dm->file_info) : 0; }
u64 dm_get_writed_data_size(DATA_MANAGER* dm) { return dm ? file_info_get_writed_data_size(&dm->file_info) : 0; }
u32 dm_get_file_percent(DATA_MANAGER* dm) { return dm ? file_info_get_file_percent(&dm->file_info) : 0; }
u32 dm_get_valid_data_speed(DATA_MANAGER* dm) { return dm ? file_info_get_valid_data_speed(&dm->file_info) : 0; }

// Each output may be null and is then skipped, so a caller can ask for just the counts it needs.
int dm_get_dl_bytes(DATA_MANAGER* dm, u64* server, u64* peer, u64* cdn, u64* nimbo, u64* relation) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    if (server != nullptr) *server = dm->server_valid_bytes;
    if (peer != nullptr) *peer = dm->peer_valid_bytes;
    if (cdn != nullptr) *cdn = dm->cdn_valid_bytes;
    if (nimbo != nullptr) *nimbo = dm->nimbo_valid_bytes;
    if (relation != nullptr) *relation = dm->relation_valid_bytes;
    return SUCCESS;
}

int dm_get_origin_resource_dl_bytes(DATA_MANAGER* dm, u64* out) {
    if (dm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = dm->origin_valid_bytes;
    return SUCCESS;
}

int dm_get_assist_peer_dl_bytes(DATA_MANAGER* dm, u64* out) {
    if (dm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = dm->assist_valid_bytes;
    return SUCCESS;
}

namespace {

// Callbacks get the owner as an untyped pointer. It is accepted only if the reported file is that
// data manager's own record; otherwise null, and the callback does nothing.
DATA_MANAGER* own(void* owner, FILE_INFO* file) {
    auto* dm = static_cast<DATA_MANAGER*>(owner);
    return dm != nullptr && file == &dm->file_info ? dm : nullptr;
}

int on_file_create(void* owner, FILE_INFO* file, int result) {
    DATA_MANAGER* dm = own(owner, file);
    if (dm == nullptr) return SUCCESS;
    if (result == SUCCESS) {
        pt_notify_file_creating_result_event(dm->owner_task, 1);
    } else {
        pt_notify_file_creating_result_event(dm->owner_task, 0);
        // The creation error becomes the status, unless the data manager has been closed in the
        // meantime.
        if (dm->status != DM_STATUS_CLOSED) dm_set_status_code(dm, static_cast<u32>(result));
    }
    return SUCCESS;
}

int on_file_close(void* owner, FILE_INFO* file, int result) {
    DATA_MANAGER* dm = own(owner, file);
    return dm != nullptr ? data_manager_notify_file_close_info(dm, result) : SUCCESS;
}

int on_block_check(void* owner, FILE_INFO* file, const RANGE* block, int ok) {
    DATA_MANAGER* dm = own(owner, file);
    // While the file closes, block results are ignored, so they can't start corrections on it.
    if (dm == nullptr || file->is_closing) return SUCCESS;
    return ok == 1 ? dm_check_block_success(dm, block) : dm_check_block_failure(dm, block);
}

int on_file_result(void* owner, FILE_INFO* file, int code) {
    DATA_MANAGER* dm = own(owner, file);
    if (dm == nullptr || dm->status == DM_STATUS_CLOSED) return SUCCESS;
    // Success here means that the data is complete, not yet that it is right: the end verification
    // follows. Any other code becomes the status as it stands.
    if (code == SUCCESS) return data_manager_notify_success(dm);
    dm_set_status_code(dm, static_cast<u32>(code));
    return SUCCESS;
}

// The counterpart of dm_unit_data_manager. The flag is set even if a close is already under way,
// so that its report does the completion's work too; a new close is started only if none is
// pending.
void close_for_completion(DATA_MANAGER* dm) {
    const bool close_pending = dm->released != 0 || dm->closing_for_completion != 0;
    dm->closing_for_completion = 1;
    if (!close_pending) file_info_close_tmp_file(&dm->file_info);
}

// The server's name of an HTTP or FTP origin resource; any other origin has none.
int origin_server_name(void* owner, char* out, u32 size) {
    RESOURCE* origin = static_cast<DATA_MANAGER*>(owner)->origin_resource;
    const CORRECT_RESOURCE_INTERFACE* res = correct_manager_get_resource_interface();
    // The interface's functions may be unset, so each is tested before its call. A result of 0
    // tells the name decision that this source has no name.
    if (origin == nullptr || res->get_type == nullptr) return 0;
    switch (res->get_type(origin)) {
        case RESOURCE_TYPE_HTTP:
            return res->http_get_file_name != nullptr ? res->http_get_file_name(origin, out, size, 0) : 0;
        case RESOURCE_TYPE_FTP:
            return res->ftp_get_file_name != nullptr ? res->ftp_get_file_name(origin, out, size, 0) : 0;
        default: return 0;
    }
}

// The best name the task's sources know.
int task_excellent_name(void* owner, char* out, u32 size) {
    P2SP_TASK* task = static_cast<DATA_MANAGER*>(owner)->owner_task;
    const CORRECT_RESOURCE_INTERFACE* res = correct_manager_get_resource_interface();
    if (task == nullptr || res->get_excellent_file_name == nullptr) return 0;
    return res->get_excellent_file_name(task, out, size);
}

// Collects pointers into the data manager without copying, so the result must be used while the
// data manager lives and its fields are unchanged. The two functions are called back with the data
// manager as their owner.
FILE_NAME_SOURCES sources_of(DATA_MANAGER* dm) {
    FILE_NAME_SOURCES sources = {};
    sources.user_file_name = dm->file_info.user_file_name;
    sources.file_path = dm->file_info.file_path;
    sources.origin_url = dm->file_info.origin_url;
    sources.hub_suffix = dm->file_suffix;
    sources.get_server_file_name = origin_server_name;
    sources.get_excellent_file_name = task_excellent_name;
    sources.owner = dm;
    return sources;
}

}  // namespace
