// The command port's listener, its connections and the handling of one request.

#include "manager/local/lc_port.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <vector>

#include "manager/core/mx_clock.h"
#include "manager/core/mx_http_framing.h"
#include "manager/core/mx_manager.h"
#include "manager/core/mx_reactor.h"
#include "manager/core/mx_settings.h"
#include "manager/local/lc_keywords.h"
#include "platform/errors.h"
#include "platform/log.h"
#include "platform/net_info.h"
#include "platform/url_coding.h"

namespace {

constexpr char kListenIpKey[] = "local_control.listen_ip";
constexpr char kListenPortKey[] = "local_control.listen_port";
constexpr char kDefaultListenIp[] = "0.0.0.0";
constexpr char kReplyHead[] =
    "HTTP/1.1 200 OK\r\nServer: embed_quillon/1.5.0.0\r\nContent-Length: %u\r\nConnection: Close\r\n"
    "Content-Type: %s\r\nX-Content-Type-Options: nosniff\r\n\r\n";
constexpr char kJsonType[] = "application/json";
constexpr char kScriptType[] = "application/javascript";
constexpr char kNoKeyword[] = "[108545, 0]";
constexpr char kAbsoluteForm[] = "http://";
constexpr u32 kMethodLength = 4;  // "GET " is skipped unread
constexpr u32 kHeadRoom = 192;    // the reply head with the longest type and length
constexpr u32 kIdleSweepSeconds = 1;
constexpr int kMaxPort = 65535;

struct Accepted {
    MX_CONNECTION* connection;
    u32 since;  // mx_clock_seconds() at the accept
};

// Manager thread only.
MX_CONNECTION* g_lc_socket = nullptr;
MX_CONNECTION* g_failed_listener = nullptr;  // closing; released by the reactor, or by lc_stop
char g_listen_ip[MX_SETTINGS_TEXT_SIZE] = {};
u16 g_listen_port = 0;
Accepted g_accepted[MX_REACTOR_SLOTS];
u32 g_accepted_count = 0;
i32 g_idle_timer = -1;
i32 g_relisten_timer = -1;

int lc_conn_close_handler(MX_CONNECTION* connection);
int lc_conn_error_handler(MX_CONNECTION* connection, int error);
int lc_conn_msg_handler(MX_CONNECTION* connection, const char* data, u32 length);
int lc_conn_connected_handler(MX_CONNECTION* connection);
int lc_msg_validator(const char* buffer, u32 length);

const MX_CODEC_TABLE kCodec{nullptr, nullptr, lc_msg_validator};
const MX_HANDLER_TABLE kHandlers{lc_conn_close_handler, lc_conn_error_handler, lc_conn_msg_handler,
                                 lc_conn_connected_handler};

// The head's lines that matter for whom the port answers.
struct RequestHead {
    std::vector<std::string> hosts;
    std::vector<std::string> origins;      // Origin and Referer values
    std::vector<std::string> fetch_sites;  // Sec-Fetch-Site values
};

MX_CONNECTION* listen_now();
RequestHead read_head(const std::string& request);
bool host_allowed(const std::string& value);
bool hosts_allowed(const RequestHead& head);
bool from_other_site(const RequestHead& head, const std::string& own_host);
int send_and_close(MX_CONNECTION* connection, const std::string& reply);
u32 connections_of(u32 peer_ip);
void make_room_for_requests(const MX_CONNECTION* newest);
void forget(MX_CONNECTION* connection);
void arm_idle_sweep();
int idle_sweep(MX_TIMER_CONTAINER* container, i32 slot, void* argument);
int relisten(MX_TIMER_CONTAINER* container, i32 slot, void* argument);
int answer_keyword(const LC_KEYWORD* keyword, const char* params, std::string* body);

}  // namespace

// ---- start and stop ----

int lc_start(void) {
    snprintf(g_listen_ip, sizeof g_listen_ip, "%s", kDefaultListenIp);
    mx_settings_get_str_item(kListenIpKey, g_listen_ip);
    int port = LC_DEFAULT_PORT;
    mx_settings_get_int_item(kListenPortKey, &port);
    g_accepted_count = 0;
    g_failed_listener = nullptr;
    g_idle_timer = -1;
    g_relisten_timer = -1;
    const bool port_ok = port >= 0 && port <= kMaxPort;
    g_listen_port = static_cast<u16>(port_ok ? port : 0);
    g_lc_socket = port_ok ? listen_now() : nullptr;
    if (g_lc_socket == nullptr) {
        fprintf(stderr, "FATAL ERROR!!! lc_start error: %d\n",
                port_ok ? mx_reactor_get_last_err(mx_get_reactor()) : ERR_INVALID_ARGUMENT);
        fflush(stderr);
        abort();
    }
    // A listener made again takes the same port, also when the system chose it.
    g_listen_port = mx_connection_local_port(g_lc_socket);
    running_logger("lc_start: listening on %s:%u", g_listen_ip, static_cast<unsigned>(g_listen_port));
    return SUCCESS;
}

int lc_stop(void) {
    if (g_idle_timer >= 0) __mx_del_one_timer(g_idle_timer, __func__, __LINE__);
    if (g_relisten_timer >= 0) __mx_del_one_timer(g_relisten_timer, __func__, __LINE__);
    g_idle_timer = -1;
    g_relisten_timer = -1;
    // The close handler takes each out of the list.
    while (g_accepted_count > 0) _mx_do_close_socket(g_accepted[g_accepted_count - 1].connection);
    if (g_lc_socket != nullptr) _mx_do_close_socket(g_lc_socket);
    if (g_failed_listener != nullptr) _mx_do_close_socket(g_failed_listener);
    g_lc_socket = nullptr;
    g_failed_listener = nullptr;
    return SUCCESS;
}

MX_CONNECTION* lc_listening_connection(void) {
    return g_lc_socket;
}

// ---- one request ----

int lc_notify_cmd(MX_CONNECTION* connection, const char* request, u32 length) {
    std::string body;
    const int ret = lc_answer_request(request, length, &body);
    if (ret == LC_REFUSED_CROSS_SITE) return send_and_close(connection, lc_refusal_text());
    if (ret != SUCCESS) return ret;
    return lc_put_cmd(connection, body);
}

int lc_answer_request(const char* request, u32 length, std::string* body) {
    const std::string text(request, length);
    const RequestHead head = read_head(text);
    if (!hosts_allowed(head)) {
        *body = "[" + std::to_string(LC_ERR_INVALID) + "]";
        return SUCCESS;
    }
    // The target runs from after the method to the blank before the version, on the first line.
    if (text.size() < kMethodLength) return LC_ERR_INVALID;
    const size_t end = text.find_first_of(" \r\n", kMethodLength);
    if (end == std::string::npos || text[end] != ' ') return LC_ERR_INVALID;
    std::string target = text.substr(kMethodLength, end - kMethodLength);
    std::string own_host = head.hosts.empty() ? std::string() : head.hosts.front();
    if (target.compare(0, 1, "/") == 0) {
        target.erase(0, 1);
    } else if (target.compare(0, strlen(kAbsoluteForm), kAbsoluteForm) == 0) {
        const size_t slash = target.find('/', strlen(kAbsoluteForm));
        if (slash == std::string::npos) return LC_ERR_INVALID;
        // The absolute form names the host itself (a Host header is then ignored by the HTTP
        // rules): it must be one the port answers to, as a Host is.
        own_host = target.substr(strlen(kAbsoluteForm), slash - strlen(kAbsoluteForm));
        if (!host_allowed(own_host)) {
            *body = "[" + std::to_string(LC_ERR_INVALID) + "]";
            return SUCCESS;
        }
        target.erase(0, slash + 1);
    } else {
        return LC_ERR_INVALID;
    }
    if (from_other_site(head, own_host)) {
        body->clear();
        return LC_REFUSED_CROSS_SITE;
    }

    // Decoded whole before it is split, so a JSON text in it is decoded here once already.
    char decoded[LC_TARGET_SIZE];
    const int escapes = url_object_decode_ex(target.c_str(), decoded, sizeof decoded);
    if (escapes < 0) decoded[0] = '\0';
    // A %00 would cut the target: what follows it would be dropped unseen.
    if (escapes > 0 && strlen(decoded) != target.size() - 2 * static_cast<size_t>(escapes)) {
        *body = "[" + std::to_string(LC_ERR_BAD_PARAMETER) + "]";
        return SUCCESS;
    }
    char* query = strchr(decoded, '?');
    if (query != nullptr) *query++ = '\0';
    const LC_KEYWORD* keyword = lc_check_protocol_type(decoded);
    if (keyword == nullptr) {
        *body = kNoKeyword;
        return SUCCESS;
    }
    return answer_keyword(keyword, query != nullptr ? query : "", body);
}

std::string lc_reply_text(const std::string& body) {
    const bool script = !body.empty() && body[0] != '[';
    char head[kHeadRoom];
    snprintf(head, sizeof head, kReplyHead, static_cast<unsigned>(body.size()), script ? kScriptType : kJsonType);
    return head + body;
}

std::string lc_refusal_text(void) {
    return "HTTP/1.1 403 Forbidden\r\nServer: embed_quillon/1.5.0.0\r\nContent-Length: 0\r\nConnection: Close\r\n"
           "X-Content-Type-Options: nosniff\r\n\r\n";
}

int lc_put_cmd(MX_CONNECTION* connection, const std::string& body) {
    return send_and_close(connection, lc_reply_text(body));
}

namespace {

// ---- connection events ----

int lc_conn_close_handler(MX_CONNECTION* connection) {
    forget(connection);
    if (connection == g_lc_socket) g_lc_socket = nullptr;
    if (connection == g_failed_listener) g_failed_listener = nullptr;
    return SUCCESS;
}

// A client that sent no request (another method, a cut or oversized head) or went away is let go:
// a connection left in the error state would hold its reactor slot for ever. A listener that failed
// is made anew.
int lc_conn_error_handler(MX_CONNECTION* connection, int error) {
    if (connection != g_lc_socket) {
        if (connection->state == MX_CONN_ERROR) mx_close_socket(connection);
        return SUCCESS;
    }
    if (connection->state != MX_CONN_ERROR) return SUCCESS;  // one accept failed; it keeps listening
    running_logger("lc: listener failed: %d; listening again", error);
    g_lc_socket = nullptr;
    g_failed_listener = connection;
    mx_close_socket(connection);
    if (g_relisten_timer < 0) g_relisten_timer = __mx_add_one_timer(relisten, nullptr, LC_RELISTEN_SECONDS, __func__);
    return SUCCESS;
}

int lc_conn_msg_handler(MX_CONNECTION* connection, const char* data, u32 length) {
    return lc_notify_cmd(connection, data, length);
}

// One client may not hold the port: past its share its connections are closed at once, and when the
// reactor runs short of slots the oldest connection still waiting for its request makes room, so a
// whole request from anyone else always finds a slot.
int lc_conn_connected_handler(MX_CONNECTION* connection) {
    if (g_accepted_count >= MX_REACTOR_SLOTS || connections_of(connection->peer_ip) >= LC_PEER_CONNECTIONS_MAX) {
        mx_close_socket(connection);
        return SUCCESS;
    }
    g_accepted[g_accepted_count++] = Accepted{connection, mx_clock_seconds()};
    make_room_for_requests(connection);
    arm_idle_sweep();
    return SUCCESS;
}

// HTTP framing with a request cap: a request that is, or needs to grow, past 8 KiB is no request
// of this port.
int lc_msg_validator(const char* buffer, u32 length) {
    const int ret = mx_msg_validator_http(buffer, length);
    if (ret > static_cast<int>(LC_REQUEST_CAP) || ret == MX_FRAME_TO_CLOSE) return MX_ERR_FRAMING;
    return ret;
}

MX_CONNECTION* listen_now() {
    MX_CONNECTION* listener =
        mx_reactor_add_acceptor(mx_get_reactor(), MX_SOCKET_TCP, g_listen_ip, g_listen_port, &kCodec, &kHandlers);
    return listener;
}

int send_and_close(MX_CONNECTION* connection, const std::string& reply) {
    char* buffer = static_cast<char*>(mx_malloc_wrap(static_cast<u32>(reply.size())));
    if (buffer == nullptr) return -1;
    memcpy(buffer, reply.data(), reply.size());
    // The queue owns the buffer now; the close lets it drain before the socket goes.
    mx_reactor_send_msg(connection, buffer, static_cast<u32>(reply.size()), MX_SEND_HAND_OVER);
    mx_close_socket(connection);
    return SUCCESS;
}

u32 connections_of(u32 peer_ip) {
    u32 count = 0;
    for (u32 i = 0; i < g_accepted_count; ++i) {
        if (g_accepted[i].connection->peer_ip == peer_ip) ++count;
    }
    return count;
}

// Releases the oldest connection without a whole request (one that has its request is closing
// already, its reply on the way) while the reactor is short of slots. Never the newest.
void make_room_for_requests(const MX_CONNECTION* newest) {
    MX_REACTOR* reactor = mx_get_reactor();
    if (reactor == nullptr || mx_reactor_free_slots(reactor) >= LC_SLOT_RESERVE) return;
    i32 oldest = -1;
    for (u32 i = 0; i < g_accepted_count; ++i) {
        const Accepted& entry = g_accepted[i];
        if (entry.connection == newest || entry.connection->state == MX_CONN_CLOSING) continue;
        if (oldest < 0 || static_cast<i32>(entry.since - g_accepted[oldest].since) < 0) oldest = static_cast<i32>(i);
    }
    // Not its own connection: the handler may release it at once (its close handler forgets it).
    if (oldest >= 0) _mx_do_close_socket(g_accepted[oldest].connection);
}

void forget(MX_CONNECTION* connection) {
    for (u32 i = 0; i < g_accepted_count; ++i) {
        if (g_accepted[i].connection == connection) {
            g_accepted[i] = g_accepted[--g_accepted_count];
            return;
        }
    }
}

void arm_idle_sweep() {
    if (g_idle_timer < 0) g_idle_timer = __mx_add_one_timer(idle_sweep, nullptr, kIdleSweepSeconds, __func__);
}

int idle_sweep(MX_TIMER_CONTAINER* /*container*/, i32 /*slot*/, void* /*argument*/) {
    g_idle_timer = -1;
    const u32 now = mx_clock_seconds();
    for (u32 i = 0; i < g_accepted_count; ++i) {
        MX_CONNECTION* connection = g_accepted[i].connection;
        // A closing one is the toolkit's: it goes once its reply has drained.
        if (connection->state != MX_CONN_CLOSING && now - g_accepted[i].since >= LC_IDLE_SECONDS) {
            mx_close_socket(connection);
        }
    }
    if (g_accepted_count > 0) arm_idle_sweep();
    return SUCCESS;
}

int relisten(MX_TIMER_CONTAINER* /*container*/, i32 /*slot*/, void* /*argument*/) {
    g_relisten_timer = -1;
    if (g_lc_socket != nullptr) return SUCCESS;
    g_lc_socket = listen_now();
    if (g_lc_socket == nullptr) {
        g_relisten_timer = __mx_add_one_timer(relisten, nullptr, LC_RELISTEN_SECONDS, __func__);
        return SUCCESS;
    }
    running_logger("lc: listening again on %s:%u", g_listen_ip,
                   static_cast<unsigned>(mx_connection_local_port(g_lc_socket)));
    return SUCCESS;
}

// ---- the Host check ----

bool digits_only(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The host of a "host[:port]" or "[v6]:port" text, lower case; false when it is malformed.
bool authority_host(const std::string& value, std::string* host) {
    std::string text = value;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        const std::string rest = text.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || !digits_only(rest.substr(1)))) return false;
        text = text.substr(1, close - 1);
        in6_addr address6;
        if (inet_pton(AF_INET6, text.c_str(), &address6) != 1) return false;
    } else {
        const size_t colon = text.find(':');
        if (colon != std::string::npos) {
            if (!digits_only(text.substr(colon + 1))) return false;
            text.erase(colon);
        }
    }
    if (text.empty()) return false;
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    *host = text;
    return true;
}

bool is_box_name(const std::string& host) {
    if (host == "localhost") return true;
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 && strcasecmp(host.c_str(), name) == 0;
}

// An address the box itself answers on: the loopback, or one of its interfaces.
bool is_box_address(const std::string& host) {
    in6_addr address6;
    if (inet_pton(AF_INET6, host.c_str(), &address6) == 1) return IN6_IS_ADDR_LOOPBACK(&address6);
    in_addr address;
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    if ((ntohl(address.s_addr) >> 24) == 127) return true;
    NET_INTERFACE interfaces[YB_NET_MAX_INTERFACES];
    u32 count = 0;
    if (yb_net_list_interfaces(interfaces, &count) != SUCCESS) return false;
    for (u32 i = 0; i < count; ++i) {
        if ((interfaces[i].known & NET_IF_HAS_ADDRESS) != 0 && interfaces[i].address == address.s_addr) return true;
    }
    return false;
}

// An IP literal, "localhost" or this box's name, each with an optional port.
bool host_allowed(const std::string& value) {
    std::string host;
    if (!authority_host(value, &host)) return false;
    in_addr address;
    in6_addr address6;
    return inet_pton(AF_INET, host.c_str(), &address) == 1 || inet_pton(AF_INET6, host.c_str(), &address6) == 1 ||
           is_box_name(host);
}

std::string trimmed(const std::string& text, size_t from) {
    const size_t first = text.find_first_not_of(" \t", from);
    const size_t last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

bool is_header(const std::string& line, size_t colon, const char* name) {
    return colon == strlen(name) && strncasecmp(line.c_str(), name, colon) == 0;
}

RequestHead read_head(const std::string& request) {
    RequestHead head;
    size_t line = request.find("\r\n");
    while (line != std::string::npos) {
        line += 2;
        const size_t next = request.find("\r\n", line);
        const std::string header = request.substr(line, next == std::string::npos ? std::string::npos : next - line);
        if (header.empty()) break;  // the end of the head
        const size_t colon = header.find(':');
        if (colon != std::string::npos) {
            const std::string value = trimmed(header, colon + 1);
            if (is_header(header, colon, "Host")) head.hosts.push_back(value);
            if (is_header(header, colon, "Origin") || is_header(header, colon, "Referer")) head.origins.push_back(value);
            if (is_header(header, colon, "Sec-Fetch-Site")) head.fetch_sites.push_back(value);
        }
        line = next;
    }
    return head;
}

// The host of a page's http or https address (an Origin or a Referer), lower case.
bool page_host(const std::string& address, std::string* host) {
    size_t from = 0;
    for (const char* scheme : {"http://", "https://"}) {
        if (strncasecmp(address.c_str(), scheme, strlen(scheme)) == 0) from = strlen(scheme);
    }
    if (from == 0) return false;
    std::string authority = address.substr(from, address.find_first_of("/?#", from) - from);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    return authority_host(authority, host);
}

// Every Host header of the head is one the port answers to; a request without one passes.
bool hosts_allowed(const RequestHead& head) {
    for (const std::string& host : head.hosts) {
        if (!host_allowed(host)) return false;
    }
    return true;
}

// A page of another site made the browser send this: the browser says so (Sec-Fetch-Site), or the
// page's address (Origin, Referer) names a host that is neither the one the request was sent to
// nor the box. Clients that send none of these (curl, the box's own interface) are not affected.
bool from_other_site(const RequestHead& head, const std::string& own_host) {
    for (const std::string& site : head.fetch_sites) {
        if (strcasecmp(site.c_str(), "cross-site") == 0) return true;
    }
    std::string own;
    const bool has_own = authority_host(own_host, &own);
    for (const std::string& origin : head.origins) {
        std::string host;
        if (!page_host(origin, &host)) return true;  // "null", another scheme, or no address at all
        if (has_own && host == own) continue;
        if (is_box_address(host) || is_box_name(host)) continue;
        return true;
    }
    return false;
}

// ---- keywords ----

// Runs the keyword with the first body buffer, and once more with the size it asks for when it
// has the retry.
int answer_keyword(const LC_KEYWORD* keyword, const char* params, std::string* body) {
    char first[LC_BODY_SIZE] = {};
    u32 size = sizeof first;
    int ret = keyword->handler(params, first, &size);
    if (ret != LC_ERR_NO_ROOM) {
        first[sizeof first - 1] = '\0';
        *body = first;
        return SUCCESS;
    }
    if (!keyword->retry || size == 0) {
        *body = "[" + std::to_string(LC_ERR_NO_ROOM) + "]";
        return SUCCESS;
    }
    char* larger = static_cast<char*>(mx_malloc_wrap(size));
    if (larger == nullptr) return -1;
    memset(larger, 0, size);
    const u32 larger_size = size;
    ret = keyword->handler(params, larger, &size);
    larger[larger_size - 1] = '\0';
    *body = ret == LC_ERR_NO_ROOM ? "[" + std::to_string(LC_ERR_NO_ROOM) + "]" : std::string(larger);
    mx_free_wrap(larger);
    return SUCCESS;
}

}  // namespace
