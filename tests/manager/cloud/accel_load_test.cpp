// Both accelerators on for 15 running tasks: every task keeps its offline-download poll and its
// channel query even while the manager's 40 timer slots are all taken when the answers come (the
// polls are armed on the next scheduler tick instead of being lost).
// test-labels: unit concurrency

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/manager/cloud/accel_env.h"

namespace accel_test {
namespace {

constexpr u32 kTasks = 15;

int idle_timer(MX_TIMER_CONTAINER*, i32, void*) { return 0; }

class AccelLoadTest : public AccelTest {};

TEST_F(AccelLoadTest, NoPollIsLostForWantOfATimerSlot) {
    ASSERT_TRUE(stand_in_.script(
        "{'nimbo.commit_new': [{'fields': {'result': 0, 'tasks': [{'task_result': 0, 'server_task_id': 5}]}}], "
        "'nimbo.query': [{'fields': {'infos': [{'entry_result': 0, 'cloud_status': 1}], 'result': 0}}], "
        "'hsc.query': [{'fields': {'result': 0, 'files': [{'file_result': 0, 'peers': []}]}}]}"));
    start_with_key("LOAD-KEY", {"system.auto_open_nimbo=1", "system.max_running_tasks=15"});
    std::vector<u32> ids;
    for (u32 i = 0; i < kTasks; ++i) {
        const task_test::Created c = create_url("http://127.0.0.1:9/load" + std::to_string(i) + ".bin");
        ASSERT_EQ(c.result, SUCCESS);
        ids.push_back(c.id);
    }
    advance(MX_SCHEDULER_PERIOD);
    for (u32 id : ids) {
        ASSERT_NE(kx_id(id), 0u) << "all fifteen run";
        engine_.push_task_info(kx_id(id), running_snapshot());
        engine_.set_task_gcid(kx_id(id), std::vector<u8>(20, 0x33));
    }
    advance(MX_SCHEDULER_PERIOD);
    settle();
    ASSERT_EQ(stand_in_.count("nimbo.query"), kTasks);
    ASSERT_EQ(stand_in_.count("hsc.query"), kTasks);

    // The polls fire; before their answers come every free slot is taken until 3 s from now.
    const int taken = on_manager([] {
        task_test::g_now += 9;
        MX_TIMER_CONTAINER* timers = mx_get_timer_container();
        mx_timer_container_handle_events(timers);
        int count = 0;
        while (__mx_add_timer(timers, idle_timer, nullptr, 3) >= 0) ++count;
        return count;
    });
    EXPECT_GE(taken, static_cast<int>(2 * kTasks)) << "the polls' own slots were free";
    settle();
    EXPECT_EQ(stand_in_.count("nimbo.query"), 2 * kTasks);
    EXPECT_EQ(stand_in_.count("hsc.query"), 2 * kTasks);
    EXPECT_EQ(on_manager([] { return nimbo_query_record_count() + hsc_record_count(); }), 2 * kTasks);

    // The slots free up, the tick arms the polls that had none, each with its 9 seconds.
    advance(3);
    advance(8);
    settle();
    EXPECT_EQ(stand_in_.count("nimbo.query"), 2 * kTasks) << "not early";
    advance(1);
    settle();
    EXPECT_EQ(stand_in_.count("nimbo.query"), 3 * kTasks);
    EXPECT_EQ(stand_in_.count("hsc.query"), 3 * kTasks);
    for (u32 id : ids) EXPECT_EQ(nimbo(id).nimbo_state, NIMBO_STATE_DOWNLOADING);
}

}  // namespace
}  // namespace accel_test
