// The manager's connection toolkit: every network conversation of the manager thread (command
// port, cloud clients, network probe) is an MX_CONNECTION, a non-blocking IPv4 socket registered on
// the manager reactor, with a send queue, a receive buffer that grows to what the owner's validator
// asks (up to a per-connection cap), and two tables the owner supplies: a codec table that cuts the
// byte stream into messages and a handler table that receives the connection's events. Here are
// the record, connector and acceptor creation, sending and closing, the read and write steps the
// reactor's event pass runs, the socket-handle wrappers and the fixed queue. Manager thread only;
// no locks.
//
// How an owner uses it:
//   - fill an MX_CODEC_TABLE (a validator at least; mx_msg_validator_http for HTTP) and an
//     MX_HANDLER_TABLE (error and message at least), then mx_reactor_add_connector or
//     mx_reactor_add_acceptor on mx_get_reactor();
//   - the handlers run inside the event pass, on the manager thread; they may send, close, create
//     connections and add timers;
//   - mx_reactor_send_msg queues data, mx_reactor_close_conn closes: what is queued is still sent,
//     then the close handler runs (the owner's last sight of the connection).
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
    MX_CONN_ERROR = 6,         // out of the poll set until its owner closes it
    MX_CONN_CLOSING = 7,       // released once its queue is sent, on a send error, or at the drain time-out
};

enum {
    MX_SOCKET_TCP = 1,
    MX_SOCKET_UDP = 2,

    MX_SEND_QUEUE_ENTRIES = 20,
    MX_RECV_BUFFER_START = 1024,
    MX_LISTEN_BACKLOG = 10,
    MX_SEND_HAND_OVER = 1,  // send flag bit 0: the toolkit takes the caller's buffer and frees it

    // Largest message a connection takes unless its owner raises it: any HTTP reply of the
    // service, and far below what a box can spare.
    MX_MESSAGE_CAP_DEFAULT = 64 * 1024,
    // A closing connection whose queue has not drained by then is released anyway.
    MX_CLOSE_DRAIN_SECONDS = 10,

    MX_ERR_NO_MEMORY = -1001,
    MX_ERR_SEND_QUEUE_FULL = -1002,
    MX_ERR_BIND_ADDRESS = -3001,     // bind address text is not dotted IPv4
    MX_ERR_CONNECT_ADDRESS = -3003,  // connect address text is not dotted IPv4
    MX_ERR_FRAMING = -7001,          // the bytes cannot be cut into messages, or a message is over the cap

    // Validator answer (not an error): the message runs to the peer's close; see MX_CODEC_TABLE.
    MX_FRAME_TO_CLOSE = -7002,
};

// The socket as the selector sees it. The selector writes the first word at registration.
typedef struct MX_SOCKET_HANDLE {
    i32 index;  // selector entry, -1 while not registered
    i32 type;   // MX_SOCKET_TCP or MX_SOCKET_UDP
    i32 fd;
} MX_SOCKET_HANDLE;

// The owner's callbacks, copied into the connection at creation. Results are ignored.
typedef struct MX_HANDLER_TABLE {
    // First act of the release; the owner forgets the connection here and must not close it again.
    // Also runs when a connector or acceptor creation fails half-way. May be null.
    int (*close)(MX_CONNECTION* connection);
    // The connection entered state 6 with `error` (a refused or failed connect, a receive or send
    // error, a framing error or cap hit, a decoder error); it then gets no more events and stays
    // until its owner closes it, normally from here. On a listener: one accept failed (the new
    // socket is closed again) and the listener keeps listening. Never null.
    int (*error)(MX_CONNECTION* connection, int error);
    // One whole message (decoded when a decoder is set), valid during the call only. Never null on
    // a connection that receives.
    int (*message)(MX_CONNECTION* connection, const char* data, u32 length);
    // An outgoing connect completed (queued data goes out from now on), or a listener accepted
    // this connection (it is registered and may be closed from here). May be null.
    int (*connected)(MX_CONNECTION* connection);
} MX_HANDLER_TABLE;

// The owner's framing and transforms. Outputs are allocated with mx_malloc_wrap and freed by the
// toolkit. An accepted connection inherits the listener's table.
typedef struct MX_CODEC_TABLE {
    // Turns one framed message into what the message handler gets: the decoded length, or a
    // negative error (state 6). Null: messages are delivered as they are.
    int (*decode)(const char* message, u32 length, char** out);
    // Turns data to send into what goes on the wire: the encoded length, or a negative error that
    // mx_reactor_send_msg returns (nothing is queued). Null: data is queued as it is.
    int (*encode)(const char* data, u32 length, char** out, u32 send_flags);
    // Looks at the received bytes from the start of the next message and answers one of:
    //   1..length          the first whole message is that long;
    //   more than length   more bytes are needed, at least that many in all (the receive buffer
    //                      grows for them; a count over the connection's cap is a cap hit);
    //   MX_FRAME_TO_CLOSE  the message is everything up to the peer's close (delivered then; a cap
    //                      hit when the cap fills first);
    //   other negative     the bytes are not a message of this protocol.
    // Never 0 (taken as a framing error). Stateless: it sees the whole unframed rest every time.
    // Never null on a connection that receives.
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

enum {
    MX_CONN_FLAG_PEER_CLOSED = 1,  // the peer's end of stream was seen: nothing more to read
    MX_CONN_FLAG_FRAMING = 2,      // inside the message handlers: a close only marks the connection
};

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
    MX_RECV_BUFFER recv_buffer;  // empty for a listening connection
    u32 max_message;      // cap on the receive buffer; 0 means MX_MESSAGE_CAP_DEFAULT
    u32 close_deadline;   // mx_clock_seconds() after which a closing connection is released
    u32 flags;            // MX_CONN_FLAG_*
} MX_CONNECTION;

// Allocation of every buffer that crosses the toolkit (queued, decoded, encoded, received data):
// the platform heap. Null when out of memory; mx_free_wrap takes null.
void* mx_malloc_wrap(u32 size);
void mx_free_wrap(void* block);

// ---- creation ----

// An outgoing connection of `type` to the dotted IPv4 `ip` and `port` (host order): the tables are
// copied, the send queue and the 1024-byte receive buffer made, a non-blocking connect started
// (state 3) and the connection registered with interest read and write. The outcome comes later:
// the connected handler, or the error handler (state 6) at the first write step. Null when it
// cannot be made: the half-made connection is released (its close handler runs) and the reactor's
// last error is -1001, -3003, minus errno of the connect, -6001 reactor full or the selector's
// error (unchanged when not even the socket or the record could be made).
MX_CONNECTION* mx_reactor_add_connector(MX_REACTOR* reactor, int type, const char* ip, u16 port,
                                        const MX_CODEC_TABLE* codec, const MX_HANDLER_TABLE* handlers);
// A listener on the dotted IPv4 `ip` and `port` (host order; 0 lets the system choose, see
// mx_connection_local_port) with address reuse and a backlog of 10 (state 1), registered. Each
// accepted connection inherits its type, tables and message cap, starts connected (state 4) and is
// announced to the connected handler.
// Null as above, the last error being -3001, minus errno of the bind or listen, or the
// registration's error.
MX_CONNECTION* mx_reactor_add_acceptor(MX_REACTOR* reactor, int type, const char* ip, u16 port,
                                       const MX_CODEC_TABLE* codec, const MX_HANDLER_TABLE* handlers);
// Raises (or lowers, not below 16 KiB) the largest message the connection takes; accepted
// connections of a listener take its value. 0, or 1624 for a null connection.
int mx_connection_set_max_message(MX_CONNECTION* connection, u32 bytes);
// The local port (host order) of the connection's socket, 0 when it has none.
u16 mx_connection_local_port(const MX_CONNECTION* connection);

// ---- sending and closing ----

// Queues data (after encoding) and asks the selector for writability; data queued while
// connecting goes out once connected. The queued length, or an error: the encoder's, -1001 out of
// memory, -1002 with the 20 entries in use (a handed-over or encoded buffer is freed then), or the
// selector's. `send_flags` bit 0 hands the buffer (from mx_malloc_wrap) over, also on failure.
int mx_reactor_send_msg(MX_CONNECTION* connection, const char* data, u32 length, u32 send_flags);
// The queueing half of mx_reactor_send_msg.
int mx_socket_send(MX_CONNECTION* connection, const char* data, u32 length, u32 send_flags);
// mx_close_socket.
int mx_reactor_close_conn(MX_CONNECTION* connection);
// State 7. A registered connection stops reading (arriving data is discarded), sends what is
// queued and is released once the queue is empty, on a send error, or 10 s after the close at the
// latest; the reactor does that, so a handler may close its own connection and return. An
// unregistered one is released at once (after the handlers, when called from one). 0.
int mx_close_socket(MX_CONNECTION* connection);
// 1 in state 4 or 5.
int mx_is_connected(const MX_CONNECTION* connection);

// ---- steps of the reactor's event pass ----

// Listening: accepts one connection. Connected: receives once and delivers every whole message.
// Closing: discards what arrives. Error: nothing (the stored error is returned).
int mx_socket_on_readable(MX_CONNECTION* connection);
// Connecting: completes or fails the connect. Connected: sends the head queued entry once.
// Closing: sends once, or releases when nothing is left or the drain time is over.
int mx_socket_on_writable(MX_CONNECTION* connection);
// Releases a closing connection without an event of its own once its queue is empty or its drain
// time is over; 1 when it was released, 0 when it stays.
int mx_socket_handle_closing_sock_without_event(MX_CONNECTION* connection);
// Releases a closing connection, or records the error, enters state 6 and tells the error handler.
int mx_socket_on_error(MX_CONNECTION* connection, int error);
// The release: close handler, queued buffers, queue, receive buffer, reactor slot, socket, record.
// Handlers never call it on their own connection; they close it.
int _mx_do_close_socket(MX_CONNECTION* connection);

// ---- building blocks ----

// A connection record of `type` over an existing connected descriptor, which it then owns (a
// socket pair's end, for a wake-up from another thread): state 4, with a send queue and a receive
// buffer; not registered. Null when out of memory (the descriptor is closed then).
MX_CONNECTION* mx_connection_over_fd(int fd, int type, const MX_CODEC_TABLE* codec, const MX_HANDLER_TABLE* handlers);
// A connection record of `type` with a non-blocking, close-on-exec socket (TCP no-delay for TCP),
// state 0. Null when the socket or the record cannot be made (nothing is kept).
MX_CONNECTION* mx_create_socket(int type);
// Starts the connect: 0 (state 3), -3003 for an address text that is not IPv4, or minus errno.
int mx_socket_connect(MX_CONNECTION* connection, const char* ip, u16 port);
// Binds with address reuse: 0, -3001 for an address text that is not IPv4, or minus errno (a
// failure to set address reuse also sets state 6 and the last error).
int mx_socket_bind(MX_CONNECTION* connection, const char* ip, u16 port);
// 0 and state 1, or minus errno with state 6 and the last error.
int mx_socket_listen(MX_CONNECTION* connection, int backlog);

// Receive buffer: allocate, replace (keeping the used bytes that fit) and free; -1001 when out of
// memory.
int mx_socket_buf_init(MX_RECV_BUFFER* buffer, u32 size);
int mx_socket_buf_resize(MX_RECV_BUFFER* buffer, u32 size);
int mx_socket_buf_finalize(MX_RECV_BUFFER* buffer);

// The first IPv4 address of a host name (or dotted text) as dotted text into out (at least 16
// bytes), with getaddrinfo, which blocks while it asks the resolver. 0; 1624 for a null or empty
// name or a short buffer; else the resolver's EAI_ code.
int mx_resolve_ipv4(const char* host, char* out, u32 size);

// ---- socket handles ----
// Each wrapper returns 0 or a count, or minus errno, and repeats a call a signal interrupted. A
// handle owns its descriptor; every descriptor is close-on-exec. Addresses and ports are in network
// byte order, as in a socket address.

// A new handle of type 1 (TCP) or 2 (UDP); null for another type or when socket() fails.
MX_SOCKET_HANDLE* mx_create_sock_handle(int type);
int mx_close_handle(MX_SOCKET_HANDLE* handle);
int mx_handle_set_nonblocking(MX_SOCKET_HANDLE* handle);
int mx_handle_settcpnodelay(MX_SOCKET_HANDLE* handle);
int mx_handle_set_reuseaddr(MX_SOCKET_HANDLE* handle);
// Minus the pending socket error, 0 when none.
int mx_handle_getsockerr(MX_SOCKET_HANDLE* handle);
// -EINPROGRESS for a connect that goes on in the background.
int mx_handle_connect(MX_SOCKET_HANDLE* handle, u32 ip, u16 port);
int mx_handle_bind(MX_SOCKET_HANDLE* handle, u32 ip, u16 port);
int mx_handle_listen(MX_SOCKET_HANDLE* handle, int backlog);
// A new non-blocking TCP handle for one pending connection, with the peer's address and port; null
// (and *error set to minus errno when given) when none could be taken.
MX_SOCKET_HANDLE* mx_handle_accept(MX_SOCKET_HANDLE* handle, u32* ip, u16* port, int* error);
int mx_handle_getpeername(MX_SOCKET_HANDLE* handle, u32* ip, u16* port);
// Bytes sent, or minus errno when nothing was sent (never a signal for a gone peer).
int mx_handle_send(MX_SOCKET_HANDLE* handle, const char* data, u32 length);
// Bytes received, 0 when the peer closed, or minus errno.
int mx_handle_recv(MX_SOCKET_HANDLE* handle, char* buffer, u32 length);
// Datagrams.
int mx_handle_sendto(MX_SOCKET_HANDLE* handle, const char* data, u32 length, u32 ip, u16 port);
int mx_handle_recvfrom(MX_SOCKET_HANDLE* handle, char* buffer, u32 length, u32* ip, u16* port);

// ---- fixed queue ----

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
