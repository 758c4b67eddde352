// Per-task queries, setters and resource adders of the engine API: caller-side checks, then the
// handler on the engine thread (or a snapshot read on the caller's thread).
#include "engine/task/engine_api_query.h"

#include <string.h>

#include "engine/connect/connect_manager_query.h"
#include "engine/connect/connect_manager_sources.h"
#include "engine/task/bt_task.h"
#include "engine/task/emule_task.h"
#include "engine/data/engine_errors.h"
#include "engine/data/file_info.h"
#include "engine/task/engine_api.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/p2sp_task.h"
#include "engine/task/task_manager.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace {

enum {
    // Bounds the path buffer of kx_remove_tmp_file. The longest text put there is a path of
    // KX_PATH_MAX - 1 bytes, a slash, a name of KX_NAME_MAX - 1 bytes, the seven bytes of
    // ".qd.cfg" and the NUL, so this size has to stay at or above KX_PATH_MAX + KX_NAME_MAX + 7
    // when either limit is raised.
    kTmpPathSize = 5120,
};

// One record for every task call: the id, a value and up to two outputs.
struct TaskCall {
    // Has to stay the first member: the engine is handed the address of this head, and args()
    // casts that address back to the whole record.
    SYNC_CALL_PARAM call;
    u32 task_id;
    u32 value;
    // Mostly the caller's output, but two calls use it for a second input: the referring URL in
    // tm_set_original_url and the file ids in tm_set_recv_data_from_assist_pc_only.
    void* out;
    void* out2;
    // Input borrowed from the caller. The posting call waits for the handler to signal, so the
    // pointed-to data needs to live no longer than the API call itself.
    const void* in;
};

// The cdn-peer adder carries more than one record of TaskCall holds.
struct CdnPeerCall {
    SYNC_CALL_PARAM call;
    u32 task_id;
    i32 file_index;
    const char* peer_id;
    const u8* gcid;
    u64 file_size;
    u8 capability;
    u32 ip;
    u16 tcp_port;
    u16 udp_port;
    u8 level;
    u8 from;
};

// Text arguments travel as pointer and length pairs that still point into the caller's memory;
// nothing is copied into the record. As in the other records, the head comes first so that the
// handler can cast back.
struct NimboServerCall {
    SYNC_CALL_PARAM call;
    u32 task_id;
    i32 file_index;
    const char* url;
    u32 url_len;
    const char* ref_url;
    u32 ref_url_len;
    const char* cookie;
    u32 cookie_len;
    u32 level;
};

// S, C and the id check, then the post.
int task_call(SYNC_CALL_HANDLER handler, u32 task_id, u32 value, void* out, void* out2 = nullptr,
              const void* in = nullptr) {
    // The order of the checks fixes which error wins: an engine that is not started answers before
    // a zero id does. Pointers are not looked at here, so an entry point that refuses null either
    // tests before calling this or leaves the test to its handler.
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    if (task_id == 0) return KX_ERR_TASK_NOT_FOUND;
    // Zero-filled on the stack. That is enough because tm_post_call returns only after the handler
    // has signalled or the engine has ended without running it.
    TaskCall p{};
    p.task_id = task_id;
    p.value = value;
    p.out = out;
    p.out2 = out2;
    p.in = in;
    return tm_post_call(handler, &p.call);
}

// Looks the record's task up; false when the caller has been answered.
bool find(SYNC_CALL_PARAM* record, u32 task_id, TASK** task) {
    // On failure the lookup's error becomes the call's result and the caller is woken. From then
    // on its stack frame, and the record in it, may be gone, so a handler has to return at once on
    // false and must not touch the record or finish it a second time.
    int ret = tm_get_task_by_id(task_id, task);
    if (ret == SUCCESS) return true;
    tm_finish_call(record, ret);
    return false;
}

// Valid only for a record built as TaskCall, with one exception: find_any_bt reads the task id of
// a BtCall through it, which works because both structs place task_id directly behind the head.
TaskCall* args(SYNC_CALL_PARAM* record) { return reinterpret_cast<TaskCall*>(record); }
P2SP_TASK* p2sp(TASK* task) { return reinterpret_cast<P2SP_TASK*>(task); }
// Strictly the running state: idle and stopped tasks both fail this test, unlike the handlers that
// only refuse TASK_STATE_IDLE.
bool running(const TASK* task) { return task->state == TASK_STATE_RUNNING; }

// Shared body of the gcid and tcid handlers, which differ only in the two getters they pass. An
// eMule task goes to its getter whatever its state; a P2SP task has to have left the idle state,
// so a stopped one still answers; BitTorrent tasks get KX_ERR_WRONG_KIND, their ids being asked
// per sub-file instead.
void tm_get_task_id_answer(SYNC_CALL_PARAM* record, int (*get)(P2SP_TASK*, u8*), int (*get_emule)(TASK*, u8*)) {
    TASK* task = nullptr;
    if (!find(record, args(record)->task_id, &task)) return;
    // Returning the void call ends the handler together with the signal, so no statement can reach
    // the record afterwards. The other early answers use the same form.
    if (task->kind == TASK_KIND_EMULE) return tm_finish_call(record, get_emule(task, static_cast<u8*>(args(record)->out)));
    if (task->kind != TASK_KIND_P2SP) return tm_finish_call(record, KX_ERR_WRONG_KIND);
    if (task->state == TASK_STATE_IDLE) return tm_finish_call(record, KX_ERR_TASK_NOT_RUNNING);
    tm_finish_call(record, get(p2sp(task), static_cast<u8*>(args(record)->out)));
}

void tm_get_task_gcid(SYNC_CALL_PARAM* record) { tm_get_task_id_answer(record, pt_get_task_gcid, emule_get_task_gcid); }
void tm_get_task_tcid(SYNC_CALL_PARAM* record) { tm_get_task_id_answer(record, pt_get_task_tcid, emule_get_task_cid); }

// Picks the name source by task kind. The idle test sits behind the eMule and BitTorrent branches,
// so it applies to P2SP tasks alone.
void tm_get_task_file_name(SYNC_CALL_PARAM* record) {
    TASK* task = nullptr;
    if (!find(record, args(record)->task_id, &task)) return;
    if (task->kind == TASK_KIND_EMULE)
        return tm_finish_call(record, emule_get_task_file_name(task, static_cast<char*>(args(record)->out),
                                                               static_cast<u32*>(args(record)->out2)));
    if (task->kind == TASK_KIND_BT) {
        // The size goes in by value here, as the buffer's capacity, so the caller's size word
        // keeps its value for a BitTorrent task. The other two kinds get the pointer and can write
        // to it.
        auto* size = static_cast<u32*>(args(record)->out2);
        return tm_finish_call(record, bt_get_seed_title_name(task, static_cast<char*>(args(record)->out), *size));
    }
    if (task->kind != TASK_KIND_P2SP) return tm_finish_call(record, KX_ERR_WRONG_KIND);
    if (task->state == TASK_STATE_IDLE) return tm_finish_call(record, KX_ERR_TASK_NOT_RUNNING);
    tm_finish_call(record, pt_get_task_file_name(p2sp(task), static_cast<char*>(args(record)->out),
                                       static_cast<u32*>(args(record)->out2)));
}

void tm_get_task_write_mode(SYNC_CALL_PARAM* record) {
    TASK* task = nullptr;
    if (!find(record, args(record)->task_id, &task)) return;
    if (task->kind != TASK_KIND_P2SP) return tm_finish_call(record, KX_ERR_WRONG_KIND);
    // The null test is made here and not by kx_get_task_write_mode, so an unknown task or a wrong
    // kind is reported before a missing output pointer.
    if (args(record)->out == nullptr) return tm_finish_call(record, KX_ERR_BAD_PARAM);
    tm_finish_call(record, yb_pass_up(file_info_get_write_mode(&p2sp(task)->data_manager.file_info,
                                                     static_cast<u32*>(args(record)->out))));
}

void tm_set_task_write_mode(SYNC_CALL_PARAM* record) {
    TASK* task = nullptr;
    if (!find(record, args(record)->task_id, &task)) return;
    if (task->kind != TASK_KIND_P2SP) return tm_finish_call(record, KX_ERR_WRONG_KIND);
    tm_finish_call(record, yb_pass_up(file_info_set_write_mode(&p2sp(task)->data_manager.file_info, args(record)->value)));
}

void tm_is_origin_mode(SYNC_CALL_PARAM* record) {
    TASK* task = nullptr;
    if (!find(record, args(record)->task_id, &task)) return;
    // The mode itself travels back as the call's result, in the same word that carries a lookup
    // error. A task of another kind counts as mode 0, not as an error.
    tm_finish_call(record, task->kind == TASK_KIND_P2SP ? pt_is_origin_mode(task) : 0);
}

void tm_set_origin_mode(SYNC_CALL_PARAM* record) {
    TASK* task = nullptr;
    if (!find(record, args(record)->task_id, &task)) return;
    // No kind test is made here: a running task of whatever kind is passed on to
    // pt_set_origin_mode.
    if (!running(task)) return tm_finish_call(record, KX_ERR_TASK_NOT_RUNNING);
    tm_finish_call(record, yb_pass_up(pt_set_origin_mode(task, args(record)->value)));
}

void tm_set_original_url(SYNC_CALL_PARAM* record) {
    TASK* task = nullptr;
    if (!find(record, args(record)->task_id, &task)) return;
    if (task->kind != TASK_KIND_P2SP) return tm_finish_call(record, KX_ERR_WRONG_KIND);
    // Only the last two arguments are supplied, the URL from `in` and the referring URL from
    // `out`; the first two are passed as null.
    tm_finish_call(record, yb_pass_up(dm_set_file_info(&p2sp(task)->data_manager, nullptr, nullptr,
                                             static_cast<const char*>(args(record)->in),
                                             static_cast<const char*>(args(record)->out))));
}

void tm_set_extern_id(SYNC_CALL_PARAM* record) {
    TASK* task = nullptr;
    if (!find(record, args(record)->task_id, &task)) return;
    // Stored without a kind or state test, so it works in whichever state the task is. The
    // unsigned value is reinterpreted as signed: 0xFFFFFFFF is stored as -1.
    task->manager_id = static_cast<i32>(args(record)->value);
    tm_finish_call(record, SUCCESS);
}

void tm_get_origin_download_data(SYNC_CALL_PARAM* record) {
    TASK* task = nullptr;
    if (!find(record, args(record)->task_id, &task)) return;
    if (!running(task)) return tm_finish_call(record, KX_ERR_TASK_NOT_RUNNING);
    // For a running task of another kind the call succeeds without writing the output, so the
    // caller's word keeps what it held before.
    if (task->kind == TASK_KIND_P2SP)
        dm_get_origin_resource_dl_bytes(&p2sp(task)->data_manager, static_cast<u64*>(args(record)->out));
    tm_finish_call(record, SUCCESS);
}

void tm_remove_task_tmp_file(SYNC_CALL_PARAM* record) {
    TASK* task = nullptr;
    if (!find(record, args(record)->task_id, &task)) return;
    // Demands the stopped state exactly. A running task is refused, and so is an idle one that has
    // not been started.
    if (task->state != TASK_STATE_STOPPED) return tm_finish_call(record, KX_ERR_TASK_NOT_STOPPED);
    tm_finish_call(record, yb_pass_up(dt_remove_task_tmp_file(task)));
}

void tm_add_task_resource(SYNC_CALL_PARAM* record) {
    TASK* task = nullptr;
    if (!find(record, args(record)->task_id, &task)) return;
    tm_finish_call(record, yb_pass_up(dt_add_task_res(task, static_cast<const KX_TASK_RESOURCE*>(args(record)->in))));
}

void tm_add_nimbo_server_resource(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<NimboServerCall*>(record);
    TASK* task = nullptr;
    if (!find(record, p->task_id, &task)) return;
    // The connect manager is used only for a running task; the state test therefore has to stay
    // ahead of the access to task->connect_manager.
    if (!running(task)) return tm_finish_call(record, KX_ERR_TASK_NOT_RUNNING);
    tm_finish_call(record, cm_add_nimbo_server_resource(task->connect_manager, p->file_index, p->url, p->url_len, p->ref_url,
                                              p->ref_url_len, p->cookie, p->cookie_len, p->level));
}

void tm_add_cdn_peer_resource(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<CdnPeerCall*>(record);
    TASK* task = nullptr;
    if (!find(record, p->task_id, &task)) return;
    // Same gate as for the server resource. peer_id and gcid are still the caller's own pointers
    // at this point.
    if (!running(task)) return tm_finish_call(record, KX_ERR_TASK_NOT_RUNNING);
    tm_finish_call(record, cm_add_cdn_peer_resource(task->connect_manager, p->file_index, p->peer_id, p->gcid, p->file_size,
                                          p->capability, p->ip, p->tcp_port, p->udp_port, p->level, p->from));
}

void tm_get_origin_resource_info(SYNC_CALL_PARAM* record) {
    TASK* task = nullptr;
    if (!find(record, args(record)->task_id, &task)) return;
    // Asked of running tasks only, whereas tm_get_task_downloading_info and the assist queries
    // below pass the task on in whatever state it is.
    if (!running(task)) return tm_finish_call(record, KX_ERR_TASK_NOT_RUNNING);
    tm_finish_call(record, dt_get_origin_resource_info(task, static_cast<KX_ORIGIN_RESOURCE_INFO*>(args(record)->out)));
}

void tm_get_task_downloading_info(SYNC_CALL_PARAM* record) {
    TASK* task = nullptr;
    if (!find(record, args(record)->task_id, &task)) return;
    tm_finish_call(record, dt_get_task_downloading_res_info(task, static_cast<KX_TASK_DOWNLOADING_INFO*>(args(record)->out)));
}

void tm_get_assist_task_info(SYNC_CALL_PARAM* record) {
    TASK* task = nullptr;
    if (!find(record, args(record)->task_id, &task)) return;
    tm_finish_call(record, dt_get_assist_task_info_impl(task, static_cast<KX_ASSIST_TASK_INFO*>(args(record)->out)));
}

void tm_get_assist_peer_info(SYNC_CALL_PARAM* record) {
    TASK* task = nullptr;
    if (!find(record, args(record)->task_id, &task)) return;
    // The file index crossed the record as u32 and is turned back here, so -1 travels as
    // 0xFFFFFFFF and arrives as -1 again.
    tm_finish_call(record, dt_get_assist_task_res_info(task, static_cast<i32>(args(record)->value),
                                                       static_cast<KX_ASSIST_PEER_INFO*>(args(record)->out)));
}

void tm_add_assist_peer_resource(SYNC_CALL_PARAM* record) {
    TASK* task = nullptr;
    if (!find(record, args(record)->task_id, &task)) return;
    tm_finish_call(record, dt_add_assist_task_res(task, static_cast<const KX_TASK_RESOURCE*>(args(record)->in)));
}

void tm_set_recv_data_from_assist_pc_only(SYNC_CALL_PARAM* record) {
    TASK* task = nullptr;
    if (!find(record, args(record)->task_id, &task)) return;
    // Both pointers are inputs: the peer comes in `in`, the file ids in `out`, which is cast back
    // to const. Neither is tested for null on the way here.
    tm_finish_call(record, dt_set_recv_data_from_assist_pc_only_impl(task,
                                                                    static_cast<const KX_TASK_RESOURCE*>(args(record)->in),
                                                                    static_cast<const KX_ASSIST_FILE_IDS*>(args(record)->out)));
}

// S, C and the output record (the row itself checks neither id nor record), then the post.
int detail_call(SYNC_CALL_HANDLER handler, u32 task_id, void* out) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    if (out == nullptr) return KX_ERR_BAD_PARAM;
    TaskCall p{};
    p.task_id = task_id;
    p.out = out;
    return tm_post_call(handler, &p.call);
}

// The record's BitTorrent task; false when the caller has been answered (4116 for another kind).
bool find_any_bt(SYNC_CALL_PARAM* record, BT_TASK** out) {
    TASK* task = nullptr;
    if (!find(record, args(record)->task_id, &task)) return false;
    *out = bt_task_of(task);
    // bt_task_of gives null for a task that is not BitTorrent. On true *out is set, and the record
    // is still unanswered.
    if (*out != nullptr) return true;
    tm_finish_call(record, KX_ERR_WRONG_KIND);
    return false;
}

// The same for a task with its torrent: a magnet task still fetching answers 4101.
bool find_bt(SYNC_CALL_PARAM* record, BT_TASK** out) {
    if (!find_any_bt(record, out)) return false;
    // Having a torrent is not sufficient: with takeover_failed set, the task is refused with the
    // same code as one whose torrent is still missing. Handlers behind this gate may use
    // task->torrent without a null test.
    if ((*out)->torrent != nullptr && !(*out)->takeover_failed) return true;
    tm_finish_call(record, BT_ERR_MAGNET_FETCHING);
    return false;
}

// The BitTorrent queries: value carries the file index, out and out2 the outputs, in a third one.
struct BtCall {
    SYNC_CALL_PARAM call;
    // Has to stay directly behind the head, as in TaskCall, because find_any_bt reads it through
    // args(), which takes the record for a TaskCall. A field put in front of it would make the
    // BitTorrent handlers look up a wrong id.
    u32 task_id;
    u32 file_index;
    void* out;
    void* out2;
    void* out3;
    void* out4;
};
// Gives the BitTorrent handlers their file index and outputs; the lookup does not go through it.
BtCall* bt_args(SYNC_CALL_PARAM* record) { return reinterpret_cast<BtCall*>(record); }

// Makes no checks at all. bt_query puts them in front; kx_get_bt_task_torrent_info calls this
// directly, with its own precheck and no refusal of a zero id.
int bt_call(SYNC_CALL_HANDLER handler, u32 task_id, u32 file_index, void* out, void* out2 = nullptr,
            void* out3 = nullptr, void* out4 = nullptr) {
    BtCall p{};
    p.task_id = task_id;
    p.file_index = file_index;
    p.out = out;
    p.out2 = out2;
    p.out3 = out3;
    p.out4 = out4;
    return tm_post_call(handler, &p.call);
}

// S, C, the id, then the row's own check (`refused` true gives 4112), then the post.
int bt_query(SYNC_CALL_HANDLER handler, u32 task_id, bool refused, u32 file_index, void* out, void* out2 = nullptr,
             void* out3 = nullptr, void* out4 = nullptr) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    if (task_id == 0) return KX_ERR_TASK_NOT_FOUND;
    // The condition was evaluated before this function was entered but is reported only now, so a
    // stopped engine or a zero id takes precedence over a bad pointer.
    if (refused) return KX_ERR_BAD_PARAM;
    return bt_call(handler, task_id, file_index, out, out2, out3, out4);
}

void tm_get_bt_file_index_info(SYNC_CALL_PARAM* record) {
    BT_TASK* task = nullptr;
    if (!find_bt(record, &task)) return;
    BtCall* a = bt_args(record);
    BT_DATA_MANAGER* dm = &task->data_manager;
    // Each of the three outputs is optional. The size is written first and does not depend on
    // whether the ids are known.
    if (a->out3 != nullptr) *static_cast<u64*>(a->out3) = bdm_get_sub_file_size(dm, a->file_index);
    // Both start as zeros, so whatever the getters leave unwritten reaches the caller as zero
    // bytes and not as stack contents.
    u8 cid[20] = {}, gcid[20] = {};
    const bool known = bdm_get_cid(dm, a->file_index, cid) == 1;
    bdm_get_shub_gcid(dm, a->file_index, gcid);
    if (a->out != nullptr) memcpy(a->out, cid, 20);
    if (a->out2 != nullptr) memcpy(a->out2, gcid, 20);
    // Only the cid decides the result. With KX_ERR_NO_CID_YET the size and both buffers have been
    // written all the same; the gcid getter's answer is not reported.
    tm_finish_call(record, known ? static_cast<int>(SUCCESS) : static_cast<int>(KX_ERR_NO_CID_YET));
}

void tm_get_bt_task_torrent_info(SYNC_CALL_PARAM* record) {
    BT_TASK* task = nullptr;
    if (!find_bt(record, &task)) return;
    auto* info = static_cast<KX_BT_TORRENT_INFO*>(bt_args(record)->out);
    if (info == nullptr) return tm_finish_call(record, KX_ERR_BAD_PARAM);
    TORRENT* torrent = task->torrent;
    char* title = nullptr;
    tp_get_seed_title_name(torrent, &title);
    // Set before the title is looked at, so that a torrent without one yields length 0 and not the
    // caller's old value.
    info->title_length = 0;
    if (title != nullptr) {
        // Cut to the field's size and copied without a terminator, so a reader has to go by
        // title_length. A title of KX_BT_TITLE_SIZE bytes or more fills the field completely.
        info->title_length = static_cast<u32>(strnlen(title, KX_BT_TITLE_SIZE));
        memcpy(info->title, title, info->title_length);
    }
    info->total_size = tp_get_file_total_size(torrent);
    info->file_count = tp_get_seed_file_num(torrent);
    info->encoding = static_cast<u8>(torrent->encoding);
    const u8* hash = nullptr;
    tp_get_file_info_hash(torrent, &hash);
    if (hash != nullptr) memcpy(info->info_hash, hash, 20);
    info->piece_length = static_cast<u32>(tp_get_piece_size(torrent));
    tp_get_piece_hash(torrent, &info->piece_hashes, &info->piece_hash_length);
    void* block = nullptr;
    // A block from yb_malloc that passes to the caller through info->wanted_indexes; this handler
    // does not free it. It is the one step here that ends the call with an error after the fields
    // above were written, so on that error they are filled while wanted_indexes and wanted_count
    // are untouched.
    const int ret = yb_malloc(sizeof(u32) * task->file_count, &block);
    if (ret != SUCCESS) return tm_finish_call(record, ret);
    info->wanted_indexes = static_cast<u32*>(block);
    info->wanted_count = task->file_count;
    // Translates the task's own positions into torrent file indexes. For a task that took files 2
    // and 5 of its torrent, wanted_count is 2 and the array holds 2, 5.
    for (u32 i = 0; i < task->file_count; i++) info->wanted_indexes[i] = task->files[i].file_index;
    tm_finish_call(record, SUCCESS);
}

void tm_get_bt_acc_file_index(SYNC_CALL_PARAM* record) {
    BT_TASK* task = nullptr;
    if (!find_bt(record, &task)) return;
    auto* out = static_cast<LIST*>(bt_args(record)->out);
    // Tested only after the lookup, so a null list on an unknown task reports the task error.
    if (out == nullptr) return tm_finish_call(record, KX_ERR_BAD_PARAM);
    tm_finish_call(record, cm_get_bt_acc_file_idx_list(&task->connect_manager, out));
}

void tm_get_bt_tmp_path(SYNC_CALL_PARAM* record) {
    BT_TASK* task = nullptr;
    if (!find_bt(record, &task)) return;
    BtCall* a = bt_args(record);
    tm_finish_call(record, bt_get_tmp_file_path_name(&task->base, static_cast<char*>(a->out), static_cast<char*>(a->out2)));
}

void tm_get_bt_file_path_and_name(SYNC_CALL_PARAM* record) {
    BT_TASK* task = nullptr;
    if (!find_bt(record, &task)) return;
    BtCall* a = bt_args(record);
    // The outputs come in pairs: out and out2 are the path buffer and its size word, out3 and out4
    // those of the name.
    tm_finish_call(record, bt_get_task_file_path_and_name(&task->base, a->file_index, static_cast<char*>(a->out),
                                                          static_cast<u32*>(a->out2), static_cast<char*>(a->out3),
                                                          static_cast<u32*>(a->out4)));
}

void tm_get_bt_download_file_index(SYNC_CALL_PARAM* record) {
    BT_TASK* task = nullptr;
    if (!find_bt(record, &task)) return;
    BtCall* a = bt_args(record);
    tm_finish_call(record,
                   bt_get_download_file_index(&task->base, static_cast<u32*>(a->out), static_cast<u32*>(a->out2)));
}

// The sub-file's ids and name are asked of a started task only.
bool started_bt(SYNC_CALL_PARAM* record, BT_TASK** task) {
    if (!find_bt(record, task)) return false;
    // Just the idle state is refused, so a stopped task still answers. A magnet task that is still
    // fetching was turned away one step earlier with BT_ERR_MAGNET_FETCHING.
    if ((*task)->base.state != TASK_STATE_IDLE) return true;
    tm_finish_call(record, KX_ERR_TASK_NOT_RUNNING);
    return false;
}

void tm_get_bt_task_sub_file_gcid(SYNC_CALL_PARAM* record) {
    BT_TASK* task = nullptr;
    if (!started_bt(record, &task)) return;
    BtCall* a = bt_args(record);
    tm_finish_call(record, bt_get_sub_file_gcid(&task->base, a->file_index, static_cast<u8*>(a->out)));
}

void tm_get_bt_task_sub_file_tcid(SYNC_CALL_PARAM* record) {
    BT_TASK* task = nullptr;
    if (!started_bt(record, &task)) return;
    BtCall* a = bt_args(record);
    tm_finish_call(record, bt_get_sub_file_tcid(&task->base, a->file_index, static_cast<u8*>(a->out)));
}

void tm_get_bt_task_sub_file_name(SYNC_CALL_PARAM* record) {
    BT_TASK* task = nullptr;
    if (!started_bt(record, &task)) return;
    BtCall* a = bt_args(record);
    tm_finish_call(record, bt_get_sub_file_name(&task->base, a->file_index, static_cast<char*>(a->out),
                                                static_cast<u32*>(a->out2)));
}

// 1 once a magnet task's torrent is there; -1 while fetching and for a torrent task.
void tm_get_bt_magnet_torrent_seed_downloaded(SYNC_CALL_PARAM* record) {
    BT_TASK* task = nullptr;
    // Uses the looser lookup on purpose: find_bt would refuse a fetching magnet task, which is the
    // very case this query is about.
    if (!find_any_bt(record, &task)) return;
    const int done = bt_magnet_seed_downloaded(task);
    // The output is written only on success. While the torrent is still being fetched, the
    // caller's word stays as it was and the -1 result tells the state.
    if (done == 1) *static_cast<u32*>(bt_args(record)->out) = 1;
    tm_finish_call(record, done == 1 ? static_cast<int>(SUCCESS) : -1);
}

void tm_update_task_list(SYNC_CALL_PARAM* record) {
    // Takes no arguments, so its record is the bare head. Going through the engine thread means
    // that the refresh is finished when the caller gets its answer.
    tm_update_task_info();
    tm_finish_call(record, SUCCESS);
}

// A ".." part could walk the deletion out of the download folder.
bool has_parent_part(const char* path) {
    const char* p = path;
    while ((p = strstr(p, "..")) != nullptr) {
        // Only a whole path part counts, bounded by a slash or an end of the string on both sides.
        // "/a/../b", "../b" and "/a/.." are refused, while "/a..b" and "/..." pass. The test p ==
        // path comes first so that p[-1] is not read in front of the string.
        bool starts = p == path || p[-1] == '/';
        bool ends = p[2] == '\0' || p[2] == '/';
        if (starts && ends) return true;
        // Stepping over both dots loses no match, since a part made of just two dots has to begin
        // after a slash or at the start.
        p += 2;
    }
    return false;
}

}  // namespace

// ---- snapshots and lists ----

int kx_get_task_info(u32 task_id, TASK_INFO* info) {
    // The unmapped form hands the critical error back as it is, where most calls here turn
    // ERR_CODE_MINUS_ONE into -1.
    int ret = kx_call_precheck_unmapped();
    if (ret != SUCCESS) return ret;
    if (task_id == 0) return KX_ERR_TASK_NOT_FOUND;
    if (info == nullptr) return KX_ERR_BAD_PARAM;
    // Called directly on the caller's thread instead of being posted, so it does not wait for the
    // engine thread to take up a call. kx_get_task_info_ex is posted.
    return tm_get_task_info(task_id, info);
}

int kx_get_task_info_ex(u32 task_id, TASK_INFO_EX* info) {
    int ret = kx_call_precheck_unmapped();
    if (ret != SUCCESS) return ret;
    if (task_id == 0) return KX_ERR_TASK_NOT_FOUND;
    if (info == nullptr) return KX_ERR_BAD_PARAM;
    TM_TASK_INFO_EX_PARAM p{};
    p.task_id = task_id;
    p.out = info;
    return tm_post_call(tm_get_task_info_ex, &p.call);
}

int kx_update_task_manager(void) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    SYNC_CALL_PARAM p{};
    return tm_post_call(tm_update_task_list, &p);
}

int kx_get_all_task_id(u32* count, u32* ids) {
    // *count has to be non-zero on entry. No precheck is made: a set critical error does not block
    // this call, and an engine that was never started is reported by the posting step as -1.
    if (count == nullptr || ids == nullptr || *count == 0) return KX_ERR_BAD_PARAM;
    TM_TASK_IDS_PARAM p{};
    p.count = count;
    p.ids = ids;
    return tm_post_call(tm_get_all_task_id, &p.call);
}

// ---- queries and setters ----

int kx_get_task_gcid(u32 task_id, u8 gcid[20]) {
    // task_call repeats the precheck and the id test. They stand here as well so that both are
    // answered before the null test below: with the engine stopped and a null buffer the result is
    // -1, not KX_ERR_BAD_PARAM.
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    if (task_id == 0) return KX_ERR_TASK_NOT_FOUND;
    if (gcid == nullptr) return KX_ERR_BAD_PARAM;
    return task_call(tm_get_task_gcid, task_id, 0, gcid);
}

int kx_get_task_tcid(u32 task_id, u8 cid[20]) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    if (task_id == 0) return KX_ERR_TASK_NOT_FOUND;
    if (cid == nullptr) return KX_ERR_BAD_PARAM;
    return task_call(tm_get_task_tcid, task_id, 0, cid);
}

int kx_get_task_file_name(u32 task_id, char* buffer, u32* size) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    if (task_id == 0) return KX_ERR_TASK_NOT_FOUND;
    // The pointer tests come before *size is read. A zero capacity is refused here and does not
    // reach the handler, which passes the size on untested.
    if (size == nullptr || buffer == nullptr || *size == 0) return KX_ERR_BAD_PARAM;
    return task_call(tm_get_task_file_name, task_id, 0, buffer, size);
}

int kx_get_task_write_mode(u32 task_id, u32* mode) {
    return task_call(tm_get_task_write_mode, task_id, 0, mode);
}

int kx_set_task_write_mode(u32 task_id, u32 mode) { return task_call(tm_set_task_write_mode, task_id, mode, nullptr); }

int kx_is_origin_mode(u32 task_id, u32* mode) {
    int ret = kx_call_precheck_unmapped();
    // With the unmapped precheck, -1 stands for an engine that is not started, which is answered
    // as mode 0 without touching *mode.
    if (ret == -1) return 0;
    if (ret != SUCCESS) return yb_pass_up(ret);
    TaskCall p{};
    p.task_id = task_id;
    ret = tm_post_call(tm_is_origin_mode, &p.call);
    if (ret != -1 && mode != nullptr) *mode = static_cast<u32>(ret);
    return ret;
}

int kx_set_origin_mode(u32 task_id, u32 mode) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    TaskCall p{};
    // A zero id is not refused on this side; the lookup in the handler answers for it.
    p.task_id = task_id;
    p.value = mode;
    return tm_post_call(tm_set_origin_mode, &p.call);
}

int kx_set_original_url(u32 task_id, const char* url, const char* ref_url) {
    // Posted without a precheck, so a critical error does not stop it. Either string may be null
    // as far as this side is concerned.
    TaskCall p{};
    p.task_id = task_id;
    p.in = url;
    // The const is dropped only to fit the field; the handler casts it back and passes it on as
    // const char*.
    p.out = const_cast<char*>(ref_url);
    return tm_post_call(tm_set_original_url, &p.call);
}

int kx_set_extern_id(u32 task_id, u32 value) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    TaskCall p{};
    p.task_id = task_id;
    p.value = value;
    return tm_post_call(tm_set_extern_id, &p.call);
}

int kx_get_origin_download_data(u32 task_id, u64* bytes) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    // The one argument tested here, because the handler passes the pointer on without looking at
    // it.
    if (bytes == nullptr) return KX_ERR_BAD_PARAM;
    TaskCall p{};
    p.task_id = task_id;
    p.out = bytes;
    return tm_post_call(tm_get_origin_download_data, &p.call);
}

int kx_remove_task_tmp_file(u32 task_id) { return task_call(tm_remove_task_tmp_file, task_id, 0, nullptr); }

// Works on the caller's thread with plain file calls: no precheck, no post, no task id, so it can
// run with the engine stopped. It tries the finished name first and, failing that, the unfinished
// file and its two companions.
int kx_remove_tmp_file(const char* path, const char* name) {
    // strnlen stops at the limit, so a text without a terminator in range is not read further. A
    // length equal to the limit is refused too, which leaves room for the NUL.
    if (path == nullptr || strnlen(path, KX_PATH_MAX) >= KX_PATH_MAX) return KX_ERR_BAD_PARAM;
    if (name == nullptr || strnlen(name, KX_NAME_MAX) >= KX_NAME_MAX) return KX_ERR_BAD_PARAM;
    if (has_parent_part(path) || yb_file_exist(path) != 1 || yb_is_file_name_valid(name) != 1)
        return KX_ERR_BAD_PARAM;
    // Zero-filling supplies the terminators: each memcpy below adds text without a NUL and relies
    // on the zero that follows.
    char full[kTmpPathSize] = {};
    size_t len = strlen(path);
    memcpy(full, path, len);
    // Adds a slash only when the path lacks one; the length test keeps full[len - 1] inside the
    // buffer. "/d" with "a.mp4" gives "/d/a.mp4" and len 8.
    if (len == 0 || full[len - 1] != '/') full[len++] = '/';
    size_t name_len = strlen(name);
    memcpy(full + len, name, name_len);
    len += name_len;
    // When the plain name could be deleted, the call ends here and the ".qd" files are not tried.
    if (yb_delete_file(full) == SUCCESS) return SUCCESS;
    memcpy(full + len, ".qd", 3);
    int result = yb_delete_file(full);
    // Written behind ".qd", which stays in place: with len 8 the suffix goes to offset 11 and
    // gives "/d/a.mp4.qd.cfg". ".crs" has the same length and overwrites it exactly, so no old
    // characters remain.
    memcpy(full + len + 3, ".cfg", 4);
    yb_delete_file(full);
    memcpy(full + len + 3, ".crs", 4);
    yb_delete_file(full);
    // Reports the deletion of the ".qd" file alone. The two companions are removed as far as
    // possible and their results are dropped.
    return yb_pass_up(result);
}

// ---- cloud sources ----

int kx_get_hsc_info(u32 task_id, u8* record) {
    // Only the not-started state is answered up front. A null record and a zero id come next, and
    // a critical error is reported last, by the second precheck.
    if (kx_call_precheck_unmapped() == -1) return -1;
    if (record == nullptr) return KX_ERR_HSC_NULL_RECORD;
    if (task_id == 0) return KX_ERR_TASK_NOT_FOUND;
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    TM_HSC_PARAM p{};
    p.task_id = task_id;
    p.block = record;
    return tm_post_call(tm_get_task_hsc_info, &p.call);
}

int kx_get_nimbo_info(u32 task_id, i32 file_index, KX_NIMBO_INFO* out) {
    // Arguments are judged before the engine state, so a bad one gives ERR_INVALID_ARGUMENT even
    // when nothing runs.
    if (out == nullptr || task_id == 0) return ERR_INVALID_ARGUMENT;
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    // A direct attempt on the caller's thread comes first. If it fails, for whatever reason, the
    // question is posted to the BitTorrent handler, whose answer is then the one returned.
    if (tm_get_nimbo_info(task_id, file_index, out) == SUCCESS) return SUCCESS;
    TM_NIMBO_PARAM p{};
    p.task_id = task_id;
    p.file_index = file_index;
    p.out = out;
    return tm_post_call(tm_get_bt_nimbo_info, &p.call);
}

int kx_get_bt_file_info(u32 task_id, i32 file_index, BT_SUB_FILE_INFO* info) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    if (task_id == 0) return KX_ERR_TASK_NOT_FOUND;
    // Index -1 names no file and is refused; other negative values go on to the lookup.
    if (file_index == -1 || info == nullptr) return KX_ERR_BAD_PARAM;
    // Read on the caller's thread like kx_get_task_info, without a post.
    return tm_get_bt_file_info(task_id, file_index, info);
}

int kx_get_bt_file_index_info(u32 task_id, u32 file_index, u8 cid[20], u8 gcid[20], u64* size) {
    // Nothing is refused for null, since the handler skips each output that is missing.
    return bt_query(tm_get_bt_file_index_info, task_id, false, file_index, cid, gcid, size);
}

int kx_get_bt_task_torrent_info(u32 task_id, KX_BT_TORRENT_INFO* info) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    // A null info is caught in the handler, after the lookup and the magnet test, so those errors
    // win over it.
    return bt_call(tm_get_bt_task_torrent_info, task_id, 0, info);
}

int kx_get_bt_acc_file_index(u32 task_id, LIST* out) {
    return bt_query(tm_get_bt_acc_file_index, task_id, false, 0, out);
}

int kx_get_bt_tmp_file_path(u32 task_id, char* directory, char* name) {
    return bt_query(tm_get_bt_tmp_path, task_id, false, 0, directory, name);
}

int kx_get_bt_file_path_and_name(u32 task_id, i32 file_index, char* path, u32* path_size, char* name,
                                 u32* name_size) {
    // Evaluated before bt_query runs, hence even with the engine stopped. The null tests have to
    // stay in front of *path_size and *name_size, since || stops at the first true term and so
    // keeps a null pointer from being read.
    return bt_query(tm_get_bt_file_path_and_name, task_id,
                    file_index == -1 || path == nullptr || path_size == nullptr || name == nullptr ||
                        name_size == nullptr || *path_size == 0 || *name_size == 0,
                    static_cast<u32>(file_index), path, path_size, name, name_size);
}

int kx_get_bt_download_file_index(u32 task_id, u32* count, u32* indexes) {
    // *count must be non-zero on entry; as above, it is read only once both pointers are known to
    // be set.
    return bt_query(tm_get_bt_download_file_index, task_id, count == nullptr || indexes == nullptr || *count == 0, 0,
                    count, indexes);
}

int kx_get_bt_task_sub_file_gcid(u32 task_id, u32 file_index, u8 out[20]) {
    return bt_query(tm_get_bt_task_sub_file_gcid, task_id, out == nullptr, file_index, out);
}
int kx_get_bt_task_sub_file_tcid(u32 task_id, u32 file_index, u8 out[20]) {
    return bt_query(tm_get_bt_task_sub_file_tcid, task_id, out == nullptr, file_index, out);
}

int kx_get_bt_task_sub_file_name(u32 task_id, u32 file_index, char* buffer, u32* size) {
    return bt_query(tm_get_bt_task_sub_file_name, task_id, buffer == nullptr || size == nullptr || *size == 0,
                    file_index, buffer, size);
}

int kx_get_bt_magnet_torrent_seed_downloaded(u32 task_id, u32* done) {
    // The handler writes through `done` without a test, so null has to be refused here.
    return bt_query(tm_get_bt_magnet_torrent_seed_downloaded, task_id, done == nullptr, 0, done);
}

int kx_get_origin_resource_info(u32 task_id, KX_ORIGIN_RESOURCE_INFO* info) {
    return detail_call(tm_get_origin_resource_info, task_id, info);
}

int kx_get_task_downloading_info(u32 task_id, KX_TASK_DOWNLOADING_INFO* info) {
    return detail_call(tm_get_task_downloading_info, task_id, info);
}

int kx_get_assist_task_info(u32 task_id, KX_ASSIST_TASK_INFO* info) {
    return detail_call(tm_get_assist_task_info, task_id, info);
}

int kx_get_assist_peer_info(u32 task_id, i32 file_index, KX_ASSIST_PEER_INFO* info) {
    // Same order as in kx_get_nimbo_info: arguments first, engine state second.
    if (info == nullptr || task_id == 0) return ERR_INVALID_ARGUMENT;
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    TaskCall p{};
    p.task_id = task_id;
    // Carried as unsigned bits and restored by the handler, so negative indexes survive.
    p.value = static_cast<u32>(file_index);
    p.out = info;
    return tm_post_call(tm_get_assist_peer_info, &p.call);
}

int kx_add_assist_peer_resource(u32 task_id, KX_TASK_RESOURCE* assist) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    if (task_id == 0) return KX_ERR_TASK_NOT_FOUND;
    if (assist == nullptr) return KX_ERR_BAD_PARAM;
    return task_call(tm_add_assist_peer_resource, task_id, 0, nullptr, nullptr, assist);
}

int kx_set_recv_data_from_assist_pc_only(u32 task_id, KX_TASK_RESOURCE* assist, KX_ASSIST_FILE_IDS* ids) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    // Only the engine state is checked on this side. A zero id and null pointers go into the
    // record as they are.
    TaskCall p{};
    p.task_id = task_id;
    p.in = assist;
    p.out = ids;
    return tm_post_call(tm_set_recv_data_from_assist_pc_only, &p.call);
}

int kx_add_task_resource(u32 task_id, KX_TASK_RESOURCE* resource) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    if (task_id == 0) return KX_ERR_TASK_NOT_FOUND;
    // Refused here because the handler passes the resource on without a test; the order of the
    // checks matches the other adders that take a record.
    if (resource == nullptr) return KX_ERR_BAD_PARAM;
    return task_call(tm_add_task_resource, task_id, 0, nullptr, nullptr, resource);
}

int kx_add_nimbo_server_resource(u32 task_id, i32 file_index, const char* url, u32 url_len, const char* ref_url,
                                 u32 ref_url_len, const char* cookie, u32 cookie_len, u32 level) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    // Id and texts are not checked on this side: an unknown id is answered by the lookup, a task
    // that is not running by the handler's state test.
    NimboServerCall p{};
    p.task_id = task_id;
    p.file_index = file_index;
    p.url = url;
    p.url_len = url_len;
    p.ref_url = ref_url;
    p.ref_url_len = ref_url_len;
    p.cookie = cookie;
    p.cookie_len = cookie_len;
    p.level = level;
    return tm_post_call(tm_add_nimbo_server_resource, &p.call);
}

int kx_add_cdn_peer_resource(u32 task_id, i32 file_index, const char* peer_id, const u8* gcid, u64 file_size,
                             u8 capability, u32 ip, u16 tcp_port, u16 udp_port, u8 level, u8 from) {
    int ret = kx_call_precheck();
    if (ret != SUCCESS) return ret;
    // Filled field by field by name, so the struct's order may change as long as the head stays
    // first. The peer id and gcid have to stay valid until the call returns.
    CdnPeerCall p{};
    p.task_id = task_id;
    p.file_index = file_index;
    p.peer_id = peer_id;
    p.gcid = gcid;
    p.file_size = file_size;
    p.capability = capability;
    p.ip = ip;
    p.tcp_port = tcp_port;
    p.udp_port = udp_port;
    p.level = level;
    p.from = from;
    return tm_post_call(tm_add_cdn_peer_resource, &p.call);
}
