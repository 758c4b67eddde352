// The engine's socket calls: IPv4, non-blocking from creation on and closed on exec, every data call
// retried while interrupted and answering -2 when it would block, so that the socket reactor can
// wait for readiness and call again. Called by the reactor threads, the manager thread and the
// engine thread; the calls keep no state and may run on any thread.
#pragma once

#include "platform/types.h"

// IPv4 socket address; port and address in network byte order.
typedef struct SOCKET_ADDRESS {
    u16 family;
    u16 port;
    u32 address;
} SOCKET_ADDRESS;

enum {
    YB_WOULD_BLOCK = -2,  // nothing to do now: wait for readiness, then call again
};

// Results: 0, YB_WOULD_BLOCK where noted, else the errno of the failing call.

// Creates a non-blocking, close-on-exec socket into *out_fd (-1 on failure). Descriptor 0 is never
// handed out: a second socket is made instead (1734 ERR_SOCKET_FD_ZERO when that is 0 too). The
// socket-created hook (slot 11) then sees (fd, type); its non-zero result closes the socket and is
// returned. Slot 20 replaces the whole call.
int yb_create_socket(int family, int type, int protocol, int* out_fd);
// Closes; a failure is written to the urgent log. Returns 0 or -1. Slot 21 replaces the call.
int yb_close_socket(int fd);

// Binds; stream sockets get address reuse first, datagram sockets do not.
int yb_socket_bind(int fd, const SOCKET_ADDRESS* addr);
int yb_socket_listen(int fd, int backlog);
// Accepts one pending connection as a non-blocking, close-on-exec socket, passed to the
// socket-created hook with the stream type; -2 when none is pending. out_peer may be null.
int yb_accept(int fd, int* out_fd, SOCKET_ADDRESS* out_peer);
// Starts a connect: 0 when connected at once, -2 while in progress (get_socket_error tells the end).
int yb_connect(int fd, const SOCKET_ADDRESS* addr);

// One send; -2 when it would block. *out_sent is the bytes sent, 0 on any failure. A peer that has
// gone away gives EPIPE, never a signal.
int yb_send(int fd, const void* data, u32 len, u32* out_sent);
int yb_sendto(int fd, const void* data, u32 len, const SOCKET_ADDRESS* to, u32* out_sent);
// One receive; -2 when nothing is there. *out_received 0 with result 0 on a stream socket means
// the peer closed the connection. out_from may be null.
int yb_recv(int fd, void* buf, u32 size, u32* out_received);
int yb_recvfrom(int fd, void* buf, u32 size, SOCKET_ADDRESS* out_from, u32* out_received);

// The socket's pending error (0 when none), or errno when the query itself fails.
int get_socket_error(int fd);
int yb_getsockname(int fd, SOCKET_ADDRESS* out);
int yb_getpeername(int fd, SOCKET_ADDRESS* out);
// The identity of the socket open on fd (its inode), 0 when fd holds no socket: a descriptor
// number closed and taken by another socket since shows another identity.
u64 yb_socket_identity(int fd);

int yb_set_socket_ttl(int fd, int ttl);
int yb_set_rcv_timeout(int fd, u32 ms);
int yb_set_snd_timeout(int fd, u32 ms);

// Does nothing and returns 0: names are resolved by the DNS reactor.
int yb_gethostbyname(void);
// Starts a connect to the proxy of yb_get_proxy: -2 while in progress, errno on failure.
int yb_asyn_proxy_connect(int fd);
