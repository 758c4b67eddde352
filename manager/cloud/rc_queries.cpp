// The remote-control client's answers to the rest of the manager, and its peer id.

#include "manager/cloud/rc_queries.h"

#include <stdio.h>
#include <string.h>

#include "manager/core/mx_manager.h"
#include "manager/core/mx_settings.h"
#include "platform/errors.h"
#include "platform/peer_id.h"
#include "platform/random.h"

namespace {

constexpr char kPeerIdKey[] = "rc.peerid";
constexpr char kPeerIdSuffix[] = "X0001";
constexpr u32 kRandomDigits = 12;
constexpr u32 kSuffixAt = 15;  // characters 12 to 14 of the device's id stay

char g_rc_peer_id[RC_PEER_ID_SIZE + 1] = {};
int g_rc_is_force_wakeup = 0;
int g_rc_is_vod_forbidden = 0;

int make_peer_id(char* id);

}  // namespace

int rc_is_vod_forbidden(void) {
    return g_rc_is_vod_forbidden;
}

int rc_set_vod_forbidden(int flag) {
    g_rc_is_vod_forbidden = flag;
    return SUCCESS;
}

int rc_set_force_wakeup(int flag) {
    g_rc_is_force_wakeup = flag;
    return SUCCESS;
}

int rc_get_force_wakeup(void) {
    return g_rc_is_force_wakeup;
}

int rc_get_peerid(char* out, u32* length) {
    if (g_rc_peer_id[0] == '\0') {
        char id[MX_SETTINGS_TEXT_SIZE] = {};
        int ret = make_peer_id(id);
        if (ret != SUCCESS) return ret;
        ret = mx_settings_get_str_item(kPeerIdKey, id);
        mx_verbose_printf("rc get peerid:%s, ret:%d", id, ret);
        // A longer stored id is cut to the id's 20 characters.
        memcpy(g_rc_peer_id, id, RC_PEER_ID_SIZE);
        g_rc_peer_id[RC_PEER_ID_SIZE] = '\0';
    }
    memcpy(out, g_rc_peer_id, sizeof g_rc_peer_id);
    *length = static_cast<u32>(strlen(g_rc_peer_id));
    return SUCCESS;
}

void rc_queries_reset(void) {
    g_rc_peer_id[0] = '\0';
    g_rc_is_force_wakeup = 0;
    g_rc_is_vod_forbidden = 0;
}

namespace {

// A fresh id: random digits, the device id's characters 12 to 14, the fixed suffix.
int make_peer_id(char* id) {
    char device[PEER_ID_SIZE] = {};
    int ret = get_peerid(device, PEER_ID_SIZE);
    if (ret != SUCCESS) return ret;
    u8 random[kRandomDigits / 2];
    ret = yb_random_bytes(random, sizeof random);
    if (ret != SUCCESS) return ret;
    for (u32 i = 0; i < sizeof random; ++i) snprintf(id + 2 * i, 3, "%02X", random[i]);
    memcpy(id + kRandomDigits, device + kRandomDigits, kSuffixAt - kRandomDigits);
    memcpy(id + kSuffixAt, kPeerIdSuffix, sizeof kPeerIdSuffix);
    return SUCCESS;
}

}  // namespace
