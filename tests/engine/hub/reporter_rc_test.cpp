// test-labels: integration concurrency
// The resource-centre commands through the engine's own reporter to hubsim, which deciphers and
// decodes them by its own tables, with a recording table of result sinks in the upload manager's
// place: the splitting of the list into commands of at most ten records and a final empty one,
// each with its own sequence; the four commands' fields; the answers and their results; exactly
// one failure notice for a command that could not be delivered and none for one that was retried.
#include "engine/hub/reporter_rc.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/hub/reporter_errors.h"
#include "reporter_env.h"

namespace {

using namespace kxm_test;

// The upload manager's four result calls, recorded.
void isrc_online_resp(int success, u32 value) {
    CallbackLog::get().add(line_of("isrc_online success=%d value=%u", success, value));
}
void report_rclist_resp(int success) { CallbackLog::get().add(line_of("rclist success=%d", success)); }
void insert_rc_resp(int success) { CallbackLog::get().add(line_of("insert success=%d", success)); }
void delete_rc_resp(int success) { CallbackLog::get().add(line_of("delete success=%d", success)); }
const REPORTER_RC_RESULT_SINKS kSinks = {isrc_online_resp, report_rclist_resp, insert_rc_resp, delete_rc_resp};

constexpr u64 kFourGiB = 4ull * 1024 * 1024 * 1024;

// Record i: size 1000 + i, CID of bytes i, GCID of bytes 0x80 + i.
std::vector<RC_RECORD> make_records(u32 count) {
    std::vector<RC_RECORD> records(count);
    for (u32 i = 0; i < count; ++i) {
        records[i] = RC_RECORD{};
        records[i].file_size = 1000 + i;
        memset(records[i].cid, static_cast<int>(i), RC_RECORD_ID_SIZE);
        memset(records[i].gcid, static_cast<int>(0x80 + i), RC_RECORD_ID_SIZE);
    }
    return records;
}
std::string hex_of(u8 byte, u32 times) {
    char two[3];
    snprintf(two, sizeof(two), "%02x", byte);
    std::string out;
    for (u32 i = 0; i < times; ++i) out += two;
    return out;
}
// What hubsim shows for records first .. first + count - 1.
std::string shown(u32 first, u32 count) {
    std::string out;
    for (u32 i = first; i < first + count; ++i) {
        if (!out.empty()) out += ",";
        out += std::to_string(1000 + i) + ":" + hex_of(static_cast<u8>(i), 20) + ":" +
               hex_of(static_cast<u8>(0x80 + i), 20);
    }
    return out;
}

// The rc list of `count` records. Engine thread.
int rc_list_of(u32 count, u32 capability) {
    std::vector<RC_RECORD> records = make_records(count);
    LIST list;
    list_init(&list);
    for (RC_RECORD& r : records) list_push(&list, &r);
    const int result = reporter_rc_list(&list, capability);
    list_clear(&list);
    return result;
}

class ReporterRc : public ReporterSimTest {
protected:
    void start_with_sinks(const std::string& extra = "") {
        start_engine(reporter_settings(sim_, {}, closed_loopback_port(), extra));
        on_engine([] { return reporter_register_rc_result_sinks(&kSinks); });
    }
    void TearDown() override {
        reporter_register_rc_result_sinks(nullptr);
        ReporterSimTest::TearDown();
    }
    // The rc list of `count` records, committed from the engine thread.
    int send_list(u32 count, u32 capability) {
        int result = -1;
        on_engine([&] {
            result = rc_list_of(count, capability);
            return 0;
        });
        return result;
    }
    bool idle() { return reporter_view(REPORTER_KIND_PHUB).idle(); }
    std::vector<JsonValue> sent() { return requests(sim_, REPORTER_KIND_PHUB); }
};

TEST_F(ReporterRc, ListsGoInCommandsOfAtMostTenAndAnEmptyOne) {
    start_with_sinks();
    struct Case {
        u32 records;
        std::vector<u32> per_command;  // records in each command 53, in order
    };
    const Case cases[] = {{0, {0}}, {1, {1, 0}}, {10, {10, 0}}, {11, {10, 1, 0}}, {25, {10, 10, 5, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        ASSERT_TRUE(sim_->clear());
        CallbackLog::get().clear();
        EXPECT_EQ(send_list(c.records, 0x6B), SUCCESS);
        ASSERT_TRUE(eventually([&] { return idle(); }));
        const std::vector<JsonValue> got = sent();
        ASSERT_EQ(got.size(), c.per_command.size());
        u32 first = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            json_object* r = got[i].get();
            const u32 n = c.per_command[i];
            EXPECT_EQ(json_int(r, "command"), REPORTER_RC_LIST);
            EXPECT_EQ(json_int(r, "version"), 54);
            EXPECT_EQ(length_errors(r), "");
            EXPECT_EQ(report_field(r, "peer_id").size(), 16u);
            EXPECT_EQ(report_field(r, "records"), shown(first, n));
            EXPECT_EQ(report_field(r, "capability"), "107");
            EXPECT_EQ(json_int(r, "plain_length"), 13 + 16 + 60 * n);
            if (i > 0) {
                EXPECT_EQ(json_int(r, "seq"), json_int(got[i - 1].get(), "seq") + 1) << "a sequence of its own";
            }
            first += n;
        }
        // Every command was answered with success.
        EXPECT_EQ(CallbackLog::get().lines(), std::vector<std::string>(c.per_command.size(), "rclist success=1"));
    }
}

TEST_F(ReporterRc, CommandsCarryTheirFieldsAndAnswersReachTheSinks) {
    start_with_sinks();
    u8 cid[RC_RECORD_ID_SIZE];
    u8 gcid[RC_RECORD_ID_SIZE];
    memset(cid, 0xc1, sizeof(cid));
    memset(gcid, 0x6c, sizeof(gcid));
    ASSERT_TRUE(sim_->script(REPORTER_KIND_PHUB,
                             R"([{"code":52,"value":3},{"code":54,"result":2},{"code":56,"result":1},{"code":58}])"));
    on_engine([&] {
        EXPECT_EQ(reporter_isrc_online(), SUCCESS);
        EXPECT_EQ(rc_list_of(0, 0x6A), SUCCESS);
        EXPECT_EQ(reporter_insert_rc(kFourGiB, cid, gcid, 0x6B), SUCCESS);
        EXPECT_EQ(reporter_delete_rc(kFourGiB + 1, cid, gcid), SUCCESS);
        return 0;
    });
    ASSERT_TRUE(eventually([&] { return idle() && CallbackLog::get().lines().size() >= 4; }));
    EXPECT_EQ(CallbackLog::get().lines(),
              (std::vector<std::string>{"isrc_online success=1 value=3", "rclist success=0", "insert success=0",
                                        "delete success=1"}));
    const std::vector<JsonValue> got = sent();
    ASSERT_EQ(got.size(), 4u);
    struct Expect {
        u32 command;
        std::vector<std::pair<const char*, std::string>> fields;
        long long plain_length;
    };
    const Expect expected[] = {
        {REPORTER_RC_ONLINE, {}, 5 + 16},
        {REPORTER_RC_LIST, {{"records", ""}, {"capability", "106"}}, 13 + 16},
        {REPORTER_RC_INSERT,
         {{"cid", hex_of(0xc1, 20)}, {"file_size", "4294967296"}, {"gcid", hex_of(0x6c, 20)}, {"capability", "107"}},
         25 + 16 + 40},
        {REPORTER_RC_DELETE, {{"cid", hex_of(0xc1, 20)}, {"file_size", "4294967297"}, {"gcid", hex_of(0x6c, 20)}},
         21 + 16 + 40},
    };
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        json_object* r = got[i].get();
        EXPECT_EQ(json_int(r, "command"), expected[i].command);
        EXPECT_EQ(length_errors(r), "");
        EXPECT_EQ(json_int(r, "plain_length"), expected[i].plain_length);
        EXPECT_EQ(report_field(r, "peer_id").size(), 16u);
        for (const auto& [name, value] : expected[i].fields) EXPECT_EQ(report_field(r, name), value) << name;
    }
}

TEST_F(ReporterRc, WithoutSinksAnswersGoNowhere) {
    start_with_sinks();
    on_engine([] { return reporter_register_rc_result_sinks(nullptr); });
    on_engine([] { return reporter_isrc_online(); });
    ASSERT_TRUE(sim_->wait("answer", REPORTER_KIND_PHUB, 1));
    EXPECT_TRUE(eventually([&] { return idle(); }));
    EXPECT_TRUE(CallbackLog::get().lines().empty());
}

// A command that could not be delivered tells its sink once; one that was retried and then
// answered tells only the answer. The retries wait for the test clock.
TEST_F(ReporterRc, OneFailureNoticeAfterTheLastAttemptNoneWhileRetrying) {
    struct Case {
        const char* name;
        const char* script;
        std::function<int()> send;
        std::vector<std::string> notices;
    };
    u8 id[RC_RECORD_ID_SIZE] = {};
    const std::vector<Case> cases = {
        {"51 dropped passes the error on", R"([{"status":500},{"status":500}])", [] { return reporter_isrc_online(); },
         {"isrc_online success=0 value=16401"}},
        {"53 dropped", R"([{"drop":true},{"drop":true}])", [] { return rc_list_of(0, 0); }, {"rclist success=0"}},
        {"55 retried once, then answered", R"([{"drop":true},{}])",
         [&] { return reporter_insert_rc(1, id, id, 0); }, {"insert success=1"}},
        {"57 dropped", R"([{"status":503},{"status":503}])", [&] { return reporter_delete_rc(1, id, id); },
         {"delete success=0"}},
        {"an answer that cannot be read ends the command at once", R"([{"code":99}])",
         [&] { return reporter_delete_rc(1, id, id); }, {"delete success=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim_->clear());
        CallbackLog::get().clear();
        start_with_sinks();
        ASSERT_TRUE(sim_->script(REPORTER_KIND_PHUB, c.script));
        on_engine([&] { return c.send(); });
        for (int step = 0; step < 4 && !idle(); ++step) {
            eventually([&] { return idle() || reporter_view(REPORTER_KIND_PHUB).retry_armed; });
            if (!reporter_view(REPORTER_KIND_PHUB).retry_armed) continue;
            EXPECT_TRUE(CallbackLog::get().lines().empty()) << "no notice while a retry is pending";
            TestClock::advance(REPORTER_RETRY_INTERVAL_MS);
            eventually([&] { return !reporter_view(REPORTER_KIND_PHUB).retry_armed; });
        }
        ASSERT_TRUE(eventually([&] { return idle(); }));
        // Nothing further arrives later.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(CallbackLog::get().lines(), c.notices);
        ASSERT_EQ(kx_uninit(), SUCCESS);
    }
}

}  // namespace
