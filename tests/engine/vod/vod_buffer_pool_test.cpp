// test-labels: unit
// The VOD buffer pool: size classes of 1 to 10 units carved from one extent, free lists per class,
// the refused last carve at the extent's end and the size setter's limits.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "engine/data/data_buffer.h"
#include "engine/vod/vod_buffer_pool.h"
#include "engine/vod/vod_errors.h"
#include "platform/errors.h"
#include "platform/os_init.h"

namespace {

// Runs the pool through its real calls, with a fresh extent of the default size for each test. The
// pool is shared by the whole process, so SetUp sets the size, initialises the pool and then takes
// the extent, and TearDown undoes this. The tests take buffers through get and hand them back
// through either of the two free calls, watching the returned sizes, pointers and pool counters.
class VodBufferPool : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(kx_os_init("./log.conf"), SUCCESS); }
    void SetUp() override {
        // The size comes first because the setter refuses while the extent is held.
        ASSERT_EQ(vdm_set_vod_buffer_size(VOD_POOL_DEFAULT_UNITS * VOD_POOL_UNIT_SIZE), SUCCESS);
        ASSERT_EQ(vdm_data_buffer_init(), SUCCESS);
        ASSERT_EQ(vdm_get_buffer_from_os(), SUCCESS);
    }
    void TearDown() override {
        vdm_data_buffer_uninit();
        // Puts the default back for whatever runs next, since a test may have changed it; it
        // follows the uninit because a held extent blocks the setter.
        vdm_set_vod_buffer_size(VOD_POOL_DEFAULT_UNITS * VOD_POOL_UNIT_SIZE);
    }
    // The size goes in as the request and comes out as the size of the class granted; a refused
    // class leaves it as requested.
    static int get(u32 request, u8** buffer, u32* size) {
        *size = request;
        return vdm_get_data_buffer(nullptr, buffer, size);
    }
};

TEST_F(VodBufferPool, RequestsGetTheirClassOrAreRefused) {
    struct Row {
        u32 request;
        int result;
        u32 size;
    } rows[] = {
        {1, SUCCESS, 16384},
        {16384, SUCCESS, 16384},
        {16385, SUCCESS, 32768},       // one byte over a unit takes two
        {163840, SUCCESS, 163840},     // the largest class, ten units
        {163841, DATA_BUFFER_ERR_BAD_CLASS, 163841},
        {0, DATA_BUFFER_ERR_BAD_CLASS, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        // Starts as a non-null dummy, so the null check below proves that a refused request clears
        // the pointer.
        u8* buffer = reinterpret_cast<u8*>(1);
        u32 size = 0;
        EXPECT_EQ(get(row.request, &buffer, &size), row.result);
        EXPECT_EQ(size, row.size);
        EXPECT_EQ(buffer == nullptr, row.result != SUCCESS);
        if (buffer != nullptr) memset(buffer, 0xA5, size);  // the whole class is usable
    }
}

TEST_F(VodBufferPool, AGivenBackBufferServesItsClassAgain) {
    u8* buffer = nullptr;
    u32 size = 0;
    ASSERT_EQ(get(20000, &buffer, &size), SUCCESS);
    u8* first = buffer;
    // The free is given the requested 20000, not the granted 32768; both round up to two units, so
    // the buffer reaches the class-2 list.
    ASSERT_EQ(vdm_free_data_buffer(nullptr, &buffer, 20000), SUCCESS);
    EXPECT_EQ(buffer, nullptr);
    for (u32 request : {16385u, 32768u}) {
        u8* again = nullptr;
        ASSERT_EQ(get(request, &again, &size), SUCCESS);
        EXPECT_EQ(again, first) << request << " bytes take the class-2 buffer given back";
        EXPECT_EQ(size, 32768u);
        // The second free call takes the size first; here it is the granted size, which leads to
        // the same list.
        ASSERT_EQ(vdm_free_buffer_to_data_buffer(size, &again), SUCCESS);
    }
    u8* other = nullptr;
    ASSERT_EQ(get(16384, &other, &size), SUCCESS);
    EXPECT_NE(other, first) << "class 1 has its own list";
    // The dummy address points at no real buffer, so the oversized request has to be turned down
    // by its size alone.
    u8* none = reinterpret_cast<u8*>(1);
    EXPECT_EQ(vdm_free_buffer_to_data_buffer(163841, &none), DATA_BUFFER_ERR_BAD_CLASS);
}

TEST_F(VodBufferPool, TheCarveReachingTheExtentsEndIsRefused) {
    std::vector<u8*> taken;
    u8* buffer = nullptr;
    u32 size = 0;
    // 63 buffers of ten units leave 10 of the 640 units uncarved.
    for (int i = 0; i < 63; i++) {
        ASSERT_EQ(get(163840, &buffer, &size), SUCCESS) << i;
        taken.push_back(buffer);
    }
    // 630 of 640 units carved: ten more would end exactly at the extent's end.
    EXPECT_EQ(get(163840, &buffer, &size), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(buffer, nullptr);
    // This also shows that the refused carve used nothing up: 630 + 9 = 639 still fits, whereas
    // even a single unit more would reach 640.
    ASSERT_EQ(get(9 * 16384, &buffer, &size), SUCCESS) << "nine end one unit short of it";
    EXPECT_EQ(get(1, &buffer, &size), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(vdm_buffer_pool()->carved_bytes, 639u * 16384);
    // A buffer given back is served again even now.
    ASSERT_EQ(vdm_free_data_buffer(nullptr, &taken[0], 163840), SUCCESS);
    EXPECT_EQ(get(163840, &buffer, &size), SUCCESS);
}

TEST_F(VodBufferPool, WithoutTheExtentNothingIsCarved) {
    // SetUp took the extent, so it is given back here while the pool itself stays initialised.
    ASSERT_EQ(vdm_free_buffer_to_os(), SUCCESS);
    EXPECT_EQ(vdm_is_buffer_alloced(), 0);
    u8* buffer = nullptr;
    u32 size = 0;
    EXPECT_EQ(get(16384, &buffer, &size), ERR_OUT_OF_MEMORY);
}

TEST_F(VodBufferPool, TheSizeSetterTakesWholeUnitsOfTwoMebibytesOrMore) {
    // The same 3000000 is accepted in the table below once the extent is gone, so the held extent
    // is the only reason for this refusal.
    EXPECT_EQ(vdm_set_vod_buffer_size(3000000), VOD_ERR_BUFFER_HELD) << "not while the extent is held";
    ASSERT_EQ(vdm_free_buffer_to_os(), SUCCESS);
    struct Row {
        u32 bytes;
        int result;
        u32 size_after;
    } rows[] = {
        {2097151, VOD_ERR_BUFFER_TOO_SMALL, 10485760},
        {3000000, SUCCESS, 2998272},  // 183 units
        {2097152, SUCCESS, 2097152},
    };
    // The rows depend on their order: the first is refused and must still show the default
    // 10485760 from SetUp. The second rounds down, as 3000000 / 16384 is a little over 183.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(vdm_set_vod_buffer_size(row.bytes), row.result);
        u32 size = 0;
        ASSERT_EQ(vdm_get_vod_buffer_size(&size), SUCCESS);
        EXPECT_EQ(size, row.size_after);
        EXPECT_EQ(vdm_buffer_pool()->max_carve_size, row.size_after);
        EXPECT_EQ(vdm_buffer_pool()->max_cache_size, row.size_after);
    }
    // The new size is what the next extent has: 128 units, the last refused.
    ASSERT_EQ(vdm_get_buffer_from_os(), SUCCESS);
    u8* buffer = nullptr;
    u32 size = 0;
    // Twelve buffers of ten units and one of seven make 127 of 128 units, so the next single unit
    // would reach the end.
    for (int i = 0; i < 12; i++) ASSERT_EQ(get(163840, &buffer, &size), SUCCESS);
    ASSERT_EQ(get(7 * 16384, &buffer, &size), SUCCESS);
    EXPECT_EQ(get(1, &buffer, &size), ERR_OUT_OF_MEMORY);
}

}  // namespace
