// Reporter module: start, stop, forced release and the online-state timer. Engine thread only.

#include "engine/hub/reporter_module.h"

#include "async/engine_loop.h"
#include "engine/hub/reporter_device.h"
#include "engine/hub/reporter_embed.h"
#include "engine/hub/reporter_rc.h"
#include "engine/hub/reporter_setting.h"
#include "platform/errors.h"

namespace {

// The order must follow the kind numbers, because init takes the device of a kind from
// kDevices[kind - 1].
REPORTER_DEVICE* const kDevices[] = {&g_report_shub, &g_stat_hub,   &g_bt_hub,
                                     &g_emule_hub,   &g_phub,       &g_embed_hub};
// 0 means that no online timer is pending.
u32 g_report_online_peer_time_id = 0;
// Keeps late answers and ended reports from starting the timer outside init and uninit.
bool g_running = false;

int start_online_timer(u32 ms);
int on_online_timer(MSG_INFO* info, int result, i16 notice_left, u32 elapsed_ms, u32 msg_id);

}  // namespace

int init_reporter_module(void) {
    int ret = init_reporter_setting();
    if (ret != SUCCESS) return ret;
    for (u32 kind = REPORTER_KIND_SHUB; kind < REPORTER_KIND_COUNT; ++kind) {
        ret = init_reporter_device(kDevices[kind - 1], kind);
        if (ret == SUCCESS) continue;
        // Goes over all six devices, including those whose init was not reached. g_running is
        // still false and no timer has been started.
        for (REPORTER_DEVICE* device : kDevices) uninit_reporter_device(device);
        return ret;
    }
    g_running = true;
    g_report_online_peer_time_id = 0;
    // The result is ignored: a timer that cannot be started does not fail the module's init.
    reporter_init_timeout_event(0);
    return SUCCESS;
}

int uninit_reporter_module(void) {
    // Cleared before the devices are taken down, so an online report that ends during the teardown
    // cannot start the timer again.
    g_running = false;
    uninit_reporter_device(&g_embed_hub);
    reporter_uninit_timeout_event();
    uninit_reporter_device(&g_phub);
    uninit_reporter_device(&g_bt_hub);
    uninit_reporter_device(&g_emule_hub);
    uninit_reporter_device(&g_stat_hub);
    uninit_reporter_device(&g_report_shub);
    // The upload manager registers its sinks again at its next start.
    reporter_register_rc_result_sinks(nullptr);
    return SUCCESS;
}

int force_close_report_module_res(void) {
    g_running = false;
    // The id is dropped without cancel_timer; should that timer still fire, its id no longer
    // matches and on_online_timer ignores it.
    g_report_online_peer_time_id = 0;
    for (REPORTER_DEVICE* device : kDevices) force_close_reporter_device_res(device);
    return SUCCESS;
}

int reporter_init_timeout_event(u32 flag) {
    if (flag == 0) return start_online_timer(REPORTER_FIRST_ONLINE_REPORT_MS);
    // The setting is in seconds and the timer in milliseconds; clamping before the multiplication
    // bounds the product.
    return start_online_timer(reporter_clamp_online_interval(get_reporter_setting()->online_peer_report_interval) *
                              1000);
}

int reporter_uninit_timeout_event(void) {
    if (g_report_online_peer_time_id != 0) cancel_timer(g_report_online_peer_time_id);
    g_report_online_peer_time_id = 0;
    return SUCCESS;
}

void reporter_online_state_answer(u32 interval_s) {
    get_reporter_setting()->online_peer_report_interval = reporter_clamp_online_interval(interval_s);
    // Replaces a pending timer, so the new interval counts from the arrival of the answer.
    if (g_running) reporter_init_timeout_event(1);
}

void reporter_online_report_ended(void) {
    // Covers a report that ended without starting the next timer. After an answer the id is
    // already set, and the running interval is left alone.
    if (g_running && g_report_online_peer_time_id == 0) reporter_init_timeout_event(1);
}

u32 reporter_online_timer_id(void) { return g_report_online_peer_time_id; }

namespace {

int start_online_timer(u32 ms) {
    // Cancelling first keeps at most one online timer pending.
    reporter_uninit_timeout_event();
    int ret = start_timer(on_online_timer, 1, ms, 0, nullptr, &g_report_online_peer_time_id);
    if (ret != SUCCESS) g_report_online_peer_time_id = 0;
    return ret;
}

int on_online_timer(MSG_INFO*, int result, i16, u32, u32 msg_id) {
    // Drops cancelled timers and messages from a timer that has since been replaced.
    if (result != MSG_TIMEOUT || msg_id != g_report_online_peer_time_id) return 0;
    // Cleared before the report goes out, so that reporter_online_report_ended sees no pending
    // timer and can schedule the next one.
    g_report_online_peer_time_id = 0;
    // Only a report that could not be queued is retried from here; after a queued one the next
    // timer comes from its answer or its end.
    if (emb_reporter_online_peer_state() != SUCCESS) start_online_timer(REPORTER_ONLINE_REBUILD_MS);
    return 0;
}

}  // namespace
