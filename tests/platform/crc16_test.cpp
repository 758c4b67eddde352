// CRC-16/X-25: the catalogue's check value, a bit-by-bit reference, folding over several buffers
// and the good-FCS residue test.

#include "platform/crc16.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

const u8* bytes_of(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }

// The X-25 CRC straight from its definition, one bit at a time, without the table.
u16 bitwise_x25(const std::vector<u8>& data) {
    u16 r = 0xFFFF;
    for (u8 byte : data) {
        r ^= byte;
        for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? static_cast<u16>((r >> 1) ^ 0x8408) : static_cast<u16>(r >> 1);
    }
    return static_cast<u16>(~r);
}

}  // namespace

TEST(Crc16, CheckValueAndEmptyInput) {
    EXPECT_EQ(yb_get_crc16(bytes_of("123456789"), 9), 0x906E);  // the published check value
    EXPECT_EQ(yb_get_crc16(bytes_of("x"), 0), 0);
    EXPECT_EQ(yb_get_crc16(bytes_of("x"), -5), 0);
    EXPECT_EQ(yb_inv_crc16(CRC16_INITIAL), 0);  // so an empty buffer agrees with a folded one
    EXPECT_EQ(yb_add_crc16(0x1234, bytes_of("x"), -1), 0x1234u);
}

TEST(Crc16, TableFoldEqualsTheBitwiseDefinition) {
    for (u32 size : {1u, 2u, 17u, 256u, 4099u}) {
        const std::vector<u8> data = kxm_test::random_bytes(size, size);
        EXPECT_EQ(yb_get_crc16(data.data(), static_cast<int>(size)), bitwise_x25(data)) << size;
    }
}

TEST(Crc16, FoldingSeveralBuffersEqualsOneBuffer) {
    const std::vector<u8> data = kxm_test::random_bytes(300, 3);
    const u16 whole = yb_get_crc16(data.data(), 300);
    for (int cut : {0, 1, 150, 299, 300}) {
        u32 r = yb_add_crc16(CRC16_INITIAL, data.data(), cut);
        r = yb_add_crc16(r, data.data() + cut, 300 - cut);
        EXPECT_EQ(yb_inv_crc16(r), whole) << cut;
    }
}

TEST(Crc16, RegisterAndItsCheckAreValidInEitherOrderAndNoSingleBitFlipIs) {
    for (u32 size : {0u, 1u, 9u, 100u}) {
        const std::vector<u8> data = kxm_test::random_bytes(size, 40 + size);
        const u32 r = yb_add_crc16(CRC16_INITIAL, data.data(), static_cast<int>(size));
        const u32 check = yb_inv_crc16(r);
        EXPECT_EQ(yb_isvalid_crc16(r, check), 1) << size;
        EXPECT_EQ(yb_isvalid_crc16(check, r), 1) << size;
        for (int bit = 0; bit < 16; ++bit) {
            EXPECT_EQ(yb_isvalid_crc16(r ^ (1u << bit), check), 0) << size << " register bit " << bit;
            EXPECT_EQ(yb_isvalid_crc16(r, check ^ (1u << bit)), 0) << size << " check bit " << bit;
        }
    }
}

TEST(Crc16, DataFollowedByItsCheckLeavesTheGoodResidue) {
    std::vector<u8> frame = kxm_test::random_bytes(64, 5);
    const u16 check = yb_get_crc16(frame.data(), 64);
    frame.push_back(static_cast<u8>(check));  // low byte first, as on the wire
    frame.push_back(static_cast<u8>(check >> 8));
    EXPECT_EQ(yb_add_crc16(CRC16_INITIAL, frame.data(), 66), static_cast<u32>(CRC16_GOOD_RESIDUE));
}
