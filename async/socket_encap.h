// HTTP tunnel of engine TCP sockets: a socket made by socket_proxy_create_http_client carries its
// byte stream inside HTTP exchanges with the peer's responder. Each send goes out as the body of a
// POST; what the peer sends back arrives as the bodies of the responses; a receive with no request
// outstanding first sends a GET to ask for a response. The socket API hands its send, recv and
// uncomplete_recv of such a socket here; the callers see the callbacks of a plain socket.
// The tunnel map (socket -> tunnel record) belongs to the socket API. Engine thread only.
#pragma once

#include "async/socket_proxy.h"
#include "platform/types.h"

enum {
    SOCKET_ENCAP_MODE_HTTP_CLIENT = 1,
    SOCKET_ENCAP_HEAD_BUFFER_SIZE = 128,  // a response head must end within 127 bytes
    SOCKET_ENCAP_REQUEST_HEAD_SIZE = 256,
};

enum SOCKET_ENCAP_SEND_STATE {
    SOCKET_ENCAP_SEND_IDLE = 0,
    SOCKET_ENCAP_SEND_POST = 1,
    SOCKET_ENCAP_SEND_GET = 2,
};

// Tunnel record of one socket (allocated zeroed with yb_malloc, owned by the map).
typedef struct SOCKET_ENCAP_PROP {
    u32 mode;                 // SOCKET_ENCAP_MODE_HTTP_CLIENT
    u32 request_outstanding;  // a request went out whose response is not yet consumed
    u32 recv_state;           // 0 reading response heads (into head_buffer), 1 reading a body directly
    char head_buffer[SOCKET_ENCAP_HEAD_BUFFER_SIZE];  // received bytes not yet delivered
    char* recv_target;
    u32 recv_target_length;
    char* caller_buffer;
    u32 caller_length;
    u32 partial;       // 1 for socket_proxy_uncomplete_recv
    u32 bytes_held;    // bytes in head_buffer
    u32 body_held;     // of them, bytes of the current body (they lead the buffer)
    u32 content_length;
    u32 body_remaining;  // bytes of the current body not yet delivered; 0: the buffer starts a head
    u32 delivered;       // bytes given to the caller in the current receive
    SOCKET_RECV_CALLBACK recv_callback;
    SOCKET_PROXY_SOCKET socket;
    void* recv_user;

    u32 send_state;  // SOCKET_ENCAP_SEND_STATE
    u32 send_phase;  // 0 request head, 1 body
    char request_head[SOCKET_ENCAP_REQUEST_HEAD_SIZE];
    u32 head_length;
    u32 head_sent;
    u32 body_sent;
    const char* send_buffer;
    u32 send_length;
    SOCKET_SEND_CALLBACK send_callback;  // none for a GET
    void* send_user;

    // A send that arrived while a GET was going out; it starts once the GET is sent.
    u32 queued;
    const char* queued_buffer;
    u32 queued_length;
    SOCKET_SEND_CALLBACK queued_callback;
    void* queued_user;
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

// Sends `length` bytes as the body of one POST to the connected peer
// ("POST /p2p/index.html HTTP/1.1" with Host, Content-Length, Content-Type and Connection lines).
// The callback runs once: (0, pending, buffer, length) when head and body are out, or the first
// error with 0 bytes. While a GET is going out the send waits and follows it. The buffer stays the
// caller's until the callback. 0; -1 while another send is in progress or waiting; the peer-address
// or post error.
int socket_encap_http_client_send(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, SOCKET_SEND_CALLBACK cb,
                                  void* user);
// Sends a GET that asks the peer for a response, unless a request is being sent (then nothing).
// `length` is 0 and `cb` null: a GET has no caller to tell. 0 or the post error.
int socket_encap_http_client_send_http_get(SOCKET_PROXY_SOCKET s, u32 length, SOCKET_SEND_CALLBACK cb, void* user);
// Delivers exactly `length` bytes of response bodies (recv) or the first that become available
// (uncomplete_recv), sending a GET first when no request is outstanding. The callback runs once,
// never inside the call: (0, pending, buffer, bytes), or an error with 0 bytes: -1 for a response
// head that does not end within 127 bytes or lacks "Content-Length:", else the inner receive's or
// send's error as it came (MSG_TIMEOUT, MSG_CANCELLED, ERR_PEER_CLOSED, a platform error).
// 0; 12290 for a null buffer or callback; the post error.
int socket_encap_http_client_recv(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, SOCKET_RECV_CALLBACK cb,
                                  void* user);
int socket_encap_http_client_uncomplete_recv(SOCKET_PROXY_SOCKET s, char* buffer, u32 length,
                                             SOCKET_RECV_CALLBACK cb, void* user);
