// Test environment of the hub-query suites: an engine started through kx_init in a temporary folder
// whose settings point the hub kinds at hubsim (or at a port nobody listens on), an engine clock
// the test can move forward, requests built as the command builders build them, callbacks of
// every form that record what they got, and snapshots of the devices taken on the engine thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/engine_loop.h"
#include "async/socket_proxy.h"
#include "engine/hub/hub_device.h"
#include "engine/hub/hub_frame.h"
#include "engine/hub/res_query.h"
#include "engine/task/engine_api.h"
#include "engine/task/task_manager.h"
#include "platform/bytebuffer.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/formatter.h"
#include "platform/settings.h"
#include "tests/support/engine_env.h"
#include "tests/support/hubsim.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_support.h"

namespace kxm_test {

// What the callbacks got, in order, as one line each.
class CallbackLog {
public:
    static CallbackLog& get() {
        static CallbackLog log;
        return log;
    }
    void add(std::string line) {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    std::vector<std::string> wait(size_t count, int timeout_ms = 10000) {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return lines_.size() >= count; });
        return lines_;
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> hold(lock_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.clear();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Ids the queries of the tests ask about.
inline const u8 kCid[20] = {0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1,
                            0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0x01};
inline const u8 kGcid[20] = {0x6C, 0x6C, 0x6C, 0x6C, 0x6C, 0x6C, 0x6C, 0x6C, 0x6C, 0x6C,
                             0x6C, 0x6C, 0x6C, 0x6C, 0x6C, 0x6C, 0x6C, 0x6C, 0x6C, 0x02};

// Requesters the tests name by index.
inline RES_QUERY_REQUESTER g_requesters[4];
inline int requester_index(const RES_QUERY_REQUESTER* r) {
    for (int i = 0; i < 4; ++i)
        if (r == &g_requesters[i]) return i;
    return -1;
}

inline std::string line_of(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

// One recorder per callback form.
inline int shub_callback(RES_QUERY_REQUESTER* r, i32 result, u8 not_found, u32 word, u64 size, const u8* cid,
                         const u8* gcid, u32, const u8* bcids, u32 bcid_length, u32 block_size, u32, const char* suffix,
                         u32 control) {
    bool all_zero = size == 0 && cid == nullptr && gcid == nullptr && bcids == nullptr && bcid_length == 0 &&
                    block_size == 0 && suffix == nullptr && control == 0 && not_found == 0;
    CallbackLog::get().add(line_of("shub req=%d result=%d word=%u%s", requester_index(r), result, word,
                                   all_zero ? "" : " extra"));
    return 0;
}
inline int bt_hub_callback(RES_QUERY_REQUESTER* r, i32 result, u8, u32, u64, const u8*, const u8*, u32, const u8*,
                           u32, u32, u32) {
    CallbackLog::get().add(line_of("bt req=%d result=%d", requester_index(r), result));
    return 0;
}
inline int peer_callback(RES_QUERY_REQUESTER* r, i32 result, u8 hub_result, u32 value) {
    CallbackLog::get().add(line_of("peer req=%d result=%d hub=%u value=%u", requester_index(r), result, hub_result,
                                   value));
    return 0;
}
inline int tracker_callback(RES_QUERY_REQUESTER* r, i32 result, u8 hub_result, u32 value, u32 cookie) {
    CallbackLog::get().add(line_of("tracker req=%d result=%d hub=%u value=%u cookie=%u", requester_index(r), result,
                                   hub_result, value, cookie));
    return 0;
}
inline int cdn_callback(i32 result, RES_QUERY_REQUESTER* r, u8 failed, i32 done, const char* address, u16 port) {
    CallbackLog::get().add(line_of("cdn req=%d result=%d failed=%u done=%d address=%s port=%u", requester_index(r),
                                   result, failed, done, address != nullptr ? address : "null", port));
    return 0;
}
inline int dphub_callback(RES_QUERY_REQUESTER* r, i32 result, u16 code, u32 count, u32 more) {
    CallbackLog::get().add(line_of("dphub req=%d result=%d code=%u count=%u more=%u", requester_index(r), result, code,
                                   count, more));
    return 0;
}
inline int dphub_root_callback(i32 result, u16 code, u32 value) {
    CallbackLog::get().add(line_of("root result=%d code=%u value=%u", result, code, value));
    return 0;
}
inline int emule_hub_callback(i32 result, u8* packet, i32 length, RES_QUERY_REQUESTER* r) {
    std::string body = packet != nullptr && length > 12 ? to_hex(packet + 12, static_cast<size_t>(length - 12)) : "";
    CallbackLog::get().add(line_of("emule req=%d result=%d length=%d body=%s%s", requester_index(r), result, length,
                                   body.c_str(), packet == nullptr ? " null" : ""));
    return 0;
}

// The callback of a kind's form.
inline RES_QUERY_CALLBACK callback_of(u32 kind) {
    switch (kind) {
    case HUB_KIND_SHUB: return reinterpret_cast<RES_QUERY_CALLBACK>(shub_callback);
    case HUB_KIND_BT_HUB: return reinterpret_cast<RES_QUERY_CALLBACK>(bt_hub_callback);
    case HUB_KIND_TRACKER:
    case HUB_KIND_EMULE_TRACKER: return reinterpret_cast<RES_QUERY_CALLBACK>(tracker_callback);
    case HUB_KIND_EMULE_HUB: return reinterpret_cast<RES_QUERY_CALLBACK>(emule_hub_callback);
    case HUB_KIND_CDN_MANAGER: return reinterpret_cast<RES_QUERY_CALLBACK>(cdn_callback);
    case HUB_KIND_DPHUB_ROOT: return reinterpret_cast<RES_QUERY_CALLBACK>(dphub_root_callback);
    case HUB_KIND_DPHUB_NODE: return reinterpret_cast<RES_QUERY_CALLBACK>(dphub_callback);
    default: return reinterpret_cast<RES_QUERY_CALLBACK>(peer_callback);
    }
}

// The packet version a kind's requests carry.
inline u32 version_of(u32 kind) {
    switch (kind) {
    case HUB_KIND_SHUB:
    case HUB_KIND_BT_HUB: return HUB_VERSION_SHUB;
    case HUB_KIND_DPHUB_ROOT:
    case HUB_KIND_DPHUB_NODE: return HUB_VERSION_DPHUB;
    case HUB_KIND_EMULE_HUB:
    case HUB_KIND_EMULE_TRACKER: return HUB_VERSION_EMULE_TRACKER;
    default: return HUB_VERSION_ONE_BYTE;
    }
}

// A request of `kind` with the family's fields before the command's own, and `extra` body bytes.
// For a node device the caller gives its host and port.
inline HUB_REQUEST make_request(u32 kind, u16 code, u32 seq, const std::vector<u8>& extra,
                                const char* node_host = nullptr, u16 node_port = 0) {
    const u32 version = version_of(kind);
    u32 fixed = 0;
    if (version == HUB_VERSION_SHUB) fixed = 8;
    else if (version == HUB_VERSION_DPHUB) fixed = 8;
    else fixed = 1;
    HUB_REQUEST request;
    EXPECT_EQ(hub_request_begin(kind, node_host, node_port, version, seq, fixed + static_cast<u32>(extra.size()),
                                &request),
              SUCCESS);
    if (version == HUB_VERSION_SHUB) {
        yb_set_int32_to_lt(&request.body, &request.remaining, 0);
        yb_set_int16_to_lt(&request.body, &request.remaining, 0);
        yb_set_int16_to_lt(&request.body, &request.remaining, static_cast<i16>(code));
    } else if (version == HUB_VERSION_DPHUB) {
        yb_set_int16_to_lt(&request.body, &request.remaining, static_cast<i16>(code));
        yb_set_int32_to_lt(&request.body, &request.remaining, 0);
        yb_set_int16_to_lt(&request.body, &request.remaining, 0);
    } else {
        yb_set_int8(&request.body, &request.remaining, static_cast<char>(code));
    }
    if (!extra.empty()) yb_set_bytes(&request.body, &request.remaining, extra.data(), static_cast<u32>(extra.size()));
    EXPECT_EQ(hub_request_finish(&request), SUCCESS);
    return request;
}

// A device as the engine thread sees it.
struct DeviceView {
    bool exists = false;
    bool socket_open = false;
    bool current = false;
    u32 queued = 0;
    bool retry_armed = false;
    u32 head_retries = 0;  // of the first queued command
    bool timed_out = false;

    bool idle() const { return exists && !socket_open && !current && queued == 0 && !retry_armed; }
    std::string text() const {
        if (!exists) return "none";
        if (idle()) return "idle";
        if (retry_armed && !current && !socket_open) return "retry " + std::to_string(head_retries);
        return std::string(current ? "running" : "waiting") + " queued " + std::to_string(queued);
    }
};
inline DeviceView view_of(const HUB_DEVICE* device) {
    DeviceView v;
    if (device == nullptr) return v;
    v.exists = true;
    v.socket_open = device->socket != static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);
    v.current = device->cur_cmd != nullptr;
    v.queued = list_size(&device->cmd_queue);
    v.retry_armed = device->retry_timer != 0;
    if (v.queued > 0) v.head_retries = static_cast<HUB_COMMAND*>(device->cmd_queue.next->element)->retries;
    v.timed_out = device->timed_out != 0;
    return v;
}

// The modules the hub layer needs, in their start-up order; the socket API is not yet in the
// engine's own table.
inline const TM_MODULE kHubTestModules[] = {
    {"bytebuffer", bytebuffer_init, nullptr},
    {"settings", settings_initialize, settings_uninitialize},
    {"socket_proxy", init_socket_proxy_module, uninit_socket_proxy_module},
    {"res_query", init_res_query_module, uninit_res_query_module},
};

inline const char* const kKeyStems[HUB_KIND_COUNT] = {
    "shub", "phub", "partner_cdn", "tracker", "bt_hub", "emule_hub", nullptr, nullptr,
    nullptr, "cdn_manager", "vip_hub", nullptr, "config_hub", "dphub_root", nullptr, "emule_tracker"};

// Settings lines for every hub kind with a server: hubsim's port, `closed` for the kinds in
// `refused` (all when there is no sim), and extra lines after them. `first` lines come before all
// others and so win over them.
inline std::string hub_settings(const HubSim* sim, const std::vector<u32>& refused, u16 closed,
                                const std::string& extra = "", const std::string& first = "") {
    std::string text = first;
    for (u32 kind = 0; kind < HUB_KIND_COUNT; ++kind) {
        if (kKeyStems[kind] == nullptr) continue;
        bool is_refused = false;
        for (u32 r : refused) is_refused = is_refused || r == kind;
        u16 port = is_refused || sim == nullptr ? closed : sim->port(kind);
        text += std::string("res_query_setting.") + kKeyStems[kind] + "_addr=127.0.0.1\n";
        text += std::string("res_query_setting.") + kKeyStems[kind] + "_port=" + std::to_string(port) + "\n";
    }
    return text + extra;
}

// An engine in a temporary folder. start() writes the settings and runs kx_init.
class HubEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(setting_cfg_dir(dir_.path().c_str()), SUCCESS);
        ASSERT_EQ(kx_set_log_conf_path(dir_.file("log.conf").c_str()), SUCCESS);
        CallbackLog::get().clear();
        descriptors_before_ = open_descriptor_count();
        TestClock::install();
    }
    void TearDown() override {
        kx_uninit();
        tm_set_module_table_for_test(nullptr, 0);
        setting_cfg_dir(nullptr);
        TestClock::uninstall();
        EXPECT_EQ(open_descriptor_count(), descriptors_before_) << "descriptor leak";
    }
    void start(const std::string& settings, bool real_table = false) {
        ASSERT_TRUE(write_file(dir_.file("download.cfg"), settings));
        if (!real_table) tm_set_module_table_for_test(kHubTestModules, 4);
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
    }
    DeviceView view(u32 kind) {
        DeviceView v;
        on_engine([&] {
            v = view_of(res_query_get_device(kind));
            return 0;
        });
        return v;
    }
    // Polls until pred holds (true) or timeout_ms passes (false).
    static bool eventually(const std::function<bool()>& pred, int timeout_ms = 10000) {
        for (int waited = 0; waited < timeout_ms; waited += 5) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }

    TempDir dir_;
    int descriptors_before_ = 0;
};

// The same with one hubsim for the whole suite, its log and scripts cleared for each test.
class HubSimTest : public HubEngineTest {
protected:
    static void SetUpTestSuite() { sim_ = new HubSim(); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override {
        HubEngineTest::SetUp();
        ASSERT_TRUE(sim_->ok());
        ASSERT_TRUE(sim_->clear());
    }
    inline static HubSim* sim_ = nullptr;
};

}  // namespace kxm_test
