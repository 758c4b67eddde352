// Receive-buffer pool: size classes, the cap, the cache of freed buffers and the exhaustion handler.
#include "engine/data/data_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/engine/data/data_side_env.h"

namespace {

using kxm_test::DataSideEnv;

// Requests are rounded up to multiples of this, so the tests write class sizes and limits as
// multiples of it.
constexpr u32 kUnit = 16384;

// Each test gets a freshly started pool. held_ records what the test still owes the pool, and a
// test that returns a buffer by itself must also drop its entry, or tear-down would return that
// buffer a second time.
class DataBuffer : public ::testing::Test {
protected:
    void SetUp() override { env_.start(); }
    // The buffers must go back before the environment stops, because stopping shuts the pool down.
    void TearDown() override {
        give_back_all();
        env_.stop();
    }

    // The pool overwrites length with the rounded class length, and that value is what held_
    // stores for the later return. The pointer starts as a non-null dummy, so the null check on a
    // refusal proves that the pool itself cleared it.
    u8* take(u32 length, int expected = SUCCESS) {
        u8* buffer = reinterpret_cast<u8*>(1);
        EXPECT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), expected);
        if (expected != SUCCESS) {
            EXPECT_EQ(buffer, nullptr);
            return nullptr;
        }
        held_.push_back({length, buffer});
        return buffer;
    }
    void give_back_all() {
        for (auto& h : held_) EXPECT_EQ(dm_free_buffer_to_data_buffer(h.length, &h.buffer), SUCCESS);
        held_.clear();
    }
    // Counts the buffers handed out and the ones waiting in the free lists alike.
    u32 allocated() const { return dm_data_buffer()->allocated; }

    struct Held {
        u32 length;
        u8* buffer;
    };
    DataSideEnv env_;
    std::vector<Held> held_;
};

TEST_F(DataBuffer, LengthsMapToWholeUnitClasses) {
    struct Case {
        u32 asked;
        int result;
        u32 given;
        const char* why;
    };
    // In the third row 16385 bytes become 32768, two units. The last row guards the rounding sum:
    // 0xFFFFFFFF + 16383 would wrap to 16382 in 32 bits.
    const Case cases[] = {
        {1, SUCCESS, kUnit, "one byte still takes a whole unit"},
        {kUnit, SUCCESS, kUnit, "exactly one unit"},
        {kUnit + 1, SUCCESS, 2 * kUnit, "rounded up to the next class"},
        {5 * kUnit, SUCCESS, 5 * kUnit, "the largest class"},
        {5 * kUnit + 1, DATA_BUFFER_ERR_BAD_CLASS, 0, "one byte above the largest class"},
        {0, DATA_BUFFER_ERR_BAD_CLASS, 0, "no class holds zero units"},
        {0xFFFFFFFFu, DATA_BUFFER_ERR_BAD_CLASS, 0, "rounding must not wrap into a small class"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The length goes both ways: the request goes in and the class length comes out, so each
        // case works on a copy.
        u32 length = c.asked;
        u8* buffer = nullptr;
        ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), c.result);
        if (c.result != SUCCESS) {
            EXPECT_EQ(buffer, nullptr);
            continue;
        }
        EXPECT_EQ(length, c.given);
        buffer[c.given - 1] = 0xAB;  // the whole length is usable
        // Recorded with the rounded length, so that tear-down returns the buffer to the class it
        // came from.
        held_.push_back({length, buffer});
    }
}

// 2 * kUnit + 1 is 32769 bytes, which rounds up to three units. It therefore draws on the same
// free list as the buffer just returned, and the allocated total stays at 49152.
TEST_F(DataBuffer, FreedBufferIsReusedWhileLittleIsAllocated) {
    u8* first = take(3 * kUnit);
    u32 before = allocated();
    EXPECT_EQ(before, 3 * kUnit);
    give_back_all();
    EXPECT_EQ(allocated(), before) << "cached buffers stay counted";
    EXPECT_EQ(take(2 * kUnit + 1), first) << "the next request of the class reuses it";
    EXPECT_EQ(allocated(), before);
    EXPECT_NE(take(2 * kUnit), first) << "another class gets a buffer of its own";
}

TEST_F(DataBuffer, AboveTheCacheLimitBuffersGoBackToTheHeap) {
    while (allocated() < 1048576) take(5 * kUnit);
    // Thirteen five-unit buffers are needed to pass the 1048576 limit: 13 * 81920 is 1064960.
    // Returning one therefore starts from a total above the limit.
    u32 before = allocated();
    u8* last = held_.back().buffer;
    ASSERT_EQ(dm_free_buffer_to_data_buffer(5 * kUnit, &last), SUCCESS);
    EXPECT_EQ(last, nullptr);
    // last was only a copy of the pointer. The entry in held_ still names the released memory and
    // has to go before tear-down walks the list.
    held_.pop_back();
    EXPECT_EQ(allocated(), before - 5 * kUnit);
}

// The cap guards new heap allocations, not reuse. A class with an empty free list is refused at
// the cap, while a cached buffer, already part of the total, can still be handed out.
TEST_F(DataBuffer, CapRefusesAnEmptyClassEvenWithOtherClassesCached) {
    u8* small = take(kUnit);
    ASSERT_EQ(dm_free_buffer_to_data_buffer(kUnit, &small), SUCCESS);  // cached in class 1
    // The one entry held here was returned through the copy above, so it is forgotten without
    // being freed again.
    held_.clear();
    while (allocated() < 8388608) take(5 * kUnit);
    // The total is compared before an allocation, not after it, so the last one may overshoot.
    // Here 16384 cached bytes plus 103 buffers of 81920 make 8454144, which is 65536 above the
    // cap.
    EXPECT_LE(allocated(), 8388608u + 5 * kUnit) << "at most one buffer above the cap";
    take(4 * kUnit, DATA_BUFFER_ERR_FULL);
    EXPECT_NE(take(kUnit), nullptr) << "the cached class-1 buffer is still handed out";
    // Returned buffers are released until the total falls under the cache limit, then cached.
    give_back_all();
    // The bound leaves room for one largest buffer, since the total moves in steps of up to 81920
    // bytes.
    EXPECT_LT(allocated(), 1048576u + 5 * kUnit);
    EXPECT_NE(take(4 * kUnit), nullptr);
}

// A refused return must leave the pointer and the total alone, because the buffer still belongs to
// the caller. Tear-down then returns it under its true length from held_.
TEST_F(DataBuffer, ReturningALengthOfNoClassKeepsTheBuffer) {
    u8* buffer = take(kUnit);
    u8* kept = buffer;
    EXPECT_EQ(dm_free_buffer_to_data_buffer(6 * kUnit, &kept), DATA_BUFFER_ERR_BAD_CLASS);
    EXPECT_EQ(kept, buffer);
    EXPECT_EQ(dm_free_buffer_to_data_buffer(0, &kept), DATA_BUFFER_ERR_BAD_CLASS);
    EXPECT_EQ(allocated(), kUnit);
}

TEST(DataBufferCounters, BlockCountAndFullnessTests) {
    struct Case {
        u32 a, b, blocks;
        const char* why;
    };
    const Case cases[] = {
        {0, kUnit, 0, "nothing needs no block"},
        {1, kUnit, 1, "a partial block counts whole"},
        {kUnit, kUnit, 1, "exactly one block"},
        {kUnit + 1, kUnit, 2, "one byte spills into a second block"},
        {0xFFFFFFFFu, 1, 0xFFFFFFFFu, "rounding must not wrap"},
        {0xFFFFFFFFu, kUnit, 262144, "the largest length in whole units"},
        {5, 0, 0, "a zero divisor gives no blocks instead of a fault"},
    };
    // For the largest length, 4294967295 / 16384 is just under 262144 and rounds up to it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(get_data_block_num(c.a, c.b), c.blocks);
    }

    DATA_BUFFER pool = {};
    // A private pool with classes 1 to 5, a cap of four units and a cache limit of two. The steps
    // below move its counter alone and take no buffers.
    ASSERT_EQ(initialize_data_buffer_pool(&pool, kUnit, 1, 5, 4 * kUnit, 2 * kUnit), SUCCESS);
    struct Step {
        bool inc;
        u32 size;
        u32 allocated;
        int buffer_full, cache_full;
        const char* why;
    };
    // The rows build on each other, each starting from the total the previous one left: 1, 2, 4, 1
    // and 0 units, then the 32-bit maximum twice. Both limits count as reached when the total
    // equals them.
    const Step steps[] = {
        {true, kUnit, kUnit, 0, 0, "under both limits"},
        {true, kUnit, 2 * kUnit, 0, 1, "at the cache limit: freed buffers leave"},
        {true, 2 * kUnit, 4 * kUnit, 1, 1, "at the cap: allocations are refused"},
        {false, 3 * kUnit, kUnit, 0, 0, "back under both"},
        {false, 5 * kUnit, 0, 0, 0, "never below 0"},
        {true, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 1, "stops at the top instead of wrapping"},
        {true, 1, 0xFFFFFFFFu, 1, 1, "stays at the top"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.why);
        if (s.inc)
            inc_alloc_size(&pool, s.size);
        else
            dec_alloc_size(&pool, s.size);
        EXPECT_EQ(pool.allocated, s.allocated);
        EXPECT_EQ(buffer_is_full(&pool), s.buffer_full);
        EXPECT_EQ(cache_is_full(&pool), s.cache_full);
    }
    EXPECT_EQ(unintialize_data_buffer_pool(&pool), SUCCESS);
}

// The handler takes no arguments, so its call count and the buffers it should release travel
// through globals. Each test resets them before installing it.
int g_exhausted_calls = 0;
// Points at a vector owned by the running test, which must outlive every call of the handler.
std::vector<std::pair<u32, u8*>>* g_to_release = nullptr;

// Stands in for the flush of every cache: the buffers come back to the pool.
void release_on_exhaustion() {
    ++g_exhausted_calls;
    for (auto& b : *g_to_release) dm_free_buffer_to_data_buffer(b.first, &b.second);
    // Emptying the list keeps a second run from returning the same buffers twice.
    g_to_release->clear();
}

TEST_F(DataBuffer, ExhaustionRunsTheHandlerAndTheRetrySucceeds) {
    // These buffers stay out of held_, since the handler returns them and tear-down must not do so
    // again.
    std::vector<std::pair<u32, u8*>> parked;
    while (allocated() < 8388608) {
        u32 length = 5 * kUnit;
        u8* buffer = nullptr;
        ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), SUCCESS);
        parked.push_back({length, buffer});
    }
    g_exhausted_calls = 0;
    g_to_release = &parked;
    dm_data_buffer_set_exhausted_handler(release_on_exhaustion);
    // The request that finds the pool full still fails, although the handler has made room by the
    // time it returns. The pool does not retry, so the caller has to ask again.
    take(5 * kUnit, DATA_BUFFER_ERR_FULL);
    EXPECT_EQ(g_exhausted_calls, 1);
    EXPECT_NE(take(5 * kUnit), nullptr) << "the caller's retry finds room";
    EXPECT_EQ(g_exhausted_calls, 1);
}

TEST_F(DataBuffer, HeapFailureIsReportedAndRunsTheHandler) {
    kxm_test::ScopedEmbedder embedder;
    // A budget of 0 makes the pool's heap allocation fail although the total is far below the cap.
    kxm_test::LimitedAllocator::install(embedder, 0);
    g_exhausted_calls = 0;
    // The handler dereferences g_to_release without a check, so it needs a real vector even with
    // nothing to release.
    std::vector<std::pair<u32, u8*>> none;
    g_to_release = &none;
    dm_data_buffer_set_exhausted_handler(release_on_exhaustion);
    take(kUnit, ERR_OUT_OF_MEMORY);
    EXPECT_EQ(g_exhausted_calls, 1);
    // A failed allocation must not stay in the total, or repeated failures would use up the cap.
    EXPECT_EQ(allocated(), 0u);
}

TEST(DataBufferSettings, ClassesAndLimitsComeFromTheSettings) {
    DataSideEnv env;
    // Classes of two and three units, a cap of four units and no cache at all.
    env.start({{"data_buffer.min_block", 2},
               {"data_buffer.max_block", 3},
               {"data_buffer.max_alloc_buffer_size", 4 * 16384},
               {"data_buffer.max_cache_buffer_size", 0}});
    // One byte rounds up to one unit, below the smallest class of two. It is refused rather than
    // raised to that class.
    u32 length = 1;
    u8* buffer = nullptr;
    EXPECT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), DATA_BUFFER_ERR_BAD_CLASS);
    length = 4 * kUnit;
    EXPECT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), DATA_BUFFER_ERR_BAD_CLASS);
    u8* a = nullptr;
    u8* b = nullptr;
    length = kUnit + 1;
    ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &a), SUCCESS);
    EXPECT_EQ(length, 2 * kUnit);
    // The total is two units here, under the cap of four, so this request passes and brings it to
    // five. The next one is refused although it asks for less.
    length = 3 * kUnit;
    ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &b), SUCCESS);
    length = 2 * kUnit;
    EXPECT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), DATA_BUFFER_ERR_FULL);
    EXPECT_EQ(dm_free_buffer_to_data_buffer(2 * kUnit, &a), SUCCESS);
    EXPECT_EQ(dm_data_buffer()->allocated, 3 * kUnit) << "no cache: released at once";
    EXPECT_EQ(dm_free_buffer_to_data_buffer(3 * kUnit, &b), SUCCESS);
}

TEST(DataBufferSettings, ClassesThatMakeNoPoolKeepTheDefaults) {
    DataSideEnv env;
    // A smallest class above the largest leaves no class at all, so both values are replaced, not
    // just one of them.
    env.start({{"data_buffer.min_block", 4}, {"data_buffer.max_block", 2}});
    EXPECT_EQ(dm_data_buffer()->min_block, 1u);
    EXPECT_EQ(dm_data_buffer()->max_block, 5u);
}

}  // namespace
