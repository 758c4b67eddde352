// HTTP tunnel: the tunnel map, the POST/GET request paths and the response reader that cuts
// response heads off and hands the bodies to the caller. Engine thread only.

#include "async/socket_encap.h"

#include <string.h>

#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/map.h"
#include "platform/memory.h"
#include "platform/socket.h"
#include "platform/string_util.h"

namespace {

// Tunnel properties keyed by socket. The map owns them: removal and shutdown release each with
// yb_free, so an inserted property must come from the matching allocator.
MAP g_encap_map;
bool g_encap_ready = false;

const char kPostHead[] =
    "POST /p2p/index.html HTTP/1.1\r\nHost: %s:%u\r\nContent-Length: %u\r\n"
    "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n";
const char kGetHead[] =
    "GET /p2p/index.html HTTP/1.1\r\nHost: %s:%u\r\n"
    "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n";
const char kContentLength[] = "Content-Length:";
// The most bytes the head buffer is asked to hold. A head that reaches this size without its empty
// line fails the receive.
const u32 kHeadRoom = SOCKET_ENCAP_HEAD_BUFFER_SIZE - 1;
const u32 kContentLengthDigits = 11;

// Compares instead of subtracting: the difference of two u32 values, such as 1 and 4294967295,
// does not fit an int and would give the wrong order.
int compare_sockets(void* a, void* b) {
    auto x = static_cast<u32>(reinterpret_cast<uintptr_t>(a));
    auto y = static_cast<u32>(reinterpret_cast<uintptr_t>(b));
    return x < y ? -1 : (x > y ? 1 : 0);
}

// The socket number itself becomes the key pointer. It is never dereferenced, so keys need no
// memory of their own.
void* socket_key(SOCKET_PROXY_SOCKET s) { return reinterpret_cast<void*>(static_cast<uintptr_t>(s)); }

int start_post(SOCKET_ENCAP_PROP* p, const char* buffer, u32 length, SOCKET_SEND_CALLBACK cb, void* user);
int start_get(SOCKET_ENCAP_PROP* p);
int start_receive(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, u32 partial, SOCKET_RECV_CALLBACK cb,
                  void* user);
int send_handler(int result, u32 pending, const char* buffer, u32 sent, void* user);
int recv_handler(int result, u32 pending, char* buffer, u32 received, void* user);

}  // namespace

// ---- the map ----

int init_socket_encap(void) {
    map_init(&g_encap_map, compare_sockets);
    g_encap_ready = true;
    return SUCCESS;
}

int uninit_socket_encap(void) {
    if (!g_encap_ready) return SUCCESS;
    // The properties go before the map is cleared, since its nodes hold the pointers needed to
    // free them.
    for (SET_NODE* n = g_encap_map.set.end.left; n != &g_encap_map.set.end; n = successor(&g_encap_map.set, n))
        yb_free(static_cast<PAIR*>(n->element)->value);
    map_clear(&g_encap_map);
    g_encap_ready = false;
    return SUCCESS;
}

// On success the map owns prop; on failure it is not freed here and stays with the caller.
int insert_socket_encap_prop(SOCKET_PROXY_SOCKET s, SOCKET_ENCAP_PROP* prop) {
    PAIR pair = {socket_key(s), prop};
    return yb_pass_up(map_insert_node(&g_encap_map, &pair));
}

SOCKET_ENCAP_PROP* get_socket_encap_prop_by_sock(SOCKET_PROXY_SOCKET s) {
    if (!g_encap_ready || map_size(&g_encap_map) == 0) return nullptr;
    // Stays null when the socket has no entry, which is how callers tell a plain socket from a
    // tunnelled one.
    void* value = nullptr;
    map_find_node(&g_encap_map, socket_key(s), &value);
    return static_cast<SOCKET_ENCAP_PROP*>(value);
}

int remove_socket_encap_prop(SOCKET_PROXY_SOCKET s) {
    SOCKET_ENCAP_PROP* prop = get_socket_encap_prop_by_sock(s);
    if (prop == nullptr) return SUCCESS;
    map_erase_node(&g_encap_map, socket_key(s));
    return yb_free(prop);
}

// ---- sending ----

int socket_encap_http_client_send(SOCKET_PROXY_SOCKET s, const char* buffer, u32 length, SOCKET_SEND_CALLBACK cb,
                                  void* user) {
    SOCKET_ENCAP_PROP* p = get_socket_encap_prop_by_sock(s);
    if (p == nullptr || p->mode != SOCKET_ENCAP_MODE_HTTP_CLIENT) return -1;
    // One send at a time, as on a plain socket; a second would lose the first one's callback.
    if (p->send_state == SOCKET_ENCAP_SEND_POST || p->queued != 0) return -1;
    // A GET is still going out, and a POST started now would mix its bytes into that request. The
    // send is parked in the single queued slot and started by start_queued_send, so the buffer
    // must stay valid until the callback.
    if (p->send_state == SOCKET_ENCAP_SEND_GET) {
        p->queued = 1;
        p->queued_buffer = buffer;
        p->queued_length = length;
        p->queued_callback = cb;
        p->queued_user = user;
        return SUCCESS;
    }
    return start_post(p, buffer, length, cb, user);
}

int socket_encap_http_client_send_http_get(SOCKET_PROXY_SOCKET s, u32, SOCKET_SEND_CALLBACK, void*) {
    SOCKET_ENCAP_PROP* p = get_socket_encap_prop_by_sock(s);
    if (p == nullptr || p->mode != SOCKET_ENCAP_MODE_HTTP_CLIENT) return -1;
    // A request already being sent will bring a response of its own, so no GET is added and the
    // call still succeeds. The length, callback and user arguments are not used.
    if (p->send_state != SOCKET_ENCAP_SEND_IDLE) return SUCCESS;
    return start_get(p);
}

// ---- receiving ----

int socket_encap_http_client_recv(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, SOCKET_RECV_CALLBACK cb,
                                  void* user) {
    return start_receive(s, buffer, length, 0, cb, user);
}

// Differs from the plain receive only in partial = 1: the callback comes after the first body
// bytes instead of waiting for the full length.
int socket_encap_http_client_uncomplete_recv(SOCKET_PROXY_SOCKET s, char* buffer, u32 length,
                                             SOCKET_RECV_CALLBACK cb, void* user) {
    return start_receive(s, buffer, length, 1, cb, user);
}

namespace {

// ---- request heads and the send steps ----

int build_request_head(SOCKET_ENCAP_PROP* p, bool with_body, u32 body_length) {
    // The Host line is built from the address the socket is connected to, in dotted form: 15
    // characters at most, plus the terminator, fill host.
    SOCKET_ADDRESS peer = {};
    int ret = yb_getpeername(static_cast<int>(p->socket), &peer);
    if (ret != SUCCESS) return yb_pass_up(ret);
    char host[16] = {};
    yb_inet_ntoa(peer.address, host, sizeof host);
    unsigned port = yb_ntohs(peer.port);
    int length = with_body ? yb_snprintf(p->request_head, sizeof p->request_head, kPostHead, host, port,
                                         static_cast<unsigned>(body_length))
                           : yb_snprintf(p->request_head, sizeof p->request_head, kGetHead, host, port);
    p->head_length = static_cast<u32>(length);
    // Progress restarts at the head, since send_handler works out from these fields what is left
    // to send.
    p->head_sent = 0;
    p->body_sent = 0;
    p->send_phase = 0;
    return SUCCESS;
}

int send_rest_of_head(SOCKET_ENCAP_PROP* p) {
    return socket_proxy_send_function(p->socket, p->request_head + p->head_sent, p->head_length - p->head_sent,
                                      send_handler, p);
}

int send_rest_of_body(SOCKET_ENCAP_PROP* p) {
    return socket_proxy_send_function(p->socket, p->send_buffer + p->body_sent, p->send_length - p->body_sent,
                                      send_handler, p);
}

// Sends the head first and leaves the body to send_handler. If the first send cannot be posted,
// the error is returned, the callback is not called, and the state goes back to idle so that a new
// send is accepted.
int start_post(SOCKET_ENCAP_PROP* p, const char* buffer, u32 length, SOCKET_SEND_CALLBACK cb, void* user) {
    int ret = build_request_head(p, true, length);
    if (ret != SUCCESS) return ret;
    p->send_buffer = buffer;
    p->send_length = length;
    p->send_callback = cb;
    p->send_user = user;
    p->send_state = SOCKET_ENCAP_SEND_POST;
    ret = send_rest_of_head(p);
    if (ret != SUCCESS) p->send_state = SOCKET_ENCAP_SEND_IDLE;
    return ret;
}

int start_get(SOCKET_ENCAP_PROP* p) {
    int ret = build_request_head(p, false, 0);
    if (ret != SUCCESS) return ret;
    // A GET has no body and no owner to tell, so finish_send only has the parked send to look
    // after.
    p->send_buffer = nullptr;
    p->send_length = 0;
    p->send_callback = nullptr;
    p->send_user = nullptr;
    p->send_state = SOCKET_ENCAP_SEND_GET;
    ret = send_rest_of_head(p);
    if (ret != SUCCESS) p->send_state = SOCKET_ENCAP_SEND_IDLE;
    return ret;
}

// Counts the socket's pending operations for a callback that is called without a count from the
// socket layer.
u32 pending_of(const SOCKET_ENCAP_PROP* p) {
    u32 pending = 0;
    socket_proxy_peek_op_count(p->socket, MSG_DEVICE_TCP, &pending);
    return pending;
}

// The send that waited behind a GET, now that the GET is out (or failed with `result`).
void start_queued_send(SOCKET_ENCAP_PROP* p, int result) {
    if (p->queued == 0) return;
    // Cleared before the POST starts or the callback runs, so the slot is free again if the
    // callback sends at once.
    p->queued = 0;
    if (result == SUCCESS) result = start_post(p, p->queued_buffer, p->queued_length, p->queued_callback,
                                               p->queued_user);
    // The sender was already given SUCCESS when its data was parked, so an error here can reach it
    // only through its callback.
    if (result != SUCCESS && p->queued_callback != nullptr)
        p->queued_callback(result, pending_of(p), p->queued_buffer, 0, p->queued_user);
}

void finish_send(SOCKET_ENCAP_PROP* p, u32 pending) {
    bool was_post = p->send_state == SOCKET_ENCAP_SEND_POST;
    // Idle before the callback runs, so that the owner may post its next send from inside it.
    p->send_state = SOCKET_ENCAP_SEND_IDLE;
    p->send_phase = 0;
    // The request is out and its response is due; post_next_read therefore reads without sending a
    // GET first.
    p->request_outstanding = 1;
    if (was_post) {
        // Reports the caller's own length and leaves the head out: a body of 100 bytes behind a
        // head of 150 is reported as 100.
        if (p->send_callback != nullptr) p->send_callback(SUCCESS, pending, p->send_buffer, p->send_length, p->send_user);
        return;
    }
    start_queued_send(p, SUCCESS);
}

// Runs after each partial send and posts the next one. With a head of 150 bytes and a body of 100,
// a first send of 90 leads to one of 60 from offset 90; when that is done the phase becomes 1 and
// the body follows the same way.
int send_handler(int result, u32 pending, const char*, u32 sent, void* user) {
    auto* p = static_cast<SOCKET_ENCAP_PROP*>(user);
    if (result != SUCCESS) {
        if (p->send_state == SOCKET_ENCAP_SEND_POST) {
            // The owner closes the socket after an error; the state no longer matters.
            p->send_state = SOCKET_ENCAP_SEND_IDLE;
            if (p->send_callback != nullptr) p->send_callback(result, pending, p->send_buffer, 0, p->send_user);
        } else {
            // A failed GET stays in its state; the send behind it is told instead of left waiting.
            start_queued_send(p, result);
        }
        return SUCCESS;
    }
    int ret = SUCCESS;
    if (p->send_phase == 0) {
        p->head_sent += sent;
        if (p->head_sent < p->head_length) {
            ret = send_rest_of_head(p);
        } else if (p->send_state == SOCKET_ENCAP_SEND_POST && p->send_length > 0) {
            // Only a POST with data gets here. A GET or a POST of length 0 is finished by its head
            // alone.
            p->send_phase = 1;
            ret = send_rest_of_body(p);
        } else {
            finish_send(p, pending);
        }
    } else {
        p->body_sent += sent;
        if (p->body_sent < p->send_length)
            ret = send_rest_of_body(p);
        else
            finish_send(p, pending);
    }
    // A follow-up send that could not be posted takes the same path as one that failed later, so
    // the owner still hears of it. The nested call returns from its error branch and goes no
    // deeper.
    if (ret != SUCCESS) send_handler(ret, pending, nullptr, 0, p);
    return SUCCESS;
}

// ---- the receive steps ----

int post_inner_recv(SOCKET_ENCAP_PROP* p, char* target, u32 length, u32 partial) {
    p->recv_target = target;
    p->recv_target_length = length;
    return socket_proxy_recv_function(p->socket, target, length, partial, recv_handler, p);
}

// Asks for a response first when none is on its way, then reads: head bytes into the head buffer
// (always partial: they may end anywhere), or body bytes straight into the caller's buffer.
int post_next_read(SOCKET_ENCAP_PROP* p) {
    if (p->request_outstanding == 0) {
        int ret = socket_encap_http_client_send_http_get(p->socket, 0, nullptr, nullptr);
        if (ret != SUCCESS) return ret;
    }
    // Held bytes come earlier in the stream than anything still on the socket, so a direct read is
    // allowed only when none are held.
    if (p->body_remaining > 0 && p->bytes_held == 0) {
        p->recv_state = 1;
        u32 want = p->caller_length - p->delivered;
        // Never reads past the current body, or the next response's head would land in the
        // caller's buffer. With 700 bytes of room and 500 of body left, 500 are asked for.
        if (want > p->body_remaining) want = p->body_remaining;
        return post_inner_recv(p, p->caller_buffer + p->delivered, want, p->partial);
    }
    p->recv_state = 0;
    return post_inner_recv(p, p->head_buffer + p->bytes_held, kHeadRoom - p->bytes_held, 1);
}

int start_receive(SOCKET_PROXY_SOCKET s, char* buffer, u32 length, u32 partial, SOCKET_RECV_CALLBACK cb,
                  void* user) {
    SOCKET_ENCAP_PROP* p = get_socket_encap_prop_by_sock(s);
    if (p == nullptr || p->mode != SOCKET_ENCAP_MODE_HTTP_CLIENT) return -1;
    if (buffer == nullptr || cb == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
    p->caller_buffer = buffer;
    p->caller_length = length;
    p->partial = partial;
    p->recv_callback = cb;
    p->recv_user = user;
    // Only the delivered count restarts. The rest of a body and the held bytes carry over from the
    // previous receive, so one response can be spread over several calls.
    p->delivered = 0;
    // Bytes already held (a body's, or a whole next response) are handed over by the completion
    // of an empty read, so that the callback never runs inside this call.
    if (p->bytes_held > 0) {
        p->recv_state = 0;
        return post_inner_recv(p, p->head_buffer + p->bytes_held, 0, 1);
    }
    return post_next_read(p);
}

// On an error the callback is told 0 bytes, even if some had already been copied into its buffer.
void end_receive(SOCKET_ENCAP_PROP* p, int result, u32 pending) {
    u32 delivered = result == SUCCESS ? p->delivered : 0;
    p->recv_callback(result, pending, p->caller_buffer, delivered, p->recv_user);
}

// The length of the head at the buffer's start (with its empty line), 0 while incomplete.
u32 head_length_of(const SOCKET_ENCAP_PROP* p) {
    // Written as i + 4 <= held because held - 4 would wrap around when fewer than 4 bytes are
    // there.
    for (u32 i = 0; i + 4 <= p->bytes_held; ++i)
        if (memcmp(p->head_buffer + i, "\r\n\r\n", 4) == 0) return i + 4;
    return 0;
}

// Content-Length of the head of `length` bytes: -1 when the line is missing.
int content_length_of(const SOCKET_ENCAP_PROP* p, u32 length, u32* out) {
    // Searches within the head only, so body bytes that look like the header line are not matched.
    // For "Content-Length: 42" the blank is skipped, "42" is copied up to the carriage return, and
    // 42 comes out.
    const char* head = p->head_buffer;
    const u32 key = sizeof kContentLength - 1;
    for (u32 i = 0; i + key <= length; ++i) {
        if (memcmp(head + i, kContentLength, key) != 0) continue;
        u32 at = i + key;
        while (at < length && (head[at] == ' ' || head[at] == '\t')) ++at;
        // One byte longer than the most characters copied and zeroed, so yb_atoi finds a
        // terminator.
        char digits[kContentLengthDigits + 1] = {};
        for (u32 n = 0; n < kContentLengthDigits && at < length && head[at] != '\r'; ++n, ++at) digits[n] = head[at];
        *out = static_cast<u32>(yb_atoi(digits));
        return SUCCESS;
    }
    return -1;
}

// Moves the remaining bytes to the front, where the next head or body part is expected. The ranges
// may overlap, hence memmove; count must not exceed bytes_held.
void drop_held(SOCKET_ENCAP_PROP* p, u32 count) {
    memmove(p->head_buffer, p->head_buffer + count, p->bytes_held - count);
    p->bytes_held -= count;
    memset(p->head_buffer + p->bytes_held, 0, sizeof p->head_buffer - p->bytes_held);
}

// Moves held body bytes to the caller and cuts complete heads off, as far as the caller has room.
// -1 for a head that cannot be parsed, else 0; *consumed tells that a response ended.
int take_held_bytes(SOCKET_ENCAP_PROP* p, bool* consumed) {
    // Each round handles a stretch of body or one head. With 150 bytes held, a head of 120
    // announcing 50, and a caller wanting 40, the first round cuts the head, the second delivers
    // 30, and the loop ends with 20 of the body still to come.
    while (p->delivered < p->caller_length && p->bytes_held > 0) {
        if (p->body_remaining > 0) {
            u32 move = p->bytes_held;
            if (move > p->body_remaining) move = p->body_remaining;
            if (move > p->caller_length - p->delivered) move = p->caller_length - p->delivered;
            memcpy(p->caller_buffer + p->delivered, p->head_buffer, move);
            p->delivered += move;
            p->body_remaining -= move;
            drop_held(p, move);
            if (p->body_remaining == 0) *consumed = true;
            continue;
        }
        u32 head = head_length_of(p);
        // An incomplete head is no error while the buffer has room: the caller reads more and
        // tries again.
        if (head == 0) return p->bytes_held >= kHeadRoom ? -1 : SUCCESS;
        u32 length = 0;
        if (content_length_of(p, head, &length) != SUCCESS) return -1;
        drop_held(p, head);
        p->content_length = length;
        p->body_remaining = length;
        // A response without a body ends with its head, so it is counted as consumed here; no body
        // round will follow to do so.
        if (length == 0) *consumed = true;
    }
    p->body_held = p->bytes_held < p->body_remaining ? p->bytes_held : p->body_remaining;
    return SUCCESS;
}

bool receive_complete(const SOCKET_ENCAP_PROP* p) {
    // A partial receive still needs at least one body byte, so a response head alone does not
    // complete it.
    return p->delivered == p->caller_length || (p->partial != 0 && p->delivered > 0);
}

int recv_handler(int result, u32 pending, char*, u32 received, void* user) {
    auto* p = static_cast<SOCKET_ENCAP_PROP*>(user);
    if (result != SUCCESS) {
        end_receive(p, result, pending);
        return SUCCESS;
    }
    if (p->recv_state == 0) {
        // The empty read posted by start_receive adds 0 here; its completion serves only to
        // process what is already held.
        p->bytes_held += received;
        bool consumed = false;
        if (take_held_bytes(p, &consumed) != SUCCESS) {
            end_receive(p, -1, pending);
            return SUCCESS;
        }
        // Bytes beyond the response belong to the next one, whose request is still on its way.
        if (consumed && p->body_remaining == 0 && p->bytes_held == 0) p->request_outstanding = 0;
    } else {
        // The bytes went straight into the caller's buffer, so only the counts move and the head
        // buffer is left alone.
        p->delivered += received;
        p->body_remaining -= received;
        if (p->body_remaining == 0) {
            p->recv_state = 0;
            // The body is finished and nothing is held, so post_next_read must request another
            // response before it reads on.
            p->request_outstanding = 0;
        }
    }
    if (receive_complete(p)) {
        end_receive(p, SUCCESS, pending);
        return SUCCESS;
    }
    // The caller still wants data. Continuing the case of 30 bytes delivered out of 40 with 20 of
    // the body left, this asks for 10 more, directly into the caller's buffer.
    int ret = post_next_read(p);
    // The receive was accepted earlier, so a read that cannot be posted is reported through its
    // callback.
    if (ret != SUCCESS) end_receive(p, ret, pending);
    return SUCCESS;
}

}  // namespace
