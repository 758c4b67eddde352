// The manager's connection record and the steps the reactor runs on it: a non-blocking socket with
// a send queue, a receive buffer that grows to what the owner's validator asks, the owner's codec
// and handler tables, and the state machine of reading, writing, closing and release. Connector
// and acceptor creation and the HTTP framing build on this. Manager thread only; no locks.
#pragma once

#include "platform/types.h"

struct MX_REACTOR;
struct MX_CONNECTION;
struct MX_FIXED_QUEUE;

enum MX_CONNECTION_STATE {
    MX_CONN_NEW = 0,
    MX_CONN_LISTENING = 1,
    MX_CONN_CONNECTING = 3,    // non-blocking connect started
    MX_CONN_CONNECTED = 4,
    MX_CONN_TRANSFERRING = 5,  // set by the first read or write step after 4
    MX_CONN_ERROR = 6,         // stays until its owner closes it
    MX_CONN_CLOSING = 7,       // released once nothing more can be sent
};

enum {
    MX_SOCKET_TCP = 1,
    MX_SOCKET_UDP = 2,

    MX_SEND_QUEUE_ENTRIES = 20,
    MX_RECV_BUFFER_START = 1024,
    MX_SEND_HAND_OVER = 1,  // send flag bit 0: the toolkit takes the caller's buffer and frees it

    MX_ERR_NO_MEMORY = -1001,
    MX_ERR_SEND_QUEUE_FULL = -1002,
    MX_ERR_FRAMING = -7001,  // the bytes cannot be cut into messages
};

// The socket as the selector sees it. The selector writes the first word at registration.
typedef struct MX_SOCKET_HANDLE {
    i32 index;  // selector entry, -1 while not registered
    i32 type;   // MX_SOCKET_TCP or MX_SOCKET_UDP
    i32 fd;
} MX_SOCKET_HANDLE;

// The owner's callbacks, copied into the connection at creation.
typedef struct MX_HANDLER_TABLE {
    // First act of the release; the owner forgets the connection here. May be null.
    int (*close)(MX_CONNECTION* connection);
    // The connection entered state 6 with `error`. Never null.
    int (*error)(MX_CONNECTION* connection, int error);
    // One whole message (decoded when a decoder is set), valid during the call only.
    int (*message)(MX_CONNECTION* connection, const char* data, u32 length);
    // An outgoing connect completed. May be null.
    int (*connected)(MX_CONNECTION* connection);
} MX_HANDLER_TABLE;

// The owner's framing and transforms. Outputs are allocated with mx_malloc_wrap and freed by the
// toolkit.
typedef struct MX_CODEC_TABLE {
    // The decoded length or a negative error. Null: messages are delivered as they are.
    int (*decode)(const char* message, u32 length, char** out);
    // The encoded length or a negative error. Null: data is queued as it is.
    int (*encode)(const char* data, u32 length, char** out, u32 send_flags);
    // The length of the first whole message at the start of the buffer (at most `length`), a
    // larger count when more bytes are needed (the total needed), or a negative error; never 0.
    int (*validator)(const char* buffer, u32 length);
} MX_CODEC_TABLE;

// One queued message; after a partial send the unsent bytes move to the front of `data`.
typedef struct MX_SEND_ENTRY {
    u32 remaining;
    u32 length;
    char* data;
} MX_SEND_ENTRY;

typedef struct MX_RECV_BUFFER {
    u32 used;
    u32 capacity;
    char* data;
} MX_RECV_BUFFER;

typedef struct MX_CONNECTION {
    i32 slot;             // reactor slot while registered, else -1
    MX_REACTOR* reactor;  // null while not registered
    i32 state;            // MX_CONNECTION_STATE
    i32 type;             // MX_SOCKET_TCP or MX_SOCKET_UDP
    i32 last_error;
    u32 peer_ip;          // network byte order
    u16 peer_port;        // network byte order
    MX_SOCKET_HANDLE* handle;
    MX_HANDLER_TABLE handlers;
    MX_CODEC_TABLE codec;
    MX_FIXED_QUEUE* send_queue;  // null for a listening connection
    MX_RECV_BUFFER recv_buffer;
} MX_CONNECTION;

// Allocation of every buffer that crosses the toolkit (queued, decoded, encoded, received data):
// the platform heap. Null when out of memory; mx_free_wrap takes null.
void* mx_malloc_wrap(u32 size);
void mx_free_wrap(void* block);

// Sending and closing.
// Queues data (after encoding) and asks the selector for writability. The queued length, or an
// error: the encoder's, -1001 out of memory, -1002 with the 20 entries in use (a handed-over or
// encoded buffer is freed then), or the selector's. `send_flags` bit 0 hands the buffer over.
int mx_reactor_send_msg(MX_CONNECTION* connection, const char* data, u32 length, u32 send_flags);
// The queueing half of mx_reactor_send_msg.
int mx_socket_send(MX_CONNECTION* connection, const char* data, u32 length, u32 send_flags);
int mx_reactor_close_conn(MX_CONNECTION* connection);
// State 7; a registered connection is released by the reactor or by its own steps, an unregistered
// one at once.
int mx_close_socket(MX_CONNECTION* connection);
// 1 in state 4 or 5.
int mx_is_connected(const MX_CONNECTION* connection);

// Steps of the reactor's event pass.
int mx_socket_on_readable(MX_CONNECTION* connection);
int mx_socket_on_writable(MX_CONNECTION* connection);
// Releases a closing connection at once, whatever is still queued.
int mx_socket_handle_closing_sock_without_event(MX_CONNECTION* connection);
// Releases a closing connection, or records the error, enters state 6 and tells the error handler.
int mx_socket_on_error(MX_CONNECTION* connection, int error);
// The release: close handler, queued buffers, queue, receive buffer, reactor slot, socket, record.
int _mx_do_close_socket(MX_CONNECTION* connection);

// Receive buffer: allocate, replace (keeping the used bytes that fit) and free; -1001 when out of
// memory.
int mx_socket_buf_init(MX_RECV_BUFFER* buffer, u32 size);
int mx_socket_buf_resize(MX_RECV_BUFFER* buffer, u32 size);
int mx_socket_buf_finalize(MX_RECV_BUFFER* buffer);

// Socket handles. Each wrapper returns 0 or a count, or minus errno, and repeats a call a signal
// interrupted. A handle owns its descriptor.
// A new handle of type 1 (TCP) or 2 (UDP); null for another type or when socket() fails.
MX_SOCKET_HANDLE* mx_create_sock_handle(int type);
int mx_close_handle(MX_SOCKET_HANDLE* handle);
int mx_handle_set_nonblocking(MX_SOCKET_HANDLE* handle);
// Minus the pending socket error, 0 when none.
int mx_handle_getsockerr(MX_SOCKET_HANDLE* handle);
int mx_handle_getpeername(MX_SOCKET_HANDLE* handle, u32* ip, u16* port);
// Bytes sent, or minus errno when nothing was sent.
int mx_handle_send(MX_SOCKET_HANDLE* handle, const char* data, u32 length);
// Bytes received, 0 when the peer closed, or minus errno.
int mx_handle_recv(MX_SOCKET_HANDLE* handle, char* buffer, u32 length);

// Fixed-size ring of `capacity` entries of `entry_size` bytes (one slot stays empty).
typedef struct MX_FIXED_QUEUE {
    u32 entry_size;
    u32 capacity;
    u32 head;
    u32 tail;
    u8* entries;
} MX_FIXED_QUEUE;

// Null when out of memory.
MX_FIXED_QUEUE* mx_fixed_queue_create(u32 entry_size, u32 capacity);
void mx_fixed_queue_destory(MX_FIXED_QUEUE* queue);
// Copies one entry in at the tail; -1002 when full.
int mx_fixed_queue_in(MX_FIXED_QUEUE* queue, const void* entry);
// The head entry (removed, or only looked at); null when empty. Valid until the next change.
void* mx_fixed_queue_out(MX_FIXED_QUEUE* queue);
void* mx_fixed_queue_head(MX_FIXED_QUEUE* queue);
int mx_fixed_queue_isempty(const MX_FIXED_QUEUE* queue);
int mx_fixed_queue_isfull(const MX_FIXED_QUEUE* queue);
