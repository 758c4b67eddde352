// test-labels: integration concurrency
// test-timeout: 120
// A P2SP task created by URL through the engine API with every hub answering: hubsim gives the
// file's true ids (from the reference script) and a mirror, and peers from the peer hub, the
// partner CDN, the tracker hub and a DPHub walk of three nodes; nginx serves the origin, the
// mirror and the CDN manager's page. The file must end identical to its source with data from
// both servers, and every peer must reach the connect manager's adders with its source code. Also:
// a related file's mirror serving part of an .apk, and hub answers the engine cannot use.
#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/connect/connect_manager_sources.h"
#include "engine/connect/resource.h"
#include "engine/hub/dphub.h"
#include "engine/task/engine_api.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/p2sp_query.h"
#include "engine/task/p2sp_task.h"
#include "engine/task/task_manager.h"
#include "hub_engine_env.h"
#include "p2sp_hub_env.h"
#include "tests/platform/cid_oracle.h"
#include "tests/support/misbehaving_http.h"
#include "tests/support/nginx_server.h"

namespace {

using namespace kxm_test;

// What the connect manager's peer adders were handed, as "adder from ip".
std::mutex g_added_lock;
std::vector<std::string> g_added;

void record_added(CM_PEER_ADDER adder, u32 ip, u16, u8 from) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = ip;
    inet_ntop(AF_INET, &address, text, sizeof text);
    std::lock_guard<std::mutex> hold(g_added_lock);
    g_added.push_back(std::string(adder == CM_PEER_ADDER_CDN ? "cdn" : "active") + " " + std::to_string(from) + " " +
                      text);
}

std::vector<std::string> added() {
    std::lock_guard<std::mutex> hold(g_added_lock);
    std::vector<std::string> sorted = g_added;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

class P2spHubSources : public HubSimTest {
protected:
    void SetUp() override {
        HubSimTest::SetUp();
        std::lock_guard<std::mutex> hold(g_added_lock);
        g_added.clear();
        cm_set_peer_add_observer_for_test(record_added);
    }
    void TearDown() override {
        HubSimTest::TearDown();
        cm_set_peer_add_observer_for_test(nullptr);
    }
};

std::string peer_60(const std::string& ip, u16 port) {
    return "{\"peer_id\":\"PEERHUBPEER00001\",\"ip\":\"" + ip + "\",\"tcp_port\":" + std::to_string(port) +
           ",\"udp_port\":" + std::to_string(port) + "}";
}

TEST_F(P2spHubSources, UrlTaskTakesIdsMirrorAndEveryPeerSource) {
    if (NginxServer::program().empty()) GTEST_SKIP() << "nginx is not installed";
    // Origin and mirror slow enough that the hub answers come while the data still flows; the
    // origin the slower, so that the mirror, which the hub names only after the ids, has its share.
    std::vector<NginxServer::Site> sites(3);
    sites[0].directives = "location / { limit_rate 128k; }";
    sites[1].directives = "location / { limit_rate 512k; }";
    NginxServer nginx(sites);
    ASSERT_TRUE(nginx.ok());
    const std::string name = "both.bin";
    const u64 size = 3ull * 1048576 + 12345;
    ASSERT_TRUE(write_file(nginx.file(name), random_bytes(size, 52)));
    const cid_oracle::Ids ids = cid_oracle::reference_ids(nginx.file(name), false);
    ASSERT_EQ(ids.bcids.size(), (size + ids.part_size - 1) / ids.part_size);
    std::string bcids;
    for (const std::string& b : ids.bcids) bcids += b;
    // The CDN manager's page: one item inside the script part.
    ASSERT_TRUE(write_file(nginx.file("getCdnresource_common"),
                           "<html><script>var nodes = [{ip:\"127.0.0.16\",port:" +
                               std::to_string(closed_loopback_port()) + "}];</script></html>"));

    const u16 closed = closed_loopback_port();
    const std::string known =
        "\"cid\":\"" + ids.cid + "\",\"gcid\":\"" + ids.gcid + "\",\"size\":" + std::to_string(size);
    ASSERT_TRUE(sim_->set_default(HUB_KIND_PHUB, "{\"code\":60,\"fields\":{" + known + ",\"peers\":[" +
                                                     peer_60("127.0.0.11", closed) + "]}}"));
    ASSERT_TRUE(sim_->set_default(HUB_KIND_PARTNER_CDN, "{\"code\":60,\"fields\":{" + known + ",\"peers\":[" +
                                                            peer_60("127.0.0.12", closed) + "]}}"));
    ASSERT_TRUE(sim_->set_default(HUB_KIND_TRACKER, "{\"code\":236,\"fields\":{\"cookie\":7,\"peers\":[{\"ip\":"
                                                    "\"127.0.0.13\",\"tcp_port\":" +
                                                        std::to_string(closed) + ",\"udp_port\":" +
                                                        std::to_string(closed) + "}]}}"));
    // The DPHub walk: the parent (level 0) gives a peer and names a level-1 node, which names a
    // level-0 node, which gives another peer. The hosts all name 127.0.0.1 but differ as texts.
    const u16 node_port = sim_->port(HUB_KIND_DPHUB_NODE);
    ASSERT_TRUE(sim_->script(HUB_KIND_DPHUB_ROOT, "[{\"code\":22,\"fields\":{\"parent_id\":99,\"parent_host\":"
                                                  "\"127.0.0.1\",\"parent_port\":" +
                                                      std::to_string(node_port) + "}}]"));
    auto rc_peer = [&](const std::string& ip) {
        return "{\"peer_id\":\"DPHUBPEER0000001\",\"ip\":\"" + ip + "\",\"tcp_port\":" + std::to_string(closed) +
               ",\"udp_port\":" + std::to_string(closed) + "}";
    };
    const std::string rc_known = known + ",\"max_peers\":10";
    ASSERT_TRUE(sim_->script(
        HUB_KIND_DPHUB_NODE,
        "[{\"code\":72,\"fields\":{" + rc_known + ",\"peers\":[" + rc_peer("127.0.0.14") +
            "],\"next\":{\"node_id\":5,\"level\":1,\"host\":\"127.0.0.01\",\"port\":" + std::to_string(node_port) +
            "}}},{\"code\":74,\"fields\":{" + rc_known + ",\"nodes\":[{\"node_id\":6,\"level\":0,\"host\":"
            "\"127.00.0.1\",\"port\":" + std::to_string(node_port) + "}]}},"
            "{\"code\":72,\"fields\":{" + rc_known + ",\"peers\":[" + rc_peer("127.0.0.15") + "]}}]"));
    ASSERT_TRUE(sim_->set_default(HUB_KIND_DPHUB_NODE, "{\"code\":72,\"fields\":{" + rc_known + "}}"));

    start(hub_settings(sim_, {}, closed, "",
                       "res_query_setting.cdn_manager_addr=127.0.0.1\nres_query_setting.cdn_manager_port=" +
                           std::to_string(nginx.port(2)) + "\n"),
          true);
    ASSERT_TRUE(eventually([] { return dphub_parent_id() == 99; })) << "the DPHub owner node is known first";
    // The server hub's first request is the enrolment at start-up: the file's answers follow it.
    ASSERT_TRUE(sim_->wait("answer", HUB_KIND_SHUB, 1));
    ASSERT_TRUE(sim_->script(HUB_KIND_SHUB,
                             "[{\"code\":2022,\"result\":1,\"fields\":{" + known + ",\"block_size\":" +
                                 std::to_string(ids.part_size) + ",\"bcids\":\"" + bcids + "\"}},"
                                 "{\"code\":2024,\"result\":1,\"fields\":{" + known + ",\"servers\":[{\"url\":\"" +
                                 nginx.url(1, "/" + name) + "\"}]}}]"));

    TempDir downloads;
    const u32 id = start_url_task(nginx.url(0, "/" + name), downloads.path() + "/", name);
    ASSERT_NE(id, 0u);

    const std::vector<std::string> expected = {
        "active 0 127.0.0.13",  // tracker hub: no GCID in the answer, the task's own is taken
        "active 1 127.0.0.11",  // peer hub
        "active 9 127.0.0.14",  // DPHub parent node
        "active 9 127.0.0.15",  // DPHub node named by the level-1 node
        "cdn 2 127.0.0.16",     // CDN manager page
        "cdn 3 127.0.0.12",     // partner CDN
    };
    EXPECT_TRUE(eventually([&] { return added().size() >= expected.size(); }));
    EXPECT_EQ(added(), expected);

    u32 state = TASK_STATE_RUNNING, failure = 0, taken = 0;
    for (int i = 0; i < 1200 && state == TASK_STATE_RUNNING; i++) {
        with_p2sp_task(id, [&](P2SP_TASK* t) {
            state = t->base.state;
            failure = t->base.failure_code;
            taken = t->query.hub_answer_taken;
        });
        if (state == TASK_STATE_RUNNING) yb_sleep(50);
    }
    ASSERT_EQ(state, static_cast<u32>(TASK_STATE_SUCCESS)) << "failure " << failure;
    EXPECT_EQ(taken, 1u) << "the hub's ids were taken";
    EXPECT_EQ(run_command("cmp '" + nginx.file(name) + "' '" + downloads.file(name) + "' && echo same"), "same\n");
    EXPECT_EQ(kx_stop_task(id), SUCCESS);
    EXPECT_EQ(kx_delete_task(id), SUCCESS);
    // nginx logs a request once it ends, an answer cut short when it sees its connection go.
    auto served_by = [&](size_t site) {
        u64 served = 0;
        for (const auto& r : nginx.requests_to(site))
            if (r.target == "/" + name) served += r.body_bytes;
        return served;
    };
    for (size_t site = 0; site < 2; site++)
        EXPECT_TRUE(eventually([&] { return served_by(site) > 0; }, 5000))
            << (site == 0 ? "origin" : "mirror") << " gave no data";
    std::vector<JsonValue> cdn = sim_->records("request", HUB_KIND_CDN_MANAGER);
    EXPECT_TRUE(cdn.empty()) << "the CDN page comes from nginx, not from hubsim";
    // The request's closing extra CRLF shows in nginx's log as an empty request of its own.
    size_t pages = 0;
    for (const auto& r : nginx.requests_to(2)) pages += r.method == "GET" ? 1 : 0;
    EXPECT_EQ(pages, 1u) << "the CDN manager is asked once";
}

// The peer timer asks again at 120 s only while the task and the engine want more sources: the
// peer hub and the tracker hub whatever they answered, the partner CDN and the CDN manager only
// after a failure; the DPHub, whose root is refused here, waits for its owner node again only
// while more is wanted. "Enough" here is the engine-wide source cap of two, reached when a second
// task's origin joins the first task's.
TEST_F(P2spHubSources, PeerSourcesAskedAgainAt120sOnlyWhileMoreIsWanted) {
    struct Case {
        const char* what;
        const char* settings;
        u32 peer_hub, tracker, partner_cdn, cdn_manager;  // requests after the re-query time
        bool dphub_waits;  // the 2000-ms wait for the DPHub owner is armed again
    } cases[] = {
        {"wants more", "", 2, 2, 1, 2, true},
        {"has enough", "connect_manager.max_res_num=2\n", 1, 1, 1, 1, false},
    };
    const std::string known = "\"cid\":\"" + std::string(40, '1') + "\",\"gcid\":\"" + std::string(40, '2') +
                              "\",\"size\":" + std::to_string(2 * P2SP_HUB_BLOCK_UNIT);
    const u16 closed = closed_loopback_port();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sim_->set_default(HUB_KIND_PHUB, "{\"code\":60,\"fields\":{" + known + "}}"));
        ASSERT_TRUE(sim_->set_default(HUB_KIND_PARTNER_CDN, "{\"code\":60,\"fields\":{" + known + "}}"));
        ASSERT_TRUE(sim_->set_default(HUB_KIND_TRACKER, "{\"code\":236,\"fields\":{}}"));
        // A page without its script part: the CDN manager query fails.
        ASSERT_TRUE(sim_->set_default(HUB_KIND_CDN_MANAGER, "{\"page\":\"<html></html>\"}"));
        start(hub_settings(sim_, {HUB_KIND_DPHUB_ROOT}, closed,
                           std::string("res_query_setting.cmd_retry_times=0\n") + c.settings),
              true);
        ASSERT_TRUE(sim_->wait("answer", HUB_KIND_SHUB, 1));
        ASSERT_TRUE(sim_->script(HUB_KIND_SHUB, "[{\"code\":2022,\"result\":1,\"fields\":{" + known +
                                                    ",\"block_size\":" + std::to_string(P2SP_HUB_BLOCK_UNIT) +
                                                    ",\"bcids\":\"" + std::string(80, '3') +
                                                    "\"}},{\"code\":2024,\"result\":1,\"fields\":{" + known + "}}]"));
        auto origin = std::make_unique<MisbehavingHttpServer>(
            "{\"/never.bin\": {\"stall\": true}, \"/other.bin\": {\"stall\": true}}");
        ASSERT_TRUE(origin->ok());
        TempDir downloads;
        const std::string path = downloads.path() + "/";
        auto create = [&](const std::string& name) { return start_url_task(origin->url("/" + name), path, name); };
        const u32 id = create("never.bin");
        auto query = [&](const std::function<bool(P2SP_TASK*)>& pred) { return p2sp_task_holds(id, pred); };
        ASSERT_TRUE(eventually([&] {
            return query([](P2SP_TASK* t) {
                const P2SP_QUERY_STATE& q = t->query;
                return q.phub_state == P2SP_QUERY_ANSWERED && q.tracker_state == P2SP_QUERY_ANSWERED &&
                       q.partner_cdn_state == P2SP_QUERY_ANSWERED && q.cdn_state == P2SP_QUERY_FAILED &&
                       q.peer_timer != 0 && q.dphub_wait_timer != 0;
            });
        }));
        // The second task's server-hub query gets an answer of no known code and stays out.
        const u32 other = create("other.bin");
        TestClock::advance(121000);
        if (c.peer_hub > 1) {
            EXPECT_TRUE(sim_->wait("request", HUB_KIND_PHUB, 2));
            EXPECT_TRUE(sim_->wait("request", HUB_KIND_TRACKER, 2));
            EXPECT_TRUE(sim_->wait("request", HUB_KIND_CDN_MANAGER, 2));
        }
        yb_sleep(500);
        EXPECT_EQ(sim_->records("request", HUB_KIND_PHUB).size(), c.peer_hub);
        EXPECT_EQ(sim_->records("request", HUB_KIND_TRACKER).size(), c.tracker);
        EXPECT_EQ(sim_->records("request", HUB_KIND_PARTNER_CDN).size(), c.partner_cdn);
        EXPECT_EQ(sim_->records("request", HUB_KIND_CDN_MANAGER).size(), c.cdn_manager);
        EXPECT_EQ(query([](P2SP_TASK* t) { return t->query.dphub_wait_timer != 0; }), c.dphub_waits);
        EXPECT_TRUE(query([](P2SP_TASK* t) { return t->base.state == TASK_STATE_RUNNING; }));
        for (u32 task : {id, other}) {
            EXPECT_EQ(kx_stop_task(task), SUCCESS);
            EXPECT_EQ(kx_delete_task(task), SUCCESS);
        }
        origin.reset();
        TearDown();
        SetUp();
    }
}

// A related file: the server hub names, for an .apk, a larger file that holds the task's bytes at
// an offset, with a mirror of it. That relation mirror serves part of the download, asked only for
// ranges inside the block that holds the task's file, and the file ends identical to its source.
TEST_F(P2spHubSources, RelationMirrorServesPartOfTheDownload) {
    if (NginxServer::program().empty()) GTEST_SKIP() << "nginx is not installed";
    std::vector<NginxServer::Site> sites(2);
    sites[0].directives = "location / { limit_rate 96k; }";  // the origin: slow, the mirror gets its share
    sites[1].directives = "location / { }";
    NginxServer nginx(sites);
    ASSERT_TRUE(nginx.ok());
    const u64 size = 768 * 1024 + 4321;
    const u64 offset = 3 * 65536 + 100;  // where the task's bytes start in the related file
    const std::vector<u8> bytes = random_bytes(size, 91);
    std::vector<u8> container = random_bytes(offset, 92);
    container.insert(container.end(), bytes.begin(), bytes.end());
    const std::vector<u8> tail = random_bytes(50000, 93);
    container.insert(container.end(), tail.begin(), tail.end());
    ASSERT_TRUE(write_file(nginx.file("app.apk"), bytes));
    ASSERT_TRUE(write_file(nginx.file("bundle.bin"), container));
    const cid_oracle::Ids ids = cid_oracle::reference_ids(nginx.file("app.apk"), false);
    std::string bcids;
    for (const std::string& b : ids.bcids) bcids += b;
    const std::string known =
        "\"cid\":\"" + ids.cid + "\",\"gcid\":\"" + ids.gcid + "\",\"size\":" + std::to_string(size);
    const std::string relation = "{\"size\":" + std::to_string(container.size()) +
                                 ",\"blocks\":[{\"first\":0,\"second\":" + std::to_string(offset) +
                                 ",\"length\":" + std::to_string(size) + "}],\"servers\":[{\"url\":\"" +
                                 nginx.url(1, "/bundle.bin") + "\"}]}";
    start(hub_settings(sim_, {HUB_KIND_DPHUB_ROOT}, closed_loopback_port(), "res_query_setting.cmd_retry_times=0\n"),
          true);
    ASSERT_TRUE(sim_->wait("answer", HUB_KIND_SHUB, 1));  // the enrolment of the start
    ASSERT_TRUE(sim_->script(HUB_KIND_SHUB,
                             "[{\"code\":2022,\"result\":1,\"fields\":{" + known + ",\"block_size\":" +
                                 std::to_string(ids.part_size) + ",\"bcids\":\"" + bcids + "\",\"suffix\":\"apk\"}},"
                                 "{\"code\":2024,\"result\":1,\"fields\":{" + known + "}},"
                                 "{\"code\":2042,\"result\":1,\"fields\":{" + known + ",\"files\":[" + relation +
                                 "]}}]"));
    TempDir downloads;
    const u32 id = start_url_task(nginx.url(0, "/app.apk"), downloads.path() + "/", "app.apk");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(eventually([&] { return p2sp_task_holds(id, [](P2SP_TASK* t) {
        return t->base.state != TASK_STATE_RUNNING; }); }, 60000));
    u32 relations = 0;
    with_p2sp_task(id, [&](P2SP_TASK* t) { relations = t->relation_count; });
    EXPECT_EQ(relations, 1u) << "the related file was recorded";
    EXPECT_TRUE(p2sp_task_holds(id, [](P2SP_TASK* t) { return t->base.state == TASK_STATE_SUCCESS; }));
    EXPECT_TRUE(read_file_bytes(downloads.file("app.apk")) == bytes);
    EXPECT_EQ(kx_stop_task(id), SUCCESS);
    EXPECT_EQ(kx_delete_task(id), SUCCESS);

    std::vector<JsonValue> asked = sim_->records("request", HUB_KIND_SHUB);
    ASSERT_GE(asked.size(), 4u);
    EXPECT_EQ(json_int(asked[3].get(), "command"), 2041) << "the relation query for the .apk";
    // Every range asked of the related file lies inside the block, and some data came from it.
    u64 served = 0;
    for (const auto& r : nginx.requests_to(1)) {
        if (r.target != "/bundle.bin") continue;
        served += r.body_bytes;
        u64 first = 0, last = 0;
        ASSERT_EQ(sscanf(r.range.c_str(), "bytes=%llu-%llu", reinterpret_cast<unsigned long long*>(&first),
                         reinterpret_cast<unsigned long long*>(&last)),
                  2)
            << r.range;
        EXPECT_GE(first, offset) << r.range;
        EXPECT_LT(last, offset + size) << r.range;
    }
    EXPECT_GT(served, 0u) << "the relation mirror served nothing";
}

// Hub answers the engine cannot use (another command's code, a bad fill, a bare 12-byte head)
// still end their query: a small file downloads from its origin once the server hub's answer
// failed, the server hub is asked again at 120 s, and so is a peer hub whose answer was unusable.
TEST_F(P2spHubSources, UnusableAnswersEndTheirQueryAndAreAskedAgain) {
    if (NginxServer::program().empty()) GTEST_SKIP() << "nginx is not installed";
    std::vector<NginxServer::Site> sites(1);
    sites[0].directives = "location / { }";
    NginxServer nginx(sites);
    ASSERT_TRUE(nginx.ok());
    const std::vector<u8> bytes = random_bytes(5000, 68);
    ASSERT_TRUE(write_file(nginx.file("small.bin"), bytes));
    struct Case {
        const char* what;
        const char* answer;
    } cases[] = {
        {"another command's code", R"({"code":2024,"result":1,"fields":{}})"},
        {"a bad fill", R"({"code":2022,"result":0,"fill":17})"},
        {"a bare head", R"({"packet":"","plain":true})"},
    };
    const u16 closed = closed_loopback_port();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(hub_settings(sim_, {HUB_KIND_DPHUB_ROOT}, closed, "res_query_setting.cmd_retry_times=0\n"), true);
        ASSERT_TRUE(sim_->wait("answer", HUB_KIND_SHUB, 1));  // the enrolment of the start
        ASSERT_TRUE(sim_->set_default(HUB_KIND_SHUB, c.answer));
        TempDir downloads;
        const u32 small = start_url_task(nginx.url(0, "/small.bin"), downloads.path() + "/", "small.bin");
        ASSERT_NE(small, 0u);
        ASSERT_TRUE(eventually([&] { return p2sp_task_holds(small, [](P2SP_TASK* t) {
            return t->base.state == TASK_STATE_SUCCESS; }); }, 20000)) << "never finished";
        EXPECT_TRUE(read_file_bytes(downloads.file("small.bin")) == bytes);
        EXPECT_EQ(kx_stop_task(small), SUCCESS);
        EXPECT_EQ(kx_delete_task(small), SUCCESS);

        auto origin = std::make_unique<MisbehavingHttpServer>("{\"/never.bin\": {\"stall\": true}}");
        ASSERT_TRUE(origin->ok());
        const u32 id = start_url_task(origin->url("/never.bin"), downloads.path() + "/", "never.bin");
        ASSERT_TRUE(eventually([&] { return p2sp_task_holds(id, [](P2SP_TASK* t) {
            return t->shub_state == P2SP_QUERY_FAILED && t->query.shub_timer != 0; }); }));
        const size_t asked = sim_->records("request", HUB_KIND_SHUB).size();
        TestClock::advance(121000);
        EXPECT_TRUE(sim_->wait("request", HUB_KIND_SHUB, static_cast<int>(asked + 1))) << "not asked again";
        EXPECT_EQ(kx_stop_task(id), SUCCESS);
        EXPECT_EQ(kx_delete_task(id), SUCCESS);
        origin.reset();
        TearDown();
        SetUp();
    }

    // The peer hub, once the ids are known.
    const std::string known = "\"cid\":\"" + std::string(40, '1') + "\",\"gcid\":\"" + std::string(40, '2') +
                              "\",\"size\":" + std::to_string(2 * P2SP_HUB_BLOCK_UNIT);
    ASSERT_TRUE(sim_->set_default(HUB_KIND_PHUB, R"({"code":236,"result":0,"fields":{}})"));
    start(hub_settings(sim_, {HUB_KIND_DPHUB_ROOT}, closed, "res_query_setting.cmd_retry_times=0\n"), true);
    ASSERT_TRUE(sim_->wait("answer", HUB_KIND_SHUB, 1));
    ASSERT_TRUE(sim_->script(HUB_KIND_SHUB, "[{\"code\":2022,\"result\":1,\"fields\":{" + known +
                                                ",\"block_size\":" + std::to_string(P2SP_HUB_BLOCK_UNIT) +
                                                ",\"bcids\":\"" + std::string(80, '3') +
                                                "\"}},{\"code\":2024,\"result\":1,\"fields\":{" + known + "}}]"));
    auto origin = std::make_unique<MisbehavingHttpServer>("{\"/never.bin\": {\"stall\": true}}");
    ASSERT_TRUE(origin->ok());
    TempDir downloads;
    const u32 id = start_url_task(origin->url("/never.bin"), downloads.path() + "/", "never.bin");
    ASSERT_TRUE(eventually([&] { return p2sp_task_holds(id, [](P2SP_TASK* t) {
        return t->query.phub_state == P2SP_QUERY_FAILED && t->query.peer_timer != 0; }); }));
    EXPECT_EQ(sim_->records("request", HUB_KIND_PHUB).size(), 1u);
    TestClock::advance(121000);
    EXPECT_TRUE(sim_->wait("request", HUB_KIND_PHUB, 2)) << "the peer hub was not asked again";
    EXPECT_EQ(kx_stop_task(id), SUCCESS);
    EXPECT_EQ(kx_delete_task(id), SUCCESS);
}

}  // namespace
