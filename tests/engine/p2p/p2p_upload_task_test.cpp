// test-labels: integration
// test-timeout: 240
// P2SP tasks fetched from nginx as shareable files, in an engine started through its real start-up
// with uploading enabled by settings only: the hub (hubsim) answers with the files' true ids
// (tests/platform/cid_reference.py), the resource centre (hubsim in report mode) hears of the list
// (51, 53, 55, 57), "cid_store.dat" holds what python reads back (tests/support/cid_store.py), and
// a downloading peer (tests/support/p2ppeersim.py) gets only the checked units of a running task
// while the task downloads on. The choking pass runs when the test says so.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/hub/reporter_rc.h"
#include "engine/p2p/p2p_pipe.h"
#include "engine/p2p/upload_manager.h"
#include "engine/p2p/upload_pipe_manager.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_service.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/p2sp_task.h"
#include "engine/task/task_manager.h"
#include "tests/engine/hub/reporter_env.h"
#include "tests/engine/p2p/p2p_upload_peer.h"
#include "tests/engine/p2p/ptl_env.h"
#include "tests/platform/cid_oracle.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scripted_peer.h"

namespace kxm_test {
namespace {

constexpr u32 kUnit = 16384;

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}
bool covers(const std::vector<std::pair<u64, u64>>& ranges, u64 position, u64 length) {
    for (const auto& [at, n] : ranges) {
        if (position >= at && position + length <= at + n) return true;
    }
    return false;
}

bool has_list(const std::vector<Got>& got) { return count(got, "interested_resp") >= 1; }

// A file on nginx and its true ids.
struct Published {
    std::string name;
    std::string url;
    std::string bytes;
    cid_oracle::Ids ids;
};

class P2pUploadTask : public PtlEngineTest {
protected:
    static void SetUpTestSuite() {
        report_ = new HubSim(240, "--report");
        hubs_ = new HubSim(240);
        if (NginxServer::program().empty()) return;
        std::vector<NginxServer::Site> sites(1);
        sites[0].directives = "location / { }\n location /slow/ { limit_rate 64k; }";
        nginx_ = new NginxServer(sites, "", 240);
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete hubs_;
        delete report_;
        nginx_ = nullptr;
        hubs_ = report_ = nullptr;
    }
    void SetUp() override {
        PtlEngineTest::SetUp();
        if (nginx_ == nullptr || !nginx_->ok()) GTEST_SKIP() << "nginx is not installed";
        ASSERT_TRUE(report_->ok() && hubs_->ok());
        ASSERT_TRUE(report_->clear() && hubs_->clear());
        tm_set_task_kind_ops(TASK_KIND_P2SP, nullptr);  // the real P2SP tasks
        // The centre answers the first question: "the list is not held, send it".
        ASSERT_TRUE(report_->script(REPORTER_KIND_PHUB, R"([{"code":52,"value":1}])"));
        start(settings());
        ASSERT_TRUE(hubs_->wait("answer", HUB_KIND_SHUB, 1));  // the enrolment of the start
        ASSERT_EQ(on_engine([] {
                      ulc_handle_timeout();
                      return ulc_enable_upload() == 1 ? 0 : -1;
                  }),
                  SUCCESS);
        port_ = ptl_ports().tcp;
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        if (nginx_ != nullptr && nginx_->ok()) on_engine([] { return ulm_close_upload_pipes(nullptr); });
        PtlEngineTest::TearDown();
    }

    std::string settings() const {
        const u16 closed = closed_loopback_port();
        std::string text = "upload_manager.enable_upload_embed_quillon=1\nupload_manager.lower_limit_charge=-1\n"
                           "upload_manager.scheduler_time=3600000\nupload_manager.rc_list_file_path=" +
                           dir_.path() + "/\nres_query_setting.cmd_retry_times=0\n"
                           "connect_manager.max_server_pipe_num=1\nupload_manager.speed_limit_in_download=2000\n";
        for (u32 kind = REPORTER_KIND_SHUB; kind < REPORTER_KIND_COUNT; ++kind) {
            const u16 port = kind == REPORTER_KIND_PHUB ? report_->port(kind) : closed;
            text += std::string("reporter_setting.") + kReporterHostKeys[kind] + "=127.0.0.1\n";
            text += std::string("reporter_setting.") + kReporterPortKeys[kind] + "=" + std::to_string(port) + "\n";
        }
        for (u32 kind = 0; kind < HUB_KIND_COUNT; ++kind) {
            if (kKeyStems[kind] == nullptr) continue;
            const u16 port = kind == HUB_KIND_SHUB ? hubs_->port(kind) : closed;
            text += std::string("res_query_setting.") + kKeyStems[kind] + "_addr=127.0.0.1\n";
            text += std::string("res_query_setting.") + kKeyStems[kind] + "_port=" + std::to_string(port) + "\n";
        }
        return text;
    }

    // A file of `size` bytes on nginx (under "slow/" at a limited rate), the hub scripted to
    // answer the task's questions with its true ids.
    Published publish(const std::string& name, u64 size, u32 seed) {
        Published p;
        p.name = name.substr(name.rfind('/') + 1);
        p.url = nginx_->url(0, "/" + name);
        const std::vector<u8> bytes = random_bytes(size, seed);
        p.bytes.assign(bytes.begin(), bytes.end());
        if (name.find('/') != std::string::npos) mkdir(nginx_->file(name.substr(0, name.find('/'))).c_str(), 0755);
        EXPECT_TRUE(write_file(nginx_->file(name), bytes));
        p.ids = cid_oracle::reference_ids(nginx_->file(name), false);
        std::string bcids;
        for (const std::string& b : p.ids.bcids) bcids += b;
        const std::string known = "\"cid\":\"" + p.ids.cid + "\",\"gcid\":\"" + p.ids.gcid + "\",\"size\":" +
                                  std::to_string(size) + ",\"block_size\":" + std::to_string(p.ids.part_size);
        EXPECT_TRUE(hubs_->script(HUB_KIND_SHUB, "[{\"code\":2022,\"result\":1,\"fields\":{" + known +
                                                     ",\"bcids\":\"" + bcids + "\"}},{\"code\":2024,\"result\":1,"
                                                     "\"fields\":{" + known + "}}]"));
        return p;
    }
    u32 start_task(const Published& p) {
        const std::string path = downloads_.path() + "/";
        u32 id = 0;
        EXPECT_EQ(kx_create_new_task_by_url(p.url.c_str(), static_cast<u32>(p.url.size()), nullptr, 0, nullptr, 0,
                                            path.c_str(), static_cast<u32>(path.size()), p.name.c_str(),
                                            static_cast<u32>(p.name.size()), &id),
                  SUCCESS);
        EXPECT_EQ(kx_start_task(id), SUCCESS);
        return id;
    }
    static u32 state_of(u32 id) {
        return static_cast<u32>(on_engine([id] {
            TASK* task = nullptr;
            return tm_get_task_by_id(id, &task) == SUCCESS ? static_cast<int>(task->state) : -1;
        }));
    }
    static bool gcid_known(u32 id) {
        return on_engine([id] {
                   TASK* task = nullptr;
                   u8 gcid[BCID_SIZE];
                   if (tm_get_task_by_id(id, &task) != SUCCESS || task->kind != TASK_KIND_P2SP) return 0;
                   return dm_get_shub_gcid(&reinterpret_cast<P2SP_TASK*>(task)->data_manager, gcid) == 1 ? 1 : 0;
               }) == 1;
    }
    static bool finishes(u32 id) {
        return eventually([id] { return state_of(id) != TASK_STATE_RUNNING; }, 60000) &&
               state_of(id) == TASK_STATE_SUCCESS;
    }
    // A finished task stopped: it is shared from then on.
    u32 fetch_and_stop(const Published& p, u32 records_after) {
        const u32 id = start_task(p);
        EXPECT_TRUE(finishes(id)) << "state " << state_of(id);
        EXPECT_EQ(kx_stop_task(id), SUCCESS);
        EXPECT_TRUE(eventually([&] { return on_engine([] { return static_cast<int>(ulm_record_count()); }) ==
                                            static_cast<int>(records_after); }));
        return id;
    }
    // The centre's requests of `code`.
    static std::vector<JsonValue> requests(u32 code) {
        std::vector<JsonValue> found;
        for (JsonValue& r : report_->records("request", REPORTER_KIND_PHUB))
            if (json_int(r.get(), "command") == code) found.push_back(std::move(r));
        return found;
    }
    // The same once there are `n` (bounded).
    static std::vector<JsonValue> asked(u32 code, size_t n) {
        std::vector<JsonValue> found;
        for (int i = 0; i < 200; ++i) {
            found = requests(code);
            if (found.size() >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return found;
    }
    // "size:cid:gcid" as the centre's decoder shows a record.
    static std::string record_text(const Published& p) {
        return std::to_string(p.bytes.size()) + ":" + lower(p.ids.cid) + ":" + lower(p.ids.gcid);
    }
    // The records of cid_store.dat as python reads them: "size:gcid:cid:path" each.
    std::vector<std::string> stored() {
        const std::string out = run_command("/usr/bin/python3 '" + source_path("tests/support/cid_store.py") +
                                            "' read '" + dir_.file("cid_store.dat") + "'");
        JsonValue v(json_tokener_parse(out.c_str()));
        std::vector<std::string> records;
        if (!json_object_get_boolean(json_field(v.get(), "valid"))) return {"invalid: " + out};
        json_object* list = json_field(v.get(), "records");
        for (size_t i = 0; list != nullptr && i < json_object_array_length(list); ++i) {
            json_object* r = json_object_array_get_idx(list, i);
            records.push_back(std::to_string(json_int(r, "size")) + ":" + lower(json_text(r, "gcid")) + ":" +
                              lower(json_text(r, "cid")) + ":" + json_text(r, "path"));
        }
        return records;
    }
    std::string stored_text(const Published& p) const {
        return std::to_string(p.bytes.size()) + ":" + lower(p.ids.gcid) + ":" + lower(p.ids.cid) + ":" +
               downloads_.path() + "/" + p.name;
    }

    // The downloading peer for the file, with more options (JSON members).
    std::unique_ptr<ScriptedPeer> downloader(const std::string& log_name, const Published& p, const std::string& more) {
        const std::string options = "{\"connect_port\": " + std::to_string(port_) + ", \"gcid\": \"" + p.ids.gcid +
                                    "\", \"file_size\": " + std::to_string(p.bytes.size()) + ", \"out\": \"" +
                                    dir_.file(log_name + ".out") + "\"" + more + "}";
        return std::make_unique<ScriptedPeer>("tests/support/p2ppeersim.py", options, dir_.file(log_name + ".log"),
                                              std::vector<std::string>{}, 180);
    }
    // Waits until `pred` holds for the peer's log (bounded); its log then.
    static std::vector<Got> wait_log(const ScriptedPeer& peer, const std::function<bool(const std::vector<Got>&)>& pred,
                                     int timeout_ms = 20000) {
        std::vector<Got> got;
        eventually([&] { return pred(got = parse(peer.lines(0))); }, timeout_ms);
        return got;
    }

    inline static NginxServer* nginx_ = nullptr;
    inline static HubSim* report_ = nullptr;
    inline static HubSim* hubs_ = nullptr;
    TempDir downloads_;
    u16 port_ = 0;
};

// Two finished tasks: each is in cid_store.dat once stopped, the first goes to the centre in the
// whole list (53, then the empty 53 that ends it), the second alone (55); the first's file removed
// with its task leaves the list and the centre hears it (57).
TEST_F(P2pUploadTask, FinishedTasksAreListedStoredAndReported) {
    EXPECT_EQ(asked(REPORTER_RC_ONLINE, 1).size(), 1u);
    const Published a = publish("a.bin", 300000, 21);
    const u32 a_id = fetch_and_stop(a, 1);
    EXPECT_EQ(read_file_text(downloads_.path() + "/a.bin"), a.bytes);
    EXPECT_EQ(stored(), std::vector<std::string>{stored_text(a)});
    std::vector<JsonValue> lists = asked(REPORTER_RC_LIST, 2);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(length_errors(lists[0].get()), "");
    EXPECT_EQ(report_field(lists[0].get(), "records"), record_text(a));
    EXPECT_EQ(report_field(lists[1].get(), "records"), "") << "the empty command ends the list";
    {
        // A peer asking for the shared file gets the range list of one block over it and the file.
        std::string items;
        for (u64 at = 0; at < a.bytes.size(); at += kUnit) {
            items += std::string(items.empty() ? "" : ", ") + "[" + std::to_string(at) + ", " +
                     std::to_string(std::min<u64>(kUnit, a.bytes.size() - at)) + ", 8192]";
        }
        auto peer = downloader("shared", a, ", \"fetch\": [" + items + "]");
        ASSERT_NE(peer->port(), 0);
        std::vector<Got> got = wait_log(*peer, has_list);
        ASSERT_EQ(count(got, "interested_resp"), 1u) << joined(peer->lines(0));
        for (const Got& g : got) {
            if (g.name == "interested_resp") {
                EXPECT_EQ(g.ranges, (std::vector<std::pair<u64, u64>>{{0, a.bytes.size()}}));
            }
        }
        choking_pass();
        const size_t pieces = (a.bytes.size() + 8191) / 8192;
        got = wait_log(*peer, [&](const std::vector<Got>& g) { return count(g, "request_resp") >= pieces; });
        EXPECT_EQ(count(got, "request_resp"), pieces) << joined(peer->lines(0));
        EXPECT_TRUE(read_file_text(dir_.file("shared.out")) == a.bytes) << "the peer got other bytes";
        peer.reset();
        ASSERT_TRUE(eventually(
            [] {
                choking_pass();
                return registered() == 0;
            },
            20000));
    }

    const Published b = publish("b.bin", 200000, 22);
    fetch_and_stop(b, 2);
    EXPECT_EQ(stored(), (std::vector<std::string>{stored_text(a), stored_text(b)}));
    std::vector<JsonValue> inserts = asked(REPORTER_RC_INSERT, 1);
    ASSERT_EQ(inserts.size(), 1u);
    EXPECT_EQ(length_errors(inserts[0].get()), "");
    EXPECT_EQ(lower(report_field(inserts[0].get(), "gcid")), lower(b.ids.gcid));
    EXPECT_EQ(lower(report_field(inserts[0].get(), "cid")), lower(b.ids.cid));
    EXPECT_EQ(report_field(inserts[0].get(), "file_size"), std::to_string(b.bytes.size()));

    ASSERT_EQ(kx_remove_task_tmp_file(a_id), SUCCESS);
    ASSERT_EQ(kx_delete_task(a_id), SUCCESS);
    std::vector<JsonValue> deletes = asked(REPORTER_RC_DELETE, 1);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(lower(report_field(deletes[0].get(), "gcid")), lower(a.ids.gcid));
    EXPECT_EQ(lower(report_field(deletes[0].get(), "cid")), lower(a.ids.cid));
    EXPECT_EQ(report_field(deletes[0].get(), "file_size"), std::to_string(a.bytes.size()));
    EXPECT_EQ(stored(), std::vector<std::string>{stored_text(b)});
    EXPECT_EQ(asked(REPORTER_RC_ONLINE, 1).size(), 1u) << "no question once online";
    EXPECT_EQ(requests(REPORTER_RC_LIST).size(), 2u);
}

// A running task: a request for a unit not yet checked, or past the end, fails the upload (a 113,
// no data) while the task downloads on; a peer that follows the box's 103s gets each checked unit
// with a new 103 after each block check, and only what a 103 listed before.
TEST_F(P2pUploadTask, RunningTaskServesCheckedUnitsOnly) {
    constexpr u64 kSize = 4ull * 262144;
    const Published c = publish("slow/c.bin", kSize, 23);
    ASSERT_EQ(c.ids.part_size, 262144u);
    const u32 id = start_task(c);
    ASSERT_TRUE(eventually([&] { return gcid_known(id); }, 20000));
    // The policy's round with a task downloading: the upload limit gets its bonus.
    ASSERT_EQ(on_engine([] {
                  ulc_handle_timeout();
                  return static_cast<int>(ulc_get_upload_limit());
              }),
              static_cast<int>(ULC_BASE_LIMIT_KB) + 2000);

    const struct {
        const char* what;
        u64 position;
        u64 length;
    } bad[] = {
        {"the last unit, not yet checked", kSize - kUnit, kUnit},
        {"past the end", kSize, 100},
    };
    int n = 0;
    for (const auto& row : bad) {
        SCOPED_TRACE(row.what);
        const std::string items = ", \"fetch\": [[" + std::to_string(row.position) + ", " +
                                  std::to_string(row.length) + ", 8192]]";
        auto peer = downloader("bad" + std::to_string(n++), c, items);
        ASSERT_NE(peer->port(), 0);
        std::vector<Got> got = wait_log(*peer, has_list);
        ASSERT_EQ(count(got, "interested_resp"), 1u) << joined(peer->lines(0));
        for (const Got& g : got) {
            if (g.name == "interested_resp") {
                ASSERT_FALSE(covers(g.ranges, kSize - kUnit, kUnit)) << "downloaded too fast";
            }
        }
        ASSERT_EQ(registered(), 1);
        choking_pass();
        got = wait_log(*peer, [](const std::vector<Got>& g) { return count(g, "choke") >= 1; });
        EXPECT_EQ(count(got, "unchoke"), 1u);
        EXPECT_EQ(count(got, "choke"), 1u) << joined(peer->lines(0));
        EXPECT_EQ(count(got, "request_resp"), 0u);
        EXPECT_EQ(state_of(id), static_cast<u32>(TASK_STATE_RUNNING));
        peer.reset();
        ASSERT_TRUE(eventually([] { return registered() == 0; }, 20000));
    }

    auto peer = downloader("follow", c, ", \"follow\": 8192");
    ASSERT_NE(peer->port(), 0);
    ASSERT_FALSE(wait_log(*peer, has_list).empty());
    choking_pass();
    ASSERT_TRUE(finishes(id)) << "the task downloads on";
    EXPECT_EQ(read_file_text(downloads_.path() + "/c.bin"), c.bytes);
    // Until the 103 of the whole file and the units of the three blocks checked before it.
    const u64 three_blocks = 3ull * c.ids.part_size;
    std::vector<Got> got = wait_log(*peer, [&](const std::vector<Got>& log) {
        bool whole = false;
        u64 bytes = 0;
        for (const Got& g : log) {
            whole = whole || (g.name == "interested_resp" && covers(g.ranges, 0, kSize));
            if (g.name == "request_resp") bytes += static_cast<u64>(g.length);
        }
        return whole && bytes >= three_blocks;
    });

    // Every 107 was listed by an earlier 103; the bytes are the file's.
    std::vector<std::pair<u64, u64>> listed;
    size_t first_blocks = 0;
    size_t lists = 0;
    u64 served = 0;
    bool whole_listed = false;
    for (const Got& g : got) {
        // The task's end may fail a read of its last block (its file is being finished then).
        if (g.name == "choke") {
            EXPECT_TRUE(whole_listed) << "a choke while the task ran";
        }
        if (g.name == "interested_resp") {
            whole_listed = covers(g.ranges, 0, kSize);
            if (lists++ == 0) {
                for (const auto& [at, length] : g.ranges) first_blocks += length / c.ids.part_size;
            }
            listed = g.ranges;
        }
        if (g.name == "request_resp") {
            EXPECT_TRUE(covers(listed, static_cast<u64>(g.position), static_cast<u64>(g.length)))
                << "a unit not checked: " << g.position;
            served += static_cast<u64>(g.length);
        }
    }
    EXPECT_EQ(lists, 1 + (4 - first_blocks)) << "one 103 at the start and one after each block check";
    EXPECT_GE(served, three_blocks) << "every unit of the first three blocks\n" << joined(peer->lines(0));
    const std::string out = read_file_text(dir_.file("follow.out"));
    EXPECT_EQ(out, c.bytes.substr(0, out.size()));

    // Closing every upload pipe leaves the task's own pipe to its connect manager: unregistered,
    // not freed, and the task's deletion frees it once.
    ASSERT_EQ(registered(), 1);
    const int pipes = on_engine([] { return static_cast<int>(p2p_pipe_count()); });
    ASSERT_EQ(kx_close_upload_pipes(), SUCCESS);
    EXPECT_EQ(registered(), 0);
    // A closed pipe would be freed as soon as its connection has closed.
    EXPECT_FALSE(eventually([&] { return on_engine([] { return static_cast<int>(p2p_pipe_count()); }) != pipes; },
                            2000));
    EXPECT_EQ(kx_stop_task(id), SUCCESS);
    EXPECT_EQ(kx_delete_task(id), SUCCESS);
}

}  // namespace
}  // namespace kxm_test
