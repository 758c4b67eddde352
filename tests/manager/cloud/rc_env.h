// Helpers of the remote-control tests: a manager with the control side started the normal way,
// its clock injected (timers fire when the test moves it), the network probe pointed at the
// stand-in's probe port, the portal and the built-in server pointed at the stand-in
// (tests/support/rc_server.py), whose remote-control port listens on 127.0.0.1, .2 and .3.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "manager/cloud/rc_client.h"
#include "manager/core/mx_clock.h"
#include "manager/core/mx_network_monitor.h"
#include "tests/support/control_env.h"
#include "tests/support/rc_stand_in.h"

namespace control_test {

using kxm_test::json_field;
using kxm_test::json_int;
using kxm_test::json_text;
using kxm_test::JsonValue;

inline std::atomic<u32>& rc_test_now() {
    static std::atomic<u32> now{100000};
    return now;
}
inline u32 rc_test_clock() { return rc_test_now().load(); }

class RcTest : public ControlTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(rc_.ok());
        ControlTest::SetUp();
    }
    void TearDown() override {
        ControlTest::TearDown();
        mx_clock_set_source_for_test(nullptr);
        mx_network_monitor_set_target_for_test(nullptr, 0);
        rc_set_builtin_server_for_test(nullptr, 0);
    }
    std::string extra_settings() const override {
        return "rc.portal_host=127.0.0.1\nrc.portal_port=" + std::to_string(rc_.portal_port()) +
               "\nrc.standby_host=127.0.0.3\n" + rc_settings();
    }
    // More settings lines of a suite.
    virtual std::string rc_settings() const { return ""; }
    // The portal answers of the manager's first query; by default the server at 127.0.0.2.
    virtual std::string first_portal_answers() const { return "[" + server_at("127.0.0.2") + "]"; }
    void before_start() override {
        rc_test_now() = 100000;
        mx_clock_set_source_for_test(rc_test_clock);
        mx_network_monitor_set_target_for_test("127.0.0.1", rc_.probe_port());
        rc_set_builtin_server_for_test("127.0.0.1", rc_.rc_port());
        ASSERT_TRUE(rc_.portal(first_portal_answers()));
        before_rc_start();
    }
    virtual void before_rc_start() {}

    std::string server_at(const std::string& address) const {
        return "{\"result\":0,\"address\":\"" + address + "\",\"port\":" + std::to_string(rc_.rc_port()) + "}";
    }
    // Moves the manager's clock; due timers fire at the manager loop's next timer pass.
    void advance(u32 seconds) { rc_test_now() += seconds; }
    // Moves the clock and waits for the manager loop's next timer pass to have run what fell due.
    void advance_and_pass(u32 seconds) {
        advance(seconds);
        pass();
    }
    // Waits until the manager loop has run a timer pass (a marker timer due at once has fired) and
    // the reactor has had time to send what the pass queued.
    void pass() {
        static std::atomic<int> fired{0};
        fired = 0;
        driver_.run([] {
            __mx_add_one_timer([](MX_TIMER_CONTAINER*, i32, void*) { fired = 1; return 0; }, nullptr, 0, "test");
        });
        for (int i = 0; i < 300 && fired.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // Polls a condition on the manager thread for up to 10 s.
    template <typename Fn>
    bool eventually(Fn condition) {
        for (int i = 0; i < 200; ++i) {
            if (driver_.call([&] { return condition() ? 1 : 0; }) == 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The control answer: REMOTE_CTRL_RESP of an unbound box with that key, or of a bound one.
    static std::string unbound_answer(const std::string& key) {
        return "[{\"send\":[{\"name\":\"REMOTE_CTRL_RESP\",\"fields\":{\"active_key\":\"" + key + "\"}}]}]";
    }
    static std::string bound_answer(u64 user_id, const std::string& name) {
        return "[{\"send\":[{\"name\":\"REMOTE_CTRL_RESP\",\"fields\":{\"user_id\":" + std::to_string(user_id) +
               ",\"user_name\":\"" + name + "\"}}]}]";
    }
    int state() { return driver_.call([] { return rc_get_state() + 100; }) - 100; }
    // Field of the fields of a record.
    static long long field(const JsonValue& record, const char* name) {
        return json_int(json_field(record.get(), "fields"), name);
    }
    static std::string text_field(const JsonValue& record, const char* name) {
        return json_text(json_field(record.get(), "fields"), name);
    }

    kxm_test::RcStandIn rc_{"127.0.0.1,127.0.0.2,127.0.0.3"};
};

}  // namespace control_test
