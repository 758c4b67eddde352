// The P2SP task's side of streaming while downloading: its CDN sources as the VOD dispatch reads
// and switches them, and the forwarders through which its data manager reaches the streaming
// cache. Engine thread only; called by engine/vod and the task's data manager.
#include "engine/connect/connect_manager_query.h"
#include "engine/task/p2sp_task.h"
#include "engine/vod/vod_data_manager.h"
#include "platform/errors.h"

namespace {

CONNECT_MANAGER* cm_of(TASK* task) {
    return task != nullptr && task->kind == TASK_KIND_P2SP ? &reinterpret_cast<P2SP_TASK*>(task)->connect_manager
                                                           : nullptr;
}

}  // namespace

u32 pt_get_cdn_speed(TASK* task) {
    CONNECT_MANAGER* cm = cm_of(task);
    return cm != nullptr ? cm_get_cdn_speed(cm) : 0;
}

int pt_set_cdn_mode(TASK* task, u32 on) {
    CONNECT_MANAGER* cm = cm_of(task);
    if (cm == nullptr) return ERR_INVALID_ARGUMENT;
    return cm_set_cdn_mode(cm, CM_FILE_INDEX_SELF, on);
}

int pt_dm_get_data_buffer_by_range(P2SP_TASK* task, const RANGE* range, LIST* out) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    return vdm_dm_get_data_buffer_by_range(&task->data_manager, range, out);
}

int pt_dm_notify_buffer_recved(P2SP_TASK* task, const RANGE_DATA_BUFFER* buffer) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    return vdm_dm_notify_buffer_recved(&task->data_manager, buffer);
}

int pt_dm_notify_check_error_by_range(P2SP_TASK* task, const RANGE* range) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    return vdm_dm_notify_check_error_by_range(&task->data_manager, range);
}
