// The task base: state changes shared by every kind and the per-second refresh of common fields.
#include "engine/task/task.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace {

TEST(TaskBase, StateChanges) {
    TASK task{};
    EXPECT_EQ(init_task(&task, TASK_KIND_EMULE), SUCCESS);
    EXPECT_EQ(task.kind, static_cast<u32>(TASK_KIND_EMULE));
    EXPECT_EQ(task.state, static_cast<u32>(TASK_STATE_IDLE));
    // The base stops even an idle task. Refusing that with KX_ERR_TASK_NOT_RUNNING is done a level
    // higher, in tm_stop_task.
    EXPECT_EQ(stop_task(&task), SUCCESS);
    EXPECT_EQ(task.state, static_cast<u32>(TASK_STATE_STOPPED));
    EXPECT_EQ(dt_failure_exit(&task, 130), SUCCESS) << "a stopped task can still fail";
    EXPECT_EQ(task.state, static_cast<u32>(TASK_STATE_FAILED));
    EXPECT_EQ(task.failure_code, 130u);
    // What is checked is the mark on the task, here on one that has already failed.
    EXPECT_EQ(dt_remove_task_tmp_file(&task), SUCCESS);
    EXPECT_EQ(task.remove_tmp_file, 1u);
    for (int ret : {init_task(nullptr, 0), stop_task(nullptr), dt_failure_exit(nullptr, 1),
                    dt_remove_task_tmp_file(nullptr), dt_update_task_info(nullptr)})
        EXPECT_EQ(ret, ERR_INVALID_ARGUMENT);
}

TEST(TaskBase, RefreshByState) {
    // Only a running task gets its running time refreshed, and only the two finished states,
    // SUCCESS and FAILED, reset the report words. A stopped task keeps both as they were.
    struct Case {
        u32 state;
        bool running_time, reset_reports;
    } cases[] = {
        {TASK_STATE_IDLE, false, false},     {TASK_STATE_RUNNING, true, false},
        {TASK_STATE_PLAY_COMPLETE, false, false}, {TASK_STATE_SUCCESS, false, true},
        {TASK_STATE_FAILED, false, true},    {TASK_STATE_STOPPED, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        TASK task{};
        task.state = c.state;
        // 9 is a value the reset does not write, so both a reset word and an untouched one can be
        // recognised.
        for (u32& w : task.report_words_a) w = 9;
        for (u32& w : task.report_words_b) w = 9;
        for (int pass = 0; pass < 2; ++pass) {  // the reset holds on every refresh, not only the first
            ASSERT_EQ(dt_update_task_info(&task), SUCCESS);
            // The task starts zeroed, so a value other than 0 can only come from the refresh.
            EXPECT_EQ(task.last_running_time != 0, c.running_time);
            if (c.reset_reports) {
                EXPECT_EQ(task.report_words_a[0], 1u);
                EXPECT_EQ(task.report_words_a[1], 1u);
                EXPECT_EQ(task.report_words_a[2], 0u);
                for (u32 w : task.report_words_b) EXPECT_EQ(w, 0u);
                // Made dirty again so that the second pass has something to clear; otherwise it
                // would pass on the zeros left by the first.
                task.report_words_b[0] = 9;
            } else {
                EXPECT_EQ(task.report_words_a[2], 9u);
                EXPECT_EQ(task.report_words_b[4], 9u);
            }
        }
    }
}

}  // namespace
