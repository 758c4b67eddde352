// The top of kxm: the manager API that starts and stops the whole system (kxm_*), the command line
// of the kxm program, and the manager thread that owns all manager state (reactor, timers,
// settings, and the modules started by mx_init). The API runs on the embedder's thread (kxm's main
// thread); the manager thread runs the rest.
#pragma once

#include <stdio.h>

#include "manager/core/mx_reactor.h"
#include "manager/core/mx_timer.h"
#include "platform/types.h"

enum {
    MX_ERR_ENGINE_TOO_OLD = 102401,
    MX_THREAD_STACK_SIZE = 0x40000,
    MX_VERSION_SIZE = 64,
};

// Starts the engine (ikx_init without a proxy), makes sure the platform layer is up, clears the
// critical-error word and starts the manager thread, then waits until the manager start-up
// (mx_init) has run there. `config_dir` must be null or empty. 0; 102401 when the engine is too
// old; the engine start's error (3672 while it runs); 1624 for a configuration folder (the engine
// stays started); the platform start's error; the manager thread start's error; mx_init's error
// (the manager thread has ended then). After a failure past the engine start the engine and the
// platform stay up until kxm_uninit, which stops them in that order.
int kxm_init(const char* config_dir);
// Stops the manager thread (it saves and stops its modules), then the engine, then the platform
// layer. 0.
int kxm_uninit(void);
// With a non-zero flag and no verbose stream yet, the verbose stream becomes standard output. 0.
int kxm_set_verbose(int flag);
// A non-null stream becomes the verbose stream. 0.
int kxm_set_verbose_file(FILE* stream);
// The verbose trace's stream, null when off. Any thread.
FILE* mx_verbose_stream(void);
// One line of the verbose trace (the line end is added) when the trace is on. 0. Any thread.
int mx_verbose_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Command line of kxm: only the first argument counts, spelled exactly.
typedef struct MX_COMMAND_LINE {
    int help;     // "-h" or "--help": print the usage line and leave
    int verbose;  // "-v" or "--verbose": verbose trace to standard output
} MX_COMMAND_LINE;
MX_COMMAND_LINE mx_parse_command_line(int argc, char** argv);
// The usage line, naming the program as argv[0] after its last '/'.
int mx_print_usage(const char* argv0, FILE* out);

// The manager thread's handlers: the first and last things it runs.
typedef int (*MX_THREAD_HANDLER)(void* argument);

// Starts the manager thread (stack 256 KiB) with the two handlers. 3672 unless the thread never
// ran or has finished; else the creation result (-1 for ERR_CODE_MINUS_ONE). Does not wait.
int mx_thread_start(MX_THREAD_HANDLER init, void* init_argument, MX_THREAD_HANDLER uninit,
                    void* uninit_argument);
// Waits until the init handler of the last start has returned and gives its result.
int mx_thread_wait_init(void);
// Asks a running manager thread to stop, waits up to 10 s for it to finish and joins it. 0.
int mx_thread_stop(void);
// The manager thread's reactor (100 slots) and timer container (40 slots); null while it does not
// run. Manager thread only.
MX_REACTOR* mx_get_reactor(void);
MX_TIMER_CONTAINER* mx_get_timer_container(void);
// Timers of the manager thread's container: the slot index or -4001. Manager thread only.
int __mx_add_one_timer(MX_TIMER_CALLBACK callback, void* argument, u32 seconds, const char* caller);
// 0 at once for a slot out of range; otherwise __mx_del_timer's result.
int __mx_del_one_timer(i32 slot, const char* caller, int line);

// 1 when the engine's version text (ikx_get_version) is later than 1.3.2: 1.3.3.0 and 1.12.2.0
// pass, 1.3.2.9 and 1.3.3 do not.
int mx_is_kx_version_ok(void);
// "1.5.1" cut to the buffer, followed by " -- " and the engine version when all of it fits. 0, or
// 1624 for no buffer.
int mx_get_version(char* buffer, u32 size);
// The critical-error word, cleared by kxm_init. Any thread.
int mx_set_critical_error(int code);
int mx_get_critical_error(void);

// Test seam: `ready` runs on the manager thread once start-up has succeeded, just before its loop;
// `leaving` runs there right after the loop ends. Set before kxm_init; nulls remove them.
typedef void (*MX_THREAD_HOOK)(void* argument);
void mx_thread_set_test_hooks(MX_THREAD_HOOK ready, MX_THREAD_HOOK leaving, void* argument);
