// test-labels: integration slow
// test-timeout: 300
// test-shards: 3
// Magnet tasks through the engine API against real peers: a python3-libtorrent seeder named by
// opentracker through the link's tr=, the libtorrent DHT node and seeder for a link without
// trackers, python3 -m http.server as the torrent cache (bt_magnet.torrent_host), and the
// scripted metadata peer (tests/support/bt_metadata_peer.py) for the peers that send bad metadata.
// Files of the user's ("0" and "1") in the save folder must survive every run byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/bt/torrent_parser.h"
#include "engine/task/engine_api.h"
#include "engine/task/engine_api_query.h"
#include "engine/task/engine_api_task.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/settings.h"
#include "platform/thread.h"
#include "tests/support/bt_peers.h"
#include "tests/support/lt_dht.h"
#include "tests/support/test_support.h"
#include "tests/support/tracker_stand_in.h"
#include "tests/support/udp_peer.h"

namespace {

using kxm_test::TempDir;

struct FixtureFile {
    const char* name;
    u64 size;
};
const FixtureFile kFiles[] = {{"a.bin", 16385}, {"b.bin", 5121}, {"c.bin", 70000}, {"d.bin", (1u << 20) + 5}};
const u32 kFileCount = sizeof kFiles / sizeof kFiles[0];
const char kTitle[] = "fixture";

std::string quote(const std::string& text) { return "'" + text + "'"; }

std::string escaped(const std::string& text) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '.' || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(toupper(c));
    return text;
}

// The compact peer list of a tracker answer for loopback peers.
std::string tracker_body(const std::vector<u16>& ports) {
    std::string peers;
    for (u16 port : ports) {
        peers += std::string("\x7f\x00\x00\x01", 4);
        peers += static_cast<char>(port >> 8);
        peers += static_cast<char>(port & 0xFF);
    }
    return "d8:intervali1800e5:peers" + std::to_string(peers.size()) + ":" + peers + "e";
}

class BtMagnet : public ::testing::Test {
protected:
    void SetUp() override {
        payload_ = seed_.path() + "/" + kTitle;
        ASSERT_EQ(mkdir(payload_.c_str(), 0755), 0);
        for (u32 i = 0; i < kFileCount; i++)
            ASSERT_TRUE(kxm_test::write_file(payload_ + "/" + kFiles[i].name, kxm_test::random_bytes(kFiles[i].size, 90 + i)));
        // Files of the user's with the names a careless metadata store would take.
        user_files_ = {kxm_test::random_bytes(300, 1), kxm_test::random_bytes(20000, 2)};
        ASSERT_TRUE(kxm_test::write_file(save_path() + "0", user_files_[0]));
        ASSERT_TRUE(kxm_test::write_file(save_path() + "1", user_files_[1]));
    }
    void TearDown() override {
        if (engine_up_) kx_uninit();
        setting_cfg_dir(nullptr);
        if (!HasFailure()) return;
        for (const auto& line : notes_) ADD_FAILURE() << line;
    }

    void start_engine(const std::string& extra = "") {
        ASSERT_EQ(setting_cfg_dir(cfg_.path().c_str()), SUCCESS);
        ASSERT_TRUE(kxm_test::write_file(cfg_.file("download.cfg"), "res_query_setting.cmd_retry_times=0\n" + extra));
        ASSERT_EQ(kx_set_log_conf_path(cfg_.file("log.conf").c_str()), SUCCESS);
        ASSERT_EQ(kx_init(nullptr), SUCCESS);
        engine_up_ = true;
    }
    // The fixture's torrent (32 KiB pieces) announcing to url.
    std::string make_torrent(const std::string& url, const std::string& name = "fixture.torrent") {
        const std::string torrent = seed_.path() + "/" + name;
        int status = -1;
        kxm_test::run_command("mktorrent -l 15 -a " + quote(url) + " -o " + quote(torrent) + " " + quote(payload_) +
                                  " >/dev/null 2>&1",
                              &status);
        return status == 0 ? torrent : "";
    }
    // The fixture announcing to an opentracker whitelisting it (hash_, tracker_); empty on failure.
    std::string tracked_torrent() {
        const std::string probe = make_torrent("http://127.0.0.1:1/announce", "probe.torrent");
        if (probe.empty()) return "";
        hash_ = kxm_test::torrent_info_hash_hex(probe);
        if (hash_.size() != 40) return "";
        tracker_ = std::make_unique<kxm_test::OpenTracker>(hash_);
        if (!tracker_->ok()) return "";
        const std::string torrent = make_torrent(tracker_->url("/announce"));
        return kxm_test::torrent_info_hash_hex(torrent) == hash_ ? torrent : "";
    }
    u32 create(const std::string& link, const std::string& name, u32 torrent_only, int expected = SUCCESS) {
        u32 id = 0;
        const std::string save = save_path();
        EXPECT_EQ(kx_create_bt_magnet_task(link.c_str(), static_cast<u32>(link.size()), save.c_str(),
                                           static_cast<u32>(save.size()), name.c_str(), 0, torrent_only,
                                           TORRENT_SWITCH_MODE_DEFAULT, &id),
                  expected);
        if (expected == SUCCESS) {
            EXPECT_EQ(kx_start_task(id), SUCCESS);
        }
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
    static ::testing::AssertionResult ends_in(u32 id, u32 state, int timeout_s = 180) {
        const TASK_INFO info = wait_end(id, timeout_s);
        if (info.state == state) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "state " << info.state << ", failure " << info.failure_code << ", "
                                             << info.downloaded_bytes << " of " << info.file_size << " bytes";
    }
    std::string save_path() const { return downloads_.path() + "/"; }
    std::string listing() const { return kxm_test::run_command("find " + quote(downloads_.path()) + " -type f | sort"); }
    void expect_files_equal() {
        for (const auto& f : kFiles) {
            const std::string got = save_path() + kTitle + "/" + f.name;
            ASSERT_EQ(yb_file_exist(got.c_str()), 1) << f.name;
            EXPECT_EQ(kxm_test::file_sha256(got), kxm_test::file_sha256(payload_ + "/" + f.name)) << f.name;
        }
    }
    // The user's files are as they were and nothing of the fetch's own is left.
    void expect_user_files_kept() {
        EXPECT_EQ(kxm_test::read_file_bytes(save_path() + "0"), user_files_[0]);
        EXPECT_EQ(kxm_test::read_file_bytes(save_path() + "1"), user_files_[1]);
        const std::string files = listing();
        EXPECT_EQ(files.find(".meta"), std::string::npos) << files;
        EXPECT_EQ(files.find(".cache"), std::string::npos) << files;
    }
    void note(const std::string& line) { notes_.push_back(line); }

    TempDir seed_;
    TempDir downloads_;
    TempDir cfg_;
    std::string payload_;
    std::string hash_;
    std::unique_ptr<kxm_test::OpenTracker> tracker_;
    std::vector<std::vector<u8>> user_files_;
    std::vector<std::string> notes_;
    bool engine_up_ = false;
};

bool needs_peers() {
    return kxm_test::OpenTracker::installed() && kxm_test::LibtorrentSeeder::installed();
}

// The link's trackers: opentracker and one that refuses; the torrent is written under the given
// name with the link's info-hash, both trackers as URLs of their own, and taken over.
TEST_F(BtMagnet, ALinkWithTrackersFetchesTheTorrentAndDownloadsEveryFile) {
    if (!needs_peers()) GTEST_SKIP() << "opentracker or python3-libtorrent missing";
    const std::string torrent = tracked_torrent();
    ASSERT_FALSE(torrent.empty());
    kxm_test::LibtorrentSeeder seeder(torrent, seed_.path(), 240);
    ASSERT_TRUE(seeder.ok());
    start_engine();
    kxm_test::RefusingPort refusing;
    const std::string second = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/announce";
    const std::string link = "magnet:?xt=urn:btih:" + hash_ + "&dn=fixture&tr=" + escaped(tracker_->url("/announce")) +
                             "&tr=" + escaped(second);
    const u32 id = create(link, "given.torrent", 0);
    ASSERT_TRUE(ends_in(id, TASK_STATE_SUCCESS));
    expect_files_equal();
    const std::string written = save_path() + "given.torrent";
    EXPECT_EQ(kxm_test::torrent_info_hash_hex(written), hash_);
    const std::string shown = kxm_test::run_command("transmission-show " + quote(written) + " 2>/dev/null");
    EXPECT_NE(shown.find(tracker_->url("/announce") + "\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(second + "\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(';'), std::string::npos) << shown;
    u32 done = 0;
    EXPECT_EQ(kx_get_bt_magnet_torrent_seed_downloaded(id, &done), SUCCESS);
    EXPECT_EQ(done, 1u);
    expect_user_files_kept();
}

// No tracker in the link: the DHT finds the seeder; the torrent is named by the hash.
TEST_F(BtMagnet, ALinkWithoutTrackersIsFetchedThroughTheDht) {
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
    std::string hex;
    for (u8 b : dht.info_hash()) {
        char two[3];
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    const u32 id = create("magnet:?xt=urn:btih:" + hex, "", 0);
    ASSERT_TRUE(ends_in(id, TASK_STATE_SUCCESS));
    EXPECT_EQ(kxm_test::file_sha256(save_path() + "dht_payload.bin"),
              kxm_test::file_sha256(work.file("lt/payload/dht_payload.bin")));
    // libtorrent's torrent is a hybrid one that transmission-show does not read: the engine's reader
    // tells its hash.
    TORRENT_SEED_INFO* info = nullptr;
    ASSERT_EQ(tp_get_seed_info((save_path() + upper(hex) + ".torrent").c_str(), TORRENT_SWITCH_MODE_DEFAULT, &info),
              SUCCESS)
        << listing();
    EXPECT_EQ(std::vector<u8>(info->info_hash, info->info_hash + 20), dht.info_hash());
    tp_release_seed_info(info);
    expect_user_files_kept();
}

// A torrent-only task from the scripted peer alone: 20,077 bytes of metadata are asked as pieces
// 0 and 1, the task ends in success with the torrent's size.
TEST_F(BtMagnet, ATorrentOnlyTaskEndsWithTheTorrentsSize) {
    if (!kxm_test::OpenTracker::installed()) GTEST_SKIP() << "transmission-show missing";
    kxm_test::MetadataPeer peer("good");
    ASSERT_TRUE(peer.ok());
    ASSERT_GT(peer.metadata_size(), 16384u);
    kxm_test::TrackerStandIn tracker({{"/announce", {tracker_body({peer.port()})}}});
    ASSERT_TRUE(tracker.ok());
    start_engine();
    const u32 id = create("magnet:?xt=urn:btih:" + upper(peer.info_hash_hex()) + "&tr=" + escaped(tracker.url("/announce")),
                          "", 1);
    ASSERT_TRUE(ends_in(id, TASK_STATE_SUCCESS, 60))
        << peer.log() << tracker.requests().size() << " announces\n" << listing();
    const std::string written = save_path() + upper(peer.info_hash_hex()) + ".torrent";
    EXPECT_EQ(kxm_test::torrent_info_hash_hex(written), peer.info_hash_hex());
    u64 size = 0;
    ASSERT_EQ(yb_get_file_size_and_modified_time(written.c_str(), &size, nullptr), SUCCESS);
    TASK_INFO info{};
    ASSERT_EQ(kx_get_task_info(id, &info), SUCCESS);
    EXPECT_EQ(info.file_size, size);
    EXPECT_EQ(info.downloaded_bytes, size);
    const std::string log = peer.log();
    EXPECT_NE(log.find("req 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("req 1\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("req 2\n"), std::string::npos) << log;
    u32 done = 0;
    EXPECT_EQ(kx_get_bt_magnet_torrent_seed_downloaded(id, &done), SUCCESS);
    EXPECT_EQ(done, 1u);
    char title[1024] = {};
    u32 title_size = sizeof title;
    EXPECT_EQ(kx_get_task_file_name(id, title, &title_size), SUCCESS);
    EXPECT_EQ(std::string(title), upper(peer.info_hash_hex()) + ".torrent");
    expect_user_files_kept();
}

// A file of the torrent's name that is no such torrent is the user's: it is neither written nor
// taken, and the fetch goes on.
TEST_F(BtMagnet, AFileInTheTorrentsPlaceIsNeverWritten) {
    kxm_test::MetadataPeer peer("good");
    ASSERT_TRUE(peer.ok());
    kxm_test::TrackerStandIn tracker({{"/announce", {tracker_body({peer.port()})}}});
    ASSERT_TRUE(tracker.ok());
    const std::vector<u8> mine = kxm_test::random_bytes(5000, 7);
    ASSERT_TRUE(kxm_test::write_file(save_path() + "mine.torrent", mine));
    start_engine();
    const u32 id = create("magnet:?xt=urn:btih:" + peer.info_hash_hex() + "&tr=" + escaped(tracker.url("/announce")),
                          "mine.torrent", 1);
    bool sent = false;
    for (int i = 0; i < 300 && !sent; i++) {
        sent = peer.log().find("sent 1") != std::string::npos;
        if (!sent) yb_sleep(100);
    }
    ASSERT_TRUE(sent) << peer.log();
    // Nothing to wait for when all goes right: the engine thread takes the last piece within
    // moments of its arrival, and a write of the name would come then.
    yb_sleep(1500);
    TASK_INFO info{};
    ASSERT_EQ(kx_get_task_info(id, &info), SUCCESS);
    EXPECT_EQ(info.state, TASK_STATE_RUNNING);
    EXPECT_EQ(kxm_test::read_file_bytes(save_path() + "mine.torrent"), mine);
    expect_user_files_kept();
    EXPECT_EQ(listing().find(upper(peer.info_hash_hex())), std::string::npos) << listing();
}

// Each bad peer alone: the box ends its connection, the fetch goes on, nothing is written.
TEST_F(BtMagnet, ABadMetadataPeerEndsOnlyItsPipe) {
    for (const char* mode : {"wrong_size", "size_zero", "size_huge", "past_bitmap", "wrong_hash"}) {
        SCOPED_TRACE(mode);
        kxm_test::MetadataPeer peer(mode);
        ASSERT_TRUE(peer.ok());
        kxm_test::TrackerStandIn tracker({{"/announce", {tracker_body({peer.port()})}}});
        ASSERT_TRUE(tracker.ok());
        if (!engine_up_) start_engine();
        const u32 id = create("magnet:?xt=urn:btih:" + peer.info_hash_hex() + "&tr=" + escaped(tracker.url("/announce")),
                              "", 1);
        bool closed = false;
        for (int i = 0; i < 300 && !closed; i++) {
            closed = peer.log().find("closed") != std::string::npos;
            if (!closed) yb_sleep(100);
        }
        EXPECT_TRUE(closed) << peer.log();
        TASK_INFO info{};
        ASSERT_EQ(kx_get_task_info(id, &info), SUCCESS);
        EXPECT_EQ(info.state, TASK_STATE_RUNNING);
        EXPECT_EQ(yb_file_exist((save_path() + upper(peer.info_hash_hex()) + ".torrent").c_str()), 0) << listing();
        expect_user_files_kept();
        EXPECT_EQ(kx_stop_task(id), SUCCESS);
        EXPECT_EQ(kx_delete_task(id), SUCCESS);
    }
}

// Wrong metadata first, then a good libtorrent peer: the torrent is the right one and nothing
// wrong stays.
TEST_F(BtMagnet, WrongMetadataFirstThenAGoodPeer) {
    if (!needs_peers()) GTEST_SKIP() << "opentracker or python3-libtorrent missing";
    const std::string torrent = make_torrent("http://127.0.0.1:1/announce");
    ASSERT_FALSE(torrent.empty());
    hash_ = kxm_test::torrent_info_hash_hex(torrent);
    kxm_test::MetadataPeer bad("wrong_hash", torrent);
    ASSERT_TRUE(bad.ok());
    ASSERT_EQ(bad.info_hash_hex(), hash_);
    kxm_test::LibtorrentSeeder seeder(torrent, seed_.path(), 240);
    ASSERT_TRUE(seeder.ok());
    kxm_test::TrackerStandIn tracker({{"/announce", {tracker_body({bad.port(), seeder.port()})}}});
    ASSERT_TRUE(tracker.ok());
    // One pipe at a time: the bad peer, listed first, is asked first.
    start_engine("connect_manager.magnet_max_pipe_num=1\n");
    const u32 id = create("magnet:?xt=urn:btih:" + hash_ + "&tr=" + escaped(tracker.url("/announce")), "", 1);
    ASSERT_TRUE(ends_in(id, TASK_STATE_SUCCESS, 90));
    EXPECT_NE(bad.log().find("sent 0"), std::string::npos) << bad.log();
    EXPECT_EQ(kxm_test::torrent_info_hash_hex(save_path() + upper(hash_) + ".torrent"), hash_);
    expect_user_files_kept();
}

// The torrent cache: with no peer the task completes from it; a cache answering another torrent
// is not taken and its file goes.
TEST_F(BtMagnet, TheTorrentCacheIsTakenOnlyForTheLinksHash) {
    if (!kxm_test::OpenTracker::installed()) GTEST_SKIP() << "transmission-show missing";
    const std::string torrent = make_torrent("http://127.0.0.1:1/announce");
    ASSERT_FALSE(torrent.empty());
    hash_ = kxm_test::torrent_info_hash_hex(torrent);
    const std::string H = upper(hash_);
    TempDir cache;
    const std::string dir = cache.path() + "/" + H.substr(0, 2) + "/" + H.substr(38, 2);
    ASSERT_EQ(kxm_test::run_command("mkdir -p " + quote(dir) + " && cp " + quote(torrent) + " " + quote(dir + "/" + H + ".torrent") + " && echo ok"), "ok\n");
    // Under the other hash: a torrent that is not the one the path names.
    const std::string other = "00112233445566778899AABBCCDDEEFF00112233";
    const std::string other_dir = cache.path() + "/00/33";
    ASSERT_EQ(kxm_test::run_command("mkdir -p " + quote(other_dir) + " && cp " + quote(torrent) + " " + quote(other_dir + "/" + other + ".torrent") + " && echo ok"), "ok\n");
    kxm_test::HttpFolderServer server(cache.path());
    ASSERT_TRUE(server.ok());
    start_engine("bt_magnet.torrent_host=127.0.0.1:" + std::to_string(server.port()) + "\n" +
                 "connect_manager.status_idle_ticks=1\n");
    const u32 id = create("magnet:?xt=urn:btih:" + hash_, "", 1);
    ASSERT_TRUE(ends_in(id, TASK_STATE_SUCCESS, 90));
    EXPECT_EQ(kxm_test::file_sha256(save_path() + H + ".torrent"), kxm_test::file_sha256(torrent));
    EXPECT_NE(server.log().find("GET /" + H.substr(0, 2) + "/" + H.substr(38, 2) + "/" + H + ".torrent"),
              std::string::npos)
        << server.log();

    const u32 wrong = create("magnet:?xt=urn:btih:" + other, "", 1);
    ASSERT_TRUE(ends_in(wrong, TASK_STATE_FAILED, 120));
    TASK_INFO info{};
    ASSERT_EQ(kx_get_task_info(wrong, &info), SUCCESS);
    EXPECT_EQ(info.failure_code, 15414u);
    EXPECT_NE(server.log().find("GET /00/33/" + other + ".torrent"), std::string::npos) << server.log();
    EXPECT_EQ(yb_file_exist((save_path() + other + ".torrent").c_str()), 0) << listing();
    expect_user_files_kept();
}

std::string bstr(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

// A multi-file torrent of the given files (names and sizes), 16 KiB pieces of made-up hashes.
std::string torrent_of(const std::vector<std::pair<std::string, u64>>& files) {
    std::string list = "l";
    u64 total = 0;
    for (const auto& f : files) {
        list += "d6:lengthi" + std::to_string(f.second) + "e4:pathl" + bstr(f.first) + "ee";
        total += f.second;
    }
    list += "e";
    const u64 pieces = (total + 16383) / 16384;
    std::string hashes;
    for (u64 i = 0; i < pieces; i++) hashes += std::string(20, static_cast<char>('a' + i % 26));
    return "d8:announce" + bstr("http://127.0.0.1:1/a") + "4:infod5:files" + list + "4:name" + bstr("multi") +
           "12:piece lengthi16384e6:pieces" + bstr(hashes) + "ee";
}

// Which files the take-over wants: padding files never, files above 5,120 bytes, at most 1,000; a
// torrent of small files only wants them all; one of padding files only cannot be taken over.
TEST_F(BtMagnet, TheTakeOverWantsTheFilesByTheirSize) {
    if (!kxm_test::OpenTracker::installed()) GTEST_SKIP() << "transmission-show missing";
    std::vector<std::pair<std::string, u64>> many;
    for (u32 i = 0; i < 1500; i++) many.push_back({"f" + std::to_string(i), 5121});
    std::vector<u32> first_thousand;
    for (u32 i = 0; i < 1000; i++) first_thousand.push_back(i);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, u64>> files;
        std::vector<u32> wanted;  // empty: the take-over fails
    };
    const std::vector<Case> cases = {
        {"padding, 5,120 and 5,121 bytes", {{"_____padding_file_0", 70000}, {"a", 5120}, {"b", 5121}}, {2}},
        {"small files only", {{"_____padding_file_0", 100}, {"a", 100}, {"b", 5120}}, {1, 2}},
        {"padding only", {{"_____padding_file_0", 70000}, {"_____padding_file_1", 10}}, {}},
        {"1,500 files", many, first_thousand},
    };
    start_engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string torrent = seed_.file(std::string(c.name).substr(0, 4) + ".torrent");
        ASSERT_TRUE(kxm_test::write_file(torrent, torrent_of(c.files)));
        kxm_test::MetadataPeer peer("good", torrent);
        ASSERT_TRUE(peer.ok());
        kxm_test::TrackerStandIn tracker({{"/announce", {tracker_body({peer.port()})}}});
        ASSERT_TRUE(tracker.ok());
        const u32 id = create("magnet:?xt=urn:btih:" + peer.info_hash_hex() + "&tr=" + escaped(tracker.url("/announce")),
                              "", 0);
        // The torrent is there first; the next second's update takes it over.
        TASK_INFO info{};
        std::vector<u32> indexes(1500);
        u32 count = 0;
        int ret = -1;
        for (int i = 0; i < 600 && ret != SUCCESS && info.state != TASK_STATE_FAILED; i++) {
            count = static_cast<u32>(indexes.size());
            ret = kx_get_bt_download_file_index(id, &count, indexes.data());
            kx_get_task_info(id, &info);
            if (ret != SUCCESS) yb_sleep(100);
        }
        if (c.wanted.empty()) {
            EXPECT_EQ(info.state, TASK_STATE_FAILED);
            EXPECT_EQ(info.failure_code, 15415u);
        } else {
            ASSERT_EQ(ret, SUCCESS) << "state " << info.state << " failure " << info.failure_code;
            indexes.resize(count);
            EXPECT_EQ(indexes, c.wanted);
        }
        kx_stop_task(id);
        EXPECT_EQ(kx_delete_task(id), SUCCESS);
    }
}

// The engine API's checks of a magnet create.
TEST_F(BtMagnet, TheCreateRefusesBadArguments) {
    start_engine();
    const std::string link = "magnet:?xt=urn:btih:0102030405060708090a0b0c0d0e0f1011121314";
    const std::string save = save_path();
    u32 id = 0;
    auto call = [&](const std::string& l, const std::string& path, const std::string& name) {
        return kx_create_bt_magnet_task(l.c_str(), static_cast<u32>(l.size()), path.c_str(),
                                        static_cast<u32>(path.size()), name.c_str(), 0, 1,
                                        TORRENT_SWITCH_MODE_DEFAULT, &id);
    };
    EXPECT_EQ(call("", save, ""), 4112);
    EXPECT_EQ(call(link, "", ""), 4112);
    EXPECT_EQ(call(link + "&dn=" + std::string(2048, 'x'), save, ""), 4112);
    EXPECT_EQ(call(link, "/proc/", ""), 4112);  // not writable
    EXPECT_EQ(call(link, save, std::string(1016, 'n')), 4202);
    EXPECT_EQ(call(link, save, "../escape.torrent"), 4202);
    EXPECT_EQ(call("magnet:?xt=urn:btih:" + std::string(39, 'a'), save, ""), 15412);
    EXPECT_EQ(call("magnet:?dn&" + link.substr(8), save, ""), 15412);
    EXPECT_EQ(call(link, save, std::string(1015, 'n')), SUCCESS);
    EXPECT_EQ(kx_delete_task(id), SUCCESS);
}

}  // namespace
