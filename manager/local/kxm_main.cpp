// Entry of the kxm program: prepares the runtime and configuration folders, installs the control
// side, starts the system with kxm_init and sleeps; the process ends when it is killed (the
// watchdog sends SIGTERM).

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
constexpr unsigned kSleepSeconds = 10;

// A missing folder is made; a failure ends the program with status 1.
void make_folder(const char* path) {
    if (yb_dir_exist(path)) return;
    const int ret = yb_mkdir(path);
    if (ret == SUCCESS) return;
    printf("yb_mkdir(%s): %d.\n", path, ret);
    _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing kxm creates is writable by others; files that must be private set their own mode.
    umask(022);
    if (mx_runtime_dir()[0] != '\0') running_log_set_dir_for_test(mx_runtime_dir());
    running_logger("main begin");

    const MX_COMMAND_LINE line = mx_parse_command_line(argc, argv);
    if (line.help) return mx_print_usage(argv[0], stdout);

    const int ret = mx_prepare_runtime_dir();
    if (ret != SUCCESS) {
        printf("yb_mkdir(%s): %d.\n", mx_runtime_dir(), ret);
        return 1;
    }
    make_folder(kConfigDir);
    if (line.verbose) kxm_set_verbose(1);

    mx_set_control_hooks(mc_control_side_hooks());
    const int init = kxm_init(nullptr);
    if (init != SUCCESS) {
        fprintf(stderr, "DO KXM INIT ERR:%d\n", init);
        _exit(-1);
    }
    printf("=================kxm_init success======================\n");
    fflush(stdout);
    for (;;) sleep(kSleepSeconds);
}
