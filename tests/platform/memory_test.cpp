/*
 * Checks four sources of memory: plain blocks, slab records, pages and a page pool divided into
 * record classes. Some tests replace the allocation hooks through a ScopedEmbedder, either to
 * count calls or to make them fail, and the replacement lasts as long as that object. Blocks taken
 * under the counters are given back under them, so the two totals can be compared. The pool tests
 * read the free lists directly and follow the links stored in the free records.
 */
#include "platform/memory.h"

#include <gtest/gtest.h>
#include <string.h>

#include "platform/errors.h"
#include "tests/support/test_support.h"

using kxm_test::CountingAllocator;
using kxm_test::ScopedEmbedder;

TEST(Memory, ZeroSizeGivesNullAndSuccess) {
    // Starts as a non-null dummy that is never dereferenced, so the null checked below must come
    // from the call.
    void* block = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(yb_malloc(0, &block), SUCCESS);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(yb_free(nullptr), SUCCESS);
}

TEST(Memory, CountingAllocatorSeesEveryAllocationAndRelease) {
    ScopedEmbedder embedder;
    CountingAllocator::install(embedder);

    void* block = nullptr;
    ASSERT_EQ(yb_malloc(100, &block), SUCCESS);
    EXPECT_EQ(CountingAllocator::last_size.load(), 100u);
    SLAB* slab = nullptr;
    ASSERT_EQ(mpool_create_slab(48, 16, 0, &slab), SUCCESS);
    void* record = nullptr;
    ASSERT_EQ(mpool_get_slip(slab, &record), SUCCESS);
    // A record is requested from the allocator with exactly the slab's record size, so no header
    // is added to the 48 bytes.
    EXPECT_EQ(CountingAllocator::last_size.load(), 48u);
    void* pages = nullptr;
    ASSERT_EQ(yb_get_mem_from_os(8192, &pages, 0), SUCCESS);

    // The total shows that the hint of 16 records allocates nothing in advance: a record costs an
    // allocation only when it is asked for.
    EXPECT_EQ(CountingAllocator::allocations.load(), 4u);  // block, slab descriptor, record, pages
    // Each of the four allocations has its own release call. Destroying the slab releases only its
    // descriptor, so the record must be freed separately.
    mpool_free_slip(slab, record);
    mpool_destory_slab(slab);
    yb_free(block);
    yb_free_mem_to_os(pages, 8192);
    EXPECT_EQ(CountingAllocator::releases.load(), 4u);
}

int failing_alloc(u32, void** out, int) {
    *out = nullptr;
    return ERR_OUT_OF_MEMORY;
}

TEST(Memory, ExhaustedAllocatorGivesOutOfMemoryEverywhere) {
    ScopedEmbedder embedder;
    // Only the allocation hook is replaced. Creating a slab fails too, because its descriptor
    // comes from the same hook.
    embedder.fill(CI_MEM_ALLOC, failing_alloc);
    void* block = nullptr;
    EXPECT_EQ(yb_malloc(10, &block), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(block, nullptr);
    SLAB* slab = nullptr;
    EXPECT_EQ(mpool_create_slab(10, 1, 0, &slab), ERR_OUT_OF_MEMORY);
}

TEST(Memory, SlabHandsOutMoreThanItsHintAndRecordsOutliveTheSlab) {
    SLAB* slab = nullptr;
    ASSERT_EQ(mpool_create_slab(32, 4, 0, &slab), SUCCESS);
    void* records[100];
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(mpool_get_slip(slab, &records[i]), SUCCESS);
        // Each record is filled with its own index, so overlapping records would overwrite each
        // other and show up in the check below.
        memset(records[i], i, 32);
    }
    ASSERT_EQ(mpool_destory_slab(slab), SUCCESS);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(static_cast<unsigned char*>(records[i])[31], i);
        // The slab has been destroyed by now, so mpool_free_slip must not read the descriptor
        // through the pointer it is given.
        EXPECT_EQ(mpool_free_slip(slab, records[i]), SUCCESS);
    }
}

TEST(Memory, PagesAreWritable) {
    void* pages = nullptr;
    ASSERT_EQ(yb_get_mem_from_os(3 * 4096, &pages, 0), SUCCESS);
    memset(pages, 0xAB, 3 * 4096);
    EXPECT_EQ(yb_free_mem_to_os(pages, 3 * 4096), SUCCESS);
}

TEST(MemoryPagePool, RefusesBadShapes) {
    const u16 ten_small[] = {10};
    void* pool = nullptr;
    // The same counts give a different error with four pages, so the page count is checked before
    // the classes.
    EXPECT_EQ(create_custom_mpool(1, 1, ten_small, &pool), ERR_MPOOL_TOO_FEW_PAGES);
    EXPECT_EQ(create_custom_mpool(4, 1, ten_small, &pool), ERR_MPOOL_CLASS_TOO_SMALL);
    const u16 too_many_large[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8};  // eight 4096-byte records
    // Eight records of 4096 bytes need eight pages, but the region has only four.
    EXPECT_EQ(create_custom_mpool(4, 11, too_many_large, &pool), ERR_OUT_OF_MEMORY);
    // A region of 2^20 + 1 pages does not fit 32 bits of size; it must not wrap to one page.
    EXPECT_EQ(create_custom_mpool(0x100001, 11, too_many_large, &pool), ERR_OUT_OF_MEMORY);
}

TEST(MemoryPagePool, ClassSizesDoubleThenGrowByPages) {
    EXPECT_EQ(mpool_class_record_size(2), 16u);
    EXPECT_EQ(mpool_class_record_size(9), 2048u);
    EXPECT_EQ(mpool_class_record_size(10), 4096u);
    EXPECT_EQ(mpool_class_record_size(11), 8192u);
    EXPECT_EQ(mpool_class_record_size(12), 12288u);
    // A free record holds the pointer to the next one in its own first bytes, so even the smallest
    // class must have room for a pointer.
    EXPECT_GE(mpool_class_record_size(0), sizeof(void*));
}

// Every record of a class is on its free list, inside the data pages, and apart from the others.
TEST(MemoryPagePool, FreeListsCoverTheRequestedRecords) {
    // The index is the class. The records need 512 x 256 bytes = 32 pages and 2 pages more, 34 of
    // the 48, and the first page is not part of the data.
    const u16 counts[] = {0, 0, 0, 0, 0, 0, 512, 0, 0, 0, 2};  // 512 x 256 bytes, 2 x 4096 bytes
    const u32 pages = 48;
    void* pool = nullptr;
    ASSERT_EQ(create_custom_mpool(pages, 11, counts, &pool), SUCCESS);
    auto* data_start = static_cast<unsigned char*>(pool) + 4096;
    auto* end = static_cast<unsigned char*>(pool) + pages * 4096;
    unsigned char* previous_end = data_start;
    // previous_end carries over from class 6 to class 10. The check thus requires rising addresses
    // within each list and the larger class to lie after the smaller one.
    for (u32 cls : {6u, 10u}) {
        const u32 size = mpool_class_record_size(cls);
        u32 found = 0;
        for (void* record = mpool_class_free_list(pool, cls); record != nullptr; record = *static_cast<void**>(record)) {
            auto* at = static_cast<unsigned char*>(record);
            EXPECT_GE(at, previous_end);
            EXPECT_LE(at + size, end);
            previous_end = at + size;
            ++found;
        }
        EXPECT_EQ(found, counts[cls]) << "class " << cls;
    }
    EXPECT_EQ(mpool_class_free_list(pool, 0), nullptr);
    yb_free_mem_to_os(pool, pages * 4096);
}
