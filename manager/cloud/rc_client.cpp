// Remote-control client: context, link, retries, control handshake, keep-alive, binding, network
// changes and the dispatch of received commands.

#include "manager/cloud/rc_client.h"

#include <stdlib.h>
#include <string.h>

#include "manager/cloud/rc_packet.h"
#include "manager/cloud/rc_portal.h"
#include "manager/cloud/rc_queries.h"
#include "manager/cloud/rc_reports.h"
#include "manager/core/mx_manager.h"
#include "manager/core/mx_network_monitor.h"
#include "manager/core/mx_scheduler.h"
#include "manager/core/mx_settings.h"
#include "manager/core/mx_volumes.h"
#include "manager/core/task_list_errors.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/log.h"
#include "platform/net_info.h"

namespace {

constexpr char kDefaultHostKey[] = "rc.default_host";
constexpr char kStandbyHostKey[] = "rc.standby_host";
constexpr char kEverBoundKey[] = "system.is_box_ever_binded";
constexpr char kGreenChannelKey[] = "system.auto_green_channel";
constexpr u32 kMaskedKeyVisible = 2;  // characters of the active key the running log shows

RT_CTRL* g_rt_ctrl = nullptr;
MX_CONNECTION* g_rc_conn = nullptr;
i32 g_rc_retry_timerid = -1;
int use_default_rc_host_flag = 0;
int g_rc_box_binding = 0;
bool g_hook_registered = false;  // the network hook stays registered for the probe's lifetime
RC_CMD_HANDLER g_handlers[RC_COMMANDS] = {};
char g_builtin_host[RC_HOST_ROOM + 1] = MX_RC_DEFAULT_HOST;
u16 g_builtin_port = RC_BUILTIN_PORT;

int rc_conn_close_handler(MX_CONNECTION* connection);
int rc_conn_error_handler(MX_CONNECTION* connection, int error);
int rc_conn_msg_handler(MX_CONNECTION* connection, const char* data, u32 length);

const MX_CODEC_TABLE kCodec = {rc_msg_decode, rc_msg_encode, rc_msg_validator};
const MX_HANDLER_TABLE kHandlers = {rc_conn_close_handler, rc_conn_error_handler, rc_conn_msg_handler, nullptr};

int rc_request_control(void);
void arm_retry(void);
void cancel_retry(void);
int retry_remote_control(MX_TIMER_CONTAINER*, i32, void*);
void rc_stop_steps(void);
void cancel_link_timers(RT_CTRL* context);
void link_lost(int error);
int send_keep_alive(void);
void arm_keep_alive(void);
void set_bound(u64 user_id, const char* name, u32 name_length);
void set_text(char* room, u32 room_size, u32* length, const char* text, u32 text_length);
void release_conn(bool at_once);
int free_context(bool at_once);
int builtin_handler_of(u32 command, RC_CMD_HANDLER* handler);

}  // namespace

// ---- start and stop ----

int rc_start(const char* host, u16 port) {
    if (g_rt_ctrl == nullptr) {
        RT_CTRL* context = nullptr;
        const int ret = rc_create(host, port, &context);
        if (ret != SUCCESS) return ret;
        g_rt_ctrl = context;
    }
    RT_CTRL* context = g_rt_ctrl;
    context->lost = 0;
    int ret = SUCCESS;
    if (context->state != RC_STATE_DISCONNECTED) {
        ret = RC_ERR_NOT_DISCONNECTED;
    } else {
        set_text(context->host, sizeof context->host, nullptr, host, host != nullptr ? static_cast<u32>(strlen(host)) : 0);
        context->port = port;
        if (mx_resolve_ipv4(context->host, context->ip, sizeof context->ip) == SUCCESS) {
            release_conn(false);  // a retry supersedes a link still being made
            g_rc_conn = mx_reactor_add_connector(mx_get_reactor(), MX_SOCKET_TCP, context->ip, context->port, &kCodec,
                                                 &kHandlers);
            // A link that cannot be made keeps the context: the retry below tries again.
            if (g_rc_conn != nullptr) {
                // Task commands carry whole torrents.
                mx_connection_set_max_message(g_rc_conn, CLOUD_MESSAGE_CAP);
                ret = rc_request_control();
                if (ret != SUCCESS) release_conn(false);
            }
        }
    }
    arm_retry();
    return ret;
}

int rc_create(const char* host, u16 port, RT_CTRL** out) {
    auto* context = static_cast<RT_CTRL*>(calloc(1, sizeof(RT_CTRL)));
    if (context == nullptr) return ERR_OUT_OF_MEMORY;
    context->state = RC_STATE_DISCONNECTED;
    set_text(context->host, sizeof context->host, nullptr, host, host != nullptr ? static_cast<u32>(strlen(host)) : 0);
    context->port = port;
    context->progress_interval = RC_PROGRESS_SECONDS;
    context->task_list_interval = 0;
    context->progress_timer = context->task_list_timer = context->task_list_batch_timer = -1;
    context->keep_alive_timer = -1;
    context->retry_interval = RC_FIRST_RETRY_SECONDS;
    context->full_list = 1;
    set_init(&context->task_list_set, rc_task_id_compare);
    set_init(&context->progress_set, rc_task_id_compare);
    if (!g_hook_registered && mx_network_monitor_register_hook(rc_network_change_handler) > 0) g_hook_registered = true;
    *out = context;
    return SUCCESS;
}

int rc_destory(RT_CTRL** context) {
    if (context == nullptr || *context == nullptr) return SUCCESS;
    RT_CTRL* ctx = *context;
    set_clear(&ctx->task_list_set);
    set_clear(&ctx->progress_set);
    rc_reports_cancel_timers(ctx, 1);
    if (ctx == g_rt_ctrl) g_rt_ctrl = nullptr;
    free(ctx);
    *context = nullptr;
    return SUCCESS;
}

int uninit_rc_module(void) {
    // A late portal answer would start the client again.
    rc_portal_stop(0);
    return free_context(false);
}

int rc_module_release(void) {
    rc_portal_stop(1);
    free_context(true);
    // The probe forgets its hooks at each manager start.
    g_hook_registered = false;
    return SUCCESS;
}

// ---- queries ----

RT_CTRL* rc_context(void) {
    return g_rt_ctrl;
}

int rc_get_state(void) {
    return g_rt_ctrl != nullptr ? g_rt_ctrl->state : RC_STATE_DISCONNECTED;
}

int rc_is_bind_ok(void) {
    return g_rt_ctrl != nullptr ? g_rt_ctrl->bind_ok : 0;
}

int rc_is_box_binding(void) {
    return g_rc_box_binding;
}

int rc_need_reconnect(void) {
    return g_rt_ctrl == nullptr || g_rt_ctrl->state == RC_STATE_DISCONNECTED ? 1 : 0;
}

int rc_get_bind_info(int* bind_ok, char* key, u64* user_id, char* name) {
    if (g_rt_ctrl == nullptr) return SUCCESS;
    if (bind_ok != nullptr) *bind_ok = g_rt_ctrl->bind_ok;
    if (key != nullptr) memcpy(key, g_rt_ctrl->active_key, g_rt_ctrl->active_key_length + 1);
    if (user_id != nullptr) *user_id = g_rt_ctrl->user_id;
    if (name != nullptr) memcpy(name, g_rt_ctrl->user_name, g_rt_ctrl->user_name_length + 1);
    return SUCCESS;
}

int rc_get_errcode(int code) {
    switch (code) {
        case 102439: return 201;
        case 102416:
        case 102409: return 202;
        case 102438: return 205;
        case 15361:
        case 102434: return 301;
        case 102436: return 302;
        case 1729: return 303;
        default: return code;
    }
}

// ---- sending ----

int rc_send_cmd(const char* name, char* buffer, u32 length) {
    if (g_rc_conn == nullptr || rc_get_state() == RC_STATE_DISCONNECTED) {
        mx_free_wrap(buffer);
        return RC_ERR_NOT_CONNECTED_STATE;
    }
    logger_printf("---> rc_send_cmd: %s, cmd_len = %u\n", name, length);
    const int ret = mx_reactor_send_msg(g_rc_conn, buffer, length, MX_SEND_HAND_OVER);
    return ret < 0 ? ret : SUCCESS;
}

int rc_box_bind_user(u64 user_id, const char* name, u32 name_length, const char* ticket, u32 ticket_length) {
    if (rc_get_state() != RC_STATE_CONNECTED) return RC_ERR_NOT_CONNECTED_STATE;
    char peer_id[RC_PEER_ID_SIZE + 1] = {};
    u32 peer_length = 0;
    int ret = rc_get_peerid(peer_id, &peer_length);
    if (ret != SUCCESS) return ret;
    RC_BIND_REQ request = {};
    request.peer_id = cloud_text_of(peer_id, peer_length);
    request.user_id = user_id;
    request.user_name = cloud_text_of(name, name_length);
    request.login_ticket = cloud_text_of(ticket, ticket_length);
    char* buffer = nullptr;
    u32 length = 0;
    ret = rc_build_bind_req(&request, &buffer, &length);
    if (ret != SUCCESS) return ret;
    logger_printf("---> rc_send_cmd: BOX_BIND_REQ, peerid = %s, cmd_len = %u\n", peer_id, length);
    ret = mx_reactor_send_msg(g_rc_conn, buffer, length, MX_SEND_HAND_OVER);
    if (ret < 0) return ret;
    g_rt_ctrl->user_id = user_id;
    set_text(g_rt_ctrl->user_name, sizeof g_rt_ctrl->user_name, &g_rt_ctrl->user_name_length, name, name_length);
    g_rc_box_binding = 1;
    return SUCCESS;
}

int rc_box_unbind_req(void) {
    if (rc_get_state() != RC_STATE_CONNECTED) return RC_ERR_NOT_CONNECTED_STATE;
    char* buffer = nullptr;
    u32 length = 0;
    const int ret = rc_build_unbind_req(&buffer, &length);
    if (ret != SUCCESS) return ret;
    return rc_send_cmd("BOX_UNBIND_REQ", buffer, length);
}

int rc_report_pathinfo(void) {
    if (rc_get_state() != RC_STATE_CONNECTED) return RC_ERR_NOT_CONNECTED_STATE;
    RC_PATH_INFO_REQ request = {};
    LIST names;
    list_init(&names);
    mx_get_all_disk_volume(&names);
    for (LIST_NODE* node = names.next; node != &names && request.count < RC_PATH_INFO_MAX; node = node->next) {
        const char* name = static_cast<const char*>(node->element);
        if (name != nullptr && name[0] != '\0') request.drive_letters[request.count++] = name[0];
    }
    list_clear(&names);
    char* buffer = nullptr;
    u32 length = 0;
    const int ret = rc_build_pathinfo_req(&request, &buffer, &length);
    if (ret != SUCCESS) return ret;
    return rc_send_cmd("PATH_INFO_REQ", buffer, length);
}

// ---- received commands ----

int rc_register_cmd_handler(u32 command, RC_CMD_HANDLER handler) {
    if (command >= RC_COMMANDS) return ERR_INVALID_ARGUMENT;
    g_handlers[command] = handler;
    return SUCCESS;
}

int rc_handle_recv_cmd(const char* packet, u32 length) {
    char* position = const_cast<char*>(packet);
    i32 remaining = static_cast<i32>(length);
    CLOUD_CMD_HEADER header = {};
    if (rc_parse_cmd_head(&position, &remaining, &header) != SUCCESS) return ERR_BUFFER_TOO_SMALL;
    RC_CMD_HANDLER handler = nullptr;
    if (builtin_handler_of(header.command, &handler) != SUCCESS) {
        handler = header.command < RC_COMMANDS ? g_handlers[header.command] : nullptr;
    }
    if (handler == nullptr) return ERR_INVALID_ARGUMENT;
    const char* name = rc_cmd_name(header.command);
    logger_printf("<--- rc_recv_cmd, cmd : %s\n", name != nullptr ? name : "?");
    handler(position, static_cast<u32>(remaining));
    return SUCCESS;
}

// ---- network probe ----

int rc_network_change_handler(int up) {
    if (g_rt_ctrl == nullptr) return SUCCESS;
    if (up == 0) {
        rc_stop_steps();
        return SUCCESS;
    }
    if (!g_rt_ctrl->lost) return SUCCESS;
    cancel_retry();
    g_rt_ctrl->retry_interval = RC_FIRST_RETRY_SECONDS;
    g_rt_ctrl->retry_count = 0;
    g_rc_retry_timerid = __mx_add_one_timer(retry_remote_control, nullptr, RC_NETWORK_UP_RETRY_SECONDS, __func__);
    return SUCCESS;
}

void rc_set_builtin_server_for_test(const char* host, u16 port) {
    snprintf(g_builtin_host, sizeof g_builtin_host, "%s", host != nullptr ? host : MX_RC_DEFAULT_HOST);
    g_builtin_port = port != 0 ? port : static_cast<u16>(RC_BUILTIN_PORT);
}

const char* rc_builtin_host(void) {
    return g_builtin_host;
}

u16 rc_builtin_port(void) {
    return g_builtin_port;
}

namespace {

// ---- the control handshake ----

int rc_request_control(void) {
    char peer_id[RC_PEER_ID_SIZE + 1] = {};
    u32 peer_length = 0;
    int ret = rc_get_peerid(peer_id, &peer_length);
    if (ret != SUCCESS) return ret;
    RC_CTRL_REQ request = {};
    request.peer_id = cloud_text_of(peer_id, peer_length);
    request.extra_count = 0;
    request.local_ip = yb_get_local_ip();
    char* buffer = nullptr;
    u32 length = 0;
    ret = rc_build_ctrl_req(&request, &buffer, &length);
    if (ret != SUCCESS) return ret;
    logger_printf("---> rc_send_cmd: REMOTE_CTRL_REQ, cmd_len = %u\n", length);
    ret = mx_reactor_send_msg(g_rc_conn, buffer, length, MX_SEND_HAND_OVER);
    if (ret < 0) return ret;
    g_rt_ctrl->state = RC_STATE_REQUESTED;
    return SUCCESS;
}

// The running log never shows the whole key: it binds the box to whoever reads it first.
void masked_key(const char* key, u32 length, char* out) {
    for (u32 i = 0; i < length; ++i) out[i] = i < kMaskedKeyVisible ? key[i] : '*';
    out[length] = '\0';
}

int rc_recv_ctrl_resp(const char* body, u32 length) {
    RT_CTRL* context = g_rt_ctrl;
    if (context == nullptr) return RC_ERR_NOT_CONNECTED_STATE;
    RC_REMOTE_CTRL_RESP response;
    rc_parse_remote_ctrl_resp(body, length, &response);
    cancel_retry();
    context->retry_interval = RC_FIRST_RETRY_SECONDS;
    context->state = RC_STATE_CONNECTED;
    context->retry_count = 0;
    context->user_id = response.user_id;
    if (response.user_id != 0) {
        set_bound(response.user_id, response.user_name, response.user_name_length);
        running_logger("AUTO_DETECT_TOOL==rc_recv_ctrl_resp, bind ok");
    } else {
        context->bind_ok = 0;
        set_text(context->active_key, sizeof context->active_key, &context->active_key_length, response.active_key,
                 response.active_key_length);
        set_text(context->user_name, sizeof context->user_name, &context->user_name_length, nullptr, 0);
        char shown[RC_ACTIVE_KEY_ROOM + 1];
        masked_key(context->active_key, context->active_key_length, shown);
        running_logger("AUTO_DETECT_TOOL==rc_recv_ctrl_resp, active_key=%s", shown);
    }
    rc_set_vod_forbidden(0);
    mx_set_need_update_keepalive(1);
    send_keep_alive();
    arm_keep_alive();
    if (rc_get_force_wakeup()) {
        rc_set_force_wakeup(0);
        rc_create_new_task_process_time_out(RC_PROGRESS_SECONDS);
        rc_set_taskprogress_timer_started(1);
    } else {
        rc_create_new_task_list_time_out(RC_TASK_LIST_FIRST_SECONDS);
    }
    rc_report_pathinfo();
    return SUCCESS;
}

int rc_recv_bind_user_resp(const char* body, u32 length) {
    if (rc_get_state() != RC_STATE_CONNECTED) return RC_ERR_NOT_CONNECTED_STATE;
    RC_BOX_BIND_USER_RESP response;
    rc_parse_box_bind_user_resp(body, length, &response);
    if (response.result == 0) {
        set_bound(g_rt_ctrl->user_id, g_rt_ctrl->user_name, g_rt_ctrl->user_name_length);
    } else {
        g_rt_ctrl->bind_ok = 0;
        g_rt_ctrl->user_id = 0;
        set_text(g_rt_ctrl->user_name, sizeof g_rt_ctrl->user_name, &g_rt_ctrl->user_name_length, nullptr, 0);
    }
    g_rc_box_binding = 0;
    return SUCCESS;
}

int rc_recv_bind_success_notice(const char* body, u32 length) {
    if (rc_get_state() != RC_STATE_CONNECTED) return RC_ERR_NOT_CONNECTED_STATE;
    RC_BOX_BIND_SUCCESS_NOTICE notice;
    rc_parse_box_bind_success_notice(body, length, &notice);
    set_bound(notice.user_id, notice.user_name, notice.user_name_length);
    return SUCCESS;
}

int rc_recv_unbind_resp(const char* body, u32 length) {
    if (rc_get_state() != RC_STATE_CONNECTED) return RC_ERR_NOT_CONNECTED_STATE;
    RC_BOX_UNBIND_RESP response;
    rc_parse_box_unbind_resp(body, length, &response);
    RT_CTRL* context = g_rt_ctrl;
    set_text(context->active_key, sizeof context->active_key, &context->active_key_length, response.active_key,
             response.active_key_length);
    context->user_id = 0;
    context->bind_ok = 0;
    set_text(context->user_name, sizeof context->user_name, &context->user_name_length, nullptr, 0);
    return SUCCESS;
}

int rc_recv_path_info_resp(const char* body, u32 length) {
    RC_PATH_INFO_RESP response;
    return rc_parse_path_info_resp(body, length, &response);
}

int builtin_handler_of(u32 command, RC_CMD_HANDLER* handler) {
    switch (command) {
        case RC_CMD_REMOTE_CTRL_RESP: *handler = rc_recv_ctrl_resp; return SUCCESS;
        case RC_CMD_BOX_BIND_USER_RESP: *handler = rc_recv_bind_user_resp; return SUCCESS;
        case RC_CMD_BOX_BIND_SUCCESS_NOTICE: *handler = rc_recv_bind_success_notice; return SUCCESS;
        case RC_CMD_BOX_UNBIND_RESP: *handler = rc_recv_unbind_resp; return SUCCESS;
        case RC_CMD_PATH_INFO_RESP: *handler = rc_recv_path_info_resp; return SUCCESS;
        case RC_CMD_TASK_LIST_WAKE_UP: *handler = rc_recv_task_list_wake_up; return SUCCESS;
        case RC_CMD_TASK_LIST_RESP: *handler = rc_recv_task_list_resp; return SUCCESS;
        case RC_CMD_TASK_PROCESS_RESP: *handler = rc_recv_task_process_resp; return SUCCESS;
        default: return ERR_INVALID_ARGUMENT;
    }
}

// ---- binding ----

void set_bound(u64 user_id, const char* name, u32 name_length) {
    RT_CTRL* context = g_rt_ctrl;
    context->user_id = user_id;
    context->bind_ok = 1;
    mx_settings_set_int_item(kEverBoundKey, 1);
    if (name != context->user_name) {
        set_text(context->user_name, sizeof context->user_name, &context->user_name_length, name, name_length);
    }
    set_text(context->active_key, sizeof context->active_key, &context->active_key_length, nullptr, 0);
}

// Copies at most room_size - 1 bytes and terminates.
void set_text(char* room, u32 room_size, u32* length, const char* text, u32 text_length) {
    if (text == nullptr) text_length = 0;
    if (text_length > room_size - 1) text_length = room_size - 1;
    if (text_length > 0) memmove(room, text, text_length);
    room[text_length] = '\0';
    if (length != nullptr) *length = text_length;
}

// ---- keep-alive ----

int send_keep_alive(void) {
    RC_KEEP_ALIVE request = {};
    if (mx_is_need_update_keepalive()) {
        request.has_settings = 1;
        u32 max_tasks = 0;
        MX_CALL_PARAM param = {};
        param.arg[0] = reinterpret_cast<uintptr_t>(&max_tasks);
        mx_get_max_tasks(&param);
        request.max_running_tasks = static_cast<u8>(max_tasks);
        request.auto_nimbo = mx_is_auto_open_nimbo() ? 1 : 0;
        int green = 0;
        mx_settings_get_int_item(kGreenChannelKey, &green);
        request.auto_high_speed_channel = green != 0 ? 1 : 0;
        int download = 0;
        int upload = 0;
        mx_get_current_downspeed_limit_manual(&download);
        mx_get_current_upspeed_limit_manual(&upload);
        request.download_limit = static_cast<u32>(download);
        request.upload_limit = static_cast<u32>(upload);
        mx_get_speed_limit_time(&request.period_start, &request.period_end);
        request.auto_subtitle = mx_is_auto_download_subtitle() ? 1 : 0;
        mx_set_need_update_keepalive(0);
    }
    char* buffer = nullptr;
    u32 length = 0;
    const int ret = rc_build_box_keep_alive(&request, &buffer, &length);
    if (ret != SUCCESS) return ret;
    return rc_send_cmd("BOX_KEEP_ALIVE", buffer, length);
}

int rc_handler_keep_alive_time_out(MX_TIMER_CONTAINER*, i32, void*) {
    if (g_rt_ctrl == nullptr) return SUCCESS;
    g_rt_ctrl->keep_alive_timer = -1;
    send_keep_alive();
    arm_keep_alive();
    return SUCCESS;
}

void arm_keep_alive(void) {
    if (g_rt_ctrl->keep_alive_timer >= 0) __mx_del_one_timer(g_rt_ctrl->keep_alive_timer, __func__, __LINE__);
    g_rt_ctrl->keep_alive_timer = __mx_add_one_timer(rc_handler_keep_alive_time_out, nullptr, RC_KEEP_ALIVE_SECONDS,
                                                     __func__);
}

// ---- retries ----

void cancel_retry(void) {
    if (g_rc_retry_timerid >= 0) __mx_del_one_timer(g_rc_retry_timerid, __func__, __LINE__);
    g_rc_retry_timerid = -1;
}

// The back-off doubles once per armed retry (10, 20, 40 ... 320 s).
void arm_retry(void) {
    cancel_retry();
    if (g_rt_ctrl->retry_interval < RC_RETRY_DOUBLING_LIMIT) g_rt_ctrl->retry_interval *= 2;
    g_rc_retry_timerid = __mx_add_one_timer(retry_remote_control, nullptr, g_rt_ctrl->retry_interval, __func__);
}

int retry_remote_control(MX_TIMER_CONTAINER*, i32, void*) {
    g_rc_retry_timerid = -1;
    RT_CTRL* context = g_rt_ctrl;
    if (context == nullptr) return SUCCESS;
    if (context->retry_count == 0) {
        context->retry_count = 1;
        rc_query_server_addr();
        return SUCCESS;
    }
    context->retry_count++;
    char host[MX_SETTINGS_TEXT_SIZE] = MX_RC_DEFAULT_HOST;
    if (use_default_rc_host_flag) {
        snprintf(host, sizeof host, "%s", rc_builtin_host());
        mx_settings_get_str_item(kDefaultHostKey, host);
        use_default_rc_host_flag = 0;
    } else {
        snprintf(host, sizeof host, "%s", rc_builtin_host());
        mx_settings_get_str_item(kStandbyHostKey, host);
        use_default_rc_host_flag = 1;
    }
    rc_start(host, context->port);
    return SUCCESS;
}

// ---- link ends ----

void cancel_link_timers(RT_CTRL* context) {
    rc_reports_cancel_timers(context, 0);
    if (context->keep_alive_timer >= 0) __mx_del_one_timer(context->keep_alive_timer, __func__, __LINE__);
    context->keep_alive_timer = -1;
}

// Our own close: the close handler then sees a connection that is no longer the link.
void release_conn(bool at_once) {
    MX_CONNECTION* connection = g_rc_conn;
    g_rc_conn = nullptr;
    if (connection == nullptr) return;
    if (at_once)
        _mx_do_close_socket(connection);
    else
        mx_reactor_close_conn(connection);
}

void rc_stop_steps(void) {
    RT_CTRL* context = g_rt_ctrl;
    if (context->state == RC_STATE_DISCONNECTED) {
        mx_verbose_printf("ignore rc_stop");
        return;
    }
    context->state = RC_STATE_DISCONNECTED;
    // Closing the link ourselves loses it as much as a failure does: network-up reconnects.
    context->lost = 1;
    release_conn(false);
    cancel_link_timers(context);
    mx_verbose_printf("rc_stop");
}

// A failed link and one the server closed are retried alike, with the back-off.
void link_lost(int error) {
    RT_CTRL* context = g_rt_ctrl;
    if (error != 0)
        mx_verbose_printf("rc conn error:%d, retry", error);
    else
        mx_verbose_printf("rc conn close");
    if (context == nullptr) {
        release_conn(false);
        return;
    }
    rc_stop_steps();
    release_conn(false);
    context->lost = 1;
    if (g_rc_retry_timerid < 0) arm_retry();
}

int rc_conn_close_handler(MX_CONNECTION* connection) {
    if (connection != g_rc_conn) return SUCCESS;
    g_rc_conn = nullptr;  // already released by the toolkit
    link_lost(0);
    return SUCCESS;
}

int rc_conn_error_handler(MX_CONNECTION* connection, int error) {
    if (connection != g_rc_conn) {
        mx_reactor_close_conn(connection);
        return SUCCESS;
    }
    link_lost(error != 0 ? error : -1);
    return SUCCESS;
}

int rc_conn_msg_handler(MX_CONNECTION* connection, const char* data, u32 length) {
    if (connection != g_rc_conn) return SUCCESS;
    rc_handle_recv_cmd(data, length);
    return SUCCESS;
}

int free_context(bool at_once) {
    cancel_retry();
    if (g_rt_ctrl == nullptr) {
        release_conn(at_once);
        return SUCCESS;
    }
    release_conn(at_once);
    cancel_link_timers(g_rt_ctrl);
    rc_reports_cancel_timers(g_rt_ctrl, 1);
    RT_CTRL* context = g_rt_ctrl;
    rc_destory(&context);
    g_rc_box_binding = 0;
    use_default_rc_host_flag = 0;
    return SUCCESS;
}

}  // namespace
