// The socket device of a BitTorrent peer pipe: one TCP connection, the framing of its byte stream
// into handshake and messages (bt_device_frame.h), block data read straight into a unit buffer,
// owned sends and the two speed meters. The device hands whole messages to its pipe and reports
// failures to it; it outlives the pipe only while completions are still due. Engine thread only.
//
// The socket calls and the pipe's timers go through a small table (BT_DEVICE_IO) so that the fuzz
// target can run device and pipe on a fake socket without an engine loop; the default is the
// engine's socket layer and timers.
#pragma once

#include "async/msg.h"
#include "async/socket_proxy.h"
#include "platform/speed_calculator.h"
#include "platform/types.h"

struct BT_PIPE;

enum {
    BT_DEVICE_FIRST_BUFFER = 1024,     // the receive buffer a new connection starts with
    BT_DEVICE_HEAD_SIZE = 4,           // the length field of a message
    BT_DEVICE_TAKEN_BLOCK = 15409,     // a handler reads block data itself: the device stops reading
    BT_DEVICE_TAKEN_WAIT = 15391,      // a handler waits for a receive buffer: the device stops reading
};

enum BT_DEVICE_READ {
    BT_DEVICE_READ_NONE = 0,
    BT_DEVICE_READ_MESSAGE = 1,   // into the device's own buffer
    BT_DEVICE_READ_BLOCK = 2,     // block data into the pipe's unit buffer
    BT_DEVICE_READ_SKIP = 3,      // the rest of a message nobody wants, into the own buffer
};

typedef struct BT_DEVICE {
    SOCKET_PROXY_SOCKET socket;   // SOCKET_PROXY_INVALID_SOCKET none
    struct BT_PIPE* pipe;         // null once the pipe has closed
    u8* buffer;                   // the message being framed, from yb_malloc; at most head + 0x3FFFF bytes
    u32 capacity;
    u32 fill;
    u32 asked;                    // bytes the posted receive still waits for
    u32 read_mode;                // BT_DEVICE_READ
    u8* block_target;             // where block data goes (inside the pipe's unit buffer)
    u32 pending;                  // operations posted and not yet completed
    u32 closing;
    u32 connected;
    SPEED_CALCULATOR download_speed;
    SPEED_CALCULATOR upload_speed;
    // A unit buffer that a receive still wrote into when the pipe closed: given back to the shared
    // pool once that receive has completed.
    u8* orphan_buffer;
    u32 orphan_size;
} BT_DEVICE;

// The socket operations a device uses; each completes later through the bt_device_on_* calls
// below, never inside the call itself.
typedef struct BT_DEVICE_IO {
    int (*create)(SOCKET_PROXY_SOCKET* out);
    int (*connect)(BT_DEVICE* device, u32 ip, u16 port);  // ip network order, port host order
    int (*send)(BT_DEVICE* device, const char* buffer, u32 length, u32 limited);
    int (*recv)(BT_DEVICE* device, char* buffer, u32 length);
    int (*cancel)(BT_DEVICE* device);
    int (*close)(BT_DEVICE* device);
    // As start_timer and cancel_timer of the engine loop.
    int (*start_timer)(MSG_CALLBACK callback, i16 notice_count, u32 interval_ms, u32 user_word, u32* out_id);
    int (*cancel_timer)(u32 id);
} BT_DEVICE_IO;

// Null goes back to the socket layer.
void bt_device_set_io(const BT_DEVICE_IO* io);
// The pipe's timers, through the table.
int bt_device_start_timer(MSG_CALLBACK callback, i16 notice_count, u32 interval_ms, u32 user_word, u32* out_id);
int bt_device_cancel_timer(u32 id);

// A device with its socket (not connected) for pipe; *out null first. 1025 or the socket's error.
int bt_device_create(struct BT_PIPE* pipe, BT_DEVICE** out);
int bt_device_connect(BT_DEVICE* device, u32 ip, u16 port);
// Awaits the 68-byte handshake in a fresh 1,024-byte buffer. The receive's error.
int bt_device_read_handshake(BT_DEVICE* device);
// Empties the message buffer and awaits the next message head.
int bt_device_read_next(BT_DEVICE* device);
// From a piece handler: the block's `length` bytes straight into target; the pipe hears of them
// through bt_pipe_on_block (and the device then waits for the next call). The receive's error.
int bt_device_read_block(BT_DEVICE* device, u8* target, u32 length);
// From a piece handler: the message's `length` remaining bytes are read and dropped, then the next
// message head is awaited.
int bt_device_skip(BT_DEVICE* device, u32 length);
// An owned yb_malloc buffer: freed after the send (and on an error here). limited sends go through
// the upload speed limiter and count their bytes minus the 13-byte piece head as upload.
int bt_device_send(BT_DEVICE* device, char* buffer, u32 length, u32 limited);
// The pipe lets go: the socket closes once nothing is pending (operations are cancelled first);
// the device frees itself then. A unit buffer a receive still fills is taken over (orphan). 0.
int bt_device_close(BT_DEVICE* device, u8* busy_buffer, u32 busy_size);

u32 bt_device_download_speed(BT_DEVICE* device);
u32 bt_device_upload_speed(BT_DEVICE* device);

// Completions, as the socket layer (or a fake one) reports them.
void bt_device_on_connect(BT_DEVICE* device, int result);
void bt_device_on_send(BT_DEVICE* device, int result, char* buffer, u32 sent, u32 limited);
void bt_device_on_recv(BT_DEVICE* device, int result, u32 received);

// For tests: devices alive (closed ones included until their last completion).
u32 bt_device_live_count(void);
