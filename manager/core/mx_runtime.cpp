// Runtime folder: chosen once from the environment, checked with lstat so a planted link is refused.

#include "manager/core/mx_runtime.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"

namespace {

constexpr char kDefaultDir[] = "/tmp/quillon/";
constexpr char kEnvironmentName[] = "KXM_RUNTIME_DIR";
constexpr mode_t kDirMode = 0755;
constexpr char kLockName[] = "kxm.lock";
constexpr mode_t kLockMode = 0644;
constexpr size_t kPidTextSize = 24;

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
char g_lock_path[MX_RUNTIME_DIR_SIZE + sizeof(kLockName)];
int g_lock_fd = -1;  // held for the life of the process

// The pid the holder wrote into the lock file; 0 when unreadable.
int read_holder(int fd) {
    char text[kPidTextSize] = {};
    const ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
    return got > 0 ? atoi(text) : 0;
}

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

const char* mx_runtime_lock_path(void) {
    snprintf(g_lock_path, sizeof(g_lock_path), "%s%s", mx_runtime_dir(), kLockName);
    return g_lock_path;
}

int mx_lock_runtime_dir(int* holder) {
    if (holder != nullptr) *holder = 0;
    if (g_lock_fd >= 0) return SUCCESS;
    if (mx_runtime_dir()[0] == '\0') return ERR_PATH_TOO_LONG;
    const int fd = open(mx_runtime_lock_path(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode);
    if (fd < 0) return errno;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (holder != nullptr) *holder = read_holder(fd);
        close(fd);
        return error == EWOULDBLOCK ? MX_ERR_RUNTIME_IN_USE : error;
    }
    // The holder's pid, for the refusal message of the next one; the lock itself is the flock.
    char text[kPidTextSize];
    const int length = snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) == 0 && length > 0) {
        (void)!pwrite(fd, text, static_cast<size_t>(length), 0);
    }
    g_lock_fd = fd;
    return SUCCESS;
}
