// Task scheduling: the tick over the 16 running slots, starts up to the running limit, retries,
// the lowering of the limit and the periodic saves. Manager thread only.

#include "manager/core/task_scheduler.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/task/data_manager.h"
#include "engine/task/task.h"
#include "manager/core/disk_detector.h"
#include "manager/core/mx_control_hooks.h"
#include "manager/core/mx_engine_api.h"
#include "manager/core/mx_manager.h"
#include "manager/core/mx_scheduler.h"
#include "manager/core/task_bt_files.h"
#include "manager/core/task_build.h"
#include "manager/core/task_list.h"
#include "manager/core/task_list_errors.h"
#include "manager/core/task_ops.h"
#include "manager/core/task_record.h"
#include "manager/core/task_store.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/log.h"

namespace {

// Added after the full final name, so a task whose file is to be a.zip is probed as a.zip.qd in
// the same folder.
constexpr char kTempSuffix[] = ".qd";
constexpr u32 kFileCreated = 1;  // TASK_INFO.file_creation_state: the file exists at its size

struct SchedulerState {
    u32 ticks = 0;
    // Counted over all slots together, not per task: with two running slots refreshed in turn, the
    // fifth visit falls on one of them and the tenth on the other.
    u32 slot_visits = 0;
};
SchedulerState g_sched;

// Ends announced by the engine thread, taken by the manager thread's next event pass.
std::atomic<u32> g_end_notices{0};
u32 g_end_passes = 0;  // manager thread: passes left to look for an announced end

u32 now_seconds() {
    u32 now = 0;
    yb_time(&now);
    return now;
}

// The stored code is unsigned, so the cast brings a negative code back: 0xFFFFFFFF reads as -1 and
// is worth a retry, while 103 is positive, not listed, and so final.
bool is_retryable_code(u32 code) {
    const i32 value = static_cast<i32>(code);
    return code == 102 || code == 130 || code == 15414 || value < 0;
}

// Unlike the task test above, this one does not accept negative codes; a sub-file counts by these
// four values alone.
bool is_retryable_sub_file_code(u32 code) {
    return code == 131 || code == 15389 || code == 102 || code == 15383;
}

std::string text_or_empty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// The size of the temporary file the engine grows before the file is created.
void probe_temp_file(DT_TASK* task) {
    // Folder, name and suffix are joined: "/dl" and "a" give "/dl/a.qd", and so does "/dl/". An
    // empty folder gets no slash, which would otherwise turn the name into one at the root.
    std::string path = text_or_empty(dt_get_task_file_path(task));
    if (!path.empty() && path.back() != '/') path += '/';
    path += text_or_empty(dt_get_task_file_name(task));
    path += kTempSuffix;
    u64 size = 0;
    u32 mtime = 0;
    if (yb_get_file_size_and_modified_time(path.c_str(), &size, &mtime) == SUCCESS) {
        task->info->created_file_size = size;
    }
}

void trace_slot(const DT_RUNNING_SLOT& slot) {
    FILE* trace = mx_verbose_stream();
    if (trace == nullptr) return;
    const DT_RUNNING_STATUS& s = slot.status;
    // The zero test keeps a task whose size is not known yet from dividing by zero.
    const double percent = s.file_size != 0 ? static_cast<double>(s.download_data_size) * 100.0 /
                                                  static_cast<double>(s.file_size)
                                            : 0.0;
    fprintf(trace, "\n\ttask_id=%u:%s,%s,dl_speed=%u,ul_speed=%u,size=%llu/%llu[%.2f],dling_pipe_num=%u,"
                   "cnetng_pipe_num=%u!\n",
            slot.task_id, dt_get_task_type_name(s.type), dt_get_task_state_name(s.state), s.download_speed,
            s.upload_speed, static_cast<unsigned long long>(s.download_data_size),
            static_cast<unsigned long long>(s.file_size), percent, s.downloading_pipe_num, s.connecting_pipe_num);
    fflush(trace);
}

// A magnet task whose torrent has arrived takes it: sub-files, name and size.
void take_arrived_torrent(DT_RUNNING_SLOT& slot, DT_TASK* task) {
    // An early return here leaves the slot as it was. refresh_slot comes back at later refreshes
    // for as long as correct_filename is 0, so a torrent still on its way is simply asked for
    // again.
    if (dt_bt_magnet_task_get_full_info(task) != SUCCESS) return;
    auto* full = reinterpret_cast<DT_BT_TASK_INFO*>(task->info);
    if (full->seed_path == nullptr || !yb_file_exist(full->seed_path)) return;
    if (dt_bt_magnet_task_get_seed_info(full) != SUCCESS) return;
    slot.status.file_size = task->info->file_size;
    dt_update_bt_magnet_task_info_to_file(task);
    dt_add_bt_task_set_to_map(task->info->task_id);
    mx_call_hook(mx_control_hooks()->rc_add_report_task_id, task->info->task_id);
}

// The engine's high-speed-channel record of a task: bytes received from VIP-hub peers (u64) and
// the VIP CDN speed (u32) at their offsets of TASK_HSC_BLOCK.
constexpr u32 kHscOpen = 2;
constexpr u8 kNimboDone = 3;
constexpr i32 kWholeTask = -1;

// The record is a plain byte block, so the two figures are copied out with memcpy, which needs no
// alignment at their offsets. When the engine call fails, the figures of the last good call stay.
void copy_channel_figures(DT_TASK* task) {
    u8 record[TASK_HIGH_SPEED_BLOCK_SIZE] = {};
    if (mx_engine_table()->kx_get_hsc_info(task->kx_task_id, record) != SUCCESS) return;
    memcpy(&task->hsc.channel_received, record + TASK_HSC_VIP_BYTES_OFFSET, sizeof(task->hsc.channel_received));
    memcpy(&task->hsc.channel_speed, record + TASK_HSC_VIP_SPEED_OFFSET, sizeof(task->hsc.channel_speed));
}

void copy_nimbo_figures(DT_TASK* task) {
    KX_NIMBO_INFO summary{};
    if (mx_engine_table()->kx_get_nimbo_info(task->kx_task_id, kWholeTask, &summary) != SUCCESS) return;
    task->nimbo.cloud_received = summary.received_bytes;
    task->nimbo.cloud_speed = summary.speed;
}

// Runs at each refresh of a running or play-complete task. The steps are separate tests, not a
// chain, so a state that a hook moves in one step is already acted on by the next: if hsc_enable
// sets channel_state to kHscOpen, the figures are copied in the same pass.
void channel_steps(DT_TASK* task) {
    const MX_CONTROL_HOOKS* hooks = mx_control_hooks();
    if (task->hsc.query_state == 0) mx_call_hook(hooks->hsc_query_new, task);
    if (task->hsc.report_pending == 1) {
        // Taken down before the flags go up, so one pending mark raises one report and the next
        // refresh finds nothing to announce.
        task->hsc.report_pending = 0;
        dt_set_flag(DT_FLAG_REPORT_TO_REMOTE, 1);
        dt_set_task_change(task, DT_CHANGE_CHANNEL);
    }
    // The is_auto hook is asked only for a task with a channel available, and hsc_enable is called
    // only while channel_state is still 0, so a channel that has moved on is not enabled a second
    // time.
    if (task->hsc.channel_available != 0 && mx_call_hook(hooks->hsc_is_auto) != 0 && task->hsc.channel_state == 0) {
        mx_call_hook(hooks->hsc_enable, task);
    }
    if (task->hsc.channel_state == kHscOpen) copy_channel_figures(task);
    if (task->nimbo.commit_pending == 1) {
        // A server id of 0 means none is recorded, so the task is committed as new; otherwise the
        // recorded id is handed on. This function leaves commit_pending as it is, so the hook is
        // called again at the next refresh unless the mark was cleared elsewhere.
        if (task->info->nimbo_server_taskid == 0) {
            mx_call_hook(hooks->nimbo_commit_new, task);
        } else {
            mx_call_hook(hooks->nimbo_commit_continue, task, task->info->nimbo_server_taskid);
        }
    }
    if (task->nimbo.report_pending == 1) {
        task->nimbo.report_pending = 0;
        dt_set_flag(DT_FLAG_REPORT_TO_REMOTE, 1);
        dt_set_task_change(task, DT_CHANGE_CHANNEL);
    }
    if (task->nimbo.nimbo_state == kNimboDone) copy_nimbo_figures(task);
}

// Has to run while the task's hsc and nimbo blocks are still filled: off_engine resets both when
// the slot is cleared.
void drop_channels(DT_TASK* task) {
    const MX_CONTROL_HOOKS* hooks = mx_control_hooks();
    mx_call_hook(hooks->hsc_destroy_resource, task);
    mx_call_hook(hooks->nimbo_cancel_task, task);
}

void finish_failed(DT_RUNNING_SLOT& slot, DT_TASK* task, const TASK_INFO& snap);
int final_name_refusal(DT_TASK* task);

// Works on the caller's copy of a slot: mirrors the engine's snapshot into slot and record, then
// acts on the engine state. An ended task is not taken off here; raising DT_FLAG_DEAD_TASK leaves
// that to dt_clear_dead_task, which runs next in the tick.
void refresh_slot(DT_RUNNING_SLOT& slot) {
    DT_TASK* task = slot.task;
    TASK_INFO snap;
    memset(&snap, 0, sizeof snap);
    if (ikx_get_task_info(slot.kx_task_id, &snap) != SUCCESS) return;
    DT_TASK_INFO* info = task->info;
    slot.status.download_speed = snap.download_speed;
    slot.status.upload_speed = snap.upload_speed;
    slot.status.downloading_pipe_num = snap.working_server_pipes + snap.working_peer_pipes;
    slot.status.connecting_pipe_num = snap.connecting_server_pipes + snap.connecting_peer_pipes;
    if (snap.downloaded_bytes != slot.status.download_data_size) {
        slot.status.download_data_size = snap.downloaded_bytes;
        // Most size changes stay in memory, to spare the disk.
        const bool mark = ++slot.size_change_count >= DT_SIZE_SAVE_EVERY;
        // The count belongs to the slot and restarts when it is used up: changes 1 to 179 pass 0
        // to the setter, change 180 passes 1.
        if (mark) slot.size_change_count = 0;
        dt_set_task_downloaded_size(task, snap.downloaded_bytes, mark ? 1 : 0);
    }
    // A snapshot size of 0 is not a size, so it does not overwrite one already known.
    if (snap.file_size != 0 && snap.file_size != info->file_size) {
        slot.status.file_size = snap.file_size;
        dt_set_task_file_size(task, snap.file_size);
    }
    trace_slot(slot);
    const bool created = snap.file_creation_state == kFileCreated;
    // Name and tcid are asked for only once the file exists, and the record's own flags stop the
    // question from being repeated. The gcid below does not wait for the file and is asked for
    // emule tasks too.
    if (!info->correct_filename && created) dt_get_task_file_name_from_kx(task);
    if (info->type == DT_TASK_TYPE_URL && !info->have_tcid && created) dt_get_task_tcid_from_kx(task);
    if ((info->type == DT_TASK_TYPE_URL || info->type == DT_TASK_TYPE_EMULE) && !info->have_gcid) {
        dt_get_task_gcid_from_kx(task);
    }
    if (info->type == DT_TASK_TYPE_BT_MAGNET && !info->correct_filename) take_arrived_torrent(slot, task);
    ++g_sched.slot_visits;
    if (!created && snap.state == TASK_STATE_RUNNING && g_sched.slot_visits % DT_TEMP_SIZE_PROBE_EVERY == 0 &&
        !dt_is_bt_type(info->type)) {
        probe_temp_file(task);
    }
    if (created) info->created_file_size = snap.file_size;
    switch (snap.state) {
        case TASK_STATE_RUNNING:
        case TASK_STATE_PLAY_COMPLETE:
            channel_steps(task);
            return;
        case TASK_STATE_SUCCESS:
            // An ended slot can be refreshed again before it is cleared. Without this test the
            // flags, the state change and the channel hooks would run twice.
            if (slot.status.state == DT_TASK_STATE_SUCCESS) return;
            if (const int refused = final_name_refusal(task); refused != SUCCESS) {
                // The snapshot is a local copy, so it can be rewritten as a failure: finish_failed
                // takes its code from here, and the task fails with the refusal's own code.
                snap.state = TASK_STATE_FAILED;
                snap.failure_code = static_cast<u32>(refused);
                return finish_failed(slot, task, snap);
            }
            dt_set_flag(DT_FLAG_DEAD_TASK, 1);
            dt_set_flag(DT_FLAG_REPORT_TO_REMOTE, 1);
            slot.status.state = DT_TASK_STATE_SUCCESS;
            dt_set_task_state(task, DT_TASK_STATE_SUCCESS);
            break;
        case TASK_STATE_FAILED:
            if (slot.status.state == DT_TASK_STATE_FAILED) return;
            return finish_failed(slot, task, snap);
        default:
            return;
    }
    drop_channels(task);
}

// Shared by failures the engine reports and by finished downloads whose final name was refused, so
// both leave the same traces in flags, record and slot.
void finish_failed(DT_RUNNING_SLOT& slot, DT_TASK* task, const TASK_INFO& snap) {
    DT_TASK_INFO* info = task->info;
    dt_set_flag(DT_FLAG_DEAD_TASK, 1);
    dt_set_flag(DT_FLAG_REPORT_TO_REMOTE, 1);
    if (info->file_name_len != 0 && !info->have_name) {
        info->have_name = 1;
        dt_set_task_change(task, DT_CHANGE_NAME);
    }
    slot.status.state = DT_TASK_STATE_FAILED;
    // The code goes in before the state, so whoever reacts to FAILED already finds the reason in
    // the record.
    dt_set_task_failed_code(task, snap.failure_code);
    dt_set_task_state(task, DT_TASK_STATE_FAILED);
    drop_channels(task);
}

// A download the engine reports finished is a finished task only when its final name, in its
// folder as the folder resolves now, is no link and nothing but a file: 0, or the code it fails with.
int final_name_refusal(DT_TASK* task) {
    if (dt_is_bt_type(task->info->type)) return SUCCESS;
    u64 size = 0;
    const int ret = dt_check_final_file(task, &size);
    // Just these two results refuse the name; whatever else the check returns counts as accepted.
    return ret == DT_ERR_BAD_PATH || ret == DT_ERR_FILE_NAME_USED ? ret : static_cast<int>(SUCCESS);
}

// Takes a task off the engine after its slot was freed.
void off_engine(DT_TASK* task) {
    if (task->kx_task_id != 0) {
        ikx_stop_task(task->kx_task_id);
        ikx_delete_task(task->kx_task_id);
    }
    // An id of 0 marks a task as not on the engine; dt_start_next_task relies on it to tell
    // whether a start took hold.
    task->kx_task_id = 0;
    task->hsc = DT_TASK_HSC_INFO{};
    task->nimbo = DT_TASK_NIMBO_INFO{};
    dt_set_task_finish_time(task, now_seconds());
}

bool is_failed(const DT_TASK* task) {
    return task->info->state == DT_TASK_STATE_FAILED && !task->info->is_deleted;
}

}  // namespace

// The order matters: the refresh raises the dead flag, the clearing frees those slots, the starts
// fill them, and the save then writes the result of all three.
int dt_scheduler(void) {
    if (!dd_is_disk_ok() || !dt_is_task_loaded()) return SUCCESS;
    mx_call_hook(mx_control_hooks()->accel_on_tick);
    dt_update_running_task();
    dt_clear_dead_task();
    if (mx_is_task_auto_start() && !dt_is_running_tasks_loaded()) dt_load_running_tasks();
    dt_set_need_notify_state_changed(1);
    dt_start_next_task();
    // The count starts at 0, so the first working tick saves at once, then the ticks counted 4, 8
    // and so on.
    if (g_sched.ticks % DT_SAVE_EVERY_TICKS == 0) dt_save_task_list();
    int ret = SUCCESS;
    if (dt_get_flag(DT_FLAG_REPORT_TO_REMOTE) && mx_call_hook(mx_control_hooks()->rc_is_taskprogress_timer_started)) {
        // Lowered before the hook runs, so a change flagged during the call is kept for the next
        // tick. While the timer is not started the flag just stays up.
        dt_set_flag(DT_FLAG_REPORT_TO_REMOTE, 0);
        ret = mx_call_hook(mx_control_hooks()->rc_create_new_task_process_time_out, 2u);
    }
    ++g_sched.ticks;
    return ret;
}

int dt_scheduler_prompt(void) {
    if (!dd_is_disk_ok() || !dt_is_task_loaded()) return SUCCESS;
    // Reading and clearing are one atomic step, so a notice arriving in between is not lost.
    // Several notices share one run of passes, and a new one starts the run afresh.
    if (g_end_notices.exchange(0) != 0) g_end_passes = DT_END_NOTICE_PASSES;
    if (g_end_passes != 0) {
        --g_end_passes;
        dt_update_running_task();
        // Read before dt_clear_dead_task lowers the flag; a raised flag means an end has shown up
        // and the remaining passes are not needed.
        if (dt_get_flag(DT_FLAG_DEAD_TASK)) g_end_passes = 0;
        dt_clear_dead_task();
    }
    if (!dt_get_flag(DT_FLAG_HAVE_WAITING) && !dt_get_flag(DT_FLAG_TASK_FAILED)) return SUCCESS;
    // The tick's start steps: a saved running set still to load starts first.
    if (mx_is_task_auto_start() && !dt_is_running_tasks_loaded()) dt_load_running_tasks();
    dt_set_need_notify_state_changed(1);
    dt_start_next_task();
    return SUCCESS;
}

void dt_engine_status_notice(DATA_MANAGER*, int status) {
    // A block check waiting for memory or a hash retried each second is no end.
    if (status == DM_STATUS_CHECK_WAITING || status == DM_STATUS_HASH_RETRY) return;
    g_end_notices.fetch_add(1);
}

int dt_update_running_task(void) {
    if (dt_get_running_task_num() == 0) return SUCCESS;
    DT_RUNNING_SLOT* slots = dt_get_running_slots();
    // Slots are refreshed in a copy that is then written back whole. Nothing called from the first
    // loop may take or free a slot, because the write-back would undo it.
    DT_RUNNING_SLOT copy[DT_RUNNING_TASK_NUM];
    memcpy(copy, slots, sizeof copy);
    for (DT_RUNNING_SLOT& slot : copy) {
        if (slot.task_id == 0 || slot.kx_task_id == 0 || slot.task == nullptr) continue;
        refresh_slot(slot);
    }
    mx_call_hook(mx_control_hooks()->rc_report_task_list_no_reset);
    memcpy(slots, copy, sizeof copy);
    for (DT_RUNNING_SLOT& slot : copy) {
        if (slot.task_id == 0 || slot.task == nullptr) continue;
        const DT_TASK_INFO* info = slot.task->info;
        if (info->type == DT_TASK_TYPE_BT || (info->type == DT_TASK_TYPE_BT_MAGNET && info->correct_filename)) {
            dt_update_bt_sub_file_info(slot.task);
        }
    }
    return SUCCESS;
}

int dt_clear_dead_task(void) {
    if (!dt_get_flag(DT_FLAG_DEAD_TASK) && !dt_get_flag(DT_FLAG_WAITING_STOP)) return SUCCESS;
    DT_RUNNING_SLOT copy[DT_RUNNING_TASK_NUM];
    // Walked as a copy, because dt_remove_running_task changes the live slots during the loop.
    memcpy(copy, dt_get_running_slots(), sizeof copy);
    for (const DT_RUNNING_SLOT& slot : copy) {
        DT_TASK* task = slot.task;
        if (slot.task_id == 0 || task == nullptr) continue;
        const u32 state = slot.status.state;
        if (state != DT_TASK_STATE_SUCCESS && state != DT_TASK_STATE_FAILED && !task->waiting_stop) continue;
        dt_remove_running_task(task);
        off_engine(task);
        // A failed task stays in the order list: that is where dt_start_next_task looks for tasks
        // to retry.
        if (state == DT_TASK_STATE_SUCCESS) dt_remove_task_from_order_list(task);
        if (task->waiting_stop) {
            // The slot's state decides: a task asked to stop while running becomes PAUSED, but one
            // that ended first keeps SUCCESS or FAILED.
            if (state == DT_TASK_STATE_RUNNING) dt_set_task_state(task, DT_TASK_STATE_PAUSED);
            task->waiting_stop = 0;
        }
        if (task->info->state == DT_TASK_STATE_FAILED && dt_can_failed_task_restart(task)) {
            dt_set_flag(DT_FLAG_TASK_FAILED, 1);
        }
        dt_bt_running_file_safe_delete(task);
    }
    dt_set_flag(DT_FLAG_DEAD_TASK, 0);
    dt_set_flag(DT_FLAG_WAITING_STOP, 0);
    return SUCCESS;
}

int dt_load_running_tasks(void) {
    const u32* stored = dt_get_running_tasks_from_file();
    u32 ids[DT_RUNNING_TASK_NUM] = {};
    // Copied at once, because the store hands out one static array that its next read overwrites.
    if (stored != nullptr) memcpy(ids, stored, sizeof ids);
    for (u32 id : ids) {
        if (id == 0) continue;
        DT_TASK* task = dt_get_task_from_map(id);
        if (task == nullptr || dt_find_running_slot(id) != nullptr) continue;
        const DT_TASK_STATE state = dt_get_task_state(task);
        if (state == DT_TASK_STATE_SUCCESS || state == DT_TASK_STATE_DELETED) continue;
        dt_start_task_impl(task);
    }
    // Set even when nothing was stored or a start failed, so the saved set is not started again at
    // each tick.
    dt_set_flag(DT_FLAG_RUNNING_TASKS_LOADED, 1);
    return SUCCESS;
}

int dt_start_next_task(void) {
    if (!dt_get_flag(DT_FLAG_HAVE_WAITING) && !dt_get_flag(DT_FLAG_TASK_FAILED)) return SUCCESS;
    if (dt_is_running_task_full()) return SUCCESS;
    if (dt_get_flag(DT_FLAG_HAVE_WAITING)) {
        // The waiting flag goes down only after a walk over the whole list. A walk cut short by
        // full slots or a failed start leaves it up, and the next tick tries again.
        bool reached_end = true;
        for (DT_TASK* task = dt_order_list_first(); task != nullptr;) {
            // Fetched before the start, since a task found finished on the disk leaves the list.
            DT_TASK* next = dt_order_list_next(task);
            if (dt_get_task_state(task) == DT_TASK_STATE_WAITING) {
                if (dt_is_running_task_full()) {
                    reached_end = false;
                    break;
                }
                const int ret = dt_start_task_impl(task);
                if (ret == DT_ERR_RUNNING_SET_FULL || task->kx_task_id == 0) {
                    // A task that finished on the disk has left the list: the walk goes on.
                    if (ret != SUCCESS && dt_get_task_state(task) == DT_TASK_STATE_SUCCESS) {
                        task = next;
                        continue;
                    }
                    reached_end = false;
                    break;
                }
            }
            task = next;
        }
        if (reached_end) dt_set_flag(DT_FLAG_HAVE_WAITING, 0);
    }
    if (dt_get_flag(DT_FLAG_TASK_FAILED)) {
        // Collected first, because moving tasks to the tail would disturb a walk that begins
        // there. With A, B, C all failed the vector holds C, B, A, and moving them in that order
        // leaves the list as C, B, A.
        std::vector<DT_TASK*> retry;
        for (DT_TASK* task = dt_order_list_last(); task != nullptr; task = dt_order_list_prev(task)) {
            if (is_failed(task) && dt_can_failed_task_restart(task)) retry.push_back(task);
        }
        for (DT_TASK* task : retry) {
            dt_move_task_to_order_list_tail(task);
            dt_start_task_impl(task);
        }
        dt_set_flag(DT_FLAG_TASK_FAILED, 0);
    }
    return SUCCESS;
}

// 0 and -5 give the default, 7 stays 7, and 40 becomes 16.
u32 dt_clamp_running_limit(i32 limit) {
    if (limit < 1) return DT_DEFAULT_MAX_RUNNING;
    return limit > DT_MAX_RUNNING_TASKS ? static_cast<u32>(DT_MAX_RUNNING_TASKS) : static_cast<u32>(limit);
}

int dt_set_max_running_tasks(u32 limit) {
    // The cast lets a negative number passed as u32 reach the clamp as negative: 0xFFFFFFFF
    // becomes -1 and so the default, not 16.
    dt_set_max_running_task(dt_clamp_running_limit(static_cast<i32>(limit)));
    if (dt_get_max_running_tasks() < dt_get_running_task_num()) dt_stop_over_running_task();
    // A higher limit may free room for waiting tasks at the next tick.
    dt_set_flag(DT_FLAG_HAVE_WAITING, 1);
    return SUCCESS;
}

// With 5 running and a limit of 3, the two running tasks nearest the tail go back to WAITING; the
// test at the top then sees 3 and ends the walk.
int dt_stop_over_running_task(void) {
    for (DT_TASK* task = dt_order_list_last(); task != nullptr;) {
        if (dt_get_running_task_num() <= dt_get_max_running_tasks()) break;
        DT_TASK* prev = dt_order_list_prev(task);
        if (dt_get_task_state(task) == DT_TASK_STATE_RUNNING) {
            dt_remove_running_task(task);
            off_engine(task);
            dt_set_task_state(task, DT_TASK_STATE_WAITING);
            dt_bt_running_file_safe_delete(task);
            task->waiting_stop = 0;
        }
        task = prev;
    }
    return SUCCESS;
}

int dt_save_running_tasks(u32 clear_flag) {
    int ret = SUCCESS;
    if (dt_get_flag(DT_FLAG_RUNNING_SET_CHANGED) && mx_engine_table()->kx_check_running()) {
        u32 ids[DT_RUNNING_TASK_NUM] = {};
        const DT_RUNNING_SLOT* slots = dt_get_running_slots();
        for (u32 i = 0; i < DT_RUNNING_TASK_NUM; ++i) ids[i] = slots[i].task_id;
        ret = dt_save_running_tasks_to_file(ids);
        if (ret == SUCCESS) dt_set_flag(DT_FLAG_RUNNING_SET_CHANGED, 0);
    }
    if (clear_flag == 1) dt_set_flag(DT_FLAG_RUNNING_TASKS_LOADED, 0);
    return ret;
}

int dt_stop_tasks(void) {
    DT_RUNNING_SLOT copy[DT_RUNNING_TASK_NUM];
    memcpy(copy, dt_get_running_slots(), sizeof copy);
    for (const DT_RUNNING_SLOT& slot : copy) {
        if (slot.task_id != 0 && slot.task != nullptr) dt_stop_task_impl(slot.task);
    }
    dt_set_flag(DT_FLAG_RUNNING_TASKS_LOADED, 0);
    return SUCCESS;
}

// A failing step does not keep the later ones from running; only the error returned is the first.
int dt_save_task_list(void) {
    int first = dt_save_running_tasks(0);
    const int order = dt_save_order_list();
    if (first == SUCCESS) first = order;
    const int rows = dt_save_tasks();
    if (first == SUCCESS) first = rows;
    if (first != SUCCESS) logger_printf("saving the task list: %d", first);
    return first;
}

int dt_can_failed_task_restart(DT_TASK* task) {
    if (task == nullptr || task->info == nullptr) return 0;
    if (is_retryable_code(task->info->fail_code)) return 1;
    if (!dt_is_bt_type(task->info->type)) return 0;
    u16* indexes = dt_get_task_bt_need_dl_file_index_array(task);
    if (indexes == nullptr) return 0;
    int retry = 0;
    for (u32 i = 0; i < task->info->need_dl_num && retry == 0; ++i) {
        // The row is a buffer the store reuses for the next lookup, so it is judged before the
        // loop goes on. The index array has need_dl_num entries, which is why that count bounds
        // the loop.
        const DT_BT_SUB_FILE* row = dt_get_task_bt_sub_file_from_file(task->info->task_id, indexes[i]);
        if (row != nullptr && row->status == DT_BT_SUB_FILE_FAILED && is_retryable_sub_file_code(row->fail_code)) {
            retry = 1;
        }
    }
    dt_release_task_bt_need_dl_file_index_array(indexes);
    return retry;
}

u32 dt_get_scheduler_tick_count(void) { return g_sched.ticks; }

void dt_reset_scheduler(void) { g_sched = SchedulerState{}; }
