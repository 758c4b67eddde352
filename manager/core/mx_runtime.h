// The runtime folder of kxm: "/tmp/quillon/" (running logs, volume links). The environment
// variable KXM_RUNTIME_DIR names another folder in its place, so that several kxm processes can run
// side by side (tests). Any thread.
#pragma once

#include "platform/types.h"

enum {
    MX_RUNTIME_DIR_SIZE = 1024,
    MX_ERR_RUNTIME_IN_USE = 102454,  // another process holds the runtime folder
};

// The folder, ending with '/'; empty when KXM_RUNTIME_DIR is too long to use.
const char* mx_runtime_dir(void);
// Makes sure the folder is a real folder (not a symbolic link) owned by the effective user, with
// mode 0755, creating it when missing: a folder of someone else would let them choose what kxm's
// logs and links point at. 0; ERR_PATH_TOO_LONG (1026) for an unusable KXM_RUNTIME_DIR;
// ERR_MKDIR_FAILED (3082) when the path is something else than a folder; EPERM when another user
// owns it; the errno of a failed creation or mode change.
int mx_prepare_runtime_dir(void);

// Takes the runtime folder for this process before anything in it is changed: an exclusive,
// non-blocking flock on the file "kxm.lock" in it (made when missing, never followed as a link),
// held until the process ends, so that a second kxm on the same folder cannot remove the first
// one's volume links or point its drive letters elsewhere. 0, also when this process holds it
// already; MX_ERR_RUNTIME_IN_USE (102454) when another process holds it, with its pid (0 when it
// cannot be read) in *holder; the errno of a failed open. Call after mx_prepare_runtime_dir.
int mx_lock_runtime_dir(int* holder);
// The lock file's path ("<runtime>/kxm.lock").
const char* mx_runtime_lock_path(void);

// Test seam: the folder in place of the environment's choice, for tests that run kxm in their own
// process (null restores it). Set while no manager thread runs.
void mx_runtime_set_dir_for_test(const char* dir);
