// Folder walks of a BitTorrent task's paths below its data path. Engine thread.

#include "engine/bt/bt_path.h"

#include <string.h>

#include "engine/bt/bt_errors.h"
#include "platform/dir.h"
#include "platform/errors.h"
#include "platform/file.h"

namespace {

bool starts_with_root(const char* root, const char* path, size_t* root_len) {
    *root_len = strlen(root);
    return *root_len > 0 && strlen(path) < YB_PATH_BUFFER_SIZE && strncmp(root, path, *root_len) == 0;
}

// Calls step(prefix, is_last) for every prefix of path that ends a component below root: each
// folder ("root/a", "root/a/b") and then the path itself when it does not end in '/'. Stops at
// the first step that gives anything but 0 and returns it.
template <typename Step>
int each_level(const char* root, const char* path, Step step) {
    size_t root_len = 0;
    if (!starts_with_root(root, path, &root_len)) return BT_ERR_PATH_OUTSIDE;
    char prefix[YB_PATH_BUFFER_SIZE];
    const size_t len = strlen(path);
    for (size_t i = root_len; i < len; ++i) {
        if (path[i] != '/' && i + 1 != len) continue;
        const size_t end = path[i] == '/' ? i : len;
        if (end == root_len || path[end - 1] == '/') continue;  // "//" adds no level
        memcpy(prefix, path, end);
        prefix[end] = '\0';
        const int ret = step(prefix, end == len);
        if (ret != SUCCESS) return ret;
    }
    return SUCCESS;
}

}  // namespace

u32 bt_path_state(const char* root, const char* path) {
    if (root == nullptr || path == nullptr) return BT_PATH_OUTSIDE;
    u32 state = BT_PATH_INSIDE;
    const int ret = each_level(root, path, [&](const char* prefix, bool) -> int {
        if (yb_file_exist(prefix) != 1) {
            state = BT_PATH_MISSING;
            return 1;  // nothing below a missing level exists
        }
        if (yb_path_is_inside(root, prefix, nullptr, 0) != 1) {
            state = BT_PATH_OUTSIDE;
            return 1;
        }
        return SUCCESS;
    });
    if (ret == BT_ERR_PATH_OUTSIDE) return BT_PATH_OUTSIDE;
    return state;
}

int bt_path_make_dirs(const char* root, const char* dir) {
    if (root == nullptr || dir == nullptr) return ERR_INVALID_ARGUMENT;
    // The data path itself is the task's, made as given; only what lies below it is checked.
    if (yb_is_path_exist(root) != SUCCESS) {
        const int ret = yb_mkdir(root);
        if (ret != SUCCESS) return ret;
    }
    return each_level(root, dir, [&](const char* prefix, bool) -> int {
        if (yb_file_exist(prefix) == 1) {
            // A link to a folder inside root is a folder too (the directory form follows it).
            if (yb_path_is_inside(root, prefix, nullptr, 0) != 1 || yb_is_path_exist(prefix) != SUCCESS)
                return BT_ERR_PATH_OUTSIDE;
            return SUCCESS;
        }
        // The parent exists now, so the check sees the folder this level would be made in.
        if (yb_path_is_inside(root, prefix, nullptr, 0) != 1) return BT_ERR_PATH_OUTSIDE;
        return yb_mkdir(prefix);
    });
}

int bt_path_exists_inside(const char* root, const char* path) {
    return bt_path_state(root, path) == BT_PATH_INSIDE ? 1 : 0;
}
