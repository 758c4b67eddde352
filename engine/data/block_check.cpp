// Block hashes, check bits, the block layout and the GCID and CID of a download. Engine thread; the
// file record keeps the BCID_INFO records and decides when a block is checked.
#include "engine/data/block_check.h"

#include <string.h>

#include "engine/data/range_data_buffer.h"
#include "platform/cid.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/memory.h"

namespace {

// A CID sample spans at most this many units when it starts inside one.
constexpr u32 CID_SAMPLE_UNITS = (CID_SAMPLE_SIZE + DATA_UNIT_SIZE - 1) / DATA_UNIT_SIZE + 1;

// Rounds up to whole bytes: 8 blocks take 1 byte, 9 blocks take 2.
u32 bitmap_bytes(u32 count) { return (count + 7) / 8; }

// The pointers are set to null because prepare_for_bcid_info reads a null array as one it has to
// allocate.
void free_arrays(BCID_INFO* info) {
    yb_free(info->bcid_buffer);
    yb_free(info->bcid_bitmap);
    info->bcid_buffer = nullptr;
    info->bcid_bitmap = nullptr;
}

// *out is written only on success, so after a failure the caller's pointer is as it was.
int alloc_zeroed(u32 size, u8** out) {
    void* block = nullptr;
    int ret = yb_malloc(size, &block);
    if (ret != SUCCESS) return ret;
    memset(block, 0, size);
    *out = static_cast<u8*>(block);
    return SUCCESS;
}

void drop_duplicates_after(LIST* buffers, LIST_NODE* from, u32 end_unit);
int read_and_hash(TMP_FILE* file, u64 offset, u32 length, u64 size, RANGE_DATA_BUFFER* node, SHA1_CTX* ctx);

}  // namespace

u32 compute_block_size(u64 size) {
    // The GCID part rule gives the same sizes: 256 KiB while 512 blocks suffice, doubled up to 2 MiB.
    if (size == 0) return BLOCK_SIZE_MIN;
    return yb_calc_gcid_part_size(size);
}

int bcid_layout_is_valid(u64 size, u32 block_size, u32 count) {
    // The zero test must come first, as the remainder would otherwise divide by 0. Whole units are
    // required because to_range turns a block number into a unit index by multiplication.
    if (block_size == 0 || block_size % DATA_UNIT_SIZE != 0) return 0;
    return yb_is_bcid_valid(size, count, block_size);
}

int prepare_for_bcid_info(BCID_INFO* info, u32 count) {
    if (info == nullptr) return ERR_INVALID_ARGUMENT;
    if (count == 0) return SUCCESS;
    // Keeps count * BCID_SIZE within 32 bits here and in get_file_gcid_helper; the largest count
    // accepted is 214748364.
    if (count > UINT32_MAX / BCID_SIZE) return ERR_INVALID_ARGUMENT;
    // Arrays sized for another count cannot be reused, so both go. The count is set to 0 at once,
    // so it never describes arrays that are no longer there.
    if (count != info->bcid_num) {
        free_arrays(info);
        info->bcid_num = 0;
    }
    int ret = SUCCESS;
    if (info->bcid_buffer == nullptr) {
        void* block = nullptr;
        ret = yb_malloc(count * BCID_SIZE, &block);
        info->bcid_buffer = static_cast<u8*>(block);
    }
    if (ret == SUCCESS && info->bcid_bitmap == nullptr) ret = alloc_zeroed(bitmap_bytes(count), &info->bcid_bitmap);
    // If either array is missing, both are freed, so a record never has hashes without check bits
    // or the reverse.
    if (ret != SUCCESS) {
        free_arrays(info);
        info->bcid_num = 0;
        return ret;
    }
    info->bcid_num = count;
    return SUCCESS;
}

void bcid_info_uninit(BCID_INFO* info) {
    if (info == nullptr) return;
    free_arrays(info);
    memset(info, 0, sizeof(*info));
}

// Stores the hash only; the block's check bit is left alone and has to be set with set_blockmap.
int set_block_cid(BCID_INFO* info, u32 block, const u8 hash[BCID_SIZE]) {
    if (info == nullptr || hash == nullptr) return ERR_INVALID_ARGUMENT;
    if (block >= info->bcid_num || info->bcid_buffer == nullptr) return BLOCK_CHECK_ERR_BAD_BLOCK;
    memcpy(info->bcid_buffer + static_cast<size_t>(block) * BCID_SIZE, hash, BCID_SIZE);
    return SUCCESS;
}

int verify_block_cid(const BCID_INFO* info, u32 block, const u8 hash[BCID_SIZE]) {
    if (info == nullptr || hash == nullptr) return ERR_INVALID_ARGUMENT;
    if (block >= info->bcid_num || info->bcid_buffer == nullptr) return BLOCK_CHECK_ERR_BAD_BLOCK;
    const u8* known = info->bcid_buffer + static_cast<size_t>(block) * BCID_SIZE;
    if (memcmp(known, hash, BCID_SIZE) != 0) return BLOCK_CHECK_ERR_MISMATCH;
    return SUCCESS;
}

int match_block_cid(const BCID_INFO* primary, const BCID_INFO* backup, u32 block, const u8 hash[BCID_SIZE]) {
    int ret = verify_block_cid(primary, block, hash);
    // The backup is asked only when the primary did not match, so a block missing from a short
    // primary list can still pass by the backup.
    if (ret == SUCCESS || backup == nullptr) return ret;
    const int second = verify_block_cid(backup, block, hash);
    if (second == SUCCESS) return SUCCESS;
    // Beyond one list but within the other is a plain mismatch.
    if (ret == BLOCK_CHECK_ERR_BAD_BLOCK && second == BLOCK_CHECK_ERR_BAD_BLOCK) return BLOCK_CHECK_ERR_BAD_BLOCK;
    return BLOCK_CHECK_ERR_MISMATCH;
}

void set_blockmap(BCID_INFO* info, u32 block) {
    if (info == nullptr || info->bcid_bitmap == nullptr || block >= info->bcid_num) return;
    // Block 10 is bit 2 of byte 1, so 0x04 is set there.
    info->bcid_bitmap[block >> 3] |= static_cast<u8>(1u << (block & 7));
}

void clear_blockmap(BCID_INFO* info, u32 block) {
    if (info == nullptr || info->bcid_bitmap == nullptr || block >= info->bcid_num) return;
    info->bcid_bitmap[block >> 3] &= static_cast<u8>(~(1u << (block & 7)));
}

int blockno_is_set(const BCID_INFO* info, u32 block) {
    if (info == nullptr || info->bcid_bitmap == nullptr || block >= info->bcid_num) return 0;
    return (info->bcid_bitmap[block >> 3] >> (block & 7)) & 1;
}

void clear_all_blockmap(BCID_INFO* info) {
    if (info == nullptr || info->bcid_bitmap == nullptr) return;
    memset(info->bcid_bitmap, 0, bitmap_bytes(info->bcid_num));
}

// Full bytes are compared first, then the used bits of the last one. With 13 blocks, byte 0 must
// be 0xFF and byte 1 is tested with mask 0x1F, so its three spare bits do not count.
int blockno_is_all_checked(const BCID_INFO* info) {
    if (info == nullptr || info->bcid_bitmap == nullptr || info->bcid_num == 0) return 0;
    const u32 whole = info->bcid_num >> 3;
    for (u32 i = 0; i < whole; i++) {
        if (info->bcid_bitmap[i] != 0xFF) return 0;
    }
    const u32 rest = info->bcid_num & 7;
    // With a multiple of 8 blocks there is no partial byte, and reading bcid_bitmap[whole] would
    // go past the array.
    if (rest == 0) return 1;
    const u8 mask = static_cast<u8>((1u << rest) - 1);
    return (info->bcid_bitmap[whole] & mask) == mask ? 1 : 0;
}

// For 600000 bytes in blocks of 262144, block 2 starts at 524288 and has 75712 bytes, while block
// 3 starts at 786432 and has 0. The start is computed in 64 bits, as the product can pass 4 GiB.
u32 block_length(u32 block, u32 block_size, u64 size) {
    const u64 start = static_cast<u64>(block) * block_size;
    if (size == 0) return block_size;
    if (start >= size) return 0;
    const u64 rest = size - start;
    return rest < block_size ? static_cast<u32>(rest) : block_size;
}

// With blocks of 262144 bytes a block spans 16 units, so block 2 starts at unit 32; if it is a
// last block of 75712 bytes, it counts 5 units, the fifth partly filled.
int to_range(RANGE* out, u32 block, u32 block_size, u64 size) {
    if (out == nullptr || block_size < DATA_UNIT_SIZE) return ERR_INVALID_ARGUMENT;
    out->index = block * (block_size / DATA_UNIT_SIZE);
    out->num = compute_unit_num(block_length(block, block_size, size));
    return SUCCESS;
}

int compute_3part_range_list(u64 size, RANGE_LIST* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    range_list_clear(out);
    if (size <= CID_WHOLE_FILE_LIMIT) {
        const RANGE whole = pos_length_to_range(0, size, size);
        return range_list_add_range(out, &whole, nullptr, nullptr);
    }
    // The limit of 61440 is three samples long, so above it the samples share no bytes and the
    // subtraction cannot wrap. Their units may still overlap: at 70000 bytes the first two samples
    // both touch unit 1.
    const u64 samples[3] = {0, size / 3, size - CID_SAMPLE_SIZE};
    for (u64 at : samples) {
        const RANGE r = pos_length_to_range(at, CID_SAMPLE_SIZE, size);
        int ret = range_list_add_range(out, &r, nullptr, nullptr);
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

// Walks the list once, with unit as the next unit to hash and remaining as the bytes still
// missing. There is no way back to an earlier buffer, which is why the list must be in ascending
// order.
int calc_block_cid(LIST* buffers, u32 first_unit, u32 length, int drop_duplicates, u8 out[BCID_SIZE]) {
    if (buffers == nullptr || out == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    SHA1_CTX ctx;
    sha1_initialize(&ctx);
    u64 unit = first_unit;  // u64: the unit after the file's last one may not fit in 32 bits
    u32 remaining = length;
    LIST_NODE* n = buffers->next;
    for (; n != buffers && remaining > 0; n = n->next) {
        auto* node = static_cast<RANGE_DATA_BUFFER*>(n->element);
        if (unit < node->range.index || unit >= static_cast<u64>(node->range.index) + node->range.num) continue;
        // A buffer may begin before the unit needed, as when buffers overlap. If it starts at unit
        // 4 and unit 6 is next, hashing starts 32768 bytes into it.
        const u64 offset = (unit - node->range.index) * DATA_UNIT_SIZE;
        if (offset >= node->data_length) continue;
        u32 take = node->data_length - static_cast<u32>(offset);
        if (take >= remaining) {
            take = remaining;
        } else {
            // Only the block's end may be a partial unit; a short buffer elsewhere gives whole units.
            take -= take % DATA_UNIT_SIZE;
            // Less than one unit is left in this buffer, so the unit is looked for in a later one.
            if (take == 0) continue;
        }
        sha1_update(&ctx, node->buffer + offset, take);
        // Rounding up matters only for the last piece: 75712 bytes move unit on by 5, past the
        // partial unit.
        unit += (take + DATA_UNIT_SIZE - 1) / DATA_UNIT_SIZE;
        remaining -= take;
        // Leaves before the loop steps on, so n is still the buffer that completed the block and
        // n->next is the first one that may be a duplicate.
        if (remaining == 0) break;
    }
    if (remaining > 0) return BLOCK_CHECK_ERR_MISSING_DATA;
    sha1_finish(&ctx, out);
    if (drop_duplicates) drop_duplicates_after(buffers, n->next, static_cast<u32>(unit));
    return SUCCESS;
}

int get_file_gcid_helper(const BCID_INFO* info, u8 out[BCID_SIZE], int skip_bitmap_test) {
    if (info == nullptr || out == nullptr) {
        write_urgent_to_file("get_file_gcid_helper parameter error.");
        return 0;
    }
    if (info->bcid_num == 0 || info->bcid_buffer == nullptr) return 0;
    if (!skip_bitmap_test && !blockno_is_all_checked(info)) return 0;
    sha1_digest(info->bcid_buffer, info->bcid_num * BCID_SIZE, out);
    return 1;
}

int calc_tmp_file_3part_cid(TMP_FILE* file, u64 size, u8 out[BCID_SIZE], int* error) {
    int local_error = 0;
    // With a local to write to, the code below can set *error without testing for null each time.
    if (error == nullptr) error = &local_error;
    *error = SUCCESS;
    if (file == nullptr || out == nullptr || size == 0) {
        *error = ERR_INVALID_ARGUMENT;
        return 0;
    }
    RANGE_DATA_BUFFER node = {};
    // A sample of 20480 bytes can touch three units when it starts late in one, so the sample
    // buffer holds 3 units, 49152 bytes. A small file is read in one go and needs only its own
    // size.
    const u32 buffer_size =
        size <= CID_WHOLE_FILE_LIMIT ? static_cast<u32>(size) : CID_SAMPLE_UNITS * DATA_UNIT_SIZE;
    void* block = nullptr;
    if (yb_malloc(buffer_size, &block) != SUCCESS) {
        *error = BLOCK_CHECK_ERR_CID_MEMORY;
        return 0;
    }
    node.buffer = static_cast<u8*>(block);
    node.buffer_length = buffer_size;

    SHA1_CTX ctx;
    // One context runs through all samples, so the id is the hash of their bytes joined in this
    // order; changing the order changes the id.
    sha1_initialize(&ctx);
    int ret = SUCCESS;
    if (size <= CID_WHOLE_FILE_LIMIT) {
        ret = read_and_hash(file, 0, static_cast<u32>(size), size, &node, &ctx);
    } else {
        const u64 samples[3] = {0, size / 3, size - CID_SAMPLE_SIZE};
        for (u64 at : samples) {
            ret = read_and_hash(file, at, CID_SAMPLE_SIZE, size, &node, &ctx);
            if (ret != SUCCESS) break;
        }
    }
    // Freed before the result is looked at, so a failed read releases the buffer too.
    yb_free(node.buffer);
    if (ret != SUCCESS) {
        *error = BLOCK_CHECK_ERR_CID_READ;
        return 0;
    }
    sha1_finish(&ctx, out);
    return 1;
}

namespace {

void drop_duplicates_after(LIST* buffers, LIST_NODE* from, u32 end_unit) {
    for (LIST_NODE* n = from; n != buffers;) {
        // Taken before the node may be freed below.
        LIST_NODE* next = n->next;
        auto* node = static_cast<RANGE_DATA_BUFFER*>(n->element);
        if (node->range.index >= end_unit) break;  // ascending: nothing later lies before end_unit
        // A buffer that reaches past end_unit stays in the list, since its later units belong to
        // the next block.
        if (static_cast<u64>(node->range.index) + node->range.num <= end_unit) {
            list_erase(buffers, n);
            // The data buffer has to be given back while the node still exists, because the node
            // is what refers to it.
            drop_buffer_from_range_buffer(node);
            free_range_data_buffer_node(node);
        }
        n = next;
    }
}

// Reads the whole units covering [offset, offset + length) into node and hashes that span.
int read_and_hash(TMP_FILE* file, u64 offset, u32 length, u64 size, RANGE_DATA_BUFFER* node, SHA1_CTX* ctx) {
    node->range = pos_length_to_range(offset, length, size);
    const u64 bytes = range_to_length(&node->range, size);
    if (bytes > node->buffer_length) return ERR_INVALID_ARGUMENT;
    node->data_length = static_cast<u32>(bytes);
    int ret = fm_file_syn_read_buffer(file, node);
    if (ret != SUCCESS) return ret;
    // The read starts on a unit boundary, so the bytes before the sample are skipped. For offset
    // 20000 it starts at unit 1, byte 16384, and skip is 3616.
    const u64 skip = offset - get_data_pos_from_index(node->range.index);
    sha1_update(ctx, node->buffer + skip, length);
    return SUCCESS;
}

}  // namespace
