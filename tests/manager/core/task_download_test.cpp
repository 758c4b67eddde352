// test-labels: integration slow
// test-timeout: 300
// Whole downloads with the real engine from nginx on 127.0.0.1 (limit_rate on, so that tasks run
// long enough to be seen running and paused): tasks seeded into a disk's store run in the kxm
// program's own loop until their rows hold SUCCESS, also when the program is killed again and
// again on the way, and a task paused midway resumes with a ranged request; every file equals its
// source. A finished task shared by the program (its list file and the resource centre's
// reports, hubsim playing the hubs). Also the program loop storing a seeded task as RUNNING.
// These start the kxm program, which the 32-bit ARM run under qemu-arm cannot.

#include <chrono>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/hub/hub_frame.h"
#include "engine/hub/reporter_device.h"
#include "engine/hub/reporter_rc.h"
#include "manager/core/mx_engine_api.h"
#include "tests/manager/core/task_ops_env.h"
#include "tests/platform/cid_oracle.h"
#include "tests/support/hubsim.h"
#include "tests/support/kxm_process.h"
#include "tests/support/nginx_server.h"

namespace task_test {
namespace {

std::string sha1_of(const std::string& path) {
    const std::string out = run_command("sha1sum '" + path + "' 2>/dev/null");
    return out.substr(0, out.find(' '));
}

class RealDownload : public OpsTest {
protected:
    static void SetUpTestSuite() {
        if (NginxServer::program().empty()) return;
        std::vector<NginxServer::Site> sites(1);
        sites[0].directives = "location / { limit_rate 256k; }";
        nginx_ = new NginxServer(sites, "", 170);
    }
    static void TearDownTestSuite() {
        delete nginx_;
        nginx_ = nullptr;
    }
    void SetUp() override {
        if (nginx_ == nullptr || !nginx_->ok()) GTEST_SKIP() << "nginx is not installed";
        OpsTest::SetUp();
        nginx_->clear_log();
    }

    // A file of `size` random bytes served as /<name>; its sha1.
    std::string publish(const std::string& name, u64 size, u32 seed) {
        EXPECT_TRUE(write_file(nginx_->file(name), random_bytes(size, seed)));
        return sha1_of(nginx_->file(name));
    }
    std::string url(const std::string& name) const { return nginx_->url(0, "/" + name); }
    std::string downloaded(const std::string& name) const { return on_disk("QDDOWNLOAD/" + name); }
    // Seeds a WAITING URL task for each name into the disk's store, then leaves the disk to the
    // kxm program.
    void seed(const std::vector<std::string>& names) {
        start();
        for (const std::string& name : names) ASSERT_EQ(create_url(url(name)).result, SUCCESS);
        kxm_uninit();
        ASSERT_TRUE(write_file(home_.cfg("quillon_mounts.cfg"), mount_filter_text(disk_folders())));
        use_loopback_command_port(home_.cfg());
    }
    struct Row {
        std::string id, state, fail_code;
    };
    // The stored rows, in one query.
    std::vector<Row> task_rows() const {
        std::vector<Row> out;
        std::istringstream text(rows("select task_id, state, fail_code from task_info;"));
        for (std::string line; std::getline(text, line);) {
            const size_t bar = line.find('|');
            const size_t bar2 = line.find('|', bar + 1);
            if (bar2 != std::string::npos)
                out.push_back({line.substr(0, bar), line.substr(bar + 1, bar2 - bar - 1), line.substr(bar2 + 1)});
        }
        return out;
    }
    static size_t finished(const std::vector<Row>& rows) {
        return static_cast<size_t>(
            std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.state == "3" && r.fail_code == "0"; }));
    }

    static NginxServer* nginx_;
};

NginxServer* RealDownload::nginx_ = nullptr;

// Tasks created WAITING through the task-list calls are started by the kxm program's scheduler on
// the real engine; the rows pass RUNNING and end SUCCESS, and the files equal their sources.
TEST_F(RealDownload, SeededTasksRunToSuccessInTheProgram) {
    const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin"};
    std::map<std::string, std::string> sums;
    for (size_t i = 0; i < names.size(); ++i) {
        sums[names[i]] = publish(names[i], (1536 + 256 * i) * 1024, static_cast<u32>(i + 1));
    }
    seed(names);
    ASSERT_EQ(rows("select count(*) from task_info where state = 0;"), "3\n") << "WAITING when seeded";

    KxmProcess kxm(kxm_program(), {kxm_program()}, home_.bin(), home_.runtime(), home_.root());
    ASSERT_TRUE(kxm.started());
    // Every state a row was seen in, by task id.
    std::map<std::string, std::set<std::string>> seen;
    // One query a round, so that the state counted as finished is also the one recorded.
    size_t done = 0;
    for (int i = 0; i < 900 && done != 3; ++i) {
        usleep(100 * 1000);
        const std::vector<Row> now = task_rows();
        for (const Row& r : now) seen[r.id].insert(r.state);
        done = finished(now);
    }
    ASSERT_EQ(done, 3u) << rows("select task_id, state, fail_code from task_info;") << kxm.errors();
    ASSERT_EQ(seen.size(), 3u);
    for (auto& [id, states] : seen) {
        states.erase("0");  // WAITING until the first save tick
        EXPECT_EQ(states, (std::set<std::string>{"1", "3"})) << "task " << id << " was stored RUNNING, then SUCCESS";
    }
    for (const std::string& name : names) {
        EXPECT_EQ(sha1_of(downloaded(name)), sums[name]) << name;
        EXPECT_FALSE(exists(downloaded(name) + ".qd")) << name;
    }
    EXPECT_EQ(rows("pragma integrity_check;"), "ok\n");
}

// kxm killed with SIGKILL at random moments while three tasks download and their rows are saved,
// then started again, round after round: the downloads go on where they were (ranged requests
// after the restarts), and at the end every task exists once, SUCCESS, its file equal to its
// source, and the store's database is whole.
TEST_F(RealDownload, KilledAtRandomMomentsEveryTaskEndsOnceAndWhole) {
    const std::vector<std::string> names = {"k1.bin", "k2.bin", "k3.bin"};
    std::map<std::string, std::string> sums;
    for (size_t i = 0; i < names.size(); ++i) {
        sums[names[i]] = publish(names[i], (14 + 2 * i) * 1024 * 1024, static_cast<u32>(20 + i));
    }
    seed(names);
    std::mt19937 random(2026);
    std::uniform_int_distribution<int> moment_ms(2500, 7000);
    size_t requests_before_restarts = 0;
    for (int round = 0; round < 6; ++round) {
        KxmProcess kxm(kxm_program(), {kxm_program()}, home_.bin(), home_.runtime(), home_.root());
        ASSERT_TRUE(kxm.started());
        usleep(static_cast<useconds_t>(moment_ms(random)) * 1000);
        ASSERT_EQ(kxm.wait_exit(0), -1) << "round " << round << ": kxm ended by itself\n" << kxm.errors();
        kxm.kill_with(SIGKILL);
        if (round == 0) requests_before_restarts = nginx_->requests().size();
        // The first three kills must land in the middle; later rounds stop once all is done.
        const size_t done = finished(task_rows());
        if (round < 3) {
            ASSERT_LT(done, 3u) << "round " << round << ": everything finished before the kill";
        }
        if (done == 3) break;
    }
    KxmProcess kxm(kxm_program(), {kxm_program()}, home_.bin(), home_.runtime(), home_.root());
    ASSERT_TRUE(kxm.started());
    for (int i = 0; i < 1200 && finished(task_rows()) != 3; ++i) usleep(100 * 1000);
    const std::vector<Row> last = task_rows();
    ASSERT_EQ(last.size(), 3u) << "every task exists once";
    ASSERT_EQ(finished(last), 3u) << rows("select task_id, state, fail_code from task_info;") << kxm.errors();
    for (const std::string& name : names) {
        EXPECT_EQ(sha1_of(downloaded(name)), sums[name]) << name;
        EXPECT_FALSE(exists(downloaded(name) + ".qd")) << name;
    }
    EXPECT_EQ(rows("pragma integrity_check;"), "ok\n");
    const std::vector<NginxServer::Request> all = nginx_->requests();
    bool resumed = false;
    for (size_t i = requests_before_restarts; i < all.size(); ++i) {
        const std::string& range = all[i].range;
        if (range.rfind("bytes=", 0) == 0 && std::stoull(range.substr(6)) > 0) resumed = true;
    }
    EXPECT_TRUE(resumed) << "no ranged request after a restart";
}

// Uploading enabled by settings only, the kxm program's finished task is shared: the hub
// (hubsim) answered with the file's true ids, the task's end puts its file in "cid_store.dat"
// (read by tests/support/cid_store.py) and the resource centre (hubsim in report mode) is asked
// whether it holds the list (51) and gets it (53 naming the file, then the empty 53).
TEST_F(RealDownload, FinishedTaskIsSharedByTheProgram) {
    constexpr u64 kSize = 512 * 1024;
    publish("s.bin", kSize, 31);
    const cid_oracle::Ids ids = cid_oracle::reference_ids(nginx_->file("s.bin"), false);
    std::string bcids;
    for (const std::string& b : ids.bcids) bcids += b;
    HubSim report(170, "--report");
    HubSim hubs(170);
    ASSERT_TRUE(report.ok() && hubs.ok());
    ASSERT_TRUE(report.script(REPORTER_KIND_PHUB, R"([{"code":52,"value":1}])"));
    const std::string known = "\"cid\":\"" + ids.cid + "\",\"gcid\":\"" + ids.gcid + "\",\"size\":" +
                              std::to_string(kSize) + ",\"block_size\":" + std::to_string(ids.part_size);
    // The program's enrolment first, then the task's two questions.
    ASSERT_TRUE(hubs.script(HUB_KIND_SHUB, "[{}, {\"code\":2022,\"result\":1,\"fields\":{" + known +
                                               ",\"bcids\":\"" + bcids + "\"}},{\"code\":2024,\"result\":1,"
                                               "\"fields\":{" + known + "}}]"));
    seed({"s.bin"});
    // The first value of a key wins: these lines come before the ones the program found.
    std::string text = "upload_manager.enable_upload_embed_quillon=1\nupload_manager.lower_limit_charge=-1\n"
                       "upload_manager.rc_list_file_path=" + home_.cfg() + "\n"
                       "reporter_setting.phub_addr=127.0.0.1\nreporter_setting.phub_port=" +
                       std::to_string(report.port(REPORTER_KIND_PHUB)) + "\nres_query_setting.shub_addr=127.0.0.1\n"
                       "res_query_setting.shub_port=" + std::to_string(hubs.port(HUB_KIND_SHUB)) + "\n";
    ASSERT_TRUE(write_file(home_.cfg("download.cfg"), text + read_file_text(home_.cfg("download.cfg")) +
                                                           loopback_engine_settings_text()));

    KxmProcess kxm(kxm_program(), {kxm_program()}, home_.bin(), home_.runtime(), home_.root());
    ASSERT_TRUE(kxm.started());
    for (int i = 0; i < 600 && finished(task_rows()) != 1; ++i) usleep(100 * 1000);
    ASSERT_EQ(finished(task_rows()), 1u) << rows("select task_id, state, fail_code from task_info;") << kxm.errors();
    const auto lists = [&] {
        std::vector<JsonValue> found;
        for (JsonValue& r : report.records("request", REPORTER_KIND_PHUB))
            if (json_int(r.get(), "command") == REPORTER_RC_LIST) found.push_back(std::move(r));
        return found;
    };
    for (int i = 0; i < 200 && lists().size() < 2; ++i) usleep(50 * 1000);
    std::vector<JsonValue> sent = lists();
    ASSERT_EQ(sent.size(), 2u) << kxm.errors();
    std::string lower_cid = ids.cid, lower_gcid = ids.gcid;
    for (char& c : lower_cid) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (char& c : lower_gcid) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    json_object* records = json_field(json_field(sent[0].get(), "report"), "records");
    ASSERT_TRUE(records != nullptr && json_object_get_type(records) == json_type_array &&
                json_object_array_length(records) == 1)
        << json_object_to_json_string(sent[0].get());
    EXPECT_EQ(std::string(json_object_get_string(json_object_array_get_idx(records, 0))),
              std::to_string(kSize) + ":" + lower_cid + ":" + lower_gcid);
    const std::string stored = run_command("/usr/bin/python3 '" + source_path("tests/support/cid_store.py") +
                                           "' read '" + home_.cfg("cid_store.dat") + "'");
    EXPECT_NE(stored.find("\"valid\": true"), std::string::npos) << stored;
    // The path the engine was given: the disk's folder under the runtime's volume link.
    EXPECT_NE(stored.find("/QDDOWNLOAD/s.bin\"}]"), std::string::npos) << stored;
    EXPECT_NE(stored.find(lower_gcid), std::string::npos) << stored;
    size_t online = 0;
    for (JsonValue& r : report.records("request", REPORTER_KIND_PHUB))
        online += json_int(r.get(), "command") == REPORTER_RC_ONLINE;
    EXPECT_EQ(online, 1u);
}

// A URL task paused midway and started again goes through the engine's continue create: nginx
// sees a ranged request from where the pause left the file, and the whole file equals its source.
TEST_F(RealDownload, PausedTaskResumesThroughTheContinueCall) {
    const std::string sum = publish("r.bin", 3 * 1024 * 1024, 9);
    mx_set_engine_table(nullptr);  // the real engine in this process
    start();
    const Created c{SUCCESS, paused_url(url("r.bin"))};
    ASSERT_EQ(start_task(c.id), SUCCESS);
    auto engine_tick = [this] {
        usleep(100 * 1000);
        driver_.run([] {
            g_now += MX_SCHEDULER_PERIOD;
            mx_scheduler();
        });
    };
    u64 before = 0;
    for (int i = 0; i < 300 && before < 512 * 1024; ++i) {
        engine_tick();
        before = view(c.id).info.download_data_size;
    }
    ASSERT_GE(before, 512u * 1024) << "the download did not get going";
    ASSERT_EQ(view(c.id).state, DT_TASK_STATE_RUNNING);
    pause(c.id);
    ASSERT_EQ(view(c.id).state, DT_TASK_STATE_PAUSED);
    ASSERT_TRUE(exists(downloaded("r.bin") + ".qd")) << "the part downloaded is kept";
    const size_t requests_before = nginx_->requests().size();

    ASSERT_EQ(start_task(c.id), SUCCESS);
    for (int i = 0; i < 600 && view(c.id).state == DT_TASK_STATE_RUNNING; ++i) engine_tick();
    ASSERT_EQ(view(c.id).state, DT_TASK_STATE_SUCCESS) << view(c.id).info.fail_code;
    EXPECT_EQ(sha1_of(downloaded("r.bin")), sum);
    EXPECT_FALSE(exists(downloaded("r.bin") + ".qd"));

    const std::vector<NginxServer::Request> all = nginx_->requests();
    ASSERT_GT(all.size(), requests_before);
    bool resumed = false;
    for (size_t i = requests_before; i < all.size(); ++i) {
        const std::string& range = all[i].range;
        // "bytes=N-..." with N past the start: the kept part was not fetched again.
        if (range.rfind("bytes=", 0) == 0 && std::stoull(range.substr(6)) > 0) resumed = true;
        EXPECT_NE(range, "") << "a request after the pause fetched the file from its start";
    }
    EXPECT_TRUE(resumed);
}

}  // namespace
}  // namespace task_test

namespace task_test {
namespace {

class ProgramLoop : public OpsTest {};

// The kxm program's own loop runs the tick: a task seeded into its disk by this test (through the
// task-list calls) is started on the real engine by the program, and its new state reaches the
// store at the first save tick.
TEST_F(ProgramLoop, StartsSeededTasks) {
    start();
    const Created seeded = create_url("http://127.0.0.1/t0.iso");
    ASSERT_EQ(seeded.result, SUCCESS);
    kxm_uninit();
    ASSERT_EQ(rows("select state, fail_code from task_info;"), "0|0\n");
    ASSERT_TRUE(write_file(home_.cfg("quillon_mounts.cfg"), mount_filter_text(disk_folders())));
    use_loopback_command_port(home_.cfg());
    KxmProcess kxm(kxm_program(), {kxm_program()}, home_.bin(), home_.runtime(), home_.root());
    ASSERT_TRUE(kxm.started());
    // By the clock: the program's start and the store reads are slow on a loaded machine.
    std::string row;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (row != "1|0\n" && std::chrono::steady_clock::now() < deadline) {
        usleep(100 * 1000);
        row = rows("select state, fail_code from task_info;");
    }
    EXPECT_EQ(row, "1|0\n") << "RUNNING";
}

}  // namespace
}  // namespace task_test
