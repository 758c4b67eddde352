// test-labels: unit concurrency
// The read side of a connect manager: counts over a sub-manager tree, the speed refresh with its
// buffer-blocked flag and the best extra speed, the idle test, the report arrays, the best file
// name, the assist and nimbo snapshots, and the BitTorrent notifications.
#include "engine/connect/connect_manager_query.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/connect/ftp_errors.h"
#include "engine/connect/http_errors.h"
#include "engine/data/correct_manager.h"
#include "tests/engine/connect/connect_manager_env.h"

namespace {

using namespace kxm_test;

// Checks what the query functions of a connect manager report, by building small tasks by hand and
// comparing the answers with numbers worked out in advance. A test calls start, then inside run
// creates a TestTask, adds sources, hangs fake pipes on the manager's lists and sets their state
// and scripted speed. The queries then walk those lists, and several of them also write what they
// found back into the manager and its pipes, so fields such as peer_speed are only worth reading
// after the matching query. Sub managers hang off the top one, and much of the checking is about
// which calls descend into them. The task is released at the end of the same run block.
class ConnectQuery : public kxm_test::ConnectManagerTest {};

// A tree: the top manager, sub managers 1 and 2, and below 2 one more (5). One-level counts stop
// at the direct sub managers, recursive ones reach the bottom.
TEST_F(ConnectQuery, CountsOverASubManagerTree) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(TASK_KIND_BT), SUCCESS);
        CONNECT_MANAGER* one = t.add_sub(1);
        CONNECT_MANAGER* two = t.add_sub(2);
        CONNECT_MANAGER* five = nullptr;
        ASSERT_NE(two, nullptr);
        // Manager 5 is created under 2 and not under the top, which gives the tree its third
        // level. That level is what separates a one-level count from a recursive one.
        ASSERT_EQ(cm_create_sub_connect_manager(two, 5), SUCCESS);
        cm_get_sub_connect_manager(two, 5, &five);
        int n = 0;
        // One row for each manager, with how many sources or pipes of each kind it gets. The idle
        // counts 1, 2, 3 and 4 differ, so a total shows which managers were visited: 6 leaves out
        // manager 5, 10 would include it.
        struct Fill {
            CONNECT_MANAGER* manager;
            u32 idle_servers, working_servers, connecting_peers, cdn;
        } fills[] = {{&t.cm, 1, 1, 0, 1}, {one, 2, 0, 1, 0}, {two, 3, 0, 0, 1}, {five, 4, 1, 1, 1}};
        for (const Fill& f : fills) {
            // n runs on over the whole tree and is not reset for the next manager, so no two
            // sources share a URL or a peer name.
            for (u32 i = 0; i < f.idle_servers; ++i) new_server(f.manager, "http://tree/" + std::to_string(n++));
            // The pipe goes on the first idle server source, and that source stays in the idle
            // list. This is why the top manager still adds 1 to the idle server count below
            // although it has a working pipe.
            for (u32 i = 0; i < f.working_servers; ++i)
                place_pipe(f.manager, sources_of(&f.manager->idle_server_res_list)[0], &f.manager->working_server_pipe_list,
                           PIPE_STATE_DOWNLOADING);
            for (u32 i = 0; i < f.connecting_peers; ++i)
                place_pipe(f.manager, new_peer(f.manager, "TREE" + std::to_string(n++)),
                           &f.manager->connecting_peer_pipe_list, PIPE_STATE_CONNECTING);
            // No pipe is placed here, yet three CDN pipes are expected below: adding a CDN peer
            // opens its pipe by itself.
            for (u32 i = 0; i < f.cdn; ++i, ++n) add_cdn_peer(f.manager, "TC" + std::to_string(n), P2P_FROM_NIMBO, static_cast<u8>(n));
        }
        struct Case {
            u32 (*count)(CONNECT_MANAGER*);
            u32 expected;
            const char* why;
        } cases[] = {
            {cm_get_idle_server_res_num, 1 + 2 + 3, "one level: not the manager below 2"},
            {cm_get_idle_peer_res_num, 1, "one level: the peer of 1 only"},
            {cm_get_working_server_pipe_num, 2, "recursive: the top's and 5's"},
            {cm_get_connecting_peer_pipe_num, 2, "recursive: 1's and 5's"},
            {cm_get_working_cdn_pipe_num, 3, "recursive CDN pipes"},
            {cm_get_cdn_res_num, 3, "recursive CDN sources"},
            {cm_get_candidate_server_res_num, 0, "the manager itself"},
        };
        // The counters share one signature, so a single loop can run them all on the top manager.
        for (const Case& c : cases) EXPECT_EQ(c.count(&t.cm), c.expected) << c.why;

        // Both lists are circular with the LIST itself as the head, so the loops below end when
        // the walk comes back to the head and an empty list runs no turn.
        LIST indexes, managers;
        list_init(&indexes);
        list_init(&managers);
        cm_get_bt_acc_file_idx_list(&t.cm, &indexes);
        cm_get_connect_manager_list(&t.cm, &managers);
        std::vector<intptr_t> index_order;
        // The index is stored in the pointer-sized element itself and does not point to anything,
        // so it is cast back to an integer and must not be dereferenced.
        for (LIST_NODE* x = indexes.next; x != &indexes; x = x->next)
            index_order.push_back(reinterpret_cast<intptr_t>(x->element));
        std::vector<void*> manager_order;
        for (LIST_NODE* x = managers.next; x != &managers; x = x->next) manager_order.push_back(x->element);
        // The results have been copied into vectors by now, so the list nodes can go before the
        // checks and before the task is released.
        list_clear(&indexes);
        list_clear(&managers);
        // The index list reaches manager 5 while the manager list stops above it. The first also
        // leaves out the top manager, which the second puts at its head.
        EXPECT_EQ(index_order, (std::vector<intptr_t>{1, 2, 5})) << "each index before those below it";
        EXPECT_EQ(manager_order, (std::vector<void*>{&t.cm, one, two})) << "the manager and its direct sub managers";
        t.release();
    });
}

// The task speed refreshes every working pipe; pipes not downloading count 0. Upload speed comes
// from downloading P2P and BitTorrent pipes.
// The task ends early only when no source may still deliver: every known one failed in a way no
// retry mends and has no pipe open. The code is the origin's when it is one of them.
TEST_F(ConnectQuery, SourcesFailedForGoodOnlyWhenNoneMayStillDeliver) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        // The code is an out parameter. It is only compared after a call that returned 1, the case
        // in which it carries an error.
        i32 code = 0;
        EXPECT_EQ(cm_all_sources_failed_for_good(&t.cm, &code), 0) << "no source known";
        RESOURCE* a = new_server(&t.cm, "http://a.example/f.bin");
        RESOURCE* b = new_server(&t.cm, "http://b.example/f.bin");
        RESOURCE* peer = new_peer(&t.cm, "PEERA");
        ASSERT_TRUE(a != nullptr && b != nullptr && peer != nullptr);
        // The error codes are written straight into the sources, so no pipe has to run and fail.
        // The peer keeps its initial code for now, and one such source is enough to hold the
        // answer at 0.
        a->resource_err_code = 404;
        b->resource_err_code = FTP_ERR_LOGIN_REFUSED;
        EXPECT_EQ(cm_all_sources_failed_for_good(&t.cm, &code), 0) << "a peer never tried";
        peer->resource_err_code = HTTP_ERR_SERVER_BUSY;
        EXPECT_EQ(cm_all_sources_failed_for_good(&t.cm, &code), 0) << "a busy server heals";
        // Replacing the busy code by a bad-chunk code turns the last open source into a final
        // failure. With 404, a refused login and a bad chunk the answer becomes 1.
        peer->resource_err_code = HTTP_ERR_BAD_CHUNK;
        EXPECT_EQ(cm_all_sources_failed_for_good(&t.cm, &code), 1);
        EXPECT_EQ(code, 404) << "without origin, the first source's";
        // b already sits in the idle list behind a. Pointing origin_res at it changes only which
        // code is reported, so the result moves from 404 to the FTP code while the return value
        // stays 1.
        t.cm.origin_res = b;
        EXPECT_EQ(cm_all_sources_failed_for_good(&t.cm, &code), 1);
        EXPECT_EQ(code, FTP_ERR_LOGIN_REFUSED) << "the origin's code first";
        // The origin is taken away again so that the next answer depends on the open pipe alone.
        t.cm.origin_res = nullptr;
        // Source a still carries its 404 here. An open pipe outweighs the recorded error, because
        // the new attempt has not ended yet.
        place_pipe(&t.cm, a, &t.cm.connecting_server_pipe_list, PIPE_STATE_CONNECTING);
        EXPECT_EQ(cm_all_sources_failed_for_good(&t.cm, &code), 0) << "a source asked again may answer";
        EXPECT_EQ(t.release(), SUCCESS);
    });
}

// A single call on the top manager refreshes server, peer and CDN pipes in both managers, and the
// checks after it read what that call left behind. The speeds differ from pipe to pipe, so a wrong
// sum points to the pipe that was missed or counted twice.
TEST_F(ConnectQuery, TaskSpeedRefreshesTheWholeTree) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(TASK_KIND_BT), SUCCESS);
        CONNECT_MANAGER* sub = t.add_sub(1);
        ASSERT_NE(sub, nullptr);
        RESOURCE* server = new_server(&t.cm, "http://speed/a");
        downloading(&t.cm, server, &t.cm.working_server_pipe_list, 100);
        // A second pipe on the same server source, connected but not downloading. Its scripted 999
        // must stay out of the sum, and the stale 55 must be overwritten, not kept.
        DATA_PIPE* idle = place_pipe(&t.cm, server, &t.cm.working_server_pipe_list, PIPE_STATE_CONNECTED);
        fake(idle)->scripted_speed = 999;
        idle->speed = 55;
        DATA_PIPE* p2p = downloading(&t.cm, new_peer(&t.cm, "SPEEDP2P"), &t.cm.working_peer_pipe_list, 200);
        fake(p2p)->upload_speed = 7;
        cm_add_bt_resource(&t.cm, ipv4(10, 6, 0, 2), 6881, reinterpret_cast<const u8*>("01234567890123456789"));
        // The BitTorrent adder hands back no pointer here, so the new source is picked up as the
        // last one in the idle peer list. That holds only if nothing else is added in between.
        DATA_PIPE* bt = downloading(&t.cm, sources_of(&t.cm.idle_peer_res_list).back(), &t.cm.working_peer_pipe_list, 300);
        fake(bt)->upload_speed = 11;
        cm_add_emule_resource(&t.cm, 0x02000000, 4662, 0, 0);
        DATA_PIPE* emule = downloading(&t.cm, sources_of(&t.cm.idle_peer_res_list).back(), &t.cm.working_peer_pipe_list, 50);
        fake(emule)->upload_speed = 13;
        downloading(sub, new_server(sub, "http://speed/sub"), &sub->working_server_pipe_list, 1000);
        downloading(&t.cm, add_cdn_peer(&t.cm, "SPEEDCDN", P2P_FROM_PARTNER_CDN, 1), &t.cm.cdn_pipe_list, 40);
        downloading(sub, add_cdn_peer(sub, "SPEEDSUB", P2P_FROM_PARTNER_CDN, 2), &sub->cdn_pipe_list, 60);
        // The partner-CDN peers got a connecting CDN pipe of their own at once.
        EXPECT_EQ(t.cm.cdn_pipe_list.size + sub->cdn_pipe_list.size, 4u);

        // The total is 1750: 100 from the top's server, 550 from its peers, 1000 from the sub
        // manager's server and 100 from the two CDN pipes.
        EXPECT_EQ(cm_get_current_task_speed(&t.cm), 100u + 200 + 300 + 50 + 1000 + 40 + 60);
        EXPECT_EQ(t.cm.server_speed, 100u);
        // 200 + 300 + 50. CDN pipes are kept out of peer_speed even though their sources are
        // peers.
        EXPECT_EQ(t.cm.peer_speed, 550u);
        EXPECT_EQ(sub->server_speed, 1000u);
        EXPECT_EQ(idle->speed, 0u) << "a pipe that is not downloading reads 0";
        // 7 from the P2P pipe plus 11 from the BitTorrent pipe. Counting the eMule pipe's 13 would
        // give 31.
        EXPECT_EQ(t.cm.upload_speed, 18u) << "P2P and BitTorrent pipes only";
        EXPECT_EQ(cm_get_upload_speed(&t.cm), 18u);
        // The server_speed field covers one manager, 100 here, while this query adds the sub
        // manager's 1000.
        EXPECT_EQ(cm_get_current_task_server_speed(&t.cm), 1100u);
        EXPECT_EQ(cm_get_current_task_peer_speed(&t.cm), 550u);
        EXPECT_EQ(p2p->max_speed, 200u) << "maxima follow";
        EXPECT_EQ(t.cm.max_cdn_speed, 100u) << "the CDN sum of the whole subtree";
        EXPECT_EQ(sub->max_cdn_speed, 60u);
        t.release();
    });
}

// The flag is a by-product of the speed refresh and needs two things at once: at least one working
// pipe, and no working pipe that is doing something other than waiting for a buffer. The cases
// break these conditions one at a time.
TEST_F(ConnectQuery, BufferBlockedOnlyWhenEveryWorkingPipeWaits) {
    start();
    // One working pipe to set up. The server flag picks both the kind of source and the list the
    // pipe goes into, and waits is the value handed to pipe_set_err_get_buffer.
    struct Pipe {
        bool server;
        i32 state;
        u32 waits;
    };
    struct Case {
        std::vector<Pipe> pipes;
        u32 blocked;
        const char* why;
    };
    const Case cases[] = {
        {{{true, PIPE_STATE_DOWNLOADING, 1}}, 1, "the only working pipe waits for a buffer"},
        {{}, 0, "no working pipe"},
        {{{true, PIPE_STATE_DOWNLOADING, 1}, {false, PIPE_STATE_DOWNLOADING, 1}}, 1, "server and peer pipes wait"},
        {{{true, PIPE_STATE_DOWNLOADING, 1}, {false, PIPE_STATE_CHOKED, 1}}, 0, "a choked pipe is not waiting"},
        {{{true, PIPE_STATE_DOWNLOADING, 1}, {true, PIPE_STATE_DOWNLOADING, 0}}, 0, "one still receives"},
    };
    // A new task for each case keeps the pipes of one case from changing the flag of the next.
    for (const Case& c : cases) {
        run([&] {
            TestTask t;
            ASSERT_EQ(t.init(), SUCCESS);
            int n = 0;
            for (const Pipe& p : c.pipes) {
                std::string name = "BLK" + std::to_string(n++);
                RESOURCE* r = p.server ? new_server(&t.cm, "http://" + name) : new_peer(&t.cm, name);
                DATA_PIPE* pipe = place_pipe(&t.cm, r, p.server ? &t.cm.working_server_pipe_list : &t.cm.working_peer_pipe_list,
                                             p.state);
                pipe_set_err_get_buffer(pipe, p.waits);
            }
            // The returned speed is dropped on purpose: the call is needed because it works out
            // is_all_pipes_blocked on the way.
            cm_get_current_task_speed(&t.cm);
            EXPECT_EQ(t.cm.is_all_pipes_blocked, c.blocked) << c.why;
            t.release();
        });
    }
}

// Once a speed query saw extra speed, the manager is never marked idle.
TEST_F(ConnectQuery, BestExtraSpeedKeepsTheManagerFromIdling) {
    // A low limit keeps the loop short. The manager turns idle only when the count passes the
    // limit, so with 3 it is still busy at tick 3 and idle at tick 4.
    start({"status_idle_ticks=3"});
    run([] {
        // quiet never sees any extra speed and acts as the control: it shows that the same ticks
        // would have made served idle as well.
        TestTask quiet, served;
        ASSERT_EQ(quiet.init(), SUCCESS);
        ASSERT_EQ(served.init(), SUCCESS);
        DATA_PIPE* cdn = downloading(&served.cm, add_cdn_peer(&served.cm, "EXTRA", P2P_FROM_PARTNER_CDN, 3),
                                     &served.cm.cdn_pipe_list, 4096);
        // This query is not just a check. It records 4096 as the best extra speed, and without it
        // served would have nothing to keep it from turning idle.
        EXPECT_EQ(cm_get_cdn_speed(&served.cm), 4096u);
        // With the current speed back at 0, only the remembered maximum can still hold served
        // awake in the loop below.
        fake(cdn)->scripted_speed = 0;
        EXPECT_EQ(cm_get_cdn_speed(&served.cm), 0u);
        EXPECT_EQ(served.cm.max_cdn_speed, 4096u) << "never lowered";
        for (int tick = 1; tick <= 4; ++tick) {
            cm_update_idle_status(&quiet.cm);
            cm_update_idle_status(&served.cm);
            EXPECT_EQ(quiet.cm.is_idle_status, tick > 3 ? 1u : 0u) << "tick " << tick;
        }
        EXPECT_EQ(served.cm.is_idle_status, 0u);
        // The tick count does not grow at all, so served is not merely late in becoming idle.
        EXPECT_EQ(served.cm.idle_ticks, 0u);
        // Index -1 addresses the manager itself, other values a sub manager. For an index that
        // does not exist the reader answers 1, while the setter reports an error.
        EXPECT_EQ(cm_is_idle_status(&quiet.cm, -1), 1);
        EXPECT_EQ(cm_is_idle_status(&quiet.cm, 4), 1) << "no manager for the index answers idle";
        EXPECT_EQ(cm_set_not_idle_status(&quiet.cm, 4), CM_ERR_NO_SUB_MANAGER);
        // Waking the manager clears the flag and the tick count together, so the wait for idleness
        // starts from the beginning.
        EXPECT_EQ(cm_set_not_idle_status(&quiet.cm, -1), SUCCESS);
        EXPECT_EQ(cm_is_idle_status(&quiet.cm, -1), 0);
        EXPECT_EQ(quiet.cm.idle_ticks, 0u);
        for (TestTask* t : {&quiet, &served}) t->release();
    });
}

// Refreshing sums restricted to VIP-hub peers, nimbo sources, assist peers and the origin.
TEST_F(ConnectQuery, ExtraSourceSpeedsAndSnapshots) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(TASK_KIND_BT), SUCCESS);
        CONNECT_MANAGER* sub = t.add_sub(1);
        ASSERT_NE(sub, nullptr);
        // Each CDN-list source opened a connecting pipe at once; scripted here as downloading.
        auto speed_of_new_pipe = [](CONNECT_MANAGER* m, u32 speed) {
            DATA_PIPE* p = pipes_of(&m->cdn_pipe_list).back();
            p->state = PIPE_STATE_DOWNLOADING;
            fake(p)->scripted_speed = speed;
        };
        // The speeds are powers of ten, one for each kind of source, so each digit of a sum tells
        // whether that kind was counted: 1 VIP hub, 10 nimbo peer, 100 nimbo HTTP copy, 1000
        // assist, 10000 the sub manager's copy, 100000 the origin.
        add_cdn_peer(&t.cm, "VIP", P2P_FROM_VIP_HUB, 1);
        speed_of_new_pipe(&t.cm, 1);
        add_cdn_peer(&t.cm, "NIMBOPEER", P2P_FROM_NIMBO, 2);
        speed_of_new_pipe(&t.cm, 10);
        std::string copy = "http://cloud/a";
        cm_add_nimbo_server_resource(&t.cm, -1, copy.data(), static_cast<u32>(copy.size()), nullptr, 0, nullptr, 0, 1);
        speed_of_new_pipe(&t.cm, 100);
        add_cdn_peer(&t.cm, "ASSIST1", P2P_FROM_ASSIST, 3);
        speed_of_new_pipe(&t.cm, 1000);
        add_cdn_peer(&t.cm, "ASSIST2", P2P_FROM_ASSIST, 4);
        // The stale 77 shows whether a refresh rewrites a pipe that is not downloading. If it did
        // not, the assist sum would read 1077.
        pipes_of(&t.cm.cdn_pipe_list).back()->speed = 77;  // still connecting: counts 0
        std::string sub_copy = "http://cloud/sub";
        cm_add_nimbo_server_resource(sub, -1, sub_copy.data(), static_cast<u32>(sub_copy.size()), nullptr, 0, nullptr, 0,
                                     1);
        speed_of_new_pipe(sub, 10000);
        // The adder passes the source back through the last argument, which lets the test put a
        // pipe on exactly this one.
        RESOURCE* origin = nullptr;
        std::string url = "http://origin/a";
        cm_add_origin_server_resource(&t.cm, -1, url.data(), static_cast<u32>(url.size()), nullptr, 0, &origin);
        downloading(&t.cm, origin, &t.cm.working_server_pipe_list, 100000);
        downloading(&t.cm, new_server(&t.cm, "http://mirror/a"), &t.cm.working_server_pipe_list, 3);

        EXPECT_EQ(cm_get_vip_cdn_speed(&t.cm), 1u);
        EXPECT_EQ(cm_get_nimbo_speed(&t.cm), 10u + 100 + 10000) << "nimbo peers and HTTP copies, recursive";
        // The task's one-second refresh keeps both in its record, where the engine API reads them.
        ASSERT_EQ(dt_update_task_info(&t.task), SUCCESS);
        EXPECT_EQ(t.task.high_speed_block.vip_cdn_speed, 1u);
        EXPECT_EQ(t.task.nimbo_summary.speed, 10u + 100 + 10000);
        // The same sources without the sub manager's 10000: this query looks at one manager only.
        EXPECT_EQ(cm_get_current_connect_manager_nimbo_speed(&t.cm), 110u);
        EXPECT_EQ(cm_get_current_connect_manager_assist_peer_speed(&t.cm), 1000u);
        EXPECT_EQ(pipes_of(&t.cm.cdn_pipe_list).back()->speed, 0u);
        EXPECT_EQ(cm_get_cdn_speed(&t.cm), 1u + 10 + 100 + 1000 + 10000);
        EXPECT_EQ(cm_get_origin_resource_speed(&t.cm), 100000u) << "the mirror's pipe is not the origin's";
        // The origin query feeds the same maximum as the CDN query. The earlier CDN sum was 11111,
        // so 100000 can only have come from the origin's pipe.
        EXPECT_EQ(t.cm.max_cdn_speed, 100000u);

        CM_EXTRA_SOURCE_INFO assist = {};
        EXPECT_EQ(cm_get_assist_peer_info(&t.cm, -1, &assist), SUCCESS);
        // Both assist peers are counted, although the pipe of the second is still connecting and
        // adds nothing to the speed in words[4].
        EXPECT_EQ(assist.words[0], 2u);
        EXPECT_EQ(assist.words[4], 1000u);
        EXPECT_EQ(cm_get_assist_peer_info(&t.cm, 6, &assist), CM_ERR_NO_SUB_MANAGER);
        CM_EXTRA_SOURCE_INFO nimbo = {};
        // The index has no sub manager behind it, and the call still succeeds and reports the
        // whole tree. The assist query above refuses an unknown index.
        EXPECT_EQ(cm_get_nimbo_info(&t.cm, 12345, &nimbo), SUCCESS);
        EXPECT_EQ(nimbo.words[0], 1u);
        EXPECT_EQ(nimbo.words[1], 3u) << "nimbo sources of the manager and its sub manager";
        EXPECT_EQ(nimbo.words[4], 10110u);
        // The nimbo peer and the HTTP copy of the top manager. The third source in words[1]
        // belongs to the sub manager.
        EXPECT_EQ(cm_get_current_connect_manager_nimbo_res_num(&t.cm), 2u);
        t.release();
    });
}

// The report array holds at most ten downloading peer pipes, in list order.
TEST_F(ConnectQuery, PeerPipeInfoArray) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        std::vector<u32> downloading_ids;
        for (int i = 0; i < 35; ++i) {
            RESOURCE* r = new_peer(&t.cm, "INFO" + std::to_string(i));
            // In each group of seven, one pipe is choked and one only connected, which leaves 25
            // of 35 downloading. The ten expected in the report are numbers 0, 1, 2, 4, 6, 7, 8,
            // 9, 11 and 13, so skipped pipes must not use up a slot.
            i32 state = i % 7 == 3 ? PIPE_STATE_CHOKED : (i % 7 == 5 ? PIPE_STATE_CONNECTED : PIPE_STATE_DOWNLOADING);
            DATA_PIPE* p = place_pipe(&t.cm, r, &t.cm.working_peer_pipe_list, state);
            if (state == PIPE_STATE_DOWNLOADING) downloading_ids.push_back(fake(p)->id);
        }
        UPLOAD_PIPE_INFO_ARRAY* array = cm_get_peer_pipe_info_array(&t.cm);
        // The result points into the manager and is not a copy, so the caller must not free it or
        // use it after the manager is gone.
        ASSERT_EQ(array, &t.cm.peer_pipe_info);
        EXPECT_EQ(array->count, 10u);
        std::vector<u32> listed;
        for (u32 i = 0; i < array->count; ++i) {
            // The fake pipe's id comes back in the tcp_port field, which is how a report entry is
            // matched to the pipe it describes.
            listed.push_back(array->pipes[i].tcp_port);
            EXPECT_EQ(array->pipes[i].pipe_state, static_cast<u32>(PIPE_STATE_DOWNLOADING));
        }
        EXPECT_EQ(listed, std::vector<u32>(downloading_ids.begin(), downloading_ids.begin() + 10));
        // The buffer is filled with a non-zero pattern first, so zeros afterwards prove that the
        // call itself cleared it.
        memset(t.cm.server_pipe_info, 0xAB, sizeof t.cm.server_pipe_info);
        auto* server_info = static_cast<u8*>(cm_get_server_pipe_info_array(&t.cm));
        EXPECT_EQ(std::vector<u8>(server_info, server_info + CM_SERVER_PIPE_INFO_SIZE),
                  std::vector<u8>(CM_SERVER_PIPE_INFO_SIZE, 0))
            << "cleared, never filled";
        t.release();
    });
}

// Splits the working peer pipes by transport and sums the speeds stored in them. A pipe counts
// here even when it is choked, unlike in the speed refresh, which reads such a pipe as 0.
TEST_F(ConnectQuery, WorkingPeerTypes) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        DATA_PIPE* tcp = place_pipe(&t.cm, new_peer(&t.cm, "TYPETCP"), &t.cm.working_peer_pipe_list, PIPE_STATE_DOWNLOADING);
        DATA_PIPE* udt = place_pipe(&t.cm, new_peer(&t.cm, "TYPEUDT"), &t.cm.working_peer_pipe_list, PIPE_STATE_CHOKED);
        fake(udt)->by_tcp = 0;
        cm_add_bt_resource(&t.cm, ipv4(10, 6, 0, 9), 6881, reinterpret_cast<const u8*>("01234567890123456789"));
        DATA_PIPE* bt = place_pipe(&t.cm, sources_of(&t.cm.idle_peer_res_list).back(), &t.cm.working_peer_pipe_list,
                                   PIPE_STATE_DOWNLOADING);
        cm_add_emule_resource(&t.cm, 0x02000000, 4662, 0, 0);
        DATA_PIPE* emule = place_pipe(&t.cm, sources_of(&t.cm.idle_peer_res_list).back(), &t.cm.working_peer_pipe_list,
                                      PIPE_STATE_DOWNLOADING);
        // The speeds are written into the pipes directly and no refresh runs before the query, so
        // the sums show that it takes stored values as they are.
        tcp->speed = 10, udt->speed = 20, bt->speed = 30, emule->speed = 40;
        u32 tcp_count = 0, udt_count = 0, tcp_speed = 0, udt_speed = 0;
        ASSERT_EQ(cm_get_working_peer_type_info(&t.cm, &tcp_count, &udt_count, &tcp_speed, &udt_speed), SUCCESS);
        EXPECT_EQ(tcp_count, 2u) << "P2P over TCP and BitTorrent";
        // 10 from P2P over TCP plus 30 from BitTorrent. With the eMule pipe's 40 it would be 80.
        EXPECT_EQ(tcp_speed, 40u);
        EXPECT_EQ(udt_count, 1u);
        EXPECT_EQ(udt_speed, 20u) << "as last refreshed, eMule not counted";
        t.release();
    });
}

// A name a using mirror gives is preferred to the origin's; the engine core asks through its table.
TEST_F(ConnectQuery, ExcellentFileName) {
    start();
    kxm_test::FakeClock clock;  // at 0 the origin adder's cycle waits: the origin stays idle
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        char name[64] = "";
        EXPECT_EQ(cm_get_excellent_filename(&t.cm, name, sizeof name), 0) << "no source, no name";
        RESOURCE* origin = nullptr;
        std::string url = "http://origin/file";
        cm_add_origin_server_resource(&t.cm, -1, url.data(), static_cast<u32>(url.size()), nullptr, 0, &origin);
        // The names are given to the fake sources directly. quiet gets none, so that a using
        // source without a name can be tried too.
        fake(origin)->server_name = "origin.zip";
        RESOURCE* quiet = new_server(&t.cm, "http://quiet/x");
        RESOURCE* named = new_server(&t.cm, "http://named/x");
        fake(named)->server_name = "mirror.zip";
        EXPECT_EQ(cm_get_excellent_filename(&t.cm, name, sizeof name), 1);
        EXPECT_STREQ(name, "origin.zip") << "idle mirrors are not asked";
        // quiet is moved first and therefore comes before named in the using list. The search has
        // to pass over it and go on, not stop at the first source.
        cm_move_res(&t.cm.idle_server_res_list, &t.cm.using_server_res_list, quiet);
        cm_move_res(&t.cm.idle_server_res_list, &t.cm.using_server_res_list, named);
        EXPECT_EQ(cm_get_excellent_filename(&t.cm, name, sizeof name), 1);
        EXPECT_STREQ(name, "mirror.zip") << "the first using source with a name";
        // A second, empty buffer, so that the name found in it must have come from the call
        // through the interface table.
        char via_core[64] = "";
        EXPECT_EQ(correct_manager_get_resource_interface()->get_excellent_file_name(
                      reinterpret_cast<P2SP_TASK*>(&t.task), via_core, sizeof via_core),
                  1);
        EXPECT_STREQ(via_core, "mirror.zip");
        t.release();
    });
}

// HAVE goes to BitTorrent pipes that talk to their peer; range updates to downloading ones.
TEST_F(ConnectQuery, BitTorrentNotifications) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(TASK_KIND_BT), SUCCESS);
        // have and updates are the number of calls the pipe should receive after one round of each
        // notification, so a pipe told twice fails as well as one left out. The rows show that the
        // pipe's state decides, not the list it is in.
        struct Case {
            bool working;
            i32 state, upload_state;
            u32 have, updates;
            const char* why;
        } cases[] = {
            {true, PIPE_STATE_DOWNLOADING, 0, 1, 1, "downloading"},
            {true, PIPE_STATE_CONNECTED, 0, 1, 0, "connected"},
            {true, PIPE_STATE_CHOKED, 3, 0, 0, "choked, its upload failed"},
            {true, PIPE_STATE_FAILED, 0, 0, 0, "failed"},
            {false, PIPE_STATE_CONNECTING, 0, 0, 0, "still connecting"},
            {false, PIPE_STATE_DOWNLOADING, 0, 1, 1, "back in the connecting list while downloading"},
        };
        std::vector<u32> ids;
        u8 n = 1;
        for (const Case& c : cases) {
            cm_add_bt_resource(&t.cm, ipv4(10, 5, 0, n++), 6881, reinterpret_cast<const u8*>("01234567890123456789"));
            DATA_PIPE* p = place_pipe(&t.cm, sources_of(&t.cm.idle_peer_res_list).back(),
                                      c.working ? &t.cm.working_peer_pipe_list : &t.cm.connecting_peer_pipe_list, c.state);
            p->upload_state = c.upload_state;
            // The fake world keeps its counters by pipe id, so the ids are stored in case order
            // and looked up after the calls.
            ids.push_back(fake(p)->id);
        }
        // A downloading pipe that would qualify by state but is not BitTorrent, to show that the
        // kind of pipe is checked too.
        DATA_PIPE* p2p = place_pipe(&t.cm, new_peer(&t.cm, "NOTBT"), &t.cm.working_peer_pipe_list, PIPE_STATE_DOWNLOADING);
        cm_notify_have_piece(&t.cm, 17);
        cm_update_pipe_can_download_range(&t.cm);
        FakeWorld& w = FakeWorld::get();
        for (size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(w.have_pieces[ids[i]], cases[i].have) << cases[i].why;
            EXPECT_EQ(w.range_updates[ids[i]], cases[i].updates) << cases[i].why;
        }
        EXPECT_EQ(w.have_pieces[fake(p2p)->id] + w.range_updates[fake(p2p)->id], 0u) << "P2P pipes are not told";
        t.release();
    });
}

// A CDN peer can be found in two ways, by address with port or by peer id. The helper places this
// one at 10.x.0.42 port 80, where x is the value of its origin constant, and the same address with
// port 81 must not match.
TEST_F(ConnectQuery, CdnPeerPresenceByAddressAndDevice) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        add_cdn_peer(&t.cm, "DEVICE42", P2P_FROM_PARTNER_CDN, 42);
        EXPECT_EQ(cm_is_cdn_peer_res_exist(&t.cm, ipv4(10, P2P_FROM_PARTNER_CDN, 0, 42), 80), 1);
        EXPECT_EQ(cm_is_cdn_peer_res_exist(&t.cm, ipv4(10, P2P_FROM_PARTNER_CDN, 0, 42), 81), 0);
        // The id asked for ends differently from the stored one and still matches, so only its
        // leading device part is compared. A changed device part, as in the next check, finds
        // nothing.
        EXPECT_EQ(cm_is_cdn_peer_res_exist_by_peerid(&t.cm, peer_id("DEVICE42", "ZZZZ").c_str()), 1)
            << "the device part of the id";
        EXPECT_EQ(cm_is_cdn_peer_res_exist_by_peerid(&t.cm, peer_id("DEVICE43").c_str()), 0);
        t.release();
    });
}

}  // namespace
