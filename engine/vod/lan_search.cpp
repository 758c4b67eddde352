// LAN device search: the range walk in batches, the probes and their three steps (connect, request,
// answer), the cache of devices found before, and the posted handlers of the engine API's calls.
// Engine thread only.
#include "engine/vod/lan_search.h"

#include <arpa/inet.h>
#include <string.h>

#include "async/msg.h"
#include "engine/connect/http_request.h"
#include "engine/task/engine_api_task.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/list.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/net_info.h"

namespace {

constexpr char kCookieName[] = "Cookie:";
constexpr char kLineEnd[] = "\r\n";
constexpr u32 kMaxPort = 0xFFFF;

// One connection to a probed host. Its buffer holds the request until it is sent, then the answer.
struct Probe {
    SOCKET_PROXY_SOCKET socket;
    u64 identity;
    u32 address;  // host order
    u32 port;
    char buffer[LAN_SEARCH_BUFFER_SIZE];
};

struct CacheEntry {
    u32 address;  // 0: free
    u32 port;
    u32 reported;  // in this search
};

// LAN_SEARCH_STATE.
struct Search {
    u32 first = 0;  // the range, host order
    u32 last = 0;
    u64 next = 0;   // the walk's next address; last + 1 once every address was probed
    u32 first_port = 0;
    u32 last_port = 0;
    u32 open = 0;     // probes
    u32 pending = 0;  // connects not done yet
    u32 state = LAN_SEARCH_IDLE;
    LAN_SEARCH_FOUND_CALLBACK found = nullptr;
    LAN_SEARCH_FINISHED_CALLBACK finished = nullptr;
    bool subnet = false;   // the start gave no range: each start and restart reads the subnet again
    bool restart = false;  // a restart waits for the probes of the running search to close
    CacheEntry cache[LAN_SEARCH_CACHE_SIZE] = {};
    LIST probes;  // Probe*
    bool ready = false;
    LAN_SEARCH_FIGURES figures = {};
};

Search g;

void ensure_ready() {
    if (g.ready) return;
    list_init(&g.probes);
    g.ready = true;
}

int compute_range();
int begin_walk();
int settle(int ret);
int run_batch();
int restart_now();
void advance();
void finish();
int start_probe(u32 address, u32 port);
void next_port(u32 address, u32 port);
void close_probe(Probe* probe);
void cancel_probes();
void report(const Probe* probe, const char* cookie);
int on_connect(int result, u32 pending, void* user);
int on_send(int result, u32 pending, const char* buffer, u32 sent, void* user);
int on_recv(int result, u32 pending, char* buffer, u32 received, void* user);

}  // namespace

// ---- the calls ----

int lan_search_start(const LAN_SEARCH_PARAM* param) {
    if (param == nullptr || param->found == nullptr || param->finished == nullptr) return LAN_SEARCH_ERR_NO_CALLBACK;
    if (g.state == LAN_SEARCH_RUNNING || g.state == LAN_SEARCH_STOPPING) return LAN_SEARCH_ERR_BUSY;
    if (param->first_port == 0 || param->first_port > kMaxPort || param->last_port > kMaxPort ||
        param->first_address > param->last_address)
        return KX_ERR_BAD_PARAM;
    ensure_ready();
    memset(g.cache, 0, sizeof g.cache);
    g.found = param->found;
    g.finished = param->finished;
    g.subnet = param->first_address == 0 && param->last_address == 0;
    g.first = param->first_address;
    g.last = param->last_address;
    g.first_port = param->first_port;
    g.last_port = param->last_port;
    g.restart = false;
    int ret = begin_walk();
    if (ret != SUCCESS) return ret;
    return settle(run_batch());
}

int lan_search_stop(void) {
    g.restart = false;
    if (g.state == LAN_SEARCH_FINISHED) g.state = LAN_SEARCH_IDLE;
    if (g.state != LAN_SEARCH_RUNNING) return SUCCESS;
    g.state = LAN_SEARCH_STOPPING;
    cancel_probes();
    advance();
    return SUCCESS;
}

int lan_search_restart(void) {
    if (g.found == nullptr || g.finished == nullptr) return LAN_SEARCH_ERR_NOT_STARTED;
    if (g.state == LAN_SEARCH_RUNNING || g.state == LAN_SEARCH_STOPPING) {
        g.restart = true;
        if (g.state == LAN_SEARCH_RUNNING) {
            g.state = LAN_SEARCH_STOPPING;
            cancel_probes();
        }
        advance();
        return SUCCESS;
    }
    return restart_now();
}

int lan_search_force_close(void) {
    if (g.ready) {
        void* element = nullptr;
        while (list_pop(&g.probes, &element) == SUCCESS && element != nullptr) {
            auto* probe = static_cast<Probe*>(element);
            socket_proxy_close_after_stop(probe->socket, probe->identity);
            yb_free(probe);
        }
    }
    g.first = g.last = g.first_port = g.last_port = 0;
    g.next = 0;
    g.open = g.pending = 0;
    g.state = LAN_SEARCH_IDLE;
    g.found = nullptr;
    g.finished = nullptr;
    g.subnet = g.restart = false;
    memset(g.cache, 0, sizeof g.cache);
    g.figures = {};
    return SUCCESS;
}

void lan_search_get_figures(LAN_SEARCH_FIGURES* out) {
    if (out == nullptr) return;
    *out = g.figures;
    out->state = g.state;
    out->open = g.open;
    out->pending = g.pending;
    out->first_address = g.first;
    out->last_address = g.last;
}

void http_server_start_search_server(SYNC_CALL_PARAM* record) {
    tm_finish_call(record, lan_search_start(reinterpret_cast<LAN_SEARCH_CALL*>(record)->param));
}

void http_server_stop_search_server(SYNC_CALL_PARAM* record) { tm_finish_call(record, lan_search_stop()); }

void http_server_restart_search_server(SYNC_CALL_PARAM* record) { tm_finish_call(record, lan_search_restart()); }

// ---- the texts ----

int lan_search_read_answer(const char* answer, u32 length, char cookie[LAN_SEARCH_COOKIE_SIZE]) {
    if (cookie == nullptr) return 0;
    cookie[0] = '\0';
    if (answer == nullptr || length < sizeof kCookieName - 1) return 0;
    const char* found = static_cast<const char*>(memmem(answer, length, kCookieName, sizeof kCookieName - 1));
    if (found == nullptr) return 0;
    u32 rest = static_cast<u32>(answer + length - found);
    const void* end = memmem(found, rest, kLineEnd, sizeof kLineEnd - 1);
    if (end != nullptr) rest = static_cast<u32>(static_cast<const char*>(end) - found);
    if (rest > LAN_SEARCH_COOKIE_SIZE - 1) rest = LAN_SEARCH_COOKIE_SIZE - 1;
    memcpy(cookie, found, rest);
    cookie[rest] = '\0';
    return 1;
}

int lan_search_build_request(u32 address, u32 port, char* out, u32 size, u32* length) {
    if (out == nullptr || size == 0 || length == nullptr) return ERR_INVALID_ARGUMENT;
    char cookie[LAN_SEARCH_BUFFER_SIZE] = {};
    int ret = http_engine_cookie_line(cookie, sizeof cookie);
    if (ret != SUCCESS) return ret;
    char host[16] = {};
    yb_inet_ntoa(yb_htonl(address), host, sizeof host - 1);
    // Two empty lines end it: the head's, and one more that the devices expect.
    const int written = yb_snprintf(out, static_cast<int>(size),
                                    "GET /vk_server_info HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: Mozilla/4.0\r\n"
                                    "Connection: Keep-Alive\r\nAccept: */*\r\n%s\r\n\r\n\r\n",
                                    host, port, cookie);
    if (written <= 0 || static_cast<u32>(written) >= size - 1) return ERR_BUFFER_TOO_SMALL;
    *length = static_cast<u32>(written);
    return SUCCESS;
}

void lan_search_subnet_range(u32 ip, u32 netmask, u32* first, u32* last) {
    const u32 host = yb_ntohl(ip);
    const u32 mask = yb_ntohl(netmask);
    *first = (host & mask) + 1;
    *last = (host | ~mask) - 1;
}

namespace {

// ---- the walk ----

// The range of the search: the start's, or the subnet read afresh (the cached address dropped).
int compute_range() {
    if (!g.subnet) return SUCCESS;
    yb_set_local_ip(0);
    const u32 ip = yb_get_local_ip();
    if (ip == 0) return LAN_SEARCH_ERR_NO_LOCAL_IP;
    const u32 mask = yb_get_local_netmask();
    if (mask == 0) return LAN_SEARCH_ERR_NO_NETMASK;
    lan_search_subnet_range(ip, mask, &g.first, &g.last);
    return SUCCESS;
}

// Probes the next addresses of the range, as many as may be open besides those that still are. The
// first probe that cannot start ends the batch; its address comes again with the next one.
int run_batch() {
    u32 started = 0;
    int ret = SUCCESS;
    while (g.open < LAN_SEARCH_BATCH && g.next <= g.last) {
        ret = start_probe(static_cast<u32>(g.next), g.first_port);
        if (ret != SUCCESS) break;
        g.next++;
        started++;
    }
    if (started > 0) g.figures.batches++;
    return ret;
}

// The range computed, the walk at its first address and the search running; the range's error
// leaves it idle.
int begin_walk() {
    int ret = compute_range();
    if (ret != SUCCESS) {
        g.state = LAN_SEARCH_IDLE;
        return ret;
    }
    g.state = LAN_SEARCH_RUNNING;
    g.next = g.first;
    return SUCCESS;
}

// After the first probes of a start or restart: when none could start the search is idle again;
// otherwise it goes on (an empty range is finished at once).
int settle(int ret) {
    if (ret != SUCCESS && g.open == 0) {
        g.state = LAN_SEARCH_IDLE;
        return ret;
    }
    advance();
    return ret;
}

int restart_now() {
    int ret = begin_walk();
    if (ret != SUCCESS) return ret;
    for (CacheEntry& entry : g.cache) entry.reported = 0;
    u32 started = 0;
    for (const CacheEntry& entry : g.cache) {
        if (entry.address == 0) continue;
        ret = start_probe(entry.address, entry.port);
        if (ret != SUCCESS) break;
        started++;
    }
    // The range follows once the cached devices' connects are done.
    if (started == 0) ret = run_batch();
    return settle(ret);
}

// After every step of a probe: a stop ends once nothing is open (and a deferred restart begins); a
// search goes on with the next batch once the last batch's connects are done, and is finished once
// every address was probed and nothing is open any more.
void advance() {
    if (g.state == LAN_SEARCH_STOPPING) {
        if (g.open != 0) return;
        g.state = LAN_SEARCH_IDLE;
        if (!g.restart) return;
        g.restart = false;
        restart_now();
        return;
    }
    if (g.state != LAN_SEARCH_RUNNING || g.pending != 0) return;
    if (g.next <= g.last) {
        if (g.open >= LAN_SEARCH_BATCH) return;  // a closing probe comes back here
        if (run_batch() == SUCCESS || g.open != 0) return;
        write_urgent_to_file("lan_search: no probe could start; the search ends");
    } else if (g.open != 0) {
        return;
    }
    finish();
}

void finish() {
    g.state = LAN_SEARCH_FINISHED;
    g.figures.finished++;
    g.finished(SUCCESS);
}

// ---- a probe ----

int start_probe(u32 address, u32 port) {
    void* block = nullptr;
    int ret = yb_malloc(sizeof(Probe), &block);
    if (ret != SUCCESS) return yb_pass_up(ret);
    auto* probe = static_cast<Probe*>(block);
    memset(probe, 0, sizeof *probe);
    probe->address = address;
    probe->port = port;
    ret = socket_proxy_create(&probe->socket, SOCKET_TYPE_TCP);
    if (ret == SUCCESS) {
        probe->identity = yb_socket_identity(static_cast<int>(probe->socket));
        ret = list_push(&g.probes, probe);
        if (ret != SUCCESS) socket_proxy_close(probe->socket);
    }
    if (ret != SUCCESS) {
        yb_free(probe);
        return ret;
    }
    g.open++;
    if (g.open > g.figures.most_open) g.figures.most_open = g.open;
    const SOCKET_ADDRESS to = {AF_INET, yb_htons(static_cast<u16>(port)), yb_htonl(address)};
    ret = socket_proxy_connect_with_timeout(probe->socket, &to, LAN_SEARCH_CONNECT_TIMEOUT_MS, on_connect, probe);
    if (ret != SUCCESS) {
        close_probe(probe);
        return ret;
    }
    g.pending++;
    g.figures.probes++;
    return SUCCESS;
}

// The same host on the port after `port`, while the search runs and the range has one.
void next_port(u32 address, u32 port) {
    if (g.state == LAN_SEARCH_RUNNING && port < g.last_port) start_probe(address, port + 1);
}

// Leaves the list, closes the socket (nothing is outstanding on it) and frees the probe.
void close_probe(Probe* probe) {
    for (LIST_NODE* n = g.probes.next; n != &g.probes; n = n->next) {
        if (n->element != probe) continue;
        list_erase(&g.probes, n);
        break;
    }
    socket_proxy_close(probe->socket);
    yb_free(probe);
    g.open--;
}

// Each cancelled operation comes back with MSG_CANCELLED and closes its probe.
void cancel_probes() {
    for (LIST_NODE* n = g.probes.next; n != &g.probes; n = n->next)
        socket_proxy_cancel(static_cast<Probe*>(n->element)->socket, MSG_DEVICE_TCP);
}

// A device is reported once per search: an address of the cache is marked, a new one takes a free
// entry, and when all 20 hold other devices it is reported without being kept.
void report(const Probe* probe, const char* cookie) {
    CacheEntry* entry = nullptr;
    for (CacheEntry& e : g.cache) {
        if (e.address == probe->address) {
            entry = &e;
            break;
        }
    }
    if (entry != nullptr && entry->reported) return;
    if (entry == nullptr) {
        for (CacheEntry& e : g.cache) {
            if (e.address != 0) continue;
            e = {probe->address, probe->port, 0};
            entry = &e;
            break;
        }
    }
    if (entry != nullptr) entry->reported = 1;
    LAN_SEARCH_FOUND found = {};
    found.address = probe->address;
    found.port = probe->port;
    memcpy(found.cookie, cookie, sizeof found.cookie);
    g.figures.reported++;
    g.found(&found);
}

int on_connect(int result, u32, void* user) {
    auto* probe = static_cast<Probe*>(user);
    g.pending--;
    int ret = result;
    if (ret == SUCCESS && g.state == LAN_SEARCH_RUNNING) {
        u32 length = 0;
        ret = lan_search_build_request(probe->address, probe->port, probe->buffer, sizeof probe->buffer, &length);
        if (ret == SUCCESS) ret = socket_proxy_send(probe->socket, probe->buffer, length, on_send, probe);
        if (ret == SUCCESS) return SUCCESS;  // the send's completion goes on
        close_probe(probe);
    } else {
        // A host that refused this port may serve the next; one that never answered serves none.
        const bool refused = ret != SUCCESS && ret != MSG_TIMEOUT && ret != MSG_CANCELLED;
        const u32 address = probe->address;
        const u32 port = probe->port;
        close_probe(probe);
        if (refused) next_port(address, port);
    }
    advance();
    return SUCCESS;
}

int on_send(int result, u32, const char*, u32, void* user) {
    auto* probe = static_cast<Probe*>(user);
    if (result == SUCCESS && g.state == LAN_SEARCH_RUNNING &&
        socket_proxy_uncomplete_recv(probe->socket, probe->buffer, sizeof probe->buffer, on_recv, probe) == SUCCESS)
        return SUCCESS;
    const bool retry = result != SUCCESS && result != MSG_CANCELLED;
    const u32 address = probe->address;
    const u32 port = probe->port;
    close_probe(probe);
    if (retry) next_port(address, port);
    advance();
    return SUCCESS;
}

int on_recv(int result, u32, char* buffer, u32 received, void* user) {
    auto* probe = static_cast<Probe*>(user);
    char cookie[LAN_SEARCH_COOKIE_SIZE];
    if (result == SUCCESS && g.state == LAN_SEARCH_RUNNING && lan_search_read_answer(buffer, received, cookie))
        report(probe, cookie);
    close_probe(probe);
    advance();
    return SUCCESS;
}

}  // namespace
