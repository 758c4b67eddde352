// Portal query: the request, its codec, and the fall-backs to the built-in server.

#include "manager/cloud/rc_portal.h"

#include <stdio.h>
#include <string.h>

#include "manager/cloud/cloud_packet.h"
#include "manager/cloud/rc_client.h"
#include "manager/cloud/rc_cmd.h"
#include "manager/cloud/rc_packet.h"
#include "manager/cloud/rc_queries.h"
#include "manager/core/mx_connection.h"
#include "manager/core/mx_manager.h"
#include "manager/core/mx_settings.h"
#include "platform/errors.h"
#include "platform/log.h"

namespace {

// Asks the portal over a one-shot HTTP connection which server the remote-control client should
// use, and starts the client with the answer or with the built-in server. rc_query_server_addr
// opens the connection, sends the request and arms the answer timer; then the answer, the
// time-out, an error or a close by the server ends the query. g_rcp_conn marks the running query:
// it is cleared before the connection is closed, so late callbacks from an old connection fail the
// comparison and start no second fall-back.
constexpr char kDefaultHostKey[] = "rc.default_host";
constexpr char kPortKey[] = "rc.port";
constexpr char kPortalHostKey[] = "rc.portal_host";
constexpr char kPortalPortKey[] = "rc.portal_port";
constexpr char kRequestHead[] =
    "POST /1/get_svr_addr?dt=1 HTTP/1.1\r\nHost: %s\r\nContent-Length: %u\r\n"
    "Content-Type: application/octet-stream\r\nConnection: close\r\nUser-Agent: Mozilla/4.0\r\n"
    "Accept: */*\r\n\r\n";

MX_CONNECTION* g_rcp_conn = nullptr;
// -1 while no answer is awaited.
i32 g_rcp_timerid = -1;
// Set while the connector is being made: a close reported during that call is left to
// rc_query_server_addr, which falls back itself when it gets no connection.
bool g_rcp_creating = false;

int rcp_conn_close_handler(MX_CONNECTION* connection);
int rcp_conn_error_handler(MX_CONNECTION* connection, int error);
int rc_recv_server_addr(MX_CONNECTION* connection, const char* packet, u32 length);
int rc_query_server_addr_timeout(MX_TIMER_CONTAINER*, i32, void*);

const MX_CODEC_TABLE kCodec = {rcp_msg_decode, rcp_msg_encode, rcp_msg_validator};
const MX_HANDLER_TABLE kHandlers = {rcp_conn_close_handler, rcp_conn_error_handler, rc_recv_server_addr, nullptr};

int start_builtin(void) {
    return rc_start(rc_builtin_host(), rc_builtin_port());
}

// rc.portal_host cut to the 63 characters the request uses.
void portal_host(char* host) {
    // The built-in host goes in first, as the default for the setting's lookup.
    snprintf(host, MX_SETTINGS_TEXT_SIZE, "%s", rc_builtin_host());
    mx_settings_get_str_item(kPortalHostKey, host);
    host[RCP_PORTAL_HOST_ROOM] = '\0';
}

void cancel_answer_timer(void) {
    if (g_rcp_timerid >= 0) __mx_del_one_timer(g_rcp_timerid, __func__, __LINE__);
    g_rcp_timerid = -1;
}

// Our own close: the close handler then sees a connection that is no longer the query's.
void close_portal(void) {
    MX_CONNECTION* connection = g_rcp_conn;
    g_rcp_conn = nullptr;
    if (connection != nullptr) mx_reactor_close_conn(connection);
}

}  // namespace

int rc_query_server_addr(void) {
    char host[MX_SETTINGS_TEXT_SIZE];
    snprintf(host, sizeof host, "%s", rc_builtin_host());
    mx_settings_get_str_item(kDefaultHostKey, host);
    int port = RC_BUILTIN_PORT;
    mx_settings_get_int_item(kPortKey, &port);
    // rc.port counts on this path alone: the portal's answer brings its own port, and the
    // fall-back takes rc_builtin_port().
    if (strcmp(host, rc_builtin_host()) != 0) return rc_start(host, static_cast<u16>(port));

    char portal[MX_SETTINGS_TEXT_SIZE];
    portal_host(portal);
    int portal_port = RCP_DEFAULT_PORTAL_PORT;
    mx_settings_get_int_item(kPortalPortKey, &portal_port);
    char ip[16] = {};
    if (mx_resolve_ipv4(portal, ip, sizeof ip) != SUCCESS) return start_builtin();
    // A query still running is replaced.
    cancel_answer_timer();
    close_portal();
    g_rcp_creating = true;
    g_rcp_conn = mx_reactor_add_connector(mx_get_reactor(), MX_SOCKET_TCP, ip, static_cast<u16>(portal_port), &kCodec,
                                          &kHandlers);
    g_rcp_creating = false;
    if (g_rcp_conn == nullptr) return start_builtin();

    char peer_id[RC_PEER_ID_SIZE + 1] = {};
    u32 peer_length = 0;
    rc_get_peerid(peer_id, &peer_length);
    char* request = nullptr;
    u32 length = 0;
    // A request that cannot be built is not sent, yet the timer below is still armed, so the
    // built-in server follows after the time-out.
    if (rc_build_query_server_addr_req(cloud_text_of(peer_id, peer_length), &request, &length) == SUCCESS) {
        mx_reactor_send_msg(g_rcp_conn, request, length, 0);
        mx_free_wrap(request);
        logger_printf("---> send_cmd: BOX_QUERY_SERVER_ADDR_REQ, cmd_len:%u\n", length);
    }
    g_rcp_timerid = __mx_add_one_timer(rc_query_server_addr_timeout, nullptr, RCP_ANSWER_SECONDS, __func__);
    return g_rcp_timerid >= 0 ? SUCCESS : -1;
}

int rcp_msg_encode(const char* buffer, u32 length, char** out, u32 flags) {
    *out = nullptr;
    char* packet = nullptr;
    // Enciphered first, because Content-Length must carry the size of the enciphered packet: 60
    // bytes of it give "Content-Length: 60".
    const int packet_length = rc_msg_encode(buffer, length, &packet, flags);
    if (packet_length < 0) return -1;
    char host[MX_SETTINGS_TEXT_SIZE];
    portal_host(host);
    char head[CLOUD_HTTP_HEAD_ROOM];
    const int head_length = snprintf(head, sizeof head, kRequestHead, host, static_cast<u32>(packet_length));
    // snprintf returns the length it needed, so a value equal to the room or above means the head
    // was cut; a cut head is not sent.
    if (head_length < 0 || head_length >= static_cast<int>(sizeof head)) {
        mx_free_wrap(packet);
        return -1;
    }
    const u32 total = static_cast<u32>(head_length) + static_cast<u32>(packet_length);
    char* whole = static_cast<char*>(mx_malloc_wrap(total));
    if (whole == nullptr) {
        mx_free_wrap(packet);
        return -1;
    }
    memcpy(whole, head, static_cast<size_t>(head_length));
    memcpy(whole + head_length, packet, static_cast<size_t>(packet_length));
    mx_free_wrap(packet);
    *out = whole;
    return static_cast<int>(total);
}

int rcp_msg_decode(const char* buffer, u32 length, char** out) {
    *out = nullptr;
    // Offset of the first byte after the response head; what follows is taken as one enciphered
    // packet.
    const i32 body = cloud_http_body_offset(buffer, length);
    if (body < 0) return -1;
    return rc_msg_decode(buffer + body, length - static_cast<u32>(body), out);
}

int rcp_msg_validator(const char* buffer, u32 available) {
    return rc_msg_validator(buffer, available);
}

void rc_portal_stop(int at_once) {
    cancel_answer_timer();
    MX_CONNECTION* connection = g_rcp_conn;
    g_rcp_conn = nullptr;  // the close handler then sees no query of its own
    if (connection == nullptr) return;
    if (at_once)
        _mx_do_close_socket(connection);
    else
        mx_reactor_close_conn(connection);
}

namespace {

int rc_recv_server_addr(MX_CONNECTION* connection, const char* packet, u32 length) {
    // An answer from a query that was replaced or has ended.
    if (connection != g_rcp_conn) return SUCCESS;
    logger_printf("<--- rc_recv_cmd, cmd :BOX_QUERY_SERVER_ADDR_RESP\n");
    char* position = const_cast<char*>(packet);
    i32 remaining = static_cast<i32>(length);
    CLOUD_CMD_HEADER header = {};
    int ret = rc_parse_cmd_head(&position, &remaining, &header);
    RC_QUERY_SERVER_ADDR_RESP answer = {};
    // Each step runs only while the ones before it succeeded, so ret keeps the first failure and
    // the address is used only when all have passed.
    if (ret == SUCCESS && header.command != RC_CMD_BOX_QUERY_SERVER_ADDR_RESP) ret = ERR_INVALID_ARGUMENT;
    if (ret == SUCCESS) ret = rc_parse_query_server_addr_resp(position, static_cast<u32>(remaining), &answer);
    if (ret == SUCCESS && answer.result != 0) ret = static_cast<int>(answer.result);
    // The parser cuts the address to its room; an address that filled it may have been longer.
    if (ret == SUCCESS && strlen(answer.server_address) >= RC_ADDRESS_ROOM) ret = ERR_INVALID_ARGUMENT;
    // The query is ended before the client starts, so neither its timer nor its close can bring a
    // further start.
    cancel_answer_timer();
    close_portal();
    if (ret == SUCCESS) rc_start(answer.server_address, answer.server_port);
    // A server that could not be reached at once is followed by the built-in one.
    if (rc_get_state() == RC_STATE_DISCONNECTED) start_builtin();
    return SUCCESS;
}

int rc_query_server_addr_timeout(MX_TIMER_CONTAINER*, i32, void*) {
    // The timer has fired, so its id is just forgotten, not deleted.
    g_rcp_timerid = -1;
    close_portal();
    start_builtin();
    return SUCCESS;
}

int rcp_conn_error_handler(MX_CONNECTION* connection, int /*error*/) {
    if (connection != g_rcp_conn) {
        // A connection that is not the query's, also one that fails while still being created, is
        // closed here without a fall-back.
        mx_reactor_close_conn(connection);
        return SUCCESS;
    }
    cancel_answer_timer();
    close_portal();
    if (rc_get_state() == RC_STATE_DISCONNECTED) start_builtin();
    return SUCCESS;
}

// The server ended the query before answering: a client still disconnected gets the built-in
// server. Our own closes (after the answer, the time-out or an error) have had their fall-back.
int rcp_conn_close_handler(MX_CONNECTION* connection) {
    if (g_rcp_creating || connection != g_rcp_conn) return SUCCESS;
    // Just forgotten: the connection is already closing.
    g_rcp_conn = nullptr;
    cancel_answer_timer();
    if (rc_get_state() == RC_STATE_DISCONNECTED) start_builtin();
    return SUCCESS;
}

}  // namespace
