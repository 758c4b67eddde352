// The system's plain logs: the running log, the urgent log "de_urgent_file.txt" for critical events,
// and console lines. No log levels: each call site decides to log. Outside text is always passed
// as an argument of "%s", never as the format.
#pragma once

#include <stdarg.h>

#include "platform/types.h"

#define YB_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))

enum { URGENT_LOG_PATH_SIZE = 1024 };

// Sets the urgent-log path from the platform start-up path: its directory ("./" when it has none)
// plus "de_urgent_file.txt". Returns 0.
int set_urgent_file_path(const char* path);
// The urgent-log file path, empty before start-up.
const char* yb_urgent_file_path(void);

// Appends one urgent-log entry; -1 before start-up, else 0 or the open error.
int write_urgent_to_file(const char* format, ...) YB_PRINTF_LIKE(1, 2);
int write_urgent_to_file_impl(const char* format, va_list args);
