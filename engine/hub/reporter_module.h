// Reporter module: its start and stop in the engine's module start-up, the forced release after
// the engine thread ends, and the timer of the periodic online-state report (command 4101). The
// first online-state report goes out 5000 ms after start; the server's answer (4102) sets the
// interval of the next, kept within 60-86400 s, and a report whose exchange fails or is answered
// otherwise is followed by the next one at the current interval. Engine thread only.
#pragma once

#include "platform/types.h"

enum {
    REPORTER_FIRST_ONLINE_REPORT_MS = 5000,
    REPORTER_ONLINE_REBUILD_MS = 60000,  // after a report that could not be built or committed
};

// Module start: the settings (their error returned), the six devices (kinds 1-6; an allocation
// error is returned after closing those opened), then the 5000-ms online-state timer. 0.
int init_reporter_module(void);
// Module stop: the embedded-statistics device, the online-state timer, then the peer-hub,
// BitTorrent-hub, eMule-hub, statistics-hub and server-hub devices; their commands go unsent. 0.
int uninit_reporter_module(void);
// After the engine thread has ended: every device lets go of what it still holds. 0.
int force_close_report_module_res(void);

// Starts the one-shot online-state timer: 5000 ms for flag 0 (module start), else the current
// interval. A timer already pending is replaced. 0 or the timer's error.
int reporter_init_timeout_event(u32 flag);
// Cancels a pending online-state timer. 0.
int reporter_uninit_timeout_event(void);
// The online-state answer's next interval in seconds: stored (clamped, memory only) and the next
// report scheduled at it.
void reporter_online_state_answer(u32 interval_s);
// An online-state command has ended, answered or not: without a report scheduled, the next one is
// scheduled at the current interval.
void reporter_online_report_ended(void);
// The id of the pending online-state timer, 0 when none.
u32 reporter_online_timer_id(void);
