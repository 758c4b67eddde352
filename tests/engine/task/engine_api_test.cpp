// test-labels: unit concurrency
// The engine API frame: start and stop cycles, the critical-error rule, synchronous calls from
// several threads, inline calls on the engine thread and the one-create-or-delete-at-a-time rule.
#include "engine/task/engine_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/os_init.h"
#include "platform/thread.h"
#include "tests/support/engine_env.h"

namespace {

using kxm_test::EngineTest;
using kxm_test::TestKind;
using kxm_test::create_test_task;
using kxm_test::on_engine;
using kxm_test::task_call;

class EngineApi : public EngineTest {
protected:
    // Creates a task and deletes it on a new thread with a kind whose close finishes later; returns
    // once that delete is parked. The delete's result goes to *result.
    std::thread start_parked_delete(std::atomic<int>* result) {
        u32 id = 0;
        EXPECT_EQ(create_test_task(&id), SUCCESS);
        TestKind::get().delete_mode = TestKind::kPending;
        std::thread deleter([=] { *result = task_call(tm_delete_task, id); });
        while (urgent_log().find("Return but do not release") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return deleter;
    }
};

TEST_F(EngineApi, StartStopAndStateQueries) {
    EXPECT_EQ(kx_check_critical_error(), 0);
    EXPECT_EQ(kx_call_precheck(), -1) << "calls before kx_init are refused";
    EXPECT_EQ(kx_check_running(), 0);
    EXPECT_EQ(kx_uninit(), -1) << "nothing to stop";

    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    EXPECT_EQ(kx_check_running(), 1);
    EXPECT_EQ(kx_init(nullptr), KX_ERR_ALREADY_INIT) << "a second start changes nothing";
    EXPECT_EQ(kx_check_running(), 1);
    EXPECT_EQ(kx_set_log_conf_path("/elsewhere/log.conf"), -1);
    EXPECT_EQ(kx_call_precheck(), SUCCESS);

    EXPECT_EQ(kx_uninit(), SUCCESS);
    EXPECT_EQ(kx_check_running(), 0);
    EXPECT_EQ(is_asyn_frame_running(), 0) << "the engine thread has ended";
    EXPECT_EQ(kx_uninit(), -1);
    EXPECT_EQ(kx_os_is_initialized(), 0) << "the platform start kx_init made is undone";
}

TEST_F(EngineApi, CriticalErrorRefusesCallsAndStopsTheTick) {
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    u32 id = 0;
    ASSERT_EQ(create_test_task(&id), SUCCESS);
    ASSERT_EQ(task_call(tm_start_task, id), SUCCESS);
    u32 after_start = TestKind::get().updates.load();

    set_critical_error(2150);
    EXPECT_EQ(kx_call_precheck(), 2150);
    EXPECT_EQ(kx_check_critical_error(), 2150);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(TestKind::get().updates.load(), after_start) << "the tick does no work under a critical error";

    set_critical_error(ERR_CODE_MINUS_ONE);
    EXPECT_EQ(kx_call_precheck(), -1) << "ERR_CODE_MINUS_ONE reaches callers as -1";

    set_critical_error(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_GT(TestKind::get().updates.load(), after_start) << "the one-second tick refreshes running tasks";

    set_critical_error(2150);
    EXPECT_EQ(kx_uninit(), SUCCESS);
    EXPECT_EQ(get_critical_error(), 0) << "kx_uninit clears the critical error";
    EXPECT_EQ(TestKind::get().live_tasks.load(), 0u) << "kx_uninit deleted the task";
}

// Every cycle starts the engine, runs a task and stops again; threads, descriptors and (under ASan)
// memory must come back to where they were.
TEST_F(EngineApi, HundredStartStopCyclesLeaveNothingBehind) {
    ASSERT_EQ(kx_init(nullptr), SUCCESS);  // the first start opens what the process keeps (logs)
    ASSERT_EQ(kx_uninit(), SUCCESS);
    int threads = kxm_test::thread_count();
    int descriptors = kxm_test::open_descriptor_count();
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(kx_init(nullptr), SUCCESS) << "cycle " << i;
        u32 id = 0;
        ASSERT_EQ(create_test_task(&id), SUCCESS);
        ASSERT_EQ(task_call(tm_start_task, id), SUCCESS);
        ASSERT_EQ(kx_uninit(), SUCCESS);
    }
    EXPECT_EQ(kxm_test::thread_count(), threads);
    EXPECT_EQ(kxm_test::open_descriptor_count(), descriptors);
    EXPECT_EQ(TestKind::get().live_tasks.load(), 0u);
}

TEST_F(EngineApi, SyncCallsFromSeveralThreadsRunOnTheEngineThreadOneAtATime) {
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    int counter = 0;  // engine thread only: handlers never overlap
    std::atomic<int> off_thread{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                int ret = on_engine([&] {
                    if (!yb_is_target_thread(asyn_frame_thread_id())) off_thread++;
                    return ++counter;
                });
                if (ret <= 0) off_thread++;
            }
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(off_thread.load(), 0);
    EXPECT_EQ(on_engine([&] { return counter; }), 1000);
}

TEST_F(EngineApi, CallOnTheEngineThreadRunsInline) {
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    // The outer call holds the post lock; the inner one must not take it again.
    EXPECT_EQ(on_engine([] { return on_engine([] { return 42; }); }), 42);
    u32 id = 0;
    EXPECT_EQ(on_engine([&] { return create_test_task(&id); }), SUCCESS);
    EXPECT_EQ(id, 1u);
}

// An inline delete cannot wait for its close notice: it returns at once and leaves nothing parked,
// so later creates are not refused and the late notice only logs.
TEST_F(EngineApi, InlineDeleteThatWaitsForItsCloseLeavesNothingParked) {
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    u32 id = 0;
    ASSERT_EQ(create_test_task(&id), SUCCESS);
    TestKind::get().delete_mode = TestKind::kPending;
    EXPECT_EQ(on_engine([&] { return task_call(tm_delete_task, id); }), SUCCESS);
    TestKind::get().delete_mode = TestKind::kFreeNow;
    EXPECT_EQ(create_test_task(&id), SUCCESS) << "no 4119 from a forgotten parked record";
    EXPECT_EQ(on_engine([] {
                  TestKind::close_notice();
                  return 0;
              }),
              SUCCESS);
    EXPECT_NE(urgent_log().find("tm_signal_sevent_handle(p_sevent_handle=0)"), std::string::npos);
}

// While a delete waits for its file close, the caller holds the post lock: a second caller waits
// until the close notice lets the first one go.
TEST_F(EngineApi, ParkedDeleteHoldsBackOtherCallersUntilItsCloseNotice) {
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    std::atomic<int> first{-100};
    std::thread deleter = start_parked_delete(&first);

    std::atomic<int> second{-100};
    std::thread other([&] {
        u32 max = 0;
        TM_TASK_NUM_PARAM p{};
        p.out = &max;
        second = tm_post_function(tm_get_task_num, &p.call, &p.call.event, &p.call.result);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(first.load(), -100) << "the delete is still waiting";
    EXPECT_EQ(second.load(), -100) << "the second caller waits behind it";
    u32 max = 0;
    TM_TASK_NUM_PARAM tried{};
    tried.out = &max;
    EXPECT_EQ(tm_try_post_function(tm_get_task_num, &tried.call, &tried.call.event, &tried.call.result), EBUSY)
        << "the trying form gives up at once";
    EXPECT_EQ(tried.call.result, EBUSY);

    ASSERT_EQ(post_message_from_other_thread([](void*) { TestKind::close_notice(); }, nullptr), SUCCESS);
    deleter.join();
    other.join();
    EXPECT_EQ(first.load(), SUCCESS);
    EXPECT_EQ(second.load(), SUCCESS);
    EXPECT_EQ(TestKind::get().live_tasks.load(), 0u);
}

// A caller whose call is still queued when the engine loop ends is let go with an error; its
// handler never runs. The loop takes ten cross-thread calls per pass, so behind a blocker and nine
// fillers the caller's call is still queued when the blocker asks the loop to stop.
TEST_F(EngineApi, CallerQueuedWhenTheEngineEndsIsReleased) {
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    static std::atomic<bool> go{false};
    static std::atomic<bool> blocking{false};
    go = false;
    blocking = false;
    ASSERT_EQ(post_message_from_other_thread(
                  [](void*) {
                      blocking = true;
                      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      stop_asyn_frame();  // on the engine thread this only asks
                  },
                  nullptr),
              SUCCESS);
    while (!blocking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(post_message_from_other_thread([](void*) {}, nullptr), SUCCESS);

    std::atomic<bool> ran{false};
    std::atomic<int> result{-100};
    std::thread caller([&] {
        result = on_engine([&] {
            ran = true;
            return 0;
        });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    go = true;
    caller.join();
    EXPECT_EQ(result.load(), ASYN_ERR_ENGINE_STOPPED);
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(kx_call_precheck(), SUCCESS) << "still started until kx_uninit";
    EXPECT_EQ(on_engine([] { return 0; }), ASYN_ERR_ENGINE_STOPPED) << "later calls fail at once";
    EXPECT_EQ(kx_uninit(), SUCCESS);
}

// A delete waiting for its close notice when the engine loop ends is let go by the stop.
TEST_F(EngineApi, ParkedCallerIsReleasedWhenTheEngineEnds) {
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    std::atomic<int> result{-100};
    std::thread deleter = start_parked_delete(&result);
    ASSERT_EQ(post_message_from_other_thread([](void*) { stop_asyn_frame(); }, nullptr), SUCCESS);
    deleter.join();
    EXPECT_EQ(result.load(), SUCCESS) << "the delete itself was done";
    EXPECT_EQ(kx_uninit(), SUCCESS);
    TestKind::free_task(TestKind::get().closing);  // its close never finished
    TestKind::get().closing = nullptr;
}

TEST_F(EngineApi, UninitDeletesTasksFromTheLastIdToTheFirst) {
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    u32 id = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(create_test_task(&id), SUCCESS);
    ASSERT_EQ(task_call(tm_start_task, 2), SUCCESS);
    ASSERT_EQ(kx_uninit(), SUCCESS);
    std::string log = urgent_log();
    size_t third = log.find("delete_task,task_id=3");
    size_t second = log.find("delete_task,task_id=2");
    size_t first = log.find("delete_task,task_id=1");
    ASSERT_NE(third, std::string::npos);
    EXPECT_LT(third, second);
    EXPECT_LT(second, first);
    EXPECT_NE(log.find("tm_uninit SUCCESS Bye-bye!"), std::string::npos);
    EXPECT_EQ(TestKind::get().live_tasks.load(), 0u);
}

TEST_F(EngineApi, ProxyPasswordNeverReachesTheSettingsFile) {
    KX_PROXY_PARAM proxy{};
    snprintf(proxy.host, sizeof(proxy.host), "proxy.example");
    snprintf(proxy.user, sizeof(proxy.user), "alice");
    snprintf(proxy.password, sizeof(proxy.password), "s3cret-word");
    proxy.port = 3128;
    proxy.type = 1;
    ASSERT_EQ(kx_init(&proxy), SUCCESS);
    ASSERT_EQ(kx_uninit(), SUCCESS);
    std::string cfg = kxm_test::read_file_text(dir_.file("download.cfg"));
    EXPECT_NE(cfg.find("proxy.host=proxy.example"), std::string::npos);
    EXPECT_NE(cfg.find("proxy.port=3128"), std::string::npos);
    EXPECT_NE(cfg.find("proxy.user=alice"), std::string::npos);
    EXPECT_EQ(cfg.find("s3cret-word"), std::string::npos);
}

}  // namespace
