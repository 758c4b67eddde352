// Host and port settings of the cloud servers.

#include "manager/cloud/cloud_server.h"

#include <stdio.h>
#include <string.h>

#include "manager/core/mx_settings.h"
#include "platform/errors.h"
#include "platform/string_util.h"

namespace {
constexpr int kMaxPort = 65535;
}  // namespace

int cloud_port_from_settings(const char* port_key, u16 default_port, u16* out) {
    int port = default_port;
    const int ret = mx_settings_get_int_item(port_key, &port);
    *out = ret == SUCCESS && port > 0 && port <= kMaxPort ? static_cast<u16>(port) : default_port;
    return ret;
}

int cloud_server_from_settings(const char* host_key, const char* default_host, const char* port_key,
                               u16 default_port, CLOUD_SERVER* out) {
    char host[MX_SETTINGS_TEXT_SIZE] = {};
    snprintf(host, sizeof host, "%s", default_host);
    const int ret = mx_settings_get_str_item(host_key, host);
    const size_t length = strlen(host);
    const bool usable = ret == SUCCESS && length > 0 && length < sizeof out->host;
    // A name too long for the record falls back to the default rather than being cut.
    memset(out->host, 0, sizeof out->host);
    yb_strncpy(out->host, usable ? host : default_host, static_cast<int>(sizeof out->host) - 1);
    const int port_ret = cloud_port_from_settings(port_key, default_port, &out->port);
    return ret != SUCCESS ? ret : port_ret;
}
