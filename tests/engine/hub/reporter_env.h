// Test environment of the reporter suites: an engine started through its own start-up table in a
// temporary folder whose settings point the six report kinds at hubsim's report mode (or at a port
// nobody listens on), the resource-centre owner played by the test, snapshots of the devices taken
// on the engine thread, and readers of the reports hubsim decoded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/hub/reporter_device.h"
#include "engine/hub/reporter_embed.h"
#include "engine/hub/reporter_frame.h"
#include "engine/hub/reporter_module.h"
#include "engine/hub/reporter_setting.h"
#include "engine/p2p/upload_manager.h"
#include "hub_engine_env.h"

namespace kxm_test {

// The settings keys of each report kind's server.
inline const char* const kReporterHostKeys[REPORTER_KIND_COUNT] = {
    nullptr, "shub_addr", "stat_hub_addr", "bt_hub_addr", "emule_hub_addr", "phub_addr", "emb_hub_report_host"};
inline const char* const kReporterPortKeys[REPORTER_KIND_COUNT] = {
    nullptr, "shub_port", "stat_hub_port", "bt_hub_port", "emule_hub_port", "phub_port", "emb_hub_report_port"};

// What the test, as the resource-centre owner, was told.
inline void rc_answer(u32 code, int success, u32 value) {
    CallbackLog::get().add(line_of("rc answer=%u success=%d value=%u", code, success, value));
}
inline void rc_failed(u32 cmd_code, int error) {
    CallbackLog::get().add(line_of("rc failed cmd=%u error=%d", cmd_code, error));
}

// A reporter device as the engine thread sees it.
struct ReporterView {
    bool open = false;
    bool socket_open = false;
    bool current = false;
    u32 queued = 0;
    bool retry_armed = false;
    u32 head_retries = 0;  // of the first queued command
    int last_end = 0;
    u32 recv_buffer_size = 0;

    bool idle() const { return open && !socket_open && !current && queued == 0 && !retry_armed; }
    std::string text() const {
        if (!open) return "closed";
        if (idle()) return "idle";
        if (retry_armed && !current && !socket_open) return "retry " + std::to_string(head_retries);
        return std::string(current ? "running" : "waiting") + " queued " + std::to_string(queued);
    }
};

// A string for a decoded field: texts as they are, numbers in decimal, arrays as "a,b,c".
inline std::string field_text(json_object* value) {
    if (value == nullptr) return "<absent>";
    switch (json_object_get_type(value)) {
    case json_type_string: return json_object_get_string(value);
    case json_type_int: return std::to_string(json_object_get_int64(value));
    case json_type_array: {
        std::string text;
        for (size_t i = 0; i < json_object_array_length(value); ++i) {
            if (i > 0) text += ",";
            text += field_text(json_object_array_get_idx(value, i));
        }
        return text;
    }
    default: return json_object_to_json_string(value);
    }
}
// A field of the report hubsim decoded from a request record.
inline std::string report_field(json_object* record, const char* name) {
    return field_text(json_field(json_field(record, "report"), name));
}
// The length checks hubsim found wrong, "" when none.
inline std::string length_errors(json_object* record) { return field_text(json_field(record, "length_errors")); }

class ReporterTest : public HubEngineTest {
protected:
    void TearDown() override {
        HubEngineTest::TearDown();
        reporter_set_rc_handlers(nullptr, nullptr);
    }
    // Settings for every report kind: hubsim's port, or `closed` for the kinds in `refused` (and
    // for all without a sim); the hub kinds at `hubs` (a hubsim in hub mode, the DPHub root
    // refused), or all at `closed`; extra lines after them.
    static std::string reporter_settings(const HubSim* sim, const std::vector<u32>& refused, u16 closed,
                                         const std::string& extra = "", const HubSim* hubs = nullptr) {
        std::string text;
        for (u32 kind = REPORTER_KIND_SHUB; kind < REPORTER_KIND_COUNT; ++kind) {
            bool is_refused = sim == nullptr;
            for (u32 r : refused) is_refused = is_refused || r == kind;
            const u16 port = is_refused ? closed : sim->port(kind);
            text += std::string("reporter_setting.") + kReporterHostKeys[kind] + "=127.0.0.1\n";
            text += std::string("reporter_setting.") + kReporterPortKeys[kind] + "=" + std::to_string(port) + "\n";
        }
        if (hubs != nullptr) return hub_settings(hubs, {HUB_KIND_DPHUB_ROOT}, closed, text + extra);
        return hub_settings(nullptr, {}, closed, text + extra);
    }
    // The engine with its own module table, the test as resource-centre owner.
    void start_engine(const std::string& settings) {
        start(settings, true);
        on_engine([] {
            // The upload manager asks the resource centre at its start; its requests would count
            // among the test's.
            uninit_upload_manager();
            reporter_set_rc_handlers(rc_answer, rc_failed);
            return 0;
        });
    }
    ReporterView reporter_view(u32 kind) {
        ReporterView v;
        on_engine([&] {
            const REPORTER_DEVICE* device = reporter_get_device(kind);
            if (device == nullptr) return 0;
            v.open = true;
            v.socket_open = device->socket != static_cast<SOCKET_PROXY_SOCKET>(SOCKET_PROXY_INVALID_SOCKET);
            v.current = device->cur_cmd != nullptr;
            v.queued = list_size(&device->cmd_queue);
            v.retry_armed = device->retry_timer_id != 0;
            if (v.queued > 0) v.head_retries = static_cast<REPORTER_CMD*>(device->cmd_queue.next->element)->retries;
            v.last_end = device->last_end;
            v.recv_buffer_size = device->recv_buffer_size;
            return 0;
        });
        return v;
    }
    // hubsim's request records of the report kind with command `code` (any code when 0).
    static std::vector<JsonValue> requests(HubSim* sim, u32 kind, u32 code = 0) {
        std::vector<JsonValue> found;
        for (JsonValue& r : sim->records("request", static_cast<int>(kind)))
            if (code == 0 || json_int(r.get(), "command") == code) found.push_back(std::move(r));
        return found;
    }
};

// The suites that share one hubsim in report mode, its log and scripts emptied before each test.
class ReporterSimTest : public ReporterTest {
protected:
    static void SetUpTestSuite() { sim_ = new HubSim(120, "--report"); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override {
        ReporterTest::SetUp();
        ASSERT_TRUE(sim_->ok());
        ASSERT_TRUE(sim_->clear());
    }
    inline static HubSim* sim_ = nullptr;
};

}  // namespace kxm_test
