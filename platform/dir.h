// Directories and disks of the file layer: creation, removal of trees, listing, totals, copies and
// disk-space queries (KiB). Synchronous, reentrant, no locks; the process's working directory is
// never changed. Paths are normalised as in platform/file.h; slots 17 and 18 replace rmdir and mkdir.
#pragma once

#include "platform/types.h"

// One entry of yb_get_sub_files; callers allocate arrays of them.
typedef struct DIR_ENTRY {
    char name[1024];  // at most 1023 characters, terminated
    u32 is_dir;       // 1 for a directory
    u32 reserved;     // not set
    u8 flags;         // bit 0: symbolic link
} DIR_ENTRY;

enum { DIR_ENTRY_FLAG_SYMLINK = 1 };

// Creates the directory (slot 18) with mode 0777. A missing parent is created first with
// recursive_mkdir (its error returned). 0 when the path is a directory afterwards (also when it
// existed), 3082 when it is not; 1624 for a bad path, 6163 when the final '/' does not fit; errno
// for other failures. A relative path needing two new levels fails with 3082.
int yb_mkdir(const char* path);
// Creates `path` (edited while it runs, restored before returning) and, after ENOENT, its missing
// ancestors by cutting at the last '/'. 3082 when it holds no '/', 1026 at 2048 characters or more,
// errno for other failures (EEXIST when the whole path existed at the first try).
int recursive_mkdir(char* path);
// 0 when the directory exists, else recursive_mkdir.
int yb_ensure_path_exist(const char* path);
// Removes an empty directory (slot 17): 0 or -1.
int yb_rmdir(const char* path);
// Deletes a file or symbolic link, or a directory with everything below it, depth first. The entry
// is the one the last name of the path names, a final '/' or not: a link is removed as a link, and
// the walk never passes through one (each folder is opened relative to the one above it, without
// following links). -1 when the path does not exist or a directory cannot be opened, 1026 when a
// path below gets too long, 1624 for "/", else 0 or errno. A failure keeps the directories above it.
int yb_delete_dir(const char* path);
// The same for the entry `name` (one plain name) of the folder open as dir_fd; 1624 for a name that
// is empty, "." or "..", or holds '/'.
int yb_delete_dir_at(int dir_fd, const char* name);
// Deletes a tree: 0; 1 the directory cannot be opened or removed; 2 a name does not fit the
// 2048-byte path or a file cannot be unlinked; a failure inside a subdirectory gives its result + 1.
int yb_recursive_rmdir(const char* path);
// Removes every directory below path that holds no file, depth first, and path itself when nothing
// is left: 0, errno of a failed open or removal, the last failing subdirectory's result, or -1 when
// only files kept the directory. Links count as files and are never followed (nor is a final one).
int yb_recursive_rm_empty_dir(const char* path);
// The same for the entry `name` (one plain name) of the folder open as dir_fd; 1624 for a bad name.
int yb_recursive_rm_empty_dir_at(int dir_fd, const char* name);
// Lists dir (without "." and "..") in directory order. With a null array or count 0 it only counts.
// Otherwise the count entries are cleared and filled; 1424 with *out_count = count when more entries
// exist. -1 when dir cannot be opened; 1624 for a bad path or a null out_count.
int yb_get_sub_files(const char* dir, DIR_ENTRY* entries, u32 count, u32* out_count);
// Adds to *total the sizes of every entry below dir (subdirectories included, links not followed);
// paths of 2047 characters or more are skipped. -1 when a directory cannot be opened.
int yb_get_sub_files_total_size(const char* dir, u64* total);
// Number of non-directory entries below dir, recursively; 0 when dir cannot be opened.
int yb_get_total_number_of_files_in_dir(const char* dir);
// Copies the tree from into to (created when missing): 3082 when from is not a directory, else the
// first failure of a copy or 0.
int yb_copy_dir(const char* from, const char* to);

// Disks, in KiB, from the statistics of the file system holding path; errno on failure.
int yb_get_total_disk(const char* path, u64* kb);
// Space free for unprivileged users.
int yb_get_free_disk(const char* path, u64* kb);
// Total size as 32 bits, saturated at 0xFFFFFFFF.
int yb_get_disk_space(const char* path, u32* kb);
// 3173 when the free space is below 10240 KiB or below needed_kb + 10240 KiB; query errors; else 0.
int yb_check_enough_free_disk(const char* path, u32 needed_kb);
// *out = 0 when the file system is FAT (no files of 4 GiB and more), else 1.
int yb_is_support_create_big_file(const char* path, int* out);
