// The JSON commands of the disks and the file browser: the default download folder and volume
// (7, 8), the volumes with their space (11, 12), existence tests (17, 18), a directory listing of
// video files and folders (19), deletion (20), the search for unfinished downloads below a folder
// (21), the content id of a file (33) and the volumes with their mount folders (47). Each is a row
// of the command table (mc_command.h) and follows its argument and size rules. Every path a client
// names is mapped onto the volume links and must stay inside its volume (mc_arg_path), else
// [105477] before anything is read or removed. Manager thread only; the walks and deletions run on
// it for their whole length.
#pragma once

#include "manager/local/mc_json.h"
#include "platform/types.h"

enum {
    MC_PATH_ARG_SIZE = 12288,         // decode buffer of a path argument
    MC_WALK_PATH_MAX = 1024,          // command 21: paths of this length or more answer 102438
    MC_WALK_DEPTH_MAX = 64,           // command 21: folders below this depth are not searched
    MC_ERR_PATH_TOO_LONG = 102438,
    MC_SPACE_KB_MAX = 0x7FFFFFFF,     // sizes in KB above this are sent as this
};

// Command 7: [0, "<letter>:/QDDOWNLOAD/"], or [-1, ""] without volumes.
int mc_get_default_download_path(MC_JSON* args, char* reply, u32* size);
// Command 8: volume text (string, its first letter names the volume): [code] of
// mx_set_download_path_volume (102404 for an unknown volume).
int mc_set_default_volume(MC_JSON* args, char* reply, u32* size);
// Command 11: [0, [[name, free KB, total KB], ...]]; sizes saturate at MC_SPACE_KB_MAX.
int mc_get_all_disk_volume(MC_JSON* args, char* reply, u32* size);
// Command 12: [0, free KB of the default volume] (saturated), or [code].
int mc_get_default_download_disk_available_space(MC_JSON* args, char* reply, u32* size);
// Commands 17 and 18: path (string): [0, 1] when it names an existing file or folder (17) or
// folder (18), else [0, 0]. A final symbolic link is not followed.
int mc_is_file_exist(MC_JSON* args, char* reply, u32* size);
int mc_is_dir_exist(MC_JSON* args, char* reply, u32* size);
// Command 19: folder (string), token (string): [0, folder as resolved (ending with "/"), token as
// received, [is folder, name (percent-encoded), size (decimal string)]...]. Names beginning with
// "." are left out; files only with a video extension (mx_is_video_file); at the top of a volume
// (a folder text of at most 3 characters, such as "C:/") the system folders are hidden. Files are
// sized with fstatat without opening them; entries that are neither plain files nor folders (FIFOs,
// sockets, devices, links) are left out.
int mc_get_dir_files(MC_JSON* args, char* reply, u32* size);
// Command 20: path (string): [code] of mx_delete_volume_path, which removes a file, a link (as a
// link, with a final '/' or not; never what it points to) or a whole tree without following links,
// and refuses the box's own places (a volume's top, its QuillonDB, the volume links, the runtime
// folder) with [102452].
int mc_delete_item(MC_JSON* args, char* reply, u32* size);
// Command 21: folder (string): [0, 1] when a plain file ending in ".qd" or ".cfg" (any case) lies
// somewhere below, else [0, 0]. The walk keeps its own stack, does not follow links, stops at
// MC_WALK_DEPTH_MAX levels, and answers [102438] for a path of MC_WALK_PATH_MAX characters or more
// instead of cutting a name; [code] when a folder cannot be listed.
int mc_is_item_downloading(MC_JSON* args, char* reply, u32* size);
// Command 33: file path (string): [0, 40 upper-case hex digits], or [0, ""] when the file cannot be
// read.
int mc_get_cid(MC_JSON* args, char* reply, u32* size);
// Command 47: [0, [volume name, mount folder], ...] for the volumes whose link can be read.
int mc_get_used_partition_info(MC_JSON* args, char* reply, u32* size);

// A size in KB as the replies send it: a 32-bit int, MC_SPACE_KB_MAX for anything larger (a disk
// of 2 TiB or more), never a negative or wrapped value.
i32 mc_space_kb_int32(u64 kb);
// 1 when the name is one of the folders command 19 hides at the top of a volume.
int mc_is_hidden_top_folder(const char* name);
