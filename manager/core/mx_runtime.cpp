// Runtime folder: chosen once from the environment, checked with lstat so a planted link is refused.

#include "manager/core/mx_runtime.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"

namespace {

constexpr char kDefaultDir[] = "/tmp/quillon/";
constexpr char kEnvironmentName[] = "KXM_RUNTIME_DIR";
constexpr mode_t kDirMode = 0755;

// The chosen folder with a final '/' into path; empty when it does not fit.
void format_dir(const char* chosen, char (&path)[MX_RUNTIME_DIR_SIZE]) {
    const size_t length = strlen(chosen);
    const bool slash = chosen[length - 1] == '/';
    if (length + (slash ? 0 : 1) >= sizeof(path)) {
        path[0] = '\0';
        return;
    }
    snprintf(path, sizeof(path), "%s%s", chosen, slash ? "" : "/");
}

struct RuntimeDir {
    char path[MX_RUNTIME_DIR_SIZE];
    RuntimeDir() {
        const char* chosen = getenv(kEnvironmentName);
        format_dir(chosen == nullptr || chosen[0] == '\0' ? kDefaultDir : chosen, path);
    }
};

bool g_test_dir_set = false;
char g_test_dir[MX_RUNTIME_DIR_SIZE];

}  // namespace

const char* mx_runtime_dir(void) {
    if (g_test_dir_set) return g_test_dir;
    static const RuntimeDir dir;
    return dir.path;
}

void mx_runtime_set_dir_for_test(const char* dir) {
    g_test_dir_set = dir != nullptr && dir[0] != '\0';
    if (g_test_dir_set) format_dir(dir, g_test_dir);
}

int mx_prepare_runtime_dir(void) {
    if (mx_runtime_dir()[0] == '\0') return ERR_PATH_TOO_LONG;
    // Without its final '/': with it, lstat would follow a symbolic link.
    char dir[MX_RUNTIME_DIR_SIZE];
    snprintf(dir, sizeof(dir), "%s", mx_runtime_dir());
    const size_t length = strlen(dir);
    if (length > 1) dir[length - 1] = '\0';
    struct stat st;
    if (lstat(dir, &st) != 0) {
        if (errno != ENOENT) return errno;
        if (mkdir(dir, kDirMode) != 0 && errno != EEXIST) return errno;
        if (lstat(dir, &st) != 0) return errno;
    }
    if (!S_ISDIR(st.st_mode)) return ERR_MKDIR_FAILED;
    if (st.st_uid != geteuid()) return EPERM;
    if ((st.st_mode & 07777) != kDirMode && chmod(dir, kDirMode) != 0) return errno;
    return SUCCESS;
}
