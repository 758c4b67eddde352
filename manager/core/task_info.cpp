// Task records: state and type access, the setters and their notices. Manager thread only.
#include "manager/core/task_info.h"

#include <string.h>

#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Keeps the hook table through which task records reach the rest of the manager, and changes and
// reads the records. A setter checks the record, writes its field and then passes a change bit to
// notify_change, which collects the bits in the task and calls the hooks. The record helpers
// choose between the two full layouts by the task's type. The table is shared by all calls without
// a lock, and an empty slot is skipped.
DT_TASK_HOOKS g_hooks;  // zero-initialised: every slot empty

int notify_change(DT_TASK* task, u32 bits) {
    // Bits are added to those already there, and set before the hooks run, so a hook sees the
    // change marked. The callers have checked task->info, which is read below.
    task->change_flags |= bits;
    if (g_hooks.have_task_changed != nullptr) g_hooks.have_task_changed();
    if (g_hooks.report_task_progress != nullptr) g_hooks.report_task_progress(task->info->task_id);
    return SUCCESS;
}

bool has_record(const DT_TASK* task) { return task != nullptr && task->info != nullptr; }

}  // namespace

// The table is copied, so the caller's own need not outlive the call.
void dt_set_task_hooks(const DT_TASK_HOOKS* hooks) { g_hooks = hooks != nullptr ? *hooks : DT_TASK_HOOKS{}; }

const DT_TASK_HOOKS* dt_get_task_hooks(void) { return &g_hooks; }

DT_TASK* dt_lookup_task(u32 task_id) {
    return g_hooks.find_task != nullptr ? g_hooks.find_task(task_id) : nullptr;
}

char* dt_copy_text(const char* text, u32 len) {
    void* block = nullptr;
    // The extra byte is for the terminator; a len of 0 gives a valid empty string.
    if (yb_malloc(len + 1, &block) != SUCCESS) return nullptr;
    char* copy = static_cast<char*>(block);
    // Skipped for 0 bytes because text may be null then, and memcpy must not be given a null
    // pointer.
    if (len != 0) memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

int dt_is_bt_type(u32 type) { return type == DT_TASK_TYPE_BT || type == DT_TASK_TYPE_BT_MAGNET ? 1 : 0; }

char** dt_record_file_path(DT_TASK_INFO* info) {
    // A record that is not full ends before the string fields, so the casts below would reach past
    // it. The result is the field's address, which lets the caller replace the string as well as
    // read it.
    if (info == nullptr || !info->full_info) return nullptr;
    if (dt_is_bt_type(info->type)) return &static_cast<DT_BT_TASK_INFO*>(info)->file_path;
    return &static_cast<DT_P2SP_TASK_INFO*>(info)->file_path;
}

char** dt_record_file_name(DT_TASK_INFO* info) {
    if (info == nullptr || !info->full_info) return nullptr;
    if (dt_is_bt_type(info->type)) return &static_cast<DT_BT_TASK_INFO*>(info)->file_name;
    return &static_cast<DT_P2SP_TASK_INFO*>(info)->file_name;
}

u8** dt_record_user_data(DT_TASK_INFO* info) {
    if (info == nullptr || !info->full_info) return nullptr;
    // The type test matters here: user_data is the fourth pointer of a BT record but the fifth of
    // the other layout.
    if (dt_is_bt_type(info->type)) return &static_cast<DT_BT_TASK_INFO*>(info)->user_data;
    return &static_cast<DT_P2SP_TASK_INFO*>(info)->user_data;
}

DT_TASK_STATE dt_get_task_state(const DT_TASK* task) {
    // Deletion hides the state bits: a paused task that was deleted reads as DELETED while its
    // bits still say PAUSED.
    if (task->info->is_deleted) return DT_TASK_STATE_DELETED;
    return static_cast<DT_TASK_STATE>(task->info->state);
}

DT_TASK_TYPE dt_get_task_type(const DT_TASK* task) { return static_cast<DT_TASK_TYPE>(task->info->type); }

const char* dt_get_task_type_name(u32 type) {
    // Indexed by type, so the order must follow DT_TASK_TYPE. Type 6 gives "MAGNET", 7 gives
    // "UNKNOWN".
    static const char* const kNames[] = {"URL", "BT", "TCID", "LUMORA", "EMULE", "FILE", "MAGNET"};
    return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "UNKNOWN";
}

const char* dt_get_task_state_name(u32 state) {
    static const char* const kNames[] = {"WAITING", "RUNNING", "PAUSED", "SUCCESS", "FAILED", "DELETED"};
    return state < sizeof(kNames) / sizeof(kNames[0]) ? kNames[state] : "UNKNOWN";
}

int dt_set_task_state(DT_TASK* task, u32 state) {
    // The bound must be tested before the mask below, which would turn 16 into 0, that is WAITING.
    if (!has_record(task) || state > DT_TASK_STATE_DELETED) return ERR_INVALID_ARGUMENT;
    if (state == DT_TASK_STATE_DELETED) {
        task->info->is_deleted = 1;
        return notify_change(task, DT_CHANGE_DELETED);
    }
    // is_deleted is left as it is, so a deleted task given a new state still reads as DELETED.
    task->info->state = state & 0xF;
    // Called each time WAITING is set, even if the task was waiting already.
    if (state == DT_TASK_STATE_WAITING && g_hooks.have_task_waiting != nullptr) g_hooks.have_task_waiting();
    return notify_change(task, DT_CHANGE_STATE);
}

int dt_set_task_file_size(DT_TASK* task, u64 size) {
    if (!has_record(task)) return ERR_INVALID_ARGUMENT;
    // The old value is not compared, so setting the same size again still marks a change and calls
    // the hooks.
    task->info->file_size = size;
    return notify_change(task, DT_CHANGE_FILE_SIZE);
}

int dt_set_task_failed_code(DT_TASK* task, u32 code) {
    if (!has_record(task)) return ERR_INVALID_ARGUMENT;
    task->info->fail_code = code;
    return notify_change(task, DT_CHANGE_FAIL_CODE);
}

int dt_set_task_start_time(DT_TASK* task, u32 seconds) {
    if (!has_record(task)) return ERR_INVALID_ARGUMENT;
    task->info->start_time = seconds;
    return notify_change(task, DT_CHANGE_START_TIME);
}

int dt_set_task_finish_time(DT_TASK* task, u32 seconds) {
    if (!has_record(task)) return ERR_INVALID_ARGUMENT;
    task->info->finish_time = seconds;
    return notify_change(task, DT_CHANGE_FINISH_TIME);
}

int dt_set_task_downloaded_size(DT_TASK* task, u64 size, u32 flag) {
    if (!has_record(task)) return ERR_INVALID_ARGUMENT;
    task->info->download_data_size = size;
    // Without the flag the new size stays in memory with no bit set and no hook called.
    if (flag != 1) return SUCCESS;
    return notify_change(task, DT_CHANGE_DOWNLOADED_SIZE);
}

int dt_set_task_change(DT_TASK* task, u32 bits) {
    if (!has_record(task)) return ERR_INVALID_ARGUMENT;
    // For callers that have changed the record themselves. The hooks are called even when bits is
    // 0.
    return notify_change(task, bits);
}

u64 dt_get_file_size(const DT_TASK_INFO* info) { return info != nullptr ? info->file_size : 0; }

u64 dt_get_downloaded_size(const DT_TASK_INFO* info) { return info != nullptr ? info->download_data_size : 0; }
