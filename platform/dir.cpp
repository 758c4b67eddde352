// Directories and disks of the file layer. Tree walks build full paths in one buffer instead of
// changing the working directory, so other threads' relative paths keep working meanwhile.

#include "platform/dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "platform/customed_interface.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace {

// mkdir lowers this by the process's umask; with 022 a new folder gets 0755.
constexpr mode_t kDirMode = 0777;
// The f_type that statfs reports for a FAT volume on Linux; FAT cannot hold a file of 4 GiB or
// more.
constexpr u32 kFatMagic = 0x4D44;
// 10 MiB that yb_check_enough_free_disk keeps free on top of what the caller asks for.
constexpr u64 kDiskReserveKb = 10240;
constexpr size_t kJoinBufferSize = 4096;

// Closes a directory stream on every path out of a walk.
class DirStream {
public:
    // A failed opendir is only remembered: ok() must be asked before next(), because readdir must
    // not get a null stream.
    explicit DirStream(const char* path) : dir_(opendir(path)) {}
    ~DirStream() {
        if (dir_ != nullptr) closedir(dir_);
    }
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    bool ok() const { return dir_ != nullptr; }
    // The next entry other than "." and "..", or null at the end.
    struct dirent* next() {
        for (;;) {
            struct dirent* entry = readdir(dir_);
            if (entry == nullptr) return nullptr;
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) return entry;
        }
    }

private:
    DIR* dir_;
};

int dir_form(const char* path, char* out) {
    u32 len = 0;
    return yb_format_conv_dirpath(path, out, YB_PATH_BUFFER_SIZE, &len);
}

int file_form(const char* path, char* out) {
    u32 len = 0;
    return yb_format_conv_filepath(path, out, YB_PATH_BUFFER_SIZE, &len);
}

bool is_directory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Appends name to the path of length len in a YB_PATH_BUFFER_SIZE buffer; false when the result
// would reach 2047 characters.
bool append_name(char* path, size_t len, const char* name) {
    size_t name_len = strlen(name);
    // Refused before anything is copied, so path is unchanged on false. After true the caller cuts
    // it back with path[len] = '\0' before the next entry.
    if (len + name_len >= YB_MAX_PATH_LEN) return false;
    memcpy(path + len, name, name_len + 1);
    return true;
}

// One name of a folder's entry: not empty, not "." or "..", no '/'.
bool is_plain_name(const char* name) {
    // A '/' or ".." would lead out of the folder behind the caller's descriptor, whose direct
    // entries are what the _at calls work on.
    if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr) return false;
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

constexpr int kNoEntry = -2;

// Splits a normalised path in place into its folder and the name of its last entry (final '/'
// dropped: "link/" is the link itself) and opens the folder. The folder's descriptor; -1 when it
// cannot be opened; kNoEntry for "/", which names no entry of a folder.
int open_parent(char* path, const char** name) {
    // "/a/b/" becomes parent "/a" and name "b"; "/a" gives "/" and "a"; a bare "a" gives "." and
    // "a". On return name points into path, which must outlive it.
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/') path[--len] = '\0';
    if (strcmp(path, "/") == 0) return kNoEntry;
    char* slash = strrchr(path, '/');
    *name = slash != nullptr ? slash + 1 : path;
    const char* parent = ".";
    if (slash == path) {
        parent = "/";
    } else if (slash != nullptr) {
        *slash = '\0';
        parent = path;
    }
    // Links in the parent's path are followed here; only the last entry is left for the caller to
    // treat without following. On -1 errno still holds open's reason.
    return open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Whether an entry is a directory or a link: from the entry's type, else from lstat of its path.
void entry_kind(const struct dirent* entry, const char* full_path, bool* is_dir, bool* is_link) {
    *is_dir = false;
    *is_link = false;
    // Some file systems leave d_type unknown, and then lstat decides. If that fails too, or no
    // path is given, both flags stay false and the entry passes for a plain file.
    if (entry->d_type != DT_UNKNOWN) {
        *is_dir = entry->d_type == DT_DIR;
        *is_link = entry->d_type == DT_LNK;
        return;
    }
    struct stat st;
    if (full_path == nullptr || lstat(full_path, &st) != 0) return;
    *is_dir = S_ISDIR(st.st_mode);
    *is_link = S_ISLNK(st.st_mode);
}

int delete_entry_at(int dir_fd, const char* name, size_t path_len);
// The walks that take a path share one YB_PATH_BUFFER_SIZE buffer through all levels: it comes in
// ending in '/', grows by a name and a '/' for each subfolder and is cut back to its length on
// return.
int remove_tree(char* path);
int remove_empty_dirs_at(int dir_fd, const char* name, size_t path_len, bool* removed);
int add_tree_size(char* path, u64* total);
int count_tree_files(char* path);

}  // namespace

int yb_mkdir(const char* path) {
    if (auto mkdir_fn = ci_slot<ci_path_fn>(CI_DIR_MAKE)) return mkdir_fn(path);
    char dir[YB_PATH_BUFFER_SIZE];
    int ret = dir_form(path, dir);
    if (ret != SUCCESS) return ret;
    if (mkdir(dir, kDirMode) == 0) return SUCCESS;
    int first_error = errno;
    // A parent is missing. recursive_mkdir creates the parents and dir as well, so the second
    // mkdir normally fails with EEXIST and the is_directory test at the end gives the success.
    if (first_error == ENOENT) {
        ret = recursive_mkdir(dir);
        if (ret != SUCCESS) return ret;
        if (mkdir(dir, kDirMode) == 0) return SUCCESS;
    } else if (first_error != EEXIST) {
        return first_error;
    }
    return is_directory(dir) ? SUCCESS : ERR_MKDIR_FAILED;
}

int recursive_mkdir(char* path) {
    if (path == nullptr) return ERR_INVALID_ARGUMENT;
    char* last_slash = strrchr(path, '/');
    if (last_slash == nullptr) return ERR_MKDIR_FAILED;
    if (strnlen(path, YB_PATH_BUFFER_SIZE) >= YB_PATH_BUFFER_SIZE) return ERR_PATH_TOO_LONG;
    if (mkdir(path, kDirMode) == 0) return SUCCESS;
    // Only a missing parent is worth recursing for. A path that exists already returns EEXIST
    // here, so the callers in this file first find that it is absent.
    if (errno != ENOENT) return errno;

    *last_slash = '\0';
    // path has been cut at its last '/' in place, so it must be writable. The '/' is put back
    // before ret is examined, which leaves path whole on failure too.
    int ret = recursive_mkdir(path);
    *last_slash = '/';
    if (ret != SUCCESS) return ret;
    if (mkdir(path, kDirMode) == 0) return SUCCESS;
    // With a final '/', "/a/b/" is first cut to "/a/b", which the inner call creates; mkdir of
    // "/a/b/" then reports EEXIST, and that is success. A folder made meanwhile by another thread
    // ends here too.
    if (errno == EEXIST && is_directory(path)) return SUCCESS;
    return errno;
}

int yb_ensure_path_exist(const char* path) {
    char dir[YB_PATH_BUFFER_SIZE];
    int ret = dir_form(path, dir);
    if (ret != SUCCESS) return ret;
    if (access(dir, F_OK) == 0) return SUCCESS;
    return recursive_mkdir(dir);
}

int yb_rmdir(const char* path) {
    if (auto rmdir_fn = ci_slot<ci_path_fn>(CI_DIR_REMOVE)) return rmdir_fn(path);
    char dir[YB_PATH_BUFFER_SIZE];
    if (dir_form(path, dir) != SUCCESS) return -1;
    return rmdir(dir) == 0 ? SUCCESS : -1;
}

int yb_delete_dir(const char* path) {
    char buffer[YB_PATH_BUFFER_SIZE];
    int ret = file_form(path, buffer);
    if (ret != SUCCESS) return ret;
    const size_t len = strlen(buffer);
    const char* name = nullptr;
    const int parent_fd = open_parent(buffer, &name);
    if (parent_fd == kNoEntry) return ERR_INVALID_ARGUMENT;
    if (parent_fd < 0) return -1;
    ret = delete_entry_at(parent_fd, name, len);
    close(parent_fd);
    return ret;
}

int yb_delete_dir_at(int dir_fd, const char* name) {
    if (dir_fd < 0 || !is_plain_name(name)) return ERR_INVALID_ARGUMENT;
    // Here the path length counts from the caller's folder, not from the root. dir_fd stays open
    // and remains the caller's.
    return delete_entry_at(dir_fd, name, strlen(name));
}

int yb_recursive_rmdir(const char* path) {
    char buffer[YB_PATH_BUFFER_SIZE];
    if (dir_form(path, buffer) != SUCCESS) return 1;
    return remove_tree(buffer);
}

int yb_recursive_rm_empty_dir(const char* path) {
    char buffer[YB_PATH_BUFFER_SIZE];
    int ret = dir_form(path, buffer);
    if (ret != SUCCESS) return ret;
    const size_t len = strlen(buffer);
    const char* name = nullptr;
    const int parent_fd = open_parent(buffer, &name);
    if (parent_fd == kNoEntry) return ERR_INVALID_ARGUMENT;
    if (parent_fd < 0) return errno;
    bool removed = false;
    ret = remove_empty_dirs_at(parent_fd, name, len, &removed);
    close(parent_fd);
    return ret;
}

int yb_recursive_rm_empty_dir_at(int dir_fd, const char* name) {
    if (dir_fd < 0 || !is_plain_name(name)) return ERR_INVALID_ARGUMENT;
    bool removed = false;
    return remove_empty_dirs_at(dir_fd, name, strlen(name), &removed);
}

int yb_get_sub_files(const char* dir, DIR_ENTRY* entries, u32 count, u32* out_count) {
    if (out_count == nullptr) return ERR_INVALID_ARGUMENT;
    char path[YB_PATH_BUFFER_SIZE];
    int ret = dir_form(dir, path);
    if (ret != SUCCESS) return ret;
    *out_count = 0;
    DirStream stream(path);
    if (!stream.ok()) return -1;

    // Without a buffer only the number of entries is found, which a caller can use to size the
    // array for a second call, as yb_copy_dir does.
    const bool counting = entries == nullptr || count == 0;
    // The zeros also terminate the names, since strncpy below adds no terminator to one that fills
    // its size - 1 bytes.
    if (!counting) memset(entries, 0, sizeof(DIR_ENTRY) * count);
    const size_t dir_len = strlen(path);
    u32 listed = 0;
    while (struct dirent* entry = stream.next()) {
        if (counting) {
            ++listed;
            continue;
        }
        // Checked only once a further entry has come, so a folder of exactly count entries
        // succeeds. On overflow the first count entries are valid.
        if (listed == count) {
            *out_count = count;
            return ERR_BUFFER_TOO_SMALL;
        }
        DIR_ENTRY& out = entries[listed++];
        strncpy(out.name, entry->d_name, sizeof(out.name) - 1);
        const bool fits = append_name(path, dir_len, entry->d_name);
        bool is_dir = false;
        bool is_link = false;
        entry_kind(entry, fits ? path : nullptr, &is_dir, &is_link);
        path[dir_len] = '\0';
        out.is_dir = is_dir ? 1 : 0;
        out.flags = is_link ? DIR_ENTRY_FLAG_SYMLINK : 0;
    }
    *out_count = listed;
    return SUCCESS;
}

int yb_get_sub_files_total_size(const char* dir, u64* total) {
    if (total == nullptr) return ERR_INVALID_ARGUMENT;
    char path[YB_PATH_BUFFER_SIZE];
    int ret = dir_form(dir, path);
    if (ret != SUCCESS) return ret;
    // Sizes are added to what *total holds, which is not cleared here: the caller sets the start
    // value and can sum several folders.
    return add_tree_size(path, total);
}

int yb_get_total_number_of_files_in_dir(const char* dir) {
    char path[YB_PATH_BUFFER_SIZE];
    if (dir_form(dir, path) != SUCCESS) return 0;
    return count_tree_files(path);
}

int yb_copy_dir(const char* from, const char* to) {
    char source[YB_PATH_BUFFER_SIZE];
    char target[YB_PATH_BUFFER_SIZE];
    int ret = dir_form(from, source);
    if (ret == SUCCESS) ret = dir_form(to, target);
    if (ret != SUCCESS) return ret;
    if (!is_directory(source)) return ERR_MKDIR_FAILED;
    if (!yb_file_exist(target)) {
        ret = recursive_mkdir(target);
        if (ret != SUCCESS) return ret;
    }
    u32 count = 0;
    // A first pass counts and a second fills an array of that size; an empty folder ends here with
    // the target made and nothing allocated.
    ret = yb_get_sub_files(source, nullptr, 0, &count);
    if (ret != SUCCESS || count == 0) return ret;
    void* block = nullptr;
    ret = yb_malloc(static_cast<u32>(sizeof(DIR_ENTRY) * count), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    DIR_ENTRY* entries = static_cast<DIR_ENTRY*>(block);
    u32 listed = 0;
    ret = yb_get_sub_files(source, entries, count, &listed);
    // Entries added since the count are left for a later copy.
    if (ret == ERR_BUFFER_TOO_SMALL) ret = SUCCESS;
    // Stops at the first failure and leaves what was copied. listed may be below count when
    // entries vanished between the two passes.
    for (u32 i = 0; ret == SUCCESS && i < listed; ++i) {
        char from_entry[kJoinBufferSize];
        char to_entry[kJoinBufferSize];
        snprintf(from_entry, sizeof(from_entry), "%s%s", source, entries[i].name);
        snprintf(to_entry, sizeof(to_entry), "%s%s", target, entries[i].name);
        // A link to a folder has is_dir 0 and so goes to yb_copy_file; the walk does not descend
        // through links.
        ret = entries[i].is_dir ? yb_copy_dir(from_entry, to_entry) : yb_copy_file(from_entry, to_entry);
    }
    yb_free(block);
    return ret;
}

namespace {

// Raw statfs figures; both counts are in units of block_size. available_blocks is f_bavail, the
// part ordinary users may fill, which can be less than all free blocks.
struct DiskStats {
    u64 block_size;
    u64 total_blocks;
    u64 available_blocks;
    u32 type;
};

int read_disk_stats(const char* path, DiskStats* out) {
    char normalised[YB_PATH_BUFFER_SIZE];
    int ret = file_form(path, normalised);
    if (ret != SUCCESS) return ret;
    struct statfs st;
    if (statfs(normalised, &st) != 0) return errno;
    out->block_size = static_cast<u64>(st.f_bsize);
    out->total_blocks = static_cast<u64>(st.f_blocks);
    out->available_blocks = static_cast<u64>(st.f_bavail);
    out->type = static_cast<u32>(st.f_type);
    return SUCCESS;
}

// KiB of `blocks` blocks, ordered so that small block sizes and huge counts do not overflow.
u64 blocks_to_kb(u64 block_size, u64 blocks) {
    if (block_size >= 1024) return (block_size / 1024) * blocks;
    // Dividing first rounds the count down to a multiple of 1024: 4096 blocks of 512 bytes give
    // 512 * 4 = 2048 KiB. Below 1024 blocks the product is small enough to be formed first.
    if (blocks >= 1024) return block_size * (blocks / 1024);
    return block_size * blocks / 1024;
}

}  // namespace

int yb_get_total_disk(const char* path, u64* kb) {
    if (kb == nullptr) return ERR_INVALID_ARGUMENT;
    DiskStats stats;
    int ret = read_disk_stats(path, &stats);
    if (ret != SUCCESS) return ret;
    *kb = stats.block_size * stats.total_blocks / 1024;
    return SUCCESS;
}

int yb_get_free_disk(const char* path, u64* kb) {
    if (kb == nullptr) return ERR_INVALID_ARGUMENT;
    DiskStats stats;
    int ret = read_disk_stats(path, &stats);
    if (ret != SUCCESS) return ret;
    *kb = blocks_to_kb(stats.block_size, stats.available_blocks);
    return SUCCESS;
}

int yb_get_disk_space(const char* path, u32* kb) {
    if (kb == nullptr) return ERR_INVALID_ARGUMENT;
    DiskStats stats;
    int ret = read_disk_stats(path, &stats);
    if (ret != SUCCESS) return ret;
    u64 total = blocks_to_kb(stats.block_size, stats.total_blocks);
    *kb = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(total);
    return SUCCESS;
}

int yb_check_enough_free_disk(const char* path, u32 needed_kb) {
    // For needed_kb 1000 the volume must have 11240 KiB free. Widening needed_kb before the
    // addition keeps the sum from wrapping near 2^32.
    u64 free_kb = 0;
    int ret = yb_get_free_disk(path, &free_kb);
    if (ret != SUCCESS) return ret;
    // Compared in 64 bits: volumes over 4 TiB are not full.
    if (free_kb < kDiskReserveKb || free_kb < u64(needed_kb) + kDiskReserveKb) return ERR_DISK_FULL;
    return SUCCESS;
}

int yb_is_support_create_big_file(const char* path, int* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    DiskStats stats;
    int ret = read_disk_stats(path, &stats);
    if (ret != SUCCESS) return ret;
    *out = stats.type == kFatMagic ? 0 : 1;
    return SUCCESS;
}

namespace {

// Depth-first deletion behind yb_delete_dir and yb_delete_dir_at: the entry `name` of the open
// folder dir_fd, whose path so far is path_len characters long. Every step is taken relative to the
// folder above it and never through a symbolic link, so a link met anywhere (or put in place of a
// folder while the walk runs) is removed as a link and what it names stays.
int delete_entry_at(int dir_fd, const char* name, size_t path_len) {
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    // With AT_SYMLINK_NOFOLLOW a link is not S_ISDIR, so it is unlinked here like a file.
    if (!S_ISDIR(st.st_mode)) return unlinkat(dir_fd, name, 0) == 0 ? SUCCESS : errno;

    // O_NOFOLLOW covers the time since fstatat: a folder replaced by a link in between fails to
    // open and ends with -1.
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    DIR* stream = fdopendir(fd);
    if (stream == nullptr) {
        // fdopendir takes fd over only on success; from then on closedir closes both.
        close(fd);
        return -1;
    }
    // The path as a caller would spell it stays within the layer's limit, which also bounds the
    // depth of the walk and the folders it holds open.
    const size_t base = path_len + 1;
    // Holds the latest entry's result, not the worst. The walk goes on after a failure and removes
    // what it can; an entry left behind before a later success still keeps the folder non-empty,
    // so the final unlinkat reports it, typically as ENOTEMPTY.
    int last = SUCCESS;
    while (struct dirent* entry = readdir(stream)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        const size_t entry_len = base + strlen(entry->d_name);
        if (entry_len >= YB_MAX_PATH_LEN) {
            last = ERR_PATH_TOO_LONG;
            continue;
        }
        last = delete_entry_at(fd, entry->d_name, entry_len);
    }
    closedir(stream);
    if (last != SUCCESS) return last;
    return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 ? SUCCESS : errno;
}

// Tree deletion behind yb_recursive_rmdir; path ends in '/'.
int remove_tree(char* path) {
    const size_t len = strlen(path);
    {
        // The inner scope closes the stream before the rmdir of the same folder.
        DirStream stream(path);
        if (!stream.ok()) return 1;
        while (struct dirent* entry = stream.next()) {
            if (!append_name(path, len, entry->d_name)) {
                path[len] = '\0';
                return 2;
            }
            bool is_dir = false;
            bool is_link = false;
            entry_kind(entry, path, &is_dir, &is_link);
            // Links come here too and are removed themselves. unlink needs the full path, so path
            // is cut back only afterwards.
            if (!is_dir) {
                int unlinked = unlink(path);
                path[len] = '\0';
                if (unlinked != 0) return 2;
                continue;
            }
            size_t sub_len = strlen(path);
            if (sub_len + 1 >= YB_MAX_PATH_LEN) {
                path[len] = '\0';
                return 2;
            }
            path[sub_len] = '/';
            path[sub_len + 1] = '\0';
            int ret = remove_tree(path);
            path[len] = '\0';
            // Each level adds 1 on the way up, so the result grows with the depth of the failure:
            // a folder two levels down that cannot be opened returns 1, its parent 2 and the top
            // 3.
            if (ret != SUCCESS) return ret + 1;
        }
    }
    return rmdir(path) == 0 ? SUCCESS : 1;
}

// Removal of empty directories behind yb_recursive_rm_empty_dir, relative to the folder above as
// the deletion is: a link is never taken for a folder.
int remove_empty_dirs_at(int dir_fd, const char* name, size_t path_len, bool* removed) {
    *removed = false;
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* stream = fdopendir(fd);
    if (stream == nullptr) {
        const int error = errno;
        close(fd);
        return error;
    }
    bool removable = true;
    // -1 remains the answer when the folder is kept for its files alone. With an empty folder b
    // and a file f inside a, b is removed, a stays and the result is -1.
    int last_sub_result = -1;
    const size_t base = path_len + 1;
    while (struct dirent* entry = readdir(stream)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        struct stat st;
        const bool is_dir = fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        if (!is_dir) {
            removable = false;
            continue;
        }
        const size_t sub_len = base + strlen(entry->d_name);
        if (sub_len + 1 >= YB_MAX_PATH_LEN) {
            last_sub_result = ERR_PATH_TOO_LONG;
            removable = false;
            continue;
        }
        bool sub_removed = false;
        const int ret = remove_empty_dirs_at(fd, entry->d_name, sub_len, &sub_removed);
        if (ret != SUCCESS) {
            removable = false;
            last_sub_result = ret;
        }
    }
    closedir(stream);
    if (!removable) return last_sub_result;
    // The kernel removes only an empty folder, so anything created in it since the walk is kept
    // and the errno returned.
    if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) return errno;
    *removed = true;
    return SUCCESS;
}

int add_tree_size(char* path, u64* total) {
    const size_t len = strlen(path);
    DirStream stream(path);
    if (!stream.ok()) return -1;
    while (struct dirent* entry = stream.next()) {
        if (!append_name(path, len, entry->d_name)) continue;
        struct stat st;
        // lstat measures a link itself and keeps the walk out of it, so a link to a folder above
        // cannot cause a loop. Folders add their own st_size besides their contents.
        if (lstat(path, &st) == 0) {
            *total += static_cast<u64>(st.st_size);
            size_t sub_len = strlen(path);
            if (S_ISDIR(st.st_mode) && sub_len + 1 < YB_MAX_PATH_LEN) {
                path[sub_len] = '/';
                path[sub_len + 1] = '\0';
                int ret = add_tree_size(path, total);
                if (ret != SUCCESS) {
                    path[len] = '\0';
                    return ret;
                }
            }
        }
        path[len] = '\0';
    }
    return SUCCESS;
}

int count_tree_files(char* path) {
    const size_t len = strlen(path);
    DirStream stream(path);
    // An unreadable subfolder counts as 0 files and the walk goes on beside it.
    if (!stream.ok()) return 0;
    int files = 0;
    while (struct dirent* entry = stream.next()) {
        if (!append_name(path, len, entry->d_name)) continue;
        bool is_dir = false;
        bool is_link = false;
        entry_kind(entry, path, &is_dir, &is_link);
        size_t sub_len = strlen(path);
        // A folder whose path leaves no room for the '/' is neither entered nor counted; links
        // fall to the other branch and count as files.
        if (is_dir && sub_len + 1 < YB_MAX_PATH_LEN) {
            path[sub_len] = '/';
            path[sub_len + 1] = '\0';
            files += count_tree_files(path);
        } else if (!is_dir) {
            ++files;
        }
        path[len] = '\0';
    }
    return files;
}

}  // namespace
