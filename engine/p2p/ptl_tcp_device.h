// TCP device of the peer transport layer: one TCP socket under a PTL_DEVICE, outgoing (its own
// socket, HTTP tunnelled when "p2p.http_encap_state" is 2) or accepted (the listening socket's).
// Completions reach the owner device's callbacks; a close with operations pending cancels them and
// ends with the owner's notify-closed. Socket completions carry the device's id, not its address,
// so one that comes after its device ended finds nothing. Engine thread only; the force close runs
// after the engine thread has ended.
#pragma once

#include "async/socket_proxy.h"
#include "engine/p2p/ptl_interface.h"
#include "platform/types.h"

typedef struct PTL_TCP_DEVICE {
    PTL_DEVICE* owner;
    SOCKET_PROXY_SOCKET socket;
    u64 identity;    // of the socket, for the close after the engine has ended
    u32 id;
    u32 operations;  // own operations posted and not yet completed
    u32 closing;     // 1 once a close waits for them
    u32 close_timer;  // re-checks the socket until the tunnel's own operations have ended too
} PTL_TCP_DEVICE;

// The device pool. 0 or the allocator's error.
int init_tcp_modular(void);
int uninit_tcp_modular(void);

// A device on `socket` (adopted), or with SOCKET_PROXY_INVALID_SOCKET on a new socket: tunnelled
// when "p2p.http_encap_state" is 2, else plain. 0; ERR_INVALID_ARGUMENT; ERR_OUT_OF_MEMORY; the
// socket creation's error.
int tcp_device_create(PTL_TCP_DEVICE** out, SOCKET_PROXY_SOCKET socket, PTL_DEVICE* owner);
// Connect (8000-ms time-out): the owner's connect slot gets 0 or PTL_ERR_TCP_CONNECT_FAILED.
int tcp_device_connect(PTL_TCP_DEVICE* device, u32 ip, u16 port);
// Sends take a buffer of ptl_malloc_cmd_buffer, freed before the owner's send slot runs.
int tcp_device_send(PTL_TCP_DEVICE* device, char* buffer, u32 length);
int tcp_device_send_in_speed_limit(PTL_TCP_DEVICE* device, char* buffer, u32 length);
// Receive exactly length bytes (20-s time-out) for slot 3, 4 or 5.
int tcp_device_recv_cmd(PTL_TCP_DEVICE* device, char* buffer, u32 length);
int tcp_device_recv_data(PTL_TCP_DEVICE* device, char* buffer, u32 length);
int tcp_device_recv_discard_data(PTL_TCP_DEVICE* device, char* buffer, u32 length);
// 0: closed and freed now. PTL_CLOSE_PENDING: the pending operations are cancelled; once they have
// ended the socket is closed, the device freed, the owner's transport cleared and its notify-closed
// called. No other callback reaches the owner after this call.
int tcp_device_close(PTL_TCP_DEVICE* device);

// Devices alive (open or closing).
u32 tcp_device_count(void);
// After the engine thread has ended: every device left is closed and freed, its owner's transport
// cleared and its notify-closed called. 0.
int tcp_device_force_close_all(void);
