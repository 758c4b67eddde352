// Record calls over the store: names, paths, content ids from the engine, user data. Manager
// thread only.
#include "manager/core/task_record.h"

#include <string.h>
#include <strings.h>

#include <algorithm>

#include "manager/core/mx_engine_api.h"
#include "manager/core/task_cache.h"
#include "manager/core/task_key.h"
#include "manager/core/task_list_errors.h"
#include "manager/core/task_store.h"
#include "manager/core/task_user_data.h"
#include "platform/byte_order.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

constexpr char kTempSuffix[] = ".qd";  // the engine's name for a file still being written
constexpr u32 kTempSuffixLen = 3;

// The guard of the public calls that take a task: without a record, the two text getters answer
// null and the others ERR_INVALID_ARGUMENT, before the store, the cache or the engine is asked.
bool has_record(const DT_TASK* task) { return task != nullptr && task->info != nullptr; }

// Decides whether the cast to DT_P2SP_TASK_INFO is valid: the record must be a full one and its
// type must not be a BT type.
bool is_p2sp_full(const DT_TASK_INFO* info) { return info->full_info && !dt_is_bt_type(info->type); }

int save_name_column(DT_TASK* task, const char* name, u32 len) {
    if (dt_is_bt_type(task->info->type)) return dt_save_bt_task_name_to_file(task, name, len);
    return dt_save_p2sp_task_name_to_file(task, name, len);
}

int save_user_data_column(DT_TASK* task, const u8* blob, u32 len) {
    if (dt_is_bt_type(task->info->type)) return dt_save_bt_task_user_data_to_file(task, blob, len);
    return dt_save_p2sp_task_user_data_to_file(task, blob, len);
}

// The record side of a new name once the store has it: every record keeps length and have_name
// (the next row save writes them), a full one the text too.
void take_name(DT_TASK_INFO* info, char* copy, u32 len) {
    // Takes ownership of copy: a full record frees its old text and keeps the new block. For a
    // record without a text field write_name passes null, so nothing is left to free.
    char** field = dt_record_file_name(info);
    if (field != nullptr) {
        yb_free(*field);
        *field = copy;
    }
    // Set for plain records too, because dt_set_task_name compares a new name against this length
    // before it looks at the text.
    info->file_name_len = len;
    info->have_name = 1;
}

// Writes the name column and, on success, the record's name; the cached name is dropped. Takes
// no key.
int write_name(DT_TASK* task, const char* name, u32 len) {
    char* copy = nullptr;
    // The copy is made before the store is written, so running out of memory leaves both row and
    // record as they were. It also lets name point into the record's own old text, which take_name
    // frees only after the last use of name.
    if (task->info->full_info && (copy = dt_copy_text(name, len)) == nullptr) return ERR_OUT_OF_MEMORY;
    int ret = save_name_column(task, name, len);
    if (ret != SUCCESS) {
        yb_free(copy);
        return ret;
    }
    take_name(task->info, copy, len);
    // The getters ask the cache before the store, so an entry left here would keep answering a
    // plain record with the old name.
    dt_remove_file_name_from_cache(task);
    return SUCCESS;
}

// A plain record's text: the cache's, else the store's, which the cache then keeps (without a
// cache, the store's read-back text).
const char* cached_or_stored(DT_TASK* task, const char* (*cached)(const DT_TASK*),
                             int (*keep)(const DT_TASK*, const char*, u32), const char* (*stored)(DT_TASK*)) {
    const char* text = cached(task);
    if (text != nullptr) return text;
    text = stored(task);
    if (text == nullptr) return nullptr;
    // When the cache can't keep the text, the store's pointer is still a valid answer, so the
    // failure isn't passed on. Otherwise the pointer handed out is the cache's entry, not the
    // store's read-back text.
    if (keep(task, text, static_cast<u32>(strlen(text))) != SUCCESS) return text;
    return cached(task);
}

// Lengths are compared first, then strnlen makes sure current really holds len bytes before memcmp
// reads them. A record length of 9 beside a text of 5 characters therefore counts as a different
// name. A null current, a task with no name yet, is different as well.
bool is_same_name(const char* current, const char* name, u32 len, u32 current_len) {
    return current != nullptr && len == current_len && strnlen(current, len) == len && memcmp(current, name, len) == 0;
}

// Length of the engine's name without a final ".qd" of any case ("qd" holds no '.', so that is
// the text from the last '.').
u32 without_temp_suffix(const char* name, u32 len) {
    // The length test keeps name + len - 3 from pointing before the buffer. "movie.mkv.QD" has
    // length 12; its last three characters match without regard to case, so 9 is returned and
    // "movie.mkv" remains. Just one suffix is taken off.
    if (len < kTempSuffixLen || strncasecmp(name + len - kTempSuffixLen, kTempSuffix, kTempSuffixLen) != 0) return len;
    return len - kTempSuffixLen;
}

// The blob an edit starts from: none when the record says it has none (user_data_len 0); a length
// without a blob that can be had is the loader's error.
int load_current_blob(DT_TASK* task, u8** blob, u32* len) {
    *blob = nullptr;
    *len = 0;
    return task->info->user_data_len != 0 ? dt_load_task_user_data(task, blob, len) : SUCCESS;
}

// Appends an item to the task's blob (or a new one) and saves it.
int append_item(DT_TASK* task, const u8* old, u32 old_len, u16 type, const u8* body, u32 body_len) {
    u8* blob = nullptr;
    u32 blob_len = 0;
    // old may be null with length 0, in which case a new blob is started. The result is a separate
    // block, freed here after the save; old still belongs to the caller.
    int ret = dt_append_user_data_item(old, old_len, type, body, body_len, &blob, &blob_len);
    if (ret != SUCCESS) return ret;
    ret = dt_save_task_user_data_to_file(task, blob, blob_len);
    yb_free(blob);
    return ret;
}

int append_link(u32 task_id, u16 type, const char* text, u32 len) {
    if (task_id == 0 || text == nullptr || len == 0) return ERR_INVALID_ARGUMENT;
    if (len >= DT_USER_DATA_ITEM_MAX) return ERR_INVALID_ARGUMENT;  // the item also holds the 0
    DT_TASK* task = dt_lookup_task(task_id);
    if (!has_record(task)) return DT_ERR_UNKNOWN_TASK;
    u8* old = nullptr;
    u32 old_len = 0;
    int ret = load_current_blob(task, &old, &old_len);
    if (ret != SUCCESS) return ret;
    // The copy supplies the terminating 0 that goes into the item: a link of 20 characters is
    // stored as a body of 21 bytes, hence len + 1 below.
    char* body = dt_copy_text(text, len);
    ret = body == nullptr ? ERR_OUT_OF_MEMORY
                          : append_item(task, old, old_len, type, reinterpret_cast<const u8*>(body), len + 1);
    yb_free(body);
    yb_free(old);
    return ret;
}

// The nimbo mode written into the blob: in its item when it has one, else appended (mode 0 only
// where an item exists).
int put_nimbo_mode(DT_TASK* task, u8* blob, u32 len, u32 mode) {
    // Validity is checked before the search, so a damaged blob is refused and not taken for one
    // that merely lacks the item, which would lead to an append. A null blob passes, as it means
    // the task has no user data yet.
    if (blob != nullptr && !dt_is_user_data_valid(blob, len)) return DT_ERR_BAD_USER_DATA;
    DT_USER_DATA_ITEM item;
    if (blob != nullptr && dt_find_user_data_item(blob, len, DT_USER_DATA_NIMBO_MODE, &item) == SUCCESS) {
        u8* value = nullptr;
        // value points into blob itself, so storing through it edits the item in place, and saving
        // the same blob with its length unchanged is enough. Mode 1 becomes the bytes 01 00 00 00.
        int ret = dt_get_task_nimbo_mode(blob, len, &value);
        if (ret != SUCCESS) return ret;
        yb_store_le32(value, mode);
        return dt_save_task_user_data_to_file(task, blob, len);
    }
    if (mode == 0) return SUCCESS;
    u8 value[4];
    yb_store_le32(value, mode);
    return append_item(task, blob, len, DT_USER_DATA_NIMBO_MODE, value, sizeof value);
}

}  // namespace

// ---- names and paths ----

const char* dt_get_task_file_name(DT_TASK* task) {
    if (!has_record(task)) return nullptr;
    char** field = dt_record_file_name(task->info);
    if (field != nullptr) return *field;
    return cached_or_stored(task, dt_get_file_name_from_cache, dt_add_file_name_to_cache,
                            dt_get_task_file_name_from_file);
}

const char* dt_get_task_file_path(DT_TASK* task) {
    if (!has_record(task)) return nullptr;
    char** field = dt_record_file_path(task->info);
    if (field != nullptr) return *field;
    return cached_or_stored(task, dt_get_file_path_from_cache, dt_add_file_path_to_cache,
                            dt_get_task_file_path_from_file);
}

int dt_set_task_name(DT_TASK* task, const char* name, u32 len) {
    if (!has_record(task) || name == nullptr) return ERR_INVALID_ARGUMENT;
    DT_TASK_INFO* info = task->info;
    // Returning here skips the key check, the store write and the change mark. The engine's name
    // can thus be taken again and again without rewriting the row.
    if (is_same_name(dt_get_task_file_name(task), name, len, info->file_name_len)) return SUCCESS;
    const char* dir = dt_get_task_file_path(task);
    if (dir == nullptr) return DT_ERR_BAD_PATH;
    u32 key = 0;
    if (dt_generate_file_name_eigenvalue(dir, static_cast<u32>(strlen(dir)), name, len, &key) != SUCCESS) {
        return DT_ERR_BAD_FILE_NAME;
    }
    // The task's own key (the same name, or a hash collision with it) is no clash.
    u32 old_key = info->file_name_eigenvalue;
    // Without this test the task's own entry in the key map would make dt_is_file_exist report a
    // clash, and a later removal of the old key would delete the one still in use.
    bool new_key = key != old_key;
    if (new_key && dt_is_file_exist(key)) return DT_ERR_FILE_NAME_USED;
    if (new_key) {
        // The new key is claimed before the name is written and the old one released only after
        // the write succeeded. A failure in between is undone by removing the new key alone, and
        // the old name stays reserved throughout.
        int ret = dt_add_file_name_eigenvalue(key, info->task_id);
        if (ret != SUCCESS) return ret;
    }
    int ret = write_name(task, name, len);
    if (ret != SUCCESS) {
        if (new_key) dt_remove_file_name_eigenvalue(key);
        return ret;
    }
    // An old key of 0 is treated as no key held, so there is nothing to remove from the map.
    if (new_key && old_key != 0) dt_remove_file_name_eigenvalue(old_key);
    info->file_name_eigenvalue = key;
    return dt_set_task_change(task, DT_CHANGE_NAME);
}

int dt_get_task_file_name_from_kx(DT_TASK* task) {
    if (!has_record(task)) return ERR_INVALID_ARGUMENT;
    if (dt_is_bt_type(task->info->type)) return SUCCESS;
    char buffer[DT_ENGINE_NAME_SIZE];
    u32 len = sizeof buffer;
    int ret = ikx_get_task_file_name(task->kx_task_id, buffer, &len);
    if (ret != SUCCESS) return ret;
    // The length the engine reports is used only as an upper bound, itself capped at the buffer
    // size. The text ends at the first 0 within it, so a reported length that counts the
    // terminator does no harm.
    len = static_cast<u32>(strnlen(buffer, std::min<u32>(len, sizeof buffer)));
    len = without_temp_suffix(buffer, len);
    DT_TASK_INFO* info = task->info;
    // Read before the rename, because write_name sets have_name itself and would hide that the
    // record had not been settled until now.
    bool settled = info->correct_filename && info->have_name;
    ret = dt_set_task_name(task, buffer, len);
    if (ret != SUCCESS || settled) return ret;
    info->correct_filename = 1;
    // Needed even after a rename: when the engine's name equals the current one, dt_set_task_name
    // returns without marking a change, and the new correct_filename flag would go unmarked.
    return dt_set_task_change(task, DT_CHANGE_NAME);
}

int dt_get_task_tcid_from_kx(DT_TASK* task) {
    if (!has_record(task)) return ERR_INVALID_ARGUMENT;
    if (task->info->type != DT_TASK_TYPE_URL) return SUCCESS;
    u8 tcid[DT_TCID_SIZE];
    int ret = ikx_get_task_tcid(task->kx_task_id, tcid);
    // An engine failure leaves before any write, so have_tcid and the stored id keep their earlier
    // values and the call can be repeated later.
    if (ret != SUCCESS) return ret;
    return dt_set_p2sp_task_tcid(task, tcid);
}

int dt_get_task_gcid_from_kx(DT_TASK* task) {
    if (!has_record(task)) return ERR_INVALID_ARGUMENT;
    if (task->info->type != DT_TASK_TYPE_URL && task->info->type != DT_TASK_TYPE_EMULE) return SUCCESS;
    u8 gcid[DT_TCID_SIZE];
    int ret = ikx_get_task_gcid(task->kx_task_id, gcid);
    if (ret != SUCCESS) return ret;
    return dt_set_p2sp_task_gcid(task, gcid);
}

int dt_set_p2sp_task_tcid(DT_TASK* task, const u8 tcid[DT_TCID_SIZE]) {
    if (!has_record(task) || tcid == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = dt_save_p2sp_task_tcid_to_file(task, tcid);
    if (ret != SUCCESS) return ret;
    // The record is touched only once the store has taken the id. A plain or BT record skips the
    // copy, but have_tcid below is set either way.
    if (is_p2sp_full(task->info)) memcpy(static_cast<DT_P2SP_TASK_INFO*>(task->info)->tcid, tcid, DT_TCID_SIZE);
    task->info->have_tcid = 1;
    return SUCCESS;
}

int dt_set_p2sp_task_gcid(DT_TASK* task, const u8 gcid[DT_TCID_SIZE]) {
    if (!has_record(task) || gcid == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = dt_save_p2sp_task_gcid_to_file(task, gcid);
    if (ret != SUCCESS) return ret;
    // Unlike the tcid, no copy goes into a full record here; the id is in the store's column and
    // the record only notes that it is there.
    task->info->have_gcid = 1;
    return SUCCESS;
}

int dt_set_p2sp_task_name(DT_TASK* task, const char* name, u32 len) {
    if (!has_record(task) || name == nullptr) return ERR_INVALID_ARGUMENT;
    // No clash check and no change mark happen on this path. A caller that needs the file-name key
    // to follow the name must use dt_set_task_name.
    return write_name(task, name, len);
}

// One body serves both kinds, since save_name_column picks the store call by the task's type and
// not by which of these two functions was called.
int dt_set_bt_task_name(DT_TASK* task, const char* name, u32 len) { return dt_set_p2sp_task_name(task, name, len); }

// ---- user data ----

int dt_get_task_user_data_impl(DT_TASK* task, u8* buffer, u32 size, u32* out_len) {
    if (!has_record(task)) return ERR_INVALID_ARGUMENT;
    DT_TASK_INFO* info = task->info;
    if (!info->have_user_data) return DT_ERR_BAD_USER_DATA;
    u8** field = dt_record_user_data(info);
    // A record without its own blob field reads straight from the store into the caller's buffer.
    // len goes in as the room available and comes back as the blob's length, which is passed on
    // both on success and when the room was too small.
    if (field == nullptr) {
        u32 len = size;
        int ret = dt_is_bt_type(info->type) ? dt_get_bt_task_user_data_from_file(task, buffer, &len)
                                            : dt_get_p2sp_task_user_data_from_file(task, buffer, &len);
        if (out_len != nullptr && (ret == SUCCESS || ret == DT_ERR_BUFFER_TOO_SMALL)) *out_len = len;
        return ret;
    }
    if (*field == nullptr || info->user_data_len == 0) return DT_ERR_BAD_USER_DATA;
    // The length is given before the size test, so a caller may pass a null buffer for a full
    // record just to learn how much room it needs.
    if (out_len != nullptr) *out_len = info->user_data_len;
    if (buffer == nullptr || size < info->user_data_len) return DT_ERR_BUFFER_TOO_SMALL;
    memcpy(buffer, *field, info->user_data_len);
    return SUCCESS;
}

int dt_load_task_user_data(DT_TASK* task, u8** blob, u32* len) {
    if (!has_record(task) || blob == nullptr || len == nullptr) return ERR_INVALID_ARGUMENT;
    *blob = nullptr;
    *len = 0;
    // The record's length first; a stored blob of another length answers with its own, once.
    u32 size = std::max<u32>(task->info->user_data_len, 1);
    // If the record says 40 bytes but the row holds 52, the first pass answers
    // DT_ERR_BUFFER_TOO_SMALL with 52 and the second allocates that much. A blob that is still too
    // large on the second pass ends the loop with DT_ERR_BAD_USER_DATA. The minimum size of 1
    // avoids a request for zero bytes.
    for (int attempt = 0; attempt < 2; ++attempt) {
        void* block = nullptr;
        if (yb_malloc(size, &block) != SUCCESS) return ERR_OUT_OF_MEMORY;
        u32 got = 0;
        int ret = dt_get_task_user_data_impl(task, static_cast<u8*>(block), size, &got);
        if (ret == SUCCESS) {
            *blob = static_cast<u8*>(block);
            *len = got;
            return SUCCESS;
        }
        yb_free(block);
        if (ret != DT_ERR_BUFFER_TOO_SMALL) return ret;
        size = got;
    }
    return DT_ERR_BAD_USER_DATA;
}

int dt_save_task_user_data_to_file(DT_TASK* task, const u8* blob, u32 len) {
    if (!has_record(task) || (blob == nullptr && len != 0)) return ERR_INVALID_ARGUMENT;
    DT_TASK_INFO* info = task->info;
    u8** field = dt_record_user_data(info);
    u8* copy = nullptr;
    // With len 0 copy stays null, and that null later replaces a full record's old blob, which
    // clears it. Otherwise the copy is made first, so that after the store has accepted the blob
    // no allocation can fail and leave the record behind the row.
    if (field != nullptr && len != 0) {
        void* block = nullptr;
        if (yb_malloc(len, &block) != SUCCESS) return ERR_OUT_OF_MEMORY;
        copy = static_cast<u8*>(block);
        memcpy(copy, blob, len);
    }
    int ret = save_user_data_column(task, blob, len);
    if (ret != SUCCESS) {
        yb_free(copy);
        return ret;
    }
    if (field != nullptr) {
        yb_free(*field);
        *field = copy;
    }
    info->have_user_data = len != 0;
    info->user_data_len = len;
    return dt_set_task_change(task, DT_CHANGE_USER_DATA);
}

int dt_task_set_quillon_url_to_user_data(u32 task_id, const char* text, u32 len) {
    return append_link(task_id, DT_USER_DATA_QUILLON_URL, text, len);
}

int dt_task_set_sendora_url_to_user_data(u32 task_id, const char* text, u32 len) {
    return append_link(task_id, DT_USER_DATA_SENDORA_URL, text, len);
}

int dt_set_task_nimbo_mode_impl(DT_TASK* task, u32 mode) {
    if (!has_record(task)) return ERR_INVALID_ARGUMENT;
    u8* blob = nullptr;
    u32 len = 0;
    int ret = load_current_blob(task, &blob, &len);
    if (ret != SUCCESS) return ret;
    // For a task without user data blob is null and len 0, so a mode other than 0 starts a new
    // blob. The loaded block belongs to this function and is freed whatever the result.
    ret = put_nimbo_mode(task, blob, len, mode);
    yb_free(blob);
    return ret;
}

int dt_is_nimbo_task_impl(DT_TASK* task, u32* out) {
    if (!has_record(task) || out == nullptr) return ERR_INVALID_ARGUMENT;
    u8* blob = nullptr;
    u32 len = 0;
    // Loads directly and not through load_current_blob, so a task without user data gets an error
    // here, whereas setting the mode treats it as an empty start.
    int ret = dt_load_task_user_data(task, &blob, &len);
    if (ret != SUCCESS) return ret;
    DT_USER_DATA_ITEM item;
    ret = dt_find_user_data_item(blob, len, DT_USER_DATA_NIMBO_MODE, &item);
    // The body lies inside blob, so it must be read before the free. A missing item or one under 4
    // bytes leaves *out alone and still returns SUCCESS, so callers should set *out to their
    // default beforehand.
    if (ret == SUCCESS && item.length >= 4) *out = yb_load_le32(item.body);
    yb_free(blob);
    return ret == DT_ERR_BAD_USER_DATA ? ret : SUCCESS;
}
