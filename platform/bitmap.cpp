// Bit arrays in the two bit orders the peer protocols use. Runs on the owner's thread.

#include "platform/bitmap.h"

#include <string.h>

#include "platform/errors.h"
#include "platform/memory.h"

// Keeps bit arrays in heap bytes and offers two numberings of the bits within a byte over the same
// storage. The single-bit calls build a mask for their order and share one range check; the range
// test uses the main order and the two tables here. Resize and copy-in share one growth routine,
// which does not carry old contents over. Comparing, copying and scanning cover the bytes of the
// capacity, not just those the bit count needs. A BITMAP must be initialised before a call that
// grows or frees it, because those calls free the pointer it holds.
const u8 BITMAP_HEAD_MASK[8] = {255, 127, 63, 31, 15, 7, 3, 1};
const u8 BITMAP_END_MASK[8] = {128, 192, 224, 240, 248, 252, 254, 255};

namespace {

// ceil(n / 8) without overflowing for n near 2^32.
u32 bytes_for(u32 n) { return n / 8 + (n % 8 != 0 ? 1 : 0); }

// Bit 10 lies in byte 1 in either order; its mask is 0x20 here and 0x04 in the eMule order.
u8 main_mask(u32 i) { return static_cast<u8>(0x80 >> (i % 8)); }
u8 emule_mask(u32 i) { return static_cast<u8>(0x01 << (i % 8)); }

// A failed resize leaves the new count beside null storage, so the count alone does not prove that
// a bit can be reached.
bool in_range(const BITMAP* b, u32 i) { return b->bits != nullptr && i < b->bit_count; }

int set_bit(BITMAP* b, u32 i, u8 mask, int value) {
    if (!in_range(b, i)) return -1;
    if (value != 0) {
        b->bits[i / 8] |= mask;
    } else {
        b->bits[i / 8] &= static_cast<u8>(~mask);
    }
    return SUCCESS;
}

int bit_at(const BITMAP* b, u32 i, u8 mask) {
    if (!in_range(b, i)) return 0;
    return (b->bits[i / 8] & mask) != 0 ? 1 : 0;
}

// Makes room for `bytes` bytes, replacing storage that is too small. A failed allocation leaves no
// storage and capacity 0 (never a capacity without a block), so a later resize or copy-in allocates
// again instead of writing through a null block.
int ensure_capacity(BITMAP* b, u32 bytes) {
    // Storage is never shrunk: going from 100 bits to 8 keeps 13 bytes. Maps with equal counts can
    // therefore differ in capacity, and the calls that require equal capacities refuse them.
    if (b->capacity >= bytes) return SUCCESS;
    yb_free(b->bits);
    b->bits = nullptr;
    b->capacity = bytes;
    void* block = nullptr;
    int ret = yb_malloc(bytes, &block);
    if (ret != SUCCESS) {
        b->capacity = 0;
        return yb_pass_up(ret);
    }
    b->bits = static_cast<u8*>(block);
    return SUCCESS;
}

}  // namespace

int bitmap_init(BITMAP* bitmap) {
    bitmap->bits = nullptr;
    bitmap->bit_count = 0;
    bitmap->capacity = 0;
    return SUCCESS;
}

int bitmap_init_with_bit_count(BITMAP* bitmap, u32 n) {
    bitmap_init(bitmap);
    if (n == 0) return SUCCESS;
    return bitmap_resize(bitmap, n);
}

int bitmap_uninit(BITMAP* bitmap) {
    yb_free(bitmap->bits);
    return bitmap_init(bitmap);
}

int bitmap_resize(BITMAP* bitmap, u32 n) {
    bitmap->bit_count = n;
    int ret = ensure_capacity(bitmap, bytes_for(n));
    if (ret != SUCCESS) return ret;
    // Resizing an empty map to 0 bits succeeds without a block, hence the null test. Clearing the
    // whole capacity also wipes bytes left from a larger size, which the capacity-wide calls would
    // otherwise read.
    if (bitmap->bits != nullptr) memset(bitmap->bits, 0, bitmap->capacity);
    return SUCCESS;
}

int bitmap_from_bits(BITMAP* bitmap, const u8* bytes, u32 byte_len, u32 n) {
    if (byte_len != bytes_for(n)) return -1;
    int ret = ensure_capacity(bitmap, byte_len);
    if (ret != SUCCESS) return ret;
    if (byte_len > 0) memcpy(bitmap->bits, bytes, byte_len);
    bitmap->bit_count = n;
    return SUCCESS;
}

int bitmap_set(BITMAP* bitmap, u32 i, int value) { return set_bit(bitmap, i, main_mask(i), value); }
int bitmap_at(const BITMAP* bitmap, u32 i) { return bit_at(bitmap, i, main_mask(i)); }
int bitmap_emule_set(BITMAP* bitmap, u32 i, int value) { return set_bit(bitmap, i, emule_mask(i), value); }
int bitmap_emule_at(const BITMAP* bitmap, u32 i) { return bit_at(bitmap, i, emule_mask(i)); }

u32 bitmap_bit_count(const BITMAP* bitmap) { return bitmap->bit_count; }
u8* bitmap_get_bits(const BITMAP* bitmap) { return bitmap->bits; }

bool bitmap_range_is_all_set(const BITMAP* bitmap, u32 first, u32 last) {
    if (!in_range(bitmap, first) || !in_range(bitmap, last) || first > last) return false;
    const u8* bits = bitmap->bits;
    u32 head = first / 8, tail = last / 8;
    u8 head_mask = BITMAP_HEAD_MASK[first % 8];
    u8 end_mask = BITMAP_END_MASK[last % 8];
    if (head == tail) {
        // For bits 10 to 12 both ends fall in byte 1: 63 & 248 = 56, exactly the three wanted
        // bits.
        u8 mask = head_mask & end_mask;
        return (bits[head] & mask) == mask;
    }
    if ((bits[head] & head_mask) != head_mask || (bits[tail] & end_mask) != end_mask) return false;
    for (u32 k = head + 1; k < tail; ++k)
        if (bits[k] != 255) return false;
    return true;
}

bool bitmap_is_equal(const BITMAP* a, const BITMAP* b, u32 start_bit) {
    if (a->bit_count != b->bit_count || a->capacity != b->capacity) return false;
    if (a->bits == nullptr || b->bits == nullptr) return false;
    // Rounding up skips the rest of a partly covered byte: a start of 10 begins at byte 2, so bits
    // 10 to 15 are not compared.
    u32 from = bytes_for(start_bit);
    if (from >= a->capacity) return true;
    return memcmp(a->bits + from, b->bits + from, a->capacity - from) == 0;
}

int bitmap_compare(const BITMAP* a, const BITMAP* b, int* out) {
    if (b->bit_count < a->bit_count || b->capacity < a->capacity) return ERR_INVALID_ARGUMENT;
    if (a->bits == nullptr || b->bits == nullptr || a->capacity == 0) return ERR_INVALID_ARGUMENT;
    *out = 0;
    // The first differing byte decides, so lower indexes weigh more. Bytes that b has beyond a's
    // capacity are ignored.
    for (u32 k = 0; k < a->capacity; ++k) {
        if (a->bits[k] != b->bits[k]) {
            *out = a->bits[k] > b->bits[k] ? 1 : -1;
            break;
        }
    }
    return SUCCESS;
}

int bitmap_copy(const BITMAP* src, BITMAP* dst) {
    if (dst->bit_count < src->bit_count || dst->capacity < src->capacity) return ERR_INVALID_ARGUMENT;
    if (src->bits == nullptr || dst->bits == nullptr) return ERR_INVALID_ARGUMENT;
    memcpy(dst->bits, src->bits, src->capacity);
    return SUCCESS;
}

int bitmap_xor(const BITMAP* a, const BITMAP* b, BITMAP* out) {
    if (a->bit_count != b->bit_count || a->capacity != b->capacity) return ERR_INVALID_ARGUMENT;
    if (a->bits == nullptr || b->bits == nullptr) return ERR_INVALID_ARGUMENT;
    // out must not be a or b, since this reset would wipe the operand before it is read.
    bitmap_init(out);
    if (a->bit_count > 0) {
        int ret = bitmap_resize(out, a->bit_count);
        if (ret != SUCCESS) return ret;
    }
    // Reached with null storage when the count is 0, even though both operands have blocks.
    if (out->bits == nullptr) return -1;
    // out was sized from the count and may be smaller than a's capacity, so the loop must stop at
    // the count's bytes.
    for (u32 k = 0; k < bytes_for(a->bit_count); ++k) out->bits[k] = a->bits[k] ^ b->bits[k];
    return SUCCESS;
}

bool bitmap_all_none(const BITMAP* bitmap) {
    if (bitmap->bits == nullptr || bitmap->capacity == 0) return true;
    for (u32 k = 0; k < bitmap->capacity; ++k)
        if (bitmap->bits[k] != 0) return false;
    return true;
}

int bitmap_adjust(BITMAP* a, const BITMAP* b) {
    if (a->bits == nullptr || b->bits == nullptr) return -1;
    if (a->bit_count != b->bit_count || a->capacity != b->capacity) return -1;
    for (u32 k = 0; k < a->capacity; ++k) a->bits[k] &= b->bits[k];
    return SUCCESS;
}

int bitmap_print(const BITMAP* /*bitmap*/) {
    return SUCCESS;
}
