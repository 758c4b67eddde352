// The get-peer-SN service: waiting requests by peer id and user value, the answer cache by peer
// id, the request check and the cache prune. A request leaves the set before its callback runs, so
// a callback may start new requests. Engine thread only.

#include "engine/p2p/ptl_get_peersn.h"

#include <string.h>

#include <vector>

#include "async/engine_loop.h"
#include "async/msg.h"
#include "engine/p2p/ptl_cmd_handler.h"
#include "engine/p2p/ptl_errors.h"
#include "engine/p2p/ptl_memory.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/set.h"
#include "platform/settings.h"

namespace {

// Finds the super node of a peer by asking the directory, with a cache in front. A new request
// enters an ordered set and is either sent at once or, when a fresh cache entry exists, served by
// a posted message. From there a directory answer, the periodic check or the stop takes it out
// through one common ending, which frees the record and then calls back. The check resends
// unanswered requests until their sends are used up, and a second timer prunes the cache. The init
// call must succeed before requests are taken, since both sets and the check timer have to exist.
SET g_requests;  // PTL_GET_PEERSN_DATA* by peer id, then user value
SET g_cache;     // PTL_PEERSN_CACHE_DATA* by peer id
bool g_ready = false;
bool g_stopping = false;  // the stop calls back: no new request meanwhile
// Also tells whether the service runs: 0 makes ptl_get_peersn refuse, because without the check an
// unanswered request would wait forever.
u32 g_check_timer = 0;
u32 g_prune_timer = 0;
u32 g_req_timeout_ms = PTL_DEFAULT_PEERSN_REQ_TIMEOUT_MS;
u32 g_cache_timeout_ms = PTL_DEFAULT_CACHE_PEERSN_TIMEOUT_MS;

// Compares bytes rather than strings, since an id may hold a zero byte and a string compare would
// stop there and take different ids for equal.
int compare_ids(const char* a, const char* b) { return memcmp(a, b, PEER_ID_LEN); }

// The same peer may be asked for by several users at once, and only an equal pair of id and user
// value is a duplicate. Requests for one peer stand next to each other, ordered by user value.
int compare_requests(void* a, void* b) {
    const auto* x = static_cast<PTL_GET_PEERSN_DATA*>(a);
    const auto* y = static_cast<PTL_GET_PEERSN_DATA*>(b);
    const int by_id = compare_ids(x->peer_id, y->peer_id);
    if (by_id != 0) return by_id;
    // Compared as integers because the language gives no dependable order for pointers to
    // unrelated objects.
    const uintptr_t u = reinterpret_cast<uintptr_t>(x->user);
    const uintptr_t v = reinterpret_cast<uintptr_t>(y->user);
    return u < v ? -1 : (u > v ? 1 : 0);
}

int compare_cache(void* a, void* b) {
    return compare_ids(static_cast<PTL_PEERSN_CACHE_DATA*>(a)->peer_id, static_cast<PTL_PEERSN_CACHE_DATA*>(b)->peer_id);
}

u32 now_ms() {
    u32 now = 0;
    yb_time_ms(&now);
    return now;
}

// A zero or negative setting falls back to the default, so neither a timer period nor an age limit
// can become 0.
u32 setting_ms(const char* name, u32 fallback) {
    int value = static_cast<int>(fallback);
    settings_get_int_item(name, &value);
    return value > 0 ? static_cast<u32>(value) : fallback;
}

// Sets up the sets once only; the stop calls use it too, so that they work on a service that was
// never started.
void ensure_sets() {
    if (g_ready) return;
    set_init(&g_requests, compare_requests);
    set_init(&g_cache, compare_cache);
    g_ready = true;
}

// Searches with a throwaway key in which only the id matters, as the cache order looks at nothing
// else. Gives null when there is no entry; a stale entry is still returned, so callers check its
// age.
PTL_PEERSN_CACHE_DATA* cache_entry(const char* peer_id) {
    PTL_PEERSN_CACHE_DATA key = {};
    memcpy(key.peer_id, peer_id, PEER_ID_LEN);
    void* found = nullptr;
    set_find_node(&g_cache, &key, &found);
    return static_cast<PTL_PEERSN_CACHE_DATA*>(found);
}

bool is_fresh(const PTL_PEERSN_CACHE_DATA* entry, u32 now) {
    // The limit itself is already stale: with 120000 ms, an entry aged 119999 is used and one aged
    // 120000 is not.
    return entry != nullptr && yb_time_elapsed(entry->stamp_ms, now) < g_cache_timeout_ms;
}

void remember(const PTL_GET_PEERSN_RESP_CMD* cmd) {
    const u32 now = now_ms();
    if (PTL_PEERSN_CACHE_DATA* entry = cache_entry(cmd->peer_id)) {
        entry->sn_ip = cmd->sn_ip;
        entry->sn_port = cmd->sn_port;
        entry->stamp_ms = now;
        return;
    }
    // A full cache gives up its oldest entry before adding one. Ages are compared against the same
    // now, and since the cache is not empty here, the loop always finds a victim.
    if (set_size(&g_cache) >= PTL_PEERSN_CACHE_MAX) {
        PTL_PEERSN_CACHE_DATA* oldest = nullptr;
        for (SET_NODE* n = g_cache.end.left; n != &g_cache.end; n = successor(&g_cache, n)) {
            auto* e = static_cast<PTL_PEERSN_CACHE_DATA*>(n->element);
            if (oldest == nullptr || yb_time_elapsed(e->stamp_ms, now) > yb_time_elapsed(oldest->stamp_ms, now)) oldest = e;
        }
        set_erase_node(&g_cache, oldest);
        ptl_free_peersn_cache_data(oldest);
    }
    PTL_PEERSN_CACHE_DATA* entry = nullptr;
    // Without a record the answer just goes uncached; the request that brought it is still served
    // by the caller.
    if (ptl_malloc_peersn_cache_data(&entry) != SUCCESS) return;
    *entry = PTL_PEERSN_CACHE_DATA{};
    memcpy(entry->peer_id, cmd->peer_id, PEER_ID_LEN);
    entry->sn_ip = cmd->sn_ip;
    entry->sn_port = cmd->sn_port;
    entry->stamp_ms = now;
    if (set_insert_node(&g_cache, entry) != SUCCESS) ptl_free_peersn_cache_data(entry);
}

int send_request(PTL_GET_PEERSN_DATA* request) { return ptl_send_get_peersn_cmd(request->peer_id); }

// Out of the set, its message cancelled, freed; then its callback.
void finish(PTL_GET_PEERSN_DATA* request, int result, u32 sn_ip, u16 sn_port) {
    set_erase_node(&g_requests, request);
    if (request->msg_id != 0) cancel_message_by_msgid(request->msg_id);
    // Callback and user value are copied out because the record is freed before the call. With the
    // record gone from the set, the callback may ask for the same peer id and user value again
    // without meeting a duplicate.
    const PTL_GET_PEERSN_CALLBACK callback = request->callback;
    void* user = request->user;
    ptl_free_get_peersn_data(request);
    if (result != SUCCESS) sn_ip = 0, sn_port = 0;
    callback(result, sn_ip, sn_port, user);
}

bool is_waiting(const PTL_GET_PEERSN_DATA* request) {
    void* found = nullptr;
    // The found record must be this very one; an equal key alone could belong to a later request
    // of the same peer and user.
    return g_ready && set_find_node(&g_requests, const_cast<PTL_GET_PEERSN_DATA*>(request), &found) == SUCCESS &&
           found == request;
}

int on_serve_from_cache(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    auto* request = static_cast<PTL_GET_PEERSN_DATA*>(info->user);
    // A cancelled message is turned away first, before the request is looked at, because finish
    // frees the record right after cancelling.
    if (result == MSG_CANCELLED || !is_waiting(request) || request->msg_id != msg_id) return SUCCESS;
    // This message is being delivered now, so finish must not try to cancel it.
    request->msg_id = 0;
    if (request->state == PTL_GET_PEERSN_CANCELLED) {
        finish(request, MSG_CANCELLED, 0, 0);
        return SUCCESS;
    }
    // Freshness is tested again because the entry may have aged or been removed since the message
    // was posted. If so, the request turns into an ordinary one and its first datagram goes out
    // here, which is why sends stays at 1.
    const u32 now = now_ms();
    PTL_PEERSN_CACHE_DATA* entry = cache_entry(request->peer_id);
    if (is_fresh(entry, now)) {
        finish(request, SUCCESS, entry->sn_ip, entry->sn_port);
        return SUCCESS;
    }
    request->state = PTL_GET_PEERSN_SENT;
    request->last_send_ms = now;
    send_request(request);
    return SUCCESS;
}

struct Ending {
    PTL_GET_PEERSN_DATA* request;
    int result;
};

// Ticks once per request timeout. A request made just after a tick is a little too young at the
// next one, so its first resend can take almost two periods.
int on_check(MSG_INFO*, int result, i16, u32, u32 msg_id) {
    if (result != MSG_TIMEOUT || msg_id != g_check_timer) return SUCCESS;
    const u32 now = now_ms();
    // Endings are only collected during the walk. Finishing one erases its node and runs a
    // callback that may add requests, which would upset the iteration.
    std::vector<Ending> ending;
    for (SET_NODE* n = g_requests.end.left; n != &g_requests.end; n = successor(&g_requests, n)) {
        auto* request = static_cast<PTL_GET_PEERSN_DATA*>(n->element);
        if (request->state == PTL_GET_PEERSN_CANCELLED) {
            ending.push_back({request, MSG_CANCELLED});
        } else if (yb_time_elapsed(request->last_send_ms, now) < g_req_timeout_ms) {
            // The first send counts, so at most four resends follow. With the defaults of 10000 ms
            // and 5 sends, MSG_TIMEOUT comes no sooner than 50 seconds after the first send.
            continue;
        } else if (request->sends < PTL_GET_PEERSN_MAX_SENDS) {
            ++request->sends;
            request->last_send_ms = now;
            send_request(request);
        } else {
            ending.push_back({request, MSG_TIMEOUT});
        }
    }
    for (const Ending& e : ending)
        if (is_waiting(e.request)) finish(e.request, e.result, 0, 0);
    return SUCCESS;
}

int on_prune(MSG_INFO*, int result, i16, u32, u32 msg_id) {
    // Up to 199 entries are left alone even when stale, as is_fresh keeps them from being served;
    // the 200th makes the next tick clean up.
    if (result != MSG_TIMEOUT || msg_id != g_prune_timer || set_size(&g_cache) <= PTL_PEERSN_CACHE_PRUNE_ABOVE)
        return SUCCESS;
    const u32 now = now_ms();
    // Gathered first and erased afterwards, because successor needs the current node to be still
    // in the set.
    std::vector<PTL_PEERSN_CACHE_DATA*> stale;
    for (SET_NODE* n = g_cache.end.left; n != &g_cache.end; n = successor(&g_cache, n)) {
        auto* entry = static_cast<PTL_PEERSN_CACHE_DATA*>(n->element);
        if (!is_fresh(entry, now)) stale.push_back(entry);
    }
    for (PTL_PEERSN_CACHE_DATA* entry : stale) {
        set_erase_node(&g_cache, entry);
        ptl_free_peersn_cache_data(entry);
    }
    return SUCCESS;
}

void clear_cache() {
    while (set_size(&g_cache) > 0) {
        // The node left of the end marker is the first in order, so this takes entries from the
        // front until none is left.
        auto* entry = static_cast<PTL_PEERSN_CACHE_DATA*>(g_cache.end.left->element);
        set_erase_node(&g_cache, entry);
        ptl_free_peersn_cache_data(entry);
    }
}

// Clearing the id also makes a late tick harmless, since the timer callbacks compare it with their
// own message id.
void cancel(u32* id) {
    if (*id != 0) cancel_timer(*id);
    *id = 0;
}

}  // namespace

int ptl_init_get_peersn(void) {
    ensure_sets();
    g_stopping = false;
    g_req_timeout_ms = setting_ms("p2p_setting.peersn_req_timeout", PTL_DEFAULT_PEERSN_REQ_TIMEOUT_MS);
    g_cache_timeout_ms = setting_ms("p2p_setting.cache_peersn_timeout", PTL_DEFAULT_CACHE_PEERSN_TIMEOUT_MS);
    // The check period equals the request timeout read above, so a changed setting takes effect
    // only at the next init.
    int ret = start_timer(on_check, MSG_NOTICE_FOREVER, g_req_timeout_ms, 0, nullptr, &g_check_timer);
    if (ret == SUCCESS) ret = start_timer(on_prune, MSG_NOTICE_FOREVER, g_cache_timeout_ms, 0, nullptr, &g_prune_timer);
    if (ret != SUCCESS) {
        // A service with only half its timers must not run: dropping the check timer makes
        // ptl_get_peersn refuse requests.
        cancel(&g_check_timer);
        return ret;
    }
    // Filled last, so a failed start leaves the dispatcher's slot as it was.
    ptl_get_recv_handlers()->get_peersn_resp = ptl_recv_get_peersn_resp_cmd;
    return SUCCESS;
}

int ptl_uninit_get_peersn(void) {
    ensure_sets();
    // The slot is emptied only while it still holds this module's handler, so another one put
    // there stays.
    if (ptl_get_recv_handlers()->get_peersn_resp == ptl_recv_get_peersn_resp_cmd)
        ptl_get_recv_handlers()->get_peersn_resp = nullptr;
    // Set before the callbacks run: a callback that asks again is refused, otherwise the loop
    // below might never empty the set.
    g_stopping = true;
    while (set_size(&g_requests) > 0)
        finish(static_cast<PTL_GET_PEERSN_DATA*>(g_requests.end.left->element), MSG_CANCELLED, 0, 0);
    clear_cache();
    cancel(&g_check_timer);
    cancel(&g_prune_timer);
    g_stopping = false;
    return SUCCESS;
}

int ptl_force_close_get_peersn(void) {
    ensure_sets();
    while (set_size(&g_requests) > 0) {
        auto* request = static_cast<PTL_GET_PEERSN_DATA*>(g_requests.end.left->element);
        // Freed directly rather than through finish, so no callback runs and no message is
        // cancelled on an engine that has ended. The timer ids are merely zeroed for the same
        // reason.
        set_erase_node(&g_requests, request);
        ptl_free_get_peersn_data(request);
    }
    clear_cache();
    g_check_timer = 0;
    g_prune_timer = 0;
    return SUCCESS;
}

int ptl_get_peersn(const char* peer_id, PTL_GET_PEERSN_CALLBACK callback, void* user) {
    if (peer_id == nullptr || callback == nullptr || !g_ready || g_stopping || g_check_timer == 0)
        return ERR_INVALID_ARGUMENT;
    // Caps the waiting requests, and with them the length of the walks over the set.
    if (set_size(&g_requests) >= PTL_GET_PEERSN_MAX_WAITING) return ERR_OUT_OF_MEMORY;
    PTL_GET_PEERSN_DATA* request = nullptr;
    if (ptl_malloc_get_peersn_data(&request) != SUCCESS) return ERR_OUT_OF_MEMORY;
    *request = PTL_GET_PEERSN_DATA{};
    memcpy(request->peer_id, peer_id, PEER_ID_LEN);
    request->callback = callback;
    request->user = user;
    request->state = PTL_GET_PEERSN_SENT;
    request->last_send_ms = now_ms();
    request->sends = 1;
    // Inserted before anything is sent or posted, since both the answer and the message look the
    // request up in the set. A duplicate is refused here and its record freed.
    int ret = set_insert_node(&g_requests, request);
    if (ret != SUCCESS) {
        ptl_free_get_peersn_data(request);
        return ret;
    }
    if (is_fresh(cache_entry(request->peer_id), request->last_send_ms)) {
        request->state = PTL_GET_PEERSN_FROM_CACHE;
        // Even a cached answer goes through a message, so the caller never gets its callback
        // before this function has returned.
        if (start_timer(on_serve_from_cache, 1, 0, 0, request, &request->msg_id) == SUCCESS) return SUCCESS;
        request->state = PTL_GET_PEERSN_SENT;  // no message: ask the directory instead
        request->msg_id = 0;
    }
    // An error here does not remove the request: it stays in the set and the periodic check sends
    // it again.
    return send_request(request);
}

int ptl_get_peersn_is_waiting(const char* peer_id, void* user) {
    if (peer_id == nullptr || !g_ready) return 0;
    PTL_GET_PEERSN_DATA key = {};
    memcpy(key.peer_id, peer_id, PEER_ID_LEN);
    key.user = user;
    void* found = nullptr;
    return set_find_node(&g_requests, &key, &found) == SUCCESS ? 1 : 0;
}

int ptl_recv_get_peersn_resp_cmd(const PTL_GET_PEERSN_RESP_CMD* cmd, u32 ip, u16 port) {
    // The sender is checked before anything else, so a datagram from elsewhere can neither end a
    // request nor change the cache.
    if (cmd == nullptr || !g_ready || ptl_is_from_net_server(ip, port) == 0) return SUCCESS;
    PTL_GET_PEERSN_DATA* first = nullptr;
    // One answer ends one request, as each request sent its own. If users 1 and 2 wait for the
    // same peer, the first answer serves user 1 and the next one user 2.
    for (SET_NODE* n = g_requests.end.left; n != &g_requests.end && first == nullptr; n = successor(&g_requests, n)) {
        auto* request = static_cast<PTL_GET_PEERSN_DATA*>(n->element);
        if (compare_ids(request->peer_id, cmd->peer_id) == 0) first = request;
    }
    if (first == nullptr) return SUCCESS;
    // A found answer names an address; one without is no help to anybody.
    const bool found = cmd->result == 1 && cmd->count != 0;
    // Cached before finish runs the callback, so a callback that asks for the same peer again
    // already finds the entry.
    if (found) remember(cmd);
    if (first->state == PTL_GET_PEERSN_CANCELLED) finish(first, MSG_CANCELLED, 0, 0);
    else if (found) finish(first, SUCCESS, cmd->sn_ip, cmd->sn_port);
    else finish(first, PTL_ERR_PEERSN_NOT_FOUND, 0, 0);
    return SUCCESS;
}

u32 ptl_get_peersn_waiting_count(void) { return g_ready ? set_size(&g_requests) : 0; }
u32 ptl_peersn_cache_size(void) { return g_ready ? set_size(&g_cache) : 0; }
