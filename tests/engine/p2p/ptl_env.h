// Test environment of the peer transport layer suites: an engine started through the real start-up
// (kx_init) over a download.cfg that points the directory and ping servers at ptlsim and gives the
// engine its own peer id, readers of the layer's state on the engine thread, and a wait.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "engine/p2p/ptl_cmd_handler.h"
#include "engine/p2p/ptl_interface.h"
#include "tests/support/engine_env.h"
#include "tests/support/ptlsim.h"
#include "tests/support/test_clock.h"

namespace kxm_test {

// Polls pred every 10 ms until it holds or timeout_ms have passed.
inline bool eventually(const std::function<bool()>& pred, int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

struct PtlPorts {
    u16 tcp = 0;
    u16 udp = 0;
};

// The layer's bound ports, read on the engine thread.
inline PtlPorts ptl_ports() {
    PtlPorts ports;
    on_engine([&] {
        ports.tcp = ptl_get_local_tcp_port();
        ports.udp = ptl_get_local_udp_port();
        return 0;
    });
    return ports;
}

class PtlEngineTest : public EngineTest {
protected:
    static constexpr const char* kPeerId = "PTLTESTPEER00001";

    void TearDown() override {
        EngineTest::TearDown();
        *ptl_get_recv_handlers() = PTL_RECV_HANDLERS{};
        ptl_regiest_p2p_accept_func(nullptr);
    }
    // The engine started with the settings pointing at sim_, then `extra` lines.
    void start(const std::string& extra = "") {
        ASSERT_TRUE(sim_.ok()) << "ptlsim did not start";
        ASSERT_TRUE(write_file(dir_.file("download.cfg"),
                               sim_.settings_text() + "system.peerid=" + kPeerId + "\n" + extra));
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
    }

    PtlSim sim_;
};

// The same under the engine's test clock, with the clock moved by pass().
class PtlClockEngineTest : public PtlEngineTest {
protected:
    void SetUp() override {
        PtlEngineTest::SetUp();
        TestClock::install();
    }
    void TearDown() override {
        PtlEngineTest::TearDown();
        TestClock::uninstall();
    }
    // Moves the clock and lets the engine's timers run.
    static void pass(u32 ms) {
        TestClock::advance(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // Datagrams of `name` (any, when empty) that ptlsim's `role` got.
    size_t count(const std::string& role, const std::string& name) { return sim_.datagrams(role, name).size(); }
};

}  // namespace kxm_test
