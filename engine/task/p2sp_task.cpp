// The P2SP task's life: module start, start, stop, delete, the one-second refresh and the final
// close; the questions pipes, connect managers and the task manager ask of a P2SP task; and the
// kind's operations for the task manager. Creation is p2sp_task_create.cpp. Engine thread only.
#include "engine/task/p2sp_task.h"

#include <string.h>

#include "engine/connect/connect_manager_pipes.h"
#include "engine/connect/connect_manager_query.h"
#include "engine/connect/pipe_interface.h"
#include "engine/data/engine_errors.h"
#include "engine/data/file_info_query.h"
#include "engine/hub/reporter_embed.h"
#include "engine/hub/reporter_stat.h"
#include "engine/hub/res_query.h"
#include "engine/p2p/upload_manager.h"
#include "engine/task/task_manager.h"
#include "platform/cid.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace {

// Files too small to be worth serving, and the longest full path the list keeps.
constexpr u64 kShareMinSize = 10240;
constexpr size_t kSharePathMax = 4096;

// Null until init_p2sp_task_module creates it and null again after uninit. pt_take_task_record and
// pt_free_task_record both work on it, so records may only be taken and returned between those two
// calls.
SLAB* g_task_slab = nullptr;
u32 g_live_tasks = 0;
// Remembers whether the kind's operations in the task manager are this module's own, so that
// uninit does not remove a table somebody else registered.
bool g_kind_registered = false;

// Checked downcast from the common task record. The cast relies on base being the first member of
// P2SP_TASK. Null or another kind gives null, which the pt_ functions behind stop, remove and
// update turn into ERR_INVALID_ARGUMENT.
P2SP_TASK* p2sp(TASK* task) {
    return task != nullptr && task->kind == TASK_KIND_P2SP ? reinterpret_cast<P2SP_TASK*>(task) : nullptr;
}

int kind_create(const void* record, TASK** out);
int kind_start(TASK* task);
int kind_stop(TASK* task) { return pt_stop_task(p2sp(task)); }
int kind_remove(TASK* task) { return pt_delete_task(p2sp(task)); }
int kind_update(TASK* task) { return pt_update_task_info(p2sp(task)); }
// Unlike the neighbouring operations, a task of another kind is answered with SUCCESS here, so the
// tick passes over it without an error.
int kind_on_time(TASK* task) {
    P2SP_TASK* t = p2sp(task);
    return t != nullptr ? dm_handle_extra_things(&t->data_manager) : SUCCESS;
}
int kind_has_gcid(TASK* task, const u8* gcid, int flag);
int kind_has_cid(TASK* task, const u8* cid, int flag);
int kind_has_url(TASK* task, const char* url, int flag);

// Filled by position: the entries must stay in the member order of TM_TASK_KIND_OPS, and the last
// slot is left empty.
const TM_TASK_KIND_OPS kKindOps = {kind_create, kind_start,    kind_stop,    kind_remove, kind_update,
                                   kind_on_time, kind_has_gcid, kind_has_cid, kind_has_url, nullptr};

// Hub answers carry signed lengths while the task base takes unsigned ones. A negative URL length
// is refused, since -1 would turn into 4294967295 in the cast; a negative referrer length is
// passed on as 0, meaning no referrer.
int server_sink(RES_QUERY_REQUESTER* requester, const char* url, i32 url_length, const char* referrer,
                i32 referrer_length, i32 origin_flag, u8 resource_byte, i32 relation_flag, i32 relation_index) {
    if (requester == nullptr || url == nullptr || url_length < 0) return -1;
    return dt_add_server_resource_ex(requester->task, requester->file_index, url, static_cast<u32>(url_length),
                                     referrer, referrer_length > 0 ? static_cast<u32>(referrer_length) : 0,
                                     static_cast<u32>(origin_flag), resource_byte, static_cast<u32>(relation_flag),
                                     static_cast<u32>(relation_index));
}

int peer_sink(RES_QUERY_REQUESTER* requester, const char* peer_id, const u8* gcid, u64 file_size, u32 capability,
              u32 address, u16 tcp_port, u16 udp_port, u8 level, u8 from, u8 priority) {
    if (requester == nullptr) return -1;
    return dt_add_peer_resource(requester->task, requester->file_index, peer_id, gcid, file_size, capability, address,
                                tcp_port, udp_port, level, from, priority);
}

int pipe_add_server_resource(TASK* task, i32 file_index, const char* url, u32 url_length, const char* referer,
                             u32 referer_length, u32 is_origin, i32 kind) {
    return dt_add_server_resource(task, file_index, url, url_length, referer, referer_length, is_origin, kind);
}

// Only a P2SP task's own pipes (common interface) keep to one version of the file.
DATA_MANAGER* p2sp_data_of(DATA_PIPE* pipe) {
    if (pi_get_pipe_interface_type(pipe) != PIPE_INTERFACE_COMMON || pipe->mini_http_id != 0) return nullptr;
    return static_cast<DATA_MANAGER*>(pipe->data_manager);
}

// For a pipe that p2sp_data_of turns down, the answer is SUCCESS, so pipes of other owners are not
// held to one file version.
int pipe_check_origin_version(DATA_PIPE* pipe, const char* etag, u32 etag_length, const char* last_modified,
                              u32 last_modified_length, u32 changed) {
    DATA_MANAGER* dm = p2sp_data_of(pipe);
    if (dm == nullptr) return SUCCESS;
    return dm_check_origin_version(dm, pipe, etag, etag_length, last_modified, last_modified_length, changed);
}

// Answers 0 and leaves out untouched for a pipe without a P2SP data manager; otherwise the data
// manager's own answer is passed through.
int pipe_get_if_range(DATA_PIPE* pipe, char* out, u32 out_size) {
    DATA_MANAGER* dm = p2sp_data_of(pipe);
    return dm != nullptr ? dm_get_if_range_validator(dm, out, out_size) : 0;
}

int only_use_origin(void* data_manager) { return dm_only_use_origin(static_cast<DATA_MANAGER*>(data_manager)); }

// A relation without blocks maps no position, so it is refused before a related-file record is
// made. The check also keeps the cast to unsigned from wrapping.
int relation_sink(RES_QUERY_REQUESTER* requester, const u8* cid, const u8* gcid, u64 file_size, i32 block_count,
                  RES_QUERY_RELATION_BLOCK** blocks) {
    if (requester == nullptr || block_count <= 0) return -1;
    return dt_add_relation_fileinfo(requester->task, cid, gcid, file_size, static_cast<u32>(block_count), blocks);
}

// Declared early because pt_stop_task and pt_report_vod_stop use it, while its body stands in the
// last namespace block.
void fill_report(P2SP_TASK* t, EMB_P2SP_TASK* r);
// fill_report lets pt_get_hub_stats write straight into the report's hub_stats. Both sides must
// count three records of five words, 15 in all, or the write and the array would disagree.
static_assert(static_cast<int>(P2SP_HUB_STATS_WORDS) == static_cast<int>(EMB_HUB_STATS_COUNT), "the reports send what the schedule keeps");

}  // namespace

// ---- module ----

int init_p2sp_task_module(void) {
    // Registered first, and taken back if the SLAB cannot be created, so a failed init leaves no
    // sinks behind.
    int ret = res_query_register_add_resource_handler(server_sink, peer_sink, relation_sink);
    if (ret != SUCCESS) return ret;
    if (g_task_slab == nullptr) {
        ret = mpool_create_slab(sizeof(P2SP_TASK), P2SP_TASK_SLAB_COUNT, 0, &g_task_slab);
        if (ret != SUCCESS) {
            res_query_register_add_resource_handler(nullptr, nullptr, nullptr);
            return yb_pass_up(ret);
        }
    }
    // A kind a test has put in place of this one keeps its place.
    g_kind_registered = tm_get_task_kind_ops(TASK_KIND_P2SP) == nullptr;
    if (g_kind_registered) tm_set_task_kind_ops(TASK_KIND_P2SP, &kKindOps);
    const PIPE_TASK_OPS pipe_ops = {pt_is_shub_ok,
                                    pt_get_file_size_after_data,
                                    pipe_add_server_resource,
                                    pt_origion_pos_to_relation_pos,
                                    pipe_check_origin_version,
                                    pipe_get_if_range};
    pi_set_task_ops(&pipe_ops);
    const CM_P2SP_TASK_OPS cm_ops = {only_use_origin, pt_get_relation_file};
    cm_set_p2sp_task_ops(&cm_ops);
    return SUCCESS;
}

// Takes down the hooks of other modules before the SLAB, so that nothing registered here can be
// called once the task records' memory is gone.
int uninit_p2sp_task_module(void) {
    cm_set_p2sp_task_ops(nullptr);
    pi_set_task_ops(nullptr);
    if (g_kind_registered) tm_set_task_kind_ops(TASK_KIND_P2SP, nullptr);
    g_kind_registered = false;
    res_query_register_add_resource_handler(nullptr, nullptr, nullptr);
    int ret = SUCCESS;
    if (g_task_slab != nullptr) ret = mpool_destory_slab(g_task_slab);
    // Cleared even when the destroy failed: a later init then creates a fresh SLAB instead of
    // reusing this one.
    g_task_slab = nullptr;
    return yb_pass_up(ret);
}

u32 pt_live_task_count(void) { return g_live_tasks; }

// On failure the caller gets the pool's error, and the live count stays as it was.
int pt_take_task_record(P2SP_TASK** out) {
    *out = nullptr;
    int ret = mpool_take_record(g_task_slab, out);
    if (ret != SUCCESS) return ret;
    // Other code counts on the zeroes: relation_count bounds the loop in pt_free_relation_files,
    // and the known, shared and hub-answer flags must start as not set.
    memset(*out, 0, sizeof(P2SP_TASK));
    g_live_tasks++;
    return SUCCESS;
}

// Counterpart of pt_take_task_record, to be called once per record; a second call would also push
// the live count below the truth. Null is ignored.
void pt_free_task_record(P2SP_TASK* task) {
    if (task == nullptr) return;
    mpool_free_slip(g_task_slab, task);
    g_live_tasks--;
}

// ---- life ----

int pt_start_task(P2SP_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->base.state != TASK_STATE_IDLE) return P2SP_ERR_NOT_IDLE;
    u32 now = 0;
    int ret = yb_time(&now);
    if (ret != SUCCESS) return ret;
    task->base.start_time = now;
    // Starts the stall clock. Left at zero, the first refresh could measure far more than
    // P2SP_STALL_LIMIT_MS and fail a task that had only just begun.
    ret = yb_time_ms(&task->last_data_ms);
    if (ret != SUCCESS) return ret;
    DATA_MANAGER* dm = &task->data_manager;
    const u64 size = dm_get_file_size(dm);
    // A file that is already complete needs neither dispatcher nor sources: size 1000 with 1000
    // bytes downloaded goes straight to running, and the next refresh picks up the data manager's
    // status. Size 0 means not known yet, so the download starts.
    if (size == 0 || dm_get_download_data_size(dm) != size) {
        ret = ds_start_dispatcher(&task->dispatcher);
        if (ret != SUCCESS) return yb_pass_up(ret);
        // In origin mode no hub is asked at this point; pt_set_origin_mode starts the queries when
        // that mode is switched off. A task on a restricted network skips them here as well.
        if (!cm_is_origin_mode(&task->connect_manager) && !task->base.restricted_network) {
            ret = pt_start_query(task);
            if (ret != SUCCESS) {
                // Undoes the dispatcher start, so the task that stays idle has nothing running.
                ds_stop_dispatcher(&task->dispatcher);
                return ret;
            }
        }
    }
    task->base.state = TASK_STATE_RUNNING;
    return SUCCESS;
}

// Refuses only a task that is already stopped; idle, failed and finished tasks all pass. Reports
// come from a snapshot taken at the top, and what depends on the outcome uses the state from
// before the final change to stopped.
int pt_stop_task(P2SP_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->base.state == TASK_STATE_STOPPED) return P2SP_ERR_NOT_RUNNING;
    u32 now = 0;
    yb_time(&now);
    // No stop report goes out in play mode or shortly after playing ended. With play_end_time 100,
    // a stop at 110 sends none because the difference must exceed 10; a stop at 111 sends it. A
    // play_end_time of 0 means there was no such end, and the report is sent.
    const bool send_stop_report =
        !task->data_manager.play_mode && (task->base.play_end_time == 0 || now - task->base.play_end_time > 10);
    // Taken before the queries and the dispatcher are stopped and before the state changes, so it
    // shows the task as it ended: end_mark, for instance, depends on the state still being
    // success, play complete or failed.
    EMB_P2SP_TASK report;
    fill_report(task, &report);
    if (send_stop_report) emb_reporter_common_stop_task(&report, nullptr);
    pt_stop_query(task);
    ds_stop_dispatcher(&task->dispatcher);
    const u32 state = task->base.state;
    if ((state == TASK_STATE_SUCCESS || state == TASK_STATE_PLAY_COMPLETE) && reporter_insert_res_due(&report)) {
        // A reference, so the replacement for 0 is kept in the task's query state too. The report
        // was filled earlier and still holds the old value, which is why it is set again below.
        u32& hub_value = task->query.gcid_part[1];
        if (hub_value == 0) hub_value = REPORTER_HUB_VALUE_UNANSWERED;
        // One mark is kept even if both conditions hold: a data reset takes precedence over a
        // corrected CID.
        task->resource_report_kind = task->data_manager.data_reset ? REPORTER_MARK_DATA_RESET
                                     : task->base.cid_corrected   ? REPORTER_MARK_CID_CORRECTED
                                                                  : REPORTER_MARK_PLAIN;
        report.hub_content_value = hub_value;
    }
    // Every finished file is shared, whether or not the hub needed to hear of it.
    if (state == TASK_STATE_SUCCESS || state == TASK_STATE_PLAY_COMPLETE) pt_add_record_to_upload_manager(task);
    reporter_p2sp_task_stopped(&report, 0);
    task->base.state = TASK_STATE_STOPPED;
    return SUCCESS;
}

int pt_add_record_to_upload_manager(P2SP_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    DATA_MANAGER* dm = &task->data_manager;
    const u64 size = dm_get_file_size(dm);
    if (size < kShareMinSize || dm_get_file_type(dm) == 2) return SUCCESS;
    char* name = nullptr;
    char* path = nullptr;
    // Both getters answer 1 when the text is there.
    if (dm_get_filnal_file_name(dm, &name) != 1 || dm_get_file_path(dm, &path) != 1) return SUCCESS;
    const size_t path_length = strlen(path);
    const size_t name_length = strlen(name);
    // The sum must stay below the buffer size to leave room for the terminator: 4095 characters
    // plus the zero byte just fill the 4096 bytes of full.
    if (path_length + name_length >= kSharePathMax) return SUCCESS;
    u8 cid[BCID_SIZE];
    u8 gcid[BCID_SIZE];
    // The GCID must be the one the hub gave; a calculated one does not do.
    // pt_del_record_from_upload_manager reads it with the same getter, so the record is removed
    // under the ids it was added with.
    if (dm_get_cid(dm, cid) != 1 || dm_get_shub_gcid(dm, gcid) != 1) return SUCCESS;
    char full[kSharePathMax];
    memcpy(full, path, path_length);
    // Path and name are joined with nothing between them, so the path has to end in its own slash.
    // The extra byte copies the name's terminator.
    memcpy(full + path_length, name, name_length + 1);
    const int ret = ulm_add_record(size, cid, gcid, 0, full);
    if (ret == SUCCESS) task->shared = 1;
    return ret;
}

int pt_del_record_from_upload_manager(P2SP_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    DATA_MANAGER* dm = &task->data_manager;
    // Cleared because the answer of dm_get_cid is not checked below; only a missing hub GCID ends
    // the removal early.
    u8 cid[BCID_SIZE] = {};
    u8 gcid[BCID_SIZE];
    if (dm_get_shub_gcid(dm, gcid) != 1) return SUCCESS;
    dm_get_cid(dm, cid);
    const int ret = ulm_del_record(dm_get_file_size(dm), cid, gcid);
    // If the upload manager reports an error, the flag stays set, and the file still counts as
    // shared.
    if (ret == SUCCESS) task->shared = 0;
    return ret;
}

// Sends the same kind of report as pt_stop_task, which passes null for the play statistics. It
// stops nothing and leaves the task's state alone.
int pt_report_vod_stop(P2SP_TASK* task, const VOD_PLAY_STATS* play) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    EMB_P2SP_TASK report;
    fill_report(task, &report);
    return emb_reporter_common_stop_task(&report, play);
}

// The pending code is the normal answer here, not a failure. The record is still in use afterwards
// and belongs to the close, which ends in pt_notify_file_closing_result_event.
int pt_delete_task(P2SP_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    cm_uninit_connect_manager(&task->connect_manager);
    ds_unit_dispatcher(&task->dispatcher);
    dt_release_assist(&task->base);
    dm_unit_data_manager(&task->data_manager);
    // After the connect manager: its relation mirrors read the records' block maps.
    pt_free_relation_files(task);
    return KX_ERR_PENDING;
}

namespace {

// Every source failed in a way no retry mends and no query may bring another: waiting for the
// stall limit would only keep asking servers that said no.
void fail_when_no_source_can_deliver(P2SP_TASK* task) {
    TASK* base = &task->base;
    // With an unknown size (0) this test cannot tell that everything has arrived, so the source
    // check below still applies.
    if (base->file_size != 0 && base->downloaded_bytes >= base->file_size) return;  // only writes are left
    if (pt_is_query_running(task)) return;
    i32 code = 0;
    if (cm_all_sources_failed_for_good(&task->connect_manager, &code)) dt_failure_exit(base, static_cast<u32>(code));
}

}  // namespace

// The order matters: the data manager's status sets the state, the counters are copied, a running
// task is checked for stalls and dead sources, and only then does the common refresh run. The
// closing steps adjust what the earlier ones produced, so moving them up would let fresh values
// overwrite them.
int pt_update_task_info(P2SP_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    TASK* base = &task->base;
    // Success and failed are not refreshed again, so the final state and its failure code stay as
    // the last pass left them.
    if (base->state != TASK_STATE_RUNNING && base->state != TASK_STATE_PLAY_COMPLETE) return P2SP_ERR_NOT_RUNNING;
    DATA_MANAGER* dm = &task->data_manager;
    const u32 status = dm_get_status_code(dm);
    // This may also take a play-complete task back to running when the data manager is downloading
    // again.
    if (status == DM_STATUS_DOWNLOADING) {
        base->state = TASK_STATE_RUNNING;
        base->failure_code = 0;
    } else if (status == DM_STATUS_SUCCESS) {
        base->state = TASK_STATE_SUCCESS;
        base->failure_code = 0;
    } else if (status == DM_STATUS_PLAY_COMPLETE) {
        base->state = TASK_STATE_PLAY_COMPLETE;
        base->failure_code = 0;
    } else {
        // A status other than the three above is itself the error and is handed on as the failure
        // code.
        base->state = TASK_STATE_FAILED;
        base->failure_code = status;
    }
    base->percent = dm_get_file_percent(dm);
    base->file_size = dm_get_file_size(dm);
    base->downloaded_bytes = dm_get_download_data_size(dm);
    base->written_bytes = dm_get_writed_data_size(dm);
    base->upload_speed = cm_get_upload_speed(&task->connect_manager);
    base->valid_data_speed = dm_get_valid_data_speed(dm);
    if (base->state == TASK_STATE_RUNNING) {
        u32 now = 0;
        yb_time_ms(&now);
        // Nothing above has set download_speed in this pass, so this is the speed as it stood
        // before dt_update_task_info. Each pass with a speed other than 0 restarts the stall
        // clock.
        if (base->download_speed != 0) {
            task->last_data_ms = now;
        } else if (yb_time_elapsed(task->last_data_ms, now) >= P2SP_STALL_LIMIT_MS) {
            dt_failure_exit(base, P2SP_ERR_STALLED);
        } else {
            fail_when_no_source_can_deliver(task);
        }
    }
    int ret = dt_update_task_info(base);
    if (ret != SUCCESS) return ret;
    if (base->state == TASK_STATE_SUCCESS || base->state == TASK_STATE_FAILED) {
        // Starts the finished task with empty report marks; pt_stop_task chooses
        // resource_report_kind later, if a resource report is due.
        task->report_words[0] = task->report_words[1] = 0;
        task->resource_report_kind = 0;
        // A non-zero value here also means that pt_stop_task will not put
        // REPORTER_HUB_VALUE_UNANSWERED in its place.
        if (base->peer_speed != 0) task->query.gcid_part[1] = 1;
        // The plain stall code 130 gives way to the detail word. That word has its top bit set, so
        // it can be neither 0 nor 130.
        if (base->failure_code == P2SP_ERR_STALLED) base->failure_code = pt_get_detail_err_code(task);
    }
    if ((base->state == TASK_STATE_RUNNING || base->state == TASK_STATE_PLAY_COMPLETE) && base->file_size != 0 &&
        base->downloaded_bytes >= base->file_size) {
        // Everything arrived: full only once it is all written (and, running, finished on disk).
        const bool written = base->written_bytes >= base->file_size;
        // After play complete, written bytes are enough. A running task must also have
        // all_written_at_load set and pass the file check.
        const bool full = written && (base->state == TASK_STATE_PLAY_COMPLETE ||
                                      (dm->file_info.all_written_at_load && dm_check_lumora_lan_file_finished(dm)));
        // One byte is held back so that progress does not look finished too early: with size 1000,
        // 1000 downloaded and 800 written, 999 is shown. The count is read anew from the data
        // manager in each pass, so the deduction does not add up.
        base->downloaded_bytes = full ? base->file_size : base->file_size - 1;
    }
    return SUCCESS;
}

int pt_notify_file_creating_result_event(P2SP_TASK* task, int result) {
    if (task == nullptr) return P2SP_ERR_BAD_KIND;
    // Only a result of exactly 1 is recorded as 1; every other result becomes 2.
    task->base.file_creation_state = result == 1 ? 1 : 2;
    return SUCCESS;
}

// The result of the close is ignored, since the record has to be freed either way. The temporary
// files and the shared entry come first because both need the data manager inside the record.
int pt_notify_file_closing_result_event(P2SP_TASK* task, int) {
    if (task == nullptr) return P2SP_ERR_BAD_KIND;
    if (task->base.remove_tmp_file == 1) {
        // A shared file that goes with its task is no longer offered to peers.
        if (task->shared != 0) pt_del_record_from_upload_manager(task);
        dm_delete_tmp_file(&task->data_manager);
    }
    // The task pointer is dead from here on. The wake-up follows the release, so a caller waiting
    // for the close finds the record already returned.
    pt_free_task_record(task);
    tm_signal_sevent_handle();
    return SUCCESS;
}

// ---- questions of other modules ----

int pt_set_origin_mode(TASK* task, u32 on) {
    if (task == nullptr || task->connect_manager == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->kind == TASK_KIND_P2SP && task->restricted_network) return SUCCESS;
    const int was_on = cm_is_origin_mode(task->connect_manager);
    cm_set_origin_mode(task->connect_manager, on);
    // Only the change from on to off starts the queries; switching off a mode that was not on asks
    // nothing. The query's error is not passed on, as the mode itself has changed.
    if (task->kind == TASK_KIND_P2SP && was_on && !on) pt_start_query(reinterpret_cast<P2SP_TASK*>(task));
    return SUCCESS;
}

int pt_is_origin_mode(TASK* task) {
    P2SP_TASK* t = p2sp(task);
    return t != nullptr ? cm_is_origin_mode(&t->connect_manager) : 0;
}

int pt_set_origin_download_mode(P2SP_TASK* task, RESOURCE* origin) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    return cm_set_origin_download_mode(&task->connect_manager, origin);
}

// Tells a pipe whether the hub is done with, not whether it succeeded: answered, no result and
// stopped all give 1, while none and querying give 0 unless an answer was already taken. Other
// kinds of task give 1, as they have no such query to wait for.
int pt_is_shub_ok(TASK* task) {
    P2SP_TASK* t = p2sp(task);
    if (t == nullptr) return 1;
    return t->query.hub_answer_taken == 1 || t->shub_state > P2SP_SHUB_QUERYING ? 1 : 0;
}

// Despite the name it returns no size. It only sets the flag that fill_report passes on as
// size_from_data.
int pt_get_file_size_after_data(TASK* task) {
    P2SP_TASK* t = p2sp(task);
    if (t != nullptr) t->size_from_data = 1;
    return SUCCESS;
}

u32 pt_get_detail_err_code(P2SP_TASK* task) {
    // Bits are added to those of earlier calls and never cleared, so the word gathers what was
    // seen over time. From a clean start, an origin error of 404 (0x194) with one mirror, no CDN,
    // no peers and the encapsulation setting not 2 gives 0x84000194.
    u32 word = task->detail_error | 0x80000000u;
    int encap = 0;
    if (settings_get_int_item("p2p.http_encap_state", &encap) == SUCCESS && encap == 2) word |= 0x10000000u;
    CONNECT_MANAGER* cm = &task->connect_manager;
    // All five lists count, discarded and waiting sources included: the question is whether the
    // task had servers at all, not whether they work now.
    const u32 servers = cm_get_idle_server_res_num(cm) + cm_get_using_server_res_num(cm) +
                        cm_get_candidate_server_res_num(cm) + cm_get_retry_server_res_num(cm) +
                        cm_get_discard_server_res_num(cm);
    if (cm->origin_res != nullptr) {
        word |= static_cast<u32>(get_resource_err_code(cm->origin_res)) & 0xFFFFu;
        // The limit is 1 here and 0 in the other branch because the origin itself is one of the
        // servers.
        if (servers > 1) word |= 0x4000000u;
    } else if (servers > 0) {
        word |= 0x4000000u;
    }
    // This mask contains the 0x4000000 bit, so a CDN source marks the task as having further
    // servers as well.
    if (cm_get_cdn_res_num(cm) > 0) word |= 0x6000000u;
    const u32 peers = cm_get_idle_peer_res_num(cm) + cm_get_using_peer_res_num(cm) +
                      cm_get_candidate_peer_res_num(cm) + cm_get_retry_peer_res_num(cm) +
                      cm_get_discard_peer_res_num(cm);
    if (peers > 0) word |= 0x800000u;
    task->detail_error = word;
    return word;
}

int pt_get_task_file_name(P2SP_TASK* task, char* buffer, u32* size) {
    if (task == nullptr || buffer == nullptr || size == nullptr) return ERR_INVALID_ARGUMENT;
    char* name = nullptr;
    if (file_info_get_file_name(&task->data_manager.file_info, &name) != 1) return P2SP_ERR_BAD_FILE_NAME;
    const u32 len = static_cast<u32>(strlen(name));
    // Strictly less, to keep a byte for the terminator: a name of 10 characters needs a size of
    // 11. With 10, the call fails and *size becomes 11 for the next try. On success *size is left
    // alone and the rest of the buffer is zeroed.
    if (len < *size) {
        memset(buffer, 0, *size);
        memcpy(buffer, name, len);
        return SUCCESS;
    }
    *size = len + 1;
    return P2SP_ERR_BUFFER_TOO_SMALL;
}

int pt_origion_pos_to_relation_pos(const HTTP_RELATION_BLOCK* map, u32 count, u64 position, u64* out) {
    if (map == nullptr || out == nullptr || count == 0) return static_cast<int>(0xFFFFFFFFu);
    u32 low = 0;
    u32 high = count;
    while (low < high) {
        // Written this way so that the sum of two large indexes cannot overflow.
        const u32 middle = low + (high - low) / 2;
        const HTTP_RELATION_BLOCK& block = map[middle];
        if (position < block.task_offset) {
            high = middle;
        } else if (position - block.task_offset > block.length) {
            low = middle + 1;
        } else {
            *out = position - block.task_offset + block.container_offset;
            return SUCCESS;
        }
    }
    return static_cast<int>(0xFFFFFFFFu);
}

// The map is lent, not copied: it points into the task's record and is good until
// pt_free_relation_files, so users must be gone by then.
int pt_get_relation_file(TASK* task, u32 relation_index, CM_RELATION_FILE* out) {
    P2SP_TASK* t = p2sp(task);
    if (t == nullptr || out == nullptr || relation_index >= t->relation_count) return -1;
    const P2SP_RELATION_FILE* file = t->relations[relation_index];
    *out = CM_RELATION_FILE{file->entry_count, file->map, file->file_size};
    return SUCCESS;
}

void pt_free_relation_files(P2SP_TASK* task) {
    for (u32 i = 0; i < task->relation_count; ++i) {
        yb_free(task->relations[i]->entries);
        yb_free(task->relations[i]->map);
        yb_free(task->relations[i]);
        task->relations[i] = nullptr;
    }
    // With the count back at 0, a second call finds nothing to free.
    task->relation_count = 0;
}

// Prefers the GCID from the hub and falls back to the one calculated from the data.
int pt_get_task_gcid(P2SP_TASK* task, u8 out[20]) {
    if (task == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    if (dm_get_shub_gcid(&task->data_manager, out) == 1 || dm_get_calc_gcid(&task->data_manager, out) == 1)
        return SUCCESS;
    return P2SP_ERR_NO_GCID;
}

int pt_get_task_tcid(P2SP_TASK* task, u8 out[20]) {
    if (task == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    return dm_get_cid(&task->data_manager, out) == 1 ? static_cast<int>(SUCCESS) : static_cast<int>(P2SP_ERR_BAD_CID);
}

namespace {

int kind_create(const void* record, TASK** out) {
    P2SP_TASK* task = nullptr;
    int ret = pt_create_task(static_cast<const P2SP_CREATE_PARAM*>(record), &task);
    *out = task != nullptr ? &task->base : nullptr;
    return ret;
}

// The task manager's P2SP steps after a start: ask the hub, then leave origin mode.
int kind_start(TASK* task) {
    P2SP_TASK* t = p2sp(task);
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = pt_start_task(t);
    if (ret != SUCCESS) return ret;
    // From here the start counts as done; errors of the query and of the mode switch are not
    // reported to the task manager.
    pt_start_query(t);
    pt_set_origin_mode(task, 0);
    return SUCCESS;
}

// A flag of 0 makes the answer no, as does an id not marked as known. The comparison uses the
// hub's GCID or, without one, the calculated GCID.
int kind_has_gcid(TASK* task, const u8* gcid, int flag) {
    P2SP_TASK* t = p2sp(task);
    if (t == nullptr || flag == 0 || !t->gcid_known) return 0;
    u8 own[20];
    if (pt_get_task_gcid(t, own) != SUCCESS) return 0;
    return yb_is_cid_equal(own, gcid) ? 1 : 0;
}

int kind_has_cid(TASK* task, const u8* cid, int flag) {
    P2SP_TASK* t = p2sp(task);
    if (t == nullptr || flag == 0 || !t->cid_known) return 0;
    u8 own[20];
    if (dm_get_cid(&t->data_manager, own) != 1) return 0;
    return yb_is_cid_equal(own, cid) ? 1 : 0;
}

int kind_has_url(TASK* task, const char* url, int flag) {
    P2SP_TASK* t = p2sp(task);
    // Only the two URL kinds, 0 and 1, are compared; tasks created by content id do not match a
    // URL.
    if (t == nullptr || flag == 0 || t->create_kind > P2SP_CREATE_CONTINUE_BY_URL) return 0;
    return strcasecmp(t->data_manager.file_info.origin_url, url) == 0 ? 1 : 0;
}

// Several texts in the report, such as caller_url and the final file name, are pointers into the
// task, so the report must be used before the task is released.
void fill_report(P2SP_TASK* t, EMB_P2SP_TASK* r) {
    memset(r, 0, sizeof *r);
    DATA_MANAGER* dm = &t->data_manager;
    FILE_INFO* file = &dm->file_info;
    r->task_kind = t->base.kind;
    r->state = t->base.state;
    r->failure_code = t->base.failure_code;
    r->percent = t->base.percent;
    r->start_time = t->base.start_time;
    r->last_running_time = t->base.last_running_time;
    r->query_mode = t->create_kind;
    r->url_carries_ids = t->identity_created;
    // The address as the caller wrote it is preferred; origin_url stands in when none was kept.
    r->task_url = t->caller_url_len != 0 ? t->caller_url : file->origin_url;
    r->referrer = file->origin_ref_url;
    r->ids.cid_valid = file_info_get_shub_cid(file, r->ids.cid) == 1 ? 1 : 0;
    r->ids.calc_gcid_valid = get_file_gcid(file, r->ids.calc_gcid) == 1 ? 1 : 0;
    r->ids.shub_gcid_valid = file_info_get_shub_gcid(file, r->ids.shub_gcid) == 1 ? 1 : 0;
    r->file_size = dm_get_file_size(dm);
    r->block_size = file_info_get_blocksize(file);
    r->final_file_name = file->file_name;
    dm_get_dl_bytes(dm, &r->server_bytes, &r->peer_bytes, &r->cdn_peer_bytes, nullptr, nullptr);
    r->file_report = file_info_get_report_para(file);
    r->cm_report = cm_get_report_para(&t->connect_manager, CM_FILE_INDEX_SELF);
    r->task = t;
    u8* hashes = nullptr;
    // The pointer is taken over only when the getter answers 1; otherwise it stays null from the
    // clearing above.
    if (dm_get_bcids(dm, &r->blocks.count, &hashes) == 1) r->blocks.hashes = hashes;
    r->file_suffix = dm_get_file_suffix(dm);
    // What the query schedule learned: the hub's values and flags and its answer statistics.
    const P2SP_QUERY_STATE& q = t->query;
    r->hub_content_value = q.gcid_part[1];
    r->size_from_hub = q.size_from_hub != 0;
    r->hub_ok = q.hub_ok != 0;
    r->phub_answered = q.phub_answered != 0;
    r->tracker_answered = q.tracker_answered != 0;
    pt_get_hub_stats(t, r->hub_stats);
    const u32 state = t->base.state;
    r->end_mark = state == TASK_STATE_SUCCESS || state == TASK_STATE_PLAY_COMPLETE || state == TASK_STATE_FAILED;
    r->cid_corrected = t->base.cid_corrected != 0;
    r->data_reset = dm->data_reset != 0;
    r->restricted_network = t->base.restricted_network != 0;
    r->hub_answered_ids = q.hub_answer_taken != 0;
    r->size_from_data = t->size_from_data != 0;
}

}  // namespace
