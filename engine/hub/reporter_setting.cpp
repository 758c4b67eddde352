// Reporter settings: read once at module start. Engine thread only.

#include "engine/hub/reporter_setting.h"

#include "platform/errors.h"
#include "platform/settings.h"
#include "platform/string_util.h"

namespace {

// The settings key of each kind's host and port.
struct KindKeys {
    const char* host;
    const char* port;
    int default_port;
};
const KindKeys kKeys[REPORTER_KIND_COUNT] = {
    {nullptr, nullptr, 0},
    {"reporter_setting.shub_addr", "reporter_setting.shub_port", REPORTER_DEFAULT_PORT},
    {"reporter_setting.stat_hub_addr", "reporter_setting.stat_hub_port", REPORTER_DEFAULT_PORT},
    {"reporter_setting.bt_hub_addr", "reporter_setting.bt_hub_port", REPORTER_DEFAULT_PORT},
    {"reporter_setting.emule_hub_addr", "reporter_setting.emule_hub_port", REPORTER_DEFAULT_PORT},
    {"reporter_setting.phub_addr", "reporter_setting.phub_port", REPORTER_DEFAULT_PORT},
    {"reporter_setting.emb_hub_report_host", "reporter_setting.emb_hub_report_port", REPORTER_EMBED_DEFAULT_PORT},
};

REPORTER_SETTING g_reporter_setting = {};

int read_int(const char* name, int fallback, u32* out) {
    int value = fallback;
    int ret = settings_get_int_item(name, &value);
    if (ret != SUCCESS) return yb_pass_up(ret);
    *out = value < 0 ? 0 : static_cast<u32>(value);
    return SUCCESS;
}

}  // namespace

int init_reporter_setting(void) {
    REPORTER_SETTING setting = {};
    for (u32 kind = REPORTER_KIND_SHUB; kind < REPORTER_KIND_COUNT; ++kind) {
        REPORTER_ADDRESS& address = setting.server[kind];
        yb_strncpy(address.host, REPORTER_DEFAULT_HOST, REPORTER_HOST_SIZE - 1);
        int ret = settings_get_str_item(kKeys[kind].host, address.host, REPORTER_HOST_SIZE);
        if (ret != SUCCESS) return yb_pass_up(ret);
        ret = read_int(kKeys[kind].port, kKeys[kind].default_port, &address.port);
        if (ret != SUCCESS) return ret;
    }
    u32 interval = 0;
    int ret = read_int("reporter_setting._online_peer_report_interval", REPORTER_DEFAULT_ONLINE_INTERVAL_S, &interval);
    if (ret != SUCCESS) return ret;
    setting.online_peer_report_interval = reporter_clamp_online_interval(interval);
    ret = read_int("reporter_setting.cmd_retry_times", REPORTER_DEFAULT_RETRY_TIMES, &setting.cmd_retry_times);
    if (ret != SUCCESS) return ret;
    g_reporter_setting = setting;
    return SUCCESS;
}

REPORTER_SETTING* get_reporter_setting(void) { return &g_reporter_setting; }

u32 reporter_clamp_online_interval(u32 seconds) {
    if (seconds < REPORTER_ONLINE_INTERVAL_MIN_S) return REPORTER_ONLINE_INTERVAL_MIN_S;
    if (seconds > REPORTER_ONLINE_INTERVAL_MAX_S) return REPORTER_ONLINE_INTERVAL_MAX_S;
    return seconds;
}
