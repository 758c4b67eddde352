// The eMule UDP socket: one socket (port "emule.udp_socket_port", 4661, or 256 or 512 higher) for
// the server link's datagrams (first byte 0xE3), the reliable UDP (0xF1) and the client protocol
// (0xC5). Datagrams of any other first byte, and empty ones, are dropped; the socket keeps
// receiving after each. Receive buffers come from the 1600-byte UDP-buffer pool, one at a time.
// Engine thread only.
#pragma once

#include "platform/types.h"

enum {
    EMULE_UDP_SERVER = 0xE3,
    EMULE_UDP_RELIABLE = 0xF1,
    EMULE_UDP_CLIENT = 0xC5,
};

// Where the datagrams go (emule_udp_set_handlers); a null slot drops its datagrams. Addresses are
// the sender's, ip in network order, port in host order.
typedef struct EMULE_UDP_HANDLERS {
    // 0xE3: the bytes after the first.
    int (*server)(const char* data, u32 length, u32 ip, u16 port);
    // 0xF1: the whole datagram; returns 1 when it keeps the buffer (it frees it with
    // emule_free_udp_buffer_slip), else 0.
    int (*reliable)(char* datagram, u32 length, u32 ip, u16 port);
    // 0xC5: the bytes after the first.
    int (*client)(const char* data, u32 length, u32 ip, u16 port);
} EMULE_UDP_HANDLERS;

// Copies the table (null clears it).
void emule_udp_set_handlers(const EMULE_UDP_HANDLERS* handlers);

// Binds "emule.listen_ip" and the port; the local peer's UDP port becomes the port bound. A bind
// failure closes the socket and is returned (the module start fails with it).
int emule_create_udp_device(void);
// Posts the receive of the next datagram. 1025 when no buffer is left; the socket API's error.
int emule_udp_recvfrom(void);
// One datagram to ip (network order) and port (host order); with free_buffer 1 the buffer (from
// yb_malloc) is freed once sent, also when the send cannot start. The socket API's error; -1
// without socket.
int emule_udp_sendto(char* buffer, u32 length, u32 ip, u16 port, u32 free_buffer);
int emule_udp_sendto_in_speed_limit(char* buffer, u32 length, u32 ip, u16 port, u32 free_buffer);
// The same to a host name (resolved first; port in host order).
int emule_udp_sendto_by_domain(char* buffer, u32 length, const char* host, u16 port, u32 free_buffer);
// Cancels what is pending; the socket closes with the last cancel (at once when nothing is
// pending). 0.
int emule_close_udp_device(void);
// After the engine has ended: the socket and the receive buffer still out are released. 0.
int emule_udp_force_close(void);
// The socket, -1 when none (for tests).
i32 emule_udp_socket(void);
