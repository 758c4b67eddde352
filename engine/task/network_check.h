// The task manager's network-check server: a TCP listener that accepts connections and drains
// them byte by byte, so that a probe from outside can tell the engine's sockets work. Nothing in
// kxm starts it. It listens on the loopback address only. Engine thread only.
#pragma once

#include "platform/types.h"

enum {
    TM_CHECK_NETWORK_PORT = 36102,
    TM_CHECK_NETWORK_BACKLOG = 2,
};

// Creates, binds (127.0.0.1; the bind may move to a later port) and listens, then accepts. 0, or the
// failing step's error with the socket closed again. 0 at once when it runs already.
int tm_check_network_server_start(void);
// 0 when none runs; 1 while its accept is being cancelled (the cancelled accept closes it); else the
// close's result.
int tm_check_network_server_stop(void);
// The port it listens on (host order), 0 when none runs.
u16 tm_check_network_server_port(void);
// Kept for the API's network checks; each answers 0.
int tm_start_check_network(void);
int tm_stop_check_network(void);
int tm_check_network_status(void);
