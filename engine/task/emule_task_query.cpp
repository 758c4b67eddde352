// The eMule task's hub queries and their answers. Engine thread only.
#include "engine/task/emule_task_query.h"

#include <string.h>

#include <initializer_list>

#include "async/engine_loop.h"
#include "engine/connect/connect_manager.h"
#include "engine/connect/connect_manager_sources.h"
#include "engine/data/file_info.h"
#include "engine/data/file_info_data.h"
#include "engine/emule/emule_hub_query.h"
#include "engine/emule/emule_local_peer.h"
#include "engine/emule/emule_setting.h"
#include "engine/hub/dphub.h"
#include "engine/hub/emule_tracker_command.h"
#include "engine/hub/hub_errors.h"
#include "engine/hub/shub_command.h"
#include "engine/task/emule_task.h"
#include "platform/cid.h"
#include "platform/clock.h"
#include "platform/errors.h"

namespace {

// Finds sources for an eMule task by asking the hubs in two stages. The eMule hub is asked first,
// by file hash; its answer puts a cid and gcid into the data manager, and the server-hub,
// peer-hub, DPHub, tracker and partner-CDN queries take that pair from there. The eMule tracker
// needs just the file hash and repeats on its own timer. Each query has a state field in the task:
// the periodic passes skip one that is still RUNNING and may repeat one that was answered or
// failed. Answers and timers lead back to the task, so emule_task_cancel_queries has to run before
// the task is freed.
void (*g_event_callback)(i32, i32) = nullptr;

u32 now_ms() {
    u32 ms = 0;
    yb_time_ms(&ms);
    return ms;
}

// Maps a hub answer back to its task. The kind is checked before the cast because the requester
// holds a plain TASK; the cast itself works because base is the first member of EMULE_TASK. Null
// means the answer is not for an eMule task, and the handlers then ignore it.
EMULE_TASK* task_of(RES_QUERY_REQUESTER* requester) {
    if (requester == nullptr || requester->task == nullptr || requester->task->kind != TASK_KIND_EMULE) return nullptr;
    return reinterpret_cast<EMULE_TASK*>(requester->task);
}

bool running(const EMULE_TASK* task) { return task->base.state == TASK_STATE_RUNNING; }

// Both limits must have room: the one shared by all tasks and this task's own.
bool wants_peers(EMULE_TASK* task) {
    return cm_is_global_need_more_res() && cm_is_need_more_peer_res(&task->connect_manager, -1);
}

// Copies the hub's ids out of the data manager. False means the file is not mapped yet, and cid
// and gcid are then left unwritten, so callers must test the result before using them.
bool mapped_ids(EMULE_TASK* task, u8 cid[20], u8 gcid[20]) {
    EMULE_DATA_MANAGER* dm = task->data_manager;
    if (dm == nullptr || !dm->hub_mapped) return false;
    memcpy(cid, dm->hub_cid, 20);
    memcpy(gcid, dm->hub_gcid, 20);
    return true;
}

// Closes a query that keeps statistics. The state leaves RUNNING here, which lets a later pass
// send the query again.
void answered(HUB_QUERY_STATS* stats, u32* state, bool ok) {
    hub_query_stats_update(stats, ok);
    *state = ok ? EMULE_QUERY_ANSWERED : EMULE_QUERY_FAILED;
}

int send_resinfo(EMULE_TASK* task, const u8* cid, const u8* gcid);

// Answer to the query by cid. A "not found" counts as a failure even when the exchange itself
// succeeded.
int shub_answer(RES_QUERY_REQUESTER* requester, i32 result, u8 not_found, u32, u64, const u8* cid, const u8* gcid,
                u32, const u8*, u32, u32, u32, const char*, u32) {
    EMULE_TASK* task = task_of(requester);
    if (task == nullptr) return SUCCESS;
    const bool ok = result == SUCCESS && not_found == 0;
    answered(&task->shub_stats, &task->shub_state, ok);
    // An answer by cid that names both ids asks by resource info at once.
    if (ok && cid != nullptr && gcid != nullptr && yb_is_cid_valid(cid) && yb_is_cid_valid(gcid) &&
        task->shub_query_count < EMULE_SHUB_QUERY_MAX) {
        // answered() has just set ANSWERED, so the state goes back to RUNNING for the follow-up.
        // If the follow-up cannot be queued, the state stays ANSWERED.
        if (send_resinfo(task, cid, gcid) == SUCCESS) task->shub_state = EMULE_QUERY_RUNNING;
    }
    return SUCCESS;
}

int shub_resinfo_answer(RES_QUERY_REQUESTER* requester, i32 result, u8 not_found, u32, u64, const u8*, const u8*,
                        u32, const u8*, u32, u32, u32, const char*, u32) {
    EMULE_TASK* task = task_of(requester);
    if (task != nullptr) answered(&task->shub_stats, &task->shub_state, result == SUCCESS && not_found == 0);
    return SUCCESS;
}

// Queues a server-hub query by cid, gcid and size. It leaves shub_state alone, so each caller sets
// the state from the result.
int send_resinfo(EMULE_TASK* task, const u8* cid, const u8* gcid) {
    // The running number advances on each attempt, while shub_query_count, which is held against
    // the limit of three, advances only when the query was queued.
    const u32 number = task->shub_by_resinfo_count++;
    const int ret = res_query_shub_by_resinfo_newcmd(&task->requester, shub_resinfo_answer, cid, 0,
                                                     task->data_manager->file_size, 0, gcid, 0, EMULE_HUB_WANTED,
                                                     EMULE_HUB_WANTED, static_cast<i32>(number), SHUB_ASKER_EMULE);
    if (ret == SUCCESS) {
        task->shub_query_count++;
        task->shub_stats.start_ms = now_ms();
    }
    return ret;
}

int phub_answer(RES_QUERY_REQUESTER* requester, i32 result, u8, u32) {
    EMULE_TASK* task = task_of(requester);
    if (task != nullptr) answered(&task->phub_stats, &task->phub_state, result == SUCCESS);
    return SUCCESS;
}

int tracker_answer(RES_QUERY_REQUESTER* requester, i32 result, u8, u32, u32 cookie) {
    EMULE_TASK* task = task_of(requester);
    if (task == nullptr) return SUCCESS;
    answered(&task->tracker_stats, &task->tracker_state, result == SUCCESS);
    // The cookie is passed back with the next tracker query; a failed answer leaves the previous
    // one in place.
    if (result == SUCCESS) task->tracker_cookie = cookie;
    return SUCCESS;
}

int partner_cdn_answer(RES_QUERY_REQUESTER* requester, i32 result, u8, u32) {
    EMULE_TASK* task = task_of(requester);
    if (task != nullptr) task->partner_cdn_state = result == SUCCESS ? EMULE_QUERY_ANSWERED : EMULE_QUERY_FAILED;
    return SUCCESS;
}

int query_dphub(EMULE_TASK* task, u16 mode);

// One DPHub query can take several rounds. While the hub reports more and the task runs, the next
// round is sent from here in mode 1, and query_dphub sets the state for it. If the task has
// stopped, the walk ends as ANSWERED even with more to fetch.
int dphub_answer(RES_QUERY_REQUESTER* requester, i32 result, u16, u32, u32 more) {
    EMULE_TASK* task = task_of(requester);
    if (task == nullptr) return SUCCESS;
    if (result != SUCCESS) {
        task->dphub_state = EMULE_QUERY_FAILED;
    } else if (more == 1 && running(task)) {
        query_dphub(task, 1);
    } else {
        task->dphub_state = EMULE_QUERY_ANSWERED;
    }
    return SUCCESS;
}

int dphub_wait_fired(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    auto* task = static_cast<EMULE_TASK*>(info->user);
    // A cancelled timer arrives with a result other than MSG_TIMEOUT, and the id comparison drops
    // a message that is not from the timer now recorded in the task.
    if (result != MSG_TIMEOUT || task == nullptr || task->dphub_wait_timer != msg_id) return SUCCESS;
    task->dphub_wait_timer = 0;
    // Two seconds have passed since the query was put off, so everything is checked again: the
    // task may have stopped, the setting may have changed or enough peers may have been found.
    if (running(task) && emule_enable_p2sp() && wants_peers(task) && task->data_manager->hub_mapped)
        query_dphub(task, task->base.downloaded_bytes != 0 ? 2 : 1);
    return SUCCESS;
}

// Sends one DPHub round and sets dphub_state from the outcome. An unmapped file returns -1 with
// the state unchanged.
int query_dphub(EMULE_TASK* task, u16 mode) {
    u8 cid[20];
    u8 gcid[20];
    if (!mapped_ids(task, cid, gcid)) return -1;
    EMULE_DATA_MANAGER* dm = task->data_manager;
    const int ret = res_query_dphub(&task->requester, dphub_answer, mode, 0, 0, 0, dm->file_size,
                                    emule_get_block_size(dm), cid, gcid, DPHUB_FAMILY_EMULE);
    if (ret == SUCCESS) {
        task->dphub_state = EMULE_QUERY_RUNNING;
    } else if (ret == RES_QUERY_ERR_NO_PARENT) {
        // With no parent node known yet, the query counts as not asked rather than failed. The
        // state goes to IDLE, so emule_task_query_peers may try again later.
        task->dphub_state = EMULE_QUERY_IDLE;
        // The short retry is armed once per task. A second missing parent does not start another
        // two-second wait; the next attempt then comes from the regular peer queries.
        if (!task->dphub_waited) {
            task->dphub_waited = 1;
            const int armed = start_timer(dphub_wait_fired, 1, EMULE_DPHUB_WAIT_MS, 0, task, &task->dphub_wait_timer);
            // A timer that cannot be started fails the whole task, not just this query.
            if (armed != SUCCESS) dt_failure_exit(&task->base, static_cast<u32>(armed));
        }
    } else {
        task->dphub_state = EMULE_QUERY_FAILED;
    }
    return ret;
}

// The timer repeats, so its id stays in the task and a tick that finds the task stopped or with
// enough peers merely skips its turn.
int emule_tracker_timer_fired(MSG_INFO* info, int result, i16, u32, u32) {
    auto* task = static_cast<EMULE_TASK*>(info->user);
    if (result != MSG_TIMEOUT || task == nullptr) return SUCCESS;
    if (running(task) && wants_peers(task)) emule_task_query_emule_tracker(task);
    return SUCCESS;
}

// Success or failure, the first answer starts the 120-second repeat, so a failed query is asked
// again too. The test for a zero timer id keeps later answers from starting a second timer.
int emule_tracker_answer(RES_QUERY_REQUESTER* requester, i32 result, u8, u32, u32 cookie) {
    EMULE_TASK* task = task_of(requester);
    if (task == nullptr) return SUCCESS;
    if (result != SUCCESS) {
        task->emule_tracker_state = EMULE_QUERY_FAILED;
    } else {
        task->emule_tracker_state = EMULE_QUERY_ANSWERED;
        task->emule_tracker_cookie = cookie;
    }
    if (task->emule_tracker_timer == 0)
        start_timer(emule_tracker_timer_fired, MSG_NOTICE_FOREVER, EMULE_TRACKER_REQUERY_MS, 0, task,
                    &task->emule_tracker_timer);
    return SUCCESS;
}

// The eMule tracker's sources.
int add_tracker_source(RES_QUERY_REQUESTER* requester, u32 client_id, u16 port) {
    EMULE_TASK* task = task_of(requester);
    // Sources that arrive while the task is not running are dropped, and the hub query still gets
    // SUCCESS.
    if (task == nullptr || !running(task)) return SUCCESS;
    return cm_add_emule_resource(&task->connect_manager, client_id, port, 0, 0);
}

// Gives the tracker query this client's user hash and TCP port. It returns -1 and writes nothing
// while there is no local peer.
int local_identity(u8 user_hash[EMULE_TRACKER_HASH_SIZE], u16* tcp_port) {
    EMULE_LOCAL_PEER* peer = emule_get_local_peer();
    if (peer == nullptr) return -1;
    memcpy(user_hash, peer->user_hash, EMULE_TRACKER_HASH_SIZE);
    *tcp_port = peer->tcp_port;
    return SUCCESS;
}

// The entries are positional: source sink, client id, then local identity.
const RES_QUERY_EMULE_HANDLERS kTrackerHandlers = {add_tracker_source, emule_get_local_client_id, local_identity};

}  // namespace

int emule_task_query_init(void) { return res_query_register_emule_handlers(&kTrackerHandlers); }

// Clears the handlers and the event callback together, so a callback set before the stop is not
// called after the next start unless it is set again.
void emule_task_query_uninit(void) {
    res_query_register_emule_handlers(nullptr);
    g_event_callback = nullptr;
}

int emule_query_set_notify_event_callback(void (*callback)(i32 external_id, i32 event)) {
    if (callback == nullptr) return EMULE_ERR_NULL_CALLBACK;
    g_event_callback = callback;
    return SUCCESS;
}

// ---- the eMule hub ----

int emule_query_emule_info(EMULE_TASK* task, const u8* file_hash, u64 file_size) {
    if (task == nullptr || file_hash == nullptr) return ERR_INVALID_ARGUMENT;
    HUB_IDENTITY identity;
    hub_get_identity(&identity);
    HUB_REQUEST request;
    int ret = emule_build_query_emule_info_cmd(file_hash, identity.peer_id, file_size, &request);
    if (ret == SUCCESS) {
        ret = res_query_commit_request(HUB_KIND_EMULE_HUB, 0, &request.buffer, request.length,
                                       emule_notify_query_emule_info_result, &task->requester);
        // Freed whether or not the commit succeeded; a failed build skips both steps.
        hub_request_free(&request);
    }
    task->emule_info_state = ret == SUCCESS ? EMULE_QUERY_RUNNING : EMULE_QUERY_FAILED;
    return ret;
}

// Three outcomes: a failed or unreadable answer just marks the query FAILED, a readable answer
// without a mapping also records that the hub has no record, and a mapping is stored and starts
// the other hub queries. After either failure the file is still unmapped, so the timer asks again.
int emule_notify_query_emule_info_result(i32 result, u8* packet, i32 length, RES_QUERY_REQUESTER* requester) {
    EMULE_TASK* task = task_of(requester);
    if (task == nullptr || task->data_manager == nullptr) return SUCCESS;
    EMULE_HUB_INFO_ANSWER answer;
    // The length is signed, so a negative value has to be rejected before the cast to u32 turns it
    // into a huge size.
    if (result != SUCCESS || packet == nullptr || length < 0 ||
        emule_read_query_emule_info_answer(packet, static_cast<u32>(length), &answer) != SUCCESS) {
        task->emule_info_state = EMULE_QUERY_FAILED;
        return SUCCESS;
    }
    if (!answer.mapped) {
        task->emule_info_state = EMULE_QUERY_FAILED;
        emule_notify_query_failed(task);
        return SUCCESS;
    }
    task->emule_info_state = EMULE_QUERY_ANSWERED;
    EMULE_DATA_MANAGER* dm = task->data_manager;
    // The hashes first: the mapping's queries may bring sources whose parts are checked at once.
    if (answer.part_hashes != nullptr) emule_set_part_hash(dm, answer.part_hashes, answer.part_hash_length);
    emule_set_aich_hash(dm, answer.aich_root, EMULE_HUB_ID_SIZE);
    emule_notify_get_cid_info(task, answer.cid, answer.gcid);
    // Runs last, after the hashes and ids were handed over and the follow-up queries were started.
    if (g_event_callback != nullptr) g_event_callback(task->base.manager_id, 1);
    return SUCCESS;
}

// The ids go into the data manager before the queries start, because both query functions read
// them back through mapped_ids. If storing fails, its error is returned and nothing is asked.
// Query errors are not returned; they show in the state fields.
int emule_notify_get_cid_info(EMULE_TASK* task, const u8 cid[20], const u8 gcid[20]) {
    if (task == nullptr || task->data_manager == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = emule_set_hub_ids(task->data_manager, cid, gcid);
    if (ret != SUCCESS) return ret;
    emule_task_query_shub(task);
    emule_task_query_peers(task);
    return SUCCESS;
}

// For a hub that answered but does not know the file. Transport and parse errors do not come here,
// so hub_has_no_record tells a real "no" from a failed exchange.
int emule_notify_query_failed(EMULE_TASK* task) {
    if (task == nullptr || task->data_manager == nullptr) return ERR_INVALID_ARGUMENT;
    file_info_reset_bcid_info(&task->data_manager->file_info);
    task->hub_has_no_record = 1;
    return SUCCESS;
}

// ---- the hubs of a mapped file ----

int emule_task_query_shub(EMULE_TASK* task) {
    u8 cid[20];
    u8 gcid[20];
    if (task->shub_query_count >= EMULE_SHUB_QUERY_MAX || task->shub_state == EMULE_QUERY_RUNNING ||
        !mapped_ids(task, cid, gcid) || !yb_is_cid_valid(cid))
        return SUCCESS;
    int ret = SUCCESS;
    if (yb_is_cid_valid(gcid)) {
        ret = send_resinfo(task, cid, gcid);
    } else {
        const u32 number = task->shub_by_cid_count++;
        ret = res_query_shub_by_cid_newcmd(&task->requester, shub_answer, cid, 0, task->data_manager->file_size, 0,
                                           nullptr, 0, 0, 0, static_cast<i32>(number), SHUB_ASKER_EMULE);
        if (ret == SUCCESS) {
            task->shub_query_count++;
            task->shub_stats.start_ms = now_ms();
        }
    }
    task->shub_state = ret == SUCCESS ? EMULE_QUERY_RUNNING : EMULE_QUERY_FAILED;
    return ret;
}

// Starts each peer source that is not already RUNNING. The four are independent: a failed send is
// recorded in that query's state and the next one is still tried, so the result is SUCCESS either
// way.
int emule_task_query_peers(EMULE_TASK* task) {
    u8 cid[20];
    u8 gcid[20];
    if (!mapped_ids(task, cid, gcid)) return SUCCESS;
    const u64 size = task->data_manager->file_size;
    if (task->phub_state != EMULE_QUERY_RUNNING) {
        const int ret = res_query_phub(&task->requester, phub_answer, cid, gcid, size, EMULE_HUB_WANTED, 4);
        task->phub_state = ret == SUCCESS ? EMULE_QUERY_RUNNING : EMULE_QUERY_FAILED;
        if (ret == SUCCESS) task->phub_stats.start_ms = now_ms();
    }
    // Mode 2 once the task has downloaded something, mode 1 before that.
    if (task->dphub_state != EMULE_QUERY_RUNNING) query_dphub(task, task->base.downloaded_bytes != 0 ? 2 : 1);
    if (task->tracker_state != EMULE_QUERY_RUNNING) {
        const int ret = res_query_tracker(&task->requester, tracker_answer, task->tracker_cookie, gcid, size,
                                          EMULE_HUB_WANTED, 0, 0, 0);
        task->tracker_state = ret == SUCCESS ? EMULE_QUERY_RUNNING : EMULE_QUERY_FAILED;
        if (ret == SUCCESS) task->tracker_stats.start_ms = now_ms();
    }
    // The partner CDN has a state but no statistics, so no start time is taken.
    if (task->partner_cdn_state != EMULE_QUERY_RUNNING) {
        const int ret = res_query_partner_cdn(&task->requester, partner_cdn_answer, cid, gcid, size);
        task->partner_cdn_state = ret == SUCCESS ? EMULE_QUERY_RUNNING : EMULE_QUERY_FAILED;
    }
    return SUCCESS;
}

// Until the file is mapped, only the mapping query can be repeated, since the others need its ids.
// Afterwards the server hub and the peer hubs are asked separately, each only if the task's
// connection manager wants more of that kind. The task must have a data manager.
int emule_task_query_hubs_on_timer(EMULE_TASK* task) {
    EMULE_DATA_MANAGER* dm = task->data_manager;
    if (!dm->hub_mapped) {
        if (task->emule_info_state != EMULE_QUERY_RUNNING) emule_query_emule_info(task, dm->file_hash, dm->file_size);
        return SUCCESS;
    }
    if (cm_is_need_more_server_res(&task->connect_manager, -1)) emule_task_query_shub(task);
    if (cm_is_need_more_peer_res(&task->connect_manager, -1)) emule_task_query_peers(task);
    return SUCCESS;
}

// Works without a mapping, as it sends the file hash. The repeat timer is started by the answer
// handler, not here.
int emule_task_query_emule_tracker(EMULE_TASK* task) {
    if (task->emule_tracker_state == EMULE_QUERY_RUNNING) return SUCCESS;
    const int ret = res_query_emule_tracker(&task->requester, emule_tracker_answer, task->emule_tracker_cookie,
                                            task->data_manager->file_hash, 0, 0);
    task->emule_tracker_state = ret == SUCCESS ? EMULE_QUERY_RUNNING : EMULE_QUERY_FAILED;
    return ret;
}

void emule_task_cancel_queries(EMULE_TASK* task) {
    RES_QUERY_REQUESTER* r = &task->requester;
    // KAD and DPHub are cancelled without looking at a state field; the queries in the table are
    // cancelled only while RUNNING.
    res_query_cancel(r, HUB_KIND_KAD);
    const struct {
        u32* state;
        u32 kind;
    } queries[] = {{&task->emule_info_state, HUB_KIND_EMULE_HUB},  {&task->shub_state, HUB_KIND_SHUB},
                   {&task->phub_state, HUB_KIND_PHUB},             {&task->tracker_state, HUB_KIND_TRACKER},
                   {&task->partner_cdn_state, HUB_KIND_PARTNER_CDN}, {&task->vip_hub_state, HUB_KIND_VIP_HUB},
                   {&task->emule_tracker_state, HUB_KIND_EMULE_TRACKER}};
    for (const auto& q : queries) {
        if (*q.state != EMULE_QUERY_RUNNING) continue;
        res_query_cancel(r, q.kind);
        *q.state = EMULE_QUERY_IDLE;
    }
    res_query_cancel(r, HUB_KIND_DPHUB_NODE);
    uninit_dphub_query_context(r);
    // Both timers carry the task pointer as user data, so one left running would fire on a freed
    // task. Zeroing the ids also lets the eMule tracker's answer handler start its timer anew.
    for (u32* timer : {&task->emule_tracker_timer, &task->dphub_wait_timer}) {
        if (*timer != 0) cancel_timer(*timer);
        *timer = 0;
    }
}

// Writes fifteen words, five per hub, in the order server hub, peer hub, tracker. The peer hub's
// mean, for example, lands at index 5 + 2 = 7 and the tracker's failed count at 14. Reordering
// either list changes the meaning of the report's fields.
void emule_query_fill_report(EMULE_TASK* task, EMB_EMULE_TASK* report) {
    u32 at = 0;
    for (const HUB_QUERY_STATS* s : {&task->shub_stats, &task->phub_stats, &task->tracker_stats})
        for (u32 word : {s->longest, s->shortest, s->mean, s->answered, s->failed}) report->hub_stats[at++] = word;
    report->hub_info_ok = task->emule_info_state == EMULE_QUERY_ANSWERED ? 1 : 0;
}
