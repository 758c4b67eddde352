// BitTorrent sub-file acceleration: the record of each accelerated sub-file, the choice of the
// next one, the server-hub, peer-hub, tracker-hub, partner-CDN and DPHub queries with their
// answers, retries and statistics, and the stop. Engine thread only.
#include "engine/task/bt_task_accelerate.h"

#include <string.h>

#include <initializer_list>

#include "async/engine_loop.h"
#include "engine/bt/bt_errors.h"
#include "engine/connect/connect_manager.h"
#include "engine/connect/connect_manager_cycle.h"
#include "engine/connect/connect_manager_sources.h"
#include "engine/data/resource_codes.h"
#include "engine/hub/hub_errors.h"
#include "engine/hub/hub_frame.h"
#include "engine/task/bt_task_query.h"
#include "platform/cid.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/settings.h"

namespace {

// The fallback is returned whenever the lookup does not report SUCCESS, so a value written by a
// failed lookup is not used.
int setting_int(const char* name, int fallback) {
    int value = fallback;
    return settings_get_int_item(name, &value) == SUCCESS ? value : fallback;
}

// Stays 0 if the clock call writes nothing. The result is only used as the start stamp of the hub
// statistics.
u32 now_ms() {
    u32 ms = 0;
    yb_time_ms(&ms);
    return ms;
}

// The same index in two types: the connect manager calls take it signed, the data manager calls
// unsigned.
i32 index_of(const BT_FILE_TASK_INFO* info) { return info->requester.file_index; }
u32 uindex(const BT_FILE_TASK_INFO* info) { return static_cast<u32>(info->requester.file_index); }

BT_TASK* task_of(const BT_FILE_TASK_INFO* info) { return reinterpret_cast<BT_TASK*>(info->requester.task); }

// The record behind a requester the hub layer hands back, null once the acceleration ended.
BT_FILE_TASK_INFO* record_of(RES_QUERY_REQUESTER* requester) {
    // A negative index is refused before the cast below, which would turn it into a huge unsigned
    // one.
    if (requester == nullptr || requester->file_index < 0) return nullptr;
    BT_TASK* task = bt_task_of(requester->task);
    if (task == nullptr) return nullptr;
    BT_FILE_INFO* file = bt_find_file_info(task, static_cast<u32>(requester->file_index));
    // Comparing addresses ties the answer to the record that asked: if the sub-file was
    // accelerated anew with another record, the old requester no longer matches and its answer is
    // dropped.
    if (file == nullptr || file->accel == nullptr || &file->accel->requester != requester) return nullptr;
    return file->accel;
}

// A timer names its task: only a live task's record with that timer is taken.
BT_FILE_TASK_INFO* record_of_timer(void* user, u32 msg_id, u32 BT_FILE_TASK_INFO::*timer) {
    // The task pointer is checked for liveness before it is dereferenced, because a timer message
    // may outlive the task it names.
    auto* task = static_cast<BT_TASK*>(user);
    if (!bt_task_is_live(task)) return nullptr;
    for (u32 i = 0; i < task->file_count; i++) {
        BT_FILE_TASK_INFO* info = task->files[i].accel;
        // The member pointer selects which timer field is compared, so one search serves both the
        // acceleration timer and the DPHub wait.
        if (info != nullptr && info->*timer == msg_id) return info;
    }
    return nullptr;
}

BT_FILE_INFO* file_of(BT_FILE_TASK_INFO* info) { return bt_find_file_info(task_of(info), uindex(info)); }

bool downloading(BT_TASK* task, u32 index) {
    // Preset to waiting, so a status call that writes nothing makes the sub-file count as not
    // downloading.
    u32 state = BT_SUB_FILE_WAITING;
    bdm_get_file_status(&task->data_manager, index, &state);
    return state == BT_SUB_FILE_DOWNLOADING;
}

CONNECT_MANAGER* cm_of(BT_FILE_TASK_INFO* info) { return &task_of(info)->connect_manager; }

// The global need is tested first; after that a need for either servers or peers is enough.
bool wants_sources(BT_FILE_TASK_INFO* info) {
    return cm_is_global_need_more_res() && (cm_is_need_more_server_res(cm_of(info), index_of(info)) == 1 ||
                                            cm_is_need_more_peer_res(cm_of(info), index_of(info)) == 1);
}

// The statistics belong to the task, not to the record: the accelerated sub-files of a task share
// these entries, and they outlast each acceleration.
HUB_QUERY_STATS* stats(BT_FILE_TASK_INFO* info, u32 which) { return &task_of(info)->accel_stats[which]; }

// Ends the whole task, not just one acceleration. SUCCESS is ignored, so a result can be passed in
// unchecked.
void fail_task(BT_TASK* task, int error) {
    if (error != SUCCESS) dt_failure_exit(&task->base, static_cast<u32>(error));
}

// An acceleration the hubs' answers rule out is not chosen again: every new start would ask the
// server hub the same question once a second.
void rule_out(BT_FILE_TASK_INFO* info) {
    BT_TASK* task = task_of(info);
    const u32 index = uindex(info);
    BT_FILE_INFO* file = bt_find_file_info(task, index);
    // The mark is kept in the file entry because the stop below frees the record; after this
    // function the caller must not touch info again.
    if (file != nullptr) file->accel_ruled_out = 1;
    bt_stop_accelerate(task, index);
}

// Declared ahead because the functions that send a query name the handler of its answer, while the
// handlers in turn send further queries.
int shub_answered(RES_QUERY_REQUESTER* requester, i32 result, u8 not_found, u32, u64 file_size, const u8* cid,
                  const u8* gcid, u32 gcid_part, const u8* bcids, u32 bcid_length, u32 block_size, u32,
                  const char*, u32 control);
int resinfo_answered(RES_QUERY_REQUESTER* requester, i32 result, u8 not_found, u32, u64, const u8*, const u8*, u32,
                     const u8*, u32, u32, u32, const char*, u32);
int accel_timer_fired(MSG_INFO* msg, int result, i16, u32, u32 msg_id);
int dphub_wait_fired(MSG_INFO* msg, int result, i16, u32, u32 msg_id);

int send_resinfo(BT_FILE_TASK_INFO* info, const u8* cid, u64 size, const u8* gcid) {
    // The count passed on is the one before the increment: the first query of a record carries 0,
    // the second 1. A send that fails uses up its number too.
    const u32 count = info->resinfo_query_count++;
    return res_query_shub_by_resinfo_newcmd(&info->requester, resinfo_answered, cid, 0, size, 0, gcid, 0,
                                            BT_ACCEL_WANTED, BT_ACCEL_WANTED, static_cast<i32>(count),
                                            BT_ACCEL_ASKER);
}

// The acceleration timer once an answer came; a timer that cannot start ends the acceleration.
// false when the record is gone.
bool arm_accel_timer(BT_FILE_TASK_INFO* info) {
    // The timer repeats until it is cancelled, so one start serves the whole acceleration and
    // later answers find it running.
    if (info->accel_timer != 0) return true;
    if (start_timer(accel_timer_fired, MSG_NOTICE_FOREVER, BT_ACCEL_TIMER_MS, 0, task_of(info), &info->accel_timer) ==
        SUCCESS)
        return true;
    info->accel_timer = 0;
    // This frees the record, so a caller that gets false must not use info any more.
    bt_stop_accelerate(task_of(info), uindex(info));
    return false;
}

int dphub_answered(RES_QUERY_REQUESTER* requester, i32 result, u16, u32, u32 more);

void query_dphub(BT_FILE_TASK_INFO* info) {
    BT_TASK* task = task_of(info);
    BT_DATA_MANAGER* dm = &task->data_manager;
    // Both ids stay all zero when the data manager does not supply them; the query is sent either
    // way.
    u8 cid[20] = {}, gcid[20] = {};
    bdm_get_cid(dm, uindex(info), cid);
    bdm_get_shub_gcid(dm, uindex(info), gcid);
    const int ret = res_query_dphub(&info->requester, dphub_answered, DPHUB_ASKER_P2SP, 0, 0, 0,
                                    bdm_get_sub_file_size(dm, uindex(info)), bdm_get_file_block_size(dm, uindex(info)),
                                    cid, gcid, DPHUB_FAMILY_BT);
    if (ret == SUCCESS) {
        info->dphub_state = BT_QUERY_RUNNING;
        return;
    }
    info->dphub_state = BT_QUERY_FAILED;
    // Only a missing parent node leads to a wait, and only one wait runs at a time. After another
    // error the state stays failed until a later server hub answer or a further DPHub answer asks
    // again.
    if (ret != RES_QUERY_ERR_NO_PARENT || info->dphub_wait_timer != 0) return;
    // The owner node is not known yet: asked again shortly.
    const int armed = start_timer(dphub_wait_fired, 1, BT_ACCEL_DPHUB_WAIT_MS, 0, task, &info->dphub_wait_timer);
    // Unlike the acceleration timer, whose failure ends one acceleration, a wait that cannot start
    // fails the whole task.
    if (armed != SUCCESS) {
        info->dphub_wait_timer = 0;
        fail_task(task, armed);
    }
}

int phub_answered(RES_QUERY_REQUESTER* requester, i32 result, u8 hub_result, u32);
int tracker_answered(RES_QUERY_REQUESTER* requester, i32 result, u8 hub_result, u32, u32 cookie);
int partner_cdn_answered(RES_QUERY_REQUESTER* requester, i32 result, u8 hub_result, u32);

// The peer sources of the sub-file, each one not running while the sub connect manager wants peers.
void query_peers(BT_FILE_TASK_INFO* info, const u8* cid, u64 size, const u8* gcid) {
    CONNECT_MANAGER* cm = cm_of(info);
    // Evaluated anew before each kind of query, so the later ones are skipped as soon as the
    // connect manager reports that it has enough peers.
    auto wanted = [&] { return cm_is_need_more_peer_res(cm, index_of(info)) == 1; };
    // Only a running query blocks a new one: after an answer or a failure the peer hub is asked
    // again at the next server hub answer.
    if (wanted() && info->phub_state != BT_QUERY_RUNNING) {
        const int ret = res_query_phub(&info->requester, phub_answered, cid, gcid, size, BT_ACCEL_WANTED, 4);
        info->phub_state = ret == SUCCESS ? BT_QUERY_RUNNING : BT_QUERY_FAILED;
        if (ret == SUCCESS) stats(info, BT_ACCEL_STATS_PHUB)->start_ms = now_ms();
    }
    if (wanted() && info->dphub_state != BT_QUERY_RUNNING) query_dphub(info);
    if (wanted() && info->tracker_state != BT_QUERY_RUNNING) {
        // Sends back the cookie of the last good tracker answer; it is 0 until there has been one,
        // as the record starts zeroed.
        const int ret = res_query_tracker(&info->requester, tracker_answered, info->tracker_cookie, gcid, size,
                                          BT_ACCEL_WANTED, BT_ACCEL_WANTED, 0, 0);
        info->tracker_state = ret == SUCCESS ? BT_QUERY_RUNNING : BT_QUERY_FAILED;
        if (ret == SUCCESS) stats(info, BT_ACCEL_STATS_TRACKER)->start_ms = now_ms();
    }
    // The partner CDN is also skipped once it has answered, so a good answer is asked for once per
    // acceleration, while a failed query may be repeated.
    if (wanted() && info->partner_cdn_state != BT_QUERY_RUNNING && info->partner_cdn_state != BT_QUERY_ANSWERED) {
        const int ret = res_query_partner_cdn(&info->requester, partner_cdn_answered, cid, gcid, size);
        info->partner_cdn_state = ret == SUCCESS ? BT_QUERY_RUNNING : BT_QUERY_FAILED;
    }
}

// The block hashes of a usable answer (step d): false when the acceleration ended.
bool take_block_hashes(BT_FILE_TASK_INFO* info, u64 size, const u8* cid, const u8* gcid, u32 gcid_part,
                       const u8* bcids, u32 count, u32 block_size) {
    BT_TASK* task = task_of(info);
    BT_DATA_MANAGER* dm = &task->data_manager;
    const u32 index = uindex(info);
    cm_create_sub_manager_pipes(&task->connect_manager, index_of(info));
    // Hashes already held are compared with the hub's rather than replaced outright. Equal lists
    // only set bcids_known; differing ones go to the data manager as a second opinion, and
    // bcids_known keeps its value.
    if (bdm_bcid_is_valid(dm, index) == 1) {
        u32 held_count = 0;
        u8* held = nullptr;
        if (bdm_get_bcids(dm, index, &held_count, &held) != 1) {
            bt_stop_accelerate(task, index);
            return false;
        }
        // Counts are in hashes and the comparison takes bytes, 20 for each hash: 3 hashes are 60
        // bytes.
        if (yb_is_bcid_equal(held, held_count * 20, bcids, count * 20) == 1)
            info->bcids_known = 1;
        else
            bdm_set_hub_return_info2(dm, index, gcid_part, bcids, count);
    } else {
        // Nothing valid is held yet, so the answer's list becomes the sub-file's own. If the data
        // manager refuses it, the acceleration ends, and info is gone when false is returned.
        if (bdm_set_hub_return_info(dm, index, size, block_size, gcid, gcid_part, bcids, count) != SUCCESS) {
            bt_stop_accelerate(task, index);
            return false;
        }
        info->bcids_known = 1;
    }
    // The mirrors of the content at once.
    info->shub_retries = 0;
    // The question changes from block hashes to mirrors, so the retry budget and the query number
    // start over. From now on the timer repeats the mirror query, because resinfo_query is 1.
    info->shub_query_count = 0;
    info->resinfo_query = 1;
    // Must be running again before the send: the mirror answer is dropped in any other state, and
    // the timer would otherwise send a second query beside this one.
    info->shub_state = BT_QUERY_RUNNING;
    if (send_resinfo(info, cid, size, gcid) == SUCCESS) {
        stats(info, BT_ACCEL_STATS_SHUB)->start_ms = now_ms();
    } else {
        // Not fatal: the hashes are already taken, resinfo_query stays 1, and the timer armed by
        // the caller tries the mirror query again.
        info->shub_state = BT_QUERY_FAILED;
    }
    return true;
}

// A found answer with both ids (steps a to e): false when the acceleration ended.
bool take_found_answer(BT_FILE_TASK_INFO* info, u64 size, const u8* cid, const u8* gcid, u32 gcid_part,
                       const u8* bcids, u32 bcid_length, u32 block_size, u32 control) {
    BT_TASK* task = task_of(info);
    BT_DATA_MANAGER* dm = &task->data_manager;
    const u32 index = uindex(info);
    BT_FILE_INFO* file = file_of(info);
    u8 held[20] = {};
    const bool has_gcid = bdm_get_shub_gcid(dm, index, held) == 1;
    // The hub's GCID is stored unless the data manager had one when the acceleration began and
    // still holds the same value.
    if (!(info->had_hub_gcid && has_gcid && yb_is_cid_equal(held, gcid) == 1)) bdm_set_gcid(dm, index, gcid);
    // A size of 0 counts as not stated and passes. Otherwise it must match the torrent exactly:
    // 999 from the hub against 1000 in the torrent rules the sub-file out.
    if (size != 0 && size != file->size) {
        write_urgent_to_file(
            "DT_ERR_INVALID_FILE_SIZE, file_index = %d, filesize from shub = %lld, bt_torrent filesize = %llu",
            static_cast<int>(index), static_cast<long long>(size), static_cast<unsigned long long>(file->size));
        rule_out(info);
        return false;
    }
    info->control_value = control;
    // Hashes are 20 bytes each: 60 bytes give 3 hashes, while 65 bytes leave a remainder of 5 and
    // the list is not used.
    const u32 count = bcid_length / 20;
    if (bcids != nullptr && bcid_length % 20 == 0 && yb_is_bcid_valid(size, count, block_size) == 1)
        return take_block_hashes(info, size, cid, gcid, gcid_part, bcids, count, block_size);
    // Without a usable list in the answer the acceleration goes on only if valid block hashes are
    // already held; no mirror query is sent in that case.
    if (bdm_bcid_is_valid(dm, index) != 1) {
        rule_out(info);
        return false;
    }
    return true;
}

int shub_answered(RES_QUERY_REQUESTER* requester, i32 result, u8 not_found, u32, u64 file_size, const u8* cid,
                  const u8* gcid, u32 gcid_part, const u8* bcids, u32 bcid_length, u32 block_size, u32,
                  const char*, u32 control) {
    BT_FILE_TASK_INFO* info = record_of(requester);
    // A record accepts a server hub answer only while it waits for one; late or repeated answers
    // change nothing.
    if (info == nullptr || info->shub_state != BT_QUERY_RUNNING) return SUCCESS;
    BT_TASK* task = task_of(info);
    const u32 index = uindex(info);
    if (!downloading(task, index)) {
        // No statistics and no timer here: a sub-file that has stopped downloading needs no retry.
        info->shub_state = BT_QUERY_STOPPED;
        return SUCCESS;
    }
    // Cleared before the answer is looked at, so the next retry asks by CID again unless taking
    // the block hashes sets it back to 1.
    info->resinfo_query = 0;
    hub_query_stats_update(stats(info, BT_ACCEL_STATS_SHUB), result == SUCCESS);
    if (result != SUCCESS) {
        info->shub_state = BT_QUERY_FAILED;
        // A failed query is repeated from the timer, within the retry limit, and not at once.
        arm_accel_timer(info);
        return SUCCESS;
    }
    info->shub_state = BT_QUERY_ANSWERED;
    if (not_found == 0 && yb_is_cid_valid(gcid) == 1 && yb_is_cid_valid(cid) == 1) {
        // False means the record has been freed, so the function returns without touching info.
        if (!take_found_answer(info, file_size, cid, gcid, gcid_part, bcids, bcid_length, block_size, control))
            return SUCCESS;
    } else {
        // An answer without both valid ids counts as a failure for the state, though the
        // statistics already hold it as answered. The timer may therefore ask again.
        info->shub_state = BT_QUERY_FAILED;
        write_urgent_to_file(
            "bt_res_query_shub_callback, bdm_shub_no_result, filesize = %llu, bcid_size = %d, block_size = %d",
            static_cast<unsigned long long>(file_size), static_cast<int>(bcid_length), static_cast<int>(block_size));
        // The data manager decides whether the sub-file can go on without a hub result; if it
        // reports an error, the acceleration ends here.
        if (bdm_shub_no_result(&task->data_manager, index) != SUCCESS) {
            bt_stop_accelerate(task, index);
            return SUCCESS;
        }
    }
    // The peers are asked with the answer's CID, or the one the data manager knows.
    u8 known_cid[20] = {}, hub_gcid[20] = {};
    BT_DATA_MANAGER* dm = &task->data_manager;
    if (yb_is_cid_valid(cid) != 1) bdm_get_cid(dm, index, known_cid);
    // Peers are looked up by GCID, so none are asked until a hub GCID is held. One from an earlier
    // answer will do, even if this answer found nothing.
    if (bdm_get_shub_gcid(dm, index, hub_gcid) == 1)
        query_peers(info, yb_is_cid_valid(cid) == 1 ? cid : known_cid, file_of(info)->size, hub_gcid);
    // The result can be ignored because info is not used after this call.
    arm_accel_timer(info);
    return SUCCESS;
}

int resinfo_answered(RES_QUERY_REQUESTER* requester, i32 result, u8, u32, u64, const u8*, const u8*, u32, const u8*,
                     u32, u32, u32, const char*, u32) {
    BT_FILE_TASK_INFO* info = record_of(requester);
    // The mirror query shares shub_state with the query by CID, so at most one of the two is
    // waited for at a time.
    if (info == nullptr || info->shub_state != BT_QUERY_RUNNING) return SUCCESS;
    if (!downloading(task_of(info), uindex(info))) {
        info->shub_state = BT_QUERY_STOPPED;
        return SUCCESS;
    }
    // The mirrors reached the sub connect manager through the server sink; the counts are the
    // first answer's.
    HUB_QUERY_STATS* s = stats(info, BT_ACCEL_STATS_SHUB);
    // The two counters are saved around the update and put back, so the true passed below does not
    // count a failed result as answered; whatever else the update changes is kept.
    const u32 answered = s->answered, failed = s->failed;
    hub_query_stats_update(s, true);
    s->answered = answered;
    s->failed = failed;
    info->shub_state = result == SUCCESS ? BT_QUERY_ANSWERED : BT_QUERY_FAILED;
    // Pipes are only opened after a good answer; resinfo_query is left at 1, so the timer goes on
    // asking for mirrors.
    if (result == SUCCESS) cm_create_sub_manager_pipes(cm_of(info), index_of(info));
    arm_accel_timer(info);
    return SUCCESS;
}

// The common part of the peer answers: false when the answer is not taken further (the record is
// gone, the sub-file no longer downloads, or the query failed).
bool take_peer_answer(BT_FILE_TASK_INFO* info, u32* state, HUB_QUERY_STATS* s, bool ok, bool more = false) {
    if (!downloading(task_of(info), uindex(info))) {
        *state = BT_QUERY_STOPPED;
        return false;
    }
    // The partner CDN and DPHub pass null, as they keep no statistics here.
    if (s != nullptr) hub_query_stats_update(s, ok);
    *state = ok ? BT_QUERY_ANSWERED : BT_QUERY_FAILED;
    // Further DPHub nodes hold sources: they are asked next, and the pipes come with their answers.
    if (ok && more && task_of(info)->base.state == TASK_STATE_RUNNING)
        query_dphub(info);
    else if (ok)
        cm_create_sub_manager_pipes(cm_of(info), index_of(info));
    // The timer is armed even after a failed answer, which is why it stands first in the
    // condition. It may free the record, and state points into that record, so neither may be used
    // afterwards.
    return arm_accel_timer(info) && ok;
}

int phub_answered(RES_QUERY_REQUESTER* requester, i32 result, u8 hub_result, u32) {
    BT_FILE_TASK_INFO* info = record_of(requester);
    if (info == nullptr || info->phub_state != BT_QUERY_RUNNING) return SUCCESS;
    // Both the transport result and the hub's own result code must be good, or the query counts as
    // failed.
    take_peer_answer(info, &info->phub_state, stats(info, BT_ACCEL_STATS_PHUB), result == SUCCESS && hub_result == 0);
    return SUCCESS;
}

int tracker_answered(RES_QUERY_REQUESTER* requester, i32 result, u8 hub_result, u32, u32 cookie) {
    BT_FILE_TASK_INFO* info = record_of(requester);
    if (info == nullptr || info->tracker_state != BT_QUERY_RUNNING) return SUCCESS;
    const bool ok = result == SUCCESS && hub_result == 0;
    // Kept only from a good answer, so a failed one does not overwrite the cookie the next query
    // sends.
    if (ok) info->tracker_cookie = cookie;
    take_peer_answer(info, &info->tracker_state, stats(info, BT_ACCEL_STATS_TRACKER), ok);
    return SUCCESS;
}

int partner_cdn_answered(RES_QUERY_REQUESTER* requester, i32 result, u8 hub_result, u32) {
    BT_FILE_TASK_INFO* info = record_of(requester);
    if (info == nullptr || info->partner_cdn_state != BT_QUERY_RUNNING) return SUCCESS;
    take_peer_answer(info, &info->partner_cdn_state, nullptr, result == SUCCESS && hub_result == 0);
    return SUCCESS;
}

int dphub_answered(RES_QUERY_REQUESTER* requester, i32 result, u16, u32, u32 more) {
    BT_FILE_TASK_INFO* info = record_of(requester);
    if (info == nullptr) return SUCCESS;
    // Unlike the other handlers, this one does not ask for a running state: any answer for a live
    // record is taken. A more value of exactly 1 sends the next query, which sets the state to
    // running again.
    take_peer_answer(info, &info->dphub_state, nullptr, result == SUCCESS, more == 1);
    return SUCCESS;
}

int accel_timer_fired(MSG_INFO* msg, int result, i16, u32, u32 msg_id) {
    if (result != MSG_TIMEOUT || msg == nullptr) return SUCCESS;
    BT_FILE_TASK_INFO* info = record_of_timer(msg->user, msg_id, &BT_FILE_TASK_INFO::accel_timer);
    // The tick is skipped but the timer keeps running, so the queries resume once the sub-file
    // downloads and needs sources again.
    if (info == nullptr || !downloading(task_of(info), uindex(info)) || !wants_sources(info)) return SUCCESS;
    // An error here means that the data manager has no CID; a send that failed or a used up retry
    // limit comes back as SUCCESS and keeps the acceleration alive.
    if (bt_start_res_query_accelerate(task_of(info), info) != SUCCESS) bt_stop_accelerate(task_of(info), uindex(info));
    return SUCCESS;
}

int dphub_wait_fired(MSG_INFO* msg, int result, i16, u32, u32 msg_id) {
    // A cancelled wait may report after its record is gone: only a time-out looks for it.
    if (result != MSG_TIMEOUT || msg == nullptr) return SUCCESS;
    BT_FILE_TASK_INFO* info = record_of_timer(msg->user, msg_id, &BT_FILE_TASK_INFO::dphub_wait_timer);
    if (info == nullptr) return SUCCESS;
    // The wait fires once, so its id is cleared first; otherwise a query that again finds no
    // parent node could not start the next wait.
    info->dphub_wait_timer = 0;
    if (downloading(task_of(info), uindex(info)) && wants_sources(info)) query_dphub(info);
    return SUCCESS;
}

// An id of 0 means that no timer runs. Clearing the id makes a second call harmless.
void cancel(u32* timer) {
    if (*timer != 0) cancel_timer(*timer);
    *timer = 0;
}

// The assisting PC of the task, as a CDN peer of the sub-file whose hub GCID is known.
void add_assist_peer(BT_TASK* task, BT_FILE_INFO* file, u32 index) {
    const auto* assist = static_cast<const KX_TASK_RESOURCE*>(task->base.assist.assist_record);
    u8 gcid[20] = {};
    if (assist == nullptr || bfm_get_shub_gcid(&task->data_manager.file_manager, index, gcid) != 1) return;
    const auto& p = assist->peer;
    // One byte longer than the id and zeroed, so the copied fixed-size id always ends in a zero
    // byte.
    char peer_id[KX_TASK_RESOURCE_PEER_ID_SIZE + 1] = {};
    memcpy(peer_id, p.peer_id, KX_TASK_RESOURCE_PEER_ID_SIZE);
    cm_add_cdn_peer_resource(&task->connect_manager, static_cast<i32>(index), peer_id, gcid, file->size,
                             static_cast<u8>(p.capability), p.ip, p.tcp_port, p.udp_port, static_cast<u8>(p.level),
                             P2P_FROM_ASSIST);
}

}  // namespace

// Sends the server hub question that is due, by CID or for mirrors, and is used both at the start
// and on each timer tick. The only error returned is the missing CID.
int bt_start_res_query_accelerate(BT_TASK* task, BT_FILE_TASK_INFO* info) {
    BT_DATA_MANAGER* dm = &task->data_manager;
    const u32 index = uindex(info);
    u8 cid[20] = {};
    if (bdm_get_cid(dm, index, cid) != 1) return BT_ERR_NO_CID;
    const u32 max = static_cast<u32>(setting_int("res_query.max_query_shub_retry_count", 2));
    // With the default of 2, the first two calls send and the third returns without a query, until
    // usable block hashes reset the count. A setting of 0 lets no query out from here.
    if (info->shub_retries >= max || info->shub_state == BT_QUERY_RUNNING ||
        cm_is_need_more_server_res(&task->connect_manager, index_of(info)) != 1)
        return SUCCESS;
    // Counted before the send, so a query that could not be sent also uses up one try.
    info->shub_retries++;
    info->shub_state = BT_QUERY_RUNNING;
    const u64 size = bdm_get_sub_file_size(dm, index);
    int ret;
    if (info->resinfo_query == 1) {
        u8 gcid[20] = {};
        bdm_get_shub_gcid(dm, index, gcid);
        ret = send_resinfo(info, cid, size, gcid);
    } else {
        const u32 count = info->shub_query_count++;
        ret = res_query_shub_by_cid_newcmd(&info->requester, shub_answered, cid, 0, size, 0, nullptr, 1, 0, 0,
                                           static_cast<i32>(count), BT_ACCEL_ASKER);
    }
    if (ret != SUCCESS) {
        info->shub_state = BT_QUERY_FAILED;
        return SUCCESS;
    }
    stats(info, BT_ACCEL_STATS_SHUB)->start_ms = now_ms();
    return SUCCESS;
}

// The result alone does not tell whether an acceleration runs: SUCCESS with started at 0 means it
// was set up and stopped again because the first query could not be started.
int bt_start_accelerate(BT_TASK* task, BT_FILE_INFO* file, u32 index, u32* started) {
    if (task == nullptr || file == nullptr || started == nullptr) return BT_ERR_BAD_ARGUMENT;
    *started = 0;
    BT_DATA_MANAGER* dm = &task->data_manager;
    int ret = bdm_notify_start_speedup_sub_file(dm, index);
    if (ret != SUCCESS) {
        file->accel_state = BT_ACCEL_NOT_ELIGIBLE;
        return ret;
    }
    ret = cm_create_sub_connect_manager(&task->connect_manager, static_cast<i32>(index));
    // Returned ahead of the undo steps below, so the sub connect manager that already exists is
    // not deleted and its speed-up is not withdrawn.
    if (ret == ERR_ELEMENT_EXISTS) return ret;
    if (ret == SUCCESS) {
        void* block = nullptr;
        ret = yb_malloc(sizeof(BT_FILE_TASK_INFO), &block);
        if (ret == SUCCESS) {
            auto* info = static_cast<BT_FILE_TASK_INFO*>(block);
            // Zeroing matters: a timer id of 0 means no timer, and the counters and the tracker
            // cookie start from 0.
            memset(info, 0, sizeof *info);
            u8 id[20];
            // A snapshot of what was held before any answer; the handling of a found answer needs
            // it to tell an old GCID from a new one.
            info->had_hub_gcid = bdm_get_shub_gcid(dm, index, id) == 1 ? 1 : 0;
            info->bcids_known = bdm_bcid_is_valid(dm, index) == 1 ? 1 : 0;
            info->requester.task = &task->base;
            info->requester.file_index = static_cast<i32>(index);
            info->dphub = get_dphub_query_context(&info->requester);
            if (info->dphub == nullptr) {
                // The record is not attached to the file yet, so it is freed directly. From the
                // attachment on, bt_stop_accelerate must undo everything, including the count of
                // accelerated files.
                yb_free(info);
                ret = ERR_OUT_OF_MEMORY;
            } else {
                file->accel = info;
                task->accelerated++;
            }
        }
        if (ret != SUCCESS) cm_delete_sub_connect_manager(&task->connect_manager, static_cast<i32>(index));
    }
    if (ret != SUCCESS) {
        // Withdraws the notice given at the top, after the sub connect manager has been removed,
        // so a failed start leaves neither behind.
        bdm_notify_stop_speedup_sub_file(dm, index);
        file->accel_state = BT_ACCEL_NOT_ELIGIBLE;
        return ret;
    }
    u8 cid[20];
    // Without a CID the server hub cannot be asked by it, so the query for the single file is
    // started, unless one is already running.
    if (bdm_get_cid(dm, index, cid) == 1)
        ret = bt_start_res_query_accelerate(task, file->accel);
    else if (file->query_state != BT_QUERY_RUNNING)
        ret = bt_start_query_hub_for_single_file(task, file);
    if (ret != SUCCESS) {
        bt_stop_accelerate(task, index);
        return SUCCESS;
    }
    // Set only after the first query step succeeded; the stop would have reset it to not eligible.
    file->accel_state = BT_ACCEL_RUNNING;
    file->changed = 1;
    *started = 1;
    add_assist_peer(task, file, index);
    return SUCCESS;
}

int bt_start_next_accelerate(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    // The limit is on accelerations running at once; each stop lowers the count and frees a place.
    if (task->accelerated >= BT_ACCEL_MAX_FILES) return SUCCESS;
    int min_kib = setting_int("bt.min_bt_accelerate_file_size", 0);
    // A negative setting would become a huge unsigned limit in the cast below and exclude every
    // file.
    if (min_kib < 0) min_kib = 0;
    for (u32 i = 0; i < task->file_count; i++) {
        BT_FILE_INFO* file = &task->files[i];
        // The setting is in KiB and the limit itself is excluded: with 100, a file of 102400 bytes
        // is skipped and one of 102401 passes. With 0, only empty files fail the size test.
        if (file->size <= static_cast<u64>(min_kib) * 1024 || file->state != BT_SUB_FILE_DOWNLOADING ||
            file->accel_state == BT_ACCEL_RUNNING || file->accel != nullptr || file->accel_ruled_out ||
            file->error_code == BFM_HOLD_PIECES || file->query_state != BT_QUERY_ANSWERED || file->hub_answered != 1)
            continue;
        u32 started = 0;
        // One start attempt per call, for the first file that fits. Its error is returned and no
        // later file is tried.
        return bt_start_accelerate(task, file, file->file_index, &started);
    }
    return SUCCESS;
}

// Undoes bt_start_accelerate and frees the record. The error for a file that is not accelerated
// makes a second stop harmless, but pointers to the record are invalid after the first.
int bt_stop_accelerate(BT_TASK* task, u32 index) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    BT_FILE_INFO* file = bt_find_file_info(task, index);
    if (file == nullptr || file->accel == nullptr) return BT_ERR_BAD_INDEX;
    BT_FILE_TASK_INFO* info = file->accel;
    // The context, timers and queries all refer to the requester inside the record, so they are
    // released before the record is freed.
    uninit_dphub_query_context(&info->requester);
    cancel(&info->accel_timer);
    cancel(&info->dphub_wait_timer);
    // Every kind is cancelled: a query queued a moment ago may not show its state yet.
    const u32 kinds[] = {HUB_KIND_SHUB, HUB_KIND_PHUB, HUB_KIND_VIP_HUB, HUB_KIND_TRACKER, HUB_KIND_PARTNER_CDN,
                         HUB_KIND_DPHUB_NODE};
    for (u32 kind : kinds) res_query_cancel(&info->requester, kind);
    for (u32* state : {&info->shub_state, &info->phub_state, &info->vip_state, &info->tracker_state,
                       &info->partner_cdn_state, &info->dphub_state})
        if (*state == BT_QUERY_RUNNING) *state = BT_QUERY_STOPPED;
    cm_delete_sub_connect_manager(&task->connect_manager, static_cast<i32>(index));
    bdm_notify_stop_speedup_sub_file(&task->data_manager, index);
    file->accel_state = BT_ACCEL_NOT_ELIGIBLE;
    // Detached before it is freed, so a late answer or timer finds no record through the file
    // entry.
    file->accel = nullptr;
    file->changed = 1;
    task->accelerated--;
    yb_free(info);
    return SUCCESS;
}

// Starts one given sub-file without the checks of bt_start_next_accelerate: the limit on running
// accelerations, the minimum size and the ruled-out mark do not apply, and a waiting file is
// accepted too.
int bt_accelerate_for_server_source(TASK* base, u32 index) {
    BT_TASK* task = bt_task_of(base);
    if (task == nullptr) return BT_ERR_NULL_TASK;
    BT_FILE_INFO* file = bt_find_file_info(task, index);
    if (file == nullptr) return BT_ERR_BAD_INDEX;
    // Already accelerated, or in a state that cannot use sources: nothing to do, and not an error.
    if (file->accel != nullptr || (file->state != BT_SUB_FILE_WAITING && file->state != BT_SUB_FILE_DOWNLOADING))
        return SUCCESS;
    u32 started = 0;
    return bt_start_accelerate(task, file, index, &started);
}

// Stopping detaches records but leaves the file array as it is, so it can be walked while files
// are stopped.
int bt_clear_accelerate(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    for (u32 i = 0; i < task->file_count; i++)
        if (task->files[i].accel != nullptr) bt_stop_accelerate(task, task->files[i].file_index);
    return SUCCESS;
}

void bt_get_accel_hub_stats(const BT_TASK* task, u32 out[P2SP_HUB_STATS_WORDS]) {
    // The order of the entries fixes the order of the words in out, which must have room for
    // P2SP_HUB_STATS_WORDS values.
    const HUB_QUERY_STATS* all[] = {&task->accel_stats[0], &task->accel_stats[1], &task->accel_stats[2]};
    hub_query_stats_words(all, out);
}
