// The disk and file-browser commands.

#include "manager/local/mc_file_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "manager/core/mx_text.h"
#include "manager/core/mx_volumes.h"
#include "manager/local/mc_command.h"
#include "platform/cid.h"
#include "platform/dir.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/list.h"
#include "platform/url_coding.h"

namespace {

// The top of a volume in letter form ("C:/") is at most this long.
constexpr size_t kVolumeTopTextMax = 3;

// [0, value] for the existence tests and the search.
int answer_flag(int flag, char* reply, u32* size) { return McReply().add(flag).write(reply, size); }

// Only the part from the last dot counts, dot included and case ignored: "film.mkv.QD" matches
// ".qd", "film.qd.mkv" does not. A name without a dot never matches.
bool has_extension(const char* name, const char* const* extensions, size_t count) {
    const char* dot = strrchr(name, '.');
    if (dot == nullptr) return false;
    for (size_t i = 0; i < count; ++i) {
        if (strcasecmp(dot, extensions[i]) == 0) return true;
    }
    return false;
}

bool is_unfinished_marker(const char* name) {
    static const char* const kMarkers[] = {".qd", ".cfg"};
    // The count has to follow the length of kMarkers.
    return has_extension(name, kMarkers, 2);
}

// A directory stream closed on every path out.
struct DirCloser {
    // unique_ptr does not call this for a null pointer, so a failed opendir is never passed to
    // closedir.
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

}  // namespace

// ---- volumes ----

i32 mc_space_kb_int32(u64 kb) { return kb > MC_SPACE_KB_MAX ? MC_SPACE_KB_MAX : static_cast<i32>(kb); }

int mc_get_default_download_path(MC_JSON* /*args*/, char* reply, u32* size) {
    char path[MX_DOWNLOAD_PATH_SIZE] = {};
    const int result = mx_get_download_volume_path(path);
    MC_JSON* array = nullptr;
    int ret = mc_json_object_new_array(&array);
    // The lookup's own code takes the first place instead of a fixed 0, which is why
    // mc_reply_array is not used: a failure answers [code, ""] and still has two elements.
    if (ret == SUCCESS) ret = mc_json_array_add_int(array, result);
    if (ret == SUCCESS) ret = mc_json_array_add_string(array, result == SUCCESS ? path : "");
    if (ret != SUCCESS) {
        mc_json_release(array);
        return mc_return_json_result(ret, reply, size);
    }
    return mc_return_json_obj(array, reply, size);
}

int mc_set_default_volume(MC_JSON* args, char* reply, u32* size) {
    const char* text = nullptr;
    if (mc_arg_string(args, 0, &text) != SUCCESS) return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    // The text is passed on as it came, without percent-decoding.
    return mc_return_json_result(mx_set_download_path_volume(text), reply, size);
}

int mc_get_all_disk_volume(MC_JSON* /*args*/, char* reply, u32* size) {
    MC_JSON* entries = nullptr;
    // The volumes are collected in an array of their own, giving [0, [[name, free, total], ...]].
    // A failure on one volume discards the whole collection and the reply is just a code.
    int ret = mc_json_object_new_array(&entries);
    if (ret != SUCCESS) return mc_return_json_result(ret, reply, size);
    LIST* volumes = mx_get_g_sys_volume_info_list();
    // The list is a ring closed by its head, which carries no element; an empty list ends the loop
    // at once.
    for (LIST_NODE* node = volumes->next; node != volumes; node = node->next) {
        const MX_VOLUME_INFO* volume = static_cast<const MX_VOLUME_INFO*>(node->element);
        char path[MX_DISK_PATH_ROOM];
        // The buffer has room for a full path, not just "C:/", because the call below works on it
        // and the disk calls then measure what it holds.
        snprintf(path, sizeof path, "%s:/", volume->name);
        if (mx_get_disk_download_path(path) < 0) {
            mc_json_release(entries);
            return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
        }
        u64 free_kb = 0;
        u64 total_kb = 0;
        ret = yb_get_free_disk(path, &free_kb);
        if (ret == SUCCESS) ret = yb_get_total_disk(path, &total_kb);
        MC_JSON* entry = nullptr;
        if (ret == SUCCESS) ret = mc_json_object_new_array(&entry);
        if (ret == SUCCESS) ret = mc_json_array_add(entries, entry);
        if (ret == SUCCESS) ret = mc_json_array_add_string(entry, volume->name);
        // Kilobytes are capped at MC_SPACE_KB_MAX, so a very large disk shows the cap instead of a
        // wrapped or negative number.
        if (ret == SUCCESS) ret = mc_json_array_add_int(entry, mc_space_kb_int32(free_kb));
        if (ret == SUCCESS) ret = mc_json_array_add_int(entry, mc_space_kb_int32(total_kb));
        if (ret != SUCCESS) {
            mc_json_release(entries);
            return mc_return_json_result(ret, reply, size);
        }
    }
    MC_JSON* array = nullptr;
    ret = mc_reply_array(&array);
    // A successful add hands entries over to array, and releasing array then covers both. The else
    // belongs to the case where array could not be made.
    if (ret == SUCCESS) ret = mc_json_array_add(array, entries);
    else mc_json_release(entries);
    if (ret != SUCCESS) {
        mc_json_release(array);
        return mc_return_json_result(ret, reply, size);
    }
    return mc_return_json_obj(array, reply, size);
}

int mc_get_default_download_disk_available_space(MC_JSON* /*args*/, char* reply, u32* size) {
    u64 kb = 0;
    const int ret = mx_get_default_path_space(&kb);
    if (ret != SUCCESS) return mc_return_json_result(ret, reply, size);
    return answer_flag(mc_space_kb_int32(kb), reply, size);
}

int mc_get_used_partition_info(MC_JSON* /*args*/, char* reply, u32* size) {
    MC_JSON* array = nullptr;
    int ret = mc_reply_array(&array);
    if (ret != SUCCESS) return mc_return_json_result(MC_ERR_JSON, reply, size);
    LIST* volumes = mx_get_g_sys_volume_info_list();
    for (LIST_NODE* node = volumes->next; node != volumes && ret == SUCCESS; node = node->next) {
        const MX_VOLUME_INFO* volume = static_cast<const MX_VOLUME_INFO*>(node->element);
        char target[4096];
        const ssize_t length = readlink(volume->link_path, target, sizeof target - 1);
        // A volume whose link cannot be read is left out and the others are still listed. readlink
        // writes no terminator, hence the byte held back above and the one set below.
        if (length <= 0) continue;
        target[length] = '\0';
        MC_JSON* entry = nullptr;
        ret = mc_json_object_new_array(&entry);
        if (ret == SUCCESS) ret = mc_json_array_add(array, entry);
        if (ret == SUCCESS) ret = mc_json_array_add_string(entry, volume->name);
        if (ret == SUCCESS) ret = mc_json_array_add_string(entry, target);
    }
    if (ret != SUCCESS) {
        mc_json_release(array);
        return mc_return_json_result(MC_ERR_JSON, reply, size);
    }
    return mc_return_json_obj(array, reply, size);
}

// ---- paths ----

namespace {

// A refused path gets an error code alone, while a path that is merely absent is reported through
// the flag behind the leading 0.
int existence(MC_JSON* args, int want_dir, char* reply, u32* size) {
    std::vector<char> path(MC_PATH_ARG_SIZE);
    if (mc_arg_path(args, 0, path.data(), MC_PATH_ARG_SIZE) != SUCCESS) {
        return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    }
    return answer_flag(yb_file_exist_ex(path.data(), want_dir), reply, size);
}

}  // namespace

int mc_is_file_exist(MC_JSON* args, char* reply, u32* size) { return existence(args, 0, reply, size); }

int mc_is_dir_exist(MC_JSON* args, char* reply, u32* size) { return existence(args, 1, reply, size); }

int mc_delete_item(MC_JSON* args, char* reply, u32* size) {
    std::vector<char> path(MC_PATH_ARG_SIZE);
    if (mc_arg_path(args, 0, path.data(), MC_PATH_ARG_SIZE) != SUCCESS) {
        return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    }
    // Reached only with a path that mc_arg_path has decoded and confined, so the deletion never
    // sees the client's raw text.
    return mc_return_json_result(mx_delete_volume_path(path.data()), reply, size);
}

int mc_get_cid(MC_JSON* args, char* reply, u32* size) {
    const char* text = nullptr;
    // Unlike the other path commands this one takes the text literally: "a%20b" names a file with
    // a percent sign in it.
    if (mc_arg_string(args, 0, &text) != SUCCESS) return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    std::vector<char> path(MC_PATH_ARG_SIZE);
    // Resolving rewrites its buffer, so the text owned by args is copied first; this test,
    // terminator included, is what bounds the strcpy.
    if (strlen(text) + 1 > MC_PATH_ARG_SIZE) return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    strcpy(path.data(), text);
    if (mc_resolve_path(path.data(), MC_PATH_ARG_SIZE) != SUCCESS) {
        return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    }
    // Stays empty for a path that is missing, is no plain file or cannot be read through; all of
    // these answer [0, ""] and not an error code.
    char cid[41] = {};
    struct stat st;
    // Only a plain file is read: a FIFO would hold the manager thread in its open.
    if (stat(path.data(), &st) == 0 && S_ISREG(st.st_mode) && yb_calc_file_cid(path.data(), cid) != SUCCESS) {
        cid[0] = '\0';
    }
    return McReply().add(cid).write(reply, size);
}

// ---- listing ----

int mc_is_hidden_top_folder(const char* name) {
    static const char* const kHidden[] = {"QuillonDB", "REC", "RECYCLER", "$RECYCLE.BIN", "System Volume Information"};
    for (const char* hidden : kHidden) {
        if (strcasecmp(name, hidden) == 0) return 1;
    }
    // "found.000" and its kin: "found", ".", three digits.
    if (strlen(name) == 9 && strncasecmp(name, "found.", 6) == 0) {
        // The length of 9 makes indexes 6 to 8 valid. "FOUND.012" is hidden; "found.12" and
        // "found.abc" are not.
        bool digits = true;
        for (int i = 6; i < 9; ++i) digits = digits && name[i] >= '0' && name[i] <= '9';
        if (digits) return 1;
    }
    return 0;
}

int mc_get_dir_files(MC_JSON* args, char* reply, u32* size) {
    const char* dir_text = nullptr;
    const char* token = nullptr;
    if (mc_arg_string(args, 0, &dir_text) != SUCCESS || mc_arg_string(args, 1, &token) != SUCCESS) {
        return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    }
    std::string copy = dir_text;
    // Added before the length is measured, so "C:" and "C:/" both count as a volume top.
    if (copy.empty() || copy.back() != '/') copy += '/';
    std::vector<char> path(MC_PATH_ARG_SIZE);
    std::vector<char> scratch(MC_PATH_ARG_SIZE);
    // The decoded token is only a validity check; the reply echoes the token as it was sent.
    if (mc_decode_text(copy.c_str(), path.data(), MC_PATH_ARG_SIZE) != SUCCESS ||
        mc_decode_text(token, scratch.data(), MC_PATH_ARG_SIZE) != SUCCESS) {
        return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    }
    // Must be taken before resolving, which replaces the letter form with the mapped path. "C:/"
    // has 3 characters and counts as a top, "C:/a/" has 5 and does not.
    const bool volume_top = strlen(path.data()) <= kVolumeTopTextMax;
    if (mc_resolve_path(path.data(), MC_PATH_ARG_SIZE) != SUCCESS) {
        return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    }

    DirHandle dir(opendir(path.data()));
    if (!dir) return mc_return_json_result(-1, reply, size);
    MC_JSON* array = nullptr;
    int ret = mc_reply_array(&array);
    if (ret == SUCCESS) ret = mc_json_array_add_string(array, path.data());
    if (ret == SUCCESS) ret = mc_json_array_add_string(array, token);
    // The descriptor belongs to the stream and is closed with it, so it must not be closed
    // separately.
    const int dir_fd = dirfd(dir.get());
    std::vector<char> encoded(MC_PATH_ARG_SIZE);
    while (ret == SUCCESS) {
        const struct dirent* entry = readdir(dir.get());
        if (entry == nullptr) break;
        const char* name = entry->d_name;
        // Drops "." and ".." together with every other name that starts with a dot.
        if (name[0] == '.') continue;
        struct stat st;
        // The entry itself, not what a link names: sizing never opens anything.
        if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // As links are not followed, a symbolic link is neither a folder nor a regular file and
        // drops out of the listing.
        const bool is_dir = S_ISDIR(st.st_mode);
        if (is_dir) {
            if (volume_top && mc_is_hidden_top_folder(name)) continue;
        } else if (!S_ISREG(st.st_mode) || !mx_is_video_file(name)) {
            continue;
        }
        // A name whose encoded form cannot be produced in the buffer is skipped; it does not spoil
        // the rest of the listing.
        if (url_object_encode_ex(name, encoded.data(), MC_PATH_ARG_SIZE) < 0) continue;
        MC_JSON* item = nullptr;
        ret = mc_json_object_new_array(&item);
        if (ret == SUCCESS) ret = mc_json_array_add(array, item);
        if (ret == SUCCESS) ret = mc_json_array_add_int(item, is_dir ? 1 : 0);
        if (ret == SUCCESS) ret = mc_json_array_add_string(item, encoded.data());
        // Sent as 64 bits because a video can exceed what a JSON int of 32 bits holds; folders
        // report 0.
        if (ret == SUCCESS) ret = mc_json_array_add_int64(item, is_dir ? 0 : static_cast<u64>(st.st_size));
    }
    if (ret != SUCCESS) {
        mc_json_release(array);
        return mc_return_json_result(ret, reply, size);
    }
    return mc_return_json_obj(array, reply, size);
}

// ---- unfinished downloads ----

namespace {

// 1 hit, 0 none, or an error code (> 1 or negative) of a folder that cannot be walked.
int find_unfinished(const std::string& top) {
    // One open folder of a depth-first walk. Each level keeps its stream open so that the parent
    // resumes where it stopped, which means the depth limit also bounds the descriptors in use.
    struct Level {
        DirHandle dir;
        std::string path;
    };
    std::vector<Level> stack;
    DirHandle first(opendir(top.c_str()));
    if (!first) return -1;
    stack.push_back({std::move(first), top});
    while (!stack.empty()) {
        // Fetched anew each round: the push_back below may move the vector's elements, so this
        // reference must not be used after it.
        Level& level = stack.back();
        const struct dirent* entry = readdir(level.dir.get());
        if (entry == nullptr) {
            // Closes the finished folder's stream; the next round goes on with its parent.
            stack.pop_back();
            continue;
        }
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        struct stat st;
        // Links are not followed, so the walk cannot circle through one or leave the tree. An
        // entry that vanished in the meantime is skipped.
        if (fstatat(dirfd(level.dir.get()), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            if (is_unfinished_marker(name)) return 1;
            continue;
        }
        // The top folder counts as one level. At the limit a deeper folder is passed over
        // silently, so a marker below it is not found.
        if (!S_ISDIR(st.st_mode) || stack.size() >= MC_WALK_DEPTH_MAX) continue;
        std::string child = level.path;
        // back() is valid because a path that opendir has opened is not empty.
        if (child.back() != '/') child += '/';
        child += name;
        // Unlike the depth limit, this ends the walk with an error, as does a subfolder that
        // cannot be opened: "none found" would not be proven.
        if (child.size() >= MC_WALK_PATH_MAX) return MC_ERR_PATH_TOO_LONG;
        DirHandle sub(opendir(child.c_str()));
        if (!sub) return -1;
        stack.push_back({std::move(sub), std::move(child)});
    }
    return 0;
}

}  // namespace

int mc_is_item_downloading(MC_JSON* args, char* reply, u32* size) {
    std::vector<char> path(MC_PATH_ARG_SIZE);
    if (mc_arg_path(args, 0, path.data(), MC_PATH_ARG_SIZE) != SUCCESS) {
        return mc_return_json_result(MC_ERR_BAD_ARGUMENT, reply, size);
    }
    // The walk measures only the paths of subfolders, so the top is measured here.
    if (strlen(path.data()) >= MC_WALK_PATH_MAX) return mc_return_json_result(MC_ERR_PATH_TOO_LONG, reply, size);
    const int found = find_unfinished(path.data());
    // Only 0 and 1 are findings and go behind a leading 0; any other value is an error code and is
    // sent alone.
    if (found != 0 && found != 1) return mc_return_json_result(found, reply, size);
    return answer_flag(found, reply, size);
}
