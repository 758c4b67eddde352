// Round-trip estimate and congestion window of the reliable UDP. Pure functions; any thread.

#include "engine/p2p/udt_congestion.h"

namespace {

u32 at_most(u32 value, u32 limit) { return value < limit ? value : limit; }
u32 at_least(u32 value, u32 floor) { return value > floor ? value : floor; }

}  // namespace

void rtt_init(RTT_CALCULATOR* rtt) {
    *rtt = RTT_CALCULATOR{0, UDT_RTT_INITIAL_VARIATION, UDT_RTT_INITIAL_TIMEOUT_MS, 0, UDT_RTT_INITIAL_BACKOFF, 0};
}

// The arithmetic is done in i64 because r - s and deviation - v can be negative, which would wrap
// in u32. A zero sample counts as 1 ms.
void rtt_update(RTT_CALCULATOR* rtt, u32 sample_ms) {
    const i64 r = sample_ms == 0 ? 1 : sample_ms;
    if (rtt->samples++ == 0) {
        rtt->rtt_variation = static_cast<u32>(r);
        rtt->base_timeout = at_most(at_least(static_cast<u32>(r), UDT_RTT_MIN_FIRST_TIMEOUT_MS), UDT_RTT_MAX_TIMEOUT_MS);
        return;
    }
    const i64 s = rtt->smoothed_rtt;
    const i64 v = rtt->rtt_variation;
    const i64 deviation = r > s ? r - s : s - r;
    // Truncation means a sample within 7 ms of the estimate leaves it unchanged: s = 100, r = 93
    // gives -7 / 8 = 0. With v = 20 the variation becomes 20 - 13 / 4 = 17, and the time-out 100 +
    // 4 * 17 = 168.
    const i64 smoothed = s + (r - s) / 8;  // C++ division truncates toward zero
    const i64 variation = v + (deviation - v) / 4;
    rtt->smoothed_rtt = static_cast<u32>(smoothed);
    rtt->rtt_variation = static_cast<u32>(variation);
    const i64 timeout = smoothed + 4 * variation;
    rtt->base_timeout = timeout > UDT_RTT_MAX_TIMEOUT_MS ? static_cast<u32>(UDT_RTT_MAX_TIMEOUT_MS) : static_cast<u32>(timeout);
}

void rtt_handle_retransmit(RTT_CALCULATOR* rtt, int timed_out) {
    if (timed_out == 0) {
        rtt->timeout_retransmits = 0;
        rtt->backoff = UDT_RTT_INITIAL_BACKOFF;
        return;
    }
    // The count rises before the test, so the first UDT_RTT_BACKOFF_AFTER time-outs in a row leave
    // the backoff alone; each later one doubles it up to the cap.
    if (++rtt->timeout_retransmits > UDT_RTT_BACKOFF_AFTER) rtt->backoff = at_most(rtt->backoff * 2, UDT_RTT_MAX_BACKOFF);
}

// Only base_timeout is held to UDT_RTT_MAX_TIMEOUT_MS; the product may exceed it.
u32 rtt_retransmit_timeout(const RTT_CALCULATOR* rtt) { return rtt->backoff * rtt->base_timeout; }

void cca_init(SLOW_START_CCA* cca, u32 segment_size) {
    *cca = SLOW_START_CCA{segment_size,
                          segment_size,
                          UDT_CCA_THRESHOLD_SEGMENTS * segment_size,
                          UDT_CCA_THRESHOLD_FLOOR_SEGMENTS * segment_size,
                          segment_size,
                          UDT_CCA_CEILING_SEGMENTS * segment_size};
}

void udt_handle_package_lost(SLOW_START_CCA* cca, u32 event) {
    const u32 s = cca->segment_size;
    switch (event) {
        case UDT_CCA_SEGMENT_ACKED: {
            // Below the threshold each call adds a whole segment; from there on about one per
            // window: s = 1000 and window = 10000 add 100.
            const u32 growth = cca->window < cca->threshold ? s : (cca->window > 0 ? s * s / cca->window : s);
            cca->window = at_most(cca->window + growth, cca->window_ceiling);
            return;
        }
        case UDT_CCA_FAST_LOSS:
            // Seven eighths, split into quotient and remainder so that window * 7 cannot overflow:
            // 1007 gives 875 + 6 = 881.
            cca->threshold = at_least(cca->window / 8 * 7 + cca->window % 8 * 7 / 8, cca->threshold_floor);
            cca->window = cca->threshold;
            return;
        case UDT_CCA_TIMEOUT_LOSS:
            // Must precede the window's cut, since it reads the old value. Floors aside, 80000
            // gives threshold 70000 and window 60000, so growth restarts by whole segments.
            cca->threshold = at_least(cca->window / 8 * 7 + cca->window % 8 * 7 / 8, cca->threshold_floor);
            cca->window = at_least(cca->window / 4 * 3 + cca->window % 4 * 3 / 4, cca->window_floor);
            return;
        default:
            return;
    }
}

// Rounds down to whole segments, so smaller growth shows only once it adds up to one; a zero
// segment size skips the division.
u32 cca_current_window(const SLOW_START_CCA* cca) {
    return cca->segment_size == 0 ? cca->window : cca->window / cca->segment_size * cca->segment_size;
}
