// test-labels: slow
#include <gtest/gtest.h>
#include <time.h>

#include "platform/thread.h"

// A thread that never finishes costs its stopper the whole 10-second wait, and no more.
TEST(ThreadStatus, WaitGivesUpAfterTenSecondsOnARunningThread) {
    THREAD_STATUS status{THREAD_RUNNING};
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(wait_thread(&status, 0), 0);
    clock_gettime(CLOCK_MONOTONIC, &end);
    double seconds = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    EXPECT_GE(seconds, 10.0);
    EXPECT_LT(seconds, 20.0);
}
