// CRC-16/X-25 (the PPP FCS-16, reflected polynomial 0x8408): a 16-bit check of records in the
// manager's task code, the shareable-file list and the DHT/KAD node files. No state besides the
// constant table; any thread.
//
// A check over several buffers: start a register at CRC16_INITIAL, fold each buffer in with
// yb_add_crc16, finish with yb_inv_crc16. Registers are u32 of which the low 16 bits matter.
#pragma once

#include "platform/types.h"

enum {
    CRC16_INITIAL = 0xFFFF,
    CRC16_GOOD_RESIDUE = 0xF0B8,  // the register after folding in data and then its finished check
};

// The finished check of one buffer; 0 when len is 0 or less. data must not be null when len > 0.
u16 yb_get_crc16(const u8* data, int len);
// Folds len bytes into the register and returns it, not complemented; len 0 or less folds nothing.
u32 yb_add_crc16(u32 crc_register, const u8* data, int len);
// The finished check of a register: the complement of its low 16 bits.
u16 yb_inv_crc16(u32 crc_register);
// 1 when one argument is the register of some data and the other the finished check of that data
// (either order), else 0.
int yb_isvalid_crc16(u32 crc_register, u32 check);
