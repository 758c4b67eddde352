// Speed meter over the millisecond clock. Slot numbers follow the clock modulo 8589920, so every
// difference is taken modulo that number; on the owner's thread.

#include "platform/speed_calculator.h"

#include "platform/clock.h"
#include "platform/errors.h"

namespace {

// (x - y) mod the slot modulus, for x and y already below it.
u32 slot_distance(u32 x, u32 y) {
    return x >= y ? x - y : x + SPEED_SLOT_MODULUS - y;
}

// x ahead of y by less than half the circle.
bool is_ahead(u32 x, u32 y) {
    u32 d = slot_distance(x, y);
    return d != 0 && d < SPEED_SLOT_HALF_CIRCLE;
}

u32 slot_add(u32 slot, u32 n) { return (slot + n) % SPEED_SLOT_MODULUS; }

u32 current_slot() {
    u32 now = 0;
    yb_time_ms(&now);
    return (now / SPEED_SLOT_MS) % SPEED_SLOT_MODULUS;
}

}  // namespace

int init_speed_calculator(SPEED_CALCULATOR* sc, u32 /*slot_count*/, u32 /*slot_ms*/) {
    for (u32& b : sc->bytes) b = 0;
    sc->first_slot = current_slot();
    sc->end_slot = slot_add(sc->first_slot, 1);
    return SUCCESS;
}

int uninit_speed_calculator(SPEED_CALCULATOR* /*sc*/) {
    return SUCCESS;
}

int add_speed_record(SPEED_CALCULATOR* sc, u32 bytes) {
    u32 slot = current_slot();
    update_speed_calculator(sc, slot);
    sc->bytes[slot % SPEED_SLOT_COUNT] += bytes;
    return SUCCESS;
}

int calculate_speed(SPEED_CALCULATOR* sc, u32* speed) {
    update_speed_calculator(sc, current_slot());
    u32 slots = slot_distance(sc->end_slot, sc->first_slot);
    if (slots == 0 || slots > SPEED_SLOT_HALF_CIRCLE) return SUCCESS;  // empty, or the clock went back
    if (slots > SPEED_SLOT_COUNT) slots = SPEED_SLOT_COUNT;  // the window step keeps at most six
    u64 sum = 0;
    for (u32 i = 0; i < slots; ++i) sum += sc->bytes[slot_add(sc->first_slot, i) % SPEED_SLOT_COUNT];
    *speed = static_cast<u32>(sum * 1000 / (u64(slots) * SPEED_SLOT_MS));
    return SUCCESS;
}

int update_speed_calculator(SPEED_CALCULATOR* sc, u32 slot) {
    u32 end = slot_add(slot, 1);
    clean_speed_data(sc, sc->end_slot, end);  // the slots the window enters, the current one included
    sc->end_slot = end;
    if (is_ahead(end, slot_add(sc->first_slot, SPEED_SLOT_COUNT)))
        sc->first_slot = slot_distance(end, SPEED_SLOT_COUNT);
    return SUCCESS;
}

int clean_speed_data(SPEED_CALCULATOR* sc, u32 from, u32 to) {
    // Exactly half the circle still counts as ahead here, unlike in the window's span check.
    u32 count = slot_distance(to, from);
    if (count == 0 || count > SPEED_SLOT_HALF_CIRCLE) return SUCCESS;
    if (count > SPEED_SLOT_COUNT) count = SPEED_SLOT_COUNT;
    for (u32 i = 0; i < count; ++i) sc->bytes[slot_add(from, i) % SPEED_SLOT_COUNT] = 0;
    return SUCCESS;
}
