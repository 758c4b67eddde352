// Posted forms of the VOD data manager's calls: each handler runs on the engine thread for the
// thread that posted it and signals the record when the result is in.
#include "engine/vod/vod_handlers.h"

#include "engine/task/p2sp_task.h"
#include "engine/task/task_manager.h"
#include "engine/vod/vod_buffer_pool.h"
#include "platform/errors.h"

namespace {

// Valid only because every VDM_*_PARAM struct starts with its SYNC_CALL_PARAM, so the head's
// address is the whole record's address. Nothing checks the type: the handler must name the struct
// that its poster filled in.
template <typename Param>
Param* param_of(SYNC_CALL_PARAM* record) {
    return reinterpret_cast<Param*>(record);
}

// 18545 before the module start: the handler is done.
bool refused(SYNC_CALL_PARAM* record) {
    // True means the record has already been finished, so a handler must return at once; going on
    // would touch a record its owner may have released, and finish it twice.
    if (vdm_module_is_started()) return false;
    tm_finish_call(record, VOD_ERR_NO_RECORD);
    return true;
}

}  // namespace

void vdm_vod_read_file_handle(SYNC_CALL_PARAM* record) {
    if (refused(record)) return;
    auto* p = param_of<VDM_READ_PARAM>(record);
    // Cleared first because an error returned directly by the read never reaches the callback,
    // which is the other place that sets the length.
    p->read_length = 0;
    const u32 longest = VOD_POSTED_READ_TIMEOUT_MS;
    // A timeout of 0 would mean no limit, so it becomes the longest wait too; a shorter nonzero
    // timeout is kept as given.
    const u32 timeout = p->timeout_ms == 0 || p->timeout_ms > longest ? longest : p->timeout_ms;
    // 0: answered (the record is signalled already) or pending; the record must not be touched
    // any more, its owner may have gone on. Any other answer came without the callback.
    int ret = vdm_vod_async_read_file(p->task_id, p->file_index, p->position, p->length, p->buffer, timeout,
                                      vdm_async_read_file_handler, p);
    if (ret != SUCCESS) tm_finish_call(record, ret);
}

// The length is stored before tm_finish_call, since the waiting owner may read or release the
// record once signalled. A failed read reports length 0, and its error travels in the record, not
// in the return value.
int vdm_async_read_file_handler(int result, int, u8*, u32 length, void* user) {
    auto* p = static_cast<VDM_READ_PARAM*>(user);
    p->read_length = result == SUCCESS ? length : 0;
    tm_finish_call(&p->call, result);
    return SUCCESS;
}

void vdm_stop_vod_handle(SYNC_CALL_PARAM* record) {
    if (refused(record)) return;
    auto* p = param_of<VDM_TASK_PARAM>(record);
    // The stop's answer is what the caller gets, even if the CDN switch after it fails. The task
    // is looked up again by id because it may not exist, and other kinds than P2SP have no CDN
    // mode to restore.
    int ret = vdm_vod_stop_task(p->task_id, 1);
    TASK* task = nullptr;
    if (tm_get_task_by_id(p->task_id, &task) == SUCCESS && task->kind == TASK_KIND_P2SP) pt_set_cdn_mode(task, 1);
    tm_finish_call(record, ret);
}

void vdm_get_vod_download_position_handle(SYNC_CALL_PARAM* record) {
    if (refused(record)) return;
    auto* p = param_of<VDM_U64_PARAM>(record);
    // The value is written into the record while the argument is evaluated, so it is in place
    // before the owner is signalled.
    tm_finish_call(record, vdm_vod_get_download_position(p->task_id, &p->value));
}

void vdm_get_vod_buffer_percent_handle(SYNC_CALL_PARAM* record) {
    if (refused(record)) return;
    auto* p = param_of<VDM_U32_PARAM>(record);
    tm_finish_call(record, vdm_vod_get_buffer_percent(p->task_id, &p->value));
}

void vdm_get_vod_bitrate_handle(SYNC_CALL_PARAM* record) {
    if (refused(record)) return;
    auto* p = param_of<VDM_U32_PARAM>(record);
    tm_finish_call(record, vdm_vod_get_bitrate(p->task_id, &p->value));
}

void vdm_vod_is_download_finished_handle(SYNC_CALL_PARAM* record) {
    if (refused(record)) return;
    auto* p = param_of<VDM_U32_PARAM>(record);
    tm_finish_call(record, vdm_vod_is_download_finished(p->task_id, &p->value));
}

void vdm_is_vod_buffer_allocated_handle(SYNC_CALL_PARAM* record) {
    if (refused(record)) return;
    // The answer is in value; the call's result is SUCCESS whether or not the pool is held.
    param_of<VDM_U32_PARAM>(record)->value = static_cast<u32>(vdm_is_buffer_alloced());
    tm_finish_call(record, SUCCESS);
}

void vdm_get_vod_buffer_size_handle(SYNC_CALL_PARAM* record) {
    if (refused(record)) return;
    tm_finish_call(record, vdm_get_vod_buffer_size(&param_of<VDM_U32_PARAM>(record)->value));
}

void vdm_set_vod_buffer_size_handle(SYNC_CALL_PARAM* record) {
    if (refused(record)) return;
    // Checked before the resize so that the pool's size does not change under an attached record.
    // The return keeps the call from being finished a second time below.
    if (vdm_any_record_attached()) return tm_finish_call(record, VOD_ERR_BUFFER_IN_USE);
    tm_finish_call(record, vdm_set_vod_buffer_size(param_of<VDM_U32_PARAM>(record)->value));
}

void vdm_vod_report_handle(SYNC_CALL_PARAM* record) {
    if (refused(record)) return;
    auto* p = param_of<VDM_REPORT_PARAM>(record);
    tm_finish_call(record, vdm_vod_report(p->task_id, p->report));
}

void vdm_set_data_change_notify(SYNC_CALL_PARAM* record) {
    if (refused(record)) return;
    auto* p = param_of<VDM_DATA_CHANGE_PARAM>(record);
    // The callback can run after this call is finished, so user must point to something that
    // outlives the posted record.
    tm_finish_call(record, vdm_set_data_change_callback(p->task_id, p->file_index, p->callback, p->user));
}
