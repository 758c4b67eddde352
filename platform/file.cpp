// File layer: path normalisation, descriptor I/O and path operations. Called from the file-system
// reactor threads, the manager thread and start-up code; no state of its own.

#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vector>

#include "platform/customed_interface.h"
#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/log.h"

// Files over 4 GiB are normal on the target, so a 32-bit build must see a 64-bit off_t too.
static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit: build with _FILE_OFFSET_BITS=64");

namespace {

// Size of the stack buffer that yb_copy_file fills and empties once per round.
constexpr u32 kCopyPieceSize = 1024;
// Applies only when open creates the file; the process umask can still clear bits.
constexpr mode_t kFileMode = 0644;

bool is_separator(char ch) { return ch == '/' || ch == '\\'; }

// Collapses separators of path into out (room for out_size bytes including the terminator) and
// adds a final '/' for the directory form. Returns the length, or -1 when it does not fit.
i32 collapse_separators(const char* path, char* out, u32 out_size, bool dir_form) {
    u32 used = 0;
    for (const char* p = path; *p != '\0'; ++p) {
        char ch = *p;
        if (is_separator(ch)) {
            // Looks at the output, not the input, so a mixed run counts as one separator: for a\/b
            // the slash after the backslash is dropped and a/b results.
            if (used > 0 && out[used - 1] == '/') continue;
            ch = '/';
        }
        // Keeps one byte for the terminator: with out_size 4, three characters fit and the fourth
        // finds used = 3, 3 + 1 >= 4, and fails. After -1, out holds an unterminated piece and
        // must not be read as text.
        if (used + 1 >= out_size) return -1;
        out[used++] = ch;
    }
    // A path that already ends in a separator gains nothing, so the directory form is at most one
    // character longer than the file form.
    if (dir_form && (used == 0 || out[used - 1] != '/')) {
        if (used + 1 >= out_size) return -1;
        out[used++] = '/';
    }
    out[used] = '\0';
    return static_cast<i32>(used);
}

// Refuses null, empty and overlong paths. strnlen stops at the buffer size, so an unterminated
// argument is not scanned further. A path that passes fits a YB_PATH_BUFFER_SIZE buffer with its
// terminator, which the callers' local buffers rely on.
bool path_length_ok(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    return strnlen(path, YB_PATH_BUFFER_SIZE) < YB_PATH_BUFFER_SIZE;
}

// Builds the result in a local buffer and copies it only once it is known to fit, so out stays
// untouched on failure and may be the same buffer as path.
int conv_path(const char* path, char* out, u32 out_size, u32* out_len, bool dir_form) {
    if (out == nullptr || out_len == nullptr || !path_length_ok(path)) return ERR_INVALID_ARGUMENT;
    char built[YB_PATH_BUFFER_SIZE];
    i32 len = collapse_separators(path, built, sizeof(built), dir_form);
    if (len < 0) return ERR_DIR_PATH_TOO_LONG;  // only the added '/' can overflow the buffer
    // The terminator needs room too: a result of 5 characters is refused for out_size 5 and
    // accepted for 6. On refusal *out_len receives the capacity, not the needed length.
    if (out_size < static_cast<u32>(len) + 1) {
        *out_len = out_size;
        return ERR_PATH_TOO_LONG;
    }
    memcpy(out, built, static_cast<size_t>(len) + 1);
    *out_len = static_cast<u32>(len);
    return SUCCESS;
}

// Unlike conv_path, writes straight into out and clears all of it first. In spite of the name,
// path must not lie inside out, because it would be wiped before it is read. *out_len is set only
// on success.
int format_path_in_place(const char* path, char* out, u32 out_size, u32* out_len, bool dir_form) {
    if (out == nullptr || out_len == nullptr || !path_length_ok(path)) return ERR_INVALID_ARGUMENT;
    memset(out, 0, out_size);
    i32 len = collapse_separators(path, out, out_size, dir_form);
    if (len >= 0) {
        *out_len = static_cast<u32>(len);
        return SUCCESS;
    }
    // Wipes the partial, unterminated text a failed attempt left behind, so the caller finds an
    // empty string unless out_size is 0.
    memset(out, 0, out_size);
    // Tell "the characters themselves do not fit" from "only the added '/' does not".
    char scratch[YB_PATH_BUFFER_SIZE];
    i32 bare = collapse_separators(path, scratch, sizeof(scratch), false);
    // With out_size 4 in directory form, "abc" has bare = 3 and 3 + 1 <= 4, so only the slash was
    // too much. "abcd" gives 5 > 4 and falls through to the general code, as the file form does in
    // each case.
    if (dir_form && bare >= 0 && static_cast<u32>(bare) + 1 <= out_size) return ERR_DIR_PATH_TOO_LONG;
    return ERR_BUFFER_TOO_SMALL;
}

// Normalised file form into a YB_PATH_BUFFER_SIZE buffer.
int normalise(const char* path, char* out) {
    // The length is dropped because callers use the terminated text. Collapsing never lengthens a
    // path, so in file form a full-size buffer suffices and a bad argument is the one possible
    // failure.
    u32 len = 0;
    return conv_path(path, out, YB_PATH_BUFFER_SIZE, &len, false);
}

// Translates the layer's flag word to open() flags. Bit 0 is tested first and wins: it means
// create and read-write, whatever the rest of the low byte says. Other low bytes that are neither
// read-only nor write-only open read-write without creating.
int open_flags(int flags) {
    // Set on every open, so descriptors do not leak into programs started with exec.
    int os_flags = O_CLOEXEC;
    if (flags & 1)
        os_flags |= O_CREAT | O_RDWR;
    else if ((flags & 0xFF) == YB_OPEN_READ_ONLY)
        os_flags |= O_RDONLY;
    else if ((flags & 0xFF) == YB_OPEN_WRITE_ONLY)
        os_flags |= O_WRONLY;
    else
        os_flags |= O_RDWR;
    // This and the truncate flag are independent of the access mode and are added on top of it.
    if (flags & YB_OPEN_NO_FOLLOW) os_flags |= O_NOFOLLOW;
    if (flags & YB_OPEN_TRUNCATE) os_flags |= O_TRUNC;
    return os_flags;
}

// Repeats open while a signal interrupts it. On failure errno is still that of the last open, and
// yb_open_ex returns it.
int open_retrying(const char* path, int os_flags) {
    int fd;
    do {
        fd = open(path, os_flags, kFileMode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool exists_as(const char* path, int want_dir) {
    struct stat st;
    // lstat does not follow a final link, so a dangling link exists, and a link to a folder is not
    // a directory here unless the path ends in '/'.
    if (lstat(path, &st) != 0) return false;
    return !want_dir || S_ISDIR(st.st_mode);
}

}  // namespace

// The two conv variants leave out alone on failure and answer ERR_PATH_TOO_LONG for a short
// buffer; the two yb_format_dirpath and yb_format_filepath variants clear out and answer
// ERR_BUFFER_TOO_SMALL.
int yb_format_conv_filepath(const char* path, char* out, u32 out_size, u32* out_len) {
    return conv_path(path, out, out_size, out_len, false);
}

int yb_format_conv_dirpath(const char* path, char* out, u32 out_size, u32* out_len) {
    return conv_path(path, out, out_size, out_len, true);
}

int yb_format_dirpath(const char* path, char* out, u32 out_size, u32* out_len) {
    return format_path_in_place(path, out, out_size, out_len, true);
}

int yb_format_filepath(const char* path, char* out, u32 out_size, u32* out_len) {
    return format_path_in_place(path, out, out_size, out_len, false);
}

int yb_open_ex(const char* path, int flags, u32* out_fd) {
    // An installed slot function takes over the whole call, before the argument checks and the
    // normalisation below, so it receives the caller's raw arguments. The other slot-backed
    // functions here follow the same pattern.
    if (auto open_fn = ci_slot<ci_file_open_fn>(CI_FILE_OPEN)) return open_fn(path, flags, out_fd);
    if (out_fd == nullptr || !path_length_ok(path)) return ERR_INVALID_ARGUMENT;
    char normalised[YB_PATH_BUFFER_SIZE];
    int ret = normalise(path, normalised);
    if (ret != SUCCESS) return yb_pass_up(ret);

    const int os_flags = open_flags(flags);
    const char* opened = normalised;
    int fd = open_retrying(opened, os_flags);
    // Tries the path exactly as given when the normalised one fails. A name that really contains a
    // backslash, which Linux permits, can only be reached this way. The error returned is that of
    // this second attempt. opened remembers which spelling worked for the reopening below.
    if (fd < 0) fd = open_retrying(opened = path, os_flags);
    if (fd < 0) return errno;
    if (fd == 0) {
        // Descriptor 0 stays taken, so it is never handed out: the engine takes 0 for "no descriptor".
        fd = open_retrying(opened, os_flags & ~O_TRUNC);
        if (fd < 0) return errno;
        if (fd == 0) return ERR_FILE_FD_ZERO;
    }
    *out_fd = static_cast<u32>(fd);
    return SUCCESS;
}

int yb_close_ex(int fd) {
    if (auto close_fn = ci_slot<ci_file_close_fn>(CI_FILE_CLOSE)) return close_fn(static_cast<u32>(fd));
    // Not repeated after EINTR: Linux has released the number by then, and a second close could
    // hit a descriptor another thread has just opened. The result of close is not reported.
    close(fd);
    return SUCCESS;
}

// One read, which may deliver fewer bytes than asked. SUCCESS with *out_read = 0 is the end of the
// file, and on an error *out_read is not written.
int yb_read(int fd, void* buf, u32 size, u32* out_read) {
    if (auto read_fn = ci_slot<ci_file_read_fn>(CI_FILE_READ)) return read_fn(static_cast<u32>(fd), buf, size, out_read);
    ssize_t got;
    do {
        got = read(fd, buf, size);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return errno;
    *out_read = static_cast<u32>(got);
    return SUCCESS;
}

// One write, which may take only part of the data; callers compare *out_written with len or use
// yb_write_all.
int yb_write(int fd, const void* data, u32 len, u32* out_written) {
    if (auto write_fn = ci_slot<ci_file_write_fn>(CI_FILE_WRITE))
        return write_fn(static_cast<u32>(fd), data, len, out_written);
    ssize_t put;
    do {
        put = write(fd, data, len);
    } while (put < 0 && errno == EINTR);
    if (put < 0) return errno;
    *out_written = static_cast<u32>(put);
    return SUCCESS;
}

// Repeats yb_write, and so a slot function when one is installed, until all bytes are taken. On
// failure the bytes already written stay in the file and their number is not reported.
int yb_write_all(int fd, const void* data, u32 len) {
    const char* rest = static_cast<const char*>(data);
    while (len > 0) {
        u32 written = 0;
        int ret = yb_write(fd, rest, len, &written);
        if (ret != SUCCESS) return ret;
        // A write of nothing would keep the loop running forever, and a count above len, possible
        // from a slot function, would wrap len around to a huge value.
        if (written == 0 || written > len) return EIO;
        rest += written;
        len -= written;
    }
    return SUCCESS;
}

int yb_pread(int fd, void* buf, u32 size, u64 offset, u32* out_read) {
    if (auto pread_fn = ci_slot<ci_file_pread_fn>(CI_FILE_PREAD))
        return pread_fn(static_cast<u32>(fd), buf, size, offset, out_read);
    // Null pointers are accepted only for a transfer of size 0; a local counter then stands in for
    // out_read.
    if ((buf == nullptr || out_read == nullptr) && size != 0) return ERR_INVALID_ARGUMENT;
    u32 ignored = 0;
    if (out_read == nullptr) out_read = &ignored;
    // With seek or read replaced but no positioned read installed, a direct pread would bypass the
    // replacement. Seek plus read does the job instead, but moves the descriptor's position and is
    // two steps, so threads sharing the descriptor must not interleave here.
    if (is_available_ci(CI_FILE_SEEK) || is_available_ci(CI_FILE_READ)) {
        int ret = yb_setfilepos(fd, offset);
        if (ret != SUCCESS) return ret;
        return yb_read(fd, buf, size, out_read);
    }
    ssize_t got;
    do {
        // pread leaves the descriptor's position alone, so this path suits several threads reading
        // through one descriptor.
        got = pread(fd, buf, size, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return errno;
    *out_read = static_cast<u32>(got);
    return SUCCESS;
}

int yb_pwrite(int fd, const void* data, u32 len, u64 offset, u32* out_written) {
    if (auto pwrite_fn = ci_slot<ci_file_pwrite_fn>(CI_FILE_PWRITE))
        return pwrite_fn(static_cast<u32>(fd), data, len, offset, out_written);
    if ((data == nullptr || out_written == nullptr) && len != 0) return ERR_INVALID_ARGUMENT;
    u32 ignored = 0;
    if (out_written == nullptr) out_written = &ignored;
    // Mirrors yb_pread: a replaced seek or write must be honoured, at the price of moving the
    // position and of two separate steps.
    if (is_available_ci(CI_FILE_SEEK) || is_available_ci(CI_FILE_WRITE)) {
        int ret = yb_setfilepos(fd, offset);
        if (ret == SUCCESS) ret = yb_write(fd, data, len, out_written);
        if (ret != SUCCESS) return ret;
    } else {
        ssize_t put;
        do {
            put = pwrite(fd, data, len, static_cast<off_t>(offset));
        } while (put < 0 && errno == EINTR);
        if (put < 0) return errno;
        *out_written = static_cast<u32>(put);
    }
    return SUCCESS;
}

// Writes the pieces as one contiguous run starting at offset. Like yb_pwrite it may write only
// part, and *out_written then counts bytes across piece borders, so a caller that continues has to
// find the piece where it stopped.
int yb_pwritev(int fd, const YB_IO_PIECE* pieces, u32 count, u64 offset, u32* out_written) {
    if (count != 0 && (pieces == nullptr || out_written == nullptr)) return ERR_INVALID_ARGUMENT;
    u32 ignored = 0;
    if (out_written == nullptr) out_written = &ignored;
    *out_written = 0;
    if (count == 0) return SUCCESS;
    u64 total = 0;
    for (u32 i = 0; i < count; ++i) total += pieces[i].length;
    // The sum is kept in 64 bits so that it cannot wrap. Above 4 GiB - 1 it would fit neither the
    // u32 length of yb_pwrite nor *out_written.
    if (total > 0xFFFFFFFFull) return ERR_INVALID_ARGUMENT;
    // Slots know no scattered write, so when any write-side slot is set the pieces are joined into
    // one block and sent through yb_pwrite. This costs a temporary copy of the whole size.
    if (is_available_ci(CI_FILE_PWRITE) || is_available_ci(CI_FILE_SEEK) || is_available_ci(CI_FILE_WRITE)) {
        std::vector<u8> joined;
        joined.reserve(static_cast<size_t>(total));
        for (u32 i = 0; i < count; ++i) {
            const auto* bytes = static_cast<const u8*>(pieces[i].data);
            joined.insert(joined.end(), bytes, bytes + pieces[i].length);
        }
        return yb_pwrite(fd, joined.data(), static_cast<u32>(total), offset, out_written);
    }
    std::vector<struct iovec> vectors(count);
    // iovec has no const variant; the cast only satisfies the type, as pwritev just reads the
    // pieces.
    for (u32 i = 0; i < count; ++i) vectors[i] = {const_cast<void*>(pieces[i].data), pieces[i].length};
    ssize_t put;
    do {
        put = pwritev(fd, vectors.data(), static_cast<int>(count), static_cast<off_t>(offset));
    } while (put < 0 && errno == EINTR);
    if (put < 0) return errno;
    *out_written = static_cast<u32>(put);
    return SUCCESS;
}

int yb_fdatasync(int fd) {
    if (auto sync_fn = ci_slot<ci_file_data_sync_fn>(CI_FILE_DATA_SYNC)) return sync_fn(static_cast<u32>(fd));
    int ret;
    do {
        ret = fdatasync(fd);
    } while (ret != 0 && errno == EINTR);
    // EINVAL is what fdatasync answers for descriptors that do not support syncing, such as pipes.
    // There is nothing to flush there, so it counts as success.
    if (ret != 0 && errno != EINVAL) return errno;
    return SUCCESS;
}

int yb_filesize(int fd, u64* out_size) {
    if (auto size_fn = ci_slot<ci_file_size_fn>(CI_FILE_SIZE)) return size_fn(static_cast<u32>(fd), out_size);
    if (out_size == nullptr) return ERR_INVALID_ARGUMENT;
    *out_size = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    *out_size = static_cast<u64>(st.st_size);
    return SUCCESS;
}

int yb_setfilepos(int fd, u64 offset) {
    if (auto seek_fn = ci_slot<ci_file_seek_fn>(CI_FILE_SEEK)) return seek_fn(static_cast<u32>(fd), offset);
    // Only stores the position. Going past the end is allowed and does not change the file's size
    // until something is written there.
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return errno;
    return SUCCESS;
}

int yb_filepos(int fd, u64* out_pos) {
    if (auto tell_fn = ci_slot<ci_file_tell_fn>(CI_FILE_TELL)) return tell_fn(static_cast<u32>(fd), out_pos);
    if (out_pos == nullptr) return ERR_INVALID_ARGUMENT;
    // Moving by 0 from the current position changes nothing and returns where the descriptor
    // stands.
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0) return errno;
    *out_pos = static_cast<u64>(pos);
    return SUCCESS;
}

// *size is both input and output: it holds the old size, used for the log line, and receives
// new_size on success. It is unchanged on failure. ftruncate sets the exact length, so a smaller
// new_size cuts the file, and added space reads as zeros.
int yb_enlarge_file(int fd, u64 new_size, u64* size) {
    if (auto length_fn = ci_slot<ci_file_set_length_fn>(CI_FILE_SET_LENGTH))
        return length_fn(static_cast<u32>(fd), new_size, size);
    if (size == nullptr) return ERR_INVALID_ARGUMENT;
    for (;;) {
        int ret = ftruncate(fd, static_cast<off_t>(new_size));
        // Saved before logging, because the log call may do I/O of its own and overwrite errno.
        int saved = errno;
        write_urgent_to_file("yb_enlarge_file[%u], !!!FTRUNCATE!!!", static_cast<unsigned>(fd));
        if (ret == 0) break;
        if (saved != EINTR) return saved;
        write_urgent_to_file("yb_enlarge_file, system call interrupted!! retry...");
    }
    write_urgent_to_file("yb_enlarge_file[%u], >>>>>>>>>>> %llu->%llu", static_cast<unsigned>(fd),
                         static_cast<unsigned long long>(*size), static_cast<unsigned long long>(new_size));
    *size = new_size;
    return SUCCESS;
}

// Collects small writes in the caller's buffer, with *used as the fill level kept between calls.
// What is still buffered after the last call reaches the file only when the caller writes it out.
int yb_write_save_to_buffer(int fd, char* buf, u32 capacity, u32* used, const void* data, u32 len) {
    if (buf == nullptr || used == nullptr || (data == nullptr && len != 0)) return ERR_INVALID_ARGUMENT;
    // With capacity 100 and *used = 80, 30 more bytes make 110, so the 80 are written first and
    // the 30 start the buffer anew. Adding in 64 bits keeps a large len from wrapping and passing
    // the test.
    if (u64(*used) + len > capacity) {
        int ret = yb_write_all(fd, buf, *used);
        if (ret != SUCCESS) return yb_pass_up(ret);
        *used = 0;
    }
    if (len <= capacity) {
        memcpy(buf + *used, data, len);
        *used += len;
        return SUCCESS;
    }
    // Data larger than the whole buffer goes straight to the file. The flush above has already
    // emptied the buffer, so the byte order is kept.
    return yb_pass_up(yb_write_all(fd, data, len));
}

int yb_append(const char* path, const void* data, u32 len) {
    if (data == nullptr && len != 0) return ERR_INVALID_ARGUMENT;
    u32 fd = 0;
    int ret = yb_open_ex(path, YB_OPEN_APPEND_CREATE, &fd);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // The size is read once and the position is then advanced by hand, so each partial write
    // continues exactly where the last one ended.
    u64 end = 0;
    ret = yb_filesize(static_cast<int>(fd), &end);
    const char* rest = static_cast<const char*>(data);
    while (ret == SUCCESS && len > 0) {
        u32 written = 0;
        ret = yb_pwrite(static_cast<int>(fd), rest, len, end, &written);
        // Without this a write that takes nothing would repeat endlessly.
        if (ret == SUCCESS && written == 0) ret = EIO;
        rest += written;
        end += written;
        len -= written;
    }
    // Reached on failure as well, so the descriptor is released on each path after a successful
    // open.
    yb_close_ex(static_cast<int>(fd));
    return yb_pass_up(ret);
}

int yb_fopen(const char* path, const char* mode, FILE** out) {
    if (path == nullptr || mode == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    char cloexec_mode[16];
    // Two extra bytes are needed, for the appended 'e' and the terminator, so a mode may have at
    // most 14 characters.
    if (strlen(mode) + 2 > sizeof(cloexec_mode)) return ERR_INVALID_ARGUMENT;
    strcpy(cloexec_mode, mode);
    // The C library's 'e' mode letter sets close-on-exec, matching O_CLOEXEC in open_flags: "rb"
    // becomes "rbe".
    strcat(cloexec_mode, "e");
    *out = fopen(path, cloexec_mode);
    return *out != nullptr ? SUCCESS : errno;
}

int yb_fclose(FILE* stream) {
    if (stream == nullptr) return ERR_INVALID_ARGUMENT;
    // The stream must not be used again even when this reports an error, which can be a late write
    // failure of buffered data.
    return fclose(stream) == 0 ? SUCCESS : errno;
}

int yb_fgets(char* buf, int size, FILE* stream) {
    if (buf == nullptr || stream == nullptr || size <= 0) return -1;
    // End of file and read error both give -1; a caller that must tell them apart has to ask feof
    // or ferror.
    return fgets(buf, size, stream) != nullptr ? SUCCESS : -1;
}

int yb_fputs(const char* text, FILE* stream) {
    if (text == nullptr || stream == nullptr) return ERR_INVALID_ARGUMENT;
    // Adds no line break. The text may only reach the stream's buffer here, so a full disk can
    // show up as late as yb_fclose.
    return fputs(text, stream) >= 0 ? SUCCESS : errno;
}

int yb_file_exist_ex(const char* path, int want_dir) {
    if (auto exists_fn = ci_slot<ci_path_exists_fn>(CI_PATH_EXISTS)) return exists_fn(path, want_dir);
    char normalised[YB_PATH_BUFFER_SIZE];
    // Null, empty and overlong paths end here as "does not exist", so the raw path handed to
    // exists_as below is never null.
    if (normalise(path, normalised) != SUCCESS) return 0;
    if (exists_as(normalised, want_dir)) return 1;
    // Second look under the raw spelling, as in yb_open_ex, so a file that was opened by its
    // unnormalised name is also found.
    return exists_as(path, want_dir) ? 1 : 0;
}

int yb_file_exist(const char* path) { return yb_file_exist_ex(path, 0); }

int yb_dir_exist(const char* path) { return yb_file_exist_ex(path, 1); }

int yb_is_path_exist(const char* path) {
    char dir[YB_PATH_BUFFER_SIZE];
    u32 len = 0;
    // The directory form ends in '/', which makes access fail for a regular file. The check
    // therefore succeeds only for directories, and for links leading to one.
    int ret = yb_format_dirpath(path, dir, sizeof(dir), &len);
    if (ret != SUCCESS) return ret;
    return access(dir, F_OK) == 0 ? SUCCESS : ERR_PATH_NOT_EXIST;
}

int yb_get_file_size_and_modified_time(const char* path, u64* size, u32* mtime) {
    if (auto stat_fn = ci_slot<ci_path_stat_fn>(CI_PATH_STAT)) return stat_fn(path, size, mtime);
    char normalised[YB_PATH_BUFFER_SIZE];
    int ret = normalise(path, normalised);
    if (ret != SUCCESS) return ret;
    struct stat st;
    // stat follows links, so size and time are those of the target, whereas yb_file_exist_ex looks
    // at the link itself.
    if (stat(normalised, &st) != 0) return -1;
    // Either output may be null when the caller wants only the other.
    if (size != nullptr) *size = static_cast<u64>(st.st_size);
    if (mtime != nullptr) *mtime = static_cast<u32>(st.st_mtime);
    return SUCCESS;
}

int yb_delete_file(const char* path) {
    if (auto delete_fn = ci_slot<ci_path_fn>(CI_FILE_DELETE)) return delete_fn(path);
    char normalised[YB_PATH_BUFFER_SIZE];
    int ret = normalise(path, normalised);
    if (ret != SUCCESS) return ret;
    // Removes a link itself and not its target; a directory is refused with an errno value.
    return unlink(normalised) == 0 ? SUCCESS : errno;
}

int yb_rename_file(const char* from, const char* to) {
    if (auto rename_fn = ci_slot<ci_rename_fn>(CI_RENAME)) return rename_fn(from, to);
    // rename would silently replace an existing target, so this function refuses one with -1.
    // yb_move_file has no such check and does replace it.
    if (yb_file_exist(to)) return -1;
    char old_path[YB_PATH_BUFFER_SIZE];
    char new_path[YB_PATH_BUFFER_SIZE];
    int ret = normalise(from, old_path);
    if (ret == SUCCESS) ret = normalise(to, new_path);
    if (ret != SUCCESS) return ret;
    return rename(old_path, new_path) == 0 ? SUCCESS : errno;
}

int yb_move_file(const char* from, const char* to) {
    char old_path[YB_PATH_BUFFER_SIZE];
    char new_path[YB_PATH_BUFFER_SIZE];
    int ret = normalise(from, old_path);
    if (ret == SUCCESS) ret = normalise(to, new_path);
    if (ret != SUCCESS) return ret;
    // Both names are already normalised, so a//b and a/b count as the same file and are refused.
    // Unlike yb_rename_file, a failed rename gives -1 and not errno.
    if (!yb_file_exist(old_path) || strcmp(old_path, new_path) == 0) return -1;
    return rename(old_path, new_path) == 0 ? SUCCESS : -1;
}

// Copies the content in small pieces through yb_read and yb_write, so installed slots take part.
// Mode and times of the source are not carried over. A failure part way leaves the target with
// what was written so far.
int yb_copy_file(const char* from, const char* to) {
    char source[YB_PATH_BUFFER_SIZE];
    char target[YB_PATH_BUFFER_SIZE];
    int ret = normalise(from, source);
    if (ret == SUCCESS) ret = normalise(to, target);
    if (ret != SUCCESS) return ret;
    // Equal names have to be refused before the target is opened, since opening it with truncation
    // would empty the source.
    if (!yb_file_exist(source) || strcmp(source, target) == 0) return -1;

    u32 in = 0;
    if (yb_open_ex(source, YB_OPEN_READ_ONLY, &in) != SUCCESS) return -1;
    u32 out = 0;
    // A longer old target would otherwise keep its tail behind the copy.
    ret = yb_open_ex(target, YB_OPEN_CREATE_RDWR | YB_OPEN_TRUNCATE, &out);
    if (ret != SUCCESS) {
        yb_close_ex(static_cast<int>(in));
        return yb_pass_up(ret);
    }
    char piece[kCopyPieceSize];
    for (;;) {
        u32 got = 0;
        if (yb_read(static_cast<int>(in), piece, sizeof(piece), &got) != SUCCESS) {
            ret = -1;
            break;
        }
        if (got == 0) break;
        u32 written = 0;
        // A short write ends the copy with -1 instead of being continued.
        if (yb_write(static_cast<int>(out), piece, got, &written) != SUCCESS || written != got) {
            ret = -1;
            break;
        }
    }
    yb_close_ex(static_cast<int>(in));
    yb_close_ex(static_cast<int>(out));
    return ret;
}

int yb_truncate(const char* path, u64 length) {
    char normalised[YB_PATH_BUFFER_SIZE];
    if (normalise(path, normalised) != SUCCESS) return -1;
    return truncate(normalised, static_cast<off_t>(length)) == 0 ? SUCCESS : -1;
}

// Tests by really opening the file, which takes permissions, links and slot functions into
// account, and closes it at once.
int yb_is_file_readable(const char* path) {
    u32 fd = 0;
    if (yb_open_ex(path, YB_OPEN_READ_ONLY, &fd) != SUCCESS) return 0;
    yb_close_ex(static_cast<int>(fd));
    return 1;
}

int yb_is_path_writable(const char* path) {
    if (path == nullptr) return ERR_INVALID_ARGUMENT;
    struct stat st;
    if (stat(path, &st) != 0) return errno;
    if (st.st_mode & S_IWUSR) return 1;
    // The query can change the file: a missing owner write bit is switched on, with the other mode
    // bits kept.
    if (chmod(path, st.st_mode | S_IWUSR) == 0) return 1;
    write_urgent_to_file("yb_is_path_writable:%s, error:%d", path, errno);
    return 0;
}

// Finds out by creating a probe file in dir and deleting it again, so the answer covers read-only
// mounts and permissions alike. The open error is returned as it came.
int yb_test_path_writable(const char* dir) {
    if (dir == nullptr || dir[0] == '\0') return -1;
    // The 32 extra bytes hold the slash, the probe name and the terminator even after a dir of
    // full length.
    char probe[YB_PATH_BUFFER_SIZE + 32];
    const bool ends_in_slash = dir[strlen(dir) - 1] == '/';
    yb_snprintf(probe, static_cast<int>(sizeof(probe)), ends_in_slash ? "%skxm_test_%u" : "%s/kxm_test_%u", dir, 0u);
    u32 fd = 0;
    int ret = yb_open_ex(probe, YB_OPEN_CREATE_RDWR, &fd);
    if (ret != SUCCESS) return ret;
    yb_close_ex(static_cast<int>(fd));
    yb_delete_file(probe);
    return SUCCESS;
}

int yb_is_file_name_valid(const char* name) {
    if (name == nullptr || name[0] == '\0') return 0;
    // "." and ".." are not names of files: joined to a folder they leave it.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
    // Read as unsigned, so UTF-8 bytes from 0x80 up are not taken for negative control characters
    // and pass.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; ++p) {
        if (*p < 0x20 || *p == 0x7F) return 0;
        // Path separators and the characters Windows forbids in names are refused, although Linux
        // itself would accept most of them.
        if (strchr("<>/\\|:\"*?", *p) != nullptr) return 0;
    }
    return 1;
}

// Checks the whole length before writing, so path is unchanged on failure. Path "ab" and name
// "cde" need 2 + 1 + 3 characters plus the terminator, 7 bytes: size 7 works, size 6 does not. An
// empty path gains a leading '/'.
int yb_append_path(char* path, u32 size, const char* name) {
    if (path == nullptr || name == nullptr) return ERR_BUFFER_TOO_SMALL;
    size_t len = strnlen(path, size);
    // No terminator within size bytes means path is not a valid string of this buffer.
    if (len >= size) return ERR_BUFFER_TOO_SMALL;
    const bool needs_slash = len == 0 || path[len - 1] != '/';
    size_t total = len + (needs_slash ? 1 : 0) + strlen(name);
    if (total + 1 > size) return ERR_BUFFER_TOO_SMALL;
    if (needs_slash) path[len++] = '/';
    memcpy(path + len, name, strlen(name) + 1);
    return SUCCESS;
}

namespace {

// True when real (a resolved path) is real_root or below it.
bool below_root(const char* real, const char* real_root) {
    size_t root_len = strlen(real_root);
    // The root "/" already ends in the slash that the general test looks for after the prefix, so
    // it needs a case of its own.
    if (root_len == 1 && real_root[0] == '/') return real[0] == '/';
    // The character after the prefix has to end the string or be '/': for root /data, /data/x is
    // below it while /database shares the prefix only.
    return strncmp(real, real_root, root_len) == 0 && (real[root_len] == '\0' || real[root_len] == '/');
}

}  // namespace

// Returns 1 when path, taken relative to root unless it starts with a separator, lies at or below
// root once links are resolved. The last name need not exist, but its parent must. resolved is an
// empty string whenever 0 is returned, provided it has any room.
int yb_path_is_inside(const char* root, const char* path, char* resolved, u32 resolved_size) {
    if (resolved != nullptr && resolved_size > 0) resolved[0] = '\0';
    if (!path_length_ok(root) || !path_length_ok(path)) return 0;
    char real_root[PATH_MAX];
    if (realpath(root, real_root) == nullptr) return 0;

    char joined[PATH_MAX + YB_PATH_BUFFER_SIZE];
    int joined_len = is_separator(path[0]) ? snprintf(joined, sizeof(joined), "%s", path)
                                           : snprintf(joined, sizeof(joined), "%s/%s", real_root, path);
    if (joined_len < 0 || static_cast<size_t>(joined_len) >= sizeof(joined)) return 0;
    char candidate[sizeof(joined)];
    i32 len = collapse_separators(joined, candidate, sizeof(candidate), false);
    if (len <= 0) return 0;
    while (len > 1 && candidate[len - 1] == '/') candidate[--len] = '\0';

    // Cannot be null: the joined text starts with a separator in both cases above, either the
    // path's own or that of the resolved root.
    char* last_slash = strrchr(candidate, '/');
    const char* final_name = last_slash + 1;
    char real[PATH_MAX];
    if (final_name[0] == '\0' || strcmp(final_name, ".") == 0 || strcmp(final_name, "..") == 0) {
        // The path names a folder through "." or "..": it must exist and is resolved whole.
        if (realpath(candidate, real) == nullptr) return 0;
    } else {
        struct stat st;
        // A final link must lead to a target below the root; a dangling one is refused because
        // realpath fails. The link's own name, not its target, is what ends up in resolved.
        if (lstat(candidate, &st) == 0 && S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            if (realpath(candidate, target) == nullptr || !below_root(target, real_root)) return 0;
        }
        *last_slash = '\0';
        // For a name directly below "/", cutting at the slash leaves an empty string, so the
        // parent is spelled out.
        const char* parent = last_slash == candidate ? "/" : candidate;
        if (realpath(parent, real) == nullptr) return 0;
        size_t real_len = strlen(real);
        if (real_len + 1 + strlen(final_name) + 1 > sizeof(real)) return 0;
        // A parent of "/" already ends in a slash; adding another would give //name.
        if (real_len > 1) real[real_len++] = '/';
        strcpy(real + real_len, final_name);
    }
    // Only here is the decision made on the resolved parent, so links in the middle of the path
    // and ".." parts are accounted for.
    if (!below_root(real, real_root)) return 0;
    if (resolved != nullptr) {
        if (strlen(real) + 1 > resolved_size) return 0;
        strcpy(resolved, real);
    }
    return 1;
}

namespace {

constexpr mode_t kFolderMode = 0777;

// Empty parts and the two dot names are not plain. "..." and ".x" are ordinary names and pass.
bool is_plain_part(const char* part, size_t len) {
    if (len == 0) return false;
    return !(len == 1 && part[0] == '.') && !(len == 2 && part[0] == '.' && part[1] == '.');
}

// Steps from the folder open as *fd to its entry `part` (len characters), which must be a folder
// and no link; with create, a missing one is made first. 0 (the new folder in *fd, the old one
// closed) or errno.
int step_into(int* fd, const char* part, size_t len, bool create) {
    // openat needs a terminated name, and part is only a slice of a longer path, so it is copied.
    char name[NAME_MAX + 1];
    if (len > NAME_MAX) return ENAMETOOLONG;
    memcpy(name, part, len);
    name[len] = '\0';
    // O_NOFOLLOW with O_DIRECTORY makes the kernel refuse a link or a non-folder at the moment of
    // opening, so no gap lies between a check and its use.
    int next = openat(*fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
        // EEXIST means someone else made the entry in the meantime. The second openat then decides
        // whether it is a real folder.
        if (mkdirat(*fd, name, kFolderMode) != 0 && errno != EEXIST) return errno;
        next = openat(*fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return errno;
    // Closed only after the next folder is open. On each failure *fd is still open and stays the
    // caller's to close.
    close(*fd);
    *fd = next;
    return SUCCESS;
}

}  // namespace

// Opens the folder path below root and, with create, makes the missing ones. It resolves the part
// that exists, checks it against the root, then walks down again from the root through
// yb_open_dir_at. The caller owns *out_fd, which is -1 on failure.
int yb_open_dir_beneath(const char* root, const char* path, int create, int* out_fd) {
    if (out_fd == nullptr) return ERR_INVALID_ARGUMENT;
    *out_fd = -1;
    if (!path_length_ok(root) || !path_length_ok(path)) return ERR_INVALID_ARGUMENT;
    char real_root[PATH_MAX];
    if (realpath(root, real_root) == nullptr) return ERR_INVALID_ARGUMENT;

    char joined[PATH_MAX + YB_PATH_BUFFER_SIZE];
    const int joined_len = is_separator(path[0]) ? snprintf(joined, sizeof(joined), "%s", path)
                                                 : snprintf(joined, sizeof(joined), "%s/%s", real_root, path);
    if (joined_len < 0 || static_cast<size_t>(joined_len) >= sizeof(joined)) return ERR_INVALID_ARGUMENT;
    char candidate[sizeof(joined)];
    i32 len = collapse_separators(joined, candidate, sizeof(candidate), false);
    if (len <= 0) return ERR_INVALID_ARGUMENT;
    while (len > 1 && candidate[len - 1] == '/') candidate[--len] = '\0';

    // The longest part that exists is resolved; what follows it may only be names to make.
    size_t existing = static_cast<size_t>(len);
    struct stat st;
    // Shortens the path by one name per round until lstat finds something. For /srv/a/b/c/d with
    // only /srv/a/b present, existing goes 12, 10, 8. Each round cuts the text with a terminator
    // and then puts the character back.
    for (;;) {
        const char saved = candidate[existing];
        candidate[existing] = '\0';
        const bool found = lstat(existing == 0 ? "/" : candidate, &st) == 0;
        candidate[existing] = saved;
        if (found) break;
        char* slash = static_cast<char*>(memrchr(candidate, '/', existing));
        if (slash == nullptr) return ERR_INVALID_ARGUMENT;
        existing = static_cast<size_t>(slash - candidate);
    }
    const char* missing = candidate + existing;
    if (*missing == '/') ++missing;
    for (const char* part = missing; *part != '\0';) {
        const char* end = strchr(part, '/');
        const size_t part_len = end != nullptr ? static_cast<size_t>(end - part) : strlen(part);
        // A ".." after a folder that does not exist yet cannot be resolved by realpath, so it is
        // refused here before anything is made.
        if (!is_plain_part(part, part_len)) return ERR_INVALID_ARGUMENT;
        part += part_len;
        if (*part == '/') ++part;
    }
    if (*missing != '\0' && !create) return ENOENT;

    char real[PATH_MAX];
    candidate[existing] = '\0';
    const bool resolved = realpath(existing == 0 ? "/" : candidate, real) != nullptr;
    // Puts the slash back so that missing, which points into the same buffer, again belongs to one
    // whole path.
    if (existing < static_cast<size_t>(len)) candidate[existing] = '/';
    if (!resolved || !below_root(real, real_root)) return ERR_INVALID_ARGUMENT;

    // Below the root, the resolved part and the names to make, walked without following links.
    const size_t root_len = strcmp(real_root, "/") == 0 ? 0 : strlen(real_root);
    char rest[sizeof(joined)];
    // Root /srv/a, real /srv/a/b and missing c/d give /b/c/d. Doubled or trailing slashes that
    // arise here are harmless, as the walk skips empty parts.
    const int rest_len = snprintf(rest, sizeof(rest), "%s/%s", real + root_len, missing);
    if (rest_len < 0 || static_cast<size_t>(rest_len) >= sizeof(rest)) return ERR_INVALID_ARGUMENT;
    const int root_fd = open(real_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return errno;
    const int ret = yb_open_dir_at(root_fd, rest, create, out_fd);
    close(root_fd);
    return ret;
}

// Walks path one name at a time from dir_fd. Only '/' separates names, and a leading one is
// skipped, so the path is always relative to dir_fd. An empty path gives a duplicate of dir_fd
// itself, sharing its read position.
int yb_open_dir_at(int dir_fd, const char* path, int create, int* out_fd) {
    if (out_fd == nullptr) return ERR_INVALID_ARGUMENT;
    *out_fd = -1;
    if (dir_fd < 0 || path == nullptr) return ERR_INVALID_ARGUMENT;
    // The whole path is checked before the first step, so a bad name near the end does not leave
    // newly made folders behind.
    for (const char* part = path; *part != '\0';) {
        const char* end = strchr(part, '/');
        const size_t len = end != nullptr ? static_cast<size_t>(end - part) : strlen(part);
        if (len > 0 && !is_plain_part(part, len)) return ERR_INVALID_ARGUMENT;
        part += len;
        if (*part == '/') ++part;
    }
    // The walk closes each folder it leaves, so it works on a duplicate and the caller's dir_fd
    // stays open.
    int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errno;
    for (const char* part = path; *part != '\0';) {
        const char* end = strchr(part, '/');
        const size_t len = end != nullptr ? static_cast<size_t>(end - part) : strlen(part);
        if (len > 0) {
            const int ret = step_into(&fd, part, len, create != 0);
            if (ret != SUCCESS) {
                // step_into leaves the last folder open when it fails, so it is released here.
                // Folders made by earlier steps remain.
                close(fd);
                return ret;
            }
        }
        part += len;
        if (*part == '/') ++part;
    }
    *out_fd = fd;
    return SUCCESS;
}

// Maps either separator to '/' and any other character to 0, so the result also serves as a
// yes-or-no test.
int format_dir_split_char(int ch) { return ch == '/' || ch == '\\' ? '/' : 0; }

int is_realdir(void) { return 1; }

int yb_realpath(void) { return SUCCESS; }

int yb_conv_path(const char* src, u32 len, char* buf, u32* buf_len) {
    if (src == nullptr || buf == nullptr || buf_len == nullptr) return ERR_INVALID_ARGUMENT;
    // *buf_len is the capacity on entry and the length without terminator on return. The sum is
    // done in 64 bits because len 0xFFFFFFFF plus 1 would wrap to 0 and pass.
    if (*buf_len < u64(len) + 1) return ERR_PATH_TOO_LONG;
    // Copies exactly len bytes, so src needs no terminator; separators are not changed.
    memcpy(buf, src, len);
    buf[len] = '\0';
    *buf_len = len;
    return SUCCESS;
}

namespace {

int copy_terminated(const char* src, char* buf, u32 size, u32* out_len) {
    if (src == nullptr || buf == nullptr || out_len == nullptr) return ERR_INVALID_ARGUMENT;
    size_t len = strlen(src);
    // Needs room for the terminator: a text of 5 characters takes size 6. A short buffer is
    // reported as a bad argument here, not as ERR_PATH_TOO_LONG as in yb_conv_path.
    if (size < len + 1) return ERR_INVALID_ARGUMENT;
    memcpy(buf, src, len + 1);
    *out_len = static_cast<u32>(len);
    return SUCCESS;
}

}  // namespace

// Real and virtual directories are the same text here, so both directions are plain copies without
// normalisation.
int realdir2vdir(const char* src, char* buf, u32 size, u32* out_len) { return copy_terminated(src, buf, size, out_len); }

int vdir2realdir(const char* src, char* buf, u32 size, u32* out_len) { return copy_terminated(src, buf, size, out_len); }
