// The eMule pipe device: the connection of one eMule pipe (or of an incoming peer before its
// hello). It frames the client packets of the TCP stream (0xE3 eDonkey, 0xC5 eMule; a u32 length
// of opcode and body; 819200 bytes at most with the head), hands each to the client protocol's
// handlers, receives the data of sending-part blocks straight into 16-KiB data units, and keeps
// the subsystem's large-send gate: at most three sends over 1024 bytes in flight across all pipes.
// Peers are strangers: a head that is neither protocol, a length of 0 or over the limit, and a
// data block whose lengths disagree all end the connection with an error. Engine thread only.
#pragma once

#include "engine/emule/emule_pipe.h"
#include "engine/emule/emule_resource.h"
#include "engine/emule/emule_socket_device.h"
#include "platform/speed_calculator.h"
#include "platform/types.h"

struct EMULE_UPLOAD_DEVICE;

enum {
    EMULE_PROTOCOL_EDONKEY = 0xE3,
    EMULE_PROTOCOL_EMULE = 0xC5,
    EMULE_PACKET_HEAD_SIZE = 5,         // protocol byte and u32 length
    EMULE_PACKET_MAX = 819200,          // with the head
    EMULE_CMD_BUFFER_MIN = 1024,
    EMULE_OP_SENDING_PART = 0x46,       // head of 30 bytes: head, opcode, hash, u32 start and end
    EMULE_OP_SENDING_PART_64 = 0xA2,    // head of 38 bytes: u64 start and end
    EMULE_SENDING_PART_HEAD = 30,
    EMULE_SENDING_PART_64_HEAD = 38,
    EMULE_LARGE_SEND = 1024,            // sends longer than this count in the gate
    EMULE_LARGE_SENDS_MAX = 3,
    EMULE_GATE_STALL_LIMIT = 100,       // completions with the gate full, then it is reset
    EMULE_BUFFER_RETRY_MS = 1000,       // a data unit the pool refused is asked for again
    EMULE_GOODBYE_WAIT_MS = 5000,       // the longest a close waits for its cancel to go out
};

typedef struct EMULE_PIPE_DEVICE {
    EMULE_SOCKET_DEVICE* socket_device;  // null before the connect
    EMULE_PIPE* pipe;                    // null for an incoming connection before its hello
    char* cmd_buffer;                    // the packet being framed, from yb_malloc
    u32 cmd_capacity;
    u32 cmd_fill;
    u8* unit_buffer;                     // the data unit being filled, from the pipe's buffer source
    u32 unit_size;                       // the buffer's size
    u32 unit_fill;
    u64 expected_offset;                 // where the pipe's current download range starts (bytes)
    u32 data_left;                       // bytes of the current data block still to come
    u32 contiguous;                      // 1 when the block continues at the expected place
    u32 retry_timer_id;
    SPEED_CALCULATOR speed;              // received data bytes
    u32 passive;                         // the peer opened the connection (or the server asked for it)
    u32 id;                              // what the retry timer carries
    u32 closing;                         // closed: completions still due do nothing
    u32 block_pending;                   // a data-block head is with its handler
    u32 block_bytes;                     // the data bytes that head's packet carries
    u32 unit_in_flight;                  // a receive writes into the unit buffer
    u32 upload_asked;                    // the pipe asked for a slot on this connection
    char* goodbye;                       // the cancel a close waits for, until it was sent
    struct EMULE_PIPE_DEVICE* live_prev;
    struct EMULE_PIPE_DEVICE* live_next;
} EMULE_PIPE_DEVICE;

// What the client protocol gives the pipe devices (emule_pipe_device_set_handlers). Every slot may
// be null: a packet nobody takes is dropped, an error closes the device, a unit nobody takes goes
// back to the pipe's buffer source.
typedef struct EMULE_PIPE_DEVICE_HANDLERS {
    // A 0xE3 packet from its opcode on. It gets the device, so that the hello of an incoming
    // connection can make its pipe. For a sending-part head (opcode 0x46, 0xA2) the handler sets
    // `contiguous` and calls emule_pipe_device_recv_data with the block's length.
    int (*handle_edonkey_cmd)(EMULE_PIPE_DEVICE* device, char* packet, u32 length);
    // A 0xC5 packet of a device with a pipe (one without a pipe drops them), the same way.
    int (*handle_emule_cmd)(EMULE_PIPE* pipe, char* packet, u32 length);
    // An outgoing connection of the pipe is up: pipe state 2, and the hello goes out.
    int (*notify_connect)(EMULE_PIPE* pipe);
    // The pipe's error handler: a time-out of an awaited head or body is MSG_TIMEOUT (-1), a peer
    // that closed ERR_PEER_CLOSED (2249).
    int (*handle_error)(EMULE_PIPE* pipe, int error);
    // A whole unit of the current download range: the pipe takes the buffer (clearing *unit) and
    // asks for more; it moves its range and expected_offset on by the unit.
    int (*notify_recv_part_data)(EMULE_PIPE* pipe, u8** unit, u32 length, u32 buffer_size);
    // An upload device that waited in the gate may send again.
    int (*resume_upload)(struct EMULE_UPLOAD_DEVICE* upload);
    // The server was asked to make the low-id peer of the resource call back: the device's pipe
    // waits for that peer's incoming connection.
    int (*wait_accept)(EMULE_PIPE_DEVICE* device, const EMULE_RESOURCE* resource);
} EMULE_PIPE_DEVICE_HANDLERS;

// Copies the table (null clears it).
void emule_pipe_device_set_handlers(const EMULE_PIPE_DEVICE_HANDLERS* handlers);

// The gate: count and stall counter 0, waiting list empty. Both 0.
int emule_pipe_device_module_init(void);
int emule_pipe_device_module_uninit(void);

// A zeroed device (not connected). *out null first; 1025.
int emule_pipe_device_create(EMULE_PIPE_DEVICE** out);
// An incoming connection: the device (marked passive) takes the accepted TCP socket under a new
// socket device and awaits a 5-byte head. The socket is the device's from the call on: on failure
// the caller closes the device (which closes the socket, or has closed it already).
int emule_pipe_device_accept(EMULE_PIPE_DEVICE* device, i32 socket);
// The connect choice for the pipe's source: a high id (client id 0x1000000 or more) gets a TCP
// connection to the client id as address and the port. A low id whose server is the box's current
// one, while the box has a high id, is asked for through the server (a call-back request, and the
// wait_accept handler hears of it; no socket device then). Any other low id whose source carries a
// user hash of the eMule kind gets a reliable-UDP connection found through the rendezvous server;
// else -1. Else the creation's, the request's or the connect's error.
int emule_pipe_device_connect(EMULE_PIPE_DEVICE* device, const EMULE_RESOURCE* resource);
// A TCP connection to ip (network order) and port (host order), for a device without a socket
// device (a passive one answers a server's call-back request with it). The creation's or the
// connect's error.
int emule_pipe_device_connect_address(EMULE_PIPE_DEVICE* device, u32 ip, u16 port);
// A reliable-UDP connection to the eMule client of user_hash, found through the rendezvous server.
// The creation's or the connect's error (1274 while another connection to the hash exists).
int emule_pipe_device_connect_udt(EMULE_PIPE_DEVICE* device, const u8* user_hash);
// Awaits `bytes` more bytes of the current packet after the fill (the buffer grows to hold them,
// at least 1024 bytes). An error when the receive cannot start (nothing else happens then).
int emule_pipe_device_recv_cmd(EMULE_PIPE_DEVICE* device, u32 bytes);
// From the handler of a sending-part head: receives the block's `bytes` bytes into data units
// (kept when `contiguous`, else read and dropped), then awaits the next head. 20485 when bytes
// is not what the packet's length leaves after the head (the stream would lose its framing), -1
// outside a sending-part head.
int emule_pipe_device_recv_data(EMULE_PIPE_DEVICE* device, u32 bytes);
// A command packet, whole, from yb_malloc: on 0 the device owns it and frees it after the send;
// otherwise it stays the caller's. 20481 for a send over 1024 bytes while three are in flight.
int emule_pipe_device_send(EMULE_PIPE_DEVICE* device, char* buffer, u32 length);
// An upload block, through the upload limiter; the same ownership. 20481 when the gate is full,
// after `upload` joined the waiting list (it is resumed later).
int emule_pipe_device_send_data(EMULE_PIPE_DEVICE* device, char* buffer, u32 length,
                                struct EMULE_UPLOAD_DEVICE* upload);
// Cancels the retry timer and closes the socket device; the device is freed once the close has
// finished (at once without a socket device, or from outside every completion with nothing
// pending). The caller never touches it again. A connection on which the pipe asked for an upload
// slot first sends the peer a cancel transfer (0x56), so that the peer frees the slot it may hold
// for the box, and closes once that send has completed (at most EMULE_GOODBYE_WAIT_MS later).
int emule_pipe_device_close(EMULE_PIPE_DEVICE* device);
// Frees what the device holds and the device (after its close, or when it never connected). 0.
int emule_pipe_device_destroy(EMULE_PIPE_DEVICE* device);
// Takes `upload` out of the gate's waiting list. 0.
int emule_pipe_remove_user(struct EMULE_UPLOAD_DEVICE* upload);
const EMULE_SOCKET_DEVICE_CALLBACK_TABLE* emule_pipe_device_get_callback_table(void);

// Pipe and device point at each other. Detaching gives a unit buffer the device holds back to the
// pipe's buffer source, since it came from there, unless a receive still writes into it: then the
// device keeps it until it is destroyed and gives it to the shared pool. 1624 for a null argument.
int emule_pipe_attach_emule_device(EMULE_PIPE* pipe, EMULE_PIPE_DEVICE* device);
int emule_pipe_detach_emule_device(EMULE_PIPE* pipe);

// The callback table's slots, as the socket device calls them (user: the pipe device).
int emule_pipe_device_connect_callback(void* user, int result);
int emule_pipe_device_send_callback(void* user, char* buffer, u32 length, int result);
int emule_pipe_device_recv_cmd_callback(void* user, char* buffer, u32 length, int result);
int emule_pipe_device_recv_data_callback(void* user, char* buffer, u32 length, int result);
int emule_pipe_device_close_callback(void* user);
int emule_pipe_device_notify_error(void* user, int error);

// Module stop: every device still there is closed (the cancels above go out as at any close). After the engine has ended, the force close
// frees the devices whose close still waited for a completion. Both 0.
int emule_pipe_device_close_all(void);
int emule_pipe_device_force_close(void);

// For tests: large sends in flight, devices alive.
u32 emule_pipe_device_large_send_count(void);
u32 emule_pipe_device_live_count(void);
