// Manager timers on an injected clock: when they fire, the slot limit, deletion (also from inside
// the own callback) and timers added by a callback.

#include "manager/core/mx_timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/core/mx_clock.h"
#include "platform/os_init.h"

namespace kxm_test {
namespace {

// The tests move time by hand: timers read test_clock, which returns g_now, and nothing is due
// until a test adds to it. Callbacks report through g_fired into the fixture's vector, and pass()
// runs the container once and returns what that one pass reported. Each test starts with a new
// container, so slot numbers count from 0 and can be written into the expectations.
u32 g_now = 1000;
u32 test_clock() { return g_now; }

// Callbacks are plain functions and cannot reach the fixture, so this points at its vector between
// SetUp and TearDown.
std::vector<int>* g_fired = nullptr;

int record(MX_TIMER_CONTAINER*, i32 slot, void*) {
    g_fired->push_back(slot);
    return 0;
}

class TimerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kx_os_init("log.conf"); }
    void SetUp() override {
        g_now = 1000;
        g_fired = &fired_;
        mx_clock_set_source_for_test(test_clock);
        timers_ = mx_create_timer_container(MX_TIMER_SLOTS);
    }
    void TearDown() override {
        mx_destroy_timer_container(timers_);
        mx_clock_set_source_for_test(nullptr);
        g_fired = nullptr;
    }
    // Clearing first limits the result to one pass, and returning a copy keeps it valid after the
    // next one.
    std::vector<int> pass() {
        fired_.clear();
        mx_timer_container_handle_events(timers_);
        return fired_;
    }

    MX_TIMER_CONTAINER* timers_ = nullptr;
    std::vector<int> fired_;
};

TEST_F(TimerTest, TimersFireOnceWhenTheirSecondHasCome) {
    EXPECT_EQ(__mx_add_timer(timers_, record, nullptr, 0), 0);
    EXPECT_EQ(__mx_add_timer(timers_, record, nullptr, 20), 1);
    EXPECT_EQ(pass(), std::vector<int>{0});
    EXPECT_EQ(pass(), std::vector<int>{});
    // Set at 1000 with a delay of 20, the timer is not due at 1019 and fires at 1020.
    g_now += 19;
    EXPECT_EQ(pass(), std::vector<int>{});
    g_now += 1;
    EXPECT_EQ(pass(), std::vector<int>{1});
    EXPECT_EQ(pass(), std::vector<int>{});
    // Both slots are free again and handed out last-freed first.
    EXPECT_EQ(__mx_add_timer(timers_, record, nullptr, 0), 1);
    EXPECT_EQ(__mx_add_timer(timers_, record, nullptr, 0), 0);
}

TEST_F(TimerTest, FortyFirstTimerIsRefused) {
    for (int i = 0; i < MX_TIMER_SLOTS; ++i) ASSERT_EQ(__mx_add_timer(timers_, record, nullptr, 5), i);
    EXPECT_EQ(__mx_add_timer(timers_, record, nullptr, 5), MX_ERR_NO_TIMER);
    // Deleting outside a callback frees the slot at once, so the full container can hand out 39
    // again.
    EXPECT_EQ(__mx_del_timer(timers_, 39, "test", __LINE__), 0);
    EXPECT_EQ(__mx_add_timer(timers_, record, nullptr, 5), 39);
}

TEST_F(TimerTest, DeletionAnswers) {
    const int slot = __mx_add_timer(timers_, record, nullptr, 5);
    // -1 and MX_TIMER_SLOTS lie just outside the valid range; a slot inside it that holds no timer
    // gets a different code.
    EXPECT_EQ(__mx_del_timer(timers_, -1, "test", __LINE__), MX_ERR_BAD_TIMER_SLOT);
    EXPECT_EQ(__mx_del_timer(timers_, MX_TIMER_SLOTS, "test", __LINE__), MX_ERR_BAD_TIMER_SLOT);
    EXPECT_EQ(__mx_del_timer(timers_, slot + 1, "test", __LINE__), MX_ERR_TIMER_NOT_SET);
    EXPECT_EQ(__mx_del_timer(timers_, slot, "test", __LINE__), 0);
    EXPECT_EQ(__mx_del_timer(timers_, slot, "test", __LINE__), MX_ERR_TIMER_NOT_SET);
    // Well past the delay of 5, so the timer would fire now if the deletion had left it in place.
    g_now += 10;
    EXPECT_EQ(pass(), std::vector<int>{});
}

// Starts at 1 so that a callback that never ran cannot pass for a deletion that answered 0.
int g_self_delete_result = 1;
int delete_self(MX_TIMER_CONTAINER* container, i32 slot, void*) {
    g_self_delete_result = __mx_del_timer(container, slot, "test", __LINE__);
    // Still held while running: a new timer takes another slot.
    g_fired->push_back(__mx_add_timer(container, record, nullptr, 5));
    return 0;
}

TEST_F(TimerTest, TimerDeletedFromItsOwnCallbackIsFreedAfterIt) {
    const int slot = __mx_add_timer(timers_, delete_self, nullptr, 0);
    // The value reported is the slot of the newly added timer. It would be 0 if the deletion had
    // freed the running slot at once.
    EXPECT_EQ(pass(), std::vector<int>{1});
    EXPECT_EQ(g_self_delete_result, 0);
    EXPECT_EQ(__mx_del_timer(timers_, slot, "test", __LINE__), MX_ERR_TIMER_NOT_SET);
}

// The new timer has no delay and is due at once, so only its slot decides which pass runs it.
int add_now(MX_TIMER_CONTAINER* container, i32 slot, void*) {
    g_fired->push_back(slot);
    __mx_add_timer(container, record, nullptr, 0);
    return 0;
}

TEST_F(TimerTest, TimerAddedByACallbackRunsInTheSamePassOnlyWhenItsSlotComesLater) {
    struct Case {
        const char* what;
        bool free_first_slot;  // the new timer then takes slot 0, before the running one
        std::vector<int> first_pass;
        std::vector<int> second_pass;
    };
    // A pass goes through the slots upwards. In the first case add_now runs in slot 0 and its
    // timer takes slot 1, which the pass still reaches. In the second, add_now runs in slot 2 and
    // its timer takes the freed slot 0, already passed, so it waits for the next pass; the timer
    // in slot 1 is not due for 100.
    const Case cases[] = {
        {"slot after the running one", false, {0, 1}, {}},
        {"slot before the running one", true, {2}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new container for each case makes the slots count from 0 again, and TearDown destroys
        // the last one.
        mx_destroy_timer_container(timers_);
        timers_ = mx_create_timer_container(MX_TIMER_SLOTS);
        if (c.free_first_slot) {
            __mx_add_timer(timers_, record, nullptr, 100);
            __mx_add_timer(timers_, record, nullptr, 100);
            __mx_add_timer(timers_, add_now, nullptr, 0);
            __mx_del_timer(timers_, 0, "test", __LINE__);
        } else {
            __mx_add_timer(timers_, add_now, nullptr, 0);
        }
        EXPECT_EQ(pass(), c.first_pass);
        EXPECT_EQ(pass(), c.second_pass);
    }
}

}  // namespace
}  // namespace kxm_test
