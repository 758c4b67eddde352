// The eMule module start and stop. Engine thread.

#include "engine/emule/emule_module.h"

#include "engine/emule/emule_acceptor.h"
#include "engine/emule/emule_local_peer.h"
#include "engine/emule/emule_memory_slab.h"
#include "engine/emule/emule_pipe_device.h"
#include "engine/emule/emule_udp_device.h"
#include "platform/errors.h"

int emule_init_modular(void) {
    int ret = emule_init_memory_slab();
    if (ret != SUCCESS) return ret;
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
    return emule_pipe_device_module_init();
}

int emule_uninit_modular(void) {
    emule_pipe_device_module_uninit();
    emule_close_udp_device();
    emule_close_acceptor();
    emule_pipe_device_close_all();
    emule_uninit_local_peer();
    emule_uninit_memory_slab();
    return SUCCESS;
}

int emule_force_close(void) {
    emule_udp_force_close();
    emule_acceptor_force_close();
    emule_pipe_device_force_close();
    return SUCCESS;
}
