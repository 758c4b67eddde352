// Engine socket API: posting socket messages with a callback record, the one completion dispatcher,
// name resolution (literal, static host map, common host cache, lookup) with the pending-lookup
// tables, cancel and pending counts. Engine thread only.

#include "async/socket_proxy.h"

#include <string.h>
#include <sys/socket.h>

#include "async/engine_loop.h"
#include "async/op_handlers.h"
#include "async/socket_encap.h"
#include "async/socket_tls.h"
#include "async/speed_limiter.h"
#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/list.h"
#include "platform/map.h"
#include "platform/memory.h"
#include "platform/net_info.h"
#include "platform/random.h"
#include "platform/set.h"
#include "platform/settings.h"
#include "platform/string_util.h"

namespace {

// One per posted socket message; which member is set follows the operation type.
struct CALLBACK_RECORD {
    // One slot is enough for the five signatures, since post_socket_message stores the pointer
    // untyped and socket_proxy_msg_notify picks the member by operation type. A new operation must
    // be matched to its member there, or the wrong signature is called.
    union {
        SOCKET_CONNECT_CALLBACK connect;
        SOCKET_ACCEPT_CALLBACK accept;
        SOCKET_SEND_CALLBACK send;
        SOCKET_RECV_CALLBACK recv;
        SOCKET_RECVFROM_CALLBACK recvfrom;
    } callback;
    void* user;
    // Records of messages not yet completed, so that those of an engine that stopped with
    // operations outstanding (their messages are freed without callback) can be released.
    CALLBACK_RECORD* prev;
    // Maintained by link_record and unlink_record; the newest record is at the head, so posting
    // and completing take constant time however many are outstanding.
    CALLBACK_RECORD* next;
};

// A name lookup on behalf of a connect (send_callback null) or a datagram send.
struct LOOKUP_RECORD {
    // Looked up again in the pending set when the lookup completes. If the socket's entry has
    // gone, the answer is dropped and the callback gets MSG_CANCELLED.
    SOCKET_PROXY_SOCKET socket;
    SOCKET_CONNECT_CALLBACK connect_callback;
    SOCKET_SEND_CALLBACK send_callback;
    // The caller's datagram, kept as a pointer and not copied, so it has to stay valid until
    // send_callback has run. Unused for a connect.
    const char* buffer;
    u32 length;
    void* user;
    u16 port;     // network order
    // The lookup message holds a pointer to this field, so the record must stay allocated until
    // lookup_notify has run.
    u32 address;  // the lookup's answer (room for one)
    // Outstanding lookups, released as the callback records are after a stop.
    LOOKUP_RECORD* prev;
    LOOKUP_RECORD* next;
};

// The lookups still outstanding for one socket; exists only while the list is not empty.
struct PENDING_LOOKUPS {
    SOCKET_PROXY_SOCKET socket;
    // Each node's element is a message id cast to a pointer, not an address; nothing is to be
    // freed through it. A node holds null only between the push and the return of post_message in
    // post_lookup.
    LIST msg_ids;
};

// A connect through the HTTP proxy, from the post of the proxy connect to the callback. Linked into
// the module's list so that a cancel reaches it between two of its steps.
struct PROXY_CONNECT {
    PROXY_CONNECT* prev;
    PROXY_CONNECT* next;
    SOCKET_PROXY_SOCKET socket;
    SOCKET_CONNECT_CALLBACK callback;
    void* user;
    // Taken once before the first post. Every later step gets only what remains of the total time,
    // so a slow proxy cannot stretch the connect by answering each step just in time.
    u32 started_ms;
    // Set by cancel_proxy_connects and read when a step completes; it turns even a successful
    // result into MSG_CANCELLED.
    bool cancelled;
    u32 request_length;
    // Bytes of the response head read so far, and so the offset in `head` at which the next read
    // is stored.
    u32 head_length;
    char request[2 * DNS_DOMAIN_NAME_SIZE + 48];  // two host:port texts and the fixed words
    char head[SOCKET_PROXY_PROXY_HEAD_MAX];
};

// The map uses `name` inside this block as its key, so key and value live and die together. A
// record is created with one address, so count is at least 1 and can be used as a divisor.
struct DOMAIN_RECORD {
    char name[DNS_DOMAIN_NAME_SIZE];
    u32 count;
    u32 addresses[DNS_DOMAIN_MAX_ADDRESSES];  // network order
};

// The host settings of the service servers whose names the common cache holds: the hub and
// reporter settings that those modules read with the same default, and five of this module's own.
const char* const kServiceHostSettings[DNS_COMMON_CACHE_SIZE] = {
    "res_query_setting.shub_addr",            // server hub
    "res_query_setting.phub_addr",            // peer hub
    "res_query_setting.tracker_addr",         // tracker hub
    "res_query_setting.partner_cdn_addr",     // partner-CDN hub
    "res_query_setting.cdn_manager_addr",     // CDN manager
    "res_query_setting.bt_hub_addr",          // BitTorrent hub
    "res_query_setting.emule_hub_addr",       // eMule hub
    "reporter_setting.stat_hub_addr",         // statistics hub
    "reporter_setting.emb_hub_report_host",   // device statistics server
    "p2p_setting.net_server_addr",            // peer-transport directory server
    "ptl_setting.ping_server_addr",           // peer-transport ping server
    "socket_proxy.media_site_host",
    "socket_proxy.phone_login_host",
    "socket_proxy.phone_portal_host",
    "socket_proxy.phone_vip_cache_host",
    "socket_proxy.wireless_vip_host",
};

// State of the whole module, touched only on the engine thread and therefore without locks. The
// two outstanding lists are separate from the pools because their records can outlive the pools at
// shutdown.
struct SocketProxy {
    SLAB* callback_pool = nullptr;
    SLAB* lookup_pool = nullptr;
    SLAB* pending_pool = nullptr;
    SET tcp_fd_msgid_set;  // g_tcp_fd_msgid_set
    SET udp_fd_msgid_set;  // g_udp_fd_msgid_set
    MAP domain_map;        // g_dns_domain_map: name -> DOMAIN_RECORD
    DNS_COMMON_CACHE_ENTRY common_cache[DNS_COMMON_CACHE_SIZE];
    // Entries really in use; the loops over common_cache stop here, as a test may supply fewer
    // names than the array holds.
    u32 common_cache_size = 0;
    PROXY_CONNECT proxy_connects;  // list head; prev/next point at itself when empty
    CALLBACK_RECORD* outstanding = nullptr;  // records whose message has not completed
    LOOKUP_RECORD* outstanding_lookups = nullptr;
    // Set once pools, sets, cache and lists exist. uninit_socket_proxy_module does nothing while
    // it is false, so a second uninit is harmless.
    bool ready = false;
};

SocketProxy g_proxy;
const char* const* g_common_hosts = nullptr;  // test names instead of the settings
u32 g_common_host_count = DNS_COMMON_CACHE_SIZE;
// When set, replaces the platform clock for the age of cache entries, so that a test can let them
// expire without waiting.
u32 (*g_seconds_clock)(void) = nullptr;

int post_socket_message(SOCKET_PROXY_SOCKET s, u16 device_type, u16 op, void* parameter, u32 timeout_ms,
                        void* callback, void* user);
int post_stream(SOCKET_PROXY_SOCKET s, u16 op, const char* buffer, u32 length, u32 one_shot, u32 timeout_ms,
                void* callback, void* user);
int post_sendto(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, const SOCKET_ADDRESS* to,
                SOCKET_SEND_CALLBACK cb, void* user);
int post_recv(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, u32 partial, u32 timeout_ms, SOCKET_RECV_CALLBACK cb,
              void* user);
int resolve_from_memory(const char* host, u32* address);
int post_lookup(SOCKET_PROXY_SOCKET s, const char* host, u16 port_net, SOCKET_CONNECT_CALLBACK connect_cb,
                SOCKET_SEND_CALLBACK send_cb, const char* buffer, u32 length, void* user);
int lookup_notify(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
SET* pending_set(u16 device_type);
PENDING_LOOKUPS* find_pending(SET* set, SOCKET_PROXY_SOCKET s);
u32 pending_lookup_count(u16 device_type, SOCKET_PROXY_SOCKET s);
void clear_pending_set(SET* set, bool close_sockets);
u32 now_seconds();
bool is_plain_host_name(const char* host);
int proxy_connected(int result, u32 pending, void* user);
void unlink_proxy_connect(PROXY_CONNECT* pc);
void cancel_proxy_connects(SOCKET_PROXY_SOCKET s);
template <typename RECORD>
void link_record(RECORD* record);
template <typename RECORD>
void unlink_record(RECORD* record);
// One overload per callback type instead of a cast at each call, so a function with a wrong
// signature is refused by the compiler rather than stored in the record.
void* as_callback(SOCKET_CONNECT_CALLBACK cb) { return reinterpret_cast<void*>(cb); }
void* as_callback(SOCKET_ACCEPT_CALLBACK cb) { return reinterpret_cast<void*>(cb); }
void* as_callback(SOCKET_SEND_CALLBACK cb) { return reinterpret_cast<void*>(cb); }
void* as_callback(SOCKET_RECV_CALLBACK cb) { return reinterpret_cast<void*>(cb); }
void* as_callback(SOCKET_RECVFROM_CALLBACK cb) { return reinterpret_cast<void*>(cb); }

// Reads only the socket, which lets find_pending search with a key that has no list. Comparing
// instead of subtracting keeps the order right for unsigned values far apart: 0 minus 4294967295
// would come out as 1.
int compare_pending(void* a, void* b) {
    u32 x = static_cast<PENDING_LOOKUPS*>(a)->socket;
    u32 y = static_cast<PENDING_LOOKUPS*>(b)->socket;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Names are cut to what a record holds, so a long name finds the record it was added under.
int compare_domains(void* a, void* b) {
    return yb_strncmp(static_cast<const char*>(a), static_cast<const char*>(b), DNS_DOMAIN_NAME_SIZE - 1);
}

}  // namespace

// ---- module ----

int init_socket_proxy_module(void) {
    // The tunnel map and TLS state come first, since every socket call below consults them. The
    // limiter is started last, because it posts through this module.
    int ret = init_socket_encap();
    if (ret == SUCCESS) ret = init_socket_tls();
    if (ret != SUCCESS) return ret;
    ret = mpool_create_slab(sizeof(CALLBACK_RECORD), 512, 0, &g_proxy.callback_pool);
    if (ret == SUCCESS) ret = mpool_create_slab(sizeof(LOOKUP_RECORD), 16, 0, &g_proxy.lookup_pool);
    if (ret == SUCCESS) ret = mpool_create_slab(sizeof(PENDING_LOOKUPS), 16, 0, &g_proxy.pending_pool);
    if (ret != SUCCESS) return yb_pass_up(ret);
    set_init(&g_proxy.tcp_fd_msgid_set, compare_pending);
    set_init(&g_proxy.udp_fd_msgid_set, compare_pending);
    memset(g_proxy.common_cache, 0, sizeof g_proxy.common_cache);
    // A test count above the array size is cut to it; a smaller one leaves the remaining entries
    // zeroed and outside the loops.
    g_proxy.common_cache_size = g_common_host_count < static_cast<u32>(DNS_COMMON_CACHE_SIZE) ? g_common_host_count : static_cast<u32>(DNS_COMMON_CACHE_SIZE);
    for (u32 i = 0; i < g_proxy.common_cache_size; ++i) {
        char host[SETTINGS_TEXT_SIZE] = SOCKET_PROXY_SERVICE_HOST_DEFAULT;
        if (g_common_hosts != nullptr) {
            yb_strncpy(host, g_common_hosts[i], DNS_DOMAIN_NAME_SIZE - 1);
        } else {
            // A store that cannot be read keeps the default: the name only saves a lookup.
            settings_get_str_item(kServiceHostSettings[i], host, sizeof host);
        }
        // The array was zeroed above and at most DNS_DOMAIN_NAME_SIZE - 1 characters are copied,
        // so the name stays terminated. Several entries may hold the same name, for instance when
        // their settings are absent and the default applies; lookup_notify fills them together.
        yb_strncpy(g_proxy.common_cache[i].name, host, DNS_DOMAIN_NAME_SIZE - 1);
    }
    map_init(&g_proxy.domain_map, compare_domains);
    // The head points at itself when the list is empty, so linking and unlinking need no null
    // checks.
    g_proxy.proxy_connects.prev = g_proxy.proxy_connects.next = &g_proxy.proxy_connects;
    // Set before the limiter starts, so that uninit still releases the pools and lists if that
    // last step fails.
    g_proxy.ready = true;
    return init_socket_proxy_speed_limit();
}

int uninit_socket_proxy_module(void) {
    if (!g_proxy.ready) return SUCCESS;
    // The limiter goes first, while the pools it needs for posting still exist.
    uninit_socket_proxy_speed_limit();
    // Emptying the sets also tells lookups that complete later that their socket is gone:
    // forget_lookup finds no entry and the result becomes MSG_CANCELLED.
    clear_pending_set(&g_proxy.tcp_fd_msgid_set, true);
    clear_pending_set(&g_proxy.udp_fd_msgid_set, false);
    // Proxy connects still running belong to their completions; they no longer point at the list.
    while (g_proxy.proxy_connects.next != &g_proxy.proxy_connects) unlink_proxy_connect(g_proxy.proxy_connects.next);
    dns_clear_domain_map();
    // Records of messages still outstanding are separate heap blocks: they stay valid for their
    // completions after the pools are gone.
    mpool_destory_slab(g_proxy.callback_pool);
    mpool_destory_slab(g_proxy.lookup_pool);
    mpool_destory_slab(g_proxy.pending_pool);
    // post_socket_message tests callback_pool for null, so a post after this point is refused with
    // an error instead of reaching a destroyed pool.
    g_proxy.callback_pool = g_proxy.lookup_pool = g_proxy.pending_pool = nullptr;
    g_proxy.ready = false;
    uninit_socket_tls();
    return uninit_socket_encap();
}

// ---- sockets ----

int socket_proxy_create(SOCKET_PROXY_SOCKET* out, int type) {
    // `out` is set to the invalid socket before the type is checked, so after any later failure
    // the caller holds a value that cannot be mistaken for a descriptor.
    if (out == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    *out = static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);
    if (type != SOCKET_TYPE_TCP && type != SOCKET_TYPE_UDP) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    int fd = -1;
    int ret = yb_create_socket(AF_INET, type == SOCKET_TYPE_TCP ? SOCK_STREAM : SOCK_DGRAM, 0, &fd);
    if (ret != SUCCESS) return yb_pass_up(ret);
    *out = static_cast<SOCKET_PROXY_SOCKET>(fd);
    return SUCCESS;
}

int socket_proxy_create_browser(SOCKET_PROXY_SOCKET* out, int type) { return socket_proxy_create(out, type); }

// Gives a TCP socket plus a tunnel record. The record's presence in the map is what makes
// socket_proxy_send, socket_proxy_recv and socket_proxy_uncomplete_recv take the HTTP path.
// Datagram sockets are refused, as the tunnel carries a byte stream.
int socket_proxy_create_http_client(SOCKET_PROXY_SOCKET* out, int type) {
    if (type != SOCKET_TYPE_TCP) {
        if (out != nullptr) *out = static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);
        return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    }
    int ret = socket_proxy_create(out, type);
    if (ret != SUCCESS) return ret;
    void* block = nullptr;
    ret = yb_malloc(sizeof(SOCKET_ENCAP_PROP), &block);
    if (ret == SUCCESS) {
        auto* prop = static_cast<SOCKET_ENCAP_PROP*>(block);
        // Zero is the start state of every field: nothing being sent, no request outstanding, and
        // an empty buffer in which a response head comes next.
        memset(prop, 0, sizeof *prop);
        prop->mode = SOCKET_ENCAP_MODE_HTTP_CLIENT;
        prop->socket = *out;
        ret = insert_socket_encap_prop(*out, prop);
        // The map owns the record only after a successful insert; until then it has to be freed
        // here.
        if (ret != SUCCESS) yb_free(prop);
    }
    if (ret != SUCCESS) {
        // The descriptor is closed before *out is overwritten, since *out is the only copy of it.
        yb_close_socket(static_cast<int>(*out));
        *out = static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);
    }
    return yb_pass_up(ret);
}

// Creates a TCP socket and attaches TLS state for `host`. From then on connect, send and receive
// find that state through socket_tls_is_tls, so callers use the ordinary calls.
int socket_proxy_create_tls(SOCKET_PROXY_SOCKET* out, const char* host) {
    if (out == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    *out = static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);
    // An empty name or one longer than DNS_DOMAIN_NAME_SIZE - 1 is refused before a descriptor is
    // made, so there is nothing to undo.
    if (host == nullptr || host[0] == '\0' || yb_strlen(host) > DNS_DOMAIN_NAME_SIZE - 1)
        return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    int ret = socket_proxy_create(out, SOCKET_TYPE_TCP);
    if (ret != SUCCESS) return ret;
    ret = socket_tls_attach(*out, host);
    if (ret != SUCCESS) {
        yb_close_socket(static_cast<int>(*out));
        *out = static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);
    }
    return ret;
}

// Tries up to SOCKET_PROXY_BIND_TRIES ports and leaves the bound one in *addr, where the caller
// has to read it. From port 8080 the tries go on with 8336 and 8592; past 65535 the 16-bit value
// wraps, so 65300 is followed by 20. When all tries fail, *addr holds the port after the last one
// tried, and the last error is returned.
int socket_proxy_bind(SOCKET_PROXY_SOCKET s, SOCKET_ADDRESS* addr) {
    if (addr == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    int ret = SUCCESS;
    for (int attempt = 0; attempt < SOCKET_PROXY_BIND_TRIES; ++attempt) {
        ret = yb_socket_bind(static_cast<int>(s), addr);
        if (ret == SUCCESS) return SUCCESS;
        // Peers and callers expect the walk of the network-order field: one step is 256 ports.
        addr->port = yb_htons(static_cast<u16>(yb_ntohs(addr->port) + 256));
    }
    return yb_pass_up(ret);
}

int socket_proxy_listen(SOCKET_PROXY_SOCKET s, int backlog) {
    return yb_pass_up(yb_socket_listen(static_cast<int>(s), backlog));
}

// TLS state and tunnel record are looked up by descriptor number, so both are dropped before the
// close: once closed, the number can be given to a new socket, which would then inherit them. For
// a plain socket there is no tunnel record and the removal still succeeds.
int socket_proxy_close(SOCKET_PROXY_SOCKET s) {
    socket_tls_close(s);
    remove_socket_encap_prop(s);
    return yb_close_socket(static_cast<int>(s));
}

// For owners that kept a descriptor across an engine stop, which may have closed it and let the
// number go to another socket. It is closed only if its present identity equals the one
// remembered; 0 means none was remembered. Otherwise just the tunnel record is removed and the
// descriptor is left to whoever has it now.
int socket_proxy_close_after_stop(SOCKET_PROXY_SOCKET s, u64 identity) {
    if (identity != 0 && yb_socket_identity(static_cast<int>(s)) == identity) return socket_proxy_close(s);
    remove_socket_encap_prop(s);
    return SUCCESS;
}

// ---- connect and accept ----

int socket_proxy_connect(SOCKET_PROXY_SOCKET s, const SOCKET_ADDRESS* addr, SOCKET_CONNECT_CALLBACK cb, void* user) {
    return socket_proxy_connect_with_timeout(s, addr, SOCKET_PROXY_CONNECT_TIMEOUT_MS, cb, user);
}

int socket_proxy_connect_with_timeout(SOCKET_PROXY_SOCKET s, const SOCKET_ADDRESS* addr, u32 timeout_ms,
                                      SOCKET_CONNECT_CALLBACK cb, void* user) {
    if (addr == nullptr || cb == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    // The choice between TLS and plain is made here, so connects that arrive through a name lookup
    // get it too.
    if (socket_tls_is_tls(s)) return socket_tls_connect(s, addr, timeout_ms, cb, user);
    return socket_proxy_raw_connect(s, addr, timeout_ms, cb, user);
}

// Posts a plain TCP connect without asking whether the socket is TLS. `addr` is read without a
// null check; callers must have made it.
int socket_proxy_raw_connect(SOCKET_PROXY_SOCKET s, const SOCKET_ADDRESS* addr, u32 timeout_ms,
                             SOCKET_CONNECT_CALLBACK cb, void* user) {
    SOCKET_ADDRESS copy = *addr;
    return post_socket_message(s, MSG_DEVICE_TCP, MSG_OP_CONNECT, &copy, timeout_ms, as_callback(cb), user);
}

// Connects at once when the address is known in memory, else after a lookup. The lookup has its
// own time limit, and the connect that follows starts with the full
// SOCKET_PROXY_CONNECT_TIMEOUT_MS, so the two times add up. The callback covers both steps and
// runs once.
int socket_proxy_connect_by_domain(SOCKET_PROXY_SOCKET s, const char* host, u16 port, SOCKET_CONNECT_CALLBACK cb,
                                   void* user) {
    if (host == nullptr || yb_strlen(host) < SOCKET_PROXY_MIN_HOST_LENGTH || cb == nullptr)
        return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    u32 address = 0;
    if (resolve_from_memory(host, &address) == SUCCESS) {
        SOCKET_ADDRESS to = {AF_INET, yb_htons(port), address};
        return socket_proxy_connect(s, &to, cb, user);
    }
    return post_lookup(s, host, yb_htons(port), cb, nullptr, nullptr, 0, user);
}

// Runs a chain of posted messages: connect to the proxy, send the CONNECT request, read the
// response head in small pieces, then the callback. PROXY_CONNECT travels along as the user
// pointer and is freed by finish_proxy_connect. On an error return the callback does not run.
int socket_proxy_connect_by_proxy(SOCKET_PROXY_SOCKET s, const char* host, u16 port, SOCKET_CONNECT_CALLBACK cb,
                                  void* user) {
    if (cb == nullptr || !is_plain_host_name(host)) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    void* block = nullptr;
    if (yb_malloc(sizeof(PROXY_CONNECT), &block) != SUCCESS) return SOCKET_PROXY_ERR_NO_RECORD;
    auto* pc = static_cast<PROXY_CONNECT*>(block);
    pc->socket = s;
    pc->callback = cb;
    pc->user = user;
    yb_time_ms(&pc->started_ms);
    pc->cancelled = false;
    pc->head_length = 0;
    // The host was limited to DNS_DOMAIN_NAME_SIZE - 1 characters above, so the text fits: twice
    // the name, 12 for two colons and five-digit ports, 29 fixed characters and the terminator
    // make 2 * DNS_DOMAIN_NAME_SIZE + 40, below the 48 spare bytes of the array.
    int length = yb_snprintf(pc->request, sizeof pc->request, "CONNECT %s:%u HTTP/1.1\r\nHost: %s:%u\r\n\r\n", host,
                             static_cast<unsigned>(port), host, static_cast<unsigned>(port));
    pc->request_length = static_cast<u32>(length);
    // The proxy's own address comes from yb_get_proxy on the reactor thread, as the handler connects.
    int ret = post_socket_message(s, MSG_DEVICE_TCP, MSG_OP_PROXY_CONNECT, nullptr, SOCKET_PROXY_BY_PROXY_TIMEOUT_MS,
                                  as_callback(proxy_connected), pc);
    if (ret != SUCCESS) {
        // Not linked yet, so freeing is all there is to undo.
        yb_free(pc);
        return ret;
    }
    // Linked at the tail only after the post succeeded. This relies on the completion not running
    // inside the post, since proxy_connected may unlink the record.
    PROXY_CONNECT* head = &g_proxy.proxy_connects;
    pc->prev = head->prev;
    pc->next = head;
    head->prev->next = pc;
    head->prev = pc;
    return SUCCESS;
}

// Waits without a time limit for one connection; a listener has to call again for the next one.
// Only a cancel or an error ends it early.
int socket_proxy_accept(SOCKET_PROXY_SOCKET s, SOCKET_ACCEPT_CALLBACK cb, void* user) {
    if (cb == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    MSG_ACCEPT_PARAM param = {};
    return post_socket_message(s, MSG_DEVICE_TCP, MSG_OP_ACCEPT, &param, MSG_WAIT_FOREVER, as_callback(cb), user);
}

// ---- TCP send and receive ----

int socket_proxy_send(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, SOCKET_SEND_CALLBACK cb, void* user) {
    // The tunnel is tested first; a socket without a record falls through to the TLS or plain
    // path.
    if (get_socket_encap_prop_by_sock(s) != nullptr) return socket_encap_http_client_send(s, buffer, length, cb, user);
    return socket_proxy_send_browser(s, buffer, length, cb, user);
}

// Skips the tunnel test, so the bytes go out as they are, or encrypted on a TLS socket. The
// limiter's sends come through here as well.
int socket_proxy_send_browser(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, SOCKET_SEND_CALLBACK cb,
                              void* user) {
    if (socket_tls_is_tls(s)) return socket_tls_send(s, buffer, length, cb, user);
    return post_stream(s, MSG_OP_SEND, buffer, length, 0, MSG_WAIT_FOREVER, as_callback(cb), user);
}

// Posts to the socket itself, with neither the tunnel nor the TLS test: the bytes given are the
// bytes on the wire.
int socket_proxy_send_function(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, SOCKET_SEND_CALLBACK cb,
                               void* user) {
    return post_stream(s, MSG_OP_SEND, buffer, length, 0, MSG_WAIT_FOREVER, as_callback(cb), user);
}

// Hands the send to the limiter, which posts it through socket_proxy_send_impl. The null target
// marks a stream send, where the peer is the connected one.
int socket_proxy_send_in_speed_limit(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, SOCKET_SEND_CALLBACK cb,
                                     void* user) {
    if (buffer == nullptr || length == 0 || cb == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    return speed_limit_add_send_request_data_item(s, MSG_DEVICE_TCP, buffer, length, nullptr, cb, user);
}

// Queues the receive with the limiter; it comes back through socket_proxy_recv_impl, which chooses
// the time limit from `partial`. With partial 0 the callback waits for the full length, with 1 it
// takes the first bytes that arrive.
int socket_proxy_recv_function(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, u32 partial,
                               SOCKET_RECV_CALLBACK cb, void* user) {
    if (buffer == nullptr || cb == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    return speed_limit_add_recv_request(s, MSG_DEVICE_TCP, buffer, length, as_callback(cb), user, partial);
}

int socket_proxy_recv(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, SOCKET_RECV_CALLBACK cb, void* user) {
    if (get_socket_encap_prop_by_sock(s) != nullptr) return socket_encap_http_client_recv(s, buffer, length, cb, user);
    return socket_proxy_recv_function(s, buffer, length, 0, cb, user);
}

int socket_proxy_uncomplete_recv(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, SOCKET_RECV_CALLBACK cb,
                                 void* user) {
    if (get_socket_encap_prop_by_sock(s) != nullptr)
        return socket_encap_http_client_uncomplete_recv(s, buffer, length, cb, user);
    return socket_proxy_recv_function(s, buffer, length, 1, cb, user);
}

// A direct receive that cannot get its record returns the error instead of calling back inside
// the call: callers must not see their completion before the call has returned.
int socket_proxy_recv_browser(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, SOCKET_RECV_CALLBACK cb, void* user) {
    // The arguments are refused here because the dispatcher calls the receive callback without a
    // null test, unlike the send callback.
    if (buffer == nullptr || cb == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    return post_recv(s, buffer, length, 0, SOCKET_PROXY_RECV_TIMEOUT_MS, cb, user);
}

int socket_proxy_uncomplete_recv_browser(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, SOCKET_RECV_CALLBACK cb,
                                         void* user) {
    if (buffer == nullptr || cb == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    return post_recv(s, buffer, length, 1, SOCKET_PROXY_PARTIAL_RECV_TIMEOUT_MS, cb, user);
}

// Takes ciphertext or plain bytes straight from the socket. Any nonzero `partial` becomes a
// one_shot of exactly 1.
int socket_proxy_raw_recv(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, u32 partial, u32 timeout_ms,
                          SOCKET_RECV_CALLBACK cb, void* user) {
    return post_stream(s, MSG_OP_RECV, buffer, length, partial != 0 ? 1 : 0, timeout_ms, as_callback(cb), user);
}

// ---- UDP ----

int socket_proxy_sendto(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, const SOCKET_ADDRESS* to,
                        SOCKET_SEND_CALLBACK cb, void* user) {
    return post_sendto(s, buffer, length, to, cb, user);
}

int socket_proxy_sendto_in_speed_limit(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length,
                                       const SOCKET_ADDRESS* to, SOCKET_SEND_CALLBACK cb, void* user) {
    if (buffer == nullptr || length == 0 || cb == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    return speed_limit_add_send_request_data_item(s, MSG_DEVICE_UDP, buffer, length, to, cb, user);
}

// Sends at once if the address is in memory, else after a lookup. Should the lookup fail, the
// callback gets the same buffer with 0 bytes sent.
int socket_proxy_sendto_by_domain(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, const char* host, u16 port,
                                  SOCKET_SEND_CALLBACK cb, void* user) {
    if (buffer == nullptr || length == 0 || host == nullptr || cb == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    u32 address = 0;
    if (resolve_from_memory(host, &address) == SUCCESS) {
        SOCKET_ADDRESS to = {AF_INET, yb_htons(port), address};
        return post_sendto(s, buffer, length, &to, cb, user);
    }
    return post_lookup(s, host, yb_htons(port), nullptr, cb, buffer, length, user);
}

// Sends in the calling thread without a message, so there is no callback, the send does not appear
// in socket_proxy_peek_op_count, and a cancel cannot reach it. The result is that of the platform
// call; nothing is retried.
int socket_proxy_sendto_at_once(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, const SOCKET_ADDRESS* to) {
    if (buffer == nullptr || length == 0 || to == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    u32 sent = 0;
    return yb_sendto(static_cast<int>(s), buffer, length, to, &sent);
}

// Starts no lookup: a name that is neither a literal, in the static map nor fresh in the common
// cache gives -1, and the caller has to do without it.
int socket_proxy_resolve_at_once(const char* host, u32* address) {
    if (host == nullptr || address == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    return resolve_from_memory(host, address);
}

// Waits for one datagram by way of the limiter. The partial flag is 0 because a datagram arrives
// whole; a shorter one simply completes with fewer bytes.
int socket_proxy_recvfrom(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, SOCKET_RECVFROM_CALLBACK cb, void* user) {
    if (buffer == nullptr || length == 0 || cb == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    return speed_limit_add_recv_request(s, MSG_DEVICE_UDP, buffer, length, as_callback(cb), user, 0);
}

// ---- posts for the limiter ----

int socket_proxy_recv_impl(const SL_RECV_REQUEST* r) {
    u32 timeout = r->partial != 0 ? SOCKET_PROXY_PARTIAL_RECV_TIMEOUT_MS : SOCKET_PROXY_RECV_TIMEOUT_MS;
    return post_recv(r->socket, r->buffer, r->length, r->partial, timeout, r->callback.recv, r->user);
}

// The counterpart for MSG_DEVICE_UDP. It waits without a time limit, and the sender's address is
// left empty here, to be passed on from the completed parameter.
int socket_proxy_recvfrom_impl(const SL_RECV_REQUEST* r) {
    MSG_DATAGRAM_PARAM param = {reinterpret_cast<u8*>(r->buffer), r->length, 0, {}};
    return post_socket_message(r->socket, MSG_DEVICE_UDP, MSG_OP_RECVFROM, &param, MSG_WAIT_FOREVER,
                               as_callback(r->callback.recvfrom), r->user);
}

int socket_proxy_send_impl(const SL_SEND_REQUEST* r) {
    return socket_proxy_send_browser(r->socket, r->buffer, r->length, r->callback, r->user);
}

int socket_proxy_sendto_impl(const SL_SEND_REQUEST* r) {
    return post_sendto(r->socket, r->buffer, r->length, &r->target, r->callback, r->user);
}

// ---- cancel and counts ----

int socket_proxy_cancel(SOCKET_PROXY_SOCKET s, u16 device_type) {
    // Any other device type would stop the whole engine when the loop takes the cancel.
    if (device_type != MSG_DEVICE_TCP && device_type != MSG_DEVICE_UDP) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    // An operation can be in several places: queued in the limiter, between two proxy steps,
    // inside TLS, posted to the reactor, or waiting for a name. They are gone through in that
    // order, the limiter first so that it does not post a request after the reactor was cleared.
    speed_limit_cancel_request(s, device_type);
    if (device_type == MSG_DEVICE_TCP) {
        cancel_proxy_connects(s);
        socket_tls_cancel(s);
    }
    // Lookups are not reached by this call: they are posted with device type MSG_DEVICE_NONE and
    // device id 0, hence the list of message ids below.
    int ret = cancel_message_by_device_id(s, device_type);
    if (ret != SUCCESS) return yb_pass_up(ret);
    PENDING_LOOKUPS* pending = find_pending(pending_set(device_type), s);
    if (pending == nullptr) return SUCCESS;
    // The walk keeps `n` across the cancel call, so it depends on lookup_notify, which erases
    // nodes and may free `pending`, running later from the loop and not inside the cancel.
    for (LIST_NODE* n = pending->msg_ids.next; n != &pending->msg_ids; n = n->next) {
        ret = cancel_message_by_msgid(static_cast<u32>(reinterpret_cast<uintptr_t>(n->element)));
        if (ret != SUCCESS) return yb_pass_up(ret);
    }
    return SUCCESS;
}

int socket_proxy_clear_fd_msgid_set(u16 device_type) {
    if (device_type != MSG_DEVICE_TCP && device_type != MSG_DEVICE_UDP) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    // Applies to sockets that have a lookup outstanding; others of the device type are not in the
    // set. Their operations are cancelled while the ids are still listed, and only then are the
    // entries dropped and the descriptors closed.
    SET* set = pending_set(device_type);
    int first_error = SUCCESS;
    // The cancelled lookups find no entry when they complete, and so post nothing to a descriptor
    // that may already belong to another socket. The socket's other operations (a datagram receive
    // waiting in the reactor or the limiter) are cancelled too: left on the closed descriptor they
    // would never complete, or would take the data of the next socket that gets the descriptor.
    for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n)) {
        int ret = socket_proxy_cancel(static_cast<PENDING_LOOKUPS*>(n->element)->socket, device_type);
        // A failure does not stop the walk, so the remaining sockets are still cancelled and
        // closed; the first error is what the caller gets.
        if (first_error == SUCCESS) first_error = ret;
    }
    clear_pending_set(set, true);
    return yb_pass_up(first_error);
}

int socket_proxy_get_peer_address(SOCKET_PROXY_SOCKET s, SOCKET_ADDRESS* out) {
    if (out == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    return yb_getpeername(static_cast<int>(s), out);
}

// Adds up posted operations, lookups and requests still held by the limiter, which together are
// what a caller waits for before it closes the socket. With one receive in the reactor, one lookup
// and two queued sends the count is 4. When the reactor count fails, *count stays 0.
int socket_proxy_peek_op_count(SOCKET_PROXY_SOCKET s, u16 device_type, u32* count) {
    if (count == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    *count = 0;
    u32 reactor = 0;
    int ret = peek_operation_count_by_device_id(s, device_type, &reactor);
    if (ret != SUCCESS) return ret;
    u32 limited = 0;
    speed_limit_peek_op_count(s, device_type, &limited);
    // A TLS socket's reactor operations are its ciphertext; its callers wait for the plaintext ones.
    if (device_type == MSG_DEVICE_TCP && socket_tls_is_tls(s)) reactor = socket_tls_op_count(s);
    *count = reactor + pending_lookup_count(device_type, s) + limited;
    return SUCCESS;
}

// ---- completion ----

int socket_proxy_msg_notify(MSG_INFO* info, int result, i16, u32, u32) {
    auto* record = static_cast<CALLBACK_RECORD*>(info->user);
    auto s = static_cast<SOCKET_PROXY_SOCKET>(info->device_id);
    u32 pending = 0;
    // Counted before the callback, so operations that the callback itself starts are not in the
    // number it receives.
    socket_proxy_peek_op_count(s, info->device_type, &pending);
    switch (info->operation_type) {
    // A proxy connect is reported through the same member; there it holds proxy_connected, which
    // carries on with the request instead of telling the caller.
    case MSG_OP_PROXY_CONNECT:
    case MSG_OP_CONNECT: {
        SOCKET_ADDRESS local = {};
        // A loopback address says nothing about how peers reach this box.
        if (result == SUCCESS && yb_getsockname(static_cast<int>(s), &local) == SUCCESS &&
            (yb_ntohl(local.address) >> 24) != 127 && local.address != 0)
            yb_set_local_ip(local.address);
        record->callback.connect(result, pending, record->user);
        break;
    }
    case MSG_OP_ACCEPT: {
        auto* param = static_cast<MSG_ACCEPT_PARAM*>(info->parameter);
        record->callback.accept(result, pending, param->accepted_socket, record->user);
        break;
    }
    case MSG_OP_SEND:
    case MSG_OP_SENDTO: {
        const u8* buffer = nullptr;
        u32 sent = 0;
        if (info->operation_type == MSG_OP_SEND) {
            auto* param = static_cast<MSG_STREAM_PARAM*>(info->parameter);
            buffer = param->buffer;
            sent = param->bytes_done;
        } else {
            auto* param = static_cast<MSG_DATAGRAM_PARAM*>(info->parameter);
            buffer = param->buffer;
            sent = param->bytes_done;
        }
        // A send may be posted without a callback when its caller does not want to know the
        // outcome.
        if (record->callback.send != nullptr)
            record->callback.send(result, pending, reinterpret_cast<const char*>(buffer), sent, record->user);
        break;
    }
    case MSG_OP_RECV: {
        auto* param = static_cast<MSG_STREAM_PARAM*>(info->parameter);
        // A stream read that succeeds with 0 bytes means the peer has ended its side. A request
        // for 0 bytes would look the same, so it is excluded and stays a success.
        if (result == SUCCESS && param->bytes_done == 0 && param->length != 0) result = ERR_PEER_CLOSED;
        record->callback.recv(result, pending, reinterpret_cast<char*>(param->buffer), param->bytes_done,
                              record->user);
        break;
    }
    case MSG_OP_RECVFROM: {
        // A datagram may be empty; UDP has no peer that closes.
        auto* param = static_cast<MSG_DATAGRAM_PARAM*>(info->parameter);
        record->callback.recvfrom(result, pending, reinterpret_cast<char*>(param->buffer), param->bytes_done,
                                  &param->peer, record->user);
        break;
    }
    default:
        break;
    }
    // Unlinked before it is freed, so that socket_proxy_release_outstanding_records cannot find a
    // record already returned to the pool.
    unlink_record(record);
    mpool_free_slip(g_proxy.callback_pool, record);
    return SUCCESS;
}

// For use after an engine stop, when the remaining messages will not complete. Calling it while
// messages can still complete would leave their completions with freed records. The callers'
// callbacks are not run.
int socket_proxy_release_outstanding_records(void) {
    // unlink_record moves the head on, which is what ends this loop.
    while (g_proxy.outstanding != nullptr) {
        CALLBACK_RECORD* record = g_proxy.outstanding;
        unlink_record(record);
        // The pool is passed as null because it may have been destroyed by
        // uninit_socket_proxy_module before this runs.
        mpool_free_slip(nullptr, record);
    }
    while (g_proxy.outstanding_lookups != nullptr) {
        LOOKUP_RECORD* record = g_proxy.outstanding_lookups;
        unlink_record(record);
        mpool_free_slip(nullptr, record);
    }
    return SUCCESS;
}

// ---- static host map ----

int dns_add_domain_ip(const char* host, const char* dotted) {
    if (host == nullptr || dotted == nullptr) return -1;
    u32 address = 0;
    int ret = yb_inet_aton(dotted, &address);
    if (ret != SUCCESS) return ret;
    void* found = nullptr;
    map_find_node(&g_proxy.domain_map, const_cast<char*>(host), &found);
    auto* record = static_cast<DOMAIN_RECORD*>(found);
    if (record != nullptr) {
        // Addresses beyond DNS_DOMAIN_MAX_ADDRESSES are dropped and the call still succeeds. The
        // same address added twice takes two slots, which makes resolve_from_memory choose it
        // twice as often.
        if (record->count < DNS_DOMAIN_MAX_ADDRESSES) record->addresses[record->count++] = address;
        return SUCCESS;
    }
    void* block = nullptr;
    ret = yb_malloc(sizeof(DOMAIN_RECORD), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    record = static_cast<DOMAIN_RECORD*>(block);
    memset(record, 0, sizeof *record);
    yb_strncpy(record->name, host, DNS_DOMAIN_NAME_SIZE - 1);
    record->count = 1;
    record->addresses[0] = address;
    // The key points into the record itself, not at the caller's text, which may be gone after
    // this call.
    PAIR pair = {record->name, record};
    ret = map_insert_node(&g_proxy.domain_map, &pair);
    if (ret != SUCCESS) yb_free(record);
    return yb_pass_up(ret);
}

int report_dns_query_result(void) { return SUCCESS; }

int dns_clear_domain_map(void) {
    MAP* map = &g_proxy.domain_map;
    if (map->set.comparator == nullptr) return SUCCESS;  // never initialised
    for (SET_NODE* n = map->set.end.left; n != &map->set.end; n = successor(&map->set, n))
        yb_free(static_cast<PAIR*>(n->element)->value);
    return map_clear(map);
}

// ---- forwards ----

int socket_proxy_set_speed_limit(u32 download_kb, u32 upload_kb) { return sl_set_speed_limit(download_kb, upload_kb); }
int socket_proxy_get_speed_limit(u32* download_kb, u32* upload_kb) { return sl_get_speed_limit(download_kb, upload_kb); }
u32 socket_proxy_get_p2s_recv_block_size(void) { return sl_get_p2s_recv_block_size(); }
u32 socket_proxy_speed_limit_get_download_speed(void) { return speed_limit_get_download_speed(); }
u32 socket_proxy_speed_limit_get_max_download_speed(void) { return speed_limit_get_max_download_speed(); }
u32 socket_proxy_speed_limit_get_upload_speed(void) { return speed_limit_get_upload_speed(); }

// ---- test seams ----

void socket_proxy_set_common_hosts_for_test(const char* const* names, u32 count) {
    g_common_hosts = names;
    g_common_host_count = names != nullptr ? count : static_cast<u32>(DNS_COMMON_CACHE_SIZE);
}

// Returns the live entry, so a test can read or change its address and age directly; null when the
// name is not cached.
DNS_COMMON_CACHE_ENTRY* socket_proxy_common_cache_entry_for_test(const char* name) {
    for (u32 i = 0; i < g_proxy.common_cache_size; ++i)
        if (yb_strcmp(g_proxy.common_cache[i].name, name) == 0) return &g_proxy.common_cache[i];
    return nullptr;
}

void socket_proxy_set_seconds_clock_for_test(u32 (*now)(void)) { g_seconds_clock = now; }

namespace {

// Gives link_record and unlink_record the list that belongs to the record type. It returns a
// reference, as both functions have to replace the head.
template <typename RECORD>
RECORD*& outstanding_head();
template <>
CALLBACK_RECORD*& outstanding_head<CALLBACK_RECORD>() { return g_proxy.outstanding; }
template <>
LOOKUP_RECORD*& outstanding_head<LOOKUP_RECORD>() { return g_proxy.outstanding_lookups; }

template <typename RECORD>
void link_record(RECORD* record) {
    RECORD*& head = outstanding_head<RECORD>();
    record->prev = nullptr;
    record->next = head;
    if (record->next != nullptr) record->next->prev = record;
    head = record;
}

template <typename RECORD>
void unlink_record(RECORD* record) {
    RECORD*& head = outstanding_head<RECORD>();
    // A record without a predecessor is the head or is not linked at all. The second test tells
    // these apart, so unlinking a record that is already off the list leaves the head alone.
    if (record->prev != nullptr)
        record->prev->next = record->next;
    else if (head == record)
        head = record->next;
    if (record->next != nullptr) record->next->prev = record->prev;
    record->prev = record->next = nullptr;
}

// Common end of all posts. On success the callback belongs to the message and runs later from
// socket_proxy_msg_notify; on an error return it will not run. Callers pass `parameter` from their
// own stack, so it is valid only until this returns.
int post_socket_message(SOCKET_PROXY_SOCKET s, u16 device_type, u16 op, void* parameter, u32 timeout_ms,
                        void* callback, void* user) {
    void* block = nullptr;
    // A null pool means that the module is not initialised. A datagram send reports a missing
    // record with its own code, other operations share one.
    if (g_proxy.callback_pool == nullptr || mpool_get_slip(g_proxy.callback_pool, &block) != SUCCESS)
        return op == MSG_OP_SENDTO ? static_cast<int>(SOCKET_PROXY_ERR_SENDTO_NO_RECORD) : static_cast<int>(SOCKET_PROXY_ERR_NO_RECORD);
    auto* record = static_cast<CALLBACK_RECORD*>(block);
    // Every member is a function pointer of the same size; the dispatcher reads the one of the op.
    record->callback.connect = reinterpret_cast<SOCKET_CONNECT_CALLBACK>(callback);
    record->user = user;
    // Linked before the post, so that a posted message has its record on the outstanding list from
    // the start; a failed post takes it off again.
    link_record(record);
    MSG_INFO info = {s, MSG_RESERVED_VALUE, device_type, op, 0, parameter, record};
    int ret = post_message(&info, socket_proxy_msg_notify, 1, timeout_ms, nullptr);
    if (ret != SUCCESS) {
        unlink_record(record);
        mpool_free_slip(g_proxy.callback_pool, record);
        return yb_pass_up(ret);
    }
    return SUCCESS;
}

int post_stream(SOCKET_PROXY_SOCKET s, u16 op, const char* buffer, u32 length, u32 one_shot, u32 timeout_ms,
                void* callback, void* user) {
    // The buffer is shared by sends and receives, hence the cast; a send only reads through it.
    // The zero is the count of bytes done so far.
    MSG_STREAM_PARAM param = {reinterpret_cast<u8*>(const_cast<char*>(buffer)), length, 0, one_shot};
    return post_socket_message(s, MSG_DEVICE_TCP, op, &param, timeout_ms, callback, user);
}

// A TCP receive that has passed the limiter or needs none: decrypted for a TLS socket.
int post_recv(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, u32 partial, u32 timeout_ms, SOCKET_RECV_CALLBACK cb,
              void* user) {
    if (socket_tls_is_tls(s)) return socket_tls_recv(s, buffer, length, partial, timeout_ms, cb, user);
    return socket_proxy_raw_recv(s, buffer, length, partial, timeout_ms, cb, user);
}

int post_sendto(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, const SOCKET_ADDRESS* to,
                SOCKET_SEND_CALLBACK cb, void* user) {
    MSG_DATAGRAM_PARAM param = {reinterpret_cast<u8*>(const_cast<char*>(buffer)), length, 0, {}};
    // With a null target the peer stays zeroed here; it is left to the handler to deal with that.
    if (to != nullptr) param.peer = *to;
    return post_socket_message(s, MSG_DEVICE_UDP, MSG_OP_SENDTO, &param, MSG_WAIT_FOREVER, as_callback(cb), user);
}

u32 now_seconds() {
    if (g_seconds_clock != nullptr) return g_seconds_clock();
    u32 now = 0;
    yb_time(&now);
    return now;
}

// Literal address, static host map, common cache: 0 with *address, else -1 (a lookup is needed).
int resolve_from_memory(const char* host, u32* address) {
    // Sources are tried from the cheapest and most explicit on: a dotted address needs no table,
    // and the static map comes before the cache so that a configured host overrides what a lookup
    // once returned.
    if (yb_inet_aton(host, address) == SUCCESS) return SUCCESS;
    if (map_size(&g_proxy.domain_map) > 0) {
        void* found = nullptr;
        map_find_node(&g_proxy.domain_map, const_cast<char*>(host), &found);
        if (auto* record = static_cast<DOMAIN_RECORD*>(found)) {
            // A private draw: reseeding the C library's generator here would reset it for every module.
            u32 draw = 0;
            // Picks one of the addresses to spread connections over them. With 3 addresses a draw
            // of 7 gives index 1; the draw stays 0, the first address, if no random bytes were
            // written.
            yb_random_bytes(&draw, sizeof draw);
            *address = record->addresses[draw % record->count];
            return SUCCESS;
        }
    }
    u32 now = now_seconds();
    for (u32 i = 0; i < g_proxy.common_cache_size; ++i) {
        const DNS_COMMON_CACHE_ENTRY& e = g_proxy.common_cache[i];
        // An address of 0 marks an entry not filled yet. The age is an unsigned difference: stored
        // at 1000 and asked at 1060, it is 60 s; a clock set back makes it huge, so the entry
        // counts as expired and a new lookup follows.
        if (e.address != 0 && yb_strcmp(e.name, host) == 0 && now - e.stored_at <= DNS_COMMON_CACHE_MAX_AGE_S) {
            *address = e.address;
            return SUCCESS;
        }
    }
    return -1;
}

SET* pending_set(u16 device_type) {
    return device_type == MSG_DEVICE_UDP ? &g_proxy.udp_fd_msgid_set : &g_proxy.tcp_fd_msgid_set;
}

PENDING_LOOKUPS* find_pending(SET* set, SOCKET_PROXY_SOCKET s) {
    // The sets get their comparator in init_socket_proxy_module; without this test a count or
    // cancel made before that would search an uninitialised tree.
    if (set->comparator == nullptr || set_size(set) == 0) return nullptr;
    // Only the socket is filled in, since that is all compare_pending reads.
    PENDING_LOOKUPS key;
    key.socket = s;
    void* found = nullptr;
    set_find_node(set, &key, &found);
    return static_cast<PENDING_LOOKUPS*>(found);
}

u32 pending_lookup_count(u16 device_type, SOCKET_PROXY_SOCKET s) {
    PENDING_LOOKUPS* pending = find_pending(pending_set(device_type), s);
    return pending != nullptr ? list_size(&pending->msg_ids) : 0;
}

// Keeps the rule that an entry exists only while it has ids. `pending` may be freed on return, so
// callers must not use it afterwards. It is erased from the set first because the set compares
// through its contents.
void release_pending_if_empty(SET* set, PENDING_LOOKUPS* pending) {
    if (list_size(&pending->msg_ids) > 0) return;
    set_erase_node(set, pending);
    mpool_free_slip(g_proxy.pending_pool, pending);
}

// The entry of s, made when missing; null when out of memory.
PENDING_LOOKUPS* take_pending(SET* set, SOCKET_PROXY_SOCKET s) {
    if (PENDING_LOOKUPS* pending = find_pending(set, s)) return pending;
    void* block = nullptr;
    if (mpool_get_slip(g_proxy.pending_pool, &block) != SUCCESS) return nullptr;
    auto* pending = static_cast<PENDING_LOOKUPS*>(block);
    pending->socket = s;
    list_init(&pending->msg_ids);
    // The entry is inserted with an empty list, so the caller must add an id or call
    // release_pending_if_empty.
    if (set_insert_node(set, pending) != SUCCESS) {
        mpool_free_slip(g_proxy.pending_pool, pending);
        return nullptr;
    }
    return pending;
}

// Posts a lookup and enters its id under the socket. Exactly one of connect_cb and send_cb is
// given; it decides which set holds the id and, later, which operation follows. On an error return
// record, node and entry are undone and no callback runs.
int post_lookup(SOCKET_PROXY_SOCKET s, const char* host, u16 port_net, SOCKET_CONNECT_CALLBACK connect_cb,
                SOCKET_SEND_CALLBACK send_cb, const char* buffer, u32 length, void* user) {
    void* block = nullptr;
    if (mpool_get_slip(g_proxy.lookup_pool, &block) != SUCCESS) return SOCKET_PROXY_ERR_NO_RECORD;
    auto* record = static_cast<LOOKUP_RECORD*>(block);
    *record = LOOKUP_RECORD{s, connect_cb, send_cb, buffer, length, user, port_net, 0, nullptr, nullptr};
    SET* set = pending_set(connect_cb != nullptr ? MSG_DEVICE_TCP : MSG_DEVICE_UDP);
    PENDING_LOOKUPS* pending = take_pending(set, s);
    // The id's list node is taken before the post, so that a posted lookup is always on the list.
    if (pending == nullptr || list_push(&pending->msg_ids, nullptr) != SUCCESS) {
        // The entry may have existed before with other lookups on it; it is released only if it is
        // empty.
        if (pending != nullptr) release_pending_if_empty(set, pending);
        mpool_free_slip(g_proxy.lookup_pool, record);
        return SOCKET_PROXY_ERR_NO_RECORD;
    }
    // The push added the new node at the tail. Its address is kept because the id, which the node
    // must hold, is known only after the post.
    LIST_NODE* id_node = pending->msg_ids.prev;
    // The length includes the terminator. The answer is written into the record, with room for one
    // address, so further addresses of the name are not used.
    MSG_LOOKUP_PARAM param = {const_cast<char*>(host), yb_strlen(host) + 1, &record->address, 1};
    MSG_INFO info = {0, MSG_RESERVED_VALUE, MSG_DEVICE_NONE, MSG_OP_LOOKUP, 0, &param, record};
    u32 id = 0;
    int ret = post_message(&info, lookup_notify, 1, SOCKET_PROXY_LOOKUP_TIMEOUT_MS, &id);
    if (ret != SUCCESS) {
        list_erase(&pending->msg_ids, id_node);
        release_pending_if_empty(set, pending);
        mpool_free_slip(g_proxy.lookup_pool, record);
        return yb_pass_up(ret);
    }
    // Relies on the completion not running inside the post: lookup_notify would find no node with
    // its id and report the lookup as cancelled.
    id_node->element = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
    link_record(record);
    return SUCCESS;
}

// False when the id is no longer listed: its table was cleared and the socket closed.
bool forget_lookup(SET* set, SOCKET_PROXY_SOCKET s, u32 msg_id) {
    PENDING_LOOKUPS* pending = find_pending(set, s);
    if (pending == nullptr) return false;
    bool found = false;
    for (LIST_NODE* n = pending->msg_ids.next; n != &pending->msg_ids; n = n->next) {
        if (n->element == reinterpret_cast<void*>(static_cast<uintptr_t>(msg_id))) {
            list_erase(&pending->msg_ids, n);
            found = true;
            break;
        }
    }
    release_pending_if_empty(set, pending);
    return found;
}

// socket_proxy_connect_dns_notify and socket_proxy_sendto_dns_notify in one.
int lookup_notify(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    // Copied, address included, before the record is freed, so that the callback or the operation
    // posted below may start new lookups while this one holds no pool block.
    LOOKUP_RECORD record = *static_cast<LOOKUP_RECORD*>(info->user);
    unlink_record(static_cast<LOOKUP_RECORD*>(info->user));
    mpool_free_slip(g_proxy.lookup_pool, info->user);
    auto* param = static_cast<MSG_LOOKUP_PARAM*>(info->parameter);
    bool is_connect = record.connect_callback != nullptr;
    u16 device_type = is_connect ? MSG_DEVICE_TCP : MSG_DEVICE_UDP;
    // Overrides even a successful lookup: the descriptor may belong to another socket by now, so
    // nothing may be posted to it.
    if (!forget_lookup(pending_set(device_type), record.socket, msg_id)) result = MSG_CANCELLED;

    if (result == SUCCESS && param->count > 0) {
        u32 now = now_seconds();
        // Only names put into the cache at init are refreshed; others are looked up again next
        // time. There is no early exit, as several entries can hold the same name.
        for (u32 i = 0; i < g_proxy.common_cache_size; ++i) {
            DNS_COMMON_CACHE_ENTRY& e = g_proxy.common_cache[i];
            if (yb_strcmp(e.name, param->name) == 0) {
                e.address = record.address;
                e.stored_at = now;
            }
        }
        SOCKET_ADDRESS to = {AF_INET, record.port, record.address};
        // The connect goes through the public call so that a TLS socket is handled as such. On
        // success the caller's callback has passed to the new message and must not be run here.
        int ret = is_connect ? socket_proxy_connect(record.socket, &to, record.connect_callback, record.user)
                             : post_sendto(record.socket, record.buffer, record.length, &to, record.send_callback,
                                           record.user);
        if (ret == SUCCESS) return SUCCESS;
        result = ret;
    } else if (result == SUCCESS) {
        result = MSG_TIMEOUT;  // the lookup found no address
    }
    u32 pending = 0;
    // The finished lookup was taken off its list above, so it is not part of this count.
    socket_proxy_peek_op_count(record.socket, device_type, &pending);
    if (is_connect)
        record.connect_callback(result, pending, record.user);
    else
        record.send_callback(result, pending, record.buffer, 0, record.user);
    return SUCCESS;
}

void clear_pending_set(SET* set, bool close_sockets) {
    // Takes the leftmost entry again each time, since erasing a node would break a running walk.
    // The message ids are only forgotten here, not cancelled.
    while (set_size(set) > 0) {
        auto* pending = static_cast<PENDING_LOOKUPS*>(set->end.left->element);
        if (close_sockets) yb_close_socket(static_cast<int>(pending->socket));
        list_clear(&pending->msg_ids);
        set_erase_node(set, pending);
        mpool_free_slip(g_proxy.pending_pool, pending);
    }
}

// ---- connect through the proxy ----

// The host goes into the request line as it is: only host-name characters, so no text of a caller
// can end the line or add header lines.
bool is_plain_host_name(const char* host) {
    if (host == nullptr) return false;
    u32 length = yb_strlen(host);
    // The upper limit is what keeps the request text within PROXY_CONNECT::request, so the two
    // must be changed together.
    if (length < SOCKET_PROXY_MIN_HOST_LENGTH || length > DNS_DOMAIN_NAME_SIZE - 1) return false;
    for (const char* c = host; *c != '\0'; ++c) {
        bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '.' ||
                  *c == '-' || *c == '_';
        if (!ok) return false;
    }
    return true;
}

// Leaves the node pointing at itself, so a second unlink changes nothing. That happens when uninit
// takes a running connect off the list and finish_proxy_connect later unlinks it again.
void unlink_proxy_connect(PROXY_CONNECT* pc) {
    pc->prev->next = pc->next;
    pc->next->prev = pc->prev;
    pc->prev = pc->next = pc;
}

void cancel_proxy_connects(SOCKET_PROXY_SOCKET s) {
    // Only marks the connects. The message in flight still carries the pointer, so the record is
    // left for its completion to free.
    PROXY_CONNECT* head = &g_proxy.proxy_connects;
    if (head->next == nullptr) return;  // never initialised
    for (PROXY_CONNECT* pc = head->next; pc != head; pc = pc->next)
        if (pc->socket == s) pc->cancelled = true;
}

// Ends the connect: the caller's callback, once.
void finish_proxy_connect(PROXY_CONNECT* pc, int result, u32 pending) {
    // Applied at the one exit, so a cancel also wins over a success or another error that arrives
    // after it.
    if (pc->cancelled) result = MSG_CANCELLED;
    // Copied out and the record freed before the call, so the callback may close the socket or
    // begin another proxy connect on it.
    SOCKET_CONNECT_CALLBACK cb = pc->callback;
    void* user = pc->user;
    unlink_proxy_connect(pc);
    yb_free(pc);
    cb(result, pending, user);
}

// What is left of the 16 s for the next step; 0 when they are used up.
u32 proxy_time_left(const PROXY_CONNECT* pc) {
    // The limit covers the whole chain: after 5 s of the 16 s, 11000 ms are left for the next
    // step, and at 16 s or more the result is 0 instead of an unsigned wrap to a huge time.
    u32 now = 0;
    yb_time_ms(&now);
    u32 elapsed = yb_time_elapsed(pc->started_ms, now);
    return elapsed < SOCKET_PROXY_BY_PROXY_TIMEOUT_MS ? SOCKET_PROXY_BY_PROXY_TIMEOUT_MS - elapsed : 0;
}

// Ends the connect when the step failed, was cancelled or the time is up; else posts it.
void next_proxy_step(PROXY_CONNECT* pc, int result, u32 pending,
                     int (*post)(PROXY_CONNECT* pc, u32 time_left)) {
    if (result == SUCCESS && pc->cancelled) result = MSG_CANCELLED;
    u32 time_left = proxy_time_left(pc);
    if (result == SUCCESS && time_left == 0) result = MSG_TIMEOUT;
    // After a successful post the record belongs to the next completion and may not be touched
    // here; a failed post ends the connect with the post's error.
    if (result == SUCCESS) result = post(pc, time_left);
    if (result != SUCCESS) finish_proxy_connect(pc, result, pending);
}

int proxy_head_received(int result, u32 pending, char* buffer, u32 received, void* user);
int proxy_request_sent(int result, u32 pending, const char*, u32, void* user);

// Written straight to the socket with the remaining time as its limit, as the request is addressed
// to the proxy and not to the target.
int post_proxy_request(PROXY_CONNECT* pc, u32 time_left) {
    return post_stream(pc->socket, MSG_OP_SEND, pc->request, pc->request_length, 0, time_left,
                       as_callback(proxy_request_sent), pc);
}

// Bytes of "\r\n\r\n" the head already ends with.
u32 head_terminator_match(const PROXY_CONNECT* pc) {
    static const char kEnd[] = "\r\n\r\n";
    // Tries the longest match first. After "\r\n\r" the answer is 3, although the last byte alone
    // would also match as 1; taking the shorter one would ask for bytes beyond the end of the
    // head.
    for (u32 match = 3; match > 0; --match)
        if (pc->head_length >= match && memcmp(pc->head + pc->head_length - match, kEnd, match) == 0) return match;
    return 0;
}

// Never more than can still belong to the head: what follows it is the target's stream.
int post_head_read(PROXY_CONNECT* pc, u32 time_left) {
    // A head \"HTTP/1.1 200 OK\" with its blank line has 19 bytes and is read as 4, 4, 4, 4 and 3:
    // after 16 bytes it ends in "\r", so 3 more can complete it. At least that many must still
    // follow, so the read cannot take a byte of the tunnelled stream.
    u32 want = 4 - head_terminator_match(pc);
    // A head that does not end within SOCKET_PROXY_PROXY_HEAD_MAX bytes is treated as a refusal,
    // before anything is written past the array.
    if (pc->head_length + want > sizeof pc->head) return SOCKET_PROXY_ERR_PROXY_REFUSED;
    return post_stream(pc->socket, MSG_OP_RECV, pc->head + pc->head_length, want, 0, time_left,
                       as_callback(proxy_head_received), pc);
}

int proxy_connected(int result, u32 pending, void* user) {
    next_proxy_step(static_cast<PROXY_CONNECT*>(user), result, pending, post_proxy_request);
    return SUCCESS;
}

int proxy_request_sent(int result, u32 pending, const char*, u32, void* user) {
    next_proxy_step(static_cast<PROXY_CONNECT*>(user), result, pending, post_head_read);
    return SUCCESS;
}

// "HTTP/1.x 2xx" at the start of the head.
bool proxy_accepted(const PROXY_CONNECT* pc) {
    const char* h = pc->head;
    // Twelve bytes are needed before h[7] to h[11] may be read: seven for "HTTP/1.", the minor
    // version, a space and three status digits. "HTTP/1.1 200" is accepted, "HTTP/1.0 407" is not.
    if (pc->head_length < 12 || memcmp(h, "HTTP/1.", 7) != 0 || h[7] < '0' || h[7] > '9' || h[8] != ' ') return false;
    return h[9] == '2' && h[10] >= '0' && h[10] <= '9' && h[11] >= '0' && h[11] <= '9';
}

int proxy_head_received(int result, u32 pending, char*, u32 received, void* user) {
    auto* pc = static_cast<PROXY_CONNECT*>(user);
    // Added before the result is examined, so head_length matches what is in the buffer when the
    // next read is placed.
    pc->head_length += received;
    // The status is judged only when the whole head is in. Reporting success earlier would leave
    // the rest of the head in the socket, where the caller would take it for the target's first
    // bytes.
    if (result == SUCCESS && pc->head_length >= 4 && memcmp(pc->head + pc->head_length - 4, "\r\n\r\n", 4) == 0) {
        finish_proxy_connect(pc, proxy_accepted(pc) ? static_cast<int>(SUCCESS) : SOCKET_PROXY_ERR_PROXY_REFUSED, pending);
        return SUCCESS;
    }
    // Reached when the head is not complete or the read failed; next_proxy_step tells the two
    // apart and either reads on or ends the connect.
    next_proxy_step(pc, result, pending, post_head_read);
    return SUCCESS;
}

}  // namespace
