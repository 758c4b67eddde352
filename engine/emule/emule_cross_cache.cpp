// The cross cache's slots: one open, one positioned read or write, one close each. Engine thread.
#include "engine/emule/emule_cross_cache.h"

#include "engine/data/range_data_buffer.h"
#include "platform/errors.h"
#include "platform/file.h"

namespace {

// The stride is 4 + 16384 = 16388 bytes even for a short last unit, so slot 2 begins at byte
// 32776. As a u64 it keeps slot * kSlotSize from wrapping at 32 bits.
constexpr u64 kSlotSize = 4 + DATA_UNIT_SIZE;

// Built byte by byte, so neither the machine's byte order nor the record's alignment matters: 78
// 56 34 12 reads as 0x12345678.
u32 magic_of(const u8* record) {
    return static_cast<u32>(record[0]) | static_cast<u32>(record[1]) << 8 | static_cast<u32>(record[2]) << 16 |
           static_cast<u32>(record[3]) << 24;
}

}  // namespace

void emule_cross_cache_put_magic(u8* record) {
    record[0] = EMULE_CROSS_CACHE_MAGIC & 0xFF;
    record[1] = (EMULE_CROSS_CACHE_MAGIC >> 8) & 0xFF;
    record[2] = (EMULE_CROSS_CACHE_MAGIC >> 16) & 0xFF;
    record[3] = (EMULE_CROSS_CACHE_MAGIC >> 24) & 0xFF;
}

int emule_cross_cache_write(const char* path, u32 slot, const u8* record, u32 unit_bytes) {
    if (path == nullptr || record == nullptr || unit_bytes == 0 || unit_bytes > DATA_UNIT_SIZE) return ERR_INVALID_ARGUMENT;
    u32 fd = 0;
    int ret = yb_open_ex(path, YB_OPEN_CREATE_RDWR | YB_OPEN_NO_FOLLOW, &fd);
    if (ret != SUCCESS) return ret;
    u32 written = 0;
    ret = yb_pwrite(static_cast<int>(fd), record, 4 + unit_bytes, slot * kSlotSize, &written);
    yb_close_ex(static_cast<int>(fd));
    // A write that succeeds but stops early would leave a torn unit behind a good magic, so it
    // counts as a failure.
    if (ret == SUCCESS && written != 4 + unit_bytes) ret = -1;
    return ret;
}

int emule_cross_cache_read(const char* path, u32 slot, u8* out, u32 unit_bytes) {
    if (path == nullptr || out == nullptr || unit_bytes == 0 || unit_bytes > DATA_UNIT_SIZE) return ERR_INVALID_ARGUMENT;
    u32 fd = 0;
    int ret = yb_open_ex(path, YB_OPEN_READ_ONLY | YB_OPEN_NO_FOLLOW, &fd);
    if (ret != SUCCESS) return ret;
    u32 got = 0;
    ret = yb_pread(static_cast<int>(fd), out, 4 + unit_bytes, slot * kSlotSize, &got);
    yb_close_ex(static_cast<int>(fd));
    if (ret != SUCCESS) return ret;
    // When slot 5 is written first, slots 0 to 4 read as zeros and fail the magic; out has been
    // overwritten by then.
    return got == 4 + unit_bytes && magic_of(out) == EMULE_CROSS_CACHE_MAGIC ? SUCCESS : -1;
}
