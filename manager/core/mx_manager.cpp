// Manager API, the manager thread's body and loop, and the version texts.

#include "manager/core/mx_manager.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "async/async_errors.h"
#include "manager/core/disk_detector.h"
#include "manager/core/mx_control_hooks.h"
#include "manager/core/mx_engine_api.h"
#include "manager/core/mx_network_monitor.h"
#include "manager/core/mx_scheduler.h"
#include "manager/core/mx_start.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/os_init.h"
#include "platform/thread.h"

namespace {

constexpr char kManagerVersion[] = "1.5.1";
constexpr char kVersionJoin[] = " -- ";
constexpr char kLogConfPath[] = "../cfg/log.conf";
constexpr int kPassWaits = 5;         // reactor waits per loop pass
constexpr int kPassWaitMs = 100;
constexpr u32 kVersionComponent = 15;  // characters read of one version component

// Manager API state: the thread that calls the API.
bool g_started = false;
bool g_platform = false;
std::atomic<FILE*> g_verbose{nullptr};
std::atomic<int> g_critical_error{0};

// Manager thread.
THREAD_STATUS g_status{THREAD_STARTING};
u32 g_thread_id = 0;
bool g_joinable = false;  // the starter's view: a thread was created and not joined yet
MX_THREAD_HANDLER g_init = nullptr;
MX_THREAD_HANDLER g_uninit = nullptr;
void* g_init_argument = nullptr;
void* g_uninit_argument = nullptr;
int g_exit_code = 0;
MX_REACTOR* g_reactor = nullptr;
MX_TIMER_CONTAINER* g_timers = nullptr;
MX_THREAD_HOOK g_ready_hook = nullptr;
MX_THREAD_HOOK g_leaving_hook = nullptr;
void* g_hook_argument = nullptr;

// The start-up result handed from the manager thread to the starter.
pthread_mutex_t g_init_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_init_done_cond = PTHREAD_COND_INITIALIZER;
bool g_init_done = false;
int g_init_result = 0;

void publish_init_result(int result) {
    pthread_mutex_lock(&g_init_lock);
    g_init_result = result;
    g_init_done = true;
    pthread_cond_broadcast(&g_init_done_cond);
    pthread_mutex_unlock(&g_init_lock);
}

void* mx_thread(void* argument);
void run_manager();
bool read_component(const char* text, const char** next, int* value);

}  // namespace

// ---- manager API ----

int kxm_init(const char* config_dir) {
    if (mx_is_kx_version_ok() == 0) return MX_ERR_ENGINE_TOO_OLD;
    int ret = ikx_init(nullptr);
    if (ret != SUCCESS) return yb_pass_up(ret);
    if (config_dir != nullptr && config_dir[0] != '\0') return ERR_INVALID_ARGUMENT;
    ret = kx_os_init(kLogConfPath);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // The flag stays set on the failures below: the engine still runs on the platform layer, so
    // only kxm_uninit, after stopping the engine, may take it down.
    g_platform = true;
    mx_set_critical_error(0);
    ret = mx_thread_start(mx_init, nullptr, mx_uninit, nullptr);
    if (ret != SUCCESS) return ret;
    ret = mx_thread_wait_init();
    if (ret != SUCCESS) {
        mx_thread_stop();
        return yb_pass_up(ret);
    }
    g_started = true;
    return SUCCESS;
}

int kxm_uninit(void) {
    if (g_started) {
        mx_thread_stop();
        g_started = false;
    }
    mx_engine_table()->kx_stop_http_server();
    mx_force_stop_kx();
    if (g_platform) {
        kx_os_uninit();
        g_platform = false;
    }
    return SUCCESS;
}

int kxm_set_verbose(int flag) {
    FILE* none = nullptr;
    if (flag != 0) g_verbose.compare_exchange_strong(none, stdout);
    return SUCCESS;
}

int kxm_set_verbose_file(FILE* stream) {
    if (stream != nullptr) g_verbose.store(stream);
    return SUCCESS;
}

FILE* mx_verbose_stream(void) {
    return g_verbose.load();
}

int mx_verbose_printf(const char* format, ...) {
    FILE* stream = g_verbose.load();
    if (stream == nullptr) return SUCCESS;
    va_list args;
    va_start(args, format);
    vfprintf(stream, format, args);
    va_end(args);
    fputc('\n', stream);
    fflush(stream);
    return SUCCESS;
}

// ---- command line ----

MX_COMMAND_LINE mx_parse_command_line(int argc, char** argv) {
    MX_COMMAND_LINE line{0, 0};
    if (argc < 2 || argv[1] == nullptr) return line;
    const char* first = argv[1];
    line.help = strcmp(first, "-h") == 0 || strcmp(first, "--help") == 0;
    line.verbose = strcmp(first, "-v") == 0 || strcmp(first, "--verbose") == 0;
    return line;
}

int mx_print_usage(const char* argv0, FILE* out) {
    const char* name = argv0 != nullptr ? argv0 : "kxm";
    if (const char* slash = strrchr(name, '/')) name = slash + 1;
    fprintf(out, "usage: %s [--verbose | -v]\n", name);
    return SUCCESS;
}

// ---- manager thread ----

int mx_thread_start(MX_THREAD_HANDLER init, void* init_argument, MX_THREAD_HANDLER uninit,
                    void* uninit_argument) {
    const int status = g_status.load();
    if (status != THREAD_STARTING && status != THREAD_FINISHED) return KX_ERR_ALREADY_INIT;
    if (g_joinable) yb_finish_task(g_thread_id);  // a thread that finished by itself
    g_joinable = false;
    g_init = init;
    g_init_argument = init_argument;
    g_uninit = uninit;
    g_uninit_argument = uninit_argument;
    pthread_mutex_lock(&g_init_lock);
    g_init_done = false;
    pthread_mutex_unlock(&g_init_lock);
    g_status.store(THREAD_RUNNING);
    const int ret = yb_create_task(mx_thread, MX_THREAD_STACK_SIZE, nullptr, &g_thread_id);
    if (ret != SUCCESS) {
        g_status.store(THREAD_FINISHED);
        return yb_pass_up(ret);
    }
    g_joinable = true;
    return SUCCESS;
}

int mx_thread_wait_init(void) {
    pthread_mutex_lock(&g_init_lock);
    while (!g_init_done) pthread_cond_wait(&g_init_done_cond, &g_init_lock);
    const int result = g_init_result;
    pthread_mutex_unlock(&g_init_lock);
    return result;
}

int mx_thread_stop(void) {
    if (!g_joinable) return SUCCESS;
    // Only a running thread is asked; one that ended by itself must keep its "finished".
    int running = THREAD_RUNNING;
    g_status.compare_exchange_strong(running, THREAD_STOP_REQUESTED);
    wait_thread(&g_status, 0);
    yb_finish_task(g_thread_id);
    g_joinable = false;
    return SUCCESS;
}

MX_REACTOR* mx_get_reactor(void) {
    return g_reactor;
}

MX_TIMER_CONTAINER* mx_get_timer_container(void) {
    return g_timers;
}

int __mx_add_one_timer(MX_TIMER_CALLBACK callback, void* argument, u32 seconds, const char* /*caller*/) {
    if (g_timers == nullptr) return MX_ERR_NO_TIMER;
    return __mx_add_timer(g_timers, callback, argument, seconds);
}

int __mx_del_one_timer(i32 slot, const char* caller, int line) {
    if (g_timers == nullptr || slot < 0 || slot >= g_timers->capacity) return SUCCESS;
    return __mx_del_timer(g_timers, slot, caller, line);
}

void mx_thread_set_test_hooks(MX_THREAD_HOOK ready, MX_THREAD_HOOK leaving, void* argument) {
    g_ready_hook = ready;
    g_leaving_hook = leaving;
    g_hook_argument = argument;
}

// ---- versions and the critical error ----

int mx_is_kx_version_ok(void) {
    const char* text = ikx_get_version();
    if (text == nullptr) return 0;
    int major = 0;
    int minor = 0;
    int patch = 0;
    if (!read_component(text, &text, &major) || major <= 0) return 0;
    if (major >= 2) return 1;
    if (!read_component(text, &text, &minor) || minor <= 2) return 0;
    if (minor >= 4) return 1;
    if (!read_component(text, &text, &patch)) return 0;
    return patch > 2 ? 1 : 0;
}

int mx_get_version(char* buffer, u32 size) {
    if (buffer == nullptr || size == 0) return ERR_INVALID_ARGUMENT;
    snprintf(buffer, size, "%s", kManagerVersion);
    const char* engine = ikx_get_version();
    if (engine == nullptr) return SUCCESS;
    if (strlen(kManagerVersion) + strlen(kVersionJoin) + strlen(engine) < size) {
        snprintf(buffer, size, "%s%s%s", kManagerVersion, kVersionJoin, engine);
    }
    return SUCCESS;
}

int mx_set_critical_error(int code) {
    g_critical_error.store(code);
    return SUCCESS;
}

int mx_get_critical_error(void) {
    return g_critical_error.load();
}

namespace {

void* mx_thread(void* /*argument*/) {
    yb_ignore_signal();
    running_logger("mx_thread begin");
    g_reactor = mx_reactor_create(MX_REACTOR_SLOTS);
    g_timers = mx_create_timer_container(MX_TIMER_SLOTS);
    disk_detector_init();
    mx_network_monitor_init();

    const int ret = g_init(g_init_argument);
    if (ret == SUCCESS) {
        run_manager();
    } else {
        g_exit_code = ret;
        running_logger("mx_thread: start-up failed: %d", ret);
        publish_init_result(ret);
    }

    g_status.store(THREAD_STOPPING);
    mx_call_hook(mx_control_hooks()->mx_reporter_uninit);
    disk_detector_uninit();
    g_uninit(g_uninit_argument);
    mx_network_monitor_uninit();
    mx_reactor_release_all(g_reactor);
    mx_reactor_destroy(g_reactor);
    mx_destroy_timer_container(g_timers);
    g_reactor = nullptr;
    g_timers = nullptr;
    finished_thread(&g_status);
    return nullptr;
}

// The disk detector's first pass, then the start of the control side, then the loop: five reactor
// waits of up to 100 ms, each followed by the scheduler's prompt step (starts and ends that should
// not wait for the tick), then the due timers, the disk detector, the network probe and the tick,
// while no stop is asked. The disks are known before the first command comes: a download folder
// named by its drive letter cannot be mapped before.
void run_manager() {
    const MX_CONTROL_HOOKS* hooks = mx_control_hooks();
    disk_detector_routine();
    mx_call_hook(hooks->lc_start);
    if (mx_call_hook(hooks->mx_reporter_init) == SUCCESS) mx_call_hook(hooks->mx_start_report);
    mx_call_hook(hooks->rc_query_server_addr);
    if (g_ready_hook != nullptr) g_ready_hook(g_hook_argument);
    publish_init_result(SUCCESS);

    for (;;) {
        bool stop = false;
        for (int i = 0; i < kPassWaits && !stop; ++i) {
            stop = g_status.load() != THREAD_RUNNING;
            if (!stop) mx_reactor_handle_events(g_reactor, kPassWaitMs);
            if (!stop && !mx_scheduler_is_held()) mx_scheduler_prompt();
        }
        if (stop) break;
        mx_timer_container_handle_events(g_timers);
        disk_detector_routine();
        mx_network_monitor_routine();
        if (!mx_scheduler_is_held()) mx_scheduler();
    }
    // After the last event pass: what the port still holds is released directly.
    mx_call_hook(hooks->lc_stop);
    if (g_leaving_hook != nullptr) g_leaving_hook(g_hook_argument);
}

// Reads the decimal component at the start of text, which must end with a '.'; *next is the text
// after that '.'.
bool read_component(const char* text, const char** next, int* value) {
    const char* dot = strchr(text, '.');
    if (dot == nullptr) return false;
    char digits[kVersionComponent + 1] = {};
    size_t length = static_cast<size_t>(dot - text);
    if (length > kVersionComponent) length = kVersionComponent;
    memcpy(digits, text, length);
    *value = atoi(digits);
    *next = dot + 1;
    return true;
}

}  // namespace
