/*
 * Checks content ids computed from files and buffers against a reference script, then the error
 * codes and the text and validity helpers. The CID cases show a whole-content hash up to 61440
 * bytes and, above that, three samples of 20480 bytes: at the start, at size / 3 and at the end.
 * The GCID cases compare a hash per part as well as the final id. Failures are provoked by
 * replacing embedder callbacks, through a reported file size that is too large or an allocator
 * with a small budget, so those fixtures must be installed after the input files exist.
 */
#include "platform/cid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/customed_interface.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/sha1.h"
#include "tests/platform/cid_oracle.h"
#include "tests/support/test_support.h"

using kxm_test::LimitedAllocator;
using kxm_test::ScopedEmbedder;
using kxm_test::TempDir;

namespace {

constexpr u64 kMiB = 1024 * 1024;
constexpr u64 kGiB = 1024 * kMiB;

// The buffer starts zeroed, so a call that fails without writing text comes back as an empty
// string, which the shrunken-file test expects beside the error code.
std::string file_cid(const std::string& path, int* ret) {
    char text[CID_HEX_LENGTH + 1] = {};
    *ret = yb_calc_file_cid(path.c_str(), text);
    return text;
}

struct Gcid {
    int ret = 0;
    std::string gcid;
    u32 part_count = 0;
    u64 file_size = 0;
    std::vector<std::string> bcids;
};

// Collects the outputs of one GCID call as upper-case hex, so tests can compare them directly with
// the script's strings.
Gcid file_gcid(const std::string& path) {
    Gcid result;
    u8 gcid[CID_SIZE] = {};
    u8* bcids = nullptr;
    result.ret = yb_calc_file_gcid(path.c_str(), gcid, &result.part_count, &bcids, &result.file_size);
    // On failure no part hashes have been handed out, so there is nothing to convert or free.
    if (result.ret != SUCCESS) return result;
    result.gcid = cid_oracle::hex_of(gcid, CID_SIZE);
    for (u32 i = 0; i < result.part_count; i++) result.bcids.push_back(cid_oracle::hex_of(bcids + i * CID_SIZE, CID_SIZE));
    // The hashes arrive as one block of part_count * CID_SIZE bytes that the caller owns. They
    // have been copied into strings by now, so the block can go back through yb_free.
    yb_free(bcids);
    return result;
}

}  // namespace

TEST(Cid, FilesAtTheSampleBoundariesMatchTheReference) {
    TempDir dir;
    // The sizes sit around one sample (20480) and three (61440). At 61441 sampling begins to leave
    // bytes out: the middle sample covers 20480 to 40959 and the last starts at 40961, so byte
    // 40960 is not hashed.
    for (u32 size : {1u, 20480u, 61439u, 61440u, 61441u, 200000u}) {
        const std::string path = dir.file("f" + std::to_string(size));
        const std::vector<u8> bytes = kxm_test::random_bytes(size, size);
        ASSERT_TRUE(kxm_test::write_file(path, bytes));
        const cid_oracle::Ids expected = cid_oracle::reference_ids(path, false);
        ASSERT_EQ(expected.cid.size(), 40u) << "the reference script did not run";

        int ret = -100;
        EXPECT_EQ(file_cid(path, &ret), expected.cid) << size;
        EXPECT_EQ(ret, SUCCESS);
        u8 raw[CID_SIZE];
        // The buffer variant must give the same id as the file variant for identical bytes, though
        // it returns raw bytes instead of hex.
        ASSERT_EQ(yb_calc_buf_cid(bytes.data(), static_cast<int>(size), raw), SUCCESS);
        EXPECT_EQ(cid_oracle::hex_of(raw, CID_SIZE), expected.cid) << size;

        Gcid gcid = file_gcid(path);
        ASSERT_EQ(gcid.ret, SUCCESS) << size;
        EXPECT_EQ(gcid.gcid, expected.gcid) << size;
        EXPECT_EQ(gcid.bcids, expected.bcids) << size;
        EXPECT_EQ(gcid.file_size, size);
    }
}

// At 61440 bytes the samples start at 0, 20480 and 40960 and touch without gap or overlap. Hashing
// them in order equals hashing the whole file, so this size cannot tell which branch ran.
TEST(Cid, ExactlyOneWholeLimitGivesTheWholeFileHashEitherWay) {
    TempDir dir;
    const std::vector<u8> bytes = kxm_test::random_bytes(61440, 7);
    ASSERT_TRUE(kxm_test::write_file(dir.file("f"), bytes));
    u8 whole[CID_SIZE];
    sha1_digest(bytes.data(), static_cast<u32>(bytes.size()), whole);
    int ret = -100;
    EXPECT_EQ(file_cid(dir.file("f"), &ret), cid_oracle::hex_of(whole, CID_SIZE));
}

TEST(Cid, SparseFilesWithSamplesAbove4GiB) {
    TempDir dir;
    struct Case {
        u64 size;
        const char* why;
    } cases[] = {
        {128 * kMiB + 1, "one byte over 512 parts of 256 KiB: 257 parts of 512 KiB"},
        {5 * kGiB + 12345, "middle sample below 4 GiB, last sample above"},
    };
    for (const Case& c : cases) {
        // The name is reused for both cases. make_sparse_file truncates the file first, so random
        // blocks of the smaller case do not survive into the larger one.
        const std::string path = dir.file("sparse");
        // Random bytes where the samples are, so a sample read at a wrong (wrapped) offset shows.
        ASSERT_TRUE(cid_oracle::make_sparse_file(path, c.size, {0, c.size / 3, c.size - 10000, c.size & 0xFFFFFFFFu}));
        // Above 1 GiB the script is asked for the CID alone, which is why the loop skips the GCID
        // checks for that size.
        const cid_oracle::Ids expected = cid_oracle::reference_ids(path, c.size > kGiB);
        ASSERT_EQ(expected.cid.size(), 40u);
        int ret = -100;
        EXPECT_EQ(file_cid(path, &ret), expected.cid) << c.why;
        EXPECT_EQ(ret, SUCCESS);
        if (c.size > kGiB) continue;  // the GCID of the 5 GiB file is in the slow suite
        Gcid gcid = file_gcid(path);
        ASSERT_EQ(gcid.ret, SUCCESS);
        EXPECT_EQ(gcid.gcid, expected.gcid) << c.why;
        EXPECT_EQ(gcid.part_count, 257u);
        EXPECT_EQ(gcid.bcids, expected.bcids) << c.why;
    }
}

// The part size starts at 256 KiB and doubles while the file would need more than 512 parts, up to
// 2 MiB. For example 134217728 / 262144 is exactly 512, and one more byte moves to 524288. At the
// cap the part count grows instead. An empty file has part size 0.
TEST(Cid, GcidPartSizeDoublesUpTo2MiB) {
    struct Case {
        u64 size;
        u32 part;
    } cases[] = {
        {0, 0},
        {1, 262144},
        {134217728, 262144},  // exactly 512 parts
        {134217729, 524288},
        {268435456, 524288},
        {268435457, 1048576},
        {536870912, 1048576},
        {536870913, 2097152},
        {5 * kGiB, 2097152},
        {2000 * kGiB, 2097152},  // more than 512 parts from here on
    };
    for (const Case& c : cases) EXPECT_EQ(yb_calc_gcid_part_size(c.size), c.part) << c.size;
}

namespace {

// The size callback has no context argument, so the test passes the size to report through this
// global.
u64 g_reported_size = 0;

int fake_size(u32 /*fd*/, u64* out_size) {
    *out_size = g_reported_size;
    return 0;
}

}  // namespace

// Reporting more bytes than the file holds makes one chosen read come back short. With 40000 real
// and 90000 reported bytes, the first sample fits, but the middle one needs 30000 to 50479 and
// fails with -5. With 70000 and 80000 the first two fit and the last, from 80000 - 20480 = 59520,
// fails with -6.
TEST(Cid, AFileThatShrankNamesTheReadThatCameBackShort) {
    TempDir dir;
    struct Case {
        u32 real_size;
        u64 reported_size;
        int cid_code;
        const char* why;
    } cases[] = {
        {61000, 61439, -3, "whole read short"},
        {10000, 100000, -4, "first sample short"},
        {40000, 90000, -5, "middle sample at 30000 short"},
        {70000, 80000, -6, "last sample at 59520 short"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("shrunk");
        ASSERT_TRUE(kxm_test::write_file(path, kxm_test::random_bytes(c.real_size, 3)));
        ScopedEmbedder embedder;
        g_reported_size = c.reported_size;
        embedder.fill(CI_FILE_SIZE, fake_size);
        int ret = 0;
        EXPECT_EQ(file_cid(path, &ret), "") << c.why;
        EXPECT_EQ(ret, c.cid_code) << c.why;
        u8 gcid[CID_SIZE];
        // A marker address that is compared but not dereferenced. It shows that a failed call
        // leaves the caller's pointer as it was, not even setting it to null.
        u8* bcids = reinterpret_cast<u8*>(0x1);
        // The GCID call reports -1 for a short read wherever it happens, unlike the CID codes. The
        // part count and file size outputs are optional and passed as null here.
        EXPECT_EQ(yb_calc_file_gcid(path.c_str(), gcid, nullptr, &bcids, nullptr), -1) << c.why;
        EXPECT_EQ(bcids, reinterpret_cast<u8*>(0x1)) << "nothing handed out on failure";
    }
}

TEST(Cid, ArgumentOpenAndEmptyFileErrors) {
    TempDir dir;
    ASSERT_TRUE(kxm_test::write_file(dir.file("empty"), std::vector<u8>()));
    char text[CID_HEX_LENGTH + 1] = {};
    u8 id[CID_SIZE];
    EXPECT_EQ(yb_calc_file_cid(nullptr, text), -1);
    EXPECT_EQ(yb_calc_file_cid(dir.file("empty").c_str(), nullptr), -1);
    EXPECT_EQ(yb_calc_file_cid("", text), -1);
    // A failed open returns the positive errno value, while the argument and content errors here
    // are negative.
    EXPECT_EQ(yb_calc_file_cid(dir.file("missing").c_str(), text), ENOENT);
    EXPECT_EQ(yb_calc_file_cid(dir.file("empty").c_str(), text), -2);
    EXPECT_EQ(yb_calc_file_gcid(nullptr, id, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(yb_calc_file_gcid(dir.file("empty").c_str(), nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(yb_calc_file_gcid("", id, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(yb_calc_file_gcid(dir.file("missing").c_str(), id, nullptr, nullptr, nullptr), ENOENT);
    // Starts non-zero to prove that the size is written even though the empty file is then refused
    // with -4.
    u64 size = 99;
    EXPECT_EQ(yb_calc_file_gcid(dir.file("empty").c_str(), id, nullptr, nullptr, &size), -4);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(yb_calc_buf_cid(nullptr, 5, id), -1);
    EXPECT_EQ(yb_calc_buf_cid(id, -1, id), -1);

    // Without memory: the allocation's code for files, -3 or -5 for buffers.
    ASSERT_TRUE(kxm_test::write_file(dir.file("small"), kxm_test::random_bytes(100, 1)));
    // Both files are written before the allocator is limited, so the setup does not use up the
    // budget under test.
    ASSERT_TRUE(kxm_test::write_file(dir.file("large"), kxm_test::random_bytes(70000, 1)));
    const std::vector<u8> large = kxm_test::random_bytes(70000, 1);
    ScopedEmbedder embedder;
    LimitedAllocator::install(embedder, 0);
    EXPECT_EQ(yb_calc_file_cid(dir.file("small").c_str(), text), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(yb_calc_file_cid(dir.file("large").c_str(), text), ERR_OUT_OF_MEMORY);
    // The two codes tell the branches apart: 100 bytes take the whole-content path (-3), 70000
    // bytes the sampling path (-5).
    EXPECT_EQ(yb_calc_buf_cid(large.data(), 100, id), -3);
    EXPECT_EQ(yb_calc_buf_cid(large.data(), 70000, id), -5);
    u8* bcids = nullptr;
    EXPECT_EQ(yb_calc_file_gcid(dir.file("large").c_str(), id, nullptr, &bcids, nullptr), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(bcids, nullptr);
    LimitedAllocator::set_budget(1);  // the part hashes, but no read buffer
    // This time the part hashes are allocated and the next allocation fails. The pointer must
    // still be null afterwards, so the caller is not left holding a half-finished result.
    EXPECT_EQ(yb_calc_file_gcid(dir.file("large").c_str(), id, nullptr, &bcids, nullptr), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(bcids, nullptr);
}

TEST(CidText, ParsingAndTests) {
    u8 id[CID_SIZE];
    struct Case {
        const char* text;
        int ret;
        const char* why;
    } cases[] = {
        {"0123456789abcdefABCDEF0123456789aBcDeF01", 0, "mixed case"},
        {"0123456789abcdefABCDEF0123456789aBcDeF01 and more", 0, "characters after the 40th ignored"},
        {"0123456789abcdefABCDEF0123456789aBcDeF0", -1, "39 digits"},
        {"0000000000000000000000000000000000000000", 1, "all zero"},
        {"0123456789abcdefABCDEF0123456789aBcDeFx1", -1, "a non-hex character"},
        {"", -1, "empty"},
    };
    // An all-zero id gets its own result, 1, so callers can tell it from malformed text (-1) and
    // from a usable id (0).
    for (const Case& c : cases) EXPECT_EQ(yb_string_to_cid(c.text, id), c.ret) << c.why;
    ASSERT_EQ(yb_string_to_cid("0123456789abcdefABCDEF0123456789aBcDeF01", id), 0);
    EXPECT_EQ(cid_oracle::hex_of(id, CID_SIZE), "0123456789ABCDEFABCDEF0123456789ABCDEF01");
    EXPECT_EQ(yb_string_to_cid(nullptr, id), -1);
    EXPECT_EQ(yb_string_to_cid(cases[0].text, nullptr), -1);

    u8 zero[CID_SIZE] = {};
    EXPECT_EQ(yb_is_cid_valid(id), 1);
    EXPECT_EQ(yb_is_cid_valid(zero), 0);
    EXPECT_EQ(yb_is_cid_valid(nullptr), 0);
    EXPECT_EQ(yb_is_cid_equal(id, id), 1);
    EXPECT_EQ(yb_is_cid_equal(id, zero), 0);
    EXPECT_EQ(yb_is_cid_equal(id, nullptr), 0);
    EXPECT_EQ(yb_is_bcid_equal(id, 20, id, 20), 1);
    EXPECT_EQ(yb_is_bcid_equal(id, 20, id, 19), 0);
    // Null is unequal even with both lengths 0, so a missing hash list does not pass as a matching
    // empty one.
    EXPECT_EQ(yb_is_bcid_equal(nullptr, 0, id, 0), 0);

    // The count must be the size divided by the block size, rounded up: 262145 bytes in blocks of
    // 262144 need 2, and 5 GiB in blocks of 2 MiB needs 2560. Zero bytes need zero blocks, and a
    // block size of 0 is invalid.
    struct Blocks {
        u64 size;
        u32 count, block;
        int valid;
    } blocks[] = {
        {0, 0, 262144, 1}, {0, 1, 262144, 0}, {262144, 1, 262144, 1}, {262145, 2, 262144, 1},
        {262145, 1, 262144, 0}, {5 * kGiB, 2560, 2097152, 1}, {100, 1, 0, 0},  // no block size
    };
    for (const Blocks& b : blocks) EXPECT_EQ(yb_is_bcid_valid(b.size, b.count, b.block), b.valid) << b.size;
}
