// Timer wheel against a reference model, with the millisecond clock injected.
#include "async/timer_wheel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "async/async_errors.h"
#include "platform/clock.h"
#include "platform/errors.h"

namespace {

u32 g_fake_ms = 0;
u32 fake_ticks() { return g_fake_ms; }

// Sets the clock to `start_ms` (ticks of 1 ms, base taken at 0).
void install_clock(u32 start_ms) {
    g_fake_ms = 0;
    yb_clock_reset_for_test(fake_ticks, 1000);
    u32 unused = 0;
    yb_time_ms(&unused);
    g_fake_ms = start_ms;
}

class TimerWheelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(list_alloctor_init(), SUCCESS);
        install_clock(0);
        ASSERT_EQ(init_timer(), SUCCESS);
        list_init(&expired_);
    }
    void TearDown() override {
        list_clear(&expired_);
        EXPECT_EQ(uninit_timer(), SUCCESS);
        yb_clock_reset_for_test(nullptr, 100);
    }

    MSG* make(u32 id) {
        msgs_.emplace_back();
        msgs_.back().id = id;
        return &msgs_.back();
    }
    i32 put(MSG* m, u32 timeout) {
        i32 slot = -5;
        EXPECT_EQ(put_into_timer(timeout, m, &slot), SUCCESS);
        m->timer_slot = static_cast<i16>(slot);
        return slot;
    }
    // Advances the clock, refreshes, and gives the ids taken by one expiry step.
    std::vector<u32> step(u32 advance_ms) {
        g_fake_ms += advance_ms;
        EXPECT_EQ(refresh_timer(), SUCCESS);
        EXPECT_EQ(pop_all_expire_timer(&expired_), SUCCESS);
        std::vector<u32> ids;
        void* e = nullptr;
        while (list_pop(&expired_, &e) == SUCCESS && e != nullptr) ids.push_back(static_cast<MSG*>(e)->id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::deque<MSG> msgs_;
    LIST expired_;
};

using Ids = std::vector<u32>;

TEST_F(TimerWheelTest, DueTimesFromTheWheelRules) {
    // A time-out shorter than the way to the next 10-ms boundary is due at the current position.
    g_fake_ms = 3;
    ASSERT_EQ(refresh_timer(), SUCCESS);
    put(make(1), 5);
    EXPECT_EQ(step(0), Ids{1});

    // 2,500 ms from position 0 lands in slot 50 and fires after two laps, not before.
    install_clock(0);
    ASSERT_EQ(uninit_timer(), SUCCESS);
    ASSERT_EQ(init_timer(), SUCCESS);
    EXPECT_EQ(put(make(2), 2500), 50);
    EXPECT_EQ(step(1000), Ids{});
    EXPECT_EQ(step(1000), Ids{});
    EXPECT_EQ(step(490), Ids{});
    EXPECT_EQ(step(10), Ids{2});
    EXPECT_EQ(timer_message_count(), 0u);
}

TEST_F(TimerWheelTest, SharedNodesAndErase) {
    MSG* a = make(1);
    MSG* b = make(2);
    MSG* c = make(3);
    MSG* forever = make(4);
    i32 slot = put(a, 2500);
    EXPECT_EQ(put(b, 2500), slot);  // same revolution of the same slot: one node
    EXPECT_EQ(put(c, 3500), slot);  // one revolution later: the next node of the chain
    EXPECT_EQ(put(forever, MSG_WAIT_FOREVER), TIMER_SLOT_NO_TIMEOUT);

    MSG* found = nullptr;
    EXPECT_EQ(erase_from_timer(a, asyn_frame_timer_node_comparator, slot, &found), SUCCESS);
    EXPECT_EQ(found, a);
    EXPECT_EQ(erase_from_timer(b, asyn_frame_timer_node_comparator, slot, &found), SUCCESS);
    EXPECT_EQ(found, b);  // the node is gone now; its laps moved to c's node
    EXPECT_EQ(erase_from_timer(b, asyn_frame_timer_node_comparator, slot, &found), SUCCESS);
    EXPECT_EQ(found, nullptr);  // a slot search that misses is not an error

    struct Miss {
        i32 slot;
        int expected;
    } misses[] = {{TIMER_SLOT_NO_TIMEOUT, TIMER_ERR_NOT_FOUND}, {TIMER_SLOT_ALL, TIMER_ERR_NOT_FOUND},
                  {100, TIMER_ERR_NOT_FOUND}, {-3, TIMER_ERR_NOT_FOUND}};
    for (const Miss& m : misses) {
        EXPECT_EQ(erase_from_timer(a, asyn_frame_timer_node_comparator, m.slot, &found), m.expected) << m.slot;
        EXPECT_EQ(found, nullptr);
    }
    EXPECT_EQ(erase_from_timer(forever, asyn_frame_timer_node_comparator, TIMER_SLOT_ALL, &found), SUCCESS);
    EXPECT_EQ(found, forever);

    EXPECT_EQ(step(3000), Ids{});
    EXPECT_EQ(step(500), Ids{3});  // c still fires on time after its neighbours left
}

TEST_F(TimerWheelTest, StallTakesTheExactlyDueMessageOneStepLater) {
    put(make(1), 500);
    put(make(2), 1200);
    put(make(3), 1300);
    EXPECT_EQ(step(1300), (Ids{1, 2}));  // held up over a second: all due earlier at once
    EXPECT_EQ(step(0), Ids{3});           // the one due exactly at the new position: next step
}

TEST_F(TimerWheelTest, ClockGoingBackAddsNoTick) {
    install_clock(0xFFFFFFF0u);
    ASSERT_EQ(refresh_timer(), SUCCESS);
    put(make(1), 100);
    EXPECT_EQ(step(0x20), Ids{});  // wrapped to 0x10: no tick counted
    EXPECT_EQ(step(90), Ids{});
    EXPECT_EQ(step(20), Ids{1});   // at most one refresh late
}

// The model: every message is due at a wheel tick; the wheel's tick count follows the clock's 10-ms
// boundaries and ignores a clock that went back. An expiry step reaching tick W after `ticks`
// ticks takes what is due before W, and what is due exactly at W unless the step spans a revolution.
struct Model {
    u64 wheel_tick = 0;
    u32 clock = 0;
    std::map<u32, u64> due;  // id -> wheel tick

    void refresh(u32 now, u64* ticks) {
        if (now >= clock) *ticks += now / 10 - clock / 10;
        clock = now;
    }
    void put(u32 id, u32 timeout, u64 pending) { due[id] = wheel_tick + pending + (timeout + clock % 10) / 10; }
    std::vector<u32> expire(u64 ticks) {
        u64 target = wheel_tick + ticks;
        std::vector<u32> fired;
        for (auto it = due.begin(); it != due.end();) {
            if (it->second < target || (it->second == target && ticks < 100)) {
                fired.push_back(it->first);
                it = due.erase(it);
            } else {
                ++it;
            }
        }
        wheel_tick = target;
        return fired;
    }
};

TEST_F(TimerWheelTest, MatchesTheReferenceModel) {
    for (u32 start : {0u, 0xFFFFFFFFu - 30000u}) {  // the second run crosses the 2^32 wrap
        install_clock(start);
        ASSERT_EQ(uninit_timer(), SUCCESS);
        ASSERT_EQ(init_timer(), SUCCESS);
        Model model;
        model.clock = start;
        u64 pending = 0;
        std::mt19937 random(start + 7);
        std::set<u32> live;
        std::map<u32, MSG*> by_id;
        u32 next_id = 1;
        for (int round = 0; round < 4000; ++round) {
            int what = random() % 10;
            if (what < 5) {
                static const u32 kTimeouts[] = {0, 1, 9, 10, 11, 99, 990, 1000, 1005, 2500, 9999, 65000};
                u32 timeout = (random() % 2) ? kTimeouts[random() % 12] : random() % 5000;
                MSG* m = make(next_id);
                put(m, timeout);
                model.put(next_id, timeout, pending);
                live.insert(next_id);
                by_id[next_id++] = m;
            } else if (what < 6 && !live.empty()) {
                u32 id = *std::next(live.begin(), random() % live.size());
                MSG* found = nullptr;
                ASSERT_EQ(erase_from_timer(by_id[id], asyn_frame_timer_node_comparator, by_id[id]->timer_slot, &found),
                          SUCCESS);
                ASSERT_EQ(found, by_id[id]);
                live.erase(id);
                model.due.erase(id);
            } else if (what < 8) {
                u32 advance = (random() % 20 == 0) ? 1000 + random() % 2500 : random() % 40;  // a stall now and then
                g_fake_ms += advance;
                ASSERT_EQ(refresh_timer(), SUCCESS);
                model.refresh(g_fake_ms, &pending);
            } else {
                std::vector<u32> got = step(0);
                std::vector<u32> want = model.expire(pending);
                pending = 0;
                ASSERT_EQ(got, want) << "round " << round << " clock " << g_fake_ms;
                for (u32 id : got) live.erase(id);
            }
            ASSERT_EQ(timer_message_count(), live.size());
        }
    }
}

}  // namespace
