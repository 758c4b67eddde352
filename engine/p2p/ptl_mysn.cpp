// Super-node client: registration with the box's own super node, its pings and its give-up, and
// the repeat of an unanswered GET_MYSN. Engine thread only.

#include "engine/p2p/ptl_mysn.h"

#include <string.h>

#include "async/engine_loop.h"
#include "async/msg.h"
#include "engine/p2p/ptl_cmd_handler.h"
#include "platform/errors.h"

namespace {

PTL_MYSN_INFO g_info = {};
bool g_running = false;          // from the start to the stop: answers are taken
u32 g_retry_timer = 0;           // repeats GET_MYSN while no usable answer came
u32 g_retry_delay_ms = PTL_GET_MYSN_FIRST_RETRY_MS;
char g_leaving[PEER_ID_SIZE] = {};  // the node the pending GET_MYSN names; empty when none
bool g_has_leaving = false;

void cancel(u32* id) {
    if (*id != 0) cancel_timer(*id);
    *id = 0;
}

// GET_MYSN naming the node being left, or without one when that id cannot be written (an id
// holding a zero byte): the directory still learns the box wants a super node.
int send_request() {
    if (!g_has_leaving) return ptl_send_get_mysn_cmd(nullptr);
    int ret = ptl_send_get_mysn_cmd(g_leaving);
    if (ret == ERR_INVALID_ARGUMENT) ret = ptl_send_get_mysn_cmd(nullptr);
    return ret;
}

int on_retry(MSG_INFO*, int result, i16, u32, u32 msg_id);

void schedule_retry() {
    cancel(&g_retry_timer);
    start_timer(on_retry, 1, g_retry_delay_ms, 0, nullptr, &g_retry_timer);
}

int on_retry(MSG_INFO*, int result, i16, u32, u32 msg_id) {
    if (result != MSG_TIMEOUT || msg_id != g_retry_timer) return SUCCESS;
    g_retry_timer = 0;
    if (!g_running || g_info.state == PTL_MYSN_REGISTERED) return SUCCESS;
    send_request();
    g_retry_delay_ms = g_retry_delay_ms * 2 < PTL_GET_MYSN_MAX_RETRY_MS ? g_retry_delay_ms * 2
                                                                         : static_cast<u32>(PTL_GET_MYSN_MAX_RETRY_MS);
    schedule_retry();
    return SUCCESS;
}

// A new GET_MYSN (naming `leaving`, or none) with its repeat from the first delay on.
int request(const char* leaving) {
    g_has_leaving = leaving != nullptr;
    memset(g_leaving, 0, sizeof g_leaving);
    if (g_has_leaving) memcpy(g_leaving, leaving, PEER_ID_LEN);
    g_retry_delay_ms = PTL_GET_MYSN_FIRST_RETRY_MS;
    int ret = send_request();
    schedule_retry();
    return ret;
}

void give_up() {
    char old[PEER_ID_SIZE] = {};
    memcpy(old, g_info.sn_peer_id, PEER_ID_LEN);
    cancel(&g_info.ping_timer);
    g_info = PTL_MYSN_INFO{};
    request(old);
}

int on_ping_timer(MSG_INFO*, int result, i16, u32, u32 msg_id) {
    if (result != MSG_TIMEOUT || msg_id != g_info.ping_timer || g_info.state != PTL_MYSN_REGISTERED) return SUCCESS;
    if (++g_info.unanswered_pings > PTL_MAX_UNANSWERED_PINGS) {
        give_up();
        return SUCCESS;
    }
    ptl_send_ping_sn_cmd(g_info.sn_ip, g_info.sn_port);
    return SUCCESS;
}

void set_handlers(bool on) {
    PTL_RECV_HANDLERS* h = ptl_get_recv_handlers();
    h->get_mysn_resp = on ? ptl_recv_get_mysn_resp_cmd : nullptr;
    h->ping_sn_resp = on ? ptl_recv_ping_sn_resp_cmd : nullptr;
    h->sn2nn_logout = on ? ptl_recv_sn2nn_logout_cmd : nullptr;
}

}  // namespace

int ptl_start_intranet_manager(void) {
    cancel(&g_info.ping_timer);
    g_info = PTL_MYSN_INFO{};
    g_running = true;
    set_handlers(true);
    return request(nullptr);
}

int ptl_stop_intranet_manager(void) {
    if (g_info.state == PTL_MYSN_REGISTERED) ptl_send_nn2sn_logout_cmd(g_info.sn_ip, g_info.sn_port);
    cancel(&g_info.ping_timer);
    cancel(&g_retry_timer);
    g_info = PTL_MYSN_INFO{};
    g_running = false;
    return SUCCESS;
}

int ptl_uninit_intranet_manager(void) {
    cancel(&g_info.ping_timer);
    cancel(&g_retry_timer);
    g_info = PTL_MYSN_INFO{};
    g_running = false;
    set_handlers(false);
    return SUCCESS;
}

const PTL_MYSN_INFO* ptl_get_mysn_info(void) { return &g_info; }

int ptl_is_from_my_sn(u32 ip, u16 port) {
    return g_info.state == PTL_MYSN_REGISTERED && g_info.sn_ip == ip && g_info.sn_port == port ? 1 : 0;
}

int ptl_is_mysn_requested(void) { return g_retry_timer != 0 ? 1 : 0; }

int ptl_recv_get_mysn_resp_cmd(const PTL_GET_MYSN_RESP_CMD* cmd, u32 ip, u16 port) {
    if (cmd == nullptr || !g_running || ptl_is_from_net_server(ip, port) == 0) return SUCCESS;
    if (cmd->result != 1 || cmd->count == 0 || g_info.state == PTL_MYSN_REGISTERED) return SUCCESS;
    // Registered only with its first ping sent and its timer running; else the repeat asks again.
    int ret = ptl_send_ping_sn_cmd(cmd->sn_ip, cmd->sn_port);
    u32 timer = 0;
    if (ret == SUCCESS) ret = start_timer(on_ping_timer, MSG_NOTICE_FOREVER, PTL_PING_SN_INTERVAL_MS, 0, nullptr, &timer);
    if (ret != SUCCESS) return ret;
    g_info.state = PTL_MYSN_REGISTERED;
    memcpy(g_info.sn_peer_id, cmd->sn_peer_id, PEER_ID_LEN);
    g_info.sn_peer_id[PEER_ID_LEN] = '\0';
    g_info.sn_ip = cmd->sn_ip;
    g_info.sn_port = cmd->sn_port;
    g_info.unanswered_pings = 1;
    g_info.ping_timer = timer;
    cancel(&g_retry_timer);
    return SUCCESS;
}

int ptl_recv_ping_sn_resp_cmd(const PTL_SN_PEER_ID_CMD* cmd, u32 ip, u16 port) {
    if (cmd == nullptr || ptl_is_from_my_sn(ip, port) == 0) return SUCCESS;
    if (memcmp(cmd->sn_peer_id, g_info.sn_peer_id, PEER_ID_LEN) == 0) g_info.unanswered_pings = 0;
    return SUCCESS;
}

int ptl_recv_sn2nn_logout_cmd(const PTL_SN_PEER_ID_CMD* cmd, u32 ip, u16 port) {
    if (cmd == nullptr || ptl_is_from_my_sn(ip, port) == 0) return SUCCESS;
    give_up();
    return SUCCESS;
}
