// Urgent log: one entry per call, the file opened and closed each time.

#include "platform/log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "platform/errors.h"

namespace {

char g_urgent_path[URGENT_LOG_PATH_SIZE];
const char kUrgentFileName[] = "de_urgent_file.txt";

}  // namespace

int set_urgent_file_path(const char* path) {
    // The directory part is bounded so that the file name always fits behind it.
    const size_t room = sizeof(g_urgent_path) - sizeof(kUrgentFileName);
    size_t dir_len = 0;
    if (path != nullptr) {
        const char* slash = strrchr(path, '/');
        if (slash != nullptr) dir_len = static_cast<size_t>(slash - path) + 1;
    }
    if (dir_len == 0) {
        snprintf(g_urgent_path, sizeof(g_urgent_path), "./%s", kUrgentFileName);
        return SUCCESS;
    }
    if (dir_len > room) dir_len = room;
    memcpy(g_urgent_path, path, dir_len);
    memcpy(g_urgent_path + dir_len, kUrgentFileName, sizeof(kUrgentFileName));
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
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm tm;
    localtime_r(&now.tv_sec, &tm);
    if (g_urgent_path[0] == '\0') return -1;

    int fd = open(g_urgent_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return errno;
    char line[1536];
    int used = snprintf(line, 512, "[%d-%d-%d %d:%d:%d:%ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                        tm.tm_min, tm.tm_sec, static_cast<long>(now.tv_usec / 1000));
    used += snprintf(line + used, 512, ",tid:%u]: ", static_cast<unsigned>(getpid()));
    int message = vsnprintf(line + used, 512, format, args);
    used += message < 512 ? message : 511;
    line[used++] = '\n';
    ssize_t ignored = write(fd, line, static_cast<size_t>(used));
    (void)ignored;
    close(fd);
    return SUCCESS;
}
