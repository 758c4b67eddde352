/*
 * Tests the millisecond clock with a fake tick counter, then with the real one, and the wall-clock
 * conversions to and from text. The fake tests set g_ticks, reset the clock with a tick source and
 * rate, and read it once to fix its zero point before moving the ticks on. The fixture puts the
 * real source back after each of its tests.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <string.h>

#include "platform/errors.h"

namespace {

u32 g_ticks = 0;
u32 fake_ticks() { return g_ticks; }

class ClockTest : public ::testing::Test {
protected:
    void TearDown() override { yb_clock_reset_for_test(nullptr, 100); }
};

u32 now_ms() {
    u32 ms = 0;
    yb_time_ms(&ms);
    return ms;
}

}  // namespace

TEST_F(ClockTest, FirstCallIsZeroAndStepsAreTenMilliseconds) {
    g_ticks = 5000;
    yb_clock_reset_for_test(fake_ticks, 100);
    EXPECT_EQ(now_ms(), 0u);
    g_ticks += 2;
    EXPECT_EQ(now_ms(), 20u);
    g_ticks += 1;
    EXPECT_EQ(now_ms(), 30u);
}

// Adding 0x20 takes the counter from 0xFFFFFFF0 to 0x10. The unsigned difference is still 32
// ticks, which at 10 ms each gives 320.
TEST_F(ClockTest, TickCounterWrapKeepsCounting) {
    g_ticks = 0xFFFFFFF0u;
    yb_clock_reset_for_test(fake_ticks, 100);
    EXPECT_EQ(now_ms(), 0u);
    g_ticks += 0x20;  // the tick counter wraps past 2^32
    EXPECT_EQ(now_ms(), 320u);
}

TEST_F(ClockTest, MillisecondClockWrapsAt2To32AndStaysComparable) {
    g_ticks = 0;
    yb_clock_reset_for_test(fake_ticks, 1000);  // 1 ms per tick reaches the wrap quickly
    EXPECT_EQ(now_ms(), 0u);
    g_ticks = 0xFFFFFF00u;
    u32 before_wrap = now_ms();
    EXPECT_EQ(before_wrap, 0xFFFFFF00u);
    g_ticks += 0x200;
    u32 after_wrap = now_ms();
    EXPECT_EQ(after_wrap, 0x100u);
    // From 0xFFFFFF00 to 0x100 is 0x200 in modulo 2^32 arithmetic, so elapsed time and ordering
    // hold across the wrap where a plain less-than would reverse them.
    EXPECT_EQ(yb_time_elapsed(before_wrap, after_wrap), 0x200u);
    EXPECT_TRUE(yb_time_before(before_wrap, after_wrap));
    EXPECT_FALSE(yb_time_before(after_wrap, before_wrap));
}

// At 1024 ticks per second, 1000 / 1024 is 0 in whole milliseconds per tick, so even 5000 ticks
// add nothing.
TEST_F(ClockTest, MoreThanAThousandTicksPerSecondStandsStill) {
    g_ticks = 0;
    yb_clock_reset_for_test(fake_ticks, 1024);
    now_ms();
    g_ticks += 5000;
    EXPECT_EQ(now_ms(), 0u);
}

TEST_F(ClockTest, RealClockAdvances) {
    yb_clock_reset_for_test(nullptr, 100);
    EXPECT_GT(test_cpu_frq(), 0);
    u32 first = now_ms();
    timespec pause = {0, 60 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    u32 second = now_ms();
    // The lower bound sits below the 60 ms sleep because the clock moves in coarse steps, and the
    // upper one leaves room for a busy machine.
    EXPECT_GE(yb_time_elapsed(first, second), 50u);
    EXPECT_LE(yb_time_elapsed(first, second), 1000u);
}

TEST(WallClock, SecondsAndLocalTimeAgree) {
    u32 seconds = 0;
    ASSERT_EQ(yb_time(&seconds), SUCCESS);
    EXPECT_GT(seconds, 1700000000u);
    TIME_INFO info;
    EXPECT_EQ(yb_localtime(seconds, nullptr), 1);
    EXPECT_EQ(yb_localtime(static_cast<u32>(-1), &info), 1);
    ASSERT_EQ(yb_localtime(seconds, &info), SUCCESS);
    EXPECT_GE(info.year, 2023u);
    // Months count from 0, so December is 11.
    EXPECT_LE(info.month, 11u);
    EXPECT_EQ(yb_local_time(nullptr), 0);
}

TEST(WallClock, TextRoundTrip) {
    // The text is read as local time, so the zone is pinned to UTC to make the expected seconds
    // independent of the host.
    setenv("TZ", "UTC", 1);
    tzset();
    int seconds = time_str_to_int("2012-03-05 07:08:09");
    EXPECT_EQ(seconds, 1330931289);
    // Fields are written without zero padding, so the output differs from the text that was
    // parsed.
    EXPECT_STREQ(time_int_to_str(static_cast<u32>(seconds)), "2012-3-5 7:8:9");
    EXPECT_EQ(time_str_to_int("2012"), -1);
}
