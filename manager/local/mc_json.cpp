// json-c behind the mc_json_ calls.

#include "manager/local/mc_json.h"

#include <json-c/json.h>
#include <math.h>
#include <stdio.h>

#include "platform/errors.h"

// Turns request text into json-c objects, reads typed values out of them and builds the arrays
// that replies are made of. Ownership follows json-c's references: parsing and the builders hand
// the caller one reference, the member and element accessors lend pointers that live no longer
// than their parent, and adding an element moves its reference into the array. The array and
// member accessors test the type first, because json-c expects the right type there.
int mc_json_parse(const char* text, MC_JSON** out) {
    *out = nullptr;
    if (text == nullptr) return MC_ERR_JSON;
    json_tokener_error error = json_tokener_success;
    // The verbose form tells the literal null (no object, no error) from text that does not parse.
    *out = json_tokener_parse_verbose(text, &error);
    if (error != json_tokener_success) {
        mc_json_release(*out);
        *out = nullptr;
        return MC_ERR_JSON;
    }
    return SUCCESS;
}

void mc_json_release(MC_JSON* object) {
    if (object != nullptr) json_object_put(object);
}

int mc_json_object_get_type(const MC_JSON* object) {
    switch (json_object_get_type(object)) {
    case json_type_boolean: return MC_JSON_BOOLEAN;
    case json_type_double: return MC_JSON_DOUBLE;
    case json_type_int: return MC_JSON_INT;
    case json_type_object: return MC_JSON_OBJECT;
    case json_type_array: return MC_JSON_ARRAY;
    case json_type_string: return MC_JSON_STRING;
    default: return MC_JSON_NULL;
    }
}

int mc_json_obj_get_head_key_and_value(MC_JSON* object, const char** key, MC_JSON** value) {
    if (!json_object_is_type(object, json_type_object)) return MC_ERR_NOT_AN_OBJECT;
    // json-c keeps members in the order they were added, so for {"7":[],"8":[]} the head is "7"
    // and the rest is ignored.
    lh_table* members = json_object_get_object(object);
    if (members == nullptr || members->head == nullptr) return MC_ERR_NOT_AN_OBJECT;
    *key = static_cast<const char*>(lh_entry_k(members->head));
    *value = static_cast<MC_JSON*>(lh_entry_v(members->head));
    return SUCCESS;
}

MC_JSON* mc_json_array_get_idx(MC_JSON* array, u32 index) {
    // json-c treats a null pointer as json_type_null, so a null array ends here as well.
    if (!json_object_is_type(array, json_type_array)) return nullptr;
    if (index >= json_object_array_length(array)) return nullptr;
    return json_object_array_get_idx(array, index);
}

u32 mc_json_array_size(const MC_JSON* array) {
    if (!json_object_is_type(array, json_type_array)) return 0;
    return static_cast<u32>(json_object_array_length(array));
}

i32 mc_json_obj_get_int(MC_JSON* object) {
    // Null and arrays read as 0, so a caller that must tell a missing number from 0 has to check
    // the type first.
    return json_object_get_int(object);
}

int mc_json_obj_get_int64(MC_JSON* object, u64* out) {
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (json_object_is_type(object, json_type_int)) {
        // The signed read serves only to find negatives. A value above the signed range, such as
        // 18446744073709551615, saturates to a positive number here, passes, and is then read
        // exactly as unsigned.
        if (json_object_get_int64(object) < 0) return MC_ERR_BAD_ARGUMENT;
        *out = json_object_get_uint64(object);
        return SUCCESS;
    }
    if (!json_object_is_type(object, json_type_double)) return MC_ERR_BAD_ARGUMENT;
    // A double outside 0..2^64 has no u64 value; converting it anyway is undefined.
    const double value = json_object_get_double(object);
    // The upper test is >= because 2^64 is itself a double but has no u64 value. Fractions are cut
    // by the conversion below: 1.9 gives 1.
    if (!isfinite(value) || value < 0 || value >= kTwoTo64) return MC_ERR_BAD_ARGUMENT;
    *out = static_cast<u64>(value);
    return SUCCESS;
}

const char* mc_json_obj_get_string(MC_JSON* object) {
    return json_object_get_string(object);
}

u32 mc_json_obj_get_string_len(MC_JSON* object) {
    if (json_object_get_type(object) != json_type_string) return 0;
    return static_cast<u32>(json_object_get_string_len(object));
}

const char* mc_json_object_to_string(MC_JSON* object) {
    return json_object_to_json_string(object);
}

int mc_json_object_new_array(MC_JSON** out) {
    *out = json_object_new_array();
    return *out != nullptr ? static_cast<int>(SUCCESS) : static_cast<int>(MC_ERR_JSON);
}

int mc_json_object_new_string(const char* text, MC_JSON** out) {
    *out = json_object_new_string(text != nullptr ? text : "");
    return *out != nullptr ? static_cast<int>(SUCCESS) : static_cast<int>(MC_ERR_JSON);
}

int mc_json_object_new_int(i32 value, MC_JSON** out) {
    *out = json_object_new_int(value);
    return *out != nullptr ? static_cast<int>(SUCCESS) : static_cast<int>(MC_ERR_JSON);
}

// Above 2^53 neighbouring integers share a double: 9007199254740993 goes out as 9007199254740992.
int mc_json_object_new_int64(u64 value, MC_JSON** out) {
    *out = json_object_new_double(static_cast<double>(value));
    return *out != nullptr ? static_cast<int>(SUCCESS) : static_cast<int>(MC_ERR_JSON);
}

int mc_json_array_add(MC_JSON* array, MC_JSON* element) {
    // json-c takes the element over only when the append succeeds, so the failure path must drop
    // it. Callers therefore never release an element after this call, whatever it returns.
    if (array == nullptr || element == nullptr || json_object_array_add(array, element) != 0) {
        mc_json_release(element);
        return MC_ERR_JSON;
    }
    return SUCCESS;
}

int mc_json_array_add_int(MC_JSON* array, i32 value) {
    MC_JSON* element = nullptr;
    const int ret = mc_json_object_new_int(value, &element);
    return ret != SUCCESS ? ret : mc_json_array_add(array, element);
}

int mc_json_array_add_string(MC_JSON* array, const char* text) {
    MC_JSON* element = nullptr;
    const int ret = mc_json_object_new_string(text, &element);
    return ret != SUCCESS ? ret : mc_json_array_add(array, element);
}

int mc_json_array_add_int64(MC_JSON* array, u64 value) {
    // The largest value, 18446744073709551615, has exactly 20 digits; the extra byte holds the
    // terminator.
    char digits[MC_INT64_DIGITS + 1];
    snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    return mc_json_array_add_string(array, digits);
}
