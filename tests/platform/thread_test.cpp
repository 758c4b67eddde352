// test-labels: unit concurrency
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/errors.h"

namespace {

// Runs on the new thread and stores the stack size that the C library reports for it. If the query
// fails, the stored 0 makes the test's comparison fail.
void* report_stack_size(void* arg) {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    *static_cast<size_t*>(arg) = size;
    return nullptr;
}

void* report_self_id(void* arg) {
    *static_cast<u32*>(arg) = yb_get_self_taskid();
    return nullptr;
}

// A zero-sized null buffer asks for the count alone; no id is written.
u32 recorded_count() {
    u32 count = 0;
    yb_get_task_ids(&count, 0, nullptr);
    return count;
}

}  // namespace

TEST(Thread, GetsItsStackSize) {
    struct Case {
        // A request of 0 selects the default of 0x10000 bytes, 64 KiB.
        u32 requested;
        u32 expected;
    } cases[] = {{0x8000, 0x8000}, {0, 0x10000}, {0x40000, 0x40000}};  // growing: the C library reuses
                                                                          // a cached stack when it is larger
    for (const Case& c : cases) {
        size_t got = 0;
        u32 id = 0;
        ASSERT_EQ(yb_create_task(report_stack_size, c.requested, &got, &id), SUCCESS);
        EXPECT_NE(id, 0u);
        // The join has to come before got is read, because the thread writes it through the
        // pointer it was given.
        EXPECT_EQ(yb_finish_task(id), 0);
        if (yb_effective_stack_size(c.expected) == c.expected)
            EXPECT_EQ(got, c.expected) << c.requested;
        else  // sanitizer runtimes enlarge thread stacks on their own
            EXPECT_GE(got, yb_effective_stack_size(c.expected)) << c.requested;
    }
}

TEST(Thread, IdsAreRecordedAndNameTheThread) {
    u32 before = recorded_count();
    u32 seen = 0;
    u32 id = 0;
    ASSERT_EQ(yb_create_task(report_self_id, 0, &seen, &id), SUCCESS);
    ASSERT_EQ(yb_finish_task(id), 0);
    EXPECT_EQ(seen, id);
    // The extra entry can only be expected while the record has room; earlier tests in the same
    // process may have filled it.
    if (before < YB_MAX_RECORDED_THREADS) {
        // The count stays raised after the join: finishing a thread from outside does not lower
        // it.
        EXPECT_EQ(recorded_count(), before + 1);
    }

    std::vector<u32> ids(YB_MAX_RECORDED_THREADS);
    u32 count = 0;
    // The second argument is the buffer size in bytes, so 4 holds one u32. The vector starts
    // zeroed, which lets ids[1] show that nothing was written after the first id.
    ASSERT_EQ(yb_get_task_ids(&count, 4, ids.data()), SUCCESS);
    EXPECT_EQ(count, recorded_count());  // full count even though only one id fits
    EXPECT_NE(ids[0], 0u);
    EXPECT_EQ(ids[1], 0u);

    EXPECT_EQ(yb_is_target_thread(0), 0);
    EXPECT_EQ(yb_is_target_thread(yb_get_self_taskid()), 1);
    EXPECT_EQ(yb_is_target_thread(id), 0);
    EXPECT_NE(yb_finish_task(id), 0);  // already joined
}

namespace {
void* finish_self(void* arg) {
    *static_cast<int*>(arg) = yb_finish_task(yb_get_self_taskid());
    return nullptr;
}
}  // namespace

TEST(Thread, FinishingItselfLowersTheCountWithoutJoining) {
    u32 before = recorded_count();
    // With a full record the new thread might not be counted, and the comparison at the end would
    // prove nothing.
    ASSERT_LT(before, static_cast<u32>(YB_MAX_RECORDED_THREADS));
    int result = 0;
    u32 id = 0;
    ASSERT_EQ(yb_create_task(finish_self, 0, &result, &id), SUCCESS);
    ASSERT_EQ(yb_finish_task(id), 0);  // the starter still joins it
    EXPECT_EQ(result, -1);
    EXPECT_EQ(recorded_count(), before);  // recorded at creation, lowered by the thread itself
}

TEST(ThreadStatus, WaitReturnsAtOnceWhenFinished) {
    THREAD_STATUS status{THREAD_FINISHED};
    EXPECT_EQ(wait_thread(&status, 7), SUCCESS);
}

namespace {

// Shared by the test and its thread. The status goes from STARTING to RUNNING in the thread, to
// STOP_REQUESTED in the test, to STOPPING in the notice sender and to FINISHED through
// finished_thread.
struct StopDemo {
    THREAD_STATUS status{THREAD_STARTING};
    std::atomic<int> notices{0};
};
// The sender receives only a handle, so it reaches the demo through this pointer, which must be
// set before a notice can arrive.
StopDemo* g_demo = nullptr;

int count_notice(u32 handle) {
    if (handle == 42 && g_demo != nullptr) {
        g_demo->notices++;
        // A real notice wakes the thread, which then leaves its loop.
        g_demo->status.store(THREAD_STOPPING);
    }
    return 0;
}

void* looping_thread(void* arg) {
    auto* demo = static_cast<StopDemo*>(arg);
    demo->status.store(THREAD_RUNNING);
    while (demo->status.load() != THREAD_STOPPING) yb_sleep(1);
    // The loop ends on STOPPING, not on STOP_REQUESTED, so the thread gets here only after a
    // notice was delivered.
    finished_thread(&demo->status);
    return nullptr;
}

}  // namespace

TEST(ThreadStatus, StopRequestReSendsTheNoticeUntilTheThreadFinishes) {
    StopDemo demo;
    g_demo = &demo;
    yb_set_notice_sender(count_notice);
    u32 id = 0;
    ASSERT_EQ(yb_create_task(looping_thread, 0, &demo, &id), SUCCESS);
    while (demo.status.load() == THREAD_STARTING) yb_sleep(20);
    // Stored only after the thread has left STARTING; an earlier request could be overwritten by
    // the thread's own store of RUNNING and be lost.
    demo.status.store(THREAD_STOP_REQUESTED);
    EXPECT_EQ(wait_thread(&demo.status, 42), SUCCESS);
    EXPECT_EQ(demo.status.load(), THREAD_FINISHED);
    EXPECT_GE(demo.notices.load(), 1);
    EXPECT_EQ(yb_finish_task(id), 0);
    yb_set_notice_sender(nullptr);
    g_demo = nullptr;
}

namespace {

struct SuspendDemo {
    SUSPEND_DATA data;
    std::atomic<int> passes{0};
    std::atomic<bool> stop{false};
};

// The suspend check comes before the counter, so passes stands still while the thread is blocked.
void* suspendable_loop(void* arg) {
    auto* demo = static_cast<SuspendDemo*>(arg);
    while (!demo->stop.load()) {
        thread_check_suspend(&demo->data);
        demo->passes++;
        yb_sleep(1);
    }
    return nullptr;
}

}  // namespace

TEST(Suspend, OwnerBlocksAtItsNextCheckAndResumes) {
    SuspendDemo demo;
    ASSERT_EQ(thread_suspend_init(&demo.data), 0);
    EXPECT_EQ(thread_do_resume(&demo.data), -1);  // running: nothing to resume
    u32 id = 0;
    ASSERT_EQ(yb_create_task(suspendable_loop, 0, &demo, &id), SUCCESS);

    EXPECT_EQ(thread_do_suspend(&demo.data), -1);  // asked, not yet blocked
    while (!thread_is_suspend(&demo.data)) yb_sleep(1);
    EXPECT_EQ(thread_do_suspend(&demo.data), 0);  // already blocked
    int frozen = demo.passes.load();
    // The loop sleeps about 1 ms a pass, so a thread that was still running would move the counter
    // within 30 ms.
    yb_sleep(30);
    EXPECT_EQ(demo.passes.load(), frozen);

    EXPECT_EQ(thread_do_resume(&demo.data), 0);
    while (demo.passes.load() == frozen) yb_sleep(1);
    EXPECT_EQ(thread_is_suspend(&demo.data), 0);

    // Set only after the resume: a blocked thread would not read the flag, and the join would not
    // return.
    demo.stop = true;
    EXPECT_EQ(yb_finish_task(id), 0);
    // Has to follow the join, since the thread uses this data on each pass.
    thread_suspend_uninit(&demo.data);
}

TEST(Locks, TryLockReportsAHeldMutex) {
    TASK_LOCK lock;
    ASSERT_EQ(yb_init_task_lock(&lock), 0);
    ASSERT_EQ(yb_task_lock(&lock), 0);
    // The same thread holds the lock, so a recursive mutex would return 0 here.
    EXPECT_NE(yb_task_trylock(&lock), 0);
    EXPECT_EQ(yb_task_unlock(&lock), 0);
    EXPECT_EQ(yb_task_trylock(&lock), 0);
    EXPECT_EQ(yb_task_unlock(&lock), 0);
    EXPECT_EQ(yb_uninit_task_lock(&lock), 0);
}
