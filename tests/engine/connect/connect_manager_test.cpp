// test-labels: unit concurrency
// The connect-manager module through the engine's real start-up, the kinds of manager with their
// interfaces, registration and release, sub managers, the modes and switches, the demand questions,
// and the one-second tick that runs every manager's cycle.
#include "engine/connect/connect_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "engine/connect/connect_manager_cycle.h"
#include "engine/connect/connect_manager_setting.h"
#include "engine/connect/http_errors.h"
#include "engine/connect/pipe_interface.h"
#include "engine/data/correct_manager.h"
#include "tests/engine/connect/connect_manager_env.h"
#include "tests/support/engine_env.h"

namespace {

using namespace kxm_test;

class ConnectManagerModule : public kxm_test::EngineTest {};

TEST_F(ConnectManagerModule, StartAndStopWithTheEngine) {
    PIPE_FUNCTION_TABLE* common = pft_get_common_pipe_function_table();
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    int ret = kxm_test::on_engine([&] {
        EXPECT_EQ(common->change_range, common_pipe_change_range_handler);
        EXPECT_EQ(common->get_dispatcher_range, common_pipe_get_dispatcher_range_handler);
        EXPECT_EQ(common->set_dispatcher_range, common_pipe_set_dispatcher_range_handler);
        EXPECT_EQ(cm_max_pipe_num(), 15u) << "settings loaded";
        EXPECT_NE(correct_manager_get_resource_interface()->get_type, nullptr) << "the core reaches the sources";
        EXPECT_NE(correct_manager_get_resource_interface()->get_excellent_file_name, nullptr)
            << "and the best name of a task's sources";
        EXPECT_EQ(gcm_get_mak_pipe_num(), 64u) << "the global registry is up";
        return 0;
    });
    EXPECT_EQ(ret, 0);
    ASSERT_EQ(kx_uninit(), SUCCESS);
    EXPECT_EQ(common->change_range, nullptr);
    EXPECT_EQ(common->get_dispatcher_range, nullptr);
    EXPECT_EQ(cm_max_pipe_num(), 0u);
    EXPECT_EQ(correct_manager_get_resource_interface()->get_type, nullptr);
    EXPECT_EQ(gcm_get_mak_pipe_num(), 0u);
}

class ConnectManagerLife : public kxm_test::ConnectManagerTest {};

int add_peer(CONNECT_MANAGER* cm, const std::string& id, u8 from = P2P_FROM_PHUB, u32 ip = ipv4(10, 0, 0, 1)) {
    static const u8 gcid[20] = {1};
    return cm_add_active_peer_resource(cm, -1, id.c_str(), gcid, 100, 0, ip, 3000, 4000, 1, from, 1);
}

// Marks each manager with a bit in its pipe count; the registry's pipe total then tells which of
// them are registered.
u32 registered_marks(const std::vector<CONNECT_MANAGER*>& managers) {
    u32 bit = 1;
    for (CONNECT_MANAGER* m : managers) {
        m->pipe_num = bit;
        bit <<= 1;
    }
    u32 total = gcm_get_pipe_num();
    for (CONNECT_MANAGER* m : managers) m->pipe_num = 0;
    return total;
}

BT_RANGE_SWITCH* const kTorrentSwitch = reinterpret_cast<BT_RANGE_SWITCH*>(0x5000);
BT_RANGE_SWITCH* range_switch_of(void*) { return kTorrentSwitch; }

// Each kind's pipe interface and whether it joins the registry.
TEST_F(ConnectManagerLife, KindsTheirInterfacesAndRegistration) {
    start();
    PIPE_OWNER_OPS bt_owner = {};
    bt_owner.get_range_switch = range_switch_of;
    ASSERT_EQ(pi_register_owner_ops(PIPE_INTERFACE_BT, &bt_owner), SUCCESS);
    run([] {
        int owner = 0;
        PIPE_FUNCTION_TABLE emule_table = {};
        CONNECT_MANAGER p2sp = {}, bt = {}, magnet = {}, emule = {};
        ASSERT_EQ(cm_init_connect_manager(&p2sp, &owner, kxm_test::abandon_always), SUCCESS);
        ASSERT_EQ(cm_init_bt_connect_manager(&bt, &owner, kxm_test::abandon_always), SUCCESS);
        ASSERT_EQ(cm_create_sub_connect_manager(&bt, 4), SUCCESS);
        ASSERT_EQ(cm_init_bt_magnet_connect_manager(&magnet, &owner), SUCCESS);
        ASSERT_EQ(cm_init_emule_connect_manager(&emule, &owner, kxm_test::abandon_always, &emule_table), SUCCESS);
        CONNECT_MANAGER *speedup = nullptr, *emule_sub = nullptr;
        ASSERT_EQ(cm_get_sub_connect_manager(&bt, 4, &speedup), SUCCESS);
        ASSERT_EQ(cm_get_sub_connect_manager(&emule, 0, &emule_sub), SUCCESS);

        struct Case {
            CONNECT_MANAGER* manager;
            i32 type, file_index;
            BT_RANGE_SWITCH* range_switch;
            PIPE_FUNCTION_TABLE* table;
            const char* why;
        } cases[] = {
            {&p2sp, PIPE_INTERFACE_COMMON, -1, nullptr, pft_get_common_pipe_function_table(), "P2SP task"},
            {&bt, PIPE_INTERFACE_BT, -1, kTorrentSwitch, pft_get_bt_pipe_function_table(), "BitTorrent task"},
            {speedup, PIPE_INTERFACE_SPEEDUP, 4, kTorrentSwitch, pft_get_speedup_pipe_function_table(),
             "accelerated sub-file: the parent owner's sub-file table"},
            {&magnet, PIPE_INTERFACE_BT_MAGNET, -1, nullptr, nullptr, "magnet task: no table"},
            {&emule, PIPE_INTERFACE_EMULE, -1, nullptr, &emule_table, "eMule task"},
            {emule_sub, PIPE_INTERFACE_EMULE_SUB, 0, nullptr, &emule_table, "eMule sub manager"},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(c.manager->pipe_interface.interface_type, c.type) << c.why;
            EXPECT_EQ(c.manager->pipe_interface.file_index, c.file_index) << c.why;
            EXPECT_EQ(c.manager->pipe_interface.range_switch, c.range_switch) << c.why;
            EXPECT_EQ(c.manager->pipe_interface.function_table, c.table) << c.why;
            EXPECT_EQ(c.manager->owner, &owner) << c.why;
            EXPECT_EQ(c.manager->need_more_server_res + c.manager->need_more_peer_res + c.manager->cdn_mode +
                          c.manager->high_speed_channel,
                      4u)
                << c.why;
        }
        EXPECT_EQ(magnet.can_abandon, nullptr);
        // p2sp, bt, speedup, emule, emule_sub; not the magnet manager.
        EXPECT_EQ(registered_marks({&p2sp, &bt, speedup, &magnet, &emule, emule_sub}), 0x01u | 0x02 | 0x04 | 0x10 | 0x20);

        EXPECT_EQ(cm_uninit_connect_manager(&p2sp), SUCCESS);
        EXPECT_EQ(cm_uninit_bt_connect_manager(&bt), SUCCESS);
        EXPECT_EQ(cm_uninit_bt_magnet_connect_manager(&magnet), SUCCESS);
        EXPECT_EQ(cm_uninit_emule_connect_manager(&emule), SUCCESS);
        EXPECT_EQ(gcm_get_pipe_num(), 0u);
        EXPECT_EQ(registered_marks({&p2sp, &bt, &emule}), 0u) << "released managers leave the registry";
    });
    pi_register_owner_ops(PIPE_INTERFACE_BT, nullptr);
}

// Sub managers are kept by file index, walked in ascending order and released with their parent,
// sources and pipes included.
TEST_F(ConnectManagerLife, SubManagersLiveAndDieWithTheirParent) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(TASK_KIND_BT), SUCCESS);
        for (i32 index : {7, 2, 5}) ASSERT_EQ(cm_create_sub_connect_manager(&t.cm, index), SUCCESS);
        EXPECT_EQ(cm_create_sub_connect_manager(&t.cm, 5), ERR_ELEMENT_EXISTS);
        CONNECT_MANAGER* sub = nullptr;
        ASSERT_EQ(cm_get_sub_connect_manager(&t.cm, 2, &sub), SUCCESS);
        EXPECT_EQ(sub->task, &t.task) << "sub managers share the task";
        EXPECT_EQ(sub->can_abandon, t.cm.can_abandon);
        EXPECT_EQ(cm_get_sub_connect_manager(&t.cm, 3, &sub), CM_ERR_NO_SUB_MANAGER);
        EXPECT_EQ(sub, nullptr);
        EXPECT_EQ(cm_delete_sub_connect_manager(&t.cm, 3), CM_ERR_NO_SUB_MANAGER);

        LIST indexes;
        list_init(&indexes);
        ASSERT_EQ(cm_get_bt_acc_file_idx_list(&t.cm, &indexes), SUCCESS);
        std::vector<i32> order;
        for (LIST_NODE* n = indexes.next; n != &indexes; n = n->next)
            order.push_back(static_cast<i32>(reinterpret_cast<intptr_t>(n->element)));
        list_clear(&indexes);
        EXPECT_EQ(order, (std::vector<i32>{2, 5, 7}));

        CONNECT_MANAGER *five = nullptr, *seven = nullptr;
        cm_get_sub_connect_manager(&t.cm, 5, &five);
        cm_get_sub_connect_manager(&t.cm, 7, &seven);
        ASSERT_EQ(add_mirror(five, "http://five/a"), SUCCESS);
        ASSERT_EQ(add_mirror(seven, "http://seven/a"), SUCCESS);
        place_pipe(seven, sources_of(&seven->idle_server_res_list)[0], &seven->working_server_pipe_list,
                   PIPE_STATE_DOWNLOADING);
        EXPECT_EQ(cm_get_global_res_num(), 2u);
        EXPECT_EQ(cm_delete_sub_connect_manager(&t.cm, 5), SUCCESS);
        EXPECT_EQ(cm_get_global_res_num(), 1u) << "a deleted sub manager's sources are destroyed";
        EXPECT_EQ(cm_get_sub_connect_manager(&t.cm, 5, &five), CM_ERR_NO_SUB_MANAGER);
        EXPECT_EQ(t.release(), SUCCESS);
        EXPECT_EQ(cm_get_global_res_num(), 0u);
        EXPECT_EQ(FakeWorld::get().live_pipes, 0u) << "the sub manager's pipe went with it";
    });
}

// Release order: pipes first (server, then peer, then CDN), then the sources.
TEST_F(ConnectManagerLife, ReleaseClosesPipesBeforeDestroyingSources) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        ASSERT_EQ(add_mirror(&t.cm, "http://s/a"), SUCCESS);
        ASSERT_EQ(add_peer(&t.cm, peer_id("P")), SUCCESS);
        ASSERT_EQ(add_peer(&t.cm, peer_id("CDNPEER"), P2P_FROM_PARTNER_CDN, ipv4(10, 0, 0, 7)), SUCCESS);
        RESOURCE* server = sources_of(&t.cm.idle_server_res_list)[0];
        RESOURCE* peer = sources_of(&t.cm.idle_peer_res_list)[0];
        u32 cdn = fake(pipes_of(&t.cm.cdn_pipe_list)[0])->id;
        u32 connecting_peer = fake(place_pipe(&t.cm, peer, &t.cm.connecting_peer_pipe_list, PIPE_STATE_CONNECTING))->id;
        u32 working_server = fake(place_pipe(&t.cm, server, &t.cm.working_server_pipe_list, PIPE_STATE_DOWNLOADING))->id;
        u32 connecting_server =
            fake(place_pipe(&t.cm, server, &t.cm.connecting_server_pipe_list, PIPE_STATE_CONNECTING))->id;
        EXPECT_EQ(t.release(), SUCCESS);
        EXPECT_EQ(FakeWorld::get().closed, (std::vector<u32>{working_server, connecting_server, connecting_peer, cdn}));
        EXPECT_EQ(FakeWorld::get().live_sources, 0u);
        EXPECT_EQ(cm_get_global_res_num(), 0u);
    });
}

// The eMule sub manager is released and freed with the task's manager.
TEST_F(ConnectManagerLife, EmuleManagerReleasesItsSubManager) {
    start();
    run([] {
        int owner = 0;
        CONNECT_MANAGER emule = {};
        ASSERT_EQ(cm_init_emule_connect_manager(&emule, &owner, kxm_test::abandon_always, nullptr), SUCCESS);
        CONNECT_MANAGER* sub = nullptr;
        ASSERT_EQ(cm_get_sub_connect_manager(&emule, 0, &sub), SUCCESS);
        ASSERT_EQ(add_mirror(sub, "http://ed2k-mirror/a"), SUCCESS);
        ASSERT_EQ(cm_add_emule_resource(&emule, 0x02000000, 4662, 0, 0), SUCCESS);
        EXPECT_EQ(cm_get_global_res_num(), 2u);
        EXPECT_EQ(cm_uninit_emule_connect_manager(&emule), SUCCESS);
        EXPECT_EQ(cm_get_global_res_num(), 0u);
        EXPECT_EQ(map_size(&emule.sub_connect_manager_map), 0u);
    });
}

// A sub manager whose release fails is still freed: once out of its parent's map nothing could
// free it later (ASan tells a leak).
TEST_F(ConnectManagerLife, SubManagerFreedWhenItsReleaseFails) {
    start();
    run([] {
        FakeWorld::get().failing_destroy = "http://failing/a";
        int owner = 0;
        CONNECT_MANAGER emule = {};
        ASSERT_EQ(cm_init_emule_connect_manager(&emule, &owner, kxm_test::abandon_always, nullptr), SUCCESS);
        CONNECT_MANAGER* sub = nullptr;
        cm_get_sub_connect_manager(&emule, 0, &sub);
        ASSERT_EQ(add_mirror(sub, "http://failing/a"), SUCCESS);
        ASSERT_EQ(add_mirror(&emule, "http://fine/a"), SUCCESS);
        EXPECT_EQ(cm_uninit_emule_connect_manager(&emule), 7777);
        EXPECT_EQ(map_size(&emule.sub_connect_manager_map), 0u);
        EXPECT_EQ(cm_uninit_struct(&emule), SUCCESS) << "the manager itself can still be released";
        gcm_unregister_connect_manager(&emule);

        TestTask t;
        ASSERT_EQ(t.init(TASK_KIND_BT), SUCCESS);
        ASSERT_EQ(add_mirror(t.add_sub(1), "http://failing/a"), SUCCESS);
        ASSERT_EQ(add_mirror(t.add_sub(2), "http://fine/b"), SUCCESS);
        EXPECT_EQ(t.release(), 7777);
        EXPECT_EQ(map_size(&t.cm.sub_connect_manager_map), 0u) << "every sub manager freed";
        EXPECT_EQ(cm_uninit_struct(&t.cm), SUCCESS);
        gcm_unregister_connect_manager(&t.cm);
        FakeWorld::get().failing_destroy.clear();
    });
}

// A pipe whose close answers an error (an HTTP pipe already closing its connection answers 9227
// and frees itself all the same) or a source whose kind reports one stops nothing: the release
// closes every pipe, destroys every source, also of the sub managers, takes the managers out of
// the registry (the task frees them next) and reports the first error.
TEST_F(ConnectManagerLife, ReleaseGoesOnPastErrors) {
    start();
    run([] {
        std::vector<unsigned char> storage(sizeof(TestTask));
        auto* t = new (storage.data()) TestTask();
        ASSERT_EQ(t->init(TASK_KIND_BT), SUCCESS);
        RESOURCE* server = in_use(&t->cm, new_server(&t->cm, "http://a/f"));
        place_pipe(&t->cm, server, &t->cm.working_server_pipe_list, PIPE_STATE_DOWNLOADING);
        place_pipe(&t->cm, server, &t->cm.connecting_server_pipe_list, PIPE_STATE_CONNECTING);
        RESOURCE* peer = in_use(&t->cm, new_peer(&t->cm, "PEERA"));
        place_pipe(&t->cm, peer, &t->cm.working_peer_pipe_list, PIPE_STATE_DOWNLOADING);
        place_pipe(&t->cm, peer, &t->cm.connecting_peer_pipe_list, PIPE_STATE_CONNECTING);
        add_cdn_peer(&t->cm, "CDNPEER", P2P_FROM_PARTNER_CDN, 1);
        ASSERT_EQ(t->cm.cdn_pipe_list.size, 1u);
        ASSERT_NE(new_server(&t->cm, "http://idle/f"), nullptr);
        ASSERT_NE(new_peer(&t->cm, "PEERB"), nullptr);
        CONNECT_MANAGER* sub = t->add_sub(3);
        ASSERT_NE(sub, nullptr);
        RESOURCE* failing = in_use(sub, new_server(sub, "http://failing/f"));
        place_pipe(sub, failing, &sub->working_server_pipe_list, PIPE_STATE_DOWNLOADING);
        ASSERT_NE(new_server(sub, "http://sub/g"), nullptr);
        ASSERT_GT(FakeWorld::get().live_pipes, 5u);

        FakeWorld::get().close_result = HTTP_ERR_CANNOT_OPEN;
        FakeWorld::get().failing_destroy = "http://failing/f";
        EXPECT_EQ(t->release(), HTTP_ERR_CANNOT_OPEN) << "the first error met";
        EXPECT_EQ(FakeWorld::get().live_pipes, 0u) << "every pipe closed";
        EXPECT_EQ(FakeWorld::get().live_sources, 0u) << "every source destroyed";
        EXPECT_EQ(map_size(&t->cm.sub_connect_manager_map), 0u);
        FakeWorld::get().close_result = SUCCESS;
        FakeWorld::get().failing_destroy.clear();

        // The task's record goes; a registry still holding it would read the scribbles.
        t->~TestTask();
        memset(storage.data(), 0xA5, storage.size());
        EXPECT_EQ(cm_get_global_pipe_num(), 0u) << "no manager of the task is registered";
    });
}

TEST_F(ConnectManagerLife, OriginModeFollowsTheSourceUseWord) {
    start();
    static int origin_only = 0;
    CM_P2SP_TASK_OPS ops = {};
    ops.only_use_origin = [](void*) { return origin_only; };
    cm_set_p2sp_task_ops(&ops);
    struct Case {
        u32 kind, word;
        int origin_only;
        u32 on;
        u32 expected;
        const char* why;
    };
    const Case cases[] = {
        {TASK_KIND_P2SP, 3, 0, 1, 0, "on: the word becomes 0"},
        {TASK_KIND_P2SP, 0, 0, 0, 1, "off sets bit 0"},
        {TASK_KIND_P2SP, 2, 0, 0, 3, "off keeps the assist bit"},
        {TASK_KIND_P2SP, 1, 1, 1, 1, "an origin-only data manager keeps the word"},
        {TASK_KIND_BT, 1, 1, 1, 0, "the origin-only test is a P2SP one"},
    };
    for (const Case& c : cases) {
        run([&] {
            origin_only = c.origin_only;
            TestTask t;
            ASSERT_EQ(t.init(c.kind, c.word), SUCCESS);
            EXPECT_EQ(cm_set_origin_mode(&t.cm, c.on), SUCCESS);
            EXPECT_EQ(t.task.source_use, c.expected) << c.why;
            EXPECT_EQ(cm_get_origin_mode(&t.cm), c.expected == 0 ? 1 : 0) << c.why;
            t.release();
        });
    }
    run([] {
        CONNECT_MANAGER lone = {};
        int owner = 0;
        ASSERT_EQ(cm_init_connect_manager(&lone, &owner, nullptr), SUCCESS);
        EXPECT_EQ(cm_set_origin_mode(&lone, 1), SUCCESS);
        EXPECT_EQ(cm_is_origin_mode(&lone), 0) << "no task: never origin mode";
        EXPECT_EQ(cm_is_use_multires(&lone), 1);
        EXPECT_EQ(cm_is_use_pcres(&lone), 1);
        cm_uninit_connect_manager(&lone);
    });
    cm_set_p2sp_task_ops(nullptr);
}

// Origin download mode hands every source but the chosen server to the discard lists; pipes stay
// open until the purge.
TEST_F(ConnectManagerLife, OriginDownloadModeDiscardsAllButOneServer) {
    start();
    kxm_test::FakeClock clock;  // at 0 the origin adder's cycle waits: no source moves by itself
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(TASK_KIND_P2SP, CM_SOURCE_USE_MULTIRES | CM_SOURCE_USE_PCRES), SUCCESS);
        RESOURCE* origin = nullptr;
        std::string url = "http://origin/a";
        ASSERT_EQ(cm_add_origin_server_resource(&t.cm, -1, url.data(), static_cast<u32>(url.size()), nullptr, 0, &origin),
                  SUCCESS);
        for (const char* m : {"http://m1/a", "http://m2/a", "http://m3/a"}) ASSERT_EQ(add_mirror(&t.cm, m), SUCCESS);
        for (const char* p : {"PEER1", "PEER2"}) ASSERT_EQ(add_peer(&t.cm, peer_id(p)), SUCCESS);
        std::vector<RESOURCE*> servers = sources_of(&t.cm.idle_server_res_list);
        cm_move_res(&t.cm.idle_server_res_list, &t.cm.using_server_res_list, origin);
        cm_move_res(&t.cm.idle_server_res_list, &t.cm.using_server_res_list, servers[1]);
        place_pipe(&t.cm, servers[1], &t.cm.working_server_pipe_list, PIPE_STATE_DOWNLOADING);
        cm_move_res(&t.cm.idle_server_res_list, &t.cm.retry_server_res_list, servers[2]);
        cm_move_res(&t.cm.idle_peer_res_list, &t.cm.candidate_peer_res_list, sources_of(&t.cm.idle_peer_res_list)[0]);

        EXPECT_EQ(cm_set_origin_download_mode(&t.cm, nullptr), SUCCESS);
        EXPECT_EQ(t.task.source_use, 3u) << "no resource: nothing";
        EXPECT_EQ(cm_set_origin_download_mode(&t.cm, origin), SUCCESS);
        EXPECT_EQ(t.task.source_use, 0u);
        EXPECT_EQ(sources_of(&t.cm.using_server_res_list), std::vector<RESOURCE*>{origin});
        EXPECT_EQ(sources_of(&t.cm.discard_server_res_list),
                  (std::vector<RESOURCE*>{servers[3], servers[1], servers[2]}))
            << "idle, then using, then retry";
        EXPECT_EQ(t.cm.discard_peer_res_list.size, 2u);
        EXPECT_EQ(t.cm.idle_peer_res_list.size + t.cm.candidate_peer_res_list.size, 0u);
        EXPECT_EQ(t.cm.working_server_pipe_list.size, 1u) << "the purge closes the pipe, not this";
        t.release();
    });
}

// Switching CDN mode off closes only the pipes of CDN-manager peers; on opens pipes again.
TEST_F(ConnectManagerLife, CdnModeOffClosesOnlyCdnManagerPipes) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        struct Source {
            const char* id;
            u8 from;
        } sources[] = {{"CDN", P2P_FROM_CDN}, {"PARTNER", P2P_FROM_PARTNER_CDN}, {"VIP", P2P_FROM_VIP_HUB},
                       {"NIMBO", P2P_FROM_NIMBO}, {"ASSIST", P2P_FROM_ASSIST}};
        u8 last = 1;
        for (const Source& s : sources)
            ASSERT_EQ(cm_add_cdn_peer_resource(&t.cm, -1, peer_id(s.id).c_str(), nullptr, 100, 0, ipv4(10, 9, 0, last++),
                                               80, 0, 1, s.from),
                      SUCCESS);
        ASSERT_EQ(t.cm.cdn_pipe_list.size, 5u);
        EXPECT_EQ(cm_set_cdn_mode(&t.cm, -1, 1), SUCCESS) << "unchanged";
        EXPECT_EQ(cm_set_cdn_mode(&t.cm, 3, 0), CM_ERR_NO_SUB_MANAGER);
        EXPECT_EQ(cm_set_cdn_mode(&t.cm, -1, 0), SUCCESS);
        std::vector<u32> froms;
        for (DATA_PIPE* p : pipes_of(&t.cm.cdn_pipe_list)) froms.push_back(fake(p->resource)->from);
        EXPECT_EQ(froms, (std::vector<u32>{P2P_FROM_PARTNER_CDN, P2P_FROM_VIP_HUB, P2P_FROM_NIMBO, P2P_FROM_ASSIST}));
        EXPECT_EQ(cm_set_cdn_mode(&t.cm, -1, 1), SUCCESS);
        EXPECT_EQ(t.cm.cdn_pipe_list.size, 5u) << "the CDN peer without pipe gets one again";
        t.release();
    });
}

TEST_F(ConnectManagerLife, HighSpeedChannelFlagBelowAnIndex) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(TASK_KIND_BT), SUCCESS);
        for (i32 i : {1, 2}) ASSERT_EQ(cm_create_sub_connect_manager(&t.cm, i), SUCCESS);
        EXPECT_EQ(cm_check_high_speed_channel_flag(&t.cm, 1), 1) << "on from creation";
        EXPECT_EQ(cm_disable_high_speed_channel(&t.cm), SUCCESS);
        EXPECT_EQ(cm_check_high_speed_channel_flag(&t.cm, -1) + cm_check_high_speed_channel_flag(&t.cm, 1) +
                      cm_check_high_speed_channel_flag(&t.cm, 2),
                  0);
        EXPECT_EQ(cm_enable_high_speed_channel(&t.cm, 2, 1), SUCCESS);
        EXPECT_EQ(cm_check_high_speed_channel_flag(&t.cm, -1), 1);
        EXPECT_EQ(cm_check_high_speed_channel_flag(&t.cm, 2), 1);
        EXPECT_EQ(cm_check_high_speed_channel_flag(&t.cm, 1), 0) << "only the named sub manager";
        EXPECT_EQ(cm_check_high_speed_channel_flag(&t.cm, 9), 0);
        EXPECT_EQ(cm_enable_high_speed_channel(&t.cm, 9, 1), CM_ERR_NO_SUB_MANAGER);
        t.release();
    });
}

// With the global strategy on (the default) pausing is refused.
TEST_F(ConnectManagerLife, PauseRefusedUnderTheGlobalStrategy) {
    start();
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        ASSERT_EQ(add_mirror(&t.cm, "http://s/a"), SUCCESS);
        RESOURCE* r = sources_of(&t.cm.idle_server_res_list)[0];
        cm_move_res(&t.cm.idle_server_res_list, &t.cm.using_server_res_list, r);
        place_pipe(&t.cm, r, &t.cm.working_server_pipe_list, PIPE_STATE_DOWNLOADING);
        EXPECT_EQ(cm_pause_pipes(&t.cm), -1);
        EXPECT_EQ(cm_is_pause_pipes(&t.cm), 0);
        EXPECT_EQ(t.cm.working_server_pipe_list.size, 1u);
        t.release();
    });
}

// Pause closes the pipes of the manager and its sub managers and puts using sources back; no cycle
// runs until resume, which lets the sub managers run theirs again too.
TEST_F(ConnectManagerLife, PauseAndResumeOverSubManagers) {
    start({"is_use_global_strategy=0"});
    kxm_test::FakeClock clock;
    run([&] {
        TestTask t;
        ASSERT_EQ(t.init(TASK_KIND_BT), SUCCESS);
        CONNECT_MANAGER* sub = t.add_sub(1);
        ASSERT_NE(sub, nullptr);
        for (CONNECT_MANAGER* m : {&t.cm, sub}) {
            ASSERT_EQ(add_mirror(m, m == sub ? "http://sub/a" : "http://top/a"), SUCCESS);
            ASSERT_EQ(add_peer(m, peer_id(m == sub ? "SUBPEER" : "TOPPEER")), SUCCESS);
            RESOURCE* server = sources_of(&m->idle_server_res_list)[0];
            RESOURCE* peer = sources_of(&m->idle_peer_res_list)[0];
            cm_move_res(&m->idle_server_res_list, &m->using_server_res_list, server);
            cm_move_res(&m->idle_peer_res_list, &m->using_peer_res_list, peer);
            place_pipe(m, server, &m->connecting_server_pipe_list, PIPE_STATE_CONNECTING);
            place_pipe(m, peer, &m->working_peer_pipe_list, PIPE_STATE_DOWNLOADING);
        }
        ASSERT_EQ(cm_pause_pipes(&t.cm), SUCCESS);
        for (CONNECT_MANAGER* m : {&t.cm, sub}) {
            EXPECT_EQ(cm_is_pause_pipes(m), 1);
            EXPECT_EQ(m->pipe_num, 0u);
            EXPECT_EQ(m->using_server_res_list.size + m->using_peer_res_list.size, 0u);
            EXPECT_EQ(m->candidate_server_res_list.size, 1u);
            EXPECT_EQ(m->candidate_peer_res_list.size, 1u);
            EXPECT_EQ(sources_of(&m->candidate_server_res_list)[0]->connecting_pipe_num, 0u);
            m->last_cycle_time = 0;
        }
        EXPECT_EQ(FakeWorld::get().live_pipes, 0u);
        clock.advance(5000);
        EXPECT_EQ(cm_create_pipes(&t.cm), SUCCESS);
        EXPECT_EQ(t.cm.last_cycle_time + sub->last_cycle_time, 0u) << "paused managers run no cycle";

        ASSERT_EQ(cm_resume_pipes(&t.cm), SUCCESS);
        EXPECT_EQ(cm_is_pause_pipes(&t.cm) + cm_is_pause_pipes(sub), 0);
        EXPECT_EQ(t.cm.last_cycle_time, 5000u) << "resume runs the cycle";
        EXPECT_EQ(sub->last_cycle_time, 5000u) << "on the sub managers too";
        t.release();
    });
}

// The hub schedules ask before a query; the answers for every kind of source.
TEST_F(ConnectManagerLife, DemandQuestions) {
    start();
    struct Case {
        u32 source_use;
        u32 assist_state;
        i32 file_index;
        bool fast;
        int server, peer, cdn;
        const char* why;
    };
    const Case cases[] = {
        {CM_SOURCE_USE_MULTIRES, 0, -1, false, 1, 1, 1, "an ordinary task wants everything"},
        {CM_SOURCE_USE_MULTIRES, 1, -1, false, 0, 0, 0, "assist-only mode wants nothing"},
        {0, 0, -1, false, 0, 0, 1, "origin mode wants no servers or peers, but CDN sources"},
        {0, 0, 1, false, 0, 0, 1, "origin mode of the top-level manager decides for its sub managers"},
        {CM_SOURCE_USE_MULTIRES, 0, 1, false, 1, 1, 1, "a sub manager"},
        {CM_SOURCE_USE_MULTIRES, 0, 9, false, 0, 0, CM_ERR_NO_SUB_MANAGER, "no manager for the index"},
        {CM_SOURCE_USE_MULTIRES, 0, -1, true, 0, 0, 1, "a fast manager wants no more"},
    };
    for (const Case& c : cases) {
        run([&] {
            TestTask t;
            ASSERT_EQ(t.init(TASK_KIND_BT, c.source_use), SUCCESS);
            ASSERT_EQ(cm_create_sub_connect_manager(&t.cm, 1), SUCCESS);
            t.task.assist.state = c.assist_state;
            t.cm.is_fast_speed = c.fast ? 1 : 0;
            EXPECT_EQ(cm_is_need_more_server_res(&t.cm, c.file_index), c.server) << c.why;
            EXPECT_EQ(cm_is_need_more_peer_res(&t.cm, c.file_index), c.peer) << c.why;
            EXPECT_EQ(cm_is_need_more_cdn_res(&t.cm, c.file_index), c.cdn) << c.why;
            t.release();
        });
    }
    run([] {
        TestTask t;
        ASSERT_EQ(t.init(), SUCCESS);
        t.cm.need_more_server_res = 0;
        EXPECT_EQ(cm_is_need_more_server_res(&t.cm, -1), 0) << "the cycle's flag";
        EXPECT_EQ(cm_is_need_more_peer_res(&t.cm, -1), 1);
        for (u8 i = 0; i < 6; ++i)
            cm_add_cdn_peer_resource(&t.cm, -1, peer_id("C" + std::to_string(i)).c_str(), nullptr, 100, 0,
                                     ipv4(10, 8, 0, i), 80, 0, 1, static_cast<u8>(i % 2 ? P2P_FROM_CDN : P2P_FROM_NIMBO));
        EXPECT_EQ(cm_is_need_more_cdn_res(&t.cm, -1), 0) << "six CDN-list sources of any origin";
        t.release();
    });
}

// The task manager's one-second tick runs the cycle of every registered manager.
TEST_F(ConnectManagerLife, OneSecondTickRunsEveryManagersCycle) {
    start();
    u32 id = 0;
    ASSERT_EQ(kxm_test::create_test_task(&id), SUCCESS);
    ASSERT_EQ(kxm_test::task_call(tm_start_task, id), SUCCESS);
    TestTask t;
    CONNECT_MANAGER* sub = nullptr;
    // Cycles long past, whatever the clock reads now.
    const u32 long_ago = 0x80000000u;
    run([&] {
        ASSERT_EQ(t.init(TASK_KIND_BT), SUCCESS);
        sub = t.add_sub(3);
        ASSERT_NE(sub, nullptr);
        t.cm.last_cycle_time = sub->last_cycle_time = long_ago;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    run([&] {
        EXPECT_NE(t.cm.last_cycle_time, long_ago);
        EXPECT_NE(sub->last_cycle_time, long_ago);
        t.release();
    });
}

}  // namespace
