// The P2P socket device: what sits between one P2P pipe and its peer transport device. It frames
// received commands (a data response streamed straight into the unit buffer), keeps one command in
// flight with the rest in the pipe's sending queue, falls back from a failed TCP connect to
// reliable UDP, and answers the transport's six callbacks. Engine thread only; the P2P pipe
// (p2p_pipe.h) owns one and is the only caller.
#pragma once

#include "engine/p2p/p2p_sending_queue.h"
#include "engine/p2p/ptl_interface.h"
#include "platform/speed_calculator.h"
#include "platform/types.h"

struct P2P_PIPE;

enum {
    P2P_CMD_BUFFER_SIZE = 256,       // receive buffer of a pipe while no larger command is read
    P2P_BUFFER_RETRY_MS = 1000,      // wait before asking the data side for a unit buffer again
    P2P_IDLE_LIMIT_MS = 300000,      // a pipe that hears nothing this long fails
    P2P_SOCKET_DEVICE_POOL_COUNT = 64,
};

// Where the receive of the current command stands.
enum P2P_RECV_PHASE {
    P2P_RECV_HEADER = 0,   // the 9 bytes of a header
    P2P_RECV_BODY = 1,     // the rest of a command other than a data response
    P2P_RECV_RESULT = 2,   // a data response's result byte
    P2P_RECV_FIELDS = 3,   // its position and data length (from version 54)
    P2P_RECV_DATA = 4,     // its data, into the unit buffer
    P2P_RECV_DISCARD = 5,  // bytes thrown away: a trailer, or data that is not counted
};

typedef struct P2P_SOCKET_DEVICE {
    char* cmd_buffer;  // the 256-byte pool block, or a heap block while a larger command is read
    u32 cmd_capacity;
    u32 cmd_fill;
    u32 cmd_total;  // whole size of the command being collected
    u32 phase;      // P2P_RECV_PHASE
    u32 accept_data;  // 0 while arriving data is to be thrown away (a cancel not yet answered)
    u8* data_buffer;  // the current unit's buffer from the data side, or null
    u32 data_capacity;
    u32 data_received;
    u32 data_expected;  // the unit's length (a unit, or the file's tail)
    u32 resp_left;      // data bytes of the current data response still to come
    u32 resp_counted;   // 1 when they go into the unit buffer
    u32 trailer_left;   // trailer bytes after them
    u32 discard_left;   // bytes still to be thrown away
    P2P_SENDING_QUEUE* queue;  // null before the connection is up
    P2P_SENDING_CMD* in_flight;  // handed to the transport, not completed; its buffer is the layer's
    SPEED_CALCULATOR download_speed;
    u32 buffer_retry_timer;
    u32 keepalive_timer;  // started by the pipe
    u32 last_recv_time;   // yb_time_ms of the last bytes received
} P2P_SOCKET_DEVICE;

// The callback table every P2P transport device gets.
const PTL_DEVICE_CALLBACKS* p2p_socket_device_callbacks(void);

int init_p2p_socket_device_pools(void);
int uninit_p2p_socket_device_pools(void);

// Takes and frees the pipe's record. Destroying gives the unit buffer back through the pipe's
// interface and frees the command buffer, the in-flight record and the queue with what waits in
// it. 0 or the pool's error.
int p2p_create_socket_device(struct P2P_PIPE* pipe);
void p2p_destroy_socket_device(struct P2P_PIPE* pipe);

// ptl_connect on the pipe's transport device for its resource's peer.
int p2p_socket_device_connect(struct P2P_PIPE* pipe);
// The connection is up: sending queue, 256-byte command buffer and the wait for the first header.
int p2p_socket_device_start(struct P2P_PIPE* pipe);

// Sends a built command (the buffer is taken in every case): at once when nothing is in flight (a
// data response through the speed-limited send), else queued by its code. 0, or the queue's or
// transport's error (the buffer is then freed).
int p2p_socket_device_send(struct P2P_PIPE* pipe, u8 code, char* buffer, u32 length);

// Gives the unit buffer back and clears the data fields.
void p2p_socket_device_free_data_buffer(struct P2P_PIPE* pipe);

// Cancels the timers and closes the transport: 0 when it closed at once (the socket device is
// destroyed and the caller frees the pipe), PTL_CLOSE_PENDING when the notify-closed callback
// will do it.
int p2p_close_socket_device(struct P2P_PIPE* pipe);

// Bytes per second received, refreshed.
u32 p2p_socket_device_get_speed(struct P2P_PIPE* pipe);
