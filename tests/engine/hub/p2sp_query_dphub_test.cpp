// test-labels: integration concurrency
// A P2SP task's DPHub walk against hubsim: the owner known, the parent node answering with
// "more wanted" but naming no further node. The task's re-ask then starts nothing new, and the
// walk must count as finished rather than stay busy for ever.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/hub/dphub.h"
#include "engine/task/engine_api.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/p2sp_query.h"
#include "engine/task/p2sp_task.h"
#include "engine/task/task_manager.h"
#include "hub_engine_env.h"
#include "p2sp_hub_env.h"
#include "tests/support/misbehaving_http.h"

namespace {

using namespace kxm_test;

class P2spDphubWalk : public HubSimTest {};

TEST_F(P2spDphubWalk, ReAskWithoutANewNodeEndsTheWalk) {
    const u16 closed = closed_loopback_port();
    ASSERT_TRUE(sim_->script(HUB_KIND_DPHUB_ROOT,
                             "[{\"code\":22,\"fields\":{\"parent_id\":99,\"parent_host\":\"127.0.0.1\","
                             "\"parent_port\":" + std::to_string(sim_->port(HUB_KIND_DPHUB_NODE)) + "}}]"));
    ASSERT_TRUE(sim_->set_default(HUB_KIND_DPHUB_NODE, "{\"code\":72,\"fields\":{\"max_peers\":10}}"));
    // The server hub is refused: its answer is handed to the task below.
    start(hub_settings(sim_, {HUB_KIND_SHUB}, closed, "res_query_setting.cmd_retry_times=0\n"), true);
    ASSERT_TRUE(eventually([] { return dphub_parent_id() == 99; }));

    MisbehavingHttpServer origin("{\"/never.bin\": {\"stall\": true}}");
    ASSERT_TRUE(origin.ok());
    TempDir downloads;
    const u32 id = start_url_task(origin.url("/never.bin"), downloads.path() + "/", "never.bin");
    ASSERT_NE(id, 0u);
    auto with_task = [&](const std::function<void(P2SP_TASK*)>& fn) { with_p2sp_task(id, fn); };
    auto task_holds = [&](const std::function<bool(P2SP_TASK*)>& pred) { return p2sp_task_holds(id, pred); };
    ASSERT_TRUE(eventually([&] { return task_holds([](P2SP_TASK* t) { return t->shub_state == P2SP_QUERY_FAILED; }); }));
    const std::vector<u8> cid(20, 0x11), gcid(20, 0x22), bcids(2 * 20, 0x33);
    with_task([&](P2SP_TASK* t) {
        t->shub_state = P2SP_QUERY_BUSY;
        EXPECT_EQ(pt_notify_res_query_shub(&t->query.requester, SUCCESS, 0, 0, 2 * P2SP_HUB_BLOCK_UNIT, cid.data(),
                                           gcid.data(), 0, bcids.data(), static_cast<u32>(bcids.size()),
                                           P2SP_HUB_BLOCK_UNIT, 0, "", 0),
                  SUCCESS);
    });

    EXPECT_TRUE(sim_->wait("request", HUB_KIND_DPHUB_NODE, 1)) << "the parent node is asked";
    EXPECT_TRUE(eventually([&] {
        return task_holds([](P2SP_TASK* t) { return t->query.dphub_state == P2SP_QUERY_ANSWERED; });
    })) << "the walk ends once its re-ask asks no new node";
    EXPECT_EQ(sim_->records("request", HUB_KIND_DPHUB_NODE).size(), 1u) << "the parent is asked once";
    with_task([](P2SP_TASK* t) { EXPECT_NE(t->query.peer_timer, 0u) << "the peer sources are asked again later"; });
    EXPECT_EQ(kx_stop_task(id), SUCCESS);
    EXPECT_EQ(kx_delete_task(id), SUCCESS);
}

}  // namespace
