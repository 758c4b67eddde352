// test-labels: unit concurrency
// The engine loop driven from the test thread through cross-thread calls, with a test reactor
// (device type 512) built on the reactor base: its thread completes an operation at once with a
// scripted result, or holds it until the engine withdraws it.
#include "async/engine_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "async/async_errors.h"
#include "async/reactor.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "platform/queue.h"
#include "platform/set.h"

namespace {

// ---- test reactor ----

enum : u32 { kHang = 0xFFFF };  // device id of an operation the reactor never finishes by itself

// State shared by the engine thread, the reactor thread and the test thread, hence the atomics.
// withdrawals_seen is a flag set to 1, not a running count.
struct TestReactor {
    DEVICE_REACTOR base;
    THREAD_STATUS status{THREAD_FINISHED};
    u32 thread = 0;
    std::atomic<u32> registered{0};
    std::atomic<u32> withdrawals_seen{0};
    std::atomic<bool> hold_back{false};  // keep withdrawn operations instead of completing them
};
TestReactor g_reactor;

// Stands in for a device. Each pass empties the register queue, completing ordinary operations and
// parking kHang ones in held, then scans held for operations the engine has withdrawn. Only this
// thread touches held, so it needs no lock.
void* test_reactor_thread(void*) {
    g_reactor.status.store(THREAD_RUNNING);
    std::vector<MSG*> held;
    SELECTOR* wait = nullptr;
    create_waitable_container(&wait);
    add_notice_handle(wait, g_reactor.base.register_queue.notice_read);
    while (g_reactor.status.load() == THREAD_RUNNING) {
        u32 ready[1];
        // The wait is bounded so that held is scanned again even when nothing new is registered;
        // clearing hold_back, for one, sends no notice.
        wait_for_notice(wait, 1, ready, 5);
        MSG* m = nullptr;
        while (pop_register_event_with_lock(&g_reactor.base, &m) == SUCCESS && m != nullptr) {
            g_reactor.registered.fetch_add(1);
            // An ordinary operation reports its offset as the result when its length is not 0,
            // otherwise 0. An operation posted with result 40000 therefore completes with 40000.
            if (m->info.device_id == kHang)
                held.push_back(m);
            else
                notice_complete_event(&g_reactor.base, static_cast<MSG_FILE_RW_PARAM*>(m->info.parameter)->length
                                          ? static_cast<int>(static_cast<MSG_FILE_RW_PARAM*>(m->info.parameter)->offset)
                                          : 0,
                                      m);
        }
        for (auto it = held.begin(); it != held.end();) {
            // The state byte is masked because it can carry other bits beside the state itself.
            u8 state = (*it)->state.load() & MSG_STATE_MASK;
            bool withdrawn = state == MSG_STATE_CANCELLED || state == MSG_STATE_TIMED_OUT;
            if (withdrawn && !g_reactor.hold_back.load()) {
                // The 0 passed here is not what the callback sees: the tests expect MSG_TIMEOUT or
                // MSG_CANCELLED for a withdrawn operation, according to how it was withdrawn.
                notice_complete_event(&g_reactor.base, 0, *it);
                // erase returns the following element, so only the other branch advances the
                // iterator.
                it = held.erase(it);
            } else {
                // Tells the test that a withdrawal has reached an operation the reactor still
                // holds, which is the situation hold_back exists to create.
                if (withdrawn) g_reactor.withdrawals_seen.store(1);
                ++it;
            }
        }
    }
    destory_waitable_container(wait);
    g_reactor.status.store(THREAD_STOPPING);
    finished_thread(&g_reactor.status);
    return nullptr;
}

// The base comes first because the thread waits on its register queue from the start. If that
// fails, no thread is started.
int test_reactor_init() {
    int ret = device_reactor_init(&g_reactor.base);
    if (ret != SUCCESS) return ret;
    return device_reactor_start_thread(&g_reactor.status, test_reactor_thread, 0, nullptr, &g_reactor.thread);
}
// The thread has to end before the base is torn down, since it uses the base's queues on every
// pass.
int test_reactor_uninit() {
    device_reactor_stop_thread(&g_reactor.base, &g_reactor.status, g_reactor.base.register_queue.notice_write,
                               g_reactor.thread);
    return device_reactor_uninit(&g_reactor.base);
}
// Hands out the read end of the completion queue, which becomes readable when the reactor thread
// has finished something. With max 0 it writes nothing and reports a count of 0.
int test_reactor_notice_ends(u32* out, u32 max, u32* count) {
    *count = 0;
    if (max > 0) out[(*count)++] = g_reactor.base.completion_queue.notice_read;
    return SUCCESS;
}
// Keeps the queue node in the message, because test_reactor_unregister needs it to find the entry
// if the operation is withdrawn before the reactor thread takes it.
int test_reactor_register(MSG* m) {
    QUEUE_NODE* node = nullptr;
    int ret = register_event(&g_reactor.base.register_queue, m, &node);
    m->reactor_link = node;
    return ret;
}
int test_reactor_unregister(MSG* m, u8 state) {
    return unregister_event_immediately(&g_reactor.base, m, state, static_cast<QUEUE_NODE*>(m->reactor_link));
}
int test_reactor_pop(MSG** out) { return pop_complete_event(&g_reactor.base, out); }

// The entries are matched by position, so their order must follow the fields of ASYN_REACTOR_OPS.
// The last two are left null by this reactor.
const ASYN_REACTOR_OPS kTestReactor = {test_reactor_init,       test_reactor_uninit,     test_reactor_notice_ends,
                                       test_reactor_register,   test_reactor_unregister, test_reactor_pop,
                                       nullptr,                 nullptr};

// ---- running things on the engine thread ----

struct Call {
    std::function<void()> body;
    SEVENT done;
};
// Signalling must be the last use of call: it lives on the stack of on_engine, which may return
// and destroy it as soon as the event is set.
void run_call(void* arg) {
    auto* call = static_cast<Call*>(arg);
    call->body();
    signal_sevent_handle(&call->done);
}
// Runs body on the engine thread and waits for it (inline when already there). By then the loop
// has handled what body posted.
void on_engine(std::function<void()> body) {
    // Posting and then waiting on the engine thread itself would deadlock, because the loop could
    // not reach the call until this function returned.
    if (yb_is_target_thread(asyn_frame_thread_id())) {
        body();
        return;
    }
    for (int round = 0; round < 2; ++round) {  // the second call runs after the loop handled the first's posts
        // Round 0 takes over body and round 1 gets an empty function, so the moved-from body is
        // never called again.
        Call call{round == 0 ? std::move(body) : [] {}, {}};
        init_simple_event(&call.done);
        // A refused post leaves on_engine here, as nobody would signal the event. The assertion
        // ends only this function; the calling test goes on.
        ASSERT_EQ(post_message_from_other_thread(run_call, &call), SUCCESS);
        wait_sevent_handle(&call.done);
        uninit_simple_event(&call.done);
    }
}
// The counter belongs to the engine, so it is read there instead of from the test thread.
u32 lost_cancels() {
    u32 count = 0;
    on_engine([&] { count = asyn_frame_lost_cancel_count(); });
    return count;
}
// Polls on the engine thread until pred holds (at most about 5 s).
bool eventually(std::function<bool()> pred) {
    for (int i = 0; i < 500; ++i) {
        bool ok = false;
        // pred may itself call results_of or deliveries_of: on the engine thread their on_engine
        // runs inline, so the nesting does not block.
        on_engine([&] { ok = pred(); });
        if (ok) return true;
        yb_sleep(10);
    }
    return false;
}

// One callback as it arrived. Entries are kept in call order, which lets tests check which result
// came last.
struct Delivery {
    u32 id;
    int result;
    i16 notice_left;
    u32 elapsed;
};
std::vector<Delivery> g_deliveries;  // engine thread only; read through on_engine

// The callback most tests use. It runs on the engine thread and files each delivery under its
// message id, so one list serves every message of a test.
int record(MSG_INFO*, int result, i16 notice_left, u32 elapsed, u32 id) {
    g_deliveries.push_back({id, result, notice_left, elapsed});
    return 0;
}
// Copies the matching entries on the engine thread, so the caller can examine them while further
// callbacks arrive.
std::vector<Delivery> deliveries_of(u32 id) {
    std::vector<Delivery> out;
    on_engine([&] {
        for (const Delivery& d : g_deliveries)
            if (d.id == id) out.push_back(d);
    });
    return out;
}
std::vector<int> results_of(u32 id) {
    std::vector<int> out;
    for (const Delivery& d : deliveries_of(id)) out.push_back(d.result);
    return out;
}

// A test-reactor operation: a read whose "offset" is the result the reactor reports.
u32 post_operation(u32 device_id, int result, u32 timeout, int* ret = nullptr) {
    // Going through u32 first keeps a negative result from being sign-extended to 64 bits: -1 is
    // stored as 0xFFFFFFFF, and the reactor's cast to int gives -1 again.
    MSG_FILE_RW_PARAM param = {nullptr, 1, static_cast<u64>(static_cast<u32>(result)), 0, nullptr, 0};
    MSG_INFO info = {device_id, MSG_RESERVED_VALUE, MSG_DEVICE_FILE, MSG_OP_FILE_READ, 0, &param, nullptr};
    u32 id = 0;
    // id starts at 0 and a refused post does not write it, so 0 tells the caller that nothing was
    // posted. Callers that want the reason pass ret.
    int r = post_message(&info, record, 1, timeout, &id);
    if (ret != nullptr) *ret = r;
    return id;
}

class EngineLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(queue_alloctor_init(), SUCCESS);
        ASSERT_EQ(list_alloctor_init(), SUCCESS);
        ASSERT_EQ(set_alloctor_init(), SUCCESS);
        set_critical_error(0);
        // Cleared from the test thread, which is allowed here because the engine has not been
        // started and nothing else is using the list.
        g_deliveries.clear();
        g_reactor.registered = 0;
        g_reactor.withdrawals_seen = 0;
        g_reactor.hold_back = false;
        // The reactor has to be in place before the start; a running engine refuses the change
        // with KX_ERR_ALREADY_INIT.
        ASSERT_EQ(asyn_frame_set_reactor(ASYN_REACTOR_FILE, &kTestReactor), SUCCESS);
        ASSERT_EQ(start_asyn_frame(nullptr, 0, nullptr, 0), SUCCESS);
        ASSERT_EQ(is_asyn_frame_running(), 1);
    }
    // Doubles as a leak check for every test of the fixture: whatever a test left running, the
    // stop must end it and give back its record. The reactor is taken out only after the stop,
    // since a running engine would refuse that.
    void TearDown() override {
        EXPECT_EQ(stop_asyn_frame(), SUCCESS);
        EXPECT_EQ(is_asyn_frame_running(), 0);
        EXPECT_EQ(asyn_frame_live_message_count(), 0u);
        EXPECT_EQ(msg_outstanding_records(), 0u);
        asyn_frame_set_reactor(ASYN_REACTOR_FILE, nullptr);
        set_critical_error(0);
    }
};

TEST_F(EngineLoopTest, ImmediateAndDroppedMessages) {
    u32 immediate = 0, io_immediate = 0, zero = 0, below = 0;
    on_engine([&] {
        ASSERT_EQ(start_timer(record, 1, 0, 0, nullptr, &immediate), SUCCESS);
        io_immediate = post_operation(1, 5, 0);
        ASSERT_EQ(start_timer(record, 0, 10, 0, nullptr, &zero), SUCCESS);  // notice 0: dropped
        // Both posts report SUCCESS although no callback will ever come, so the return code does
        // not tell the caller that the message was dropped.
        ASSERT_EQ(start_timer(record, -3, 10, 0, nullptr, &below), SUCCESS);
    });
    // No live message left means that every callback due has been made, so the lists read below
    // are final.
    ASSERT_TRUE(eventually([&] { return asyn_frame_live_message_count() == 0; }));
    std::vector<Delivery> got = deliveries_of(immediate);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, MSG_TIMEOUT);
    // The single notice has been used up: 1 before the call, 0 left.
    EXPECT_EQ(got[0].notice_left, 0);
    EXPECT_EQ(got[0].elapsed, 0u);
    EXPECT_EQ(results_of(io_immediate), std::vector<int>{MSG_TIMEOUT});
    EXPECT_EQ(g_reactor.registered.load(), 0u);  // time-out 0 never reaches the reactor
    EXPECT_TRUE(deliveries_of(zero).empty());
    EXPECT_TRUE(deliveries_of(below).empty());
}

TEST_F(EngineLoopTest, PostRefusals) {
    struct Case {
        u16 device;
        u16 operation;
        MSG_CALLBACK callback;
        int expected;
    } cases[] = {
        {MSG_DEVICE_NONE, MSG_OP_NONE, nullptr, ASYN_ERR_NULL_CALLBACK},
        {MSG_DEVICE_UDP, MSG_OP_RECV, record, ASYN_ERR_BAD_OPERATION},       // TCP operation on a UDP device
        {MSG_DEVICE_FILE, MSG_DEVICE_FILE | 14, record, ASYN_ERR_BAD_OPERATION},  // no code 14
    };
    on_engine([&] {
        for (const Case& c : cases) {
            MSG_INFO info = {0, MSG_RESERVED_VALUE, c.device, c.operation, 0, nullptr, nullptr};
            // A marker value: a refused post must leave the caller's id as it was.
            u32 id = 77;
            EXPECT_EQ(post_message(&info, c.callback, 1, 10, &id), c.expected) << c.operation;
            EXPECT_EQ(id, 77u);
        }
        u32 count = 9;
        EXPECT_EQ(peek_operation_count_by_device_id(3, MSG_DEVICE_FILE, &count), ASYN_ERR_INTERNAL);
        EXPECT_EQ(post_message_from_other_thread(nullptr, nullptr), ASYN_ERR_NULL_CALLBACK);
        EXPECT_EQ(asyn_frame_live_message_count(), 0u);
    });
    // The fixture's engine is still running, so a second start is refused and does not disturb it.
    EXPECT_EQ(start_asyn_frame(nullptr, 0, nullptr, 0), KX_ERR_ALREADY_INIT);
}

// Lets a periodic timer end itself from its own callback. It is reached through info->user, so it
// has to outlive the timer's last callback.
struct SelfCancel {
    u32 id = 0;
    int fired = 0;
};
int cancel_self_on_third(MSG_INFO* info, int result, i16 left, u32 elapsed, u32 id) {
    record(info, result, left, elapsed, id);
    auto* s = static_cast<SelfCancel*>(info->user);
    // Only time-outs are counted, so the MSG_CANCELLED call that follows neither raises fired nor
    // cancels again.
    if (result == MSG_TIMEOUT && ++s->fired == 3) cancel_timer(id);
    return 0;
}

TEST_F(EngineLoopTest, PeriodicTimersAndCancels) {
    u32 periodic = 0;
    SelfCancel self;
    on_engine([&] {
        ASSERT_EQ(start_timer(record, MSG_NOTICE_FOREVER, 20, 0, nullptr, &periodic), SUCCESS);
        ASSERT_EQ(start_timer(cancel_self_on_third, MSG_NOTICE_FOREVER, 20, 0, &self, &self.id), SUCCESS);
    });
    ASSERT_TRUE(eventually([&] { return results_of(periodic).size() >= 3; }));
    on_engine([&] { cancel_timer(periodic); });
    ASSERT_TRUE(eventually([&] { return asyn_frame_live_message_count() == 0; }));
    yb_sleep(100);  // a timer that kept running would fire again by now

    for (u32 id : {periodic, self.id}) {
        std::vector<int> results = results_of(id);
        ASSERT_GE(results.size(), 2u);
        EXPECT_EQ(results.back(), MSG_CANCELLED) << id;  // exactly one -2, and it is the last call
        EXPECT_EQ(std::count(results.begin(), results.end(), MSG_CANCELLED), 1) << id;
        // A timer posted with MSG_NOTICE_FOREVER does not count down: each time-out must still
        // show the same number of notices left.
        for (const Delivery& d : deliveries_of(id))
            EXPECT_TRUE(d.result != MSG_TIMEOUT || d.notice_left == MSG_NOTICE_FOREVER) << id;
    }
    // Three time-outs, the third of which cancels, and then one MSG_CANCELLED.
    EXPECT_EQ(results_of(self.id).size(), 4u);
    EXPECT_EQ(lost_cancels(), 0u);
}

// The partner's id is read through the pointer when the timer fires, not when it is posted, so the
// partner may be started later.
int cancel_partner(MSG_INFO* info, int result, i16 left, u32 elapsed, u32 id) {
    record(info, result, left, elapsed, id);
    cancel_timer(*static_cast<u32*>(info->user));
    return 0;
}

TEST_F(EngineLoopTest, CancelsInTheSameStep) {
    u32 first = 0, second = 0, posted_then_cancelled = 0, gone = 0;
    on_engine([&] {
        // Both expire in one step; the first one's callback cancels the second.
        ASSERT_EQ(start_timer(cancel_partner, 1, 30, 0, &second, &first), SUCCESS);
        // This fills in the id that the first timer's callback will read. Both posts happen inside
        // one call on the engine thread, so the first timer cannot fire in between.
        ASSERT_EQ(start_timer(record, 1, 30, 0, nullptr, &second), SUCCESS);
        ASSERT_EQ(start_timer(record, 1, 30, 0, nullptr, &posted_then_cancelled), SUCCESS);
        cancel_timer(posted_then_cancelled);
        cancel_timer(0x7777777);  // no such message: no error, no callback, nothing remembered
    });
    ASSERT_TRUE(eventually([&] { return asyn_frame_live_message_count() == 0; }));
    EXPECT_EQ(results_of(first), std::vector<int>{MSG_TIMEOUT});
    // The second timer was due as well, but a cancel made before its callback wins: it gets one
    // call, and that is not a time-out.
    EXPECT_EQ(results_of(second), std::vector<int>{MSG_CANCELLED});
    EXPECT_EQ(results_of(posted_then_cancelled), std::vector<int>{MSG_CANCELLED});

    // Cancels of messages already finished are forgotten at once.
    on_engine([&] { start_timer(record, 1, 0, 0, nullptr, &gone); });
    ASSERT_TRUE(eventually([&] { return asyn_frame_live_message_count() == 0; }));
    on_engine([&] {
        // Repeated many times, so that anything remembered per cancel of a finished message would
        // show in the count below.
        for (int i = 0; i < 1000; ++i) cancel_timer(gone);
    });
    EXPECT_EQ(lost_cancels(), 0u);
    EXPECT_EQ(results_of(gone), std::vector<int>{MSG_TIMEOUT});
}

TEST_F(EngineLoopTest, OperationsThroughTheReactor) {
    u32 done = 0, minus_one = 0, large = 0, timed_out = 0, cancelled = 0;
    on_engine([&] {
        done = post_operation(1, 0, 1000);
        minus_one = post_operation(1, ERR_CODE_MINUS_ONE, 1000);  // must not read as MSG_TIMEOUT
        // 40000 is above 32767, the largest value of a signed 16-bit integer, so a narrower result
        // field on the way would change it.
        large = post_operation(1, 40000, 1000);                 // must not be cut to 16 bits
        timed_out = post_operation(kHang, 0, 30);
        cancelled = post_operation(kHang, 0, MSG_WAIT_FOREVER);
    });
    // Waits until the reactor thread has taken all five, so the cancel below concerns an operation
    // in the reactor's hands and not one still queued.
    ASSERT_TRUE(eventually([&] { return g_reactor.registered.load() == 5; }));
    on_engine([&] { cancel_message_by_msgid(cancelled); });
    ASSERT_TRUE(eventually([&] { return asyn_frame_live_message_count() == 0; }));
    EXPECT_EQ(results_of(done), std::vector<int>{0});
    EXPECT_EQ(results_of(minus_one), std::vector<int>{ERR_CODE_MINUS_ONE});
    EXPECT_EQ(results_of(large), std::vector<int>{40000});
    // The reactor completed this one and the next with 0, so the callback's result comes from the
    // reason for the withdrawal.
    EXPECT_EQ(results_of(timed_out), std::vector<int>{MSG_TIMEOUT});
    EXPECT_EQ(results_of(cancelled), std::vector<int>{MSG_CANCELLED});
}

TEST_F(EngineLoopTest, CancelWhileTheReactorStillHoldsATimedOutOperation) {
    // With this set, the reactor keeps a timed-out operation, which leaves time to cancel it
    // between the time-out and its completion.
    g_reactor.hold_back = true;
    u32 id = 0;
    // When the reactor thread is slow to take the operation, the time-out withdraws it before the
    // reactor ever holds it and the engine completes it itself: then try again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        on_engine([&] { id = post_operation(kHang, 0, 50); });
        ASSERT_TRUE(eventually([&] { return g_reactor.withdrawals_seen.load() == 1 || !results_of(id).empty(); }));
        if (g_reactor.withdrawals_seen.load() == 1) break;
        EXPECT_EQ(results_of(id), std::vector<int>{MSG_TIMEOUT});
    }
    ASSERT_EQ(g_reactor.withdrawals_seen.load(), 1u);  // timed out, still held
    // The message is already withdrawn by its time-out, so the cancel cannot finish it now. It is
    // counted as a lost cancel until the reactor hands the operation back.
    on_engine([&] { cancel_message_by_msgid(id); });
    EXPECT_EQ(lost_cancels(), 1u);
    g_reactor.hold_back = false;
    ASSERT_TRUE(eventually([&] { return asyn_frame_live_message_count() == 0; }));
    // The remembered cancel takes precedence over the earlier time-out, and delivering it brings
    // the count back to 0.
    EXPECT_EQ(results_of(id), std::vector<int>{MSG_CANCELLED});
    EXPECT_EQ(lost_cancels(), 0u);
}

TEST_F(EngineLoopTest, CriticalErrorReplacesTimeout) {
    u32 timer = 0, cancelled = 0;
    on_engine([&] {
        // Set before the timers are posted, so the 10 ms timer is sure to expire with the error in
        // force and reports 4321 in place of MSG_TIMEOUT.
        set_critical_error(4321);
        start_timer(record, 1, 10, 0, nullptr, &timer);
        start_timer(record, 1, 1000, 0, nullptr, &cancelled);
        cancel_timer(cancelled);
    });
    ASSERT_TRUE(eventually([&] { return asyn_frame_live_message_count() == 0; }));
    EXPECT_EQ(results_of(timer), std::vector<int>{4321});
    EXPECT_EQ(results_of(cancelled), std::vector<int>{MSG_CANCELLED});  // only time-outs are replaced
}

TEST_F(EngineLoopTest, MessageIdsWrapAroundLiveTimers) {
    u32 live_a = 0, live_b = 0, after_wrap = 0, reused = 0;
    on_engine([&] {
        // Starts two below the wrap. The three timers get 0xFFFFFFFE, 0xFFFFFFFF and, since 0 is
        // skipped, 1.
        asyn_frame_set_next_msgid_for_test(0xFFFFFFFEu);
        start_timer(record, MSG_NOTICE_FOREVER, 20, 0, nullptr, &live_a);
        // The long time-out keeps this timer and the next alive for the whole test, so their ids
        // stay occupied when the counter comes round.
        start_timer(record, 1, 100000, 0, nullptr, &live_b);
        start_timer(record, 1, 100000, 0, nullptr, &after_wrap);
        asyn_frame_set_next_msgid_for_test(0xFFFFFFFEu);  // the counter comes round onto live ids
        // The search passes the live ids 0xFFFFFFFE and 0xFFFFFFFF, skips 0, passes the live 1 and
        // stops at 2.
        start_timer(record, 1, 100000, 0, nullptr, &reused);
        cancel_timer(reused);
    });
    EXPECT_EQ(live_a, 0xFFFFFFFEu);
    EXPECT_EQ(live_b, 0xFFFFFFFFu);
    EXPECT_EQ(after_wrap, 1u);  // 0 is never an id
    EXPECT_EQ(reused, 2u);      // every live id skipped
    ASSERT_TRUE(eventually([&] { return !results_of(reused).empty(); }));
    // The number is taken after the cancel has been delivered, so any growth from here shows that
    // live_a is still running.
    u32 fired_before = static_cast<u32>(results_of(live_a).size());
    ASSERT_TRUE(eventually([&] { return results_of(live_a).size() > fired_before; }));  // the cancel missed it
    for (int r : results_of(live_a)) EXPECT_EQ(r, MSG_TIMEOUT);
    on_engine([&] {
        cancel_timer(live_a);
        cancel_timer(live_b);
        cancel_timer(after_wrap);
    });
    ASSERT_TRUE(eventually([&] { return asyn_frame_live_message_count() == 0; }));
}

// Random posts, time-outs and cancels (of live and finished ids), with the reactor now and then
// holding withdrawn operations back: every message gets exactly one callback, with a result its
// kind allows, and nothing stays alive.
TEST_F(EngineLoopTest, EveryMessageGetsExactlyOneCallback) {
    // The kind decides which results are allowed: a kDone operation may also report 7, while kHung
    // and kTimer messages can only time out or be cancelled.
    enum Kind { kDone, kHung, kTimer };
    struct Posted {
        u32 id;
        Kind kind;
    };
    std::vector<Posted> posted;
    // The fixed seed repeats the same draws in every run; only the thread timing differs. The
    // engine thread draws from it too, but on_engine keeps the test thread waiting meanwhile, so
    // the two never use it at once.
    std::mt19937 random(12345);
    for (int round = 0; round < 150; ++round) {
        if (round % 10 == 0) g_reactor.hold_back = (random() % 2) == 0;
        on_engine([&] {
            for (int action = 0; action < 12; ++action) {
                // One message in five waits forever; the others get 0 to 39 ms, short enough for
                // time-outs to collide with completions and cancels.
                u32 timeout = (random() % 5 == 0) ? MSG_WAIT_FOREVER : random() % 40;
                switch (random() % 5) {
                case 0:
                    posted.push_back({post_operation(1, 7, timeout), kDone});
                    break;
                case 1:
                    // A time-out of 0 would be answered without reaching the reactor, so it is
                    // raised to 1 here.
                    posted.push_back({post_operation(kHang, 0, timeout == 0 ? 1 : timeout), kHung});
                    break;
                case 2: {
                    u32 id = 0;
                    // Timers never wait forever in this test; 25 ms is used instead.
                    start_timer(record, 1, timeout == MSG_WAIT_FOREVER ? 25 : timeout, 0, nullptr, &id);
                    posted.push_back({id, kTimer});
                    break;
                }
                default:
                    // Two draws out of five land here. The id is picked from all messages ever
                    // posted, so many of these cancels hit one that has already finished.
                    if (!posted.empty()) cancel_message_by_msgid(posted[random() % posted.size()].id);
                }
            }
        });
        yb_sleep(random() % 4);
    }
    // Without this the reactor could keep withdrawn operations for good and the live count would
    // never reach 0. The cancels after it end the messages that have no time-out.
    g_reactor.hold_back = false;
    on_engine([&] {
        for (const Posted& p : posted) cancel_message_by_msgid(p.id);
    });
    ASSERT_TRUE(eventually([&] { return asyn_frame_live_message_count() == 0; }));
    EXPECT_EQ(lost_cancels(), 0u);
    std::map<u32, std::vector<int>> by_id;
    on_engine([&] {
        for (const Delivery& d : g_deliveries) by_id[d.id].push_back(d.result);
    });
    for (const Posted& p : posted) {
        const std::vector<int>& results = by_id[p.id];
        // A message that got no callback shows up here too: the lookup in by_id creates an empty
        // list for it, and the size is 0.
        ASSERT_EQ(results.size(), 1u) << p.id << " kind " << p.kind;
        int r = results[0];
        bool allowed = r == MSG_TIMEOUT || r == MSG_CANCELLED || (p.kind == kDone && r == 7);
        EXPECT_TRUE(allowed) << p.id << " kind " << p.kind << " result " << r;
    }
}

void count_call(void* arg) { ++*static_cast<u32*>(arg); }  // engine thread only

TEST_F(EngineLoopTest, ManyThreadsCallTheEngine) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 1000;
    // A plain integer is enough: it is raised only by count_call and compared only inside
    // eventually, both on the engine thread.
    u32 counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // With far more calls than records, callers keep running into a full pool and must
            // wait, not fail. All 4 x 1000 calls have to arrive.
            for (int i = 0; i < kCalls; ++i) ASSERT_EQ(post_message_from_other_thread(count_call, &counter), SUCCESS);
        });
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(eventually([&] { return counter == kThreads * kCalls; }));
}

TEST_F(EngineLoopTest, SuspendPausesTheLoop) {
    EXPECT_EQ(asyn_frame_suspend(), -1);  // asked; the loop pauses at the top of its next pass
    // Polled from the test thread with plain sleeps, because on_engine would wait for a loop that
    // is about to pause.
    for (int i = 0; i < 500 && asyn_frame_is_suspend() == 0; ++i) yb_sleep(2);
    ASSERT_EQ(asyn_frame_is_suspend(), 1);
    std::atomic<u32> counter{0};
    // The post is accepted while the loop is paused; the call stays queued and runs once after the
    // resume.
    ASSERT_EQ(post_message_from_other_thread([](void* arg) { ++*static_cast<std::atomic<u32>*>(arg); }, &counter),
              SUCCESS);
    yb_sleep(50);
    EXPECT_EQ(counter.load(), 0u);
    EXPECT_EQ(asyn_frame_resume(), 0);
    for (int i = 0; i < 500 && counter.load() == 0; ++i) yb_sleep(2);
    EXPECT_EQ(counter.load(), 1u);

    asyn_frame_suspend();  // left paused: the stop wakes it
    for (int i = 0; i < 500 && asyn_frame_is_suspend() == 0; ++i) yb_sleep(2);
    EXPECT_EQ(asyn_frame_is_suspend(), 1);
}

struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
};
// Keeps the engine thread inside a call until the test opens the gate, so everything posted
// meanwhile stays in the queue.
void wait_at_gate(void* arg) {
    auto* gate = static_cast<Gate*>(arg);
    gate->entered = true;
    while (!gate->open) yb_sleep(1);
}
void nothing(void*) {}

TEST_F(EngineLoopTest, SeventeenthCallerWaitsForARecord) {
    Gate gate;
    ASSERT_EQ(post_message_from_other_thread(wait_at_gate, &gate), SUCCESS);
    while (!gate.entered) yb_sleep(1);
    // These fill the pool while the loop is stuck at the gate. The gate call itself no longer
    // occupies a record, or the last of these posts would block before the gate could be opened.
    for (int i = 0; i < ASYN_THREAD_CALL_POOL; ++i) ASSERT_EQ(post_message_from_other_thread(nothing, nullptr), SUCCESS);
    std::atomic<bool> returned{false};
    std::thread seventeenth([&] {
        EXPECT_EQ(post_message_from_other_thread(nothing, nullptr), SUCCESS);
        returned = true;
    });
    yb_sleep(100);
    EXPECT_FALSE(returned.load());  // all 16 records wait in the queue
    // Once the gate is open the loop works through the queue, records become free and the waiting
    // thread's post goes through.
    gate.open = true;
    seventeenth.join();
    EXPECT_TRUE(returned.load());
}

// result shows how the call ended: 0 when it was run, ASYN_ERR_ENGINE_STOPPED when it was
// released, and -100 as long as neither has happened.
struct Waiter {
    SEVENT event;
    std::atomic<int> result{-100};
};
void waiter_run(void* arg) {
    auto* w = static_cast<Waiter*>(arg);
    w->result = 0;
    signal_sevent_handle(&w->event);
}
// Called in place of waiter_run when the engine stops before reaching the call. It has to signal
// as well, or the waiting thread would never wake.
void waiter_release(void* arg) {
    auto* w = static_cast<Waiter*>(arg);
    w->result = ASYN_ERR_ENGINE_STOPPED;
    signal_sevent_handle(&w->event);
}
// Holds the loop at the gate until the other callers have lined up, then makes the call that ends
// the loop, so none of them gets to run.
void break_the_loop(void* arg) {
    wait_at_gate(arg);
    cancel_message_by_device_id(5, MSG_DEVICE_FILE);  // fatal for the loop: 2058
}

TEST_F(EngineLoopTest, CallersAreReleasedWhenTheLoopDies) {
    Gate gate;
    ASSERT_EQ(post_message_from_other_thread(break_the_loop, &gate), SUCCESS);
    while (!gate.entered) yb_sleep(1);
    constexpr int kWaiters = ASYN_THREAD_CALL_POOL + 2;  // two of them wait for a record
    // Created at full size and never resized, because the threads and the engine keep pointers to
    // the elements.
    std::vector<Waiter> waiters(kWaiters);
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (Waiter& w : waiters) {
        init_simple_event(&w.event);
        threads.emplace_back([&] {
            int ret = post_message_from_other_thread_with_release(waiter_run, &w, waiter_release);
            // Only an accepted call is followed by a signal, from waiter_run or waiter_release. A
            // refused caller must not wait, so it is counted instead.
            if (ret == SUCCESS)
                wait_sevent_handle(&w.event);  // must not hang
            else
                refused += (ret == ASYN_ERR_ENGINE_STOPPED);
        });
    }
    // Gives the 18 threads time to queue up or block for a record before the loop is allowed to
    // fail.
    yb_sleep(50);
    gate.open = true;
    for (std::thread& t : threads) t.join();
    int released = 0;
    for (Waiter& w : waiters) {
        released += w.result.load() == ASYN_ERR_ENGINE_STOPPED;
        uninit_simple_event(&w.event);
    }
    // Each caller was either released or refused. One whose call had been run would have result 0
    // and be missing from the sum.
    EXPECT_EQ(released + refused.load(), kWaiters);
    EXPECT_EQ(get_critical_error(), ASYN_ERR_INTERNAL);
    EXPECT_EQ(is_asyn_frame_running(), 0);
    EXPECT_EQ(post_message_from_other_thread(nothing, nullptr), ASYN_ERR_ENGINE_STOPPED);
    // A dead engine can be started again once its stop sequence has ended.
    ASSERT_TRUE([] {
        // While the old engine is still stopping, a start returns KX_ERR_ALREADY_INIT, so it is
        // tried again for up to about 5 s. The engine started here is also the one TearDown
        // expects to stop.
        for (int i = 0; i < 500 && start_asyn_frame(nullptr, 0, nullptr, 0) == KX_ERR_ALREADY_INIT; ++i) yb_sleep(10);
        return is_asyn_frame_running() == 1;
    }());
}

// ---- start-up and stop ----

std::atomic<int> g_init_calls{0};
std::atomic<int> g_uninit_calls{0};
std::atomic<u32> g_init_thread{0};
// Its argument becomes its return code, so one handler serves both cases: 0 lets the start succeed
// and 4117 makes it report a failure.
int init_handler(u32 arg) {
    g_init_calls++;
    g_init_thread = yb_get_self_taskid();
    u32 id = 0;
    start_timer(record, MSG_NOTICE_FOREVER, 10, 0, nullptr, &id);  // left running at the stop
    return static_cast<int>(arg);
}
// Started with the argument 1, it adds one per run, so the sum is the number of calls and also
// shows that the argument was passed on.
int uninit_handler(u32 arg) {
    g_uninit_calls += static_cast<int>(arg);
    return 0;
}

// Does without the fixture because it starts the engine itself, with handlers, and has to do the
// fixture's set-up and clean-up on its own.
TEST(EngineLoopLifecycle, StartStopCyclesLeaveNothingBehind) {
    ASSERT_EQ(queue_alloctor_init(), SUCCESS);
    ASSERT_EQ(list_alloctor_init(), SUCCESS);
    ASSERT_EQ(set_alloctor_init(), SUCCESS);
    ASSERT_EQ(asyn_frame_set_reactor(ASYN_REACTOR_FILE, &kTestReactor), SUCCESS);
    g_reactor.hold_back = false;
    g_init_calls = 0;
    g_uninit_calls = 0;
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(start_asyn_frame(init_handler, 0, uninit_handler, 1), SUCCESS);
        // The init handler must have run by the time the start returns, and on the engine thread
        // itself.
        EXPECT_EQ(g_init_thread.load(), asyn_frame_thread_id());
        EXPECT_EQ(asyn_frame_set_reactor(ASYN_REACTOR_FILE, &kTestReactor), KX_ERR_ALREADY_INIT);
        // Every cycle leaves three kinds of unfinished work for the stop: an operation held by the
        // reactor, one that may just be completing, and a timer with a minute to go.
        on_engine([] {
            post_operation(kHang, 0, MSG_WAIT_FOREVER);  // still in the reactor at the stop
            post_operation(1, 0, 1000);
            u32 id = 0;
            start_timer(record, 1, 60000, 0, nullptr, &id);
        });
        EXPECT_EQ(stop_asyn_frame(), SUCCESS);
        // After a stop the thread id reads 0 and no record is outstanding, so the next cycle
        // starts from the same state as the first.
        EXPECT_EQ(asyn_frame_thread_id(), 0u);
        EXPECT_EQ(msg_outstanding_records(), 0u);
        EXPECT_EQ(asyn_frame_live_message_count(), 0u);
    }
    EXPECT_EQ(g_init_calls.load(), 3);
    EXPECT_EQ(g_uninit_calls.load(), 3);

    // A failing init handler: its code is returned, the loop still runs until stopped.
    set_critical_error(0);
    EXPECT_EQ(start_asyn_frame(init_handler, 4117, uninit_handler, 1), 4117);
    EXPECT_EQ(is_asyn_frame_running(), 1);
    // The handler's code is also kept as the critical error, which is why it is cleared before
    // this part and again at the end.
    EXPECT_EQ(get_critical_error(), 4117);
    EXPECT_EQ(stop_asyn_frame(), SUCCESS);
    EXPECT_EQ(stop_asyn_frame(), SUCCESS);  // nothing left to stop
    EXPECT_EQ(msg_outstanding_records(), 0u);
    set_critical_error(0);
    asyn_frame_set_reactor(ASYN_REACTOR_FILE, nullptr);
}

}  // namespace
