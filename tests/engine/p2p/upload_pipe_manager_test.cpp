// test-labels: integration
// The upload pipe manager's scores and choking pass with scripted pipes of every kind, inside an
// engine started through its real start-up with uploading enabled by settings: the pipes' choke
// calls and upload speeds are the test's, the clock is the test's.
#include "engine/p2p/upload_pipe_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "upload_env.h"

namespace {

using namespace kxm_test;

class UploadPipeManagerTest : public UploadEngineTest {};
// One unchoke slot: a weak pipe is swapped for a waiting one.
class OneSlotTest : public UploadEngineTest {
    std::string extra_settings() const override { return "upload_manager.max_unchoke_pipes=1\n"; }
};

TEST_F(UploadPipeManagerTest, KindsFollowThePipeTypeAndInterface) {
    for (i32 kind : {UPLOAD_PIPE_P2SP, UPLOAD_PIPE_SHARED_FILE, UPLOAD_PIPE_BT, UPLOAD_PIPE_BT_SUB_FILE, UPLOAD_PIPE_EMULE,
                     UPLOAD_PIPE_EMULE_SUB}) {
        EXPECT_EQ(upm_pipe_kind_of(make("p", kind)), kind) << kind;
    }
    DATA_PIPE* http = make("http", UPLOAD_PIPE_BT);
    http->pipe_type = PIPE_TYPE_HTTP;
    EXPECT_EQ(upm_pipe_kind_of(http), UPLOAD_PIPE_NONE);
}

// A shared-file pipe unchoked at speed 0 rescored from 20: reference 2 + type 1 + file 0..1 + 0.
// A task pipe from 20: 7, then 6, then 5 (weak: swapped for a waiting pipe).
TEST_F(OneSlotTest, ScoresOfUnchokedPipesAtSpeedZero) {
    DATA_PIPE* task = make("task", UPLOAD_PIPE_P2SP);
    DATA_PIPE* other = make("other", UPLOAD_PIPE_BT);
    ASSERT_EQ(add(task, 1), SUCCESS);
    pass();
    ASSERT_TRUE(unchoked(task));
    EXPECT_EQ(score(task), 20u);
    EXPECT_EQ(calls(), std::vector<std::string>{"unchoke task"});
    // The rescoring runs only while someone waits.
    ASSERT_EQ(add(other, 2), SUCCESS);
    for (u32 want : {7u, 6u}) {
        TestClock::advance(UPM_UNCHOKED_HOLD_MS + 10);
        pass();
        EXPECT_EQ(score(task), want);
        EXPECT_TRUE(unchoked(task));
    }
    TestClock::advance(UPM_UNCHOKED_HOLD_MS + 10);
    pass();
    // Weak from the third round: swapped for the waiting pipe.
    EXPECT_FALSE(unchoked(task));
    EXPECT_TRUE(unchoked(other));
    EXPECT_EQ(calls(), (std::vector<std::string>{"unchoke task", "choke task", "unchoke other"}));
}

TEST_F(OneSlotTest, SharedFilePipeScoresFourAndIsSwappedForAWaitingOne) {
    DATA_PIPE* shared = make("shared", UPLOAD_PIPE_SHARED_FILE);
    DATA_PIPE* waiting = make("waiting", UPLOAD_PIPE_EMULE);
    ASSERT_EQ(add(shared, 1), SUCCESS);
    pass();
    ASSERT_TRUE(unchoked(shared));
    ASSERT_EQ(add(waiting, 2), SUCCESS);
    // Held at 20 for 5000 ms: never swapped out meanwhile.
    TestClock::advance(UPM_UNCHOKED_HOLD_MS - 1000);
    pass();
    EXPECT_TRUE(unchoked(shared));
    EXPECT_EQ(score(shared), 20u);
    TestClock::advance(2000);
    pass();
    EXPECT_FALSE(unchoked(shared));
    EXPECT_TRUE(unchoked(waiting));
    EXPECT_EQ(calls(), (std::vector<std::string>{"unchoke shared", "choke shared", "unchoke waiting"}));
}

// Speeds 100, 100, 100, 100 and 20 average 84: the four get speed score 4 (not above 100), the slow
// one 2 (below 67).
TEST_F(UploadPipeManagerTest, SpeedScoresAgainstTheAverage) {
    std::vector<DATA_PIPE*> five;
    for (int i = 0; i < 5; i++) {
        five.push_back(make("p" + std::to_string(i), UPLOAD_PIPE_P2SP));
        ASSERT_EQ(add(five.back(), static_cast<u8>(i)), SUCCESS);
        Script::get().speeds[five.back()] = i < 4 ? 100 : 20;
    }
    pass();
    for (DATA_PIPE* p : five) ASSERT_TRUE(unchoked(p));
    EXPECT_EQ(on_engine([] { return static_cast<int>(upm_get_average_speed()); }), 84);
    DATA_PIPE* sixth = make("sixth", UPLOAD_PIPE_P2SP);
    ASSERT_EQ(add(sixth, 9), SUCCESS);
    TestClock::advance(UPM_UNCHOKED_HOLD_MS + 10);
    pass();
    // reference 2 + type 4 + file 1 + speed.
    for (int i = 0; i < 4; i++) EXPECT_EQ(score(five[i]), 11u) << i;
    // The slow one was 9 and not weak: nobody is swapped.
    EXPECT_EQ(score(five[4]), 9u);
    EXPECT_FALSE(unchoked(sixth));
    EXPECT_EQ(on_engine([] { return static_cast<int>(upm_get_max_upload_speed()); }), 420);
}

TEST_F(UploadPipeManagerTest, RegistrationsFailuresAndClosing) {
    DATA_PIPE* shared = make("shared", UPLOAD_PIPE_SHARED_FILE);
    DATA_PIPE* task = make("task", UPLOAD_PIPE_P2SP);
    DATA_PIPE* bt = make("bt", UPLOAD_PIPE_BT);
    ASSERT_EQ(add(shared, 1), SUCCESS);
    // A second registration changes nothing.
    ASSERT_EQ(add(shared, 7), SUCCESS);
    EXPECT_EQ(on_engine([shared] { return upm_get_gcid(shared)[0]; }), 1);
    ASSERT_EQ(add(task, 2), SUCCESS);
    ASSERT_EQ(add(bt, 3), SUCCESS);
    pass();
    calls().clear();
    on_engine([] {
        upm_notify_have_block(key(2).data());
        upm_notify_have_block(key(1).data());
        return 0;
    });
    EXPECT_EQ(calls(), std::vector<std::string>{"ranges task"});

    // A shared-file pipe whose peer finished is closed; a failed BitTorrent pipe only leaves.
    shared->upload_state = 2;
    bt->state = PIPE_STATE_FAILED;
    calls().clear();
    pass();
    EXPECT_EQ(calls(), std::vector<std::string>{"close shared"});
    EXPECT_EQ(on_engine([bt] { return upm_is_pipe_registered(bt); }), 0);
    EXPECT_EQ(on_engine([] { return upm_remove_pipe(nullptr); }), UPM_ERR_UNKNOWN_PIPE);

    // Closing mode: shared-file pipes closed, a task's pipes only unregistered (their connect
    // manager frees them), and no registration after it.
    DATA_PIPE* emule = make("emule", UPLOAD_PIPE_EMULE);
    DATA_PIPE* shared2 = make("shared2", UPLOAD_PIPE_SHARED_FILE);
    ASSERT_EQ(add(emule, 4), SUCCESS);
    ASSERT_EQ(add(shared2, 6), SUCCESS);
    calls().clear();
    on_engine([] {
        upm_close_upload_pipes();
        return 0;
    });
    EXPECT_EQ(calls(), std::vector<std::string>{"close shared2"});
    for (DATA_PIPE* p : {task, emule}) EXPECT_EQ(on_engine([p] { return upm_is_pipe_registered(p); }), 0);
    for (DATA_PIPE* p : {shared, task, bt, emule}) EXPECT_EQ(add(p, 5), UPM_ERR_CLOSING);
}

// Turning upload off closes the pure upload pipes; task pipes leave the manager but stay open.
TEST_F(UploadPipeManagerTest, PurePipesClosedTaskPipesUnregistered) {
    DATA_PIPE* shared = make("shared", UPLOAD_PIPE_SHARED_FILE);
    DATA_PIPE* task = make("task", UPLOAD_PIPE_P2SP);
    DATA_PIPE* sub = make("sub", UPLOAD_PIPE_BT_SUB_FILE);
    for (DATA_PIPE* p : {shared, task, sub}) ASSERT_EQ(add(p, 1), SUCCESS);
    calls().clear();
    on_engine([] {
        upm_close_pure_upload_pipes();
        return 0;
    });
    EXPECT_EQ(calls(), std::vector<std::string>{"close shared"});
    for (DATA_PIPE* p : {shared, task, sub}) EXPECT_EQ(on_engine([p] { return upm_is_pipe_registered(p); }), 0);
    // Registration still works afterwards (no closing mode).
    EXPECT_EQ(add(task, 1), SUCCESS);
}

}  // namespace
