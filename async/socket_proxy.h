// Engine socket API: the one way engine modules open, connect, send, receive and close sockets.
// Each asynchronous call becomes one socket message for the socket reactor; completions come back
// through socket_proxy_msg_notify, which calls the caller's typed callback. Host names resolve from a
// literal address, the static host map, the common host cache, then a lookup. A socket may carry a
// per-socket layer: the HTTP tunnel (socket_encap.h) or TLS (socket_tls.h). Engine thread only.
#pragma once

#include "async/msg.h"
#include "platform/socket.h"
#include "platform/types.h"

typedef u32 SOCKET_PROXY_SOCKET;

enum {
    SOCKET_PROXY_INVALID_SOCKET = -1,  // as a u32: 0xFFFFFFFF
    SOCKET_TYPE_TCP = 1,
    SOCKET_TYPE_UDP = 2,

    SOCKET_PROXY_ERR_NO_RECORD = 12289,         // no callback or lookup record (out of memory)
    SOCKET_PROXY_ERR_INVALID_ARGUMENT = 12290,
    SOCKET_PROXY_ERR_SENDTO_NO_RECORD = 1624,   // the send-to forms' code for a missing callback record
    SOCKET_PROXY_ERR_PROXY_REFUSED = 12291,     // the proxy answered CONNECT with no 2xx or no HTTP head
    SOCKET_PROXY_ERR_TLS_HANDSHAKE = 12292,     // the server does not speak TLS 1.2 or newer with us
    SOCKET_PROXY_ERR_TLS_CERTIFICATE = 12293,   // the server's chain, its dates or its name did not verify
    SOCKET_PROXY_ERR_TLS = 12294,               // a record that does not decrypt, or TLS not (or no longer) up

    SOCKET_PROXY_CONNECT_TIMEOUT_MS = 8000,
    SOCKET_PROXY_RECV_TIMEOUT_MS = 20000,       // full receive
    SOCKET_PROXY_PARTIAL_RECV_TIMEOUT_MS = 10000,
    SOCKET_PROXY_LOOKUP_TIMEOUT_MS = 30000,
    SOCKET_PROXY_BY_PROXY_TIMEOUT_MS = 16000,   // the proxy connect and its CONNECT exchange together
    SOCKET_PROXY_TLS_HANDSHAKE_TIMEOUT_MS = 20000,  // from the TCP connect to the end of the handshake
    SOCKET_PROXY_PROXY_HEAD_MAX = 1024,         // a longer answer head from the proxy is refused
    SOCKET_PROXY_BIND_TRIES = 3,
    SOCKET_PROXY_MIN_HOST_LENGTH = 3,           // shorter host names are refused
    DNS_DOMAIN_NAME_SIZE = 128,                 // static map and common cache names: at most 127 characters
    DNS_DOMAIN_MAX_ADDRESSES = 32,
    DNS_COMMON_CACHE_SIZE = 16,
    DNS_COMMON_CACHE_MAX_AGE_S = 3599999,       // in seconds, about 41.7 days
};

// The built-in host of every service server, and so the name of every common-cache entry until a
// service's host setting names another host.
#define SOCKET_PROXY_SERVICE_HOST_DEFAULT "127.0.0.1"

// Callbacks run on the engine thread. `pending` counts what is still outstanding on the socket when
// the callback runs: reactor operations, name lookups and requests queued in the speed limiter.
// Results: 0, MSG_TIMEOUT (also: a lookup found no address), MSG_CANCELLED, ERR_PEER_CLOSED or a
// platform error. Byte counts are what really moved (0 for a request cancelled before it was posted).
// The return value is ignored.
typedef int (*SOCKET_CONNECT_CALLBACK)(int result, u32 pending, void* user);
typedef int (*SOCKET_ACCEPT_CALLBACK)(int result, u32 pending, SOCKET_PROXY_SOCKET accepted, void* user);
typedef int (*SOCKET_SEND_CALLBACK)(int result, u32 pending, const char* buffer, u32 sent, void* user);
typedef int (*SOCKET_RECV_CALLBACK)(int result, u32 pending, char* buffer, u32 received, void* user);
// `sender` lives only during the callback; null when the request never reached the socket.
typedef int (*SOCKET_RECVFROM_CALLBACK)(int result, u32 pending, char* buffer, u32 received, SOCKET_ADDRESS* sender,
                                        void* user);

// Module start: tunnel map, record pools, pending-lookup tables, the common host cache (names, no
// addresses), the empty static host map and the speed limiter. The first failing step's error.
// The 16 cache names are the host settings of the service servers, default "127.0.0.1", cut to
// 127 characters: "res_query_setting." shub_addr, phub_addr, tracker_addr, partner_cdn_addr,
// cdn_manager_addr, bt_hub_addr, emule_hub_addr; "reporter_setting." stat_hub_addr,
// emb_hub_report_host; "p2p_setting.net_server_addr"; "ptl_setting.ping_server_addr";
// "socket_proxy." media_site_host, phone_login_host, phone_portal_host, phone_vip_cache_host,
// wireless_vip_host.
int init_socket_proxy_module(void);
// Module stop: the limiter's queued requests are dropped without callbacks, sockets with an
// outstanding TCP lookup are closed, the tables and the static map are emptied. Records of
// operations still outstanding are left to their completions. 0.
int uninit_socket_proxy_module(void);

// Creation. *out is -1 first; type SOCKET_TYPE_TCP or SOCKET_TYPE_UDP (12290 otherwise); the
// platform's error. The _browser form is the same socket, used with the unlimited calls.
int socket_proxy_create(SOCKET_PROXY_SOCKET* out, int type);
int socket_proxy_create_browser(SOCKET_PROXY_SOCKET* out, int type);
// A TCP socket whose stream is carried inside HTTP exchanges (socket_encap.h): its send, recv and
// uncomplete_recv go through the tunnel; connect, cancel and close are a plain socket's. 12290 for
// a type other than TCP; the creation's error; the map's error (the socket is closed again).
int socket_proxy_create_http_client(SOCKET_PROXY_SOCKET* out, int type);
// A TCP socket that speaks TLS to `host` (socket_tls.h): its connect completes after the handshake
// and its certificate checks, its sends and receives carry plaintext (the speed limiter counts it),
// the time-outs, cancel, pending counts and ERR_PEER_CLOSED are a plain socket's. 12290 for a null
// out or a host that is empty or over 127 characters; the creation's error; the TLS layer's
// (SOCKET_PROXY_ERR_TLS, or out of memory: the socket is closed again).
int socket_proxy_create_tls(SOCKET_PROXY_SOCKET* out, const char* host);
// Binds to *addr; when that fails the port moves up by 256 and the bind is tried again, at most 3
// binds. After a third failure the port moves once more and the error is returned. *addr keeps the
// port it ended on.
int socket_proxy_bind(SOCKET_PROXY_SOCKET s, SOCKET_ADDRESS* addr);
int socket_proxy_listen(SOCKET_PROXY_SOCKET s, int backlog);
// Sends a TLS socket's close_notify (when it is up and idle), removes its tunnel or TLS record and
// closes it. Callers cancel first and close once nothing is
// pending. The close's result.
int socket_proxy_close(SOCKET_PROXY_SOCKET s);
// After the engine thread has ended, for a plain or tunnelled socket (not TLS) whose close never
// came to pass: the stop closed every socket that had an operation with the socket reactor, and its
// descriptor number may belong to another socket by now. Closes s only while it still holds the
// socket of `identity` (yb_socket_identity when it was made); removes its tunnel record either way.
// 0.
int socket_proxy_close_after_stop(SOCKET_PROXY_SOCKET s, u64 identity);

// Connects (address copied), time-out 8 s or the caller's. 12290 null address or callback; 12289 no
// record; the post's error. A successful connect makes its local address the engine's local IPv4
// address (loopback addresses excepted).
int socket_proxy_connect(SOCKET_PROXY_SOCKET s, const SOCKET_ADDRESS* addr, SOCKET_CONNECT_CALLBACK cb, void* user);
int socket_proxy_connect_with_timeout(SOCKET_PROXY_SOCKET s, const SOCKET_ADDRESS* addr, u32 timeout_ms,
                                      SOCKET_CONNECT_CALLBACK cb, void* user);
// Resolves `host` (port in host order) and connects; a lookup may take up to 30 s first. 12290 for a
// host of 2 characters or fewer or a null callback; 12289 no record.
int socket_proxy_connect_by_domain(SOCKET_PROXY_SOCKET s, const char* host, u16 port, SOCKET_CONNECT_CALLBACK cb,
                                   void* user);
// Connects to host:port (port in host order) through the configured HTTP proxy (yb_set_proxy; when
// none is set, the gateway detection of yb_get_proxy): a TCP connect to the proxy, then
// "CONNECT host:port HTTP/1.1" and the proxy's answer head, all within 16 s. The callback runs once,
// as a connect's: 0 when the proxy answered 2xx (the socket then carries the stream to host, and
// nothing past the answer head has been read), MSG_TIMEOUT, MSG_CANCELLED, 12291 for any other
// answer, ERR_PEER_CLOSED when the proxy closed first, or the platform error. 12290 for a null
// callback, or a host that is not 3 to 127 characters of letters, digits, '.', '-' and '_' (it goes
// into the request as it is); 12289 no record; the post's error.
int socket_proxy_connect_by_proxy(SOCKET_PROXY_SOCKET s, const char* host, u16 port, SOCKET_CONNECT_CALLBACK cb,
                                  void* user);
// One accept, no time-out. 12290 without callback; 12289.
int socket_proxy_accept(SOCKET_PROXY_SOCKET s, SOCKET_ACCEPT_CALLBACK cb, void* user);

// TCP sends complete when the whole buffer went out or on an error; no time-out. The buffer stays the
// caller's and untouched until the callback. Every form of a TLS socket sends through its TLS layer.
// send: tunnelled sockets go through the tunnel, not speed-limited. send_browser: never tunnelled. send_in_speed_limit: queued in the upload limiter
// (12290 for a null buffer, 0 length or null callback; ERR_OUT_OF_MEMORY when it cannot be queued).
// 12289 no record; the post's error.
int socket_proxy_send(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, SOCKET_SEND_CALLBACK cb, void* user);
int socket_proxy_send_browser(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, SOCKET_SEND_CALLBACK cb,
                              void* user);
int socket_proxy_send_in_speed_limit(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, SOCKET_SEND_CALLBACK cb,
                                     void* user);

// TCP receives. Full forms complete when `length` bytes arrived (time-out 20 s), partial
// (uncomplete) forms with the first bytes (10 s). Every form of a TLS socket decrypts through its TLS
// layer (the limited forms wait in the limiter first). recv / uncomplete_recv: tunnelled sockets go
// through the tunnel, others are queued in the download limiter (12290 null buffer or callback;
// ERR_OUT_OF_MEMORY when it cannot be queued). _browser forms post directly (12289 no record).
// A receive of a non-zero length that gets 0 bytes reports ERR_PEER_CLOSED. No callback ever runs
// inside the call.
int socket_proxy_recv(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, SOCKET_RECV_CALLBACK cb, void* user);
int socket_proxy_uncomplete_recv(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, SOCKET_RECV_CALLBACK cb,
                                 void* user);
int socket_proxy_recv_browser(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, SOCKET_RECV_CALLBACK cb, void* user);
int socket_proxy_uncomplete_recv_browser(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, SOCKET_RECV_CALLBACK cb,
                                         void* user);

// UDP. sendto: one datagram, no time-out, not limited, no argument checks; 1624 when no record.
// sendto_in_speed_limit: queued in the upload limiter (12290 for a missing buffer, length or
// callback). sendto_by_domain: resolves like connect_by_domain (12290 for a missing buffer, length,
// host or callback). recvfrom: one datagram through the download limiter, no time-out (12290 for a
// missing buffer, length or callback); an empty datagram completes with 0 and 0 bytes.
int socket_proxy_sendto(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, const SOCKET_ADDRESS* to,
                        SOCKET_SEND_CALLBACK cb, void* user);
int socket_proxy_sendto_in_speed_limit(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length,
                                       const SOCKET_ADDRESS* to, SOCKET_SEND_CALLBACK cb, void* user);
int socket_proxy_sendto_by_domain(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, const char* host, u16 port,
                                  SOCKET_SEND_CALLBACK cb, void* user);
int socket_proxy_recvfrom(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, SOCKET_RECVFROM_CALLBACK cb, void* user);
// For a module's stop, when the loop will register nothing more (what the stop posts is freed
// unsent): one datagram sent at once on the calling thread, non-blocking and not limited. 0; 12290
// for a missing buffer, length or address; the platform's error (YB_WOULD_BLOCK when the socket's
// buffer is full). resolve_at_once: the address of `host` from a literal, the static host map or
// the common cache, never a lookup: 0, 12290 for a null argument, -1 when a lookup would be needed.
int socket_proxy_sendto_at_once(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, const SOCKET_ADDRESS* to);
int socket_proxy_resolve_at_once(const char* host, u32* address);

// Cancels everything outstanding on the socket for device type 1024 or 2048 (12290 for any other):
// limiter requests (called back at the limiter's next tick), reactor operations, a connect through
// the proxy at any of its steps, then name lookups. Every affected callback later runs once with
// MSG_CANCELLED. The first error, else 0.
int socket_proxy_cancel(SOCKET_PROXY_SOCKET s, u16 device_type);
// Closes every socket that has an outstanding name lookup of device type 1024 (connects) or 2048
// (datagram sends) and empties that pending-lookup table; 12290 for another type. Everything
// outstanding on those sockets is cancelled first (as socket_proxy_cancel): the lookups' and the
// other operations' callbacks run once with MSG_CANCELLED and nothing is posted to the closed
// sockets. The first cancel error, else 0 (every socket is closed either way).
int socket_proxy_clear_fd_msgid_set(u16 device_type);
// *count = reactor operations + outstanding lookups + limiter requests of the socket; the reactor's
// error (2058 for another device type) as is.
int socket_proxy_peek_op_count(SOCKET_PROXY_SOCKET s, u16 device_type, u32* count);
// The address a connected TCP socket reached (address and port in network order): where a second
// connection to the same server must go. 12290 for a null out; the platform's error (a socket not
// connected).
int socket_proxy_get_peer_address(SOCKET_PROXY_SOCKET s, SOCKET_ADDRESS* out);

// For the HTTP tunnel and the TLS layer: a direct TCP send (no time-out, never limited, tunnelled or
// encrypted). For the tunnel: a TCP receive queued in the download limiter with the given partial
// flag (12290 null buffer or callback).
int socket_proxy_send_function(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, SOCKET_SEND_CALLBACK cb,
                               void* user);
int socket_proxy_recv_function(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, u32 partial,
                               SOCKET_RECV_CALLBACK cb, void* user);

// For the TLS layer, the ciphertext under a TLS socket: a direct connect and a direct TCP receive
// with the partial flag and time-out given (never limited, tunnelled or encrypted). 12289 no record;
// the post's error.
int socket_proxy_raw_connect(SOCKET_PROXY_SOCKET s, const SOCKET_ADDRESS* addr, u32 timeout_ms,
                             SOCKET_CONNECT_CALLBACK cb, void* user);
int socket_proxy_raw_recv(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, u32 partial, u32 timeout_ms,
                          SOCKET_RECV_CALLBACK cb, void* user);

// For the speed limiter: posts a request that passed the budget. Receives time out after 10 s
// (partial) or 20 s (full); the rest have no time-out. 12289 / 1624 when no record, or the post's
// error: nothing is posted and no callback runs, the limiter reports the failure.
struct SL_RECV_REQUEST;
struct SL_SEND_REQUEST;
int socket_proxy_recv_impl(const SL_RECV_REQUEST* request);
int socket_proxy_recvfrom_impl(const SL_RECV_REQUEST* request);
int socket_proxy_send_impl(const SL_SEND_REQUEST* request);
int socket_proxy_sendto_impl(const SL_SEND_REQUEST* request);

// The MSG_CALLBACK of every socket message.
int socket_proxy_msg_notify(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
// After the engine thread has ended: frees the records of operations whose messages the stopping
// engine freed without completing them. Never while the engine runs. 0.
int socket_proxy_release_outstanding_records(void);

// Static host map. Adds the dotted address to host's record (the name cut to 127 characters): -1
// for a null argument, 1924 for a text that is no IPv4 address; a host keeps at most 32 addresses,
// further ones are ignored. 0, or the pool's error.
int dns_add_domain_ip(const char* host, const char* dotted);
// Empties the static host map. 0.
int dns_clear_domain_map(void);
// Nothing collects lookup results; kept for the reporters. 0.
int report_dns_query_result(void);

// Speed limiter forwards.
int socket_proxy_set_speed_limit(u32 download_kb, u32 upload_kb);
int socket_proxy_get_speed_limit(u32* download_kb, u32* upload_kb);
u32 socket_proxy_get_p2s_recv_block_size(void);
u32 socket_proxy_speed_limit_get_download_speed(void);
u32 socket_proxy_speed_limit_get_max_download_speed(void);
u32 socket_proxy_speed_limit_get_upload_speed(void);

// One common-cache entry: address 0 when none, stored in seconds since 1970.
typedef struct DNS_COMMON_CACHE_ENTRY {
    char name[DNS_DOMAIN_NAME_SIZE];
    u32 address;  // network order
    u32 stored_at;
} DNS_COMMON_CACHE_ENTRY;

// Test seams. The cache names to use from the next module start instead of the host settings
// (null goes back to the settings); the entry of `name` (null when none); the seconds clock (null restores yb_time).
void socket_proxy_set_common_hosts_for_test(const char* const* names, u32 count);
DNS_COMMON_CACHE_ENTRY* socket_proxy_common_cache_entry_for_test(const char* name);
void socket_proxy_set_seconds_clock_for_test(u32 (*now)(void));
