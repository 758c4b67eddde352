// The eMule TCP acceptor: one listening socket, one accept posted at a time. Engine thread only.

#include "engine/emule/emule_acceptor.h"

#include "async/msg.h"
#include "async/socket_proxy.h"
#include "engine/emule/emule_local_peer.h"
#include "engine/emule/emule_pipe_device.h"
#include "engine/emule/emule_setting.h"
#include "engine/emule/emule_socket_device.h"
#include "platform/errors.h"
#include "platform/log.h"

namespace {

// Listens on one TCP port and turns each accepted connection into a pipe device. Creation binds,
// listens and posts the first accept; its completion hands over the connection and posts the next.
// Closing with an accept outstanding takes two steps: the accept is cancelled, and its completion
// closes the socket. The socket and the closing flag are the state these steps share.
constexpr i32 kNoSocket = -1;

// The flag is set while a held socket waits for its cancelled accept; both fields are reset
// together when the socket closes.
struct Acceptor {
    i32 socket = kNoSocket;
    bool closing = false;
};

Acceptor g_acceptor;

SOCKET_PROXY_SOCKET listening() { return static_cast<SOCKET_PROXY_SOCKET>(g_acceptor.socket); }
void close_now();
void take_connection(SOCKET_PROXY_SOCKET accepted);
int on_accept(int result, u32 pending, SOCKET_PROXY_SOCKET accepted, void* user);

}  // namespace

int emule_create_acceptor(void) {
    // Zeroed before anything can fail; the port is published after bind, listen and the first
    // accept have worked.
    emule_get_local_peer()->tcp_port = 0;
    if (g_acceptor.socket != kNoSocket) return -1;
    SOCKET_PROXY_SOCKET s = 0;
    int ret = socket_proxy_create(&s, SOCKET_TYPE_TCP);
    if (ret != SUCCESS) return ret;
    g_acceptor.socket = static_cast<i32>(s);
    g_acceptor.closing = false;
    u16 bound = 0;
    ret = emule_socket_bind(g_acceptor.socket, emule_get_tcp_socket_port(), &bound);
    if (ret == SUCCESS) ret = socket_proxy_listen(s, EMULE_ACCEPT_BACKLOG);
    if (ret == SUCCESS) ret = socket_proxy_accept(s, on_accept, nullptr);
    if (ret != SUCCESS) {
        write_urgent_to_file("emule: no incoming TCP, ret=%d", ret);
        close_now();
        return ret;
    }
    // The port really bound, which can differ from the configured one.
    emule_get_local_peer()->tcp_port = bound;
    return SUCCESS;
}

// Success does not mean the socket is gone: until the cancelled accept completes, creating an
// acceptor again returns -1.
int emule_close_acceptor(void) {
    if (g_acceptor.socket == kNoSocket || g_acceptor.closing) return SUCCESS;
    // Set before the cancel, so that the completion takes the closing branch and posts no new
    // accept.
    g_acceptor.closing = true;
    u32 pending = 0;
    socket_proxy_peek_op_count(listening(), MSG_DEVICE_TCP, &pending);
    if (pending == 0) {
        close_now();
        return SUCCESS;
    }
    return socket_proxy_cancel(listening(), MSG_DEVICE_TCP);
}

// Does not wait for an outstanding accept; a completion that still arrives finds no socket and
// returns.
int emule_acceptor_force_close(void) {
    if (g_acceptor.socket != kNoSocket) close_now();
    return SUCCESS;
}

i32 emule_acceptor_socket(void) { return g_acceptor.socket; }

namespace {

void close_now() {
    socket_proxy_close(listening());
    g_acceptor.socket = kNoSocket;
    g_acceptor.closing = false;
}

// A passive pipe device on the new socket, awaiting the peer's first packet head.
void take_connection(SOCKET_PROXY_SOCKET accepted) {
    EMULE_PIPE_DEVICE* device = nullptr;
    if (emule_pipe_device_create(&device) != SUCCESS) {
        // No device owns the connection yet, so it has to be closed here.
        socket_proxy_close(accepted);
        return;
    }
    // From here on the device owns the socket: a failure closes both.
    if (emule_pipe_device_accept(device, static_cast<i32>(accepted)) != SUCCESS) emule_pipe_device_close(device);
}

int on_accept(int result, u32 pending, SOCKET_PROXY_SOCKET accepted, void*) {
    if (g_acceptor.socket == kNoSocket) return SUCCESS;
    if (g_acceptor.closing) {
        // An accept can succeed before the cancel reaches it; nobody will take that connection.
        if (result == SUCCESS) socket_proxy_close(accepted);
        if (pending == 0) close_now();
        return SUCCESS;
    }
    if (result != SUCCESS) {
        // No device; without another operation the socket is given up.
        if (result != MSG_CANCELLED) write_urgent_to_file("emule: accept failed, ret=%d", result);
        if (pending == 0) close_now();
        return SUCCESS;
    }
    // A connection that cannot be taken is dropped without stopping the listener.
    take_connection(accepted);
    int ret = socket_proxy_accept(listening(), on_accept, nullptr);
    if (ret != SUCCESS) {
        write_urgent_to_file("emule: accept not re-armed, ret=%d", ret);
        close_now();
    }
    return SUCCESS;
}

}  // namespace
