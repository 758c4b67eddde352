/*
 * Checks bit access in two opposite orders, range tests, resizing, and the operations that combine
 * or compare two bitmaps. The tests look at return codes and at the raw bytes, because the same
 * bit number means different bits under the two orders. Bitmaps built through the local wrapper
 * release their storage when the test scope ends, while bare ones are released by hand. One test
 * swaps the allocator for a failing one inside a block, to see what a bitmap holds after a failed
 * resize.
 */
#include "platform/bitmap.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/errors.h"
#include "tests/support/test_support.h"

namespace {

// A bitmap of n bits holding the given bytes, freed at the end of the test.
struct Bits {
    BITMAP b;
    // Copies at most capacity bytes, so surplus ones are dropped and missing ones stay as the init
    // left them. Do not copy a Bits: the copy would share b.bits, and both destructors would pass
    // it to bitmap_uninit.
    Bits(u32 n, std::vector<u8> bytes = {}) {
        bitmap_init_with_bit_count(&b, n);
        for (size_t k = 0; k < bytes.size() && k < b.capacity; ++k) b.bits[k] = bytes[k];
    }
    ~Bits() { bitmap_uninit(&b); }
};

// Clears the output as well as returning the error, so a caller that stores the pointer ends up
// with null and not a stale address.
int failing_alloc(u32, void** out, int) {
    *out = nullptr;
    return ERR_OUT_OF_MEMORY;
}

}  // namespace

// bitmap_set counts from the top bit of a byte, bitmap_emule_set from the bottom. Bit 19 is place
// 3 of byte 2: 0x80 >> 3 is 0x10 in one order, 1 << 3 is 0x08 in the other.
TEST(Bitmap, BitOrderOfBothAccessors) {
    struct Case {
        u32 bit;
        u8 byte;
        u8 main_value;   // bitmap_set
        u8 emule_value;  // bitmap_emule_set
    } cases[] = {
        {0, 0, 0x80, 0x01},
        {1, 0, 0x40, 0x02},
        {7, 0, 0x01, 0x80},
        {8, 1, 0x80, 0x01},
        {9, 1, 0x40, 0x02},
        {19, 2, 0x10, 0x08},
    };
    for (const Case& c : cases) {
        Bits m(20), e(20);
        ASSERT_EQ(bitmap_set(&m.b, c.bit, 1), SUCCESS);
        ASSERT_EQ(bitmap_emule_set(&e.b, c.bit, 1), SUCCESS);
        EXPECT_EQ(m.b.bits[c.byte], c.main_value) << c.bit;
        EXPECT_EQ(e.b.bits[c.byte], c.emule_value) << c.bit;
        EXPECT_EQ(bitmap_at(&m.b, c.bit), 1);
        EXPECT_EQ(bitmap_emule_at(&e.b, c.bit), 1);
        // Reads a bit written in one order through the other. The two masks differ in each row of
        // the table, so the expected value is 0.
        EXPECT_EQ(bitmap_emule_at(&m.b, c.bit), c.main_value == c.emule_value ? 1 : 0) << "orders differ";
        ASSERT_EQ(bitmap_set(&m.b, c.bit, 0), SUCCESS);
        EXPECT_EQ(m.b.bits[c.byte], 0);
    }
}

TEST(Bitmap, OutOfRangeAndStoragelessAccessFailsQuietly) {
    Bits ten(10);
    // Ten bits occupy two bytes, so bit 10 would fit in the storage, but the bit count is the
    // limit. Had it been written, byte 1 would hold 0x20.
    EXPECT_EQ(bitmap_set(&ten.b, 10, 1), -1);
    EXPECT_EQ(bitmap_emule_set(&ten.b, 16, 1), -1);
    EXPECT_EQ(bitmap_at(&ten.b, 10), 0);
    EXPECT_EQ(ten.b.bits[1], 0);
    BITMAP none;
    bitmap_init(&none);
    EXPECT_EQ(bitmap_set(&none, 0, 1), -1);
    EXPECT_EQ(bitmap_at(&none, 0), 0);
    EXPECT_TRUE(bitmap_all_none(&none));
    EXPECT_EQ(bitmap_bit_count(&ten.b), 10u);
    EXPECT_EQ(bitmap_get_bits(&none), nullptr);
}

TEST(Bitmap, RangeIsAllSetUsesHeadAndEndMasks) {
    // Bits 3..12: byte 0 under mask 31, byte 1 under mask 248.
    struct Case {
        std::vector<u8> bytes;
        // Both ends are inclusive. Bits 3 to 5 combine the two masks in one byte, 0x1F & 0xFC =
        // 0x1C, and 0x18 fails for lack of 0x04. With 24 bits the highest valid last is 23.
        u32 first, last;
        bool all_set;
        const char* why;
    } cases[] = {
        {{0x1F, 0xF8}, 3, 12, true, "exactly bits 3 to 12"},
        {{0x0F, 0xF8}, 3, 12, false, "bit 3 missing"},
        {{0x1F, 0xF0}, 3, 12, false, "bit 12 missing"},
        {{0xFF, 0xFF}, 3, 12, true, "neighbours do not matter"},
        {{0x1C, 0x00}, 3, 5, true, "within one byte"},
        {{0x18, 0x00}, 3, 5, false, "within one byte, bit 5 missing"},
        {{0x01, 0xFF, 0x80}, 7, 16, true, "a full byte in between"},
        {{0x01, 0xFE, 0x80}, 7, 16, false, "a byte in between not full"},
        {{0xFF, 0xFF, 0xFF}, 3, 24, false, "last beyond the count"},
        {{0xFF, 0xFF, 0xFF}, 5, 3, false, "first after last"},
    };
    for (const Case& c : cases) {
        Bits b(24, c.bytes);
        EXPECT_EQ(bitmap_range_is_all_set(&b.b, c.first, c.last), c.all_set) << c.why;
    }
}

TEST(Bitmap, FromBitsNeedsExactlyTheBytesOfTheCount) {
    BITMAP b;
    bitmap_init(&b);
    const u8 bytes[4] = {0xAA, 0xBB, 0xCC, 0x80};
    // 25 bits need four bytes, the last holding only bit 24 in its top place. Three bytes are
    // refused before any storage is attached.
    EXPECT_EQ(bitmap_from_bits(&b, bytes, 3, 25), -1);
    EXPECT_EQ(b.bits, nullptr);
    ASSERT_EQ(bitmap_from_bits(&b, bytes, 4, 25), SUCCESS);
    EXPECT_EQ(b.bit_count, 25u);
    EXPECT_EQ(bitmap_at(&b, 24), 1);
    EXPECT_EQ(bitmap_at(&b, 0), 1);
    // This count needs 2^29 bytes, so one byte must be refused. Rounding up in 32 bits as count +
    // 7 would wrap to 6.
    EXPECT_EQ(bitmap_from_bits(&b, bytes, 1, 0xFFFFFFFFu), -1) << "no overflow near 2^32";
    bitmap_uninit(&b);
}

TEST(Bitmap, ResizeAlwaysClearsAndAFailedOneLeavesNoStorage) {
    Bits b(16, {0xFF, 0xFF});
    // Capacity stays at 2 although 8 bits need one byte, and the clearing covers the whole
    // storage, including the byte past the new count.
    ASSERT_EQ(bitmap_resize(&b.b, 8), SUCCESS);  // fits: same storage, cleared
    EXPECT_EQ(b.b.capacity, 2u);
    EXPECT_EQ(b.b.bits[0], 0);
    EXPECT_EQ(b.b.bits[1], 0);
    {
        kxm_test::ScopedEmbedder embedder;
        embedder.fill(CI_MEM_ALLOC, failing_alloc);
        // 100 bits need 13 bytes, more than the 2 held, so the resize has to reach the failing
        // allocator. The old storage is gone afterwards, and the bitmap must be resized
        // successfully before use.
        EXPECT_EQ(bitmap_resize(&b.b, 100), ERR_OUT_OF_MEMORY);
        EXPECT_EQ(b.b.bits, nullptr);
        EXPECT_EQ(bitmap_set(&b.b, 3, 1), -1);
        const u8 bytes[2] = {1, 2};
        EXPECT_EQ(bitmap_from_bits(&b.b, bytes, 2, 16), ERR_OUT_OF_MEMORY) << "never writes through a missing block";
    }
    // Runs after the block so that the replaced allocator is no longer in force. 13 bytes give 104
    // bits, and bit 99 falls in the last byte.
    ASSERT_EQ(bitmap_resize(&b.b, 100), SUCCESS);
    EXPECT_EQ(b.b.capacity, 13u);
    EXPECT_EQ(bitmap_set(&b.b, 99, 1), SUCCESS);
}

TEST(Bitmap, CompareIsUnsignedMostSignificantByteFirst) {
    struct Case {
        std::vector<u8> a, b;
        int expected;
    } cases[] = {
        {{0x80, 0x00}, {0x7F, 0xFF}, 1},
        {{0x7F, 0xFF}, {0x80, 0x00}, -1},
        {{0x12, 0x34}, {0x12, 0x34}, 0},
        {{0x12, 0x33}, {0x12, 0x34}, -1},
    };
    for (const Case& c : cases) {
        Bits a(16, c.a), b(16, c.b);
        // 99 is not a possible result, so a comparison that succeeds without writing out is
        // caught.
        int out = 99;
        ASSERT_EQ(bitmap_compare(&a.b, &b.b, &out), SUCCESS);
        EXPECT_EQ(out, c.expected);
    }
    Bits small(8), large(16);
    int out = 99;
    // The size rule is one-sided: a longer first bitmap is refused, a shorter first one is
    // accepted.
    EXPECT_EQ(bitmap_compare(&large.b, &small.b, &out), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(bitmap_compare(&small.b, &large.b, &out), SUCCESS);
    BITMAP none;
    bitmap_init(&none);
    EXPECT_EQ(bitmap_compare(&none, &large.b, &out), ERR_INVALID_ARGUMENT);
}

TEST(Bitmap, CopyXorEqualAndAdjust) {
    Bits a(16, {0xF0, 0x0F}), b(16, {0xFF, 0x00}), small(8);
    // bitmap_xor sets this bitmap up itself, so it is passed uninitialised and must be released
    // after a success.
    BITMAP out;
    ASSERT_EQ(bitmap_xor(&a.b, &b.b, &out), SUCCESS);
    EXPECT_EQ(out.bits[0], 0x0F);
    EXPECT_EQ(out.bits[1], 0x0F);
    EXPECT_EQ(out.bit_count, 16u);
    bitmap_uninit(&out);
    EXPECT_EQ(bitmap_xor(&a.b, &small.b, &out), ERR_INVALID_ARGUMENT);

    EXPECT_FALSE(bitmap_is_equal(&a.b, &b.b, 0));
    // The start is a bit number rounded up to a whole byte: 9 becomes byte 2, past the end, and 1
    // becomes byte 1, which skips the differing byte 0 in the next check.
    EXPECT_TRUE(bitmap_is_equal(&a.b, &b.b, 9)) << "from byte 2: nothing left to differ";
    Bits c(16, {0x00, 0x0F});
    EXPECT_TRUE(bitmap_is_equal(&a.b, &c.b, 1)) << "a partly covered first byte is not compared";
    EXPECT_FALSE(bitmap_is_equal(&a.b, &small.b, 0));

    EXPECT_EQ(bitmap_copy(&a.b, &small.b), ERR_INVALID_ARGUMENT);
    Bits d(16);
    // The source comes first and the destination second.
    ASSERT_EQ(bitmap_copy(&a.b, &d.b), SUCCESS);
    EXPECT_TRUE(bitmap_is_equal(&a.b, &d.b, 0));

    // Keeps in d only the bits also set in b: F0 & FF = F0 and 0F & 00 = 00. It needs d to still
    // hold the copy of a made above.
    ASSERT_EQ(bitmap_adjust(&d.b, &b.b), SUCCESS);
    EXPECT_EQ(d.b.bits[0], 0xF0);
    EXPECT_EQ(d.b.bits[1], 0x00);
    EXPECT_EQ(bitmap_adjust(&d.b, &small.b), -1);
    EXPECT_FALSE(bitmap_all_none(&d.b));
    EXPECT_TRUE(bitmap_all_none(&small.b));
}
