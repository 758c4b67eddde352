#include "platform/speed_calculator.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/errors.h"

namespace {

// The millisecond clock runs from this fake tick counter at 1000 ticks per second, so a tick is 1 ms.
u32 g_ticks = 0;
u32 fake_ticks() { return g_ticks; }

class SpeedCalculatorTest : public ::testing::Test {
protected:
    void SetUp() override { start_at(0); }
    void TearDown() override { yb_clock_reset_for_test(nullptr, 100); }

    // The clock reads `ms` from now on (the base is taken at the first reading, tick 0).
    void start_at(u32 ms) {
        g_ticks = 0;
        yb_clock_reset_for_test(fake_ticks, 1000);
        u32 base = 0;
        yb_time_ms(&base);
        g_ticks = ms;
    }
    u32 speed(u32 previous = 0xDEADBEEF) {
        u32 value = previous;
        EXPECT_EQ(calculate_speed(&sc_, &value), SUCCESS);
        return value;
    }

    SPEED_CALCULATOR sc_;
};

}  // namespace

TEST_F(SpeedCalculatorTest, FirstSlotReadsDouble) {
    ASSERT_EQ(init_speed_calculator(&sc_, 20, 500), SUCCESS);
    add_speed_record(&sc_, 1000);
    g_ticks = 499;
    EXPECT_EQ(speed(), 2000u);
}

TEST_F(SpeedCalculatorTest, SixFullSlotsThenThreeIdleSeconds) {
    init_speed_calculator(&sc_, 0, 0);
    for (u32 slot = 0; slot < 6; ++slot) {
        g_ticks = slot * 500;
        add_speed_record(&sc_, 16384);
    }
    EXPECT_EQ(speed(), 32768u);
    g_ticks = 5 * 500 + 3000;
    EXPECT_EQ(speed(), 0u);
}

TEST_F(SpeedCalculatorTest, WindowKeepsSixSlotsAndClearsTheOnesItEnters) {
    init_speed_calculator(&sc_, 0, 0);
    struct Step {
        u32 ms;
        u32 bytes;
        u32 speed;  // bytes of the window over (slots x 500 ms)
        const char* why;
    } steps[] = {
        {0, 3000, 6000, "one slot"},
        {600, 3000, 6000, "two slots, 6000 bytes over 1 s"},
        {2600, 0, 2000, "six slots, 6000 over 3 s"},
        {3100, 1500, 1500, "slot 0 left the window: 3000 + 1500 over 3 s"},
        {3600, 0, 500, "slot 1 left too"},
        {9000, 500, 166, "after a long pause only the new bytes count"},
    };
    for (const Step& s : steps) {
        g_ticks = s.ms;
        add_speed_record(&sc_, s.bytes);
        EXPECT_EQ(speed(), s.speed) << s.why;
    }
}

TEST_F(SpeedCalculatorTest, ClockGoingBackLeavesTheCallersValue) {
    start_at(10000);
    init_speed_calculator(&sc_, 0, 0);
    add_speed_record(&sc_, 1000);
    EXPECT_EQ(speed(), 2000u);
    g_ticks = 10000 - 4000;  // eight slots back: behind the window's first slot
    EXPECT_EQ(speed(77), 77u);
    add_speed_record(&sc_, 5000);
    EXPECT_EQ(speed(77), 77u);
}

// Slot numbers run modulo 8589920; the millisecond clock wraps at 2^32, where the slot number steps
// back by 15 and the meter holds the caller's value until the window catches up. Crossing either
// must never give a wild reading, and the meter must follow the traffic again a few seconds later.
TEST_F(SpeedCalculatorTest, SlotNumberAndClockWrap) {
    const u32 kModulusMs = 8589920u * 500u;  // 4294960000: slot numbers restart here
    for (u32 start : {kModulusMs - 1250, 0xFFFFFFFFu - 1750}) {
        start_at(start);
        init_speed_calculator(&sc_, 0, 0);
        u32 last = 0;
        for (u32 step = 0; step < 50; ++step) {  // 25 s in 500-ms steps: 1000 bytes per slot, then idle
            g_ticks = start + step * 500;
            add_speed_record(&sc_, step < 36 ? 1000 : 0);
            last = speed(last);
            EXPECT_LE(last, 2000u) << "start " << start << " step " << step;
            if (step == 35) {
                EXPECT_EQ(last, 2000u) << "steady 1000 bytes per 500 ms, start " << start;
            }
        }
        EXPECT_EQ(last, 0u) << "idle for seven seconds, start " << start;
    }
}

TEST_F(SpeedCalculatorTest, CleanClearsOnlyWhenTheEndIsAhead) {
    init_speed_calculator(&sc_, 0, 0);
    for (u32& b : sc_.bytes) b = 7;
    clean_speed_data(&sc_, 4, 2);  // behind: nothing
    for (u32 b : sc_.bytes) EXPECT_EQ(b, 7u);
    clean_speed_data(&sc_, 8589919, 1);  // across the modulus: slots 8589919 (counter 1) and 0
    EXPECT_EQ(sc_.bytes[1], 0u);
    EXPECT_EQ(sc_.bytes[0], 0u);
    EXPECT_EQ(sc_.bytes[2], 7u);
    clean_speed_data(&sc_, 0, 100);  // at most six
    for (u32 b : sc_.bytes) EXPECT_EQ(b, 0u);
}
