// HTTP tunnel map of the engine sockets: which sockets carry their stream inside HTTP exchanges,
// keyed by socket. Only the map and its lookup so far; nothing registers a tunnel yet, so every
// socket is plain. Engine thread only; the socket API owns it.
#pragma once

#include "async/socket_proxy.h"
#include "platform/types.h"

enum {
    SOCKET_ENCAP_MODE_HTTP_CLIENT = 1,
};

// Tunnel record of one socket (allocated zeroed with yb_malloc, owned by the map).
typedef struct SOCKET_ENCAP_PROP {
    u32 mode;  // SOCKET_ENCAP_MODE_HTTP_CLIENT
} SOCKET_ENCAP_PROP;

// Empty map. 0.
int init_socket_encap(void);
// Frees every record. 0.
int uninit_socket_encap(void);
// Registers `prop` (the map takes it) for s: 1274 when s has one already, the map's error.
int insert_socket_encap_prop(SOCKET_PROXY_SOCKET s, SOCKET_ENCAP_PROP* prop);
// The record of s, or null for a plain socket.
SOCKET_ENCAP_PROP* get_socket_encap_prop_by_sock(SOCKET_PROXY_SOCKET s);
// Removes and frees the record of s; 0 also when there is none.
int remove_socket_encap_prop(SOCKET_PROXY_SOCKET s);
