// test-labels: integration
// test-timeout: 400
// Acceleration of BitTorrent sub-files through the engine API, with hubsim standing in for the BT
// hub, the server hub and the peer hubs: at most three sub-files at once, a server-hub size that
// differs from the torrent's ends one for good, a stop cancels every query of every accelerated
// sub-file, the server hub is asked at most twice, the DPHub again 2,000 ms after it had no owner
// node (test clock); and a sub-file fetched partly from an nginx mirror the server hub names and
// partly from a scripted seeder, equal to the fixture, also when the mirror has a wrong byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/bt/torrent_parser.h"
#include "engine/hub/hub_device.h"
#include "engine/hub/hub_frame.h"
#include "engine/task/bt_task.h"
#include "engine/task/bt_task_accelerate.h"
#include "engine/task/engine_api.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/task_manager.h"
#include "platform/errors.h"
#include "platform/settings.h"
#include "platform/thread.h"
#include "tests/engine/hub/hub_engine_env.h"
#include "tests/platform/cid_oracle.h"
#include "tests/support/hubsim.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_support.h"
#include "tests/support/tracker_stand_in.h"

namespace {

using kxm_test::JsonValue;
using kxm_test::on_engine;
using kxm_test::TempDir;
using kxm_test::TestClock;

std::string quote(const std::string& text) { return "'" + text + "'"; }

bool tools_present() {
    int status = -1;
    kxm_test::run_command("command -v mktorrent", &status);
    return status == 0;
}

const char kCid[] = "C1C1C1C1C1C1C1C1C1C1C1C1C1C1C1C1C1C1C1C1";
const char kGcid[] = "D2D2D2D2D2D2D2D2D2D2D2D2D2D2D2D2D2D2D2D2";

class BtAccelerate : public ::testing::Test {
public:
    void TearDown() override {
        if (started_) kx_uninit();
        if (clock_) TestClock::uninstall();
        setting_cfg_dir(nullptr);
    }
    // Files of the given sizes in folder `name` of files_ (random bytes, one seed each).
    void payload(const std::string& name, const std::vector<u64>& sizes) {
        payload_ = files_.path() + "/" + name;
        ASSERT_EQ(mkdir(payload_.c_str(), 0755), 0);
        for (u32 i = 0; i < sizes.size(); i++)
            ASSERT_TRUE(kxm_test::write_file(file_name(i), kxm_test::random_bytes(sizes[i], 30 + i)));
    }
    std::string file_name(u32 i) const { return payload_ + "/f" + std::to_string(i); }
    std::string torrent(const std::vector<std::string>& trackers, const std::string& name) {
        const std::string path = files_.file(name);
        std::string command = "mktorrent -l 15 -o " + quote(path);
        for (const auto& url : trackers) command += " -a " + quote(url);
        int status = -1;
        kxm_test::run_command(command + " " + quote(payload_) + " >/dev/null 2>&1", &status);
        EXPECT_EQ(status, 0);
        return path;
    }
    // The engine with the hub kinds 0 to 4 at hubsim (every other kind refused), after the server
    // hub's start-up enrol was answered, so that the scripts of kind 0 are the sub-files'.
    void start(bool test_clock, const std::string& extra = "") {
        if (test_clock) TestClock::install();
        clock_ = test_clock;
        std::vector<u32> refused;
        for (u32 kind = HUB_KIND_EMULE_HUB; kind < HUB_KIND_COUNT; kind++) refused.push_back(kind);
        ASSERT_EQ(setting_cfg_dir(cfg_.path().c_str()), SUCCESS);
        ASSERT_TRUE(kxm_test::write_file(
            cfg_.file("download.cfg"),
            kxm_test::hub_settings(&hub_, refused, kxm_test::closed_loopback_port(),
                                   "res_query_setting.cmd_retry_times=0\n" + extra)));
        ASSERT_EQ(kx_set_log_conf_path(cfg_.file("log.conf").c_str()), SUCCESS);
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        started_ = true;
        ASSERT_TRUE(hub_.wait("answer", HUB_KIND_SHUB, 1, 30)) << "the enrol";
    }
    u32 create(const std::string& seed, const std::vector<u32>& indexes) {
        const std::string save = downloads_.path() + "/";
        u32 id = 0;
        EXPECT_EQ(kx_create_bt_task(seed.c_str(), static_cast<u32>(seed.size()), save.c_str(),
                                    static_cast<u32>(save.size()), indexes.data(), static_cast<u32>(indexes.size()),
                                    TORRENT_SWITCH_MODE_DEFAULT, &id),
                  SUCCESS);
        return id;
    }
    // fn on the engine thread with the task of id (not called when it is gone).
    template <typename T>
    T read(u32 id, const std::function<T(BT_TASK*)>& fn) {
        T value{};
        on_engine([&] {
            TASK* task = nullptr;
            if (tm_get_task_by_id(id, &task) == SUCCESS && bt_task_of(task) != nullptr) value = fn(bt_task_of(task));
            return 0;
        });
        return value;
    }
    // Seconds of the test clock until fn holds; false when it never did.
    bool advance_until(u32 id, const std::function<bool(BT_TASK*)>& fn, int seconds = 60) {
        for (int i = 0; i < seconds * 5; i++) {
            if (read<bool>(id, fn)) return true;
            if (i % 5 == 4) TestClock::advance(1000);
            yb_sleep(20);
        }
        return read<bool>(id, fn);
    }
    size_t requests(u32 kind, long long command) {
        size_t n = 0;
        for (JsonValue& r : hub_.records("request", static_cast<int>(kind)))
            if (command < 0 || kxm_test::json_int(r.get(), "command") == command) n++;
        return n;
    }
    std::string urgent_log() const { return kxm_test::read_file_text(cfg_.file("de_urgent_file.txt")); }
    static std::string bt_hub_answer(u64 size, const std::string& cid, const std::string& gcid, u32 block_size,
                                     const std::string& bcids) {
        return R"({"code":4002,"result":1,"fields":{"known":1,"size":)" + std::to_string(size) + R"(,"cid":")" + cid +
               R"(","gcid":")" + gcid + R"(","block_size":)" + std::to_string(block_size) + R"(,"bcids":")" + bcids +
               R"("}})";
    }
    // A 2022 naming the content.
    static std::string shub_answer(u64 size) {
        return R"({"code":2022,"result":1,"fields":{"cid":")" + std::string(kCid) + R"(","gcid":")" + kGcid +
               R"(","size":)" + std::to_string(size) + "}}";
    }

    kxm_test::HubSim hub_{300};
    TempDir files_;
    TempDir downloads_;
    TempDir cfg_;
    std::string payload_;
    bool started_ = false;
    bool clock_ = false;
};

// Commands of the task's sub-files on a hub kind's device, current and queued.
u32 sub_file_commands(BT_TASK* task, u32 kind) {
    HUB_DEVICE* device = res_query_get_device(kind);
    if (device == nullptr) return 0;
    auto mine = [&](const HUB_COMMAND* cmd) {
        return cmd != nullptr && cmd->requester != nullptr && cmd->requester->task == &task->base &&
               cmd->requester->file_index >= 0;
    };
    u32 n = mine(device->cur_cmd) ? 1 : 0;
    if (mine(device->answering)) n++;
    for (LIST_NODE* node = device->cmd_queue.next; node != &device->cmd_queue; node = node->next)
        if (mine(static_cast<HUB_COMMAND*>(node->element))) n++;
    return n;
}

// "state/acceleration state/error/hub query state" of each sub-file, for failure messages.
std::string file_states(BT_TASK* t) {
    std::string out;
    for (u32 i = 0; i < t->file_count; i++) {
        const BT_FILE_INFO& f = t->files[i];
        out += std::to_string(f.state) + "/" + std::to_string(f.accel_state) + "/" + std::to_string(f.error_code) +
               "/" + std::to_string(f.query_state) + " ";
    }
    return out;
}

u32 accel_state_count(BT_TASK* task, u32 state) {
    u32 n = 0;
    for (u32 i = 0; i < task->file_count; i++) n += task->files[i].accel_state == state ? 1 : 0;
    return n;
}

// Four sub-files the BT hub knows: three are accelerated while the server hub holds the first query
// in silence; the connection's end fails it, the second is answered with a size the torrent does
// not have, which ends that acceleration for good, and only then the fourth starts. The peer
// queries of the answered ones wait on silent hubs until the stop cancels them all.
TEST_F(BtAccelerate, AtMostThreeAtOnceASizeMismatchEndsOneAndTheStopCancelsEveryQuery) {
    if (!tools_present()) GTEST_SKIP() << "mktorrent missing (scripts/install-deps)";
    ASSERT_TRUE(hub_.ok());
    payload("four", {20000, 20000, 20000, 20000});
    start(true, "bt.sub_file_max_num=5\n");
    // One block of 32 KiB per sub-file: the data manager holds block hashes from the BT hub.
    ASSERT_TRUE(hub_.set_default(HUB_KIND_BT_HUB, bt_hub_answer(20000, kCid, kGcid, 32768, std::string(40, '1'))));
    ASSERT_TRUE(hub_.script(HUB_KIND_SHUB, "[" + std::string(R"({"silence":true},)") + shub_answer(99999) + "]"));
    ASSERT_TRUE(hub_.set_default(HUB_KIND_SHUB, shub_answer(20000)));
    for (u32 kind : {HUB_KIND_PHUB, HUB_KIND_PARTNER_CDN, HUB_KIND_TRACKER})
        ASSERT_TRUE(hub_.set_default(kind, R"({"silence":true})"));
    const u32 id = create(torrent({}, "four.torrent"), {0, 1, 2, 3});
    ASSERT_EQ(kx_start_task(id), SUCCESS);

    ASSERT_TRUE(advance_until(id, [](BT_TASK* t) { return t->accelerated == 3; })) << read<std::string>(id, file_states);
    // The device asks one at a time: while the first query is held, the other two wait behind it,
    // and more seconds pass without a fourth acceleration.
    for (int i = 0; i < 2; i++) {
        TestClock::advance(1000);
        yb_sleep(100);
    }
    EXPECT_EQ(read<u32>(id, [](BT_TASK* t) { return t->accelerated; }), 3u);
    EXPECT_EQ(read<u32>(id, [](BT_TASK* t) { return accel_state_count(t, BT_ACCEL_NONE); }), 1u);
    EXPECT_EQ(read<u32>(id, [](BT_TASK* t) { return sub_file_commands(t, HUB_KIND_SHUB); }), 3u);
    EXPECT_EQ(requests(HUB_KIND_SHUB, 2021), 1u);

    // The mismatch ends that acceleration for good; the fourth sub-file takes its place.
    ASSERT_TRUE(hub_.release());
    ASSERT_TRUE(advance_until(id, [](BT_TASK* t) {
        return accel_state_count(t, BT_ACCEL_NOT_ELIGIBLE) == 1 && accel_state_count(t, BT_ACCEL_RUNNING) == 3;
    })) << read<std::string>(id, file_states);
    EXPECT_NE(urgent_log().find("DT_ERR_INVALID_FILE_SIZE, file_index = "), std::string::npos) << urgent_log();
    EXPECT_NE(urgent_log().find("filesize from shub = 99999, bt_torrent filesize = 20000"), std::string::npos);
    const u32 ended = read<u32>(id, [](BT_TASK* t) {
        for (u32 i = 0; i < t->file_count; i++)
            if (t->files[i].accel_state == BT_ACCEL_NOT_ELIGIBLE) return t->files[i].file_index;
        return 99u;
    });
    BT_SUB_FILE_INFO snapshot{};
    ASSERT_TRUE(advance_until(id, [&](BT_TASK*) {
        return kx_get_bt_file_info(id, ended, &snapshot) == SUCCESS && snapshot.accel_state == BT_ACCEL_NOT_ELIGIBLE;
    }, 5));
    // The other answers lead to the peer queries, which the silent hubs hold: one running per
    // device, the others queued behind it.
    ASSERT_TRUE(advance_until(id, [](BT_TASK* t) {
        return sub_file_commands(t, HUB_KIND_PHUB) == 2 && sub_file_commands(t, HUB_KIND_TRACKER) == 2 &&
               sub_file_commands(t, HUB_KIND_PARTNER_CDN) == 2;
    }, 20));
    for (int i = 0; i < 3; i++) {
        TestClock::advance(1000);
        yb_sleep(100);
    }
    EXPECT_EQ(requests(HUB_KIND_SHUB, 2021), 4u) << "the ended sub-file is not chosen again";
    EXPECT_EQ(read<u32>(id, [](BT_TASK* t) {
                  u32 waits = 0;
                  for (u32 i = 0; i < t->file_count; i++)
                      waits += t->files[i].accel != nullptr && t->files[i].accel->dphub_wait_timer != 0 ? 1 : 0;
                  return waits;
              }),
              2u)
        << "each answered sub-file waits for the DPHub's owner node";

    ASSERT_EQ(kx_stop_task(id), SUCCESS);
    EXPECT_TRUE(read<bool>(id, [](BT_TASK* t) {
        bool none = t->accelerated == 0 && accel_state_count(t, BT_ACCEL_RUNNING) == 0;
        for (u32 kind : {HUB_KIND_SHUB, HUB_KIND_PHUB, HUB_KIND_PARTNER_CDN, HUB_KIND_TRACKER})
            none = none && sub_file_commands(t, kind) == 0;
        for (u32 i = 0; i < t->file_count; i++) {
            CONNECT_MANAGER* sub = nullptr;
            none = none && t->files[i].accel == nullptr &&
                   cm_get_sub_connect_manager(&t->connect_manager, static_cast<i32>(t->files[i].file_index), &sub) !=
                       SUCCESS;
        }
        return none;
    })) << "a query, record or sub connect manager outlived the stop";
    // The held connections end; nothing reaches the stopped sub-files, and no timer fires on them.
    ASSERT_TRUE(hub_.release());
    for (int i = 0; i < 5; i++) {
        TestClock::advance(1000);
        yb_sleep(50);
    }
    EXPECT_EQ(requests(HUB_KIND_SHUB, 2021), 4u);
    ASSERT_EQ(kx_delete_task(id), SUCCESS);
}

// The server hub knows nothing of the sub-file: it is asked again by the 120-s timer once, then
// no more; the DPHub, whose owner node is unknown, is asked again every 2,000 ms.
TEST_F(BtAccelerate, TheServerHubIsAskedTwiceAtMostAndTheDphubAgainAfter2000Ms) {
    if (!tools_present()) GTEST_SKIP() << "mktorrent missing (scripts/install-deps)";
    ASSERT_TRUE(hub_.ok());
    payload("two", {1000, 20000});
    start(true);
    ASSERT_TRUE(hub_.set_default(HUB_KIND_BT_HUB, bt_hub_answer(20000, kCid, kGcid, 32768, std::string(40, '1'))));
    ASSERT_TRUE(hub_.set_default(HUB_KIND_SHUB, R"({"code":2022,"result":0,"fields":{"tail":[0]}})"));
    ASSERT_TRUE(hub_.set_default(HUB_KIND_PHUB, R"({"code":60,"result":1})"));
    ASSERT_TRUE(hub_.set_default(HUB_KIND_PARTNER_CDN, R"({"code":60,"result":1})"));
    ASSERT_TRUE(hub_.set_default(HUB_KIND_TRACKER, R"({"code":236,"result":1})"));
    const u32 id = create(torrent({}, "two.torrent"), {1});
    ASSERT_EQ(kx_start_task(id), SUCCESS);

    auto accel = [](BT_TASK* t) { return t->files[0].accel; };
    auto wait_timer = [&](BT_TASK* t) { return accel(t) != nullptr ? accel(t)->dphub_wait_timer : 0u; };
    ASSERT_TRUE(advance_until(id, [&](BT_TASK* t) {
        return accel(t) != nullptr && accel(t)->shub_state == BT_QUERY_FAILED && wait_timer(t) != 0;
    }));
    EXPECT_NE(urgent_log().find("bt_res_query_shub_callback, bdm_shub_no_result"), std::string::npos);
    // Each wait that ends asks again and, with the owner still unknown, arms the next one.
    const u32 armed = read<u32>(id, wait_timer);
    TestClock::advance(2100);
    ASSERT_TRUE(advance_until(id, [&](BT_TASK* t) { return wait_timer(t) != 0 && wait_timer(t) != armed; }, 1));
    const u32 next = read<u32>(id, wait_timer);
    TestClock::advance(1000);
    yb_sleep(200);
    EXPECT_EQ(read<u32>(id, wait_timer), next) << "asked again before 2,000 ms";
    TestClock::advance(1200);
    EXPECT_TRUE(advance_until(id, [&](BT_TASK* t) { return wait_timer(t) != 0 && wait_timer(t) != next; }, 1))
        << "not asked again at 2,000 ms";
    ASSERT_EQ(requests(HUB_KIND_SHUB, 2021), 1u);
    // The acceleration timer asks the server hub again at 120 s, once.
    for (int i = 0; i < 100; i++) {
        TestClock::advance(1000);
        yb_sleep(10);
    }
    EXPECT_EQ(requests(HUB_KIND_SHUB, 2021), 1u) << "too early";
    ASSERT_TRUE(advance_until(id, [&](BT_TASK*) { return requests(HUB_KIND_SHUB, 2021) == 2; }, 20));
    ASSERT_TRUE(advance_until(id, [](BT_TASK* t) { return t->accel_stats[BT_ACCEL_STATS_SHUB].answered == 2; }, 5));
    for (int i = 0; i < 250; i++) {
        TestClock::advance(1000);
        yb_sleep(10);
    }
    EXPECT_EQ(requests(HUB_KIND_SHUB, 2021), 2u) << "the server hub asked a third time";
    EXPECT_EQ(read<u32>(id, [&](BT_TASK* t) { return accel(t) != nullptr ? accel(t)->shub_retries : 0u; }), 2u);
    // Its answers are counted in the reports' statistics.
    u32 words[P2SP_HUB_STATS_WORDS] = {};
    on_engine([&] {
        TASK* task = nullptr;
        if (tm_get_task_by_id(id, &task) == SUCCESS) bt_get_accel_hub_stats(bt_task_of(task), words);
        return 0;
    });
    EXPECT_EQ(words[3], 2u);
    EXPECT_EQ(words[4], 0u);
    ASSERT_EQ(kx_stop_task(id), SUCCESS);
    ASSERT_EQ(kx_delete_task(id), SUCCESS);
}

// Real time until fn holds, polled every 100 ms.
bool wait_for(const std::function<bool()>& fn, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 100) {
        if (fn()) return true;
        yb_sleep(100);
    }
    return fn();
}

// The info-hash of a torrent file, as hex.
std::string info_hash_of(const std::string& torrent) {
    std::string hash;
    on_engine([&] {
        TORRENT* parsed = nullptr;
        if (tp_create(&parsed, TORRENT_SWITCH_MODE_DEFAULT) != SUCCESS) return -1;
        const u8* bytes = nullptr;
        if (tp_parse_seed(parsed, torrent.c_str()) == SUCCESS && tp_get_file_info_hash(parsed, &bytes) == SUCCESS)
            hash = kxm_test::to_hex(bytes, 20);
        tp_destroy(parsed);
        return 0;
    });
    return hash;
}

// A tracker answer naming 127.0.0.1 at the port.
std::string tracker_answer(u16 port) {
    const std::string compact =
        std::string("\x7f\x00\x00\x01", 4) + static_cast<char>(port >> 8) + static_cast<char>(port & 0xFF);
    return "d8:intervali1800e5:peers6:" + compact + "e";
}

// A torrent of a small and a 700,000-byte file; only the second is wanted. The BT hub gives its
// ids (the python reference's), the server hub its block hashes and then an nginx mirror of it.
// The seeder, named by the tracker, serves eight blocks and waits until nginx has served ranges;
// then it serves on. The sub-file is checked piece by piece whatever its source, and ends equal.
void mirror_and_seeder(BtAccelerate* test, bool corrupt) {
    if (!tools_present()) GTEST_SKIP() << "mktorrent missing (scripts/install-deps)";
    if (kxm_test::NginxServer::program().empty()) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(test->hub_.ok());
    test->payload("pair", {1000, 700000});
    kxm_test::NginxServer nginx(std::vector<kxm_test::NginxServer::Site>(1), "", 300);
    ASSERT_TRUE(nginx.ok());
    std::string mirror = kxm_test::read_file_text(test->file_name(1));
    if (corrupt) mirror[300000] = static_cast<char>(mirror[300000] ^ 0x5A);
    ASSERT_TRUE(kxm_test::write_file(nginx.file("f1"), mirror));
    const cid_oracle::Ids ids = cid_oracle::reference_ids(test->file_name(1), false);
    ASSERT_EQ(ids.gcid.size(), 40u);
    std::string bcids;
    for (const auto& hex : ids.bcids) bcids += hex;

    test->start(false);
    const std::string hash = info_hash_of(test->torrent({"http://127.0.0.1:1/a"}, "probe.torrent"));
    ASSERT_EQ(hash.size(), 40u);
    std::string data;
    for (u32 i = 0; i < 2; i++) data += kxm_test::read_file_text(test->file_name(i));
    ASSERT_TRUE(kxm_test::write_file(test->files_.file("data.bin"), data));
    const std::string go = test->files_.file("go");
    // 22 pieces of 32 KiB: the bitfield ff ff fc.
    const std::string script = "{\"info_hash\": \"" + hash + "\", \"data\": \"" + test->files_.file("data.bin") +
                               "\", \"steps\": [{\"handshake\": {}}, {\"send\": [5, \"fffffc\"]}, {\"send\": [1, \"\"]}, "
                               "{\"serve\": 8}, {\"wait_file\": \"" + go + "\"}, {\"serve\": 64}, {\"drain\": 30}]}";
    kxm_test::ScriptedPeer seeder("tests/support/bt_peer_script.py", script, test->files_.file("peer.log"), {}, 300);
    ASSERT_NE(seeder.port(), 0);
    kxm_test::TrackerStandIn tracker({{"/a", {tracker_answer(seeder.port())}}}, 300);
    ASSERT_TRUE(tracker.ok());

    const u64 size = 700000;
    ASSERT_TRUE(test->hub_.set_default(HUB_KIND_BT_HUB, BtAccelerate::bt_hub_answer(size, ids.cid, ids.gcid, ids.part_size, bcids)));
    ASSERT_TRUE(test->hub_.script(HUB_KIND_SHUB, R"([{"code":2022,"result":1,"fields":{"cid":")" + ids.cid +
                                               R"(","gcid":")" + ids.gcid + R"(","size":)" + std::to_string(size) +
                                               R"(,"block_size":)" + std::to_string(ids.part_size) +
                                               R"(,"bcids":")" + bcids + R"("}}])"));
    ASSERT_TRUE(test->hub_.set_default(HUB_KIND_SHUB, R"({"code":2024,"result":1,"fields":{"cid":")" + ids.cid +
                                                    R"(","gcid":")" + ids.gcid + R"(","size":)" +
                                                    std::to_string(size) + R"(,"servers":[{"url":")" +
                                                    nginx.url(0, "/f1") + R"("}]}})"));
    ASSERT_TRUE(test->hub_.set_default(HUB_KIND_PHUB, R"({"code":60,"result":1})"));
    ASSERT_TRUE(test->hub_.set_default(HUB_KIND_PARTNER_CDN, R"({"code":60,"result":1})"));
    ASSERT_TRUE(test->hub_.set_default(HUB_KIND_TRACKER, R"({"code":236,"result":1})"));
    const u32 id = test->create(test->torrent({tracker.url("/a")}, "pair.torrent"), {1});
    ASSERT_EQ(kx_start_task(id), SUCCESS);

    auto mirrored = [&] {
        u64 bytes = 0;
        for (const auto& r : nginx.requests())
            if (r.target == "/f1" && !r.range.empty()) bytes += r.body_bytes;
        return bytes;
    };
    ASSERT_TRUE(wait_for([&] { return mirrored() > 0; }, 60000))
        << kxm_test::read_file_text(test->files_.file("peer.log")) << test->read<std::string>(id, file_states);
    // One sub connect manager, with at most one pipe to its one mirror.
    const u32 managers = test->read<u32>(id, [](BT_TASK* t) { return t->connect_manager.sub_connect_manager_map.set.size; });
    const u32 pipes = test->read<u32>(id, [](BT_TASK* t) {
        CONNECT_MANAGER* sub = nullptr;
        if (cm_get_sub_connect_manager(&t->connect_manager, 1, &sub) != SUCCESS) return 99u;
        return sub->working_server_pipe_list.size + sub->connecting_server_pipe_list.size;
    });
    EXPECT_EQ(managers, 1u);
    EXPECT_LE(pipes, 1u);
    ASSERT_TRUE(kxm_test::write_file(go, ""));
    TASK_INFO info{};
    ASSERT_TRUE(wait_for([&] {
        return kx_get_task_info(id, &info) == SUCCESS && info.state != TASK_STATE_RUNNING &&
               info.state != TASK_STATE_IDLE;
    }, 180000));
    ASSERT_EQ(info.state, static_cast<u32>(TASK_STATE_SUCCESS)) << info.failure_code;
    EXPECT_EQ(kxm_test::file_sha256(test->downloads_.path() + "/pair/f1"), kxm_test::file_sha256(test->file_name(1)));
    // Both gave bytes of it: the engine's counts by source, nginx's log of ranges.
    u64 server = 0, peer = 0, vip = 0, bt_peer = 0;
    on_engine([&] {
        TASK* task = nullptr;
        if (tm_get_task_by_id(id, &task) == SUCCESS)
            bdm_get_sub_file_dl_bytes(&bt_task_of(task)->data_manager, 1, &server, &peer, &vip, nullptr, &bt_peer);
        return 0;
    });
    EXPECT_GT(server, 0u);
    EXPECT_GT(bt_peer, 0u);
    if (corrupt) {
        EXPECT_GT(server + bt_peer, size) << "the wrong block was not fetched again";
    } else {
        EXPECT_LE(server + bt_peer, size * 11 / 10) << "blocks fetched twice";
    }
    EXPECT_GT(mirrored(), 0u);
    EXPECT_LE(mirrored(), size);
    EXPECT_EQ(test->requests(HUB_KIND_SHUB, 2021), 1u);
    EXPECT_EQ(test->requests(HUB_KIND_SHUB, 2023), 1u);
    // The sub-file's success ended its acceleration.
    EXPECT_EQ(test->read<u32>(id, [](BT_TASK* t) { return t->accelerated; }), 0u);
    ASSERT_EQ(kx_stop_task(id), SUCCESS);
    ASSERT_EQ(kx_delete_task(id), SUCCESS);
}


TEST_F(BtAccelerate, ASubFileFromAnNginxMirrorAndTheSeeder) { mirror_and_seeder(this, false); }
// A mirror with one wrong byte: its block fails the check and comes again, and the sub-file still
// ends equal to the fixture.
TEST_F(BtAccelerate, AMirrorsWrongBlockIsFetchedAgain) { mirror_and_seeder(this, true); }

// A cloud server source for a sub-file the hubs have not answered for: the sub-file is
// accelerated at once (its BT-hub query still runs), and the mirror alone completes it.
TEST_F(BtAccelerate, ACloudServerSourceAcceleratesItsSubFile) {
    if (!tools_present()) GTEST_SKIP() << "mktorrent missing (scripts/install-deps)";
    if (kxm_test::NginxServer::program().empty()) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(hub_.ok());
    payload("one", {150000});
    kxm_test::NginxServer nginx(std::vector<kxm_test::NginxServer::Site>(1), "", 300);
    ASSERT_TRUE(nginx.ok());
    ASSERT_TRUE(kxm_test::write_file(nginx.file("f0"), kxm_test::read_file_text(file_name(0))));
    start(false);
    ASSERT_TRUE(hub_.set_default(HUB_KIND_BT_HUB, R"({"silence":true})"));
    const u32 id = create(torrent({}, "one.torrent"), {0});
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    BT_SUB_FILE_INFO sub{};
    ASSERT_TRUE(wait_for([&] {
        return kx_get_bt_file_info(id, 0, &sub) == SUCCESS && sub.state == BT_SUB_FILE_DOWNLOADING &&
               sub.query_state == BT_QUERY_RUNNING;
    }, 30000));
    const std::string url = nginx.url(0, "/f0");
    KX_TASK_RESOURCE source{};
    source.kind = KX_TASK_RESOURCE_SERVER;
    source.file_index = 0;
    source.server.url = url.c_str();
    source.server.url_len = static_cast<u32>(url.size());
    ASSERT_EQ(kx_add_task_resource(id, &source), SUCCESS);
    EXPECT_EQ(read<u32>(id, [](BT_TASK* t) { return t->files[0].accel_state; }), static_cast<u32>(BT_ACCEL_RUNNING));
    TASK_INFO info{};
    ASSERT_TRUE(wait_for([&] {
        return kx_get_task_info(id, &info) == SUCCESS && info.state != TASK_STATE_RUNNING &&
               info.state != TASK_STATE_IDLE;
    }, 120000));
    ASSERT_EQ(info.state, static_cast<u32>(TASK_STATE_SUCCESS)) << info.failure_code;
    // A folder of one file makes a single-file torrent.
    EXPECT_EQ(kxm_test::file_sha256(downloads_.path() + "/f0"), kxm_test::file_sha256(file_name(0)));
    u64 served = 0;
    for (const auto& r : nginx.requests())
        if (r.target == "/f0") served += r.body_bytes;
    EXPECT_GE(served, 150000u);
    EXPECT_LE(served, 165000u);
    ASSERT_EQ(kx_stop_task(id), SUCCESS);
    ASSERT_EQ(kx_delete_task(id), SUCCESS);
}

}  // namespace
