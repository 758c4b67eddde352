// test-labels: unit concurrency
// One producer and one consumer thread on a queue without a lock, in both pairings, long enough for
// the 16-bit counters to wrap several times and for the ring to grow and shrink on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/errors.h"
#include "platform/queue.h"

namespace {

constexpr uintptr_t kItems = 300000;
constexpr i16 kMaxAhead = 2000;
std::atomic<u32> g_spin{0};

void* element(uintptr_t i) { return reinterpret_cast<void*>(i + 1); }
i16 nodes(const QUEUE& q) { return static_cast<i16>(static_cast<u16>(q.nodes_allocated - q.nodes_freed)); }

// Read by the side that owns the node counters: did the ring grow past and shrink below its start?
struct Resizes {
    i16 most = 0, least = 0x7FFF;
    void note(i16 n) {
        if (n > most) most = n;
        if (n < least) least = n;
    }
};

// Bursts of pushes with short pauses, so the consumer sometimes catches up and sometimes lags.
template <typename Push>
void produce(Push push) {
    for (uintptr_t i = 0; i < kItems;) {
        uintptr_t burst = 1 + (i * 7919) % 40;
        for (uintptr_t b = 0; b < burst && i < kItems;) {
            if (push(element(i))) {
                ++i;
                ++b;
            } else {
                std::this_thread::yield();
            }
        }
        if ((i / 64) % 3 == 0) std::this_thread::yield();
    }
}

// `lagging` runs before the first pops of a lagging stretch; it may wait for the producer to fill the ring.
template <typename Pop, typename Lag>
uintptr_t consume(Pop pop, Lag lagging) {
    uintptr_t expected = 0, out_of_order = 0;
    while (expected < kItems) {
        // Waiting for a full ring before every pop costs two thread switches per item; the first
        // 1024 pops of a lagging stretch are enough for many growth steps (12 findings each).
        if ((expected / 8192) % 4 == 1 && expected % 8192 < 1024) lagging();
        void* out = pop();
        if (out == nullptr) {
            std::this_thread::yield();
            continue;
        }
        if (out != element(expected)) ++out_of_order;
        ++expected;
        // In some stretches the consumer lags, so the producer keeps the ring full and it has to grow;
        // in the others it drains the ring, which then shrinks.
        if ((expected / 8192) % 4 == 1) {
            for (int spin = 0; spin < 300; ++spin) g_spin.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return out_of_order;
}

}  // namespace

TEST(QueueStress, ProducerAllocatesConsumerNeverReleases) {
    ASSERT_EQ(queue_alloctor_init(), SUCCESS);
    QUEUE q;
    ASSERT_EQ(queue_init(&q, 16), SUCCESS);
    std::atomic<int> errors{0};
    Resizes resizes;
    std::thread producer([&] {
        produce([&](void* e) {
            // An allocating producer is unbounded; the 16-bit counters need it kept under 32768 ahead.
            if (queue_size(&q) >= kMaxAhead) return false;
            if (queue_push(&q, e) != SUCCESS || queue_check_empty(&q) != SUCCESS) errors++;
            resizes.note(nodes(q));
            return true;
        });
    });
    uintptr_t out_of_order = consume(
        [&] {
            void* out = nullptr;
            if (queue_pop_without_dealloc(&q, &out) != SUCCESS) errors++;
            return out;
        },
        [] {});
    producer.join();
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(queue_size(&q), 0);
    EXPECT_GT(resizes.most, 16);
    EXPECT_LT(resizes.least, resizes.most);
    EXPECT_EQ(queue_uninit(&q), SUCCESS);
}

TEST(QueueStress, ProducerNeverAllocatesConsumerGrowsAndTrims) {
    ASSERT_EQ(queue_alloctor_init(), SUCCESS);
    QUEUE q;
    ASSERT_EQ(queue_init(&q, 16), SUCCESS);
    ASSERT_EQ(queue_reserved(&q, 16), SUCCESS);
    std::atomic<int> errors{0};
    std::atomic<u32> full{0};
    Resizes resizes;
    std::thread producer([&] {
        produce([&](void* e) {
            int ret = queue_push_without_alloc(&q, e);
            if (ret == ERR_QUEUE_FULL) {
                full++;
                return false;
            }
            if (ret != SUCCESS) errors++;
            return true;
        });
    });
    u32 full_seen = 0;
    uintptr_t out_of_order = consume(
        [&] {
            void* out = nullptr;
            if (queue_pop(&q, &out) != SUCCESS || queue_check_full(&q) != SUCCESS) errors++;
            resizes.note(nodes(q));
            return out;
        },
        [&] {
            // Let the producer run into a full ring first, so the check after the pop sees it nearly
            // full however the threads are scheduled (bounded: the producer may be done).
            for (int spin = 0; spin < 20000 && full.load() == full_seen; ++spin) std::this_thread::yield();
            full_seen = full.load();
        });
    producer.join();
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(queue_size(&q), 0);
    EXPECT_GT(resizes.most, 16);
    EXPECT_LT(resizes.least, resizes.most);
    EXPECT_EQ(queue_uninit(&q), SUCCESS);
}
