// The task creation and control commands.

#include "manager/local/mc_task_commands.h"

#include <string.h>

#include <vector>

#include "manager/cloud/rc_quillon_url.h"
#include "manager/core/mx_volumes.h"
#include "manager/core/task_create.h"
#include "manager/core/task_ops.h"
#include "manager/core/task_record.h"
#include "manager/local/mc_command.h"
#include "platform/errors.h"

namespace {

// Where each shared argument sits in a creation command.
struct Layout {
    // Indexes into the command's argument array. The constants below fill them by position, so the
    // order of these fields matters: {0, 1, 4, 5, 6} puts the check flag at 4 and the user data at
    // 6.
    u32 dir, name, check, paused, user_data;
};
constexpr Layout kLinkLayout = {0, 1, 4, 5, 6};   // 23, 29, 30: the link at 2, the referrer at 3
constexpr Layout kOtherLayout = {0, 1, 2, 3, 4};  // 31, 32

// The texts of one creation, alive until the task list has taken its copies.
struct Texts {
    // The creation parameters point straight into these buffers. A buffer must not be resized once
    // its address has been handed out, and the object has to outlive the create call.
    std::vector<char> dir = std::vector<char>(MX_DISK_PATH_ROOM);
    std::vector<char> name = std::vector<char>(MC_NAME_TEXT_SIZE);
    std::vector<char> link = std::vector<char>(MC_LINK_TEXT_SIZE);
    std::vector<char> ref = std::vector<char>(MC_LINK_TEXT_SIZE);
    // Left empty here; read_shared sizes it from the argument, since user data has no fixed room.
    std::vector<char> user_data;
};

// False for an argument that is missing or not a string, too. The caller then goes on to the real
// reader, which reports the error.
bool is_empty_string(MC_JSON* args, u32 index) {
    const char* text = nullptr;
    return mc_arg_string(args, index, &text) == SUCCESS && text[0] == '\0';
}

// A folder: empty for none (the task list's default), else decoded, mapped and confined.
int read_dir(MC_JSON* args, u32 index, u32 limit, std::vector<char>* out, const char** dir, u32* len) {
    const char* text = nullptr;
    int ret = mc_arg_string(args, index, &text);
    if (ret != SUCCESS) return ret;
    // Returns without touching the outputs, so the zeroed parameters keep a null folder of length
    // 0.
    if (text[0] == '\0') return SUCCESS;
    // Grows the buffer only when it is smaller than the decoding limit, because the decoder is
    // told it may fill limit bytes.
    if (out->size() < limit) out->resize(limit);
    ret = mc_arg_decoded_text(args, index, out->data(), limit);
    // Resolving rewrites the path in place and may lengthen it, so the buffer gets the full path
    // room first. Both resizes come before the address is stored in *dir, as a resize can move the
    // storage.
    if (ret == SUCCESS && out->size() < MX_DISK_PATH_ROOM) out->resize(MX_DISK_PATH_ROOM);
    if (ret == SUCCESS) ret = mc_resolve_path(out->data(), static_cast<u32>(out->size()));
    if (ret != SUCCESS) return MC_ERR_BAD_ARGUMENT;
    *dir = out->data();
    *len = static_cast<u32>(strlen(out->data()));
    return SUCCESS;
}

// A file name: empty for none (derived by the task list), else decoded and checked.
int read_name(MC_JSON* args, u32 index, std::vector<char>* out, const char** name, u32* len) {
    // An empty name leaves the caller's null pointer and zero length as they were.
    if (is_empty_string(args, index)) return SUCCESS;
    const int ret = mc_arg_file_name(args, index, out->data(), static_cast<u32>(out->size()));
    if (ret != SUCCESS) return ret;
    *name = out->data();
    *len = static_cast<u32>(strlen(out->data()));
    return SUCCESS;
}

// A text that may be empty for none, decoded into out.
int read_optional_text(MC_JSON* args, u32 index, std::vector<char>* out, const char** text, u32* len) {
    // Lets "not given" stay apart from "given but unreadable": the first succeeds with the outputs
    // unchanged, the second returns the decoder's code.
    if (is_empty_string(args, index)) return SUCCESS;
    const int ret = mc_arg_decoded_text(args, index, out->data(), static_cast<u32>(out->size()));
    if (ret != SUCCESS) return ret;
    *text = out->data();
    *len = static_cast<u32>(strlen(out->data()));
    return SUCCESS;
}

// Folder, name, check flag, create paused and user data at their places.
int read_shared(MC_JSON* args, const Layout& at, Texts* texts, DT_CREATE_PARAM* param) {
    // Runs as a chain in which the first failure skips the remaining reads. On success param
    // points into texts, so both must stay alive together until the task is created.
    int ret = read_dir(args, at.dir, MC_DIR_TEXT_SIZE, &texts->dir, &param->dir, &param->dir_len);
    if (ret == SUCCESS) ret = read_name(args, at.name, &texts->name, &param->file_name, &param->file_name_len);
    i32 check = 0;
    i32 paused = 0;
    if (ret == SUCCESS) ret = mc_arg_int(args, at.check, &check);
    if (ret == SUCCESS) ret = mc_arg_int(args, at.paused, &paused);
    const char* data = nullptr;
    if (ret == SUCCESS) ret = mc_arg_string(args, at.user_data, &data);
    if (ret == SUCCESS && data[0] != '\0') {
        // Sized from the text as it arrived plus a terminator, so the room follows the argument
        // instead of a fixed limit.
        texts->user_data.assign(strlen(data) + 1, '\0');
        ret = mc_arg_decoded_text(args, at.user_data, texts->user_data.data(), static_cast<u32>(texts->user_data.size()));
        // Also set when decoding failed, which does no harm as the error return below keeps the
        // callers from using param.
        param->user_data = reinterpret_cast<const u8*>(texts->user_data.data());
        param->user_data_len = static_cast<u32>(strlen(texts->user_data.data()));
    }
    param->check_data = static_cast<u32>(check);
    // Any non-zero number counts as paused and becomes 1, while the check value above is passed on
    // unchanged.
    param->create_paused = paused != 0 ? 1 : 0;
    // Whatever went wrong, callers see one code for a bad argument.
    if (ret != SUCCESS) return MC_ERR_BAD_ARGUMENT;
    return SUCCESS;
}

// Hands the request to the task list with the flag word 0; [0, id] or [code].
int create(DT_CREATE_PARAM* param, u32* task_id) {
    // The task list takes its arguments as integers: the first slot holds the address of the
    // request, the second the address that receives the new id.
    MX_CALL_PARAM call{0, 0, {reinterpret_cast<uintptr_t>(param), reinterpret_cast<uintptr_t>(task_id), 0}};
    return dt_create_task(&call);
}

// Ids go out as signed 32-bit numbers. One above 2147483647 appears negative, and the commands
// that take ids cast it back to the same unsigned value.
int answer_id(u32 task_id, char* reply, u32* size) {
    return McReply().add(static_cast<i32>(task_id)).write(reply, size);
}

// Commands 23, 29 and 30.
int create_from_link(MC_JSON* args, u32 type, bool unpack, char* reply, u32* size) {
    // Reads every argument, works out the real link and type, creates the task, and for a packed
    // link records the original on the new task. The type passed in is final unless unpack is set
    // and the link turns out to be packed.
    Texts texts;
    DT_CREATE_PARAM param{};
    if (read_shared(args, kLinkLayout, &texts, &param) != SUCCESS ||
        mc_arg_decoded_text(args, 2, texts.link.data(), MC_LINK_TEXT_SIZE) != SUCCESS ||
        read_optional_text(args, 3, &texts.ref, &param.ref_url, &param.ref_url_len) != SUCCESS) {
        return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    }
    const u32 link_len = static_cast<u32>(strlen(texts.link.data()));
    // Declared outside the branch below because param.url may point into it until the task has
    // been created.
    std::vector<char> inner(MC_LINK_TEXT_SIZE);
    const bool packed = unpack && rc_is_quillon_url(texts.link.data(), link_len) == 1;
    param.type = type;
    if (packed) {
        u32 inner_len = 0;
        int ret = rc_decode_quillon_url(texts.link.data(), link_len, inner.data(), MC_LINK_TEXT_SIZE, &inner_len);
        // The link inside the wrapper may be of another kind than the command's own, so its type
        // replaces the one set above.
        if (ret == SUCCESS) ret = rc_get_url_type(inner.data(), inner_len, &param.type);
        if (ret != SUCCESS) return mc_return_json_result(ret, reply, size);
        param.url = inner.data();
        param.url_len = inner_len;
    } else {
        param.url = texts.link.data();
        param.url_len = link_len;
    }
    u32 task_id = 0;
    int ret = create(&param, &task_id);
    if (ret != SUCCESS) return mc_return_json_result(ret, reply, size);
    if (packed) {
        // Needs the id, so it can only follow the creation. If it fails, the new task is deleted
        // again and the client gets this error, not the deletion's, so an error reply does not go
        // with a task left behind.
        ret = dt_task_set_quillon_url_to_user_data(task_id, texts.link.data(), link_len);
        if (ret != SUCCESS) {
            MX_CALL_PARAM undo{0, 0, {task_id, 0, 0}};
            dt_delete_task(&undo);
            return mc_return_json_result(ret, reply, size);
        }
    }
    return answer_id(task_id, reply, size);
}

// Commands 2 and 3: one call per id, with the flag word given.
int for_each_id(MC_JSON* args, int (*operation)(MX_CALL_PARAM*), uintptr_t flag, char* reply, u32* size) {
    // The array belongs to this function until it is passed to mc_return_json_obj, so every
    // earlier return after this point has to release it.
    MC_JSON* array = nullptr;
    int ret = mc_reply_array(&array);
    if (ret != SUCCESS) return mc_return_json_result(ret, reply, size);
    const u32 count = mc_json_array_size(args);
    for (u32 i = 0; i < count && ret == SUCCESS; ++i) {
        i32 task_id = 0;
        // Ids are checked one at a time, so for [7, "x"] the operation has already run on 7 when
        // the whole reply becomes the bad-argument code.
        if (mc_arg_int(args, i, &task_id) != SUCCESS) {
            mc_json_release(array);
            return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
        }
        // The cast to u32 comes first so that a negative number is not sign-extended in a 64-bit
        // slot: -1 arrives as 4294967295.
        MX_CALL_PARAM call{0, 0, {static_cast<u32>(task_id), flag, 0}};
        // The operation's code is stored as this id's result and does not end the loop. Only a
        // failure to append it does.
        ret = mc_json_array_add_int(array, operation(&call));
    }
    if (ret != SUCCESS) {
        mc_json_release(array);
        return mc_return_json_result(ret, reply, size);
    }
    return mc_return_json_obj(array, reply, size);
}

}  // namespace

int mc_create_url_task(MC_JSON* args, char* reply, u32* size) {
    // The only creation command that unpacks wrapped links; magnet and emule links go to the task
    // list under their fixed type.
    return create_from_link(args, DT_TASK_TYPE_URL, true, reply, size);
}

int mc_create_magnet_task(MC_JSON* args, char* reply, u32* size) {
    return create_from_link(args, DT_TASK_TYPE_BT_MAGNET, false, reply, size);
}

int mc_create_emule_task(MC_JSON* args, char* reply, u32* size) {
    return create_from_link(args, DT_TASK_TYPE_EMULE, false, reply, size);
}

int mc_create_tcid_task(MC_JSON* args, char* reply, u32* size) {
    Texts texts;
    DT_CREATE_PARAM param{};
    const char* tcid = nullptr;
    const char* gcid = nullptr;
    u64 file_size = 0;
    // The size goes through the 64-bit reader because mc_arg_int yields an i32, which ends just
    // below 2 GiB.
    if (read_shared(args, kOtherLayout, &texts, &param) != SUCCESS || mc_arg_string(args, 5, &tcid) != SUCCESS ||
        mc_json_obj_get_int64(mc_json_array_get_idx(args, 6), &file_size) != SUCCESS ||
        mc_arg_string(args, 7, &gcid) != SUCCESS) {
        return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    }
    param.type = DT_TASK_TYPE_TCID;
    param.tcid = tcid;
    param.file_size = file_size;
    // An empty gcid counts as not given and is passed as null. The tcid has no such rule and is
    // passed as it came.
    param.gcid = gcid[0] != '\0' ? gcid : nullptr;
    u32 task_id = 0;
    const int ret = create(&param, &task_id);
    return ret == SUCCESS ? answer_id(task_id, reply, size) : mc_return_json_result(ret, reply, size);
}

int mc_create_bt_task(MC_JSON* args, char* reply, u32* size) {
    Texts texts;
    DT_CREATE_PARAM param{};
    std::vector<char> seed(MC_SEED_TEXT_SIZE);
    if (read_shared(args, kOtherLayout, &texts, &param) != SUCCESS ||
        mc_arg_path(args, 5, seed.data(), MC_SEED_TEXT_SIZE) != SUCCESS) {
        return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    }
    MC_JSON* list = mc_json_array_get_idx(args, 6);
    // The list must be an array even when no files are picked out; an empty one is accepted.
    if (mc_json_object_get_type(list) != MC_JSON_ARRAY) return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    std::vector<u32> indexes(mc_json_array_size(list));
    for (u32 i = 0; i < indexes.size(); ++i) {
        i32 index = 0;
        // The nested list is read with the same helper as the arguments. Negative indexes are
        // refused here, before the cast could turn them into huge ones.
        if (mc_arg_int(list, i, &index) != SUCCESS || index < 0) {
            return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
        }
        indexes[i] = static_cast<u32>(index);
    }
    param.type = DT_TASK_TYPE_BT;
    param.seed_path = seed.data();
    param.seed_path_len = static_cast<u32>(strlen(seed.data()));
    // With an empty list the pointer stays null and the count 0, as the zeroed parameters left
    // them.
    if (!indexes.empty()) {
        param.bt_file_index = indexes.data();
        param.bt_file_index_count = static_cast<u32>(indexes.size());
    }
    u32 task_id = 0;
    const int ret = create(&param, &task_id);
    return ret == SUCCESS ? answer_id(task_id, reply, size) : mc_return_json_result(ret, reply, size);
}

// Uses a parameter structure and buffer sizes of its own, so read_shared does not apply. The
// folder goes through mc_arg_path and not read_dir, so the shortcut for an empty folder is not
// taken here.
int mc_create_shop_task(MC_JSON* args, char* reply, u32* size) {
    std::vector<char> url(MC_SHOP_URL_SIZE);
    std::vector<char> dir(MC_SHOP_DIR_SIZE);
    std::vector<char> name(MC_SHOP_NAME_SIZE);
    std::vector<char> group_name(MC_SHOP_GROUP_NAME_SIZE);
    DT_SHOP_CREATE_PARAM shop{};
    i32 group_id = 0;
    i32 group_type = 0;
    i32 product_id = 0;
    i32 sub_id = 0;
    const char* name_text = nullptr;
    u32 name_len = 0;
    const char* group_text = nullptr;
    u32 group_len = 0;
    if (mc_arg_decoded_text(args, 0, url.data(), MC_SHOP_URL_SIZE) != SUCCESS ||
        mc_arg_path(args, 1, dir.data(), MC_SHOP_DIR_SIZE) != SUCCESS ||
        read_name(args, 2, &name, &name_text, &name_len) != SUCCESS || mc_arg_int(args, 3, &group_id) != SUCCESS ||
        read_optional_text(args, 4, &group_name, &group_text, &group_len) != SUCCESS ||
        mc_arg_int(args, 5, &group_type) != SUCCESS || mc_arg_int(args, 6, &product_id) != SUCCESS ||
        mc_arg_int(args, 7, &sub_id) != SUCCESS) {
        return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    }
    shop.url = url.data();
    shop.url_len = static_cast<u32>(strlen(url.data()));
    shop.dir = dir.data();
    shop.dir_len = static_cast<u32>(strlen(dir.data()));
    // Null with length 0 when the name was empty; the group name below works the same way.
    shop.file_name = name_text;
    shop.file_name_len = name_len;
    shop.groupid = static_cast<u32>(group_id);
    shop.group_name = group_text;
    shop.group_name_len = group_len;
    shop.group_type = static_cast<u32>(group_type);
    shop.productid = static_cast<u32>(product_id);
    shop.subid = static_cast<u32>(sub_id);
    u32 task_id = 0;
    // Same slot use as in create(): the request's address, then the address for the id.
    MX_CALL_PARAM call{0, 0, {reinterpret_cast<uintptr_t>(&shop), reinterpret_cast<uintptr_t>(&task_id), 0}};
    const int ret = dt_create_shop_task(&call);
    return ret == SUCCESS ? answer_id(task_id, reply, size) : mc_return_json_result(ret, reply, size);
}

int mc_start_task(MC_JSON* args, char* reply, u32* size) {
    // Flag 1: a task left waiting for a running slot is answered 1729.
    return for_each_id(args, dt_start_task, 1, reply, size);
}

int mc_stop_task(MC_JSON* args, char* reply, u32* size) { return for_each_id(args, dt_stop_task, 0, reply, size); }

int mc_delete_task(MC_JSON* args, char* reply, u32* size) {
    const u32 count = mc_json_array_size(args);
    // An empty list is refused here, whereas starting or stopping with no ids goes through and
    // returns the bare reply array.
    if (count == 0) return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    MC_JSON* array = nullptr;
    int ret = mc_reply_array(&array);
    if (ret != SUCCESS) return mc_return_json_result(ret, reply, size);
    for (u32 i = 0; i < count && ret == SUCCESS; ++i) {
        MC_JSON* pair = mc_json_array_get_idx(args, i);
        i32 task_id = 0;
        i32 delete_files = 0;
        // Each argument is itself an array of id and delete-files flag. As in for_each_id, pairs
        // before a malformed one have already been carried out.
        if (mc_json_object_get_type(pair) != MC_JSON_ARRAY || mc_arg_int(pair, 0, &task_id) != SUCCESS ||
            mc_arg_int(pair, 1, &delete_files) != SUCCESS) {
            mc_json_release(array);
            return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
        }
        // The flag is reduced to 0 or 1, so a client's 2 also deletes the files.
        MX_CALL_PARAM call{0, 0, {static_cast<u32>(task_id), delete_files != 0 ? 1u : 0u, 0}};
        ret = mc_json_array_add_int(array, dt_destroy_task(&call));
    }
    if (ret != SUCCESS) {
        mc_json_release(array);
        return mc_return_json_result(ret, reply, size);
    }
    return mc_return_json_obj(array, reply, size);
}

int mc_open_highspeed_channel(MC_JSON* args, char* reply, u32* size) {
    i32 task_id = 0;
    // Only the argument's type matters: the id is not looked up, and any integer is answered with
    // success.
    if (mc_arg_int(args, 0, &task_id) != SUCCESS) return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    return mc_return_json_result(SUCCESS, reply, size);
}
