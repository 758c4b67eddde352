// The manager's clock for periods: whole seconds of the monotonic clock, so timers and periodic
// work neither stall nor fire early when the wall clock is set. The wall clock (time()) is only
// for times that are stored or shown. Any thread.
#pragma once

#include "platform/types.h"

// Seconds of the monotonic clock (CLOCK_MONOTONIC), or of the test source when one is set.
u32 mx_clock_seconds(void);

// Test seam: replaces the source of mx_clock_seconds (null restores the monotonic clock).
void mx_clock_set_source_for_test(u32 (*source)(void));
