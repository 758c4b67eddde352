// test-labels: integration
// The peer transport layer through the engine's real start-up, its directory and ping servers
// played by ptlsim on 127.0.0.1: what it binds and sends at start, at logout and at the stop, the
// ping keep-alive under the engine's test clock, the receive loop of the shared UDP socket and its
// buffer pool, and fixed ports bound again at every start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/hub/peer_command.h"
#include "engine/p2p/ptl_cmd.h"
#include "engine/p2p/ptl_memory.h"
#include "engine/task/engine_api_service.h"
#include "platform/convert.h"
#include "platform/net_info.h"
#include "tests/engine/p2p/ptl_env.h"
#include "tests/support/test_clock.h"

namespace {

using kxm_test::eventually;
using kxm_test::json_field;
using kxm_test::json_int;
using kxm_test::json_text;
using kxm_test::on_engine;
using kxm_test::PtlEngineTest;
using kxm_test::ptl_ports;

// Runs a real engine and watches it from two sides: the datagrams ptlsim recorded, and layer state
// read inside on_engine. In the other direction ptlsim sends datagrams to the shared UDP port, the
// engine thread passes them to handlers the test installed, and these record into g_seen, which
// the test thread polls. Tests that count through g_seen zero its counters first, since it
// outlives each of them. Something expected is waited for, while something that must not happen is
// checked after a fixed sleep.
class PtlModule : public PtlEngineTest {};

std::string local_ip_text() {
    u32 ip = 0;
    on_engine([&] {
        ip = yb_get_local_ip();
        return 0;
    });
    // The address is already in network byte order, so it goes into s_addr unconverted. inet_ntoa
    // returns a static buffer, which the std::string result copies at once.
    in_addr address{};
    address.s_addr = ip;
    return inet_ntoa(address);
}

// True when `type` (SOCK_DGRAM or SOCK_STREAM) can be bound to 0.0.0.0:port now.
bool can_bind(int type, u16 port) {
    const int fd = socket(AF_INET, type, 0);
    int one = 1;
    // Lets a TCP port bind while old connections on it linger in TIME_WAIT; without it a port the
    // engine has freed could still look taken.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    // The probe must give the port up again, or it would itself block the next bind.
    close(fd);
    return bound;
}

TEST_F(PtlModule, StartUpBindsBothPortsAndAsksTheDirectoryForItsSuperNode) {
    start();
    const kxm_test::PtlPorts ports = ptl_ports();
    ASSERT_NE(ports.tcp, 0) << "port 0 in the settings: the system chooses and the layer reads it back";
    ASSERT_NE(ports.udp, 0);
    EXPECT_TRUE(kxm_test::accepts_connections("127.0.0.1", ports.tcp));
    EXPECT_FALSE(can_bind(SOCK_DGRAM, ports.udp)) << "the shared UDP socket holds its port";

    // The datagram arrives asynchronously, so the list is read only after the wait; the exact
    // count then shows that nothing was sent twice.
    ASSERT_TRUE(sim_.wait("directory", "get_mysn", 1));
    const auto mysn = sim_.datagrams("directory", "get_mysn");
    ASSERT_EQ(mysn.size(), 1u) << "the start sends one GET_MYSN, no other datagram";
    json_object* cmd = json_field(mysn[0].get(), "cmd");
    EXPECT_EQ(json_int(mysn[0].get(), "length"), PTL_GET_MYSN_SIZE);
    EXPECT_EQ(json_text(cmd, "peer_id"), kPeerId);
    EXPECT_EQ(json_int(cmd, "flag"), 0) << "no super node to leave";
    EXPECT_TRUE(json_object_get_boolean(json_field(cmd, "whole")));
    EXPECT_EQ(json_int(mysn[0].get(), "from_port"), ports.udp) << "sent from the shared socket";
    EXPECT_TRUE(sim_.datagrams("ping").empty()) << "nothing goes to the ping server before uploads";

    // Both start at 0 and the bound ports were asserted nonzero, so a query that wrote nothing
    // would fail here.
    u16 tcp = 0, udp = 0;
    on_engine([&] { return res_query_get_ptl_ports(&tcp, &udp); });
    EXPECT_EQ(tcp, ports.tcp) << "the hub queries name the bound ports, not the settings' 0";
    EXPECT_EQ(udp, ports.udp);
}

TEST_F(PtlModule, LogoutAndTheEngineStopSendLogoutToThePingServer) {
    start();
    ASSERT_EQ(kx_logout(), SUCCESS);
    ASSERT_TRUE(sim_.wait("ping", "logout", 1));
    const auto logout = sim_.datagrams("ping", "logout");
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_EQ(json_int(logout[0].get(), "length"), PTL_LOGOUT_SIZE);
    json_object* cmd = json_field(logout[0].get(), "cmd");
    EXPECT_EQ(json_text(cmd, "peer_id"), kPeerId);
    EXPECT_EQ(json_text(cmd, "local_ip"), local_ip_text());

    // Read before the stop, because the ports can only be asked for on a running engine thread.
    const kxm_test::PtlPorts ports = ptl_ports();
    ASSERT_EQ(kx_uninit(), SUCCESS);
    // The count is cumulative: the first logout came from kx_logout, the second from kx_uninit.
    EXPECT_TRUE(sim_.wait("ping", "logout", 2)) << "the stop logs out as well";
    EXPECT_TRUE(can_bind(SOCK_DGRAM, ports.udp)) << "the stopped engine holds no port";
    EXPECT_TRUE(can_bind(SOCK_STREAM, ports.tcp));
}

TEST_F(PtlModule, PingGoesAtOnceThenEveryPingTimeoutUntilStopped) {
    // Installed before the start so that the engine's timers run on the test clock from the
    // beginning.
    kxm_test::TestClock::install();
    start();
    auto pings = [&] { return sim_.datagrams("ping", "ping").size(); };
    ASSERT_EQ(on_engine([] { return ptl_start_ping(); }), SUCCESS);
    ASSERT_TRUE(sim_.wait("ping", "ping", 1));
    const auto first = sim_.datagrams("ping", "ping");
    EXPECT_EQ(json_int(first[0].get(), "length"), PTL_PING_SIZE);
    json_object* cmd = json_field(first[0].get(), "cmd");
    EXPECT_EQ(json_text(cmd, "peer_id"), kPeerId);
    EXPECT_EQ(json_int(cmd, "tcp_port"), ptl_ports().tcp);
    EXPECT_EQ(json_text(cmd, "net_mask"), "255.255.255.0");
    EXPECT_EQ(json_int(cmd, "word2"), 10240);

    EXPECT_EQ(on_engine([] { return ptl_start_ping(); }), SUCCESS);  // a second start: one more PING, no second timer
    ASSERT_TRUE(sim_.wait("ping", "ping", 2));
    kxm_test::TestClock::advance(299000);
    // Moving the clock does not run the engine: its thread needs real time to act on a due timer,
    // and a wrong PING needs time to reach ptlsim before the count means anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(pings(), 2u) << "not before 300000 ms";
    // The advances now total 300500 ms, just past the period, which gives the third PING. The next
    // 300000 make 600500, enough for the fourth.
    kxm_test::TestClock::advance(1500);
    ASSERT_TRUE(sim_.wait("ping", "ping", 3));
    kxm_test::TestClock::advance(300000);
    ASSERT_TRUE(sim_.wait("ping", "ping", 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A second timer would have sent two PINGs per period: 2 at the starts plus 2 times 2, so 6
    // instead of 4.
    EXPECT_EQ(pings(), 4u) << "one timer only";

    ASSERT_EQ(on_engine([] { return ptl_stop_ping(); }), SUCCESS);
    ASSERT_TRUE(sim_.wait("ping", "logout", 1));
    EXPECT_EQ(on_engine([] { return ptl_is_ping_running(); }), 0);
    // Two whole periods, so a timer that survived the stop would have come due.
    kxm_test::TestClock::advance(600000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(pings(), 4u) << "the stopped timer sends no more";
    // The engine stops while the test clock is still installed, so no timer of its own sees the
    // clock change underneath it.
    kx_uninit();
    kxm_test::TestClock::uninstall();
}

// What the test's handlers saw, on the engine thread.
struct Seen {
    // The counters and the address are atomic because the engine thread writes them while the test
    // thread polls; the vector is not, so it is touched only on the engine thread while the engine
    // runs.
    std::atomic<int> punch_holes{0};
    std::atomic<int> udt_packets{0};
    std::atomic<u32> ip{0};
    std::atomic<u32> port{0};
    std::vector<char*> kept;  // UDP buffers a handler kept (engine thread)
};
// File-wide because the handlers are plain functions with no context argument to carry a pointer
// to the test.
Seen g_seen;

int count_punch_hole(const PTL_PUNCH_HOLE_CMD*, u32 ip, u16 port) {
    // The address is stored before the counter goes up, so a test that has seen the count reach 1
    // reads the address of that datagram.
    g_seen.ip = ip;
    g_seen.port = port;
    ++g_seen.punch_holes;
    return SUCCESS;
}
// Takes the buffer over from the receive: it saves the pointer and nulls the caller's, and the
// test must later return it with ptl_free_udp_buffer.
int keep_udt_packet(u8, char** buffer, u32, u32, u16) {
    g_seen.kept.push_back(*buffer);
    *buffer = nullptr;
    ++g_seen.udt_packets;
    return SUCCESS;
}

// Gives bare JSON members without the outer braces, in the form sim_.send takes. The closing brace
// ends only "fields": port 4000 ends the text with "receiver_port":4000}.
std::string punch_hole_members(u16 receiver_port) {
    return R"("name":"punch_hole","fields":{"peer_id":"PEERPEERPEERPEER","sender_port":0,"receiver_port":)" +
           std::to_string(receiver_port) + "}";
}

TEST_F(PtlModule, ShortDatagramsAreNotDispatchedAndTheNextReceiveFollows) {
    g_seen.punch_holes = 0;
    start();
    // Handlers are set on the engine thread, the same one that calls them, so no lock is needed.
    on_engine([] {
        ptl_get_recv_handlers()->punch_hole = count_punch_hole;
        return 0;
    });
    const u16 udp = ptl_ports().udp;
    ASSERT_TRUE(sim_.send("directory", udp, R"("hex":"3b000005")"));  // 4 bytes: version and no code
    ASSERT_TRUE(sim_.send("directory", udp, R"("hex":"")"));          // empty
    ASSERT_TRUE(sim_.send("directory", udp, punch_hole_members(4000)));
    // The valid command goes last, so its arrival shows that the receive was posted again after
    // both short datagrams.
    ASSERT_TRUE(eventually([] { return g_seen.punch_holes.load() == 1; }));
    // The address reaches the handler in network byte order but the port in host order, hence
    // htonl on one and no conversion on the other.
    EXPECT_EQ(g_seen.ip.load(), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(g_seen.port.load(), sim_.directory_port()) << "the handler gets the sender's address";
}

TEST_F(PtlModule, PunchHoleGoesOnceToEachDistinctPort) {
    start();
    const u16 d = sim_.directory_port();
    const u16 p = sim_.ping_port();
    // The directory's port is given twice and the ping server's once, so three port arguments must
    // yield two datagrams.
    ASSERT_EQ(on_engine([&] { return ptl_send_punch_hole_cmd(0, 99, htonl(INADDR_LOOPBACK), d, d, p); }), SUCCESS);
    ASSERT_TRUE(sim_.wait("directory", "punch_hole", 1));
    ASSERT_TRUE(sim_.wait("ping", "punch_hole", 1));
    // Leaves time for a duplicate to arrive; the waits above would be satisfied without noticing
    // one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sim_.datagrams("directory", "punch_hole").size() + sim_.datagrams("ping", "punch_hole").size(), 2u);
    const auto sent = sim_.datagrams("ping", "punch_hole");
    EXPECT_EQ(json_int(json_field(sent[0].get(), "cmd"), "receiver_port"), 99);
    EXPECT_EQ(json_text(json_field(sent[0].get(), "cmd"), "peer_id"), kPeerId);
}

TEST_F(PtlModule, UdpBufferPoolMarksLowStallsTheReceiveWhenEmptyAndResumes) {
    g_seen.punch_holes = 0;
    g_seen.udt_packets = 0;
    start();
    std::vector<char*> taken;
    // Returns false once the pool has nothing left, which ends the draining loop below. It is
    // called only inside on_engine.
    auto take = [&] {
        char* buffer = nullptr;
        if (ptl_malloc_udp_buffer(&buffer) != SUCCESS) return false;
        taken.push_back(buffer);
        return true;
    };
    // The whole drain runs as one engine-thread call, so no receive can take or return a buffer
    // between the counts.
    on_engine([&] {
        EXPECT_EQ(ptl_udp_buffer_left(), PTL_DEFAULT_MAX_UDP_BUFFER_NUM - 1u) << "an idle layer holds one buffer";
        while (ptl_udp_buffer_left() > PTL_DEFAULT_MIN_UDP_BUFFER_NUM) take();
        // The low mark is strict: exactly the minimum left is still fine, one fewer is low, and a
        // single buffer given back clears it.
        EXPECT_EQ(ptl_udp_buffer_is_low(), 0) << "10 left is not low";
        take();
        EXPECT_EQ(ptl_udp_buffer_is_low(), 1) << "9 left is";
        ptl_free_udp_buffer(taken.back());
        taken.pop_back();
        EXPECT_EQ(ptl_udp_buffer_is_low(), 0) << "back at 10";
        while (take()) {
        }
        // The test holds all but one buffer; the missing one belongs to the receive already posted
        // on the socket.
        EXPECT_EQ(taken.size() + 1, static_cast<size_t>(PTL_DEFAULT_MAX_UDP_BUFFER_NUM))
            << "no more buffers exist than the setting allows, the receive's one included";
        ptl_get_recv_handlers()->punch_hole = count_punch_hole;
        ptl_get_recv_handlers()->udt_packet = keep_udt_packet;
        return 0;
    });
    const u16 udp = ptl_ports().udp;
    // A reliable-UDP packet whose buffer the transport keeps: the next receive finds the pool empty.
    ASSERT_TRUE(sim_.send("directory", udp, R"("hex":"3b0000001201020304")"));
    // The packet lands in the last buffer, the posted receive's own. Since the handler keeps it,
    // nothing is left for the next receive.
    ASSERT_TRUE(eventually([] { return g_seen.udt_packets.load() == 1; }));
    // Polled separately because the handler's counter goes up before the receive loop gets to ask
    // for its next buffer.
    ASSERT_TRUE(eventually([] { return on_engine([] { return ptl_udp_buffer_is_waiting(); }) == 1; }));
    // With no receive posted, this datagram waits in the kernel's socket queue and is delivered
    // once a buffer returns.
    ASSERT_TRUE(sim_.send("directory", udp, punch_hole_members(1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(g_seen.punch_holes.load(), 0) << "no receive while the pool is empty";
    on_engine([] {
        ptl_free_udp_buffer(g_seen.kept.back());
        g_seen.kept.pop_back();
        return 0;
    });
    EXPECT_TRUE(eventually([] { return g_seen.punch_holes.load() == 1; })) << "a buffer back posts the receive";
    // Returns what the test still holds. g_seen outlives the engine, so its list is cleared as
    // well, or a later test would find stale pointers in it.
    on_engine([&] {
        for (char* buffer : taken) ptl_free_udp_buffer(buffer);
        for (char* buffer : g_seen.kept) ptl_free_udp_buffer(buffer);
        g_seen.kept.clear();
        return 0;
    });
}

// Under a download limit the shared socket's receive waits in the engine's limiter rather than in
// the socket reactor, so the engine's stop does not close the socket for the layer: the layer's own
// close after the stop must, or the port stays bound for the next start.
TEST_F(PtlModule, TheStopFreesThePortsOfAReceiveThatWaitsInTheSpeedLimiter) {
    start("system.download_limit_speed=1\n");
    const kxm_test::PtlPorts ports = ptl_ports();
    // Makes sure the layer has been up and sending before the stop, so the freed ports are ones it
    // really used.
    ASSERT_TRUE(sim_.wait("directory", "get_mysn", 1));
    ASSERT_EQ(kx_uninit(), SUCCESS);
    EXPECT_TRUE(can_bind(SOCK_DGRAM, ports.udp));
    EXPECT_TRUE(can_bind(SOCK_STREAM, ports.tcp));
}

// In a network namespace of its own, where only its loopback exists and nothing else holds them,
// the engine binds the built-in ports 1080 and 3027 at every start and frees them at every stop.
constexpr char kNamespaceMarker[] = "KXM_PTL_NAMESPACE";

TEST_F(PtlModule, FixedPortsAreBoundAtEveryStartAndFreedAtEveryStop) {
    // The test runs twice: without the marker it only launches itself inside a namespace and
    // returns that result; with the marker set it goes on to the body.
    if (getenv(kNamespaceMarker) == nullptr) return kxm_test::run_test_in_namespace({"-rn"}, kNamespaceMarker, 90000);
    // A new network namespace starts with its loopback down, and ptlsim is reached over 127.0.0.1.
    ASSERT_NO_FATAL_FAILURE(kxm_test::bring_loopback_up());
    const std::string fixed = "ptl_setting.tcp_port=1080\nptl_setting.udp_port=3027\n";
    int descriptors = -1;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        start(fixed);
        const kxm_test::PtlPorts ports = ptl_ports();
        EXPECT_EQ(ports.tcp, 1080);
        EXPECT_EQ(ports.udp, 3027);
        EXPECT_FALSE(can_bind(SOCK_DGRAM, 3027));
        // ptlsim lives through all four rounds, so its counts add up: round 2 waits for the third
        // GET_MYSN and, after the stop, the third logout.
        EXPECT_TRUE(sim_.wait("directory", "get_mysn", round + 1));
        ASSERT_EQ(kx_uninit(), SUCCESS);
        EXPECT_TRUE(sim_.wait("ping", "logout", round + 1));
        EXPECT_TRUE(can_bind(SOCK_DGRAM, 3027));
        EXPECT_TRUE(can_bind(SOCK_STREAM, 1080));
        const int now = kxm_test::open_descriptor_count();
        // The first round only sets the baseline, as a first start may open descriptors that the
        // process keeps. Rounds 1 to 3 must each end with the same number as the round before.
        if (round > 0) {
            EXPECT_EQ(now, descriptors) << "a start and stop leaves no descriptor behind";
        }
        descriptors = now;
    }
}

}  // namespace
