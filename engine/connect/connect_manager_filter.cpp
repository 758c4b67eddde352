// The slow-pipe filter, the pipe scores and the retry score of a connect manager.
#include "engine/connect/connect_manager_filter.h"

#include <initializer_list>

#include "engine/connect/connect_manager_pipes.h"
#include "engine/connect/connect_manager_setting.h"
#include "engine/connect/pipe_kind.h"
#include "engine/connect/resource_kind.h"
#include "platform/clock.h"
#include "platform/errors.h"

namespace {

// A setting of 0 would divide by zero; such a span counts as no step at all.
u32 quotient(u32 value, u32 divisor) { return divisor == 0 ? 0 : value / divisor; }

// Time from since to now, 0 when since lies ahead.
u32 age_of(u32 since, u32 now) { return yb_time_before(now, since) ? 0 : yb_time_elapsed(since, now); }

RESOURCE* best_source(CONNECT_MANAGER* manager);
bool is_slow(const DATA_PIPE* pipe, u32 filter_time, u32 best_speed, const RESOURCE* best_resource);

}  // namespace

// ---- Slow-pipe filter ----

int cm_filter_pipes(CONNECT_MANAGER* manager) {
    // The filter's one reference time: is_slow measures the age of each pipe against it, so
    // servers and peers are judged at the same moment.
    int ret = yb_time_ms(&manager->filter.time);
    if (ret != SUCCESS) return yb_pass_up(ret);
    cm_do_filter_dispatch(manager);
    return SUCCESS;
}

int cm_do_filter_dispatch(CONNECT_MANAGER* manager) {
    // Chosen over both sides before anything is closed, so a slow server can be measured against a
    // fast peer and the other way round.
    RESOURCE* best = best_source(manager);
    u32 best_speed = best == nullptr ? 0 : best->max_speed;
    u32 low_limit = cm_pipes_num_low_limit();
    // A limit of 10 leaves 10 working pipes alone and filters 11.
    if (manager->working_server_pipe_list.size + manager->working_peer_pipe_list.size <= low_limit) return SUCCESS;
    int ret = cm_filter_speed_list(manager, best_speed, best, &manager->working_server_pipe_list,
                                   &manager->using_server_res_list, &manager->candidate_server_res_list, 1);
    if (ret != SUCCESS) return ret;
    return cm_filter_speed_list(manager, best_speed, best, &manager->working_peer_pipe_list,
                                &manager->using_peer_res_list, &manager->candidate_peer_res_list, 0);
}

// Strikes stay on the pipe between passes, and a pass that finds it not slow leaves them as they
// are. With max_strikes 3, three slow passes raise slow_count to 3 and the fourth closes the pipe.
int cm_filter_speed_list(CONNECT_MANAGER* manager, u32 best_speed, RESOURCE* best_resource, LIST* pipes,
                         LIST* using_list, LIST* candidate_list, u32 server) {
    u32 low_limit = cm_pipes_num_low_limit();
    u32 max_strikes = cm_filt_max_speed_time();
    u32* side_speed = server ? &manager->server_speed : &manager->peer_speed;
    // From the tail; the head entry is never examined.
    for (LIST_NODE* n = pipes->prev; n != pipes && n != pipes->next;) {
        // Tested before each entry, so the walk ends once pipe_num is down to the limit, even with
        // slow pipes left.
        if (manager->pipe_num <= low_limit) return SUCCESS;
        LIST_NODE* prev = n->prev;
        auto* pipe = static_cast<DATA_PIPE*>(n->element);
        if (!is_slow(pipe, manager->filter.time, best_speed, best_resource)) {
            n = prev;
            continue;
        }
        if (pipe->slow_count < max_strikes) {
            pipe->slow_count++;
            n = prev;
            continue;
        }
        // Read before the close: the pipe may free itself.
        RESOURCE* resource = pipe->resource;
        u32 speed = pipe->speed;
        int close_ret = cm_destroy_single_pipe(manager, pipe);  // gone whatever it answered
        list_erase(pipes, n);
        *side_speed = *side_speed > speed ? *side_speed - speed : 0;
        // A source with other pipes stays in use. One that lost its last pipe was slow, not
        // failed, so it becomes a candidate again and no retry is booked.
        if (resource != nullptr && resource->pipe_num == 0) {
            int moved = cm_move_res(using_list, candidate_list, resource);
            if (moved != 0 && moved != 1) return moved;
        }
        if (close_ret != SUCCESS) return close_ret;
        n = prev;
    }
    return SUCCESS;
}

// ---- Scores ----

int cm_update_list_pipe_score(LIST* pipes, u32* speed_sum) {
    u32 now = 0;
    int ret = yb_time_ms(&now);
    if (ret != SUCCESS) return yb_pass_up(ret);
    u32 sum = 0;
    for (LIST_NODE* n = pipes->next; n != pipes; n = n->next) {
        auto* pipe = static_cast<DATA_PIPE*>(n->element);
        if (pipe->state == PIPE_STATE_DOWNLOADING) {
            pipe->score = cm_update_data_pipe_speed(pipe);
        } else if (pipe->state == PIPE_STATE_CHOKED) {
            // The score is built on max_speed, which survives the zeroing of the current speed.
            pipe->score = cm_get_choke_pipe_score(pipe, now);
            pipe->speed = 0;
        }
        if (pipe->speed > pipe->max_speed) pipe->max_speed = pipe->speed;
        // The source's peak only rises here; best_source and the retry score read it.
        if (pipe->resource != nullptr && pipe->max_speed > pipe->resource->max_speed)
            pipe->resource->max_speed = pipe->max_speed;
        sum += pipe->speed;
    }
    *speed_sum = sum;
    return SUCCESS;
}

// A pipe once unchoked starts from its peak rounded down to whole spans and loses one span per
// full time span choked. With span 10, time span 10, peak 57 and age 25 that is 50 - 20 = 30.
u32 cm_get_choke_pipe_score(DATA_PIPE* pipe, u32 now) {
    u32 span = cm_choke_res_speed_span();
    u32 standard = cm_choke_res_level_standard();
    u32 level = 0;
    // Stays true for other pipe types, which are therefore rated by their peak alone.
    bool ever = true;
    if (pipe->pipe_type == PIPE_TYPE_P2P) {
        level = rk_p2p_get_res_level(pipe->resource);
        ever = pk_pipe_is_ever_unchoke(pipe) != 0;
    } else if (pipe->pipe_type == PIPE_TYPE_BT) {
        // Equals the standard up to 255, so such a pipe skips the low-level branch below.
        level = standard & 0xFF;
        ever = pk_pipe_is_ever_unchoke(pipe) != 0;
    }
    u32 age = age_of(pipe->state_change_time, now);
    u32 time_span = cm_choke_res_time_span();
    if (level < standard && !ever) return age < time_span ? span : 0;
    u32 base = ever ? span * quotient(pipe->max_speed, span) : cm_excellent_choke_res_speed();
    u32 penalty = span * quotient(age, time_span);
    return base > penalty ? base - penalty : 0;
}

// Must run before the source is inserted, since it counts on from the tail, the highest score of
// the ascending list. Tail 7, peak 50 and ratio 10 give 8 - 5 = 3, so a fast source is retried
// ahead of slower ones.
u32 cm_calc_res_retry_score(LIST* retry_list, RESOURCE* resource) {
    u32 score = retry_list->size == 0 ? cm_retry_res_init_score()
                                      : static_cast<RESOURCE*>(retry_list->prev->element)->retry_score + 1;
    u32 bonus = quotient(resource->max_speed, cm_retry_res_score_ratio());
    resource->retry_score = bonus < score ? score - bonus : 0;
    return resource->retry_score;
}

namespace {

// Null while no source in use has a peak above 0; best_speed is then 0 and is_slow finds nothing
// slow. On a tie the earlier entry wins, servers before peers.
RESOURCE* best_source(CONNECT_MANAGER* manager) {
    RESOURCE* best = nullptr;
    u32 best_speed = 0;
    for (LIST* list : {&manager->using_server_res_list, &manager->using_peer_res_list}) {
        for (LIST_NODE* n = list->next; n != list; n = n->next) {
            auto* resource = static_cast<RESOURCE*>(n->element);
            if (resource->max_speed > best_speed) {
                best = resource;
                best_speed = resource->max_speed;
            }
        }
    }
    return best;
}

// Judged by the pipe's peak, so a passing dip does not count. The product is taken in 64 bits
// because it could wrap in 32 and make a fast pipe look slow.
bool is_slow(const DATA_PIPE* pipe, u32 filter_time, u32 best_speed, const RESOURCE* best_resource) {
    return pipe->state == PIPE_STATE_DOWNLOADING && age_of(pipe->create_time, filter_time) >= cm_pipe_speed_test_time() &&
           pipe->max_speed < CM_SLOW_PIPE_SPEED &&
           static_cast<u64>(pipe->max_speed) * CM_SLOW_PIPE_FACTOR < best_speed && pipe->resource != best_resource;
}

}  // namespace
