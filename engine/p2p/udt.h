// Reliable UDP transport (UDT) over the peer transport layer's shared UDP socket: the entry points
// the layer calls. The transport itself is not built yet: the module starts and stops empty and
// ignores the buffer pool's low flag. Engine thread only.
#pragma once

// Started and stopped by init_ptl_modular / uninit_ptl_modular. 0.
int init_udt_modular(void);
int uninit_udt_modular(void);
// Set by the layer's UDP buffer pool: 1 while fewer buffers than its low mark are left.
void udt_set_udp_buffer_low(int low);
