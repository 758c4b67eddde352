// The dispatcher module, a task's dispatcher record and its timers, the round entry, and the
// dispatches that need no round: no file size yet, and one pipe that has delivered its work.
#include "engine/connect/dispatcher.h"

#include "async/engine_loop.h"
#include "engine/connect/connect_manager_cycle.h"
#include "engine/connect/connect_manager_pipes.h"
#include "engine/connect/connect_manager_query.h"
#include "engine/connect/dispatch_blocks.h"
#include "engine/connect/dispatch_rounds.h"
#include "engine/connect/dispatch_share.h"
#include "engine/connect/pipe_interface.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/settings.h"

namespace {

constexpr DISPATCHER_SETTING kBuiltInSetting = {1, 1, 128, 10, 3, 15};
DISPATCHER_SETTING g_setting = kBuiltInSetting;

struct SettingKey {
    const char* name;
    u32 DISPATCHER_SETTING::*field;
};
const SettingKey kKeys[] = {
    {"dispatcher.dispatcher_time_interval_s", &DISPATCHER_SETTING::dispatcher_time_interval_s},
    {"dispatcher.min_dispatch_block_num", &DISPATCHER_SETTING::min_dispatch_block_num},
    {"dispatcher.min_alloc_dispatch_item_num", &DISPATCHER_SETTING::min_alloc_dispatch_item_num},
    {"dispatcher.vod_once_alloc_time", &DISPATCHER_SETTING::vod_once_alloc_time},
    {"dispatcher.vod_first_wait_time", &DISPATCHER_SETTING::vod_first_wait_time},
    {"dispatcher.max_wait_time", &DISPATCHER_SETTING::max_wait_time},
};

u32 now_ms() {
    u32 now = 0;
    yb_time_ms(&now);
    return now;
}

u64 file_size_of(DISPATCHER* ds) {
    return ds->data.get_file_size != nullptr ? ds->data.get_file_size(ds->data.user_data) : 0;
}

bool is_vod(DISPATCHER* ds) { return ds->data.is_vod_mod != nullptr && ds->data.is_vod_mod(ds->data.user_data) == 1; }

void reset_marks(DISPATCHER* ds) {
    ds->first_dispatch_index = DS_NONE;
    ds->first_dispatch_time = DS_NONE;
}

void clear_record(DISPATCHER* ds);
// The count, marks, timer ids and time as a new record has them.
void reset_counters(DISPATCHER* ds);
// Steps shared by both single-pipe dispatches: W and the kept lists cut down to it. False when the
// dispatch ends there.
bool prepare_single_dispatch(DISPATCHER* ds, DATA_PIPE* pipe, bool use_priority, RANGE_LIST* wanted,
                             u32* from_priority);
// Failed blocks wait for their round: their units leave W. False when nothing else is wanted (a
// round is then asked for).
bool leave_out_error_blocks(DISPATCHER* ds, RANGE_LIST* wanted);
// A pipe that does not keep its connection, and still has a range, is offered the way on into the
// following wanted run. 1 offered and taken, 0 not.
int offer_continuation(DATA_PIPE* pipe, const RANGE_LIST* wanted);
// True when the single-pipe dispatch ends before choosing: the pipe still fetches on a kept
// connection, took its continuation, or its source's ranges are not known.
bool served_already(DATA_PIPE* pipe, const RANGE_LIST* wanted) {
    if (pipe->download_range.num != 0 && (pipe->is_keep_connection || offer_continuation(pipe, wanted))) return true;
    return range_list_size(&pipe->can_download_ranges) == 0;
}
RANGE first_run_offer(const DATA_PIPE* pipe, const RANGE& head);
u32 cap_of(u32 num, u32 cap) { return cap != 0 && cap < num ? cap : num; }

}  // namespace

// ---- Module ----

int init_dispatcher_module(void) {
    for (const SettingKey& key : kKeys) {
        int value = static_cast<int>(g_setting.*key.field);
        int ret = settings_get_int_item(key.name, &value);
        if (ret != SUCCESS) return yb_pass_up(ret);
        g_setting.*key.field = static_cast<u32>(value);
    }
    return ds_create_item_pool(g_setting.min_alloc_dispatch_item_num);
}

int uninit_dispatcher_module(void) {
    ds_destroy_item_pool();
    g_setting = kBuiltInSetting;
    return SUCCESS;
}

const DISPATCHER_SETTING* ds_get_setting(void) { return &g_setting; }

// ---- Life ----

int ds_init_dispatcher(DISPATCHER* ds, const DISPATCHER_DATA_INTERFACE* data, CONNECT_MANAGER* manager) {
    if (ds == nullptr || data == nullptr) return ERR_INVALID_ARGUMENT;
    ds->data = *data;
    ds->connect_manager = manager;
    range_list_init(&ds->dispatched_ranges);
    range_list_init(&ds->crowded_ranges);
    range_list_init(&ds->vod_dispatched_ranges);
    reset_counters(ds);
    return SUCCESS;
}

int ds_unit_dispatcher(DISPATCHER* ds) {
    if (ds == nullptr) return ERR_INVALID_ARGUMENT;
    // A timer forgotten here would still fire into the task after it is freed.
    if (ds->period_timer_id != 0) cancel_timer(ds->period_timer_id);
    if (ds->immediate_timer_id != 0) cancel_timer(ds->immediate_timer_id);
    clear_record(ds);
    return SUCCESS;
}

int ds_start_dispatcher(DISPATCHER* ds) {
    if (ds == nullptr) return ERR_INVALID_ARGUMENT;
    if (ds->period_timer_id == 0) {
        int ret = start_timer(ds_dispatcher_timer_handler, MSG_NOTICE_FOREVER, g_setting.dispatcher_time_interval_s * 1000,
                              DS_PERIOD_TIMER_MSG, ds, &ds->period_timer_id);
        if (ret != SUCCESS) {
            ds->period_timer_id = 0;
            return yb_pass_up(ret);
        }
    }
    ds_do_dispatch(ds, 1);
    return SUCCESS;
}

int ds_stop_dispatcher(DISPATCHER* ds) {
    if (ds == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = SUCCESS;
    if (ds->period_timer_id != 0) {
        ret = cancel_timer(ds->period_timer_id);
        ds->period_timer_id = 0;
    }
    if (ds->immediate_timer_id != 0) {
        ret = cancel_timer(ds->immediate_timer_id);
        ds->immediate_timer_id = 0;
    }
    return yb_pass_up(ret);
}

namespace {

int start_immediate(DISPATCHER* ds, u32 delay_ms) {
    int ret = start_timer(ds_dispatcher_timer_handler, 1, delay_ms, DS_IMMEDIATE_TIMER_MSG, ds, &ds->immediate_timer_id);
    if (ret != SUCCESS) ds->immediate_timer_id = 0;
    return yb_pass_up(ret);
}

}  // namespace

int ds_start_dispatcher_immediate(DISPATCHER* ds) {
    if (ds == nullptr) return ERR_INVALID_ARGUMENT;
    if (ds->immediate_timer_id != 0) return SUCCESS;
    return start_immediate(ds, 0);
}

int ds_dispatcher_timer_handler(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    if (result != MSG_TIMEOUT || info == nullptr || info->user == nullptr) return SUCCESS;
    auto* ds = static_cast<DISPATCHER*>(info->user);
    if (info->device_id == DS_IMMEDIATE_TIMER_MSG) {
        if (ds->immediate_timer_id == msg_id) ds->immediate_timer_id = 0;
        // Asked for within the spacing of the last round: it comes once the spacing is over, not
        // at the next period.
        const i32 since = static_cast<i32>(now_ms() - ds->last_dispatch_time);
        if (since >= 0 && since < static_cast<i32>(DS_ROUND_SPACING_MS) && ds->immediate_timer_id == 0) {
            start_immediate(ds, DS_ROUND_SPACING_MS - static_cast<u32>(since));
            return SUCCESS;
        }
        ds_do_dispatch(ds, 0);
    } else if (info->device_id == DS_PERIOD_TIMER_MSG) {
        ds_do_dispatch(ds, 0);
    }
    return SUCCESS;
}

// ---- Round entry ----

int ds_do_dispatch(DISPATCHER* ds, u32 forced) {
    if (ds == nullptr) return SUCCESS;
    u32 now = now_ms();
    if (!forced && static_cast<i32>(now - ds->last_dispatch_time) < static_cast<i32>(DS_ROUND_SPACING_MS))
        return SUCCESS;
    CONNECT_MANAGER* manager = ds->connect_manager;
    if (manager != nullptr) cm_create_pipes(manager);
    if (file_size_of(ds) == 0) {
        ds_dispatch_at_no_filesize(ds);
    } else if (is_vod(ds)) {
        g_setting.max_wait_time = DS_VOD_MAX_WAIT_S;
        ds_dispatch_at_vod(ds);
    } else if (ds_origin_only(ds)) {
        ds_dispatch_at_origin_res(ds);
    } else {
        ds_dispatch_at_muti_res_nomal(ds);
    }
    ds->last_dispatch_time = now_ms();
    return SUCCESS;
}

int ds_origin_only(DISPATCHER* ds) {
    CONNECT_MANAGER* manager = ds != nullptr ? ds->connect_manager : nullptr;
    if (manager == nullptr) return 0;
    if (cm_is_origin_mode(manager)) return 1;
    if (!cm_is_p2sptask(manager) || cm_shubinfo_valid(manager)) return 0;
    // Without the hub's ids the origin alone is trusted while the hub may still answer; once its
    // query has ended, every known source takes part.
    return pi_task_is_shub_ok(manager->task) && cm_known_source_num(manager) > 1 ? 0 : 1;
}

int ds_dispatch_at_pipe(DISPATCHER* ds, DATA_PIPE* pipe) {
    if (ds == nullptr || pipe == nullptr) return SUCCESS;
    return is_vod(ds) ? ds_dispatch_at_pipe_vod(ds, pipe) : ds_dispatch_at_pipe_normal(ds, pipe);
}

// ---- No file size yet ----

int ds_dispatch_at_no_filesize(DISPATCHER* ds) {
    range_list_clear(&ds->dispatched_ranges);
    range_list_clear(&ds->crowded_ranges);
    reset_marks(ds);
    CONNECT_MANAGER* manager = ds->connect_manager;
    if (manager == nullptr) return SUCCESS;
    LIST* pipes = manager->working_server_pipe_list.size != 0 ? &manager->working_server_pipe_list
                                                              : &manager->connecting_server_pipe_list;
    for (LIST_NODE* n = pipes->next; n != pipes; n = n->next)
        if (dp_get_uncomplete_ranges_list_size(static_cast<DATA_PIPE*>(n->element)) != 0) return SUCCESS;
    for (LIST_NODE* n = pipes->next; n != pipes; n = n->next) {
        auto* pipe = static_cast<DATA_PIPE*>(n->element);
        if (pipe->state == PIPE_STATE_FAILED) continue;
        RANGE open = {0, 0xFFFFFFFFu};
        ds_assigned_range_to_pipe(pipe, &open);
        break;
    }
    return SUCCESS;
}

// ---- One pipe ----

int ds_dispatch_at_pipe_normal(DISPATCHER* ds, DATA_PIPE* pipe) {
    if (pipe == nullptr || file_size_of(ds) == 0 || pipe->state == PIPE_STATE_FAILED || !pipe->is_support_range)
        return SUCCESS;
    DsRangeList wanted_list;
    RANGE_LIST& wanted = wanted_list.list;
    if (ds_get_all_wanted_ranges(ds, &wanted) == 1) {
        ds_start_dispatcher_immediate(ds);
        reset_marks(ds);
    }
    if (!leave_out_error_blocks(ds, &wanted)) return SUCCESS;
    // A pipe still fetching on a kept connection asks again when it is done; one that does not
    // keep its connection is offered the way on into the following wanted run first.
    if (pipe->download_range.num != 0 && (pipe->is_keep_connection || offer_continuation(pipe, &wanted)))
        return SUCCESS;
    // Any pipe that asks is given work (in origin mode no other source is left); the rounds hold
    // the origin's pipes to it while the hub may still tell what the file is.
    DS_SHARE_PIPES set;
    ds_collect_share_pipes(ds, false, &set);
    ds_share_out(ds, &set, &wanted, pipe);
    return SUCCESS;
}

int ds_dispatch_at_pipe_vod(DISPATCHER* ds, DATA_PIPE* pipe) {
    if (pipe == nullptr || file_size_of(ds) == 0) return SUCCESS;
    cm_update_data_pipe_speed(pipe);
    u32 now = now_ms();
    bool special = pipe->resource != nullptr && get_resource_level(pipe->resource) == RESOURCE_LEVEL_SERVICE;
    bool slow = false;
    if (special && pipe->speed <= DS_VOD_SLOW_SPEED) pipe->speed = DS_VOD_SPECIAL_SPEED;
    else if (!special && pipe->speed <= DS_VOD_SLOW_SPEED) slow = true;
    if (pipe->state == PIPE_STATE_FAILED || !pipe->is_support_range) return SUCCESS;

    DsRangeList wanted_list;
    RANGE_LIST& wanted = wanted_list.list;
    u32 from_priority = 0;
    if (!prepare_single_dispatch(ds, pipe, true, &wanted, &from_priority)) return SUCCESS;
    range_list_adjust(&ds->vod_dispatched_ranges, &wanted);
    if (served_already(pipe, &wanted)) return SUCCESS;
    u32 cap = calc_assign_range_num_to_pipe(pipe);
    const RANGE head = wanted.head->range;
    auto note = [ds](const RANGE& taken) {
        range_list_add_range(&ds->dispatched_ranges, &taken, nullptr, nullptr);
        RANGE first_unit = {taken.index, 1};
        range_list_add_range(&ds->vod_dispatched_ranges, &first_unit, nullptr, nullptr);
    };
    if (special && from_priority) {
        RANGE offer = {head.index, cap_of(head.num, cap)};
        bool already = pipe->download_range.num != 0 && pipe->download_range.index == head.index;
        if (!already && ds_assigned_range_to_pipe(pipe, &offer)) {
            if (ds->first_dispatch_index == DS_NONE) {
                ds->first_dispatch_index = offer.index;
                ds->first_dispatch_time = now;
            }
            note(offer);
        }
        return SUCCESS;
    }
    bool first_free = ds->first_dispatch_index == DS_NONE;
    if (!first_free) {
        i32 waited = static_cast<i32>(now - ds->first_dispatch_time);
        first_free = waited > 0 && static_cast<u64>(waited) > static_cast<u64>(g_setting.vod_first_wait_time) * 1000;
    }
    if (!slow && first_free) {
        // Unlike the normal dispatch the offer is not cut to the source's node.
        RANGE offer = first_run_offer(pipe, head);
        if (offer.num != 0) offer = RANGE{head.index, cap_of(head.num, cap)};
        if (offer.num != 0 && ds_assigned_range_to_pipe(pipe, &offer)) {
            ds->first_dispatch_index = offer.index;
            ds->first_dispatch_time = now;
            note(offer);
            return SUCCESS;
        }
    }
    DsRangeList left_list;
    RANGE_LIST& left = left_list.list;
    if (range_list_is_contained(&pipe->can_download_ranges, &wanted)) range_list_cp_range_list(&wanted, &left);
    else get_range_list_overlap_list(&wanted, &pipe->can_download_ranges, &left);
    range_list_delete_range_list(&left, &ds->dispatched_ranges);
    RANGE_NODE* run = slow ? left.tail : left.head;
    if (run != nullptr && cap != 0) {
        RANGE offer = {run->range.index, cap_of(run->range.num, cap)};
        if (ds_assigned_range_to_pipe(pipe, &offer)) note(offer);
    }
    return SUCCESS;
}

// ---- Assignment ----

u32 calc_assign_range_num_to_pipe(const DATA_PIPE* pipe) {
    if (pipe == nullptr) return 0;
    if (pipe->speed != 0) {
        u64 units = static_cast<u64>(pipe->speed) * g_setting.vod_once_alloc_time / DATA_UNIT_SIZE;
        if (units == 0) return 1;
        return units > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(units);
    }
    if (pipe->resource != nullptr && get_resource_level(pipe->resource) == RESOURCE_LEVEL_SERVICE)
        return DS_SERVICE_PIPE_UNITS;
    if (!pipe->is_support_range) return 0;
    bool server = pipe->pipe_type == PIPE_TYPE_HTTP || pipe->pipe_type == PIPE_TYPE_FTP;
    if (pipe->is_keep_connection) return server ? 8 : 4;
    return server ? 4 : 2;
}

int ds_assigned_range_to_pipe(DATA_PIPE* pipe, const RANGE* range) {
    if (pipe == nullptr || range == nullptr || range->num == 0) return 0;
    if (range_list_size(&pipe->can_download_ranges) != 0 && !range_list_is_include(&pipe->can_download_ranges, range))
        return 0;
    u32 cancel = pipe->is_cancel_ranges;
    pipe->is_cancel_ranges = 0;
    return pi_pipe_change_range(pipe, range, cancel) == SUCCESS ? 1 : 0;
}

namespace {

void clear_record(DISPATCHER* ds) {
    ds->data = DISPATCHER_DATA_INTERFACE{};
    ds->connect_manager = nullptr;
    range_list_clear(&ds->dispatched_ranges);
    range_list_clear(&ds->crowded_ranges);
    range_list_clear(&ds->vod_dispatched_ranges);
    reset_counters(ds);
}

void reset_counters(DISPATCHER* ds) {
    ds->vod_pipe_num = 0;
    reset_marks(ds);
    ds->period_timer_id = 0;
    ds->immediate_timer_id = 0;
    ds->last_dispatch_time = DS_NONE;
}

bool leave_out_error_blocks(DISPATCHER* ds, RANGE_LIST* wanted) {
    if (range_list_size(wanted) == 0) return false;
    LIST* blocks = ds_get_error_blocks(ds);
    if (blocks == nullptr) return true;
    RANGE_LIST failed;
    range_list_init(&failed);
    get_error_block_range_list(blocks, &failed);
    range_list_delete_range_list(wanted, &failed);
    range_list_clear(&failed);
    if (range_list_size(wanted) != 0) return true;
    ds_start_dispatcher_immediate(ds);
    return false;
}

bool prepare_single_dispatch(DISPATCHER* ds, DATA_PIPE*, bool use_priority, RANGE_LIST* wanted, u32* from_priority) {
    if (ds_get_wanted_ranges(ds, use_priority, wanted, from_priority) == 1) {
        ds_start_dispatcher_immediate(ds);
        reset_marks(ds);
    }
    if (!leave_out_error_blocks(ds, wanted)) return false;
    range_list_adjust(&ds->dispatched_ranges, wanted);
    range_list_adjust(&ds->crowded_ranges, wanted);
    range_list_add_range_list(&ds->dispatched_ranges, &ds->crowded_ranges);
    return true;
}

int offer_continuation(DATA_PIPE* pipe, const RANGE_LIST* wanted) {
    u32 end = pipe->download_range.index + pipe->download_range.num;
    RANGE_NODE* next = nullptr;
    range_list_get_lasted_node(wanted, end, &next);
    if (next == nullptr || next->range.index > end + 1) return 0;
    RANGE offer = {end, next->range.index + next->range.num - end};
    return ds_assigned_range_to_pipe(pipe, &offer);
}

// The first wanted run for a pipe: whole when the source holds it; else, when the first node of the
// source that overlaps it does not start before it, from the run's start to the nearer of the two
// ends; {0, 0} when neither.
RANGE first_run_offer(const DATA_PIPE* pipe, const RANGE& head) {
    if (range_list_is_include(&pipe->can_download_ranges, &head)) return head;
    u64 head_end = static_cast<u64>(head.index) + head.num;
    for (const RANGE_NODE* n = pipe->can_download_ranges.head; n != nullptr; n = n->next) {
        u64 node_end = static_cast<u64>(n->range.index) + n->range.num;
        if (node_end <= head.index) continue;
        if (n->range.index >= head_end || n->range.index < head.index) break;
        u64 end = node_end < head_end ? node_end : head_end;
        return RANGE{head.index, static_cast<u32>(end - head.index)};
    }
    return RANGE{0, 0};
}

}  // namespace
