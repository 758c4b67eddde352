// TLS layer of engine TCP sockets: a socket made by socket_proxy_create_tls speaks TLS 1.2 or newer
// to its server. The socket API hands the connect, sends and receives of such a socket here; callers
// see the callbacks of a plain socket, over the plaintext. The connect completes after the
// handshake, which names the host (SNI, for names only) and verifies the server's chain against the
// CA file and folder of the settings "tls.ca_file" and "tls.ca_dir", and its name or address
// against the host. Ciphertext moves through the socket API's direct operations (never limited);
// the speed limiter sees the plaintext requests. Receives decrypt straight into the caller's buffer.
// The TLS map (socket -> record) belongs to the socket API. Engine thread only: every OpenSSL object
// is made, used and freed there.
#pragma once

#include "async/socket_proxy.h"
#include "platform/types.h"

enum {
    SOCKET_TLS_INPUT_SIZE = 33792,   // ciphertext read ahead: two whole records with their overhead
    SOCKET_TLS_OUTPUT_SIZE = 4096,   // ciphertext to send; OpenSSL holds back what does not fit yet
    SOCKET_TLS_WRITE_CHUNK = 16384,  // plaintext bytes per record written
};

// Reads the CA settings (default "/etc/ssl/certs/ca-certificates.crt" and "/etc/ssl/certs"); the
// OpenSSL context is made at the first TLS socket. 0.
int init_socket_tls(void);
// Frees every record (also those of closed sockets whose operations never came back) and the
// context. 0.
int uninit_socket_tls(void);

// Makes s a TLS socket for `host` (a name or a dotted IPv4 address, 1 to 127 characters). 12290
// for a bad host; 1274 when s has a record already; SOCKET_PROXY_ERR_TLS when OpenSSL refuses to
// make the context or the connection object; the map's or memory error.
int socket_tls_attach(SOCKET_PROXY_SOCKET s, const char* host);
// True when s has a record (is a TLS socket that is not closed).
bool socket_tls_is_tls(SOCKET_PROXY_SOCKET s);

// TCP connect (time-out as given), then the handshake (time-out
// SOCKET_PROXY_TLS_HANDSHAKE_TIMEOUT_MS from the TCP connect). The callback runs once: 0 when the
// handshake is done; SOCKET_PROXY_ERR_TLS_CERTIFICATE when the chain, its dates or the host do not
// verify; SOCKET_PROXY_ERR_TLS_HANDSHAKE for a server that does not speak TLS 1.2 or newer with us
// (an alert, no common version, no TLS at all); MSG_TIMEOUT, MSG_CANCELLED, ERR_PEER_CLOSED (the
// server closed during the handshake) or a platform error. 0; -1 when the socket was connected or
// is connecting; the post's error (no callback then).
int socket_tls_connect(SOCKET_PROXY_SOCKET s, const SOCKET_ADDRESS* addr, u32 timeout_ms, SOCKET_CONNECT_CALLBACK cb,
                       void* user);
// Encrypts and sends the buffer; the callback runs once, when all of it went out as records (0 with
// `length`) or with the first error (SOCKET_PROXY_ERR_TLS for a broken TLS state, MSG_CANCELLED, a
// platform error) and 0 bytes. No time-out. 0; -1 while another send is in progress;
// SOCKET_PROXY_ERR_TLS before the handshake succeeded or after a TLS failure; the post's error.
int socket_tls_send(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, SOCKET_SEND_CALLBACK cb, void* user);
// Decrypts into the buffer: `length` bytes (partial 0) or the first that are there (partial 1),
// within timeout_ms. The callback runs once, never inside the call: 0 with the bytes;
// ERR_PEER_CLOSED with the bytes that came first when the server ended the stream (close_notify or
// the connection's end); MSG_TIMEOUT with the bytes so far (the socket stays usable);
// MSG_CANCELLED; SOCKET_PROXY_ERR_TLS for a record that does not decrypt; a platform error. 0; -1
// while another receive is in progress; SOCKET_PROXY_ERR_TLS before the handshake succeeded or
// after a TLS failure; the post's error.
int socket_tls_recv(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, u32 partial, u32 timeout_ms,
                    SOCKET_RECV_CALLBACK cb, void* user);
// The connect, send and receive of s whose callbacks have not run (0 for a plain socket).
u32 socket_tls_op_count(SOCKET_PROXY_SOCKET s);
// Before the descriptor closes: sends close_notify when the connection is up and idle (at once,
// without waiting) and removes the record. A record whose ciphertext operations are still
// outstanding has them cancelled and goes when they are back; the callbacks of its operations still
// run, with MSG_CANCELLED.
void socket_tls_close(SOCKET_PROXY_SOCKET s);

// A cancel of s's TCP operations (socket_proxy_cancel): a handshake or receive whose ciphertext
// read already completed ends with MSG_CANCELLED at its next step rather than reading again.
void socket_tls_cancel(SOCKET_PROXY_SOCKET s);

// Records alive, closed ones still waiting for their operations included (tests watch them go).
u32 socket_tls_live_count(void);
