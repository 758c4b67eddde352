// The common source head and its accessors; equality of peer sources asks their kind.
#include "engine/connect/resource.h"

#include "engine/connect/resource_kind.h"
#include "platform/errors.h"

// Sets the start values of the head that sources of different protocols share, and gives access to
// its fields. The accessors and back-off calls use the pointer without a null test, so their
// callers must hold a real record. Failures and deliveries meet in backoff_s: one call raises it,
// the other resets it. Equality is settled here only as far as the types go, then handed to the
// kind table.
int init_resource_info(RESOURCE* resource, i32 type) {
    if (resource == nullptr) return ERR_INVALID_ARGUMENT;
    resource->resource_type = type;
    resource->resource_state = RESOURCE_STATE_NOT_CONNECTED;
    resource->retry_count = 0;
    resource->max_retry_times = RESOURCE_DEFAULT_MAX_RETRY_TIMES;
    resource->retry_interval = 0;
    resource->last_failure_time = 0;
    resource->pipe_num = 0;
    resource->connecting_pipe_num = 0;
    resource->max_speed = 0;
    resource->resource_err_code = 0;
    resource->retry_score = 0;
    resource->error_times = 0;
    resource->is_global_selected = 0;
    resource->global_res_wrap = nullptr;
    // Zero means no wait is booked, which makes the first failure start at
    // RESOURCE_BACKOFF_FIRST_S.
    resource->backoff_s = 0;
    return SUCCESS;
}

// Successive failures give 1, 2, 4, 8, 16, 32, then 60, because 64 is cut to the limit. The capped
// value is what gets stored, so the next doubling starts from at most 60 and cannot overflow.
u32 resource_book_backoff(RESOURCE* resource) {
    u32 next = resource->backoff_s == 0 ? static_cast<u32>(RESOURCE_BACKOFF_FIRST_S) : resource->backoff_s * 2;
    if (next > RESOURCE_BACKOFF_MAX_S) next = RESOURCE_BACKOFF_MAX_S;
    resource->backoff_s = next;
    return next;
}

void resource_clear_backoff(RESOURCE* resource) { resource->backoff_s = 0; }

int resource_is_server(const RESOURCE* resource) {
    return resource->resource_type == RESOURCE_TYPE_HTTP || resource->resource_type == RESOURCE_TYPE_FTP ? 1 : 0;
}

int uninit_resource_info(RESOURCE* /*resource*/) { return SUCCESS; }

i32 get_resource_type(const RESOURCE* resource) { return resource->resource_type; }

int set_resource_type(RESOURCE* resource, i32 type) {
    resource->resource_type = type;
    return SUCCESS;
}

i32 get_resource_state(const RESOURCE* resource) { return resource->resource_state; }

int set_resource_state(RESOURCE* resource, i32 state) {
    resource->resource_state = state;
    return SUCCESS;
}

i32 get_resource_err_code(const RESOURCE* resource) { return resource->resource_err_code; }

int set_resource_err_code(RESOURCE* resource, i32 code) {
    resource->resource_err_code = code;
    return SUCCESS;
}

u32 get_resource_level(const RESOURCE* resource) { return resource->resource_level; }

int set_resource_level(RESOURCE* resource, u32 level) {
    resource->resource_level = level;
    return SUCCESS;
}

int set_resource_max_retry_time(RESOURCE* resource, u32 times) {
    resource->max_retry_times = times;
    return SUCCESS;
}

u32 inc_resource_error_times(RESOURCE* resource) { return ++resource->error_times; }

int is_peer_res_equal(RESOURCE* a, RESOURCE* b) {
    // Once the types are known to match, testing the type of a alone is enough below.
    if (a == nullptr || b == nullptr || a->resource_type != b->resource_type) return 0;
    // BitTorrent peers are never the same source twice, even at one address.
    if (a->resource_type != RESOURCE_TYPE_P2P && a->resource_type != RESOURCE_TYPE_EMULE) return 0;
    return rk_resource_compare(a, b);
}
