// test-labels: integration concurrency
// The P2SP task's hub-query schedule under the engine's test clock, on the real engine start-up.
// No hub runs: every query fails at once, and hub answers are handed to the answer handlers on the
// engine thread. The origin is a server that never answers (or nginx where data must flow).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/connect/connect_manager_sources.h"
#include "engine/connect/resource.h"
#include "engine/task/engine_api.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/p2sp_query.h"
#include "engine/task/p2sp_task.h"
#include "engine/task/task.h"
#include "engine/task/task_manager.h"
#include "platform/settings.h"
#include "tests/support/engine_env.h"
#include "tests/support/misbehaving_http.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_clock.h"

namespace {

using kxm_test::TempDir;
using kxm_test::TestClock;

const u32 kBlock = P2SP_HUB_BLOCK_UNIT;

class P2spQuery : public ::testing::Test {
protected:
    void TearDown() override {
        if (started_) {
            kx_uninit();
            setting_cfg_dir(nullptr);
            TestClock::uninstall();
            started_ = false;
        }
        stall_.reset();
    }
    // Starts the engine with `extra` settings and a task on an origin that never answers.
    void start(const std::string& extra = "") {
        TestClock::install();
        ASSERT_EQ(setting_cfg_dir(cfg_.path().c_str()), SUCCESS);
        ASSERT_TRUE(kxm_test::write_file(cfg_.file("download.cfg"), "res_query_setting.cmd_retry_times=0\n" + extra));
        ASSERT_EQ(kx_set_log_conf_path(cfg_.file("log.conf").c_str()), SUCCESS);
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        started_ = true;
    }
    void create(const std::string& url, const std::string& name) {
        const std::string path = downloads_.path() + "/";
        ASSERT_EQ(kx_create_new_task_by_url(url.c_str(), static_cast<u32>(url.size()), nullptr, 0, nullptr, 0,
                                            path.c_str(), static_cast<u32>(path.size()), name.c_str(),
                                            static_cast<u32>(name.size()), &id_),
                  SUCCESS);
        ASSERT_EQ(kx_start_task(id_), SUCCESS);
    }
    void start_stalled(const std::string& extra = "") {
        start(extra);
        stall_.reset(new kxm_test::MisbehavingHttpServer("{\"/never.bin\": {\"stall\": true}}"));
        ASSERT_TRUE(stall_->ok());
        create(stall_->url("/never.bin"), "never.bin");
    }
    // Runs fn on the engine thread with the task (skipped when the task is gone).
    void with_task(const std::function<void(P2SP_TASK*)>& fn) {
        kxm_test::on_engine([&] {
            TASK* task = nullptr;
            if (tm_get_task_by_id(id_, &task) == SUCCESS) fn(reinterpret_cast<P2SP_TASK*>(task));
            return 0;
        });
    }
    template <typename T>
    T read(const std::function<T(P2SP_TASK*)>& fn) {
        T value{};
        with_task([&](P2SP_TASK* t) { value = fn(t); });
        return value;
    }
    bool eventually(const std::function<bool(P2SP_TASK*)>& fn, int ms = 3000) {
        for (int i = 0; i < ms / 20; i++) {
            if (read<bool>(fn)) return true;
            yb_sleep(20);
        }
        return false;
    }
    // Hands a 2021 answer to its handler as the hub's reply to a query in flight.
    int answer_2021(u64 size, u32 block_size, u32 bcid_count) {
        std::vector<u8> cid(20, 0x11), gcid(20, 0x22), bcids(bcid_count * 20, 0x33);
        int ret = -1;
        with_task([&](P2SP_TASK* t) {
            t->shub_state = P2SP_QUERY_BUSY;
            ret = pt_notify_res_query_shub(&t->query.requester, SUCCESS, 0, 0, size, cid.data(), gcid.data(), 0,
                                           bcids.data(), static_cast<u32>(bcids.size()), block_size, 0, "", 0);
        });
        return ret;
    }
    u32 state() {
        return read<u32>([](P2SP_TASK* t) { return t->base.state; });
    }

    TempDir cfg_;
    TempDir downloads_;
    std::unique_ptr<kxm_test::MisbehavingHttpServer> stall_;
    bool started_ = false;
    u32 id_ = 0;
};

auto shub_queries = [](P2SP_TASK* t) { return t->query.info_query_count; };

TEST_F(P2spQuery, ServerHubAskedAgainAfter120sOnlyWhileMoreIsWanted) {
    struct Case {
        const char* what;
        const char* settings;
        u32 after_retry;
    } cases[] = {
        {"wants more sources", "", 2},
        {"has enough sources", "connect_manager.max_res_num=0\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_stalled(c.settings);
        ASSERT_TRUE(eventually([](P2SP_TASK* t) { return t->shub_state == P2SP_QUERY_FAILED && t->query.shub_timer != 0; }));
        EXPECT_EQ(read<u32>(shub_queries), 1u);
        TestClock::advance(115000);
        yb_sleep(300);
        EXPECT_EQ(read<u32>(shub_queries), 1u) << "too early";
        TestClock::advance(6000);
        if (c.after_retry > 1) {
            EXPECT_TRUE(eventually([&](P2SP_TASK* t) { return t->query.info_query_count == c.after_retry; }));
        } else {
            yb_sleep(300);
        }
        EXPECT_EQ(read<u32>(shub_queries), c.after_retry);
        EXPECT_EQ(state(), static_cast<u32>(TASK_STATE_RUNNING));
        TearDown();
    }
}

// A consistent 2021 answer gives the ids; then the peer sources are asked, DPHub again every
// 2000 ms while its owner is unknown, the peer hub again at 120 s; stop ends all of it.
TEST_F(P2spQuery, PeerSourcesDphubWaitAndStop) {
    start_stalled();
    ASSERT_TRUE(eventually([](P2SP_TASK* t) { return t->shub_state == P2SP_QUERY_FAILED; }));
    ASSERT_EQ(answer_2021(3 * kBlock - 5, kBlock, 3), SUCCESS);
    EXPECT_EQ(read<u32>([](P2SP_TASK* t) { return t->query.hub_answer_taken; }), 1u);
    ASSERT_TRUE(eventually([](P2SP_TASK* t) {
        return t->query.dphub_wait_timer != 0 && t->query.phub_stats.failed == 1 && t->query.peer_timer != 0;
    }));
    // Each wait that ends asks DPHub and, with the owner still unknown, arms the next one.
    const u32 armed = read<u32>([](P2SP_TASK* t) { return t->query.dphub_wait_timer; });
    TestClock::advance(2100);
    ASSERT_TRUE(eventually([&](P2SP_TASK* t) { return t->query.dphub_wait_timer != 0 && t->query.dphub_wait_timer != armed; }));
    const u32 first_wait = read<u32>([](P2SP_TASK* t) { return t->query.dphub_wait_timer; });
    TestClock::advance(1000);
    yb_sleep(200);
    EXPECT_EQ(read<u32>([](P2SP_TASK* t) { return t->query.dphub_wait_timer; }), first_wait) << "too early";
    TestClock::advance(1200);
    EXPECT_TRUE(eventually([&](P2SP_TASK* t) {
        return t->query.dphub_wait_timer != 0 && t->query.dphub_wait_timer != first_wait;
    })) << "DPHub asked again after 2000 ms";

    TestClock::advance(115000);
    yb_sleep(300);
    EXPECT_EQ(read<u32>([](P2SP_TASK* t) { return t->query.phub_stats.failed; }), 1u) << "too early";
    TestClock::advance(6000);
    EXPECT_TRUE(eventually([](P2SP_TASK* t) { return t->query.phub_stats.failed == 2; })) << "peer hub again at 120 s";

    ASSERT_EQ(kx_stop_task(id_), SUCCESS);
    with_task([](P2SP_TASK* t) {
        EXPECT_EQ(t->query.shub_timer, 0u);
        EXPECT_EQ(t->query.peer_timer, 0u);
        EXPECT_EQ(t->query.dphub_wait_timer, 0u);
        EXPECT_EQ(t->query.dphub_state, static_cast<u32>(P2SP_QUERY_STOPPED));
    });
    TestClock::advance(125000);
    yb_sleep(500);
    with_task([](P2SP_TASK* t) {
        EXPECT_EQ(t->query.info_query_count, 1u) << "no server-hub query after stop";
        EXPECT_EQ(t->query.phub_stats.failed, 2u) << "no peer-hub query after stop";
    });
    // Delete at once: a timer left behind would fire on the freed task (ASan shows it).
    ASSERT_EQ(kx_delete_task(id_), SUCCESS);
    TestClock::advance(3000);
    yb_sleep(300);
}

// The hub's block layout must fit its size; else the answer is not taken and the data manager
// computes the ids itself.
TEST_F(P2spQuery, AnswerWithABadBlockLayoutIsNotTaken) {
    struct Case {
        const char* what;
        u64 size;
        u32 block_size, bcids;
        bool taken;
    } cases[] = {
        {"fits", 2 * kBlock + 1, kBlock, 3, true},
        {"larger block, fits", 5 * kBlock, 4 * kBlock, 2, true},
        {"block size 0", 2 * kBlock, 0, 2, false},
        {"block size not a multiple of 16384", 2 * kBlock, kBlock + 512, 2, false},
        {"one block id too few", 2 * kBlock + 1, kBlock, 2, false},
        {"one block id too many", 2 * kBlock, kBlock, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_stalled();
        ASSERT_TRUE(eventually([](P2SP_TASK* t) { return t->shub_state == P2SP_QUERY_FAILED; }));
        EXPECT_EQ(answer_2021(c.size, c.block_size, c.bcids), SUCCESS);
        EXPECT_EQ(state(), static_cast<u32>(TASK_STATE_RUNNING)) << "the task does not fail";
        EXPECT_EQ(read<u32>([](P2SP_TASK* t) { return t->query.hub_answer_taken; }), c.taken ? 1u : 0u);
        if (!c.taken) {
            EXPECT_EQ(read<u32>([](P2SP_TASK* t) { return t->shub_state; }), u32{P2SP_QUERY_FAILED});
        }
        TearDown();
    }
}

// A peer named without GCID (the tracker hub's) is the task's only once the task knows its GCID:
// before that nothing reaches the connect manager.
u32 g_peers_seen = 0;
void count_peer(CM_PEER_ADDER, u32, u16, u8) { g_peers_seen++; }

TEST_F(P2spQuery, PeerWithoutGcidWaitsForTheTasksOwn) {
    start_stalled();
    ASSERT_TRUE(eventually([](P2SP_TASK* t) { return t->shub_state == P2SP_QUERY_FAILED; }));
    g_peers_seen = 0;
    cm_set_peer_add_observer_for_test(count_peer);
    auto add_peer = [&] {
        return read<int>([](P2SP_TASK* t) {
            return dt_add_peer_resource(&t->base, -1, "TRACKERPEER00001", nullptr, ~0ull, 0, htonl(INADDR_LOOPBACK),
                                        1, 1, 0, P2P_FROM_TRACKER, 0);
        });
    };
    EXPECT_EQ(add_peer(), -1) << "no GCID yet";
    EXPECT_EQ(read<u32>([](P2SP_TASK*) { return g_peers_seen; }), 0u);
    ASSERT_EQ(answer_2021(2 * kBlock, kBlock, 2), SUCCESS);
    EXPECT_EQ(read<u32>([](P2SP_TASK* t) { return t->gcid_known; }), 1u) << "the hub's GCID is the task's";
    EXPECT_NE(add_peer(), -1);
    EXPECT_EQ(read<u32>([](P2SP_TASK*) { return g_peers_seen; }), 1u);
    cm_set_peer_add_observer_for_test(nullptr);
}

// No hub answers and none was ever taken: the data manager computes the ids itself and the task
// finishes from its origin alone.
TEST_F(P2spQuery, FailedServerHubLeavesTheOriginToFinish) {
    if (kxm_test::NginxServer::program().empty()) GTEST_SKIP() << "nginx is not installed";
    std::vector<kxm_test::NginxServer::Site> sites(1);
    sites[0].directives = "location / { }";
    kxm_test::NginxServer nginx(sites);
    ASSERT_TRUE(nginx.ok());
    // A file below one data unit waits for the hub before its size is believed.
    const u64 sizes[] = {1000, 3 * kBlock + 77};
    start();
    for (u64 size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "origin" + std::to_string(size) + ".bin";
        const std::vector<u8> bytes = kxm_test::random_bytes(size, 52);
        ASSERT_TRUE(kxm_test::write_file(nginx.file(name), bytes));
        create(nginx.url(0, "/" + name), name);
        u32 s = TASK_STATE_RUNNING;
        u32 hub_queries = 0, taken = 1;
        for (int i = 0; i < 600 && s == TASK_STATE_RUNNING; i++) {
            with_task([&](P2SP_TASK* t) {
                s = t->base.state;
                hub_queries = t->query.info_query_count;
                taken = t->query.hub_answer_taken;
            });
            if (s == TASK_STATE_RUNNING) yb_sleep(50);
        }
        EXPECT_EQ(s, static_cast<u32>(TASK_STATE_SUCCESS));
        EXPECT_GE(hub_queries, 1u) << "the server hub was asked";
        EXPECT_EQ(taken, 0u);
        EXPECT_TRUE(kxm_test::read_file_bytes(downloads_.file(name)) == bytes);
        EXPECT_EQ(kx_stop_task(id_), SUCCESS);
        EXPECT_EQ(kx_delete_task(id_), SUCCESS);
    }
}

}  // namespace
