// Reliable UDP transport: empty entry points until the transport is built. Engine thread only.

#include "engine/p2p/udt.h"

#include "platform/errors.h"

int init_udt_modular(void) { return SUCCESS; }
int uninit_udt_modular(void) { return SUCCESS; }
void udt_set_udp_buffer_low(int) {}
