// Connection record, send queue and receive buffer, and the read, write and release steps that the
// reactor's event pass runs.

#include "manager/core/mx_connection.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "manager/core/mx_reactor.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace {

int enter_error(MX_CONNECTION* connection, int error);
int enter_closing(MX_CONNECTION* connection);
int receive_and_frame(MX_CONNECTION* connection);
int deliver(MX_CONNECTION* connection, const char* message, u32 length);
int send_head_entry(MX_CONNECTION* connection);
bool queue_empty(const MX_CONNECTION* connection);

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

// ---- sending and closing ----

int mx_reactor_send_msg(MX_CONNECTION* connection, const char* data, u32 length, u32 send_flags) {
    const int queued = mx_socket_send(connection, data, length, send_flags);
    if (queued < 0 || connection->reactor == nullptr) return queued;
    const int ret = mx_selector_mod(connection->reactor->selector, connection->handle,
                                    MX_SELECT_READ | MX_SELECT_WRITE, connection->slot);
    return ret != SUCCESS ? ret : queued;
}

int mx_socket_send(MX_CONNECTION* connection, const char* data, u32 length, u32 send_flags) {
    const bool handed_over = (send_flags & MX_SEND_HAND_OVER) != 0;
    char* buffer = nullptr;
    u32 size = length;
    if (connection->codec.encode != nullptr) {
        const int encoded = connection->codec.encode(data, length, &buffer, send_flags);
        if (encoded < 0) return encoded;
        if (handed_over) mx_free_wrap(const_cast<char*>(data));
        size = static_cast<u32>(encoded);
    } else if (handed_over) {
        buffer = const_cast<char*>(data);
    } else if (length > 0) {
        buffer = static_cast<char*>(mx_malloc_wrap(length));
        if (buffer == nullptr) return MX_ERR_NO_MEMORY;
        memcpy(buffer, data, length);
    }
    const MX_SEND_ENTRY entry{size, size, buffer};
    if (connection->send_queue == nullptr || mx_fixed_queue_in(connection->send_queue, &entry) != SUCCESS) {
        mx_free_wrap(buffer);
        return MX_ERR_SEND_QUEUE_FULL;
    }
    return static_cast<int>(size);
}

int mx_reactor_close_conn(MX_CONNECTION* connection) {
    return mx_close_socket(connection);
}

int mx_close_socket(MX_CONNECTION* connection) {
    connection->state = MX_CONN_CLOSING;
    if (connection->reactor == nullptr) return _mx_do_close_socket(connection);
    connection->reactor->closing_pending = 1;
    return SUCCESS;
}

int mx_is_connected(const MX_CONNECTION* connection) {
    return connection->state == MX_CONN_CONNECTED || connection->state == MX_CONN_TRANSFERRING ? 1 : 0;
}

// ---- event steps ----

int mx_socket_on_readable(MX_CONNECTION* connection) {
    switch (connection->state) {
    case MX_CONN_CONNECTED:
        connection->state = MX_CONN_TRANSFERRING;
        return receive_and_frame(connection);
    case MX_CONN_TRANSFERRING:
        return receive_and_frame(connection);
    case MX_CONN_ERROR:
        return connection->last_error;
    case MX_CONN_CLOSING:
        return _mx_do_close_socket(connection);
    default:  // new, connecting; listening ones accept through the acceptor
        return SUCCESS;
    }
}

int mx_socket_on_writable(MX_CONNECTION* connection) {
    switch (connection->state) {
    case MX_CONN_CONNECTING: {
        int ret = mx_handle_getsockerr(connection->handle);
        if (ret != SUCCESS) return enter_error(connection, ret);
        mx_handle_getpeername(connection->handle, &connection->peer_ip, &connection->peer_port);
        connection->state = MX_CONN_CONNECTED;
        if (connection->handlers.connected != nullptr) connection->handlers.connected(connection);
        return SUCCESS;
    }
    case MX_CONN_CONNECTED:
        connection->state = MX_CONN_TRANSFERRING;
        [[fallthrough]];
    case MX_CONN_TRANSFERRING: {
        const int sent = send_head_entry(connection);
        if (sent < 0 && sent != -EAGAIN) return enter_error(connection, sent);
        if (queue_empty(connection) && connection->reactor != nullptr) {
            mx_selector_mod(connection->reactor->selector, connection->handle, MX_SELECT_READ, connection->slot);
        }
        return SUCCESS;
    }
    case MX_CONN_ERROR:
        return connection->last_error;
    case MX_CONN_CLOSING: {
        if (queue_empty(connection)) return _mx_do_close_socket(connection);
        const int sent = send_head_entry(connection);
        if (sent < 0 && sent != -EAGAIN) return _mx_do_close_socket(connection);
        return SUCCESS;
    }
    default:
        return SUCCESS;
    }
}

int mx_socket_handle_closing_sock_without_event(MX_CONNECTION* connection) {
    return _mx_do_close_socket(connection);
}

int mx_socket_on_error(MX_CONNECTION* connection, int error) {
    if (connection->state == MX_CONN_CLOSING) return _mx_do_close_socket(connection);
    return enter_error(connection, error);
}

int _mx_do_close_socket(MX_CONNECTION* connection) {
    if (connection->handlers.close != nullptr) connection->handlers.close(connection);
    if (connection->send_queue != nullptr) {
        while (auto* entry = static_cast<MX_SEND_ENTRY*>(mx_fixed_queue_out(connection->send_queue))) {
            mx_free_wrap(entry->data);
        }
        mx_fixed_queue_destory(connection->send_queue);
        connection->send_queue = nullptr;
    }
    mx_socket_buf_finalize(&connection->recv_buffer);
    if (connection->reactor != nullptr) mx_reactor_deregister(connection->reactor, connection);
    if (connection->handle != nullptr) mx_close_handle(connection->handle);
    mx_free_wrap(connection);
    return SUCCESS;
}

// ---- receive buffer ----

int mx_socket_buf_init(MX_RECV_BUFFER* buffer, u32 size) {
    buffer->used = 0;
    buffer->capacity = 0;
    buffer->data = static_cast<char*>(mx_malloc_wrap(size));
    if (buffer->data == nullptr && size > 0) return MX_ERR_NO_MEMORY;
    buffer->capacity = size;
    return SUCCESS;
}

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
    mx_free_wrap(buffer->data);
    *buffer = MX_RECV_BUFFER{0, 0, nullptr};
    return SUCCESS;
}

// ---- socket handles ----

MX_SOCKET_HANDLE* mx_create_sock_handle(int type) {
    if (type != MX_SOCKET_TCP && type != MX_SOCKET_UDP) return nullptr;
    const int kind = type == MX_SOCKET_TCP ? SOCK_STREAM : SOCK_DGRAM;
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
    const int ret = handle->fd >= 0 && close(handle->fd) != 0 ? -errno : SUCCESS;
    mx_free_wrap(handle);
    return ret;
}

int mx_handle_set_nonblocking(MX_SOCKET_HANDLE* handle) {
    const int flags = fcntl(handle->fd, F_GETFL);
    if (flags < 0 || fcntl(handle->fd, F_SETFL, flags | O_NONBLOCK) < 0) return -errno;
    return SUCCESS;
}

int mx_handle_getsockerr(MX_SOCKET_HANDLE* handle) {
    int error = 0;
    socklen_t size = sizeof(error);
    if (getsockopt(handle->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -errno;
    return -error;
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

int mx_handle_send(MX_SOCKET_HANDLE* handle, const char* data, u32 length) {
    return retry_interrupted([&] { return send(handle->fd, data, length, MSG_NOSIGNAL); });
}

int mx_handle_recv(MX_SOCKET_HANDLE* handle, char* buffer, u32 length) {
    return retry_interrupted([&] { return recv(handle->fd, buffer, length, 0); });
}

// ---- fixed queue ----

MX_FIXED_QUEUE* mx_fixed_queue_create(u32 entry_size, u32 capacity) {
    auto* queue = static_cast<MX_FIXED_QUEUE*>(mx_malloc_wrap(sizeof(MX_FIXED_QUEUE)));
    if (queue == nullptr) return nullptr;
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

void mx_fixed_queue_destory(MX_FIXED_QUEUE* queue) {
    if (queue == nullptr) return;
    mx_free_wrap(queue->entries);
    mx_free_wrap(queue);
}

int mx_fixed_queue_in(MX_FIXED_QUEUE* queue, const void* entry) {
    if (mx_fixed_queue_isfull(queue)) return MX_ERR_SEND_QUEUE_FULL;
    memcpy(queue->entries + queue->tail * queue->entry_size, entry, queue->entry_size);
    queue->tail = (queue->tail + 1) % (queue->capacity + 1);
    return SUCCESS;
}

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

int enter_error(MX_CONNECTION* connection, int error) {
    connection->state = MX_CONN_ERROR;
    connection->last_error = error;
    if (connection->handlers.error != nullptr) connection->handlers.error(connection, error);
    return error;
}

// The peer closed: a registered connection is released by the reactor's next pass.
int enter_closing(MX_CONNECTION* connection) {
    connection->state = MX_CONN_CLOSING;
    if (connection->reactor == nullptr) return _mx_do_close_socket(connection);
    connection->reactor->closing_pending = 1;
    return SUCCESS;
}

int receive_and_frame(MX_CONNECTION* connection) {
    MX_RECV_BUFFER* buffer = &connection->recv_buffer;
    const int got = mx_handle_recv(connection->handle, buffer->data + buffer->used, buffer->capacity - buffer->used);
    if (got == -EAGAIN) return SUCCESS;  // woken without data
    if (got < 0) return enter_error(connection, got);
    if (got == 0) return enter_closing(connection);
    buffer->used += static_cast<u32>(got);

    u32 needed = 0;
    while (buffer->used > 0 && connection->state == MX_CONN_TRANSFERRING) {
        const int length = connection->codec.validator != nullptr
                               ? connection->codec.validator(buffer->data, buffer->used)
                               : static_cast<int>(buffer->used);
        if (length <= 0) return enter_error(connection, length < 0 ? length : MX_ERR_FRAMING);
        if (static_cast<u32>(length) > buffer->used) {
            needed = static_cast<u32>(length);
            break;
        }
        const int ret = deliver(connection, buffer->data, static_cast<u32>(length));
        if (ret < 0) return ret;
        buffer->used -= static_cast<u32>(length);
        memmove(buffer->data, buffer->data + length, buffer->used);
    }
    // A handler may have closed the connection meanwhile.
    if (connection->state == MX_CONN_CLOSING) {
        return queue_empty(connection) ? _mx_do_close_socket(connection) : SUCCESS;
    }
    if (connection->state == MX_CONN_TRANSFERRING && needed > buffer->capacity) {
        if (mx_socket_buf_resize(buffer, needed) != SUCCESS) return enter_error(connection, MX_ERR_NO_MEMORY);
    }
    return SUCCESS;
}

int deliver(MX_CONNECTION* connection, const char* message, u32 length) {
    if (connection->codec.decode == nullptr) {
        connection->handlers.message(connection, message, length);
        return SUCCESS;
    }
    char* decoded = nullptr;
    const int size = connection->codec.decode(message, length, &decoded);
    if (size < 0) return enter_error(connection, size);
    connection->handlers.message(connection, decoded, static_cast<u32>(size));
    mx_free_wrap(decoded);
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
        memmove(entry->data, entry->data + count, entry->remaining - count);
        entry->remaining -= count;
        return sent;
    }
    mx_free_wrap(entry->data);
    mx_fixed_queue_out(connection->send_queue);
    return sent;
}

bool queue_empty(const MX_CONNECTION* connection) {
    return connection->send_queue == nullptr || mx_fixed_queue_isempty(connection->send_queue);
}

}  // namespace
