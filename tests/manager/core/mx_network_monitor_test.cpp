// The network probe on the manager thread of a kxm started the normal way, against a python3
// listener on 127.0.0.1 that is started and stopped: hooks hear of changes only, in order; the
// hook table holds eight; a host that does not resolve counts as down until it does; the line of
// every run goes to the verbose trace.
// test-labels: integration concurrency

#include "manager/core/mx_network_monitor.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "manager/core/mx_clock.h"
#include "manager/core/mx_manager.h"
#include "platform/errors.h"
#include "tests/support/fake_engine.h"
#include "tests/support/manager_driver.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

// Accepts and closes every connection on 127.0.0.1:<port>, until its input closes.
std::string listener_program(u16 port) {
    return "import socket, sys, threading\n"
           "listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
           "listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
           "listener.bind(('127.0.0.1', " + std::to_string(port) + "))\n"
           "listener.listen(8)\n"
           "def accept_loop():\n"
           "    while True:\n"
           "        conn, _ = listener.accept()\n"
           "        conn.close()\n"
           "threading.Thread(target=accept_loop, daemon=True).start()\n"
           "print(listener.getsockname()[1], flush=True)\n"
           "ender = threading.Thread(target=sys.stdin.read, daemon=True)\n"
           "ender.start()\n"
           "ender.join(float(sys.argv[1]))\n";
}

class PythonListener {
public:
    explicit PythonListener(u16 port) : program_(listener_program(port)), server_(program_.c_str(), 30) {}
    bool listening() const { return !server_.first_line().empty(); }

private:
    std::string program_;
    Python3Server server_;
};

// Hooks run on the manager thread; the test reads what they saw through the driver.
std::vector<int> g_changes;
int g_other_hook_calls = 0;
int record_change(int up) {
    g_changes.push_back(up);
    return 0;
}
int count_call(int) {
    g_other_hook_calls++;
    return 0;
}

std::atomic<u32> g_now{5000};
u32 test_clock() { return g_now.load(); }

// The verbose trace of this process: kept open to its end, as the stream stays installed.
FILE* verbose_trace() {
    static FILE* trace = tmpfile();
    return trace;
}

std::string trace_text() {
    FILE* trace = verbose_trace();
    fflush(trace);
    std::string text;
    rewind(trace);
    char chunk[512];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), trace)) > 0) text.append(chunk, got);
    fseek(trace, 0, SEEK_END);
    return text;
}

class NetworkMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_changes.clear();
        g_other_hook_calls = 0;
        mx_clock_set_source_for_test(test_clock);
        port_ = free_port_on("127.0.0.1");
        mx_network_monitor_set_target_for_test("127.0.0.1", port_);
        kxm_set_verbose_file(verbose_trace());
    }
    void TearDown() override {
        kxm_uninit();
        mx_clock_set_source_for_test(nullptr);
        mx_network_monitor_set_target_for_test(nullptr, MX_RC_DEFAULT_PORT);
    }

    bool wait_until_idle() {
        for (int i = 0; i < 250; ++i) {
            if (driver_.call([] { return mx_network_monitor_is_checking() == 0; })) return true;
            usleep(20 * 1000);
        }
        return false;
    }
    // One probe run ten seconds after the last, waited for to its end.
    void probe_once() {
        ASSERT_TRUE(wait_until_idle());
        ASSERT_TRUE(driver_.run([] {
            g_now += MX_NETWORK_PROBE_SECONDS;
            mx_network_monitor_routine();
        }));
        ASSERT_TRUE(wait_until_idle());
    }
    std::vector<int> changes() {
        return driver_.call([] { return g_changes; });
    }

    KxmHome home_;
    FakeEngine engine_;
    ManagerDriver driver_;
    u16 port_ = 0;
};

TEST_F(NetworkMonitorTest, HooksHearOfChangesOnly) {
    ASSERT_EQ(kxm_init(nullptr), SUCCESS);
    const std::vector<int> counts = driver_.call([] {
        std::vector<int> results{mx_network_monitor_register_hook(record_change)};
        for (int i = 1; i <= MX_NETWORK_HOOKS; ++i) results.push_back(mx_network_monitor_register_hook(count_call));
        return results;
    });
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, -1}));

    probe_once();  // nobody listens, and the network counted as down already
    EXPECT_TRUE(changes().empty());

    auto listener = std::make_unique<PythonListener>(port_);
    ASSERT_TRUE(listener->listening());
    probe_once();
    EXPECT_EQ(changes(), std::vector<int>{1});
    EXPECT_EQ(driver_.call([] { return mx_network_monitor_status(); }), 1);
    probe_once();
    EXPECT_EQ(changes(), std::vector<int>{1});

    listener.reset();
    probe_once();
    EXPECT_EQ(changes(), (std::vector<int>{1, 0}));
    probe_once();
    EXPECT_EQ(changes(), (std::vector<int>{1, 0}));
    EXPECT_EQ(driver_.call([] { return g_other_hook_calls; }), 2 * (MX_NETWORK_HOOKS - 1));
    EXPECT_EQ(driver_.call([] { return mx_network_monitor_status(); }), 0);
}

TEST_F(NetworkMonitorTest, RunsAtMostEveryTenSecondsAndOneAtATime) {
    PythonListener listener(port_);
    ASSERT_TRUE(listener.listening());
    ASSERT_EQ(kxm_init(nullptr), SUCCESS);
    // The loop's first pass probes at once.
    for (int i = 0; i < 250 && driver_.call([] { return mx_network_monitor_status(); }) == 0; ++i) usleep(20 * 1000);
    ASSERT_EQ(driver_.call([] { return mx_network_monitor_status(); }), 1);
    ASSERT_TRUE(wait_until_idle());
    const std::vector<int> checking = driver_.call([] {
        std::vector<int> seen;
        g_now += MX_NETWORK_PROBE_SECONDS - 1;
        mx_network_monitor_routine();
        seen.push_back(mx_network_monitor_is_checking());  // too early
        g_now += 1;
        mx_network_monitor_routine();
        seen.push_back(mx_network_monitor_is_checking());
        g_now += MX_NETWORK_PROBE_SECONDS;
        mx_network_monitor_routine();  // one is still running: no second connection
        seen.push_back(mx_get_reactor()->free_head);
        return seen;
    });
    EXPECT_EQ(checking[0], 0);
    EXPECT_EQ(checking[1], 1);
    EXPECT_EQ(checking[2], 3);  // the mini transfers' wake-up, the driver's inbox and one probe connection
    ASSERT_TRUE(wait_until_idle());
}

TEST_F(NetworkMonitorTest, HostThatDoesNotResolveCountsAsDownUntilItDoes) {
    mx_network_monitor_set_target_for_test("", port_);
    PythonListener listener(port_);
    ASSERT_TRUE(listener.listening());
    ASSERT_EQ(kxm_init(nullptr), SUCCESS);
    driver_.call([] { return mx_network_monitor_register_hook(record_change); });
    const int started = driver_.call([] {
        g_now += MX_NETWORK_PROBE_SECONDS;
        mx_network_monitor_routine();
        return mx_network_monitor_is_checking();
    });
    EXPECT_EQ(started, 0);
    EXPECT_EQ(driver_.call([] { return mx_network_monitor_status(); }), 0);

    const u16 port = port_;
    ASSERT_TRUE(driver_.run([port] { mx_network_monitor_set_target_for_test("127.0.0.1", port); }));
    probe_once();
    EXPECT_EQ(changes(), std::vector<int>{1});
}

TEST_F(NetworkMonitorTest, EveryRunGoesToTheVerboseTrace) {
    const size_t before = trace_text().size();
    ASSERT_EQ(kxm_init(nullptr), SUCCESS);
    probe_once();
    const std::string trace = trace_text().substr(before);
    EXPECT_NE(trace.find("running network monitor...\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("network monitor error: -111\n"), std::string::npos) << trace;
}

}  // namespace
}  // namespace kxm_test
