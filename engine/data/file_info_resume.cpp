// The file record's side of the resume record: a RESUME_RECORD filled from the FILE_INFO for each
// save, and one applied to a fresh FILE_INFO at a load. Engine thread; called from the data road
// (file_info_data) and by the data managers at a restart.
#include "engine/data/file_info_resume.h"

#include <string.h>

#include "engine/data/file_info_data.h"
#include "engine/data/file_info_query.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace {

u32 g_save_interval_ms = FILE_INFO_SAVE_INTERVAL_MS;

int flush_index_tail(void* owner, int fd);
int start_sync(FILE_INFO* file, u32 now);
int notify_sync(TMP_FILE* tmp, void* user, int result);
bool file_complete(const FILE_INFO* file);
int apply_record(FILE_INFO* file, const RESUME_RECORD* rec);
void restore_check_bits(FILE_INFO* file, const RESUME_RECORD* rec);
int load_index_array(FILE_INFO* file, const RESUME_RECORD* rec, const char* record_path);

// A RESUME_RECORD is several KiB: kept off the engine thread's stack.
struct HeapRecord {
    RESUME_RECORD* rec = nullptr;
    HeapRecord() {
        if (yb_malloc(sizeof(RESUME_RECORD), reinterpret_cast<void**>(&rec)) == SUCCESS) resume_record_init(rec);
    }
    ~HeapRecord() {
        if (rec == nullptr) return;
        resume_record_clear(rec);
        yb_free(rec);
    }
    HeapRecord(const HeapRecord&) = delete;
    HeapRecord& operator=(const HeapRecord&) = delete;
};

}  // namespace

int file_info_save_to_cfg_file(FILE_INFO* file) {
    if (file == nullptr) return 0;
    char path[RESUME_PATH_BUFFER_SIZE];
    if (resume_record_make_path(file->file_path, file->file_name, path, sizeof path) != SUCCESS) return 0;
    HeapRecord holder;
    RESUME_RECORD* rec = holder.rec;
    if (rec == nullptr) return 0;
    rec->user_data = file->user_data;
    rec->user_data_len = file->user_data_len;
    rec->file_size = file->file_size;
    rec->qd_flag = file->qd_flag ? 1 : 0;
    static_assert(sizeof rec->file_name == sizeof file->file_name && sizeof rec->origin_url == sizeof file->origin_url &&
                      sizeof rec->origin_ref_url == sizeof file->origin_ref_url,
                  "the fields are copied whole, terminators included");
    memcpy(rec->file_name, file->file_name, sizeof rec->file_name);
    memcpy(rec->origin_url, file->origin_url, sizeof rec->origin_url);
    memcpy(rec->origin_ref_url, file->origin_ref_url, sizeof rec->origin_ref_url);
    static_assert(sizeof rec->validator == sizeof file->validator, "copied whole");
    memcpy(rec->validator, file->validator, sizeof rec->validator);
    rec->block_size = file->block_size;
    rec->cid_valid = file->cid_valid ? 1 : 0;
    memcpy(rec->cid, file->cid, RESUME_ID_LEN);
    // Bits that only a hub's hashes, a record or a disabled check vouch for are worth keeping.
    if (file->bcid_valid || file->bcid_enable == 0 || file->bitmap_loaded) {
        rec->bitmap_flag = 1;
        rec->bitmap_len = (file->bcid_info.bcid_num + 7) / 8;
        rec->bitmap = file->bcid_info.bcid_bitmap;
        if (rec->bitmap == nullptr) rec->bitmap_len = 0;
    }
    rec->write_mode = file->write_mode;
    // Only what a sync has put on the disk. Without unsynced units the list is borrowed for the save
    // (the record must not free the file record's list or bitmap); else a copy is cut down.
    const bool borrowed = range_list_size(&file->unsynced_range_list) == 0;
    if (borrowed) {
        rec->writed_range_list = file->writed_range_list;
    } else if (range_list_cp_range_list(&file->writed_range_list, &rec->writed_range_list) != SUCCESS ||
               range_list_delete_range_list(&rec->writed_range_list, &file->unsynced_range_list) != SUCCESS) {
        rec->bitmap = nullptr;
        return 0;
    }
    const int ret = resume_record_save(path, rec, rec->write_mode == RESUME_WRITE_MODE_BLOCK ? flush_index_tail : nullptr,
                                       file);
    if (borrowed) range_list_init(&rec->writed_range_list);
    rec->bitmap = nullptr;
    if (file->cfg_save_state == FILE_INFO_SAVE_OWED && range_list_size(&file->unsynced_range_list) == 0)
        file->cfg_save_state = FILE_INFO_SAVE_MADE;
    return ret == SUCCESS ? 1 : 0;
}

void file_info_note_written(FILE_INFO* file, LIST* buffers) {
    if (file == nullptr || buffers == nullptr) return;
    range_list_add_buffer_range_list(&file->writed_range_list, buffers);
    range_list_add_buffer_range_list(&file->unsynced_range_list, buffers);
    // A unit written again while a sync runs is not covered by that sync.
    for (LIST_NODE* n = buffers->next; n != buffers; n = n->next) {
        const auto* node = static_cast<const RANGE_DATA_BUFFER*>(n->element);
        range_list_delete_range(&file->syncing_range_list, &node->range, nullptr, nullptr);
    }
}

int file_info_save_after_write(FILE_INFO* file) {
    if (file == nullptr) return 0;
    u32 now = 0;
    yb_time_ms(&now);
    if (file->cfg_save_state != FILE_INFO_SAVE_NONE && !file_complete(file) && file->is_closing == 0 &&
        yb_time_elapsed(file->cfg_saved_ms, now) < g_save_interval_ms) {
        file->cfg_save_state = FILE_INFO_SAVE_OWED;
        return 0;
    }
    return start_sync(file, now);
}

int file_info_save_if_due(FILE_INFO* file) {
    if (file == nullptr || file->cfg_save_state != FILE_INFO_SAVE_OWED || file->is_closing) return 0;
    u32 now = 0;
    yb_time_ms(&now);
    if (!file_complete(file) && yb_time_elapsed(file->cfg_saved_ms, now) < g_save_interval_ms) return 0;
    return start_sync(file, now);
}

int file_info_save_owed(FILE_INFO* file) {
    if (file == nullptr || file->cfg_save_state != FILE_INFO_SAVE_OWED) return 0;
    return file_info_save_to_cfg_file(file);
}

void file_info_note_closed(FILE_INFO* file, const TMP_FILE* tmp, int result) {
    if (file == nullptr) return;
    // A sync that ended while the file closed left its save to this close (notify_sync).
    bool new_claims = result == SUCCESS && (range_list_size(&file->unsynced_range_list) != 0 ||
                                            file->cfg_save_state == FILE_INFO_SAVE_OWED);
    // Larger files drop their queued writes at the close, and which ones is not told.
    if (result == SUCCESS && tmp != nullptr && tmp->sticky_write_error == 0 && file->file_size < FM_LARGE_FILE_SIZE &&
        range_list_size(&file->writing_range_list) != 0) {
        range_list_add_range_list(&file->writed_range_list, &file->writing_range_list);
        new_claims = true;
    }
    range_list_clear(&file->writing_range_list);
    if (result != SUCCESS) return;
    range_list_clear(&file->unsynced_range_list);
    range_list_clear(&file->syncing_range_list);
    if (!new_claims || file->file_name[0] == '\0') return;
    if (file->write_mode == RESUME_WRITE_MODE_RANGE) {
        file_info_save_to_cfg_file(file);
        return;
    }
    // The block layout's record carries the file manager's index array: the closed file's record
    // holds it until this notice returns. Without this save a stop would lose the claims of the
    // writes since the last sync, which the close has put on the disk.
    if (tmp == nullptr) return;
    file->tmp_file = const_cast<TMP_FILE*>(tmp);
    file_info_save_to_cfg_file(file);
    file->tmp_file = nullptr;
}

void file_info_set_save_interval_for_test(u32 interval_ms) { g_save_interval_ms = interval_ms; }

int file_info_open_cfg_file(FILE_INFO* file, char* path) {
    if (file == nullptr || path == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = resume_record_make_path(file->file_path, file->file_name, path, RESUME_PATH_BUFFER_SIZE);
    if (ret != SUCCESS || file->cfg_file != 0) return ret;
    u32 fd = 0;
    ret = yb_open_ex(path, YB_OPEN_READ_ONLY | YB_OPEN_NO_FOLLOW, &fd);
    if (ret != SUCCESS) return ret;
    file->cfg_file = static_cast<int>(fd);
    return SUCCESS;
}

int file_info_close_cfg_file(FILE_INFO* file) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    if (file->cfg_file != 0) yb_close_ex(file->cfg_file);
    file->cfg_file = 0;
    return SUCCESS;
}

int file_info_delete_cfg_file(FILE_INFO* file) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    file_info_close_cfg_file(file);
    char path[RESUME_PATH_BUFFER_SIZE];
    int ret = resume_record_make_path(file->file_path, file->file_name, path, sizeof path);
    if (ret != SUCCESS) return ret;
    return resume_record_delete(path);
}

int file_info_finish_qd_name(FILE_INFO* file) {
    if (file == nullptr) return ERR_INVALID_ARGUMENT;
    // The rename changes the name the record path is made from.
    char record[RESUME_PATH_BUFFER_SIZE];
    const bool have_record = resume_record_make_path(file->file_path, file->file_name, record, sizeof record) == SUCCESS;
    const int moved = file_info_change_qd_name(file);
    if (moved != SUCCESS) return moved;
    file_info_close_cfg_file(file);
    if (have_record) resume_record_delete(record);
    return file_info_decide_finish_filename(file);
}

int file_info_load_from_cfg_file(FILE_INFO* file, const char* record_path) {
    if (file == nullptr || record_path == nullptr) return 0;
    HeapRecord holder;
    if (holder.rec == nullptr || resume_record_load(record_path, holder.rec) != SUCCESS) return 0;
    if (apply_record(file, holder.rec) != SUCCESS) return 0;
    // The index array belongs to the temporary file, whose record the file manager makes now.
    if (file_info_try_create_file(file) != SUCCESS) return 0;
    if (file->write_mode == RESUME_WRITE_MODE_BLOCK && load_index_array(file, holder.rec, record_path) != SUCCESS) {
        // The ranges and bits taken over above name data the temporary file does not hold; the
        // open just posted saves the record when it completes, and must not claim them again.
        file_info_clear_all_recv_data(file);
        clear_all_blockmap(&file->bcid_info);
        file->check_restored = 0;
        file->bitmap_loaded = 0;
        resume_record_delete(record_path);
        return 0;
    }
    const TMP_FILE* tmp = file->tmp_file;
    const u64 written = file_info_get_writed_data_size(file);
    file->report_para.loaded_bytes = written;
    if (file->file_size != 0 && written >= file->file_size && tmp->index_slots != 0 &&
        tmp->index_slots == tmp->index_used)
        file->all_written_at_load = 1;
    return 1;
}

u64 file_info_get_downsize_from_cfg_file(const char* record_path) { return resume_record_get_downsize(record_path); }

namespace {

bool file_complete(const FILE_INFO* file) {
    return file->file_size != 0 && file_info_get_writed_data_size(const_cast<FILE_INFO*>(file)) >= file->file_size;
}

// A sync of what is written now; the save follows in notify_sync. With one in flight the save
// stays owed and that sync's end asks again.
int start_sync(FILE_INFO* file, u32 now) {
    file->cfg_save_state = FILE_INFO_SAVE_OWED;
    if (file->sync_in_flight) return 0;
    if (file->tmp_file == nullptr || range_list_cp_range_list(&file->unsynced_range_list, &file->syncing_range_list) !=
                                         SUCCESS) {
        range_list_clear(&file->syncing_range_list);
        return 0;
    }
    if (fm_file_asyn_sync(file->tmp_file, notify_sync, file) != SUCCESS) {
        range_list_clear(&file->syncing_range_list);
        return 0;
    }
    file->sync_in_flight = 1;
    file->cfg_saved_ms = now;
    return 1;
}

int notify_sync(TMP_FILE*, void* user, int result) {
    auto* file = static_cast<FILE_INFO*>(user);
    file->sync_in_flight = 0;
    if (result != SUCCESS) {
        range_list_clear(&file->syncing_range_list);
        // A cancelled sync (the engine stops) says nothing; a failed one means written data may be
        // lost: the owner hears it like a failed write.
        if (result != MSG_CANCELLED && file->callbacks.notify_file_result != nullptr)
            file->callbacks.notify_file_result(file->owner, file, FILE_RESULT_WRITE_FAILED);
        return SUCCESS;
    }
    range_list_delete_range_list(&file->unsynced_range_list, &file->syncing_range_list);
    range_list_clear(&file->syncing_range_list);
    // A closing file is synced and saved by its close (file_info_note_closed).
    if (file->is_closing || file->tmp_file == nullptr) return SUCCESS;
    file_info_save_to_cfg_file(file);
    const bool more = range_list_size(&file->unsynced_range_list) != 0;
    file->cfg_save_state = more ? FILE_INFO_SAVE_OWED : FILE_INFO_SAVE_MADE;
    if (more) file_info_save_if_due(file);
    return SUCCESS;
}

int flush_index_tail(void* owner, int fd) {
    auto* file = static_cast<FILE_INFO*>(owner);
    // Mode 1 without the file manager's array would be a record no loader accepts.
    if (file->tmp_file == nullptr) return FM_ERR_BAD_BLOCK_INDEX;
    return fm_flush_cfg_block_index_array(file->tmp_file, fd);
}

int apply_record(FILE_INFO* file, const RESUME_RECORD* rec) {
    int ret = SUCCESS;
    if (rec->file_size != 0) ret = file_info_set_filesize(file, rec->file_size);
    if (ret != SUCCESS) return ret;
    file->qd_flag = rec->qd_flag;
    if (rec->file_name[0] != '\0') ret = file_info_set_final_file_name(file, rec->file_name);
    if (ret == SUCCESS && rec->origin_url[0] != '\0') ret = file_info_set_origin_url(file, rec->origin_url, nullptr);
    if (ret == SUCCESS && rec->origin_ref_url[0] != '\0') ret = file_info_set_origin_url(file, nullptr, rec->origin_ref_url);
    if (ret != SUCCESS) return ret;
    file->cid_valid = rec->cid_valid == 1 ? 1 : 0;
    if (file->cid_valid) memcpy(file->cid, rec->cid, RESUME_ID_LEN);
    // Everything written counts as received.
    ret = range_list_add_range_list(&file->writed_range_list, &rec->writed_range_list);
    if (ret == SUCCESS) ret = range_list_add_range_list(&file->data_receiver.received, &rec->writed_range_list);
    if (ret != SUCCESS) return ret;
    file->bitmap_loaded = rec->bitmap_flag == 1 ? 1 : 0;
    if (file->file_size != 0) restore_check_bits(file, rec);
    file->write_mode = rec->write_mode;
    memcpy(file->validator, rec->validator, sizeof file->validator);
    return SUCCESS;
}

// Only wholly written blocks get their bit back, and only from a bitmap made with the block size in
// use: a bit of another layout would mark data nobody checked.
void restore_check_bits(FILE_INFO* file, const RESUME_RECORD* rec) {
    file->check_restored = resume_record_has_check_state(rec, file->block_size) ? 1 : 0;
    if (!file->check_restored) return;
    for (u32 block = 0; block < file->bcid_info.bcid_num; ++block) {
        if (!resume_record_block_restored(rec, file->block_size, block)) continue;
        RANGE units;
        if (to_range(&units, block, file->block_size, file->file_size) != SUCCESS) continue;
        set_blockmap(&file->bcid_info, block);
        range_list_add_range(&file->checked_range_list, &units, nullptr, nullptr);
    }
}

int load_index_array(FILE_INFO* file, const RESUME_RECORD* rec, const char* record_path) {
    u32 fd = 0;
    int ret = yb_open_ex(record_path, YB_OPEN_READ_ONLY | YB_OPEN_NO_FOLLOW, &fd);
    if (ret != SUCCESS) return ret;
    file->cfg_file = static_cast<int>(fd);
    ret = yb_setfilepos(file->cfg_file, rec->tail_offset);
    if (ret == SUCCESS) ret = fm_load_cfg_block_index_array(file->tmp_file, file->cfg_file);
    file_info_close_cfg_file(file);
    return ret;
}

}  // namespace
