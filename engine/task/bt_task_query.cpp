// The BitTorrent task's source queries: the peer sink, the tracker announces with their 120-s
// retry, the DHT search and the per-sub-file BT-hub queries. Engine thread only.
#include "engine/task/bt_task_query.h"

#include <string.h>

#include "async/engine_loop.h"
#include "engine/connect/connect_manager_cycle.h"
#include "engine/connect/connect_manager_sources.h"
#include "engine/hub/hub_frame.h"
#include "engine/task/bt_magnet_task.h"
#include "platform/cid.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/memory.h"

namespace {

bool running(const BT_TASK* task) { return task->base.state == TASK_STATE_RUNNING; }

// Asked of the data manager: an answer may come before the task's next update has seen the
// sub-file open.
bool downloading(BT_TASK* task, const BT_FILE_INFO* file) {
    // Preset to waiting, so a sub-file whose state can't be read counts as not downloading.
    u32 state = BT_SUB_FILE_WAITING;
    bdm_get_file_status(&task->data_manager, file->file_index, &state);
    return state == BT_SUB_FILE_DOWNLOADING;
}

const u8* info_hash(BT_TASK* task) {
    const u8* hash = nullptr;
    tp_get_file_info_hash(task->torrent, &hash);
    return hash;
}

bool has_trackers(const BT_TASK* task) { return task->trackers != nullptr && list_size(task->trackers) != 0; }

// The URL appeared earlier in the list: a torrent's "announce" is usually listed again in its
// "announce-list", and one round asks each tracker once.
bool listed_before(const LIST* list, const LIST_NODE* node) {
    // Looks only at the nodes in front of this one, so the first occurrence is kept: in the list
    // A, B, A the third entry is skipped. The comparison is exact, so URLs that differ in letter
    // case are asked separately.
    for (const LIST_NODE* n = list->next; n != node; n = n->next)
        if (strcmp(static_cast<const char*>(n->element), static_cast<const char*>(node->element)) == 0) return true;
    return false;
}

int tracker_answered(RES_QUERY_REQUESTER* requester, i32 result);

// Starts one round of announces. The caller must have made sure that there is a tracker list. One
// queued announce is enough for success; the last error is returned only when none could be
// queued, and then no answer will come to arm the retry timer.
int announce_all(BT_TASK* task) {
    // Set before the first announce is queued and afterwards changed only if none was, so an
    // answer's own state is not overwritten here.
    task->tracker_state = BT_QUERY_RUNNING;
    int queued = 0;
    int last = SUCCESS;
    for (LIST_NODE* n = task->trackers->next; n != task->trackers; n = n->next) {
        if (listed_before(task->trackers, n)) continue;
        const int ret = res_query_bt_tracker(&task->requester, tracker_answered, static_cast<const char*>(n->element),
                                             info_hash(task));
        if (ret == SUCCESS)
            queued++;
        else
            last = ret;
    }
    if (queued != 0) return SUCCESS;
    task->tracker_state = BT_QUERY_FAILED;
    return last;
}

int tracker_timer_fired(MSG_INFO* info, int result, i16, u32, u32 msg_id);

int arm_tracker_timer(BT_TASK* task) {
    // A nonzero id means the timer is pending. Several trackers answer in one round, and this
    // keeps them to a single timer, started by the first answer.
    if (task->tracker_retry_timer != 0) return SUCCESS;
    return start_timer(tracker_timer_fired, 1, BT_TASK_QUERY_RETRY_MS, 0, task, &task->tracker_retry_timer);
}

// Called for each tracker's answer, so the state shows the latest answer and not the sum of the
// round. The timer is armed after success as well as failure, which is what makes announces
// repeat.
int tracker_answered(RES_QUERY_REQUESTER* requester, i32 result) {
    auto* task = reinterpret_cast<BT_TASK*>(requester->task);
    // The requester names the task by pointer and the answer may come after the task has gone, so
    // nothing of the task is read before this check.
    if (!bt_task_is_live(task)) return SUCCESS;
    if (result == SUCCESS) {
        task->tracker_state = BT_QUERY_ANSWERED;
        // Pipes are opened at once for the peers now known, without waiting for the task's next
        // update.
        cm_create_pipes(&task->connect_manager);
    } else {
        // The next round waits for the retry timer: a tracker that refuses at once would otherwise
        // be asked again without pause.
        task->tracker_state = BT_QUERY_FAILED;
    }
    const int ret = arm_tracker_timer(task);
    // Without the timer there would be no further round, so the task is failed. The callback
    // itself still returns SUCCESS, since the error is on the task.
    if (ret != SUCCESS) dt_failure_exit(&task->base, static_cast<u32>(ret));
    return SUCCESS;
}

int tracker_timer_fired(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    if (result != MSG_TIMEOUT) return SUCCESS;
    auto* task = static_cast<BT_TASK*>(info->user);
    // The id must match the one stored: a message of a timer that was since cancelled or replaced
    // is ignored.
    if (!bt_task_is_live(task) || task->tracker_retry_timer != msg_id) return SUCCESS;
    // Cleared before anything else, because arm_tracker_timer does nothing while an id is stored.
    task->tracker_retry_timer = 0;
    // The timer is not armed again here: a round still running arms it with its answer, and a
    // stopped task needs none.
    if (!running(task) || task->tracker_state == BT_QUERY_RUNNING) return SUCCESS;
    int ret = SUCCESS;
    // A new round needs both the engine as a whole and this task to want more peers. Otherwise the
    // question is put off by another 120 s.
    if (cm_is_global_need_more_res() && cm_is_need_more_peer_res(&task->connect_manager, -1)) {
        if (res_query_bt_tracker_exist(&task->requester) == 0) ret = announce_all(task);
        // Nothing was queued, so no answer will arm the timer; it is armed here to keep the
        // retries going.
        if (ret != SUCCESS) ret = arm_tracker_timer(task);
    } else {
        ret = arm_tracker_timer(task);
    }
    if (ret != SUCCESS) dt_failure_exit(&task->base, static_cast<u32>(ret));
    return SUCCESS;
}

int hub_timer_fired(MSG_INFO* info, int result, i16, u32, u32 msg_id);

// Unlinks the query record and hands it to the caller, who frees it. Null when the record is not
// in the list.
BT_QUERY_PARA* take_para(BT_TASK* task, BT_QUERY_PARA* para) {
    for (LIST_NODE* n = task->hub_queries.next; n != &task->hub_queries; n = n->next) {
        if (n->element != para) continue;
        list_erase(&task->hub_queries, n);
        return para;
    }
    return nullptr;
}

// Compares addresses without looking into the record. Records leave the list when a query is
// finished or stopped, so an unlisted one is no longer waited for.
bool para_listed(BT_TASK* task, const BT_QUERY_PARA* para) {
    for (LIST_NODE* n = task->hub_queries.next; n != &task->hub_queries; n = n->next)
        if (n->element == para) return true;
    return false;
}

int ask_hub(BT_TASK* task, BT_QUERY_PARA* para, BT_FILE_INFO* file);

// Stores a usable answer; the first error of the data manager.
int store_hub_answer(BT_TASK* task, BT_FILE_INFO* file, u64 file_size, const u8* cid, const u8* gcid, u32 gcid_part,
                     const u8* bcids, u32 bcid_length, u32 block_size, u32 value) {
    BT_DATA_MANAGER* dm = &task->data_manager;
    file->hub_value = value;
    // Recorded before the ids are checked, so the hub counts as having answered even when the data
    // manager refuses the CID below.
    file->hub_answered = 1;
    // Without an accepted CID the other ids are dropped. This is no error of the task, hence
    // SUCCESS.
    if (bdm_set_cid(dm, file->file_index, cid) != SUCCESS) return SUCCESS;
    if (yb_is_cid_valid(gcid)) bdm_set_gcid(dm, file->file_index, gcid);
    // A block id takes 20 bytes, so a length of 100 gives 5 ids.
    const u32 count = bcid_length / 20;
    // Block ids are handed on only when the hub's size equals the torrent's and their count suits
    // that size and block size. Otherwise the sub-file keeps just its CID and, if valid, its GCID.
    if (file_size == file->size && bcids != nullptr && yb_is_bcid_valid(file_size, count, block_size) == 1)
        return bdm_set_hub_return_info(dm, file->file_index, file_size, block_size, gcid, gcid_part, bcids, count);
    return SUCCESS;
}

int hub_answered(RES_QUERY_REQUESTER* requester, i32 result, u8 result_byte, u32 known, u64 file_size, const u8* cid,
                 const u8* gcid, u32 gcid_part, const u8* bcids, u32 bcid_length, u32 block_size, u32 value) {
    // The cast works because the requester is the first member of the query record; the hub layer
    // gives back the pointer it was given.
    auto* para = reinterpret_cast<BT_QUERY_PARA*>(requester);
    auto* task = reinterpret_cast<BT_TASK*>(requester->task);
    // Both checks come before the record is used further: the task may be gone, or
    // bt_stop_query_hub may have freed the record.
    if (!bt_task_is_live(task) || !para_listed(task, para)) return SUCCESS;
    BT_FILE_INFO* file = bt_find_file_info(task, static_cast<u32>(requester->file_index));
    // An answer for a sub-file that has stopped downloading is thrown away and its record freed,
    // so the retry timer won't ask for it again.
    if (file == nullptr || !downloading(task, file)) {
        yb_free(take_para(task, para));
        if (file != nullptr) file->query_state = BT_QUERY_STOPPED;
        return SUCCESS;
    }
    int ret = SUCCESS;
    // On failure the record stays in the list, where hub_timer_fired finds it and asks again. One
    // timer serves the failed queries of all sub-files, so it is started only if none is pending.
    if (result != SUCCESS || result_byte != 1) {
        file->error_code = BT_ERR_HUB_FAILED;
        file->query_state = BT_QUERY_FAILED;
        if (task->hub_retry_timer == 0)
            ret = start_timer(hub_timer_fired, 1, BT_TASK_QUERY_RETRY_MS, 0, task, &task->hub_retry_timer);
    } else {
        yb_free(take_para(task, para));
        file->query_state = BT_QUERY_ANSWERED;
        // Only the error this function set is cleared; any other error of the sub-file stays.
        if (file->error_code == BT_ERR_HUB_FAILED) file->error_code = 0;
        // The hub answered but may not know the content: without a known flag of 1, a size above
        // zero and a valid CID, the query ends as STOPPED and the data manager is told that there
        // is no result.
        if (known == 1 && file_size != 0 && yb_is_cid_valid(cid)) {
            ret = store_hub_answer(task, file, file_size, cid, gcid, gcid_part, bcids, bcid_length, block_size, value);
        } else {
            file->query_state = BT_QUERY_STOPPED;
            write_urgent_to_file("bt_query_info_callback, bdm_shub_no_result, filesize = %llu, bcid_size = %d, "
                                 "block_size = %d",
                                 static_cast<unsigned long long>(file_size), static_cast<int>(bcid_length),
                                 static_cast<int>(block_size));
            ret = bdm_shub_no_result(&task->data_manager, file->file_index);
        }
    }
    file->changed = 1;
    if (ret != SUCCESS) dt_failure_exit(&task->base, static_cast<u32>(ret));
    return SUCCESS;
}

// Asks again for each sub-file whose last query failed and which is still downloading, reusing its
// listed record. The first query that can't be started fails the task and ends the round.
int hub_timer_fired(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    if (result != MSG_TIMEOUT) return SUCCESS;
    auto* task = static_cast<BT_TASK*>(info->user);
    if (!bt_task_is_live(task) || task->hub_retry_timer != msg_id) return SUCCESS;
    task->hub_retry_timer = 0;
    if (!running(task)) return SUCCESS;
    for (LIST_NODE* n = task->hub_queries.next; n != &task->hub_queries; n = n->next) {
        auto* para = static_cast<BT_QUERY_PARA*>(n->element);
        BT_FILE_INFO* file = bt_find_file_info(task, static_cast<u32>(para->requester.file_index));
        if (file == nullptr || file->query_state != BT_QUERY_FAILED || !downloading(task, file)) continue;
        const int ret = ask_hub(task, para, file);
        if (ret != SUCCESS) {
            dt_failure_exit(&task->base, static_cast<u32>(ret));
            return SUCCESS;
        }
    }
    return SUCCESS;
}

// Shared by the first query and the retries. The sequence number grows with each attempt, also
// when the query could not be started. The caller keeps ownership of the record.
int ask_hub(BT_TASK* task, BT_QUERY_PARA* para, BT_FILE_INFO* file) {
    task->hub_query_seq++;
    const int ret = res_query_bt_info(&para->requester, hub_answered, info_hash(task), file->file_index, 1,
                                      task->hub_query_seq);
    if (ret == SUCCESS) file->query_state = BT_QUERY_RUNNING;
    return ret;
}

}  // namespace

// Binary search over a half-open range, so the task's files must be sorted by file index. With
// indexes 0, 3 and 7, a search for 7 tries 3, then finds 7; a search for 5 tries 3 and 7, then
// gives null.
BT_FILE_INFO* bt_find_file_info(BT_TASK* task, u32 index) {
    u32 low = 0, high = task->file_count;
    while (low < high) {
        const u32 mid = low + (high - low) / 2;
        if (task->files[mid].file_index == index) return &task->files[mid];
        if (task->files[mid].file_index < index)
            low = mid + 1;
        else
            high = mid;
    }
    return nullptr;
}

int bt_add_bt_peer_resource(RES_QUERY_REQUESTER* requester, u32 address, u16 port) {
    if (requester == nullptr) return SUCCESS;
    if (requester->file_index == BT_REQUESTER_MAGNET) return bmt_add_bt_resource(requester, address, port);
    BT_TASK* task = bt_task_of(requester->task);
    // Peers that arrive for a task being deleted are dropped without an error.
    if (task == nullptr || task->deleting) return SUCCESS;
    return cm_add_bt_resource(&task->connect_manager, address, port, info_hash(task));
}

int bt_start_res_query_bt_tracker(BT_TASK* task) {
    // A task without trackers is no failure. This check also protects announce_all, which walks
    // the list without testing it.
    if (res_query_bt_tracker_exist(&task->requester) == 1 || !has_trackers(task)) return SUCCESS;
    return announce_all(task);
}

int bt_stop_res_query_bt_tracker(BT_TASK* task) {
    res_query_cancel(&task->requester, HUB_KIND_BT_TRACKER);
    task->tracker_state = BT_QUERY_STOPPED;
    if (task->tracker_retry_timer != 0) cancel_timer(task->tracker_retry_timer);
    // Zeroed also because arm_tracker_timer takes a nonzero id for a pending timer and would never
    // arm a new one after a restart.
    task->tracker_retry_timer = 0;
    return SUCCESS;
}

int bt_start_res_query_dht(BT_TASK* task) {
    task->dht_state = BT_QUERY_RUNNING;
    const int ret = res_query_dht(&task->requester, info_hash(task));
    if (ret != SUCCESS) task->dht_state = BT_QUERY_FAILED;
    return ret;
}

int bt_stop_res_query_dht(BT_TASK* task) {
    // Only a running search is cancelled, so an answered or failed state is kept. The timer is
    // dropped in any case.
    if (task->dht_state == BT_QUERY_RUNNING) {
        res_query_cancel(&task->requester, HUB_KIND_DHT);
        task->dht_state = BT_QUERY_STOPPED;
    }
    if (task->dht_retry_timer != 0) cancel_timer(task->dht_retry_timer);
    task->dht_retry_timer = 0;
    return SUCCESS;
}

// Allocates the query's record and gives it to the task's list, which owns it until the answer or
// bt_stop_query_hub takes it out. The record's address identifies the query to the hub layer.
int bt_start_query_hub_for_single_file(BT_TASK* task, BT_FILE_INFO* file) {
    void* block = nullptr;
    int ret = yb_malloc(sizeof(BT_QUERY_PARA), &block);
    if (ret != SUCCESS) return ret;
    auto* para = static_cast<BT_QUERY_PARA*>(block);
    para->requester.task = &task->base;
    para->requester.file_index = static_cast<i32>(file->file_index);
    ret = ask_hub(task, para, file);
    if (ret == SUCCESS) ret = list_push(&task->hub_queries, para);
    if (ret != SUCCESS) {
        // Cancelled before the record is freed: the query may already be queued when the list push
        // fails, and its answer would carry this pointer.
        res_query_cancel(&para->requester, HUB_KIND_BT_HUB);
        yb_free(para);
        return ret;
    }
    file->query_state = BT_QUERY_RUNNING;
    return SUCCESS;
}

// Empties the list of pending and failed queries and marks their sub-files as stopped. The timer
// goes first, since its handler walks the same list.
int bt_stop_query_hub(BT_TASK* task) {
    if (task->hub_retry_timer != 0) cancel_timer(task->hub_retry_timer);
    task->hub_retry_timer = 0;
    void* element = nullptr;
    while (list_pop(&task->hub_queries, &element) == SUCCESS && element != nullptr) {
        auto* para = static_cast<BT_QUERY_PARA*>(element);
        BT_FILE_INFO* file = bt_find_file_info(task, static_cast<u32>(para->requester.file_index));
        if (file != nullptr) {
            // A query still running is cancelled before its record is freed below, because its
            // answer would come with the record's address.
            if (file->query_state == BT_QUERY_RUNNING) res_query_cancel(&para->requester, HUB_KIND_BT_HUB);
            file->query_state = BT_QUERY_STOPPED;
        }
        yb_free(para);
    }
    return SUCCESS;
}
