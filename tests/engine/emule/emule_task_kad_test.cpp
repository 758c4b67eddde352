// test-labels: slow integration
// test-timeout: 420
// Sources through KAD, end to end: the server off, the box's "kad.cfg" written at test time names
// the KAD node stand-in (tests/support/kad_node.py), which holds amuled's record (0xFE its address
// as a number, first octet most significant; 0xFD its TCP port). A task from a link without
// sources finds amuled through KAD and downloads the file from it, byte-equal. amuled (Debian's
// amule-daemon) runs in a network namespace of the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/task/emule_task.h"
#include "tests/engine/dht/kad_env.h"
#include "tests/engine/emule/emule_task_env.h"
#include "tests/engine/emule/emule_test_env.h"
#include "tests/support/kad_node.h"

namespace {

using namespace kxm_test;

constexpr char kMarker[] = "EMULE_TASK_KAD_IN_NAMESPACE";

class EmuleTaskKad : public EngineTest {};

TEST_F(EmuleTaskKad, ALinkWithoutSourcesFindsAmuledThroughKad) {
    if (getenv(kMarker) == nullptr) return run_test_in_namespace({"-n"}, kMarker, 400000);
    bring_loopback_up();
    int status = 0;
    run_command("command -v amuled", &status);
    ASSERT_EQ(status, 0) << "amuled comes with scripts/install-deps (amule-daemon)";
    TempDir home;
    AmuledConfig conf;
    conf.home = home.file("amule");
    const std::vector<u8> data = random_bytes(2 * EMULE_PART_SIZE + 1, 875);
    ASSERT_EQ(system(("mkdir -p '" + conf.home + "/Incoming'").c_str()), 0);
    const std::string shared = conf.home + "/Incoming/kad.bin";
    ASSERT_TRUE(write_file(shared, data));
    ServerProcess amuled;
    ASSERT_TRUE(start_amuled(conf, &amuled)) << read_file_text(conf.home + "/amuled.out");
    const Ed2kHashes& hashes = ed2k_hashes_of(shared);

    // The node answers every source query with amuled's record.
    const std::string record = to_hex(std::vector<u8>(16, 0x5A)) + ":[[\"fe\", 3, " + std::to_string(0x7F000001) +
                               "], [\"fd\", 3, " + std::to_string(conf.port) + "]]";
    KadNodeStandIn node({"--id", to_hex(kad_id({0x71}, 0x17)), "--source", record}, 380);
    ASSERT_TRUE(node.ok());
    write_kad_cfg(dir_.file("kad.cfg"), kad_id({0xB0, 0x0B}, 0x21), {"127.0.0.1:" + std::to_string(node.port()) + ":8"});
    const u16 kad_port = free_udp_port_pair();
    const u16 dht_port = free_udp_port_pair();
    ASSERT_TRUE(write_file(dir_.file("download.cfg"),
                           "emule.enable_server=0\nemule.enable_kad=1\nemule.enable_p2sp=0\n"
                           "dk_setting._time_out_interval=1000\ndk_setting._kad_cfg_path=" + dir_.file("kad.cfg") +
                               "\ndk_setting._kad_udp_port=" + std::to_string(kad_port) +
                               "\ndk_setting._dht_udp_port=" + std::to_string(dht_port) +
                               "\ndk_setting._dht_cfg_path=" + dir_.file("dht.cfg") +
                               "\ndk_setting._dht_bootstrap_hosts=\n"));
    ASSERT_EQ(kx_init(nullptr), SUCCESS);

    TempDir downloads;
    u32 id = 0;
    ASSERT_EQ(create_emule_task(ed2k_link_of("kad.bin", data.size(), hashes.file_hash), downloads.path(), "", &id),
              SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    TASK_INFO info{};
    wait_until([&] {
        info = task_info_of(id);
        return info.state == TASK_STATE_SUCCESS || info.state == TASK_STATE_FAILED;
    }, 300000);
    // The node was asked for sources of the file (KAD2 0x34 or KAD1 0x30).
    bool asked = false;
    for (const KadNodeStandIn::Record& r : node.records())
        asked = asked || (r.in && r.bytes.size() > 1 && (static_cast<u8>(r.bytes[1]) == 0x34 ||
                                                        static_cast<u8>(r.bytes[1]) == 0x30));
    EXPECT_TRUE(asked) << "no source query reached the node";
    ASSERT_EQ(info.state, static_cast<u32>(TASK_STATE_SUCCESS)) << info.failure_code;
    EXPECT_TRUE(read_file_bytes(downloads.file("kad.bin")) == data);
    ASSERT_EQ(kx_stop_task(id), SUCCESS);
    ASSERT_EQ(kx_delete_task(id), SUCCESS);
    ASSERT_EQ(kx_uninit(), SUCCESS);
    amuled.stop();
}

}  // namespace
