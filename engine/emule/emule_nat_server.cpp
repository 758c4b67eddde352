// The rendezvous-server client: the registration timer and the traversal of each reliable-UDP
// connect (SYNC2 until the server names the peer, then PINGs to the peer). Engine thread only.

#include "engine/emule/emule_nat_server.h"

#include "async/engine_loop.h"
#include "async/msg.h"
#include "async/socket_proxy.h"
#include "engine/emule/emule_local_peer.h"
#include "engine/emule/emule_setting.h"
#include "engine/emule/emule_udp_device.h"
#include "engine/emule/emule_udt_device.h"
#include "engine/emule/emule_udt_packet.h"
#include "platform/clock.h"
#include "platform/convert.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "platform/string_util.h"

namespace {

EMULE_NAT_SERVER g_server = {};
char g_host[SETTINGS_TEXT_SIZE] = "";
// A server named by a host name: the address its name resolved to last, which its answers must
// come from (0 until the first lookup answered), and the lookup in flight.
u32 g_resolved_ip = 0;
u32 g_lookup_address = 0;
u32 g_lookup_id = 0;

u32 now_s() {
    u32 ms = 0;
    yb_time_ms(&ms);
    return ms / 1000;
}

int send_copy(const u8* bytes, u32 length) {
    if (g_server.ip != 0) return emule_udt_send_datagram(bytes, length, g_server.ip, g_server.port, 0);
    void* copy = nullptr;
    int ret = yb_malloc(length, &copy);
    if (ret != SUCCESS) return ret;
    yb_memcpy(copy, bytes, length);
    return emule_nat_server_send(static_cast<char*>(copy), length);
}

int on_resolved(MSG_INFO* info, int result, i16, u32, u32 msg_id) {
    // A lookup of a stopped module's start is not this one's.
    if (msg_id != g_lookup_id) return SUCCESS;
    g_lookup_id = 0;
    if (result == MSG_CANCELLED) return SUCCESS;
    const auto* param = static_cast<const MSG_LOOKUP_PARAM*>(info->parameter);
    // A failed lookup keeps the last address; the next registration asks again.
    if (result == SUCCESS && param != nullptr && param->count > 0 && g_lookup_address != 0)
        g_resolved_ip = g_lookup_address;
    return SUCCESS;
}

// Looks the server's name up again (the sends go by name and resolve it themselves). Posted before
// the send it goes with, so the lookup thread answers it first, before the server can answer.
void resolve_server() {
    if (g_server.ip != 0 || g_host[0] == '\0' || g_lookup_id != 0) return;
    u32 at_once = 0;
    if (socket_proxy_resolve_at_once(g_host, &at_once) == SUCCESS) {
        g_resolved_ip = at_once;
        return;
    }
    g_lookup_address = 0;
    MSG_LOOKUP_PARAM param = {g_host, yb_strlen(g_host) + 1, &g_lookup_address, 1};
    MSG_INFO info = {0, MSG_RESERVED_VALUE, MSG_DEVICE_NONE, MSG_OP_LOOKUP, 0, &param, nullptr};
    post_message(&info, on_resolved, 1, SOCKET_PROXY_LOOKUP_TIMEOUT_MS, &g_lookup_id);
}

int on_register_timer(MSG_INFO*, int result, i16, u32, u32) {
    if (result == MSG_CANCELLED) return SUCCESS;
    if (g_server.registered != 0 && now_s() - g_server.last_register <= EMULE_NAT_REGISTER_AGE_S) return SUCCESS;
    emule_nat_server_register();
    return SUCCESS;
}

// ---- traversal through the server ----

int send_sync2(EMULE_TRAVERSE_BY_SVR* t) {
    u8 packet[EMULE_UDT_SYNC2_SIZE];
    const u32 length =
        emule_udt_write_sync2(packet, emule_get_local_peer()->user_hash, t->device->connection_id, t->device->peer_hash);
    t->last_sync2 = now_s();
    t->sync2_sent++;
    return send_copy(packet, length);
}

int send_ping(EMULE_TRAVERSE_BY_SVR* t) {
    u8 packet[EMULE_UDT_PING_SIZE];
    const u32 length = emule_udt_write_ping(packet, emule_get_local_peer()->user_hash, t->device->connection_id);
    t->last_ping = now_s();
    t->pings_sent++;
    return emule_udt_send_datagram(packet, length, t->peer_ip, static_cast<u16>(t->peer_port), 0);
}

// The device's owner hears of the failure; the traversal is freed on the way.
void fail(EMULE_TRAVERSE_BY_SVR* t) {
    t->phase |= EMULE_TRAVERSE_FAILED;
    emule_udt_device_notify_traverse(t->device, -1);
}

int on_traverse_timer(MSG_INFO* info, int result, i16, u32, u32) {
    if (result == MSG_CANCELLED) return SUCCESS;
    auto* t = static_cast<EMULE_TRAVERSE_BY_SVR*>(info->user);
    const u32 now = now_s();
    if (t->phase == EMULE_TRAVERSE_INTRODUCING) {
        if (now - t->last_sync2 < EMULE_NAT_RETRY_S) return SUCCESS;
        if (t->sync2_sent < EMULE_NAT_SYNC2_TRIES) {
            send_sync2(t);
            return SUCCESS;
        }
        fail(t);
        return SUCCESS;
    }
    if (t->phase == EMULE_TRAVERSE_PINGING) {
        if (now - t->last_ping <= EMULE_NAT_RETRY_S) return SUCCESS;
        if (t->pings_sent <= EMULE_NAT_PING_TRIES) {
            send_ping(t);
            return SUCCESS;
        }
        fail(t);
    }
    return SUCCESS;
}

}  // namespace

int emule_nat_server_init(void) {
    yb_memset(&g_server, 0, sizeof g_server);
    g_resolved_ip = 0;
    g_lookup_id = 0;
    emule_get_nat_server_host(g_host, sizeof g_host);
    g_server.port = emule_get_nat_server_port();
    // A dotted address is the server's address, which answers are checked against.
    u32 ip = 0;
    if (yb_inet_aton(g_host, &ip) == SUCCESS) g_server.ip = ip;
    int ret = start_timer(on_register_timer, MSG_NOTICE_FOREVER, EMULE_NAT_TIMER_MS, 0, nullptr, &g_server.timer_id);
    if (ret != SUCCESS) return ret;
    return emule_nat_server_register();
}

int emule_nat_server_uninit(void) {
    if (g_server.timer_id != 0 && is_asyn_frame_running() == 1) cancel_timer(g_server.timer_id);
    g_server.timer_id = 0;
    if (g_lookup_id != 0 && is_asyn_frame_running() == 1) cancel_message_by_msgid(g_lookup_id);
    g_lookup_id = 0;
    return SUCCESS;
}

int emule_nat_server_register(void) {
    u8 packet[EMULE_UDT_REGISTER_SIZE];
    const u32 length = emule_udt_write_register(packet, emule_get_local_peer()->user_hash);
    g_server.last_register = now_s();
    g_server.last_register_copy = g_server.last_register;
    resolve_server();
    return send_copy(packet, length);
}

int emule_nat_server_notify_register(u32 ip, u16 port) {
    if (ip != 0) g_server.ip = ip;
    if (port != 0) g_server.port = port;
    g_server.registered = 1;
    return SUCCESS;
}

int emule_nat_server_send(char* buffer, u32 length) {
    if (buffer == nullptr) return ERR_INVALID_ARGUMENT;
    if (g_server.ip != 0) return emule_udp_sendto(buffer, length, g_server.ip, g_server.port, 1);
    return emule_udp_sendto_by_domain(buffer, length, g_host, g_server.port, 1);
}

int emule_nat_server_is_sender(u32 ip, u16 port) {
    if (port != g_server.port || ip == 0) return 0;
    if (g_server.ip != 0) return ip == g_server.ip ? 1 : 0;
    // A server named by a host name answers from what the name resolves to; nothing before that.
    u32 now = 0;
    if (socket_proxy_resolve_at_once(g_host, &now) == SUCCESS && now == ip) return 1;
    return g_resolved_ip != 0 && ip == g_resolved_ip ? 1 : 0;
}

const EMULE_NAT_SERVER* emule_nat_server_get(void) { return &g_server; }

int emule_transfer_create(EMULE_TRANSFER** out, u32 kind, EMULE_UDT_DEVICE* device) {
    if (out == nullptr || device == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (kind != EMULE_TRANSFER_BY_SERVER) return ERR_INVALID_ARGUMENT;
    void* transfer = nullptr;
    int ret = yb_malloc(sizeof(EMULE_TRANSFER), &transfer);
    if (ret != SUCCESS) return ret;
    void* strategy = nullptr;
    ret = yb_malloc(sizeof(EMULE_TRAVERSE_BY_SVR), &strategy);
    if (ret != SUCCESS) {
        yb_free(transfer);
        return ret;
    }
    yb_memset(strategy, 0, sizeof(EMULE_TRAVERSE_BY_SVR));
    *out = static_cast<EMULE_TRANSFER*>(transfer);
    (*out)->kind = kind;
    (*out)->strategy = static_cast<EMULE_TRAVERSE_BY_SVR*>(strategy);
    (*out)->strategy->device = device;
    return SUCCESS;
}

int emule_transfer_start(EMULE_TRANSFER* transfer) {
    if (transfer == nullptr || transfer->kind != EMULE_TRANSFER_BY_SERVER) return ERR_INVALID_ARGUMENT;
    EMULE_TRAVERSE_BY_SVR* t = transfer->strategy;
    t->phase = EMULE_TRAVERSE_INTRODUCING;
    int ret = start_timer(on_traverse_timer, MSG_NOTICE_FOREVER, EMULE_NAT_TIMER_MS, 0, t, &t->timer_id);
    if (ret != SUCCESS) return ret;
    // A SYNC2 that cannot go out is tried again at the next tick.
    send_sync2(t);
    return SUCCESS;
}

int emule_transfer_recv(EMULE_TRANSFER* transfer, u32 opcode, u32 peer_ip, u32 peer_port) {
    if (transfer == nullptr || transfer->kind != EMULE_TRANSFER_BY_SERVER) return ERR_INVALID_ARGUMENT;
    EMULE_TRAVERSE_BY_SVR* t = transfer->strategy;
    if ((t->phase & EMULE_TRAVERSE_FAILED) == EMULE_TRAVERSE_FAILED) return SUCCESS;
    if (opcode == EMULE_UDT_NAT_FAILED) {
        t->phase |= EMULE_TRAVERSE_SERVER_FAILED;
        fail(t);
        return SUCCESS;
    }
    if (opcode != EMULE_UDT_NAT_SYNC2 || peer_ip == 0 || peer_port == 0) return SUCCESS;
    t->peer_ip = peer_ip;
    t->peer_port = peer_port;
    t->phase |= EMULE_TRAVERSE_PINGING;
    send_ping(t);
    return SUCCESS;
}

int emule_transfer_close(EMULE_TRANSFER* transfer) {
    if (transfer == nullptr) return SUCCESS;
    EMULE_TRAVERSE_BY_SVR* t = transfer->strategy;
    if (t != nullptr && t->timer_id != 0 && is_asyn_frame_running() == 1) cancel_timer(t->timer_id);
    yb_free(t);
    yb_free(transfer);
    return SUCCESS;
}

int emule_transfer_peer(const EMULE_TRANSFER* transfer, u32* ip, u32* port) {
    if (transfer == nullptr || transfer->strategy == nullptr) return 0;
    const EMULE_TRAVERSE_BY_SVR* t = transfer->strategy;
    if ((t->phase & EMULE_TRAVERSE_PINGING) == 0) return 0;
    if (ip != nullptr) *ip = t->peer_ip;
    if (port != nullptr) *port = t->peer_port;
    return 1;
}
