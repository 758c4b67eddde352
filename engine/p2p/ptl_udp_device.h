// The peer transport layer's one UDP socket, shared by every layer command and every reliable-UDP
// connection: bound on every interface to "ptl_setting.udp_port" (3027; 0 lets the system choose),
// with exactly one receive outstanding whose datagrams go to the dispatcher (ptl_cmd_handler.h).
// Engine thread only; the force close runs after the engine thread has ended.
#pragma once

#include "async/socket_proxy.h"
#include "engine/connect/ptl_types.h"
#include "platform/types.h"

// Creates and binds the socket (the bind walks on as socket_proxy_bind does), reads the bound port
// back and posts the first receive. 0, or the creation, bind or read-back error (the socket is
// closed again).
int ptl_create_udp_device(void);
// Cancels what is outstanding, the socket closing once the last operation has ended; closes it at
// once when nothing is. 0.
int ptl_close_udp_device(void);
// After the engine thread has ended: closes the socket when it is still open and frees the buffers
// of the operations that will never complete. 0.
int ptl_force_close_udp_device_socket(void);
// From now on every send goes out at once (the engine is stopping; see socket_proxy_sendto_at_once).
void ptl_udp_device_stopping(void);
// The socket (SOCKET_PROXY_INVALID_SOCKET when none) and the port it is bound to (host order; 0
// when none).
SOCKET_PROXY_SOCKET ptl_get_global_udp_socket(void);
u16 ptl_udp_device_port(void);

// Posts the one receive when none is outstanding: a buffer from the pool and a receive of up to
// 1600 bytes. Without a buffer the receive waits for the next one given back. 0, or the post's
// error.
int ptl_udp_recvfrom(void);

// Sends one datagram to ip (network order) and port (host order), or to host by name. The buffer
// (yb_malloc) passes to the send and is freed when it completes, or at once when it cannot be
// posted. 0; ERR_INVALID_ARGUMENT; -1 without socket; the post's error.
int ptl_udp_sendto(char* buffer, u32 length, u32 ip, u16 port);
int ptl_udp_sendto_by_domain(char* buffer, u32 length, const char* host, u16 port);

// Sends of buffers that stay their owner's (the reliable UDP's send records, which may go out
// again): the done function, set once by that owner, runs once per posted send on the engine
// thread with its `user` and the send's result (0, an error or MSG_CANCELLED) when the send has
// ended. Through the engine's upload limiter when speed_limited is not 0. 0 when posted; -1
// without socket, while it closes or while the engine stops; the post's error. done runs only for
// a send that was posted.
typedef void (*PTL_UDP_SEND_DONE)(void* user, int result);
void ptl_udp_set_kept_send_done(PTL_UDP_SEND_DONE done);
int ptl_udp_sendto_kept(const char* buffer, u32 length, u32 ip, u16 port, u32 speed_limited, void* user);
