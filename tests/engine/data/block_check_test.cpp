// Block hashes, check bits and content ids against the python3 hashlib reference of the id rules,
// fed from buffer lists cut and duplicated the way pipes deliver them.
#include "engine/data/block_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/data/data_buffer.h"
#include "engine/data/range_data_buffer.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "tests/engine/data/data_side_env.h"
#include "tests/platform/cid_oracle.h"

namespace {

using kxm_test::DataSideEnv;

// Block hashes are computed from lists of pool buffers and compared with an independent reference
// or a plain SHA-1, and the same hashes then feed the check bits and the file ids. The fixture
// supplies the path most tests take: random bytes are cut into unit ranges, put into one buffer
// list, hashed block by block and stored in a hash list with one check bit per block. The layout
// tests need none of this and check the size arithmetic alone. The buffers come from the data
// side's pool, so the environment must be running before the first one is taken and until the last
// is dropped.
constexpr u64 kUnit = DATA_UNIT_SIZE;
// The size constants are 64-bit so that products such as 5 * kGiB do not wrap.
constexpr u64 kMiB = 1024 * 1024;
constexpr u64 kGiB = 1024 * kMiB;

class BlockCheck : public ::testing::Test {
protected:
    void SetUp() override { env_.start(); }
    void TearDown() override {
        // The buffers go back before env_.stop(), since they were taken from the pool which that
        // environment started.
        drop_buffer_list(&buffers_);
        bcid_info_uninit(&info_);
        bcid_info_uninit(&backup_);
        env_.stop();
    }

    // Puts units [index, index + num) of `bytes` into the buffer list, in a pool buffer.
    void put(const std::vector<u8>& bytes, u32 index, u32 num) {
        const RANGE range = {index, num};
        // Clipped at the end of the file: unit 48 of an 800001-byte file holds 800001 - 786432 =
        // 13569 bytes, not 16384. The buffer itself is still requested in whole units.
        const u32 length = static_cast<u32>(range_to_length(&range, bytes.size()));
        u32 buffer_length = num * DATA_UNIT_SIZE;
        u8* buffer = nullptr;
        // The length is passed by address and its value after the call is what the list records
        // beside the data length. A failed ASSERT leaves only this helper, and the calling test
        // runs on.
        ASSERT_EQ(dm_get_buffer_from_data_buffer(&buffer_length, &buffer), SUCCESS);
        memcpy(buffer, bytes.data() + index * kUnit, length);
        ASSERT_EQ(buffer_list_add(&buffers_, &range, buffer, length, buffer_length), SUCCESS);
    }

    // The whole file cut into pieces of 1 to 4 units, a few of them sent twice, in shuffled order.
    void put_shuffled(const std::vector<u8>& bytes, u32 seed) {
        // Seeded by the caller, so a failing cut and order can be repeated.
        std::mt19937 rng(seed);
        const u32 units = compute_unit_num(bytes.size());
        std::vector<RANGE> pieces;
        for (u32 at = 0; at < units;) {
            // The minimum keeps the last piece inside the file: with 3 units left, a draw of 4
            // becomes 3. Pieces ignore block borders, so one buffer may hold the end of one block
            // and the start of the next.
            const u32 num = std::min<u32>(1 + rng() % 4, units - at);
            pieces.push_back({at, num});
            if (rng() % 3 == 0) pieces.push_back({at, num});
            at += num;
        }
        std::shuffle(pieces.begin(), pieces.end(), rng);
        for (const RANGE& p : pieces) put(bytes, p.index, p.num);
    }

    // Hashes every block of a file of `size` bytes from the buffer list into info_.
    void hash_all_blocks(u64 size) {
        const u32 block_size = compute_block_size(size);
        // Rounds up so that a short last block counts: 307200 bytes in blocks of 262144 give 2,
        // and exactly 262144 bytes give 1.
        const u32 count = static_cast<u32>((size + block_size - 1) / block_size);
        ASSERT_EQ(prepare_for_bcid_info(&info_, count), SUCCESS);
        for (u32 b = 0; b < count; b++) {
            RANGE units;
            ASSERT_EQ(to_range(&units, b, block_size, size), SUCCESS);
            u8 hash[BCID_SIZE];
            // The 1 lets the call drop duplicates it no longer needs. Buffers that reach into a
            // later block must survive this, or the next pass would miss data.
            ASSERT_EQ(calc_block_cid(&buffers_, units.index, block_length(b, block_size, size), 1, hash), SUCCESS)
                << "block " << b;
            ASSERT_EQ(set_block_cid(&info_, b, hash), SUCCESS);
            // Storing a hash does not mark the block as checked. The bit is set separately, and
            // get_file_gcid_helper with a last argument of 0 refuses while one is missing.
            set_blockmap(&info_, b);
        }
    }

    // Loads the reference's block hashes into `info` as a hub would give them.
    static void load_hub_hashes(const cid_oracle::Ids& ids, BCID_INFO* info) {
        // Only hashes are loaded and no check bits are set: these are expected values, not blocks
        // that have been verified.
        ASSERT_EQ(prepare_for_bcid_info(info, static_cast<u32>(ids.bcids.size())), SUCCESS);
        for (u32 b = 0; b < ids.bcids.size(); b++) {
            const std::vector<u8> hash = kxm_test::from_hex(ids.bcids[b]);
            ASSERT_EQ(set_block_cid(info, b, hash.data()), SUCCESS);
        }
    }

    // Builds a file record with nothing but its path: directory with a trailing slash, name, and
    // the two lengths. Everything else stays zero, and the file need not exist, which the read
    // failure test uses.
    std::unique_ptr<TMP_FILE> tmp_file(const std::string& name) {
        auto file = std::make_unique<TMP_FILE>();
        memset(file.get(), 0, sizeof(TMP_FILE));
        const std::string dir = env_.dir().path() + "/";
        snprintf(file->directory, sizeof(file->directory), "%s", dir.c_str());
        file->directory_length = static_cast<u32>(dir.size());
        snprintf(file->name, sizeof(file->name), "%s", name.c_str());
        file->name_length = static_cast<u32>(name.size());
        return file;
    }

    DataSideEnv env_;
    LIST buffers_ = [] {
        LIST l;
        buffer_list_init(&l);
        return l;
    }();
    BCID_INFO info_ = {};
    // The second hash list of match_block_cid. It stays zeroed unless a test prepares it, and
    // TearDown releases it in either case.
    BCID_INFO backup_ = {};
};

// The block size doubles from 256 KiB whenever a file would need more than 512 blocks: 128 MiB is
// exactly 512 blocks, and one byte more moves to 512 KiB. It stops at 2 MiB, so larger files get
// more blocks instead, 2560 of them for 5 GiB.
TEST(BlockLayout, BlockSizeFollowsTheFileSize) {
    struct Case {
        u64 size;
        u32 block_size;
    } cases[] = {
        {0, 262144},                 // size not known yet
        {1, 262144},
        {128 * kMiB, 262144},        // 512 blocks exactly
        {128 * kMiB + 1, 524288},
        {256 * kMiB, 524288},
        {256 * kMiB + 1, 1048576},
        {512 * kMiB, 1048576},
        {512 * kMiB + 1, 2097152},
        {4 * kGiB, 2097152},         // sizes past 32 bits
        {5 * kGiB, 2097152},
    };
    for (const Case& c : cases) EXPECT_EQ(compute_block_size(c.size), c.block_size) << c.size;
}

// A layout is valid when the block size is a nonzero whole number of units and the count equals
// the file size divided by it, rounded up. The rows with 100000 and 8192 carry the matching counts
// 4 and 38, so only the unit rule can refuse them. The count 512 is what 5 GiB gives once its size
// is cut to 32 bits, which leaves 1 GiB.
TEST(BlockLayout, LayoutsFromOutsideAreValidatedBeforeUse) {
    struct Case {
        u64 size;
        u32 block_size;
        u32 count;
        int valid;
        const char* why;
    } cases[] = {
        {307200, 262144, 2, 1, "two blocks, the last one short"},
        {262144, 262144, 1, 1, "exactly one block"},
        {0, 262144, 0, 1, "empty file, no blocks"},
        {307200, 0, 2, 0, "block size 0 would be divided by"},
        {307200, 0, 0, 0, "block size 0 even with no blocks"},
        {307200, 262144, 3, 0, "one block too many"},
        {307200, 262144, 1, 0, "one block too few"},
        {307200, 100000, 4, 0, "block size not a whole number of units"},
        {307200, 8192, 38, 0, "block size below one unit"},
        {5 * kGiB, 2097152, 2560, 1, "5 GiB in 2 MiB blocks"},
        {5 * kGiB, 2097152, 512, 0, "block count cut to 32-bit size arithmetic"},
    };
    for (const Case& c : cases) EXPECT_EQ(bcid_layout_is_valid(c.size, c.block_size, c.count), c.valid) << c.why;
}

TEST(BlockLayout, BlockUnitsEndAtTheFileSize) {
    // 300 KiB: a 256 KiB block and a 44 KiB block over units 16 to 18.
    RANGE r;
    // Block 1 starts at unit 262144 / 16384 = 16. The file ends at 18.75 units, so the partly
    // filled unit 18 counts and the range has 3 units.
    ASSERT_EQ(to_range(&r, 1, 262144, 307200), SUCCESS);
    EXPECT_EQ(r.index, 16u);
    EXPECT_EQ(r.num, 3u);
    EXPECT_EQ(block_length(1, 262144, 307200), 45056u);
    // Block 2 would start at 524288, past the end of the file, so its length is 0 and not a
    // wrapped difference.
    EXPECT_EQ(block_length(2, 262144, 307200), 0u);
    ASSERT_EQ(to_range(&r, 3, 262144, 0), SUCCESS);  // size unknown: whole blocks
    EXPECT_EQ(r.index, 48u);
    EXPECT_EQ(r.num, 16u);
    // Block 3000 of a 2 MiB layout starts past 4 GiB.
    EXPECT_EQ(block_length(3000, 2097152, 7 * kGiB), 2097152u);
    EXPECT_EQ(to_range(&r, 0, 0, 307200), ERR_INVALID_ARGUMENT);
}

// The content id samples 20480 bytes at the start, at a third of the size and at the end, and
// files up to three samples long are taken whole. For 1000000 bytes the last sample covers 979520
// to 999999, which touches units 59, 60 and 61. Touching ranges merge, so 61441 bytes give the
// single range of units 0 to 3.
TEST_F(BlockCheck, CidRangesCoverTheSamples) {
    RANGE_LIST list;
    range_list_init(&list);
    struct Case {
        u64 size;
        std::vector<RANGE> units;
    } cases[] = {
        {61440, {{0, 4}}},                      // whole file: 3.75 units
        {61441, {{0, 4}}},                      // samples at 0, 20480 and 40961 touch units 0 to 3
        {1000000, {{0, 2}, {20, 2}, {59, 3}}},  // 333333 and 979520 each start inside a unit
    };
    for (const Case& c : cases) {
        // The same list is passed for each case without clearing it, so ranges left from the case
        // before would show up in the comparison.
        ASSERT_EQ(compute_3part_range_list(c.size, &list), SUCCESS);
        std::vector<RANGE> got;
        RANGE_NODE* node = nullptr;
        range_list_get_head_node(&list, &node);
        while (node != nullptr) {
            got.push_back(node->range);
            range_list_get_next_node(&list, node, &node);
        }
        ASSERT_EQ(got.size(), c.units.size()) << c.size;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].index, c.units[i].index) << c.size;
            EXPECT_EQ(got[i].num, c.units[i].num) << c.size;
        }
    }
    range_list_clear(&list);
}

TEST_F(BlockCheck, PrepareKeepsHashesForTheSameCountAndResetsOtherwise) {
    const u8 hash[BCID_SIZE] = {1, 2, 3};
    // A count of zero is accepted and allocates nothing, so the buffer pointer stays null.
    EXPECT_EQ(prepare_for_bcid_info(&info_, 0), SUCCESS);
    EXPECT_EQ(info_.bcid_buffer, nullptr);
    ASSERT_EQ(prepare_for_bcid_info(&info_, 10), SUCCESS);
    ASSERT_EQ(set_block_cid(&info_, 9, hash), SUCCESS);
    // Valid block numbers end at count - 1, so with 10 blocks number 10 is refused.
    EXPECT_EQ(set_block_cid(&info_, 10, hash), BLOCK_CHECK_ERR_BAD_BLOCK);
    set_blockmap(&info_, 9);

    // Preparing again with the same count must not lose finished work: the stored hash and its
    // check bit both survive.
    ASSERT_EQ(prepare_for_bcid_info(&info_, 10), SUCCESS);
    EXPECT_EQ(verify_block_cid(&info_, 9, hash), SUCCESS);
    EXPECT_EQ(blockno_is_set(&info_, 9), 1);

    ASSERT_EQ(prepare_for_bcid_info(&info_, 11), SUCCESS);
    EXPECT_EQ(info_.bcid_num, 11u);
    // Another count means another layout, so the bit set for block 9 of 10 no longer holds for
    // block 9 of 11.
    EXPECT_EQ(blockno_is_set(&info_, 9), 0);
    // A count whose hash array needs more than 32 bits of bytes is refused, not wrapped.
    EXPECT_EQ(prepare_for_bcid_info(&info_, UINT32_MAX / BCID_SIZE + 1), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(info_.bcid_num, 11u);
}

TEST_F(BlockCheck, AllCheckedNeedsEveryBitUpToTheCount) {
    // The counts lie on both sides of the byte borders of the bitmap, where a last byte that is
    // full or only partly used needs different handling.
    for (u32 count : {1u, 7u, 8u, 9u, 16u, 17u}) {
        ASSERT_EQ(prepare_for_bcid_info(&info_, count), SUCCESS);
        clear_all_blockmap(&info_);
        // Sets all bits but the last one; for a count of 1 it sets none.
        for (u32 b = 0; b + 1 < count; b++) set_blockmap(&info_, b);
        EXPECT_EQ(blockno_is_all_checked(&info_), 0) << count << " blocks, last clear";
        set_blockmap(&info_, count - 1);
        set_blockmap(&info_, count);  // beyond the count: ignored, never written past the bitmap
        EXPECT_EQ(blockno_is_all_checked(&info_), 1) << count;
        clear_blockmap(&info_, 0);
        EXPECT_EQ(blockno_is_all_checked(&info_), 0) << count << " blocks, first clear";
    }
    BCID_INFO empty = {};
    // A list without blocks counts as not checked, although no bit is missing from it.
    EXPECT_EQ(blockno_is_all_checked(&empty), 0);
}

TEST_F(BlockCheck, ComputedIdsEqualTheReference) {
    // Sizes around the unit, the block and the CID sample borders.
    for (u64 size : {1ull, 16384ull, 61440ull, 61441ull, 262144ull, 262145ull, 307200ull, 800001ull}) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(size);
        const std::vector<u8> bytes = kxm_test::random_bytes(size, static_cast<u32>(size));
        ASSERT_TRUE(kxm_test::write_file(env_.dir().file(name), bytes));
        const cid_oracle::Ids ids = cid_oracle::reference_ids(env_.dir().file(name), false);
        // Stops here if the script gave no id, so that a missing reference is not mistaken for
        // wrong hashes. 40 hex digits are the 20 bytes of one SHA-1.
        ASSERT_EQ(ids.gcid.size(), 40u) << "the reference script did not run";

        put_shuffled(bytes, static_cast<u32>(size));
        hash_all_blocks(size);
        ASSERT_EQ(info_.bcid_num, ids.bcids.size());
        for (u32 b = 0; b < info_.bcid_num; b++) {
            EXPECT_EQ(cid_oracle::hex_of(info_.bcid_buffer + b * BCID_SIZE, BCID_SIZE), ids.bcids[b]) << "block " << b;
        }
        u8 gcid[BCID_SIZE];
        // The 0 asks for the check bits to be honoured, so this passes only because
        // hash_all_blocks set one for each block.
        ASSERT_EQ(get_file_gcid_helper(&info_, gcid, 0), 1);
        EXPECT_EQ(cid_oracle::hex_of(gcid, BCID_SIZE), ids.gcid);

        auto file = tmp_file(name);
        u8 cid[BCID_SIZE];
        // Starts at a value that is not SUCCESS, so the check below shows that the call wrote it.
        int error = -1;
        ASSERT_EQ(calc_tmp_file_3part_cid(file.get(), size, cid, &error), 1);
        EXPECT_EQ(error, SUCCESS);
        EXPECT_EQ(cid_oracle::hex_of(cid, BCID_SIZE), ids.cid);

        drop_buffer_list(&buffers_);
        // Several of these sizes have a single block, and prepare_for_bcid_info keeps the hashes
        // when the count is unchanged. Without this, a hash from the previous size could remain.
        bcid_info_uninit(&info_);
    }
}

TEST_F(BlockCheck, OneCorruptedUnitFailsExactlyItsBlock) {
    const u64 size = 800001;  // four blocks, the last one 13569 bytes of unit 48
    const std::vector<u8> bytes = kxm_test::random_bytes(size, 7);
    ASSERT_TRUE(kxm_test::write_file(env_.dir().file("f"), bytes));
    const cid_oracle::Ids ids = cid_oracle::reference_ids(env_.dir().file("f"), false);
    ASSERT_EQ(ids.bcids.size(), 4u) << "the reference script did not run";
    load_hub_hashes(ids, &info_);

    struct Case {
        u32 unit;
        u32 block;
        const char* why;
    } cases[] = {
        {0, 0, "first unit of the file"},
        {15, 0, "last unit of a block"},
        {16, 1, "first unit of the next block"},
        {40, 2, "inside a middle block"},
        {48, 3, "the short last block, one partial unit"},
    };
    const u32 block_size = compute_block_size(size);
    for (const Case& c : cases) {
        std::vector<u8> corrupted = bytes;
        // Flips one bit 1000 bytes into the unit. That offset also fits the short last unit, which
        // holds 13569 bytes.
        corrupted[c.unit * kUnit + 1000] ^= 0x40;
        put_shuffled(corrupted, c.unit);
        for (u32 b = 0; b < 4; b++) {
            RANGE units;
            ASSERT_EQ(to_range(&units, b, block_size, size), SUCCESS);
            u8 hash[BCID_SIZE];
            ASSERT_EQ(calc_block_cid(&buffers_, units.index, block_length(b, block_size, size), 0, hash), SUCCESS);
            // Only the block that holds the damaged unit may fail. Checking all four also shows
            // that shuffled pieces crossing a border do not spread the damage to a neighbour.
            const int expected = b == c.block ? static_cast<int>(BLOCK_CHECK_ERR_MISMATCH) : static_cast<int>(SUCCESS);
            EXPECT_EQ(match_block_cid(&info_, nullptr, b, hash), expected)
                << c.why << ", block " << b;
        }
        // The next case sends the whole file again with other damage, so the old buffers must not
        // be left to supply its units.
        drop_buffer_list(&buffers_);
    }
}

TEST_F(BlockCheck, EitherHashListCanPassABlock) {
    const u8 good[BCID_SIZE] = {0xAA};
    const u8 bad[BCID_SIZE] = {0xBB};
    // The lists differ in length on purpose: block 2 exists only in the second one and block 3 in
    // neither.
    ASSERT_EQ(prepare_for_bcid_info(&info_, 2), SUCCESS);
    ASSERT_EQ(prepare_for_bcid_info(&backup_, 3), SUCCESS);
    ASSERT_EQ(set_block_cid(&info_, 0, bad), SUCCESS);
    ASSERT_EQ(set_block_cid(&info_, 1, good), SUCCESS);
    ASSERT_EQ(set_block_cid(&backup_, 0, good), SUCCESS);
    ASSERT_EQ(set_block_cid(&backup_, 1, bad), SUCCESS);
    ASSERT_EQ(set_block_cid(&backup_, 2, bad), SUCCESS);

    struct Case {
        const BCID_INFO* backup;
        u32 block;
        const u8* hash;
        int expected;
        const char* why;
    } cases[] = {
        {nullptr, 0, good, BLOCK_CHECK_ERR_MISMATCH, "first list only, mismatch"},
        {nullptr, 1, good, SUCCESS, "first list matches"},
        {&backup_, 0, good, SUCCESS, "only the second list matches"},
        {&backup_, 1, good, SUCCESS, "only the first list matches"},
        {&backup_, 1, bad, SUCCESS, "first differs, second matches"},
        {&backup_, 2, good, BLOCK_CHECK_ERR_MISMATCH, "beyond the first list, second differs"},
        {&backup_, 2, bad, SUCCESS, "beyond the first list, second matches"},
        {&backup_, 3, good, BLOCK_CHECK_ERR_BAD_BLOCK, "beyond both lists"},
        {nullptr, 2, good, BLOCK_CHECK_ERR_BAD_BLOCK, "beyond the only list"},
    };
    // A block passes if either list that covers it holds the same hash. It is a mismatch if at
    // least one list covers it and none agrees, and a bad block number only if no list reaches
    // that far.
    for (const Case& c : cases) EXPECT_EQ(match_block_cid(&info_, c.backup, c.block, c.hash), c.expected) << c.why;
}

TEST_F(BlockCheck, MissingUnitsLeaveTheListAlone) {
    const std::vector<u8> bytes = kxm_test::random_bytes(16 * kUnit, 3);
    put(bytes, 0, 4);
    put(bytes, 0, 4);  // a duplicate does not stand in for the gap
    // Unit 4 is left out. The buffers add up to 19 units for a block of 16, so counting bytes
    // would wrongly call it complete.
    put(bytes, 5, 4);
    put(bytes, 9, 4);
    put(bytes, 13, 3);
    u8 hash[BCID_SIZE];
    EXPECT_EQ(calc_block_cid(&buffers_, 0, 16 * kUnit, 1, hash), BLOCK_CHECK_ERR_MISSING_DATA);
    // Dropping was allowed by the 1 above, yet all five buffers are still there: a failed attempt
    // must keep the data for a later try.
    EXPECT_EQ(buffer_list_size(&buffers_), 5u);
    // The missing unit arrives last, so the hash is right only if units are taken by position and
    // not by arrival.
    put(bytes, 4, 1);
    ASSERT_EQ(calc_block_cid(&buffers_, 0, 16 * kUnit, 0, hash), SUCCESS);
    u8 expected[BCID_SIZE];
    sha1_digest(bytes.data(), 16 * kUnit, expected);
    EXPECT_EQ(memcmp(hash, expected, BCID_SIZE), 0);
}

TEST_F(BlockCheck, DuplicatesAfterTheCompletingBufferAreDropped) {
    const std::vector<u8> bytes = kxm_test::random_bytes(8 * kUnit, 4);
    put(bytes, 0, 4);  // completes the 4-unit block
    put(bytes, 0, 2);  // wholly inside: dropped
    put(bytes, 2, 2);  // wholly inside: dropped
    put(bytes, 3, 2);  // reaches into the next block: kept
    put(bytes, 4, 4);  // next block: kept
    u8 hash[BCID_SIZE];
    ASSERT_EQ(calc_block_cid(&buffers_, 0, 4 * kUnit, 1, hash), SUCCESS);
    std::vector<RANGE> left;
    // The list is circular with buffers_ as its head, so the walk ends when it gets back there.
    for (LIST_NODE* n = buffers_.next; n != &buffers_; n = n->next) {
        left.push_back(static_cast<RANGE_DATA_BUFFER*>(n->element)->range);
    }
    ASSERT_EQ(left.size(), 3u);
    // The buffer that completed the block stays in the list. Only the later ones lying wholly
    // inside the block are gone, which leaves 3 of 5.
    EXPECT_EQ(left[0].index, 0u);
    EXPECT_EQ(left[0].num, 4u);
    EXPECT_EQ(left[1].index, 3u);
    EXPECT_EQ(left[2].index, 4u);
}

TEST_F(BlockCheck, GcidNeedsEveryBlockChecked) {
    ASSERT_EQ(prepare_for_bcid_info(&info_, 3), SUCCESS);
    // Writes the hash bytes directly and sets no check bits, so the two can be tested apart.
    memset(info_.bcid_buffer, 0x5A, 3 * BCID_SIZE);
    set_blockmap(&info_, 0);
    set_blockmap(&info_, 2);
    u8 gcid[BCID_SIZE];
    EXPECT_EQ(get_file_gcid_helper(&info_, gcid, 0), 0);
    ASSERT_EQ(get_file_gcid_helper(&info_, gcid, 1), 1);  // the backup list is hashed without its bits
    u8 expected[BCID_SIZE];
    // The file id is the SHA-1 over the block hashes laid end to end, here 3 * 20 = 60 bytes.
    sha1_digest(info_.bcid_buffer, 3 * BCID_SIZE, expected);
    EXPECT_EQ(memcmp(gcid, expected, BCID_SIZE), 0);
    set_blockmap(&info_, 1);
    EXPECT_EQ(get_file_gcid_helper(&info_, gcid, 0), 1);

    BCID_INFO empty = {};
    // The 1 skips only the check bits: an empty or null list still yields no id.
    EXPECT_EQ(get_file_gcid_helper(&empty, gcid, 1), 0);
    EXPECT_EQ(get_file_gcid_helper(nullptr, gcid, 1), 0);
}

TEST_F(BlockCheck, CidOfAFileThatCannotBeReadFails) {
    const std::vector<u8> bytes = kxm_test::random_bytes(100000, 5);
    ASSERT_TRUE(kxm_test::write_file(env_.dir().file("short"), bytes));
    u8 cid[BCID_SIZE];
    int error = 0;
    auto missing = tmp_file("missing");
    EXPECT_EQ(calc_tmp_file_3part_cid(missing.get(), 100000, cid, &error), 0);
    EXPECT_EQ(error, BLOCK_CHECK_ERR_CID_READ);
    auto shrunk = tmp_file("short");  // the last sample lies past the file's end
    // The file has 100000 bytes but is said to have 200000. The sample at 66666 can still be read,
    // while the last one would start at 179520.
    EXPECT_EQ(calc_tmp_file_3part_cid(shrunk.get(), 200000, cid, &error), 0);
    EXPECT_EQ(error, BLOCK_CHECK_ERR_CID_READ);
    // Size 0 is reported as a bad argument and not as a read error, even though the file exists.
    EXPECT_EQ(calc_tmp_file_3part_cid(shrunk.get(), 0, cid, &error), 0);
    EXPECT_EQ(error, ERR_INVALID_ARGUMENT);
}

}  // namespace
