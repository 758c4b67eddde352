// How followed mini transfers end: cancel, the one clean-up timer, and a failing write injected
// through the embedder table; against python3's http.server and a listener that never answers.
// test-labels: integration concurrency
// test-timeout: 120

#include "tests/manager/core/mini_task_env.h"

#include "platform/customed_interface.h"

namespace kxm_test {
namespace {

TEST_F(MiniTask, CancelReportsMinusTwoOnceAndALaterFinishForTheIdAnswersMinusOne) {
    LoopbackListener silent;  // takes the connection and never answers
    MINI_TRANSFER t = transfer("http://127.0.0.1:" + std::to_string(silent.port()) + "/x");
    u32 id = 0;
    ASSERT_EQ(get_file(t, &id), SUCCESS);
    EXPECT_EQ(followed(), 1u);
    EXPECT_EQ(cancel(id), SUCCESS);
    EXPECT_EQ(followed(), 0u);
    const int late = driver_.call([&] {
        MINI_HTTP_EVENT event{};
        event.request_id = id;
        event.kind = MINI_HTTP_EVENT_FINISHED;
        return mini_http_resp_callback(&event);
    });
    EXPECT_EQ(late, -1);
    usleep(1500 * 1000);  // past a clean-up pass
    std::vector<Heard> seen = heard_for(id);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, 5u);
    EXPECT_EQ(seen[0].result, MINI_RESULT_CANCELLED);
    // An id the module does not follow goes to the engine, which does not know it either.
    EXPECT_EQ(cancel(id + 1000), -1);
}

TEST_F(MiniTask, TwoRequestsArmOneCleanUpTimerWhichStaysOffAfterBothEnd) {
    ASSERT_TRUE(write_file(files_.file("a.bin"), random_bytes(1000, 1)));
    MINI_TRANSFER a = transfer(base_ + "/a.bin", "a.bin");
    MINI_TRANSFER b = transfer(base_ + "/a.bin", "b.bin");
    u32 ids[2] = {};
    const std::vector<int> slots = driver_.call([&] {
        std::vector<int> out{mini_timer_slot()};
        MX_CALL_PARAM p{};
        p.arg[0] = reinterpret_cast<uintptr_t>(&a);
        p.arg[1] = reinterpret_cast<uintptr_t>(&ids[0]);
        mx_http_get_file(&p);
        out.push_back(mini_timer_slot());
        p.arg[0] = reinterpret_cast<uintptr_t>(&b);
        p.arg[1] = reinterpret_cast<uintptr_t>(&ids[1]);
        mx_http_get_file(&p);
        out.push_back(mini_timer_slot());
        return out;
    });
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0], -1);
    EXPECT_GE(slots[1], 0);
    EXPECT_EQ(slots[2], slots[1]);
    ASSERT_TRUE(eventually([&] { return heard().size() >= 4 && followed() == 0; }));
    EXPECT_EQ(driver_.call([] { return mini_timer_slot(); }), -1);
    usleep(2200 * 1000);
    EXPECT_EQ(driver_.call([] { return mini_timer_slot(); }), -1);
    EXPECT_EQ(heard().size(), 4u);
}

int g_failing_writes = 0;
int failing_pwrite(u32, const void*, u32, u64, u32* written) {
    g_failing_writes++;
    *written = 0;
    return 28;  // ENOSPC
}

TEST_F(MiniTask, AFailingWriteEndsTheRequestOnceWithItsError) {
    ASSERT_TRUE(write_file(files_.file("big.bin"), random_bytes(1024 * 1024, 9)));
    ScopedEmbedder embedder;
    embedder.fill(CI_FILE_PWRITE, failing_pwrite);
    MINI_TRANSFER t = transfer(base_ + "/big.bin");
    u32 id = 0;
    ASSERT_EQ(get_file(t, &id), SUCCESS);
    ASSERT_TRUE(eventually([&] { return !heard_for(id).empty() && followed() == 0; }));
    usleep(1200 * 1000);
    std::vector<Heard> seen = heard_for(id);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, 0u);
    EXPECT_EQ(seen[1].kind, 5u);
    EXPECT_EQ(seen[1].result, 28);
    EXPECT_EQ(driver_.call([] { return g_failing_writes; }), 1);
}

}  // namespace
}  // namespace kxm_test
