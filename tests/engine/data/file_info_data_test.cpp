// test-labels: unit concurrency
// The file record's data road on a running engine thread with real temporary files and the
// file-reactor stand-in: puts in shuffled order with duplicates, the batching rule, block checks from
// memory and read back, and exactly one completion after everything is written and checked.
#include "engine/data/file_info_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/engine/data/file_record_env.h"

namespace {

constexpr u32 kUnit = DATA_UNIT_SIZE;

using Owner = kxm_test::FileOwner;

class FileInfoData : public kxm_test::FileRecordTest {
protected:
    // Pieces of 1 to 4 units covering [first, end), some twice, shuffled.
    static std::vector<RANGE> shuffled_pieces(u32 first, u32 end, u32 seed) {
        std::mt19937 rng(seed);
        std::vector<RANGE> pieces;
        for (u32 at = first; at < end;) {
            const u32 num = std::min<u32>(1 + rng() % 4, end - at);
            pieces.push_back({at, num});
            if (rng() % 4 == 0) pieces.push_back({at, num});
            at += num;
        }
        std::shuffle(pieces.begin(), pieces.end(), rng);
        return pieces;
    }
};

TEST_F(FileInfoData, ShuffledDuplicatedPutsCompleteOnceAfterEverythingIsWrittenAndChecked) {
    struct Case {
        u64 size;
        bool hub;
        const char* why;
    } cases[] = {
        {1, false, "one byte"},
        {20000, false, "one short last unit"},
        {262144, true, "exactly one block"},
        {307200, true, "a short second block"},
        {1100000, false, "above the flush threshold: whole blocks go first"},
        {1100000, true, "the same against the hub's hashes"},
        {2500000, true, "ten blocks"},
    };
    u32 n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string name = "f" + std::to_string(n++) + ".qd";
        const std::vector<u8> bytes = kxm_test::random_bytes(c.size, static_cast<u32>(c.size) + n);
        std::vector<u8> hub;
        if (c.hub) hub = hub_hashes(bytes, "ref" + std::to_string(n));
        Owner owner;
        auto file = make_record(owner, name, c.size);
        on_engine([&] {
            if (c.hub) {
                ASSERT_EQ(file_info_set_hub_return_info(file.get(), c.size, 0, hub.data(),
                                                        static_cast<u32>(hub.size() / BCID_SIZE), compute_block_size(c.size)),
                          SUCCESS);
            }
            for (const RANGE& p : shuffled_pieces(0, compute_unit_num(c.size), n)) {
                const int ret = put(file.get(), bytes, p.index, p.num);
                ASSERT_TRUE(ret == SUCCESS || ret == FILE_INFO_ERR_ALREADY_RECEIVED) << ret;
            }
        });
        ASSERT_TRUE(eventually([&] { return !owner.results.empty(); }));
        yb_sleep(50);  // a second report would come now
        on_engine([&] {
            // Later triggers of the checks (an empty flush, the data manager's tick) find nothing new.
            EXPECT_EQ(file_info_flush_cached_buffer(file.get()), SUCCESS);
            EXPECT_EQ(start_check_blocks(file.get()), SUCCESS);
            EXPECT_EQ(owner.results, std::vector<int>{0});
            EXPECT_TRUE(owner.complete_when_reported);
            EXPECT_EQ(file_info_is_all_checked(file.get()), 1);
            for (const auto& check : owner.checks) EXPECT_EQ(check.second, 1);
        });
        EXPECT_EQ(owner.creates, std::vector<int>{0});
        close_and_release(owner, file.get());
        EXPECT_EQ(kxm_test::read_file_bytes(env_.dir().file(name)), bytes);
    }
}

TEST_F(FileInfoData, ACorruptedBlockIsWantedAgainAndTheFileCompletesOnce) {
    const u64 size = 1100000;  // five blocks
    const std::vector<u8> bytes = kxm_test::random_bytes(size, 21);
    const std::vector<u8> hub = hub_hashes(bytes, "ref");
    std::vector<u8> corrupted = bytes;
    corrupted[40 * kUnit + 77] ^= 0x10;  // unit 40: block 2 (units 32 to 47)
    Owner owner;
    auto file = make_record(owner, "c.qd", size);
    on_engine([&] {
        ASSERT_EQ(file_info_set_hub_return_info(file.get(), size, 0, hub.data(), 5, 262144), SUCCESS);
        for (u32 at = 0; at < compute_unit_num(size); at += 4) {
            ASSERT_EQ(put(file.get(), corrupted, at, std::min(4u, compute_unit_num(size) - at)), SUCCESS);
        }
    });
    const RANGE block2 = {32, 16};
    on_engine([&] {
        ASSERT_EQ(owner.checks.size(), 5u);
        for (const auto& check : owner.checks) {
            EXPECT_EQ(check.second, check.first.index == 32 ? 0 : 1) << check.first.index;
        }
        EXPECT_TRUE(owner.results.empty());
        EXPECT_FALSE(range_list_is_relevant(&file->data_receiver.received, &block2));
        EXPECT_FALSE(range_list_is_relevant(&file->data_receiver.cached, &block2));
        // The failed units can be put again; the rest is refused as already received.
        EXPECT_EQ(put(file.get(), bytes, 0, 4), FILE_INFO_ERR_ALREADY_RECEIVED);
        for (u32 at = 32; at < 48; at += 4) ASSERT_EQ(put(file.get(), bytes, at, 4), SUCCESS);
    });
    ASSERT_TRUE(eventually([&] { return !owner.results.empty(); }));
    yb_sleep(50);
    on_engine([&] {
        EXPECT_EQ(owner.results, std::vector<int>{0});
        EXPECT_TRUE(owner.complete_when_reported);
    });
    close_and_release(owner, file.get());
    EXPECT_EQ(kxm_test::read_file_bytes(env_.dir().file("c.qd")), bytes);
}

TEST_F(FileInfoData, ABlockWrittenUncheckedIsReadBackAndFailsAlone) {
    // Without hashing while the data arrives the blocks pass as they come and reach the disk with
    // clear bits; with hashing turned on the read-back finds the corrupted one.
    const u64 size = 600000;  // three blocks
    const std::vector<u8> bytes = kxm_test::random_bytes(size, 22);
    const std::vector<u8> hub = hub_hashes(bytes, "ref");
    std::vector<u8> corrupted = bytes;
    corrupted[20 * kUnit] ^= 1;  // block 1
    Owner owner;
    auto file = make_record(owner, "r.qd", size);
    on_engine([&] {
        ASSERT_EQ(file_info_set_hub_return_info(file.get(), size, 0, hub.data(), 3, 262144), SUCCESS);
        ASSERT_EQ(file_info_set_is_calc_bcid(file.get(), 0), SUCCESS);
        for (u32 at = 0; at < compute_unit_num(size); at += 4) {
            ASSERT_EQ(put(file.get(), corrupted, at, std::min(4u, compute_unit_num(size) - at)), SUCCESS);
        }
    });
    const RANGE all = {0, compute_unit_num(size)};
    ASSERT_TRUE(eventually([&] { return range_list_is_include(&file->writed_range_list, &all); }));
    on_engine([&] {
        EXPECT_EQ(file_info_is_all_checked(file.get()), 0);
        EXPECT_TRUE(owner.results.empty());
        owner.checks.clear();
        ASSERT_EQ(file_info_set_is_calc_bcid(file.get(), 1), SUCCESS);
        ASSERT_EQ(start_check_blocks(file.get()), SUCCESS);
    });
    ASSERT_TRUE(eventually([&] { return owner.checks.size() == 3; }));
    const RANGE block1 = {16, 16};
    on_engine([&] {
        for (const auto& check : owner.checks) EXPECT_EQ(check.second, check.first.index == 16 ? 0 : 1);
        EXPECT_FALSE(range_list_is_relevant(&file->data_receiver.received, &block1));
        EXPECT_FALSE(range_list_is_relevant(&file->writed_range_list, &block1));
        EXPECT_TRUE(owner.results.empty());
        for (u32 at = 16; at < 32; at += 4) ASSERT_EQ(put(file.get(), bytes, at, 4), SUCCESS);
    });
    ASSERT_TRUE(eventually([&] { return !owner.results.empty(); }));
    on_engine([&] { EXPECT_EQ(owner.results, std::vector<int>{0}); });
    close_and_release(owner, file.get());
    EXPECT_EQ(kxm_test::read_file_bytes(env_.dir().file("r.qd")), bytes);
}

// A block hashed as it is written is judged from its stream once the writes that feed it are back:
// not before (a later write without digests ends first), not only once no digest runs at all (a later
// write's digest is still in flight), so it is neither misjudged nor read back from the disk.
TEST_F(FileInfoData, AStreamedBlockIsJudgedWhenItsOwnWritesAreBack) {
    const u64 size = 600000;  // blocks of 16 units: 0-15, 16-31, 32-36
    const std::vector<u8> bytes = kxm_test::random_bytes(size, 23);
    const std::vector<u8> hub = hub_hashes(bytes, "ref");
    kxm_test::FileReactorDouble& reactor = kxm_test::g_file_reactor;
    Owner owner;
    auto file = make_record(owner, "s.qd", size);
    // Puts units [index, index + num) and writes them as one call.
    auto write = [&](u32 index, u32 num) {
        for (u32 at = index; at < index + num; at += 4)
            ASSERT_EQ(put(file.get(), bytes, at, std::min(4u, index + num - at)), SUCCESS);
        ASSERT_EQ(file_info_flush_data_to_file(file.get(), 1), SUCCESS);
    };
    on_engine([&] {
        ASSERT_EQ(file_info_set_hub_return_info(file.get(), size, 0, hub.data(), 3, 262144), SUCCESS);
        write(32, 5);  // the last block, checked in memory: the file is open after it
    });
    const RANGE last = {32, 5};
    ASSERT_TRUE(eventually([&] { return range_list_is_include(&file->writed_range_list, &last); }));
    reactor.reads.store(0);
    reactor.hold_hashes.store(true);
    on_engine([&] {
        write(16, 8);  // block 1 in two calls (never whole in memory), their digests held
        write(24, 8);
        write(4, 4);    // not at a block start: no digest, this call ends first
        write(0, 4);    // block 0's head: a digest behind block 1's
    });
    ASSERT_TRUE(eventually([&] {
        const RANGE head = {4, 4};
        return range_list_is_include(&file->writed_range_list, &head);
    }));
    EXPECT_EQ(owner.checks_of(16), 0u) << "judged before its digests ran";
    reactor.hold_hashes.store(false);
    ASSERT_TRUE(eventually([&] { return owner.checks_of(16) == 1; }));
    EXPECT_EQ(reactor.reads.load(), 0u) << "block 1 was read back";
    on_engine([&] { write(8, 8); });  // block 0 is read back after its head
    ASSERT_TRUE(eventually([&] { return !owner.results.empty(); }));
    on_engine([&] {
        EXPECT_EQ(owner.results, std::vector<int>{0});
        ASSERT_EQ(owner.checks.size(), 3u);
        for (const auto& check : owner.checks) EXPECT_EQ(check.second, 1) << check.first.index;
    });
    close_and_release(owner, file.get());
    EXPECT_EQ(kxm_test::read_file_bytes(env_.dir().file("s.qd")), bytes);
}

TEST_F(FileInfoData, PutRangesAreCutAtTheFileEnd) {
    struct Case {
        u64 size;
        u32 index;
        u32 num;
        u32 length;
        int expected;
        u32 kept_units;
        const char* why;
    } cases[] = {
        {1048576, 0, 2, 20000, SUCCESS, 1, "short data before the end keeps its whole unit"},
        {20000, 1, 1, 3616, SUCCESS, 1, "the file's short last unit"},
        {20000, 1, 1, 16384, SUCCESS, 1, "data past the end is cut to the end"},
        {1048576, 0xFFFFFFFFu, 1, 100, FILE_INFO_ERR_OUT_OF_FILE, 0, "index 0xFFFFFFFF"},
        {1048576, 3, 1, 100, FILE_INFO_ERR_OUT_OF_FILE, 0, "less than a unit before the end"},
        {20000, 2, 1, 16384, FILE_INFO_ERR_OUT_OF_FILE, 0, "wholly past the end"},
    };
    u32 n = 0;
    for (const Case& c : cases) {
        Owner owner;
        auto file = make_record(owner, "p" + std::to_string(n++), c.size);
        on_engine([&] {
            u32 buffer_length = kUnit;
            u8* buffer = nullptr;
            ASSERT_EQ(dm_get_buffer_from_data_buffer(&buffer_length, &buffer), SUCCESS);
            const RANGE range = {c.index, c.num};
            EXPECT_EQ(file_info_put_data(file.get(), &range, &buffer, c.length, buffer_length), c.expected) << c.why;
            EXPECT_EQ(buffer == nullptr, c.expected == SUCCESS) << c.why;  // refused: still the caller's
            EXPECT_EQ(range_list_get_total_num(&file->data_receiver.received), c.kept_units) << c.why;
            if (buffer != nullptr) dm_free_buffer_to_data_buffer(buffer_length, &buffer);
            if (c.expected == SUCCESS) {
                u32 second_length = kUnit;
                u8* second = nullptr;
                ASSERT_EQ(dm_get_buffer_from_data_buffer(&second_length, &second), SUCCESS);
                const RANGE again = {c.index, 1};
                EXPECT_EQ(file_info_put_data(file.get(), &again, &second, c.length, second_length),
                          FILE_INFO_ERR_ALREADY_RECEIVED)
                    << c.why;
                EXPECT_NE(second, nullptr);
                dm_free_buffer_to_data_buffer(second_length, &second);
            }
        });
        close_and_release(owner, file.get());
    }
}

TEST_F(FileInfoData, FlushWaitsFor64UnitsAndPrefersWholeBlocks) {
    struct Case {
        u32 block_units;  // units of the wholly received block among the cached ones
        u32 other_units;  // cached units of blocks not wholly received
        u32 written;      // units expected to leave the cache
        const char* why;
    } cases[] = {
        {0, 63, 0, "63 cached units: nothing written"},
        {0, 64, 64, "64 cached units of partial blocks: all written"},
        {16, 48, 64, "a 16-unit block frees too little: all written"},
        {40, 24, 40, "a 40-unit share of whole blocks: only those"},
    };
    u32 n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // 1 MiB blocks (256 MiB < size) make a whole block of 64 units; smaller whole blocks
        // are made of received units that are partly cached only.
        const u64 size = 300ull * 1024 * 1024;
        Owner owner;
        auto file = make_record(owner, "b" + std::to_string(n++), size);
        std::vector<u8> unit(kUnit, 0x5A);
        on_engine([&] {
            ASSERT_EQ(file_info_set_check_mode(file.get(), 0), SUCCESS);
            const u32 upb = file->unit_num_per_block;
            ASSERT_EQ(upb, 64u);
            // Block 0: units [0, 64) received, of which the last block_units are cached now.
            if (c.block_units != 0) {
                const RANGE earlier = {0, upb - c.block_units};
                ASSERT_EQ(range_list_add_range(&file->data_receiver.received, &earlier, nullptr, nullptr), SUCCESS);
            }
            for (u32 i = 0; i < c.block_units; i++) {
                u32 len = kUnit;
                u8* b = nullptr;
                ASSERT_EQ(dm_get_buffer_from_data_buffer(&len, &b), SUCCESS);
                const RANGE r = {upb - c.block_units + i, 1};
                ASSERT_EQ(file_info_put_safe_data(file.get(), &r, &b, kUnit, len), SUCCESS);
            }
            // Other blocks: one unit each at the start of blocks 2, 3, ...
            for (u32 i = 0; i < c.other_units; i++) {
                u32 len = kUnit;
                u8* b = nullptr;
                ASSERT_EQ(dm_get_buffer_from_data_buffer(&len, &b), SUCCESS);
                const RANGE r = {(2 + i) * upb, 1};
                ASSERT_EQ(file_info_put_safe_data(file.get(), &r, &b, kUnit, len), SUCCESS);
            }
        });
        ASSERT_TRUE(eventually([&] {
            return range_list_get_total_num(&file->writed_range_list) == c.written;
        })) << c.why;
        yb_sleep(30);
        on_engine([&] {
            EXPECT_EQ(range_list_get_total_num(&file->writed_range_list), c.written);
            EXPECT_EQ(range_list_get_total_num(&file->data_receiver.cached),
                      c.block_units + c.other_units - c.written);
        });
        close_and_release(owner, file.get());
    }
}

TEST_F(FileInfoData, ClosingWithoutAFileIsReportedOnALaterPass) {
    Owner owner;
    auto file = make_record(owner, "never", 0);
    on_engine([&] {
        ASSERT_EQ(file_info_close_tmp_file(file.get()), SUCCESS);
        EXPECT_TRUE(owner.closes.empty());
    });
    ASSERT_TRUE(eventually([&] { return !owner.closes.empty(); }));
    EXPECT_EQ(owner.closes, std::vector<int>{0});
    on_engine([&] { unit_file_info(file.get()); });
}

}  // namespace
