// Running log, urgent log and console lines. Any thread may log; each log has a leaf lock so that
// its first-use rotation and its entries do not interleave. Files go through the file layer and are
// opened without following symbolic links, since /tmp is writable by everyone.

#include "platform/log.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/formatter.h"

namespace {

constexpr char kDefaultLogDir[] = "/tmp/quillon";
constexpr char kRunningLogName[] = "running.log";
constexpr char kRunningBackupName[] = "backup_running.log";
constexpr char kUrgentFileName[] = "de_urgent_file.txt";
constexpr char kBackupPrefix[] = "backup_";
constexpr mode_t kLogDirMode = 0755;

pthread_mutex_t g_running_lock = PTHREAD_MUTEX_INITIALIZER;
FILE* g_running = nullptr;                       // guarded by g_running_lock
char g_log_dir[YB_PATH_BUFFER_SIZE] = "/tmp/quillon";  // guarded by g_running_lock

pthread_mutex_t g_urgent_lock = PTHREAD_MUTEX_INITIALIZER;
char g_urgent_path[URGENT_LOG_PATH_SIZE];  // guarded by g_urgent_lock
size_t g_urgent_dir_len = 0;

// Holds a pthread mutex for one scope.
class Lock {
public:
    explicit Lock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~Lock() { pthread_mutex_unlock(mutex_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pthread_mutex_t* mutex_;
};

struct Stamp {
    struct tm tm;
    long ms;
};

Stamp now_stamp() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    Stamp stamp;
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &stamp.tm);
    stamp.ms = static_cast<long>(now.tv_usec / 1000);
    return stamp;
}

int open_running_log();
int open_urgent_log(u32* out_fd);

}  // namespace

int running_logger(const char* format, ...) {
    Stamp stamp = now_stamp();
    Lock lock(&g_running_lock);
    if (g_running == nullptr && open_running_log() != SUCCESS) return -1;
    off_t position = ftello(g_running);
    if (position < 0 || position >= RUNNING_LOG_LIMIT) return SUCCESS;

    char entry[LOG_ENTRY_SIZE];
    int used = snprintf(entry, sizeof(entry), "\n[%d-%d-%d %d:%d:%d:%ld][pid:%u]: ", stamp.tm.tm_year + 1900,
                        stamp.tm.tm_mon + 1, stamp.tm.tm_mday, stamp.tm.tm_hour, stamp.tm.tm_min, stamp.tm.tm_sec,
                        stamp.ms, static_cast<unsigned>(getpid()));
    va_list args;
    va_start(args, format);
    vsnprintf(entry + used, sizeof(entry) - static_cast<size_t>(used), format, args);
    va_end(args);
    fwrite(entry, 1, strlen(entry), g_running);
    fflush(g_running);
    return SUCCESS;
}

int close_running_log(int value) {
    Lock lock(&g_running_lock);
    if (g_running == nullptr) return value;
    int ret = fclose(g_running);
    g_running = nullptr;
    return ret;
}

void running_log_set_dir_for_test(const char* dir) {
    close_running_log(0);
    Lock lock(&g_running_lock);
    snprintf(g_log_dir, sizeof(g_log_dir), "%s", dir != nullptr ? dir : kDefaultLogDir);
}

int set_urgent_file_path(const char* path) {
    Lock lock(&g_urgent_lock);
    // The directory part is bounded so that the file name always fits behind it.
    const size_t room = sizeof(g_urgent_path) - sizeof(kUrgentFileName);
    size_t dir_len = 0;
    if (path != nullptr) {
        const char* slash = strrchr(path, '/');
        if (slash != nullptr) dir_len = static_cast<size_t>(slash - path) + 1;
    }
    if (dir_len == 0) {
        snprintf(g_urgent_path, sizeof(g_urgent_path), "./%s", kUrgentFileName);
        g_urgent_dir_len = 2;
        return SUCCESS;
    }
    if (dir_len > room) dir_len = room;
    memcpy(g_urgent_path, path, dir_len);
    memcpy(g_urgent_path + dir_len, kUrgentFileName, sizeof(kUrgentFileName));
    g_urgent_dir_len = dir_len;
    return SUCCESS;
}

const char* yb_urgent_file_path(void) {
    return g_urgent_path;
}

int write_urgent_to_file(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int ret = write_urgent_to_file_impl(format, args);
    va_end(args);
    return ret;
}

int write_urgent_to_file_impl(const char* format, va_list args) {
    Stamp stamp = now_stamp();
    Lock lock(&g_urgent_lock);
    if (g_urgent_path[0] == '\0') return -1;
    u32 fd = 0;
    int ret = open_urgent_log(&fd);
    if (ret != SUCCESS) return ret;
    const int f = static_cast<int>(fd);
    // Write failures inside an entry are not reported: there is nowhere left to report them.
    yb_fprintf(f, "[%d-%d-%d %d:%d:%d:%ld", stamp.tm.tm_year + 1900, stamp.tm.tm_mon + 1, stamp.tm.tm_mday,
                     stamp.tm.tm_hour, stamp.tm.tm_min, stamp.tm.tm_sec, stamp.ms);
    yb_fprintf(f, ",tid:%u]: ", static_cast<unsigned>(getpid()));
    yb_vfprintf(f, format, args);
    yb_fprintf(f, "\n");
    yb_close_ex(f);
    return SUCCESS;
}

int logger_printf(const char* format, ...) {
    Stamp stamp = now_stamp();
    printf("\n[%04d-%02d-%02d %02d:%02d:%02d:%03ld]: ", stamp.tm.tm_year + 1900, stamp.tm.tm_mon + 1,
           stamp.tm.tm_mday, stamp.tm.tm_hour, stamp.tm.tm_min, stamp.tm.tm_sec, stamp.ms);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    return SUCCESS;
}

int print_strace_to_file(void) {
    return SUCCESS;
}

namespace {

// The log folder must be a real folder owned by this user: a planted symbolic link or a folder of
// another user would let someone else choose which file the log truncates.
bool log_dir_is_safe(const char* dir) {
    struct stat st;
    if (lstat(dir, &st) != 0) {
        if (errno != ENOENT || mkdir(dir, kLogDirMode) != 0 || lstat(dir, &st) != 0) return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// First use: rotate the previous run's log and open an empty one. Caller holds g_running_lock.
int open_running_log() {
    if (!log_dir_is_safe(g_log_dir)) return -1;
    char log_path[YB_PATH_BUFFER_SIZE + sizeof(kRunningBackupName)];
    char backup_path[sizeof(log_path)];
    snprintf(log_path, sizeof(log_path), "%s/%s", g_log_dir, kRunningLogName);
    snprintf(backup_path, sizeof(backup_path), "%s/%s", g_log_dir, kRunningBackupName);
    if (yb_file_exist(log_path)) {
        if (yb_file_exist(backup_path)) yb_delete_file(backup_path);
        yb_rename_file(log_path, backup_path);
    }
    u32 fd = 0;
    if (yb_open_ex(log_path, YB_OPEN_CREATE_RDWR | YB_OPEN_TRUNCATE | YB_OPEN_NO_FOLLOW, &fd) != SUCCESS) return -1;
    FILE* stream = fdopen(static_cast<int>(fd), "w+");
    if (stream == nullptr) {
        yb_close_ex(static_cast<int>(fd));
        return -1;
    }
    if (fseeko(stream, 0, SEEK_END) != 0) {
        fclose(stream);
        return -1;
    }
    g_running = stream;
    return SUCCESS;
}

// Opens the urgent log positioned at its end; a full log first becomes the backup. Caller holds
// g_urgent_lock.
int open_urgent_log(u32* out_fd) {
    const int flags = YB_OPEN_CREATE_RDWR | YB_OPEN_NO_FOLLOW;
    int ret = yb_open_ex(g_urgent_path, flags, out_fd);
    if (ret != SUCCESS) return ret;
    int fd = static_cast<int>(*out_fd);
    u64 size = 0;
    if (yb_filesize(fd, &size) == SUCCESS && size >= URGENT_LOG_LIMIT) {
        yb_close_ex(fd);
        char backup[sizeof(g_urgent_path) + sizeof(kBackupPrefix)];
        snprintf(backup, sizeof(backup), "%.*s%s%s", static_cast<int>(g_urgent_dir_len), g_urgent_path, kBackupPrefix,
                 kUrgentFileName);
        yb_delete_file(backup);
        yb_rename_file(g_urgent_path, backup);
        ret = yb_open_ex(g_urgent_path, flags, out_fd);
        if (ret != SUCCESS) return ret;
        fd = static_cast<int>(*out_fd);
        size = 0;
    }
    yb_setfilepos(fd, size);
    return SUCCESS;
}

}  // namespace
