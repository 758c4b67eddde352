// Sticky writer and reader of cloud packet fields on top of the platform's byte-buffer cursor.

#include "manager/cloud/cloud_fields.h"

#include <string.h>

#include "manager/core/mx_connection.h"
#include "platform/bytebuffer.h"
#include "platform/errors.h"

namespace {

// Writes and reads packet fields through cursors that remember their first error, so callers can
// chain many calls and check once at the end. Writes pass through put and scalar reads through
// get, which skip the platform call once an error is set; texts, lists and nested records build on
// the 32-bit length or count read first. A writer must end with cloud_writer_finish, which also
// demands that the buffer is exactly full. Texts and nested readers point into the message instead
// of copying it, so they last only as long as that data.
char* mutable_position(CLOUD_READER* reader) {
    return const_cast<char*>(reader->position);
}

// Runs one cursor call unless the writer has failed; remembers the first failure.
template <typename Put>
void put(CLOUD_WRITER* writer, Put call) {
    // After a failure, later and smaller fields are skipped too, so none can land where the failed
    // one belonged. The error code of the cursor call is kept as it is.
    if (writer->error != SUCCESS) return;
    const int ret = call(&writer->position, &writer->remaining);
    if (ret != SUCCESS) writer->error = ret;
}

// Reads one value unless the reader has failed; 0 from then on.
template <typename T, typename Get>
T get(CLOUD_READER* reader, Get call) {
    T value = 0;
    if (reader->error != SUCCESS) return 0;
    // The call works on a copy of the position, which is stored back only on success. Whatever the
    // cursor reports, the reader's error becomes ERR_BUFFER_TOO_SMALL.
    char* position = mutable_position(reader);
    if (call(&position, &reader->remaining, &value) != SUCCESS) {
        reader->error = ERR_BUFFER_TOO_SMALL;
        return 0;
    }
    reader->position = position;
    return value;
}

void fail(CLOUD_READER* reader) {
    reader->error = ERR_BUFFER_TOO_SMALL;
}

}  // namespace

CLOUD_TEXT cloud_text(const char* text) {
    return CLOUD_TEXT{text, text == nullptr ? 0 : static_cast<u32>(strlen(text))};
}

// The text only borrows `data`, which must outlive its use; no terminator is needed.
CLOUD_TEXT cloud_text_of(const void* data, u32 length) {
    return CLOUD_TEXT{static_cast<const char*>(data), length};
}

// ---- writing ----

void cloud_writer_init(CLOUD_WRITER* writer, char* buffer, u32 size) {
    writer->position = buffer;
    writer->remaining = static_cast<i32>(size);
    writer->error = SUCCESS;
}

void cloud_put_u8(CLOUD_WRITER* writer, u8 value) {
    put(writer, [value](char** p, i32* r) { return yb_set_int8(p, r, static_cast<char>(value)); });
}

void cloud_put_u16(CLOUD_WRITER* writer, u16 value) {
    put(writer, [value](char** p, i32* r) { return yb_set_int16_to_lt(p, r, static_cast<i16>(value)); });
}

void cloud_put_u32(CLOUD_WRITER* writer, u32 value) {
    put(writer, [value](char** p, i32* r) { return yb_set_int32_to_lt(p, r, static_cast<i32>(value)); });
}

void cloud_put_u64(CLOUD_WRITER* writer, u64 value) {
    put(writer, [value](char** p, i32* r) { return yb_set_int64_to_lt(p, r, static_cast<i64>(value)); });
}

void cloud_put_bytes(CLOUD_WRITER* writer, const void* data, u32 length) {
    if (length == 0) return;  // the cursor reports a run of 0 as an error; here it is just nothing
    put(writer, [data, length](char** p, i32* r) { return yb_set_bytes(p, r, data, length); });
}

void cloud_put_text(CLOUD_WRITER* writer, CLOUD_TEXT text) {
    // A null text is written as an empty one, whatever its length says. "abc" takes 4 + 3 = 7
    // bytes, an empty text just the 4 of its length.
    const u32 length = text.data == nullptr ? 0 : text.length;
    cloud_put_u32(writer, length);
    cloud_put_bytes(writer, text.data, length);
}

int cloud_writer_finish(const CLOUD_WRITER* writer) {
    if (writer->error != SUCCESS) return writer->error;
    // Left-over room gives -1: the packet is shorter than the size it was allocated for.
    return writer->remaining == 0 ? SUCCESS : -1;
}

// ---- reading ----

void cloud_reader_init(CLOUD_READER* reader, const char* data, u32 length) {
    reader->position = data;
    // Longer data than the cursor can count is cut to what it can: nothing the parsers read
    // comes near, and the validators cap messages far below.
    reader->remaining = length > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<i32>(length);
    // Null data with length 0 is a valid empty reader; its first scalar read then fails.
    reader->error = data == nullptr && length > 0 ? ERR_BUFFER_TOO_SMALL : SUCCESS;
}

u8 cloud_get_u8(CLOUD_READER* reader) {
    // The cursor delivers a signed value; the cast restores the unsigned one, so a byte 0xFF comes
    // back as 255.
    return static_cast<u8>(get<char>(reader, yb_get_int8));
}

u16 cloud_get_u16(CLOUD_READER* reader) {
    return static_cast<u16>(get<i16>(reader, yb_get_int16_from_lt));
}

u32 cloud_get_u32(CLOUD_READER* reader) {
    return static_cast<u32>(get<i32>(reader, yb_get_int32_from_lt));
}

u64 cloud_get_u64(CLOUD_READER* reader) {
    return static_cast<u64>(get<i64>(reader, yb_get_int64_from_lt));
}

void cloud_get_bytes(CLOUD_READER* reader, void* out, u32 length) {
    if (reader->error == SUCCESS && length > 0) {
        char* position = mutable_position(reader);
        if (yb_get_bytes(&position, &reader->remaining, out, length) == SUCCESS) {
            reader->position = position;
            return;
        }
        fail(reader);
    }
    // On failure `out` is zeroed, so the caller does not see uninitialised bytes. A length of 0
    // touches nothing and sets no error.
    if (length > 0) memset(out, 0, length);
}

CLOUD_TEXT cloud_get_text(CLOUD_READER* reader) {
    const u32 length = cloud_get_u32(reader);
    if (reader->error != SUCCESS) return CLOUD_TEXT{nullptr, 0};
    // The announced length is checked before the position moves: a length of 10 with 6 bytes left
    // fails the reader.
    if (length > static_cast<u32>(reader->remaining)) {
        fail(reader);
        return CLOUD_TEXT{nullptr, 0};
    }
    // An empty text has null data, so callers must go by the length.
    const CLOUD_TEXT text{length == 0 ? nullptr : reader->position, length};
    reader->position += length;
    reader->remaining -= static_cast<i32>(length);
    return text;
}

int cloud_get_text_in_room(CLOUD_READER* reader, char* room, u32 room_size, u32* length) {
    const CLOUD_TEXT text = cloud_get_text(reader);
    // One byte is reserved for the terminator: a 10-byte text in a room of 8 keeps 7 bytes and
    // returns 1. A failed read gives an empty string and returns 0, so the reader's error has to
    // be checked separately.
    const u32 kept = room_size == 0 ? 0 : (text.length < room_size - 1 ? text.length : room_size - 1);
    if (kept > 0) memcpy(room, text.data, kept);
    if (room_size > 0) room[kept] = '\0';
    if (length != nullptr) *length = kept;
    return text.length > kept ? 1 : 0;
}

u32 cloud_get_count(CLOUD_READER* reader, u32 element_size) {
    const u32 count = cloud_get_u32(reader);
    if (reader->error != SUCCESS) return 0;
    // Multiplied in 64 bits, because 0x40000001 elements of 4 bytes would wrap to 4 in 32 bits and
    // pass. An element size of 0 puts no bound on the count.
    if (static_cast<u64>(count) * element_size > static_cast<u64>(reader->remaining)) {
        fail(reader);
        return 0;
    }
    return count;
}

u32 cloud_get_list_count(CLOUD_READER* reader, u32 element_size, u32* fit) {
    const u32 count = cloud_get_u32(reader);
    // Unlike cloud_get_count, a count too large for the data is no error here: the announced count
    // is returned and `fit` tells how many elements of the minimum size the data can hold. Callers
    // must bound their loop by both.
    const u32 room = element_size == 0 ? count : static_cast<u32>(reader->remaining) / element_size;
    *fit = count < room ? count : room;
    return count;
}

void cloud_reader_fail(CLOUD_READER* reader) {
    fail(reader);
}

CLOUD_READER cloud_get_record(CLOUD_READER* reader) {
    // The inner reader starts out failed, so a caller that ignores a bad record length reads zeros
    // from it.
    CLOUD_READER inner{nullptr, 0, ERR_BUFFER_TOO_SMALL};
    const u32 length = cloud_get_u32(reader);
    if (reader->error != SUCCESS) return inner;
    if (length > static_cast<u32>(reader->remaining)) {
        fail(reader);
        return inner;
    }
    cloud_reader_init(&inner, reader->position, length);
    // The outer reader moves past the whole record at once. Fields left unread inside it are
    // skipped, and errors of the inner reader do not reach the outer one.
    reader->position += length;
    reader->remaining -= static_cast<i32>(length);
    return inner;
}

void cloud_skip(CLOUD_READER* reader, u32 n) {
    if (reader->error != SUCCESS) return;
    if (n > static_cast<u32>(reader->remaining)) {
        fail(reader);
        return;
    }
    reader->position += n;
    reader->remaining -= static_cast<i32>(n);
}

// The caller gets copies: advancing them does not move the reader, and the reader's error is not
// passed on.
void cloud_reader_to_cursor(const CLOUD_READER* reader, char** position, i32* remaining) {
    *position = const_cast<char*>(reader->position);
    *remaining = reader->remaining;
}

void* cloud_alloc_entries(u32 count, u32 entry_size, int* error) {
    *error = SUCCESS;
    // An empty list returns null with SUCCESS, so callers must test *error and not the pointer.
    if (count == 0 || entry_size == 0) return nullptr;
    const u64 size = static_cast<u64>(count) * entry_size;
    // The allocator takes a u32, so a larger product is reported as out of memory instead of being
    // cut to a smaller block.
    void* entries = size > 0xFFFFFFFFu ? nullptr : mx_malloc_wrap(static_cast<u32>(size));
    if (entries == nullptr) {
        *error = ERR_OUT_OF_MEMORY;
        return nullptr;
    }
    memset(entries, 0, static_cast<size_t>(size));
    return entries;
}
