// The task base shared by every task kind: state changes and the per-second refresh of the common
// fields. Engine thread only; the kinds call these from their own operations.
#include "engine/core/task.h"

#include "platform/clock.h"
#include "platform/errors.h"

int init_task(TASK* task, u32 kind) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    task->kind = kind;
    task->state = TASK_STATE_IDLE;
    return SUCCESS;
}

int stop_task(TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    task->state = TASK_STATE_STOPPED;
    return SUCCESS;
}

int dt_failure_exit(TASK* task, u32 code) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    task->failure_code = code;
    task->state = TASK_STATE_FAILED;
    return SUCCESS;
}

int dt_remove_task_tmp_file(TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    task->remove_tmp_file = 1;
    return SUCCESS;
}

int dt_update_task_info(TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    if (task->state == TASK_STATE_RUNNING) {
        u32 now = 0;
        int ret = yb_time(&now);
        if (ret != SUCCESS) return ret;
        task->last_running_time = now;
    }
    if (task->state == TASK_STATE_SUCCESS || task->state == TASK_STATE_FAILED) {
        task->report_words_a[0] = 1;
        task->report_words_a[1] = 1;
        task->report_words_a[2] = 0;
        for (u32& word : task->report_words_b) word = 0;
    }
    return SUCCESS;
}
