// Task manager: the module start-up order, the task list and the handlers the engine API posts.
// Everything here runs on the engine thread, one handler at a time, the timer tick between them.
#include "engine/task/task_manager.h"

#include <string.h>

#include <atomic>

#include "async/cmd_proxy.h"
#include "async/engine_loop.h"
#include "async/op_handlers.h"
#include "async/socket_proxy.h"
#include "async/speed_limiter.h"
#include "engine/bt/bt_module.h"
#include "engine/connect/connect_manager.h"
#include "engine/connect/connect_manager_query.h"
#include "engine/connect/dispatcher.h"
#include "engine/connect/ftp_pipe.h"
#include "engine/connect/global_connect_manager.h"
#include "engine/connect/http_pipe.h"
#include "engine/connect/mini_http.h"
#include "engine/data/engine_errors.h"
#include "engine/data/file_manager.h"
#include "engine/dht/dk_manager.h"
#include "engine/emule/emule_module.h"
#include "engine/task/emule_task.h"
#include "engine/task/bt_task.h"
#include "engine/hub/reporter_module.h"
#include "engine/hub/res_query.h"
#include "engine/p2p/p2p_pipe.h"
#include "engine/p2p/ptl_interface.h"
#include "engine/p2p/upload_manager.h"
#include "engine/task/data_manager.h"
#include "engine/task/network_check.h"
#include "engine/task/p2sp_task.h"
#include "engine/task/task_snapshot.h"
#include "engine/vod/http_vod_server.h"
#include "engine/vod/lan_search.h"
#include "engine/vod/vod_data_manager.h"
#include "platform/bytebuffer.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/os_init.h"
#include "platform/range.h"
#include "platform/settings.h"
#include "platform/share_board.h"
#include "platform/string_util.h"

namespace {

// The engine modules in start-up order, stopped in reverse. A module that is not built yet keeps
// its place as a comment; the issue that builds it puts its entry there.
const TM_MODULE kModules[] = {
    // The basic modules.
    {"bytebuffer", bytebuffer_init, nullptr},
    {"settings", settings_initialize, settings_uninitialize},
    {"range", init_range_module, uninit_range_module},
    {"dispatcher", init_dispatcher_module, uninit_dispatcher_module},
    {"connect_manager", init_connect_manager_module, uninit_connect_manager_module},
    {"data_manager", init_data_manager_module, uninit_data_manager_module},
    {"file_manager", init_file_manager_module, uninit_file_manager_module},
    {"socket_proxy", init_socket_proxy_module, uninit_socket_proxy_module},  // with the speed limiter
    // The sub-modules.
    {"p2p", init_p2p_module, uninit_p2p_module},
    {"res_query", init_res_query_module, uninit_res_query_module},
    {"peer_transport", init_ptl_modular, uninit_ptl_modular},
    // The HTTP pipe module starts the HTTP resource module from its own start.
    {"http_pipe", init_http_pipe_module, uninit_http_pipe_module},
    {"ftp_pipe", init_ftp_pipe_module, uninit_ftp_pipe_module},
    {"reporter", init_reporter_module, uninit_reporter_module},
    {"p2sp_task", init_p2sp_task_module, uninit_p2sp_task_module},
    // BitTorrent follows the P2SP task and comes before eMule; the FILE_INFO SLAB of its sub-files
    // belongs to its data manager's start.
    {"bt_download", init_bt_download_module, uninit_bt_download_module},
    {"emule", emule_init_modular, emule_uninit_modular},
    // The eMule task needs the eMule module's pools and sockets.
    {"emule_task", emule_task_module_init, emule_task_module_uninit},
    // The BitTorrent task: its kind, the data manager's task calls and the tracker and DHT peer sinks.
    {"bt_task", bt_task_module_init, bt_task_module_uninit},
    {"mini_http", init_mini_http, uninit_mini_http},
    // The other modules.
    {"upload_manager", init_upload_manager, uninit_upload_manager},
    {"cmd_proxy", init_cmd_proxy_module, uninit_cmd_proxy_module},
};

// The table in use, normally kModules. The test hook swaps it together with g_module_count, and
// start_modules and stop_modules both read it, so the two must change as a pair.
const TM_MODULE* g_modules = kModules;
u32 g_module_count = sizeof(kModules) / sizeof(kModules[0]);
// How many entries from the front of the table are running. It grows by one after each successful
// init and drops to 0 in stop_modules, so tm_init's failure path and tm_uninit stop just what was
// started.
u32 g_modules_started = 0;

// The single task manager, null before init_task_manager succeeds and after uninit_task_manager.
// It is published at the end of the set-up, so a handler that finds it non-null finds settings,
// start time and snapshots ready.
TASK_MANAGER* g_tm = nullptr;
// Snapshot readers on other threads ask whether a task manager exists; only this flag is shared.
std::atomic<bool> g_tm_exists{false};
// A counter and not a flag, because several requests may want the pipes paused at the same time.
// The pipes resume when the last of them ends.
u32 g_pausing_mini_http = 0;  // small HTTP requests that paused the download pipes
// Elements are function pointers stored as void*. A null next means the list head was not
// initialised yet; the functions that use the list test for that before walking it.
LIST g_delete_notices;
// Indexed by task kind. It lies outside TASK_MANAGER, so a module can register its kind during
// start-up, before g_tm exists. The pointer itself is kept, not a copy, so a registered table must
// outlive its registration.
const TM_TASK_KIND_OPS* g_kind_ops[TASK_KIND_COUNT] = {};

void clear_delete_notices();
int start_modules();
void stop_modules(u32 count);
int read_settings(TASK_MANAGER* tm);
int store_proxy(TASK_MANAGER* tm, const KX_PROXY_PARAM* proxy);
int find_task(u32 id, TASK** out, LIST_NODE** out_node);
const TM_TASK_KIND_OPS* kind_ops(const TASK* task);
void each_running_task(int (*TM_TASK_KIND_OPS::*operation)(TASK*));
template <typename Key>
bool any_task_answers(int (*TM_TASK_KIND_OPS::*question)(TASK*, Key, int), Key key, int flag, bool p2sp_only);
void park(SYNC_CALL_PARAM* record);
void finish(SYNC_CALL_PARAM* record, int result);
u32 next_task_id();
void release_parked_record();

}  // namespace

// ---- start and stop ----

int tm_init(const KX_PROXY_PARAM* proxy) {
    // This check comes first so that a second call leaves the running engine, its modules and its
    // delete notices untouched.
    if (g_tm != nullptr) return KX_ERR_TASK_MANAGER_EXISTS;
    // Cleared before the modules start, so a notice that a module registers from its own init
    // stays in the list.
    clear_delete_notices();
    int ret = tm_init_post_msg();
    if (ret != SUCCESS) return ret;
    ret = start_modules();
    if (ret != SUCCESS) return ret;
    // Comes after the modules because it reads settings and creates the snapshots. If it fails,
    // the modules that just started are stopped again and the caller can try tm_init afresh.
    ret = init_task_manager(proxy);
    if (ret != SUCCESS) {
        stop_modules(g_modules_started);
        return ret;
    }
    return SUCCESS;
}

// Refuses while tasks are still listed, and then no module has been stopped: the caller can delete
// the tasks and call again. The task manager goes before the modules, the reverse of tm_init.
int tm_uninit(void) {
    int ret = uninit_task_manager();
    if (ret != SUCCESS) return ret;
    // Not in the start order (an embedder's streaming server starts it), but stopped with the engine.
    if (vdm_module_is_started()) uninit_vod_data_manager_module();
    stop_modules(g_modules_started);
    clear_delete_notices();
    write_urgent_to_file("tm_uninit SUCCESS Bye-bye!");
    return SUCCESS;
}

// Builds the record in a local pointer and assigns g_tm once every step has worked; a failure
// frees the block and leaves no half-built manager behind. A null proxy leaves the stored proxy
// settings as they are.
int init_task_manager(const KX_PROXY_PARAM* proxy) {
    void* block = nullptr;
    int ret = yb_malloc(sizeof(TASK_MANAGER), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* tm = static_cast<TASK_MANAGER*>(block);
    yb_memset(tm, 0, sizeof(*tm));
    // Must be all ones before read_settings, which replaces the low 32 bits and keeps the high
    // ones.
    tm->max_file_size = ~static_cast<u64>(0);
    tm->max_tasks = TM_DEFAULT_MAX_TASKS;
    tm->hub_retry_count = 2;
    list_init(&tm->task_list);

    ret = read_settings(tm);
    if (ret == SUCCESS && proxy != nullptr) ret = store_proxy(tm, proxy);
    if (ret == SUCCESS) ret = yb_time(&tm->start_time);
    if (ret == SUCCESS) ret = tm_init_snapshots();
    if (ret != SUCCESS) {
        yb_free(tm);
        return yb_pass_up(ret);
    }
    g_tm = tm;
    g_tm_exists.store(true, std::memory_order_release);
    g_pausing_mini_http = 0;
    // Without this handler the count of pausing requests would not go down when a request ends,
    // and the pipes would stay paused.
    mini_http_set_pause_end_handler(tm_resume_global_pipes_after_close_mini_http);
    return SUCCESS;
}

// The parked caller is released and the network check stopped before the task count is looked at,
// so both have happened even when the answer is KX_ERR_TASK_NOT_STOPPED. In that case g_tm and the
// timer stay alive and the call can be repeated.
int uninit_task_manager(void) {
    if (g_tm == nullptr) return -1;
    release_parked_record();  // the engine is ending: no close notice will come any more
    tm_check_network_server_stop();
    if (g_tm->task_count != 0) return KX_ERR_TASK_NOT_STOPPED;
    if (g_tm->update_timer_id != 0) cancel_timer(g_tm->update_timer_id);
    list_clear(&g_tm->task_list);
    // Lowered before the snapshots are torn down, so a reader on another thread that asks from now
    // on is told there is no task manager.
    g_tm_exists.store(false, std::memory_order_release);
    tm_uninit_snapshots();
    yb_free(g_tm);
    g_tm = nullptr;
    return SUCCESS;
}

// Calls each module's own forced release in a fixed sequence. It neither needs nor changes g_tm,
// the task list or g_modules_started, so it does not replace tm_uninit.
int tm_force_close_resource(void) {
    force_close_res_query_module_res();
    force_close_report_module_res();
    force_close_ptl_modular_res();
    http_pipe_force_close();
    ftp_pipe_force_close();
    cmd_proxy_force_close();
    emule_force_close();
    http_server_force_close();
    lan_search_force_close();
    socket_proxy_release_outstanding_records();
    return SUCCESS;
}

// Called by the module that implements a kind. A later call for the same kind replaces the earlier
// table, and a null table withdraws the kind, after which create, start, stop and delete answer
// KX_ERR_TASK_KIND for it.
int tm_set_task_kind_ops(u32 kind, const TM_TASK_KIND_OPS* ops) {
    if (kind >= TASK_KIND_COUNT) return ERR_INVALID_ARGUMENT;
    g_kind_ops[kind] = ops;
    return SUCCESS;
}

const TM_TASK_KIND_OPS* tm_get_task_kind_ops(u32 kind) { return kind < TASK_KIND_COUNT ? g_kind_ops[kind] : nullptr; }

// ---- create ----

int tm_create_task_precheck(SYNC_CALL_PARAM* record) {
    // The checks run from the most general to the most passing: no manager, no room, then another
    // create or delete still waiting. On success the record sits in the single parked slot, and
    // the caller of this function must empty that slot on each path that does not wait for a close
    // notice. With max_tasks 3 and three tasks listed, a fourth create is refused before the slot
    // is looked at.
    if (g_tm == nullptr) return -1;
    if (g_tm->task_count >= g_tm->max_tasks) return KX_ERR_TOO_MANY_TASKS;
    if (g_tm->parked != nullptr) {
        write_urgent_to_file("set global task ret=%d", KX_ERR_BUSY);
        return KX_ERR_BUSY;
    }
    park(record);
    return SUCCESS;
}

// Creates a task through its kind. The record is parked first because the kind may fail in a way
// that needs files or pipes closed before the caller may go on; it then stays parked until
// tm_signal_sevent_handle. The paths that end here at once empty the slot and signal the caller
// themselves.
void tm_create_task(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<TM_CREATE_PARAM*>(record);
    int ret = tm_create_task_precheck(record);
    if (ret != SUCCESS) return finish(record, ret);
    const TM_TASK_KIND_OPS* ops = p->kind < TASK_KIND_COUNT ? g_kind_ops[p->kind] : nullptr;
    if (ops == nullptr || ops->create == nullptr) {
        g_tm->parked = nullptr;
        return finish(record, KX_ERR_TASK_KIND);
    }
    TASK* task = nullptr;
    ret = ops->create(p->create_record, &task);
    // Stored now because the waiting path below returns without finish: the close notice signals
    // the record but does not set a result, so the caller reads this one.
    record->result = ret;
    if (ret != SUCCESS) {
        // On failure a non-null task means the kind is still closing it, and a null one means
        // nothing is left to wait for. Signalling here in the first case would wake the caller
        // twice.
        if (task != nullptr) return;  // the kind's close notice wakes the caller
        g_tm->parked = nullptr;
        return finish(record, ret);
    }
    // The task joins the list before it counts or gets its id, so that a failed append leaves
    // nothing behind: the kind takes its task back.
    ret = list_push(&g_tm->task_list, task);
    if (ret != SUCCESS) {
        record->result = yb_pass_up(ret);
        // With KX_ERR_PENDING the record stays parked and already carries the append error, which
        // the caller sees once the kind has finished closing.
        if (ops->remove != nullptr && ops->remove(task) == KX_ERR_PENDING) return;
        g_tm->parked = nullptr;
        return finish(record, record->result);
    }
    // The id is drawn after the append worked, so a failed create uses up no number and task_count
    // stays equal to the length of the list.
    task->task_id = next_task_id();
    g_tm->task_count++;
    g_tm->parked = nullptr;
    if (p->out_task_id != nullptr) *p->out_task_id = task->task_id;
    // The kind's created hook runs last, when the task is listed, counted and has its id, so the
    // hook can find it by that id. Its error becomes the result of the call, but the task stays in
    // the list.
    finish(record, ops->created != nullptr ? yb_pass_up(ops->created(task)) : static_cast<int>(SUCCESS));
}

// ---- start, stop, delete ----

void tm_start_task(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<TM_TASK_ID_PARAM*>(record);
    TASK* task = nullptr;
    int ret = find_task(p->task_id, &task, nullptr);
    if (ret != SUCCESS) return finish(record, ret);
    // A task starts from the idle state alone. A stopped, finished or failed one is refused here.
    if (task->state != TASK_STATE_IDLE) return finish(record, KX_ERR_TASK_NOT_IDLE);
    const TM_TASK_KIND_OPS* ops = kind_ops(task);
    if (ops == nullptr || ops->start == nullptr) return finish(record, KX_ERR_TASK_KIND);
    ret = ops->start(task);
    if (ret != SUCCESS) return finish(record, yb_pass_up(ret));
    // Fills the snapshots right away, so a reader need not wait for the first tick to see the
    // started task.
    tm_update_task();
    // One repeating timer serves all tasks. It is set up by the first start that finds no timer,
    // survives a stop, and is cancelled when the last task is deleted; a second start finds a
    // non-zero id and leaves it alone.
    if (g_tm->update_timer_id == 0)
        ret = start_timer(tm_handle_update_info_timeout, MSG_NOTICE_FOREVER, TM_UPDATE_INTERVAL_MS, 0, g_tm,
                          &g_tm->update_timer_id);
    finish(record, yb_pass_up(ret));
}

void tm_stop_task(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<TM_TASK_ID_PARAM*>(record);
    TASK* task = nullptr;
    int ret = find_task(p->task_id, &task, nullptr);
    if (ret != SUCCESS) return finish(record, ret);
    // Finished and failed tasks pass this check. They have to, because tm_delete_task accepts idle
    // and stopped tasks only.
    if (task->state == TASK_STATE_IDLE || task->state == TASK_STATE_STOPPED)
        return finish(record, KX_ERR_TASK_NOT_RUNNING);
    // The last progress of a running task is kept before the kind stops it.
    if (task->state == TASK_STATE_RUNNING || task->state == TASK_STATE_PLAY_COMPLETE) tm_update_task();
    const TM_TASK_KIND_OPS* ops = kind_ops(task);
    if (ops == nullptr || ops->stop == nullptr) return finish(record, KX_ERR_TASK_KIND);
    finish(record, yb_pass_up(ops->stop(task)));
}

// Deletes an idle or stopped task in a fixed order: park the caller, tell the registered notices,
// let the kind remove the task, then drop the list entry and the snapshots. If the kind is still
// closing files, the task is already gone from the list while the caller keeps waiting for
// tm_signal_sevent_handle.
void tm_delete_task(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<TM_TASK_ID_PARAM*>(record);
    if (g_tm == nullptr) return finish(record, -1);
    write_urgent_to_file("tm_delete_task:%d", static_cast<int>(p->task_id));
    TASK* task = nullptr;
    LIST_NODE* node = nullptr;
    int ret = find_task(p->task_id, &task, &node);
    // The state is tested before the parked slot, so a running task is reported as not stopped
    // even while another create or delete is waiting.
    if (ret == SUCCESS && task->state != TASK_STATE_IDLE && task->state != TASK_STATE_STOPPED)
        ret = KX_ERR_TASK_NOT_STOPPED;
    if (ret == SUCCESS && g_tm->parked != nullptr) {
        write_urgent_to_file("set global task ret=%d", KX_ERR_BUSY);
        ret = KX_ERR_BUSY;
    }
    if (ret != SUCCESS) {
        write_urgent_to_file("signal_sevent_handle:_result=%d", ret);
        return finish(record, ret);
    }
    park(record);
    if (g_delete_notices.next == nullptr) list_init(&g_delete_notices);
    // The notices run while the task is still whole and listed, so they can read it and let go of
    // what they hold for it. The loop reads n->next after each call, so a notice must not
    // unregister itself from inside.
    for (LIST_NODE* n = g_delete_notices.next; n != &g_delete_notices; n = n->next)
        reinterpret_cast<void (*)(TASK*)>(n->element)(task);

    const TM_TASK_KIND_OPS* ops = kind_ops(task);
    // After a successful or pending remove the task belongs to its kind and may be gone. The lines
    // below therefore work with the list node and the id from the record, not with the task
    // pointer.
    ret = ops != nullptr && ops->remove != nullptr ? ops->remove(task) : KX_ERR_TASK_KIND;
    if (ret != SUCCESS && ret != KX_ERR_PENDING) {
        // A task its kind could not delete stays listed, so it is neither lost nor counted twice.
        g_tm->parked = nullptr;
        write_urgent_to_file("signal_sevent_handle:_result=%d", yb_pass_up(ret));
        return finish(record, yb_pass_up(ret));
    }
    // Done for the pending case too: from here on a lookup of the id fails and the place counts as
    // free for the limit, although the kind has not finished closing. A new create still gets
    // KX_ERR_BUSY until the parked record is released.
    list_erase(&g_tm->task_list, node);
    g_tm->task_count--;
    tm_delete_task_info(p->task_id);
    tm_delete_task_hsc_info(p->task_id);
    tm_delete_task_nimbo_info(p->task_id);
    tm_delete_bt_file_info_to_pool(p->task_id);
    // The timer is stopped with the last task, and the id must go back to 0, or the next
    // tm_start_task would believe a timer is running and no tick would come.
    if (g_tm->task_count == 0 && g_tm->update_timer_id != 0) {
        cancel_timer(g_tm->update_timer_id);
        g_tm->update_timer_id = 0;
    }
    if (ret == KX_ERR_PENDING) {
        // The result is fixed before returning, since the later notice merely signals the record.
        record->result = SUCCESS;
        write_urgent_to_file("tm_delete_task,Return but do not release the signal sevent ");
        return;
    }
    g_tm->parked = nullptr;
    write_urgent_to_file("tm_delete_task, Return and release the signal sevent ");
    write_urgent_to_file("signal_sevent_handle:_result=%d", SUCCESS);
    finish(record, SUCCESS);
}

// ---- lists and settings ----

void tm_get_all_task_id(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<TM_TASK_IDS_PARAM*>(record);
    if (g_tm == nullptr) return finish(record, -1);
    yb_memset(p->ids, 0, *p->count * sizeof(u32));
    if (g_tm->task_count == 0) return finish(record, KX_ERR_NO_TASK);
    if (*p->count < g_tm->task_count) {
        *p->count = g_tm->task_count;
        return finish(record, KX_ERR_BUFFER_TOO_SMALL);
    }
    *p->count = g_tm->task_count;
    u32 i = 0;
    for (LIST_NODE* n = g_tm->task_list.next; n != &g_tm->task_list; n = n->next)
        p->ids[i++] = static_cast<TASK*>(n->element)->task_id;
    finish(record, SUCCESS);
}

// Answers the limit on tasks, not how many there are at present.
void tm_get_task_num(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<TM_TASK_NUM_PARAM*>(record);
    if (g_tm == nullptr) return finish(record, -1);
    *p->out = g_tm->max_tasks;
    finish(record, SUCCESS);
}

void tm_set_task_num(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<TM_TASK_NUM_PARAM*>(record);
    if (g_tm == nullptr) return finish(record, -1);
    // A limit below the present number of tasks stops none of them. Creates are refused until
    // enough tasks are deleted: with five tasks and a new limit of 3, the count must first fall to
    // 2.
    g_tm->max_tasks = p->number;
    finish(record, yb_pass_up(settings_set_int_item("system.max_tasks", static_cast<int>(p->number))));
}

void tm_close_upload_pipes(SYNC_CALL_PARAM* record) {
    if (g_tm == nullptr) return finish(record, -1);
    // With files still closing the caller waits for the upload manager's one notice, which
    // signals the record; the call then answers 0.
    record->result = SUCCESS;
    if (ulm_close_upload_pipes(record) == ULM_CLOSE_PENDING) return;
    finish(record, SUCCESS);
}

void tm_get_speed_limit(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<TM_SPEED_LIMIT_PARAM*>(record);
    if (g_tm == nullptr) return finish(record, -1);
    finish(record, yb_pass_up(sl_get_speed_limit(p->download_out, p->upload_out)));
}

// Applies the limits to the socket proxy first and stores them afterwards. When limiting is
// switched off in the settings, the call succeeds without touching either the limiter or the
// stored values.
void tm_set_speed_limit(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<TM_SPEED_LIMIT_PARAM*>(record);
    if (g_tm == nullptr) return finish(record, SUCCESS);
    int enabled = 1;
    int ret = settings_get_bool_item("system.enable_limit_speed", &enabled);
    if (ret != SUCCESS || enabled == 0) return finish(record, yb_pass_up(ret));
    // A limit the limiter refuses is not stored either: the next start would read it back.
    ret = socket_proxy_set_speed_limit(p->download, p->upload);
    if (ret != SUCCESS) return finish(record, yb_pass_up(ret));
    settings_set_int_item("system.download_limit_speed", static_cast<int>(p->download));
    finish(record, yb_pass_up(settings_set_int_item("system.upload_limit_speed", static_cast<int>(p->upload))));
}

void tm_set_host_ip(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<TM_HOST_IP_PARAM*>(record);
    if (g_tm == nullptr) return finish(record, -1);
    finish(record, yb_pass_up(dns_add_domain_ip(p->host, p->ip)));
}

void tm_clear_host_ip(SYNC_CALL_PARAM* record) {
    if (g_tm == nullptr) return finish(record, -1);
    finish(record, yb_pass_up(dns_clear_domain_map()));
}

void tm_get_network_flow(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<TM_NETWORK_FLOW_PARAM*>(record);
    if (g_tm == nullptr) return finish(record, -1);
    u32 received = 0;
    u32 sent = 0;
    int ret = get_network_flow(&received, &sent);
    // Both outputs are optional, and neither is written when the query fails.
    if (ret == SUCCESS && p->received != nullptr) *p->received = received;
    if (ret == SUCCESS && p->sent != nullptr) *p->sent = sent;
    finish(record, yb_pass_up(ret));
}

void tm_set_system_path(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<TM_PATH_PARAM*>(record);
    if (g_tm == nullptr) return finish(record, -1);
    // Allows one byte less than the settings text size, which leaves room for the terminator. A
    // null path skips the check and goes on to the settings call.
    if (p->path != nullptr && strlen(p->path) > SETTINGS_TEXT_SIZE - 1) return finish(record, ERR_PATH_TOO_LONG);
    const int ret = yb_pass_up(settings_set_str_item("system.system_path", p->path));
    // The node files of the DHT and KAD nodes follow the system folder; their own refusals (a path
    // too long for them) leave the node files where they were.
    if (ret == SUCCESS && p->path != nullptr) {
        kad_set_cfg_path(p->path);
        dht_set_cfg_path(p->path);
    }
    finish(record, ret);
}

void tm_start_http_server(SYNC_CALL_PARAM* record) {
    if (g_tm == nullptr) return finish(record, -1);
    finish(record, http_server_start_handle(&reinterpret_cast<TM_HTTP_SERVER_PARAM*>(record)->port));
}

void tm_stop_http_server(SYNC_CALL_PARAM* record) {
    if (g_tm == nullptr) return finish(record, -1);
    finish(record, http_server_stop_handle());
}

// ---- small HTTP requests ----

namespace {

// Shared path of GET and POST, which differ just in the start function. A pause value of 0 or more
// asks for the download pipes to stand still during the request; a negative one leaves them
// running.
void start_mini_http(SYNC_CALL_PARAM* record, int (*start)(const MINI_HTTP_PARAM*, u32*)) {
    auto* p = reinterpret_cast<TM_HTTP_PARAM*>(record);
    if (g_tm == nullptr) return finish(record, -1);
    bool pausing = p->param != nullptr && p->param->pause >= 0;
    // Paused before the request starts, so it does not begin in competition with the downloads.
    // The counter follows only after a successful start, because a request that failed to start is
    // not to be counted down later.
    if (pausing) pause_global_pipes();
    int ret = start(p->param, p->request_id);
    if (ret == SUCCESS && pausing) g_pausing_mini_http++;
    // A request that did not start must not leave the pipes paused with nobody to resume them.
    if (ret != SUCCESS && pausing && g_pausing_mini_http == 0) resume_global_pipes();
    finish(record, ret);
}

}  // namespace

void tm_http_get(SYNC_CALL_PARAM* record) { start_mini_http(record, yb_http_get); }

void tm_http_post(SYNC_CALL_PARAM* record) { start_mini_http(record, yb_http_post); }

void tm_http_close(SYNC_CALL_PARAM* record) {
    if (g_tm == nullptr) return finish(record, -1);
    finish(record, yb_http_close(reinterpret_cast<TM_HTTP_ID_PARAM*>(record)->request_id));
}

void tm_http_cancel(SYNC_CALL_PARAM* record) {
    if (g_tm == nullptr) return finish(record, -1);
    finish(record, yb_http_cancel(reinterpret_cast<TM_HTTP_ID_PARAM*>(record)->request_id));
}

void tm_http_clear(SYNC_CALL_PARAM* record) {
    if (g_tm == nullptr) return finish(record, -1);
    yb_http_clear();
    finish(record, SUCCESS);
}

// The mini HTTP module calls this through the handler set in init_task_manager. The test for 0
// keeps the unsigned counter from wrapping to 0xFFFFFFFF, which would block later resumes. With
// two pausing requests the first call takes the counter from 2 to 1 and the second resumes the
// pipes.
int tm_resume_global_pipes_after_close_mini_http(void) {
    if (g_pausing_mini_http == 0) return SUCCESS;
    if (--g_pausing_mini_http == 0) resume_global_pipes();
    return SUCCESS;
}

u32 tm_pausing_mini_http_count(void) { return g_pausing_mini_http; }

// ---- server-hub query by URL ----

void tm_query_shub_by_url(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<TM_QUERY_SHUB_PARAM*>(record);
    const TM_SHUB_QUERY* query = p->query;
    if (g_tm == nullptr || query == nullptr || query->url == nullptr) return finish(record, -1);
    const int ret =
        res_query_shub_by_url(query->requester, query->callback, query->url, query->ref_url, 0, 1, 0, 0);
    if (ret == SUCCESS && p->out_requester != nullptr) *p->out_requester = query->requester;
    finish(record, ret);
}

void tm_query_shub_cancel(SYNC_CALL_PARAM* record) {
    auto* p = reinterpret_cast<TM_QUERY_SHUB_CANCEL_PARAM*>(record);
    if (g_tm == nullptr) return finish(record, -1);
    finish(record, res_query_cancel(p->requester, HUB_KIND_SHUB));
}

// ---- completion notices ----

void tm_signal_sevent_handle(void) {
    SYNC_CALL_PARAM* parked = g_tm != nullptr ? g_tm->parked : nullptr;
    write_urgent_to_file("tm_signal_sevent_handle(p_sevent_handle=%X)", static_cast<u32>(reinterpret_cast<uintptr_t>(parked)));
    if (parked == nullptr) return;
    // The slot is emptied before the caller is woken, so the manager holds no pointer to a record
    // whose owner has moved on.
    g_tm->parked = nullptr;
    tm_signal_call(parked);
}

void tm_close_upload_pipes_notify(SYNC_CALL_PARAM* record) {
    if (record != nullptr) tm_signal_call(record);
}

// Empties the slot without signalling, and only when this very record is in it, so a record parked
// by another call is left in place.
void tm_forget_parked_record(SYNC_CALL_PARAM* record) {
    if (g_tm != nullptr && g_tm->parked == record) g_tm->parked = nullptr;
}

// ---- the tick ----

int tm_handle_update_info_timeout(MSG_INFO*, int result, i16, u32, u32 msg_id) {
    if (g_tm == nullptr) return -1;
    // After a critical engine error the tick does nothing more, not even the hub update, but the
    // repeating timer is left in place.
    if (get_critical_error() != 0) return SUCCESS;
    // The refresh runs for a real timeout of the current timer. A notice with another result or a
    // stale id, such as one left from a timer cancelled with the last task, skips it. Inside, the
    // snapshots come first, then the global dispatch, then each kind's own tick.
    if (result == MSG_TIMEOUT && msg_id == g_tm->update_timer_id) {
        tm_update_task();
        cm_do_global_connect_dispatch();
        each_running_task(&TM_TASK_KIND_OPS::on_time);
    }
    res_query_update_hub();
    return SUCCESS;
}

int tm_update_task(void) {
    if (g_tm == nullptr) return -1;
    tm_update_task_info();
    tm_update_task_hsc_info();
    tm_update_task_nimbo_info();
    return SUCCESS;
}

// The acquire pairs with the release stores in init_task_manager and uninit_task_manager. Other
// threads must ask here and not read g_tm, which is a plain pointer for the engine thread.
int tm_task_manager_exists(void) { return g_tm_exists.load(std::memory_order_acquire) ? 1 : 0; }

// ---- services ----

int tm_get_task_by_id(u32 id, TASK** out) { return find_task(id, out, nullptr); }

int tm_get_task_list(LIST** out) {
    if (g_tm == nullptr) return -1;
    *out = &g_tm->task_list;
    return SUCCESS;
}

int tm_in_downloading(void) { return g_tm != nullptr && g_tm->task_count > 0 ? 1 : 0; }

int tm_is_task_exist(const u8* gcid, int flag) {
    return gcid != nullptr && any_task_answers(&TM_TASK_KIND_OPS::is_exist_by_gcid, gcid, flag, false) ? 1 : 0;
}

// Finds the first running task that answers 1 for the GCID and has a connect manager. A
// play-complete task does not qualify. The index is reported as -1 for each match, and on failure
// the outputs are left unwritten.
int tm_get_task_connect_manager(const u8* gcid, CONNECT_MANAGER** manager, i32* file_index) {
    if (gcid == nullptr || manager == nullptr || file_index == nullptr || g_tm == nullptr) return -1;
    for (LIST_NODE* n = g_tm->task_list.next; n != &g_tm->task_list; n = n->next) {
        auto* task = static_cast<TASK*>(n->element);
        if (task->state != TASK_STATE_RUNNING || task->connect_manager == nullptr) continue;
        const TM_TASK_KIND_OPS* ops = kind_ops(task);
        if (ops == nullptr || ops->is_exist_by_gcid == nullptr || ops->is_exist_by_gcid(task, gcid, 1) != 1) continue;
        *manager = task->connect_manager;
        *file_index = -1;
        return SUCCESS;
    }
    return -1;
}

int tm_is_task_exist_by_cid(const u8* cid, int flag) {
    return cid != nullptr && any_task_answers(&TM_TASK_KIND_OPS::is_exist_by_cid, cid, flag, true) ? 1 : 0;
}

int tm_is_task_exist_by_url(const char* url, int flag) {
    return url != nullptr && any_task_answers(&TM_TASK_KIND_OPS::is_exist_by_url, url, flag, true) ? 1 : 0;
}

int tm_pause_download_except_task(TASK*, int) {
    void* data = nullptr;
    if (begin_write_data(&data) == SUCCESS) end_write_data();
    return SUCCESS;
}

// Returns 1 when added and -1 for a null notice, a duplicate or a failed append; 0 is not among
// the answers. Duplicates are refused because a notice listed twice would run twice for one
// deleted task.
int tm_register_deletet_task_notice(void (*notice)(TASK*)) {
    if (notice == nullptr) return -1;
    if (g_delete_notices.next == nullptr) list_init(&g_delete_notices);
    for (LIST_NODE* n = g_delete_notices.next; n != &g_delete_notices; n = n->next)
        if (n->element == reinterpret_cast<void*>(notice)) return -1;
    return list_push(&g_delete_notices, reinterpret_cast<void*>(notice)) == SUCCESS ? 1 : -1;
}

int tm_unregister_deletet_task_notice(void (*notice)(TASK*)) {
    if (notice == nullptr || g_delete_notices.next == nullptr) return -1;
    for (LIST_NODE* n = g_delete_notices.next; n != &g_delete_notices; n = n->next) {
        if (n->element != reinterpret_cast<void*>(notice)) continue;
        // Returning straight after the erase matters: the loop must not step on from a node that
        // has left the list. A duplicate cannot follow, since registration refuses it.
        list_erase(&g_delete_notices, n);
        return 1;
    }
    return -1;
}

// A null table restores kModules and ignores count. Call it while no modules are running, because
// stop_modules counts back through whichever table is set at that moment.
void tm_set_module_table_for_test(const TM_MODULE* table, u32 count) {
    g_modules = table != nullptr ? table : kModules;
    g_module_count = table != nullptr ? count : sizeof(kModules) / sizeof(kModules[0]);
}

// Lets a test reach the wrap quickly: after 0xFFFFFFFE the next task gets 0xFFFFFFFF and the one
// after it gets 1.
void tm_set_last_task_id_for_test(u32 id) {
    if (g_tm != nullptr) g_tm->last_task_id = id;
}

namespace {

void clear_delete_notices() {
    // A zeroed head has no nodes and must not be cleared, so it goes straight to list_init. After
    // this call the list is empty and ready to walk in both cases.
    if (g_delete_notices.next != nullptr) list_clear(&g_delete_notices);
    list_init(&g_delete_notices);
}

int start_modules() {
    g_modules_started = 0;
    for (u32 i = 0; i < g_module_count; ++i) {
        int ret = g_modules[i].init();
        if (ret != SUCCESS) {
            write_urgent_to_file("tm_init:%s failed, ret=%d", g_modules[i].name, yb_pass_up(ret));
            // Stops the modules before the failed one, not the failed one itself, which has to
            // clean up within its own init. If the entry at index 3 fails, entries 2, 1 and 0 are
            // stopped in that order.
            stop_modules(i);
            return yb_pass_up(ret);
        }
        g_modules_started = i + 1;
    }
    return SUCCESS;
}

// Stops the first `count` modules, last first.
void stop_modules(u32 count) {
    for (u32 i = count; i > 0; --i)
        if (g_modules[i - 1].uninit != nullptr) g_modules[i - 1].uninit();
    g_modules_started = 0;
}

// Stops at the first setting that cannot be read, and the error makes init_task_manager give up.
// The values set until then do no harm, because that record is freed.
int read_settings(TASK_MANAGER* tm) {
    // As a low word -1 is 0xFFFFFFFF, which together with the kept high word gives the largest
    // u64, so in effect no limit. A setting of 100 gives 0xFFFFFFFF00000064.
    int max_size = -1;
    int ret = settings_get_int_item("system.max_download_filesize", &max_size);
    if (ret != SUCCESS) return ret;
    // Only the low word comes from the setting; the high word stays all ones.
    tm->max_file_size = (tm->max_file_size & 0xFFFFFFFF00000000ULL) | static_cast<u32>(max_size);
    int min_size = 0;
    ret = settings_get_int_item("system.min_download_filesize", &min_size);
    if (ret != SUCCESS) return ret;
    tm->min_file_size = static_cast<u32>(min_size);
    int max_tasks = TM_DEFAULT_MAX_TASKS;
    ret = settings_get_int_item("system.max_tasks", &max_tasks);
    if (ret != SUCCESS) return ret;
    // Compared unsigned, so a negative value is clamped too.
    tm->max_tasks = static_cast<u32>(max_tasks) > TM_MAX_TASKS_LIMIT ? static_cast<u32>(TM_MAX_TASKS_LIMIT) : static_cast<u32>(max_tasks);
    int retries = 2;
    ret = settings_get_int_item("res_query.max_query_shub_retry_count", &retries);
    if (ret != SUCCESS) return ret;
    tm->hub_retry_count = static_cast<u32>(retries);
    return SUCCESS;
}

// The password stays in memory: the settings file is plain text on a shared partition.
int store_proxy(TASK_MANAGER* tm, const KX_PROXY_PARAM* proxy) {
    // One byte longer than the source fields and zeroed, so a host or user name that fills its
    // whole field still ends with a terminator before it goes to the settings.
    char host[sizeof(proxy->host) + 1] = {};
    char user[sizeof(proxy->user) + 1] = {};
    yb_strncpy(host, proxy->host, sizeof(proxy->host));
    yb_strncpy(user, proxy->user, sizeof(proxy->user));
    int ret = settings_set_int_item("proxy.type", static_cast<int>(proxy->type));
    if (ret == SUCCESS) ret = settings_set_str_item("proxy.host", host);
    if (ret == SUCCESS) ret = settings_set_int_item("proxy.port", static_cast<int>(proxy->port));
    if (ret == SUCCESS) ret = settings_set_str_item("proxy.user", user);
    // Copies at most one byte less than the field holds; the record was zeroed beforehand, so the
    // last byte stays a terminator.
    yb_strncpy(tm->proxy_password, proxy->password, sizeof(tm->proxy_password) - 1);
    return ret;
}

// Looks a task up by id, clearing *out first so that a failed lookup leaves null there. An empty
// list answers KX_ERR_NO_TASK and an unknown id KX_ERR_TASK_NOT_FOUND. The node is optional;
// tm_delete_task asks for it to erase the entry without a second search.
int find_task(u32 id, TASK** out, LIST_NODE** out_node) {
    *out = nullptr;
    if (g_tm == nullptr) return -1;
    if (g_tm->task_count == 0) return KX_ERR_NO_TASK;
    for (LIST_NODE* n = g_tm->task_list.next; n != &g_tm->task_list; n = n->next) {
        auto* task = static_cast<TASK*>(n->element);
        // An id of 0 matches nothing, not even a listed task whose own id is 0. next_task_id does
        // not hand out 0.
        if (id == 0 || task->task_id != id) continue;
        *out = task;
        if (out_node != nullptr) *out_node = n;
        return SUCCESS;
    }
    return KX_ERR_TASK_NOT_FOUND;
}

// Null for a kind outside the table or one nobody registered, so callers test the table as well as
// the single operation before calling.
const TM_TASK_KIND_OPS* kind_ops(const TASK* task) {
    return task->kind < TASK_KIND_COUNT ? g_kind_ops[task->kind] : nullptr;
}

// Runs one kind operation (when the kind has it) on each running or play-complete task, in list order.
void each_running_task(int (*TM_TASK_KIND_OPS::*operation)(TASK*)) {
    for (LIST_NODE* n = g_tm->task_list.next; n != &g_tm->task_list; n = n->next) {
        auto* task = static_cast<TASK*>(n->element);
        if (task->state != TASK_STATE_RUNNING && task->state != TASK_STATE_PLAY_COMPLETE) continue;
        const TM_TASK_KIND_OPS* ops = kind_ops(task);
        if (ops != nullptr && ops->*operation != nullptr) (ops->*operation)(task);
    }
}

// True at the first task in list order (P2SP tasks only when asked so) whose kind answers 1.
template <typename Key>
bool any_task_answers(int (*TM_TASK_KIND_OPS::*question)(TASK*, Key, int), Key key, int flag, bool p2sp_only) {
    if (g_tm == nullptr) return false;
    for (LIST_NODE* n = g_tm->task_list.next; n != &g_tm->task_list; n = n->next) {
        auto* task = static_cast<TASK*>(n->element);
        // The CID and URL lookups ask for this filter, while the GCID lookup puts its question to
        // each kind that has the operation.
        if (p2sp_only && task->kind != TASK_KIND_P2SP) continue;
        const TM_TASK_KIND_OPS* ops = kind_ops(task);
        // Just the value 1 counts as yes. An error code from the kind is read as no and the search
        // goes on.
        if (ops != nullptr && ops->*question != nullptr && (ops->*question)(task, key, flag) == 1) return true;
    }
    return false;
}

// Callers must have seen the slot empty, since an earlier record would be overwritten here and its
// caller left waiting. The result starts as SUCCESS and is replaced when the operation fails.
void park(SYNC_CALL_PARAM* record) {
    write_urgent_to_file("g_pTask_manager->_p_sevent_handle=%d, rval=%d",
                         static_cast<int>(reinterpret_cast<uintptr_t>(g_tm->parked)),
                         static_cast<int>(reinterpret_cast<uintptr_t>(record)));
    write_urgent_to_file("set global task ret=%d", SUCCESS);
    g_tm->parked = record;
    record->result = SUCCESS;
}

// The result must be written before the signal, because the waiting caller may read the record as
// soon as it wakes. For the same reason a handler returns straight after this and does not touch
// the record again.
void finish(SYNC_CALL_PARAM* record, int result) {
    record->result = result;
    tm_signal_call(record);
}

// Counts up from 1 and goes from 0xFFFFFFFF back to 1, skipping 0, which find_task treats as no
// id.
u32 next_task_id() {
    g_tm->last_task_id = g_tm->last_task_id == 0xFFFFFFFFu ? 1 : g_tm->last_task_id + 1;
    return g_tm->last_task_id;
}

// The caller of a parked create or delete would otherwise wait for a notice that never comes.
void release_parked_record() {
    // The caller wakes with the result stored earlier: SUCCESS for a pending delete, the kind's
    // error for a failed create.
    SYNC_CALL_PARAM* parked = g_tm->parked;
    g_tm->parked = nullptr;
    if (parked != nullptr) tm_signal_call(parked);
}

}  // namespace
