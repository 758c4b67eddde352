// The engine's two clocks: a millisecond tick clock for timeouts, speeds and ages (yb_time_ms,
// 10-ms steps at 100 ticks per second, wrapping at 2^32) and wall-clock seconds (yb_time).
// Every comparison of yb_time_ms values must be wrap-safe: use yb_time_elapsed / yb_time_before.
// All functions may be called from any thread.
#pragma once

#include "platform/types.h"

// Broken-down local time.
typedef struct TIME_INFO {
    u32 second;
    u32 minute;
    u32 hour;
    u32 day;      // 1-31
    u32 month;    // 0-11
    u32 year;     // full, such as 2012
    u32 weekday;  // 0 Sunday
    u32 yearday;  // 0-365
} TIME_INFO;

// Reads the system's clock ticks per second; a value other than 0 and -1 replaces the default 100.
int test_cpu_frq(void);
// Milliseconds since the first call in the process (that call yields 0).
int yb_time_ms(u32* out_ms);
// Seconds since 1970; errno when the clock cannot be read (out then holds -1).
int yb_time(u32* out_seconds);
// 1 when out is null, seconds is -1 or the conversion fails (out cleared); else 0.
int yb_localtime(u32 seconds, TIME_INFO* out);
// The same for now: 0 when out is null, 1 when the clock cannot be read, 0 otherwise.
int yb_local_time(TIME_INFO* out);
// "year-month-day hour:minute:second" in local time, no zero padding; a per-thread buffer.
const char* time_int_to_str(u32 seconds);
// Inverse of time_int_to_str for zero-padded fixed positions; -1 when not representable.
int time_str_to_int(const char* text);

// Wrap-safe arithmetic on yb_time_ms values.
static inline u32 yb_time_elapsed(u32 since, u32 now) { return now - since; }
static inline bool yb_time_before(u32 a, u32 b) { return static_cast<i32>(a - b) < 0; }

// Test seam: replaces the tick source (null restores times()) and the ticks per second, and
// forgets the millisecond base so the next yb_time_ms call takes a new one.
void yb_clock_reset_for_test(u32 (*tick_source)(void), u32 ticks_per_second);
