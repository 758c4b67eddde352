// The BitTorrent task's life: module start, create from a torrent, start, stop, delete, the
// one-second update with its sub-file snapshot, the data manager's calls into the task and the
// engine API's reads. The source queries are bt_task_query.cpp. Engine thread only, except
// bt_get_file_info.
#include "engine/task/bt_task.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "engine/bt/bt_pipe.h"
#include "engine/bt/bt_pipe_reader.h"
#include "engine/bt/bt_upload_calls.h"
#include "engine/connect/connect_manager_query.h"
#include "engine/data/engine_errors.h"
#include "engine/hub/reporter_embed.h"
#include "engine/hub/reporter_records.h"
#include "engine/hub/reporter_stat.h"
#include "engine/p2p/upload_manager.h"
#include "engine/task/bt_magnet_task.h"
#include "engine/task/bt_task_accelerate.h"
#include "engine/task/bt_task_query.h"
#include "engine/task/task_manager.h"
#include "platform/cid.h"
#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/dir.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "platform/thread.h"

namespace {

// The first four values are bits of a task's made field. build_parts sets a part's bit once that
// part is up, so unwind and bt_delete_task tear down just what exists. kDataManagerClosing joins
// kMadeDataManager rather than replacing it, and the close notice clears the two together. The
// last two values are plain limits, not bits.
enum : u32 {
    kMadeConnectManager = 1u << 0,
    kMadeDataManager = 1u << 1,
    kMadeDispatcher = 1u << 2,
    kDataManagerClosing = 1u << 3,  // its close notice is on its way
    kPathMax = 5112,
    kPoolDeleteTries = 100,
};

LIST g_made;  // BT_TASK*, every task alive: callbacks and timers name only these
bool g_ready = false;
bool g_kind_registered = false;
u32 g_live_tasks = 0;

// Compares addresses and never reads through task, so a pointer whose task is already gone can be
// asked about. With g_ready false the loop does not run, because the list head is not set up
// before the module starts.
LIST_NODE* made_node(const BT_TASK* task) {
    for (LIST_NODE* n = g_made.next; g_ready && n != &g_made; n = n->next)
        if (n->element == task) return n;
    return nullptr;
}


const u8* info_hash(BT_TASK* task) {
    const u8* hash = nullptr;
    tp_get_file_info_hash(task->torrent, &hash);
    return hash;
}

// A magnet task has no torrent (nor data manager) until its fetch is taken over.
bool has_torrent(const BT_TASK* task) { return task != nullptr && task->torrent != nullptr && !task->takeover_failed; }

// ---- the kind's operations ----

int kind_create(const void* record, TASK** out) {
    BT_TASK* task = nullptr;
    // A failed create can still hand back a task. That happens when its files are still closing,
    // so *out is filled from task and not from ret.
    const int ret = bt_create_and_init_task(static_cast<const BT_CREATE_PARAM*>(record), &task);
    *out = task != nullptr ? &task->base : nullptr;
    return ret;
}
int kind_start(TASK* task) { return bt_start_task(bt_task_of(task)); }
int kind_stop(TASK* task) { return bt_stop_task(bt_task_of(task)); }
int kind_remove(TASK* task) { return bt_delete_task(bt_task_of(task)); }
int kind_update(TASK* task) { return bt_update_info(bt_task_of(task)); }
// While the magnet sub-task exists it takes the tick, since the data manager may not be built yet.
// A task with neither a magnet sub-task nor a usable torrent, or one that is no longer listed, has
// nothing to do and reports success.
int kind_on_time(TASK* task) {
    BT_TASK* t = bt_task_of(task);
    if (t != nullptr && t->magnet != nullptr) return bm_on_time(t->magnet);
    return has_torrent(t) ? bdm_on_time(&t->data_manager) : SUCCESS;
}
int kind_has_gcid(TASK* task, const u8* gcid, int) { return bt_is_task_exist_by_gcid(task, gcid); }
int kind_created(TASK* task) {
    BT_TASK* t = bt_task_of(task);
    if (!has_torrent(t) || t->magnet != nullptr) return SUCCESS;  // a magnet task joins the pool at its take-over
    // The source carries pointers to the task's board and snapshot, not copies. From here on the
    // pool names memory the task owns, which is why release_snapshot takes the entry out before
    // freeing either one.
    TM_BT_POOL_SOURCE source{};
    bt_get_file_info_pool(t, &source);
    return tm_add_bt_file_info_to_pool(&source);
}

const TM_TASK_KIND_OPS kKindOps = {kind_create,   kind_start, kind_stop, kind_remove, kind_update, kind_on_time,
                                   kind_has_gcid, nullptr,    nullptr,   kind_created};

// ---- reports ----

void fill_task_report(BT_TASK* task, EMB_BT_TASK* out) {
    // The record borrows from the task: the task pointer, the info-hash and the title are not
    // copied, so it must be used up before the task can be freed. The callers here keep it on the
    // stack for one report call. The torrent must be parsed already.
    memset(out, 0, sizeof *out);
    out->task = task;
    out->task_kind = task->base.kind;
    out->state = task->base.state;
    out->failure_code = task->base.failure_code;
    out->percent = task->base.percent;
    out->start_time = task->base.start_time;
    out->last_running_time = task->base.last_running_time;
    out->info_hash = info_hash(task);
    char* title = nullptr;
    if (tp_get_seed_title_name(task->torrent, &title) == SUCCESS && title != nullptr) {
        out->title = title;
        out->title_length = static_cast<u32>(strlen(title));
    }
    out->file_count = tp_get_seed_file_num(task->torrent);
    out->total_size = tp_get_file_total_size(task->torrent);
    out->piece_size = static_cast<u32>(tp_get_piece_size(task->torrent));
    bdm_get_dl_bytes(&task->data_manager, &out->server_bytes, &out->p2p_peer_bytes, &out->vip_peer_bytes,
                     &out->bt_peer_bytes);
    out->streaming_mode = static_cast<u32>(bdm_is_vod_mode(&task->data_manager));
    bt_get_accel_hub_stats(task, out->hub_stats);
}

void fill_file_report(BT_TASK* task, const BT_FILE_INFO* file, EMB_BT_FILE* out) {
    memset(out, 0, sizeof *out);
    BT_DATA_MANAGER* dm = &task->data_manager;
    const u32 index = file->file_index;
    out->file_index = index;
    TORRENT_FILE_INFO* info = nullptr;
    // A failed lookup leaves the offset at the 0 set by the memset, and the rest of the record is
    // still filled.
    if (tp_get_file_info(task->torrent, index, &info) == SUCCESS) out->offset = info->offset;
    out->size = file->size;
    out->name = file->name;
    out->name_length = file->name_len;
    // An id counts as known when its getter returns exactly 1. Any other return gives a flag of 0,
    // and whoever reads the record has to go by the flag and not by the twenty bytes beside it.
    out->ids.cid_valid = bdm_get_cid(dm, index, out->ids.cid) == 1 ? 1 : 0;
    out->ids.calc_gcid_valid = bdm_get_calc_gcid(dm, index, out->ids.calc_gcid) == 1 ? 1 : 0;
    out->ids.shub_gcid_valid = bdm_get_shub_gcid(dm, index, out->ids.shub_gcid) == 1 ? 1 : 0;
    out->download_time = bdm_get_file_download_time(dm, index);
    bdm_get_sub_file_dl_bytes(dm, index, &out->server_bytes, &out->p2p_peer_bytes, &out->vip_peer_bytes, nullptr,
                              &out->bt_peer_bytes);
    bdm_get_file_err_code(dm, index, &out->error_code);
    out->percent = bdm_get_sub_file_percent(dm, index);
    bdm_get_file_status(dm, index, &out->file_status);
    out->waits_success_close = static_cast<u32>(bdm_is_waited_success_close_file(dm, index));
    out->file_report = bdm_get_report_para(dm, index);
    out->block_size = bdm_get_file_block_size(dm, index);
    u8* hashes = nullptr;
    u32 count = 0;
    // The block hashes are handed on as a pointer without a copy, so they are good for the report
    // call that follows and should not be kept. Without them the pointer and count stay zero from
    // the memset.
    if (bdm_get_bcids(dm, index, &count, &hashes) == 1) {
        out->blocks.hashes = hashes;
        out->blocks.count = count;
    }
}

// A finished sub-file is offered for sharing: the ids are needed, and the path must fit.
int add_record_to_upload_manager(BT_TASK* task, const BT_FILE_INFO* file) {
    // A file below the sharing minimum is skipped as a success, before its ids are asked for, so a
    // small file without ids is not an error.
    if (file->size < BT_TASK_SHARE_MIN_SIZE) return SUCCESS;
    BT_DATA_MANAGER* dm = &task->data_manager;
    u8 cid[20], gcid[20];
    if (bdm_get_cid(dm, file->file_index, cid) != 1) return BT_ERR_NO_CID;
    // The computed GCID is preferred here and the hub's is the fallback, because the record
    // describes the bytes on disk. sub_file_gcid asks in the opposite order.
    if (bdm_get_calc_gcid(dm, file->file_index, gcid) != 1 &&
        bdm_get_shub_gcid(dm, file->file_index, gcid) != 1)
        return BT_ERR_NO_GCID;
    char* data_path = nullptr;
    u32 data_len = 0;
    bdm_get_data_path(dm, &data_path, &data_len);
    TORRENT_FILE_INFO* info = nullptr;
    int ret = tp_get_file_info(task->torrent, file->file_index, &info);
    if (ret != SUCCESS) return ret;
    // The sum is widened to 64 bits before adding, so long parts cannot wrap round. The 1 stands
    // for the slash after the folder and is counted even when there is no folder. With a data path
    // of 10, a folder of 4 and a name of 8, the sum is 23, which is the exact length of the path.
    if (static_cast<u64>(data_len) + info->dir_len + 1 + info->name_len > BT_TASK_SAVE_PATH_MAX - 1) return BT_ERR_BAD_PATH;
    char path[BT_TASK_SAVE_PATH_MAX + 2];
    snprintf(path, sizeof path, "%.*s%s%s%s", static_cast<int>(data_len), data_path, info->dir,
             info->dir_len != 0 ? "/" : "", info->name);
    return bt_upload_add_record(file->size, cid, gcid, 0, path);
}

// ---- the data manager's calls ----

// The task's and the sub-file's report records for a call about one sub-file.
int fill_reports(TASK* base, u32 index, BT_TASK** task, BT_FILE_INFO** file, EMB_BT_TASK* report,
                 EMB_BT_FILE* file_report) {
    *task = bt_task_of(base);
    // The lookup through bt_task_of comes first because the data manager passes a bare TASK
    // pointer. The reports are built after both the task and the sub-file are found, so on an
    // error return the two records are left unset and must not be sent.
    if (*task == nullptr) return BT_ERR_NULL_TASK;
    *file = bt_find_file_info(*task, index);
    if (*file == nullptr) return BT_ERR_BAD_INDEX;
    fill_task_report(*task, report);
    fill_file_report(*task, *file, file_report);
    return SUCCESS;
}

int report_single_file(TASK* base, u32 index, int result) {
    BT_TASK* task = nullptr;
    BT_FILE_INFO* file = nullptr;
    EMB_BT_TASK report;
    EMB_BT_FILE file_report;
    const int ret = fill_reports(base, index, &task, &file, &report, &file_report);
    if (ret != SUCCESS) return ret;
    // A failed sub-file sends the failure report and nothing else. The resource insert, the
    // statistics and the sharing below are for a finished file.
    if (result != SUCCESS) return emb_reporter_bt_file_download_fail(&report, &file_report);
    // The file is offered to the hub as a new resource just when the hub gave no answer for it.
    if (!file->hub_answered) reporter_bt_insert_res(&report, &file_report);
    reporter_bt_download_stat(&report, &file_report);
    // The result is dropped on purpose of the flow: a file that has no ids yet or whose path is
    // too long is simply not shared, and its download statistics still go out.
    add_record_to_upload_manager(task, file);
    return emb_reporter_bt_file_download_stat(&report, &file_report);
}

int query_hub_for_single_file(TASK* base, u32 index) {
    BT_TASK* task = bt_task_of(base);
    if (task == nullptr) return BT_ERR_NULL_TASK;
    BT_FILE_INFO* file = bt_find_file_info(task, index);
    if (file == nullptr) return BT_ERR_BAD_INDEX;
    // A query under way is not doubled, and one that failed is not tried again from here. Both
    // cases return success, so the data manager sees no error and can call this repeatedly.
    if (file->query_state == BT_QUERY_RUNNING || file->query_state == BT_QUERY_FAILED) return SUCCESS;
    return bt_start_query_hub_for_single_file(task, file);
}

int notify_report_task_success(TASK* base) {
    BT_TASK* task = bt_task_of(base);
    if (task == nullptr) return BT_ERR_NULL_TASK;
    EMB_BT_TASK report;
    fill_task_report(task, &report);
    reporter_bt_task_download_stat(&report);
    return emb_reporter_bt_task_download_stat(&report);
}

int notify_have_piece(TASK* base, u32 piece) {
    BT_TASK* task = bt_task_of(base);
    return task != nullptr ? cm_notify_have_piece(&task->connect_manager, piece) : BT_ERR_NULL_TASK;
}

int update_pipe_can_download_range(TASK* base) {
    BT_TASK* task = bt_task_of(base);
    return task != nullptr ? cm_update_pipe_can_download_range(&task->connect_manager) : BT_ERR_NULL_TASK;
}

void free_task(BT_TASK* task);
int delete_tmp_files(BT_TASK* task);

int notify_file_closing_result_event(TASK* base) {
    BT_TASK* task = bt_task_of(base);
    if (task == nullptr) return BT_ERR_NULL_TASK;
    write_urgent_to_file("bt_notify_file_closing_result_event:_task_id=%u,need_remove_tmp_file=%d", base->task_id,
                         static_cast<int>(base->remove_tmp_file));
    // The files are closed now, so both data manager bits go. A later bt_delete_task on a kept
    // record then finds no close to wait for and frees the task at once.
    task->made &= ~(kMadeDataManager | kDataManagerClosing);
    // A failed take-over keeps its listed record until the task is deleted.
    if (task->takeover_failed && !task->deleting) return SUCCESS;
    // The temp files are removed after the close and before free_task, since building their paths
    // needs the sub-file array and the torrent. A failed take-over deletes none.
    if (base->remove_tmp_file == 1 && !task->takeover_failed) delete_tmp_files(task);
    // base is the first part of the task, so after this call neither pointer may be used. The
    // signal that follows takes no argument for that reason, and it comes last so that a waiter
    // wakes to find the task already gone.
    free_task(task);
    tm_signal_sevent_handle();
    return SUCCESS;
}

int report_sub_file_stop(TASK* base, u32 index) {
    // A stop reported by the data manager has no playback behind it, so it goes out with zeroed
    // play statistics and streaming off.
    VOD_PLAY_STATS play{};
    return bt_report_sub_file_stop(base, index, &play, 0);
}

BT_DATA_MANAGER* data_manager_of(TASK* base) {
    BT_TASK* task = bt_task_of(base);
    return task != nullptr ? &task->data_manager : nullptr;
}

const BDM_TASK_CALLS kDmCalls = {report_single_file,
                                 query_hub_for_single_file,
                                 notify_report_task_success,
                                 notify_have_piece,
                                 update_pipe_can_download_range,
                                 notify_file_closing_result_event,
                                 report_sub_file_stop,
                                 nullptr,
                                 data_manager_of};

int tracker_sink(RES_QUERY_REQUESTER* requester, u32 address, u16 port, void*) {
    return bt_add_bt_peer_resource(requester, address, port);
}
int dht_sink(void* owner, u32 address, u16 port) {
    // The DHT hands back the untyped owner it was given when the search began. It is cast without
    // a check, so a search that reports to this sink must have been started with a
    // RES_QUERY_REQUESTER as its owner.
    return bt_add_bt_peer_resource(static_cast<RES_QUERY_REQUESTER*>(owner), address, port);
}

// ---- building ----

// Readers on other threads reach the snapshot through the task manager's pool: the entry leaves
// the pool before the board and the array go. A pool a reader keeps busy is asked again.
void release_snapshot(BT_TASK* task) {
    if (task->board == nullptr && task->snapshot == nullptr) return;
    // A task whose id is still 0 is taken never to have entered the pool, as when its creation
    // failed, so its board and array can go without asking the pool.
    if (task->base.task_id != 0) {
        int ret = ERR_SHARE_BOARD_BUSY;
        // ret starts as busy so that the first attempt is made. After that, a busy pool is asked
        // up to 100 times with a short sleep after each refusal, and the engine thread waits here
        // meanwhile. Another error ends the loop at once.
        for (u32 i = 0; i < kPoolDeleteTries && ret == ERR_SHARE_BOARD_BUSY; i++) {
            ret = tm_delete_bt_file_info_to_pool(task->base.task_id);
            if (ret == ERR_SHARE_BOARD_BUSY) yb_sleep(1);
        }
        if (ret != SUCCESS) return;  // kept rather than freed under a reader
    }
    if (task->board != nullptr) uninit_customed_rw_sharebrd(task->board);
    task->board = nullptr;
    yb_free(task->snapshot);
    task->snapshot = nullptr;
}

void free_task(BT_TASK* task) {
    // Leaving g_made comes first: from then on bt_task_of and bt_task_is_live reject the pointer.
    // The dispatcher, connect manager and data manager are not touched here, so the caller must
    // have shut them down, or never have built them.
    LIST_NODE* node = made_node(task);
    if (node != nullptr) list_erase(&g_made, node);
    release_snapshot(task);
    yb_free(task->files);
    yb_free(task->wanted);
    // The loop owns what it pops and frees it. It ends on an empty list and also on a null
    // element.
    void* element = nullptr;
    while (list_pop(&task->hub_queries, &element) == SUCCESS && element != nullptr) yb_free(element);
    tp_destroy(task->torrent);
    yb_free(task);
    g_live_tasks--;
}

// 15364 for an index twice, past the torrent's files, or a list empty or longer than the torrent's.
int check_indexes(const BT_CREATE_PARAM* param, u32 torrent_files) {
    // Refusing a count above the torrent's own also bounds the pairwise duplicate search below.
    if (param->file_count == 0 || param->file_count > torrent_files) return BT_ERR_BAD_INDEX;
    for (u32 i = 0; i < param->file_count; i++) {
        // For a torrent of 3 files, the list 0, 3 is refused because indexes end at 2. The list 0,
        // 2, 2 is refused at i = 2, where j = 1 holds the same index.
        if (param->file_indexes[i] >= torrent_files) return BT_ERR_BAD_INDEX;
        for (u32 j = 0; j < i; j++)
            if (param->file_indexes[j] == param->file_indexes[i]) return BT_ERR_BAD_INDEX;
    }
    return SUCCESS;
}

bool info_hash_taken(BT_TASK* task) {
    const u8* mine = info_hash(task);
    for (LIST_NODE* n = g_made.next; n != &g_made; n = n->next) {
        auto* other = static_cast<BT_TASK*>(n->element);
        // A task being deleted no longer holds its info-hash, so the same torrent can be added
        // again while the old files are still closing. Magnet tasks do not hold one either, and a
        // task without a torrent has no hash to compare.
        if (other != task && !other->deleting && !other->magnet_flag && other->torrent != nullptr &&
            memcmp(info_hash(other), mine, 20) == 0)
            return true;
    }
    return false;
}

int init_file_infos(BT_TASK* task, const BT_CREATE_PARAM* param) {
    const u32 count = param->file_count;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(BT_FILE_INFO) * count, &block);
    if (ret != SUCCESS) return ret;
    // Each block is stored in the task as soon as it is allocated. The early returns below can
    // then leave without freeing anything, because free_task releases whatever the task holds.
    task->files = static_cast<BT_FILE_INFO*>(block);
    memset(task->files, 0, sizeof(BT_FILE_INFO) * count);
    ret = yb_malloc(sizeof(u32) * count, &block);
    if (ret != SUCCESS) return ret;
    task->wanted = static_cast<u32*>(block);
    memcpy(task->wanted, param->file_indexes, sizeof(u32) * count);
    for (u32 i = 0; i < count; i++) task->files[i].file_index = param->file_indexes[i];
    // Two orders are kept. wanted stays in the caller's order for the data manager, while files is
    // sorted by index. The snapshot copies the sorted order, and the binary search in
    // bt_get_file_info depends on it.
    std::sort(task->files, task->files + count,
              [](const BT_FILE_INFO& a, const BT_FILE_INFO& b) { return a.file_index < b.file_index; });
    task->file_count = count;
    int min_kib = 0;
    settings_get_int_item("bt.min_bt_accelerate_file_size", &min_kib);
    // A negative setting counts as 0. Without this the cast to u64 below would turn it into a huge
    // minimum and rule out acceleration for ordinary files.
    if (min_kib < 0) min_kib = 0;
    task->base.file_size = 0;
    for (u32 i = 0; i < count; i++) {
        BT_FILE_INFO* file = &task->files[i];
        TORRENT_FILE_INFO* info = nullptr;
        ret = tp_get_file_info(task->torrent, file->file_index, &info);
        if (ret != SUCCESS) return ret;
        // The name is borrowed from the torrent's record and not copied, so the sub-file array
        // must not outlive the torrent. free_task frees the array before it destroys the torrent.
        file->name = info->name;
        file->name_len = info->name_len;
        file->size = info->size;
        // Marks the entry for publishing, so the first update writes it to the snapshot even if
        // the file is still waiting.
        file->changed = 1;
        // The file has to be larger than the minimum, not equal to it. With a setting of 1024 the
        // limit is 1,048,576 bytes: a file of that size is not eligible and one of 1,048,577 bytes
        // is. With the setting at 0, just empty files are left out.
        if (file->size <= static_cast<u64>(min_kib) * 1024) file->accel_state = BT_ACCEL_NOT_ELIGIBLE;
        // The task's size is the sum of the chosen files, which can be less than the torrent's
        // total.
        task->base.file_size += file->size;
    }
    return SUCCESS;
}

int init_snapshot(BT_TASK* task) {
    void* block = nullptr;
    int ret = yb_malloc(sizeof(BT_SUB_FILE_INFO) * task->file_count, &block);
    if (ret != SUCCESS) return ret;
    task->snapshot = static_cast<BT_SUB_FILE_INFO*>(block);
    memset(task->snapshot, 0, sizeof(BT_SUB_FILE_INFO) * task->file_count);
    // Entry i of the snapshot always describes files[i]; write_snapshot_entry relies on the shared
    // position. Index and size are filled before the board is made, so a reader that arrives
    // before the first update finds valid indexes to search.
    for (u32 i = 0; i < task->file_count; i++) {
        task->snapshot[i].file_index = task->files[i].file_index;
        task->snapshot[i].file_size = task->files[i].size;
    }
    return init_customed_rw_sharebrd(task->snapshot, &task->board);
}

int build_parts(BT_TASK* task, const BT_CREATE_PARAM* param) {
    // The connect manager is given the data manager's address before bdm_init_struct has run on
    // it, so it may hold the pointer but has nothing to ask of it yet. The dispatcher comes last
    // because it is built from the other two.
    int ret = cm_init_bt_connect_manager(&task->connect_manager, &task->data_manager, bdm_can_abandon_resource);
    if (ret != SUCCESS) return ret;
    // The bit is set right after the step succeeds. If a later step fails, unwind undoes this part
    // and skips the ones never reached.
    task->made |= kMadeConnectManager;
    task->connect_manager.task = &task->base;
    task->base.connect_manager = &task->connect_manager;
    ret = bdm_init_struct(&task->data_manager, &task->base, task->torrent, task->wanted, task->file_count,
                          param->save_path, static_cast<u32>(strlen(param->save_path)));
    if (ret != SUCCESS) return ret;
    task->made |= kMadeDataManager;
    DISPATCHER_DATA_INTERFACE data;
    ret = bdm_get_dispatcher_data_info(&task->data_manager, &data);
    if (ret == SUCCESS) ret = ds_init_dispatcher(&task->dispatcher, &data, &task->connect_manager);
    if (ret != SUCCESS) return ret;
    task->made |= kMadeDispatcher;
    task->base.dispatcher = &task->dispatcher;
    return SUCCESS;
}

// Undoes a failed init. true when the data manager closes its files first (its close notice
// follows).
bool unwind(BT_TASK* task) {
    release_snapshot(task);
    // The list was obtained from the torrent, so the pointer is dropped here and nothing is freed.
    task->trackers = nullptr;
    // Parts go in the reverse of the order they were built: the dispatcher uses the connect
    // manager and the data manager, and the connect manager points at the data manager.
    if (task->made & kMadeDispatcher) ds_unit_dispatcher(&task->dispatcher);
    if (task->made & kMadeConnectManager) cm_uninit_bt_connect_manager(&task->connect_manager);
    task->made &= ~(kMadeDispatcher | kMadeConnectManager);
    task->base.connect_manager = nullptr;
    task->base.dispatcher = nullptr;
    // Success here means that a close has begun and a notice will follow, so kMadeDataManager
    // stays set and the task must stay alive. Any other result means there is nothing to wait for,
    // and the caller may free the task at once.
    if ((task->made & kMadeDataManager) && bdm_uninit_struct(&task->data_manager) == SUCCESS) {
        task->made |= kDataManagerClosing;
        return true;
    }
    task->made &= ~kMadeDataManager;
    return false;
}

int sub_file_path(BT_TASK* task, const BT_FILE_INFO* file, char* out, u32 size) {
    char* data_path = nullptr;
    u32 data_len = 0;
    int ret = bdm_get_data_path(&task->data_manager, &data_path, &data_len);
    if (ret != SUCCESS) return ret;
    TORRENT_FILE_INFO* info = nullptr;
    ret = tp_get_file_info(task->torrent, file->file_index, &info);
    if (ret != SUCCESS) return ret;
    const int n = snprintf(out, size, "%.*s%s%s%s", static_cast<int>(data_len), data_path, info->dir,
                           info->dir_len != 0 ? "/" : "", info->name);
    // snprintf returns the length the whole path needs, even when it was cut. With a size of 10, a
    // path of 10 characters gives n = 10 and is refused because the terminator has no room; 9
    // characters fit.
    return n > 0 && static_cast<u32>(n) < size ? static_cast<int>(SUCCESS) : static_cast<int>(ERR_BUFFER_TOO_SMALL);
}

int delete_tmp_files(BT_TASK* task) {
    for (u32 i = 0; i < task->file_count; i++) {
        // The path may take kPathMax bytes, and the 16 extra bytes hold the suffixes. The longest
        // path is 5,111 characters, and ".qd.cfg" with its terminator adds 8, making 5,119 of the
        // 5,128 bytes.
        char path[kPathMax + 16];
        const int ret = sub_file_path(task, &task->files[i], path, kPathMax);
        if (ret != SUCCESS) return ret;
        // The sub-file itself is deleted as well as its two companions. Results are ignored, so a
        // file that was never created does not stop the rest, whereas a path that cannot be built
        // ends the whole pass above.
        yb_delete_file(path);
        const size_t length = strlen(path);
        snprintf(path + length, sizeof path - length, ".qd");
        yb_delete_file(path);
        // Written at the same offset as before, so ".qd.cfg" replaces ".qd" instead of following
        // it.
        snprintf(path + length, sizeof path - length, ".qd.cfg");
        yb_delete_file(path);
        // Cuts the suffix off again so that the search for the last slash works on the plain path.
        // A folder is removed just for a file that has one inside the torrent; for a file at the
        // top the parent is the user's save directory, which must stay.
        path[length] = '\0';
        char* slash = strrchr(path, '/');
        TORRENT_FILE_INFO* info = nullptr;
        if (slash != nullptr && tp_get_file_info(task->torrent, task->files[i].file_index, &info) == SUCCESS &&
            info->dir_len != 0) {
            *slash = '\0';
            yb_rmdir(path);
        }
    }
    return SUCCESS;
}

// ---- the update ----

// An accelerated sub-file that receives data keeps its sub connect manager busy; one that ended
// has its acceleration stopped.
int update_accelerated_file(BT_TASK* task, BT_FILE_INFO* file) {
    if (file->accel == nullptr) return SUCCESS;
    if (file->state == BT_SUB_FILE_DOWNLOADING) {
        if (bdm_is_file_info_opening(&task->data_manager, file->file_index) == 1 && file->downloaded != 0)
            cm_set_not_idle_status(&task->connect_manager, static_cast<i32>(file->file_index));
        return SUCCESS;
    }
    if (file->state == BT_SUB_FILE_SUCCESS || file->state == BT_SUB_FILE_FAILED)
        return bt_stop_accelerate(task, file->file_index);
    return SUCCESS;
}

u32 map_status(u32 status, u32* failure) {
    *failure = 0;
    // A code with no case of its own is taken as a failure and becomes the failure code. For
    // example, 131 gives the failed state with failure 131, while 150 gives play complete with
    // failure 0.
    switch (status) {
        case BDM_STATUS_DOWNLOADING: return TASK_STATE_RUNNING;
        case BDM_STATUS_SUCCESS: return TASK_STATE_SUCCESS;
        case 150: return TASK_STATE_PLAY_COMPLETE;
        default: *failure = status; return TASK_STATE_FAILED;
    }
}

void write_snapshot_entry(BT_TASK* task, BT_FILE_INFO* file, u32 position) {
    void* data = nullptr;
    if (cus_rws_begin_write_data(task->board, &data) != SUCCESS) return;  // a reader: next second
    BT_SUB_FILE_INFO* entry = &task->snapshot[position];
    entry->file_index = file->file_index;
    entry->file_size = file->size;
    entry->downloaded_size = file->downloaded;
    entry->written_size = file->written;
    entry->percent = file->percent;
    entry->state = file->state;
    entry->query_state = file->query_state;
    entry->error_code = file->error_code;
    entry->hub_answered = file->hub_answered;
    entry->accel_state = file->accel_state;
    cus_rws_end_write_data(task->board);
    // A downloading file stays marked, so its entry is rewritten on each update. In another state
    // it is written once and then left alone. The early return above skips this line, so an entry
    // that a reader blocked is still marked and gets written later.
    if (file->state != BT_SUB_FILE_DOWNLOADING) file->changed = 0;
}

}  // namespace

// ---- module ----

namespace {

// BitTorrent's upload side: peer pipes register with the upload manager, which chokes them and
// reads their blocks through the data manager.
int choke_bt_peer(DATA_PIPE* pipe, int choke) { return bt_pipe_choke_remote(pipe, choke == 1 ? 1 : 0); }
const ULM_PIPE_HOOKS kBtPipeHooks = {choke_bt_peer, nullptr, nullptr};
const UFM_BT_READ_OPS kBtReads = {bdm_bt_pipe_read_data_buffer, bdm_bt_pipe_clear_read_data_buffer};
const BT_UPLOAD_CALLS kBtUploadCalls = {ulm_add_pipe_by_info_hash, ulm_remove_pipe, ulm_bt_pipe_read_data,
                                        ulm_cancel_read_data, ulm_add_record};

// Joining and leaving go through the same three registrations, with null taking each one out. A
// hook added to one side is therefore removed on the other without separate code.
void join_upload_side(bool join) {
    ulm_register_pipe_hooks(PIPE_TYPE_BT, join ? &kBtPipeHooks : nullptr);
    ufm_register_bt_read_ops(join ? &kBtReads : nullptr);
    bt_set_upload_calls(join ? &kBtUploadCalls : nullptr);
}

}  // namespace

int bt_task_module_init(void) {
    // The list head has to be valid before g_ready lets made_node walk it. Both come before the
    // callbacks are registered, since these look tasks up in the list.
    list_init(&g_made);
    g_ready = true;
    // A kind a test has put in place of this one keeps its place.
    g_kind_registered = tm_get_task_kind_ops(TASK_KIND_BT) == nullptr;
    if (g_kind_registered) tm_set_task_kind_ops(TASK_KIND_BT, &kKindOps);
    bdm_set_task_calls(&kDmCalls);
    res_query_register_add_bt_res_handler(tracker_sink);
    res_query_register_dht_res_handler(dht_sink);
    join_upload_side(true);
    bm_module_init();
    return SUCCESS;
}

int bt_task_module_uninit(void) {
    // The magnet part goes first and the task callbacks are withdrawn before the list is cleared,
    // so no registered call is left to search it.
    bm_module_uninit();
    join_upload_side(false);
    res_query_register_dht_res_handler(nullptr);
    res_query_register_add_bt_res_handler(nullptr);
    bdm_set_task_calls(nullptr);
    if (g_kind_registered) tm_set_task_kind_ops(TASK_KIND_BT, nullptr);
    g_kind_registered = false;
    list_clear(&g_made);
    // No task is freed here. One that is still alive can no longer be found through bt_task_of,
    // and g_live_tasks goes on counting it.
    g_ready = false;
    return SUCCESS;
}

u32 bt_live_task_count(void) { return g_live_tasks; }

BT_TASK* bt_task_of(TASK* task) {
    if (task == nullptr || task->kind != TASK_KIND_BT) return nullptr;
    // The cast relies on the TASK being the first member of BT_TASK. The kind is read before the
    // list is searched, so the pointer must still be readable; for one that may be stale,
    // bt_task_is_live compares addresses alone.
    auto* bt = reinterpret_cast<BT_TASK*>(task);
    return made_node(bt) != nullptr ? bt : nullptr;
}

bool bt_task_is_live(const BT_TASK* task) { return task != nullptr && made_node(task) != nullptr; }

// ---- life ----

int bt_create_and_init_task(const BT_CREATE_PARAM* param, BT_TASK** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (param == nullptr || param->save_path == nullptr || !g_ready) return ERR_INVALID_ARGUMENT;
    if (yb_dir_exist(param->save_path) != 1) return BT_ERR_BAD_PATH;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(BT_TASK), &block);
    if (ret != SUCCESS) return ret;
    auto* task = static_cast<BT_TASK*>(block);
    // Zeroing is what makes a half-built task safe to take apart: pointers not yet set are null,
    // and made has no bits, so unwind skips parts that were never built.
    memset(task, 0, sizeof *task);
    g_live_tasks++;
    list_init(&task->hub_queries);
    // The task is listed before it is initialised because bt_task_of rejects whatever is not in
    // g_made, and the parts built below can call back with this task.
    ret = list_push(&g_made, task);
    if (ret != SUCCESS) {
        yb_free(task);
        g_live_tasks--;
        return ret;
    }
    init_task(&task->base, TASK_KIND_BT);
    task->base.manager_id = -1;
    task->requester.task = &task->base;
    task->requester.file_index = -1;
    u32 closing = 0;
    // A magnet link takes precedence over a seed path. Just the torrent branch needs the seed path
    // and the index list, so they are checked there.
    if (param->magnet_link != nullptr) {
        ret = bt_init_magnet_task(param, task);
    } else {
        if (param->seed_path == nullptr || param->file_indexes == nullptr) ret = ERR_INVALID_ARGUMENT;
        if (ret == SUCCESS) ret = bt_init_task(task, param, &closing);
    }
    if (ret != SUCCESS) {
        // The close frees a task whose files are closing and wakes the caller.
        task->deleting = 1;
        // An error with *out set means the task still exists and the close notice will free it;
        // the caller must wait and not delete it. An error with *out null means it is already
        // gone.
        if (closing)
            *out = task;
        else
            free_task(task);
        return ret;
    }
    *out = task;
    return SUCCESS;
}

int bt_init_task(BT_TASK* task, const BT_CREATE_PARAM* param, u32* closing) {
    *closing = 0;
    // The steps depend on each other: the index check needs the parsed file count, the duplicate
    // check needs the info-hash, the snapshot copies the sorted files, and build_parts hands on
    // the wanted list. After a failure the remaining steps are skipped and ret keeps the first
    // error.
    int ret = tp_create(&task->torrent, param->switch_mode);
    if (ret == SUCCESS) ret = tp_task_parse_seed(task->torrent, param->seed_path);
    if (ret == SUCCESS) ret = check_indexes(param, tp_get_seed_file_num(task->torrent));
    // A magnet task may fetch what another task downloads already.
    if (ret == SUCCESS && !task->magnet_flag && info_hash_taken(task)) ret = BT_ERR_TASK_EXISTS;
    if (ret == SUCCESS) ret = init_file_infos(task, param);
    if (ret == SUCCESS) ret = init_snapshot(task);
    if (ret == SUCCESS) ret = tp_get_tracker_url(task->torrent, &task->trackers);
    if (ret == SUCCESS) ret = build_parts(task, param);
    if (ret != SUCCESS && unwind(task)) *closing = 1;
    return ret;
}


int bt_start_task(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    // Peers and the hubs' sources together: a torrent has no origin to stay with.
    task->base.source_use |= CM_SOURCE_USE_MULTIRES;
    if (!has_torrent(task)) {
        task->base.state = TASK_STATE_RUNNING;  // the magnet fetch runs on: the update takes it over
        return SUCCESS;
    }
    task->connect_manager.task = &task->base;
    // The results of the tracker and DHT starts are not looked at, so a task can run on its other
    // sources when one of these cannot begin. Just the clock and the dispatcher decide whether the
    // start succeeds.
    bt_start_res_query_bt_tracker(task);
    bt_start_res_query_dht(task);
    u32 now = 0;
    int ret = yb_time(&now);
    if (ret == SUCCESS) ret = ds_start_dispatcher(&task->dispatcher);
    if (ret != SUCCESS) {
        // The queries are already running when the dispatcher fails, so they are ended before the
        // task is marked as failed with the same error. The start time and the running state are
        // set further down and are not touched on this path.
        bt_stop_query_hub(task);
        bt_stop_res_query_bt_tracker(task);
        bt_stop_res_query_dht(task);
        dt_failure_exit(&task->base, static_cast<u32>(ret));
        return yb_pass_up(ret);
    }
    task->base.start_time = now;
    task->base.state = TASK_STATE_RUNNING;
    return SUCCESS;
}

int bt_stop_task(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    if (!has_torrent(task)) {
        task->base.state = TASK_STATE_STOPPED;
        return SUCCESS;
    }
    EMB_BT_TASK report;
    // The report is filled while the queries and the dispatcher are still active, before the calls
    // below end them.
    fill_task_report(task, &report);
    emb_reporter_bt_stop_task(&report);
    bt_stop_query_hub(task);
    bt_clear_accelerate(task);
    bt_stop_res_query_bt_tracker(task);
    bt_stop_res_query_dht(task);
    // Stopping leaves the dispatcher, the connect manager and the data manager built, with their
    // made bits set. Tearing them down is left to bt_delete_task.
    ds_stop_dispatcher(&task->dispatcher);
    task->base.state = TASK_STATE_STOPPED;
    return SUCCESS;
}

int bt_delete_task(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    write_urgent_to_file("bt_delete_task_wrap:_task_id=%u", task->base.task_id);
    if (task->magnet_flag) bt_magnet_release(task);
    if (task->torrent == nullptr) {  // a magnet task that never had its torrent taken over
        task->base.state = TASK_STATE_STOPPED;
        free_task(task);
        return SUCCESS;
    }
    // Set before anything is torn down. It releases the info-hash for a new task, hides the task
    // from GCID lookups, and lets the close notice of a failed take-over free the record instead
    // of keeping it.
    task->deleting = 1;
    // A task deleted before it was started still has its queries to end.
    bt_stop_query_hub(task);
    bt_clear_accelerate(task);
    bt_stop_res_query_bt_tracker(task);
    bt_stop_res_query_dht(task);
    // The snapshot stays readable until the files are closed: the pool still names it.
    task->trackers = nullptr;
    if (task->made & kMadeDispatcher) ds_unit_dispatcher(&task->dispatcher);
    if (task->made & kMadeConnectManager) cm_uninit_bt_connect_manager(&task->connect_manager);
    task->made &= ~(kMadeDispatcher | kMadeConnectManager);
    task->base.connect_manager = nullptr;
    task->base.dispatcher = nullptr;
    if (task->made & kDataManagerClosing) return KX_ERR_PENDING;  // a failed take-over's files still close
    // Pending means the task lives until its close notice, which frees it and signals the waiter.
    // Success means it has been freed already, so the pointer is dead when this function returns.
    // The check above keeps a data manager that is already closing from being shut down twice.
    if ((task->made & kMadeDataManager) && bdm_uninit_struct(&task->data_manager) == SUCCESS) return KX_ERR_PENDING;
    free_task(task);
    return SUCCESS;
}

int bt_update_info(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    int magnet_ret = SUCCESS;
    // A true return means the magnet side has dealt with this update, and its own result is passed
    // on. The code below needs the data manager and runs just when the answer is false.
    if (bt_magnet_update(task, &magnet_ret)) return magnet_ret;
    TASK* base = &task->base;
    if (base->state != TASK_STATE_RUNNING && base->state != TASK_STATE_PLAY_COMPLETE) return BT_ERR_TASK_STATE;
    BT_DATA_MANAGER* dm = &task->data_manager;
    u32 failure = 0;
    // The state may change to success or failure here, and the rest of the update still runs, so
    // the final sizes and sub-file states are published in the same pass.
    base->state = map_status(bdm_get_status_code(dm), &failure);
    base->failure_code = failure;
    base->percent = bdm_get_total_file_percent(dm);
    base->downloaded_bytes = bdm_get_total_file_download_data_size(dm);
    base->written_bytes = bdm_get_total_file_writed_data_size(dm);
    if (base->downloaded_bytes != 0) base->file_creation_state = 1;
    int ret = dt_update_task_info(base);
    if (ret != SUCCESS) return ret;
    // Task upload speed adds the sub connect managers' share, while the BitTorrent figure below
    // leaves it out. With 30 from the main manager and 20 from the sub managers, the two fields
    // read 50 and 30.
    base->upload_speed =
        cm_get_upload_speed(&task->connect_manager) + cm_get_sub_manager_upload_speed(&task->connect_manager);
    base->bt_download_speed = cm_get_task_bt_download_speed(&task->connect_manager);
    base->bt_upload_speed = cm_get_upload_speed(&task->connect_manager);
    ret = bt_update_file_info(task);
    // Acceleration is considered after the sub-file states are fresh, and just for a running task
    // with fewer than BT_ACCEL_MAX_FILES accelerated. It is asked for once per update, so files
    // join step by step.
    if (ret != SUCCESS || base->state != TASK_STATE_RUNNING || task->accelerated >= BT_ACCEL_MAX_FILES) return ret;
    return bt_start_next_accelerate(task);
}

int bt_update_file_info(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    BT_DATA_MANAGER* dm = &task->data_manager;
    for (u32 i = 0; i < task->file_count; i++) {
        BT_FILE_INFO* file = &task->files[i];
        // Success and failure are final: such a file is not read from the data manager again,
        // though its entry is still written if it is marked as changed.
        if (file->state != BT_SUB_FILE_SUCCESS && file->state != BT_SUB_FILE_FAILED) {
            u32 state = BT_SUB_FILE_WAITING;
            bdm_get_file_status(dm, file->file_index, &state);
            if (state != BT_SUB_FILE_WAITING) {
                file->state = state;
                // The data manager's code wins; without one the failed hub query's 131 stays shown.
                u32 code = 0;
                bdm_get_file_err_code(dm, file->file_index, &code);
                if (code != 0) file->error_code = code;
                file->percent = bdm_get_sub_file_percent(dm, file->file_index);
                file->downloaded = bdm_get_sub_file_download_data_size(dm, file->file_index);
                file->written = bdm_get_sub_file_writed_data_size(dm, file->file_index);
                file->changed = 1;
                const int ret = update_accelerated_file(task, file);
                // An error ends the pass before this file's entry is written. The file keeps its
                // changed mark, so nothing is lost for the next update.
                if (ret != SUCCESS) return ret;
            } else if (file->accel != nullptr) {
                // A file that the data manager reports as waiting should not hold an acceleration.
                // The state is set after the stop so that it replaces whatever the stop leaves
                // there.
                bt_stop_accelerate(task, file->file_index);
                file->accel_state = BT_ACCEL_NONE;
            }
        }
        if (file->changed && task->board != nullptr) write_snapshot_entry(task, file, i);
    }
    return SUCCESS;
}

// ---- reads ----

int bt_get_seed_title_name(TASK* base, char* buffer, u32 length) {
    BT_TASK* task = bt_task_of(base);
    if (task == nullptr || buffer == nullptr || length == 0) return BT_ERR_BAD_ARGUMENT;
    // The magnet side's name is asked for first, since a task still fetching has no torrent to
    // take a title from.
    char* title = bt_magnet_seed_name(task) != nullptr ? const_cast<char*>(bt_magnet_seed_name(task)) : nullptr;
    if (title == nullptr && (!has_torrent(task) || tp_get_seed_title_name(task->torrent, &title) != SUCCESS || title == nullptr))
        return -1;
    // Room for the terminator is always kept: a title as long as the buffer is cut by one.
    const size_t n = std::min<size_t>(strlen(title), length - 1);
    memcpy(buffer, title, n);
    buffer[n] = '\0';
    return SUCCESS;
}

int bt_get_tmp_file_path_name(TASK* base, char* dir_buffer, char* name_buffer) {
    BT_TASK* task = bt_task_of(base);
    if (task == nullptr || dir_buffer == nullptr || name_buffer == nullptr) return BT_ERR_BAD_ARGUMENT;
    if (!has_torrent(task)) return BT_ERR_MAGNET_FETCHING;
    char* data_path = nullptr;
    u32 data_len = 0;
    int ret = bdm_get_data_path(&task->data_manager, &data_path, &data_len);
    if (ret != SUCCESS) return ret;
    // The temp file sits in the data path, below the title for a torrent with folders.
    char* title = nullptr;
    tp_get_seed_title_name(task->torrent, &title);
    if (tp_has_dir(task->torrent) && title != nullptr)
        snprintf(dir_buffer, BT_TASK_SAVE_PATH_MAX, "%.*s%s/", static_cast<int>(data_len), data_path, title);
    else
        snprintf(dir_buffer, BT_TASK_SAVE_PATH_MAX, "%.*s", static_cast<int>(data_len), data_path);
    const u8* hash = info_hash(task);
    char* p = name_buffer;
    // Each byte becomes two digits and a terminator, and the next one overwrites that terminator.
    // Twenty bytes give 40 characters, so with ".tmp" and the final terminator the caller's name
    // buffer must hold 45 bytes. No size is passed in to check this.
    for (u32 i = 0; i < 20; i++, p += 2) snprintf(p, 3, "%02X", hash[i]);
    snprintf(p, 5, ".tmp");
    return SUCCESS;
}

int bt_get_sub_file_name(TASK* base, u32 index, char* buffer, u32* length) {
    BT_TASK* task = bt_task_of(base);
    if (task == nullptr || buffer == nullptr || length == nullptr || *length == 0) return BT_ERR_BAD_ARGUMENT;
    if (bt_find_file_info(task, index) == nullptr) return BT_ERR_BAD_INDEX;
    char* name = nullptr;
    int ret = bdm_get_file_name(&task->data_manager, index, &name);
    if (ret != SUCCESS) return ret;
    const u32 name_len = static_cast<u32>(strlen(name));
    // On entry *length is the buffer's size, and on return it is the name's length without the
    // terminator. A name of 8 characters needs 9: with 8 the call fails and reports 8, so a caller
    // that tries again must add one.
    if (name_len >= *length) {
        *length = name_len;
        return ERR_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, name, name_len);
    buffer[name_len] = '\0';
    *length = name_len;
    return SUCCESS;
}

namespace {
// The hub's GCID when known, else the computed one.
bool sub_file_gcid(BT_TASK* task, u32 index, u8 out[20]) {
    return bdm_get_shub_gcid(&task->data_manager, index, out) == 1 ||
           bdm_get_calc_gcid(&task->data_manager, index, out) == 1;
}
}  // namespace

int bt_get_sub_file_gcid(TASK* base, u32 index, u8 out[20]) {
    BT_TASK* task = bt_task_of(base);
    if (task == nullptr || out == nullptr) return BT_ERR_BAD_ARGUMENT;
    if (bt_find_file_info(task, index) == nullptr) return BT_ERR_BAD_INDEX;
    return sub_file_gcid(task, index, out) ? static_cast<int>(SUCCESS) : static_cast<int>(BT_ERR_NO_ID);
}

int bt_get_sub_file_tcid(TASK* base, u32 index, u8 out[20]) {
    BT_TASK* task = bt_task_of(base);
    if (task == nullptr || out == nullptr) return BT_ERR_BAD_ARGUMENT;
    if (bt_find_file_info(task, index) == nullptr) return BT_ERR_BAD_INDEX;
    return bdm_get_cid(&task->data_manager, index, out) == 1 ? static_cast<int>(SUCCESS)
                                                                   : static_cast<int>(BT_ERR_NO_ID);
}

int bt_report_sub_file_stop(TASK* base, u32 index, const VOD_PLAY_STATS* play, u32 streaming) {
    BT_TASK* task = nullptr;
    BT_FILE_INFO* file = nullptr;
    EMB_BT_TASK report;
    EMB_BT_FILE file_report;
    const int ret = fill_reports(base, index, &task, &file, &report, &file_report);
    if (ret != SUCCESS) return ret;
    return emb_reporter_bt_stop_file(&report, &file_report, play, streaming);
}

int bt_get_task_file_path_and_name(TASK* base, u32 index, char* dir_buffer, u32* dir_len, char* name_buffer,
                                   u32* name_len) {
    BT_TASK* task = bt_task_of(base);
    if (task == nullptr) return BT_ERR_BAD_ARGUMENT;
    return tp_get_file_path_and_name(task->torrent, index, dir_buffer, dir_len, name_buffer, name_len);
}

int bt_get_download_file_index(TASK* base, u32* count, u32* indexes) {
    BT_TASK* task = bt_task_of(base);
    if (task == nullptr || count == nullptr) return BT_ERR_BAD_ARGUMENT;
    // The array is cleared over the caller's count before that count is judged, so it must really
    // have *count elements even when the call then fails.
    if (indexes != nullptr) memset(indexes, 0, sizeof(u32) * *count);
    // A count that is too small is answered with the one needed. For 3 files, a null array with a
    // count of 0 returns 3 and the buffer error, which is how to ask for the size. A null array
    // with a large enough count is a bad argument.
    if (*count < task->file_count) {
        *count = task->file_count;
        return BT_ERR_BUFFER_SMALL_COUNT;
    }
    if (indexes == nullptr) return BT_ERR_BAD_ARGUMENT;
    // The indexes come out in ascending order, not in the order given at creation.
    for (u32 i = 0; i < task->file_count; i++) indexes[i] = task->files[i].file_index;
    *count = task->file_count;
    return SUCCESS;
}

int bt_is_task_exist_by_gcid(TASK* base, const u8* gcid) {
    BT_TASK* task = bt_task_of(base);
    // A task being deleted counts as not having the file, so a match never points to data that is
    // about to go.
    if (task == nullptr || gcid == nullptr || task->deleting) return 0;
    for (u32 i = 0; i < task->file_count; i++) {
        u8 mine[20];
        if (sub_file_gcid(task, task->files[i].file_index, mine) && memcmp(mine, gcid, 20) == 0) return 1;
    }
    return 0;
}

int bt_is_task_exist_by_info_hash(TASK* base, const u8* hash) {
    BT_TASK* task = bt_task_of(base);
    return has_torrent(task) && hash != nullptr && memcmp(info_hash(task), hash, 20) == 0 ? 1 : 0;
}

int bt_get_file_info_pool(BT_TASK* task, TM_BT_POOL_SOURCE* out) {
    if (task == nullptr || out == nullptr) return BT_ERR_NULL_TASK;
    out->task_id = task->base.task_id;
    out->sub_file_count = task->file_count;
    // The board and the array are passed as pointers, so the pool reads live data. They stay valid
    // until release_snapshot has removed the entry.
    out->board = task->board;
    out->sub_files = task->snapshot;
    return SUCCESS;
}

int bt_get_file_info(const TM_BT_POOL_SOURCE* entry, u32 index, BT_SUB_FILE_INFO* out) {
    if (entry == nullptr || out == nullptr) return BT_ERR_BAD_ARGUMENT;
    void* data = nullptr;
    // This may run on another thread, so it works from the pool's entry and does not touch the
    // task. The board is held until the entry has been copied out, and a refusal is returned
    // without an end call because nothing was taken.
    int ret = cus_rws_begin_read_data(entry->board, &data);
    if (ret != SUCCESS) return ret;
    const BT_SUB_FILE_INFO* first = entry->sub_files;
    const BT_SUB_FILE_INFO* last = first + entry->sub_file_count;
    // lower_bound finds the first entry not below the index, so equality still has to be checked.
    // In a snapshot of 1, 4 and 7, index 4 is found, index 5 lands on 7 and is refused, and index
    // 9 reaches the end and is refused.
    const BT_SUB_FILE_INFO* found = std::lower_bound(
        first, last, index, [](const BT_SUB_FILE_INFO& e, u32 wanted) { return e.file_index < wanted; });
    ret = found != last && found->file_index == index ? static_cast<int>(SUCCESS) : static_cast<int>(BT_ERR_BAD_INDEX);
    if (ret == SUCCESS) *out = *found;
    cus_rws_end_read_data(entry->board);
    return ret;
}

int bt_get_assist_task_info(TASK* base, KX_ASSIST_TASK_INFO* info) {
    BT_TASK* task = bt_task_of(base);
    if (info == nullptr) return -1;
    // Cleared before the task is checked, so a caller that ignores the error reads zeros instead
    // of old data. The zeros also leave a terminator behind the id texts, which are written with
    // one byte less than their size.
    memset(info, 0, sizeof *info);
    if (!has_torrent(task)) return -1;
    info->sub_file_index = -1;
    yb_cid_to_hex_string(info_hash(task), 20, info->info_hash, KX_ID_TEXT_SIZE - 1);
    for (u32 i = 0; i < task->file_count; i++) {
        const BT_FILE_INFO* file = &task->files[i];
        u8 cid[20], gcid[20];
        // The first sub-file with both a CID and a GCID is the one reported; one that lacks either
        // is passed over. If none qualifies the call returns -1, with the info-hash filled in and
        // the sub-file index still -1.
        if (bdm_get_cid(&task->data_manager, file->file_index, cid) != 1 || !sub_file_gcid(task, file->file_index, gcid))
            continue;
        info->sub_file_index = static_cast<i32>(file->file_index);
        info->file_size = file->size;
        info->downloaded_size = file->downloaded;
        yb_cid_to_hex_string(cid, 20, info->cid, KX_ID_TEXT_SIZE - 1);
        yb_cid_to_hex_string(gcid, 20, info->gcid, KX_ID_TEXT_SIZE - 1);
        return SUCCESS;
    }
    return -1;
}
