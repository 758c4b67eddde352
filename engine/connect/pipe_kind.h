// Pipe kinds: the calls the connection layer makes into one kind of pipe (create, open, close,
// speed, change of ranges and the few peer-pipe questions), one small table per PIPE_TYPE. Each
// protocol module registers its table at its module start and removes it at its stop: HTTP and FTP
// here, own P2P, BitTorrent and eMule in their subsystems. Tests register scripted kinds the same
// way; a later registration replaces an earlier one. Engine thread only.
//
// The pk_ calls dispatch by the pipe's type. A missing kind or slot gives the neutral result named
// at each call, so the callers need no test of their own.
#pragma once

#include "engine/connect/data_pipe.h"
#include "engine/connect/resource.h"
#include "platform/range.h"
#include "platform/types.h"

struct UPLOAD_PIPE_INFO;  // the report record of a peer pipe (upload_pipe_info.h)

// Every slot may be null.
typedef struct PIPE_KIND_OPS {
    // A new pipe of this kind on resource for the data side owner (a connect manager's owner; null
    // for the small HTTP client), not yet open; the caller attaches the interface. *out must be
    // null on entry and stays null on failure.
    int (*create)(void* owner, RESOURCE* resource, DATA_PIPE** out);
    int (*open)(DATA_PIPE* pipe);
    // Ends the pipe. The pipe may free itself then or later: the caller does not touch it afterwards.
    int (*close)(DATA_PIPE* pipe);
    // Refreshes the pipe's speed field from its own meter and returns it.
    u32 (*get_speed)(DATA_PIPE* pipe);
    // The pipe's new range in its own units; cancel asks a peer pipe to drop its outstanding
    // requests first (HTTP and FTP ignore it). 0 when the pipe took it.
    int (*change_ranges)(DATA_PIPE* pipe, const RANGE* range, u32 cancel);
    int (*get_upload_speed)(DATA_PIPE* pipe, u32* out);
    int (*is_ever_unchoke)(DATA_PIPE* pipe);      // 1 once the remote peer has unchoked it
    int (*get_peer_pipe_info)(DATA_PIPE* pipe, struct UPLOAD_PIPE_INFO* out);
    int (*is_transfer_by_tcp)(DATA_PIPE* pipe);   // P2P: 1 over TCP, 0 over the reliable UDP transport
    int (*set_magnet_mode)(DATA_PIPE* pipe);      // BitTorrent: handshake and metadata only
    // BitTorrent: rebuild what the peer can give from its bitfield; tell the peer of a verified piece.
    int (*update_can_download_range)(DATA_PIPE* pipe);
    int (*notify_have_piece)(DATA_PIPE* pipe, u32 piece_index);
} PIPE_KIND_OPS;

enum { PK_FIRST_TYPE = PIPE_TYPE_P2P, PK_LAST_TYPE = PIPE_TYPE_EMULE };

// Keeps a copy of ops for the type (null removes the kind); 0, ERR_INVALID_ARGUMENT for a type
// outside 201-205.
int pk_register_pipe_kind(i32 pipe_type, const PIPE_KIND_OPS* ops);
// The kind's table, null when none is registered (or the type is out of range).
const PIPE_KIND_OPS* pk_get_pipe_kind(i32 pipe_type);

// -1 when the kind or slot is missing (a null pipe included); otherwise the slot's result.
int pk_pipe_create(i32 pipe_type, void* owner, RESOURCE* resource, DATA_PIPE** out);
int pk_pipe_open(DATA_PIPE* pipe);
int pk_pipe_close(DATA_PIPE* pipe);
// Neutral 0.
u32 pk_pipe_get_speed(DATA_PIPE* pipe);
int pk_pipe_change_ranges(DATA_PIPE* pipe, const RANGE* range, u32 cancel);
int pk_pipe_get_upload_speed(DATA_PIPE* pipe, u32* out);  // *out = 0 when neutral
int pk_pipe_get_peer_pipe_info(DATA_PIPE* pipe, struct UPLOAD_PIPE_INFO* out);  // out untouched
int pk_pipe_set_magnet_mode(DATA_PIPE* pipe);
int pk_pipe_update_can_download_range(DATA_PIPE* pipe);
int pk_pipe_notify_have_piece(DATA_PIPE* pipe, u32 piece_index);
// Neutral 1: a kind that cannot be choked counts as unchoked, one without a transport choice as TCP.
int pk_pipe_is_ever_unchoke(DATA_PIPE* pipe);
int pk_pipe_is_transfer_by_tcp(DATA_PIPE* pipe);
