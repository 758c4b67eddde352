// The network-check server. Connections it accepts are read one byte at a time until they fail or
// close; nothing is answered.
#include "engine/task/network_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "async/msg.h"
#include "async/socket_proxy.h"
#include "platform/errors.h"

namespace {

SOCKET_PROXY_SOCKET g_server = static_cast<SOCKET_PROXY_SOCKET>(-1);
u16 g_port = 0;  // host order; kept across stops, so a restart tries the same port first
bool g_listening = false;
bool g_stopping = false;  // a stop cancelled the accept: the accept's callback closes the server
char g_drain_byte = 0;  // the drained bytes are never looked at

bool server_open() { return g_server != static_cast<SOCKET_PROXY_SOCKET>(-1); }

void forget_server() {
    g_server = static_cast<SOCKET_PROXY_SOCKET>(-1);
    g_listening = false;
    g_stopping = false;
}

int on_recv(int result, u32, char*, u32, void* user) {
    auto s = static_cast<SOCKET_PROXY_SOCKET>(reinterpret_cast<uintptr_t>(user));
    if (result == SUCCESS && socket_proxy_uncomplete_recv(s, &g_drain_byte, 1, on_recv, user) == SUCCESS)
        return SUCCESS;
    if (result != MSG_CANCELLED) socket_proxy_cancel(s, MSG_DEVICE_TCP);
    u32 pending = 0;
    if (socket_proxy_peek_op_count(s, MSG_DEVICE_TCP, &pending) != SUCCESS || pending == 0) socket_proxy_close(s);
    return SUCCESS;
}

int on_accept(int result, u32, SOCKET_PROXY_SOCKET accepted, void*) {
    if (result == MSG_CANCELLED) {
        if (server_open()) socket_proxy_close(g_server);
        forget_server();
        return SUCCESS;
    }
    if (result == SUCCESS) {
        void* user = reinterpret_cast<void*>(static_cast<uintptr_t>(accepted));
        if (socket_proxy_uncomplete_recv(accepted, &g_drain_byte, 1, on_recv, user) != SUCCESS)
            socket_proxy_close(accepted);
    }
    // An accept that completed just before the stop cancelled it must not start another one.
    if (server_open() && (g_stopping || socket_proxy_accept(g_server, on_accept, nullptr) != SUCCESS)) {
        socket_proxy_close(g_server);
        forget_server();
    }
    return SUCCESS;
}

}  // namespace

int tm_check_network_server_start(void) {
    if (server_open()) return SUCCESS;
    SOCKET_PROXY_SOCKET s = static_cast<SOCKET_PROXY_SOCKET>(-1);
    int ret = socket_proxy_create(&s, SOCKET_TYPE_TCP);
    if (ret != SUCCESS) return yb_pass_up(ret);
    SOCKET_ADDRESS addr{};
    addr.family = AF_INET;
    addr.port = htons(g_port != 0 ? g_port : static_cast<u16>(TM_CHECK_NETWORK_PORT));
    // The server answers probes of this box only: the loopback address, not every interface.
    addr.address = htonl(INADDR_LOOPBACK);
    ret = socket_proxy_bind(s, &addr);
    if (ret == SUCCESS) ret = socket_proxy_listen(s, TM_CHECK_NETWORK_BACKLOG);
    if (ret == SUCCESS) ret = socket_proxy_accept(s, on_accept, nullptr);
    if (ret != SUCCESS) {
        socket_proxy_close(s);
        return yb_pass_up(ret);
    }
    g_server = s;
    g_port = ntohs(addr.port);
    g_listening = true;
    return SUCCESS;
}

int tm_check_network_server_stop(void) {
    if (!server_open()) return SUCCESS;
    u32 pending = 0;
    if (socket_proxy_peek_op_count(g_server, MSG_DEVICE_TCP, &pending) == SUCCESS && pending > 0) {
        g_stopping = true;
        socket_proxy_cancel(g_server, MSG_DEVICE_TCP);
        return 1;
    }
    int ret = socket_proxy_close(g_server);
    forget_server();
    return ret;
}

u16 tm_check_network_server_port(void) { return server_open() && g_listening ? g_port : 0; }

int tm_start_check_network(void) { return SUCCESS; }
int tm_stop_check_network(void) { return SUCCESS; }
int tm_check_network_status(void) { return SUCCESS; }
