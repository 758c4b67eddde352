// Timer wheel with 10^4 and 10^5 live messages (every operation with a time-out sits in it): one put
// plus one erase by remembered slot, and the expiry step after a one-second stall.

#include <benchmark/benchmark.h>

#include <vector>

#include "async/timer_wheel.h"
#include "platform/clock.h"
#include "platform/list.h"

namespace {

// Time moves only when a benchmark changes this, so what expires does not depend on the speed of
// the machine.
u32 g_now_ms = 0;
u32 fake_ticks() { return g_now_ms; }

struct Wheel {
    // The vector gets its full size here and must not grow later: the wheel holds pointers to its
    // elements.
    explicit Wheel(u32 count) : msgs(count) {
        list_alloctor_init();
        g_now_ms = 0;
        yb_clock_reset_for_test(fake_ticks, 1000);
        init_timer();
        for (u32 i = 0; i < count; ++i) {
            msgs[i].id = i + 1;
            i32 slot = 0;
            // The delays spread over 100 to 30099 ms: i = 0 gives 100, i = 1 gives 8019, i = 4
            // gives 31676 % 30000 + 100 = 1776. As 7919 and 30000 share no factor, 30000 messages
            // in a row get 30000 different delays.
            put_into_timer(100 + (i * 7919u) % 30000, &msgs[i], &slot);
            msgs[i].timer_slot = static_cast<i16>(slot);
        }
    }
    ~Wheel() {
        uninit_timer();
        yb_clock_reset_for_test(nullptr, 100);
    }
    std::vector<MSG> msgs;
};

void BM_PutAndErase(benchmark::State& state) {
    Wheel wheel(static_cast<u32>(state.range(0)));
    MSG extra{};
    // This lies above the highest id in the wheel, 100000, so the extra message is not taken for
    // another one.
    extra.id = 0xFFFFFF;
    for (auto _ : state) {
        i32 slot = 0;
        put_into_timer(8000, &extra, &slot);
        MSG* found = nullptr;
        erase_from_timer(&extra, asyn_frame_timer_node_comparator, slot, &found);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_PutAndErase)->Arg(10000)->Arg(100000);

void BM_ExpiryAfterStall(benchmark::State& state) {
    Wheel wheel(static_cast<u32>(state.range(0)));
    LIST out;
    list_init(&out);
    for (auto _ : state) {
        g_now_ms += 1000;
        refresh_timer();
        pop_all_expire_timer(&out);
        // Putting the expired messages back is left out of the timing; only the refresh and the
        // pop count.
        state.PauseTiming();
        void* e = nullptr;
        while (list_pop(&out, &e) == 0 && e != nullptr) {
            MSG* m = static_cast<MSG*>(e);
            i32 slot = 0;
            put_into_timer(100 + (m->id * 7919u) % 30000, m, &slot);  // keep the population steady
            m->timer_slot = static_cast<i16>(slot);
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ExpiryAfterStall)->Arg(10000)->Arg(100000);

}  // namespace
