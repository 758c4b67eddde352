// Record setters: what each marks for the next store write and whom it tells.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "manager/core/task_info.h"
#include "platform/errors.h"

namespace {

// Counts what the hooks report. The members are static because the hook lambdas capture nothing
// and could not reach a fixture object.
struct Notices {
    static int changed;
    static int waiting;
    static std::vector<u32> progress;
};
int Notices::changed = 0;
int Notices::waiting = 0;
std::vector<u32> Notices::progress;

// Works on a bare record in memory, with hooks that only count, so each setter's effect can be
// read directly from the record and from Notices.
class TaskRecord : public ::testing::Test {
protected:
    void SetUp() override {
        // Static counters outlive a test, so they are cleared here and not by a new fixture.
        Notices::changed = Notices::waiting = 0;
        Notices::progress.clear();
        DT_TASK_HOOKS hooks{};
        hooks.have_task_changed = [] { ++Notices::changed; };
        hooks.have_task_waiting = [] { ++Notices::waiting; };
        hooks.report_task_progress = [](u32 id) { Notices::progress.push_back(id); };
        dt_set_task_hooks(&hooks);
        info.task_id = 42;
        info.state = DT_TASK_STATE_RUNNING;
        task.info = &info;
    }
    // The hooks are not part of the fixture object; without this they would stay set for whatever
    // test runs next.
    void TearDown() override { dt_set_task_hooks(nullptr); }

    DT_TASK_INFO info{};
    DT_TASK task{};
};

// The full-width values are deliberate: 1 << 40 and 0x80000001 would change if a setter passed
// them through a narrower or signed type.
TEST_F(TaskRecord, EverySetterMarksItsBitAndTellsTheTaskListAndTheReports) {
    struct Case {
        const char* name;
        std::function<int(DT_TASK*)> set;
        u32 bit;
        std::function<bool(const DT_TASK_INFO&)> stored;
    } cases[] = {
        {"file size", [](DT_TASK* t) { return dt_set_task_file_size(t, 1ull << 40); }, DT_CHANGE_FILE_SIZE,
         [](const DT_TASK_INFO& i) { return i.file_size == 1ull << 40; }},
        {"fail code", [](DT_TASK* t) { return dt_set_task_failed_code(t, 0x80000001u); }, DT_CHANGE_FAIL_CODE,
         [](const DT_TASK_INFO& i) { return i.fail_code == 0x80000001u; }},
        {"start time", [](DT_TASK* t) { return dt_set_task_start_time(t, 1700000000); }, DT_CHANGE_START_TIME,
         [](const DT_TASK_INFO& i) { return i.start_time == 1700000000; }},
        {"finish time", [](DT_TASK* t) { return dt_set_task_finish_time(t, 1700000001); }, DT_CHANGE_FINISH_TIME,
         [](const DT_TASK_INFO& i) { return i.finish_time == 1700000001; }},
        {"flagged size", [](DT_TASK* t) { return dt_set_task_downloaded_size(t, 99, 1); }, DT_CHANGE_DOWNLOADED_SIZE,
         [](const DT_TASK_INFO& i) { return i.download_data_size == 99; }},
        {"state", [](DT_TASK* t) { return dt_set_task_state(t, DT_TASK_STATE_FAILED); }, DT_CHANGE_STATE,
         [](const DT_TASK_INFO& i) { return i.state == DT_TASK_STATE_FAILED && !i.is_deleted; }},
        {"change bits", [](DT_TASK* t) { return dt_set_task_change(t, DT_CHANGE_CHANNEL); }, DT_CHANGE_CHANNEL,
         [](const DT_TASK_INFO&) { return true; }},
    };
    for (const auto& c : cases) {
        // Called by hand so that each case starts with zero counts and a running task. It leaves
        // change_flags alone, which is why the next line assigns them.
        SetUp();
        task.change_flags = DT_CHANGE_NAME;  // bits set before stay
        EXPECT_EQ(c.set(&task), SUCCESS) << c.name;
        // An exact comparison: the setter must add its own bit, keep the earlier one and set no
        // other.
        EXPECT_EQ(task.change_flags, c.bit | DT_CHANGE_NAME) << c.name;
        EXPECT_TRUE(c.stored(info)) << c.name;
        EXPECT_EQ(Notices::changed, 1) << c.name;
        EXPECT_EQ(Notices::progress, std::vector<u32>{42}) << c.name;
        EXPECT_EQ(Notices::waiting, 0) << c.name;
        EXPECT_EQ(c.set(nullptr), ERR_INVALID_ARGUMENT) << c.name;
    }
}

// Most size updates wait for the next other change of the task.
TEST_F(TaskRecord, UnflaggedDownloadedSizeIsKeptQuietly) {
    // The last argument is the flag. With 0 the size is stored, but no bit is set and neither the
    // task list nor the reports are told; the table above covers the call with 1.
    EXPECT_EQ(dt_set_task_downloaded_size(&task, 123, 0), SUCCESS);
    EXPECT_EQ(info.download_data_size, 123u);
    EXPECT_EQ(task.change_flags, 0u);
    EXPECT_EQ(Notices::changed, 0);
    EXPECT_TRUE(Notices::progress.empty());
}

// Deleting keeps the state bits, so recovering returns the task to where it was.
TEST_F(TaskRecord, DeletedIsAFlagOverTheKeptState) {
    info.state = DT_TASK_STATE_PAUSED;
    ASSERT_EQ(dt_set_task_state(&task, DT_TASK_STATE_DELETED), SUCCESS);
    EXPECT_EQ(dt_get_task_state(&task), DT_TASK_STATE_DELETED);
    EXPECT_EQ(info.state, DT_TASK_STATE_PAUSED);
    EXPECT_EQ(info.is_deleted, 1);
    // Deleting marks its own bit and not DT_CHANGE_STATE, as the state itself did not change.
    EXPECT_EQ(task.change_flags, static_cast<u32>(DT_CHANGE_DELETED));
    info.is_deleted = 0;
    EXPECT_EQ(dt_get_task_state(&task), DT_TASK_STATE_PAUSED);
    // 6 is not an accepted state and is refused.
    EXPECT_EQ(dt_set_task_state(&task, 6), ERR_INVALID_ARGUMENT);
}

TEST_F(TaskRecord, OnlyWaitingTellsTheTaskListATaskWaits) {
    for (u32 state : {DT_TASK_STATE_RUNNING, DT_TASK_STATE_PAUSED, DT_TASK_STATE_SUCCESS, DT_TASK_STATE_FAILED,
                      DT_TASK_STATE_DELETED}) {
        dt_set_task_state(&task, state);
    }
    EXPECT_EQ(Notices::waiting, 0);
    dt_set_task_state(&task, DT_TASK_STATE_WAITING);
    EXPECT_EQ(Notices::waiting, 1);
    // Five states in the loop and the waiting one make 6. The first sets RUNNING on a task that is
    // already running, so setting an unchanged state is reported as well.
    EXPECT_EQ(Notices::changed, 6);
}

TEST_F(TaskRecord, WithoutHooksNothingIsCalled) {
    dt_set_task_hooks(nullptr);
    EXPECT_EQ(dt_set_task_state(&task, DT_TASK_STATE_WAITING), SUCCESS);
    // The bit for the next store write does not depend on anyone listening.
    EXPECT_EQ(task.change_flags, static_cast<u32>(DT_CHANGE_STATE));
}

}  // namespace
