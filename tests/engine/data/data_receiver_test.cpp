// Buffer lists and the data receiver: ordering, splicing, overlap removal, the received and cached
// unit lists, and the engine-wide flush that keeps an exhausted pool from stalling every download.
#include "engine/data/data_receiver.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tests/engine/data/data_side_env.h"

namespace {

using kxm_test::DataSideEnv;

// Ranges count units while buffer lengths count bytes; this converts between them.
constexpr u32 kUnit = 16384;

// "index+num" of every node (a tag byte in the buffer tells nodes of equal ranges apart).
std::string describe(const LIST& list) {
    std::string text;
    // The list is circular and its head carries no element, so the walk ends when it comes back to
    // the head. An empty list gives an empty string.
    for (const LIST_NODE* n = list.next; n != &list; n = n->next) {
        auto* node = static_cast<const RANGE_DATA_BUFFER*>(n->element);
        if (!text.empty()) text += ' ';
        text += std::to_string(node->range.index) + "+" + std::to_string(node->range.num);
        // Tag 0 prints nothing, which keeps the expected strings short in tests that don't tell
        // buffers apart.
        if (node->buffer != nullptr && node->buffer[0] != 0) text += "#" + std::to_string(node->buffer[0]);
    }
    return text;
}

std::string describe(const RANGE_LIST& ranges) {
    std::string text;
    // Unlike LIST, this chain ends with a null pointer.
    for (const RANGE_NODE* n = ranges.head; n != nullptr; n = n->next) {
        if (!text.empty()) text += ' ';
        text += std::to_string(n->range.index) + "+" + std::to_string(n->range.num);
    }
    return text;
}

// Bytes waiting in the pool's free lists; equal to the allocated total once nothing is handed out.
u32 cached_bytes() {
    const DATA_BUFFER* pool = dm_data_buffer();
    u32 bytes = 0;
    // Free list 0 belongs to the smallest class, hence the subtraction. A free buffer keeps the
    // link to the next one in its own first bytes, which the memcpy reads. With classes starting
    // at 1, each buffer in list 2 adds three units, 49152 bytes.
    for (u32 k = pool->min_block; k <= pool->max_block; ++k)
        for (u8* b = pool->free_lists[k - pool->min_block]; b != nullptr; memcpy(&b, b, sizeof b))
            bytes += k * pool->unit_size;
    return bytes;
}

// Besides its own checks, each test ends with a leak check. Once the list and the receiver are
// released, the pool's total must equal the bytes in its free lists, and a buffer that was lost
// would make the total larger.
class DataReceiver : public ::testing::Test {
protected:
    void SetUp() override {
        env_.start();
        data_receiver_init(&receiver_);
        buffer_list_init(&list_);
    }
    void TearDown() override {
        // Both owners must let go before the totals are compared, and the pool must still be
        // running for that.
        drop_buffer_list(&list_);
        data_receiver_unit(&receiver_);
        EXPECT_EQ(dm_data_buffer()->allocated, cached_bytes()) << "every buffer went back";
        env_.stop();
    }

    // A pool buffer of num units whose first byte is `tag`.
    u8* pool_buffer(u32 num, u8 tag = 0) {
        u32 length = num * kUnit;
        u8* buffer = nullptr;
        EXPECT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), SUCCESS);
        // Written even for tag 0: a reused buffer still holds free-list link bytes at its start,
        // which describe() would otherwise print as a tag.
        buffer[0] = tag;
        return buffer;
    }
    // On success the list owns the buffer, so callers of this helper never free it themselves. The
    // two lengths are equal because the buffer is filled to its full size.
    void add(LIST* list, u32 index, u32 num, u8 tag = 0) {
        RANGE r{index, num};
        ASSERT_EQ(buffer_list_add(list, &r, pool_buffer(num, tag), num * kUnit, num * kUnit), SUCCESS);
    }
    // One call feeds three records of the receiver: the buffer list, the received units and the
    // cached units.
    void receive(u32 index, u32 num) {
        RANGE r{index, num};
        ASSERT_EQ(data_receiver_add_buffer(&receiver_, &r, pool_buffer(num), num * kUnit, num * kUnit), SUCCESS);
    }

    DataSideEnv env_;
    DATA_RECEIVER receiver_;
    LIST list_;
};

// The tags give the order of arrival. 2+2 stays ahead of 2+1 because it came first: only the index
// is compared, not the length.
TEST_F(DataReceiver, ListKeepsIndexOrderAndArrivalOrderForEqualIndexes) {
    add(&list_, 7, 1, 1);
    add(&list_, 2, 2, 2);
    add(&list_, 7, 1, 3);
    add(&list_, 0, 1, 4);
    add(&list_, 2, 1, 5);
    EXPECT_EQ(describe(list_), "0+1#4 2+2#2 2+1#5 7+1#1 7+1#3");
    EXPECT_EQ(buffer_list_size(&list_), 5u);
}

TEST_F(DataReceiver, SpliceMergesInOrder) {
    struct Case {
        std::vector<u32> destination;
        std::vector<u32> source;
        const char* expected;
    };
    // In the last row both lists hold a node at index 3, and both survive the merge, since
    // splicing removes no duplicates.
    const Case cases[] = {
        {{1, 4}, {2, 3}, "1+1 2+1 3+1 4+1"},
        {{}, {5}, "5+1"},
        {{3}, {1, 3, 9}, "1+1 3+1 3+1 9+1"},  // a source node goes before destination nodes of its index
    };
    for (const Case& c : cases) {
        LIST destination, source;
        buffer_list_init(&destination);
        buffer_list_init(&source);
        for (u32 i : c.destination) add(&destination, i, 1);
        for (u32 i : c.source) add(&source, i, 1);
        ASSERT_EQ(buffer_list_splice(&destination, &source), SUCCESS);
        EXPECT_EQ(describe(destination), c.expected);
        // The buffers go back to the pool once, through the destination. The source is cleared as
        // a bare list, which does not release them.
        list_clear(&source);
        drop_buffer_list(&destination);
    }
}

TEST_F(DataReceiver, DeleteTakesWholeOverlappingNodes) {
    add(&list_, 0, 2);
    add(&list_, 4, 4);
    add(&list_, 8, 1);
    add(&list_, 10, 2);
    RANGE_LIST removed;
    range_list_init(&removed);
    // The range covers units 7 and 8.
    RANGE touch{7, 2};  // the last unit of 4+4 and all of 8+1
    ASSERT_EQ(buffer_list_delete(&list_, &touch, &removed), SUCCESS);
    EXPECT_EQ(describe(list_), "0+2 10+2");
    // More is removed than was asked for: units 4 to 6 shared a buffer with unit 7. The removed
    // list reports 4 to 8 as one joined range, so the caller learns of the extra loss.
    EXPECT_EQ(describe(removed), "4+5");
    range_list_clear(&removed);
}

// A buffer is dropped whole or not at all. Losing unit 2 therefore takes units 0 to 3 out of the
// received and cached lists too, which keeps both in step with the buffers still held.
TEST_F(DataReceiver, DeleteOfOneTouchedUnitRemovesTheWholeBufferFromBothLists) {
    receive(0, 4);
    receive(4, 2);
    RANGE one{2, 1};
    ASSERT_EQ(data_receiver_del_buffer(&receiver_, &one), SUCCESS);
    EXPECT_EQ(describe(receiver_.buffers), "4+2");
    EXPECT_EQ(describe(receiver_.received), "4+2");
    EXPECT_EQ(describe(receiver_.cached), "4+2");
}

TEST_F(DataReceiver, SynDropsCachedBuffersThatLeftTheReceivedList) {
    receive(0, 2);
    receive(2, 2);
    receive(10, 1);
    // Unit 3 is the second half of the buffer 2+2. After the erase that buffer is no longer wholly
    // received, so the sync drops it together with its good unit 2.
    RANGE failed_block{3, 1};
    ASSERT_EQ(data_receiver_erase_range(&receiver_, &failed_block), SUCCESS);
    EXPECT_EQ(describe(receiver_.cached), "0+4 10+1") << "erase touches the received list only";
    ASSERT_EQ(data_receiver_syn_data_buffer(&receiver_), SUCCESS);
    EXPECT_EQ(describe(receiver_.buffers), "0+2 10+1");
    EXPECT_EQ(describe(receiver_.cached), "0+2 10+1");

    // With nothing left in the received list, no buffer can stay. The range may reach far beyond
    // the units present.
    RANGE all{0, 100};
    ASSERT_EQ(data_receiver_erase_range(&receiver_, &all), SUCCESS);
    ASSERT_EQ(data_receiver_syn_data_buffer(&receiver_), SUCCESS);
    EXPECT_EQ(describe(receiver_.buffers), "");
    EXPECT_EQ(describe(receiver_.cached), "");
}

// Copying out moves ownership: the receiver's buffer list and cached units become empty, while the
// received units remain so that data already handed over is still known to have arrived.
TEST_F(DataReceiver, CopyOutHandsOverTheBuffersAndKeepsTheReceivedUnits) {
    receive(5, 1);
    receive(1, 3);
    // An earlier node in the target shows that the copied nodes are added behind it. They arrive
    // in index order although unit 5 was received first.
    add(&list_, 0, 1);
    ASSERT_EQ(data_receiver_cp_buffer(&receiver_, &list_), SUCCESS);
    EXPECT_EQ(describe(list_), "0+1 1+3 5+1") << "appended at the end";
    EXPECT_EQ(buffer_list_size(&receiver_.buffers), 0u);
    EXPECT_EQ(describe(receiver_.cached), "");
    EXPECT_EQ(describe(receiver_.received), "1+3 5+1");
    RANGE r{1, 3};
    EXPECT_EQ(data_receiver_range_is_recv(&receiver_, &r), 1);
    // Units 1 to 3 and 5 are there but unit 4 is missing, so the range does not count as received.
    r = {1, 5};
    EXPECT_EQ(data_receiver_range_is_recv(&receiver_, &r), 0) << "no single node covers 1..5";
}

// The collected list refers to buffers the receiver still owns. Units 1 and 2 touch one buffer
// each, and both are returned whole, while 6+1 stays out.
TEST_F(DataReceiver, RelatedBuffersAreCollectedWithoutLeavingTheReceiver) {
    receive(0, 2);
    receive(2, 2);
    receive(6, 1);
    LIST related;
    buffer_list_init(&related);
    RANGE r{1, 2};
    ASSERT_EQ(data_receiver_get_releate_data_buffer(&receiver_, &r, &related), SUCCESS);
    EXPECT_EQ(describe(related), "0+2 2+2");
    EXPECT_EQ(buffer_list_size(&receiver_.buffers), 3u);
    // Clears the nodes only. Dropping the list with its buffers would return memory that the
    // receiver gives back again at tear-down.
    list_clear(&related);
    EXPECT_EQ(data_receiver_get_releate_data_buffer(&receiver_, nullptr, &related), -1);
}

TEST_F(DataReceiver, OverlapCollectorAndRangesOfAPlainBufferList) {
    add(&list_, 0, 2, 1);
    add(&list_, 2, 2, 2);
    add(&list_, 2, 1, 3);
    add(&list_, 6, 1, 4);
    struct Case {
        RANGE range;
        const char* nodes;
        const char* why;
    };
    // Index order lets the walk stop at the first node past the range. In the third row units 3 to
    // 6 meet 2+2 and 6+1, but not 2+1, which ends at unit 2.
    const Case cases[] = {
        {{1, 2}, "0+2#1 2+2#2 2+1#3", "touches the end of one node and the start of others"},
        {{4, 2}, "", "the gap between nodes holds nothing"},
        {{3, 4}, "2+2#2 6+1#4", "the walk passes the gap and stops after the range"},
        {{0, 0}, "", "an empty range overlaps nothing"},
        {{7, 9}, "", "past the last node"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        LIST related;
        buffer_list_init(&related);
        ASSERT_EQ(get_releate_data_buffer_from_range_data_buffer_by_range(&list_, &c.range, &related), SUCCESS);
        EXPECT_EQ(describe(related), c.nodes);
        list_clear(&related);
    }
    EXPECT_EQ(buffer_list_size(&list_), 4u) << "the source keeps its nodes";
    RANGE r{0, 1};
    LIST out;
    buffer_list_init(&out);
    // Each of the three pointers is required, and a missing one gives -1.
    EXPECT_EQ(get_releate_data_buffer_from_range_data_buffer_by_range(nullptr, &r, &out), -1);
    EXPECT_EQ(get_releate_data_buffer_from_range_data_buffer_by_range(&list_, nullptr, &out), -1);
    EXPECT_EQ(get_releate_data_buffer_from_range_data_buffer_by_range(&list_, &r, nullptr), -1);

    RANGE_LIST ranges;
    range_list_init(&ranges);
    ASSERT_EQ(get_range_list_from_buffer_list(&list_, &ranges), SUCCESS);
    // 0+2 and 2+2 touch at unit 2 and become 0+4; 2+1 lies inside that and adds nothing. The gap
    // at units 4 and 5 keeps 6+1 apart.
    EXPECT_EQ(describe(ranges), "0+4 6+1") << "overlapping and adjacent nodes join";
    range_list_clear(&ranges);
}

// Emptiness is about cached data, not about what was ever received: after a copy-out the receiver
// is empty although its units still count as received.
TEST_F(DataReceiver, EmptinessBlockSizeAndDestroy) {
    EXPECT_EQ(data_receiver_is_empty(&receiver_), 1);
    EXPECT_EQ(data_receiver_is_empty(nullptr), 1);
    ASSERT_EQ(data_receiver_set_blocksize(&receiver_, 4 * kUnit), SUCCESS);
    EXPECT_EQ(receiver_.block_size, 4 * kUnit);
    EXPECT_EQ(data_receiver_set_blocksize(nullptr, 1), ERR_INVALID_ARGUMENT);
    receive(3, 2);
    EXPECT_EQ(data_receiver_is_empty(&receiver_), 0);
    LIST out;
    buffer_list_init(&out);
    ASSERT_EQ(data_receiver_cp_buffer(&receiver_, &out), SUCCESS);
    EXPECT_EQ(data_receiver_is_empty(&receiver_), 1) << "written-out units are no longer cached";
    RANGE r{3, 2};
    EXPECT_EQ(data_receiver_range_is_recv(&receiver_, &r), 1);
    // After the copy-out these buffers belong to out, so the receiver will not return them.
    drop_buffer_list(&out);

    // Gives the destroy call a cached buffer to release as well as the block size and received
    // units to reset.
    receive(8, 1);
    ASSERT_EQ(data_receiver_destroy(&receiver_), SUCCESS);
    EXPECT_EQ(data_receiver_is_empty(&receiver_), 1);
    EXPECT_EQ(buffer_list_size(&receiver_.buffers), 0u);
    EXPECT_EQ(range_list_size(&receiver_.received), 0u);
    EXPECT_EQ(receiver_.block_size, 0u);
}

// Adding a buffer updates several lists, and each may need memory. A failure at any of those
// points must undo the earlier steps and leave the buffer with the caller, otherwise it would be
// lost or returned twice.
TEST_F(DataReceiver, OutOfMemoryLeavesTheBufferWithTheCaller) {
    // Every allocation budget either takes the buffer whole or changes nothing.
    u32 refused = 0;
    for (int budget = 0; budget < 6; ++budget) {
        SCOPED_TRACE(budget);
        // Taken before the limit is in force, so the budget is spent by the add call alone.
        u8* buffer = pool_buffer(2);
        RANGE r{4, 2};
        int ret;
        {
            kxm_test::ScopedEmbedder embedder;
            kxm_test::LimitedAllocator::install(embedder, budget);
            ret = data_receiver_add_buffer(&receiver_, &r, buffer, 2 * kUnit, 2 * kUnit);
        }
        if (ret == SUCCESS) {
            EXPECT_EQ(describe(receiver_.buffers), "4+2");
            EXPECT_EQ(describe(receiver_.cached), "4+2");
            EXPECT_EQ(describe(receiver_.received), "4+2");
            // Empties the receiver, so the next budget starts from the same state. It can be used
            // again without another init.
            data_receiver_unit(&receiver_);
            continue;
        }
        ++refused;
        EXPECT_EQ(ret, ERR_OUT_OF_MEMORY);
        EXPECT_EQ(describe(receiver_.buffers), "");
        EXPECT_EQ(describe(receiver_.cached), "");
        EXPECT_EQ(describe(receiver_.received), "");
        // The refused buffer is still the caller's to return; the leak check at tear-down would
        // notice if it were not.
        ASSERT_EQ(dm_free_buffer_to_data_buffer(2 * kUnit, &buffer), SUCCESS);
    }
    // Guards the test itself: had no budget been too small, the failure branch would never have
    // run.
    EXPECT_GT(refused, 0u);
}

// A file record stand-in: its forced flush hands the cache to a "disk" that gives the buffers back.
struct FakeFile {
    DATA_RECEIVER receiver;
    u32 flushes = 0;
    u32 written_units = 0;
};

// Copying the cache out makes the receiver let go of its buffers, and dropping the list returns
// them to the pool. Both steps are needed, since the pool gains room only from the second.
int fake_forced_flush(DATA_RECEIVER* receiver, void* owner) {
    auto* file = static_cast<FakeFile*>(owner);
    ++file->flushes;
    LIST out;
    buffer_list_init(&out);
    data_receiver_cp_buffer(receiver, &out);
    for (const LIST_NODE* n = out.next; n != &out; n = n->next)
        file->written_units += static_cast<const RANGE_DATA_BUFFER*>(n->element)->range.num;
    drop_buffer_list(&out);
    return SUCCESS;
}

TEST_F(DataReceiver, ExhaustedPoolFlushesCachesBelowTheThreshold) {
    // Twelve files each cache 50 units, under the 64-unit threshold at which a file writes by
    // itself, until the pool is full. Only the forced flush of every cache lets anyone go on.
    ASSERT_LT(50u, get_max_flush_unit_num());
    // The pool's handler is the receivers' own flush, so a refused request makes the registered
    // receivers write out their caches.
    dm_data_buffer_set_exhausted_handler(data_receiver_flush_all_caches);
    // Sized once and never grown, because each receiver and its owner pointer are registered by
    // address below.
    std::vector<FakeFile> files(12);
    for (auto& f : files) {
        data_receiver_init(&f.receiver);
        data_receiver_set_flush(&f.receiver, fake_forced_flush, &f);
    }
    FakeFile idle;  // caches nothing: not flushed
    data_receiver_init(&idle.receiver);
    data_receiver_set_flush(&idle.receiver, fake_forced_flush, &idle);

    u32 refusals = 0;
    // Twelve files of 50 units would need 600, but the cap of 8388608 bytes is 512 units. The
    // first refusal falls in round 42 at file 8, after 42 * 12 + 8 units.
    for (u32 round = 0; round < 3 * 50; ++round) {
        for (u32 i = 0; i < files.size(); ++i) {
            FakeFile& f = files[i];
            u32 cached = range_list_get_total_num(&f.receiver.cached);
            // Keeps each file below its own write threshold, so that no file would write without
            // being forced.
            if (cached >= 50) continue;
            u32 length = kUnit;
            u8* buffer = nullptr;
            int ret = dm_get_buffer_from_data_buffer(&length, &buffer);
            if (ret == DATA_BUFFER_ERR_FULL) {
                ++refusals;
                // The refused call has already run the flush, so a single retry must succeed; the
                // check below fails if it does not.
                ret = dm_get_buffer_from_data_buffer(&length, &buffer);  // the retry after the flush
            }
            ASSERT_EQ(ret, SUCCESS) << "round " << round << " file " << i;
            RANGE r{round, 1};
            ASSERT_EQ(data_receiver_add_buffer(&f.receiver, &r, buffer, length, length), SUCCESS);
        }
    }
    EXPECT_GT(refusals, 0u) << "the pool did fill up";
    u32 flushed_files = 0;
    for (auto& f : files) flushed_files += f.flushes > 0 ? 1 : 0;
    // One refusal flushes the caches of all files, not just that of the file that asked.
    EXPECT_EQ(flushed_files, files.size());
    EXPECT_EQ(idle.flushes, 0u);
    // The receivers must leave the flush list before the vector that holds them goes away, and
    // they still own buffers from the last rounds.
    for (auto& f : files) data_receiver_unit(&f.receiver);
    data_receiver_unit(&idle.receiver);
}

// A receiver that stayed on the flush list after its release would be called through a dangling
// pointer. All three cache one unit, so a zero count cannot come from an empty cache.
TEST_F(DataReceiver, ReceiversLeaveTheFlushListWhenReleased) {
    FakeFile a, b, c;
    for (FakeFile* f : {&a, &b, &c}) {
        data_receiver_init(&f->receiver);
        data_receiver_set_flush(&f->receiver, fake_forced_flush, f);
        RANGE r{0, 1};
        ASSERT_EQ(data_receiver_add_buffer(&f->receiver, &r, pool_buffer(1), kUnit, kUnit), SUCCESS);
    }
    data_receiver_unit(&b.receiver);                    // middle of the list
    data_receiver_set_flush(&c.receiver, nullptr, nullptr);  // leaves on request
    // Called directly, without a full pool. Reaching a shows that the list still holds together
    // after the two others left it.
    data_receiver_flush_all_caches();
    EXPECT_EQ(a.flushes, 1u);
    EXPECT_EQ(b.flushes, 0u);
    EXPECT_EQ(c.flushes, 0u);
    data_receiver_unit(&a.receiver);
    // Leaving the flush list did not release c's buffer, so it is given back here.
    data_receiver_unit(&c.receiver);
}

}  // namespace
