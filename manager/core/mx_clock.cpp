// Manager clock: CLOCK_MONOTONIC in whole seconds behind a replaceable source.

#include "manager/core/mx_clock.h"

#include <time.h>

#include <atomic>

namespace {

std::atomic<u32 (*)(void)> g_source{nullptr};

}  // namespace

u32 mx_clock_seconds(void) {
    u32 (*source)(void) = g_source.load(std::memory_order_acquire);
    if (source != nullptr) return source();
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u32>(now.tv_sec);
}

void mx_clock_set_source_for_test(u32 (*source)(void)) {
    g_source.store(source, std::memory_order_release);
}
