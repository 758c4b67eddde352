// test-labels: integration slow
// test-timeout: 300
// Torrents downloaded through the engine API from real BitTorrent peers: transmission-daemon
// seeding a six-file torrent announced through opentracker, and a python3-libtorrent seeder named
// by the torrent's tracker. What the seeder served is read from transmission-remote. A child
// process killed with SIGKILL mid-download is continued by the next one from its resume records.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/bt/torrent_parser.h"
#include "engine/task/engine_api.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_task.h"
#include "engine/task/task_snapshot.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/settings.h"
#include "platform/thread.h"
#include "tests/support/bt_peers.h"
#include "tests/support/lt_dht.h"
#include "tests/support/udp_peer.h"
#include "tests/support/test_support.h"

namespace {

using kxm_test::TempDir;

struct FixtureFile {
    const char* name;
    u64 size;
};
// A file of one byte past a block, a one-byte and an empty file, one that ends inside a piece, one
// of several MiB and one that starts inside a piece.
const FixtureFile kFiles[] = {{"a.bin", 16385}, {"b.bin", 1},           {"c.bin", 0},
                              {"d.bin", 40000}, {"e.bin", (3u << 20) + 5}, {"f.bin", 70000}};
const u32 kFileCount = sizeof kFiles / sizeof kFiles[0];
const char kTitle[] = "fixture";

const char kChildTorrent[] = "KXM_BT_CHILD_TORRENT";
const char kChildSave[] = "KXM_BT_CHILD_SAVE";

std::string quote(const std::string& text) { return "'" + text + "'"; }

std::string info_hash_hex(const std::string& torrent) { return kxm_test::torrent_info_hash_hex(torrent); }

// "Uploaded: 3.1 MB" of transmission-remote -i, in bytes (decimal units as it prints them).
u64 uploaded_bytes(const std::string& info) {
    const size_t at = info.find("Uploaded:");
    if (at == std::string::npos) return 0;
    double value = 0;
    char unit[8] = {};
    if (sscanf(info.c_str() + at, "Uploaded: %lf %7s", &value, unit) < 1) return 0;
    const std::string u = unit;
    double scale = 1;
    if (u == "kB" || u == "KB") scale = 1e3;
    if (u == "MB") scale = 1e6;
    if (u == "GB") scale = 1e9;
    return static_cast<u64>(value * scale);
}

// In a child: the engine downloads every file until killed.
void child_download() {
    TempDir cfg;
    setting_cfg_dir(cfg.path().c_str());
    kxm_test::write_file(cfg.file("download.cfg"), "res_query_setting.cmd_retry_times=0\n");
    kx_set_log_conf_path(cfg.file("log.conf").c_str());
    if (kx_init(nullptr) != SUCCESS) _exit(2);
    const std::string torrent = getenv(kChildTorrent), save = getenv(kChildSave);
    u32 indexes[kFileCount];
    for (u32 i = 0; i < kFileCount; i++) indexes[i] = i;
    u32 id = 0;
    if (kx_create_new_bt_task(torrent.c_str(), static_cast<u32>(torrent.size()), save.c_str(),
                              static_cast<u32>(save.size()), indexes, kFileCount, &id) != SUCCESS ||
        kx_start_task(id) != SUCCESS)
        _exit(3);
    for (;;) yb_sleep(1000);
}

class BtDownload : public ::testing::Test {
protected:
    void SetUp() override {
        if (getenv(kChildTorrent) != nullptr) child_download();
        if (!kxm_test::TransmissionSeeder::installed() || !kxm_test::OpenTracker::installed())
            GTEST_SKIP() << "transmission-daemon or opentracker missing (scripts/install-deps)";
        payload_ = seed_.path() + "/" + kTitle;
        ASSERT_EQ(mkdir(payload_.c_str(), 0755), 0);
        for (u32 i = 0; i < kFileCount; i++)
            ASSERT_TRUE(kxm_test::write_file(payload_ + "/" + kFiles[i].name, kxm_test::random_bytes(kFiles[i].size, 70 + i)));
    }
    void TearDown() override {
        if (engine_up_) kx_uninit();
        setting_cfg_dir(nullptr);
    }

    // The torrent of the fixture (32 KiB pieces) announcing to url.
    std::string make_torrent(const std::string& url) {
        const std::string torrent = seed_.path() + "/fixture.torrent";
        int status = -1;
        kxm_test::run_command("mktorrent -l 15 -a " + quote(url) + " -o " + quote(torrent) + " " + quote(payload_) +
                                  " >/dev/null 2>&1",
                              &status);
        return status == 0 ? torrent : "";
    }
    // The fixture's torrent announcing to an opentracker started for it (hash_, tracker_). The
    // tracker's whitelist needs the info-hash, which needs the tracker's URL; the hash does not
    // cover the announce URL, so a first torrent with a placeholder URL gives it. Empty on failure.
    std::string tracked_torrent() {
        const std::string probe = make_torrent("http://127.0.0.1:1/announce");
        if (probe.empty()) return "";
        hash_ = info_hash_hex(probe);
        unlink(probe.c_str());
        if (hash_.size() != 40) return "";
        tracker_ = std::make_unique<kxm_test::OpenTracker>(hash_);
        if (!tracker_->ok()) return "";
        const std::string torrent = make_torrent(tracker_->url("/announce"));
        return info_hash_hex(torrent) == hash_ ? torrent : "";
    }
    static std::vector<u32> all_files() {
        std::vector<u32> all;
        for (u32 i = 0; i < kFileCount; i++) all.push_back(i);
        return all;
    }
    static u64 total_size() {
        u64 total = 0;
        for (const auto& f : kFiles) total += f.size;
        return total;
    }
    // The task ends within timeout_s in success.
    static ::testing::AssertionResult succeeds(u32 id, int timeout_s = 180) {
        const TASK_INFO info = wait_end(id, timeout_s);
        if (info.state == TASK_STATE_SUCCESS) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "state " << info.state << ", failure " << info.failure_code << ", "
                                             << info.downloaded_bytes << " of " << info.file_size << " bytes";
    }
    void start_engine(const std::string& extra = "") {
        ASSERT_EQ(setting_cfg_dir(cfg_.path().c_str()), SUCCESS);
        ASSERT_TRUE(kxm_test::write_file(cfg_.file("download.cfg"), "res_query_setting.cmd_retry_times=0\n" + extra));
        ASSERT_EQ(kx_set_log_conf_path(cfg_.file("log.conf").c_str()), SUCCESS);
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        engine_up_ = true;
    }
    u32 create(const std::string& torrent, const std::vector<u32>& indexes, std::string save = "") {
        if (save.empty()) save = save_path();
        u32 id = 0;
        EXPECT_EQ(kx_create_bt_task(torrent.c_str(), static_cast<u32>(torrent.size()), save.c_str(),
                                    static_cast<u32>(save.size()), indexes.data(), static_cast<u32>(indexes.size()),
                                    TORRENT_SWITCH_MODE_DEFAULT, &id),
                  SUCCESS);
        return id;
    }
    static TASK_INFO wait_end(u32 id, int timeout_s) {
        TASK_INFO info{};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        while (std::chrono::steady_clock::now() < deadline) {
            if (kx_get_task_info(id, &info) == SUCCESS && info.state != TASK_STATE_RUNNING &&
                info.state != TASK_STATE_IDLE)
                return info;
            yb_sleep(100);
        }
        return info;
    }
    std::string save_path() const { return downloads_.path() + "/"; }
    std::string downloaded(u32 i) const { return save_path() + kTitle + "/" + kFiles[i].name; }
    std::string original(u32 i) const { return payload_ + "/" + kFiles[i].name; }
    void expect_equal(u32 i) {
        ASSERT_EQ(yb_file_exist(downloaded(i).c_str()), 1) << kFiles[i].name;
        EXPECT_EQ(kxm_test::file_sha256(downloaded(i)), kxm_test::file_sha256(original(i))) << kFiles[i].name;
    }
    // Nothing of the download's own bookkeeping stays beside the files.
    void expect_clean(const std::string& hash) {
        const std::string listing = kxm_test::run_command("find " + quote(downloads_.path()) + " -type f");
        EXPECT_EQ(listing.find(".qd"), std::string::npos) << listing;
        EXPECT_EQ(listing.find(".tmp"), std::string::npos) << listing;
        std::string upper;
        for (char c : hash) upper += static_cast<char>(toupper(c));
        EXPECT_EQ(listing.find(upper), std::string::npos) << listing;
    }

    TempDir seed_;
    TempDir downloads_;
    TempDir cfg_;
    std::string payload_;
    std::string hash_;
    std::unique_ptr<kxm_test::OpenTracker> tracker_;
    bool engine_up_ = false;
};

TEST_F(BtDownload, EveryFileFromTransmissionThroughOpentracker) {
    const std::string torrent = tracked_torrent();
    ASSERT_FALSE(torrent.empty()) << "mktorrent or opentracker failed";
    kxm_test::TransmissionSeeder seeder(seed_.path(), 240);
    ASSERT_TRUE(seeder.ok()) << seeder.log();
    ASSERT_TRUE(seeder.seed(torrent, 30000)) << seeder.torrent_info();

    start_engine();
    std::vector<u32> all = all_files();
    const u32 id = create(torrent, all);
    ASSERT_NE(id, 0u);
    // The same torrent a second time is refused while the first task lives.
    u32 second = 0;
    EXPECT_EQ(kx_create_bt_task(torrent.c_str(), static_cast<u32>(torrent.size()), save_path().c_str(),
                                static_cast<u32>(save_path().size()), all.data(), kFileCount,
                                TORRENT_SWITCH_MODE_DEFAULT, &second),
              4216);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    ASSERT_TRUE(succeeds(id));
    for (u32 i = 0; i < kFileCount; i++) expect_equal(i);
    BT_SUB_FILE_INFO sub{};
    ASSERT_EQ(kx_get_bt_file_info(id, 4, &sub), SUCCESS);
    EXPECT_EQ(sub.file_size, kFiles[4].size);
    u32 count = kFileCount, indexes[kFileCount] = {};
    ASSERT_EQ(kx_get_bt_download_file_index(id, &count, indexes), SUCCESS);
    EXPECT_EQ(count, kFileCount);
    // The seeder served the torrent about once: no block was fetched twice (the pieces the box
    // drops or asks for again after a choke stay well under a tenth).
    const u64 served = uploaded_bytes(seeder.torrent_info());
    EXPECT_GE(served, total_size() * 9 / 10);
    EXPECT_LE(served, total_size() * 11 / 10) << seeder.torrent_info();
    ASSERT_EQ(kx_stop_task(id), SUCCESS);
    ASSERT_EQ(kx_delete_task(id), SUCCESS);
    expect_clean(hash_);
}

TEST_F(BtDownload, OnlyTheWantedFilesFromTransmission) {
    const std::string torrent = tracked_torrent();
    ASSERT_FALSE(torrent.empty());
    kxm_test::TransmissionSeeder seeder(seed_.path(), 240);
    ASSERT_TRUE(seeder.ok());
    ASSERT_TRUE(seeder.seed(torrent, 30000)) << seeder.torrent_info();
    start_engine();
    const u32 id = create(torrent, {3, 0});
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    ASSERT_TRUE(succeeds(id));
    expect_equal(0);
    expect_equal(3);
    for (u32 i : {1u, 2u, 4u, 5u}) EXPECT_NE(yb_file_exist(downloaded(i).c_str()), 1) << kFiles[i].name;
    ASSERT_EQ(kx_stop_task(id), SUCCESS);
    ASSERT_EQ(kx_delete_task(id), SUCCESS);
    expect_clean(hash_);
}

TEST_F(BtDownload, AKilledDownloadResumes) {
    const std::string torrent = tracked_torrent();
    ASSERT_FALSE(torrent.empty());
    kxm_test::TransmissionSeeder seeder(seed_.path(), 240);
    ASSERT_TRUE(seeder.ok());
    ASSERT_TRUE(seeder.seed(torrent, 30000)) << seeder.torrent_info();

    // The child dies once the seeder has served a tenth of the torrent.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv(kChildTorrent, torrent.c_str(), 1);
        setenv(kChildSave, save_path().c_str(), 1);
        child_download();
    }
    bool started = false;
    for (int waited = 0; waited < 120000 && !started; waited += 50) {
        started = uploaded_bytes(seeder.torrent_info()) > 400000;
        if (!started) usleep(50 * 1000);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(started) << "the child never got data";
    const u64 before = uploaded_bytes(seeder.torrent_info());

    start_engine();
    const u32 id = create(torrent, all_files());
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    ASSERT_TRUE(succeeds(id)) << seeder.torrent_info() << seeder.peer_info();
    for (u32 i = 0; i < kFileCount; i++) expect_equal(i);
    const u64 after = uploaded_bytes(seeder.torrent_info());
    EXPECT_LT(after - before, total_size()) << "the second run fetched the whole torrent again";
}

TEST_F(BtDownload, EveryFileFromALibtorrentSeederThroughOpentracker) {
    if (!kxm_test::LibtorrentSeeder::installed()) GTEST_SKIP() << "python3-libtorrent missing";
    const std::string torrent = tracked_torrent();
    ASSERT_FALSE(torrent.empty());
    kxm_test::LibtorrentSeeder seeder(torrent, seed_.path(), 240);
    ASSERT_TRUE(seeder.ok());
    start_engine();
    const u32 id = create(torrent, all_files());
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    ASSERT_TRUE(succeeds(id));
    for (u32 i = 0; i < kFileCount; i++) expect_equal(i);
}

// A torrent without trackers: the seeder is found through the DHT alone, from a node the box was
// bootstrapped from.
TEST_F(BtDownload, ATorrentWithoutTrackersFromTheDht) {
    if (!kxm_test::LibtorrentDht::installed()) GTEST_SKIP() << "python3-libtorrent missing";
    TempDir work;
    kxm_test::LibtorrentDht dht(work.file("lt"), 240);
    ASSERT_TRUE(dht.ok()) << "N did not learn of S's torrent";
    const u16 dht_port = kxm_test::free_udp_port_pair();
    const u16 kad_port = kxm_test::free_udp_port_pair();
    ASSERT_NE(dht_port, 0);
    start_engine("dk_setting._dht_bootstrap_hosts=127.0.0.1:" + std::to_string(dht.n_port()) + ";\n" +
                 "dk_setting._dht_udp_port=" + std::to_string(dht_port) + "\n" +
                 "dk_setting._kad_udp_port=" + std::to_string(kad_port) + "\n" +
                 "dk_setting._dht_cfg_path=" + cfg_.file("dht.cfg") + "\n" +
                 "dk_setting._kad_cfg_path=" + cfg_.file("kad.cfg") + "\n");
    const u32 id = create(work.file("lt/dht.torrent"), {0});
    ASSERT_NE(id, 0u);
    ASSERT_EQ(kx_start_task(id), SUCCESS);
    ASSERT_TRUE(succeeds(id));
    EXPECT_EQ(kxm_test::file_sha256(save_path() + "dht_payload.bin"),
              kxm_test::file_sha256(work.file("lt/payload/dht_payload.bin")));
}

}  // namespace
