// The embedder table. Slots are atomics so that a test filling one while reactor threads read it
// stays well defined; the engine itself writes them only before it starts.

#include "platform/customed_interface.h"

#include <atomic>

#include "platform/errors.h"

namespace {
std::atomic<void*> g_slots[CI_SLOT_COUNT];
}

int set_customed_interface(u32 index, void* function) {
    if (index >= CI_SLOT_COUNT) return KX_ERR_BAD_INTERFACE_ID;
    if (function == nullptr) return KX_ERR_NULL_INTERFACE;
    g_slots[index].store(function, std::memory_order_release);
    return SUCCESS;
}

int is_available_ci(int index) {
    return ci_ptr(index) != nullptr ? 1 : 0;
}

void* ci_ptr(int index) {
    if (index < 0 || index >= CI_SLOT_COUNT) return nullptr;
    return g_slots[index].load(std::memory_order_acquire);
}

void ci_reset_for_test(void) {
    for (auto& slot : g_slots) slot.store(nullptr, std::memory_order_release);
}
