// Closing families, the CDN pipes and source moves of a connect manager.
#include "engine/connect/connect_manager_pipes.h"

#include <initializer_list>

#include "engine/connect/connect_manager_query.h"
#include "engine/connect/connect_manager_setting.h"
#include "engine/connect/connect_manager_sources.h"
#include "engine/connect/global_connect_manager.h"
#include "engine/connect/pipe_kind.h"
#include "engine/data/task_record.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/peer_id.h"
#include "platform/url_coding.h"

namespace {

constexpr u32 kCdnHttpMaxPipes = 4;       // pipes one HTTP copy may hold in CDN mode
constexpr i32 kErrPeerRefusedOther = 11269;  // handshake answered with a refusing result byte
constexpr u32 kHostSize = 256;

// Walks a pipe list, closing and unlinking those that accept() takes. A close error stops the walk,
// that pipe unlinked too (it is gone whatever its close answered), unless keep_going: then every
// pipe is closed and the first error returned.
template <typename Accept>
int close_pipes(CONNECT_MANAGER* manager, LIST* pipes, bool connecting, Accept accept, bool keep_going = false) {
    int first_error = SUCCESS;
    for (LIST_NODE* n = pipes->next; n != pipes;) {
        // The successor is read first because an accepted pipe's node is unlinked below, after
        // which n can no longer be followed.
        LIST_NODE* next = n->next;
        auto* pipe = static_cast<DATA_PIPE*>(n->element);
        if (accept(pipe)) {
            RESOURCE* resource = pipe->resource;  // the pipe may be gone after its close
            int ret = cm_destroy_single_pipe(manager, pipe);
            list_erase(pipes, n);
            // cm_destroy_single_pipe lowers pipe_num but leaves connecting_pipe_num alone, so the
            // connecting flag has to match the list given: true for a working list would subtract
            // a pipe that another connecting one still accounts for. The test against 0 keeps the
            // unsigned count from wrapping.
            if (connecting && resource != nullptr && resource->connecting_pipe_num > 0) resource->connecting_pipe_num--;
            if (ret != SUCCESS && !keep_going) return ret;
            if (first_error == SUCCESS) first_error = ret;
        }
        n = next;
    }
    return first_error;
}

// The same walk over the CDN list, with the same error rules. It needs no connecting flag, since
// CDN pipes sit in one list from opening to closing and are not counted in connecting_pipe_num.
template <typename Accept>
int close_cdn_pipes(CONNECT_MANAGER* manager, Accept accept, bool keep_going = false) {
    LIST* pipes = &manager->cdn_pipe_list;
    int first_error = SUCCESS;
    for (LIST_NODE* n = pipes->next; n != pipes;) {
        LIST_NODE* next = n->next;
        auto* pipe = static_cast<DATA_PIPE*>(n->element);
        if (accept(pipe)) {
            int ret = cm_destroy_single_cdn_pipe(manager, pipe);
            list_erase(pipes, n);
            if (ret != SUCCESS && !keep_going) return ret;
            if (first_error == SUCCESS) first_error = ret;
        }
        n = next;
    }
    return first_error;
}

// Opens pipes on the sources of list that take() accepts, from its head, until limit were opened.
// A source moves to using_list when its pipe opened, else to discard_list (unless that is list).
template <typename Take>
int open_from_list(CONNECT_MANAGER* manager, LIST* list, LIST* using_list, LIST* discard_list, u32 limit,
                   u32* created, int (*open)(CONNECT_MANAGER*, RESOURCE*), Take take) {
    // The limit counts pipes that opened, not sources tried. With limit 2 and a first source that
    // fails, that source goes to discard_list, the next two go to using_list, and *created becomes
    // 2.
    u32 opened = 0;
    int ret = SUCCESS;
    for (LIST_NODE* n = list->next; n != list && opened < limit;) {
        LIST_NODE* next = n->next;
        auto* resource = static_cast<RESOURCE*>(n->element);
        // Abandoned sources and those take() refuses stay where they are, so a source still
        // waiting for its retry is met again on a later call.
        if (resource->resource_state != RESOURCE_STATE_ABANDONED && take(resource)) {
            bool opened_one = open(manager, resource) == SUCCESS;
            if (opened_one) opened++;
            LIST* to = opened_one ? using_list : discard_list;
            // A source whose target is the walked list keeps its place; pushing it again could
            // make this walk meet it a second time.
            if (to != list) {
                ret = list_push(to, resource);
                // The push comes before the erase, so a failed push leaves the source in its old
                // list instead of in none. The pipe just opened is already in opened, and *created
                // is written on this path too, which lets the caller charge it to its budget.
                if (ret != SUCCESS) break;
                list_erase(list, n);
            }
        }
        n = next;
    }
    *created = opened;
    return yb_pass_up(ret);
}

// Server sources of list that also pass take(): only the origin while the task uses one source.
template <typename Take>
int open_server_sources(CONNECT_MANAGER* manager, LIST* list, u32 limit, u32* created, Take take) {
    // Read once, so the whole walk follows one answer. In single-source mode the other servers are
    // not discarded: take fails for them and they remain in list.
    bool multires = cm_is_use_multires(manager) != 0;
    return open_from_list(manager, list, &manager->using_server_res_list, &manager->discard_server_res_list, limit,
                          created, cm_create_single_server_pipe, [&](RESOURCE* resource) {
                              return (multires || resource == manager->origin_res) && take(resource);
                          });
}

i32 server_pipe_type(const RESOURCE* resource);
bool is_cdn_peer_of_task(CONNECT_MANAGER* manager, RESOURCE* resource);
int start_pipe(CONNECT_MANAGER* manager, DATA_PIPE* pipe, LIST* connecting);
bool is_lan_http_pipe(DATA_PIPE* pipe);
int attach_interface(CONNECT_MANAGER* manager, DATA_PIPE* pipe);
i32 cdn_pipe_type(const RESOURCE* resource);
bool cdn_pipe_wanted(const CONNECT_MANAGER* manager, RESOURCE* resource, u32 now);
bool cdn_pipe_to_close(CONNECT_MANAGER* manager, DATA_PIPE* pipe, u32 now);
int move_using_to_candidate(CONNECT_MANAGER* manager, LIST* using_list, LIST* candidate_list, bool keep_with_pipes,
                            RESOURCE* kept);

}  // namespace

// Stores the speed reported by the pipe's kind and returns it. max_speed is not raised here.
u32 cm_update_data_pipe_speed(DATA_PIPE* pipe) {
    pipe->speed = pk_pipe_get_speed(pipe);
    return pipe->speed;
}

// ---- Opening ----

int cm_create_single_server_pipe(CONNECT_MANAGER* manager, RESOURCE* resource) {
    i32 pipe_type = server_pipe_type(resource);
    // Neither HTTP nor FTP: nothing was created, and the error makes open_from_list move the
    // source to the discard list.
    if (pipe_type == 0) return -1;
    DATA_PIPE* pipe = nullptr;
    int ret = pk_pipe_create(pipe_type, manager->owner, resource, &pipe);
    if (ret != SUCCESS) return yb_pass_up(ret);
    return start_pipe(manager, pipe, &manager->connecting_server_pipe_list);
}

// Maps the source kind to a pipe kind, creates the pipe and hands it to start_pipe, which counts,
// opens and lists it. An own peer that is also known as a CDN peer of the task is refused, because
// the CDN list opens its own pipe to that peer.
int cm_create_single_active_peer_pipe(CONNECT_MANAGER* manager, RESOURCE* resource) {
    i32 pipe_type = 0;
    switch (resource->resource_type) {
        case RESOURCE_TYPE_P2P: pipe_type = PIPE_TYPE_P2P; break;
        case RESOURCE_TYPE_BT: pipe_type = PIPE_TYPE_BT; break;
        case RESOURCE_TYPE_EMULE: pipe_type = PIPE_TYPE_EMULE; break;
        default: return -1;
    }
    if (pipe_type == PIPE_TYPE_P2P && is_cdn_peer_of_task(manager, resource)) return -1;
    DATA_PIPE* pipe = nullptr;
    int ret = pk_pipe_create(pipe_type, manager->owner, resource, &pipe);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // The mode is set between creation and start_pipe, because start_pipe opens the pipe at once.
    if (pipe_type == PIPE_TYPE_BT && manager->pipe_interface.interface_type == PIPE_INTERFACE_BT_MAGNET)
        pk_pipe_set_magnet_mode(pipe);
    return start_pipe(manager, pipe, &manager->connecting_peer_pipe_list);
}

// Takes every server source the single-source rule allows, without looking at retry waits;
// cm_create_new_pipes applies the wait itself for the retry list.
int cm_create_pipes_from_server_res_list(CONNECT_MANAGER* manager, LIST* list, u32 limit, u32* created) {
    return open_server_sources(manager, list, limit, created, [](RESOURCE*) { return true; });
}

// With honour_wait 0 the retry wait is ignored. *created is set to 0 before anything can return,
// so a caller may subtract it after an error as well.
int cm_create_pipes_from_peer_res_list(CONNECT_MANAGER* manager, LIST* list, u32 honour_wait, u32 limit,
                                       u32* created) {
    *created = 0;
    // In single-source mode no peer is used at all, and that is a success with nothing opened.
    if (!cm_is_use_multires(manager)) return SUCCESS;
    u32 now = 0;
    int ret = yb_time_ms(&now);
    if (ret != SUCCESS) return yb_pass_up(ret);
    return open_from_list(manager, list, &manager->using_peer_res_list, &manager->discard_peer_res_list, limit,
                          created, cm_create_single_active_peer_pipe,
                          [&](RESOURCE* resource) { return !honour_wait || cm_is_retry_wait_over(resource, now); });
}

// Adds pipes to servers that already work well. The bar is half of the larger side peak: with
// max_server_speed 800 and max_peer_speed 500 it is 400, so a source whose best is 399 gets none.
// Range support is required because several pipes on one source have to fetch different parts.
// Failed openings are not reported; the answer is success with the number opened.
int cm_create_pipes_from_server_using_pipes(CONNECT_MANAGER* manager, u32 limit, u32* created) {
    u32 peak = manager->max_server_speed > manager->max_peer_speed ? manager->max_server_speed : manager->max_peer_speed;
    u32 threshold = peak / 2;
    u32 each_server = cm_max_pipe_num_each_server();
    u32 opened = 0;
    // New pipes join the connecting list, so the working list walked here does not change.
    LIST* pipes = &manager->working_server_pipe_list;
    for (LIST_NODE* n = pipes->next; n != pipes && opened < limit; n = n->next) {
        RESOURCE* resource = static_cast<DATA_PIPE*>(n->element)->resource;
        if (resource == nullptr || resource->resource_state == RESOURCE_STATE_ABANDONED) continue;
        if (resource->pipe_num >= each_server || resource->max_speed < threshold ||
            !rk_resource_is_support_range(resource))
            continue;
        // start_pipe raises resource->pipe_num, which moves this loop on. With 5 pipes allowed per
        // server, 2 held and 2 left of the limit, it opens 2 and stops at 4. A source with several
        // working pipes is met once for each, but once full it is skipped by the test above. A
        // failed opening ends the attempt for this pipe only.
        while (resource->pipe_num < each_server && opened < limit) {
            if (cm_create_single_server_pipe(manager, resource) != SUCCESS) break;
            opened++;
        }
    }
    *created = opened;
    return SUCCESS;
}

// Spends the budget in a fixed order: idle peers, candidate servers, retry servers, candidate
// peers, retry peers. With budget 5, if idle peers open 2 and candidate servers 3, left reaches 0,
// the later lists are not touched and 5 is returned.
u32 cm_create_new_pipes(CONNECT_MANAGER* manager, u32 budget) {
    u32 left = budget;
    // Each step gets what is left; one that fails or uses the rest ends the walk.
    u32 now = 0;
    if (yb_time_ms(&now) != SUCCESS) return 0;
    auto servers = [&](LIST* list, bool honour_wait) {
        u32 created = 0;
        int ret = open_server_sources(manager, list, left, &created, [&](RESOURCE* resource) {
            return !honour_wait || cm_is_retry_wait_over(resource, now) != 0;
        });
        // Subtracted before the error is looked at, since pipes opened ahead of an error still
        // exist. created cannot exceed the limit passed in, so left does not wrap.
        left -= created;
        return ret == SUCCESS && left > 0;
    };
    auto peers = [&](LIST* list, u32 honour_wait) {
        u32 created = 0;
        int ret = cm_create_pipes_from_peer_res_list(manager, list, honour_wait, left, &created);
        left -= created;
        return ret == SUCCESS && left > 0;
    };
    // Failed servers wait out their retry wait, as peers do.
    if (left > 0 && peers(&manager->idle_peer_res_list, 0) && servers(&manager->candidate_server_res_list, false) &&
        servers(&manager->retry_server_res_list, true) && peers(&manager->candidate_peer_res_list, 0))
        peers(&manager->retry_peer_res_list, 1);
    return budget - left;
}

// Opens a pipe to every idle own peer behind the same NAT, outside any budget: the limit is the
// largest u32, and the single-source rule is not asked. The kind is tested first, so that the
// capability is read from P2P sources only.
int cm_create_special_pipes(CONNECT_MANAGER* manager) {
    u32 created = 0;
    return open_from_list(manager, &manager->idle_peer_res_list, &manager->using_peer_res_list,
                          &manager->discard_peer_res_list, 0xFFFFFFFFu, &created, cm_create_single_active_peer_pipe,
                          [](RESOURCE* resource) {
                              return resource->resource_type == RESOURCE_TYPE_P2P &&
                                     is_same_nat(rk_p2p_get_capability(resource));
                          });
}

// retry_interval is in seconds and the clock in milliseconds. With interval 30 and a failure at
// 100000, now 129999 gives 0 and 130000 gives 1. A now earlier than the failure counts as no time
// passed, so just an interval of 0 is over then. The product is taken in 64 bits because seconds
// times 1000 can exceed a u32.
int cm_is_retry_wait_over(const RESOURCE* resource, u32 now) {
    u32 since = yb_time_before(now, resource->last_failure_time) ? 0
                                                                  : yb_time_elapsed(resource->last_failure_time, now);
    return static_cast<u64>(since) >= static_cast<u64>(resource->retry_interval) * 1000 ? 1 : 0;
}

// ---- Closing ----

int cm_destroy_single_pipe(CONNECT_MANAGER* manager, DATA_PIPE* pipe) {
    RESOURCE* resource = pipe->resource;
    if (resource == nullptr) return SUCCESS;
    // The best speed is handed to the source before the close, after which the pipe may not be
    // read. The source's max_speed decides later whether it earns more pipes.
    if (pipe->max_speed > resource->max_speed) resource->max_speed = pipe->max_speed;
    gcm_unregister_pipe(manager);
    int ret = pk_pipe_close(pipe);
    // The counts go down whatever the close answered, as the pipe is gone either way. The list
    // node is left to the caller: close_pipes erases it, and start_pipe calls here for pipes that
    // were not listed.
    if (resource->pipe_num > 0) resource->pipe_num--;
    if (manager->pipe_num > 0) manager->pipe_num--;
    return yb_pass_up(ret);
}

// A null filter accepts every pipe. The walk ends at the first close error, leaving the pipes
// behind it open; cm_destroy_all_pipes is the variant that goes on.
int cm_destroy_pipe_list(CONNECT_MANAGER* manager, LIST* pipes, u32 connecting, CM_PIPE_FILTER filter) {
    return close_pipes(manager, pipes, connecting != 0,
                       [&](DATA_PIPE* pipe) { return filter == nullptr || filter(manager, pipe) != 0; });
}

int cm_destroy_all_pipes(CONNECT_MANAGER* manager) {
    // Every pipe goes: one that answers an error (an HTTP pipe already closing answers 9227 and
    // frees itself) must not leave the others open behind it.
    auto all = [](DATA_PIPE*) { return true; };
    int first_error = SUCCESS;
    // All five calls in the braces run, from left to right, before the loop body looks at the
    // first result, so an error in one list cannot keep the next from being closed.
    for (int ret : {close_pipes(manager, &manager->working_server_pipe_list, false, all, true),
                    close_pipes(manager, &manager->connecting_server_pipe_list, true, all, true),
                    close_pipes(manager, &manager->working_peer_pipe_list, false, all, true),
                    close_pipes(manager, &manager->connecting_peer_pipe_list, true, all, true),
                    cm_destroy_all_cdn_pipes(manager)})
        if (first_error == SUCCESS) first_error = ret;
    return first_error;
}

// Peer and CDN pipes all go; of the server pipes, HTTP ones to a private-range host stay. Each
// step runs only if the one before succeeded. The source move has to come last: it keeps sources
// that still have pipes, and pipe_num is right for that only after the closes.
int cm_destroy_all_pipes_except_lan(CONNECT_MANAGER* manager) {
    auto not_lan = [](DATA_PIPE* pipe) { return !is_lan_http_pipe(pipe); };
    int ret = close_pipes(manager, &manager->working_server_pipe_list, false, not_lan);
    if (ret == SUCCESS) ret = close_pipes(manager, &manager->connecting_server_pipe_list, true, not_lan);
    if (ret == SUCCESS) ret = cm_destroy_pipe_list(manager, &manager->working_peer_pipe_list, 0, nullptr);
    if (ret == SUCCESS) ret = cm_destroy_pipe_list(manager, &manager->connecting_peer_pipe_list, 1, nullptr);
    if (ret == SUCCESS) ret = cm_destroy_all_cdn_pipes(manager);
    if (ret == SUCCESS) ret = cm_move_using_res_to_candidate_except_lan(manager);
    return ret;
}

// Works on the whole task whichever of its managers is passed in: the walk starts from the task's
// own manager and covers the list built from it. The filter is called with the manager that owns
// the pipe. Server and CDN pipes are not touched.
int cm_destroy_all_pipes_fileter(CONNECT_MANAGER* manager, CM_PIPE_FILTER filter) {
    if (manager->task == nullptr || manager->task->connect_manager == nullptr) return SUCCESS;
    CONNECT_MANAGER* top = manager->task->connect_manager;
    LIST managers;
    list_init(&managers);
    int ret = cm_get_connect_manager_list(top, &managers);
    for (LIST_NODE* n = managers.next; ret == SUCCESS && n != &managers; n = n->next) {
        auto* each = static_cast<CONNECT_MANAGER*>(n->element);
        ret = cm_destroy_pipe_list(each, &each->working_peer_pipe_list, 0, filter);
        if (ret == SUCCESS) ret = cm_destroy_pipe_list(each, &each->connecting_peer_pipe_list, 1, filter);
    }
    // Reached on success and on error alike, so the temporary list's nodes are released in both
    // cases.
    list_clear(&managers);
    return ret;
}

// A filter for cm_destroy_pipe_list: 1 for a pipe to an own peer whose id is also among the CDN
// peers of the manager given. The assisting peer is exempt, and a source without a peer id is
// kept.
int cm_filter_pipes_res_exist_cdnres(CONNECT_MANAGER* manager, DATA_PIPE* pipe) {
    RESOURCE* resource = pipe->resource;
    if (resource == nullptr || resource->resource_type != RESOURCE_TYPE_P2P) return 0;
    if (rk_p2p_get_from(resource) == P2P_FROM_ASSIST) return 0;
    const char* peer_id = rk_p2p_get_peer_id(resource);
    return peer_id != nullptr && cm_is_cdn_peer_res_exist_by_peerid(manager, peer_id) ? 1 : 0;
}

// Matches by pointer over the four ordinary lists and stops at the first error. CDN pipes on the
// source stay open, and the source itself stays in its list.
int cm_destroy_res_pipes(CONNECT_MANAGER* manager, RESOURCE* resource) {
    auto on_resource = [resource](DATA_PIPE* pipe) { return pipe->resource == resource; };
    int ret = close_pipes(manager, &manager->working_server_pipe_list, false, on_resource);
    if (ret == SUCCESS) ret = close_pipes(manager, &manager->connecting_server_pipe_list, true, on_resource);
    if (ret == SUCCESS) ret = close_pipes(manager, &manager->working_peer_pipe_list, false, on_resource);
    if (ret == SUCCESS) ret = close_pipes(manager, &manager->connecting_peer_pipe_list, true, on_resource);
    return ret;
}

// ---- CDN pipes ----

int cm_create_single_cdn_pipe(CONNECT_MANAGER* manager, RESOURCE* resource) {
    i32 pipe_type = cdn_pipe_type(resource);
    // A kind without a CDN pipe, BT among them, is answered with success and nothing opened.
    if (pipe_type == 0) return SUCCESS;
    DATA_PIPE* pipe = nullptr;
    int ret = pk_pipe_create(pipe_type, manager->owner, resource, &pipe);
    if (ret != SUCCESS) return yb_pass_up(ret);
    attach_interface(manager, pipe);
    // Only the source counts a CDN pipe. The manager's pipe_num and the global registration stay
    // out of it, here and in cm_destroy_single_cdn_pipe, so CDN pipes take nothing from the
    // ordinary pipe count.
    resource->pipe_num++;
    ret = pk_pipe_open(pipe);
    if (ret != SUCCESS) manager->report.cdn_pipe_failures++;
    // Listed only once open. Whether the open or the push failed, the pipe is closed below and the
    // source's count is taken back; the report counts the failed open alone.
    if (ret == SUCCESS) ret = list_push(&manager->cdn_pipe_list, pipe);
    if (ret != SUCCESS) {
        cm_destroy_single_cdn_pipe(manager, pipe);
        return yb_pass_up(ret);
    }
    if (rk_p2p_get_from(resource) == P2P_FROM_ASSIST && manager->task != nullptr)
        manager->task->assist.assist_pipe = pipe;
    return SUCCESS;
}

int cm_destroy_single_cdn_pipe(CONNECT_MANAGER* manager, DATA_PIPE* pipe) {
    RESOURCE* resource = pipe->resource;
    // The task must not close the assist pipe a second time.
    if (manager->task != nullptr && manager->task->assist.assist_pipe == pipe) manager->task->assist.assist_pipe = nullptr;
    int ret = pk_pipe_close(pipe);
    if (resource != nullptr && resource->pipe_num > 0) resource->pipe_num--;
    return yb_pass_up(ret);
}

// keep_going is set, so every CDN pipe is closed and the first error is returned.
int cm_destroy_all_cdn_pipes(CONNECT_MANAGER* manager) {
    return close_cdn_pipes(manager, [](DATA_PIPE*) { return true; }, true);
}

// Closes the pipes to peers that came from the CDN, leaving servers, VIP hub peers and the
// assisting peer. Unlike cm_destroy_all_cdn_pipes it stops at the first error.
int cm_close_all_cdn_manager_pipes(CONNECT_MANAGER* manager) {
    return close_cdn_pipes(manager, [](DATA_PIPE* pipe) {
        return pipe->resource != nullptr && pipe->resource->resource_type == RESOURCE_TYPE_P2P &&
               rk_p2p_get_from(pipe->resource) == P2P_FROM_CDN;
    });
}

int cm_update_cdn_pipes(CONNECT_MANAGER* manager) {
    u32 now = 0;
    int ret = yb_time_ms(&now);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // Closing runs before opening, because a close lowers the source's pipe_num and
    // cdn_pipe_wanted reads it. A peer whose only pipe failed can thus get a new one in the same
    // call, while a server is held by the back-off booked at the close.
    ret = close_cdn_pipes(manager, [&](DATA_PIPE* pipe) { return cdn_pipe_to_close(manager, pipe, now); });
    if (ret != SUCCESS) return ret;
    LIST* sources = &manager->cdn_res_list;
    for (LIST_NODE* n = sources->next; n != sources; n = n->next) {
        auto* resource = static_cast<RESOURCE*>(n->element);
        // At most one pipe per source and call: an HTTP source with 1 pipe in CDN mode needs three
        // calls to reach 4. A failed creation does not stop the walk, and the value returned is
        // that of the last creation tried.
        if (cdn_pipe_wanted(manager, resource, now)) ret = cm_create_single_cdn_pipe(manager, resource);
    }
    return ret;
}

// The same pass as the periodic one, so it may close pipes as well as open them.
int cm_create_cdn_pipes(CONNECT_MANAGER* manager) { return cm_update_cdn_pipes(manager); }

// ---- Source moves ----

int cm_move_res(LIST* from, LIST* to, RESOURCE* resource) {
    // Answers 1 when the source was moved, 0 when from does not hold it, else the push error. Only
    // the first match moves, and a failed push leaves it in from.
    for (LIST_NODE* n = from->next; n != from; n = n->next) {
        if (n->element != resource) continue;
        int ret = list_push(to, resource);
        if (ret != SUCCESS) return yb_pass_up(ret);
        list_erase(from, n);
        return 1;
    }
    return 0;
}

// A null kept moves everything. The sources are only relinked: nothing is registered as a
// candidate, which move_using_to_candidate does. After a push error those already moved stay in
// to.
int cm_move_res_list_except_res(CONNECT_MANAGER*, LIST* from, LIST* to, RESOURCE* kept) {
    for (LIST_NODE* n = from->next; n != from;) {
        LIST_NODE* next = n->next;
        if (n->element != kept) {
            int ret = list_push(to, n->element);
            if (ret != SUCCESS) return yb_pass_up(ret);
            list_erase(from, n);
        }
        n = next;
    }
    return SUCCESS;
}

// Sources move even while they still have pipes, since keep_with_pipes is false. Peers go first;
// an error there leaves the server list untouched.
int cm_move_using_res_to_candidate_except_res(CONNECT_MANAGER* manager, RESOURCE* kept) {
    int ret = move_using_to_candidate(manager, &manager->using_peer_res_list, &manager->candidate_peer_res_list,
                                      false, kept);
    if (ret != SUCCESS) return ret;
    return move_using_to_candidate(manager, &manager->using_server_res_list, &manager->candidate_server_res_list,
                                   false, kept);
}

// No address is checked here: a source stays in use simply because it still has pipes. After
// cm_destroy_all_pipes_except_lan has closed the rest, those are the LAN ones.
int cm_move_using_res_to_candidate_except_lan(CONNECT_MANAGER* manager) {
    int ret = move_using_to_candidate(manager, &manager->using_peer_res_list, &manager->candidate_peer_res_list,
                                      true, nullptr);
    if (ret != SUCCESS) return ret;
    return move_using_to_candidate(manager, &manager->using_server_res_list, &manager->candidate_server_res_list,
                                   true, nullptr);
}

namespace {

i32 server_pipe_type(const RESOURCE* resource) {
    switch (resource->resource_type) {
        case RESOURCE_TYPE_HTTP: return PIPE_TYPE_HTTP;
        case RESOURCE_TYPE_FTP: return PIPE_TYPE_FTP;
        default: return 0;
    }
}

bool is_cdn_peer_of_task(CONNECT_MANAGER* manager, RESOURCE* resource) {
    // The task's own manager is asked when there is one, so a pipe of another of its managers is
    // checked against the CDN peers known there.
    CONNECT_MANAGER* top = manager->task != nullptr && manager->task->connect_manager != nullptr
                               ? manager->task->connect_manager
                               : manager;
    const char* peer_id = rk_p2p_get_peer_id(resource);
    return peer_id != nullptr && cm_is_cdn_peer_res_exist_by_peerid(top, peer_id) != 0;
}

// What every new pipe goes through once its kind created it.
int start_pipe(CONNECT_MANAGER* manager, DATA_PIPE* pipe, LIST* connecting) {
    RESOURCE* resource = pipe->resource;
    attach_interface(manager, pipe);
    // Counted and registered before the open, so that cm_destroy_single_pipe can undo exactly
    // these steps if the open or the push fails. On either failure the pipe is closed and in no
    // list.
    manager->pipe_num++;
    resource->pipe_num++;
    gcm_register_pipe(manager, pipe);
    int ret = pk_pipe_open(pipe);
    if (ret != SUCCESS) {
        cm_destroy_single_pipe(manager, pipe);
        return yb_pass_up(ret);
    }
    // Raised only after a successful open, so the failed open above has nothing to take back here,
    // while the failed push below lowers it by hand.
    resource->connecting_pipe_num++;
    // The list pointer tells a server pipe from a peer pipe. For a speedup manager a server is
    // taken to hold the entire file, so the range from 0 to the file size is offered at once; an
    // empty range is not added.
    if (connecting == &manager->connecting_server_pipe_list &&
        manager->pipe_interface.interface_type == PIPE_INTERFACE_SPEEDUP) {
        u64 size = pi_get_file_size(pipe);
        RANGE whole = pos_length_to_range(0, size, size);
        if (whole.num != 0) dp_add_can_download_ranges(pipe, &whole);
    }
    ret = list_push(connecting, pipe);
    if (ret != SUCCESS) {
        resource->connecting_pipe_num--;
        cm_destroy_single_pipe(manager, pipe);
        return yb_pass_up(ret);
    }
    return SUCCESS;
}

// An HTTP pipe to a private-range address keeps downloading from the LAN during a global pause.
bool is_lan_http_pipe(DATA_PIPE* pipe) {
    if (pipe->pipe_type != PIPE_TYPE_HTTP || pipe->resource == nullptr) return false;
    char host[kHostSize] = "";
    // A host that cannot be read counts as not on the LAN, and the pipe is then closed with the
    // others.
    return rk_resource_get_host(pipe->resource, host, sizeof host) == 1 && yb_check_if_in_nat_host(host) != 0;
}

// A magnet manager's pipes fetch metadata only and have no data side to reach.
int attach_interface(CONNECT_MANAGER* manager, DATA_PIPE* pipe) {
    if (manager->pipe_interface.interface_type == PIPE_INTERFACE_BT_MAGNET) return SUCCESS;
    return dp_set_pipe_interface(pipe, &manager->pipe_interface);
}

// 0 for a kind that gets no CDN pipe.
i32 cdn_pipe_type(const RESOURCE* resource) {
    switch (resource->resource_type) {
        case RESOURCE_TYPE_P2P: return PIPE_TYPE_P2P;
        case RESOURCE_TYPE_HTTP: return PIPE_TYPE_HTTP;
        case RESOURCE_TYPE_FTP: return PIPE_TYPE_FTP;
        default: return 0;
    }
}

bool cdn_pipe_wanted(const CONNECT_MANAGER* manager, RESOURCE* resource, u32 now) {
    // A dead source (another file's size, an error page) gets no new pipe from this list either,
    // and a failing server waits out its back-off.
    if (resource->resource_state == RESOURCE_STATE_ABANDONED) return false;
    // The wait applies to servers only; peers in the CDN list are not held back by retry_interval.
    if (resource_is_server(resource) && !cm_is_retry_wait_over(resource, now)) return false;
    bool cdn_mode = manager->cdn_mode == 1;
    u32 pipes = resource->pipe_num;
    switch (resource->resource_type) {
        case RESOURCE_TYPE_HTTP: return cdn_mode && pipes < kCdnHttpMaxPipes;
        case RESOURCE_TYPE_FTP:
        case RESOURCE_TYPE_BT: return cdn_mode && pipes == 0;
        case RESOURCE_TYPE_P2P: break;
        default: return false;
    }
    if (pipes != 0) return false;
    u32 from = rk_p2p_get_from(resource);
    // A peer that refused the handshake this way is not tried again, unless it is the assisting
    // one.
    if (resource->resource_err_code == kErrPeerRefusedOther) return from == P2P_FROM_ASSIST;
    switch (from) {
        // VIP hub peers depend on the high-speed channel alone, whatever the CDN mode;
        // cdn_pipe_to_close drops them by the same condition, so the two do not undo each other.
        case P2P_FROM_VIP_HUB: return manager->high_speed_channel == 1;
        case P2P_FROM_ASSIST: return true;
        default: return cdn_mode;
    }
}

// Refreshes one CDN pipe, counts its source's first delivery, and decides whether it goes.
bool cdn_pipe_to_close(CONNECT_MANAGER* manager, DATA_PIPE* pipe, u32 now) {
    RESOURCE* resource = pipe->resource;
    if (pipe->state != PIPE_STATE_DOWNLOADING) {
        pipe->speed = 0;
    } else {
        cm_update_data_pipe_speed(pipe);
        // Reports a source once, on its first downloading pipe: the state set below keeps later
        // cycles out, and a source that has already failed is excluded by its retry_count.
        if (resource != nullptr && resource->retry_count == 0 && resource->resource_state == RESOURCE_STATE_NOT_CONNECTED) {
            cm_valid_res_report_para(manager, resource);
            resource->resource_state = RESOURCE_STATE_CONNECTED;
        }
    }
    if (resource == nullptr) return false;
    u32 from = rk_p2p_get_from(resource);
    bool failed = pipe->state == PIPE_STATE_FAILED;
    // A CDN peer that stopped sending is given up; the assisting PC may pause and is kept.
    bool silent = pipe->state == PIPE_STATE_DOWNLOADING && pipe->speed == 0 && pipe->last_data_time != DP_NO_DATA_TIME &&
                  yb_time_elapsed(pipe->last_data_time, now) > cm_pipe_speed_test_time() && from != P2P_FROM_ASSIST;
    if (failed || silent) {
        manager->report.cdn_pipe_failures++;
        resource->retry_count++;
        // The interval and failure time set here are what cm_is_retry_wait_over reads, so the
        // opening walk that follows in cm_update_cdn_pipes already honours them.
        if (resource_is_server(resource)) {
            resource->retry_interval = resource_book_backoff(resource);
            resource->last_failure_time = now;
        }
        return true;
    }
    return from == P2P_FROM_VIP_HUB && manager->high_speed_channel != 1;
}

int move_using_to_candidate(CONNECT_MANAGER* manager, LIST* using_list, LIST* candidate_list, bool keep_with_pipes,
                            RESOURCE* kept) {
    for (LIST_NODE* n = using_list->next; n != using_list;) {
        LIST_NODE* next = n->next;
        auto* resource = static_cast<RESOURCE*>(n->element);
        // A null kept exempts nothing. With keep_with_pipes set, a source holding even one pipe
        // stays in the using list.
        if (resource != kept && !(keep_with_pipes && resource->pipe_num > 0)) {
            int ret = list_push(candidate_list, resource);
            if (ret != SUCCESS) return yb_pass_up(ret);
            list_erase(using_list, n);
            // Registered only after the move is complete, so a source whose push failed is still
            // in use and not announced as a candidate.
            gcm_register_candidate_res(manager, resource);
        }
        n = next;
    }
    return SUCCESS;
}

}  // namespace
