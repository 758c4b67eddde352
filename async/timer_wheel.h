// Timer wheel of the engine loop: 100 slots of 10 ms (one turn a second) with delta-encoded chains
// of revolutions, and a list for messages without a time-out. It also keeps the engine's "now".
// Engine thread only; no lock.
#pragma once

#include "async/msg.h"
#include "platform/list.h"
#include "platform/types.h"

enum {
    TIMER_SLOT_COUNT = 100,
    TIMER_TICK_MS = 10,
    TIMER_SLOT_NO_TIMEOUT = -1,  // the no-time-out list
    TIMER_SLOT_ALL = -2,         // every slot, then the no-time-out list
};

// 0 when a and b are the same message (same id); negative or positive otherwise.
typedef int (*TIMER_COMPARATOR)(const MSG* a, const MSG* b);
int asyn_frame_timer_node_comparator(const MSG* a, const MSG* b);
int socket_reactor_timer_node_comparator(const MSG* a, const MSG* b);

// Creates the node SLAB, empties the wheel and reads the clock. The SLAB's error.
int init_timer(void);
// Destroys the node SLAB; messages still in the wheel are forgotten, not freed.
int uninit_timer(void);
// Reads the clock and counts the 10-ms boundaries crossed since the last read. A clock that went
// backwards (the u32 wrap) adds nothing. The clock's error.
int refresh_timer(void);
// The timer clock (ms) at the last refresh.
u32 get_current_timestamp(void);
// Inserts `msg` due `timeout_ms` after the timer clock (MSG_WAIT_FOREVER: never); *out_slot (may be
// null) receives the slot, or -1. ERR_OUT_OF_MEMORY when no node can be had.
int put_into_timer(u32 timeout_ms, MSG* msg, i32* out_slot);
// Appends every due message to `out` and advances the wheel. The list's error.
int pop_all_expire_timer(LIST* out);
// Removes the first message equal to `key` from slot `slot` (0..99), the no-time-out list (-1) or
// everywhere (-2) and gives it in *out_found (null when none). Not found: 0 for a slot search,
// TIMER_ERR_NOT_FOUND for -1, -2 and any other slot value.
int erase_from_timer(const MSG* key, TIMER_COMPARATOR comparator, i32 slot, MSG** out_found);
// Messages in the wheel and on its no-time-out list.
u32 timer_message_count(void);
