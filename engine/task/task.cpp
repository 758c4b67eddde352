// The task base shared by every task kind: state changes and the per-second refresh of the common
// fields. Engine thread only; the kinds call these from their own operations.
#include "engine/task/task.h"

#include "engine/connect/connect_manager.h"
#include "engine/connect/connect_manager_pipes.h"
#include "engine/connect/connect_manager_query.h"
#include "engine/connect/connect_manager_sources.h"
#include "engine/connect/dispatcher.h"
#include "engine/data/file_info_query.h"
#include "engine/task/bt_task.h"
#include "engine/task/bt_task_accelerate.h"
#include "engine/task/emule_task.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/p2sp_task.h"
#include "engine/task/task_snapshot.h"
#include "platform/cid.h"
#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"

#include <string.h>

namespace {

// Server and peer resources by state: idle, using, candidate, retry, discard, destroyed.
void resource_counts(CONNECT_MANAGER* cm, u32 server[TASK_RESOURCE_COUNTS], u32 peer[TASK_RESOURCE_COUNTS]) {
    // The slot order is fixed, with destroyed last, because dt_get_task_downloading_res_info
    // copies only the leading counts into its own arrays.
    server[0] = cm_get_idle_server_res_num(cm);
    server[1] = cm_get_using_server_res_num(cm);
    server[2] = cm_get_candidate_server_res_num(cm);
    server[3] = cm_get_retry_server_res_num(cm);
    server[4] = cm_get_discard_server_res_num(cm);
    server[5] = cm_get_destroy_server_res_num(cm);
    peer[0] = cm_get_idle_peer_res_num(cm);
    peer[1] = cm_get_using_peer_res_num(cm);
    peer[2] = cm_get_candidate_peer_res_num(cm);
    peer[3] = cm_get_retry_peer_res_num(cm);
    peer[4] = cm_get_discard_peer_res_num(cm);
    peer[5] = cm_get_destroy_peer_res_num(cm);
}

// Copies the connect manager's current figures into the task base. Without a connect manager it
// returns at once, and the fields keep their last values.
void refresh_connection_figures(TASK* task) {
    CONNECT_MANAGER* cm = task->connect_manager;
    if (cm == nullptr) return;
    task->download_speed = cm_get_current_task_speed(cm);
    task->server_speed = cm_get_current_task_server_speed(cm);
    task->peer_speed = cm_get_current_task_peer_speed(cm);
    // Working CDN pipes count as server pipes here, while the connecting figure below takes in
    // server pipes alone.
    task->working_server_pipes = cm_get_working_server_pipe_num(cm) + cm_get_working_cdn_pipe_num(cm);
    task->connecting_server_pipes = cm_get_connecting_server_pipe_num(cm);
    task->working_peer_pipes = cm_get_working_peer_pipe_num(cm);
    task->connecting_peer_pipes = cm_get_connecting_peer_pipe_num(cm);
    u32 tcp = 0, udt = 0, tcp_speed = 0, udt_speed = 0;
    cm_get_working_peer_type_info(cm, &tcp, &udt, &tcp_speed, &udt_speed);
    // The first two slots hold pipe counts and the last two hold speeds, in the order TCP then UDT
    // each time.
    task->working_peers_by_type[0] = tcp;
    task->working_peers_by_type[1] = udt;
    task->working_peers_by_type[2] = tcp_speed;
    task->working_peers_by_type[3] = udt_speed;
    resource_counts(cm, task->server_resource_counts, task->peer_resource_counts);
    task->high_speed_block.vip_cdn_speed = cm_get_vip_cdn_speed(cm);
    task->nimbo_summary.speed = cm_get_nimbo_speed(cm);
    task->cm_level = cm_get_cm_level(cm);
    // This is a pointer into the connect manager and not a copy, so it can be used only as long as
    // the connect manager lives.
    task->peer_pipe_info_array = &cm->peer_pipe_info;
    task->server_pipe_info_array = cm->server_pipe_info;
}

// The cast needs the TASK base at the very start of P2SP_TASK and a task whose kind is P2SP; it
// checks neither, so callers test the kind first.
P2SP_TASK* as_p2sp(TASK* task) { return reinterpret_cast<P2SP_TASK*>(task); }

// The kind whose data side is not built answers "not supported" wherever it is needed.
bool data_side_missing(const TASK* task) { return task->kind == TASK_KIND_BT; }

EMULE_DATA_MANAGER* emule_dm(TASK* task) { return reinterpret_cast<EMULE_TASK*>(task)->data_manager; }

// Twenty bytes give 40 hex characters. The last byte of out is kept back from the conversion and
// set to zero here, so the text is terminated in any case.
void id_text(const u8 id[20], char out[KX_ID_TEXT_SIZE]) {
    yb_cid_to_hex_string(id, 20, out, KX_ID_TEXT_SIZE - 1);
    out[KX_ID_TEXT_SIZE - 1] = '\0';
}

// Compares address and both ports only. The peer id plays no part, so the same address with a new
// peer id still counts as the same PC.
bool same_pc(const KX_TASK_RESOURCE& a, const KX_TASK_RESOURCE& b) {
    return a.peer.ip == b.peer.ip && a.peer.tcp_port == b.peer.tcp_port && a.peer.udp_port == b.peer.udp_port;
}

// Frees the task's own copy of the assist record. The pointer is cleared so that a second call, or
// a later test for a current PC, does not meet freed memory.
void drop_assist_copy(TASK* task) {
    if (task->assist.assist_record != nullptr) yb_free(task->assist.assist_record);
    task->assist.assist_record = nullptr;
}

// The PC's ids and size replace what the task knew, each only when it is usable.
void take_assist_ids(P2SP_TASK* task, const KX_ASSIST_FILE_IDS* ids) {
    DATA_MANAGER* dm = &task->data_manager;
    u8 id[20] = {};
    // A result of 0 means that the text was a readable id. Anything else leaves both the assist
    // fields and the data manager with what they had.
    if (yb_string_to_cid(ids->gcid, id) == 0) {
        memcpy(task->base.assist.gcid, id, sizeof(id));
        dm_set_gcid(dm, id);
    }
    if (yb_string_to_cid(ids->cid, id) == 0) {
        memcpy(task->base.assist.cid, id, sizeof(id));
        dm_set_cid(dm, id);
    }
    if (ids->file_size != 0) {
        task->base.assist.file_size = ids->file_size;
        dm_set_file_size(dm, 0, ids->file_size, 1);
    }
}

}  // namespace

int init_task(TASK* task, u32 kind) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    task->kind = kind;
    task->state = TASK_STATE_IDLE;
    return SUCCESS;
}

// Only marks the state. Pipes, dispatcher and data manager are not touched here, so the task's
// kind has to stop them itself.
int stop_task(TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    task->state = TASK_STATE_STOPPED;
    return SUCCESS;
}

// Keeps the code and marks the task failed; the next dt_update_task_info then sets the report
// words for a finished task.
int dt_failure_exit(TASK* task, u32 code) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    task->failure_code = code;
    task->state = TASK_STATE_FAILED;
    return SUCCESS;
}

// Leaves a mark on the task and deletes nothing itself.
int dt_remove_task_tmp_file(TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    task->remove_tmp_file = 1;
    return SUCCESS;
}

int dt_update_task_info(TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    refresh_connection_figures(task);
    if (task->state == TASK_STATE_RUNNING) {
        u32 now = 0;
        int ret = yb_time(&now);
        if (ret != SUCCESS) return ret;
        // Written only while the task runs, so after a stop or an end it keeps the time of the
        // last refresh in the running state.
        task->last_running_time = now;
    }
    if (task->state == TASK_STATE_SUCCESS || task->state == TASK_STATE_FAILED) {
        task->report_words_a[0] = 1;
        task->report_words_a[1] = 1;
        task->report_words_a[2] = 0;
        for (u32& word : task->report_words_b) word = 0;
    }
    return SUCCESS;
}

// A task without a dispatcher is refused. For a P2SP task the pointer is set only once init_record
// has built all its parts.
int dt_dispatch_at_pipe(TASK* task, DATA_PIPE* pipe) {
    if (task == nullptr || task->dispatcher == nullptr) return ERR_INVALID_ARGUMENT;
    return ds_dispatch_at_pipe(task->dispatcher, pipe);
}

int dt_start_dispatcher_immediate(TASK* task) {
    if (task == nullptr || task->dispatcher == nullptr) return ERR_INVALID_ARGUMENT;
    return ds_start_dispatcher_immediate(task->dispatcher);
}

int dt_is_vod_check_data_task(TASK* task) {
    if (task == nullptr || task->kind != TASK_KIND_P2SP) return 0;
    return dm_vod_is_check_data_mode(&reinterpret_cast<P2SP_TASK*>(task)->data_manager);
}

// Adds either the origin or a further source, depending on is_origin, which must be exactly 1 for
// the origin. The origin path is for P2SP tasks only and does not use kind or the relation
// arguments.
int dt_add_server_resource_ex(TASK* task, i32 file_index, const char* url, u32 url_length, const char* ref_url,
                              u32 ref_url_length, u32 is_origin, i32 kind, u32 relation_flag, u32 relation_index) {
    if (task == nullptr || task->connect_manager == nullptr) return ERR_INVALID_ARGUMENT;
    if (is_origin == 1) {
        if (task->kind != TASK_KIND_P2SP) return P2SP_ERR_BAD_KIND;
        DATA_MANAGER* dm = &reinterpret_cast<P2SP_TASK*>(task)->data_manager;
        // The data manager learns the URL first, then the connect manager makes the resource, and
        // last the data manager is told which resource is the origin. A failure at one step skips
        // the rest.
        int ret = dm_set_origin_url_info(dm, url, ref_url);
        RESOURCE* origin = nullptr;
        if (ret == SUCCESS)
            ret = cm_add_origin_server_resource(task->connect_manager, file_index, url, url_length, ref_url,
                                                ref_url_length, &origin);
        if (ret == SUCCESS) ret = dm_set_origin_resource(dm, origin);
        return yb_pass_up(ret);
    }
    // The result is not passed on: SUCCESS for a further source means that the request was made,
    // not that the source was added.
    cm_add_server_resource_ex(task->connect_manager, file_index, url, url_length, ref_url, ref_url_length, kind, task,
                              relation_flag, relation_index);
    return SUCCESS;
}

int dt_add_server_resource(TASK* task, i32 file_index, const char* url, u32 url_length, const char* ref_url,
                           u32 ref_url_length, u32 is_origin, i32 kind) {
    return dt_add_server_resource_ex(task, file_index, url, url_length, ref_url, ref_url_length, is_origin, kind, 0, 0);
}

// Returns the index of the relation file or -1. Ownership of *entries moves to the task only when
// a new record is stored, and *entries is then set to null. After -1, or when the content id was
// already known, the caller still owns the block.
int dt_add_relation_fileinfo(TASK* task, const u8* cid, const u8* gcid, u64 file_size, u32 entry_count,
                             RES_QUERY_RELATION_BLOCK** entries) {
    if (task == nullptr || task->kind != TASK_KIND_P2SP || cid == nullptr || gcid == nullptr || entries == nullptr ||
        *entries == nullptr || entry_count == 0)
        return -1;
    auto* p2sp = reinterpret_cast<P2SP_TASK*>(task);
    // The content id is the key: a second call with the same one returns the existing index, and
    // its GCID, size and entries are not compared or stored.
    for (u32 i = 0; i < p2sp->relation_count; ++i) {
        if (memcmp(p2sp->relations[i]->cid, cid, sizeof p2sp->relations[i]->cid) == 0) return static_cast<int>(i);
    }
    if (p2sp->relation_count >= P2SP_MAX_RELATION_FILES) return -1;
    void* record = nullptr;
    void* map = nullptr;
    if (yb_malloc(sizeof(P2SP_RELATION_FILE), &record) != SUCCESS) return -1;
    // Both allocations are made before anything is taken over, so a failure here frees the first
    // one and leaves the task and the caller's entries unchanged.
    if (yb_malloc(entry_count * sizeof(HTTP_RELATION_BLOCK), &map) != SUCCESS) {
        yb_free(record);
        return -1;
    }
    auto* file = static_cast<P2SP_RELATION_FILE*>(record);
    memcpy(file->gcid, gcid, sizeof file->gcid);
    memcpy(file->cid, cid, sizeof file->cid);
    file->file_size = file_size;
    file->entry_count = entry_count;
    file->entries = *entries;
    *entries = nullptr;
    file->map = static_cast<HTTP_RELATION_BLOCK*>(map);
    for (u32 i = 0; i < entry_count; ++i) {
        // The map repeats just the position, relation position and length of each entry, in the
        // same order, so index i means the same block in both arrays.
        file->map[i] = HTTP_RELATION_BLOCK{file->entries[i].position, file->entries[i].relation_position,
                                           file->entries[i].length};
    }
    p2sp->relations[p2sp->relation_count] = file;
    // Returns the index before counting up: with two files stored, the new one sits in slot 2, 2
    // is returned and the count becomes 3.
    return static_cast<int>(p2sp->relation_count++);
}

int dt_add_peer_resource(TASK* task, i32 file_index, const char* peer_id, const u8* gcid, u64 file_size,
                         u32 capability, u32 address, u16 tcp_port, u16 udp_port, u8 level, u8 from, u8 priority) {
    if (task == nullptr || task->connect_manager == nullptr) return ERR_INVALID_ARGUMENT;
    u8 own_gcid[20] = {};
    // A null GCID stands for the task's own file. The file_size argument is then replaced too, so
    // that id and size describe the same content. Only a P2SP task whose GCID is known can do
    // this.
    if (gcid == nullptr) {
        if (task->kind != TASK_KIND_P2SP) return -1;
        auto* pt = reinterpret_cast<P2SP_TASK*>(task);
        if (pt->gcid_known != 1 || dm_get_shub_gcid(&pt->data_manager, own_gcid) != 1) return -1;
        gcid = own_gcid;
        file_size = dm_get_file_size(&pt->data_manager);
    }
    return cm_add_active_peer_resource(task->connect_manager, file_index, peer_id, gcid, file_size,
                                       static_cast<u8>(capability), address, tcp_port, udp_port, level, from,
                                       priority);
}

// Adds a server source or a CDN peer handed in from outside. A source that is already there counts
// as SUCCESS, so the same resource can be added repeatedly.
int dt_add_task_res(TASK* task, const KX_TASK_RESOURCE* resource) {
    if (task == nullptr || resource == nullptr) return ERR_INVALID_ARGUMENT;
    const i32 file_index = static_cast<i32>(resource->file_index);
    int ret = SUCCESS;
    if (resource->kind == KX_TASK_RESOURCE_SERVER) {
        // A server source of a BitTorrent sub-file goes to the sub-file's sub connect manager,
        // which the acceleration makes when the sub-file has none yet.
        if (task->kind == TASK_KIND_BT && file_index >= 0) {
            ret = bt_accelerate_for_server_source(task, static_cast<u32>(file_index));
            if (ret != SUCCESS) return ret;
        }
        const auto& s = resource->server;
        ret = cm_add_nimbo_server_resource(task->connect_manager, file_index, s.url, s.url_len, s.ref_url,
                                           s.ref_url_len, s.cookie, s.cookie_len, s.level);
        return ret == CM_ERR_SERVER_RES_EXISTS ? static_cast<int>(SUCCESS) : ret;
    }
    // CDN peers are taken by P2SP tasks only. For other kinds the call reports SUCCESS and adds
    // nothing.
    if (task->kind != TASK_KIND_P2SP) return SUCCESS;
    auto* pt = reinterpret_cast<P2SP_TASK*>(task);
    u8 gcid[20] = {};
    // Without the task's ids a CDN peer cannot be asked for the content: silently not added.
    if (pt->gcid_known != 1 || dm_get_shub_gcid(&pt->data_manager, gcid) != 1) return SUCCESS;
    const auto& p = resource->peer;
    // The extra zeroed byte terminates the id, which arrives as a fixed-size array.
    char peer_id[KX_TASK_RESOURCE_PEER_ID_SIZE + 1] = {};
    for (u32 i = 0; i < KX_TASK_RESOURCE_PEER_ID_SIZE; i++) peer_id[i] = static_cast<char>(p.peer_id[i]);
    ret = cm_add_cdn_peer_resource(task->connect_manager, file_index, peer_id, gcid,
                                   dm_get_file_size(&pt->data_manager), static_cast<u8>(p.capability), p.ip,
                                   p.tcp_port, p.udp_port, static_cast<u8>(p.level), P2P_FROM_CDN);
    if (ret == CM_ERR_SERVER_RES_EXISTS || ret == CM_ERR_PEER_RES_EXISTS) return SUCCESS;
    return ret;
}

int dt_get_origin_resource_info(TASK* task, KX_ORIGIN_RESOURCE_INFO* info) {
    if (task == nullptr || info == nullptr) return ERR_INVALID_ARGUMENT;
    *info = KX_ORIGIN_RESOURCE_INFO{};
    // The bytes come from the data side and the speed from the connect manager. For a kind with
    // neither branch, the bytes stay at the zero set above.
    if (task->kind == TASK_KIND_EMULE) emule_get_origin_resource_dl_bytes(emule_dm(task), &info->received_bytes);
    if (task->kind == TASK_KIND_P2SP) dm_get_origin_resource_dl_bytes(&as_p2sp(task)->data_manager, &info->received_bytes);
    if (task->connect_manager != nullptr) info->speed = cm_get_origin_resource_speed(task->connect_manager);
    return SUCCESS;
}

int dt_get_task_downloading_res_info(TASK* task, KX_TASK_DOWNLOADING_INFO* info) {
    if (task == nullptr || info == nullptr) return ERR_INVALID_ARGUMENT;
    *info = KX_TASK_DOWNLOADING_INFO{};
    if (data_side_missing(task)) return KX_ERR_NOT_SUPPORTED;
    KX_ORIGIN_RESOURCE_INFO origin{};
    int ret = dt_get_origin_resource_info(task, &origin);
    if (ret != SUCCESS) return ret;
    info->origin_speed = origin.speed;
    info->origin_bytes = origin.received_bytes;
    CONNECT_MANAGER* cm = task->connect_manager;
    if (cm != nullptr) {
        info->task_speed = cm_get_current_task_speed(cm);
        info->assist_peers = cm_get_current_connect_manager_assist_peer_res_num(cm);
        info->assist_speed = cm_get_current_connect_manager_assist_peer_speed(cm);
        u32 server[TASK_RESOURCE_COUNTS];
        u32 peer[TASK_RESOURCE_COUNTS];
        resource_counts(cm, server, peer);  // all but the destroyed counts
        // The size of the destination sets how much is copied, which leaves off the tail of the
        // local array.
        memcpy(info->server_resource_counts, server, sizeof(info->server_resource_counts));
        memcpy(info->peer_resource_counts, peer, sizeof(info->peer_resource_counts));
    }
    if (task->kind == TASK_KIND_P2SP) {
        DATA_MANAGER* dm = &as_p2sp(task)->data_manager;
        info->downloaded_bytes = dm_get_download_data_size(dm);
        dm_get_assist_peer_dl_bytes(dm, &info->assist_bytes);
    } else if (task->kind == TASK_KIND_EMULE) {
        EMULE_DATA_MANAGER* dm = emule_dm(task);
        info->downloaded_bytes = file_info_get_download_data_size(&dm->file_info);
        emule_get_assist_peer_dl_bytes(dm, &info->assist_bytes);
    }
    u8 block[TASK_HIGH_SPEED_BLOCK_SIZE] = {};
    // A task without a snapshot is no error: the words simply stay zero.
    if (tm_get_task_hsc_snapshot(task->task_id, block) == SUCCESS)
        memcpy(info->high_speed_words, block, sizeof(info->high_speed_words));
    return SUCCESS;
}

int dt_get_assist_task_info_impl(TASK* task, KX_ASSIST_TASK_INFO* info) {
    if (task == nullptr || info == nullptr) return ERR_INVALID_ARGUMENT;
    *info = KX_ASSIST_TASK_INFO{};
    // The cleared structure would name sub-file 0, so the index is set to -1 to say that no
    // sub-file is meant.
    info->sub_file_index = -1;
    if (task->kind == TASK_KIND_COUNT) return -1;
    if (task->kind > TASK_KIND_COUNT) return SUCCESS;
    if (task->kind == TASK_KIND_BT) return bt_get_assist_task_info(task, info);
    if (data_side_missing(task)) return KX_ERR_NOT_SUPPORTED;
    u8 gcid[20] = {};
    u8 cid[20] = {};
    bool have_gcid = false;
    bool have_cid = false;
    if (task->kind == TASK_KIND_EMULE) {
        EMULE_DATA_MANAGER* dm = emule_dm(task);
        have_gcid = emule_get_shub_gcid(dm, gcid) == 1;
        // The calls report success differently: this one returns SUCCESS, while the GCID getters
        // and dm_get_cid return 1. Mixing up the tests would turn a missing id into a found one.
        have_cid = emule_get_task_cid(task, cid) == SUCCESS;
        info->file_size = emule_get_file_size(dm);
        info->downloaded_size = file_info_get_download_data_size(&dm->file_info);
    } else {
        DATA_MANAGER* dm = &as_p2sp(task)->data_manager;
        have_gcid = dm_get_shub_gcid(dm, gcid) == 1;
        have_cid = dm_get_cid(dm, cid) == 1;
        info->file_size = dm_get_file_size(dm);
        info->downloaded_size = dm_get_download_data_size(dm);
    }
    if (have_gcid) id_text(gcid, info->gcid);
    if (have_cid) id_text(cid, info->cid);
    // All three of GCID, CID and size are needed for success. With -1 the caller can still find in
    // info whatever was known.
    return have_gcid && have_cid && info->file_size != 0 ? static_cast<int>(SUCCESS) : -1;
}

int dt_get_assist_task_res_info(TASK* task, i32 file_index, KX_ASSIST_PEER_INFO* info) {
    if (task == nullptr || info == nullptr || task->connect_manager == nullptr) return ERR_INVALID_ARGUMENT;
    CM_EXTRA_SOURCE_INFO found{};
    int ret = cm_get_assist_peer_info(task->connect_manager, file_index, &found);
    if (ret != SUCCESS) return ret;
    info->peers = found.words[0];
    info->speed = found.words[4];
    // With no assist peer the byte count is not asked for. info is not cleared here, so
    // received_bytes then stays as the caller passed it.
    if (info->peers == 0) return SUCCESS;
    if (task->kind == TASK_KIND_P2SP)
        dm_get_assist_peer_dl_bytes(&as_p2sp(task)->data_manager, &info->received_bytes);
    else if (task->kind == TASK_KIND_EMULE)
        emule_get_assist_peer_dl_bytes(emule_dm(task), &info->received_bytes);
    else
        info->error = TASK_ERR_ASSIST_BYTES_NOT_COUNTED;
    return SUCCESS;
}

int dt_add_assist_task_res(TASK* task, const KX_TASK_RESOURCE* assist) {
    if (task == nullptr || assist == nullptr || task->connect_manager == nullptr) return ERR_INVALID_ARGUMENT;
    // The caller may pass the task's own stored record. Copying is skipped then, since dropping
    // the old copy would free the very record being read.
    if (task->assist.assist_record != assist) {
        void* copy = nullptr;
        int ret = yb_malloc(sizeof(KX_TASK_RESOURCE), &copy);
        if (ret != SUCCESS) return yb_pass_up(ret);
        // The new copy is complete before the old one is dropped, so a failed allocation leaves
        // the previous record in place.
        memcpy(copy, assist, sizeof(KX_TASK_RESOURCE));
        drop_assist_copy(task);
        task->assist.assist_record = copy;
    }
    // Set before the checks below, so a task stays marked as assisted even if this PC is refused,
    // until dt_release_assist clears it.
    task->assist.assisted = 1;
    if (assist->kind != TASK_ASSIST_KIND_PC) return TASK_ERR_BAD_ASSIST_KIND;
    if (data_side_missing(task)) return KX_ERR_NOT_SUPPORTED;
    DATA_MANAGER* dm = &as_p2sp(task)->data_manager;
    const u64 size = dm_get_file_size(dm);
    // The peer is added under the file's GCID and size, so both must be known first; each missing
    // one has its own error code.
    if (size == 0) return TASK_ERR_ASSIST_NO_FILE_SIZE;
    u8 gcid[20] = {};
    if (dm_get_shub_gcid(dm, gcid) != 1) return TASK_ERR_ASSIST_NO_GCID;
    const auto& p = assist->peer;
    char peer_id[KX_TASK_RESOURCE_PEER_ID_SIZE + 1] = {};
    memcpy(peer_id, p.peer_id, KX_TASK_RESOURCE_PEER_ID_SIZE);
    return cm_add_cdn_peer_resource(task->connect_manager, -1, peer_id, gcid, size, static_cast<u8>(p.capability),
                                    p.ip, p.tcp_port, p.udp_port, static_cast<u8>(p.level), P2P_FROM_ASSIST);
}

// Switches the task over to one assisting PC: the present pipes are closed or paused, the PC is
// added, and its ids are taken over. If adding fails, the assist state is undone and the pipes are
// resumed.
int dt_set_recv_data_from_assist_pc_only_impl(TASK* task, const KX_TASK_RESOURCE* assist,
                                              const KX_ASSIST_FILE_IDS* ids) {
    if (task == nullptr || assist == nullptr || ids == nullptr || task->connect_manager == nullptr)
        return ERR_INVALID_ARGUMENT;
    CONNECT_MANAGER* cm = task->connect_manager;
    // Points at the stored copy, which dt_add_assist_task_res may free, so it must not be read
    // after that call.
    const auto* current = static_cast<const KX_TASK_RESOURCE*>(task->assist.assist_record);
    if (task->assist.state == 1 && current != nullptr) {
        // Tested before any pipe is touched, so naming the current PC again does not disturb the
        // running transfer.
        if (same_pc(*current, *assist)) return TASK_ERR_SAME_ASSIST_PC;
        // When moving from one PC to another the pipes are closed for good; when assistance starts
        // they are only paused, so that a failure can resume them.
        cm_destroy_all_pipes(cm);
    } else {
        cm_pause_pipes(cm);
    }
    int ret = dt_add_assist_task_res(task, assist);
    // A peer that is already known is as good as a new one here, so the switch goes ahead.
    if (ret != SUCCESS && ret != CM_ERR_PEER_RES_EXISTS) {
        task->assist.state = 0;
        drop_assist_copy(task);
        // Closing every pipe above took the assist pipe along, unless the global strategy kept
        // the pipes open: then the CDN pipes it sits among go now.
        if (task->assist.assist_pipe != nullptr) cm_destroy_all_cdn_pipes(cm);
        cm_resume_pipes(cm);
        return ret;
    }
    // The pipes are not resumed on this path, so the ones paused above do not go on fetching
    // beside the PC.
    task->assist.state = 1;
    if (task->kind == TASK_KIND_P2SP) take_assist_ids(as_p2sp(task), ids);
    return SUCCESS;
}

// Forgets the assisting PC: frees the copy and clears both flags. Pipes and the added peer
// resource are not touched here.
void dt_release_assist(TASK* task) {
    if (task == nullptr) return;
    drop_assist_copy(task);
    task->assist.state = 0;
    task->assist.assisted = 0;
}
