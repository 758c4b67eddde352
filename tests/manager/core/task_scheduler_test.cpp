// The scheduler tick on a kxm started the normal way beside the scripted engine, its clocks
// injected: starts within the running limit, pauses, retries, the limit lowered and clamped, the
// saved running set after a restart, the save ticks, the prompt step between ticks, the speed-limit
// plan and its automatic limit, and a second disk plugged and unplugged. The store is read with
// the sqlite3 tool.
// test-labels: unit concurrency

#include "manager/core/task_scheduler.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/task/data_manager.h"
#include "manager/core/mx_scheduler.h"
#include "manager/core/mx_settings.h"
#include "manager/core/task_store.h"
#include "tests/manager/core/task_ops_env.h"

namespace task_test {
namespace {

using Names = std::vector<std::string>;
using Ids = std::vector<u32>;

constexpr u32 kNewYear2026 = 1767225600;  // 2026-01-01 00:00 UTC
std::atomic<u32> g_wall{kNewYear2026};
u32 fake_wall() { return g_wall.load(); }

TASK_INFO snapshot(u32 state, u32 fail_code = 0, u64 downloaded = 0) {
    TASK_INFO info;
    memset(&info, 0, sizeof info);
    info.state = state;
    info.failure_code = fail_code;
    info.downloaded_bytes = downloaded;
    return info;
}

class SchedulerTest : public OpsTest {
protected:
    void SetUp() override {
        OpsTest::SetUp();
        g_wall = kNewYear2026 + 12 * 3600;
        mx_scheduler_set_wall_clock_for_test(fake_wall);
    }
    void TearDown() override {
        OpsTest::TearDown();
        mx_scheduler_set_wall_clock_for_test(nullptr);
    }

    // One pass of the manager loop's timed work, two seconds after the last.
    void tick() {
        driver_.run([] {
            g_now += MX_SCHEDULER_PERIOD;
            mx_timer_container_handle_events(mx_get_timer_container());
            mx_scheduler();
        });
    }
    Ids waiting_tasks(u32 count, const std::string& tag = "t") {
        Ids ids;
        for (u32 i = 0; i < count; ++i) {
            const Created c = create_url("http://127.0.0.1/" + tag + std::to_string(i) + ".iso");
            EXPECT_EQ(c.result, SUCCESS);
            ids.push_back(c.id);
        }
        return ids;
    }
    u32 state(u32 id) { return view(id).state; }
    Ids in_state(const Ids& ids, u32 wanted) {
        Ids out;
        for (u32 id : ids) {
            if (state(id) == wanted) out.push_back(id);
        }
        return out;
    }
    // The task ids of the occupied slots, in slot order.
    Ids running() {
        return on_manager([] {
            Ids ids;
            for (u32 i = 0; i < DT_RUNNING_TASK_NUM; ++i) {
                if (dt_get_running_slots()[i].task_id != 0) ids.push_back(dt_get_running_slots()[i].task_id);
            }
            return ids;
        });
    }
    int set_max_tasks(u32 count) {
        return on_manager([count] {
            MX_CALL_PARAM p{0, 0, {count, 0, 0}};
            return mx_set_max_tasks(&p);
        });
    }
    void fail_on_engine(u32 id, u32 code) { engine_.push_task_info(kx_id(id), snapshot(TASK_STATE_FAILED, code)); }
    // The occupied entries of the store's running set.
    size_t stored_running_count() {
        const std::string hex = rows("select hex(task_ids) from running_task;");
        size_t count = 0;
        for (size_t at = 0; at + 8 <= hex.size() && hex[at] != '\n'; at += 8) {
            count += hex.compare(at, 8, "00000000") != 0 ? 1 : 0;
        }
        return count;
    }
    // The limits the engine was given, "download/upload", in order.
    Names limits_pushed() {
        Names out;
        for (const EngineCall& c : engine_.calls("kx_set_limit_speed")) out.push_back(c.args.at(0) + "/" + c.args.at(1));
        return out;
    }
};

TEST_F(SchedulerTest, StartsWithinTheLimitAndAPauseFreesItsSlotInTheSameTick) {
    start();
    const Ids ids = waiting_tasks(5);
    tick();
    EXPECT_EQ(running(), (Ids{ids[0], ids[1], ids[2]}));
    EXPECT_EQ(in_state(ids, DT_TASK_STATE_WAITING), (Ids{ids[3], ids[4]}));
    tick();
    EXPECT_EQ(running().size(), 3u) << "no slot freed, nothing more starts";

    EXPECT_EQ(call(dt_stop_task, ids[1]), SUCCESS);
    tick();
    EXPECT_EQ(state(ids[1]), DT_TASK_STATE_PAUSED);
    EXPECT_EQ(running(), (Ids{ids[0], ids[3], ids[2]})) << "the freed slot is taken in the same tick";
    EXPECT_EQ(in_state(ids, DT_TASK_STATE_WAITING), (Ids{ids[4]}));

    engine_.push_task_info(kx_id(ids[0]), snapshot(TASK_STATE_SUCCESS, 0, 4096));
    tick();
    const TaskView done = view(ids[0]);
    EXPECT_EQ(done.state, DT_TASK_STATE_SUCCESS);
    EXPECT_FALSE(done.in_order_list);
    EXPECT_EQ(done.info.download_data_size, 4096u);
    EXPECT_EQ(running(), (Ids{ids[4], ids[3], ids[2]}));
}

// Between ticks, the loop's prompt step after each event pass: a task created while a slot is
// free starts at once, and an end the engine announces frees its slot at once; the end is looked
// for again on the next passes until the snapshot shows it.
TEST_F(SchedulerTest, PromptStepStartsNewTasksAndTakesAnnouncedEndsAtOnce) {
    start();
    tick();  // the first tick has run; from here on only the prompt step runs
    const Ids ids = waiting_tasks(4);
    driver_.run([] { mx_scheduler_prompt(); });
    EXPECT_EQ(running(), (Ids{ids[0], ids[1], ids[2]})) << "started without a tick";
    EXPECT_EQ(state(ids[3]), DT_TASK_STATE_WAITING);

    // Announced before the snapshot shows it: the next pass looks again.
    engine_.push_task_info(kx_id(ids[0]), snapshot(TASK_STATE_RUNNING));
    engine_.push_task_info(kx_id(ids[0]), snapshot(TASK_STATE_SUCCESS, 0, 4096));
    ASSERT_TRUE(engine_.notify_status(DM_STATUS_SUCCESS));
    driver_.run([] { mx_scheduler_prompt(); });
    EXPECT_EQ(state(ids[0]), DT_TASK_STATE_RUNNING);
    driver_.run([] { mx_scheduler_prompt(); });
    EXPECT_EQ(state(ids[0]), DT_TASK_STATE_SUCCESS);
    EXPECT_EQ(running(), (Ids{ids[3], ids[1], ids[2]})) << "the freed slot is taken in the same pass";

    // Without a notice a finished snapshot waits for the tick; a check wait is no end either.
    engine_.push_task_info(kx_id(ids[1]), snapshot(TASK_STATE_SUCCESS, 0, 4096));
    ASSERT_TRUE(engine_.notify_status(DM_STATUS_CHECK_WAITING));
    driver_.run([] { mx_scheduler_prompt(); });
    EXPECT_EQ(state(ids[1]), DT_TASK_STATE_RUNNING);
    tick();
    EXPECT_EQ(state(ids[1]), DT_TASK_STATE_SUCCESS);
}

// Retryable failures go to the tail of the order list and run again; others stay FAILED.
// The channel figures follow the engine only while a channel is open: the high-speed channel's
// speed and bytes in state 2, the cloud copy's in nimbo state 3.
TEST_F(SchedulerTest, ChannelFiguresAreCopiedWhileTheirChannelIsOpen) {
    start();
    const u32 id = waiting_tasks(1)[0];
    tick();
    const u32 kx = kx_id(id);
    ASSERT_NE(kx, 0u);
    engine_.push_task_info(kx, snapshot(TASK_STATE_RUNNING));
    engine_.set_hsc_figures(kx, 5000, 77);
    engine_.set_nimbo_figures(kx, 6000, 88);
    struct Row {
        const char* name;
        u32 channel_state;
        u8 nimbo_state;
        u32 channel_speed;
        u64 channel_bytes;
        u32 cloud_speed;
        u64 cloud_bytes;
    } rows[] = {
        {"channel opening, nimbo downloading", 1, 2, 0, 0, 0, 0},
        {"channel open", 2, 2, 77, 5000, 0, 0},
        {"nimbo done", 0, 3, 0, 0, 88, 6000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        driver_.run([&] {
            DT_TASK* task = dt_get_task_from_map(id);
            task->hsc = DT_TASK_HSC_INFO{};
            task->nimbo = DT_TASK_NIMBO_INFO{};
            task->hsc.query_state = 1;  // no new query from the tick
            task->hsc.channel_state = row.channel_state;
            task->nimbo.nimbo_state = row.nimbo_state;
        });
        tick();
        const auto figures = on_manager([id] {
            const DT_TASK* task = dt_get_task_from_map(id);
            return std::vector<u64>{task->hsc.channel_speed, task->hsc.channel_received, task->nimbo.cloud_speed,
                                    task->nimbo.cloud_received};
        });
        EXPECT_EQ(figures, (std::vector<u64>{row.channel_speed, row.channel_bytes, row.cloud_speed, row.cloud_bytes}));
    }
    const auto nimbo_reads = engine_.calls("kx_get_nimbo_info");
    ASSERT_FALSE(nimbo_reads.empty());
    EXPECT_EQ(nimbo_reads.back().args.at(1), "-1") << "the whole task";
}

TEST_F(SchedulerTest, RetryableFailuresRunAgainFromTheTail) {
    struct Case {
        u32 code;
        u32 state;
        bool at_tail;
    };
    const std::vector<Case> cases = {
        {130, DT_TASK_STATE_RUNNING, true},
        {102, DT_TASK_STATE_RUNNING, true},
        {15414, DT_TASK_STATE_RUNNING, true},
        {static_cast<u32>(-3), DT_TASK_STATE_RUNNING, true},
        {4200, DT_TASK_STATE_FAILED, false},
        {131, DT_TASK_STATE_FAILED, false},  // a sub-file code, not a task code
    };
    start();
    u32 round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const Ids ids = waiting_tasks(2, "r" + std::to_string(round++) + "_");
        tick();
        const u32 old_engine_id = kx_id(ids[0]);
        fail_on_engine(ids[0], c.code);
        tick();
        EXPECT_EQ(state(ids[0]), c.state);
        EXPECT_EQ(view(ids[0]).info.fail_code, c.state == DT_TASK_STATE_FAILED ? c.code : 0u);
        const Ids order = order_list();
        EXPECT_EQ(!order.empty() && order.back() == ids[0], c.at_tail);
        if (c.state == DT_TASK_STATE_RUNNING) {
            EXPECT_NE(kx_id(ids[0]), old_engine_id);
        }
        // Clean up for the next case.
        driver_.run([ids] {
            for (u32 id : ids) dt_destroy_task_impl(dt_get_task_from_map(id), 0);
        });
    }
}

TEST_F(SchedulerTest, LoweringTheLimitSendsTheTailTasksBackToWaiting) {
    start();
    const Ids ids = waiting_tasks(3);
    tick();
    ASSERT_EQ(running().size(), 3u);
    engine_.clear_calls();
    EXPECT_EQ(set_max_tasks(1), SUCCESS);
    EXPECT_EQ(running(), (Ids{ids[0]}));
    EXPECT_EQ(in_state(ids, DT_TASK_STATE_WAITING), (Ids{ids[1], ids[2]}));
    EXPECT_EQ(engine_.count("kx_delete_task"), 2u);
    tick();
    EXPECT_EQ(running(), (Ids{ids[0]})) << "they wait for the one slot";
}

// The running limit is taken clamped to the 16 slots; nothing below 1 can be a limit.
TEST_F(SchedulerTest, RunningLimitIsClamped) {
    const std::vector<std::pair<i32, u32>> cases = {{-5, 3}, {0, 3}, {1, 1}, {16, 16}, {20, 16}};
    for (const auto& c : cases) EXPECT_EQ(dt_clamp_running_limit(c.first), c.second) << c.first;

    start({"system.max_running_tasks=20"});
    EXPECT_EQ(on_manager([] { return dt_get_max_running_tasks(); }), 16u);
    const Ids ids = waiting_tasks(17);
    tick();
    EXPECT_EQ(running().size(), 16u);
    EXPECT_EQ(state(ids[16]), DT_TASK_STATE_WAITING) << "not FAILED with 102408";
}

TEST_F(SchedulerTest, SavedRunningSetStartsFirstAfterARestart) {
    start();
    const Ids ids = waiting_tasks(5);
    tick();
    EXPECT_EQ(call(dt_stop_task, ids[0]), SUCCESS);
    tick();
    ASSERT_EQ(running(), (Ids{ids[3], ids[1], ids[2]}));
    EXPECT_EQ(start_task(ids[0], 0), SUCCESS);  // waits: the set is full
    ASSERT_EQ(state(ids[0]), DT_TASK_STATE_WAITING);

    restart();
    EXPECT_EQ(in_state(ids, DT_TASK_STATE_WAITING).size(), 5u);
    tick();
    Ids now = running();
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, (Ids{ids[1], ids[2], ids[3]})) << "not the head of the order list";
    EXPECT_EQ(in_state(ids, DT_TASK_STATE_WAITING), (Ids{ids[0], ids[4]}));
}

// Running set, order list and rows reach the store on ticks 0, 4, 8 ... only.
TEST_F(SchedulerTest, SavesOnEveryFourthTick) {
    start();
    const Ids ids = waiting_tasks(3);
    tick();  // tick 0
    EXPECT_EQ(stored_running_count(), 3u);
    const std::string row_state = "select state from task_info where task_id=(select max(task_id) from task_info);";
    const std::string running_state = rows(row_state);
    EXPECT_EQ(call(dt_stop_task, ids[2]), SUCCESS);
    for (u32 t = 1; t <= 8; ++t) {
        SCOPED_TRACE(t);
        if (t == 5) {
            EXPECT_EQ(call(dt_stop_task, ids[1]), SUCCESS);
        }
        tick();
        const size_t expected = t < 4 ? 3u : (t < 8 ? 2u : 1u);
        EXPECT_EQ(stored_running_count(), expected);
        if (t < 4) {
            EXPECT_EQ(rows(row_state), running_state) << "the pause is not written yet";
        }
    }
    EXPECT_NE(rows(row_state), running_state);
}

TEST_F(SchedulerTest, FailedOrderListSaveIsTriedAgain) {
    start();
    const Ids ids = waiting_tasks(3);
    tick();
    sql("drop table dling_order_list;");
    EXPECT_EQ(call(dt_pri_level_down, ids[0], 2), SUCCESS);
    EXPECT_NE(on_manager([] { return dt_save_order_list(); }), SUCCESS);
    EXPECT_EQ(on_manager([] { return dt_get_flag(DT_FLAG_ORDER_CHANGED); }), 1);
    sql("create table dling_order_list(task_ids blob);");
    EXPECT_EQ(on_manager([] { return dt_save_order_list(); }), SUCCESS);
    EXPECT_EQ(on_manager([] { return dt_get_flag(DT_FLAG_ORDER_CHANGED); }), 0);
    restart();
    EXPECT_EQ(order_list(), (Ids{ids[1], ids[2], ids[0]}));
}

// Inside the plan window the engine gets the smaller of manual and non-plan limits, outside it
// the non-plan limits, on every tick.
TEST_F(SchedulerTest, PlanWindowChoosesTheLimitsByTheMinute) {
    start();
    driver_.run([] {
        mx_set_current_downspeed_limit_manual(500);
        mx_set_current_upspeed_limit_manual(400);
        mx_set_noplan_downspeed_limit(800);
    });
    EXPECT_EQ(on_manager([] { return mx_get_effective_downspeed_limit(); }), 500);
    driver_.run([] { mx_set_noplan_downspeed_limit(300); });
    EXPECT_EQ(on_manager([] { return mx_get_effective_downspeed_limit(); }), 300);
    driver_.run([] { mx_set_noplan_downspeed_limit(800); });

    engine_.clear_calls();
    tick();
    EXPECT_EQ(limits_pushed(), (Names{"500/400"})) << "the default window is the whole day";

    driver_.run([] { mx_set_speed_limit_time(1320, 360); });
    struct Case {
        u32 minute;
        const char* pushed;
    };
    const std::vector<Case> cases = {
        {23 * 60 + 30, "500/400"}, {12 * 60, "800/-1"}, {3 * 60, "500/400"}, {6 * 60, "800/-1"}, {22 * 60, "500/400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minute);
        g_wall = kNewYear2026 + c.minute * 60;
        EXPECT_EQ(on_manager([] { return mx_is_currenttime_need_speed_limit(); }), std::string(c.pushed) == "500/400");
        engine_.clear_calls();
        tick();
        EXPECT_EQ(limits_pushed(), (Names{c.pushed}));
    }
    // The time difference moves the clock the window is read on.
    g_wall = kNewYear2026 + 21 * 3600;
    driver_.run([] { mx_set_time_diff(3600); });
    EXPECT_EQ(on_manager([] { return mx_is_currenttime_need_speed_limit(); }), 1);

    const std::vector<std::tuple<u32, u32, u32, int>> windows = {
        {0, 0, 1440, 1}, {1439, 0, 1440, 1}, {600, 600, 600, 0}, {600, 600, 601, 1}, {601, 600, 601, 0},
    };
    for (const auto& [minute, s, e, inside] : windows) EXPECT_EQ(mx_is_minute_in_plan(minute, s, e), inside);
}

TEST_F(SchedulerTest, AutomaticLimitHoldsForTwentySeconds) {
    start();
    driver_.run([] { mx_set_current_downspeed_limit_manual(70); });
    engine_.clear_calls();
    EXPECT_EQ(on_manager([] { return mx_set_limit_speed(0, 100, 50); }), SUCCESS);
    EXPECT_EQ(limits_pushed(), (Names{"70/50"}));
    int auto_down = 0;
    driver_.run([&] { mx_get_current_downspeed_limit_auto(&auto_down); });
    EXPECT_EQ(auto_down, 100);
    engine_.clear_calls();
    for (int i = 0; i < 9; ++i) tick();  // 18 s
    EXPECT_TRUE(limits_pushed().empty()) << "the scheduler leaves an automatic limit alone";
    tick();  // 20 s
    ASSERT_FALSE(limits_pushed().empty());
    EXPECT_EQ(limits_pushed().front(), "70/-1");
    driver_.run([&] { mx_get_current_downspeed_limit_auto(&auto_down); });
    EXPECT_EQ(auto_down, -1);

    engine_.clear_calls();
    EXPECT_EQ(on_manager([] { return mx_set_limit_speed(2, 1, 1); }), MX_ERR_UNKNOWN_SPEED_MODE);
    EXPECT_TRUE(limits_pushed().empty());
    int manual = 0;
    driver_.run([&] { mx_get_current_downspeed_limit_manual(&manual); });
    EXPECT_EQ(manual, 70);

    // Mode 1 stores the manual limits and opens the plan window to the whole day.
    driver_.run([] { mx_set_speed_limit_time(1320, 360); });
    EXPECT_EQ(on_manager([] { return mx_set_limit_speed(1, 40, 30); }), SUCCESS);
    u32 s = 1, e = 1;
    driver_.run([&] { mx_get_speed_limit_time(&s, &e); });
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(e, 1440u);
    restart();
    driver_.run([&] { mx_get_current_downspeed_limit_manual(&manual); });
    EXPECT_EQ(manual, 40);
}

// A second disk comes and goes: the first disk's tasks keep their ids, rows and a pause made just
// before, and a running task runs again.
TEST_F(SchedulerTest, SecondDiskPluggedAndUnplugged) {
    const std::string second = home_.root() + "/disks/d";
    extra_disks_ = {second};
    start();
    const Ids ids = waiting_tasks(3);
    tick();  // all three run, and are saved
    EXPECT_EQ(call(dt_stop_task, ids[1]), SUCCESS);
    tick();  // paused now, not yet saved
    ASSERT_EQ(state(ids[1]), DT_TASK_STATE_PAUSED);

    auto detect = [this] {
        driver_.run([] {
            g_now += 3;
            disk_detector_routine();
        });
    };
    std::filesystem::create_directories(second);
    detect();
    EXPECT_EQ(on_manager([] { return dt_is_task_loaded(); }), 1);
    EXPECT_EQ(all_ids(), ids);
    EXPECT_EQ(state(ids[1]), DT_TASK_STATE_PAUSED) << "the pause was saved before the reload";
    EXPECT_TRUE(std::filesystem::exists(second + "/QuillonDB/quillon.db"));
    tick();
    EXPECT_EQ(in_state(ids, DT_TASK_STATE_RUNNING), (Ids{ids[0], ids[2]}));

    EXPECT_EQ(call(dt_stop_task, ids[2]), SUCCESS);
    tick();
    std::filesystem::rename(second, second + ".gone");
    detect();
    EXPECT_EQ(all_ids(), ids);
    EXPECT_EQ(state(ids[2]), DT_TASK_STATE_PAUSED);
    EXPECT_EQ(rows("select count(*) from task_info;"), "3\n");
    tick();
    EXPECT_EQ(in_state(ids, DT_TASK_STATE_RUNNING), (Ids{ids[0]}));
}

// A BitTorrent task is retried when a selected sub-file failed with a retryable code, although
// its own code is not.
TEST_F(BtOpsTest, SubFileFailureMakesTheTaskRetryable) {
    make("pair", {{"a.bin", 40000}, {"b.bin", 50000}});
    struct Case {
        u32 sub_code;
        u32 state;
    };
    const std::vector<Case> cases = {{15383, DT_TASK_STATE_RUNNING}, {131, DT_TASK_STATE_RUNNING},
                                     {4200, DT_TASK_STATE_FAILED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sub_code);
        const u32 id = bt_task("pair");
        ASSERT_EQ(start_task(id), SUCCESS);
        driver_.run([id, c] {
            DT_TASK* task = dt_get_task_from_map(id);
            DT_BT_SUB_FILE row{1, DT_BT_SUB_FILE_FAILED, 50000, 100, c.sub_code};
            EXPECT_EQ(dt_set_task_bt_sub_file_to_file(task, &row), SUCCESS);
            EXPECT_EQ(dt_can_failed_task_restart(task), c.state == DT_TASK_STATE_RUNNING ? 1 : 0);
        });
        engine_.push_task_info(kx_id(id), snapshot(TASK_STATE_FAILED, 4200));
        driver_.run([] {
            g_now += MX_SCHEDULER_PERIOD;
            mx_scheduler();
        });
        EXPECT_EQ(view(id).state, c.state);
        driver_.run([id] { dt_destroy_task_impl(dt_get_task_from_map(id), 0); });
    }
}

}  // namespace
}  // namespace task_test
