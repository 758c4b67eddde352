// test-labels: slow integration
// test-timeout: 600
// The eMule task with the service's hubs, end to end: hubsim stands in for the hubs and for the
// report servers, amuled (Debian's amule-daemon) shares the file in a network namespace of the
// test, nginx is the mirror the server hub names. The eMule hub maps the file to the ids of the
// python reference; the server hub's mirror and amuled both serve bytes; the eMule tracker's
// record brings amuled to a link without sources and its cookie goes back in the next 161; a hub
// without a record marks the file for the insert report at completion.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "engine/task/emule_task.h"
#include "engine/task/engine_api_service.h"
#include "engine/task/task_manager.h"
#include "tests/engine/emule/emule_task_env.h"
#include "tests/engine/emule/emule_test_env.h"
#include "tests/engine/hub/reporter_env.h"
#include "tests/platform/cid_oracle.h"
#include "tests/support/nginx_server.h"

namespace {

using namespace kxm_test;

constexpr char kMarker[] = "EMULE_TASK_HUB_IN_NAMESPACE";
constexpr char kName[] = "three.bin";
constexpr i32 kExternalId = 871;

i32 g_event_id = 0;
i32 g_event = 0;
void on_event(int id, int event) {
    g_event_id = id;
    g_event = event;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

class EmuleTaskHub : public EngineTest {
protected:
    // amuled paced so that a download takes a while, sharing a file of three parts (the last of
    // one byte); false (with a failure) when something is missing.
    bool share(u32 max_upload_kb) {
        int status = 0;
        run_command("command -v amuled amulecmd", &status);
        EXPECT_EQ(status, 0) << "amuled and amulecmd come with scripts/install-deps (amule-daemon)";
        if (status != 0) return false;
        conf_.home = home_.file("amule");
        conf_.max_upload_kb = max_upload_kb;
        conf_.lifetime_seconds = 400;
        data_ = random_bytes(2 * EMULE_PART_SIZE + 1, 871);
        shared_ = conf_.home + "/Incoming/" + kName;
        if (system(("mkdir -p '" + conf_.home + "/Incoming'").c_str()) != 0 || !write_file(shared_, data_))
            return false;
        const bool started = start_amuled(conf_, &amuled_);
        EXPECT_TRUE(started) << read_file_text(conf_.home + "/amuled.out");
        return started;
    }
    // The engine with every hub at hubs_ (the DPHub root refused) and every report at reports_;
    // no server, no KAD.
    void start_engine() {
        const u16 closed = closed_loopback_port();
        std::string text = "emule.enable_server=0\nemule.enable_kad=0\nemule.enable_p2sp=1\n";
        for (u32 kind = REPORTER_KIND_SHUB; kind < REPORTER_KIND_COUNT; ++kind) {
            text += std::string("reporter_setting.") + kReporterHostKeys[kind] + "=127.0.0.1\n";
            text += std::string("reporter_setting.") + kReporterPortKeys[kind] + "=" +
                    std::to_string(reports_.port(kind)) + "\n";
        }
        ASSERT_TRUE(write_file(dir_.file("download.cfg"), hub_settings(&hubs_, {HUB_KIND_DPHUB_ROOT}, closed, text)));
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        ASSERT_EQ(kx_set_notify_event_callback(on_event), SUCCESS);
        // The server hub's enrolment at start comes before the file's queries.
        ASSERT_TRUE(hubs_.wait("answer", HUB_KIND_SHUB, 1, 30));
    }
    u32 start_task(const std::vector<std::string>& sources) {
        const std::string link = ed2k_link_of(kName, data_.size(), hashes().file_hash, sources);
        u32 id = 0;
        EXPECT_EQ(create_emule_task(link, downloads_.path(), "", &id), SUCCESS);
        EXPECT_EQ(kx_set_extern_id(id, kExternalId), SUCCESS);
        EXPECT_EQ(kx_start_task(id), SUCCESS);
        return id;
    }
    TASK_INFO wait_end(u32 id) {
        TASK_INFO info{};
        wait_until([&] {
            info = task_info_of(id);
            return info.state == TASK_STATE_SUCCESS || info.state == TASK_STATE_FAILED;
        }, 300000);
        return info;
    }
    EMULE_TASK* task_of(u32 id) {
        TASK* task = nullptr;
        on_engine([&] { return tm_get_task_by_id(id, &task); });
        return reinterpret_cast<EMULE_TASK*>(task);
    }
    const Ed2kHashes& hashes() { return ed2k_hashes_of(shared_); }
    std::string amuled_source() const { return "127.0.0.1:" + std::to_string(conf_.port); }
    bool downloaded_equal() { return read_file_bytes(downloads_.file(kName)) == data_; }
    // hubsim's requests of a kind with the command.
    std::vector<JsonValue> requests(u32 kind, u32 command) {
        std::vector<JsonValue> found;
        for (JsonValue& r : hubs_.records("request", static_cast<int>(kind)))
            if (json_int(r.get(), "command") == command) found.push_back(std::move(r));
        return found;
    }
    std::vector<JsonValue> reports(u32 kind, u32 command) {
        std::vector<JsonValue> found;
        for (JsonValue& r : reports_.records("request", static_cast<int>(kind)))
            if (json_int(r.get(), "command") == command) found.push_back(std::move(r));
        return found;
    }
    // The eMule hub's report device has nothing queued or under way.
    static bool emule_reports_idle() {
        return on_engine([] {
                   const REPORTER_DEVICE* device = reporter_get_device(REPORTER_KIND_EMULE_HUB);
                   return device == nullptr || (device->cur_cmd == nullptr && list_size(&device->cmd_queue) == 0)
                              ? 1
                              : 0;
               }) == 1;
    }
    // The eMule hub's answer mapping the file, from amuled's file.
    std::string mapped_answer(const cid_oracle::Ids& ids) {
        return "{\"code\":5001,\"result\":1,\"fields\":{\"cid\":\"" + ids.cid + "\",\"gcid\":\"" + ids.gcid +
               "\",\"part_hashes\":\"" + to_hex(hashes().part_hashes) + "\",\"aich\":\"" + std::string(40, 'b') +
               "\"}}";
    }

    AmuledConfig conf_;
    TempDir home_;
    TempDir downloads_;
    ServerProcess amuled_;
    std::vector<u8> data_;
    std::string shared_;
    HubSim hubs_{400};
    HubSim reports_{400, "--report"};
};

TEST_F(EmuleTaskHub, TheHubMapsTheFileAndItsMirrorServesBesideAmuled) {
    if (getenv(kMarker) == nullptr) return run_test_in_namespace({"-n"}, kMarker, 560000);
    bring_loopback_up();
    if (NginxServer::program().empty()) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(hubs_.ok() && reports_.ok());
    ASSERT_TRUE(share(256));
    // The mirror as slow as amuled, so that both have their share when the hub names it.
    std::vector<NginxServer::Site> sites(1);
    sites[0].directives = "location / { limit_rate 256k; }";
    NginxServer nginx(sites, "", 400);
    ASSERT_TRUE(nginx.ok());
    ASSERT_TRUE(write_file(nginx.file(kName), data_));
    const cid_oracle::Ids ids = cid_oracle::reference_ids(shared_, false);
    ASSERT_EQ(ids.gcid.size(), 40u);

    start_engine();
    ASSERT_TRUE(hubs_.script(HUB_KIND_EMULE_HUB, "[" + mapped_answer(ids) + "]"));
    ASSERT_TRUE(hubs_.set_default(HUB_KIND_SHUB, "{\"code\":2024,\"result\":1,\"fields\":{\"cid\":\"" + ids.cid +
                                                     "\",\"gcid\":\"" + ids.gcid + "\",\"size\":" +
                                                     std::to_string(data_.size()) + ",\"servers\":[{\"url\":\"" +
                                                     nginx.url(0, std::string("/") + kName) + "\"}]}}"));
    ASSERT_TRUE(hubs_.set_default(HUB_KIND_EMULE_TRACKER, "{\"code\":162,\"result\":1,\"fields\":{}}"));
    const u32 id = start_task({amuled_source()});

    const TASK_INFO info = wait_end(id);
    ASSERT_EQ(info.state, static_cast<u32>(TASK_STATE_SUCCESS)) << info.failure_code;
    EXPECT_TRUE(downloaded_equal());
    // The 5001 asked about this file; the mapping is the reference's ids and the event was heard.
    std::vector<JsonValue> asked = requests(HUB_KIND_EMULE_HUB, 5001);
    ASSERT_EQ(asked.size(), 1u);
    json_object* cmd = json_field(asked[0].get(), "cmd");
    EXPECT_EQ(json_text(cmd, "file_hash"), to_hex(hashes().file_hash));
    EXPECT_EQ(json_int(cmd, "size"), static_cast<long long>(data_.size()));
    u8 gcid[20] = {};
    ASSERT_EQ(kx_get_task_gcid(id, gcid), SUCCESS);
    EXPECT_EQ(upper(to_hex(gcid, 20)), upper(ids.gcid));
    EXPECT_EQ(upper(to_hex(task_of(id)->data_manager->hub_cid, 20)), upper(ids.cid));
    EXPECT_EQ(g_event_id, kExternalId);
    EXPECT_EQ(g_event, 1);
    // Both sources gave bytes: nginx's log, amuled's statistics.
    u64 mirrored = 0;
    for (const auto& r : nginx.requests())
        if (r.target == std::string("/") + kName) mirrored += r.body_bytes;
    EXPECT_GT(mirrored, 0u) << "the mirror gave nothing";
    EXPECT_GT(amuled_uploaded_bytes(conf_), 0.0) << "amuled gave nothing";
    // At most three server-hub queries about the file in the task's life.
    const size_t shub_queries = requests(HUB_KIND_SHUB, 2021).size() + requests(HUB_KIND_SHUB, 2023).size();
    EXPECT_GE(shub_queries, 1u);
    EXPECT_LE(shub_queries, 3u);
    // A mapped file is not reported as new: the download statistics come (queued with the insert
    // report when there is one), the insert report does not.
    EXPECT_TRUE(wait_until([&] { return !reports(REPORTER_KIND_STAT_HUB, 5005).empty(); }, 30000));
    EXPECT_TRUE(emule_reports_idle());
    EXPECT_TRUE(reports(REPORTER_KIND_EMULE_HUB, 5003).empty()) << "no insert report for a file the hub knows";
    ASSERT_EQ(kx_stop_task(id), SUCCESS);
    ASSERT_EQ(kx_delete_task(id), SUCCESS);
    ASSERT_EQ(kx_uninit(), SUCCESS);
    amuled_.stop();
}

TEST_F(EmuleTaskHub, TheTrackersRecordBringsAmuledAndItsCookieGoesBack) {
    if (getenv(kMarker) == nullptr) return run_test_in_namespace({"-n"}, kMarker, 560000);
    bring_loopback_up();
    ASSERT_TRUE(hubs_.ok() && reports_.ok());
    // Slow enough that the task still runs at the re-query.
    ASSERT_TRUE(share(80));
    start_engine();
    // The eMule hub holds no record (result 1, found 0); the eMule tracker names amuled.
    ASSERT_TRUE(hubs_.script(HUB_KIND_EMULE_HUB, "[{\"code\":5001,\"result\":1,\"fields\":{\"found\":0}}]"));
    ASSERT_TRUE(hubs_.set_default(HUB_KIND_EMULE_TRACKER,
                                  "{\"code\":162,\"result\":1,\"fields\":{\"cookie\":4242,\"peers\":[{\"ip\":"
                                  "\"127.0.0.1\",\"tcp_port\":" +
                                      std::to_string(conf_.port) + "}]}}"));
    const u32 id = start_task({});
    // The re-query 120 s later, while amuled's data still flows, carries the cookie.
    ASSERT_TRUE(hubs_.wait("answer", HUB_KIND_EMULE_TRACKER, 1, 30));
    wait_until([&] { return task_info_of(id).downloaded_bytes > 0; }, 120000);
    ASSERT_GT(task_info_of(id).downloaded_bytes, 0u) << "amuled from the tracker's record gave nothing";
    // (Each wait on hubsim is bounded by its control connection's 30 s.)
    bool again = false;
    for (int i = 0; i < 9 && !again; ++i) again = hubs_.wait("request", HUB_KIND_EMULE_TRACKER, 2, 20);
    ASSERT_TRUE(again) << "no re-query while the task runs";
    const std::vector<JsonValue> queries = requests(HUB_KIND_EMULE_TRACKER, 161);
    ASSERT_GE(queries.size(), 2u);
    EXPECT_EQ(json_int(json_field(queries[0].get(), "cmd"), "cookie"), 0);
    EXPECT_EQ(json_int(json_field(queries[1].get(), "cmd"), "cookie"), 4242);
    EXPECT_EQ(json_text(json_field(queries[0].get(), "cmd"), "file_hash"), to_hex(hashes().file_hash));

    const TASK_INFO info = wait_end(id);
    ASSERT_EQ(info.state, static_cast<u32>(TASK_STATE_SUCCESS)) << info.failure_code;
    EXPECT_TRUE(downloaded_equal());
    EXPECT_EQ(task_of(id)->hub_has_no_record, 1u);
    // The file the hub did not know is reported at completion with its hashes.
    ASSERT_TRUE(wait_until([&] { return !reports(REPORTER_KIND_EMULE_HUB, 5003).empty(); }, 30000));
    const std::vector<JsonValue> inserted = reports(REPORTER_KIND_EMULE_HUB, 5003);
    ASSERT_EQ(inserted.size(), 1u);
    EXPECT_EQ(report_field(inserted[0].get(), "file_id"), to_hex(hashes().file_hash));
    ASSERT_EQ(kx_stop_task(id), SUCCESS);
    ASSERT_EQ(kx_delete_task(id), SUCCESS);
    ASSERT_EQ(kx_uninit(), SUCCESS);
    amuled_.stop();
}

}  // namespace
