// The embedder table. The engine writes it only before it starts; tests also while it runs.

#include "platform/customed_interface.h"

#include <atomic>

#include "platform/errors.h"

namespace {
CUSTOMED_INTERFACE_TABLE g_customed_interface;
}

int set_customed_interface(u32 index, void* function) {
    if (index >= CI_SLOT_COUNT) return KX_ERR_BAD_INTERFACE_ID;
    if (function == nullptr) return KX_ERR_NULL_INTERFACE;
    g_customed_interface.slots[index].store(function, std::memory_order_release);
    return SUCCESS;
}

int is_available_ci(int index) {
    return ci_ptr(index) != nullptr ? 1 : 0;
}

void* ci_ptr(int index) {
    if (index < 0 || index >= CI_SLOT_COUNT) return nullptr;
    return g_customed_interface.slots[index].load(std::memory_order_acquire);
}

void ci_reset_for_test(void) {
    for (auto& slot : g_customed_interface.slots) slot.store(nullptr, std::memory_order_release);
}
