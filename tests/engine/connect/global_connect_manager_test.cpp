// test-labels: unit concurrency
// The engine-wide connect layer: the even split of the pipe limit at each registration and its
// filter floor, the strategy switch, the engine-wide source count, the per-task limit forwarders,
// and the pause of all pipes around small HTTP requests.
#include "engine/connect/global_connect_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/connect/connect_manager_cycle.h"
#include "platform/net_info.h"
#include "tests/engine/connect/connect_manager_env.h"

namespace {

using namespace kxm_test;

// Each test loads its settings through start() and then works inside one run() call, where it also
// releases its tasks: a task still registered counts in the next split of the pipe limit, and its
// sources stay in the engine-wide count.
class GlobalConnect : public kxm_test::ConnectManagerTest {};

struct Limits {
    u32 pipes, low_limit;
};
Limits limits() { return {cm_max_pipe_num(), cm_pipes_num_low_limit()}; }
bool operator==(const Limits& a, const Limits& b) { return a.pipes == b.pipes && a.low_limit == b.low_limit; }
// Found by gtest through argument-dependent lookup, since it stands in the namespace of Limits;
// without it a failed comparison would print raw bytes.
std::ostream& operator<<(std::ostream& out, const Limits& l) {
    return out << "{pipes " << l.pipes << ", low limit " << l.low_limit << "}";
}

// Each registration splits 64 pipes evenly; the filter floor is a third of the share at most and
// comes back when the share grows again.
TEST_F(GlobalConnect, RegistrationSplitsThePipeLimit) {
    start();
    run([] {
        std::vector<std::unique_ptr<TestTask>> tasks;
        auto add = [&] {
            // The vector holds pointers, so its growth moves these and a registered TestTask keeps
            // its address until release().
            tasks.push_back(std::make_unique<TestTask>());
            return tasks.back()->init();
        };
        auto drop_to = [&](size_t n) {
            while (tasks.size() > n) {
                tasks.back()->release();
                tasks.pop_back();
            }
        };
        EXPECT_EQ(limits(), (Limits{15, 5})) << "as loaded";
        for (int i = 0; i < 3; ++i) ASSERT_EQ(add(), SUCCESS);
        // The split gives 64 / 3 = 21. A third of that is 7, above the loaded floor of 5, so the
        // floor stays at 5: a share can lower it, not raise it.
        EXPECT_EQ(limits(), (Limits{21, 5})) << "64 / 3";
        EXPECT_EQ(cm_max_connecting_pipe_num(), 21u);
        drop_to(2);
        EXPECT_EQ(limits(), (Limits{21, 5})) << "leaving does not split again";
        while (tasks.size() < 30) ASSERT_EQ(add(), SUCCESS);
        EXPECT_EQ(limits(), (Limits{2, 0})) << "64 / 30, and no floor left";
        drop_to(3);
        ASSERT_EQ(add(), SUCCESS);
        // The share is 64 / 4 = 16 and a third of it is 5. The floor has to be worked out from the
        // loaded value at each split: taken from the previous floor, which was 0, it could not
        // rise again.
        EXPECT_EQ(limits(), (Limits{16, 5})) << "64 / 4: the floor is back at its loaded value";
        drop_to(0);
    });
}

TEST_F(GlobalConnect, StrategyOffLeavesTheLimitsAlone) {
    start({"is_use_global_strategy=0", "max_pipe_num=12"});
    run([] {
        TestTask a, b, c;
        for (TestTask* t : {&a, &b, &c}) ASSERT_EQ(t->init(), SUCCESS);
        // A split among three tasks would give 21. With the strategy off, max_pipe_num=12 stands
        // and the floor is 4, a third of 12.
        EXPECT_EQ(limits(), (Limits{12, 4}));
        EXPECT_EQ(cm_get_task_max_pipe(), 12u) << "the per-task limit of the settings";
        EXPECT_EQ(cm_set_task_max_pipe(30), SUCCESS);
        // With the strategy off a new per-task limit reaches the managers at once; under the
        // strategy it goes to the registry and waits for a registration.
        EXPECT_EQ(cm_max_pipe_num(), 30u);
        EXPECT_EQ(gcm_get_mak_pipe_num(), 64u) << "the registry's limit is not the one set";
        for (TestTask* t : {&a, &b, &c}) t->release();
    });
}

// With the strategy on, the per-task limit is the registry's: stored, not split again.
TEST_F(GlobalConnect, TaskLimitUnderTheStrategyIsTheRegistrys) {
    start();
    run([] {
        TestTask a, b;
        for (TestTask* t : {&a, &b}) ASSERT_EQ(t->init(), SUCCESS);
        EXPECT_EQ(cm_get_task_max_pipe(), 64u);
        EXPECT_EQ(cm_set_task_max_pipe(90), SUCCESS);
        EXPECT_EQ(cm_get_task_max_pipe(), 90u);
        // Two tasks share 64, which gives 32 each; a split of the new limit would already show 45.
        EXPECT_EQ(cm_max_pipe_num(), 32u) << "the managers keep their share until the next registration";
        // Starts empty, so a lookup that writes nothing cannot match.
        char stored[16] = "";
        settings_find_str_item("connect_manager.global_max_pipe_num", stored, sizeof stored);
        EXPECT_STREQ(stored, "90");
        TestTask c;
        ASSERT_EQ(c.init(), SUCCESS);
        EXPECT_EQ(cm_max_pipe_num(), 30u) << "90 / 3";
        for (TestTask* t : {&a, &b, &c}) t->release();
    });
}

TEST_F(GlobalConnect, SourceCountAgainstTheEngineLimit) {
    start({"max_res_num=3"});
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        for (int i = 0; i < 3; ++i) {
            // Asked before each add, with 0, 1 and 2 sources held; the answer turns to 0 when the
            // count reaches max_res_num.
            EXPECT_EQ(gcm_is_need_more_res(), 1) << i << " held";
            std::string url = "http://count/" + std::to_string(i);
            ASSERT_EQ(cm_add_server_resource(&t.cm, -1, url.data(), static_cast<u32>(url.size()), nullptr, 0,
                                             RESOURCE_TYPE_HTTP),
                      SUCCESS);
        }
        EXPECT_EQ(gcm_get_res_num(), 3u);
        EXPECT_EQ(gcm_is_need_more_res(), 0);
        t.release();
        EXPECT_EQ(gcm_get_res_num(), 0u);
        EXPECT_EQ(gcm_is_need_more_res(), 1);
        // The count is unsigned: a decrement that went through at 0 would wrap to 4294967295 and
        // read as far above the limit.
        gcm_sub_res_num();
        EXPECT_EQ(gcm_get_res_num(), 0u) << "never below 0";
    });
}

// Working then connecting server pipes.
std::vector<DATA_PIPE*> server_pipes(CONNECT_MANAGER& cm) {
    std::vector<DATA_PIPE*> pipes = pipes_of(&cm.working_server_pipe_list);
    for (DATA_PIPE* p : pipes_of(&cm.connecting_server_pipe_list)) pipes.push_back(p);
    return pipes;
}

// Pausing for a small HTTP request closes every pipe but those to LAN servers, once; while paused
// no manager runs a cycle; resuming runs one on every manager.
TEST_F(GlobalConnect, PauseAroundSmallRequestsKeepsLanServers) {
    start();
    kxm_test::FakeClock clock;
    run([&] {
        TestTask a, b;
        for (TestTask* t : {&a, &b}) ASSERT_EQ(t->init(), SUCCESS);
        // Just the first of the three may keep its pipes: the second has a public address, and the
        // third is on a private address but not HTTP. The assertions below rely on servers[0] to
        // servers[2] following this order.
        for (const char* url : {"http://192.168.1.5/a", "http://8.8.8.8/a", "ftp://10.0.0.5/a"})
            ASSERT_EQ(cm_add_server_resource(&a.cm, -1, url, static_cast<u32>(strlen(url)), nullptr, 0, 0), SUCCESS);
        std::string id = kxm_test::peer_id("PAUSEPEER");
        ASSERT_EQ(cm_add_active_peer_resource(&b.cm, -1, id.c_str(), nullptr, 10, 0, kxm_test::ipv4(10, 1, 1, 1), 1, 2, 1,
                                              P2P_FROM_PHUB, 1),
                  SUCCESS);
        std::vector<RESOURCE*> servers = sources_of(&a.cm.idle_server_res_list);
        // Walks the copied list, because cm_move_res changes the list it came from.
        for (RESOURCE* r : servers) cm_move_res(&a.cm.idle_server_res_list, &a.cm.using_server_res_list, r);
        RESOURCE* peer = sources_of(&b.cm.idle_peer_res_list)[0];
        cm_move_res(&b.cm.idle_peer_res_list, &b.cm.using_peer_res_list, peer);
        DATA_PIPE* lan = place_pipe(&a.cm, servers[0], &a.cm.working_server_pipe_list, PIPE_STATE_DOWNLOADING);
        DATA_PIPE* lan_connecting = place_pipe(&a.cm, servers[0], &a.cm.connecting_server_pipe_list, PIPE_STATE_CONNECTING);
        place_pipe(&a.cm, servers[1], &a.cm.working_server_pipe_list, PIPE_STATE_DOWNLOADING);
        place_pipe(&a.cm, servers[2], &a.cm.working_server_pipe_list, PIPE_STATE_DOWNLOADING);
        place_pipe(&b.cm, peer, &b.cm.working_peer_pipe_list, PIPE_STATE_DOWNLOADING);

        yb_set_net_type(YB_NET_TYPE_FIXED);
        // Static, so that the handler, a lambda without captures, can read it and the test can
        // change the answer later.
        static u32 streamed = 1;
        cm_set_vod_task_num_handler([] { return streamed; });
        // SUCCESS does not mean paused: the call also returns it when a streamed task stops the
        // pause, so the state has to be read from is_pause_global_pipes().
        EXPECT_EQ(cm_pause_global_pipes(), SUCCESS);
        EXPECT_EQ(is_pause_global_pipes(), 0) << "no pause while a task is streamed on such a network";
        streamed = 0;

        EXPECT_EQ(cm_pause_global_pipes(), SUCCESS);
        EXPECT_EQ(is_pause_global_pipes(), 1);
        EXPECT_EQ(server_pipes(a.cm), (std::vector<DATA_PIPE*>{lan, lan_connecting}))
            << "an HTTP pipe to a private address stays in both server lists";
        EXPECT_EQ(sources_of(&a.cm.using_server_res_list), std::vector<RESOURCE*>{servers[0]})
            << "the LAN source keeps its pipes and its place";
        EXPECT_EQ(sources_of(&a.cm.candidate_server_res_list), (std::vector<RESOURCE*>{servers[1], servers[2]}));
        EXPECT_EQ(sources_of(&b.cm.candidate_peer_res_list), std::vector<RESOURCE*>{peer});
        EXPECT_EQ(b.cm.pipe_num, 0u);
        // Of the five pipes placed, the two on servers[0] stay; those of servers[1], servers[2]
        // and the peer are closed, which makes 3.
        size_t closed = FakeWorld::get().closed.size();
        EXPECT_EQ(closed, 3u);

        // This pipe, placed during the pause, would be closed if the second call went through the
        // lists again.
        place_pipe(&b.cm, peer, &b.cm.working_peer_pipe_list, PIPE_STATE_DOWNLOADING);
        EXPECT_EQ(cm_pause_global_pipes(), SUCCESS);
        EXPECT_EQ(FakeWorld::get().closed.size(), closed) << "a second pause closes nothing";

        clock.advance(5000);
        EXPECT_EQ(cm_do_global_connect_dispatch(), SUCCESS);
        EXPECT_EQ(a.cm.last_cycle_time + b.cm.last_cycle_time, 0u) << "no cycle while paused";
        EXPECT_EQ(cm_resume_global_pipes(), SUCCESS);
        EXPECT_EQ(is_pause_global_pipes(), 0);
        EXPECT_EQ(a.cm.last_cycle_time, 5000u) << "resume runs every manager's cycle";
        EXPECT_EQ(b.cm.last_cycle_time, 5000u);
        // The clock now stands at 10000, so a cycle run by this second resume would show in
        // last_cycle_time.
        clock.advance(5000);
        EXPECT_EQ(cm_resume_global_pipes(), SUCCESS) << "not paused";
        EXPECT_EQ(a.cm.last_cycle_time, 5000u) << "and nothing run";
        // The handler and the network type are process-wide and would otherwise reach the tests
        // that run next in this process.
        cm_set_vod_task_num_handler(nullptr);
        yb_set_net_type(0);
        for (TestTask* t : {&a, &b}) t->release();
    });
}

}  // namespace
