// The pipe-creation cycle, the status update with its failure policy, the promotion of connected
// pipes, the clearing of the destroyed-source maps and the purge of given-up sources.
#include "engine/connect/connect_manager_cycle.h"

#include "engine/connect/connect_manager_filter.h"
#include "engine/connect/connect_manager_pipes.h"
#include "engine/connect/connect_manager_query.h"
#include "engine/connect/connect_manager_setting.h"
#include "engine/connect/connect_manager_sources.h"
#include "engine/connect/global_connect_manager.h"
#include "engine/connect/http_errors.h"
#include "engine/data/task_record.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/net_info.h"

namespace {

// The one network type on which a P2SP task would keep one pipe per server; never reported here.
constexpr u32 kOnePipePerServerNetType = 0x40000;

bool target_reached(CONNECT_MANAGER* manager);
int open_cycle_pipes(CONNECT_MANAGER* manager, u32 now);
int origin_pipe_when_alone(CONNECT_MANAGER* manager, u32 now);
u32 new_pipe_budget(const CONNECT_MANAGER* manager);
bool one_pipe_per_server(CONNECT_MANAGER* manager);
int settle_failed_source(CONNECT_MANAGER* manager, RESOURCE* resource, LIST* using_list, LIST* retry_list,
                         LIST* discard_list);
int move_to_retry_list(LIST* using_list, LIST* retry_list, RESOURCE* resource);
int book_retry(CONNECT_MANAGER* manager, RESOURCE* resource);
bool is_list_error(int moved) { return moved != 0 && moved != 1; }

// Walks the direct sub managers in ascending file-index order.
template <typename Visit>
void each_sub_manager(CONNECT_MANAGER* manager, Visit visit) {
    SET* set = &manager->sub_connect_manager_map.set;
    for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n))
        visit(static_cast<CONNECT_MANAGER*>(static_cast<PAIR*>(n->element)->value));
}

// The lists and fields of one side (servers or peers) that the status update works on.
struct StatusSide {
    LIST CONNECT_MANAGER::*working;
    LIST CONNECT_MANAGER::*connecting;
    LIST CONNECT_MANAGER::*using_list;
    LIST CONNECT_MANAGER::*retry;
    LIST CONNECT_MANAGER::*discard;
    u32 CONNECT_MANAGER::*speed;
    int (*update_map)(CONNECT_MANAGER* manager);
};
const StatusSide kServerSide = {&CONNECT_MANAGER::working_server_pipe_list, &CONNECT_MANAGER::connecting_server_pipe_list,
                                &CONNECT_MANAGER::using_server_res_list,    &CONNECT_MANAGER::retry_server_res_list,
                                &CONNECT_MANAGER::discard_server_res_list,  &CONNECT_MANAGER::server_speed,
                                cm_update_server_hash_map};
const StatusSide kPeerSide = {&CONNECT_MANAGER::working_peer_pipe_list, &CONNECT_MANAGER::connecting_peer_pipe_list,
                              &CONNECT_MANAGER::using_peer_res_list,    &CONNECT_MANAGER::retry_peer_res_list,
                              &CONNECT_MANAGER::discard_peer_res_list,  &CONNECT_MANAGER::peer_speed,
                              cm_update_peer_hash_map};
// Failed pipes of both lists, promotion, scores and the side's speed, then its map.
int update_side(CONNECT_MANAGER* manager, const StatusSide& side);

// A side's peak, ticks, destroyed map and discard list, and how its discarded sources get pipes.
struct MapSide {
    u32 speed;
    u32* peak;
    u32* ticks;
    MAP* destroyed;
    int (*reuse)(CONNECT_MANAGER* manager, u32 limit);
};
int update_hash_map(CONNECT_MANAGER* manager, const MapSide& side);

}  // namespace

// ---- The cycle ----

int cm_create_pipes(CONNECT_MANAGER* manager) {
    cm_inner_create_pipes(manager);
    each_sub_manager(manager, [](CONNECT_MANAGER* sub) { cm_inner_create_pipes(sub); });
    return SUCCESS;
}

int cm_create_sub_manager_pipes(CONNECT_MANAGER* manager, i32 file_index) {
    CONNECT_MANAGER* sub = nullptr;
    if (cm_get_sub_connect_manager(manager, file_index, &sub) != SUCCESS) return SUCCESS;
    return cm_create_pipes(sub);
}

int cm_inner_create_pipes(CONNECT_MANAGER* manager) {
    u32 now = 0;
    int ret = yb_time_ms(&now);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // A manager that never cycled cycles at once, also in the engine's first second, whose clock
    // reads below the spacing.
    if (manager->has_cycled && yb_time_elapsed(manager->last_cycle_time, now) < CM_CYCLE_SPACING_MS) return SUCCESS;
    if (is_pause_global_pipes() || manager->is_paused) return SUCCESS;

    // Its open failures are counted by the update itself; they do not hold the cycle up.
    cm_update_cdn_pipes(manager);
    ret = cm_update_connect_status(manager);
    if (ret != SUCCESS) return ret;
    cm_filter_pipes(manager);
    ret = yb_time_ms(&now);
    if (ret != SUCCESS) return yb_pass_up(ret);
    ret = cm_create_special_pipes(manager);
    if (ret == SUCCESS && !target_reached(manager)) ret = open_cycle_pipes(manager, now);
    if (ret != SUCCESS) return ret;
    // Also when the target was met: the status update, the filter's strikes and the tick counts
    // are meant once a second, not once per request.
    manager->last_cycle_time = now;
    manager->has_cycled = 1;
    return SUCCESS;
}

// ---- Status update ----

int cm_update_connect_status(CONNECT_MANAGER* manager) {
    if (manager->is_paused) return SUCCESS;
    int ret = cm_destroy_discard_res_list(manager, &manager->discard_server_res_list);
    if (ret == SUCCESS) ret = cm_destroy_discard_res_list(manager, &manager->discard_peer_res_list);
    if (ret == SUCCESS) ret = cm_update_server_connect_status(manager);
    if (ret != SUCCESS) return ret;
    int peer_ret = cm_update_peer_connect_status(manager);
    cm_check_is_fast_speed(manager);
    cm_update_idle_status(manager);
    return peer_ret;
}

int cm_update_server_connect_status(CONNECT_MANAGER* manager) {
    int ret = update_side(manager, kServerSide);
    if (ret != SUCCESS) return ret;
    manager->need_more_server_res = manager->idle_server_res_list.size <= cm_need_idle_server_res_num() ? 1 : 0;
    return SUCCESS;
}

int cm_update_peer_connect_status(CONNECT_MANAGER* manager) {
    int ret = update_side(manager, kPeerSide);
    if (ret != SUCCESS) return ret;
    manager->need_more_peer_res = manager->idle_peer_res_list.size <= cm_need_idle_peer_res_num() &&
                                          manager->retry_peer_res_list.size <= cm_need_retry_peer_res_num()
                                      ? 1
                                      : 0;
    return SUCCESS;
}

int cm_update_failture_pipes(CONNECT_MANAGER* manager, LIST* pipes, LIST* using_list, LIST* retry_list,
                             LIST* discard_list, u32 connecting) {
    for (LIST_NODE* n = pipes->next; n != pipes;) {
        LIST_NODE* next = n->next;
        auto* pipe = static_cast<DATA_PIPE*>(n->element);
        // Read before the close: the pipe may free itself.
        RESOURCE* resource = pipe->resource;
        if (resource == nullptr) {
            list_erase(pipes, n);  // its own layer closed it already
            n = next;
            continue;
        }
        bool dead = resource->resource_state == RESOURCE_STATE_ABANDONED;
        if (pipe->state != PIPE_STATE_FAILED && !dead) {
            n = next;
            continue;
        }
        // Gone whatever its close answered: its source is settled before a close error is returned.
        int close_ret = cm_destroy_single_pipe(manager, pipe);
        list_erase(pipes, n);
        if (connecting && resource->connecting_pipe_num > 0) resource->connecting_pipe_num--;
        int ret = SUCCESS;
        if (dead) {
            int moved = resource->pipe_num == 0 ? cm_move_res(using_list, discard_list, resource) : 0;
            if (is_list_error(moved)) ret = moved;
        } else {
            ret = settle_failed_source(manager, resource, using_list, retry_list, discard_list);
        }
        if (ret == SUCCESS) ret = close_ret;
        if (ret != SUCCESS) return ret;
        n = next;
    }
    return SUCCESS;
}

int cm_update_to_connecting_pipes(CONNECT_MANAGER* manager, LIST* connecting, LIST* working) {
    for (LIST_NODE* n = connecting->next; n != connecting;) {
        LIST_NODE* next = n->next;
        auto* pipe = static_cast<DATA_PIPE*>(n->element);
        if (pipe->state != PIPE_STATE_CONNECTING) {
            int ret = list_push(working, pipe);
            if (ret != SUCCESS) return yb_pass_up(ret);
            list_erase(connecting, n);
            RESOURCE* resource = pipe->resource;
            if (resource != nullptr) {
                if (resource->retry_count == 0 && resource->resource_state == RESOURCE_STATE_NOT_CONNECTED)
                    cm_valid_res_report_para(manager, resource);
                resource->retry_interval = 0;
                resource->retry_count = 0;
                resource->resource_state = RESOURCE_STATE_CONNECTED;
                if (resource->connecting_pipe_num > 0) resource->connecting_pipe_num--;
            }
            gcm_register_working_pipe(manager, pipe);
        }
        n = next;
    }
    for (LIST_NODE* n = working->next; n != working;) {
        LIST_NODE* next = n->next;
        auto* pipe = static_cast<DATA_PIPE*>(n->element);
        if (pipe->state == PIPE_STATE_CONNECTING) {
            int ret = list_push(connecting, pipe);
            if (ret != SUCCESS) return yb_pass_up(ret);
            list_erase(working, n);
            if (pipe->resource != nullptr) pipe->resource->connecting_pipe_num++;
        }
        n = next;
    }
    return SUCCESS;
}

int cm_update_server_hash_map(CONNECT_MANAGER* manager) {
    return update_hash_map(manager, {manager->server_speed, &manager->max_server_speed, &manager->server_map_ticks,
                                     &manager->destroy_server_hash_map, [](CONNECT_MANAGER* m, u32 limit) {
                                         u32 created = 0;
                                         return cm_create_pipes_from_server_res_list(m, &m->discard_server_res_list,
                                                                                     limit, &created);
                                     }});
}

int cm_update_peer_hash_map(CONNECT_MANAGER* manager) {
    return update_hash_map(manager, {manager->peer_speed, &manager->max_peer_speed, &manager->peer_map_ticks,
                                     &manager->destroy_peer_hash_map, [](CONNECT_MANAGER* m, u32 limit) {
                                         u32 created = 0;
                                         return cm_create_pipes_from_peer_res_list(m, &m->discard_peer_res_list, 0,
                                                                                   limit, &created);
                                     }});
}

int cm_destroy_discard_res_list(CONNECT_MANAGER* manager, LIST* discard_list) {
    for (LIST_NODE* n = discard_list->next; n != discard_list;) {
        LIST_NODE* next = n->next;
        auto* resource = static_cast<RESOURCE*>(n->element);
        bool keep = resource == manager->origin_res ||
                    (manager->can_abandon != nullptr && manager->can_abandon(manager->owner, resource) == 0);
        if (!keep) {
            int ret = cm_destroy_res_pipes(manager, resource);
            if (ret != SUCCESS) return ret;
            list_erase(discard_list, n);
            ret = cm_destroy_res(manager, resource);
            if (ret != SUCCESS) return ret;
        }
        n = next;
    }
    return SUCCESS;
}

namespace {

int update_side(CONNECT_MANAGER* manager, const StatusSide& side) {
    LIST* working = &(manager->*side.working);
    LIST* connecting = &(manager->*side.connecting);
    LIST* using_list = &(manager->*side.using_list);
    LIST* retry = &(manager->*side.retry);
    LIST* discard = &(manager->*side.discard);
    int ret = cm_update_failture_pipes(manager, working, using_list, retry, discard, 0);
    if (ret == SUCCESS) ret = cm_update_failture_pipes(manager, connecting, using_list, retry, discard, 1);
    if (ret == SUCCESS) ret = cm_update_to_connecting_pipes(manager, connecting, working);
    if (ret == SUCCESS) ret = cm_update_list_pipe_score(working, &(manager->*side.speed));
    if (ret == SUCCESS) ret = side.update_map(manager);
    return ret;
}

bool target_reached(CONNECT_MANAGER* manager) {
    u64 size = manager->task != nullptr ? manager->task->file_size : 0;
    u64 wanted = CM_TARGET_BASE_PIPES + size / CM_TARGET_BYTES_PER_PIPE;
    // However large the file, a task holds no more pipes than it is allowed.
    u32 target = static_cast<u32>(wanted < cm_max_pipe_num() ? wanted : cm_max_pipe_num());
    u32 working = manager->working_server_pipe_list.size + manager->working_peer_pipe_list.size;
    if (working >= target) return true;
    u32 missing = target - working;
    return working >= target / 2 && (manager->connecting_server_pipe_list.size / 2 >= missing ||
                                     manager->connecting_peer_pipe_list.size / 2 >= missing);
}

int open_cycle_pipes(CONNECT_MANAGER* manager, u32 now) {
    u32 created = 0;
    int ret = cm_create_pipes_from_server_res_list(manager, &manager->idle_server_res_list, CM_IDLE_SERVER_PIPES,
                                                   &created);
    if (ret != SUCCESS) return ret;
    if (!cm_is_use_multires(manager)) return created == 0 ? origin_pipe_when_alone(manager, now) : SUCCESS;
    if (yb_time_elapsed(manager->start_time, now) < CM_MULTI_SOURCE_START_MS && created != 0) return SUCCESS;

    u32 fast = 0;
    if (!one_pipe_per_server(manager)) {
        ret = cm_create_pipes_from_server_using_pipes(manager, CM_FAST_SERVER_PIPES, &fast);
        if (ret != SUCCESS) return ret;
    }
    if (fast == 0) cm_create_new_pipes(manager, new_pipe_budget(manager));
    return SUCCESS;
}

// A task held to its origin has no other way back to it: the later lists are served only to tasks
// using several sources, and a failed or paused origin would never get a pipe again.
int origin_pipe_when_alone(CONNECT_MANAGER* manager, u32 now) {
    RESOURCE* origin = manager->origin_res;
    if (origin == nullptr) return SUCCESS;
    u32 created = 0;
    int ret = cm_create_pipes_from_server_res_list(manager, &manager->candidate_server_res_list, 1, &created);
    if (ret != SUCCESS || created != 0 || !cm_is_retry_wait_over(origin, now)) return ret;
    return cm_create_pipes_from_server_res_list(manager, &manager->retry_server_res_list, 1, &created);
}

u32 new_pipe_budget(const CONNECT_MANAGER* manager) {
    u64 speed = static_cast<u64>(manager->server_speed) + manager->peer_speed;
    if (speed >= CM_SLOW_TASK_SPEED) return 0;
    const auto* assist = manager->task != nullptr ? static_cast<const DATA_PIPE*>(manager->task->assist.assist_pipe)
                                                  : nullptr;
    // A downloading assisting PC serves the task; a few pipes beside it are enough.
    if (assist != nullptr && assist->state == PIPE_STATE_DOWNLOADING && manager->pipe_num > CM_ASSIST_PIPE_LIMIT)
        return 0;
    return CM_SLOW_TASK_BUDGET;
}

bool one_pipe_per_server(CONNECT_MANAGER* manager) {
    return cm_is_p2sptask(manager) && yb_get_global_net_type() == kOnePipePerServerNetType;
}

// A live source whose pipe failed. Where it goes is decided on its retries before this failure is
// booked.
int settle_failed_source(CONNECT_MANAGER* manager, RESOURCE* resource, LIST* using_list, LIST* retry_list,
                         LIST* discard_list) {
    if (resource->pipe_num == 0) {
        int ret = resource->retry_count < resource->max_retry_times
                      ? move_to_retry_list(using_list, retry_list, resource)
                      : cm_move_res(using_list, discard_list, resource);
        if (is_list_error(ret)) return ret;
    }
    return book_retry(manager, resource);
}

// Into the ascending retry list, behind the entries of equal score.
int move_to_retry_list(LIST* using_list, LIST* retry_list, RESOURCE* resource) {
    LIST_NODE* found = nullptr;
    for (LIST_NODE* n = using_list->next; n != using_list && found == nullptr; n = n->next)
        if (n->element == resource) found = n;
    if (found == nullptr) return 0;
    u32 score = cm_calc_res_retry_score(retry_list, resource);
    LIST_NODE* before = retry_list;
    for (LIST_NODE* n = retry_list->next; n != retry_list; n = n->next) {
        if (static_cast<RESOURCE*>(n->element)->retry_score > score) {
            before = n;
            break;
        }
    }
    int ret = list_insert(retry_list, resource, before);
    if (ret != SUCCESS) return yb_pass_up(ret);
    list_erase(using_list, found);
    return 1;
}

int book_retry(CONNECT_MANAGER* manager, RESOURCE* resource) {
    u32 step = cm_pipe_retry_interval_time();
    switch (resource->resource_err_code) {
        case HTTP_ERR_SERVER_BUSY:
            resource->retry_count++;
            resource->retry_interval = resource->retry_count * step;
            resource->max_retry_times = 3 * cm_max_res_retry_times();
            break;
        case CM_ERR_PEER_RETRY_LATER:
            resource->retry_interval = step;
            resource->max_retry_times = RESOURCE_UNLIMITED_RETRY;
            break;
        default:
            resource->retry_count++;
            resource->retry_interval += step;
            resource->max_retry_times = cm_max_res_retry_times();
            break;
    }
    // A server failing again and again is asked ever more rarely, whatever it answered.
    if (resource_is_server(resource)) {
        u32 backoff = resource_book_backoff(resource);
        if (resource->retry_interval < backoff) resource->retry_interval = backoff;
    }
    if (resource == manager->origin_res) {
        resource->max_retry_times = RESOURCE_UNLIMITED_RETRY;
        if (resource->retry_interval > CM_ORIGIN_MAX_RETRY_WAIT_S) resource->retry_interval = CM_ORIGIN_MAX_RETRY_WAIT_S;
    }
    return yb_pass_up(yb_time_ms(&resource->last_failure_time));
}

int update_hash_map(CONNECT_MANAGER* manager, const MapSide& side) {
    if (side.speed > *side.peak) *side.peak = side.speed;
    // A manager that gets nothing at all is starved too, also when it never had a speed to fall
    // from: a torrent whose only peer failed a few times at the start would otherwise refuse that
    // peer for good, however often its tracker names it again.
    const bool idle = side.speed == 0 && static_cast<u64>(manager->server_speed) + manager->peer_speed == 0;
    if (!idle && *side.peak <= static_cast<u64>(side.speed) * cm_clear_hash_map_speed_ratio()) {
        *side.ticks = 0;
        return SUCCESS;
    }
    if (++*side.ticks <= cm_clear_hash_map_ticks()) return SUCCESS;
    map_clear(side.destroyed);
    *side.ticks = 0;
    // A starved manager tries the sources it gave up once more.
    if (manager->res_num < cm_discard_res_use_limit()) side.reuse(manager, cm_discard_res_max_use_num());
    return SUCCESS;
}

}  // namespace
