// Helpers of the cloud accelerator tests: kxm started the normal way with the control side's hook
// table beside the scripted engine, its clock injected, and the loopback stand-in of the
// offline-download and high-speed-channel servers (tests/support/accel_stand_in.py), whose answers
// a test scripts and whose request log it reads.
#pragma once

#include <json-c/json.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "manager/cloud/accel_user.h"
#include "manager/cloud/hsc_client.h"
#include "manager/cloud/nimbo_client.h"
#include "manager/core/mx_scheduler.h"
#include "manager/core/mx_timer.h"
#include "manager/local/mc_control_side.h"
#include "tests/manager/core/task_ops_env.h"
#include "tests/support/hubsim.h"

namespace accel_test {

using kxm_test::EngineCall;
using kxm_test::JsonValue;

// The stand-in: one port for the nimbo server and both high-speed-channel servers.
class StandIn {
public:
    StandIn()
        : dir_(),
          launcher_(launcher(dir_.file("log"), dir_.file("script"))),
          server_((write_script("{}"), launcher_.c_str()), 120) {
        port_ = static_cast<u16>(atoi(server_.first_line().c_str()));
    }
    u16 port() const { return port_; }
    // The answers as a python literal {request name: [answer, ...]} (see the stand-in).
    bool script(const std::string& text) { return write_script(text); }
    // The logged requests, in arrival order, as JSON objects.
    std::vector<JsonValue> requests(const std::string& name = "") const {
        std::vector<JsonValue> out;
        std::ifstream log(dir_.file("log"));
        for (std::string line; std::getline(log, line);) {
            JsonValue value(json_tokener_parse(line.c_str()));
            if (value.get() == nullptr) continue;
            if (name.empty() || kxm_test::json_text(value.get(), "name") == name) out.push_back(std::move(value));
        }
        return out;
    }
    size_t count(const std::string& name) const { return requests(name).size(); }
    std::string log_text() const { return kxm_test::read_file_text(dir_.file("log")); }

private:
    static std::string launcher(const std::string& log, const std::string& script) {
        const std::string program = kxm_test::source_path("tests/support/accel_stand_in.py");
        return "import runpy, sys\n"
               "sys.argv = ['" + program + "', sys.argv[1], '" + log + "', '" + script + "']\n"
               "runpy.run_path('" + program + "', run_name='__main__')\n";
    }
    bool write_script(const std::string& text) const {
        const std::string path = dir_.file("script");
        return kxm_test::write_file(path + ".tmp", text) && rename((path + ".tmp").c_str(), path.c_str()) == 0;
    }

    kxm_test::TempDir dir_;
    std::string launcher_;
    kxm_test::Python3Server server_;
    u16 port_ = 0;
};

// A field of a logged request: fields.<name>.
inline json_object* field(const JsonValue& request, const char* name) {
    return kxm_test::json_field(kxm_test::json_field(request.get(), "fields"), name);
}
inline std::string field_text(const JsonValue& request, const char* name) {
    json_object* value = field(request, name);
    return value != nullptr ? json_object_get_string(value) : std::string();
}

inline TASK_INFO running_snapshot() {
    TASK_INFO info;
    memset(&info, 0, sizeof info);
    info.state = TASK_STATE_RUNNING;
    return info;
}

class AccelTest : public task_test::OpsTest {
protected:
    void SetUp() override {
        task_test::OpsTest::SetUp();
        ASSERT_NE(stand_in_.port(), 0) << "the stand-in did not start";
        mx_set_control_hooks(mc_control_side_hooks());
    }
    void TearDown() override {
        task_test::OpsTest::TearDown();
        EXPECT_EQ(stand_in_.count("error"), 0u) << stand_in_.log_text();
    }

    // The settings lines that point both accelerators at the stand-in (or at `port`).
    std::vector<std::string> settings(const std::vector<std::string>& extra = {}, u16 port = 0) const {
        const std::string p = std::to_string(port != 0 ? port : stand_in_.port());
        std::vector<std::string> lines = {
            "local_control.listen_ip=127.0.0.1",
            "local_control.listen_port=0",
            "nimbo.server_addr=127.0.0.1",
            "nimbo.server_port=" + p,
            "high_speed_channel.query_server_addr=127.0.0.1",
            "high_speed_channel.query_server_port=" + p,
            "high_speed_channel.commit_server_addr=127.0.0.1",
            "high_speed_channel.commit_server_port=" + p,
            "nimbo.public_download_prefix=" + std::string(kPublicPrefix),
            "nimbo.vip_download_base=" + vip_base_,
            "userid=4660",
            "vip_level=3",
        };
        lines.insert(lines.end(), extra.begin(), extra.end());
        return lines;
    }
    // Starts kxm with a stored jump key (none for an empty key) and the settings.
    void start_with_key(const std::string& key, const std::vector<std::string>& extra = {}, u16 port = 0) {
        if (!key.empty()) {
            ASSERT_TRUE(kxm_test::write_file(home_.cfg("kxm.jumpkey"), key));
        }
        start(settings(extra, port));
    }

    // One pass of the manager loop's timed work `seconds` later: timers, then the scheduler.
    void advance(u32 seconds) {
        driver_.run([seconds] {
            task_test::g_now += seconds;
            mx_timer_container_handle_events(mx_get_timer_container());
            mx_scheduler();
        });
    }
    // Waits (at most 15 s, for a loaded machine) until no accelerator request is in flight.
    void settle() {
        for (int i = 0; i < 750; ++i) {
            if (on_manager([] { return nimbo_requests_in_flight() + hsc_requests_in_flight(); }) == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "requests still in flight";
    }
    // Waits (at most 15 s, for a loaded machine) for the condition, evaluated on the test thread.
    bool eventually(const std::function<bool()>& condition) {
        for (int i = 0; i < 750; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return condition();
    }

    // A URL task started by the scheduler and running on the scripted engine.
    u32 running_url(const std::string& url) {
        const task_test::Created c = create_url(url);
        EXPECT_EQ(c.result, SUCCESS);
        advance(MX_SCHEDULER_PERIOD);
        const u32 kx = kx_id(c.id);
        EXPECT_NE(kx, 0u) << "not started";
        engine_.push_task_info(kx, running_snapshot());
        return c.id;
    }
    DT_TASK_NIMBO_INFO nimbo(u32 id) {
        return on_manager([id] { return dt_get_task_from_map(id)->nimbo; });
    }
    DT_TASK_HSC_INFO hsc(u32 id) {
        return on_manager([id] { return dt_get_task_from_map(id)->hsc; });
    }
    template <typename Fn>
    int with_task(u32 id, Fn fn) {
        return on_manager([id, fn] { return fn(dt_get_task_from_map(id)); });
    }
    std::vector<EngineCall> calls(const std::string& name) const { return engine_.calls(name); }

    static constexpr const char* kPublicPrefix = "http://127.0.0.1:9/public";
    static constexpr const char* kVipBase = "http://127.0.0.1:9/vip/download?";

    StandIn stand_in_;
    std::string vip_base_ = kVipBase;  // where a public-host copy is fetched from
};

}  // namespace accel_test
