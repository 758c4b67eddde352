// The cloud accelerators on a BitTorrent task (made with mktorrent, run on the scripted engine):
// the offline-download client commits it whole and asks for its accelerated sub-files, pairing
// answers with indexes; the high-speed channel's passes ask only for sub-files not yet done.
// test-labels: unit concurrency

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/manager/cloud/accel_env.h"

namespace accel_test {
namespace {

constexpr char kKey[] = "BT-JUMP-KEY";

std::vector<u8> id_of(u8 byte) { return std::vector<u8>(20, byte); }

class AccelBtTest : public AccelTest {
protected:
    void SetUp() override {
        if (!bt_test::torrent_tools_present()) GTEST_SKIP() << "mktorrent or transmission-show missing";
        AccelTest::SetUp();
    }
    // A BitTorrent task of ten files started by the scheduler and running on the engine, whose
    // sub-files 0-9 have ids and sizes.
    u32 running_bt(bool with_torrent = true) {
        task_test::make_payload_torrent(home_.root() + "/payload", disk_, "set",
                                        {{"f0", 1000}, {"f1", 1000}, {"f2", 1000}, {"f3", 1000}, {"f4", 1000},
                                         {"f5", 1000}, {"f6", 1000}, {"f7", 1000}, {"f8", 1000}, {"f9", 1000}});
        task_test::Request r;
        r.type = DT_TASK_TYPE_BT;
        r.seed = in_volume("seeds/set.torrent");
        const task_test::Created c = create(r);
        EXPECT_EQ(c.result, SUCCESS);
        advance(MX_SCHEDULER_PERIOD);
        const u32 kx = kx_id(c.id);
        EXPECT_NE(kx, 0u);
        for (u32 i = 0; i < 10; ++i) engine_.set_bt_file_ids(kx, i, id_of(0x10 + i), id_of(0x20 + i), 1000 + i);
        if (with_torrent) engine_.set_bt_torrent(kx, "set", id_of(0xAB), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        engine_.push_task_info(kx, running_snapshot());
        return c.id;
    }
    // The sub-file indexes of the peers added, in order.
    std::vector<std::string> peer_indexes() const {
        std::vector<std::string> out;
        for (const EngineCall& call : engine_.calls("kx_add_cdn_peer_resource")) out.push_back(call.args.at(1));
        return out;
    }
};

std::string peers_answer(int files) {
    std::string list;
    for (int i = 0; i < files; ++i) {
        list += std::string(i == 0 ? "" : ", ") +
                "{'file_result': 0, 'peers': [{'peer_id': b'P" + std::to_string(i) +
                "', 'address': b'\\x7f\\x00\\x00\\x07\\x00\\x00\\x00\\x00', 'tcp_port': 1, 'udp_port': 2}]}";
    }
    return "{'fields': {'result': 0, 'files': [" + list + "]}}";
}

TEST_F(AccelBtTest, ChannelPassesNeverAskAgainForDoneSubFiles) {
    ASSERT_TRUE(stand_in_.script("{'hsc.query': [" + peers_answer(2) + ", " + peers_answer(1) +
                                 "], 'hsc.commit': [{'fields': {'result': 0, 'commit_value': 1}}]}"));
    start_with_key(kKey, {"system.auto_green_channel=1"});
    const u32 id = running_bt();
    engine_.set_bt_acc_files(kx_id(id), {0, 1});
    advance(MX_SCHEDULER_PERIOD);
    settle();
    ASSERT_EQ(stand_in_.count("hsc.query"), 1u);
    EXPECT_EQ(json_object_array_length(field(stand_in_.requests("hsc.query")[0], "files")), 2u);
    EXPECT_EQ(stand_in_.count("hsc.commit"), 1u);
    EXPECT_EQ(peer_indexes(), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(hsc(id).channel_state, static_cast<u32>(HSC_CHANNEL_OPEN));
    const auto commits = stand_in_.requests("hsc.commit");
    json_object* task = json_object_array_get_idx(field(commits[0], "tasks"), 0);
    EXPECT_EQ(kxm_test::json_int(task, "resource_type"), 5) << "BitTorrent";
    std::string hash;
    for (int i = 0; i < 20; ++i) hash += "AB";
    EXPECT_EQ(kxm_test::json_text(task, "info_hash"), hash);

    // The engine accelerates one more: the next pass asks for it alone.
    engine_.set_bt_acc_files(kx_id(id), {0, 1, 2});
    advance(9);
    settle();
    ASSERT_EQ(stand_in_.count("hsc.query"), 2u);
    EXPECT_EQ(json_object_array_length(field(stand_in_.requests("hsc.query")[1], "files")), 1u);
    EXPECT_EQ(peer_indexes(), (std::vector<std::string>{"0", "1", "2"}));
    // Nothing new: no request.
    advance(9);
    settle();
    EXPECT_EQ(stand_in_.count("hsc.query"), 2u);
    EXPECT_EQ(stand_in_.count("hsc.commit"), 2u);
}

TEST_F(AccelBtTest, OfflineCopiesOfSubFilesPairWithTheAskedIndexes) {
    ASSERT_TRUE(stand_in_.script(
        "{'nimbo.commit_bt': [{'fields': {'result': 0, 'server_task_id': 88}}], "
        "'nimbo.query_bt_main': [{'fields': {'entries': [{'entry_result': 0, 'cloud_status': 1}], 'result': 0}}], "
        "'nimbo.query_bt_sub': [{'fields': {'infos': [{'entry_result': 0}, "
        "{'entry_result': 0, 'url': b'http://127.0.0.1:9/a', 'cookie': b'c=1'}, "
        "{'entry_result': 0, 'url': b'http://127.0.0.1:9/b'}], 'result': 0}}, "
        "{'fields': {'infos': [], 'result': 0}}]}"));
    start_with_key(kKey, {"system.auto_open_nimbo=1"});
    const u32 id = running_bt();
    engine_.set_bt_acc_files(kx_id(id), {4, 7, 9});
    // The start committed it before the torrent summary was scripted: commit again.
    with_task(id, [](DT_TASK* t) {
        t->nimbo = DT_TASK_NIMBO_INFO{};
        return nimbo_commit_new(t);
    });
    settle();
    const auto commits = stand_in_.requests("nimbo.commit_bt");
    ASSERT_FALSE(commits.empty()) << stand_in_.log_text();
    ASSERT_NE(field(commits.back(), "indexes"), nullptr) << stand_in_.log_text();
    EXPECT_EQ(json_object_array_length(field(commits.back(), "indexes")), 10u);
    EXPECT_EQ(stand_in_.count("nimbo.query_bt_main"), 1u);
    EXPECT_EQ(nimbo(id).nimbo_state, NIMBO_STATE_DOWNLOADING);
    EXPECT_EQ(view(id).info.nimbo_server_taskid, 88u);

    advance(1);
    settle();
    ASSERT_EQ(stand_in_.count("nimbo.query_bt_sub"), 1u);
    const auto subs = stand_in_.requests("nimbo.query_bt_sub");
    json_object* asked = field(subs[0], "indexes");
    ASSERT_NE(asked, nullptr);
    ASSERT_EQ(json_object_array_length(asked), 3u);
    const auto copies = engine_.calls("kx_add_nimbo_server_resource");
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].args.at(1), "4");
    EXPECT_EQ(copies[0].args.at(2), "http://127.0.0.1:9/a");
    EXPECT_EQ(copies[0].args.at(4), "Cookie: c=1");
    EXPECT_EQ(copies[1].args.at(1), "7");
    EXPECT_EQ(copies[1].args.at(2), "http://127.0.0.1:9/b");
    EXPECT_EQ(nimbo(id).nimbo_state, NIMBO_STATE_DONE);

    // Ten seconds on, only the sub-file without a copy is asked for.
    advance(10);
    settle();
    ASSERT_EQ(stand_in_.count("nimbo.query_bt_sub"), 2u);
    const auto later = stand_in_.requests("nimbo.query_bt_sub");
    json_object* again = field(later[1], "indexes");
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(json_object_array_length(again), 1u);
    EXPECT_EQ(json_object_get_int(json_object_array_get_idx(again, 0)), 9);
}

// Without the torrent summary the batch commit cannot be put together: the channel fails with
// 1026 instead of staying "opening", and nothing is sent.
TEST_F(AccelBtTest, BatchCommitThatCannotBeBuiltFailsTheChannel) {
    ASSERT_TRUE(stand_in_.script("{'hsc.query': [" + peers_answer(1) +
                                 "], 'hsc.commit': [{'fields': {'result': 0, 'commit_value': 1}}]}"));
    start_with_key(kKey, {"system.auto_green_channel=1"});
    const u32 id = running_bt(false);
    engine_.set_bt_acc_files(kx_id(id), {3});
    advance(MX_SCHEDULER_PERIOD);
    settle();
    ASSERT_EQ(stand_in_.count("hsc.query"), 1u);
    EXPECT_EQ(hsc(id).channel_state, static_cast<u32>(HSC_CHANNEL_FAILED));
    EXPECT_EQ(hsc(id).error_code, static_cast<u32>(HSC_ERR_COMMIT_BUILD));
    EXPECT_EQ(stand_in_.count("hsc.commit"), 0u);
}

// A magnet task whose torrent has not arrived waits in state 1 without a request; a later tick
// commits it once the torrent is there.
TEST_F(AccelBtTest, MagnetWaitsForItsTorrentBeforeTheCommit) {
    ASSERT_TRUE(stand_in_.script("{'nimbo.commit_bt': [{'fields': {'result': 0, 'server_task_id': 9}}], "
                                 "'nimbo.query_bt_main': [{'fields': {'entries': [], 'result': 0}}]}"));
    start_with_key(kKey, {"system.auto_open_nimbo=1"});
    task_test::Request magnet;
    magnet.type = DT_TASK_TYPE_BT_MAGNET;
    magnet.url = "magnet:?xt=urn:btih:C12FE1C06BBA254A9DC9F519B335AA7C1367A88A&dn=film";
    const task_test::Created c = create(magnet);
    ASSERT_EQ(c.result, SUCCESS);
    advance(MX_SCHEDULER_PERIOD);
    const u32 kx = kx_id(c.id);
    ASSERT_NE(kx, 0u);
    engine_.push_task_info(kx, running_snapshot());
    advance(MX_SCHEDULER_PERIOD);
    settle();
    EXPECT_EQ(nimbo(c.id).nimbo_state, NIMBO_STATE_COMMITTED);
    EXPECT_EQ(nimbo(c.id).commit_pending, 1u);
    EXPECT_EQ(stand_in_.count("nimbo.commit_bt"), 0u);

    engine_.set_bt_torrent(kx, "film", id_of(0xC1), {0});
    engine_.set_magnet_seed_downloaded(kx, 1);
    advance(MX_SCHEDULER_PERIOD);
    settle();
    EXPECT_EQ(stand_in_.count("nimbo.commit_bt"), 1u);
    EXPECT_EQ(nimbo(c.id).nimbo_state, NIMBO_STATE_DOWNLOADING);
    EXPECT_EQ(nimbo(c.id).commit_pending, 0u);
}

}  // namespace
}  // namespace accel_test
