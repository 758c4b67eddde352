// test-labels: slow
// test-timeout: 600
#include "platform/cid.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/memory.h"
#include "tests/platform/cid_oracle.h"
#include "tests/support/test_support.h"

// The GCID reads every byte: 5 GiB of a sparse file, parts of 2 MiB with offsets past 4 GiB.
TEST(CidLarge, GcidOfASparse5GiBFileMatchesTheReference) {
    kxm_test::TempDir dir;
    const u64 size = 5ull * 1024 * 1024 * 1024 + 12345;
    const std::string path = dir.file("sparse");
    // The four offsets put random data at the start, at one third, across the 4 GiB line and at
    // the end. The 64 KiB window around 1ull << 32 begins 32768 bytes below that line, so parts on
    // both sides of it hold non-zero bytes.
    ASSERT_TRUE(cid_oracle::make_sparse_file(path, size, {0, size / 3, 1ull << 32, size - 10000}));
    const cid_oracle::Ids expected = cid_oracle::reference_ids(path, false);
    ASSERT_EQ(expected.gcid.size(), 40u) << "the reference script did not run";

    u8 gcid[CID_SIZE] = {};
    u8* bcids = nullptr;
    u32 count = 0;
    u64 file_size = 0;
    ASSERT_EQ(yb_calc_file_gcid(path.c_str(), gcid, &count, &bcids, &file_size), 0);
    EXPECT_EQ(cid_oracle::hex_of(gcid, CID_SIZE), expected.gcid);
    EXPECT_EQ(file_size, size);
    EXPECT_EQ(expected.part_size, 2097152u);
    // The count must match before the loop, which indexes expected.bcids by it. Here 5 GiB makes
    // 2560 parts and the 12345-byte tail one more, 2561.
    ASSERT_EQ(count, expected.bcids.size());
    for (u32 i = 0; i < count; i++) {
        EXPECT_EQ(cid_oracle::hex_of(bcids + i * CID_SIZE, CID_SIZE), expected.bcids[i]) << "part " << i;
    }
    yb_free(bcids);
}
