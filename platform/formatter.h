// The platform's own printf-style formatter, used for every protocol text, path, setting value and
// log line the engine builds. It knows only %d %u %x %X %s %ld %lu %lld %llu; any other '%'
// sequence is written as text without taking an argument (so "%02X" prints "%02X" and "%%d" prints
// '%' followed by a number). Hexadecimal is always upper case, without prefix or padding.
// Reentrant; any thread.
#pragma once

#include <stdarg.h>

#include "platform/log.h"
#include "platform/types.h"

// The compiler checks arguments as for printf: pass 64-bit values of %lld/%llu as long long /
// unsigned long long (u64 is unsigned long on 64-bit hosts), 32-bit values of %ld/%lu as long.

// Formats into buf of `size` bytes and returns the number of characters written, without the
// terminator; the text is always terminated. A %s argument that does not fit is cut to the room
// left; a number that does not fit keeps its lowest-order digits, and a negative number is left
// out when not even its sign, one digit and the terminator fit. A null %s writes nothing (its
// argument is taken). A size of 0 or less, or a null buf, writes nothing and returns 0.
int yb_vsnprintf(char* buf, int size, const char* format, va_list args) YB_PRINTF_LIKE(3, 0);
int yb_snprintf(char* buf, int size, const char* format, ...) YB_PRINTF_LIKE(3, 4);

// Formats at most 511 characters and writes them all to descriptor fd through yb_write (looping
// over short writes). Returns 0, the write's error, or EIO when a write makes no progress.
// yb_printf writes to descriptor 1.
int yb_vfprintf(int fd, const char* format, va_list args) YB_PRINTF_LIKE(2, 0);
int yb_fprintf(int fd, const char* format, ...) YB_PRINTF_LIKE(2, 3);
int yb_printf(const char* format, ...) YB_PRINTF_LIKE(1, 2);
