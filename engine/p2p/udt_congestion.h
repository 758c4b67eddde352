// The reliable UDP's two estimators, one pair per connection: RTT_CALCULATOR (the round-trip time
// in the manner of Jacobson's algorithm, the retransmit time-out and its back-off) and
// SLOW_START_CCA (slow start and congestion avoidance in whole segments). Pure functions over the
// caller's records; any thread.
#pragma once

#include "platform/types.h"

enum {
    UDT_RTT_INITIAL_VARIATION = 3000,
    UDT_RTT_INITIAL_TIMEOUT_MS = 3000,
    UDT_RTT_MIN_FIRST_TIMEOUT_MS = 30,
    UDT_RTT_MAX_TIMEOUT_MS = 15000,
    UDT_RTT_INITIAL_BACKOFF = 2,
    UDT_RTT_MAX_BACKOFF = 1024,
    UDT_RTT_BACKOFF_AFTER = 10,  // time-out retransmissions in a row before the back-off doubles
};

typedef struct RTT_CALCULATOR {
    u32 smoothed_rtt;          // ms; stays 0 after the first sample
    u32 rtt_variation;         // ms
    u32 base_timeout;          // ms
    u32 timeout_retransmits;   // in a row
    u32 backoff;               // factor on the base time-out
    u32 samples;
} RTT_CALCULATOR;

void rtt_init(RTT_CALCULATOR* rtt);
// A round-trip sample of sample_ms (0 counts as 1). The first sets the variation to the sample and
// the base time-out to at least 30 ms; later ones smooth by 1/8 and 1/4 (truncating toward zero)
// and set the base time-out to smoothed + 4 variation. The base time-out is at most 15000 ms.
void rtt_update(RTT_CALCULATOR* rtt, u32 sample_ms);
// timed_out 1: one more time-out retransmission in a row; past the tenth each doubles the back-off
// (at most 1024). 0: a fresh acknowledgement resets the count and the back-off to 2.
void rtt_handle_retransmit(RTT_CALCULATOR* rtt, int timed_out);
// The retransmit time-out in use: back-off x base time-out (6000 ms at first).
u32 rtt_retransmit_timeout(const RTT_CALCULATOR* rtt);

enum UDT_CCA_EVENT {
    UDT_CCA_SEGMENT_ACKED = 0,  // a never-retransmitted segment was acknowledged
    UDT_CCA_FAST_LOSS = 1,      // the third duplicate acknowledgement
    UDT_CCA_TIMEOUT_LOSS = 2,   // a time-out retransmission
};

enum {
    UDT_CCA_THRESHOLD_SEGMENTS = 320,
    UDT_CCA_THRESHOLD_FLOOR_SEGMENTS = 16,
    UDT_CCA_CEILING_SEGMENTS = 320,
};

typedef struct SLOW_START_CCA {
    u32 segment_size;
    u32 window;  // bytes
    u32 threshold;
    u32 threshold_floor;
    u32 window_floor;
    u32 window_ceiling;
} SLOW_START_CCA;

// Window one segment, threshold and ceiling 320 segments, threshold floor 16, window floor 1.
void cca_init(SLOW_START_CCA* cca, u32 segment_size);
// Acknowledged: one segment more below the threshold, s*s/window at or above it, never past the
// ceiling. Fast loss: threshold := max(7/8 window, floor), window := threshold. Time-out loss: the
// same threshold, window := max(3/4 window, window floor).
void udt_handle_package_lost(SLOW_START_CCA* cca, u32 event);
// The window rounded down to whole segments.
u32 cca_current_window(const SLOW_START_CCA* cca);
