// Task snapshots. The engine thread writes each snapshot whole inside one write on its board, so a
// reader sees the previous second's or this second's slots, never a half-cleared table.
#include "engine/task/task_snapshot.h"

#include <string.h>

#include <atomic>

#include "engine/connect/connect_manager_query.h"
#include "engine/data/engine_errors.h"
#include "engine/task/bt_task.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/p2sp_task.h"
#include "engine/task/task_manager.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/thread.h"

namespace {

// Bounds the wait of begin_pool_write alone; the writes of the other snapshots try once and leave
// a busy board to the next update.
enum {
    kPoolTries = 4,
};

// Each table is zeroed before it is filled, and a task id of 0 marks an empty slot. The lookups by
// id that refuse 0 do so because it would otherwise match the first empty slot.
TASK_INFO g_task_info[TM_SNAPSHOT_SLOTS];
TASK_HSC_SNAPSHOT_ENTRY g_hsc[TM_SNAPSHOT_SLOTS];
TASK_NIMBO_SNAPSHOT_ENTRY g_nimbo[TM_SNAPSHOT_SLOTS];
// Entries hold pointers to a task's records rather than copies, so this table changes only when a
// task is added or removed, not at each update.
BT_FILE_INFO_POOL_ENTRY g_pool[TM_SNAPSHOT_SLOTS];
SHARE_BOARD* g_hsc_board = nullptr;
SHARE_BOARD* g_nimbo_board = nullptr;
SHARE_BOARD* g_pool_board = nullptr;
std::atomic<bool> g_snapshots_up{false};  // engine thread writes, readers test it before a board

// Turns a failed lookup into null, which the update functions treat like an empty list. The list
// is circular: its head is the end mark of a walk, and a head whose next is itself means no tasks.
LIST* task_list() {
    LIST* list = nullptr;
    return tm_get_task_list(&list) == SUCCESS ? list : nullptr;
}

// Decides which tasks get their kind update and which may answer tm_get_task_info_ex. A task in
// another state still gets a slot in the task-info snapshot as long as it is in the list.
bool is_active(const TASK* task) {
    return task->state == TASK_STATE_RUNNING || task->state == TASK_STATE_PLAY_COMPLETE;
}

// Copies by value while the caller holds the write on the default board, so readers work on the
// slot and not on the live task.
void copy_task(const TASK* task, TASK_INFO* slot) {
    slot->task_id = task->task_id;
    slot->download_speed = task->download_speed;
    slot->server_speed = task->server_speed;
    slot->peer_speed = task->peer_speed;
    slot->upload_speed = task->upload_speed;
    slot->percent = task->percent;
    slot->working_server_pipes = task->working_server_pipes;
    slot->connecting_server_pipes = task->connecting_server_pipes;
    slot->working_peer_pipes = task->working_peer_pipes;
    slot->connecting_peer_pipes = task->connecting_peer_pipes;
    slot->valid_data_speed = task->valid_data_speed;
    slot->bt_download_speed = task->bt_download_speed;
    slot->bt_upload_speed = task->bt_upload_speed;
    // One source array carries two kinds of value: elements 0 and 1 are pipe counts, elements 2
    // and 3 are speeds. Reordering it on the task's side would silently swap these fields.
    slot->tcp_peer_pipes = task->working_peers_by_type[0];
    slot->udp_peer_pipes = task->working_peers_by_type[1];
    slot->tcp_peer_speed = task->working_peers_by_type[2];
    slot->udp_peer_speed = task->working_peers_by_type[3];
    // The size is taken from the slot, so the task's array must be at least as long as the slot's.
    memcpy(slot->server_resource_counts, task->server_resource_counts, sizeof(slot->server_resource_counts));
    memcpy(slot->peer_resource_counts, task->peer_resource_counts, sizeof(slot->peer_resource_counts));
    slot->cm_level = task->cm_level;
    // The task holds this array through an untyped pointer that may be null; a count of 0 then
    // tells readers there are no pipes to look at.
    if (task->peer_pipe_info_array != nullptr)
        slot->peer_pipe_info = *static_cast<const UPLOAD_PIPE_INFO_ARRAY*>(task->peer_pipe_info_array);
    else
        slot->peer_pipe_info.count = 0;
    slot->file_size = task->file_size;
    slot->state = task->state;
    slot->failure_code = task->failure_code;
    slot->start_time = task->start_time;
    slot->last_running_time = task->last_running_time;
    slot->file_creation_state = task->file_creation_state;
    slot->downloaded_bytes = task->downloaded_bytes;
    slot->written_bytes = task->written_bytes;
}

u32 hsc_in_use(const TASK* task) { return task->high_speed_block.in_use; }

// The nimbo sources of a task that is not BitTorrent, from its connect manager and data manager.
int nimbo_summary(TASK* task, KX_NIMBO_INFO* out) {
    *out = KX_NIMBO_INFO{};
    // Checked before the query, since a task can be in the list without a connect manager; the
    // caller then leaves it out of the snapshot.
    if (task->connect_manager == nullptr) return KX_ERR_TASK_NOT_FOUND;
    CM_EXTRA_SOURCE_INFO info{};
    int ret = cm_get_nimbo_info(task->connect_manager, -1, &info);
    if (ret != SUCCESS) return ret;
    // Having no nimbo resource counts as not found, so a summary with has_nimbo set has a
    // resource_count of at least 1.
    if (info.words[1] == 0) return KX_ERR_TASK_NOT_FOUND;
    out->has_nimbo = 1;
    out->resource_count = info.words[1];
    out->speed = info.words[4];
    // The cast holds only for this kind, as the data manager is a member of P2SP_TASK. For other
    // kinds received_bytes keeps the 0 set at the top.
    if (task->kind == TASK_KIND_P2SP)
        dm_get_dl_bytes(&reinterpret_cast<P2SP_TASK*>(task)->data_manager, nullptr, nullptr, nullptr,
                        &out->received_bytes, nullptr);
    return SUCCESS;
}

// Engine thread: begins a write on a board, trying again 1 ms later up to kPoolTries times.
int begin_pool_write(void** data) {
    // Only the busy answer is tried again; success or another error returns at once. A board that
    // stays busy costs the engine thread four sleeps, roughly 4 ms or more, before the busy code
    // goes back to the caller.
    int ret = ERR_SHARE_BOARD_BUSY;
    for (u32 i = 0; i < kPoolTries; i++) {
        ret = cus_rws_begin_write_data(g_pool_board, data);
        if (ret != ERR_SHARE_BOARD_BUSY) return ret;
        yb_sleep(1);
    }
    return ret;
}

// Can be called again: an existing board is kept and only its table is zeroed, so a second init
// does not leak the first board.
int init_board(void* data, size_t size, SHARE_BOARD** board) {
    memset(data, 0, size);
    if (*board != nullptr) return SUCCESS;
    return yb_pass_up(init_customed_rw_sharebrd(data, board));
}

// The pointer is set to null after the board is freed, because the update and delete functions
// test it and init_board creates a new board only when it is null.
int uninit_board(void* data, size_t size, SHARE_BOARD** board) {
    memset(data, 0, size);
    uninit_customed_rw_sharebrd(*board);
    *board = nullptr;
    return SUCCESS;
}

}  // namespace

// ---- boards ----

int tm_init_task_hsc_info(void) { return init_board(g_hsc, sizeof(g_hsc), &g_hsc_board); }
int tm_init_task_nimbo_info(void) { return init_board(g_nimbo, sizeof(g_nimbo), &g_nimbo_board); }
int tm_init_bt_file_info_pool(void) { return init_board(g_pool, sizeof(g_pool), &g_pool_board); }
int tm_uninit_task_hsc_info(void) { return uninit_board(g_hsc, sizeof(g_hsc), &g_hsc_board); }
int tm_uninit_task_nimbo_info(void) { return uninit_board(g_nimbo, sizeof(g_nimbo), &g_nimbo_board); }
int tm_uninit_bt_file_info_pool(void) { return uninit_board(g_pool, sizeof(g_pool), &g_pool_board); }

// Stops at the first board that fails. The flag goes up last, so the readers that test it cannot
// get past it while boards are still being made.
int tm_init_snapshots(void) {
    memset(g_task_info, 0, sizeof(g_task_info));
    init_default_rw_sharebrd(g_task_info);
    int ret = tm_init_task_hsc_info();
    if (ret == SUCCESS) ret = tm_init_task_nimbo_info();
    if (ret == SUCCESS) ret = tm_init_bt_file_info_pool();
    // One failure takes everything down again, the default board included, so a failed start
    // leaves no board behind and the caller gets the first error.
    if (ret != SUCCESS) {
        tm_uninit_snapshots();
        return ret;
    }
    // Pairs with the acquire loads in tm_get_nimbo_info and tm_get_bt_file_info: a reader that
    // sees true also sees the board pointers stored before it.
    g_snapshots_up.store(true, std::memory_order_release);
    return SUCCESS;
}

int tm_uninit_snapshots(void) {
    // Lowered before the boards are freed, so that a reader finding it false returns without
    // touching a board pointer.
    g_snapshots_up.store(false, std::memory_order_release);
    tm_uninit_bt_file_info_pool();
    tm_uninit_task_nimbo_info();
    tm_uninit_task_hsc_info();
    memset(g_task_info, 0, sizeof(g_task_info));
    uninit_default_rw_sharebrd();
    return SUCCESS;
}

// ---- the task-info snapshot ----

int tm_update_task_info(void) {
    LIST* list = task_list();
    // With no tasks the slots are left as they are; clearing the slot of a removed task is the
    // work of tm_delete_task_info.
    if (list == nullptr || list->next == list) return SUCCESS;
    // The kind updates move the tasks' states; they run even when a reader keeps the rewrite from
    // happening, so a reader never delays a task's success or failure.
    for (LIST_NODE* n = list->next; n != list; n = n->next) {
        // The walk reads n->next after the update returns, so a kind's update must not take its
        // task out of the list or free it.
        auto* task = static_cast<TASK*>(n->element);
        if (!is_active(task)) continue;
        const TM_TASK_KIND_OPS* ops = tm_get_task_kind_ops(task->kind);
        if (ops != nullptr && ops->update != nullptr) ops->update(task);
    }
    void* data = nullptr;
    // A busy board is not an error here: the slots of the previous rewrite stay readable and the
    // next call tries again.
    if (begin_write_data(&data) != SUCCESS) return SUCCESS;
    // Needed because the list may have become shorter: going from three tasks to two fills slots 0
    // and 1, and slot 2 would otherwise keep the old third task.
    memset(g_task_info, 0, sizeof(g_task_info));
    u32 i = 0;
    for (LIST_NODE* n = list->next; n != list && i < TM_SNAPSHOT_SLOTS; n = n->next, i++)
        copy_task(static_cast<TASK*>(n->element), &g_task_info[i]);
    end_write_data();
    return SUCCESS;
}

// Zeroing the slot sets its id to 0, so tm_get_task_info answers not found for the task without
// waiting for the next rewrite.
int tm_delete_task_info(u32 task_id) {
    void* data = nullptr;
    if (begin_write_data(&data) != SUCCESS) return SUCCESS;
    for (TASK_INFO& slot : g_task_info)
        if (slot.task_id == task_id) memset(&slot, 0, sizeof(slot));
    end_write_data();
    return SUCCESS;
}

// Waits for a write to end instead of answering busy, so KX_ERR_TASK_NOT_FOUND here means that no
// slot has the id. On failure out is left unchanged.
int tm_get_task_info(u32 task_id, TASK_INFO* out) {
    if (!tm_task_manager_exists()) return -1;
    void* data = nullptr;
    begin_read_data_block(&data);
    int ret = KX_ERR_TASK_NOT_FOUND;
    for (const TASK_INFO& slot : g_task_info) {
        if (task_id == 0 || slot.task_id != task_id) continue;
        *out = slot;
        ret = SUCCESS;
        // Leaves the loop rather than the function, so that end_read_data runs on every path after
        // the read began; a read left open would keep the writers out.
        break;
    }
    end_read_data();
    return ret;
}

// ---- high-speed channel and nimbo ----

int tm_update_task_hsc_info(void) {
    LIST* list = task_list();
    if (list == nullptr || list->next == list || g_hsc_board == nullptr) return SUCCESS;
    void* data = nullptr;
    if (cus_rws_begin_write_data(g_hsc_board, &data) != SUCCESS) return SUCCESS;
    memset(g_hsc, 0, sizeof(g_hsc));
    // Advances only when an entry is written, so the entries are packed and do not line up with
    // the list: if the first task has no channel in use and the second has, the second lands in
    // entry 0.
    u32 filled = 0;
    for (LIST_NODE* n = list->next; n != list && filled < TM_SNAPSHOT_SLOTS; n = n->next) {
        auto* task = static_cast<TASK*>(n->element);
        if (hsc_in_use(task) == 0) continue;
        g_hsc[filled].task_id = task->task_id;
        // Copies the block as raw bytes, so a reader must interpret them with the same layout as
        // the task's high_speed_block.
        memcpy(g_hsc[filled].block, &task->high_speed_block, sizeof(g_hsc[filled].block));
        filled++;
    }
    cus_rws_end_write_data(g_hsc_board);
    return SUCCESS;
}

int tm_update_task_nimbo_info(void) {
    LIST* list = task_list();
    if (list == nullptr || list->next == list || g_nimbo_board == nullptr) return SUCCESS;
    void* data = nullptr;
    if (cus_rws_begin_write_data(g_nimbo_board, &data) != SUCCESS) return SUCCESS;
    memset(g_nimbo, 0, sizeof(g_nimbo));
    u32 filled = 0;
    for (LIST_NODE* n = list->next; n != list && filled < TM_SNAPSHOT_SLOTS; n = n->next) {
        auto* task = static_cast<TASK*>(n->element);
        if (task->kind == TASK_KIND_BT) continue;
        // Built in a local first, so a task whose summary fails uses up no entry and leaves
        // nothing half-filled in the table.
        KX_NIMBO_INFO summary{};
        if (nimbo_summary(task, &summary) != SUCCESS) continue;
        g_nimbo[filled].task_id = task->task_id;
        g_nimbo[filled].summary = summary;
        filled++;
    }
    cus_rws_end_write_data(g_nimbo_board);
    return SUCCESS;
}

namespace {

// Shared by the high-speed-channel and nimbo tables; an entry type only needs a task_id member. It
// answers success even when the board is missing or busy, so the caller cannot tell that an entry
// was left in place.
template <typename Entry>
int delete_entry(SHARE_BOARD* board, Entry* entries, u32 task_id) {
    void* data = nullptr;
    if (board == nullptr || cus_rws_begin_write_data(board, &data) != SUCCESS) return SUCCESS;
    for (u32 i = 0; i < TM_SNAPSHOT_SLOTS; i++)
        if (entries[i].task_id == task_id) memset(&entries[i], 0, sizeof(entries[i]));
    cus_rws_end_write_data(board);
    return SUCCESS;
}

}  // namespace

int tm_delete_task_hsc_info(u32 task_id) { return delete_entry(g_hsc_board, g_hsc, task_id); }

// Does not wait: a missing board, a write in progress and an absent id all give the same answer,
// and block is written only on success.
int tm_get_task_hsc_snapshot(u32 task_id, u8 block[TASK_HIGH_SPEED_BLOCK_SIZE]) {
    void* data = nullptr;
    if (g_hsc_board == nullptr || cus_rws_begin_read_data(g_hsc_board, &data) != SUCCESS) return KX_ERR_TASK_NOT_FOUND;
    int ret = KX_ERR_TASK_NOT_FOUND;
    for (const auto& entry : g_hsc) {
        if (entry.task_id != task_id) continue;
        memcpy(block, entry.block, sizeof(entry.block));
        ret = SUCCESS;
        break;
    }
    cus_rws_end_read_data(g_hsc_board);
    return ret;
}

int tm_delete_task_nimbo_info(u32 task_id) { return delete_entry(g_nimbo_board, g_nimbo, task_id); }

int tm_get_nimbo_info(u32 task_id, i32 file_index, KX_NIMBO_INFO* out) {
    if (!tm_task_manager_exists()) return -1;
    void* data = nullptr;
    // The flag is tested first, so the board pointer is read only after its creation has been
    // seen. A busy board also answers not found.
    if (!g_snapshots_up.load(std::memory_order_acquire) || cus_rws_begin_read_data(g_nimbo_board, &data) != SUCCESS)
        return KX_ERR_TASK_NOT_FOUND;
    int ret = KX_ERR_TASK_NOT_FOUND;
    // The snapshot holds one summary per task and none per sub-file, so another index falls
    // through to not found.
    if (file_index == -1) {
        for (const TASK_NIMBO_SNAPSHOT_ENTRY& entry : g_nimbo) {
            if (task_id == 0 || entry.task_id != task_id) continue;
            *out = entry.summary;
            ret = SUCCESS;
            break;
        }
    }
    cus_rws_end_read_data(g_nimbo_board);
    return ret;
}

// ---- the BitTorrent file-info pool ----

int tm_add_bt_file_info_to_pool(const TM_BT_POOL_SOURCE* source) {
    // Unlike the snapshot updates, a missing board is an error here, because nothing would
    // register the task again a second later.
    if (source == nullptr || g_pool_board == nullptr) return ERR_INVALID_ARGUMENT;
    void* data = nullptr;
    int ret = begin_pool_write(&data);
    if (ret != SUCCESS) return ret;
    for (BT_FILE_INFO_POOL_ENTRY& entry : g_pool) {
        // Takes the first free entry without looking for the id elsewhere. Adding one id twice
        // uses two entries: tm_get_bt_file_info answers from the first, and a delete clears both.
        if (entry.task_id != 0) continue;
        entry.task_id = source->task_id;
        entry.sub_file_count = source->sub_file_count;
        // Only the pointers are stored, so the task's board and records must stay alive until the
        // entry is removed.
        entry.board = source->board;
        entry.sub_files = source->sub_files;
        break;
    }
    cus_rws_end_write_data(g_pool_board);
    return SUCCESS;
}

// The result matters to the caller: on an error the entry is still in the pool and readers can
// still follow its pointers.
int tm_delete_bt_file_info_to_pool(u32 task_id) {
    if (g_pool_board == nullptr) return SUCCESS;
    void* data = nullptr;
    int ret = begin_pool_write(&data);
    if (ret != SUCCESS) return ret;
    for (BT_FILE_INFO_POOL_ENTRY& entry : g_pool)
        if (entry.task_id == task_id) entry = BT_FILE_INFO_POOL_ENTRY{};
    cus_rws_end_write_data(g_pool_board);
    return SUCCESS;
}

// The pool's board stays held for reading during the inner read of the task's board, which keeps
// tm_delete_bt_file_info_to_pool from removing the entry while its pointers are in use.
int tm_get_bt_file_info(u32 task_id, i32 file_index, BT_SUB_FILE_INFO* out) {
    void* data = nullptr;
    if (!g_snapshots_up.load(std::memory_order_acquire)) return KX_ERR_TASK_NOT_FOUND;
    int ret = cus_rws_begin_read_data(g_pool_board, &data);
    if (ret != SUCCESS) return ret;
    ret = KX_ERR_TASK_NOT_FOUND;
    for (const BT_FILE_INFO_POOL_ENTRY& entry : g_pool) {
        if (task_id == 0 || entry.task_id != task_id) continue;
        // The task's own board guards its records; the BitTorrent read answers an unwanted index.
        const TM_BT_POOL_SOURCE source = {entry.task_id, entry.sub_file_count, entry.board, entry.sub_files};
        // A negative index turns into a very large one, -1 into 4294967295, so the range check on
        // the other side needs no case for negative numbers.
        ret = bt_get_file_info(&source, static_cast<u32>(file_index), out);
        break;
    }
    cus_rws_end_read_data(g_pool_board);
    return ret;
}

// ---- posted queries ----

namespace {

// Maps the data manager's status to the public state numbers. The default makes any status not
// listed count as failed, so a new status needs a case of its own here.
u32 ex_state(u32 status) {
    switch (status) {
        case DM_STATUS_DOWNLOADING: return 1;
        case DM_STATUS_SUCCESS: return 3;
        case DM_STATUS_PLAY_COMPLETE: return 2;
        default: return 4;
    }
}

}  // namespace

// Runs as a posted call, so every path must end in exactly one tm_finish_call. The result is
// zeroed before the checks, and a refused query therefore leaves zeros rather than old values.
void tm_get_task_info_ex(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<TM_TASK_INFO_EX_PARAM*>(record);
    if (p->out != nullptr) *p->out = TASK_INFO_EX{};
    TASK* task = nullptr;
    int ret = tm_get_task_by_id(p->task_id, &task);
    if (ret != SUCCESS) return tm_finish_call(record, ret);
    // Must come before the cast to P2SP_TASK below, which is valid for this kind only.
    if (task->kind != TASK_KIND_P2SP) return tm_finish_call(record, -1);
    if (!is_active(task)) return tm_finish_call(record, P2SP_ERR_NOT_RUNNING);
    auto* pt = reinterpret_cast<P2SP_TASK*>(task);
    DATA_MANAGER* dm = &pt->data_manager;
    CONNECT_MANAGER* cm = &pt->connect_manager;
    TASK_INFO_EX* ex = p->out;
    u32 now = 0;
    yb_time(&now);
    ex->state = ex_state(dm_get_status_code(dm));
    ex->seconds_since_start = now - task->start_time;
    ex->file_size = dm_get_file_size(dm);
    // Usable resources are a part of the full count. With 3 idle, 2 in use, 4 candidates, 1 to
    // retry, 0 discarded and 5 destroyed, usable is 5 and the total is 15.
    ex->usable_peer_resources = cm_get_idle_peer_res_num(cm) + cm_get_using_peer_res_num(cm);
    ex->peer_resources = ex->usable_peer_resources + cm_get_candidate_peer_res_num(cm) +
                         cm_get_retry_peer_res_num(cm) + cm_get_discard_peer_res_num(cm) +
                         cm_get_destroy_peer_res_num(cm);
    ex->working_peer_pipes = cm_get_working_peer_pipe_num(cm);
    ex->peer_speed = cm_get_current_task_peer_speed(cm);
    ex->usable_server_resources = cm_get_idle_server_res_num(cm) + cm_get_using_server_res_num(cm);
    ex->server_resources = ex->usable_server_resources + cm_get_candidate_server_res_num(cm) +
                           cm_get_retry_server_res_num(cm) + cm_get_discard_server_res_num(cm) +
                           cm_get_destroy_server_res_num(cm);
    ex->working_server_pipes = cm_get_working_server_pipe_num(cm);
    ex->server_speed = cm_get_current_task_server_speed(cm);
    ex->cdn_resources = cm_get_cdn_res_num(cm);
    ex->cdn_resources_again = ex->cdn_resources;
    ex->working_cdn_pipes = cm_get_working_cdn_pipe_num(cm);
    ex->cdn_speed = cm_get_cdn_speed(cm);
    u64 cdn_valid = 0;
    u64 nimbo_valid = 0;
    // The nimbo bytes go to a local because the public record has no field for them; they are
    // counted with the CDN, as are the received bytes below.
    dm_get_dl_bytes(dm, &ex->server_valid_bytes, &ex->peer_valid_bytes, &cdn_valid, &nimbo_valid, nullptr);
    ex->cdn_valid_bytes = cdn_valid + nimbo_valid;
    ex->server_received_bytes = dm->server_recv_bytes;
    ex->peer_received_bytes = dm->peer_recv_bytes;
    ex->cdn_received_bytes = dm->cdn_recv_bytes + dm->nimbo_recv_bytes;
    // Both totals add up fields of the record itself, so they must come after the server, peer and
    // CDN parts are set.
    ex->total_received_bytes = ex->peer_received_bytes + ex->server_received_bytes + ex->cdn_received_bytes;
    ex->total_valid_bytes = ex->peer_valid_bytes + ex->server_valid_bytes + ex->cdn_valid_bytes;
    tm_finish_call(record, SUCCESS);
}

void tm_get_bt_nimbo_info(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<TM_NIMBO_PARAM*>(record);
    TASK* task = nullptr;
    int ret = tm_get_task_by_id(p->task_id, &task);
    if (ret != SUCCESS) return tm_finish_call(record, ret);
    // BitTorrent tasks answer from their own summary once that kind is built.
    tm_finish_call(record, KX_ERR_TASK_NOT_FOUND);
}

void tm_get_task_hsc_info(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<TM_HSC_PARAM*>(record);
    TASK* task = nullptr;
    int ret = tm_get_task_by_id(p->task_id, &task);
    if (ret != SUCCESS) return tm_finish_call(record, ret);
    void* data = nullptr;
    bool reading = cus_rws_begin_read_data(g_hsc_board, &data) == SUCCESS;
    // The two values come from the live task, not from g_hsc, so they are filled in even when the
    // read did not begin. The rest of the caller's block keeps its contents.
    memcpy(p->block + TASK_HSC_VIP_BYTES_OFFSET, &task->high_speed_block.vip_hub_bytes, sizeof(u64));
    memcpy(p->block + TASK_HSC_VIP_SPEED_OFFSET, &task->high_speed_block.vip_cdn_speed, sizeof(u32));
    // Ends the read only if it began, to keep the board's begin and end calls paired.
    if (reading) cus_rws_end_read_data(g_hsc_board);
    tm_finish_call(record, SUCCESS);
}
