// The engine's file layer: path normalisation, descriptor I/O with 64-bit sizes and offsets, and
// operations on paths (existence, deletion, renaming, copying, permission tests, name checks). The
// calls are synchronous and may block; engine modules reach files through the file-system reactor,
// the manager thread and start-up code call them directly. Reentrant, no locks. Each wrapper with
// an embedder slot calls the filled slot with its own arguments and returns its result unchanged.
// Directories and disks are in platform/dir.h.
#pragma once

#include <stdio.h>

#include "platform/errors.h"
#include "platform/types.h"

enum {
    YB_MAX_PATH_LEN = 2047,   // longest path the layer takes
    YB_PATH_BUFFER_SIZE = 2048,
};

// Open flags of yb_open_ex. Bit 0 and the low byte select the access; the higher bits are
// additions of this layer (an embedder's slot 0 receives them as given).
enum {
    YB_OPEN_CREATE_RDWR = 1,   // any odd value: create when missing, read and write
    YB_OPEN_READ_ONLY = 2,     // existing file, read only
    YB_OPEN_WRITE_ONLY = 4,    // existing file, write only
    YB_OPEN_APPEND_CREATE = 5, // the flags yb_append uses
    YB_OPEN_NO_FOLLOW = 0x100, // refuse a final symbolic link (ELOOP)
    YB_OPEN_TRUNCATE = 0x200,  // cut an existing file to 0 bytes
};

// Path normalisation. Runs of '/' and '\' become one '/'; nothing else changes ('.' and '..' stay).
// The directory form also ends the path with '/'. Both take a path of 1-2047 characters (1624
// otherwise, or for a null pointer); 6163 when the directory form's '/' does not fit 2047
// characters; 1026 with *out_len = out_size when out cannot hold the result and its terminator
// (out is then left untouched); else *out_len is the result's length.
int yb_format_conv_filepath(const char* path, char* out, u32 out_size, u32* out_len);
int yb_format_conv_dirpath(const char* path, char* out, u32 out_size, u32* out_len);
// The same forms written straight into out (cleared first): 1624 as above; 1424 when the characters
// and the terminator do not fit out_size; 6163 when the directory form's '/' does not fit as well.
int yb_format_dirpath(const char* path, char* out, u32 out_size, u32* out_len);
int yb_format_filepath(const char* path, char* out, u32 out_size, u32* out_len);

// Descriptor I/O. Descriptors belong to the caller, who closes them with yb_close_ex. Every
// descriptor is close-on-exec. Errors are errno values unless noted.

// Opens `path` (slot 0) with the YB_OPEN_* flags and mode 0644: the normalised path first, the path
// as given when that fails. 1624 for a null or empty path, one of 2048 or more characters or a null
// out_fd. Descriptor 0 is never handed out: when the system gives 0, the file is opened once more
// while 0 stays taken; 3081 when that yields 0 again.
int yb_open_ex(const char* path, int flags, u32* out_fd);
// Closes (slot 2); 0.
int yb_close_ex(int fd);
// One read (slot 3), repeated while interrupted; *out_read is 0 at the end of the file.
int yb_read(int fd, void* buf, u32 size, u32* out_read);
// One write (slot 4), repeated while interrupted; *out_written may be less than len.
int yb_write(int fd, const void* data, u32 len, u32* out_written);
// Writes all of data with yb_write, continuing after short writes; EIO when a write makes no
// progress. For callers that must not lose a tail (staged files, formatted writers).
int yb_write_all(int fd, const void* data, u32 len);
// One read at `offset` (slot 5) without moving the file position; 1624 when buf or out_read is null
// and size is not 0. When the embedder replaced seek (slot 8) or read (slot 3), it seeks and reads
// through those instead.
int yb_pread(int fd, void* buf, u32 size, u64 offset, u32* out_read);
// One write at `offset` (slot 6); 1624 when data or out_written is null and len is not 0. A short
// write is reported through the count. With slot 8 or 4 filled, seeks and writes through them.
// Nothing is synced: callers that must know the bytes are on the device call yb_fdatasync.
int yb_pwrite(int fd, const void* data, u32 len, u64 offset, u32* out_written);
// One piece of a gathered write.
typedef struct YB_IO_PIECE {
    const void* data;
    u32 length;
} YB_IO_PIECE;
// One write of the pieces back to back at `offset` (pwritev, repeated while interrupted);
// *out_written may be less than their sum. 1624 for null pieces or out_written with count not 0.
// With the embedder's pwrite, seek or write slot filled (6, 8, 4), the pieces are gathered into one
// buffer and written by yb_pwrite, so that the embedder sees the same one write.
int yb_pwritev(int fd, const YB_IO_PIECE* pieces, u32 count, u64 offset, u32* out_written);
// Puts the file's data written so far (and the size, when it changed) on the device (slot 23,
// fdatasync). 0 also where the file system cannot sync (EINVAL); else errno.
int yb_fdatasync(int fd);
// Size from the descriptor's status (slot 9); *out_size cleared first.
int yb_filesize(int fd, u64* out_size);
// Absolute seek (slot 8).
int yb_setfilepos(int fd, u64 offset);
// Current position (slot 7).
int yb_filepos(int fd, u64* out_pos);
// Sets the file's length to new_size, growing or shrinking (slot 1), and logs it to the urgent log;
// interrupted calls are repeated. On success *size becomes new_size. 1624 for a null size.
int yb_enlarge_file(int fd, u64 new_size, u64* size);
// Write combining: stages data in buf (capacity bytes, *used of them taken) and writes the staged
// bytes whenever the next piece would not fit; a piece larger than the buffer is written directly.
// Every write is complete (yb_write_all); its error is returned. The caller writes the rest of buf
// at the end (yb_write_all).
int yb_write_save_to_buffer(int fd, char* buf, u32 capacity, u32* used, const void* data, u32 len);
// Appends all of data to the file at `path` (created when missing); the descriptor is always closed.
int yb_append(const char* path, const void* data, u32 len);

// C streams (close-on-exec); errno on failure. yb_fgets gives -1 at the end or on error, else 0.
int yb_fopen(const char* path, const char* mode, FILE** out);
int yb_fclose(FILE* stream);
int yb_fgets(char* buf, int size, FILE* stream);
int yb_fputs(const char* text, FILE* stream);

// Path operations. Paths are normalised (file form) first; results are 0 or errno unless noted.

// 1 when the path exists (a final symbolic link is not followed) and, with want_dir, is a directory;
// the normalised path is tried, then the path as given (slot 22). 0 otherwise.
int yb_file_exist_ex(const char* path, int want_dir);
int yb_file_exist(const char* path);
int yb_dir_exist(const char* path);
// Directory form: 0 when it exists, 4101 when not; 1624, 6163 or 1424 for a bad path.
int yb_is_path_exist(const char* path);
// Size and modification time following links (slot 15); either pointer may be null. 1624 for a bad
// path, -1 when it cannot be read.
int yb_get_file_size_and_modified_time(const char* path, u64* size, u32* mtime);
// Unlinks (slot 16).
int yb_delete_file(const char* path);
// Renames (slot 19); -1 when `to` exists already, nothing changed then.
int yb_rename_file(const char* from, const char* to);
// Renames over an existing `to`; -1 when from does not exist, both name the same path or the rename
// fails.
int yb_move_file(const char* from, const char* to);
// Copies a file in 1024-byte pieces; the target is created or cut to 0 first. -1 when from does not
// exist, both name the same path, from cannot be opened, or a read or write fails; the target's open
// error when it cannot be opened.
int yb_copy_file(const char* from, const char* to);
// Sets the length by path: 0 or -1.
int yb_truncate(const char* path, u64 length);
// 1 when the file can be opened for reading, else 0.
int yb_is_file_readable(const char* path);
// errno when the path's status cannot be read; 1 when its owner may write it or adding the
// owner-write bit succeeds; 0 (with an urgent-log line) when it fails.
int yb_is_path_writable(const char* path);
// Creates and deletes the probe file "kxm_test_0" in dir: 0, -1 for a null or empty dir, or the
// open's error.
int yb_test_path_writable(const char* dir);
// 1 when name is usable as one file name: not empty, not "." or "..", no control byte and none of
// < > / \ | : " * ?. Else 0.
int yb_is_file_name_valid(const char* name);
// Appends name to path (size bytes), with '/' between when path does not end in one; 1424 for a null
// pointer or when the result does not fit.
int yb_append_path(char* path, u32 size, const char* name);

// 1 when `path` stays inside the folder `root`: the parent of the path (relative paths are taken
// from root) is resolved through every symbolic link and must be root or lie below it, and a final
// symbolic link must resolve inside as well. '/' and '\' both separate, as everywhere in the layer.
// When resolved is not null, the checked path (resolved parent, '/', final name) is written to it
// (0 when it does not fit). 0 for a null or empty argument, a missing root or parent, or a path
// that leaves root. Every path given by a command or a peer goes through this check.
int yb_path_is_inside(const char* root, const char* path, char* resolved, u32 resolved_size);
// Opens the folder `path` (absolute, or relative to root) for the *at() calls of a caller that must
// not be redirected: the folder, resolved as far as it exists, must be root or lie below it, what
// follows its existing part must be plain names, and it is then opened one name at a time from
// root's resolved folder, each with O_NOFOLLOW. A symbolic link put in place of any part after the
// check makes the open fail instead of leading elsewhere. With `create`, missing parts are made
// (mode 0777, as yb_mkdir). *out_fd (close-on-exec) belongs to the caller. 0; 1624 for a bad
// argument or a path that leaves root; else errno (ENOENT for a missing part without create, ELOOP
// or ENOTDIR for a part that is no folder any more).
int yb_open_dir_beneath(const char* root, const char* path, int create, int* out_fd);
// The walk of yb_open_dir_beneath from the folder open as dir_fd: each '/'-separated name of path
// (empty: dir_fd's folder itself, as a new descriptor) opened with O_NOFOLLOW, missing ones made
// with `create`. 0 with *out_fd; 1624 for a name "." or ".."; else errno as there.
int yb_open_dir_at(int dir_fd, const char* path, int create, int* out_fd);

// Small helpers kept for embedders.
int format_dir_split_char(int ch);  // '/' for '/' or '\', else 0
int is_realdir(void);               // 1
int yb_realpath(void);              // 0
// Copies len bytes of src and a terminator; 1026 when *buf_len < len + 1, else *buf_len = len.
int yb_conv_path(const char* src, u32 len, char* buf, u32* buf_len);
// Copy with terminator; 1624 for a null pointer or size < length + 1; *out_len the length.
int realdir2vdir(const char* src, char* buf, u32 size, u32* out_len);
int vdir2realdir(const char* src, char* buf, u32 size, u32* out_len);

// Owns one descriptor of this layer and closes it (yb_close_ex) when it goes out of scope.
class FileHandle {
public:
    FileHandle() = default;
    ~FileHandle() { close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // yb_open_ex into this holder (closing what it held); the open's code, ERR_CODE_MINUS_ONE as -1.
    int open(const char* path, int flags) {
        close();
        u32 fd = 0;
        int ret = yb_open_ex(path, flags, &fd);
        if (ret != SUCCESS) return yb_pass_up(ret);
        fd_ = static_cast<int>(fd);
        return SUCCESS;
    }
    // Takes over a descriptor opened elsewhere (closing what it held).
    void adopt(int fd) {
        close();
        fd_ = fd;
    }
    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) yb_close_ex(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};
