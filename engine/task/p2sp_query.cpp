/*
 * Finds download sources for a task by asking hubs and taking their answers through callbacks. A
 * task without confirmed ids first asks the server hub by URL or CID; that answer hands ids and
 * block hashes to the data manager and triggers a second query with both ids, whose answer starts
 * the peer hub, tracker, DPHub and CDN queries. Progress lives in state words of the task, where
 * BUSY means an answer is awaited. Repeating timers ask again after answers, and pt_stop_query
 * must run before the task is freed, because requests and timers hold pointers to it.
 */
#include "engine/task/p2sp_query.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <initializer_list>

#include "async/engine_loop.h"
#include "engine/connect/connect_manager.h"
#include "engine/connect/connect_manager_cycle.h"
#include "engine/connect/connect_manager_sources.h"
#include "engine/connect/resource.h"
#include "engine/hub/cdn_manager.h"
#include "engine/hub/dphub.h"
#include "engine/hub/hub_errors.h"
#include "engine/hub/hub_frame.h"
#include "engine/task/p2sp_task.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/settings.h"

namespace {

// The value is returned only after a successful read, so whatever a failed read left in the
// variable is ignored in favour of the fallback.
int setting_int(const char* name, int fallback) {
    int value = fallback;
    if (settings_get_int_item(name, &value) != SUCCESS) return fallback;
    return value;
}

// The setting is cut to eight bits, so it has to stay within 0 to 255: 300 would be sent as 44.
u8 wanted_count() { return static_cast<u8>(setting_int("res_query._bonus_res_num", 20)); }

u32 now_ms() {
    u32 ms = 0;
    yb_time_ms(&ms);
    return ms;
}

// pt_start_query stores the address of the task's base in the requester. The cast back applies no
// offset, so base must stay at the very start of P2SP_TASK.
P2SP_TASK* task_of(RES_QUERY_REQUESTER* requester) {
    if (requester == nullptr || requester->task == nullptr) return nullptr;
    return reinterpret_cast<P2SP_TASK*>(requester->task);
}

// Hub answers are gated by the data manager's status, whereas the timers look at base.state.
bool downloading(P2SP_TASK* task) { return dm_get_status_code(&task->data_manager) == DM_STATUS_DOWNLOADING; }

// The common start of a server-hub answer: false (with the code to return in *early) when the
// answer has no task, comes when no query is out, or finds the task no longer downloading.
bool take_shub_answer(RES_QUERY_REQUESTER* requester, P2SP_TASK** out, int* early) {
    P2SP_TASK* task = task_of(requester);
    if (task == nullptr) {
        *early = P2SP_ERR_BAD_KIND;
        return false;
    }
    // Both server-hub callbacks pass through here, so whoever sends such a query must leave the
    // state at BUSY or its answer is turned away with -1.
    if (task->shub_state != P2SP_QUERY_BUSY) {
        *early = -1;
        return false;
    }
    // Leaving BUSY here keeps pt_is_query_running from counting a query whose answer has already
    // come.
    if (!downloading(task)) {
        task->shub_state = P2SP_QUERY_STOPPED;
        *early = SUCCESS;
        return false;
    }
    *out = task;
    return true;
}

}  // namespace

// Must run once per answer, after start_ms was set at sending. It folds the elapsed time into the
// figures before raising a counter.
void hub_query_stats_update(HUB_QUERY_STATS* s, bool answered) {
    u32 now = now_ms();
    // The signed difference survives a wrap of the millisecond counter: start 0xFFFFFFFB and now 5
    // give 10. A start that lies after now gives a negative value and counts as 0.
    i32 diff = static_cast<i32>(now - s->start_ms);
    u32 elapsed = diff < 0 ? 0 : static_cast<u32>(diff);
    if (elapsed > s->longest) s->longest = elapsed;
    // Zero stands for "no time yet", so the first non-zero time replaces it instead of losing
    // against it.
    s->shortest = s->shortest == 0 ? elapsed : (elapsed < s->shortest ? elapsed : s->shortest);
    u32 n = s->answered + s->failed;
    // n is the number of earlier answers, which is why the counters are raised afterwards. With
    // mean 100 over 3 answers, a new time of 200 gives (200 + 300) / 4 = 125; fractions are
    // dropped.
    s->mean = (elapsed + s->mean * n) / (n + 1);
    if (answered) {
        s->answered++;
    } else {
        s->failed++;
    }
}

namespace {

// Ids known: both given to the data manager and the hub's answer found consistent.
bool ids_known(P2SP_TASK* task, u8 cid[BCID_SIZE], u8 gcid[BCID_SIZE]) {
    P2SP_QUERY_STATE& q = task->query;
    // The flags are checked before the buffers are filled, so on false the caller cannot count on
    // cid being written and must fetch it itself, as pt_start_query does.
    if (q.gcid_set != 1 || q.hub_ok != 1) return false;
    return dm_get_cid(&task->data_manager, cid) == 1 && dm_get_shub_gcid(&task->data_manager, gcid) == 1;
}

// Turns an empty URL into null, so callers have a single test for "no origin".
const char* origin_url(P2SP_TASK* task) {
    const char* url = task->data_manager.file_info.origin_url;
    return url[0] != '\0' ? url : nullptr;
}

// The alternative URL wins when the caller allows it and it is set and not empty; otherwise the
// origin URL is used, which may be null.
const char* query_url(P2SP_TASK* task, bool allow_alt) {
    P2SP_QUERY_STATE& q = task->query;
    if (allow_alt && q.alt_url_flag && q.alt_url != nullptr && q.alt_url[0] != '\0') return q.alt_url;
    return origin_url(task);
}

// Asks with both ids; the answer goes to pt_notify_only_res_query_shub, which takes no block
// hashes. The query number sent starts at 1 and advances even when sending fails. The caller sets
// shub_state.
int send_resinfo(P2SP_TASK* task, const u8* cid, const u8* gcid) {
    P2SP_QUERY_STATE& q = task->query;
    u32 count = q.resinfo_query_count++;
    return res_query_shub_by_resinfo_newcmd(&q.requester, pt_notify_only_res_query_shub, cid, 0,
                                            dm_get_file_size(&task->data_manager), 0, gcid, 0, 20, wanted_count(),
                                            static_cast<i32>(count + 1), 1);
}

// The answer goes to pt_notify_res_query_shub, which stores the ids. The counter is shared with
// send_info_by_cid, so a URL query followed by a CID query are numbered 1 and 2.
int send_info_by_url(P2SP_TASK* task, const char* url) {
    P2SP_QUERY_STATE& q = task->query;
    u32 count = q.info_query_count++;
    return res_query_shub_by_url_newcmd(&q.requester, pt_notify_res_query_shub, url,
                                        task->data_manager.file_info.origin_ref_url, 1, 0, 0,
                                        static_cast<i32>(count + 1));
}

int send_info_by_cid(P2SP_TASK* task, const u8* cid) {
    P2SP_QUERY_STATE& q = task->query;
    u32 count = q.info_query_count++;
    return res_query_shub_by_cid_newcmd(&q.requester, pt_notify_res_query_shub, cid, 0,
                                        dm_get_file_size(&task->data_manager), 0, nullptr, 1, 0, 0,
                                        static_cast<i32>(count + 1), 1);
}

// Declared ahead because the arming code below needs the callbacks, while dphub_wait_fired itself
// calls query_dphub.
int shub_timer_fired(MSG_INFO* info, int result, i16, u32, u32);
int peer_timer_fired(MSG_INFO* info, int result, i16, u32, u32);
int dphub_wait_fired(MSG_INFO* info, int result, i16, u32, u32);

// A non-zero id means the timer is already set, so callers may arm after every answer without
// stacking timers. In return, the id must be zeroed when a one-shot timer fires or a timer is
// cancelled, or it could not be armed again.
int arm(u32* id, MSG_CALLBACK callback, i16 count, u32 ms, P2SP_TASK* task) {
    if (*id != 0) return SUCCESS;
    return start_timer(callback, count, ms, 0, task, id);
}

// Does nothing on SUCCESS, so callers can pass a result on without testing it first.
void fail_task(P2SP_TASK* task, int error) {
    if (error != SUCCESS) dt_failure_exit(&task->base, static_cast<u32>(error));
}

// The DPHub query with ids from the data manager; sets dphub_state. 8198 back to the caller.
int query_dphub(P2SP_TASK* task) {
    P2SP_QUERY_STATE& q = task->query;
    u8 cid[BCID_SIZE] = {};
    u8 gcid[BCID_SIZE] = {};
    dm_get_cid(&task->data_manager, cid);
    dm_get_shub_gcid(&task->data_manager, gcid);
    int ret = res_query_dphub(&q.requester, pt_notify_query_dphub_result, 1, 0, 0, 0,
                              dm_get_file_size(&task->data_manager), task->data_manager.file_info.block_size, cid,
                              gcid, 0);
    if (ret == SUCCESS) {
        q.dphub_state = P2SP_QUERY_BUSY;
    } else if (ret == RES_QUERY_ERR_NO_PARENT) {
        // Not a failure: the query is tried again once after the wait. The state is IDLE
        // meanwhile, but pt_is_query_running still reports a running query through the timer id.
        q.dphub_state = P2SP_QUERY_IDLE;
        int armed = arm(&q.dphub_wait_timer, dphub_wait_fired, 1, P2SP_DPHUB_WAIT_MS, task);
        if (armed != SUCCESS) fail_task(task, armed);
    } else if (ret == RES_QUERY_ERR_NODE_GONE) {
        // pt_notify_query_dphub_result recognises this return value and then leaves without arming
        // the peer timer.
        q.dphub_state = P2SP_QUERY_STOPPED;
    } else {
        q.dphub_state = P2SP_QUERY_FAILED;
    }
    return ret;
}

// One repeating timer serves the peer sources together. Failing to arm it ends the task.
void arm_peer_timer(P2SP_TASK* task) {
    int ret = arm(&task->query.peer_timer, peer_timer_fired, MSG_NOTICE_FOREVER, P2SP_QUERY_RETRY_MS, task);
    if (ret != SUCCESS) fail_task(task, ret);
}

bool peers_wanted(P2SP_TASK* task) {
    return cm_is_global_need_more_res() && cm_is_need_more_peer_res(&task->connect_manager, -1);
}

// Both ids as given to the data manager.
bool dm_ids(P2SP_TASK* task, u8 cid[BCID_SIZE], u8 gcid[BCID_SIZE]) {
    // Unlike ids_known, this does not ask for hub_ok; it is enough that both ids were set and can
    // be read back.
    P2SP_QUERY_STATE& q = task->query;
    return q.cid_set == 1 && q.gcid_set == 1 && dm_get_cid(&task->data_manager, cid) == 1 &&
           dm_get_shub_gcid(&task->data_manager, gcid) == 1;
}

int shub_timer_fired(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    // A cancelled timer may report after the task is gone, so info->user must not be followed
    // unless this is a time-out.
    if (result != MSG_TIMEOUT || info == nullptr) return SUCCESS;
    P2SP_TASK* task = static_cast<P2SP_TASK*>(info->user);
    P2SP_QUERY_STATE& q = task->query;
    // pt_stop_query zeroes the id, so a late notice from an earlier timer no longer matches and is
    // dropped.
    if (q.shub_timer != msg_id) return SUCCESS;
    u32 max = static_cast<u32>(setting_int("res_query.max_query_shub_retry_count", 2));
    pt_set_origin_mode(&task->base, 0);
    // With the default limit of 2, two firings may send a query and the next one cancels the
    // timer. The id is zeroed so that a later failure can arm it again, though the retry count is
    // kept.
    if (q.shub_retries >= max) {
        cancel_timer(q.shub_timer);
        q.shub_timer = 0;
        return SUCCESS;
    }
    // A firing that finds a query still out, or no need for more servers, returns with the timer
    // running and uses up no retry.
    if (task->shub_state == P2SP_QUERY_BUSY) return SUCCESS;
    if (task->base.state != TASK_STATE_RUNNING || !cm_is_global_need_more_res() ||
        !cm_is_need_more_server_res(&task->connect_manager, -1))
        return SUCCESS;
    u8 cid[BCID_SIZE] = {};
    u8 gcid[BCID_SIZE] = {};
    int ret;
    if (dm_get_cid(&task->data_manager, cid) == 1) {
        // With confirmed ids the query for sources is enough; with just a CID the full file
        // information is asked for again.
        ret = ids_known(task, cid, gcid) ? send_resinfo(task, cid, gcid) : send_info_by_cid(task, cid);
    } else {
        // Without a CID the count restarts on each firing: it goes to 0 here and to 1 after
        // sending, so a limit of 2 does not end the URL queries.
        q.shub_retries = 0;
        const char* url = query_url(task, true);
        ret = url == nullptr ? P2SP_ERR_RECORD_WITHOUT_ORIGIN : send_info_by_url(task, url);
    }
    if (ret != SUCCESS) {
        fail_task(task, ret);
        return SUCCESS;
    }
    // Set after a successful send: the start time feeds hub_query_stats_update, and BUSY lets
    // take_shub_answer accept the answer.
    q.shub_stats.start_ms = now_ms();
    q.shub_retries++;
    task->shub_state = P2SP_QUERY_BUSY;
    return SUCCESS;
}

int peer_timer_fired(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    if (result != MSG_TIMEOUT || info == nullptr) return SUCCESS;
    P2SP_TASK* task = static_cast<P2SP_TASK*>(info->user);
    if (task->query.peer_timer != msg_id) return SUCCESS;
    u8 cid[BCID_SIZE] = {};
    u8 gcid[BCID_SIZE] = {};
    // An unmet condition skips just this firing; the timer keeps repeating until pt_stop_query
    // cancels it.
    if (task->base.state != TASK_STATE_RUNNING || !peers_wanted(task) || !dm_ids(task, cid, gcid)) return SUCCESS;
    return pt_start_query_phub_tracker_cdn(task, cid, gcid, dm_get_file_size(&task->data_manager));
}

int dphub_wait_fired(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    // A cancelled wait may report after its task is freed: only a time-out touches the task.
    if (result != MSG_TIMEOUT || info == nullptr) return SUCCESS;
    P2SP_TASK* task = static_cast<P2SP_TASK*>(info->user);
    if (task->query.dphub_wait_timer != msg_id) return SUCCESS;
    // The wait fires once, so its id is cleared before any return. Otherwise arm would refuse a
    // new wait and pt_is_query_running would keep reporting a query.
    task->query.dphub_wait_timer = 0;
    u8 cid[BCID_SIZE] = {};
    u8 gcid[BCID_SIZE] = {};
    if (task->base.state != TASK_STATE_RUNNING || !peers_wanted(task) || !dm_ids(task, cid, gcid)) return SUCCESS;
    query_dphub(task);
    return SUCCESS;
}

// A 2021 answer is usable only when its block layout matches its size: the data manager would
// otherwise build a block table from hashes that do not belong to it.
bool block_layout_ok(u64 size, u32 block_size, u32 bcid_length) {
    // The zero test must come first, because the remainder and the division below would divide by
    // zero.
    if (block_size == 0 || block_size % P2SP_HUB_BLOCK_UNIT != 0 || bcid_length % BCID_SIZE != 0) return false;
    // Rounds up, as the last block may be short. As plain arithmetic, size 2500 with blocks of
    // 1000 gives 3499 / 1000 = 3, so three hashes are required.
    u64 blocks = (size + block_size - 1) / block_size;
    return blocks == bcid_length / BCID_SIZE;
}

}  // namespace

// Compares whole entries, ignoring case, between commas, blanks and semicolons. With the list
// "zip;.apk", the suffix "apk" matches by skipping the entry's dot, but ".zip" does not match
// "zip".
int pt_suffix_in_list(const char* suffix, const char* list) {
    if (suffix == nullptr || suffix[0] == '\0' || list == nullptr) return 0;
    size_t len = strnlen(suffix, 16);
    const char* p = list;
    while (*p != '\0') {
        while (*p == ',' || *p == ' ' || *p == ';') p++;
        const char* start = p;
        while (*p != '\0' && *p != ',' && *p != ' ' && *p != ';') p++;
        // Trailing separators leave an empty entry with n = 0. The suffix has at least one
        // character, so neither comparison can match it.
        size_t n = static_cast<size_t>(p - start);
        if (n == len && strncasecmp(start, suffix, n) == 0) return 1;
        // A suffix given without its dot matches an entry with one.
        if (n == len + 1 && start[0] == '.' && strncasecmp(start + 1, suffix, len) == 0) return 1;
    }
    return 0;
}

// Writes five words per source, in the order of the given array. As pt_get_hub_stats passes them,
// the tracker starts at index 10 and its answered count is at 13. Readers of the array depend on
// this order.
void hub_query_stats_words(const HUB_QUERY_STATS* const stats[3], u32 out[P2SP_HUB_STATS_WORDS]) {
    u32 at = 0;
    for (u32 i = 0; i < 3; i++) {
        const HUB_QUERY_STATS* s = stats[i];
        for (u32 word : {s->longest, s->shortest, s->mean, s->answered, s->failed}) out[at++] = word;
    }
}

void pt_get_hub_stats(const P2SP_TASK* task, u32 out[P2SP_HUB_STATS_WORDS]) {
    const P2SP_QUERY_STATE& q = task->query;
    const HUB_QUERY_STATS* all[] = {&q.shub_stats, &q.phub_stats, &q.tracker_stats};
    hub_query_stats_words(all, out);
}

int pt_start_query(P2SP_TASK* task) {
    if (task == nullptr) return P2SP_ERR_BAD_KIND;
    P2SP_QUERY_STATE& q = task->query;
    // A query already out is left alone and reported as SUCCESS, so repeated calls do not send
    // twice.
    if (q.no_query || task->shub_state == P2SP_QUERY_BUSY) return SUCCESS;
    u8 cid[BCID_SIZE] = {};
    u8 gcid[BCID_SIZE] = {};
    const bool known = ids_known(task, cid, gcid);
    // Once the hub's file information was taken, it is not asked for again; only a task whose ids
    // are confirmed goes on to query for sources.
    if (q.hub_answer_taken && !known) return SUCCESS;
    if (q.queries_off) {
        // STOPPED in every state word keeps pt_is_query_running from seeing a busy source.
        task->shub_state = q.phub_state = q.tracker_state = q.dphub_state = q.cdn_state = q.vip_state =
            q.partner_cdn_state = P2SP_QUERY_STOPPED;
        return SUCCESS;
    }
    // Must be set before anything is sent, since the callbacks find the task through the
    // requester.
    q.requester.task = &task->base;
    q.requester.file_index = -1;
    // Read again because ids_known may have returned before filling cid.
    const bool have_cid = dm_get_cid(&task->data_manager, cid) == 1;
    const u64 size = dm_get_file_size(&task->data_manager);
    int ret;
    if (q.query_mode == P2SP_CREATE_NEW_BY_URL || q.query_mode == P2SP_CREATE_CONTINUE_BY_URL) {
        const bool resumed = q.query_mode == P2SP_CREATE_CONTINUE_BY_URL;
        // A resumed task may use just its origin URL; a new one may also use the alternative URL.
        const char* url = query_url(task, !resumed);
        // This applies even when both ids are known, whereas a new task needs a URL only if it has
        // to query by URL.
        if (resumed && url == nullptr) return P2SP_ERR_RECORD_WITHOUT_ORIGIN;
        if (have_cid && known) {
            task->shub_state = P2SP_QUERY_BUSY;
            // With confirmed ids the peer sources are asked straight away, without waiting for the
            // server hub's answer.
            pt_start_query_phub_tracker_cdn(task, cid, gcid, size);
            ret = send_resinfo(task, cid, gcid);
        } else {
            if (url == nullptr) return P2SP_ERR_RECORD_WITHOUT_ORIGIN;
            ret = send_info_by_url(task, url);
        }
    } else {
        if (!have_cid) return P2SP_ERR_RECORD_CID;
        if (known) {
            task->shub_state = P2SP_QUERY_BUSY;
            pt_start_query_phub_tracker_cdn(task, cid, gcid, size);
            ret = send_resinfo(task, cid, gcid);
        } else {
            ret = send_info_by_cid(task, cid);
        }
    }
    // IDLE lets a later call try again. No retry timer is armed here: the error goes to the
    // caller, and peer queries already started stay out.
    if (ret != SUCCESS) {
        task->shub_state = P2SP_QUERY_IDLE;
        return ret;
    }
    task->shub_state = P2SP_QUERY_BUSY;
    q.shub_stats.start_ms = now_ms();
    return SUCCESS;
}

// Counts answers still awaited, not retries to come: a FAILED source that waits for the shub or
// peer timer is not running.
int pt_is_query_running(const P2SP_TASK* task) {
    if (task == nullptr) return 0;
    const P2SP_QUERY_STATE& q = task->query;
    const u32 states[] = {task->shub_state, q.phub_state,  q.tracker_state,    q.dphub_state,
                          q.cdn_state,      q.vip_state,   q.partner_cdn_state};
    for (u32 state : states) {
        if (state == P2SP_QUERY_BUSY) return 1;
    }
    // Peer-hub nodes are asked after this wait.
    return q.dphub_wait_timer != 0 ? 1 : 0;
}

int pt_stop_query(P2SP_TASK* task) {
    if (task == nullptr) return P2SP_ERR_BAD_KIND;
    P2SP_QUERY_STATE& q = task->query;
    struct {
        u32* state;
        u32 kind;
    } sources[] = {{&task->shub_state, HUB_KIND_SHUB},        {&q.phub_state, HUB_KIND_PHUB},
                   {&q.tracker_state, HUB_KIND_TRACKER},      {&q.cdn_state, HUB_KIND_CDN_MANAGER},
                   {&q.vip_state, HUB_KIND_VIP_HUB},          {&q.partner_cdn_state, HUB_KIND_PARTNER_CDN}};
    for (auto& s : sources) {
        // Sources that already answered or failed keep that state, because there is nothing to
        // cancel.
        if (*s.state != P2SP_QUERY_BUSY) continue;
        res_query_cancel(&q.requester, s.kind);
        *s.state = P2SP_QUERY_STOPPED;
    }
    // DPHub is treated apart from the table: its request is cancelled and its query context
    // released whatever its state, as it may be between nodes or waiting for its timer.
    res_query_cancel(&q.requester, HUB_KIND_DPHUB_NODE);
    uninit_dphub_query_context(&q.requester);
    q.dphub_state = P2SP_QUERY_STOPPED;
    if (q.shub_timer != 0) cancel_timer(q.shub_timer);
    if (q.peer_timer != 0) cancel_timer(q.peer_timer);
    // The DPHub wait too: the task may be freed before it would fire.
    if (q.dphub_wait_timer != 0) cancel_timer(q.dphub_wait_timer);
    // Zeroed ids make late timer notices fail their id check and let arm set new timers after a
    // restart.
    q.shub_timer = 0;
    q.peer_timer = 0;
    q.dphub_wait_timer = 0;
    return SUCCESS;
}

// Asks the sources that have no query out. A source that cannot be asked does not hold up the
// others: the result is still SUCCESS, and a later call, such as the one from the peer timer,
// tries again.
int pt_start_query_phub_tracker_cdn(P2SP_TASK* task, const u8* cid, const u8* gcid, u64 file_size) {
    if (task == nullptr) return P2SP_ERR_BAD_KIND;
    P2SP_QUERY_STATE& q = task->query;
    if (q.queries_off) {
        q.phub_state = q.tracker_state = q.dphub_state = q.cdn_state = q.vip_state = q.partner_cdn_state =
            P2SP_QUERY_STOPPED;
        return SUCCESS;
    }
    // A CDN manager that has answered is not asked again, unlike the peer hub and tracker, which
    // are asked anew on later calls.
    if (q.cdn_manager_enabled == 1 && q.cdn_state != P2SP_QUERY_BUSY && q.cdn_state != P2SP_QUERY_ANSWERED &&
        cm_is_need_more_cdn_res(&task->connect_manager, -1)) {
        q.cdn_state = P2SP_QUERY_BUSY;
        if (res_query_cdn_manager(0, gcid, 0, 0, pt_notify_res_query_cdn, &q.requester) != SUCCESS)
            q.cdn_state = P2SP_QUERY_IDLE;
    }
    if (q.phub_state != P2SP_QUERY_BUSY) {
        // BUSY is set before the call, so a state written by the callback during the call would
        // not be overwritten. Only a failed send resets it.
        q.phub_state = P2SP_QUERY_BUSY;
        if (res_query_phub(&q.requester, pt_notify_res_query_phub, cid, gcid, file_size, wanted_count(), 4) ==
            SUCCESS) {
            q.phub_stats.start_ms = now_ms();
        } else {
            q.phub_state = P2SP_QUERY_IDLE;
        }
    }
    // The return value can be dropped, because query_dphub records the outcome in dphub_state and
    // arms the wait itself.
    if (q.dphub_state != P2SP_QUERY_BUSY) query_dphub(task);
    if (q.tracker_state != P2SP_QUERY_BUSY) {
        q.tracker_state = P2SP_QUERY_BUSY;
        // The cookie comes from the last good tracker answer, kept by pt_notify_res_query_tracker.
        if (res_query_tracker(&q.requester, pt_notify_res_query_tracker, q.tracker_cookie, gcid, file_size, 20, 0, 0,
                              0) == SUCCESS) {
            q.tracker_stats.start_ms = now_ms();
        } else {
            q.tracker_state = P2SP_QUERY_IDLE;
        }
    }
    // As with the CDN manager, one good answer is enough.
    if (q.partner_cdn_state != P2SP_QUERY_BUSY && q.partner_cdn_state != P2SP_QUERY_ANSWERED) {
        q.partner_cdn_state = P2SP_QUERY_BUSY;
        if (res_query_partner_cdn(&q.requester, pt_notify_res_query_partner_cdn, cid, gcid, file_size) != SUCCESS)
            q.partner_cdn_state = P2SP_QUERY_IDLE;
    }
    return SUCCESS;
}

int pt_notify_res_query_shub(RES_QUERY_REQUESTER* requester, i32 result, u8 not_found, u32, u64 file_size,
                             const u8* cid, const u8* gcid, u32 gcid_part, const u8* bcids, u32 bcid_length,
                             u32 block_size, u32, const char* suffix, u32 control) {
    P2SP_TASK* task = nullptr;
    int early = SUCCESS;
    if (!take_shub_answer(requester, &task, &early)) return early;
    P2SP_QUERY_STATE& q = task->query;
    if (result != SUCCESS) {
        // A failure counts in the timing figures as well, before the repeating retry timer is
        // armed.
        hub_query_stats_update(&q.shub_stats, false);
        task->shub_state = P2SP_QUERY_FAILED;
        int ret = arm(&q.shub_timer, shub_timer_fired, MSG_NOTICE_FOREVER, P2SP_QUERY_RETRY_MS, task);
        // An unreachable hub is taken like one that knows nothing: the data manager computes the
        // CID itself, else the download could never finish without a hub.
        if (ret == SUCCESS && !q.hub_answer_taken) ret = dm_shub_no_result(&task->data_manager);
        fail_task(task, ret);
        return SUCCESS;
    }
    hub_query_stats_update(&q.shub_stats, true);
    task->shub_state = P2SP_QUERY_ANSWERED;
    DATA_MANAGER* dm = &task->data_manager;
    bool taken = false;
    if (not_found == 0) {
        q.hub_flags |= P2SP_HUB_FLAG_SHUB;
        const u64 known_size = dm_get_file_size(dm);
        // A known size of 0 means the size is still open and accepts the hub's; otherwise the two
        // must be equal. The hashes must also fit that size, or the whole answer is refused.
        taken = gcid != nullptr && bcids != nullptr && bcid_length > 0 && file_size != 0 && cid != nullptr &&
                (known_size == 0 || known_size == file_size) && block_layout_ok(file_size, block_size, bcid_length);
    }
    if (!taken) {
        // The hub did reply, so the statistics keep it as answered, but the task sees a failure
        // and the data manager is told that the hub has nothing. No retry timer is armed on this
        // path.
        task->shub_state = P2SP_QUERY_FAILED;
        fail_task(task, dm_shub_no_result(dm));
        return SUCCESS;
    }
    // ids_known requires this flag, so from here on later queries may go out with both ids.
    q.hub_ok = 1;
    if (!q.size_from_hub) {
        q.size_from_hub = 1;
        // A size the task already has is kept.
        if (task->base.file_size == 0) task->base.file_size = file_size;
    }
    q.gcid_part[0] = q.gcid_part[1] = gcid_part;
    if (suffix != nullptr && suffix[0] != '\0') dm_set_file_suffix(dm, suffix);
    q.control_value = control;
    q.hub_flags |= P2SP_HUB_FLAG_FILE_INFO;
    // An origin-only download ends here with the state ANSWERED: no ids or hashes are handed over
    // and no peer source is asked.
    if (dm_only_use_origin(dm)) return SUCCESS;
    int ret = SUCCESS;
    if (!q.cid_set) {
        ret = dm_set_cid(dm, cid);
        if (ret == SUCCESS) q.cid_set = task->cid_known = 1;
    }
    // From now on a failing hub no longer makes the callback report "no result" to the data
    // manager.
    q.hub_answer_taken = 1;
    if (ret == SUCCESS && !q.gcid_set) {
        // The task's own flag too: the peer sink and the task lookups by GCID read it.
        ret = dm_set_gcid(dm, gcid);
        if (ret == SUCCESS) q.gcid_set = task->gcid_known = 1;
    }
    // Valid block hashes already held are kept rather than replaced by the hub's.
    if (ret == SUCCESS && !file_info_bcid_valid(&dm->file_info))
        ret = dm_set_hub_return_info(dm, gcid_part, bcids, bcid_length / BCID_SIZE, block_size, file_size);
    if (ret != SUCCESS) {
        fail_task(task, ret);
        return SUCCESS;
    }
    // The state was set to ANSWERED above. Without going back to BUSY, take_shub_answer would
    // refuse the answer to this second query.
    task->shub_state = P2SP_QUERY_BUSY;
    send_resinfo(task, cid, gcid);
    return SUCCESS;
}

int pt_notify_only_res_query_shub(RES_QUERY_REQUESTER* requester, i32 result, u8, u32, u64 file_size,
                                  const u8* cid, const u8* gcid, u32, const u8*, u32, u32, u32, const char*, u32) {
    P2SP_TASK* task = nullptr;
    int early = SUCCESS;
    if (!take_shub_answer(requester, &task, &early)) return early;
    P2SP_QUERY_STATE& q = task->query;
    if (result != SUCCESS) {
        task->shub_state = P2SP_QUERY_FAILED;
        // A failed answer does not return here unless arming fails: the peer sources are still
        // asked and pipes created below, while the timer repeats the hub query.
        int ret = arm(&q.shub_timer, shub_timer_fired, MSG_NOTICE_FOREVER, P2SP_QUERY_RETRY_MS, task);
        if (ret != SUCCESS) {
            fail_task(task, ret);
            return SUCCESS;
        }
    }
    task->shub_state = P2SP_QUERY_ANSWERED;
    // A failed answer carries no ids: the peer sources are asked with the task's own.
    u8 own_cid[BCID_SIZE] = {};
    u8 own_gcid[BCID_SIZE] = {};
    if ((cid == nullptr || gcid == nullptr) && dm_ids(task, own_cid, own_gcid)) {
        cid = own_cid;
        gcid = own_gcid;
        file_size = dm_get_file_size(&task->data_manager);
    }
    if (peers_wanted(task)) pt_start_query_phub_tracker_cdn(task, cid, gcid, file_size);
    // The related-file query needs both ids and a fitting suffix, and stops being sent once one
    // has succeeded.
    if (cm_is_global_need_more_res() && cm_is_use_multires(&task->connect_manager) && cid != nullptr &&
        gcid != nullptr && q.relation_done == 0) {
        char list[256] = ".apk";
        // The default is written again because a failed read may have changed the buffer.
        if (settings_get_str_item("relation_config.support_file_suffix_list", list, sizeof list) != SUCCESS)
            strcpy(list, ".apk");
        const char* suffix = dm_get_file_suffix(&task->data_manager);
        if (pt_suffix_in_list(suffix, list)) {
            u32 count = q.relation_query_count++;
            // The related-file query borrows shub_state, so while it is out pt_start_query and the
            // retry timer send no other server-hub query.
            task->shub_state = P2SP_QUERY_BUSY;
            const char* url = origin_url(task);
            if (relation_res_query_shub(&q.requester, pt_notify_relation_file_query_shub, url != nullptr ? url : "",
                                        task->data_manager.file_info.origin_ref_url, cid, gcid, file_size, 40,
                                        count + 1) != SUCCESS)
                task->shub_state = P2SP_QUERY_FAILED;
        }
    }
    cm_create_pipes(&task->connect_manager);
    return SUCCESS;
}

int pt_notify_relation_file_query_shub(RES_QUERY_REQUESTER* requester, i32 result, u8, u32, u64, const u8*,
                                       const u8*, u32, const u8*, u32, u32, u32, const char*, u32) {
    P2SP_TASK* task = task_of(requester);
    if (task == nullptr) return P2SP_ERR_BAD_KIND;
    // Frees the shared state word on success and failure alike. relation_done is set on success
    // only, so after a failure a later answer can lead to another try.
    task->shub_state = P2SP_QUERY_IDLE;
    if (result == SUCCESS) task->query.relation_done = 1;
    return SUCCESS;
}

namespace {

// The peer-hub and tracker-hub answers: statistics, state, flag, pipes and the re-query timer.
void peer_hub_answer(P2SP_TASK* task, u32* state, HUB_QUERY_STATS* stats, u32* answered, u32 flag, bool ok) {
    // The time is recorded from the start_ms set at sending, whether or not the answer was good.
    hub_query_stats_update(stats, ok);
    if (ok) {
        *answered = 1;
        task->query.hub_flags |= flag;
        *state = P2SP_QUERY_ANSWERED;
        cm_create_pipes(&task->connect_manager);
    } else {
        *state = P2SP_QUERY_FAILED;
    }
    // Armed after good answers too, so that the peer sources are asked again as long as the task
    // wants more peers. An already running timer is left as it is.
    arm_peer_timer(task);
}

}  // namespace

int pt_notify_res_query_phub(RES_QUERY_REQUESTER* requester, i32 result, u8 hub_result, u32) {
    P2SP_TASK* task = task_of(requester);
    if (task == nullptr) return P2SP_ERR_BAD_KIND;
    P2SP_QUERY_STATE& q = task->query;
    if (!downloading(task)) {
        q.phub_state = P2SP_QUERY_STOPPED;
        return SUCCESS;
    }
    // Success takes both a delivered answer and a hub result of 0.
    peer_hub_answer(task, &q.phub_state, &q.phub_stats, &q.phub_answered, P2SP_HUB_FLAG_PHUB,
                    result == SUCCESS && hub_result == 0);
    return SUCCESS;
}

int pt_notify_res_query_tracker(RES_QUERY_REQUESTER* requester, i32 result, u8 hub_result, u32, u32 cookie) {
    P2SP_TASK* task = task_of(requester);
    if (task == nullptr) return P2SP_ERR_BAD_KIND;
    P2SP_QUERY_STATE& q = task->query;
    if (!downloading(task)) {
        q.tracker_state = P2SP_QUERY_STOPPED;
        return SUCCESS;
    }
    const bool ok = result == SUCCESS && hub_result == 0;
    // A failed answer leaves the previous cookie in place for the next query.
    if (ok) q.tracker_cookie = cookie;
    peer_hub_answer(task, &q.tracker_state, &q.tracker_stats, &q.tracker_answered, P2SP_HUB_FLAG_TRACKER, ok);
    return SUCCESS;
}

int pt_notify_res_query_partner_cdn(RES_QUERY_REQUESTER* requester, i32 result, u8 hub_result, u32) {
    P2SP_TASK* task = task_of(requester);
    if (task == nullptr) return P2SP_ERR_BAD_KIND;
    P2SP_QUERY_STATE& q = task->query;
    if (!downloading(task)) {
        q.partner_cdn_state = P2SP_QUERY_STOPPED;
        return SUCCESS;
    }
    if (result == SUCCESS && hub_result == 0) {
        q.partner_cdn_state = P2SP_QUERY_ANSWERED;
        cm_create_pipes(&task->connect_manager);
    } else {
        q.partner_cdn_state = P2SP_QUERY_FAILED;
    }
    // ANSWERED keeps this source from being asked again, but the timer also serves the others.
    arm_peer_timer(task);
    return SUCCESS;
}

int pt_notify_res_query_cdn(i32 result, RES_QUERY_REQUESTER* requester, u8 failed, i32 done, const char* address,
                            u16 port) {
    P2SP_TASK* task = task_of(requester);
    if (task == nullptr) return P2SP_ERR_BAD_KIND;
    P2SP_QUERY_STATE& q = task->query;
    if (!downloading(task)) {
        q.cdn_state = P2SP_QUERY_STOPPED;
        return SUCCESS;
    }
    if (result != SUCCESS || failed != 0) {
        q.cdn_state = P2SP_QUERY_FAILED;
        arm_peer_timer(task);
        return SUCCESS;
    }
    // The callback runs once per address and then with done equal to 1. Until that last call the
    // state stays BUSY, so the CDN manager is not asked a second time.
    if (done != 1) {
        in_addr addr{};
        // A malformed address is refused without ending the query. inet_pton leaves the parsed
        // address in network byte order, and it is passed on that way.
        if (address == nullptr || inet_pton(AF_INET, address, &addr) != 1) return ERR_INVALID_ARGUMENT;
        u8 gcid[BCID_SIZE] = {};
        if (q.gcid_set == 1 && dm_get_shub_gcid(&task->data_manager, gcid) == 1)
            cm_add_cdn_peer_resource(&task->connect_manager, requester->file_index, nullptr, gcid,
                                     dm_get_file_size(&task->data_manager), 0, addr.s_addr, port, 0, 0, P2P_FROM_CDN);
        return SUCCESS;
    }
    q.cdn_state = P2SP_QUERY_ANSWERED;
    cm_create_pipes(&task->connect_manager);
    arm_peer_timer(task);
    return SUCCESS;
}

int pt_notify_query_dphub_result(RES_QUERY_REQUESTER* requester, i32 result, u16, u32, u32 more) {
    P2SP_TASK* task = task_of(requester);
    if (task == nullptr) return P2SP_ERR_BAD_KIND;
    P2SP_QUERY_STATE& q = task->query;
    if (!downloading(task)) {
        q.dphub_state = P2SP_QUERY_STOPPED;
        return SUCCESS;
    }
    if (result != SUCCESS) {
        q.dphub_state = P2SP_QUERY_FAILED;
    } else if (more == 1 && task->base.state == TASK_STATE_RUNNING) {
        // The walk reports "more" on every node answer; when no new node was asked, the walk is over
        // and the answer is taken as the end (else no answer would ever come again).
        DPHUB_QUERY_CONTEXT* ctx = get_dphub_query_context(&q.requester);
        // Taken before query_dphub, which may raise the count. If it was 3 and is still 3 with the
        // state BUSY, no node was asked and the walk ends as ANSWERED; at 4 the state stays BUSY
        // for the new node's answer.
        const u32 before = ctx != nullptr ? ctx->nodes_asked : 0;
        if (query_dphub(task) == RES_QUERY_ERR_NODE_GONE) return SUCCESS;
        if (q.dphub_state == P2SP_QUERY_BUSY && ctx != nullptr && ctx->nodes_asked == before) {
            q.dphub_state = P2SP_QUERY_ANSWERED;
            cm_create_pipes(&task->connect_manager);
        }
    } else {
        // Reached when there are no more nodes, and also when more are reported but the task is no
        // longer running.
        q.dphub_state = P2SP_QUERY_ANSWERED;
        cm_create_pipes(&task->connect_manager);
    }
    arm_peer_timer(task);
    return SUCCESS;
}
