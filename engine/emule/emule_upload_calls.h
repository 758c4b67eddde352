// What an eMule peer pipe asks of the upload manager: register a pipe whose peer asked for an
// upload slot, unchoke it at once while a slot is free, and forget it. The upload manager sits on
// the same floor; the eMule task module fills this table at its start and empties it at its stop.
// Until then (or for an empty slot) the answers are those of a box that does not upload. Engine
// thread only.
#pragma once

#include "engine/connect/data_pipe.h"
#include "platform/types.h"

enum {
    EMULE_UPLOAD_ERR_OFF = 13325,  // uploading is not allowed now (the upload manager's code)
};

typedef struct EMULE_UPLOAD_CALLS {
    int (*add_pipe_by_file_hash)(const u8* file_hash, DATA_PIPE* pipe);  // 16 bytes
    int (*remove_pipe)(DATA_PIPE* pipe);
    // 0 unchoked now (through the pipe's choke hook), 1 left choked for the choking pass, or an error.
    int (*unchoke_pipe)(DATA_PIPE* pipe);
    // 1 while the upload manager keeps the pipe unchoked (a pipe it let go, as when uploading was
    // turned off, is served no more).
    int (*is_pipe_unchoked)(DATA_PIPE* pipe);
} EMULE_UPLOAD_CALLS;

// Keeps a copy; null goes back to the answers of a box that does not upload.
void emule_set_upload_calls(const EMULE_UPLOAD_CALLS* calls);

// Through the table. Without a slot: add and unchoke give 13325, remove and is-unchoked 0.
int emule_upload_add_pipe(const u8* file_hash, DATA_PIPE* pipe);
int emule_upload_remove_pipe(DATA_PIPE* pipe);
int emule_upload_unchoke_pipe(DATA_PIPE* pipe);
int emule_upload_is_pipe_unchoked(DATA_PIPE* pipe);
