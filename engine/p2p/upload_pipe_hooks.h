// The protocol calls the upload side makes on a registered pipe, one table per pipe type: choke or
// unchoke the peer, close the pipe, send the range list again. P2P pipes have theirs built in;
// BitTorrent and eMule register theirs at their module start, and until then their pipes are
// registered and scored but never choked or unchoked. Tests register scripted tables. Engine thread.
#pragma once

#include "engine/connect/data_pipe.h"
#include "platform/types.h"

typedef struct ULM_PIPE_HOOKS {
    int (*choke_remote)(DATA_PIPE* pipe, int choke);  // 1 choke, 0 unchoke
    int (*close)(DATA_PIPE* pipe);                    // ends the pipe; it unregisters itself
    int (*notify_range_checked)(DATA_PIPE* pipe);     // the verified ranges to the peer again
} ULM_PIPE_HOOKS;

// Keeps a copy for the type (201, 204 or 205); null gives the built-in table back (none for 204
// and 205). ERR_INVALID_ARGUMENT for another type.
int ulm_register_pipe_hooks(i32 pipe_type, const ULM_PIPE_HOOKS* hooks);
// The table of the type, null when none.
const ULM_PIPE_HOOKS* ulm_pipe_hooks(i32 pipe_type);
