// test-labels: integration
// test-timeout: 240
// The BitTorrent task through the engine API on a started engine: the create's checks, the wanted
// index rules, one task per info-hash, the delete that waits for the files to close, the sub-file
// snapshot under its board, the data manager's status mapped to the task, the tracker announces
// (each tracker once per round, a refusing one asked again only after 120 s of the test clock), an
// only peer that refused the first connections, taken again when the tracker names it next, and
// two peers on one address both taken (a scripted peer, tests/support/bt_peer_script.py, serves).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/bt/torrent_parser.h"
#include "engine/hub/hub_frame.h"
#include "engine/task/bt_task.h"
#include "engine/task/engine_api.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/task_manager.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/settings.h"
#include "platform/thread.h"
#include "tests/support/engine_env.h"
#include "tests/support/hubsim.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_support.h"
#include "tests/support/tracker_stand_in.h"

namespace {

using kxm_test::on_engine;
using kxm_test::TempDir;

std::string quote(const std::string& text) { return "'" + text + "'"; }

bool tools_present() {
    int status = -1;
    kxm_test::run_command("command -v mktorrent", &status);
    return status == 0;
}

// Engine-thread reads of the task behind an id.
BT_TASK* task_of(u32 id) {
    TASK* task = nullptr;
    return tm_get_task_by_id(id, &task) == SUCCESS ? bt_task_of(task) : nullptr;
}
u32 live_tasks() {
    return static_cast<u32>(on_engine([] { return static_cast<int>(bt_live_task_count()); }));
}

class BtTask : public ::testing::Test {
public:
    void SetUp() override {
        if (!tools_present()) GTEST_SKIP() << "mktorrent missing (scripts/install-deps)";
        payload_ = files_.path() + "/four";
        ASSERT_EQ(mkdir(payload_.c_str(), 0755), 0);
        const u64 sizes[] = {1000, 20000, 5, 40000};
        for (u32 i = 0; i < 4; i++)
            ASSERT_TRUE(kxm_test::write_file(payload_ + "/f" + std::to_string(i), kxm_test::random_bytes(sizes[i], i)));
    }
    void TearDown() override {
        if (started_) kx_uninit();
        if (clock_) kxm_test::TestClock::uninstall();
        setting_cfg_dir(nullptr);
    }
    void start(bool test_clock = false, const std::string& extra = "") {
        if (test_clock) kxm_test::TestClock::install();
        clock_ = test_clock;
        ASSERT_EQ(setting_cfg_dir(cfg_.path().c_str()), SUCCESS);
        ASSERT_TRUE(kxm_test::write_file(cfg_.file("download.cfg"), "res_query_setting.cmd_retry_times=0\n" + extra));
        ASSERT_EQ(kx_set_log_conf_path(cfg_.file("log.conf").c_str()), SUCCESS);
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        started_ = true;
    }
    // The four-file torrent, announcing to the URLs given (none: a torrent without trackers).
    std::string torrent(const std::vector<std::string>& trackers = {}, const std::string& name = "four.torrent") {
        const std::string path = files_.file(name);
        std::string command = "mktorrent -l 15 -o " + quote(path);
        for (const auto& url : trackers) command += " -a " + quote(url);
        int status = -1;
        kxm_test::run_command(command + " " + quote(payload_) + " >/dev/null 2>&1", &status);
        EXPECT_EQ(status, 0);
        return path;
    }
    int create(const std::string& seed, const std::vector<u32>& indexes, u32* id) {
        const std::string save = downloads_.path() + "/";
        return kx_create_bt_task(seed.c_str(), static_cast<u32>(seed.size()), save.c_str(),
                                 static_cast<u32>(save.size()), indexes.data(), static_cast<u32>(indexes.size()),
                                 TORRENT_SWITCH_MODE_DEFAULT, id);
    }

    TempDir files_;
    TempDir downloads_;
    TempDir cfg_;
    std::string payload_;
    bool started_ = false;
    bool clock_ = false;
};

TEST_F(BtTask, TheCreateChecksItsArguments) {
    start();
    const std::string seed = torrent();
    const std::string save = downloads_.path() + "/";
    const u32 indexes[] = {0};
    const std::string long_seed(BT_TASK_SEED_PATH_MAX + 1, 'a');
    const std::string long_save(BT_TASK_SAVE_PATH_MAX, 'a');
    // A 4095-byte path without "/" has no room for it.
    const std::string full_save = "/" + std::string(BT_TASK_SAVE_PATH_MAX - 2, 'a');
    const std::string missing = downloads_.path() + "/none/";
    u32 id = 0;
    struct Case {
        const char* what;
        const char* seed;
        u32 seed_len;
        const char* save;
        u32 save_len;
        const u32* indexes;
        u32 count;
        u32* id;
        int expected;
    };
    const u32 seed_len = static_cast<u32>(seed.size()), save_len = static_cast<u32>(save.size());
    const Case cases[] = {
        {"null torrent path", nullptr, 5, save.c_str(), save_len, indexes, 1, &id, 4112},
        {"empty torrent path", seed.c_str(), 0, save.c_str(), save_len, indexes, 1, &id, 4112},
        {"torrent path too long", long_seed.c_str(), static_cast<u32>(long_seed.size()), save.c_str(), save_len,
         indexes, 1, &id, 4112},
        {"torrent length not its text's", seed.c_str(), seed_len + 1, save.c_str(), save_len, indexes, 1, &id, 4112},
        {"null save path", seed.c_str(), seed_len, nullptr, 3, indexes, 1, &id, 4112},
        {"save path of 4096", seed.c_str(), seed_len, long_save.c_str(), BT_TASK_SAVE_PATH_MAX, indexes, 1, &id,
         4112},
        {"save length not its text's", seed.c_str(), seed_len, save.c_str(), save_len - 1 + 2, indexes, 1, &id, 4112},
        {"no indexes", seed.c_str(), seed_len, save.c_str(), save_len, nullptr, 1, &id, 4112},
        {"no index count", seed.c_str(), seed_len, save.c_str(), save_len, indexes, 0, &id, 4112},
        {"no id out", seed.c_str(), seed_len, save.c_str(), save_len, indexes, 1, nullptr, 4112},
        {"4095 bytes without /", seed.c_str(), seed_len, full_save.c_str(), static_cast<u32>(full_save.size()),
         indexes, 1, &id, 4201},
        {"missing directory", seed.c_str(), seed_len, missing.c_str(), static_cast<u32>(missing.size()), indexes, 1,
         &id, 4201},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kx_create_bt_task(c.seed, c.seed_len, c.save, c.save_len, c.indexes, c.count,
                                    TORRENT_SWITCH_MODE_DEFAULT, c.id),
                  c.expected)
            << c.what;
    // A save path without its "/" gets one.
    const std::string bare = downloads_.path();
    ASSERT_EQ(kx_create_new_bt_task(seed.c_str(), seed_len, bare.c_str(), static_cast<u32>(bare.size()), indexes, 1,
                                    &id),
              SUCCESS);
    EXPECT_EQ(live_tasks(), 1u);
}

TEST_F(BtTask, WantedIndexesMustBeDistinctAndInTheTorrent) {
    start();
    const std::string seed = torrent();
    const std::vector<std::vector<u32>> refused = {{2, 0, 2}, {0, 5}, {0, 1, 2, 3, 0}};
    for (const auto& indexes : refused) {
        u32 id = 0;
        EXPECT_EQ(create(seed, indexes, &id), BT_ERR_BAD_INDEX) << indexes.size() << " indexes";
        EXPECT_EQ(live_tasks(), 0u) << "a refused create leaves its task behind";
    }
    u32 id = 0;
    ASSERT_EQ(create(seed, {3, 1}, &id), SUCCESS);
    u32 count = 1, out[4] = {};
    EXPECT_EQ(kx_get_bt_download_file_index(id, &count, out), BT_ERR_BUFFER_SMALL_COUNT);
    EXPECT_EQ(count, 2u);
    count = 4;
    ASSERT_EQ(kx_get_bt_download_file_index(id, &count, out), SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(out[1], 3u);
    BT_SUB_FILE_INFO info{};
    EXPECT_EQ(kx_get_bt_file_info(id, 3, &info), SUCCESS);
    EXPECT_EQ(info.file_size, 40000u);
    // Indexes the task does not want: below, between and past the wanted ones, and past the torrent.
    for (i32 unwanted : {0, 2, 4, 1000})
        EXPECT_EQ(kx_get_bt_file_info(id, unwanted, &info), BT_ERR_BAD_INDEX) << unwanted;
    EXPECT_EQ(kx_get_bt_file_info(id, -1, &info), KX_ERR_BAD_PARAM);
    char title[8] = {};
    u32 size = sizeof title;
    EXPECT_EQ(kx_get_task_file_name(id, title, &size), SUCCESS);
    EXPECT_STREQ(title, "four");
    char small[3] = {'x', 'x', 'x'};
    size = sizeof small;
    EXPECT_EQ(kx_get_task_file_name(id, small, &size), SUCCESS);
    EXPECT_EQ(std::string(small, 3), std::string("fo\0", 3)) << "the title is cut and terminated";
}

TEST_F(BtTask, OneTaskPerInfoHashAndTheDeleteWaitsForTheFiles) {
    start();
    const std::string seed = torrent();
    u32 first = 0, second = 0;
    ASSERT_EQ(create(seed, {0, 1}, &first), SUCCESS);
    EXPECT_EQ(create(seed, {2}, &second), BT_ERR_TASK_EXISTS);
    EXPECT_EQ(live_tasks(), 1u);
    ASSERT_EQ(kx_start_task(first), SUCCESS);
    ASSERT_EQ(kx_stop_task(first), SUCCESS);
    // The delete answers once the data manager has closed the files and the task is freed.
    ASSERT_EQ(kx_delete_task(first), SUCCESS);
    EXPECT_EQ(live_tasks(), 0u);
    BT_SUB_FILE_INFO info{};
    EXPECT_EQ(kx_get_bt_file_info(first, 0, &info), KX_ERR_TASK_NOT_FOUND);
    ASSERT_EQ(create(seed, {2}, &second), SUCCESS);
}

TEST_F(BtTask, TheSnapshotIsBusyWhileTheEngineWritesIt) {
    start();
    u32 id = 0;
    ASSERT_EQ(create(torrent(), {0, 2}, &id), SUCCESS);
    ASSERT_EQ(on_engine([id] {
                  void* data = nullptr;
                  return cus_rws_begin_write_data(task_of(id)->board, &data);
              }),
              SUCCESS);
    BT_SUB_FILE_INFO info{};
    EXPECT_EQ(kx_get_bt_file_info(id, 2, &info), ERR_SHARE_BOARD_BUSY);
    on_engine([id] { return cus_rws_end_write_data(task_of(id)->board); });
    EXPECT_EQ(kx_get_bt_file_info(id, 2, &info), SUCCESS);
    EXPECT_EQ(info.file_index, 2u);
    EXPECT_EQ(info.file_size, 5u);
}

TEST_F(BtTask, TheDataManagersStatusBecomesTheTasksState) {
    start();
    u32 id = 0;
    ASSERT_EQ(create(torrent(), {0}, &id), SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    struct Case {
        u32 status;
        u32 state;
        u32 failure;
    };
    const Case cases[] = {{101, TASK_STATE_RUNNING, 0}, {150, TASK_STATE_PLAY_COMPLETE, 0}, {101, TASK_STATE_RUNNING, 0},
                          {15389, TASK_STATE_FAILED, 15389}};
    for (const Case& c : cases) {
        u32 state = 99, failure = 99;
        on_engine([&] {
            BT_TASK* task = task_of(id);
            task->data_manager.status = c.status;
            bt_update_info(task);
            state = task->base.state;
            failure = task->base.failure_code;
            task->data_manager.status = BDM_STATUS_DOWNLOADING;
            return 0;
        });
        EXPECT_EQ(state, c.state) << c.status;
        EXPECT_EQ(failure, c.failure) << c.status;
    }
}

TEST_F(BtTask, EachTrackerOncePerRoundAndARefusingOneAgainOnlyAfterTheRetry) {
    // No rule: every announce is refused with 404 at once.
    kxm_test::TrackerStandIn tracker({}, 200);
    ASSERT_TRUE(tracker.ok());
    // mktorrent writes the first tracker as "announce" and again in "announce-list".
    const std::string seed = torrent({tracker.url("/a"), tracker.url("/b")});
    start(true);
    u32 id = 0;
    ASSERT_EQ(create(seed, {0, 1, 2, 3}, &id), SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    auto count = [&] { return tracker.requests().size(); };
    // The announcer starts one announce per tick of its 1-s timer.
    for (int i = 0; i < 200 && count() < 2; i++) {
        kxm_test::TestClock::advance(1000);
        yb_sleep(20);
    }
    ASSERT_EQ(tracker.requests_to("/a").size(), 1u);
    ASSERT_EQ(tracker.requests_to("/b").size(), 1u);
    // Both refused: nothing more until the 120-s retry has passed (the rounds above took some).
    for (int i = 0; i < 100; i++) {
        kxm_test::TestClock::advance(1000);
        yb_sleep(10);
    }
    EXPECT_EQ(count(), 2u) << "a refusing tracker was asked again before the retry";
    for (int i = 0; i < 200 && count() < 4; i++) {
        kxm_test::TestClock::advance(1000);
        yb_sleep(20);
    }
    EXPECT_EQ(tracker.requests_to("/a").size(), 2u);
    EXPECT_EQ(tracker.requests_to("/b").size(), 2u);
}

// The BT hub (command 4001) is asked for each sub-file that opens: a usable answer gives the
// sub-file its ids; a failed one marks it 131 and asks again once the 120-s retry has passed.
TEST_F(BtTask, TheBtHubGivesSubFilesTheirIdsAndAFailureIsAskedAgain) {
    kxm_test::HubSim hub;
    ASSERT_TRUE(hub.ok());
    const std::string cid(40, 'a'), gcid(40, 'b');
    // File 1 (20,000 bytes) is known to the hub; file 3 gets a failure first.
    ASSERT_TRUE(hub.script(HUB_KIND_BT_HUB, R"([{"code":4002,"result":1,"fields":{"known":1,"size":20000,"cid":")" +
                                                cid + R"(","gcid":")" + gcid + R"("}}, {"code":4002,"result":0}])"));
    ASSERT_TRUE(hub.set_default(HUB_KIND_BT_HUB, R"({"code":4002,"result":0})"));
    start(true, "res_query_setting.bt_hub_addr=127.0.0.1\nres_query_setting.bt_hub_port=" +
                    std::to_string(hub.port(HUB_KIND_BT_HUB)) + "\n");
    u32 id = 0;
    ASSERT_EQ(create(torrent(), {1, 3}, &id), SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    ASSERT_TRUE(hub.wait("request", HUB_KIND_BT_HUB, 2, 20)) << "each opening sub-file asks the hub";
    BT_SUB_FILE_INFO one{}, three{};
    auto settled = [&] {
        return kx_get_bt_file_info(id, 1, &one) == SUCCESS && kx_get_bt_file_info(id, 3, &three) == SUCCESS &&
               one.query_state >= BT_QUERY_ANSWERED && three.query_state >= BT_QUERY_ANSWERED;
    };
    for (int i = 0; i < 200 && !settled(); i++) {
        kxm_test::TestClock::advance(1000);
        yb_sleep(20);
    }
    ASSERT_TRUE(settled());
    // Which sub-file asked first is the data manager's order: one answer each.
    const BT_SUB_FILE_INFO& answered = one.query_state == BT_QUERY_ANSWERED ? one : three;
    const BT_SUB_FILE_INFO& failed = one.query_state == BT_QUERY_ANSWERED ? three : one;
    ASSERT_EQ(answered.query_state, static_cast<u32>(BT_QUERY_ANSWERED));
    EXPECT_EQ(failed.query_state, static_cast<u32>(BT_QUERY_FAILED));
    EXPECT_EQ(failed.error_code, static_cast<u32>(BT_ERR_HUB_FAILED));
    // The ids are stored whether or not the hub's size is the torrent's (the block hashes are not).
    EXPECT_EQ(answered.hub_answered, 1u);
    u8 got[20] = {};
    ASSERT_EQ(kx_get_bt_task_sub_file_tcid(id, answered.file_index, got), SUCCESS);
    EXPECT_EQ(got[0], 0xAA);
    ASSERT_EQ(kx_get_bt_task_sub_file_gcid(id, answered.file_index, got), SUCCESS);
    EXPECT_EQ(got[19], 0xBB);
    EXPECT_EQ(kx_get_bt_task_sub_file_tcid(id, failed.file_index, got), BT_ERR_NO_ID);
    EXPECT_EQ(hub.records("request", HUB_KIND_BT_HUB).size(), 2u);
    for (int i = 0; i < 100; i++) {
        kxm_test::TestClock::advance(1000);
        yb_sleep(10);
    }
    EXPECT_EQ(hub.records("request", HUB_KIND_BT_HUB).size(), 2u) << "asked again before the retry";
    for (int i = 0; i < 60 && hub.records("request", HUB_KIND_BT_HUB).size() < 3; i++) {
        kxm_test::TestClock::advance(1000);
        yb_sleep(20);
    }
    EXPECT_EQ(hub.records("request", HUB_KIND_BT_HUB).size(), 3u) << "the failed sub-file is asked again once";
}

// A peer on 127.0.0.1 that has both pieces of the four-file torrent, unchokes and answers every
// request; extra holds further keys of its script. The info-hash does not cover the announce URL,
// so a probe torrent gives it before the tracker's URL, which names the peer, is known.
std::unique_ptr<kxm_test::ScriptedPeer> serving_peer(BtTask* test, const std::string& extra = "") {
    const std::string probe = test->torrent({"http://127.0.0.1:1/a"}, "probe.torrent");
    std::string hash;
    on_engine([&] {
        TORRENT* parsed = nullptr;
        if (tp_create(&parsed, TORRENT_SWITCH_MODE_DEFAULT) != SUCCESS) return -1;
        const u8* bytes = nullptr;
        if (tp_parse_seed(parsed, probe.c_str()) == SUCCESS && tp_get_file_info_hash(parsed, &bytes) == SUCCESS)
            hash = kxm_test::to_hex(bytes, 20);
        tp_destroy(parsed);
        return 0;
    });
    if (hash.size() != 40) return nullptr;
    std::string data;
    for (u32 i = 0; i < 4; i++) data += kxm_test::read_file_text(test->payload_ + "/f" + std::to_string(i));
    if (!kxm_test::write_file(test->files_.file("data.bin"), data)) return nullptr;
    const std::string script = "{\"info_hash\": \"" + hash + "\", \"data\": \"" + test->files_.file("data.bin") +
                               "\"" + extra +
                               ", \"steps\": [{\"handshake\": {}}, {\"send\": [5, \"c0\"]}, {\"send\": [1, \"\"]}, "
                               "{\"serve\": 64}]}";
    auto peer = std::make_unique<kxm_test::ScriptedPeer>("tests/support/bt_peer_script.py", script,
                                                         test->files_.file("peer.log"), std::vector<std::string>{}, 200);
    return peer->port() != 0 ? std::move(peer) : nullptr;
}

// A tracker answer naming 127.0.0.1 at each port, in order.
std::string tracker_answer(const std::vector<u16>& ports) {
    std::string compact;
    for (u16 port : ports)
        compact += std::string("\x7f\x00\x00\x01", 4) + static_cast<char>(port >> 8) + static_cast<char>(port & 0xFF);
    return "d8:intervali1800e5:peers" + std::to_string(compact.size()) + ":" + compact + "e";
}

// The task's end within seconds of the test clock (its last info when it runs on).
TASK_INFO run_to_end(u32 id, int seconds) {
    TASK_INFO info{};
    for (int second = 0; second < seconds; ++second) {
        kxm_test::TestClock::advance(1000);
        yb_sleep(20);
        if (kx_get_task_info(id, &info) == SUCCESS && info.state != TASK_STATE_RUNNING && info.state != TASK_STATE_IDLE)
            break;
    }
    return info;
}

void expect_four_files(BtTask* test) {
    for (u32 i = 0; i < 4; i++)
        EXPECT_EQ(kxm_test::file_sha256(test->downloads_.path() + "/four/f" + std::to_string(i)),
                  kxm_test::file_sha256(test->payload_ + "/f" + std::to_string(i)));
}

// A seeder that still holds the box's previous session (the box lost power, or its process was
// killed a moment before) refuses new connections from the box's address for a while, as
// transmission-daemon does. The task's only peer, given up after those refusals before any data
// came, is taken again when the tracker names it next, and the torrent finishes from it.
TEST_F(BtTask, AnOnlyPeerGivenUpAtTheStartComesBackWithTheNextAnnounce) {
    start(true);
    const std::string accept = files_.file("accept");
    auto peer = serving_peer(this, ", \"refuse_until_file\": \"" + accept + "\"");
    ASSERT_NE(peer, nullptr);
    kxm_test::TrackerStandIn tracker({{"/a", {tracker_answer({peer->port()})}}}, 200);
    ASSERT_TRUE(tracker.ok());
    u32 id = 0;
    ASSERT_EQ(create(torrent({tracker.url("/a")}), {0, 1, 2, 3}, &id), SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    auto given_up = [&] {
        return on_engine([&] {
            BT_TASK* task = task_of(id);
            return task != nullptr ? static_cast<int>(task->connect_manager.destroy_peer_res_num) : -1;
        });
    };
    // A cycle that falls between a connect and its refusal counts the peer as connected and its
    // retries start again; on a loaded machine that takes a few rounds more.
    for (int second = 0; second < 300 && given_up() == 0; ++second) {
        kxm_test::TestClock::advance(1000);
        yb_sleep(20);
    }
    ASSERT_GE(given_up(), 1) << "the refusing peer was never given up";
    ASSERT_TRUE(kxm_test::write_file(accept, ""));
    const TASK_INFO info = run_to_end(id, 400);
    const std::string log = kxm_test::read_file_text(files_.file("peer.log"));
    EXPECT_NE(log.find("hs "), std::string::npos) << "the peer never saw the box again\n" << log;
    EXPECT_GE(tracker.requests_to("/a").size(), 2u);
    ASSERT_EQ(info.state, TASK_STATE_SUCCESS) << "failure " << info.failure_code << ", " << info.downloaded_bytes
                                              << " bytes\n" << log;
    expect_four_files(this);
}

// Two peers on one address whose ports differ only in their high byte are two peers: the seeder
// named second is used although the first (nothing listens there, or something that is no peer)
// came before it.
TEST_F(BtTask, TwoPeersOnOneAddressAreBothTaken) {
    start(true);
    auto peer = serving_peer(this);
    ASSERT_NE(peer, nullptr);
    const u16 other = static_cast<u16>(peer->port() ^ 0x100);
    kxm_test::TrackerStandIn tracker({{"/a", {tracker_answer({other, peer->port()})}}}, 200);
    ASSERT_TRUE(tracker.ok());
    u32 id = 0;
    ASSERT_EQ(create(torrent({tracker.url("/a")}), {0, 1, 2, 3}, &id), SUCCESS);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    const TASK_INFO info = run_to_end(id, 100);
    ASSERT_EQ(info.state, TASK_STATE_SUCCESS) << "failure " << info.failure_code << "\n"
                                              << kxm_test::read_file_text(files_.file("peer.log"));
    expect_four_files(this);
}

}  // namespace
