// The thin layer over json-c through which the command sets read and build JSON: parsing, the
// accessors of objects, arrays, numbers and texts, and the builders of reply arrays. Nothing else
// in the manager touches json-c. Objects never leave the call that made them; manager thread only
// (json-c itself keeps no shared state here).
#pragma once

#include "platform/types.h"

struct json_object;
typedef struct json_object MC_JSON;

enum {
    MC_ERR_NO_COMMAND = 105474,       // no such command (number outside 0..47, or not built)
    MC_ERR_JSON = 105475,             // the text does not parse, or json-c cannot make an object
    MC_ERR_REPLY_TOO_SMALL = 105476,  // the reply does not fit; the needed size is written back
    MC_ERR_BAD_ARGUMENT = 105477,     // an argument is missing, of the wrong type or unusable
    MC_ERR_NOT_AN_OBJECT = -1,        // the request is not an object with at least one member

    MC_INT64_DIGITS = 20,             // an unsigned 64-bit value as decimal text
};

// json-c's types, as mc_json_object_get_type answers them.
enum MC_JSON_TYPE {
    MC_JSON_NULL = 0,
    MC_JSON_BOOLEAN = 1,
    MC_JSON_DOUBLE = 2,
    MC_JSON_INT = 3,
    MC_JSON_OBJECT = 4,
    MC_JSON_ARRAY = 5,
    MC_JSON_STRING = 6,
};

// Parses text (terminated) into *out, which the caller releases. 0; 105475 when it does not parse.
// The literal null parses: *out is then null.
int mc_json_parse(const char* text, MC_JSON** out);
// Drops an object and everything it owns; nothing for null.
void mc_json_release(MC_JSON* object);
// The type of an object (MC_JSON_TYPE); MC_JSON_NULL for null.
int mc_json_object_get_type(const MC_JSON* object);
// Name and value of the object's first member; both stay owned by the object. 0, or -1 when the
// value is no object or has no member.
int mc_json_obj_get_head_key_and_value(MC_JSON* object, const char** key, MC_JSON** value);
// Element i of an array (owned by it), null when i is past the end or the value is no array.
MC_JSON* mc_json_array_get_idx(MC_JSON* array, u32 index);
// Number of elements; 0 for anything but an array.
u32 mc_json_array_size(const MC_JSON* array);
// The value as a 32-bit integer (json-c's conversion: larger ints saturate).
i32 mc_json_obj_get_int(MC_JSON* object);
// A JSON number as an unsigned 64-bit value into *out: ints exactly, doubles converted. 0; 105477
// for a negative, not finite or too large number and for anything but a number (*out untouched).
int mc_json_obj_get_int64(MC_JSON* object, u64* out);
// The text of a string (for other types their JSON text); owned by the object.
const char* mc_json_obj_get_string(MC_JSON* object);
// The length of a string's text in bytes, a "\u0000" inside it counted (0 for other types).
u32 mc_json_obj_get_string_len(MC_JSON* object);
// The object's serialisation as json-c prints it ("[ 0, 3 ]", "/" written "\/"); owned by it.
const char* mc_json_object_to_string(MC_JSON* object);

// Builders. The new object belongs to the caller until it is added to an array, which then owns
// it. Each gives 0, or 105475 when json-c cannot make the object.
int mc_json_object_new_array(MC_JSON** out);
int mc_json_object_new_string(const char* text, MC_JSON** out);
int mc_json_object_new_int(i32 value, MC_JSON** out);
// A JSON double of the value (exact below 2^53). Replies send 64-bit values as strings instead.
int mc_json_object_new_int64(u64 value, MC_JSON** out);
// Appends element to array, which takes it over (also on failure, when it is released). 0 or 105475.
int mc_json_array_add(MC_JSON* array, MC_JSON* element);
// Append a new element: a 32-bit integer, a copy of a text, an unsigned 64-bit value as a decimal
// string (replies never carry 64-bit values as JSON numbers). 0 or 105475.
int mc_json_array_add_int(MC_JSON* array, i32 value);
int mc_json_array_add_string(MC_JSON* array, const char* text);
int mc_json_array_add_int64(MC_JSON* array, u64 value);
