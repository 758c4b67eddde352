// The system's plain logs, written from every thread:
// - the running log "running.log" in /tmp/quillon: start-up and manager events, rotated once per
//   process to "backup_running.log" at its first use, and silent once it reaches 2 MiB;
// - the urgent log "de_urgent_file.txt" beside the platform start-up path: critical events, capped
//   at 1 MiB with one backup "backup_de_urgent_file.txt" (it sits on the configuration partition);
// - console lines on standard output.
// No log levels: each call site decides to log. The formats are checked by the compiler; outside
// text (URLs, names, peer messages) is always an argument of "%s", never the format.
#pragma once

#include <stdarg.h>

#include "platform/types.h"

#define YB_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))

enum {
    URGENT_LOG_PATH_SIZE = 1024,
    RUNNING_LOG_LIMIT = 0x200000,  // 2 MiB: later entries are dropped
    URGENT_LOG_LIMIT = 0x100000,   // 1 MiB: the file then becomes the backup
    LOG_ENTRY_SIZE = 1024,         // a running-log entry holds at most 1023 characters
};

// Appends one entry "\n[y-m-d h:m:s:ms][pid:N]: message" (C library formatting) and flushes it.
// The first call of the process makes sure the log folder is a real folder owned by this user
// (creating it when missing), rotates the old log and opens it empty; it never follows a symbolic
// link. 0, also when the entry is dropped at the limit; -1 when the log cannot be opened (the next
// call tries again).
int running_logger(const char* format, ...) YB_PRINTF_LIKE(1, 2);
// Closes the running log when it is open and returns the close result; otherwise returns value.
int close_running_log(int value);
// Test seam: the folder of the running log (null restores "/tmp/quillon"). Closes an open log, so
// the next entry rotates and opens it again as a new process would.
void running_log_set_dir_for_test(const char* dir);

// Sets the urgent-log path from the platform start-up path: its directory ("./" when it has none),
// cut so that "de_urgent_file.txt" always fits, plus that name. Returns 0.
int set_urgent_file_path(const char* path);
// The urgent-log file path, empty before start-up.
const char* yb_urgent_file_path(void);

// Appends one urgent-log entry "[y-m-d h:m:s:ms,tid:PID]: message\n". The message goes through the
// platform formatter (only its conversions work). -1 before start-up, else 0 or the open error.
// Entries of several threads do not interleave.
int write_urgent_to_file(const char* format, ...) YB_PRINTF_LIKE(1, 2);
int write_urgent_to_file_impl(const char* format, va_list args) YB_PRINTF_LIKE(1, 0);

// Writes "\n[yyyy-mm-dd hh:mm:ss:mmm]: message" to standard output (C library formatting, no
// flush); 0.
int logger_printf(const char* format, ...) YB_PRINTF_LIKE(1, 2);

// Stack-trace hook; does nothing; 0.
int print_strace_to_file(void);
