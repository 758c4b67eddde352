// Speed limiter of the engine sockets: the two request queues, their passes against the per-second
// budgets and the 200-ms tick that measures and refills. Engine thread only: its entry points are
// socket API calls and its own timer.

#include "async/speed_limiter.h"

#include "async/engine_loop.h"
#include "async/op_handlers.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "platform/speed_calculator.h"

namespace {

// Serves both as a limit and as a budget. An unlimited budget is still charged for each request
// that passes the budget test, so the passes need no separate path for it.
constexpr u32 kUnlimited = 0xFFFFFFFFu;

// Requests waiting for their callback at the next tick, linked through the requests themselves so
// that putting one aside never needs memory.
template <typename REQUEST>
struct DEFERRED {
    // First in, first out: requests are called back in the order they were put aside. An empty
    // list has both pointers null.
    REQUEST* head = nullptr;
    REQUEST* tail = nullptr;
    u32 size = 0;

    void push(REQUEST* r) {
        r->next_deferred = nullptr;
        (tail != nullptr ? tail->next_deferred : head) = r;
        // The old tail, or `head` when the list was empty, already points at r here; moving `tail`
        // first would lose that link.
        tail = r;
        ++size;
    }
    REQUEST* pop() {
        REQUEST* r = head;
        if (r == nullptr) return nullptr;
        head = r->next_deferred;
        // Without this reset the next push would write its link into a request that has already
        // gone back to its pool, and `head` would stay null.
        if (head == nullptr) tail = nullptr;
        --size;
        return r;
    }
};

// All state of the limiter. Limits are in bytes per second, budgets in bytes left until the next
// refill. `hold_count` belongs to the receive queue as a whole, not to one request: it counts the
// passes that stopped at a head the budget could not cover. `last_received` and `last_sent` are
// the traffic counters at the last measurement, and a `timer_id` of 0 means that no timer runs.
struct Limiter {
    u32 download_limit = kUnlimited;
    u32 upload_limit = kUnlimited;
    u32 recv_budget = kUnlimited;
    u32 send_budget = kUnlimited;
    u32 recv_block_size = SL_DEFAULT_RECV_BLOCK_SIZE;
    u32 max_download_speed = 0;
    LIST recv_queue;
    LIST send_queue;
    // Requests found cancelled, or whose post failed, in a pass run inside a caller's call: their
    // callbacks wait for the next tick so that none runs inside the call that queued a request.
    DEFERRED<SL_RECV_REQUEST> deferred_recv;
    DEFERRED<SL_SEND_REQUEST> deferred_send;
    u32 hold_count = 0;
    u32 last_received = 0;
    u32 last_sent = 0;
    u32 tick_count = 0;
    SPEED_CALCULATOR download_meter;
    SPEED_CALCULATOR upload_meter;
    u32 timer_id = 0;
    SLAB* recv_pool = nullptr;
    SLAB* send_pool = nullptr;
    bool ticks_paused = false;
};

Limiter g_sl;

int timeout_handler(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);
int recv_pass(bool may_call_back);
int send_pass(bool may_call_back);
void deliver_recv(SL_RECV_REQUEST* r, int result);
void deliver_send(SL_SEND_REQUEST* r, int result);
void drop_all(LIST* list, SLAB* pool);
template <typename REQUEST>
void drop_all(DEFERRED<REQUEST>* deferred, SLAB* pool);
u32 kb_to_bytes(u32 kb);
template <typename REQUEST>
void deliver_deferred(DEFERRED<REQUEST>* deferred, void (*deliver)(REQUEST*, int));

}  // namespace

int init_socket_proxy_speed_limit(void) {
    // Starts from the defaults, so both directions are unlimited until the settings have been
    // applied. The queues need list_init afterwards, because the passes recognise an empty queue
    // by its head node pointing at itself.
    g_sl = Limiter{};
    list_init(&g_sl.recv_queue);
    list_init(&g_sl.send_queue);
    int ret = mpool_create_slab(sizeof(SL_RECV_REQUEST), 64, 0, &g_sl.recv_pool);
    if (ret != SUCCESS) return yb_pass_up(ret);
    ret = mpool_create_slab(sizeof(SL_SEND_REQUEST), 64, 0, &g_sl.send_pool);
    if (ret != SUCCESS) {
        mpool_destory_slab(g_sl.recv_pool);
        g_sl.recv_pool = nullptr;
        return yb_pass_up(ret);
    }
    // The result is kept and checked only at the end, so limits and meters are set up even when
    // the timer cannot start; the pools are then given back and the error returned.
    int timer = start_timer(timeout_handler, MSG_NOTICE_FOREVER, SL_TICK_MS, 0, nullptr, &g_sl.timer_id);

    int download = SL_UNLIMITED;
    int upload = SL_UNLIMITED;
    settings_get_int_item("system.download_limit_speed", &download);
    settings_get_int_item("system.upload_limit_speed", &upload);
    // The cast turns -1 into 0xFFFFFFFF, which kb_to_bytes maps to unlimited. A configured 0 in
    // either setting is refused as a pair, and since the result is not looked at, both directions
    // then keep the unlimited defaults.
    sl_set_speed_limit(static_cast<u32>(download), static_cast<u32>(upload));
    init_speed_calculator(&g_sl.download_meter, 20, 500);
    init_speed_calculator(&g_sl.upload_meter, 20, 500);
    // Takes the counters as the baseline, so the first measurement covers only traffic from here
    // on and not the totals from before the start.
    get_network_flow(&g_sl.last_received, &g_sl.last_sent);

    if (timer != SUCCESS) {
        g_sl.timer_id = 0;
        mpool_destory_slab(g_sl.send_pool);
        mpool_destory_slab(g_sl.recv_pool);
        g_sl.send_pool = g_sl.recv_pool = nullptr;
        return yb_pass_up(timer);
    }
    return SUCCESS;
}

int uninit_socket_proxy_speed_limit(void) {
    // The four lists are emptied before the pools go, because each dropped record is handed back
    // to its pool.
    drop_all(&g_sl.recv_queue, g_sl.recv_pool);
    drop_all(&g_sl.deferred_recv, g_sl.recv_pool);
    drop_all(&g_sl.send_queue, g_sl.send_pool);
    drop_all(&g_sl.deferred_send, g_sl.send_pool);
    if (g_sl.timer_id != 0) cancel_timer(g_sl.timer_id);
    g_sl.timer_id = 0;
    uninit_speed_calculator(&g_sl.download_meter);
    uninit_speed_calculator(&g_sl.upload_meter);
    if (g_sl.recv_pool != nullptr) mpool_destory_slab(g_sl.recv_pool);
    if (g_sl.send_pool != nullptr) mpool_destory_slab(g_sl.send_pool);
    g_sl.recv_pool = g_sl.send_pool = nullptr;
    return SUCCESS;
}

int sl_set_speed_limit(u32 download_kb, u32 upload_kb) {
    // A zero limit never refills and would hold every limited send for good.
    if (download_kb == 0 || upload_kb == 0) return ERR_INVALID_ARGUMENT;
    g_sl.recv_block_size = SL_DEFAULT_RECV_BLOCK_SIZE;
    // Limits are changed without running a pass; requests already queued meet the new budgets at
    // the next tick or the next added request.
    g_sl.download_limit = kb_to_bytes(download_kb);
    if (g_sl.download_limit != kUnlimited) {
        // Half the limit, rounded down to whole steps, so that two blocks normally fit into one
        // second's budget. 100 KB/s is 102,400 bytes; half is 51,200, which holds six steps of
        // 8,192, giving 49,152. At 10 KB/s half is 5,120 and rounds to 0, so the next line raises
        // it to one step of 8,192.
        g_sl.recv_block_size = g_sl.download_limit / 2 / SL_RECV_BLOCK_STEP * SL_RECV_BLOCK_STEP;
        if (g_sl.recv_block_size == 0) g_sl.recv_block_size = SL_RECV_BLOCK_STEP;
    }
    g_sl.upload_limit = kb_to_bytes(upload_kb);
    // Both budgets start full at the plain limit, without the extra tenth of a refill, so a new
    // limit applies at once instead of after the next measurement.
    g_sl.recv_budget = g_sl.download_limit;
    g_sl.send_budget = g_sl.upload_limit;
    return SUCCESS;
}

int sl_get_speed_limit(u32* download_kb, u32* upload_kb) {
    if (download_kb != nullptr) *download_kb = g_sl.download_limit / 1024;
    if (upload_kb != nullptr) *upload_kb = g_sl.upload_limit / 1024;
    return SUCCESS;
}

u32 sl_get_p2s_recv_block_size(void) { return g_sl.recv_block_size; }

u32 speed_limit_get_download_speed(void) {
    u32 speed = 0;
    calculate_speed(&g_sl.download_meter, &speed);
    // The maximum moves only when somebody asks for the speed. timeout_handler does so at each
    // measurement, so the peak is kept up even if no other caller reads it.
    if (speed > g_sl.max_download_speed) g_sl.max_download_speed = speed;
    return speed;
}

u32 speed_limit_get_max_download_speed(void) { return g_sl.max_download_speed; }

u32 speed_limit_get_upload_speed(void) {
    u32 speed = 0;
    calculate_speed(&g_sl.upload_meter, &speed);
    return speed;
}

// Only the buffer's address is stored, so the buffer must stay valid until the callback has run.
// The callback must not be null: deliver_recv calls it without a test.
int speed_limit_add_recv_request(SOCKET_PROXY_SOCKET s, u16 device_type, char* buffer, u32 length, void* callback,
                                 void* user, u32 partial) {
    SL_RECV_REQUEST* r = nullptr;
    if (mpool_take_record(g_sl.recv_pool, &r) != SUCCESS) return ERR_OUT_OF_MEMORY;
    *r = SL_RECV_REQUEST{};
    r->socket = s;
    r->device_type = device_type;
    r->buffer = buffer;
    r->length = length;
    // The untyped callback is stored by device type, and deliver_recv picks the union member by
    // the same test. A callback of the other kind would be called with the wrong parameters.
    if (device_type == MSG_DEVICE_UDP)
        r->callback.recvfrom = reinterpret_cast<SOCKET_RECVFROM_CALLBACK>(callback);
    else
        r->callback.recv = reinterpret_cast<SOCKET_RECV_CALLBACK>(callback);
    r->user = user;
    r->partial = partial;
    if (list_push(&g_sl.recv_queue, r) != SUCCESS) {
        mpool_free_slip(g_sl.recv_pool, r);
        return ERR_OUT_OF_MEMORY;
    }
    // The request stands at the tail, so older ones go first. The pass may post r and free its
    // record, so r must not be touched after this call.
    recv_pass(false);
    return SUCCESS;
}

int speed_limit_add_send_request_data_item(SOCKET_PROXY_SOCKET s, u16 device_type, const char* buffer, u32 length,
                                           const SOCKET_ADDRESS* to, SOCKET_SEND_CALLBACK callback, void* user) {
    SL_SEND_REQUEST* r = nullptr;
    if (mpool_take_record(g_sl.send_pool, &r) != SUCCESS) return ERR_OUT_OF_MEMORY;
    *r = SL_SEND_REQUEST{};
    r->socket = s;
    r->device_type = device_type;
    r->buffer = buffer;
    r->length = length;
    // The address is copied, so the caller's SOCKET_ADDRESS may go once this returns. The data is
    // not: `buffer` has to live until the send is finished.
    if (to != nullptr) r->target = *to;
    r->callback = callback;
    r->user = user;
    if (list_push(&g_sl.send_queue, r) != SUCCESS) {
        mpool_free_slip(g_sl.send_pool, r);
        return ERR_OUT_OF_MEMORY;
    }
    send_pass(false);
    return SUCCESS;
}

// Requests are only marked; no callback runs here. A marked request leaves when a pass finds it at
// the head of its queue, so it can still wait behind a head that the budget holds back. Deferred
// requests are left alone because their result is already fixed.
int speed_limit_cancel_request(SOCKET_PROXY_SOCKET s, u16 device_type) {
    for (LIST_NODE* n = g_sl.recv_queue.next; n != &g_sl.recv_queue; n = n->next) {
        auto* r = static_cast<SL_RECV_REQUEST*>(n->element);
        if (r->socket == s && r->device_type == device_type) r->cancelled = 1;
    }
    for (LIST_NODE* n = g_sl.send_queue.next; n != &g_sl.send_queue; n = n->next) {
        auto* r = static_cast<SL_SEND_REQUEST*>(n->element);
        if (r->socket == s && r->device_type == device_type) r->cancelled = 1;
    }
    return SUCCESS;
}

int speed_limit_peek_op_count(SOCKET_PROXY_SOCKET s, u16 device_type, u32* count) {
    u32 found = 0;
    for (LIST_NODE* n = g_sl.recv_queue.next; n != &g_sl.recv_queue; n = n->next) {
        auto* r = static_cast<SL_RECV_REQUEST*>(n->element);
        if (r->socket == s && r->device_type == device_type) ++found;
    }
    for (LIST_NODE* n = g_sl.send_queue.next; n != &g_sl.send_queue; n = n->next) {
        auto* r = static_cast<SL_SEND_REQUEST*>(n->element);
        if (r->socket == s && r->device_type == device_type) ++found;
    }
    // Deferred requests have left the queues but their callbacks are still owed, so they count
    // too. Requests already posted to the socket are not in any of these lists.
    for (SL_RECV_REQUEST* r = g_sl.deferred_recv.head; r != nullptr; r = r->next_deferred)
        if (r->socket == s && r->device_type == device_type) ++found;
    for (SL_SEND_REQUEST* r = g_sl.deferred_send.head; r != nullptr; r = r->next_deferred)
        if (r->socket == s && r->device_type == device_type) ++found;
    *count = found;
    return SUCCESS;
}

int speed_limit_update_request(void) {
    deliver_deferred(&g_sl.deferred_recv, deliver_recv);
    return recv_pass(true);
}

int speed_limit_update_send_request(void) {
    deliver_deferred(&g_sl.deferred_send, deliver_send);
    return send_pass(true);
}

// Limit + a tenth, held at the largest budget: the plain 32-bit sum wraps for an unlimited limit
// (to 429,496,728) and would hold every receive past about 430 MB in a second.
u32 refill_of(u32 limit) {
    u32 tenth = limit / 10;
    // The test subtracts instead of adding, so it cannot wrap itself. A limit of 102,400 gives
    // 112,640.
    return limit > kUnlimited - tenth ? kUnlimited : limit + tenth;
}

void speed_limit_refill_budgets(u32 download_speed, u32 upload_speed) {
    // The budget is replaced, not topped up, so an unused rest is not carried into the next
    // second. With a limit of 102,400, a speed of 90,000 gives 112,640 and a speed of exactly
    // 102,400 gives 0. At 0 limited sends wait for a later refill, while receives can still get
    // through by the hold count.
    g_sl.recv_budget = download_speed < g_sl.download_limit ? refill_of(g_sl.download_limit) : 0;
    g_sl.send_budget = upload_speed < g_sl.upload_limit ? refill_of(g_sl.upload_limit) : 0;
}

void speed_limit_state_for_test(SL_STATE_FOR_TEST* out) {
    *out = SL_STATE_FOR_TEST{g_sl.download_limit, g_sl.upload_limit, g_sl.recv_budget, g_sl.send_budget,
                             g_sl.recv_block_size, g_sl.hold_count, list_size(&g_sl.recv_queue),
                             list_size(&g_sl.send_queue), g_sl.deferred_recv.size + g_sl.deferred_send.size};
}

void speed_limit_pause_ticks_for_test(bool paused) { g_sl.ticks_paused = paused; }

namespace {

int timeout_handler(MSG_INFO*, int result, i16, u32, u32) {
    // A cancelled timer also reports here; returning at once keeps it from running passes or
    // callbacks.
    if (result == MSG_CANCELLED || g_sl.ticks_paused) return SUCCESS;
    // Five ticks of 200 ms make one second, the unit of the limits; the first measurement comes at
    // the fifth tick.
    if (++g_sl.tick_count % SL_TICKS_PER_MEASURE == 0) {
        u32 received = 0;
        u32 sent = 0;
        get_network_flow(&received, &sent);
        // Unsigned subtraction stays right when a counter wraps once: from 0xFFFFFF00 to 0x100 it
        // yields 512.
        add_speed_record(&g_sl.download_meter, received - g_sl.last_received);
        add_speed_record(&g_sl.upload_meter, sent - g_sl.last_sent);
        g_sl.last_received = received;
        g_sl.last_sent = sent;
        // Runs after the new records are added and before the passes, so waiting requests are
        // judged against the fresh budget within the same tick.
        speed_limit_refill_budgets(speed_limit_get_download_speed(), speed_limit_get_upload_speed());
    }
    speed_limit_update_request();
    speed_limit_update_send_request();
    return SUCCESS;
}

u32 kb_to_bytes(u32 kb) {
    // The largest limited value, 4,194,302, gives 4,294,965,248 bytes, while 4,194,304 would wrap
    // to 0. Because an unlimited limit reads back as 4,194,303, setting a value obtained from
    // sl_get_speed_limit keeps it unlimited.
    if (kb >= SL_UNLIMITED_KB_FROM) return kUnlimited;
    return kb * 1024;
}

// Leaves the request for the next tick, or calls it back now.
template <typename REQUEST>
void finish(REQUEST* r, int result, bool may_call_back, DEFERRED<REQUEST>* deferred, void (*deliver)(REQUEST*, int)) {
    if (may_call_back) {
        deliver(r, result);
        return;
    }
    // The result travels in the request, since deliver_deferred passes it on after this pass has
    // ended.
    r->result = result;
    deferred->push(r);
}

void finish_recv(SL_RECV_REQUEST* r, int result, bool may_call_back) {
    finish(r, result, may_call_back, &g_sl.deferred_recv, deliver_recv);
}

void finish_send(SL_SEND_REQUEST* r, int result, bool may_call_back) {
    finish(r, result, may_call_back, &g_sl.deferred_send, deliver_send);
}

// Calls back what a pass inside a caller's call left for the tick. Each callback may queue new
// requests, so the list is popped afresh every time.
template <typename REQUEST>
void deliver_deferred(DEFERRED<REQUEST>* deferred, void (*deliver)(REQUEST*, int)) {
    while (REQUEST* r = deferred->pop()) deliver(r, r->result);
}

int post_recv(SL_RECV_REQUEST* r) {
    return r->device_type == MSG_DEVICE_UDP ? socket_proxy_recvfrom_impl(r) : socket_proxy_recv_impl(r);
}

// Works strictly from the head and stops at the first receive it cannot afford, so a small request
// never overtakes a large one. The head is read anew in each round because a callback may queue
// requests and thereby run a nested pass.
int recv_pass(bool may_call_back) {
    for (;;) {
        if (g_sl.recv_queue.next == &g_sl.recv_queue) return SUCCESS;
        auto* head = static_cast<SL_RECV_REQUEST*>(g_sl.recv_queue.next->element);
        // Checked before the budget, so a cancelled request costs nothing and is not held.
        if (head->cancelled) {
            list_erase(&g_sl.recv_queue, g_sl.recv_queue.next);
            finish_recv(head, MSG_CANCELLED, may_call_back);
            continue;
        }
        // The comparison is strict: a request exactly as large as the budget is held.
        if (head->length < g_sl.recv_budget) {
            g_sl.recv_budget -= head->length;
            g_sl.hold_count = 0;
        } else if (g_sl.hold_count >= SL_MAX_HOLD_PASSES) {
            g_sl.hold_count = 0;  // posted without touching the budget
        } else {
            // Keeps receives from stalling for good. With a budget of 0, ten passes raise the
            // count to 10 and return; the eleventh posts the head uncharged and starts again at 0.
            // Passes started by newly queued receives count as well as ticks, so the wait is not a
            // fixed time.
            ++g_sl.hold_count;
            return SUCCESS;
        }
        // Off the queue before anything can call back; otherwise a nested pass would find the same
        // head and handle it twice.
        list_erase(&g_sl.recv_queue, g_sl.recv_queue.next);
        int ret = post_recv(head);
        if (ret != SUCCESS) {
            finish_recv(head, ret, may_call_back);
            continue;
        }
        // A posted request's record is released at once, so the posting function must have taken
        // over all it needs from it. The callback then comes from the socket operation, not from
        // here.
        mpool_free_slip(g_sl.recv_pool, head);
    }
}

// Same order of work as recv_pass but without a hold count: a send that does not fit waits until a
// refill covers it.
int send_pass(bool may_call_back) {
    for (;;) {
        if (g_sl.send_queue.next == &g_sl.send_queue) return SUCCESS;
        auto* head = static_cast<SL_SEND_REQUEST*>(g_sl.send_queue.next->element);
        if (head->cancelled) {
            list_erase(&g_sl.send_queue, g_sl.send_queue.next);
            finish_send(head, MSG_CANCELLED, may_call_back);
            continue;
        }
        if (head->length < g_sl.send_budget) {
            g_sl.send_budget -= head->length;
        } else if (head->length >= g_sl.upload_limit && g_sl.send_budget != 0) {
            // Without this case a send larger than limit plus a tenth could never pass the first
            // test and would block the queue. With a limit of 102,400, a send of 200,000 goes out
            // on whatever budget is left and uses it up, so the next send waits for a refill.
            g_sl.send_budget = 0;  // larger than a whole second's allowance: once per refill
        } else {
            return SUCCESS;
        }
        list_erase(&g_sl.send_queue, g_sl.send_queue.next);
        int ret = head->device_type == MSG_DEVICE_UDP ? socket_proxy_sendto_impl(head) : socket_proxy_send_impl(head);
        if (ret != SUCCESS) {
            finish_send(head, ret, may_call_back);
            continue;
        }
        mpool_free_slip(g_sl.send_pool, head);
    }
}

// The request leaves the limiter before its callback, so the pending count no longer includes it.
void deliver_recv(SL_RECV_REQUEST* r, int result) {
    // The copy lets the record return to the pool before the callback, which may queue a new
    // request and be given the same record.
    SL_RECV_REQUEST copy = *r;
    mpool_free_slip(g_sl.recv_pool, r);
    u32 pending = 0;
    socket_proxy_peek_op_count(copy.socket, copy.device_type, &pending);
    if (copy.device_type == MSG_DEVICE_UDP)
        copy.callback.recvfrom(result, pending, copy.buffer, 0, nullptr, copy.user);
    else
        copy.callback.recv(result, pending, copy.buffer, 0, copy.user);
}

void deliver_send(SL_SEND_REQUEST* r, int result) {
    SL_SEND_REQUEST copy = *r;
    mpool_free_slip(g_sl.send_pool, r);
    u32 pending = 0;
    socket_proxy_peek_op_count(copy.socket, copy.device_type, &pending);
    // Unlike a receive, a send may be queued without a callback; its result is then dropped.
    if (copy.callback != nullptr) copy.callback(result, pending, copy.buffer, 0, copy.user);
}

void drop_all(LIST* list, SLAB* pool) {
    for (;;) {
        void* element = nullptr;
        list_pop(list, &element);
        // `element` is cleared before each pop, so null here means the list is empty.
        if (element == nullptr) return;
        mpool_free_slip(pool, element);
    }
}

template <typename REQUEST>
void drop_all(DEFERRED<REQUEST>* deferred, SLAB* pool) {
    while (REQUEST* r = deferred->pop()) mpool_free_slip(pool, r);
}

}  // namespace
