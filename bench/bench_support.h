// What the benchmark drivers share: clocks in seconds and the machine's load average, which each
// result line carries so that runs on a shared machine can be compared.
#pragma once

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

inline double bench_clock_seconds(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double bench_now() { return bench_clock_seconds(CLOCK_MONOTONIC); }

// The 1-minute figure of /proc/loadavg; "?" when it cannot be read.
inline std::string bench_load_average() {
    char text[64] = "?";
    if (FILE* f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%63s", text) != 1) strcpy(text, "?");
        fclose(f);
    }
    return text;
}
