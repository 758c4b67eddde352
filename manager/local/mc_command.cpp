// The JSON command dispatcher, its table, command 16 and the argument and reply conventions.

#include "manager/local/mc_command.h"

#include <stdio.h>
#include <stdlib.h>
#include <limits.h>
#include <string.h>

#include <string>

#include "manager/core/mx_volumes.h"
#include "manager/local/mc_file_commands.h"
#include "manager/local/mc_query_commands.h"
#include "manager/local/mc_system_commands.h"
#include "manager/local/mc_task_commands.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/url_coding.h"

namespace {

// Turns a request such as {"5":[1]} into a handler call and a JSON array reply. The text is
// parsed, the first member's name selects a row of the table, and that member's value becomes the
// handler's positional arguments. Command 16 sends each of its elements through the same number
// lookup, so combined requests can nest. Handlers' replies made by the two mc_return functions end
// in write_text, while command 16 assembles its text directly in the caller's buffer. The size
// word works both ways: room on entry, needed size after a reply that did not fit.
constexpr char kCombineOpen[] = "[0";
constexpr char kCombineJoin[] = ", ";
constexpr u32 kCombinePart = 2;  // "[0", ", " and "]" with the terminator are two bytes each

// Indexed by command number. Empty rows answer 105474 like a number outside the table.
const MC_JSON_HANDLER g_json_interface[MC_COMMAND_COUNT] = {
    /* 0 */ mc_print_log,
    /* 1 */ mc_create_shop_task,
    /* 2 */ mc_start_task,
    /* 3 */ mc_stop_task,
    /* 4 */ mc_delete_task,
    /* 5 */ mc_get_task_info,
    /* 6 */ mc_get_system_info,
    /* 7 */ mc_get_default_download_path,
    /* 8 */ mc_set_default_volume,
    /* 9 */ mc_free_remote_control_bind,
    /* 10 */ mc_open_highspeed_channel,
    /* 11 */ mc_get_all_disk_volume,
    /* 12 */ mc_get_default_download_disk_available_space,
    /* 13 */ mc_set_auto_start_green_channel,
    /* 14 */ mc_get_auto_start_green_channel,
    /* 15 */ mc_get_all_task_id_and_group_id,
    /* 16 */ mc_combine_call,
    /* 17 */ mc_is_file_exist,
    /* 18 */ mc_is_dir_exist,
    /* 19 */ mc_get_dir_files,
    /* 20 */ mc_delete_item,
    /* 21 */ mc_is_item_downloading,
    /* 22 */ mc_get_bt_seed_info,
    /* 23 */ mc_create_url_task,
    /* 24 */ mc_box_login,
    /* 25 */ mc_box_unlogin,
    /* 26 */ mc_get_system_info_ex,
    /* 27 */ mc_set_speed_limit,
    /* 28 */ mc_get_speed_limit,
    /* 29 */ mc_create_magnet_task,
    /* 30 */ mc_create_emule_task,
    /* 31 */ mc_create_tcid_task,
    /* 32 */ mc_create_bt_task,
    /* 33 */ mc_get_cid,
    /* 34 */ mc_get_subtitle_file,
    /* 35 */ mc_is_subtitle_downloaded,
    /* 36 */ mc_set_max_running_task_num,
    /* 37 */ mc_get_max_running_task_num,
    /* 38 */ mc_get_version_info,
    /* 39 */ mc_get_vod_url,
    /* 40 */ mc_get_subtitle_candidate_cmd,
    /* 41 */ mc_down_subtitle_cmd,
    /* 42 */ mc_get_task_list,
    /* 43 */ mc_get_total_downinfo,
    /* 44 */ mc_set_plan_speed_limit,
    /* 45 */ mc_get_plan_speed_limit,
    /* 46 */ mc_test,
    /* 47 */ mc_get_used_partition_info,
};

int write_text(const char* text, u32 length, char* reply, u32* size);

}  // namespace

// ---- dispatch ----

int mc_json_call_v2(const char* request, char* reply, u32* size) {
    MC_JSON* parsed = nullptr;
    int ret = mc_json_parse(request, &parsed);
    if (ret != SUCCESS) return ret;
    const char* number = nullptr;
    MC_JSON* args = nullptr;
    ret = mc_json_obj_get_head_key_and_value(parsed, &number, &args);
    if (ret == SUCCESS) ret = mc_call_json_func(number, args, reply, size);
    // The handler still reads number and args, which were taken from this tree, so the release has
    // to wait until the call is over; it runs on the failure path too.
    mc_json_release(parsed);
    return ret;
}

int mc_call_json_func(const char* number, MC_JSON* args, char* reply, u32* size) {
    if (number == nullptr) return MC_ERR_NO_COMMAND;
    const long value = strtol(number, nullptr, 10);
    // The range is tested on the long, before narrowing: with a 64-bit long, "4294967297" would
    // become 1 as an i32 and run command 1. A number too big for a long is pinned by strtol to its
    // limit and refused here as well.
    if (value < 0 || value >= MC_COMMAND_COUNT) return MC_ERR_NO_COMMAND;
    const MC_JSON_HANDLER handler = mc_command_handler(static_cast<i32>(value));
    if (handler == nullptr) return MC_ERR_NO_COMMAND;
    // Comes after the lookup, so {"99":5} returns an error with no reply text, while {"5":5}
    // counts as a command that ran and gets a written error reply.
    if (mc_json_object_get_type(args) != MC_JSON_ARRAY) return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    return handler(args, reply, size);
}

MC_JSON_HANDLER mc_command_handler(i32 number) {
    // Repeated here because the function is public and takes any i32; the index below must stay
    // inside the table.
    if (number < 0 || number >= MC_COMMAND_COUNT) return nullptr;
    return g_json_interface[number];
}

// ---- command 16 ----

int mc_combine_call(MC_JSON* args, char* reply, u32* size) {
    const u32 room = *size;
    u32 used = 0;            // bytes of reply text written while everything fits
    u32 needed = kCombinePart;
    // A nested command 16 that is run only for its size arrives with a null reply and room 0; this
    // test keeps it from touching the buffer.
    bool fits = room >= kCombinePart;
    if (fits) {
        memcpy(reply, kCombineOpen, kCombinePart);
        used = kCombinePart;
    }
    const u32 count = mc_json_array_size(args);
    for (u32 i = 0; i < count; ++i) {
        const char* number = nullptr;
        MC_JSON* sub_args = nullptr;
        if (mc_json_obj_get_head_key_and_value(mc_json_array_get_idx(args, i), &number, &sub_args) != SUCCESS) {
            // *size still holds the full room, so the error text is written from the start of the
            // buffer over the partial reply. Requests before this one have already run and keep
            // their effects.
            return mc_return_json_result(MC_ERR_NOT_AN_OBJECT, reply, size);
        }
        if (fits && room - used < kCombinePart) fits = false;
        // Once something did not fit, the rest runs with no room and only its size is counted.
        char* sub_reply = fits ? reply + used + kCombinePart : nullptr;
        // The sub-reply is written two bytes ahead, leaving a gap for the separator. With room 64
        // and used 2 it starts at offset 4 and has 60 bytes. The test above keeps this subtraction
        // from wrapping.
        u32 sub_size = fits ? room - used - kCombinePart : 0;
        const int ret = mc_call_json_func(number, sub_args, sub_reply, &sub_size);
        if (ret == MC_ERR_REPLY_TOO_SMALL) {
            fits = false;
            // The size asked for includes the sub-reply's own terminator: "[0]" asks for 4, not 3.
            // The total can therefore exceed the exact need by one byte for each request counted
            // this way.
            needed += kCombinePart + sub_size;
        } else if (ret != SUCCESS) {
            return mc_return_json_result(ret, reply, size);
        } else if (sub_reply != nullptr) {
            const u32 length = static_cast<u32>(strlen(sub_reply));
            // Fills the gap only now that a reply stands behind it; just the two characters are
            // copied, since a terminator would overwrite the reply's first byte.
            memcpy(reply + used, kCombineJoin, kCombinePart);
            used += kCombinePart + length;
            needed += kCombinePart + length;
        }
    }
    // Room for "]" and the terminator. Two replies of "[0]" give "[0, [0], [0]]", 13 characters,
    // and needed is 2 + 5 + 5 + 2 = 14.
    needed += kCombinePart;
    if (!fits || room - used < kCombinePart) {
        *size = needed;
        return MC_ERR_REPLY_TOO_SMALL;
    }
    reply[used] = ']';
    // At least one byte is left after the bracket, so this also writes the terminator.
    memset(reply + used + 1, 0, room - used - 1);
    return SUCCESS;
}

// ---- replies ----

int mc_return_json_obj(MC_JSON* array, char* reply, u32* size) {
    const char* text = mc_json_object_to_string(array);
    const int ret = text != nullptr ? write_text(text, static_cast<u32>(strlen(text)), reply, size)
                                    : mc_return_json_result(MC_ERR_JSON, reply, size);
    // json-c keeps the text with its object, so the array may go only after write_text has copied
    // it.
    mc_json_release(array);
    return ret;
}

int mc_return_json_result(int code, char* reply, u32* size) {
    char text[MC_RESULT_TEXT_SIZE];
    // The longest text is "[-2147483648]", 13 characters, so the buffer cannot cut it.
    const int length = snprintf(text, sizeof text, "[%d]", code);
    return write_text(text, static_cast<u32>(length), reply, size);
}

int mc_reply_array(MC_JSON** out) {
    int ret = mc_json_object_new_array(out);
    if (ret != SUCCESS) return ret;
    ret = mc_json_array_add_int(*out, 0);
    if (ret != SUCCESS) {
        // The pointer is cleared along with the release because a holder such as McReply releases
        // its array again in its destructor.
        mc_json_release(*out);
        *out = nullptr;
    }
    return ret;
}

// ---- arguments ----

int mc_arg_int(MC_JSON* args, u32 index, i32* out) {
    MC_JSON* element = mc_json_array_get_idx(args, index);
    if (mc_json_object_get_type(element) != MC_JSON_INT) return MC_ERR_BAD_ARGUMENT;
    *out = mc_json_obj_get_int(element);
    return SUCCESS;
}

int mc_arg_string(MC_JSON* args, u32 index, const char** out) {
    MC_JSON* element = mc_json_array_get_idx(args, index);
    if (mc_json_object_get_type(element) != MC_JSON_STRING) return MC_ERR_BAD_ARGUMENT;
    const char* text = mc_json_obj_get_string(element);
    // A "\u0000" would cut the text: what follows it would be dropped unseen.
    if (strlen(text) != mc_json_obj_get_string_len(element)) return MC_ERR_BAD_ARGUMENT;
    *out = text;
    return SUCCESS;
}

// Each escape turns three characters into one, which predicts the decoded length: "a%20b" has 5
// characters and one escape, so 3 are expected. "a%00b" also predicts 3, but strlen stops at 1 and
// the text is refused.
int mc_decode_text(const char* text, char* out, u32 size) {
    const int escapes = url_object_decode_ex(text, out, size);
    if (escapes < 0) return MC_ERR_BAD_ARGUMENT;
    // A decoded %00 would cut the text in the same way.
    if (strlen(out) != strlen(text) - 2 * static_cast<size_t>(escapes)) {
        out[0] = '\0';
        return MC_ERR_BAD_ARGUMENT;
    }
    return SUCCESS;
}

int mc_arg_decoded_text(MC_JSON* args, u32 index, char* out, u32 size) {
    const char* text = nullptr;
    const int ret = mc_arg_string(args, index, &text);
    if (ret != SUCCESS) return ret;
    return mc_decode_text(text, out, size);
}

int mc_arg_file_name(MC_JSON* args, u32 index, char* out, u32 size) {
    const int ret = mc_arg_decoded_text(args, index, out, size);
    if (ret != SUCCESS) return ret;
    // Checked on the decoded name, so a "%2F" is seen as the slash it stands for.
    if (mx_is_safe_file_name(out, static_cast<u32>(strlen(out))) == 0) {
        out[0] = '\0';
        return MC_ERR_BAD_ARGUMENT;
    }
    return SUCCESS;
}

int mc_resolve_path(char* path, u32 size) {
    if (mx_resolve_path(path, size) != SUCCESS) return MC_ERR_BAD_ARGUMENT;
    return SUCCESS;
}

int mc_arg_path(MC_JSON* args, u32 index, char* out, u32 size) {
    // Refused before anything is decoded, so out is left as it was.
    if (size < MX_DISK_PATH_ROOM) return MC_ERR_BAD_ARGUMENT;
    const int ret = mc_arg_decoded_text(args, index, out, size);
    if (ret != SUCCESS) return ret;
    // Resolving follows decoding so that confinement judges the real characters: "%2E%2E" arrives
    // as "..".
    return mc_resolve_path(out, size);
}

namespace {

// The size rule: the text and its terminator, the rest of the buffer zeroed; else the needed size.
int write_text(const char* text, u32 length, char* reply, u32* size) {
    if (reply == nullptr || length + 1 > *size) {
        *size = length + 1;
        return MC_ERR_REPLY_TOO_SMALL;
    }
    memcpy(reply, text, length);
    // *size is at least length + 1 here, so the fill always covers the terminator.
    memset(reply + length, 0, *size - length);
    return SUCCESS;
}

}  // namespace
