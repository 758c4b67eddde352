// The engine's millisecond clock for tests: real time plus an offset that only the test moves, so
// that time-outs and timers can be made to pass at once. The engine counts 100 ticks per second.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/clock.h"
#include "platform/types.h"

namespace kxm_test {

class TestClock {
public:
    static void install() {
        offset_ms() = 0;
        yb_clock_reset_for_test(ticks, 100);
    }
    static void uninstall() { yb_clock_reset_for_test(nullptr, 100); }
    static void advance(u32 ms) { offset_ms() += ms; }
    static void rewind(u32 ms) { offset_ms() -= ms; }

private:
    static std::atomic<u32>& offset_ms() {
        static std::atomic<u32> offset{0};
        return offset;
    }
    static u32 ticks() {
        auto now = std::chrono::steady_clock::now().time_since_epoch();
        u32 real_ms = static_cast<u32>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
        return (real_ms + offset_ms().load()) / 10;
    }
};

}  // namespace kxm_test
