// eMule tags and tag lists: creation from the tag pool, the byte format in both directions and the
// name-ordered SET behind a list. Engine thread only.

#include "engine/emule/emule_tag.h"

#include <string.h>

#include "engine/emule/emule_memory_slab.h"
#include "platform/bytebuffer.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

enum : u32 {
    kMaxTextLength = 0xFFFF,  // a string's length is a u16 on the wire
    kMaxU8Count = 0xFF,
};

// A short string has no length field, because the type itself carries it. Type 17 stands for one
// byte and type 38 for 22.
bool is_short_string(u8 type) { return type >= EMULE_TAG_TYPE_STR1 && type <= EMULE_TAG_TYPE_STR22; }
// Names the types whose union member is a heap pointer. It has to agree with what read_value and
// emule_create_str_tag allocate: a type missing here would leak its block, and a numeric type
// added here would have its number freed as a pointer.
bool owns_value(u8 type) {
    return type == EMULE_TAG_TYPE_HASH || type == EMULE_TAG_TYPE_STRING || is_short_string(type);
}

int new_tag(EMULE_TAG** out, const char* name, u8 type);
int read_bytes_value(char** cursor, i32* remaining, u32 length, char** out);
int read_value(EMULE_TAG* tag, char** cursor, i32* remaining);
int write_value(const EMULE_TAG* tag, char** cursor, i32* remaining);

}  // namespace

// ---- lists ----

int emule_tag_list_init(EMULE_TAG_LIST* list) {
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    list->count_type = EMULE_TAG_COUNT_U32;
    set_init(&list->tags, emule_tag_comparator);
    return SUCCESS;
}

int emule_tag_list_set_count_type(EMULE_TAG_LIST* list, u32 count_type) {
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    // The value is stored unchecked. emule_tag_list_to_buffer treats everything other than the U8
    // and U32 settings as no count.
    list->count_type = count_type;
    return SUCCESS;
}

int emule_tag_list_add(EMULE_TAG_LIST* list, EMULE_TAG* tag) {
    if (list == nullptr || tag == nullptr) return ERR_INVALID_ARGUMENT;
    return set_insert_node(&list->tags, tag);
}

EMULE_TAG* emule_tag_list_get(EMULE_TAG_LIST* list, const char* name) {
    if (list == nullptr || name == nullptr) return nullptr;
    EMULE_TAG key = {};
    // The key starts zeroed and its name has six bytes, so copying at most five always leaves a
    // terminator for the comparator. A longer name is therefore looked up by its first five bytes.
    strncpy(key.name, name, EMULE_TAG_NAME_MAX);
    void* found = nullptr;
    set_find_node(&list->tags, &key, &found);
    return static_cast<EMULE_TAG*>(found);
}

u32 emule_tag_list_count(const EMULE_TAG_LIST* list) { return list == nullptr ? 0 : list->tags.size; }

u32 emule_tag_list_size(const EMULE_TAG_LIST* list) {
    if (list == nullptr || list->tags.size == 0) return 0;
    u32 size = 4;
    // The cast is there only to walk the set, and nothing is changed. The walk starts at the node
    // left of the end sentinel, which is the lowest name, and stops on reaching the sentinel
    // again.
    auto* tags = const_cast<SET*>(&list->tags);
    for (SET_NODE* n = tags->end.left; n != &tags->end; n = successor(tags, n))
        size += emule_tag_size(static_cast<EMULE_TAG*>(n->element));
    return size;
}

int emule_tag_list_to_buffer(EMULE_TAG_LIST* list, char** cursor, i32* remaining) {
    if (list == nullptr || cursor == nullptr || remaining == nullptr) return ERR_INVALID_ARGUMENT;
    int ret = SUCCESS;
    if (list->count_type == EMULE_TAG_COUNT_U8) {
        // Tested before anything is written, so an oversized list leaves the buffer and cursor as
        // they were.
        if (list->tags.size > kMaxU8Count) return -1;
        ret = yb_set_int8(cursor, remaining, static_cast<char>(list->tags.size));
    } else if (list->count_type == EMULE_TAG_COUNT_U32) {
        ret = yb_set_int32_to_lt(cursor, remaining, static_cast<i32>(list->tags.size));
    }
    // With no count to write, ret is still SUCCESS and the tags come first in the buffer. A
    // failing tag ends the loop through ret, and the tags written before it stay in the buffer.
    for (SET_NODE* n = list->tags.end.left; ret == SUCCESS && n != &list->tags.end; n = successor(&list->tags, n))
        ret = emule_tag_to_buffer(static_cast<EMULE_TAG*>(n->element), cursor, remaining);
    return ret;
}

int emule_tag_list_from_buffer(EMULE_TAG_LIST* list, char** cursor, i32* remaining) {
    if (list == nullptr || cursor == nullptr || remaining == nullptr) return ERR_INVALID_ARGUMENT;
    i32 count = 0;
    // The count is read as four bytes whatever the list's count_type is, so a list written with a
    // one-byte count or none cannot be read back here.
    int ret = yb_get_int32_from_lt(cursor, remaining, &count);
    if (ret != SUCCESS) return ret;
    // Every tag takes at least four bytes, so a count beyond what is left ends in a short read
    // after at most remaining / 4 tags: the loop is bounded by the bytes, not by the count.
    for (u32 i = 0; i < static_cast<u32>(count); ++i) {
        EMULE_TAG* tag = nullptr;
        ret = emule_tag_from_buffer(&tag, cursor, remaining);
        if (ret != SUCCESS) return ret;
        ret = emule_tag_list_add(list, tag);
        // The list takes ownership only when the add succeeds, so a refused tag is destroyed here,
        // whatever the reason. A duplicate name then lets the loop go on, while other errors end
        // it.
        if (ret != SUCCESS) emule_destroy_tag(tag);
        if (ret != SUCCESS && ret != ERR_ELEMENT_EXISTS) return ret;
    }
    // Holds the last add's result, or the count read's SUCCESS when the count is 0. Names a, b, a
    // give ERR_ELEMENT_EXISTS, while a, a, b give SUCCESS although a duplicate was dropped there
    // too.
    return ret;
}

int emule_tag_list_uninit(EMULE_TAG_LIST* list, int destroy) {
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    if (destroy != 0) {
        // Only the tags are freed in this walk. The set's nodes stay until set_clear, so successor
        // can still step on from a node whose tag is gone.
        for (SET_NODE* n = list->tags.end.left; n != &list->tags.end; n = successor(&list->tags, n))
            emule_destroy_tag(static_cast<EMULE_TAG*>(n->element));
    }
    set_clear(&list->tags);
    // Leaves an empty list that can be filled again without another init. count_type keeps its
    // setting.
    set_init(&list->tags, emule_tag_comparator);
    return SUCCESS;
}

int emule_tag_comparator(void* a, void* b) {
    // Both names must be terminated, since strcmp runs to the zero byte.
    return strcmp(static_cast<EMULE_TAG*>(a)->name, static_cast<EMULE_TAG*>(b)->name);
}

// ---- tags ----

int emule_create_u8_tag(EMULE_TAG** out, const char* name, u8 value) {
    int ret = new_tag(out, name, EMULE_TAG_TYPE_U8);
    // out is dereferenced only after success, because new_tag is what rejects a null out.
    if (ret == SUCCESS) (*out)->value.u8_value = value;
    return ret;
}

int emule_create_u16_tag(EMULE_TAG** out, const char* name, u16 value) {
    int ret = new_tag(out, name, EMULE_TAG_TYPE_U16);
    if (ret == SUCCESS) (*out)->value.u16_value = value;
    return ret;
}

int emule_create_u32_tag(EMULE_TAG** out, const char* name, u32 value) {
    int ret = new_tag(out, name, EMULE_TAG_TYPE_U32);
    if (ret == SUCCESS) (*out)->value.u32_value = value;
    return ret;
}

int emule_create_u64_tag(EMULE_TAG** out, const char* name, u64 value) {
    int ret = new_tag(out, name, EMULE_TAG_TYPE_U64);
    if (ret == SUCCESS) (*out)->value.u64_value = value;
    return ret;
}

int emule_create_str_tag(EMULE_TAG** out, const char* name, const char* text) {
    // Done here as well as in new_tag, because a bad text returns before new_tag is reached.
    if (out != nullptr) *out = nullptr;
    if (text == nullptr || strlen(text) > kMaxTextLength) return ERR_INVALID_ARGUMENT;
    const u32 length = static_cast<u32>(strlen(text));
    int ret = new_tag(out, name, EMULE_TAG_TYPE_STRING);
    if (ret != SUCCESS) return ret;
    void* block = nullptr;
    ret = yb_malloc(length + 1, &block);
    if (ret != SUCCESS) {
        // The record goes straight back to the pool, not through emule_destroy_tag: its type
        // already says string, but no text block has been stored in it yet.
        emule_free_emule_tag_slip(*out);
        *out = nullptr;
        return yb_pass_up(ret);
    }
    // The terminator is copied too. emule_tag_size and write_value find the length again with
    // strlen.
    memcpy(block, text, length + 1);
    (*out)->value.text = static_cast<char*>(block);
    return SUCCESS;
}

int emule_destroy_tag(EMULE_TAG* tag) {
    if (tag == nullptr) return SUCCESS;
    // text and hash share the union, so freeing through text releases a hash block as well.
    if (owns_value(tag->type)) yb_free(tag->value.text);
    return emule_free_emule_tag_slip(tag);
}

int emule_tag_is_u16(const EMULE_TAG* tag) { return tag != nullptr && tag->type == EMULE_TAG_TYPE_U16 ? 1 : 0; }
int emule_tag_is_u32(const EMULE_TAG* tag) { return tag != nullptr && tag->type == EMULE_TAG_TYPE_U32 ? 1 : 0; }
int emule_tag_is_str(const EMULE_TAG* tag) { return tag != nullptr && tag->type == EMULE_TAG_TYPE_STRING ? 1 : 0; }

u32 emule_tag_size(const EMULE_TAG* tag) {
    if (tag == nullptr) return 0;
    u32 value = 0;
    // These sizes must match what write_value emits. A string tag named "a" with text "abc" takes
    // 1 + 3 + (2 + 3) = 9 bytes.
    switch (tag->type) {
        case EMULE_TAG_TYPE_STRING: value = 2 + static_cast<u32>(strlen(tag->value.text)); break;
        case EMULE_TAG_TYPE_U32: value = 4; break;
        case EMULE_TAG_TYPE_U16: value = 2; break;
        case EMULE_TAG_TYPE_U8: value = 1; break;
        case EMULE_TAG_TYPE_U64: value = 8; break;
        default: break;
    }
    return static_cast<u32>(strlen(tag->name)) + EMULE_TAG_HEAD_SIZE + value;
}

int emule_tag_to_buffer(const EMULE_TAG* tag, char** cursor, i32* remaining) {
    if (tag == nullptr || cursor == nullptr || remaining == nullptr) return ERR_INVALID_ARGUMENT;
    const u32 name_length = static_cast<u32>(strlen(tag->name));
    // A u16 tag with the one-byte name 0x01 and value 0x1234 is written as 08 01 00 01 34 12, six
    // bytes, the same as emule_tag_size gives.
    int ret = yb_set_int8(cursor, remaining, static_cast<char>(tag->type));
    if (ret == SUCCESS) ret = yb_set_int16_to_lt(cursor, remaining, static_cast<i16>(name_length));
    // An empty name can only come from emule_tag_from_buffer, as new_tag refuses it. It is written
    // as a zero length with no bytes after it.
    if (ret == SUCCESS && name_length > 0) ret = yb_set_bytes(cursor, remaining, tag->name, name_length);
    if (ret != SUCCESS) return ret;
    return write_value(tag, cursor, remaining);
}

int emule_tag_from_buffer(EMULE_TAG** out, char** cursor, i32* remaining) {
    if (out == nullptr || cursor == nullptr || remaining == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    EMULE_TAG* tag = nullptr;
    int ret = emule_get_emule_tag_slip(&tag);
    if (ret != SUCCESS) return ret;
    char type = 0;
    i16 name_length = 0;
    ret = yb_get_int8(cursor, remaining, &type);
    if (ret == SUCCESS) ret = yb_get_int16_from_lt(cursor, remaining, &name_length);
    // This must come before the name is copied into its six-byte array. The cast matters: a wire
    // length of 0xFFFF is -1 as i16 and would pass a signed comparison, but is 65535 here and is
    // refused.
    if (ret == SUCCESS && static_cast<u16>(name_length) > EMULE_TAG_NAME_MAX) ret = -1;
    if (ret == SUCCESS) ret = yb_get_bytes(cursor, remaining, tag->name, static_cast<u16>(name_length));
    if (ret == SUCCESS) {
        // read_value chooses the value's format from tag->type, so the type is set first.
        tag->type = static_cast<u8>(type);
        ret = read_value(tag, cursor, remaining);
    }
    if (ret != SUCCESS) {
        // read_value leaves no owned value behind on failure.
        emule_free_emule_tag_slip(tag);
        return ret;
    }
    *out = tag;
    return SUCCESS;
}

namespace {

int new_tag(EMULE_TAG** out, const char* name, u8 type) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (name == nullptr || name[0] == '\0' || strlen(name) > EMULE_TAG_NAME_MAX) return ERR_INVALID_ARGUMENT;
    EMULE_TAG* tag = nullptr;
    int ret = emule_get_emule_tag_slip(&tag);
    if (ret != SUCCESS) return ret;
    // Only the name's own bytes are copied, without the terminator. The zero after them has to be
    // in the record already when the pool hands it out.
    memcpy(tag->name, name, strlen(name));
    tag->type = type;
    *out = tag;
    return SUCCESS;
}

// length bytes from the cursor into a new terminated block; the bytes are checked before anything
// is allocated.
int read_bytes_value(char** cursor, i32* remaining, u32 length, char** out) {
    *out = nullptr;
    // The sign is tested first because a negative count cast to u32 would look like a huge one.
    // The callers pass at most 65535, so length + 1 cannot wrap.
    if (*remaining < 0 || static_cast<u32>(*remaining) < length) return ERR_BUFFER_TOO_SMALL;
    void* block = nullptr;
    int ret = yb_malloc(length + 1, &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* text = static_cast<char*>(block);
    ret = yb_get_bytes(cursor, remaining, text, length);
    if (ret != SUCCESS) {
        yb_free(text);
        return ret;
    }
    text[length] = '\0';
    *out = text;
    return SUCCESS;
}

int read_value(EMULE_TAG* tag, char** cursor, i32* remaining) {
    const u8 type = tag->type;
    if (type == EMULE_TAG_TYPE_STRING) {
        i16 length = 0;
        int ret = yb_get_int16_from_lt(cursor, remaining, &length);
        if (ret != SUCCESS) return ret;
        // The length is unsigned on the wire: 0x8000 arrives in the i16 as -32768, and the cast
        // restores 32768.
        return read_bytes_value(cursor, remaining, static_cast<u16>(length), &tag->value.text);
    }
    if (type == EMULE_TAG_TYPE_HASH)
        return read_bytes_value(cursor, remaining, EMULE_TAG_HASH_SIZE, reinterpret_cast<char**>(&tag->value.hash));
    // Type 20, for example, reads four bytes. The tag keeps its short type, so emule_tag_is_str
    // gives 0 for it.
    if (is_short_string(type)) return read_bytes_value(cursor, remaining, type - 16u, &tag->value.text);
    switch (type) {
        case EMULE_TAG_TYPE_U32:
        // A float is taken as raw bits through the same read as a u32, with no conversion.
        case EMULE_TAG_TYPE_FLOAT: {
            i32 v = 0;
            int ret = yb_get_int32_from_lt(cursor, remaining, &v);
            tag->value.u32_value = static_cast<u32>(v);
            return ret;
        }
        case EMULE_TAG_TYPE_BOOL:
        case EMULE_TAG_TYPE_U8: {
            char v = 0;
            int ret = yb_get_int8(cursor, remaining, &v);
            tag->value.u8_value = static_cast<u8>(v);
            return ret;
        }
        case EMULE_TAG_TYPE_U16: {
            i16 v = 0;
            int ret = yb_get_int16_from_lt(cursor, remaining, &v);
            tag->value.u16_value = static_cast<u16>(v);
            return ret;
        }
        case EMULE_TAG_TYPE_U64: {
            i64 v = 0;
            int ret = yb_get_int64_from_lt(cursor, remaining, &v);
            tag->value.u64_value = static_cast<u64>(v);
            return ret;
        }
        // The size of an unknown type's value is not known, so it cannot be skipped to reach the
        // next tag. The whole read has to end here.
        default: return -1;
    }
}

// Fewer types are written than read_value accepts, so a list read from a buffer with, say, a hash
// or a short string in it cannot be written out again in full. The tag's head is already in the
// buffer when this returns -1.
int write_value(const EMULE_TAG* tag, char** cursor, i32* remaining) {
    switch (tag->type) {
        case EMULE_TAG_TYPE_STRING: {
            const size_t length = strlen(tag->value.text);
            if (length > kMaxTextLength) return -1;
            int ret = yb_set_int16_to_lt(cursor, remaining, static_cast<i16>(length));
            // An empty text is complete once its zero length is written.
            if (ret != SUCCESS || length == 0) return ret;
            return yb_set_bytes(cursor, remaining, tag->value.text, static_cast<u32>(length));
        }
        // The casts to signed types only fit the writers' parameters; the bits stay the same.
        case EMULE_TAG_TYPE_U32: return yb_set_int32_to_lt(cursor, remaining, static_cast<i32>(tag->value.u32_value));
        case EMULE_TAG_TYPE_U16: return yb_set_int16_to_lt(cursor, remaining, static_cast<i16>(tag->value.u16_value));
        case EMULE_TAG_TYPE_U8: return yb_set_int8(cursor, remaining, static_cast<char>(tag->value.u8_value));
        case EMULE_TAG_TYPE_U64: return yb_set_int64_to_lt(cursor, remaining, static_cast<i64>(tag->value.u64_value));
        default: return -1;  // only these five types are ever built here
    }
}

}  // namespace
