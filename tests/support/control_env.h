// Helpers of the control-side tests: a manager started the normal way (kxm_init) with the control
// side installed, beside the scripted engine, its command port on 127.0.0.1 at a port the system
// chose; JSON requests and whole HTTP requests run on its manager thread; and plain client sockets
// for what must travel over the port.
#pragma once

#include <arpa/inet.h>
#include <ctype.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "manager/cloud/rc_client.h"
#include "manager/core/mx_manager.h"
#include "manager/core/mx_scheduler.h"
#include "manager/local/lc_port.h"
#include "manager/local/mc_command.h"
#include "manager/local/mc_control_side.h"
#include "manager/local/mc_manager_calls.h"
#include "platform/errors.h"
#include "tests/support/fake_engine.h"
#include "tests/support/manager_driver.h"
#include "tests/support/test_support.h"

namespace control_test {

// What one JSON request gave: the dispatcher's result and the reply text (up to its terminator).
struct JsonAnswer {
    int result = -12345;
    std::string reply;
    u32 size = 0;  // the size word afterwards
};

// Every byte but letters and digits as %XX, as a browser sends a JSON text in a request target.
inline std::string encoded(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The remote-control client and the start report come with every manager: their portal,
        // built-in server and statistics server are ports where nobody listens unless a suite
        // names its own.
        std::string extra = extra_settings();
        if (extra.find("rc.portal_port=") == std::string::npos) {
            extra += "rc.portal_port=" + std::to_string(kxm_test::closed_loopback_port()) + "\n";
        }
        if (extra.find("reporter.server_port=") == std::string::npos) {
            extra += "reporter.server_port=" + std::to_string(kxm_test::closed_loopback_port()) + "\n";
        }
        rc_set_builtin_server_for_test("127.0.0.1", kxm_test::closed_loopback_port());
        ASSERT_TRUE(kxm_test::write_file(home_.cfg("kxm.cfg"), kxm_test::loopback_port_settings_text() + extra));
        before_start();
        // Scheduler ticks would push speed limits between the commands under test.
        mx_scheduler_hold_for_test(1);
        mx_set_control_hooks(control_hooks());
        ASSERT_EQ(kxm_init(nullptr), SUCCESS);
        ASSERT_TRUE(driver_.attached());
        port_ = driver_.call([] { return mx_connection_local_port(lc_listening_connection()); });
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        kxm_uninit();
        mx_set_control_hooks(nullptr);
        mc_set_manager_calls(nullptr);
        mx_scheduler_hold_for_test(0);
        rc_set_builtin_server_for_test(nullptr, 0);
    }
    // Settings lines a suite adds to kxm.cfg before the start; a step run just before kxm_init.
    virtual std::string extra_settings() const { return ""; }
    // The hook table the manager starts with.
    virtual const MX_CONTROL_HOOKS* control_hooks() const { return mc_control_side_hooks(); }
    virtual void before_start() {}

    // Runs the request on the manager thread with a reply buffer of `size` bytes.
    JsonAnswer json(const std::string& request, u32 size = 8192) {
        JsonAnswer answer;
        driver_.run([&] {
            std::vector<char> buffer(size + 1, '#');
            answer.size = size;
            answer.result = mc_json_call_v2(request.c_str(), buffer.data(), &answer.size);
            buffer[size] = '\0';
            answer.reply = buffer.data();
        });
        return answer;
    }
    // The reply text of a request that must succeed.
    std::string reply(const std::string& request) {
        const JsonAnswer answer = json(request);
        EXPECT_EQ(answer.result, SUCCESS) << request;
        return answer.reply;
    }
    // The body the port answers a whole request with; "<dropped>" when it sends nothing.
    std::string body(const std::string& request) {
        std::string text;
        int ret = -12345;
        driver_.run([&] { ret = lc_answer_request(request.data(), static_cast<u32>(request.size()), &text); });
        return ret == SUCCESS ? text : "<dropped>";
    }
    // The body of "GET <target> HTTP/1.1" with a Host the port answers to.
    std::string get(const std::string& target) {
        return body("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    std::string setting_file() const { return kxm_test::read_file_text(home_.cfg("kxm.cfg")); }

    kxm_test::KxmHome home_;
    kxm_test::FakeEngine engine_;
    kxm_test::ManagerDriver driver_;
    u16 port_ = 0;
};

using kxm_test::connect_loopback;
using kxm_test::read_until_close;

inline bool send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The body of an HTTP reply (what follows the blank line); the whole text when there is none.
inline std::string body_of(const std::string& reply) {
    const size_t blank = reply.find("\r\n\r\n");
    return blank == std::string::npos ? reply : reply.substr(blank + 4);
}

}  // namespace control_test
