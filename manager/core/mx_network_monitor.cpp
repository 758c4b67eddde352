// Network probe: one connector at a time through the connection toolkit; the answer is whichever of
// its connected and error handlers runs. Lines that would repeat every 10 s go to the verbose trace;
// the standard output only hears of changes.

#include "manager/core/mx_network_monitor.h"

#include <stdio.h>
#include <string.h>

#include "manager/core/mx_clock.h"
#include "manager/core/mx_connection.h"
#include "manager/core/mx_http_framing.h"
#include "manager/core/mx_manager.h"
#include "platform/errors.h"
#include "platform/log.h"

namespace {

constexpr u32 kHostSize = 256;
constexpr u32 kAddressSize = 16;  // dotted IPv4 text and its terminator

struct Probe {
    char address[kAddressSize];  // the resolved probe host; empty while it does not resolve
    int status;                  // 1 up, 0 down
    MX_NETWORK_HOOK hooks[MX_NETWORK_HOOKS];
    int hook_count;
    bool checking;
    bool has_run;
    u32 last_run;                // mx_clock_seconds of the last run
    MX_CONNECTION* connection;   // the check's connection while it exists
};

Probe g_probe;
char g_host[kHostSize] = MX_RC_DEFAULT_HOST;
u16 g_port = MX_RC_DEFAULT_PORT;

int nm_close_handler(MX_CONNECTION* connection);
int nm_error_handler(MX_CONNECTION* connection, int error);
int nm_msg_handler(MX_CONNECTION* connection, const char* data, u32 length);
int nm_connect_handler(MX_CONNECTION* connection);

const MX_HANDLER_TABLE kHandlers = {nm_close_handler, nm_error_handler, nm_msg_handler, nm_connect_handler};
const MX_CODEC_TABLE kCodec = {nullptr, nullptr, mx_msg_validator_http};

bool resolve_target();
void set_status(int up);

}  // namespace

int mx_network_monitor_init(void) {
    g_probe = Probe{};
    resolve_target();
    logger_printf("network monitor start, try connecting to %s", g_probe.address[0] != '\0' ? g_probe.address : g_host);
    return SUCCESS;
}

int mx_network_monitor_routine(void) {
    const u32 now = mx_clock_seconds();
    if (g_probe.has_run && now - g_probe.last_run < MX_NETWORK_PROBE_SECONDS) return SUCCESS;
    g_probe.has_run = true;
    g_probe.last_run = now;
    if (g_probe.checking) return SUCCESS;
    if (g_probe.address[0] == '\0' && !resolve_target()) return SUCCESS;  // down until it resolves
    g_probe.checking = true;
    mx_verbose_printf("running network monitor...");
    g_probe.connection =
        mx_reactor_add_connector(mx_get_reactor(), MX_SOCKET_TCP, g_probe.address, g_port, &kCodec, &kHandlers);
    // A probe that could not even start tells nothing about the network; the next run tries again.
    if (g_probe.connection == nullptr) g_probe.checking = false;
    return SUCCESS;
}

int mx_network_monitor_uninit(void) {
    if (g_probe.connection != nullptr) _mx_do_close_socket(g_probe.connection);
    return SUCCESS;
}

int mx_network_monitor_register_hook(MX_NETWORK_HOOK hook) {
    if (g_probe.hook_count >= MX_NETWORK_HOOKS) return -1;
    g_probe.hooks[g_probe.hook_count++] = hook;
    return g_probe.hook_count;
}

int mx_network_monitor_status(void) {
    return g_probe.status;
}

int mx_network_monitor_is_checking(void) {
    return g_probe.checking ? 1 : 0;
}

void mx_network_monitor_set_target_for_test(const char* host, u16 port) {
    snprintf(g_host, sizeof(g_host), "%s", host != nullptr ? host : MX_RC_DEFAULT_HOST);
    g_port = port;
    g_probe.address[0] = '\0';
}

namespace {

int nm_close_handler(MX_CONNECTION* /*connection*/) {
    g_probe.checking = false;
    g_probe.connection = nullptr;
    return SUCCESS;
}

int nm_error_handler(MX_CONNECTION* connection, int error) {
    mx_verbose_printf("network monitor error: %d", error);
    if (g_probe.status != 0) logger_printf("network monitor error: %d", error);
    set_status(0);
    mx_close_socket(connection);
    return SUCCESS;
}

int nm_msg_handler(MX_CONNECTION* /*connection*/, const char* /*data*/, u32 /*length*/) {
    return SUCCESS;
}

int nm_connect_handler(MX_CONNECTION* connection) {
    mx_verbose_printf("network monitor connected, current status: %d", g_probe.status);
    if (g_probe.status != 1) logger_printf("network monitor connected, current status: %d", g_probe.status);
    set_status(1);
    mx_close_socket(connection);
    return SUCCESS;
}

bool resolve_target() {
    if (mx_resolve_ipv4(g_host, g_probe.address, sizeof(g_probe.address)) == SUCCESS) return true;
    g_probe.address[0] = '\0';
    return false;
}

// The hooks hear only of changes, in registration order.
void set_status(int up) {
    if (g_probe.status == up) return;
    logger_printf(up ? "notify network [OK]" : "notify network [FAILED]");
    g_probe.status = up;
    const int count = g_probe.hook_count;
    for (int i = 0; i < count; ++i) g_probe.hooks[i](up);
}

}  // namespace
