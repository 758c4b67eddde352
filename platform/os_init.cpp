// Platform start-up and the small process-wide words of the layer.

#include "platform/os_init.h"

#include <string.h>

#include <atomic>

#include "platform/customed_interface.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/log.h"
#include "platform/map.h"
#include "platform/memory.h"
#include "platform/queue.h"
#include "platform/set.h"

namespace {

// Each entry pairs a subsystem's start with its undo, so kx_os_init and kx_os_uninit walk one
// table and cannot disagree on the order. A new subsystem goes after the ones it needs. An init
// result other than SUCCESS ends start-up; the result of uninit is ignored.
struct StartStep {
    const char* name;
    int (*init)(void);
    int (*uninit)(void);
};

// Started in this order, taken down in reverse.
const StartStep kStartSteps[] = {
    {"log", yb_log_init, yb_log_uninit},
    {"memory lock", default_mpool_init, default_mpool_uninit},
    {"queue nodes", queue_alloctor_init, queue_alloctor_uninit},
    {"list nodes", list_alloctor_init, list_alloctor_uninit},
    {"set nodes", set_alloctor_init, set_alloctor_uninit},
    {"map pairs", map_alloctor_init, map_alloctor_uninit},
};

// Read from any thread: a reader that sees 1 also sees everything start-up did.
std::atomic<bool> g_initialized{false};
std::atomic<int> g_critical_error{0};
// Independent of g_critical_error: setting this word writes no urgent-log line, and
// get_critical_error does not see it.
std::atomic<uintptr_t> g_second_critical_error{0};
std::atomic<uintptr_t> g_now_charge{0};
std::atomic<uintptr_t> g_charge_status{0};
std::atomic<uintptr_t> g_lock_status{0};

char g_imei[16];
std::atomic<bool> g_imei_ready{false};

// The floor applies to sources below 11520 bytes (184320 / 16).
constexpr u32 kMinInflateCapacity = 184320;
constexpr u32 kInflateRatio = 16;

}  // namespace

int kx_os_init(const char* path) {
    if (g_initialized.load(std::memory_order_acquire)) return SUCCESS;
    // After a failed step g_initialized stays false, so the next call starts again from the first
    // entry. A step must therefore accept being run twice, as queue_alloctor_init does by
    // returning SUCCESS when its slab exists.
    for (const StartStep& step : kStartSteps) {
        int ret = step.init();
        if (ret != SUCCESS) return yb_pass_up(ret);
    }
    set_urgent_file_path(path);
    g_initialized.store(true, std::memory_order_release);
    return SUCCESS;
}

int kx_os_uninit(void) {
    if (!g_initialized.load(std::memory_order_acquire)) return SUCCESS;
    // The test reads i before the decrement, so the unsigned index runs from 5 down to 0 and the
    // loop ends without using a wrapped value. The flag is cleared only afterwards, so
    // kx_os_is_initialized still answers 1 during the teardown.
    for (size_t i = sizeof(kStartSteps) / sizeof(kStartSteps[0]); i-- > 0;) kStartSteps[i].uninit();
    g_initialized.store(false, std::memory_order_release);
    return SUCCESS;
}

int kx_os_is_initialized(void) {
    return g_initialized.load(std::memory_order_acquire) ? 1 : 0;
}

int yb_log_init(void) { return SUCCESS; }
int yb_log_reload(void) { return SUCCESS; }
int yb_log_uninit(void) { return SUCCESS; }

int set_critical_error(int code) {
    g_critical_error.store(code, std::memory_order_release);
    // Code 0 clears the error without a log line.
    if (code != 0) write_urgent_to_file("set_critical_error:%d", code);
    return SUCCESS;
}

int get_critical_error(void) {
    return g_critical_error.load(std::memory_order_acquire);
}

int kx_os_set_critical_error(uintptr_t value) {
    g_second_critical_error.store(value, std::memory_order_relaxed);
    return SUCCESS;
}

uintptr_t kx_os_get_critical_error(void) {
    return g_second_critical_error.load(std::memory_order_relaxed);
}

int yb_set_now_charge(uintptr_t value) {
    g_now_charge.store(value, std::memory_order_relaxed);
    return SUCCESS;
}
int yb_set_charge_status(uintptr_t value) {
    g_charge_status.store(value, std::memory_order_relaxed);
    return SUCCESS;
}
int yb_set_lock_status(uintptr_t value) {
    g_lock_status.store(value, std::memory_order_relaxed);
    return SUCCESS;
}
uintptr_t yb_get_now_charge(void) { return g_now_charge.load(std::memory_order_relaxed); }
uintptr_t yb_get_charge_status(void) { return g_charge_status.load(std::memory_order_relaxed); }
uintptr_t yb_get_lock_status(void) { return g_lock_status.load(std::memory_order_relaxed); }

int set_imei(const char* text, int n) {
    // Clearing first keeps the tail of a longer earlier value from showing behind a shorter one.
    // With null text or n <= 0 the store ends up empty but ready, so get_imei then returns "" and
    // not null.
    memset(g_imei, 0, sizeof(g_imei));
    // Keep the terminator: at most 15 characters are stored.
    for (int i = 0; text != nullptr && i < n && i < static_cast<int>(sizeof(g_imei)) - 1 && text[i] != '\0'; ++i)
        g_imei[i] = text[i];
    g_imei_ready.store(true, std::memory_order_release);
    return SUCCESS;
}

const char* get_imei(void) {
    return g_imei_ready.load(std::memory_order_acquire) ? g_imei : nullptr;
}

int get_system_info(void) {
    return SUCCESS;
}

int yb_zlib_uncompress(const void* source, u32 source_length, void** out_data, u32* out_length) {
    auto inflate = ci_slot<ci_inflate_fn>(CI_INFLATE);
    if (inflate == nullptr) return ERR_NO_INFLATER;

    // The product is taken in 64 bits because a source of 0x10000000 bytes or more would wrap a
    // u32; such sizes are capped at 0xFFFFFFFF. A 1000-byte source wants 16000 and gets 184320; a
    // 20000-byte one gets 320000.
    u64 wanted = u64(source_length) * kInflateRatio;
    u32 capacity = wanted < kMinInflateCapacity ? kMinInflateCapacity : wanted > 0xFFFFFFFFu ? 0xFFFFFFFFu : u32(wanted);
    void* block = nullptr;
    int ret = yb_malloc(capacity, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);

    // Goes in as the room in block and comes back as the length handed to the caller.
    u32 length = capacity;
    ret = inflate(block, &length, source, source_length);
    if (ret != SUCCESS) {
        // On failure the block is released here and the out parameters stay untouched, so the
        // caller has nothing to free.
        yb_free(block);
        return ret;
    }
    *out_data = block;
    *out_length = length;
    return SUCCESS;
}
