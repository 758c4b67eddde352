// Containers on their hot paths: map insert/find/erase of 1e5 keys against std::map, and queue
// items per second between a producer and a consumer thread in both lock-free pairings.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/map.h"
#include "platform/queue.h"
#include "platform/set.h"

namespace {

constexpr u32 kKeys = 100000;

// Called on entry to each benchmark that uses MAP or QUEUE. The library may enter a benchmark
// function several times while it settles the iteration count, so these calls have to tolerate
// being repeated in one process.
void start_pools() {
    set_alloctor_init();
    map_alloctor_init();
    queue_alloctor_init();
}

// Orders the pointers by their integer value and never dereferences them, since the keys here are
// plain numbers. It compares instead of subtracting because a 64-bit difference would not fit the
// int result.
int compare_keys(void* a, void* b) {
    uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

const std::vector<uintptr_t>& shuffled_keys() {
    // Built on the first call and then shared, so both map types see the same keys in the same
    // order.
    static const std::vector<uintptr_t> keys = [] {
        std::vector<uintptr_t> k(kKeys);
        // The modulus is prime and larger than kKeys, so the keys are all distinct, and the + 1
        // keeps them from being null as pointers. For example, i = 0 gives 1, i = 1 gives
        // 2654435762, and i = 2 gives 5308871522 - 4294967291 + 1 = 1013904232.
        for (u32 i = 0; i < kKeys; ++i) k[i] = uintptr_t(i) * 2654435761u % 0xFFFFFFFBu + 1;
        std::shuffle(k.begin(), k.end(), std::mt19937(1));
        return k;
    }();
    return keys;
}

// One round: insert every key, find every key, erase every key.
void BM_MapInsertFindErase(benchmark::State& state) {
    start_pools();
    const auto& keys = shuffled_keys();
    for (auto _ : state) {
        MAP map;
        map_init(&map, compare_keys);
        for (uintptr_t k : keys) {
            PAIR pair = {reinterpret_cast<void*>(k), reinterpret_cast<void*>(k)};
            map_insert_node(&map, &pair);
        }
        for (uintptr_t k : keys) {
            void* value = nullptr;
            map_find_node(&map, reinterpret_cast<void*>(k), &value);
            benchmark::DoNotOptimize(value);
        }
        // Erasing each inserted key empties the map, so the round needs no map_clear before the
        // map goes out of scope.
        for (uintptr_t k : keys) map_erase_node(&map, reinterpret_cast<void*>(k));
    }
    // Insert, find and erase each count as one item, so a round is 300000 items.
    state.SetItemsProcessed(state.iterations() * kKeys * 3);
}
BENCHMARK(BM_MapInsertFindErase)->Unit(benchmark::kMillisecond);

void BM_StdMapInsertFindErase(benchmark::State& state) {
    const auto& keys = shuffled_keys();
    for (auto _ : state) {
        std::map<uintptr_t, uintptr_t> map;
        for (uintptr_t k : keys) map.emplace(k, k);
        for (uintptr_t k : keys) {
            auto it = map.find(k);
            benchmark::DoNotOptimize(it);
        }
        for (uintptr_t k : keys) map.erase(k);
    }
    state.SetItemsProcessed(state.iterations() * kKeys * 3);
}
BENCHMARK(BM_StdMapInsertFindErase)->Unit(benchmark::kMillisecond);

// Finds alone on a full map: the path the engine takes most.
void BM_MapFind(benchmark::State& state) {
    start_pools();
    const auto& keys = shuffled_keys();
    MAP map;
    map_init(&map, compare_keys);
    for (uintptr_t k : keys) {
        PAIR pair = {reinterpret_cast<void*>(k), reinterpret_cast<void*>(k)};
        map_insert_node(&map, &pair);
    }
    size_t i = 0;
    for (auto _ : state) {
        void* value = nullptr;
        // The index wraps at kKeys, so any iteration count keeps hitting keys that are present.
        map_find_node(&map, reinterpret_cast<void*>(keys[i++ % kKeys]), &value);
        benchmark::DoNotOptimize(value);
    }
    map_clear(&map);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapFind);

void BM_StdMapFind(benchmark::State& state) {
    const auto& keys = shuffled_keys();
    std::map<uintptr_t, uintptr_t> map;
    for (uintptr_t k : keys) map.emplace(k, k);
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(keys[i++ % kKeys]);
        benchmark::DoNotOptimize(it);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdMapFind);

constexpr uintptr_t kQueueItems = 1000000;

// Items handed from a producer thread to the consumer (this thread). Arg 0: the producer never
// allocates (16 reserved nodes, as the engine's reactor queues); arg 1: the producer allocates.
void BM_QueueSpsc(benchmark::State& state) {
    start_pools();
    const bool producer_allocates = state.range(0) == 1;
    u64 full_stalls = 0;
    for (auto _ : state) {
        QUEUE q;
        queue_init(&q, 16);
        // Must come before the producer starts, as in this mode it pushes only through
        // queue_push_without_alloc.
        if (!producer_allocates) queue_reserved(&q, 16);
        std::atomic<u64> stalls{0};
        std::thread producer([&] {
            u64 local_stalls = 0;
            for (uintptr_t i = 1; i <= kQueueItems;) {
                void* e = reinterpret_cast<void*>(i);
                if (producer_allocates) {
                    // Retries the same i, as it is not advanced; these waits are not counted as
                    // stalls.
                    if (queue_size(&q) >= 4096) {  // keep the 16-bit size in range
                        std::this_thread::yield();
                        continue;
                    }
                    queue_push(&q, e);
                    queue_check_empty(&q);
                    ++i;
                } else if (queue_push_without_alloc(&q, e) == ERR_QUEUE_FULL) {
                    ++local_stalls;
                    std::this_thread::yield();
                } else {
                    ++i;
                }
            }
            // Published once at the end, so counting refusals adds no shared writes to the
            // measured loop.
            stalls = local_stalls;
        });
        for (uintptr_t taken = 0; taken < kQueueItems;) {
            // Items start at 1, so null can only mean that nothing was taken; the consumer then
            // spins without yielding.
            void* out = nullptr;
            if (producer_allocates) {
                queue_pop_without_dealloc(&q, &out);
            } else {
                queue_pop(&q, &out);
                queue_check_full(&q);
            }
            if (out != nullptr) ++taken;
        }
        // The last item can be taken while the producer is still inside queue_check_empty, so it
        // must finish before the queue is torn down.
        producer.join();
        full_stalls += stalls.load();
        queue_uninit(&q);
    }
    state.SetItemsProcessed(state.iterations() * kQueueItems);
    // One item can be refused many times, so this may exceed 1; it stays 0 for arg 1.
    state.counters["full_stalls_per_item"] =
        benchmark::Counter(double(full_stalls) / double(state.iterations() * kQueueItems));
}
// Wall time is used because the default CPU time covers only the consumer's thread.
BENCHMARK(BM_QueueSpsc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
