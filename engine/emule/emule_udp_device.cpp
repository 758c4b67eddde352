// The eMule UDP socket: bind, the receive loop with its first-byte dispatch, sends and the close.
// One receive is posted at a time; its buffer is the only one out of the UDP-buffer pool unless
// the reliable UDP keeps some. Engine thread only.

#include "engine/emule/emule_udp_device.h"

#include <sys/socket.h>

#include "async/msg.h"
#include "async/socket_proxy.h"
#include "engine/emule/emule_local_peer.h"
#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_setting.h"
#include "engine/emule/emule_socket_device.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/log.h"
#include "platform/memory.h"

namespace {

constexpr i32 kNoSocket = -1;

struct UdpDevice {
    i32 socket = kNoSocket;
    // Set from the close request until close_now; meanwhile no send or receive starts, and the
    // last completion closes the socket.
    bool closing = false;
    char* buffer = nullptr;  // the posted receive's
    LIST owned_sends;        // buffers in flight that the device frees (free flag 1)
    // The list is initialised by the first own_send, so the other users of owned_sends check this
    // flag before they touch it.
    bool sends_ready = false;
};

UdpDevice g_udp;
EMULE_UDP_HANDLERS g_udp_handlers = {};

SOCKET_PROXY_SOCKET udp_socket() { return static_cast<SOCKET_PROXY_SOCKET>(g_udp.socket); }
void close_now();
void close_when_idle(u32 pending);
bool dispatch(char* buffer, u32 length, const SOCKET_ADDRESS* sender);
int post_sendto(char* buffer, u32 length, u32 ip, u16 port, u32 free_buffer, bool limited);
int on_recvfrom(int result, u32 pending, char* buffer, u32 received, SOCKET_ADDRESS* sender, void* user);
int on_sent(int result, u32 pending, const char* buffer, u32 sent, void* user);

// Packs the flag into the user pointer of a send: null leaves the buffer with its owner, 1 makes
// on_sent free it. The value is only compared with null and must not be dereferenced.
void* free_flag(u32 free_buffer) { return reinterpret_cast<void*>(static_cast<uintptr_t>(free_buffer != 0 ? 1 : 0)); }
void own_send(char* buffer);
void disown_send(const char* buffer);

}  // namespace

void emule_udp_set_handlers(const EMULE_UDP_HANDLERS* handlers) {
    g_udp_handlers = handlers != nullptr ? *handlers : EMULE_UDP_HANDLERS{};
}

int emule_create_udp_device(void) {
    if (g_udp.socket != kNoSocket) return -1;
    SOCKET_PROXY_SOCKET s = 0;
    int ret = socket_proxy_create(&s, SOCKET_TYPE_UDP);
    if (ret != SUCCESS) return ret;
    // Stored before the bind, because close_now on the failure path works on g_udp.
    g_udp.socket = static_cast<i32>(s);
    g_udp.closing = false;
    u16 bound = 0;
    ret = emule_socket_bind(g_udp.socket, emule_get_udp_socket_port(), &bound);
    if (ret != SUCCESS) {
        close_now();
        return ret;
    }
    // The port really bound is published, as it can differ from the one asked for.
    emule_get_local_peer()->udp_port = bound;
    return SUCCESS;
}

int emule_udp_recvfrom(void) {
    if (g_udp.socket == kNoSocket || g_udp.closing) return -1;
    char* buffer = nullptr;
    int ret = emule_get_udp_buffer_slip(&buffer);
    if (ret != SUCCESS) return ret;
    ret = socket_proxy_recvfrom(udp_socket(), buffer, EMULE_UDP_BUFFER_SIZE, on_recvfrom, nullptr);
    if (ret != SUCCESS) {
        emule_free_udp_buffer_slip(buffer);
        return ret;
    }
    // There is one slot for the posted receive, so a second one must not be posted while the first
    // is out: the force close would then know only the later buffer.
    g_udp.buffer = buffer;
    return SUCCESS;
}

int emule_udp_sendto(char* buffer, u32 length, u32 ip, u16 port, u32 free_buffer) {
    return post_sendto(buffer, length, ip, port, free_buffer, false);
}

int emule_udp_sendto_in_speed_limit(char* buffer, u32 length, u32 ip, u16 port, u32 free_buffer) {
    return post_sendto(buffer, length, ip, port, free_buffer, true);
}

int emule_udp_sendto_by_domain(char* buffer, u32 length, const char* host, u16 port, u32 free_buffer) {
    int ret = g_udp.socket == kNoSocket || g_udp.closing ? -1 : SUCCESS;
    if (ret == SUCCESS)
        ret = socket_proxy_sendto_by_domain(udp_socket(), buffer, length, host, port, on_sent, free_flag(free_buffer));
    // With free_buffer set, the caller gives the buffer up whatever the result: it is freed here
    // when the send does not start, otherwise by on_sent or the force close.
    if (ret != SUCCESS && free_buffer != 0) yb_free(buffer);
    if (ret == SUCCESS && free_buffer != 0) own_send(buffer);
    return ret;
}

int emule_close_udp_device(void) {
    if (g_udp.socket == kNoSocket || g_udp.closing) return SUCCESS;
    g_udp.closing = true;
    u32 pending = 0;
    // Called from a datagram handler with nothing else pending, this closes the socket at once,
    // and on_recvfrom then finds no socket and does not re-arm. With sends pending, the last
    // cancelled one closes it.
    socket_proxy_peek_op_count(udp_socket(), MSG_DEVICE_UDP, &pending);
    if (pending == 0) {
        close_now();
        return SUCCESS;
    }
    return socket_proxy_cancel(udp_socket(), MSG_DEVICE_UDP);
}

int emule_udp_force_close(void) {
    emule_free_udp_buffer_slip(g_udp.buffer);
    g_udp.buffer = nullptr;
    void* buffer = nullptr;
    while (g_udp.sends_ready && list_pop(&g_udp.owned_sends, &buffer) == SUCCESS && buffer != nullptr) yb_free(buffer);
    if (g_udp.socket != kNoSocket) close_now();
    return SUCCESS;
}

i32 emule_udp_socket(void) { return g_udp.socket; }

namespace {

void close_now() {
    socket_proxy_close(udp_socket());
    g_udp.socket = kNoSocket;
    g_udp.closing = false;
}

// The count is what remains besides the completing operation, so 0 marks the last one. The socket
// test keeps a late completion from closing twice.
void close_when_idle(u32 pending) {
    if (pending == 0 && g_udp.socket != kNoSocket) close_now();
}

// The first byte says whose the datagram is; true when the reliable UDP kept the buffer.
bool dispatch(char* buffer, u32 length, const SOCKET_ADDRESS* sender) {
    if (length == 0 || sender == nullptr) return false;
    const u32 ip = sender->address;
    const u16 port = yb_ntohs(sender->port);
    // The cast matters where char is signed: the byte 0xE3 would read as -29 and match no case.
    switch (static_cast<u8>(buffer[0])) {
        case EMULE_UDP_SERVER:
            if (g_udp_handlers.server != nullptr) g_udp_handlers.server(buffer + 1, length - 1, ip, port);
            return false;
        case EMULE_UDP_RELIABLE:
            // The reliable protocol gets the whole datagram, first byte included, because it may
            // keep the buffer and later return it to the pool. The other two handlers get a view
            // past the first byte, valid during the call only; a one-byte datagram gives them
            // length 0.
            return g_udp_handlers.reliable != nullptr && g_udp_handlers.reliable(buffer, length, ip, port) == 1;
        case EMULE_UDP_CLIENT:
            if (g_udp_handlers.client != nullptr) g_udp_handlers.client(buffer + 1, length - 1, ip, port);
            return false;
        default:
            return false;
    }
}

int on_recvfrom(int result, u32 pending, char* buffer, u32 received, SOCKET_ADDRESS* sender, void*) {
    if (buffer == g_udp.buffer) g_udp.buffer = nullptr;
    // The socket may be gone before this completion arrives; then only the buffer is left to
    // return.
    if (g_udp.socket == kNoSocket) {
        emule_free_udp_buffer_slip(buffer);
        return SUCCESS;
    }
    // A cancelled receive leads to the close as well, even when the closing flag is not set.
    if (result == MSG_CANCELLED || g_udp.closing) {
        emule_free_udp_buffer_slip(buffer);
        close_when_idle(pending);
        return SUCCESS;
    }
    const bool kept = result == SUCCESS && dispatch(buffer, received, sender);
    if (!kept) emule_free_udp_buffer_slip(buffer);
    // A failed receive just re-arms.
    if (!g_udp.closing && g_udp.socket != kNoSocket) {
        // Re-armed after the dispatch, so an unkept buffer is back in the pool before the next is
        // taken. If this fails no receive is posted any more, hence the log line.
        const int ret = emule_udp_recvfrom();
        if (ret != SUCCESS) write_urgent_to_file("emule: UDP receive not re-armed, ret=%d", ret);
    }
    return SUCCESS;
}

int post_sendto(char* buffer, u32 length, u32 ip, u16 port, u32 free_buffer, bool limited) {
    int ret = g_udp.socket == kNoSocket || g_udp.closing || buffer == nullptr || length == 0 ? -1 : SUCCESS;
    if (ret == SUCCESS) {
        SOCKET_ADDRESS to = {};
        to.family = AF_INET;
        to.address = ip;
        to.port = yb_htons(port);
        ret = limited ? socket_proxy_sendto_in_speed_limit(udp_socket(), buffer, length, &to, on_sent, free_flag(free_buffer))
                      : socket_proxy_sendto(udp_socket(), buffer, length, &to, on_sent, free_flag(free_buffer));
    }
    if (ret != SUCCESS && free_buffer != 0) yb_free(buffer);
    // Listed after the socket API took the send, which relies on on_sent not running inside the
    // call: it would look for the buffer before it is listed.
    if (ret == SUCCESS && free_buffer != 0) own_send(buffer);
    return ret;
}

// A send the device frees is remembered until it completes, for the force close.
void own_send(char* buffer) {
    if (!g_udp.sends_ready) {
        list_init(&g_udp.owned_sends);
        g_udp.sends_ready = true;
    }
    list_push(&g_udp.owned_sends, buffer);
}

void disown_send(const char* buffer) {
    if (!g_udp.sends_ready) return;
    for (LIST_NODE* n = g_udp.owned_sends.next; n != &g_udp.owned_sends; n = n->next) {
        if (n->element == buffer) {
            list_erase(&g_udp.owned_sends, n);
            return;
        }
    }
}

int on_sent(int, u32 pending, const char* buffer, u32, void* user) {
    if (user != nullptr) {
        // Taken off the list before the free, or a later force close would free the same buffer
        // again.
        disown_send(buffer);
        yb_free(const_cast<char*>(buffer));
    }
    if (g_udp.closing) close_when_idle(pending);
    return SUCCESS;
}

}  // namespace
