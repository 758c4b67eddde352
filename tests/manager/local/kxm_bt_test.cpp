// test-labels: integration slow
// test-timeout: 900
// test-shards: 4
// BitTorrent downloads of the kxm program driven over its command port, as a client of the box
// drives them: kxm with a folder as disk C (the .torrent inside it), its DHT bootstrapped from a
// python3-libtorrent DHT node, transmission-daemon on 127.0.0.2 seeding the six-file fixture
// through opentracker (upload capped so that a download lasts long enough to pause or kill), and
// a python3-libtorrent leecher on 127.0.0.3 that refuses transmission, so that what it gets comes
// from kxm. Command 32 creates the task, 42 lists it, 3 and 2 pause and start it, 4 deletes it
// with its files; what the seeder served is read from transmission-remote. Command 29 fetches a
// magnet link's torrent from a python3-libtorrent seeder found through the tracker, or from the
// DHT node's own seeder found through the DHT alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/bt_peers.h"
#include "tests/support/kxm_process.h"
#include "tests/support/lt_dht.h"
#include "tests/support/lt_leecher.h"
#include "tests/support/manager_driver.h"
#include "tests/support/test_support.h"
#include "tests/support/udp_peer.h"

namespace kxm_test {
namespace {

constexpr char kStartLine[] = "=================kxm_init success======================";
constexpr char kTitle[] = "fixture";
constexpr char kLeecherAddress[] = "127.0.0.3";
constexpr u32 kPieceLength = 1u << 15;
// The seeder's pace in the upload cases: kxm's 3-MiB download lasts about 45 s, long enough for its
// upload policy (checked every 5 s) and choking pass to serve the leecher at 10 KB/s.
constexpr u32 kUploadTestSeederKb = 70;

struct FixtureFile {
    const char* name;
    u64 size;
};
// A file of one byte past a block, a one-byte and an empty file, one that ends inside a piece, one
// of several MiB and one that starts inside a piece.
const FixtureFile kFiles[] = {{"a.bin", 16385}, {"b.bin", 1},              {"c.bin", 0},
                              {"d.bin", 40000}, {"e.bin", (3u << 20) + 5}, {"f.bin", 70000}};
constexpr u32 kFileCount = sizeof kFiles / sizeof kFiles[0];

u64 total_size() {
    u64 total = 0;
    for (const FixtureFile& f : kFiles) total += f.size;
    return total;
}

// The pieces that hold bytes of the files `indexes`.
std::set<u32> pieces_of(const std::vector<u32>& indexes) {
    std::set<u32> out;
    u64 start = 0;
    for (u32 i = 0; i < kFileCount; ++i) {
        const u64 end = start + kFiles[i].size;
        if (kFiles[i].size > 0 && std::find(indexes.begin(), indexes.end(), i) != indexes.end())
            for (u64 p = start / kPieceLength; p <= (end - 1) / kPieceLength; ++p) out.insert(static_cast<u32>(p));
        start = end;
    }
    return out;
}

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class KxmBt : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TransmissionSeeder::installed() || !OpenTracker::installed() || !LibtorrentDht::installed())
            GTEST_SKIP() << "transmission-daemon, opentracker or python3-libtorrent missing (scripts/install-deps)";
        std::filesystem::create_directories(dir_.file("disk/torrents"));
        std::filesystem::create_directories(dir_.file("cfg"));
        std::filesystem::create_directories(dir_.file("bin"));
        std::filesystem::create_directories(dir_.file("seed/") + kTitle);
        for (u32 i = 0; i < kFileCount; ++i)
            ASSERT_TRUE(write_file(original(i), random_bytes(kFiles[i].size, 760 + i)));
        ASSERT_NO_FATAL_FAILURE(make_tracked_torrent());
        dht_ = std::make_unique<LibtorrentDht>(dir_.file("lt"), 800);
        ASSERT_TRUE(dht_->ok()) << "the DHT node did not start";
    }
    void TearDown() override {
        if (kxm_) kxm_->kill_with(SIGKILL);
    }

    std::string original(u32 i) const { return dir_.file("seed/") + kTitle + "/" + kFiles[i].name; }
    std::string downloaded(u32 i) const { return dir_.file("disk/dl/") + kTitle + "/" + kFiles[i].name; }
    std::string torrent() const { return dir_.file("disk/torrents/fixture.torrent"); }
    std::string upper_hash() const { return run_command("printf %s " + hash_ + " | tr a-f A-F"); }

    // The fixture's torrent (32 KiB pieces) in the disk, announcing to an opentracker whose
    // whitelist holds it. The hash does not cover the announce URL, so a first torrent with a
    // placeholder URL gives the hash the tracker needs before its URL is known.
    void make_tracked_torrent() {
        const auto make = [this](const std::string& url) {
            int status = -1;
            run_command("rm -f " + quote(torrent()) + "; mktorrent -l 15 -a " + quote(url) + " -o " + quote(torrent()) +
                            " " + quote(dir_.file("seed/") + kTitle) + " >/dev/null 2>&1",
                        &status);
            return status == 0;
        };
        ASSERT_TRUE(make("http://127.0.0.1:1/announce"));
        hash_ = torrent_info_hash_hex(torrent());
        ASSERT_EQ(hash_.size(), 40u);
        tracker_ = std::make_unique<OpenTracker>(hash_);
        ASSERT_TRUE(tracker_->ok());
        ASSERT_TRUE(make(tracker_->url("/announce")));
        ASSERT_EQ(torrent_info_hash_hex(torrent()), hash_);
    }
    // transmission seeding the fixture on 127.0.0.2, its upload capped at upload_kb (0: uncapped).
    void start_seeder(u32 upload_kb) {
        seeder_ = std::make_unique<TransmissionSeeder>(dir_.file("seed"), 800);
        ASSERT_TRUE(seeder_->ok()) << seeder_->log();
        if (upload_kb != 0) {
            ASSERT_TRUE(seeder_->limit_upload(upload_kb));
        }
        ASSERT_TRUE(seeder_->seed(torrent(), 30000)) << seeder_->torrent_info();
    }
    // kxm on the disk folder; extra lines go into a download.cfg written at the first start.
    void start_kxm(const std::string& extra = "") {
        if (!kxm_) {
            ASSERT_TRUE(write_file(dir_.file("cfg/quillon_mounts.cfg"), mount_filter_text({dir_.file("disk")})));
            const u16 dht_port = free_udp_port_pair();
            const u16 kad_port = free_udp_port_pair();
            ASSERT_NE(dht_port, 0);
            ASSERT_TRUE(write_file(dir_.file("cfg/download.cfg"),
                                   loopback_engine_settings_text() + "res_query_setting.cmd_retry_times=0\n" +
                                       "dk_setting._dht_udp_port=" + std::to_string(dht_port) + "\n" +
                                       "dk_setting._kad_udp_port=" + std::to_string(kad_port) + "\n" +
                                       "dk_setting._dht_bootstrap_hosts=127.0.0.1:" + std::to_string(dht_->n_port()) +
                                       ";\n" + extra));
        }
        kxm_ = std::make_unique<KxmProcess>(kxm_program(), std::vector<std::string>{kxm_program()}, dir_.file("bin"),
                                            dir_.file("runtime"), dir_.path());
        ASSERT_TRUE(kxm_->wait_for_output(kStartLine, 30000)) << kxm_->errors();
        port_ = command_port_from_log(dir_.file("runtime/running.log"));
        ASSERT_NE(port_, 0u);
        // The disk is linked at the detector's first pass, a few seconds after the start.
        bool ready = false;
        for (int i = 0; i < 300 && !ready; ++i) {
            ready = json(R"({"7":[]})") == R"([ 0, "C:\/QDDOWNLOAD\/" ])";
            if (!ready) usleep(100000);
        }
        ASSERT_TRUE(ready) << kxm_->output();
    }
    std::string json(const std::string& request) { return inner_protocol(port_, request); }
    std::string row(const std::string& query) {
        return run_command("sqlite3 " + quote(dir_.file("disk/QuillonDB/quillon.db")) + " " + quote(query));
    }

    // Command 32 with the torrent on the disk and the indexes; the new task's id.
    u32 create(const std::string& indexes) {
        const std::string answer = json(R"({"32":["C:/dl/","",0,0,"","C:/torrents/fixture.torrent",[)" + indexes + "]]}");
        unsigned id = 0;
        EXPECT_EQ(sscanf(answer.c_str(), "[ 0, %u ]", &id), 1) << answer;
        return id;
    }
    // Command 29 with the link, saved in C:/dl/ under the name the task list derives.
    u32 create_magnet(const std::string& link) {
        const std::string answer = json(R"({"29":["C:/dl/","",")" + link + R"(","",0,0,""]})");
        unsigned id = 0;
        EXPECT_EQ(sscanf(answer.c_str(), "[ 0, %u ]", &id), 1) << answer;
        return id;
    }
    // The task's row on the first page of command 42 (completed 0: the unfinished tasks, 1: the
    // finished ones); state -1 when it is not listed there.
    struct Listed {
        long long state = -1;
        u64 size = 0, downloaded = 0;
    };
    Listed listed(u32 id, int completed) {
        Listed out;
        JsonValue page(json_tokener_parse(json("{\"42\":[" + std::to_string(completed) + ",10,0]}").c_str()));
        const size_t count = json_object_is_type(page.get(), json_type_array) ? json_object_array_length(page.get()) : 0;
        for (size_t i = 2; i < count; ++i) {
            json_object* task = json_object_array_get_idx(page.get(), i);
            if (json_object_array_length(task) < 7 ||
                json_object_get_int64(json_object_array_get_idx(task, 0)) != static_cast<long long>(id))
                continue;
            out.state = json_object_get_int64(json_object_array_get_idx(task, 1));
            out.size = std::stoull(json_object_get_string(json_object_array_get_idx(task, 5)));
            out.downloaded = std::stoull(json_object_get_string(json_object_array_get_idx(task, 6)));
        }
        return out;
    }
    std::string state_of(u32 id) {
        return row("select state from task_info where task_id=" + std::to_string(id) + ";");
    }
    // Waits until the task is finished (state 3 in the store) and command 42 lists it among the
    // finished tasks.
    void wait_finished(u32 id, int seconds) {
        bool done = false;
        for (int i = 0; i < seconds * 2 && !done; ++i) {
            done = state_of(id) == "3\n" && listed(id, 1).state == 3;
            if (!done) usleep(500000);
        }
        ASSERT_TRUE(done) << json(R"({"42":[0,10,0]})") << json(R"({"42":[1,10,0]})") << "\n"
                            << row("select task_id, state, fail_code, download_data_size from task_info;")
                            << (seeder_ ? seeder_->torrent_info() : listing());
    }
    // Waits until the seeder has served `bytes` more than `from`.
    ::testing::AssertionResult served_more(u64 from, u64 bytes, int seconds = 240) {
        for (int i = 0; i < seconds * 10; ++i) {
            if (seeder_->uploaded_bytes() >= from + bytes) return ::testing::AssertionSuccess();
            usleep(100000);
        }
        return ::testing::AssertionFailure() << "the seeder served " << seeder_->uploaded_bytes() - from << " of "
                                             << bytes << " bytes";
    }
    bool equal(u32 i) {
        return run_command("cmp " + quote(original(i)) + " " + quote(downloaded(i)) + " && echo same") == "same\n";
    }
    void expect_all_equal() {
        for (u32 i = 0; i < kFileCount; ++i) EXPECT_TRUE(equal(i)) << kFiles[i].name;
    }
    // 4 with files: nothing of the download stays on the disk, the seed file neither.
    void delete_with_files(u32 id) {
        EXPECT_EQ(json("{\"4\":[[" + std::to_string(id) + ",1]]}"), "[ 0, 0 ]");
        std::string left;
        for (int i = 0; i < 100; ++i) {
            left = listing();
            if (left.empty()) break;
            usleep(100000);
        }
        EXPECT_EQ(left, "") << "left on the disk";
    }
    // The files on the disk outside its store folder, sorted.
    std::string listing() { return run_command("find " + quote(dir_.file("disk")) + " -path '*QuillonDB*' -prune -o -type f -print | sort"); }

    TempDir dir_;
    std::string hash_;
    std::unique_ptr<OpenTracker> tracker_;
    std::unique_ptr<LibtorrentDht> dht_;
    std::unique_ptr<TransmissionSeeder> seeder_;
    std::unique_ptr<KxmProcess> kxm_;
    unsigned port_ = 0;
};

// Every file byte-equal, the task listed as finished; the seeder served the torrent about once.
// Then 4 with files removes the files and the seed file with them.
TEST_F(KxmBt, EveryFileThenDeletedWithItsFiles) {
    ASSERT_NO_FATAL_FAILURE(start_seeder(0));
    ASSERT_NO_FATAL_FAILURE(start_kxm());
    const u32 id = create("0,1,2,3,4,5");
    ASSERT_NE(id, 0u);
    ASSERT_NO_FATAL_FAILURE(wait_finished(id, 240));
    expect_all_equal();
    const Listed done = listed(id, 1);
    EXPECT_EQ(done.size, total_size());
    EXPECT_EQ(done.downloaded, total_size());
    EXPECT_LE(seeder_->uploaded_bytes(), total_size() * 11 / 10) << seeder_->torrent_info();
    ASSERT_NO_FATAL_FAILURE(delete_with_files(id));
}

// Indexes [0, 3]: only those two files exist, both equal; the pieces they share with the files
// left out came through the temp file, which goes at the end.
TEST_F(KxmBt, OnlyTheWantedFiles) {
    ASSERT_NO_FATAL_FAILURE(start_seeder(0));
    ASSERT_NO_FATAL_FAILURE(start_kxm());
    const u32 id = create("0,3");
    ASSERT_NE(id, 0u);
    ASSERT_NO_FATAL_FAILURE(wait_finished(id, 240));
    EXPECT_TRUE(equal(0));
    EXPECT_TRUE(equal(3));
    EXPECT_EQ(listing(), downloaded(0) + "\n" + downloaded(3) + "\n" + torrent() + "\n");
}

// Paused mid-download: listed as paused with its partial files kept; started again, it finishes
// equal. Deleted with its files mid-download, it leaves nothing: files, ".qd" files, the temp
// file and its index, the seed file.
TEST_F(KxmBt, PausedAndStartedMidDownloadThenDeletedMidDownload) {
    ASSERT_NO_FATAL_FAILURE(start_seeder(100));
    ASSERT_NO_FATAL_FAILURE(start_kxm());
    u32 id = create("0,1,2,3,4,5");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(served_more(0, total_size() / 5));
    // Listed as running with the torrent's size and its progress.
    Listed running;
    for (int i = 0; i < 100 && running.downloaded == 0; ++i) {
        running = listed(id, 0);
        if (running.downloaded == 0) usleep(100000);
    }
    EXPECT_EQ(running.state, 1);
    EXPECT_EQ(running.size, total_size());
    EXPECT_GT(running.downloaded, 0u) << json(R"({"42":[0,10,0]})");
    EXPECT_LT(running.downloaded, total_size());
    EXPECT_EQ(json("{\"3\":[" + std::to_string(id) + "]}"), "[ 0, 0 ]");
    bool paused = false;
    for (int i = 0; i < 100 && !paused; ++i) {
        paused = listed(id, 0).state == 2;
        if (!paused) usleep(100000);
    }
    EXPECT_TRUE(paused) << json(R"({"42":[0,10,0]})");
    const std::string partial = listing();
    EXPECT_NE(partial.find(".qd"), std::string::npos) << partial;
    EXPECT_EQ(json("{\"2\":[" + std::to_string(id) + "]}"), "[ 0, 0 ]");
    ASSERT_NO_FATAL_FAILURE(wait_finished(id, 300));
    expect_all_equal();
    EXPECT_EQ(json("{\"4\":[[" + std::to_string(id) + ",0]]}"), "[ 0, 0 ]");

    // A second task of the torrent, deleted with its files while its partial files are there.
    ASSERT_EQ(run_command("rm -r " + quote(dir_.file("disk/dl")) + " && echo ok"), "ok\n");
    const u64 before = seeder_->uploaded_bytes();
    id = create("0,1,2,3,4,5");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(served_more(before, total_size() / 5));
    const std::string upper_hash = this->upper_hash();
    std::string held;
    for (int i = 0; i < 100; ++i) {
        held = listing();
        if (held.find(".qd") != std::string::npos && held.find(upper_hash + ".tmp\n") != std::string::npos &&
            held.find(upper_hash + ".tmp.cfg\n") != std::string::npos)
            break;
        usleep(100000);
    }
    EXPECT_NE(held.find(".qd"), std::string::npos) << held;
    EXPECT_NE(held.find(upper_hash + ".tmp\n"), std::string::npos) << held;
    EXPECT_NE(held.find(upper_hash + ".tmp.cfg\n"), std::string::npos) << held;
    ASSERT_NO_FATAL_FAILURE(delete_with_files(id));
}

// Killed with SIGKILL three times mid-download and started again: the task goes on from its
// stored state each time and ends equal; after each restart the seeder serves less than the
// torrent (a run that started over would fetch it whole). A sub-file keeps up to
// data_receiver.max_flush_unit_num units (64, 1 MiB) in memory before it writes them, which a kill
// loses; each run here fetches a fifth of the torrent, so the cache is made smaller than that.
TEST_F(KxmBt, ResumesAfterThreeKills) {
    ASSERT_NO_FATAL_FAILURE(start_seeder(100));
    ASSERT_NO_FATAL_FAILURE(start_kxm("data_receiver.max_flush_unit_num=8\n"));
    const u32 id = create("0,1,2,3,4,5");
    ASSERT_NE(id, 0u);
    std::vector<u64> at_kill;
    for (int kill = 0; kill < 3; ++kill) {
        ASSERT_TRUE(served_more(seeder_->uploaded_bytes(), total_size() / 5)) << "run " << kill;
        ASSERT_NE(state_of(id), "3\n") << "finished before kill " << kill;
        kxm_->kill_with(SIGKILL);
        at_kill.push_back(seeder_->uploaded_bytes());
        ASSERT_NO_FATAL_FAILURE(start_kxm());
    }
    ASSERT_NO_FATAL_FAILURE(wait_finished(id, 300));
    expect_all_equal();
    const u64 total = seeder_->uploaded_bytes();
    for (size_t k = 0; k < at_kill.size(); ++k)
        EXPECT_LT(total - at_kill[k], total_size()) << "after restart " << k + 1 << "; " << seeder_->torrent_info();
    // What a kill loses (the units in flight and in the cache) is fetched again, little more.
    EXPECT_LT(total, total_size() * 13 / 10) << seeder_->torrent_info();
}

// Command 29 with the tracker in the link: the torrent comes from the libtorrent seeder ("-UT3550-")
// the tracker names, is written as <HASH>.torrent beside the download, and every useful file (above
// 512 bytes: b.bin and c.bin are not) ends equal. 4 with files removes them and the fetched
// torrent; the fixture's own torrent stays.
TEST_F(KxmBt, AMagnetLinkWithATrackerDownloadsEveryUsefulFile) {
    LibtorrentSeeder seeder(torrent(), dir_.file("seed"), 800);
    ASSERT_TRUE(seeder.ok()) << "the libtorrent seeder did not start";
    ASSERT_NO_FATAL_FAILURE(start_kxm());
    const u32 id = create_magnet("magnet:?xt=urn:btih:" + hash_ + "&tr=" + tracker_->url("/announce"));
    ASSERT_NE(id, 0u);
    ASSERT_NO_FATAL_FAILURE(wait_finished(id, 240));
    u64 useful = 0;
    for (u32 i = 0; i < kFileCount; ++i) {
        if (kFiles[i].size > 512) {
            useful += kFiles[i].size;
            EXPECT_TRUE(equal(i)) << kFiles[i].name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(downloaded(i))) << kFiles[i].name;
        }
    }
    EXPECT_EQ(torrent_info_hash_hex(dir_.file("disk/dl/") + upper_hash() + ".torrent"), hash_) << listing();
    const Listed done = listed(id, 1);
    EXPECT_EQ(done.size, useful);
    EXPECT_EQ(done.downloaded, useful);
    EXPECT_EQ(json("{\"4\":[[" + std::to_string(id) + ",1]]}"), "[ 0, 0 ]");
    std::string left;
    for (int i = 0; i < 100; ++i) {
        left = listing();
        if (left == torrent() + "\n") break;
        usleep(100000);
    }
    EXPECT_EQ(left, torrent() + "\n") << "left on the disk";
}

// Command 29 with no tracker: kxm's DHT, bootstrapped from the node N alone, finds the seeder S that
// announced to N, fetches the torrent (written as <HASH>.torrent) and the file from it, byte-equal.
TEST_F(KxmBt, AMagnetLinkWithoutATrackerIsFetchedThroughTheDht) {
    ASSERT_NO_FATAL_FAILURE(start_kxm());
    std::string hex;
    for (u8 b : dht_->info_hash()) {
        char two[3];
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    const u32 id = create_magnet("magnet:?xt=urn:btih:" + hex);
    ASSERT_NE(id, 0u);
    ASSERT_NO_FATAL_FAILURE(wait_finished(id, 240));
    EXPECT_EQ(run_command("cmp " + quote(dir_.file("lt/payload/dht_payload.bin")) + " " +
                          quote(dir_.file("disk/dl/dht_payload.bin")) + " && echo same"),
              "same\n")
        << listing();
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_TRUE(std::filesystem::exists(dir_.file("disk/dl/") + upper + ".torrent")) << listing();
}

// The upload policy opened in download.cfg ("-1": kxm knows no battery). The leecher on 127.0.0.3
// refuses the seeder, so whatever it holds came from kxm: kxm's "-UT3000-" id with bytes
// received, no hash failure, and only pieces of the file kxm downloads (it verifies those alone).
TEST_F(KxmBt, UploadsVerifiedPiecesWhenThePolicyIsOpen) {
    ASSERT_NO_FATAL_FAILURE(start_seeder(kUploadTestSeederKb));
    LibtorrentLeecher leecher(torrent(), dir_.file("leech"), kLeecherAddress, {TransmissionSeeder::kPeerAddress}, 800);
    ASSERT_TRUE(leecher.ok()) << "the leecher's announce was not answered";
    ASSERT_NO_FATAL_FAILURE(start_kxm("upload_manager.enable_upload_embed_quillon=1\n"
                                      "upload_manager.lower_limit_charge=-1\n"));
    const u32 id = create("4");
    ASSERT_NE(id, 0u);
    const auto from_kxm = [](const LibtorrentLeecher::Status& status) {
        u64 bytes = 0;
        for (const auto& peer : status.peers)
            if (peer.id == "-UT3000-") bytes = std::max(bytes, peer.received);
        return bytes;
    };
    LibtorrentLeecher::Status status = leecher.status();
    for (int i = 0; i < 3000 && state_of(id) != "3\n" && status.pieces.empty(); ++i) {
        usleep(100000);
        status = leecher.status();
    }
    ASSERT_NO_FATAL_FAILURE(wait_finished(id, 300));
    EXPECT_TRUE(equal(4));
    status = leecher.status();
    ASSERT_TRUE(status.ok);
    EXPECT_GT(from_kxm(status), 0u) << status.text;
    EXPECT_FALSE(status.pieces.empty()) << status.text;
    EXPECT_LE(static_cast<u64>(status.payload), from_kxm(status)) << "payload from another peer: " << status.text;
    EXPECT_EQ(status.hash_failures, 0) << status.text;
    EXPECT_EQ(status.failed_bytes, 0) << status.text;
    const std::set<u32> verified = pieces_of({4});
    for (u32 piece : status.pieces) EXPECT_TRUE(verified.count(piece) == 1) << "piece " << piece << " " << status.text;
    for (const auto& peer : status.peers)
        EXPECT_TRUE(peer.address != TransmissionSeeder::kPeerAddress || peer.received == 0) << status.text;
}

// The same with the default policy: the leecher meets kxm and gets nothing from it.
TEST_F(KxmBt, UploadsNothingWithTheDefaultPolicy) {
    ASSERT_NO_FATAL_FAILURE(start_seeder(kUploadTestSeederKb));
    LibtorrentLeecher leecher(torrent(), dir_.file("leech"), kLeecherAddress, {TransmissionSeeder::kPeerAddress}, 800);
    ASSERT_TRUE(leecher.ok()) << "the leecher's announce was not answered";
    ASSERT_NO_FATAL_FAILURE(start_kxm());
    const u32 id = create("4");
    ASSERT_NE(id, 0u);
    ASSERT_NO_FATAL_FAILURE(wait_finished(id, 300));
    EXPECT_TRUE(equal(4));
    const LibtorrentLeecher::Status status = leecher.status();
    ASSERT_TRUE(status.ok);
    bool met = false;
    for (const auto& peer : status.peers) met = met || peer.id == "-UT3000-";
    EXPECT_TRUE(met) << "kxm never connected to the leecher: " << status.text;
    EXPECT_EQ(status.payload, 0) << status.text;
    EXPECT_TRUE(status.pieces.empty()) << status.text;
}

}  // namespace
}  // namespace kxm_test
