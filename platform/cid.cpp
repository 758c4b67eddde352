// Content ids of files and buffers. The file is closed and every buffer freed on each path out,
// through the small holders below.

#include "platform/cid.h"

#include <string.h>

#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/sha1.h"

namespace {

// Computes SHA-1 based ids of files and buffers, and checks, compares and parses such ids. The
// file and buffer CID functions share the size limit and sample_offsets, so the same bytes give
// the same id either way. The GCID function hashes each part in reads of this size, feeds the part
// digests in order into an outer hash, and can hand those digests to the caller. FileHandle and
// HeapBlock release what they hold on early returns, so an error path needs no cleanup of its own.
constexpr u32 kGcidReadSize = 16384;

// A descriptor from yb_open_ex, closed when the holder goes.
// Opens for reading and takes the size; the open's or size query's code (-1 for ERR_CODE_MINUS_ONE).
int open_read_only(FileHandle* file, const char* path, u64* size) {
    int ret = file->open(path, YB_OPEN_READ_ONLY);
    if (ret == SUCCESS) ret = yb_pass_up(yb_filesize(file->fd(), size));
    return ret;
}

// A yb_malloc block, freed when the holder goes unless released.
class HeapBlock {
public:
    HeapBlock() = default;
    // Copying is ruled out because two holders of one block would both free it.
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    ~HeapBlock() { yb_free(block_); }
    // Call it once per holder: a second call would overwrite block_ and lose the first block.
    int allocate(u32 size) { return yb_malloc(size, &block_); }
    u8* get() const { return static_cast<u8*>(block_); }
    u8* release() {
        u8* block = get();
        // Clearing the pointer hands the block over: the destructor no longer frees it, and the
        // caller must.
        block_ = nullptr;
        return block;
    }

private:
    void* block_ = nullptr;
};

// Reads exactly size bytes at offset: `short_code` when fewer come (or the read fails).
int read_exactly(int fd, u8* buf, u32 size, u64 offset, int short_code) {
    u32 got = 0;
    // A successful read of fewer bytes counts as a failure too, so a partly filled buffer is never
    // hashed.
    if (yb_pread(fd, buf, size, offset, &got) != SUCCESS || got != size) return short_code;
    return SUCCESS;
}

// The three sample offsets of a file or buffer of at least 61440 bytes.
void sample_offsets(u64 size, u64 offsets[3]) {
    // From 61440 bytes up the samples never overlap. At exactly 61440 they start at 0, 20480 and
    // 40960 and cover everything; at 100000 they start at 0, 33333 and 79520. The callers hash
    // them in this order, which is part of the id.
    offsets[0] = 0;
    offsets[1] = size / 3;
    offsets[2] = size - CID_SAMPLE_SIZE;
}

int is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

int yb_calc_file_cid(const char* path, char* text) {
    if (path == nullptr || text == nullptr || path[0] == '\0') return -1;
    FileHandle file;
    u64 size = 0;
    int ret = open_read_only(&file, path, &size);
    if (ret != SUCCESS) return ret;
    // An empty file has no CID, whereas yb_calc_buf_cid accepts a length of 0.
    if (size == 0) return -2;

    u8 cid[CID_SIZE];
    SHA1_CTX ctx;
    sha1_initialize(&ctx);
    HeapBlock buffer;
    if (size < CID_WHOLE_FILE_LIMIT) {
        // The cast loses nothing, because this branch has sizes below 61440 only.
        const u32 length = static_cast<u32>(size);
        ret = buffer.allocate(length);
        if (ret != SUCCESS) return yb_pass_up(ret);
        ret = read_exactly(file.fd(), buffer.get(), length, 0, -3);
        if (ret != SUCCESS) return ret;
        sha1_update(&ctx, buffer.get(), length);
    } else {
        ret = buffer.allocate(CID_SAMPLE_SIZE);
        if (ret != SUCCESS) return yb_pass_up(ret);
        u64 offsets[3];
        sample_offsets(size, offsets);
        const int short_codes[3] = {-4, -5, -6};
        for (int i = 0; i < 3; i++) {
            ret = read_exactly(file.fd(), buffer.get(), CID_SAMPLE_SIZE, offsets[i], short_codes[i]);
            if (ret != SUCCESS) return ret;
            sha1_update(&ctx, buffer.get(), CID_SAMPLE_SIZE);
        }
    }
    sha1_finish(&ctx, cid);
    return yb_cid_to_hex_string(cid, CID_SIZE, text, CID_HEX_LENGTH);
}

int yb_calc_buf_cid(const u8* data, int len, u8 cid[CID_SIZE]) {
    if (len < 0 || (data == nullptr && len > 0) || cid == nullptr) return -1;
    const u32 size = static_cast<u32>(len);
    SHA1_CTX ctx;
    sha1_initialize(&ctx);
    HeapBlock copy;
    if (size < CID_WHOLE_FILE_LIMIT) {
        // With length 0 nothing is allocated or copied, and the id is the SHA-1 of empty input.
        if (size > 0 && copy.allocate(size) != SUCCESS) return -3;
        if (size > 0) memcpy(copy.get(), data, size);
        sha1_update(&ctx, copy.get(), size);
    } else {
        if (copy.allocate(CID_SAMPLE_SIZE) != SUCCESS) return -5;
        u64 offsets[3];
        sample_offsets(size, offsets);
        for (u64 offset : offsets) {
            memcpy(copy.get(), data + offset, CID_SAMPLE_SIZE);
            sha1_update(&ctx, copy.get(), CID_SAMPLE_SIZE);
        }
    }
    sha1_finish(&ctx, cid);
    return SUCCESS;
}

u32 yb_calc_gcid_part_size(u64 file_size) {
    if (file_size == 0) return 0;
    // The loop doubles the part until the count, rounded up, is at most 512. 200 MiB would need
    // 800 parts of 256 KiB, so the part becomes 512 KiB with 400 parts. Above 1 GiB the 2 MiB cap
    // wins and the count passes 512: 4 GiB has 2048 parts.
    u32 part = GCID_MIN_PART_SIZE;
    while (part < GCID_MAX_PART_SIZE && (file_size + part - 1) / part > GCID_MAX_PART_COUNT) part *= 2;
    return part;
}

int yb_calc_file_gcid(const char* path, u8 gcid[CID_SIZE], u32* part_count, u8** bcids, u64* file_size) {
    if (path == nullptr || gcid == nullptr || path[0] == '\0') return -1;
    FileHandle file;
    u64 size = 0;
    int ret = open_read_only(&file, path, &size);
    if (ret != SUCCESS) return ret;
    // The size is stored before the empty-file test, so the caller gets it even when the result is
    // -4. The part count is likewise set before the hashing can fail.
    if (file_size != nullptr) *file_size = size;
    const u32 part_size = yb_calc_gcid_part_size(size);
    if (part_size == 0) return -4;
    // Rounded up so that a shorter last part counts: 300000 bytes with parts of 262144 give 2.
    const u32 count = static_cast<u32>((size + part_size - 1) / part_size);
    if (part_count != nullptr) *part_count = count;

    HeapBlock hashes;
    if (bcids != nullptr) {
        ret = hashes.allocate(count * CID_SIZE);
        if (ret != SUCCESS) return yb_pass_up(ret);
    }
    HeapBlock buffer;
    ret = buffer.allocate(kGcidReadSize);
    if (ret != SUCCESS) return yb_pass_up(ret);

    SHA1_CTX outer;
    sha1_initialize(&outer);
    u64 position = 0;
    for (u32 part = 0; part < count; part++) {
        // The last part ends at the file's end. For 300000 bytes the second part runs from 262144
        // to 300000 and is read as 16384, 16384 and 5088 bytes.
        const u64 part_end = size - position > part_size ? position + part_size : size;
        SHA1_CTX inner;
        sha1_initialize(&inner);
        while (position < part_end) {
            const u32 want = part_end - position > kGcidReadSize ? kGcidReadSize : static_cast<u32>(part_end - position);
            u32 got = 0;
            ret = yb_pread(file.fd(), buffer.get(), want, position, &got);
            if (ret != SUCCESS) return yb_pass_up(ret);
            // The size was taken at the start, so a short read means the file no longer matches it
            // and the id would be wrong.
            if (got != want) return -1;
            sha1_update(&inner, buffer.get(), got);
            position += got;
        }
        u8 digest[CID_SIZE];
        sha1_finish(&inner, digest);
        if (bcids != nullptr) memcpy(hashes.get() + part * CID_SIZE, digest, CID_SIZE);
        sha1_update(&outer, digest, CID_SIZE);
    }
    sha1_finish(&outer, gcid);
    // Released only after all parts succeeded; on earlier returns the holder frees the block and
    // *bcids stays untouched.
    if (bcids != nullptr) *bcids = hashes.release();
    return SUCCESS;
}

int yb_is_cid_valid(const u8* cid) {
    if (cid == nullptr) return 0;
    for (int i = 0; i < CID_SIZE; i++) {
        if (cid[i] != 0) return 1;
    }
    return 0;
}

int yb_is_cid_equal(const u8* a, const u8* b) {
    return a != nullptr && b != nullptr && memcmp(a, b, CID_SIZE) == 0 ? 1 : 0;
}

int yb_is_bcid_equal(const u8* a, u32 a_len, const u8* b, u32 b_len) {
    return a != nullptr && b != nullptr && a_len == b_len && memcmp(a, b, a_len) == 0 ? 1 : 0;
}

int yb_is_bcid_valid(u64 file_size, u32 count, u32 block_size) {
    if (block_size == 0) return 0;  // no block size gives no block count to match
    // Rounds up as the part count does: 1000000 bytes in blocks of 262144 need 4. An empty file
    // matches a count of 0.
    return (file_size + block_size - 1) / block_size == count ? 1 : 0;
}

int yb_string_to_cid(const char* text, u8 cid[CID_SIZE]) {
    if (text == nullptr || cid == nullptr) return -1;
    u8 parsed[CID_SIZE];
    // All 40 characters are checked before any is converted, so cid is left unchanged on -1, and
    // the check stops at a terminator instead of reading past it.
    for (int i = 0; i < CID_HEX_LENGTH; i++) {
        // A terminator before the 40th character is not a hex digit either.
        if (!is_hex_digit(text[i])) return -1;
    }
    for (int i = 0; i < CID_SIZE; i++) {
        // The first digit of each pair is the high half: "a7" gives 10 * 16 + 7 = 167.
        parsed[i] = static_cast<u8>(yb_hex_2_int(text[2 * i]) << 4 | yb_hex_2_int(text[2 * i + 1]));
    }
    memcpy(cid, parsed, CID_SIZE);
    return yb_is_cid_valid(cid) ? 0 : 1;
}
