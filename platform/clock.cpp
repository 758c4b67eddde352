// Millisecond and wall clocks. The millisecond base is taken once, at the first call; two first
// calls racing store nearly the same base, which is harmless.

#include "platform/clock.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/errors.h"
#include "platform/formatter.h"

namespace {

// Supplies a millisecond counter that starts near 0 at its first use, the wall clock in seconds,
// and conversions between seconds, calendar fields and text. yb_time_ms subtracts a stored base
// from read_ticks and scales the difference by the tick rate, all held in atomics so that threads
// need no lock. The base is counted in ticks of the current rate, so test_cpu_frq belongs before
// the first yb_time_ms. The calendar functions use the process's local time zone.
std::atomic<u32> g_ticks_per_second{100};
std::atomic<u32> g_base{0};
std::atomic<bool> g_base_taken{false};
std::atomic<u32 (*)(void)> g_tick_source{nullptr};

u32 read_ticks(bool* ok) {
    if (auto source = g_tick_source.load(std::memory_order_acquire)) {
        *ok = true;
        return source();
    }
    // The monotonic clock counted in system ticks: the steps and the 32-bit wrap of a tick counter,
    // without a system call (the C library reads it from the vDSO; times() is a real call each time).
    struct timespec now;
    *ok = clock_gettime(CLOCK_MONOTONIC, &now) == 0;
    if (!*ok) return 0;
    u64 per_second = g_ticks_per_second.load(std::memory_order_relaxed);
    // At 100 ticks per second a tick is 10000000 ns, so 5.25 s reads as 500 + 25 = 525. The
    // fallback of 1 keeps the division below from dividing by zero.
    u64 ns_per_tick = per_second != 0 && per_second <= 1000000000u ? 1000000000u / per_second : 1;
    return static_cast<u32>(static_cast<u64>(now.tv_sec) * per_second + static_cast<u64>(now.tv_nsec) / ns_per_tick);
}

void fill_time_info(const struct tm& tm, TIME_INFO* out) {
    out->second = tm.tm_sec;
    out->minute = tm.tm_min;
    out->hour = tm.tm_hour;
    out->day = tm.tm_mday;
    // The month stays 0 to 11 as in struct tm, while the year is stored in full.
    out->month = tm.tm_mon;
    out->year = tm.tm_year + 1900;
    out->weekday = tm.tm_wday;
    out->yearday = tm.tm_yday;
}

int field(const char* text, int from, int count) {
    int value = 0;
    // Stops at the first character that is not a digit, so "1x" gives 1 and a field without digits
    // gives 0.
    for (int i = from; i < from + count && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

}  // namespace

int test_cpu_frq(void) {
    long value = sysconf(_SC_CLK_TCK);
    // When the system gives no usable rate the previous one stays, 100 at first; the raw value is
    // returned either way.
    if (value != 0 && value != -1) g_ticks_per_second.store(static_cast<u32>(value), std::memory_order_relaxed);
    return static_cast<int>(value);
}

int yb_time_ms(u32* out_ms) {
    bool ok = false;
    u32 now = read_ticks(&ok);
    if (!g_base_taken.load(std::memory_order_acquire)) {
        g_base.store(ok ? now : 0, std::memory_order_relaxed);
        // The flag is set after the base, with release order, so a thread that sees the flag also
        // sees the base.
        g_base_taken.store(true, std::memory_order_release);
    }
    // The rate must be 1 to 1000, and the result is exact when it divides 1000. Unsigned
    // arithmetic carries the difference across a wrap: base 0xFFFFFFF0 and now 0x10 are 32 ticks,
    // 320 ms at rate 100. The result itself wraps after about 49.7 days.
    u32 step = 1000 / g_ticks_per_second.load(std::memory_order_relaxed);
    *out_ms = (now - g_base.load(std::memory_order_relaxed)) * step;
    return SUCCESS;
}

int yb_time(u32* out_seconds) {
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        *out_seconds = static_cast<u32>(-1);
        return errno;
    }
    *out_seconds = static_cast<u32>(now);
    return SUCCESS;
}

int yb_localtime(u32 seconds, TIME_INFO* out) {
    // The value yb_time stores on failure is refused here, and out is then left as it was.
    if (out == nullptr || seconds == static_cast<u32>(-1)) return 1;
    time_t when = static_cast<time_t>(seconds);
    struct tm tm;
    if (localtime_r(&when, &tm) == nullptr) {
        memset(out, 0, sizeof(*out));
        return 1;
    }
    fill_time_info(tm, out);
    return SUCCESS;
}

int yb_local_time(TIME_INFO* out) {
    if (out == nullptr) return SUCCESS;
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) return 1;
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr) {
        memset(out, 0, sizeof(*out));
        return SUCCESS;
    }
    fill_time_info(tm, out);
    return SUCCESS;
}

const char* time_int_to_str(u32 seconds) {
    // One buffer per thread: the text holds until the same thread calls again.
    static thread_local char text[64];
    TIME_INFO info;
    // Needed because yb_localtime may return without writing info.
    memset(&info, 0, sizeof(info));
    yb_localtime(seconds, &info);
    // Numbers are not padded, as in "2024-3-5 7:4:9", so this is not the fixed-width form
    // time_str_to_int reads.
    yb_snprintf(text, sizeof(text), "%u-%u-%u %u:%u:%u", info.year, info.month + 1, info.day, info.hour, info.minute,
                info.second);
    return text;
}

int time_str_to_int(const char* text) {
    if (text == nullptr || strlen(text) < 19) return -1;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    // Fields are taken by position from text like "2024-03-05 07:04:09", which gives tm_year 124
    // and tm_mon 2; the separators are not checked.
    tm.tm_year = field(text, 0, 4) - 1900;
    tm.tm_mon = field(text, 5, 2) - 1;
    tm.tm_mday = field(text, 8, 2);
    tm.tm_hour = field(text, 11, 2);
    tm.tm_min = field(text, 14, 2);
    tm.tm_sec = field(text, 17, 2);
    tm.tm_isdst = 0;
    // mktime carries over values out of range, so month 13 becomes January of the next year.
    time_t when = mktime(&tm);
    return when == static_cast<time_t>(-1) ? -1 : static_cast<int>(when);
}

void yb_clock_reset_for_test(u32 (*tick_source)(void), u32 ticks_per_second) {
    g_tick_source.store(tick_source, std::memory_order_release);
    g_ticks_per_second.store(ticks_per_second, std::memory_order_relaxed);
    // Cleared last, so the next yb_time_ms takes its base from the new source and rate. A null
    // source brings back the monotonic clock.
    g_base_taken.store(false, std::memory_order_release);
}
