// test-labels: unit concurrency
// Notice pipes, SEVENT, notice queues and the hold-count protocol of the reactor base.
#include "async/notice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "async/async_errors.h"
#include "async/reactor.h"
#include "platform/errors.h"
#include "platform/list.h"
#include "platform/thread.h"

namespace {

// Three signals do not buy three waits: the one wait that gets through also drains the rest, which
// leaves the semaphore at 0.
TEST(Sevent, SignalsBeforeAWaitLetOneWaitThrough) {
    SEVENT event;
    ASSERT_EQ(init_simple_event(&event), SUCCESS);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(signal_sevent_handle(&event), SUCCESS);
    EXPECT_EQ(wait_sevent_handle(&event), SUCCESS);
    int value = -1;
    sem_getvalue(&event.semaphore, &value);
    EXPECT_EQ(value, 0);

    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        wait_sevent_handle(&event);
        woke = true;
    });
    // Long enough for the thread to reach its wait. If earlier signals were still counted, it
    // would be through by now and `woke` would be set.
    yb_sleep(30);
    EXPECT_FALSE(woke.load());
    signal_sevent_handle(&event);
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(uninit_simple_event(&event), SUCCESS);
}

TEST(NoticePipe, WakesTheContainerUntilRead) {
    EXPECT_EQ(create_notice_handle(nullptr, nullptr), ERR_INVALID_ARGUMENT);
    u32 w = 0, r = 0;
    ASSERT_EQ(create_notice_handle(&w, &r), SUCCESS);
    SELECTOR* container = nullptr;
    ASSERT_EQ(create_waitable_container(&container), SUCCESS);
    ASSERT_EQ(add_notice_handle(container, r), SUCCESS);

    u32 ready[4] = {};
    // Starts at a wrong value, so the 0 expected below must have been written by the call. A
    // timeout of 0 only polls, while the -1 used later waits until something is ready.
    u32 count = 9;
    EXPECT_EQ(wait_for_notice(container, 4, ready, 0, &count), SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(notice_impl(w), SUCCESS);
    EXPECT_EQ(wait_for_notice(container, 4, ready, -1, &count), SUCCESS);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ready[0], r);
    reset_notice(r);
    EXPECT_EQ(wait_for_notice(container, 4, ready, 0, &count), SUCCESS);
    EXPECT_EQ(count, 0u);  // one byte per notice, and it is gone
    reset_notice(r);       // reading an empty pipe does not block

    destory_waitable_container(container);
    destory_notice_handle(w, r);
}

TEST(NoticeQueue, PushesWithAndWithoutAllocation) {
    ASSERT_EQ(list_alloctor_init(), SUCCESS);
    ASSERT_EQ(queue_alloctor_init(), SUCCESS);
    NOTICE_QUEUE q;
    ASSERT_EQ(notice_queue_init(&q, 16), SUCCESS);
    // Only the addresses matter: they are the queue's payload, and the integers are never read.
    int items[3];
    // The queue is empty and far from its limit of 16, yet this push is refused, because it may
    // not allocate and no node has been set aside for it.
    EXPECT_EQ(push_notice_node_without_alloc(&q, &items[0]), ERR_QUEUE_FULL);  // no reserved node
    SELECTOR* container = nullptr;
    ASSERT_EQ(create_waitable_container(&container), SUCCESS);
    ASSERT_EQ(add_notice_handle(container, q.notice_read), SUCCESS);
    u32 ready[1];
    u32 count = 0;
    wait_for_notice(container, 1, ready, 0, &count);
    EXPECT_EQ(count, 0u);  // the refused push sent no notice

    for (int& item : items) ASSERT_EQ(push_notice_node(&q, &item), SUCCESS);
    // The items come back in the order they were pushed.
    for (int& item : items) {
        void* out = nullptr;
        ASSERT_EQ(pop_notice_node(&q, &out), SUCCESS);
        EXPECT_EQ(out, &item);
    }
    // Starts non-null to show that popping an empty queue succeeds and writes null.
    void* out = &items[0];
    EXPECT_EQ(pop_notice_node(&q, &out), SUCCESS);
    EXPECT_EQ(out, nullptr);
    wait_for_notice(container, 1, ready, 0, &count);
    EXPECT_EQ(count, 0u);  // each pop took its notice byte
    destory_waitable_container(container);
    EXPECT_EQ(notice_queue_uninit(&q), SUCCESS);
}

// The tests call the engine's side and the reactor's side of the protocol themselves, mostly from
// one thread, so each step between the queues can be checked on its own.
class ReactorBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(list_alloctor_init(), SUCCESS);
        ASSERT_EQ(queue_alloctor_init(), SUCCESS);
        ASSERT_EQ(device_reactor_init(&r_), SUCCESS);
    }
    void TearDown() override { EXPECT_EQ(device_reactor_uninit(&r_), SUCCESS); }

    // Masks off the flag bits, such as the cancel request in bit 7, and leaves the bare state.
    u8 state(const MSG& m) { return m.state.load() & MSG_STATE_MASK; }

    DEVICE_REACTOR r_;
    // Must hold at least REACTOR_QUEUE_CAPACITY + 1 messages for the full-queue test.
    MSG msgs_[20]{};
};

TEST_F(ReactorBaseTest, StateChecks) {
    MSG& m = msgs_[0];
    // A message that was never registered cannot be withdrawn.
    EXPECT_EQ(unregister_event(&r_.register_queue, &m, MSG_STATE_CANCELLED), REACTOR_ERR_BAD_STATE);
    ASSERT_EQ(register_event(&r_.register_queue, &m, nullptr), SUCCESS);
    EXPECT_EQ(state(m), MSG_STATE_REGISTERED);
    EXPECT_EQ(m.hold_count, 1);
    // A second registration is refused while the first is still in force.
    EXPECT_EQ(register_event(&r_.register_queue, &m, nullptr), REACTOR_ERR_BAD_STATE);
    EXPECT_EQ(check_unregister(&m), SUCCESS);
}

TEST_F(ReactorBaseTest, EntryWithdrawnBeforeAnyThreadTookIt) {
    MSG& first = msgs_[0];
    MSG& second = msgs_[1];
    first.state = MSG_STATE_CANCEL_ASKED;  // bit 7 survives every state change
    // Receives the entry's place in the register queue. The withdrawal below passes it back, so an
    // entry no thread has taken can be withdrawn there and then.
    QUEUE_NODE* node = nullptr;
    ASSERT_EQ(register_event(&r_.register_queue, &first, &node), SUCCESS);
    ASSERT_EQ(register_event(&r_.register_queue, &second, nullptr), SUCCESS);
    ASSERT_EQ(unregister_event_immediately(&r_, &first, MSG_STATE_TIMED_OUT, node), SUCCESS);
    EXPECT_EQ(first.state.load(), MSG_STATE_CANCEL_ASKED | MSG_STATE_TIMED_OUT);

    MSG* taken = nullptr;
    ASSERT_EQ(pop_register_event_with_lock(&r_, &taken), SUCCESS);
    EXPECT_EQ(taken, &second);  // the withdrawn entry is skipped
    EXPECT_EQ(state(second), MSG_STATE_TAKEN);
    // An empty queue is not an error: the call succeeds and gives null.
    ASSERT_EQ(pop_register_event_with_lock(&r_, &taken), SUCCESS);
    EXPECT_EQ(taken, nullptr);

    MSG* back = nullptr;
    ASSERT_EQ(pop_complete_event(&r_, &back), SUCCESS);
    EXPECT_EQ(back, &first);  // handed back through the withdrawn list
    EXPECT_EQ(first.hold_count, 0);

    // A taken entry only changes state; its thread completes it.
    ASSERT_EQ(unregister_event_immediately(&r_, &second, MSG_STATE_CANCELLED, nullptr), SUCCESS);
    EXPECT_EQ(state(second), MSG_STATE_CANCELLED);
    // Nothing to collect yet: the state has changed, but the thread that took the entry has not
    // reported it.
    ASSERT_EQ(pop_complete_event(&r_, &back), SUCCESS);
    EXPECT_EQ(back, nullptr);
    ASSERT_EQ(notice_complete_event(&r_, 0, &second), SUCCESS);
    ASSERT_EQ(pop_complete_event(&r_, &back), SUCCESS);
    EXPECT_EQ(back, &second);
}

TEST_F(ReactorBaseTest, SocketWithdrawalNeedsBothCompletions) {
    MSG& m = msgs_[0];
    ASSERT_EQ(register_event(&r_.register_queue, &m, nullptr), SUCCESS);
    // Unlike the immediate variant, this queues the message a second time and takes a second hold,
    // so the reactor sees it twice and must complete it twice. The count goes 1, 2 and then, with
    // each collected completion, 1 and 0; only at 0 may the engine finish the message.
    ASSERT_EQ(unregister_event(&r_.register_queue, &m, MSG_STATE_CANCELLED), SUCCESS);
    EXPECT_EQ(m.hold_count, 2);
    for (int i = 0; i < 2; ++i) {  // the reactor sees the registration and the withdrawal
        MSG* taken = nullptr;
        ASSERT_EQ(pop_register_event(&r_, &taken), SUCCESS);
        ASSERT_EQ(taken, &m);
        ASSERT_EQ(notice_complete_event(&r_, 0x0FFFFFFF, &m), SUCCESS);
    }
    MSG* back = nullptr;
    ASSERT_EQ(pop_complete_event(&r_, &back), SUCCESS);
    EXPECT_EQ(m.hold_count, 1);  // the engine must not finish it yet
    ASSERT_EQ(pop_complete_event(&r_, &back), SUCCESS);
    EXPECT_EQ(m.hold_count, 0);
    EXPECT_EQ(m.result, 0x0FFFFFFF);  // kept whole
}

TEST_F(ReactorBaseTest, FullCompletionQueueBlocksTheReactorThread) {
    // One more than fits, so exactly the last push has to wait.
    const int total = REACTOR_QUEUE_CAPACITY + 1;
    std::atomic<int> pushed{0};
    std::thread reactor([&] {
        for (int i = 0; i < total; ++i) {
            ASSERT_EQ(notice_complete_event(&r_, i, &msgs_[i]), SUCCESS);
            ++pushed;
        }
    });
    while (pushed.load() < REACTOR_QUEUE_CAPACITY) yb_sleep(1);
    // Gives the extra push time to slip through if the queue did not hold it back.
    yb_sleep(50);
    EXPECT_EQ(pushed.load(), REACTOR_QUEUE_CAPACITY);  // waiting for room
    MSG* back = nullptr;
    // Taking one entry makes the room the blocked thread needs; without it the join below would
    // never return.
    ASSERT_EQ(pop_complete_event(&r_, &back), SUCCESS);
    EXPECT_EQ(back, &msgs_[0]);
    reactor.join();
    EXPECT_EQ(pushed.load(), total);
    // Starts at 1 because message 0 was taken above; the late push must come out last.
    for (int i = 1; i < total; ++i) {
        ASSERT_EQ(pop_complete_event(&r_, &back), SUCCESS);
        EXPECT_EQ(back, &msgs_[i]);
    }
}

}  // namespace
