// Bencode: the value tree of BitTorrent's encoding (unsigned integers, byte strings, lists and
// dictionaries), a parser over a memory buffer and the canonical writer. Used by the wire protocol,
// the magnet task, tracker replies and the DHT, all of which parse bytes from strangers: every
// length is checked against the data before anything is allocated, and nesting is bounded so that
// no input can exhaust the engine thread's stack. Engine thread only; the record pools are created
// by the BitTorrent module's start.
#pragma once

#include "platform/list.h"
#include "platform/map.h"
#include "platform/types.h"

enum BENCODE_KIND {
    BENCODE_KIND_INT = 0,
    BENCODE_KIND_STR = 1,
    BENCODE_KIND_LIST = 2,
    BENCODE_KIND_DICT = 3,
};

// Bencode's codes sit in the BitTorrent band (engine/bt/bt_errors.h), which owns the rest of it.
enum {
    BC_ERR_FORMAT = 15362,         // input not in bencode form, or cut short
    BC_ERR_PARSER_BUFFER = 15407,  // a parser buffer under 16 bytes
};

enum {
    BC_MIN_PARSER_BUFFER = 16,  // smallest buffer a parser takes
    BC_MAX_DEPTH = 64,          // lists and dictionaries open at once while parsing
    BC_SLAB_COUNT_HINT = 50,
};

struct BENCODE_OBJECT;
struct BENCODE_PARSER;

// The three operations every value carries, set when it is made.
//   from_str: parses this value at the parser's position (used by bc_parser_str).
//   to_str: writes the encoded value at the start of buf (size bytes) and its length to *written;
//     1424 when it does not fit (nothing is written past size); a child's error is returned.
//   uninit: frees the value and everything it owns; always 0.
typedef struct BENCODE_OPS {
    int (*from_str)(struct BENCODE_OBJECT* self, struct BENCODE_PARSER* parser);
    int (*to_str)(struct BENCODE_OBJECT* self, char* buf, u32 size, u32* written);
    int (*uninit)(struct BENCODE_OBJECT* self);
} BENCODE_OPS;

// Common head of every value; the kind's record follows it.
typedef struct BENCODE_OBJECT {
    u32 kind;  // BENCODE_KIND
    BENCODE_OPS ops;
    struct BENCODE_PARSER* parser;  // the parser that produced it; null for values built by code
} BENCODE_OBJECT;

typedef struct BENCODE_INT : BENCODE_OBJECT {
    u64 value;
    u32 encoded_len;  // bytes to_str writes: the digits of value and the two markers
} BENCODE_INT;

typedef struct BENCODE_STR : BENCODE_OBJECT {
    char* data;  // own copy of the bytes, always followed by a NUL that len does not count
    u32 len;
    u32 encoded_len;  // len + digits of len + 1
} BENCODE_STR;

typedef struct BENCODE_LIST : BENCODE_OBJECT {
    LIST items;  // BENCODE_OBJECT*, in input order; the list owns them
} BENCODE_LIST;

// Keys are string values ordered by their bytes as C strings; the dictionary owns keys and values.
typedef struct BENCODE_DICT : BENCODE_OBJECT {
    MAP map;
} BENCODE_DICT;

// A memory parser. Values do not own their parser, nor the parser its values.
typedef struct BENCODE_PARSER {
    const u8* buffer;
    u32 buffer_size;
    u32 loaded_end;  // data length: the parser never reads at or beyond it
    u32 consumed;    // bytes taken so far
    u32 offset;      // position of the next unread byte in buffer
    u32 depth;       // containers open at the position
} BENCODE_PARSER;

// The four record pools (integer, string, list, dictionary; a pool that exists is kept). On a
// failure the pools that exist are destroyed and the error returned (ERR_CODE_MINUS_ONE as -1).
int init_bc_slabs(void);
// Destroys the four pools; values already made stay valid and are freed as usual. Always 0.
int uninit_bc_slabs(void);

// A parser over the first data_len bytes of buffer (buffer_size bytes), from yb_malloc; the buffer
// stays the caller's and must outlive the parser. 15407 for a buffer under 16 bytes; 1624 for a
// null buffer or out, or data_len above buffer_size; 1025.
int bc_parser_create(const u8* buffer, u32 buffer_size, u32 data_len, BENCODE_PARSER** out);
// Parses the value at the parser's position into a new tree that the caller frees through its
// uninit operation; the next call continues behind it. 0 and the value, or an error and null:
// 15362 input not in bencode form (a string longer than the data left, a value cut short, a key
// that is not a string, nesting deeper than 64, a stray byte); 1624 a string length that is not all
// digits, or a null argument; 1025. A failed parse leaves nothing allocated.
int bc_parser_str(BENCODE_PARSER* parser, BENCODE_OBJECT** out);
// Bytes consumed so far (nothing written for a null parser or output).
int bc_parser_get_used_str_len(BENCODE_PARSER* parser, u32* out);
// Frees the parser (not its values); null is accepted. Always 0.
int bc_parser_destory(BENCODE_PARSER* parser);

u32 bc_get_type(const BENCODE_OBJECT* value);

// Values built by code; each is the caller's until it is put into a dictionary. 1025 leaves
// nothing allocated; 1624 for a null out (or bytes null with a length).
int bc_dict_create(BENCODE_OBJECT** out);
int bc_str_create_with_value(const char* bytes, u32 len, BENCODE_OBJECT** out);
int bc_int_create_with_value(u64 value, BENCODE_OBJECT** out);

// Copies key into a new string value and inserts the pair; the value becomes the dictionary's.
// 1274 when the key is present: nothing changes and the value stays the caller's. 1624 for a null
// argument or a dictionary that is not one; 1025.
int bc_dict_set_value(BENCODE_OBJECT* dict, const char* key, BENCODE_OBJECT* value);
// 0 and the value (still the dictionary's), or 0 and null when the key is absent; 1624 for a null
// dictionary, key or out, or a value that is not a dictionary.
int bc_dict_get_value(BENCODE_OBJECT* dict, const char* key, BENCODE_OBJECT** out);
// The dictionary's to_str: "d", each pair in key order, "e", the canonical form whatever the order
// of insertion or input.
int bc_dict_to_str(BENCODE_OBJECT* self, char* buf, u32 size, u32* written);

// The per-kind operations (see BENCODE_OPS).
int bc_int_from_str(BENCODE_OBJECT* self, BENCODE_PARSER* parser);
int bc_int_to_str(BENCODE_OBJECT* self, char* buf, u32 size, u32* written);
int bc_int_uninit(BENCODE_OBJECT* self);
int bc_str_from_str(BENCODE_OBJECT* self, BENCODE_PARSER* parser);
int bc_str_to_str(BENCODE_OBJECT* self, char* buf, u32 size, u32* written);
int bc_str_uninit(BENCODE_OBJECT* self);
int bc_list_from_str(BENCODE_OBJECT* self, BENCODE_PARSER* parser);
int bc_list_to_str(BENCODE_OBJECT* self, char* buf, u32 size, u32* written);
int bc_list_uninit(BENCODE_OBJECT* self);
int bc_dict_from_str(BENCODE_OBJECT* self, BENCODE_PARSER* parser);
int bc_dict_uninit(BENCODE_OBJECT* self);

// Key order of dictionaries: strcmp of the keys' bytes.
int bc_map_compare_fun(void* a, void* b);

// ---- helpers for the protocols that read and write bencoded messages ----

// A value tree owned by the holder and freed with it.
class BencodeTree {
public:
    BencodeTree() = default;
    ~BencodeTree() { reset(); }
    BencodeTree(const BencodeTree&) = delete;
    BencodeTree& operator=(const BencodeTree&) = delete;
    BENCODE_OBJECT** out() { return &value_; }
    BENCODE_OBJECT* get() const { return value_; }
    // Hands the tree over; the holder is empty afterwards.
    BENCODE_OBJECT* release() {
        BENCODE_OBJECT* value = value_;
        value_ = nullptr;
        return value;
    }
    void reset() {
        if (value_ != nullptr) value_->ops.uninit(value_);
        value_ = nullptr;
    }

private:
    BENCODE_OBJECT* value_ = nullptr;
};

// Parses the one value at the start of data (len bytes, which are both the parser's buffer and its
// data) into tree, kept only when it is a dictionary; *used (may be null) the bytes it took. 0;
// 15362 for a value that is not a dictionary; the parser's errors (15407 for data under 16 bytes).
int bc_parse_dict(const u8* data, u32 len, BencodeTree* tree, u32* used);
// The dictionary's value under key when it is of the given BENCODE_KIND; null when the key is
// absent, holds another kind, or dict is not a dictionary. The value stays the dictionary's.
BENCODE_OBJECT* bc_dict_find(BENCODE_OBJECT* dict, const char* key, u32 kind);
// Puts a new integer or string value under key, or hands the child tree to the dictionary. 0, or
// bc_dict_set_value's and the creators' errors (the child stays the holder's then).
int bc_dict_set_int(BENCODE_OBJECT* dict, const char* key, u64 value);
int bc_dict_set_str(BENCODE_OBJECT* dict, const char* key, const char* bytes, u32 len);
int bc_dict_set_tree(BENCODE_OBJECT* dict, const char* key, BencodeTree* child);
