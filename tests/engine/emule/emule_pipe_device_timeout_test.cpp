// test-labels: slow integration
// An awaited packet head or body tells its pipe a time-out (-1, after the socket API's 20 s) apart
// from a peer that closed (2249): the peer pipe keeps a queued pipe whose peer closed, and needs
// to know which it was.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "async/msg.h"
#include "async/op_handlers.h"
#include "async/socket_proxy.h"
#include "tests/engine/emule/emule_pipe_env.h"
#include "tests/support/scripted_peer.h"

namespace {

using kxm_test::EmuleEngineTest;
using kxm_test::PipeRecord;
using kxm_test::ScriptedPeer;
using kxm_test::TestPipe;
using kxm_test::wait_until;

using EmulePipeDeviceTimeout = EmuleEngineTest;

TEST_F(EmulePipeDeviceTimeout, SilenceIsATimeOutAndAClosedPeerIsNot) {
    kxm_test::TempDir logs;
    // Silent while the head is awaited, silent inside a body, closed while the head is awaited.
    ScriptedPeer silent_head("tests/support/emule_peer.py", "{\"steps\": [{\"hold\": 40}]}", logs.file("a.log"));
    ScriptedPeer silent_body("tests/support/emule_peer.py",
                             "{\"steps\": [{\"send\": \"e3640000009900\"}, {\"hold\": 40}]}", logs.file("b.log"));
    ScriptedPeer closing("tests/support/emule_peer.py", "{\"steps\": [{\"close\": 1}]}", logs.file("c.log"));
    TestPipe head;
    TestPipe body;
    TestPipe closed;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(head.connect(silent_head.port()), SUCCESS);
    ASSERT_EQ(body.connect(silent_body.port()), SUCCESS);
    ASSERT_EQ(closed.connect(closing.port()), SUCCESS);

    ASSERT_TRUE(wait_until([] { return PipeRecord::get().error_list().size() == 3; }, 60000));
    const auto waited = std::chrono::steady_clock::now() - started;
    std::vector<int> errors = PipeRecord::get().error_list();
    EXPECT_EQ(errors[0], ERR_PEER_CLOSED) << "the close comes first";
    EXPECT_EQ(errors[1], MSG_TIMEOUT);
    EXPECT_EQ(errors[2], MSG_TIMEOUT);
    EXPECT_GE(waited, std::chrono::milliseconds(SOCKET_PROXY_RECV_TIMEOUT_MS - 500));
    EXPECT_TRUE(wait_until([&] { return head.device_gone() && body.device_gone() && closed.device_gone(); }));
}

}  // namespace
