// Lists, counts, speeds, reports and notifications of a connect manager, and the forwarders to the
// global registry.
#include "engine/connect/connect_manager_query.h"

#include <string.h>

#include <initializer_list>

#include "engine/connect/connect_manager_pipes.h"
#include "engine/connect/connect_manager_setting.h"
#include "engine/connect/ftp_errors.h"
#include "engine/connect/global_connect_manager.h"
#include "engine/connect/http_errors.h"
#include "engine/connect/pipe_kind.h"
#include "engine/data/file_info.h"
#include "engine/data/task_record.h"
#include "platform/errors.h"
#include "platform/net_info.h"

namespace {

constexpr u32 kStreamingNetType = 0x40000;  // network types from here on are metered
constexpr u32 kPeerIdComparedChars = 12;  // the MAC part of a peer id: one device, whatever suffix
constexpr i32 kUploadStateFailed = 3;     // DATA_PIPE.upload_state of a peer pipe whose upload failed

// Stays null until cm_set_vod_task_num_handler installs a handler; cm_pause_global_pipes then
// counts no streamed task.
u32 (*g_vod_task_num)(void) = nullptr;

// The map's nodes hold a PAIR whose value is the sub manager; the key beside it is what
// cm_get_bt_acc_file_idx_list collects.
CONNECT_MANAGER* sub_of(SET_NODE* node) {
    return static_cast<CONNECT_MANAGER*>(static_cast<PAIR*>(node->element)->value);
}

// Sums over the direct sub managers.
template <typename Value>
u32 sub_managers(CONNECT_MANAGER* manager, Value value) {
    // The walk starts at end.left, the first node in order, and stops at the end node itself,
    // which is never dereferenced as an element. The other map walks here have the same shape.
    // Value is applied to each direct sub manager alone, so managers nested deeper add nothing.
    u32 sum = 0;
    SET* set = &manager->sub_connect_manager_map.set;
    for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n)) sum += value(sub_of(n));
    return sum;
}

// Sums over the manager and its direct sub managers.
template <typename Value>
u32 one_level(CONNECT_MANAGER* manager, Value value) {
    // With 2 in the manager, 3 in a sub manager and 4 in a sub manager of that one, this gives 5,
    // while recursive gives 9. Choose between the two by whether nested managers should count.
    return value(manager) + sub_managers(manager, value);
}

// Sums over the manager and, depth first, all its sub managers.
template <typename Value>
u32 recursive(CONNECT_MANAGER* manager, Value value) {
    u32 sum = value(manager);
    SET* set = &manager->sub_connect_manager_map.set;
    for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n)) sum += recursive(sub_of(n), value);
    return sum;
}

// The refreshing sum over the pipes of a list that match.
template <typename Match>
u32 refreshing_sum(CONNECT_MANAGER* manager, LIST* pipes, Match match) {
    // Reading a speed here changes state: matching pipes get a new speed, and the manager's
    // max_cdn_speed may rise. Pipes that do not match keep the speed they had.
    u32 sum = 0;
    for (LIST_NODE* n = pipes->next; n != pipes; n = n->next) {
        auto* pipe = static_cast<DATA_PIPE*>(n->element);
        if (!match(pipe)) continue;
        // A pipe that has left the downloading state would otherwise keep its last speed, and
        // readers of pipe->speed would still see it.
        if (pipe->state == PIPE_STATE_DOWNLOADING)
            sum += cm_update_data_pipe_speed(pipe);
        else
            pipe->speed = 0;
    }
    if (sum > manager->max_cdn_speed) manager->max_cdn_speed = sum;
    return sum;
}

// The refreshing sum over the CDN pipes of a whole subtree; each manager's best extra speed is
// raised to its own subtree's sum.
template <typename Match>
u32 cdn_subtree_sum(CONNECT_MANAGER* manager, Match match) {
    // The first call raises max_cdn_speed by the manager's own pipes, the test after the loop by
    // the subtree. With 100 on its own pipes and 50 in a sub manager, the sub manager's maximum
    // becomes at least 50 and this one's at least 150.
    u32 sum = refreshing_sum(manager, &manager->cdn_pipe_list, match);
    SET* set = &manager->sub_connect_manager_map.set;
    for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n)) sum += cdn_subtree_sum(sub_of(n), match);
    if (sum > manager->max_cdn_speed) manager->max_cdn_speed = sum;
    return sum;
}

// The filter that filters nothing, so the same summing code serves the total and the per-kind
// speeds.
bool any_pipe(DATA_PIPE*) { return true; }
// Declared early because the getters below use these helpers. The definitions stand in the unnamed
// namespace at the end of the file, which is the same namespace within one translation unit, so
// the signatures must stay in step.
bool on_vip_peer(DATA_PIPE* pipe);
bool on_nimbo_source(DATA_PIPE* pipe);
bool on_assist_peer(DATA_PIPE* pipe);
bool is_nimbo_source(RESOURCE* resource);
u32 refresh_working_pipes(LIST* pipes, u32* all_blocked);
u32 refresh_task_speed(CONNECT_MANAGER* manager);
bool same_device(const char* a, const char* b);
template <typename Match>
u32 count_cdn_sources(CONNECT_MANAGER* manager, Match match);

}  // namespace

// ---- Lists and task tests ----

int cm_get_connecting_server_pipe_list(CONNECT_MANAGER* manager, LIST** out) {
    *out = &manager->connecting_server_pipe_list;
    return SUCCESS;
}
int cm_get_working_server_pipe_list(CONNECT_MANAGER* manager, LIST** out) {
    *out = &manager->working_server_pipe_list;
    return SUCCESS;
}
int cm_get_connecting_peer_pipe_list(CONNECT_MANAGER* manager, LIST** out) {
    *out = &manager->connecting_peer_pipe_list;
    return SUCCESS;
}
int cm_get_working_peer_pipe_list(CONNECT_MANAGER* manager, LIST** out) {
    *out = &manager->working_peer_pipe_list;
    return SUCCESS;
}
int cm_get_cdn_pipe_list(CONNECT_MANAGER* manager, LIST** out) {
    *out = &manager->cdn_pipe_list;
    return SUCCESS;
}
int cm_get_idle_server_res_list(CONNECT_MANAGER* manager, LIST** out) {
    *out = &manager->idle_server_res_list;
    return SUCCESS;
}
int cm_get_using_server_res_list(CONNECT_MANAGER* manager, LIST** out) {
    *out = &manager->using_server_res_list;
    return SUCCESS;
}
int cm_get_idle_peer_res_list(CONNECT_MANAGER* manager, LIST** out) {
    *out = &manager->idle_peer_res_list;
    return SUCCESS;
}
int cm_get_using_peer_res_list(CONNECT_MANAGER* manager, LIST** out) {
    *out = &manager->using_peer_res_list;
    return SUCCESS;
}

// The manager itself comes first, then its direct sub managers in map order; nested ones are not
// added. The first failed push ends the walk, and the entries pushed before it stay in out. The
// list holds plain pointers, so it must not outlive the managers.
int cm_get_connect_manager_list(CONNECT_MANAGER* manager, LIST* out) {
    int ret = list_push(out, manager);
    SET* set = &manager->sub_connect_manager_map.set;
    for (SET_NODE* n = set->end.left; ret == SUCCESS && n != &set->end; n = successor(set, n))
        ret = list_push(out, sub_of(n));
    return yb_pass_up(ret);
}

// A manager without a task answers 0 here and in cm_is_bttask, so both answering 0 does not mean
// that a task of a third kind exists.
int cm_is_p2sptask(CONNECT_MANAGER* manager) {
    return manager->task != nullptr && manager->task->kind == TASK_KIND_P2SP ? 1 : 0;
}

int cm_is_bttask(CONNECT_MANAGER* manager) {
    return manager->task != nullptr && manager->task->kind == TASK_KIND_BT ? 1 : 0;
}

// The owner is asked through the common interface's table, and only for a P2SP task that has an
// owner. A missing table or a missing entry in it counts as not valid.
int cm_shubinfo_valid(CONNECT_MANAGER* manager) {
    if (!cm_is_p2sptask(manager) || manager->owner == nullptr) return 0;
    const PIPE_OWNER_OPS* owner = pi_get_owner_ops(PIPE_INTERFACE_COMMON);
    return owner != nullptr && owner->shub_info_valid != nullptr ? owner->shub_info_valid(manager->owner) : 0;
}

// ---- Failures that cannot heal ----

int cm_is_permanent_error(i32 code) {
    switch (code) {
        case 404:
        case 410:
        case HTTP_ERR_HEAD_TOO_LARGE:
        case HTTP_ERR_BAD_REDIRECT:
        case HTTP_ERR_NO_MORE_VARIANTS:
        case HTTP_ERR_BAD_CHUNK:
        case HTTP_ERR_TLS_HANDSHAKE:
        case HTTP_ERR_TLS_CERTIFICATE:
        case FTP_ERR_CWD_FAILED:
        case FTP_ERR_RETR_FAILED:
        case FTP_ERR_LOGIN_REFUSED:
        case FTP_ERR_REPLY_TOO_LONG: return 1;
        default: return 0;
    }
}

// Answers 1 when there is at least one source and each one, in the manager and its direct sub
// managers, has no pipe and a permanent error. The discard lists are searched too, because a
// source put aside with a passing error still speaks against giving up. *code is written only when
// the answer is 1.
int cm_all_sources_failed_for_good(CONNECT_MANAGER* manager, i32* code) {
    if (manager == nullptr || code == nullptr) return 0;
    LIST managers;
    list_init(&managers);
    cm_get_connect_manager_list(manager, &managers);
    bool any = false;
    bool all_failed = true;
    i32 first = 0;
    for (LIST_NODE* n = managers.next; n != &managers && all_failed; n = n->next) {
        auto* m = static_cast<CONNECT_MANAGER*>(n->element);
        LIST* lists[] = {&m->idle_server_res_list,    &m->using_server_res_list,   &m->candidate_server_res_list,
                         &m->retry_server_res_list,   &m->discard_server_res_list, &m->idle_peer_res_list,
                         &m->using_peer_res_list,     &m->candidate_peer_res_list, &m->retry_peer_res_list,
                         &m->discard_peer_res_list,   &m->cdn_res_list};
        // This loop does not test all_failed itself; once it is false, the inner loop's condition
        // fails at once for the remaining lists.
        for (LIST* list : lists) {
            for (LIST_NODE* r = list->next; r != list && all_failed; r = r->next) {
                auto* resource = static_cast<RESOURCE*>(r->element);
                any = true;
                // A source that still has a pipe may yet deliver, so its stored error does not
                // count against it while pipe_num is above 0.
                if (resource->pipe_num != 0 || !cm_is_permanent_error(resource->resource_err_code)) {
                    all_failed = false;
                } else if (first == 0) {
                    first = resource->resource_err_code;
                }
            }
        }
    }
    // Both answers pass through here, so the temporary list is cleared either way; a return from
    // inside the loops would skip that.
    list_clear(&managers);
    // Without a single source all_failed is still true, so any is what keeps an empty manager from
    // being reported as failed.
    if (!any || !all_failed) return 0;
    // The origin's error takes precedence over the first one met in list order: if a mirror failed
    // with 410 and the origin with 404, the caller gets 404. An origin without a permanent error
    // of its own leaves the mirror's 410.
    const RESOURCE* origin = manager->origin_res;
    *code = origin != nullptr && cm_is_permanent_error(origin->resource_err_code) ? origin->resource_err_code : first;
    return 1;
}

// ---- Counts ----

u32 cm_known_source_num(CONNECT_MANAGER* manager) {
    if (manager == nullptr) return 0;
    LIST managers;
    list_init(&managers);
    cm_get_connect_manager_list(manager, &managers);
    u32 known = 0;
    for (LIST_NODE* n = managers.next; n != &managers; n = n->next) {
        auto* m = static_cast<CONNECT_MANAGER*>(n->element);
        known += m->idle_server_res_list.size + m->using_server_res_list.size + m->candidate_server_res_list.size +
                 m->retry_server_res_list.size + m->idle_peer_res_list.size + m->using_peer_res_list.size +
                 m->candidate_peer_res_list.size + m->retry_peer_res_list.size + m->cdn_res_list.size;
    }
    list_clear(&managers);
    return known;
}

// The idle and using counts take in the direct sub managers, whereas the candidate, retry and
// discard counts below read the given manager alone. Figures from the two groups do not cover the
// same managers when there are sub managers.
u32 cm_get_idle_server_res_num(CONNECT_MANAGER* manager) {
    return one_level(manager, [](CONNECT_MANAGER* m) { return m->idle_server_res_list.size; });
}
u32 cm_get_idle_peer_res_num(CONNECT_MANAGER* manager) {
    return one_level(manager, [](CONNECT_MANAGER* m) { return m->idle_peer_res_list.size; });
}
u32 cm_get_using_server_res_num(CONNECT_MANAGER* manager) {
    return one_level(manager, [](CONNECT_MANAGER* m) { return m->using_server_res_list.size; });
}
u32 cm_get_using_peer_res_num(CONNECT_MANAGER* manager) {
    return one_level(manager, [](CONNECT_MANAGER* m) { return m->using_peer_res_list.size; });
}
u32 cm_get_candidate_server_res_num(CONNECT_MANAGER* manager) { return manager->candidate_server_res_list.size; }
u32 cm_get_candidate_peer_res_num(CONNECT_MANAGER* manager) { return manager->candidate_peer_res_list.size; }
u32 cm_get_retry_server_res_num(CONNECT_MANAGER* manager) { return manager->retry_server_res_list.size; }
u32 cm_get_retry_peer_res_num(CONNECT_MANAGER* manager) { return manager->retry_peer_res_list.size; }
u32 cm_get_discard_server_res_num(CONNECT_MANAGER* manager) { return manager->discard_server_res_list.size; }
u32 cm_get_discard_peer_res_num(CONNECT_MANAGER* manager) { return manager->discard_peer_res_list.size; }
// The pipe counts and the CDN source count go through the whole subtree, deeper than the source
// counts above. They read list sizes, so a pipe counts as long as it is linked, whatever its
// state.
u32 cm_get_connecting_server_pipe_num(CONNECT_MANAGER* manager) {
    return recursive(manager, [](CONNECT_MANAGER* m) { return m->connecting_server_pipe_list.size; });
}
u32 cm_get_working_server_pipe_num(CONNECT_MANAGER* manager) {
    return recursive(manager, [](CONNECT_MANAGER* m) { return m->working_server_pipe_list.size; });
}
u32 cm_get_connecting_peer_pipe_num(CONNECT_MANAGER* manager) {
    return recursive(manager, [](CONNECT_MANAGER* m) { return m->connecting_peer_pipe_list.size; });
}
u32 cm_get_working_peer_pipe_num(CONNECT_MANAGER* manager) {
    return recursive(manager, [](CONNECT_MANAGER* m) { return m->working_peer_pipe_list.size; });
}
u32 cm_get_working_cdn_pipe_num(CONNECT_MANAGER* manager) {
    return recursive(manager, [](CONNECT_MANAGER* m) { return m->cdn_pipe_list.size; });
}
u32 cm_get_cdn_res_num(CONNECT_MANAGER* manager) {
    return recursive(manager, [](CONNECT_MANAGER* m) { return m->cdn_res_list.size; });
}
u32 cm_get_current_connect_manager_assist_peer_res_num(CONNECT_MANAGER* manager) {
    return cm_get_cdn_peer_count(&manager->cdn_res_list, P2P_FROM_ASSIST);
}
u32 cm_get_current_connect_manager_nimbo_res_num(CONNECT_MANAGER* manager) {
    return count_cdn_sources(manager, is_nimbo_source);
}
// Looks at this manager's lists only, as cm_idle_res_num does; cm_update_idle_status relies on
// both to judge one manager by itself.
u32 cm_retry_res_num(CONNECT_MANAGER* manager) {
    return manager->retry_server_res_list.size + manager->retry_peer_res_list.size;
}
u32 cm_idle_res_num(CONNECT_MANAGER* manager) {
    return manager->idle_server_res_list.size + manager->idle_peer_res_list.size;
}
u32 cm_get_destroy_server_res_num(CONNECT_MANAGER* manager) { return manager->destroy_server_res_num; }
u32 cm_get_destroy_peer_res_num(CONNECT_MANAGER* manager) { return manager->destroy_peer_res_num; }
u32 cm_get_cm_level(CONNECT_MANAGER* manager) { return manager->cm_level; }

u32 cm_get_cdn_peer_count(LIST* cdn_res_list, u32 from) {
    u32 count = 0;
    for (LIST_NODE* n = cdn_res_list->next; n != cdn_res_list; n = n->next)
        if (cm_get_resource_from(static_cast<RESOURCE*>(n->element)) == from) count++;
    return count;
}

u32 cm_get_resource_from(RESOURCE* resource) { return rk_p2p_get_from(resource); }

// ---- Speeds ----

u32 cm_get_upload_speed(CONNECT_MANAGER* manager) { return manager->upload_speed; }
u32 cm_get_task_bt_download_speed(CONNECT_MANAGER* manager) { return manager->peer_speed; }
// The manager's own upload speed is not included, nor that of managers below the direct sub
// managers. The values are those stored by the last refresh_task_speed.
u32 cm_get_sub_manager_upload_speed(CONNECT_MANAGER* manager) {
    return sub_managers(manager, [](CONNECT_MANAGER* m) { return m->upload_speed; });
}
// Adds up stored values without refreshing a pipe, as cm_get_current_task_peer_speed does. Within
// this file the fields are renewed only through cm_get_current_task_speed, so call that first when
// a current figure is needed.
u32 cm_get_current_task_server_speed(CONNECT_MANAGER* manager) {
    return recursive(manager, [](CONNECT_MANAGER* m) { return m->server_speed; });
}
u32 cm_get_current_task_peer_speed(CONNECT_MANAGER* manager) {
    return recursive(manager, [](CONNECT_MANAGER* m) { return m->peer_speed; });
}

// The refresh that other methods depend on: it renews server_speed, peer_speed, upload_speed and
// is_all_pipes_blocked in the whole subtree, then the CDN speeds. cm_check_is_fast_speed and
// cm_update_idle_status read those fields and see old values if this has not run.
u32 cm_get_current_task_speed(CONNECT_MANAGER* manager) {
    return refresh_task_speed(manager) + cdn_subtree_sum(manager, any_pipe);
}

// The three subtree speeds differ only in their filter. A filtered call refreshes just the pipes
// it accepts, so the speeds of the other CDN pipes stay as old as their last refresh.
u32 cm_get_cdn_speed(CONNECT_MANAGER* manager) { return cdn_subtree_sum(manager, any_pipe); }
u32 cm_get_vip_cdn_speed(CONNECT_MANAGER* manager) { return cdn_subtree_sum(manager, on_vip_peer); }
u32 cm_get_nimbo_speed(CONNECT_MANAGER* manager) { return cdn_subtree_sum(manager, on_nimbo_source); }
u32 cm_get_current_connect_manager_cdn_speed(CONNECT_MANAGER* manager) {
    return refreshing_sum(manager, &manager->cdn_pipe_list, any_pipe);
}
u32 cm_get_current_connect_manager_vip_cdn_speed(CONNECT_MANAGER* manager) {
    return refreshing_sum(manager, &manager->cdn_pipe_list, on_vip_peer);
}
u32 cm_get_current_connect_manager_nimbo_speed(CONNECT_MANAGER* manager) {
    return refreshing_sum(manager, &manager->cdn_pipe_list, on_nimbo_source);
}
u32 cm_get_current_connect_manager_assist_peer_speed(CONNECT_MANAGER* manager) {
    return refreshing_sum(manager, &manager->cdn_pipe_list, on_assist_peer);
}

// Compares source pointers, so several pipes on the origin add up, while a pipe on another source
// is left alone even if it leads to the same server. Sub managers are not searched, and a manager
// without an origin gives 0.
u32 cm_get_origin_resource_speed(CONNECT_MANAGER* manager) {
    RESOURCE* origin = manager->origin_res;
    if (origin == nullptr) return 0;
    return refreshing_sum(manager, &manager->working_server_pipe_list,
                          [origin](DATA_PIPE* pipe) { return pipe->resource == origin; });
}

// ---- Reports and notifications ----

CM_REPORT_COUNTERS* cm_get_report_para(CONNECT_MANAGER* manager, i32 file_index) {
    CONNECT_MANAGER* target = nullptr;
    if (cm_get_sub_connect_manager(manager, file_index, &target) != SUCCESS) return nullptr;
    return &target->report;
}

// A file without a manager counts as idle, since nothing is at work for it; the caller cannot tell
// this from a manager that really went idle.
int cm_is_idle_status(CONNECT_MANAGER* manager, i32 file_index) {
    CONNECT_MANAGER* target = nullptr;
    if (cm_get_sub_connect_manager(manager, file_index, &target) != SUCCESS) return 1;
    return static_cast<int>(target->is_idle_status);
}

int cm_set_not_idle_status(CONNECT_MANAGER* manager, i32 file_index) {
    CONNECT_MANAGER* target = nullptr;
    int ret = cm_get_sub_connect_manager(manager, file_index, &target);
    if (ret != SUCCESS) return ret;
    // Both fields are reset together: with the old tick count left in place, the next idle call of
    // cm_update_idle_status could set the flag again at once.
    target->is_idle_status = 0;
    target->idle_ticks = 0;
    return SUCCESS;
}

int cm_get_assist_peer_info(CONNECT_MANAGER* manager, i32 file_index, CM_EXTRA_SOURCE_INFO* out) {
    CONNECT_MANAGER* target = nullptr;
    int ret = cm_get_sub_connect_manager(manager, file_index, &target);
    if (ret != SUCCESS) return ret;
    // Only words 0 and 4, the source count and the speed, are written; the others keep what the
    // caller put there. Both cover the found manager alone, without its sub managers.
    out->words[0] = cm_get_current_connect_manager_assist_peer_res_num(target);
    out->words[4] = cm_get_current_connect_manager_assist_peer_speed(target);
    return SUCCESS;
}

int cm_get_nimbo_info(CONNECT_MANAGER* manager, i32, CM_EXTRA_SOURCE_INFO* out) {
    // Word 0 is set, but words 1 and 4 are added to, so the caller must give them a starting
    // value; calls on several managers with the same out then build a total. The file index is not
    // used, and the figures cover the manager and its direct sub managers.
    out->words[0] = 1;
    out->words[1] += one_level(manager, cm_get_current_connect_manager_nimbo_res_num);
    out->words[4] += one_level(manager, cm_get_current_connect_manager_nimbo_speed);
    return SUCCESS;
}

// The array is part of the manager and is rebuilt on each call, so a caller that needs the earlier
// figures must copy them first.
UPLOAD_PIPE_INFO_ARRAY* cm_get_peer_pipe_info_array(CONNECT_MANAGER* manager) {
    cm_update_peer_pipe_info(manager);
    return &manager->peer_pipe_info;
}

void* cm_get_server_pipe_info_array(CONNECT_MANAGER* manager) {
    cm_update_server_pipe_info(manager);
    return manager->server_pipe_info;
}

int cm_update_peer_pipe_info(CONNECT_MANAGER* manager) {
    UPLOAD_PIPE_INFO_ARRAY* array = &manager->peer_pipe_info;
    // Clears the count along with the entries; the loop's bound and the next free slot both depend
    // on it starting at 0.
    memset(array, 0, sizeof *array);
    LIST* pipes = &manager->working_peer_pipe_list;
    // Stops when the array is full, so with more downloading pipes than slots the ones later in
    // list order are left out. Skipped pipes use no slot, which keeps the filled entries
    // contiguous.
    for (LIST_NODE* n = pipes->next; n != pipes && array->count < UPLOAD_PIPE_INFO_ARRAY_SIZE; n = n->next) {
        auto* pipe = static_cast<DATA_PIPE*>(n->element);
        if (pipe->state != PIPE_STATE_DOWNLOADING) continue;
        pk_pipe_get_peer_pipe_info(pipe, &array->pipes[array->count]);
        array->count++;
    }
    return SUCCESS;
}

int cm_update_server_pipe_info(CONNECT_MANAGER* manager) {
    memset(manager->server_pipe_info, 0, sizeof manager->server_pipe_info);
    return SUCCESS;
}

// Takes the stored pipe speeds without refreshing them. BitTorrent pipes at 30 and P2P pipes at 20
// over TCP and 10 over UDT, one of each, give counts 2 and 1 and speeds 50 and 10.
int cm_get_working_peer_type_info(CONNECT_MANAGER* manager, u32* tcp_count, u32* udt_count, u32* tcp_speed,
                                  u32* udt_speed) {
    *tcp_count = *udt_count = *tcp_speed = *udt_speed = 0;
    LIST* pipes = &manager->working_peer_pipe_list;
    for (LIST_NODE* n = pipes->next; n != pipes; n = n->next) {
        auto* pipe = static_cast<DATA_PIPE*>(n->element);
        // The transport is asked only of P2P pipes; a BitTorrent pipe counts as TCP without
        // asking. A pipe of another type is neither and adds to no figure, so the two counts may
        // sum to less than the list's size.
        bool tcp = pipe->pipe_type == PIPE_TYPE_BT ||
                   (pipe->pipe_type == PIPE_TYPE_P2P && pk_pipe_is_transfer_by_tcp(pipe));
        bool udt = pipe->pipe_type == PIPE_TYPE_P2P && !tcp;
        if (tcp) {
            (*tcp_count)++;
            *tcp_speed += pipe->speed;
        } else if (udt) {
            (*udt_count)++;
            *udt_speed += pipe->speed;
        }
    }
    return SUCCESS;
}

// The first using server, in list order, that answers 1 decides the name. The origin is the
// fallback and matters when it is not among the using servers or no server there gave a name.
// Without an origin the result is 0.
int cm_get_excellent_filename(CONNECT_MANAGER* manager, char* buffer, u32 size) {
    LIST* sources = &manager->using_server_res_list;
    for (LIST_NODE* n = sources->next; n != sources; n = n->next)
        if (rk_resource_get_file_name(static_cast<RESOURCE*>(n->element), buffer, size, 0) == 1) return 1;
    if (manager->origin_res == nullptr) return 0;
    return rk_resource_get_file_name(manager->origin_res, buffer, size, 0);
}

// Depth first: each key is pushed before the keys below its sub manager, and the manager's own key
// is not among them. On an error the keys already pushed stay in out, so the caller has to clear
// it in that case too.
int cm_get_bt_acc_file_idx_list(CONNECT_MANAGER* manager, LIST* out) {
    SET* set = &manager->sub_connect_manager_map.set;
    for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n)) {
        auto* pair = static_cast<PAIR*>(n->element);
        int ret = list_push(out, pair->key);
        if (ret == SUCCESS) ret = cm_get_bt_acc_file_idx_list(static_cast<CONNECT_MANAGER*>(pair->value), out);
        if (ret != SUCCESS) return yb_pass_up(ret);
    }
    return SUCCESS;
}

int cm_update_pipe_can_download_range(CONNECT_MANAGER* manager) {
    for (LIST* pipes : {&manager->working_peer_pipe_list, &manager->connecting_peer_pipe_list})
        for (LIST_NODE* n = pipes->next; n != pipes; n = n->next) {
            auto* pipe = static_cast<DATA_PIPE*>(n->element);
            // The type is tested first because the update is meant for BitTorrent pipes, and the
            // state because both lists are walked and may hold pipes that are not downloading.
            if (pipe->pipe_type == PIPE_TYPE_BT && pipe->state == PIPE_STATE_DOWNLOADING)
                pk_pipe_update_can_download_range(pipe);
        }
    return SUCCESS;
}

int cm_notify_have_piece(CONNECT_MANAGER* manager, u32 piece_index) {
    for (LIST* pipes : {&manager->working_peer_pipe_list, &manager->connecting_peer_pipe_list})
        for (LIST_NODE* n = pipes->next; n != pipes; n = n->next) {
            auto* pipe = static_cast<DATA_PIPE*>(n->element);
            // Goes by the pipe's state rather than its list, so a pipe in either list hears of the
            // new piece once it is connected, choked or downloading; in other states it is passed
            // over.
            bool talking = pipe->state == PIPE_STATE_CONNECTED || pipe->state == PIPE_STATE_CHOKED ||
                           pipe->state == PIPE_STATE_DOWNLOADING;
            // A failed upload side is not told of the piece, although such a pipe may still be
            // downloading.
            if (pipe->pipe_type == PIPE_TYPE_BT && talking && pipe->upload_state != kUploadStateFailed)
                pk_pipe_notify_have_piece(pipe, piece_index);
        }
    return SUCCESS;
}

int cm_is_cdn_peer_res_exist(CONNECT_MANAGER* manager, u32 ip, u16 tcp_port) {
    LIST* sources = &manager->cdn_res_list;
    for (LIST_NODE* n = sources->next; n != sources; n = n->next) {
        u32 peer_ip = 0;
        u16 peer_port = 0;
        // A source that yields no address is skipped, so it cannot match the zeros that peer_ip
        // and peer_port start with.
        if (rk_p2p_get_address(static_cast<RESOURCE*>(n->element), &peer_ip, &peer_port) != SUCCESS) continue;
        if (peer_ip == ip && peer_port == tcp_port) return 1;
    }
    return 0;
}

// Matches by device, not by the full id: 001122334455AAAA finds a source with 001122334455BBBB,
// since only the first 12 characters count. A null id on either side matches nothing.
int cm_is_cdn_peer_res_exist_by_peerid(CONNECT_MANAGER* manager, const char* peer_id) {
    LIST* sources = &manager->cdn_res_list;
    for (LIST_NODE* n = sources->next; n != sources; n = n->next)
        if (same_device(rk_p2p_get_peer_id(static_cast<RESOURCE*>(n->element)), peer_id)) return 1;
    return 0;
}

// Only ever resets the switch, and only when idle peers are strictly fewer: 3 peers against 5
// servers set it to 0, 5 against 5 leave it as it was.
int cm_set_res_type_switch(CONNECT_MANAGER* manager) {
    if (manager->idle_peer_res_list.size < manager->idle_server_res_list.size) manager->res_type_switch = 0;
    return SUCCESS;
}

// Uses the stored speeds of this manager alone, without CDN pipes or sub managers. A speed exactly
// at the limit is not yet fast.
int cm_check_is_fast_speed(CONNECT_MANAGER* manager) {
    manager->is_fast_speed = manager->server_speed + manager->peer_speed > cm_refuse_more_res_speed_limit() ? 1 : 0;
    return SUCCESS;
}

// Meant to be called once per tick, since each idle call adds one. With a limit of 5 the sixth
// idle call in a row sets is_idle_status. A busy call restarts the count but leaves the flag as it
// is; clearing it is up to cm_set_not_idle_status.
int cm_update_idle_status(CONNECT_MANAGER* manager) {
    // max_cdn_speed is a maximum that the speed getters raise, not the current CDN speed. Pipes
    // that all wait for a buffer also deliver 0, so is_all_pipes_blocked keeps such a manager from
    // being counted as idle.
    bool idle = manager->server_speed + manager->peer_speed == 0 && manager->max_cdn_speed == 0 &&
                cm_idle_res_num(manager) == 0 && cm_retry_res_num(manager) == 0 && !manager->is_all_pipes_blocked;
    if (!idle) {
        manager->idle_ticks = 0;
        return SUCCESS;
    }
    manager->idle_ticks++;
    if (manager->idle_ticks > cm_status_idle_ticks()) manager->is_idle_status = 1;
    return SUCCESS;
}

// ---- Global forwarders ----

int cm_pause_global_pipes(void) {
    u32 streamed = g_vod_task_num != nullptr ? g_vod_task_num() : 0;
    // On a metered network with a task being streamed the pause is left out, yet the result is
    // still SUCCESS, so the caller cannot conclude from it that the pipes are paused.
    if (yb_get_net_type() >= kStreamingNetType && streamed != 0) return SUCCESS;
    return pause_global_pipes();
}

int cm_resume_global_pipes(void) { return resume_global_pipes(); }

void cm_set_vod_task_num_handler(u32 (*handler)(void)) { g_vod_task_num = handler; }

int cm_do_global_connect_dispatch(void) { return gcm_do_connect_dispatch(); }

u32 cm_get_global_pipe_num(void) { return gcm_get_pipe_num(); }

u32 cm_get_global_res_num(void) { return gcm_get_res_num(); }

// Getter and setter choose by the same switch, so a value set is read back from the same place.
// After cm_set_global_strategy changes the switch, both refer to the other limit, and the value
// set before is not carried over here.
u32 cm_get_task_max_pipe(void) { return gcm_is_global_strategy() ? gcm_get_mak_pipe_num() : cm_get_settings_max_pipe(); }

int cm_set_task_max_pipe(u32 n) { return gcm_is_global_strategy() ? gcm_set_max_pipe_num(n) : cm_set_settings_max_pipe(n); }

int cm_set_global_max_connecting_pipe_num(u32 n) { return gcm_set_max_connecting_pipe_num(n); }
int cm_set_global_max_pipe_num(u32 n) { return gcm_set_max_pipe_num(n); }
int cm_set_global_strategy(u32 flag) { return gcm_set_global_strategy(flag); }
int cm_pause_all_global_pipes(void) { return pause_all_global_pipes(); }
int cm_resume_all_global_pipes(void) { return resume_all_global_pipes(); }

namespace {

// The source's type is tested before its origin is read, because that origin is a property of P2P
// sources; a pipe without a source matches none of these filters.
bool on_vip_peer(DATA_PIPE* pipe) {
    return pipe->resource != nullptr && pipe->resource->resource_type == RESOURCE_TYPE_P2P &&
           rk_p2p_get_from(pipe->resource) == P2P_FROM_VIP_HUB;
}

bool on_nimbo_source(DATA_PIPE* pipe) { return pipe->resource != nullptr && is_nimbo_source(pipe->resource); }

bool on_assist_peer(DATA_PIPE* pipe) {
    return pipe->resource != nullptr && pipe->resource->resource_type == RESOURCE_TYPE_P2P &&
           rk_p2p_get_from(pipe->resource) == P2P_FROM_ASSIST;
}

// An HTTP source is recognised by its own test and a P2P source by where it came from; other kinds
// never match. Counting and speed both go through this test, so the two figures in
// cm_get_nimbo_info describe the same sources.
bool is_nimbo_source(RESOURCE* resource) {
    if (resource->resource_type == RESOURCE_TYPE_HTTP) return rk_resource_is_nimbo(resource) != 0;
    return resource->resource_type == RESOURCE_TYPE_P2P && rk_p2p_get_from(resource) == P2P_FROM_NIMBO;
}

// Speed of a working list: downloading pipes refreshed, the others 0, the maxima raised. *all_blocked
// is 1 when every pipe is downloading and waits for a buffer (also for an empty list).
u32 refresh_working_pipes(LIST* pipes, u32* all_blocked) {
    u32 sum = 0;
    *all_blocked = 1;
    for (LIST_NODE* n = pipes->next; n != pipes; n = n->next) {
        auto* pipe = static_cast<DATA_PIPE*>(n->element);
        if (pipe->state == PIPE_STATE_DOWNLOADING)
            sum += cm_update_data_pipe_speed(pipe);
        else
            pipe->speed = 0;
        // Runs after the speed has been renewed, so the maximum includes this round.
        // cm_destroy_single_pipe later hands it on to the source.
        if (pipe->speed > pipe->max_speed) pipe->max_speed = pipe->speed;
        // One pipe that is not downloading, or that has its buffer, is enough to clear the flag
        // for the list. Starting from 1 lets an empty list pass, so it does not hide that the
        // other list is blocked.
        if (pipe->state != PIPE_STATE_DOWNLOADING || !pipe->is_err_get_buffer) *all_blocked = 0;
    }
    return sum;
}

// Server and peer speed of the manager and its subtree, with the upload speed and the
// buffer-blocked flag of each manager.
u32 refresh_task_speed(CONNECT_MANAGER* manager) {
    u32 server_blocked = 0, peer_blocked = 0;
    manager->server_speed = refresh_working_pipes(&manager->working_server_pipe_list, &server_blocked);
    manager->peer_speed = refresh_working_pipes(&manager->working_peer_pipe_list, &peer_blocked);
    u32 upload = 0;
    LIST* peers = &manager->working_peer_pipe_list;
    for (LIST_NODE* n = peers->next; n != peers; n = n->next) {
        auto* pipe = static_cast<DATA_PIPE*>(n->element);
        if (pipe->state != PIPE_STATE_DOWNLOADING) continue;
        if (pipe->pipe_type != PIPE_TYPE_P2P && pipe->pipe_type != PIPE_TYPE_BT) continue;
        // Starts at 0 for each pipe because the call's result is not checked; if nothing is
        // written, the pipe adds nothing.
        u32 speed = 0;
        pk_pipe_get_upload_speed(pipe, &speed);
        upload += speed;
    }
    manager->upload_speed = upload;
    u32 working = manager->working_server_pipe_list.size + manager->working_peer_pipe_list.size;
    // Two empty lists would both report blocked, so working > 0 is needed to keep a manager
    // without working pipes from looking blocked, which would also stop cm_update_idle_status from
    // ever counting it as idle.
    manager->is_all_pipes_blocked = server_blocked && peer_blocked && working > 0 ? 1 : 0;
    u32 sum = manager->server_speed + manager->peer_speed;
    SET* set = &manager->sub_connect_manager_map.set;
    for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n)) sum += refresh_task_speed(sub_of(n));
    return sum;
}

// The null tests come first because strncmp must not be given a null pointer. Ids shorter than 12
// characters are equal only when they end at the same place.
bool same_device(const char* a, const char* b) {
    return a != nullptr && b != nullptr && strncmp(a, b, kPeerIdComparedChars) == 0;
}

template <typename Match>
u32 count_cdn_sources(CONNECT_MANAGER* manager, Match match) {
    u32 count = 0;
    LIST* sources = &manager->cdn_res_list;
    for (LIST_NODE* n = sources->next; n != sources; n = n->next)
        if (match(static_cast<RESOURCE*>(n->element))) count++;
    return count;
}

}  // namespace
