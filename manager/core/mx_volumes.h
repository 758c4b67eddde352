// Volume list and download paths: every disk the detector links as "<runtime>/volumes/<letter>:"
// becomes an MX_VOLUME_INFO; one of them is the default download volume. Paths in the user's form
// C:/dir/... are mapped onto the links here, and no path that leaves a volume gets through: the
// task list and the command sets create and delete files under what these functions give back.
// Manager thread only; the list is rebuilt from the links whenever a disk's store comes or goes
// (the task reload calls mx_init_sys_path_info).
#pragma once

#include "manager/core/task_info.h"
#include "platform/list.h"
#include "platform/types.h"

enum {
    MX_MAX_VOLUMES = 16,
    MX_VOLUME_NAME_SIZE = 11,        // at most 10 characters and the terminator
    MX_VOLUME_LINK_PATH_SIZE = 4102,
    MX_DOWNLOAD_PATH_SIZE = 4096,    // buffers of the download-path functions
    MX_DISK_PATH_ROOM = 4096 + 21,   // the buffer of mx_get_disk_download_path

    MX_ERR_NO_MATCHING_VOLUME = 102404,  // no volume of that name, or the links cannot be listed
    MX_ERR_TOO_MANY_VOLUMES = 102411,    // more than 16 entries among the links
    MX_ERR_NO_VOLUME = 102453,           // no volume at all
    // A deletion named one of the box's own places: a volume's top folder, its task store folder
    // "QuillonDB" or anything below it, a volume link or the runtime folder.
    MX_ERR_PROTECTED_PATH = 102452,
};

// One linked disk, in the list sorted by drive letter.
typedef struct MX_VOLUME_INFO {
    u32 index;                                // the letter's place after 'C': kept as the default's index
    char name[MX_VOLUME_NAME_SIZE];           // the link's name without its ':' ("C")
    char link_path[MX_VOLUME_LINK_PATH_SIZE]; // "<runtime>/volumes/C:"
} MX_VOLUME_INFO;

// The folder that holds the links, "<runtime>/volumes" (no final '/'), into out. 0, or 1026 when
// it does not fit or the runtime folder is unusable.
int mx_get_volumes_dir(char* out, u32 size);
// The link of a drive letter, "<runtime>/volumes/<letter>:", into out. 0, or 1026.
int mx_get_volume_link_path(char letter, char* out, u32 size);

// Start-up step: an empty list, no default volume. 0.
int mx_init_volume_list(void);
// Rebuilds the list from the links (the old list is freed first): a link counts when it points at
// an existing folder; the default becomes the volume named C, else the first one, and its download
// folder "<link>/QDDOWNLOAD/" is created when missing. 0 (also when the links folder is missing or
// empty: the list is empty then); 102453 when its entries hold no volume; 102411 for more than 16
// entries; 102404 when it cannot be listed; the download folder's error. A failure leaves the list
// empty.
int mx_init_sys_path_info(void);
// Frees every record and forgets the default volume. 0.
int mx_uninit_sys_path_info(void);
// The list (elements are MX_VOLUME_INFO*, owned by it).
LIST* mx_get_g_sys_volume_info_list(void);
// Appends every volume's name (owned by the volume list) to out. 0, 1624 for a null list, or the
// list's error.
int mx_get_all_disk_volume(LIST* out);

// With volumes: "<default link>/QDDOWNLOAD/"; without: the setting system.download_path, the
// buffer's text being its default. buffer holds MX_DOWNLOAD_PATH_SIZE bytes. 0, 1624 for a null
// buffer, 1026 when the folder does not fit, or the settings' error.
int mx_get_download_path_imp(char* buffer);
// The default download folder in the user's form, "<name>:/QDDOWNLOAD/". -1 without volumes.
int mx_get_download_volume_path(char* buffer);
// Maps a user's path onto the links, in place (the buffer holds MX_DISK_PATH_ROOM bytes):
// "C:/movies/a.mkv" becomes "<runtime>/volumes/C:/movies/a.mkv" (the letter must be the text's
// first character; it need not be linked). No component after the letter may be empty, "." or
// ".." ('\' separates too; a final '/' is fine). An absolute path stays as it is when it lies in
// the folder a volume links to. -1 without volumes or without ":/"; 1624 for a letter other than
// 'C' to 'Z' or a refused component; 102438 for an absolute path outside every volume; 1026 when
// the result does not fit.
int mx_get_disk_download_path(char* path);
// The first volume whose link path begins the path at a '/' (or is all of it) writes its length
// into info->volume_prefix_len. The rest of the path may hold no "." or ".." component. 0; 102438
// when no volume matches or the rest is refused; 1624 for null arguments.
int mx_init_disk_volume_task_info(const char* path, DT_TASK_INFO* info);
// Free space (KiB) of the default volume's file system. 102453 without a default volume (*out 0),
// else yb_get_free_disk's result.
int mx_get_default_path_space(u64* out);
// 1 when the folder some volume links to contains the text, else 0 (also for a null or empty text).
int mx_check_volume(const char* text);
// The first volume whose name begins the path becomes the default, its index is stored as
// system.download_volume_index, and its file system is remounted read-write: "/bin/mount" with the
// arguments "-o", "remount,rw" and the link path, started directly (no shell) and waited for; its
// status is logged, not returned. 0; 102404 when the list is empty or no name matches; 1624 for a
// null path.
int mx_set_download_path_volume(const char* path);

// Test seam: the program run in place of "/bin/mount" (null restores it).
void mx_volumes_set_mount_program_for_test(const char* program);

// The check of every file name a client or the cloud gives: 1 when the `length` bytes hold no '/',
// '\\' or NUL and are not "." or "..", else 0.
int mx_is_safe_file_name(const char* name, u32 length);
// Maps a path in place onto the volume links (mx_get_disk_download_path) and makes sure it stays
// inside its volume's folder: its longest existing part, resolved through every symbolic link,
// must lie in the folder the volume links to (yb_path_is_inside); an absolute path inside a linked
// folder is rewritten onto its link, the form the task list keeps folders in. 0; 102438 for a path
// that does not resolve (no volumes, a relative path, a component "." or "..", a volume letter
// without a volume, a path leading out of every volume), path then emptied; ERR_INVALID_ARGUMENT
// when size < MX_DISK_PATH_ROOM.
int mx_resolve_path(char* path, u32 size);

// Folders in use. A task's folder was confined when it was stored, but its parts may have been
// replaced by symbolic links since: whoever opens, creates or removes files in it checks it again
// right before, and works relative to the folder it opened, so that a swap after the check cannot
// redirect what it does.

// Resolves the path again (mx_resolve_path: a letter form, a link form or an absolute path inside a
// linked folder) and opens it below its volume's folder one part at a time with O_NOFOLLOW
// (yb_open_dir_beneath); with create, missing parts are made. 0 with *out_fd (close-on-exec, the
// caller's); 102438 for a path that does not resolve inside a volume, a part that is no folder or
// became a link, or a part that cannot be made; 1624 for a null out_fd.
int mx_open_volume_dir(const char* path, int create, int* out_fd);
// The same check for a folder whose missing parts the caller's callee makes (the engine): it must
// resolve inside a volume as far as it exists, without opening it. 0 or 102438.
int mx_check_volume_dir(const char* path);
// 1 when the entry the path names (its last name, in its resolved folder, a link taken as the link)
// is one of the box's own places that no deletion may touch: a volume's top folder, the folder
// "QuillonDB" at a volume's top (in any case) or anything below it, a volume link or the folder
// holding the links, the runtime folder or anything below it. Else 0.
int mx_is_protected_path(const char* path);
// Command 20's deletion of a resolved path (mx_resolve_path's form): a file, a link (as a link,
// with a final '/' or not) or a folder with everything below it, never passing through a link. 0;
// 102452 for a protected place (mx_is_protected_path); 102438 when its folder no longer resolves
// inside a volume; else yb_delete_dir_at's code.
int mx_delete_volume_path(const char* path);
