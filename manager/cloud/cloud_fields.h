// Body fields of the cloud protocols (remote control, portal, offline download, high-speed
// channel): little-endian integers, texts as a u32 count and the bytes, nested records behind a u32
// length word, lists behind a u32 count. A writer and a reader over a caller's buffer, both
// sticky: after the first failure every later call does nothing, so a builder or parser runs its
// fields straight through and looks at the outcome once. Every received field is hostile: reads
// never pass the data, counts are checked against the bytes left before anything is sized for
// them, and texts go into fixed rooms cut and terminated. Plain functions; any thread.
#pragma once

#include "platform/types.h"

// A text or byte run of a packet: `length` bytes at `data`, not terminated. In a parsed record it
// points into the received packet and lives as long as that buffer.
typedef struct CLOUD_TEXT {
    const char* data;
    u32 length;
} CLOUD_TEXT;

// A terminated C text (or null) as a CLOUD_TEXT.
CLOUD_TEXT cloud_text(const char* text);
CLOUD_TEXT cloud_text_of(const void* data, u32 length);

// ---- writing ----

typedef struct CLOUD_WRITER {
    char* position;
    i32 remaining;
    int error;  // 0, or the first failure (1424 when a field did not fit)
} CLOUD_WRITER;

void cloud_writer_init(CLOUD_WRITER* writer, char* buffer, u32 size);
void cloud_put_u8(CLOUD_WRITER* writer, u8 value);
void cloud_put_u16(CLOUD_WRITER* writer, u16 value);
void cloud_put_u32(CLOUD_WRITER* writer, u32 value);
void cloud_put_u64(CLOUD_WRITER* writer, u64 value);
// A fixed block without a count; a length of 0 writes nothing.
void cloud_put_bytes(CLOUD_WRITER* writer, const void* data, u32 length);
// u32 count and the bytes; an absent text (null data or length 0) is a count of 0 and nothing else.
void cloud_put_text(CLOUD_WRITER* writer, CLOUD_TEXT text);
// 0 when every field fitted and the buffer is exactly full; the first failure, else -1.
int cloud_writer_finish(const CLOUD_WRITER* writer);

// Bytes of a text, and of the text field on the wire with its count; 64-bit so that sums of
// lengths never wrap.
static inline u64 cloud_text_bytes(CLOUD_TEXT text) {
    return text.data == nullptr ? 0 : text.length;
}
static inline u64 cloud_text_size(CLOUD_TEXT text) {
    return 4 + cloud_text_bytes(text);
}

// ---- reading ----

typedef struct CLOUD_READER {
    const char* position;
    i32 remaining;
    int error;  // 0, or 1424 once a field ran past the data
} CLOUD_READER;

void cloud_reader_init(CLOUD_READER* reader, const char* data, u32 length);
// Each read gives the field, or 0 (an empty text) once the data has ended or an earlier read
// failed; the first field past the end sets the error to 1424.
u8 cloud_get_u8(CLOUD_READER* reader);
u16 cloud_get_u16(CLOUD_READER* reader);
u32 cloud_get_u32(CLOUD_READER* reader);
u64 cloud_get_u64(CLOUD_READER* reader);
// A fixed block into out (zeroed on failure).
void cloud_get_bytes(CLOUD_READER* reader, void* out, u32 length);
// A text as a view into the data.
CLOUD_TEXT cloud_get_text(CLOUD_READER* reader);
// A text into a room of room_size - 1 bytes and a terminator: a longer text keeps its first
// room_size - 1 bytes and the rest is skipped, so the next field is read after the whole text.
// *length (may be null) gets the bytes kept. 1 when the text was cut, else 0.
int cloud_get_text_in_room(CLOUD_READER* reader, char* room, u32 room_size, u32* length);
// A list count whose elements take at least element_size bytes each: a count that cannot fit the
// bytes left is refused (1424, result 0) before the caller sizes anything for it.
u32 cloud_get_count(CLOUD_READER* reader, u32 element_size);
// A list count for entries that are read one by one until the data ends: *fit (at most the count)
// is how many entries of at least element_size bytes the bytes left can hold, what a caller may
// size for. Reading more entries than fit fails as the data runs out.
u32 cloud_get_list_count(CLOUD_READER* reader, u32 element_size, u32* fit);
// Marks the reader failed (1424), as a read past the end does.
void cloud_reader_fail(CLOUD_READER* reader);
// A nested record: reads its u32 length word L and returns a reader over the L bytes behind it;
// the outer reader moves past them whatever the inner one consumes. An L past the data fails the
// outer reader (the returned one is failed too).
CLOUD_READER cloud_get_record(CLOUD_READER* reader);
// Skips n bytes.
void cloud_skip(CLOUD_READER* reader, u32 n);
// `count` zeroed entries of entry_size bytes from mx_malloc_wrap for a parsed list, sized after the
// count was checked; null for a count of 0 or when out of memory (*error is then 1025).
void* cloud_alloc_entries(u32 count, u32 entry_size, int* error);
// The same for an array of records: 0 or 1025.
template <typename Entry>
int cloud_alloc_list(u32 count, Entry** entries) {
    int error = 0;
    *entries = static_cast<Entry*>(cloud_alloc_entries(count, static_cast<u32>(sizeof(Entry)), &error));
    return error;
}
// The position and remaining count as a byte-buffer cursor pair (for callers that hold one).
void cloud_reader_to_cursor(const CLOUD_READER* reader, char** position, i32* remaining);
