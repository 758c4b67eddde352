// The eMule module start and stop. Engine thread.

#include "engine/emule/emule_module.h"

#include "engine/emule/emule_acceptor.h"
#include "engine/emule/emule_kad.h"
#include "engine/emule/emule_local_peer.h"
#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_nat_server.h"
#include "engine/emule/emule_pipe.h"
#include "engine/emule/emule_pipe_device.h"
#include "engine/emule/emule_server.h"
#include "engine/emule/emule_setting.h"
#include "engine/emule/emule_udp_device.h"
#include "engine/emule/emule_udt_device.h"
#include "platform/errors.h"

namespace {

// The reliable UDP keeps the buffer of a segment it holds (1), else the socket frees it.
int recv_reliable(char* datagram, u32 length, u32 ip, u16 port) {
    char* buffer = datagram;
    emule_recv_udt_cmd(&buffer, length, ip, port);
    return buffer == nullptr ? 1 : 0;
}

const EMULE_UDP_HANDLERS kUdpHandlers = {emule_server_recv_udp_cmd, recv_reliable, emule_pipe_recv_udp_cmd};

}  // namespace

int emule_init_modular(void) {
    int ret = emule_init_memory_slab();
    if (ret != SUCCESS) return ret;
    emule_udp_set_handlers(&kUdpHandlers);
    ret = emule_create_udp_device();
    if (ret == SUCCESS) ret = emule_init_local_peer();
    if (ret == SUCCESS) ret = emule_udp_recvfrom();
    if (ret != SUCCESS) {
        // Nothing is posted yet, so the socket closes at once.
        emule_uninit_modular();
        return ret;
    }
    // After every step that can fail: a failed start never leaves an accept behind. The local
    // peer's TCP port is the acceptor's from here on.
    emule_create_acceptor();
    emule_kad_interface_init();
    // After the acceptor: the login announces the TCP port it bound.
    if (emule_enable_server()) emule_server_start();
    // The reliable UDP's devices, then its registration at the rendezvous server.
    ret = emule_udt_device_pool_init();
    if (ret == SUCCESS) ret = emule_nat_server_init();
    if (ret == SUCCESS) ret = emule_pipe_device_module_init();
    // The source and pipe kinds, the pipes' handlers and their two lists.
    if (ret == SUCCESS) ret = emule_pipe_module_init();
    if (ret != SUCCESS) emule_uninit_modular();
    return ret;
}

int emule_uninit_modular(void) {
    emule_kad_interface_uninit();
    emule_server_stop();
    emule_udp_set_handlers(nullptr);
    emule_pipe_module_uninit();
    emule_pipe_device_module_uninit();
    emule_nat_server_uninit();
    emule_close_udp_device();
    emule_close_acceptor();
    emule_pipe_device_close_all();
    emule_udt_device_pool_uninit();
    emule_uninit_local_peer();
    emule_uninit_memory_slab();
    return SUCCESS;
}

int emule_force_close(void) {
    emule_server_force_close();
    emule_udp_force_close();
    emule_acceptor_force_close();
    emule_pipe_device_force_close();
    return SUCCESS;
}
