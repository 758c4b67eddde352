// CRC-16/X-25 through the standard 256-entry table of the reflected polynomial 0x8408, built at
// compile time. Callers on any thread; the table is the only state.

#include "platform/crc16.h"

#include <array>

namespace {

constexpr u16 kPolynomial = 0x8408;

constexpr std::array<u16, 256> make_table() {
    std::array<u16, 256> table{};
    for (u32 n = 0; n < 256; ++n) {
        u32 r = n;
        for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ kPolynomial : r >> 1;
        table[n] = static_cast<u16>(r);
    }
    return table;
}

constexpr std::array<u16, 256> kTable = make_table();

inline u32 fold_byte(u32 r, u8 b) {
    return kTable[(r ^ b) & 0xFF] ^ (r >> 8);
}

}  // namespace

u16 yb_get_crc16(const u8* data, int len) {
    if (len <= 0) return 0;
    return yb_inv_crc16(yb_add_crc16(CRC16_INITIAL, data, len));
}

u32 yb_add_crc16(u32 crc_register, const u8* data, int len) {
    u32 r = crc_register & 0xFFFF;
    for (int n = 0; n < len; ++n) r = fold_byte(r, data[n]);
    return r;
}

u16 yb_inv_crc16(u32 crc_register) {
    return static_cast<u16>(~crc_register & 0xFFFF);
}

int yb_isvalid_crc16(u32 crc_register, u32 check) {
    u32 r = fold_byte(crc_register & 0xFFFF, static_cast<u8>(check));
    r = fold_byte(r, static_cast<u8>(check >> 8));
    return r == CRC16_GOOD_RESIDUE ? 1 : 0;
}
