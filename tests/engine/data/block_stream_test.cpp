// test-labels: unit
// Block stream slots settled by the writes that feed them: writes that end out of their posting
// order settle exactly their own streams, a slot is reused only once no write in flight feeds it,
// and a failed or unposted write gives up the streams it was to feed.
#include "engine/data/block_stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr u32 kBlock = 262144;

class BlockStreams : public ::testing::Test {
protected:
    void SetUp() override { block_stream_init(&streams_); }

    // Plans and posts a write feeding the next `bytes` of each block's stream (started when new);
    // its key is `key`.
    void post(const void* key, const std::vector<u32>& blocks, u32 bytes = kBlock / 2) {
        BLOCK_STREAM_WRITE* write = block_stream_plan_write(&streams_);
        ASSERT_NE(write, nullptr);
        for (u32 block : blocks) {
            BLOCK_STREAM* s = block_stream_find(&streams_, block);
            if (s == nullptr) s = block_stream_start(&streams_, block, kBlock);
            ASSERT_NE(s, nullptr) << block;
            block_stream_feed(&streams_, write, s, bytes);
        }
        block_stream_posted(write, key);
    }
    bool settled(u32 block) {
        const BLOCK_STREAM* s = block_stream_find(&streams_, block);
        return s != nullptr && block_stream_settled(s) == 1;
    }

    BLOCK_STREAMS streams_;
    int keys_[40] = {};
};

TEST_F(BlockStreams, WritesEndingOutOfOrderSettleOnlyTheStreamsTheyFeed) {
    post(&keys_[0], {7});         // block 7's head
    post(&keys_[1], {3, 7});      // block 3's head and block 7's rest
    post(&keys_[2], {3});         // block 3's rest
    block_stream_completed(&streams_, &keys_[2], 1);
    EXPECT_FALSE(settled(3)) << "the second write still feeds block 3";
    block_stream_completed(&streams_, &keys_[1], 1);
    EXPECT_TRUE(settled(3));
    EXPECT_FALSE(settled(7)) << "the first write still feeds block 7, though two later ones are back";
    block_stream_completed(&streams_, &keys_[0], 1);
    EXPECT_TRUE(settled(7));
    EXPECT_EQ(block_stream_find(&streams_, 7)->planned, kBlock);
    block_stream_completed(&streams_, &keys_[5], 1);  // a write that fed no stream
    EXPECT_TRUE(settled(3));
}

TEST_F(BlockStreams, ASlotIsReusedOnlyOnceNoWriteInFlightFeedsIt) {
    post(&keys_[0], {0});
    std::vector<u32> others;
    for (u32 b = 1; b < BLOCK_STREAM_SLOTS; ++b) others.push_back(b);
    post(&keys_[1], others);
    EXPECT_EQ(block_stream_start(&streams_, 100, kBlock), nullptr) << "every slot is fed";
    block_stream_completed(&streams_, &keys_[1], 1);
    // The later write is back, the earlier not: block 0's slot stays, the oldest settled one goes.
    BLOCK_STREAM* s = block_stream_start(&streams_, 100, kBlock);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(block_stream_find(&streams_, 1), nullptr) << "block 1 was fed longest ago among the settled";
    EXPECT_NE(block_stream_find(&streams_, 0), nullptr);
    EXPECT_EQ(s->planned, 0u);
}

TEST_F(BlockStreams, AFailedOrUnpostedWriteGivesUpItsStreamsAlone) {
    post(&keys_[0], {1, 2});
    post(&keys_[1], {2});
    post(&keys_[2], {4});
    block_stream_completed(&streams_, &keys_[0], 0);
    EXPECT_EQ(block_stream_find(&streams_, 1), nullptr);
    EXPECT_EQ(block_stream_find(&streams_, 2), nullptr);
    EXPECT_FALSE(settled(4));
    // Block 2's slot is still fed by the second write: not free until that one is back.
    u32 free_slots = 0;
    for (const BLOCK_STREAM& s : streams_.slot) free_slots += s.block == BLOCK_STREAM_FREE ? 1 : 0;
    EXPECT_EQ(free_slots, BLOCK_STREAM_SLOTS - 2u);
    block_stream_completed(&streams_, &keys_[1], 1);
    free_slots = 0;
    for (const BLOCK_STREAM& s : streams_.slot) free_slots += s.block == BLOCK_STREAM_FREE ? 1 : 0;
    EXPECT_EQ(free_slots, BLOCK_STREAM_SLOTS - 1u);

    BLOCK_STREAM_WRITE* write = block_stream_plan_write(&streams_);
    ASSERT_NE(write, nullptr);
    block_stream_feed(&streams_, write, block_stream_start(&streams_, 5, kBlock), kBlock);
    block_stream_not_posted(&streams_, write);
    EXPECT_EQ(block_stream_find(&streams_, 5), nullptr);
    EXPECT_NE(block_stream_plan_write(&streams_), nullptr);
}

TEST_F(BlockStreams, BeyondItsRecordsAWriteFeedsNoStream) {
    for (u32 i = 0; i < BLOCK_STREAM_WRITES; ++i) post(&keys_[i], {i % BLOCK_STREAM_SLOTS}, 16384);
    EXPECT_EQ(block_stream_plan_write(&streams_), nullptr);
    block_stream_completed(&streams_, &keys_[3], 1);
    EXPECT_NE(block_stream_plan_write(&streams_), nullptr);
}

}  // namespace
