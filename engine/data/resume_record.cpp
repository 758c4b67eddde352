// Resume record on disk: the version-8 writer with its atomic replace, and the reader of versions 3
// to 8 that refuses any record whose lengths, counts or ranges do not fit what it describes. The
// records sit on removable disks others can write, so nothing read is trusted before it is checked.
#include "engine/data/resume_record.h"

#include <string.h>

#include <string>

#include "platform/bytebuffer.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace {

// Shared by resume_record_save and resume_record_delete, so a delete finds the temporary file that
// an interrupted save left behind.
const char TMP_SUFFIX[] = ".tmp";

// Little-endian field encoder into a small scratch array, then through the write-combining buffer.
class RecordWriter {
public:
    // The descriptor is borrowed: the writer neither opens nor closes it, and there is no flush on
    // destruction, so the owner must call flush() before using the descriptor directly.
    explicit RecordWriter(int fd) : fd_(fd) {}

    int u8_field(u8 v) { return put(&v, 1); }
    // The cast to i32 keeps the bit pattern, so values above 0x7FFFFFFF come back unchanged
    // through the reader's matching cast.
    int u32_field(u32 v) {
        char tmp[4];
        char* pos = tmp;
        i32 room = sizeof(tmp);
        yb_set_int32_to_lt(&pos, &room, static_cast<i32>(v));
        return put(tmp, sizeof(tmp));
    }
    int u64_field(u64 v) {
        char tmp[8];
        char* pos = tmp;
        i32 room = sizeof(tmp);
        yb_set_int64_to_lt(&pos, &room, static_cast<i64>(v));
        return put(tmp, sizeof(tmp));
    }
    // A zero length returns before data is looked at, which lets an empty user_data or bitmap be a
    // null pointer.
    int bytes(const void* data, u32 len) { return len == 0 ? SUCCESS : put(data, len); }
    // Stores a u32 length and then the characters without the NUL: "ab" takes six bytes, 02 00 00
    // 00 61 62. read_text expects exactly this form.
    int text(const char* s) {
        const u32 len = static_cast<u32>(strlen(s));
        int ret = u32_field(len);
        return ret != SUCCESS ? ret : bytes(s, len);
    }
    // Writes out what put() still holds in buf_. The count is reset even when the write fails, so
    // a second flush does not repeat those bytes.
    int flush() {
        if (used_ == 0) return SUCCESS;
        int ret = yb_write_all(fd_, buf_, used_);
        used_ = 0;
        return ret;
    }

private:
    int put(const void* data, u32 len) { return yb_write_save_to_buffer(fd_, buf_, sizeof(buf_), &used_, data, len); }

    int fd_;
    char buf_[RESUME_SAVE_BUFFER_SIZE];
    u32 used_ = 0;
};

// Buffered exact reads over the record file; every read must get all its bytes. The file's size is
// known up front, so a length can be compared with what is left before anything is allocated.
class RecordReader {
public:
    // Must succeed before any read: until it has set size_, left() is 0 and every read of one byte
    // or more is refused.
    int open(const char* path) {
        int ret = file_.open(path, YB_OPEN_READ_ONLY | YB_OPEN_NO_FOLLOW);
        if (ret != SUCCESS) return ret;
        return yb_filesize(file_.fd(), &size_);
    }
    // Cannot wrap below zero, because read() advances pos_ only after checking that the request
    // fits in what is left.
    u64 left() const { return size_ - pos_; }
    // Counts the bytes handed out, not the descriptor's position, which can be up to a whole
    // buffer further on.
    u64 pos() const { return pos_; }

    // Copies n bytes, refilling the buffer as often as needed: with 8 bytes buffered, a 20-byte
    // read takes 8, refills, then takes 12. A null out only advances, which is how skip() works.
    // When it returns false after a refill failed, part of out may already be overwritten.
    bool read(void* out, u32 n) {
        if (n > left()) return false;
        u8* dst = static_cast<u8*>(out);
        while (n > 0) {
            if (buf_pos_ == buf_len_ && !refill()) return false;
            u32 take = buf_len_ - buf_pos_;
            if (take > n) take = n;
            if (dst != nullptr) {
                memcpy(dst, buf_ + buf_pos_, take);
                dst += take;
            }
            buf_pos_ += take;
            pos_ += take;
            n -= take;
        }
        return true;
    }
    bool skip(u32 n) { return read(nullptr, n); }
    bool u8_field(u8* v) { return read(v, 1); }
    bool u32_field(u32* v) {
        char tmp[4];
        if (!read(tmp, sizeof(tmp))) return false;
        char* pos = tmp;
        i32 room = sizeof(tmp);
        return yb_get_int32_from_lt(&pos, &room, reinterpret_cast<i32*>(v)) == SUCCESS;
    }
    bool u64_field(u64* v) {
        char tmp[8];
        if (!read(tmp, sizeof(tmp))) return false;
        char* pos = tmp;
        i32 room = sizeof(tmp);
        return yb_get_int64_from_lt(&pos, &room, reinterpret_cast<i64*>(v)) == SUCCESS;
    }

private:
    // Called only once the buffer is used up, so overwriting it loses nothing. Getting zero bytes
    // counts as failure; otherwise a file that shrank after open() would keep read() looping.
    bool refill() {
        u32 got = 0;
        if (yb_read(file_.fd(), buf_, sizeof(buf_), &got) != SUCCESS || got == 0) return false;
        buf_pos_ = 0;
        buf_len_ = got;
        return true;
    }

    FileHandle file_;
    // Size taken once at open(); the length checks in the parser compare against this value.
    u64 size_ = 0;
    u64 pos_ = 0;
    u8 buf_[4096];
    u32 buf_pos_ = 0;
    u32 buf_len_ = 0;
};

// Says only whether the record was accepted; the error code to return travels separately through
// parse_record's out_error.
enum ParseResult { PARSE_OK = 0, PARSE_REFUSED = 1 };

int write_fields(RecordWriter* w, const RESUME_RECORD* rec);
int parse_record(RecordReader* r, RESUME_RECORD* rec, bool ranges_only, int* out_error);
bool read_text(RecordReader* r, u32 max_len, char* out, u32 out_size);
bool read_ranges(RecordReader* r, u32 unit_size, u64 file_size, RANGE_LIST* out, int* out_error);
bool read_bitmap(RecordReader* r, RESUME_RECORD* rec, int* out_error);
u32 block_count(u64 file_size, u32 block_size);
bool strings_fit(const RESUME_RECORD* rec);
bool printable(const char* text);

}  // namespace

// Overwrites the record without freeing anything, so it is meant for fresh memory. A record
// already holding ranges or a bitmap has to go through resume_record_clear, or they leak.
int resume_record_init(RESUME_RECORD* rec) {
    if (rec == nullptr) return ERR_INVALID_ARGUMENT;
    memset(rec, 0, sizeof(*rec));
    return range_list_init(&rec->writed_range_list);
}

// Reads the list and the bitmap pointer, so the record must have been initialised before. Ending
// in resume_record_init resets the freed pointers, which makes a second clear harmless; user_data
// is borrowed and just forgotten.
int resume_record_clear(RESUME_RECORD* rec) {
    if (rec == nullptr) return SUCCESS;
    range_list_clear(&rec->writed_range_list);
    if (rec->bitmap != nullptr) yb_free(rec->bitmap);
    return resume_record_init(rec);
}

int resume_record_make_path(const char* dir, const char* name, char* out, u32 out_size) {
    if (dir == nullptr || name == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    // The 4 is the length of ".cfg"; the terminator is counted separately in the next check, and
    // the last memcpy copies 5 bytes to include it.
    const size_t len = strlen(dir) + strlen(name) + 4;
    if (len + 1 > out_size) return RESUME_ERR_PATH_TOO_LONG;
    memcpy(out, dir, strlen(dir));
    memcpy(out + strlen(dir), name, strlen(name));
    memcpy(out + strlen(dir) + strlen(name), ".cfg", 5);
    return SUCCESS;
}

int resume_record_save(const char* record_path, const RESUME_RECORD* rec, resume_record_tail_fn tail, void* owner) {
    if (record_path == nullptr || rec == nullptr || !strings_fit(rec)) return ERR_INVALID_ARGUMENT;
    if (rec->write_mode == RESUME_WRITE_MODE_BLOCK && tail == nullptr) return ERR_INVALID_ARGUMENT;
    const std::string tmp_path = std::string(record_path) + TMP_SUFFIX;

    int ret;
    {
        // This inner scope ends the handle's life before the temporary file is renamed or deleted.
        FileHandle file;
        ret = file.open(tmp_path.c_str(), YB_OPEN_CREATE_RDWR | YB_OPEN_TRUNCATE | YB_OPEN_NO_FOLLOW);
        RecordWriter writer(file.fd());
        if (ret == SUCCESS) ret = write_fields(&writer, rec);
        // The tail writes straight to the descriptor, so buffered fields must reach the file first
        // or the block index array would land in front of them.
        if (ret == SUCCESS) ret = writer.flush();
        if (ret == SUCCESS && rec->write_mode == RESUME_WRITE_MODE_BLOCK) ret = tail(owner, file.fd());
        // The rename must not reach the disk before the bytes it names.
        if (ret == SUCCESS) ret = yb_fdatasync(file.fd());
    }
    // The temporary path is the record path plus a suffix, so both names lie in the same directory
    // and the rename stays within one file system.
    if (ret == SUCCESS) ret = yb_move_file(tmp_path.c_str(), record_path);
    if (ret != SUCCESS) {
        yb_delete_file(tmp_path.c_str());
        yb_delete_file(record_path);
    }
    return ret;
}

int resume_record_load(const char* record_path, RESUME_RECORD* rec) {
    if (record_path == nullptr || rec == nullptr) return ERR_INVALID_ARGUMENT;
    // Cleared before the open, so rec is empty, not stale, even when the record cannot be opened.
    resume_record_clear(rec);
    RecordReader reader;
    int ret = reader.open(record_path);
    if (ret != SUCCESS) return ret;
    int error = SUCCESS;
    // A refusal can come halfway through, with ranges or a bitmap already attached to rec; the
    // clear below releases them.
    if (parse_record(&reader, rec, false, &error) != PARSE_OK) {
        resume_record_clear(rec);
        return error;
    }
    return SUCCESS;
}

u64 resume_record_get_downsize(const char* record_path) {
    if (record_path == nullptr) return 0;
    RecordReader reader;
    if (reader.open(record_path) != SUCCESS) return 0;
    // The record holds two 2048-byte URL buffers and a 1024-byte name, so it is put on the heap,
    // not the stack.
    RESUME_RECORD* rec = nullptr;
    if (yb_malloc(sizeof(RESUME_RECORD), reinterpret_cast<void**>(&rec)) != SUCCESS) return 0;
    resume_record_init(rec);
    u64 bytes = 0;
    int error = SUCCESS;
    // Asks for ranges only: parsing stops after the range list, so no bitmap is allocated just to
    // work out a size.
    if (parse_record(&reader, rec, true, &error) == PARSE_OK) {
        for (RANGE_NODE* n = rec->writed_range_list.head; n != nullptr; n = n->next)
            bytes += range_to_length(&n->range, rec->file_size);
        // Keeps the sum from exceeding the file size; with an unknown size (0) there is nothing to
        // compare with and the sum stands.
        if (rec->file_size != 0 && bytes > rec->file_size) bytes = rec->file_size;
    }
    resume_record_clear(rec);
    yb_free(rec);
    return bytes;
}

// The checks run in a needed order: the check state first, then the block number, then the written
// units, and the bitmap last, because has_check_state is what guarantees that bitmap is not null
// for versions after 3.
int resume_record_block_restored(const RESUME_RECORD* rec, u32 block_size, u32 block) {
    if (rec == nullptr || block_size == 0 || rec->file_size == 0) return 0;
    if (!resume_record_has_check_state(rec, block_size)) return 0;
    if (block >= block_count(rec->file_size, block_size)) return 0;
    const u64 pos = static_cast<u64>(block) * block_size;
    u64 len = block_size;
    // The last block may be short: for 10,000,000 bytes in blocks of 4,194,304, block 2 starts at
    // 8,388,608 and is 1,611,392 bytes long.
    if (pos + len > rec->file_size) len = rec->file_size - pos;
    const RANGE units = pos_length_to_range(pos, len, rec->file_size);
    if (!range_list_is_include(&rec->writed_range_list, &units)) return 0;
    // Version 3 stores no bitmap, so written units are enough, and returning here keeps the null
    // bitmap from being read.
    if (rec->version == RESUME_MIN_VERSION) return 1;
    if ((block >> 3) >= rec->bitmap_len) return 0;   // bits past the stored length count as clear
    // Block 10, for example, is tested in byte 1 with mask 1 << 2.
    return (rec->bitmap[block >> 3] & (1u << (block & 7))) != 0 ? 1 : 0;
}

int resume_record_has_check_state(const RESUME_RECORD* rec, u32 block_size) {
    if (rec == nullptr) return 0;
    if (rec->version == RESUME_MIN_VERSION) return 1;
    // A load can leave bitmap_flag at 1 with no bitmap when the file or block size was unknown;
    // the null test makes that count as no check state.
    return rec->bitmap_flag == 1 && rec->bitmap != nullptr && rec->block_size == block_size ? 1 : 0;
}

int resume_record_delete(const char* record_path) {
    if (record_path == nullptr) return ERR_INVALID_ARGUMENT;
    // The result for the temporary file is dropped on purpose: usually there is none, and callers
    // are told only about the record itself.
    yb_delete_file((std::string(record_path) + TMP_SUFFIX).c_str());
    return yb_delete_file(record_path);
}

namespace {

// The format has no field tags, so the order and widths here must match parse_record's version 8
// path exactly. A new field needs a new version number and a matching version test in the reader.
// The first error stops further writes and is returned.
int write_fields(RecordWriter* w, const RESUME_RECORD* rec) {
    int ret = w->u32_field(RESUME_RECORD_VERSION);
    if (ret == SUCCESS) ret = w->u32_field(rec->user_data_len);
    if (ret == SUCCESS) ret = w->bytes(rec->user_data, rec->user_data_len);
    if (ret == SUCCESS) ret = w->u32_field(DATA_UNIT_SIZE);
    if (ret == SUCCESS) ret = w->u64_field(rec->file_size);
    if (ret == SUCCESS) ret = w->u8_field(rec->qd_flag);
    if (ret == SUCCESS) ret = w->text(rec->file_name);
    if (ret == SUCCESS) ret = w->text(rec->origin_url);
    if (ret == SUCCESS) ret = w->text(rec->origin_ref_url);
    if (ret == SUCCESS) ret = w->u32_field(rec->block_size);
    if (ret == SUCCESS) ret = w->u32_field(RESUME_ID_LEN);
    if (ret == SUCCESS) ret = w->u32_field(rec->cid_valid);
    // The id bytes are present only when cid_valid is exactly 1; the reader applies the same test,
    // and any difference would shift every later field.
    if (ret == SUCCESS && rec->cid_valid == 1) ret = w->bytes(rec->cid, RESUME_ID_LEN);
    // The count must equal the number of nodes written by the loop below, since the reader uses it
    // to find where the bitmap flag begins.
    if (ret == SUCCESS) ret = w->u32_field(rec->writed_range_list.node_count);
    for (RANGE_NODE* n = rec->writed_range_list.head; ret == SUCCESS && n != nullptr; n = n->next) {
        ret = w->u32_field(n->range.index);
        if (ret == SUCCESS) ret = w->u32_field(n->range.num);
    }
    // Any flag other than 1 is stored as 0, with no length or bytes after it.
    const bool with_bitmap = rec->bitmap_flag == 1;
    if (ret == SUCCESS) ret = w->u32_field(with_bitmap ? 1 : 0);
    if (ret == SUCCESS && with_bitmap) {
        ret = w->u32_field(rec->bitmap_len);
        if (ret == SUCCESS) ret = w->bytes(rec->bitmap, rec->bitmap_len);
    }
    if (ret == SUCCESS) ret = w->u32_field(rec->write_mode);
    if (ret == SUCCESS) ret = w->text(rec->validator);
    return ret;
}

// Fields 1 to 18 always; with ranges_only false also the bitmap, the write mode and the validator.
int parse_record(RecordReader* r, RESUME_RECORD* rec, bool ranges_only, int* out_error) {
    *out_error = RESUME_ERR_UNREADABLE;
    // out_error starts as the unreadable code, so a plain refusal needs no further step; only
    // failures of the range list or of memory replace it. It is meaningful only when the result is
    // PARSE_REFUSED.
    if (!r->u32_field(&rec->version) || rec->version < RESUME_MIN_VERSION) return PARSE_REFUSED;
    if (rec->version >= 7) {
        u32 user_len = 0;
        // The length is bounded before the skip, and the bytes are passed over because user_data
        // only borrows memory during a save.
        if (!r->u32_field(&user_len) || user_len > RESUME_MAX_USER_DATA || !r->skip(user_len)) return PARSE_REFUSED;
    }
    u32 unit_size = RESUME_OLD_UNIT_SIZE;
    // Versions 3 and 4 store no unit size and keep the 65536 default. Zero is refused because
    // read_ranges divides by it.
    if (rec->version >= 5 && (!r->u32_field(&unit_size) || unit_size == 0)) return PARSE_REFUSED;
    if (!r->u64_field(&rec->file_size)) return PARSE_REFUSED;
    u8 qd = 0;
    if (!r->u8_field(&qd)) return PARSE_REFUSED;
    rec->qd_flag = qd != 0 ? 1 : 0;
    if (!read_text(r, RESUME_MAX_NAME_LEN, rec->file_name, sizeof(rec->file_name))) return PARSE_REFUSED;
    // The name later names the temporary file that is opened and renamed: one plain file name only.
    if (rec->file_name[0] != '\0' && yb_is_file_name_valid(rec->file_name) != 1) return PARSE_REFUSED;
    if (!read_text(r, RESUME_MAX_URL_LEN, rec->origin_url, sizeof(rec->origin_url))) return PARSE_REFUSED;
    if (!read_text(r, RESUME_MAX_URL_LEN, rec->origin_ref_url, sizeof(rec->origin_ref_url))) return PARSE_REFUSED;
    u32 id_len = 0;
    if (!r->u32_field(&rec->block_size) || !r->u32_field(&id_len) || id_len != RESUME_ID_LEN) return PARSE_REFUSED;
    if (!r->u32_field(&rec->cid_valid)) return PARSE_REFUSED;
    if (rec->cid_valid == 1 && !r->read(rec->cid, RESUME_ID_LEN)) return PARSE_REFUSED;
    if (!read_ranges(r, unit_size, rec->file_size, &rec->writed_range_list, out_error)) return PARSE_REFUSED;
    if (ranges_only) return PARSE_OK;
    if (rec->version >= 4 && !read_bitmap(r, rec, out_error)) return PARSE_REFUSED;
    // For older versions write_mode keeps the 0 that clearing gave it, which is
    // RESUME_WRITE_MODE_RANGE.
    if (rec->version >= 6) {
        if (!r->u32_field(&rec->write_mode)) return PARSE_REFUSED;
        if (rec->write_mode != RESUME_WRITE_MODE_RANGE && rec->write_mode != RESUME_WRITE_MODE_BLOCK)
            return PARSE_REFUSED;
    }
    if (rec->version >= 8 && (!read_text(r, RESUME_MAX_VALIDATOR_LEN, rec->validator, sizeof(rec->validator)) ||
                              !printable(rec->validator)))
        return PARSE_REFUSED;
    // Taken from the consumed byte count, right after the last field this version has, which is
    // where the save's tail began writing.
    rec->tail_offset = r->pos();
    return PARSE_OK;
}

// A length-prefixed string into out with its terminator; embedded NULs would cut it unseen.
bool read_text(RecordReader* r, u32 max_len, char* out, u32 out_size) {
    u32 len = 0;
    // The test against max_len comes first, so len + 1 cannot wrap around to 0 for a stored length
    // of 0xFFFFFFFF.
    if (!r->u32_field(&len) || len > max_len || len + 1 > out_size) return false;
    if (!r->read(out, len)) return false;
    out[len] = '\0';
    return memchr(out, '\0', len) == nullptr;
}

// Pairs in stored units become 16384-byte units through bytes, start rounded up and end down.
bool read_ranges(RecordReader* r, u32 unit_size, u64 file_size, RANGE_LIST* out, int* out_error) {
    u32 count = 0;
    if (!r->u32_field(&count)) return false;
    // Each pair takes 8 bytes, so a count the file cannot hold is refused before the loop starts;
    // the multiplication is done in 64 bits to avoid wrapping.
    if (static_cast<u64>(count) * 8 > r->left()) return false;
    const u64 file_units = file_size != 0 ? compute_unit_num(file_size) : 0;
    u64 prev_end = 0;   // in stored units
    for (u32 i = 0; i < count; ++i) {
        u32 first = 0;
        u32 num = 0;
        if (!r->u32_field(&first) || !r->u32_field(&num)) return false;
        // Added in 64 bits, because first + num can exceed 32 bits.
        const u64 end_unit = static_cast<u64>(first) + num;
        // The writer stores a list's disjoint nodes in ascending order; anything else was not ours.
        if (num == 0 || first < prev_end) return false;
        prev_end = end_unit;
        const u64 start_byte = static_cast<u64>(first) * unit_size;
        // end_unit can need 33 bits and unit_size 32, so their product could overflow 64 bits;
        // this test must come before the multiplication. start_byte needs none, being a product of
        // two 32-bit values.
        if (end_unit > UINT64_MAX / unit_size) return false;
        const u64 end_byte = end_unit * unit_size;
        // The last stored unit has to start inside the file. With 65536-byte units and a size of
        // 100,000, first 1 and num 1 passes (the unit starts at 65536), while num 2 is refused
        // (its last unit starts at 131072).
        if (file_size != 0 && end_byte - unit_size >= file_size) return false;   // claims past the end
        // Rounding inwards claims only units that are wholly covered. Old units 1 and 2 span bytes
        // 65536 to 196608, which gives start 4 and end 12, so eight new units.
        u64 start = (start_byte + DATA_UNIT_SIZE - 1) / DATA_UNIT_SIZE;
        u64 end = end_byte / DATA_UNIT_SIZE;
        if (file_size != 0 && end > file_units) end = file_units;   // rounding of a coarser unit
        if (end > UINT32_MAX) return false;
        // Stored units smaller than 16384 may cover no whole unit: with 4096-byte units, first 1
        // and num 3 gives start 1 and end 1, and the pair is dropped without refusing the record.
        if (end <= start) continue;
        RANGE range = {static_cast<u32>(start), static_cast<u32>(end - start)};
        const int ret = range_list_add_range(out, &range, out->tail, nullptr);
        if (ret != SUCCESS) {
            *out_error = ret;
            return false;
        }
    }
    return true;
}

bool read_bitmap(RecordReader* r, RESUME_RECORD* rec, int* out_error) {
    if (!r->u32_field(&rec->bitmap_flag)) return false;
    // Without a bitmap the write mode follows the flag directly, so no length may be read here.
    if (rec->bitmap_flag != 1) return true;
    u32 len = 0;
    if (!r->u32_field(&len) || len > r->left()) return false;
    // Keep only the bytes the stored blocks need; the rest is skipped, never allocated.
    const u64 needed = (static_cast<u64>(block_count(rec->file_size, rec->block_size)) + 7) / 8;
    // Five blocks need one byte; if the record stores four, one is kept and three are skipped.
    const u32 keep = needed < len ? static_cast<u32>(needed) : len;
    if (keep > 0) {
        void* bits = nullptr;
        const int ret = yb_malloc(keep, &bits);
        if (ret != SUCCESS) {
            *out_error = ret;
            return false;
        }
        // Attached to rec before it is filled, so that if the read fails the caller's
        // resume_record_clear frees it.
        rec->bitmap = static_cast<u8*>(bits);
        rec->bitmap_len = keep;
        if (!r->read(rec->bitmap, keep)) return false;
    }
    // Passing over the surplus puts the reader at the next field, even when nothing was kept.
    return r->skip(len - keep);
}

// Rounds up so that a short last block counts: 10,000,000 bytes in blocks of 4,194,304 make 3.
// Zero for either argument means unknown and gives 0, which also avoids the division by zero; a
// count too large for 32 bits is held at UINT32_MAX.
u32 block_count(u64 file_size, u32 block_size) {
    if (file_size == 0 || block_size == 0) return 0;
    const u64 n = (file_size + block_size - 1) / block_size;
    return n > UINT32_MAX ? UINT32_MAX : static_cast<u32>(n);
}

// Each memchr proves there is a terminator inside the buffer before strlen or printable walks the
// string. The URL and validator buffers are one byte longer than their limits, so a terminator
// alone proves the length; file_name has spare room and needs its own length test.
bool strings_fit(const RESUME_RECORD* rec) {
    return rec->user_data_len <= RESUME_MAX_USER_DATA && (rec->user_data != nullptr || rec->user_data_len == 0) &&
           memchr(rec->file_name, '\0', sizeof(rec->file_name)) != nullptr &&
           strlen(rec->file_name) <= RESUME_MAX_NAME_LEN &&
           memchr(rec->origin_url, '\0', sizeof(rec->origin_url)) != nullptr &&
           memchr(rec->origin_ref_url, '\0', sizeof(rec->origin_ref_url)) != nullptr &&
           (rec->bitmap_flag != 1 || rec->bitmap != nullptr || rec->bitmap_len == 0) &&
           memchr(rec->validator, '\0', sizeof(rec->validator)) != nullptr && printable(rec->validator);
}

bool printable(const char* text) {
    for (; *text != '\0'; ++text) {
        // Bytes of 0x80 and above are refused whether char is signed or not: they are either
        // negative, so below 0x20, or above 0x7E. An empty string passes.
        if (*text < 0x20 || *text > 0x7E) return false;
    }
    return true;
}

}  // namespace
