// Timer container: five parallel arrays behind a head, slots chained through their argument word
// while free.

#include "manager/core/mx_timer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "manager/core/mx_clock.h"
#include "manager/core/mx_connection.h"
#include "platform/errors.h"

namespace {

// Keeps one-shot timers in parallel arrays indexed by slot, so adding and freeing take constant
// time while a pass walks the whole capacity. Adding takes the head of the free chain and stores
// the due second; the pass calls what is due and puts the slot back at the head. A null callback
// is what marks a slot as free, for deletion and the pass alike.
template <typename T>
T* zeroed_array(i32 count) {
    const u32 bytes = static_cast<u32>(sizeof(T)) * static_cast<u32>(count);
    auto* array = static_cast<T*>(mx_malloc_wrap(bytes));
    if (array == nullptr) {
        fprintf(stderr, "FATAL ERROR: no memory for the manager timers\n");
        abort();
    }
    memset(array, 0, bytes);
    return array;
}

void free_slot(MX_TIMER_CONTAINER* container, i32 slot) {
    container->callbacks[slot] = nullptr;
    // This overwrites the argument, which shares the word, so the argument must be read before the
    // slot is freed.
    container->words[slot].next_free = container->free_head;
    container->free_head = slot;
}

// Wrap-safe: due once the clock has reached the due second.
bool is_due(u32 due, u32 now) {
    // With due 5 and now 0xFFFFFFFE the difference is -7, so not due yet. Delays above 2^31
    // seconds would count as due at once.
    return static_cast<i32>(now - due) >= 0;
}

}  // namespace

MX_TIMER_CONTAINER* mx_create_timer_container(i32 capacity) {
    auto* container = zeroed_array<MX_TIMER_CONTAINER>(1);
    container->capacity = capacity;
    container->due = zeroed_array<u32>(capacity);
    container->words = zeroed_array<MX_TIMER_WORD>(capacity);
    container->running = zeroed_array<u8>(capacity);
    container->callbacks = zeroed_array<MX_TIMER_CALLBACK>(capacity);
    // A capacity of 3 chains 1, 2, -1.
    for (i32 i = 0; i < capacity; ++i) container->words[i].next_free = i + 1 < capacity ? i + 1 : -1;
    container->free_head = capacity > 0 ? 0 : -1;
    return container;
}

void mx_destroy_timer_container(MX_TIMER_CONTAINER* container) {
    if (container == nullptr) return;
    mx_free_wrap(container->due);
    mx_free_wrap(container->words);
    mx_free_wrap(container->running);
    mx_free_wrap(container->callbacks);
    mx_free_wrap(container);
}

// The callback must not be null, or the slot would leave the chain yet look free.
int __mx_add_timer(MX_TIMER_CONTAINER* container, MX_TIMER_CALLBACK callback, void* argument, u32 seconds) {
    const i32 slot = container->free_head;
    if (slot < 0) return MX_ERR_NO_TIMER;
    container->free_head = static_cast<i32>(container->words[slot].next_free);
    container->callbacks[slot] = callback;
    container->words[slot].argument = argument;
    container->due[slot] = mx_clock_seconds() + seconds;
    container->running[slot] = 0;
    return slot;
}

int __mx_del_timer(MX_TIMER_CONTAINER* container, i32 slot, const char* /*caller*/, int /*line*/) {
    if (slot < 0 || slot >= container->capacity) return MX_ERR_BAD_TIMER_SLOT;
    if (container->callbacks[slot] == nullptr) return MX_ERR_TIMER_NOT_SET;
    // Freeing here would let a timer added by the same callback take this slot, and the pass would
    // then free that one.
    if (container->running[slot] != 0) return SUCCESS;
    free_slot(container, slot);
    return SUCCESS;
}

void mx_timer_container_handle_events(MX_TIMER_CONTAINER* container) {
    for (i32 slot = 0; slot < container->capacity; ++slot) {
        MX_TIMER_CALLBACK callback = container->callbacks[slot];
        // The clock is read per slot, so a timer that a callback adds in a later slot can fire in
        // this same pass.
        if (callback == nullptr || !is_due(container->due[slot], mx_clock_seconds())) continue;
        container->running[slot] = 1;
        callback(container, slot, container->words[slot].argument);
        container->running[slot] = 0;
        if (container->callbacks[slot] != nullptr) free_slot(container, slot);
    }
}
