// Settings file format: the piecewise line reader, the field split and the whole-file rewrite.

#include "platform/settings_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/formatter.h"
#include "platform/string_util.h"

namespace {

// Turns settings text into fields and back. The reader gathers chunks into one line buffer and
// hands whole lines to a sink, which can split them into name and value; saving goes the other
// way, with a writer callback staging lines into a temporary file that then replaces the old one.
// Nothing is kept between calls, so the staging buffer and its fill count belong to the caller.
constexpr u32 kChunkSize = 515;
constexpr u32 kLineBufferSize = SETTINGS_FILE_LINE_LIMIT + 1;
constexpr u32 kMaxText = SETTINGS_FILE_TEXT_SIZE - 1;
constexpr u32 kLineSize = 2 * SETTINGS_FILE_TEXT_SIZE + 2;  // name, '=', value, LF, terminator
constexpr char kTempSuffix[] = ".tmp";
constexpr size_t kPathSize = YB_PATH_BUFFER_SIZE + sizeof(kTempSuffix);

}  // namespace

int settings_file_read(int fd, u32 max_length, u32 flags, SETTINGS_LINE_SINK sink, void* user) {
    if (max_length > SETTINGS_FILE_LINE_LIMIT) max_length = SETTINGS_FILE_LINE_LIMIT;
    char lines[kLineBufferSize];
    u32 pending = 0;
    bool skipping = false;  // inside an over-long line, up to its line feed
    for (;;) {
        char chunk[kChunkSize];
        u32 got = 0;
        int ret = yb_read(fd, chunk, kChunkSize, &got);
        if (ret != SUCCESS) return yb_pass_up(ret);
        if (got == 0) break;
        for (u32 used = 0; used < got;) {
            // At least 1: each round leaves at most max_length (up to 1031) pending in 1032 bytes,
            // so the longest line still has space for its line feed and the loop always advances.
            const u32 room = kLineBufferSize - pending;
            const u32 take = got - used < room ? got - used : room;
            memcpy(lines + pending, chunk + used, take);
            pending += take;
            used += take;
            u32 start = 0;
            while (const char* feed = static_cast<const char*>(memchr(lines + start, '\n', pending - start))) {
                const u32 length = static_cast<u32>(feed - (lines + start));
                if (!skipping && length <= max_length) {
                    ret = sink(lines + start, length, user);
                    if (ret != SUCCESS) return ret;
                }
                // The feed ends an over-long line. With a limit of 516, a 1200-character line is
                // given up at 1030; its last 170 would pass the length test, and only this flag
                // keeps them from the sink.
                skipping = false;
                start += length + 1;
            }
            const u32 rest = pending - start;
            if (skipping || rest > max_length) {
                skipping = true;
                pending = 0;
            } else {
                memmove(lines, lines + start, rest);
                pending = rest;
            }
        }
    }
    if ((flags & SETTINGS_FILE_READ_LAST_LINE) != 0 && !skipping && pending > 0) return sink(lines, pending, user);
    return SUCCESS;
}

int settings_file_split(const char* line, u32 length, char name[SETTINGS_FILE_TEXT_SIZE],
                        char value[SETTINGS_FILE_TEXT_SIZE]) {
    const char* equals = static_cast<const char*>(memchr(line, '=', length));
    if (equals == nullptr) return 0;
    const size_t name_length = static_cast<size_t>(equals - line);
    settings_file_copy_text(name, line, name_length, 1);
    settings_file_copy_text(value, equals + 1, length - name_length - 1, 1);
    return 1;
}

// Cuts before trimming, so leading blanks count towards the 255: 10 spaces and 290 letters keep
// 245 letters. The text needs no terminator but must not overlap field.
void settings_file_copy_text(char field[SETTINGS_FILE_TEXT_SIZE], const char* text, size_t length, int trim) {
    if (length > kMaxText) length = kMaxText;
    memcpy(field, text, length);
    field[length] = '\0';
    if (trim == 0) return;
    yb_trim_prefix_lws(field);
    yb_trim_postfix_lws(field);
}

int settings_file_storable_name(const char* name) {
    return strpbrk(name, "=\r\n") == nullptr ? 1 : 0;
}

int settings_file_storable_value(const char* value, size_t length) {
    return memchr(value, '\r', length) == nullptr && memchr(value, '\n', length) == nullptr ? 1 : 0;
}

int settings_file_stage_line(int fd, char* stage, u32 capacity, u32* used, const char* name, const char* value) {
    char line[kLineSize];
    const int length = yb_snprintf(line, sizeof(line), "%s=%s\n", name, value);
    return yb_write_save_to_buffer(fd, stage, capacity, used, line, static_cast<u32>(length));
}

int settings_file_replace(const char* path, u32 mode, SETTINGS_FILE_WRITER writer, void* user) {
    char temp[kPathSize];
    if (path == nullptr || path[0] == '\0') return SETTINGS_ERR_NO_FILE;
    // The cast turns a negative snprintf result into a huge size, so a formatting failure is
    // refused here as well as a cut path.
    if (static_cast<size_t>(snprintf(temp, sizeof(temp), "%s%s", path, kTempSuffix)) >= sizeof(temp)) {
        return ERR_PATH_TOO_LONG;
    }
    u32 fd = 0;
    // Truncation drops what a killed run left behind. The temporary name is fixed, so calls for
    // the same path must not overlap.
    int ret = yb_open_ex(temp, YB_OPEN_CREATE_RDWR | YB_OPEN_TRUNCATE | YB_OPEN_NO_FOLLOW, &fd);
    if (ret != SUCCESS) return yb_pass_up(ret);
    const int f = static_cast<int>(fd);
    if (mode != 0 && fchmod(f, static_cast<mode_t>(mode)) != 0) ret = errno;
    if (ret == SUCCESS) ret = writer(f, user);
    // Synced before the rename, or a crash could leave the new name on incomplete data. errno is
    // taken before the close can change it.
    if (ret == SUCCESS && fsync(f) != 0) ret = errno;
    yb_close_ex(f);
    if (ret == SUCCESS && yb_move_file(temp, path) != SUCCESS) ret = -1;
    if (ret != SUCCESS) yb_delete_file(temp);
    return ret;
}
