// Connection toolkit: creation of connectors, listeners and accepted connections, queueing, the
// read, write and release steps that the reactor's event pass runs, the socket-handle wrappers and
// the fixed queue.

#include "manager/core/mx_connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "manager/core/mx_clock.h"
#include "manager/core/mx_reactor.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

// Below the header cap of the HTTP framing no HTTP message could be framed at all.
constexpr u32 kSmallestMessageCap = 16 * 1024;
constexpr u32 kAddressTextSize = INET_ADDRSTRLEN;

MX_CONNECTION* new_record(MX_SOCKET_HANDLE* handle, int type);
MX_CONNECTION* socket_with_tables(int type, const MX_CODEC_TABLE* codec, const MX_HANDLER_TABLE* handlers);
MX_CONNECTION* fail_creation(MX_REACTOR* reactor, MX_CONNECTION* connection, int error);
int make_queue_and_buffer(MX_CONNECTION* connection);
int update_interest(MX_CONNECTION* connection);
int enter_error(MX_CONNECTION* connection, int error);
int accept_one(MX_CONNECTION* listener);
int receive_and_frame(MX_CONNECTION* connection);
int peer_closed(MX_CONNECTION* connection);
int frame_received(MX_CONNECTION* connection);
int make_room(MX_CONNECTION* connection, int needed);
int deliver(MX_CONNECTION* connection, const char* message, u32 length);
int discard_incoming(MX_CONNECTION* connection);
int send_head_entry(MX_CONNECTION* connection);
void start_drain_clock(MX_CONNECTION* connection);
bool drain_over(const MX_CONNECTION* connection);
bool queue_empty(const MX_CONNECTION* connection);
u32 message_cap(const MX_CONNECTION* connection);
bool parse_ipv4(const char* text, u32* address);

// Turns the -1 and errno convention of a system call into one value: the count or descriptor when
// 0 or more, else minus errno. A signal only causes another try, so callers see -EAGAIN and real
// errors but not -EINTR.
template <typename Call>
int retry_interrupted(Call call) {
    for (;;) {
        const ssize_t ret = call();
        if (ret >= 0) return static_cast<int>(ret);
        if (errno != EINTR) return -errno;
    }
}

}  // namespace

// ---- memory ----

void* mx_malloc_wrap(u32 size) {
    void* block = nullptr;
    if (yb_malloc(size, &block) != SUCCESS) return nullptr;
    return block;
}

void mx_free_wrap(void* block) {
    if (block != nullptr) yb_free(block);
}

// ---- creation ----

MX_CONNECTION* mx_reactor_add_connector(MX_REACTOR* reactor, int type, const char* ip, u16 port,
                                        const MX_CODEC_TABLE* codec, const MX_HANDLER_TABLE* handlers) {
    // The codec and handler tables are copied into the record before anything can fail or any
    // event can arrive.
    MX_CONNECTION* connection = socket_with_tables(type, codec, handlers);
    if (connection == nullptr) return nullptr;
    // The queue comes before the connect, so the owner may queue messages while the connect is
    // still pending; the write step sends them once the connection is up.
    int ret = make_queue_and_buffer(connection);
    if (ret == SUCCESS) ret = mx_socket_connect(connection, ip, port);
    if (ret == SUCCESS) ret = mx_reactor_register(reactor, connection);
    // The handlers are already in place here, so the owner's close handler runs inside this call
    // although the caller only gets null. The reason is left in reactor->last_error.
    if (ret != SUCCESS) return fail_creation(reactor, connection, ret);
    return connection;
}

MX_CONNECTION* mx_reactor_add_acceptor(MX_REACTOR* reactor, int type, const char* ip, u16 port,
                                       const MX_CODEC_TABLE* codec, const MX_HANDLER_TABLE* handlers) {
    // A listener gets no send queue and no receive buffer: its readable events go to accept_one,
    // and a send on it answers MX_ERR_SEND_QUEUE_FULL.
    MX_CONNECTION* connection = socket_with_tables(type, codec, handlers);
    if (connection == nullptr) return nullptr;
    int ret = mx_socket_bind(connection, ip, port);
    if (ret == SUCCESS) ret = mx_socket_listen(connection, MX_LISTEN_BACKLOG);
    if (ret == SUCCESS) ret = mx_reactor_register(reactor, connection);
    if (ret != SUCCESS) return fail_creation(reactor, connection, ret);
    return connection;
}

// Raises small caps to 16 KiB, so 1000 becomes 16384, and so does 0. A listener's cap is copied to
// each connection at its accept, so a change reaches later connections but not those already
// accepted.
int mx_connection_set_max_message(MX_CONNECTION* connection, u32 bytes) {
    if (connection == nullptr) return ERR_INVALID_ARGUMENT;
    connection->max_message = bytes < kSmallestMessageCap ? kSmallestMessageCap : bytes;
    return SUCCESS;
}

// Asks the kernel rather than the record, which gives the real port of a listener bound to port 0.
// Host byte order; 0 for a null or handle-less connection or a failed query.
u16 mx_connection_local_port(const MX_CONNECTION* connection) {
    if (connection == nullptr || connection->handle == nullptr) return 0;
    struct sockaddr_in local;
    socklen_t size = sizeof(local);
    memset(&local, 0, sizeof(local));
    if (getsockname(connection->handle->fd, reinterpret_cast<struct sockaddr*>(&local), &size) != 0) return 0;
    return ntohs(local.sin_port);
}

// ---- sending and closing ----

int mx_reactor_send_msg(MX_CONNECTION* connection, const char* data, u32 length, u32 send_flags) {
    // Only queues the message; the bytes leave in the write step. The interest must be renewed
    // afterwards, because with an empty queue the selector waits for reading alone. If that
    // renewal fails, its error is returned while the entry stays queued.
    const int queued = mx_socket_send(connection, data, length, send_flags);
    if (queued < 0) return queued;
    const int ret = update_interest(connection);
    return ret != SUCCESS ? ret : queued;
}

// Encodes or copies the message into a buffer owned by the queue and returns the queued size,
// which is the encoded size and may differ from length. With MX_SEND_HAND_OVER the data must come
// from mx_malloc_wrap and belongs to this call whatever the result: it is freed or queued, and the
// caller must not touch it again.
int mx_socket_send(MX_CONNECTION* connection, const char* data, u32 length, u32 send_flags) {
    const bool handed_over = (send_flags & MX_SEND_HAND_OVER) != 0;
    char* buffer = nullptr;
    u32 size = length;
    if (connection->codec.encode != nullptr) {
        const int encoded = connection->codec.encode(data, length, &buffer, send_flags);
        // The caller gave its buffer away whatever the encoder makes of it.
        if (handed_over) mx_free_wrap(const_cast<char*>(data));
        if (encoded < 0) return encoded;
        size = static_cast<u32>(encoded);
    } else if (handed_over) {
        buffer = const_cast<char*>(data);
    } else if (length > 0) {
        // The caller keeps its own data, so the queue needs a copy that lives until the last byte
        // is sent. A length of 0 skips this and queues an entry without a buffer.
        buffer = static_cast<char*>(mx_malloc_wrap(length));
        if (buffer == nullptr) return MX_ERR_NO_MEMORY;
        memcpy(buffer, data, length);
    }
    // Both counts start at the full size; send_head_entry lowers remaining as parts of the entry
    // go out.
    const MX_SEND_ENTRY entry{size, size, buffer};
    // A missing queue is answered like a full one. The buffer did not get into the queue, so it
    // has to be freed here.
    if (connection->send_queue == nullptr || mx_fixed_queue_in(connection->send_queue, &entry) != SUCCESS) {
        mx_free_wrap(buffer);
        return MX_ERR_SEND_QUEUE_FULL;
    }
    return static_cast<int>(size);
}

int mx_reactor_close_conn(MX_CONNECTION* connection) {
    return mx_close_socket(connection);
}

// Starts an orderly close: queued messages may still go out until the drain deadline. On a reactor
// the record outlives this call and is released by a later event step; without one it is released
// here, so the caller must not use it afterwards unless it is inside a handler called by the
// framing.
int mx_close_socket(MX_CONNECTION* connection) {
    // A repeated close keeps the first deadline; restarting the clock each time could hold the
    // connection open without end.
    if (connection->state != MX_CONN_CLOSING) {
        connection->state = MX_CONN_CLOSING;
        start_drain_clock(connection);
    }
    if (connection->reactor == nullptr) {
        // Inside the handlers the framing still holds the record; it releases it when done.
        if ((connection->flags & MX_CONN_FLAG_FRAMING) != 0) return SUCCESS;
        return _mx_do_close_socket(connection);
    }
    connection->reactor->closing_pending = 1;
    update_interest(connection);
    return SUCCESS;
}

// A closing connection answers 0 even while its queued messages are still going out, and so does
// one whose connect has not been confirmed.
int mx_is_connected(const MX_CONNECTION* connection) {
    return connection->state == MX_CONN_CONNECTED || connection->state == MX_CONN_TRANSFERRING ? 1 : 0;
}

// ---- event steps ----

int mx_socket_on_readable(MX_CONNECTION* connection) {
    switch (connection->state) {
    case MX_CONN_LISTENING:
        return accept_one(connection);
    case MX_CONN_CONNECTED:
        // The state has to change before the framing runs: frame_received takes messages out of
        // the buffer only while transferring or closing.
        connection->state = MX_CONN_TRANSFERRING;
        return receive_and_frame(connection);
    case MX_CONN_TRANSFERRING:
        return receive_and_frame(connection);
    case MX_CONN_ERROR:
        // Nothing is read after an error; the stored error is repeated until the owner closes the
        // connection.
        return connection->last_error;
    case MX_CONN_CLOSING:
        return discard_incoming(connection);
    default:  // new; a connect's outcome is found by the write step
        return SUCCESS;
    }
}

int mx_socket_on_writable(MX_CONNECTION* connection) {
    switch (connection->state) {
    case MX_CONN_CONNECTING: {
        // A non-blocking connect reports its end by making the socket writable, for success and
        // failure alike. SO_ERROR tells the two apart.
        const int ret = mx_handle_getsockerr(connection->handle);
        if (ret != SUCCESS) return enter_error(connection, ret);
        mx_handle_getpeername(connection->handle, &connection->peer_ip, &connection->peer_port);
        // Set before the handler runs, so that mx_is_connected already answers 1 inside it. The
        // record is not touched after the handler, which may have closed it.
        connection->state = MX_CONN_CONNECTED;
        if (connection->handlers.connected != nullptr) connection->handlers.connected(connection);
        return SUCCESS;
    }
    case MX_CONN_CONNECTED:
        connection->state = MX_CONN_TRANSFERRING;
        [[fallthrough]];
    case MX_CONN_TRANSFERRING: {
        // One send per writable event, of the head entry only. -EAGAIN means the socket buffer is
        // full and leaves the entry for the next event; any other failure puts the connection into
        // the error state.
        const int sent = send_head_entry(connection);
        if (sent < 0 && sent != -EAGAIN) return enter_error(connection, sent);
        // With nothing left to send, the selector goes back to waiting for reading only.
        if (queue_empty(connection)) update_interest(connection);
        return SUCCESS;
    }
    case MX_CONN_ERROR:
        return connection->last_error;
    case MX_CONN_CLOSING: {
        // Messages still queued when the deadline has passed are dropped with the record.
        if (queue_empty(connection) || drain_over(connection)) return _mx_do_close_socket(connection);
        const int sent = send_head_entry(connection);
        // A send failure while closing releases the record at once instead of entering the error
        // state, since the owner has already given the connection up. SUCCESS is returned whether
        // the record was released or not, so the result does not tell if it still exists.
        if ((sent < 0 && sent != -EAGAIN) || queue_empty(connection)) return _mx_do_close_socket(connection);
        return SUCCESS;
    }
    default:
        return SUCCESS;
    }
}

// Releases a closing connection that needs no further event: one with an empty queue, or one whose
// peer stopped taking data and whose deadline has passed. 1 means the record is freed and the
// pointer must be dropped; 0 means it was left alone.
int mx_socket_handle_closing_sock_without_event(MX_CONNECTION* connection) {
    if (connection->state != MX_CONN_CLOSING) return 0;
    if (!queue_empty(connection) && !drain_over(connection)) return 0;
    _mx_do_close_socket(connection);
    return 1;
}

// A connection that is already closing has no use for the error state and is released; any other
// keeps its record, with the error stored, until its owner closes it.
int mx_socket_on_error(MX_CONNECTION* connection, int error) {
    if (connection->state == MX_CONN_CLOSING) return _mx_do_close_socket(connection);
    return enter_error(connection, error);
}

// The one place where a record is freed. It copes with half-built records (no queue, no buffer, no
// reactor), which is why the creation functions use it on failure.
int _mx_do_close_socket(MX_CONNECTION* connection) {
    // Called first, while the socket, queue and peer address are all still there for the owner to
    // look at.
    if (connection->handlers.close != nullptr) connection->handlers.close(connection);
    if (connection->send_queue != nullptr) {
        // Each entry owns its data, which destroying the queue would not free. The entry itself
        // lies inside the queue's storage, so only its data is freed.
        while (auto* entry = static_cast<MX_SEND_ENTRY*>(mx_fixed_queue_out(connection->send_queue))) {
            mx_free_wrap(entry->data);
        }
        mx_fixed_queue_destory(connection->send_queue);
        connection->send_queue = nullptr;
    }
    mx_socket_buf_finalize(&connection->recv_buffer);
    // Must come before the handle is closed: a closed descriptor number can be given out again at
    // once, and the reactor would then hold an entry for a foreign socket.
    if (connection->reactor != nullptr) mx_reactor_deregister(connection->reactor, connection);
    if (connection->handle != nullptr) mx_close_handle(connection->handle);
    mx_free_wrap(connection);
    return SUCCESS;
}

// ---- building blocks ----

MX_CONNECTION* mx_create_socket(int type) {
    MX_SOCKET_HANDLE* handle = mx_create_sock_handle(type);
    if (handle == nullptr) return nullptr;
    // The event steps rely on -EAGAIN instead of waiting, so a socket that would block the thread
    // is of no use and is closed again.
    if (mx_handle_set_nonblocking(handle) != SUCCESS) {
        mx_close_handle(handle);
        return nullptr;
    }
    // The result is ignored: without the option small messages may be delayed, but the connection
    // works.
    if (type == MX_SOCKET_TCP) mx_handle_settcpnodelay(handle);
    MX_CONNECTION* connection = new_record(handle, type);
    if (connection == nullptr) mx_close_handle(handle);
    return connection;
}

// Wraps a descriptor that is already connected. It takes the descriptor over in every case: each
// failure path closes it. The record belongs to no reactor yet, the connected handler is not
// called, and the descriptor's blocking mode stays as the caller set it.
MX_CONNECTION* mx_connection_over_fd(int fd, int type, const MX_CODEC_TABLE* codec, const MX_HANDLER_TABLE* handlers) {
    auto* handle = static_cast<MX_SOCKET_HANDLE*>(mx_malloc_wrap(sizeof(MX_SOCKET_HANDLE)));
    if (handle == nullptr) {
        close(fd);
        return nullptr;
    }
    *handle = MX_SOCKET_HANDLE{-1, type, fd};
    MX_CONNECTION* connection = new_record(handle, type);
    if (connection == nullptr) {
        mx_close_handle(handle);
        return nullptr;
    }
    connection->state = MX_CONN_CONNECTED;
    if (codec != nullptr) connection->codec = *codec;
    if (handlers != nullptr) connection->handlers = *handlers;
    if (make_queue_and_buffer(connection) != SUCCESS) {
        // The tables are already copied, so the owner's close handler runs here too.
        _mx_do_close_socket(connection);
        return nullptr;
    }
    return connection;
}

// Takes a numeric IPv4 address only; a host name has to go through mx_resolve_ipv4 first. The port
// is given in host byte order.
int mx_socket_connect(MX_CONNECTION* connection, const char* ip, u16 port) {
    u32 address = 0;
    if (!parse_ipv4(ip, &address)) return MX_ERR_CONNECT_ADDRESS;
    const int ret = mx_handle_connect(connection->handle, address, htons(port));
    // A connect that succeeds at once is treated like a pending one. Both become connected in the
    // write step, so the owner's connected handler is called from one place.
    if (ret != SUCCESS && ret != -EINPROGRESS) return ret;
    connection->state = MX_CONN_CONNECTING;
    return SUCCESS;
}

int mx_socket_bind(MX_CONNECTION* connection, const char* ip, u16 port) {
    u32 address = 0;
    if (!parse_ipv4(ip, &address)) return MX_ERR_BIND_ADDRESS;
    // Has to be set before the bind to have an effect. It lets a restarted listener take its port
    // while old connections on it are still in TIME_WAIT.
    const int ret = mx_handle_set_reuseaddr(connection->handle);
    if (ret != SUCCESS) {
        connection->state = MX_CONN_ERROR;
        connection->last_error = ret;
        return ret;
    }
    return mx_handle_bind(connection->handle, address, htons(port));
}

int mx_socket_listen(MX_CONNECTION* connection, int backlog) {
    const int ret = mx_handle_listen(connection->handle, backlog);
    if (ret != SUCCESS) {
        connection->state = MX_CONN_ERROR;
        connection->last_error = ret;
        return ret;
    }
    connection->state = MX_CONN_LISTENING;
    return SUCCESS;
}

// ---- receive buffer ----

int mx_socket_buf_init(MX_RECV_BUFFER* buffer, u32 size) {
    // The capacity is set last, so a failed allocation leaves an empty buffer (no data, capacity
    // 0) that mx_socket_buf_finalize accepts.
    buffer->used = 0;
    buffer->capacity = 0;
    buffer->data = static_cast<char*>(mx_malloc_wrap(size));
    if (buffer->data == nullptr && size > 0) return MX_ERR_NO_MEMORY;
    buffer->capacity = size;
    return SUCCESS;
}

// Moves the contents into a new block. The new one is allocated before the old one is freed, so on
// failure the buffer is unchanged. Shrinking cuts the contents: with 100 bytes used, a size of 60
// keeps the first 60.
int mx_socket_buf_resize(MX_RECV_BUFFER* buffer, u32 size) {
    auto* data = static_cast<char*>(mx_malloc_wrap(size));
    if (data == nullptr && size > 0) return MX_ERR_NO_MEMORY;
    const u32 keep = buffer->used < size ? buffer->used : size;
    if (keep > 0) memcpy(data, buffer->data, keep);
    mx_free_wrap(buffer->data);
    buffer->data = data;
    buffer->capacity = size;
    buffer->used = keep;
    return SUCCESS;
}

int mx_socket_buf_finalize(MX_RECV_BUFFER* buffer) {
    // Leaves capacity 0 behind, which the closing steps read as having nowhere to receive into.
    // Calling it again is harmless.
    mx_free_wrap(buffer->data);
    *buffer = MX_RECV_BUFFER{0, 0, nullptr};
    return SUCCESS;
}

// ---- names ----

int mx_resolve_ipv4(const char* host, char* out, u32 size) {
    // Blocks while the name is looked up. Only the first IPv4 address found is written, as text.
    if (host == nullptr || host[0] == '\0' || out == nullptr || size < kAddressTextSize) return ERR_INVALID_ARGUMENT;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    // Without a socket type the resolver lists the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    const int ret = getaddrinfo(host, nullptr, &hints, &found);
    // This is one of getaddrinfo's own error codes, not minus errno; do not compare it with errno
    // values.
    if (ret != 0) return ret;
    const auto* address = reinterpret_cast<const struct sockaddr_in*>(found->ai_addr);
    const bool written = inet_ntop(AF_INET, &address->sin_addr, out, size) != nullptr;
    freeaddrinfo(found);
    return written ? SUCCESS : ERR_INVALID_ARGUMENT;
}

// ---- socket handles ----

MX_SOCKET_HANDLE* mx_create_sock_handle(int type) {
    if (type != MX_SOCKET_TCP && type != MX_SOCKET_UDP) return nullptr;
    const int kind = type == MX_SOCKET_TCP ? SOCK_STREAM : SOCK_DGRAM;
    // SOCK_CLOEXEC keeps the descriptor out of programs started by this process.
    const int fd = socket(AF_INET, kind | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    auto* handle = static_cast<MX_SOCKET_HANDLE*>(mx_malloc_wrap(sizeof(MX_SOCKET_HANDLE)));
    if (handle == nullptr) {
        close(fd);
        return nullptr;
    }
    *handle = MX_SOCKET_HANDLE{-1, type, fd};
    return handle;
}

int mx_close_handle(MX_SOCKET_HANDLE* handle) {
    if (handle == nullptr) return SUCCESS;
    // errno is read before the free, which might change it. A failed close is not tried again:
    // Linux has released the descriptor by then, and the number may already belong to another
    // thread's file.
    const int ret = handle->fd >= 0 && close(handle->fd) != 0 ? -errno : SUCCESS;
    mx_free_wrap(handle);
    return ret;
}

int mx_handle_set_nonblocking(MX_SOCKET_HANDLE* handle) {
    // The present flags are read first because F_SETFL replaces the whole set.
    const int flags = fcntl(handle->fd, F_GETFL);
    if (flags < 0 || fcntl(handle->fd, F_SETFL, flags | O_NONBLOCK) < 0) return -errno;
    return SUCCESS;
}

int mx_handle_settcpnodelay(MX_SOCKET_HANDLE* handle) {
    const int on = 1;
    return setsockopt(handle->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0 ? -errno : SUCCESS;
}

int mx_handle_set_reuseaddr(MX_SOCKET_HANDLE* handle) {
    const int on = 1;
    return setsockopt(handle->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ? -errno : SUCCESS;
}

// The socket's pending error as minus errno, SUCCESS when there is none. Reading SO_ERROR also
// clears it, so a second call no longer reports the same failure.
int mx_handle_getsockerr(MX_SOCKET_HANDLE* handle) {
    int error = 0;
    socklen_t size = sizeof(error);
    if (getsockopt(handle->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -errno;
    return -error;
}

namespace {

// Both arguments are already in network byte order and are stored as they are; callers with a
// host-order port convert it with htons first.
struct sockaddr_in socket_address(u32 ip, u16 port) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ip;
    address.sin_port = port;
    return address;
}

}  // namespace

int mx_handle_connect(MX_SOCKET_HANDLE* handle, u32 ip, u16 port) {
    const struct sockaddr_in to = socket_address(ip, port);
    // An interrupted connect goes on in the background; calling it again would answer EALREADY.
    if (connect(handle->fd, reinterpret_cast<const struct sockaddr*>(&to), sizeof(to)) == 0) return SUCCESS;
    return errno == EINTR ? -EINPROGRESS : -errno;
}

int mx_handle_bind(MX_SOCKET_HANDLE* handle, u32 ip, u16 port) {
    const struct sockaddr_in at = socket_address(ip, port);
    return bind(handle->fd, reinterpret_cast<const struct sockaddr*>(&at), sizeof(at)) != 0 ? -errno : SUCCESS;
}

int mx_handle_listen(MX_SOCKET_HANDLE* handle, int backlog) {
    return listen(handle->fd, backlog) != 0 ? -errno : SUCCESS;
}

// Null on failure with the reason in *error, which is left untouched on success. The peer's
// address and port come back in network byte order.
MX_SOCKET_HANDLE* mx_handle_accept(MX_SOCKET_HANDLE* handle, u32* ip, u16* port, int* error) {
    struct sockaddr_in peer;
    socklen_t size = sizeof(peer);
    memset(&peer, 0, sizeof(peer));
    const int fd = retry_interrupted([&] {
        // Each accept4 overwrites the size, so it is set again for every try. The accepted socket
        // does not inherit the listener's non-blocking mode on Linux, hence the flag in the call.
        size = sizeof(peer);
        return accept4(handle->fd, reinterpret_cast<struct sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    });
    if (fd < 0) {
        if (error != nullptr) *error = fd;
        return nullptr;
    }
    auto* accepted = static_cast<MX_SOCKET_HANDLE*>(mx_malloc_wrap(sizeof(MX_SOCKET_HANDLE)));
    if (accepted == nullptr) {
        close(fd);
        if (error != nullptr) *error = MX_ERR_NO_MEMORY;
        return nullptr;
    }
    *accepted = MX_SOCKET_HANDLE{-1, MX_SOCKET_TCP, fd};
    if (ip != nullptr) *ip = peer.sin_addr.s_addr;
    if (port != nullptr) *port = peer.sin_port;
    return accepted;
}

int mx_handle_getpeername(MX_SOCKET_HANDLE* handle, u32* ip, u16* port) {
    struct sockaddr_in peer;
    socklen_t size = sizeof(peer);
    memset(&peer, 0, sizeof(peer));
    if (getpeername(handle->fd, reinterpret_cast<struct sockaddr*>(&peer), &size) != 0) return -errno;
    *ip = peer.sin_addr.s_addr;
    *port = peer.sin_port;
    return SUCCESS;
}

// May take fewer bytes than asked; the caller keeps the rest. MSG_NOSIGNAL turns a write to a
// connection the peer has closed into -EPIPE; without it SIGPIPE would end the process by default.
int mx_handle_send(MX_SOCKET_HANDLE* handle, const char* data, u32 length) {
    return retry_interrupted([&] { return send(handle->fd, data, length, MSG_NOSIGNAL); });
}

// On a TCP socket 0 means the peer's end of stream, provided length is not 0.
int mx_handle_recv(MX_SOCKET_HANDLE* handle, char* buffer, u32 length) {
    return retry_interrupted([&] { return recv(handle->fd, buffer, length, 0); });
}

int mx_handle_sendto(MX_SOCKET_HANDLE* handle, const char* data, u32 length, u32 ip, u16 port) {
    const struct sockaddr_in to = socket_address(ip, port);
    return retry_interrupted([&] {
        return sendto(handle->fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const struct sockaddr*>(&to), sizeof(to));
    });
}

// One datagram per call; what does not fit into length is lost. 0 is an empty datagram here, not
// an end of stream, so the sender is filled in for it too.
int mx_handle_recvfrom(MX_SOCKET_HANDLE* handle, char* buffer, u32 length, u32* ip, u16* port) {
    struct sockaddr_in from;
    socklen_t size = sizeof(from);
    memset(&from, 0, sizeof(from));
    const int got = retry_interrupted([&] {
        size = sizeof(from);
        return recvfrom(handle->fd, buffer, length, 0, reinterpret_cast<struct sockaddr*>(&from), &size);
    });
    if (got >= 0) {
        if (ip != nullptr) *ip = from.sin_addr.s_addr;
        if (port != nullptr) *port = from.sin_port;
    }
    return got;
}

// ---- fixed queue ----

MX_FIXED_QUEUE* mx_fixed_queue_create(u32 entry_size, u32 capacity) {
    auto* queue = static_cast<MX_FIXED_QUEUE*>(mx_malloc_wrap(sizeof(MX_FIXED_QUEUE)));
    if (queue == nullptr) return nullptr;
    // One slot more than the capacity stays unused, so that a full ring and an empty one look
    // different. With capacity 3 there are 4 slots: after three entries head is 0 and tail 3, and
    // (3 + 1) % 4 equals head, which means full; head equal to tail means empty.
    queue->entries = static_cast<u8*>(mx_malloc_wrap(entry_size * (capacity + 1)));
    if (queue->entries == nullptr) {
        mx_free_wrap(queue);
        return nullptr;
    }
    queue->entry_size = entry_size;
    queue->capacity = capacity;
    queue->head = 0;
    queue->tail = 0;
    return queue;
}

// Frees the slots only. Whatever the entries point to must be taken out and freed first, as
// _mx_do_close_socket does.
void mx_fixed_queue_destory(MX_FIXED_QUEUE* queue) {
    if (queue == nullptr) return;
    mx_free_wrap(queue->entries);
    mx_free_wrap(queue);
}

// Copies entry_size bytes out of the given entry, so the caller's own may live on the stack.
int mx_fixed_queue_in(MX_FIXED_QUEUE* queue, const void* entry) {
    if (mx_fixed_queue_isfull(queue)) return MX_ERR_SEND_QUEUE_FULL;
    memcpy(queue->entries + queue->tail * queue->entry_size, entry, queue->entry_size);
    queue->tail = (queue->tail + 1) % (queue->capacity + 1);
    return SUCCESS;
}

// Removes the oldest entry and returns a pointer into the ring, not a copy. It stays readable
// until a later mx_fixed_queue_in reuses the slot or the queue is destroyed.
void* mx_fixed_queue_out(MX_FIXED_QUEUE* queue) {
    void* entry = mx_fixed_queue_head(queue);
    if (entry != nullptr) queue->head = (queue->head + 1) % (queue->capacity + 1);
    return entry;
}

void* mx_fixed_queue_head(MX_FIXED_QUEUE* queue) {
    if (mx_fixed_queue_isempty(queue)) return nullptr;
    return queue->entries + queue->head * queue->entry_size;
}

int mx_fixed_queue_isempty(const MX_FIXED_QUEUE* queue) {
    return queue->head == queue->tail ? 1 : 0;
}

int mx_fixed_queue_isfull(const MX_FIXED_QUEUE* queue) {
    return (queue->tail + 1) % (queue->capacity + 1) == queue->head ? 1 : 0;
}

// ---- helpers ----

namespace {

// On failure the handle still belongs to the caller, which must close it; on success the record
// owns it.
MX_CONNECTION* new_record(MX_SOCKET_HANDLE* handle, int type) {
    auto* connection = static_cast<MX_CONNECTION*>(mx_malloc_wrap(sizeof(MX_CONNECTION)));
    if (connection == nullptr) return nullptr;
    *connection = MX_CONNECTION{};
    connection->slot = -1;
    connection->state = MX_CONN_NEW;
    connection->type = type;
    connection->handle = handle;
    return connection;
}

// A missing table leaves its callbacks null. Without a codec, bytes are sent and delivered as they
// are; without a handler, the event passes unreported.
MX_CONNECTION* socket_with_tables(int type, const MX_CODEC_TABLE* codec, const MX_HANDLER_TABLE* handlers) {
    MX_CONNECTION* connection = mx_create_socket(type);
    if (connection == nullptr) return nullptr;
    if (codec != nullptr) connection->codec = *codec;
    if (handlers != nullptr) connection->handlers = *handlers;
    return connection;
}

// The creation functions can only return null, so the error goes to the reactor, where their
// caller finds it.
MX_CONNECTION* fail_creation(MX_REACTOR* reactor, MX_CONNECTION* connection, int error) {
    reactor->last_error = error;
    _mx_do_close_socket(connection);
    return nullptr;
}

// A failure of the second step leaves the queue in the record; callers must then release the
// connection with _mx_do_close_socket, which frees it.
int make_queue_and_buffer(MX_CONNECTION* connection) {
    connection->send_queue = mx_fixed_queue_create(sizeof(MX_SEND_ENTRY), MX_SEND_QUEUE_ENTRIES);
    if (connection->send_queue == nullptr) return MX_ERR_NO_MEMORY;
    return mx_socket_buf_init(&connection->recv_buffer, MX_RECV_BUFFER_START);
}

// What the selector waits for follows from the state: nothing in the error state (a pending end of
// stream or error would wake every wait), no reading once closing has seen the peer's end, writing
// only with something queued (or, when closing, to find out that nothing is).
int update_interest(MX_CONNECTION* connection) {
    if (connection->reactor == nullptr) return SUCCESS;
    // This default holds for new and connecting records: a connect's end shows as writable.
    u16 interest = MX_SELECT_READ | MX_SELECT_WRITE;
    switch (connection->state) {
    case MX_CONN_LISTENING:
        interest = MX_SELECT_READ;
        break;
    case MX_CONN_CONNECTED:
    case MX_CONN_TRANSFERRING:
        interest = queue_empty(connection) ? MX_SELECT_READ : MX_SELECT_READ | MX_SELECT_WRITE;
        break;
    case MX_CONN_ERROR:
        interest = 0;
        break;
    case MX_CONN_CLOSING: {
        // A closing connection without a receive buffer, such as a listener, has nowhere to read
        // into. After the peer's end the socket would stay readable for good, so that is not
        // waited for either.
        const bool reading = (connection->flags & MX_CONN_FLAG_PEER_CLOSED) == 0 && connection->recv_buffer.capacity > 0;
        interest = reading ? MX_SELECT_READ | MX_SELECT_WRITE : MX_SELECT_WRITE;
        break;
    }
    default:
        break;
    }
    return mx_selector_mod(connection->reactor->selector, connection->handle, interest, connection->slot);
}

// State and interest are settled before the handler runs, so the handler may close the connection
// and have its closing state stand. The record may be gone when this returns.
int enter_error(MX_CONNECTION* connection, int error) {
    connection->state = MX_CONN_ERROR;
    connection->last_error = error;
    update_interest(connection);
    if (connection->handlers.error != nullptr) connection->handlers.error(connection, error);
    return error;
}

int accept_failed(MX_CONNECTION* listener, int error) {
    listener->last_error = error;
    if (listener->handlers.error != nullptr) listener->handlers.error(listener, error);
    return error;
}

// One pending connection becomes a connected record on the listener's reactor. A failure costs only
// the new socket: the listener stays in state 1 and its error handler hears of it.
int accept_one(MX_CONNECTION* listener) {
    // Takes one pending connection for each readable event of the listener.
    int error = 0;
    u32 ip = 0;
    u16 port = 0;
    MX_SOCKET_HANDLE* handle = mx_handle_accept(listener->handle, &ip, &port, &error);
    if (handle == nullptr) {
        // Nothing pending after all, or a client that left before it was taken.
        if (error == -EAGAIN || error == -ECONNABORTED) return SUCCESS;
        return accept_failed(listener, error);
    }
    MX_CONNECTION* connection = new_record(handle, listener->type);
    if (connection == nullptr) {
        mx_close_handle(handle);
        return accept_failed(listener, MX_ERR_NO_MEMORY);
    }
    // The new connection starts with the listener's tables and cap as they are now. It gets its
    // own queue and buffer below, which the listener lacks.
    connection->codec = listener->codec;
    connection->handlers = listener->handlers;
    connection->max_message = listener->max_message;
    connection->state = MX_CONN_CONNECTED;
    connection->peer_ip = ip;
    connection->peer_port = port;
    if (connection->type == MX_SOCKET_TCP) mx_handle_settcpnodelay(handle);
    int ret = make_queue_and_buffer(connection);
    if (ret == SUCCESS) ret = mx_reactor_register(listener->reactor, connection);
    if (ret != SUCCESS) {
        connection->handlers.close = nullptr;  // its owner never saw it
        _mx_do_close_socket(connection);
        return accept_failed(listener, ret);
    }
    // The owner's first sight of it: a client that never sends a whole message is only seen here.
    if (connection->handlers.connected != nullptr) connection->handlers.connected(connection);
    return SUCCESS;
}

int receive_and_frame(MX_CONNECTION* connection) {
    MX_RECV_BUFFER* buffer = &connection->recv_buffer;
    // With no room left the receive would be asked for 0 bytes and answer 0, which would be
    // mistaken for the peer's end. make_room normally grows the buffer before it comes to this.
    if (buffer->used >= buffer->capacity) return enter_error(connection, MX_ERR_FRAMING);
    const int got = mx_handle_recv(connection->handle, buffer->data + buffer->used, buffer->capacity - buffer->used);
    if (got == -EAGAIN) return SUCCESS;  // woken without data
    if (got < 0) return enter_error(connection, got);
    if (got == 0) return peer_closed(connection);
    buffer->used += static_cast<u32>(got);
    return frame_received(connection);
}

// End of stream: a message that runs to the close is complete now; anything else left is a cut-off
// message and goes with the connection.
int peer_closed(MX_CONNECTION* connection) {
    MX_RECV_BUFFER* buffer = &connection->recv_buffer;
    // From here on update_interest stops asking for readable events on a closing connection.
    connection->flags |= MX_CONN_FLAG_PEER_CLOSED;
    if (buffer->used > 0 && connection->codec.validator != nullptr &&
        connection->codec.validator(buffer->data, buffer->used) == MX_FRAME_TO_CLOSE) {
        // While the flag is set, a handler that closes a connection without a reactor does not
        // free the record; it is still used below.
        connection->flags |= MX_CONN_FLAG_FRAMING;
        const int ret = deliver(connection, buffer->data, buffer->used);
        connection->flags &= ~static_cast<u32>(MX_CONN_FLAG_FRAMING);
        buffer->used = 0;
        // The message could not be decoded and the owner has not closed the connection: it stays
        // in the error state for the owner to deal with.
        if (ret < 0 && connection->state == MX_CONN_ERROR) return ret;
    }
    // If the handler has already closed the connection, its deadline stands.
    if (connection->state != MX_CONN_CLOSING) {
        connection->state = MX_CONN_CLOSING;
        start_drain_clock(connection);
    }
    // The peer may have ended only its sending side and still be reading, so queued replies get
    // their chance to leave before the release.
    if (connection->reactor == nullptr || queue_empty(connection)) return _mx_do_close_socket(connection);
    connection->reactor->closing_pending = 1;
    update_interest(connection);
    return SUCCESS;
}

// Hands every whole message in the buffer to the owner. Handlers may close the connection meanwhile:
// the messages already received are still delivered (a closing connection may still queue replies),
// and the release comes after the last one.
int frame_received(MX_CONNECTION* connection) {
    MX_RECV_BUFFER* buffer = &connection->recv_buffer;
    int needed = 0;
    int result = SUCCESS;
    connection->flags |= MX_CONN_FLAG_FRAMING;
    // Example: 300 bytes hold a message of 120 and the start of one of 200. The first is delivered
    // and the other 180 bytes move to the front; the validator then asks for 200, more than the
    // 180 present, so the loop stops with needed = 200.
    while (buffer->used > 0 && (connection->state == MX_CONN_TRANSFERRING || connection->state == MX_CONN_CLOSING)) {
        const int length = connection->codec.validator != nullptr ? connection->codec.validator(buffer->data, buffer->used)
                                                                   : static_cast<int>(buffer->used);
        if (length == MX_FRAME_TO_CLOSE || (length > 0 && static_cast<u32>(length) > buffer->used)) {
            needed = length;
            break;
        }
        // A length of 0 counts as a framing error as well: nothing would be taken from the buffer
        // and the loop would not end.
        if (length <= 0) {
            result = enter_error(connection, length < 0 ? length : MX_ERR_FRAMING);
            break;
        }
        // Without a decoder the owner gets a pointer into the receive buffer, which the move below
        // overwrites; it must copy what it wants to keep. A negative result means the decoder
        // failed, not that a handler refused the message.
        result = deliver(connection, buffer->data, static_cast<u32>(length));
        if (result < 0) break;
        buffer->used -= static_cast<u32>(length);
        memmove(buffer->data, buffer->data + length, buffer->used);
    }
    connection->flags &= ~static_cast<u32>(MX_CONN_FLAG_FRAMING);
    if (connection->state == MX_CONN_CLOSING) {
        // The release put off by mx_close_socket during the framing happens here. With replies
        // still queued on a reactor, the record stays for the write step, and an unfinished
        // message in the buffer is given up.
        if (connection->reactor == nullptr || queue_empty(connection)) return _mx_do_close_socket(connection);
        return SUCCESS;
    }
    if (connection->state != MX_CONN_TRANSFERRING) return result;
    return make_room(connection, needed);
}

// Grows the receive buffer for a message that does not fit yet, within the connection's cap. Small
// asks double the buffer, so that a message arriving in small pieces is not copied over and over.
int make_room(MX_CONNECTION* connection, int needed) {
    MX_RECV_BUFFER* buffer = &connection->recv_buffer;
    const u32 cap = message_cap(connection);
    u32 wanted = 0;
    // The length is unknown until the peer closes, so the buffer grows only when it is full. At
    // the cap a full buffer is an error, so such a message must stay below the cap, while one of
    // known length may reach it exactly.
    if (needed == MX_FRAME_TO_CLOSE) {
        if (buffer->used < buffer->capacity) return SUCCESS;
        if (buffer->capacity >= cap) return enter_error(connection, MX_ERR_FRAMING);
        // One byte more is enough to force growth; the doubling below usually decides the real
        // size.
        wanted = buffer->capacity + 1;
    } else if (needed > 0) {
        wanted = static_cast<u32>(needed);
        if (wanted > cap) return enter_error(connection, MX_ERR_FRAMING);
        if (wanted <= buffer->capacity) return SUCCESS;
    } else {
        return SUCCESS;
    }
    // Example with a capacity of 4096 and a large cap: a message of 5000 bytes gives 8192, one of
    // 20000 gives exactly 20000. Doubling stops at the cap, and wanted is within the cap by now.
    u32 target = buffer->capacity * 2 < cap ? buffer->capacity * 2 : cap;
    if (target < wanted) target = wanted;
    if (mx_socket_buf_resize(buffer, target) != SUCCESS) return enter_error(connection, MX_ERR_NO_MEMORY);
    return SUCCESS;
}

// Passes one message to the owner, through the decoder when there is one. A decoder failure puts
// the connection into the error state and is the only negative result.
int deliver(MX_CONNECTION* connection, const char* message, u32 length) {
    if (connection->handlers.message == nullptr) return SUCCESS;  // an owner that expects nothing
    if (connection->codec.decode == nullptr) {
        connection->handlers.message(connection, message, length);
        return SUCCESS;
    }
    char* decoded = nullptr;
    const int size = connection->codec.decode(message, length, &decoded);
    if (size < 0) {
        // A decoder may have allocated its output before it failed.
        mx_free_wrap(decoded);
        return enter_error(connection, size);
    }
    // The decoded block is freed right after the handler returns, so the owner must copy what it
    // needs.
    connection->handlers.message(connection, decoded, static_cast<u32>(size));
    mx_free_wrap(decoded);
    return SUCCESS;
}

// A closing connection reads only to keep the socket's receive queue empty: closing a socket with
// unread data resets the connection, and the peer may lose the reply still in flight.
int discard_incoming(MX_CONNECTION* connection) {
    MX_RECV_BUFFER* buffer = &connection->recv_buffer;
    // A closing listener ends up here, for instance: nothing can be read and nothing is queued.
    if (buffer->capacity == 0) return _mx_do_close_socket(connection);
    // Whatever an unfinished message had left in the buffer is dropped, which makes the whole
    // buffer free for reading.
    buffer->used = 0;
    const int got = mx_handle_recv(connection->handle, buffer->data, buffer->capacity);
    if (got == -EAGAIN || got > 0) return SUCCESS;
    // Either the socket failed, or the peer has ended its stream and no reply is waiting. With
    // replies queued, the peer's end only stops the reading.
    if (got < 0 || queue_empty(connection)) return _mx_do_close_socket(connection);
    connection->flags |= MX_CONN_FLAG_PEER_CLOSED;
    update_interest(connection);
    return SUCCESS;
}

// Sends the head entry's remaining bytes once: the count sent, 0 with an empty queue, or minus
// errno. A whole send frees and removes the entry.
int send_head_entry(MX_CONNECTION* connection) {
    if (queue_empty(connection)) return SUCCESS;
    auto* entry = static_cast<MX_SEND_ENTRY*>(mx_fixed_queue_head(connection->send_queue));
    const int sent = mx_handle_send(connection->handle, entry->data, entry->remaining);
    if (sent < 0) return sent;
    const u32 count = static_cast<u32>(sent);
    if (count < entry->remaining) {
        // Example: of 1000 remaining bytes 600 are sent; the last 400 move to the front and
        // remaining becomes 400, so the next send starts at entry->data again. The two ranges can
        // overlap, hence memmove.
        memmove(entry->data, entry->data + count, entry->remaining - count);
        entry->remaining -= count;
        return sent;
    }
    mx_free_wrap(entry->data);
    // The entry's data is already freed; this only moves the queue's head on. An entry of length 0
    // also gets here, with 0 bytes sent.
    mx_fixed_queue_out(connection->send_queue);
    return sent;
}

void start_drain_clock(MX_CONNECTION* connection) {
    connection->close_deadline = mx_clock_seconds() + MX_CLOSE_DRAIN_SECONDS;
}

bool drain_over(const MX_CONNECTION* connection) {
    // The signed difference stays right when the 32-bit seconds wrap. With a deadline of 3 set
    // shortly before the wrap, a clock of 4294967295 gives -4 (not over) and a clock of 4 gives 1
    // (over). The deadline's own second still counts as draining.
    return static_cast<i32>(mx_clock_seconds() - connection->close_deadline) > 0;
}

bool queue_empty(const MX_CONNECTION* connection) {
    // A connection without a queue, such as a listener, has nothing to drain and counts as empty.
    return connection->send_queue == nullptr || mx_fixed_queue_isempty(connection->send_queue);
}

u32 message_cap(const MX_CONNECTION* connection) {
    // 0 means that no cap was set, since mx_connection_set_max_message stores at least 16 KiB.
    return connection->max_message != 0 ? connection->max_message : static_cast<u32>(MX_MESSAGE_CAP_DEFAULT);
}

bool parse_ipv4(const char* text, u32* address) {
    struct in_addr parsed;
    // inet_pton answers 0 for text that is not a full dotted address, so host names and short
    // forms such as "127.1" are refused. The result is in network byte order, and *address is
    // written on success only.
    if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1) return false;
    *address = parsed.s_addr;
    return true;
}

}  // namespace
