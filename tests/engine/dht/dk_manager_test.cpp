// test-labels: unit
// The Kademlia engine's instances in the engine's own start-up: the first search makes an instance
// whose socket hears peers, registrations that clash, unregistering, the idle rule, the re-run of a
// finished search, KAD without its protocol, the settings with their defaults and the node-file
// paths.
#include "engine/dht/dk_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "dht_engine_env.h"

namespace {

using namespace kxm_test;

// Follows instances through their life: made by a first registration, kept while a search exists,
// removed after enough idle ticks or at a stop. The tests register searches under the addresses of
// g_owners, move the test clock tick by tick, and judge the result by the init, uninit and destroy
// counts that the test protocol keeps in ProtocolRecord. Managers, tasks and tables belong to the
// engine thread, so they are read through on_engine and its helpers. The counts add up over a
// test, so the expected values depend on the order of the steps.
class DkInstances : public DhtEngineTest {};

TEST_F(DkInstances, FirstSearchMakesTheInstanceAndItsSocketHearsPeers) {
    start_node();
    EXPECT_FALSE(exists(DK_INSTANCE_DHT));
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    ASSERT_TRUE(exists(DK_INSTANCE_DHT));
    EXPECT_EQ(on_engine_value<u32>([] { return sh_get_bound_port(sh_ptr(DK_INSTANCE_DHT)); }), dht_port_);
    // No tick has run yet, so the search was initialised within the registration itself.
    EXPECT_EQ(ProtocolRecord::get().inits[DK_INSTANCE_DHT].load(), 1u) << "started at once";

    UdpPeer peer;
    // The text begins with neither PONG nor NODES, so the test packet handler records it and does
    // nothing else.
    ASSERT_TRUE(peer.send_to(dht_port_, "hello node"));
    ASSERT_TRUE(eventually([] { return !ProtocolRecord::get().packets_of(DK_INSTANCE_DHT).empty(); }));
    const UdpDatagram got = ProtocolRecord::get().packets_of(DK_INSTANCE_DHT)[0];
    EXPECT_EQ(got.bytes, "hello node");
    EXPECT_EQ(got.from_port, peer.port()) << "the sender's port in host order";
    EXPECT_EQ(got.from_ip, loopback_ip()) << "the sender's address in network order";
}

TEST_F(DkInstances, ClashingRegistrationsAreRefusedAndLeaveTheFirstAlone) {
    start_node("", true);
    const std::vector<u8> a = id_of(DK_INSTANCE_DHT, {0xA0});
    ASSERT_EQ(on_engine([&] { return dk_register_qeury(a.data(), 20, &g_owners[0], 0, 0, DK_INSTANCE_DHT); }),
              SUCCESS);
    struct Case {
        const char* why;
        int owner;
        u8 first_byte;
        u32 length;
        DK_INSTANCE instance;
        int expected;
    };
    // Rows share one engine, and an accepted row stays registered for the later ones. Each refused
    // row changes one thing only: the third has a fresh owner and a fresh target, so the 16-byte
    // length alone can cause the refusal. Clashes count within one instance, which is why owner 0
    // and first byte 0xA0 are accepted again on KAD.
    const Case cases[] = {
        {"the owner searches already", 0, 0xB0, 20, DK_INSTANCE_DHT, DK_ERR_QUERY_EXISTS},
        {"the target is searched already", 1, 0xA0, 20, DK_INSTANCE_DHT, DK_ERR_QUERY_EXISTS},
        {"a search of another target length exists", 2, 0xC0, 16, DK_INSTANCE_DHT, DK_ERR_QUERY_EXISTS},
        {"another owner and target", 3, 0xD0, 20, DK_INSTANCE_DHT, SUCCESS},
        {"the same owner on the other instance", 0, 0xA0, 16, DK_INSTANCE_KAD, SUCCESS},
        {"a null target", 4, 0, 0, DK_INSTANCE_DHT, -1},
        {"an instance above 1", 5, 0xE0, 20, 2, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<u8> target = id_of(DK_INSTANCE_DHT, {c.first_byte});
        EXPECT_EQ(on_engine([&] {
                      // A row length of 0 stands for the null target.
                      return dk_register_qeury(c.length == 0 ? nullptr : target.data(), c.length, &g_owners[c.owner],
                                               0, 777, c.instance);
                  }),
                  c.expected);
    }
    // The first search and the one accepted DHT row make two.
    EXPECT_EQ(ProtocolRecord::get().inits[DK_INSTANCE_DHT].load(), 2u);
    EXPECT_EQ(ProtocolRecord::get().destroys[DK_INSTANCE_DHT].load(), 0u) << "nothing refused was kept";
    EXPECT_EQ(ProtocolRecord::get().file_size.load(), 777u) << "the KAD search keeps the file size";
    on_engine([&] {
        const DK_TASK* first = dk_find_task(DK_INSTANCE_DHT, &g_owners[0]);
        EXPECT_NE(first, nullptr);
        // An explicit check is needed because ASSERT macros return void and cannot be used in a
        // lambda that returns a value.
        if (first != nullptr) {
            EXPECT_EQ(first->state, static_cast<u32>(DK_TASK_RUNNING));
            EXPECT_EQ(std::vector<u8>(first->target, first->target + first->target_length), a);
        }
        EXPECT_EQ(list_size(&dk_manager_ptr(DK_INSTANCE_DHT)->tasks), 2u);
        return 0;
    });
}

TEST_F(DkInstances, UnregisteringNothingGivesZero) {
    start_node();
    EXPECT_EQ(on_engine([] { return res_query_cancel(&g_owners[5], HUB_KIND_DHT); }), SUCCESS) << "no instance";
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    EXPECT_EQ(on_engine([] { return res_query_cancel(&g_owners[5], HUB_KIND_DHT); }), SUCCESS) << "unknown owner";
    EXPECT_EQ(on_engine([] { return res_query_cancel(&g_owners[0], HUB_KIND_KAD); }), SUCCESS) << "no KAD instance";
    // None of the three cancels above may touch the search of owner 0.
    EXPECT_EQ(ProtocolRecord::get().destroys[DK_INSTANCE_DHT].load(), 0u);
    EXPECT_EQ(on_engine([] { return res_query_cancel(&g_owners[0], HUB_KIND_DHT); }), SUCCESS);
    // The test protocol's destroy does not raise this count, so 1 shows that the engine ended the
    // search with its own uninit call before destroying it.
    EXPECT_EQ(ProtocolRecord::get().uninits[DK_INSTANCE_DHT].load(), 1u) << "a running search is ended";
    EXPECT_EQ(ProtocolRecord::get().destroys[DK_INSTANCE_DHT].load(), 1u);
    EXPECT_TRUE(exists(DK_INSTANCE_DHT)) << "the instance stays for its idle time";
}

TEST_F(DkInstances, IdleInstanceAnswersSixtyTicksAndGoesAtTheSixtyFirst) {
    start_node();
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    ASSERT_EQ(on_engine([] { return res_query_cancel(&g_owners[0], HUB_KIND_DHT); }), SUCCESS);
    // Sixty is the default of _manager_idle_count, and the instance has to survive that many ticks
    // in full.
    tick(60);
    ASSERT_TRUE(exists(DK_INSTANCE_DHT));
    UdpPeer peer;
    // A datagram that still reaches the handler shows that the socket is open, beyond the manager
    // merely existing.
    ASSERT_TRUE(peer.send_to(dht_port_, "still there"));
    ASSERT_TRUE(eventually([] { return !ProtocolRecord::get().packets_of(DK_INSTANCE_DHT).empty(); }));
    // The tick helper copes with the instance going away: its count then reads as ~0, which
    // differs from the count before, so the wait ends.
    tick(1);
    EXPECT_FALSE(exists(DK_INSTANCE_DHT));
    // Its socket is closed once the cancelled receive came back.
    EXPECT_TRUE(eventually([&] { return UdpPeer("0.0.0.0", dht_port_).ok(); }));
    EXPECT_TRUE(eventually([] { return on_engine_value<u32>([] { return sh_released_count(); }) == 0; }));
}

TEST_F(DkInstances, RegistrationWithinTheIdleTimeKeepsTheRoutingTable) {
    start_node();
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    ASSERT_EQ(on_engine([] { return add_entry(DK_INSTANCE_DHT, id_of(DK_INSTANCE_DHT, {0x11}), loopback_ip(), 9); }),
              SUCCESS);
    // The address is kept only for comparison. As a new table could land at the same address, the
    // node count below is checked as well.
    const ROUTING_TABLE* table = on_engine_value<ROUTING_TABLE*>([] { return rt_ptr(DK_INSTANCE_DHT); });
    ASSERT_EQ(on_engine([] { return res_query_cancel(&g_owners[0], HUB_KIND_DHT); }), SUCCESS);
    // Half the idle time, so the instance is still there to be taken over.
    tick(30);
    ASSERT_EQ(register_dht(1, 2), SUCCESS);
    EXPECT_EQ(on_engine_value<ROUTING_TABLE*>([] { return rt_ptr(DK_INSTANCE_DHT); }), table);
    EXPECT_EQ(on_engine_value<u32>([] { return rt_node_count(rt_ptr(DK_INSTANCE_DHT)); }), 1u);
    // An instance without searches would be gone after this many ticks.
    tick(61);
    EXPECT_TRUE(exists(DK_INSTANCE_DHT)) << "an instance with a search does not go";
}

TEST_F(DkInstances, FinishedSearchRunsAgainAfter360Ticks) {
    start_node();
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    // Reads through the task pointer without a null check, so call it only while owner 0 is
    // registered.
    auto state = [] {
        return on_engine_value<u32>([] { return dk_find_task(DK_INSTANCE_DHT, &g_owners[0])->state; });
    };
    // A lookup without candidates ends at its 13th tick (12 idle ticks passed).
    tick(12);
    EXPECT_EQ(state(), static_cast<u32>(DK_TASK_RUNNING));
    tick(1);
    ASSERT_EQ(state(), static_cast<u32>(DK_TASK_DONE));
    EXPECT_EQ(ProtocolRecord::get().uninits[DK_INSTANCE_DHT].load(), 1u) << "ended in the tick it finished";
    // One short of the 360 of _res_query_interval, counted from the tick in which the search ended
    // and not from its start.
    tick(359);
    EXPECT_EQ(ProtocolRecord::get().inits[DK_INSTANCE_DHT].load(), 1u);
    EXPECT_EQ(state(), static_cast<u32>(DK_TASK_DONE));
    tick(1);
    EXPECT_EQ(ProtocolRecord::get().inits[DK_INSTANCE_DHT].load(), 2u) << "360 ticks after it ended";
    EXPECT_EQ(state(), static_cast<u32>(DK_TASK_RUNNING));

    // Ended again, then unregistered while done: no second uninit.
    tick(13);
    ASSERT_EQ(state(), static_cast<u32>(DK_TASK_DONE));
    ASSERT_EQ(ProtocolRecord::get().uninits[DK_INSTANCE_DHT].load(), 2u);
    ASSERT_EQ(on_engine([] { return res_query_cancel(&g_owners[0], HUB_KIND_DHT); }), SUCCESS);
    EXPECT_EQ(ProtocolRecord::get().uninits[DK_INSTANCE_DHT].load(), 2u);
    EXPECT_EQ(ProtocolRecord::get().destroys[DK_INSTANCE_DHT].load(), 1u);
}

TEST_F(DkInstances, TicksEveryFiveSecondsByDefault) {
    // The interval is passed in because start_node appends its own 60000 ms line after the extra
    // ones. That 5000 is also the built-in value is checked by SettingsDefaultsAreAddedToTheFile.
    start_node("dk_setting._time_out_interval=5000\n");  // the first line of a name wins
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    EXPECT_EQ(ticks(DK_INSTANCE_DHT), 0u);
    TestClock::advance(4000);
    // A tick that must not happen cannot be waited for, so the engine gets some real time to show
    // one. The sleep counts toward the interval too: about 4200 ms have passed here, and the next
    // advance takes it beyond 5000.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ticks(DK_INSTANCE_DHT), 0u);
    TestClock::advance(1100);
    EXPECT_TRUE(eventually([] { return ticks(DK_INSTANCE_DHT) == 1; }));
}

TEST_F(DkInstances, KadWithoutItsProtocolBindsNothing) {
    start_node();
    // Clears the KAD entry explicitly, so the case does not depend on what the engine's start-up
    // table installed.
    on_engine([] { return dk_set_protocol(DK_INSTANCE_KAD, nullptr); });
    const std::vector<u8> hash = id_of(DK_INSTANCE_KAD, {0x77});
    EXPECT_EQ(on_engine([&] { return res_query_kad(&g_owners[0], hash.data(), 1000); }), DK_ERR_NO_PROTOCOL);
    EXPECT_FALSE(exists(DK_INSTANCE_KAD));
    EXPECT_TRUE(UdpPeer("0.0.0.0", kad_port_).ok()) << "the KAD port stays free";
    // Adding a contact does not create an instance, so there is no routing table to take it.
    EXPECT_EQ(on_engine([] { return res_query_add_kad_node(loopback_ip(), 4672, 8); }), DK_ERR_NO_ROUTING_TABLE);
}

TEST_F(DkInstances, KadContactsAreQueuedForAPing) {
    start_node("", true);
    UdpPeer contact;
    const std::vector<u8> hash = id_of(DK_INSTANCE_KAD, {0x77});
    // The size is above 2^32, so a cut to 32 bits anywhere on the way would show up as 705032704.
    ASSERT_EQ(on_engine([&] { return res_query_kad(&g_owners[0], hash.data(), 5000000000ull); }), SUCCESS);
    EXPECT_EQ(ProtocolRecord::get().file_size.load(), 5000000000ull);
    EXPECT_EQ(on_engine([&] { return res_query_add_kad_node(contact.ip(), contact.port(), 8); }), SUCCESS);
    // The instance must be named: only KAD exists here, and the helper's default of DHT would fail
    // for want of an instance to tick.
    tick(1, DK_INSTANCE_KAD);
    const std::vector<UdpDatagram> got = contact.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    // The 1 is the instance number and the 8 is the version given with the contact.
    EXPECT_EQ(got[0].bytes, "PING 1 v8") << "the contact's KAD version reaches the ping builder";
    EXPECT_EQ(got[0].from_port, kad_port_);
}

struct Delivered {
    void* owner = nullptr;
    u32 ip = 0;
    u16 port = 0;
    const u8* id = nullptr;
    int calls = 0;
};
// Global because the handlers are plain functions that get no context of the test's own.
Delivered g_delivered;
int on_peer(void* owner, u32 ip, u16 port) {
    // Everything but the call count is overwritten, so a field the handler does not receive reads
    // as zero or null and not as a leftover of the previous call.
    g_delivered = Delivered{owner, ip, port, nullptr, g_delivered.calls + 1};
    return 0;
}
int on_source(void* owner, const u8* id, EMULE_TAG_LIST*) {
    // Keeps the pointer itself, which lets the test check that the id is handed on unchanged from
    // the caller's array.
    g_delivered = Delivered{owner, 0, 0, id, g_delivered.calls + 1};
    return 0;
}

TEST_F(DkInstances, ResultHandlersAreForwardedAndClearedAtTheStop) {
    start_node();
    const u8 source[16] = {1};
    on_engine([&] {
        res_query_register_dht_res_handler(on_peer);
        dht_res_nofity(&g_owners[1], 0x0100007F, 6881);
        EXPECT_EQ(g_delivered.owner, &g_owners[1]);
        EXPECT_EQ(g_delivered.port, 6881);
        res_query_register_kad_res_handler(on_source);
        kad_res_nofity(&g_owners[2], source, nullptr);
        EXPECT_EQ(g_delivered.owner, &g_owners[2]);
        EXPECT_EQ(g_delivered.id, source);
        return 0;
    });
    ASSERT_EQ(kx_uninit(), SUCCESS);
    // The handlers are deliberately not registered again, so the notifications below must find
    // none left from before the stop.
    ASSERT_EQ(kx_init(nullptr), SUCCESS);
    on_engine([&] {
        dht_res_nofity(&g_owners[3], 1, 1);
        kad_res_nofity(&g_owners[3], source, nullptr);
        return 0;
    });
    // One peer and one source from before the stop, and nothing since.
    EXPECT_EQ(g_delivered.calls, 2);
}

TEST_F(DkInstances, SystemPathMovesTheNodeFiles) {
    start_node("", true);
    const std::string system = dir_.file("system");
    ASSERT_EQ(mkdir(system.c_str(), 0700), 0);
    ASSERT_EQ(kx_set_system_path(system.c_str()), SUCCESS);
    // Copies both paths on the engine thread and joins them with a bar, so that one comparison
    // covers the pair.
    auto paths = [] {
        return on_engine_value<std::string>([] {
            return std::string(dk_get_settings()->dht_cfg_path) + "|" + dk_get_settings()->kad_cfg_path;
        });
    };
    EXPECT_EQ(paths(), system + "/dht.cfg|" + system + "/kad.cfg");
    const std::vector<u8> kad_hash = id_of(DK_INSTANCE_KAD, {0x77});
    ASSERT_EQ(register_dht(0, 1), SUCCESS);
    ASSERT_EQ(on_engine([&] { return res_query_kad(&g_owners[1], kad_hash.data(), 1); }), SUCCESS);
    // Destroying the managers writes the node files, so this has to come before they are read.
    on_engine([] {
        dk_manager_destory(DK_INSTANCE_DHT);
        return dk_manager_destory(DK_INSTANCE_KAD);
    });
    // A DHT id takes 20 bytes and the count 4. The KAD file below is 4 bytes shorter because its
    // id has 16.
    EXPECT_EQ(read_file_bytes(system + "/dht.cfg").size(), 24u) << "own id and a count of 0";
    EXPECT_EQ(read_file_bytes(system + "/kad.cfg").size(), 20u);
    EXPECT_TRUE(read_file_bytes(dir_.file("dht.cfg")).empty()) << "nothing at the old place";

    // Paths that do not fit are refused and the old one stays.
    struct Case {
        size_t directory_length;
        int expected;
        const char* why;
    };
    // The appended "/dht.cfg" adds 8 characters: 4088 becomes 4096 and leaves no room for the
    // terminator, 248 becomes 256, and 247 becomes 255.
    const Case cases[] = {
        {4088, -1, "does not fit the 4096-byte buffer with its terminator"},
        {248, -1, "256 characters: the settings store would keep 255 of them"},
        {247, SUCCESS, "255 characters fit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string before = paths();
        // The leading slash counts toward the length, hence one letter fewer.
        const std::string directory = "/" + std::string(c.directory_length - 1, 'd');
        EXPECT_EQ(on_engine([&] { return dht_set_cfg_path(directory.c_str()); }), c.expected);
        const std::string after = paths();
        if (c.expected == SUCCESS)
            EXPECT_EQ(after.substr(0, after.find('|')), directory + "/dht.cfg");
        else
            EXPECT_EQ(after, before);
    }
}

TEST_F(DkInstances, SettingsDefaultsAreAddedToTheFile) {
    // Started without start_node, whose own dk_setting lines would take the place of the defaults
    // under test.
    start(hub_settings(nullptr, {}, refusing_.port()), true);
    ASSERT_EQ(kx_uninit(), SUCCESS);
    const std::string saved = read_file_text(dir_.file("download.cfg"));
    const char* const lines[] = {
        "dk_setting._time_out_interval=5000",       "dk_setting._ping_tick_cycle=12",
        "dk_setting._find_empty_bucket_cycle=5",    "dk_setting._empty_bucket_find_node_max_num=3",
        "dk_setting._node_max_old_time=3",          "dk_setting._once_ping_num=20",
        "dk_setting._max_wait_ping_num=150",        "dk_setting._can_split_max_distance=1",
        "dk_setting._ping_inited_node_num=2",       "dk_setting._res_query_interval=360",
        "dk_setting._once_find_node_num=30",        "dk_setting._find_node_from_rt_low_limit=16",
        "dk_setting._find_node_idle_count=12",      "dk_setting._find_node_retry_times=4",
        "dk_setting._manager_idle_count=60",        "dk_setting._root_node_interval=24",
        "dk_setting._ping_root_node_max_times=6",   "dk_setting._avg_node_num=128",
        "dk_setting._socket_packet_max_num=50",     "dk_setting._find_node_max_num=600",
        "dk_setting._filter_cycle=40",              "dk_setting._dht_bucket_k=8",
        "dk_setting._dht_bucket_max_level=160",     "dk_setting._dht_bucket_min_level=4",
        "dk_setting._dht_cfg_path=../cfg/dht.cfg",  "dk_setting._dht_peer_save_num=512",
        "dk_setting._dht_udp_port=666",             "dk_setting._dht_get_nearest_node_max_num=8",
        "dk_setting._dht_node_filter_low_limit=16", "dk_setting._kad_bucket_k=20",
        "dk_setting._kad_bucket_max_level=128",     "dk_setting._kad_bucket_min_level=4",
        "dk_setting._kad_cfg_path=../cfg/kad.cfg",  "dk_setting._kad_peer_save_num=512",
        "dk_setting._kad_udp_port=888",             "dk_setting._kad_get_nearest_node_max_num=50",
        "dk_setting._kad_node_filter_low_limit=40",
        // Built in so that a box without routers configured pings only itself.
        "dk_setting._dht_bootstrap_hosts=127.0.0.1:6881;",
    };
    // The newline is part of the search so that a longer value cannot pass: without it,
    // _ping_tick_cycle=12 would also be found in _ping_tick_cycle=128.
    for (const char* line : lines) EXPECT_NE(saved.find(std::string(line) + "\n"), std::string::npos) << line;
}

}  // namespace
