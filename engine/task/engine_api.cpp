// Engine API frame: kx_init/kx_uninit on the thread that owns the engine, and the synchronous call
// that carries a handler from any other thread onto the engine thread and waits for its result.
// The flags here are written only at start and stop and read by every caller.
#include "engine/task/engine_api.h"

#include <atomic>

#include "async/async_errors.h"
#include "async/dns_reactor.h"
#include "async/engine_loop.h"
#include "async/fs_reactor.h"
#include "async/socket_reactor.h"
#include "engine/data/engine_errors.h"
#include "engine/task/task_manager.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/net_info.h"
#include "platform/os_init.h"
#include "platform/string_util.h"
#include "platform/thread.h"

namespace {

// The engine thread brings up the socket, file and lookup reactors through these entries.
int install_reactors() {
    int ret = asyn_frame_set_reactor(ASYN_REACTOR_SOCKET, socket_reactor_ops());
    if (ret == SUCCESS) ret = asyn_frame_set_reactor(ASYN_REACTOR_FILE, fs_reactor_ops());
    if (ret == SUCCESS) ret = asyn_frame_set_reactor(ASYN_REACTOR_LOOKUP, dns_reactor_ops());
    return yb_pass_up(ret);
}

enum {
    KX_LOG_CONF_PATH_SIZE = 255,
    KX_CLEAR_TASKS_MAX = 16,
};

const char kDefaultLogConfPath[] = "../cfg/log.conf";

std::atomic<u32> g_already_init{0};
u32 g_platform_started_here = 0;  // only the engine's owner thread touches it
char g_log_conf_path[KX_LOG_CONF_PATH_SIZE];
std::atomic<TASK_LOCK*> g_post_lock{nullptr};
const KX_PROXY_PARAM* g_start_proxy = nullptr;  // valid while kx_init waits for the start-up

int engine_start(u32);
int engine_stop(u32);
bool on_engine_thread();
void run_posted(void* argument);
void release_posted(void* argument);
void release_unblocked(void* argument);
int post_and_wait(SYNC_CALL_PARAM* record, SEVENT* event, i32* result);
int sync_call(SYNC_CALL_HANDLER handler, SYNC_CALL_PARAM* record);

}  // namespace

// ---- start and stop ----

int kx_init(const KX_PROXY_PARAM* proxy) {
    if (g_already_init.load(std::memory_order_acquire) != 0) return KX_ERR_ALREADY_INIT;
    test_cpu_frq();
    g_platform_started_here = 0;
    if (!kx_os_is_initialized()) {
        if (g_log_conf_path[0] == '\0') yb_strncpy(g_log_conf_path, kDefaultLogConfPath, KX_LOG_CONF_PATH_SIZE - 1);
        int ret = kx_os_init(g_log_conf_path);
        if (ret != SUCCESS) return yb_pass_up(ret);
        g_platform_started_here = 1;
    }
    set_critical_error(0);
    int ret = install_reactors();
    if (ret != SUCCESS) return ret;
    g_start_proxy = proxy;
    ret = start_asyn_frame(engine_start, 0, engine_stop, 0);
    g_start_proxy = nullptr;
    // On a failed start-up the engine thread runs on with the critical error set; kx_uninit stops
    // it and only then takes the platform down, which the thread still uses.
    if (ret == SUCCESS || ret == KX_ERR_ALREADY_INIT) g_already_init.store(1, std::memory_order_release);
    return yb_pass_up(ret);
}

int kx_uninit(void) {
    if (g_already_init.load(std::memory_order_acquire) == 0 && !is_asyn_frame_running()) return -1;
    kx_clear_tasks();
    int ret = stop_asyn_frame();
    tm_force_close_resource();
    tm_uninit_post_msg();
    if (g_platform_started_here) {
        kx_os_uninit();
        g_platform_started_here = 0;
    }
    set_critical_error(0);
    g_already_init.store(0, std::memory_order_release);
    return ret;
}

int kx_clear_tasks(void) {
    u32 ids[KX_CLEAR_TASKS_MAX] = {};
    u32 count = KX_CLEAR_TASKS_MAX;
    TM_TASK_IDS_PARAM list{};
    list.count = &count;
    list.ids = ids;
    if (sync_call(tm_get_all_task_id, &list.call) == SUCCESS) {
        for (u32 i = KX_CLEAR_TASKS_MAX; i > 0; --i) {
            u32 id = ids[i - 1];
            if (id == 0) continue;
            if (!kx_check_running()) {
                write_urgent_to_file("kx_stop_task:critical error");
                continue;
            }
            TM_TASK_ID_PARAM stop{};
            stop.task_id = id;
            sync_call(tm_stop_task, &stop.call);
            write_urgent_to_file("delete_task,task_id=%u", id);
            TM_TASK_ID_PARAM remove{};
            remove.task_id = id;
            sync_call(tm_delete_task, &remove.call);
        }
    }
    SYNC_CALL_PARAM close{};
    sync_call(tm_close_upload_pipes, &close);
    SYNC_CALL_PARAM clear{};
    return sync_call(tm_http_clear, &clear);
}

int kx_check_running(void) {
    return g_already_init.load(std::memory_order_acquire) != 0 && is_asyn_frame_running() ? 1 : 0;
}

int kx_check_critical_error(void) {
    if (g_already_init.load(std::memory_order_acquire) == 0) return 0;
    if (!yb_is_net_ok()) return KX_ERR_NO_NETWORK;
    return get_critical_error();
}

int kx_set_log_conf_path(const char* path) {
    if (g_already_init.load(std::memory_order_acquire) != 0) return -1;
    yb_memset(g_log_conf_path, 0, sizeof(g_log_conf_path));
    yb_strncpy(g_log_conf_path, path, KX_LOG_CONF_PATH_SIZE - 1);
    return SUCCESS;
}

int kx_call_precheck(void) {
    if (g_already_init.load(std::memory_order_acquire) == 0) return -1;
    return yb_pass_up(get_critical_error());
}

int kx_call_precheck_unmapped(void) {
    if (g_already_init.load(std::memory_order_acquire) == 0) return -1;
    return get_critical_error();
}

// ---- posting onto the engine thread ----

int tm_post_function(SYNC_CALL_HANDLER handler, SYNC_CALL_PARAM* record, SEVENT* event, i32* result) {
    record->handler = handler;
    if (on_engine_thread()) {
        // The handler's last act signals the event, so the event must exist even though nobody waits.
        int ret = init_simple_event(event);
        if (ret != SUCCESS) return ret;
        handler(record);
        tm_forget_parked_record(record);  // this caller cannot wait for a close notice
        uninit_simple_event(event);
        return yb_pass_up(*result);
    }
    TASK_LOCK* lock = g_post_lock.load(std::memory_order_acquire);
    if (lock == nullptr) return -1;
    TaskLockGuard guard(lock);
    return post_and_wait(record, event, result);
}

int tm_try_post_function(SYNC_CALL_HANDLER handler, SYNC_CALL_PARAM* record, SEVENT* event, i32* result) {
    record->handler = handler;
    if (on_engine_thread()) return tm_post_function(handler, record, event, result);
    TASK_LOCK* lock = g_post_lock.load(std::memory_order_acquire);
    if (lock == nullptr) return -1;
    int ret = yb_task_trylock(lock);
    if (ret != SUCCESS) {
        write_urgent_to_file("tm_try_post_function:ret_val=%d", ret);
        *result = ret;
        return ret;
    }
    ret = post_and_wait(record, event, result);
    yb_task_unlock(lock);
    return ret;
}

int tm_post_function_unblock(SYNC_CALL_HANDLER handler, SYNC_CALL_PARAM* record, i32* result) {
    record->handler = handler;
    int ret = post_message_from_other_thread_with_release(run_posted, record, release_unblocked);
    if (ret != SUCCESS) return yb_pass_up(ret);
    *result = SUCCESS;
    return SUCCESS;
}

int tm_init_post_msg(void) {
    if (g_post_lock.load(std::memory_order_acquire) != nullptr) return SUCCESS;
    TASK_LOCK* lock = nullptr;
    int ret = init_post_msg(&lock);
    if (ret != SUCCESS) return yb_pass_up(ret);
    g_post_lock.store(lock, std::memory_order_release);
    return SUCCESS;
}

int tm_uninit_post_msg(void) { return uninit_post_msg(g_post_lock.exchange(nullptr, std::memory_order_acq_rel)); }

int tm_signal_call(SYNC_CALL_PARAM* record) { return signal_sevent_handle(&record->event); }

void tm_finish_call(SYNC_CALL_PARAM* record, int result) {
    record->result = result;
    tm_signal_call(record);
}

int tm_post_call(SYNC_CALL_HANDLER handler, SYNC_CALL_PARAM* record) { return sync_call(handler, record); }

namespace {

int engine_start(u32) { return tm_init(g_start_proxy); }
int engine_stop(u32) { return tm_uninit(); }

// The engine thread's id from the loop itself: it is known from the thread's first step to its
// last, so a call from a module's start or stop also runs inline instead of waiting for itself.
bool on_engine_thread() { return yb_is_target_thread(asyn_frame_thread_id()) != 0; }

void run_posted(void* argument) {
    auto* record = static_cast<SYNC_CALL_PARAM*>(argument);
    record->handler(record);
}

// The engine loop ended before the handler ran: the waiting caller is let go with an error.
void release_posted(void* argument) {
    auto* record = static_cast<SYNC_CALL_PARAM*>(argument);
    int critical = get_critical_error();
    record->result = critical != 0 ? yb_pass_up(critical) : ASYN_ERR_ENGINE_STOPPED;
    tm_signal_call(record);
}

void release_unblocked(void* argument) { yb_free(argument); }

// Under the post lock.
int post_and_wait(SYNC_CALL_PARAM* record, SEVENT* event, i32* result) {
    int ret = init_simple_event(event);
    if (ret != SUCCESS) return ret;
    ret = post_message_from_other_thread_with_release(run_posted, record, release_posted);
    if (ret == SUCCESS) ret = wait_sevent_handle(event);
    int destroyed = uninit_simple_event(event);
    if (ret != SUCCESS) return yb_pass_up(ret);
    if (destroyed != SUCCESS) return destroyed;
    return yb_pass_up(*result);
}

int sync_call(SYNC_CALL_HANDLER handler, SYNC_CALL_PARAM* record) {
    return tm_post_function(handler, record, &record->event, &record->result);
}

}  // namespace
