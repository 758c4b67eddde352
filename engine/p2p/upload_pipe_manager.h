// The upload pipe manager: every registered upload pipe (P2P, BitTorrent, eMule) is either
// unchoked (its peer may request data) or choked; once per upload period the pipes are scored and
// weak unchoked pipes swapped for the best waiting ones. The upload manager owns the one manager
// and runs its pass; chokes go through the pipe's protocol (ulm_pipe_hooks). Engine thread only.
#pragma once

#include "engine/connect/data_pipe.h"
#include "engine/connect/upload_pipe_info.h"
#include "platform/types.h"

enum {
    UPM_ERR_UNKNOWN_PIPE = 13613,
    UPM_ERR_CLOSING = 13614,
    UPM_KEY_SIZE = 20,
    UPM_UNCHOKED_SCORE = 20,
    UPM_UNCHOKED_HOLD_MS = 5000,  // a just unchoked pipe keeps its score this long
};

// UPLOAD_PIPE_KIND: what a registered pipe uploads.
enum UPLOAD_PIPE_KIND {
    UPLOAD_PIPE_NONE = -1,
    UPLOAD_PIPE_P2SP = 0,          // P2P pipe of a running P2SP task
    UPLOAD_PIPE_SHARED_FILE = 1,   // P2P pipe of a shared finished file
    UPLOAD_PIPE_BT = 2,            // BitTorrent pipe
    UPLOAD_PIPE_BT_SUB_FILE = 3,   // P2P pipe of an accelerated BitTorrent sub-file
    UPLOAD_PIPE_EMULE = 4,         // eMule pipe
    UPLOAD_PIPE_EMULE_SUB = 5,     // P2P pipe of an eMule task
};

// The kind of a pipe from its data pipe type and interface type.
i32 upm_pipe_kind_of(const DATA_PIPE* pipe);

// Reads "upload_manager.max_unchoke_pipes" (5) and "upload_manager.max_choke_pipes" (50). 0.
int init_upload_pipe_manager(void);
// Forgets every record without touching the pipes. 0.
int uninit_upload_pipe_manager(void);

// UPM_ERR_CLOSING in closing mode; 0 and nothing changed for a registered pipe; otherwise a
// choked record (score 1 for a shared file, 5 for others) stamped now. ERR_INVALID_ARGUMENT.
int upm_add_pipe(const u8* key, DATA_PIPE* pipe, i32 kind);
// UPM_ERR_UNKNOWN_PIPE when not registered; the pipe is not touched.
int upm_remove_pipe(DATA_PIPE* pipe);
// A registered choked pipe is unchoked now (score 20, through its protocol's choke call) while
// fewer than max_unchoke_pipes are unchoked: 0, or the protocol's error; 1 when no slot is free
// (or in closing mode) and it waits for the choking pass. 0 for an unchoked pipe;
// UPM_ERR_UNKNOWN_PIPE, ERR_INVALID_ARGUMENT.
int upm_unchoke_pipe(DATA_PIPE* pipe);
int upm_is_pipe_full(void);
// Pipes registered, unchoked and choked.
u32 upm_pipe_count(void);
int upm_is_pipe_registered(DATA_PIPE* pipe);
int upm_is_pipe_unchoked(DATA_PIPE* pipe);
// The kind, UPLOAD_PIPE_NONE when not registered.
i32 upm_get_pipe_type(DATA_PIPE* pipe);
// The key (UPM_KEY_SIZE bytes, valid while registered), null when not registered.
const u8* upm_get_gcid(DATA_PIPE* pipe);
// The score of a registered pipe, 0 otherwise (tests and the snapshot).
u32 upm_get_pipe_score(DATA_PIPE* pipe);

// Closes every registered shared-file P2P pipe of the GCID.
void upm_del_pipes(const u8* gcid);
// Every registered pipe of kind 0 or 3 with that key, not failed, sends its range list again.
void upm_notify_have_block(const u8* gcid);
// Closing mode (every later registration is refused): shared-file P2P pipes are closed, every
// other pipe (a task's own) is unregistered and stays open.
void upm_close_upload_pipes(void);
// Shared-file P2P pipes are closed; every other pipe is unregistered and stays open.
void upm_close_pure_upload_pipes(void);

// Sum of the unchoked pipes' upload speeds (raising the peak); the peak; sum / count (0 when none).
u32 upm_get_cur_upload_speed(void);
u32 upm_get_max_upload_speed(void);
u32 upm_get_average_speed(void);

// Fills out with the first ten unchoked pipes (zeroed first).
void upm_update_pipe_info(UPLOAD_PIPE_INFO_ARRAY* out);
// One choking pass.
void upm_scheduler(void);
