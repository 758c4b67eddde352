// The shareable-file list and its file "cid_store.dat": records in memory oldest first with a GCID
// index, the check-mode loader and the replacing writer. Engine thread only (the upload manager).
#include "engine/p2p/rc_list.h"

#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "platform/byte_order.h"
#include "platform/bytebuffer.h"
#include "platform/crc16.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/settings_file.h"

namespace {

// The stored bytes of a record without its path: 8 for the size, the GCID, 1 for the flag, the CID
// and 4 for the path length. The path follows without a terminating NUL.
constexpr u32 kRecordFixedSize = 8 + RC_RECORD_ID_SIZE + 1 + RC_RECORD_ID_SIZE + 4;
// A whole list at its largest; a stored body length beyond it is no list this box wrote.
constexpr u32 kMaxBodySize = 4 + RC_LIST_MAX_RECORDS * (kRecordFixedSize + RC_RECORD_PATH_MAX);
// Small fields are gathered in a block of this size, so a list of many records does not cost one
// write per field.
constexpr u32 kStageSize = 2048;

int compare_gcid(void* a, void* b) { return memcmp(a, b, RC_RECORD_ID_SIZE); }

// Copies exactly `length` bytes and adds the NUL, so the source need not be terminated, as with a
// path inside a loaded file. `out` is left alone on failure.
int copy_path(const char* path, u32 length, char** out) {
    void* block = nullptr;
    const int ret = yb_malloc(length + 1, &block);
    if (ret != SUCCESS) return ret;
    memcpy(block, path, length);
    static_cast<char*>(block)[length] = '\0';
    *out = static_cast<char*>(block);
    return SUCCESS;
}

void free_record(RC_RECORD* record) {
    if (record == nullptr) return;
    yb_free(record->path);
    yb_free(record);
}

// Builds a record that owns its own copy of the path. It belongs to the caller until link_record
// takes it. On failure nothing is left allocated.
int new_record(u64 size, const u8* cid, const u8* gcid, u8 flag, const char* path, u32 length, RC_RECORD** out) {
    void* block = nullptr;
    int ret = yb_malloc(sizeof(RC_RECORD), &block);
    if (ret != SUCCESS) return ret;
    auto* record = static_cast<RC_RECORD*>(block);
    *record = RC_RECORD{};
    record->file_size = size;
    memcpy(record->cid, cid, RC_RECORD_ID_SIZE);
    memcpy(record->gcid, gcid, RC_RECORD_ID_SIZE);
    record->flag = flag;
    record->path_length = length;
    ret = copy_path(path, length, &record->path);
    if (ret != SUCCESS) {
        yb_free(record);
        return ret;
    }
    *out = record;
    return SUCCESS;
}

// Takes the record into the list and index; it is freed when that fails.
int link_record(RC_LIST* list, RC_RECORD* record) {
    // The index key is the GCID inside the record itself, not a copy. The entry must therefore
    // leave the index before the record is freed, and a linked record's GCID must not change.
    PAIR pair = {record->gcid, record};
    int ret = map_insert_node(&list->by_gcid, &pair);
    if (ret != SUCCESS) {
        free_record(record);
        return ret;
    }
    ret = list_push(&list->records, record);
    if (ret != SUCCESS) {
        // Undoes the insertion so that the index keeps no pointer to the record freed next.
        map_erase_node(&list->by_gcid, record->gcid);
        free_record(record);
    }
    return ret;
}

// list_erase needs the node, while the index yields only the record, so the node is found by
// walking the list. The cost grows with the list's length.
LIST_NODE* node_of(RC_LIST* list, const RC_RECORD* record) {
    for (LIST_NODE* n = list->records.next; n != &list->records; n = n->next) {
        if (n->element == record) return n;
    }
    return nullptr;
}

// Takes the record out of list and index; the caller frees it.
void unlink_record(RC_LIST* list, RC_RECORD* record) {
    // Done while the record is still alive, since both the key passed here and the one held by the
    // index lie in it.
    map_erase_node(&list->by_gcid, record->gcid);
    LIST_NODE* node = node_of(list, record);
    if (node != nullptr) list_erase(&list->records, node);
    list->dirty = 1;
}

void clear_records(RC_LIST* list) {
    RC_RECORD* record = nullptr;
    // The index goes first because its keys live in the records freed below. No hook runs and
    // `dirty` is left as it is, so each caller decides what the emptying means for the file.
    map_clear(&list->by_gcid);
    while (list_pop(&list->records, reinterpret_cast<void**>(&record)) == SUCCESS && record != nullptr) {
        free_record(record);
        record = nullptr;
    }
}

void close_with(void (*hook)(const u8*), const u8* gcid) {
    if (hook != nullptr) hook(gcid);
}

// The copy is made before the old path is freed. An allocation failure leaves the record
// unchanged, and `path` may even be the record's current path.
int replace_path(RC_RECORD* record, const char* path, u32 length) {
    char* copy = nullptr;
    const int ret = copy_path(path, length, &copy);
    if (ret != SUCCESS) return ret;
    yb_free(record->path);
    record->path = copy;
    record->path_length = length;
    return SUCCESS;
}

// One stored record at the cursor; 1 when it ran past the body's end.
int read_record(RC_LIST* list, char** position, i32* remaining) {
    i64 size = 0;
    u8 gcid[RC_RECORD_ID_SIZE];
    u8 cid[RC_RECORD_ID_SIZE];
    char flag = 0;
    i32 path_length = 0;
    // The order must match write_list: size, GCID, flag, CID, path length. The GCID comes before
    // the CID here, unlike in new_record's parameters.
    if (yb_get_int64_from_lt(position, remaining, &size) != SUCCESS ||
        yb_get_bytes(position, remaining, gcid, RC_RECORD_ID_SIZE) != SUCCESS ||
        yb_get_int8(position, remaining, &flag) != SUCCESS ||
        yb_get_bytes(position, remaining, cid, RC_RECORD_ID_SIZE) != SUCCESS ||
        yb_get_int32_from_lt(position, remaining, &path_length) != SUCCESS) {
        return 1;
    }
    // Compared as unsigned, so a negative stored length fails as well: -1 becomes 4294967295,
    // which is more than any remaining body.
    const u32 length = static_cast<u32>(path_length);
    if (length > static_cast<u32>(*remaining)) return 1;
    const char* path = *position;
    *position += length;
    *remaining -= static_cast<i32>(length);
    // Paths are opened by name: an empty one, a too long one or one cut short by a NUL names some
    // other file than the one stored.
    if (length == 0 || length > RC_RECORD_PATH_MAX || memchr(path, '\0', length) != nullptr) return 0;
    if (rclist_count(list) >= RC_LIST_MAX_RECORDS) return 0;
    // With two stored records of the same GCID the earlier one stays, as the index holds one
    // record per GCID.
    if (rclist_find(list, gcid) != nullptr) return 0;
    RC_RECORD* record = nullptr;
    if (new_record(static_cast<u64>(size), cid, gcid, static_cast<u8>(flag), path, length, &record) != SUCCESS) return 0;
    // A record whose file is gone, unreadable or of another size is dropped. Marking the list
    // dirty lets the next flush write the file without it.
    if (rclist_file_matches(record->path, record->file_size) == 0) {
        free_record(record);
        list->dirty = 1;
        return 0;
    }
    // When linking fails the record has already been freed there, and loading goes on with the
    // next one.
    link_record(list, record);
    return 0;
}

// Carried through settings_file_replace to write_list. The checksum and length cover the body
// only, not the header, and `used` counts the bytes waiting in `stage`.
struct WriteState {
    RC_LIST* list;
    u32 crc;
    u32 body_length;
    char stage[kStageSize];
    u32 used;
};

// Each body byte must pass through here. One written any other way would be missing from the
// checksum and the length, and the loader would reject the whole file.
int put(int fd, WriteState* w, const void* data, u32 length) {
    w->crc = yb_add_crc16(w->crc, static_cast<const u8*>(data), static_cast<int>(length));
    w->body_length += length;
    return yb_write_save_to_buffer(fd, w->stage, kStageSize, &w->used, data, length);
}

int write_list(int fd, void* user) {
    auto* w = static_cast<WriteState*>(user);
    u8 head[RC_LIST_HEAD_SIZE] = {};
    // Checksum and length are known only after the last record, so a zeroed header holds the place
    // and is overwritten at offset 0 at the end.
    int ret = yb_write_all(fd, head, sizeof(head));
    u8 word[8];
    yb_store_le32(word, rclist_count(w->list));
    if (ret == SUCCESS) ret = put(fd, w, word, 4);
    for (LIST_NODE* n = w->list->records.next; ret == SUCCESS && n != &w->list->records; n = n->next) {
        const auto* record = static_cast<const RC_RECORD*>(n->element);
        // The size goes out as two little-endian halves, low half first, which the loader reads
        // back as one 64-bit number. A size of 4294967301 (2^32 + 5) is stored as the words 5 and
        // 1.
        yb_store_le32(word, static_cast<u32>(record->file_size));
        yb_store_le32(word + 4, static_cast<u32>(record->file_size >> 32));
        ret = put(fd, w, word, 8);
        if (ret == SUCCESS) ret = put(fd, w, record->gcid, RC_RECORD_ID_SIZE);
        if (ret == SUCCESS) ret = put(fd, w, &record->flag, 1);
        if (ret == SUCCESS) ret = put(fd, w, record->cid, RC_RECORD_ID_SIZE);
        yb_store_le32(word, record->path_length);
        if (ret == SUCCESS) ret = put(fd, w, word, 4);
        if (ret == SUCCESS) ret = put(fd, w, record->path, record->path_length);
    }
    // What is left in the stage after the last record has not reached the file yet. Without this
    // write the end of the list would be missing.
    if (ret == SUCCESS && w->used > 0) ret = yb_write_all(fd, w->stage, w->used);
    if (ret != SUCCESS) return ret;
    const u16 check = yb_inv_crc16(w->crc);
    // Low byte first. The loader feeds these two bytes to the checksum in the same order, and the
    // good residue comes out only that way round.
    head[0] = static_cast<u8>(check & 0xFF);
    head[1] = static_cast<u8>(check >> 8);
    head[2] = static_cast<u8>(RC_LIST_FILE_VERSION & 0xFF);
    head[3] = static_cast<u8>(RC_LIST_FILE_VERSION >> 8);
    yb_store_le32(head + 4, w->body_length);
    u32 written = 0;
    ret = yb_pwrite(fd, head, sizeof(head), 0, &written);
    if (ret != SUCCESS) return ret;
    if (written != sizeof(head)) return RCLIST_ERR_SHORT_WRITE;
    return SUCCESS;
}

// Applies the same limits as the loader, so that a path accepted now is not skipped when the file
// is read again. Callers measure with a bound of RC_RECORD_PATH_MAX + 1, which makes an overlong
// path fail on its length without being scanned to its end.
int check_new_path(const char* path, u32 length) {
    if (path == nullptr || length == 0 || length > RC_RECORD_PATH_MAX) return RCLIST_ERR_BAD_PATH;
    if (memchr(path, '\0', length) != nullptr) return RCLIST_ERR_BAD_PATH;
    return SUCCESS;
}

}  // namespace

int rclist_create(const RC_LIST_HOOKS* hooks, RC_LIST** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    void* block = nullptr;
    const int ret = yb_malloc(sizeof(RC_LIST), &block);
    if (ret != SUCCESS) return ret;
    auto* list = static_cast<RC_LIST*>(block);
    // Zeroing leaves no file path, no hooks, a clean list and an unknown modification time. The
    // list and map are initialised afterwards because they need more than zeros or would be wiped
    // again.
    memset(static_cast<void*>(list), 0, sizeof(RC_LIST));
    list_init(&list->records);
    map_init(&list->by_gcid, compare_gcid);
    if (hooks != nullptr) list->hooks = *hooks;
    *out = list;
    return SUCCESS;
}

// Frees memory only: unsaved changes are not written and no hook is called, so a caller that wants
// to keep them flushes first.
void rclist_destroy(RC_LIST* list) {
    if (list == nullptr) return;
    clear_records(list);
    yb_free(list->file_path);
    yb_free(list);
}

int rclist_set_file_path(RC_LIST* list, const char* path) {
    if (list == nullptr || path == nullptr || path[0] == '\0') return ERR_INVALID_ARGUMENT;
    char* copy = nullptr;
    const int ret = copy_path(path, static_cast<u32>(strlen(path)), &copy);
    if (ret != SUCCESS) return ret;
    yb_free(list->file_path);
    list->file_path = copy;
    // Forgets the old file's time. Otherwise the next load could take the new file for one already
    // read if both happened to have the same modification time.
    list->mtime_known = 0;
    return SUCCESS;
}

int rclist_load_data(RC_LIST* list) {
    if (list == nullptr || list->file_path == nullptr) return RCLIST_ERR_NOT_CREATED;
    u64 file_size = 0;
    u32 mtime = 0;
    if (yb_file_exist(list->file_path) == 0 ||
        yb_get_file_size_and_modified_time(list->file_path, &file_size, &mtime) != SUCCESS) {
        return RCLIST_ERR_NO_FILE;
    }
    // An unchanged time means memory already reflects the file, as last loaded or flushed, so the
    // records are kept, unsaved changes included.
    if (list->mtime_known != 0 && list->mtime == mtime) return SUCCESS;
    // Remembered before the file is read. A file that proves damaged or unreadable leaves the list
    // empty and is not tried again until its time changes.
    list->mtime = mtime;
    list->mtime_known = 1;
    clear_records(list);
    // Cleared before the records are read, not after, because read_record sets it again when it
    // drops a record whose file no longer matches.
    list->dirty = 0;
    // A file too short for a header or larger than the largest list counts as an empty list, not
    // as an error. The upper limit also bounds the allocation below.
    if (file_size < RC_LIST_HEAD_SIZE || file_size > RC_LIST_HEAD_SIZE + static_cast<u64>(kMaxBodySize)) return SUCCESS;
    u32 fd = 0;
    int ret = yb_open_ex(list->file_path, YB_OPEN_READ_ONLY, &fd);
    if (ret != SUCCESS) return SUCCESS;
    const u32 length = static_cast<u32>(file_size);
    void* block = nullptr;
    ret = yb_malloc(length, &block);
    u32 got = 0;
    if (ret == SUCCESS) ret = yb_pread(static_cast<int>(fd), block, length, 0, &got);
    yb_close_ex(static_cast<int>(fd));
    // A short read is not parsed, and the list stays empty.
    if (ret == SUCCESS && got == length) rclist_load_bytes(list, static_cast<const u8*>(block), length);
    yb_free(block);
    return SUCCESS;
}

int rclist_load_bytes(RC_LIST* list, const u8* data, u32 length) {
    if (list == nullptr || (data == nullptr && length > 0)) return ERR_INVALID_ARGUMENT;
    clear_records(list);
    if (length < RC_LIST_HEAD_SIZE) return SUCCESS;
    const u32 stored_check = static_cast<u32>(data[0]) | (static_cast<u32>(data[1]) << 8);
    const u32 body_length = yb_load_le32(data + 4);
    // The body needs at least the 4 bytes of its record count and must lie within the data given.
    // Subtracting the header size cannot wrap, as `length` was checked above.
    if (body_length < 4 || body_length > length - RC_LIST_HEAD_SIZE || body_length > kMaxBodySize) return SUCCESS;
    const u8* body = data + RC_LIST_HEAD_SIZE;
    u32 crc = yb_add_crc16(CRC16_INITIAL, body, static_cast<int>(body_length));
    const u8 check_bytes[2] = {static_cast<u8>(stored_check & 0xFF), static_cast<u8>(stored_check >> 8)};
    // Running the checksum on over its own stored bytes yields a fixed residue when the body is
    // intact, so one comparison checks both the body and the stored value.
    crc = yb_add_crc16(crc, check_bytes, 2);
    if ((crc & 0xFFFF) != CRC16_GOOD_RESIDUE) return SUCCESS;
    char* position = const_cast<char*>(reinterpret_cast<const char*>(body));
    i32 remaining = static_cast<i32>(body_length);
    i32 count = 0;
    yb_get_int32_from_lt(&position, &remaining, &count);
    // The count is only an upper limit. If it says 10 and the body ends after 3 records, the
    // fourth read fails, the loop stops and the 3 remain.
    for (u32 i = 0; i < static_cast<u32>(count); i++) {
        if (read_record(list, &position, &remaining) != 0) break;
    }
    return SUCCESS;
}

int rclist_flush(RC_LIST* list) {
    if (list == nullptr || list->file_path == nullptr) return RCLIST_ERR_NOT_CREATED;
    // Lets callers flush freely: without a change since the last load or successful write, the
    // file is not touched.
    if (list->dirty == 0) return SUCCESS;
    void* block = nullptr;
    int ret = yb_malloc(sizeof(WriteState), &block);
    if (ret != SUCCESS) return ret;
    auto* w = static_cast<WriteState*>(block);
    w->list = list;
    w->crc = CRC16_INITIAL;
    w->body_length = 0;
    w->used = 0;
    ret = settings_file_replace(list->file_path, 0, write_list, w);
    yb_free(block);
    if (ret != SUCCESS) return ret;
    // Reset only after the file has been replaced. After a failure the list stays dirty and the
    // next flush tries again.
    list->dirty = 0;
    u32 mtime = 0;
    if (yb_get_file_size_and_modified_time(list->file_path, nullptr, &mtime) == SUCCESS) {
        // Takes over the time of our own write, so that the next rclist_load_data does not see a
        // changed file and read back what memory already holds.
        list->mtime = mtime;
        list->mtime_known = 1;
    }
    return SUCCESS;
}

// Compares the size, not the content: a regular, readable file of exactly the recorded size
// passes, even if its bytes have changed. A directory never does.
int rclist_file_matches(const char* path, u64 size) {
    if (path == nullptr || path[0] == '\0') return 0;
    struct stat st = {};
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (static_cast<u64>(st.st_size) != size) return 0;
    return yb_is_file_readable(path) == 1 ? 1 : 0;
}

u32 rclist_count(const RC_LIST* list) { return list != nullptr ? list_size(&list->records) : 0; }

const LIST* rclist_records(const RC_LIST* list) { return list != nullptr ? &list->records : nullptr; }

RC_RECORD* rclist_find(RC_LIST* list, const u8* gcid) {
    if (list == nullptr || gcid == nullptr) return nullptr;
    void* value = nullptr;
    // `value` stays null when the GCID is not in the index, and that null is the answer for not
    // found.
    map_find_node(&list->by_gcid, const_cast<u8*>(gcid), &value);
    return static_cast<RC_RECORD*>(value);
}

// Walks the list oldest first and returns the first record that has both the size and the path,
// ignoring the case of ASCII letters. The index cannot help, as it knows only GCIDs.
RC_RECORD* rclist_find_by_path_nocase(RC_LIST* list, u64 size, const char* path) {
    if (list == nullptr || path == nullptr) return nullptr;
    for (LIST_NODE* n = list->records.next; n != &list->records; n = n->next) {
        auto* record = static_cast<RC_RECORD*>(n->element);
        if (record->file_size == size && strcasecmp(record->path, path) == 0) return record;
    }
    return nullptr;
}

int rclist_add_rc(RC_LIST* list, u64 size, const u8* cid, const u8* gcid, u8 flag, const char* path) {
    if (list == nullptr || cid == nullptr || gcid == nullptr) return ERR_INVALID_ARGUMENT;
    // A known GCID is refused and its record left untouched, even if the path differs. Changing a
    // path is the work of the two change functions.
    if (rclist_find(list, gcid) != nullptr) return RCLIST_ERR_EXISTS;
    if (path == nullptr) return RCLIST_ERR_BAD_PATH;
    const u32 length = static_cast<u32>(strnlen(path, RC_RECORD_PATH_MAX + 1));
    int ret = check_new_path(path, length);
    if (ret != SUCCESS) return ret;
    // Makes room by dropping the oldest records, which stand at the front because new ones are
    // pushed at the back. A full list loses one record for each one added.
    while (rclist_count(list) >= RC_LIST_MAX_RECORDS) {
        auto* oldest = static_cast<RC_RECORD*>(list->records.next->element);
        u8 old_gcid[RC_RECORD_ID_SIZE];
        // Copied because the hook runs after the record is freed. By then a lookup from within the
        // hook no longer finds the record.
        memcpy(old_gcid, oldest->gcid, RC_RECORD_ID_SIZE);
        unlink_record(list, oldest);
        free_record(oldest);
        close_with(list->hooks.close_file_and_pipes, old_gcid);
    }
    RC_RECORD* record = nullptr;
    ret = new_record(size, cid, gcid, flag, path, length, &record);
    if (ret != SUCCESS) return ret;
    ret = link_record(list, record);
    if (ret != SUCCESS) return ret;
    list->dirty = 1;
    // An error from the flush does not undo the addition. The record stays in memory and the list
    // stays dirty, so a later flush can still save it.
    return list->file_path != nullptr ? rclist_flush(list) : SUCCESS;
}

int rclist_del_rc(RC_LIST* list, const u8* gcid) {
    RC_RECORD* record = rclist_find(list, gcid);
    if (record == nullptr) return RCLIST_ERR_NOT_FOUND;
    u8 key[RC_RECORD_ID_SIZE];
    // The caller may pass the GCID inside the very record being deleted, which would be gone by
    // the time the hook needs it.
    memcpy(key, gcid, RC_RECORD_ID_SIZE);
    unlink_record(list, record);
    free_record(record);
    const int ret = list->file_path != nullptr ? rclist_flush(list) : SUCCESS;
    close_with(list->hooks.close_file_and_pipes, key);
    return ret;
}

int rclist_change_rc_path(RC_LIST* list, const u8* gcid, const char* path, u32 length) {
    // `path` must end exactly at `length`, because the existence check reads it as a C string
    // while the record stores the counted bytes. With length 5, "/a/b" fails as it ends after 4
    // bytes, and "/a/b/c" fails as it runs past 5.
    if (path == nullptr || length == 0 || length >= RC_RECORD_PATH_MAX || strnlen(path, length + 1) != length ||
        yb_file_exist(path) == 0) {
        return RCLIST_ERR_BAD_PATH;
    }
    RC_RECORD* record = rclist_find(list, gcid);
    if (record == nullptr) return RCLIST_ERR_NOT_FOUND;
    const int ret = replace_path(record, path, length);
    if (ret != SUCCESS) return ret;
    list->dirty = 1;
    const int flushed = list->file_path != nullptr ? rclist_flush(list) : SUCCESS;
    // Called even when the flush failed, since the path in memory has changed already. The record
    // is still linked, so its own GCID can be passed without a copy.
    close_with(list->hooks.close_file, record->gcid);
    return flushed;
}

int rclist_change_file_path(RC_LIST* list, u64 size, const char* old_path, const char* new_path) {
    if (list == nullptr || old_path == nullptr || new_path == nullptr) return RCLIST_ERR_BAD_PATH;
    const u32 length = static_cast<u32>(strnlen(new_path, RC_RECORD_PATH_MAX + 1));
    int ret = check_new_path(new_path, length);
    if (ret != SUCCESS) return ret;
    for (LIST_NODE* n = list->records.next; n != &list->records; n = n->next) {
        auto* record = static_cast<RC_RECORD*>(n->element);
        // Here the path must match in case as well, unlike in rclist_find_by_path_nocase. Only the
        // first match is changed, so a second record with the same size and path keeps the old
        // one.
        if (record->file_size != size || strcmp(record->path, old_path) != 0) continue;
        ret = replace_path(record, new_path, length);
        if (ret != SUCCESS) return ret;
        list->dirty = 1;
        const int flushed = list->file_path != nullptr ? rclist_flush(list) : SUCCESS;
        close_with(list->hooks.close_file_and_pipes, record->gcid);
        return flushed;
    }
    // No record had this size and old path. The caller gets the same code as for an unusable new
    // path and cannot tell the two apart.
    return RCLIST_ERR_BAD_PATH;
}
