// The eMule TCP acceptor: the listening socket that incoming eMule peers connect to (port
// "emule.tcp_socket_port", 4662, or 256 or 512 higher when that is taken). Each connection becomes
// a passive pipe device that awaits the peer's first packet. Engine thread only.
#pragma once

#include "platform/types.h"

enum { EMULE_ACCEPT_BACKLOG = 10 };

// Binds "emule.listen_ip" and the port (the local peer's TCP port becomes the port bound), listens
// and accepts. A bind or listen failure closes the socket and leaves the local peer's TCP port 0:
// the module goes on without incoming TCP. 0 or that failure.
int emule_create_acceptor(void);
// Module stop: cancels the accept; the socket closes with its cancel (at once when none is
// pending). 0.
int emule_close_acceptor(void);
// After the engine has ended: a socket whose cancel never came back is closed. 0.
int emule_acceptor_force_close(void);
// The listening socket, -1 when none (for tests).
i32 emule_acceptor_socket(void);
