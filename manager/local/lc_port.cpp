// The command port's listener, its connections and the handling of one request.

#include "manager/local/lc_port.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "manager/core/mx_clock.h"
#include "manager/core/mx_http_framing.h"
#include "manager/core/mx_manager.h"
#include "manager/core/mx_reactor.h"
#include "manager/core/mx_settings.h"
#include "manager/local/lc_keywords.h"
#include "platform/errors.h"
#include "platform/log.h"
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

MX_CONNECTION* listen_now();
void forget(MX_CONNECTION* connection);
void arm_idle_sweep();
int idle_sweep(MX_TIMER_CONTAINER* container, i32 slot, void* argument);
int relisten(MX_TIMER_CONTAINER* container, i32 slot, void* argument);
bool hosts_allowed(const std::string& request);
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
    if (ret != SUCCESS) return ret;
    return lc_put_cmd(connection, body);
}

int lc_answer_request(const char* request, u32 length, std::string* body) {
    const std::string text(request, length);
    if (!hosts_allowed(text)) {
        *body = "[" + std::to_string(LC_ERR_INVALID) + "]";
        return SUCCESS;
    }
    // The target runs from after the method to the blank before the version, on the first line.
    if (text.size() < kMethodLength) return LC_ERR_INVALID;
    const size_t end = text.find_first_of(" \r\n", kMethodLength);
    if (end == std::string::npos || text[end] != ' ') return LC_ERR_INVALID;
    std::string target = text.substr(kMethodLength, end - kMethodLength);
    if (target.compare(0, 1, "/") == 0) {
        target.erase(0, 1);
    } else if (target.compare(0, strlen(kAbsoluteForm), kAbsoluteForm) == 0) {
        const size_t slash = target.find('/', strlen(kAbsoluteForm));
        if (slash == std::string::npos) return LC_ERR_INVALID;
        target.erase(0, slash + 1);
    } else {
        return LC_ERR_INVALID;
    }

    // Decoded whole before it is split, so a JSON text in it is decoded here once already.
    char decoded[LC_TARGET_SIZE];
    if (url_object_decode_ex(target.c_str(), decoded, sizeof decoded) < 0) decoded[0] = '\0';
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

int lc_put_cmd(MX_CONNECTION* connection, const std::string& body) {
    const std::string reply = lc_reply_text(body);
    char* buffer = static_cast<char*>(mx_malloc_wrap(static_cast<u32>(reply.size())));
    if (buffer == nullptr) return -1;
    memcpy(buffer, reply.data(), reply.size());
    // The queue owns the buffer now; the close lets it drain before the socket goes.
    mx_reactor_send_msg(connection, buffer, static_cast<u32>(reply.size()), MX_SEND_HAND_OVER);
    mx_close_socket(connection);
    return SUCCESS;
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

int lc_conn_connected_handler(MX_CONNECTION* connection) {
    if (g_accepted_count >= MX_REACTOR_SLOTS) {
        mx_close_socket(connection);
        return SUCCESS;
    }
    g_accepted[g_accepted_count++] = Accepted{connection, mx_clock_seconds()};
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

// An IP literal, "localhost" or this box's name, each with an optional port.
bool host_allowed(const std::string& value) {
    std::string host = value;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) return false;
        const std::string rest = host.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || !digits_only(rest.substr(1)))) return false;
        in6_addr address6;
        return inet_pton(AF_INET6, host.substr(1, close - 1).c_str(), &address6) == 1;
    }
    const size_t colon = host.find(':');
    if (colon != std::string::npos) {
        if (!digits_only(host.substr(colon + 1))) return false;
        host.erase(colon);
    }
    if (host.empty()) return false;
    in_addr address;
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) return true;
    if (strcasecmp(host.c_str(), "localhost") == 0) return true;
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 && strcasecmp(host.c_str(), name) == 0;
}

// Every Host header of the head is one the port answers to; a request without one passes.
bool hosts_allowed(const std::string& request) {
    size_t line = request.find("\r\n");
    while (line != std::string::npos) {
        line += 2;
        const size_t next = request.find("\r\n", line);
        const std::string header = request.substr(line, next == std::string::npos ? std::string::npos : next - line);
        if (header.empty()) break;  // the end of the head
        const size_t colon = header.find(':');
        if (colon == 4 && strncasecmp(header.c_str(), "Host", 4) == 0) {
            const size_t first = header.find_first_not_of(" \t", colon + 1);
            const size_t last = header.find_last_not_of(" \t");
            const std::string value = first == std::string::npos ? "" : header.substr(first, last - first + 1);
            if (!host_allowed(value)) return false;
        }
        line = next;
    }
    return true;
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
