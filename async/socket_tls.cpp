// TLS layer: the map of TLS sockets, the OpenSSL context and connection objects, a BIO over the
// record's own ciphertext buffers, and the steps that drive the handshake, sends and receives from
// the completions of the plain socket operations underneath. Engine thread only.
//
// Every plaintext operation keeps a ciphertext operation outstanding until it ends (a receive
// waiting for data, a send or a handshake flight going out), so that a cancel of the socket reaches
// it, and its callback runs only from such a completion, never inside a call.

#include "async/socket_tls.h"

#include <initializer_list>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stddef.h>
#include <string.h>

#include "async/engine_loop.h"
#include "async/op_handlers.h"
#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/map.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "platform/string_util.h"

namespace {

const char kDefaultCaFile[] = "/etc/ssl/certs/ca-certificates.crt";
const char kDefaultCaDir[] = "/etc/ssl/certs";

enum TlsState : u32 {
    kNew = 0,        // not connected
    kConnecting = 1, // TCP connect outstanding
    kHandshake = 2,
    kOpen = 3,
    kFailed = 4,     // the handshake or a record failed: nothing more goes through OpenSSL
};

// One operation of a caller: from its call (active) until its callback; done once its result is
// known, its callback waiting for the ciphertext operations it needs to come back.
struct TLS_OP {
    bool active;
    bool done;
    int result;
    char* buffer;  // the caller's plaintext
    u32 length;
    u32 moved;     // bytes OpenSSL took (send) or decrypted (receive)
    bool cancelled;  // a cancel came while its ciphertext operation was already back: no new wait
    union {
        SOCKET_CONNECT_CALLBACK connect;
        SOCKET_SEND_CALLBACK send;
        SOCKET_RECV_CALLBACK recv;
    } callback;
    void* user;
};

struct SOCKET_TLS {
    SOCKET_TLS* prev;  // every record, for the module stop
    SOCKET_TLS* next;
    SOCKET_PROXY_SOCKET socket;
    SSL* ssl;
    u32 state;
    bool closed;       // the owner closed the socket; the record waits for its operations
    u32 dispatching;   // callbacks running: a close inside one must not free the record

    TLS_OP connect;    // TCP connect, then handshake
    TLS_OP send;
    TLS_OP recv;
    u32 handshake_started_ms;
    u32 recv_partial;
    u32 recv_timeout_ms;
    u32 recv_started_ms;

    // The ciphertext operations underneath.
    bool raw_connect_out;
    bool raw_read_out;
    bool raw_send_out;
    bool peer_ended;  // the stream below has ended: reads past the buffered bytes see its end
    bool tls_ended;   // the server's close_notify came: every later read sees the end
    u32 in_start;     // unread ciphertext is in[in_start, in_end)
    u32 in_end;
    u32 out_start;    // ciphertext to send is out[out_start, out_end); a send covers up to flight_end
    u32 out_end;
    u32 flight_end;
    u8 in[SOCKET_TLS_INPUT_SIZE];
    u8 out[SOCKET_TLS_OUTPUT_SIZE];
};

struct TlsModule {
    MAP map;  // socket -> record, open sockets only
    SOCKET_TLS* records = nullptr;  // every record, closed ones still waiting included
    SSL_CTX* context = nullptr;
    BIO_METHOD* bio_method = nullptr;
    char ca_file[SETTINGS_TEXT_SIZE] = {};
    char ca_dir[SETTINGS_TEXT_SIZE] = {};
    u32 live = 0;
    bool ready = false;
};

TlsModule g_tls;

int compare_sockets(void* a, void* b) {
    auto x = static_cast<u32>(reinterpret_cast<uintptr_t>(a));
    auto y = static_cast<u32>(reinterpret_cast<uintptr_t>(b));
    return x < y ? -1 : (x > y ? 1 : 0);
}

void* socket_key(SOCKET_PROXY_SOCKET s) { return reinterpret_cast<void*>(static_cast<uintptr_t>(s)); }

SOCKET_TLS* find(SOCKET_PROXY_SOCKET s) {
    if (!g_tls.ready || map_size(&g_tls.map) == 0) return nullptr;
    void* value = nullptr;
    map_find_node(&g_tls.map, socket_key(s), &value);
    return static_cast<SOCKET_TLS*>(value);
}

int context(SSL_CTX** out);
void free_record(SOCKET_TLS* t);
void start_op(TLS_OP* op, char* buffer, u32 length, void* user);
u32 active_ops(const SOCKET_TLS* t);
int on_raw_connected(int result, u32 pending, void* user);
int on_raw_read(int result, u32 pending, char* buffer, u32 received, void* user);
int on_raw_sent(int result, u32 pending, const char* buffer, u32 sent, void* user);
void drive(SOCKET_TLS* t);
void step_send(SOCKET_TLS* t);
int flush(SOCKET_TLS* t);
int post_read(SOCKET_TLS* t, u32 timeout_ms, bool fill);
u32 time_left(u32 started_ms, u32 timeout_ms);

}  // namespace

// ---- module ----

int init_socket_tls(void) {
    map_init(&g_tls.map, compare_sockets);
    g_tls.records = nullptr;
    yb_strncpy(g_tls.ca_file, kDefaultCaFile, sizeof g_tls.ca_file - 1);
    yb_strncpy(g_tls.ca_dir, kDefaultCaDir, sizeof g_tls.ca_dir - 1);
    // A store that cannot be read keeps the defaults: the system's trust anchors.
    settings_get_str_item("tls.ca_file", g_tls.ca_file, sizeof g_tls.ca_file);
    settings_get_str_item("tls.ca_dir", g_tls.ca_dir, sizeof g_tls.ca_dir);
    g_tls.live = 0;
    g_tls.ready = true;
    return SUCCESS;
}

int uninit_socket_tls(void) {
    if (!g_tls.ready) return SUCCESS;
    // The engine is stopping: operations still outstanding never come back.
    while (g_tls.records != nullptr) free_record(g_tls.records);
    map_clear(&g_tls.map);
    if (g_tls.context != nullptr) SSL_CTX_free(g_tls.context);
    if (g_tls.bio_method != nullptr) BIO_meth_free(g_tls.bio_method);
    g_tls.context = nullptr;
    g_tls.bio_method = nullptr;
    g_tls.ready = false;
    ERR_clear_error();
    return SUCCESS;
}

// ---- records ----

int socket_tls_attach(SOCKET_PROXY_SOCKET s, const char* host) {
    if (!g_tls.ready) return SOCKET_PROXY_ERR_TLS;
    if (host == nullptr || host[0] == '\0' || yb_strlen(host) > DNS_DOMAIN_NAME_SIZE - 1)
        return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    if (find(s) != nullptr) return ERR_ELEMENT_EXISTS;
    SSL_CTX* ctx = nullptr;
    int ret = context(&ctx);
    if (ret != SUCCESS) return ret;
    void* block = nullptr;
    ret = yb_malloc(sizeof(SOCKET_TLS), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* t = static_cast<SOCKET_TLS*>(block);
    memset(t, 0, offsetof(SOCKET_TLS, in));  // the buffers need no clearing
    t->socket = s;
    t->state = kNew;
    ERR_clear_error();
    t->ssl = SSL_new(ctx);
    BIO* bio = t->ssl != nullptr ? BIO_new(g_tls.bio_method) : nullptr;
    if (bio == nullptr) {
        if (t->ssl != nullptr) SSL_free(t->ssl);
        yb_free(t);
        ERR_clear_error();
        return SOCKET_PROXY_ERR_TLS;
    }
    BIO_set_data(bio, t);
    BIO_set_init(bio, 1);
    SSL_set_bio(t->ssl, bio, bio);
    SSL_set_connect_state(t->ssl);
    // A literal address is checked against the certificate's addresses and never sent as a name.
    X509_VERIFY_PARAM* param = SSL_get0_param(t->ssl);
    u32 address = 0;
    bool ok = true;
    if (yb_inet_aton(host, &address) == SUCCESS) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1;
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set1_host(t->ssl, host) == 1 && SSL_set_tlsext_host_name(t->ssl, host) == 1;
    }
    PAIR pair = {socket_key(s), t};
    ret = ok ? map_insert_node(&g_tls.map, &pair) : static_cast<int>(SOCKET_PROXY_ERR_TLS);
    if (ret != SUCCESS) {
        SSL_free(t->ssl);
        yb_free(t);
        ERR_clear_error();
        return yb_pass_up(ret);
    }
    t->prev = nullptr;
    t->next = g_tls.records;
    if (t->next != nullptr) t->next->prev = t;
    g_tls.records = t;
    ++g_tls.live;
    return SUCCESS;
}

bool socket_tls_is_tls(SOCKET_PROXY_SOCKET s) { return find(s) != nullptr; }

u32 socket_tls_op_count(SOCKET_PROXY_SOCKET s) {
    SOCKET_TLS* t = find(s);
    if (t == nullptr) return 0;
    return active_ops(t);
}

u32 socket_tls_live_count(void) { return g_tls.live; }

void socket_tls_cancel(SOCKET_PROXY_SOCKET s) {
    SOCKET_TLS* t = find(s);
    if (t == nullptr) return;
    // The cancel underneath misses a ciphertext read whose completion is already on its way; the
    // step it brings must then end the operation instead of waiting for the peer again.
    for (TLS_OP* op : {&t->connect, &t->recv})
        if (op->active && !op->done) op->cancelled = true;
}

// ---- operations ----

int socket_tls_connect(SOCKET_PROXY_SOCKET s, const SOCKET_ADDRESS* addr, u32 timeout_ms, SOCKET_CONNECT_CALLBACK cb,
                       void* user) {
    SOCKET_TLS* t = find(s);
    if (t == nullptr) return SOCKET_PROXY_ERR_TLS;
    if (t->state != kNew || t->connect.active) return -1;
    int ret = socket_proxy_raw_connect(s, addr, timeout_ms, on_raw_connected, t);
    if (ret != SUCCESS) return ret;
    t->raw_connect_out = true;
    t->state = kConnecting;
    start_op(&t->connect, nullptr, 0, user);
    t->connect.callback.connect = cb;
    return SUCCESS;
}

int socket_tls_send(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, SOCKET_SEND_CALLBACK cb, void* user) {
    SOCKET_TLS* t = find(s);
    if (t == nullptr || t->state != kOpen) return SOCKET_PROXY_ERR_TLS;
    if (t->send.active) return -1;
    start_op(&t->send, const_cast<char*>(buffer), length, user);
    t->send.callback.send = cb;
    step_send(t);
    int ret = flush(t);
    // Nothing went out (an empty send, or a failure found at once): an empty send brings the
    // completion that ends the operation, so that its callback never runs inside this call.
    if (ret == SUCCESS && !t->raw_send_out) {
        ret = socket_proxy_send_function(s, reinterpret_cast<const char*>(t->out), 0, on_raw_sent, t);
        if (ret == SUCCESS) {
            t->raw_send_out = true;
            t->flight_end = t->out_start;
        }
    }
    if (ret != SUCCESS) t->send.active = false;
    return ret;
}

int socket_tls_recv(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, u32 partial, u32 timeout_ms,
                    SOCKET_RECV_CALLBACK cb, void* user) {
    SOCKET_TLS* t = find(s);
    if (t == nullptr || t->state != kOpen) return SOCKET_PROXY_ERR_TLS;
    if (t->recv.active || t->raw_read_out) return -1;
    start_op(&t->recv, buffer, length, user);
    t->recv.callback.recv = cb;
    t->recv_partial = partial;
    t->recv_timeout_ms = timeout_ms;
    yb_time_ms(&t->recv_started_ms);
    // Bytes already here are decrypted in the completion of an empty read.
    bool have = t->in_end > t->in_start || t->peer_ended || t->tls_ended || SSL_has_pending(t->ssl) == 1 ||
                length == 0;
    int ret = post_read(t, timeout_ms, !have);
    if (ret != SUCCESS) t->recv.active = false;
    return ret;
}

void socket_tls_close(SOCKET_PROXY_SOCKET s) {
    SOCKET_TLS* t = find(s);
    if (t == nullptr) return;
    map_erase_node(&g_tls.map, socket_key(s));
    t->closed = true;
    bool outstanding = t->raw_connect_out || t->raw_read_out || t->raw_send_out;
    if (t->state == kOpen && !outstanding && t->out_start == t->out_end) {
        // Best effort and at once: the socket is non-blocking and the alert is a few dozen bytes.
        ERR_clear_error();
        SSL_shutdown(t->ssl);
        u32 sent = 0;
        yb_send(static_cast<int>(s), t->out + t->out_start, t->out_end - t->out_start, &sent);
        t->out_start = t->out_end = 0;
        ERR_clear_error();
    }
    if (outstanding) {
        // They come back cancelled and end the operations still waiting on them.
        cancel_message_by_device_id(s, MSG_DEVICE_TCP);
        return;
    }
    if (t->dispatching == 0) free_record(t);
}

namespace {

// ---- the context and the BIO ----

int bio_write(BIO* bio, const char* data, int length) {
    auto* t = static_cast<SOCKET_TLS*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (!t->raw_send_out && t->out_start > 0) {
        memmove(t->out, t->out + t->out_start, t->out_end - t->out_start);
        t->out_end -= t->out_start;
        t->out_start = 0;
    }
    u32 room = SOCKET_TLS_OUTPUT_SIZE - t->out_end;
    if (room == 0 || length <= 0) {
        BIO_set_retry_write(bio);
        return -1;
    }
    u32 n = static_cast<u32>(length) < room ? static_cast<u32>(length) : room;
    memcpy(t->out + t->out_end, data, n);
    t->out_end += n;
    return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int length) {
    auto* t = static_cast<SOCKET_TLS*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    u32 have = t->in_end - t->in_start;
    if (have == 0) {
        if (t->peer_ended) return 0;
        BIO_set_retry_read(bio);
        return -1;
    }
    u32 n = length > 0 && static_cast<u32>(length) < have ? static_cast<u32>(length) : have;
    memcpy(data, t->in + t->in_start, n);
    t->in_start += n;
    return static_cast<int>(n);
}

long bio_ctrl(BIO* bio, int command, long, void*) {
    auto* t = static_cast<SOCKET_TLS*>(BIO_get_data(bio));
    switch (command) {
        case BIO_CTRL_FLUSH: return 1;  // the steps send what was written
        case BIO_CTRL_EOF: return t != nullptr && t->peer_ended && t->in_start == t->in_end ? 1 : 0;
        default: return 0;
    }
}

int context(SSL_CTX** out) {
    if (g_tls.context != nullptr) {
        *out = g_tls.context;
        return SUCCESS;
    }
    ERR_clear_error();
    if (g_tls.bio_method == nullptr) {
        g_tls.bio_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kxm socket");
        if (g_tls.bio_method == nullptr || BIO_meth_set_write(g_tls.bio_method, bio_write) != 1 ||
            BIO_meth_set_read(g_tls.bio_method, bio_read) != 1 || BIO_meth_set_ctrl(g_tls.bio_method, bio_ctrl) != 1) {
            ERR_clear_error();
            return SOCKET_PROXY_ERR_TLS;
        }
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        if (ctx != nullptr) SSL_CTX_free(ctx);
        ERR_clear_error();
        return SOCKET_PROXY_ERR_TLS;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A missing file or folder only leaves fewer anchors: those servers' chains are refused.
    if (g_tls.ca_file[0] != '\0') SSL_CTX_load_verify_locations(ctx, g_tls.ca_file, nullptr);
    if (g_tls.ca_dir[0] != '\0') SSL_CTX_load_verify_locations(ctx, nullptr, g_tls.ca_dir);
    // Servers often close without close_notify; the HTTP framing tells a short answer.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    ERR_clear_error();
    g_tls.context = ctx;
    *out = ctx;
    return SUCCESS;
}

void free_record(SOCKET_TLS* t) {
    (t->prev != nullptr ? t->prev->next : g_tls.records) = t->next;
    if (t->next != nullptr) t->next->prev = t->prev;
    SSL_free(t->ssl);  // with its BIO
    ERR_clear_error();
    yb_free(t);
    --g_tls.live;
}

// ---- posting the operations underneath ----

u32 time_left(u32 started_ms, u32 timeout_ms) {
    if (timeout_ms == MSG_WAIT_FOREVER) return MSG_WAIT_FOREVER;
    u32 now = 0;
    yb_time_ms(&now);
    u32 elapsed = yb_time_elapsed(started_ms, now);
    return elapsed < timeout_ms ? timeout_ms - elapsed : 0;
}

// A read of ciphertext into the free end of the input buffer (fill), or an empty one whose
// completion lets the steps go on with what is buffered.
int post_read(SOCKET_TLS* t, u32 timeout_ms, bool fill) {
    if (t->in_start == t->in_end) {
        t->in_start = t->in_end = 0;
    } else if (fill && t->in_start > 0) {
        memmove(t->in, t->in + t->in_start, t->in_end - t->in_start);
        t->in_end -= t->in_start;
        t->in_start = 0;
    }
    u32 room = fill ? SOCKET_TLS_INPUT_SIZE - t->in_end : 0;
    int ret = socket_proxy_raw_recv(t->socket, reinterpret_cast<char*>(t->in + t->in_end), room, 1, timeout_ms,
                                    on_raw_read, t);
    if (ret == SUCCESS) t->raw_read_out = true;
    return ret;
}

int flush(SOCKET_TLS* t) {
    if (t->raw_send_out || t->out_end == t->out_start) return SUCCESS;
    int ret = socket_proxy_send_function(t->socket, reinterpret_cast<const char*>(t->out + t->out_start),
                                         t->out_end - t->out_start, on_raw_sent, t);
    if (ret != SUCCESS) return ret;
    t->raw_send_out = true;
    t->flight_end = t->out_end;
    return SUCCESS;
}

// ---- ending operations ----

void start_op(TLS_OP* op, char* buffer, u32 length, void* user) {
    *op = TLS_OP{};
    op->active = true;
    op->buffer = buffer;
    op->length = length;
    op->user = user;
}

u32 active_ops(const SOCKET_TLS* t) {
    return (t->connect.active ? 1u : 0u) + (t->send.active ? 1u : 0u) + (t->recv.active ? 1u : 0u);
}

// The operation for its callback; the record no longer holds it.
TLS_OP take(TLS_OP* op) {
    TLS_OP copy = *op;
    op->active = op->done = false;
    return copy;
}

// The first result of an operation is its result.
void end_op(TLS_OP* op, int result) {
    if (!op->active || op->done) return;
    op->done = true;
    op->result = result;
}

// A failed connect has its other operation underneath cancelled: its callback waits for both.
void end_connect(SOCKET_TLS* t, int result) {
    if (!t->connect.active || t->connect.done) return;
    end_op(&t->connect, result);
    if (result != SUCCESS && (t->raw_read_out || t->raw_send_out) && !t->closed)
        cancel_message_by_device_id(t->socket, MSG_DEVICE_TCP);
}

// What the callers see outstanding: for an open socket the socket API's count (limiter requests and
// lookups with it), for a closed one what is left of the record.
u32 pending_of(SOCKET_TLS* t) {
    if (t->closed) return active_ops(t);
    u32 pending = 0;
    socket_proxy_peek_op_count(t->socket, MSG_DEVICE_TCP, &pending);
    return pending;
}

// Runs the callbacks of the operations that ended and whose ciphertext operations are back. A
// callback may start the next operation, or close the socket.
void deliver(SOCKET_TLS* t) {
    ++t->dispatching;
    for (;;) {
        // Each is taken off before its callback, which may start the next one.
        if (t->connect.done && !t->raw_connect_out && !t->raw_read_out && !t->raw_send_out) {
            TLS_OP op = take(&t->connect);
            op.callback.connect(op.result, pending_of(t), op.user);
            continue;
        }
        if (t->send.done && !t->raw_send_out) {
            TLS_OP op = take(&t->send);
            u32 sent = op.result == SUCCESS ? op.length : 0;
            if (op.callback.send != nullptr) op.callback.send(op.result, pending_of(t), op.buffer, sent, op.user);
            continue;
        }
        if (t->recv.done && !t->raw_read_out) {
            TLS_OP op = take(&t->recv);
            op.callback.recv(op.result, pending_of(t), op.buffer, op.moved, op.user);
            continue;
        }
        break;
    }
    --t->dispatching;
    bool idle = !t->raw_connect_out && !t->raw_read_out && !t->raw_send_out && t->dispatching == 0;
    if (t->closed && idle && active_ops(t) == 0) free_record(t);
}

// The socket is closed: whatever still waits ends cancelled.
void end_all_cancelled(SOCKET_TLS* t) {
    end_connect(t, MSG_CANCELLED);
    end_op(&t->send, MSG_CANCELLED);
    end_op(&t->recv, MSG_CANCELLED);
    deliver(t);
}

// ---- steps ----

void fail_tls(SOCKET_TLS* t) {
    t->state = kFailed;
    t->out_start = t->out_end = 0;  // no alert is sent: the owner closes the socket next
    ERR_clear_error();
}

void step_handshake(SOCKET_TLS* t) {
    ERR_clear_error();
    int r = SSL_do_handshake(t->ssl);
    if (r == 1) {
        t->state = kOpen;
        return;  // done once the last flight is out (drive)
    }
    int error = SSL_get_error(t->ssl, r);
    if (error == SSL_ERROR_WANT_WRITE) return;  // the flush makes room
    if (error == SSL_ERROR_WANT_READ) {
        if (t->raw_read_out) return;
        if (t->connect.cancelled) {
            end_connect(t, MSG_CANCELLED);
            return;
        }
        u32 left = time_left(t->handshake_started_ms, SOCKET_PROXY_TLS_HANDSHAKE_TIMEOUT_MS);
        int ret = left == 0 ? static_cast<int>(MSG_TIMEOUT) : post_read(t, left, true);
        if (ret != SUCCESS) end_connect(t, ret);
        return;
    }
    int result = SOCKET_PROXY_ERR_TLS_HANDSHAKE;
    if (SSL_get_verify_result(t->ssl) != X509_V_OK) result = SOCKET_PROXY_ERR_TLS_CERTIFICATE;
    else if (error == SSL_ERROR_ZERO_RETURN) result = ERR_PEER_CLOSED;
    fail_tls(t);
    end_connect(t, result);
}

// Encrypts as much of the send as the output buffer takes; it ends once all of it went out.
void step_send(SOCKET_TLS* t) {
    TLS_OP* op = &t->send;
    while (op->moved < op->length) {
        u32 rest = op->length - op->moved;
        int chunk = static_cast<int>(rest < SOCKET_TLS_WRITE_CHUNK ? rest : static_cast<u32>(SOCKET_TLS_WRITE_CHUNK));
        ERR_clear_error();
        int n = SSL_write(t->ssl, op->buffer + op->moved, chunk);
        if (n > 0) {
            op->moved += static_cast<u32>(n);
            continue;
        }
        if (SSL_get_error(t->ssl, n) == SSL_ERROR_WANT_WRITE) return;
        fail_tls(t);
        end_op(&t->send, SOCKET_PROXY_ERR_TLS);
        return;
    }
    if (t->out_start == t->out_end && !t->raw_send_out) end_op(&t->send, SUCCESS);
}

bool recv_satisfied(const SOCKET_TLS* t) {
    return t->recv.moved == t->recv.length || (t->recv_partial != 0 && t->recv.moved > 0);
}

void step_recv(SOCKET_TLS* t) {
    if (t->raw_read_out) return;
    TLS_OP* op = &t->recv;
    for (;;) {
        if (op->moved == op->length) {
            end_op(op, SUCCESS);
            return;
        }
        ERR_clear_error();
        int n = SSL_read(t->ssl, op->buffer + op->moved, static_cast<int>(op->length - op->moved));
        if (n > 0) {
            op->moved += static_cast<u32>(n);
            continue;
        }
        int error = SSL_get_error(t->ssl, n);
        if (error == SSL_ERROR_WANT_READ) {
            if (recv_satisfied(t)) {
                end_op(op, SUCCESS);
                return;
            }
            if (op->cancelled) {
                end_op(op, MSG_CANCELLED);
                return;
            }
            u32 left = time_left(t->recv_started_ms, t->recv_timeout_ms);
            int ret = left == 0 ? static_cast<int>(MSG_TIMEOUT) : post_read(t, left, true);
            if (ret != SUCCESS) end_op(op, ret);
            return;
        }
        if (error == SSL_ERROR_WANT_WRITE) return;  // a post-handshake message to answer first
        if (error == SSL_ERROR_ZERO_RETURN) {
            // The stream ended; a partial receive that got bytes reports the end next time.
            t->tls_ended = true;
            end_op(op, t->recv_partial != 0 && op->moved > 0 ? static_cast<int>(SUCCESS)
                                                             : static_cast<int>(ERR_PEER_CLOSED));
            return;
        }
        fail_tls(t);
        end_op(op, SOCKET_PROXY_ERR_TLS);
        return;
    }
}

// After a completion: each operation goes as far as the buffered bytes and the room allow, what
// was written is sent, and the operations that ended are called back.
void drive(SOCKET_TLS* t) {
    if (t->state == kHandshake && t->connect.active && !t->connect.done) step_handshake(t);
    if (t->state == kOpen) {
        if (t->send.active && !t->send.done) step_send(t);
        if (t->recv.active && !t->recv.done) step_recv(t);
    }
    int ret = t->state == kFailed ? static_cast<int>(SUCCESS) : flush(t);
    if (ret != SUCCESS) {
        end_connect(t, ret);
        end_op(&t->send, ret);
        if (!t->raw_read_out) end_op(&t->recv, ret);
    }
    if (t->state == kOpen && t->connect.active && !t->raw_send_out && t->out_start == t->out_end)
        end_connect(t, SUCCESS);
    deliver(t);
}

// ---- completions of the operations underneath ----

int on_raw_connected(int result, u32, void* user) {
    auto* t = static_cast<SOCKET_TLS*>(user);
    t->raw_connect_out = false;
    if (t->closed) {
        end_all_cancelled(t);
        return SUCCESS;
    }
    if (result != SUCCESS) {
        t->state = kNew;
        end_connect(t, result);
        deliver(t);
        return SUCCESS;
    }
    t->state = kHandshake;
    yb_time_ms(&t->handshake_started_ms);
    drive(t);
    return SUCCESS;
}

int on_raw_read(int result, u32, char*, u32 received, void* user) {
    auto* t = static_cast<SOCKET_TLS*>(user);
    t->raw_read_out = false;
    if (t->closed) {
        end_all_cancelled(t);
        return SUCCESS;
    }
    if (result == SUCCESS || result == ERR_PEER_CLOSED) {
        t->in_end += received;
        if (result == ERR_PEER_CLOSED) t->peer_ended = true;
    } else if (t->state == kHandshake || t->state == kConnecting) {
        end_connect(t, result);
    } else {
        end_op(&t->recv, result);  // the bytes decrypted so far go with the time-out or error
    }
    drive(t);
    return SUCCESS;
}

int on_raw_sent(int result, u32, const char*, u32, void* user) {
    auto* t = static_cast<SOCKET_TLS*>(user);
    t->raw_send_out = false;
    if (t->closed) {
        end_all_cancelled(t);
        return SUCCESS;
    }
    if (result == SUCCESS) {
        t->out_start = t->flight_end;
        if (t->out_start == t->out_end) t->out_start = t->out_end = 0;
    } else {
        // The connection is broken: whatever waited for this flight ends with it.
        t->out_start = t->out_end = 0;
        end_connect(t, result);
        end_op(&t->send, result);
        if (!t->raw_read_out) end_op(&t->recv, result);  // a receive waiting for this flight
    }
    drive(t);
    return SUCCESS;
}

}  // namespace
