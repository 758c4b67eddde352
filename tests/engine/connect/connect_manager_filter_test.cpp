// test-labels: unit concurrency
// The slow-pipe filter of a connect manager (which pipes are slow, the strikes, the floor of five
// pipes, the untouched head entries), the score refresh of the working pipes and the choke score.
#include "engine/connect/connect_manager_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/connect/connect_manager_env.h"

namespace {

using namespace kxm_test;

class ConnectFilter : public kxm_test::ConnectManagerTest {};

DATA_PIPE* pipe_at(CONNECT_MANAGER* cm, RESOURCE* resource, LIST* pipes, i32 state, u32 max_speed) {
    DATA_PIPE* pipe = place_pipe(cm, resource, pipes, state);
    pipe->max_speed = pipe->speed = max_speed;
    return pipe;
}

// The best source at 300000 B/s with `pipes` working server pipes that are never slow.
RESOURCE* best_with_pipes(CONNECT_MANAGER* cm, int pipes) {
    RESOURCE* best = in_use(cm, new_server(cm, "http://best/f"));
    best->max_speed = 300000;
    for (int i = 0; i < pipes; ++i) pipe_at(cm, best, &cm->working_server_pipe_list, PIPE_STATE_DOWNLOADING, 30000);
    return best;
}

// A downloading pipe that never exceeded 1000 B/s, on a source of its own, at the tail of pipes.
DATA_PIPE* slow_pipe(CONNECT_MANAGER* cm, RESOURCE* source, LIST* pipes) {
    return pipe_at(cm, in_use(cm, source), pipes, PIPE_STATE_DOWNLOADING, 1000);
}

// One pipe under test among five that are never slow: on the best source, at the tail of the
// server list or of the peer list (behind a fast peer pipe), or at a head.
TEST_F(ConnectFilter, WhichPipesAreSlow) {
    start();
    FakeClock clock;
    struct Case {
        u32 best_speed, pipe_max, age;
        i32 state;
        bool on_best, peer, at_head, dropped;
        const char* why;
    };
    const i32 kDl = PIPE_STATE_DOWNLOADING;
    const Case cases[] = {
        {300000, 15000, 6000, kDl, false, false, false, true, "ten times below the best, below 20480"},
        {300000, 25000, 6000, kDl, false, false, false, false, "its best reached 20480"},
        {100000, 15000, 6000, kDl, false, false, false, false, "ten times 15000 is not below 100000"},
        {100000, 9999, 6000, kDl, false, false, false, true, "ten times 9999 is"},
        {300000, 15000, 5999, kDl, false, false, false, false, "younger than the speed test time"},
        {300000, 15000, 6000, PIPE_STATE_CHOKED, false, false, false, false, "only downloading pipes"},
        {300000, 100, 6000, kDl, true, false, false, false, "never a pipe on the best source"},
        {300000, 15000, 6000, kDl, false, false, true, false, "never the head of the list"},
        {300000, 15000, 6000, kDl, false, true, false, true, "a peer pipe against the best server"},
        {300000, 15000, 6000, kDl, false, true, true, false, "never the head of the peer list either"},
    };
    for (const Case& c : cases) {
        run([&] {
            TestTask t;
            ASSERT_EQ(t.init(), SUCCESS);
            RESOURCE* best = in_use(&t.cm, new_server(&t.cm, "http://best/f"));
            best->max_speed = c.best_speed;
            RESOURCE* other = in_use(&t.cm, c.peer ? new_peer(&t.cm, "OTHER") : new_server(&t.cm, "http://other/f"));
            LIST* list = c.peer ? &t.cm.working_peer_pipe_list : &t.cm.working_server_pipe_list;
            RESOURCE* fast_peer = c.peer ? in_use(&t.cm, new_peer(&t.cm, "FASTPEER")) : nullptr;
            auto place_tested = [&] { return pipe_at(&t.cm, c.on_best ? best : other, list, c.state, c.pipe_max); };
            DATA_PIPE* tested = c.at_head ? place_tested() : nullptr;
            if (c.peer) pipe_at(&t.cm, fast_peer, list, kDl, 30000);
            for (int i = 0; i < 5; ++i) pipe_at(&t.cm, best, &t.cm.working_server_pipe_list, kDl, 30000);
            if (tested == nullptr) tested = place_tested();
            t.cm.server_speed = t.cm.peer_speed = 200000;
            clock.advance(c.age);

            for (int strike = 1; strike <= 3; ++strike) cm_filter_pipes(&t.cm);
            ASSERT_TRUE(holds(list, tested)) << "three strikes first: " << c.why;
            EXPECT_EQ(tested->slow_count, c.dropped ? 3u : 0u) << c.why;
            cm_filter_pipes(&t.cm);
            EXPECT_EQ(!holds(list, tested), c.dropped) << c.why;
            u32 side_speed = c.peer ? t.cm.peer_speed : t.cm.server_speed;
            EXPECT_EQ(side_speed, c.dropped ? 200000 - c.pipe_max : 200000u) << c.why;
            if (c.dropped) {
                EXPECT_EQ(sources_of(c.peer ? &t.cm.candidate_peer_res_list : &t.cm.candidate_server_res_list),
                          std::vector<RESOURCE*>{other})
                    << "a source without pipes goes back to the candidates: " << c.why;
            }
            t.release();
        });
    }
}

// Strikes are never taken back: a pipe found slow in four cycles, not in a row, goes at the fourth.
TEST_F(ConnectFilter, StrikesAddUp) {
    start();
    FakeClock clock;
    run([&] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        best_with_pipes(&t.cm, 5);
        DATA_PIPE* slow = slow_pipe(&t.cm, new_server(&t.cm, "http://slow/f"), &t.cm.working_server_pipe_list);
        clock.advance(6000);
        std::vector<u32> strikes;
        for (i32 state : {PIPE_STATE_DOWNLOADING, PIPE_STATE_DOWNLOADING, PIPE_STATE_CHOKED, PIPE_STATE_DOWNLOADING}) {
            slow->state = state;
            cm_filter_pipes(&t.cm);
            strikes.push_back(slow->slow_count);
        }
        EXPECT_EQ(strikes, (std::vector<u32>{1, 2, 2, 3}));
        cm_filter_pipes(&t.cm);
        EXPECT_FALSE(holds(&t.cm.working_server_pipe_list, slow));
        t.release();
    });
}

// No more than the floor of five pipes is ever filtered away: at five nothing is examined, and
// the filter stops the moment the pipe count reaches five, peer pass included.
TEST_F(ConnectFilter, FloorOfFivePipes) {
    start();
    FakeClock clock;
    run([&] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        best_with_pipes(&t.cm, 4);
        DATA_PIPE* slow = slow_pipe(&t.cm, new_server(&t.cm, "http://slow/f"), &t.cm.working_server_pipe_list);
        clock.advance(6000);
        for (int i = 0; i < 10; ++i) cm_filter_pipes(&t.cm);
        EXPECT_TRUE(holds(&t.cm.working_server_pipe_list, slow));
        EXPECT_EQ(slow->slow_count, 0u) << "not even a strike at five pipes";
        t.release();
    });
    run([&] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        best_with_pipes(&t.cm, 3);
        std::vector<DATA_PIPE*> slow;
        for (const char* url : {"http://slow1/f", "http://slow2/f"})
            slow.push_back(slow_pipe(&t.cm, new_server(&t.cm, url), &t.cm.working_server_pipe_list));
        pipe_at(&t.cm, in_use(&t.cm, new_peer(&t.cm, "FASTPEER")), &t.cm.working_peer_pipe_list,
                PIPE_STATE_DOWNLOADING, 30000);
        DATA_PIPE* slow_peer = slow_pipe(&t.cm, new_peer(&t.cm, "SLOWPEER"), &t.cm.working_peer_pipe_list);
        for (DATA_PIPE* pipe : {slow[0], slow[1], slow_peer}) pipe->slow_count = 3;
        clock.advance(6000);
        ASSERT_EQ(t.cm.pipe_num, 7u);
        cm_filter_pipes(&t.cm);
        EXPECT_EQ(t.cm.pipe_num, 5u);
        EXPECT_FALSE(holds(&t.cm.working_server_pipe_list, slow[0]));
        EXPECT_FALSE(holds(&t.cm.working_server_pipe_list, slow[1]));
        EXPECT_TRUE(holds(&t.cm.working_peer_pipe_list, slow_peer)) << "the count reached five first";
        t.release();
    });
}

// The score refresh of a working list: downloading pipes score their speed, choked ones their
// choke score with no speed, others keep what they had; the best speeds reach the source.
TEST_F(ConnectFilter, ScoreRefresh) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        RESOURCE* s = in_use(&t.cm, new_server(&t.cm, "http://s/f"));
        LIST* list = &t.cm.working_server_pipe_list;
        DATA_PIPE* busy = downloading(&t.cm, s, list, 700);
        DATA_PIPE* choked = pipe_at(&t.cm, s, list, PIPE_STATE_CHOKED, 25000);
        yb_time_ms(&choked->state_change_time);
        DATA_PIPE* idle = pipe_at(&t.cm, s, list, PIPE_STATE_CONNECTED, 0);
        idle->speed = 5;
        idle->score = 9;
        u32 sum = 0;
        ASSERT_EQ(cm_update_list_pipe_score(list, &sum), SUCCESS);
        EXPECT_EQ(sum, 705u);
        EXPECT_EQ(busy->speed, 700u);
        EXPECT_EQ(busy->score, 700u);
        EXPECT_EQ(busy->max_speed, 700u);
        EXPECT_EQ(choked->speed, 0u);
        EXPECT_EQ(choked->score, 20480u);
        EXPECT_EQ(idle->score, 9u);
        EXPECT_EQ(idle->max_speed, 5u);
        EXPECT_EQ(s->max_speed, 25000u) << "the best any of its pipes reached";
        t.release();
    });
}

// The choke score by kind, level, whether the peer ever unchoked us, its best speed and the time
// since its last state change.
TEST_F(ConnectFilter, ChokeScore) {
    start();
    struct Case {
        i32 pipe_type;
        u8 level;
        int ever;
        u32 max_speed;
        i32 age;
        u32 score;
        const char* why;
    };
    const Case cases[] = {
        {PIPE_TYPE_P2P, 1, 1, 25000, 0, 20480, "ever unchoked: its best cut to steps of 10240"},
        {PIPE_TYPE_P2P, 1, 1, 25000, 20000, 10240, "less a step every 20 s"},
        {PIPE_TYPE_P2P, 1, 1, 25000, 40000, 0, "nothing after 40 s"},
        {PIPE_TYPE_P2P, 1, 1, 25000, -5000, 20480, "a change time ahead of now counts as now"},
        {PIPE_TYPE_P2P, 8, 0, 0, 0, 30720, "never unchoked, standard level"},
        {PIPE_TYPE_P2P, 8, 0, 0, 20000, 20480, "decays the same way"},
        {PIPE_TYPE_P2P, 7, 0, 0, 19999, 10240, "low level: one step for 20 s"},
        {PIPE_TYPE_P2P, 7, 0, 0, 20000, 0, "then nothing"},
        {PIPE_TYPE_BT, 0, 0, 0, 0, 30720, "a BitTorrent peer counts at the standard level"},
        {PIPE_TYPE_HTTP, 0, 0, 50000, 0, 40960, "a server pipe counts as unchoked"},
    };
    for (const Case& c : cases) {
        run([&] {
            TestTask t;
            ASSERT_EQ(t.init(), SUCCESS);
            static const u8 info_hash[20] = {7};
            RESOURCE* r = nullptr;
            if (c.pipe_type == PIPE_TYPE_P2P) {
                r = new_peer(&t.cm, "CHOKER", 0, c.level);
            } else if (c.pipe_type == PIPE_TYPE_BT) {
                cm_add_bt_resource(&t.cm, ipv4(10, 9, 0, 1), 6881, info_hash);
                r = sources_of(&t.cm.idle_peer_res_list).back();
            } else {
                r = new_server(&t.cm, "http://server/f");
            }
            ASSERT_NE(r, nullptr);
            LIST* list = c.pipe_type == PIPE_TYPE_HTTP ? &t.cm.working_server_pipe_list : &t.cm.working_peer_pipe_list;
            DATA_PIPE* pipe = pipe_at(&t.cm, r, list, PIPE_STATE_CHOKED, c.max_speed);
            fake(pipe)->ever_unchoke = c.ever;
            u32 now = 100000;
            pipe->state_change_time = now - static_cast<u32>(c.age);
            EXPECT_EQ(cm_get_choke_pipe_score(pipe, now), c.score) << c.why;
            t.release();
        });
    }
}

// Spans and ratios of 0 in the settings file count as no step rather than dividing by zero.
TEST_F(ConnectFilter, ZeroSpansInTheSettings) {
    start({"retry_res_score_ratio=0", "choke_res_speed_span=0", "choke_res_time_span=0"});
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        RESOURCE* s = new_server(&t.cm, "http://s/f");
        s->max_speed = 100000;
        LIST empty;
        list_init(&empty);
        EXPECT_EQ(cm_calc_res_retry_score(&empty, s), 2000u);
        DATA_PIPE* pipe = pipe_at(&t.cm, s, &t.cm.working_server_pipe_list, PIPE_STATE_CHOKED, 25000);
        EXPECT_EQ(cm_get_choke_pipe_score(pipe, 50000), 0u);
        t.release();
    });
}

}  // namespace
