// The BitTorrent task's magnet side: creating the fetch of a magnet link's torrent, the one-second
// look at it, and the take-over that turns the task into a download of the fetched torrent's
// files. Engine thread only; bt_task.cpp calls it from the task's create, update and delete.
#include <stdio.h>
#include <string.h>

#include "engine/bt/bt_errors.h"
#include "engine/bt/torrent_parser.h"
#include "engine/task/bt_magnet_task.h"
#include "engine/task/bt_task.h"
#include "engine/task/data_manager.h"
#include "engine/task/task_manager.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace {

// The comparison takes the length without the terminator, so a name counts as padding when it
// begins with this text, whatever follows it.
const char kPaddingPrefix[] = "_____padding_file";
const u64 kSmallFileMax = 5120;
const u32 kMaxWantedFiles = 1000;
const u32 kSeedPathSize = 5113;

// A file without a name is not padding and can be chosen.
bool is_padding(const TORRENT_FILE_INFO* file) {
    return file->name != nullptr && strncmp(file->name, kPaddingPrefix, sizeof kPaddingPrefix - 1) == 0;
}

// Every file that is no padding and above 5,120 bytes, at most 1,000; a torrent of small files
// only wants all of them instead.
u32 choose_files(const TORRENT_SEED_INFO* info, u32* indexes) {
    u32 count = 0;
    // The limit itself is excluded: a file of 5,120 bytes is passed over here, one of 5,121 is
    // taken. Indexes come out in ascending order, and the count can never pass the 1,000 entries
    // the caller made room for.
    for (u32 i = 0; i < info->file_count && count < kMaxWantedFiles; i++)
        if (!is_padding(info->files[i]) && info->files[i]->size > kSmallFileMax) indexes[count++] = i;
    // The fallback runs only when the first pass chose nothing, and the break ends it after one
    // full scan. With files of 3,000 and 5,120 bytes and one padding file, the first pass yields 0
    // and this one yields the two real files.
    for (u32 i = 0; count == 0 && i < info->file_count; i++) {
        for (u32 j = i; j < info->file_count && count < kMaxWantedFiles; j++)
            if (!is_padding(info->files[j])) indexes[count++] = j;
        break;
    }
    return count;
}

// Turns the fetch into a torrent download within the same task. A failed set-up is recorded on the
// task and reported as SUCCESS; an error from the pool or the start goes back through
// bt_magnet_update's *ret.
int take_over(BT_TASK* task) {
    int ret = bt_init_magnet_core_task(task);
    if (ret != SUCCESS) {
        // The flag outlives this call: bt_magnet_update then never tries the take-over again and
        // fails the task once more if it is found running.
        task->takeover_failed = 1;
        dt_failure_exit(&task->base, BT_ERR_MAGNET_TAKEOVER);
        return SUCCESS;
    }
    TM_BT_POOL_SOURCE source{};
    bt_get_file_info_pool(task, &source);
    ret = tm_add_bt_file_info_to_pool(&source);
    if (ret != SUCCESS) return ret;
    // The fetch goes only now, because the set-up above still read the torrent's path and the data
    // directory from it. The null pointer is what later tells bt_magnet_update that the take-over
    // is done.
    bm_destory_task(task->magnet);
    task->magnet = nullptr;
    // The task was RUNNING for the fetch. It is started a second time, now as a torrent download,
    // from IDLE.
    task->base.state = TASK_STATE_IDLE;
    return bt_start_task(task);
}

// Ends a task that wanted just the torrent: the torrent file's own size becomes the task's total,
// downloaded and written bytes. If the path or size can't be had, those counters stay as they are
// and the task still succeeds at 100 percent.
void finish_torrent_only(BT_TASK* task) {
    TASK* base = &task->base;
    if (base->file_creation_state != 1) {
        char path[kSeedPathSize];
        u64 size = 0;
        if (bm_get_seed_full_path(task->magnet, path, sizeof path) == SUCCESS &&
            yb_get_file_size_and_modified_time(path, &size, nullptr) == SUCCESS) {
            base->file_size = size;
            base->downloaded_bytes = size;
            base->written_bytes = size;
        }
        base->percent = 100;
    }
    base->state = TASK_STATE_SUCCESS;
    base->file_creation_state = 1;
}

}  // namespace

int bt_init_magnet_task(const BT_CREATE_PARAM* param, BT_TASK* task) {
    if (param == nullptr || task == nullptr || param->magnet_link == nullptr) return ERR_INVALID_ARGUMENT;
    task->base.kind = TASK_KIND_BT;
    task->base.state = TASK_STATE_IDLE;
    task->magnet_flag = 1;
    task->magnet_switch_mode = param->switch_mode;
    return bm_create_task(param->magnet_link, param->save_path, param->torrent_name, param->torrent_only,
                          &task->magnet, &task->base);
}

// Reads the fetched torrent, announces its title as the task's name, picks the files and sets the
// task up as an ordinary torrent task. The exact error matters little to take_over, which reports
// BT_ERR_MAGNET_TAKEOVER for each of them.
int bt_init_magnet_core_task(BT_TASK* task) {
    char seed[kSeedPathSize];
    char save[BM_SAVE_DIR_SIZE];
    if (bm_get_seed_full_path(task->magnet, seed, sizeof seed) != SUCCESS ||
        bm_get_data_path(task->magnet, save, sizeof save) != SUCCESS)
        return BT_ERR_MAGNET_TAKEOVER;
    TORRENT_SEED_INFO* info = nullptr;
    int ret = tp_get_seed_info(seed, task->magnet_switch_mode, &info);
    if (ret != SUCCESS) return ret;
    DM_FILE_NAME_CHANGED_CALLBACK renamed = nullptr;
    // A manager id of -1 means there is nobody to tell. The title belongs to the parsed torrent,
    // so the call has to come before the release further down.
    if (dm_get_file_name_changed_callback(&renamed) == SUCCESS && renamed != nullptr && task->base.manager_id != -1) {
        renamed(task->base.manager_id, info->title, static_cast<int>(info->title_len));
        task->base.file_creation_state = 1;
    }
    void* block = nullptr;
    // Room for at most 1,000 indexes, and for one when the torrent lists no files, so that a block
    // of zero bytes is never asked for.
    const u32 most = info->file_count < kMaxWantedFiles ? info->file_count : kMaxWantedFiles;
    ret = yb_malloc(sizeof(u32) * (most != 0 ? most : 1), &block);
    if (ret != SUCCESS) {
        tp_release_seed_info(info);
        return ret;
    }
    u32* indexes = static_cast<u32*>(block);
    const u32 count = choose_files(info, indexes);
    // Released before the count is looked at, so both outcomes below have it freed. From here on
    // just the indexes are needed.
    tp_release_seed_info(info);
    if (count == 0) {
        yb_free(indexes);
        return BT_ERR_MAGNET_TAKEOVER;
    }
    BT_CREATE_PARAM param{};
    // The parameter block borrows the two local paths and the index array; they are valid for the
    // bt_init_task call and no longer.
    param.seed_path = seed;
    param.save_path = save;
    param.file_indexes = indexes;
    param.file_count = count;
    param.switch_mode = task->magnet_switch_mode;
    u32 closing = 0;
    ret = bt_init_task(task, &param, &closing);
    yb_free(indexes);
    return ret;
}

// True means the magnet side has dealt with this second and the ordinary torrent update must not
// run; false hands over to it. Failures of the fetch are put on the task, while *ret carries just
// the take-over's error.
bool bt_magnet_update(BT_TASK* task, int* ret) {
    *ret = SUCCESS;
    if (!task->magnet_flag) return false;
    if (task->takeover_failed) {
        if (task->base.state == TASK_STATE_RUNNING) dt_failure_exit(&task->base, BT_ERR_MAGNET_TAKEOVER);
        return true;
    }
    if (task->magnet == nullptr) return task->torrent == nullptr;  // taken over: the BT update runs
    if (task->base.state != TASK_STATE_RUNNING) return true;
    // Preset, so that a status call that writes nothing reads as a fetch still under way.
    u32 status = BM_STATUS_FETCHING;
    bm_get_task_status(task->magnet, &status);
    if (status == BM_STATUS_FAILED) {
        dt_failure_exit(&task->base, BT_ERR_MAGNET_FAILED);
        bm_destory_task(task->magnet);
        task->magnet = nullptr;
    } else if (status == BM_STATUS_TORRENT_READY) {
        if (task->magnet->torrent_only)
            finish_torrent_only(task);
        else
            *ret = take_over(task);
    }
    return true;
}

void bt_magnet_release(BT_TASK* task) {
    bm_destory_task(task->magnet);
    task->magnet = nullptr;
}

// The name belongs to the fetch, so it must not be used after the fetch is destroyed. Null once
// the magnet is gone, and for links whose files are wanted too.
const char* bt_magnet_seed_name(BT_TASK* task) {
    if (task == nullptr || task->magnet == nullptr || !task->magnet->torrent_only) return nullptr;
    return task->magnet->data_manager.torrent_name;
}

// Answers 1 or -1, never 0. After the take-over the fetch is gone, and the presence of the parsed
// torrent proves that it was downloaded.
int bt_magnet_seed_downloaded(BT_TASK* task) {
    if (task == nullptr || !task->magnet_flag || task->takeover_failed) return -1;
    if (task->magnet == nullptr) return task->torrent != nullptr ? 1 : -1;
    return task->magnet->status == BM_STATUS_TORRENT_READY ? 1 : -1;
}
