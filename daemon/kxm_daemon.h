// Watchdog daemon `kxm_daemon`: keeps one program (kxm) running, starts it again when it has
// gone, leaves the crash marker for its start report and switches it on or off at a request on
// a local control port. One thread; the program links nothing but the C library.
//
// The program is kxm_daemon.cpp alone. This header opens its pieces to the tests, which link the
// same file built without `main`; every function here runs on the daemon's one thread.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/types.h>

#include "platform/types.h"

enum {
    KXD_CONTROL_PORT = 9988,
    KXD_MAX_CONNECTIONS = 32,
    KXD_MESSAGE_MAX = 1023,       // bytes of one control message; the slot buffer has one more for the 0
    KXD_MAX_CHILD_ARGS = 12,      // further arguments handed to the program; more are dropped
    KXD_CHILD_ARGV_SIZE = KXD_MAX_CHILD_ARGS + 2,  // EXE, the arguments, the terminating null
    KXD_EXE_DIR_MAX = 511,
    KXD_NAME_COMPARED = 15,       // the kernel keeps 15 characters of a process name
    KXD_LOG_LIMIT = 0x800000,     // the log starts again empty once it grew past 8 MiB
    KXD_PATH_MAX = 512,
    KXD_LISTEN_IP_MAX = 64,
    KXD_STOP_WAIT_MS = 10000,     // the program's orderly stop after SIGTERM takes up to 5 s
};

// One accepted control connection; fd -1 marks a free slot. buffer stays zero-terminated.
struct kxd_connection {
    i32 fd;
    i32 count;
    char buffer[KXD_MESSAGE_MAX + 1];
};

// Process state (all of it global, as the daemon is one thread).
extern int g_enable_kxm;          // 1: keep the program running; 0: switched off
extern int g_kxm_pid;             // child started last, -1 when none is known
extern int g_crash_start;         // 0 until the program was first found absent
extern volatile int g_need_stop;  // set by the signal handler
extern int g_restart_server;      // the control port must be closed and opened again
extern int g_listen_socket;
extern int g_max_fd;
extern fd_set g_master_set;
extern fd_set g_working_set;
extern kxd_connection g_connect[KXD_MAX_CONNECTIONS];
extern FILE* g_log_file;
extern char g_log_file_path[KXD_PATH_MAX];
extern char g_redirect_file_path[KXD_PATH_MAX];

extern char g_exe_path[KXD_PATH_MAX];            // EXE as given
extern const char* g_exe_name;                   // its base name, the process name looked for
extern int g_running_pid;                        // the scan's cache: last process found by name
extern int g_stopped_on_purpose;                 // a switch-off stopped the program; its next start is no crash
extern int g_stop_wait_ms;                       // after SIGTERM, how long the program may take to end
extern char g_listen_ip[KXD_LISTEN_IP_MAX];      // "listen_ip" of the configuration file, empty when absent
extern char g_config_path[KXD_PATH_MAX];         // "../cfg/kxd.cfg" from the working folder
extern char g_runtime_dir[KXD_PATH_MAX];         // runtime folder, without a trailing '/'
extern char g_crash_marker_path[KXD_PATH_MAX];   // <runtime folder>/crashinfo

// Runtime folder from KXM_RUNTIME_DIR (default "/tmp/quillon", the folder kxm uses too) and the
// folder the detached daemon works in from KXM_DAEMON_WORK_DIR (default "/"); fills
// g_runtime_dir and g_crash_marker_path and returns the working folder.
const char* kxd_init_paths();

// One log line: time and process id, the formatted text, a newline; -1 when no log is open.
int _log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The text after the last '/' of a path (the path itself when it has none).
const char* kxd_base_name(const char* path);
// EXE's folder, up to and including its last '/', into out; empty when EXE has no '/'.
// -1 when the folder is longer than KXD_EXE_DIR_MAX characters.
int kxd_exe_dir(const char* exe, char* out, size_t out_size);
// The child's argument vector from the daemon's own: EXE (argv[1]), then argv[4] onwards, at most
// KXD_MAX_CHILD_ARGS of them, then a null. out has KXD_CHILD_ARGV_SIZE entries; returns the count
// before the null. The entries point into argv.
int kxd_build_child_argv(int argc, char** argv, char** out);

// The process name of one line of a /proc/<pid>/stat file into name (cut to name_size - 1), and
// its state letter into *state when given; -1 for a line of another shape.
int kxd_stat_name(const char* line, char* name, size_t name_size, char* state);
// 1 when a process name stands for the program name: the first KXD_NAME_COMPARED characters agree.
int kxd_name_matches(const char* process_name, const char* name);
// 1 when another live process than this one has the name.
int _has_another_instance(const char* name);
// 1 when a live process of the name runs; *pid_cache is checked first and keeps the one found.
int _is_process_running(const char* name, int* pid_cache);

// Applies one configuration line ("enable_kxm=1" on, any other value off); the line is cut at its
// first CR (else LF). Switching off stops the running program: SIGTERM, then a wait of up to
// g_stop_wait_ms for its orderly stop, then SIGKILL. 0 applied, -1 refused.
int _parse_config_item(char* line);
// Loads the configuration file: "enable_kxm" through _parse_config_item, "listen_ip" (file only).
int _read_config();
// Stores "enable_kxm=<0|1>\r\n", and the file's "listen_ip" line when it had one (mode 0644).
int _write_config();

// The control port: TCP 9988 on 127.0.0.1, or on the file's listen_ip. 0 or -1.
int _start_ctrl_msg_server();
// Closes the port and every control connection.
void _stop_ctrl_msg_server();
// One zero-timeout poll of the port and its connections, handling what is ready.
void _handle_ctrl_msg();
// Takes a free slot for an accepted connection and makes it non-blocking; the slot, or -1 when
// the connection was refused and closed.
int kxd_add_connection(int fd);

// Where a control message stands after `count` bytes.
enum kxd_message_state {
    KXD_MESSAGE_MORE,   // keep receiving
    KXD_MESSAGE_FULL,   // a whole POST: *body and *body_length give its body
    KXD_MESSAGE_DROP,   // no POST, or 1023 bytes without a whole one: close
};
kxd_message_state kxd_assess_message(const char* buffer, int count, const char** body, int* body_length);

// Creates the empty crash marker, unless it exists; only inside a real runtime folder owned by
// this user. 0 when the marker is there, -1 when it was skipped.
int kxd_leave_crash_marker();

// Handler for SIGINT and SIGTERM: notes the signal for the main loop, which logs it and stops.
void _signal_handler(int sig);

// The whole program: start-up, detaching, the main loop.
int kxd_main(int argc, char** argv);
