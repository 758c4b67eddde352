// test-labels: unit concurrency
// test-timeout: 600
// test-shards: 4
// The eMule data manager on a running engine with real temporary files: the part arithmetic (sizes
// past 4 GiB too), which part-hash sets are kept, the MD4 verdicts with the python reference's
// hashes, a bad part fetched again without losing the verified bytes of the unit it shares (the
// cross cache), parts that wait for a set, and a download continued from its resume record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/data/file_info_data.h"
#include "engine/data/file_info_query.h"
#include "platform/file.h"
#include "tests/engine/emule/emule_data_env.h"

namespace {

using kxm_test::EmuleDataTest;
using kxm_test::on_engine;
using kxm_test::TestSource;
using kxm_test::wait_until;

constexpr u64 kPart = EMULE_PART_SIZE;
constexpr u64 kThreeParts = 2 * kPart + 1;  // 19456001: the last part one byte
constexpr u32 kUnits3 = (kThreeParts + DATA_UNIT_SIZE - 1) / DATA_UNIT_SIZE;  // 1188
constexpr u32 kStraddle01 = 593;  // bytes 9715712 to 9732095: parts 0 and 1

TEST(EmulePartArithmetic, PartsUnitsAndSizes) {
    struct Case {
        const char* what;
        u64 size;
        u32 parts, bits, last_size;
    };
    const Case cases[] = {
        {"under one part", kPart - 1, 1, 1, static_cast<u32>(kPart - 1)},
        {"one part exactly: the map has a bit for the empty part after it", kPart, 1, 2, static_cast<u32>(kPart)},
        {"one byte more: two parts", kPart + 1, 2, 2, 1},
        {"three parts, the last of one byte", kThreeParts, 3, 3, 1},
        {"5 GiB: 552 parts", 5ull << 30, 552, 552, static_cast<u32>((5ull << 30) - 551 * kPart)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(emule_get_part_count(c.size), c.parts);
        EXPECT_EQ(emule_get_part_map_bits(c.size), c.bits);
        EXPECT_EQ(emule_get_part_size(c.size, c.parts - 1), c.last_size);
        EXPECT_EQ(emule_get_part_size(c.size, c.parts), static_cast<u32>(EMULE_PART_SIZE_NONE));
    }
    // Part 1 of the three-part file: units 593 to 1187 (both ends straddle).
    const RANGE part1 = emule_get_part_unit_range(kThreeParts, 1);
    EXPECT_EQ(part1.index, kStraddle01);
    EXPECT_EQ(part1.num, 1187u - 593u + 1u);
    // Past 4 GiB: part 442 starts at 4299776000, beyond what a u32 holds; its units begin at 262437.
    EXPECT_EQ(emule_get_part_start(442), 4299776000ull);
    EXPECT_EQ(emule_get_part_unit_range(5ull << 30, 442).index, 262437u);
    EXPECT_EQ(emule_get_part_of_byte(4299776000ull), 442u);
    const RANGE last_unit = {kUnits3 - 1, 1};
    EXPECT_EQ(emule_get_range_size(kThreeParts, &last_unit), kThreeParts - (kUnits3 - 1) * 16384ull);
    const RANGE beyond = {kUnits3, 2};
    EXPECT_EQ(emule_get_range_size(kThreeParts, &beyond), 0u);
    const RANGE high = {400000, 10};
    EXPECT_EQ(emule_get_range_size(8ull << 30, &high), 10u * 16384u) << "unit x 16384 formed in 64 bits";
}

class EmuleDataManager : public EmuleDataTest {
protected:
    // A fixture file of a folder of the program, made and hashed once per size and seed.
    void make_fixture(u64 size, u32 seed) {
        static kxm_test::TempDir fixtures;
        bytes_ = kxm_test::random_bytes(static_cast<size_t>(size), seed);
        source_path_ = fixtures.file("source-" + std::to_string(size) + "-" + std::to_string(seed) + ".bin");
        if (kxm_test::read_file_bytes(source_path_) != bytes_) {
            ASSERT_TRUE(kxm_test::write_file(source_path_, bytes_));
        }
        hashes_ = kxm_test::ed2k_hashes_of(source_path_);
        ASSERT_EQ(hashes_.file_hash.size(), 16u);
    }
    std::string downloaded() const { return dir_.file("file.bin"); }

    std::vector<u8> bytes_;
    std::string source_path_;
    kxm_test::Ed2kHashes hashes_;
};

TEST_F(EmuleDataManager, KeepsOnlyThePartHashSetOfTheFile) {
    make_fixture(kThreeParts, 1);
    ASSERT_EQ(create_dm(kxm_test::make_link("file.bin", kThreeParts, hashes_.file_hash)), SUCCESS);
    std::vector<u8> set = hashes_.part_hashes;
    ASSERT_EQ(set.size(), 3u * 16u);
    std::vector<u8> wrong = set;
    wrong[20] ^= 1;  // one hash of another file
    struct Offer {
        const char* what;
        std::vector<u8> bytes;
        int result;
        int held;
    };
    const Offer offers[] = {
        {"a hash too few", std::vector<u8>(set.begin(), set.end() - 16), -1, 0},
        {"a hash changed: its MD4 is not the file hash", wrong, -1, 0},
        {"the file's own set", set, SUCCESS, 1},
        {"a second set is ignored", wrong, SUCCESS, 1},
    };
    for (const Offer& o : offers) {
        SCOPED_TRACE(o.what);
        EXPECT_EQ(on_engine([&] { return emule_set_part_hash(dm_, o.bytes.data(), static_cast<u32>(o.bytes.size())); }),
                  o.result);
        EXPECT_EQ(on_engine([&] { return emule_is_part_hash_valid(dm_); }), o.held);
    }
    EXPECT_EQ(on_engine([&] {
                  const u8* held = nullptr;
                  u32 length = 0;
                  emule_get_part_hash(dm_, &held, &length);
                  return length == set.size() && memcmp(held, set.data(), length) == 0 ? 1 : 0;
              }),
              1);
}

TEST_F(EmuleDataManager, SetsOfOnePartAndOfAnExactMultiple) {
    // Under one part the file hash is the part hash: held from the start, nothing else taken.
    make_fixture(kPart - 1, 2);
    ASSERT_EQ(create_dm(kxm_test::make_link("file.bin", kPart - 1, hashes_.file_hash)), SUCCESS);
    EXPECT_EQ(on_engine([&] { return emule_is_part_hash_valid(dm_); }), 1);
    close_dm();
    // An exact multiple carries the empty part's hash: two hashes for one part.
    make_fixture(kPart, 3);
    ASSERT_EQ(hashes_.part_hashes.size(), 32u);
    ASSERT_EQ(create_dm(kxm_test::make_link("file.bin", kPart, hashes_.file_hash)), SUCCESS);
    EXPECT_EQ(on_engine([&] { return emule_is_part_hash_valid(dm_); }), 0);
    EXPECT_EQ(on_engine([&] { return emule_set_part_hash(dm_, hashes_.part_hashes.data(), 32); }), SUCCESS);
    TestSource source;
    ASSERT_EQ(put_units(bytes_, 0, kPart / DATA_UNIT_SIZE + 1, source.head()), SUCCESS);
    ASSERT_TRUE(wait_state(TASK_STATE_SUCCESS));
    EXPECT_EQ(kxm_test::read_file_bytes(downloaded()), bytes_);
}

TEST_F(EmuleDataManager, DownloadEndsVerifiedAndRenamed) {
    make_fixture(kThreeParts, 1);
    ASSERT_EQ(create_dm(kxm_test::make_link("file.bin", kThreeParts, hashes_.file_hash)), SUCCESS);
    ASSERT_EQ(on_engine([&] { return emule_set_part_hash(dm_, hashes_.part_hashes.data(), 48); }), SUCCESS);
    TestSource source;
    ASSERT_EQ(put_units(bytes_, 0, kUnits3, source.head()), SUCCESS);
    ASSERT_TRUE(wait_state(TASK_STATE_SUCCESS)) << "failure " << task_.failure_code;
    for (u32 part = 0; part < 3; part++) EXPECT_EQ(verified(part), 1) << part;
    EXPECT_EQ(kxm_test::read_file_bytes(downloaded()), bytes_);
    EXPECT_EQ(yb_file_exist(dir_.file("file.bin.qd").c_str()), 0);
    EXPECT_EQ(yb_file_exist(dir_.file("file.bin.qd.cfg").c_str()), 0);
    EXPECT_EQ(yb_file_exist(dir_.file("file.bin.qd.crs").c_str()), 0) << "the cross cache goes with success";
    u64 emule_bytes = 0;
    on_engine([&] { return emule_get_dl_bytes(dm_, nullptr, nullptr, &emule_bytes, nullptr, nullptr); });
    EXPECT_EQ(emule_bytes, kThreeParts);
}

TEST_F(EmuleDataManager, BadPartComesAgainAndTheSharedUnitKeepsItsVerifiedBytes) {
    make_fixture(kThreeParts, 1);
    ASSERT_EQ(create_dm(kxm_test::make_link("file.bin", kThreeParts, hashes_.file_hash)), SUCCESS);
    ASSERT_EQ(on_engine([&] { return emule_set_part_hash(dm_, hashes_.part_hashes.data(), 48); }), SUCCESS);
    TestSource good, liar;
    // Part 0 but its last unit from the good source; the liar gives the rest, one byte of part 1
    // flipped. Unit 593 straddles parts 0 and 1: part 0 passes and leaves the unit in slot 0; part 1
    // fails, its units (593 to 1187) are offered again and the liar, who gave them all, is blamed.
    std::vector<u8> flipped = bytes_;
    flipped[12000000] ^= 0x40;
    ASSERT_EQ(put_units(bytes_, 0, kStraddle01, good.head()), SUCCESS);
    ASSERT_EQ(put_units(flipped, kStraddle01, kUnits3, liar.head()), SUCCESS);
    ASSERT_TRUE(wait_until([&] { return verified(0) == 1; }));
    std::vector<u8> slot = kxm_test::read_file_bytes(dir_.file("file.bin.qd.crs"));
    ASSERT_EQ(slot.size(), 16388u);
    EXPECT_EQ(std::vector<u8>(slot.begin(), slot.begin() + 4), (std::vector<u8>{0x78, 0x56, 0x34, 0x12}));
    EXPECT_TRUE(std::equal(slot.begin() + 4, slot.end(), bytes_.begin() + kStraddle01 * 16384ull));
    ASSERT_TRUE(wait_until([&] {
        return on_engine([&] { return list_size(&dm_->correct_manager.error_blocks) == 1 ? 1 : 0; }) == 1;
    }));
    EXPECT_EQ(verified(0), 1);
    EXPECT_EQ(verified(1), 0);
    EXPECT_EQ(on_engine([&] {
                  auto* block = static_cast<ERROR_BLOCK*>(dm_->correct_manager.error_blocks.next->element);
                  const bool range_ok = block->range.index == kStraddle01 && block->range.num == 595;
                  const bool names_liar = list_size(&block->resources) == 1 && block->resources.next->element == liar.head();
                  const RANGE part1 = {kStraddle01, 595};
                  const bool offered = range_list_is_include(&dm_->uncomplete_window, &part1);
                  const bool gone = range_list_is_relevant(file_info_get_recved_range_list(&dm_->file_info), &part1);
                  return (range_ok ? 1 : 0) | (names_liar ? 2 : 0) | (offered ? 4 : 0) | (gone ? 0 : 8);
              }),
              15);
    EXPECT_EQ(liar.resource.head.error_times, 1u);
    EXPECT_EQ(good.resource.head.error_times, 0u);

    // Part 1 again, the part-0 bytes of unit 593 spoiled: they come back from slot 0.
    std::vector<u8> spoiled = bytes_;
    for (u64 b = kStraddle01 * 16384ull; b < kPart; b++) spoiled[b] ^= 0xFF;
    ASSERT_EQ(put_units(spoiled, kStraddle01, kUnits3, good.head()), SUCCESS);
    ASSERT_TRUE(wait_state(TASK_STATE_SUCCESS)) << "failure " << task_.failure_code;
    EXPECT_EQ(kxm_test::read_file_bytes(downloaded()), bytes_);
}

TEST_F(EmuleDataManager, PartsWaitForASetAndNothingGoodIsDeleted) {
    make_fixture(kThreeParts, 1);
    ASSERT_EQ(create_dm(kxm_test::make_link("file.bin", kThreeParts, hashes_.file_hash)), SUCCESS);
    TestSource source;
    ASSERT_EQ(put_units(bytes_, 0, kStraddle01 + 1, source.head()), SUCCESS);
    const RANGE part0 = {0, kStraddle01 + 1};
    auto part0_received = [&] {
        return on_engine([&] { return file_info_range_is_recv(&dm_->file_info, &part0); });
    };
    // Waiting, not failing: the units stay and no error block is made.
    EXPECT_EQ(verified(0), 0);
    EXPECT_EQ(part0_received(), 1);
    EXPECT_EQ(on_engine([&] { return static_cast<int>(list_size(&dm_->correct_manager.error_blocks)); }), 0);
    EXPECT_EQ(on_engine([&] { return static_cast<int>(emule_checker_queued(&dm_->checker)); }), 1);
    ASSERT_EQ(on_engine([&] { return emule_set_part_hash(dm_, hashes_.part_hashes.data(), 48); }), SUCCESS);
    ASSERT_TRUE(wait_until([&] { return verified(0) == 1; }));
    EXPECT_EQ(part0_received(), 1);
}

TEST_F(EmuleDataManager, ContinuesFromItsResumeRecordAndChecksAgain) {
    make_fixture(kThreeParts, 1);
    const ED2K_LINK link = kxm_test::make_link("file.bin", kThreeParts, hashes_.file_hash);
    ASSERT_EQ(create_dm(link), SUCCESS);
    TestSource source;
    // Part 0 and half of part 1, no set yet: nothing is verified when the download stops.
    ASSERT_EQ(put_units(bytes_, 0, 900, source.head()), SUCCESS);
    on_engine([&] { return file_info_flush_data_to_file(&dm_->file_info, 1); });
    ASSERT_TRUE(wait_until([&] {
        return on_engine([&] {
                   return range_list_get_total_num(file_info_get_writed_range_list(&dm_->file_info)) == 900 ? 1 : 0;
               }) == 1;
    }));
    close_dm();
    ASSERT_EQ(yb_file_exist(dir_.file("file.bin.qd.cfg").c_str()), 1);

    ASSERT_EQ(create_dm(link), SUCCESS);
    EXPECT_EQ(on_engine([&] {
                  const RANGE done = {0, 900};
                  const bool loaded = file_info_range_is_recv(&dm_->file_info, &done) != 0;
                  const bool not_offered = !range_list_is_relevant(&dm_->uncomplete_window, &done);
                  const RANGE rest = {900, kUnits3 - 900};
                  const bool rest_offered = range_list_is_include(&dm_->uncomplete_window, &rest);
                  return (loaded ? 1 : 0) | (not_offered ? 2 : 0) | (rest_offered ? 4 : 0);
              }),
              7);
    ASSERT_EQ(on_engine([&] { return emule_set_part_hash(dm_, hashes_.part_hashes.data(), 48); }), SUCCESS);
    ASSERT_TRUE(wait_until([&] { return verified(0) == 1; })) << "part 0 is checked again from the file";
    ASSERT_EQ(put_units(bytes_, 900, kUnits3, source.head()), SUCCESS);
    ASSERT_TRUE(wait_state(TASK_STATE_SUCCESS)) << "failure " << task_.failure_code;
    EXPECT_EQ(kxm_test::read_file_bytes(downloaded()), bytes_);
}

TEST_F(EmuleDataManager, DataOfAStoppedTaskIsDropped) {
    make_fixture(kThreeParts, 1);
    ASSERT_EQ(create_dm(kxm_test::make_link("file.bin", kThreeParts, hashes_.file_hash)), SUCCESS);
    on_engine([&] {
        task_.state = TASK_STATE_STOPPED;
        return 0;
    });
    TestSource source;
    ASSERT_EQ(put_units(bytes_, 0, 10, source.head()), SUCCESS);
    EXPECT_EQ(on_engine([&] { return static_cast<int>(range_list_size(file_info_get_recved_range_list(&dm_->file_info))); }), 0);
}

}  // namespace
