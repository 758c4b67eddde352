// The eMule TCP device: the TCP transport of a socket device, over the engine's socket API. Its
// close cancels what is pending and closes the socket with the last cancelled operation, so no
// completion ever reaches a freed device; a close made inside one of its completions finishes when
// that completion returns. Engine thread only.
#pragma once

#include "engine/emule/emule_socket_device.h"
#include "platform/types.h"

typedef struct EMULE_TCP_DEVICE {
    i32 socket;  // -1 before the connect (or an accepted socket's attach)
    EMULE_SOCKET_DEVICE* socket_device;
    u32 closing;      // the close waits for the cancelled operations
    u32 in_callback;  // a completion of this device is running
    struct EMULE_TCP_SEND* sends;  // the sends in flight
} EMULE_TCP_DEVICE;

// The transport of the socket devices over TCP.
const EMULE_TRANSPORT_OPS* emule_tcp_transport_ops(void);

// A device from the TCP-device pool pointing at socket_device. *out null first; 1025.
int emule_tcp_device_create(EMULE_TCP_DEVICE** out, EMULE_SOCKET_DEVICE* socket_device);
// Takes a connected socket (the acceptor's); 1624 when the device has one already.
int emule_tcp_device_attach_socket(EMULE_TCP_DEVICE* device, i32 socket);
// A new socket connected to ip (network order) and port (host order), 8-s time-out. The socket
// API's error.
int emule_tcp_device_connect(EMULE_TCP_DEVICE* device, u32 ip, u16 port);
// The whole buffer; not limited, or through the upload limiter. The socket API's error; -1 without
// socket or while closing.
int emule_tcp_device_send(EMULE_TCP_DEVICE* device, char* buffer, u32 length);
int emule_tcp_device_send_in_speed_limit(EMULE_TCP_DEVICE* device, char* buffer, u32 length);
// Exactly length bytes, 20-s time-out (MSG_TIMEOUT then), ERR_PEER_CLOSED when the peer closed.
int emule_tcp_device_recv(EMULE_TCP_DEVICE* device, char* buffer, u32 length);
// See the head of this file. 0.
int emule_tcp_device_close(EMULE_TCP_DEVICE* device);
// Back to the pool; the socket must be closed (or never made). 0.
int emule_tcp_device_destroy(EMULE_TCP_DEVICE* device);
// After the engine has ended (no completion will come): closes the socket at once; each send
// still in flight reaches the socket device's send callback as cancelled, so its buffer goes back
// to its owner. 0.
int emule_tcp_device_force_close(EMULE_TCP_DEVICE* device);
