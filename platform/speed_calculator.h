// SPEED_CALCULATOR: transfer rate over the last three seconds, counted in 500-ms slots of the
// millisecond clock, six slots kept. Every connection, file record and speed limiter carries one.
// No lock: a calculator belongs to one thread (the engine thread for all engine users).
#pragma once

#include "platform/types.h"

enum {
    SPEED_SLOT_COUNT = 6,
    SPEED_SLOT_MS = 500,
    // Slot numbers run modulo this (2^5 x 268435, just below 2^32 / 500); all slot arithmetic is
    // modular, and x is ahead of y when (x - y) mod SPEED_SLOT_MODULUS is below the half circle.
    SPEED_SLOT_MODULUS = 8589920,
    SPEED_SLOT_HALF_CIRCLE = 4294960,
};

typedef struct SPEED_CALCULATOR {
    u32 first_slot;  // first slot of the window
    u32 end_slot;    // one past the current slot
    u32 bytes[SPEED_SLOT_COUNT];  // slot n counted in bytes[n % 6]
} SPEED_CALCULATOR;

// Clears the record and opens the window at the current slot. slot_count and slot_ms are not used:
// every calculator has the six-slot window of 500-ms slots. 0.
int init_speed_calculator(SPEED_CALCULATOR* sc, u32 slot_count, u32 slot_ms);
int uninit_speed_calculator(SPEED_CALCULATOR* sc);
// Moves the window to the current slot and counts bytes in it. 0.
int add_speed_record(SPEED_CALCULATOR* sc, u32 bytes);
// Moves the window to the current slot; *speed = the window's bytes over its nominal length, in
// bytes per second (so within the first slot it reads double). *speed is left untouched when the
// window is empty or the clock went back behind it. 0.
int calculate_speed(SPEED_CALCULATOR* sc, u32* speed);
// The window step to `slot`: clears the slots it enters, keeps at most six. 0.
int update_speed_calculator(SPEED_CALCULATOR* sc, u32 slot);
// Clears the counters of the up to six slots from `from` up to (not including) `to` when `to` is
// ahead of `from`. 0.
int clean_speed_data(SPEED_CALCULATOR* sc, u32 from, u32 to);
