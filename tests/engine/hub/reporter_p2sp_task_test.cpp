// test-labels: integration concurrency
// test-timeout: 120
// What a real P2SP task's stop reports: the engine started through kx_init with its own start-up
// table, tasks created and stopped through the kx_ calls from nginx on 127.0.0.1, and hubsim in
// report mode as every report server, decoding each report by its own field tables and checking
// the lengths it declares. A finished, a failed and a stopped task each send their own set.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/task/engine_api_task.h"
#include "engine/task/p2sp_task.h"
#include "engine/task/task_manager.h"
#include "platform/customed_interface.h"
#include "reporter_env.h"
#include "tests/platform/cid_oracle.h"
#include "tests/support/nginx_server.h"

namespace {

using namespace kxm_test;

// What the engine thread sees of a task.
struct Seen {
    u32 state = 0xFFFFFFFFu;
    u32 failure = 0;
    u64 downloaded = 0;
    u32 start_time = 0;
    u32 last_running_time = 0;
    u32 duration() const { return last_running_time - start_time; }
};

// One report a test expects: the server kind, the command and fields that must have this value.
struct Expected {
    u32 kind;
    u32 command;
    std::vector<std::pair<const char*, std::string>> fields;
};

class ReporterP2spTask : public ReporterSimTest {
protected:
    static void SetUpTestSuite() {
        ReporterSimTest::SetUpTestSuite();
        if (NginxServer::program().empty()) return;
        std::vector<NginxServer::Site> sites(1);
        sites[0].directives = "location / { }\n location /slow/ { limit_rate 64k; }";
        nginx_ = new NginxServer(sites);
    }
    static void TearDownTestSuite() {
        delete nginx_;
        nginx_ = nullptr;
        ReporterSimTest::TearDownTestSuite();
    }
    void SetUp() override {
        ReporterSimTest::SetUp();
        if (nginx_ == nullptr || !nginx_->ok()) GTEST_SKIP() << "nginx is not installed";
        start_engine(reporter_settings(sim_, {}, closed_loopback_port()));
    }

    std::string url(const std::string& target, const std::string& credentials = "") const {
        std::string u = nginx_->url(0, target);
        if (!credentials.empty()) u.insert(u.find("//") + 2, credentials + "@");
        return u;
    }
    void publish(const std::string& name, u64 size) {
        if (name.find('/') != std::string::npos) mkdir(nginx_->file(name.substr(0, name.find('/'))).c_str(), 0755);
        ASSERT_TRUE(write_file(nginx_->file(name), random_bytes(size, 7)));
    }
    u32 start_task(const std::string& u, const std::string& name) {
        const std::string path = downloads_.path() + "/";
        u32 id = 0;
        EXPECT_EQ(kx_create_new_task_by_url(u.c_str(), static_cast<u32>(u.size()), nullptr, 0, nullptr, 0,
                                            path.c_str(), static_cast<u32>(path.size()), name.c_str(),
                                            static_cast<u32>(name.size()), &id),
                  SUCCESS);
        EXPECT_EQ(kx_start_task(id), SUCCESS);
        return id;
    }
    Seen seen(u32 id) {
        Seen s;
        on_engine([&] {
            TASK* task = nullptr;
            if (tm_get_task_by_id(id, &task) == SUCCESS) {
                s.state = task->state;
                s.failure = task->failure_code;
                s.downloaded = task->downloaded_bytes;
                s.start_time = task->start_time;
                s.last_running_time = task->last_running_time;
            }
            return 0;
        });
        return s;
    }
    Seen wait_end(u32 id) {
        Seen s;
        eventually([&] { return (s = seen(id)).state != TASK_STATE_RUNNING; }, 30000);
        return s;
    }
    // Stops the task, waits until every report server has answered, and checks what each got.
    void stop_and_check(u32 id, const std::vector<Expected>& expected) {
        ASSERT_EQ(kx_stop_task(id), SUCCESS);
        ASSERT_TRUE(eventually([&] {
            for (u32 kind = REPORTER_KIND_SHUB; kind < REPORTER_KIND_COUNT; ++kind)
                if (!reporter_view(kind).idle()) return false;
            return true;
        }));
        for (u32 kind = REPORTER_KIND_SHUB; kind < REPORTER_KIND_COUNT; ++kind) {
            SCOPED_TRACE(kind);
            std::vector<const Expected*> wanted;
            for (const Expected& e : expected)
                if (e.kind == kind) wanted.push_back(&e);
            std::vector<JsonValue> got;
            for (JsonValue& r : requests(sim_, kind))
                if (json_int(r.get(), "command") != REPORTER_ONLINE_STATE_CMD) got.push_back(std::move(r));
            ASSERT_EQ(got.size(), wanted.size());
            for (size_t i = 0; i < got.size(); ++i) {
                json_object* r = got[i].get();
                EXPECT_EQ(json_int(r, "command"), wanted[i]->command);
                EXPECT_EQ(length_errors(r), "") << wanted[i]->command;
                for (const auto& [name, value] : wanted[i]->fields)
                    EXPECT_EQ(report_field(r, name), value) << wanted[i]->command << " " << name;
            }
        }
        EXPECT_EQ(kx_delete_task(id), SUCCESS);
    }

    inline static NginxServer* nginx_ = nullptr;
    TempDir downloads_;
};

// What the query schedule learned reaches the reports. The server hub answers with the file's
// block hashes, its GCID, a gcid part of 1234 and a CID that the finished file corrects (so the
// resource report is due); the peer hub and the tracker hub answer with peers. The task runs
// long enough (a slow origin) for its stop report.
TEST_F(ReporterP2spTask, ReportsCarryWhatTheHubsAnswered) {
    // At 64 KB/s a connection, several seconds even when the ranges go to a few pipes.
    constexpr u32 kHubsFileSize = 1024 * 1024;
    publish("slow/hubs.bin", kHubsFileSize);
    const cid_oracle::Ids ids = cid_oracle::reference_ids(nginx_->file("slow/hubs.bin"), false);
    std::string bcids;
    for (const std::string& b : ids.bcids) bcids += b;
    HubSim hubs;
    ASSERT_TRUE(hubs.ok());
    const std::string known = "\"gcid\":\"" + ids.gcid + "\",\"size\":" + std::to_string(kHubsFileSize);
    const std::string wrong_cid = "\"cid\":\"" + std::string(40, '7') + "\"";
    ASSERT_TRUE(hubs.set_default(HUB_KIND_PHUB, "{\"code\":60,\"fields\":{" + known + "}}"));
    ASSERT_TRUE(hubs.set_default(HUB_KIND_TRACKER, "{\"code\":236,\"fields\":{\"cookie\":5}}"));
    kx_uninit();
    start_engine(reporter_settings(sim_, {}, closed_loopback_port(), "res_query_setting.cmd_retry_times=0\n", &hubs));
    ASSERT_TRUE(hubs.wait("answer", HUB_KIND_SHUB, 1));  // the enrolment of the start
    ASSERT_TRUE(hubs.script(HUB_KIND_SHUB, "[{\"code\":2022,\"result\":1,\"fields\":{" + wrong_cid + "," + known +
                                               ",\"block_size\":" + std::to_string(ids.part_size) +
                                               ",\"gcid_part\":1234,\"bcids\":\"" + bcids + "\"}},"
                                               "{\"code\":2024,\"result\":1,\"fields\":{" + wrong_cid + "," +
                                               known + "}}]"));
    const u32 id = start_task(url("/slow/hubs.bin"), "hubs.bin");
    const Seen end = wait_end(id);
    ASSERT_EQ(end.state, static_cast<u32>(TASK_STATE_SUCCESS)) << "failure " << end.failure;
    ASSERT_GE(end.duration(), static_cast<u32>(EMB_MIN_STOP_DURATION_S)) << "long enough for the stop report";
    ASSERT_EQ(hubs.records("request", HUB_KIND_PHUB).size(), 1u);
    ASSERT_EQ(hubs.records("request", HUB_KIND_TRACKER).size(), 1u);
    stop_and_check(id, {{REPORTER_KIND_SHUB, 2005, {{"hub_value", "1234"}, {"correction_mark", "32"}}},
                        {REPORTER_KIND_STAT_HUB, 3009, {{"hub_bits", "27"}}},
                        {REPORTER_KIND_EMBED_HUB, 5101, {}},
                        {REPORTER_KIND_EMBED_HUB, 2101, {}}});
    // Longest, shortest, mean, answered and failed of the server hub, peer hub and tracker hub:
    // one answer each, no failure.
    std::vector<JsonValue> stop = requests(sim_, REPORTER_KIND_EMBED_HUB, 5101);
    ASSERT_EQ(stop.size(), 1u);
    std::vector<std::string> words;
    std::string text = report_field(stop[0].get(), "hub_stats") + ",";
    for (size_t at = 0, comma; (comma = text.find(',', at)) != std::string::npos; at = comma + 1)
        words.push_back(text.substr(at, comma - at));
    ASSERT_EQ(words.size(), 15u) << text;
    for (size_t hub = 0; hub < 3; ++hub) {
        SCOPED_TRACE(hub);
        EXPECT_EQ(words[hub * 5 + 3], "1") << "answered";
        EXPECT_EQ(words[hub * 5 + 4], "0") << "failed";
        EXPECT_EQ(words[hub * 5 + 0], words[hub * 5 + 2]) << "one answer: longest is the mean";
    }
}

// Every hub refused, the server hub's failure known before the data ends: nothing was learned,
// so no hub bit is set (a failed query is no consistent answer).
TEST_F(ReporterP2spTask, RefusedHubsSetNoHubBit) {
    publish("refused.bin", 64 * 1024);
    kx_uninit();
    start_engine(reporter_settings(sim_, {}, closed_loopback_port(), "res_query_setting.cmd_retry_times=0\n"));
    const u32 id = start_task(url("/refused.bin"), "refused.bin");
    ASSERT_EQ(wait_end(id).state, static_cast<u32>(TASK_STATE_SUCCESS));
    u32 shub_state = 0;
    on_engine([&] {
        TASK* task = nullptr;
        if (tm_get_task_by_id(id, &task) == SUCCESS) shub_state = reinterpret_cast<P2SP_TASK*>(task)->shub_state;
        return 0;
    });
    ASSERT_EQ(shub_state, static_cast<u32>(P2SP_QUERY_FAILED));
    stop_and_check(id, {{REPORTER_KIND_SHUB, 2005, {{"hub_value", "90"}}},
                        {REPORTER_KIND_STAT_HUB, 3009, {{"hub_bits", "0"}}},
                        {REPORTER_KIND_EMBED_HUB, 2101, {}}});
}

TEST_F(ReporterP2spTask, FinishedTaskReportsItsFileWithoutCredentials) {
    publish("done.bin", 64 * 1024);
    const u32 id = start_task(url("/done.bin", "alice:secret"), "done.bin");
    const Seen end = wait_end(id);
    ASSERT_EQ(end.state, static_cast<u32>(TASK_STATE_SUCCESS)) << "failure " << end.failure;
    ASSERT_LT(end.duration(), static_cast<u32>(EMB_MIN_STOP_DURATION_S)) << "a short download sends no stop report";
    const std::string plain = url("/done.bin");
    stop_and_check(id, {{REPORTER_KIND_SHUB, 2005,
                         {{"url", plain}, {"file_size", "65536"}, {"user_mark", "1"}, {"correction_mark", "1"}}},
                        {REPORTER_KIND_STAT_HUB, 3009,
                         {{"url", plain}, {"file_size", "65536"}, {"server_bytes", "65536"}, {"file_name", "done.bin"},
                          {"created_by", "0"}}},
                        {REPORTER_KIND_EMBED_HUB, 2101,
                         {{"url", plain}, {"file_size", "65536"}, {"file_name", "done.bin"}}}});
}

int refuse_rename(const char*, const char*) { return 13; }

TEST_F(ReporterP2spTask, FailedTaskReportsItsFailure) {
    // Every byte arrives, so the content id is known, but the final rename is refused.
    publish("fail.bin", 64 * 1024);
    ScopedEmbedder embedder;
    embedder.fill(CI_RENAME, refuse_rename);
    const u32 id = start_task(url("/fail.bin", "bob:pw"), "fail.bin");
    const Seen end = wait_end(id);
    ASSERT_EQ(end.state, static_cast<u32>(TASK_STATE_FAILED));
    ASSERT_NE(end.failure, 0u);
    const std::string plain = url("/fail.bin");
    const std::string code = std::to_string(end.failure);
    stop_and_check(id, {{REPORTER_KIND_STAT_HUB, 3011, {{"url", plain}, {"failure_code", code}, {"file_size", "65536"}}},
                        {REPORTER_KIND_EMBED_HUB, 2107, {{"url", plain}, {"failure_code", code}}}});
}

TEST_F(ReporterP2spTask, TaskStoppedWhileRunningSendsOnlyTheStopReport) {
    publish("slow/long.bin", 4 * 1024 * 1024);
    const u32 id = start_task(url("/slow/long.bin"), "long.bin");
    ASSERT_TRUE(eventually([&] { return seen(id).downloaded > 0; }));
    // The task runs three seconds (of the wall clock the task's times use).
    const Seen before = seen(id);
    Seen now;
    ASSERT_TRUE(eventually([&] {
        now = seen(id);
        return now.last_running_time - before.start_time >= static_cast<u32>(EMB_MIN_STOP_DURATION_S);
    }));
    ASSERT_EQ(now.state, static_cast<u32>(TASK_STATE_RUNNING));
    // The refresh may run once more before the stop: read the duration the stop reported from.
    ASSERT_EQ(kx_stop_task(id), SUCCESS);
    const Seen stopped = seen(id);
    ASSERT_EQ(stopped.state, static_cast<u32>(TASK_STATE_STOPPED));
    ASSERT_TRUE(sim_->wait("request", REPORTER_KIND_EMBED_HUB, 1));
    std::vector<JsonValue> got = requests(sim_, REPORTER_KIND_EMBED_HUB, 5101);
    ASSERT_EQ(got.size(), 1u);
    json_object* r = got[0].get();
    EXPECT_EQ(length_errors(r), "");
    EXPECT_EQ(report_field(r, "duration"), std::to_string(stopped.duration()));
    EXPECT_EQ(report_field(r, "url"), url("/slow/long.bin"));
    ASSERT_TRUE(eventually([&] { return reporter_view(REPORTER_KIND_EMBED_HUB).idle(); }));
    EXPECT_TRUE(requests(sim_, REPORTER_KIND_STAT_HUB, 3009).empty());
    EXPECT_TRUE(requests(sim_, REPORTER_KIND_STAT_HUB, 3011).empty());
    EXPECT_TRUE(requests(sim_, REPORTER_KIND_SHUB, 2005).empty());
    EXPECT_EQ(requests(sim_, REPORTER_KIND_EMBED_HUB, 5101).size() + requests(sim_, REPORTER_KIND_EMBED_HUB, 2101).size() +
                  requests(sim_, REPORTER_KIND_EMBED_HUB, 2107).size(),
              1u);
    EXPECT_EQ(kx_delete_task(id), SUCCESS);
}

}  // namespace
