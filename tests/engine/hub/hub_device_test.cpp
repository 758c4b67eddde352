// test-labels: integration concurrency
// The hub device engine against hubsim, through the engine's start-up: command order and fresh
// connections, retries and failure forms, the start-up commands without requester, the
// 50-second rule under the engine's test clock, answers that are too long, split, padded, plain,
// badly filled or followed by surplus, cancellation during a receive, the eMule hub's raw
// requests, DPHub node devices, and a stop with commands in flight.
#include "engine/hub/hub_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/hub/hub_errors.h"
#include "hub_engine_env.h"

namespace {

using namespace kxm_test;

// One command to queue: kind picks the hub device and requester the slot whose address is passed
// as the caller's identity. The same slot number shows up as req= in the expected callback lines.
struct Cmd {
    u32 kind;
    u16 code;
    int requester;  // index into g_requesters, -1 for none
};

// What Scenarios does between queuing a row's commands and checking the end state. Each drive
// except kNone returns a text log that must equal the row's drive_log.
enum class Drive {
    kNone,
    kRetryClock,        // move the clock 5 s on whenever a device waits for its retry
    kCancelFirst,       // cancel requester 0 once hubsim has its request
    kFiftySecondRule,   // the 50-second rule around the running command, on the engine thread
};

// One scenario, filled positionally in rows(). A new field belongs at the end with a default
// value, as settings_first has, or every row must change.
struct Row {
    const char* name;
    std::vector<std::pair<u32, const char*>> scripts;  // kind, hubsim answers
    // Applies to devices whose port comes from the settings and to node devices, which get their
    // port when queue() creates them. Kinds used only by the start-up commands can be listed too.
    std::vector<u32> refused;                          // kinds pointed at a port nobody listens on
    // Counts the attempts after the first one: the default of 3 gives four connects before the
    // failure form, and 0 reports the first failure at once.
    int retry_times;                                   // -1 keeps the default (3)
    std::vector<Cmd> commands;
    Drive drive;
    std::vector<std::string> callbacks;                // expected, in order
    // The text is compared exactly, except for "retrying", which accepts any state text beginning
    // with "retry ".
    std::vector<std::pair<u32, std::string>> states;   // device views at the end; "idle" when absent
    // -1 skips the whole hubsim check, connections and received sequences alike, which suits
    // refused kinds that never reach hubsim. 0 is a real expectation: no connection may have been
    // made.
    int connections;                                   // hubsim connections of the first command's kind
    std::string drive_log;                             // what the drive saw
    std::string settings_first = "";                   // settings lines that win over the others
};

const std::string kOk = "result=0";

// In the eMule rows, length is 12 more than the number of body bytes: one byte gives 13, five give
// 17. That is why an announced length of 4294967290, which is 2^32 - 6, is a case of its own: with
// 12 added in 32 bits it becomes 6 and would slip under a plain size limit. Rows expecting a
// failure without retry keep the default retry count, so a wrongly started retry shows up as an
// extra connection or a device that is not idle.
std::vector<Row> rows() {
    return {
        {"three queued commands are answered in order, each on a connection of its own",
         {{5, R"([{"packet":"01"},{"packet":"02"},{"packet":"03"}])"}}, {}, -1,
         {{5, 0, 0}, {5, 0, 1}, {5, 0, 2}}, Drive::kNone,
         {"emule req=0 result=0 length=13 body=01", "emule req=1 result=0 length=13 body=02",
          "emule req=2 result=0 length=13 body=03"},
         {}, 3, ""},
        {"a server keeping the connection open still sees a new one per command",
         {{5, R"([{"packet":"0a","keep_open":true},{"packet":"0b","keep_open":true}])"}}, {}, -1,
         {{5, 0, 0}, {5, 0, 1}}, Drive::kNone,
         {"emule req=0 result=0 length=13 body=0a", "emule req=1 result=0 length=13 body=0b"}, {}, 2, ""},
        {"four refused connects, then the failure form",
         {}, {1}, -1, {{1, 59, 0}}, Drive::kRetryClock, {"peer req=0 result=-1 hub=0 value=0"}, {}, -1,
         "retry 1, retry 2, retry 3"},
        {"a dropped connection is retried, and the retry answered",
         {{5, R"([{"drop":true},{"packet":"05"}])"}}, {}, -1, {{5, 0, 0}}, Drive::kRetryClock,
         {"emule req=0 result=0 length=13 body=05"}, {}, 2, "retry 1"},
        // With no retries the first failure gives each kind's failure form.
        {"server hub by URL", {}, {0}, 0, {{0, 2021, 0}}, Drive::kNone, {"shub req=0 result=-1 word=2021"}, {}, -1, ""},
        {"server hub relations report the by-URL query", {}, {0}, 0, {{0, 2041, 0}}, Drive::kNone,
         {"shub req=0 result=-1 word=2001"}, {}, -1, ""},
        {"the enrol reports nothing", {}, {0}, 0, {{0, 1005, 0}}, Drive::kNone, {}, {}, -1, ""},
        {"partner CDN", {}, {2}, 0, {{2, 59, 1}}, Drive::kNone, {"peer req=1 result=-1 hub=0 value=0"}, {}, -1, ""},
        {"tracker hub", {}, {3}, 0, {{3, 22, 0}}, Drive::kNone, {"tracker req=0 result=-1 hub=0 value=0 cookie=0"},
         {}, -1, ""},
        {"BT hub", {}, {4}, 0, {{4, 4001, 0}}, Drive::kNone, {"bt req=0 result=8195"}, {}, -1, ""},
        {"eMule hub", {}, {5}, 0, {{5, 0, 0}}, Drive::kNone, {"emule req=0 result=-1 length=0 body= null"}, {}, -1,
         ""},
        {"CDN manager", {}, {9}, 0, {{9, 5001, 0}}, Drive::kNone,
         {"cdn req=0 result=8195 failed=255 done=1 address=null port=0"}, {}, -1, ""},
        {"VIP hub", {}, {10}, 0, {{10, 59, 0}}, Drive::kNone, {"peer req=0 result=-1 hub=0 value=0"}, {}, -1, ""},
        {"DPHub root", {}, {13}, 0, {{13, 21, 0}}, Drive::kNone, {"root result=-1 code=65535 value=0"}, {}, -1, ""},
        {"DPHub node", {}, {14}, 0, {{14, 71, 0}}, Drive::kNone,
         {"dphub req=0 result=-1 code=65535 count=0 more=0"}, {{14, "nodes 0"}}, -1, ""},
        {"eMule tracker hub", {}, {15}, 0, {{15, 161, 0}}, Drive::kNone,
         {"tracker req=0 result=-1 hub=0 value=0 cookie=0"}, {}, -1, ""},
        // The module start sends the config query and the enrol itself.
        // Retries come every 5 s of real time: "retrying" takes any count, so a slow machine passes.
        {"the config query is dropped at its first error, the enrol and the owner query are retried",
         {}, {0, 12, 13}, 1000, {{13, 21, -1}}, Drive::kNone, {},
         {{12, "idle"}, {0, "retrying"}, {13, "retrying"}}, -1, ""},
        {"the 50-second rule aborts a stuck peer-hub command",
         {{1, R"([{"silence":true}])"}}, {}, 0, {{1, 59, 0}}, Drive::kFiftySecondRule,
         {"peer req=0 result=-1 hub=0 value=0"}, {}, 1, "49 s running, clock back running, 51 s aborted"},
        {"an answer announcing more than 1 MiB", {{5, R"([{"packet":"aa","length":2000000}])"}}, {}, 0,
         {{5, 0, 0}}, Drive::kNone, {"emule req=0 result=-1 length=0 body= null"}, {}, 1, ""},
        {"a body length that wraps the total", {{5, R"([{"packet":"aa","length":4294967290}])"}}, {}, 0,
         {{5, 0, 0}}, Drive::kNone, {"emule req=0 result=-1 length=0 body= null"}, {}, 1, ""},
        {"an HTTP head over 8 KiB", {{5, R"([{"packet":"aa","head_pad":9000}])"}}, {}, 0, {{5, 0, 0}},
         Drive::kNone, {"emule req=0 result=-1 length=0 body= null"}, {}, 1, ""},
        {"an answer in 1-byte writes", {{5, R"([{"packet":"0102030405","write_size":1}])"}}, {}, -1, {{5, 0, 0}},
         Drive::kNone, {"emule req=0 result=0 length=17 body=0102030405"}, {}, 1, ""},
        {"surplus bytes are dropped with the connection",
         {{5, R"([{"packet":"01","surplus":"deadbeef"},{"packet":"02"}])"}}, {}, -1, {{5, 0, 0}, {5, 0, 1}},
         Drive::kNone, {"emule req=0 result=0 length=13 body=01", "emule req=1 result=0 length=13 body=02"}, {}, 2,
         ""},
        {"a plain answer is read as it is", {{5, R"([{"packet":"0102","plain":true}])"}}, {}, -1, {{5, 0, 0}},
         Drive::kNone, {"emule req=0 result=0 length=14 body=0102"}, {}, 1, ""},
        {"a bad fill fails the command without retry, and the next command goes on",
         {{5, R"([{"packet":"01","fill":17},{"packet":"02"}])"}}, {}, -1, {{5, 0, 0}, {5, 0, 1}}, Drive::kNone,
         {"emule req=0 result=-1 length=0 body= null", "emule req=1 result=0 length=13 body=02"}, {}, 2, ""},
        {"a bare head without a body fails the command without retry",
         {{1, R"([{"packet":"","plain":true}])"}}, {}, -1, {{1, 59, 0}}, Drive::kNone, {"peer req=0 result=-1 hub=0 value=0"}, {},
         1, ""},
        {"a non-200 status with a well-formed packet is read", {{5, R"([{"packet":"07","status":500}])"}}, {}, -1,
         {{5, 0, 0}}, Drive::kNone, {"emule req=0 result=0 length=13 body=07"}, {}, 1, ""},
        {"cancel during the receive: the exchange ends unheard, the next command runs",
         {{5, R"([{"packet":"0a","delay":0.4},{"packet":"0b"}])"}}, {}, -1, {{5, 0, 0}, {5, 0, 1}},
         Drive::kCancelFirst, {"emule req=1 result=0 length=13 body=0b"}, {}, 2, "cancel 0"},
        {"a connect that cannot even be posted fails like a refused one, never inside the commit",
         {}, {}, 0, {{1, 59, 0}}, Drive::kNone, {"peer req=0 result=-1 hub=0 value=0"}, {}, 0, "",
         "res_query_setting.phub_addr=x\n"},
        {"answers of an unknown code, or of another command's code, fail their commands",
         {{1, R"([{"code":61,"result":0},{"code":236,"result":0}])"}}, {}, -1, {{1, 59, 0}, {1, 59, 1}},
         Drive::kNone, {"peer req=0 result=-1 hub=0 value=0", "peer req=1 result=-1 hub=0 value=0"}, {}, 2, ""},
    };
}

// Fixture for all the tests here. The helpers touch devices inside on_engine() and hand results
// back through locals captured by reference, which relies on on_engine() returning only after the
// lambda has run.
class HubDevice : public HubSimTest {
protected:
    void SetUp() override {
        HubSimTest::SetUp();
        // Chosen once per test and reused by every row, both in the settings and for node devices.
        closed_ = closed_loopback_port();
    }

    // Queues one command on the engine thread as its caller would.
    void commit(const Cmd& c, u32 seq, bool refused) {
        // A null requester stands for a command nobody waits for, such as the DPHub owner query
        // with requester -1.
        RES_QUERY_REQUESTER* r = c.requester >= 0 ? &g_requesters[c.requester] : nullptr;
        on_engine([&] {
            // Counted in the same engine-thread call as queue(), so the comparison covers just
            // that call. A failure reported from inside the commit would reach a caller that has
            // not yet finished queuing, so even a connect that fails immediately must be reported
            // later.
            const size_t before = CallbackLog::get().lines().size();
            queue(c, seq, refused, r);
            EXPECT_EQ(CallbackLog::get().lines().size(), before) << "no callback inside the call that queues";
            return 0;
        });
    }
    // Engine thread.
    void queue(const Cmd& c, u32 seq, bool refused, RES_QUERY_REQUESTER* r) {
        // The CDN manager takes a ready HTTP GET instead of a packet from make_request(). The text
        // is copied to a yb_malloc block because the commit takes the buffer over, and nothing
        // here frees it. sizeof(get) - 1 leaves out the closing NUL, which must not go on the
        // wire.
        if (c.kind == HUB_KIND_CDN_MANAGER) {
            const char get[] = "GET /getCdnresource_common?ver=2000&gcid=00 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            void* block = nullptr;
            yb_malloc(sizeof(get) - 1, &block);
            memcpy(block, get, sizeof(get) - 1);
            EXPECT_EQ(res_query_commit_cmd(res_query_get_device(c.kind), c.code, static_cast<u8*>(block),
                                           sizeof(get) - 1, callback_of(c.kind), r, seq, 0, 0),
                      SUCCESS);
            return;
        }
        // Node devices are not looked up by kind: each command gets a new one, made for a given
        // host and port. The settings therefore cannot redirect them, and this is the one branch
        // where refused matters. The request is built with the same host and port as the device.
        if (c.kind == HUB_KIND_DPHUB_NODE) {
            const u16 port = refused ? closed_ : sim_->port(c.kind);
            HUB_DEVICE* node = nullptr;
            EXPECT_EQ(res_query_create_node_device("127.0.0.1", port, &node), SUCCESS);
            HUB_REQUEST request = make_request(c.kind, c.code, seq, {1, 2, 3}, "127.0.0.1", port);
            EXPECT_EQ(res_query_commit_cmd(node, c.code, request.buffer, request.length, callback_of(c.kind), r,
                                           seq, 0, 0),
                      SUCCESS);
            return;
        }
        HUB_REQUEST request = make_request(c.kind, c.code, seq, {1, 2, 3});
        // eMule requests go through their own entry point, which has no command code and takes the
        // address of the buffer pointer. On success it sets the pointer to null, so the caller can
        // tell that the buffer is no longer its own.
        if (c.kind == HUB_KIND_EMULE_HUB) {
            u8* buffer = request.buffer;
            EXPECT_EQ(res_query_commit_request(HUB_KIND_EMULE_HUB, seq, &buffer, request.length,
                                               emule_hub_callback, r),
                      SUCCESS);
            EXPECT_EQ(buffer, nullptr) << "the request is taken";
            return;
        }
        EXPECT_EQ(res_query_commit_cmd(res_query_get_device(c.kind), c.code, request.buffer, request.length,
                                       callback_of(c.kind), r, seq, 0, 0),
                  SUCCESS);
    }

    // Reads the state in the form that Row::states uses. There is no fixed device to view for
    // DPHub nodes, so their number stands in for the state, and "nodes 0" means that all have
    // ended.
    std::string state_of(u32 kind) {
        if (kind == HUB_KIND_DPHUB_NODE) {
            // Starts at a value no row expects, so a count that was never filled in cannot pass
            // for 0.
            u32 count = 99;
            on_engine([&] {
                count = res_query_node_device_count();
                return 0;
            });
            return "nodes " + std::to_string(count);
        }
        return view(kind).text();
    }

    // Walks the commands through their retries without real waiting and logs the state text of
    // each wait, such as "retry 1, retry 2, retry 3" for four refused connects. The outer result
    // is not checked here: after a timeout, the log, state and callback comparisons in Scenarios
    // show what is missing.
    std::string drive_retries(const Row& row) {
        std::string log;
        eventually(
            [&] {
                for (const Cmd& c : row.commands) {
                    DeviceView v = view(c.kind);
                    // Only a device between two attempts counts: timer armed, no command running,
                    // old socket closed. Moving the clock earlier could hit an attempt that is
                    // still being wound up.
                    if (v.retry_armed && !v.current && !v.socket_open) {
                        const std::string waiting = v.text();
                        log += std::string(log.empty() ? "" : ", ") + waiting;
                        TestClock::advance(HUB_RETRY_INTERVAL_MS);
                        // Waits until the device has left this retry state. Without it the next
                        // poll could see the same wait again, log it twice and move the clock a
                        // second time.
                        eventually([&] { return view(c.kind).text() != waiting; }, 5000);
                    }
                }
                // The callback count alone is not enough, since the device may still be closing up
                // after its last callback.
                return CallbackLog::get().lines().size() >= row.callbacks.size() && view(row.commands[0].kind).idle();
            },
            15000);
        return log;
    }

    // Checks the limit from both sides and with a clock that jumps back. Measured from the first
    // reading, the clock stands at 49 s, then 49 - 100 = -51 s, then -51 + 102 = 51 s.
    std::string drive_fifty_seconds(u32 kind) {
        // The command must be on the wire before the clock moves, so that the rule meets a command
        // stuck waiting for its answer and not one still connecting.
        EXPECT_TRUE(sim_->wait("request", static_cast<int>(kind), 1));
        std::string log;
        // All three steps run in one engine-thread call, so no socket event or timer is handled on
        // that thread between a clock change and the reading of timed_out.
        on_engine([&] {
            auto step = [&](const char* when) {
                // Runs the check directly instead of waiting for the engine to do so, then reads
                // the flag at once, before the abort is carried through and the command reported
                // as failed.
                res_query_update_hub();
                const HUB_DEVICE* device = res_query_get_device(kind);
                log += std::string(log.empty() ? "" : ", ") + when + (device->timed_out ? " aborted" : " running");
            };
            TestClock::advance(49000);
            step("49 s");
            // A backward jump must not abort: if the elapsed time were taken as an unsigned
            // difference, it would wrap to a huge value and look like far more than 50 s.
            TestClock::rewind(100000);
            step("clock back");
            TestClock::advance(102000);
            step("51 s");
            return 0;
        });
        return log;
    }

    u16 closed_ = 0;
};

// Runs each row with an engine of its own: script hubsim, start, queue, drive, then check states,
// callbacks and hubsim's records in that order. The scripts must be set before start(), since the
// start sends commands by itself.
TEST_F(HubDevice, Scenarios) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(sim_->clear());
        CallbackLog::get().clear();
        for (const auto& script : row.scripts) ASSERT_TRUE(sim_->script(script.first, script.second));
        std::string extra;
        // Below 0 no line is written, which leaves the engine's default in force. 0 is written,
        // because it means no retries.
        if (row.retry_times >= 0) extra = "res_query_setting.cmd_retry_times=" + std::to_string(row.retry_times) + "\n";
        start(hub_settings(sim_, row.refused, closed_, extra, row.settings_first));

        std::vector<u32> seqs;
        for (size_t i = 0; i < row.commands.size(); ++i) {
            const Cmd& c = row.commands[i];
            bool refused = false;
            for (u32 k : row.refused) refused = refused || k == c.kind;
            // Sequences run 1000, 1001 and so on in commit order, which lets the requests hubsim
            // records be matched to the row's commands further down.
            seqs.push_back(1000 + static_cast<u32>(i));
            commit(c, seqs.back(), refused);
        }

        std::string drive_log;
        switch (row.drive) {
        case Drive::kNone: break;
        case Drive::kRetryClock: drive_log = drive_retries(row); break;
        case Drive::kCancelFirst:
            // Cancelling before the request has arrived would test a different case. The script's
            // 0.4 s delay keeps the answer away long enough for the cancel to fall into the
            // receive.
            EXPECT_TRUE(sim_->wait("request", static_cast<int>(row.commands[0].kind), 1));
            on_engine([&] {
                drive_log = "cancel " + std::to_string(res_query_cancel(&g_requesters[0], row.commands[0].kind));
                return 0;
            });
            break;
        case Drive::kFiftySecondRule: drive_log = drive_fifty_seconds(row.commands[0].kind); break;
        }
        EXPECT_EQ(drive_log, row.drive_log);

        // Settled: every device named is where the row expects it (idle unless it says otherwise).
        std::vector<u32> kinds;
        for (const Cmd& c : row.commands) kinds.push_back(c.kind);
        for (const auto& s : row.states) kinds.push_back(s.first);
        // A kind can appear more than once, through several commands or through states as well. It
        // is then simply checked again with the same expectation.
        for (u32 kind : kinds) {
            std::string want = kind == HUB_KIND_DPHUB_NODE ? "nodes 0" : "idle";
            for (const auto& s : row.states)
                if (s.first == kind) want = s.second;
            // rfind with position 0 is a starts-with test, so "retry 1" and "retry 12" both
            // satisfy "retrying".
            const auto reached = [&] {
                const std::string now = state_of(kind);
                return want == "retrying" ? now.rfind("retry ", 0) == 0 : now == want;
            };
            // On a failure the message reads the state afresh, so it may show a later state than
            // the one that was last compared.
            EXPECT_TRUE(eventually(reached)) << kind << ": " << state_of(kind);
        }
        // Compares the whole list, so a missing, surplus or reordered callback fails the row, as
        // does a callback to a cancelled requester.
        EXPECT_EQ(CallbackLog::get().wait(row.callbacks.size(), 2000), row.callbacks);

        if (row.connections >= 0) {
            const int kind = static_cast<int>(row.commands[0].kind);
            // Waits for the expected number of closes first, so the connections are finished
            // before they are counted. The exact count then catches an additional connect, for
            // example from an unwanted retry.
            EXPECT_TRUE(sim_->wait("close", kind, row.connections));
            EXPECT_EQ(sim_->records("connect", kind).size(), static_cast<size_t>(row.connections));
            // What the server received, in the order committed.
            std::vector<u32> received;
            for (const JsonValue& r : sim_->records("request", kind)) {
                received.push_back(static_cast<u32>(json_int(r.get(), "seq")));
                EXPECT_EQ(json_text(r.get(), "error"), "") << "hubsim deciphered every request";
                // Every request must ask for the connection to be closed, in line with the rule of
                // one connection per command. Missing headers yield an empty text and fail as
                // well.
                EXPECT_EQ(json_field(r.get(), "headers") != nullptr
                              ? json_text(json_field(r.get(), "headers"), "Connection")
                              : "",
                          "Close");
            }
            // A retried command goes out again with its own sequence.
            received.erase(std::unique(received.begin(), received.end()), received.end());
            // std::unique drops only neighbouring repeats. 1000, 1000, 1001 becomes 1000, 1001 and
            // passes, while 1000, 1001, 1000 stays as it is and fails, because a retry must go out
            // before the next command.
            std::vector<u32> expected;
            // Where no connection is expected nothing can have been received, so the expected list
            // stays empty although commands were queued.
            for (size_t i = 0; i < row.commands.size() && row.connections > 0; ++i)
                if (row.commands[i].kind == static_cast<u32>(kind)) expected.push_back(seqs[i]);
            EXPECT_EQ(received, expected);
        }
        // The engine is stopped inside the loop because the next row calls start() again with
        // other settings.
        EXPECT_EQ(kx_uninit(), SUCCESS);
        tm_set_module_table_for_test(nullptr, 0);
    }
}

// The node device of a requester that is cancelled while it waits for its retry ends at once.
TEST_F(HubDevice, CancelledNodeDeviceEnds) {
    // No kind is refused and the retry count is left alone: the closed port is given to the node
    // device directly, and the default retries are what make it wait instead of failing at once.
    start(hub_settings(sim_, {}, closed_));
    HUB_DEVICE* node = nullptr;
    on_engine([&] {
        EXPECT_EQ(res_query_create_node_device("127.0.0.1", closed_, &node), SUCCESS);
        HUB_REQUEST request = make_request(HUB_KIND_DPHUB_NODE, 71, 7, {}, "127.0.0.1", closed_);
        return res_query_commit_cmd(node, 71, request.buffer, request.length, callback_of(HUB_KIND_DPHUB_NODE),
                                    &g_requesters[2], 7, 0, 0);
    });
    // Its only command met the refused connect and waits for the retry (the device lives as long).
    EXPECT_TRUE(eventually([&] {
        // The device is freed together with its last command, so node may dangle. It is looked at
        // only while the count is 1, and both happen in the same engine-thread call so that it
        // cannot vanish in between.
        std::string state;
        on_engine([&] {
            state = res_query_node_device_count() == 1 ? view_of(node).text() : "gone";
            return 0;
        });
        return state == "retry 1";
    }));
    // Both start at values the checks below reject, so they must really be set on the engine
    // thread.
    int cancelled = -9;
    u32 left = 99;
    // The count is read in the same call as the cancel, which proves that the device is gone when
    // res_query_cancel() returns and not at some later event.
    on_engine([&] {
        cancelled = res_query_cancel(&g_requesters[2], HUB_KIND_DPHUB_NODE);
        left = res_query_node_device_count();
        return 0;
    });
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(left, 0u);
    // Moves past the moment the retry was due and gives the engine thread 100 ms of real time. A
    // timer left behind by the cancel would fire now, on a freed device or with a callback.
    TestClock::advance(HUB_RETRY_INTERVAL_MS);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(CallbackLog::get().lines().empty());
}

// A stop while commands are connecting, sending or receiving, or waiting for a retry, frees
// everything (the ASan run checks the memory, the fixture the descriptors).
TEST_F(HubDevice, StopWithCommandsInFlight) {
    // Silence keeps the first peer-hub command receiving, so the second one queued below is still
    // waiting in line at the stop.
    ASSERT_TRUE(sim_->script(HUB_KIND_PHUB, R"([{"silence":true}])"));
    // Still trickling in at the stop: a long head in 1-byte writes.
    ASSERT_TRUE(sim_->script(HUB_KIND_TRACKER, R"([{"packet":"00","write_size":1,"delay":0.2,"head_pad":4000}])"));
    // Scripted before start() because the start sends a config query of its own, which must not be
    // answered either.
    ASSERT_TRUE(sim_->script(HUB_KIND_CONFIG_HUB, R"([{"silence":true}])"));
    ASSERT_TRUE(sim_->script(HUB_KIND_DPHUB_NODE, R"([{"silence":true}])"));
    // The VIP hub is pointed at the closed port here. The refused flag passed to its commit below
    // has no effect, as queue() reads it only for node devices.
    start(hub_settings(sim_, {HUB_KIND_VIP_HUB}, closed_));
    commit({HUB_KIND_PHUB, 59, 0}, 1, false);
    commit({HUB_KIND_PHUB, 59, 1}, 2, false);
    commit({HUB_KIND_TRACKER, 22, 0}, 3, false);
    commit({HUB_KIND_VIP_HUB, 59, 0}, 4, true);
    commit({HUB_KIND_DPHUB_NODE, 71, 0}, 5, false);
    commit({HUB_KIND_CONFIG_HUB, 148, -1}, 6, false);
    // These waits make sure that at least three exchanges have got past sending. The VIP and node
    // commands are not waited for, so the stop may meet them at any stage.
    ASSERT_TRUE(sim_->wait("request", HUB_KIND_CONFIG_HUB, 1));
    ASSERT_TRUE(sim_->wait("request", HUB_KIND_PHUB, 1));
    ASSERT_TRUE(sim_->wait("request", HUB_KIND_TRACKER, 1));
    EXPECT_EQ(kx_uninit(), SUCCESS);
    // Checked after the stop: messages still posted for the aborted sockets and timers must have
    // been used up or freed by then.
    EXPECT_EQ(asyn_frame_live_message_count(), 0u);
    EXPECT_TRUE(CallbackLog::get().lines().empty()) << "a stop calls nobody back";
    ASSERT_TRUE(sim_->release());
}

// Calls turned down for bad arguments must leave buffer and pointer untouched. The same buffer is
// offered twice and then freed here, which works only if neither call took it over.
TEST_F(HubDevice, RefusedCallsKeepWhatTheyWereGiven) {
    start(hub_settings(sim_, {}, closed_));
    on_engine([&] {
        HUB_REQUEST request = make_request(HUB_KIND_EMULE_HUB, 0, 1, {});
        u8* buffer = request.buffer;
        // The arguments are otherwise usable, so the kind is what is refused: this entry point
        // does not accept the peer hub.
        EXPECT_EQ(res_query_commit_request(HUB_KIND_PHUB, 1, &buffer, request.length, emule_hub_callback,
                                           &g_requesters[0]),
                  RES_QUERY_ERR_BAD_PARAM);
        EXPECT_EQ(res_query_commit_request(HUB_KIND_EMULE_HUB, 1, &buffer, request.length, nullptr, &g_requesters[0]),
                  RES_QUERY_ERR_BAD_PARAM);
        EXPECT_EQ(buffer, request.buffer) << "a refused request stays the caller's";
        hub_request_free(&request);
        // Nothing queued: the kinds with devices find nothing, the others have nothing to cancel.
        for (u32 kind : {0u, 1u, 2u, 3u, 4u, 5u, 9u, 10u, 15u})
            EXPECT_EQ(res_query_cancel(&g_requesters[0], kind), -1) << kind;
        // For these kinds 0 does not tell whether anything was cancelled. Kind 14 gives 0 here
        // with no node device present, and also in CancelledNodeDeviceEnds, where a command was
        // waiting.
        for (u32 kind : {6u, 7u, 8u, 11u, 12u, 13u, 14u, 99u})
            EXPECT_EQ(res_query_cancel(&g_requesters[0], kind), 0) << kind;
        // A null device is reported as an error and not dereferenced. No buffer is passed, so
        // there is nothing to free afterwards.
        EXPECT_EQ(res_query_commit_cmd(nullptr, 1, nullptr, 0, nullptr, nullptr, 0, 0, 0), ERR_INVALID_ARGUMENT);
        return 0;
    });
}

}  // namespace
