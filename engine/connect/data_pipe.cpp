// The common pipe head and its range bookkeeping, converting between the pipe's space and the
// dispatcher's through the pipe's interface.
#include "engine/connect/data_pipe.h"

#include "engine/connect/pipe_interface.h"
#include "engine/data/task_record.h"
#include "platform/clock.h"
#include "platform/errors.h"

namespace {

// A zero num is what marks a range as absent; the tests in this code look at num and never at
// index.
constexpr RANGE kEmptyRange = {0, 0};

bool has_slot(const DATA_PIPE* pipe, bool to_dispatcher);
int to_dispatcher_space(DATA_PIPE* pipe, RANGE range, RANGE* out);
RANGE to_pipe_space(DATA_PIPE* pipe, const RANGE* range);

}  // namespace

// upload_state, mini_http_id, requested_end and version_epoch are not assigned here, so they start
// as whatever the caller's clearing of the record left. The clock is read last: if it fails, the
// rest of the head is already set and only create_time is in doubt.
int init_pipe_info(DATA_PIPE* pipe, i32 pipe_type, RESOURCE* resource, void* data_manager) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    pipe->pipe_type = pipe_type;
    pipe->state_change_time = 0;
    pipe->speed = 0;
    pipe->score = 0;
    pipe->slow_count = 0;
    pipe->max_speed = 0;
    pipe->is_support_range = 1;
    pipe->is_keep_connection = 1;
    pipe->state = PIPE_STATE_IDLE;
    range_list_init(&pipe->can_download_ranges);
    range_list_init(&pipe->uncomplete_ranges);
    pipe->download_range = kEmptyRange;
    pipe->correct_range = kEmptyRange;
    pipe->is_cancel_ranges = 0;
    pipe->is_global_filtered = 0;
    pipe->global_pipe_wrap = nullptr;
    pipe->is_err_get_buffer = 0;
    pipe->last_data_time = DP_NO_DATA_TIME;
    pipe->resource = resource;
    pipe->pipe_interface = nullptr;
    pipe->data_manager = data_manager;
    pipe->is_keep_interface = 0;
    return yb_time_ms(&pipe->create_time);
}

// Releases just the list nodes, which are all the head owns. The record, the resource, the
// interface and the data manager stay with their owners. Unlike init_pipe_info, this does not
// accept a null pipe.
int uninit_pipe_info(DATA_PIPE* pipe) {
    range_list_clear(&pipe->can_download_ranges);
    range_list_clear(&pipe->uncomplete_ranges);
    return SUCCESS;
}

// Ranges already stored stay untouched, since they are in dispatcher units whatever the interface.
// After a detach has_slot answers false, so later ranges go in and out unconverted.
int dp_set_pipe_interface(DATA_PIPE* pipe, PIPE_INTERFACE* pipe_interface) {
    pipe->pipe_interface = pipe_interface;
    return SUCCESS;
}

i32 dp_get_state(const DATA_PIPE* pipe) { return pipe->state; }

int dp_set_state(DATA_PIPE* pipe, i32 state) {
    pipe->state = state;
    return SUCCESS;
}

i32 dp_get_upload_state(const DATA_PIPE* pipe) { return pipe->upload_state; }

int pipe_set_err_get_buffer(DATA_PIPE* pipe, u32 flag) {
    pipe->is_err_get_buffer = flag;
    return SUCCESS;
}

u32 pipe_is_err_get_buffer(const DATA_PIPE* pipe) { return pipe->is_err_get_buffer; }

i32 dp_get_pipe_file_index(const DATA_PIPE* pipe) { return pi_get_file_index(pipe->pipe_interface); }

TASK* dp_get_task_ptr(const DATA_PIPE* pipe) {
    if (pipe->pipe_interface == nullptr || pipe->data_manager == nullptr) return nullptr;
    const PIPE_OWNER_OPS* owner = pi_get_owner_ops(pipe->pipe_interface->interface_type);
    if (owner == nullptr || owner->get_task == nullptr) return nullptr;
    return owner->get_task(pipe->data_manager);
}

// The conversion writes straight into download_range, so the previous range is gone even when the
// slot fails.
int dp_set_download_range(DATA_PIPE* pipe, const RANGE* range) {
    return to_dispatcher_space(pipe, *range, &pipe->download_range);
}

// Goes through the setter, so a converting slot also runs on the empty range and its result is
// returned; dp_clear_bt_download_range stores the empty range directly.
int dp_clear_download_range(DATA_PIPE* pipe) { return dp_set_download_range(pipe, &kEmptyRange); }

// An absent range is answered before any conversion, so the slot is not asked to convert a range
// of no units.
int dp_get_download_range(DATA_PIPE* pipe, RANGE* out) {
    *out = pipe->download_range.num == 0 ? kEmptyRange : to_pipe_space(pipe, &pipe->download_range);
    return SUCCESS;
}

int dp_get_bt_download_range(const DATA_PIPE* pipe, RANGE* out) {
    *out = pipe->download_range;
    return SUCCESS;
}

int dp_set_bt_download_range(DATA_PIPE* pipe, const RANGE* range) {
    pipe->download_range = *range;
    return SUCCESS;
}

int dp_clear_bt_download_range(DATA_PIPE* pipe) {
    pipe->download_range = kEmptyRange;
    return SUCCESS;
}

int dp_switch_range_2_bt_range(DATA_PIPE* pipe, const RANGE* range, EXACT_RANGE* out) {
    return pi_pipe_get_dispatcher_range(pipe, range, out);
}

// Only the list's error is reported. A conversion that fails shows up as a successful call that
// added nothing.
int dp_add_uncomplete_ranges(DATA_PIPE* pipe, const RANGE* range) {
    RANGE converted;
    to_dispatcher_space(pipe, *range, &converted);
    return yb_pass_up(range_list_add_range(&pipe->uncomplete_ranges, &converted, nullptr, nullptr));
}

int dp_delete_uncomplete_ranges(DATA_PIPE* pipe, const RANGE* range) {
    RANGE converted;
    to_dispatcher_space(pipe, *range, &converted);
    return yb_pass_up(range_list_delete_range(&pipe->uncomplete_ranges, &converted, nullptr, nullptr));
}

// The node stays in the list; delivering or dropping it takes a separate
// dp_delete_uncomplete_ranges.
int dp_get_uncomplete_ranges_head_range(DATA_PIPE* pipe, RANGE* out) {
    *out = kEmptyRange;
    const RANGE_NODE* head = pipe->uncomplete_ranges.head;
    if (head != nullptr) *out = to_pipe_space(pipe, &head->range);
    return SUCCESS;
}

int dp_add_can_download_ranges(DATA_PIPE* pipe, const RANGE* range) {
    RANGE converted;
    to_dispatcher_space(pipe, *range, &converted);
    return yb_pass_up(range_list_add_range(&pipe->can_download_ranges, &converted, nullptr, nullptr));
}

// Does not go through to_dispatcher_space, because a torrent byte range cannot stand in for a unit
// range when there is no conversion. units then stays empty and the call ends without adding.
int dp_add_bt_can_download_ranges(DATA_PIPE* pipe, const EXACT_RANGE* range) {
    RANGE units = kEmptyRange;
    pi_pipe_set_dispatcher_range(pipe, range, &units);
    if (units.num == 0 || pipe->pipe_interface == nullptr) return SUCCESS;
    const PIPE_OWNER_OPS* owner = pi_get_owner_ops(pipe->pipe_interface->interface_type);
    // With no owner to ask, the range counts as not wanted and is dropped, still with SUCCESS.
    if (owner == nullptr || owner->range_is_in_need_range == nullptr) return SUCCESS;
    if (!owner->range_is_in_need_range(pipe->data_manager, &units)) return SUCCESS;
    return yb_pass_up(range_list_add_range(&pipe->can_download_ranges, &units, nullptr, nullptr));
}

// The uncomplete list is both input and output. With {0,10} assigned and {5,10} held, {5,5}
// remains.
int dp_adjust_uncomplete_2_can_download_ranges(DATA_PIPE* pipe) {
    return yb_pass_up(
        get_range_list_overlap_list(&pipe->uncomplete_ranges, &pipe->can_download_ranges, &pipe->uncomplete_ranges));
}

int dp_clear_uncomplete_ranges_list(DATA_PIPE* pipe) { return range_list_clear(&pipe->uncomplete_ranges); }

int dp_clear_can_download_ranges_list(DATA_PIPE* pipe) { return range_list_clear(&pipe->can_download_ranges); }

u32 dp_get_uncomplete_ranges_list_size(const DATA_PIPE* pipe) { return range_list_size(&pipe->uncomplete_ranges); }

u32 dp_get_can_download_ranges_list_size(const DATA_PIPE* pipe) {
    return range_list_size(&pipe->can_download_ranges);
}

namespace {

// Whether the pipe's table converts in that direction; without it a range is used as given.
bool has_slot(const DATA_PIPE* pipe, bool to_dispatcher) {
    // The slot names are from the pipe's side: set_dispatcher_range turns pipe space into
    // dispatcher units, get_dispatcher_range turns them back.
    if (pipe->pipe_interface == nullptr || pipe->pipe_interface->function_table == nullptr) return false;
    const PIPE_FUNCTION_TABLE* table = pipe->pipe_interface->function_table;
    return to_dispatcher ? table->set_dispatcher_range != nullptr : table->get_dispatcher_range != nullptr;
}

// A converting slot starts from the empty range, so a conversion it cannot make adds nothing.
// The slot's result.
int to_dispatcher_space(DATA_PIPE* pipe, RANGE range, RANGE* out) {
    // range is a copy on purpose of safety against aliasing: a caller may pass the pipe's own
    // download_range, which is also out, and emptying *out would otherwise wipe the input before
    // the slot reads it.
    if (!has_slot(pipe, true)) {
        *out = range;
        return SUCCESS;
    }
    *out = kEmptyRange;
    return pi_pipe_set_dispatcher_range(pipe, &range, out);
}

// The slot's result is dropped, so a caller sees a failed conversion only as a range with num 0.
RANGE to_pipe_space(DATA_PIPE* pipe, const RANGE* range) {
    if (!has_slot(pipe, false)) return *range;
    RANGE out = kEmptyRange;
    pi_pipe_get_dispatcher_range(pipe, range, &out);
    return out;
}

}  // namespace
