// eMule tags: the typed name/value pairs of the eMule protocols (hello, server login, server.met,
// KAD packets) and their counted, name-ordered lists, read from and written to byte-buffer cursors.
// Tags come from peers and servers, so every length is checked against the bytes left before it is
// used. Records come from the module's tag pool (emule_memory_slab.h), which must exist. Engine
// thread only.
#pragma once

#include "platform/set.h"
#include "platform/types.h"

enum EMULE_TAG_TYPE {
    EMULE_TAG_TYPE_HASH = 1,     // 16 bytes
    EMULE_TAG_TYPE_STRING = 2,   // u16 length, then the bytes
    EMULE_TAG_TYPE_U32 = 3,
    EMULE_TAG_TYPE_FLOAT = 4,    // 4 bytes, kept as their u32 bit pattern
    EMULE_TAG_TYPE_BOOL = 5,     // 1 byte
    EMULE_TAG_TYPE_U16 = 8,
    EMULE_TAG_TYPE_U8 = 9,
    EMULE_TAG_TYPE_U64 = 11,
    EMULE_TAG_TYPE_STR1 = 17,    // 17 to 38: a string of (type - 16) bytes
    EMULE_TAG_TYPE_STR22 = 38,
};

enum {
    EMULE_TAG_NAME_MAX = 5,
    EMULE_TAG_HASH_SIZE = 16,
    EMULE_TAG_HEAD_SIZE = 3,     // type and u16 name length
    // How a list writes its tag count.
    EMULE_TAG_COUNT_U8 = 0,
    EMULE_TAG_COUNT_U32 = 1,     // the default
    EMULE_TAG_COUNT_NONE = 2,    // any value from 2 on: no count
};

// One tag, a 16-byte record. The name is text of 1 to 5 bytes (the published one-byte ids as a
// one-character text); strings and hashes are owned by the tag and carry a terminator.
typedef struct EMULE_TAG {
    char name[EMULE_TAG_NAME_MAX + 1];
    u8 type;  // EMULE_TAG_TYPE
    union {
        u8 u8_value;    // types 5 and 9
        u16 u16_value;  // type 8
        u32 u32_value;  // types 3 and 4
        u64 u64_value;  // type 11
        char* text;     // types 2 and 17-38
        u8* hash;       // type 1
    } value;
} EMULE_TAG;
static_assert(sizeof(EMULE_TAG) == 16, "a tag is a 16-byte record");

// Tags ordered by name (bytes compared unsigned); the list owns its tags.
typedef struct EMULE_TAG_LIST {
    u32 count_type;  // EMULE_TAG_COUNT_*
    SET tags;
} EMULE_TAG_LIST;

// ---- lists ----

// An empty list whose count is written as a u32. 0.
int emule_tag_list_init(EMULE_TAG_LIST* list);
int emule_tag_list_set_count_type(EMULE_TAG_LIST* list, u32 count_type);
// 0 and the list owns the tag; 1274 (a tag of that name is there) or 1025, and the caller keeps it.
int emule_tag_list_add(EMULE_TAG_LIST* list, EMULE_TAG* tag);
// The tag of that name, or null.
EMULE_TAG* emule_tag_list_get(EMULE_TAG_LIST* list, const char* name);
u32 emule_tag_list_count(const EMULE_TAG_LIST* list);
// Bytes the list needs written: 0 for an empty list, else 4 (the count, whatever its type) plus
// every tag's size.
u32 emule_tag_list_size(const EMULE_TAG_LIST* list);
// The count (u8 or u32 little-endian, or none) and every tag in name order. Stops at the first
// tag that cannot be written and returns its error: 1424 short of room, -1 a type this system
// does not write; -1 also for more than 255 tags under a one-byte count.
int emule_tag_list_to_buffer(EMULE_TAG_LIST* list, char** cursor, i32* remaining);
// Reads a u32 count and that many tags into the list. A tag that cannot be read ends the read with
// its error (1424 short, -1 a name over 5 bytes or an unknown type, 1025), the tags read before it
// staying in the list; a tag whose name the list holds already is destroyed, the first kept. The
// result is that of the last tag's addition: 0, or 1274 when it was such a duplicate.
int emule_tag_list_from_buffer(EMULE_TAG_LIST* list, char** cursor, i32* remaining);
// Removes every tag; with destroy set each is destroyed as well. 0.
int emule_tag_list_uninit(EMULE_TAG_LIST* list, int destroy);
// Orders two tags by name.
int emule_tag_comparator(void* a, void* b);

// ---- tags ----

// A tag from the pool with the type (9, 8, 3, 11, 2), the name (1 to 5 bytes, else 1624) and the
// value; the text is copied (at most 65535 bytes, the u16 length of the format, else 1624). *out
// null first; the pool's or the heap's 1025.
int emule_create_u8_tag(EMULE_TAG** out, const char* name, u8 value);
int emule_create_u16_tag(EMULE_TAG** out, const char* name, u16 value);
int emule_create_u32_tag(EMULE_TAG** out, const char* name, u32 value);
int emule_create_u64_tag(EMULE_TAG** out, const char* name, u64 value);
int emule_create_str_tag(EMULE_TAG** out, const char* name, const char* text);
// Frees the owned value (types 1, 2, 17-38) and returns the record to the pool; null is fine. 0.
int emule_destroy_tag(EMULE_TAG* tag);
// 1 for type 8, 3 and 2 respectively (a string of type 17-38 is not reported), else 0.
int emule_tag_is_u16(const EMULE_TAG* tag);
int emule_tag_is_u32(const EMULE_TAG* tag);
int emule_tag_is_str(const EMULE_TAG* tag);
// Name length + 3 + the value's size: type 2 → 2 + text length, 3 → 4, 8 → 2, 9 → 1, 11 → 8; any
// other type has no value this system writes (0).
u32 emule_tag_size(const EMULE_TAG* tag);
// Type, u16 name length, name and the value of types 2, 3, 8, 9 and 11; another type writes the
// head only and gives -1. 1424 when the room runs out.
int emule_tag_to_buffer(const EMULE_TAG* tag, char** cursor, i32* remaining);
// One tag of any accepted type into a new record (*out null first). -1 for a name over 5 bytes or
// a type outside 1, 2, 3, 4, 5, 8, 9, 11, 17-38; 1424 when the bytes run out; 1025. On failure
// nothing is kept.
int emule_tag_from_buffer(EMULE_TAG** out, char** cursor, i32* remaining);
