// P2P_PIPE: one connection to a peer of the own P2P network for one file (PIPE_TYPE 201), its pipe
// kind for the connection layer, the download requests, the handling of every received command,
// the upload side (the peer's requests served in pieces through the upload manager) and the error
// handling. The connect manager
// creates, opens and closes pipes through the kind; the passive accept creates them for incoming
// handshakes. Engine thread only.
#pragma once

#include "engine/connect/data_pipe.h"
#include "engine/connect/upload_pipe_info.h"
#include "engine/data/range_data_buffer.h"
#include "engine/p2p/p2p_socket_device.h"
#include "engine/p2p/ptl_interface.h"
#include "platform/speed_calculator.h"
#include "platform/types.h"

enum {
    P2P_MAX_OUTSTANDING_REQUESTS = 12,
    P2P_KEEPALIVE_MS = 120000,
    P2P_PIPE_POOL_COUNT = 64,
    P2P_HTTP_ENCAP_TRIES = 10,  // closes right after a handshake before connections are HTTP wrapped
};

// The upload-state word of the head.
enum P2P_UPLOAD_STATE {
    P2P_UPLOAD_CHOKED = 0,
    P2P_UPLOAD_UNCHOKED = 1,
    P2P_UPLOAD_FINISHED = 2,
    P2P_UPLOAD_FAILED = 3,
};

// One data response of an upload: its bytes, the built command they are copied into, and how many
// are there.
typedef struct P2P_UPLOAD_PIECE {
    u64 position;
    u32 length;
    char* command;  // built 107 (ptl_free_cmd_buffer), null until built
    u32 command_length;
    u32 data_offset;  // of the data in command
    u32 filled;
} P2P_UPLOAD_PIECE;

typedef struct P2P_PIPE {
    DATA_PIPE head;
    P2P_SOCKET_DEVICE* socket_device;
    PTL_DEVICE* device;  // the pipe's (created or adopted); freed with the pipe
    u32 connection_id;
    u8 peer_public;
    u32 peer_version;  // of the last command header received
    u32 cancel_flag;   // a cancel waits for its answer
    u32 ever_unchoked;
    // Requests are one unit each and follow on from one another, so the outstanding ones are the
    // first units of the current download range: a count is all they need.
    u32 outstanding_requests;
    u32 handshake_last;  // the last command handed straight to the transport was the handshake
    u32 passive;         // made by the passive accept
    u32 closing;         // p2p_pipe_close ran; the transport's notify-closed frees it
    SPEED_CALCULATOR upload_speed;
    // The upload side: pieces of the peer's requests waiting (P2P_UPLOAD_PIECE*, oldest first), the
    // one being filled, the read buffer of one unit and whether a read of it is pending.
    LIST upload_pieces;
    struct P2P_UPLOAD_PIECE* current_piece;
    RANGE_DATA_BUFFER* upload_buffer;
    u32 upload_buffer_valid;  // the buffer holds its range's bytes
    u32 upload_read_pending;
    u32 upload_in_read_call;  // inside ulm_read_data: a completion there only marks the buffer
    u32 upload_retry_timer;   // waiting for a read buffer
} P2P_PIPE;

int init_p2p_module(void);
int uninit_p2p_module(void);

// A pipe on resource (a P2P resource, or null for an upload-only pipe) for the data side owner.
// With device null a transport device owned by the pipe is made; otherwise the accepted device is
// adopted (its owner and callbacks become the pipe's). State 0. 0, ERR_INVALID_ARGUMENT, the
// pools' errors (an adopted device then stays the caller's).
int p2p_pipe_create(void* owner, RESOURCE* resource, P2P_PIPE** out, PTL_DEVICE* device);
// State 1 and the connect to the resource's peer; the transport's error.
int p2p_pipe_open(P2P_PIPE* pipe);
// Ends the pipe; it is freed now or when the transport reports its close. The caller does not
// touch it afterwards. 0.
int p2p_pipe_close(P2P_PIPE* pipe);
// Only in state 4: a new range for the pipe; with cancel the outstanding requests are cancelled
// first (108, answered by 109). 0 or the send's error.
int p2p_pipe_change_ranges(P2P_PIPE* pipe, const RANGE* range, u32 cancel);
u32 p2p_pipe_get_speed(P2P_PIPE* pipe);
int p2p_pipe_get_upload_speed(P2P_PIPE* pipe, u32* out);
int p2p_pipe_get_peer_pipe_info(P2P_PIPE* pipe, UPLOAD_PIPE_INFO* out);
int p2p_pipe_is_transfer_by_tcp(P2P_PIPE* pipe);
int p2p_is_ever_unchoke(P2P_PIPE* pipe);
// 1 choke (upload state 0, 113), 0 unchoke (upload state 1, 114).
int p2p_pipe_choke_remote(P2P_PIPE* pipe, int choke);
// An interested response of every verified range to the peer.
int p2p_pipe_notify_range_checked(P2P_PIPE* pipe);

// ---- for the socket device ----

// The connection of an opened pipe is up: state 3, receive, handshake. Failures go to the error
// handling.
void p2p_pipe_handle_connected(P2P_PIPE* pipe);
// Starts an accepted pipe: state 3, receive, handshake response and, with a task, interested.
int p2p_handle_passive_connect(P2P_PIPE* pipe, int with_task);
// One whole command (data responses aside). 0 or the error that ends the pipe.
int handle_recv_cmd(P2P_PIPE* pipe, const char* command, u32 length);
// The unit at the current range's index is whole in the socket device's buffer.
int p2p_pipe_handle_unit_received(P2P_PIPE* pipe);
// Keeps up to 12 one-unit requests outstanding. 0 or the send's error.
int p2p_pipe_request_data(P2P_PIPE* pipe);
// State 5, the error on the resource, timers stopped, upload failed; the first handshake-time
// close of a plain connection counts towards HTTP wrapping.
void p2p_pipe_handle_error(P2P_PIPE* pipe, int code);
// The transport closed later than the close asked: frees the pipe.
void p2p_pipe_notify_close(P2P_PIPE* pipe);
// The pipe's file size (the resource's, or the data side's).
u64 p2p_pipe_file_size(P2P_PIPE* pipe);
// The pipe's state with the state-change time stamped when it changes.
void p2p_pipe_set_state(P2P_PIPE* pipe, i32 state);

// The passive side's handler for incoming handshakes (registered by init_p2p_module).
int p2p_handle_passive_accept(PTL_DEVICE** device_slot, const u8* command, u32 length, u8 code);

// Pipes alive (for tests and the memory bound).
u32 p2p_pipe_count(void);
