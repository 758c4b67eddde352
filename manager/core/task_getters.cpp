// Getters for the command sets: task reports and links. Manager thread only.
#include "manager/core/task_getters.h"

#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "manager/core/task_list_errors.h"
#include "manager/core/task_record.h"
#include "manager/core/task_store.h"
#include "manager/core/task_user_data.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Answers the command sets' questions about one task by copying its report, a sub-record or a text
// into the caller's room. The text getters share one path: a wrapper checks the arguments and
// finds the task, a TextOf function checks the type and builds the text in a std::string, and the
// wrapper copies it out when both succeeded. One wrapper works with an in/out length and adds no
// terminator, the other with a fixed buffer size and a terminated text that it may cut. Link texts
// are looked for in the task's user data first, then, for the types that have one, in the stored
// URL. Stored texts come from the record itself when it is full, else from the disk store.
constexpr char kBtLinkPrefix[] = "magnet:?xt=urn:btih:";
// Two digits for each of the 20 key bytes: 40, without a terminator.
constexpr u32 kCidHexLen = 2 * DT_EIGENVALUE_SIZE;

int find_task(u32 task_id, DT_TASK** out) {
    *out = dt_lookup_task(task_id);
    // A task without a record counts as unknown, so code that runs after SUCCESS may use
    // task->info without a check. *out can be non-null on failure; the return code decides.
    return *out != nullptr && (*out)->info != nullptr ? SUCCESS : static_cast<int>(DT_ERR_UNKNOWN_TASK);
}

bool has_type(const DT_TASK* task, std::initializer_list<u32> types) {
    return std::find(types.begin(), types.end(), task->info->type) != types.end();
}

using LinkReader = int (*)(const u8* blob, u32 len, const char** out, u32* out_len);

// The text of the task's first link item that read takes; false when it has none (no blob, an
// invalid one, or no such item).
bool link_item(DT_TASK* task, LinkReader read, std::string* out) {
    u8* blob = nullptr;
    u32 len = 0;
    if (dt_load_task_user_data(task, &blob, &len) != SUCCESS) return false;
    const char* text = nullptr;
    u32 text_len = 0;
    bool found = read(blob, len, &text, &text_len) == SUCCESS;
    // Copied before the blob is freed, because the reader may hand back a pointer into it.
    if (found) out->assign(text, text_len);
    yb_free(blob);
    // An item with an empty text counts as no item, which lets the callers go on to their next
    // source.
    return found && !out->empty();
}

// A full record's text of at most recorded bytes, else the store's text.
bool record_or_stored(const char* field, u32 recorded, const char* stored, std::string* out) {
    // A non-null field means the record is full, and then the store's text is not used. Callers
    // pass "" rather than null for a missing string of a full record to stay on this branch.
    if (field != nullptr) {
        // The shorter of the recorded length and the text wins: "abc" recorded as 10 gives 3
        // bytes, recorded as 2 gives "ab".
        out->assign(field, strnlen(field, recorded));
    } else if (stored != nullptr) {
        *out = stored;
    } else {
        out->clear();
    }
    return !out->empty();
}

// Guards the casts to DT_P2SP_TASK_INFO: a record that is not full lacks the string fields, and a
// full BT or magnet record lays them out differently.
bool is_p2sp_full(const DT_TASK_INFO* info) { return info->full_info && !dt_is_bt_type(info->type); }

bool stored_url(DT_TASK* task, std::string* out) {
    if (is_p2sp_full(task->info)) {
        const auto* p = static_cast<const DT_P2SP_TASK_INFO*>(task->info);
        // For these types need_dl_num holds the URL length, not a count of sub-files.
        return record_or_stored(p->url != nullptr ? p->url : "", p->need_dl_num, nullptr, out);
    }
    return record_or_stored(nullptr, 0, dt_get_task_url_from_file(task), out);
}

bool stored_ref_url(DT_TASK* task, std::string* out) {
    // The flag is tested first, so a task without a referrer costs no store read.
    if (!task->info->have_ref_url) return false;
    if (is_p2sp_full(task->info)) {
        const auto* p = static_cast<const DT_P2SP_TASK_INFO*>(task->info);
        // Here seed_path_len is the referrer's length.
        return record_or_stored(p->ref_url != nullptr ? p->ref_url : "", p->seed_path_len, nullptr, out);
    }
    return record_or_stored(nullptr, 0, dt_get_task_ref_url_from_file(task), out);
}

bool seed_path(DT_TASK* task, std::string* out) {
    if (task->info->full_info) {
        // The cast needs a BT or magnet record. Nothing here tests the type; seed_file does so
        // before it calls.
        const auto* b = static_cast<const DT_BT_TASK_INFO*>(task->info);
        return record_or_stored(b->seed_path != nullptr ? b->seed_path : "", b->seed_path_len, nullptr, out);
    }
    return record_or_stored(nullptr, 0, dt_get_task_seed_file_from_file(task), out);
}

// Into the caller's room without terminator.
int copy_out(const std::string& text, char* buffer, u32* len) {
    u32 size = static_cast<u32>(text.size());
    // A null buffer works as a question for the length. For a 60-byte text, *len of 50 becomes 60
    // with the error code, while room for exactly 60 is enough because no terminator is added.
    if (buffer == nullptr || *len < size) {
        *len = size;
        return DT_ERR_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, text.data(), size);
    *len = size;
    return SUCCESS;
}

// A terminated text cut to size bytes.
void copy_terminated(const std::string& text, char* buffer, u32 size) {
    // One byte is kept for the terminator, so size must be at least 1. With size 2048 a text of
    // 3000 bytes is cut to 2047 and the 0 lands at index 2047; the caller still gets SUCCESS.
    size_t n = std::min<size_t>(text.size(), size - 1);
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

std::string cid_hex(const u8* cid) {
    char hex[kCidHexLen];
    yb_cid_to_hex_string(cid, DT_EIGENVALUE_SIZE, hex, kCidHexLen);
    // Built with an explicit length, since 40 digits fill the array and leave no room for a
    // terminator.
    return std::string(hex, kCidHexLen);
}

// How a getter finds its text: 0 with the text, or the getter's code.
using TextOf = int (*)(DT_TASK* task, std::string* text);

int task_link(DT_TASK* task, std::string* text) {
    if (!has_type(task, {DT_TASK_TYPE_URL, DT_TASK_TYPE_EMULE, DT_TASK_TYPE_BT_MAGNET})) return DT_ERR_WRONG_TYPE;
    if (link_item(task, dt_get_quillon_url_from_user_data, text)) return SUCCESS;
    // The type picks one fallback: a magnet task without a magnet item ends in DT_ERR_BAD_URL and
    // the stored URL is not tried.
    bool found = task->info->type == DT_TASK_TYPE_BT_MAGNET
                     ? link_item(task, dt_get_bt_magnet_url_from_user_data, text)
                     : stored_url(task, text);
    return found ? SUCCESS : static_cast<int>(DT_ERR_BAD_URL);
}

int p2sp_link(DT_TASK* task, std::string* text) {
    if (!has_type(task, {DT_TASK_TYPE_URL, DT_TASK_TYPE_EMULE, DT_TASK_TYPE_LUMORA})) return DT_ERR_WRONG_TYPE;
    // The order is the priority, and the first source with a text ends the search. Each link_item
    // call loads and frees the blob by itself, so a LUMORA task with neither item loads it twice
    // before the stored URL is read.
    bool found = link_item(task, dt_get_quillon_url_from_user_data, text) ||
                 (task->info->type == DT_TASK_TYPE_LUMORA && link_item(task, dt_get_sendora_url_from_user_data, text)) ||
                 stored_url(task, text);
    return found ? SUCCESS : static_cast<int>(DT_ERR_BAD_URL);
}

int magnet_link(DT_TASK* task, std::string* text) {
    if (task->info->type != DT_TASK_TYPE_BT_MAGNET) return DT_ERR_WRONG_TYPE;
    bool found = link_item(task, dt_get_quillon_url_from_user_data, text) ||
                 link_item(task, dt_get_bt_magnet_url_from_user_data, text);
    return found ? SUCCESS : static_cast<int>(DT_ERR_BAD_URL);
}

int p2sp_ref_url(DT_TASK* task, std::string* text) {
    if (task->info->type != DT_TASK_TYPE_URL) return DT_ERR_WRONG_TYPE;
    return stored_ref_url(task, text) ? SUCCESS : static_cast<int>(DT_ERR_BAD_URL);
}

int bt_link(DT_TASK* task, std::string* text) {
    // Magnet tasks are refused here although they share the BT record layout; magnet_link serves
    // them from their user data.
    if (task->info->type != DT_TASK_TYPE_BT) return DT_ERR_WRONG_TYPE;
    *text = kBtLinkPrefix + cid_hex(task->info->eigenvalue);
    return SUCCESS;
}

// A seed path that does not fit is none: a cut one would name another file.
int seed_file(DT_TASK* task, std::string* text) {
    if (!dt_is_bt_type(task->info->type)) return DT_ERR_WRONG_TYPE;
    // 5119 bytes is the longest path accepted, as the terminator needs the last of the 5120. The
    // cut in copy_terminated therefore does not happen for seed paths.
    if (!seed_path(task, text) || text->size() >= DT_SEED_BUFFER_SIZE) return DT_ERR_NO_SEED;
    return SUCCESS;
}

int gcid_text(DT_TASK* task, std::string* text) {
    if (task->info->type != DT_TASK_TYPE_LUMORA) return DT_ERR_WRONG_TYPE;
    *text = cid_hex(task->info->eigenvalue);
    return SUCCESS;
}

int tcid_text(DT_TASK* task, std::string* text) {
    const DT_TASK_INFO* info = task->info;
    // Stays null when have_tcid is not set or the store has none; both end in DT_ERR_NO_TCID
    // below.
    const u8* tcid = nullptr;
    if (info->type == DT_TASK_TYPE_TCID) {
        // A TCID task's duplicate key is the content id itself. A LUMORA task's key is its GCID,
        // so its tcid has to come from the separate field or the store.
        tcid = info->eigenvalue;
    } else if (!has_type(task, {DT_TASK_TYPE_URL, DT_TASK_TYPE_LUMORA})) {
        return DT_ERR_WRONG_TYPE;
    } else if (info->have_tcid) {
        tcid = is_p2sp_full(info) ? static_cast<const DT_P2SP_TASK_INFO*>(info)->tcid : dt_get_task_tcid_from_file(task);
    }
    if (tcid == nullptr) return DT_ERR_NO_TCID;
    *text = cid_hex(tcid);
    return SUCCESS;
}

// The (id, buffer, in/out length) form of a getter.
int text_by_length(u32 task_id, char* buffer, u32* len, TextOf text_of) {
    // Checked before anything else because copy_out reads and writes *len. A null buffer is let
    // through, as it asks for the length. When the lookup or text_of fails, *len keeps its value.
    if (len == nullptr) return ERR_INVALID_ARGUMENT;
    DT_TASK* task = nullptr;
    int ret = find_task(task_id, &task);
    std::string text;
    if (ret == SUCCESS) ret = text_of(task, &text);
    return ret == SUCCESS ? copy_out(text, buffer, len) : ret;
}

// The MX_CALL_PARAM {id, buffer of size bytes} form of a getter.
int text_by_param(MX_CALL_PARAM* param, u32 size, TextOf text_of) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    DT_TASK* task = nullptr;
    char* buffer = reinterpret_cast<char*>(param->arg[1]);
    // A null buffer becomes a code instead of an early return, so that it still reaches the result
    // word. Each later step runs only while ret is SUCCESS, which leaves the buffer untouched on
    // failure.
    int ret = buffer != nullptr ? find_task(static_cast<u32>(param->arg[0]), &task) : ERR_INVALID_ARGUMENT;
    std::string text;
    if (ret == SUCCESS) ret = text_of(task, &text);
    if (ret == SUCCESS) copy_terminated(text, buffer, size);
    param->result = ret;
    return ret;
}

}  // namespace

int dt_get_task_info(DT_TASK* task, DT_TASK_DETAIL* out) {
    if (task == nullptr || task->info == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    const DT_TASK_INFO* info = task->info;
    // The zeros also terminate the path and name, which are copied below without their
    // terminators, and stand for an empty name.
    memset(out, 0, sizeof(*out));
    out->task_id = info->task_id;
    out->state = info->state;
    out->type = info->type;
    out->file_size = info->file_size;
    out->download_data_size = info->download_data_size;
    out->start_time = info->start_time;
    out->finish_time = info->finish_time;
    out->fail_code = info->fail_code;
    out->total_file_num = info->total_file_num;
    out->is_deleted = info->is_deleted;
    out->check_data = info->check_data;

    // The numbers are filled in before the texts, so a path or name error still leaves them in the
    // record.
    const char* dir = dt_get_task_file_path(task);
    if (dir == nullptr || dir[0] == '\0') return DT_ERR_BAD_PATH;
    u32 dir_len = static_cast<u32>(strlen(dir));
    bool add_slash = dir[dir_len - 1] != '/';
    // add_slash counts as 0 or 1, and one byte stays free for the terminator. A directory of 4095
    // bytes fits if it ends with '/', but without one it would need 4096 and is refused.
    if (dir_len + add_slash >= DT_DETAIL_PATH_SIZE) return DT_ERR_BAD_PATH;
    memcpy(out->file_path, dir, dir_len);
    if (add_slash) out->file_path[dir_len++] = '/';
    out->file_path_len = dir_len;

    const char* name = dt_get_task_file_name(task);
    // A missing name is an error only if the record claims to have one; otherwise the report
    // succeeds with an empty name.
    if (name == nullptr || name[0] == '\0') return info->have_name ? static_cast<int>(DT_ERR_BAD_FILE_NAME) : SUCCESS;
    u32 name_len = static_cast<u32>(strlen(name));
    if (name_len >= DT_DETAIL_NAME_SIZE) return DT_ERR_BAD_FILE_NAME;
    memcpy(out->file_name, name, name_len);
    out->file_name_len = name_len;
    return SUCCESS;
}

int dt_get_task_running_status(u32 task_id, DT_RUNNING_STATUS* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    DT_TASK* task = nullptr;
    int ret = find_task(task_id, &task);
    if (ret != SUCCESS) return ret;
    const DT_TASK_HOOKS* hooks = dt_get_task_hooks();
    // An empty hook gives the same answer as a task without a running slot. The status is then
    // copied, so the caller holds a snapshot that does not follow the slot.
    const DT_RUNNING_STATUS* status = hooks->find_running_status != nullptr ? hooks->find_running_status(task_id) : nullptr;
    if (status == nullptr) return DT_ERR_UNKNOWN_TASK;
    *out = *status;
    return SUCCESS;
}

int dt_get_task_hsc_info(u32 task_id, DT_TASK_HSC_INFO* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    DT_TASK* task = nullptr;
    int ret = find_task(task_id, &task);
    if (ret == SUCCESS) *out = task->hsc;
    return ret;
}

int dt_get_nimbo_task_info(u32 task_id, DT_TASK_NIMBO_INFO* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    DT_TASK* task = nullptr;
    int ret = find_task(task_id, &task);
    if (ret == SUCCESS) *out = task->nimbo;
    return ret;
}

int dt_get_task_url(MX_CALL_PARAM* param) { return text_by_param(param, DT_URL_BUFFER_SIZE, task_link); }

int dt_get_p2sp_task_url(u32 task_id, char* buffer, u32* len) {
    return text_by_length(task_id, buffer, len, p2sp_link);
}

int dt_get_bt_magnet_task_url(u32 task_id, char* buffer, u32* len) {
    return text_by_length(task_id, buffer, len, magnet_link);
}

int dt_get_p2sp_task_ref_url(u32 task_id, char* buffer, u32* len) {
    return text_by_length(task_id, buffer, len, p2sp_ref_url);
}

int dt_get_task_ref_url(MX_CALL_PARAM* param) { return text_by_param(param, DT_URL_BUFFER_SIZE, p2sp_ref_url); }

int dt_get_bt_task_url(u32 task_id, char* buffer, u32* len) { return text_by_length(task_id, buffer, len, bt_link); }

int dt_get_bt_task_seed_file(MX_CALL_PARAM* param) { return text_by_param(param, DT_SEED_BUFFER_SIZE, seed_file); }

int dt_get_task_gcid(MX_CALL_PARAM* param) { return text_by_param(param, DT_CID_HEX_BUFFER_SIZE, gcid_text); }

int dt_get_task_tcid(MX_CALL_PARAM* param) { return text_by_param(param, DT_CID_HEX_BUFFER_SIZE, tcid_text); }

int dt_get_task_user_data(MX_CALL_PARAM* param) {
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    char* buffer = reinterpret_cast<char*>(param->arg[1]);
    u32* len = reinterpret_cast<u32*>(param->arg[2]);
    DT_TASK* task = nullptr;
    // Bad arguments go through ret as well, so the single exit below writes the result word for
    // them.
    int ret = buffer != nullptr && len != nullptr ? find_task(static_cast<u32>(param->arg[0]), &task)
                                                  : ERR_INVALID_ARGUMENT;
    u8* blob = nullptr;
    u32 blob_len = 0;
    if (ret == SUCCESS) ret = dt_load_task_user_data(task, &blob, &blob_len);
    const u8* data = nullptr;
    u32 data_len = 0;
    if (ret == SUCCESS) ret = dt_get_task_common_user_data(blob, blob_len, &data, &data_len);
    // The terminator needs room too: for 100 bytes of data, *len of 100 is refused and set to 101,
    // while 101 is accepted and comes back as 100.
    if (ret == SUCCESS && *len < data_len + 1) {
        *len = data_len + 1;
        ret = DT_ERR_BUFFER_TOO_SMALL;
    } else if (ret == SUCCESS) {
        memcpy(buffer, data, data_len);
        buffer[data_len] = '\0';
        *len = data_len;
    }
    // Freed only after the copy, since data may point into the blob.
    yb_free(blob);
    param->result = ret;
    return ret;
}
