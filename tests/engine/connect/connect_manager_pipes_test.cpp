// test-labels: unit concurrency
// The pipe families of a connect manager: the CDN pipe update (which CDN pipes close and which
// CDN-list sources get another), and closing pipes with what they leave in their sources.
#include "engine/connect/connect_manager_pipes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/connect/connect_manager_env.h"

namespace {

using namespace kxm_test;

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own. Each
// test calls start() and then does its work inside run(), on a fresh TestTask that must be
// initialised before its manager is used and released as the last step. Sources and pipes are put
// in place first, cm_update_cdn_pipes or a closing call is then made by hand, and the checks read
// the counts left in the source, the manager, its report and FakeWorld.
class ConnectPipes : public kxm_test::ConnectManagerTest {};


// In CDN mode an HTTP copy gains one pipe per update up to four; outside it gets none.
TEST_F(ConnectPipes, HttpCopyGrowsToFourPipesInCdnMode) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        ASSERT_EQ(add_nimbo_copy(&t.cm, "http://cloud/copy"), SUCCESS);
        RESOURCE* copy = sources_of(&t.cm.cdn_res_list)[0];
        std::vector<u32> pipes;
        // The copy already holds one pipe when the loop starts, so the first update brings it to
        // 2. The third reaches 4, and the last two show that further updates add nothing.
        for (int update = 0; update < 5; ++update) {
            cm_update_cdn_pipes(&t.cm);
            pipes.push_back(copy->pipe_num);
        }
        EXPECT_EQ(pipes, (std::vector<u32>{2, 3, 4, 4, 4}));
        ASSERT_EQ(cm_set_cdn_mode(&t.cm, -1, 0), SUCCESS);
        EXPECT_EQ(copy->pipe_num, 4u) << "CDN mode off closes only CDN-manager peers";
        // The four pipes have to go first: a copy already at its limit would gain nothing in
        // either mode, so the next update would prove nothing about the mode.
        cm_destroy_all_cdn_pipes(&t.cm);
        cm_update_cdn_pipes(&t.cm);
        EXPECT_EQ(copy->pipe_num, 0u) << "outside CDN mode a copy gets no new pipe";
        t.release();
    });
}

// Which CDN pipes an update closes, and what it counts.
TEST_F(ConnectPipes, CdnUpdateClosesFailedSilentAndVipPipes) {
    start();
    kxm_test::FakeClock clock;
    // closed and counted are separate because a pipe can be closed without being a failure: the
    // VIP-hub pipe that lost its channel goes, but neither the report nor the source's retry count
    // rises.
    struct Case {
        u8 from;
        i32 state;
        u32 speed;
        u32 silent_ms;  // since the pipe's last data
        u32 high_speed_channel;
        bool closed, counted;
        const char* why;
    };
    // The 6001 and 6000 rows pin the limit as strict: silence equal to the test time is still
    // allowed. The row with speed 5 shows that 9000 ms without data does not matter while the pipe
    // reports a speed.
    const Case cases[] = {
        {P2P_FROM_PARTNER_CDN, PIPE_STATE_FAILED, 0, 0, 1, true, true, "a failed pipe"},
        {P2P_FROM_CDN, PIPE_STATE_DOWNLOADING, 0, 6001, 1, true, true, "silent for longer than the test time"},
        {P2P_FROM_CDN, PIPE_STATE_DOWNLOADING, 0, 6000, 1, false, false, "silent for the test time exactly"},
        {P2P_FROM_CDN, PIPE_STATE_DOWNLOADING, 5, 9000, 1, false, false, "it is receiving"},
        {P2P_FROM_ASSIST, PIPE_STATE_DOWNLOADING, 0, 60000, 1, false, false, "an assisting PC may pause"},
        {P2P_FROM_VIP_HUB, PIPE_STATE_DOWNLOADING, 9, 0, 0, true, false, "a VIP-hub pipe without the channel"},
        {P2P_FROM_VIP_HUB, PIPE_STATE_DOWNLOADING, 9, 0, 1, false, false, "a VIP-hub pipe with it"},
    };
    // Gives each case its own peer id and address. It is raised inside the lambda, which captures
    // it by reference, so the count carries over from one case to the next.
    u8 octet = 1;
    for (const Case& c : cases) {
        run([&] {
            TestTask t;
            ASSERT_EQ(t.init(), SUCCESS);
            RESOURCE* peer = add_cdn_peer(&t.cm, "UPD" + std::to_string(octet), c.from, octet);
            octet++;
            // Adding the peer has already opened its pipe; this also guards the [0] on the next
            // line.
            ASSERT_EQ(t.cm.cdn_pipe_list.size, 1u);
            DATA_PIPE* pipe = pipes_of(&t.cm.cdn_pipe_list)[0];
            // The id is taken before the update because the update may destroy the pipe, after
            // which the pointer must not be read.
            u32 id = fake(pipe)->id;
            pipe->state = c.state;
            fake(pipe)->scripted_speed = c.speed;
            // Stamped before the clock moves, so the silence the update sees is exactly silent_ms.
            yb_time_ms(&pipe->last_data_time);
            clock.advance(c.silent_ms);
            t.cm.high_speed_channel = c.high_speed_channel;
            // Empties the log of closed pipes, so that an entry found afterwards comes from this
            // update.
            FakeWorld::get().closed.clear();
            cm_update_cdn_pipes(&t.cm);
            // Compares ids instead of the list size, since the same update can also open pipes and
            // a replacement would hide the closing.
            bool closed = !FakeWorld::get().closed.empty() && FakeWorld::get().closed[0] == id;
            EXPECT_EQ(closed, c.closed) << c.why;
            EXPECT_EQ(t.cm.report.cdn_pipe_failures, c.counted ? 1u : 0u) << c.why;
            EXPECT_EQ(peer->retry_count, c.counted ? 1u : 0u) << c.why;
            t.release();
        });
    }
}

// The first download of a CDN source counts it valid and marks it connected, once.
TEST_F(ConnectPipes, CdnSourceCountedValidAtItsFirstDownload) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        RESOURCE* peer = add_cdn_peer(&t.cm, "VALID", P2P_FROM_PARTNER_CDN, 1);
        DATA_PIPE* pipe = pipes_of(&t.cm.cdn_pipe_list)[0];
        cm_update_cdn_pipes(&t.cm);
        EXPECT_EQ(t.cm.report.partner_cdn_valid, 0u) << "still connecting";
        pipe->state = PIPE_STATE_DOWNLOADING;
        fake(pipe)->scripted_speed = 100;
        cm_update_cdn_pipes(&t.cm);
        // The pipe is still downloading in this second update, so a count of 1 shows that the
        // source is not counted again.
        cm_update_cdn_pipes(&t.cm);
        EXPECT_EQ(t.cm.report.partner_cdn_valid, 1u);
        EXPECT_EQ(get_resource_state(peer), RESOURCE_STATE_CONNECTED);
        EXPECT_EQ(pipe->speed, 100u);
        t.release();
    });
}

// Which CDN-list peers without a pipe get one, by origin and switch; a peer that refused us with
// 11269 is tried again only when it is the assisting PC.
TEST_F(ConnectPipes, CdnUpdateOpensPipesByOrigin) {
    start();
    struct Case {
        u8 from;
        u32 cdn_mode, high_speed_channel;
        i32 last_error;
        bool opened;
        const char* why;
    };
    const Case cases[] = {
        {P2P_FROM_CDN, 1, 1, 0, true, "CDN manager peer in CDN mode"},
        {P2P_FROM_CDN, 0, 1, 0, false, "outside CDN mode"},
        {P2P_FROM_PARTNER_CDN, 1, 1, 0, true, "another origin in CDN mode"},
        {P2P_FROM_PARTNER_CDN, 0, 1, 0, false, "outside it"},
        {P2P_FROM_VIP_HUB, 0, 1, 0, true, "VIP hub with the channel, whatever the mode"},
        {P2P_FROM_VIP_HUB, 1, 0, 0, false, "VIP hub without the channel"},
        {P2P_FROM_ASSIST, 0, 0, 0, true, "the assisting PC always"},
        {P2P_FROM_ASSIST, 0, 0, 11269, true, "the assisting PC even after a refusal"},
        {P2P_FROM_PARTNER_CDN, 1, 1, 11269, false, "another peer after a refusal"},
    };
    u8 octet = 1;
    for (const Case& c : cases) {
        run([&] {
            TestTask t;
            ASSERT_EQ(t.init(), SUCCESS);
            RESOURCE* peer = add_cdn_peer(&t.cm, "OPEN" + std::to_string(octet), c.from, octet);
            octet++;
            // Adding the peer opened a pipe under the initial settings. It is closed here so that
            // a pipe found later was opened by the update under the case's own mode, channel and
            // error.
            cm_destroy_all_cdn_pipes(&t.cm);
            ASSERT_EQ(peer->pipe_num, 0u);
            t.cm.cdn_mode = c.cdn_mode;
            t.cm.high_speed_channel = c.high_speed_channel;
            peer->resource_err_code = c.last_error;
            cm_update_cdn_pipes(&t.cm);
            EXPECT_EQ(peer->pipe_num, c.opened ? 1u : 0u) << c.why;
            // A second update must not add to the pipe of the first. The check is "at most one"
            // because the refused cases stay at 0.
            cm_update_cdn_pipes(&t.cm);
            EXPECT_LE(peer->pipe_num, 1u) << "a peer holds one CDN pipe: " << c.why;
            t.release();
        });
    }
}

// A CDN pipe that cannot be opened is counted as a failure and leaves nothing open.
TEST_F(ConnectPipes, FailedCdnOpenIsCountedAndReturned) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        // Makes opening any P2P pipe fail with 10001, the code that the add call below is expected
        // to hand back.
        FakeWorld::get().open_result[PIPE_TYPE_P2P] = 10001;
        EXPECT_EQ(cm_add_cdn_peer_resource(&t.cm, -1, peer_id("NOOPEN").c_str(), nullptr, 100, 0, ipv4(10, 4, 1, 1),
                                           80, 0, 1, P2P_FROM_PARTNER_CDN),
                  10001);
        EXPECT_EQ(t.cm.report.cdn_pipe_failures, 1u);
        EXPECT_EQ(t.cm.cdn_pipe_list.size, 0u);
        // The source stays in the CDN list although its pipe failed to open; only its pipe count
        // is back at 0.
        EXPECT_EQ(sources_of(&t.cm.cdn_res_list)[0]->pipe_num, 0u);
        EXPECT_EQ(FakeWorld::get().live_pipes, 0u);
        // The scripted result is kept in FakeWorld, not in the task, so it is set back explicitly.
        FakeWorld::get().open_result[PIPE_TYPE_P2P] = SUCCESS;
        t.release();
    });
}

// Closing a pipe hands its best speed to its source and lowers the counts; a connecting list also
// lowers the source's connecting count.
TEST_F(ConnectPipes, ClosingAPipeListUpdatesItsSources) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        ASSERT_EQ(kxm_test::add_mirror(&t.cm, "http://close/a"), SUCCESS);
        RESOURCE* server = sources_of(&t.cm.idle_server_res_list)[0];
        // Lower than the 900 given to the pipe below, so closing that pipe has to raise the
        // source's best speed from 500 to 900.
        server->max_speed = 500;
        DATA_PIPE* fast = place_pipe(&t.cm, server, &t.cm.working_server_pipe_list, PIPE_STATE_DOWNLOADING);
        fast->max_speed = 900;
        place_pipe(&t.cm, server, &t.cm.connecting_server_pipe_list, PIPE_STATE_CONNECTING);
        place_pipe(&t.cm, server, &t.cm.connecting_server_pipe_list, PIPE_STATE_CONNECTING);
        ASSERT_EQ(server->connecting_pipe_num, 2u);
        // With 0 as the third argument the source's connecting count is left alone, so it stays at
        // 2 although a pipe closes. The connecting list is closed below with 1, which takes it
        // from 2 to 0.
        EXPECT_EQ(cm_destroy_pipe_list(&t.cm, &t.cm.working_server_pipe_list, 0, nullptr), SUCCESS);
        EXPECT_EQ(server->max_speed, 900u);
        EXPECT_EQ(server->connecting_pipe_num, 2u);
        EXPECT_EQ(cm_destroy_pipe_list(&t.cm, &t.cm.connecting_server_pipe_list, 1, nullptr), SUCCESS);
        EXPECT_EQ(server->pipe_num, 0u);
        EXPECT_EQ(server->connecting_pipe_num, 0u);
        EXPECT_EQ(t.cm.pipe_num, 0u);
        EXPECT_EQ(t.cm.working_server_pipe_list.size + t.cm.connecting_server_pipe_list.size, 0u);
        t.release();
    });
}

}  // namespace
