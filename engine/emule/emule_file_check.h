// The ed2k hash of a file already on disk, read in batches of 2 MiB through the file-system
// reactor: the MD4 of each 9728000-byte part, then the MD4 of the part hashes (a file under one
// part is its own hash). The eMule task asks it whether a finished file that carries the link's
// name and size really is the link's file before it counts as the download. Engine thread only.
#pragma once

#include "platform/types.h"

struct EMULE_FILE_CHECK;

// The verdict: result 0 and same 1 when the file's ed2k hash is `hash`; else same 0 (a read error
// gives its result).
typedef void (*EMULE_FILE_CHECK_DONE)(void* user, int result, int same);

// Starts the check of `path` (size bytes); *out names it for a cancel. 0; the post's error; 1025.
int emule_file_check_start(const char* path, u64 size, const u8 hash[16], EMULE_FILE_CHECK_DONE done, void* user,
                           EMULE_FILE_CHECK** out);
// The callback never comes; the check's record goes when its operation in flight returns. 0.
int emule_file_check_cancel(EMULE_FILE_CHECK* check);
