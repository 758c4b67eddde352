// test-labels: integration concurrency
// The reporter devices against hubsim's report mode, through the engine's own start-up: commit
// order and a fresh connection per command, the request head, retries counted as attempts under
// the engine's test clock, answers split, padded to the size limit or past it, of version 60 with
// a reserve block, of unknown codes or followed by surplus, the resource-centre owner's notices,
// and a stop with commands in flight.
#include "engine/hub/reporter_device.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/hub/reporter_errors.h"
#include "reporter_env.h"

namespace {

using namespace kxm_test;

// A request of `kind` with command `code` as the report builders frame it: kinds 1-4 in the
// version-54 family {u32 0, u16 0, u16 code}, the peer hub {u8 code}, kind 6 a 28-byte head with
// `extra` as its fields. Engine thread.
int commit_report(u32 kind, u32 code, const std::vector<u8>& extra = {}) {
    HUB_REQUEST request;
    u32 seq = 0;
    int ret = 0;
    if (kind == REPORTER_KIND_EMBED_HUB) {
        seq = reporter_next_seq();
        ret = emb_report_request_begin(code, seq, static_cast<u32>(extra.size()), &request);
    } else if (kind == REPORTER_KIND_PHUB) {
        seq = reporter_next_rc_seq();
        ret = reporter_request_begin(kind, 54, seq, 1 + static_cast<u32>(extra.size()), &request);
        if (ret == SUCCESS) yb_set_int8(&request.body, &request.remaining, static_cast<char>(code));
    } else {
        seq = reporter_next_seq();
        ret = reporter_request_begin(kind, 54, seq, 8 + static_cast<u32>(extra.size()), &request);
        if (ret == SUCCESS) {
            yb_set_int32_to_lt(&request.body, &request.remaining, 0);
            yb_set_int16_to_lt(&request.body, &request.remaining, 0);
            yb_set_int16_to_lt(&request.body, &request.remaining, static_cast<i16>(code));
        }
    }
    if (ret != SUCCESS) return ret;
    if (!extra.empty()) yb_set_bytes(&request.body, &request.remaining, extra.data(), static_cast<u32>(extra.size()));
    ret = kind == REPORTER_KIND_EMBED_HUB ? emb_report_request_finish(&request) : reporter_request_finish(&request);
    if (ret != SUCCESS) return ret;
    ret = reporter_commit_cmd(reporter_get_device(kind), code, request.buffer, request.length, nullptr, seq);
    if (ret != SUCCESS) hub_request_free(&request);
    return ret;
}

// The 5000 ms of a retry also bring the first online-state report, which the embedded device then
// sends after the command: how the command ended is seen in its two attempts instead.
constexpr int kOnlineReportAfter = -100000;

struct Row {
    const char* name;
    u32 kind;
    const char* script;               // hubsim answers for the kind, in order
    std::vector<u32> codes;           // committed back to back
    int retry_times;                  // -1 keeps the default (2 attempts)
    bool refused;                     // the kind points at a port nobody listens on
    std::vector<u32> sent;            // commands hubsim received, in order
    std::vector<std::string> notices; // what the resource-centre owner heard, in order
    int last_end;                     // how the last command ended
    int connections;                  // hubsim connections of the kind; -1 not checked
    std::string retries;              // the retries the test clock had to let go
};

std::vector<Row> rows() {
    return {
        {"two commands go in commit order, each on a connection of its own", 5, R"([{},{"code":54,"result":2}])",
         {51, 53}, -1, false, {51, 53},
         {"rc answer=52 success=1 value=0", "rc answer=54 success=0 value=0"}, 0, 2, ""},
        {"the owner gets the answer's result and value", 5, R"([{"code":52,"result":0,"value":42}])", {51},
         -1, false, {51}, {"rc answer=52 success=1 value=42"}, 0, 1, ""},
        {"a status other than 200: one retry 5000 ms later, then dropped with 16401 and one notice", 5,
         R"([{"status":500},{"status":500}])", {51}, -1, false, {51, 51}, {"rc failed cmd=51 error=16401"},
         REPORTER_ERR_RETRIES_SPENT, 2, "retry 1"},
        {"a retried command that is then answered sends no failure notice", 5, R"([{"drop":true},{}])", {55}, -1,
         false, {55, 55}, {"rc answer=56 success=1 value=0"}, 0, 2, "retry 1"},
        {"a retried command goes behind the commands queued meanwhile", 5, R"([{"drop":true},{},{}])", {51, 53},
         -1, false, {51, 53, 51}, {"rc answer=54 success=1 value=0", "rc answer=52 success=1 value=0"}, 0, 3,
         "retry 1"},
        {"one attempt allowed: a refused connect drops the command at once", 5, "[]", {57}, 1, true, {},
         {"rc failed cmd=57 error=16401"}, REPORTER_ERR_RETRIES_SPENT, 0, ""},
        {"refused connects use up the two attempts", 5, "[]", {57}, -1, true, {}, {"rc failed cmd=57 error=16401"},
         REPORTER_ERR_RETRIES_SPENT, 0, "retry 1"},
        {"an answer written a byte at a time, blank line split across chunks", 5, R"([{"write_size":1}])", {53},
         -1, false, {53}, {"rc answer=54 success=1 value=0"}, 0, 1, ""},
        {"bytes after the answer are dropped with the connection", 5,
         R"([{"surplus":"deadbeefdeadbeef"},{"surplus":"00"}])", {51, 53}, -1, false, {51, 53},
         {"rc answer=52 success=1 value=0", "rc answer=54 success=1 value=0"}, 0, 2, ""},
        {"an unknown answer code ends the command with 16390, without retry", 5, R"([{"code":99}])", {51}, -1,
         false, {51}, {"rc failed cmd=51 error=16390"}, REPORTER_ERR_UNKNOWN_ANSWER, 1, ""},
        {"an answer that does not decipher ends the command, without retry", 5, R"([{"fill":17}])", {51}, -1,
         false, {51}, {"rc failed cmd=51 error=-1"}, -1, 1, ""},
        {"an answer of 2048 bytes in all is read", 6, R"([{"total":2048}])", {3101}, -1, false, {3101}, {}, 0, 1,
         ""},
        {"an answer of 2049 bytes in all is a network error", 6, R"([{"total":2049},{"total":2049}])", {3101}, -1,
         false, {3101, 3101}, {}, kOnlineReportAfter, -1, "retry 1"},
        {"a body length near 2^32 does not wrap below the limit", 6,
         R"([{"length":4294967290},{"length":4294967290}])", {3101}, -1, false, {3101, 3101}, {}, kOnlineReportAfter,
         -1, "retry 1"},
        {"a version-60 answer has its code after an 8-byte reserve block", 2,
         R"([{"version":60,"reserve":"0a0b0c0d0e0f1011"}])", {3009}, -1, false, {3009}, {}, 0, 1, ""},
        {"a version-59 answer has its code at byte 18", 3, R"([{"version":59}])", {4007}, -1, false, {4007}, {}, 0,
         1, ""},
        {"a version-60 answer whose reserve runs past the packet is refused", 1,
         R"([{"version":60,"packet":"00000000000010000000"}])", {2005}, -1, false, {2005}, {},
         REPORTER_ERR_UNKNOWN_ANSWER, 1, ""},
    };
}

class ReporterDevice : public ReporterSimTest {};

std::vector<u32> commands_of(const std::vector<JsonValue>& records) {
    std::vector<u32> codes;
    for (const JsonValue& r : records) codes.push_back(static_cast<u32>(json_int(r.get(), "command")));
    return codes;
}

TEST_F(ReporterDevice, Scenarios) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(sim_->clear());
        CallbackLog::get().clear();
        const std::string extra =
            row.retry_times >= 0 ? "reporter_setting.cmd_retry_times=" + std::to_string(row.retry_times) + "\n" : "";
        std::vector<u32> refused;
        if (row.refused) refused.push_back(row.kind);
        start_engine(reporter_settings(sim_, refused, closed_loopback_port(), extra));
        ASSERT_TRUE(sim_->script(row.kind, row.script));

        on_engine([&] {
            for (u32 code : row.codes) EXPECT_EQ(commit_report(row.kind, code), SUCCESS);
            return 0;
        });
        // Let the retries go, one test-clock step at a time; none goes before its 5000 ms.
        std::string retries;
        int waits = 0;
        const auto sent = [&] { return commands_of(requests(sim_, row.kind, row.codes[0] == 3101 ? 3101 : 0)); };
        const auto done = [&] {
            return reporter_view(row.kind).idle() && sent().size() >= row.sent.size() &&
                   CallbackLog::get().lines().size() >= row.notices.size();
        };
        for (int step = 0; step < 10 && !done(); ++step) {
            eventually([&] { return done() || reporter_view(row.kind).retry_armed; }, 5000);
            const ReporterView v = reporter_view(row.kind);
            if (!v.retry_armed) continue;
            const size_t before = sent().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(sent().size(), before) << "retried before its 5000 ms";
            ++waits;
            retries += (retries.empty() ? "" : ", ") + std::string("retry ") + std::to_string(waits);
            TestClock::advance(REPORTER_RETRY_INTERVAL_MS);
            eventually([&] { return !reporter_view(row.kind).retry_armed; }, 5000);
        }
        EXPECT_TRUE(eventually(done));
        EXPECT_EQ(sent(), row.sent);
        EXPECT_EQ(CallbackLog::get().lines(), row.notices);
        if (row.last_end != kOnlineReportAfter) {
            EXPECT_EQ(reporter_view(row.kind).last_end, row.last_end);
        }
        EXPECT_EQ(retries, row.retries);
        if (row.connections >= 0) {
            EXPECT_EQ(static_cast<int>(sim_->records("connect", static_cast<int>(row.kind)).size()), row.connections);
        }
        ASSERT_EQ(kx_uninit(), SUCCESS);
        EXPECT_EQ(asyn_frame_live_message_count(), 0u);
    }
}

TEST_F(ReporterDevice, RequestHeadNamesTheServerAndDeclaresThePacket) {
    start_engine(reporter_settings(sim_, {}, closed_loopback_port()));
    // A code of no report layout, so that hubsim checks the packet's own lengths only.
    constexpr u32 kBareCode = 3001;
    on_engine([] {
        EXPECT_EQ(commit_report(REPORTER_KIND_STAT_HUB, kBareCode, std::vector<u8>(37, 0x5a)), SUCCESS);
        EXPECT_EQ(commit_report(REPORTER_KIND_EMBED_HUB, 3101, std::vector<u8>(5, 0x01)), SUCCESS);
        return 0;
    });
    ASSERT_TRUE(sim_->wait("answer", REPORTER_KIND_STAT_HUB, 1));
    ASSERT_TRUE(sim_->wait("answer", REPORTER_KIND_EMBED_HUB, 1));
    for (u32 kind : {REPORTER_KIND_STAT_HUB, REPORTER_KIND_EMBED_HUB}) {
        SCOPED_TRACE(kind);
        std::vector<JsonValue> sent = requests(sim_, kind);
        ASSERT_EQ(sent.size(), 1u);
        json_object* r = sent[0].get();
        const std::string address = "127.0.0.1:" + std::to_string(sim_->port(kind));
        EXPECT_EQ(json_text(r, "request_line"), "POST http://" + address + "/ HTTP/1.1");
        json_object* headers = json_field(r, "headers");
        EXPECT_EQ(json_text(headers, "Host"), address);
        EXPECT_EQ(json_text(headers, "Content-Type"), "application/octet-stream");
        EXPECT_EQ(json_text(headers, "Connection"), "Close");
        EXPECT_EQ(json_object_object_length(headers), 4) << "nothing else in the head";
    }
    // Enciphered: a 45-byte plain body becomes 48 cipher bytes behind the 12-byte head.
    const std::vector<JsonValue> hub_sent = requests(sim_, REPORTER_KIND_STAT_HUB);
    json_object* hub = hub_sent[0].get();
    EXPECT_EQ(json_int(hub, "content_length"), 60);
    EXPECT_EQ(json_int(hub, "plain_length"), 45);
    EXPECT_EQ(json_int(hub, "command"), kBareCode);
    EXPECT_EQ(length_errors(hub), "");
    // Plain: the 28-byte head and the fields.
    const std::vector<JsonValue> emb_sent = requests(sim_, REPORTER_KIND_EMBED_HUB);
    json_object* emb = emb_sent[0].get();
    EXPECT_EQ(json_int(emb, "content_length"), 33);
    EXPECT_EQ(json_int(emb, "version"), EMB_REPORT_VERSION);
}

TEST_F(ReporterDevice, HeadRoomForTheLongestHostAndLength) {
    // The first of two lines of a name wins.
    start_engine("reporter_setting.bt_hub_addr=" + std::string(63, 'h') + "\n" +
                 reporter_settings(sim_, {}, closed_loopback_port()));
    on_engine([] {
        char head[REPORTER_HTTP_HEAD_AREA];
        u32 length = 0;
        EXPECT_EQ(reporter_build_http_header(REPORTER_KIND_BT_HUB, 0xFFFFFFFFu, head, sizeof(head), &length), SUCCESS);
        EXPECT_EQ(length, 259u);
        return 0;
    });
}

TEST_F(ReporterDevice, ServerKeepingTheConnectionOpenStillSeesItClosedAfterEachAnswer) {
    ASSERT_TRUE(sim_->set_default(REPORTER_KIND_STAT_HUB, R"({"keep_open":true})"));
    start_engine(reporter_settings(sim_, {}, closed_loopback_port()));
    on_engine([] {
        for (u32 code : {3009u, 3011u, 3009u}) EXPECT_EQ(commit_report(REPORTER_KIND_STAT_HUB, code), SUCCESS);
        return 0;
    });
    ASSERT_TRUE(sim_->wait("close", REPORTER_KIND_STAT_HUB, 3));
    EXPECT_EQ(commands_of(requests(sim_, REPORTER_KIND_STAT_HUB)), (std::vector<u32>{3009, 3011, 3009}));
    EXPECT_EQ(sim_->records("connect", REPORTER_KIND_STAT_HUB).size(), 3u);
    for (const JsonValue& close : sim_->records("close", REPORTER_KIND_STAT_HUB))
        EXPECT_EQ(json_text(close.get(), "by"), "client");
    EXPECT_TRUE(eventually([&] { return reporter_view(REPORTER_KIND_STAT_HUB).idle(); }));
    EXPECT_EQ(reporter_view(REPORTER_KIND_STAT_HUB).last_end, 0);
}

TEST_F(ReporterDevice, SequencesCountPerFamily) {
    start_engine(reporter_settings(sim_, {}, closed_loopback_port()));
    on_engine([] {
        for (u32 code : {3009u, 3011u}) EXPECT_EQ(commit_report(REPORTER_KIND_STAT_HUB, code), SUCCESS);
        EXPECT_EQ(commit_report(REPORTER_KIND_EMBED_HUB, 3101), SUCCESS);
        for (u32 code : {51u, 53u}) EXPECT_EQ(commit_report(REPORTER_KIND_PHUB, code), SUCCESS);
        return 0;
    });
    ASSERT_TRUE(sim_->wait("answer", -1, 5));
    // The statistics and embedded reports share one counter, the resource-centre commands have theirs.
    const auto seqs = [&](u32 kind) {
        std::vector<long long> out;
        for (const JsonValue& r : requests(sim_, kind)) out.push_back(json_int(r.get(), "seq"));
        return out;
    };
    const std::vector<long long> stat = seqs(REPORTER_KIND_STAT_HUB);
    const std::vector<long long> emb = seqs(REPORTER_KIND_EMBED_HUB);
    const std::vector<long long> rc = seqs(REPORTER_KIND_PHUB);
    ASSERT_EQ(stat.size(), 2u);
    ASSERT_EQ(emb.size(), 1u);
    ASSERT_EQ(rc.size(), 2u);
    EXPECT_EQ(stat[1], stat[0] + 1);
    EXPECT_EQ(emb[0], stat[1] + 1);
    EXPECT_EQ(rc[1], rc[0] + 1);
}

TEST_F(ReporterDevice, StopWithCommandsInFlightLeavesNothingBehind) {
    // Silence on every kind: each device holds a connection with a receive outstanding.
    for (u32 kind = REPORTER_KIND_SHUB; kind < REPORTER_KIND_COUNT; ++kind)
        ASSERT_TRUE(sim_->set_default(kind, R"({"silence":true})"));
    start_engine(reporter_settings(sim_, {}, closed_loopback_port()));
    on_engine([] {
        for (u32 kind = REPORTER_KIND_SHUB; kind < REPORTER_KIND_COUNT; ++kind)
            for (int i = 0; i < 2; ++i) EXPECT_EQ(commit_report(kind, kind == REPORTER_KIND_PHUB ? 51 : 3101), SUCCESS);
        return 0;
    });
    ASSERT_TRUE(sim_->wait("request", -1, 6));
    EXPECT_EQ(kx_uninit(), SUCCESS);
    EXPECT_EQ(asyn_frame_live_message_count(), 0u);
    EXPECT_TRUE(CallbackLog::get().lines().empty()) << "no notices for commands a stop drops";
    ASSERT_TRUE(sim_->release());
    // TearDown checks that no descriptor stayed open.
}

}  // namespace
