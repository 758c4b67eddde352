/*
 * Checks the ring queue on one thread, looking at its counters as well as its results. The ring is
 * used in two pairings: a producer that allocates nodes with queue_push and shrinks through
 * queue_check_empty, while the consumer pops without freeing; or a producer that never allocates,
 * while the consumer frees in queue_pop and resizes through queue_check_full. QueueTest prepares a
 * queue of capacity 16 for each test and tears it down after comparing the ring with its counters.
 */
#include "platform/queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "platform/errors.h"
#include "tests/support/test_support.h"

using kxm_test::CountingAllocator;
using kxm_test::ScopedEmbedder;

namespace {

// The difference is taken modulo 65536, so it holds after a counter wraps: 3 allocated and 65533
// freed gives 6.
i16 nodes(const QUEUE& q) { return static_cast<i16>(static_cast<u16>(q.nodes_allocated - q.nodes_freed)); }
i16 capacity(const QUEUE& q) { return static_cast<i16>(static_cast<u16>(q.capacity_mark - q.capacity_base)); }

// Non-null elements carried in the pointer.
void* element(uintptr_t i) { return reinterpret_cast<void*>(i + 1); }

// Counts the nodes of the ring by walking it: always nodes + 2.
int ring_length(const QUEUE& q) {
    int n = 1;
    for (const QUEUE_NODE* node = q.head->next; node != q.head; node = node->next) ++n;
    return n;
}

int failing_alloc(u32, void** out, int) {
    *out = nullptr;
    return ERR_OUT_OF_MEMORY;
}

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(queue_alloctor_init(), SUCCESS);
        ASSERT_EQ(queue_init(&q_, 16), SUCCESS);
    }
    // The ring is walked before queue_uninit, which sets head to null.
    void TearDown() override {
        EXPECT_EQ(ring_length(q_), nodes(q_) + 2);
        EXPECT_EQ(queue_uninit(&q_), SUCCESS);
    }
    void fill_without_alloc(int count) {
        for (int i = 0; i < count; ++i) ASSERT_EQ(queue_push_without_alloc(&q_, element(i)), SUCCESS);
    }

    QUEUE q_;
};

}  // namespace

TEST_F(QueueTest, InitAloneHasNoFreeNodeAndReservedTakesExactlyItsCount) {
    EXPECT_EQ(nodes(q_), 0);
    EXPECT_EQ(queue_push_without_alloc(&q_, element(0)), ERR_QUEUE_FULL);
    ASSERT_EQ(queue_reserved(&q_, 16), SUCCESS);
    EXPECT_EQ(nodes(q_), 16);
    EXPECT_EQ(capacity(q_), 16);
    fill_without_alloc(16);
    EXPECT_EQ(queue_push_without_alloc(&q_, element(16)), ERR_QUEUE_FULL);
    EXPECT_EQ(queue_size(&q_), 16);
}

// Only the low 16 bits of the request count, so 0x10010 becomes 0x10. Reserving one node still
// gives two, for every capacity listed.
TEST_F(QueueTest, SmallCapacitiesBecomeTwo) {
    struct Case {
        u32 asked;
        i16 capacity;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {16, 16}, {0x10010, 0x10}};  // the low 16 bits above 1
    for (const Case& c : cases) {
        QUEUE q;
        ASSERT_EQ(queue_init(&q, c.asked), SUCCESS);
        EXPECT_EQ(capacity(q), c.capacity) << c.asked;
        ASSERT_EQ(queue_reserved(&q, 1), SUCCESS);
        EXPECT_EQ(nodes(q), 2) << c.asked;
        EXPECT_EQ(queue_uninit(&q), SUCCESS);
    }
}

TEST_F(QueueTest, AllocatingPushNeverRunsOutOfNodes) {
    ASSERT_EQ(queue_reserved(&q_, 16), SUCCESS);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(queue_push(&q_, element(i)), SUCCESS);
    EXPECT_EQ(nodes(q_), 16);
    ASSERT_EQ(queue_push(&q_, element(16)), SUCCESS);
    EXPECT_EQ(nodes(q_), 17);
    QUEUE_NODE* tail = nullptr;
    queue_get_tail_ptr(&q_, &tail);
    EXPECT_EQ(tail->element, element(16));
    void* out = nullptr;
    queue_peek(&q_, &out);
    EXPECT_EQ(out, element(0));
    EXPECT_EQ(queue_size(&q_), 17);
}

// An empty queue answers SUCCESS with a null element, which is why element() adds one to its
// number. out starts non-null each time to prove it was written.
TEST_F(QueueTest, EmptyPopsGiveNull) {
    ASSERT_EQ(queue_reserved(&q_, 4), SUCCESS);
    void* out = element(1);
    EXPECT_EQ(queue_pop(&q_, &out), SUCCESS);
    EXPECT_EQ(out, nullptr);
    out = element(1);
    EXPECT_EQ(queue_pop_without_dealloc(&q_, &out), SUCCESS);
    EXPECT_EQ(out, nullptr);
    out = element(1);
    EXPECT_EQ(queue_peek(&q_, &out), SUCCESS);
    EXPECT_EQ(out, nullptr);
}

// Both pairings, single-threaded, long enough for the 16-bit counters to wrap more than once.
TEST_F(QueueTest, OrderHoldsAcrossCounterWrapInBothPairings) {
    ASSERT_EQ(queue_reserved(&q_, 16), SUCCESS);
    std::mt19937 rng(3);
    // Both pairings run on the same queue, so the second starts with the counters where the first
    // left them.
    for (int pairing = 0; pairing < 2; ++pairing) {
        std::deque<uintptr_t> model;
        uintptr_t next = 0;
        while (next < 150000) {
            int burst = rng() % 24;
            for (int i = 0; i < burst; ++i) {
                int ret = pairing == 0 ? queue_push(&q_, element(next)) : queue_push_without_alloc(&q_, element(next));
                // Nothing was stored, so next and the model stay as they are and the same element
                // is offered in the next burst.
                if (ret == ERR_QUEUE_FULL && pairing == 1) break;
                ASSERT_EQ(ret, SUCCESS);
                model.push_back(next++);
                if (pairing == 0) {
                    ASSERT_EQ(queue_check_empty(&q_), SUCCESS);
                }
            }
            int take = rng() % 24;
            for (int i = 0; i < take; ++i) {
                void* out = nullptr;
                ASSERT_EQ(pairing == 0 ? queue_pop_without_dealloc(&q_, &out) : queue_pop(&q_, &out), SUCCESS);
                if (model.empty()) {
                    ASSERT_EQ(out, nullptr);
                } else {
                    ASSERT_EQ(out, element(model.front()));
                    model.pop_front();
                }
                if (pairing == 1) {
                    ASSERT_EQ(queue_check_full(&q_), SUCCESS);
                }
            }
            ASSERT_EQ(queue_size(&q_), static_cast<i16>(model.size()));
            ASSERT_GE(nodes(q_), queue_size(&q_));
        }
        // Empties the queue for the next pairing, whose model starts empty; the non-null start
        // value gets the loop going.
        for (void* out = element(0); out != nullptr;) ASSERT_EQ(queue_pop_without_dealloc(&q_, &out), SUCCESS);
    }
}

// The twelfth check in a row grows the ring by half its size, 16 + 8 = 24, and sets the count back
// to 0.
TEST_F(QueueTest, TwelveNearlyFullChecksGrowBySixteenToTwentyFour) {
    ASSERT_EQ(queue_reserved(&q_, 16), SUCCESS);
    fill_without_alloc(16);
    for (int i = 0; i < 11; ++i) ASSERT_EQ(queue_check_full(&q_), SUCCESS);
    EXPECT_EQ(nodes(q_), 16) << "eleven checks do not grow";
    ASSERT_EQ(queue_check_full(&q_), SUCCESS);
    EXPECT_EQ(nodes(q_), 24);
    EXPECT_EQ(capacity(q_), 24);
    EXPECT_EQ(q_.nearly_full_checks, 0);
    fill_without_alloc(8);
    EXPECT_EQ(queue_push_without_alloc(&q_, element(99)), ERR_QUEUE_FULL);
    // Still in order: the new nodes went in at the head, behind the elements.
    for (int i = 0; i < 16; ++i) {
        void* out = nullptr;
        ASSERT_EQ(queue_pop(&q_, &out), SUCCESS);
        ASSERT_EQ(out, element(i));
    }
}

// The count is kept when the allocation fails, so the first check after the embedder scope grows
// the ring at once, 4 + 2 = 6, instead of after another twelve. Until then neither queue_push nor
// queue_reserved changes the size or capacity.
TEST_F(QueueTest, FailedGrowKeepsItsCountAndRetriesOnTheNextCheck) {
    ASSERT_EQ(queue_reserved(&q_, 4), SUCCESS);
    fill_without_alloc(4);
    for (int i = 0; i < 11; ++i) ASSERT_EQ(queue_check_full(&q_), SUCCESS);
    {
        ScopedEmbedder embedder;
        embedder.fill(CI_MEM_ALLOC, failing_alloc);
        EXPECT_EQ(queue_check_full(&q_), ERR_OUT_OF_MEMORY);
        EXPECT_EQ(nodes(q_), 4);
        EXPECT_EQ(capacity(q_), 4);
        EXPECT_EQ(queue_push(&q_, element(9)), ERR_OUT_OF_MEMORY);
        EXPECT_EQ(queue_size(&q_), 4) << "a push that cannot get a node adds nothing";
        EXPECT_EQ(queue_reserved(&q_, 8), ERR_OUT_OF_MEMORY);
        EXPECT_EQ(capacity(q_), 4);
    }
    ASSERT_EQ(queue_check_full(&q_), SUCCESS);
    EXPECT_EQ(nodes(q_), 6);
}

// Three of 20 is under half, ten of 20 is not. The check at ten elements therefore clears the
// eleven already counted, and after the pops a full twelve are needed again; the twelfth halves
// the ring to 10 and frees ten nodes.
TEST_F(QueueTest, TwelveUnderHalfChecksShrinkTheProducerSideRing) {
    ASSERT_EQ(queue_reserved(&q_, 20), SUCCESS);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(queue_push(&q_, element(i)), SUCCESS);
    for (int i = 0; i < 11; ++i) ASSERT_EQ(queue_check_empty(&q_), SUCCESS);
    EXPECT_EQ(nodes(q_), 20);

    // A check that finds the ring at least half used restarts the count.
    for (int i = 3; i < 10; ++i) ASSERT_EQ(queue_push(&q_, element(i)), SUCCESS);
    ASSERT_EQ(queue_check_empty(&q_), SUCCESS);
    for (int i = 0; i < 7; ++i) {
        void* out = nullptr;
        ASSERT_EQ(queue_pop_without_dealloc(&q_, &out), SUCCESS);
    }
    for (int i = 0; i < 11; ++i) ASSERT_EQ(queue_check_empty(&q_), SUCCESS);
    EXPECT_EQ(nodes(q_), 20);

    // Installed only now, so the count of ten releases belongs to the shrinking check alone.
    ScopedEmbedder embedder;
    CountingAllocator::install(embedder);
    ASSERT_EQ(queue_check_empty(&q_), SUCCESS);
    EXPECT_EQ(capacity(q_), 10);
    EXPECT_EQ(nodes(q_), 10);
    EXPECT_EQ(CountingAllocator::releases.load(), 10u);
    for (int i = 7; i < 10; ++i) {
        void* out = nullptr;
        ASSERT_EQ(queue_pop_without_dealloc(&q_, &out), SUCCESS);
        EXPECT_EQ(out, element(i));
    }
}

// Here the check only lowers the capacity from 24 to 12, and each pop then gives back one node
// while the ring is above it: six pops take 24 to 18, and the seventh makes 17.
TEST_F(QueueTest, ConsumerSideShrinkIsTrimmedByTheFollowingPops) {
    ASSERT_EQ(queue_reserved(&q_, 24), SUCCESS);
    fill_without_alloc(6);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(queue_check_full(&q_), SUCCESS);
    EXPECT_EQ(capacity(q_), 12);
    EXPECT_EQ(nodes(q_), 24) << "no node is freed by the check itself";
    for (int i = 0; i < 6; ++i) {
        void* out = nullptr;
        ASSERT_EQ(queue_pop(&q_, &out), SUCCESS);
        EXPECT_EQ(out, element(i));
        EXPECT_EQ(nodes(q_), 23 - i);
    }
    fill_without_alloc(3);
    void* out = nullptr;
    ASSERT_EQ(queue_pop(&q_, &out), SUCCESS);
    EXPECT_EQ(nodes(q_), 17);
}

// A separate queue is built after the counting allocator is installed, so its allocations and
// releases can be matched. The elements are plain numbers cast to pointers, so they must not be
// freed with the nodes.
TEST_F(QueueTest, RecycleAndUninitFreeNodesButNotElements) {
    ScopedEmbedder embedder;
    CountingAllocator::install(embedder);
    QUEUE q;
    ASSERT_EQ(queue_init(&q, 4), SUCCESS);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(queue_push(&q, element(i)), SUCCESS);
    for (int i = 0; i < 8; ++i) {
        void* out = nullptr;
        ASSERT_EQ(queue_pop_without_dealloc(&q, &out), SUCCESS);
    }
    ASSERT_EQ(queue_recycle(&q), SUCCESS);
    EXPECT_EQ(nodes(q), 4) << "max(size 2, capacity 4)";
    EXPECT_EQ(ring_length(q), 6);
    EXPECT_EQ(queue_uninit(&q), SUCCESS);
    EXPECT_EQ(CountingAllocator::allocations.load(), CountingAllocator::releases.load());
    EXPECT_EQ(q.head, nullptr);
}

// The counted nodes are a signed 16-bit difference: a ring kept full must stop growing at 32767
// instead of looping on a target the counters can never reach.
TEST_F(QueueTest, GrowthStopsWhereTheCountersEnd) {
    // 40000 is cut to 32767, the largest signed 16-bit value. With every node filled, twelve
    // checks would normally grow the ring; here they succeed and change nothing, and the queue
    // reports full but can still be popped.
    ASSERT_EQ(queue_reserved(&q_, 40000), SUCCESS);
    EXPECT_EQ(nodes(q_), 0x7FFF);
    fill_without_alloc(0x7FFF);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(queue_check_full(&q_), SUCCESS);
    EXPECT_EQ(nodes(q_), 0x7FFF);
    EXPECT_EQ(queue_push_without_alloc(&q_, element(0)), ERR_QUEUE_FULL);
    void* out = nullptr;
    ASSERT_EQ(queue_pop(&q_, &out), SUCCESS);
    EXPECT_EQ(out, element(0));
}
