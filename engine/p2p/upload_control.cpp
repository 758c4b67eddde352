// Upload control: the 5-second upload policy and the upload limit it sets. Engine thread only.
#include "engine/p2p/upload_control.h"

#include "async/engine_loop.h"
#include "async/msg.h"
#include "async/socket_proxy.h"
#include "async/speed_limiter.h"
#include "engine/p2p/ptl_interface.h"
#include "engine/p2p/upload_pipe_manager.h"
#include "engine/task/task_manager.h"
#include "platform/errors.h"
#include "platform/net_info.h"
#include "platform/os_init.h"
#include "platform/settings.h"

namespace {

// Decides on a repeating timer whether uploading is allowed and how fast it may go. init_ulc loads
// the settings into one static record and starts the timer; each firing runs ulc_handle_timeout,
// which compares the device's state with those settings. Peer ping and pure upload pipes are
// touched only when the decision flips, whereas the speed limit is worked out and handed to the
// socket proxy in every round. The settings are read once at init, except the user's own limit,
// which is read again each round.
constexpr u32 kUnlimitedKb = 4194303;  // what the limiter reads back for "no limit"

// The defaults here stand for settings that are not stored, and assigning a fresh record is also
// how init and uninit reset everything.
struct UploadControl {
    bool started = false;
    // Id of the policy timer; 0 means there is none to cancel.
    u32 timer = 0;
    int enable = 0;
    int only_while_downloading = 0;
    int bonus_charge = 0;
    int bonus_lock = 0;
    int bonus_download = 0;
    int lower_limit_charge = ULC_DEFAULT_LOWER_LIMIT_CHARGE;
    int allowed = 0;
    u32 upload_limit = ULC_BASE_LIMIT_KB;
};

UploadControl& ulc() {
    static UploadControl c;
    return c;
}

int timer_fired(MSG_INFO*, int result, i16, u32, u32 msg_id) {
    // Ignores a message that is not a time-out, and one from a timer that is no longer the current
    // one.
    if (result != MSG_TIMEOUT || msg_id != ulc().timer) return SUCCESS;
    ulc_handle_timeout();
    return SUCCESS;
}

// The user's own upload limit in KB/s, 0 when none was set.
u32 user_upload_limit() {
    // Zero and negative values both count as not set, so the -1 here ends up as 0.
    int value = -1;
    settings_get_int_item("system.upload_limit_speed", &value);
    return value > 0 ? static_cast<u32>(value) : 0;
}

}  // namespace

int ulc_enable_upload(void) { return ulc().started && ulc().allowed != 0 ? 1 : 0; }

int init_ulc(void) {
    UploadControl& c = ulc();
    if (c.started) return SUCCESS;
    c = UploadControl{};
    settings_get_int_item("upload_manager.enable_upload_embed_quillon", &c.enable);
    settings_get_int_item("upload_manager.enable_upload_when_download", &c.only_while_downloading);
    settings_get_int_item("upload_manager.speed_limit_in_charge", &c.bonus_charge);
    settings_get_int_item("upload_manager.speed_limit_in_lock", &c.bonus_lock);
    settings_get_int_item("upload_manager.speed_limit_in_download", &c.bonus_download);
    settings_get_int_item("upload_manager.lower_limit_charge", &c.lower_limit_charge);
    if (c.lower_limit_charge == 0) c.lower_limit_charge = ULC_DEFAULT_LOWER_LIMIT_CHARGE;
    // started is set only after this succeeds, so a failed init can simply be called again.
    const int ret = start_timer(timer_fired, MSG_NOTICE_FOREVER, ULC_POLICY_PERIOD_MS, 0, nullptr, &c.timer);
    if (ret != SUCCESS) return ret;
    c.started = true;
    return SUCCESS;
}

int uninit_ulc(void) {
    UploadControl& c = ulc();
    if (c.timer != 0) cancel_timer(c.timer);
    c = UploadControl{};
    return SUCCESS;
}

void ulc_handle_timeout(void) {
    UploadControl& c = ulc();
    const u32 charging = static_cast<u32>(yb_get_charge_status());
    const i64 level = static_cast<i64>(yb_get_now_charge());
    const u32 locked = static_cast<u32>(yb_get_lock_status());
    const bool downloading = tm_in_downloading() == 1;
    // Charging or enough battery will do, but the other conditions must all hold. With a lower
    // limit of 10, a level of 10 passes and 9 passes only while charging.
    const bool allowed = c.enable != 0 && (charging != 0 || level >= c.lower_limit_charge) &&
                         yb_get_global_net_type() == ULC_ALLOWED_NET_TYPE &&
                         (c.only_while_downloading == 0 || downloading);
    // Acts on the change alone, so that ping is not started or stopped again every 5 seconds.
    if (c.allowed != 0 && !allowed) {
        c.allowed = 0;
        ptl_stop_ping();
        upm_close_pure_upload_pipes();
    } else if (c.allowed == 0 && allowed) {
        c.allowed = 1;
        ptl_start_ping();
    }
    // The base applies even while upload is not allowed. When it is, bonuses add up: charging with
    // 50 and downloading with 20 give 10 + 50 + 20 = 80.
    u32 limit = ULC_BASE_LIMIT_KB;
    if (allowed) {
        if (charging != 0) limit += static_cast<u32>(c.bonus_charge);
        if (locked != 0) limit += static_cast<u32>(c.bonus_lock);
        if (downloading) limit += static_cast<u32>(c.bonus_download);
    }
    // The policy never raises a limit the user set.
    const u32 user = user_upload_limit();
    // A user limit of 40 turns 80 into 40, while one of 100 leaves it at 80.
    if (user != 0 && user < limit) limit = user;
    c.upload_limit = limit;
    u32 download = 0;
    sl_get_speed_limit(&download, nullptr);
    // The proxy takes both limits in one call, so the current download limit is read first and
    // passed back, with the limiter's no-limit value turned into 0xFFFFFFFF.
    socket_proxy_set_speed_limit(download >= kUnlimitedKb ? 0xFFFFFFFFu : download, limit);
}

u32 ulc_get_upload_limit(void) { return ulc().upload_limit; }
