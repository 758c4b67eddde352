// The task base shared by every task kind: state changes and the per-second refresh of the common
// fields. Engine thread only; the kinds call these from their own operations.
#include "engine/core/task.h"

#include "engine/connect/connect_manager_query.h"
#include "engine/connect/connect_manager_sources.h"
#include "engine/connect/dispatcher.h"
#include "engine/core/p2sp_task.h"
#include "platform/clock.h"
#include "platform/errors.h"

namespace {

// Copies the connect manager's figures into the task. Without a connect manager nothing is
// cleared: the fields keep what the last refresh put there.
void refresh_connection_figures(TASK* task) {
    CONNECT_MANAGER* cm = task->connect_manager;
    if (cm == nullptr) return;
    task->download_speed = cm_get_current_task_speed(cm);
    task->server_speed = cm_get_current_task_server_speed(cm);
    task->peer_speed = cm_get_current_task_peer_speed(cm);
    // CDN pipes are counted with the server pipes here, while the connecting count below covers
    // server pipes alone.
    task->working_server_pipes = cm_get_working_server_pipe_num(cm) + cm_get_working_cdn_pipe_num(cm);
    task->connecting_server_pipes = cm_get_connecting_server_pipe_num(cm);
    task->working_peer_pipes = cm_get_working_peer_pipe_num(cm);
    task->connecting_peer_pipes = cm_get_connecting_peer_pipe_num(cm);
    // All four start at 0, so the words copied below are defined even for a value the call does
    // not write.
    u32 tcp = 0, udt = 0, tcp_speed = 0, udt_speed = 0;
    cm_get_working_peer_type_info(cm, &tcp, &udt, &tcp_speed, &udt_speed);
    task->working_peers_by_type[0] = tcp;
    task->working_peers_by_type[1] = udt;
    task->working_peers_by_type[2] = tcp_speed;
    task->working_peers_by_type[3] = udt_speed;
    // The slot order idle, using, candidate, retry, discard, destroyed is the one TASK_INFO
    // documents for its resource states. The peer counts below use the same order, so a change
    // must be made in both.
    u32* s = task->server_resource_counts;
    s[0] = cm_get_idle_server_res_num(cm);
    s[1] = cm_get_using_server_res_num(cm);
    s[2] = cm_get_candidate_server_res_num(cm);
    s[3] = cm_get_retry_server_res_num(cm);
    s[4] = cm_get_discard_server_res_num(cm);
    s[5] = cm_get_destroy_server_res_num(cm);
    u32* p = task->peer_resource_counts;
    p[0] = cm_get_idle_peer_res_num(cm);
    p[1] = cm_get_using_peer_res_num(cm);
    p[2] = cm_get_candidate_peer_res_num(cm);
    p[3] = cm_get_retry_peer_res_num(cm);
    p[4] = cm_get_discard_peer_res_num(cm);
    p[5] = cm_get_destroy_peer_res_num(cm);
    task->cm_level = cm_get_cm_level(cm);
    // This points into the connect manager itself, so it must not be followed once that manager is
    // gone.
    task->peer_pipe_info_array = &cm->peer_pipe_info;
    task->server_pipe_info_array = cm->server_pipe_info;
}

}  // namespace

// Sets the kind and the idle state only; every other field keeps what the caller's memory held.
// The kind matters later, as it decides whether the task may be cast to P2SP_TASK.
int init_task(TASK* task, u32 kind) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    task->kind = kind;
    task->state = TASK_STATE_IDLE;
    return SUCCESS;
}

// Changes the state word only, whatever the state was before; pipes and dispatcher are not touched
// here.
int stop_task(TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    task->state = TASK_STATE_STOPPED;
    return SUCCESS;
}

// A second call replaces the earlier failure code, so the last reported failure is the one that
// stays.
int dt_failure_exit(TASK* task, u32 code) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    task->failure_code = code;
    task->state = TASK_STATE_FAILED;
    return SUCCESS;
}

// Only raises the flag; no file is deleted in this call.
int dt_remove_task_tmp_file(TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    task->remove_tmp_file = 1;
    return SUCCESS;
}

// The connection figures are refreshed in every state, but the clock is read only while the task
// runs. After it leaves that state, last_running_time therefore stays at the last refresh made
// while running.
int dt_update_task_info(TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    refresh_connection_figures(task);
    if (task->state == TASK_STATE_RUNNING) {
        u32 now = 0;
        int ret = yb_time(&now);
        if (ret != SUCCESS) return ret;
        task->last_running_time = now;
    }
    // These words are written again at each refresh of a finished task, so other values put there
    // do not last past the next call.
    if (task->state == TASK_STATE_SUCCESS || task->state == TASK_STATE_FAILED) {
        task->report_words_a[0] = 1;
        task->report_words_a[1] = 1;
        task->report_words_a[2] = 0;
        for (u32& word : task->report_words_b) word = 0;
    }
    return SUCCESS;
}

int dt_dispatch_at_pipe(TASK* task, DATA_PIPE* pipe) {
    if (task == nullptr || task->dispatcher == nullptr) return ERR_INVALID_ARGUMENT;
    return ds_dispatch_at_pipe(task->dispatcher, pipe);
}

int dt_start_dispatcher_immediate(TASK* task) {
    if (task == nullptr || task->dispatcher == nullptr) return ERR_INVALID_ARGUMENT;
    return ds_start_dispatcher_immediate(task->dispatcher);
}

// Two routes: an origin goes through the data manager and the connect manager and reports their
// errors, any other server goes to the connect manager alone. Only the value 1 selects the origin
// route.
int dt_add_server_resource_ex(TASK* task, i32 file_index, const char* url, u32 url_length, const char* ref_url,
                              u32 ref_url_length, u32 is_origin, i32 kind, u32 relation_flag, u32 relation_index) {
    if (task == nullptr || task->connect_manager == nullptr) return ERR_INVALID_ARGUMENT;
    if (is_origin == 1) {
        // The kind must be tested before the cast below, because only a P2SP task has a data
        // manager at that place.
        if (task->kind != TASK_KIND_P2SP) return P2SP_ERR_BAD_KIND;
        DATA_MANAGER* dm = &reinterpret_cast<P2SP_TASK*>(task)->data_manager;
        // Each step runs only if the one before succeeded. The resource has to be added before
        // dm_set_origin_resource, since the add is what fills in origin.
        int ret = dm_set_origin_url_info(dm, url, ref_url);
        RESOURCE* origin = nullptr;
        if (ret == SUCCESS)
            ret = cm_add_origin_server_resource(task->connect_manager, file_index, url, url_length, ref_url,
                                                ref_url_length, &origin);
        if (ret == SUCCESS) ret = dm_set_origin_resource(dm, origin);
        return yb_pass_up(ret);
    }
    cm_add_server_resource_ex(task->connect_manager, file_index, url, url_length, ref_url, ref_url_length, kind, task,
                              relation_flag, relation_index);
    return SUCCESS;
}

int dt_add_server_resource(TASK* task, i32 file_index, const char* url, u32 url_length, const char* ref_url,
                           u32 ref_url_length, u32 is_origin, i32 kind) {
    return dt_add_server_resource_ex(task, file_index, url, url_length, ref_url, ref_url_length, is_origin, kind, 0, 0);
}

int dt_add_peer_resource(TASK* task, i32 file_index, const char* peer_id, const u8* gcid, u64 file_size,
                         u32 capability, u32 address, u16 tcp_port, u16 udp_port, u8 level, u8 from, u8 priority) {
    if (task == nullptr || task->connect_manager == nullptr) return ERR_INVALID_ARGUMENT;
    // Declared outside the branch because gcid may be pointed at it, and it must live until the
    // connect manager call at the end.
    u8 own_gcid[20] = {};
    // A null gcid means the task's own content. Id and size are then both taken from the data
    // manager, so they describe the same file and the caller's file_size is ignored. A task of
    // another kind, or one whose gcid is not known, gives -1.
    if (gcid == nullptr) {
        if (task->kind != TASK_KIND_P2SP) return -1;
        auto* pt = reinterpret_cast<P2SP_TASK*>(task);
        if (pt->gcid_known != 1 || dm_get_shub_gcid(&pt->data_manager, own_gcid) != 1) return -1;
        gcid = own_gcid;
        file_size = dm_get_file_size(&pt->data_manager);
    }
    // The capability is cut to its low 8 bits: 0x101 would be passed on as 0x01.
    return cm_add_active_peer_resource(task->connect_manager, file_index, peer_id, gcid, file_size,
                                       static_cast<u8>(capability), address, tcp_port, udp_port, level, from,
                                       priority);
}

int dt_add_task_res(TASK* task, const KX_TASK_RESOURCE* resource) {
    if (task == nullptr || resource == nullptr) return ERR_INVALID_ARGUMENT;
    const i32 file_index = static_cast<i32>(resource->file_index);
    int ret = SUCCESS;
    if (resource->kind == KX_TASK_RESOURCE_SERVER) {
        // BitTorrent sub-file acceleration joins here once that kind is built.
        const auto& s = resource->server;
        ret = cm_add_nimbo_server_resource(task->connect_manager, file_index, s.url, s.url_len, s.ref_url,
                                           s.ref_url_len, s.cookie, s.cookie_len, s.level);
        // A server that is already there counts as added, so the same resource can be given again
        // without an error.
        return ret == CM_ERR_SERVER_RES_EXISTS ? static_cast<int>(SUCCESS) : ret;
    }
    // The peer route needs the ids of a P2SP task; for other kinds the resource is passed over and
    // the call still succeeds.
    if (task->kind != TASK_KIND_P2SP) return SUCCESS;
    auto* pt = reinterpret_cast<P2SP_TASK*>(task);
    u8 gcid[20] = {};
    // Without the task's ids a CDN peer cannot be asked for the content: silently not added.
    if (pt->gcid_known != 1 || dm_get_shub_gcid(&pt->data_manager, gcid) != 1) return SUCCESS;
    const auto& p = resource->peer;
    // One byte longer than the id and zero-filled, so the copy below always ends in a null byte,
    // which the fixed-size source field need not have.
    char peer_id[KX_TASK_RESOURCE_PEER_ID_SIZE + 1] = {};
    for (u32 i = 0; i < KX_TASK_RESOURCE_PEER_ID_SIZE; i++) peer_id[i] = static_cast<char>(p.peer_id[i]);
    ret = cm_add_cdn_peer_resource(task->connect_manager, file_index, peer_id, gcid,
                                   dm_get_file_size(&pt->data_manager), static_cast<u8>(p.capability), p.ip,
                                   p.tcp_port, p.udp_port, static_cast<u8>(p.level), P2P_FROM_CDN);
    if (ret == CM_ERR_SERVER_RES_EXISTS || ret == CM_ERR_PEER_RES_EXISTS) return SUCCESS;
    return ret;
}
