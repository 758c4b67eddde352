// test-labels: integration
// Punch hole and brokers of one engine under the engine's test clock, ptlsim playing the directory
// and the super node on 127.0.0.1 and its "rogue" port playing both a peer that never answers and
// a host that forges the super node's datagrams: each failure reaching the connect callback once,
// the call-backs of the passive side, what forged or repeated datagrams leave alone, and a start
// and stop with everything pending that calls nobody.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/p2p/ptl_broker.h"
#include "engine/p2p/ptl_errors.h"
#include "engine/p2p/ptl_get_peersn.h"
#include "engine/p2p/ptl_mysn.h"
#include "engine/p2p/ptl_passive.h"
#include "engine/p2p/ptl_passive_broker.h"
#include "engine/p2p/ptl_punch_hole.h"
#include "platform/convert.h"
#include "platform/net_info.h"
#include "platform/peer_id.h"
#include "tests/engine/p2p/ptl_env.h"

namespace {

using kxm_test::eventually;
using kxm_test::json_field;
using kxm_test::json_int;
using kxm_test::on_engine;

constexpr const char* kPeer = "NATEDPEER0000001";  // registered at the super node from the rogue port
constexpr const char* kPrivate = "192.168.77.7";
constexpr const char* kPublic = "127.0.0.1";
// With PEER_CAP_NEW_UDT set, the box's local address picks the route: the private one leads to a
// punch hole (icallsomeone), the public one to the UDP broker. PEER_CAP_NATED alone, at the public
// address, leads to the TCP broker.
constexpr u8 kNatedNewUdt = PEER_CAP_NATED | PEER_CAP_NEW_UDT;

// Connect results, by device (engine thread writes, test reads).
struct Owner {
    // Counts callbacks, so that both a missing call and a second one show. `result` starts at 1,
    // which is neither SUCCESS nor the failure code 11279, so a value never written cannot pass
    // for either.
    std::atomic<int> calls{0};
    std::atomic<int> result{1};
    PTL_DEVICE* device = nullptr;
};

// Finds its Owner through device->owner, so an Owner has to outlive its device. The result is
// stored before the count goes up: a test that sees calls == 1 therefore reads the result of that
// call.
int on_connect(int result, PTL_DEVICE* device) {
    auto* owner = static_cast<Owner*>(device->owner);
    owner->result = result;
    ++owner->calls;
    return SUCCESS;
}
const PTL_DEVICE_CALLBACKS kCallbacks = {on_connect, nullptr, nullptr, nullptr, nullptr, nullptr};

// The local-address override (an atomic word the engine reads); "0" forgets it.
void set_local_ip(const char* dotted) {
    // Stays 0 for text beginning with '0', and 0 is the value that drops the override.
    u32 ip = 0;
    if (dotted[0] != '0') yb_inet_aton(dotted, &ip);
    yb_set_local_ip(ip);
}

// A TRANSFER_LAYER_CONTROL as a calling-back peer sends it: version 59, length 13, code 132, the
// sequence, FNV-1a 64 over the 13 bytes before it.
std::string control_command(u32 seq) {
    // The first eight bytes are two little-endian words, 59 and 13. The 13 counts what follows
    // them: one code byte, four of sequence and eight of hash, which makes 21 in all.
    u8 out[21] = {59, 0, 0, 0, 13, 0, 0, 0, 132};
    for (int i = 0; i < 4; ++i) out[9 + i] = static_cast<u8>(seq >> (8 * i));
    // FNV-1a takes the xor before the multiplication; the other order would give a different hash.
    // It covers bytes 0 to 12, so the sequence must already be in place.
    u64 hash = 0xcbf29ce484222325ull;
    for (int i = 0; i < 13; ++i) hash = (hash ^ out[i]) * 0x100000001b3ull;
    for (int i = 0; i < 8; ++i) out[13 + i] = static_cast<u8>(hash >> (8 * i));
    // Built with an explicit length because the command contains zero bytes, at which a plain C
    // string would end.
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// True when a connection reaches the listener within wait_ms (it is then accepted and closed).
bool connection_comes(const kxm_test::LoopbackListener& listener, int wait_ms, int* accepted = nullptr) {
    // poll bounds the wait, so a test that expects no connection gets its answer after wait_ms.
    pollfd ready = {listener.fd(), POLLIN, 0};
    if (poll(&ready, 1, wait_ms) <= 0) return false;
    const int fd = accept(listener.fd(), nullptr, nullptr);
    // A caller that passes `accepted` takes over the descriptor and has to close it; otherwise the
    // connection is closed here at once.
    if (accepted != nullptr) *accepted = fd;
    else if (fd >= 0) close(fd);
    return fd >= 0;
}

// Holds the steps the tests share: start() and registration, a connect by a device of the test,
// and datagrams sent under either role. Each Owner made by connect() stays in owners_ until
// TearDown, even when a test stops and restarts the engine in between.
class PtlBroker : public kxm_test::PtlClockEngineTest {
protected:
    // The base fixture goes down first, and only then are the devices and owners freed, since a
    // connect callback would still reach an Owner through its device. The address override is
    // dropped too, so that the next test does not inherit it.
    void TearDown() override {
        PtlClockEngineTest::TearDown();
        set_local_ip("0");
        for (Owner* owner : owners_) {
            ptl_destroy_device(owner->device);
            delete owner;
        }
    }
    u16 udp() { return kxm_test::ptl_ports().udp; }
    // Started and registered with the super node; kPeer registered there at the rogue port.
    void start_registered() {
        // Scripted before start(), so that the answer is ready when the engine first asks for its
        // super node.
        ASSERT_TRUE(sim_.script(254, "[" + sim_.mysn_answer() + "]"));
        start();
        ASSERT_TRUE(eventually([] { return on_engine([] { return ptl_get_mysn_info()->state; }) == PTL_MYSN_REGISTERED; }));
        // Sent from the rogue port under kPeer's id, which makes that port kPeer's address at the
        // super node. Datagrams meant for kPeer then arrive where the test can count them.
        ASSERT_TRUE(sim_.send("rogue", sim_.sn_port(),
                              std::string(R"("name":"ping_sn","fields":{"peer_id":")") + kPeer + R"("})"));
        // Two boxes are the engine's own and kPeer. Without this wait a test's i-call could
        // overtake the ping and find kPeer offline.
        ASSERT_TRUE(eventually([&] { return sim_.boxes() == 2; }));
    }
    // ptl_connect of a new device of the test to kPeer, the box's local address set first.
    Owner* connect(u8 capability, const char* local_ip, int* ret_out = nullptr, const char* peer = kPeer) {
        // Set before ptl_connect, since the address decides which route the connect takes.
        set_local_ip(local_ip);
        auto* owner = new Owner;
        owners_.push_back(owner);
        const int ret = on_engine([&] {
            // Creation and connect run in one engine call, so no other engine work falls between
            // them.
            ptl_create_device(&owner->device, owner, &kCallbacks);
            return ptl_connect(owner->device, capability, nullptr, 0, peer, htonl(INADDR_LOOPBACK), 1, 1);
        });
        // Without ret_out the connect must return SUCCESS. That holds for the failure cases too:
        // even a peer the directory does not know is reported through the callback, not by the
        // return value.
        if (ret_out != nullptr) *ret_out = ret;
        else EXPECT_EQ(ret, SUCCESS);
        return owner;
    }
    // A datagram from the super node (or the rogue port) to the box.
    void from(const std::string& role, const std::string& name, const std::string& fields) {
        // The role selects only the sending port. A test can send the same fields as "rogue" and
        // then as "sn", so that the sender is the one difference between the ignored datagram and
        // the accepted one.
        ASSERT_TRUE(sim_.send(role, udp(), "\"name\":\"" + name + "\",\"fields\":{" + fields + "}"));
    }
    // The value goes in unescaped, so it must hold no quote or backslash.
    static std::string quoted(const std::string& key, const std::string& value) {
        return "\"" + key + "\":\"" + value + "\"";
    }
    static std::string number(const std::string& key, long value) { return "\"" + key + "\":" + std::to_string(value); }

    std::vector<Owner*> owners_;
};

// ---- failures, each reaching the connect callback once ----

struct FailureCase {
    // Becomes the test's name suffix, so it has to be unique and made of letters, digits or
    // underscores.
    const char* name;
    u8 capability;
    const char* local_ip;
    const char* peer;          // kPeer or one the directory does not know
    const char* silent;        // super-node answers switched off
    const char* request;       // what is repeated, and where it goes
    const char* request_role;
    u32 firings;               // timer firings before the failure (0: at once)
    // How far the clock is moved for each firing.
    u32 interval_ms;
    size_t requests;           // of `request` in all
};

class PtlBrokerFailure : public PtlBroker, public ::testing::WithParamInterface<FailureCase> {};

// Steps the clock one firing at a time and checks that the failure comes at the last one and not
// earlier. For ICallNeverAnswered the first request goes out at the connect, the firings at 10 and
// 20 s repeat it, and the one at 30 s fails: three firings, three requests.
TEST_P(PtlBrokerFailure, ReachesTheConnectCallbackOnceAs11279) {
    const FailureCase& c = GetParam();
    // Switched off before the box starts, so that no automatic answer can slip through.
    ASSERT_TRUE(sim_.automatic(c.silent));
    start_registered();
    Owner* owner = connect(c.capability, c.local_ip, nullptr, c.peer);
    const bool repeated = c.request[0] != '\0';
    // The first request must be out before the clock moves; otherwise a pass could run before the
    // repeat timer exists and the firings would be counted wrongly.
    if (repeated) {
        ASSERT_TRUE(sim_.wait(c.request_role, c.request, 1));
    }
    // Runs firings - 1 times, and not at all for the cases with 0 firings, which must fail without
    // any movement of the clock.
    for (u32 firing = 1; firing < c.firings; ++firing) {
        pass(c.interval_ms);
        EXPECT_EQ(owner->calls.load(), 0) << "not at firing " << firing;
    }
    if (c.firings > 0) pass(c.interval_ms);
    ASSERT_TRUE(eventually([&] { return owner->calls.load() == 1; })) << "failure after " << c.firings << " firings";
    EXPECT_EQ(owner->result.load(), PTL_ERR_CONNECT_FAILED);
    if (repeated) {
        EXPECT_EQ(count(c.request_role, c.request), c.requests);
    }
    // Longer than any interval in the table, so a timer left running would fire here and show as
    // another call or request.
    pass(60000);
    EXPECT_EQ(owner->calls.load(), 1) << "once";
    if (repeated) {
        EXPECT_EQ(count(c.request_role, c.request), c.requests) << "nothing more is sent";
    }
    // The failure must also have released the pending record, whichever of the three routes the
    // case took.
    on_engine([] {
        EXPECT_EQ(ptl_active_punch_hole_count(), 0u);
        EXPECT_EQ(ptl_active_tcp_broker_count() + ptl_active_udp_broker_count(), 0u);
        return 0;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PtlBrokerFailure,
    ::testing::Values(
        FailureCase{"PunchHoleSuperNodeNotFound", kNatedNewUdt, kPrivate, "UNKNOWNPEER00001", "{}", "", "", 0, 0, 0},
        FailureCase{"UdpBrokerSuperNodeNotFound", kNatedNewUdt, kPublic, "UNKNOWNPEER00001", "{}", "", "", 0, 0, 0},
        FailureCase{"TcpBrokerSuperNodeNotFound", PEER_CAP_NATED, kPublic, "UNKNOWNPEER00001", "{}", "", "", 0, 0, 0},
        FailureCase{"ICallNeverAnswered", kNatedNewUdt, kPrivate, kPeer, R"({"252":false})", "icallsomeone", "sn", 3,
                    10000, 3},
        FailureCase{"SynsNeverAnswered", kNatedNewUdt, kPrivate, kPeer, "{}", "udt_syn", "rogue", 10, 4000, 10},
        FailureCase{"NoUdpBrokerCallBack", kNatedNewUdt, kPublic, kPeer, "{}", "udp_broker_req", "sn", 3, 6000, 3},
        FailureCase{"NoTcpBrokerCallBack", PEER_CAP_NATED, kPublic, kPeer, "{}", "broker2_req", "sn", 3, 6000, 3}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The offline case needs the peer known to the directory but not online at its super node.
class PtlBrokerOffline : public PtlBroker {};

TEST_F(PtlBrokerOffline, AnICallAnswerWithResultZeroFailsAtOnce) {
    // The directory answer names the simulator as the peer's super node, but this peer never
    // pinged it. The lookup therefore succeeds and the i-call is what fails.
    ASSERT_TRUE(sim_.script(255, R"([{"name":"get_peersn_resp","fields":{"result":1,"count":1,"peer_id":"GONEPEER00000001","sn_ip":"127.0.0.1","sn_port":)" +
                                     std::to_string(sim_.sn_port()) + "}}]"));
    start_registered();
    Owner* owner = connect(kNatedNewUdt, kPrivate, nullptr, "GONEPEER00000001");
    ASSERT_TRUE(sim_.wait("sn", "icallsomeone", 1));
    // The clock is not moved in this test, so the failure comes from the answer and not from the
    // repeat timer.
    ASSERT_TRUE(eventually([&] { return owner->calls.load() == 1; }));
    EXPECT_EQ(owner->result.load(), PTL_ERR_CONNECT_FAILED);
    EXPECT_EQ(count("sn", "icallsomeone"), 1u);
    EXPECT_EQ(count("rogue", "udt_syn"), 0u);
}

// ---- the active punch hole's answer ----

TEST_F(PtlBroker, ICallAnswersCountOnlyFromTheSuperNodeAskedAndForAKnownVirtualPort) {
    // The simulator's own i-call answer is switched off, so the test decides what arrives, from
    // whom and in which order.
    ASSERT_TRUE(sim_.automatic(R"({"252":false})"));
    start_registered();
    Owner* owner = connect(kNatedNewUdt, kPrivate);
    ASSERT_TRUE(sim_.wait("sn", "icallsomeone", 1));
    const auto icall = sim_.datagrams("sn", "icallsomeone");
    // Taken from the box's own request, because an answer is matched by echoing this number.
    const long vport = json_int(json_field(icall[0].get(), "cmd"), "virtual_port");
    ASSERT_GT(vport, 0);
    const u16 rogue = sim_.rogue_port();
    auto answer = [&](long echoed, long port2) {
        return quoted("peer_id", kxm_test::PtlSim::kSnPeerId) + "," + quoted("wanted_peer_id", kPeer) +
               ",\"result\":1," + quoted("peer_ip", "127.0.0.1") + "," + number("port1", rogue) + "," +
               number("virtual_port", echoed) + "," + number("port2", port2) + "," + number("port3", rogue);
    };
    // Each of these two answers breaks one condition only: the first has the right sender and a
    // wrong virtual port, the second the right port and a wrong sender.
    from("sn", "icallsomeone_resp", answer(vport + 1, 0));
    from("rogue", "icallsomeone_resp", answer(vport, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count("rogue", "udt_syn"), 0u) << "an unknown virtual port, or another sender: ignored";

    // The zero port gets no SYN and the port given twice gets one, not two, so a round is a single
    // SYN.
    from("sn", "icallsomeone_resp", answer(vport, 0));  // ports (R, 0, R)
    ASSERT_TRUE(sim_.wait("rogue", "udt_syn", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(count("rogue", "udt_syn"), 1u) << "one SYN per round";
    pass(4000);
    ASSERT_TRUE(sim_.wait("rogue", "udt_syn", 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(count("rogue", "udt_syn"), 2u);
    const auto syns = sim_.datagrams("rogue", "udt_syn");
    json_object* syn = json_field(syns[0].get(), "cmd");
    EXPECT_EQ(json_int(syn, "flag"), 0) << "a SYN request";
    // The SYN carries the virtual port announced in the i-call.
    EXPECT_EQ(json_int(syn, "sender_port"), vport);
    EXPECT_EQ(json_int(syn, "receiver_port"), 0);
    // A whole i-call interval, in which a timer still running would have sent a second request.
    // With the 4 s before, the clock is at 14 s, well short of the 40 s at which unanswered SYNs
    // fail.
    pass(10000);
    EXPECT_EQ(count("sn", "icallsomeone"), 1u) << "the i-call timer stopped with the answer";
    EXPECT_EQ(owner->calls.load(), 0);
}

// ---- the passive side ----

TEST_F(PtlBroker, ForgedSomeoneCallYouSendsNoPunchHoleAndARepeatMakesNoSecondRecord) {
    start_registered();
    set_local_ip(kPrivate);
    const std::string call = quoted("caller_peer_id", "CALLERPEER000001") + "," + quoted("caller_ip", "127.0.0.1") +
                             "," + number("port1", sim_.rogue_port()) + ",\"virtual_port\":4242";
    from("rogue", "someonecallyou", call);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count("rogue", "punch_hole"), 0u) << "only the registered super node forwards calls";
    from("sn", "someonecallyou", call);
    ASSERT_TRUE(sim_.wait("rogue", "punch_hole", 1));
    const auto punch = sim_.datagrams("rogue", "punch_hole");
    json_object* cmd = json_field(punch[0].get(), "cmd");
    EXPECT_EQ(json_int(cmd, "sender_port"), 0);
    // The caller's virtual port comes back as the receiver.
    EXPECT_EQ(json_int(cmd, "receiver_port"), 4242);
    from("sn", "someonecallyou", call);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count("rogue", "punch_hole"), 1u) << "the call being served starts no second record";
    EXPECT_EQ(on_engine([] { return static_cast<int>(ptl_passive_punch_hole_count()); }), 1);
    // One punch goes out at the call and one at each of nine firings, so firing 9 waits for the
    // tenth. The tenth firing, at 50 s, sends nothing and ends the record.
    for (int firing = 1; firing <= 9; ++firing) {
        pass(5000);
        ASSERT_TRUE(sim_.wait("rogue", "punch_hole", firing + 1));
    }
    pass(5000);
    EXPECT_EQ(count("rogue", "punch_hole"), 10u) << "ten sendings in all";
    EXPECT_EQ(on_engine([] { return static_cast<int>(ptl_passive_punch_hole_count()); }), 0);
}

TEST_F(PtlBroker, ForgedBroker2OpensNoConnectionTheSuperNodesCallsBack) {
    start_registered();
    kxm_test::LoopbackListener caller;
    // 3735928559 is 0xDEADBEEF: above the signed 32-bit range and with four different bytes, so a
    // lost sign or a swapped byte order would show in the command compared below.
    const std::string broker2 = "\"broker_seq\":3735928559," + quoted("caller_ip", "127.0.0.1") + "," +
                                number("tcp_port", caller.port());
    from("rogue", "broker2", broker2);
    EXPECT_FALSE(connection_comes(caller, 500)) << "a forged BROKER2 opens no connection";
    from("sn", "broker2", broker2);
    int fd = -1;
    ASSERT_TRUE(connection_comes(caller, 5000, &fd));
    from("sn", "broker2", broker2);
    EXPECT_FALSE(connection_comes(caller, 300)) << "the same call-back under way: no second connection";
    EXPECT_EQ(on_engine([] { return static_cast<int>(ptl_passive_tcp_broker_count()); }), 1);

    std::string got;
    char chunk[64];
    // TCP may deliver the 21 bytes in pieces, so they are collected, for about five seconds at
    // most. A short result then fails the comparison below.
    for (int tries = 0; tries < 50 && got.size() < 21; ++tries) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_EQ(kxm_test::to_hex(reinterpret_cast<const u8*>(got.data()), got.size()),
              kxm_test::to_hex(reinterpret_cast<const u8*>(control_command(3735928559u).data()), 21))
        << "TRANSFER_LAYER_CONTROL with the sequence and its header hash";
    // Result 1: the box keeps the connection as an accepted one of type 10.
    const u8 answer[13] = {59, 0, 0, 0, 5, 0, 0, 0, 133, 1, 0, 0, 0};
    ASSERT_EQ(send(fd, answer, sizeof answer, 0), static_cast<ssize_t>(sizeof answer));
    // The broker record ends with the answer, and the connection is from then on counted among the
    // accepted ones.
    ASSERT_TRUE(eventually([] { return on_engine([] { return static_cast<int>(ptl_passive_tcp_broker_count()); }) == 0; }));
    EXPECT_EQ(on_engine([] { return static_cast<int>(ptl_accept_data_count()); }), 1) << "waiting for the first command";
    close(fd);
}

TEST_F(PtlBroker, UdpBrokerRepeatedWithin600SecondsMakesNoSecondCallBackLaterOneDoes) {
    start_registered();
    const std::string request = "\"virtual_port\":900," + quoted("caller_ip", "127.0.0.1") + "," +
                                number("udp_port", sim_.rogue_port()) + "," + quoted("caller_peer_id", "CALLERPEER000002");
    from("rogue", "udp_broker", request);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count("rogue", "udt_syn"), 0u) << "a forged UDP_BROKER opens nothing";
    from("sn", "udp_broker", request);
    ASSERT_TRUE(sim_.wait("rogue", "udt_syn", 1));
    const auto syns = sim_.datagrams("rogue", "udt_syn");
    EXPECT_EQ(json_int(json_field(syns[0].get(), "cmd"), "receiver_port"), 900) << "to the caller's virtual port";
    from("sn", "udp_broker", request);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    on_engine([] {
        EXPECT_EQ(ptl_passive_udp_broker_count(), 1u);
        EXPECT_EQ(ptl_accept_data_count(), 1u) << "one call-back connection";
        return 0;
    });
    EXPECT_EQ(count("rogue", "udt_syn"), 1u);

    // 600 s on, while the first call-back still tries to connect, its record is stale: the repeat
    // is served again and the stale record goes.
    pass(601000);
    // The first call-back goes on sending SYNs of its own, so a higher count alone would prove
    // nothing. Only the SYNs after this mark are searched, for a sender port other than the first
    // one's.
    const size_t syns_before = count("rogue", "udt_syn");
    from("sn", "udp_broker", request);
    ASSERT_TRUE(eventually([&] {
        const auto now = sim_.datagrams("rogue", "udt_syn");
        for (size_t i = syns_before; i < now.size(); ++i)
            if (json_int(json_field(now[i].get(), "cmd"), "sender_port") != json_int(json_field(syns[0].get(), "cmd"), "sender_port"))
                return true;
        return false;
    })) << "a second call-back from a new local port";
    on_engine([] {
        // One record but two connections: the new record has replaced the stale one without ending
        // the connection that one had started.
        EXPECT_EQ(ptl_passive_udp_broker_count(), 1u);
        EXPECT_EQ(ptl_accept_data_count(), 2u) << "the first call-back is still connecting";
        return 0;
    });
}

TEST_F(PtlBroker, ControlCommandsOnlyClaimTheirOwnPendingRequest) {
    start_registered();
    Owner* closed = connect(PEER_CAP_NATED, kPublic);
    // Waiting for each request before the next connect fixes their order, so requests[0] belongs
    // to `closed` and requests[1] to `waiting`.
    ASSERT_TRUE(sim_.wait("sn", "broker2_req", 1));
    Owner* waiting = connect(PEER_CAP_NATED, kPublic);
    ASSERT_TRUE(sim_.wait("sn", "broker2_req", 2));
    const auto requests = sim_.datagrams("sn", "broker2_req");
    const u32 closed_seq = static_cast<u32>(json_int(json_field(requests[0].get(), "cmd"), "broker_seq"));
    const u32 waiting_seq = static_cast<u32>(json_int(json_field(requests[1].get(), "cmd"), "broker_seq"));
    EXPECT_NE(closed_seq, waiting_seq);
    const u16 tcp = kxm_test::ptl_ports().tcp;
    // Plays the peer calling back: sends one control command and reads until the box closes. The
    // flag is set only if the box closed within 3 s without sending a byte; a connection still
    // open then does not count.
    auto call_back = [&](u32 seq, bool* closed_unanswered) {
        const int fd = kxm_test::connect_loopback(tcp);
        const std::string cmd = control_command(seq);
        EXPECT_EQ(send(fd, cmd.data(), cmd.size(), 0), static_cast<ssize_t>(cmd.size()));
        bool ended = false;
        const std::string reply = kxm_test::read_until_close(fd, 3000, &ended);
        close(fd);
        *closed_unanswered = ended && reply.empty();
        return reply;
    };
    bool unanswered = false;
    // A near miss must use up neither record, so both are still pending afterwards.
    call_back(waiting_seq + 1, &unanswered);
    EXPECT_TRUE(unanswered) << "one off a pending sequence";
    EXPECT_EQ(on_engine([] { return static_cast<int>(ptl_active_tcp_broker_count()); }), 2);

    // Its sequence was really handed out, so the next call-back tests a known number whose device
    // has gone, not an unknown one.
    on_engine([&] { return ptl_close_device(closed->device); });
    const std::string late = call_back(closed_seq, &unanswered);
    EXPECT_TRUE(unanswered) << kxm_test::to_hex(reinterpret_cast<const u8*>(late.data()), late.size()) << " " << "the late call-back of a closed device finds no owner";
    EXPECT_EQ(on_engine([] { return static_cast<int>(ptl_active_tcp_broker_count()); }), 1) << "and ends its record";
    EXPECT_EQ(closed->calls.load(), 0);

    // The right one is answered (result 1) and its connection moves to the waiting device.
    const int fd = kxm_test::connect_loopback(tcp);
    // Sent by hand rather than through call_back, which would wait for a close and then shut the
    // connection that the device is to take over.
    const std::string cmd = control_command(waiting_seq);
    ASSERT_EQ(send(fd, cmd.data(), cmd.size(), 0), static_cast<ssize_t>(cmd.size()));
    ASSERT_TRUE(eventually([&] { return waiting->calls.load() == 1; }));
    EXPECT_EQ(waiting->result.load(), SUCCESS);
    u8 reply[13] = {};
    // MSG_WAITALL keeps a reply that arrives in pieces from being read short. In the expected hex,
    // 3b is 59, 05 the length, 85 the code 133 and the last four bytes the result 1.
    ASSERT_EQ(recv(fd, reply, sizeof reply, MSG_WAITALL), 13);
    EXPECT_EQ(kxm_test::to_hex(reply, 13), "3b00000005000000" "85" "01000000");
    EXPECT_EQ(on_engine([&] { return static_cast<int>(waiting->device->device_type); }), PTL_DEVICE_TCP);
    EXPECT_EQ(on_engine([] { return static_cast<int>(ptl_active_tcp_broker_count()); }), 0);
    close(fd);
}

// ---- start and stop ----

TEST_F(PtlBroker, StartAndStopWithEverythingPendingCallsNobody) {
    // Rounds 0 and 2 run with a silent directory, round 1 with one that answers, so the stop meets
    // connects still in their lookup as well as connects past it.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const bool directory_answers = round % 2 == 1;
        // Starts the round with a fresh record, so that an earlier round's logout cannot satisfy
        // the wait at the end of this one.
        ASSERT_TRUE(sim_.clear());
        ASSERT_TRUE(sim_.automatic(std::string(R"({"252":false,"255":)") + (directory_answers ? "true" : "false") + "}"));
        kxm_test::LoopbackListener caller;
        start_registered();
        // Each connect changes the shared local address first. The braces guarantee evaluation
        // from left to right, so each of the three gets its own route: punch hole, UDP broker, TCP
        // broker.
        std::vector<Owner*> owners = {connect(kNatedNewUdt, kPrivate), connect(kNatedNewUdt, kPublic),
                                      connect(PEER_CAP_NATED, kPublic)};
        on_engine([] { return ptl_get_peersn("LONELYPEER000001", [](int, u32, u16, void*) {}, nullptr); });
        from("sn", "someonecallyou", quoted("caller_peer_id", "CALLERPEER000003") + "," +
                                         quoted("caller_ip", "127.0.0.1") + "," + number("port1", sim_.rogue_port()) +
                                         ",\"virtual_port\":77");
        from("sn", "udp_broker", "\"virtual_port\":901," + quoted("caller_ip", "127.0.0.1") + "," +
                                     number("udp_port", sim_.rogue_port()) + "," +
                                     quoted("caller_peer_id", "CALLERPEER000004"));
        from("sn", "broker2", "\"broker_seq\":5," + quoted("caller_ip", "127.0.0.1") + "," +
                                  number("tcp_port", caller.port()));
        // Kept open and unanswered, which holds the passive TCP record pending until the stop.
        int held = -1;
        ASSERT_TRUE(connection_comes(caller, 5000, &held)) << "the TCP call-back waits for its answer";
        // All counts are read in one engine call, so they describe the same moment. With a silent
        // directory four lookups wait: those of the three connects and the lone one above.
        ASSERT_TRUE(eventually([&] {
            return on_engine([&] {
                const bool active = ptl_active_punch_hole_count() == 1 && ptl_active_udp_broker_count() == 1 &&
                                    ptl_active_tcp_broker_count() == 1;
                const bool passive = ptl_passive_punch_hole_count() == 1 && ptl_passive_udp_broker_count() == 1 &&
                                     ptl_passive_tcp_broker_count() == 1;
                return active && passive && ptl_get_peersn_waiting_count() >= (directory_answers ? 0u : 4u) ? 1 : 0;
            }) == 1;
        }));
        ASSERT_EQ(kx_uninit(), SUCCESS);
        EXPECT_TRUE(sim_.wait("sn", "nn2sn_logout", 1)) << "the stop logs out of the super node";
        // Closed only after the stop, since an earlier close could have ended the pending
        // call-back.
        close(held);
        // The owners are still valid here, as owners_ keeps them until TearDown.
        for (Owner* owner : owners) EXPECT_EQ(owner->calls.load(), 0) << "nobody is called at the stop";
    }
}

}  // namespace
