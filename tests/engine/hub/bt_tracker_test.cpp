// BitTorrent tracker announces through the engine's own start-up: against opentracker on 127.0.0.1
// once a plain curl announce has registered a peer, and against the python stand-in for the
// answers a real tracker does not give on request (failures, odd peer lists, long bodies, bodies
// without a length, answers that never come); the request as sent, the URLs that must not go out,
// the queue and cancellation.
// test-labels: integration
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "async/engine_loop.h"
#include "engine/connect/http_errors.h"
#include "engine/hub/bt_tracker.h"
#include "engine/hub/res_query.h"
#include "platform/errors.h"
#include "tests/engine/hub/hub_engine_env.h"
#include "tests/support/bt_peers.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/tracker_stand_in.h"

namespace kxm_test {
namespace {

// start_engine puts this into the engine's settings, and the request test expects it back as the
// announce's "port" key.
constexpr u16 kPtlTcpPort = 6881;

// Bytes that every escaping rule meets: letters and digits stay, the rest (the URL-safe marks
// included) becomes %XX in upper case.
const u8 kInfoHash[20] = {'A', 'Z', 'a', 'z', '0', '9', '-', '.', '_', '~',
                          0x00, 0x20, 0x25, 0x26, 0x3D, 0x7F, 0x80, 0xAB, 0xFE, 0xFF};
// The first six bytes stand as they are and the other fourteen become three characters each, 48 in
// all. The zero byte in the middle shows that the hash is handled by length and not as a C string.
const char kInfoHashEscaped[] = "AZaz09%2D%2E%5F%7E%00%20%25%26%3D%7F%80%AB%FE%FF";

// ---- bencode of the answers ----

std::string bstr(const std::string& bytes) { return std::to_string(bytes.size()) + ":" + bytes; }
// A bencoded integer: bint(1800) gives "i1800e".
std::string bint(long long value) { return "i" + std::to_string(value) + "e"; }
// One entry of the compact form: four address bytes, then the port with its high byte first. Port
// 258 is 0x0102 and gives the bytes 1 and 2, so a reader that swapped them would report 513.
std::string compact_peer(u32 a, u32 b, u32 c, u32 d, u16 port) {
    const char bytes[6] = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                           static_cast<char>(d), static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
    return std::string(bytes, 6);
}
// The port is a long long so that a test can write one that does not fit 16 bits, such as 65616.
std::string dict_peer(const std::string& ip, long long port) {
    return "d2:ip" + bstr(ip) + "7:peer id" + bstr(std::string(20, 'p')) + "4:port" + bint(port) + "e";
}
// The argument must already be bencoded. That lets a test put any type under "peers": "0:" is an
// empty string, "i3e" an integer.
std::string answer_with(const std::string& peers_value) { return "d8:intervali1800e5:peers" + peers_value + "e"; }

// `count` dictionary peers 10.0.x.y, and the sink lines they give.
std::string many_dict_peers(int count, std::vector<std::string>* lines) {
    std::string list = "l";
    for (int i = 0; i < count; ++i) {
        std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        list += dict_peer(ip, 20000 + i);
        lines->push_back(ip + ":" + std::to_string(20000 + i));
    }
    return answer_with(list + "e");
}

// An answer of exactly `total` bytes: two compact peers and a padding key that fills the rest.
std::string answer_of_size(size_t total) {
    // The padding's own length prefix counts towards the total, so the pad is searched for
    // downwards instead of computed. For 32,768 bytes the rest of the body takes 33 and the prefix
    // "32729:" takes 6, which leaves a pad of 32,729.
    const std::string peers = compact_peer(1, 1, 1, 1, 1001) + compact_peer(2, 2, 2, 2, 2002);
    for (size_t pad = total; pad > 0; --pad) {
        std::string body = "d7:padding" + bstr(std::string(pad, 'x')) + "5:peers" + bstr(peers) + "e";
        if (body.size() == total) return body;
    }
    // No pad gives this total. The caller has to check the size, as an empty body would otherwise
    // be served.
    return "";
}

// ---- what the engine hands back ----

RES_QUERY_REQUESTER g_asker[20];
// Requesters are told apart by address, and the log names them by their slot. Null and pointers
// from outside the array give -1, which is how a status without a current announce shows up.
int asker_index(const RES_QUERY_REQUESTER* r) {
    for (int i = 0; i < 20; ++i)
        if (r == &g_asker[i]) return i;
    return -1;
}

// The sink cancels this asker's announce at its first peer (-1: none).
int g_cancel_in_sink = -1;

// The sink for found peers. The address goes to inet_ntop as it comes, so it must be in network
// order, while the port is printed as a host number. The last argument must be the command of this
// same requester; if not, the line gets a suffix that makes the comparisons with expected peers
// fail.
int record_peer(RES_QUERY_REQUESTER* r, u32 address, u16 port, void* announce) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    const auto* cmd = static_cast<const BT_TRACKER_COMMAND*>(announce);
    CallbackLog::get().add(line_of("peer %d %s:%u%s", asker_index(r), text, port,
                                   cmd != nullptr && cmd->requester == r ? "" : " wrong-record"));
    // The peer is logged before the cancel, so the log holds the peer that caused it and would
    // also show any peer handed over afterwards.
    if (asker_index(r) == g_cancel_in_sink) res_query_cancel(r, HUB_KIND_BT_TRACKER);
    return 0;
}

// The tests wait for these lines. A cancelled announce must leave none, so the slot in the line
// tells which announces really ended.
int record_end(RES_QUERY_REQUESTER* r, i32 result) {
    CallbackLog::get().add(line_of("end %d %d", asker_index(r), result));
    return 0;
}

// After the announce of this asker ends, what the announcer holds at the loop's next step.
int g_status_after = -1;
// Runs as a timer callback on the engine, so it can read the announcer's status directly.
int log_status(MSG_INFO*, int, i16, u32, u32) {
    BT_TRACKER_STATUS s;
    bt_tracker_get_status(&s);
    CallbackLog::get().add(line_of("status current=%d pipe=%u", asker_index(s.current), s.has_pipe));
    return 0;
}
int record_end_then_status(RES_QUERY_REQUESTER* r, i32 result) {
    record_end(r, result);
    u32 id = 0;
    // The status is taken from a timer and not right here, because the announcer is still inside
    // its callback for the ended announce. By the time the timer fires it has been able to go on
    // to the next one.
    if (asker_index(r) == g_status_after) start_timer(log_status, 1, 0, 0, nullptr, &id);
    return 0;
}

// Searching backwards from position 0 can match only at the start of the line, which makes this a
// plain prefix test. The order of the log is kept.
std::vector<std::string> lines_of(const std::vector<std::string>& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : log)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}
std::vector<std::string> peers_of(const std::vector<std::string>& log, int asker) {
    std::vector<std::string> out;
    // The blank after the number matters: without it asker 1 would also collect the lines of
    // askers 10 to 19.
    const std::string prefix = "peer " + std::to_string(asker) + " ";
    for (const std::string& line : lines_of(log, prefix)) out.push_back(line.substr(prefix.size()));
    return out;
}

// ---- the engine ----

class BtTracker : public HubEngineTest {
protected:
    // The handler is unregistered by a direct call, without on_engine, once the base class has
    // torn down. The handler and the two globals outlive a test, so they are reset here to keep
    // them out of the next one.
    void TearDown() override {
        HubEngineTest::TearDown();
        res_query_register_add_bt_res_handler(nullptr);
        g_cancel_in_sink = -1;
        g_status_after = -1;
    }
    // Extra settings follow the port line, so each one needs to be a full "name=value" line. The
    // sink is registered after the start, on the engine thread.
    void start_engine(const std::string& extra = "") {
        start(hub_settings(nullptr, {}, closed_loopback_port(),
                           "ptl_setting.tcp_port=" + std::to_string(kPtlTcpPort) + "\n" + extra),
              true);
        on_engine([] { return res_query_register_add_bt_res_handler(record_peer); });
    }
    // The whole status is copied in one engine call, so its fields belong to the same moment.
    static BT_TRACKER_STATUS status() {
        BT_TRACKER_STATUS s;
        on_engine([&] {
            bt_tracker_get_status(&s);
            return 0;
        });
        return s;
    }
    // Waits for `count` log lines whose text starts with prefix; whenever the announcer waits for
    // nothing but its next tick, the engine clock is moved on to it.
    static std::vector<std::string> wait_for(const std::string& prefix, size_t count, int timeout_ms = 30000) {
        // Only the sleeps count towards the timeout, so the real wait can be longer. When it runs
        // out, the log is returned as it stands and the caller's own assertion shows what did
        // arrive.
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            std::vector<std::string> log = CallbackLog::get().lines();
            if (lines_of(log, prefix).size() >= count) return log;
            BT_TRACKER_STATUS s = status();
            // With an announce under way, a tick is due only once its outcome is set or its pipe
            // has failed. With none, a non-empty queue is enough. While an announce is still
            // running the clock is left alone, so test time does not jump ahead during a live
            // exchange.
            const bool tick_due = s.current != nullptr ? s.outcome != BT_TRACKER_RUNNING || s.pipe_failed != 0
                                                       : s.queued > 0;
            if (tick_due) TestClock::advance(BT_TRACKER_TICK_MS);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return CallbackLog::get().lines();
    }
};

// ---- opentracker ----

std::string percent_all(const u8* bytes, size_t count) {
    // Escapes every byte, plain letters too, which is valid in a URL and does not depend on the
    // engine's own escaping rules. The four characters of `part` hold the percent sign, two digits
    // and the terminator.
    std::string out;
    char part[4];
    for (size_t i = 0; i < count; ++i) {
        snprintf(part, sizeof part, "%%%02X", bytes[i]);
        out += part;
    }
    return out;
}

// Two clients meet at one real tracker: curl announces a seeder on port 51413, then the engine
// announces the same hash and must be handed that seeder.
TEST_F(BtTracker, OpentrackerHandsBackThePeerThatCurlAnnounced) {
    if (!OpenTracker::installed()) GTEST_SKIP() << "opentracker missing (scripts/install-deps)";
    OpenTracker tracker(to_hex(kInfoHash, sizeof kInfoHash));
    ASSERT_TRUE(tracker.ok());
    const std::string seeder = tracker.url("/announce") + "?info_hash=" + percent_all(kInfoHash, sizeof kInfoHash) +
                               "&peer_id=-CU0001-seederseeder&port=51413&uploaded=0&downloaded=0&left=0&compact=1"
                               "&event=started";
    // The seeder has to be registered before the engine asks, so anything but a 200 ends the test
    // here and is not mistaken for a fault in the engine's reading of the answer.
    ASSERT_EQ(run_command("curl -s -m 10 -o /dev/null -w '%{http_code}' '" + seeder + "'"), "200");

    start_engine();
    ASSERT_EQ(on_engine([&] {
                  return res_query_bt_tracker(&g_asker[0], record_end, tracker.url("/announce").c_str(), kInfoHash);
              }),
              SUCCESS);
    std::vector<std::string> log = wait_for("end ", 1);
    ASSERT_EQ(lines_of(log, "end "), std::vector<std::string>{"end 0 0"});
    std::vector<std::string> peers = peers_of(log, 0);
    // The tracker may list other peers as well, the engine's own announce among them, so the
    // seeder is searched for and the whole list is not compared.
    EXPECT_NE(std::find(peers.begin(), peers.end(), "127.0.0.1:51413"), peers.end()) << ::testing::PrintToString(log);
}

// ---- the stand-in's answers ----

TEST_F(BtTracker, AnswersAreReadWholeAndTheirPeersReachTheSink) {
    // Filled by many_dict_peers together with the answer, so the expected lines come from the same
    // loop as the body.
    std::vector<std::string> long_peers;
    const std::string long_answer = many_dict_peers(600, &long_peers);
    // The shortest of these dictionaries takes 61 bytes, so 600 of them come to more than 36,600,
    // past the 32,768 of two units.
    ASSERT_GT(long_answer.size(), 2u * 16384) << "spans more than two data units";
    // Ends exactly where the second unit does, the case in which a reader could wait for a further
    // unit that never comes or drop the last one.
    const std::string two_units = answer_of_size(2 * 16384);
    ASSERT_EQ(two_units.size(), 2u * 16384);
    const std::vector<std::string> padded_peers = {"1.1.1.1:1001", "2.2.2.2:2002"};
    // Only the first and the last entry may survive. The explicit length 12 keeps the NUL and the
    // text after it inside the string, which a plain literal would lose. Port 65616 keeps its low
    // 16 bits and becomes 80.
    const std::string dictionary_answer =
        answer_with("l" + dict_peer("192.168.1.9", 51413) + dict_peer("tracker.example.org", 1) + dict_peer("::1", 2) +
                    "i5e" + "d2:ip7:1.2.3.4e" + "d2:ip" + bstr(std::string("5.6.7.8\0junk", 12)) + "4:port" + bint(3) +
                    "e" + dict_peer("9.9.9.9", 65536 + 80) + "e");

    // A row's index is also its asker's slot and its place in the queue. `why` appears only in the
    // trace of a failed check.
    struct Row {
        const char* path;
        TrackerStandIn::Answer answer;
        int result;
        std::vector<std::string> peers;
        const char* why;
    };
    // An answer is given as body, status and a flag that leaves the length out, so {long_answer,
    // 200, true} ends only with the close. With the unreachable tracker the rows take 17 of the 20
    // asker slots, which leaves room for three more.
    const std::vector<Row> rows = {
        {"/compact12", {answer_with(bstr(compact_peer(1, 2, 3, 4, 258) + compact_peer(10, 0, 0, 255, 6881)))}, 0,
         {"1.2.3.4:258", "10.0.0.255:6881"}, "two compact peers, ports in network order"},
        {"/compact13", {answer_with(bstr(compact_peer(1, 2, 3, 4, 258) + compact_peer(10, 0, 0, 255, 6881) + "x"))},
         0, {}, "a length that is no multiple of 6 gives no peers, yet the answer counts"},
        {"/compact0", {answer_with("0:")}, 0, {}, "no peers at all"},
        {"/failure", {"d14:failure reason6:banned5:peers" + bstr(compact_peer(1, 2, 3, 4, 5)) + "e"}, -1, {},
         "a failure reason wins over the peers beside it"},
        {"/dictionary", {dictionary_answer}, 0, {"192.168.1.9:51413", "9.9.9.9:80"},
         "host names, IPv6 texts, non-dictionaries, a missing port and an ip with a NUL are skipped; the port "
         "keeps its low 16 bits"},
        {"/long", {long_answer}, 0, long_peers, "a body over several data units is read once whole"},
        {"/long-unbounded", {long_answer, 200, true}, 0, long_peers, "without a length the close ends the body"},
        {"/two-units", {two_units}, 0, padded_peers, "a body ending on a unit boundary ends at its length"},
        {"/two-units-unbounded", {two_units, 200, true}, 0, padded_peers, "... and at the close without one"},
        {"/not-bencode", {"<html><body>tracker</body></html>"}, -1, {}, "not bencode"},
        {"/no-peers", {"d8:intervali1800ee"}, -1, {}, "an answer without peers"},
        {"/peers-int", {answer_with("i3e")}, -1, {}, "peers neither a string nor a list"},
        {"/list-answer", {"l5:peerse"}, -1, {}, "an answer that is no dictionary"},
        {"/over-1mib", {answer_with(bstr(std::string(BT_TRACKER_ANSWER_MAX + 6, 'x')))}, -1, {},
         "an answer over 1 MiB is refused"},
        {"/server-error", {answer_with(bstr(compact_peer(1, 2, 3, 4, 5))), 500}, -1, {}, "a status other than 200"},
        {"/not-served", {}, -1, {}, "404"},
    };
    std::map<std::string, TrackerStandIn::Answer> table;
    for (const Row& row : rows)
        if (std::string(row.path) != "/not-served") table[row.path] = row.answer;
    TrackerStandIn tracker(table);
    ASSERT_TRUE(tracker.ok());
    // Nothing listens on this port, so the announce fails at connecting, before any HTTP is
    // exchanged.
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/announce";

    start_engine();
    // All at once: they run one after the other in their order.
    ASSERT_EQ(on_engine([&] {
                  // All announces are queued within one engine call, so the queue is complete
                  // before the first of them can start.
                  for (size_t i = 0; i < rows.size(); ++i) {
                      int ret = res_query_bt_tracker(&g_asker[i], record_end, tracker.url(rows[i].path).c_str(),
                                                     kInfoHash);
                      if (ret != SUCCESS) return ret;
                  }
                  return res_query_bt_tracker(&g_asker[rows.size()], record_end, unreachable.c_str(), kInfoHash);
              }),
              SUCCESS);
    // The announces run one after another, so the limit is twice the usual one.
    std::vector<std::string> log = wait_for("end ", rows.size() + 1, 60000);

    // Built in queue order and compared as a whole list, so a missing end, a second one or a
    // changed order all fail.
    std::vector<std::string> expected_ends;
    for (size_t i = 0; i < rows.size(); ++i)
        expected_ends.push_back("end " + std::to_string(i) + " " + std::to_string(rows[i].result));
    expected_ends.push_back("end " + std::to_string(rows.size()) + " -1");
    EXPECT_EQ(lines_of(log, "end "), expected_ends) << "every announce ends once, in queue order";
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(std::string(rows[i].path) + ": " + rows[i].why);
        EXPECT_EQ(peers_of(log, static_cast<int>(i)), rows[i].peers);
        // One request for each path, the failing ones included: an announce that fails is not
        // tried again.
        EXPECT_EQ(tracker.requests_to(rows[i].path).size(), 1u);
    }
    EXPECT_TRUE(peers_of(log, static_cast<int>(rows.size())).empty());
    // The suffix comes from record_peer when the record it was given did not belong to the asker.
    for (const std::string& line : lines_of(log, "peer ")) EXPECT_EQ(line.find("wrong-record"), std::string::npos);
    // Read after the last end line, when nothing should be left to run.
    BT_TRACKER_STATUS s = status();
    EXPECT_EQ(s.queued, 0u);
    EXPECT_EQ(s.current, nullptr);
    EXPECT_EQ(s.timer_armed, 0u) << "the timer stops once the queue is empty";
}

// ---- the request ----

TEST_F(BtTracker, TheRequestNamesTheTorrentTheBoxAndTheTrackerHost) {
    // An empty peer string is enough for the announce to succeed; this test looks only at what was
    // sent.
    const std::string answer = answer_with("0:");
    TrackerStandIn tracker({{"/announce", {answer}}, {"/announce.php", {answer}}});
    ASSERT_TRUE(tracker.ok());
    start_engine();
    // The second URL already has a query, so the engine must join its keys with '&' and not add
    // another '?'.
    ASSERT_EQ(on_engine([&] {
                  int ret = res_query_bt_tracker(&g_asker[0], record_end, tracker.url("/announce").c_str(), kInfoHash);
                  if (ret != SUCCESS) return ret;
                  return res_query_bt_tracker(&g_asker[1], record_end,
                                              tracker.url("/announce.php?passkey=s3cr3t").c_str(), kInfoHash);
              }),
              SUCCESS);
    std::vector<std::string> log = wait_for("end ", 2);
    ASSERT_EQ(lines_of(log, "end "), (std::vector<std::string>{"end 0 0", "end 1 0"}));

    std::vector<TrackerStandIn::Request> plain = tracker.requests_to("/announce");
    std::vector<TrackerStandIn::Request> keyed = tracker.requests_to("/announce.php");
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(keyed.size(), 1u);
    const TrackerStandIn::Request& r = plain[0];
    EXPECT_EQ(r.line.rfind("GET /announce?info_hash=", 0), 0u) << r.line;
    // The blank and "HTTP/1.0" are nine characters, so this checks the end of the request line and
    // with it that nothing follows the version.
    EXPECT_EQ(r.line.substr(r.line.size() - 9), " HTTP/1.0");

    std::vector<std::string> names;
    // The names are collected in the order of the request, so the comparison below also catches a
    // key that is added, repeated or moved.
    for (const auto& kv : r.keys()) names.push_back(kv.first);
    EXPECT_EQ(names, (std::vector<std::string>{"info_hash", "peer_id", "ip", "port", "uploaded", "downloaded", "left",
                                               "numwant", "key", "compact", "event"}));
    // The key's value is compared in its escaped form, so the upper-case digits and the escaped
    // '-', '.', '_' and '~' are checked too.
    EXPECT_EQ(r.key("info_hash"), kInfoHashEscaped);
    const std::string peer_id = r.key("peer_id");
    // The fixed start "-UT3000-" is 8 bytes with its dashes escaped, and 12 more follow, each as a
    // letter, a digit or an escape: the 20 bytes of a peer id.
    EXPECT_TRUE(std::regex_match(peer_id, std::regex("%2DUT3000%2D([A-Za-z0-9]|%[0-9A-F]{2}){12}"))) << peer_id;
    // The address depends on the machine the test runs on, so it only has to parse as IPv4.
    in_addr ip{};
    EXPECT_EQ(inet_pton(AF_INET, r.key("ip").c_str(), &ip), 1) << r.key("ip");
    EXPECT_EQ(r.key("port"), std::to_string(kPtlTcpPort)) << "the peer transport layer's TCP port";
    EXPECT_EQ(r.key("uploaded"), "0");
    EXPECT_EQ(r.key("downloaded"), "0");
    EXPECT_EQ(r.key("left"), "289742100");
    EXPECT_EQ(r.key("numwant"), "200");
    // The key is a number that may be negative, hence the optional minus sign.
    EXPECT_TRUE(std::regex_match(r.key("key"), std::regex("-?[0-9]+"))) << r.key("key");
    EXPECT_EQ(r.key("compact"), "1");
    EXPECT_EQ(r.key("event"), "started");

    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(tracker.port())) << "the port, as it is not 80";
    EXPECT_EQ(r.header("User-Agent"), "Bittorrent");
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_EQ(r.header("Connection"), "closed");
    EXPECT_FALSE(r.has_header("Accept-Encoding")) << "the body is read as it comes";

    const TrackerStandIn::Request& k = keyed[0];
    EXPECT_EQ(k.query.rfind("passkey=s3cr3t&info_hash=" + std::string(kInfoHashEscaped) + "&", 0), 0u)
        << "the tracker's own query stays first, the keys follow after '&': " << k.line;
    EXPECT_EQ(k.key("peer_id"), peer_id) << "one peer id for the whole process";
}

// The C library's generator starts every process from the same seed (srand(1)); two engine
// starts in fresh processes, played here by that seed before each start, announce different keys.
TEST_F(BtTracker, EveryStartAnnouncesItsOwnKey) {
    const std::string answer = answer_with("0:");
    TrackerStandIn tracker({{"/announce", {answer}}});
    ASSERT_TRUE(tracker.ok());
    for (int start = 0; start < 2; ++start) {
        // Without this the second start would go on with the first one's random sequence, and the
        // keys would differ even if the engine never seeded the generator itself.
        srand(1);
        start_engine();
        ASSERT_EQ(on_engine([&] {
                      return res_query_bt_tracker(&g_asker[0], record_end, tracker.url("/announce").c_str(), kInfoHash);
                  }),
                  SUCCESS);
        EXPECT_EQ(lines_of(wait_for("end ", 1), "end "), (std::vector<std::string>{"end 0 0"}));
        // Otherwise the second round's wait would find the first round's end line and return
        // before its own announce had gone out.
        CallbackLog::get().clear();
        // Each round needs a full stop and start, since the key under test is the one chosen at a
        // start.
        kx_uninit();
    }
    const std::vector<TrackerStandIn::Request> requests = tracker.requests_to("/announce");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].key("key"), requests[1].key("key"));
}

TEST_F(BtTracker, UrlsThatCannotGoOutFailTheirAnnounce) {
    // A direct call, as no engine is running yet to hand it to.
    EXPECT_EQ(res_query_bt_tracker(&g_asker[0], record_end, "http://127.0.0.1/announce", kInfoHash),
              ERR_INVALID_ARGUMENT)
        << "before the module's start";
    TrackerStandIn tracker({{"/fits", {answer_with("0:")}}});
    ASSERT_TRUE(tracker.ok());
    start_engine();

    const std::string base = tracker.url("");
    // The path is short enough to be taken as a URL, but the keys and headers that the engine adds
    // push the request over its limit. The row with 500 characters is the counterpart that still
    // fits.
    const std::string too_long_for_the_request = base + "/" + std::string(800, 'p');
    // The 2 taken off stands for the slash and the terminating NUL, so the URL has
    // BT_TRACKER_URL_SIZE - 1 characters, the most the size allows.
    const std::string longest_url = base + "/" + std::string(BT_TRACKER_URL_SIZE - 2 - base.size(), 'q');
    ASSERT_EQ(longest_url.size(), BT_TRACKER_URL_SIZE - 1u);
    struct Row {
        std::string url;
        int result;
        const char* why;
    };
    // These URLs are all accepted into the queue, and the failure arrives later through the end
    // callback. The good one comes last to show that the failures before it do not block the
    // queue.
    const std::vector<Row> rows = {
        {base + "/ann ounce", -1, "a blank would end the request target"},
        {base + "/a%0D%0AX-Injected:%201", HTTP_ERR_BAD_URL, "an escaped line break is refused with the URL"},
        {base + "/a\r\nX-Injected: 1", HTTP_ERR_BAD_URL, "a raw line break too"},
        {too_long_for_the_request, -1, "a request over 1024 bytes fails instead of going out cut"},
        {longest_url, -1, "the longest URL taken still cannot make a request"},
        {"ftp://127.0.0.1/announce", HTTP_ERR_BAD_URL, "not an HTTP URL"},
        {base + "/" + std::string(500, 'f'), -1, "a long path that fits goes out (and meets 404)"},
        {base + "/fits", 0, "the good one after them"},
    };
    // A refusal at the call itself would end the loop and fail this assertion, which sets these
    // rows apart from the ones refused at once further down.
    ASSERT_EQ(on_engine([&] {
                  for (size_t i = 0; i < rows.size(); ++i) {
                      int ret = res_query_bt_tracker(&g_asker[i], record_end, rows[i].url.c_str(), kInfoHash);
                      if (ret != SUCCESS) return ret;
                  }
                  return 0;
              }),
              SUCCESS);
    std::vector<std::string> log = wait_for("end ", rows.size());
    std::vector<std::string> ends = lines_of(log, "end ");
    ASSERT_EQ(ends.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(ends[i], "end " + std::to_string(i) + " " + std::to_string(rows[i].result)) << rows[i].why;
    std::vector<TrackerStandIn::Request> seen = tracker.requests();
    ASSERT_EQ(seen.size(), 2u) << "only the two requests that fit went out";
    EXPECT_EQ(seen[0].path, "/" + std::string(500, 'f'));
    EXPECT_EQ(seen[1].path, "/fits");

    // Refused at once: nothing queued, no callback.
    const std::string too_long_url = longest_url + "q";
    // Each refusal adds one, so 4 means that all were refused: no callback, no URL, no hash, and a
    // URL one character over the longest. Slot 9 is not used by the rows, so the check for its
    // existence below concerns these calls alone.
    EXPECT_EQ(on_engine([&] {
                  int refused = 0;
                  refused += res_query_bt_tracker(&g_asker[9], nullptr, base.c_str(), kInfoHash) == -1;
                  refused += res_query_bt_tracker(&g_asker[9], record_end, nullptr, kInfoHash) == -1;
                  refused += res_query_bt_tracker(&g_asker[9], record_end, base.c_str(), nullptr) == -1;
                  refused += res_query_bt_tracker(&g_asker[9], record_end, too_long_url.c_str(), kInfoHash) == -1;
                  return refused;
              }),
              4);
    EXPECT_EQ(status().queued, 0u);
    EXPECT_EQ(on_engine([] { return res_query_bt_tracker_exist(&g_asker[9]); }), 0);
}

TEST_F(BtTracker, AnHttpsTrackerIsAnnouncedToOverVerifiedTls) {
    TestCa ca;
    ASSERT_TRUE(ca.ok()) << ca.log();
    // Both certificates come from the same authority and differ in the name they are issued for,
    // so the second announce can fail only through the check of the host.
    TestCa::Pair good = ca.issue("tracker", "IP:127.0.0.1");
    TestCa::Pair other = ca.issue("other", "DNS:other.test");
    ASSERT_FALSE(good.certificate.empty() || other.certificate.empty()) << ca.log();
    const std::string announce = "location = /announce { default_type text/plain; return 200 '" +
                                 answer_with("l" + dict_peer("127.0.0.1", 51413) + "e") + "'; }\n";
    std::vector<NginxServer::Site> sites(2);
    sites[0].listen_options = sites[1].listen_options = "ssl";
    sites[0].directives = TestCa::nginx_directives(good) + announce;
    sites[1].directives = TestCa::nginx_directives(other) + announce;
    NginxServer nginx(sites);
    ASSERT_TRUE(nginx.ok()) << nginx.error_log();
    // The engine is told to accept the test's own authority; without it the first site would fail
    // as well and the two could not be told apart.
    start_engine("tls.ca_file=" + ca.ca_file() + "\ntls.ca_dir=\n");
    auto https = [&](size_t site) { return "https://127.0.0.1:" + std::to_string(nginx.port(site)) + "/announce"; };
    ASSERT_EQ(on_engine([&] {
                  int ret = res_query_bt_tracker(&g_asker[0], record_end, https(0).c_str(), kInfoHash);
                  if (ret != SUCCESS) return ret;
                  return res_query_bt_tracker(&g_asker[1], record_end, https(1).c_str(), kInfoHash);
              }),
              SUCCESS);
    std::vector<std::string> log = wait_for("end ", 2);
    // The order also shows that a failed TLS handshake ends its announce through the callback like
    // any other failure.
    EXPECT_EQ(lines_of(log, "end "), (std::vector<std::string>{"end 0 0", "end 1 -1"}));
    EXPECT_EQ(peers_of(log, 0), std::vector<std::string>{"127.0.0.1:51413"});
    auto served = nginx.requests_to(0);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].target.rfind("/announce?info_hash=", 0), 0u) << served[0].target;
    EXPECT_EQ(served[0].host, "127.0.0.1:" + std::to_string(nginx.port(0)));
    EXPECT_TRUE(nginx.requests_to(1).empty()) << "nothing goes to a tracker whose certificate is for another host";
}

// ---- the queue ----

TEST_F(BtTracker, CancelledAnnouncesGiveNoCallbackAndTheNextFollows) {
    TrackerStandIn tracker({{"/stall", {"", 200, false, true}},
                            {"/a", {answer_with(bstr(compact_peer(1, 1, 1, 1, 11)))}},
                            {"/b", {answer_with(bstr(compact_peer(2, 2, 2, 2, 22)))}}});
    ASSERT_TRUE(tracker.ok());
    start_engine();
    // Only the end of asker 1 triggers a status line, which is why exactly one is expected further
    // down.
    g_status_after = 1;
    ASSERT_EQ(on_engine([&] {
                  int ret = res_query_bt_tracker(&g_asker[0], record_end_then_status, tracker.url("/stall").c_str(),
                                                 kInfoHash);
                  ret |= res_query_bt_tracker(&g_asker[1], record_end_then_status, tracker.url("/a").c_str(), kInfoHash);
                  ret |= res_query_bt_tracker(&g_asker[2], record_end_then_status, tracker.url("/b").c_str(), kInfoHash);
                  // The same path as asker 1, so a count of one request to "/a" proves that this
                  // cancelled announce never went out.
                  ret |= res_query_bt_tracker(&g_asker[3], record_end_then_status, tracker.url("/a").c_str(), kInfoHash);
                  return ret;
              }),
              SUCCESS);
    EXPECT_TRUE(eventually([&] {
        // The clock moves only while no announce is current. Once the stalled one has started, the
        // loop just waits for its request to arrive.
        if (status().current == nullptr) TestClock::advance(BT_TRACKER_TICK_MS);
        return !tracker.requests_to("/stall").empty();
    })) << "the first announce starts on the first tick";
    // Each answer gets its own decimal digit, so one number tells all three apart: 1 * 100 + 1 *
    // 10 + 0 is 110.
    EXPECT_EQ(on_engine([] {
                  return res_query_bt_tracker_exist(&g_asker[0]) * 100 + res_query_bt_tracker_exist(&g_asker[2]) * 10 +
                         res_query_bt_tracker_exist(&g_asker[4]);
              }),
              110)
        << "the running one and a queued one exist, one never asked does not";

    BT_TRACKER_STATUS after_cancel{};
    // Both cancels and the status are done in one engine call, so no tick can start the next
    // announce in between.
    ASSERT_EQ(on_engine([&] {
                  res_query_cancel(&g_asker[3], HUB_KIND_BT_TRACKER);  // a queued one
                  int ret = res_query_cancel(&g_asker[0], HUB_KIND_BT_TRACKER);
                  bt_tracker_get_status(&after_cancel);
                  // Zero only if the cancel returned 0 and the cancelled announce no longer
                  // exists.
                  return ret * 10 + res_query_bt_tracker_exist(&g_asker[0]);
              }),
              0);
    EXPECT_EQ(after_cancel.current, nullptr);
    EXPECT_EQ(after_cancel.has_pipe, 0u) << "the running announce's pipe is closed at once";
    EXPECT_EQ(after_cancel.queued, 2u) << "the two others wait for the next tick";
    EXPECT_EQ(after_cancel.timer_armed, 1u);

    // Two ends are all that can come, as the two cancelled announces give none.
    std::vector<std::string> log = wait_for("end ", 2);
    EXPECT_EQ(lines_of(log, "end "), (std::vector<std::string>{"end 1 0", "end 2 0"}));
    EXPECT_EQ(peers_of(log, 1), std::vector<std::string>{"1.1.1.1:11"});
    EXPECT_EQ(peers_of(log, 2), std::vector<std::string>{"2.2.2.2:22"});
    EXPECT_TRUE(peers_of(log, 3).empty());
    EXPECT_EQ(lines_of(log, "status "), std::vector<std::string>{"status current=2 pipe=1"})
        << "the second of two queued announces starts as the first ends, not a tick later";
    EXPECT_EQ(tracker.requests_to("/a").size(), 1u) << "the cancelled queued one never went out";
    EXPECT_EQ(status().timer_armed, 0u);
}

// The announcer is still going through the peers of an answer when its sink cancels that very
// announce. It must hand over no further peer, give no end callback, and go on to the next in the
// queue.
TEST_F(BtTracker, TheSinkMayCancelTheAnnounceItIsGivenPeersOf) {
    TrackerStandIn tracker({{"/three", {answer_with(bstr(compact_peer(1, 1, 1, 1, 1) + compact_peer(2, 2, 2, 2, 2) +
                                                         compact_peer(3, 3, 3, 3, 3)))}},
                            {"/next", {answer_with(bstr(compact_peer(4, 4, 4, 4, 4)))}}});
    ASSERT_TRUE(tracker.ok());
    start_engine();
    // Asker 0 is cancelled from inside record_peer at its first peer, with two more left in the
    // same answer.
    g_cancel_in_sink = 0;
    ASSERT_EQ(on_engine([&] {
                  int ret = res_query_bt_tracker(&g_asker[0], record_end, tracker.url("/three").c_str(), kInfoHash);
                  return ret | res_query_bt_tracker(&g_asker[1], record_end, tracker.url("/next").c_str(), kInfoHash);
              }),
              SUCCESS);
    // One end line is enough to wait for: asker 1 runs after asker 0, so its end shows that the
    // cancelled announce is over too.
    std::vector<std::string> log = wait_for("end ", 1);
    EXPECT_EQ(lines_of(log, "end "), std::vector<std::string>{"end 1 0"});
    EXPECT_EQ(peers_of(log, 0), std::vector<std::string>{"1.1.1.1:1"}) << "no peer after the cancel";
    EXPECT_EQ(peers_of(log, 1), std::vector<std::string>{"4.4.4.4:4"});
}

// Tasks cancel their announces before they go, so what a stop finds is at most queued: freed
// without callback (the leak check of the sanitizer build sees the records).
TEST_F(BtTracker, TheEngineStopsWithAnnouncesQueued) {
    TrackerStandIn tracker({{"/never", {answer_with("0:")}}});
    ASSERT_TRUE(tracker.ok());
    start_engine();
    BT_TRACKER_STATUS queued{};
    // The status is read in the same engine call that queues the announces, before a tick can
    // start the first.
    ASSERT_EQ(on_engine([&] {
                  int ret = res_query_bt_tracker(&g_asker[0], record_end, tracker.url("/never").c_str(), kInfoHash);
                  ret |= res_query_bt_tracker(&g_asker[1], record_end, tracker.url("/never").c_str(), kInfoHash);
                  bt_tracker_get_status(&queued);
                  return ret;
              }),
              SUCCESS);
    EXPECT_EQ(queued.queued, 2u) << "the first starts only on the first tick, a second from now";
    EXPECT_EQ(queued.current, nullptr);
    // The test never moves the clock on, so the stop finds both announces still queued.
    kx_uninit();
    EXPECT_TRUE(lines_of(CallbackLog::get().lines(), "end ").empty()) << "the stop calls no callback";
    EXPECT_TRUE(tracker.requests().empty());
    // Started again so that status() has an engine to ask, and to show that nothing of the old
    // queue or its timer carries over.
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    BT_TRACKER_STATUS s = status();
    EXPECT_EQ(s.queued, 0u) << "a new start begins empty";
    EXPECT_EQ(s.timer_armed, 0u);
}

}  // namespace
}  // namespace kxm_test
