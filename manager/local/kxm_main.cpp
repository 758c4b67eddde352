// Entry of the kxm program: takes its runtime folder (one program per folder), prepares the
// configuration folder, installs the control side, starts the system with kxm_init and waits for
// SIGTERM or SIGINT (what the watchdog and Ctrl-C send), on which it runs the orderly stop
// (kxm_uninit) and ends. Main thread.

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "manager/core/mx_manager.h"
#include "manager/core/mx_runtime.h"
#include "manager/local/mc_control_side.h"
#include "platform/dir.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/log.h"

namespace {

constexpr char kConfigDir[] = "../cfg/";

// A missing folder is made; a failure ends the program with status 1.
void make_folder(const char* path) {
    if (yb_dir_exist(path)) return;
    const int ret = yb_mkdir(path);
    if (ret == SUCCESS) return;
    printf("yb_mkdir(%s): %d.\n", path, ret);
    _exit(1);
}

// The stop signals, blocked in every thread (the threads kxm_init starts inherit the mask), so that
// only the main thread's wait takes them.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Waits for a stop signal; a second one during the stop ends the process at once.
int wait_for_stop(const sigset_t& set) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return sig;
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing kxm creates is writable by others; files that must be private set their own mode.
    umask(022);
    const MX_COMMAND_LINE line = mx_parse_command_line(argc, argv);
    if (line.help) return mx_print_usage(argv[0], stdout);

    int ret = mx_prepare_runtime_dir();
    if (ret != SUCCESS) {
        printf("yb_mkdir(%s): %d.\n", mx_runtime_dir(), ret);
        return 1;
    }
    // Before the first log line: even the running log's rotation belongs to the folder's holder.
    int holder = 0;
    ret = mx_lock_runtime_dir(&holder);
    if (ret != SUCCESS) {
        if (ret == MX_ERR_RUNTIME_IN_USE) {
            fprintf(stderr, "kxm: another kxm (pid %d) runs on the runtime folder %s; not started.\n", holder,
                    mx_runtime_dir());
        } else {
            fprintf(stderr, "kxm: cannot lock the runtime folder (%s): %d; not started.\n", mx_runtime_lock_path(),
                    ret);
        }
        return 1;
    }
    if (mx_runtime_dir()[0] != '\0') running_log_set_dir_for_test(mx_runtime_dir());
    running_logger("main begin");
    make_folder(kConfigDir);
    if (line.verbose) kxm_set_verbose(1);

    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    mx_set_control_hooks(mc_control_side_hooks());
    const int init = kxm_init(nullptr);
    if (init != SUCCESS) {
        fprintf(stderr, "DO KXM INIT ERR:%d\n", init);
        _exit(-1);
    }
    printf("=================kxm_init success======================\n");
    fflush(stdout);

    const int sig = wait_for_stop(signals);
    running_logger("main: signal %d, stopping", sig);
    printf("kxm: signal %d, stopping\n", sig);
    fflush(stdout);
    kxm_uninit();
    printf("kxm: stopped\n");
    // Everything is saved and stopped; no static destructor may race a thread still unwinding.
    fflush(nullptr);
    _exit(0);
}
