// BITMAP: bit array for BitTorrent piece maps (bit 0 is the top bit of the first byte), eMule part
// maps (the emule accessors: bit 0 is the bottom bit), acknowledgement windows and the node ids of
// the distributed hash tables. Storage comes from yb_malloc. No lock: a bitmap belongs to one thread.
#pragma once

#include "platform/types.h"

typedef struct BITMAP {
    u8* bits;       // null when none
    u32 bit_count;
    u32 capacity;   // bytes allocated; at least ceil(bit_count / 8) whenever bits is not null
} BITMAP;

// Bits from position k to the end of a byte, and from the start of a byte to position k.
extern const u8 BITMAP_HEAD_MASK[8];
extern const u8 BITMAP_END_MASK[8];

// No storage, count 0, capacity 0.
int bitmap_init(BITMAP* bitmap);
// As bitmap_init; for n > 0 also n bits of cleared storage, or 1025.
int bitmap_init_with_bit_count(BITMAP* bitmap, u32 n);
// Frees the storage; count and capacity 0.
int bitmap_uninit(BITMAP* bitmap);
// count = n; replaces the storage when it is too small (1025 leaves none); always clears every bit.
int bitmap_resize(BITMAP* bitmap, u32 n);
// Copies ceil(n / 8) bytes in, growing as resize does; -1 unless byte_len = ceil(n / 8).
int bitmap_from_bits(BITMAP* bitmap, const u8* bytes, u32 byte_len, u32 n);

// Main (BitTorrent) order. set: -1 with nothing changed when there is no storage or i >= count;
// at: 0 or 1, and 0 out of range.
int bitmap_set(BITMAP* bitmap, u32 i, int value);
int bitmap_at(const BITMAP* bitmap, u32 i);
// The same in the eMule order.
int bitmap_emule_set(BITMAP* bitmap, u32 i, int value);
int bitmap_emule_at(const BITMAP* bitmap, u32 i);

u32 bitmap_bit_count(const BITMAP* bitmap);
u8* bitmap_get_bits(const BITMAP* bitmap);

// Every bit from first to last (both included) is set; false when either is at or beyond the count,
// or when first exceeds last.
bool bitmap_range_is_all_set(const BITMAP* bitmap, u32 first, u32 last);
// Same count and capacity, both with storage, equal bytes from byte ceil(start_bit / 8) to the end
// of the capacity.
bool bitmap_is_equal(const BITMAP* a, const BITMAP* b, u32 start_bit);
// *out = 1, -1 or 0 comparing a's capacity bytes in order as unsigned numbers. 1624 when b's count or
// capacity is below a's, either has no storage, or a's capacity is 0.
int bitmap_compare(const BITMAP* a, const BITMAP* b, int* out);
// Copies src's capacity bytes into dst (dst's count unchanged); 1624 when dst's count or capacity is
// below src's or either has no storage.
int bitmap_copy(const BITMAP* src, BITMAP* dst);
// out = a XOR b. 1624 when the counts or capacities differ or either has no storage. out is taken as
// uninitialised (whatever it held is not freed) and sized like a; its allocation error, or -1 when
// it got no storage.
int bitmap_xor(const BITMAP* a, const BITMAP* b, BITMAP* out);
// True when there is no storage, the capacity is 0 or every stored byte is 0.
bool bitmap_all_none(const BITMAP* bitmap);
// a = a AND b; -1 when either has no storage or the counts or capacities differ.
int bitmap_adjust(BITMAP* a, const BITMAP* b);
// Debug hook; prints nothing.
int bitmap_print(const BITMAP* bitmap);
