// test-labels: integration
// The super-node client through the engine's real start-up under the engine's test clock, ptlsim
// playing the directory and the super node on 127.0.0.1: registration, the 45-s pings and the
// give-up, the repeat of an unanswered GET_MYSN, datagrams from the wrong port, and the get-peer-SN
// service with its sends, its cache and its stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <mutex>
#include <string>
#include <vector>

#include "async/msg.h"
#include "engine/p2p/ptl_errors.h"
#include "engine/p2p/ptl_get_peersn.h"
#include "engine/p2p/ptl_mysn.h"
#include "engine/task/engine_api_service.h"
#include "tests/engine/p2p/ptl_env.h"

namespace {

using kxm_test::eventually;
using kxm_test::json_field;
using kxm_test::json_int;
using kxm_test::json_text;
using kxm_test::on_engine;
using kxm_test::PtlSim;
using kxm_test::TestClock;

// Peer ids in these tests are 16 characters long.
constexpr const char* kWanted = "WANTEDPEER000001";

class PtlSuperNode : public kxm_test::PtlClockEngineTest {
protected:
    // The engine thread owns the live structure, so it is copied there and the test works on a
    // snapshot. A changing field has to be polled by calling this again.
    PTL_MYSN_INFO info() {
        PTL_MYSN_INFO copy{};
        on_engine([&] {
            copy = *ptl_get_mysn_info();
            return 0;
        });
        return copy;
    }
    // Started, with the first GET_MYSN answered by the super node.
    void start_registered() {
        // The answer is scripted before the start, because the first GET_MYSN goes out during
        // start-up. The script takes a JSON list, hence the brackets.
        ASSERT_TRUE(sim_.script(254, "[" + sim_.mysn_answer() + "]"));
        start();
        ASSERT_TRUE(sim_.wait("sn", "ping_sn", 1)) << "PING_SN goes at once";
        ASSERT_TRUE(eventually([&] { return info().state == PTL_MYSN_REGISTERED; }));
    }
    std::string sn_peer_id_members(const char* name, const char* id) {
        // Gives the members of a JSON object without its outer braces, which is the form sim_.send
        // takes. The script calls take whole objects instead.
        return std::string(R"("name":")") + name + R"(","fields":{"sn_peer_id":")" + id + R"("})";
    }
    // The last GET_MYSN names the super node it leaves: flag 1, 49 bytes.
    void expect_leaving(size_t nth) {
        // Waiting for the nth GET_MYSN and then requiring exactly n shows that giving up sends one
        // message and not several. The caller counts the first registration too, so the first
        // departure is number 2.
        ASSERT_TRUE(sim_.wait("directory", "get_mysn", static_cast<int>(nth)));
        const auto mysn = sim_.datagrams("directory", "get_mysn");
        ASSERT_EQ(mysn.size(), nth);
        EXPECT_EQ(json_int(mysn.back().get(), "length"), 49);
        json_object* cmd = json_field(mysn.back().get(), "cmd");
        EXPECT_EQ(json_int(cmd, "flag"), 1);
        EXPECT_EQ(json_text(cmd, "leaving_sn_peer_id"), PtlSim::kSnPeerId);
        EXPECT_EQ(info().state, static_cast<u32>(PTL_MYSN_NONE));
    }
};

TEST_F(PtlSuperNode, RegistersPingsEvery45SecondsAndGivesUpAfterFourUnansweredFirings) {
    start_registered();
    const PTL_MYSN_INFO registered = info();
    EXPECT_EQ(registered.sn_port, sim_.sn_port());
    EXPECT_EQ(registered.sn_ip, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(std::string(registered.sn_peer_id), PtlSim::kSnPeerId);
    // The later counts start from zero, so the first ping's answer must have arrived before the
    // pings go unanswered.
    ASSERT_TRUE(eventually([&] { return info().unanswered_pings == 0; })) << "the answer clears the count";
    const auto ping = sim_.datagrams("sn", "ping_sn");
    EXPECT_EQ(json_int(ping[0].get(), "length"), PTL_PING_SN_SIZE);
    EXPECT_EQ(json_text(json_field(ping[0].get(), "cmd"), "peer_id"), kPeerId);

    // A second answer while registered, naming another node, changes nothing.
    const u16 udp = kxm_test::ptl_ports().udp;
    // The forged content points at the rogue port. Had it been adopted, the next ping would arrive
    // there, which the rogue count below rules out.
    ASSERT_TRUE(sim_.send("directory", udp,
                          std::string(R"("name":"get_mysn_resp","fields":{"result":1,"count":1,"sn_peer_id":")") +
                              "OTHERSUPERNODE01" + R"(","sn_ip":"127.0.0.1","sn_port":)" +
                              std::to_string(sim_.rogue_port()) + "}"));
    // From here on the simulator leaves pings unanswered.
    ASSERT_TRUE(sim_.automatic(R"({"253":false})"));
    // 42 s stays short of the 45-s period, and 3.5 s more makes 45.5 s, just past it.
    pass(42000);
    EXPECT_EQ(count("sn", "ping_sn"), 1u) << "not before 45 s";
    pass(3500);
    ASSERT_TRUE(sim_.wait("sn", "ping_sn", 2));
    EXPECT_EQ(info().sn_port, sim_.sn_port());
    EXPECT_EQ(count("rogue", ""), 0u);
    // An answer naming another node does not reset the count.
    ASSERT_TRUE(sim_.send("sn", udp, sn_peer_id_members("ping_sn_resp", "OTHERSUPERNODE01")));
    // The two answers are wrong in one respect each: the first has the right port and the wrong
    // id, this one the right id and the wrong port.
    ASSERT_TRUE(sim_.send("rogue", udp, sn_peer_id_members("ping_sn_resp", PtlSim::kSnPeerId)));
    // A dropped datagram leaves no event to wait for, so the test gives it real time to arrive.
    // The engine's test clock does not need to move for that.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(info().unanswered_pings, 1u) << "nor does the right one from another port";
    // The first ping was answered, so ping number firing + 1 belongs to unanswered firing number
    // firing. The loop ends at ping 5 with a count of 4.
    for (int firing = 2; firing <= 4; ++firing) {
        pass(45000);
        ASSERT_TRUE(sim_.wait("sn", "ping_sn", firing + 1));
    }
    EXPECT_EQ(info().unanswered_pings, 4u);
    EXPECT_EQ(count("directory", "get_mysn"), 1u);
    // The fifth firing finds four unanswered pings and gives the node up instead of sending a
    // sixth ping.
    pass(45000);
    expect_leaving(2);
    // One more period shows that the timer no longer pings: the total stays at one answered ping
    // plus four unanswered ones.
    pass(45000);
    EXPECT_EQ(count("sn", "ping_sn"), 5u) << "the given-up node is pinged no more";
}

TEST_F(PtlSuperNode, LogoutFromTheSuperNodeGivesItUpAndTheUsersLogoutLeavesIt) {
    start_registered();
    const u16 udp = kxm_test::ptl_ports().udp;
    // The same logout from another port of the same host is not the super node's.
    ASSERT_TRUE(sim_.send("rogue", udp, sn_peer_id_members("sn2nn_logout", PtlSim::kSnPeerId)));
    // Being ignored has no visible sign, so the state is checked after a fixed real-time wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(info().state, static_cast<u32>(PTL_MYSN_REGISTERED));
    // The super node's own: the peer id in it is not compared.
    ASSERT_TRUE(sim_.send("sn", udp, sn_peer_id_members("sn2nn_logout", "ANYONE0000000000")));
    expect_leaving(2);

    // The substr strips the outer braces of the answer, because send takes bare members. The
    // engine accepts the answer here because it is unregistered again after the departure.
    ASSERT_TRUE(sim_.send("directory", udp, sim_.mysn_answer().substr(1, sim_.mysn_answer().size() - 2)));
    ASSERT_TRUE(eventually([&] { return info().state == PTL_MYSN_REGISTERED; })) << "a new answer registers again";
    // Being logged out by the super node is not answered with a logout of the engine's own.
    EXPECT_EQ(count("sn", "nn2sn_logout"), 0u);
    // The logout comes before the uninit so that the two can be told apart: the first must send
    // NN2SN_LOGOUT, and the second must not repeat it.
    ASSERT_EQ(kx_logout(), SUCCESS);
    ASSERT_TRUE(sim_.wait("sn", "nn2sn_logout", 1)) << "the user's logout leaves the super node";
    EXPECT_EQ(json_text(json_field(sim_.datagrams("sn", "nn2sn_logout")[0].get(), "cmd"), "peer_id"), kPeerId);
    EXPECT_EQ(info().state, static_cast<u32>(PTL_MYSN_NONE));
    ASSERT_EQ(kx_uninit(), SUCCESS);
    // Gives a second logout time to reach the simulator before the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(count("sn", "nn2sn_logout"), 1u) << "logged out already";
}

TEST_F(PtlSuperNode, UnansweredGetMysnIsRepeatedWithBackOffAndAForgedAnswerRegistersNothing) {
    start();
    ASSERT_TRUE(sim_.wait("directory", "get_mysn", 1));
    const u16 udp = kxm_test::ptl_ports().udp;
    // From another port of the directory's host: not the directory's answer.
    const std::string answer = sim_.mysn_answer();
    // The content is the genuine answer. The sending port is the one thing wrong with it, so that
    // alone must get it refused.
    ASSERT_TRUE(sim_.send("rogue", udp, answer.substr(1, answer.size() - 2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(info().state, static_cast<u32>(PTL_MYSN_NONE));
    EXPECT_EQ(count("sn", "ping_sn"), 0u);

    // Delays 10, 20, 40, 80, 160 s, then 300 s each.
    size_t sent = 1;
    u32 late = 0;  // how far the clock is past the last send
    // A round stops 3 s before the send is due, checks that nothing went out, then moves 4 s and
    // ends 1 s past it. With delay 20 s and late 1 s, it passes 16 s to stand at 17 s after the
    // last send, then 4 s to stand at 21 s. The late second is taken off the next round so the
    // error does not add up.
    for (u32 delay : {10000u, 20000u, 40000u, 80000u, 160000u, 300000u, 300000u}) {
        SCOPED_TRACE(delay);
        pass(delay - 3000 - late);
        EXPECT_EQ(count("directory", "get_mysn"), sent);
        pass(4000);
        ASSERT_TRUE(sim_.wait("directory", "get_mysn", static_cast<int>(++sent)));
        const auto mysn = sim_.datagrams("directory", "get_mysn");
        json_object* cmd = json_field(mysn.back().get(), "cmd");
        // Flag 0 means there is no super node to leave, as opposed to the flag 1 sent when one is
        // given up.
        EXPECT_EQ(json_int(cmd, "flag"), 0);
        late = 1000;
    }
    // After all the repeats the engine still takes the directory's answer.
    ASSERT_TRUE(sim_.send("directory", udp, answer.substr(1, answer.size() - 2)));
    ASSERT_TRUE(eventually([&] { return info().state == PTL_MYSN_REGISTERED; }));
    // 600 s is twice the longest delay, so a repeat timer left running would show itself.
    pass(600000);
    EXPECT_EQ(count("directory", "get_mysn"), sent) << "no repeat once registered";
}

// ---- get-peer-SN ----

struct Answer {
    int result;
    u32 ip;
    u16 port;
    // The caller's user value as a number, by which a test tells which request was served.
    uintptr_t user;
};
std::mutex g_lock;
std::vector<Answer> g_answers;
// True only while ask() is inside ptl_get_peersn. The callback runs on the same thread, so finding
// it true there means the request was answered from within its own call.
bool g_inside_call = false;  // engine thread
int g_called_inside = 0;

void record(int result, u32 ip, u16 port, void* user) {
    if (g_inside_call) ++g_called_inside;
    std::lock_guard<std::mutex> hold(g_lock);
    g_answers.push_back({result, ip, port, reinterpret_cast<uintptr_t>(user)});
}

// Returns a copy, so a test can index or walk it while the engine thread adds further answers.
std::vector<Answer> answers() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_answers;
}

class PtlGetPeerSn : public PtlSuperNode {
protected:
    void SetUp() override {
        PtlSuperNode::SetUp();
        std::lock_guard<std::mutex> hold(g_lock);
        g_answers.clear();
        g_called_inside = 0;
    }
    // Returns the immediate result of the request. The outcome arrives later through record, so
    // callers wait on answers().
    int ask(const std::string& peer_id, uintptr_t user) {
        return on_engine([&] {
            g_inside_call = true;
            const int ret = ptl_get_peersn(peer_id.c_str(), record, reinterpret_cast<void*>(user));
            g_inside_call = false;
            return ret;
        });
    }
    // A whole JSON object, as the script list wants it. Callers of sim_.send strip its outer
    // braces.
    static std::string found(const std::string& peer_id, u16 sn_port) {
        return R"({"name":"get_peersn_resp","fields":{"result":1,"count":1,"peer_id":")" + peer_id +
               R"(","sn_ip":"127.0.0.1","sn_port":)" + std::to_string(sn_port) + "}}";
    }
    static std::string not_found(const std::string& peer_id) {
        return R"({"name":"get_peersn_resp","fields":{"result":0,"count":0,"peer_id":")" + peer_id + R"("}})";
    }
};

TEST_F(PtlGetPeerSn, FiveSendsThenTimeoutAndNeverACallbackInsideTheCall) {
    // Without this the simulator would answer by itself and the repeats would not be seen.
    ASSERT_TRUE(sim_.automatic(R"({"255":false})"));
    start();
    ASSERT_EQ(ask(kWanted, 1), SUCCESS);
    // A request is refused as a duplicate when both peer and user value match one that waits. The
    // same peer with another user value is accepted, as a later test relies on.
    EXPECT_EQ(ask(kWanted, 1), 1274) << "the same peer and user value twice";
    ASSERT_TRUE(sim_.wait("directory", "get_peersn", 1));
    EXPECT_EQ(json_text(json_field(sim_.datagrams("directory", "get_peersn")[0].get(), "cmd"), "wanted_peer_id"), kWanted);
    // Moves the clock by 10 s up to twelve times and stops at the first answer. The test thus
    // fixes the number of sends and not the exact moment of the timeout, which must come within
    // 120 s.
    for (int round = 0; round < 12 && answers().empty(); ++round) pass(10000);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].result, MSG_TIMEOUT);
    EXPECT_EQ(answers()[0].ip, 0u);
    EXPECT_EQ(count("directory", "get_peersn"), 5u);
    EXPECT_EQ(on_engine([] { return static_cast<int>(ptl_get_peersn_waiting_count()); }), 0);
    EXPECT_EQ(g_called_inside, 0);
}

TEST_F(PtlGetPeerSn, FoundAnswersAreCachedFor120SecondsNotFoundOnesAreNot) {
    ASSERT_TRUE(sim_.automatic(R"({"255":false})"));
    // The answers are used in order: the first request, its repeat after the cache entry expired,
    // then the unknown peer. The unknown peer's second request has no answer left, which is enough
    // because the test looks only for its datagram.
    ASSERT_TRUE(sim_.script(255, "[" + found(kWanted, 4321) + "," + found(kWanted, 4321) + "," +
                                     not_found("NOBODYPEER000001") + "]"));
    start();
    ASSERT_EQ(ask(kWanted, 1), SUCCESS);
    ASSERT_TRUE(eventually([] { return answers().size() == 1; }));
    EXPECT_EQ(answers()[0].result, SUCCESS);
    // The address is handed over in network byte order, the port in host order.
    EXPECT_EQ(answers()[0].ip, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(answers()[0].port, 4321);

    TestClock::advance(119000);  // no wait: the answer must stay under 120 s old
    ASSERT_EQ(ask(kWanted, 2), SUCCESS);
    ASSERT_TRUE(eventually([] { return answers().size() == 2; }));
    EXPECT_EQ(answers()[1].result, SUCCESS);
    EXPECT_EQ(answers()[1].port, 4321);
    // An answer from the cache carries the user value of the new request and not that of the
    // request that filled the cache.
    EXPECT_EQ(answers()[1].user, 2u);
    EXPECT_EQ(count("directory", "get_peersn"), 1u) << "an answer 119 s old serves without a datagram";

    // 119 s + 1 s brings the entry to exactly 120 s, which already counts as too old.
    pass(1000);
    ASSERT_EQ(ask(kWanted, 3), SUCCESS);
    ASSERT_TRUE(sim_.wait("directory", "get_peersn", 2)) << "an answer 120 s old does not";
    ASSERT_TRUE(eventually([] { return answers().size() == 3; }));

    ASSERT_EQ(ask("NOBODYPEER000001", 4), SUCCESS);
    ASSERT_TRUE(eventually([] { return answers().size() == 4; }));
    EXPECT_EQ(answers()[3].result, PTL_ERR_PEERSN_NOT_FOUND);
    EXPECT_EQ(answers()[3].ip, 0u);
    ASSERT_EQ(ask("NOBODYPEER000001", 5), SUCCESS);
    // Four datagrams in all: two for the wanted peer and two for the unknown one.
    EXPECT_TRUE(sim_.wait("directory", "get_peersn", 4)) << "not found is asked again";
    EXPECT_EQ(g_called_inside, 0);
}

TEST_F(PtlGetPeerSn, AnswersFromAnotherPortAreDroppedAndOnlyTheFirstWaitingRequestIsServed) {
    ASSERT_TRUE(sim_.automatic(R"({"255":false})"));
    start();
    ASSERT_EQ(ask(kWanted, 1), SUCCESS);
    ASSERT_EQ(ask(kWanted, 2), SUCCESS);
    // Two requests for the same peer are not merged: each sends its own datagram.
    ASSERT_TRUE(sim_.wait("directory", "get_peersn", 2));
    const u16 udp = kxm_test::ptl_ports().udp;
    const std::string answer = found(kWanted, 999);
    ASSERT_TRUE(sim_.send("rogue", udp, answer.substr(1, answer.size() - 2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(answers().empty()) << "only the directory's port answers";
    ASSERT_TRUE(sim_.send("directory", udp, answer.substr(1, answer.size() - 2)));
    ASSERT_TRUE(eventually([] { return answers().size() == 1; }));
    EXPECT_EQ(answers()[0].user, 1u) << "the first in set order";
    // The second request stays waiting, since one answer serves one request.
    EXPECT_EQ(on_engine([] { return static_cast<int>(ptl_get_peersn_waiting_count()); }), 1);
}

TEST_F(PtlGetPeerSn, PruneRemovesStaleEntriesOnlyAbove199) {
    ASSERT_TRUE(sim_.automatic(R"({"255":false})"));
    start();
    const u32 directory_ip = htonl(INADDR_LOOPBACK);
    const u16 directory_port = sim_.directory_port();
    // Requests and their answers on the engine thread, as from the directory.
    auto fill = [&](int from, int to) {
        // The whole batch runs as one task on the engine thread, so no timer fires between a
        // request and its answer.
        on_engine([&] {
            for (int i = from; i < to; ++i) {
                // Adding 1000000 and cutting the first digit pads the number with zeros: 50 gives
                // 1000050, then 000050, and the id CACHEDPEER000050 has the 16 characters that are
                // copied below.
                std::string number = std::to_string(1000000 + i);
                const std::string id = "CACHEDPEER" + number.substr(1);
                EXPECT_EQ(ptl_get_peersn(id.c_str(), record, nullptr), SUCCESS);
                PTL_GET_PEERSN_RESP_CMD resp{};
                resp.result = 1;
                resp.count = 1;
                memcpy(resp.peer_id, id.data(), PEER_ID_LEN);
                resp.sn_ip = directory_ip;
                resp.sn_port = 7000;
                // The handler is given the directory's own address and port, because an answer
                // from elsewhere would be dropped and the cache would stay empty.
                ptl_recv_get_peersn_resp_cmd(&resp, directory_ip, directory_port);
            }
            return 0;
        });
    };
    auto cache_size = [] { return on_engine([] { return static_cast<int>(ptl_peersn_cache_size()); }); };
    // The prune runs 120 s after the start and every 120 s after that.
    fill(0, 50);
    // The first 50 entries are made at 0 s and the next 150 at 110 s. When the prune runs at 120
    // s, the total of 200 is above the threshold, the 50 are 120 s old and the 150 only 10 s.
    pass(110000);
    fill(50, 200);
    ASSERT_EQ(cache_size(), 200);
    pass(15000);
    EXPECT_EQ(cache_size(), 150) << "the 50 stale ones go";
    // 150 + 49 = 199, the largest size at which the prune leaves the cache alone.
    fill(200, 249);
    ASSERT_EQ(cache_size(), 199);
    // This takes the clock to 250 s, past the prune at 240 s. By then the entries made at 110 s
    // are 130 s old, and they stay because the total is not above 199.
    pass(125000);
    EXPECT_EQ(cache_size(), 199) << "199 entries, all stale: nothing goes";
    EXPECT_EQ(answers().size(), 249u);
}

TEST_F(PtlGetPeerSn, TheStopCancelsEveryWaitingRequest) {
    ASSERT_TRUE(sim_.automatic(R"({"255":false})"));
    start();
    ASSERT_EQ(ask(kWanted, 1), SUCCESS);
    ASSERT_EQ(ask("SECONDPEER000001", 2), SUCCESS);
    ASSERT_EQ(kx_uninit(), SUCCESS);
    // Checked without polling: the cancelled callbacks must have run before kx_uninit returns.
    ASSERT_EQ(answers().size(), 2u);
    for (const Answer& a : answers()) EXPECT_EQ(a.result, MSG_CANCELLED);
}

}  // namespace
