// test-labels: unit concurrency
// The pipe-creation cycle of a connect manager with scripted source and pipe kinds and a clock
// moved by hand: the failure policy (retries, waits, discard and purge), promotion, the target of
// working pipes and the order in which sources get pipes, the once-a-second rule, the CDN rules,
// the clearing of the destroyed-source maps with the reuse of given-up sources, a task held to its
// origin, and the lists staying sound while pipes fail during cycles.
#include "engine/connect/connect_manager_cycle.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/connect/http_errors.h"
#include "platform/net_info.h"
#include "tests/engine/connect/connect_manager_env.h"

namespace {

using namespace kxm_test;

class ConnectCycle : public kxm_test::ConnectManagerTest {};

constexpr i32 kOtherError = HTTP_ERR_NO_MORE_VARIANTS;  // any code without a rule of its own

// The four pipe lists' pipes on resource.
std::vector<DATA_PIPE*> pipes_on(CONNECT_MANAGER* cm, const RESOURCE* resource) {
    std::vector<DATA_PIPE*> out;
    for (LIST* list : {&cm->connecting_server_pipe_list, &cm->working_server_pipe_list, &cm->connecting_peer_pipe_list,
                       &cm->working_peer_pipe_list})
        for (DATA_PIPE* pipe : pipes_of(list))
            if (pipe->resource == resource) out.push_back(pipe);
    return out;
}

void fail_pipes(CONNECT_MANAGER* cm, RESOURCE* resource, i32 code) {
    resource->resource_err_code = code;
    for (DATA_PIPE* pipe : pipes_on(cm, resource)) pipe->state = PIPE_STATE_FAILED;
}

void cycle_after(FakeClock& clock, CONNECT_MANAGER* cm, u32 ms = CM_CYCLE_SPACING_MS) {
    clock.advance(ms);
    cm_inner_create_pipes(cm);
}

RESOURCE* add_origin(CONNECT_MANAGER* cm, const std::string& url) {
    RESOURCE* origin = nullptr;
    cm_add_origin_server_resource(cm, -1, url.data(), static_cast<u32>(url.size()), nullptr, 0, &origin);
    return origin;
}

u32 now_ms() {
    u32 now = 0;
    yb_time_ms(&now);
    return now;
}

// Each failure of a source's pipes, one per cycle, is booked by its last error; a source out of
// retries is discarded and destroyed at the next cycle. Servers and peers are tried again once their
// wait is over; a server's wait is at least its back-off, doubling from 1 s to 60 s.
TEST_F(ConnectCycle, RetriesAndDiscardByLastError) {
    start();
    FakeClock clock;
    struct Case {
        bool peer, origin;
        i32 code;
        u32 failures;      // failures caused
        u32 discarded_at;  // 0: never
        u32 last_wait;     // seconds after the last failure
        const char* why;
    };
    const Case cases[] = {
        {false, false, kOtherError, 4, 4, 8, "retried three times, given up at the fourth failure"},
        {false, false, HTTP_ERR_SERVER_BUSY, 10, 10, 60, "a busy server has three times the retries, waits grow to 60 s"},
        {false, true, kOtherError, 70, 0, 120, "the origin is never given up, and waits at most 120 s"},
        {true, false, kOtherError, 4, 4, 8, "a peer like a server"},
        {true, false, CM_ERR_PEER_RETRY_LATER, 12, 0, 2, "a peer that asked us back is retried without limit"},
    };
    for (const Case& c : cases) {
        run([&] {
            TestTask t;
            ASSERT_EQ(t.init(), SUCCESS);
            RESOURCE* r = c.origin ? add_origin(&t.cm, "http://origin/f") : c.peer ? new_peer(&t.cm, "RETRY")
                                                                                 : new_server(&t.cm, "http://m/f");
            ASSERT_NE(r, nullptr);
            LIST* discard = c.peer ? &t.cm.discard_peer_res_list : &t.cm.discard_server_res_list;
            u32 discarded_at = 0;
            for (u32 k = 1; k <= c.failures && discarded_at == 0; ++k) {
                for (int i = 0; i < 200 && pipes_on(&t.cm, r).empty(); ++i) cycle_after(clock, &t.cm);
                ASSERT_FALSE(pipes_on(&t.cm, r).empty()) << c.why << ": no new pipe after failure " << k - 1;
                fail_pipes(&t.cm, r, c.code);
                cycle_after(clock, &t.cm);
                if (holds(discard, r)) discarded_at = k;
            }
            EXPECT_EQ(discarded_at, c.discarded_at) << c.why;
            EXPECT_EQ(r->retry_interval, c.last_wait) << c.why;
            if (discarded_at != 0) {
                EXPECT_TRUE(pipes_on(&t.cm, r).empty()) << c.why;
                cycle_after(clock, &t.cm);
                EXPECT_EQ(discard->size, 0u) << "destroyed at the next cycle: " << c.why;
                EXPECT_EQ(c.peer ? t.cm.destroy_peer_res_num : t.cm.destroy_server_res_num, 1u) << c.why;
            }
            t.release();
        });
    }
}

// A server that keeps failing sees few pipes: in two minutes of one-second cycles, a busy mirror
// gets a new pipe only after each wait (2, 4, 6, 8, 16, 32, 60 s), not one a cycle.
TEST_F(ConnectCycle, AFailingServerIsAskedEverMoreRarely) {
    start();
    FakeClock clock;
    run([&] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        RESOURCE* r = new_server(&t.cm, "http://busy/f");
        u32 pipes = 0;
        for (int second = 0; second < 120; ++second) {
            cycle_after(clock, &t.cm);
            if (pipes_on(&t.cm, r).empty()) continue;
            pipes++;
            fail_pipes(&t.cm, r, HTTP_ERR_SERVER_BUSY);
        }
        EXPECT_GE(pipes, 5u);
        EXPECT_LE(pipes, 8u) << "a failing server is not asked every cycle";
        t.release();
    });
}

// The retry wait holds peers back, second by second.
TEST_F(ConnectCycle, RetryPeerWaitsItsTurn) {
    start();
    FakeClock clock;
    run([&] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        RESOURCE* peer = new_peer(&t.cm, "WAITER");
        cycle_after(clock, &t.cm);
        for (u32 wait : {2u, 4u}) {
            ASSERT_EQ(pipes_on(&t.cm, peer).size(), 1u);
            fail_pipes(&t.cm, peer, kOtherError);
            cycle_after(clock, &t.cm);
            ASSERT_EQ(peer->retry_interval, wait);
            std::vector<bool> picked;
            for (u32 second = 1; second <= wait; ++second) {
                cycle_after(clock, &t.cm);
                picked.push_back(!pipes_on(&t.cm, peer).empty());
            }
            EXPECT_FALSE(picked[wait - 2]) << wait - 1 << " s after its failure";
            EXPECT_TRUE(picked[wait - 1]) << wait << " s after it";
        }
        t.release();
    });
}

// One of two pipes failing leaves the source in use, yet it counts the failure.
TEST_F(ConnectCycle, PartlyFailedSourceStaysInUse) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        RESOURCE* s = in_use(&t.cm, new_server(&t.cm, "http://two/f"));
        DATA_PIPE* failing = place_pipe(&t.cm, s, &t.cm.connecting_server_pipe_list, PIPE_STATE_CONNECTING);
        place_pipe(&t.cm, s, &t.cm.connecting_server_pipe_list, PIPE_STATE_CONNECTING);
        failing->state = PIPE_STATE_FAILED;
        s->resource_err_code = kOtherError;
        ASSERT_EQ(cm_update_connect_status(&t.cm), SUCCESS);
        EXPECT_TRUE(holds(&t.cm.using_server_res_list, s));
        EXPECT_EQ(s->pipe_num, 1u);
        EXPECT_EQ(s->connecting_pipe_num, 1u);
        EXPECT_EQ(s->retry_count, 1u);
        EXPECT_EQ(s->retry_interval, 2u);
        EXPECT_EQ(t.cm.pipe_num, 1u);
        t.release();
    });
}

// Failed sources enter the retry list by score: 2048 B/s of best speed buy one place.
TEST_F(ConnectCycle, RetryScoresOrderTheRetryList) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        std::vector<RESOURCE*> s;
        for (u32 speed : {0u, 0u, 8192u}) {
            RESOURCE* r = in_use(&t.cm, new_server(&t.cm, "http://s" + std::to_string(s.size()) + "/f"));
            r->max_speed = speed;
            place_pipe(&t.cm, r, &t.cm.working_server_pipe_list, PIPE_STATE_FAILED);
            s.push_back(r);
        }
        ASSERT_EQ(cm_update_connect_status(&t.cm), SUCCESS);
        EXPECT_EQ(sources_of(&t.cm.retry_server_res_list), (std::vector<RESOURCE*>{s[2], s[0], s[1]}));
        EXPECT_EQ(s[0]->retry_score, 2000u);
        EXPECT_EQ(s[1]->retry_score, 2001u);
        EXPECT_EQ(s[2]->retry_score, 1998u);
        t.release();
    });
}

// A pipe past connecting joins the working pipes; a source's first delivery is counted once, and
// a source that failed before is not counted but has its retries cleared. A pipe that reconnects
// goes back.
TEST_F(ConnectCycle, ConnectedPipesArePromoted) {
    start();
    FakeClock clock;
    run([&] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        RESOURCE* failed_once = new_server(&t.cm, "http://first/f");
        RESOURCE* fresh = new_server(&t.cm, "http://second/f");
        // No more pipes on them once they work: one pipe each keeps the lists short.
        fake(failed_once)->support_range = fake(fresh)->support_range = 0;
        cycle_after(clock, &t.cm);
        ASSERT_EQ(t.cm.connecting_server_pipe_list.size, 2u);
        fail_pipes(&t.cm, failed_once, kOtherError);
        cycle_after(clock, &t.cm);
        ASSERT_EQ(failed_once->retry_count, 1u);
        EXPECT_TRUE(pipes_on(&t.cm, failed_once).empty()) << "a retry server waits";
        cycle_after(clock, &t.cm, failed_once->retry_interval * 1000);
        ASSERT_EQ(pipes_on(&t.cm, failed_once).size(), 1u) << "a retry server is taken again after its wait";

        for (RESOURCE* r : {failed_once, fresh}) pipes_on(&t.cm, r)[0]->state = PIPE_STATE_DOWNLOADING;
        cycle_after(clock, &t.cm);
        EXPECT_EQ(t.cm.working_server_pipe_list.size, 2u);
        EXPECT_EQ(t.cm.connecting_server_pipe_list.size, 0u);
        for (RESOURCE* r : {failed_once, fresh}) {
            EXPECT_EQ(r->connecting_pipe_num, 0u);
            EXPECT_EQ(r->retry_count, 0u);
            EXPECT_EQ(r->retry_interval, 0u);
            EXPECT_EQ(get_resource_state(r), RESOURCE_STATE_CONNECTED);
        }
        EXPECT_EQ(t.cm.report.server_res_valid, 1u) << "only the source that delivered at its first try";

        DATA_PIPE* again = pipes_on(&t.cm, fresh)[0];
        again->state = PIPE_STATE_CONNECTING;
        cycle_after(clock, &t.cm);
        EXPECT_EQ(pipes_of(&t.cm.connecting_server_pipe_list), std::vector<DATA_PIPE*>{again});
        EXPECT_EQ(fresh->connecting_pipe_num, 1u);
        again->state = PIPE_STATE_DOWNLOADING;
        cycle_after(clock, &t.cm);
        EXPECT_EQ(t.cm.report.server_res_valid, 1u) << "counted once";
        t.release();
    });
}

// A pipe on a dead source is closed, the source given up without a retry and destroyed at the
// next cycle; a dead origin is kept but gets no pipe.
TEST_F(ConnectCycle, DeadSourcesAreGivenUp) {
    start();
    FakeClock clock;
    run([&] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        RESOURCE* origin = add_origin(&t.cm, "http://origin/f");
        RESOURCE* dead = new_server(&t.cm, "http://dead/f");
        cycle_after(clock, &t.cm);
        place_pipe(&t.cm, dead, &t.cm.working_server_pipe_list, PIPE_STATE_DOWNLOADING);
        ASSERT_EQ(pipes_on(&t.cm, dead).size(), 2u);
        for (RESOURCE* r : {origin, dead}) set_resource_state(r, RESOURCE_STATE_ABANDONED);
        ASSERT_EQ(cm_update_connect_status(&t.cm), SUCCESS);
        EXPECT_EQ(sources_of(&t.cm.discard_server_res_list), (std::vector<RESOURCE*>{origin, dead}));
        EXPECT_EQ(dead->retry_count, 0u) << "no retry booked";
        EXPECT_EQ(t.cm.pipe_num, 0u);
        EXPECT_EQ(dead->connecting_pipe_num, 0u);
        for (int i = 0; i < 12; ++i) cycle_after(clock, &t.cm);
        EXPECT_EQ(sources_of(&t.cm.discard_server_res_list), std::vector<RESOURCE*>{origin});
        EXPECT_EQ(t.cm.destroy_server_res_num, 1u);
        EXPECT_EQ(origin->pipe_num, 0u);
        t.release();
    });
}

// The target of working pipes: 30 plus one per 10 MiB, at most the per-task limit (64 with one
// manager under the even split). The cycle opens nothing once working pipes meet it, or half of
// it with enough connecting pipes of one side to make up the rest; it stamps its time either way.
TEST_F(ConnectCycle, TargetOfWorkingPipes) {
    start();
    FakeClock clock;
    constexpr u64 kMiB = 1024 * 1024;
    struct Case {
        u64 file_size;
        u32 working, connecting;
        bool opens;
        const char* why;
    };
    const Case cases[] = {
        {100 * kMiB, 39, 0, true, "100 MiB aims at 40"},
        {100 * kMiB, 40, 0, false, "and stops there"},
        {0, 29, 0, true, "an unknown size aims at 30"},
        {0, 30, 0, false, "and stops there"},
        {100 * kMiB, 20, 40, false, "half working, the rest connecting twice over"},
        {100 * kMiB, 20, 38, true, "not enough connecting"},
        {100 * kMiB, 19, 60, true, "below half working"},
        {1024 * kMiB, 63, 0, true, "1 GiB would aim at 132"},
        {1024 * kMiB, 64, 0, false, "but the per-task limit holds"},
    };
    for (const Case& c : cases) {
        run([&] {
            TestTask t;
            ASSERT_EQ(t.init(), SUCCESS);
            t.task.file_size = c.file_size;
            RESOURCE* busy = in_use(&t.cm, new_server(&t.cm, "http://busy/f"));
            for (u32 i = 0; i < c.working; ++i) place_pipe(&t.cm, busy, &t.cm.working_server_pipe_list, PIPE_STATE_CONNECTED);
            for (u32 i = 0; i < c.connecting; ++i)
                place_pipe(&t.cm, busy, &t.cm.connecting_server_pipe_list, PIPE_STATE_CONNECTING);
            RESOURCE* fresh = new_server(&t.cm, "http://fresh/f");
            cycle_after(clock, &t.cm);
            EXPECT_EQ(fresh->pipe_num != 0, c.opens) << c.why;
            EXPECT_EQ(t.cm.last_cycle_time, now_ms()) << "stamped however it ended: " << c.why;
            t.release();
        });
    }
}

// Without the even split the per-task limit is the engine's connection limit.
TEST_F(ConnectCycle, ConnectionLimitCapsTheTarget) {
    start({"is_use_global_strategy=0"});
    FakeClock clock;
    run([] { ASSERT_EQ(cm_set_task_max_pipe(35), SUCCESS); });
    for (u32 working : {34u, 35u}) {
        run([&] {
            TestTask t;
            ASSERT_EQ(t.init(), SUCCESS);
            t.task.file_size = 4ull << 30;
            RESOURCE* busy = in_use(&t.cm, new_server(&t.cm, "http://busy/f"));
            for (u32 i = 0; i < working; ++i) place_pipe(&t.cm, busy, &t.cm.working_server_pipe_list, PIPE_STATE_CONNECTED);
            RESOURCE* fresh = new_server(&t.cm, "http://fresh/f");
            cycle_after(clock, &t.cm);
            EXPECT_EQ(fresh->pipe_num != 0, working < 35) << working << " working pipes";
            t.release();
        });
    }
}

// However a cycle ended, the next one runs a second later: a pipe that fails in between waits.
TEST_F(ConnectCycle, OneFullCyclePerSecondHoweverItEnded) {
    start();
    FakeClock clock;
    for (bool target_met : {false, true}) {
        run([&] {
            TestTask t;
            ASSERT_EQ(t.init(), SUCCESS);
            RESOURCE* busy = in_use(&t.cm, new_server(&t.cm, "http://busy/f"));
            DATA_PIPE* victim = place_pipe(&t.cm, busy, &t.cm.working_server_pipe_list, PIPE_STATE_CONNECTED);
            for (u32 i = 1; i < (target_met ? 30u : 1u); ++i)
                place_pipe(&t.cm, busy, &t.cm.working_server_pipe_list, PIPE_STATE_CONNECTED);
            cycle_after(clock, &t.cm);
            victim->state = PIPE_STATE_FAILED;
            cycle_after(clock, &t.cm, 500);
            EXPECT_TRUE(holds(&t.cm.working_server_pipe_list, victim))
                << "half a second later nothing runs; target met: " << target_met;
            cycle_after(clock, &t.cm, 500);
            EXPECT_FALSE(holds(&t.cm.working_server_pipe_list, victim))
                << "a second later the failure is processed; target met: " << target_met;
            t.release();
        });
    }
}

// In its first five seconds a manager opens pipes on idle servers only, unless they gave none in
// this cycle; same-NAT peers get theirs at once, without limit.
TEST_F(ConnectCycle, IdleServersFirstThenTheOthers) {
    start();
    FakeClock clock;
    run([&] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        for (int i = 0; i < 3; ++i) new_server(&t.cm, "http://idle" + std::to_string(i) + "/f");
        for (int i = 0; i < 2; ++i) new_peer(&t.cm, "PEER" + std::to_string(i));
        for (int i = 0; i < 3; ++i) new_peer(&t.cm, "NAT" + std::to_string(i), PEER_CAP_NATED | PEER_CAP_SAME_NAT);
        std::vector<u32> servers, peers;
        for (int second = 1; second <= 3; ++second) {
            cycle_after(clock, &t.cm);
            servers.push_back(t.cm.connecting_server_pipe_list.size);
            peers.push_back(t.cm.connecting_peer_pipe_list.size);
        }
        EXPECT_EQ(servers, (std::vector<u32>{2, 3, 3})) << "two idle servers a cycle";
        EXPECT_EQ(peers, (std::vector<u32>{3, 3, 5})) << "same-NAT peers at once, the others once the idle servers are done";
        t.release();
    });
    run([&] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        new_server(&t.cm, "http://idle/f");
        new_peer(&t.cm, "PEER");
        cycle_after(clock, &t.cm, CM_MULTI_SOURCE_START_MS);
        EXPECT_EQ(t.cm.connecting_server_pipe_list.size + t.cm.connecting_peer_pipe_list.size, 2u)
            << "from five seconds on both in one cycle";
        t.release();
    });
}

// The budget for idle peers, candidate and retry sources: five a cycle while the task is below
// 1 MiB/s, none beside a downloading assisting PC once more than four pipes are open.
TEST_F(ConnectCycle, SlowTaskBudget) {
    start();
    FakeClock clock;
    struct Case {
        u32 speed;
        bool assist;
        u32 pipes;  // open server pipes before the cycle
        u32 opened;
        const char* why;
    };
    const Case cases[] = {
        {0, false, 1, 5, "a slow task opens five"},
        {1048575, false, 1, 5, "just below 1 MiB/s"},
        {1048576, false, 1, 0, "at 1 MiB/s no new peers or candidates"},
        {0, true, 5, 0, "a downloading assist pipe and five others"},
        {0, true, 4, 5, "with four others"},
    };
    for (const Case& c : cases) {
        run([&] {
            TestTask t;
            ASSERT_EQ(t.init(), SUCCESS);
            RESOURCE* meter = in_use(&t.cm, new_server(&t.cm, "http://meter/f"));
            fake(meter)->support_range = 0;  // no more pipes on it, whatever its speed
            downloading(&t.cm, meter, &t.cm.working_server_pipe_list, c.speed);
            for (u32 i = 1; i < c.pipes; ++i) place_pipe(&t.cm, meter, &t.cm.working_server_pipe_list, PIPE_STATE_CONNECTED);
            if (c.assist) {
                add_cdn_peer(&t.cm, "ASSIST", P2P_FROM_ASSIST, 1);
                ASSERT_NE(t.task.assist.assist_pipe, nullptr);
                static_cast<DATA_PIPE*>(t.task.assist.assist_pipe)->state = PIPE_STATE_DOWNLOADING;
            }
            for (int i = 0; i < 8; ++i) new_peer(&t.cm, "P" + std::to_string(i));
            cycle_after(clock, &t.cm);
            EXPECT_EQ(t.cm.connecting_peer_pipe_list.size, c.opened) << c.why;
            t.release();
        });
    }
}

// Servers that deliver well get up to two more pipes a cycle, up to five each; when they got some,
// the slow-task budget waits.
TEST_F(ConnectCycle, MorePipesOnFastServers) {
    start();
    FakeClock clock;
    struct Case {
        int range;
        u32 pipes_on_fast;
        u32 net_type;
        u32 more, peers;
        const char* why;
    };
    const Case cases[] = {
        {1, 1, YB_NET_TYPE_FIXED, 2, 0, "two more, and no peer"},
        {1, 4, YB_NET_TYPE_FIXED, 1, 0, "up to five on one server"},
        {1, 5, YB_NET_TYPE_FIXED, 0, 2, "none at five: the budget goes to the peers"},
        {0, 1, YB_NET_TYPE_FIXED, 0, 2, "none on a server that ignores ranges"},
        {1, 1, 0x40000, 0, 2, "none on the network type of one pipe per server"},
    };
    for (const Case& c : cases) {
        yb_set_global_net_type(c.net_type);
        run([&] {
            TestTask t;
            ASSERT_EQ(t.init(), SUCCESS);
            RESOURCE* fast = in_use(&t.cm, new_server(&t.cm, "http://fast/f"));
            RESOURCE* slow = in_use(&t.cm, new_server(&t.cm, "http://slow/f"));
            fake(fast)->support_range = c.range;
            downloading(&t.cm, fast, &t.cm.working_server_pipe_list, 100000);
            downloading(&t.cm, slow, &t.cm.working_server_pipe_list, 10000);
            for (u32 i = 1; i < c.pipes_on_fast; ++i)
                place_pipe(&t.cm, fast, &t.cm.working_server_pipe_list, PIPE_STATE_CONNECTED);
            for (int i = 0; i < 2; ++i) new_peer(&t.cm, "P" + std::to_string(i));
            cycle_after(clock, &t.cm, CM_MULTI_SOURCE_START_MS);
            EXPECT_EQ(fast->pipe_num - c.pipes_on_fast, c.more) << c.why;
            EXPECT_EQ(slow->pipe_num, 1u) << "below half the peak speed: " << c.why;
            EXPECT_EQ(t.cm.connecting_peer_pipe_list.size, c.peers) << c.why;
            t.release();
        });
    }
    yb_set_global_net_type(YB_NET_TYPE_FIXED);
}

// A peer reached through its CDN pipe gets no second pipe as an own peer: it is given up. A server
// pipe of an accelerated sub-file may fetch the whole sub-file.
TEST_F(ConnectCycle, PipesByKindOfManagerAndPeer) {
    start();
    FakeClock clock;
    run([&] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        RESOURCE* twin = new_peer(&t.cm, "DEVICE1");
        RESOURCE* other = new_peer(&t.cm, "DEVICE2");
        std::string cdn_id = peer_id("DEVICE1", "CDN9");
        ASSERT_EQ(cm_add_cdn_peer_resource(&t.cm, -1, cdn_id.c_str(), nullptr, 100, 0, ipv4(10, 3, 0, 1), 80, 0, 1,
                                           P2P_FROM_PARTNER_CDN),
                  SUCCESS);
        cycle_after(clock, &t.cm);
        EXPECT_TRUE(holds(&t.cm.discard_peer_res_list, twin)) << "the same device as a CDN-list peer";
        EXPECT_EQ(twin->pipe_num, 0u);
        EXPECT_EQ(other->pipe_num, 1u);
        t.release();
    });
    run([&] {
        TestTask t;
        ASSERT_EQ(t.init(TASK_KIND_BT), SUCCESS);
        CONNECT_MANAGER* sub = t.add_sub(2);
        ASSERT_NE(sub, nullptr);
        // The speedup table as this test needs it: the engine's start filled it for the BT data
        // manager, whose range conversions do not know this task.
        PIPE_FUNCTION_TABLE* speedup = pft_get_speedup_pipe_function_table();
        const PIPE_FUNCTION_TABLE filled = *speedup;
        pft_register_get_dispatcher_range_handler(speedup, nullptr);
        pft_register_set_dispatcher_range_handler(speedup, nullptr);
        pft_register_get_file_size_handler(speedup, [](DATA_PIPE*) -> u64 { return 3 * DATA_UNIT_SIZE + 5; });
        RESOURCE* mirror = new_server(sub, "http://sub/f");
        ASSERT_EQ(cm_create_single_server_pipe(sub, mirror), SUCCESS);
        DATA_PIPE* pipe = pipes_of(&sub->connecting_server_pipe_list)[0];
        RANGE_NODE* head = nullptr;
        range_list_get_head_node(&pipe->can_download_ranges, &head);
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->range.index, 0u);
        EXPECT_EQ(head->range.num, 4u);
        EXPECT_EQ(dp_get_can_download_ranges_list_size(pipe), 1u);
        *speedup = filled;
        t.release();
    });
}

// The CDN rules run in every cycle: an offline-cloud copy grows by one pipe a cycle to four; a
// CDN peer that stopped sending for longer than the speed test time is closed and counted, the
// assisting PC in the same state stays.
TEST_F(ConnectCycle, CdnRulesRunInTheCycle) {
    start();
    FakeClock clock;
    run([&] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        ASSERT_EQ(add_nimbo_copy(&t.cm, "http://cloud/copy"), SUCCESS);
        RESOURCE* copy = sources_of(&t.cm.cdn_res_list)[0];
        std::vector<u32> pipes;
        for (u32 step : {1000u, 500u, 500u, 1000u, 1000u}) {
            clock.advance(step);
            cm_create_pipes(&t.cm);
            pipes.push_back(copy->pipe_num);
        }
        EXPECT_EQ(pipes, (std::vector<u32>{2, 2, 3, 4, 4})) << "one a cycle, none between cycles";
        t.release();
    });
    run([&] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        RESOURCE* cdn = add_cdn_peer(&t.cm, "SILENT", P2P_FROM_CDN, 1);
        add_cdn_peer(&t.cm, "HELPER", P2P_FROM_ASSIST, 2);
        std::vector<DATA_PIPE*> pipes = pipes_of(&t.cm.cdn_pipe_list);
        ASSERT_EQ(pipes.size(), 2u);
        for (DATA_PIPE* pipe : pipes) {
            pipe->state = PIPE_STATE_DOWNLOADING;
            pipe->last_data_time = now_ms();
        }
        u32 cdn_pipe = fake(pipes[0])->id, assist_pipe = fake(pipes[1])->id;
        FakeWorld::get().closed.clear();
        cycle_after(clock, &t.cm, 6000);
        EXPECT_EQ(t.cm.report.cdn_pipe_failures, 0u) << "6000 ms without data is allowed";
        cycle_after(clock, &t.cm);
        EXPECT_EQ(FakeWorld::get().closed, std::vector<u32>{cdn_pipe});
        EXPECT_EQ(t.cm.report.cdn_pipe_failures, 1u);
        EXPECT_EQ(cdn->retry_count, 1u);
        EXPECT_EQ(fake(static_cast<DATA_PIPE*>(t.task.assist.assist_pipe))->id, assist_pipe);
        t.release();
    });
}

// Kept discarded sources are those whose data side still needs them.
int keep_marked(void*, RESOURCE* r) {
    return fake(r)->url.find("keep") != std::string::npos || std::string(fake(r)->peer_id).find("KEEP") == 0 ? 0 : 1;
}

// A side's destroyed-source map is cleared once its speed stayed below a quarter of its peak for
// 11 cycles in a row; a destroyed source may then come back, and a starved manager (fewer than 10
// sources) tries up to three of its discarded sources again.
TEST_F(ConnectCycle, StarvedSideForgetsAndReusesItsDiscardedSources) {
    start();
    FakeClock clock;
    struct Case {
        bool peer;
        u32 kept, others, reused;
        const char* why;
    };
    const Case cases[] = {
        {false, 5, 0, 3, "three of five discarded servers"},
        {false, 2, 0, 2, "both of two"},
        {false, 5, 4, 0, "ten sources: not starved"},
        {true, 5, 0, 3, "peers likewise"},
    };
    for (const Case& c : cases) {
        run([&] {
            TestTask t;
            ASSERT_EQ(t.init(), SUCCESS);
            t.cm.can_abandon = keep_marked;
            auto add = [&](const std::string& name) {
                return c.peer ? add_peer_source(&t.cm, name) : add_mirror(&t.cm, "http://" + name + "/f");
            };
            auto idle = [&]() -> LIST* { return c.peer ? &t.cm.idle_peer_res_list : &t.cm.idle_server_res_list; };
            LIST* discard = c.peer ? &t.cm.discard_peer_res_list : &t.cm.discard_server_res_list;
            ASSERT_EQ(add("GONE"), SUCCESS);
            for (u32 i = 0; i < c.kept; ++i) ASSERT_EQ(add(c.peer ? "KEEP" + std::to_string(i) : "keep" + std::to_string(i)), SUCCESS);
            while (idle()->size > 0) cm_move_res(idle(), discard, sources_of(idle())[0]);
            for (u32 i = 0; i < c.others; ++i) new_server(&t.cm, "http://other" + std::to_string(i) + "/f");
            RESOURCE* meter = in_use(&t.cm, c.peer ? new_peer(&t.cm, "METER") : new_server(&t.cm, "http://meter/f"));
            DATA_PIPE* meter_pipe =
                downloading(&t.cm, meter, c.peer ? &t.cm.working_peer_pipe_list : &t.cm.working_server_pipe_list, 0);
            (c.peer ? t.cm.max_peer_speed : t.cm.max_server_speed) = 100000;

            cycle_after(clock, &t.cm);
            EXPECT_NE(add("GONE"), SUCCESS) << "destroyed, its key still refused: " << c.why;
            for (int i = 2; i <= 10; ++i) cycle_after(clock, &t.cm);
            fake(meter_pipe)->scripted_speed = 25000;
            cycle_after(clock, &t.cm);  // a quarter of the peak starts the count again
            fake(meter_pipe)->scripted_speed = 0;
            for (int i = 1; i <= 10; ++i) cycle_after(clock, &t.cm);
            EXPECT_NE(add("GONE"), SUCCESS) << "ten cycles are not enough: " << c.why;
            EXPECT_EQ(discard->size, c.kept) << c.why;
            cycle_after(clock, &t.cm);
            EXPECT_EQ(discard->size, c.kept - c.reused) << c.why;
            EXPECT_EQ(add("GONE"), SUCCESS) << "the eleventh clears the map: " << c.why;
            t.release();
        });
    }
}

// A manager that gets nothing at all counts as starved also without a peak to fall from: its only
// peer, given up after four failed connects before any data came, may be named again after 11
// cycles. While the other side downloads, the manager is not starved and the peer stays refused.
TEST_F(ConnectCycle, AManagerWithoutAnySpeedForgetsItsDestroyedPeer) {
    start();
    FakeClock clock;
    for (bool servers_download : {false, true}) {
        run([&] {
            TestTask t;
            ASSERT_EQ(t.init(), SUCCESS);
            if (servers_download)
                downloading(&t.cm, in_use(&t.cm, new_server(&t.cm, "http://meter/f")), &t.cm.working_server_pipe_list,
                            25000);
            RESOURCE* only = new_peer(&t.cm, "ONLY");
            ASSERT_NE(only, nullptr);
            for (u32 k = 0; k < 4; ++k) {
                for (int i = 0; i < 20 && pipes_on(&t.cm, only).empty(); ++i) cycle_after(clock, &t.cm);
                ASSERT_FALSE(pipes_on(&t.cm, only).empty()) << "no new pipe after failure " << k;
                fail_pipes(&t.cm, only, kOtherError);
                cycle_after(clock, &t.cm);
            }
            cycle_after(clock, &t.cm);
            ASSERT_EQ(t.cm.destroy_peer_res_num, 1u);
            EXPECT_NE(add_peer_source(&t.cm, "ONLY"), SUCCESS) << "just destroyed";
            for (int i = 0; i < 11; ++i) cycle_after(clock, &t.cm);
            if (servers_download)
                EXPECT_NE(add_peer_source(&t.cm, "ONLY"), SUCCESS) << "the servers download: not starved";
            else
                EXPECT_EQ(add_peer_source(&t.cm, "ONLY"), SUCCESS) << "a manager without speed forgets it";
            t.release();
        });
    }
}

// A task held to its origin uses nothing else; a failed origin comes back once its wait is over,
// a paused one at the next cycle.
TEST_F(ConnectCycle, OriginAloneComesBack) {
    start();
    FakeClock clock;
    run([&] {
        TestTask t;
        ASSERT_EQ(t.init(TASK_KIND_P2SP, 0), SUCCESS);
        RESOURCE* origin = add_origin(&t.cm, "http://origin/f");
        RESOURCE* mirror = new_server(&t.cm, "http://mirror/f");
        cycle_after(clock, &t.cm);
        ASSERT_EQ(origin->pipe_num, 1u);
        fail_pipes(&t.cm, origin, kOtherError);
        cycle_after(clock, &t.cm);
        ASSERT_TRUE(holds(&t.cm.retry_server_res_list, origin));
        ASSERT_EQ(origin->retry_interval, 2u);
        cycle_after(clock, &t.cm);
        EXPECT_EQ(origin->pipe_num, 0u) << "1 s into a 2-s wait";
        cycle_after(clock, &t.cm);
        EXPECT_EQ(origin->pipe_num, 1u) << "its wait is over";

        cm_destroy_all_pipes(&t.cm);
        cm_move_using_res_to_candidate_except_res(&t.cm, nullptr);
        ASSERT_TRUE(holds(&t.cm.candidate_server_res_list, origin));
        cycle_after(clock, &t.cm);
        EXPECT_EQ(origin->pipe_num, 1u) << "back from the candidates";
        EXPECT_EQ(mirror->pipe_num, 0u) << "the mirror is never used";
        EXPECT_TRUE(holds(&t.cm.idle_server_res_list, mirror));
        t.release();
    });
}

// Whether the hubs should be asked for more: by the idle sources, and for peers also the retry
// list.
TEST_F(ConnectCycle, NeedMoreSourcesFlags) {
    start();
    struct Case {
        u32 idle_servers, idle_peers, retry_peers;
        u32 servers_wanted, peers_wanted;
    };
    const Case cases[] = {
        {25, 0, 0, 1, 1}, {26, 0, 0, 0, 1}, {0, 26, 0, 1, 0}, {0, 25, 50, 1, 1}, {0, 25, 51, 1, 0},
    };
    for (const Case& c : cases) {
        run([&] {
            TestTask t;
            ASSERT_EQ(t.init(), SUCCESS);
            for (u32 i = 0; i < c.idle_servers; ++i) new_server(&t.cm, "http://s" + std::to_string(i) + "/f");
            for (u32 i = 0; i < c.retry_peers; ++i)
                cm_move_res(&t.cm.idle_peer_res_list, &t.cm.retry_peer_res_list, new_peer(&t.cm, "R" + std::to_string(100 + i)));
            for (u32 i = 0; i < c.idle_peers; ++i) new_peer(&t.cm, "I" + std::to_string(100 + i));
            ASSERT_EQ(cm_update_connect_status(&t.cm), SUCCESS);
            EXPECT_EQ(t.cm.need_more_server_res, c.servers_wanted) << c.idle_servers << " idle servers";
            EXPECT_EQ(t.cm.need_more_peer_res, c.peers_wanted)
                << c.idle_peers << " idle and " << c.retry_peers << " retry peers";
            t.release();
        });
    }
}

// Everything a manager holds must stay accounted for while pipes fail, connect, reconnect and
// fail to open, and sources die, between and during cycles: each source in one list with its pipe
// counts right, each pipe in one list on a live source, nothing touched after its close (the pipes
// scribble over themselves when closed) and nothing left after the release.
void expect_sound(CONNECT_MANAGER* cm, int round) {
    std::vector<LIST*> source_lists = {&cm->idle_server_res_list,      &cm->idle_peer_res_list,
                                       &cm->using_server_res_list,     &cm->using_peer_res_list,
                                       &cm->candidate_server_res_list, &cm->candidate_peer_res_list,
                                       &cm->retry_server_res_list,     &cm->retry_peer_res_list,
                                       &cm->discard_server_res_list,   &cm->discard_peer_res_list};
    std::set<RESOURCE*> sources;
    u32 listed = 0;
    for (LIST* list : source_lists)
        for (RESOURCE* r : sources_of(list)) {
            sources.insert(r);
            listed++;
        }
    ASSERT_EQ(sources.size(), listed) << "a source in two lists, round " << round;
    EXPECT_EQ(listed, cm->res_num) << "round " << round;
    std::set<RESOURCE*> cdn_sources;
    for (RESOURCE* r : sources_of(&cm->cdn_res_list)) cdn_sources.insert(r);

    std::map<RESOURCE*, u32> pipes, connecting;
    u32 counted = 0;
    for (LIST* list : {&cm->connecting_server_pipe_list, &cm->working_server_pipe_list,
                       &cm->connecting_peer_pipe_list, &cm->working_peer_pipe_list, &cm->cdn_pipe_list}) {
        bool is_connecting = list == &cm->connecting_server_pipe_list || list == &cm->connecting_peer_pipe_list;
        bool is_cdn = list == &cm->cdn_pipe_list;
        for (DATA_PIPE* pipe : pipes_of(list)) {
            ASSERT_TRUE(is_cdn ? cdn_sources.count(pipe->resource) : sources.count(pipe->resource))
                << "a pipe on a source the manager no longer holds, round " << round;
            pipes[pipe->resource]++;
            if (is_connecting) connecting[pipe->resource]++;
            if (!is_cdn) counted++;
        }
    }
    EXPECT_EQ(counted, cm->pipe_num) << "round " << round;
    for (std::set<RESOURCE*>* group : {&sources, &cdn_sources})
        for (RESOURCE* r : *group) {
            EXPECT_EQ(r->pipe_num, pipes[r]) << "round " << round;
            EXPECT_EQ(r->connecting_pipe_num, connecting[r]) << "round " << round;
        }
    EXPECT_EQ(FakeWorld::get().live_pipes, counted + cm->cdn_pipe_list.size) << "round " << round;
    EXPECT_EQ(FakeWorld::get().live_sources, listed + cm->cdn_res_list.size) << "round " << round;
}

TEST_F(ConnectCycle, ListsStaySoundWhilePipesFail) {
    start();
    FakeClock clock;
    run([&] {
        std::mt19937 random(29);
        auto chance = [&](u32 percent) { return random() % 100 < percent; };
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        t.task.file_size = 50ull << 20;
        add_origin(&t.cm, "http://origin/f");
        add_nimbo_copy(&t.cm, "http://cloud/copy");
        u32 added = 0;
        const i32 codes[] = {kOtherError, HTTP_ERR_SERVER_BUSY, CM_ERR_PEER_RETRY_LATER};
        for (int round = 0; round < 300; ++round) {
            for (int i = 0; i < 2; ++i, ++added) {
                if (chance(50)) {
                    new_server(&t.cm, (added % 3 ? "http://m" : "ftp://f") + std::to_string(added) + "/f");
                } else {
                    new_peer(&t.cm, "P" + std::to_string(1000 + added), chance(10) ? PEER_CAP_SAME_NAT : 0);
                }
            }
            for (LIST* list : {&t.cm.connecting_server_pipe_list, &t.cm.working_server_pipe_list,
                               &t.cm.connecting_peer_pipe_list, &t.cm.working_peer_pipe_list, &t.cm.cdn_pipe_list}) {
                for (DATA_PIPE* pipe : pipes_of(list)) {
                    u32 roll = random() % 100;
                    if (roll < 15) {
                        pipe->state = PIPE_STATE_FAILED;
                        pipe->resource->resource_err_code = codes[random() % 3];
                    } else if (roll < 40) {
                        pipe->state = PIPE_STATE_DOWNLOADING;
                        fake(pipe)->scripted_speed = random() % 60000;
                    } else if (roll < 45) {
                        pipe->state = PIPE_STATE_CONNECTING;
                    } else if (roll < 50) {
                        pipe->state = PIPE_STATE_CHOKED;
                    }
                    if (roll == 99 && list != &t.cm.cdn_pipe_list)
                        set_resource_state(pipe->resource, RESOURCE_STATE_ABANDONED);
                }
            }
            FakeWorld::get().open_result[PIPE_TYPE_HTTP] = chance(20) ? 10001 : SUCCESS;
            FakeWorld::get().close_result = chance(20) ? static_cast<int>(HTTP_ERR_CANNOT_OPEN) : SUCCESS;
            FakeWorld::get().open_result[PIPE_TYPE_P2P] = chance(20) ? 10002 : SUCCESS;
            clock.advance(300 + random() % 2200);
            cm_create_pipes(&t.cm);
            expect_sound(&t.cm, round);
            if (HasFatalFailure() || HasNonfatalFailure()) break;
        }
        FakeWorld::get().open_result.clear();
        FakeWorld::get().close_result = SUCCESS;
        EXPECT_EQ(t.release(), SUCCESS);
    });
}

// A pipe is gone once closed, whatever its kind answered (an HTTP pipe already closing its
// connection answers 9227 and frees itself later): every closer unlinks it and settles its source
// before passing the answer on.
TEST_F(ConnectCycle, ClosedPipeIsGoneWhateverItsCloseAnswered) {
    start();
    FakeClock clock;
    run([&] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        RESOURCE* failing = in_use(&t.cm, new_server(&t.cm, "http://failing/f"));
        place_pipe(&t.cm, failing, &t.cm.connecting_server_pipe_list, PIPE_STATE_FAILED);
        RESOURCE* kept = in_use(&t.cm, new_server(&t.cm, "http://kept/f"));
        DATA_PIPE* kept_pipe = place_pipe(&t.cm, kept, &t.cm.working_server_pipe_list, PIPE_STATE_CONNECTED);
        FakeWorld::get().close_result = HTTP_ERR_CANNOT_OPEN;

        EXPECT_EQ(cm_update_connect_status(&t.cm), HTTP_ERR_CANNOT_OPEN) << "the answer is passed on";
        EXPECT_EQ(t.cm.connecting_server_pipe_list.size, 0u);
        EXPECT_EQ(failing->connecting_pipe_num, 0u);
        EXPECT_TRUE(holds(&t.cm.retry_server_res_list, failing)) << "its source settled all the same";
        EXPECT_EQ(failing->retry_count, 1u);
        EXPECT_EQ(cm_update_connect_status(&t.cm), SUCCESS) << "nothing of it is left to touch";

        place_pipe(&t.cm, kept, &t.cm.working_server_pipe_list, PIPE_STATE_CONNECTED);
        EXPECT_EQ(cm_destroy_pipe_list(&t.cm, &t.cm.working_server_pipe_list, 0, nullptr), HTTP_ERR_CANNOT_OPEN);
        EXPECT_EQ(t.cm.working_server_pipe_list.size, 1u) << "the first close stops the walk, its pipe unlinked";
        EXPECT_FALSE(holds(&t.cm.working_server_pipe_list, kept_pipe));
        EXPECT_EQ(kept->pipe_num, 1u);
        EXPECT_EQ(t.cm.pipe_num, 1u);

        RESOURCE* cdn = add_cdn_peer(&t.cm, "CDNPEER", P2P_FROM_PARTNER_CDN, 1);
        ASSERT_EQ(t.cm.cdn_pipe_list.size, 1u);
        pipes_of(&t.cm.cdn_pipe_list)[0]->state = PIPE_STATE_FAILED;
        FakeWorld::get().open_result[PIPE_TYPE_P2P] = 10002;  // no new CDN pipe in its place
        cm_update_cdn_pipes(&t.cm);
        EXPECT_EQ(t.cm.cdn_pipe_list.size, 0u);
        EXPECT_EQ(cdn->pipe_num, 0u);
        FakeWorld::get().open_result.clear();
        FakeWorld::get().close_result = SUCCESS;
        t.release();
    });
}

}  // namespace
