// The manager thread's one-shot timers in whole seconds: a fixed container of slots, each firing
// its callback once when due. Periodic work re-arms itself from its callback. Due times are on the
// monotonic clock (mx_clock.h). Manager thread only; no locks.
#pragma once

#include "platform/types.h"

struct MX_TIMER_CONTAINER;

enum {
    MX_TIMER_SLOTS = 40,  // the manager thread's container
    MX_ERR_NO_TIMER = -4001,
    MX_ERR_BAD_TIMER_SLOT = -4002,
    MX_ERR_TIMER_NOT_SET = -4003,
};

// Called once when its slot is due, on the manager thread. The slot is freed after it returns
// unless the callback freed it already; a timer it adds takes another slot.
typedef int (*MX_TIMER_CALLBACK)(MX_TIMER_CONTAINER* container, i32 slot, void* argument);

typedef union MX_TIMER_WORD {
    void* argument;      // while the slot is in use
    intptr_t next_free;  // while it is free (-1 ends the chain)
} MX_TIMER_WORD;

typedef struct MX_TIMER_CONTAINER {
    i32 capacity;
    i32 free_head;  // -1 when none is free
    u32* due;       // mx_clock_seconds() at which each slot fires
    MX_TIMER_WORD* words;
    u8* running;    // 1 while the slot's callback runs
    MX_TIMER_CALLBACK* callbacks;  // null for a free slot
} MX_TIMER_CONTAINER;

// A container of `capacity` free slots; an allocation failure ends the process.
MX_TIMER_CONTAINER* mx_create_timer_container(i32 capacity);
// Frees it; pending timers are dropped without being called.
void mx_destroy_timer_container(MX_TIMER_CONTAINER* container);

// Arms a timer due `seconds` from now (0: at the next timer pass). The slot index (0 to capacity -
// 1), or -4001 when every slot is in use.
int __mx_add_timer(MX_TIMER_CONTAINER* container, MX_TIMER_CALLBACK callback, void* argument, u32 seconds);
// Frees an armed slot. -4002 for a slot out of range, -4003 for one that holds no timer; 0, and no
// change, while that slot's callback runs (it is freed when the callback returns). The caller name
// and line are for the caller's own reading only.
int __mx_del_timer(MX_TIMER_CONTAINER* container, i32 slot, const char* caller, int line);

// One timer pass: runs, in slot order, every callback that is due and frees its slot afterwards.
void mx_timer_container_handle_events(MX_TIMER_CONTAINER* container);
