// The shared UDP socket of the peer transport layer: its receive loop and its sends. Sends in
// flight are kept in a set so that a stop, after which no completion comes, still frees them.
// Engine thread only.

#include "engine/p2p/ptl_udp_device.h"

#include <sys/socket.h>

#include "async/msg.h"
#include "engine/p2p/ptl_cmd_handler.h"
#include "engine/p2p/ptl_memory.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/set.h"
#include "platform/settings.h"

namespace {

constexpr SOCKET_PROXY_SOCKET kNoSocket = static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);
// The test is strictly greater, so a 4-byte datagram is dropped without a reply and a 5-byte one
// reaches the dispatcher.
constexpr u32 kSmallestCommand = 4;  // a datagram must be longer to be dispatched

SOCKET_PROXY_SOCKET g_socket = kNoSocket;
u64 g_identity = 0;  // of the socket, for the close after the engine has ended
u16 g_port = 0;
// Set from a close that found operations pending until the last of them has completed. The socket
// stays open meanwhile, but new sends are refused and no receive is posted.
bool g_closing = false;
bool g_stopping = false;
// Null means no receive is outstanding. ptl_udp_recvfrom relies on this to keep to one receive at
// a time, and the force close frees whatever is still here.
char* g_recv_buffer = nullptr;  // the buffer of the outstanding receive
SET g_sending;                  // buffers of sends in flight
PTL_UDP_SEND_DONE g_kept_send_done = nullptr;
bool g_sending_ready = false;

// Orders buffers by address alone. The set never looks at their contents, and a buffer is found
// again by the same pointer its completion brings back.
int compare_buffers(void* a, void* b) {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a);
    const uintptr_t y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

void close_socket() {
    if (g_socket != kNoSocket) socket_proxy_close(g_socket);
    g_socket = kNoSocket;
    g_port = 0;
}

// A completion with nothing left on a closing socket ends the close.
void end_close_when_idle(u32 pending) {
    // `pending` is the number of operations still outstanding as the completion reports it. With a
    // receive and two sends cancelled, the completions reporting 2 and 1 leave the socket open and
    // the one reporting 0 closes it.
    if (g_closing && pending == 0) {
        close_socket();
        g_closing = false;
    }
}

int read_port_back(SOCKET_PROXY_SOCKET s, u16* port) {
    SOCKET_ADDRESS bound = {};
    int ret = yb_getsockname(static_cast<int>(s), &bound);
    if (ret != SUCCESS) return ret;
    *port = yb_ntohs(bound.port);
    return SUCCESS;
}

int on_recvfrom(int result, u32 pending, char* buffer, u32 received, SOCKET_ADDRESS* sender, void*);
int on_sendto(int result, u32 pending, const char* buffer, u32 sent, void*);
int on_kept_sendto(int result, u32 pending, const char* buffer, u32 sent, void* user);
int send_at_once(char* buffer, u32 length, const SOCKET_ADDRESS* to);
int track(char* buffer);

}  // namespace

int ptl_create_udp_device(void) {
    // The set is initialised once and kept across close and create, because sends of an earlier
    // socket may still be listed in it.
    if (!g_sending_ready) {
        set_init(&g_sending, compare_buffers);
        g_sending_ready = true;
    }
    g_closing = false;
    g_stopping = false;
    int port = PTL_DEFAULT_UDP_PORT;
    settings_get_int_item("ptl_setting.udp_port", &port);
    SOCKET_PROXY_SOCKET s = kNoSocket;
    int ret = socket_proxy_create(&s, SOCKET_TYPE_UDP);
    if (ret != SUCCESS) return ret;
    SOCKET_ADDRESS any = {AF_INET, yb_htons(static_cast<u16>(port)), 0};
    ret = socket_proxy_bind(s, &any);
    // The bind may have moved on to another port, or the system may have chosen one for port 0, so
    // only the socket itself can tell which port peers must be given.
    if (ret == SUCCESS) ret = read_port_back(s, &g_port);
    if (ret != SUCCESS) {
        socket_proxy_close(s);
        g_port = 0;
        return ret;
    }
    // The globals take the socket only after bind and read-back have succeeded. The failure path
    // above can therefore close its local copy while g_socket still says there is none.
    g_socket = s;
    g_identity = yb_socket_identity(static_cast<int>(s));
    return ptl_udp_recvfrom();
}

int ptl_close_udp_device(void) {
    if (g_socket == kNoSocket) return SUCCESS;
    u32 pending = 0;
    socket_proxy_peek_op_count(g_socket, MSG_DEVICE_UDP, &pending);
    if (pending == 0) {
        close_socket();
        return SUCCESS;
    }
    // Set before the cancel, so that a completion arriving from then on sees the close and the
    // last one ends it.
    g_closing = true;
    g_port = 0;  // no longer the layer's port, though the socket closes only once the cancels have ended
    socket_proxy_cancel(g_socket, MSG_DEVICE_UDP);
    return SUCCESS;
}

int ptl_force_close_udp_device_socket(void) {
    // The stored identity goes along with the socket number, as this close runs when the engine no
    // longer looks after the socket.
    if (g_socket != kNoSocket) socket_proxy_close_after_stop(g_socket, g_identity);
    g_socket = kNoSocket;
    g_port = 0;
    g_closing = false;
    g_stopping = false;
    ptl_free_udp_buffer(g_recv_buffer);
    g_recv_buffer = nullptr;
    if (g_sending_ready) {
        // Only the buffers are freed in the walk. The nodes must stay whole until set_clear,
        // because successor() still needs them to find the next one.
        for (SET_NODE* n = g_sending.end.left; n != &g_sending.end; n = successor(&g_sending, n)) yb_free(n->element);
        set_clear(&g_sending);
    }
    return SUCCESS;
}

void ptl_udp_device_stopping(void) { g_stopping = true; }
SOCKET_PROXY_SOCKET ptl_get_global_udp_socket(void) { return g_socket; }
u16 ptl_udp_device_port(void) { return g_socket == kNoSocket ? 0 : g_port; }

int ptl_udp_recvfrom(void) {
    // Returning success here makes the call harmless at any time: a completion or a returned
    // buffer can ask for a receive without first checking whether one is outstanding or the socket
    // is closing.
    if (g_socket == kNoSocket || g_closing || g_recv_buffer != nullptr) return SUCCESS;
    char* buffer = nullptr;
    if (ptl_malloc_udp_buffer(&buffer) != SUCCESS) {
        ptl_udp_buffer_set_waiting();
        return SUCCESS;
    }
    // Recorded before the post, so the buffer is already known as outstanding when the operation
    // starts. A failed post takes it back and frees it.
    g_recv_buffer = buffer;
    int ret = socket_proxy_recvfrom(g_socket, buffer, PTL_UDP_BUFFER_SIZE, on_recvfrom, nullptr);
    if (ret != SUCCESS) {
        g_recv_buffer = nullptr;
        ptl_free_udp_buffer(buffer);
    }
    return ret;
}

int ptl_udp_sendto(char* buffer, u32 length, u32 ip, u16 port) {
    if (buffer == nullptr || length == 0) {
        yb_free(buffer);
        return ERR_INVALID_ARGUMENT;
    }
    if (g_socket == kNoSocket || g_closing) {
        yb_free(buffer);
        return -1;
    }
    SOCKET_ADDRESS to = {AF_INET, yb_htons(port), ip};
    // While the engine stops no completion will come to free the buffer, so the send bypasses the
    // set and the buffer is freed as soon as the call returns.
    if (g_stopping) return send_at_once(buffer, length, &to);
    // The buffer enters the set before it is posted. If either step fails, it is taken out and
    // freed here, since on_sendto will not run for it.
    int ret = track(buffer);
    if (ret == SUCCESS) ret = socket_proxy_sendto(g_socket, buffer, length, &to, on_sendto, nullptr);
    if (ret != SUCCESS) {
        set_erase_node(&g_sending, buffer);
        yb_free(buffer);
    }
    return ret;
}

int ptl_udp_sendto_by_domain(char* buffer, u32 length, const char* host, u16 port) {
    if (buffer == nullptr || length == 0 || host == nullptr) {
        yb_free(buffer);
        return ERR_INVALID_ARGUMENT;
    }
    if (g_socket == kNoSocket || g_closing) {
        yb_free(buffer);
        return -1;
    }
    if (g_stopping) {
        SOCKET_ADDRESS to = {AF_INET, yb_htons(port), 0};
        // The name has to be resolved in place while stopping, because the posted variant below
        // finishes only through a completion.
        int ret = socket_proxy_resolve_at_once(host, &to.address);
        if (ret != SUCCESS) {
            yb_free(buffer);
            return ret;
        }
        return send_at_once(buffer, length, &to);
    }
    int ret = track(buffer);
    if (ret == SUCCESS) ret = socket_proxy_sendto_by_domain(g_socket, buffer, length, host, port, on_sendto, nullptr);
    if (ret != SUCCESS) {
        set_erase_node(&g_sending, buffer);
        yb_free(buffer);
    }
    return ret;
}

void ptl_udp_set_kept_send_done(PTL_UDP_SEND_DONE done) { g_kept_send_done = done; }

int ptl_udp_sendto_kept(const char* buffer, u32 length, u32 ip, u16 port, u32 speed_limited, void* user) {
    if (buffer == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    // A stopping engine refuses these sends instead of sending at once, as the owner waits for a
    // done call that could not come. The buffer is not tracked either: it stays the owner's, and
    // the force close must not free it.
    if (g_socket == kNoSocket || g_closing || g_stopping) return -1;
    SOCKET_ADDRESS to = {AF_INET, yb_htons(port), ip};
    if (speed_limited != 0) return socket_proxy_sendto_in_speed_limit(g_socket, buffer, length, &to, on_kept_sendto, user);
    return socket_proxy_sendto(g_socket, buffer, length, &to, on_kept_sendto, user);
}

namespace {

int on_recvfrom(int result, u32 pending, char* buffer, u32 received, SOCKET_ADDRESS* sender, void*) {
    // Cleared first, otherwise ptl_udp_recvfrom at the end would take the finished receive for an
    // outstanding one and the socket would stop receiving.
    g_recv_buffer = nullptr;
    if (result == MSG_CANCELLED) {
        ptl_free_udp_buffer(buffer);
        end_close_when_idle(pending);
        return SUCCESS;
    }
    if (result == SUCCESS && received > kSmallestCommand && sender != nullptr)
        ptl_handle_recv_cmd(&buffer, received, sender->address, yb_ntohs(sender->port));
    ptl_free_udp_buffer(buffer);  // null when the dispatcher kept it
    // Checked again after the dispatch, because a command handler may have closed the device in
    // the meantime.
    if (g_closing) {
        end_close_when_idle(pending);
        return SUCCESS;
    }
    ptl_udp_recvfrom();
    return SUCCESS;
}

int on_sendto(int result, u32 pending, const char* buffer, u32, void*) {
    // Taken out of the set before it is freed, so a later force close cannot free the same buffer
    // twice.
    set_erase_node(&g_sending, const_cast<char*>(buffer));
    yb_free(const_cast<char*>(buffer));
    if (result == MSG_CANCELLED || g_closing) end_close_when_idle(pending);
    return SUCCESS;
}

int on_kept_sendto(int result, u32 pending, const char*, u32, void* user) {
    // The owner is told before the socket may close, whatever the result, cancelled sends
    // included, so each completed send gives its record back.
    if (g_kept_send_done != nullptr) g_kept_send_done(user, result);
    if (result == MSG_CANCELLED || g_closing) end_close_when_idle(pending);
    return SUCCESS;
}

int send_at_once(char* buffer, u32 length, const SOCKET_ADDRESS* to) {
    int ret = socket_proxy_sendto_at_once(g_socket, buffer, length, to);
    yb_free(buffer);
    return ret;
}

int track(char* buffer) { return set_insert_node(&g_sending, buffer); }

}  // namespace
