// Where a BitTorrent task may touch the disk: every folder it makes and every file it opens,
// deletes or renames lies inside the task's data path. The names come sanitised from the torrent
// reader, but folders already on the disk may be symbolic links; each step is checked with the
// layer's one "path stays inside its folder" test (yb_path_is_inside) before anything is made.
// Synchronous file-layer calls on the engine thread (the file manager, the temp file).
#pragma once

#include "platform/types.h"

enum BT_PATH_STATE {
    BT_PATH_OUTSIDE = 0,  // an existing part of the path leads out of the root, or it cannot be checked
    BT_PATH_INSIDE = 1,   // the path exists and stays inside
    BT_PATH_MISSING = 2,  // everything that exists stays inside, and the path itself (or a folder of it) is missing
};

// Where `path` stands against `root` (a folder that exists, ending in "/"); path must begin with
// root. Nothing is made or changed. A path of 2048 characters or more is BT_PATH_OUTSIDE.
u32 bt_path_state(const char* root, const char* path);

// Makes the folder `dir` (beginning with root, ending in "/") one level at a time (root itself
// first when it is missing), each level checked to stay inside root before it is made; levels that
// exist must stay inside and be folders. 0; BT_ERR_PATH_OUTSIDE when a level leaves root, is not a
// folder or the path is too long; the mkdir's error.
int bt_path_make_dirs(const char* root, const char* dir);

// 1 when `path` exists and stays inside root (a final symbolic link must resolve inside too).
int bt_path_exists_inside(const char* root, const char* path);
