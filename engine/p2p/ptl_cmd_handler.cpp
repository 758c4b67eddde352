// Senders and dispatcher of the peer transport layer's commands. Host names of the servers are
// sent to by name, super nodes and boxes by address. Engine thread only.

#include "engine/p2p/ptl_cmd_handler.h"

#include "async/socket_proxy.h"
#include "engine/p2p/ptl_errors.h"
#include "engine/p2p/ptl_interface.h"
#include "engine/p2p/ptl_udp_device.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/net_info.h"
#include "platform/peer_id.h"
#include "platform/settings.h"
#include "platform/string_util.h"
#include "platform/version.h"

namespace {

// Sends the layer's commands and dispatches those received. A sender fills in the box's own
// values, has a builder make the buffer, and passes the builder's result with it to a small helper
// that stops on a builder's error or sends. Requests to the directory also leave the address they
// went to in a small ring, which is what later lets an answer be recognised as the directory's. In
// the other direction the header picks a reader and a handler slot, and the decoded command goes
// to that slot. The server addresses are read by the init call, which must come before sending for
// the settings to count.
struct ServerAddress {
    char host[PTL_SERVER_HOST_SIZE];
    u16 port;
};

ServerAddress g_net_server = {"127.0.0.1", PTL_DEFAULT_SERVER_PORT};
// Addresses the directory's host name was resolved to for the last requests.
constexpr u32 kNetServerAddresses = 4;
u32 g_net_server_addresses[kNetServerAddresses] = {};
// Slot that the next new address overwrites. It runs 0, 1, 2, 3 and back to 0, so the address
// stored longest ago goes first.
u32 g_net_server_next = 0;
ServerAddress g_ping_server = {"127.0.0.1", PTL_DEFAULT_SERVER_PORT};
PTL_RECV_HANDLERS g_handlers = {};

// The defaults are put in place before the settings are asked, so a lookup that leaves its output
// alone yields the default host and port.
void read_server(const char* host_key, const char* port_key, ServerAddress* out) {
    char host[PTL_SERVER_HOST_SIZE] = SOCKET_PROXY_SERVICE_HOST_DEFAULT;
    settings_get_str_item(host_key, host, sizeof host);
    int port = PTL_DEFAULT_SERVER_PORT;
    settings_get_int_item(port_key, &port);
    // Zeroing the whole field and copying at most 127 of its 128 bytes keeps the host terminated,
    // however long the setting is.
    yb_memset(out->host, 0, sizeof out->host);
    yb_strncpy(out->host, host, sizeof out->host - 1);
    out->port = static_cast<u16>(port);
}

// The box's own peer id, terminated; empty when none can be had.
struct OwnPeerId {
    OwnPeerId() {
        const int ret = get_peerid(text, PEER_ID_SIZE);
        // ERR_PEER_ID_FALLBACK still comes with an id that can be used, so only other errors blank
        // the text.
        if (ret != SUCCESS && ret != ERR_PEER_ID_FALLBACK) text[0] = '\0';
        text[PEER_ID_LEN] = '\0';
    }
    char text[PEER_ID_SIZE] = {};
};

// A built command goes to the server by name, or to an address.
int to_server(int built, char* buffer, u32 length, const ServerAddress& server) {
    // A builder's error is passed through unsent, so each sender can hand over its build result
    // unchecked.
    if (built != SUCCESS) return built;
    return ptl_udp_sendto_by_domain(buffer, length, server.host, server.port);
}
// A request to the directory: to its address when the name resolves without a lookup (remembered,
// for telling its answers), else by name.
int to_net_server(int built, char* buffer, u32 length) {
    if (built != SUCCESS) return built;
    u32 address = 0;
    // Only a lookup that is answered at once is used here, as the engine thread must not wait for
    // one. Otherwise the send by name does the resolving, and no address is recorded for this
    // request.
    if (socket_proxy_resolve_at_once(g_net_server.host, &address) != SUCCESS)
        return ptl_udp_sendto_by_domain(buffer, length, g_net_server.host, g_net_server.port);
    // An address already in the ring is not stored again. Without this check, four requests to one
    // address would push out all the others, and late answers from those could no longer be
    // matched here.
    bool known = false;
    for (u32 a : g_net_server_addresses) known = known || a == address;
    if (!known) {
        // With four different addresses stored, a fifth lands in slot 0 and the first is
        // forgotten.
        g_net_server_addresses[g_net_server_next] = address;
        g_net_server_next = (g_net_server_next + 1) % kNetServerAddresses;
    }
    return ptl_udp_sendto(buffer, length, address, g_net_server.port);
}
// Counterpart of to_server for destinations already known by address; ip is in network order and
// port in host order, as the UDP device gets them unchanged.
int to_address(int built, char* buffer, u32 length, u32 ip, u16 port) {
    if (built != SUCCESS) return built;
    return ptl_udp_sendto(buffer, length, ip, port);
}

template <typename Cmd>
int read_and_hand(int (*reader)(const char*, u32, Cmd*), int (*handler)(const Cmd*, u32, u16), const char* data,
                  u32 length, u32 ip, u16 port) {
    // The decoded command lives on this stack frame, so a handler must copy what it needs after
    // returning.
    Cmd cmd;
    int ret = reader(data, length, &cmd);
    if (ret != SUCCESS) return ret;
    // The reader has run before the slot is looked at, so a malformed command gives the reader's
    // error even when nobody handles it.
    return handler != nullptr ? handler(&cmd, ip, port) : SUCCESS;
}

}  // namespace

// May be called again to take up changed settings; both servers are then read afresh.
int ptl_init_cmd_sender(void) {
    read_server("p2p_setting.net_server_addr", "p2p_setting.net_server_port", &g_net_server);
    read_server("ptl_setting.ping_server_addr", "ptl_setting.ping_server_port", &g_ping_server);
    // Addresses gathered for an earlier host must not count as the directory's once the setting
    // names another one.
    yb_memset(g_net_server_addresses, 0, sizeof g_net_server_addresses);
    g_net_server_next = 0;
    return SUCCESS;
}

// The pointer leads into the static record, so a later init changes the text behind it.
const char* ptl_get_net_server_host(void) { return g_net_server.host; }
u16 ptl_get_net_server_port(void) { return g_net_server.port; }
const char* ptl_get_ping_server_host(void) { return g_ping_server.host; }
u16 ptl_get_ping_server_port(void) { return g_ping_server.port; }

int ptl_is_from_net_server(u32 ip, u16 port) {
    // Address 0 marks an empty ring slot, so it has to be refused before the loop or it would
    // match every unused slot.
    if (port != g_net_server.port || ip == 0) return 0;
    for (u32 a : g_net_server_addresses)
        if (a == ip) return 1;
    // Covers requests that went out by name and left nothing in the ring: the host's address may
    // be at hand by the time the answer arrives.
    u32 now = 0;
    return socket_proxy_resolve_at_once(g_net_server.host, &now) == SUCCESS && now == ip ? 1 : 0;
}

// ---- senders ----

int ptl_send_get_peersn_cmd(const char* wanted_peer_id) {
    char* cmd = nullptr;
    u32 length = 0;
    // The only sender to the directory that puts no peer id of the box into its command; just the
    // wanted id goes in.
    int built = ptl_build_get_peersn_cmd(wanted_peer_id, &cmd, &length);
    return to_net_server(built, cmd, length);
}

int ptl_send_get_mysn_cmd(const char* leaving_sn_peer_id) {
    // The id is fetched anew for each command and needs to live only until the builder returns.
    OwnPeerId me;
    char* cmd = nullptr;
    u32 length = 0;
    int built = ptl_build_get_mysn_cmd(me.text, leaving_sn_peer_id, &cmd, &length);
    return to_net_server(built, cmd, length);
}

// The super node is addressed directly, so nothing is remembered about it here, unlike a request
// to the directory.
int ptl_send_ping_sn_cmd(u32 ip, u16 port) {
    OwnPeerId me;
    char* cmd = nullptr;
    u32 length = 0;
    int built = ptl_build_ping_sn_cmd(me.text, &cmd, &length);
    return to_address(built, cmd, length, ip, port);
}

int ptl_send_nn2sn_logout_cmd(u32 ip, u16 port) {
    OwnPeerId me;
    char* cmd = nullptr;
    u32 length = 0;
    int built = ptl_build_nn2sn_logout_cmd(me.text, &cmd, &length);
    return to_address(built, cmd, length, ip, port);
}

int ptl_send_icallsomeone_cmd(const char* wanted_peer_id, u16 own_virtual_port, u32 ip, u16 port) {
    OwnPeerId me;
    char* cmd = nullptr;
    u32 length = 0;
    int built = ptl_build_icallsomeone_cmd(me.text, wanted_peer_id, own_virtual_port, &cmd, &length);
    return to_address(built, cmd, length, ip, port);
}

// Each usable port gets its own datagram carrying the same sender and receiver ports; port1 to
// port3 are only destinations.
int ptl_send_punch_hole_cmd(u16 sender_port, u16 receiver_port, u32 ip, u16 port1, u16 port2, u16 port3) {
    OwnPeerId me;
    const u16 ports[3] = {port1, port2, port3};
    int first_error = SUCCESS;
    for (u32 i = 0; i < 3; ++i) {
        // A port is skipped when it is 0 or equals an earlier one. For 4000, 4000, 5000 the second
        // is skipped, so two datagrams leave, to 4000 and 5000. With three zeros nothing is sent
        // and the result is SUCCESS.
        bool repeated = ports[i] == 0;
        for (u32 j = 0; j < i; ++j) repeated = repeated || ports[j] == ports[i];
        if (repeated) continue;
        char* cmd = nullptr;
        u32 length = 0;
        // Built again for every port because a send takes its buffer over; one buffer cannot serve
        // two sends.
        int built = ptl_build_punch_hole_cmd(me.text, sender_port, receiver_port, &cmd, &length);
        int ret = to_address(built, cmd, length, ip, ports[i]);
        // Keeps the earliest error while the loop goes on, so one failing port does not cost the
        // others their datagram.
        if (first_error == SUCCESS) first_error = ret;
    }
    return first_error;
}

int ptl_send_broker2_req_cmd(u32 broker_seq, const char* wanted_peer_id, u32 ip, u16 port) {
    char* cmd = nullptr;
    u32 length = 0;
    // Gives the peer the local address and the TCP port to connect back to; the UDP variant below
    // names the UDP port and adds the box's peer id.
    int built = ptl_build_broker2_req_cmd(broker_seq, yb_get_local_ip(), ptl_get_local_tcp_port(), wanted_peer_id,
                                          &cmd, &length);
    return to_address(built, cmd, length, ip, port);
}

int ptl_send_udp_broker_req_cmd(u32 broker_seq, const char* wanted_peer_id, u32 ip, u16 port) {
    OwnPeerId me;
    char* cmd = nullptr;
    u32 length = 0;
    int built = ptl_build_udp_broker_req_cmd(broker_seq, yb_get_local_ip(), ptl_get_local_udp_port(), wanted_peer_id,
                                             me.text, &cmd, &length);
    return to_address(built, cmd, length, ip, port);
}

int ptl_send_ping_cmd(void) {
    OwnPeerId me;
    char* cmd = nullptr;
    u32 length = 0;
    int built = ptl_build_ping_cmd(me.text, yb_get_local_ip(), ptl_get_local_tcp_port(), get_product_flag(),
                                   get_product_id(), &cmd, &length);
    // Goes by name through to_server, so the ping server's address never enters the ring that
    // identifies the directory.
    return to_server(built, cmd, length, g_ping_server);
}

int ptl_send_logout_cmd(void) {
    OwnPeerId me;
    char* cmd = nullptr;
    u32 length = 0;
    int built = ptl_build_logout_cmd(yb_get_local_ip(), me.text, &cmd, &length);
    return to_server(built, cmd, length, g_ping_server);
}

int ptl_send_transfer_layer_control_resp_cmd(PTL_DEVICE* device, u32 result) {
    char* cmd = nullptr;
    u32 length = 0;
    int ret = ptl_build_transfer_layer_control_resp_cmd(result, &cmd, &length);
    if (ret != SUCCESS) return ret;
    ret = ptl_send(device, cmd, length);
    // When the device does not accept the buffer, it is still owned here and has to be freed.
    // After a successful send it must not be touched, as it stays in use until the send callback.
    if (ret != SUCCESS) ptl_free_cmd_buffer(cmd);
    return ret;
}

// ---- dispatcher ----

PTL_RECV_HANDLERS* ptl_get_recv_handlers(void) { return &g_handlers; }

// The buffer comes by address so that a handler for reliable-UDP packets can keep it and clear the
// caller's pointer; the other handlers only see a decoded copy.
int ptl_handle_recv_cmd(char** buffer, u32 length, u32 ip, u16 port) {
    if (buffer == nullptr || *buffer == nullptr) return ERR_INVALID_ARGUMENT;
    const char* data = *buffer;
    PTL_CMD_HEADER head;
    if (ptl_extract_cmd_header(data, length, &head) != SUCCESS) return -1;
    // Checked ahead of the code, so even an ignored or unknown code from an old peer gives
    // PTL_ERR_OLD_VERSION.
    if (head.version < PTL_MIN_PEER_VERSION) return PTL_ERR_OLD_VERSION;
    const PTL_RECV_HANDLERS& h = g_handlers;
    switch (head.code) {
        case PTL_CMD_SOMEONECALLYOU:
            return read_and_hand(ptl_extract_someonecallyou_cmd, h.someonecallyou, data, length, ip, port);
        case PTL_CMD_PUNCH_HOLE:
            return read_and_hand(ptl_extract_punch_hole_cmd, h.punch_hole, data, length, ip, port);
        case PTL_CMD_UDT_SYN:
            // Must come before udt_packet, which may take the buffer over; after that call data
            // may no longer be valid.
            if (h.udt_syn_seen != nullptr) h.udt_syn_seen(data, length, ip, port);
            return h.udt_packet != nullptr ? h.udt_packet(head.code, buffer, length, ip, port) : SUCCESS;
        case PTL_CMD_UDT_RESET:
        case PTL_CMD_UDT_NAT_KEEPALIVE:
        case PTL_CMD_UDT_ACK:
        case PTL_CMD_UDT_DATA:
            return h.udt_packet != nullptr ? h.udt_packet(head.code, buffer, length, ip, port) : SUCCESS;
        // Accepted without being decoded, so these codes do not surface as unknown commands.
        case PTL_CMD_IGNORED_9:
        case PTL_CMD_IGNORED_111:
            return SUCCESS;
        case PTL_CMD_SN2NN_LOGOUT:
            return read_and_hand(ptl_extract_sn2nn_logout_cmd, h.sn2nn_logout, data, length, ip, port);
        case PTL_CMD_BROKER2:
            return read_and_hand(ptl_extract_broker2_cmd, h.broker2, data, length, ip, port);
        case PTL_CMD_UDP_BROKER:
            return read_and_hand(ptl_extract_udp_broker_cmd, h.udp_broker, data, length, ip, port);
        case PTL_CMD_ICALLSOMEONE_RESP:
            return read_and_hand(ptl_extract_icallsomeone_resp_cmd, h.icallsomeone_resp, data, length, ip, port);
        case PTL_CMD_PING_SN_RESP:
            return read_and_hand(ptl_extract_ping_sn_resp_cmd, h.ping_sn_resp, data, length, ip, port);
        case PTL_CMD_GET_MYSN_RESP:
            return read_and_hand(ptl_extract_get_mysn_resp_cmd, h.get_mysn_resp, data, length, ip, port);
        case PTL_CMD_GET_PEERSN_RESP:
            return read_and_hand(ptl_extract_get_peersn_resp_cmd, h.get_peersn_resp, data, length, ip, port);
        default:
            return PTL_ERR_UNKNOWN_CMD;
    }
}
