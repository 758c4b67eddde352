// DHT and KAD socket handler: the UDP socket of an instance, its send queue, its receive and its
// transactions. Engine thread only; completions come back through the engine sockets.

#include "engine/dht/socket_handler.h"

#include <netinet/in.h>
#include <string.h>

#include "async/engine_loop.h"
#include "async/timer_wheel.h"
#include "engine/dht/dk_errors.h"
#include "engine/dht/dk_setting.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/string_util.h"

namespace {

// The live handler of each instance. A release empties the slot at once, while the old handler may
// live on in g_released until its completions are back, so the instance can get a new handler in
// the meantime.
DK_SOCKET_HANDLER* g_handlers[DK_INSTANCE_COUNT] = {};
SLAB* g_request_pool = nullptr;
// Released handlers waiting for their cancelled completions.
LIST g_released;
// Set by the first sh_create. Until then g_released is not a valid list, and the release functions
// have to check this flag before walking it.
bool g_released_ready = false;

int compare_keys(void* a, void* b);
int make_request(DK_SOCKET_HANDLER* sh, u32 ip, u16 port, u8* datagram, u32 length, DK_REQUEST_NODE** out);
void free_request(DK_REQUEST_NODE* request, bool with_datagram);
int register_transaction(DK_SOCKET_HANDLER* sh, void* waiting, u32 key, u32 ip, u16 port, DK_TRANSACTION** created,
                         bool* peer_added);
void undo_transaction(DK_SOCKET_HANDLER* sh, u32 key, DK_TRANSACTION* created, bool peer_added);
void free_transaction(DK_TRANSACTION* transaction);
int post_request(DK_REQUEST_NODE* request);
void send_next(DK_SOCKET_HANDLER* sh);
void drop_head(DK_SOCKET_HANDLER* sh);
void post_receive(DK_SOCKET_HANDLER* sh);
void arm_receive_retry(DK_SOCKET_HANDLER* sh);
void free_when_idle(DK_SOCKET_HANDLER* sh);
void sh_destory(DK_SOCKET_HANDLER* sh);

int sh_udp_sendto_callback(int result, u32 pending, const char* buffer, u32 sent, void* user);
int sh_udp_recvfrom_callback(int result, u32 pending, char* buffer, u32 received, SOCKET_ADDRESS* sender,
                             void* user);
int sh_receive_retry_callback(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);

u32 queue_limit() { return dk_settings().socket_packet_max_num; }

}  // namespace

// ---- create ----

int sh_create(DK_INSTANCE instance, u16 port, DK_PACKET_HANDLER packet_handler) {
    if (instance >= DK_INSTANCE_COUNT || g_handlers[instance] != nullptr || packet_handler == nullptr) return -1;
    if (!g_released_ready) {
        list_init(&g_released);
        g_released_ready = true;
    }
    void* block = nullptr;
    int ret = yb_malloc(sizeof(DK_SOCKET_HANDLER), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* sh = static_cast<DK_SOCKET_HANDLER*>(block);
    yb_memset(sh, 0, sizeof(*sh));
    sh->instance = instance;
    sh->port = port;
    sh->packet_handler = packet_handler;
    map_init(&sh->transactions, compare_keys);
    list_init(&sh->send_queue);
    list_init(&sh->by_domain);
    ret = socket_proxy_create(&sh->socket, SOCKET_TYPE_UDP);
    if (ret != SUCCESS) {
        yb_free(sh);
        return yb_pass_up(ret);
    }
    SOCKET_ADDRESS address = {AF_INET, yb_htons(port), 0};
    // The address is passed by pointer and its port read back below into bound_port, while
    // sh->port keeps the port that was asked for.
    ret = socket_proxy_bind(sh->socket, &address);
    // `block` is reused for the receive buffer; the handler's own block is already held in `sh`.
    if (ret == SUCCESS) ret = yb_malloc(SH_RECV_BUFFER_SIZE, &block);
    if (ret != SUCCESS) {
        socket_proxy_close(sh->socket);
        yb_free(sh);
        return yb_pass_up(ret);
    }
    sh->recv_buffer = static_cast<char*>(block);
    sh->bound_port = yb_ntohs(address.port);
    // The handler becomes visible once its socket and buffer exist. A first receive that cannot be
    // posted does not fail the creation: post_receive falls back to the retry timer.
    g_handlers[instance] = sh;
    post_receive(sh);
    return SUCCESS;
}

DK_SOCKET_HANDLER* sh_ptr(DK_INSTANCE instance) {
    return instance < DK_INSTANCE_COUNT ? g_handlers[instance] : nullptr;
}

u16 sh_get_udp_port(const DK_SOCKET_HANDLER* handler) { return handler != nullptr ? handler->port : 0; }

u16 sh_get_bound_port(const DK_SOCKET_HANDLER* handler) { return handler != nullptr ? handler->bound_port : 0; }

// ---- sending ----

int sh_send_packet(DK_SOCKET_HANDLER* sh, u32 ip, u16 port, u8* datagram, u32 length, void* waiting, u32 key) {
    if (sh == nullptr || datagram == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    // The queue includes the datagram now with the socket. The test precedes the push, so a limit
    // of 100 lets the queue grow to 101.
    if (sh->released != 0 || list_size(&sh->send_queue) > queue_limit()) return -1;
    DK_TRANSACTION* created = nullptr;
    bool peer_added = false;
    if (waiting != nullptr) {
        // The address is registered before the send, so an answer can be matched as soon as the
        // datagram is out. The two outputs record exactly what was added, for undo_transaction
        // below.
        int ret = register_transaction(sh, waiting, key, ip, port, &created, &peer_added);
        if (ret == DK_ERR_KEY_IN_USE) yb_free(datagram);
        if (ret != SUCCESS) return ret;
    }
    DK_REQUEST_NODE* request = nullptr;
    int ret = make_request(sh, ip, port, datagram, length, &request);
    if (ret == SUCCESS) {
        ret = list_push(&sh->send_queue, request);
        if (ret != SUCCESS) free_request(request, false);
    }
    // Only one datagram is with the socket at a time; its completion hands over the next.
    if (ret == SUCCESS && sh->sending == 0) {
        // With nothing being sent the queue was empty, so this request is also its head, as the
        // completion callback expects.
        ret = post_request(request);
        if (ret != SUCCESS) {
            // The tail is the request pushed just above.
            list_erase(&sh->send_queue, sh->send_queue.prev);
            free_request(request, false);
        }
    }
    // Any failure after the registration ends here, so a datagram that was not accepted leaves no
    // key or address behind.
    if (ret != SUCCESS && waiting != nullptr) undo_transaction(sh, key, created, peer_added);
    return ret;
}

int sh_send_packet_by_domain(DK_SOCKET_HANDLER* sh, const char* host, u16 port, u8* datagram, u32 length) {
    if (sh == nullptr || host == nullptr || datagram == nullptr || length == 0 || sh->released != 0)
        return ERR_INVALID_ARGUMENT;
    DK_REQUEST_NODE* request = nullptr;
    // The address is 0 because the socket layer resolves the name; this request does not go
    // through post_request.
    int ret = make_request(sh, 0, port, datagram, length, &request);
    if (ret != SUCCESS) return ret;
    request->by_domain = 1;
    // Sends by name bypass the send queue and may overlap, so a slow name lookup does not hold up
    // the other datagrams. The list keeps them reachable for sh_destory.
    ret = list_push(&sh->by_domain, request);
    if (ret == SUCCESS) {
        ret = socket_proxy_sendto_by_domain(sh->socket, reinterpret_cast<const char*>(datagram), length, host, port,
                                            sh_udp_sendto_callback, request);
        if (ret == SUCCESS) {
            // `holds` counts the completions still to come with a pointer into this handler:
            // sends, the receive and the retry timer. The handler's memory has to stay until it is
            // 0, except at a forced close.
            sh->holds++;
            return SUCCESS;
        }
        list_erase(&sh->by_domain, sh->by_domain.prev);
    }
    free_request(request, false);
    return yb_pass_up(ret);
}

// ---- transactions ----

int sh_get_resp_handler(DK_SOCKET_HANDLER* sh, u32 key, void** out) {
    *out = nullptr;
    if (sh == nullptr) return SUCCESS;
    void* found = nullptr;
    map_find_node(&sh->transactions, &key, &found);
    // The record is handed out as registered and still belongs to its lookup; an unknown key
    // leaves *out null.
    if (found != nullptr) *out = static_cast<DK_TRANSACTION*>(found)->waiting;
    return SUCCESS;
}

// Address and port both have to match a peer this key was sent to. The port is compared in host
// order, as sh_send_packet registered it.
int sh_resp_sent_to(DK_SOCKET_HANDLER* sh, u32 key, u32 ip, u16 port) {
    if (sh == nullptr) return 0;
    void* found = nullptr;
    map_find_node(&sh->transactions, &key, &found);
    const auto* transaction = static_cast<const DK_TRANSACTION*>(found);
    if (transaction == nullptr) return 0;
    for (u32 i = 0; i < transaction->peer_count; ++i)
        if (transaction->peers[i].ip == ip && transaction->peers[i].port == port) return 1;
    return 0;
}

// Has to be called before a waiting record is freed, or its transactions would keep handing out a
// dead pointer. The walk covers the whole map, because one record may wait under several keys.
int sh_clear_resp_handler(DK_SOCKET_HANDLER* sh, void* record) {
    if (sh == nullptr) return SUCCESS;
    SET* set = &sh->transactions.set;
    for (SET_NODE* n = set->end.left; n != &set->end;) {
        // Found before the erase, which takes `n` out of the tree.
        SET_NODE* next = successor(set, n);
        auto* transaction = static_cast<DK_TRANSACTION*>(static_cast<PAIR*>(n->element)->value);
        if (transaction->waiting == record) {
            // Erased before the transaction is freed, since the map's key points into that
            // transaction.
            map_erase_iterator(&sh->transactions, n);
            free_transaction(transaction);
        }
        n = next;
    }
    return SUCCESS;
}

// ---- release ----

int sh_try_destory(DK_INSTANCE instance) {
    DK_SOCKET_HANDLER* sh = sh_ptr(instance);
    if (sh == nullptr) return SUCCESS;
    g_handlers[instance] = nullptr;
    // Makes later sends fail and tells the callbacks to give up their holds instead of posting new
    // work.
    sh->released = 1;
    // Off the list (out of memory) it is still freed by its last completion, only not at an engine stop.
    list_push(&g_released, sh);
    // With no completion to wait for, nothing else would free the handler, so it goes now.
    if (sh->holds == 0) {
        sh_destory(sh);
        return SUCCESS;
    }
    // Cancelling makes the outstanding operations complete; the callback that drops the last hold
    // frees the handler.
    socket_proxy_cancel(sh->socket, MSG_DEVICE_UDP);
    if (sh->retry_timer != 0) cancel_timer(sh->retry_timer);
    return SUCCESS;
}

// Frees released handlers whatever their holds, so none of their callbacks may run afterwards. The
// loop ends because sh_destory takes the handler off the list.
int sh_force_close(void) {
    if (!g_released_ready) return SUCCESS;
    while (g_released.next != &g_released) sh_destory(static_cast<DK_SOCKET_HANDLER*>(g_released.next->element));
    return SUCCESS;
}

u32 sh_released_count(void) { return g_released_ready ? list_size(&g_released) : 0; }

// ---- pool ----

int sh_init_pool(void) {
    if (g_request_pool != nullptr) return SUCCESS;
    return yb_pass_up(mpool_create_slab(sizeof(DK_REQUEST_NODE), 64, 0, &g_request_pool));
}

int sh_uninit_pool(void) {
    if (g_request_pool != nullptr) mpool_destory_slab(g_request_pool);
    // Cleared so that make_request refuses new records and sh_init_pool can make a new pool.
    g_request_pool = nullptr;
    return SUCCESS;
}

namespace {

int compare_keys(void* a, void* b) {
    const u32 x = *static_cast<const u32*>(a);
    const u32 y = *static_cast<const u32*>(b);
    // Compared, not subtracted: for 3000000000 and 0 the difference does not fit an int and would
    // come out negative, which would break the map's order.
    return x < y ? -1 : (x > y ? 1 : 0);
}

int make_request(DK_SOCKET_HANDLER* sh, u32 ip, u16 port, u8* datagram, u32 length, DK_REQUEST_NODE** out) {
    void* block = nullptr;
    // Records outlive the pool at an engine stop (force close), so they are taken from it only
    // while it exists.
    int ret = g_request_pool != nullptr ? mpool_get_slip(g_request_pool, &block) : ERR_OUT_OF_MEMORY;
    if (ret != SUCCESS || block == nullptr) return ERR_OUT_OF_MEMORY;
    auto* request = static_cast<DK_REQUEST_NODE*>(block);
    *request = DK_REQUEST_NODE{ip, port, datagram, length, 0, sh, 0};
    *out = request;
    return SUCCESS;
}

// `with_datagram` is false on the paths where the send call fails and the caller still owns the
// buffer.
void free_request(DK_REQUEST_NODE* request, bool with_datagram) {
    if (with_datagram) yb_free(request->datagram);
    mpool_free_slip(g_request_pool, request);
}

// Finds or makes the key's transaction for `waiting` and remembers ip:port in it. *created is the
// transaction made by this call, *peer_added whether the address is new.
int register_transaction(DK_SOCKET_HANDLER* sh, void* waiting, u32 key, u32 ip, u16 port, DK_TRANSACTION** created,
                         bool* peer_added) {
    void* found = nullptr;
    map_find_node(&sh->transactions, &key, &found);
    auto* transaction = static_cast<DK_TRANSACTION*>(found);
    // A key belongs to one waiting record. The same record may use it again for further peers,
    // which is how one lookup asks several nodes under one key.
    if (transaction != nullptr && transaction->waiting != waiting) return DK_ERR_KEY_IN_USE;
    if (transaction == nullptr) {
        void* block = nullptr;
        int ret = yb_malloc(sizeof(DK_TRANSACTION), &block);
        if (ret != SUCCESS) return yb_pass_up(ret);
        transaction = static_cast<DK_TRANSACTION*>(block);
        *transaction = DK_TRANSACTION{key, waiting, nullptr, 0, 0};
        // The key pointer leads into the transaction itself, so the transaction must not move or
        // be freed while the map holds the pair.
        PAIR pair = {&transaction->key, transaction};
        ret = map_insert_node(&sh->transactions, &pair);
        if (ret != SUCCESS) {
            yb_free(transaction);
            return yb_pass_up(ret);
        }
        *created = transaction;
    }
    // Sending again to a known address adds nothing. *peer_added stays false, so a failed resend
    // does not remove the peer of the earlier send.
    for (u32 i = 0; i < transaction->peer_count; ++i)
        if (transaction->peers[i].ip == ip && transaction->peers[i].port == port) return SUCCESS;
    int ret = SUCCESS;
    if (transaction->peer_count == SH_TRANSACTION_MAX_PEERS) ret = -1;
    if (ret == SUCCESS && transaction->peer_count == transaction->peer_capacity) {
        // Capacity doubles from 1: 1, 2, 4, 8. A fifth peer finds 4 of 4 used and moves the array
        // to room for 8.
        const u32 capacity = transaction->peer_capacity == 0 ? 1 : transaction->peer_capacity * 2;
        void* block = nullptr;
        ret = yb_malloc(capacity * static_cast<u32>(sizeof(DK_PEER_ADDRESS)), &block);
        if (ret == SUCCESS) {
            if (transaction->peer_count > 0)
                memcpy(block, transaction->peers, transaction->peer_count * sizeof(DK_PEER_ADDRESS));
            yb_free(transaction->peers);
            transaction->peers = static_cast<DK_PEER_ADDRESS*>(block);
            transaction->peer_capacity = capacity;
        }
    }
    if (ret != SUCCESS) {
        // Removes the transaction if this call made it. For one that already existed *created is
        // null and nothing is changed.
        undo_transaction(sh, key, *created, false);
        *created = nullptr;
        return yb_pass_up(ret);
    }
    // Appended at the end, which undo_transaction relies on when it takes the address back.
    transaction->peers[transaction->peer_count++] = DK_PEER_ADDRESS{ip, port};
    *peer_added = true;
    return SUCCESS;
}

// Takes back what register_transaction did for a send that did not happen.
void undo_transaction(DK_SOCKET_HANDLER* sh, u32 key, DK_TRANSACTION* created, bool peer_added) {
    if (created != nullptr) {
        map_erase_node(&sh->transactions, &key);
        free_transaction(created);
        return;
    }
    if (!peer_added) return;
    void* found = nullptr;
    map_find_node(&sh->transactions, &key, &found);
    // Dropping the last entry is enough: the address was appended by the same sh_send_packet call,
    // and nothing is appended between the two.
    if (found != nullptr) static_cast<DK_TRANSACTION*>(found)->peer_count--;
}

void free_transaction(DK_TRANSACTION* transaction) {
    yb_free(transaction->peers);
    yb_free(transaction);
}

int post_request(DK_REQUEST_NODE* request) {
    DK_SOCKET_HANDLER* sh = request->owner;
    // The port is kept in host order and converted here; the address is already in network order.
    const SOCKET_ADDRESS to = {AF_INET, yb_htons(request->port), request->ip};
    int ret = socket_proxy_sendto(sh->socket, reinterpret_cast<const char*>(request->datagram), request->length, &to,
                                  sh_udp_sendto_callback, request);
    if (ret != SUCCESS) return yb_pass_up(ret);
    // Set after the socket accepted the datagram, together with the hold that the callback gives
    // back.
    sh->sending = 1;
    sh->holds++;
    return SUCCESS;
}

// Hands the queue's head to the socket; heads the socket refuses are dropped.
void send_next(DK_SOCKET_HANDLER* sh) {
    // Ends with one datagram at the socket or with an empty queue. That keeps the rule
    // sh_send_packet builds on: when nothing is being sent, nothing is queued.
    while (sh->send_queue.next != &sh->send_queue) {
        if (post_request(static_cast<DK_REQUEST_NODE*>(sh->send_queue.next->element)) == SUCCESS) return;
        drop_head(sh);
    }
}

// The queue must not be empty. The request is unlinked before it is freed, and its datagram goes
// with it.
void drop_head(DK_SOCKET_HANDLER* sh) {
    auto* head = static_cast<DK_REQUEST_NODE*>(sh->send_queue.next->element);
    list_erase(&sh->send_queue, sh->send_queue.next);
    free_request(head, true);
}

int sh_udp_sendto_callback(int result, u32, const char*, u32, void* user) {
    auto* request = static_cast<DK_REQUEST_NODE*>(user);
    DK_SOCKET_HANDLER* sh = request->owner;
    // The hold goes first, so that free_when_idle below sees the count without this completion.
    sh->holds--;
    if (request->by_domain != 0) {
        // Sends by name can finish in any order, so the request is searched for, not taken from
        // the front.
        for (LIST_NODE* n = sh->by_domain.next; n != &sh->by_domain; n = n->next) {
            if (n->element != request) continue;
            list_erase(&sh->by_domain, n);
            break;
        }
        // A send by name is not repeated on failure, so request and datagram go whatever the
        // result was.
        free_request(request, true);
        free_when_idle(sh);
        return SUCCESS;
    }
    // With one send at a time, the completing request is the head of the queue.
    sh->sending = 0;
    if (result != MSG_CANCELLED && sh->released == 0 && result != SUCCESS &&
        request->resend_count < SH_MAX_RESENDS) {
        // The count starts at 0, so a datagram gets its first attempt and up to SH_MAX_RESENDS
        // more. It stays at the head meanwhile, which keeps the sending order.
        request->resend_count++;
        if (post_request(request) == SUCCESS) return SUCCESS;
    }
    // Reached after a success, a cancellation, a release, or when no resend is left or accepted.
    drop_head(sh);
    if (sh->released != 0) {
        // The handler may be gone after this call, so the callback has to return without touching
        // it.
        free_when_idle(sh);
        return SUCCESS;
    }
    send_next(sh);
    return SUCCESS;
}

// ---- receiving ----

void post_receive(DK_SOCKET_HANDLER* sh) {
    // One receive at a time, as there is a single buffer. It is posted again after the packet
    // handler returns, because that handler reads the datagram in place.
    int ret = socket_proxy_recvfrom(sh->socket, sh->recv_buffer, SH_RECV_BUFFER_SIZE, sh_udp_recvfrom_callback, sh);
    if (ret == SUCCESS) {
        sh->holds++;
        return;
    }
    arm_receive_retry(sh);
}

// A receive that fails is posted again on the next timer tick, never in a loop of its own.
void arm_receive_retry(DK_SOCKET_HANDLER* sh) {
    u32 id = 0;
    if (start_timer(sh_receive_retry_callback, 1, TIMER_TICK_MS, 0, sh, &id) != SUCCESS) return;
    sh->retry_timer = id;
    // The timer carries the handler's pointer, so it counts as a hold like a posted receive.
    sh->holds++;
}

int sh_udp_recvfrom_callback(int result, u32, char* buffer, u32 received, SOCKET_ADDRESS* sender, void* user) {
    auto* sh = static_cast<DK_SOCKET_HANDLER*>(user);
    // `released` is tested as well, since a receive may have completed normally before the
    // cancellation reached it.
    if (result == MSG_CANCELLED || sh->released != 0) {
        sh->holds--;
        free_when_idle(sh);
        return SUCCESS;
    }
    if (result != SUCCESS || sender == nullptr) {
        // The receive's hold ends here, and the timer takes its own if it starts.
        sh->holds--;
        arm_receive_retry(sh);
        return SUCCESS;
    }
    // The hold of this receive lasts through the packet handler, which may release the instance.
    if (received > 0) sh->packet_handler(sender->address, yb_ntohs(sender->port), buffer, received);
    sh->holds--;
    // The packet handler may have called sh_try_destory, which saw this receive's hold and left
    // the freeing to this place.
    if (sh->released != 0) {
        free_when_idle(sh);
        return SUCCESS;
    }
    post_receive(sh);
    return SUCCESS;
}

int sh_receive_retry_callback(MSG_INFO* info, int result, i16, u32, u32) {
    auto* sh = static_cast<DK_SOCKET_HANDLER*>(info->user);
    sh->holds--;
    // Cleared so that sh_try_destory does not cancel a timer that has already fired.
    sh->retry_timer = 0;
    if (result == MSG_CANCELLED || sh->released != 0) {
        free_when_idle(sh);
        return SUCCESS;
    }
    post_receive(sh);
    return SUCCESS;
}

// ---- destroy ----

void free_when_idle(DK_SOCKET_HANDLER* sh) {
    // Both conditions are needed: a live handler can be without holds for a moment, between two
    // receives.
    if (sh->released != 0 && sh->holds == 0) sh_destory(sh);
}

void sh_destory(DK_SOCKET_HANDLER* sh) {
    // The socket is closed before the buffers are freed, as at a forced close it may still have
    // operations on them.
    if (sh->socket != static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET)) socket_proxy_close(sh->socket);
    sh->socket = static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);
    // The waiting records belong to their lookups; only the transaction records go.
    SET* set = &sh->transactions.set;
    // Frees the transactions without erasing them, so the map's keys dangle until map_clear; no
    // lookup by key may come in between.
    for (SET_NODE* n = set->end.left; n != &set->end; n = successor(set, n))
        free_transaction(static_cast<DK_TRANSACTION*>(static_cast<PAIR*>(n->element)->value));
    map_clear(&sh->transactions);
    void* element = nullptr;
    // At a forced close this includes the datagram still with the socket.
    while (list_pop(&sh->send_queue, &element) == SUCCESS && element != nullptr)
        free_request(static_cast<DK_REQUEST_NODE*>(element), true);
    while (list_pop(&sh->by_domain, &element) == SUCCESS && element != nullptr)
        free_request(static_cast<DK_REQUEST_NODE*>(element), true);
    yb_free(sh->recv_buffer);
    if (g_released_ready) {
        // A handler that could not be put on the list at its release is not found here, and the
        // walk simply ends.
        for (LIST_NODE* n = g_released.next; n != &g_released; n = n->next) {
            if (n->element != sh) continue;
            list_erase(&g_released, n);
            break;
        }
    }
    // The slot may already hold a newer handler of the same instance, so it is cleared just when
    // it still points to this one.
    if (sh->instance < DK_INSTANCE_COUNT && g_handlers[sh->instance] == sh) g_handlers[sh->instance] = nullptr;
    yb_free(sh);
}

}  // namespace
