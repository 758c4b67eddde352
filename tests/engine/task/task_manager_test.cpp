// test-labels: unit concurrency
// The task manager through a running engine: the module start-up order and its rollback, the task
// calls by task state, the task limit and ids, failed creates and deletes, and the update timer.
#include "engine/task/task_manager.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/hub/hub_device.h"
#include "tests/support/engine_env.h"

namespace {

using kxm_test::EngineTest;
using kxm_test::TestKind;
using kxm_test::create_test_task;
using kxm_test::on_engine;
using kxm_test::set_max_tasks;
using kxm_test::task_call;

// ---- start-up table ----

enum { kTestModules = 5 };
std::vector<std::string> g_calls;  // engine thread; read after start or stop has returned
// Index of the module whose init has to fail. The value -1 matches no template index, so all five
// start.
int g_fail_at = -1;

// The table holds plain function pointers without an argument, so each module needs its own
// instantiation to know which index to record.
template <int I>
int module_init() {
    // Recorded before the result is chosen, so a failing init is in the log too. With g_fail_at =
    // 2 the log reads init 0, init 1, init 2, then the rollback.
    g_calls.push_back("init " + std::to_string(I));
    // The index is part of the error code, so 7103 from kx_init can only have come from module 3.
    return I == g_fail_at ? 7100 + I : SUCCESS;
}
template <int I>
int module_uninit() {
    g_calls.push_back("uninit " + std::to_string(I));
    return SUCCESS;
}
// The settings store comes first, as in the real order: the task manager reads it.
const TM_MODULE kTable[kTestModules + 1] = {
    {"settings", settings_initialize, settings_uninitialize},
    {"m0", module_init<0>, module_uninit<0>}, {"m1", module_init<1>, module_uninit<1>},
    {"m2", module_init<2>, module_uninit<2>}, {"m3", module_init<3>, module_uninit<3>},
    {"m4", module_init<4>, module_uninit<4>},
};

// SetUp leaves the engine stopped. A test first puts its module table, failing index or
// download.cfg in place and then starts the engine itself, because these take effect during
// kx_init.
class TaskManager : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Both globals outlive the fixture object, so entries of an earlier test in the same
        // process would otherwise show up in this one.
        g_calls.clear();
        g_fail_at = -1;
    }
    void start() { ASSERT_EQ(kx_init(nullptr), SUCCESS); }
    // The real start-up table starts the hub layer, which sends its start-up commands. Without
    // retries they are done with at once, and what is left to count are the timers of the modules and
    // of the task manager.
    void start_quiet() {
        ASSERT_TRUE(kxm_test::write_file(dir_.file("download.cfg"), "res_query_setting.cmd_retry_times=0\n"));
        start();
        // A hub counts as idle with no command in hand, none queued and no retry timer set. Both
        // hubs are looked at in one call on the engine thread, so the answer is not mixed from two
        // moments.
        auto hub_idle = [] {
            return on_engine([] {
                for (u32 kind : {HUB_KIND_SHUB, HUB_KIND_CONFIG_HUB}) {
                    const HUB_DEVICE* d = res_query_get_device(kind);
                    if (d->cur_cmd != nullptr || list_size(&d->cmd_queue) != 0 || d->retry_timer != 0) return 0;
                }
                return 1;
            });
        };
        // Polls for about two seconds at most (400 times 5 ms). The check after the loop asks once
        // more, so running out of time fails the test instead of giving a wrong timer count later.
        for (int i = 0; i < 400 && hub_idle() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(hub_idle(), 1);
    }
    // Writes the state field directly, past the start and stop calls, so that states such as
    // SUCCESS or FAILED can be tested without a download. An unknown id returns the error of the
    // lookup and changes nothing.
    static int set_state(u32 id, u32 state) {
        return on_engine([=] {
            TASK* task = nullptr;
            int ret = tm_get_task_by_id(id, &task);
            if (ret == SUCCESS) task->state = state;
            return ret;
        });
    }
    static int live_messages() {
        return on_engine([] { return static_cast<int>(asyn_frame_live_message_count()); });
    }
    // The count goes in as the number of slots and comes back as the number of tasks. Sixteen
    // slots are enough for the highest limit the max_tasks setting can give.
    static int listed(std::vector<u32>* ids) {
        u32 slots[16] = {};
        u32 count = 16;
        TM_TASK_IDS_PARAM p{};
        p.count = &count;
        p.ids = slots;
        int ret = tm_post_function(tm_get_all_task_id, &p.call, &p.call.event, &p.call.result);
        // After an error the count is not a number of filled slots: it can be the number needed,
        // which may exceed the array. The list is therefore left empty unless the call succeeded.
        ids->assign(slots, slots + (ret == SUCCESS ? count : 0));
        return ret;
    }
};

TEST_F(TaskManager, ModulesStartInOrderAndStopInReverse) {
    // The extra entry is the settings store. It does not write to g_calls, so the expected list
    // holds only the ten calls of m0 to m4.
    tm_set_module_table_for_test(kTable, kTestModules + 1);
    start();
    ASSERT_EQ(kx_uninit(), SUCCESS);
    std::vector<std::string> expected = {"init 0",   "init 1",   "init 2",   "init 3",   "init 4",
                                         "uninit 4", "uninit 3", "uninit 2", "uninit 1", "uninit 0"};
    EXPECT_EQ(g_calls, expected);
}

// A failure at each position undoes exactly the modules started before it, last first; the engine
// thread runs on with the critical error until kx_uninit, which stops nothing more.
TEST_F(TaskManager, FailedModuleRollsBackTheStartedOnesInReverse) {
    tm_set_module_table_for_test(kTable, kTestModules + 1);
    for (int at = 0; at < kTestModules; ++at) {
        SCOPED_TRACE("failing module " + std::to_string(at));
        g_calls.clear();
        g_fail_at = at;
        EXPECT_EQ(kx_init(nullptr), 7100 + at);
        std::vector<std::string> expected;
        // The failing module has its init in the list but no uninit. For at = 2 this gives init 0,
        // 1, 2 and uninit 1, 0; for at = 0 it is the single entry init 0.
        for (int i = 0; i <= at; ++i) expected.push_back("init " + std::to_string(i));
        for (int i = at - 1; i >= 0; --i) expected.push_back("uninit " + std::to_string(i));
        EXPECT_EQ(g_calls, expected);
        EXPECT_EQ(get_critical_error(), 7100 + at);
        EXPECT_EQ(kx_call_precheck(), -1) << "the engine does not count as started";
        EXPECT_EQ(kx_check_running(), 0);
        EXPECT_EQ(kx_uninit(), SUCCESS) << "the engine thread still runs and is stopped";
        // The same list as before kx_uninit: the modules were already undone by the failed start
        // and must not be stopped twice.
        EXPECT_EQ(g_calls, expected);
        EXPECT_EQ(is_asyn_frame_running(), 0);
    }
}

TEST_F(TaskManager, UninitRefusesWhileTasksRemain) {
    tm_set_module_table_for_test(kTable, kTestModules + 1);
    start();
    u32 id = 0;
    ASSERT_EQ(create_test_task(&id), SUCCESS);
    // Calls tm_uninit alone on the engine thread instead of kx_uninit, so the engine stays up and
    // the task can still be started afterwards.
    EXPECT_EQ(on_engine([] { return tm_uninit(); }), KX_ERR_TASK_NOT_STOPPED);
    // Five entries are the five inits. A single module stopped before the refusal would make it
    // six.
    EXPECT_EQ(g_calls.size(), 5u) << "no module was stopped";
    EXPECT_EQ(task_call(tm_start_task, id), SUCCESS) << "the task manager still works";
}

// ---- task calls ----

TEST_F(TaskManager, TaskCallsByState) {
    start();
    // The result each call must give from a given state. Only an idle task can be started, stop
    // needs a task that is neither idle nor stopped, and delete needs one that is idle or stopped.
    struct Case {
        u32 state;
        int start, stop, remove;
    } cases[] = {
        {TASK_STATE_IDLE, SUCCESS, KX_ERR_TASK_NOT_RUNNING, SUCCESS},
        {TASK_STATE_RUNNING, KX_ERR_TASK_NOT_IDLE, SUCCESS, KX_ERR_TASK_NOT_STOPPED},
        {TASK_STATE_PLAY_COMPLETE, KX_ERR_TASK_NOT_IDLE, SUCCESS, KX_ERR_TASK_NOT_STOPPED},
        {TASK_STATE_SUCCESS, KX_ERR_TASK_NOT_IDLE, SUCCESS, KX_ERR_TASK_NOT_STOPPED},
        {TASK_STATE_FAILED, KX_ERR_TASK_NOT_IDLE, SUCCESS, KX_ERR_TASK_NOT_STOPPED},
        {TASK_STATE_STOPPED, KX_ERR_TASK_NOT_IDLE, KX_ERR_TASK_NOT_RUNNING, SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state));
        u32 id = 0;
        ASSERT_EQ(create_test_task(&id), SUCCESS);
        ASSERT_EQ(set_state(id, c.state), SUCCESS);
        EXPECT_EQ(task_call(tm_start_task, id), c.start);
        // The call before may have moved the task on. Without putting the state back, an idle task
        // that was just started would meet the stop as a running one and give SUCCESS instead of
        // the expected refusal.
        ASSERT_EQ(set_state(id, c.state), SUCCESS);
        EXPECT_EQ(task_call(tm_stop_task, id), c.stop);
        ASSERT_EQ(set_state(id, c.state), SUCCESS);
        EXPECT_EQ(task_call(tm_delete_task, id), c.remove);
        // A refused delete leaves the task in the list. It is stopped and deleted here because the
        // checks after the loop need an empty list to get KX_ERR_NO_TASK.
        if (c.remove != SUCCESS) {
            ASSERT_EQ(set_state(id, TASK_STATE_STOPPED), SUCCESS);
            ASSERT_EQ(task_call(tm_delete_task, id), SUCCESS);
        }
    }
    for (auto handler : {tm_start_task, tm_stop_task, tm_delete_task})
        EXPECT_EQ(task_call(handler, 1), KX_ERR_NO_TASK) << "empty list";
    // With one task in the list the error for an unknown id changes from KX_ERR_NO_TASK to
    // KX_ERR_TASK_NOT_FOUND. The id + 1 has not been given out yet.
    u32 id = 0;
    ASSERT_EQ(create_test_task(&id), SUCCESS);
    for (auto handler : {tm_start_task, tm_stop_task, tm_delete_task}) {
        EXPECT_EQ(task_call(handler, id + 1), KX_ERR_TASK_NOT_FOUND);
        EXPECT_EQ(task_call(handler, 0), KX_ERR_TASK_NOT_FOUND) << "id 0 names no task";
    }
}

TEST_F(TaskManager, ListsIdsInCreationOrder) {
    start();
    std::vector<u32> ids;
    EXPECT_EQ(listed(&ids), KX_ERR_NO_TASK);
    u32 id = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(create_test_task(&id), SUCCESS);
    EXPECT_EQ(listed(&ids), SUCCESS);
    EXPECT_EQ(ids, (std::vector<u32>{1, 2, 3}));

    // Two slots for three tasks are one too few. They start at 7 so that a 0 afterwards shows that
    // the handler cleared them although it failed.
    u32 slots[2] = {7, 7};
    u32 count = 2;
    TM_TASK_IDS_PARAM p{};
    p.count = &count;
    p.ids = slots;
    EXPECT_EQ(tm_post_function(tm_get_all_task_id, &p.call, &p.call.event, &p.call.result), KX_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u) << "the count needed";
    EXPECT_EQ(slots[0], 0u) << "the caller's slots are cleared";
}

TEST_F(TaskManager, TaskLimitAndIdWrap) {
    start();
    u32 id = 0;
    for (int i = 0; i < TM_DEFAULT_MAX_TASKS; ++i) ASSERT_EQ(create_test_task(&id), SUCCESS);
    EXPECT_EQ(create_test_task(&id), KX_ERR_TOO_MANY_TASKS);
    // The new limit holds at once, without a restart. It also leaves room for the two creates
    // around the id wrap, which bring the total to eight tasks.
    ASSERT_EQ(set_max_tasks(16), SUCCESS);
    EXPECT_EQ(create_test_task(&id), SUCCESS);
    // Five tasks fit the default limit and got ids 1 to 5. The refused create used up no id, or
    // this one would be 7.
    EXPECT_EQ(id, 6u);

    ASSERT_EQ(on_engine([] {
                  tm_set_last_task_id_for_test(0xFFFFFFFEu);
                  return 0;
              }),
              SUCCESS);
    ASSERT_EQ(create_test_task(&id), SUCCESS);
    EXPECT_EQ(id, 0xFFFFFFFFu);
    ASSERT_EQ(create_test_task(&id), SUCCESS);
    EXPECT_EQ(id, 1u) << "after 0xFFFFFFFF the ids start again at 1, never 0";
}

TEST_F(TaskManager, MaxTasksSettingIsClampedTo16) {
    // Values above 16 and negative ones both end at 16. Zero is kept as it is and means that no
    // task can be created.
    struct Case {
        const char* value;
        u32 max;
    } cases[] = {{"40", 16}, {"-1", 16}, {"0", 0}, {"3", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The setting is read during start-up, so each round writes the file first, starts the
        // engine and stops it again before the next value.
        ASSERT_TRUE(kxm_test::write_file(dir_.file("download.cfg"), std::string("system.max_tasks=") + c.value + "\n"));
        start();
        // 99 is none of the expected limits, so an output the handler left unwritten would be
        // noticed.
        u32 max = 99;
        TM_TASK_NUM_PARAM p{};
        p.out = &max;
        ASSERT_EQ(tm_post_function(tm_get_task_num, &p.call, &p.call.event, &p.call.result), SUCCESS);
        EXPECT_EQ(max, c.max);
        u32 id = 0;
        if (c.max == 0) {
            EXPECT_EQ(create_test_task(&id), KX_ERR_TOO_MANY_TASKS);
        }
        ASSERT_EQ(kx_uninit(), SUCCESS);
    }
}

TEST_F(TaskManager, FailedCreateLeavesNoTaskBehind) {
    start();
    TestKind& kind = TestKind::get();
    kind.create_result = 7200;
    u32 id = 0;
    EXPECT_EQ(create_test_task(&id), 7200);
    std::vector<u32> ids;
    EXPECT_EQ(listed(&ids), KX_ERR_NO_TASK);

    // The kind started closing its task: the caller waits for the close notice, then gets the error.
    kind.failed_create_keeps_task = true;
    // -100 stands for no result yet; it differs from SUCCESS and from the 7200 the create has to
    // return.
    std::atomic<int> result{-100};
    // The create blocks its caller until the close notice, so it needs a thread of its own while
    // this one checks that it waits and then sends the notice.
    std::thread creator([&] { result = create_test_task(&id); });
    while (urgent_log().find("set global task ret=0") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Gives a create that wrongly returns early the time to store its result, which the next check
    // would then see.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), -100);
    // Posted so that the notice runs on the engine thread, where the create is being held.
    ASSERT_EQ(post_message_from_other_thread([](void*) { TestKind::close_notice(); }, nullptr), SUCCESS);
    creator.join();
    EXPECT_EQ(result.load(), 7200);
    EXPECT_EQ(listed(&ids), KX_ERR_NO_TASK);
    EXPECT_EQ(kind.live_tasks.load(), 0u);

    // Fills the whole default limit after two failed creates. If either still counted as a task,
    // the last create here would be refused.
    kind.reset();
    for (int i = 0; i < TM_DEFAULT_MAX_TASKS; ++i) EXPECT_EQ(create_test_task(&id), SUCCESS) << "nothing counts";
}

TEST_F(TaskManager, KindsWithoutOperationsCannotBeCreated) {
    start();
    // Every kind has its operations once the engine runs: one is taken away for the test.
    const TM_TASK_KIND_OPS* bt_ops = tm_get_task_kind_ops(TASK_KIND_BT);
    tm_set_task_kind_ops(TASK_KIND_BT, nullptr);
    TM_CREATE_PARAM p{};
    p.kind = TASK_KIND_BT;
    EXPECT_EQ(tm_post_function(tm_create_task, &p.call, &p.call.event, &p.call.result), KX_ERR_TASK_KIND);
    tm_set_task_kind_ops(TASK_KIND_BT, bt_ops);
    // The first call used the event and result inside this block, so the second starts from a
    // fresh one. Kind 9 gets the same error as a known kind without operations.
    p = TM_CREATE_PARAM{};
    p.kind = 9;
    EXPECT_EQ(tm_post_function(tm_create_task, &p.call, &p.call.event, &p.call.result), KX_ERR_TASK_KIND);
    u32 id = 0;
    EXPECT_EQ(create_test_task(&id), SUCCESS) << "a refused kind left nothing parked";
}

TEST_F(TaskManager, TaskItsKindCannotDeleteStaysListed) {
    start();
    u32 id = 0;
    ASSERT_EQ(create_test_task(&id), SUCCESS);
    // An idle task may be deleted as far as its state goes, so the 7001 comes from the kind itself
    // and is passed to the caller unchanged. The later delete shows that the refusal left the task
    // usable.
    TestKind::get().delete_mode = TestKind::kRefuse;
    EXPECT_EQ(task_call(tm_delete_task, id), 7001);
    std::vector<u32> ids;
    EXPECT_EQ(listed(&ids), SUCCESS);
    EXPECT_EQ(ids, std::vector<u32>{id});
    TestKind::get().delete_mode = TestKind::kFreeNow;
    EXPECT_EQ(task_call(tm_delete_task, id), SUCCESS);
    EXPECT_EQ(listed(&ids), KX_ERR_NO_TASK);
}

TEST_F(TaskManager, FailedStartKeepsTheTaskIdle) {
    start_quiet();
    u32 id = 0;
    ASSERT_EQ(create_test_task(&id), SUCCESS);
    // Taken after the create and before the start, so the comparison shows only what the failed
    // start added.
    const int modules_own = live_messages();
    TestKind::get().start_result = 7300;
    EXPECT_EQ(task_call(tm_start_task, id), 7300);
    EXPECT_EQ(live_messages(), modules_own) << "no update timer for a task that did not start";
}

// The update timer runs from the first successful start until the last task is deleted.
TEST_F(TaskManager, UpdateTimerFollowsTheTasks) {
    // A hub command ending between two counts would shift the differences below, so the hubs have
    // to be idle before the base value is taken.
    start_quiet();
    const int modules_own = live_messages();  // the modules' own timers (the speed limiter's)
    auto live = [=] { return live_messages() - modules_own; };
    u32 first = 0, second = 0;
    ASSERT_EQ(create_test_task(&first), SUCCESS);
    ASSERT_EQ(create_test_task(&second), SUCCESS);
    EXPECT_EQ(live(), 0);
    ASSERT_EQ(task_call(tm_start_task, first), SUCCESS);
    ASSERT_EQ(task_call(tm_start_task, second), SUCCESS);
    EXPECT_EQ(live(), 1) << "one timer for all tasks";
    ASSERT_EQ(task_call(tm_stop_task, first), SUCCESS);
    ASSERT_EQ(task_call(tm_delete_task, first), SUCCESS);
    // The second task is still there, so deleting the first must leave the shared timer running.
    EXPECT_EQ(live(), 1);
    ASSERT_EQ(task_call(tm_stop_task, second), SUCCESS);
    ASSERT_EQ(task_call(tm_delete_task, second), SUCCESS);
    // The cancelled timer goes once its last callback has run, a loop pass later.
    for (int i = 0; i < 100 && live() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(live(), 0) << "deleting the last task cancels it";
    ASSERT_EQ(create_test_task(&first), SUCCESS);
    ASSERT_EQ(task_call(tm_start_task, first), SUCCESS);
    EXPECT_EQ(live(), 1) << "the next start starts it again";
}

TEST_F(TaskManager, TaskDrivenFromASecondThread) {
    start();
    // The thread only counts failures and the test checks the sum after the join. Twenty rounds
    // exceed the default limit of five, so each delete must give its place back or later creates
    // fail.
    std::atomic<int> failures{0};
    std::thread manager([&] {
        for (int round = 0; round < 20; ++round) {
            u32 id = 0;
            if (create_test_task(&id) != SUCCESS) failures++;
            if (task_call(tm_start_task, id) != SUCCESS) failures++;
            if (task_call(tm_stop_task, id) != SUCCESS) failures++;
            if (task_call(tm_delete_task, id) != SUCCESS) failures++;
        }
    });
    manager.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(TestKind::get().live_tasks.load(), 0u);
}

TEST_F(TaskManager, DeleteNoticesAreRegisteredOnce) {
    start();
    // Static, because only a lambda without captures converts to the plain function pointer the
    // register call takes. It is cleared for the case that the test runs again in the same
    // process.
    static std::vector<u32> noticed;
    noticed.clear();
    void (*notice)(TASK*) = [](TASK* task) { noticed.push_back(task->task_id); };
    EXPECT_EQ(on_engine([=] { return tm_register_deletet_task_notice(notice); }), 1);
    EXPECT_EQ(on_engine([=] { return tm_register_deletet_task_notice(notice); }), -1);
    EXPECT_EQ(on_engine([] { return tm_register_deletet_task_notice(nullptr); }), -1);
    u32 id = 0;
    ASSERT_EQ(create_test_task(&id), SUCCESS);
    ASSERT_EQ(task_call(tm_delete_task, id), SUCCESS);
    EXPECT_EQ(on_engine([=] { return tm_unregister_deletet_task_notice(notice); }), 1);
    EXPECT_EQ(on_engine([=] { return tm_unregister_deletet_task_notice(notice); }), -1);
    ASSERT_EQ(create_test_task(&id), SUCCESS);
    ASSERT_EQ(task_call(tm_delete_task, id), SUCCESS);
    // The first task appears once although its notice was offered twice, and the second task, with
    // id 2, is missing because the notice was taken out before its delete.
    EXPECT_EQ(noticed, std::vector<u32>{1});
}

// The lookups walk the list and ask each task's kind with the caller's flag; by cid and URL only
// P2SP tasks are asked.
TEST_F(TaskManager, ExistenceLookupsAskTheKinds) {
    tm_set_task_kind_ops(TASK_KIND_BT, &kxm_test::kTestKindOps);
    start();
    u32 first = 0, second = 0;
    ASSERT_EQ(create_test_task(&first), SUCCESS);
    TestKind::get().next_kind = TASK_KIND_BT;
    ASSERT_EQ(create_test_task(&second), SUCCESS);
    // Packs three yes or no answers into one number: gcid in the hundreds, cid in the tens, URL in
    // the ones. So 111 means all three matched and 100 means only the gcid did.
    auto lookups = [](u8 gcid_byte, u8 cid_byte, std::string url, int flag) {
        return on_engine([=] {
            u8 gcid[20], cid[20];
            memset(gcid, gcid_byte, sizeof gcid);
            memset(cid, cid_byte, sizeof cid);
            return tm_is_task_exist(gcid, flag) * 100 + tm_is_task_exist_by_cid(cid, flag) * 10 +
                   tm_is_task_exist_by_url(url.c_str(), flag);
        });
    };
    // The test kind answers to values built from the task id: task 1 matches gcid bytes of 1, cid
    // bytes of 101 and the URL url-1.
    EXPECT_EQ(lookups(first, first + 100, "url-" + std::to_string(first), 1), 111) << "the P2SP task";
    EXPECT_EQ(lookups(first, first + 100, "url-" + std::to_string(first), 0), 0) << "the flag reaches the kind";
    EXPECT_EQ(lookups(second, second + 100, "url-" + std::to_string(second), 1), 100)
        << "the other kind is asked by gcid only";
    EXPECT_EQ(lookups(9, 9, "url-9", 1), 0);
    EXPECT_EQ(on_engine([] { return tm_is_task_exist(nullptr, 1) + tm_is_task_exist_by_url(nullptr, 1); }), 0);
    tm_set_task_kind_ops(TASK_KIND_BT, nullptr);
    EXPECT_EQ(on_engine([] {
                  u8 gcid[20];
                  // Byte 2 is the gcid of the second task, which matched above while its kind
                  // still had operations.
                  memset(gcid, 2, sizeof gcid);
                  return tm_is_task_exist(gcid, 1);
              }),
              0) << "a kind without operations never matches";
    // The delete goes through the kind as well, so the operations must be back before the second
    // task can be removed.
    tm_set_task_kind_ops(TASK_KIND_BT, &kxm_test::kTestKindOps);
    ASSERT_EQ(task_call(tm_delete_task, second), SUCCESS);
    tm_set_task_kind_ops(TASK_KIND_BT, nullptr);
}

TEST_F(TaskManager, HandlersWithoutTaskManagerAnswerMinusOne) {
    tm_set_module_table_for_test(kTable, kTestModules + 1);
    g_fail_at = 2;
    EXPECT_EQ(kx_init(nullptr), 7102);
    // The engine thread runs on without a task manager; the post lock exists.
    u32 id = 0;
    // The calls are still answered on the engine thread, so the caller gets -1 at once instead of
    // waiting for a task manager that is not there.
    EXPECT_EQ(create_test_task(&id), -1);
    EXPECT_EQ(task_call(tm_start_task, 1), -1);
    EXPECT_EQ(task_call(tm_delete_task, 1), -1);
}

}  // namespace
